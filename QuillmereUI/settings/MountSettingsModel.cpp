/*
 * Keeps a working copy of the sheet's values beside the Mount it was built from and tracks changes
 * by hash. After construction, user edits, loaded values and restored defaults all pass through
 * edit(), which compares the new hash with the last one; the auto-mount flag lies outside the hash
 * and marks the sheet dirty itself. record() lays the copy over the mount, and save() stores that
 * record before it touches the suite.
 */
#include "QuillmereUI/settings/MountSettingsModel.hpp"

#include "QuillmereCore/MountStore.hpp"
#include "QuillmereProtocols/MountAdapterFactory.hpp"
#include "QuillmereProtocols/TLSPins.hpp"

#include <nlohmann/json.hpp>

namespace qm::ui {

MountSettingsModel::MountSettingsModel(Mount mount) : mount_(std::move(mount)), autoMountOnLogin_(mount_.isEnabled) {
    edits_.displayName = mount_.displayName;
    // The baseline is taken after the name is copied in; otherwise the first edit would find a
    // different hash even if it changed nothing.
    lastHash_ = hash();
}

std::string MountSettingsModel::key(const char* prefix) const { return prefix + mount_.uuid.uuidString(); }

std::size_t MountSettingsModel::hash() const {
    std::size_t h = 0;
    // The running hash is shifted into each step, so position counts: retries 3 with backoff 2
    // must not look like retries 2 with backoff 3, which a plain xor of the parts would treat as
    // equal.
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(edits_.displayName));
    mix(std::hash<bool>{}(edits_.allowSelfSignedTLS));
    mix(std::hash<bool>{}(edits_.prefetchEnabled));
    mix(std::hash<double>{}(edits_.cacheSizeGB));
    for (auto v :
         {edits_.concurrentConnections, edits_.connectionTimeout, edits_.maxRetries, edits_.initialBackoffSec}) {
        mix(std::hash<std::int64_t>{}(v));
    }
    // The schedule's encoding, so the order of its windows counts too.
    mix(std::hash<std::string>{}(nlohmann::json(edits_.bandwidthSchedule).dump()));
    return h;
}

void MountSettingsModel::edit(const std::function<void(Edits&)>& change) {
    change(edits_);
    const std::size_t h = hash();
    // The comparison is with the previous state, not the opening one, and the flag is never
    // cleared: typing a letter and deleting it again leaves the sheet dirty.
    if (h != lastHash_) isDirty_ = true;
    lastHash_ = h;
}

bool MountSettingsModel::setAutoMountOnLogin(bool on) {
    if (on == autoMountOnLogin_) return false;
    autoMountOnLogin_ = on;
    isDirty_ = true;
    // Stays set even if the flag is switched back, because the login entry has been touched by
    // then and the view's destructor must bring it in line again.
    loginItemSwitched_ = true;
    return true;
}

void MountSettingsModel::restoreDefaults() {
    edit([](Edits& e) {
        // The member initialisers of Edits are the defaults: 4 connections, 30 s timeout, 3
        // retries, 2 s backoff. Cache size and prefetch are left alone too.
        const Edits defaults;
        e.concurrentConnections = defaults.concurrentConnections;
        e.connectionTimeout = defaults.connectionTimeout;
        e.allowSelfSignedTLS = false;
        e.maxRetries = defaults.maxRetries;
        e.initialBackoffSec = defaults.initialBackoffSec;
    });
}

void MountSettingsModel::load(const platform::Defaults* suite) {
    if (!suite) return;
    // Starts from the current values, so a key that is absent from the suite leaves its field as
    // it was.
    Edits loaded = edits_;
    if (auto v = suite->doubleValue(key(kCacheSizeGB))) loaded.cacheSizeGB = *v;
    if (auto v = suite->boolValue(key(kPrefetchEnabled))) loaded.prefetchEnabled = *v;
    if (auto v = suite->integer(key(kConcurrentConnections))) loaded.concurrentConnections = *v;
    if (auto v = suite->integer(key(kConnectionTimeout))) loaded.connectionTimeout = *v;
    if (auto v = suite->integer(key(kMaxRetries))) loaded.maxRetries = *v;
    if (auto v = suite->integer(key(kInitialBackoffSec))) loaded.initialBackoffSec = *v;
    if (auto v = suite->boolValue(key(kAllowSelfSignedTLS))) loaded.allowSelfSignedTLS = *v;
    if (auto bytes = suite->data(key(BandwidthSchedule::defaultsKeyPrefix))) {
        try {
            loaded.bandwidthSchedule = BandwidthSchedule::parse(std::string(bytes->begin(), bytes->end()));
        } catch (...) {
            // Not a schedule: the sheet keeps its own, which the next save stores.
        }
    }
    edit([&loaded](Edits& e) { e = std::move(loaded); });
}

Mount MountSettingsModel::record() const {
    Mount m = mount_;
    m.displayName = edits_.displayName;
    m.isEnabled = autoMountOnLogin_;
    m.syncRules.clear();
    // `useTLS` and `encryption` stay as stored: the allowance of self-signed certificates never
    // falls back to plain http, and no control here changes the encryption layer.
    return m;
}

void MountSettingsModel::save(MountStore& store, platform::Defaults* suite) const {
    store.upsert(record());
    if (!suite) return;
    suite->setDouble(key(kCacheSizeGB), edits_.cacheSizeGB);
    suite->setBool(key(kPrefetchEnabled), edits_.prefetchEnabled);
    suite->setInteger(key(kConcurrentConnections), edits_.concurrentConnections);
    suite->setInteger(key(kConnectionTimeout), edits_.connectionTimeout);
    suite->setInteger(key(kMaxRetries), edits_.maxRetries);
    suite->setInteger(key(kInitialBackoffSec), edits_.initialBackoffSec);
    suite->setBool(key(kAllowSelfSignedTLS), edits_.allowSelfSignedTLS);
    // The same JSON text that hash() mixes in, stored as raw bytes, which is the form load() hands
    // to BandwidthSchedule::parse.
    const std::string json = nlohmann::json(edits_.bandwidthSchedule).dump();
    suite->setData(key(BandwidthSchedule::defaultsKeyPrefix), platform::Defaults::Bytes(json.begin(), json.end()));
    if (auto url = pinnedServerURL(); url && !edits_.allowSelfSignedTLS) QMTLSPins::forget(*url);
}

std::optional<std::string> MountSettingsModel::pinnedServerURL() const {
    try {
        std::optional<std::string> url;
        if (mount_.protocolType == "webdav") url = MountAdapterFactory::webDAVBaseURL(mount_);
        if (mount_.protocolType == "s3") url = MountAdapterFactory::s3Endpoint(mount_);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. A plain http address has no certificate to pin and falls through to nullopt, as do
        // protocols other than the two above.
        if (url && url->rfind("https://", 0) == 0) return url;
    } catch (const std::exception&) {
        // No address can be formed: nothing was ever pinned for it.
    }
    return std::nullopt;
}

}  // namespace qm::ui

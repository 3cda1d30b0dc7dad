#pragma once
// The per-mount settings sheet's model: copies of the mount's editable fields and its tuning values in
// the group suite, the dirty check over them, and how they are read and written.

#include "Platform/Defaults.hpp"
#include "QuillmereCore/BandwidthSchedule.hpp"
#include "QuillmereCore/Mount.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qm {
class MountStore;
}

namespace qm::ui {

// The sheet's values and rules, without widgets.
class MountSettingsModel {
public:
    // The values the dirty check watches, in the order they are hashed.
    struct Edits {
        std::string displayName;
        bool allowSelfSignedTLS = false;
        bool prefetchEnabled = false;
        double cacheSizeGB = 1.0;
        std::int64_t concurrentConnections = 4;
        std::int64_t connectionTimeout = 30;
        std::int64_t maxRetries = 3;
        std::int64_t initialBackoffSec = 2;
        BandwidthSchedule bandwidthSchedule = BandwidthSchedule::unlimited();
    };

    // Key prefixes in the group suite; each is followed by the mount's UUID text.
    static constexpr const char* kCacheSizeGB = "cacheSizeGB_";
    static constexpr const char* kPrefetchEnabled = "prefetchEnabled_";
    static constexpr const char* kConcurrentConnections = "concurrentConnections_";
    static constexpr const char* kConnectionTimeout = "connectionTimeout_";
    static constexpr const char* kMaxRetries = "maxRetries_";
    static constexpr const char* kInitialBackoffSec = "initialBackoffSec_";
    static constexpr const char* kAllowSelfSignedTLS = "allowSelfSignedTLS_";

    explicit MountSettingsModel(Mount mount);

    const Mount& mount() const { return mount_; }
    std::string key(const char* prefix) const;
    const Edits& edits() const { return edits_; }
    bool autoMountOnLogin() const { return autoMountOnLogin_; }
    bool isDirty() const { return isDirty_; }
    // Whether the auto-mount flag was switched since the sheet opened.
    bool loginItemSwitched() const { return loginItemSwitched_; }

    // Applies a change to the edited values; the sheet becomes dirty when they differ afterwards.
    void edit(const std::function<void(Edits&)>& change);
    // Switches the auto-mount flag: always dirties the sheet. False when the flag already had that value.
    bool setAutoMountOnLogin(bool on);
    // The Advanced tab's defaults; the name, the flag and the schedule stay.
    void restoreDefaults();

    // Reads the stored tuning values (each only when it has the expected type) and the schedule
    // (only when it decodes). No suite: nothing changes.
    void load(const platform::Defaults* suite);
    // The record that "Save" writes: the edited fields over the loaded mount, whose other fields
    // (encryption and TLS use among them) are kept.
    Mount record() const;
    // Upserts the record (the store is not opened here), then writes every tuning value and the
    // schedule; with self-signed certificates not allowed, the server's pinned key is forgotten.
    // Throws the store's error before anything is written.
    void save(MountStore& store, platform::Defaults* suite) const;
    // The https address whose key is pinned when self-signed certificates are allowed (WebDAV and S3
    // servers), or nothing.
    std::optional<std::string> pinnedServerURL() const;

private:
    std::size_t hash() const;

    Mount mount_;
    Edits edits_;
    bool autoMountOnLogin_;
    bool isDirty_ = false;
    bool loginItemSwitched_ = false;
    std::size_t lastHash_;
};

}  // namespace qm::ui

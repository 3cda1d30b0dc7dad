/*
 * Turns connection profiles into files and back, and brings a profile's mounts into the mount
 * store. Export checks the texts, sorts the JSON and replaces the target in one step. Import goes
 * through read, which bounds the size before decoding, then importableMounts, which drops entries
 * that fail a check, and last a comparison with what the store holds. A bad file stops the import
 * with an exception, while a bad entry costs only itself.
 */
#include "QuillmereUI/mounts/ConnectionProfileDocument.hpp"

#include "Platform/UTF8.hpp"
#include "QuillmereCore/HostValidation.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/QMLog.hpp"
#include "QuillmereProtocols/MountAdapterFactory.hpp"

#include <QSaveFile>
#include <QString>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

namespace fs = std::filesystem;

namespace qm::ui {

namespace {

// A WebDAV or S3 host holding a whole http(s) URL, as the adapters would use it.
bool isAcceptedURLHost(const Mount& mount) {
    // A plain host name never gets past this line, so the adapters are asked only about hosts
    // written with a scheme.
    if (mount.host.find("://") == std::string::npos) return false;
    try {
        if (mount.protocolType == "webdav") return !MountAdapterFactory::webDAVBaseURL(mount).empty();
        if (mount.protocolType == "s3") return MountAdapterFactory::s3Endpoint(mount).has_value();
    } catch (...) {
    }
    // An adapter that throws, and a protocol other than the two above, both end here as a refusal.
    return false;
}

// Why an entry cannot be stored, or nothing when it can.
std::optional<std::string> refusal(const Mount& mount) {
    if (!mountProtocolFromRaw(mount.protocolType)) return "its protocol is not supported";
    if (!isSafeHost(mount.host) && !isAcceptedURLHost(mount)) return "its host is not a valid host name";
    if (!isSafeRemotePath(mount.sharePath)) return "its share path is not valid";
    // A missing port passes. With a port given, 0 and 65536 are refused, 1 and 65535 accepted.
    if (mount.port && (*mount.port < 1 || *mount.port > 65535)) return "its port is outside 1-65535";
    return std::nullopt;
}

}  // namespace

std::string ConnectionProfileDocument::encoded() const {
    // JSON text is UTF-8: a stored text that is not cannot be written, and the user is told which.
    for (const auto& m : profile_.mounts()) {
        for (const std::string* text : {&m.displayName(), &m.protocolType(), &m.host(), &m.sharePath()}) {
            if (!platform::utf8::isValid(*text)) {
                throw std::runtime_error("The mount \"" + platform::utf8::replacingInvalid(m.displayName()) +
                                         "\" holds text that is not valid UTF-8.");
            }
        }
        if (m.username() && !platform::utf8::isValid(*m.username())) {
            throw std::runtime_error("The user name of the mount \"" +
                                     platform::utf8::replacingInvalid(m.displayName()) + "\" is not valid UTF-8.");
        }
    }
    // The plain json type keeps object members in a sorted map, at every level.
    const nlohmann::json sorted = nlohmann::json::parse(profile_.toJSON().dump());
    return sorted.dump(2) + "\n";
}

void ConnectionProfileDocument::write(const fs::path& path) const {
    QSaveFile file(QString::fromStdString(path.string()));
    // Encoding comes before the open, so a text that is not UTF-8 throws before anything is
    // written. QSaveFile writes to a temporary file and replaces the target only in commit, so
    // after a failure the old profile is still there.
    const std::string text = encoded();
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), static_cast<qint64>(text.size())) < 0 ||
        !file.commit()) {
        throw std::runtime_error("could not write the profile: " + file.errorString().toStdString());
    }
}

ConnectionProfileDocument ConnectionProfileDocument::read(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw ProfileReadError("not a regular file");
    const auto size = fs::file_size(path, ec);
    // A file of exactly kMaxFileSize bytes is still accepted.
    if (ec || size > kMaxFileSize) throw ProfileReadError("the file is too large or unreadable");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ProfileReadError("the file cannot be opened");
    // At most the size seen above, even when the file grew since.
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    if (in.bad()) throw ProfileReadError("the file cannot be read");
    // Cuts the zero padding when the file shrank after its size was taken: with 100 bytes expected
    // and 60 read, 60 remain. Such a short read sets the stream's fail bit but not its bad bit,
    // which is why only bad() is tested.
    text.resize(static_cast<std::size_t>(in.gcount()));
    try {
        return ConnectionProfileDocument(ConnectionProfile::decode(text));
    } catch (const DecodingError& e) {
        throw ProfileReadError(e.what());
    }
}

std::vector<Mount> importableMounts(const ConnectionProfile& profile) {
    std::vector<Mount> out;
    auto mounts = profile.toMounts();
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        if (auto why = refusal(mounts[i])) {
            // Entries are counted from 1 in the log, and the message gives the position and
            // reason, not the entry's own text.
            QMLog::app().notice("Profile entry " + std::to_string(i + 1) + " skipped: " + *why);
            continue;
        }
        out.push_back(std::move(mounts[i]));
    }
    return out;
}

int importProfile(const fs::path& path) {
    const auto document = ConnectionProfileDocument::read(path);
    std::vector<Mount> stored;
    // A store that cannot be listed counts as empty: no entry is then taken for a duplicate, and
    // each upsert succeeds or fails by itself.
    try {
        stored = MountStore::shared().all();
    } catch (...) {
    }
    int added = 0;
    for (const auto& mount : importableMounts(document.profile())) {
        const bool duplicate = std::any_of(stored.begin(), stored.end(), [&](const Mount& s) {
            // Port and user name play no part, so an entry that differs from a stored mount only
            // in its port is skipped.
            return s.host == mount.host && s.sharePath == mount.sharePath && s.protocolType == mount.protocolType;
        });
        if (duplicate) continue;
        try {
            MountStore::shared().upsert(mount);
            // Reached only when upsert did not throw. A failed entry is logged, and the loop goes
            // on with the next one.
            ++added;
        } catch (const std::exception& e) {
            QMLog::app().error(std::string("Imported mount not stored: ") + e.what());
        }
    }
    return added;
}

}  // namespace qm::ui

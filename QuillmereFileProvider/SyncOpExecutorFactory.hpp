#pragma once
// The function with which the application's sync engine carries out queued operations: deletions
// and folder creations are done through the mount's adapter, uploads and moves are deferred.

#include "QuillmereCore/SyncEngine.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace qm {

// A queued operation whose payload or type is unusable. Its text (stored as the operation's error)
// is malformedPayload("<itemID>").
class SyncOpExecutorError : public std::runtime_error {
public:
    enum class Case { malformedPayload };
    static SyncOpExecutorError malformedPayload(const std::string& itemID) { return SyncOpExecutorError(itemID); }
    Case kind() const { return Case::malformedPayload; }
    const std::string& itemID() const { return itemID_; }
    friend bool operator==(const SyncOpExecutorError& a, const SyncOpExecutorError& b) {
        return a.itemID_ == b.itemID_;
    }

private:
    explicit SyncOpExecutorError(const std::string& itemID)
        : std::runtime_error("malformedPayload(\"" + itemID + "\")"), itemID_(itemID) {}
    std::string itemID_;
};

struct SyncOpExecutorFactory {
    // The mount's adapter from its UUID text; may throw.
    using Resolver = std::function<std::shared_ptr<QMProtocolAdapter>(const std::string& mountUUID)>;

    // AdapterCache::shared() for "com.quillmere.app.fileprovider.domain." + the mount UUID text.
    static std::shared_ptr<QMProtocolAdapter> productionResolver(const std::string& mountUUID);

    // The executor: reads the payload members "mountUUID" and "path" (both required texts) and the
    // type, obtains the adapter, then deletes ("delete"), makes the folder ("mkdir") or defers
    // ("upload", "move"). A deletion queued with "recursive" or "baseVersion" is checked first as
    // the request would have been: an item already gone counts as deleted; a non-empty folder for a
    // non-recursive deletion, or a file changed since the base version, fails and is not deleted.
    // Never throws: every problem is a failure outcome.
    static SyncEngine::OpExecutor make(Resolver resolveAdapter);

    // Registers make(productionResolver) with SyncEngine::shared().
    static void registerProduction();
};

}  // namespace qm

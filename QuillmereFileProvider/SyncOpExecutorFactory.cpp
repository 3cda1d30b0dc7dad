#include "QuillmereFileProvider/SyncOpExecutorFactory.hpp"

#include "QuillmereCore/TextObjectJSON.hpp"
#include "QuillmereFileProvider/AdapterCache.hpp"
#include "QuillmereFileProvider/FileProviderExtension.hpp"
#include "QuillmereFileProvider/QMFileProviderItem.hpp"

namespace qm {
namespace {

using Outcome = SyncEngine::OpOutcome;

Outcome failWith(fp::ErrorCode code) {
    return Outcome::failure(std::make_exception_ptr(fp::FileProviderError(code)));
}

// The checks the deletion request made before it deleted, made again against the item as it is now.
// Nothing when the deletion may go ahead.
std::optional<Outcome> checkQueuedDeletion(QMProtocolAdapter& adapter, const QMPath& path, const TextObject& payload,
                                           const std::optional<std::string>& baseTag) {
    const auto recursive = payload.find("recursive");
    if (recursive == payload.end() && !baseTag) return std::nullopt;
    QMItemMetadata m;
    try {
        m = adapter.stat(path);
    } catch (...) {
        auto error = std::current_exception();
        if (fp::fileProviderErrorCode(mapError(error)) == fp::ErrorCode::noSuchItem) return Outcome::success(0);
        return Outcome::failure(error);
    }
    if (m.isDirectory && recursive != payload.end() && recursive->second != "true") {
        if (!adapter.enumerate(path, std::nullopt).items.empty()) return failWith(fp::ErrorCode::directoryNotEmpty);
    }
    if (!m.isDirectory && baseTag) {
        if (!versionTagsMatch(*baseTag, fileProviderVersionTag(m))) return failWith(fp::ErrorCode::deletionRejected);
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<QMProtocolAdapter> SyncOpExecutorFactory::productionResolver(const std::string& mountUUID) {
    return AdapterCache::shared().adapter("com.quillmere.app.fileprovider.domain." + mountUUID);
}

SyncEngine::OpExecutor SyncOpExecutorFactory::make(Resolver resolveAdapter) {
    return [resolveAdapter = std::move(resolveAdapter)](const SyncQueue::PendingOp& op) -> Outcome {
        auto malformed = [&] {
            return Outcome::failure(std::make_exception_ptr(SyncOpExecutorError::malformedPayload(op.itemID)));
        };
        const auto payload = decodeTextObject(op.payloadJSON);
        if (!payload) return malformed();
        const auto mountUUID = payload->find("mountUUID");
        const auto pathText = payload->find("path");
        if (mountUUID == payload->end() || mountUUID->second.empty()) return malformed();
        if (pathText == payload->end() || pathText->second.empty()) return malformed();
        const auto type = syncOpTypeFromRaw(op.opType);
        if (!type) return malformed();
        const QMPath path = QMPath::fromString(pathText->second);
        try {
            auto adapter = resolveAdapter(mountUUID->second);
            switch (*type) {
                case SyncQueue::SyncOpType::deleteItem: {
                    std::optional<std::string> baseTag;
                    if (auto it = payload->find("baseVersion"); it != payload->end()) baseTag = it->second;
                    if (auto refused = checkQueuedDeletion(*adapter, path, *payload, baseTag)) return *refused;
                    std::optional<QMVersion> expected;
                    if (baseTag) expected = QMVersion{*baseTag, std::nullopt};
                    adapter->deleteItem(path, expected);
                    return Outcome::success(0);
                }
                case SyncQueue::SyncOpType::mkdir:
                    adapter->mkdir(path);
                    return Outcome::success(0);
                case SyncQueue::SyncOpType::upload:
                case SyncQueue::SyncOpType::move:
                    return Outcome::deferred();
            }
        } catch (...) {
            return Outcome::failure(std::current_exception());
        }
        return malformed();
    };
}

void SyncOpExecutorFactory::registerProduction() {
    SyncEngine::shared().registerOpExecutor(make(productionResolver));
}

}  // namespace qm

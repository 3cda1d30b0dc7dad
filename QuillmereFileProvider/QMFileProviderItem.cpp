#include "QuillmereFileProvider/QMFileProviderItem.hpp"

#include <chrono>
#include <string_view>

namespace qm {

std::string fileProviderVersionTag(const QMItemMetadata& metadata) {
    if (metadata.version.etag) return *metadata.version.etag;
    if (!metadata.version.modifiedAt) return "0";
    // duration_cast truncates toward zero, as the tag wants for dates before 1970 too.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(metadata.version.modifiedAt->time_since_epoch()).count();
    return std::to_string(static_cast<std::int64_t>(seconds)) + "-" + std::to_string(metadata.size);
}

bool versionTagsMatch(const std::string& base, const std::string& current) {
    if (base == "0" || current == "0") return true;
    auto opaque = [](std::string_view tag) { return tag.substr(tag.rfind("W/", 0) == 0 ? 2 : 0); };
    return opaque(base) == opaque(current);
}

QMFileProviderItem::QMFileProviderItem(const QMItemMetadata& metadata, fp::ItemIdentifier itemIdentifier,
                                       fp::ItemIdentifier parentItemIdentifier, fp::ContentPolicy contentPolicy)
    : itemIdentifier_(std::move(itemIdentifier)),
      parentItemIdentifier_(std::move(parentItemIdentifier)),
      filename_(metadata.name),
      contentType_(platform::UTType::data()),
      contentModificationDate_(metadata.modifiedAt),
      creationDate_(metadata.createdAt),
      capabilities_(kCapabilities),
      qmContentPolicy_(contentPolicy) {
    if (metadata.isDirectory) {
        contentType_ = platform::UTType::folder();
    } else {
        if (auto t = platform::UTType::forFilenameExtension(platform::UTType::pathExtension(metadata.name))) {
            contentType_ = *t;
        }
        documentSize_ = metadata.size;
    }
    const std::string tag = fileProviderVersionTag(metadata);
    itemVersion_.contentVersion.assign(tag.begin(), tag.end());
    itemVersion_.metadataVersion = itemVersion_.contentVersion;
}

std::shared_ptr<QMFileProviderItem> QMFileProviderItem::rootItem() {
    QMItemMetadata root;
    root.name = "Quillmere";
    root.isDirectory = true;
    return std::make_shared<QMFileProviderItem>(root, fp::kRootContainerItemIdentifier,
                                                fp::kRootContainerItemIdentifier, fp::ContentPolicy::downloadLazily);
}

}  // namespace qm

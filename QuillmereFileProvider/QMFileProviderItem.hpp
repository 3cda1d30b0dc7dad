#pragma once
// The item the extension hands to the system for every remote item it reports, and the version tag
// that names one state of a remote item.

#include "Platform/FileProvider/FileProvider.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <memory>

namespace qm {

// The text naming one version of a remote item: the entity tag when there is one (unchanged, even
// empty); "0" without a version date; else "<seconds since 1970, truncated>-<size>".
std::string fileProviderVersionTag(const QMItemMetadata& metadata);

// Whether a remote item still has the version a request was based on: "0" on either side names no
// version and matches anything; entity tags are compared as weak validators are, so a server that
// drops the "W/" mark of a tag a second after a write (Apache does) does not make an unchanged item
// look changed.
bool versionTagsMatch(const std::string& base, const std::string& current);

// Immutable after construction. Its content and metadata versions are both the UTF-8 bytes of the
// version tag; capabilities are read, write, rename and delete for files and folders alike.
class QMFileProviderItem : public fp::Item {
public:
    QMFileProviderItem(const QMItemMetadata& metadata, fp::ItemIdentifier itemIdentifier,
                       fp::ItemIdentifier parentItemIdentifier, fp::ContentPolicy contentPolicy);

    // The root container of a domain: named "Quillmere", a folder, version "0".
    static std::shared_ptr<QMFileProviderItem> rootItem();

    fp::ItemIdentifier itemIdentifier() const override { return itemIdentifier_; }
    fp::ItemIdentifier parentItemIdentifier() const override { return parentItemIdentifier_; }
    std::string filename() const override { return filename_; }
    std::optional<platform::UTType> contentType() const override { return contentType_; }
    fp::ItemVersion itemVersion() const override { return itemVersion_; }
    std::optional<std::int64_t> documentSize() const override { return documentSize_; }
    std::optional<Date> contentModificationDate() const override { return contentModificationDate_; }
    std::optional<Date> creationDate() const override { return creationDate_; }
    fp::ItemCapabilities capabilities() const override { return capabilities_; }
    fp::ContentPolicy contentPolicy() const override { return qmContentPolicy_; }

    static constexpr fp::ItemCapabilities kCapabilities =
        fp::allowsReading | fp::allowsWriting | fp::allowsRenaming | fp::allowsDeleting;

private:
    fp::ItemIdentifier itemIdentifier_;
    fp::ItemIdentifier parentItemIdentifier_;
    std::string filename_;
    platform::UTType contentType_;
    fp::ItemVersion itemVersion_;
    std::optional<std::int64_t> documentSize_;
    std::optional<Date> contentModificationDate_;
    std::optional<Date> creationDate_;
    fp::ItemCapabilities capabilities_;
    fp::ContentPolicy qmContentPolicy_;
};

}  // namespace qm

#include "QuillmereProtocols/AgeAdapter.hpp"

#include "Platform/Paths.hpp"

namespace qm {

AgeAdapter::AgeAdapter(std::shared_ptr<QMProtocolAdapter> wrapping,
                       std::optional<std::filesystem::path> recipientsFileURL)
    : ForwardingAdapter(std::move(wrapping)),
      recipientsFileURL_(recipientsFileURL ? std::move(*recipientsFileURL) : defaultRecipientsFileURL()) {}

std::filesystem::path AgeAdapter::defaultRecipientsFileURL() {
    const auto dirs = platform::applicationSupportDirectories();
    if (!dirs.empty()) return dirs.front() / "Quillmere" / "age-recipients.txt";
    return platform::homeDirectory() / "Library" / "Application Support" / "Quillmere" / "age-recipients.txt";
}

}  // namespace qm

/*
 * Wraps another adapter and settles where the recipients file lies: at the caller's path when one
 * is given, otherwise at a fixed name under the data home.
 */
#include "QuillmereProtocols/Encryption/AgeAdapter.hpp"

#include "Platform/Paths.hpp"

namespace qm {

AgeAdapter::AgeAdapter(std::shared_ptr<QMProtocolAdapter> wrapping,
                       std::optional<std::filesystem::path> recipientsFileURL)
    : ForwardingAdapter(std::move(wrapping)),
      recipientsFileURL_(recipientsFileURL ? std::move(*recipientsFileURL) : defaultRecipientsFileURL()) {}

std::filesystem::path AgeAdapter::defaultRecipientsFileURL() {
    return platform::dataHome() / "Quillmere" / "age-recipients.txt";
}

}  // namespace qm

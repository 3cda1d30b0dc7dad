#pragma once
// The adapter of mounts in "age" mode: passes every operation through to the wrapped adapter
// unchanged (an upload stores the plain file, a fetch returns the wrapped adapter's own temporary
// file). It carries the location of a recipients file, which no operation reads.

#include "QuillmereProtocols/Encryption/ForwardingAdapter.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace qm {

class AgeAdapter : public ForwardingAdapter {
public:
    // Keeps the adapter and the given location, or the default one. Opens and tests nothing.
    explicit AgeAdapter(std::shared_ptr<QMProtocolAdapter> wrapping,
                        std::optional<std::filesystem::path> recipientsFileURL = std::nullopt);

    const std::filesystem::path& recipientsFileURL() const { return recipientsFileURL_; }

    // Downloads pass through as they arrive, like fetch.
    QMVersion fetchStream(const QMPath& path, platform::GrowingFile& into) override {
        return wrapped()->fetchStream(path, into);
    }
    bool streamsFetches() const override { return wrapped()->streamsFetches(); }

    // "Quillmere/age-recipients.txt" under the user's data folder ($XDG_DATA_HOME).
    static std::filesystem::path defaultRecipientsFileURL();

private:
    std::filesystem::path recipientsFileURL_;
};

}  // namespace qm

#pragma once
#include <optional>
#include <string>

namespace qm::platform {

// Uniform type identifiers: a small table of our own (folder, data, common filename extensions).
struct UTType {
    std::string identifier;

    static UTType folder() { return {"public.folder"}; }
    static UTType data() { return {"public.data"}; }
    static UTType symbolicLink() { return {"public.symlink"}; }
    // The type for a filename extension (case-insensitive) that conforms to public.data, or nothing
    // when the table knows no such type.
    static std::optional<UTType> forFilenameExtension(const std::string& extension);
    // The platform's path-extension rule: the text after the last "." of the name ("" when none, or
    // when the only "." starts the name).
    static std::string pathExtension(const std::string& filename);

    friend bool operator==(const UTType&, const UTType&) = default;
};

}  // namespace qm::platform

/*
 * Builds the SMB errors and compares them. A factory composes the message from its argument first
 * and only then moves that argument into the payload field of its case; the other payload fields
 * keep their defaults. Equality uses the case to pick which of these fields count, so a factory
 * and the comparison must agree on the field.
 */
#include "QuillmereProtocols/SMB/SMBAdapterError.hpp"

namespace qm {

// The base class takes its message here and offers no way to change it later, so the full text
// must be ready before construction.
SMBAdapterError::SMBAdapterError(Case c, const std::string& description) : std::runtime_error(description), case_(c) {}

SMBAdapterError SMBAdapterError::authenticationFailed(std::string text) {
    SMBAdapterError e(Case::authenticationFailed, "SMB authentication failed: " + text);
    e.text_ = std::move(text);
    return e;
}
SMBAdapterError SMBAdapterError::shareNotFound(std::string text) {
    SMBAdapterError e(Case::shareNotFound, "SMB share not found: " + text);
    e.text_ = std::move(text);
    return e;
}
SMBAdapterError SMBAdapterError::pathNotFound(QMPath path) {
    SMBAdapterError e(Case::pathNotFound, "SMB path not found: " + path.description());
    e.path_ = std::move(path);
    return e;
}
SMBAdapterError SMBAdapterError::permissionDenied(QMPath path, const std::string& reason) {
    std::string shown;
    // what() returns a C string, which a raw NUL would cut short; a name of a, NUL, b is shown as
    // a\0b.
    for (char c : path.description()) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    SMBAdapterError e(Case::permissionDenied,
                      "SMB permission denied: " + (reason.empty() ? "" : reason + ": ") + shown);
    e.path_ = std::move(path);
    return e;
}
SMBAdapterError SMBAdapterError::networkError(std::string text) {
    // The text is the whole message, without a prefix as in the other cases.
    SMBAdapterError e(Case::networkError, text);
    e.text_ = std::move(text);
    return e;
}
SMBAdapterError SMBAdapterError::notImplemented(std::string text) {
    SMBAdapterError e(Case::notImplemented, "not implemented: " + text);
    e.text_ = std::move(text);
    return e;
}
SMBAdapterError SMBAdapterError::uploadConflict(QMPath path, QMVersion existing) {
    SMBAdapterError e(Case::uploadConflict, "SMB upload conflict: " + path.description() + " changed on the server");
    e.path_ = std::move(path);
    e.existing_ = std::move(existing);
    return e;
}
SMBAdapterError SMBAdapterError::notConnected() {
    return SMBAdapterError(Case::notConnected, "SMB adapter not connected");
}

bool operator==(const SMBAdapterError& a, const SMBAdapterError& b) {
    if (a.case_ != b.case_) return false;
    switch (a.case_) {
        case SMBAdapterError::Case::pathNotFound:
        case SMBAdapterError::Case::permissionDenied: return a.path_ == b.path_;
        case SMBAdapterError::Case::uploadConflict: return a.path_ == b.path_ && a.existing_ == b.existing_;
        case SMBAdapterError::Case::notConnected: return true;
        // Compares the cases that carry only text; a new case with a path needs its own label, or
        // two different paths would compare equal here.
        default: return a.text_ == b.text_;
    }
}

}  // namespace qm

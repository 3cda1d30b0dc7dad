#pragma once

#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <stdexcept>
#include <string>

namespace qm {

// The error of all SMB code; equality compares the case and its payload.
class SMBAdapterError : public std::runtime_error {
public:
    enum class Case {
        authenticationFailed,
        shareNotFound,
        pathNotFound,
        permissionDenied,
        networkError,
        notImplemented,
        uploadConflict,
        notConnected,
    };

    static SMBAdapterError authenticationFailed(std::string text);
    static SMBAdapterError shareNotFound(std::string text);
    static SMBAdapterError pathNotFound(QMPath path);
    // `reason` only adds to the message; it takes no part in equality.
    static SMBAdapterError permissionDenied(QMPath path, const std::string& reason = {});
    static SMBAdapterError networkError(std::string text);
    static SMBAdapterError notImplemented(std::string text);
    static SMBAdapterError uploadConflict(QMPath path, QMVersion existing);
    static SMBAdapterError notConnected();

    Case kind() const { return case_; }
    const std::string& text() const { return text_; }
    const QMPath& path() const { return path_; }
    const QMVersion& existing() const { return existing_; }

    friend bool operator==(const SMBAdapterError& a, const SMBAdapterError& b);

private:
    SMBAdapterError(Case c, const std::string& description);
    Case case_;
    std::string text_;
    QMPath path_;
    QMVersion existing_;
};

}  // namespace qm

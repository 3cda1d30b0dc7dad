#pragma once
// The SFTP client's own error: the server refused a request (its status code and message), or the
// SSH connection or the SFTP session failed. It stays inside the SFTP adapter, which answers its
// callers in the contract's terms (QMAdapterError).

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qm {

class SFTPError : public std::runtime_error {
public:
    // The status codes of the SFTP protocol (version 3).
    enum class Status : std::uint32_t {
        ok = 0,
        eof = 1,
        noSuchFile = 2,
        permissionDenied = 3,
        failure = 4,
        badMessage = 5,
        noConnection = 6,
        connectionLost = 7,
        opUnsupported = 8,
    };
    SFTPError(Status status, std::string message);
    Status status() const { return status_; }
    const std::string& message() const { return message_; }

private:
    Status status_;
    std::string message_;
};

}  // namespace qm

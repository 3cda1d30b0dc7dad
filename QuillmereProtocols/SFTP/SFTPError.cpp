#include "QuillmereProtocols/SFTP/SFTPError.hpp"

namespace qm {

SFTPError::SFTPError(Status status, std::string message)
    : std::runtime_error("SFTP error " + std::to_string(static_cast<std::uint32_t>(status)) + ": " + message),
      status_(status),
      message_(std::move(message)) {}

}  // namespace qm

#pragma once
#include <stdexcept>
#include <string>

namespace qm::platform {

// An exception carrying one case of a component's error enumeration and, where the system gave one,
// an errno value (0 otherwise). Each enumeration makes its own exception type.
template <class CodeEnum>
class CodedError : public std::runtime_error {
public:
    using Code = CodeEnum;
    CodedError(Code code, int errorNumber, const std::string& what)
        : std::runtime_error(what), code_(code), errorNumber_(errorNumber) {}
    Code code() const { return code_; }
    int errorNumber() const { return errorNumber_; }

private:
    Code code_;
    int errorNumber_;
};

}  // namespace qm::platform

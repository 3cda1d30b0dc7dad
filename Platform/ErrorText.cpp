#include "Platform/ErrorText.hpp"

#include <stdexcept>
#include <system_error>

namespace qm::platform {

std::string errorDescription(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string errnoText(int code) { return std::generic_category().message(code); }

}  // namespace qm::platform

#pragma once
#include <exception>
#include <string>

namespace qm::platform {

// The text form of an error: what() of a std::exception, else "unknown error" (also for none).
std::string errorDescription(const std::exception_ptr& error);

}  // namespace qm::platform

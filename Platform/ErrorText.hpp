#pragma once
#include <exception>
#include <string>

namespace qm::platform {

// The text form of an error: what() of a std::exception, else "unknown error" (also for none).
std::string errorDescription(const std::exception_ptr& error);

// The system's text for an errno value ("No such file or directory").
std::string errnoText(int code);

}  // namespace qm::platform

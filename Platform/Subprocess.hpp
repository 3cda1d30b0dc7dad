#pragma once
#include "Platform/CodedError.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::platform {

struct ProcessResult {
    int exitStatus = -1;  // the exit code; -1 when the program was ended by a signal
    std::string standardOutput;
};

enum class ProcessErrorCode {
    launchFailed,  // the program could not be started; errorNumber() holds the errno value
    timedOut,      // it did not finish in time and was killed
};
using ProcessError = CodedError<ProcessErrorCode>;

// Runs a program with the given arguments (environment and working folder inherited), reads its
// standard output to the end and waits for it. Standard input is empty and standard error discarded.
// A program that has not finished within `timeout` is killed with everything it started, and
// ProcessError(timedOut) is thrown; one that cannot start gives ProcessError(launchFailed).
ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout);

}  // namespace qm::platform

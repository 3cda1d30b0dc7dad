#pragma once
#include "Platform/Log.hpp"

namespace qm {

// The loggers of the shared code: subsystem "com.quillmere", one per category.
struct QMLog {
    static constexpr const char* subsystem = "com.quillmere";
    static const platform::Logger& app();
    static const platform::Logger& sync();
    static const platform::Logger& adapter();
    static const platform::Logger& fpx();
    static const platform::Logger& tailscale();
};

}  // namespace qm

#include "QuillmereCore/QMLog.hpp"

namespace qm {

// Function-local statics: a thread-safe one-time initialisation per category.
const platform::Logger& QMLog::app() {
    static const platform::Logger l(subsystem, "app");
    return l;
}
const platform::Logger& QMLog::sync() {
    static const platform::Logger l(subsystem, "sync");
    return l;
}
const platform::Logger& QMLog::adapter() {
    static const platform::Logger l(subsystem, "adapter");
    return l;
}
const platform::Logger& QMLog::fpx() {
    static const platform::Logger l(subsystem, "fpx");
    return l;
}
const platform::Logger& QMLog::tailscale() {
    static const platform::Logger l(subsystem, "tailscale");
    return l;
}

}  // namespace qm

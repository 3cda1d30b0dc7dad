#include "QuillmereCore/QMLog.hpp"

namespace qm {

const platform::Logger& QMLog::app() {
    return platform::Logger::named(subsystem, "app");
}
const platform::Logger& QMLog::sync() {
    return platform::Logger::named(subsystem, "sync");
}
const platform::Logger& QMLog::adapter() {
    return platform::Logger::named(subsystem, "adapter");
}
const platform::Logger& QMLog::fpx() {
    return platform::Logger::named(subsystem, "fpx");
}
const platform::Logger& QMLog::tailscale() {
    return platform::Logger::named(subsystem, "tailscale");
}

}  // namespace qm

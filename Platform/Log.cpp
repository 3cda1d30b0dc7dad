#include "Platform/Log.hpp"

#include "Platform/Paths.hpp"

#include <systemd/sd-journal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace qm::platform {
namespace {

LogLevel levelFromEnvironment() {
    auto v = environment("QUILLMERE_LOG_LEVEL");
    if (!v) return LogLevel::Info;
    if (*v == "debug") return LogLevel::Debug;
    if (*v == "default") return LogLevel::Default;
    if (*v == "error") return LogLevel::Error;
    if (*v == "fault") return LogLevel::Fault;
    return LogLevel::Info;
}

std::atomic<int>& minimumLevel() {
    static std::atomic<int> level{static_cast<int>(levelFromEnvironment())};
    return level;
}

// The log outlives every other object: a detached worker may still log while the program ends, so
// neither the loggers nor the sink are ever destroyed.
std::mutex& sinkMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::function<void(const LogRecord&)>& sink() {
    static auto* s = new std::function<void(const LogRecord&)>;
    return *s;
}

bool journalReachable() {
    static const bool reachable = access("/run/systemd/journal/socket", W_OK) == 0;
    return reachable;
}

int priorityOf(LogLevel l) {
    switch (l) {
        case LogLevel::Debug: return LOG_DEBUG;
        case LogLevel::Info: return LOG_INFO;
        case LogLevel::Default: return LOG_NOTICE;
        case LogLevel::Error: return LOG_ERR;
        case LogLevel::Fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

const char* nameOf(LogLevel l) {
    switch (l) {
        case LogLevel::Debug: return "debug";
        case LogLevel::Info: return "info";
        case LogLevel::Default: return "default";
        case LogLevel::Error: return "error";
        case LogLevel::Fault: return "fault";
    }
    return "default";
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

const Logger& Logger::named(const std::string& subsystem, const std::string& category) {
    static auto* mutex = new std::mutex;
    static auto* loggers = new std::map<std::pair<std::string, std::string>, std::unique_ptr<Logger>>;
    std::lock_guard lock(*mutex);
    auto& logger = (*loggers)[{subsystem, category}];
    if (!logger) logger = std::make_unique<Logger>(subsystem, category);
    return *logger;
}

bool Logger::isEnabled(LogLevel level) const { return static_cast<int>(level) >= minimumLevel().load(); }

void Logger::log(LogLevel level, const std::string& message) const {
    if (!isEnabled(level)) return;
    {
        std::lock_guard lock(sinkMutex());
        if (sink()) sink()(LogRecord{subsystem_, category_, level, message});
    }
    if (journalReachable()) {
        int rc = sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", priorityOf(level),
                                 "SUBSYSTEM=%s", subsystem_.c_str(), "CATEGORY=%s", category_.c_str(),
                                 "SYSLOG_IDENTIFIER=quillmere", nullptr);
        if (rc >= 0) return;
    }
    std::fprintf(stderr, "[%s:%s] %s: %s\n", subsystem_.c_str(), category_.c_str(), nameOf(level), message.c_str());
}

void setMinimumLogLevel(LogLevel level) { minimumLevel().store(static_cast<int>(level)); }
LogLevel minimumLogLevel() { return static_cast<LogLevel>(minimumLevel().load()); }

void setLogSinkForTesting(std::function<void(const LogRecord&)> s) {
    std::lock_guard lock(sinkMutex());
    sink() = std::move(s);
}

}  // namespace qm::platform

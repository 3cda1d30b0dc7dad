#pragma once
#include <functional>
#include <string>
#include <utility>

namespace qm::platform {

enum class LogLevel { Debug = 0, Info = 1, Default = 2, Error = 3, Fault = 4 };

struct LogRecord {
    std::string subsystem;
    std::string category;
    LogLevel level;
    std::string message;
};

// A logger of the system log: journald with the fields SUBSYSTEM and CATEGORY (filter with
// `journalctl SUBSYSTEM=com.quillmere CATEGORY=fpx`), or standard error when no journal is reachable.
// Never writes a file. Loggers are cheap values, safe to use from any thread.
class Logger {
public:
    Logger(std::string subsystem, std::string category);
    // The process's one logger of this subsystem and category, made on first use.
    static const Logger& named(const std::string& subsystem, const std::string& category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    bool isEnabled(LogLevel level) const;
    void log(LogLevel level, const std::string& message) const;

    // Builds the message only when the level is enabled.
    template <class MakeMessage>
    void logLazy(LogLevel level, MakeMessage&& make) const {
        if (isEnabled(level)) log(level, std::forward<MakeMessage>(make)());
    }

    void debug(const std::string& m) const { log(LogLevel::Debug, m); }
    void info(const std::string& m) const { log(LogLevel::Info, m); }
    void notice(const std::string& m) const { log(LogLevel::Default, m); }
    void error(const std::string& m) const { log(LogLevel::Error, m); }
    void fault(const std::string& m) const { log(LogLevel::Fault, m); }

private:
    std::string subsystem_;
    std::string category_;
};

// The lowest level written. Starts from $QUILLMERE_LOG_LEVEL ("debug", "info", "default", "error",
// "fault"), else Info.
void setMinimumLogLevel(LogLevel level);
LogLevel minimumLogLevel();

// Test hook: while set, every record that passes the level check also goes to the sink.
void setLogSinkForTesting(std::function<void(const LogRecord&)> sink);

}  // namespace qm::platform

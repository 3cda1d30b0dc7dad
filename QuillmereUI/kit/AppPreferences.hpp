#pragma once
#include "Platform/Defaults.hpp"

#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace qm::ui {

// The application-wide preferences of the Settings window, kept in the standard defaults under
// "com.quillmere.app." keys. A missing key (or a value of another type) reads as the default.
// The file is read once per process, on first use, into memory that every instance over the same file
// shares; reading never touches the file again and never writes. A setter changes the value in memory
// at once and writes it on a worker, after the writes asked for before it. A file that cannot be read
// gives the defaults (loadError says why); a write that fails is reported by writeFailed().
class AppPreferences : public QObject {
    Q_OBJECT
public:
    using Value = std::variant<bool, double, std::string>;
    struct Key {
        const char* name;
        Value defaultValue;
    };

    static constexpr const char* kLaunchAtLogin = "com.quillmere.app.launchAtLogin";
    static constexpr const char* kShowDockIcon = "com.quillmere.app.showDockIcon";
    static constexpr const char* kShowMenuBarIcon = "com.quillmere.app.showMenuBarIcon";
    static constexpr const char* kTouchIDForMount = "com.quillmere.app.touchIDForMount";
    static constexpr const char* kAuditLogPath = "com.quillmere.app.auditLogPath";
    static constexpr const char* kTelemetryEnabled = "com.quillmere.app.telemetryEnabled";
    static constexpr const char* kUploadLimitKbps = "com.quillmere.app.uploadLimitKbps";
    static constexpr const char* kDownloadLimitKbps = "com.quillmere.app.downloadLimitKbps";
    static constexpr const char* kPauseOnMetered = "com.quillmere.app.pauseOnMetered";
    static constexpr const char* kAppearance = "com.quillmere.app.appearance";
    static constexpr const char* kVerboseLogging = "com.quillmere.app.verboseLogging";
    static constexpr const char* kLogFilePath = "com.quillmere.app.logFilePath";

    // Every preference with its default, in the order a reset writes them.
    static const std::vector<Key>& keys();

    // Bandwidth limits: 0 to 10240 kbit/s in steps of 256 (41 positions).
    static constexpr int kLimitStep = 256;
    static constexpr int kLimitSteps = 40;
    // The slider position nearest a stored limit.
    static int limitPosition(double kbps);
    // "Unlimited" for 0, else the value truncated toward zero and " kbps".
    static QString limitText(double kbps);

    // Reads the file into the memory that every instance over it shares (once per process; an
    // instance made afterwards reads nothing). Blocking: call from a worker. Says why the file could
    // not be read, or nothing.
    static std::optional<QString> preload(
        std::shared_ptr<platform::Defaults> defaults = platform::Defaults::standard());

    explicit AppPreferences(std::shared_ptr<platform::Defaults> defaults = platform::Defaults::standard(),
                            QObject* parent = nullptr);
    ~AppPreferences() override;

    bool boolValue(const char* key) const;
    double doubleValue(const char* key) const;
    std::string stringValue(const char* key) const;

    void setBool(const char* key, bool value);
    void setDouble(const char* key, double value);
    void setString(const char* key, const std::string& value);

    // Writes every preference back to its default, in table order; right after the appearance is
    // written, the application returns to the system's appearance.
    void resetAll();

    platform::Defaults& defaults() const { return *defaults_; }
    // Why the stored preferences could not be read (the defaults are shown then), or nothing.
    std::optional<QString> loadError() const;

signals:
    // A preference was written: through this object (at once) or elsewhere in this process (on the
    // GUI thread, soon after).
    void changed(const QString& key);
    // A write did not reach the file (the value stays in memory for this run).
    void writeFailed(const QString& message);

public:
    // The values read from and written to one defaults file in this process.
    struct Memory;

private:
    const Value& defaultFor(const char* key) const;
    std::optional<Value> remembered(const char* key) const;
    void write(const char* key, Value value);
    std::shared_ptr<platform::Defaults> defaults_;
    std::shared_ptr<Memory> memory_;
    int observer_ = 0;
};

}  // namespace qm::ui

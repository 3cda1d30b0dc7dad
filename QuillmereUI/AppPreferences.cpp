/*
 * Gives typed access to the stored preferences, with one table of keys and defaults behind it.
 * Getters ask the store and fall back to the table; setters write to the store and then emit
 * changed. An observer on the same store turns writes made elsewhere into the same signal on the
 * GUI thread.
 */
#include "QuillmereUI/AppPreferences.hpp"

#include "QuillmereUI/SettingsView.hpp"

#include <QCoreApplication>
#include <QPointer>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace qm::ui {

// The type of each default matters as much as its value: the getters and resetAll go by it, so a
// numeric preference needs 0.0, not false.
const std::vector<AppPreferences::Key>& AppPreferences::keys() {
    static const std::vector<Key> table = {
        {kLaunchAtLogin, false},
        {kShowDockIcon, true},
        {kShowMenuBarIcon, true},
        {kTouchIDForMount, false},
        {kAuditLogPath, std::string()},
        {kTelemetryEnabled, false},
        {kUploadLimitKbps, 0.0},
        {kDownloadLimitKbps, 0.0},
        {kPauseOnMetered, false},
        {kAppearance, std::string("system")},
        {kVerboseLogging, false},
        {kLogFilePath, std::string()},
    };
    return table;
}

// Rounds to the nearest slider step: 1.4 steps give 1 and 1.6 give 2, while under half a step
// gives 0. Zero, negative and non-finite limits also give 0.
int AppPreferences::limitPosition(double kbps) {
    if (!std::isfinite(kbps) || kbps <= 0) return 0;
    double steps = std::round(kbps / kLimitStep);
    // Compared as a double before the cast, so a huge limit ends at the last step instead of
    // overflowing an int.
    return steps >= kLimitSteps ? kLimitSteps : static_cast<int>(steps);
}

QString AppPreferences::limitText(double kbps) {
    // Values a 64-bit integer cannot hold (and NaN) have no meaningful figure: no limit applies.
    if (kbps == 0 || !std::isfinite(kbps) || std::fabs(kbps) >= 9.2e18) return QStringLiteral("Unlimited");
    // The fraction is cut off, not rounded: 1536.9 reads "1536 kbps".
    return QString::number(static_cast<long long>(std::trunc(kbps))) + QStringLiteral(" kbps");
}

AppPreferences::AppPreferences(std::shared_ptr<platform::Defaults> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)) {
    // Writes made elsewhere (another window, the panel item) show here too.
    // The observer may run on any thread, even while this object goes away: it only posts to the
    // GUI thread, where the guard (made and read there only) says whether the object still exists.
    auto guard = std::make_shared<QPointer<AppPreferences>>(this);
    observer_ = platform::Defaults::addObserver(defaults_->name(), [guard](const std::string& key) {
        auto* app = QCoreApplication::instance();
        // rfind at position 0 is a prefix test, so other keys in the store are ignored. Without an
        // application object there is no event loop to post to.
        if (!app || key.rfind("com.quillmere.app.", 0) != 0) return;
        // The application is the receiver because this object may already be going away on another
        // thread.
        QMetaObject::invokeMethod(
            app,
            [guard, key] {
                if (AppPreferences* prefs = guard->data()) emit prefs->changed(QString::fromStdString(key));
            },
            Qt::QueuedConnection);
    });
}

AppPreferences::~AppPreferences() {
    platform::Defaults::removeObserver(observer_);
}

// The reference points into the static table and stays valid. A key missing from the table throws.
const AppPreferences::Value& AppPreferences::defaultFor(const char* key) const {
    for (const auto& k : keys())
        if (std::strcmp(k.name, key) == 0) return k.defaultValue;
    throw std::invalid_argument(std::string("no such preference: ") + key);
}

// The default is looked up even when a value is stored, so an unknown key throws either way, and
// so does asking for a key of another type. The other getters work alike.
bool AppPreferences::boolValue(const char* key) const {
    return defaults_->boolValue(key).value_or(std::get<bool>(defaultFor(key)));
}

double AppPreferences::doubleValue(const char* key) const {
    return defaults_->doubleValue(key).value_or(std::get<double>(defaultFor(key)));
}

std::string AppPreferences::stringValue(const char* key) const {
    return defaults_->string(key).value_or(std::get<std::string>(defaultFor(key)));
}

void AppPreferences::setBool(const char* key, bool value) {
    defaults_->setBool(key, value);
    emit changed(QString::fromUtf8(key));
}

void AppPreferences::setDouble(const char* key, double value) {
    defaults_->setDouble(key, value);
    emit changed(QString::fromUtf8(key));
}

void AppPreferences::setString(const char* key, const std::string& value) {
    defaults_->setString(key, value);
    emit changed(QString::fromUtf8(key));
}

// Defaults are written as ordinary values, not removed from the store, so changed is emitted for
// each key.
void AppPreferences::resetAll() {
    for (const auto& k : keys()) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>) setBool(k.name, v);
                else if constexpr (std::is_same_v<T, double>) setDouble(k.name, v);
                else setString(k.name, v);
            },
            k.defaultValue);
        // Storing the appearance does not by itself restyle the program, so it is applied here as
        // well.
        if (std::strcmp(k.name, kAppearance) == 0) applyAppearance(QStringLiteral("system"));
    }
}

}  // namespace qm::ui

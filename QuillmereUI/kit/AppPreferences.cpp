#include "QuillmereUI/kit/AppPreferences.hpp"

#include "Platform/ErrorText.hpp"
#include "QuillmereUI/kit/AppAppearance.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QCoreApplication>
#include <QPointer>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace qm::ui {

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

int AppPreferences::limitPosition(double kbps) {
    if (!std::isfinite(kbps) || kbps <= 0) return 0;
    double steps = std::round(kbps / kLimitStep);
    return steps >= kLimitSteps ? kLimitSteps : static_cast<int>(steps);
}

QString AppPreferences::limitText(double kbps) {
    // Values a 64-bit integer cannot hold (and NaN) have no meaningful figure: no limit applies.
    if (kbps == 0 || !std::isfinite(kbps) || std::fabs(kbps) >= 9.2e18) return tr("Unlimited");
    return QString::number(static_cast<long long>(std::trunc(kbps))) + tr(" kbps");
}

struct AppPreferences::Memory {
    std::mutex mutex;
    std::optional<QString> loadError;
    std::map<std::string, Value> values;  // stored values of the table's keys, typed as their defaults
    std::map<std::string, int> pending;   // writes of this process queued and not yet done, per key
};

namespace {

// Reads one preference of the table from the file, typed as its default; nothing when absent.
std::optional<AppPreferences::Value> readStored(const platform::Defaults& defaults, const AppPreferences::Key& key) {
    return std::visit(
        [&](const auto& fallback) -> std::optional<AppPreferences::Value> {
            using T = std::decay_t<decltype(fallback)>;
            if constexpr (std::is_same_v<T, bool>) {
                if (auto v = defaults.boolValue(key.name)) return *v;
            } else if constexpr (std::is_same_v<T, double>) {
                if (auto v = defaults.doubleValue(key.name)) return *v;
            } else {
                if (auto v = defaults.string(key.name)) return *v;
            }
            return std::nullopt;
        },
        key.defaultValue);
}

const AppPreferences::Key* tableKey(const std::string& name) {
    for (const auto& k : AppPreferences::keys())
        if (name == k.name) return &k;
    return nullptr;
}

// The memory of a file, read on first use. A file that cannot be read leaves the defaults in place.
std::shared_ptr<AppPreferences::Memory> memoryOf(const platform::Defaults& defaults) {
    static std::mutex mutex;
    static auto* memories = new std::map<std::string, std::shared_ptr<AppPreferences::Memory>>;
    std::lock_guard lock(mutex);
    auto& memory = (*memories)[defaults.file().string()];
    if (memory) return memory;
    memory = std::make_shared<AppPreferences::Memory>();
    try {
        for (const auto& key : AppPreferences::keys()) {
            if (auto v = readStored(defaults, key)) memory->values[key.name] = *v;
        }
    } catch (...) {
        memory->values.clear();
        memory->loadError = AppPreferences::tr("Could not read the settings (%1). The defaults are shown.")
                                .arg(QString::fromStdString(platform::errorDescription(std::current_exception())));
    }
    return memory;
}

}  // namespace

std::optional<QString> AppPreferences::preload(std::shared_ptr<platform::Defaults> defaults) {
    const auto memory = memoryOf(*defaults);
    std::lock_guard lock(memory->mutex);
    return memory->loadError;
}

AppPreferences::AppPreferences(std::shared_ptr<platform::Defaults> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), memory_(memoryOf(*defaults_)) {
    // Writes made elsewhere (another window, the panel item) show here too.
    // The observer may run on any thread, even while this object goes away: it only posts to the
    // GUI thread, where the guard (made and read there only) says whether the object still exists.
    auto guard = std::make_shared<QPointer<AppPreferences>>(this);
    observer_ = platform::Defaults::addObserver(defaults_->name(), [guard, memory = memory_,
                                                                    file = defaults_->file()](const std::string& key) {
        auto* app = QCoreApplication::instance();
        if (!app || key.rfind("com.quillmere.app.", 0) != 0) return;
        // A write of another writer is taken into memory; the writes of this process already are.
        if (const auto* k = tableKey(key)) {
            std::lock_guard lock(memory->mutex);
            if (memory->pending[key] == 0) {
                try {
                    if (auto v = readStored(*platform::Defaults::atPath(file, ""), *k)) memory->values[key] = *v;
                    else memory->values.erase(key);
                } catch (...) {
                    // The value in memory stays.
                }
            }
        }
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

const AppPreferences::Value& AppPreferences::defaultFor(const char* key) const {
    for (const auto& k : keys())
        if (std::strcmp(k.name, key) == 0) return k.defaultValue;
    throw std::invalid_argument(std::string("no such preference: ") + key);
}

std::optional<AppPreferences::Value> AppPreferences::remembered(const char* key) const {
    std::lock_guard lock(memory_->mutex);
    auto it = memory_->values.find(key);
    if (it == memory_->values.end()) return std::nullopt;
    return it->second;
}

template <class T>
static T valueOr(const std::optional<AppPreferences::Value>& v, const AppPreferences::Value& fallback) {
    if (v && std::holds_alternative<T>(*v)) return std::get<T>(*v);
    return std::get<T>(fallback);
}

bool AppPreferences::boolValue(const char* key) const { return valueOr<bool>(remembered(key), defaultFor(key)); }

double AppPreferences::doubleValue(const char* key) const { return valueOr<double>(remembered(key), defaultFor(key)); }

std::string AppPreferences::stringValue(const char* key) const {
    return valueOr<std::string>(remembered(key), defaultFor(key));
}

std::optional<QString> AppPreferences::loadError() const {
    std::lock_guard lock(memory_->mutex);
    return memory_->loadError;
}

void AppPreferences::write(const char* key, Value value) {
    defaultFor(key);  // only the table's keys
    {
        std::lock_guard lock(memory_->mutex);
        memory_->values[key] = value;
        ++memory_->pending[key];
    }
    emit changed(QString::fromUtf8(key));
    // One queue per file: the writes land in the order they were made, never on the GUI thread.
    runInOrder(
        *OrderedQueue::named("defaults:" + defaults_->file().string()), this,
        [defaults = defaults_, memory = memory_, name = std::string(key), value] {
            struct Done {
                AppPreferences::Memory& memory;
                const std::string& name;
                ~Done() {
                    std::lock_guard lock(memory.mutex);
                    --memory.pending[name];
                }
            } done{*memory, name};
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, bool>) defaults->setBool(name, v);
                    else if constexpr (std::is_same_v<T, double>) defaults->setDouble(name, v);
                    else defaults->setString(name, v);
                },
                value);
        },
        [] {},
        [this](std::exception_ptr error) {
            emit writeFailed(
                tr("Could not save the settings: %1").arg(QString::fromStdString(platform::errorDescription(error))));
        });
}

void AppPreferences::setBool(const char* key, bool value) { write(key, value); }

void AppPreferences::setDouble(const char* key, double value) { write(key, value); }

void AppPreferences::setString(const char* key, const std::string& value) { write(key, value); }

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
        if (std::strcmp(k.name, kAppearance) == 0) applyAppearance(QStringLiteral("system"));
    }
}

}  // namespace qm::ui

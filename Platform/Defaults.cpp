#include "Platform/Defaults.hpp"

#include "Platform/Paths.hpp"
#include "Platform/SQLite.hpp"

#include <map>

namespace qm::platform {
namespace {

struct ObserverRegistry {
    std::mutex mutex;
    int next = 1;
    std::map<int, std::pair<std::string, Defaults::Observer>> observers;
};

ObserverRegistry& registry() {
    static ObserverRegistry r;
    return r;
}

}  // namespace

Defaults::Defaults(std::filesystem::path file, std::string name) : file_(std::move(file)), name_(std::move(name)) {}
Defaults::~Defaults() = default;

std::shared_ptr<Defaults> Defaults::standard() {
    return std::make_shared<Defaults>(configHome() / "quillmere" / "standard-defaults.sqlite", "");
}

std::shared_ptr<Defaults> Defaults::suite(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return nullptr;
    if (name == kAppGroup) {
        return std::make_shared<Defaults>(groupContainer(name) / "Library" / "Preferences" / (name + ".sqlite"), name);
    }
    return std::make_shared<Defaults>(configHome() / "quillmere" / (name + ".sqlite"), name);
}

std::shared_ptr<Defaults> Defaults::atPath(const std::filesystem::path& file, const std::string& name) {
    return std::make_shared<Defaults>(file, name);
}

sql::Database& Defaults::db() const {
    if (!db_) {
        std::filesystem::create_directories(file_.parent_path());
        auto db = sql::Database::open(file_);
        db->exec("PRAGMA journal_mode=WAL");
        db->exec("CREATE TABLE IF NOT EXISTS defaults (key TEXT PRIMARY KEY, type TEXT NOT NULL, value)");
        db_ = std::move(db);
    }
    return *db_;
}

template <class T>
std::optional<T> Defaults::read(const std::string& key, const char* type) const {
    std::lock_guard lock(mutex_);
    return db().withStatement("SELECT value FROM defaults WHERE key = ? AND type = ?",
                              [&](sql::Statement& st) -> std::optional<T> {
                                  st.bindAll(key, std::string(type));
                                  if (!st.step()) return std::nullopt;
                                  if constexpr (std::is_same_v<T, bool>) {
                                      return st.columnInt64(0) != 0;
                                  } else if constexpr (std::is_same_v<T, std::int64_t>) {
                                      return st.columnInt64(0);
                                  } else if constexpr (std::is_same_v<T, double>) {
                                      return st.columnDouble(0);
                                  } else if constexpr (std::is_same_v<T, std::string>) {
                                      return st.columnText(0);
                                  } else {
                                      return st.columnBlob(0);
                                  }
                              });
}

std::optional<bool> Defaults::boolValue(const std::string& key) const { return read<bool>(key, "bool"); }
std::optional<std::int64_t> Defaults::integer(const std::string& key) const {
    return read<std::int64_t>(key, "integer");
}
std::optional<double> Defaults::doubleValue(const std::string& key) const { return read<double>(key, "double"); }
std::optional<std::string> Defaults::string(const std::string& key) const {
    return read<std::string>(key, "text");
}
std::optional<Defaults::Bytes> Defaults::data(const std::string& key) const { return read<Bytes>(key, "data"); }

bool Defaults::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto st = db().prepare("SELECT 1 FROM defaults WHERE key = ?");
    st.bind(1, key);
    return st.step();
}

std::vector<std::string> Defaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    auto st = db().prepare("SELECT key FROM defaults ORDER BY key");
    while (st.step()) out.push_back(st.columnText(0));
    return out;
}

void Defaults::write(const std::string& key, const char* type, const std::function<void(void*)>& bindValue) {
    {
        std::lock_guard lock(mutex_);
        auto& d = db();
        d.transaction([&] {
            auto st = d.prepare(
                "INSERT INTO defaults (key, type, value) VALUES (?, ?, ?) "
                "ON CONFLICT(key) DO UPDATE SET type = excluded.type, value = excluded.value");
            st.bind(1, key).bind(2, std::string(type));
            bindValue(&st);
            st.run();
        });
    }
    notify(key);
}

void Defaults::setBool(const std::string& key, bool v) {
    write(key, "bool", [&](void* s) { static_cast<sql::Statement*>(s)->bind(3, static_cast<std::int64_t>(v)); });
}
void Defaults::setInteger(const std::string& key, std::int64_t v) {
    write(key, "integer", [&](void* s) { static_cast<sql::Statement*>(s)->bind(3, v); });
}
void Defaults::setDouble(const std::string& key, double v) {
    write(key, "double", [&](void* s) { static_cast<sql::Statement*>(s)->bind(3, v); });
}
void Defaults::setString(const std::string& key, const std::string& v) {
    write(key, "text", [&](void* s) { static_cast<sql::Statement*>(s)->bind(3, v); });
}
void Defaults::setData(const std::string& key, const Bytes& v) {
    write(key, "data", [&](void* s) { static_cast<sql::Statement*>(s)->bind(3, v); });
}

void Defaults::remove(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        auto& d = db();
        d.transaction([&] {
            auto st = d.prepare("DELETE FROM defaults WHERE key = ?");
            st.bind(1, key).run();
        });
    }
    notify(key);
}

int Defaults::addObserver(const std::string& suiteName, Observer observer) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    int token = r.next++;
    r.observers[token] = {suiteName, std::move(observer)};
    return token;
}

void Defaults::removeObserver(int token) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.observers.erase(token);
}

void Defaults::notify(const std::string& key) {
    std::vector<Observer> toCall;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (auto& [token, entry] : r.observers)
            if (entry.first == name_) toCall.push_back(entry.second);
    }
    for (auto& o : toCall) o(key);
}

}  // namespace qm::platform

#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm::sql {
class Database;
}

namespace qm::platform {

// A typed key-value defaults suite kept in a small SQLite file, so the application and the extension
// can use the same suite at once. Every read goes to the file (values written by the other program are
// seen at once). Values keep their type: a text stored under a key does not read as an integer.
// Changes made in this process are signalled to observers of the same suite.
class Defaults {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Observer = std::function<void(const std::string& key)>;

    // The standard defaults of the application ($XDG_CONFIG_HOME/quillmere/standard-defaults.sqlite).
    static std::shared_ptr<Defaults> standard();
    // A named suite. The application group's suite lives in the group container
    // (Library/Preferences/<name>.sqlite); any other name under $XDG_CONFIG_HOME/quillmere/.
    // An empty name gives nothing.
    static std::shared_ptr<Defaults> suite(const std::string& name);
    // A suite over an explicit file (tests).
    static std::shared_ptr<Defaults> atPath(const std::filesystem::path& file, const std::string& name);

    const std::string& name() const { return name_; }
    const std::filesystem::path& file() const { return file_; }

    std::optional<bool> boolValue(const std::string& key) const;
    std::optional<std::int64_t> integer(const std::string& key) const;
    std::optional<double> doubleValue(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<Bytes> data(const std::string& key) const;
    bool contains(const std::string& key) const;
    std::vector<std::string> keys() const;

    void setBool(const std::string& key, bool v);
    void setInteger(const std::string& key, std::int64_t v);
    void setDouble(const std::string& key, double v);
    void setString(const std::string& key, const std::string& v);
    void setData(const std::string& key, const Bytes& v);
    void remove(const std::string& key);

    // Registers an observer of changes made in this process to any suite of this name; returns a
    // token for removeObserver.
    static int addObserver(const std::string& suiteName, Observer observer);
    static void removeObserver(int token);

    Defaults(std::filesystem::path file, std::string name);
    ~Defaults();

private:
    template <class T>
    std::optional<T> read(const std::string& key, const char* type) const;
    void write(const std::string& key, const char* type, const std::function<void(void*)>& bindValue);
    void notify(const std::string& key);
    sql::Database& db() const;

    std::filesystem::path file_;
    std::string name_;
    mutable std::mutex mutex_;
    mutable std::unique_ptr<sql::Database> db_;
};

}  // namespace qm::platform

#include "QuillmereProtocols/AtomicReplace.hpp"

#include "Platform/UUID.hpp"
#include "QuillmereCore/QMLog.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace qm {
namespace {

constexpr std::string_view kPrefix = ".~qm-";

// Runs a clean-up step whose failure must not hide the error that made it necessary.
void bestEffort(const char* protocol, const std::string& what, const std::function<void()>& step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        QMLog::adapter().notice(std::string(protocol) + ": " + what + " failed: " + e.what());
    } catch (...) {
        QMLog::adapter().notice(std::string(protocol) + ": " + what + " failed");
    }
}

}  // namespace

bool hasOverlongName(const QMPath& path) {
    for (const auto& c : path.components)
        if (c.size() > kMaxNameBytes) return true;
    return false;
}

std::string temporarySiblingName(const std::string& name) {
    std::string out(kPrefix);
    out += UUID::random().uuidString();
    if (out.size() + 1 + name.size() <= kMaxNameBytes) {
        out += '.';
        out += name;
    }
    return out;
}

QMPath temporarySibling(const QMPath& target) { return target.parent().appending(temporarySiblingName(target.name())); }

bool isTemporarySiblingName(const std::string& name) {
    // Prefix, 36 characters of UUID, then the end or "." and the target's name.
    const std::size_t idEnd = kPrefix.size() + 36;
    return name.size() >= idEnd && name.compare(0, kPrefix.size(), kPrefix) == 0 &&
           UUID::parse(std::string_view(name).substr(kPrefix.size(), 36)).has_value() &&
           (name.size() == idEnd || name[idEnd] == '.');
}

void sendBesideThenReplace(const QMPath& target, const RemoteStep& send, const RemoteMove& replace,
                           const RemoteStep& remove, const char* protocol, const std::string& server) {
    const QMPath temporary = temporarySibling(target);
    auto& notes = LeftoverSiblings::shared();
    if (!server.empty()) notes.sending(server, temporary.description());
    try {
        send(temporary);
        replace(temporary, target);
    } catch (...) {
        // A removal that fails is remembered by `remove` where it is to be tried again.
        bestEffort(protocol, "removing the temporary " + temporary.description(), [&] { remove(temporary); });
        if (!server.empty()) notes.sent(server, temporary.description());
        throw;
    }
    if (!server.empty()) notes.sent(server, temporary.description());
}

void moveReplacingAside(const QMPath& from, const QMPath& to, const RemoteMove& rename, const RemoteStep& remove,
                        const char* protocol) {
    const QMPath aside = temporarySibling(to);
    rename(to, aside);
    try {
        rename(from, to);
    } catch (...) {
        bestEffort(protocol, "putting " + to.description() + " back", [&] { rename(aside, to); });
        throw;
    }
    bestEffort(protocol, "removing the replaced " + aside.description(), [&] { remove(aside); });
}

LeftoverSiblings& LeftoverSiblings::shared() {
    static LeftoverSiblings leftovers;
    return leftovers;
}

void LeftoverSiblings::keepIn(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    file_ = file;
    std::ifstream in(file);
    if (!in) return;
    try {
        const auto j = nlohmann::json::parse(in);
        for (const auto& [server, paths] : j.items()) {
            for (const auto& path : paths) paths_[server].insert(path.get<std::string>());
        }
    } catch (const std::exception& e) {
        QMLog::adapter().notice("The notes of temporary files left on servers cannot be read: " +
                                std::string(e.what()));
    }
}

void LeftoverSiblings::save() {
    if (file_.empty()) return;
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [server, paths] : paths_) {
        for (const auto& path : paths) j[server].push_back(path);
    }
    for (const auto& [server, paths] : inFlight_) {
        for (const auto& path : paths) j[server].push_back(path);
    }
    const auto temporary =
        file_.parent_path() / (file_.filename().string() + "." + UUID::random().uuidString() + ".tmp");
    std::error_code ec;
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << j.dump();
        if (!out.flush()) ec = std::make_error_code(std::errc::io_error);
    }
    if (!ec) std::filesystem::rename(temporary, file_, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        QMLog::adapter().notice("The notes of temporary files on servers cannot be written to " + file_.string());
    }
}

void LeftoverSiblings::remember(const std::string& server, const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_[server].insert(path);
    save();
}

void LeftoverSiblings::sending(const std::string& server, const std::string& path) {
    std::lock_guard lock(mutex_);
    inFlight_[server].insert(path);
    save();
}

void LeftoverSiblings::sent(const std::string& server, const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = inFlight_.find(server);
    if (it == inFlight_.end()) return;
    if (auto p = it->second.find(path); p != it->second.end()) it->second.erase(p);
    if (it->second.empty()) inFlight_.erase(it);
    save();
}

void LeftoverSiblings::removeAll(const std::string& server, const std::function<bool(const std::string&)>& remove) {
    std::set<std::string> pending;
    {
        std::lock_guard lock(mutex_);
        auto it = paths_.find(server);
        if (it == paths_.end()) return;
        pending.swap(it->second);
        paths_.erase(it);
    }
    for (const auto& path : pending)
        if (!remove(path)) remember(server, path);
    std::lock_guard lock(mutex_);
    save();
}

}  // namespace qm

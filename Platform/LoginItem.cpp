#include "Platform/LoginItem.hpp"

#include "Platform/Paths.hpp"
#include "Platform/UUID.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace qm::platform {

namespace {

constexpr const char* kEntryName = "com.quillmere.app.desktop";

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// The running program's own file.
fs::path programPath() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) fail(ec.value(), "cannot find the running program");
    return p;
}

}  // namespace

// The program as one argument of an Exec key: quoted, with the characters the desktop-entry format
// reserves inside quotes escaped, then the key's own escapes ("\\" for a backslash, "%%" for "%").
std::string LoginItem::execValue(const fs::path& program) {
    const std::string text = program.string();
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\0')
            fail(EINVAL, "the program path cannot be written to an autostart entry");
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else out += c;
    }
    return out;
}

namespace {

std::string entryText() {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillmere\n"
           "Comment=Remote storage as local folders\n"
           "Exec=" + LoginItem::execValue(programPath()) + "\n"
           "Icon=quillmere\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace

fs::path LoginItem::entryPath() {
    return configHome() / "autostart" / kEntryName;
}

void LoginItem::registerItem() {
    const fs::path target = entryPath();
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) fail(ec.value(), "cannot create " + target.parent_path().string());
    // Written beside the entry and renamed over it, so a session never reads half an entry.
    std::string partName(".");
    partName += UUID::random().uuidString();
    partName += ".part";
    const fs::path part = target.parent_path() / partName;
    const std::string text = entryText();
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail(errno, "cannot write " + part.string());
    std::size_t done = 0;
    int err = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(part.c_str(), target.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(part.c_str());
        fail(err, "cannot write " + target.string());
    }
}

void LoginItem::unregisterItem() {
    std::error_code ec;
    fs::remove(entryPath(), ec);
    if (ec) fail(ec.value(), "cannot remove " + entryPath().string());
}

bool LoginItem::isRegistered() {
    std::error_code ec;
    return fs::is_regular_file(entryPath(), ec);
}

}  // namespace qm::platform

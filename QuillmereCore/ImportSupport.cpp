#include "QuillmereCore/ImportSupport.hpp"

#include "QuillmereCore/HostValidation.hpp"

#include <libxml/parser.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <limits>
#include <mutex>

namespace qm::importing {

namespace fs = std::filesystem;

std::string mapProtocol(std::string_view text, ProtocolTable table) {
    std::string t(text);
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (t == "sftp" || t == "ssh") return "sftp";
    if (t == "s3") return "s3";
    if (t == "webdav" || t == "webdavs") return "webdav";
    if (table == ProtocolTable::general) {
        if (t == "smb") return "smb";
        return "sftp";
    }
    if (t == "s3 (amazon s3)") return "s3";
    if (t == "dav" || t == "davs") return "webdav";
    return "smb";
}

void addSkip(std::vector<QMImportSkip>* skipped, const fs::path& file, std::string reason) {
    if (skipped) skipped->push_back({file, std::move(reason)});
}

std::optional<QMImportCandidate> buildCandidate(const EntryFields& f, std::string_view defaultProtocol,
                                                ProtocolTable table, const std::string& entryLabel,
                                                const fs::path& file, std::vector<QMImportSkip>* skipped) {
    if (!f.host || f.host->empty()) {
        addSkip(skipped, file, entryLabel + ": no host");
        return std::nullopt;
    }
    if (!isSafeHost(*f.host)) {
        addSkip(skipped, file, entryLabel + ": the host holds characters that would change a URL");
        return std::nullopt;
    }
    std::string path = f.path.value_or("/");
    if (!isSafeRemotePath(path)) {
        addSkip(skipped, file, entryLabel + ": the path holds characters that would change a URL");
        return std::nullopt;
    }
    return QMImportCandidate(f.displayName.value_or(*f.host),
                             mapProtocol(f.protocol.value_or(std::string(defaultProtocol)), table), *f.host, f.port,
                             std::move(path), f.username);
}

bool existsAt(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::optional<fs::path> firstExisting(const std::vector<fs::path>& paths) {
    for (const auto& p : paths)
        if (existsAt(p)) return p;
    return std::nullopt;
}

std::optional<std::string> readSettingsFile(const fs::path& p, std::string& why) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("cannot be opened: ") + std::strerror(errno);
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "is not a regular file";
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSettingsFileBytes) {
        why = "is larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes";
        return std::nullopt;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            why = std::string("cannot be read: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() > kMaxSettingsFileBytes) {  // grew while being read
            why = "is larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes";
            return std::nullopt;
        }
    }
    return data;
}

std::optional<std::vector<QMImportCandidate>> importFirstExisting(const std::vector<fs::path>& paths, FileParser parse,
                                                                  std::vector<QMImportSkip>* skipped) {
    auto file = firstExisting(paths);
    if (!file) return std::nullopt;
    std::string why;
    auto bytes = readSettingsFile(*file, why);
    if (!bytes) {
        addSkip(skipped, *file, why);
        return std::vector<QMImportCandidate>{};
    }
    return parse(*bytes, *file, skipped);
}

static void ignoreGenericError(void*, const char*, ...) {}

bool parseXML(std::string_view bytes, const xmlSAXHandler& handler, void* userData) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
    constexpr std::size_t kChunk = 64 * 1024;
    const std::size_t first = std::min(bytes.size(), std::size_t{4});
    // Some faults (an undecodable encoding, say) bypass the parser's own quiet error handling and go
    // to the generic handler, which is per thread: silence it for this parse only.
    struct QuietGenericErrors {
        xmlGenericErrorFunc saved = xmlGenericError;
        void* savedContext = xmlGenericErrorContext;
        QuietGenericErrors() { xmlSetGenericErrorFunc(nullptr, &ignoreGenericError); }
        ~QuietGenericErrors() { xmlSetGenericErrorFunc(savedContext, saved); }
    } quiet;
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(const_cast<xmlSAXHandler*>(&handler), userData, bytes.data(),
                                                    static_cast<int>(first), nullptr);
    if (!ctxt) return false;
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    int rc = 0;
    for (std::size_t at = first; rc == 0 && at < bytes.size();) {
        const std::size_t n = std::min(kChunk, bytes.size() - at);
        rc = xmlParseChunk(ctxt, bytes.data() + at, static_cast<int>(n), 0);
        at += n;
    }
    if (rc == 0) rc = xmlParseChunk(ctxt, nullptr, 0, 1);
    const bool ok = rc == 0 && ctxt->wellFormed;
    // The parser keeps entity declarations in a document of its own even without a document handler;
    // they are never looked up (no entity handler), and the document is ours to free.
    if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);
    return ok;
}

namespace {

// The shape of a binary property list ("bplist00"): objects found through an offset table, containers
// holding the numbers of their elements. Checked without building anything, in time linear in the
// file, because the parser follows shared and nested references recursively.
class BinaryPlistShape {
public:
    explicit BinaryPlistShape(std::string_view b) : b_(b) {}

    bool check(std::string& why) {
        constexpr std::size_t kTrailer = 32;
        if (b_.size() < 8 + kTrailer) return fail(why, "a binary property list too short for its trailer");
        const std::size_t t = b_.size() - kTrailer;
        offsetSize_ = byte(t + 6);
        refSize_ = byte(t + 7);
        std::uint64_t count = be(t + 8, 8), top = be(t + 16, 8), table = be(t + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count == 0 || top >= count ||
            table > t || count > (t - table) / offsetSize_)
            return fail(why, "a binary property list with a damaged trailer");
        end_ = t;
        table_ = static_cast<std::size_t>(table);
        count_ = static_cast<std::size_t>(count);
        return walk(static_cast<std::size_t>(top), why);
    }

private:
    struct Frame {
        std::size_t object;
        std::vector<std::size_t> children;
        std::size_t next = 0;
    };

    std::uint8_t byte(std::size_t at) const { return static_cast<std::uint8_t>(b_[at]); }
    std::uint64_t be(std::size_t at, std::size_t n) const {
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < n; ++k) v = (v << 8) | byte(at + k);
        return v;
    }
    static bool fail(std::string& why, const char* what) {
        why = std::string("not a property list: ") + what;
        return false;
    }

    // The element numbers of a container object; nothing for a malformed one.
    std::optional<std::vector<std::size_t>> childrenOf(std::size_t object) const {
        std::uint64_t offset = be(table_ + object * offsetSize_, offsetSize_);
        if (offset < 8 || offset >= end_) return std::nullopt;
        auto p = static_cast<std::size_t>(offset);
        const std::uint8_t marker = byte(p++);
        const int type = marker >> 4;
        if (type != 0xA && type != 0xC && type != 0xD) return std::vector<std::size_t>{};
        std::uint64_t n = marker & 0x0F;
        if (n == 0x0F) {
            if (p >= end_ || (byte(p) >> 4) != 0x1) return std::nullopt;
            const std::size_t width = std::size_t{1} << (byte(p) & 0x0F);
            if (width > 8 || p + 1 + width > end_) return std::nullopt;
            n = be(p + 1, width);
            p += 1 + width;
        }
        const std::uint64_t refs = type == 0xD ? 2 * n : n;
        if (n > end_ || refs > (end_ - p) / refSize_) return std::nullopt;
        std::vector<std::size_t> out;
        out.reserve(static_cast<std::size_t>(refs));
        for (std::uint64_t k = 0; k < refs; ++k) {
            std::uint64_t ref = be(p + static_cast<std::size_t>(k) * refSize_, refSize_);
            if (ref >= count_) return std::nullopt;
            out.push_back(static_cast<std::size_t>(ref));
        }
        return out;
    }

    // Depth-first over the references with every object visited once: its height and its number of
    // values once shared references are unfolded.
    bool walk(std::size_t top, std::string& why) {
        enum : std::uint8_t { unseen, open, done };
        std::vector<std::uint8_t> state(count_, unseen);
        std::vector<std::uint32_t> height(count_, 0);
        std::vector<std::uint64_t> nodes(count_, 0);
        std::vector<Frame> stack;
        auto enter = [&](std::size_t object) {
            auto children = childrenOf(object);
            if (!children) return fail(why, "a binary property list with a damaged object");
            if (stack.size() >= kMaxPropertyListDepth) return fail(why, "the property list is nested too deeply");
            state[object] = open;
            stack.push_back({object, std::move(*children)});
            return true;
        };
        if (!enter(top)) return false;
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.next < f.children.size()) {
                std::size_t child = f.children[f.next++];
                if (state[child] == open) return fail(why, "a binary property list that contains itself");
                if (state[child] == unseen && !enter(child)) return false;
                continue;
            }
            std::uint32_t h = 0;
            std::uint64_t n = 1;
            for (std::size_t c : f.children) {
                h = std::max(h, height[c]);
                n = std::min(n + nodes[c], kMaxPropertyListNodes + 1);
            }
            height[f.object] = h + 1;
            nodes[f.object] = n;
            state[f.object] = done;
            if (height[f.object] + stack.size() - 1 > kMaxPropertyListDepth)
                return fail(why, "the property list is nested too deeply");
            if (n > kMaxPropertyListNodes) return fail(why, "the property list unfolds into too many values");
            stack.pop_back();
        }
        return true;
    }

    std::string_view b_;
    std::size_t offsetSize_ = 0, refSize_ = 0, end_ = 0, table_ = 0, count_ = 0;
};

// XML property lists hold no shared references, but their parser descends recursively: the document
// must be well formed and its elements nested no deeper than the limit.
bool xmlPlistShapeOK(std::string_view bytes, std::string& why) {
    struct Depth {
        std::size_t now = 0, most = 0;
    } depth;
    xmlSAXHandler handler{};
    handler.startElement = [](void* ctx, const xmlChar*, const xmlChar**) {
        auto* d = static_cast<Depth*>(ctx);
        d->most = std::max(d->most, ++d->now);
    };
    handler.endElement = [](void* ctx, const xmlChar*) { --static_cast<Depth*>(ctx)->now; };
    if (!parseXML(bytes, handler, &depth)) {
        why = "not a property list: the XML is malformed";
        return false;
    }
    if (depth.most > kMaxPropertyListDepth) {
        why = "the property list is nested too deeply";
        return false;
    }
    return true;
}

}  // namespace

PlistPtr parsePropertyList(std::string_view bytes, std::string& why) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        why = "not a property list";
        return nullptr;
    }
    const bool binary = bytes.substr(0, 8) == "bplist00";
    if (binary ? !BinaryPlistShape(bytes).check(why) : !xmlPlistShapeOK(bytes, why)) return nullptr;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    if (!root) why = "not a property list";
    return PlistPtr(root);
}

std::optional<std::int64_t> wholeNumber(double d) {
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return static_cast<std::int64_t>(d);
    return std::nullopt;
}

static std::optional<std::string> plistText(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    std::uint64_t length = 0;
    const char* p = plist_get_string_ptr(node, &length);
    if (!p) return std::string();
    return std::string(p, static_cast<std::size_t>(length));
}

static std::optional<std::int64_t> plistInteger(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node) return std::nullopt;
    if (plist_get_node_type(node) == PLIST_UINT) {
        std::uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return static_cast<std::int64_t>(v);  // signed values are stored in two's complement
    }
    if (plist_get_node_type(node) == PLIST_REAL) {
        double d = 0;
        plist_get_real_val(node, &d);
        return wholeNumber(d);
    }
    return std::nullopt;
}

EntryFields fieldsFromPlistDict(plist_t dict, const EntryKeys& k) {
    EntryFields f;
    f.host = plistText(dict, k.host);
    f.protocol = plistText(dict, k.protocol);
    f.displayName = plistText(dict, k.displayName);
    f.path = plistText(dict, k.path);
    f.username = plistText(dict, k.username);
    f.port = plistInteger(dict, k.port);
    return f;
}

}  // namespace qm::importing

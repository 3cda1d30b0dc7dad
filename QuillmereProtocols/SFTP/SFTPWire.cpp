/*
 * Builds SFTP request packets and decodes replies, with every integer in big-endian order. A
 * request starts as a nine-byte header with room for its length and id, grows field by field, and
 * gets both numbers only when it is taken for sending. Incoming bytes are first measured as a
 * frame, then cut into a Reply whose read position moves forward with each field. The typed
 * decoders check the reply's type before reading it and turn any other answer into an SFTPError.
 * Fields must be read in wire order, since nothing but the position tells them apart.
 */
#include "QuillmereProtocols/SFTP/SFTPWire.hpp"

#include <algorithm>
#include <limits>

namespace qm::sftp {

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

namespace {

void putBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

std::string statusText(std::uint32_t code) {
    switch (code) {
        case 1: return "End of file";
        case 2: return "No such file";
        case 3: return "Permission denied";
        case 4: return "Failure";
        case 5: return "Bad message";
        case 6: return "No connection";
        case 7: return "Connection lost";
        case 8: return "Operation unsupported";
        default: return "Status " + std::to_string(code);
    }
}


}  // namespace

// ---- values --------------------------------------------------------------------------------

QMVersion versionFromAttributes(const Attributes& a) {
    // Without a modification time the version stays as constructed, even if the size is known. A
    // time of 1700000000 with size 42 gives the etag "1700000000-42"; an absent size counts as 0.
    QMVersion v;
    if (a.mtime) {
        v.etag = std::to_string(*a.mtime) + "-" + std::to_string(a.size.value_or(0));
        v.modifiedAt = Date(std::chrono::seconds(*a.mtime));
    }
    return v;
}

QMItemMetadata metadataFromAttributes(const QMPath& path, std::string name, const Attributes& a) {
    QMItemMetadata m;
    m.path = path;
    m.name = std::move(name);
    m.isDirectory = a.isDirectory();
    // A size above the largest signed 64-bit value cannot be told apart from garbage: report the
    // largest value.
    m.size = a.size ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                          *a.size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
                    : 0;
    if (a.mtime) m.modifiedAt = Date(std::chrono::seconds(*a.mtime));
    m.version = versionFromAttributes(a);
    return m;
}

std::string pathText(const QMPath& p) { return p.description(); }

// ---- packets -------------------------------------------------------------------------------

Packet::Packet(std::uint8_t type, std::size_t reserve) {
    // The header is four bytes of length, one of type and four of request id, so the body starts
    // at offset 9. Length and id stay zero until take().
    bytes_.reserve(9 + reserve);
    bytes_.resize(9);
    bytes_[4] = type;
}

Packet& Packet::u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
}

Packet& Packet::u32(std::uint32_t v) {
    std::uint8_t b[4];
    putBe32(b, v);
    bytes_.insert(bytes_.end(), b, b + 4);
    return *this;
}

Packet& Packet::u64(std::uint64_t v) {
    u32(std::uint32_t(v >> 32));
    return u32(std::uint32_t(v));
}

Packet& Packet::string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
}

// The pointer is good only until the next append, which may move the buffer.
std::uint8_t* Packet::appendRaw(std::size_t n) {
    std::size_t at = bytes_.size();
    bytes_.resize(at + n);
    return bytes_.data() + at;
}

// Overwrites four bytes that must already be there. `at` counts from the start of the packet,
// header included.
void Packet::patchU32(std::size_t at, std::uint32_t v) { putBe32(bytes_.data() + at, v); }

Bytes Packet::take(std::uint32_t id) {
    // The length field does not count itself: a packet holding just the string "/tmp" has 9 + 4 +
    // 4 = 17 bytes and carries 13. The buffer is moved out, so the packet is spent afterwards.
    putBe32(bytes_.data(), static_cast<std::uint32_t>(bytes_.size() - 4));
    putBe32(bytes_.data() + 5, id);
    return std::move(bytes_);
}

void Reply::need(std::size_t n) const {
    // `pos_` never passes the end, so the subtraction cannot wrap, whereas adding a huge `n` to
    // `pos_` could on a 32-bit size type.
    if (payload_.size() - pos_ < n)
        throw SFTPError(SFTPError::Status::badMessage, "truncated reply from the SFTP server");
}

std::uint8_t Reply::u8() {
    need(1);
    return payload_[pos_++];
}

std::uint32_t Reply::u32() {
    need(4);
    std::uint32_t v = be32(payload_.data() + pos_);
    pos_ += 4;
    return v;
}

std::uint64_t Reply::u64() {
    // The high half is read in a statement of its own because each u32() moves the position.
    std::uint64_t hi = u32();
    return (hi << 32) | u32();
}

// The view points into this reply's payload and must not outlive it.
std::string_view Reply::stringView() {
    std::uint32_t n = u32();
    need(n);
    std::string_view s(reinterpret_cast<const char*>(payload_.data() + pos_), n);
    pos_ += n;
    return s;
}

std::string Reply::string() { return std::string(stringView()); }

Attributes Reply::attributes() {
    Attributes a;
    std::uint32_t flags = u32();
    if (flags & ATTR_SIZE) a.size = u64();
    if (flags & ATTR_UIDGID) {
        a.uid = u32();
        a.gid = u32();
    }
    if (flags & ATTR_PERMISSIONS) a.permissions = u32();
    if (flags & ATTR_ACMODTIME) {
        a.atime = u32();
        a.mtime = u32();
    }
    if (flags & ATTR_EXTENDED) {
        std::uint32_t count = u32();
        // The pairs are skipped rather than ignored, because in a NAME reply the next entry
        // follows directly. Each string needs at least its four length bytes, so an inflated count
        // ends in a truncation error.
        for (std::uint32_t i = 0; i < count; ++i) {
            stringView();
            stringView();
        }
    }
    return a;
}

// Peeks at the code without moving the position, so fail() can still read the same status from its
// start.
std::uint32_t Reply::statusCode() const {
    need(4);
    return be32(payload_.data() + pos_);
}

void Reply::expectOK() {
    if (type_ != FXP_STATUS) fail("STATUS");
    if (statusCode() == 0) return;
    fail("STATUS");
}

// Always throws. A status reply becomes an error with the server's own code and text, or a stock
// text when the message is absent or empty; any other type becomes badMessage. A status must not
// have been read from yet.
void Reply::fail(const char* expected) {
    if (type_ == FXP_STATUS) {
        std::uint32_t code = u32();
        std::string message;
        if (remaining() >= 4) message = string();
        if (message.empty()) message = statusText(code);
        throw SFTPError(static_cast<SFTPError::Status>(code), message);
    }
    throw SFTPError(SFTPError::Status::badMessage,
                    "unexpected reply " + std::to_string(type_) + " from the SFTP server (" + expected + " expected)");
}

// ---- reading replies ---------------------------------------------------------------------

std::size_t replyFrameLength(const std::uint8_t* bytes, std::size_t available) {
    // Zero means that more bytes are needed. The length is checked as soon as its four bytes are
    // in, so a bad one fails before its body is awaited. A length of 13 makes a frame of 17 bytes.
    if (available < 4) return 0;
    const std::uint32_t length = be32(bytes);
    // A type and a request id at least.
    if (length < 5 || length > kMaxReplyLength)
        throw SFTPError(SFTPError::Status::badMessage,
                        "the SFTP server sent a reply of " + std::to_string(length) + " bytes");
    return available < 4 + std::size_t(length) ? 0 : 4 + std::size_t(length);
}

Reply replyFromFrame(const std::uint8_t* bytes, std::size_t frameLength) {
    // Needs a complete frame as measured by replyFrameLength(), whose minimum length of 5
    // guarantees the nine header bytes read here.
    return Reply(bytes[4], be32(bytes + 5), Bytes(bytes + 9, bytes + frameLength));
}

Greeting greetingFromPacket(const Bytes& body) {
    if (body.empty() || body[0] != FXP_VERSION)
        throw SFTPError(SFTPError::Status::badMessage, "the SFTP server sent a malformed greeting");
    // The greeting carries no request id: the version follows the type byte directly, and 0 merely
    // fills the id.
    Reply r(FXP_VERSION, 0, Bytes(body.begin() + 1, body.end()));
    Greeting g;
    g.version = r.u32();
    if (g.version < 3)
        throw SFTPError(SFTPError::Status::opUnsupported,
                        "the SFTP server speaks protocol version " + std::to_string(g.version) + ", 3 is needed");
    while (r.remaining() > 0) {
        std::string name = r.string();
        // A name sent twice keeps its last value.
        g.extensions[name] = r.string();
    }
    return g;
}

Attributes attributesReply(Reply r) {
    if (r.type() != FXP_ATTRS) r.fail("ATTRS");
    return r.attributes();
}

Bytes handleReply(Reply r) {
    if (r.type() != FXP_HANDLE) r.fail("HANDLE");
    auto h = r.stringView();
    // Copied, because the view would dangle once `r` is destroyed on return.
    return Bytes(h.begin(), h.end());
}

bool isEndOfFile(const Reply& r) {
    // The size check comes first so that a status too short for a code gives false instead of
    // throwing.
    return r.type() == FXP_STATUS && r.remaining() >= 4 &&
           r.statusCode() == static_cast<std::uint32_t>(SFTPError::Status::eof);
}

// Takes the reply by reference since the returned view lies in its payload. End of file and an
// empty DATA reply both give an empty view.
std::string_view dataReply(Reply& r, std::uint32_t asked) {
    if (isEndOfFile(r)) return {};
    if (r.type() != FXP_DATA) r.fail("DATA");
    std::string_view data = r.stringView();
    if (data.size() > asked)
        throw SFTPError(SFTPError::Status::badMessage, "the SFTP server sent more data than asked");
    return data;
}

std::optional<std::vector<NameEntry>> namesReply(Reply r) {
    // End of the listing gives nullopt, which differs from a NAME reply with zero entries.
    if (isEndOfFile(r)) return std::nullopt;
    if (r.type() != FXP_NAME) r.fail("NAME");
    const std::uint32_t count = r.u32();
    std::vector<NameEntry> entries;
    // Each entry takes at least 12 bytes: no count makes room for more entries than the reply holds.
    entries.reserve(std::min<std::size_t>(count, r.remaining() / 12));
    for (std::uint32_t i = 0; i < count; ++i) {
        NameEntry e;
        e.filename = r.string();
        r.stringView();  // the long name
        e.attrs = r.attributes();
        entries.push_back(std::move(e));
    }
    return entries;
}

Limits limitsReply(Reply r) {
    if (r.type() != FXP_EXTENDED_REPLY) r.fail("EXTENDED_REPLY");
    // Bytes after these three values are left unread.
    Limits l;
    l.maxPacket = r.u64();
    l.maxRead = r.u64();
    l.maxWrite = r.u64();
    return l;
}

std::uint64_t availableBytesReply(Reply r) {
    if (r.type() != FXP_EXTENDED_REPLY) r.fail("EXTENDED_REPLY");
    // Unused fields are still read, to bring the position to the next one.
    r.u64();  // f_bsize
    const std::uint64_t fragment = r.u64();
    r.u64();  // f_blocks
    r.u64();  // f_bfree
    const std::uint64_t available = r.u64();
    // A product past 64 bits is more room than any file needs.
    if (fragment != 0 && available > std::numeric_limits<std::uint64_t>::max() / fragment)
        return std::numeric_limits<std::uint64_t>::max();
    // 1000 available fragments of 4096 bytes give 4096000; a fragment size of 0 gives 0.
    return available * fragment;
}

}  // namespace qm::sftp

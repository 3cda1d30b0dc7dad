#pragma once
// The SFTP protocol (version 3) on the wire: the request packets the client builds and the reader of
// the server's replies (status, handle, data, name and attributes replies, the greeting and the
// extended replies used here). Nothing here does I/O: the session feeds the bytes it received.
// Every reader either gives a value or throws SFTPError: the server's status for a STATUS reply,
// badMessage for anything malformed or unexpected.

#include "QuillmereProtocols/QMProtocolAdapter.hpp"
#include "QuillmereProtocols/SFTP/SFTPError.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::sftp {

// Packet types and flags of the SFTP protocol, version 3.
enum : std::uint8_t {
    FXP_INIT = 1,
    FXP_VERSION = 2,
    FXP_OPEN = 3,
    FXP_CLOSE = 4,
    FXP_READ = 5,
    FXP_WRITE = 6,
    FXP_LSTAT = 7,
    FXP_FSTAT = 8,
    FXP_SETSTAT = 9,
    FXP_FSETSTAT = 10,
    FXP_OPENDIR = 11,
    FXP_READDIR = 12,
    FXP_REMOVE = 13,
    FXP_MKDIR = 14,
    FXP_RMDIR = 15,
    FXP_STAT = 17,
    FXP_RENAME = 18,
    FXP_STATUS = 101,
    FXP_HANDLE = 102,
    FXP_DATA = 103,
    FXP_NAME = 104,
    FXP_ATTRS = 105,
    FXP_EXTENDED = 200,
    FXP_EXTENDED_REPLY = 201,
};
enum : std::uint32_t {
    FXF_READ = 0x01,
    FXF_WRITE = 0x02,
    FXF_APPEND = 0x04,
    FXF_CREAT = 0x08,
    FXF_TRUNC = 0x10,
    FXF_EXCL = 0x20,
};
enum : std::uint32_t {
    ATTR_SIZE = 0x1,
    ATTR_UIDGID = 0x2,
    ATTR_PERMISSIONS = 0x4,
    ATTR_ACMODTIME = 0x8,
    ATTR_EXTENDED = 0x80000000u,
};

// File attributes as the server sends them; absent fields were not sent.
struct Attributes {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid, gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime, mtime;

    bool isDirectory() const { return permissions && (*permissions & 0xF000u) == 0x4000u; }
};

// One entry of a directory listing (the server's "ls -l" style long name is not kept).
struct NameEntry {
    std::string filename;
    Attributes attrs;
};

// The item version derived from attributes: with a modification time, etag "<seconds>-<size>"
// (size 0 when absent) and that time; without one, neither field.
QMVersion versionFromAttributes(const Attributes& a);
// Metadata of the item at `path` named `name`: a directory exactly when the permissions say so,
// size 0 when absent, no creation date, no symbolic-link target.
QMItemMetadata metadataFromAttributes(const QMPath& path, std::string name, const Attributes& a);
// "/" followed by the components joined with "/", sent as they are.
std::string pathText(const QMPath& p);

// Builds one request packet: length, type and id are filled in when it is sent.
class Packet {
public:
    explicit Packet(std::uint8_t type, std::size_t reserve = 64);
    Packet& u8(std::uint8_t v);
    Packet& u32(std::uint32_t v);
    Packet& u64(std::uint64_t v);
    Packet& string(std::string_view s);
    Packet& string(const Bytes& s) {
        return string(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
    }
    Packet& emptyAttributes() { return u32(0); }
    // Makes room for `n` raw bytes at the end and returns where they go.
    std::uint8_t* appendRaw(std::size_t n);
    // Drops trailing bytes (after a short local read into appendRaw space).
    void shrink(std::size_t n) { bytes_.resize(bytes_.size() - n); }
    // Overwrites 4 bytes at `at` (a length written as a placeholder before the data was known).
    void patchU32(std::size_t at, std::uint32_t v);
    std::size_t size() const { return bytes_.size(); }
    Bytes take(std::uint32_t id);

private:
    Bytes bytes_;
};

// One reply, read field by field. A truncated reply throws SFTPError(badMessage).
class Reply {
public:
    Reply() = default;
    Reply(std::uint8_t type, std::uint32_t id, Bytes payload) : type_(type), id_(id), payload_(std::move(payload)) {}
    std::uint8_t type() const { return type_; }
    std::uint32_t id() const { return id_; }
    std::uint8_t u8();
    std::uint32_t u32();
    std::uint64_t u64();
    std::string string();
    // A string field read in place: valid while the reply lives.
    std::string_view stringView();
    Attributes attributes();
    std::size_t remaining() const { return payload_.size() - pos_; }

    // The status code of a STATUS reply, without consuming it.
    std::uint32_t statusCode() const;
    // For a STATUS reply: throws SFTPError unless the status is OK; gives nothing for OK.
    void expectOK();
    // Throws an SFTPError for a STATUS reply (any status) or an unexpected reply type.
    [[noreturn]] void fail(const char* expected);

private:
    void need(std::size_t n) const;
    std::uint8_t type_ = 0;
    std::uint32_t id_ = 0;
    Bytes payload_;
    std::size_t pos_ = 0;
};

// ---- reading replies --------------------------------------------------------------------------

// Replies above this size are not SFTP (servers send at most 256 KiB of data per reply).
constexpr std::uint32_t kMaxReplyLength = 4u * 1024 * 1024;

// A big-endian 32-bit number, as every length and number on the wire is written.
std::uint32_t be32(const std::uint8_t* p);

// The length of the first reply framed in `bytes` (its 4-byte length included), or 0 while it is
// not all there. Throws SFTPError(badMessage) when the bytes cannot be an SFTP reply.
std::size_t replyFrameLength(const std::uint8_t* bytes, std::size_t available);
// The reply framed in the first `frameLength` bytes (as replyFrameLength gave it).
Reply replyFromFrame(const std::uint8_t* bytes, std::size_t frameLength);

// The server's answer to INIT: its protocol version and the extensions it offers.
struct Greeting {
    std::uint32_t version = 0;
    std::map<std::string, std::string> extensions;
};
// Reads the VERSION packet's body (its type byte included). Refuses versions below 3.
Greeting greetingFromPacket(const Bytes& body);

// The reply to STAT, LSTAT and FSTAT.
Attributes attributesReply(Reply r);
// The reply to OPEN and OPENDIR.
Bytes handleReply(Reply r);
// True for the STATUS reply "end of file" (READ past the end, READDIR of an exhausted folder).
bool isEndOfFile(const Reply& r);
// The bytes of a DATA reply to a READ of `asked` bytes (valid while `r` lives); empty at the end of
// the file. More bytes than asked are refused.
std::string_view dataReply(Reply& r, std::uint32_t asked);
// The entries of a NAME reply to READDIR, in the server's order; nothing at the end of the folder.
std::optional<std::vector<NameEntry>> namesReply(Reply r);

// limits@openssh.com: the largest packet, read and write the server accepts (0: not said).
struct Limits {
    std::uint64_t maxPacket = 0, maxRead = 0, maxWrite = 0;
};
Limits limitsReply(Reply r);
// statvfs@openssh.com: the bytes the caller may still write on the file system.
std::uint64_t availableBytesReply(Reply r);

}  // namespace qm::sftp

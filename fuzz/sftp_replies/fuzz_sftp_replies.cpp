// Feeds arbitrary bytes to the reader of SFTP replies, as the session receives them from the
// server: the stream is cut into replies, and every reply is read as each kind of answer (status,
// handle, data, name, attributes, extended replies), and as the greeting. Each reader must either
// give a value or throw SFTPError.
#include "QuillmereProtocols/SFTP/SFTPWire.hpp"

#include <cstddef>
#include <cstdint>

namespace {

using namespace qm::sftp;

template <class Read>
void tolerate(Read read) {
    try {
        read();
    } catch (const qm::SFTPError&) {
    }
}

void readEveryWay(const Reply& reply) {
    tolerate([&] { (void)attributesReply(reply); });
    tolerate([&] { (void)handleReply(reply); });
    tolerate([&] {
        Reply r = reply;
        (void)dataReply(r, 32768);
    });
    tolerate([&] {
        if (auto names = namesReply(reply))
            for (const auto& n : *names) (void)metadataFromAttributes(qm::QMPath(), n.filename, n.attrs);
    });
    tolerate([&] { (void)limitsReply(reply); });
    tolerate([&] { (void)availableBytesReply(reply); });
    tolerate([&] {
        Reply r = reply;
        r.expectOK();
    });
    (void)isEndOfFile(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tolerate([&] { (void)greetingFromPacket(qm::Bytes(data, data + size)); });
    std::size_t at = 0;
    try {
        while (at < size) {
            const std::size_t frame = replyFrameLength(data + at, size - at);
            if (frame == 0) break;
            readEveryWay(replyFromFrame(data + at, frame));
            at += frame;
        }
    } catch (const qm::SFTPError&) {
        // Not SFTP: the session gives the connection up.
    }
    return 0;
}

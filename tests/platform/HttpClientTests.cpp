/*
 * Drives the HTTP client against servers on the loopback address inside the test process, and
 * compares what it returned, stored or threw with what was sent. Plain HTTP cases use a scripted
 * server, which also records the requests it received. The TLS cases use a small OpenSSL server
 * whose certificate can be swapped between connections, certificates made with the openssl
 * command, and pins kept in a map. A successful reply's body goes to memory, a file or a callback
 * as the request asks, while error bodies stay in memory. Starting the TLS server ignores SIGPIPE
 * for the whole process.
 */
#include "Platform/GrowingFile.hpp"
#include "Platform/HttpClient.hpp"
#include "support/ScriptedHttpServer.hpp"
#include "support/TestSupport.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

using namespace qm;

TEST(PercentEncodingTest, RoundTripsAndRefusesMalformed) {
    // Encoding works on bytes, so the two UTF-8 bytes of "é" become %C3%A9. The "~" is unreserved
    // and stays, while "+" is escaped because some decoders read it as a space.
    EXPECT_EQ(http::percentEncode("a b/c~d+é"), "a%20b%2Fc~d%2B%C3%A9");
    EXPECT_EQ(http::percentEncode("dir/file name", true), "dir/file%20name");
    EXPECT_EQ(http::percentDecode("a%20b%2Fc"), "a b/c");
    // An escape cut short or with digits that aren't hexadecimal gives no value at all, rather
    // than the text left as it was.
    EXPECT_FALSE(http::percentDecode("%2"));
    EXPECT_FALSE(http::percentDecode("%zz"));
}

TEST(HttpClientTest, RefusesSchemesOtherThanHttp) {
    http::Client client;
    for (const char* url : {"file:///etc/passwd", "ftp://x/", "gopher://x", "dict://x", ""}) {
        http::Request r;
        r.url = url;
        // The refusal is an std::invalid_argument, so callers can tell a bad request from a failed
        // transfer, which throws TransportError.
        EXPECT_THROW(client.perform(r), std::invalid_argument) << url;
    }
}


TEST(HttpClientTest, SuccessStreamsToTheFileAndErrorsStayInMemory) {
    test::ScriptedHttpServer server(test::inOrder({
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: \"abc\"\r\nConnection: close\r\n\r\nhello",
        "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\nConnection: close\r\n\r\nmissing",
    }));
    test::TempDir dir;
    http::Client client;
    http::Request r;
    r.url = server.url("/a");
    r.responseFile = dir.path() / "out";
    r.headers = {{"X-Test", "1"}};
    auto ok = client.perform(r);
    EXPECT_EQ(ok.status, 200);
    // The lookup ignores case, as the server sent "ETag", and the quotes belong to the value.
    EXPECT_EQ(ok.header("etag"), "\"abc\"");
    EXPECT_EQ(test::readFile(dir.path() / "out"), "hello");
    EXPECT_TRUE(ok.body.empty());
    // Removed so that the last existence check is about the 404 alone; the file left by the first
    // reply would make it fail.
    std::filesystem::remove(dir.path() / "out");
    auto missing = client.perform(r);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "missing");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].header("x-test"), "1");
}

TEST(HttpClientTest, RefusesOversizedMemoryBodiesAndReportsRefusedConnections) {
    test::ScriptedHttpServer server(test::inOrder(
        {"HTTP/1.1 500 Oops\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + std::string(100, 'x')}));
    http::ClientOptions o;
    // The reply's 100 bytes exceed this limit of 10, so perform() throws instead of returning a
    // shortened body with status 500.
    o.maxMemoryBody = 10;
    http::Client client(o);
    http::Request r;
    r.url = server.url("/big");
    EXPECT_THROW(client.perform(r), http::TransportError);
    // Relies on nothing listening on port 1 of the loopback address.
    r.url = "http://127.0.0.1:1/";
    EXPECT_THROW(client.perform(r), http::TransportError);
}

TEST(HttpClientTest, A2xxBodyGoesToTheReaderAndAnExistingResponseFileIsReplaced) {
    // One reply for each perform() below, in this order: the collecting reader, the reader that
    // refuses, the error document and the file. A request added in between would shift the replies
    // of those after it.
    test::ScriptedHttpServer server(test::inOrder({
        "HTTP/1.1 207 Multi-Status\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world",
        "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world",
        "HTTP/1.1 500 Oops\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbad",
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi",
    }));
    http::Client client;
    http::Request r;
    r.url = server.url("/r");
    std::string read;
    r.responseReader = [&](std::string_view piece) {
        read += piece;
        return true;
    };
    auto ok = client.perform(r);
    EXPECT_EQ(ok.status, 207);
    EXPECT_EQ(read, "hello world");
    EXPECT_TRUE(ok.body.empty());

    // A reader that returns false stops the transfer, and the caller sees that as a
    // TransportError, not as a short success.
    r.responseReader = [](std::string_view) { return false; };
    EXPECT_THROW(client.perform(r), http::TransportError);

    read.clear();
    r.responseReader = [&](std::string_view piece) {
        read += piece;
        return true;
    };
    auto failed = client.perform(r);  // error documents stay in memory
    EXPECT_EQ(failed.body, "bad");
    EXPECT_TRUE(read.empty());

    test::TempDir dir;
    // The old content is longer than the new on purpose: written over without truncation, the file
    // would read "himuch longer old content".
    test::writeFile(dir.path() / "out", "a much longer old content");
    r.responseFile = dir.path() / "out";
    client.perform(r);
    EXPECT_EQ(test::readFile(dir.path() / "out"), "hi");
}

// A body read from a file while another thread still writes it: chunked while its length is
// unknown, sent as exactly that many bytes when it is known.
TEST(HttpClientTest, ABodyFromASourceIsSentWhileItIsWritten) {
    test::ScriptedHttpServer server([](const test::RecordedRequest&) { return test::httpReply(201); });
    test::TempDir dir;
    http::Client client;
    std::string expected;
    for (int i = 0; i < 5000; ++i) expected += "piece " + std::to_string(i) + ";";
    for (bool lengthKnown : {false, true}) {
        SCOPED_TRACE(lengthKnown ? "length known" : "length unknown");
        platform::GrowingFile file(dir.path() / (lengthKnown ? "known" : "unknown"));
        std::thread writer([&] {
            // The text is 53890 bytes long, so this makes 54 appends of 997 bytes and a last one
            // of 52, which the std::min keeps inside the string.
            for (std::size_t at = 0; at < expected.size(); at += 997) {
                file.append(expected.data() + at, std::min<std::size_t>(997, expected.size() - at));
            }
            // Tells the reading side that the end has come; without it, the end would look like a
            // pause in the writing.
            file.finish();
        });
        http::Request r;
        r.method = "PUT";
        r.url = server.url("/up");
        std::int64_t offset = 0;
        // Each call goes on where the last one stopped, and may return fewer bytes than the
        // capacity when the writer is behind. The offset is captured by reference and starts at
        // zero for each upload.
        r.bodySource = [&](char* buffer, std::size_t capacity) {
            const std::size_t n = file.read(offset, buffer, capacity);
            offset += static_cast<std::int64_t>(n);
            return n;
        };
        if (lengthKnown) r.bodySourceLength = static_cast<std::int64_t>(expected.size());
        EXPECT_EQ(client.perform(r).status, 201);
        // The writer refers to the file, so it has to end before the file goes out of scope;
        // destroying a thread that was not joined would also terminate the process.
        writer.join();
    }
    const auto requests = server.requests();
    // Stops the test here if a request is missing, since the lines below index both: 0 is the
    // upload of unknown length, 1 the one of known length.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("transfer-encoding"), "chunked");
    EXPECT_FALSE(requests[0].has("content-length"));
    EXPECT_EQ(requests[1].header("content-length"), std::to_string(expected.size()));
    EXPECT_FALSE(requests[1].has("transfer-encoding"));
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "PUT");
        // With an Expect header the client would ask for the server's consent before sending the
        // body.
        EXPECT_FALSE(request.has("expect"));
        // Compared inside EXPECT_TRUE so that a failure prints the size that arrived and not two
        // texts of over 50000 bytes.
        EXPECT_TRUE(request.body == expected) << request.body.size() << " bytes arrived";
    }
}

TEST(HttpClientTest, WhatABodySourceOrAReplyReaderThrowsEndsTheTransferAndIsRethrown) {
    // A type known only to this test: catching it proves that the callback's own exception came
    // through, not one the client put in its place.
    struct WriterGaveUp : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    test::ScriptedHttpServer server([](const test::RecordedRequest&) { return test::httpReply(200, {}, "reply"); });
    http::Client client;
    http::Request put;
    put.method = "PUT";
    put.url = server.url("/up");
    int calls = 0;
    put.bodySource = [&](char* buffer, std::size_t) -> std::size_t {
        // The first call delivers one byte, so the exception comes when the body has already been
        // started.
        if (calls++ > 0) throw WriterGaveUp("the writer gave up");
        buffer[0] = 'x';
        return 1;
    };
    EXPECT_THROW(client.perform(put), WriterGaveUp);

    http::Request get;
    get.url = server.url("/down");
    get.responseReader = [](std::string_view) -> bool { throw WriterGaveUp("no room for the download"); };
    EXPECT_THROW(client.perform(get), WriterGaveUp);
    // The client stays usable.
    get.responseReader = nullptr;
    EXPECT_EQ(client.perform(get).body, "reply");
}

namespace {

// A loopback https server that answers every request with 200 "ok", presenting the certificate it was
// last given: one address whose key can change between connections, as when another machine takes
// the server's place.
class TlsServer {
public:
    TlsServer() {
        ::signal(SIGPIPE, SIG_IGN);  // a client that refuses the key hangs up before the reply
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port was left at zero, so bind() picks a free one and getsockname() writes it back
        // into addr. The socket listens before the constructor returns, so a client may connect
        // even if the thread has not reached accept yet.
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listenFd_, 8) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: shutting down the listening socket wakes the thread blocked in accept,
    // which on Linux close() alone would not do. The join then waits for a connection still being
    // served, and only after that is the context freed.
    ~TlsServer() {
        ::shutdown(listenFd_, SHUT_RDWR);
        ::close(listenFd_);
        thread_.join();
        std::lock_guard lock(mutex_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    // Changes the certificate for the connections that follow. The new context is loaded before
    // the lock is taken, so the serving thread finds either the old one or the complete new one,
    // and a certificate that can't be loaded leaves the old one in place. Call it before the first
    // request, as serve() hangs up on clients while there is no context.
    void present(const std::filesystem::path& certificate, const std::filesystem::path& key) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("cannot load " + certificate.string());
        }
        std::lock_guard lock(mutex_);
        // Contexts are reference counted and each SSL object holds its own reference, so a
        // connection under way finishes with the old certificate.
        if (ctx_) SSL_CTX_free(ctx_);
        ctx_ = ctx;
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    // Serves one connection at a time until accept fails, which is how the destructor ends it.
    void serve() {
        for (;;) {
            int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            SSL* ssl = nullptr;
            {
                // Held only while the SSL object is made, so present() never waits for a slow
                // client.
                std::lock_guard lock(mutex_);
                if (ctx_) ssl = SSL_new(ctx_);
            }
            if (ssl) {
                SSL_set_fd(ssl, c);
                // When the client turns the certificate down, the handshake fails and the
                // connection is just cleaned up.
                if (SSL_accept(ssl) == 1) {
                    std::string request;
                    char buf[4096];
                    // The header may arrive in several reads, so it is collected up to the blank
                    // line that ends it. A request body is not waited for.
                    while (request.find("\r\n\r\n") == std::string::npos) {
                        int n = SSL_read(ssl, buf, sizeof buf);
                        if (n <= 0) break;
                        request.append(buf, static_cast<std::size_t>(n));
                    }
                    // Closing after each reply forces a new handshake for the next request, so
                    // that a certificate given to present() in the meantime is seen.
                    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
                    SSL_shutdown(ssl);
                }
                SSL_free(ssl);
            }
            ::close(c);
        }
    }
    int listenFd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    SSL_CTX* ctx_ = nullptr;
    std::thread thread_;
};

// An authority the client is told to trust, a certificate it signed for 127.0.0.1, and a
// self-signed certificate for the same address.
struct Certificates {
    Certificates() {
        const std::string d = dir.path().string();
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        // The address goes into a file of its own because signing a request does not copy its
        // extensions by default, and clients check an IP address against subjectAltName.
        test::writeFile(dir.path() / "ext", "subjectAltName=IP:127.0.0.1\n");
        // Run in this order: the authority, a key with its signing request, the authority's
        // signature on that request, which needs the files of the first two, and the self-signed
        // pair.
        const std::string commands[] = {
            "openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d +
                "/ca.crt -days 2 -subj '/CN=Test authority'",
            "openssl req" + key + " -keyout " + d + "/signed.key -out " + d + "/signed.csr -subj /CN=127.0.0.1",
            "openssl x509 -req -in " + d + "/signed.csr -CA " + d + "/ca.crt -CAkey " + d +
                "/ca.key -CAcreateserial -out " + d + "/signed.crt -days 2 -extfile " + d + "/ext",
            "openssl req -x509" + key + " -keyout " + d + "/self.key -out " + d +
                "/self.crt -days 2 -subj /CN=127.0.0.1 "
                "-addext subjectAltName=IP:127.0.0.1",
        };
        for (const auto& c : commands) {
            if (std::system((c + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + c);
        }
    }
    std::filesystem::path authority() const { return dir.path() / "ca.crt"; }
    std::filesystem::path signedCertificate() const { return dir.path() / "signed.crt"; }
    std::filesystem::path signedKey() const { return dir.path() / "signed.key"; }
    std::filesystem::path selfSigned() const { return dir.path() / "self.crt"; }
    std::filesystem::path selfSignedKey() const { return dir.path() / "self.key"; }
    std::string fingerprint(const std::filesystem::path& certificate) const {
        // A certificate without a readable key gives a text that equals no real fingerprint, so
        // the comparison fails with a plain message.
        return http::publicKeyFingerprint(test::readFile(certificate)).value_or("unreadable");
    }
    // The files go with this object, so the paths handed out are good only as long as it lives.
    test::TempDir dir;
};

// The pins of one test, in memory.
struct Pins {
    // The callbacks hold a pointer to this object, so it has to outlive every client made with
    // them. No entry for a host and port means that no key has been seen there yet.
    http::PinnedKeys keys() {
        http::PinnedKeys k;
        k.lookup = [this](const std::string& hostPort) -> std::optional<std::string> {
            auto it = pinned.find(hostPort);
            return it == pinned.end() ? std::nullopt : std::optional(it->second);
        };
        k.remember = [this](const std::string& hostPort, const std::string& fp) { pinned[hostPort] = fp; };
        // No test creates this file; the name is only looked for in the refusal's message.
        k.fileName = "/pins/tls_pins";
        return k;
    }
    std::map<std::string, std::string> pinned;
};

// Returns nothing on success and the message of a TransportError otherwise; other exceptions pass
// through. A wrong body fails the test although the transfer counts as a success.
std::optional<std::string> failureOf(http::Client& client, const std::string& url) {
    http::Request r;
    r.url = url;
    try {
        auto reply = client.perform(r);
        EXPECT_EQ(reply.body, "ok");
        return std::nullopt;
    } catch (const http::TransportError& e) {
        return std::string(e.what());
    }
}

}  // namespace

// With self-signed certificates allowed, the key of the first connection is pinned even when its
// certificate verifies, so a stranger with a self-signed certificate at the same address later is
// refused; and the other way round.
TEST(HttpClientTest, TheFirstKeySeenIsPinnedWhetherItsCertificateVerifiesOrNot) {
    Certificates certs;
    const struct {
        const char* name;
        std::filesystem::path firstCertificate, firstKey, laterCertificate, laterKey;
    } cases[] = {
        {"verifying, then self-signed", certs.signedCertificate(), certs.signedKey(), certs.selfSigned(),
         certs.selfSignedKey()},
        {"self-signed, then verifying", certs.selfSigned(), certs.selfSignedKey(), certs.signedCertificate(),
         certs.signedKey()},
    };
    for (const auto& c : cases) {
        // A new server and empty pins for each case, so the second does not start with the first
        // one's key.
        TlsServer server;
        Pins pins;
        http::ClientOptions o;
        o.caFile = certs.authority();
        o.pinnedKeys = pins.keys();
        server.present(c.firstCertificate, c.firstKey);
        {
            // This client is gone before the certificate changes, so the pins are all that the
            // next client shares with it, not an open connection.
            http::Client client(o);
            EXPECT_EQ(failureOf(client, server.url()), std::nullopt) << c.name;
            EXPECT_EQ(pins.pinned[server.hostPort()], certs.fingerprint(c.firstCertificate)) << c.name;
            // The same key again: this time it is compared with the pin and has to match.
            EXPECT_EQ(failureOf(client, server.url()), std::nullopt) << c.name;
        }
        // In the first case the pin holds the signed certificate's key and the self-signed one is
        // refused. In the second the later certificate verifies against the authority and is
        // refused all the same, because the pin decides.
        server.present(c.laterCertificate, c.laterKey);
        http::Client client(o);
        auto refused = failureOf(client, server.url());
        ASSERT_TRUE(refused) << c.name << ": another key was accepted";
        EXPECT_NE(refused->find("/pins/tls_pins"), std::string::npos) << *refused;
        // The refused key must not have replaced the pin, or a second try would let it in.
        EXPECT_EQ(pins.pinned[server.hostPort()], certs.fingerprint(c.firstCertificate)) << c.name;
    }
}

// Without the allowance the authorities decide, as ever, and nothing is pinned.
TEST(HttpClientTest, WithoutPinningOnlyAVerifyingCertificateIsAccepted) {
    Certificates certs;
    TlsServer server;
    http::ClientOptions o;
    o.caFile = certs.authority();
    server.present(certs.signedCertificate(), certs.signedKey());
    {
        http::Client client(o);
        EXPECT_EQ(failureOf(client, server.url()), std::nullopt);
    }
    // This certificate names the right address and is in date, so the missing signature of the
    // authority is the one reason left to refuse it.
    server.present(certs.selfSigned(), certs.selfSignedKey());
    http::Client client(o);
    EXPECT_TRUE(failureOf(client, server.url()));
}

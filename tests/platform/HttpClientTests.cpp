#include "Platform/HttpClient.hpp"
#include "support/TestSupport.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace qm;

TEST(PercentEncodingTest, RoundTripsAndRefusesMalformed) {
    EXPECT_EQ(http::percentEncode("a b/c~d+é"), "a%20b%2Fc~d%2B%C3%A9");
    EXPECT_EQ(http::percentEncode("dir/file name", true), "dir/file%20name");
    EXPECT_EQ(http::percentDecode("a%20b%2Fc"), "a b/c");
    EXPECT_FALSE(http::percentDecode("%2"));
    EXPECT_FALSE(http::percentDecode("%zz"));
}

TEST(HttpClientTest, RefusesSchemesOtherThanHttp) {
    http::Client client;
    for (const char* url : {"file:///etc/passwd", "ftp://x/", "gopher://x", "dict://x", ""}) {
        http::Request r;
        r.url = url;
        EXPECT_THROW(client.perform(r), std::invalid_argument) << url;
    }
}

namespace {
// Answers each connection with the next canned reply, then closes it.
class CannedServer {
public:
    explicit CannedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (const auto& reply : replies_) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                char buf[65536];
                std::string req;
                while (req.find("\r\n\r\n") == std::string::npos) {
                    auto n = read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    req.append(buf, static_cast<std::size_t>(n));
                }
                requests.push_back(req);
                (void)!write(c, reply.data(), reply.size());
                close(c);
            }
        });
    }
    ~CannedServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<std::string> requests;

private:
    std::vector<std::string> replies_;
    int fd_;
    int port_ = 0;
    std::thread thread_;
};
}  // namespace

TEST(HttpClientTest, SuccessStreamsToTheFileAndErrorsStayInMemory) {
    CannedServer server({
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: \"abc\"\r\nConnection: close\r\n\r\nhello",
        "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\nConnection: close\r\n\r\nmissing",
    });
    test::TempDir dir;
    http::Client client;
    http::Request r;
    r.url = server.url("/a");
    r.responseFile = dir.path() / "out";
    r.headers = {{"X-Test", "1"}};
    auto ok = client.perform(r);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("etag"), "\"abc\"");
    EXPECT_EQ(test::readFile(dir.path() / "out"), "hello");
    EXPECT_TRUE(ok.body.empty());
    std::filesystem::remove(dir.path() / "out");
    auto missing = client.perform(r);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "missing");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
    ASSERT_EQ(server.requests.size(), 2u);
    EXPECT_NE(server.requests[0].find("X-Test: 1"), std::string::npos);
}

TEST(HttpClientTest, RefusesOversizedMemoryBodiesAndReportsRefusedConnections) {
    CannedServer server({"HTTP/1.1 500 Oops\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + std::string(100, 'x')});
    http::ClientOptions o;
    o.maxMemoryBody = 10;
    http::Client client(o);
    http::Request r;
    r.url = server.url("/big");
    EXPECT_THROW(client.perform(r), http::TransportError);
    r.url = "http://127.0.0.1:1/";
    EXPECT_THROW(client.perform(r), http::TransportError);
}

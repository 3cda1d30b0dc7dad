/*
 * Runs a single background thread that accepts a connection, parses its request, records it, asks
 * the handler for the reply and writes those bytes unchanged. Connections are served strictly one
 * after another. The handler runs on that thread, so state it shares with the test needs its own
 * locking. A request is recorded before its reply is made, so a client that has its reply will
 * find the request in requests().
 */
#pragma once
// A loopback HTTP server whose replies a test writes by hand: for server behaviour a real server
// never shows (hostile bodies, odd statuses, missing headers, dropped connections) and for checking
// the exact requests a client sends. One request per connection, answered by the handler, then
// closed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm::test {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    bool has(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Raw reply bytes for a status, extra header lines and a body ("Connection: close" is added).
inline std::string httpReply(int status, const std::vector<std::string>& headerLines = {},
                             const std::string& body = "") {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& h : headerLines) r += h + "\r\n";
    // The length counts bytes: a body of "abc" gives 3. It is added whatever `headerLines` holds,
    // so a reply with a wrong or missing length has to be written by hand.
    r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return r;
}

inline std::string multistatusReply(const std::string& body) {
    return httpReply(207, {"Content-Type: application/xml; charset=utf-8"}, body);
}

// A handler that gives the replies one after another (an empty reply once they run out).
inline std::function<std::string(const RecordedRequest&)> inOrder(std::vector<std::string> replies) {
    // The position lives behind a shared pointer because std::function copies its callable: all
    // copies then move through one sequence. Once the replies run out, the empty string makes
    // serve() close the connection without sending a byte.
    auto next = std::make_shared<std::size_t>(0);
    return [replies = std::move(replies), next](const RecordedRequest&) {
        return *next < replies.size() ? replies[(*next)++] : std::string();
    };
}

class ScriptedHttpServer {
public:
    using Handler = std::function<std::string(const RecordedRequest&)>;

    explicit ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the system picks a free one; getsockname() below reads back which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when `fd_` and `port_` are set. Being in the constructor's body, it also
        // finds `mutex_` and `requests_` built, although they are declared after `thread_`.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedHttpServer() {
        // Wakes a thread blocked in accept4(), which then fails and ends serve(); closing the
        // descriptor alone would not wake it on Linux. The join waits for a connection still being
        // served.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            RecordedRequest req;
            // A request that breaks off early is neither recorded nor answered, only closed.
            if (readRequest(c, req)) {
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(req);
                }
                std::string reply = handler_(req);
                std::size_t sent = 0;
                while (sent < reply.size()) {
                    // send() may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a
                    // client that has already gone into an error instead of a SIGPIPE that would
                    // end the test program.
                    auto n = send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
            }
            close(c);
        }
    }

    static bool readRequest(int c, RecordedRequest& req) {
        std::string data;
        char buf[65536];
        std::size_t end;
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            auto n = read(c, buf, sizeof buf);
            if (n <= 0) return false;
            data.append(buf, static_cast<std::size_t>(n));
        }
        std::string head = data.substr(0, end);
        // The last read may have gone past the blank line; those bytes are the start of the body.
        req.body = data.substr(end + 4);
        std::size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // 4, "/a".
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        // `lineEnd` is the break before the next header line. The last line has none, since `head`
        // was cut before it, and so ends the loop.
        while (lineEnd != std::string::npos) {
            std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // A header sent twice keeps its last value only.
            req.headers[name] = value;
        }
        // Reads more of the request into `into`; false when the connection ended.
        const auto more = [&](std::string& into) {
            auto n = read(c, buf, sizeof buf);
            if (n <= 0) return false;
            into.append(buf, static_cast<std::size_t>(n));
            return true;
        };
        if (req.header("transfer-encoding") == "chunked") {
            std::string raw = std::move(req.body);
            req.body.clear();
            return readChunks(raw, req.body, more);
        }
        std::size_t length = req.has("content-length") ? std::stoul(req.header("content-length")) : 0;
        // The body is read to its end before any reply: closing a socket with unread input can
        // reset the connection and lose the reply.
        while (req.body.size() < length) {
            if (!more(req.body)) return false;
        }
        return true;
    }

    // Decodes a chunked body that starts in `raw` into `body`, reading on with `more` up to the last
    // chunk.
    template <class More>
    static bool readChunks(std::string& raw, std::string& body, More&& more) {
        std::size_t at = 0;
        for (;;) {
            std::size_t lineEnd;
            while ((lineEnd = raw.find("\r\n", at)) == std::string::npos) {
                if (!more(raw)) return false;
            }
            // Sizes are hexadecimal: "1a" means 26 bytes. Parsing stops at the first character
            // that is no hex digit, so an extension after ";" is ignored.
            const std::size_t size = std::stoul(raw.substr(at, lineEnd - at), nullptr, 16);
            at = lineEnd + 2;
            // Waits for the chunk's data and the line break behind it. For the last chunk, of size
            // 0, that is the closing blank line.
            while (raw.size() < at + size + 2) {
                if (!more(raw)) return false;
            }
            if (size == 0) return true;
            body.append(raw, at, size);
            // For "5\r\nhello\r\n0\r\n\r\n" the data starts at 3 and the next size line at 3 + 5 +
            // 2 = 10.
            at += size + 2;
        }
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace qm::test

#include "Platform/GrowingFile.hpp"
#include "Platform/HttpClient.hpp"
#include "support/ScriptedHttpServer.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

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
    EXPECT_EQ(ok.header("etag"), "\"abc\"");
    EXPECT_EQ(test::readFile(dir.path() / "out"), "hello");
    EXPECT_TRUE(ok.body.empty());
    std::filesystem::remove(dir.path() / "out");
    auto missing = client.perform(r);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "missing");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].header("x-test"), "1");
}

TEST(HttpClientTest, RefusesOversizedMemoryBodiesAndReportsRefusedConnections) {
    test::ScriptedHttpServer server(test::inOrder({"HTTP/1.1 500 Oops\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + std::string(100, 'x')}));
    http::ClientOptions o;
    o.maxMemoryBody = 10;
    http::Client client(o);
    http::Request r;
    r.url = server.url("/big");
    EXPECT_THROW(client.perform(r), http::TransportError);
    r.url = "http://127.0.0.1:1/";
    EXPECT_THROW(client.perform(r), http::TransportError);
}

TEST(HttpClientTest, A2xxBodyGoesToTheReaderAndAnExistingResponseFileIsReplaced) {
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
            for (std::size_t at = 0; at < expected.size(); at += 997) {
                file.append(expected.data() + at, std::min<std::size_t>(997, expected.size() - at));
            }
            file.finish();
        });
        http::Request r;
        r.method = "PUT";
        r.url = server.url("/up");
        std::int64_t offset = 0;
        r.bodySource = [&](char* buffer, std::size_t capacity) {
            const std::size_t n = file.read(offset, buffer, capacity);
            offset += static_cast<std::int64_t>(n);
            return n;
        };
        if (lengthKnown) r.bodySourceLength = static_cast<std::int64_t>(expected.size());
        EXPECT_EQ(client.perform(r).status, 201);
        writer.join();
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("transfer-encoding"), "chunked");
    EXPECT_FALSE(requests[0].has("content-length"));
    EXPECT_EQ(requests[1].header("content-length"), std::to_string(expected.size()));
    EXPECT_FALSE(requests[1].has("transfer-encoding"));
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "PUT");
        EXPECT_FALSE(request.has("expect"));
        EXPECT_TRUE(request.body == expected) << request.body.size() << " bytes arrived";
    }
}

TEST(HttpClientTest, WhatABodySourceOrAReplyReaderThrowsEndsTheTransferAndIsRethrown) {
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

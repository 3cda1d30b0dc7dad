// The S3 client's addressing, signing, redirects and error replies, and the adapter's behaviour
// under failures a real store does not produce on demand, against a fake server on loopback.
#include "Platform/Log.hpp"
#include "QuillmereProtocols/S3/S3Client.hpp"
#include "QuillmereProtocols/S3/S3Adapter.hpp"
#include "support/ScriptedHttpServer.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

using namespace qm;
using qm::test::RecordedRequest;
namespace fs = std::filesystem;

namespace {

// Each test scripts a server, drives the S3 client or the adapter against it, then compares the
// recorded requests and the returned value or error with what is expected. FakeStore turns a
// handler's Reply into an HTTP response, and MultipartStore is a ready-made handler for uploads.
// Client tests build their own FakeStore, while the fixture's start() replaces both server and
// adapter, so request counts begin again at zero. Handlers mostly refer to locals of the test,
// which must live as long as requests can arrive. This secret signs the requests and is also
// searched for in the recorded headers.
const char* const secret = "fake-secret-0123456789";

// A store made of a handler: replies the tests write by hand, on a scripted loopback server.
struct Reply {
    int status = 200;
    // A list of pairs rather than a map, so headers go out in the order given and a name may
    // repeat.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
using Handler = std::function<Reply(const RecordedRequest&)>;

// Keeps the handler inside the server's callback and adds lookups over the recorded requests, so a
// test can script replies and inspect traffic through one object.
class FakeStore {
public:
    // The handler moves into the closure and lives as long as the server. A std::function must be
    // copyable, so a handler that cannot be copied has to be passed with std::ref.
    explicit FakeStore(Handler handler)
        : server_([handler = std::move(handler)](const RecordedRequest& r) {
              Reply reply = handler(r);
              std::vector<std::string> lines;
              for (const auto& [name, value] : reply.headers) lines.push_back(name + ": " + value);
              return test::httpReply(reply.status, lines, reply.body);
          }) {}
    std::string endpoint() const { return server_.url(); }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    // Requests with this method whose query contains `queryPart`.
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& queryPart = "") const {
        // An empty queryPart is found at position 0 of any string, so the default argument filters
        // by method alone, even for requests without a query.
        std::vector<RecordedRequest> out;
        for (auto& r : requests()) {
            if (r.method == method && queryOf(r).find(queryPart) != std::string::npos) out.push_back(r);
        }
        return out;
    }
    // Without a '?' find returns npos, and substr(0, npos) yields the whole target.
    static std::string pathOf(const RecordedRequest& r) { return r.target.substr(0, r.target.find('?')); }
    // The result is still percent-encoded, exactly as sent, so tests can check the encoding
    // itself. A target without '?' gives an empty string.
    static std::string queryOf(const RecordedRequest& r) {
        auto q = r.target.find('?');
        return q == std::string::npos ? "" : r.target.substr(q + 1);
    }

private:
    test::ScriptedHttpServer server_;
};

std::string pathOf(const RecordedRequest& r) { return FakeStore::pathOf(r); }
std::string queryOf(const RecordedRequest& r) { return FakeStore::queryOf(r); }

// No endpoint means AWS itself, with the host derived from the region. A given endpoint is used as
// the base address instead.
s3::ClientConfig config(std::optional<std::string> endpoint, std::string region = "us-east-1", bool pathStyle = false) {
    return {std::move(region), std::move(endpoint), pathStyle, {"AKFAKE", secret}};
}

QMPath P(std::string_view text) { return QMPath::fromString(text); }

// `extra` is inserted as raw XML after the message, for example a Region element. The message is
// the fixed "m", which is why expected error texts further down end in ": m".
std::string errorBody(const std::string& code, const std::string& extra = "") {
    return "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>m</Message>" + extra + "</Error>";
}

// Runs `f` and checks that it fails with the store's error of this status and code.
void expectServiceError(const std::function<void()>& f, long status, const std::string& code) {
    // Only ServiceError is caught. Another exception type leaves the function and fails the test
    // under its own name, instead of passing as the expected failure.
    try {
        f();
        ADD_FAILURE() << "no error for " << code;
    } catch (const s3::ServiceError& e) {
        EXPECT_EQ(e.status(), status);
        EXPECT_EQ(e.code(), code);
        // The code must also be in the text, since that is what remains visible when only what()
        // is logged.
        EXPECT_NE(std::string(e.what()).find(code), std::string::npos);
    }
}

Reply ok(std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Reply{200, std::move(headers), std::move(body)};
}

// A store that accepts multipart uploads and answers everything else with 200.
struct MultipartStore {
    // The atomic counter makes this struct non-copyable, so tests hand it over with std::ref. That
    // also lets them read the count from the very object the server calls.
    std::atomic<int> partCalls{0};
    // Part numbers start at 1, so 0 matches no part and means that all parts succeed.
    int failPart = 0;        // this part number fails with 500
    int abortStatus = 204;   // the abort's answer
    Reply completion = ok("<CompleteMultipartUploadResult><ETag>\"whole-6\"</ETag></CompleteMultipartUploadResult>");
    // What a HEAD reports as the object's ETag. An upload whose expected version differs from it
    // must end in a conflict.
    std::string headETag = "\"current\"";
    bool noUploadId = false;

    // The order of the branches matters: a part upload is also a PUT, so it has to be recognised
    // by its query before the plain PUT branch answers it with the "single" ETag.
    Reply operator()(const RecordedRequest& r) {
        if (r.method == "HEAD") return ok("", {{"ETag", headETag}});
        if (r.method == "POST" && queryOf(r) == "uploads=") {
            if (noUploadId) return ok("<InitiateMultipartUploadResult></InitiateMultipartUploadResult>");
            return ok("<InitiateMultipartUploadResult><UploadId>up-1</UploadId></InitiateMultipartUploadResult>");
        }
        if (r.method == "PUT" && queryOf(r).find("partNumber=") != std::string::npos) {
            // Reads the number after the first '=', which works because partNumber sorts before
            // uploadId in the query. For "partNumber=3&uploadId=up-1" stoi sees "3&uploadId=up-1"
            // and stops at the '&', giving 3.
            const int n = std::stoi(queryOf(r).substr(queryOf(r).find('=') + 1));
            ++partCalls;
            if (n == failPart) return Reply{500, {}, errorBody("InternalError")};
            // Each part gets an ETag made from its number, part 3 "p3" for example, so a test can
            // tell whether the completion pairs numbers and ETags correctly.
            return ok("", {{"ETag", "\"p" + std::to_string(n) + "\""}});
        }
        if (r.method == "POST" && queryOf(r) == "uploadId=up-1") return completion;
        if (r.method == "DELETE" && queryOf(r) == "uploadId=up-1") return Reply{abortStatus, {}, ""};
        if (r.method == "PUT") return ok("", {{"ETag", "\"single\""}});
        return ok();
    }
};

class FakeStoreTest : public ::testing::Test {
protected:
    // The server must exist first, because the adapter's configuration needs its endpoint. Calling
    // this again within a test drops the earlier server and its recorded requests.
    void start(Handler handler) {
        server_ = std::make_unique<FakeStore>(std::move(handler));
        // Path style is off here, yet requests still arrive under /bucket, because a loopback
        // endpoint is addressed by path anyway.
        adapter_ = std::make_unique<S3Adapter>(
            S3Adapter::Config{"bucket", "AKFAKE", secret, "us-east-1", server_->endpoint(), false});
        adapter_->connect();
    }

    // Creates an empty file and then extends it, so large sizes need no buffer in the test. The
    // added bytes read as zeros. The name comes from the size, so a second call with the same size
    // reuses the path.
    fs::path sparseFile(std::int64_t size) {
        fs::path p = home_.root() / ("src-" + std::to_string(size));
        test::writeFile(p, "");
        fs::resize_file(p, static_cast<std::uintmax_t>(size));
        return p;
    }

    // Returns a copy of the error so that the test can check its fields afterwards. If nothing is
    // thrown, the failure is recorded and a notImplemented error stands in, which lets the test go
    // on to its remaining checks.
    QMAdapterError caught(const std::function<void()>& f) {
        try {
            f();
        } catch (const QMAdapterError& e) {
            return e;
        }
        ADD_FAILURE() << "no QMAdapterError was thrown";
        return QMAdapterError::notImplemented("none");
    }

    // Members are destroyed in reverse order: the adapter goes before the server it talks to, and
    // the temporary home last.
    test::ScopedHome home_;
    std::unique_ptr<FakeStore> server_;
    std::unique_ptr<S3Adapter> adapter_;
};

}  // namespace

TEST(S3ClientTest, AddressesAWSVirtuallyAndEverythingElseByPath) {
    // The bucket moves into the host name only for AWS hosts, including one given as an explicit
    // endpoint. A bucket with a dot stays in the path, since a wildcard certificate covers a
    // single label. Regions starting with cn- use another domain suffix. For other endpoints a
    // base path is kept, a trailing slash is not doubled and the scheme is written in lower case.
    struct Case {
        std::optional<std::string> endpoint;
        std::string region;
        bool pathStyle;
        std::string bucket;
        std::string url;
    } cases[] = {
        {std::nullopt, "eu-west-1", false, "mybucket", "https://mybucket.s3.eu-west-1.amazonaws.com/a%20b/c%2Bd"},
        {std::nullopt, "eu-west-1", true, "mybucket", "https://s3.eu-west-1.amazonaws.com/mybucket/a%20b/c%2Bd"},
        {std::nullopt, "us-east-1", false, "my.bucket", "https://s3.us-east-1.amazonaws.com/my.bucket/a%20b/c%2Bd"},
        {std::nullopt, "cn-north-1", false, "mybucket", "https://mybucket.s3.cn-north-1.amazonaws.com.cn/a%20b/c%2Bd"},
        {"https://s3.eu-central-1.amazonaws.com", "eu-central-1", false, "mybucket",
         "https://mybucket.s3.eu-central-1.amazonaws.com/a%20b/c%2Bd"},
        {"http://127.0.0.1:9000", "us-east-1", false, "mybucket", "http://127.0.0.1:9000/mybucket/a%20b/c%2Bd"},
        {"http://[::1]:9000", "us-east-1", false, "mybucket", "http://[::1]:9000/mybucket/a%20b/c%2Bd"},
        {"http://localhost:9000", "us-east-1", false, "mybucket", "http://localhost:9000/mybucket/a%20b/c%2Bd"},
        {"https://storage.example.com", "us-east-1", false, "mybucket",
         "https://storage.example.com/mybucket/a%20b/c%2Bd"},
        {"HTTPS://storage.example.com/base/", "us-east-1", false, "mybucket",
         "https://storage.example.com/base/mybucket/a%20b/c%2Bd"},
    };
    for (const auto& c : cases) {
        s3::S3Client client(config(c.endpoint, c.region, c.pathStyle));
        // The key "a b/c+d" must become "a%20b/c%2Bd": slashes separate segments and stay, while
        // the plus is encoded because some servers read it as a space.
        EXPECT_EQ(client.url(c.bucket, "a b/c+d"), c.url) << c.endpoint.value_or("(AWS)") << " " << c.bucket;
    }
    s3::S3Client local(config("http://127.0.0.1:9000"));
    // An empty key names the bucket itself and adds no trailing slash.
    EXPECT_EQ(local.url("b", ""), "http://127.0.0.1:9000/b");
    // S3 keys are opaque strings, so "..", doubled slashes and a final slash must survive.
    // Normalising them as a file path would address another object.
    EXPECT_EQ(local.url("b", "x/../y//z/"), "http://127.0.0.1:9000/b/x/../y//z/");
    // Encoding works on UTF-8 bytes, so one letter becomes %C3%A4. A raw '?' or '#' would end the
    // path, and a raw '%' would look like the start of an escape.
    EXPECT_EQ(local.url("b", "\xC3\xA4?#%"), "http://127.0.0.1:9000/b/%C3%A4%3F%23%25");

    // Among the refused endpoints are ones without a scheme, with a scheme other than HTTP,
    // without a host, with credentials in the address, and with a query.
    for (const char* bad : {"127.0.0.1:9000", "ftp://host", "http://", "http://user:pw@host", "http://h/p?q=1", ""}) {
        try {
            s3::S3Client client(config(std::string(bad)));
            ADD_FAILURE() << bad << " was accepted";
        } catch (const QMAdapterError& e) {
            EXPECT_EQ(e.kind(), QMAdapterError::Case::invalidConfiguration) << bad;
            // The message may describe the bad endpoint but must not repeat the password written
            // in it.
            EXPECT_EQ(std::string(e.what()).find("pw"), std::string::npos);
        }
    }
    // The region becomes part of the host name, so a slash in it would end the host early and
    // change where the request goes. Such a region is refused on construction.
    EXPECT_THROW(s3::S3Client(config(std::nullopt, "eu-west-1.evil.com/")), QMAdapterError);
}

TEST(S3ClientTest, SignsEveryRequestAndAlwaysSendsTheBodyLength) {
    FakeStore server([](const RecordedRequest& r) {
        if (queryOf(r) == "uploads=")
            return ok("<InitiateMultipartUploadResult><UploadId>u</UploadId></InitiateMultipartUploadResult>");
        return ok("", {{"ETag", "\"e\""}});
    });
    s3::S3Client client(config(server.endpoint()));
    // A fixed clock makes the signing date predictable: 1440938160 seconds after the epoch is
    // 2015-08-30 12:36:00 UTC, the value expected in x-amz-date below.
    client.setClockForTesting([] { return std::chrono::system_clock::from_time_t(1440938160); });
    s3::Body body;
    body.data = "payload";
    client.putObject("bucket", "dir/a b.txt", body, std::string("etag-bare"));
    client.deleteObject("bucket", "dir/a b.txt");
    EXPECT_EQ(client.createMultipartUpload("bucket", "k"), "u");
    s3::Call call;
    call.bucket = "bucket";
    // Deliberately not in alphabetical order, so the check on the fourth request shows that the
    // client sorts the parameters itself.
    call.query = {{"list-type", "2"}, {"delimiter", "/"}, {"prefix", "a b/+"}};
    // The handler answers this call with an empty body, so the call does not ask for an XML
    // document.
    call.xmlReply = false;
    client.send(call);

    const auto requests = server.requests();
    // An assertion rather than an expectation, because the lines below index into the list.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(pathOf(requests[0]), "/bucket/dir/a%20b.txt");
    EXPECT_EQ(requests[0].header("content-length"), "7");
    // The header carries the hash of the very bytes sent, which ties the body to the signature.
    EXPECT_EQ(requests[0].header("x-amz-content-sha256"), s3::sha256Hex("payload"));
    EXPECT_EQ(requests[0].header("if-match"), "etag-bare");
    EXPECT_EQ(requests[1].method, "DELETE");
    // A request without a body still states its length as 0. The same holds for the POST that
    // creates an upload.
    EXPECT_EQ(requests[1].header("content-length"), "0");
    EXPECT_EQ(queryOf(requests[2]), "uploads=");
    EXPECT_EQ(requests[2].header("content-length"), "0");
    // Signature Version 4 signs the query sorted by name and strictly encoded. Sending it in that
    // same form keeps the signed and the sent text equal: '/' is %2F, a space %20 and '+' %2B.
    EXPECT_EQ(queryOf(requests[3]), "delimiter=%2F&list-type=2&prefix=a%20b%2F%2B");
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("host"), server.endpoint().substr(7));
        EXPECT_EQ(r.header("authorization").rfind("AWS4-HMAC-SHA256 Credential=AKFAKE/", 0), 0u);
        // Signed headers are listed in sorted order, so a list that begins with host shows that
        // nothing sorting before it, such as content-length, is signed.
        EXPECT_NE(r.header("authorization").find("/us-east-1/s3/aws4_request, SignedHeaders=host;"), std::string::npos);
        EXPECT_EQ(r.header("x-amz-date"), "20150830T123600Z");
        EXPECT_NE(r.header("authorization").find("Credential=AKFAKE/20150830/us-east-1/s3/aws4_request"),
                  std::string::npos);
        EXPECT_TRUE(r.has("x-amz-content-sha256"));
        // An Expect header would make the client wait for the server's go-ahead before it sends
        // the body.
        EXPECT_FALSE(r.has("expect"));
        // Only the access key and a signature derived from the secret may travel, not the secret
        // itself.
        for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(secret), std::string::npos);
    }
}

TEST(S3ClientTest, FollowsARedirectThatNamesTheRegionOnce) {
    std::atomic<int> calls{0};
    FakeStore server([&](const RecordedRequest& r) {
        ++calls;
        // The credential scope inside the authorization header contains the region, so the handler
        // can tell from it which region the client signed for.
        if (r.header("authorization").find("/eu-west-1/") != std::string::npos) return ok("<x/>");
        return Reply{301, {{"x-amz-bucket-region", "eu-west-1"}}, errorBody("PermanentRedirect")};
    });
    s3::S3Client client(config(server.endpoint()));
    s3::Call call;
    call.bucket = "bucket";
    EXPECT_EQ(client.send(call).status, 200);
    // The first send takes two requests: one signed for us-east-1, answered with 301, and one
    // signed again for eu-west-1.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(client.send(call).status, 200);  // the region is remembered
    EXPECT_EQ(calls, 3);

    // A region named in the error document works as well; a redirect that names no region, or the
    // region already used, is an error; a second redirect is not followed.
    std::atomic<int> hops{0};
    FakeStore pingPong([&](const RecordedRequest&) {
        // Odd calls name eu-west-2 and even ones ap-south-1, so each reply names a region other
        // than the one just used. Only the limit of one redirect for each call can end this, after
        // two requests.
        const std::string region = ++hops % 2 ? "eu-west-2" : "ap-south-1";
        return Reply{400, {}, errorBody("AuthorizationHeaderMalformed", "<Region>" + region + "</Region>")};
    });
    s3::S3Client bouncing(config(pingPong.endpoint()));
    expectServiceError([&] { bouncing.send(call); }, 400, "AuthorizationHeaderMalformed");
    EXPECT_EQ(hops, 2);
    FakeStore noRegion([](const RecordedRequest&) { return Reply{301, {}, ""}; });
    s3::S3Client plain(config(noRegion.endpoint()));
    // The 301 has no body and so no error code. The client has to supply PermanentRedirect from
    // the status.
    expectServiceError([&] { plain.send(call); }, 301, "PermanentRedirect");
    EXPECT_EQ(noRegion.requests().size(), 1u);
}

TEST(S3ClientTest, ErrorRepliesAndErrorsInsideSuccessfulReplies) {
    FakeStore server([](const RecordedRequest& r) {
        if (r.method == "HEAD") return Reply{404, {}, ""};
        // The blank lines imitate a store that sends whitespace to keep the connection open during
        // a long completion. The client must skip them, as an XML declaration is only valid at the
        // very start of a document.
        if (queryOf(r) == "uploadId=u") return ok("\n\n" + errorBody("InternalError"));  // 200, then an error
        if (r.method == "PUT") return ok(errorBody("SlowDown"));  // a body that is not an XML reply
        return Reply{403, {}, errorBody("AccessDenied")};
    });
    s3::S3Client client(config(server.endpoint()));
    // A reply to HEAD carries no body, so the code NotFound can only be derived from the status.
    expectServiceError([&] { client.headObject("b", "k"); }, 404, "NotFound");
    expectServiceError([&] { client.listObjectsV2("b", {}); }, 403, "AccessDenied");
    // The error keeps the real status 200, so callers cannot rely on the status alone to recognise
    // a failed completion.
    expectServiceError([&] { client.completeMultipartUpload("b", "k", "u", {{1, "\"e\""}}, std::nullopt); }, 200,
                "InternalError");
    s3::Body body;
    EXPECT_NO_THROW(client.putObject("b", "k", body, std::nullopt));  // object bodies are never read as errors
    // With an empty key the address would be that of the bucket, so the call is refused with an
    // argument error.
    EXPECT_THROW(client.deleteObject("b", ""), std::invalid_argument);  // never the bucket itself
}

TEST(S3AdapterMapErrorTest, TranslatesFailuresOfTheClient) {
    const QMPath path = P("/a/b.txt");
    // The parameter is taken by its concrete type, so make_exception_ptr stores exactly that type
    // and mapError can tell the errors apart when it looks inside the pointer.
    const auto mapped = [&](auto error) { return S3Adapter::mapError(std::make_exception_ptr(error), path); };
    // Most statuses pass through unchanged. A 412 becomes a conflict with an empty version,
    // because the reply does not say what the store holds now. Some codes outrank their status:
    // KeyTooLongError turns 400 into 414, and EntityTooLarge and QuotaExceeded become 507, while
    // the text still shows the original status. A store message, if there is one, follows after a
    // colon.
    struct Case {
        s3::ServiceError error;
        QMAdapterError expected;
    } cases[] = {
        {s3::ServiceError(404, "NoSuchKey", "", ""), QMAdapterError::serverError(404, "S3 error NoSuchKey (HTTP 404)")},
        {s3::ServiceError(404, "NotFound", "", ""), QMAdapterError::serverError(404, "S3 error NotFound (HTTP 404)")},
        {s3::ServiceError(404, "NoSuchBucket", "gone", ""),
         QMAdapterError::serverError(404, "S3 error NoSuchBucket (HTTP 404): gone")},
        {s3::ServiceError(403, "AccessDenied", "", ""),
         QMAdapterError::serverError(403, "S3 error AccessDenied (HTTP 403)")},
        {s3::ServiceError(403, "SignatureDoesNotMatch", "", ""),
         QMAdapterError::serverError(403, "S3 error SignatureDoesNotMatch (HTTP 403)")},
        {s3::ServiceError(412, "PreconditionFailed", "", ""), QMAdapterError::conflict(path, QMVersion{})},
        {s3::ServiceError(503, "SlowDown", "", ""), QMAdapterError::serverError(503, "S3 error SlowDown (HTTP 503)")},
        {s3::ServiceError(400, "KeyTooLongError", "", ""),
         QMAdapterError::serverError(414, "S3 error KeyTooLongError (HTTP 400)")},
        {s3::ServiceError(400, "EntityTooLarge", "", ""),
         QMAdapterError::serverError(507, "S3 error EntityTooLarge (HTTP 400)")},
        {s3::ServiceError(403, "QuotaExceeded", "", ""),
         QMAdapterError::serverError(507, "S3 error QuotaExceeded (HTTP 403)")},
    };
    for (const auto& c : cases) EXPECT_EQ(mapped(c.error), c.expected) << c.error.what();
    // An error that already is the adapter's own passes through untouched.
    EXPECT_EQ(mapped(QMAdapterError::notConnected()), QMAdapterError::notConnected());
    // A server that cannot be reached or stops answering is a passing failure; a local file is not.
    EXPECT_EQ(mapped(http::TransportError(7, "Couldn't connect to server")), QMAdapterError::notConnected());
    EXPECT_EQ(mapped(http::TransportError(56, "Connection reset")), QMAdapterError::notConnected());
    // The 60 is not in the transport error, so it comes from the mapping itself.
    EXPECT_EQ(mapped(http::TransportError(28, "Operation timed out")), QMAdapterError::timeout(60));
    EXPECT_EQ(mapped(http::TransportError(26, "cannot read f")), QMAdapterError::serverError(0, "cannot read f"));
}

TEST_F(FakeStoreTest, SplitsLargeUploadsIntoPartsAndConditionsOnlyTheCompletion) {
    // The limit is 64 MiB: one byte less goes up in a single PUT, and exactly 67108864 bytes are
    // split into four parts of 16 MiB. For 100000000 bytes, five full parts take 83886080 and the
    // sixth holds the remaining 16113920.
    struct Case {
        std::int64_t size;
        std::vector<std::int64_t> parts;  // empty: one PutObject
    } cases[] = {
        {67108863, {}},
        {67108864, {16777216, 16777216, 16777216, 16777216}},
        {100000000, {16777216, 16777216, 16777216, 16777216, 16777216, 16113920}},
    };
    for (const auto& c : cases) {
        MultipartStore store;  // a store of its own for each case: the scripted server keeps every body
        start(std::ref(store));
        auto result = adapter_->upload(P("/big.bin"), sparseFile(c.size), QMVersion{"\"current\"", std::nullopt});
        const auto sent = server_->requests();
        if (c.parts.empty()) {
            // A single PUT carries its own condition, so no HEAD comes before it.
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].method, "PUT");
            EXPECT_EQ(static_cast<std::int64_t>(sent[0].body.size()), c.size);
            // The version holds the ETag with its quotes, but the header is sent without them.
            EXPECT_EQ(sent[0].header("if-match"), "current");
            EXPECT_EQ(result.newVersion.etag, "\"single\"");
            continue;
        }
        // Keyed by part number, so the check does not depend on the order in which the parts
        // arrive.
        std::map<int, std::int64_t> parts;
        for (const auto& r : sent) {
            if (r.method == "PUT") {
                parts[std::stoi(queryOf(r).substr(queryOf(r).find('=') + 1))] =
                    static_cast<std::int64_t>(r.body.size());
                // Parts and the creation of the upload change nothing visible in the bucket. The
                // completion does, so the condition belongs there.
                EXPECT_FALSE(r.has("if-match"));
            }
            if (queryOf(r) == "uploads=") {
                EXPECT_FALSE(r.has("if-match"));
            }
            if (r.method == "POST" && queryOf(r) == "uploadId=up-1") {
                EXPECT_EQ(r.header("if-match"), "current");
                // The completion must list each part with the ETag the store returned for it,
                // quotes included.
                for (std::size_t n = 1; n <= c.parts.size(); ++n) {
                    EXPECT_NE(r.body.find("<PartNumber>" + std::to_string(n) + "</PartNumber><ETag>\"p" +
                                          std::to_string(n) + "\"</ETag>"),
                              std::string::npos);
                }
            }
        }
        ASSERT_EQ(parts.size(), c.parts.size());
        for (std::size_t n = 1; n <= c.parts.size(); ++n) EXPECT_EQ(parts[static_cast<int>(n)], c.parts[n - 1]);
        // The version comes from the completion's reply, not from the ETag of a part.
        EXPECT_EQ(result.newVersion, (QMVersion{"\"whole-6\"", std::nullopt}));
        EXPECT_TRUE(server_->requests("DELETE").empty());
    }

    // A changed object is refused before anything is sent.
    MultipartStore store;
    start(std::ref(store));
    // The store reports "current" while the caller expects "old", so the HEAD alone settles it and
    // no part is read or sent.
    auto e = caught([&] { adapter_->upload(P("/big.bin"), sparseFile(67108864), QMVersion{"\"old\"", std::nullopt}); });
    EXPECT_EQ(e.kind(), QMAdapterError::Case::conflict);
    EXPECT_EQ(e.path(), P("/big.bin"));
    EXPECT_EQ(e.currentRemoteVersion().etag, "\"current\"") << "the conflict names the version the store holds";
    EXPECT_EQ(server_->requests().size(), 1u);  // the HEAD
}

TEST_F(FakeStoreTest, AbortsEveryFailedMultipartUpload) {
    // The `completion` of the first two cases is never reached, since a failing part ends the
    // upload earlier.
    struct Case {
        const char* name;
        int failPart;
        int abortStatus;
        Reply completion;
        QMAdapterError expected;
    } cases[] = {
        {"failing second part", 2, 204, ok(), QMAdapterError::serverError(500, "S3 error InternalError (HTTP 500): m")},
        {"failing part and failing abort", 2, 500, ok(),
         QMAdapterError::serverError(500, "S3 error InternalError (HTTP 500): m")},
        {"completion refused", 0, 204, Reply{412, {}, errorBody("PreconditionFailed")},
         QMAdapterError::conflict(P("/big.bin"), QMVersion{})},
        {"completion answering 200 with an error", 0, 204, ok(errorBody("InternalError")),
         QMAdapterError::serverError(200, "S3 error InternalError (HTTP 200): m")},
    };
    for (const auto& c : cases) {
        MultipartStore store;
        store.failPart = c.failPart;
        store.abortStatus = c.abortStatus;
        store.completion = c.completion;
        start(std::ref(store));
        auto e =
            caught([&] { adapter_->upload(P("/big.bin"), sparseFile(S3Adapter::multipartThreshold), std::nullopt); });
        // The original error has to come through even when the abort fails as well, because it
        // tells the user what went wrong.
        EXPECT_EQ(e, c.expected) << c.name << ": " << e.what();
        // Exactly one abort, which is not repeated when it is answered with 500. Without it the
        // parts already uploaded would stay in the store.
        EXPECT_EQ(server_->requests("DELETE", "uploadId=up-1").size(), 1u) << c.name;
        if (c.failPart) {
            // After a failed part no completion may be sent. The creation request does not match
            // here, as its query is "uploads=".
            EXPECT_TRUE(server_->requests("POST", "uploadId=").empty()) << c.name;
        }
        // A file of threshold size has four parts, so this is an upper bound. How many were under
        // way when part 2 failed is left open.
        EXPECT_LE(store.partCalls, 4) << c.name;
    }

    MultipartStore noId;
    noId.noUploadId = true;
    start(std::ref(noId));
    EXPECT_EQ(caught([&] { adapter_->upload(P("/big.bin"), sparseFile(S3Adapter::multipartThreshold), std::nullopt); }),
              QMAdapterError::serverError(0, "createMultipartUpload returned no uploadId"));
    // Without an expected version there is no HEAD, and without an upload id there is nothing to
    // abort, so the creation is the only request.
    EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(FakeStoreTest, MoveCopiesEncodedSourceAndReportsAFailedDelete) {
    // Switched on halfway through, so one server can play both the working and the failing delete.
    std::atomic<bool> deleteFails{false};
    start([&](const RecordedRequest& r) {
        if (r.method == "DELETE") return deleteFails ? Reply{500, {}, errorBody("InternalError")} : Reply{204, {}, ""};
        if (r.header("x-amz-copy-source") == "bucket/broken.txt") return ok(errorBody("InternalError"));  // failed late
        return ok("<CopyObjectResult><ETag>\"c\"</ETag></CopyObjectResult>");
    });
    // A move is a copy followed by a delete, in that order, so the object exists somewhere at
    // every moment.
    adapter_->move(P("/a b.txt"), P("/c.txt"));
    auto sent = server_->requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(pathOf(sent[0]), "/bucket/c.txt");
    EXPECT_EQ(sent[0].header("x-amz-copy-source"), "bucket/a%20b.txt");
    EXPECT_EQ(sent[1].method, "DELETE");
    EXPECT_EQ(pathOf(sent[1]), "/bucket/a%20b.txt");
    // The copy source is encoded by its own rule: '+', ':', '@' and '!' stay as they are, whereas
    // url() turns '+' into %2B.
    EXPECT_EQ(S3Adapter::copySource("b", "d/é?x+y:@!.txt"), "b/d/%C3%A9%3Fx+y:@!.txt");

    auto e = caught([&] { adapter_->move(P("/broken.txt"), P("/x")); });
    // The copy was answered with 200 and an error in the body, so the mapped error carries 200.
    EXPECT_EQ(e.code(), 200);
    // The one DELETE is from the first move. After a failed copy, deleting the source would lose
    // the data.
    EXPECT_EQ(server_->requests("DELETE").size(), 1u);  // the source stays

    std::vector<platform::LogRecord> logged;
    platform::setLogSinkForTesting([&](const platform::LogRecord& r) {
        if (r.level == platform::LogLevel::Error) logged.push_back(r);
    });
    deleteFails = true;
    e = caught([&] { adapter_->move(P("/src"), P("/dst")); });
    // The sink refers to the local vector, so it has to be removed before that vector goes out of
    // scope.
    platform::setLogSinkForTesting(nullptr);
    // The copy cannot simply be forgotten, so the error names both paths and the cause. Its status
    // is 0, not the 500 of the delete, because the move as a whole failed only in part.
    EXPECT_EQ(e, QMAdapterError::serverError(0, "S3 move partial failure: copied src → dst but source delete failed: "
                                                "S3 error InternalError (HTTP 500): m. The object now exists at both "
                                                "locations; manual cleanup may be needed."));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].category, "adapter");
    EXPECT_EQ(logged[0].message, "S3 move partial failure: copied src → dst but source delete failed: S3 error "
                                 "InternalError (HTTP 500): m. Object exists at both locations.");
}

// Deleting a folder deletes page after page of its keys; a store whose pages make no progress (the
// same cursor again, keys already deleted listed again, or empty pages that always promise more)
// stops the loop with a clear error instead of keeping it going for ever.
TEST_F(FakeStoreTest, AFolderDeleteStopsWhenTheStoresPagesMakeNoProgress) {
    struct Case {
        const char* name;
        // The page for the n-th listing (from 0): its keys and its next cursor (empty: the last page).
        std::function<std::pair<std::vector<std::string>, std::string>(int)> page;
        const char* stoppedBecause;  // nullptr: the folder is deleted
    } cases[] = {
        {"pages that end", [](int n) {
             return n == 0 ? std::pair{std::vector<std::string>{"f/a", "f/b"}, std::string("t1")}
                           : std::pair{std::vector<std::string>{"f/c"}, std::string()};
         }, nullptr},
        {"a repeated cursor", [](int n) {
             // Each page has a new key, f/100, then f/101, so the repeated cursor is the only sign
             // that the listing is stuck.
             return std::pair{std::vector<std::string>{"f/" + std::to_string(100 + n)}, std::string("same")};
         }, "repeated its cursor"},
        {"keys listed again", [](int n) {
             // The cursors do change here (t0, t1, ...), so only remembering the deleted keys can
             // reveal the loop.
             return std::pair{std::vector<std::string>{"f/a", "f/b"}, "t" + std::to_string(n)};
         }, "listed f/a again"},
        {"endless empty pages", [](int n) {
             // One key and then nothing, with a fresh cursor each time. Neither of the two checks
             // above would notice, so empty pages need a limit of their own.
             return std::pair{n == 0 ? std::vector<std::string>{"f/a"} : std::vector<std::string>{},
                              "t" + std::to_string(n)};
         }, "empty pages"},
    };
    for (const auto& c : cases) {
        std::atomic<int> listings{0};
        start([&](const RecordedRequest& r) {
            // There is no object named f itself, only keys below it, so the path has to be treated
            // as a folder.
            if (r.method == "HEAD") return Reply{404, {}, ""};
            if (r.method == "DELETE") return Reply{204, {}, ""};
            // Pages are served by call count and the cursor in the request is ignored, which lets
            // a case misbehave in any way it likes.
            auto [keys, next] = c.page(listings++);
            std::string body = "<ListBucketResult><IsTruncated>" + std::string(next.empty() ? "false" : "true") +
                               "</IsTruncated>";
            for (const auto& k : keys) body += "<Contents><Key>" + k + "</Key><Size>1</Size></Contents>";
            if (!next.empty()) body += "<NextContinuationToken>" + next + "</NextContinuationToken>";
            return ok(body + "</ListBucketResult>");
        });
        if (!c.stoppedBecause) {
            adapter_->deleteItem(P("/f"), std::nullopt);
            // Three keys over two pages, f/a, f/b and f/c, each removed by a DELETE of its own.
            EXPECT_EQ(server_->requests("DELETE").size(), 3u) << c.name;
            continue;
        }
        auto e = caught([&] { adapter_->deleteItem(P("/f"), std::nullopt); });
        EXPECT_EQ(e.kind(), QMAdapterError::Case::serverError) << c.name;
        EXPECT_NE(e.text().find("S3 folder delete of /f stopped"), std::string::npos) << e.text();
        EXPECT_NE(e.text().find(c.stoppedBecause), std::string::npos) << e.text();
        // A generous bound: the test fixes that the loop ends soon, not after how many pages.
        EXPECT_LE(listings.load(), 20) << c.name;
    }
}

TEST_F(FakeStoreTest, FetchSendsTheRangeAndCleansUpAfterFailures) {
    start([](const RecordedRequest& r) {
        if (pathOf(r) == "/bucket/missing") return Reply{404, {}, errorBody("NoSuchKey")};
        if (pathOf(r) == "/bucket/empty") return ok("", {{"ETag", "\"e0\""}});
        if (queryOf(r).find("versionId=") != std::string::npos) return ok("", {{"ETag", "\"v\""}});
        return ok(r.has("range") ? "part" : "whole", {{"ETag", "\"e1\""}});
    });
    // The range is half open, while HTTP names the last byte inclusively, so 0 to 1024 is sent as
    // "bytes=0-1023".
    auto ranged = adapter_->fetch(P("/f"), ByteRange{0, 1024});
    EXPECT_EQ(test::readFile(ranged.temporaryURL), "part");
    EXPECT_EQ(ranged.version, (QMVersion{"\"e1\"", std::nullopt}));
    auto whole = adapter_->fetch(P("/f"), std::nullopt);
    auto empty = adapter_->fetch(P("/empty"), std::nullopt);
    // An object without content still has to produce a file, because the caller opens the path it
    // is given.
    EXPECT_TRUE(fs::exists(empty.temporaryURL));
    EXPECT_EQ(fs::file_size(empty.temporaryURL), 0u);
    // HTTP cannot express a range of zero bytes, so the adapter answers with an empty file and
    // asks the store nothing.
    auto none = adapter_->fetch(P("/f"), ByteRange{9, 9});
    EXPECT_EQ(fs::file_size(none.temporaryURL), 0u);
    EXPECT_TRUE(adapter_->downloadVersion(P("/f"), "v 1").empty());

    const auto sent = server_->requests();
    ASSERT_EQ(sent.size(), 4u);  // the empty range sent nothing
    EXPECT_EQ(sent[0].header("range"), "bytes=0-1023");
    EXPECT_FALSE(sent[1].has("range"));
    EXPECT_EQ(queryOf(sent[3]), "versionId=v%201");
    // Fetched files belong to the caller. Removing them here also means that whatever is left at
    // the end comes from the failed fetches.
    for (auto* f : {&ranged, &whole, &empty, &none}) fs::remove(f->temporaryURL);

    EXPECT_EQ(caught([&] { adapter_->fetch(P("/missing"), std::nullopt); }).code(), 404);
    EXPECT_EQ(caught([&] { adapter_->downloadVersion(P("/missing"), "v"); }).code(), 404);
    // A failed fetch must not leave its temporary file behind.
    EXPECT_TRUE(fs::is_empty(home_.tmp()));
}

TEST_F(FakeStoreTest, EnumerateTurnsPrefixesAndKeysIntoItems) {
    std::atomic<int> page{0};
    start([&](const RecordedRequest&) {
        if (page++ == 0) {
            return ok(R"(<ListBucketResult><IsTruncated>true</IsTruncated>
<CommonPrefixes><Prefix>a/b/c/</Prefix></CommonPrefixes>
<Contents><Key>a/b/</Key><Size>0</Size></Contents>
<Contents><Key>a/b//d</Key><Size>3</Size><ETag>"e"</ETag><LastModified>2024-01-02T03:04:05.000Z</LastModified></Contents>
<Contents><Key>a/b/m/</Key></Contents>
<Contents><Size>1</Size></Contents></ListBucketResult>)");
        }
        return ok("<ListBucketResult></ListBucketResult>");
    });
    // Of the five entries three become items. The marker a/b/ is the listed folder itself and is
    // skipped, as is the entry without a key. The key a/b//d loses its empty segment, and a/b/m/
    // counts as a folder because of its final slash.
    auto e = adapter_->enumerate(P("/a/b"), std::nullopt);
    // hasMore follows IsTruncated and nextCursor follows the continuation token, so a truncated
    // page without a token gives true and no cursor.
    EXPECT_TRUE(e.hasMore);
    EXPECT_FALSE(e.nextCursor);
    ASSERT_EQ(e.items.size(), 3u);
    EXPECT_EQ(e.items[0].path, QMPath({"a", "b", "c"}));
    EXPECT_EQ(e.items[0].name, "c");
    EXPECT_TRUE(e.items[0].isDirectory);
    // Folders have no ETag or date of their own, so their version stays empty.
    EXPECT_EQ(e.items[0].version, QMVersion{});
    EXPECT_EQ(e.items[1].path, QMPath({"a", "b", "d"}));
    EXPECT_EQ(e.items[1].size, 3);
    EXPECT_EQ(e.items[1].version, (QMVersion{"\"e\"", iso8601::parse("2024-01-02T03:04:05Z")}));
    EXPECT_TRUE(e.items[2].isDirectory);
    EXPECT_EQ(e.items[2].name, "m");

    // The bytes FF FE are not valid UTF-8 and cannot be a continuation token. The cursor is
    // dropped and the listing starts from the beginning.
    auto rest = adapter_->enumerate(QMPath(), QMCursor(Bytes{0xFF, 0xFE}));
    EXPECT_FALSE(rest.hasMore);
    EXPECT_TRUE(rest.items.empty());
    const auto sent = server_->requests();
    // The prefix ends in a slash, otherwise a sibling such as a/bc would be listed too. The
    // delimiter folds deeper keys into CommonPrefixes.
    EXPECT_EQ(queryOf(sent[0]), "delimiter=%2F&list-type=2&max-keys=1000&prefix=a%2Fb%2F");
    EXPECT_EQ(queryOf(sent[1]), "delimiter=%2F&list-type=2&max-keys=1000");  // no prefix, no token
}

TEST_F(FakeStoreTest, ListsTheVersionsOfExactlyTheObject) {
    start([](const RecordedRequest&) {
        return ok(R"(<ListVersionsResult>
<Version><Key>a.txt</Key><VersionId>2</VersionId><IsLatest>true</IsLatest><Size>5</Size>
  <LastModified>2024-05-02T00:00:00Z</LastModified></Version>
<Version><Key>a.txt</Key><VersionId>1</VersionId><Size>3</Size></Version>
<Version><Key>a.txt.bak</Key><VersionId>9</VersionId><IsLatest>true</IsLatest></Version>
</ListVersionsResult>)");
    });
    const auto versions = adapter_->listVersions(P("/a.txt"));
    // The store filters by prefix only, so a.txt.bak comes back too and has to be dropped by
    // comparing the whole key. A missing date becomes Date{}, and a missing IsLatest means false.
    EXPECT_EQ(versions, (std::vector<QMFileVersion>{{"2", *iso8601::parse("2024-05-02T00:00:00Z"), 5, true},
                                                     {"1", Date{}, 3, false}}));
    EXPECT_EQ(queryOf(server_->requests()[0]), "prefix=a.txt&versions=");

    // Root and mkdir of the root: a bucket check, and nothing.
    adapter_->mkdir(QMPath());
    EXPECT_TRUE(adapter_->stat(QMPath()).isDirectory);
    const auto sent = server_->requests();
    // The version listing and one HEAD for stat. The mkdir in between sent nothing.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].method, "HEAD");
    EXPECT_EQ(pathOf(sent[1]), "/bucket");
}

TEST(S3AdapterTest, DescribesItselfWithoutTheNetwork) {
    S3Adapter adapter({"bucket", "AK", secret, "us-east-1", std::nullopt, false});
    // Capabilities not set here keep their defaults, so the comparison also fails if the adapter
    // claims one more than these.
    QMCapabilities expected;
    expected.supportsRangeRequests = true;
    expected.supportsETag = true;
    expected.supportsVersioning = true;
    // S3 limits a key to 1024 bytes.
    expected.maxPathLength = 1024;
    expected.caseSensitive = true;
    EXPECT_EQ(adapter.capabilities(), expected);
    EXPECT_TRUE(adapter.supportsVersioning());
    // Watching yields no event at all, so changes have to be found by listing.
    EXPECT_FALSE(adapter.watch().next());
    adapter.connect();  // builds the client for AWS; sends nothing
    // The endpoint lacks a scheme, and the problem surfaces as the adapter's own error type.
    EXPECT_THROW(S3Adapter({"bucket", "AK", secret, "us-east-1", "s3.example.com", false}).connect(), QMAdapterError);
}

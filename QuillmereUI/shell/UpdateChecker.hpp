#pragma once
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::http {
class Client;
}

namespace qm::ui {

// The outcome of one check.
struct UpdateCheckResult {
    enum class Kind { upToDate, newerVersion, failed, notConfigured };
    Kind kind = Kind::notConfigured;
    std::string currentVersion;
    std::string latestVersion;  // newerVersion, and upToDate when the feed named one
    std::string pageURL;        // newerVersion: the release's page
    std::string error;          // failed: what went wrong, for the user
};

// One release named by the feed.
struct FeedRelease {
    std::string version;
    std::string pageURL;
};

// The feed is malformed: not the expected document, or a document type declaration.
class UpdateFeedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The update feed is an RSS 2.0 document: every channel item names one release with
// <qm:version> (dotted numbers; namespace kFeedNamespace) and <link> (the release's page):
//
//   <rss version="2.0" xmlns:qm="https://quillmere.app/xmlns/update-feed">
//     <channel><item><qm:version>1.2.0</qm:version><link>https://…/1.2.0</link></item></channel>
//   </rss>
//
// Checking fetches the feed and nothing else: no release is downloaded, opened or run. The feed and
// the pages it names must be https; plain http is accepted only for a loopback host and only when
// allowed (tests).
class UpdateChecker {
public:
    static constexpr const char* kFeedNamespace = "https://quillmere.app/xmlns/update-feed";

    struct Options {
        std::string feedURL;  // empty: no feed configured
        std::string currentVersion;
        bool allowLoopbackHTTP = false;
    };

    explicit UpdateChecker(Options options);
    ~UpdateChecker();

    const Options& options() const { return options_; }

    // Fetches and reads the feed. Blocking: call from a worker. Never throws.
    UpdateCheckResult check();

    // The releases of a feed document, in document order; items without a usable version are left
    // out. Throws UpdateFeedError. Network access, DTDs and entities are never used.
    static std::vector<FeedRelease> parseFeed(const std::string& document);
    // Compares dotted version numbers ("1.2" equals "1.2.0"); nothing when either is not one.
    static std::optional<int> compareVersions(const std::string& a, const std::string& b);
    // Whether a URL may be fetched or offered as a link: https, or http on a loopback host when
    // `allowLoopbackHTTP`.
    static bool isAcceptableURL(const std::string& url, bool allowLoopbackHTTP);

private:
    Options options_;
    std::unique_ptr<http::Client> client_;
};

}  // namespace qm::ui

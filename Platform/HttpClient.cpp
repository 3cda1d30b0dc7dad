/*
 * Carries out blocking HTTP and HTTPS requests with libcurl. perform decides how the server's
 * certificate is judged, then performWith sets up a pooled handle, runs the transfer and turns
 * transport failures into exceptions; an HTTP error status is returned as an ordinary Response.
 * While curl runs, its callbacks share one Transfer, which sends the reply to a file, a reader or
 * memory and records why a callback stopped. Idle handles wait in a pool under mutex_, and the
 * handles of a Client share DNS and TLS session caches. The remaining functions encode and decode
 * URL text and derive key fingerprints.
 */
#include "Platform/HttpClient.hpp"

#include "Platform/Digest.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace qm::http {
namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The function-local static makes curl_global_init run once, even when several threads create
// their first Client at the same time.
void ensureGlobal() { static CurlGlobal g; }

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
    // above 127 become where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
    return std::string(s.substr(a, b - a));
}

// State of one transfer, reached by the callbacks through their user pointer. It borrows the
// request, the reply and the files, so it must not outlive performWith. The flags keep the real
// cause of a stop, because curl itself only reports that a callback refused to go on.
struct Transfer {
    const Request* request = nullptr;
    Response* response = nullptr;
    CURL* curl = nullptr;
    std::size_t maxMemory = 0;
    FILE* out = nullptr;
    // Set when the first body bytes arrive and a destination is chosen; it stays false for an
    // empty reply, which writeEmptyReplyFile relies on.
    bool decided = false;
    bool toFile = false;
    bool toReader = false;
    bool readerRefused = false;
    bool tooLarge = false;
    bool writeFailed = false;
    FILE* in = nullptr;
    std::int64_t inRemaining = 0;
    std::size_t memoryPos = 0;
    // What a body source or a reply reader threw; perform rethrows it.
    std::exception_ptr callbackError;
};

// Opens the reply file for writing: created when missing, emptied only when it has content. An
// already empty file (a freshly made temporary file) is not truncated again: on ext4 a truncation to
// zero makes the close flush the new data at once (auto_da_alloc), which slows large downloads.
FILE* openReplyFile(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_size > 0 && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return nullptr;
    }
    // fdopen does not truncate, whatever its mode says, so the check above alone decides that. On
    // success the FILE owns the descriptor, and fclose closes both.
    FILE* f = ::fdopen(fd, "wb");
    if (!f) ::close(fd);
    return f;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        t->response->headers.clear();  // a new status line (after 100 Continue or a redirect)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->response->headers.emplace(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    }
    return size * n;
}

// Takes a piece of the reply body. Returning anything but the full length makes curl stop with a
// write error, so each refusal first sets the flag or exception that throwIfFailed turns into the
// actual cause.
size_t onWrite(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (!t->decided) {
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        // Only a 2xx body goes to the file or the reader; the file wins when both are set. The
        // body of an error reply is kept in memory instead, so it neither overwrites the caller's
        // file nor reaches the reader as content.
        t->toFile = t->request->responseFile && status >= 200 && status < 300;
        t->toReader = !t->toFile && t->request->responseReader && status >= 200 && status < 300;
        if (t->toFile) {
            t->out = openReplyFile(*t->request->responseFile);
            if (!t->out) {
                t->writeFailed = true;
                return 0;
            }
        }
        t->decided = true;
    }
    t->response->bodyBytes += static_cast<std::int64_t>(len);
    if (t->toFile) {
        if (std::fwrite(data, 1, len, t->out) != len) {
            t->writeFailed = true;
            return 0;
        }
        return len;
    }
    if (t->toReader) {
        try {
            if (!t->request->responseReader(std::string_view(data, len))) {
                t->readerRefused = true;
                return 0;
            }
        } catch (...) {
            // An exception must not pass through curl's C code, so it is kept here and thrown
            // again after the transfer.
            t->callbackError = std::current_exception();
            return 0;
        }
        return len;
    }
    // Checked before appending, so the body in memory never exceeds maxMemory: with a limit of 100
    // and 90 bytes held, a piece of 11 ends the transfer.
    if (t->response->body.size() + len > t->maxMemory) {
        t->tooLarge = true;
        return 0;
    }
    t->response->body.append(data, len);
    return len;
}

// Supplies the next piece of the request body, in the same order of preference as openBody: file,
// source, string. Returning 0 tells curl that the body has ended.
size_t onRead(char* buffer, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t want = size * n;
    if (t->request->bodySource) {
        try {
            return t->request->bodySource(buffer, want);
        } catch (...) {
            t->callbackError = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
    }
    if (t->in) {
        if (t->inRemaining <= 0) return 0;
        // Stops at the end of the slice even when the file goes on after it: with 10 bytes
        // remaining and room for 4096, only 10 are read.
        want = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(want), t->inRemaining));
        size_t got = std::fread(buffer, 1, want, t->in);
        if (got == 0 && want > 0) return CURL_READFUNC_ABORT;  // the file shrank under us
        t->inRemaining -= static_cast<std::int64_t>(got);
        return got;
    }
    const std::string& body = *t->request->body;
    size_t left = body.size() - t->memoryPos;
    size_t k = std::min(left, want);
    std::copy_n(body.data() + t->memoryPos, k, buffer);
    t->memoryPos += k;
    return k;
}

// Rewinds the body when curl has to send it again, for example after a reused connection turned
// out to be closed. A bodySource only hands out its next bytes, so it cannot go back.
int onSeek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || t->request->bodySource) return CURL_SEEKFUNC_CANTSEEK;
    if (t->in) {
        std::int64_t length = t->request->bodyFileLength.value_or(-1);
        // curl counts from the start of the body, not of the file. For a slice of 50 bytes at 100,
        // a seek to 20 goes to 120 in the file and leaves 30 to send.
        if (fseeko(t->in, static_cast<off_t>(t->request->bodyFileOffset + offset), SEEK_SET) != 0)
            return CURL_SEEKFUNC_FAIL;
        if (length >= 0) {
            t->inRemaining = length - offset;
        } else {
            std::error_code ec;
            auto size = static_cast<std::int64_t>(std::filesystem::file_size(*t->request->bodyFile, ec));
            t->inRemaining = size - t->request->bodyFileOffset - offset;
        }
        return CURL_SEEKFUNC_OK;
    }
    t->memoryPos = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    // curl passes downloaded before uploaded, while the request's callback takes the uploaded
    // bytes first. A false from it cancels the transfer, and the resulting error answers true to
    // isAborted.
    if (t->request->progress && !t->request->progress(ulnow, dlnow)) return 1;
    return 0;
}

}  // namespace

bool TransportError::isTimeout() const { return curlCode_ == CURLE_OPERATION_TIMEDOUT; }
// This code also comes from onRead when the body file ends before its promised length, not just
// from a progress callback that cancels.
bool TransportError::isAborted() const { return curlCode_ == CURLE_ABORTED_BY_CALLBACK; }
bool TransportError::isConnectionFailure() const {
    switch (curlCode_) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE: return true;
        default: return false;
    }
}

std::optional<std::string> Response::header(std::string_view name) const {
    auto it = headers.find(lower(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

struct Client::Handle {
    CURL* curl = nullptr;
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
};

// curl names the cache by number, and the remainder picks one of four mutexes. The DNS cache (3)
// uses slot 3, the TLS sessions (4) slot 0 and the share's own data (1) slot 1, so the kinds used
// here do not block one another.
void Client::lockShare(void* user, int data) { static_cast<Client*>(user)->shareLocks_[data % 4].lock(); }
void Client::unlockShare(void* user, int data) { static_cast<Client*>(user)->shareLocks_[data % 4].unlock(); }

namespace {
void shareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    Client::lockShare(user, static_cast<int>(data));
}
void shareUnlock(CURL*, curl_lock_data data, void* user) { Client::unlockShare(user, static_cast<int>(data)); }
}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {
    ensureGlobal();
    CURLSH* sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, shareLock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, shareUnlock);
    // The lock callbacks get this pointer back, so the Client must stay at one address as long as
    // the share exists.
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    share_ = sh;
}

Client::~Client() {
    // The pooled handles go first, because curl refuses to free a share that a handle still uses.
    // Requests must have ended before the Client is destroyed.
    idle_.clear();
    curl_share_cleanup(static_cast<CURLSH*>(share_));
}

std::unique_ptr<Client::Handle> Client::takeHandle() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            // The handle returned last is taken first, as its kept connection is the likeliest to
            // be still open.
            auto h = std::move(idle_.back());
            idle_.pop_back();
            return h;
        }
    }
    auto h = std::make_unique<Handle>();
    h->curl = curl_easy_init();
    if (!h->curl) throw TransportError(CURLE_OUT_OF_MEMORY, "cannot create an HTTP handle");
    return h;
}

void Client::giveBack(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mutex_);
    // At most 16 handles are kept. A further one is destroyed with h, which also closes the
    // connections it holds.
    if (idle_.size() < 16) idle_.push_back(std::move(h));
}

// How one attempt treats the server's certificate: verified against the trusted authorities (the
// default), held to a pinned key, or read unverified so its key can be pinned.
struct Client::TlsMode {
    std::optional<std::string> pinnedKey;  // "sha256//" and padded Base64
    std::string* certificate = nullptr;    // receives the server's certificate (PEM)
};

Response Client::perform(const Request& request) {
    if (!hasHttpScheme(request.url)) throw std::invalid_argument("only http and https URLs are allowed");
    const auto hostPort = hostPortOf(request.url);
    // Pinning needs a pin store, certificate checking switched on and an https address whose host
    // and port can be read. Every other request goes out under the plain options.
    if (!options_.pinnedKeys || !options_.verifyTLS || !hostPort || lower(request.url).rfind("https:", 0) != 0) {
        return performWith(request, {});
    }
    const PinnedKeys& pins = *options_.pinnedKeys;
    if (auto pinned = pins.lookup(*hostPort)) {
        // A stored pin has its algorithm name before the colon and no padding after it, while curl
        // wants padded Base64. A SHA-256 value of 43 characters gets one '=' back, making 44.
        std::string padded = pinned->substr(pinned->find(':') + 1);
        while (padded.size() % 4) padded.push_back('=');
        try {
            return performWith(request, {"sha256//" + padded, nullptr});
        } catch (const TransportError& e) {
            // Only a key mismatch gets the longer explanation, with curl's code kept so that
            // callers can still tell it apart. Other failures pass through unchanged.
            if (e.curlCode() != CURLE_SSL_PINNEDPUBKEYNOTMATCH) throw;
            throw TransportError(e.curlCode(), "the TLS key of " + *hostPort +
                                                   " has changed: it does not match the key pinned in " +
                                                   pins.fileName + " (forget the pin to trust the new key)");
        }
    }
    // First use: the key of the server this very request reached is pinned, whether or not the
    // authorities vouch for its certificate. A server that verifies today and a stranger with a
    // self-signed certificate tomorrow are then told apart by the key, not by the authorities.
    std::string certificate;
    Response response = performWith(request, {std::nullopt, &certificate});
    auto fingerprint = publicKeyFingerprint(certificate);
    if (!fingerprint) throw TransportError(CURLE_SSL_CERTPROBLEM, "cannot read the TLS key of " + *hostPort);
    // Reached only when the transfer completed and its certificate could be read. The HTTP status
    // plays no part: the key is remembered after a 404 as after a 200.
    pins.remember(*hostPort, *fingerprint);
    return response;
}

namespace {

// Where the request goes and how: address, protocols, shared caches, user agent, timeouts, login.
void setConnection(CURL* c, const Request& request, const ClientOptions& options, CURLSH* share) {
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are not followed; the caller gets the 3xx reply with its headers.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (request.pathAsIs) curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    // Keeps curl from using signals for its timeouts, which would be unsuitable in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connectTimeoutSeconds);
    if (request.lowSpeedTimeSeconds > 0) {
        // Less than one byte per second on average for the given time ends the transfer as a
        // timeout, so a stalled connection is dropped while a slow one may go on.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.lowSpeedTimeSeconds);
    }
    if (request.totalTimeoutSeconds > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, request.totalTimeoutSeconds);
    if (request.basicAuth) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(c, CURLOPT_USERNAME, request.basicAuth->first.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, request.basicAuth->second.c_str());
    }
}

// How the server's certificate is checked: by the trusted authorities as the options say, or, with
// a pinned key or when its certificate is to be read, by its key alone.
void setTls(CURL* c, const ClientOptions& options, const std::optional<std::string>& pinnedKey, bool readCertificate) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, options.verifyTLS ? 1L : 0L);
    // The value 2 makes curl compare the certificate's name with the host; 0 turns that comparison
    // off.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, options.verifyTLS ? 2L : 0L);
    if (options.caFile) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile->c_str());
    if (pinnedKey || readCertificate) {
        // The authorities do not vouch for this server; its key does (pinned, or about to be).
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (pinnedKey) curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, pinnedKey->c_str());
    if (readCertificate) {
        curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
        // The certificate is only seen in a full handshake. A reused connection makes none, and a
        // resumed TLS session does not send the certificate again, so both are ruled out for this
        // request.
        curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
}

// The callbacks that take in the reply's headers and body and report progress, and their buffers.
void setReplyCallbacks(CURL* c, const Request& request, Transfer& t) {
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024L * 1024L);
    if (request.progress) {
        // curl does not call the progress function unless this is switched to 0.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    }
}

// What the request sends: a slice of a file (opened here), a source, a string, or nothing.
struct RequestBody {
    std::unique_ptr<FILE, int (*)(FILE*)> file{nullptr, std::fclose};
    std::int64_t size = -1;  // unknown: none, or a source of unknown length
    bool present = false;
    // Sent in chunks: its length is not known beforehand.
    bool chunked() const { return present && size < 0; }
};

RequestBody openBody(const Request& request, Transfer& t) {
    RequestBody body;
    if (request.bodyFile) {
        body.file.reset(std::fopen(request.bodyFile->c_str(), "rb"));
        if (!body.file) throw TransportError(CURLE_READ_ERROR, "cannot read " + request.bodyFile->string());
        std::error_code ec;
        auto fileSize = static_cast<std::int64_t>(std::filesystem::file_size(*request.bodyFile, ec));
        if (ec) throw TransportError(CURLE_READ_ERROR, "cannot read " + request.bodyFile->string());
        // Without a length the slice runs to the end of the file: a file of 1000 bytes with offset
        // 600 sends 400. With offset 600 and length 500 it would end at 1100, so it is refused
        // before anything is sent.
        body.size = request.bodyFileLength.value_or(fileSize - request.bodyFileOffset);
        if (request.bodyFileOffset < 0 || body.size < 0 || request.bodyFileOffset + body.size > fileSize) {
            throw TransportError(CURLE_READ_ERROR, "body slice lies outside " + request.bodyFile->string());
        }
        if (fseeko(body.file.get(), static_cast<off_t>(request.bodyFileOffset), SEEK_SET) != 0) {
            throw TransportError(CURLE_READ_ERROR, "cannot seek in " + request.bodyFile->string());
        }
        // Only borrowed by the transfer: the RequestBody owns the file and must live until curl is
        // done.
        t.in = body.file.get();
        t.inRemaining = body.size;
    } else if (request.bodySource) {
        body.size = request.bodySourceLength.value_or(-1);
    } else if (request.body) {
        body.size = static_cast<std::int64_t>(request.body->size());
    }
    // An empty string or file is still a body, of size 0; a source counts as one even when its
    // length is unknown.
    body.present = body.size >= 0 || request.bodySource;
    return body;
}

// The method, and for a method with a body the callbacks that read and rewind it.
void setMethod(CURL* c, const Request& request, const RequestBody& body, Transfer& t) {
    if (request.method == "HEAD" || request.noResponseBody) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method != "HEAD") {
        if (body.present) {
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            // A size of -1 tells curl that the length is unknown, which goes with the chunked
            // header added in headerList.
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size));
            curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
            curl_easy_setopt(c, CURLOPT_READDATA, &t);
            curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, onSeek);
            curl_easy_setopt(c, CURLOPT_SEEKDATA, &t);
        }
        // Set after UPLOAD, which by itself would send PUT; this replaces just the word, so POST
        // or PROPFIND can use the same way of sending a body.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
}

// The request's own headers and those its body calls for; the caller frees the list.
curl_slist* headerList(const Request& request, const RequestBody& body) {
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        // For curl, "Name:" with nothing after it removes a header, while "Name;" sends it with an
        // empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        headers = curl_slist_append(headers, line.c_str());
    }
    if (body.chunked()) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    // curl adds "Expect: 100-continue" to large uploads; the round trip only costs time here.
    if (body.present) headers = curl_slist_append(headers, "Expect:");
    return headers;
}

void closeReplyFile(Transfer& t) {
    if (t.out) {
        // fclose writes out what is still buffered, so a full disk may show up only here. The
        // result has to be in writeFailed before throwIfFailed looks at it.
        if (std::fclose(t.out) != 0) t.writeFailed = true;
        t.out = nullptr;
    }
}

// The server's certificate (PEM) from the finished transfer, when it handed one over.
void readCertificate(CURL* c, std::string& into) {
    curl_certinfo* chain = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &chain) == CURLE_OK && chain && chain->num_of_certs > 0) {
        // The first entry of the chain is the server's own certificate; the others belong to its
        // issuers. Each field reads "name:content", and the PEM text follows the five characters
        // of "Cert:".
        for (curl_slist* field = chain->certinfo[0]; field; field = field->next) {
            if (std::string_view(field->data).rfind("Cert:", 0) == 0) into = field->data + 5;
        }
    }
}

// Throws what went wrong in the transfer: first what a callback met, then what curl reports.
void throwIfFailed(const Transfer& t, CURLcode rc) {
    // The order matters: when a callback stopped the transfer, rc holds just a general write or
    // abort code, which would hide the recorded cause if it were tested first.
    if (t.callbackError) std::rethrow_exception(t.callbackError);
    if (t.readerRefused) throw TransportError(CURLE_WRITE_ERROR, "the reply body was refused by its reader");
    if (t.tooLarge) throw TransportError(CURLE_WRITE_ERROR, "the reply body is larger than allowed");
    if (t.writeFailed) throw TransportError(CURLE_WRITE_ERROR, "cannot write the reply to the local file");
    if (rc != CURLE_OK) throw TransportError(rc, curl_easy_strerror(rc));
}

// An empty 2xx body still yields an (empty) file.
void writeEmptyReplyFile(const Request& request, const Response& response, const Transfer& t) {
    if (!request.responseFile || !response.ok() || t.decided || request.noResponseBody || request.method == "HEAD") {
        return;
    }
    FILE* f = openReplyFile(*request.responseFile);
    if (!f) throw TransportError(CURLE_WRITE_ERROR, "cannot write the reply to the local file");
    std::fclose(f);
}

}  // namespace

Response Client::performWith(const Request& request, const TlsMode& tls) {
    auto handle = takeHandle();
    CURL* c = handle->curl;
    // Clears the options of the previous request, including pointers to its Transfer, but keeps
    // open connections and caches, which is what makes pooling worthwhile.
    curl_easy_reset(c);

    Response response;
    Transfer t;
    t.request = &request;
    t.response = &response;
    t.curl = c;
    t.maxMemory = options_.maxMemoryBody;

    setConnection(c, request, options_, static_cast<CURLSH*>(share_));
    setTls(c, options_, tls.pinnedKey, tls.certificate != nullptr);
    setReplyCallbacks(c, request, t);
    // If this throws, the handle is destroyed rather than returned to the pool, and no header list
    // exists yet that would need freeing.
    RequestBody body = openBody(request, t);
    setMethod(c, request, body, t);
    curl_slist* headers = headerList(request, body);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    closeReplyFile(t);
    // Status and certificate are read before the handle goes back, since another thread may take
    // and reset it right away.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    if (tls.certificate && rc == CURLE_OK) readCertificate(c, *tls.certificate);
    giveBack(std::move(handle));

    throwIfFailed(t, rc);
    writeEmptyReplyFile(request, response, t);
    return response;
}

std::string percentEncode(std::string_view text, bool keepSlash) {
    return percentEncodeKeeping(text, keepSlash ? "/" : "");
}

// Works on bytes, so each byte of a UTF-8 character gets its own escape: "a b/é" with "/" kept
// becomes "a%20b/%C3%A9". Bytes from 0x80 up are escaped even if listed in keep.
std::string percentEncodeKeeping(std::string_view text, std::string_view keep) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '~';
        if (unreserved || (c < 0x80 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Decodes each escape once and leaves '+' as it is. One malformed escape makes the whole result
// empty-handed: "%41" gives "A", but "%4" and "%zz" give nothing.
std::optional<std::string> percentDecode(std::string_view text) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = val(text[i + 1]), lo = val(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::optional<std::string> hostPortOf(const std::string& url) {
    if (!hasHttpScheme(url)) return std::nullopt;
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* host = nullptr;
    char* port = nullptr;
    std::optional<std::string> out;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        out = std::string(host) + ":" + port;
    }
    curl_free(host);
    curl_free(port);
    return out;
}

std::optional<std::string> publicKeyFingerprint(const std::string& pemCertificate) {
    std::unique_ptr<BIO, int (*)(BIO*)> bio(
        BIO_new_mem_buf(pemCertificate.data(), static_cast<int>(pemCertificate.size())), BIO_free);
    if (!bio) return std::nullopt;
    std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) return std::nullopt;
    unsigned char* der = nullptr;
    // Hashes the encoded public key rather than the whole certificate, so a certificate renewed
    // with the same key keeps its fingerprint. It is also the form curl's "sha256//" pins compare.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
    if (length <= 0) return std::nullopt;
    const std::string digest = platform::sha256(std::string_view(reinterpret_cast<const char*>(der), length));
    OPENSSL_free(der);
    // For a digest of 32 bytes this makes 4 * 11 + 1 = 45 characters: 44 of Base64 and the zero
    // byte EVP_EncodeBlock adds, which the resize then cuts off.
    std::string base64(4 * ((digest.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                        reinterpret_cast<const unsigned char*>(digest.data()), static_cast<int>(digest.size()));
    base64.resize(static_cast<std::size_t>(n));
    while (!base64.empty() && base64.back() == '=') base64.pop_back();
    return "SHA256:" + base64;
}

bool hasHttpScheme(std::string_view url) {
    std::string l = lower(url.substr(0, 8));
    return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
}

}  // namespace qm::http

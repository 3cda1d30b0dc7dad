// Throughput of the content-encryption wrapper and cost of its key derivation, next to OpenSSL's own
// numbers measured in the same run.
//
//   bench_crypto [MiB]        (default 256; files go to $TMPDIR, else /tmp)
//
// Rows:
//   wrapper upload   file -> encrypted block file, through CryptomatorAdapter::upload over an adapter
//                    that accepts the block without copying it
//   wrapper fetch    stored block -> verified plaintext file, through CryptomatorAdapter::fetch
//   EVP in memory    the same AES-256-GCM calls on a buffer in memory, 1 MiB per update
//   plain copy       read + write of the same file in 1 MiB chunks and removal of the copy, no
//                    cipher: the file-system ceiling of any file-to-file path on this machine
//   openssl speed    `openssl speed -evp aes-256-gcm -bytes 1048576` (in memory)
//   openssl enc      `openssl enc -aes-256-ctr` file to file (enc refuses GCM; CTR is GCM's cipher
//                    without the authenticator, so this is the file-to-file class of the tool)
//   scrypt           cscrypt_kdf vs OpenSSL's EVP_KDF "SCRYPT" at N=32768, r=8, p=1, 32 bytes

#include "Platform/Paths.hpp"
#include "Platform/TempFile.hpp"
#include "QuillmereProtocols/Encryption/CryptomatorAdapter.hpp"
#include "QuillmereProtocols/Encryption/Scrypt/Scrypt.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace qm;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Accepts uploads by remembering nothing; serves fetches from a prepared file.
class SinkAdapter : public QMProtocolAdapter {
public:
    std::filesystem::path nextFetch;
    QMCapabilities capabilities() const override { return {}; }
    void connect() override {}
    void disconnect() noexcept override {}
    QMEnumeration enumerate(const QMPath&, const std::optional<QMCursor>&) override { return {}; }
    QMFetchResult fetch(const QMPath&, const std::optional<ByteRange>&) override { return {nextFetch, {}}; }
    QMPutResult upload(const QMPath&, const std::filesystem::path& contents, const std::optional<QMVersion>&) override {
        lastUpload = contents;
        if (keepNext)
            std::filesystem::copy_file(contents, *keepNext, std::filesystem::copy_options::overwrite_existing);
        return {};
    }
    void deleteItem(const QMPath&, const std::optional<QMVersion>&) override {}
    void move(const QMPath&, const QMPath&) override {}
    void mkdir(const QMPath&) override {}
    QMItemMetadata stat(const QMPath&) override { return {}; }
    std::filesystem::path lastUpload;
    std::optional<std::filesystem::path> keepNext;
};

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Bytes per second from the last line of `openssl speed` ("AES-256-GCM  5040504.83k").
double opensslSpeed() {
    std::string out = run("openssl speed -evp aes-256-gcm -bytes 1048576 -seconds 2 2>/dev/null");
    auto pos = out.rfind("AES-256-GCM");
    if (pos == std::string::npos) return 0;
    return std::strtod(out.c_str() + pos + 11, nullptr) * 1000.0;
}

double opensslEnc(const std::filesystem::path& in, const std::filesystem::path& out, std::size_t bytes) {
    std::string cmd = "openssl enc -aes-256-ctr -K " + std::string(64, '0') + " -iv " + std::string(32, '0') +
                      " -in '" + in.string() + "' -out '" + out.string() + "'";
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) {
        auto a = Clock::now();
        if (std::system(cmd.c_str()) != 0) return 0;
        t.push_back(seconds(a, Clock::now()));
    }
    std::filesystem::remove(out);
    return double(bytes) / median(t);
}

double evpInMemory(const Bytes& key, std::size_t bytes) {
    Bytes buf(bytes, 7);
    unsigned char nonce[12] = {}, tag[16];
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) {
        auto a = Clock::now();
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
        int outl = 0;
        for (std::size_t off = 0; off < bytes; off += 1 << 20) {
            EVP_EncryptUpdate(ctx, buf.data() + off, &outl, buf.data() + off,
                              int(std::min<std::size_t>(1 << 20, bytes - off)));
        }
        EVP_EncryptFinal_ex(ctx, tag, &outl);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        EVP_CIPHER_CTX_free(ctx);
        t.push_back(seconds(a, Clock::now()));
    }
    return double(bytes) / median(t);
}

// What moving the bytes alone costs: read the file, write a new one in 1 MiB pieces, remove it.
double plainCopy(const std::filesystem::path& in, std::size_t bytes) {
    std::vector<double> t;
    std::vector<char> buf(1 << 20);
    for (int i = 0; i < 4; ++i) {
        auto out = platform::makeTemporaryFile();
        auto a = Clock::now();
        {
            std::FILE* src = std::fopen(in.c_str(), "rb");
            std::FILE* dst = std::fopen(out.c_str(), "wb");
            std::setvbuf(src, nullptr, _IONBF, 0);
            std::setvbuf(dst, nullptr, _IONBF, 0);
            while (std::size_t n = std::fread(buf.data(), 1, buf.size(), src)) std::fwrite(buf.data(), 1, n, dst);
            std::fclose(src);
            std::fclose(dst);
        }
        std::filesystem::remove(out);
        t.push_back(seconds(a, Clock::now()));
    }
    return double(bytes) / median(t);
}

double opensslScryptSeconds(const Bytes& salt) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
    std::vector<double> t;
    for (int i = 0; i < 7; ++i) {
        EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
        std::string pass = "correct horse battery staple";
        std::uint64_t n = 32768;
        std::uint32_t r = 8, p = 1;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, pass.data(), pass.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
            OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
            OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
            OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
            OSSL_PARAM_construct_end(),
        };
        unsigned char out[32];
        auto a = Clock::now();
        EVP_KDF_derive(ctx, out, sizeof out, params);
        t.push_back(seconds(a, Clock::now()));
        EVP_KDF_CTX_free(ctx);
    }
    EVP_KDF_free(kdf);
    return median(t);
}

double ourScryptSeconds(const Bytes& salt) {
    std::vector<double> t;
    for (int i = 0; i < 7; ++i) {
        auto a = Clock::now();
        CryptomatorAdapter::deriveKey("correct horse battery staple", salt);
        t.push_back(seconds(a, Clock::now()));
    }
    return median(t);
}

void row(const char* name, double rate, double reference) {
    std::printf("| %-34s | %10.1f | %6.2f |\n", name, rate / (1 << 20), reference > 0 ? rate / reference : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const std::size_t bytes = mib << 20;
    const auto dir = platform::temporaryDirectory();

    // The plain file.
    auto plainFile = dir / "qm-bench-plain.bin";
    {
        Bytes chunk(1 << 20);
        std::ofstream out(plainFile, std::ios::binary | std::ios::trunc);
        for (std::size_t i = 0; i < mib; ++i) {
            RAND_bytes(chunk.data(), int(chunk.size()));
            out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size()));
        }
    }
    Bytes key(32);
    RAND_bytes(key.data(), 32);
    auto sink = std::make_shared<SinkAdapter>();
    CryptomatorAdapter adapter(sink, key);
    const QMPath path = QMPath::fromString("/bench.bin");

    // Encryption through the wrapper; the last run's block is kept to be fetched.
    auto blockFile = dir / "qm-bench-block.bin";
    std::vector<double> up;
    for (int i = 0; i < 5; ++i) {
        if (i == 4) sink->keepNext = blockFile;
        auto a = Clock::now();
        adapter.upload(path, plainFile, std::nullopt);
        auto b = Clock::now();
        if (i < 4) up.push_back(seconds(a, b));
    }
    sink->keepNext.reset();

    // Decryption through the wrapper: each run gets a fresh copy of the block as its "download".
    std::vector<double> down;
    for (int i = 0; i < 4; ++i) {
        auto fetched = platform::makeTemporaryFile();
        std::filesystem::copy_file(blockFile, fetched, std::filesystem::copy_options::overwrite_existing);
        sink->nextFetch = fetched;
        auto a = Clock::now();
        auto r = adapter.fetch(path, std::nullopt);
        down.push_back(seconds(a, Clock::now()));
        if (std::filesystem::file_size(r.temporaryURL) != bytes) std::fprintf(stderr, "fetch size mismatch\n");
        std::filesystem::remove(r.temporaryURL);
    }

    const double upRate = double(bytes) / median(up);
    const double downRate = double(bytes) / median(down);
    const double memRate = evpInMemory(key, bytes);
    const double copyRate = plainCopy(plainFile, bytes);
    const double speed = opensslSpeed();
    const double enc = opensslEnc(plainFile, dir / "qm-bench-enc.bin", bytes);

    std::printf("AES-256-GCM, %zu MiB file in %s; ratio = rate / openssl speed\n\n", mib, dir.c_str());
    std::printf("| %-34s | %10s | %6s |\n", "path", "MiB/s", "ratio");
    std::printf("|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(12, '-').c_str(),
                std::string(8, '-').c_str());
    row("wrapper upload (encrypt, file)", upRate, speed);
    row("wrapper fetch (decrypt, file)", downRate, speed);
    row("EVP in memory (1 MiB updates)", memRate, speed);
    row("plain copy (no cipher, file)", copyRate, speed);
    row("openssl speed -evp aes-256-gcm", speed, speed);
    row("openssl enc -aes-256-ctr (file)", enc, speed);
    std::printf("\nfile-to-file: vs openssl enc upload %.2f, fetch %.2f; vs plain copy upload %.2f, fetch %.2f\n",
                upRate / enc, downRate / enc, upRate / copyRate, downRate / copyRate);

    Bytes salt(16);
    RAND_bytes(salt.data(), 16);
    const double ours = ourScryptSeconds(salt);
    const double theirs = opensslScryptSeconds(salt);
    std::printf("\nscrypt N=32768 r=8 p=1, 32 bytes (median of 7)\n\n");
    std::printf("| %-34s | %10s | %6s |\n", "implementation", "ms", "ratio");
    std::printf("|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(12, '-').c_str(),
                std::string(8, '-').c_str());
    std::printf("| %-34s | %10.1f | %6.2f |\n", "cscrypt_kdf", ours * 1000, ours / theirs);
    std::printf("| %-34s | %10.1f | %6.2f |\n", "OpenSSL EVP_KDF SCRYPT", theirs * 1000, 1.0);

    std::filesystem::remove(plainFile);
    std::filesystem::remove(blockFile);
    return 0;
}

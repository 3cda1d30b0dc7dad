// scrypt (RFC 7914) with SHA-256 (FIPS 180-4), HMAC-SHA-256 (RFC 2104) and PBKDF2-HMAC-SHA-256
// (RFC 8018). Everything but cscrypt_kdf has internal linkage, so the primitive names below never
// reach the linker next to OpenSSL's.

#include "QuillmereProtocols/Encryption/Scrypt/Scrypt.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <string.h>

namespace {

// ---- byte order -------------------------------------------------------------------------------

inline std::uint32_t be32dec(const std::uint8_t* p) {
    // Each byte is widened before its shift, as a promoted int could overflow at 24 bits. Bytes 01
    // 02 03 04 give 0x01020304, the order SHA-256 uses.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline void be32enc(std::uint8_t* p, std::uint32_t x) {
    p[0] = std::uint8_t(x >> 24);
    p[1] = std::uint8_t(x >> 16);
    p[2] = std::uint8_t(x >> 8);
    p[3] = std::uint8_t(x);
}
inline void be64enc(std::uint8_t* p, std::uint64_t x) {
    // The high half goes first, so all eight bytes come out in big-endian order, as the SHA-256
    // length field needs.
    be32enc(p, std::uint32_t(x >> 32));
    be32enc(p + 4, std::uint32_t(x));
}
inline std::uint32_t le32dec(const std::uint8_t* p) {
    // The same bytes 01 02 03 04 give 0x04030201 here; scrypt's Salsa20 core reads its words in
    // little-endian order.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline void le32enc(std::uint8_t* p, std::uint32_t x) {
    p[0] = std::uint8_t(x);
    p[1] = std::uint8_t(x >> 8);
    p[2] = std::uint8_t(x >> 16);
    p[3] = std::uint8_t(x >> 24);
}
// For both rotations n must lie between 1 and 31, because a shift by 32 is undefined. The calls
// below pass constants within that range.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Zero-fills memory in a way the compiler may not drop as a dead store.
void secureZero(void* p, std::size_t n) {
    if (p != nullptr && n != 0) ::explicit_bzero(p, n);
}

// ---- SHA-256 ----------------------------------------------------------------------------------

struct SHA256_CTX {
    std::uint32_t state[8];
    std::uint64_t count;  // bits hashed so far
    // Holds the tail of the input that does not yet fill a 64-byte block. Its fill level is not
    // stored but derived from `count`.
    std::uint8_t buf[64];
};

constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Folds one 64-byte block into the running state. The order of calls matters, as each block starts
// from the state the previous one left.
void SHA256_Transform(std::uint32_t state[8], const std::uint8_t block[64]) {
    std::uint32_t W[64];
    for (int i = 0; i < 16; ++i) W[i] = be32dec(block + 4 * i);
    // Stretches the 16 message words to 64, one for each round, so every input bit influences many
    // rounds.
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(W[i - 15], 7) ^ rotr(W[i - 15], 18) ^ (W[i - 15] >> 3);
        const std::uint32_t s1 = rotr(W[i - 2], 17) ^ rotr(W[i - 2], 19) ^ (W[i - 2] >> 10);
        W[i] = W[i - 16] + s0 + W[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const std::uint32_t ch = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + S1 + ch + K[i] + W[i];
        const std::uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = S0 + maj;
        // The working variables shift down by one place, and only e and a receive new values. The
        // assignments must run from h upwards, or a value would be overwritten before it is passed
        // on.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding the starting state back keeps the step from being undone by running the rounds in
    // reverse.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    // The schedule starts with a plain copy of the input, which can be passphrase bytes, so it is
    // wiped from the stack.
    secureZero(W, sizeof W);
}

void SHA256_Init(SHA256_CTX* ctx) {
    static constexpr std::uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(ctx->state, iv, sizeof iv);
    ctx->count = 0;
}

void SHA256_Update(SHA256_CTX* ctx, const void* in, std::size_t len) {
    const auto* src = static_cast<const std::uint8_t*>(in);
    // Bits divided by 8, modulo 64, give the bytes waiting in `buf`. After 70 bytes `count` is
    // 560, so `have` is 6.
    std::size_t have = static_cast<std::size_t>((ctx->count >> 3) & 0x3f);
    ctx->count += static_cast<std::uint64_t>(len) << 3;
    if (have != 0) {
        // Tops up a partial block first. With 60 bytes waiting and 10 arriving, 4 complete the
        // block and the other 6 end up in `buf`; with only 3 arriving, they are stored and the
        // call returns.
        const std::size_t need = 64 - have;
        if (len < need) {
            if (len) std::memcpy(ctx->buf + have, src, len);
            return;
        }
        std::memcpy(ctx->buf + have, src, need);
        SHA256_Transform(ctx->state, ctx->buf);
        src += need;
        len -= need;
    }
    // Whole blocks are hashed straight from the caller's memory without passing through `buf`.
    while (len >= 64) {
        SHA256_Transform(ctx->state, src);
        src += 64;
        len -= 64;
    }
    if (len) std::memcpy(ctx->buf, src, len);
}

void SHA256_Final(std::uint8_t digest[32], SHA256_CTX* ctx) {
    std::uint8_t len[8];
    // The length is saved before padding, because the padding goes through SHA256_Update and would
    // raise `count` itself.
    be64enc(len, ctx->count);
    static constexpr std::uint8_t pad[64] = {0x80};
    const std::size_t have = static_cast<std::size_t>((ctx->count >> 3) & 0x3f);
    // Pads to 56 bytes modulo 64, leaving room for the 8-byte length. With 3 bytes waiting it adds
    // 53; with 60 it adds 60, which spills into a further block. At least one byte is added, so
    // the 0x80 marker is present.
    SHA256_Update(ctx, pad, have < 56 ? 56 - have : 120 - have);
    SHA256_Update(ctx, len, 8);
    for (int i = 0; i < 8; ++i) be32enc(digest + 4 * i, ctx->state[i]);
    // The context is wiped, so it needs SHA256_Init, or a copy from another context, before
    // further use.
    secureZero(ctx, sizeof *ctx);
}

// ---- HMAC-SHA-256 -----------------------------------------------------------------------------

struct HMAC_SHA256_CTX {
    SHA256_CTX ictx;
    SHA256_CTX octx;
};

// Leaves both hashes primed with one block of key material, so a copy of the context can start a
// new message without touching the key again.
void HMAC_SHA256_Init(HMAC_SHA256_CTX* ctx, const void* keyIn, std::size_t keylen) {
    const auto* key = static_cast<const std::uint8_t*>(keyIn);
    std::uint8_t khash[32];
    // A key longer than one block is replaced by its 32-byte hash. A shorter one counts as
    // zero-padded, since the pad bytes past its end stay unchanged. The inner context is only
    // borrowed here and is initialised again below.
    if (keylen > 64) {
        SHA256_Init(&ctx->ictx);
        SHA256_Update(&ctx->ictx, key, keylen);
        SHA256_Final(khash, &ctx->ictx);
        key = khash;
        keylen = 32;
    }
    std::uint8_t pad[64];
    std::memset(pad, 0x36, 64);
    for (std::size_t i = 0; i < keylen; ++i) pad[i] ^= key[i];
    SHA256_Init(&ctx->ictx);
    SHA256_Update(&ctx->ictx, pad, 64);
    std::memset(pad, 0x5c, 64);
    for (std::size_t i = 0; i < keylen; ++i) pad[i] ^= key[i];
    SHA256_Init(&ctx->octx);
    SHA256_Update(&ctx->octx, pad, 64);
    secureZero(khash, sizeof khash);
    secureZero(pad, sizeof pad);
}

void HMAC_SHA256_Update(HMAC_SHA256_CTX* ctx, const void* in, std::size_t len) { SHA256_Update(&ctx->ictx, in, len); }

// Hashes the inner digest under the outer key pad. Both contexts are wiped on the way, so the
// caller has to restore the context before the next message.
void HMAC_SHA256_Final(std::uint8_t digest[32], HMAC_SHA256_CTX* ctx) {
    std::uint8_t ihash[32];
    SHA256_Final(ihash, &ctx->ictx);
    SHA256_Update(&ctx->octx, ihash, 32);
    SHA256_Final(digest, &ctx->octx);
    secureZero(ihash, sizeof ihash);
}

// ---- PBKDF2-HMAC-SHA-256 ----------------------------------------------------------------------

void PBKDF2_SHA256(const std::uint8_t* passwd, std::size_t passwdlen, const std::uint8_t* salt, std::size_t saltlen,
                   std::uint64_t c, std::uint8_t* buf, std::size_t dkLen) {
    HMAC_SHA256_CTX keyed;  // state after the key alone
    HMAC_SHA256_CTX salted;  // state after the key and the salt
    HMAC_SHA256_CTX h;
    std::uint8_t ivec[4], U[32], T[32];

    // The passphrase is hashed into the pads once. Each HMAC below starts from a struct copy of
    // `keyed` or `salted`, which is cheaper than repeating that work.
    HMAC_SHA256_Init(&keyed, passwd, passwdlen);
    salted = keyed;
    HMAC_SHA256_Update(&salted, salt, saltlen);

    for (std::size_t i = 0; i * 32 < dkLen; ++i) {
        // Block numbers start at 1 and are appended to the salt, so each 32-byte output block
        // differs.
        be32enc(ivec, static_cast<std::uint32_t>(i + 1));
        h = salted;
        HMAC_SHA256_Update(&h, ivec, 4);
        HMAC_SHA256_Final(U, &h);
        std::memcpy(T, U, 32);
        // Each further round hashes the previous U and folds it into T. With c = 1, as cscrypt_kdf
        // passes, the loop does not run and T is just the first U.
        for (std::uint64_t j = 2; j <= c; ++j) {
            h = keyed;
            HMAC_SHA256_Update(&h, U, 32);
            HMAC_SHA256_Final(U, &h);
            for (int k = 0; k < 32; ++k) T[k] ^= U[k];
        }
        // The last block may be partial: for dkLen = 40 the second pass copies 8 bytes and drops
        // the other 24.
        const std::size_t clen = dkLen - i * 32 < 32 ? dkLen - i * 32 : 32;
        std::memcpy(buf + i * 32, T, clen);
    }
    secureZero(&keyed, sizeof keyed);
    secureZero(&salted, sizeof salted);
    secureZero(&h, sizeof h);
    secureZero(U, sizeof U);
    secureZero(T, sizeof T);
}

// ---- Salsa20/8 and BlockMix -------------------------------------------------------------------

// B = Salsa20/8(B): four double rounds, then the input words added back.
inline void salsa20_8(std::uint32_t B[16]) {
    std::uint32_t x[16];
    // Works on a copy, since the original words in B are still needed for the final addition.
    std::memcpy(x, B, sizeof x);
    for (int i = 0; i < 8; i += 2) {
        // columns
        x[4] ^= rotl(x[0] + x[12], 7);
        x[8] ^= rotl(x[4] + x[0], 9);
        x[12] ^= rotl(x[8] + x[4], 13);
        x[0] ^= rotl(x[12] + x[8], 18);
        x[9] ^= rotl(x[5] + x[1], 7);
        x[13] ^= rotl(x[9] + x[5], 9);
        x[1] ^= rotl(x[13] + x[9], 13);
        x[5] ^= rotl(x[1] + x[13], 18);
        x[14] ^= rotl(x[10] + x[6], 7);
        x[2] ^= rotl(x[14] + x[10], 9);
        x[6] ^= rotl(x[2] + x[14], 13);
        x[10] ^= rotl(x[6] + x[2], 18);
        x[3] ^= rotl(x[15] + x[11], 7);
        x[7] ^= rotl(x[3] + x[15], 9);
        x[11] ^= rotl(x[7] + x[3], 13);
        x[15] ^= rotl(x[11] + x[7], 18);
        // rows
        x[1] ^= rotl(x[0] + x[3], 7);
        x[2] ^= rotl(x[1] + x[0], 9);
        x[3] ^= rotl(x[2] + x[1], 13);
        x[0] ^= rotl(x[3] + x[2], 18);
        x[6] ^= rotl(x[5] + x[4], 7);
        x[7] ^= rotl(x[6] + x[5], 9);
        x[4] ^= rotl(x[7] + x[6], 13);
        x[5] ^= rotl(x[4] + x[7], 18);
        x[11] ^= rotl(x[10] + x[9], 7);
        x[8] ^= rotl(x[11] + x[10], 9);
        x[9] ^= rotl(x[8] + x[11], 13);
        x[10] ^= rotl(x[9] + x[8], 18);
        x[12] ^= rotl(x[15] + x[14], 7);
        x[13] ^= rotl(x[12] + x[15], 9);
        x[14] ^= rotl(x[13] + x[12], 13);
        x[15] ^= rotl(x[14] + x[13], 18);
    }
    // Without this addition the rounds could be run backwards to recover the input.
    for (int i = 0; i < 16; ++i) B[i] += x[i];
}

// BlockMix with Salsa20/8 over 2*r sub-blocks of 16 words: even-numbered results fill the first half
// of `out`, odd-numbered ones the second half. `X` is 16 words of scratch.
void blockmix_salsa8(const std::uint32_t* in, std::uint32_t* out, std::uint32_t* X, std::size_t r) {
    // The chain starts from the last sub-block; for r = 8 that is number 15, at word 240. `in` and
    // `out` must not overlap, because results are written while later input is still to be read.
    std::memcpy(X, &in[(2 * r - 1) * 16], 64);
    for (std::size_t i = 0; i < 2 * r; i += 2) {
        for (int k = 0; k < 16; ++k) X[k] ^= in[i * 16 + k];
        salsa20_8(X);
        std::memcpy(&out[(i / 2) * 16], X, 64);
        for (int k = 0; k < 16; ++k) X[k] ^= in[(i + 1) * 16 + k];
        salsa20_8(X);
        // For r = 8 and i = 2, the first result goes to slot 1 and this one to slot 9.
        std::memcpy(&out[(r + i / 2) * 16], X, 64);
    }
}

inline void blkxor(std::uint32_t* dst, const std::uint32_t* src, std::size_t words) {
    for (std::size_t i = 0; i < words; ++i) dst[i] ^= src[i];
}

// The first 32-bit word of the last 64-byte sub-block, masked with the low 32 bits of N - 1.
inline std::uint64_t integerify(const std::uint32_t* X, std::size_t r, std::uint64_t N) {
    return X[(2 * r - 1) * 16] & static_cast<std::uint32_t>(N - 1);
}

// ROMix of one 128*r-byte block B in place; XY holds 64*r + 16 words, V 32*r*N words.
void smix(std::uint8_t* B, std::size_t r, std::uint64_t N, std::uint32_t* V, std::uint32_t* XY) {
    // One block counted in 32-bit words: r = 8 gives 256 words, or 1024 bytes.
    const std::size_t words = 32 * r;
    // XY is split into two blocks that take turns as input and output, followed by 16 words of
    // scratch for the mixing.
    std::uint32_t* X = XY;
    std::uint32_t* Y = XY + words;
    std::uint32_t* Z = XY + 2 * words;

    for (std::size_t k = 0; k < words; ++k) X[k] = le32dec(&B[4 * k]);
    // Fills V with the successive states. Two steps per turn let X and Y swap roles without a
    // copy, which needs an even N and leaves the newest state in X.
    for (std::uint64_t i = 0; i < N; i += 2) {
        std::memcpy(&V[i * words], X, words * 4);
        blockmix_salsa8(X, Y, Z, r);
        std::memcpy(&V[(i + 1) * words], Y, words * 4);
        blockmix_salsa8(Y, X, Z, r);
    }
    // The second pass makes N more steps, each mixing in a table entry chosen by the current
    // state. The next index is unknown until the step before it is done, so the whole table has to
    // stay at hand.
    for (std::uint64_t i = 0; i < N; i += 2) {
        std::uint64_t j = integerify(X, r, N);
        blkxor(X, &V[j * words], words);
        blockmix_salsa8(X, Y, Z, r);
        // The index is now taken from Y, which holds the newest state after the first half of the
        // turn.
        j = integerify(Y, r, N);
        blkxor(Y, &V[j * words], words);
        blockmix_salsa8(Y, X, Z, r);
    }
    for (std::size_t k = 0; k < words; ++k) le32enc(&B[4 * k], X[k]);
}

// a * b when it fits in size_t.
bool mulSize(std::uint64_t a, std::uint64_t b, std::size_t* out) {
    // The product goes into a local first, so `out` is written only when the multiplication fits.
    std::size_t r;
    if (a > SIZE_MAX || b > SIZE_MAX ||
        __builtin_mul_overflow(static_cast<std::size_t>(a), static_cast<std::size_t>(b), &r))
        return false;
    *out = r;
    return true;
}

// PBKDF2 numbers its 32-byte output blocks with a 32-bit counter.
constexpr std::uint64_t kMaxPBKDF2Output = 32ull * 0xFFFFFFFFull;

}  // namespace

// Stretches the passphrase and salt into p blocks, mixes each with smix, then uses the mixed
// blocks as the salt for the output. Returns 0 on success and -1 for refused parameters or a
// failed allocation; `buf` is written only in the last derivation, so it is untouched on -1.
extern "C" int cscrypt_kdf(const uint8_t* passwd, size_t passwdlen, const uint8_t* salt, size_t saltlen, uint64_t N,
                           uint32_t r, uint32_t p, uint8_t* buf, size_t buflen) {
    // N & (N - 1) is zero only for powers of two, such as 32768 & 32767. That makes the mask in
    // integerify valid and N even for the paired steps in smix.
    if (N < 2 || (N & (N - 1)) != 0 || r == 0 || p == 0) return -1;

    // Sizes of B (128*r*p), XY (256*r + 64) and V (128*r*N); refuse any that overflows, and outputs
    // longer than PBKDF2's block counter can number.
    std::size_t blockLen, bLen, xyLen, vLen;
    // For N = 32768, r = 8 and p = 1, the block and B take 1024 bytes each, XY 2112, and V
    // 33554432.
    if (!mulSize(128, r, &blockLen) || !mulSize(blockLen, p, &bLen) || !mulSize(256, r, &xyLen) ||
        __builtin_add_overflow(xyLen, std::size_t{64}, &xyLen) || !mulSize(blockLen, N, &vLen))
        return -1;
    if (bLen > kMaxPBKDF2Output || buflen > kMaxPBKDF2Output) return -1;

    auto* B = static_cast<std::uint8_t*>(std::malloc(bLen));
    auto* XY = static_cast<std::uint32_t*>(std::malloc(xyLen));
    auto* V = static_cast<std::uint32_t*>(std::malloc(vLen));
    // Any one of the three may have failed; free accepts null, so the same calls release whichever
    // were obtained.
    if (B == nullptr || XY == nullptr || V == nullptr) {
        if (B) secureZero(B, bLen);
        if (XY) secureZero(XY, xyLen);
        if (V) secureZero(V, vLen);
        std::free(V);
        std::free(XY);
        std::free(B);
        return -1;
    }

    PBKDF2_SHA256(passwd, passwdlen, salt, saltlen, 1, B, bLen);
    // The blocks are mixed one after another and share V and XY. That works because smix refills
    // both before reading them.
    for (std::uint32_t i = 0; i < p; ++i) smix(&B[blockLen * i], r, N, V, XY);
    PBKDF2_SHA256(passwd, passwdlen, B, bLen, 1, buf, buflen);

    // These buffers hold data derived from the passphrase, so they are wiped while still owned,
    // before being returned to the allocator.
    secureZero(V, vLen);
    secureZero(XY, xyLen);
    secureZero(B, bLen);
    std::free(V);
    std::free(XY);
    std::free(B);
    return 0;
}

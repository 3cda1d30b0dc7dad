#pragma once
/*
 * scrypt key derivation (RFC 7914) over its own SHA-256, HMAC-SHA-256 and PBKDF2-HMAC-SHA-256.
 * Self-contained: it needs nothing but the system allocator and memory functions, keeps no global
 * state and may run on several threads at once. Only cscrypt_kdf has external linkage; the
 * primitives are private to this library so their names cannot collide with OpenSSL's.
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Derives buflen bytes from the passphrase and the salt into buf, with the CPU/memory cost N (a
 * power of two, at least 2), the block size r and the parallelism p (both at least 1).
 * Returns 0 on success, -1 when a parameter is refused (including sizes that would overflow) or the
 * working memory (128*r*N + 128*r*p + 256*r + 64 bytes) cannot be allocated; buf is then untouched.
 * Working memory is zero-filled before it is released.
 */
int cscrypt_kdf(const uint8_t* passwd, size_t passwdlen, const uint8_t* salt, size_t saltlen, uint64_t N, uint32_t r,
                uint32_t p, uint8_t* buf, size_t buflen);

#ifdef __cplusplus
}
#endif

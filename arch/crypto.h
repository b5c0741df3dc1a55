// The symmetric primitives every layer shares: SHA-2, HMAC-SHA256, HKDF-SHA512, PBKDF2, system
// randomness, wiping and constant-time comparison. One backend each (OpenSSL's EVP layer; the
// system generator through getrandom), so the secure channel, at-rest sealing, the logon cache,
// the token store and later the S3 signer and the API's TLS agree byte for byte.
//
// Every function is stateless, thread-safe and never throws; a false result means the library
// or the system failed. Pointer arguments documented with a size must point at that many bytes.
#pragma once

#include <initializer_list>

#include "arch/types.h"

namespace vq {

constexpr u64 kSha256Size = 32;
constexpr u64 kSha512Size = 64;
constexpr u64 kHkdfSha512MaxOutput = 255 * kSha512Size;

// A run of bytes fed to a hash or MAC; several runs are processed as their concatenation.
struct ByteRun {
    const void* data;
    u64 length;
};

[[nodiscard]] bool sha256(u8* out /*32*/, std::initializer_list<ByteRun> runs);
[[nodiscard]] bool sha512(u8* out /*64*/, std::initializer_list<ByteRun> runs);
[[nodiscard]] bool hmacSha256(u8* out /*32*/, const u8* key, u64 keyLength,
                              std::initializer_list<ByteRun> runs);
// RFC 5869 with SHA-512. An empty salt is the RFC's default of zeros; outLength at most
// kHkdfSha512MaxOutput.
[[nodiscard]] bool hkdfSha512(u8* out, u64 outLength, const u8* secret, u64 secretLength,
                              const u8* salt, u64 saltLength, const u8* info, u64 infoLength);
// PKCS #5 PBKDF2 with HMAC-SHA256.
[[nodiscard]] bool pbkdf2HmacSha256(u8* out, u64 outLength, const void* password,
                                    u64 passwordLength, const u8* salt, u64 saltLength,
                                    u32 iterations);

// Fills the buffer from the system generator (getrandom); false only when the system fails.
[[nodiscard]] bool systemRandomBytes(void* out, u64 length);

// Comparison whose time does not depend on where the buffers differ.
[[nodiscard]] bool constantTimeEqual(const void* a, const void* b, u64 length);
// Zeroes memory in a way the compiler does not remove.
void secureWipe(void* data, u64 length);

} // namespace vq

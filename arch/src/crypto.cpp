/*
 * Wraps OpenSSL's hashes, HMAC and key derivations, plus system randomness, comparison and wiping,
 * behind small functions. The hashes share one routine and the two derivations another, while HMAC
 * runs its own init, update and final steps. These five take their algorithm from one table filled
 * on first use, and a null entry there makes them return false. A message comes as a list of byte
 * runs fed in order, so callers need not join the pieces first.
 */
#include "arch/crypto.h"

#include <sys/random.h>

#include <cerrno>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace vq {

namespace {

// Fetched once: fetching per call costs more than hashing a short message.
struct Algorithms {
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF* pbkdf2 = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
};

// The static is initialised once even if several threads arrive together. A fetch that failed
// stays null from then on, as nothing here tries it again.
const Algorithms& algorithms() {
    static const Algorithms* a = new Algorithms();  // never freed: used until exit
    return *a;
}

// No output size is passed, so out must have room for the whole digest: 32 bytes for SHA-256, 64
// for SHA-512. An empty list gives the hash of the empty message.
[[nodiscard]] bool digest(const EVP_MD* md, u8* out, std::initializer_list<ByteRun> runs) {
    if (md == nullptr)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
    // After a failed step ok skips the remaining updates, yet control still reaches the free,
    // which accepts a null context.
    for (const ByteRun& run : runs)
        ok = ok && EVP_DigestUpdate(ctx, run.data, run.length) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The array carries no count, so params must finish with an end marker.
[[nodiscard]] bool derive(EVP_KDF* kdf, u8* out, u64 outLength, const OSSL_PARAM* params) {
    if (kdf == nullptr)
        return false;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out, outLength, params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

// OpenSSL takes octet strings through non-const pointers it only reads.
void* readOnly(const void* p) { return const_cast<void*>(p); }

} // namespace

bool sha256(u8* out, std::initializer_list<ByteRun> runs) {
    return digest(algorithms().sha256, out, runs);
}

bool sha512(u8* out, std::initializer_list<ByteRun> runs) {
    return digest(algorithms().sha512, out, runs);
}

bool hmacSha256(u8* out, const u8* key, u64 keyLength, std::initializer_list<ByteRun> runs) {
    if (algorithms().hmac == nullptr)
        return false;
    // EVP_MAC_init takes a null key to mean that the key was set earlier, so an empty key goes in
    // as a non-null pointer with length 0.
    static const u8 kEmpty[1] = {0};
    // The parameter keeps a non-const pointer to this text, hence a local array; the length 0
    // makes OpenSSL measure the string.
    char name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0), OSSL_PARAM_END};
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithms().hmac);
    bool ok = ctx != nullptr &&
              EVP_MAC_init(ctx, keyLength ? key : kEmpty, keyLength, params) == 1;
    for (const ByteRun& run : runs)
        ok = ok && EVP_MAC_update(ctx, static_cast<const u8*>(run.data), run.length) == 1;
    size_t length = 0;
    ok = ok && EVP_MAC_final(ctx, out, &length, kSha256Size) == 1 && length == kSha256Size;
    EVP_MAC_CTX_free(ctx);
    return ok;
}

bool hkdfSha512(u8* out, u64 outLength, const u8* secret, u64 secretLength, const u8* salt,
                u64 saltLength, const u8* info, u64 infoLength) {
    // HKDF can expand to at most 255 hash blocks, for SHA-512 255 * 64 = 16320 bytes.
    if (outLength == 0 || outLength > kHkdfSha512MaxOutput)
        return false;
    static const u8 kEmpty[1] = {0};
    char name[] = "SHA512";
    // Five slots cover the fullest case: digest, key, salt, info and end marker. p advances only
    // past entries written, so a skipped one leaves no gap.
    OSSL_PARAM params[5];
    OSSL_PARAM* p = params;
    *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, name, 0);
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                             readOnly(secretLength ? secret : kEmpty), secretLength);
    // No salt parameter means the RFC's zeros; an empty one would be refused.
    if (saltLength > 0)
        *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, readOnly(salt), saltLength);
    if (infoLength > 0)
        *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, readOnly(info), infoLength);
    *p = OSSL_PARAM_construct_end();
    return derive(algorithms().hkdf, out, outLength, params);
}

bool pbkdf2HmacSha256(u8* out, u64 outLength, const void* password, u64 passwordLength,
                      const u8* salt, u64 saltLength, u32 iterations) {
    static const u8 kEmpty[1] = {0};
    char name[] = "SHA256";
    // The entries below store the addresses of these locals, which therefore have to live until
    // derive returns.
    unsigned int iter = iterations;
    int pkcs5Mode = 1;  // plain PKCS #5: no SP 800-132 minimums on salt and iteration count
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, name, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          readOnly(passwordLength ? password : kEmpty),
                                          passwordLength),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, readOnly(saltLength ? salt : kEmpty),
                                          saltLength),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iter),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5Mode),
        OSSL_PARAM_END};
    return derive(algorithms().pbkdf2, out, outLength, params);
}

// getrandom may deliver fewer bytes than asked, so the loop goes on behind those already filled.
// On false, the front of the buffer may have been written.
bool systemRandomBytes(void* out, u64 length) {
    u8* p = static_cast<u8*>(out);
    while (length > 0) {
        const ssize_t n = getrandom(p, length, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        length -= static_cast<u64>(n);
    }
    return true;
}

// The running time depends on length, not on where the first difference lies.
bool constantTimeEqual(const void* a, const void* b, u64 length) {
    return CRYPTO_memcmp(a, b, length) == 0;
}

// Unlike a plain memset before a free, this call is not dropped by the optimiser as a dead store.
void secureWipe(void* data, u64 length) { OPENSSL_cleanse(data, length); }

} // namespace vq

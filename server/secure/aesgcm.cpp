/*
 * Encrypts or decrypts packets with AES-GCM through one OpenSSL context kept between calls. setKey
 * must succeed first and fixes the direction; seal and open then pass a null cipher and key, which
 * keeps the key schedule and changes only the nonce. Both return false when unkeyed or keyed for
 * the other direction.
 */
#include "server/secure/aesgcm.h"

#include <climits>

#include <openssl/evp.h>

namespace vq {

AesGcm::~AesGcm() { release(); }

void AesGcm::release() {
    if (mContext != nullptr)
        EVP_CIPHER_CTX_free(mContext);
    mContext = nullptr;
}

bool AesGcm::setKey(const u8* key, u32 keyLength, bool encrypt) {
    // The old key goes before the new one is tried, so a failed setKey leaves the object unkeyed.
    release();
    const EVP_CIPHER* cipher = keyLength == 16   ? EVP_aes_128_gcm()
                               : keyLength == 32 ? EVP_aes_256_gcm()
                                                 : nullptr;
    if (cipher == nullptr)
        return false;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr)
        return false;
    const int ok = encrypt ? EVP_EncryptInit_ex(context, cipher, nullptr, key, nullptr)
                           : EVP_DecryptInit_ex(context, cipher, nullptr, key, nullptr);
    if (ok != 1) {
        EVP_CIPHER_CTX_free(context);
        return false;
    }
    mContext = context;
    mEncrypt = encrypt;
    return true;
}

bool AesGcm::seal(u8* out, u8* tag, u32 tagLength, const u8* nonce, const u8* additional,
                  u64 additionalLength, const u8* in, u64 length) {
    // OpenSSL takes lengths as int: 2147483648 would not fit the casts below.
    if (mContext == nullptr || !mEncrypt || length > INT_MAX || additionalLength > INT_MAX)
        return false;
    int n = 0;
    int last = 0;
    // The additional data goes in first, with a null output, and the tag can be fetched only after
    // the final call. A nonce must not repeat under one key, or GCM loses its secrecy and
    // authenticity.
    return EVP_EncryptInit_ex(mContext, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_EncryptUpdate(mContext, nullptr, &n, additional, int(additionalLength)) == 1 &&
           EVP_EncryptUpdate(mContext, out, &n, in, int(length)) == 1 &&
           EVP_EncryptFinal_ex(mContext, out + n, &last) == 1 &&
           EVP_CIPHER_CTX_ctrl(mContext, EVP_CTRL_GCM_GET_TAG, int(tagLength), tag) == 1;
}

bool AesGcm::open(u8* out, const u8* tag, u32 tagLength, const u8* nonce, const u8* additional,
                  u64 additionalLength, const u8* in, u64 length) {
    if (mContext == nullptr || mEncrypt || length > INT_MAX || additionalLength > INT_MAX)
        return false;
    int n = 0;
    int last = 0;
    // The expected tag must be set before the final call, which compares it; out has been written
    // by then.
    return EVP_DecryptInit_ex(mContext, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_DecryptUpdate(mContext, nullptr, &n, additional, int(additionalLength)) == 1 &&
           EVP_DecryptUpdate(mContext, out, &n, in, int(length)) == 1 &&
           EVP_CIPHER_CTX_ctrl(mContext, EVP_CTRL_GCM_SET_TAG, int(tagLength),
                               const_cast<u8*>(tag)) == 1 &&
           EVP_DecryptFinal_ex(mContext, out + n, &last) == 1;
}

} // namespace vq

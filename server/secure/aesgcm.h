// vq::AesGcm: AES-GCM for the data packets over OpenSSL's EVP interface, one direction and key
// per object. The key schedule is made once; each packet only sets its nonce, so a packet costs
// no allocation. Tags may be truncated (the channel uses 12 bytes); input and output may be the
// same buffer, not shifted ones.
//
// Not thread-safe: one connection's sends or receives.
#pragma once

#include "arch/types.h"

struct evp_cipher_ctx_st;

namespace vq {

class AesGcm {
public:
    AesGcm() = default;
    ~AesGcm();
    AesGcm(const AesGcm&) = delete;
    AesGcm& operator=(const AesGcm&) = delete;

    // keyLength 16 or 32; the nonce is 12 bytes. False when the library refuses.
    [[nodiscard]] bool setKey(const u8* key, u32 keyLength, bool encrypt);
    bool isKeyed() const { return mContext != nullptr; }

    [[nodiscard]] bool seal(u8* out, u8* tag, u32 tagLength, const u8* nonce,
                            const u8* additional, u64 additionalLength, const u8* in,
                            u64 length);
    // False when the tag does not match (out then holds unauthenticated bytes: drop them).
    [[nodiscard]] bool open(u8* out, const u8* tag, u32 tagLength, const u8* nonce,
                            const u8* additional, u64 additionalLength, const u8* in,
                            u64 length);

private:
    void release();

    evp_cipher_ctx_st* mContext = nullptr;
    bool mEncrypt = true;
};

} // namespace vq

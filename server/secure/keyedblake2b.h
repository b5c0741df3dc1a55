// vq::KeyedBlake2b: keyed BLAKE2b (RFC 7693, with the salt and personalization of the BLAKE2
// parameter block) through OpenSSL's BLAKE2BMAC.
//
// The library context is made once, when the key is set, and kept: every tag re-initialises it
// from the key it holds, which allocates nothing (duplicating a context would allocate twice a
// packet). The tag size is part of the parameter block, so a 12-byte tag is not a cut 64-byte
// one.
//
// Ownership and threads: owns its context; one thread at a time. The destructor and clear()
// overwrite the key, the salt and the chaining state inside the context before freeing it:
// the library itself wipes only the key.
#pragma once

#include <initializer_list>

#include <openssl/types.h>

#include "arch/crypto.h"
#include "arch/types.h"

namespace vq {

class KeyedBlake2b {
public:
    static constexpr u64 kMaxKeySize = 64;
    static constexpr u64 kMaxSaltSize = 16;
    static constexpr u64 kMaxPersonalizationSize = 16;
    static constexpr u64 kMaxTagSize = 64;

    KeyedBlake2b() = default;
    ~KeyedBlake2b();
    KeyedBlake2b(const KeyedBlake2b&) = delete;
    KeyedBlake2b& operator=(const KeyedBlake2b&) = delete;

    // Makes (or remakes) the context; allocates. Key 1 to 64 bytes, salt and personalization
    // at most 16 (shorter ones are zero-padded, as the parameter block defines), tag 1 to 64.
    // On failure the object is left without a key.
    [[nodiscard]] bool setKey(const u8* key, u64 keyLength, const u8* salt, u64 saltLength,
                              const u8* personalization, u64 personalizationLength,
                              u64 tagSize);

    // The tag of the runs' concatenation into `out` (tagSize bytes). Allocates nothing. False
    // without a key or when the library fails.
    [[nodiscard]] bool tag(u8* out, std::initializer_list<ByteRun> runs);

    bool isKeyed() const { return mContext != nullptr; }
    u64 tagSize() const { return mTagSize; }

    // Wipes and frees the context.
    void clear();

private:
    EVP_MAC_CTX* mContext = nullptr;
    u64 mTagSize = 0;
};

} // namespace vq

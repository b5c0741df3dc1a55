#include "server/secure/keyedblake2b.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace vq {

namespace {

// Fetched once for the process: a fetch per connection would look the name up again.
EVP_MAC* blake2bMac() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "BLAKE2BMAC", nullptr);
    return mac;
}

} // namespace

KeyedBlake2b::~KeyedBlake2b() { clear(); }

void KeyedBlake2b::clear() {
    if (!mContext)
        return;
    // Free wipes only the key copy; a zero key and salt over the real ones, and a final that
    // clears the chaining state, leave nothing of the session behind.
    u8 zeros[kMaxKeySize] = {};
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_SALT, zeros, kMaxSaltSize),
        OSSL_PARAM_construct_end(),
    };
    u8 scratch[kMaxTagSize];
    size_t written = 0;
    if (EVP_MAC_init(mContext, zeros, sizeof(zeros), params))
        (void)EVP_MAC_final(mContext, scratch, &written, sizeof(scratch));
    secureWipe(scratch, sizeof(scratch));
    EVP_MAC_CTX_free(mContext);
    mContext = nullptr;
    mTagSize = 0;
}

bool KeyedBlake2b::setKey(const u8* key, u64 keyLength, const u8* salt, u64 saltLength,
                          const u8* personalization, u64 personalizationLength, u64 tagSize) {
    clear();
    if (keyLength == 0 || keyLength > kMaxKeySize || saltLength > kMaxSaltSize ||
        personalizationLength > kMaxPersonalizationSize || tagSize == 0 || tagSize > kMaxTagSize)
        return false;
    EVP_MAC* mac = blake2bMac();
    if (!mac)
        return false;
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    if (!context)
        return false;

    size_t size = tagSize;
    OSSL_PARAM params[4];
    size_t count = 0;
    params[count++] = OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size);
    if (saltLength > 0)
        params[count++] = OSSL_PARAM_construct_octet_string(
            OSSL_MAC_PARAM_SALT, const_cast<u8*>(salt), saltLength);
    if (personalizationLength > 0)
        params[count++] = OSSL_PARAM_construct_octet_string(
            OSSL_MAC_PARAM_CUSTOM, const_cast<u8*>(personalization), personalizationLength);
    params[count] = OSSL_PARAM_construct_end();
    mContext = context;
    if (!EVP_MAC_init(context, key, keyLength, params) ||
        EVP_MAC_CTX_get_mac_size(context) != tagSize) {
        clear();
        return false;
    }
    mTagSize = tagSize;
    return true;
}

bool KeyedBlake2b::tag(u8* out, std::initializer_list<ByteRun> runs) {
    if (!mContext)
        return false;
    // A null key restarts from the key the context holds.
    if (!EVP_MAC_init(mContext, nullptr, 0, nullptr))
        return false;
    for (const ByteRun& run : runs) {
        if (!EVP_MAC_update(mContext, static_cast<const unsigned char*>(run.data), run.length))
            return false;
    }
    size_t written = 0;
    return EVP_MAC_final(mContext, out, &written, mTagSize) && written == mTagSize;
}

} // namespace vq

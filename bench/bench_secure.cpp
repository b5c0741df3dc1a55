// Protect + unprotect of a full secure data packet (1182-byte payload) per cipher, as the
// secure socket does it (header as additional data, in-place open at the buffer's front),
// beside a reference measured in the same run: the bare OpenSSL EVP loop that does the same
// cryptographic work on the same payload, the way `openssl speed -evp` does (context keyed
// once, a fresh nonce per message). The two alternate in batches, so load on the machine
// falls on both alike.
//
// Counters per benchmark:
//   ns_per_packet / ref_ns_per_packet  one protect plus one unprotect (ours / the reference)
//   MBps / ref_MBps                    payload bytes per second; a packet's 1182 bytes count
//                                      once for its protect plus its unprotect
//   ratio                              ours over the reference (1.0: no overhead)
// The Time column covers both loops and is not the figure.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <crypto++/randpool.h>

#include "server/secure/securekeys.h"
#include "server/secure/securesession.h"

namespace {

constexpr size_t kPayload = 1182;
constexpr int kBatch = 64;
constexpr size_t kPacketSize = vq::kSecureDataHeaderSize + kPayload;

struct Pair {
    std::unique_ptr<vq::SecureConnection> client, server;

    Pair() {
        CryptoPP::RandomPool rng;
        if (!vq::seedRandomPool(rng))
            std::abort();
        vq::IdentityPrivateKey key;
        u8 id[133], cPriv[66], cPub[133], sPriv[66], sPub[133], hash[64];
        if (!vq::generateKeyPair(key, id, rng) ||
            !vq::generateEphemeralKeyPair(cPriv, cPub, rng) ||
            !vq::generateEphemeralKeyPair(sPriv, sPub, rng))
            std::abort();
        rng.GenerateBlock(hash, sizeof(hash));
        client = std::make_unique<vq::SecureConnection>(vq::kSecureRoleClient, 7, id, 2, 31);
        server = std::make_unique<vq::SecureConnection>(vq::kSecureRoleServer, 7, id, 2, 31);
        if (!client->setupKeys(cPriv, sPub, hash) || !server->setupKeys(sPriv, cPub, hash))
            std::abort();
    }
};

// The secure socket's path: wrap into the packet buffer, open it in place.
class OurPacket {
public:
    explicit OurPacket(u32 cipher) : mCipher(cipher) {
        std::memset(mPayload, 0x5c, sizeof(mPayload));
    }

    bool run() {
        mPacket[0] = static_cast<u8>(vq::kSecureDataTypeBase + mCipher);
        mPacket[1] = 7;
        std::memset(mPacket + 2, 0, 16);
        bool ok = mPair.client->encryptPacket(mPacket + vq::kSecureDataHeaderSize, kPayload,
                                              mPacket + 6, mPacket + 2, mPacket, 6, mPayload,
                                              mCipher);
        u8 header[vq::kSecureDataHeaderSize];
        std::memcpy(header, mPacket, sizeof(header));
        const u32 seq = u32(header[2]) | (u32(header[3]) << 8) | (u32(header[4]) << 16) |
                        (u32(header[5]) << 24);
        ok = ok && mPair.server->decryptPacket(mPacket, kPayload, header + 6, seq, header, 6,
                                               mPacket + vq::kSecureDataHeaderSize, nullptr,
                                               mCipher);
        benchmark::DoNotOptimize(mPacket);
        return ok;
    }

private:
    Pair mPair;
    u32 mCipher;
    u8 mPayload[kPayload];
    alignas(16) u8 mPacket[kPacketSize];
};

// --- References: the same work straight through EVP. ---------------------------------------

void nextNonce(u8* nonce, u32* counter) {
    const u32 n = (*counter)++;
    std::memcpy(nonce, &n, sizeof(n));
}

// AES-GCM seal then open of the payload, 6 bytes of additional data, 12-byte tag. With
// `macOnly` (GMAC) the payload is additional data too and nothing is encrypted.
class EvpGcm {
public:
    EvpGcm(const EVP_CIPHER* cipher, bool macOnly) : mMacOnly(macOnly) {
        u8 key[32];
        std::memset(key, 0x11, sizeof(key));
        std::memset(mNonce, 0x22, sizeof(mNonce));
        std::memset(mPacket, 0x5c, sizeof(mPacket));
        mSeal = EVP_CIPHER_CTX_new();
        mOpen = EVP_CIPHER_CTX_new();
        if (!mSeal || !mOpen || !EVP_EncryptInit_ex(mSeal, cipher, nullptr, key, mNonce) ||
            !EVP_DecryptInit_ex(mOpen, cipher, nullptr, key, mNonce))
            std::abort();
    }
    ~EvpGcm() {
        EVP_CIPHER_CTX_free(mSeal);
        EVP_CIPHER_CTX_free(mOpen);
    }
    EvpGcm(const EvpGcm&) = delete;
    EvpGcm& operator=(const EvpGcm&) = delete;

    bool run() {
        nextNonce(mNonce, &mCounter);
        u8* header = mPacket;
        u8* tag = mPacket + 6;
        u8* body = mPacket + vq::kSecureDataHeaderSize;
        int n = 0;
        bool ok = EVP_EncryptInit_ex(mSeal, nullptr, nullptr, nullptr, mNonce) &&
                  EVP_EncryptUpdate(mSeal, nullptr, &n, header, 6);
        if (mMacOnly)
            ok = ok && EVP_EncryptUpdate(mSeal, nullptr, &n, body, kPayload);
        else
            ok = ok && EVP_EncryptUpdate(mSeal, body, &n, body, kPayload);
        ok = ok && EVP_EncryptFinal_ex(mSeal, body, &n) &&
             EVP_CIPHER_CTX_ctrl(mSeal, EVP_CTRL_GCM_GET_TAG, 12, tag);

        ok = ok && EVP_DecryptInit_ex(mOpen, nullptr, nullptr, nullptr, mNonce) &&
             EVP_DecryptUpdate(mOpen, nullptr, &n, header, 6);
        if (mMacOnly)
            ok = ok && EVP_DecryptUpdate(mOpen, nullptr, &n, body, kPayload);
        else
            ok = ok && EVP_DecryptUpdate(mOpen, body, &n, body, kPayload);
        ok = ok && EVP_CIPHER_CTX_ctrl(mOpen, EVP_CTRL_GCM_SET_TAG, 12, tag) &&
             EVP_DecryptFinal_ex(mOpen, body, &n) > 0;
        benchmark::DoNotOptimize(mPacket);
        return ok;
    }

private:
    bool mMacOnly;
    EVP_CIPHER_CTX* mSeal = nullptr;
    EVP_CIPHER_CTX* mOpen = nullptr;
    u8 mNonce[12];
    u32 mCounter = 0;
    alignas(16) u8 mPacket[kPacketSize];
};

// BLAKE2BMAC-96 with key, salt and personalization: tag, then verify by tagging again.
class EvpBlake2bMac {
public:
    EvpBlake2bMac() {
        u8 key[32], salt[16];
        std::memset(key, 0x11, sizeof(key));
        std::memset(salt, 0x33, sizeof(salt));
        std::memset(mPacket, 0x5c, sizeof(mPacket));
        static const char person[] = "qv blake2b tag";
        size_t size = 12;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
            OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_SALT, salt, sizeof(salt)),
            OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_CUSTOM, const_cast<char*>(person),
                                              sizeof(person)),
            OSSL_PARAM_construct_end(),
        };
        mMac = EVP_MAC_fetch(nullptr, "BLAKE2BMAC", nullptr);
        mContext = mMac ? EVP_MAC_CTX_new(mMac) : nullptr;
        if (!mContext || !EVP_MAC_init(mContext, key, sizeof(key), params))
            std::abort();
    }
    ~EvpBlake2bMac() {
        EVP_MAC_CTX_free(mContext);
        EVP_MAC_free(mMac);
    }
    EvpBlake2bMac(const EvpBlake2bMac&) = delete;
    EvpBlake2bMac& operator=(const EvpBlake2bMac&) = delete;

    bool run() {
        u8 expected[12];
        bool ok = tag(mPacket + 6) && tag(expected) &&
                  CRYPTO_memcmp(expected, mPacket + 6, sizeof(expected)) == 0;
        benchmark::DoNotOptimize(mPacket);
        return ok;
    }

private:
    bool tag(u8* out) {
        size_t written = 0;
        return EVP_MAC_init(mContext, nullptr, 0, nullptr) &&
               EVP_MAC_update(mContext, mPacket, 6) &&
               EVP_MAC_update(mContext, mPacket + vq::kSecureDataHeaderSize, kPayload) &&
               EVP_MAC_final(mContext, out, &written, 12);
    }

    EVP_MAC* mMac = nullptr;
    EVP_MAC_CTX* mContext = nullptr;
    alignas(16) u8 mPacket[kPacketSize];
};

// Cipher 2 does no cryptography: its reference is the payload copied in and moved out.
class PlainCopy {
public:
    PlainCopy() { std::memset(mPayload, 0x5c, sizeof(mPayload)); }
    bool run() {
        std::memcpy(mPacket + vq::kSecureDataHeaderSize, mPayload, kPayload);
        std::memmove(mPacket, mPacket + vq::kSecureDataHeaderSize, kPayload);
        benchmark::DoNotOptimize(mPacket);
        return true;
    }

private:
    u8 mPayload[kPayload];
    alignas(16) u8 mPacket[kPacketSize];
};

// --- The measurement. ----------------------------------------------------------------------

template <class Reference>
void measure(benchmark::State& state, u32 cipher, Reference& reference, const char* label) {
    OurPacket ours(cipher);
    using Clock = std::chrono::steady_clock;
    Clock::duration oursTime{}, referenceTime{};
    u64 packets = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        bool ok = true;
        for (int i = 0; i < kBatch; ++i)
            ok = ours.run() && ok;
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            ok = reference.run() && ok;
        const auto t2 = Clock::now();
        if (!ok) {
            state.SkipWithError("packet refused");
            return;
        }
        oursTime += t1 - t0;
        referenceTime += t2 - t1;
        packets += kBatch;
    }
    const double oursNs = std::chrono::duration<double, std::nano>(oursTime).count();
    const double referenceNs = std::chrono::duration<double, std::nano>(referenceTime).count();
    if (packets == 0 || oursNs <= 0 || referenceNs <= 0)
        return;
    const double bytes = static_cast<double>(packets) * kPayload;
    state.counters["ns_per_packet"] = oursNs / static_cast<double>(packets);
    state.counters["ref_ns_per_packet"] = referenceNs / static_cast<double>(packets);
    state.counters["MBps"] = bytes / oursNs * 1e3;
    state.counters["ref_MBps"] = bytes / referenceNs * 1e3;
    state.counters["ratio"] = oursNs / referenceNs;
    state.SetLabel(std::string(label) + "; bytes: one protect + one unprotect per payload");
}

void BM_Aes128Gcm(benchmark::State& state) {
    EvpGcm reference(EVP_aes_128_gcm(), false);
    measure(state, vq::SecureCipher_Aes128Gcm, reference, "cipher 0 vs EVP aes-128-gcm");
}
void BM_Aes256Gcm(benchmark::State& state) {
    EvpGcm reference(EVP_aes_256_gcm(), false);
    measure(state, vq::SecureCipher_Aes256Gcm, reference, "cipher 1 vs EVP aes-256-gcm");
}
void BM_None(benchmark::State& state) {
    PlainCopy reference;
    measure(state, vq::SecureCipher_None, reference, "cipher 2 vs memcpy + memmove");
}
void BM_Aes256Gmac(benchmark::State& state) {
    EvpGcm reference(EVP_aes_256_gcm(), true);
    measure(state, vq::SecureCipher_Aes256Gmac, reference, "cipher 3 vs EVP aes-256-gcm as GMAC");
}
void BM_Blake2b(benchmark::State& state) {
    EvpBlake2bMac reference;
    measure(state, vq::SecureCipher_Blake2b, reference, "cipher 4 vs EVP BLAKE2BMAC");
}
BENCHMARK(BM_Aes128Gcm);
BENCHMARK(BM_Aes256Gcm);
BENCHMARK(BM_None);
BENCHMARK(BM_Aes256Gmac);
BENCHMARK(BM_Blake2b);

} // namespace

/*
 * Plays the secure channel's handshake and packet protection through once between two in-memory
 * ends and gives one yes or no. runSelfTest makes two signed halves, hashes them into the common
 * salt, keys a client and a server connection from the crossed ephemeral pairs, and sends the
 * finished values through passes. Each stage uses what the earlier ones made, so their order is
 * fixed, and the first failure ends the run. The only state kept between runs is the atomic fault
 * setting, which activeFault reads once per run.
 */
#include "server/secure/selftest.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include <crypto++/randpool.h>

#include "arch/byteorder.h"
#include "server/secure/securekeys.h"
#include "server/secure/securesession.h"

namespace vq {

namespace {

std::atomic<SelfTestFault> sFault{SelfTestFault::None};

// A fault set in the process wins over the environment; an unset variable or an unknown text means
// no fault.
SelfTestFault activeFault() {
    const SelfTestFault fault = sFault.load(std::memory_order_relaxed);
    if (fault != SelfTestFault::None)
        return fault;
    const char* env = std::getenv(kSelfTestFaultEnvironment);
    if (!env)
        return SelfTestFault::None;
    if (std::strcmp(env, "signature") == 0)
        return SelfTestFault::Signature;
    if (std::strcmp(env, "client-finished") == 0)
        return SelfTestFault::ClientFinished;
    if (std::strcmp(env, "cipher-packet") == 0)
        return SelfTestFault::CipherPacket;
    return SelfTestFault::None;
}

constexpr u8 kTestConnectionTag = 0xAB;
constexpr u16 kTestProtocolVersion = 2;
// Bits 0 to 4 (1 + 2 + 4 + 8 + 16 = 31), one for each SecureCipher value. This needs protocol
// version 2, as a version-1 connection would keep only bit 0.
constexpr u8 kTestCipherMask = 31;

// One end of the exchange: identity key, ephemeral pair and its signed half of the handshake
// (identity point || ephemeral point || signature of the two).
struct End {
    IdentityPrivateKey identity;
    u8 ephemeralPrivate[kEphemeralPrivateSize] = {};
    u8 message[2 * kPublicPointSize + kSignatureSize] = {};

    // The ends are held by unique pointers, so this also runs on early returns and when an
    // exception unwinds runSelfTest.
    ~End() { secureWipe(ephemeralPrivate, sizeof(ephemeralPrivate)); }
    const u8* identityPoint() const { return message; }
    const u8* ephemeralPoint() const { return message + kPublicPointSize; }

    [[nodiscard]] bool make(CryptoPP::RandomNumberGenerator& rng) {
        // The signature covers both points, so they must be in message before signMessage reads
        // it; && keeps that order.
        return generateKeyPair(identity, message, rng) &&
               generateEphemeralKeyPair(ephemeralPrivate, message + kPublicPointSize, rng) &&
               signMessage(message + 2 * kPublicPointSize, identity, message,
                           2 * kPublicPointSize, rng);
    }
    [[nodiscard]] bool verify(CryptoPP::RandomNumberGenerator& rng) const {
        return verifySignature(identityPoint(), message + 2 * kPublicPointSize, message,
                               2 * kPublicPointSize, rng);
    }
};

// `from` protects the value with the cipher, `to` opens it; true when it came back unchanged.
[[nodiscard]] bool passes(SecureConnection& from, SecureConnection& to, const u8* value, u32 cipher,
                          bool corrupt) {
    u8 packet[kFinishedSize];
    u8 opened[kFinishedSize];
    u8 tag[kSecureTagSize];
    u8 sequence[4];
    bool ok = from.encryptPacket(packet, sizeof(packet), tag, sequence, nullptr, 0, value, cipher);
    // Flips one bit of byte 32 of 64 after the tag was made, so an authenticating cipher must
    // refuse the packet.
    if (ok && corrupt)
        packet[sizeof(packet) / 2] ^= 0x01;
    // The comparison is what proves the round trip under SecureCipher_None, where decryptPacket
    // checks no tag.
    ok = ok &&
         to.decryptPacket(opened, sizeof(opened), tag, loadLe32(sequence), nullptr, 0, packet,
                          nullptr, cipher) &&
         constantTimeEqual(opened, value, kFinishedSize);
    secureWipe(opened, sizeof(opened));
    return ok;
}

[[nodiscard]] bool runSelfTest(SelfTestFault fault) {
    CryptoPP::RandomPool pool;
    if (!seedRandomPool(pool))
        return false;

    auto a = std::make_unique<End>();
    if (!a->make(pool))
        return false;

    // The cookie primitive must run; its output is not compared.
    u8 cookieKey[32];
    u8 cookie[32];
    pool.GenerateBlock(cookieKey, sizeof(cookieKey));
    const bool cookieOk =
        hmacSha256(cookie, cookieKey, sizeof(cookieKey), {{a->message, sizeof(a->message)}});
    secureWipe(cookieKey, sizeof(cookieKey));
    if (!cookieOk)
        return false;

    auto b = std::make_unique<End>();
    if (!b->make(pool))
        return false;

    u8 hash[kHandshakeHashSize];
    if (!sha512(hash, {{a->message, sizeof(a->message)}, {b->message, sizeof(b->message)}}))
        return false;

    // x acts for a and y for b, each given the other's identity point. The roles must differ,
    // since the role picks which implicit IV a side sends with.
    auto x = std::make_unique<SecureConnection>(kSecureRoleClient, kTestConnectionTag,
                                                b->identityPoint(), kTestProtocolVersion,
                                                kTestCipherMask);
    auto y = std::make_unique<SecureConnection>(kSecureRoleServer, kTestConnectionTag,
                                                a->identityPoint(), kTestProtocolVersion,
                                                kTestCipherMask);

    // Done after the hash is taken, so the change bears on the signature check alone. Byte 0 lies
    // in the identity point, which is both the verifying key and signed text.
    if (fault == SelfTestFault::Signature)
        a->message[0] ^= 0x01;
    if (!a->verify(pool) || !b->verify(pool))
        return false;

    if (!x->setupKeys(a->ephemeralPrivate, b->ephemeralPoint(), hash) ||
        !y->setupKeys(b->ephemeralPrivate, a->ephemeralPoint(), hash))
        return false;

    u8 clientFinished[kFinishedSize];
    u8 serverFinished[kFinishedSize];
    if (!x->clientFinished(clientFinished, hash) ||
        !passes(*x, *y, clientFinished, SecureCipher_Aes128Gcm,
                fault == SelfTestFault::ClientFinished))
        return false;
    // The server's value covers the client's message, so the client's value has to exist first.
    if (!y->serverFinished(serverFinished, hash, clientFinished, sizeof(clientFinished)) ||
        !passes(*y, *x, serverFinished, SecureCipher_Aes128Gcm, false))
        return false;
    // AES-128-GCM was already used in both directions above; the other four ciphers run on the
    // same keyed pair.
    for (u32 cipher : {SecureCipher_Aes256Gcm, SecureCipher_None, SecureCipher_Aes256Gmac,
                       SecureCipher_Blake2b}) {
        const bool corrupt =
            fault == SelfTestFault::CipherPacket && cipher == SecureCipher_Aes256Gmac;
        if (!passes(*y, *x, serverFinished, cipher, corrupt))
            return false;
    }
    return true;
}

} // namespace

bool encryptionSelfTest() {
    try {
        return runSelfTest(activeFault());
    } catch (const std::exception&) {
        return false;
    }
}

void setSelfTestFaultForTest(SelfTestFault fault) {
    sFault.store(fault, std::memory_order_relaxed);
}

} // namespace vq

/*
 * Turns the secret agreed in a handshake into the keys of one secure connection, then seals
 * outgoing packets and opens incoming ones. Key derivation must succeed first: both packet calls
 * refuse while mKeyed is false. One send counter numbers the packets of every cipher and feeds the
 * nonce, so a number is not used twice under one key set. Incoming packets pass the cipher mask,
 * the sequence limit and the replay check before any cryptography, and only authenticated ones are
 * recorded for later replay checks. Failed authentications on the receiving side make the sending
 * side jump ahead in its numbering. Nothing here takes a lock.
 */
#include "server/secure/securesession.h"

#include <atomic>
#include <cstring>
#include <exception>

#include <crypto++/hkdf.h>
#include <crypto++/sha.h>

#include "arch/byteorder.h"
#include "arch/clock.h"
#include "arch/log.h"

namespace vq {

namespace {

// Info strings of the key schedule and finished values, and the BLAKE2b personalization. Both
// ends must use the same bytes; the terminating zero byte is part of each.
constexpr char kKey128Label[] = "qv channel aes-128 key.";
constexpr char kServerIvLabel[] = "qv channel implicit iv, server to client";
constexpr char kClientIvLabel[] = "qv channel implicit iv, client to server";
constexpr char kKey256Label[] = "qv channel aes-256 key v2.0";
constexpr char kBlakePersonalization[] = "qv blake2b tag";
constexpr char kClientFinishedLabel[] = "qv client finished label";
constexpr char kServerFinishedLabel[] = "qv server finished label";
// sizeof counts the terminating zero: 23 characters plus one give 24. An edit that changes a
// label's length stops the build, but one that keeps the length does not, and it would still
// change the derived bytes.
static_assert(sizeof(kKey128Label) == 24);
static_assert(sizeof(kServerIvLabel) == 41);
static_assert(sizeof(kClientIvLabel) == 41);
static_assert(sizeof(kKey256Label) == 28);
static_assert(sizeof(kBlakePersonalization) == 15);
static_assert(sizeof(kClientFinishedLabel) == 25);
static_assert(sizeof(kServerFinishedLabel) == 25);

const u8* bytes(const char* s) { return reinterpret_cast<const u8*>(s); }

// Relaxed order is enough, since unique serials need only the atomic add. The first connection
// gets 1.
std::atomic<u64> sNextConnectionSerial{1};

// The text of a failed BLAKE2b call, in the place of a library exception's.
constexpr char kBlakeFailure[] = "the BLAKE2b library call failed";

// True when [a, a+n) and [b, b+n) share bytes without being the same range.
bool partlyOverlaps(const u8* a, const u8* b, u64 n) {
    // The same start is allowed because in-place work is fine. With a at 100 and b at 104, n = 16
    // gives true, while n = 4 gives false because the ranges only touch.
    return a != b && n > 0 && a < b + n && b < a + n;
}

void copyPayload(u8* out, const u8* in, u64 length) {
    // memmove copes with overlapping ranges, so callers need no check of their own. A zero length
    // skips the call, so the pointers do not matter then.
    if (out != in && length > 0)
        std::memmove(out, in, length);
}

// Wipes a scratch buffer when the scope ends, on every path.
class ScratchWipe {
public:
    // Keeps only the pointer, so it must be declared after the buffer it guards: destruction runs
    // in reverse order, and the wipe then happens while the buffer still exists.
    ScratchWipe(void* p, u64 n) : mData(p), mLength(n) {}
    ~ScratchWipe() { secureWipe(mData, mLength); }
    ScratchWipe(const ScratchWipe&) = delete;
    ScratchWipe& operator=(const ScratchWipe&) = delete;

private:
    void* mData;
    u64 mLength;
};

} // namespace

// Bit n of the mask permits cipher number n. 31 permits ciphers 0 to 4; 27 (binary 11011) drops
// cipher 2, the one without authentication; 3 leaves ciphers 0 and 1; 2 leaves cipher 1 alone. An
// unknown level gives 0, which permits nothing.
u8 allowedCipherMask(u32 minCipher) {
    switch (minCipher) {
    case MinCipher_None: return 31;
    case MinCipher_Unencrypted: return 27;
    case MinCipher_Encrypted128: return 3;
    case MinCipher_Encrypted256: return 2;
    default: return 0;
    }
}

const char* minCipherText(u32 minCipher) {
    switch (minCipher) {
    case MinCipher_None: return "none";
    case MinCipher_Unencrypted: return "unencrypted";
    case MinCipher_Encrypted128: return "encrypted128";
    case MinCipher_Encrypted256: return "encrypted256";
    default: return nullptr;
    }
}

bool parseMinCipher(const std::string& text, u32* minCipher) {
    // Relies on the levels being consecutive and on minCipherText having a text for each, because
    // comparing a string with a null pointer is undefined. A new level needs its case there and,
    // if it is the highest, a new loop bound. The match is exact, and *minCipher stays untouched
    // when nothing matches.
    for (u32 level = MinCipher_None; level <= MinCipher_Encrypted256; ++level) {
        if (text == minCipherText(level)) {
            *minCipher = level;
            return true;
        }
    }
    return false;
}

// Protocol version 1 keeps only bit 0 of the mask. A mask of 3 becomes 1, but a mask of 2 becomes
// 0, and such a connection refuses every packet in both directions. The object cannot carry
// packets until setupKeys or deriveKeys has succeeded.
SecureConnection::SecureConnection(u32 role, u8 connectionTag, const u8* peerPublicPoint,
                                   u16 protocolVersion, u8 cipherMask)
    : mRole(role),
      mConnectionTag(connectionTag),
      mCreatedMicros(w4::monotonicMicros()),
      mSerial(sNextConnectionSerial.fetch_add(1, std::memory_order_relaxed)),
      mProtocolVersion(protocolVersion),
      mCipherMask(protocolVersion == 1 ? static_cast<u8>(cipherMask & 1) : cipherMask) {
    publicKeyText(peerPublicPoint, mPeerKeyText);
    std::memset(mKey128, 0, sizeof(mKey128));
    std::memset(mKey256, 0, sizeof(mKey256));
    std::memset(mServerIv, 0, sizeof(mServerIv));
    std::memset(mClientIv, 0, sizeof(mClientIv));
}

SecureConnection::~SecureConnection() {
    secureWipe(mKey128, sizeof(mKey128));
    secureWipe(mKey256, sizeof(mKey256));
    secureWipe(mServerIv, sizeof(mServerIv));
    secureWipe(mClientIv, sizeof(mClientIv));
    // The cipher objects keep their key schedules in blocks that wipe themselves; the BLAKE2b
    // contexts wipe themselves on destruction.
}

bool SecureConnection::setupKeys(const u8* ownEphemeralPrivate, const u8* peerEphemeralPublic,
                                 const u8* salt) {
    // Cleared before the key agreement, so that a failure there leaves the connection refusing
    // packets instead of running on earlier keys.
    mKeyed = false;
    u8 shared[kSharedSecretSize];
    ScratchWipe wipeShared(shared, sizeof(shared));
    if (!agreeSharedSecret(shared, ownEphemeralPrivate, peerEphemeralPublic))
        return false;
    return deriveKeys(shared, salt);
}

// Expects kSharedSecretSize bytes of secret and kHandshakeHashSize bytes of salt. Each output
// comes from its own HKDF-SHA512 run that differs only in label and length, so both ends get equal
// keys only from the same secret and salt. On failure some members may already hold new keys, but
// mKeyed stays false and blocks their use.
bool SecureConnection::deriveKeys(const u8* shared, const u8* salt) {
    mSendCounter = 0;
    mAuthFailures = 0;
    mRingHead = 0;
    mRingCount = 0;
    mHighestSequence = 0;
    mKeyed = false;

    u8 serverIv[kImplicitIvSize];
    u8 clientIv[kImplicitIvSize];
    ScratchWipe wipeServerIv(serverIv, sizeof(serverIv));
    ScratchWipe wipeClientIv(clientIv, sizeof(clientIv));
    try {
        auto derive = [&](u8* out, size_t n, const char* label, size_t labelSize) {
            CryptoPP::HKDF<CryptoPP::SHA512>().DeriveKey(out, n, shared, kSharedSecretSize, salt,
                                                         kHandshakeHashSize, bytes(label),
                                                         labelSize);
        };
        derive(mKey128, sizeof(mKey128), kKey128Label, sizeof(kKey128Label));
        derive(serverIv, sizeof(serverIv), kServerIvLabel, sizeof(kServerIvLabel));
        // Both directions share the same keys, so their nonces must differ even at equal sequence
        // numbers. The top bit of the first IV byte ensures this: clear for the server, set for
        // the client. A derived 0xC5 becomes 0x45 in the server IV, and a derived 0x45 becomes
        // 0xC5 in the client IV.
        serverIv[0] &= 0x7f;
        derive(clientIv, sizeof(clientIv), kClientIvLabel, sizeof(kClientIvLabel));
        clientIv[0] |= 0x80;
        derive(mKey256, sizeof(mKey256), kKey256Label, sizeof(kKey256Label));
        std::memcpy(mServerIv, serverIv, sizeof(serverIv));
        std::memcpy(mClientIv, clientIv, sizeof(clientIv));

        // Every use sets its own nonce; the one given here only satisfies the keying call.
        const u8 zeroNonce[kSecureNonceSize] = {};
        // These two objects serve only the GMAC cipher; the AES-GCM ciphers use the AesGcm objects
        // keyed below.
        mGcm256Enc.SetKeyWithIV(mKey256, sizeof(mKey256), zeroNonce, sizeof(zeroNonce));
        mGcm256Dec.SetKeyWithIV(mKey256, sizeof(mKey256), zeroNonce, sizeof(zeroNonce));

    } catch (const std::exception&) {
        return false;
    }
    if (!mAes128Seal.setKey(mKey128, sizeof(mKey128), true) ||
        !mAes128Open.setKey(mKey128, sizeof(mKey128), false) ||
        !mAes256Seal.setKey(mKey256, sizeof(mKey256), true) ||
        !mAes256Open.setKey(mKey256, sizeof(mKey256), false))
        return false;
    // Both contexts get identical parameters, so a tag made by one end's sending context can be
    // recomputed by the other end's receiving context.
    for (KeyedBlake2b* blake : {&mBlakeSend, &mBlakeReceive}) {
        if (!blake->setKey(mKey256, sizeof(mKey256), mKey128, sizeof(mKey128),
                           bytes(kBlakePersonalization), sizeof(kBlakePersonalization),
                           kSecureTagSize))
            return false;
    }
    // Set last, once every cipher object has its key, so a partly keyed connection is never
    // usable.
    mKeyed = true;
    return true;
}

// HKDF with the 128-bit key as secret and the handshake hash as salt, so the value proves both the
// key and the handshake it belongs to. Needs derived keys. The caller provides kFinishedSize bytes
// at out.
bool SecureConnection::clientFinished(u8* out, const u8* handshakeHash) {
    try {
        CryptoPP::HKDF<CryptoPP::SHA512>().DeriveKey(
            out, kFinishedSize, mKey128, sizeof(mKey128), handshakeHash, kHandshakeHashSize,
            bytes(kClientFinishedLabel), sizeof(kClientFinishedLabel));
        return true;
    } catch (const std::exception& e) {
        QV_LOG_ERROR("Failed to generate client finished message: %s", e.what());
        return false;
    }
}

// Also binds the given message: x is the SHA-512 of the message, y the SHA-512 of handshake hash
// followed by x, and y is the HKDF salt. A change in either input therefore changes the result.
bool SecureConnection::serverFinished(u8* out, const u8* handshakeHash, const u8* message,
                                      u64 length) {
    try {
        u8 x[CryptoPP::SHA512::DIGESTSIZE];
        u8 y[CryptoPP::SHA512::DIGESTSIZE];
        CryptoPP::SHA512 hash;
        // CalculateDigest leaves the hash object restarted, so the updates that follow begin a
        // fresh digest.
        hash.CalculateDigest(x, message, length);
        hash.Update(handshakeHash, kHandshakeHashSize);
        hash.Update(x, sizeof(x));
        hash.Final(y);
        CryptoPP::HKDF<CryptoPP::SHA512>().DeriveKey(out, kFinishedSize, mKey128,
                                                     sizeof(mKey128), y, sizeof(y),
                                                     bytes(kServerFinishedLabel),
                                                     sizeof(kServerFinishedLabel));
        return true;
    } catch (const std::exception& e) {
        QV_LOG_ERROR("Failed to generate server finished message: %s", e.what());
        return false;
    }
}

bool SecureConnection::cipherAllowed(u32 cipher) const {
    // The bound comes first because the mask has 8 bits and a shift by 32 or more would be
    // undefined.
    return cipher < 8 && ((mCipherMask >> cipher) & 1) != 0;
}

// The nonce is the sequence number in 4 little-endian bytes, then the sender's implicit IV.
// Sequence 0x01020304 starts it with 04 03 02 01. Both ends must pick the same IV for a packet, or
// its tag will not match.
void SecureConnection::makeNonce(u8* nonce, u32 sequence, bool sending) const {
    storeLe32(nonce, sequence);
    const bool clientSide = mRole == kSecureRoleClient;
    // A client sends with the client IV and reads the server's; a server the reverse.
    const u8* iv = (clientSide == sending) ? mClientIv : mServerIv;
    std::memcpy(nonce + 4, iv, kImplicitIvSize);
}

bool SecureConnection::encryptPacket(u8* out, u64 length, u8* tag, u8* sequenceOut,
                                     const u8* additionalData, u64 additionalLength,
                                     const u8* payload, u32 cipher) {
    if (!cipherAllowed(cipher) || !mKeyed)
        return false;
    // Refuses instead of wrapping, since a wrapped number would repeat a nonce under the same key.
    // Only new keys restart the counter.
    if (mSendCounter >= kSequenceLimit)
        return false;
    // The jump only goes forward, so it cannot reuse a number. It happens once per key set, as the
    // counter stays at or above the reset point afterwards.
    if (mAuthFailures >= kMaxAuthFailures && mSendCounter < kSequenceResetPoint)
        mSendCounter = kSequenceResetPoint;

    const u32 sequence = static_cast<u32>(mSendCounter);
    if (sequenceOut)
        storeLe32(sequenceOut, sequence);
    // Advanced before the cipher runs, so a failed packet uses up its number and the nonce is not
    // tried again with other data. The receiver accepts gaps.
    ++mSendCounter;

    u8 nonce[kSecureNonceSize];
    ScratchWipe wipeNonce(nonce, sizeof(nonce));
    makeNonce(nonce, sequence, true);

    // The library works in place or on separate buffers, not on shifted ones.
    if (partlyOverlaps(out, payload, length)) {
        std::memmove(out, payload, length);
        payload = out;
    }

    try {
        switch (cipher) {
        case SecureCipher_Aes128Gcm:
        case SecureCipher_Aes256Gcm: {
            AesGcm& gcm = cipher == SecureCipher_Aes128Gcm ? mAes128Seal : mAes256Seal;
            if (!gcm.seal(out, tag, kSecureTagSize, nonce, additionalData, additionalLength,
                          payload, length)) {
                QV_LOG_ERROR("Failed to encrypt packet: the cipher refused it.");
                return false;
            }
            break;
        }
        case SecureCipher_None:
            std::memset(tag, 0, kSecureTagSize);
            copyPayload(out, payload, length);
            break;
        case SecureCipher_Aes256Gmac:
            mGcm256Enc.Resynchronize(nonce, sizeof(nonce));
            // GMAC is GCM with no message: additional data and payload are both fed as
            // authenticated data, so the payload travels in the clear. The length given must be
            // the sum of the two.
            mGcm256Enc.SpecifyDataLengths(additionalLength + length, 0, 0);
            mGcm256Enc.Update(additionalData, additionalLength);
            mGcm256Enc.Update(payload, length);
            mGcm256Enc.TruncatedFinal(tag, kSecureTagSize);
            copyPayload(out, payload, length);
            break;
        case SecureCipher_Blake2b:
            if (!mBlakeSend.tag(tag, {{additionalData, additionalLength}, {payload, length}})) {
                QV_LOG_ERROR("Failed to encrypt packet: %s", kBlakeFailure);
                return false;
            }
            copyPayload(out, payload, length);
            break;
        default:
            QV_LOG_ERROR("Failed to encrypt packet: unknown cipher.");
            return false;
        }
    } catch (const std::exception& e) {
        QV_LOG_ERROR("Failed to encrypt packet: %s", e.what());
        return false;
    }
    return true;
}

// Compares the number with a floor, the highest number noted in the oldest snapshot still inside
// the time window. Late packets above the floor pass, and so does a repeated number above it. Zero
// passes until the first nonzero number has been recorded.
bool SecureConnection::replayAccepts(u64 sequence, u64 now) {
    if (sequence == 0)
        return !mReplayStarted;
    while (mRingCount > 0) {
        const Snapshot& oldest = mReplayRing[mRingHead];
        // A clock reading before the snapshot counts as fresh; without that test the unsigned
        // subtraction would wrap to a huge age and drop it.
        if (now < oldest.micros || now - oldest.micros < kReplayWindowMicros)
            break;
        mRingHead = (mRingHead + 1) % kReplayRingSize;
        --mRingCount;
    }
    if (mRingCount > 0)
        return sequence > mReplayRing[mRingHead].sequence;
    // After a quiet spell no snapshot is left, and only numbers above the highest recorded one
    // pass.
    return sequence > mHighestSequence;
}

void SecureConnection::pushSnapshot(u64 micros, u64 sequence) {
    // A full ring gives up its oldest entry, which moves the replay floor to the next snapshot.
    // The free slot is head plus count, wrapped: in a ring of 8, head 6 and count 3 give slot 1.
    if (mRingCount == kReplayRingSize) {
        mRingHead = (mRingHead + 1) % kReplayRingSize;
        --mRingCount;
    }
    mReplayRing[(mRingHead + mRingCount) % kReplayRingSize] = Snapshot{micros, sequence};
    ++mRingCount;
}

// Call only for authenticated packets, as a recorded number can shut out lower ones.
void SecureConnection::recordAccepted(u64 sequence, u64 now) {
    if (sequence == 0)
        return;
    if (sequence > mHighestSequence)
        mHighestSequence = sequence;
    if (!mReplayStarted) {
        mReplayStarted = true;
        // The first snapshot holds 0, so while it is the oldest every nonzero number passes and
        // early reordering does no harm.
        pushSnapshot(now, 0);
        mLastSnapshotMicros = now;
    } else if (now >= mLastSnapshotMicros && now - mLastSnapshotMicros < kReplaySnapshotMicros) {
        return;
    } else {
        pushSnapshot(mLastSnapshotMicros, mHighestSequence);
        mLastSnapshotMicros = now;
    }
}

void SecureConnection::countAuthFailure() {
    // Stops at the limit, which is all encryptPacket tests for. Good packets do not lower the
    // count; only deriveKeys clears it.
    if (mAuthFailures < kMaxAuthFailures)
        ++mAuthFailures;
}

// On false the caller must ignore out: the AES-GCM path may already have written to it. Refusals
// by mask, limit or replay check have their own counters and do not add to mAuthFailures, so stale
// packets cannot trigger the jump in the send counter.
bool SecureConnection::decryptPacket(u8* out, u64 length, const u8* tag, u32 sequence,
                                     const u8* additionalData, u64 additionalLength,
                                     const u8* input, u64* sequenceOut, u32 cipher) {
    if (!cipherAllowed(cipher) || !mKeyed) {
        counters().add(NetCounter_SecureCipherRefused);
        return false;
    }
    // Stored before the checks below, so the caller learns the number even of a packet refused by
    // them.
    if (sequenceOut)
        *sequenceOut = sequence;
    if (sequence >= kSequenceLimit) {
        counters().add(NetCounter_SecureSequenceBeyondLimit);
        return false;
    }
    const u64 now = w4::monotonicMicros();
    if (!replayAccepts(sequence, now)) {
        counters().add(NetCounter_SecureReplayed);
        return false;
    }

    u8 nonce[kSecureNonceSize];
    ScratchWipe wipeNonce(nonce, sizeof(nonce));
    makeNonce(nonce, sequence, false);

    // Tags are computed into this scratch and compared here: the library's own verify
    // allocates a buffer on every call.
    u8 expected[kSecureTagSize];
    ScratchWipe wipeExpected(expected, sizeof(expected));
    bool ok = false;
    try {
        switch (cipher) {
        case SecureCipher_Aes128Gcm:
        case SecureCipher_Aes256Gcm: {
            if (partlyOverlaps(out, input, length)) {
                std::memmove(out, input, length);
                input = out;
            }
            AesGcm& gcm = cipher == SecureCipher_Aes128Gcm ? mAes128Open : mAes256Open;
            ok = gcm.open(out, tag, kSecureTagSize, nonce, additionalData, additionalLength,
                          input, length);
            break;
        }
        case SecureCipher_None:
            copyPayload(out, input, length);
            ok = true;
            break;
        case SecureCipher_Aes256Gmac:
            mGcm256Dec.Resynchronize(nonce, sizeof(nonce));
            mGcm256Dec.SpecifyDataLengths(additionalLength + length, 0, 0);
            mGcm256Dec.Update(additionalData, additionalLength);
            mGcm256Dec.Update(input, length);
            mGcm256Dec.TruncatedFinal(expected, sizeof(expected));
            ok = constantTimeEqual(expected, tag, sizeof(expected));
            // The payload reaches out only after its tag has matched.
            if (ok)
                copyPayload(out, input, length);
            break;
        case SecureCipher_Blake2b:
            if (!mBlakeReceive.tag(expected,
                                   {{additionalData, additionalLength}, {input, length}})) {
                QV_LOG_COUNTED(counters(), NetCounter_SecureAuthFailed, w4::LogLevel_Error,
                               "Failed to decrypt packet: %s", kBlakeFailure);
                countAuthFailure();
                return false;
            }
            ok = constantTimeEqual(expected, tag, sizeof(expected));
            if (ok)
                copyPayload(out, input, length);
            break;
        default:
            // Reached when the mask permits a number that has no case here; the packet then counts
            // as an authentication failure.
            ok = false;
            break;
        }
    } catch (const std::exception& e) {
        QV_LOG_COUNTED(counters(), NetCounter_SecureAuthFailed, w4::LogLevel_Error,
                       "Failed to decrypt packet: %s", e.what());
        countAuthFailure();
        return false;
    }
    if (!ok) {
        QV_LOG_COUNTED(counters(), NetCounter_SecureAuthFailed, w4::LogLevel_Error,
                       "Failed to authenticate packet.");
        countAuthFailure();
        return false;
    }
    // Nothing authenticates a cipher-2 packet, so it must not move the window: a forged one
    // with a high number would otherwise lock the real peer out.
    if (cipher != SecureCipher_None)
        recordAccepted(sequence, now);
    return true;
}

} // namespace vq

// Session keys and per-packet protection of the secure channel.
//
// Key schedule (HKDF-SHA512, input keying material = the 66-byte ECDH secret, salt = the
// 64-byte handshake hash, info = fixed labels including their zero byte):
//   key128 (16)  serverIv (8, top bit of byte 0 cleared)  clientIv (8, top bit set)  key256 (32)
// Finished values (HKDF-SHA512, 64 bytes, input keying material = key128):
//   client: salt = handshake hash
//   server: salt = SHA-512(handshake hash || SHA-512(client secured message))
//
// Nonce of a packet (12 bytes): u32 sequence number, little-endian || implicit IV of the side
// that sent it. A client-side connection sends with clientIv, a server-side one with serverIv.
//
// Ciphers (all tags 12 bytes):
//   0 AES-128-GCM   payload encrypted, additional data authenticated
//   1 AES-256-GCM   the same with key256
//   2 none          payload in the clear, zero tag, nothing checked
//   3 AES-256-GMAC  payload in the clear; additional data || payload authenticated
//   4 BLAKE2b       payload in the clear; keyed BLAKE2b-96 over additional data || payload
//                   (key key256, salt key128, fixed personalization; one library context
//                   per direction, keyed in setupKeys)
//
// Secure data packet (types 134 to 138; sent under a SecureConnection):
//   offset 0   u8       type: kSecureDataTypeBase + cipher (always the base under version 1)
//   offset 1   u8       connection tag
//   offset 2   u32 LE   sequence number
//   offset 6   u8[12]   authentication tag (zero for cipher 2)
//   offset 18  ...      payload (encrypted under ciphers 0 and 1)
// The additional data is bytes 0 to 5.
#pragma once

#include <array>
#include <string>

#include <crypto++/aes.h>
#include <crypto++/gcm.h>

#include "arch/types.h"
#include "server/net/datagram.h"
#include "server/net/netcounters.h"
#include "server/secure/aesgcm.h"
#include "server/secure/keyedblake2b.h"
#include "server/secure/securekeys.h"

namespace vq {

enum SecureCipher : u32 {
    SecureCipher_Aes128Gcm = 0,
    SecureCipher_Aes256Gcm = 1,
    SecureCipher_None = 2,
    SecureCipher_Aes256Gmac = 3,
    SecureCipher_Blake2b = 4,
    SecureCipher_Count = 5,
};

// Minimum-cipher levels (option texts "none", "unencrypted", "encrypted128", "encrypted256").
enum MinCipher : u32 {
    MinCipher_None = 0,
    MinCipher_Unencrypted = 1,
    MinCipher_Encrypted128 = 2,
    MinCipher_Encrypted256 = 3,
};

// Mask of the ciphers meeting a level: 31, 27, 3, 2; 0 for any other level.
u8 allowedCipherMask(u32 minCipher);
// The level's text, or nullptr for an unknown level; and the reverse (false when unknown).
const char* minCipherText(u32 minCipher);
[[nodiscard]] bool parseMinCipher(const std::string& text, u32* minCipher);

constexpr size_t kSecureTagSize = 12;
constexpr size_t kSecureNonceSize = 12;
constexpr size_t kImplicitIvSize = 8;
constexpr size_t kHandshakeHashSize = 64;
constexpr size_t kFinishedSize = 64;
constexpr u64 kSequenceLimit = 0x80000000ull;        // first sequence number never used
constexpr u64 kSequenceResetPoint = 0x7FFFFC00ull;   // client starts over from here on
constexpr u32 kMaxAuthFailures = 10000;
constexpr size_t kReplayRingSize = 121;
constexpr u64 kReplayWindowMicros = 60000000;
constexpr u64 kReplaySnapshotMicros = 500000;

constexpr u8 kSecureDataTypeBase = DatagramSecureDataFirst;
constexpr size_t kSecureDataTagByteOffset = 1;
constexpr size_t kSecureDataSequenceOffset = 2;
constexpr size_t kSecureDataAuthTagOffset = 6;
constexpr size_t kSecureDataAdditionalSize = 6;
constexpr size_t kSecureDataHeaderSize = SecureDataHeaderSize;
static_assert(kSecureDataAuthTagOffset + kSecureTagSize == kSecureDataHeaderSize,
              "the payload follows the tag");
static_assert(kSecureDataTypeBase + SecureCipher_Count - 1 == DatagramSecureDataLast,
              "one data type per cipher fills the secure data range");

constexpr u32 kSecureRoleServer = 0;
constexpr u32 kSecureRoleClient = 1;

// The state one end keeps for one peer: keys, implicit IVs, keyed cipher objects, the send
// counter and the replay window. Created by the handshake (one heap object per peer, owned by
// the server table or the client through a unique pointer), keyed once with setupKeys, then
// used for the secured handshake messages and every data packet.
//
// Thread: one thread at a time (the engine thread that owns the socket); no lock.
// encryptPacket/decryptPacket allocate nothing. The peer's key text is made once, here; its
// users check it once per connection through serial() (expectedpeerkey.h).
class SecureConnection {
public:
    // A version-1 connection keeps only bit 0 of the mask.
    SecureConnection(u32 role, u8 connectionTag, const u8* peerPublicPoint /*133*/,
                     u16 protocolVersion, u8 cipherMask);
    ~SecureConnection();  // wipes keys and IVs
    SecureConnection(const SecureConnection&) = delete;
    SecureConnection& operator=(const SecureConnection&) = delete;

    // The key schedule; call once after construction. The salt is the handshake hash.
    [[nodiscard]] bool setupKeys(const u8* ownEphemeralPrivate /*66*/,
                                 const u8* peerEphemeralPublic /*133*/, const u8* salt /*64*/);
    // The schedule's second half, from an agreed secret. setupKeys runs it after its ECDH step;
    // tests and fuzz targets key both ends of a connection with fixed bytes through it.
    [[nodiscard]] bool deriveKeys(const u8* sharedSecret /*66*/, const u8* salt /*64*/);

    [[nodiscard]] bool clientFinished(u8* out /*64*/, const u8* handshakeHash /*64*/);
    [[nodiscard]] bool serverFinished(u8* out /*64*/, const u8* handshakeHash /*64*/,
                                      const u8* message, u64 length);

    // Protects `length` payload bytes into `out` (which may be `payload` itself) and writes the
    // tag. The sequence number is written (4 bytes, little-endian) to `sequenceOut` before the
    // additional data is read, so the data path passes the header's sequence field; nullptr
    // when the sequence is not carried. Tag and additional data must not lie inside `out`.
    [[nodiscard]] bool encryptPacket(u8* out, u64 length, u8* tag /*12*/,
                                     u8* sequenceOut /*4, or null*/, const u8* additionalData,
                                     u64 additionalLength, const u8* payload, u32 cipher);

    // Checks the replay window, then verifies (and decrypts) `length` bytes of `input` into
    // `out`, which may overlap `input`. `sequenceOut` (may be null) receives the sequence.
    // Tag and additional data must not lie inside `out`. Cipher-2 packets pass the window
    // check but never move it. Each refusal is counted by reason on the counters record, and
    // the authentication failure's line is written at most once a second.
    [[nodiscard]] bool decryptPacket(u8* out, u64 length, const u8* tag /*12*/, u32 sequence,
                                     const u8* additionalData, u64 additionalLength,
                                     const u8* input, u64* sequenceOut, u32 cipher);

    u32 role() const { return mRole; }
    u8 connectionTag() const { return mConnectionTag; }
    u64 createdMicros() const { return mCreatedMicros; }
    // Unique in the process and never 0, so a caller's cached check of this connection's key
    // cannot be mistaken for one of a later connection at the same address.
    u64 serial() const { return mSerial; }
    const std::string& peerKeyText() const { return mPeerKeyText; }
    u16 protocolVersion() const { return mProtocolVersion; }
    u8 cipherMask() const { return mCipherMask; }
    u64 sendCounter() const { return mSendCounter; }
    u32 authFailures() const { return mAuthFailures; }

    // The record of the socket the connection serves (it outlives the connection), set once
    // the handshake has made it; until then refusals count into NetCounters::shared().
    void setCounters(NetCounters* counters) { mCounters = counters; }
    NetCounters& counters() const { return NetCounters::orShared(mCounters); }

    // Replay window, for tests and diagnostics.
    bool replayStarted() const { return mReplayStarted; }
    u64 highestSequence() const { return mHighestSequence; }
    size_t replaySnapshotCount() const { return mRingCount; }

    // Test seams.
    void setSendCounterForTest(u64 value) { mSendCounter = value; }
    void setAuthFailuresForTest(u32 value) { mAuthFailures = value; }

private:
    struct Snapshot {
        u64 micros;
        u64 sequence;
    };

    bool cipherAllowed(u32 cipher) const;
    void makeNonce(u8* nonce, u32 sequence, bool sending) const;
    [[nodiscard]] bool replayAccepts(u64 sequence, u64 now);
    void recordAccepted(u64 sequence, u64 now);
    void pushSnapshot(u64 micros, u64 sequence);
    void countAuthFailure();

    u32 mRole;
    u8 mConnectionTag;
    u64 mCreatedMicros;
    u64 mSerial;
    std::string mPeerKeyText;
    u16 mProtocolVersion;
    u8 mCipherMask;

    // The data packets' AES-GCM (OpenSSL, the faster at packet sizes); AES-256-GMAC's tags
    // come from Crypto++'s GCM.
    AesGcm mAes128Seal;
    AesGcm mAes128Open;
    AesGcm mAes256Seal;
    AesGcm mAes256Open;
    CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>::Encryption mGcm256Enc;
    CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>::Decryption mGcm256Dec;
    KeyedBlake2b mBlakeSend;
    KeyedBlake2b mBlakeReceive;
    bool mKeyed = false;

    u8 mKey128[16];
    u8 mKey256[32];
    u8 mServerIv[kImplicitIvSize];
    u8 mClientIv[kImplicitIvSize];

    u64 mSendCounter = 0;
    u32 mAuthFailures = 0;
    bool mReplayStarted = false;
    u64 mHighestSequence = 0;
    std::array<Snapshot, kReplayRingSize> mReplayRing{};
    size_t mRingHead = 0;   // index of the oldest snapshot
    size_t mRingCount = 0;
    u64 mLastSnapshotMicros = 0;
    NetCounters* mCounters = nullptr;
};

} // namespace vq

// What a secure connection refuses, counted by reason on the record of the socket it serves,
// and the authentication failure's line written at most once a second however many forged
// packets arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <crypto++/randpool.h>

#include "arch/byteorder.h"
#include "arch/clock.h"
#include "arch/log.h"
#include "server/net/netcounters.h"
#include "server/secure/securekeys.h"
#include "server/secure/securesession.h"
#include "support/logcapture.h"

namespace {

// Each test runs one path: the client end seals a 100-byte packet, the test damages, delays or
// repeats it, and the server end tries to open it. The refusal is then checked through the
// returned bool, the counter record and the connection's own failure count. Both ends read this
// one hand-moved clock, in microseconds, so replay ageing and log throttling depend only on how
// far a test advances it.
std::atomic<u64> sNow{1000000000};
u64 testMonotonic() { return sNow.load(); }

// Two ends of one connection, keyed from a fresh exchange, on a test clock; the receiving
// end counts into `counters`.
class SecureCounters : public ::testing::Test {
protected:
    // An ASSERT that fails here makes gtest skip the test body but still run TearDown, so the test
    // clock is removed either way.
    void SetUp() override {
        sNow = 1000000000;
        w4::setClockSourcesForTest(&testMonotonic, nullptr);
        // The pool has to be seeded before the key pairs and the hash are drawn from it.
        ASSERT_TRUE(vq::seedRandomPool(rng));
        // One private key object serves both calls and is overwritten by the second, because only
        // the two public ids are used below.
        vq::IdentityPrivateKey key;
        u8 clientId[vq::kPublicPointSize], serverId[vq::kPublicPointSize];
        ASSERT_TRUE(vq::generateKeyPair(key, clientId, rng));
        ASSERT_TRUE(vq::generateKeyPair(key, serverId, rng));
        u8 clientPriv[vq::kEphemeralPrivateSize], clientPub[vq::kPublicPointSize];
        u8 serverPriv[vq::kEphemeralPrivateSize], serverPub[vq::kPublicPointSize];
        ASSERT_TRUE(vq::generateEphemeralKeyPair(clientPriv, clientPub, rng));
        ASSERT_TRUE(vq::generateEphemeralKeyPair(serverPriv, serverPub, rng));
        u8 hash[vq::kHandshakeHashSize];
        // Both ends must get this same hash, and each its own private half with the other's public
        // half, or they would derive different keys and nothing would open.
        rng.GenerateBlock(hash, sizeof hash);
        // Every cipher but 4 allowed.
        sender = std::make_unique<vq::SecureConnection>(vq::kSecureRoleClient, 7, serverId, 2, 15);
        receiver = std::make_unique<vq::SecureConnection>(vq::kSecureRoleServer, 7, clientId, 2, 15);
        ASSERT_TRUE(sender->setupKeys(clientPriv, serverPub, hash));
        ASSERT_TRUE(receiver->setupKeys(serverPriv, clientPub, hash));
        receiver->setCounters(&counters);
    }
    void TearDown() override { w4::setClockSourcesForTest(nullptr, nullptr); }

    // A data packet of 100 bytes under the cipher, as the socket lays it out.
    struct Packet {
        u8 bytes[vq::kSecureDataHeaderSize + 100];
        u32 sequence() const { return vq::loadLe32(bytes + vq::kSecureDataSequenceOffset); }
    };
    // Each call uses up the sender's next sequence number, starting at 0, even if the packet is
    // never opened. It checks with EXPECT because ASSERT can't be used in a function that returns
    // a value.
    Packet seal(u32 cipher) {
        Packet p;
        std::memset(p.bytes, 0, sizeof p.bytes);
        // The type byte and the 7 are set before encrypting, since the start of the header goes in
        // as additional authenticated data.
        p.bytes[0] = static_cast<u8>(vq::kSecureDataTypeBase + cipher);
        p.bytes[1] = 7;
        u8 payload[100];
        std::memset(payload, 0x42, sizeof payload);
        EXPECT_TRUE(sender->encryptPacket(p.bytes + vq::kSecureDataHeaderSize, sizeof payload,
                                          p.bytes + vq::kSecureDataAuthTagOffset,
                                          p.bytes + vq::kSecureDataSequenceOffset, p.bytes,
                                          vq::kSecureDataAdditionalSize, payload, cipher));
        return p;
    }
    // The packet is taken by value, so a caller can open the same one again and find it unchanged.
    // A null `at` means the fixture's receiver.
    bool open(Packet p, u32 cipher, vq::SecureConnection* at = nullptr) {
        // The plaintext is written from the start of the packet, over the header, so the tag and
        // the additional data are read from this copy.
        u8 header[vq::kSecureDataHeaderSize];
        std::memcpy(header, p.bytes, sizeof header);
        return (at ? at : receiver.get())
            ->decryptPacket(p.bytes, 100, header + vq::kSecureDataAuthTagOffset, p.sequence(),
                            header, vq::kSecureDataAdditionalSize,
                            p.bytes + vq::kSecureDataHeaderSize, nullptr, cipher);
    }

    CryptoPP::RandomPool rng;
    // Declared before the connections and so destroyed after them, which keeps the receiver's
    // pointer to it valid for the receiver's whole life.
    vq::NetCounters counters;
    std::unique_ptr<vq::SecureConnection> sender, receiver;
};

TEST_F(SecureCounters, EachRefusalCountsItsReason) {
    // Numbers 0 and 1: the second starts the replay window.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(open(seal(vq::SecureCipher_Aes128Gcm), vq::SecureCipher_Aes128Gcm));
    EXPECT_EQ(counters.text(), "");

    struct Row {
        const char* name;
        u32 cipher;
        // The lambdas below capture nothing, which is what lets them convert to this plain
        // function pointer.
        void (*damage)(u8* packet);
        vq::NetCounter counted;
    };
    const Row rows[] = {
        {"payload byte changed", vq::SecureCipher_Aes256Gcm,
         [](u8* p) { p[vq::kSecureDataHeaderSize + 5] ^= 1; }, vq::NetCounter_SecureAuthFailed},
        {"tag byte changed", vq::SecureCipher_Aes256Gmac,
         [](u8* p) { p[vq::kSecureDataAuthTagOffset] ^= 1; }, vq::NetCounter_SecureAuthFailed},
        {"number 0 again", vq::SecureCipher_Aes128Gcm,
         [](u8* p) { vq::storeLe32(p + vq::kSecureDataSequenceOffset, 0); },
         vq::NetCounter_SecureReplayed},
        {"number at the limit", vq::SecureCipher_Aes128Gcm,
         [](u8* p) { vq::storeLe32(p + vq::kSecureDataSequenceOffset, 0x80000000u); },
         vq::NetCounter_SecureSequenceBeyondLimit},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A difference is compared, not a total, because two rows share a reason: the
        // authentication count goes from 0 to 1, then from 1 to 2.
        const u64 before = counters.get(row.counted);
        Packet p = seal(row.cipher);
        // Damage comes after sealing, so the tag no longer matches. The rows that rewrite the
        // number must still count as a sequence refusal, not as a failed authentication.
        row.damage(p.bytes);
        EXPECT_FALSE(open(p, row.cipher));
        EXPECT_EQ(counters.get(row.counted), before + 1) << counters.text();
    }
    // A cipher outside the connection's mask is refused before anything is read.
    Packet p = seal(vq::SecureCipher_Aes128Gcm);
    // The type byte still names the allowed cipher the packet was sealed with, so the refusal
    // comes from the cipher argument alone.
    EXPECT_FALSE(open(p, vq::SecureCipher_Blake2b));
    EXPECT_EQ(counters.text(),
              "secure cipher refused=1, secure sequence beyond limit=1, "
              "secure replayed sequence=1, secure authentication failed=2");
    // Only the first two rows add to this; the replay, limit and cipher refusals leave it alone.
    EXPECT_EQ(receiver->authFailures(), 2u);
}

TEST_F(SecureCounters, ReplayOfAPacketOlderThanTheWindow) {
    ASSERT_TRUE(open(seal(vq::SecureCipher_Aes128Gcm), vq::SecureCipher_Aes128Gcm));  // number 0
    // Kept to be sent twice: accepted now as number 1, then refused once the window has moved past
    // it.
    Packet early = seal(vq::SecureCipher_Aes128Gcm);
    ASSERT_EQ(early.sequence(), 1u);
    ASSERT_TRUE(open(early, vq::SecureCipher_Aes128Gcm));
    // Once the snapshots that let number 1 in have aged out, a later one is the bound.
    for (int i = 0; i < 4; ++i) {
        // The clock moves before each packet, so numbers 2 to 5 arrive one snapshot interval
        // apart.
        sNow += vq::kReplaySnapshotMicros;
        ASSERT_TRUE(open(seal(vq::SecureCipher_Aes128Gcm), vq::SecureCipher_Aes128Gcm));
    }
    sNow += vq::kReplayWindowMicros;
    // Number 6 arrives a full window later and moves the bound past number 1.
    ASSERT_TRUE(open(seal(vq::SecureCipher_Aes128Gcm), vq::SecureCipher_Aes128Gcm));
    EXPECT_FALSE(open(early, vq::SecureCipher_Aes128Gcm));
    EXPECT_EQ(counters.text(), "secure replayed sequence=1");
    // The replayed packet is genuine and unaltered, so its refusal must not show up as an
    // authentication failure.
    EXPECT_EQ(receiver->authFailures(), 0u);
}

TEST_F(SecureCounters, ForgedPacketFloodLogsOnceASecond) {
    qvtest::LogCapture log(w4::LogLevel_Error, qvtest::LogCapture::Add);
    Packet good = seal(vq::SecureCipher_Aes256Gcm);
    good.bytes[vq::kSecureDataHeaderSize] ^= 1;
    // 2.5 seconds of forged packets, 1000 a second.
    for (int i = 0; i < 2500; ++i) {
        // The same forged packet is refused for its tag each time, never as a replay: a failed
        // authentication doesn't mark its number as seen.
        EXPECT_FALSE(open(good, vq::SecureCipher_Aes256Gcm));
        sNow += 1000;
    }
    EXPECT_EQ(counters.get(vq::NetCounter_SecureAuthFailed), 2500u);
    EXPECT_EQ(receiver->authFailures(), 2500u);
    // Packet 0 logs at once, packets 1 to 999 are held back, and packet 1000, one second later,
    // logs with that count. Packet 2000 does the same, and the last 499 are held back with no line
    // to report them.
    const std::vector<std::string> expected = {
        "Failed to authenticate packet.",
        "Failed to authenticate packet. (999 more held back)",
        "Failed to authenticate packet. (999 more held back)",
    };
    EXPECT_EQ(log.texts(w4::LogLevel_Error), expected);
}

TEST_F(SecureCounters, ConnectionWithoutASocketCountsIntoTheSharedRecord) {
    // Null undoes the fixture's setCounters call and sends the counts to the shared record.
    receiver->setCounters(nullptr);
    Packet p = seal(vq::SecureCipher_Aes128Gcm);
    p.bytes[vq::kSecureDataHeaderSize] ^= 1;
    // The shared record outlives a single test and may already hold counts, so only the increase
    // is checked.
    const u64 before = vq::NetCounters::shared().get(vq::NetCounter_SecureAuthFailed);
    EXPECT_FALSE(open(p, vq::SecureCipher_Aes128Gcm));
    EXPECT_EQ(vq::NetCounters::shared().get(vq::NetCounter_SecureAuthFailed), before + 1);
    EXPECT_EQ(counters.text(), "");
}

} // namespace

// Session keys, packet protection and the replay window of the secure channel. The key
// schedule and all five packet forms are checked against python3-cryptography; the replay
// window runs on a test clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <crypto++/randpool.h>

#include "arch/clock.h"
#include "server/secure/securekeys.h"
#include "server/secure/securesession.h"
#include "support/allocationcounter.h"
#include "support/testsupport.h"


namespace {

using Bytes = std::vector<u8>;
using qvtest::hex;
using qvtest::unhex;

// --- Test clock ---------------------------------------------------------------------------
std::atomic<u64> sNow{1000000000};
// The time is in microseconds and stands still until a test moves it.
u64 testMonotonic() { return sNow.load(); }

// The clock is installed for the lifetime of the object, so a test that returns early on a failed
// assertion still removes it. The time itself is not reset: it keeps the value of the previous
// test, and each test must set its own start with at().
class TestClock {
public:
    TestClock() { w4::setClockSourcesForTest(&testMonotonic, nullptr); }
    ~TestClock() { w4::setClockSourcesForTest(nullptr, nullptr); }
    // The cast cuts off fractions, so half a microsecond is added to round instead: 0.6 s must
    // become 600,000 even if the product comes out slightly below. at(1.2) gives 1,001,200,000.
    void at(double seconds) { sNow = kBase + static_cast<u64>(seconds * 1e6 + 0.5); }
    // The test's second 0 lies at 1000 s on the clock, so code that subtracts a minute from the
    // present time stays above zero in unsigned arithmetic.
    static constexpr u64 kBase = 1000000000;
};

// --- A data packet of the wire format -------------------------------------------------------
struct Packet {
    // Room for the 18-byte header and the largest payload of 1182 bytes. The layout is the type at
    // 0, the connection tag at 1, the sequence number at 2 to 5, the authentication tag at 6 to 17
    // and the payload from 18 on. The bytes start uninitialised.
    u8 bytes[1200];
    u64 payloadLength = 0;
    u64 size() const { return vq::kSecureDataHeaderSize + payloadLength; }
    // The type byte is 134 plus the cipher number, so 136 announces cipher 2.
    u32 cipher() const { return bytes[0] - vq::kSecureDataTypeBase; }
    u32 sequence() const {
        // The number is little-endian: 1000 stands on the wire as E8 03 00 00.
        return u32(bytes[2]) | (u32(bytes[3]) << 8) | (u32(bytes[4]) << 16) |
               (u32(bytes[5]) << 24);
    }
};

// Builds a data packet the way the secure socket does: header, sequence written into the
// header, header as additional data.
bool wrap(vq::SecureConnection& c, Packet& p, const u8* payload, u64 length, u32 cipher) {
    p.bytes[0] = static_cast<u8>(vq::kSecureDataTypeBase + cipher);
    p.bytes[1] = c.connectionTag();
    // This clears the sequence number and the authentication tag, which encryptPacket then fills
    // in.
    std::memset(p.bytes + 2, 0, 16);
    p.payloadLength = length;
    // The sequence pointer aims into the header that is also the additional data. encryptPacket
    // must therefore write the number before it authenticates the header, or the receiver would
    // check different bytes.
    return c.encryptPacket(p.bytes + vq::kSecureDataHeaderSize, length, p.bytes + 6, p.bytes + 2,
                           p.bytes, vq::kSecureDataAdditionalSize, payload, cipher);
}

// Opens a received packet in place: payload to the front of the buffer, header copied first.
bool unwrap(vq::SecureConnection& c, u8* buffer, u64 size, u64* sequence = nullptr) {
    u8 header[vq::kSecureDataHeaderSize];
    // The payload is written to the front of the buffer, over the header, so the header has to be
    // saved before decryption. A packet can be opened only once; tests that need it again work on
    // a copy.
    std::memcpy(header, buffer, sizeof(header));
    const u32 seq = u32(header[2]) | (u32(header[3]) << 8) | (u32(header[4]) << 16) |
                    (u32(header[5]) << 24);
    // The size must be at least that of the header, since the unsigned subtraction would wrap
    // otherwise. The output lies 18 bytes before the input in the same buffer, so decryption has
    // to cope with this overlap.
    return c.decryptPacket(buffer, size - vq::kSecureDataHeaderSize, header + 6, seq, header,
                           vq::kSecureDataAdditionalSize, buffer + vq::kSecureDataHeaderSize,
                           sequence, header[0] - vq::kSecureDataTypeBase);
}

// Holds both ends of one channel as they stand right after a handshake, without running one: the
// keys and the handshake hash are made here and given to both sides. The default is version 2 with
// all five ciphers allowed.
class SecureSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vq::seedRandomPool(rng));
        makePair(version, mask);
    }

    // May be called again within a test. It replaces both ends, so counters, failure counts and
    // replay windows start afresh under new keys.
    void makePair(u16 v, u8 m) {
        ASSERT_TRUE(vq::generateKeyPair(clientKey, clientId, rng));
        ASSERT_TRUE(vq::generateKeyPair(serverKey, serverId, rng));
        ASSERT_TRUE(vq::generateEphemeralKeyPair(clientPriv, clientPub, rng));
        ASSERT_TRUE(vq::generateEphemeralKeyPair(serverPriv, serverPub, rng));
        // The connections derive this secret on their own; the copy here is for the python check
        // of the key schedule.
        ASSERT_TRUE(vq::agreeSharedSecret(shared, clientPriv, serverPub));
        // Random bytes take the place of a real handshake hash. What matters is that both ends get
        // the same ones.
        rng.GenerateBlock(hash, sizeof(hash));
        // Each end is given the identity of the other, and both carry the connection tag 0x5A that
        // wrap puts in the header.
        client = std::make_unique<vq::SecureConnection>(vq::kSecureRoleClient, 0x5A, serverId,
                                                        v, m);
        server = std::make_unique<vq::SecureConnection>(vq::kSecureRoleServer, 0x5A, clientId,
                                                        v, m);
        ASSERT_TRUE(client->setupKeys(clientPriv, serverPub, hash));
        ASSERT_TRUE(server->setupKeys(serverPriv, clientPub, hash));
    }

    Bytes randomPayload(size_t n) {
        Bytes b(n);
        rng.GenerateBlock(b.data(), n);
        return b;
    }

    // Sends one packet from `from` and returns whether `to` accepted it.
    bool deliver(vq::SecureConnection& from, vq::SecureConnection& to, u32 cipher,
                 size_t length = 100) {
        Bytes payload = randomPayload(length);
        Packet p;
        // False can mean that the sender refused to seal the packet or that the receiver refused
        // to open it. Tests that must tell these apart use wrap and unwrap directly or look at the
        // counters.
        if (!wrap(from, p, payload.data(), length, cipher))
            return false;
        if (!unwrap(to, p.bytes, p.size()))
            return false;
        // After unwrap the payload stands at the front of the packet, so it is compared from byte
        // 0 and not from byte 18.
        return length == 0 || std::memcmp(p.bytes, payload.data(), length) == 0;
    }

    CryptoPP::RandomPool rng;
    u16 version = 2;
    u8 mask = 31;
    vq::IdentityPrivateKey clientKey, serverKey;
    u8 clientId[133], serverId[133];
    u8 clientPriv[66], clientPub[133], serverPriv[66], serverPub[133];
    u8 shared[66];
    u8 hash[64];
    std::unique_ptr<vq::SecureConnection> client, server;
};

// Bit n of the mask allows cipher n. 31 is binary 11111 and allows all five, 27 is 11011 and
// leaves out cipher 2, 3 allows ciphers 0 and 1, and 2 allows cipher 1 alone. Unknown levels get
// mask 0, which allows nothing, and have no text.
TEST(CipherLevels, MasksAndTexts) {
    struct Case {
        u32 level;
        u8 mask;
        const char* text;
    } cases[] = {{0, 31, "none"}, {1, 27, "unencrypted"}, {2, 3, "encrypted128"},
                 {3, 2, "encrypted256"}, {4, 0, nullptr}, {0xFFFFFFFF, 0, nullptr}};
    for (const Case& c : cases) {
        EXPECT_EQ(vq::allowedCipherMask(c.level), c.mask) << c.level;
        if (c.text) {
            EXPECT_STREQ(vq::minCipherText(c.level), c.text);
            u32 parsed = 99;
            ASSERT_TRUE(vq::parseMinCipher(c.text, &parsed));
            EXPECT_EQ(parsed, c.level);
        } else {
            EXPECT_EQ(vq::minCipherText(c.level), nullptr);
        }
    }
    // The texts are matched with their case, and a refused text leaves the output as it was.
    u32 parsed = 7;
    EXPECT_FALSE(vq::parseMinCipher("Encrypted128", &parsed));
    EXPECT_FALSE(vq::parseMinCipher("", &parsed));
    EXPECT_EQ(parsed, 7u);
}

TEST_F(SecureSession, ConstructionStoresPeerAndMask) {
    std::string text;
    vq::publicKeyText(serverId, text);
    EXPECT_EQ(client->peerKeyText(), text);
    EXPECT_EQ(client->role(), vq::kSecureRoleClient);
    EXPECT_EQ(client->connectionTag(), 0x5A);
    EXPECT_EQ(client->protocolVersion(), 2);
    EXPECT_EQ(client->cipherMask(), 31);
    EXPECT_EQ(client->sendCounter(), 0u);
    EXPECT_EQ(client->authFailures(), 0u);

    // Version 1 knows cipher 0 only, so the requested mask of 31 shrinks to 1.
    vq::SecureConnection v1(vq::kSecureRoleServer, 1, clientId, 1, 31);
    EXPECT_EQ(v1.cipherMask(), 1);
}

TEST_F(SecureSession, EveryCipherRoundTripsBothWaysWithTheLargestPayload) {
    for (u32 cipher = 0; cipher < vq::SecureCipher_Count; ++cipher) {
        for (size_t length : {size_t(0), size_t(1), size_t(1182)}) {
            EXPECT_TRUE(deliver(*client, *server, cipher, length)) << cipher << "/" << length;
            EXPECT_TRUE(deliver(*server, *client, cipher, length)) << cipher << "/" << length;
        }
    }
    EXPECT_EQ(client->authFailures(), 0u);
    EXPECT_EQ(server->authFailures(), 0u);
    // Five ciphers with three lengths each make 15 packets from this end. Numbering starts at 0
    // and runs on across ciphers.
    EXPECT_EQ(client->sendCounter(), 15u);
}

TEST_F(SecureSession, EncryptedCiphersHideThePayloadAndOthersDoNot) {
    Bytes payload = randomPayload(200);
    for (u32 cipher = 0; cipher < vq::SecureCipher_Count; ++cipher) {
        Packet p;
        ASSERT_TRUE(wrap(*client, p, payload.data(), payload.size(), cipher));
        // Ciphers 0 and 1 encrypt. Ciphers 2, 3 and 4 send the payload as it is, and of these only
        // cipher 2 has no authentication tag, which shows as twelve zero bytes.
        const bool clear = std::memcmp(p.bytes + 18, payload.data(), payload.size()) == 0;
        EXPECT_EQ(clear, cipher >= 2) << cipher;
        const bool zeroTag = Bytes(p.bytes + 6, p.bytes + 18) == Bytes(12, 0);
        EXPECT_EQ(zeroTag, cipher == 2) << cipher;
        // One packet is sent per round on a fresh connection, so the sequence number equals the
        // cipher number.
        EXPECT_EQ(p.sequence(), cipher);
    }
}

TEST_F(SecureSession, InPlaceEncryptionAndAShiftedDecryption) {
    // Payload already in place behind the header, as a sender that builds in one buffer does.
    for (u32 cipher = 0; cipher < vq::SecureCipher_Count; ++cipher) {
        Packet p;
        Bytes payload = randomPayload(1182);
        std::memcpy(p.bytes + 18, payload.data(), payload.size());
        p.bytes[0] = static_cast<u8>(134 + cipher);
        p.bytes[1] = 0x5A;
        p.payloadLength = payload.size();
        // Input and output are the same memory here. The sequence and tag bytes were never set, so
        // this call has to write all of them, even the zero tag of cipher 2.
        ASSERT_TRUE(client->encryptPacket(p.bytes + 18, payload.size(), p.bytes + 6, p.bytes + 2,
                                          p.bytes, 6, p.bytes + 18, cipher));
        ASSERT_TRUE(unwrap(*server, p.bytes, p.size())) << cipher;
        EXPECT_EQ(Bytes(p.bytes, p.bytes + payload.size()), payload) << cipher;
    }
}

TEST_F(SecureSession, AChangedByteIsRefusedAndCountedForAuthenticatedCiphers) {
    // Payload, tag and additional-data bytes; each copy is refused and counted once.
    const size_t positions[] = {0, 1, 3, 6, 17, 18, 18 + 599};
    // Five positions are tried for each of four ciphers, which makes 20 failures by the end of the
    // loop.
    u32 expectedFailures = 0;
    // Cipher 2 is left out because it has no tag to check.
    for (u32 cipher : {0u, 1u, 3u, 4u}) {
        Bytes payload = randomPayload(600);
        Packet p;
        ASSERT_TRUE(wrap(*client, p, payload.data(), payload.size(), cipher));
        for (size_t pos : positions) {
            if (pos == 0 || pos == 1)
                continue;  // type and tag byte are the socket's to check, not the cipher's
            Packet copy = p;
            // At position 3 this raises the sequence number by 0x2000. The number is still
            // acceptable to the replay window, so the refusal comes from the cipher, which covers
            // the number in both the nonce and the header.
            copy.bytes[pos] ^= 0x20;
            EXPECT_FALSE(unwrap(*server, copy.bytes, copy.size())) << cipher << " @" << pos;
            EXPECT_EQ(server->authFailures(), ++expectedFailures) << cipher << " @" << pos;
        }
        // The original still passes: failures left the replay window alone.
        Packet good = p;
        EXPECT_TRUE(unwrap(*server, good.bytes, good.size())) << cipher;
    }
    // The tag byte is part of the additional data, so the cipher catches it too.
    Packet p;
    Bytes payload = randomPayload(10);
    ASSERT_TRUE(wrap(*client, p, payload.data(), payload.size(), 0));
    p.bytes[1] ^= 1;
    EXPECT_FALSE(unwrap(*server, p.bytes, p.size()));
    EXPECT_EQ(server->authFailures(), expectedFailures + 1);
}

TEST_F(SecureSession, CipherNoneAcceptsAnyTagAndChecksNothing) {
    Bytes payload = randomPayload(50);
    Packet p;
    ASSERT_TRUE(wrap(*client, p, payload.data(), payload.size(), 2));
    p.bytes[8] = 0x77;    // tag
    p.bytes[30] ^= 0xFF;  // payload
    EXPECT_TRUE(unwrap(*server, p.bytes, p.size()));
    // Byte 30 of the packet is byte 12 of the payload, 30 - 18, and the payload has moved to the
    // front. The changed bits arrive as they were sent.
    EXPECT_EQ(p.bytes[12], payload[12] ^ 0xFF);
    EXPECT_EQ(server->authFailures(), 0u);
}

TEST_F(SecureSession, CiphersOutsideTheMaskAreRefusedWithoutCounting) {
    makePair(2, 27);  // no cipher 2
    Bytes payload = randomPayload(20);
    Packet p;
    // The mask is checked before a sequence number is taken, so a refused send leaves no gap in
    // the numbering.
    EXPECT_FALSE(wrap(*client, p, payload.data(), payload.size(), 2));
    EXPECT_EQ(client->sendCounter(), 0u) << "a refused cipher used up a sequence number";
    // 5 and 200 are no ciphers at all and must be refused as well, though no mask bit stands for
    // them.
    EXPECT_FALSE(wrap(*client, p, payload.data(), payload.size(), 5));
    EXPECT_FALSE(wrap(*client, p, payload.data(), payload.size(), 200));

    // A packet that claims cipher 2 is refused by the receiver's mask.
    ASSERT_TRUE(wrap(*client, p, payload.data(), payload.size(), 0));
    // 136 is 134 + 2. The receiver refuses the cipher before looking at the tag, so this does not
    // count as a failed authentication.
    p.bytes[0] = 136;
    EXPECT_FALSE(unwrap(*server, p.bytes, p.size()));
    EXPECT_EQ(server->authFailures(), 0u);

    // Version 1 keeps cipher 0 only.
    makePair(1, 31);
    EXPECT_TRUE(deliver(*client, *server, 0));
    // The client's own mask already stops these, so nothing reaches the server.
    for (u32 cipher : {1u, 2u, 3u, 4u})
        EXPECT_FALSE(deliver(*client, *server, cipher)) << cipher;
    EXPECT_EQ(server->authFailures(), 0u);
}

TEST_F(SecureSession, AdditionalDataIsAuthenticatedUnderCipherOne) {
    Bytes payload = randomPayload(64);
    // The additional data is whatever the caller passes: the four 9s are not the sequence number,
    // which goes separately. 135 is the type byte of cipher 1.
    u8 ad[6] = {135, 0x5A, 9, 9, 9, 9};
    u8 out[64], back[64], tag[12], seq[4];
    ASSERT_TRUE(client->encryptPacket(out, 64, tag, seq, ad, 6, payload.data(), 1));
    u32 number = u32(seq[0]) | (u32(seq[1]) << 8) | (u32(seq[2]) << 16) | (u32(seq[3]) << 24);
    u64 seqOut = 99;
    u8 badAd[6];
    std::memcpy(badAd, ad, 6);
    badAd[5] ^= 1;
    // The bad copy is tried first on purpose: the good one must still open under the same number
    // afterwards.
    EXPECT_FALSE(server->decryptPacket(back, 64, tag, number, badAd, 6, out, &seqOut, 1));
    EXPECT_TRUE(server->decryptPacket(back, 64, tag, number, ad, 6, out, &seqOut, 1));
    EXPECT_EQ(Bytes(back, back + 64), payload);
    EXPECT_EQ(seqOut, number);
}

// Both directions use the same keys, so the nonces must keep them apart. The key schedule clears
// the top bit of the server's implicit IV and sets that of the client's, so the two can't be
// equal, whatever the derived bytes are.
TEST_F(SecureSession, DirectionsUseDifferentNonces) {
    // A packet a client sent cannot be reflected back to it as if the server had sent it.
    Bytes payload = randomPayload(40);
    for (u32 cipher : {0u, 1u, 3u}) {
        Packet p;
        ASSERT_TRUE(wrap(*client, p, payload.data(), payload.size(), cipher));
        EXPECT_FALSE(unwrap(*client, p.bytes, p.size())) << cipher;
    }
}

TEST_F(SecureSession, BothEndsComputeTheSameFinishedValues) {
    u8 c1[64], c2[64], s1[64], s2[64];
    ASSERT_TRUE(client->clientFinished(c1, hash));
    ASSERT_TRUE(server->clientFinished(c2, hash));
    EXPECT_EQ(Bytes(c1, c1 + 64), Bytes(c2, c2 + 64));
    Bytes message = randomPayload(82);
    // The server's value also covers a message, so changing its last byte below must change the
    // result. The client's value depends on the keys and the hash alone.
    ASSERT_TRUE(client->serverFinished(s1, hash, message.data(), message.size()));
    ASSERT_TRUE(server->serverFinished(s2, hash, message.data(), message.size()));
    EXPECT_EQ(Bytes(s1, s1 + 64), Bytes(s2, s2 + 64));
    EXPECT_NE(Bytes(s1, s1 + 64), Bytes(c1, c1 + 64));
    message[81] ^= 1;
    ASSERT_TRUE(server->serverFinished(s2, hash, message.data(), message.size()));
    EXPECT_NE(Bytes(s1, s1 + 64), Bytes(s2, s2 + 64));
}

TEST_F(SecureSession, ConnectionsOfAnotherExchangeCannotReadEachOther) {
    auto otherServer = std::make_unique<vq::SecureConnection>(vq::kSecureRoleServer, 0x5A,
                                                              clientId, 2, 31);
    u8 otherHash[64];
    std::memcpy(otherHash, hash, 64);
    // The hash is the salt of the key derivation, so one changed bit gives other keys although the
    // shared secret is the same.
    otherHash[0] ^= 1;  // same ECDH keys, another handshake hash
    ASSERT_TRUE(otherServer->setupKeys(serverPriv, clientPub, otherHash));
    for (u32 cipher : {0u, 1u, 3u, 4u})
        EXPECT_FALSE(deliver(*client, *otherServer, cipher)) << cipher;

    // A peer point off the curve makes the key schedule fail.
    vq::SecureConnection bad(vq::kSecureRoleServer, 1, clientId, 2, 31);
    u8 offCurve[133];
    std::memcpy(offCurve, clientPub, 133);
    offCurve[50] ^= 1;
    EXPECT_FALSE(bad.setupKeys(serverPriv, offCurve, hash));
    Bytes payload = randomPayload(10);
    Packet p;
    // Mask 31 allows cipher 4, so this refusal comes from the missing keys: a connection whose
    // setup failed must not send.
    EXPECT_FALSE(wrap(bad, p, payload.data(), payload.size(), 4));
}

// --- Sequence numbers and the replay window ------------------------------------------------

TEST_F(SecureSession, SequenceZeroOnlyBeforeTheWindowStarts) {
    TestClock clock;
    clock.at(0);
    // Two handshake-style messages at sequence 0 from fresh connections.
    auto sendAt = [&](u32 seq, u32 cipher = 0) {
        // Moving the counter makes the client seal a new packet under the chosen number. It is a
        // fresh message with a used number, not a copy of an earlier packet.
        client->setSendCounterForTest(seq);
        return deliver(*client, *server, cipher);
    };
    EXPECT_TRUE(sendAt(0));
    EXPECT_TRUE(sendAt(0));
    EXPECT_FALSE(server->replayStarted());
    EXPECT_TRUE(sendAt(7));
    EXPECT_TRUE(server->replayStarted());
    // Number 7 has started the window, and from then on 0 is refused. This is a replay refusal, so
    // the failure count stays at zero.
    EXPECT_FALSE(sendAt(0));
    EXPECT_EQ(server->authFailures(), 0u);
}

TEST_F(SecureSession, WorkedReplayExample) {
    TestClock clock;
    // The packets as the client sent them, kept so that copies can be replayed.
    std::map<u32, Packet> sent;
    for (u32 seq = 1; seq <= 4; ++seq) {
        client->setSendCounterForTest(seq);
        Bytes payload = randomPayload(100);
        ASSERT_TRUE(wrap(*client, sent[seq], payload.data(), payload.size(), 0));
    }
    auto arrive = [&](u32 seq) {
        // unwrap destroys the packet it opens, so each arrival works on a copy and the original
        // can be sent again.
        Packet copy = sent[seq];
        return unwrap(*server, copy.bytes, copy.size());
    };

    clock.at(0.0);
    EXPECT_TRUE(arrive(1));
    EXPECT_EQ(server->replaySnapshotCount(), 1u);  // {0 s, 0}
    clock.at(0.6);
    EXPECT_TRUE(arrive(2));
    EXPECT_EQ(server->replaySnapshotCount(), 2u);  // {0 s, 2}
    clock.at(1.2);
    EXPECT_TRUE(arrive(3));
    EXPECT_EQ(server->replaySnapshotCount(), 3u);  // {0.6 s, 3}
    EXPECT_EQ(server->highestSequence(), 3u);

    clock.at(30.0);
    EXPECT_TRUE(arrive(2)) << "a duplicate newer than the oldest snapshot {0 s, 0} passes";

    // At 60.3 s the two snapshots of 0 s are more than a minute old, while {0.6 s, 3} is 59.7 s
    // old. With it as the oldest that counts, 2 and 3 are no longer above its number and are
    // refused, and 4 passes.
    clock.at(60.3);
    EXPECT_FALSE(arrive(2));
    EXPECT_FALSE(arrive(3));
    EXPECT_EQ(server->authFailures(), 0u) << "replays were counted as forgeries";
    EXPECT_TRUE(arrive(4));
    EXPECT_EQ(server->highestSequence(), 4u);
}

TEST_F(SecureSession, ReplayRingStaysWithinItsSizeOverLongRuns) {
    TestClock clock;
    size_t most = 0;
    for (u32 i = 1; i <= 400; ++i) {
        // 400 packets half a second apart cover 200 s, more than three times the minute the window
        // looks back, so old snapshots have to make room for new ones.
        clock.at(i * 0.5);  // a snapshot with every packet
        client->setSendCounterForTest(i);
        ASSERT_TRUE(deliver(*client, *server, 4)) << i;
        ASSERT_LE(server->replaySnapshotCount(), vq::kReplayRingSize);
        most = std::max(most, server->replaySnapshotCount());
    }
    // Two snapshots a second give about 120 for a full minute. A ring that kept far fewer would
    // shorten the time in which late packets are accepted.
    EXPECT_GE(most, 100u) << "snapshots of the last minute were not kept";
    // Numbers from well over a minute ago are refused, recent duplicates pass.
    client->setSendCounterForTest(200);
    // Number 200 was first sent at 100 s and the clock now reads 200 s, so it is 100 s old. Number
    // 395 below is from 197.5 s, only 2.5 s ago, and passes again.
    EXPECT_FALSE(deliver(*client, *server, 4));
    client->setSendCounterForTest(395);
    EXPECT_TRUE(deliver(*client, *server, 4));
    EXPECT_EQ(server->authFailures(), 0u);
}

TEST_F(SecureSession, ForgedCipherNonePacketsDoNotMoveTheWindow) {
    TestClock clock;
    clock.at(0);
    client->setSendCounterForTest(1);
    ASSERT_TRUE(deliver(*client, *server, 1));
    const u64 highest = server->highestSequence();
    const size_t snapshots = server->replaySnapshotCount();

    // A forger needs no key for cipher 2: any header with the right tag byte will do.
    for (u32 forged : {0x7FFFFFF0u, 0x7FFFFC00u, 2u}) {
        // This gives 1 s, 1 s and 3 s, so time never runs backwards and enough has passed since
        // the last snapshot for a new one to be due. An unchanged count then really means that
        // none was taken.
        clock.at(1 + forged % 7);
        Packet p;
        p.bytes[0] = 136;
        p.bytes[1] = 0x5A;
        p.bytes[2] = static_cast<u8>(forged);
        p.bytes[3] = static_cast<u8>(forged >> 8);
        p.bytes[4] = static_cast<u8>(forged >> 16);
        p.bytes[5] = static_cast<u8>(forged >> 24);
        std::memset(p.bytes + 6, 0, 12);
        p.payloadLength = 30;
        u64 seq = 0;
        // The packet is accepted and its number handed out, as cipher 2 checks nothing; only the
        // window must stay untouched.
        EXPECT_TRUE(unwrap(*server, p.bytes, p.size(), &seq));
        EXPECT_EQ(seq, forged);
        EXPECT_EQ(server->highestSequence(), highest);
        EXPECT_EQ(server->replaySnapshotCount(), snapshots);
        EXPECT_TRUE(server->replayStarted());
    }
    // The real peer goes on with its own numbers, under every cipher.
    for (u32 cipher = 0; cipher < vq::SecureCipher_Count; ++cipher)
        EXPECT_TRUE(deliver(*client, *server, cipher)) << cipher;
    // The client's counter stood at 2 after the first packet, so the five ciphers used 2 to 6, and
    // the last of them, cipher 4, set the highest number.
    EXPECT_EQ(server->highestSequence(), 6u) << "cipher 2 moved the window";

    // Before the window starts a cipher-2 packet does not start it either.
    makePair(2, 31);
    client->setSendCounterForTest(5);
    EXPECT_TRUE(deliver(*client, *server, 2));
    EXPECT_FALSE(server->replayStarted());
    EXPECT_EQ(server->highestSequence(), 0u);
}

TEST_F(SecureSession, SendCounterLimitsAndTheJumpAfterManyFailures) {
    // With the failure count at its maximum, the next send jumps from number 5 straight to
    // 0x7FFFFC00. That leaves 0x400 = 1024 numbers up to the limit, after which the connection can
    // send no more.
    server->setAuthFailuresForTest(vq::kMaxAuthFailures);
    server->setSendCounterForTest(5);
    Bytes payload = randomPayload(8);
    Packet p;
    ASSERT_TRUE(wrap(*server, p, payload.data(), payload.size(), 0));
    EXPECT_EQ(p.sequence(), 0x7FFFFC00u);
    // The first of the 1024 packets went out above, so the loop sends the remaining 1023 and the
    // last gets 0x7FFFFFFF.
    for (int i = 1; i < 1024; ++i)
        ASSERT_TRUE(wrap(*server, p, payload.data(), payload.size(), 2)) << i;
    EXPECT_EQ(p.sequence(), 0x7FFFFFFFu);
    EXPECT_EQ(server->sendCounter(), vq::kSequenceLimit);
    // Once the limit is reached every send is refused, even under cipher 2, which has no nonce to
    // protect.
    EXPECT_FALSE(wrap(*server, p, payload.data(), payload.size(), 0));
    EXPECT_FALSE(wrap(*server, p, payload.data(), payload.size(), 2));

    // The failure count stops at its cap.
    server->setAuthFailuresForTest(vq::kMaxAuthFailures);
    ASSERT_TRUE(wrap(*client, p, payload.data(), payload.size(), 0));
    // Byte 20 lies in the encrypted payload, so this is a real authentication failure, but the
    // count is at its cap and must not go past it.
    p.bytes[20] ^= 1;
    EXPECT_FALSE(unwrap(*server, p.bytes, p.size()));
    EXPECT_EQ(server->authFailures(), vq::kMaxAuthFailures);

    // Received numbers at or above the limit are refused without counting.
    makePair(2, 31);
    client->setSendCounterForTest(0x7FFFFFFF);
    Packet last;
    ASSERT_TRUE(wrap(*client, last, payload.data(), payload.size(), 0));
    Packet beyond = last;
    // Byte 5 is the top byte of the number, which becomes 0x80FFFFFF and so lies above the limit.
    // The number is checked before the tag, as the zero failure count shows.
    beyond.bytes[5] = 0x80;  // 0xFFFFFFFF: the number, not the cipher, refuses it
    EXPECT_FALSE(unwrap(*server, beyond.bytes, beyond.size()));
    EXPECT_EQ(server->authFailures(), 0u);
    // 0x7FFFFFFF is the highest valid number and is still accepted.
    EXPECT_TRUE(unwrap(*server, last.bytes, last.size()));
}

TEST_F(SecureSession, PacketPathAllocatesNothing) {
#if !QV_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocation counting is unavailable under the sanitizers";
#else
    // The payload is made before counting starts, because its vector allocates.
    Bytes payload = randomPayload(1182);
    Packet p;
    // Warm up once per cipher so that lazily made library tables do not count.
    for (u32 cipher = 0; cipher < vq::SecureCipher_Count; ++cipher) {
        ASSERT_TRUE(wrap(*client, p, payload.data(), payload.size(), cipher));
        ASSERT_TRUE(unwrap(*server, p.bytes, p.size()));
    }
    qvtest::startCountingAllocations();
    // The results are gathered in a plain bool so that no test assertion runs while allocations
    // are counted. After the first failure the && skips all further calls, and the check of ok
    // below reports it.
    bool ok = true;
    for (int round = 0; round < 20; ++round) {
        for (u32 cipher = 0; cipher < vq::SecureCipher_Count; ++cipher) {
            ok = ok && wrap(*client, p, payload.data(), payload.size(), cipher);
            ok = ok && unwrap(*server, p.bytes, p.size());
        }
        // A refused packet takes the same path.
        for (u32 cipher : {0u, 1u, 3u, 4u}) {
            // Each packet that is to be refused is sealed anew, since the previous unwrap has
            // overwritten the buffer. The flipped byte 40 lies in the payload.
            ok = ok && wrap(*client, p, payload.data(), payload.size(), cipher);
            p.bytes[40] ^= 1;
            ok = ok && !unwrap(*server, p.bytes, p.size());
        }
    }
    const u64 allocations = qvtest::stopCountingAllocations();
    EXPECT_TRUE(ok);
    EXPECT_EQ(allocations, 0u);

    // One deliberate allocation must be counted; otherwise a counter that does not work would also
    // report zero above.
    EXPECT_EQ(qvtest::countOneProbeAllocation(), 1u) << "the count sees allocations";
#endif
}

// --- Independent implementation ------------------------------------------------------------

// Runs a python3-cryptography script; input and output are "name hex" lines.
std::map<std::string, std::string> python(const std::string& script,
                                          const std::map<std::string, std::string>& in) {
    const std::string prelude =
        "from cryptography.hazmat.primitives import hashes\n"
        "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n";
    return qvtest::runPythonOnHexLines(prelude, script, in);
}

// The labels are part of the wire format: both ends and every release must use these bytes.
const char* kPythonKeySchedule = R"PY(
def kdf(n, salt, info, ikm): return HKDF(hashes.SHA512(), n, salt, info).derive(ikm)
S, H = I['shared'], I['hash']
k128 = kdf(16, H, b'qv channel aes-128 key.\0', S)
siv = bytearray(kdf(8, H, b'qv channel implicit iv, server to client\0', S)); siv[0] &= 0x7f
civ = bytearray(kdf(8, H, b'qv channel implicit iv, client to server\0', S)); civ[0] |= 0x80
k256 = kdf(32, H, b'qv channel aes-256 key v2.0\0', S)
out('clientFinished', kdf(64, H, b'qv client finished label\0', k128))
Y = hashlib.sha512(H + hashlib.sha512(I['message']).digest()).digest()
out('serverFinished', kdf(64, Y, b'qv server finished label\0', k128))

def tag_and_body(cipher, header, body, iv, encrypt):
    nonce = header[2:6] + bytes(iv)
    if cipher in (0, 1):
        key = k128 if cipher == 0 else k256
        if encrypt:
            e = Cipher(algorithms.AES(key), modes.GCM(nonce)).encryptor()
            e.authenticate_additional_data(header)
            ct = e.update(body) + e.finalize()
            return e.tag[:12], ct
        return None, None
    if cipher == 2:
        return bytes(12), body
    if cipher == 3:
        e = Cipher(algorithms.AES(k256), modes.GCM(nonce)).encryptor()
        e.authenticate_additional_data(header + body)
        e.finalize()
        return e.tag[:12], body
    if cipher == 4:
        h = hashlib.blake2b(header + body, digest_size=12, key=k256, salt=k128,
                            person=b'qv blake2b tag\0')
        return h.digest(), body

# Packets the client sent: open them with the client IV.
for c in range(5):
    p = I['c2s%d' % c]
    header, tag, body = p[:6], p[6:18], p[18:]
    nonce = header[2:6] + bytes(civ)
    if c in (0, 1):
        key = k128 if c == 0 else k256
        d = Cipher(algorithms.AES(key), modes.GCM(nonce, tag, min_tag_length=12)).decryptor()
        d.authenticate_additional_data(header)
        plain = d.update(body) + d.finalize()
    else:
        expect, plain = tag_and_body(c, header, body, civ, True)
        assert expect == tag, 'cipher %d tag' % c
    out('plain%d' % c, plain)

# Packets from the server side: the client must open them.
for c in range(5):
    header = bytes([134 + c, 0x5A]) + (1000 + c).to_bytes(4, 'little')
    body = hashlib.sha512(bytes([c])).digest() * 3
    tag, wire = tag_and_body(c, header, body, siv, True)
    out('s2c%d' % c, header + tag + wire)
    out('s2cplain%d' % c, body)
)PY";

TEST_F(SecureSession, KeyScheduleAndEveryPacketFormMatchPython) {
    // Python gets the shared secret and the hash rather than finished keys, so it has to derive
    // every key and IV itself, and a changed label shows up as a mismatch.
    std::map<std::string, std::string> in = {{"shared", hex(shared, 66)}, {"hash", hex(hash, 64)}};
    Bytes message = randomPayload(82);
    in["message"] = hex(message);
    Bytes payload = randomPayload(1182);
    for (u32 cipher = 0; cipher < vq::SecureCipher_Count; ++cipher) {
        Packet p;
        // The client is fresh, so the five packets carry the numbers 0 to 4. Number 0 is accepted
        // by the python side, which has no replay window.
        ASSERT_TRUE(wrap(*client, p, payload.data(), payload.size(), cipher));
        in["c2s" + std::to_string(cipher)] = hex(p.bytes, p.size());
    }
    auto r = python(kPythonKeySchedule, in);

    u8 finished[64];
    // One value is computed by the client and the other by the server, so the key schedules of
    // both ends are compared with python's.
    ASSERT_TRUE(client->clientFinished(finished, hash));
    EXPECT_EQ(hex(finished, 64), r["clientFinished"]);
    ASSERT_TRUE(server->serverFinished(finished, hash, message.data(), message.size()));
    EXPECT_EQ(hex(finished, 64), r["serverFinished"]);

    for (u32 cipher = 0; cipher < vq::SecureCipher_Count; ++cipher) {
        EXPECT_EQ(r["plain" + std::to_string(cipher)], hex(payload)) << cipher;
        Bytes wire = unhex(r["s2c" + std::to_string(cipher)]);
        // A result that python did not write would be an empty string here, and the size
        // subtractions below would wrap around.
        ASSERT_GT(wire.size(), 18u) << cipher;
        u64 seq = 0;
        EXPECT_TRUE(unwrap(*client, wire.data(), wire.size(), &seq)) << cipher;
        // Python numbers its packets 1000 to 1004, low byte first; reading them back checks the
        // byte order of the header.
        EXPECT_EQ(seq, 1000u + cipher);
        // The opened payload stands at the front of the buffer, followed by 18 leftover bytes that
        // must not be compared.
        EXPECT_EQ(hex(wire.data(), wire.size() - 18), r["s2cplain" + std::to_string(cipher)])
            << cipher;
    }
    EXPECT_EQ(client->authFailures(), 0u);
}

} // namespace

// Secure data packets (types 134 to 138) arriving at an established connection of each role,
// through vq::QorSocketSecure::handleServerPacket and handleClientPacket. Both connections
// are keyed with fixed bytes (SecureConnection::deriveKeys), and the target holds the other
// end of each, so packets it seals itself get past the tag check; fuzzer bytes come in beside
// them.
//
// Input: a 3-byte set-up, then steps.
//   0  u8   bit 0 protocol version 1 (else 2)
//   1  u8   cipher mask of both connections (version 1 keeps bit 0 only)
//   2  u8   connection tag
//   per step: u8 (bits 0-1 kind, bit 2 to the client (else the server), bit 3 from another
//   address than the peer's), then by kind:
//   0 sealed  u8 cipher (low 3 bits; 5-7 are no cipher), u8 sequence (0: the next, else a
//             u32 sequence follows for the sender), u16 payload length (at most 1182), the
//             payload, u8 damage count (at most 4), per damage u16 offset and u8 xor mask
//   1 raw     u8 (bit 0: the type byte becomes 134 + bits 1-3; bit 4: the tag byte becomes the
//             connection's), u16 length (at most 1500), the bytes
//   2 replay  u8 which of the last 16 datagrams sent to that side
//   3 other   u8: bit 0 the clock moves on by u16 milliseconds * 10; bit 1 the receiver is set
//             one short of the authentication-failure limit
//
// Invariants: a packet is taken (payload length and bytes at the front of the buffer) exactly
// when a plain model of the rules takes it: a data type the connection's version allows, the
// connection's tag, a cipher in its mask, a sequence below 2^31 that the replay window (60 s
// of snapshots, one each 0.5 s) accepts, and bytes the other end sealed (or cipher 2, which
// checks nothing); a taken packet carries the payload that was sealed; no other packet changes
// the window. The server confirms its connection on the first payload; the client starts over
// on an authenticated sequence at the reset point or after the failure limit.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <crypto++/randpool.h>

#include "arch/byteorder.h"
#include "fuzz/fuzzsupport.h"
#include "server/secure/qorsocketsecure.h"
#include "server/secure/securekeys.h"
#include "server/secure/securesession.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;
constexpr u32 kMaxDatagram = 1500;
constexpr u16 kHandshakeId = 0x5151;

struct Identity {
    std::string privateText;
    std::string publicText;
    u8 point[vq::kPublicPointSize];
};

// Two identities, made once per process (key generation on this curve is slow).
const Identity& identity(int which) {
    static Identity ids[2];
    static bool made = false;
    if (!made) {
        CryptoPP::RandomPool pool;
        QV_FUZZ_CHECK(vq::seedRandomPool(pool));
        for (Identity& id : ids) {
            vq::IdentityPrivateKey key;
            QV_FUZZ_CHECK(vq::generateKeyPair(key, id.point, pool));
            QV_FUZZ_CHECK(vq::privateKeyText(key, id.privateText));
            vq::publicKeyText(id.point, id.publicText);
        }
        made = true;
    }
    return ids[which];
}

const u8* fixedSecret() {
    static u8 secret[vq::kSharedSecretSize];
    for (size_t i = 0; i < sizeof secret; ++i)
        secret[i] = static_cast<u8>(i * 31 + 7);
    return secret;
}
const u8* fixedSalt() {
    static u8 salt[vq::kHandshakeHashSize];
    for (size_t i = 0; i < sizeof salt; ++i)
        salt[i] = static_cast<u8>(0x5A ^ i);
    return salt;
}

std::unique_ptr<vq::SecureConnection> keyed(u32 role, u8 tag, const u8* peerPoint, u16 version,
                                            u8 mask) {
    auto c = std::make_unique<vq::SecureConnection>(role, tag, peerPoint, version, mask);
    QV_FUZZ_CHECK(c->deriveKeys(fixedSecret(), fixedSalt()));
    return c;
}

// The replay window of the rules, kept beside the connection's own.
struct Window {
    struct Snapshot {
        u64 micros;
        u64 sequence;
    };
    bool started = false;
    u64 highest = 0;
    std::deque<Snapshot> ring;
    u64 lastSnapshot = 0;

    bool accepts(u64 sequence, u64 now) {
        if (sequence == 0)
            return !started;
        while (!ring.empty() && now - ring.front().micros >= 60000000)
            ring.pop_front();
        return sequence > (ring.empty() ? highest : ring.front().sequence);
    }
    void record(u64 sequence, u64 now) {
        if (sequence == 0)
            return;
        highest = std::max(highest, sequence);
        if (!started) {
            started = true;
            push({now, 0});
            lastSnapshot = now;
        } else if (now - lastSnapshot >= 500000) {
            push({lastSnapshot, highest});
            lastSnapshot = now;
        }
    }
    void push(Snapshot s) {
        if (ring.size() == vq::kReplayRingSize)
            ring.pop_front();
        ring.push_back(s);
    }
};

struct Datagram {
    std::vector<u8> bytes;
    bool sealed = false;               // exactly as the other end sealed it
    std::vector<u8> plain;             // the payload that was sealed
};

// One receiving side: its socket role, the model, and the sealing end the target holds.
struct Side {
    bool client = false;
    std::unique_ptr<vq::SecureConnection> sealer;
    Window window;
    u32 failures = 0;
    bool connected = true;     // the client's state; the server's connection stays
    bool confirmed = false;    // the server's
    std::vector<Datagram> sealedLog;  // every authentic datagram sent to this side
    std::deque<Datagram> recent;
};

struct Setup {
    u16 version;
    u8 mask;
    u8 tag;
};

bool authentic(const Side& side, const std::vector<u8>& bytes, const std::vector<u8>** plain) {
    for (const Datagram& d : side.sealedLog)
        if (d.bytes == bytes) {
            *plain = &d.plain;
            return true;
        }
    return false;
}

// What the rules say happens to a datagram; returns the expected result and updates the model.
i64 expect(Side& side, const Setup& s, const std::vector<u8>& bytes, bool fromPeer, u64 now,
           const std::vector<u8>** plain, bool* clientReset) {
    *clientReset = false;
    *plain = nullptr;
    if (bytes.empty())
        return 0;
    const u8 type = bytes[0];
    const bool dataType = type >= vq::kSecureDataTypeBase &&
                          type < vq::kSecureDataTypeBase + vq::SecureCipher_Count;
    if (!dataType || (side.client && !side.connected) || (!side.client && !fromPeer))
        return 0;
    const bool legacy = s.version == vq::kSecureProtocolVersionLegacy;
    if (legacy && type != vq::kSecureDataTypeBase)
        return 0;
    // From here the connection looks at the packet: every refusal may end the client.
    auto rejected = [&] {
        if (side.client && side.failures >= vq::kMaxAuthFailures) {
            side.connected = false;
            *clientReset = true;
        }
        return i64{0};
    };
    if (bytes.size() < vq::kSecureDataHeaderSize || bytes[1] != s.tag)
        return rejected();
    const u32 cipher = type - vq::kSecureDataTypeBase;
    const u8 mask = legacy ? (s.mask & 1) : s.mask;
    const u64 sequence = vq::loadLe32(bytes.data() + vq::kSecureDataSequenceOffset);
    const i64 payload = static_cast<i64>(bytes.size() - vq::kSecureDataHeaderSize);
    if (!((mask >> cipher) & 1) || sequence >= vq::kSequenceLimit ||
        !side.window.accepts(sequence, now))
        return rejected();
    if (cipher != vq::SecureCipher_None) {
        if (!authentic(side, bytes, plain)) {
            if (side.failures < vq::kMaxAuthFailures)
                ++side.failures;
            return rejected();
        }
        side.window.record(sequence, now);
    }
    if (payload == 0)
        return rejected();
    if (side.client && sequence >= vq::kSequenceResetPoint && cipher != vq::SecureCipher_None) {
        side.connected = false;
        *clientReset = true;
    }
    if (!side.client)
        side.confirmed = true;
    return payload;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    if (size > kMaxInput)
        return 0;
    const Identity& serverId = identity(0);
    const Identity& clientId = identity(1);
    qvfuzz::InputReader in(data, size);
    Setup s;
    s.version = (in.u8Field() & 1) ? vq::kSecureProtocolVersionLegacy : vq::kSecureProtocolVersion;
    s.mask = in.u8Field() & 31;
    s.tag = in.u8Field();
    qvfuzz::InputClock clock;

    const vq::NetAddress peer(0x7F000001u, 40000);
    const vq::NetAddress stranger(0x7F000001u, 40001);
    vq::QorSocketSecure server;
    QV_FUZZ_CHECK(server.setupServer(serverId.privateText, serverId.publicText, {},
                                     vq::MinCipher_None));
    QV_FUZZ_CHECK(server.serverState()->insertConnection(
        peer, keyed(vq::kSecureRoleServer, s.tag, clientId.point, s.version, s.mask),
        kHandshakeId));
    vq::QorSocketSecure client;
    QV_FUZZ_CHECK(client.setupClient(clientId.privateText, clientId.publicText,
                                     vq::MinCipher_None));
    client.clientState()->setConnection(
        keyed(vq::kSecureRoleClient, s.tag, serverId.point, s.version, s.mask));
    client.clientState()->markConnected(clock.micros());

    Side sides[2];
    sides[0].sealer = keyed(vq::kSecureRoleClient, s.tag, serverId.point, s.version, s.mask);
    sides[1].client = true;
    sides[1].sealer = keyed(vq::kSecureRoleServer, s.tag, clientId.point, s.version, s.mask);

    while (!in.empty()) {
        const u8 step = in.u8Field();
        Side& side = sides[(step >> 2) & 1];
        const bool fromPeer = !(step & 8);
        Datagram d;
        switch (step & 3) {
        case 0: {
            const u32 cipher = in.u8Field() & 7;
            if (in.u8Field() != 0)
                side.sealer->setSendCounterForTest(in.u32Field());
            const u32 length = std::min<u32>(in.u16Field(), vq::QorSocketSecure::kMaxPayloadSize);
            const u8* payload = nullptr;
            const size_t n = in.take(length, &payload);
            d.plain.assign(payload, payload + n);
            const bool legacy = s.version == vq::kSecureProtocolVersionLegacy;
            d.bytes.assign(vq::kSecureDataHeaderSize + n, 0);
            u8* p = d.bytes.data();
            p[0] = static_cast<u8>(vq::kSecureDataTypeBase + (legacy ? 0 : cipher));
            p[vq::kSecureDataTagByteOffset] = s.tag;
            // The data path's own call: sequence into the header, then the header as AAD.
            const bool ok =
                n > 0 && side.sealer->encryptPacket(
                             p + vq::kSecureDataHeaderSize, n, p + vq::kSecureDataAuthTagOffset,
                             p + vq::kSecureDataSequenceOffset, p, vq::kSecureDataAdditionalSize,
                             d.plain.data(), cipher);
            // A cipher the sender may not use leaves the payload in the clear.
            if (!ok && n > 0)
                std::memcpy(p + vq::kSecureDataHeaderSize, d.plain.data(), n);
            const std::vector<u8> original = d.bytes;
            for (u8 k = in.u8Field() % 5; k > 0; --k) {
                const u16 offset = in.u16Field();
                d.bytes[offset % d.bytes.size()] ^= in.u8Field();
            }
            // Two changes of one byte may cancel out: what counts is the bytes.
            d.sealed = ok && d.bytes == original;
            if (d.sealed)
                side.sealedLog.push_back(d);
            break;
        }
        case 1: {
            const u8 fix = in.u8Field();
            const u32 length = std::min<u32>(in.u16Field(), kMaxDatagram);
            const u8* bytes = nullptr;
            const size_t n = in.take(length, &bytes);
            d.bytes.assign(bytes, bytes + n);
            if ((fix & 1) && n > 0)
                d.bytes[0] = static_cast<u8>(vq::kSecureDataTypeBase + ((fix >> 1) & 7));
            if ((fix & 16) && n > 1)
                d.bytes[1] = s.tag;
            break;
        }
        case 2: {
            const u8 which = in.u8Field();
            if (side.recent.empty())
                continue;
            d = side.recent[which % side.recent.size()];
            break;
        }
        default: {
            const u8 what = in.u8Field();
            if (what & 1)
                clock.advance(u64{in.u16Field()} * 10000);
            if (what & 2) {
                vq::SecureConnection* c =
                    side.client ? client.clientState()->connection()
                                : server.serverState()->findConnection(peer)->connection.get();
                if (c) {
                    c->setAuthFailuresForTest(vq::kMaxAuthFailures - 1);
                    side.failures = vq::kMaxAuthFailures - 1;
                }
            }
            continue;
        }
        }
        side.recent.push_back(d);
        if (side.recent.size() > 16)
            side.recent.pop_front();

        const std::vector<u8>* plain = nullptr;
        bool clientReset = false;
        const i64 expected = expect(side, s, d.bytes, fromPeer, clock.micros(), &plain,
                                    &clientReset);
        // An exact-size copy, so reading past the datagram is caught; the payload moves to
        // its front.
        std::unique_ptr<u8[]> buffer(new u8[d.bytes.empty() ? 1 : d.bytes.size()]);
        if (!d.bytes.empty())
            std::memcpy(buffer.get(), d.bytes.data(), d.bytes.size());
        std::string keyText;
        u32 cipher = 99;
        const i64 got =
            side.client
                ? client.handleClientPacket(buffer.get(), d.bytes.size(),
                                            fromPeer ? peer : stranger, &keyText, &cipher)
                : server.handleServerPacket(buffer.get(), d.bytes.size(),
                                            fromPeer ? peer : stranger, &keyText, &cipher);
        QV_FUZZ_CHECK(got == expected);
        if (got > 0) {
            QV_FUZZ_CHECK(cipher == static_cast<u32>(d.bytes[0] - vq::kSecureDataTypeBase));
            QV_FUZZ_CHECK(keyText == (side.client ? serverId.publicText : clientId.publicText));
            if (cipher == vq::SecureCipher_None) {
                QV_FUZZ_CHECK(std::memcmp(buffer.get(),
                                          d.bytes.data() + vq::kSecureDataHeaderSize, got) == 0);
            } else {
                QV_FUZZ_CHECK(plain != nullptr && static_cast<i64>(plain->size()) == got);
                QV_FUZZ_CHECK(std::memcmp(buffer.get(), plain->data(), got) == 0);
            }
        }
        if (side.client) {
            QV_FUZZ_CHECK((client.clientState()->connectionState() ==
                           vq::SecureClientState::Connected) == side.connected);
            QV_FUZZ_CHECK(!clientReset || client.clientState()->connection() == nullptr);
        } else {
            const vq::SecureConnectionEntry* entry = server.serverState()->findConnection(peer);
            QV_FUZZ_CHECK(entry != nullptr && entry->confirmed == side.confirmed);
            QV_FUZZ_CHECK(entry->connection->authFailures() == side.failures);
            QV_FUZZ_CHECK(entry->connection->highestSequence() == side.window.highest);
        }
    }
    return 0;
}

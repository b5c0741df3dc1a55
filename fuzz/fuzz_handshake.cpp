// Handshake messages (types 129 to 133) fed to both state machines of the secure channel: a
// secure server socket and a secure client socket on 127.0.0.1, with the target playing the
// other end of each from four sockets of its own. The fuzzer cannot forge a signature, so the
// target builds the messages that need one: an input step chooses the fields and whether the
// target signs them correctly (with a key it holds) and damages them afterwards; fuzzer bytes
// go in beside them. Every reply is read back from the target's sockets and checked.
//
// Input: a 1-byte set-up, then steps.
//   0  u8   bit 0 the server takes only authorized clients; bit 1 client key A is authorized;
//           bit 2 the client expects the server key S; bits 3-4 the server's minimum cipher;
//           bits 5-6 the client's minimum cipher; bit 7 the client's key is B (else A)
//   per step: u8 (low 4 bits the kind, bits 4-5 the source socket), then by kind:
//   0 request     (target as client, to the server) u8 flags: bit 0 version 1, bit 1 carry
//                 the source's last cookie, bits 2-3 identity (0 A, 1 B, 2-3 the 133 bytes that
//                 follow, signed with A), bit 4 the ephemeral point is the 133 bytes that follow
//                 (else the target's own), bit 5 damage (u16 offset, u8 xor mask) after
//                 signing; u16 handshake id; then as the flags ask the ephemeral point, the
//                 identity and the damage
//   1 secured     (target as client) u8 flags: bit 0 damage (u16 offset, u8 xor); the client
//                 secured message for the source's last connect message
//   2 raw         u16 length (at most 1500) and the bytes, to the server from the source
//   3 replay      u8 which of the last 8 messages sent to the server, from the step's source
//   4 start       (target as server, to the client) u8 bit 0 version 1; the client starts or
//                 resends its handshake
//   5 cookie      u8 flags: bit 0 the other version, bit 1 another handshake id, bit 2 byte 1
//                 set; 32 cookie bytes
//   6 connect     u8 flags: bit 0 damage (u16 offset, u8 xor), bits 1-2 identity (0 S, 1 B,
//                 2-3 the 133 bytes that follow, signed with S), bit 3 the ephemeral point is
//                 the 133 bytes that follow; u8 cipher mask; u8 connection tag; then as the
//                 flags ask the identity, the ephemeral point and the damage
//   7 serversec   u8 flags: bit 0 damage (u16 offset, u8 xor), bit 1 the rejected flag
//   8 clientraw   u16 length and the bytes, to the client from the step's source
//   9 time        u16: the clock moves on by that many tenths of a second
//
// Invariants: the server's pending table never holds more than its cap (2 here); every reply
// the server sends is a well-formed message of the step's exchange, a connect message only for
// a request the target signed correctly with a cookie the same source was given, signed by S;
// a connection is in the server's table only for a client secured message the target built
// for a correctly signed request, with that request's key (an authorized one when only those
// are taken), and a server secured message says accepted exactly when it is; the client's
// messages are well formed and signed with its key, and the client is connected only after a
// correct server secured message, not rejected, for a connect message correctly signed by the
// key it carries (S when the client expects S).
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <crypto++/randpool.h>

#include "arch/byteorder.h"
#include "arch/socket.h"
#include "fuzz/fuzzsupport.h"
#include "server/secure/qorsocketsecure.h"
#include "server/secure/securehandshake.h"
#include "server/secure/securekeys.h"
#include "server/secure/secureserver.h"
#include "server/secure/securesession.h"

namespace {

using Bytes = std::vector<u8>;

constexpr size_t kMaxInput = 16 * 1024;
constexpr size_t kPeers = 4;
constexpr size_t kPendingCap = 2;
constexpr u32 kMaxDatagram = 1500;

struct Identity {
    vq::IdentityPrivateKey key;
    std::array<u8, vq::kPublicPointSize> point;
    std::string privateText;
    std::string publicText;
};

struct Fixed {
    CryptoPP::RandomPool pool;
    Identity ids[3];  // S (the server), A, B
    u8 ephemeralPrivate[vq::kEphemeralPrivateSize];
    std::array<u8, vq::kPublicPointSize> ephemeralPublic;
    vq::Socket peers[kPeers];
    vq::NetAddress addresses[kPeers];
};
constexpr int kS = 0;
constexpr int kA = 1;
constexpr int kB = 2;

Fixed& fixed() {
    static Fixed* f = nullptr;
    if (f)
        return *f;
    f = new Fixed;
    QV_FUZZ_CHECK(vq::seedRandomPool(f->pool));
    for (Identity& id : f->ids) {
        QV_FUZZ_CHECK(vq::generateKeyPair(id.key, id.point.data(), f->pool));
        QV_FUZZ_CHECK(vq::privateKeyText(id.key, id.privateText));
        vq::publicKeyText(id.point.data(), id.publicText);
    }
    QV_FUZZ_CHECK(vq::generateEphemeralKeyPair(f->ephemeralPrivate, f->ephemeralPublic.data(),
                                               f->pool));
    for (size_t i = 0; i < kPeers; ++i) {
        QV_FUZZ_CHECK(f->peers[i].createDatagram());
        QV_FUZZ_CHECK(f->peers[i].bind(vq::NetAddress(0x7F000001u, 0)));
        QV_FUZZ_CHECK(f->peers[i].setNonBlocking(true));
        QV_FUZZ_CHECK(f->peers[i].localAddress(&f->addresses[i]));
    }
    return *f;
}

std::vector<Bytes> drain(vq::Socket& socket) {
    std::vector<Bytes> out;
    u8 buffer[vq::Socket::kMaxDatagramSize];
    for (;;) {
        vq::NetAddress from;
        const i64 n = socket.recvFrom(buffer, &from);
        if (n < 0)
            return out;
        out.emplace_back(buffer, buffer + n);
    }
}

// Everything that arrived at the target's sockets, by socket.
std::array<std::vector<Bytes>, kPeers> drainAll() {
    std::array<std::vector<Bytes>, kPeers> out;
    for (size_t i = 0; i < kPeers; ++i)
        out[i] = drain(fixed().peers[i]);
    return out;
}

// An exact-size copy handed to a handler, so reading past the message is caught.
template <class Handler>
auto deliver(const Bytes& message, Handler&& handler) {
    std::unique_ptr<u8[]> copy(new u8[message.empty() ? 1 : message.size()]);
    if (!message.empty())
        std::memcpy(copy.get(), message.data(), message.size());
    return handler(copy.get(), static_cast<u64>(message.size()));
}

bool damage(qvfuzz::InputReader& in, Bytes& message) {
    const u16 offset = in.u16Field();
    const u8 mask = in.u8Field();
    if (mask == 0 || message.empty())
        return false;
    message[offset % message.size()] ^= mask;
    return true;
}

void takeBytes(qvfuzz::InputReader& in, u8* out, size_t n) {
    const u8* p = nullptr;
    const size_t got = in.take(n, &p);
    std::memset(out, 0, n);
    if (got > 0)
        std::memcpy(out, p, got);
}

bool sign(u8* signature, const Identity& id, const u8* message, size_t length) {
    return vq::signMessage(signature, id.key, message, length, fixed().pool);
}

// The target's own check of a signature by one of its identities: a verifier per identity,
// made once from the key itself (the library's full check of a point on every call is slow,
// and these points are known to be good).
bool verify(int id, const u8* signature, const u8* message, size_t length) {
    using Verifier = CryptoPP::ECDSA<CryptoPP::ECP, CryptoPP::SHA512>::Verifier;
    static std::unique_ptr<Verifier> verifiers[3];
    if (!verifiers[id]) {
        vq::IdentityPublicKey key;
        fixed().ids[id].key.MakePublicKey(key);
        verifiers[id] = std::make_unique<Verifier>(key);
    }
    return verifiers[id]->VerifyMessage(message, length, signature, vq::kSignatureSize);
}

vq::HandshakeHeader header(const Bytes& m) { return vq::readHandshakeHeader(m.data()); }

// ---- The target as a client of the server socket. --------------------------------------------

struct ClientEnd {
    std::vector<std::array<u8, vq::kCookieSize>> cookies;  // every cookie this source got
    Bytes connectRequest;  // the request the last connect message answered
    Bytes connect;         // that connect message
    int connectKey = -1;   // the key that signed the request
    // Client secured messages built correctly, by handshake id and key: what makes a
    // connection.
    std::vector<std::pair<u16, int>> secured;
};

// A request the target signed correctly (undamaged, with the key of the identity it carries).
struct SignedRequest {
    Bytes bytes;
    int key;
};

struct ServerSide {
    std::unique_ptr<vq::QorSocketSecure> socket;
    bool onlyAuthorized = false;
    bool authorizedA = false;
    u32 minCipher = 0;
    ClientEnd ends[kPeers];
    std::vector<SignedRequest> signedRequests;
    std::deque<Bytes> sent;
};

bool refuses(const ServerSide& s, int key, u16 version) {
    const bool incompatible = s.minCipher > vq::MinCipher_Encrypted128 &&
                              version <= vq::kSecureProtocolVersionLegacy;
    const bool authorized = key == kA && s.authorizedA;
    return incompatible || (s.onlyAuthorized && !authorized);
}

// A reply of the server to a message from `source`.
void checkServerReply(ServerSide& s, size_t source, const Bytes& sentMessage, const Bytes& reply) {
    ClientEnd& end = s.ends[source];
    QV_FUZZ_CHECK(reply.size() >= vq::kHandshakeHeaderSize);
    const vq::HandshakeHeader h = header(reply);
    QV_FUZZ_CHECK(h.zero == 0 && vq::isKnownSecureVersion(h.version));
    QV_FUZZ_CHECK(sentMessage.size() >= vq::kHandshakeHeaderSize);
    const vq::HandshakeHeader asked = header(sentMessage);
    QV_FUZZ_CHECK(h.handshakeId == asked.handshakeId);
    switch (h.type) {
    case vq::SecureMessage_VerifyCookie: {
        QV_FUZZ_CHECK(reply.size() == vq::kVerifyCookieSize);
        QV_FUZZ_CHECK(asked.type == vq::SecureMessage_ConnectRequest &&
                      sentMessage.size() == vq::kConnectRequestSize &&
                      vq::isCookieEmpty(sentMessage.data()));
        QV_FUZZ_CHECK(h.version ==
                      (vq::isKnownSecureVersion(asked.version) ? asked.version
                                                               : vq::kSecureProtocolVersion));
        std::array<u8, vq::kCookieSize> cookie;
        std::memcpy(cookie.data(), reply.data() + vq::kVerifyCookieCookieOffset, cookie.size());
        end.cookies.push_back(cookie);
        break;
    }
    case vq::SecureMessage_Connect: {
        QV_FUZZ_CHECK(reply.size() == vq::kConnectSize);
        QV_FUZZ_CHECK(asked.type == vq::SecureMessage_ConnectRequest);
        // Only for a request this target signed correctly, with a cookie this source was given.
        const SignedRequest* request = nullptr;
        for (const SignedRequest& r : s.signedRequests)
            if (r.bytes == sentMessage)
                request = &r;
        QV_FUZZ_CHECK(request != nullptr);
        bool cookieGiven = false;
        for (const auto& cookie : end.cookies)
            cookieGiven |= std::memcmp(cookie.data(),
                                       sentMessage.data() + vq::kConnectRequestCookieOffset,
                                       cookie.size()) == 0;
        QV_FUZZ_CHECK(cookieGiven);
        QV_FUZZ_CHECK(h.version == asked.version);
        QV_FUZZ_CHECK(reply[vq::kConnectCipherOffset] ==
                      (h.version > vq::kSecureProtocolVersionLegacy
                           ? vq::allowedCipherMask(s.minCipher)
                           : 0));
        const auto& server = fixed().ids[kS].point;
        QV_FUZZ_CHECK(std::memcmp(reply.data() + vq::kConnectIdentityOffset, server.data(),
                                  server.size()) == 0);
        QV_FUZZ_CHECK(verify(kS, reply.data() + vq::kConnectSignatureOffset, reply.data(),
                             vq::kConnectSignedSize));
        end.connectRequest = sentMessage;
        end.connect = reply;
        end.connectKey = request->key;
        break;
    }
    case vq::SecureMessage_ServerSecured: {
        QV_FUZZ_CHECK(reply.size() == vq::kServerSecuredSize);
        QV_FUZZ_CHECK(asked.type == vq::SecureMessage_ClientSecured);
        QV_FUZZ_CHECK(h.version == asked.version);
        break;  // the step that built the client secured message reads it
    }
    default:
        QV_FUZZ_CHECK(false);
    }
}

void sendToServer(ServerSide& s, size_t source, const Bytes& message,
                  std::vector<Bytes>* repliesOut = nullptr) {
    s.sent.push_back(message);
    if (s.sent.size() > 8)
        s.sent.pop_front();
    deliver(message, [&](u8* p, u64 n) {
        return s.socket->handleServerPacket(p, n, fixed().addresses[source], nullptr, nullptr);
    });
    auto replies = drainAll();
    for (size_t i = 0; i < kPeers; ++i) {
        if (i != source) {
            QV_FUZZ_CHECK(replies[i].empty());
            continue;
        }
        QV_FUZZ_CHECK(replies[i].size() <= 1);
        for (const Bytes& reply : replies[i])
            checkServerReply(s, source, message, reply);
    }
    if (repliesOut)
        *repliesOut = replies[source];
}

void serverRequest(ServerSide& s, size_t source, qvfuzz::InputReader& in) {
    const Fixed& f = fixed();
    const u8 flags = in.u8Field();
    const u16 version = (flags & 1) ? vq::kSecureProtocolVersionLegacy
                                    : vq::kSecureProtocolVersion;
    const u16 id = in.u16Field();
    Bytes m(vq::kConnectRequestSize, 0);
    vq::writeHandshakeHeader(m.data(), vq::SecureMessage_ConnectRequest, version, id);
    if (!(flags & 16))
        std::memcpy(m.data() + vq::kConnectRequestEphemeralOffset, f.ephemeralPublic.data(),
                    vq::kPublicPointSize);
    else
        takeBytes(in, m.data() + vq::kConnectRequestEphemeralOffset, vq::kPublicPointSize);
    const int choice = (flags >> 2) & 3;
    const int key = choice == 1 ? kB : kA;
    if (choice >= 2)
        takeBytes(in, m.data() + vq::kConnectRequestIdentityOffset, vq::kPublicPointSize);
    else
        std::memcpy(m.data() + vq::kConnectRequestIdentityOffset, f.ids[key].point.data(),
                    vq::kPublicPointSize);
    const ClientEnd& end = s.ends[source];
    if ((flags & 2) && !end.cookies.empty())
        std::memcpy(m.data() + vq::kConnectRequestCookieOffset, end.cookies.back().data(),
                    vq::kCookieSize);
    QV_FUZZ_CHECK(sign(m.data() + vq::kConnectRequestSignatureOffset, f.ids[key], m.data(),
                       vq::kConnectRequestSignedSize));
    const bool damaged = (flags & 32) && damage(in, m);
    if (!damaged && std::memcmp(m.data() + vq::kConnectRequestIdentityOffset,
                                f.ids[key].point.data(), vq::kPublicPointSize) == 0)
        s.signedRequests.push_back(SignedRequest{m, key});
    sendToServer(s, source, m);
}

void serverSecured(ServerSide& s, size_t source, qvfuzz::InputReader& in) {
    const Fixed& f = fixed();
    ClientEnd& end = s.ends[source];
    const u8 flags = in.u8Field();
    const u16 damageOffset = (flags & 1) ? in.u16Field() : 0;
    const u8 damageMask = (flags & 1) ? in.u8Field() : 0;
    if (end.connect.empty())
        return;
    const vq::HandshakeHeader h = header(end.connectRequest);
    // Only the end that made the request's ephemeral point can key the connection; for a
    // point of the fuzzer's the message carries no valid finished value.
    if (!std::equal(f.ephemeralPublic.begin(), f.ephemeralPublic.end(),
                    end.connectRequest.begin() + vq::kConnectRequestEphemeralOffset)) {
        Bytes m(vq::kClientSecuredSize, 0);
        vq::writeHandshakeHeader(m.data(), vq::SecureMessage_ClientSecured, h.version,
                                 h.handshakeId);
        sendToServer(s, source, m);
        return;
    }
    u8 hash[vq::kHandshakeHashSize];
    QV_FUZZ_CHECK(vq::computeHandshakeHash(hash, end.connectRequest.data(), end.connect.data()));
    const bool legacy = h.version <= vq::kSecureProtocolVersionLegacy;
    vq::SecureConnection c(vq::kSecureRoleClient, end.connect[vq::kConnectTagOffset],
                           end.connect.data() + vq::kConnectIdentityOffset, h.version,
                           legacy ? 1 : 3);
    QV_FUZZ_CHECK(c.setupKeys(f.ephemeralPrivate, end.connect.data() + vq::kConnectEphemeralOffset,
                              hash));
    u8 clear[vq::kClientSecuredSize] = {};
    vq::writeHandshakeHeader(clear, vq::SecureMessage_ClientSecured, h.version, h.handshakeId);
    QV_FUZZ_CHECK(c.clientFinished(clear + vq::kSecuredPayloadOffset, hash));
    Bytes m(clear, clear + sizeof clear);
    QV_FUZZ_CHECK(c.encryptPacket(m.data() + vq::kSecuredPayloadOffset,
                                  vq::kClientSecuredPayloadSize, clear + vq::kSecuredTagOffset,
                                  nullptr, clear, vq::kHandshakeHeaderSize,
                                  clear + vq::kSecuredPayloadOffset,
                                  vq::securedMessageCipher(h.version)));
    std::memcpy(m.data() + vq::kSecuredTagOffset, clear + vq::kSecuredTagOffset,
                vq::kSecureTagSize);
    u8 expectedFinished[vq::kFinishedSize];
    QV_FUZZ_CHECK(c.serverFinished(expectedFinished, hash, clear, sizeof clear));
    const bool damaged = damageMask != 0;
    if (damaged)
        m[damageOffset % m.size()] ^= damageMask;
    if (!damaged)
        end.secured.emplace_back(h.handshakeId, end.connectKey);

    std::vector<Bytes> replies;
    sendToServer(s, source, m, &replies);
    if (damaged || replies.empty())
        return;
    // The answer opens with this end's keys and carries the server finished value.
    QV_FUZZ_CHECK(replies.size() == 1);
    Bytes r = replies[0];
    QV_FUZZ_CHECK(r.size() == vq::kServerSecuredSize);
    QV_FUZZ_CHECK(c.decryptPacket(r.data() + vq::kSecuredPayloadOffset,
                                  vq::kServerSecuredPayloadSize,
                                  replies[0].data() + vq::kSecuredTagOffset, 0,
                                  replies[0].data(), vq::kHandshakeHeaderSize,
                                  r.data() + vq::kSecuredPayloadOffset, nullptr,
                                  vq::securedMessageCipher(h.version)));
    QV_FUZZ_CHECK(std::memcmp(r.data() + vq::kSecuredPayloadOffset, expectedFinished,
                              vq::kFinishedSize) == 0);
    const u8 rejected = r[vq::kServerSecuredRejectedOffset];
    QV_FUZZ_CHECK(rejected <= 1 && r[vq::kServerSecuredRejectedOffset + 1] == 0);
    QV_FUZZ_CHECK((rejected == 1) == refuses(s, end.connectKey, h.version));
    const vq::SecureConnectionEntry* entry =
        s.socket->serverState()->findConnection(fixed().addresses[source]);
    if (rejected == 0) {
        QV_FUZZ_CHECK(entry != nullptr && entry->handshakeId == h.handshakeId);
        QV_FUZZ_CHECK(entry->connection->peerKeyText() == f.ids[end.connectKey].publicText);
    }
}

void checkServerTables(const ServerSide& s) {
    vq::SecureServer& server = *s.socket->serverState();
    QV_FUZZ_CHECK(server.pendingCount() <= server.pendingLimit());
    size_t connections = 0;
    for (size_t i = 0; i < kPeers; ++i) {
        const vq::SecureConnectionEntry* entry = server.findConnection(fixed().addresses[i]);
        if (!entry)
            continue;
        ++connections;
        bool built = false;
        for (const auto& [id, key] : s.ends[i].secured)
            built |= id == entry->handshakeId && key >= 0 &&
                     entry->connection->peerKeyText() == fixed().ids[key].publicText;
        QV_FUZZ_CHECK(built);
        if (s.onlyAuthorized)
            QV_FUZZ_CHECK(s.authorizedA &&
                          entry->connection->peerKeyText() == fixed().ids[kA].publicText);
    }
    QV_FUZZ_CHECK(server.connectionCount() == connections);
}

// ---- The target as the server of the client socket. ------------------------------------------

// A connect message the target sent, and what it takes to answer the client's reply.
struct Offer {
    Bytes request;     // the client's request it answers
    Bytes connect;
    bool signedOk = false;  // undamaged, signed by the key of the identity it carries
    int key = -1;           // the key that signed it
    std::unique_ptr<vq::SecureConnection> keys;  // the target's end, when it can make one
    u8 hash[vq::kHandshakeHashSize] = {};
};

struct ClientSide {
    std::unique_ptr<vq::QorSocketSecure> socket;
    int clientKey = kA;
    bool expectsS = false;
    u32 minCipher = 0;
    Bytes request;  // the client's last connect request
    std::vector<Bytes> cookiesGiven;
    std::unique_ptr<Offer> offered;   // the last connect message sent
    std::unique_ptr<Offer> accepted;  // the one the client answered
    Bytes securedRaw;                 // its answer as sent (resends repeat it)
    Bytes securedOpened;              // and opened
    // The one step that may connect the client: a correct, unrejected server secured message.
    bool mayConnect = false;
};

vq::SecureClientState clientState(const ClientSide& c) {
    return c.socket->clientState()->connectionState();
}

// A message of the client: only connect requests and client secured messages, well formed.
void checkClientMessage(ClientSide& c, const Bytes& m) {
    const Fixed& f = fixed();
    QV_FUZZ_CHECK(m.size() >= vq::kHandshakeHeaderSize);
    const vq::HandshakeHeader h = header(m);
    QV_FUZZ_CHECK(h.zero == 0 && vq::isKnownSecureVersion(h.version));
    if (h.type == vq::SecureMessage_ConnectRequest) {
        QV_FUZZ_CHECK(m.size() == vq::kConnectRequestSize);
        const auto& own = f.ids[c.clientKey].point;
        QV_FUZZ_CHECK(std::memcmp(m.data() + vq::kConnectRequestIdentityOffset, own.data(),
                                  own.size()) == 0);
        QV_FUZZ_CHECK(verify(c.clientKey, m.data() + vq::kConnectRequestSignatureOffset,
                             m.data(), vq::kConnectRequestSignedSize));
        if (!vq::isCookieEmpty(m.data())) {
            bool given = false;
            for (const Bytes& cookie : c.cookiesGiven)
                given |= std::memcmp(m.data() + vq::kConnectRequestCookieOffset, cookie.data(),
                                     vq::kCookieSize) == 0;
            QV_FUZZ_CHECK(given);
        }
        c.request = m;
        return;
    }
    QV_FUZZ_CHECK(h.type == vq::SecureMessage_ClientSecured);
    QV_FUZZ_CHECK(m.size() == vq::kClientSecuredSize);
    if (!c.securedRaw.empty() && m == c.securedRaw)
        return;  // a resend
    // A new answer: to the last connect message, which the target signed correctly.
    QV_FUZZ_CHECK(c.offered && c.offered->signedOk);
    QV_FUZZ_CHECK(h.handshakeId == header(c.offered->connect).handshakeId &&
                  h.version == header(c.offered->connect).version);
    c.accepted = std::move(c.offered);
    c.securedRaw = m;
    c.securedOpened.clear();
    if (!c.accepted->keys)
        return;
    // It opens with the target's end of the connection and carries the client finished value.
    Bytes opened = m;
    QV_FUZZ_CHECK(c.accepted->keys->decryptPacket(
        opened.data() + vq::kSecuredPayloadOffset, vq::kClientSecuredPayloadSize,
        m.data() + vq::kSecuredTagOffset, 0, m.data(), vq::kHandshakeHeaderSize,
        opened.data() + vq::kSecuredPayloadOffset, nullptr,
        vq::securedMessageCipher(h.version)));
    u8 finished[vq::kFinishedSize];
    QV_FUZZ_CHECK(c.accepted->keys->clientFinished(finished, c.accepted->hash));
    QV_FUZZ_CHECK(std::memcmp(finished, opened.data() + vq::kSecuredPayloadOffset,
                              sizeof finished) == 0);
    c.securedOpened = opened;
}

i64 sendToClient(ClientSide& c, size_t source, const Bytes& message) {
    const bool wasConnected = clientState(c) == vq::SecureClientState::Connected;
    const i64 result = deliver(message, [&](u8* p, u64 n) {
        return c.socket->handleClientPacket(p, n, fixed().addresses[source], nullptr, nullptr);
    });
    // A data packet under cipher 2 checks nothing: its payload may come through once connected.
    QV_FUZZ_CHECK(result == 0 || result == vq::SecureResult_CredentialsRefused ||
                  result == vq::SecureResult_UnexpectedServerKey ||
                  result == vq::SecureResult_NoCompatibleCiphers || (result > 0 && wasConnected));
    return result;
}

void readClient(ClientSide& c) {
    auto got = drainAll();
    for (size_t i = 1; i < kPeers; ++i)
        QV_FUZZ_CHECK(got[i].empty());
    for (const Bytes& m : got[0])
        checkClientMessage(c, m);
}

void clientStart(ClientSide& c, qvfuzz::InputReader& in) {
    const u16 version = (in.u8Field() & 1) ? vq::kSecureProtocolVersionLegacy
                                           : vq::kSecureProtocolVersion;
    if (clientState(c) == vq::SecureClientState::Connected)
        return;
    c.socket->startHandshake(vq::NetAddress(), version);
    readClient(c);
}

void clientCookie(ClientSide& c, qvfuzz::InputReader& in, size_t source) {
    const u8 flags = in.u8Field();
    Bytes cookie(vq::kCookieSize);
    takeBytes(in, cookie.data(), cookie.size());
    if (c.request.empty())
        return;
    const vq::HandshakeHeader r = header(c.request);
    u16 version = r.version;
    if (flags & 1)
        version = version == vq::kSecureProtocolVersion ? vq::kSecureProtocolVersionLegacy
                                                        : vq::kSecureProtocolVersion;
    Bytes m(vq::kVerifyCookieSize, 0);
    vq::writeHandshakeHeader(m.data(), vq::SecureMessage_VerifyCookie, version,
                             static_cast<u16>(r.handshakeId + ((flags & 2) ? 1 : 0)));
    if (flags & 4)
        m[vq::kHandshakeZeroOffset] = 1;
    std::memcpy(m.data() + vq::kVerifyCookieCookieOffset, cookie.data(), cookie.size());
    c.cookiesGiven.push_back(cookie);
    sendToClient(c, source, m);
    readClient(c);
}

void clientConnect(ClientSide& c, qvfuzz::InputReader& in, size_t source) {
    const Fixed& f = fixed();
    const u8 flags = in.u8Field();
    const u8 ciphers = in.u8Field();
    const u8 tag = in.u8Field();
    const int choice = (flags >> 1) & 3;
    const int key = choice == 1 ? kB : kS;
    Bytes identity(vq::kPublicPointSize);
    if (choice >= 2)
        takeBytes(in, identity.data(), identity.size());
    else
        std::memcpy(identity.data(), f.ids[key].point.data(), identity.size());
    const bool ownEphemeral = !(flags & 8);
    Bytes ephemeral(f.ephemeralPublic.begin(), f.ephemeralPublic.end());
    if (!ownEphemeral)
        takeBytes(in, ephemeral.data(), ephemeral.size());
    const u16 damageOffset = (flags & 1) ? in.u16Field() : 0;
    const u8 damageMask = (flags & 1) ? in.u8Field() : 0;
    if (c.request.empty())
        return;
    const vq::HandshakeHeader r = header(c.request);
    Bytes m(vq::kConnectSize, 0);
    vq::writeHandshakeHeader(m.data(), vq::SecureMessage_Connect, r.version, r.handshakeId);
    m[vq::kConnectCipherOffset] = ciphers;
    std::memcpy(m.data() + vq::kConnectEphemeralOffset, ephemeral.data(), ephemeral.size());
    std::memcpy(m.data() + vq::kConnectIdentityOffset, identity.data(), identity.size());
    m[vq::kConnectTagOffset] = tag;
    QV_FUZZ_CHECK(sign(m.data() + vq::kConnectSignatureOffset, f.ids[key], m.data(),
                       vq::kConnectSignedSize));
    const bool damaged = damageMask != 0;
    if (damaged)
        m[damageOffset % m.size()] ^= damageMask;

    auto offer = std::make_unique<Offer>();
    offer->request = c.request;
    offer->connect = m;
    offer->key = key;
    offer->signedOk = !damaged && std::memcmp(identity.data(), f.ids[key].point.data(),
                                              identity.size()) == 0;
    // The target's end of the connection, when it holds the ephemeral private value.
    if (offer->signedOk && ownEphemeral) {
        QV_FUZZ_CHECK(vq::computeHandshakeHash(offer->hash, c.request.data(), m.data()));
        const bool legacy = r.version <= vq::kSecureProtocolVersionLegacy;
        offer->keys = std::make_unique<vq::SecureConnection>(
            vq::kSecureRoleServer, tag, f.ids[c.clientKey].point.data(), r.version,
            legacy ? 1 : 3);
        if (!offer->keys->setupKeys(f.ephemeralPrivate,
                                    c.request.data() + vq::kConnectRequestEphemeralOffset,
                                    offer->hash))
            offer->keys.reset();
    }
    const bool signedOk = offer->signedOk;
    c.offered = std::move(offer);
    const bool wasNegotiating = clientState(c) == vq::SecureClientState::Negotiating;
    const i64 result = sendToClient(c, source, m);
    if (result == vq::SecureResult_UnexpectedServerKey)
        QV_FUZZ_CHECK(wasNegotiating && signedOk && c.expectsS && key != kS);
    if (result == vq::SecureResult_NoCompatibleCiphers)
        QV_FUZZ_CHECK(wasNegotiating && signedOk);
    readClient(c);
}

void clientServerSecured(ClientSide& c, qvfuzz::InputReader& in, size_t source) {
    const Fixed& f = fixed();
    const u8 flags = in.u8Field();
    const u16 damageOffset = (flags & 1) ? in.u16Field() : 0;
    const u8 damageMask = (flags & 1) ? in.u8Field() : 0;
    if (!c.accepted || !c.accepted->keys || c.securedOpened.empty())
        return;
    const Offer& a = *c.accepted;
    const vq::HandshakeHeader h = header(a.connect);
    Bytes m(vq::kServerSecuredSize, 0);
    vq::writeHandshakeHeader(m.data(), vq::SecureMessage_ServerSecured, h.version, h.handshakeId);
    QV_FUZZ_CHECK(a.keys->serverFinished(m.data() + vq::kSecuredPayloadOffset, a.hash,
                                         c.securedOpened.data(), c.securedOpened.size()));
    const bool rejected = (flags & 2) != 0;
    m[vq::kServerSecuredRejectedOffset] = rejected ? 1 : 0;
    // Each end's first use of its connection is sequence 0: a fresh end for every message.
    const bool legacy = h.version <= vq::kSecureProtocolVersionLegacy;
    vq::SecureConnection once(vq::kSecureRoleServer, a.connect[vq::kConnectTagOffset],
                              f.ids[c.clientKey].point.data(), h.version, legacy ? 1 : 3);
    QV_FUZZ_CHECK(once.setupKeys(f.ephemeralPrivate,
                                 a.request.data() + vq::kConnectRequestEphemeralOffset, a.hash));
    u8 header6[vq::kHandshakeHeaderSize];
    std::memcpy(header6, m.data(), sizeof header6);
    QV_FUZZ_CHECK(once.encryptPacket(m.data() + vq::kSecuredPayloadOffset,
                                     vq::kServerSecuredPayloadSize,
                                     m.data() + vq::kSecuredTagOffset, nullptr, header6,
                                     sizeof header6, m.data() + vq::kSecuredPayloadOffset,
                                     vq::securedMessageCipher(h.version)));
    const bool damaged = damageMask != 0;
    if (damaged)
        m[damageOffset % m.size()] ^= damageMask;
    const bool trusted = !c.expectsS || a.key == kS;
    c.mayConnect = !damaged && !rejected && a.signedOk && trusted;
    const int key = a.key;
    const i64 result = sendToClient(c, source, m);
    if (result == vq::SecureResult_CredentialsRefused)
        QV_FUZZ_CHECK(!damaged && rejected);
    if (clientState(c) == vq::SecureClientState::Connected && c.mayConnect)
        QV_FUZZ_CHECK(c.socket->clientState()->connection()->peerKeyText() ==
                      f.ids[key].publicText);
    readClient(c);
}

void checkClient(ClientSide& c, vq::SecureClientState before) {
    const vq::SecureClientState now = clientState(c);
    if (now == vq::SecureClientState::Connected && before != vq::SecureClientState::Connected) {
        QV_FUZZ_CHECK(c.mayConnect);
        QV_FUZZ_CHECK(c.socket->clientState()->connection() != nullptr);
    }
    c.mayConnect = false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    if (size > kMaxInput)
        return 0;
    Fixed& f = fixed();
    drainAll();
    qvfuzz::InputClock clock;
    qvfuzz::InputReader in(data, size);
    const u8 setup = in.u8Field();

    ServerSide server;
    server.onlyAuthorized = (setup & 1) != 0;
    server.authorizedA = (setup & 2) != 0;
    server.minCipher = (setup >> 3) & 3;
    server.socket = std::make_unique<vq::QorSocketSecure>();
    std::set<std::string> authorized;
    if (server.authorizedA)
        authorized.insert(f.ids[kA].publicText);
    QV_FUZZ_CHECK(server.socket->setupServer(f.ids[kS].privateText, f.ids[kS].publicText,
                                             authorized, server.minCipher));
    QV_FUZZ_CHECK(server.socket->open(vq::NetAddress(0x7F000001u, 0)));
    server.socket->serverState()->setOnlyAuthorizedClients(server.onlyAuthorized);
    server.socket->serverState()->setPendingLimitForTest(kPendingCap);

    ClientSide client;
    client.clientKey = (setup & 128) ? kB : kA;
    client.expectsS = (setup & 4) != 0;
    client.minCipher = (setup >> 5) & 3;
    client.socket = std::make_unique<vq::QorSocketSecure>();
    QV_FUZZ_CHECK(client.socket->setupClient(f.ids[client.clientKey].privateText,
                                             f.ids[client.clientKey].publicText,
                                             client.minCipher));
    client.socket->setPeerAddress(f.addresses[0]);
    QV_FUZZ_CHECK(client.socket->open(vq::NetAddress(0x7F000001u, 0)));
    if (client.expectsS)
        client.socket->clientState()->setExpectedServerKey(f.ids[kS].point.data());

    while (!in.empty()) {
        const u8 step = in.u8Field();
        const size_t source = (step >> 4) & 3;
        const vq::SecureClientState before = clientState(client);
        switch (step & 15) {
        case 0:
            serverRequest(server, source, in);
            break;
        case 1:
            serverSecured(server, source, in);
            break;
        case 2: {
            const u32 length = std::min<u32>(in.u16Field(), kMaxDatagram);
            const u8* bytes = nullptr;
            const size_t n = in.take(length, &bytes);
            sendToServer(server, source, Bytes(bytes, bytes + n));
            break;
        }
        case 3: {
            const u8 which = in.u8Field();
            if (!server.sent.empty()) {
                const Bytes m = server.sent[which % server.sent.size()];
                sendToServer(server, source, m);
            }
            break;
        }
        case 4:
            clientStart(client, in);
            break;
        case 5:
            clientCookie(client, in, source);
            break;
        case 6:
            clientConnect(client, in, source);
            break;
        case 7:
            clientServerSecured(client, in, source);
            break;
        case 8: {
            const u32 length = std::min<u32>(in.u16Field(), kMaxDatagram);
            const u8* bytes = nullptr;
            const size_t n = in.take(length, &bytes);
            // A verify cookie among them may be taken: its cookie counts as given.
            if (n == vq::kVerifyCookieSize)
                client.cookiesGiven.emplace_back(bytes + vq::kVerifyCookieCookieOffset,
                                                 bytes + n);
            sendToClient(client, source, Bytes(bytes, bytes + n));
            readClient(client);
            break;
        }
        case 9:
            clock.advance(u64{in.u16Field()} * 100000);
            break;
        default:
            break;
        }
        checkServerTables(server);
        checkClient(client, before);
    }
    return 0;
}

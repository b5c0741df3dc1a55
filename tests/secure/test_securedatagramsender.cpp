// The sender transfers' datagram sender over a real socket pair on 127.0.0.1: plain sends go
// out as they are, secure ones wait for the handshake and then carry the key check and the
// cipher floor; results, errors and their texts come from the socket.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>
#include <vector>

#include <crypto++/osrng.h>

#include "arch/errortext.h"
#include "arch/socket.h"
#include "server/net/sendbatch.h"
#include "server/secure/qorsocketsecure.h"
#include "server/secure/securedatagramsender.h"
#include "server/secure/securekeys.h"
#include "server/secure/securesession.h"

namespace {

using vq::NetAddress;
using vq::QorSocketSecure;
using vq::SecureDatagramSender;

constexpr u32 kLoopback = 0x7F000001;

struct Identity {
    vq::IdentityPrivateKey key;
    u8 point[vq::kPublicPointSize];
    std::string privateText;
    std::string publicText;
};

Identity makeIdentity() {
    Identity id;
    CryptoPP::AutoSeededRandomPool rng;
    EXPECT_TRUE(vq::generateKeyPair(id.key, id.point, rng));
    EXPECT_TRUE(vq::privateKeyText(id.key, id.privateText));
    vq::publicKeyText(id.point, id.publicText);
    return id;
}

bool readable(const QorSocketSecure& s, int ms) {
    pollfd p{s.socket().handle(), POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// The next datagram's payload at a server-role socket (unwrapped when secure); empty on
// time-out. Handshake messages are handled on the way.
std::vector<u8> receivePayload(QorSocketSecure& server, bool secure) {
    u8 buf[vq::Socket::kMaxDatagramSize];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!readable(server, 50))
            continue;
        NetAddress from;
        const i64 n = server.recvFrom(buf, sizeof(buf), &from);
        if (n <= 0)
            continue;
        if (!secure)
            return std::vector<u8>(buf, buf + n);
        u32 cipher = 0;
        const i64 payload = server.handleServerPacket(buf, n, from, nullptr, &cipher);
        if (payload > 0)
            return std::vector<u8>(buf, buf + payload);
    }
    return {};
}

// A secure server and a client fixed on it, on 127.0.0.1, and a third identity neither has.
struct SecurePair {
    const Identity serverId = makeIdentity();
    const Identity clientId = makeIdentity();
    const Identity otherId = makeIdentity();
    QorSocketSecure server;
    QorSocketSecure client;

    bool open() {
        if (!server.setupServer(serverId.privateText, serverId.publicText, {},
                                vq::MinCipher_None) ||
            !server.open(NetAddress(kLoopback, 0)) ||
            !client.setupClient(clientId.privateText, clientId.publicText, vq::MinCipher_None))
            return false;
        client.setPeerAddress(server.localAddress());
        return client.open(NetAddress(kLoopback, 0));
    }
};

// Both ends answer each other until the client is connected.
bool handshake(QorSocketSecure& client, QorSocketSecure& server) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (client.clientState()->connectionState() != vq::SecureClientState::Connected &&
           std::chrono::steady_clock::now() < deadline) {
        u8 buf[vq::Socket::kMaxDatagramSize];
        NetAddress from;
        for (i64 n; (n = server.recvFrom(buf, sizeof(buf), &from)) > 0;)
            (void)server.handleServerPacket(buf, n, from, nullptr, nullptr);
        for (i64 n; (n = client.recvFrom(buf, sizeof(buf), &from)) > 0;)
            (void)client.handleClientPacket(buf, n, from, nullptr, nullptr);
        if (client.clientState()->connectionState() != vq::SecureClientState::Connected) {
            client.startHandshake(NetAddress(), vq::kSecureProtocolVersion);
            (void)readable(client, 20);
        }
    }
    return client.clientState()->connectionState() == vq::SecureClientState::Connected;
}

TEST(SecureDatagramSender, PlainSocketSendsToItsFixedPeer) {
    QorSocketSecure receiver;
    ASSERT_TRUE(receiver.open(NetAddress(kLoopback, 0)));
    QorSocketSecure socket;
    socket.setPeerAddress(receiver.localAddress());
    ASSERT_TRUE(socket.open(NetAddress(kLoopback, 0)));
    SecureDatagramSender sender(socket);

    EXPECT_FALSE(sender.isSecure());
    EXPECT_EQ(sender.payloadSize(), 1200u);
    std::vector<u8> packet(1200);
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<u8>(i * 13);
    packet[0] = 6;  // a plain transfer packet
    EXPECT_EQ(sender.send(packet.data(), 1200, "ignored on a plain socket", 3), 1200);
    EXPECT_EQ(receivePayload(receiver, false), packet);

    std::vector<u8> big(1201, 6);
    const i64 r = sender.send(big.data(), 1201, "", 0);
    EXPECT_EQ(r, vq::SecureResult_TooLarge);
    EXPECT_EQ(sender.resultText(r), "Packet was too large to send in a datagram.");
    EXPECT_EQ(sender.resultText(12), "");
}

TEST(SecureDatagramSender, SecureSocketWaitsForTheHandshakeThenChecksTheKey) {
    SecurePair pair;
    ASSERT_TRUE(pair.open());
    const Identity& serverId = pair.serverId;
    const Identity& otherId = pair.otherId;
    QorSocketSecure& server = pair.server;
    QorSocketSecure& client = pair.client;
    SecureDatagramSender sender(client);
    EXPECT_TRUE(sender.isSecure());
    EXPECT_EQ(sender.payloadSize(), 1200u);

    std::vector<u8> packet(vq::MaxSecurePayloadSize);
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<u8>(i * 31 + 1);
    packet[0] = 6;

    // Not connected yet: the send starts the handshake and reports a would-block.
    i64 r = sender.send(packet.data(), static_cast<u32>(packet.size()), serverId.publicText,
                        vq::MinCipher_Encrypted128);
    ASSERT_EQ(r, vq::SecureResult_SocketError);
    EXPECT_EQ(sender.socketError(), static_cast<u32>(EWOULDBLOCK));
    EXPECT_EQ(sender.resultText(r), w4::systemErrorText(EWOULDBLOCK));

    ASSERT_TRUE(handshake(client, server));

    r = sender.send(packet.data(), static_cast<u32>(packet.size()), serverId.publicText,
                    vq::MinCipher_Encrypted128);
    EXPECT_GT(r, static_cast<i64>(packet.size()));  // the secure framing is on top
    EXPECT_EQ(receivePayload(server, true), packet);

    // Another key than the destination's is refused before anything goes out.
    r = sender.send(packet.data(), static_cast<u32>(packet.size()), otherId.publicText,
                    vq::MinCipher_Encrypted128);
    EXPECT_EQ(r, vq::SecureResult_UnexpectedPeerKey);
    EXPECT_EQ(sender.resultText(r), "Secure connection failed: unrecognized credentials.");
    // And the right one again works: the expectation follows the text it is given.
    r = sender.send(packet.data(), static_cast<u32>(packet.size()), serverId.publicText,
                    vq::MinCipher_Encrypted128);
    EXPECT_GT(r, 0);
    EXPECT_EQ(receivePayload(server, true), packet);

    std::vector<u8> big(vq::MaxSecurePayloadSize + 1, 6);
    r = sender.send(big.data(), static_cast<u32>(big.size()), serverId.publicText, 0);
    EXPECT_EQ(r, vq::SecureResult_TooLarge);
}

// Fills the sender's batch with one packet per size, each byte telling its packet and place.
std::vector<std::vector<u8>> fillBatch(SecureDatagramSender& sender, const std::vector<u32>& sizes) {
    vq::SendBatch& batch = sender.batch();
    batch.reset(sender.isSecure() ? vq::SecureDataHeaderSize : 0);
    std::vector<std::vector<u8>> packets;
    for (size_t p = 0; p < sizes.size(); ++p) {
        std::vector<u8> packet(sizes[p]);
        for (size_t i = 0; i < packet.size(); ++i)
            packet[i] = static_cast<u8>(p * 7 + i * 13);
        packet[0] = 6;
        std::memcpy(batch.next(), packet.data(), packet.size());
        batch.commit(sizes[p]);
        packets.push_back(std::move(packet));
    }
    return packets;
}

std::vector<u32> repeated(u32 size, u32 count) { return std::vector<u32>(count, size); }

std::vector<u32> joined(std::initializer_list<std::vector<u32>> parts) {
    std::vector<u32> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Runs of equal sizes go as segmented sends, more than one when a run outgrows one send's
// 65,507 bytes; a shorter datagram ends its run. Whatever the grouping, the receiver gets the
// datagrams one by one, in order and whole.
TEST(SecureDatagramSender, PlainBatchArrivesInOrderAndWhole) {
    vq::Socket receiver;
    ASSERT_TRUE(receiver.createDatagram());
    ASSERT_TRUE(receiver.bind(NetAddress(kLoopback, 0)));
    ASSERT_TRUE(receiver.setBufferSizes(4 << 20, 0));
    NetAddress receiverAddress;
    ASSERT_TRUE(receiver.localAddress(&receiverAddress));
    QorSocketSecure socket;
    socket.setPeerAddress(receiverAddress);
    ASSERT_TRUE(socket.open(NetAddress(kLoopback, 0)));
    SecureDatagramSender sender(socket);

    const std::vector<std::vector<u32>> rows = {
        repeated(1048, 64),
        repeated(1200, 64),
        joined({repeated(1048, 10), {500}, repeated(1048, 5), {200, 1200, 1200}}),
        {300},
        joined({{1200, 1000, 1000}, repeated(60, 30)}),
    };
    for (const std::vector<u32>& sizes : rows) {
        SCOPED_TRACE(sizes.size());
        const std::vector<std::vector<u8>> packets = fillBatch(sender, sizes);
        ASSERT_EQ(static_cast<i64>(sizes.size()), sender.sendBatch("", 0));
        EXPECT_EQ(sizes.size(), sender.batch().taken());
        EXPECT_EQ(0, sender.batch().error());
        for (size_t p = 0; p < packets.size(); ++p) {
            EXPECT_EQ(sizes[p], sender.batch().sent(u32(p)));
            u8 buf[vq::Socket::kMaxDatagramSize];
            pollfd fd{receiver.handle(), POLLIN, 0};
            ASSERT_EQ(1, ::poll(&fd, 1, 5000));
            const i64 n = receiver.recvFrom(buf, nullptr);
            ASSERT_EQ(static_cast<i64>(sizes[p]), n) << "datagram " << p;
            EXPECT_TRUE(std::equal(buf, buf + n, packets[p].begin())) << "datagram " << p;
        }
    }
    EXPECT_FALSE(socket.segmentationRefused());
}

// A datagram over the limit stops the batch where it stands: what came before it goes.
TEST(SecureDatagramSender, OversizedDatagramStopsTheBatch) {
    QorSocketSecure receiver;
    ASSERT_TRUE(receiver.open(NetAddress(kLoopback, 0)));
    QorSocketSecure socket;
    socket.setPeerAddress(receiver.localAddress());
    ASSERT_TRUE(socket.open(NetAddress(kLoopback, 0)));
    SecureDatagramSender sender(socket);

    const std::vector<std::vector<u8>> packets = fillBatch(sender, {100, 120, 1201, 100});
    EXPECT_EQ(2, sender.sendBatch("", 0));
    EXPECT_EQ(EMSGSIZE, sender.batch().error());
    EXPECT_EQ(packets[0], receivePayload(receiver, false));
    EXPECT_EQ(packets[1], receivePayload(receiver, false));

    (void)fillBatch(sender, {1201, 100});
    EXPECT_EQ(vq::SecureResult_TooLarge, sender.sendBatch("", 0));
    EXPECT_EQ(0u, sender.batch().taken());
}

// On the secure channel each payload is sealed in its slot: before the handshake nothing
// goes and the handshake starts; afterwards every payload arrives and opens; a batch for
// another peer key goes nowhere.
TEST(SecureDatagramSender, SecureBatchIsSealedInPlace) {
    SecurePair pair;
    ASSERT_TRUE(pair.open());
    const Identity& serverId = pair.serverId;
    const Identity& otherId = pair.otherId;
    QorSocketSecure& server = pair.server;
    QorSocketSecure& client = pair.client;
    SecureDatagramSender sender(client);

    const std::vector<u32> sizes =
        joined({repeated(vq::MaxSecurePayloadSize, 40), {700}, repeated(1030, 8)});
    (void)fillBatch(sender, sizes);
    EXPECT_EQ(vq::SecureResult_SocketError,
              sender.sendBatch(serverId.publicText, vq::MinCipher_Encrypted128));
    EXPECT_EQ(static_cast<u32>(EWOULDBLOCK), sender.socketError());
    ASSERT_TRUE(handshake(client, server));

    const std::vector<std::vector<u8>> packets = fillBatch(sender, sizes);
    ASSERT_EQ(static_cast<i64>(sizes.size()),
              sender.sendBatch(serverId.publicText, vq::MinCipher_Encrypted128));
    for (size_t p = 0; p < packets.size(); ++p) {
        EXPECT_EQ(sizes[p] + vq::SecureDataHeaderSize, sender.batch().sent(u32(p)));
        EXPECT_EQ(packets[p], receivePayload(server, true)) << "datagram " << p;
    }

    (void)fillBatch(sender, {100, 100});
    EXPECT_EQ(vq::SecureResult_UnexpectedPeerKey,
              sender.sendBatch(otherId.publicText, vq::MinCipher_Encrypted128));
    EXPECT_FALSE(readable(server, 100));
}

} // namespace

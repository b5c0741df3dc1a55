// Discovery and hello packets between two transfer sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <vector>

#include "arch/clock.h"
#include "server/net/discovery.h"
#include "server/net/protocol.h"
#include "server/net/qorsocket.h"
#include "support/testsupport.h"

namespace {

using qvtest::eventually;
using vq::DiscoveryManager;
using vq::NetAddress;
using vq::QorSocket;
using vq::Socket;

// Host-order form of the address, with the first octet in the top byte: 0x7F is 127.
constexpr u32 kLoopback = 0x7F000001;

// No background receiver runs here, so each test moves the packets itself. sendRaw goes from
// probing to waiting, deliver passes what arrived to manager, sendPendingHellos writes the
// replies, and drain collects them from probing. Each test gets a new fixture, so waits and
// pending hellos do not carry over.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, which is why the tests ask for localAddress().
        // A failed open here keeps the test body from running.
        ASSERT_TRUE(waiting.open(NetAddress(kLoopback, 0)));
        ASSERT_TRUE(probing.open(NetAddress(kLoopback, 0)));
    }
    // What a receiver does with what arrives on its socket: 127 goes to discovery.
    int deliver(QorSocket& socket, u32 mode) {
        // Counts packets handed to the manager, not packets it accepted. A malformed one still
        // counts, which lets tests show that the manager itself did the refusing.
        int delivered = 0;
        u8 buffer[QorSocket::kReceiveBufferSize];
        NetAddress from;
        i64 n;
        // A negative result ends the loop. Zero does not, hence the check of n before the first
        // byte is read.
        while ((n = socket.recvFrom(buffer, sizeof buffer, &from)) >= 0) {
            if (n > 0 && buffer[0] == 127) {
                manager.onPacket(from, buffer, static_cast<u64>(n), mode);
                ++delivered;
            }
        }
        return delivered;
    }
    // Datagrams waiting on a socket (loopback delivers before sendto returns).
    std::vector<std::vector<u8>> drain(QorSocket& socket, NetAddress* from) {
        // The caller's address ends up as the sender of the last datagram and stays untouched when
        // nothing was waiting.
        std::vector<std::vector<u8>> out;
        u8 buffer[QorSocket::kReceiveBufferSize];
        NetAddress source;
        i64 n;
        while ((n = socket.recvFrom(buffer, sizeof buffer, &source)) >= 0) {
            out.emplace_back(buffer, buffer + n);
            *from = source;
        }
        return out;
    }
    // Always sends from probing, so the manager should learn or answer that socket's address. A
    // failed assertion leaves only this helper, and the calling test carries on.
    void sendRaw(const std::vector<u8>& data) {
        ASSERT_EQ(static_cast<i64>(data.size()),
                  probing.sendTo(data.data(), data.size(), waiting.localAddress()));
    }
    // Payload bytes count up from the seed, so hello(10) carries 10, 11, 12 and so on, and packets
    // with different seeds can be told apart.
    static std::vector<u8> hello(u8 seed) {
        std::vector<u8> packet(vq::HELLO_PACKET_SIZE);
        u8 payload[vq::HELLO_PAYLOAD_SIZE];
        for (u32 i = 0; i < sizeof payload; ++i)
            payload[i] = static_cast<u8>(seed + i);
        // Passing false selects the opening that ends in "Hello"; replies carry "Here!" in its
        // place.
        vq::writeHelloPacket(packet.data(), payload, false);
        return packet;
    }

    QorSocket waiting, probing;
    DiscoveryManager manager;   // the waiting server's
    DiscoveryManager other;     // the probing server's
};

TEST_F(Discovery, WaiterLearnsTheAddressTheDiscoveryPacketCameFrom) {
    const u64 id = 0x0123456789ABCDEFull;
    NetAddress seen;
    // waitForId blocks, so it runs on its own thread, bounded at 30 seconds. The address is
    // declared before the future because the future's destructor waits for that thread, which may
    // still write to it if an assertion leaves the test early.
    auto wait = std::async(std::launch::async, [&] {
        return manager.waitForId(id, w4::monotonicMicros(), 30000000, &seen);
    });
    // The packet must not be handed over before the wait has registered its id, because ids
    // without a waiter are dropped.
    ASSERT_TRUE(eventually([&] { return manager.isAwaited(id); }));

    bool sent = false;
    vq::Response response = other.sendDiscoveryPacket(id, waiting.localAddress(), probing, &sent);
    EXPECT_TRUE(response.success);
    EXPECT_TRUE(sent);
    u8 packet[16];
    NetAddress from;
    ASSERT_EQ(Socket::WaitResult_Readable, waiting.waitReadable(5000));
    ASSERT_EQ(16, waiting.recvFrom(packet, QorSocket::kReceiveBufferSize, &from));
    // The magic is loaded little-endian, so its lowest byte is the 0x7F that marks a discovery
    // datagram.
    EXPECT_EQ(0x7F, packet[0]);
    EXPECT_EQ(vq::DISCOVERY_MAGIC, vq::loadLe64(packet));
    EXPECT_EQ(id, vq::loadLe64(packet + 8));
    // The address to be learned is passed beside the packet; the sixteen bytes hold only the magic
    // and the id.
    manager.onPacket(from, packet, sizeof packet, DiscoveryManager::Mode_Discovery);

    // get() joins the waiting thread, so the address can be read from here on without a race.
    vq::RequestHandlerResult result = wait.get();
    EXPECT_TRUE(result.response.success) << result.response.message;
    EXPECT_EQ(probing.localAddress(), seen);

    // The entry stays: a later wait for the same id ends at once, even with no time at all.
    NetAddress again;
    result = manager.waitForId(id, w4::monotonicMicros(), 0, &again);
    EXPECT_TRUE(result.response.success);
    EXPECT_EQ(probing.localAddress(), again);
}

TEST_F(Discovery, MalformedOrUnwantedPacketsLeaveTheWaiterWaiting) {
    const u64 id = 77;
    NetAddress seen;
    auto wait = std::async(std::launch::async, [&] {
        return manager.waitForId(id, w4::monotonicMicros(), 60000000, &seen);
    });
    ASSERT_TRUE(eventually([&] { return manager.isAwaited(id); }));

    std::vector<u8> good(16);
    vq::writeDiscoveryPacket(good.data(), id);
    std::vector<u8> longer = good;
    longer.push_back(0);
    std::vector<u8> shorter(good.begin(), good.end() - 1);
    std::vector<u8> wrongMagic = good;
    // Index 7 is the last byte of the magic. The first byte stays 127, so the packet still passes
    // the filter in deliver and is refused by the manager's own check.
    wrongMagic[7] ^= 1;
    std::vector<u8> otherId(16);
    vq::writeDiscoveryPacket(otherId.data(), id + 1);
    for (const auto& packet : {longer, shorter, wrongMagic, otherId})
        sendRaw(packet);
    // All four reach the manager, each with a single defect: 17 bytes, 15 bytes, a wrong magic,
    // and an id that is not awaited.
    EXPECT_EQ(4, deliver(waiting, DiscoveryManager::Mode_Discovery | DiscoveryManager::Mode_Hello));
    sendRaw(good);
    EXPECT_EQ(1, deliver(waiting, DiscoveryManager::Mode_Hello));  // discovery bit off
    EXPECT_TRUE(manager.isAwaited(id));
    EXPECT_FALSE(manager.isAwaited(id + 1)) << "an id nobody waits for is not recorded";

    // The earlier copy was consumed while the discovery bit was off, so a new one is needed to end
    // the wait.
    sendRaw(good);
    EXPECT_EQ(1, deliver(waiting, DiscoveryManager::Mode_Discovery));
    vq::RequestHandlerResult result = wait.get();
    EXPECT_TRUE(result.response.success);
    EXPECT_EQ(probing.localAddress(), seen);
}

TEST_F(Discovery, PacketBeforeTheWaitIsLostAndTheWaitTimesOut) {
    const u64 id = 5;
    std::vector<u8> packet(16);
    vq::writeDiscoveryPacket(packet.data(), id);
    sendRaw(packet);
    EXPECT_EQ(1, deliver(waiting, DiscoveryManager::Mode_Discovery));

    NetAddress seen;
    // 300000 microseconds appear in the message as 0.30 seconds.
    vq::RequestHandlerResult result = manager.waitForId(id, w4::monotonicMicros(), 300000, &seen);
    EXPECT_FALSE(result.response.success);
    EXPECT_EQ(vq::ErrorType_OperationFailed, result.response.code);
    EXPECT_EQ("Discover id not received within 0.30 seconds", result.response.message);
    EXPECT_FALSE(seen.isValid());
    EXPECT_FALSE(manager.isAwaited(id)) << "a failed wait removes its entry";

    result = manager.waitForId(6, w4::monotonicMicros(), 0, &seen);
    EXPECT_EQ("Discover id not received within 0.00 seconds", result.response.message);
}

TEST_F(Discovery, SendFailureIsReported) {
    QorSocket fixed;
    // With waiting as its peer, this socket cannot send to probing, which provokes the failure.
    fixed.setPeerAddress(waiting.localAddress());
    ASSERT_TRUE(fixed.open(NetAddress(kLoopback, 0)));
    // Starts as true so that the false checked below must come from the call.
    bool sent = true;
    vq::Response response = manager.sendDiscoveryPacket(1, probing.localAddress(), fixed, &sent);
    EXPECT_FALSE(sent);
    EXPECT_EQ(vq::ErrorType_OperationFailed, response.code);
    EXPECT_EQ("Failed to send discovery packet", response.message);
}

TEST_F(Discovery, HellosFromOneAddressGetOneReplyWithTheLastPayload) {
    for (u8 seed : {10, 20, 30})
        sendRaw(hello(seed));
    EXPECT_EQ(3, deliver(waiting, DiscoveryManager::Mode_Discovery | DiscoveryManager::Mode_Hello));
    manager.sendPendingHellos(waiting);

    NetAddress from;
    auto replies = drain(probing, &from);
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(waiting.localAddress(), from);
    // The reply is the last hello with only its first 16 bytes exchanged; the payload comes back
    // unchanged.
    std::vector<u8> expected = hello(30);
    std::memcpy(expected.data(), "\x7FQuorvelle Here!", 16);
    EXPECT_EQ(expected, replies[0]);
    EXPECT_EQ(0, std::memcmp(hello(0).data(), "\x7FQuorvelle Hello", 16));
}

TEST_F(Discovery, HelloIsIgnoredWithoutTheHelloBit) {
    sendRaw(hello(1));
    std::vector<u8> trailing = hello(1);
    trailing.push_back(0);
    sendRaw(trailing);
    EXPECT_EQ(2, deliver(waiting, DiscoveryManager::Mode_Discovery));
    // The first two were refused for the missing mode bit. This one arrives with the bit set and
    // is refused for its extra byte. One empty drain after the pass covers all three.
    sendRaw(trailing);
    EXPECT_EQ(1, deliver(waiting, DiscoveryManager::Mode_Discovery | DiscoveryManager::Mode_Hello));
    manager.sendPendingHellos(waiting);
    NetAddress from;
    EXPECT_TRUE(drain(probing, &from).empty());
}

TEST_F(Discovery, ForgedHellosFromManyAddressesAreBounded) {
    const u32 bothModes = DiscoveryManager::Mode_Discovery | DiscoveryManager::Mode_Hello;
    const std::vector<u8> packet = hello(1);
    const size_t cap = DiscoveryManager::kMaxPendingHellos;
    for (u32 i = 0; i < cap + 500; ++i)
        manager.onPacket(NetAddress(0x7F010000u + i, 9000), packet.data(), packet.size(), bothModes);
    EXPECT_EQ(cap, manager.pendingHelloCount());

    // An address already waiting still has its payload replaced, and the real peer is heard
    // again after the pass that empties the table (through a closed socket here, so the forged
    // addresses get nothing).
    manager.onPacket(NetAddress(0x7F010000u, 9000), packet.data(), packet.size(), bothModes);
    EXPECT_EQ(cap, manager.pendingHelloCount());
    QorSocket closed;
    // The pass clears the entries even though nothing can be sent through a socket that was never
    // opened.
    manager.sendPendingHellos(closed);
    EXPECT_EQ(0u, manager.pendingHelloCount());
    sendRaw(hello(7));
    EXPECT_EQ(1, deliver(waiting, bothModes));
    EXPECT_EQ(1u, manager.pendingHelloCount());
}

// Microseconds returned by the fake clock. The clock hook takes a plain function, which cannot
// carry state, so the value lives at namespace scope.
std::atomic<u64> sFakeNow{0};
u64 fakeMonotonic() { return sFakeNow.load(); }

TEST_F(Discovery, RepliesGoOutAtMostOnceEveryTwoSeconds) {
    sFakeNow = 1000000000;
    w4::setClockSourcesForTest(&fakeMonotonic, nullptr);
    // Resets the clock sources however the test body ends; otherwise later tests in the process
    // would run on a frozen clock.
    struct Restore {
        ~Restore() { w4::setClockSourcesForTest(nullptr, nullptr); }
    } restore;
    const u32 bothModes = DiscoveryManager::Mode_Discovery | DiscoveryManager::Mode_Hello;
    NetAddress from;

    sendRaw(hello(1));
    deliver(waiting, bothModes);
    manager.sendPendingHellos(waiting);
    EXPECT_EQ(1u, drain(probing, &from).size());

    sendRaw(hello(2));
    deliver(waiting, bothModes);
    // One microsecond short of the interval the hello is held back but stays pending. The next
    // step lands exactly on the interval and sends it without a new packet, so the limit is
    // inclusive.
    sFakeNow += DiscoveryManager::kHelloReplyIntervalMicros - 1;
    manager.sendPendingHellos(waiting);
    EXPECT_TRUE(drain(probing, &from).empty());
    sFakeNow += 1;
    manager.sendPendingHellos(waiting);
    EXPECT_EQ(1u, drain(probing, &from).size());

    // A pass with nothing to send does not count as a pass.
    sFakeNow += 3000000;
    manager.sendPendingHellos(waiting);
    // If the empty pass had restarted the interval, only 0.5 seconds would have passed by now and
    // this reply would be held back.
    sFakeNow += 500000;
    sendRaw(hello(3));
    deliver(waiting, bothModes);
    manager.sendPendingHellos(waiting);
    EXPECT_EQ(1u, drain(probing, &from).size());
}

} // namespace

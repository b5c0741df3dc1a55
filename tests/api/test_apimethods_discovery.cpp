// The discovery methods between two whole servers started in-process: the waiting server
// learns the other's receive address, the packet on the wire, the zero time-out, a closed
// connection ending a long wait, and refused input and permissions.
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apirunningserver.h"
#include "arch/clock.h"
#include "server/net/discovery.h"
#include "support/logcapture.h"

namespace vq {
namespace {

using apitest::callAsync;
using apitest::loginRequest;
using apitest::RawClient;
using apitest::Reply;
using apitest::request;
using apitest::RunningServer;
using apitest::UdpPeer;

constexpr u64 kDiscoveryBit = 1ull << 27;

std::string sendParams(u16 port, u64 id) {
    return "{\"destinationAddress\": \"127.0.0.1\", \"destinationPort\": " +
           std::to_string(port) + ", \"discoverId\": " + std::to_string(id) + "}";
}

class DiscoveryMethods : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sender.start());
        ASSERT_TRUE(waiter.start());
        ASSERT_TRUE(senderClient.connect(sender.apiPort()));
        ASSERT_TRUE(waiterClient.connect(waiter.apiPort()));
        ASSERT_TRUE(senderClient.call(loginRequest(kDiscoveryBit)).success);
        ASSERT_TRUE(waiterClient.call(loginRequest(kDiscoveryBit)).success);
    }

    // Starts a wait on the waiting server and returns its discovery id once the wait has
    // begun to look for it (a packet before that is not recorded).
    u64 startWait(RawClient& client, const std::string& timeout, u64* requestId) {
        const Reply r =
            client.call(request("recvDiscoverPacketAsync", "{\"timeoutSeconds\": " + timeout + "}"));
        EXPECT_TRUE(r.success) << r.text;
        EXPECT_EQ(r.message, "Wait for discover packet requested.");
        const u64 id = r.u64At("discoverId");
        *requestId = r.u64At("requestId");
        EXPECT_NE(id, ~0ull);
        EXPECT_TRUE(qvtest::eventuallyWithinMs(
            [&] { return waiter.mgr.mDiscoveryManager.isAwaited(id); }, 10000));
        return id;
    }
    Reply result(RawClient& client, u64 requestId) {
        return client.call(
            request("getRequestResult", "{\"requestId\": " + std::to_string(requestId) + "}"));
    }

    qvtest::LogCapture log;
    RunningServer sender{{0}, 0x5eed5eed5eed5f01ull};
    RunningServer waiter{{0}, 0x5eed5eed5eed5f02ull};
    RawClient senderClient;
    RawClient waiterClient;
};

TEST_F(DiscoveryMethods, WaitingServerLearnsTheSendersReceiveAddress) {
    u64 requestId = 0;
    const u64 id = startWait(waiterClient, "30", &requestId);

    Reply immediate;
    const Reply sent = callAsync(senderClient, "sendDiscoverPacketAsync",
                                 sendParams(waiter.receivePort(0), id), &immediate);
    ASSERT_TRUE(sent.success) << sent.text;
    EXPECT_EQ(immediate.message, "Sending discover packet requested.");
    ASSERT_TRUE(sent.ret() && (*sent.ret())["discoverPacketSent"].IsTrue()) << sent.text;

    const Reply found = result(waiterClient, requestId);
    ASSERT_TRUE(found.success) << found.text;
    EXPECT_EQ(found.stringAt("address"), "127.0.0.1");
    EXPECT_EQ(found.u64At("port"), sender.receivePort(0));
    EXPECT_FALSE(waiter.mgr.mDiscoveryManager.isAwaited(id));
}

// One 16-byte datagram per request: the magic, then the id, both little-endian.
TEST_F(DiscoveryMethods, OneSixteenBytePacketGoesOut) {
    UdpPeer sink;
    ASSERT_NE(sink.port(), 0);
    const u64 id = 0x0123456789abcdefull;
    const Reply sent = callAsync(senderClient, "sendDiscoverPacketAsync", sendParams(sink.port(), id));
    ASSERT_TRUE(sent.success) << sent.text;
    const std::string packet = sink.receive(5000);
    ASSERT_EQ(packet.size(), 16u);
    EXPECT_EQ(qvtest::hex(reinterpret_cast<const u8*>(packet.data()), packet.size()),
              "7f691bfabaf295e0efcdab8967452301");
    EXPECT_EQ(sink.receive(300), "");
}

TEST_F(DiscoveryMethods, ZeroTimeoutFailsAndForgetsTheId) {
    for (const char* timeout : {"0", "0.0001"}) {
        SCOPED_TRACE(timeout);
        const Reply r = waiterClient.call(
            request("recvDiscoverPacketAsync", std::string("{\"timeoutSeconds\": ") + timeout + "}"));
        ASSERT_TRUE(r.success) << r.text;
        const Reply failed = result(waiterClient, r.u64At("requestId"));
        EXPECT_FALSE(failed.success);
        EXPECT_EQ(failed.message, "Discover id not received within 0.00 seconds");
        EXPECT_EQ(failed.errorType, "OperationFailed");
        EXPECT_FALSE(waiter.mgr.mDiscoveryManager.isAwaited(r.u64At("discoverId")));
    }
}

// The hour-long wait holds the connection's only request thread; closing the connection must
// end it rather than leave the close waiting for the hour.
TEST_F(DiscoveryMethods, ClosingTheConnectionEndsALongWait) {
    RawClient client;
    ASSERT_TRUE(client.connect(waiter.apiPort()));
    ASSERT_TRUE(client.call(loginRequest(kDiscoveryBit)).success);
    u64 requestId = 0;
    const u64 id = startWait(client, "3600", &requestId);
    const size_t before = waiter.mgr.connectionCount();
    client.close();
    EXPECT_TRUE(qvtest::eventuallyWithinMs(
        [&] { return waiter.mgr.connectionCount() == before - 1; }, 10000));
    // The id goes only when the wait's body returns, which lets the close join the processor.
    EXPECT_TRUE(qvtest::eventuallyWithinMs(
        [&] { return !waiter.mgr.mDiscoveryManager.isAwaited(id); }, 10000));
    // The other connection's processor is untouched and serves at once.
    const Reply next =
        waiterClient.call(request("recvDiscoverPacketAsync", "{\"timeoutSeconds\": 0}"));
    EXPECT_EQ(result(waiterClient, next.u64At("requestId")).message,
              "Discover id not received within 0.00 seconds");
}

// What the closed connection's wait answers: the cancel, with the id forgotten.
TEST(DiscoveryWait, TerminateFlagCancelsTheWait) {
    DiscoveryManager manager;
    std::atomic<bool> terminate{false};
    const u64 id = 0x5eedull;
    RequestHandlerResult result;
    std::thread waiter([&] {
        NetAddress seen;
        // Long enough to tell a cancel from a time-out, short enough not to hang when ignored.
        result = manager.waitForId(id, w4::monotonicMicros(), 20000000, &seen, &terminate);
    });
    EXPECT_TRUE(qvtest::eventuallyWithinMs([&] { return manager.isAwaited(id); }, 10000));
    terminate = true;
    waiter.join();
    EXPECT_FALSE(result.response.success);
    EXPECT_EQ(result.response.message, "Operation canceled");
    EXPECT_EQ(result.response.code, u32(ErrorType_OperationFailed));
    EXPECT_FALSE(manager.isAwaited(id));
}

// Every refusal comes before a request id is issued, and the connection goes on serving.
TEST_F(DiscoveryMethods, RefusalsKeepTheConnection) {
    const struct {
        bool login;
        u64 word;
        const char* method;
        const char* parameters;
        const char* errorType;
    } cases[] = {
        {false, 0, "sendDiscoverPacketAsync", "{\"destinationAddress\": \"127.0.0.1\", \"discoverId\": 1}",
         "NotAuthenticated"},
        {false, 0, "recvDiscoverPacketAsync", "{}", "NotAuthenticated"},
        {true, 1ull << 26, "sendDiscoverPacketAsync",
         "{\"destinationAddress\": \"127.0.0.1\", \"discoverId\": 1}", "InsufficientPermissions"},
        {true, 1ull << 26, "recvDiscoverPacketAsync", "{}", "InsufficientPermissions"},
        {true, kDiscoveryBit, "sendDiscoverPacketAsync",
         "{\"destinationAddress\": \"127.0.0.1\", \"discoverId\": 0}", "InvalidParameter"},
        {true, kDiscoveryBit, "sendDiscoverPacketAsync",
         "{\"destinationAddress\": \"127.0.0.1\", \"destinationPort\": 0, \"discoverId\": 1}",
         "InvalidParameter"},
        {true, kDiscoveryBit, "sendDiscoverPacketAsync",
         "{\"destinationAddress\": \"127.0.0.1\", \"destinationPort\": 65536, \"discoverId\": 1}",
         "InvalidParameter"},
        {true, kDiscoveryBit, "sendDiscoverPacketAsync",
         "{\"destinationAddress\": \"\", \"discoverId\": 1}", "InvalidParameter"},
        {true, kDiscoveryBit, "sendDiscoverPacketAsync", "{\"discoverId\": 1}",
         "InvalidParameterFormat"},
        {true, kDiscoveryBit, "sendDiscoverPacketAsync", "{\"destinationAddress\": \"127.0.0.1\"}",
         "InvalidParameterFormat"},
        {true, kDiscoveryBit, "recvDiscoverPacketAsync", "{\"timeoutSeconds\": -1}",
         "InvalidParameter"},
        {true, kDiscoveryBit, "recvDiscoverPacketAsync", "{\"timeoutSeconds\": 4294968}",
         "InvalidParameter"},
        {true, kDiscoveryBit, "recvDiscoverPacketAsync", "{\"timeoutSeconds\": \"x\"}",
         "InvalidParameterFormat"},
    };
    RawClient client;
    ASSERT_TRUE(client.connect(sender.apiPort()));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.parameters);
        if (c.login) {
            ASSERT_TRUE(client.call(loginRequest(c.word)).success);
        }
        const Reply r = client.call(request(c.method, c.parameters));
        ASSERT_TRUE(r.ok);
        EXPECT_FALSE(r.success) << r.text;
        EXPECT_EQ(r.errorType, c.errorType) << r.text;
        EXPECT_EQ(r.u64At("requestId"), ~0ull) << r.text;
        EXPECT_TRUE(client.call(request("getIdleReceiverPort")).success);
    }
}

} // namespace
} // namespace vq

// The listener, the pre-established and outgoing connections, the handshake-error hour, the
// console stop and closing the connections.
#include <sys/socket.h>

#include <atomic>

#include "arch/crashlog.h"
#include "tests/apiserver/apiserverfixture.h"
#include "tests/support/logcapture.h"

namespace {

using qvtest::eventually;
using qvtest::RawClient;
using qvtest::Response;
using qvtest::roundTrip;
using qvtest::ServerRunner;
using Input = vq::APIServer::CommandHandlerInputParams;
using Output = vq::APIServer::CommandHandlerOutputParams;
using Probe = vq::APIServer::AliveProbe;

// A connection data that records what the hooks saw.
struct TypeData : vq::APIServer::ConnectionData {
    explicit TypeData(vq::APIServer::ConnectionType t) : type(t) {}
    vq::APIServer::ConnectionType type;
};

void registerWhoAmI(vq::APIServer& server) {
    ASSERT_TRUE(server.registerCommand("whoami", [](const Input& in, Output& out, const Probe&) {
        out.result.StartObject();
        out.result.Key("type");
        out.result.Uint(static_cast<const TypeData*>(in.connectionData)->type);
        out.result.Key("local");
        out.result.Bool(in.localPeer);
        out.result.EndObject();
        return true;
    }));
    server.mConnectionOpenHook = [](vq::APIServer::ConnectionType type, const vq::NetAddress&) {
        return std::make_unique<TypeData>(type);
    };
}

// An ephemeral port that nothing listens on (it was bound and released).
u16 unusedPort() {
    vq::Socket socket;
    EXPECT_TRUE(socket.listen(vq::NetAddress(0x7F000001u, 0)));
    vq::NetAddress address;
    EXPECT_TRUE(socket.localAddress(&address));
    return address.port();
}

TEST(APIServerListener, IncomingConnectionsAreServedAndTyped) {
    ServerRunner runner;
    registerWhoAmI(runner.server);
    ASSERT_TRUE(runner.start());
    EXPECT_TRUE(runner.address().isValid());
    EXPECT_NE(runner.address().port(), 0);
    RawClient client;
    ASSERT_TRUE(client.connect(runner.address()));
    Response response;
    ASSERT_TRUE(roundTrip(client, R"({"request": "whoami"})", &response));
    EXPECT_EQ(response.root()["return"]["type"].uintValue(), vq::APIServer::ConnectionType_Incoming);
    EXPECT_TRUE(response.root()["return"]["local"].boolValue());
    EXPECT_TRUE(runner.stop());
}

TEST(APIServerListener, AnInvalidListenAddressFails) {
    qvtest::LogCapture log;
    vq::APIServer server;
    vq::APIServer::SecurityConfig security;
    security.generateKeys = true;
    EXPECT_FALSE(server.listenAndRun(security, vq::NetAddress(), vq::Socket(), {}));
    EXPECT_EQ(log.count("Failed to create listening socket: "), 1);
}

TEST(APIServerListener, KeysThatCannotBeHadFailTheStart) {
    vq::APIServer server;
    vq::APIServer::SecurityConfig security;  // no files and no generation
    EXPECT_FALSE(server.listenAndRun(security, vq::NetAddress(0x7F000001u, 0), vq::Socket(), {}));
}

TEST(APIServerPreEstablished, ItsEndStopsTheServer) {
    vq::Socket accepted;
    vq::Socket far;
    {
        vq::Socket listener;
        ASSERT_TRUE(listener.listen(vq::NetAddress(0x7F000001u, 0)));
        vq::NetAddress address;
        ASSERT_TRUE(listener.localAddress(&address));
        ASSERT_TRUE(far.createStream());
        ASSERT_TRUE(far.connect(address));
        listener.accept(accepted);
        ASSERT_TRUE(accepted.isValid());
    }
    ServerRunner runner;
    registerWhoAmI(runner.server);
    ASSERT_TRUE(runner.start(std::move(accepted)));
    RawClient client;
    client.socket = std::move(far);
    Response response;
    ASSERT_TRUE(roundTrip(client, R"({"request": "whoami"})", &response));
    EXPECT_EQ(response.root()["return"]["type"].uintValue(),
              vq::APIServer::ConnectionType_PreEstablished);
    client.socket.close();
    bool result = false;
    ASSERT_TRUE(runner.waitEnded(5000, &result));
    EXPECT_TRUE(result);
    EXPECT_TRUE(runner.server.isStopping());
}

TEST(APIServerPreEstablished, OneThatCannotBeAttachedFailsRun) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    vq::Socket far(pair[1]);
    ServerRunner runner;
    EXPECT_FALSE(runner.start(vq::Socket(pair[0])));
    bool result = true;
    ASSERT_TRUE(runner.waitEnded(5000, &result));
    EXPECT_FALSE(result);
}

TEST(APIServerPreEstablished, InheritedHandlesMustBeSockets) {
    EXPECT_FALSE(vq::APIServer::adoptInheritedSocket(-1).isValid());
    EXPECT_FALSE(vq::APIServer::adoptInheritedSocket(0x7fff).isValid());
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(vq::APIServer::adoptInheritedSocket(fileno(file)).isValid());
    std::fclose(file);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    vq::Socket first = vq::APIServer::adoptInheritedSocket(pair[0]);
    EXPECT_TRUE(first.isValid());
    vq::Socket second(pair[1]);
}

TEST(APIServerOutgoing, AnUnresolvableTargetIsLoggedAndTheOtherDialled) {
    vq::Socket listener;
    ASSERT_TRUE(listener.listen(vq::NetAddress(0x7F000001u, 0)));
    vq::NetAddress target;
    ASSERT_TRUE(listener.localAddress(&target));
    qvtest::LogCapture log(0x7f);
    ServerRunner runner;
    registerWhoAmI(runner.server);
    ASSERT_TRUE(runner.start(vq::Socket(), {{"no-such-host.invalid", 80}, {"127.0.0.1", target.port()}}));
    EXPECT_EQ(log.count("Failed to lookup host no-such-host.invalid: "), 1);
    EXPECT_EQ(log.count("Failed to lookup host no-such-host.invalid: Failed"), 0);

    ASSERT_EQ(listener.wait(vq::Socket::WaitFor_Read, nullptr, 5000), vq::Socket::WaitResult_Readable);
    RawClient client;
    listener.accept(client.socket);
    ASSERT_TRUE(client.socket.isValid());
    Response response;
    ASSERT_TRUE(roundTrip(client, R"({"request": "whoami"})", &response));
    EXPECT_EQ(response.root()["return"]["type"].uintValue(), vq::APIServer::ConnectionType_Outgoing);

    // An outgoing connection that ends is dialled again.
    client.socket.close();
    ASSERT_EQ(listener.wait(vq::Socket::WaitFor_Read, nullptr, 5000), vq::Socket::WaitResult_Readable);
    EXPECT_TRUE(runner.stop());
}

TEST(APIServerOutgoing, ARefusingTargetIsRetriedEvery100Ms) {
    const u16 port = unusedPort();
    ServerRunner runner;
    ASSERT_TRUE(runner.start(vq::Socket(), {{"127.0.0.1", port}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(550));
    const u64 attempts = runner.server.counters().connectAttempts.load();
    EXPECT_GE(attempts, 3u);
    EXPECT_LE(attempts, 8u);
    // The target appears: the next attempt reaches it.
    vq::Socket listener;
    ASSERT_TRUE(listener.listen(vq::NetAddress(0x7F000001u, port)));
    ASSERT_EQ(listener.wait(vq::Socket::WaitFor_Read, nullptr, 5000), vq::Socket::WaitResult_Readable);
    EXPECT_TRUE(eventually([&] { return runner.server.counters().connected.load() == 1; }));
    EXPECT_TRUE(runner.stop());
}

// TLS clients from 127.0.0.2 (only 127.0.0.1 stays plain) that send no handshake.
class HandshakeErrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        runner.server.setClockForTest([this] { return now.load(); });
        ASSERT_TRUE(runner.start());
    }
    // Connects, sends bytes that are no TLS record, and waits until the failure is counted.
    void failOnce() {
        const u64 before = runner.server.counters().handshakeFailures.load();
        RawClient client;
        ASSERT_TRUE(client.connect(runner.address(), 0x7F000002u));
        ASSERT_TRUE(client.sendBytes("this is not TLS\r\n\r\n"));
        EXPECT_TRUE(client.closedByServer());
        ASSERT_TRUE(eventually(
            [&] { return runner.server.counters().handshakeFailures.load() == before + 1; }));
    }
    std::atomic<u64> now{1000000};
    ServerRunner runner;
};

TEST_F(HandshakeErrorTest, OneLogPerPeerAndHourThenTheCount) {
    qvtest::LogCapture log;
    const char* failure = "Failed to initiate SSL handshake with 127.0.0.2:";
    for (int i = 0; i < 5; ++i)
        failOnce();
    EXPECT_EQ(log.count(failure), 1);
    EXPECT_EQ(runner.server.counters().handshakeLogsSuppressed.load(), 4u);

    now += 3600;  // still within the hour
    failOnce();
    EXPECT_EQ(log.count(failure), 1);

    now += 1;  // 3601 s after the first failure
    failOnce();
    EXPECT_EQ(log.count("6 SSL handshake error logs ignored from 127.0.0.2 since last hour/error"), 1);
    EXPECT_EQ(log.count(failure), 2);
}

TEST_F(HandshakeErrorTest, AHandshakeThatNeverEndsTimesOut) {
    runner.server.setHandshakeTimeoutForTest(200);
    RawClient client;
    ASSERT_TRUE(client.connect(runner.address(), 0x7F000002u));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.closedByServer());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(eventually([&] { return runner.server.counters().handshakeFailures.load() == 1; }));
}

// A plain peer that starts an upgrade and stops: timed out and counted like a TLS peer that
// never finishes its handshake, its log kept to once per hour.
TEST_F(HandshakeErrorTest, AnUpgradeThatNeverEndsTimesOutAndCountsAsAFailedHandshake) {
    qvtest::LogCapture log;
    runner.server.setHandshakeTimeoutForTest(200);
    for (int i = 1; i <= 2; ++i) {
        RawClient client;
        ASSERT_TRUE(client.connect(runner.address()));
        ASSERT_TRUE(client.sendBytes("GE"));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(client.closedByServer());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_TRUE(eventually([&] {
            return runner.server.counters().handshakeFailures.load() == u64(i);
        }));
    }
    EXPECT_EQ(log.count("WebSocket upgrade failed"), 1);
    EXPECT_EQ(runner.server.counters().handshakeLogsSuppressed.load(), 1u);
}

TEST(APIServerStop, ConsoleEventStopsAndCloseRestoresTheCallback) {
    static std::atomic<int> previousCalls{0};
    const w4::ConsoleControlFn previous = [](u32) { ++previousCalls; };
    w4::setConsoleControlHandler(previous);
    qvtest::LogCapture log(0x7f);
    ServerRunner runner;
    ASSERT_TRUE(runner.start());
    // What run installed is what the console thread would call.
    const w4::ConsoleControlFn installed = w4::setConsoleControlHandler(nullptr);
    w4::setConsoleControlHandler(installed);
    ASSERT_NE(installed, previous);
    installed(w4::ConsoleEvent_CtrlC);
    bool result = false;
    ASSERT_TRUE(runner.waitEnded(5000, &result));
    EXPECT_TRUE(result);
    EXPECT_EQ(log.count("Closing all API connections"), 1);
    EXPECT_TRUE(runner.server.closeAllConnections(0));
    EXPECT_EQ(w4::setConsoleControlHandler(nullptr), previous);
    EXPECT_EQ(previousCalls.load(), 0);
}

TEST(APIServerStop, StopIsSetOnce) {
    vq::APIServer server;
    EXPECT_TRUE(server.stop());
    EXPECT_FALSE(server.stop());
    EXPECT_TRUE(server.isStopping());
}

TEST(APIServerStop, CloseAllConnectionsGivesUpAfterItsLimit) {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    ServerRunner runner;
    ASSERT_TRUE(runner.server.registerCommand("hang", [&](const Input&, Output&, const Probe&) {
        entered = true;
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    }));
    ASSERT_TRUE(runner.start());
    RawClient client;
    ASSERT_TRUE(client.connect(runner.address()));
    ASSERT_TRUE(client.sendMessage(R"({"request": "hang"})"));
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    EXPECT_TRUE(runner.stop());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runner.server.closeAllConnections(300));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    EXPECT_EQ(runner.server.connectionCount(), 1u);

    release = true;
    EXPECT_TRUE(runner.server.closeAllConnections(0));
    EXPECT_EQ(runner.server.connectionCount(), 0u);
}

} // namespace

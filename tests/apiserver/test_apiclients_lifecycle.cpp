// How the API server, run as qv_apiecho, starts and stops with the processes around it: SIGINT,
// the end of a pre-established connection, a listener handed over by systemd-socket-activate,
// and an api-connect target that drops the server's connection.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_apiclients_support.h"

namespace {

using namespace apiclients;

const std::string kEcho = "{\"request\": \"echo\", \"parameters\": {\"k\": \"v\"}}";

// One echo request over a plain native connection; the answer's text.
std::string echo(Connection& connection) {
    if (!connection.sendAll(nativeFrame(kEcho)))
        return "send failed";
    const auto answer = connection.receiveMessage();
    return answer ? *answer : "no answer";
}

void expectEchoed(const std::string& answer) {
    EXPECT_NE(std::string::npos, answer.find("\"success\": true")) << answer;
    EXPECT_NE(std::string::npos, answer.find("\"k\": \"v\"")) << answer;
}

TEST(ApiClientsLifecycle, SigintClosesAllConnectionsAndEndsTheServer) {
    EchoServer server;
    ASSERT_TRUE(server.start({}));
    Connection held = Connection::to(server.port());
    ASSERT_TRUE(held.valid());
    expectEchoed(echo(held));

    EXPECT_EQ(0, server.child().kill(SIGINT, 30));
    EXPECT_NE(std::string::npos, server.log().find("Closing all API connections"));
    EXPECT_TRUE(held.endsWithin(5000));
}

// The test holds one end of a connected loopback pair and hands the other to the server as
// its pre-established connection: requests are served on it, and its end stops the server.
TEST(ApiClientsLifecycle, EndOfThePreEstablishedConnectionStopsTheServer) {
    Listener listener;
    Connection ours = Connection::to(listener.port());
    Connection theirs = listener.accept(5000, 0);  // inherited by the server
    ASSERT_TRUE(ours.valid());
    ASSERT_TRUE(theirs.valid());
    EchoServer server;
    ASSERT_TRUE(server.start({"--connection-fd", std::to_string(theirs.fd())}));
    theirs.close();

    expectEchoed(echo(ours));
    Connection other = Connection::to(server.port());
    expectEchoed(echo(other));

    ours.close();
    int exitCode = -1;
    ASSERT_TRUE(server.child().waitForExit(30, &exitCode)) << "the server went on";
    EXPECT_EQ(0, exitCode);
    EXPECT_NE(std::string::npos, server.log().find("Closing all API connections"));
    EXPECT_TRUE(other.endsWithin(5000));
}

TEST(ApiClientsLifecycle, ListenerFromSystemdSocketActivate) {
    if (!haveProgram(SOCKET_ACTIVATE))
        GTEST_SKIP() << SOCKET_ACTIVATE << " is missing (scripts/setup.sh installs systemd)";
    // systemd-socket-activate takes no port 0: a port just freed, tried again if taken since.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = 0;
        {
            Listener probe;
            port = probe.port();
        }
        EchoServer server;
        ASSERT_TRUE(server.startWrapped({SOCKET_ACTIVATE, "-l", "127.0.0.1:" + std::to_string(port),
                                         qvtest::toolPath("qv_apiecho")}));
        if (server.child().waitForPort("Listening on 127.0.0.1:", 30) != port)
            continue;
        // The first connection makes systemd-socket-activate start the server on its listener.
        Connection connection = Connection::to(port);
        ASSERT_TRUE(connection.valid());
        EXPECT_EQ(port, server.waitForPort());
        expectEchoed(echo(connection));
        EXPECT_EQ(0, server.child().kill(SIGTERM, 30));
        return;
    }
    FAIL() << "no free port stayed free for systemd-socket-activate";
}

// The server dials its api-connect target, serves requests on that connection, and dials
// again at once when the target drops it.
TEST(ApiClientsLifecycle, ApiConnectTargetIsDialledAgainAfterADrop) {
    Listener target;
    EchoServer server;
    ASSERT_TRUE(server.start({"--connect", "127.0.0.1:" + std::to_string(target.port())}));

    Connection first = target.accept(20000);
    ASSERT_TRUE(first.valid());
    expectEchoed(echo(first));
    const auto dropped = std::chrono::steady_clock::now();
    first.close();

    // At once, not after the pause between failed dials; the bound only allows for a busy host.
    Connection second = target.accept(2000);
    ASSERT_TRUE(second.valid()) << "not dialled again";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - dropped).count();
    std::cout << "dialled again " << ms << " ms after the drop\n";
    expectEchoed(echo(second));
}

// A target that refuses is dialled again (every 100 ms) until it takes the connection.
TEST(ApiClientsLifecycle, RefusingApiConnectTargetIsTriedUntilItListens) {
    Listener target(false);
    ASSERT_NE(0, target.port());
    EchoServer server;
    ASSERT_TRUE(server.start({"--connect", "127.0.0.1:" + std::to_string(target.port())}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    ASSERT_TRUE(target.listen());
    Connection connection = target.accept(5000);
    ASSERT_TRUE(connection.valid()) << "not dialled again after the refusals";
    expectEchoed(echo(connection));
}

} // namespace

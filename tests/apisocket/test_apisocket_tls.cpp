// API sockets over TLS: both ends are vq::APISocket on 127.0.0.1 with secure loopback, the
// server with a self-signed certificate.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "apisocket/src/apisocket.h"
#include "arch/log.h"
#include "tests/apisocket/apisocketpair.h"
#include "tests/support/testsupport.h"

namespace {

using vq::APISocket;

// As in the server process: a write to a closed TLS peer reports EPIPE instead of ending us.
const bool kIgnoreSigpipe = [] {
    ::signal(SIGPIPE, SIG_IGN);
    // The lambda runs while the globals are initialised, so SIGPIPE is ignored before a test
    // starts; the bool exists to carry that call.
    return true;
}();

struct TlsPair {
    APISocket server;
    APISocket client;
    // Starts as "unset" so that a test can tell an Establish() that stored an empty text from one
    // that left the string alone.
    std::string clientError = "unset";

    // False when the client's check of the server failed; both handshakes ran.
    bool open(bool skipVerification = true) {
        vq::Socket accepted, connecting;
        qvtest::connectTcp(&accepted, &connecting);
        EXPECT_TRUE(server.attach(accepted, qvtest::serverContext(), true));
        EXPECT_TRUE(client.attach(connecting, qvtest::clientContext(), true));
        // Both ends must count as secure as soon as attach() has a context, before a handshake has
        // run.
        EXPECT_TRUE(server.isSecure());
        EXPECT_TRUE(client.isSecure());
        bool serverOk = false;
        // A TLS handshake needs both ends talking at once, so the server's half gets its own
        // thread. Calling the two in turn would leave the first waiting for a peer that has not
        // started. serverOk is read after join(), so it needs no lock.
        std::thread handshake([&] { serverOk = server.Establish("QS", "QZ", true, nullptr, false); });
        const bool clientOk = client.Establish("QS", "QZ", skipVerification, &clientError, false);
        // If the client gave up, ending its connection releases a server that still waits for it,
        // and join() can return.
        if (!clientOk)
            client.shutdownConnection();
        handshake.join();
        EXPECT_TRUE(serverOk);
        return clientOk;
    }
};

TEST(APISocketTls, MessagesBothWays) {
    TlsPair pair;
    ASSERT_TRUE(pair.open());
    EXPECT_EQ("", pair.clientError);
    APISocket::SendOptions compress;
    compress.compress = true;
    // One byte, a middling size and 1 MiB, the large one both as a single repeated letter and as
    // random bytes, so compression meets data that shrinks well and data that hardly does.
    const std::vector<std::string> messages = {
        "x", qvtest::randomBytes(4087, 1), std::string(1 << 20, 'z'), qvtest::randomBytes(1 << 20, 2)};
    for (const std::string& m : messages) {
        SCOPED_TRACE(m.size());
        std::string received;
        // Sending and receiving must overlap: 1 MiB can exceed what the connection buffers, and a
        // send on this thread would then block with nobody reading.
        std::thread sender([&] { EXPECT_EQ(APISocket::Result_Ok, pair.client.sendMessage(m, compress)); });
        EXPECT_EQ(APISocket::Result_Ok, pair.server.receiveMessage(&received));
        sender.join();
        // EXPECT_TRUE on the comparison keeps a mismatch from printing a megabyte of text.
        EXPECT_TRUE(m == received);
        std::thread answer([&] { EXPECT_EQ(APISocket::Result_Ok, pair.server.sendMessage(m, compress)); });
        EXPECT_EQ(APISocket::Result_Ok, pair.client.receiveMessage(&received));
        answer.join();
        EXPECT_TRUE(m == received);
    }
    pair.server.shutdown();
    EXPECT_EQ(APISocket::Result_Failed, pair.client.receiveMessage(nullptr));
}

TEST(APISocketTls, ClientRefusesAnUnknownServerUnlessTold) {
    TlsPair pair;
    EXPECT_FALSE(pair.open(false));
    // 18: the self-signed certificate is not one the client trusts.
    EXPECT_EQ("Certificate verification failed: server identity not recognized.[Error No: 18]",
              pair.clientError);
}

TEST(APISocketTls, WebSocketUpgradeAndFrames) {
    TlsPair pair;
    ASSERT_TRUE(pair.open());
    const std::string request =
        "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nOrigin: o\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    // A masked text frame "hi" (mask 01 02 03 04).
    const std::string frame("\x81\x82\x01\x02\x03\x04\x69\x6b", 8);
    // In the frame, 0x81 is FIN plus text and 0x82 the mask bit plus length 2; the last two bytes
    // unmask as 0x69 ^ 0x01 = 'h' and 0x6b ^ 0x02 = 'i'.
    ASSERT_TRUE(pair.client.sendRaw(request.data(), static_cast<i64>(request.size())));
    ASSERT_TRUE(pair.client.sendRaw(frame.data(), static_cast<i64>(frame.size())));
    // Request and frame may both be waiting by now. The first call has to stop at the blank line
    // and leave the frame for the second.
    EXPECT_EQ(APISocket::Result_WebSocketHandshake, pair.server.receiveMessage(nullptr));
    std::string message;
    EXPECT_EQ(APISocket::Result_Ok, pair.server.receiveMessage(&message));
    EXPECT_EQ("hi", message);
    EXPECT_EQ("o", pair.server.webSocketOrigin());
}

// The time-out reaches a read that TLS is waiting in.
TEST(APISocketTls, UnfinishedUpgradeTimesOut) {
    TlsPair pair;
    ASSERT_TRUE(pair.open());
    pair.server.setUpgradeTimeoutForTest(100);
    // A request line without the closing blank line keeps the server waiting for more.
    const std::string start = "GET / HTTP/1.1\r\n";
    ASSERT_TRUE(pair.client.sendRaw(start.data(), static_cast<i64>(start.size())));
    std::atomic<bool> done{false};
    APISocket::Result result = APISocket::Result_Ok;
    std::thread reader([&] {
        result = pair.server.receiveMessage(nullptr);
        done = true;
    });
    // Ten seconds is ample for a 100 ms limit. If the read is still stuck, the connection is shut
    // so that join() returns and the test fails instead of hanging.
    const bool ended = qvtest::eventuallyWithinMs([&] { return done.load(); }, 10000);
    if (!ended)
        pair.server.shutdownConnection();
    reader.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(APISocket::Result_UpgradeFailed, result);
}

TEST(APISocketTlsDeathTest, SendBeforeEstablishIsFatal) {
    // In this style the child process runs the test program afresh up to the death statement, so
    // the socket set-up above it is repeated there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vq::Socket accepted, connecting;
    ASSERT_NO_FATAL_FAILURE(qvtest::connectTcp(&accepted, &connecting));
    APISocket api;
    ASSERT_TRUE(api.attach(accepted, qvtest::serverContext(), true));
    // EXPECT_DEATH matches what the child writes to stderr, so the log is sent there first. The
    // lambda runs in the child, which leaves the parent's log configuration as it was.
    auto send = [&] {
        w4::LogConfig config = w4::sLogConfig;
        config.logFile = stderr;
        w4::setLogConfig(config);
        (void)api.sendRaw("x", 1);
    };
    EXPECT_DEATH(send(), "nullptr == mContext. Establish\\(\\) must be called before send or recv");
}

} // namespace

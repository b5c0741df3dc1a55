// APIClient exchanges against a scripted server on 127.0.0.1 (plain TCP, secure loopback off).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apiserver/src/apiclient.h"
#include "apisocket/src/apisecuritycontext.h"
#include "arch/jsonreader.h"
#include "support/api/recordingserver.h"
#include "support/logcapture.h"

namespace {

using apitest::RecordingServer;
using vq::quorvelle::APIClient;
using vq::quorvelle::APIError;
using vq::quorvelle::APIResult;

// Runs APIClient through connect, request, authentication and close against a RecordingServer on
// loopback, checking return values, the filled APIResult, the recorded request text and the errors
// thrown. Each test starts its server before connecting, since the client needs the port the
// server got. Outcomes divide in two: a failure the server reports comes back as false and keeps
// the connection, while a transport failure throws an APIError, which apiErrorOf turns into text
// to compare. The free helpers build a minimal request and raw frames, the latter for cases where
// the framing or its announced length is what is tested.
class APIClientConnection : public ::testing::Test {
protected:
    // The security context belongs to the whole process, so the check skips initialize when
    // something else in the same test binary has already set it up.
    static void SetUpTestSuite() {
        if (!vq::APISecurityContext::isInitialized())
            vq::APISecurityContext::initialize(vq::APISecurityContext::MinVersion_TLS1_2);
    }
};

// The message of the APIError that fn throws; "" when it throws none.
template <typename Fn>
std::string apiErrorOf(Fn fn) {
    // Only APIError is caught. An exception of another type passes through and fails the test
    // instead of being mistaken for a client error.
    try {
        fn();
    } catch (const APIError& e) {
        return e.what();
    }
    return "";
}

std::string echoRequest() {
    w4::json::Writer writer;
    APIClient::beginApiRequest(writer, "echo", false);
    // beginApiRequest leaves two objects open, so the first EndObject closes "parameters" and the
    // second closes the envelope around it.
    writer << w4::json::EndObject << w4::json::EndObject;
    return writer.getString();
}

// A port on 127.0.0.1 with nobody listening.
u16 closedPort() {
    vq::Socket socket;
    vq::NetAddress local;
    // Port 0 lets the kernel pick a free port, which localAddress then reads back. A result of 0
    // means no port was obtained, and the caller asserts against it.
    if (!socket.listen(vq::NetAddress(0x7f000001, 0)) || !socket.localAddress(&local))
        return 0;
    return local.port();  // the listener closes on return
}

std::string hex8(u32 value) {
    // Eight digits and the terminator. A u32 never needs more than eight, so nothing is cut: 4096
    // gives "00001000" and the largest value gives "ffffffff".
    char digits[9];
    std::snprintf(digits, sizeof digits, "%8.8x", value);
    return digits;
}

// A compressed frame whose uncompressed length is announced as `announced`.
std::string compressedFrame(const std::string& message, u32 announced) {
    // compressBound gives the worst-case size for the buffer. compress then overwrites size with
    // the length really used, and the resize below drops the unused end, which would otherwise be
    // sent as part of the frame.
    uLongf size = compressBound(message.size());
    std::string packed(size, '\0');
    ::compress(reinterpret_cast<Bytef*>(packed.data()), &size,
               reinterpret_cast<const Bytef*>(message.data()), message.size());
    packed.resize(size);
    // The payload is the announced length in eight hex digits followed by the zlib data, and the
    // outer length counts both. With 50 packed bytes the payload is 58 long and the frame starts
    // with "QZ0000003a".
    const std::string payload = hex8(announced) + packed;
    return "QZ" + hex8(static_cast<u32>(payload.size())) + payload;
}

// The length field counts the message alone, not the tag or the field itself, so a 4097-byte
// message starts with "QS00001001".
std::string plainFrame(const std::string& message) {
    return "QS" + hex8(static_cast<u32>(message.size())) + message;
}

// A success envelope padded with a "pad" text to exactly `size` bytes.
std::string envelopeOfSize(size_t size) {
    // Head and tail take 41 and 2 bytes, so a size of 4096 gets 4053 padding characters. The size
    // must be at least 43, because the subtraction is unsigned and would wrap below that.
    const std::string head = R"({"success": true, "message": "", "pad": ")";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(APIClientConnection, ExchangeSkipsHeartbeatsAndFillsTheRecord) {
    // Each request gets the same three messages. The client has to pass over both heartbeats and
    // take the third as the answer; stopping at a heartbeat would also leave the rest to be read
    // as the reply to the second request.
    RecordingServer server([](const std::string&, size_t) {
        return RecordingServer::Reply{{vq::API_HEARTBEAT_MESSAGE, vq::API_HEARTBEAT_MESSAGE,
                                       R"({"success": false, "errorType": "InvalidParameter",
                                           "message": "bad", "return": {"n": 5}, "x": 1})"}};
    });
    ASSERT_TRUE(server.start());
    APIClient client("QS", "QZ", false);
    client.connect("127.0.0.1", server.port(), "");
    EXPECT_FALSE(client.socket().isSecure());
    EXPECT_FALSE(client.isVerified());

    APIResult result;
    EXPECT_FALSE(client.sendRequest(echoRequest(), &result));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.errorType, "InvalidParameter");
    EXPECT_EQ(result.message, "bad");
    u32 n = 0;
    // The envelope's "return" object is what ends up in result.result.
    EXPECT_TRUE(result.result.get<u32>("n", n));
    EXPECT_EQ(n, 5u);
    // The connection stays usable after a failure the server reported.
    EXPECT_FALSE(client.sendRequest(echoRequest(), nullptr));
    // Both requests were recorded after a single connect, so the reported failure did not close
    // the connection.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(APIClientConnection, ConnectedSocketHasItsOptions) {
    RecordingServer server;
    ASSERT_TRUE(server.start());
    APIClient client("QS", "QZ", false);
    client.connect("127.0.0.1", server.port(), "");
    const int fd = client.socket().handle();
    // Reads one integer option from the connected socket. A failed getsockopt is reported here,
    // and value then stays at -1.
    auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
        return value;
    };
    EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
    // Probing starts after 20 seconds without traffic and repeats every second, so a vanished peer
    // is noticed even while no data flows.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 20);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 1);
    timeval tv{};
    socklen_t size = sizeof tv;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &size), 0);
    // This is the client's default receive time-out, in force because setTimeoutsForTest is not
    // called here.
    EXPECT_EQ(tv.tv_sec, 15);
    EXPECT_EQ(tv.tv_usec, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // SO_RCVTIMEO has no effect on a non-blocking socket, so the flag must be off once connect has
    // returned.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(APIClientConnection, RequestEnvelopeHasItsMembersInOrder) {
    RecordingServer server;
    ASSERT_TRUE(server.start());
    APIClient client("QS", "QZ", false);
    client.connect("127.0.0.1", server.port(), "");
    // This is the largest u64. A detour through double would round it to 18446744073709551616, so
    // finding the exact digits in the request shows the id is written as an integer.
    EXPECT_TRUE(client.getRequestStatus(18446744073709551615ull, nullptr));
    EXPECT_TRUE(client.superuser(nullptr));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& text : requests) {
        const size_t request = text.find("\"request\"");
        const size_t version = text.find("\"apiVersion\": 41");
        const size_t compress = text.find("\"compressResponse\": true");
        const size_t parameters = text.find("\"parameters\"");
        // Only the last position needs its own check. A missing earlier member gives npos, the
        // largest size_t, which then fails the "less than" comparison with the member after it.
        ASSERT_NE(parameters, std::string::npos) << text;
        EXPECT_LT(request, version) << text;
        EXPECT_LT(version, compress) << text;
        EXPECT_LT(compress, parameters) << text;
        EXPECT_EQ(text.find("echoRequest"), std::string::npos);
    }
    EXPECT_NE(requests[0].find("\"request\": \"getRequestStatus\""), std::string::npos);
    EXPECT_NE(requests[0].find("\"requestId\": 18446744073709551615"), std::string::npos);
    // superuser passes no parameters, yet the request must still carry "parameters" as an empty
    // object.
    w4::JsonReader reader(false);
    ASSERT_TRUE(reader.parse(requests[1]));
    const w4::JsonNode* parameters = reader.root().find("parameters");
    ASSERT_NE(parameters, nullptr);
    EXPECT_TRUE(parameters->isMapping());
    EXPECT_TRUE(parameters->keys().empty());
}

// What a response that cannot be read as an envelope gives, and what it logs.
TEST_F(APIClientConnection, UnreadableEnvelopesReturnFalseAndAreLogged) {
    // success is expected both as sendRequest's return value and as result.success; logged is a
    // piece of text that some error line must contain.
    struct Case {
        const char* response;
        bool success;
        const char* logged;
    };
    // A missing "success" counts as failure even when errorType says "Success", while a missing
    // "message" is logged and the request still succeeds. The array is valid JSON but has no keys,
    // so it fails like an object without "success".
    const Case cases[] = {
        {"this is not json", false, "rapidjson: "},
        {R"({"message": "m", "errorType": "Success"})", false,
         "Required key not found: success"},
        {R"({"success": true})", true, "Required key not found: message"},
        {"[1, 2]", false, "Required key not found: success"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        const std::string response = c.response;
        RecordingServer server(
            [response](const std::string&, size_t) { return RecordingServer::Reply{{response}}; });
        ASSERT_TRUE(server.start());
        APIClient client("QS", "QZ", false);
        client.connect("127.0.0.1", server.port(), "");
        // Capturing starts after connect, so what the connection set-up logs cannot satisfy the
        // search below.
        qvtest::LogCapture log(0x7f);
        APIResult result;
        result.message = "stale";
        EXPECT_EQ(client.sendRequest(echoRequest(), &result), c.success);
        EXPECT_EQ(result.success, c.success);
        // None of the answers has a "return" member, so the result must be undefined in the
        // successful case too.
        EXPECT_TRUE(result.result.isUndefined());
        bool found = false;
        for (const auto& line : log.texts(w4::LogLevel_Error))
            found = found || line.find(c.logged) != std::string::npos;
        EXPECT_TRUE(found) << log.text();
    }
}

TEST_F(APIClientConnection, TransportFailuresThrowAndLeaveTheClientReusable) {
    RecordingServer server([](const std::string& request, size_t) {
        // "hang": one heartbeat, then silence.
        if (request.find("\"hang\"") != std::string::npos)
            return RecordingServer::Reply{{vq::API_HEARTBEAT_MESSAGE}};
        return RecordingServer::Reply{{RecordingServer::success()}};
    });
    ASSERT_TRUE(server.start());
    APIClient client("QS", "QZ", false);
    // With 300 ms in place of the default receive time-out, the "hang" request fails quickly. The
    // connect time-out keeps its normal value.
    client.setTimeoutsForTest(APIClient::kConnectTimeoutMs, 300);

    // Without a connection the request already fails at the sending step, hence a different
    // message from the receive failure further down.
    EXPECT_EQ(apiErrorOf([&] { client.sendRequest(echoRequest(), nullptr); }),
              "Failed to send command.");
    const u16 refused = closedPort();
    ASSERT_NE(refused, 0);
    EXPECT_EQ(apiErrorOf([&] { client.connect("127.0.0.1", refused, ""); }),
              "Failed to establish network connection.");
    // A refused connect leaves the client unconnected, so sending fails exactly as it did before
    // the first connect.
    EXPECT_EQ(apiErrorOf([&] { client.sendRequest(echoRequest(), nullptr); }),
              "Failed to send command.");

    client.connect("127.0.0.1", server.port(), "");
    w4::json::Writer hang;
    APIClient::beginApiRequest(hang, "hang", true);
    hang << w4::json::EndObject << w4::json::EndObject;
    // The heartbeat is not taken as the answer, so the silence after it runs into the time-out.
    EXPECT_EQ(apiErrorOf([&] { client.sendRequest(hang.getString(), nullptr); }),
              "Failed to receive response.");
    // The failed receive must close the socket. On an open connection, a late answer to "hang"
    // could be read as the reply to the next request.
    EXPECT_FALSE(client.socket().isValid());
    EXPECT_EQ(apiErrorOf([&] { client.sendRequest(echoRequest(), nullptr); }),
              "Failed to send command.");

    client.connect("127.0.0.1", server.port(), "");
    EXPECT_TRUE(client.sendRequest(echoRequest(), nullptr));
    client.close();
    // A second close on an already closed client must do no harm.
    client.close();
    EXPECT_EQ(apiErrorOf([&] { client.sendRequest(echoRequest(), nullptr); }),
              "Failed to send command.");
    // The two connections are the one that hung and the one made afterwards. The failed sends did
    // not reconnect by themselves.
    EXPECT_EQ(server.connections(), 2u);
}

TEST_F(APIClientConnection, MalformedTrustTextFailsEvenOnPlainLoopback) {
    RecordingServer server;
    ASSERT_TRUE(server.start());
    APIClient client("QS", "QZ", false);
    qvtest::LogCapture log(0x7f);
    // The PEM markers are there but the body is not base64, so the text counts as a broken
    // certificate and not as text without one.
    const std::string malformed =
        "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(apiErrorOf([&] { client.connect("127.0.0.1", server.port(), malformed); }),
              "Failed to set trusted certs.");
    EXPECT_TRUE(log.contains("Failed to add verify cert: ")) << log.text();
    // Text holding no certificate is an empty store; a plain peer is never checked against it.
    client.connect("127.0.0.1", server.port(), "no certificate here\n");
    // The same client object works again after its earlier connect failed on the trust text.
    EXPECT_TRUE(client.sendRequest(echoRequest(), nullptr));
}

// Answers longer than the client's bound are refused; the bound itself passes.
TEST_F(APIClientConnection, ResponsesAboveTheBoundAreRefused) {
    constexpr u64 kBound = 4096;
    const std::string atBound = envelopeOfSize(kBound);
    // One byte over the bound, so the refusal is tested at the exact limit.
    const std::string aboveBound = envelopeOfSize(kBound + 1);
    struct Case {
        const char* name;
        std::string frame;
        bool accepted;
    };
    // The compressed frames announce their true unpacked length. The padding is one repeated
    // character and packs to far less than 4096 bytes, so the last case can only be refused for
    // its unpacked size, not for the bytes on the wire.
    const std::vector<Case> cases = {
        {"plain at bound", plainFrame(atBound), true},
        {"plain above bound", plainFrame(aboveBound), false},
        {"compressed at bound", compressedFrame(atBound, kBound), true},
        {"compressed above bound", compressedFrame(aboveBound, kBound + 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string frame = c.frame;
        RecordingServer server([frame](const std::string&, size_t) {
            RecordingServer::Reply reply;
            // rawBytes carries a complete frame built by the helpers, so the test decides the tag
            // and the lengths itself.
            reply.rawBytes = frame;
            return reply;
        });
        ASSERT_TRUE(server.start());
        APIClient client("QS", "QZ", false, kBound);
        client.setTimeoutsForTest(APIClient::kConnectTimeoutMs, 2000);
        client.connect("127.0.0.1", server.port(), "");
        // The inner expectation is reached only when sendRequest returns. For a refused answer the
        // throw skips it, and the error text is checked instead.
        const std::string error = apiErrorOf([&] {
            EXPECT_TRUE(client.sendRequest(echoRequest(), nullptr));
        });
        EXPECT_EQ(error, c.accepted ? "" : "Failed to receive response.");
    }
}

// A server that answers with a WebSocket upgrade request gets no upgrade from a client: the
// answer is a bad frame, and nothing is written back.
TEST_F(APIClientConnection, AnUpgradeRequestFromTheServerIsNoAnswer) {
    RecordingServer server([](const std::string&, size_t) {
        RecordingServer::Reply reply;
        // The request has the headers a WebSocket handshake needs, so a refusal cannot be put down
        // to an incomplete upgrade. To the client, "GE" simply stands where a frame tag belongs.
        reply.rawBytes =
            "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Origin: http://x\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        return reply;
    });
    ASSERT_TRUE(server.start());
    APIClient client("QS", "QZ", false);
    client.setTimeoutsForTest(APIClient::kConnectTimeoutMs, 2000);
    client.connect("127.0.0.1", server.port(), "");
    // A throw is expected, so the return value is dropped; if the call did return, error would be
    // empty and the next check would fail.
    const std::string error = apiErrorOf([&] { (void)client.sendRequest(echoRequest(), nullptr); });
    EXPECT_EQ(error, "Failed to receive response.");
    EXPECT_EQ(client.socket().mode(), vq::APISocket::Mode_Native);
    EXPECT_EQ(server.requests().size(), 1u);  // the request, and no 101 after it
}

TEST_F(APIClientConnection, AsyncRequestIdGoesToTheCaller) {
    // The method name in the request selects the answer: one with an id, a failure that also
    // carries an id, and a plain success without one.
    RecordingServer server([](const std::string& request, size_t) {
        if (request.find("\"withId\"") != std::string::npos)
            return RecordingServer::Reply{{RecordingServer::success(R"({"requestId": 42})")}};
        if (request.find("\"failing\"") != std::string::npos)
            return RecordingServer::Reply{
                {R"({"success": false, "message": "no", "return": {"requestId": 9}})"}};
        return RecordingServer::Reply{{RecordingServer::success()}};
    });
    ASSERT_TRUE(server.start());
    APIClient client("QS", "QZ", false);
    client.connect("127.0.0.1", server.port(), "");
    auto request = [](const char* method) {
        w4::json::Writer writer;
        APIClient::beginApiRequest(writer, method, true);
        writer << w4::json::EndObject << w4::json::EndObject;
        // The copy lets the text outlive the writer, which is destroyed when the lambda returns.
        return std::string(writer.getString());
    };
    // 7 marks an untouched id. "withId" replaces it with 42, and a success without an id leaves it
    // at 7.
    u64 id = 7;
    EXPECT_TRUE(client.sendAsyncRequest(request("withId"), id, nullptr));
    EXPECT_EQ(id, 42u);
    id = 7;
    EXPECT_TRUE(client.sendAsyncRequest(request("withoutId"), id, nullptr));
    EXPECT_EQ(id, 7u);
    APIResult result;
    // This answer does contain requestId 9, but a failed request must not hand it out, so id stays
    // 7.
    EXPECT_FALSE(client.sendAsyncRequest(request("failing"), id, &result));
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(result.message, "no");
}

// authenticate and authenticateWithToken: "authAsync", then "getRequestResult" for its id.
TEST_F(APIClientConnection, AuthenticationMakesItsTwoCalls) {
    // calls is the number of requests the server must have seen, and resultMessage comes from the
    // last answer. secondRequestId is null where no second request is expected.
    struct Case {
        const char* name;
        std::string authAnswer;
        bool withToken;
        bool success;
        size_t calls;
        const char* resultMessage;
        const char* secondRequestId;
    };
    // The id from the first answer must reappear in the second request, so 12 is sent back as 12;
    // an answer without an id leads to a request for id 0. A refusal ends the exchange after one
    // call and its own message reaches the caller.
    const std::vector<Case> cases = {
        {"password", RecordingServer::success(R"({"requestId": 12})"), false, true, 2, "second",
         "\"requestId\": 12"},
        {"token", RecordingServer::success(R"({"requestId": 3})"), true, true, 2, "second",
         "\"requestId\": 3"},
        {"no id", RecordingServer::success(), false, true, 2, "second", "\"requestId\": 0"},
        {"refused", R"({"success": false, "message": "Invalid user name or password."})", false,
         false, 1, "Invalid user name or password.", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string authAnswer = c.authAnswer;
        RecordingServer server([authAnswer](const std::string&, size_t index) {
            // index counts the requests from 0, so the first gets the case's answer and any later
            // one gets "second".
            if (index == 0)
                return RecordingServer::Reply{{authAnswer}};
            return RecordingServer::Reply{{R"({"success": true, "message": "second"})"}};
        });
        ASSERT_TRUE(server.start());
        APIClient client("QS", "QZ", false);
        client.connect("127.0.0.1", server.port(), "");
        APIResult result;
        const bool ok = c.withToken
                            ? client.authenticateWithToken("ABCDEF-GHIJ-KLMNOP", "pw", "sess",
                                                           &result)
                            : client.authenticate("alice", "pw", &result);
        EXPECT_EQ(ok, c.success);
        EXPECT_EQ(result.message, c.resultMessage);
        const auto requests = server.requests();
        // This must stop the test on a mismatch, since the code below indexes into requests.
        ASSERT_EQ(requests.size(), c.calls);

        const std::string& auth = requests[0];
        EXPECT_NE(auth.find("\"request\": \"authAsync\""), std::string::npos) << auth;
        const size_t user = auth.find("\"userName\": \"alice\"");
        const size_t password = auth.find("\"password\": \"pw\"");
        const size_t token = auth.find("\"token\": \"ABCDEF-GHIJ-KLMNOP\"");
        const size_t session = auth.find("\"tokenSession\": \"sess\"");
        ASSERT_NE(password, std::string::npos) << auth;
        // A token login sends no user name, and a password login sends neither token nor session.
        if (c.withToken) {
            EXPECT_EQ(user, std::string::npos) << auth;
            // A missing token would be npos, which is greater than any position and would pass the
            // order check below, so it is ruled out first.
            ASSERT_NE(token, std::string::npos) << auth;
            EXPECT_LT(password, token);
            EXPECT_LT(token, session);
        } else {
            EXPECT_LT(user, password);
            EXPECT_EQ(token, std::string::npos) << auth;
            EXPECT_EQ(session, std::string::npos) << auth;
        }
        // The refused case has no second request and a null secondRequestId, so neither may be
        // touched there.
        if (c.calls == 2) {
            EXPECT_NE(requests[1].find("\"request\": \"getRequestResult\""), std::string::npos);
            EXPECT_NE(requests[1].find(c.secondRequestId), std::string::npos) << requests[1];
        }
    }
}

TEST_F(APIClientConnection, WranglerAndSuperuserSendTheirMethods) {
    RecordingServer server([](const std::string& request, size_t) {
        if (request.find("\"wrangler\"") != std::string::npos)
            return RecordingServer::Reply{{R"({"success": false, "message": "denied"})"}};
        return RecordingServer::Reply{{R"({"success": true, "message": "elevated"})"}};
    });
    ASSERT_TRUE(server.start());
    APIClient client("QS", "QZ", false);
    client.connect("127.0.0.1", server.port(), "");
    // Called without a result, so the refusal shows only in the return value. The superuser call
    // then goes over the same connection.
    EXPECT_FALSE(client.wrangler());
    APIResult result;
    EXPECT_TRUE(client.superuser(&result));
    EXPECT_EQ(result.message, "elevated");
    const auto requests = server.requests();
    // The recorded order matches the call order, which the two index checks below depend on.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("\"request\": \"wrangler\""), std::string::npos);
    EXPECT_NE(requests[1].find("\"request\": \"superuser\""), std::string::npos);
}

} // namespace

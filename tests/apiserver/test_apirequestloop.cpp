// The request loop: framing and envelope errors, dispatch, handler errors, the response
// envelope and the connection-alive probe, against a real server on 127.0.0.1.
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "arch/jsonnode.h"
#include "arch/log.h"
#include "tests/apiserver/apiserverfixture.h"

namespace {

using qvtest::Frame;
using qvtest::RawClient;
using qvtest::Response;
using qvtest::roundTrip;
using Input = vq::APIServer::CommandHandlerInputParams;
using Output = vq::APIServer::CommandHandlerOutputParams;
using Probe = vq::APIServer::AliveProbe;

// A server with the handlers the cases below call.
class RequestLoopTest : public ::testing::Test {
protected:
    // Commands go in before start(), and the handlers capture nothing, so they share no state with
    // the test thread.
    void SetUp() override {
        vq::APIServer& server = runner.server;
        // Reports the version the server settled on, which lets a test see the default used when a
        // request carries none.
        ASSERT_TRUE(server.registerCommand("echo", [](const Input& in, Output& out, const Probe&) {
            out.result.StartObject();
            out.result.Key("apiVersion");
            out.result.Uint(in.apiVersion);
            out.result.EndObject();
            return true;
        }));
        // The name itself is discarded. What matters is the exception getRequired raises when the
        // key is absent, which the server turns into an InvalidParameterFormat answer.
        ASSERT_TRUE(server.registerCommand("needsName", [](const Input& in, Output&, const Probe&) {
            std::string name;
            (void)in.parameters->getRequired("name", name);
            return true;
        }));
        // The explicit bool return type is needed: a body that only throws would otherwise be
        // deduced as returning void, which does not fit a handler.
        ASSERT_TRUE(server.registerCommand("throwBounds", [](const Input&, Output&, const Probe&) -> bool {
            throw w4::JsonOutOfBoundsError("value out of range");
        }));
        ASSERT_TRUE(server.registerCommand("throwRuntime", [](const Input&, Output&, const Probe&) -> bool {
            throw w4::JsonRuntimeError("wrong kind");
        }));
        // Neither of the JSON error types above, so it takes the general path and is answered as
        // OperationFailed.
        ASSERT_TRUE(server.registerCommand("throwOther", [](const Input&, Output&, const Probe&) -> bool {
            throw std::runtime_error("boom");
        }));
        ASSERT_TRUE(server.registerCommand("big", [](const Input& in, Output& out, const Probe&) {
            // A long, compressible message: large enough to be compressed when allowed.
            out.message.assign(8000, 'a');
            // Stays false when the request has no "fail" parameter, so a plain "big" request
            // succeeds.
            bool fail = false;
            (void)in.parameters->get("fail", fail);
            if (fail)
                out.errorType = vq::ErrorType_OperationFailed;
            return !fail;
        }));
        // Returns false but leaves errorType alone. The answer then has success false together
        // with errorType "Success", which the table below expects.
        ASSERT_TRUE(server.registerCommand("fails", [](const Input&, Output& out, const Probe&) {
            out.message = "no";
            return false;
        }));
        // The name has no handler, yet it must draw the deprecated answer and not the unrecognized
        // one.
        server.mDeprecatedCommands.insert("oldMethod");
        ASSERT_TRUE(runner.start());
    }

    // A request on a fresh connection is still served.
    void expectServing() {
        // Uses its own connection, so the check works even after the caller's was closed. A failed
        // ASSERT here leaves only this helper; the calling test carries on.
        RawClient client;
        ASSERT_TRUE(client.connect(runner.address()));
        Response response;
        ASSERT_TRUE(roundTrip(client, R"({"request": "echo"})", &response));
        EXPECT_TRUE(response.success()) << response.text;
    }

    // GoogleTest builds a new fixture for each test, so no connection, counter or registration
    // carries over from one test to the next.
    qvtest::ServerRunner runner;
};

// Nests depth arrays with nothing inside: nested(3) is "[[[]]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string manyValues(size_t count) {
    // One array holding count - 1 zeros: count values with the array itself.
    std::string text = "[";
    // Starts at 1 because the array is itself the first value. manyValues(4) gives "[0,0,0]",
    // three zeros and their array.
    for (size_t i = 1; i < count; ++i)
        text += i == 1 ? "0" : ",0";
    return text + "]";
}

std::string badlyAnnouncedCompressedFrame() {
    const std::string message = R"({"request": "echo"})";
    // compress() reads size as the room available and writes back the length it used, so it starts
    // at the worst case.
    uLongf size = compressBound(message.size());
    std::string packed(size, '\0');
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a string.
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size,
                       reinterpret_cast<const Bytef*>(message.data()), message.size()),
              Z_OK);
    // Cuts the unused tail. Without this, stray zero bytes would follow the zlib stream and the
    // wrong length would no longer be the frame's one defect.
    packed.resize(size);
    // Announces 5 bytes for a 19-byte message.
    return RawClient::frame("QZ", "00000005" + packed);
}

// One row of the table: the bytes to send, the error answer they must draw, and what becomes of
// the connection afterwards.
struct BadInput {
    const char* name;
    std::string bytes;        // sent as they are
    // Rows use prefixOnly where the text goes on with detail from the parser or the JSON reader
    // that the test does not pin down.
    std::string message;      // the whole message, or its start when prefixOnly
    bool prefixOnly;
    std::string errorType;
    // False in the rows whose tag, length or announced size is wrong. True where the frame is well
    // formed and its content is at fault, since the next frame can still be found.
    bool kept;                // the same connection serves the next request
};

// Each row runs on its own connection: send the bytes, check the error answer, check whether the
// connection survived, then check that the server still accepts others.
TEST_F(RequestLoopTest, BadInputsAreAnsweredAndTheServerGoesOn) {
    // The kind of node found at the root is appended, so an array ends in "Sequence." and a string
    // in "ScalarValue. Scalar type: String".
    const std::string notMapping =
        "Protocol error: not a valid API request. Payload should be a JSON mapping. You provided: ";
    const std::string badRequest = "Protocol error: not a valid API request. Error: ";
    const std::string parseError = "Protocol error: JSON parsing error: rapidjson: ";
    // A header is a two-letter tag and eight hex digits of length. 04000001 is 67108865, one byte
    // over 64 MiB, and no payload follows, so the refusal must come from the header alone. The
    // nested arrays take 2002 bytes and the 2097153 values about 4 MiB, both far below that limit,
    // so depth and value count are what get refused there.
    const std::vector<BadInput> cases = {
        {"foreign tag", "XX00000002{}", "Protocol error: invalid header.", false, "ProtocolError", false},
        {"bad hex digit", "QS0000000g{}", "Protocol error: invalid header.", false, "ProtocolError", false},
        {"length 0", "QS00000000", "Protocol error: empty payload.", false, "ProtocolError", false},
        {"64 MiB + 1", "QS04000001", "Protocol error: max payload.", false, "ProtocolError", false},
        {"QZ wrong length", badlyAnnouncedCompressedFrame(), "Protocol error: invalid header.", false,
         "ProtocolError", false},
        {"array root", RawClient::frame("QS", "[1,2]"), notMapping + "Sequence.", false, "ProtocolError", true},
        {"string root", RawClient::frame("QS", "\"text\""), notMapping + "ScalarValue. Scalar type: String",
         false, "ProtocolError", true},
        {"bad JSON", RawClient::frame("QS", "{\"request\": "), parseError, true, "ProtocolError", true},
        {"1001 nested arrays", RawClient::frame("QS", nested(1001)), parseError, true, "ProtocolError", true},
        {"2097153 values", RawClient::frame("QS", manyValues(2097153)), parseError, true, "ProtocolError", true},
        {"missing request", RawClient::frame("QS", R"({"apiVersion": 41})"),
         badRequest + "Required key not found: request", false, "ProtocolError", true},
        {"apiVersion not a number", RawClient::frame("QS", R"({"request": "echo", "apiVersion": "x"})"),
         badRequest, true, "ProtocolError", true},
        {"unknown method", RawClient::frame("QS", R"({"request": "nosuch"})"),
         "Error: unrecognized API method: \"nosuch\"", false, "APIMethodNotFound", true},
        {"names are case-sensitive", RawClient::frame("QS", R"({"request": "Echo"})"),
         "Error: unrecognized API method: \"Echo\"", false, "APIMethodNotFound", true},
        {"deprecated method", RawClient::frame("QS", R"({"request": "oldMethod"})"),
         "Error: deprecated API method: \"oldMethod\"", false, "APIMethodDeprecated", true},
        {"missing parameter", RawClient::frame("QS", R"({"request": "needsName"})"),
         "Failed to read parameters: Required key not found: name", false, "InvalidParameterFormat", true},
        {"out-of-bounds error", RawClient::frame("QS", R"({"request": "throwBounds"})"),
         "Failed to read parameters: value out of range", false, "InvalidParameter", true},
        {"runtime JSON error", RawClient::frame("QS", R"({"request": "throwRuntime"})"),
         "Failed to read parameters: wrong kind", false, "InvalidParameterFormat", true},
        {"other exception", RawClient::frame("QS", R"({"request": "throwOther"})"),
         "Undefined exception: boom", false, "OperationFailed", true},
        {"false without error type", RawClient::frame("QS", R"({"request": "fails"})"), "no", false,
         "Success", true},
    };
    for (const BadInput& c : cases) {
        // Names the row in failure messages, since all rows share the same checks.
        SCOPED_TRACE(c.name);
        RawClient client;
        ASSERT_TRUE(client.connect(runner.address()));
        // Sent without adding a header, because several rows are themselves broken headers.
        ASSERT_TRUE(client.sendBytes(c.bytes));
        Frame frame;
        // Takes the very next frame, so the error answer must be the first thing the server sends.
        ASSERT_TRUE(client.readFrame(&frame));
        // Holds for the QZ row too: an error is answered uncompressed whatever the tag of the
        // request.
        EXPECT_EQ(frame.tag, "QS");
        Response response;
        ASSERT_TRUE(response.parse(frame.payload)) << frame.payload;
        EXPECT_FALSE(response.success());
        EXPECT_EQ(response.errorType(), c.errorType);
        if (c.prefixOnly)
            EXPECT_EQ(response.message().substr(0, c.message.size()), c.message);
        else
            EXPECT_EQ(response.message(), c.message);
        // No row sets echoRequest, so the request must not be echoed, and a failed call has no
        // result to return.
        EXPECT_FALSE(response.has("request"));
        EXPECT_FALSE(response.has("return"));
        // A second request on the same connection proves that the server consumed exactly the bad
        // frame and reads the next header from the right place.
        if (c.kept) {
            Response next;
            ASSERT_TRUE(roundTrip(client, R"({"request": "echo"})", &next));
            EXPECT_TRUE(next.success()) << next.text;
        } else {
            EXPECT_TRUE(client.closedByServer());
        }
        // Shows that the fault stayed with its own connection.
        expectServing();
    }
}

// All requests share one connection, so this also covers several requests served in turn.
TEST_F(RequestLoopTest, EnvelopeFields) {
    RawClient client;
    ASSERT_TRUE(client.connect(runner.address()));
    Response response;

    // Without apiVersion in the request the handler sees 15.
    ASSERT_TRUE(roundTrip(client, R"({"request": "echo"})", &response));
    EXPECT_EQ(response.root()["return"]["apiVersion"].uintValue(), 15u);
    EXPECT_FALSE(response.has("request"));

    ASSERT_TRUE(roundTrip(client, R"({"request": "echo", "apiVersion": 41})", &response));
    EXPECT_EQ(response.root()["return"]["apiVersion"].uintValue(), 41u);

    // The echoed request stands before the result; keys in envelope order.
    ASSERT_TRUE(roundTrip(client, R"({"request": "echo", "echoRequest": true, "zz": 1})", &response));
    // A reference into response, so the positions must be taken and compared before the next
    // roundTrip refills it.
    const std::string& text = response.text;
    const size_t success = text.find("\"success\"");
    const size_t errorType = text.find("\"errorType\"");
    const size_t message = text.find("\"message\"");
    // The brace picks out the envelope's echoed object; the request inside it has a "request" key
    // as well, but with a string value.
    const size_t request = text.find("\"request\": {");
    const size_t result = text.find("\"return\"");
    ASSERT_NE(request, std::string::npos) << text;
    // Needed because npos is the largest size_t: a missing "return" would otherwise pass the last
    // order check below.
    ASSERT_NE(result, std::string::npos) << text;
    EXPECT_LT(success, errorType);
    EXPECT_LT(errorType, message);
    EXPECT_LT(message, request);
    EXPECT_LT(request, result);
    // The server knows nothing of "zz", so finding it shows the request is echoed whole and not
    // rebuilt from known fields.
    EXPECT_EQ(response.root()["request"]["zz"].uintValue(), 1u);
    EXPECT_EQ(response.errorType(), "Success");

    // An error answer honours echoRequest too.
    ASSERT_TRUE(roundTrip(client, R"({"request": "throwOther", "echoRequest": true})", &response));
    EXPECT_TRUE(response.has("request")) << response.text;
}

// Sends the "big" command because its 8000-byte message would come back compressed if the flag
// were taken as true. A flag of the wrong type must not fail the request either.
TEST_F(RequestLoopTest, FlagsThatAreNotBooleansCountAsFalse) {
    RawClient client;
    ASSERT_TRUE(client.connect(runner.address()));
    for (const char* value : {"\"yes\"", "1", "null", "{}"}) {
        SCOPED_TRACE(value);
        // The value is spliced in as raw JSON for both flags. With 1 the text is {"request":
        // "big", "echoRequest": 1, "compressResponse": 1}.
        const std::string request = std::string(R"({"request": "big", "echoRequest": )") + value +
                                    R"(, "compressResponse": )" + value + "}";
        ASSERT_TRUE(client.sendMessage(request));
        Frame frame;
        ASSERT_TRUE(client.readResponse(&frame));
        EXPECT_EQ(frame.tag, "QS");
        Response response;
        ASSERT_TRUE(response.parse(frame.payload));
        EXPECT_TRUE(response.success());
        EXPECT_FALSE(response.has("request"));
    }
}

// The first two rows ask for compression of the same long message and differ only in the handler's
// outcome, so the tag must follow success. The third shows that size alone does not bring
// compression.
TEST_F(RequestLoopTest, OnlySuccessfulResponsesAreCompressed) {
    RawClient client;
    ASSERT_TRUE(client.connect(runner.address()));
    struct Case {
        const char* request;
        const char* tag;
    } cases[] = {
        {R"({"request": "big", "compressResponse": true})", "QZ"},
        {R"({"request": "big", "compressResponse": true, "parameters": {"fail": true}})", "QS"},
        {R"({"request": "big"})", "QS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Sends and reads in separate steps because the frame's tag is needed, and roundTrip hands
        // back just the parsed response.
        ASSERT_TRUE(client.sendMessage(c.request));
        Frame frame;
        ASSERT_TRUE(client.readResponse(&frame));
        EXPECT_EQ(frame.tag, c.tag);
    }
}

// Never starts the server: it looks at the command table and calls the stored handler directly.
TEST(RequestLoopRegistration, DuplicateAndEmptyHandlersAreRefused) {
    vq::APIServer server;
    // Tells which handler ran: 0 for none, 1 for the first, 2 if the duplicate had replaced it.
    int called = 0;
    EXPECT_TRUE(server.registerCommand("a", [&](const Input&, Output&, const Probe&) {
        called = 1;
        return true;
    }));
    EXPECT_FALSE(server.registerCommand("a", [&](const Input&, Output&, const Probe&) {
        called = 2;
        return true;
    }));
    EXPECT_FALSE(server.registerCommand("b", vq::APIServer::CommandHandler()));
    // Covers both refusals: "a" is still there once and "b" was not entered.
    ASSERT_EQ(server.mCommands.size(), 1u);
    Output out;
    (void)server.mCommands.at("a")(Input(), out, Probe());
    EXPECT_EQ(called, 1);
}

// A handler that waits for queued work, probing the connection as it waits.
class ProbeTest : public ::testing::Test {
protected:
    // Registers a handler that probes in a loop and reports how many probes succeeded, so a test
    // can compare its count with what the client saw.
    void SetUp() override {
        ASSERT_TRUE(runner.server.registerCommand(
            "wait", [this](const Input& in, Output& out, const Probe& alive) {
                // Remains 0 when the request gives no "rounds", which selects probing until the
                // client is lost. That mode stops after 500 rounds, about 5 s at 10 ms each, so a
                // probe that never fails cannot hang the test.
                u32 rounds = 0;
                (void)in.parameters->get("rounds", rounds);
                u32 heartbeats = 0;
                bool lost = false;
                // rounds 0: probe until the probe says the client is gone.
                for (u32 i = 0; rounds == 0 ? i < 500 : i < rounds; ++i) {
                    if (!alive()) {
                        lost = true;
                        break;
                    }
                    // Counted after the check, so the probe that finds the client lost is left
                    // out.
                    ++heartbeats;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                // Stored before the handler returns, so the value is in place by the time the
                // client has read the response.
                probeLost = lost;
                out.result.StartObject();
                out.result.Key("heartbeats");
                out.result.Uint(heartbeats);
                out.result.EndObject();
                // True even when the probe failed: the response is still sent, and the second test
                // below reads it.
                return true;
            }));
        ASSERT_TRUE(runner.start());
    }
    qvtest::ServerRunner runner;
    // Atomic because the handler writes it while serving and the test thread reads it.
    std::atomic<bool> probeLost{false};
};

// Compares three independent counts: heartbeat messages the client received, probes the handler
// made, and the server's own counter, which starts afresh with this fixture's server.
TEST_F(ProbeTest, EachProbeSendsAHeartbeatMessage) {
    RawClient client;
    ASSERT_TRUE(client.connect(runner.address()));
    Response response;
    int heartbeats = 0;
    ASSERT_TRUE(roundTrip(client, R"({"request": "wait", "parameters": {"rounds": 3}})", &response,
                          &heartbeats));
    EXPECT_EQ(heartbeats, 3);
    EXPECT_EQ(response.root()["return"]["heartbeats"].uintValue(), 3u);
    EXPECT_EQ(runner.server.counters().heartbeats.load(), 3u);
}

TEST_F(ProbeTest, AClientThatSendsMakesTheProbeFalse) {
    RawClient client;
    ASSERT_TRUE(client.connect(runner.address()));
    ASSERT_TRUE(client.sendMessage(R"({"request": "wait"})"));
    Frame frame;
    // Waiting for the first heartbeat proves the handler is already probing. A byte sent earlier
    // could arrive before the wait had begun.
    ASSERT_TRUE(client.readFrame(&frame));
    EXPECT_EQ(frame.payload, vq::API_HEARTBEAT_MESSAGE);
    // One byte is enough: the probe reacts to incoming data, not to a complete request.
    ASSERT_TRUE(client.sendBytes("x"));
    Response response;
    // Passes over heartbeats sent before the probe noticed the byte; readFrame could return one of
    // those.
    ASSERT_TRUE(client.readResponse(&frame));
    ASSERT_TRUE(response.parse(frame.payload));
    EXPECT_TRUE(probeLost.load());
    // Well below the handler's cap of 500, so the loop ended through the probe and not by running
    // out.
    EXPECT_LT(response.root()["return"]["heartbeats"].uintValue(), 400u);
}

// Containers count as values and object keys do not: {"a": [true, null]} is an object, an array
// and two scalars, so 4. A limit equal to the count still parses; one less throws.
TEST(RequestValueLimit, ReaderRefusesTheValueAfterItsLimit) {
    struct Case {
        const char* text;
        u64 limit;
        bool parses;
    } cases[] = {
        {"[1,2,3]", 4, true},        // the array and three numbers
        {"[1,2,3]", 3, false},
        {R"({"a": [true, null]})", 4, true},
        {R"({"a": [true, null]})", 3, false},
        {"[[[[]]]]", 4, true},
        {"[[[[]]]]", 3, false},
        {"[1,2,3]", 0, true},        // no limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " limit " + std::to_string(c.limit));
        w4::JsonReader reader(true);
        reader.setMaxValues(c.limit);
        if (c.parses) {
            EXPECT_TRUE(reader.parse(c.text, 1));
        } else {
            // EXPECT_THROW also accepts types derived from std::runtime_error, so the exact class
            // is left open.
            EXPECT_THROW((void)reader.parse(c.text, 1), std::runtime_error);
        }
    }
    // A reader has no limit unless given one. The 2097153-value case above shows that the request
    // loop does apply a limit.
    w4::JsonReader unlimited(true);
    EXPECT_EQ(unlimited.maxValues(), 0u);
}

// The Origin value is what the open hook must receive in the test below. The closing blank line
// ends the request.
const char kUpgrade[] =
    "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Origin: http://example.test\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// Sends the upgrade and reads the reply up to its blank line.
bool upgrade(RawClient& client) {
    if (!client.sendBytes(kUpgrade))
        return false;
    std::string reply;
    char c;
    // Reads single bytes so that nothing after the blank line is swallowed; a frame sent right
    // behind the reply stays for readServerFrame. The 4096 cap ends a reply that has no blank
    // line.
    while (reply.size() < 4096 && client.socket.recvAll(&c, 1)) {
        reply += c;
        // The size test comes first because size() - 4 would wrap around on a shorter reply. The
        // reply counts as an upgrade if it starts with status 101.
        if (reply.size() >= 4 && reply.compare(reply.size() - 4, 4, "\r\n\r\n") == 0)
            return reply.rfind("HTTP/1.1 101", 0) == 0;
    }
    return false;
}

// One masked client text frame (payload under 126 bytes).
std::string maskedTextFrame(const std::string& payload) {
    // WebSocket requires clients to mask their frames. A fixed mask does here and keeps the bytes
    // the same on each run.
    const u8 mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string frame;
    frame += static_cast<char>(0x81);
    // The high bit says the frame is masked and the low seven bits hold the length: 19 bytes give
    // 0x93. From 126 on, those bits would mean an extended length.
    frame += static_cast<char>(0x80 | payload.size());
    frame.append(reinterpret_cast<const char*>(mask), 4);
    // The four mask bytes repeat over the payload, so '{' (0x7b) at index 0 goes out as 0x6a.
    for (size_t i = 0; i < payload.size(); ++i)
        frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

// The payload of the next server frame and its first byte (FIN and opcode).
bool readServerFrame(RawClient& client, u8* head, std::string* payload) {
    u8 header[2];
    if (!client.socket.recvAll(header, 2))
        return false;
    *head = header[0];
    // Server frames are not masked, so the payload follows the length directly, with no key to
    // read.
    u64 length = header[1] & 0x7f;
    // A length of 126 means the real one follows in two bytes, high byte first: 0x01 0x2c is 300.
    if (length == 126) {
        u8 ext[2];
        if (!client.socket.recvAll(ext, 2))
            return false;
        length = (u64{ext[0]} << 8) | ext[1];
    }
    // Sized beforehand because recvAll writes straight into the string's buffer.
    payload->assign(length, '\0');
    return length == 0 || client.socket.recvAll(payload->data(), length);
}

// Without a hook the upgrade is still answered with 101, and the server closes afterwards.
TEST(RequestLoopWebSocket, WithoutTheOpenHookTheConnectionEndsAfterTheUpgrade) {
    qvtest::ServerRunner runner;
    ASSERT_TRUE(runner.start());
    RawClient client;
    ASSERT_TRUE(client.connect(runner.address()));
    ASSERT_TRUE(upgrade(client));
    EXPECT_TRUE(client.closedByServer());
}

TEST(RequestLoopWebSocket, TheOpenHookDecidesAndRequestsFollowAsTextFrames) {
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        // A new server for each outcome, so the hook call count and the origin start clean.
        qvtest::ServerRunner runner;
        std::string origin;
        std::atomic<int> hookCalls{0};
        // Installed before start(), so it is in place for the first connection.
        runner.server.mWebSocketOpenHook = [&](vq::APIServer::ConnectionData*, const vq::NetAddress&,
                                               const std::string& o) {
            origin = o;
            ++hookCalls;
            return accept;
        };
        ASSERT_TRUE(runner.server.registerCommand("echo", [](const Input&, Output&, const Probe&) {
            return true;
        }));
        ASSERT_TRUE(runner.start());
        RawClient client;
        ASSERT_TRUE(client.connect(runner.address()));
        ASSERT_TRUE(upgrade(client));
        // upgrade() succeeded in this case too, so a refusal by the hook shows up as a closed
        // connection and not as an HTTP error.
        if (!accept) {
            EXPECT_TRUE(client.closedByServer());
            EXPECT_EQ(hookCalls.load(), 1);
            continue;
        }
        ASSERT_TRUE(client.sendBytes(maskedTextFrame(R"({"request": "echo"})")));
        u8 head = 0;
        std::string payload;
        ASSERT_TRUE(readServerFrame(client, &head, &payload));
        // FIN with the text opcode: the answer comes as one unfragmented text frame. Its payload
        // is bare JSON, without the QS header used on plain connections.
        EXPECT_EQ(head, 0x81);
        Response response;
        ASSERT_TRUE(response.parse(payload)) << payload;
        EXPECT_TRUE(response.success());
        // Looked at after the answer has arrived, by which time the hook has run.
        EXPECT_EQ(origin, "http://example.test");
    }
}

// The hooks and handlers append to one list, and its final order is the test's result.
TEST(RequestLoopHooks, RunAroundTheHandlerButNotAfterAnError) {
    qvtest::ServerRunner runner;
    std::vector<std::string> seen;
    std::mutex mutex;
    // Takes the mutex because the hooks and handlers run while the server is serving, outside the
    // test thread.
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(what);
    };
    runner.server.mBeforeRequestHook = [&](const Input&, Output&) { note("before"); };
    runner.server.mAfterRequestHook = [&](const std::string& method, bool success,
                                          const w4::JsonNode&, const Output&) {
        // Method name first, then outcome, so "after ok ok" is the command named "ok" having
        // succeeded.
        note("after " + method + (success ? " ok" : " failed"));
    };
    runner.server.mConnectionCloseHook = [&](vq::APIServer::ConnectionData*, const vq::NetAddress&) {
        note("close");
    };
    ASSERT_TRUE(runner.server.registerCommand("ok", [&](const Input&, Output&, const Probe&) {
        note("ok");
        return true;
    }));
    ASSERT_TRUE(runner.server.registerCommand("throws", [&](const Input&, Output&, const Probe&) -> bool {
        note("throws");
        throw std::runtime_error("x");
    }));
    ASSERT_TRUE(runner.start());
    {
        // Lives in an inner block so that its destruction ends the connection, which is what
        // brings on the close hook.
        RawClient client;
        ASSERT_TRUE(client.connect(runner.address()));
        Response response;
        ASSERT_TRUE(roundTrip(client, R"({"request": "ok"})", &response));
        ASSERT_TRUE(roundTrip(client, R"({"request": "throws"})", &response));
        // Leaves no entry at all: with no handler found, neither the before nor the after hook
        // runs.
        ASSERT_TRUE(roundTrip(client, R"({"request": "nosuch"})", &response));
    }
    // The server notices the disconnect in its own time, so the test polls. The lock is released
    // between looks, or note() could never add "close".
    ASSERT_TRUE(qvtest::eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !seen.empty() && seen.back() == "close";
    }));
    std::lock_guard<std::mutex> lock(mutex);
    // "throws" has a "before" but no "after", since the exception skips the after hook.
    EXPECT_EQ(seen, (std::vector<std::string>{"before", "ok", "after ok ok", "before", "throws",
                                              "close"}));
}

TEST(RequestLoopLogContext, HandlersLogUnderTheConnectionsContext) {
    qvtest::ServerRunner runner;
    ASSERT_TRUE(runner.server.registerCommand("context", [](const Input&, Output& out, const Probe&) {
        // Sends the serving thread's log context back as the message, so the client can check it.
        out.message = w4::threadLogContext();
        return true;
    }));
    ASSERT_TRUE(runner.start());
    RawClient client;
    ASSERT_TRUE(client.connect(runner.address()));
    // The client's own local address is the peer address the server sees, and so the one expected
    // in the context.
    vq::NetAddress local;
    ASSERT_TRUE(client.socket.localAddress(&local));
    Response response;
    ASSERT_TRUE(roundTrip(client, R"({"request": "context"})", &response));
    // The expected form is the server's port in brackets, the client's address, then [insecure].
    EXPECT_EQ(response.message(), "[" + std::to_string(runner.address().port()) + "] " +
                                      local.toString() + " [insecure]");
}

} // namespace

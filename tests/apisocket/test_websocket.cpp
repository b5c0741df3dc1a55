// The WebSocket side of the API socket: the upgrade request, the frames a client sends and what
// each draws, the frames the server sends, and an exchange with an independent client library.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "apisocket/src/apisocket.h"
#include "apisocket/src/websocketframe.h"
#include "apisocket/src/websocketupgrade.h"
#include "arch/byteorder.h"
#include "tests/apisocket/apisocketpair.h"
#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

using vq::APISocket;
using qvtest::APISocketPair;

// Tests cut this text by position: one replaces the first three bytes, one drops the last two to
// remove the blank line, one splits it after byte 40. Keep that in mind when editing it.
const std::string kRequest =
    "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Origin: http://example.test\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
// Compared byte for byte, including the header spelling. The accept value is derived from the key
// in kRequest, so the two constants must change together.
const std::string kReply =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-Websocket-Version: 13\r\nSec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Gives the low `bytes` bytes of value, most significant first: be(300, 2) is 01 2C. Higher bits
// are dropped, so the value must fit, and `bytes` must not exceed 8, the width of the shifted u64.
std::string be(u64 value, size_t bytes) {
    std::string out(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i)
        out[bytes - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// A client frame: first byte as given, masked unless told otherwise, the shortest length form.
std::string clientFrame(u8 first, const std::string& payload, bool masked = true) {
    std::string frame(1, static_cast<char>(first));
    const u8 mask = masked ? 0x80 : 0;
    // The second byte holds the mask bit and either the length or a marker for a longer field.
    // Masked, 5 bytes give 85, 300 bytes give FE 01 2C, and 65536 bytes give FF followed by eight
    // length bytes.
    if (payload.size() < 126)
        frame += static_cast<char>(mask | payload.size());
    else if (payload.size() <= 0xFFFF)
        frame += static_cast<char>(mask | 126) + be(payload.size(), 2);
    else
        frame += static_cast<char>(mask | 127) + be(payload.size(), 8);
    if (!masked)
        return frame + payload;
    const char key[4] = {0x37, static_cast<char>(0xFA), 0x21, 0x3D};
    frame.append(key, 4);
    // The four key bytes repeat over the payload. In "hello" the 'h' becomes 0x68 ^ 0x37 = 0x5F,
    // and the fifth byte, 'o', is back at key[0] and becomes 0x58.
    for (size_t i = 0; i < payload.size(); ++i)
        frame += static_cast<char>(payload[i] ^ key[i % 4]);
    return frame;
}

// Only the header of a masked frame announcing `length` bytes.
std::string clientHeader(u8 first, u64 length) {
    std::string frame(1, static_cast<char>(first));
    // The eight-byte form is used whatever the length, so a case can announce 0x8000000000000005.
    // As no payload follows, the server has to decide from the header instead of waiting for the
    // bytes.
    frame += static_cast<char>(0x80 | 127) + be(length, 8);
    return frame + std::string("\x01\x02\x03\x04", 4);
}

// Builds what the tests expect from the server. Frames in this direction are unmasked, so the
// second byte lacks the 0x80 bit: 5 bytes give 05, and 300 bytes give 7E 01 2C.
std::string serverFrame(u8 first, const std::string& payload) {
    std::string frame(1, static_cast<char>(first));
    if (payload.size() < 126)
        frame += static_cast<char>(payload.size());
    else if (payload.size() <= 0xFFFF)
        frame += static_cast<char>(126) + be(payload.size(), 2);
    else
        frame += static_cast<char>(127) + be(payload.size(), 8);
    return frame + payload;
}

// A close payload is a two-byte code followed by the reason. kClose1001 has 2 + 26 = 28 payload
// bytes and so starts 88 1C 03 E9.
std::string closeFrame(u16 code, const std::string& reason) {
    return serverFrame(0x88, be(code, 2) + reason);
}
// Answers are compared whole, so the reason texts are fixed here as firmly as the codes. 1001 is
// also the answer to a close from the client, whatever code that carried.
const std::string kClose1001 = closeFrame(1001, "Websocket closed by server");
const std::string kClose1002 = closeFrame(1002, "Protocol error found by server");
const std::string kClose1003 = closeFrame(1003, "Frame type not supported by server");
const std::string kClose1009 = closeFrame(1009, "Packet size is too big to be processed by server");

// A pair taken through the upgrade, ready for frames. upgrade() reports trouble by ASSERT, which
// leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
struct WebSocketPair : APISocketPair {
    void upgrade() {
        ASSERT_NO_FATAL_FAILURE(open());
        // The request is short enough to wait in the socket buffer, so one thread can write it and
        // then let the server read it.
        write(kRequest);
        ASSERT_EQ(APISocket::Result_WebSocketHandshake, api.receiveMessage(nullptr));
        // Taking exactly the reply off the wire means that what a test reads later was drawn by
        // its own frames.
        ASSERT_EQ(kReply, read(kReply.size()));
        ASSERT_EQ(APISocket::Mode_WebSocket, api.mode());
    }
};

TEST(WebSocketUpgrade, AcceptKeyOfTheRfcExample) {
    // kRequest and kReply use this same key and accept value, so a failure here also explains
    // failing upgrades in the other tests.
    EXPECT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", vq::webSocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="));
}

// Each row changes one header of the request (the text after "GE").
TEST(WebSocketUpgrade, RequestHeaders) {
    // The parser is given the request without its first two letters, hence the leading "T".
    const std::string line0 = "T /api HTTP/1.1\r\nHost: h\r\n";
    const std::string version = "Sec-WebSocket-Version: 13\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string origin = "Origin: http://example.test\r\n";
    const std::string upgrade = "Upgrade: websocket\r\n";
    const std::string connection = "Connection: Upgrade\r\n";
    struct Case {
        const char* name;
        std::string request;
        bool accepted;
    };
    // Header names and the Upgrade and Connection values match in either case and inside comma
    // lists, but as whole tokens: "foo, websocket" passes and "websockets" does not. Repeated
    // Connection headers count together. The blank line ends the headers, so an Origin, version or
    // key behind it is not seen.
    const std::vector<Case> cases = {
        {"plain", line0 + upgrade + connection + origin + version + key + "\r\n", true},
        {"keep-alive, Upgrade",
         line0 + upgrade + "Connection: keep-alive, Upgrade\r\n" + origin + version + key + "\r\n", true},
        {"lower-case names, no blanks",
         line0 + "upgrade:websocket\r\nconnection:upgrade\r\norigin:http://example.test\r\n"
                 "sec-websocket-version:13\r\nsec-websocket-key:dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         true},
        {"blanks around colon and values",
         line0 + "UPGRADE :  WebSocket \r\nConnection\t:\tUPGRADE\t\r\n" + origin + version +
             "Sec-WebSocket-Key :  dGhlIHNhbXBsZSBub25jZQ==  \r\n\r\n",
         true},
        {"Upgrade as a list", line0 + "Upgrade: foo, websocket\r\n" + connection + origin + version + key + "\r\n", true},
        {"Connection in two headers",
         line0 + upgrade + "Connection: keep-alive\r\nConnection: Upgrade\r\n" + origin + version + key + "\r\n", true},
        {"no Origin", line0 + upgrade + connection + version + key + "\r\n", false},
        {"no version", line0 + upgrade + connection + origin + key + "\r\n", false},
        {"no key", line0 + upgrade + connection + origin + version + "\r\n", false},
        {"no Upgrade", line0 + connection + origin + version + key + "\r\n", false},
        {"Upgrade: h2c", line0 + "Upgrade: h2c\r\n" + connection + origin + version + key + "\r\n", false},
        {"Upgrade token only as part", line0 + "Upgrade: websockets\r\n" + connection + origin + version + key + "\r\n", false},
        {"Connection: keep-alive only",
         line0 + upgrade + "Connection: keep-alive\r\n" + origin + version + key + "\r\n", false},
        {"headers after the blank line",
         line0 + upgrade + connection + "\r\n" + origin + version + key + "\r\n", false},
        {"no blank line", line0 + upgrade + connection + origin + version + key, false},
        {"lone CR in a value", line0 + upgrade + connection + "Origin: http://a\rb\r\n" + version + key + "\r\n", false},
        {"lone LF in a line", line0 + upgrade + connection + origin + "X-A: 1\nX-B: 2\r\n" + version + key + "\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The preset text shows that a refusal leaves both outputs alone.
        std::string reply = "untouched", originOut = "untouched";
        EXPECT_EQ(c.accepted, vq::parseWebSocketUpgrade(c.request, &reply, &originOut));
        if (c.accepted) {
            // The accepted rows differ in layout but carry the same key and origin, so one
            // expected reply and one origin serve them.
            EXPECT_EQ(kReply, reply);
            EXPECT_EQ("http://example.test", originOut);
        } else {
            EXPECT_EQ("untouched", reply);
            EXPECT_EQ("untouched", originOut);
        }
    }
}

TEST(WebSocketUpgrade, OverTheSocket) {
    WebSocketPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.upgrade());
    EXPECT_EQ("http://example.test", pair.api.webSocketOrigin());
}

TEST(WebSocketUpgrade, RequestSplitOverTwoWritesWithAFrameBehindIt) {
    APISocketPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    std::thread writer([&] {
        // 40 bytes end inside the header name, after "Upgr", so the server cannot parse what it
        // has and must keep it until the rest comes. The pause makes it likely that the two parts
        // are read separately.
        pair.write(kRequest.substr(0, 40));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair.write(kRequest.substr(40) + clientFrame(0x81, "first"));
    });
    // The second write carries the end of the request and a frame together. This call must answer
    // the request and hold the frame's bytes back for the next one.
    ASSERT_EQ(APISocket::Result_WebSocketHandshake, pair.api.receiveMessage(nullptr));
    writer.join();
    EXPECT_EQ(kReply, pair.readAvailable());
    std::string message;
    EXPECT_EQ(APISocket::Result_Ok, pair.api.receiveMessage(&message));
    EXPECT_EQ("first", message);
}

// A refused request gets no answer at all.
TEST(WebSocketUpgrade, RefusedRequestsOverTheSocket) {
    const std::string head = kRequest.substr(0, kRequest.size() - 2);  // without the blank line
    auto padded = [&](size_t afterGe) {
        std::string request = head + "X-Pad: ";
        // Bytes after "GE" that are already spoken for: the text so far less those two letters,
        // plus the closing four. That is 185 - 2 + 4 = 187, so padded(4095) adds 3908 letters and
        // the request is 4097 bytes long. afterGe must be at least `fixed`, or the unsigned
        // subtraction wraps.
        const size_t fixed = request.size() - 2 + 4;  // "\r\n\r\n" closes it
        request += std::string(afterGe - fixed, 'a') + "\r\n\r\n";
        return request;
    };
    struct Case {
        const char* name;
        std::string bytes;
        APISocket::Result result;
    };
    // The first two rows sit on either side of the length limit, with 4095 bytes still accepted.
    // "GEX" agrees with a real request in its first two letters, so the third has to be checked
    // too.
    const std::vector<Case> cases = {
        {"4095 bytes after GE", padded(4095), APISocket::Result_WebSocketHandshake},
        {"4096 bytes after GE", padded(4096), APISocket::Result_UpgradeFailed},
        {"not GET", "GEX" + kRequest.substr(3), APISocket::Result_UpgradeFailed},
        {"no Origin", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: x\r\n\r\n", APISocket::Result_UpgradeFailed},
        {"peer ends before the blank line", head, APISocket::Result_UpgradeFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        APISocketPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open());
        // Ending the write direction lets the server see the end of a request that lacks its blank
        // line. The other direction stays open, so a reply could still be read.
        std::thread writer([&] {
            pair.write(c.bytes);
            (void)pair.peer.shutdown(SHUT_WR);
        });
        EXPECT_EQ(c.result, pair.api.receiveMessage(nullptr));
        writer.join();
        if (c.result == APISocket::Result_WebSocketHandshake) {
            EXPECT_EQ(kReply, pair.readAvailable());
        } else {
            EXPECT_EQ("", pair.readAvailable());
            // A refused upgrade must not leave the socket half switched to frames.
            EXPECT_EQ(APISocket::Mode_Native, pair.api.mode());
        }
    }
}

TEST(WebSocketUpgrade, UnfinishedRequestTimesOutAndTheTimeOutIsClearedAfter) {
    {
        APISocketPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open());
        pair.api.setUpgradeTimeoutForTest(100);
        pair.write("GET /api HTTP/1.1\r\n");
        // The flag is polled while the reader runs and must be atomic; result is read after join()
        // and can be a plain variable.
        std::atomic<bool> done{false};
        APISocket::Result result = APISocket::Result_Ok;
        std::thread reader([&] {
            result = pair.api.receiveMessage(nullptr);
            done = true;
        });
        const bool ended = qvtest::eventuallyWithinMs([&] { return done.load(); }, 10000);
        if (!ended)
            pair.api.shutdownConnection();
        reader.join();
        EXPECT_TRUE(ended);
        EXPECT_EQ(APISocket::Result_UpgradeFailed, result);
    }
    // Second half: a completed upgrade has to take its time limit off the socket again. upgrade()
    // is not used here because the limit must be set before the request is read.
    WebSocketPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    pair.api.setUpgradeTimeoutForTest(100);
    pair.write(kRequest);
    ASSERT_EQ(APISocket::Result_WebSocketHandshake, pair.api.receiveMessage(nullptr));
    std::thread writer([&] {
        // The frame comes 400 ms later, four times the upgrade limit. A limit still in force would
        // end the receive below before the frame arrived.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        pair.write(clientFrame(0x81, "late"));
    });
    std::string message;
    EXPECT_EQ(APISocket::Result_Ok, pair.api.receiveMessage(&message));
    writer.join();
    EXPECT_EQ("late", message);
}

// One exchange after the upgrade. An empty answer means the server must stay silent, and an answer
// can accompany Result_Ok, as when a ping arrives between two fragments.
struct FrameCase {
    const char* name;
    std::string bytes;         // what the client sends after the upgrade
    APISocket::Result result;
    std::string message;       // for Result_Ok
    std::string answer;        // what the server writes back
};

TEST(WebSocketFrames, WhatEachFrameDraws) {
    // The two sizes meet the message limit exactly, in one frame or as two halves. The limit
    // applies to the sum of the fragments: half, then a header announcing half + 1, is one byte
    // over and draws the same close as a single oversized frame.
    const std::string full(vq::WEBSOCKET_MAX_MESSAGE, 'm');
    const std::string half(vq::WEBSOCKET_MAX_MESSAGE / 2, 'h');
    // In the first byte 0x80 is FIN, 0x70 the reserved bits and the low four bits the opcode: 0x01
    // opens a fragmented text, 0x00 continues it and 0x80 ends it. Control frames need FIN and at
    // most 125 bytes. An unknown opcode draws 1003 at the start of a message but 1002 while a
    // fragmented one is open, where just continuations and control frames may follow.
    const std::vector<FrameCase> cases = {
        {"text", clientFrame(0x81, "hello"), APISocket::Result_Ok, "hello", ""},
        {"binary", clientFrame(0x82, std::string("\0\1\2", 3)), APISocket::Result_Ok, std::string("\0\1\2", 3), ""},
        {"16-bit length", clientFrame(0x81, std::string(300, 'x')), APISocket::Result_Ok, std::string(300, 'x'), ""},
        {"131072 in one frame", clientFrame(0x82, full), APISocket::Result_Ok, full, ""},
        {"131072 in two frames", clientFrame(0x02, half) + clientFrame(0x80, half),
         APISocket::Result_Ok, half + half, ""},
        {"one byte over in one frame", clientHeader(0x82, vq::WEBSOCKET_MAX_MESSAGE + 1),
         APISocket::Result_WebSocketClosed, "", kClose1009},
        {"one byte over in the second frame", clientFrame(0x02, half) + clientHeader(0x80, half.size() + 1),
         APISocket::Result_WebSocketClosed, "", kClose1009},
        {"fragments", clientFrame(0x01, "frag") + clientFrame(0x80, "mented"), APISocket::Result_Ok, "fragmented", ""},
        {"unmasked", clientFrame(0x81, "hello", false), APISocket::Result_WebSocketClosed, "", kClose1002},
        {"RSV1", clientFrame(0xC1, "hello"), APISocket::Result_WebSocketClosed, "", kClose1002},
        {"RSV3", clientFrame(0x91, "hello"), APISocket::Result_WebSocketClosed, "", kClose1002},
        {"8-byte length with its top bit", clientHeader(0x81, 0x8000000000000005ull),
         APISocket::Result_WebSocketClosed, "", kClose1002},
        {"200-byte ping", clientFrame(0x89, std::string(200, 'p')), APISocket::Result_WebSocketClosed, "", kClose1002},
        {"ping without FIN", clientFrame(0x09, "abc"), APISocket::Result_WebSocketClosed, "", kClose1002},
        {"ping", clientFrame(0x89, "abc"), APISocket::Result_WebSocketPing, "", serverFrame(0x8A, "abc")},
        {"125-byte ping", clientFrame(0x89, std::string(125, 'q')), APISocket::Result_WebSocketPing, "",
         serverFrame(0x8A, std::string(125, 'q'))},
        {"empty ping", clientFrame(0x89, ""), APISocket::Result_Failed, "", ""},
        {"empty text", clientFrame(0x81, ""), APISocket::Result_Failed, "", ""},
        {"close", clientFrame(0x88, be(1000, 2) + "bye"), APISocket::Result_WebSocketClosed, "", kClose1001},
        {"empty close", clientFrame(0x88, ""), APISocket::Result_WebSocketClosed, "", kClose1001},
        {"pong first is ignored", clientFrame(0x8A, "p") + clientFrame(0x81, "after"), APISocket::Result_Ok, "after", ""},
        {"empty pong is ignored", clientFrame(0x8A, "") + clientFrame(0x81, "after"), APISocket::Result_Ok, "after", ""},
        {"continuation first", clientFrame(0x80, "c"), APISocket::Result_WebSocketClosed, "", kClose1003},
        {"reserved data opcode", clientFrame(0x83, "c"), APISocket::Result_WebSocketClosed, "", kClose1003},
        {"reserved control opcode", clientFrame(0x8B, "c"), APISocket::Result_WebSocketClosed, "", kClose1003},
        {"ping between fragments", clientFrame(0x01, "ab") + clientFrame(0x89, "ping") + clientFrame(0x80, "cd"),
         APISocket::Result_Ok, "abcd", serverFrame(0x8A, "ping")},
        {"pong between fragments", clientFrame(0x01, "ab") + clientFrame(0x8A, "pong") + clientFrame(0x80, "cd"),
         APISocket::Result_Ok, "abcd", ""},
        {"close between fragments", clientFrame(0x01, "ab") + clientFrame(0x88, ""), APISocket::Result_WebSocketClosed,
         "", kClose1001},
        {"text between fragments", clientFrame(0x01, "ab") + clientFrame(0x81, "cd"), APISocket::Result_WebSocketClosed,
         "", kClose1002},
        {"reserved control opcode between fragments", clientFrame(0x01, "ab") + clientFrame(0x8B, "x"),
         APISocket::Result_WebSocketClosed, "", kClose1002},
        {"empty last continuation", clientFrame(0x01, "ab") + clientFrame(0x00, "cd") + clientFrame(0x80, ""),
         APISocket::Result_Ok, "abcd", ""},
        {"empty middle continuation", clientFrame(0x01, "ab") + clientFrame(0x00, "") + clientFrame(0x80, "cd"),
         APISocket::Result_Ok, "abcd", ""},
        {"peer ends inside the mask", clientFrame(0x81, "hello").substr(0, 4), APISocket::Result_Failed, "", ""},
        {"peer ends inside the payload", clientFrame(0x81, "hello").substr(0, 8), APISocket::Result_Failed, "", ""},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection for each case, since many of them end it.
        WebSocketPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.upgrade());
        // Capture starts after the upgrade, so the count below covers what the frames cause.
        qvtest::LogCapture log(w4::LogLevel_Error);
        // The large cases may not fit the socket buffers, so writing runs beside the receive.
        // Ending the write direction turns a frame cut short into Result_Failed instead of an
        // endless wait.
        std::thread writer([&] {
            pair.write(c.bytes);
            (void)pair.peer.shutdown(SHUT_WR);
        });
        std::string message = "untouched";
        // A single call may take in several frames: it passes over pongs, answers a ping between
        // fragments and joins the fragments before it returns.
        EXPECT_EQ(c.result, pair.api.receiveMessage(&message));
        writer.join();
        if (c.result == APISocket::Result_Ok) {
            EXPECT_EQ(c.message.size(), message.size());
            EXPECT_TRUE(c.message == message);
        }
        // The whole answer is compared, but a failure prints at most its first 64 bytes in hex.
        EXPECT_TRUE(c.answer == pair.readAvailable()) << "answer should be " << qvtest::hex(
            reinterpret_cast<const u8*>(c.answer.data()), std::min<size_t>(c.answer.size(), 64));
        const bool tooBig = c.answer == kClose1009;
        // Of the outcomes in the table, just the oversized message is logged as an error.
        EXPECT_EQ(tooBig ? 1u : 0u, log.texts().size());
        // The EXPECT above does not stop the test, so texts()[0] needs its own check for an empty
        // list.
        if (tooBig && !log.texts().empty()) {
            EXPECT_EQ("Websocket received packet size over limit.", log.texts()[0]);
        }
    }
}

TEST(WebSocketFrames, SentFrames) {
    struct Case {
        const char* name;
        std::string message;
        APISocket::MessageType type;
        u8 first;
    };
    // The sizes sit on both edges of the length forms: 125 fits the second byte (2-byte header),
    // 126 and 65535 need the 16-bit field (4 bytes), 65536 the 64-bit one (10 bytes).
    const std::vector<Case> cases = {
        {"125 text", std::string(125, 't'), APISocket::MessageType_Text, 0x81},
        {"126 binary", std::string(126, 'b'), APISocket::MessageType_Binary, 0x82},
        {"65535 text", std::string(65535, 't'), APISocket::MessageType_Text, 0x81},
        {"65536 text", std::string(65536, 't'), APISocket::MessageType_Text, 0x81},
        {"131072 text", std::string(131072, 't'), APISocket::MessageType_Text, 0x81},
        {"pong", "p", APISocket::MessageType_Pong, 0x8A},
        {"close", "c", APISocket::MessageType_Close, 0x88},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.upgrade());
        // The counter covers the whole connection, so the test compares the difference. One
        // message must cost one write, with header and payload going out together.
        const u64 before = pair.api.rawWrites();
        APISocket::SendOptions options;
        options.compress = true;  // ignored
        options.messageType = c.type;
        // Built from the plain message, so a server that obeyed the compress option would fail the
        // comparison.
        const std::string expected = serverFrame(c.first, c.message);
        std::string wire;
        // The longest message can fill the socket buffers; without a reader at work sendMessage()
        // could block.
        std::thread reader([&] { wire = pair.read(expected.size()); });
        EXPECT_EQ(APISocket::Result_Ok, pair.api.sendMessage(c.message, options));
        reader.join();
        EXPECT_EQ(1u, pair.api.rawWrites() - before);
        EXPECT_TRUE(expected == wire);
    }
}

TEST(WebSocketFrames, HeartbeatIsAPong) {
    WebSocketPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.upgrade());
    EXPECT_EQ(APISocket::Result_Ok, pair.api.sendHeartbeat());
    // An unasked pong is allowed by the protocol and needs no reply from the client, so it can
    // serve as a sign of life.
    EXPECT_EQ(serverFrame(0x8A, "{\"_heartbeat\": true}"), pair.readAvailable());
}

TEST(WebSocketFrames, EmptyMessageIsNotSent) {
    WebSocketPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.upgrade());
    EXPECT_EQ(APISocket::Result_Failed, pair.api.sendMessage("", APISocket::SendOptions{}));
    // Nothing may reach the wire, not even a frame of length zero.
    EXPECT_EQ("", pair.readAvailable(50));
}

// An answer too long for the peer is replaced by a close, and the connection ends.
TEST(WebSocketFrames, OversizedResponseClosesWith1009) {
    WebSocketPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.upgrade());
    EXPECT_EQ(APISocket::Result_WebSocketClosed,
              pair.api.sendMessage(std::string(vq::WEBSOCKET_MAX_MESSAGE + 1, 'x'), APISocket::SendOptions{}));
    EXPECT_TRUE(pair.api.isClosed());
    // The peer reads the full close frame and then the end of the stream, so the close has to go
    // out before the connection is shut.
    EXPECT_EQ(kClose1009, pair.read(kClose1009.size()));
    EXPECT_TRUE(pair.peerSeesEnd());
}

TEST(WebSocketFrames, ClosePayloadIsCutTo125Bytes) {
    EXPECT_EQ(be(1002, 2) + "why", vq::buildWebSocketClosePayload(1002, "why"));
    // A control frame carries at most 125 bytes and the code takes two, so 123 of the 200 reason
    // bytes remain.
    const std::string cut = vq::buildWebSocketClosePayload(1001, std::string(200, 'r'));
    EXPECT_EQ(be(1001, 2) + std::string(123, 'r'), cut);
}

// The other end is Python's websockets library: handshake, masking, fragments, ping and close
// as an independent client does them.
TEST(WebSocketFrames, ExchangeWithPythonWebsockets) {
    if (qvtest::runProgram({QV_PYTHON, "-c", "import websockets"}).exitCode != 0)
        GTEST_SKIP() << "python3-websockets is not installed (scripts/setup.sh installs it)";
    // Compression is off because the server refuses frames with RSV1, and ping_interval=None keeps
    // the library from adding pings of its own to the results. The origin is needed for the
    // upgrade to be accepted. A list is sent as fragments, and leaving the `async with` block
    // starts the close. The raw string leaves the \x escapes for Python to read.
    const char* script = R"PY(
import asyncio, sys, websockets

async def main():
    uri = "ws://127.0.0.1:%s/api" % sys.argv[1]
    async with websockets.connect(uri, origin="http://example.test", compression=None,
                                  max_size=2 ** 20, ping_interval=None) as ws:
        await ws.send('{"method": "echo"}')
        assert await ws.recv() == '{"method": "echo"}'
        pong = await ws.ping(b"abc")
        await asyncio.wait_for(pong, 10)
        await ws.send(["frag", "men", "ted"])
        assert await ws.recv() == "fragmented"
        big = "x" * 131072
        await ws.send(big)
        assert await ws.recv() == big
        await ws.send(b"\x00\x01binary")
        assert await ws.recv() == "\x00\x01binary"
        await ws.send("heartbeat")
        assert await ws.recv() == "after heartbeat"
    print("close code", ws.close_code, ws.close_reason)

asyncio.run(main())
)PY";
    qvtest::TempDir dir;
    qvtest::writeFile(dir.file("client.py"), script);
    vq::Socket listener;
    // Port 0 lets the system choose a free port, which localAddress() then reports for the script.
    // Listening starts before the client does, so its connect cannot come too early.
    ASSERT_TRUE(listener.listen(vq::NetAddress(0x7F000001u, 0)));
    vq::NetAddress address;
    ASSERT_TRUE(listener.localAddress(&address));
    qvtest::RunResult run;
    std::thread client([&] {
        run = qvtest::runProgram({QV_PYTHON, dir.file("client.py"), std::to_string(address.port())}, "", 60);
    });
    vq::Socket accepted;
    listener.accept(accepted);
    ASSERT_TRUE(accepted.isValid());
    APISocket api;
    ASSERT_TRUE(api.attach(accepted, nullptr, false));
    ASSERT_TRUE(api.Establish("QS", "QZ", true, nullptr, false));
    std::vector<APISocket::Result> results;
    // Echoes messages until the connection ends. A handshake or ping has been answered inside
    // receiveMessage() by the time it is reported, so the loop just goes on.
    for (;;) {
        std::string message;
        const APISocket::Result result = api.receiveMessage(&message);
        results.push_back(result);
        if (result == APISocket::Result_Ok) {
            if (message == "heartbeat") {
                // The pong goes out ahead of the text, so the client has to pass over a pong it
                // did not ask for before recv() returns.
                ASSERT_EQ(APISocket::Result_Ok, api.sendHeartbeat());
                message = "after heartbeat";
            }
            // Default options send text even when the message came as binary, which is why the
            // script expects a str back for its bytes.
            ASSERT_EQ(APISocket::Result_Ok, api.sendMessage(message, APISocket::SendOptions{}));
        } else if (result != APISocket::Result_WebSocketHandshake &&
                   result != APISocket::Result_WebSocketPing) {
            break;
        }
    }
    // Ending the connection first lets the client finish its close, so join() is not left waiting
    // for it.
    api.shutdown();
    client.join();
    EXPECT_EQ(0, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("close code 1001 Websocket closed by server")) << run.out;
    // In script order: upgrade, JSON text, ping, fragments, 131072 letters, binary, "heartbeat",
    // close. The three fragments count as one message.
    const std::vector<APISocket::Result> expected = {
        APISocket::Result_WebSocketHandshake, APISocket::Result_Ok,  APISocket::Result_WebSocketPing,
        APISocket::Result_Ok, APISocket::Result_Ok, APISocket::Result_Ok,
        APISocket::Result_Ok, APISocket::Result_WebSocketClosed};
    EXPECT_EQ(expected, results);
    // This is the answer to the client's ping; the pong from sendHeartbeat() is not part of the
    // count.
    EXPECT_EQ(1u, api.webSocketCodec().pongsSent());
}

} // namespace

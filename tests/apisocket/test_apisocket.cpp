// Native API frames and the socket that carries them, over real TCP connections on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apisocket/src/apiframe.h"
#include "apisocket/src/apisecuritycontext.h"
#include "apisocket/src/apisocket.h"
#include "tests/apisocket/apisocketpair.h"
#include "tests/support/allocationcounter.h"
#include "tests/support/testsupport.h"

namespace {

using vq::APISocket;
using qvtest::APISocketPair;

// Writes a length as the frame format does: lower-case hex, zero-padded to eight digits, so 2048
// becomes "00000800". Eight is only a minimum width; the results fit the field as long as n stays
// below 2^32.
std::string lengthDigits(u64 n) {
    char text[16];
    std::snprintf(text, sizeof text, "%8.8llx", static_cast<unsigned long long>(n));
    return text;
}

// Builds the two-character tag, eight length digits, then the message as it is; "next" gives
// "QS00000004next".
std::string plainFrame(const std::string& message) { return "QS" + lengthDigits(message.size()) + message; }

std::string zlibCompress(const std::string& text) {
    // compressBound gives the worst-case size, so compress cannot run out of room. n goes in as
    // the capacity and comes back as the length used, which the resize then trims to.
    std::string out(compressBound(text.size()), '\0');
    uLongf n = out.size();
    EXPECT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(out.data()), &n,
                             reinterpret_cast<const Bytef*>(text.data()), text.size()));
    out.resize(n);
    return out;
}

// size must be at least the inflated length, or uncompress reports an error and the expectation
// fails. A shorter result is trimmed to what was really produced.
std::string zlibInflate(const std::string& packed, size_t size) {
    std::string out(size, '\0');
    uLongf n = size;
    EXPECT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                               reinterpret_cast<const Bytef*>(packed.data()), packed.size()));
    out.resize(n);
    return out;
}

// A compressed frame announcing `announced` bytes for the zlib stream of `text`.
std::string compressedFrame(const std::string& text, u64 announced) {
    // The outer length counts the eight announced digits as well as the zlib stream, and stays
    // right whatever `announced` says. That lets a case lie about the inflated size alone.
    const std::string payload = lengthDigits(announced) + zlibCompress(text);
    return "QZ" + lengthDigits(payload.size()) + payload;
}

APISocket::SendOptions compressing(bool on) {
    APISocket::SendOptions options;
    options.compress = on;
    return options;
}

// Sent messages as they appear on the wire, and the wire read back by the socket.
struct SendCase {
    const char* name;
    std::string message;
    // What the sender asks for, not what it gets: short or incompressible messages still go out
    // under the "QS" tag.
    bool compress;
    const char* tag;
    // Expected rawWrites() after this one send on a fresh pair.
    u64 writes;
};

// Each case sends a message, checks the captured bytes field by field, then has the peer write the
// same bytes back so that the receive path must restore the message.
TEST(APISocketNative, FramesOnTheWireAndBack) {
    // The pattern is 17 characters long, so the loop stops at 2057 and the cut brings it to
    // exactly 2048, the smallest size expected to be compressed.
    const std::string repetitive = [] {
        std::string s;
        while (s.size() < 2048)
            s += "{\"key\": \"value\"} ";
        return s.substr(0, 2048);
    }();
    const std::string noise = qvtest::randomBytes(2048, 7);
    // The sizes sit on both sides of two limits. Compression starts at 2048 bytes and is kept only
    // if it shrinks the message. The first write carries up to 4096 bytes with the header: 10 +
    // 4086 fills it, 10 + 4087 spills into a second. The 1 MiB case still expects two writes, so
    // the whole remainder goes out in one.
    const std::vector<SendCase> cases = {
        {"one byte", "x", true, "QS", 1},
        {"2047 compressible, never compressed", repetitive.substr(0, 2047), true, "QS", 1},
        {"2048 compressible", repetitive, true, "QZ", 1},
        {"2048 compressible, compression off", repetitive, false, "QS", 1},
        {"2048 that zlib cannot shrink", noise, true, "QS", 1},
        {"4086 fills the first write", qvtest::randomBytes(4086, 1), false, "QS", 1},
        {"4087 takes a second write", qvtest::randomBytes(4087, 2), false, "QS", 2},
        {"1 MiB of noise", qvtest::randomBytes(1 << 20, 3), true, "QS", 2},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        APISocketPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open());
        // The reader runs beside the writer: a large frame does not fit the socket buffers.
        std::string wire;
        // Reads the ten header bytes first, because only they tell how much payload to wait for. A
        // failed ASSERT here leaves just this lambda, so the join below still happens and wire
        // keeps only the header.
        std::thread reader([&] {
            wire = pair.read(10);
            u32 length = 0;
            ASSERT_TRUE(vq::APIFrameCodec::decodeLength(wire.data() + 2, &length));
            wire += pair.read(length);
        });
        EXPECT_EQ(APISocket::Result_Ok, pair.api.sendMessage(c.message, compressing(c.compress)));
        // wire is filled by the reader thread and may be looked at only after this join.
        reader.join();
        EXPECT_EQ(c.writes, pair.api.rawWrites());
        // Stops the test before the substr calls below, which throw when their start lies past the
        // end of the string.
        ASSERT_GE(wire.size(), 10u);
        EXPECT_EQ(c.tag, wire.substr(0, 2));
        // The length field leaves out the ten header bytes themselves.
        EXPECT_EQ(lengthDigits(wire.size() - 10), wire.substr(2, 8));
        if (std::string(c.tag) == "QZ") {
            // In a compressed frame the payload opens with eight digits giving the inflated size,
            // so the zlib stream starts at 10 + 8 = 18.
            EXPECT_EQ(lengthDigits(c.message.size()), wire.substr(10, 8));
            EXPECT_LT(wire.size() - 18, c.message.size());
            EXPECT_EQ(c.message, zlibInflate(wire.substr(18), c.message.size()));
        } else {
            EXPECT_EQ(c.message, wire.substr(10));
        }

        // Written from a second thread so that this one can drain the socket meanwhile; a 1 MiB
        // frame could otherwise block the write with nobody reading.
        std::thread writer([&] { pair.write(wire); });
        std::string back;
        EXPECT_EQ(APISocket::Result_Ok, pair.api.receiveMessage(&back));
        writer.join();
        EXPECT_EQ(c.message, back);
    }
}

TEST(APISocketNative, EmptyMessageWritesNothing) {
    APISocketPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    // Refused even with compression on, and before anything reaches the socket: both the write
    // count and the peer's view must stay empty.
    EXPECT_EQ(APISocket::Result_EmptyPayload, pair.api.sendMessage("", compressing(true)));
    EXPECT_EQ(0u, pair.api.rawWrites());
    EXPECT_EQ("", pair.readAvailable(50));
}

TEST(APISocketNative, HeartbeatIsAPlainFrame) {
    APISocketPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    EXPECT_EQ(APISocket::Result_Ok, pair.api.sendHeartbeat());
    // The JSON text is 20 characters long, which is 14 in hex.
    EXPECT_EQ("QS00000014{\"_heartbeat\": true}", pair.readAvailable());
}

struct ReceiveCase {
    const char* name;
    std::string bytes;
    APISocket::Result result;
    std::string message;  // for Result_Ok
};

// Every case gets its own connection, since a refused or cut-off frame can leave unread bytes that
// would spoil the next one.
TEST(APISocketNative, ReceivedFrames) {
    const std::string text = "{\"method\": \"getServerInfo\"}";
    // The text is 27 bytes, so the short and long announcements say 26 and 28: the inflated size
    // must match exactly. "QS04000001" is 0x04000001 = 67108865, one byte over 64 MiB. In the
    // handwritten "QZ" frames, 0000000c is 12, eight digits plus four bytes of stream, while
    // 00000004 leaves no room for the eight digits.
    const std::vector<ReceiveCase> cases = {
        {"plain", plainFrame(text), APISocket::Result_Ok, text},
        {"upper-case length digits", "QS0000000A0123456789", APISocket::Result_Ok, "0123456789"},
        {"lower-case length digits", "QS0000000a0123456789", APISocket::Result_Ok, "0123456789"},
        {"compressed", compressedFrame(text, text.size()), APISocket::Result_Ok, text},
        {"foreign tag", "XX00000005hello", APISocket::Result_InvalidHeader, ""},
        {"compressed tag of another connection", "ZQ00000005hello", APISocket::Result_InvalidHeader, ""},
        {"bad hex digit", "QS0000000ghello", APISocket::Result_InvalidHeader, ""},
        {"blank in the length", "QS 00000005hello", APISocket::Result_InvalidHeader, ""},
        {"length 0", "QS00000000", APISocket::Result_EmptyPayload, ""},
        {"64 MiB + 1", "QS04000001", APISocket::Result_MaxPayload, ""},
        {"4 GiB - 1", "QSffffffff", APISocket::Result_MaxPayload, ""},
        {"compressed, announced too short", compressedFrame(text, text.size() - 1),
         APISocket::Result_InvalidHeader, ""},
        {"compressed, announced too long", compressedFrame(text, text.size() + 1),
         APISocket::Result_InvalidHeader, ""},
        {"compressed, announced 64 MiB + 1", compressedFrame(text, vq::MAX_API_PAYLOAD + 1),
         APISocket::Result_MaxPayload, ""},
        {"compressed, announced 0", compressedFrame(text, 0), APISocket::Result_EmptyPayload, ""},
        {"compressed, bad announced digit", "QZ0000000c0000000x1234", APISocket::Result_InvalidHeader, ""},
        {"compressed, shorter than its 8 digits", "QZ000000040000", APISocket::Result_InvalidHeader, ""},
        {"compressed, not zlib", "QZ0000000c00000004abcd", APISocket::Result_InvalidHeader, ""},
        {"peer closes inside the length", "QS0000", APISocket::Result_Failed, ""},
        {"peer closes inside the payload", "QS00000005hel", APISocket::Result_Failed, ""},
    };
    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        APISocketPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open());
        pair.write(c.bytes);
        // Ends the peer's sending side, so the truncated frames meet the end of the stream instead
        // of leaving receiveMessage waiting for more bytes.
        ASSERT_TRUE(pair.peer.shutdown(SHUT_WR));
        // Starts non-empty so that a successful receive has to replace the old content; appending
        // to it would fail the comparison.
        std::string message = "untouched";
        EXPECT_EQ(c.result, pair.api.receiveMessage(&message));
        if (c.result == APISocket::Result_Ok) {
            EXPECT_EQ(c.message, message);
        }
    }
}

TEST(APISocketNative, CompressedMessageOfTheLargestSize) {
    APISocketPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    // The limit is inclusive: this size passes, while one byte more is refused in ReceivedFrames.
    // A run of one letter shrinks to a tiny fraction, so the frame can be written before anyone
    // reads it.
    const std::string big(vq::MAX_API_PAYLOAD, 'a');
    pair.write(compressedFrame(big, big.size()));
    std::string message;
    EXPECT_EQ(APISocket::Result_Ok, pair.api.receiveMessage(&message));
    EXPECT_EQ(big.size(), message.size());
    EXPECT_EQ(big, message);
}

// The refused frame's payload is never read: the next frame starts right after its header.
TEST(APISocketNative, OversizedFrameIsRefusedBeforeItsPayload) {
    APISocketPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    pair.write("QSffffffff" + plainFrame("next"));
#if QV_COUNT_ALLOCATIONS
    // The header claims almost 4 GiB; the refusal must come without a single allocation, let alone
    // a buffer of the claimed size.
    qvtest::startCountingAllocations();
#endif
    // Kept in a variable and compared after counting stops, so that allocations made by the test
    // macros are not counted.
    const APISocket::Result refused = pair.api.receiveMessage(nullptr);
#if QV_COUNT_ALLOCATIONS
    EXPECT_EQ(0u, qvtest::stopCountingAllocations());
#endif
    EXPECT_EQ(APISocket::Result_MaxPayload, refused);
    std::string message;
    EXPECT_EQ(APISocket::Result_Ok, pair.api.receiveMessage(&message));
    EXPECT_EQ("next", message);
}

TEST(APISocketNative, DroppedMessageLeavesTheStreamInStep) {
    APISocketPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    const std::string big = qvtest::randomBytes(100000, 4);
    // Three frames back to back, over 200000 bytes in all, hence the writer thread. "last" can
    // only be read if both dropped payloads were consumed to their final byte.
    std::thread writer([&] { pair.write(plainFrame(big) + compressedFrame(big, big.size()) + plainFrame("last")); });
    // A null target drops the message but still reports Result_Ok, here for the plain frame and
    // next for the compressed one.
    EXPECT_EQ(APISocket::Result_Ok, pair.api.receiveMessage(nullptr));
    EXPECT_EQ(APISocket::Result_Ok, pair.api.receiveMessage(nullptr));
    std::string message;
    EXPECT_EQ(APISocket::Result_Ok, pair.api.receiveMessage(&message));
    writer.join();
    EXPECT_EQ("last", message);
}

TEST(APISocketNative, OwnTagsReplaceTheDefaults) {
    APISocketPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    ASSERT_TRUE(pair.api.Establish("AB", "CD", true, nullptr, false));
    pair.write("AB00000002hi");
    std::string message;
    EXPECT_EQ(APISocket::Result_Ok, pair.api.receiveMessage(&message));
    EXPECT_EQ("hi", message);
    // The default tag is now as foreign as any other.
    pair.write("QS00000002hi");
    EXPECT_EQ(APISocket::Result_InvalidHeader, pair.api.receiveMessage(&message));
    std::string error = "unset";
    // A tag must be exactly two characters: three are refused here and one below, where the null
    // error pointer must be tolerated too.
    EXPECT_FALSE(pair.api.Establish("QSX", "QZ", true, &error, false));
    EXPECT_EQ("Failed to establish secure connection.", error);
    EXPECT_FALSE(pair.api.Establish("QS", "Q", true, nullptr, false));
}

TEST(APISocketLifecycle, AttachKeepsTheContextExceptForPlainLoopback) {
    struct Case {
        const char* name;
        u32 clientAddress;
        bool secureLoopback;
        bool secure;
    };
    const Case cases[] = {
        {"127.0.0.1, plain loopback", 0x7F000001u, false, false},
        {"127.0.0.1, secure loopback", 0x7F000001u, true, true},
        {"127.0.0.2 is not the plain loopback", 0x7F000002u, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vq::Socket accepted, client;
        ASSERT_NO_FATAL_FAILURE(qvtest::connectTcp(&accepted, &client, c.clientAddress));
        APISocket api;
        ASSERT_TRUE(api.attach(accepted, qvtest::serverContext(), c.secureLoopback));
        // A successful attach takes the socket over and leaves the caller's object empty.
        EXPECT_FALSE(accepted.isValid());
        EXPECT_EQ(c.clientAddress, api.peer().ipv4());
        EXPECT_EQ(c.secure, api.isSecure());
        // A secured connection whose peer has gone fails its handshake at once.
        client.close();
        std::string error;
        // Without a context, Establish succeeds although the peer has already closed, so it needs
        // no answer from it; error then stays empty.
        EXPECT_EQ(!c.secure, api.Establish("QS", "QZ", true, &error, false));
        EXPECT_EQ(c.secure ? "Failed to establish secure connection." : "", error);
    }
}

// A socketpair handed down by a parent is local: it is taken as a peer at 127.0.0.1. Anything
// else without an IPv4 peer is refused and left to the caller.
TEST(APISocketLifecycle, AttachTakesALocalPairAndRefusesOtherSocketsWithoutAnIPv4Peer) {
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    vq::Socket local(fds[0]), other(fds[1]);
    APISocket api;
    ASSERT_TRUE(api.attach(local, nullptr, false));
    EXPECT_FALSE(local.isValid());
    EXPECT_TRUE(api.peer().isLoopback());
    // Frees api for the next attach, so that the isValid check below speaks for the refused socket
    // alone.
    api.shutdown();

    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds));
    vq::Socket datagram(fds[0]), far(fds[1]);
    // Differs from the accepted pair only in being a datagram socket. The refusal must leave the
    // socket with the caller and api unattached.
    EXPECT_FALSE(api.attach(datagram, nullptr, false));
    EXPECT_TRUE(datagram.isValid());
    EXPECT_FALSE(api.isValid());
    vq::Socket invalid;
    EXPECT_FALSE(api.attach(invalid, nullptr, false));
}

TEST(APISocketLifecycle, ShutdownEndsTheStreamAndAllowsAnotherAttach) {
    APISocketPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    pair.api.shutdown();
    EXPECT_FALSE(pair.api.isValid());
    // A full shutdown resets the object, so it reports neither valid nor closed;
    // shutdownConnection alone does leave isClosed true.
    EXPECT_FALSE(pair.api.isClosed());
    EXPECT_FALSE(pair.api.peer().isValid());
    EXPECT_TRUE(pair.peerSeesEnd());

    vq::Socket accepted, client;
    ASSERT_NO_FATAL_FAILURE(qvtest::connectTcp(&accepted, &client));
    ASSERT_TRUE(pair.api.attach(accepted, nullptr, false));
    // 12 bytes are the ten of the header plus "ok".
    ASSERT_TRUE(client.sendAll("QS00000002ok", 12));
    std::string message;
    EXPECT_EQ(APISocket::Result_Ok, pair.api.receiveMessage(&message));
    EXPECT_EQ("ok", message);
}

// The first step from another thread is how a connection blocked in a read is ended.
TEST(APISocketLifecycle, ShutdownFromAnotherThreadEndsABlockedRead) {
    APISocketPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    // Atomic because this thread polls it while the reader runs. result needs no such care: it is
    // read only after the join.
    std::atomic<bool> done{false};
    APISocket::Result result = APISocket::Result_Ok;
    std::thread reader([&] {
        result = pair.api.receiveMessage(nullptr);
        done = true;
    });
    // Gives the reader time to enter its read, so the shutdown meets a blocked call and not one
    // yet to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    pair.api.shutdownConnection();
    EXPECT_TRUE(pair.api.isClosed());
    // Polls with a limit instead of joining straight away, since a join would hang the whole run
    // if the read never ended.
    const bool ended = qvtest::eventuallyWithinMs([&] { return done.load(); }, 10000);
    if (!ended)
        pair.write("QS00000001x");  // lets the reader go, so the failure is reported
    reader.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(APISocket::Result_Failed, result);
    EXPECT_TRUE(pair.peerSeesEnd());
    // The second step waits until the reader is joined and no other thread uses the socket; it
    // also clears the closed state.
    pair.api.shutdown();
    EXPECT_FALSE(pair.api.isClosed());
}

TEST(APISocketLifecycle, WaitReadableIsCancelledByTheEvent) {
    APISocketPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    vq::WaitEvent cancel;
    ASSERT_TRUE(cancel.create());
    // A zero timeout only polls: no data has arrived and the event is not set.
    EXPECT_EQ(vq::Socket::WaitResult_Timeout, pair.api.waitReadable(&cancel, 0));
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        cancel.set();
    });
    // With no time limit and nothing sent, only the event can end this wait.
    EXPECT_EQ(vq::Socket::WaitResult_Cancelled, pair.api.waitReadable(&cancel, vq::Socket::kWaitForever));
    setter.join();
    // Cleared so that the earlier cancellation cannot end the next wait, which must report the
    // incoming data.
    cancel.reset();
    pair.write("QS00000001x");
    EXPECT_EQ(vq::Socket::WaitResult_Readable, pair.api.waitReadable(&cancel, 5000));
}

} // namespace

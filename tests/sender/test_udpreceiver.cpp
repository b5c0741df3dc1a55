// The scripted receiver behind a real socket on 127.0.0.1, plain and as a secure server: a
// sender transfer stepped by hand through a SecureDatagramSender delivers a small tree;
// pings come back with the echo of their cancel lists, cut at 256 bytes; strays get session
// errors and raw datagrams reach the client.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "arch/byteorder.h"
#include "arch/clock.h"
#include "server/net/errorpacket.h"
#include "server/net/protocol.h"
#include "server/secure/qorsocketsecure.h"
#include "server/secure/securedatagramsender.h"
#include "server/secure/securekeys.h"
#include "server/secure/securesession.h"
#include "server/sender/sendertransfer.h"
#include "sendertransfertest.h"
#include "support/transfer/testidentity.h"
#include "support/transfer/udpreceiver.h"

namespace {

using vq::NetAddress;
using vq::QorSocketSecure;
using vq::SecureDatagramSender;
using vq::SenderTransfer;
using vq::testtransfer::ScriptedReceiver;
using vq::testtransfer::UdpReceiver;

constexpr u32 kLoopback = 0x7F000001;

using vq::testtransfer::Identity;
using vq::testtransfer::makeIdentity;

// The sender's end: a client socket fixed on the receiver, its datagram sender, and reads that
// unwrap what the secure channel carries.
struct Client {
    Client(const UdpReceiver& receiver, bool secure) : secure(secure), sender(socket) {
        if (secure) {
            EXPECT_TRUE(socket.setupClient(identity.privateText, identity.publicText, 0));
        }
        socket.setPeerAddress(receiver.address());
        // Port 0 lets the system pick a free port, so tests do not collide on a fixed one.
        EXPECT_TRUE(socket.open(NetAddress(kLoopback, 0)));
    }

    // Runs the handshake to the end (the receiver's thread answers its side).
    bool connect() {
        if (!secure)
            return true;
        // Each turn calls startHandshake and then lets receive() take in answers, since handling
        // those packets is what moves the client state towards Connected. The deadline turns a
        // handshake that gets stuck into a false result.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (socket.clientState()->connectionState() == vq::SecureClientState::Connected)
                return true;
            socket.startHandshake(NetAddress(), vq::kSecureProtocolVersion);
            std::vector<u8> ignored;
            (void)receive(&ignored, 20);
        }
        return false;
    }

    // The next payload; false when none came within timeoutMs.
    bool receive(std::vector<u8>* out, int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The body runs before the time check, so even a timeout of 0 tries one read.
        do {
            u8 buf[vq::Socket::kMaxDatagramSize];
            NetAddress from;
            const i64 n = socket.recvFrom(buf, sizeof(buf), &from);
            if (n > 0) {
                // Unwraps the packet inside buf and returns the payload length. A result of zero
                // or less, as for a packet that carries nothing for the caller, means waiting for
                // the next one.
                const i64 payload =
                    secure ? socket.handleClientPacket(buf, u64(n), from, nullptr, nullptr) : n;
                if (payload > 0) {
                    out->assign(buf, buf + payload);
                    return true;
                }
                // In a do-while loop this jumps to the time check, so a stream of packets without
                // payload cannot hold the loop past its deadline.
                continue;
            }
            // Waits in slices of 5 ms, so the timeout can be overrun by roughly one slice.
            pollfd p{socket.socket().handle(), POLLIN, 0};
            (void)::poll(&p, 1, 5);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    i64 send(const std::vector<u8>& packet, const std::string& keyText = "") {
        return sender.send(packet.data(), u32(packet.size()), keyText, 0);
    }

    // Members are initialized in this order, whatever the constructor lists: the keys exist before
    // its body uses them, and socket must come before sender, which is built from it.
    const bool secure;
    Identity identity = makeIdentity();
    QorSocketSecure socket;
    SecureDatagramSender sender;
};

// The keys are filled in for both modes; the secure flag is the only difference between them.
UdpReceiver::Options receiverOptions(bool secure, const Identity& server) {
    UdpReceiver::Options o;
    o.secure = secure;
    o.privateKeyText = server.privateText;
    o.publicKeyText = server.publicText;
    return o;
}

// Packs the ids back to back, each ended by a NUL: {"A", "B"} becomes the four bytes A, NUL, B,
// NUL. An empty name is passed as a null pointer.
std::vector<u8> ping(u8 kind, const std::string& name, const std::vector<std::string>& ids) {
    std::vector<u8> out(vq::PingMaxSize);
    std::string entries;
    for (const std::string& id : ids)
        entries.append(id).push_back('\0');
    const u32 n = vq::writePing(out.data(), vq::ProtocolVersion, 1234, kind,
                                name.empty() ? nullptr : name.c_str(),
                                reinterpret_cast<const u8*>(entries.data()), u32(entries.size()));
    EXPECT_GT(n, 0u);
    out.resize(n);
    return out;
}

// 32 hex digits and the closing NUL fill the 33 bytes. Zero padding makes text order equal number
// order, which the check for smallest first relies on.
std::string id32(u32 i) {
    char text[33];
    std::snprintf(text, sizeof(text), "%032x", i);
    return text;
}

// Runs each test once plain and once secure, with a fresh server identity for each run.
class UdpReceiverTest : public ::testing::TestWithParam<bool> {
protected:
    bool secure() const { return GetParam(); }
    Identity serverId = makeIdentity();
};

INSTANTIATE_TEST_SUITE_P(Channel, UdpReceiverTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Secure" : "Plain"; });

// Each ping of the client gets one response at once: uid, instance id, then the answered
// list; a list too long for one response comes back over several, never past 255 bytes.
TEST_P(UdpReceiverTest, PingsAreAnsweredWithTheEchoOfTheirCancelLists) {
    UdpReceiver receiver(receiverOptions(secure(), serverId));
    ASSERT_TRUE(receiver.start()) << receiver.error();
    Client client(receiver, secure());
    ASSERT_TRUE(client.connect());

    std::vector<u8> answer;
    // The empty ping is 8 bytes; the secure channel adds 18, giving 26.
    ASSERT_EQ(client.send(ping(0, "", {})), secure() ? 26 : 8);
    ASSERT_TRUE(client.receive(&answer, 5000));
    // 4 header bytes, the uid from byte 4, the instance id at bytes 16 to 23, and the kind in byte
    // 24.
    ASSERT_EQ(answer.size(), 25u);
    EXPECT_EQ(answer[0], vq::ProtocolVersion);
    EXPECT_EQ(answer[1], 0x84);
    EXPECT_EQ(vq::loadLe16(answer.data() + 2), 0);
    EXPECT_EQ(0, std::memcmp(answer.data() + 4, receiver.options().uid, vq::ServerUidBytes));
    EXPECT_EQ(vq::loadLe64(answer.data() + 16), receiver.options().instanceId);
    EXPECT_EQ(answer[24], 0);

    const std::string dest = id32(0xD);
    ASSERT_GT(client.send(ping(3, dest, {"A", "B"})), 0);
    ASSERT_TRUE(client.receive(&answer, 5000));
    vq::PingResponseView view;
    ASSERT_TRUE(vq::parsePingResponse(answer.data(), u32(answer.size()), &view));
    // Adding '\0' as a character keeps it in the string, where a NUL inside a plain literal would
    // end it.
    const std::string want = std::string(1, '\3') + dest + '\0' + "A" + '\0' + "B" + '\0';
    EXPECT_EQ(std::string(answer.begin() + 24, answer.end()), want);

    // Twelve 32-character ids over two pings: five fit a response (the sixth would end at
    // byte 256), so three responses echo them, smallest first, each once.
    std::vector<std::string> ids;
    for (u32 i = 0; i < 12; ++i)
        ids.push_back(id32(100 + i));
    // Six ids go in and five come back, leaving one. The second ping adds six, so seven wait and
    // five are echoed; the last two need a further ping.
    ASSERT_GT(client.send(ping(1, dest, {ids.begin(), ids.begin() + 6})), 0);
    ASSERT_TRUE(client.receive(&answer, 5000));
    ASSERT_GT(client.send(ping(1, dest, {ids.begin() + 6, ids.end()})), 0);
    ASSERT_TRUE(client.receive(&answer, 5000));
    // Carries no list of its own, yet its response brings the remaining two ids under the earlier
    // kind 1 and name.
    ASSERT_GT(client.send(ping(0, "", {})), 0);
    ASSERT_TRUE(client.receive(&answer, 5000));
    EXPECT_FALSE(client.receive(&answer, 50)) << "one response per ping";

    const std::vector<UdpReceiver::PingResponse> responses = receiver.pingResponses();
    ASSERT_EQ(responses.size(), 5u);
    std::vector<std::string> echoed;
    // Responses 0 and 1 belong to the empty ping and the A/B list, so the twelve ids start at
    // index 2.
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(responses[i].kind, 1);
        EXPECT_EQ(responses[i].name, dest);
        EXPECT_LE(responses[i].size, 255u);
        echoed.insert(echoed.end(), responses[i].ids.begin(), responses[i].ids.end());
    }
    EXPECT_EQ(responses[2].ids.size(), 5u);
    // Header part 24, kind 1, name 33 and five ids of 33 make 223 bytes; a sixth id would make
    // 256, one over the limit.
    EXPECT_EQ(responses[2].size, 24u + 1 + 33 + 5 * 33);
    EXPECT_EQ(responses[3].ids.size(), 5u);
    EXPECT_EQ(responses[4].ids.size(), 2u);
    EXPECT_EQ(echoed, ids);

    const std::vector<UdpReceiver::Ping> pings = receiver.pings();
    ASSERT_EQ(pings.size(), 5u);
    EXPECT_EQ(pings[1].kind, 3);
    EXPECT_EQ(pings[1].name, dest);
    EXPECT_EQ(pings[1].ids, (std::vector<std::string>{"A", "B"}));
    const UdpReceiver::Counters c = receiver.counters();
    EXPECT_EQ(c.pings, 5u);
    // The A/B list and the two halves of the twelve ids; the two empty pings do not count.
    EXPECT_EQ(c.cancelLists, 3u);
    EXPECT_EQ(c.pingResponses, 5u);
    EXPECT_EQ(c.sendFailures, 0u);
    if (secure()) {
        EXPECT_GT(c.secureMessages, 0u);
        EXPECT_EQ(receiver.lastPeerKeyText(), client.identity.publicText);
    }
}

// Under the clock seam with a response interval: pings inside it wait, lists that arrive in
// the meantime join the pending one, which keeps its kind.
TEST(UdpReceiver, PingsInsideTheIntervalJoinThePendingList) {
    // Static, so that the lambda can read it without a capture; atomic, because the receiver's
    // thread may read it while the test moves it on.
    static std::atomic<u64> now{5000000000ull};
    w4::setClockSourcesForTest([] { return now.load(); }, nullptr);
    UdpReceiver::Options o;
    o.pingResponseInterval = 1000001;
    UdpReceiver receiver(o);
    ASSERT_TRUE(receiver.start()) << receiver.error();
    Client client(receiver, false);

    std::vector<u8> answer;
    // The first ping is answered at once, and that answer starts the interval. The clock stands
    // still, so the next two pings fall inside it.
    ASSERT_GT(client.send(ping(0, "", {})), 0);
    ASSERT_TRUE(client.receive(&answer, 5000));
    ASSERT_GT(client.send(ping(3, "D", {"A", "B"})), 0);
    ASSERT_GT(client.send(ping(4, "D", {"C"})), 0);
    // Both pings must have been counted before silence means anything; otherwise the check below
    // could pass merely because they had not arrived.
    ASSERT_TRUE(receiver.waitUntil([&] { return receiver.counters().pings == 3; }, 5000));
    EXPECT_FALSE(client.receive(&answer, 50));

    // Moves the clock by exactly the interval, so a response must be due at the boundary itself
    // and not one tick later.
    now += 1000001;
    ASSERT_TRUE(client.receive(&answer, 5000));
    // The explicit length of 9 keeps the NULs inside the literal. The leading 3 comes from the
    // first waiting ping, though the second had kind 4.
    const std::string want = std::string("\3D\0A\0B\0C\0", 9);
    EXPECT_EQ(std::string(answer.begin() + 24, answer.end()), want);
    EXPECT_FALSE(client.receive(&answer, 50)) << "two pings, one response";
    // The receiver stops before the real clock returns, so its thread does not see time jump.
    receiver.stop();
    w4::setClockSourcesForTest(nullptr, nullptr);
}

TEST(UdpReceiver, PingAnswerSwitchCutsOrSilencesResponses) {
    UdpReceiver receiver(UdpReceiver::Options{});
    ASSERT_TRUE(receiver.start()) << receiver.error();
    Client client(receiver, false);
    std::vector<u8> answer;

    receiver.setPingAnswer(UdpReceiver::PingAnswer_Cut24);
    ASSERT_GT(client.send(ping(1, "D", {"A"})), 0);
    ASSERT_TRUE(client.receive(&answer, 5000));
    // The cut falls just before the kind byte: uid and instance id remain, the echoed list is
    // gone.
    EXPECT_EQ(answer.size(), 24u);

    receiver.setPingAnswer(UdpReceiver::PingAnswer_None);
    ASSERT_GT(client.send(ping(0, "", {})), 0);
    ASSERT_TRUE(receiver.waitUntil([&] { return receiver.counters().pings == 2; }, 5000));
    EXPECT_FALSE(client.receive(&answer, 100));
    // Only the shortened response counts; the silenced ping adds nothing.
    EXPECT_EQ(receiver.counters().pingResponses, 1u);
}

// A packet of no session gets a session error; a posted datagram goes out as it is; a plain
// port drops what looks secure.
TEST_P(UdpReceiverTest, StraysGetSessionErrorsAndPostedDatagramsArrive) {
    UdpReceiver receiver(receiverOptions(secure(), serverId));
    ASSERT_TRUE(receiver.start()) << receiver.error();
    Client client(receiver, secure());
    ASSERT_TRUE(client.connect());

    // A bare header is enough, because the session id in it is unknown to the receiver.
    std::vector<u8> probe(vq::PacketHeaderSize);
    vq::PacketHeader{vq::ProtocolVersion, vq::Packet_FileBlock, 9, 77}.encode(probe.data());
    ASSERT_GT(client.send(probe), 0);
    std::vector<u8> answer;
    ASSERT_TRUE(client.receive(&answer, 5000));
    // A lower bound only, as the error packet may carry more after its header.
    ASSERT_GE(answer.size(), vq::ErrorPacketHeaderSize);
    EXPECT_EQ(answer[1] & vq::PacketTypeMask, vq::AckError);
    // The error repeats session 9, which tells the sender which of its sessions was refused.
    EXPECT_EQ(vq::loadLe16(answer.data() + 2), 9);
    EXPECT_EQ(answer[4], vq::ErrorCode_Session);

    receiver.post({0x04, 0x84, 0, 0, 1, 2, 3});
    ASSERT_TRUE(client.receive(&answer, 5000));
    EXPECT_EQ(answer, (std::vector<u8>{0x04, 0x84, 0, 0, 1, 2, 3}));

    if (!secure()) {
        std::vector<u8> fake(40, 134);
        ASSERT_GT(client.send(fake), 0);
        ASSERT_TRUE(
            receiver.waitUntil([&] { return receiver.counters().refusedDatagrams == 1; }, 5000));
    }
    const UdpReceiver::Counters c = receiver.counters();
    EXPECT_EQ(c.strayPackets, 1u);
    EXPECT_EQ(c.posted, 1u);
    // Answering a stray must not open a session for it.
    EXPECT_TRUE(receiver.sessionIds().empty());
    receiver.withStray([](ScriptedReceiver& r) { EXPECT_EQ(r.counters().sessionErrors, 1u); });
}

// --- A sender transfer over the socket. --------------------------------------------------------

class UdpTransferTest : public vq::sendertest::SenderTransferTest,
                        public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SenderTransferTest::SetUp();
        // Comes after the base SetUp, so that whatever clock it installed is replaced.
        w4::setClockSourcesForTest(nullptr, nullptr);  // real sockets, real time
    }
};

INSTANTIATE_TEST_SUITE_P(Channel, UdpTransferTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Secure" : "Plain"; });

// The sub-transfer's steps, the receiver's answers read from the client socket: the tree
// arrives whole, with no invalid packet, under one session, and the secure receiver saw the
// client's key.
TEST_P(UdpTransferTest, SenderTransferDeliversATreeOverRealUdp) {
    const bool secure = GetParam();
    const Identity serverId = makeIdentity();
    UdpReceiver receiver(receiverOptions(secure, serverId));
    // Registered before start(), so it is in place when the first packet opens a session.
    receiver.setSessionSetup([](ScriptedReceiver& r) { r.setAckInterval(20000); });
    ASSERT_TRUE(receiver.start()) << receiver.error();
    Client client(receiver, secure);
    ASSERT_TRUE(client.connect());

    // Sizes sit around the 256-byte boundary and run from a single byte to 200001, 274866 bytes in
    // all. The seven files are counted again at the end.
    const vq::ManifestPair pair = makeFiles({1, 255, 256, 257, 4096, 70000, 200001});
    auto t = make(pair);
    ASSERT_EQ(t->state(), SenderTransfer::State_Init);
    const u64 base = w4::monotonicMicros();
    const u16 session = 7;
    t->beginSending(w4::monotonicMicros());
    const std::string keyText = secure ? serverId.publicText : "";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    u64 closed = 0;
    // Ends on success, on error or after 60 seconds, so a stalled transfer fails the state check
    // below instead of hanging the run.
    while (t->state() != SenderTransfer::State_Complete &&
           t->state() != SenderTransfer::State_Error &&
           std::chrono::steady_clock::now() < deadline) {
        const SenderTransfer::SendResult r = t->send(client.sender, keyText, session, base,
                                                     32 * 1024, 5.0f, true);
        ASSERT_EQ(r.sendResult, 0) << client.sender.resultText(r.sendResult);
        std::vector<u8> answer;
        // Drains the answers that have come in before sending again. The 2 ms wait also paces the
        // loop when the receiver is quiet.
        while (client.receive(&answer, 2)) {
            const SenderTransfer::AckResult a = t->processAck(answer.data(), u32(answer.size()));
            closed += a.code == SenderTransfer::Ack_CloseSession;
        }
    }
    ASSERT_EQ(t->state(), SenderTransfer::State_Complete) << t->lastErrorMessage();
    EXPECT_EQ(closed, 0u);
    EXPECT_EQ(receiver.sessionIds(), std::vector<u16>{session});
    // The receiver works on its own thread, so its view is polled separately. If the session does
    // not exist, complete stays false and the wait goes on.
    ASSERT_TRUE(receiver.waitUntil(
        [&] {
            bool complete = false;
            (void)receiver.withSession(session, [&](ScriptedReceiver& r) {
                complete = r.transferComplete();
            });
            return complete;
        },
        5000));
    // Stopped first, so that the bytes and counters examined below no longer change.
    receiver.stop();

    // The assertion on withSession matters: without the session the lambda would not run, and its
    // checks would be skipped silently.
    ASSERT_TRUE(receiver.withSession(session, [&](ScriptedReceiver& r) {
        EXPECT_EQ(r.mode(), ScriptedReceiver::Mode_Complete);
        // Compared with == inside EXPECT_TRUE, so a mismatch prints one short line and not both
        // copies of the data.
        EXPECT_TRUE(std::string(r.fileData().begin(), r.fileData().end()) == data)
            << "the set's bytes differ";
        EXPECT_EQ(r.fileCount(), 7u);
        EXPECT_EQ(r.counters().invalidPackets, 0u);
        EXPECT_EQ(r.counters().sessionErrors, 0u);
        EXPECT_GT(r.counters().rangeAcks, 0u);
    }));
    const UdpReceiver::Counters c = receiver.counters();
    EXPECT_EQ(c.strayPackets, 0u);
    EXPECT_EQ(c.refusedDatagrams, 0u);
    EXPECT_EQ(c.sendFailures, 0u);
    EXPECT_GT(c.answers, 0u);
    if (secure)
        EXPECT_EQ(receiver.lastPeerKeyText(), client.identity.publicText);
    else
        EXPECT_EQ(receiver.lastPeerKeyText(), "");
}

} // namespace

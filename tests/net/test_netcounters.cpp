// Floods of bad input at every check of the network layer: each datagram is counted on the
// record of the socket it reached, its line is written at most once a second per reason, and
// its reply at most once a second per session and source. Then the record itself, and the
// claim that none of this allocates.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "arch/clock.h"
#include "arch/log.h"
#include "arch/socket.h"
#include "server/net/acks.h"
#include "server/net/errorpacket.h"
#include "server/net/manifeststream.h"
#include "server/net/netcounters.h"
#include "server/net/packetcheck.h"
#include "server/net/qorsocket.h"
#include "server/net/relayclient.h"
#include "support/logcapture.h"
#include "support/allocationcounter.h"
#include "support/testsupport.h"


namespace {

using Bytes = std::vector<u8>;
using qvtest::LogCapture;
using vq::NetAddress;
using vq::NetCounters;

const NetAddress kSourceA(0x7F000001, 40001);
const NetAddress kSourceB(0x7F000002, 40002);

// --- A flood on a test clock. ---------------------------------------------------------------

// 350 events 10 ms apart: lines pass at events 0, 100, 200 and 300, each after the first
// saying 99 (times the events per step, less one) were held back.
constexpr u32 kFloodSteps = 350;
// The 350 steps cover 3.49 seconds, so a one-second throttle opens at 0, 1, 2 and 3 seconds. The
// events after step 300 are held back as well, but no later line reports them.
constexpr u64 kFloodStepMicros = 10000;
constexpr u64 kFloodStart = 1000000000;

std::atomic<u64> sNow{kFloodStart};
u64 testMonotonic() { return sNow.load(); }

// Installs the test clock for its lifetime and removes it at the end, also when an assertion
// leaves the test early. Only one may live at a time: the destructor passes null for both sources,
// not what was installed before, so an inner instance would take the clock away from an outer one.
class TestClock {
public:
    TestClock() {
        // Reset before the source is installed, since sNow is shared by the tests and may still
        // hold the time at which an earlier one stopped.
        sNow = kFloodStart;
        w4::setClockSourcesForTest(&testMonotonic, nullptr);
    }
    ~TestClock() { w4::setClockSourcesForTest(nullptr, nullptr); }
    static void at(u32 step) { sNow = kFloodStart + step * kFloodStepMicros; }
    static void advance(u64 micros) { sNow += micros; }
};

// The held-back count of each line holding `text`, in order (0 when the line names none).
std::vector<u64> heldBackOf(const LogCapture& log, const std::string& text) {
    static const std::string kEnd = " more held back)";
    std::vector<u64> out;
    for (const std::string& line : log.allTexts()) {
        if (line.find(text) == std::string::npos)
            continue;
        const size_t open = line.rfind(" (");
        // The size is compared before the subtraction below, which would wrap around for a line
        // shorter than the ending. Requiring the whole ending keeps a message that merely contains
        // a bracket from being parsed as a number.
        const bool named = open != std::string::npos && line.size() > kEnd.size() &&
                           line.compare(line.size() - kEnd.size(), kEnd.size(), kEnd) == 0;
        // Skips the space and the bracket; stoull then stops at the first character that is no
        // digit, so " (399 more held back)" gives 399.
        out.push_back(named ? std::stoull(line.substr(open + 2)) : 0);
    }
    return out;
}

// What four lines a second over a flood of `perStep` events each step look like.
std::vector<u64> floodLines(u64 perStep) {
    // A window holds 100 steps, and one of its events is the line itself. With four events a step
    // that leaves 3 from the step that wrote the line and 4 * 99 from the others, 399 in all; with
    // one event a step it is 99.
    const u64 held = 100 * perStep - 1;
    return {0, held, held, held};
}

// --- The receiver's packet check. -----------------------------------------------------------

class NoSessions : public vq::ReceiverSessionTable {
public:
    vq::ReceiverSession* findSession(u16, const NetAddress&) override { return nullptr; }
    vq::ReceiverSession* openSession(const vq::PacketHeader&, const NetAddress&, u32) override {
        // Counts attempts, as none succeeds. A flood refused for its size must leave this at 0,
        // while one refused by the table raises it once per datagram.
        ++opens;
        return nullptr;
    }
    vq::ReceiverSession* replaceSession(vq::ReceiverSession&, const vq::PacketHeader&,
                                        const NetAddress&, u32) override {
        return nullptr;
    }
    bool preemptOthers(vq::ReceiverSession&, const NetAddress&) override { return false; }
    void onErrorDue(vq::ReceiverSession&, const NetAddress&) override {}
    void onComplete(vq::ReceiverSession&, const NetAddress&) override {}
    void onPing(const NetAddress&, const u8*, u32, const vq::PingListView&,
                const vq::PacketOrigin&) override {}
    u32 opens = 0;
};

class NoLimits : public vq::PacketSourceLimits {
public:
    bool hasRecvRateLimit(const NetAddress&) const override { return false; }
};

// Replies per (session, source), in fixed storage: the sender must not allocate either.
class ReplyCounts : public vq::PacketReplySender {
public:
    void sendErrorPacket(const u8* data, u32 length, const NetAddress& to) override {
        ++total;
        // The session id lies at offset 2, so four bytes must be present. Ids of 4 and above have
        // no row in perKey and show up in the total alone, which is how a stray reply would be
        // noticed.
        if (length >= 4 && vq::loadLe16(data + 2) < 4)
            ++perKey[vq::loadLe16(data + 2)][to == kSourceA ? 0 : 1];
        lastCode = length > 4 ? data[4] : 0xFF;
    }
    u32 total = 0;
    u32 perKey[4][2] = {};
    u8 lastCode = 0;
};

// One receiving end whose table has no sessions. The check is given references to the members
// above it and a pointer to the counters, so it is declared last: members are built in this order
// and destroyed in the reverse one.
struct Receiver {
    NoSessions sessions;
    NoLimits limits;
    ReplyCounts replies;
    NetCounters counters;
    vq::PacketCheck check{8886, 0x1000, sessions, limits, replies, &counters};
};

u32 writeHeader(u8* out, u8 type, u16 session) {
    vq::PacketHeader{6, type, session, 0}.encode(out);
    return vq::PacketHeaderSize;
}

// Floods the receiver from two sources with two sessions each, four datagrams a step.
void floodReceiver(Receiver& r, u8 type, u32 streamSize) {
    u8 datagram[vq::ManifestDataHeaderSize];
    // The time goes in as an argument with each datagram, so the receiver's floods need no
    // TestClock. The four datagrams of a step carry the same time and cover the four pairs of
    // session and source, each of which must have its own reply throttle.
    for (u32 step = 0; step < kFloodSteps; ++step) {
        for (u16 session = 1; session <= 2; ++session) {
            for (const NetAddress& from : {kSourceA, kSourceB}) {
                u32 length = writeHeader(datagram, type, session);
                if (type == vq::Packet_Manifest) {
                    vq::storeLe32(datagram + length, streamSize);
                    length += 4;
                }
                (void)r.check.check(datagram, length, from, kFloodStart + step * kFloodStepMicros);
            }
        }
    }
}

void expectOneReplyASecondPerSessionAndSource(const Receiver& r) {
    for (u16 session = 1; session <= 2; ++session) {
        for (int source = 0; source < 2; ++source)
            EXPECT_EQ(r.replies.perKey[session][source], 4u)
                << "session " << session << ", source " << source;
    }
    EXPECT_EQ(r.replies.total, 16u);
    EXPECT_EQ(r.counters.get(vq::NetCounter_ErrorReplySent), 16u);
    // Each of the 1400 datagrams is either answered or counted as throttled, which leaves 1384
    // here.
    EXPECT_EQ(r.counters.get(vq::NetCounter_ErrorReplyThrottled), 4 * kFloodSteps - 16);
}

TEST(NetCountersFlood, OversizedManifestStreamsAreCountedAndThrottled) {
    LogCapture log(w4::LogLevel_Error | w4::LogLevel_Warning, LogCapture::Add);
    Receiver r;
    // One byte above the bound of 67108864, which gives the 67108865 that the log line below must
    // name.
    floodReceiver(r, vq::Packet_Manifest,
                  static_cast<u32>(vq::MAX_MANIFEST_STREAM_SIZE) + 1);
    EXPECT_EQ(r.counters.get(vq::NetCounter_PacketOpenFailed), 4 * kFloodSteps);
    EXPECT_EQ(r.counters.get(vq::NetCounter_ManifestStreamTooLarge), 4 * kFloodSteps);
    EXPECT_EQ(r.sessions.opens, 0u) << "an oversized stream never reaches the table";
    EXPECT_EQ(r.replies.lastCode, vq::ErrorCode_Resources);
    expectOneReplyASecondPerSessionAndSource(r);
    // The line throttle is shared by both sessions and both sources, unlike the reply throttle.
    // The four datagrams of a step compete for one line, so a line reports 399 held back and not
    // 99.
    EXPECT_EQ(heldBackOf(log, "] Refusing manifest stream of 67108865 bytes from "),
              floodLines(4))
        << log.text();
}

TEST(NetCountersFlood, FailedOpensAndUnknownSessionsAreCountedAndThrottled) {
    LogCapture log(w4::LogLevel_Error | w4::LogLevel_Warning, LogCapture::Add);
    Receiver opens;
    // A size of 100 is within the bound, so the packet gets as far as openSession, which fails.
    // The throttle holds back replies and not attempts: the table is asked 1400 times.
    floodReceiver(opens, vq::Packet_Manifest, 100);
    EXPECT_EQ(opens.counters.get(vq::NetCounter_PacketOpenFailed), 4 * kFloodSteps);
    EXPECT_EQ(opens.counters.get(vq::NetCounter_ManifestStreamTooLarge), 0u);
    EXPECT_EQ(opens.sessions.opens, 4 * kFloodSteps);
    expectOneReplyASecondPerSessionAndSource(opens);

    Receiver unknown;
    floodReceiver(unknown, vq::Packet_ProgressCheck, 0);
    EXPECT_EQ(unknown.counters.get(vq::NetCounter_PacketUnknownSession), 4 * kFloodSteps);
    EXPECT_EQ(unknown.replies.lastCode, vq::ErrorCode_Session);
    expectOneReplyASecondPerSessionAndSource(unknown);
    EXPECT_EQ(log.size(), 0u) << log.text();
}

// --- The sender's readers. ------------------------------------------------------------------

// A transfer-complete ack of a 1000-block stream whose group values all differ from zeros.
struct CorruptCompleteAck {
    u8 bytes[vq::AckHeaderSizeWithLimit + 1 + 4 * vq::AckTransferComplete_MaxChecksums];
    u32 size = 0;
    vq::BlockChecksum senderGroups[vq::AckTransferComplete_MaxChecksums] = {};
    CorruptCompleteAck() {
        vq::BlockChecksum receiver[vq::AckTransferComplete_MaxChecksums];
        // The first part is g + 1 because with plain g the value of group 0 would be all zeros and
        // match the sender's, one difference fewer than the held-back counts expect.
        for (u32 g = 0; g < vq::AckTransferComplete_MaxChecksums; ++g)
            receiver[g] = vq::BlockChecksum{g + 1, g};
        size = vq::writeTransferCompleteAck(bytes, vq::AckHeader{}, true, receiver,
                                            vq::AckTransferComplete_MaxChecksums);
    }
};

TEST(NetCountersFlood, BadAcksAreCountedAndLoggedOnceASecondPerReason) {
    TestClock clock;
    LogCapture log(w4::LogLevel_Error | w4::LogLevel_Warning, LogCapture::Add);
    NetCounters counters;
    // Three bytes behind the 12-byte header are too few for a range of 8 bytes, hence the 15 in
    // the log line. The first four bytes are the version, the type and the session id, low byte
    // first; the rest is zero.
    u8 ranges[vq::AckHeaderSize + 3] = {6, vq::AckFileRanges, 1, 0};
    CorruptCompleteAck complete;
    for (u32 step = 0; step < kFloodSteps; ++step) {
        // The readers below take no time argument, so their throttles follow the installed clock
        // and the flood has to move it.
        TestClock::at(step);
        vq::AckView view;
        EXPECT_EQ(vq::parseAck(ranges, sizeof ranges, &view, &counters),
                  vq::AckParse_WrongRangeSize);
        EXPECT_FALSE(vq::isValidAckRange({5, 3}, 10, &counters));
        ASSERT_EQ(vq::parseAck(complete.bytes, complete.size, &view, &counters), vq::AckParse_Ok);
        EXPECT_EQ(vq::checkTransferCompleteChecksums(view, complete.senderGroups, 1000, &counters),
                  vq::TransferChecksum_Failed);
    }
    EXPECT_EQ(counters.get(vq::NetCounter_AckWrongRangeSize), kFloodSteps);
    EXPECT_EQ(counters.get(vq::NetCounter_AckBadRange), kFloodSteps);
    // The counter rises once per ack, while the throttle is asked once per differing group. The
    // count therefore stays at 350, and each line after the first reports 100 times the number of
    // groups, less one.
    EXPECT_EQ(counters.get(vq::NetCounter_AckChecksumFailed), kFloodSteps);
    EXPECT_EQ(heldBackOf(log, "Wrong packet size for an ack: 15"), floodLines(1));
    EXPECT_EQ(heldBackOf(log, "Got bad ack [5,3]"), floodLines(1));
    // Every group of every ack differs; one line a second names one of them.
    EXPECT_EQ(heldBackOf(log, "Integrity check failure: block range ["),
              floodLines(vq::AckTransferComplete_MaxChecksums))
        << log.text();
}

TEST(NetCountersFlood, IgnoredErrorPacketsAreCountedAndLoggedOnceASecondPerReason) {
    TestClock clock;
    LogCapture log(w4::LogLevel_Error | w4::LogLevel_Warning | w4::LogLevel_DebugError,
                   LogCapture::Add);
    NetCounters counters;
    u8 version[vq::ErrorPacketHeaderSize];
    u8 size[vq::ErrorPacketHeaderSize];
    u8 index[vq::ErrorPacketHeaderSize];
    vq::writeErrorPacket(version, sizeof version, 6, 1, vq::ErrorCode_Version, 0, ~0ull, 0,
                         nullptr, 0);
    vq::writeErrorPacket(size, sizeof size, 6, 1, vq::ErrorCode_DestinationIo, 0, ~0ull, 0,
                         nullptr, 0);
    vq::storeLe16(size + 6, 1);  // a message byte that is not there
    // Ten files have the indexes 0 to 9, so 10 is the first one out of range for the count of 10
    // passed below.
    vq::writeErrorPacket(index, sizeof index, 6, 1, vq::ErrorCode_DestinationIo,
                         vq::ErrorFlag_PerFile, 10, 0, nullptr, 0);
    for (u32 step = 0; step < kFloodSteps; ++step) {
        TestClock::at(step);
        vq::ErrorPacketView v;
        EXPECT_FALSE(vq::parseErrorPacketHeader(version, 23, &v, &counters));
        ASSERT_TRUE(vq::parseErrorPacketHeader(version, sizeof version, &v, &counters));
        EXPECT_EQ(vq::errorPacketAction(v, sizeof version, 6, true, 10, &counters),
                  vq::ErrorAction_IgnoreVersionError);
        // Parsing succeeds in spite of the message length: that field is compared with the
        // datagram size later, in errorPacketAction.
        ASSERT_TRUE(vq::parseErrorPacketHeader(size, sizeof size, &v, &counters));
        EXPECT_EQ(vq::errorPacketAction(v, sizeof size, 6, true, 10, &counters),
                  vq::ErrorAction_IgnoreMessageSize);
        ASSERT_TRUE(vq::parseErrorPacketHeader(index, sizeof index, &v, &counters));
        EXPECT_EQ(vq::errorPacketAction(v, sizeof index, 6, true, 10, &counters),
                  vq::ErrorAction_DropBadFileIndex);
    }
    EXPECT_EQ(counters.get(vq::NetCounter_ErrorPacketBadSize), kFloodSteps);
    EXPECT_EQ(counters.get(vq::NetCounter_ErrorPacketVersionIgnored), kFloodSteps);
    EXPECT_EQ(counters.get(vq::NetCounter_ErrorPacketBadMessageSize), kFloodSteps);
    EXPECT_EQ(counters.get(vq::NetCounter_ErrorPacketBadFileIndex), kFloodSteps);
    // The three reasons occur at the same instant, yet each has a first line with nothing held
    // back. That needs a throttle for each reason; a shared one would let the first through and
    // swallow the others.
    EXPECT_EQ(heldBackOf(log, "Ack header version error. Ignore."), floodLines(1));
    EXPECT_EQ(heldBackOf(log, "Ack message size error. Ignore."), floodLines(1));
    EXPECT_EQ(heldBackOf(log, "Bad file index in error packet: 10. Ignore."), floodLines(1))
        << log.text();
}

// --- The relay tunnel. ----------------------------------------------------------------------

TEST(NetCountersFlood, BadRelayFramesAreCountedAndLoggedOnceASecond) {
    TestClock clock;
    LogCapture log(w4::LogLevel_Error | w4::LogLevel_Warning, LogCapture::Add);
    vq::Socket listener;
    ASSERT_TRUE(listener.listen(NetAddress(0x7F000001, 0)));
    NetAddress relay;
    ASSERT_TRUE(listener.localAddress(&relay));
    vq::QorSocket client;
    client.setRelayServer(relay);
    ASSERT_TRUE(client.open(NetAddress(0x7F000001, 0)));

    // Six tunnels, each ended by a bad frame from the "relay", half a second apart.
    constexpr int kFrames = 6;
    // Frames arrive at 0, 0.5, 1, 1.5, 2 and 2.5 seconds of test time. Lines pass at 0, 1 and 2
    // with 0, 1 and 1 held back; the frame at 2.5 is counted, but no line reports it.
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        // Each try moves the client's connect on a little and then looks for a pending connection,
        // because this one thread drives both ends and neither may block waiting for the other.
        ASSERT_TRUE(qvtest::eventually([&] {
            (void)client.connectRelay();  // only drives the connect; the accept is what counts
            return (listener.poll(vq::Socket::WaitFor_Read, 5) & vq::Socket::WaitResult_Readable) !=
                   0;
        }));
        vq::Socket tunnel;
        listener.accept(tunnel);
        ASSERT_TRUE(tunnel.isValid());
        ASSERT_TRUE(qvtest::eventually([&] { return client.connectRelay(); }));
        u8 hello[vq::RELAY_HELLO_SIZE];
        ASSERT_TRUE(tunnel.recvAll(hello, sizeof hello));
        u8 header[vq::RELAY_HEADER_SIZE];
        // The length is one above the limit and no payload follows, so the client has to refuse
        // the frame on its header alone.
        vq::encodeRelayDataHeader(header, 0x7F000001, 1, vq::RELAY_MAX_PAYLOAD + 1);
        ASSERT_TRUE(tunnel.sendAll(header, sizeof header));
        u8 buffer[vq::QorSocket::kReceiveBufferSize];
        NetAddress from;
        i64 got = -1;
        ASSERT_TRUE(qvtest::eventually([&] {
            (void)client.waitReadable(20);  // the receive below tells
            got = client.recvFrom(buffer, sizeof buffer, &from);
            return got >= 0;
        }));
        // The bad frame comes back as 0, which is neither the -1 of a receive that found nothing
        // nor the size of a payload.
        EXPECT_EQ(got, 0);
        // Nothing else moves the test clock in this test, so the real time spent waiting for the
        // sockets does not decide which lines pass.
        TestClock::advance(500000);
    }
    EXPECT_EQ(client.counters().get(vq::NetCounter_RelayBadFrame), static_cast<u64>(kFrames));
    EXPECT_EQ(heldBackOf(log, "Relay server: bad packet."), (std::vector<u64>{0, 1, 1}))
        << log.text();
}

// --- The record. ----------------------------------------------------------------------------

TEST(NetCounters, EveryReasonHasANameOfItsOwnAndCountsAlone) {
    std::set<std::string> names;
    for (u32 i = 0; i < vq::NetCounter_Count; ++i) {
        const std::string name = NetCounters::name(static_cast<vq::NetCounter>(i));
        EXPECT_FALSE(name.empty()) << i;
        EXPECT_NE(name, "?") << i;
        EXPECT_TRUE(names.insert(name).second) << "two reasons named " << name;
    }
    EXPECT_STREQ(NetCounters::name(vq::NetCounter_Count), "?");

    NetCounters counters;
    EXPECT_EQ(counters.text(), "");
    counters.add(vq::NetCounter_AckBadRange);
    counters.add(vq::NetCounter_RelayBadFrame, 3);
    EXPECT_EQ(counters.get(vq::NetCounter_AckBadRange), 1u);
    EXPECT_EQ(counters.get(vq::NetCounter_AckBadSize), 0u);
    EXPECT_EQ(counters.text(), "ack bad range=1, relay bad frame=3");

    // Callers without a socket count into the shared record, not into another socket's.
    const u64 before = NetCounters::shared().get(vq::NetCounter_AckBadRange);
    // The end of a range is inclusive, so 10 is one past the last valid number for a count of 10.
    // Leaving out the record argument sends the count to the shared one.
    EXPECT_FALSE(vq::isValidAckRange({9, 10}, 10));
    EXPECT_EQ(NetCounters::shared().get(vq::NetCounter_AckBadRange), before + 1);
    EXPECT_EQ(counters.get(vq::NetCounter_AckBadRange), 1u);
    EXPECT_EQ(&NetCounters::orShared(nullptr), &NetCounters::shared());
    EXPECT_EQ(&NetCounters::orShared(&counters), &counters);
}

TEST(NetCounters, SocketCountsOversizedDatagramsAndDropsThemWhole) {
    vq::QorSocket receiver;
    ASSERT_TRUE(receiver.open(NetAddress(0x7F000001, 0)));
    vq::Socket raw;
    ASSERT_TRUE(raw.createDatagram());
    std::vector<u8> big(vq::QorSocket::kReceiveBufferSize + 1, 0x33);
    ASSERT_EQ(raw.sendTo(big.data(), big.size(), receiver.localAddress()),
              static_cast<i64>(big.size()));
    ASSERT_EQ(raw.sendTo(big.data(), 40, receiver.localAddress()), 40);

    u8 buffer[vq::QorSocket::kReceiveBufferSize];
    NetAddress from;
    ASSERT_EQ(receiver.waitReadable(5000), vq::Socket::WaitResult_Readable);
    // Cleared so that the value checked afterwards comes from this call. An oversized datagram and
    // an empty socket both return -1, and errno is what tells them apart.
    errno = 0;
    EXPECT_EQ(receiver.recvFrom(buffer, sizeof buffer, &from), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(receiver.counters().get(vq::NetCounter_OversizedDatagram), 1u);
    EXPECT_EQ(receiver.recvFrom(buffer, sizeof buffer, &from), 40) << "the next one is whole";
    errno = 0;
    EXPECT_EQ(receiver.recvFrom(buffer, sizeof buffer, &from), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(receiver.counters().get(vq::NetCounter_OversizedDatagram), 1u)
        << "an empty socket is not an oversized datagram";
}

// --- Nothing allocates per datagram. --------------------------------------------------------

TEST(NetCounters, CountingAndThrottlingAllocateNothing) {
#if !QV_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocation counting is unavailable under the sanitizers";
#else
    // A line let through formats its text; the claim is for the rest of a flood: what the
    // throttles hold back (the first second, after one round to let each line out) and
    // the debug lines masked off.
    LogCapture log(w4::LogLevel_Error | w4::LogLevel_Warning);
    TestClock clock;
    Receiver r;
    NetCounters counters;
    u8 ack[vq::AckHeaderSize + 3] = {6, vq::AckFileRanges, 1, 0};
    u8 error[vq::ErrorPacketHeaderSize];
    vq::writeErrorPacket(error, sizeof error, 6, 1, vq::ErrorCode_Version, 0, ~0ull, 0, nullptr,
                         0);
    u8 datagram[vq::ManifestDataHeaderSize];
    // 100 steps end at 0.99 seconds. One more would reach the full second, open the throttles and
    // let lines be formatted, which allocates.
    for (u32 step = 0; step < 100; ++step) {
        if (step == 1) {
            qvtest::startCountingAllocations();
        }
        TestClock::at(step);
        // The packet check takes its time from this argument and the other readers from the test
        // clock, so both are set to the same instant.
        const u64 now = kFloodStart + step * kFloodStepMicros;
        u32 length = writeHeader(datagram, vq::Packet_Manifest, 1);
        vq::storeLe32(datagram + length, 0xFFFFFFFFu);
        (void)r.check.check(datagram, length + 4, kSourceA, now);
        length = writeHeader(datagram, vq::Packet_ProgressCheck, 2);
        (void)r.check.check(datagram, length, kSourceB, now);
        (void)r.check.check(datagram, 3, kSourceB, now);
        vq::AckView view;
        (void)vq::parseAck(ack, sizeof ack, &view, &counters);
        (void)vq::isValidAckRange({5, 3}, 10, &counters);
        vq::ErrorPacketView v;
        (void)vq::parseErrorPacketHeader(error, sizeof error, &v, &counters);
        (void)vq::errorPacketAction(v, sizeof error, 6, true, 10, &counters);
        (void)vq::checkSenderDatagram(ack, 2, kSourceA, kSourceA, &counters);
    }
    // Counting stops before the other expectations, whose own strings could allocate and be
    // counted.
    EXPECT_EQ(qvtest::stopCountingAllocations(), 0u);
    EXPECT_EQ(r.counters.get(vq::NetCounter_PacketOpenFailed), 100u);
    // One reply for session 1 from the first source and one for session 2 from the second. The
    // 3-byte datagram has no whole header and gets none.
    EXPECT_EQ(r.counters.get(vq::NetCounter_ErrorReplySent), 2u);
    EXPECT_EQ(counters.get(vq::NetCounter_SenderBadSize), 100u);
    EXPECT_EQ(log.size(), 4u) << log.text();

    // Guards the zero above: a counter that never counts would pass that check as well.
    EXPECT_EQ(qvtest::countOneProbeAllocation(), 1u) << "the count sees allocations";
#endif
}

} // namespace

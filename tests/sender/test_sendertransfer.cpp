// The sender transfer against real source files and a recording datagram sender, in test time:
// what a send step puts on the wire (packing, checkpoints, probes, keep-alives, the finalize
// back-off, retransmission after expiry, error reports), how the receiver's answers move it,
// and restarts with and without what the receiver already holds.
#include <atomic>
#include <future>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "support/logcapture.h"
#include "tests/sender/sendertransfertest.h"

namespace vq {
namespace {

using namespace sendertest;
using State = SenderTransfer::State;

// The checksum groups of a set's bytes, block by block, as a receiver keeps them.
std::vector<BlockChecksum> checksumGroups(const std::string& bytes)
{
    const u32 blocks = u32(streamBlockCount(bytes.size()));
    std::vector<BlockChecksum> groups(ackTransferCompleteChecksumCount(blocks));
    for (u32 b = 0; b < blocks; ++b)
        accumulateBlockChecksum(groups[ackTransferCompleteChecksumIndex(b, blocks)], b,
                                reinterpret_cast<const u8*>(bytes.data()) + u64(b) * 256,
                                streamBlockLength(bytes.size(), b));
    return groups;
}

// The file bytes of a run of file packets, placed by block number.
std::string fileBytes(const std::vector<SentPacket>& packets, u64 size)
{
    std::string out(size, '\0');
    for (const SentPacket& p : packets) {
        if (p.type() != Packet_FileBlock)
            continue;
        BlockEntryReader reader(p.bytes.data() + PacketHeaderSize,
                                u32(p.bytes.size() - PacketHeaderSize), size);
        while (reader.next() == BlockEntryReader::Status_Ok)
            std::memcpy(out.data() + u64(reader.blockNumber()) * 256, reader.blockData(),
                        reader.blockLength());
    }
    return out;
}

std::vector<u32> allBlocks(const std::vector<SentPacket>& packets, u64 size)
{
    std::vector<u32> out;
    for (const SentPacket& p : packets)
        if (p.type() == Packet_FileBlock)
            for (u32 b : blockNumbers(p, size))
                out.push_back(b);
    return out;
}

TEST_F(SenderTransferTest, ConstructionFailsOnBadManifests)
{
    const ManifestPair good = makeFiles({10});
    struct Row {
        ManifestPair pair;
        bool fails;
    };
    const Row rows[] = {
        {good, false},
        {{"{not json", good.write}, true},
        {{good.read, "[]"}, true},
    };
    for (const Row& row : rows) {
        SenderTransfer t(&mapper, nullptr, row.pair, 3, 0, 4, user);
        EXPECT_EQ(row.fails ? State::State_Error : State::State_Init, t.state());
        EXPECT_EQ(row.fails, !t.lastErrorMessage().empty());
        // The transfer's cipher only once it is built.
        EXPECT_EQ(row.fails ? 2u : 4u, t.minCipher());
    }
}

// Manifest packets carry the compressed write manifest; file packets four full blocks each
// (1,048 bytes) in the clear and on the secure channel; a budget below the packet unit sends
// nothing; the finishing exchange ends in the complete state.
TEST_F(SenderTransferTest, SendsManifestBlocksAndFinishes)
{
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure);
        socket.secure = secure;
        const ManifestPair pair = makeFiles({1000, 300}, Manifest::ManifestFlags_Checksums);
        auto t = make(pair);
        t->beginSending(gNow);
        EXPECT_EQ(0u, step(*t, 1199).bytesSent);
        EXPECT_TRUE(socket.packets.empty());
        step(*t);
        std::vector<SentPacket> sent = socket.take();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(pair.write, manifestText(sent));
        const u32 manifestBlocks = t->manifestStreamData().blockState.blockCount;
        ASSERT_EQ(u32(SenderTransfer::Ack_Taken),
                  answer(*t, rangeAck(AckManifestRanges, true, {{0, manifestBlocks - 1}})).code);
        ASSERT_EQ(State::State_SendingFiles, t->state());
        ASSERT_EQ(u32(SenderTransfer::Ack_Taken), answer(*t, rangeAck(AckFileRanges, true, {})).code);

        const SenderTransfer::SendResult r = step(*t);
        sent = socket.take();
        ASSERT_EQ(2u, sent.size());
        EXPECT_EQ(1048u, sent[0].bytes.size());
        EXPECT_EQ(8u + 260u + 4u + 20u, sent[1].bytes.size());
        EXPECT_EQ((std::vector<u32>{0, 1, 2, 3}), blockNumbers(sent[0], 1300));
        EXPECT_EQ((std::vector<u32>{4, 5}), blockNumbers(sent[1], 1300));
        EXPECT_EQ(data, fileBytes(sent, 1300));
        EXPECT_EQ(1300u, r.fileBytesSent);
        EXPECT_EQ(1048u + 292u, r.bytesSent);
        EXPECT_EQ(6u, t->fileStreamData().blocksSent);

        const SenderTransfer::AckResult all = answer(*t, rangeAck(AckFileRanges, true, {{0, 5}}));
        EXPECT_EQ(6u, all.newlyAcknowledged);
        ASSERT_EQ(State::State_Finalizing, t->state());
        step(*t);
        sent = socket.take();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(Packet_FilesComplete, sent[0].type());
        const std::vector<BlockChecksum> groups = checksumGroups(data);
        EXPECT_EQ(u32(SenderTransfer::Ack_Taken), answer(*t, completeAck(&groups)).code);
        EXPECT_TRUE(t->finalizeAcknowledged());
        step(*t);
        sent = socket.take();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(Packet_TransferComplete, sent[0].type());
        EXPECT_EQ(State::State_Complete, t->state());
    }
}

// A checksum that differs sends the whole set again, as a new set the receiver writes afresh,
// twice; the third time the transfer fails as corrupted.
TEST_F(SenderTransferTest, ChecksumMismatchSendsTheSetAgainThenFailsTheTransfer)
{
    const ManifestPair pair = makeFiles({700}, Manifest::ManifestFlags_Checksums);
    auto t = make(pair);
    std::vector<BlockChecksum> groups = checksumGroups(data);
    groups[1].crcSum ^= 1;
    for (u32 round = 0; round <= SenderTransfer::MaxCorruptionRounds; ++round) {
        SCOPED_TRACE(round);
        deliverManifest(*t);
        step(*t);
        EXPECT_EQ((std::vector<u32>{0, 1, 2}), allBlocks(socket.take(), 700));
        answer(*t, rangeAck(AckFileRanges, true, {{0, 2}}));
        ASSERT_EQ(State::State_Finalizing, t->state());
        const u32 code = answer(*t, completeAck(&groups)).code;
        if (round == SenderTransfer::MaxCorruptionRounds)
            break;
        EXPECT_EQ(u32(SenderTransfer::Ack_CloseSession), code);
        EXPECT_EQ(0u, t->fileStreamData().blockState.acknowledgedCount);
        EXPECT_TRUE(t->fileStreamData().blockState.flushed.empty());
        t->restart();
        EXPECT_EQ(0u, t->receiverIdState());  // the plain write manifest: nothing to resume
    }
    EXPECT_EQ(State::State_Error, t->state());
    EXPECT_EQ("Transfer data was corrupted.", t->lastErrorMessage());
}

// A due checkpoint sets 0x08 on the first data packet of the step only; its id is that
// packet's value; a confirmation of another id changes nothing.
TEST_F(SenderTransferTest, CheckpointRequestAndConfirmation)
{
    const ManifestPair pair = makeFiles({256 * 40});
    auto t = make(pair, 3, 1);
    deliverManifest(*t);
    step(*t, 2400);
    ASSERT_EQ(2u, socket.packets.size());
    for (const SentPacket& p : socket.take())
        EXPECT_EQ(0, p.flags());
    answer(*t, rangeAck(AckFileRanges, true, {{0, 7}}));
    gNow += 1000000;
    step(*t, 2400);
    std::vector<SentPacket> sent = socket.take();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(PacketFlag_Checkpoint, sent[0].flags());
    EXPECT_EQ(0, sent[1].flags());
    const SenderTransfer::BlockState& blocks = t->fileStreamData().blockState;
    EXPECT_TRUE(blocks.checkpointPending);
    EXPECT_EQ(sent[0].value(), blocks.checkpointId);
    EXPECT_EQ(u32(sent[0].value()), u32(gNow - kTimeBase));

    EXPECT_EQ(0, answer(*t, rangeAck(AckFileRanges, true, {}, 0, blocks.checkpointId + 1))
                     .checkpointConfirmed);
    EXPECT_TRUE(blocks.checkpointPending);
    EXPECT_TRUE(blocks.flushed.empty());
    EXPECT_EQ(1, answer(*t, rangeAck(AckFileRanges, true, {{8, 9}}, 0, blocks.checkpointId))
                     .checkpointConfirmed);
    EXPECT_FALSE(blocks.checkpointPending);
    // What was acknowledged when it was asked for, not what came with the confirmation.
    ASSERT_EQ(1u, blocks.flushed.size());
    EXPECT_EQ((BlockRange{0, 7}), blocks.flushed[0]);
}

// What the kernel did not take of a batch counts for nothing, asks for no checkpoint and
// leaves the in-flight ranges, so the next step sends it again before anything new.
TEST_F(SenderTransferTest, UntakenDatagramsGoAgainInTheNextStep)
{
    auto t = make(makeFiles({256 * 40}), 3, 1);
    deliverManifest(*t);
    const SenderTransfer::BlockState& blocks = t->fileStreamData().blockState;
    gNow += 1000000;

    socket.takeOnly = 0;
    SenderTransfer::SendResult r = step(*t);
    EXPECT_EQ(-1, r.sendResult);
    EXPECT_EQ(0u, r.bytesSent);
    EXPECT_EQ(0u, r.fileBytesSent);
    EXPECT_TRUE(socket.packets.empty());
    EXPECT_FALSE(blocks.checkpointPending);
    EXPECT_TRUE(blocks.inFlight.empty());
    EXPECT_EQ(0u, t->fileStreamData().packetsSent);

    socket.takeOnly = 3;
    r = step(*t);
    std::vector<SentPacket> sent = socket.take();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(PacketFlag_Checkpoint, sent[0].flags());
    EXPECT_TRUE(blocks.checkpointPending);
    EXPECT_EQ(sent[0].value(), blocks.checkpointId);
    EXPECT_EQ(-1, r.sendResult);
    EXPECT_EQ(3u * 1048u, r.bytesSent);
    EXPECT_EQ(3u * 1024u, r.fileBytesSent);
    EXPECT_EQ(12u, t->fileStreamData().blocksSent);
    EXPECT_EQ(3u, t->fileStreamData().packetsSent);
    ASSERT_EQ(1u, blocks.inFlight.ranges().size());
    EXPECT_EQ((BlockRange{0, 11}), blocks.inFlight.ranges()[0]);

    socket.takeOnly = -1;
    r = step(*t);
    std::vector<u32> expected;
    for (u32 b = 12; b < 40; ++b)
        expected.push_back(b);
    EXPECT_EQ(expected, allBlocks(socket.take(), 256 * 40));
    EXPECT_EQ(0, r.sendResult);
    EXPECT_EQ(40u, t->fileStreamData().blocksSent);
    EXPECT_EQ(0, sent[1].flags());
    // None of them had left before: the counters see first transmissions, not repeats.
    EXPECT_EQ(0u, t->fileStreamData().blocksRetransmitted);
    EXPECT_TRUE(blocks.untaken.empty());
}

// While the receiver refuses data and nothing is due again, one empty probe every 5 s.
TEST_F(SenderTransferTest, ProbesEveryFiveSecondsWhileRefused)
{
    auto t = make(makeFiles({5000}));
    deliverManifest(*t, false);
    EXPECT_FALSE(t->maySendNewBlocks());
    std::vector<u64> probes;
    const u64 start = gNow;
    for (int i = 0; i < 120; ++i) {
        gNow += 100000;
        step(*t);
        for (const SentPacket& p : socket.take()) {
            EXPECT_EQ(Packet_FileBlock, p.type());
            EXPECT_EQ(PacketHeaderSize, p.bytes.size());
            probes.push_back(gNow - start);
        }
    }
    EXPECT_EQ((std::vector<u64>{100000, 5200000, 10300000}), probes);
    EXPECT_EQ(0u, t->fileStreamData().blocksSent);
}

// Steps taken every millisecond of virtual time.
class SenderScheduleTest : public SenderTransferTest {
protected:
    // The milliseconds after `start`, up to `untilMs`, at which a step sent a packet of
    // `type`; the send of the step at `failAtMs` fails.
    std::vector<u64> sendTimesMs(SenderTransfer& t, u64 start, u64 untilMs, float rtt, u8 type,
                                 i64 failAtMs = -1) {
        std::vector<u64> out;
        for (u64 ms = 0; ms <= untilMs; ++ms) {
            gNow = start + ms * 1000;
            if (i64(ms) == failAtMs)
                socket.failSends = 1;
            const SenderTransfer::SendResult r = step(t, 1u << 20, rtt);
            if (i64(ms) == failAtMs) {
                EXPECT_EQ(-1, r.sendResult);
                EXPECT_EQ(111u, r.socketError);
            }
            for (const SentPacket& p : socket.take()) {
                EXPECT_EQ(type, p.type());
                EXPECT_EQ(PacketHeaderSize, p.bytes.size());
                out.push_back(ms);
            }
        }
        return out;
    }
};

// Files-complete goes out at once, then a round trip later (5 ms at least, the floor also
// while none is measured) at doubling gaps of at most a second; a failed send goes again at
// the next step without moving the schedule on; entering the state anew starts it over; the
// receiver's confirmation completes at the next step whatever the gap.
TEST_F(SenderScheduleTest, FilesCompleteRepeatsAtTheRoundTripDoublingToASecond)
{
    struct Row {
        float rtt;
        i64 failAtMs;
        std::vector<u64> sentAtMs;
    };
    const std::vector<u64> floor = {0, 5, 15, 35, 75, 155, 315, 635, 1275, 2275};
    const Row rows[] = {
        {10, -1, {0, 10, 30, 70, 150, 310, 630, 1270, 2270}},
        {2, -1, floor},
        {-1, -1, floor},
        {400, -1, {0, 400, 1200, 2200}},
        {3000, -1, {0, 1000, 2000}},
        {10, 30, {0, 10, 31, 71, 151, 311, 631, 1271, 2271}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.rtt << " ms, failing at " << row.failAtMs);
        auto t = make(makeFiles({100}));
        deliverManifest(*t);
        step(*t, 1u << 20, row.rtt);
        answer(*t, rangeAck(AckFileRanges, true, {{0, 0}}));
        socket.take();
        ASSERT_EQ(State::State_Finalizing, t->state());
        EXPECT_EQ(row.sentAtMs, sendTimesMs(*t, gNow, 2300, row.rtt,
                                            Packet_FilesComplete, row.failAtMs));
    }

    auto t = make(makeFiles({100}));
    deliverManifest(*t);
    step(*t);
    answer(*t, rangeAck(AckFileRanges, true, {{0, 0}}));
    socket.take();
    ASSERT_EQ((std::vector<u64>{0, 10, 30, 70, 150, 310, 630}),
              sendTimesMs(*t, gNow, 1000, 10, Packet_FilesComplete));
    // A new session reaches the state again (its manifest ack finds every block there): at
    // once, then 10 ms later.
    t->restart();
    t->beginSending(gNow);
    step(*t);
    socket.take();
    const u32 manifestBlocks = t->manifestStreamData().blockState.blockCount;
    answer(*t, rangeAck(AckManifestRanges, true, {{0, manifestBlocks - 1}}));
    ASSERT_EQ(State::State_Finalizing, t->state());
    EXPECT_EQ((std::vector<u64>{0, 10, 30}),
              sendTimesMs(*t, gNow, 60, 10, Packet_FilesComplete));
    // 60 ms in, the next one is 10 ms away; the confirmation does not wait for it.
    gNow += 1000;
    ASSERT_EQ(u32(SenderTransfer::Ack_Taken), answer(*t, completeAck(nullptr)).code);
    step(*t);
    const std::vector<SentPacket> sent = socket.take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(Packet_TransferComplete, sent[0].type());
    EXPECT_EQ(State::State_Complete, t->state());
}

// A busy answer starts progress checks a round trip later (5 ms at least, the floor also
// while none is measured), then at doubling gaps of at most a second; further busy answers
// change nothing; a budget under 8 bytes sends nothing.
TEST_F(SenderScheduleTest, ProgressChecksStartAtTheRoundTripAndDouble)
{
    struct Row {
        float rtt;
        std::vector<u64> sentAtMs;
    };
    const std::vector<u64> floor = {5, 15, 35, 75, 155, 315, 635, 1275, 2275};
    const Row rows[] = {
        {10, {10, 30, 70, 150, 310, 630, 1270, 2270}},
        {2, floor},
        {-1, floor},
        {400, {400, 1200, 2200}},
        {3000, {1000, 2000}},
    };
    std::vector<u8> busy(10);
    writeBusyAck(busy.data(), ProtocolVersion, 1, 3, 9);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rtt);
        auto t = make(makeFiles({5000}));
        deliverManifest(*t);
        step(*t, 1u << 20, row.rtt);
        socket.take();
        const u64 start = gNow;
        EXPECT_EQ(u32(SenderTransfer::Ack_Busy), answer(*t, busy).code);
        ASSERT_EQ(State::State_WaitSendingFiles, t->state());
        EXPECT_EQ(3u, t->busyDone());
        EXPECT_EQ(9u, t->busyTotal());
        std::vector<u64> sentAt =
            sendTimesMs(*t, start, 100, row.rtt, Packet_ProgressCheck);
        // Answered busy again: the schedule goes on.
        EXPECT_EQ(u32(SenderTransfer::Ack_Busy), answer(*t, busy).code);
        for (u64 ms : sendTimesMs(*t, start + 101000, 2199, row.rtt,
                                  Packet_ProgressCheck))
            sentAt.push_back(ms + 101);
        EXPECT_EQ(row.sentAtMs, sentAt);
    }

    auto t = make(makeFiles({5000}));
    deliverManifest(*t);
    step(*t);
    socket.take();
    answer(*t, busy);
    gNow += 10000;
    step(*t, 7);
    EXPECT_TRUE(socket.packets.empty());
    EXPECT_EQ(8u, step(*t, 8).bytesSent);
    ASSERT_EQ(1u, socket.take().size());
}

// A delivered command manifest: the first progress check goes at the next step, then a round
// trip later at doubling gaps.
TEST_F(SenderScheduleTest, CommandWaitChecksAtOnceThenAtTheRoundTrip)
{
    const std::string text = R"({"v":3,"t":1,"g":32,"id":"0123456789abcdef20000000000000a7",)"
                             R"("u":"","p":"","c":"noop","cp":{}})";
    auto t = make(ManifestPair{text, text}, SenderTransferFlag_WritesEnabled);
    t->beginSending(gNow);
    step(*t);
    socket.take();
    const u32 blocks = t->manifestStreamData().blockState.blockCount;
    answer(*t, rangeAck(AckManifestRanges, true, {{0, blocks - 1}}));
    ASSERT_EQ(State::State_WaitRPC, t->state());
    EXPECT_EQ((std::vector<u64>{0, 10, 30, 70}),
              sendTimesMs(*t, gNow, 100, 10, Packet_ProgressCheck));
}

// Leaving the waiting state and entering it anew starts the checks over at the round trip, so
// a wait that follows a long one is not answered a second late.
TEST_F(SenderScheduleTest, ProgressChecksStartOverWhenTheWaitEnds)
{
    auto t = make(makeFiles({5000}));
    deliverManifest(*t);
    step(*t);
    socket.take();
    std::vector<u8> busy(10);
    writeBusyAck(busy.data(), ProtocolVersion, 1, 3, 9);
    answer(*t, busy);
    ASSERT_EQ((std::vector<u64>{10, 30, 70, 150, 310, 630, 1270, 2270}),
              sendTimesMs(*t, gNow, 3000, 10, Packet_ProgressCheck));
    answer(*t, rangeAck(AckFileRanges, true, {}));
    EXPECT_EQ(State::State_SendingFiles, t->state());
    gNow += 1000;
    answer(*t, busy);
    ASSERT_EQ(State::State_WaitSendingFiles, t->state());
    EXPECT_EQ((std::vector<u64>{10, 30, 70}),
              sendTimesMs(*t, gNow, 100, 10, Packet_ProgressCheck));
}

// Ten blocks all sent, two acknowledged while in flight: nothing is resent before the records
// expire (1.5 rtt + 1.25 s, or + 0.25 s for a lane's last transfer); then the other eight go
// out again in ascending order.
TEST_F(SenderTransferTest, RetransmitsAfterExpiryInOrder)
{
    struct Row {
        bool last;
        u64 expiry;
    };
    for (const Row& row : {Row{false, 1265000}, Row{true, 265000}}) {
        SCOPED_TRACE(row.last);
        auto t = make(makeFiles({2560}));
        deliverManifest(*t);
        step(*t, 1 << 20, 10, row.last);
        EXPECT_EQ(10u, allBlocks(socket.take(), 2560).size());
        answer(*t, rangeAck(AckFileRanges, true, {{2, 3}}));
        const u64 sentAt = gNow;
        gNow = sentAt + row.expiry;
        step(*t, 1 << 20, 10, row.last);
        EXPECT_TRUE(socket.packets.empty());
        gNow = sentAt + row.expiry + 1;
        step(*t, 1 << 20, 10, row.last);
        EXPECT_EQ((std::vector<u32>{0, 1, 4, 5, 6, 7, 8, 9}), allBlocks(socket.take(), 2560));
        EXPECT_EQ(8u, t->fileStreamData().blocksRetransmitted);
        // In flight again: not resent at once.
        step(*t, 1 << 20, 10, row.last);
        EXPECT_TRUE(socket.packets.empty());
    }
}

// Ranges outside the stream or reversed are skipped, the others count; a tail that is not a
// whole range refuses the packet.
TEST_F(SenderTransferTest, RangeAcks)
{
    struct Row {
        const char* name;
        std::vector<u8> packet;
        u32 code;
        u32 acknowledged;
    };
    std::vector<u8> tail = rangeAck(AckFileRanges, true, {{1, 2}});
    tail.resize(tail.size() + 7);
    std::vector<u8> shortAck = rangeAck(AckFileRanges, true, {});
    shortAck.resize(AckHeaderSize - 1);
    const Row rows[] = {
        {"empty", rangeAck(AckFileRanges, true, {}), 1, 0},
        {"bad ranges skipped", rangeAck(AckFileRanges, true, {{5, 3}, {0, 10}, {9, 9}, {1, 2}}), 1, 3},
        {"7-byte tail", tail, 2, 0},
        {"short", shortAck, 2, 0},
        {"manifest ranges ignored", rangeAck(AckManifestRanges, true, {{0, 1}}), 2, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto t = make(makeFiles({2560}));
        deliverManifest(*t);
        const u64 before = t->fileStreamData().packetsRecv;
        const SenderTransfer::AckResult r = answer(*t, row.packet);
        EXPECT_EQ(row.code, r.code);
        EXPECT_EQ(row.acknowledged, t->fileStreamData().blockState.acknowledgedCount);
        EXPECT_EQ(row.code == 1 ? before + 1 : before, t->fileStreamData().packetsRecv);
    }
}

TEST_F(SenderTransferTest, ReceiverIdentityAndVersion)
{
    auto t = make(makeFiles({100}));
    t->beginSending(gNow);
    step(*t);
    qvtest::LogCapture log(w4::LogLevel_Error | w4::LogLevel_Warning);
    EXPECT_EQ(u32(SenderTransfer::Ack_Taken), answer(*t, rangeAck(AckManifestRanges, true, {}, 77)).code);
    EXPECT_EQ(77u, t->receiverInstanceId());
    EXPECT_EQ(1u, t->receiverIdState());
    EXPECT_EQ(u32(SenderTransfer::Ack_CloseSession),
              answer(*t, rangeAck(AckManifestRanges, true, {}, 78)).code);
    EXPECT_EQ(1, log.count("New receiver detected [77]->[78]. Closing session."));
    // A file ack in the manifest state does not fit the session.
    EXPECT_EQ(u32(SenderTransfer::Ack_CloseSession), answer(*t, rangeAck(AckFileRanges, true, {})).code);
    // The other accepted version: adopted, and the session starts again.
    EXPECT_EQ(u32(SenderTransfer::Ack_CloseSession),
              answer(*t, rangeAck(AckManifestRanges, true, {}, 77, {}, ProtocolVersionLegacy)).code);
    EXPECT_EQ(ProtocolVersionLegacy, t->protocolVersion());
    // Packet types a receiver never sends fail the transfer.
    std::vector<u8> ping = rangeAck(AckFileRanges, true, {}, 0, {}, ProtocolVersionLegacy);
    ping[1] = AckPing | 0x80;
    EXPECT_EQ(u32(SenderTransfer::Ack_Failed), answer(*t, ping).code);
    EXPECT_EQ("Unexpected packet type.", t->lastErrorMessage());
}

// Error packets: per-file write errors marked and acknowledged with writes enabled, failing the
// transfer with their full text without; session errors and resets close the session.
TEST_F(SenderTransferTest, ErrorPackets)
{
    struct Row {
        const char* name;
        u32 flags;
        std::vector<u8> packet;
        u32 code;
        std::string message;
        u32 mark;  // in file 1's flag word
    };
    const Row rows[] = {
        {"write error, writes on", 3, errorPacket(9, 2, 1, "disk full"), 2, "", 0x40},
        {"incompatible, writes on", 3, errorPacket(8, 2, 1, ""), 2, "", 0x80},
        {"write error, writes off", 1, errorPacket(9, 2, 1, "disk full"), 3,
         "Destination IO error: disk full (file: f1)", 0},
        {"whole transfer", 3, errorPacket(5, 0, WholeTransferFileIndex, "bad"), 3,
         "Authentication error: invalid credentials: bad", 0},
        {"session error", 3, errorPacket(1, 0, WholeTransferFileIndex, ""), 4, "", 0},
        {"own version", 3, errorPacket(0, 0, WholeTransferFileIndex, ""), 2, "", 0},
        {"short", 3, std::vector<u8>(23, 0x80), 2, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto t = make(makeFiles({100, 100}), row.flags);
        deliverManifest(*t);
        std::vector<u8> packet = row.packet;
        packet[0] = ProtocolVersion;
        packet[1] = 0x80;
        EXPECT_EQ(row.code, answer(*t, packet).code);
        EXPECT_EQ(row.message, t->lastErrorMessage());
        EXPECT_EQ(row.code == 3, t->state() == State::State_Error);
        EXPECT_EQ(row.mark, t->fileFlagWords()[1] & 0xC0);
        EXPECT_EQ(row.mark != 0 ? 1u : 0u, t->pendingWriteErrorAcks());
        if (row.mark == 0)
            continue;
        socket.take();
        step(*t);
        const std::vector<SentPacket> sent = socket.take();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(Packet_WriteErrorAck, sent[0].type());
        ASSERT_EQ(20u, sent[0].bytes.size());
        EXPECT_EQ(8u, loadLe32(sent[0].bytes.data() + 8));
        EXPECT_EQ(1u, loadLe64(sent[0].bytes.data() + 12));
        EXPECT_EQ(0u, t->pendingWriteErrorAcks());
    }
}

// Code 15: the file stream forgets what the receiver had; the restart offers the plain write
// manifest.
TEST_F(SenderTransferTest, NotResumableResetsTheFileStream)
{
    const ManifestPair pair = makeFiles({2560});
    auto t = make(pair);
    deliverManifest(*t);
    step(*t);
    answer(*t, rangeAck(AckFileRanges, true, {{0, 4}}));
    EXPECT_EQ(u32(SenderTransfer::Ack_CloseSession),
              answer(*t, errorPacket(15, 0, WholeTransferFileIndex, "")).code);
    EXPECT_EQ(0u, t->fileStreamData().blockState.acknowledgedCount);
    EXPECT_EQ(0u, t->fileStreamData().blockState.mCurrBlock);
    t->restart();
    EXPECT_EQ(0u, t->receiverIdState());
    socket.take();
    t->beginSending(gNow);
    step(*t);
    EXPECT_EQ(pair.write, manifestText(socket.take()));
}

// A read error reported by the file manager (source gone, writes enabled) goes out once a
// second until the receiver acknowledges it; completion waits for that.
TEST_F(SenderTransferTest, ReadErrorsFromTheFileManager)
{
    auto t = make(makeFiles({300, 300}));
    deliverManifest(*t);
    boost::filesystem::remove(root + "/src/f1");
    step(*t);
    EXPECT_EQ(State::State_SendingFiles, t->state());
    EXPECT_EQ(0x20u, t->fileFlagWords()[1] & 0x30);
    socket.take();
    answer(*t, rangeAck(AckFileRanges, true, {{0, 2}}));
    // Every block acknowledged, a read error outstanding: no completion yet.
    EXPECT_EQ(State::State_SendingFiles, t->state());
    EXPECT_EQ(1u, t->readErrorCount());
    step(*t);
    std::vector<SentPacket> sent = socket.take();
    ASSERT_EQ(1u, sent.size());
    ASSERT_EQ(Packet_ReadError, sent[0].type());
    EXPECT_EQ(u32(StreamError_FileChanged), loadLe32(sent[0].bytes.data() + 12));
    EXPECT_EQ(1u, loadLe64(sent[0].bytes.data() + 16));
    step(*t);
    EXPECT_TRUE(socket.packets.empty());
    gNow += 1000000;
    step(*t);
    EXPECT_EQ(1u, socket.take().size());

    EXPECT_EQ(u32(SenderTransfer::Ack_Ignored), answer(*t, completeAck(nullptr)).code);
    EXPECT_EQ(State::State_SendingFiles, t->state());
    std::vector<u8> ack(1500);
    const u64 index = 1;
    u32 taken = 0;
    ack.resize(writeReadErrorAck(ack.data(), 1200, ProtocolVersion, 1, 77, &index, 1, &taken));
    EXPECT_EQ(u32(SenderTransfer::Ack_Ignored), answer(*t, ack).code);
    EXPECT_EQ(0u, t->readErrorCount());
    EXPECT_EQ(u32(SenderTransfer::Ack_Taken), answer(*t, completeAck(nullptr)).code);
    EXPECT_EQ(State::State_Finalizing, t->state());
}

// A report's text is cut so that the packet fills the room: R - 24 bytes of it.
TEST_F(SenderTransferTest, ReadErrorTextCutToRoom)
{
    struct Row {
        bool secure;
        size_t text;
        size_t packet;
    };
    for (const Row& row : {Row{false, 2000, 1200}, Row{true, 2000, 1182}, Row{false, 300, 324}}) {
        socket.secure = row.secure;
        auto t = make(makeFiles({300}));
        deliverManifest(*t);
        socket.take();
        t->addReadError(0, 8, std::string(row.text, 'x'));
        gNow += 1;
        step(*t);
        const std::vector<SentPacket> sent = socket.take();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(Packet_ReadError, sent[0].type());
        EXPECT_EQ(row.packet, sent[0].bytes.size());
        EXPECT_EQ(row.packet - 12, loadLe32(sent[0].bytes.data() + 8));
    }
}

// Restart: a sub-transfer that never reached a receiver offers its write manifest unchanged;
// one with acknowledged blocks offers the resuming manifest and resumes or rewinds on the
// receiver's answer; a finished one stays as it is.
TEST_F(SenderTransferTest, RestartOffersWhatTheReceiverNeeds)
{
    const ManifestPair pair = makeFiles({2560});
    {
        auto t = make(pair);
        t->beginSending(gNow);
        step(*t);
        socket.take();
        const DataStream* built = t->manifestStreamData().stream;
        t->restart();
        EXPECT_EQ(State::State_Init, t->state());
        EXPECT_EQ(0u, t->receiverIdState());
        // The same text goes again: the stream compressed at construction is kept.
        EXPECT_EQ(built, t->manifestStreamData().stream);
        t->beginSending(gNow);
        step(*t);
        EXPECT_EQ(pair.write, manifestText(socket.take()));
    }
    for (const u64 nextReceiver : {77ull, 78ull}) {
        SCOPED_TRACE(nextReceiver);
        auto t = make(pair);
        deliverManifest(*t);
        step(*t);
        answer(*t, rangeAck(AckFileRanges, true, {{0, 3}}));
        const DataStream* plain = t->manifestStreamData().stream;
        t->restart();
        EXPECT_EQ(2u, t->receiverIdState());
        EXPECT_NE(plain, t->manifestStreamData().stream);
        socket.take();
        t->beginSending(gNow);
        step(*t);
        const std::string text = manifestText(socket.take());
        Manifest resumed;
        ASSERT_EQ(Manifest::Result_Ok, resumed.load(text, user)) << resumed.error();
        ASSERT_EQ(1u, resumed.initialBlockRanges(77).size());
        EXPECT_EQ((BlockRange{0, 3}), resumed.initialBlockRanges(77)[0]);
        EXPECT_TRUE(resumed.initialBlockRanges(78).empty());

        const u32 blocks = t->manifestStreamData().blockState.blockCount;
        answer(*t, rangeAck(AckManifestRanges, true, {{0, blocks - 1}}, nextReceiver));
        EXPECT_EQ(1u, t->receiverIdState());
        EXPECT_EQ(nextReceiver == 77 ? 1u : 0u, t->fileStreamData().resumeCount);
        EXPECT_EQ(nextReceiver == 77 ? 4u : 0u, t->fileStreamData().blockState.acknowledgedCount);
        answer(*t, rangeAck(AckFileRanges, true, {}));
        step(*t);
        const std::vector<u32> resent = allBlocks(socket.take(), 2560);
        EXPECT_EQ(nextReceiver == 77 ? 6u : 10u, resent.size());
    }
    for (const bool complete : {false, true}) {
        auto t = make(makeFiles({100}));
        if (complete) {
            deliverManifest(*t);
            step(*t);
            answer(*t, rangeAck(AckFileRanges, true, {{0, 0}}));
            answer(*t, completeAck(nullptr));
            step(*t);
            ASSERT_EQ(State::State_Complete, t->state());
        } else {
            t->fail("given up");
        }
        t->restart();
        EXPECT_EQ(complete ? State::State_Complete : State::State_Error, t->state());
        EXPECT_EQ(complete ? "" : "given up", t->lastErrorMessage());
    }
}

// A write manifest large enough to be loaded on a second thread makes the same transfer as a
// small one, and one that does not load fails it the same way.
TEST_F(SenderTransferTest, ALargeWriteManifestIsLoadedBesideTheReadManifest)
{
    const ManifestPair pair = makeFiles(std::vector<size_t>(12000, 1));
    ASSERT_GE(pair.write.size(), SenderTransfer::PARALLEL_MANIFEST_BYTES);
    auto t = make(pair);
    EXPECT_EQ(12000u, t->readManifest().fileList().size());
    t->beginSending(gNow);
    step(*t, 1u << 24);
    EXPECT_EQ(pair.write, manifestText(socket.take()));

    ManifestPair broken = pair;
    broken.write.resize(broken.write.size() - 1);  // the closing brace
    SenderTransfer failed(&mapper, nullptr, broken, 3, 0, 0, user);
    EXPECT_EQ(State::State_Error, failed.state());
    Manifest reference;
    EXPECT_NE(Manifest::Result_Ok, reference.load(broken.write, user));
    EXPECT_EQ(reference.error(), failed.lastErrorMessage());
}

// The checksum groups of only the blocks [from, end) of a set's bytes.
std::vector<BlockChecksum> checksumGroupsFrom(const std::string& bytes, u32 from)
{
    const u32 blocks = u32(streamBlockCount(bytes.size()));
    std::vector<BlockChecksum> groups(ackTransferCompleteChecksumCount(blocks));
    for (u32 b = from; b < blocks; ++b)
        accumulateBlockChecksum(groups[ackTransferCompleteChecksumIndex(b, blocks)], b,
                                reinterpret_cast<const u8*>(bytes.data()) + u64(b) * 256,
                                streamBlockLength(bytes.size(), b));
    return groups;
}

// A session resumed with blocks 0-5 acknowledged never sends them, so it folds them from the
// sources: a whole-set answer is compared with every block, one byte changed in a skipped block
// sends the set again, and an answer that covers only the blocks since the resume is compared
// with nothing.
TEST_F(SenderTransferTest, AResumedSessionChecksTheBlocksItSkipped)
{
    struct Row {
        const char* name;
        u8 format;
        u32 changedByte;  // ~0u: none
        u32 groupsFrom;   // first block the receiver's groups cover
        u32 code;
    };
    const Row rows[] = {
        {"whole set", TransferComplete_WholeSet, ~0u, 0, SenderTransfer::Ack_Taken},
        {"byte changed in a kept block", TransferComplete_WholeSet, 300, 0,
         SenderTransfer::Ack_CloseSession},
        {"since the resume", TransferComplete_SinceSessionStart, 300, 6, SenderTransfer::Ack_Taken},
        {"whole set said as since the resume", TransferComplete_SinceSessionStart, ~0u, 0,
         SenderTransfer::Ack_Taken},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto t = make(makeFiles({1000, 1560}, Manifest::ManifestFlags_Checksums));
        resumeWithSixBlocksKept(*t);
        EXPECT_EQ((std::vector<u32>{6, 7, 8, 9}), allBlocks(socket.take(), 2560));
        ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return !t->foldRunning(); }, 120000));
        answer(*t, rangeAck(AckFileRanges, true, {{0, 9}}));

        std::string received = data;
        if (row.changedByte != ~0u)
            received[row.changedByte] ^= 0x40;
        const std::vector<BlockChecksum> groups = checksumGroupsFrom(received, row.groupsFrom);
        EXPECT_EQ(row.code, answer(*t, completeAck(&groups, row.format)).code);
        EXPECT_NE(State::State_Error, t->state());
        if (row.code == SenderTransfer::Ack_CloseSession) {
            EXPECT_EQ(0u, t->fileStreamData().blockState.acknowledgedCount);  // all goes again
        }
        EXPECT_EQ(6u * 256, t->foldedBytes());
    }
}

// A complete ack that comes while the skipped blocks are still being folded is held, not judged
// on half the sums; once the fold has ended it is judged as it stands.
TEST_F(SenderTransferTest, ACompleteAckDuringTheFoldIsHeldUntilItEnds)
{
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    BlockFolder::setStartHookForTest([opened] { opened.wait(); });
    std::atomic<int> wakes{0};
    auto t = make(makeFiles({1000, 1560}, Manifest::ManifestFlags_Checksums));
    t->setWorkEndedWake([&] { ++wakes; });
    resumeWithSixBlocksKept(*t);
    socket.take();
    answer(*t, rangeAck(AckFileRanges, true, {{0, 9}}));
    const std::vector<BlockChecksum> groups = checksumGroups(data);
    EXPECT_TRUE(t->foldRunning());
    EXPECT_EQ(u32(SenderTransfer::Ack_Ignored),
              answer(*t, completeAck(&groups, TransferComplete_WholeSet)).code);
    EXPECT_TRUE(t->holdsCompleteAck());
    EXPECT_NE(State::State_Error, t->state());

    open.set_value();
    ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return wakes.load() == 1; }, 120000));
    BlockFolder::setStartHookForTest({});
    EXPECT_FALSE(t->foldRunning());
    const std::vector<u8> held = t->takeHeldCompleteAck();
    EXPECT_FALSE(t->holdsCompleteAck());
    EXPECT_EQ(u32(SenderTransfer::Ack_Taken), answer(*t, held).code);
    EXPECT_NE(State::State_Error, t->state()) << t->lastErrorMessage();
}

// A restored sub-transfer with flushed blocks: the restart offers the resuming manifest, and a
// receiver that is not the one that flushed them is sent every block again.
TEST_F(SenderTransferTest, RestoredReceiverGetsTheResumingManifest)
{
    const ManifestPair pair = makeFiles({2560});
    auto t = make(pair);
    SenderTransfer::BlockState& files = SenderTransferTestPeer::fileBlocks(*t);
    (void)addBlockRange(files.flushed, 0, 5);
    (void)addBlockRange(files.acknowledged, 0, 5);
    files.acknowledgedCount = 6;
    files.mCurrBlock = 6;
    t->restoreReceiver(77);
    t->restart();
    EXPECT_EQ(2u, t->receiverIdState());
    t->beginSending(gNow);
    step(*t);
    Manifest resumed;
    ASSERT_EQ(Manifest::Result_Ok, resumed.load(manifestText(socket.take()), user));
    EXPECT_EQ(1u, resumed.initialBlockRanges(77).size());
    EXPECT_EQ(1u, resumed.initialBlockRanges(5).size());  // flushed: kept by any receiver
    const u32 blocks = t->manifestStreamData().blockState.blockCount;
    answer(*t, rangeAck(AckManifestRanges, true, {{0, blocks - 1}}, 78));
    answer(*t, rangeAck(AckFileRanges, true, {}));
    step(*t);
    EXPECT_EQ((std::vector<u32>{6, 7, 8, 9}), allBlocks(socket.take(), 2560));
}

// Credentials in the write manifest: never on a plain channel, and at least encrypted128 on a
// secure one.
TEST_F(SenderTransferTest, CredentialsNeedTheSecureChannel)
{
    struct Row {
        std::string password;
        std::string token;
        bool secure;
        u32 minCipher;
        bool fails;
        u32 packetCipher;
    };
    const Row rows[] = {
        {"secret", "", false, 3, true, 0},
        {"", "tok", false, 0, true, 0},
        {"secret", "", true, 0, false, 2},
        {"", "tok", true, 3, false, 3},
        {"", "", false, 0, false, 0},
        {"", "", true, 1, false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.password + "/" + row.token);
        socket.secure = row.secure;
        auto t = make(makeFiles({100}, 0, row.password, row.token), 3, 0, row.minCipher);
        t->beginSending(gNow);
        step(*t);
        const std::vector<SentPacket> sent = socket.take();
        EXPECT_EQ(row.fails, t->state() == State::State_Error);
        if (row.fails) {
            EXPECT_EQ(CredentialsNeedEncryptionText, t->lastErrorMessage());
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_FALSE(sent.empty());
        for (const SentPacket& p : sent)
            EXPECT_EQ(row.packetCipher, p.minCipher);
    }
}

// A stream of ten blocks whose block 5 is not ready on its first read.
class NotReadyStream final : public DataStream {
public:
    explicit NotReadyStream(std::string bytes) : mBytes(std::move(bytes)) {}
    u64 size() const override { return mBytes.size(); }
    std::string errorText(const StreamStatus& status) const override { return status.text(); }
    StreamStatus readBlock(u32 block, u8* destination, u32* length, bool) override {
        if (block == 5 && notReadyLeft > 0) {
            --notReadyLeft;
            std::memset(destination, 0xEE, 256);
            return StreamStatus(StreamError_NotReady);
        }
        *length = blockLength(block);
        std::memcpy(destination, mBytes.data() + u64(block) * 256, *length);
        return StreamStatus();
    }
    StreamStatus writeBlock(u32, const u8*) override { return StreamStatus(StreamError_ReadOnly); }
    int notReadyLeft = 1;

private:
    std::string mBytes;
};

// Status 12 ends the packet before the block: not sent, counted or checksummed; the next step
// sends it, and the checksums still match the receiver's.
TEST_F(SenderTransferTest, NotReadyBlockWaitsForTheNextStep)
{
    auto t = make(makeFiles({2560}, Manifest::ManifestFlags_Checksums));
    deliverManifest(*t);
    NotReadyStream stream(data);
    SenderTransferTestPeer::attachFileStream(*t, &stream);
    step(*t);
    ASSERT_EQ(State::State_SendingFiles, t->state()) << t->lastErrorMessage();
    std::vector<SentPacket> sent = socket.take();
    EXPECT_EQ((std::vector<u32>{0, 1, 2, 3, 4}), allBlocks(sent, 2560));
    EXPECT_EQ(5u, t->fileStreamData().blocksSent);
    EXPECT_EQ(5u, t->fileStreamData().blockState.mCurrBlock);
    step(*t);
    sent = socket.take();
    EXPECT_EQ((std::vector<u32>{5, 6, 7, 8, 9}), allBlocks(sent, 2560));
    EXPECT_EQ(data.substr(5 * 256), fileBytes(sent, 2560).substr(5 * 256));
    answer(*t, rangeAck(AckFileRanges, true, {{0, 9}}));
    const std::vector<BlockChecksum> groups = checksumGroups(data);
    EXPECT_EQ(u32(SenderTransfer::Ack_Taken), answer(*t, completeAck(&groups)).code);
    EXPECT_NE(State::State_Error, t->state());
}

// The completion line says the integrity check passed only when checksums were compared.
TEST_F(SenderTransferTest, CompletionLineNamesOnlyACheckThatRan)
{
    struct Row {
        u32 manifestFlags;
        bool sendChecksums;
        std::string line;
    };
    const Row rows[] = {
        {0, false, "Transfer complete (sender initiated)"},
        {0, true, "Transfer complete (sender initiated)"},
        {Manifest::ManifestFlags_Checksums, false, "Transfer complete (sender initiated)"},
        {Manifest::ManifestFlags_Checksums, true,
         "Transfer complete (sender initiated): integrity check passed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        auto t = make(makeFiles({700}, row.manifestFlags));
        deliverManifest(*t);
        step(*t);
        answer(*t, rangeAck(AckFileRanges, true, {{0, 2}}));
        const std::vector<BlockChecksum> groups = checksumGroups(data);
        qvtest::LogCapture log(w4::LogLevel_DebugInfo);
        EXPECT_EQ(u32(SenderTransfer::Ack_Taken),
                  answer(*t, completeAck(row.sendChecksums ? &groups : nullptr)).code);
        bool found = false;
        for (const std::string& line : log.allTexts()) {
            if (line.find("Transfer complete") == std::string::npos)
                continue;
            found = true;
            EXPECT_NE(std::string::npos, line.find(row.line)) << line;
            EXPECT_EQ(row.line.size(), line.size() - line.find("Transfer complete")) << line;
        }
        EXPECT_TRUE(found);
    }
}

} // namespace
} // namespace vq

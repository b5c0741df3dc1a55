// Transfer acknowledgements: the receive-rate word, block ack packets, busy and
// transfer-complete acks with their checksum groups, and the sender's rate samples.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "arch/log.h"
#include "server/net/acks.h"
#include "support/logcapture.h"

namespace {

using qvtest::LogCapture;

// --- Receive-rate word. ---------------------------------------------------------------------

TEST(AckRecvRate, TableOfWindowsExponentsAndSenderRates) {
    // The input is a byte count over a window of 2.5 seconds, which is why the expected rates
    // divide by 2.5: 3000000 bytes become 187500 units of 16, and 187500 * 16 / 2.5 gives 1200000
    // bytes per second.
    struct Row {
        u64 bytes;
        u8 exp;
        u32 count;
        double bytesPerSecond;
    };
    // The count tops out at 2097151, so each larger input needs a larger unit. 2097151 still fits
    // exponent 0, while one byte more moves to units of 16 and a count of 131072. At exponent 3,
    // 2147483135 / 1024 is just under 2097151.5 and rounds down; the next value would round up to
    // 2097152, which no longer fits, so the count stays at its maximum.
    const Row rows[] = {
        {0, 0, 0, 0},
        {2097151, 0, 2097151, 2097151 / 2.5},
        {2097152, 1, 131072, 131072 * 16 / 2.5},
        {2097160, 1, 131073, 131073 * 16 / 2.5},  // 131072.5 rounds up
        {3000000, 1, 187500, 1200000},
        {40000000, 2, 312500, 16000000},
        {2147483135ull, 3, 2097151, 2097151 * 1024 / 2.5},
        // Beyond what e = 3 holds (about 859 MB/s) the word saturates, never reads as 0.
        {2147483136ull, 3, 2097151, 2097151 * 1024 / 2.5},
        {~0ull >> 1, 3, 2097151, 2097151 * 1024 / 2.5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        vq::AckRecvRate rate = vq::ackRecvRateFromBytes(row.bytes);
        EXPECT_EQ(rate.exp, row.exp);
        EXPECT_EQ(rate.count, row.count);

        // Through the wire and back as the sender reads it.
        vq::AckHeader h;
        // A delay is set next to the rate so that the parse also shows neither field spills into
        // the other on the wire.
        h.rate = rate;
        h.delay = 17;
        u8 buf[vq::AckHeaderSizeWithLimit];
        u32 size = vq::writeAckHeader(buf, h);
        vq::AckView view;
        ASSERT_EQ(vq::parseAck(buf, size, &view), vq::AckParse_Ok);
        EXPECT_EQ(view.header.rate.exp, row.exp);
        EXPECT_EQ(view.header.rate.count, row.count);
        EXPECT_EQ(view.header.delay, 17u);
        // The sender gets back the rounded rate, not the original bytes / 2.5: for 2097160 bytes
        // it sees 131073 * 16 / 2.5, slightly more than was received.
        EXPECT_DOUBLE_EQ(vq::ackRecvRateBytesPerSecond(view.header.rate.count, view.header.rate.exp),
                         row.bytesPerSecond);
    }
    // The units do not grow by a constant factor: the first step is 16, the later ones 8. Both
    // ends must agree on these values, since the wire carries the exponent and not the multiplier.
    EXPECT_EQ(vq::ackRecvRateMultiplier(0), 1u);
    EXPECT_EQ(vq::ackRecvRateMultiplier(1), 16u);
    EXPECT_EQ(vq::ackRecvRateMultiplier(2), 128u);
    EXPECT_EQ(vq::ackRecvRateMultiplier(3), 1024u);
}

// Rounding is to the nearest millisecond with halves going up, so 499 gives 0 and 500 gives 1. The
// largest delay reported as a real value is 2045; from 2046 on the result is 2047, which the
// sampler takes as unknown and draws no round trip from.
TEST(AckRecvRate, DelayRoundsToMillisecondsAndSaturates) {
    EXPECT_EQ(vq::ackDelayFromMicros(0), 0u);
    EXPECT_EQ(vq::ackDelayFromMicros(499), 0u);
    EXPECT_EQ(vq::ackDelayFromMicros(500), 1u);
    EXPECT_EQ(vq::ackDelayFromMicros(2045499), 2045u);
    EXPECT_EQ(vq::ackDelayFromMicros(2045500), 2047u);  // rounds to 2046: unknown
    EXPECT_EQ(vq::ackDelayFromMicros(3000000), 2047u);
}

TEST(AckHeader, LimitOnlyWithVersion6AndNonNegativeLimit) {
    u8 buf[vq::AckHeaderSizeWithLimit];
    vq::AckView view;

    vq::AckHeader h;
    // Setting a non-negative limit is all it takes on a default header: the packet grows from 12
    // to 16 bytes and the flag in its second byte announces the extra field.
    h.limit = 1.5e6f;
    EXPECT_EQ(vq::writeAckHeader(buf, h), 16u);
    EXPECT_TRUE(buf[1] & vq::PacketFlag_RecvRateLimit);
    ASSERT_EQ(vq::parseAck(buf, 16, &view), vq::AckParse_Ok);
    EXPECT_TRUE(view.hasLimit());
    EXPECT_FLOAT_EQ(view.header.limit, 1.5e6f);
    // The flag is still set in the buffer, so at 15 bytes the promised field is cut short and the
    // packet is refused rather than read without its limit.
    EXPECT_EQ(vq::parseAck(buf, 15, &view), vq::AckParse_BadSize);

    h.version = 5;  // a version 5 session never carries the field
    EXPECT_EQ(vq::writeAckHeader(buf, h), 12u);
    EXPECT_FALSE(buf[1] & vq::PacketFlag_RecvRateLimit);

    // Back on version 6, the negative value alone now suppresses the field, which shows that both
    // conditions are needed.
    h.version = 6;
    h.limit = -1;
    EXPECT_EQ(vq::writeAckHeader(buf, h), 12u);

    // A negative limit on the wire means none.
    h.limit = 0;
    // Zero is a valid limit, so this writes the full 16 bytes with the flag set. The field at
    // offset 12 is then overwritten by hand, because the writer would leave out a negative limit
    // and could not produce this packet.
    vq::writeAckHeader(buf, h);
    vq::storeLeF32(buf + 12, -3.0f);
    ASSERT_EQ(vq::parseAck(buf, 16, &view), vq::AckParse_Ok);
    EXPECT_FALSE(view.hasLimit());
}

// --- Block acks. ----------------------------------------------------------------------------

// Three report levels as plain vectors; taken ranges move one level up.
class ListSource : public vq::AckRangeSource {
public:
    // Levels 0 and 1 count as fresh; level 2 holds ranges already acked twice. Fill these before
    // the source is handed to the writer.
    std::vector<vq::BlockRange> levels[3];
    // Records the ranges in the order they were handed out, so a test can compare them with what
    // the packets carry.
    std::vector<vq::BlockRange> taken;

    // Takes from the lowest level that still has ranges, so acked-twice ranges come out after all
    // fresh ones. The cursor moves on with each call, so a range is handed out once; false means
    // all three levels are used up.
    bool nextRange(vq::BlockRange* range) override {
        for (int l = 0; l < 3; ++l) {
            if (mNext[l] < levels[l].size()) {
                *range = levels[l][mNext[l]++];
                taken.push_back(*range);
                return true;
            }
        }
        return false;
    }
    // Leaves out level 2 on purpose: the writer must not begin a further packet when nothing but
    // acked-twice ranges remain, though nextRange would still return them.
    bool hasFreshRanges() const override {
        return mNext[0] < levels[0].size() || mNext[1] < levels[1].size();
    }

private:
    // One read position per level, all starting at zero. The level vectors themselves are never
    // shortened.
    size_t mNext[3] = {};
};

class PacketCollector : public vq::AckPacketSender {
public:
    std::vector<std::vector<u8>> packets;
    // The bytes are copied because the tests pass one packet-sized buffer for a whole run of
    // packets, so its content does not outlast the call.
    void sendAck(const u8* data, u32 length) override { packets.emplace_back(data, data + length); }
};

// Each range covers two blocks, both ends included, and the next begins after a gap of one: with
// base 0 they are 0-1, 3-4, 6-7. No two ranges touch or overlap, so the number of ranges is
// exactly count.
std::vector<vq::BlockRange> makeRanges(u32 count, u32 base) {
    std::vector<vq::BlockRange> r;
    for (u32 i = 0; i < count; ++i)
        r.push_back({base + 3 * i, base + 3 * i + 1});
    return r;
}

TEST(BlockAck, PacketsFillToCapacityAndParseBack) {
    ListSource source;
    // 300 fresh ranges over two levels and 50 acked twice. The bases lie far enough apart that a
    // parsed range can be traced to its level.
    source.levels[0] = makeRanges(200, 0);
    source.levels[1] = makeRanges(100, 100000);
    source.levels[2] = makeRanges(50, 200000);
    PacketCollector out;
    vq::AckHeader h;
    h.type = vq::AckFileRanges;
    h.checkpoint = true;
    h.sessionId = 77;
    h.echoedTimestamp = 0xDEADBEEF;
    h.ready = false;
    u8 buffer[1200];
    // The 0 is the instance id, which matters for manifest acks, and 4242 is the checkpoint value
    // that must appear in every packet, not just the first.
    vq::BlockAckSummary s = vq::writeBlockAcks(buffer, 1200, h, 0, 4242, source, out);

    // 12 header + 4 checkpoint; a packet goes out once it reaches 1191 bytes: 147 ranges.
    ASSERT_EQ(s.packets, out.packets.size());
    // With 146 ranges the packet is at 16 + 1168 = 1184 bytes, still below the 1191 mark, so one
    // more is added and it goes out at 1192.
    EXPECT_EQ(out.packets[0].size(), 16u + 8 * 147);
    std::vector<vq::BlockRange> parsed;
    for (const auto& p : out.packets) {
        EXPECT_LE(p.size(), 1200u);
        vq::AckView v;
        ASSERT_EQ(vq::parseAck(p.data(), static_cast<u32>(p.size()), &v), vq::AckParse_Ok);
        EXPECT_EQ(v.header.sessionId, 77);
        EXPECT_EQ(v.header.echoedTimestamp, 0xDEADBEEFu);
        EXPECT_FALSE(v.header.ready);
        EXPECT_TRUE(v.hasCheckpoint);
        EXPECT_EQ(v.checkpointValue, 4242u);
        for (u32 i = 0; i < v.rangeCount(); ++i)
            parsed.push_back(v.rangeAt(i));
    }
    // Two full packets of fresh ranges (294); the third begins while 6 fresh ranges are left
    // and takes the acked-twice ones behind them; no fourth packet is begun for those alone.
    ASSERT_EQ(parsed.size(), s.ranges);
    ASSERT_EQ(parsed.size(), source.taken.size());
    // The ranges must arrive in the order they were taken from the source, across packet borders
    // too, with none lost or sent twice.
    for (size_t i = 0; i < parsed.size(); ++i) {
        EXPECT_EQ(parsed[i].startBlock, source.taken[i].startBlock);
        EXPECT_EQ(parsed[i].endBlock, source.taken[i].endBlock);
    }
    // The third packet holds 6 + 50 = 56 ranges and takes 464 bytes, so it ends because the source
    // is empty and not because it is full.
    EXPECT_EQ(s.packets, 3u);
    EXPECT_EQ(s.ranges, 300u + 50u);
}

// The first packet is sent even though hasFreshRanges is false from the start. It fills up as
// usual, and the other 252 ranges stay in the source.
TEST(BlockAck, NoSecondPacketForAckedTwiceRangesAlone) {
    ListSource source;
    source.levels[2] = makeRanges(400, 0);
    PacketCollector out;
    u8 buffer[1200];
    vq::BlockAckSummary s = vq::writeBlockAcks(buffer, 1200, vq::AckHeader{}, 0, 0, source, out);
    EXPECT_EQ(s.packets, 1u);
    EXPECT_EQ(s.ranges, 148u);  // 12 + 8 * 148 = 1196 >= 1191
}

TEST(BlockAck, AtMostOneHundredPackets) {
    ListSource source;
    // At 8 bytes a range, 1182 bytes hold at most 147, so 100 packets take at most 14700 of these
    // 20000. The run therefore ends at the packet cap and not for want of ranges.
    source.levels[0] = makeRanges(20000, 0);
    PacketCollector out;
    u8 buffer[1182];
    vq::AckHeader h;
    h.type = vq::AckManifestRanges;
    h.ready = false;  // forced on in the manifest stage
    vq::BlockAckSummary s = vq::writeBlockAcks(buffer, 1182, h, 0x1122334455667788ull, 0, source, out);
    EXPECT_EQ(s.packets, 100u);
    EXPECT_EQ(out.packets.size(), 100u);
    vq::AckView v;
    ASSERT_EQ(vq::parseAck(out.packets[99].data(), static_cast<u32>(out.packets[99].size()), &v),
              vq::AckParse_Ok);
    EXPECT_EQ(v.header.type, vq::AckManifestRanges);
    EXPECT_TRUE(v.header.ready);
    // Manifest acks carry the instance id in the common part, which file range acks do not need;
    // it is checked on the last packet to show that it is repeated throughout.
    EXPECT_EQ(v.instanceId, 0x1122334455667788ull);
    // Ranges are left over, so every packet was filled to the same point and the last one's count
    // stands for all 100.
    EXPECT_EQ(s.ranges, 100u * v.rangeCount());
}

// An empty source still produces one packet, so the header fields such as the echoed timestamp and
// delay reach the sender even when there is no block to report.
TEST(BlockAck, NoRangesSendsTheCommonPartAlone) {
    ListSource source;
    PacketCollector out;
    u8 buffer[1200];
    vq::BlockAckSummary s = vq::writeBlockAcks(buffer, 1200, vq::AckHeader{}, 0, 0, source, out);
    ASSERT_EQ(s.packets, 1u);
    EXPECT_EQ(out.packets[0].size(), 12u);
}

TEST(BlockAck, BadRangesAreRefused) {
    LogCapture log(w4::LogLevel_Error | w4::LogLevel_Warning, LogCapture::Add);
    vq::NetCounters counters;
    // Both ends are inclusive and the third argument is the number of blocks, so 0-9 is the widest
    // valid range for 10 blocks. The refused ones are reversed, end past the last block, and start
    // past it; each raises the counter by one.
    EXPECT_TRUE(vq::isValidAckRange({0, 9}, 10, &counters));
    EXPECT_EQ(counters.get(vq::NetCounter_AckBadRange), 0u);
    EXPECT_FALSE(vq::isValidAckRange({5, 3}, 10, &counters));
    EXPECT_FALSE(vq::isValidAckRange({9, 10}, 10, &counters));
    EXPECT_FALSE(vq::isValidAckRange({10, 10}, 10, &counters));
    EXPECT_EQ(counters.get(vq::NetCounter_AckBadRange), 3u);
}

// --- Busy acks. -----------------------------------------------------------------------------

TEST(BusyAck, ProgressScaling) {
    struct Row {
        u64 done, total;
        u16 wireDone, wireTotal;
    };
    // Totals up to 65535 go out unchanged. Larger ones are sent as 65535 with the done part scaled
    // and rounded down: 50000 * 65535 / 100000 = 32767.5 becomes 32767. A total of zero gives 0/0
    // whatever was done, so nothing is divided by it.
    const Row rows[] = {
        {0, 0, 0, 0},        {5, 0, 0, 0},         {10, 1000, 10, 1000},
        {50000, 100000, 32767, 65535}, {65535, 65535, 65535, 65535}, {1, ~0ull, 0, 65535},
        {35000, 70000, 32767, 65535},
    };
    for (const Row& row : rows) {
        u8 buf[vq::BusyAckSize];
        // A busy ack is 10 bytes, shorter than the 12-byte header of the other acks, so the parser
        // cannot hold it to that minimum.
        ASSERT_EQ(vq::writeBusyAck(buf, 6, 9, row.done, row.total), 10u);
        EXPECT_EQ(buf[1], 0x85);
        vq::AckView v;
        ASSERT_EQ(vq::parseAck(buf, 10, &v), vq::AckParse_Ok);
        EXPECT_TRUE(v.hasBusyProgress);
        EXPECT_EQ(v.header.sessionId, 9);
        EXPECT_EQ(v.busyDone, row.wireDone) << row.done << "/" << row.total;
        EXPECT_EQ(v.busyTotal, row.wireTotal) << row.done << "/" << row.total;
    }
}

// --- Transfer-complete acks and checksum groups. --------------------------------------------

struct Stream {
    std::vector<std::vector<u8>> blocks;
    // Seeding with the block count makes the content repeatable: two streams of the same size are
    // identical. The last block is 77 bytes and the others 256, so a short final block is covered
    // as well.
    explicit Stream(u32 count) {
        std::mt19937 rng(count);
        for (u32 i = 0; i < count; ++i) {
            blocks.emplace_back(i + 1 == count ? 77 : 256);
            for (u8& b : blocks.back())
                b = static_cast<u8>(rng());
        }
    }
    // Plays either side of the transfer: each block is folded into the group its index maps to,
    // with the block number as part of the input. The groups start out empty on every call, so
    // folding again after a block has changed gives fresh checksums.
    std::vector<vq::BlockChecksum> fold() const {
        u32 count = static_cast<u32>(blocks.size());
        std::vector<vq::BlockChecksum> groups(vq::ackTransferCompleteChecksumCount(count));
        for (u32 b = 0; b < count; ++b)
            vq::accumulateBlockChecksum(groups[vq::ackTransferCompleteChecksumIndex(b, count)], b,
                                        blocks[b].data(), static_cast<u32>(blocks[b].size()));
        return groups;
    }
};

TEST(TransferCompleteAck, RoundTripsFor50And1000And1001Blocks) {
    // Up to 128 blocks get a group each. Beyond that the groups stay at 128 and each covers the
    // block count / 128 rounded up: 1000 / 128 = 7.8 gives 8 blocks per group.
    struct Row {
        u32 blocks;
        u32 groups;
        u32 perGroup;
    };
    for (Row row : {Row{50, 50, 1}, Row{1000, 128, 8}, Row{1001, 128, 8}}) {
        SCOPED_TRACE(row.blocks);
        Stream stream(row.blocks);
        std::vector<vq::BlockChecksum> receiver = stream.fold();
        ASSERT_EQ(receiver.size(), row.groups);

        vq::AckHeader h;
        h.sessionId = 3;
        h.ready = false;  // forced on
        u8 buf[vq::AckHeaderSizeWithLimit + 1 + 4 * vq::AckTransferComplete_MaxChecksums];
        u32 size = vq::writeTransferCompleteAck(buf, h, true, receiver.data(), row.groups);
        // After the 12-byte header come one format byte and 4 bytes per group, so 128 groups make
        // 525 bytes.
        EXPECT_EQ(size, 12 + 1 + 4 * row.groups);

        vq::AckView v;
        ASSERT_EQ(vq::parseAck(buf, size, &v), vq::AckParse_Ok);
        EXPECT_EQ(v.header.type, vq::AckTransferComplete);
        EXPECT_TRUE(v.header.ready);
        std::vector<vq::BlockChecksum> sender = stream.fold();
        EXPECT_EQ(vq::checkTransferCompleteChecksums(v, sender.data(), row.blocks),
                  vq::TransferChecksum_Passed);
        for (u32 g = 0; g < row.groups; ++g) {
            vq::BlockRange range;
            // The start is filled in even when the result is false: for 1000 blocks, group 125
            // reports start block 1000, one past the last block. The end block may be used only
            // when the result is true.
            bool used = vq::ackTransferCompleteChecksumRange(g, row.blocks, &range);
            EXPECT_EQ(range.startBlock, g * row.perGroup);
            if (used)
                EXPECT_EQ(vq::ackTransferCompleteChecksumIndex(range.endBlock, row.blocks), g);
            else  // empty groups behind the last used one are still sent, as empty slots
                EXPECT_EQ(vq::loadLe32(v.body + 1 + 4 * g),
                          vq::blockChecksumDigest(vq::BlockChecksum{}));
        }
    }
    // 1000 blocks: groups 125 to 127 are empty; 1001 blocks: block 1000 is alone in group 125.
    vq::BlockRange r;
    EXPECT_TRUE(vq::ackTransferCompleteChecksumRange(124, 1000, &r));
    EXPECT_FALSE(vq::ackTransferCompleteChecksumRange(125, 1000, &r));
    EXPECT_EQ(vq::ackTransferCompleteChecksumIndex(1000, 1001), 125u);
    EXPECT_TRUE(vq::ackTransferCompleteChecksumRange(125, 1001, &r));
    EXPECT_EQ(r.startBlock, 1000u);
    EXPECT_EQ(r.endBlock, 1000u);
}

TEST(TransferCompleteAck, CorruptBlockNamesItsGroupsRange) {
    LogCapture log(w4::LogLevel_Error | w4::LogLevel_Warning, LogCapture::Add);
    Stream stream(1001);
    // The sender's groups must be folded before the bit is flipped, otherwise both sides would
    // hold the same damaged data and agree.
    std::vector<vq::BlockChecksum> sender = stream.fold();
    stream.blocks[1000][5] ^= 1;
    std::vector<vq::BlockChecksum> receiver = stream.fold();

    u8 buf[600];
    u32 size = vq::writeTransferCompleteAck(buf, vq::AckHeader{}, true, receiver.data(), 128);
    vq::AckView v;
    vq::NetCounters counters;
    ASSERT_EQ(vq::parseAck(buf, size, &v, &counters), vq::AckParse_Ok);
    EXPECT_EQ(vq::checkTransferCompleteChecksums(v, sender.data(), 1001, &counters),
              vq::TransferChecksum_Failed);
    // Counted once for the ack. Just group 125 differs, and it holds block 1000 alone, so the
    // logged range is a single block.
    EXPECT_EQ(counters.get(vq::NetCounter_AckChecksumFailed), 1u);
    EXPECT_TRUE(log.contains("Integrity check failure: block range [1000-1000] has an incorrect checksum."))
        << log.text();
    // Group 124 covers blocks 992 to 999 and still matches, so the neighbouring range must not be
    // blamed.
    EXPECT_FALSE(log.contains("[992-999]"));
}

TEST(TransferCompleteAck, AbsentOrIncompatibleChecksums) {
    Stream stream(50);
    std::vector<vq::BlockChecksum> groups = stream.fold();
    u8 buf[600];
    vq::AckView v;

    // Without checksums even the format byte is left out and the ack is the bare header, which the
    // check reports as absent rather than failed.
    u32 size = vq::writeTransferCompleteAck(buf, vq::AckHeader{}, false, nullptr, 0);
    EXPECT_EQ(size, 12u);
    ASSERT_EQ(vq::parseAck(buf, size, &v), vq::AckParse_Ok);
    EXPECT_EQ(vq::checkTransferCompleteChecksums(v, groups.data(), 50), vq::TransferChecksum_Absent);

    size = vq::writeTransferCompleteAck(buf, vq::AckHeader{}, true, groups.data(), 50);
    // 49 groups arrive where 50 blocks call for 50. A wrong group count means the two sides cannot
    // be compared, so the result is incompatible and not a failed check.
    ASSERT_EQ(vq::parseAck(buf, size - 4, &v), vq::AckParse_Ok);  // one group short
    vq::NetCounters counters;
    EXPECT_EQ(vq::checkTransferCompleteChecksums(v, groups.data(), 50, &counters),
              vq::TransferChecksum_Incompatible);
    EXPECT_EQ(counters.text(), "ack checksums incompatible=1");
    EXPECT_STREQ(vq::transferChecksumNote(vq::TransferChecksum_Incompatible),
                 ": ignoring integrity checksums since incompatible data was received");
    EXPECT_STREQ(vq::transferChecksumNote(vq::TransferChecksum_Partial),
                 ": integrity check passed (partial checksum since the transfer was resumed)");
    EXPECT_STREQ(vq::transferChecksumNote(vq::TransferChecksum_Passed), ": integrity check passed");

    // The whole-set format reads like the older one; a format this side does not know is
    // no checksum at all.
    size = vq::writeTransferCompleteAck(buf, vq::AckHeader{}, true, groups.data(), 50,
                                        vq::TransferComplete_WholeSet);
    ASSERT_EQ(vq::parseAck(buf, size, &v), vq::AckParse_Ok);
    EXPECT_EQ(vq::transferCompleteFormat(v), 1);
    EXPECT_EQ(vq::checkTransferCompleteChecksums(v, groups.data(), 50), vq::TransferChecksum_Passed);
    // Offset 12 is the format byte right behind the header. The view reads from the buffer, so the
    // change shows through it without another parse.
    buf[12] = 2;
    EXPECT_EQ(vq::transferCompleteFormat(v), -1);
    EXPECT_EQ(vq::checkTransferCompleteChecksums(v, groups.data(), 50), vq::TransferChecksum_Absent);
}

// --- Round-trip samples. --------------------------------------------------------------------

vq::AckView ackEchoing(u32 timestamp, u32 delay) {
    // The limit keeps its default, so the packet stays at 12 bytes and the samples made from it
    // report no limit. The rate of 3000000 bytes decodes to 1200000 bytes per second.
    vq::AckHeader h;
    h.echoedTimestamp = timestamp;
    h.delay = delay;
    h.rate = vq::ackRecvRateFromBytes(3000000);
    u8 buf[16];
    u32 size = vq::writeAckHeader(buf, h);
    vq::AckView v;
    EXPECT_EQ(vq::parseAck(buf, size, &v), vq::AckParse_Ok);
    return v;
}

TEST(AckSampler, RoundTripAcrossThe32BitWrap) {
    const u64 base = 5000000;  // the connection's base time
    struct Row {
        u64 sentAt;    // sender clock when the data packet left
        u64 ackedAt;   // sender clock when the ack arrived
        u32 delayMs;
        u32 sample;
    };
    // A sample is the elapsed time less the receiver's delay: 50000 - 10 * 1000 = 40000
    // microseconds. In the second row the echo is 1000 below the wrap and the ack's low 32 bits
    // are 49000, so the difference must be taken modulo 2^32 to give 50000.
    const Row rows[] = {
        {base + 1000000, base + 1050000, 10, 40000},
        // Sent just before the sender's 32-bit timestamp wraps, acked just after.
        {base + (1ull << 32) - 1000, base + (1ull << 32) + 49000, 10, 40000},
        // After several hours on the connection.
        {base + 5 * (1ull << 32) + 123, base + 5 * (1ull << 32) + 123 + 80000, 0, 80000},
    };
    for (const Row& row : rows) {
        // A new sampler for each row, because it remembers the last echoed timestamp and would
        // give no sample for a repeat.
        vq::AckSampler sampler;
        vq::AckRateSample s =
            sampler.sample(ackEchoing(static_cast<u32>(row.sentAt - base), row.delayMs),
                           row.ackedAt, base);
        ASSERT_TRUE(s.hasRoundTrip) << row.sentAt;
        EXPECT_EQ(s.roundTripMicros, row.sample);
        EXPECT_DOUBLE_EQ(s.recvRateBytesPerSecond, 1200000);
        EXPECT_FALSE(s.hasLimit);
    }
}

TEST(AckSampler, NoSampleForUnknownDelayRepeatedTimestampOrDelayAboveRoundTrip) {
    const u64 base = 0;
    vq::AckSampler sampler;
    // An unknown delay does not use up the timestamp: the next call echoes 1000 again and does get
    // a sample, 59000 - 5000 microseconds.
    EXPECT_FALSE(sampler.sample(ackEchoing(1000, 2047), 60000, base).hasRoundTrip);
    EXPECT_TRUE(sampler.sample(ackEchoing(1000, 5), 60000, base).hasRoundTrip);
    EXPECT_FALSE(sampler.sample(ackEchoing(1000, 5), 70000, base).hasRoundTrip);  // same echo
    // The timestamp is new here, so the refusal comes from the delay alone: subtracting 100 ms
    // from a 58 ms round trip would go below zero.
    EXPECT_FALSE(sampler.sample(ackEchoing(2000, 100), 60000, base).hasRoundTrip);  // 58 ms < 100
}

} // namespace

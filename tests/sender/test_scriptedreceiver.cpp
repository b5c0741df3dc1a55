// The scripted receiver that the sender's transfer tests run against, fed hand-built packets:
// what it stores, how it answers, and what its script switches change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/jsonwriter.h"
#include "server/net/acks.h"
#include "server/net/errorpacket.h"
#include "server/net/manifeststream.h"
#include "server/net/protocol.h"
#include "support/transfer/scriptedreceiver.h"

namespace {

using vq::BlockRange;
using vq::BlockRangeList;
using vq::testtransfer::ScriptedReceiver;

constexpr u64 kInstance = 0x1122334455667788ull;
constexpr u16 kSession = 7;
// Packets arrive at kNow plus the fixture's small time counter, while the ticks use kNow plus a
// million or two, so a tick is later than every packet sent before it.
constexpr u64 kNow = 5000000;

std::vector<u8> pattern(u64 size, u32 seed) {
    std::vector<u8> out(size);
    // The i >> 8 term makes the blocks differ. i * 7 repeats every 256 bytes, so without it every
    // full block would hold the same bytes and a block stored in the wrong place would go
    // unnoticed. With seed 3, byte 0 is 3 and byte 256 is 4.
    for (u64 i = 0; i < size; ++i)
        out[i] = static_cast<u8>(i * 7 + seed + (i >> 8));
    return out;
}

BlockRangeList rangeList(std::initializer_list<BlockRange> ranges) {
    BlockRangeList list;
    // Both ends are inclusive, so {0, 3} means four blocks.
    for (const BlockRange& r : ranges)
        (void)vq::addBlockRange(list, r.startBlock, r.endBlock);
    return list;
}

// A write manifest of `files` files holding `dataSize` bytes; with `resumeFor` the initial
// ranges of a resumed transfer.
std::string manifestText(u64 dataSize, u32 flags, u32 files, const u64* resumeFor = nullptr,
                         const BlockRangeList& mine = {}, const BlockRangeList& others = {}) {
    w4::json::Writer w;
    // Bit 0x20 is set whatever the caller passes, so flags 4 is written as 0x24.
    w << w4::json::StartObject << "v" << 3u << "g" << (flags | 0x20) << "id"
      << "00112233445566778899aabbccddeeff" << "s" << dataSize << "o" << u64{0} << "i" << 0u
      << "ss" << 1u << "fp" << w4::json::StartArray;
    for (u32 i = 0; i < files; ++i)
        w << ("file" + std::to_string(i));
    w << w4::json::EndArray;
    // Without resumeFor all three keys are left out, not written empty, which is what makes the
    // manifest a plain one. With it, "by" carries `mine` and "bn" carries `others`; the receiver
    // follows "by" when "bi" equals its own instance id and "bn" otherwise.
    if (resumeFor) {
        w << "bi" << *resumeFor << "by";
        EXPECT_TRUE(vq::writeBlockRanges(mine, w));
        w << "bn";
        EXPECT_TRUE(vq::writeBlockRanges(others, w));
    }
    w << w4::json::EndObject;
    return std::string(w.getString(), w.getSize());
}

// A receiver whose answers are kept in order.
struct Fixture {
    std::vector<std::vector<u8>> answers;
    // The callback captures this, so a Fixture must stay where it was built: a copy or move would
    // leave the receiver writing into the old object's answers. answers is declared first so that
    // it exists before the receiver and outlives it.
    ScriptedReceiver receiver{kInstance,
                              [this](const u8* d, u32 n) { answers.emplace_back(d, d + n); }};
    // The send helpers advance this once per packet, which gives each one a later header time and
    // arrival time. take() alone doesn't, so hand-built packets arrive at the time of the last one
    // sent.
    u32 time = 100;

    void take(const std::vector<u8>& packet) {
        receiver.take(packet.data(), static_cast<u32>(packet.size()), kNow + time);
    }
    // Data packets of a stream, blocks [first, last], four to a packet; first > last sends
    // one probe.
    void sendBlocks(const std::vector<u8>& stream, u32 first, u32 last, bool manifest,
                    u16 session = kSession, bool checkpoint = false) {
        u8 buf[vq::MaxTransferDatagramSize];
        vq::DataPacketBuilder b;
        u32 next = first;
        // The body runs before the range is tested, so first = 1, last = 0 adds no block and still
        // sends one packet. Blocks 0 to 10 go out as three packets of 4, 4 and 3.
        do {
            ++time;
            // Manifest packets announce the stream's size and file packets carry the checkpoint
            // flag instead, so `checkpoint` has no effect when `manifest` is true.
            if (manifest)
                b.beginManifest(buf, vq::MaxTransferDatagramSize, 6, session, time,
                                static_cast<u32>(stream.size()));
            else
                b.beginFileBlocks(buf, vq::MaxTransferDatagramSize, 6, session, time, checkpoint);
            // next moves on only when the builder accepts the block, so one that no longer fits
            // opens the following packet. The length comes from the stream size: in a stream of
            // 2604 bytes block 10 has 44 bytes, not 256.
            while (next <= last &&
                   b.addBlock(next, stream.data() + u64{next} * 256,
                              vq::streamBlockLength(stream.size(), next)))
                ++next;
            take(std::vector<u8>(buf, buf + b.size()));
        } while (next <= last);
    }
    void sendHeaderOnly(vq::TransferPacketType type, u16 session = kSession) {
        u8 buf[8];
        (void)vq::writeHeaderOnlyPacket(buf, 6, type, session, ++time);
        take(std::vector<u8>(buf, buf + 8));
    }
    void sendManifest(const std::string& text, u16 session = kSession) {
        std::vector<u8> stream;
        // ASSERT_TRUE leaves only this helper; the calling test goes on, with nothing sent.
        ASSERT_TRUE(vq::encodeManifestStream(text, &stream));
        sendBlocks(stream, 0, static_cast<u32>(vq::streamBlockCount(stream.size())) - 1, true,
                   session);
    }
    // Needs at least one answer. The next answer may move the storage, so don't hold the reference
    // across another send or tick.
    const std::vector<u8>& last() const { return answers.back(); }
};

vq::AckView parse(const std::vector<u8>& packet) {
    // ASSERT macros can't be used in a function that returns a value, so a bad packet is recorded
    // as a failure and the view is returned anyway.
    vq::AckView view;
    EXPECT_EQ(vq::parseAck(packet.data(), static_cast<u32>(packet.size()), &view), vq::AckParse_Ok);
    return view;
}

std::vector<BlockRange> ranges(const vq::AckView& v) {
    std::vector<BlockRange> out;
    for (u32 i = 0; i < v.rangeCount(); ++i)
        out.push_back(v.rangeAt(i));
    return out;
}

vq::ErrorPacketView parseError(const std::vector<u8>& packet) {
    vq::ErrorPacketView view;
    EXPECT_TRUE(vq::parseErrorPacketHeader(packet.data(), static_cast<u32>(packet.size()), &view));
    return view;
}

TEST(ScriptedReceiver, CleanRunStoresTheStreamsAndAnswersEachStage) {
    Fixture f;
    f.receiver.setBusyManifestPackets(1);
    const u64 size = 10 * 256 + 44;  // 11 blocks, the last one short
    const std::vector<u8> data = pattern(size, 3);
    const std::string text = manifestText(size, 4, 2);

    f.sendManifest(text);
    // The first manifest packet was answered busy and not kept; the next round completes it.
    EXPECT_EQ(f.answers.front(), (std::vector<u8>{6, 0x85, kSession, 0, 0, 0, 0, 0, 0, 0}));
    f.sendManifest(text);
    vq::AckView ack = parse(f.last());
    EXPECT_EQ(ack.header.type, vq::AckManifestRanges);
    EXPECT_EQ(ack.instanceId, kInstance);
    // The block count is taken from the stored stream because the encoded length isn't known here.
    // One range from 0 to the last block means that nothing is missing.
    const u32 manifestBlocks =
        static_cast<u32>(vq::streamBlockCount(f.receiver.manifestStream().size()));
    EXPECT_EQ(ranges(ack), (std::vector<BlockRange>{{0, manifestBlocks - 1}}));
    // Holding the whole manifest doesn't change the mode yet; that waits for the next packet that
    // isn't part of it.
    EXPECT_EQ(f.receiver.mode(), ScriptedReceiver::Mode_Manifest);

    // The first file packet (a probe) makes it take the manifest and answer with file ranges.
    f.sendBlocks(data, 1, 0, false);
    EXPECT_EQ(f.receiver.manifestText(), text);
    EXPECT_EQ(f.receiver.dataSize(), size);
    EXPECT_EQ(f.receiver.fileCount(), 2u);
    ack = parse(f.last());
    EXPECT_EQ(ack.header.type, vq::AckFileRanges);
    EXPECT_TRUE(ack.header.ready);
    EXPECT_EQ(ack.rangeCount(), 0u);

    f.sendBlocks(data, 0, 3, false);
    f.sendBlocks(data, 0, 3, false);  // a duplicate
    f.sendBlocks(data, 8, 9, false);
    // Blocks 4 to 7 are still missing, so the ack after this tick must list two ranges. The
    // repeated packet adds its four blocks to the duplicate count and leaves the ranges alone.
    f.receiver.tick(kNow + 1000000);
    EXPECT_EQ(ranges(parse(f.last())), (std::vector<BlockRange>{{0, 3}, {8, 9}}));
    EXPECT_EQ(f.receiver.counters().duplicateBlocks, 4u);

    // These two sends fill the gap and add the short last block, which completes all 11.
    f.sendBlocks(data, 4, 7, false);
    f.sendBlocks(data, 10, 10, false);
    EXPECT_EQ(f.receiver.mode(), ScriptedReceiver::Mode_Complete);
    EXPECT_EQ(f.receiver.fileData(), data);
    ack = parse(f.last());
    ASSERT_EQ(ack.header.type, vq::AckTransferComplete);
    // Format byte, then one word per block (11 slots of one block each).
    std::vector<vq::BlockChecksum> slots(11);
    // The expected checksums are built from the source data rather than from what the receiver
    // stored, so wrong content would show up as a mismatch.
    for (u32 b = 0; b < 11; ++b)
        vq::accumulateBlockChecksum(slots[b], b, data.data() + b * 256,
                                    vq::streamBlockLength(size, b));
    EXPECT_EQ(vq::checkTransferCompleteChecksums(ack, slots.data(), 11),
              vq::TransferChecksum_Passed);

    // The receiver is already in Mode_Complete; transferComplete() is checked once the sender has
    // confirmed with this packet.
    f.sendHeaderOnly(vq::Packet_TransferComplete);
    EXPECT_TRUE(f.receiver.transferComplete());
    EXPECT_EQ(f.receiver.counters().invalidPackets, 0u);
    EXPECT_EQ(f.receiver.counters().sessionErrors, 0u);
}

// Three checkpointed blocks, three more unflushed, then the receiver forgets and a resuming
// manifest comes: which list it follows and what it keeps.
TEST(ScriptedReceiver, ResumingManifestKeepsHeldBlocksOfItsList) {
    const u64 size = 20 * 256;
    const std::vector<u8> data = pattern(size, 9);
    struct Row {
        const char* name;
        u64 resumeFor;
        BlockRangeList mine;
        BlockRangeList others;
        BlockRangeList kept;
    };
    // After forgetting, the receiver holds 0 to 2, and what it keeps is the overlap with the
    // chosen list. The lists are picked so that a wrong choice shows: in the second row "bn" would
    // keep 0 to 2 instead of block 1, and in the third "by" would keep 0 to 2 instead of block 2.
    const Row rows[] = {
        {"own id, list names all", kInstance, rangeList({{0, 5}}), rangeList({}),
         rangeList({{0, 2}})},
        {"own id, list names one", kInstance, rangeList({{1, 1}}), rangeList({{0, 5}}),
         rangeList({{1, 1}})},
        {"other id takes bn", 99, rangeList({{0, 5}}), rangeList({{2, 4}}),
         rangeList({{2, 2}})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        f.sendManifest(manifestText(size, 0, 1));
        // Three blocks fit in one packet, so exactly one checkpoint is confirmed. Blocks 3 to 5
        // follow without one and are lost in forgetUnflushed().
        f.sendBlocks(data, 0, 2, false, kSession, true);
        EXPECT_EQ(f.receiver.counters().checkpointsConfirmed, 1u);
        f.sendBlocks(data, 3, 5, false);
        f.receiver.tick(kNow + 1000000);
        vq::AckView ack = parse(f.last());
        EXPECT_TRUE(ack.hasCheckpoint);
        EXPECT_EQ(ack.checkpointValue, f.receiver.lastCheckpointId());

        f.receiver.forgetUnflushed();
        EXPECT_EQ(f.receiver.held(), rangeList({{0, 2}}));
        f.sendManifest(manifestText(size, 0, 1, &row.resumeFor, row.mine, row.others), 8);
        // A progress check makes the receiver take the finished manifest, just as a file probe
        // does.
        f.sendHeaderOnly(vq::Packet_ProgressCheck, 8);
        EXPECT_EQ(f.receiver.mode(), ScriptedReceiver::Mode_File);
        EXPECT_EQ(f.receiver.held(), row.kept);
        // Blocks that aren't kept must read as zeros, even those that were flushed before: in the
        // second row blocks 0 and 2 are cleared although the receiver still held them.
        for (u32 b = 0; b < 20; ++b) {
            const bool kept = vq::countBlocks(vq::testtransfer::intersectBlockRanges(
                                  row.kept, rangeList({{b, b}}))) == 1;
            const std::vector<u8> expected =
                kept ? std::vector<u8>(data.begin() + b * 256, data.begin() + b * 256 + 256)
                     : std::vector<u8>(256, 0);
            EXPECT_EQ(std::vector<u8>(f.receiver.fileData().begin() + b * 256,
                                      f.receiver.fileData().begin() + b * 256 + 256),
                      expected)
                << "block " << b;
        }
        EXPECT_EQ(f.receiver.counters().resumedManifests, 1u);
    }
}

TEST(ScriptedReceiver, PlainManifestStartsFromAnEmptyStore) {
    Fixture f;
    const std::vector<u8> data = pattern(8 * 256, 1);
    f.sendManifest(manifestText(data.size(), 0, 1));
    // These blocks are checkpointed, so what drops them is the second manifest, which has no
    // resume keys, and not a missing flush.
    f.sendBlocks(data, 0, 3, false, kSession, true);
    f.sendManifest(manifestText(data.size(), 0, 1), 9);
    f.sendBlocks(data, 1, 0, false, 9);
    EXPECT_TRUE(f.receiver.held().empty());
    EXPECT_EQ(f.receiver.fileData(), std::vector<u8>(data.size(), 0));
}

TEST(ScriptedReceiver, ScriptedErrors) {
    const u64 size = 8 * 256;
    const std::vector<u8> data = pattern(size, 5);
    const u64 other = 1;

    {
        SCOPED_TRACE("resume refused with code 15");
        Fixture f;
        f.receiver.setRefuseResume(true);
        // The refusal is checked after the progress check, the packet that makes the receiver act
        // on the manifest.
        f.sendManifest(manifestText(size, 0, 1, &other, rangeList({{0, 1}}), rangeList({})));
        f.sendHeaderOnly(vq::Packet_ProgressCheck);
        const vq::ErrorPacketView e = parseError(f.last());
        EXPECT_EQ(e.code, vq::ErrorCode_NotResumable);
        EXPECT_EQ(e.sessionId, kSession);
        EXPECT_EQ(e.instanceId, kInstance);
        EXPECT_EQ(f.receiver.mode(), ScriptedReceiver::Mode_Failed);
        const size_t before = f.answers.size();
        f.sendBlocks(data, 0, 0, false);  // every later packet gets the same answer
        EXPECT_EQ(f.answers.size(), before + 1);
        EXPECT_EQ(parseError(f.last()).code, vq::ErrorCode_NotResumable);
    }
    {
        SCOPED_TRACE("write error on file 1 until acknowledged");
        Fixture f;
        f.receiver.addWriteError(1);
        f.sendManifest(manifestText(size, 256, 3));
        f.sendBlocks(data, 1, 0, false);
        vq::ErrorPacketView e = parseError(f.last());
        EXPECT_EQ(e.code, vq::ErrorCode_DestinationIo);
        EXPECT_EQ(e.flags, vq::ErrorFlag_PerFile);
        EXPECT_EQ(e.fileIndex, 1u);
        // The error is still pending, so the tick repeats it instead of sending file ranges. Only
        // the acknowledgement below clears it.
        f.receiver.tick(kNow + 1000000);
        EXPECT_EQ(parseError(f.last()).fileIndex, 1u);

        u8 buf[64];
        const u64 index = 1;
        u32 taken = 0;
        const u32 n = vq::writeWriteErrorAck(buf, sizeof(buf), 6, kSession, 1, &index, 1, &taken);
        f.take(std::vector<u8>(buf, buf + n));
        EXPECT_TRUE(f.receiver.pendingWriteErrors().empty());
        f.receiver.tick(kNow + 2000000);
        EXPECT_EQ(parse(f.last()).header.type, vq::AckFileRanges);
    }
    {
        SCOPED_TRACE("read error report acknowledged");
        Fixture f;
        f.sendManifest(manifestText(size, 256, 3));
        f.sendBlocks(data, 1, 0, false);
        u8 buf[128];
        const std::string msg = "gone";
        // The 2 is the file index that must come back in the answer's list, and the final 4 is the
        // length of msg, so change the two together.
        const u32 n = vq::writeReadErrorReport(buf, sizeof(buf), 6, kSession, 1, 8, 2,
                                               reinterpret_cast<const u8*>(msg.data()), 4);
        f.take(std::vector<u8>(buf, buf + n));
        const vq::ErrorPacketView e = parseError(f.last());
        EXPECT_EQ(e.flags, vq::ErrorFlag_FileIndexList);
        ASSERT_EQ(e.fileIndexCount(), 1u);
        EXPECT_EQ(e.fileIndexAt(0), 2u);
    }
    {
        SCOPED_TRACE("unknown session, not ready, malformed packets");
        Fixture f;
        // No manifest has opened any session yet, so even a well-formed data packet gets a session
        // error.
        f.sendBlocks(data, 0, 0, false, 3);
        EXPECT_EQ(parseError(f.last()).code, vq::ErrorCode_Session);
        EXPECT_EQ(f.receiver.counters().sessionErrors, 1u);

        f.receiver.setReady(false);
        f.sendManifest(manifestText(size, 0, 1));
        f.sendBlocks(data, 1, 0, false);
        EXPECT_FALSE(parse(f.last()).header.ready);

        f.take({6, 1, kSession, 0});                          // shorter than a header
        // Eight header bytes, then the block number with its low byte first. The file has 8 * 256
        // bytes, so its last block is 7.
        f.take({6, 1, kSession, 0, 1, 0, 0, 0, 9, 0, 0, 0});  // block 9 of 8
        // Just the two packets above count as invalid; the one with the unknown session went into
        // sessionErrors instead.
        EXPECT_EQ(f.receiver.counters().invalidPackets, 2u);
    }
}

} // namespace

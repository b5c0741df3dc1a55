// Transfer packet codec against the worked sizes of the format: data packets and probes,
// header-only packets, per-file error lists, cut texts and checksum slots.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "server/net/acks.h"
#include "server/net/errorpacket.h"
#include "server/net/protocol.h"
#include "support/testsupport.h"

namespace {

// A stream whose byte i is i * 31, so a misplaced block shows.
std::vector<u8> patternStream(u64 size) {
    std::vector<u8> s(size);
    for (u64 i = 0; i < size; ++i)
        s[i] = static_cast<u8>(i * 31);
    return s;
}

// One finished datagram together with the numbers of the blocks put into it, in sending order, so
// a test can compare them with what a reader finds.
struct SentPacket {
    std::vector<u8> bytes;
    std::vector<u32> blocks;
};

// Cuts a whole stream into data packets the way the send cursor fills them.
std::vector<SentPacket> sendStream(const std::vector<u8>& stream, bool manifest, bool secure) {
    // The room is the only limit on how many blocks a packet takes. It must hold at least one full
    // record, because the outer loop moves on only when a block is accepted.
    std::vector<SentPacket> out;
    const u32 room = vq::datagramCapacity(secure);
    const u32 count = static_cast<u32>(vq::streamBlockCount(stream.size()));
    u8 buf[vq::MaxTransferDatagramSize];
    vq::DataPacketBuilder builder;
    u32 next = 0;
    while (next < count) {
        // The header value is 1000 plus the number of the packet's first block, which ties each
        // packet to its place in the stream and lets the caller check it. A packet starting at
        // block 4 carries 1004.
        if (manifest)
            builder.beginManifest(buf, room, 6, 3, 1000 + next, static_cast<u32>(stream.size()));
        else
            builder.beginFileBlocks(buf, room, 6, 3, 1000 + next, false);
        SentPacket p;
        while (next < count) {
            const u32 len = vq::streamBlockLength(stream.size(), next);
            // A refused block is not lost: next stays where it is, this packet is closed, and the
            // same block opens the following one. The offset is widened to 64 bits before
            // multiplying so it can't wrap for a large block number.
            if (!builder.addBlock(next, stream.data() + u64{next} * vq::StreamBlockSize, len))
                break;
            p.blocks.push_back(next++);
        }
        EXPECT_EQ(builder.blockRecords(), p.blocks.size());
        // The bytes are copied out because buf is reused for the next packet.
        p.bytes.assign(buf, buf + builder.size());
        out.push_back(std::move(p));
    }
    return out;
}

// Sends each row's stream, checks packet sizes and headers, then reads the records back and
// compares block numbers and contents with what was sent.
TEST(DataPackets, WorkedSizesInTheClearAndSecure) {
    struct Row {
        u64 streamSize;
        bool manifest;
        bool secure;
        std::vector<u32> sizes;               // each packet's size
        std::vector<u32> lastBlockLength;     // length of each packet's last record
    };
    // A record is a 4-byte block number plus its data, so a full one takes 260 bytes. File packets
    // start with 8 bytes and manifest packets with 12: four full blocks give 8 + 4 * 260 = 1048 or
    // 12 + 4 * 260 = 1052. A fifth would need 1308 bytes or more, so it goes alone into a second
    // packet of 268 or 272. In the 300-byte stream the last record is 4 + 44 = 48 bytes.
    const Row rows[] = {
        {4 * 256, false, false, {1048}, {256}},
        {4 * 256, false, true, {1048}, {256}},
        {4 * 256, true, false, {1052}, {256}},
        {4 * 256, true, true, {1052}, {256}},
        {5 * 256, false, false, {1048, 268}, {256, 256}},
        {5 * 256, true, true, {1052, 272}, {256, 256}},
        {300, false, true, {8 + 260 + 48}, {44}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.streamSize << (row.manifest ? " manifest" : " file")
                                        << (row.secure ? " secure" : " clear"));
        const std::vector<u8> stream = patternStream(row.streamSize);
        const std::vector<SentPacket> packets = sendStream(stream, row.manifest, row.secure);
        // This has to stop the test on a mismatch, since the loop below indexes the row's lists by
        // packet number.
        ASSERT_EQ(packets.size(), row.sizes.size());
        for (size_t i = 0; i < packets.size(); ++i) {
            const std::vector<u8>& p = packets[i].bytes;
            EXPECT_EQ(p.size(), row.sizes[i]);
            ASSERT_LE(p.size(), vq::datagramCapacity(row.secure));
            vq::PacketHeader h = vq::PacketHeader::decode(p.data());
            EXPECT_EQ(h.version, 6);
            // The whole byte is compared with the bare type, so this also checks that no flag bit
            // is set; sendStream asks for no checkpoint.
            EXPECT_EQ(h.typeAndFlags, row.manifest ? vq::Packet_Manifest : vq::Packet_FileBlock);
            EXPECT_EQ(h.sessionId, 3);
            EXPECT_EQ(h.value, 1000 + packets[i].blocks.front());
            u32 fixed = vq::PacketHeaderSize;
            if (row.manifest) {
                // Manifest packets carry the full stream size in the four bytes after the common
                // header, which is why their records start later.
                EXPECT_EQ(vq::loadLe32(p.data() + 8), row.streamSize);
                fixed = vq::ManifestDataHeaderSize;
            }
            // The receiver's reader gets back every block, byte for byte.
            vq::BlockEntryReader reader(p.data() + fixed, static_cast<u32>(p.size()) - fixed,
                                        row.streamSize);
            std::vector<u32> seen;
            vq::BlockEntryReader::Status st;
            while ((st = reader.next()) == vq::BlockEntryReader::Status_Ok) {
                seen.push_back(reader.blockNumber());
                EXPECT_EQ(0, std::memcmp(reader.blockData(),
                                         stream.data() + u64{reader.blockNumber()} * 256,
                                         reader.blockLength()));
            }
            // The loop also stops on a malformed record, so the final status must be checked to
            // tell a clean end from an error.
            EXPECT_EQ(st, vq::BlockEntryReader::Status_End);
            EXPECT_EQ(seen, packets[i].blocks);
            // The reader keeps the length of the last good record after reaching the end, and this
            // check relies on that.
            EXPECT_EQ(reader.blockLength(), row.lastBlockLength[i]);
        }
    }
    // 300 bytes: blocks 0 and 1, the second 44 bytes long.
    EXPECT_EQ(vq::streamBlockCount(300), 2u);
    EXPECT_EQ(vq::streamBlockLength(300, 1), 44u);
}

// Hands out a fixed list of ranges in order, each once. At the end nextRange returns false and
// leaves the output untouched, and hasFreshRanges turns false at the same moment.
class ListRanges : public vq::AckRangeSource {
public:
    explicit ListRanges(std::vector<vq::BlockRange> ranges) : mRanges(std::move(ranges)) {}
    bool nextRange(vq::BlockRange* range) override {
        if (mNext == mRanges.size())
            return false;
        *range = mRanges[mNext++];
        return true;
    }
    bool hasFreshRanges() const override { return mNext < mRanges.size(); }
private:
    std::vector<vq::BlockRange> mRanges;
    size_t mNext = 0;
};

// Stores a copy of each ack, so the bytes can be examined after the writer has returned.
class KeepAcks : public vq::AckPacketSender {
public:
    void sendAck(const u8* data, u32 length) override { sent.emplace_back(data, data + length); }
    std::vector<std::vector<u8>> sent;
};

// One exchange read back by a separate struct reader: a checkpointed file data packet and
// the file-ranges ack that answers it, with every optional field of the ack present.
TEST(DataPackets, ExchangeDecodedByAnIndependentReader) {
    // Blocks 0 to 5 are full and block 6 has 44 bytes, so the packet below holds one full record
    // and one short one.
    const std::vector<u8> stream = patternStream(256 * 6 + 44);
    u8 data[vq::MaxTransferDatagramSize];
    vq::DataPacketBuilder b;
    // The session id and timestamp both have their top bit set and four or more distinct hex
    // digits, so swapped bytes or a signed read would change the printed numbers.
    b.beginFileBlocks(data, vq::datagramCapacity(false), 6, 0xBEEF, 0xFEDCBA98, true);
    ASSERT_TRUE(b.addBlock(5, stream.data() + 5 * 256, 256));
    ASSERT_TRUE(b.addBlock(6, stream.data() + 6 * 256, 44));

    vq::AckHeader h;
    h.type = vq::AckFileRanges;
    h.checkpoint = true;
    h.ready = true;
    h.sessionId = 0xBEEF;
    h.echoedTimestamp = 0xFEDCBA98;
    h.delay = 17;
    // The reader finds this count in the upper 21 bits of the word at byte 8 and the delay in the
    // lower 11. The count is two below the field's maximum of 2097151, so a field too narrow or a
    // wrong shift would alter one of the two.
    h.rate = vq::AckRecvRate{(1u << 21) - 3, 2};
    // 5000.5 is exact in a 32-bit float, so the reader prints it without rounding digits.
    h.limit = 5000.5f;
    u8 ackBuf[vq::MaxTransferDatagramSize];
    ListRanges ranges({{0, 3}, {5, 6}, {0xFFFFFFF0, 0xFFFFFFFE}});
    KeepAcks acks;
    const vq::BlockAckSummary sum =
        vq::writeBlockAcks(ackBuf, vq::datagramCapacity(false), h, 0, 0xFEDCBA98, ranges, acks);
    // The ack takes 12 fixed bytes, 4 for the limit, 4 for the checkpoint and 3 * 8 for the
    // ranges, 44 in all, so one packet is enough.
    ASSERT_EQ(sum.packets, 1u);
    ASSERT_EQ(acks.sent.size(), 1u);

    // The script parses the bytes without using the C++ codec, so an error shared by its writer
    // and reader would still show. Records carry no length: each is taken as 256 bytes or whatever
    // remains, which works because only the last may be short. In the ack, the limit comes before
    // the checkpoint, and each is present only if its flag bit is set.
    const auto out = qvtest::runPythonOnHexLines("import struct\n", R"PY(
d = I['data']
ver, tf, sid, ts = struct.unpack_from('<BBHI', d, 0)
f = ['v%d t%d cp%d high%d s%d ts%d' % (ver, tf & 7, tf >> 3 & 1, tf >> 4, sid, ts)]
pos = 8
while pos < len(d):
    blk, = struct.unpack_from('<I', d, pos)
    n = min(256, len(d) - pos - 4)
    f.append('b%d n%d' % (blk, n))
    out('block%d' % blk, d[pos + 4:pos + 4 + n])
    pos += 4 + n
out('data', '; '.join(f).encode())
a = I['ack']
ver, tf, sid, echo, word = struct.unpack_from('<BBHII', a, 0)
f = ['v%d t%d ready%d e%d s%d echo%d delay%d count%d' % (ver, tf & 7, tf >> 7, tf >> 4 & 3, sid,
     echo, word & 0x7FF, word >> 11)]
pos = 12
if tf & 0x40:
    f.append('limit%r' % struct.unpack_from('<f', a, pos))
    pos += 4
if tf & 0x08:
    f.append('cp%d' % struct.unpack_from('<I', a, pos))
    pos += 4
assert (len(a) - pos) % 8 == 0, len(a) - pos
f += ['[%d,%d]' % r for r in struct.iter_unpack('<II', a[pos:])]
out('ack', '; '.join(f).encode())
)PY",
                                                 {{"data", qvtest::hex(data, b.size())},
                                                  {"ack", qvtest::hex(acks.sent[0])}});
    // A name the script did not output becomes an empty text, so the comparison fails with a
    // readable message instead of at() throwing.
    const auto text = [&](const char* name) {
        const std::vector<u8> t = qvtest::unhex(out.count(name) ? out.at(name) : "");
        return std::string(t.begin(), t.end());
    };
    char expect[256];
    std::snprintf(expect, sizeof expect, "v6 t%d cp1 high0 s%u ts%u; b5 n256; b6 n44",
                  vq::Packet_FileBlock, 0xBEEFu, 0xFEDCBA98u);
    EXPECT_EQ(text("data"), expect);
    EXPECT_EQ(out.count("block5") ? out.at("block5") : "", qvtest::hex(stream.data() + 5 * 256, 256));
    EXPECT_EQ(out.count("block6") ? out.at("block6") : "", qvtest::hex(stream.data() + 6 * 256, 44));
    std::snprintf(expect, sizeof expect,
                  "v6 t%d ready1 e2 s%u echo%u delay17 count%u; limit5000.5; cp%u; [0,3]; "
                  "[5,6]; [%u,%u]",
                  vq::AckFileRanges, 0xBEEFu, 0xFEDCBA98u, (1u << 21) - 3, 0xFEDCBA98u,
                  0xFFFFFFF0u, 0xFFFFFFFEu);
    EXPECT_EQ(text("ack"), expect);
}

TEST(DataPackets, ProbeCheckpointAndFullPacketUnchanged) {
    u8 buf[vq::MaxTransferDatagramSize];
    vq::DataPacketBuilder b;
    // A packet begun without any block added is already complete: the 8-byte header alone, which
    // counts as a probe.
    b.beginFileBlocks(buf, vq::datagramCapacity(true), 5, 0x0102, 0xA1B2C3D4, true);
    EXPECT_TRUE(b.isProbe());
    EXPECT_EQ(b.size(), 8u);
    // The second byte is type 1 with the checkpoint bit 0x08 added. The session id and timestamp
    // follow with their low bytes first.
    const u8 expect[8] = {5, 0x09, 0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(0, std::memcmp(buf, expect, 8));

    // Room for exactly one more record of 256 bytes, then none.
    const std::vector<u8> block = patternStream(256);
    // After the first record 268 of the 527 bytes are used and 259 remain. A full record needs 260
    // and is refused; one with 255 data bytes needs exactly 259 and fills the packet.
    b.beginFileBlocks(buf, 8 + 260 + 259, 6, 1, 1, false);
    ASSERT_TRUE(b.addBlock(7, block.data(), 256));
    EXPECT_FALSE(b.fits(256));
    std::vector<u8> before(buf, buf + sizeof buf);
    // A refusal must leave buffer, size and record count alone, because a sender like sendStream
    // still sends this packet and offers the block again for the next.
    EXPECT_FALSE(b.addBlock(8, block.data(), 256));
    EXPECT_EQ(std::vector<u8>(buf, buf + sizeof buf), before);
    EXPECT_EQ(b.size(), 268u);
    EXPECT_EQ(b.blockRecords(), 1u);
    // A shorter last block still goes in.
    EXPECT_TRUE(b.fits(255));
    ASSERT_TRUE(b.addBlock(8, block.data(), 255));
    EXPECT_EQ(b.size(), 8u + 260 + 259);
}

TEST(HeaderOnlyPackets, FinishingAndProgressCheck) {
    const vq::TransferPacketType types[] = {vq::Packet_FilesComplete, vq::Packet_TransferComplete,
                                            vq::Packet_ProgressCheck};
    for (vq::TransferPacketType t : types) {
        u8 buf[16];
        // The filler reveals a write past the header: the ninth byte must still be 0xEE
        // afterwards.
        std::memset(buf, 0xEE, sizeof buf);
        ASSERT_EQ(vq::writeHeaderOnlyPacket(buf, 6, t, 0x0304, 0x11223344), 8u);
        const u8 expect[9] = {6, static_cast<u8>(t), 0x04, 0x03, 0x44, 0x33, 0x22, 0x11, 0xEE};
        EXPECT_EQ(0, std::memcmp(buf, expect, 9)) << int(t);
    }
    // The type values both ends dispatch on.
    EXPECT_EQ(vq::Packet_Manifest, 0);
    EXPECT_EQ(vq::Packet_FileBlock, 1);
    EXPECT_EQ(vq::Packet_FilesComplete, 2);
    EXPECT_EQ(vq::Packet_TransferComplete, 3);
    EXPECT_EQ(vq::Packet_Ping, 4);
    EXPECT_EQ(vq::Packet_ProgressCheck, 5);
    EXPECT_EQ(vq::Packet_ReadError, 6);
    EXPECT_EQ(vq::Packet_WriteErrorAck, 7);
    // Acks have their own numbering that overlaps the packet types: 1 is a file block in one and
    // manifest ranges in the other. A reader must therefore know which kind of datagram it holds
    // before looking at the type.
    EXPECT_EQ(vq::AckError, 0);
    EXPECT_EQ(vq::AckManifestRanges, 1);
    EXPECT_EQ(vq::AckFileRanges, 2);
    EXPECT_EQ(vq::AckTransferComplete, 3);
    EXPECT_EQ(vq::AckPing, 4);
    EXPECT_EQ(vq::AckBusy, 5);
}

// Index lists split over packets: read-error acks (error packets) and write-error acks.
TEST(FileIndexLists, SplitPerRoom) {
    struct Row {
        bool readErrorAck;
        bool secure;
        std::vector<u32> perPacket;
    };
    // Each index takes 8 bytes. A read-error ack has 24 bytes before its list, so 147 indexes fill
    // 24 + 1176 = 1200 bytes in the clear, and 144 give 1176 of the 1182 available when secure.
    // The write-error ack has a shorter header and fits a few more.
    const Row rows[] = {
        {true, false, {147, 53}},
        {true, true, {144, 56}},
        {false, false, {148, 52}},
        {false, true, {146, 54}},
    };
    std::vector<u64> files(200);
    for (u32 i = 0; i < 200; ++i)
        files[i] = i;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << (row.readErrorAck ? "read" : "write")
                                        << (row.secure ? " secure" : " clear"));
        const u32 room = vq::datagramCapacity(row.secure);
        u8 buf[vq::MaxTransferDatagramSize];
        std::vector<u32> perPacket;
        u32 sent = 0;
        // The cap of five packets keeps the loop bounded if a writer takes too few indexes per
        // call.
        while (sent < files.size() && perPacket.size() < 5) {
            u32 left = static_cast<u32>(files.size()) - sent, taken = 0, size = 0;
            if (row.readErrorAck) {
                size = vq::writeReadErrorAck(buf, room, 6, 4, 9, files.data() + sent, left, &taken);
                vq::ErrorPacketView v;
                ASSERT_TRUE(vq::parseErrorPacketHeader(buf, size, &v));
                ASSERT_EQ(v.fileIndexCount(), taken);
                // Each file's index equals its position, so the last entry shows whether the
                // packet continued where the previous one stopped. In the second clear packet, 147
                // sent plus 53 taken must end at 199.
                EXPECT_EQ(v.fileIndexAt(taken - 1), sent + taken - 1);
            } else {
                size = vq::writeWriteErrorAck(buf, room, 6, 4, 9, files.data() + sent, left, &taken);
                vq::WriteErrorAckView w;
                ASSERT_TRUE(vq::parseWriteErrorAck(buf, size, 200, &w));
                ASSERT_EQ(w.count, taken);
                EXPECT_EQ(w.fileIndexAt(taken - 1), sent + taken - 1);
            }
            EXPECT_LE(size, room);
            perPacket.push_back(taken);
            sent += taken;
        }
        EXPECT_EQ(perPacket, row.perPacket);
    }
}

TEST(ErrorTexts, CutToTheRoom) {
    struct Row {
        u32 textLength;
        bool secure;
        u32 sent;  // text bytes in the packet
    };
    // The room is 1200 bytes in the clear and 1182 when secure. Less the 24 fixed bytes that
    // leaves 1176 and 1158 for text, so 300 bytes pass whole and 2000 are cut.
    const Row rows[] = {{300, false, 300}, {300, true, 300}, {2000, false, 1176}, {2000, true, 1158}};
    const std::string text(2000, 't');
    for (const Row& row : rows) {
        u8 buf[vq::MaxTransferDatagramSize];
        const u32 room = vq::datagramCapacity(row.secure);
        u32 size = vq::writeErrorPacket(buf, room, 6, 1, vq::ErrorCode_Path, 0, ~0ull, 0,
                                        reinterpret_cast<const u8*>(text.data()), row.textLength);
        EXPECT_EQ(size, 24 + row.sent) << row.textLength << " " << row.secure;
        // The length field must state the bytes really sent, not the length asked for, or a reader
        // would run past the end of a cut packet.
        EXPECT_EQ(vq::loadLe16(buf + 6), row.sent);
        // The read-error report cuts its text the same way, behind its own 24 bytes.
        size = vq::writeReadErrorReport(buf, room, 6, 1, 5, 8, 0,
                                        reinterpret_cast<const u8*>(text.data()), row.textLength);
        EXPECT_EQ(size, 24 + row.sent);
        // This length counts everything after itself: 12 more fixed bytes plus the text. For the
        // longest clear packet that is 1188, the 1200 bytes less the 12 up to the end of the
        // field.
        EXPECT_EQ(vq::loadLe32(buf + 8), 12 + row.sent);
    }
}

TEST(ChecksumSlots, SlotCountAndPlacement) {
    struct Row {
        u32 blocks;
        u32 slots;
        u32 block;
        u32 slot;
    };
    // Up to 128 blocks each have their own slot. Beyond that there are 128 slots and neighbouring
    // blocks share one: with 1000 blocks, 8 per slot, so block 999 lands in 999 / 8 = 124; with
    // 129 blocks, 2 per slot, so block 128 lands in 64.
    const Row rows[] = {
        {1000, 128, 0, 0},     {1000, 128, 7, 0},   {1000, 128, 8, 1},
        {1000, 128, 992, 124}, {1000, 128, 999, 124}, {100, 100, 0, 0},
        {100, 100, 99, 99},    {128, 128, 127, 127}, {129, 128, 128, 64},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(vq::ackTransferCompleteChecksumCount(row.blocks), row.slots) << row.blocks;
        EXPECT_EQ(vq::ackTransferCompleteChecksumIndex(row.block, row.blocks), row.slot)
            << row.block << " of " << row.blocks;
    }
    // 1000 blocks: slots 125-127 get no block.
    vq::BlockRange r;
    // Slot 125 would start at block 125 * 8 = 1000, one past the last, so there is no range to
    // return. These slots still count towards the 128, so callers must check the result before
    // using r.
    for (u32 slot = 125; slot < 128; ++slot)
        EXPECT_FALSE(vq::ackTransferCompleteChecksumRange(slot, 1000, &r)) << slot;
}

} // namespace

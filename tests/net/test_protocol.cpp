// Transfer packets: the header, block entries, pings, error packets and per-file reports, and
// the manifest stream with its bounds.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

#include "arch/log.h"
#include "server/net/errorpacket.h"
#include "server/net/manifeststream.h"
#include "server/net/protocol.h"
#include "support/logcapture.h"

namespace {

using qvtest::LogCapture;

// The layout is checked against literal bytes as well as by a round trip, since encode and decode
// could agree with each other on a wrong byte order.
TEST(PacketHeader, LittleEndianLayout) {
    vq::PacketHeader h{6, vq::Packet_FileBlock | vq::PacketFlag_Checkpoint, 0x1234,
                       0xA1B2C3D4};
    u8 buf[8];
    h.encode(buf);
    // Version and type-with-flags take one byte each, then come the 16-bit session id and the
    // 32-bit value, low byte first: 0x1234 becomes 34 12.
    const u8 expect[8] = {6, 0x09, 0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(0, memcmp(buf, expect, 8));
    vq::PacketHeader back = vq::PacketHeader::decode(buf);
    EXPECT_EQ(back.type(), vq::Packet_FileBlock);
    EXPECT_TRUE(back.hasFlag(vq::PacketFlag_Checkpoint));
    EXPECT_EQ(back.sessionId, 0x1234);
    EXPECT_EQ(back.value, 0xA1B2C3D4u);
    EXPECT_EQ(vq::datagramCapacity(false), 1200u);
    // The true case leaves 18 bytes fewer for the packet; the cut tests below pass this 1182 as
    // their capacity.
    EXPECT_EQ(vq::datagramCapacity(true), 1182u);
}

TEST(BlockEntries, ManifestOf1000BytesIsFourBlocks) {
    const u64 size = 1000;
    // The count rounds up: 1000 bytes are three full 256-byte blocks (768) plus a last one of 232.
    EXPECT_EQ(vq::streamBlockCount(size), 4u);
    EXPECT_EQ(vq::streamBlockLength(size, 0), 256u);
    EXPECT_EQ(vq::streamBlockLength(size, 3), 232u);
    // An exact multiple of 256 gets no empty fifth block, and its last block is full rather than 0
    // bytes long.
    EXPECT_EQ(vq::streamBlockCount(1024), 4u);
    EXPECT_EQ(vq::streamBlockLength(1024, 3), 256u);

    std::vector<u8> stream(size);
    for (size_t i = 0; i < size; ++i)
        stream[i] = static_cast<u8>(i * 7);
    u8 packet[1200];
    u32 used = 0;
    // The short last block goes first, so a reader that assumed 256 bytes for each entry would
    // lose its place at once. The entries take 236 + 260 + 260 = 756 bytes.
    for (u32 b : {3u, 0u, 1u}) {
        // An entry is a 4-byte block number followed by the data, with no length field. The return
        // value is the bytes written, or 0 when the entry does not fit in the space given.
        u32 n = vq::writeBlockEntry(packet + used, sizeof packet - used, b, &stream[b * 256],
                                    vq::streamBlockLength(size, b));
        ASSERT_NE(n, 0u);
        used += n;
    }
    // A fourth full entry would not fit in 1200 bytes behind 3 entries (236 + 2 * 260).
    EXPECT_EQ(vq::writeBlockEntry(packet + used, 200, 2, &stream[512], 256), 0u);

    // The reader needs the stream size because it derives each entry's length from the block
    // number and that size: number 3 of 1000 bytes means 232 bytes follow.
    vq::BlockEntryReader reader(packet, used, size);
    std::vector<u32> seen;
    while (reader.next() == vq::BlockEntryReader::Status_Ok) {
        seen.push_back(reader.blockNumber());
        EXPECT_EQ(0, memcmp(reader.blockData(), &stream[reader.blockNumber() * 256],
                            reader.blockLength()));
    }
    // Blocks come back in packet order, not sorted. This comparison also shows that the loop did
    // not end early, as any status other than Status_Ok ends it.
    EXPECT_EQ(seen, (std::vector<u32>{3, 0, 1}));
}

TEST(BlockEntries, EachMalformedEntryStopsTheRead) {
    LogCapture log(w4::LogLevel_Error | w4::LogLevel_Warning | w4::LogLevel_DebugError,
                   LogCapture::Add);
    u8 packet[300] = {};
    // Block number 4 of a 1000-byte stream.
    vq::storeLe32(packet, 4);
    // 260 bytes are enough for a full entry, so only the number is at fault: a 1000-byte stream
    // has blocks 0 to 3.
    vq::BlockEntryReader bad(packet, 260, 1000);
    EXPECT_EQ(bad.next(), vq::BlockEntryReader::Status_BadBlock);
    bad.logFailure(vq::BlockEntryReader::Status_BadBlock);
    EXPECT_TRUE(log.contains("Invalid block number 4."));

    // Three stray bytes behind a good entry.
    vq::storeLe32(packet, 3);
    // The good entry takes 236 of the 239 bytes. The 3 left cannot hold a 4-byte block number, so
    // the second read reports truncation instead of a normal end.
    vq::BlockEntryReader tail(packet, 4 + 232 + 3, 1000);
    EXPECT_EQ(tail.next(), vq::BlockEntryReader::Status_Ok);
    EXPECT_EQ(tail.next(), vq::BlockEntryReader::Status_Truncated);
    tail.logFailure(vq::BlockEntryReader::Status_Truncated);
    EXPECT_TRUE(log.contains("Badly formatted file block packet."));

    // The last block needs 232 bytes; 231 arrived.
    vq::BlockEntryReader shortBlock(packet, 4 + 231, 1000);
    EXPECT_EQ(shortBlock.next(), vq::BlockEntryReader::Status_ShortBlock);
    shortBlock.logFailure(vq::BlockEntryReader::Status_ShortBlock);
    EXPECT_TRUE(log.contains("Bad packet size; block needs 232 bytes, only 231 transferred."));

    // Any block of a stream of unknown (0) size is out of range.
    vq::storeLe32(packet, 0);
    // A size of 0 has no blocks, so even number 0 fails, before the 4 data bytes behind it matter.
    vq::BlockEntryReader empty(packet, 8, 0);
    EXPECT_EQ(empty.next(), vq::BlockEntryReader::Status_BadBlock);
}

TEST(Ping, BodyAndResponseRoundTrip) {
    // The literal's own closing NUL terminates the second entry, so sizeof (14 bytes) is the right
    // length to pass and strlen would stop after the first entry.
    const u8 entries[] = "a.part\0b.part";  // two entries, each NUL-terminated
    u8 ping[vq::PingMaxSize];
    u32 size = vq::writePing(ping, 6, 99, vq::PingKindFileList, "list-7", entries, sizeof entries);
    // 8 bytes of header, 1 of kind, 7 for the name with its NUL and 14 of entries make 30.
    ASSERT_EQ(size, 8 + 1 + 7 + sizeof entries);
    vq::PingListView body;
    // The parser takes the body alone, so the caller steps over the 8-byte header and takes it off
    // the length.
    ASSERT_TRUE(vq::parsePingList(ping + 8, size - 8, &body));
    EXPECT_EQ(body.kind, 1);
    EXPECT_STREQ(body.name, "list-7");
    std::vector<std::string> got;
    body.forEachEntry([&](const char* e) { got.emplace_back(e); });
    EXPECT_EQ(got, (std::vector<std::string>{"a.part", "b.part"}));

    // A name or entry running to the end of the datagram unterminated is refused.
    EXPECT_FALSE(vq::parsePingList(ping + 8, size - 9, &body));
    // Four bytes hold the kind and "lis", so the name has no NUL within the given length.
    EXPECT_FALSE(vq::parsePingList(ping + 8, 4, &body));
    EXPECT_TRUE(vq::parsePingList(ping + 8, 0, &body));  // a bare ping
    // Kind 0 with no name writes just the header, which is the bare ping that the parser accepts
    // above as an empty body.
    EXPECT_EQ(vq::writePing(ping, 6, 0, 0, nullptr, nullptr, 0), 8u);
    std::string longName(300, 'x');
    // A name that is too long is refused with 0 and not cut, since a shortened name would refer to
    // another list.
    EXPECT_EQ(vq::writePing(ping, 6, 0, 1, longName.c_str(), nullptr, 0), 0u);

    const u8 uid[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    u8 response[vq::PingResponseMaxSize];
    size = vq::writePingResponse(response, uid, 0x0102030405060708ull, 1, "list-7", entries,
                                 sizeof entries);
    EXPECT_EQ(response[0], 6);
    EXPECT_EQ(response[1], 0x84);
    vq::PingResponseView view;
    ASSERT_TRUE(vq::parsePingResponse(response, size, &view));
    EXPECT_EQ(0, memcmp(view.uid, uid, 12));
    EXPECT_EQ(view.instanceId, 0x0102030405060708ull);
    EXPECT_STREQ(view.answered.name, "list-7");
    // 24 bytes is the shortest response accepted. Cut exactly there, it still parses but answers
    // no list, so callers must check the name for null before using it.
    EXPECT_FALSE(vq::parsePingResponse(response, 23, &view));
    ASSERT_TRUE(vq::parsePingResponse(response, 24, &view));
    EXPECT_EQ(view.answered.name, nullptr);

    // Kinds other than 1 and 4 carry nothing the sender reads.
    size = vq::writePingResponse(response, uid, 1, 2, "x", nullptr, 0);
    ASSERT_TRUE(vq::parsePingResponse(response, size, &view));
    EXPECT_EQ(view.answered.name, nullptr);
}

TEST(ErrorPacket, LayoutMessageCutAndTexts) {
    std::string message(300, 'm');
    u8 buf[1200];
    u32 size = vq::writeErrorPacket(buf, 1200, 6, 12, vq::ErrorCode_DestinationIo,
                                    vq::ErrorFlag_PerFile, 4, 0xABCDull,
                                    reinterpret_cast<const u8*>(message.data()), 300);
    // The fixed part is 24 bytes and the message follows it: 24 + 300. A length of 300 also needs
    // more than one byte in the packet.
    EXPECT_EQ(size, 324u);
    EXPECT_EQ(buf[1], 0x80);
    vq::ErrorPacketView v;
    ASSERT_TRUE(vq::parseErrorPacketHeader(buf, size, &v));
    EXPECT_EQ(v.messageLength, 300);
    EXPECT_EQ(v.fileIndex, 4u);
    EXPECT_EQ(v.instanceId, 0xABCDull);
    // The arguments after the view are the datagram size, the receiver's version, whether per-file
    // handling is on, and the file count. Index 4 of 10 files with the per-file flag fails that
    // file alone.
    EXPECT_EQ(vq::errorPacketAction(v, size, 6, true, 10), vq::ErrorAction_FileFailed);

    // Cut to the secure capacity.
    std::string big(2000, 'x');
    // The stated length is cut together with the text, to 1182 - 24 = 1158. If it still said 2000,
    // it would not match the datagram size. An index of ~0 means that no file is named.
    size = vq::writeErrorPacket(buf, 1182, 6, 1, vq::ErrorCode_Path, 0, ~0ull, 0,
                                reinterpret_cast<const u8*>(big.data()), 2000);
    EXPECT_EQ(size, 1182u);
    ASSERT_TRUE(vq::parseErrorPacketHeader(buf, size, &v));
    EXPECT_EQ(v.messageLength, 1182 - 24);

    EXPECT_STREQ(vq::errorCodeText(13), "Invalid manifest");
    EXPECT_STREQ(vq::errorCodeText(7), "Resource error: couldn't allocate sufficient resources");
    // Codes without a text of their own, such as 10 here and 200 below, fall back to this one.
    EXPECT_STREQ(vq::errorCodeText(10), "Unknown error");

    // Code 200 with a message and a file of the transfer.
    const char text[] = "disk on fire";
    // The message is sent without its NUL, so readers must go by messageLength and not treat it as
    // a C string.
    size = vq::writeErrorPacket(buf, 1200, 6, 1, 200, 0, 2, 0, reinterpret_cast<const u8*>(text),
                                sizeof text - 1);
    ASSERT_TRUE(vq::parseErrorPacketHeader(buf, size, &v));
    EXPECT_EQ(vq::errorPacketAction(v, size, 6, false, 3), vq::ErrorAction_FailTransfer);
    std::string path = "/data/a.bin";
    EXPECT_EQ(vq::errorPacketFailureText(v, &path), "Unknown error: disk on fire (file: /data/a.bin)");
    // Without a path the file part is left out, although the packet still carries index 2.
    EXPECT_EQ(vq::errorPacketFailureText(v, nullptr), "Unknown error: disk on fire");

    u8 version[24];
    // The packet states version 6 and not the 5 passed in. It belongs to no session and names no
    // file, and its 24 bytes leave no room for a message.
    EXPECT_EQ(vq::writeVersionError(version, 5), 24u);
    ASSERT_TRUE(vq::parseErrorPacketHeader(version, 24, &v));
    EXPECT_EQ(v.version, 6);
    EXPECT_EQ(v.sessionId, 0);
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.fileIndex, ~0ull);
}

TEST(ErrorPacket, SenderActionsInOrder) {
    LogCapture log(w4::LogLevel_Error | w4::LogLevel_Warning | w4::LogLevel_DebugError,
                   LogCapture::Add);
    u8 buf[64];
    vq::ErrorPacketView v;
    // The counters keep adding up over all the calls below, so the helper compares values from
    // before and after instead of reading totals.
    vq::NetCounters counters;
    // The action, and what it counted.
    auto action = [&](u8 code, u8 flags, u64 index, u32 datagram, u8 version = 6) {
        // The datagram size is a separate argument from the written size, so a case can pretend
        // that more bytes arrived than the header accounts for.
        u32 size = vq::writeErrorPacket(buf, sizeof buf, version, 1, code, flags, index, 0, nullptr, 0);
        EXPECT_TRUE(vq::parseErrorPacketHeader(buf, size, &v, &counters));
        // Taken after parsing, so the differences show only what errorPacketAction itself counted.
        const u64 before[] = {counters.get(vq::NetCounter_ErrorPacketVersionIgnored),
                              counters.get(vq::NetCounter_ErrorPacketBadMessageSize),
                              counters.get(vq::NetCounter_ErrorPacketBadFileIndex)};
        const vq::ErrorPacketAction a = vq::errorPacketAction(v, datagram, 6, true, 10, &counters);
        const u64 counted[] = {counters.get(vq::NetCounter_ErrorPacketVersionIgnored) - before[0],
                               counters.get(vq::NetCounter_ErrorPacketBadMessageSize) - before[1],
                               counters.get(vq::NetCounter_ErrorPacketBadFileIndex) - before[2]};
        return std::make_pair(a, std::vector<u64>(counted, counted + 3));
    };
    using Counted = std::vector<u64>;
    const Counted none = {0, 0, 0};
    EXPECT_EQ(action(1, 0, ~0ull, 24), std::make_pair(vq::ErrorAction_RestartSession, none));
    EXPECT_EQ(action(15, 0, ~0ull, 24), std::make_pair(vq::ErrorAction_ResetTransfer, none));
    // Code 0 is judged by the version in the packet: the receiver's own version 6 makes the
    // complaint meaningless, so it is ignored and counted, while version 5 fails the transfer.
    EXPECT_EQ(action(0, 0, ~0ull, 24, 6),
              std::make_pair(vq::ErrorAction_IgnoreVersionError, Counted{1, 0, 0}));
    EXPECT_EQ(action(0, 0, ~0ull, 24, 5), std::make_pair(vq::ErrorAction_FailTransfer, none));
    // Index 3 is valid here, so the one stray byte alone causes the result: 24 bytes plus an empty
    // message is not 25.
    EXPECT_EQ(action(9, 2, 3, 25),
              std::make_pair(vq::ErrorAction_IgnoreMessageSize, Counted{0, 1, 0}));
    // With 10 files the valid indexes are 0 to 9, so 10 is dropped and 9 below fails its file.
    EXPECT_EQ(action(9, 2, 10, 24),
              std::make_pair(vq::ErrorAction_DropBadFileIndex, Counted{0, 0, 1}));
    EXPECT_EQ(action(9, 2, 9, 24), std::make_pair(vq::ErrorAction_FileFailed, none));
    // ~0 is not treated as a bad index. No file is named, so the whole transfer fails despite the
    // per-file flag.
    EXPECT_EQ(action(9, 2, ~0ull, 24), std::make_pair(vq::ErrorAction_FailTransfer, none));
    EXPECT_EQ(counters.get(vq::NetCounter_ErrorPacketBadSize), 0u);
}

TEST(ErrorPacket, ReadErrorAcksSplitAndIndexCheck) {
    std::vector<u64> files(200);
    for (u32 i = 0; i < 200; ++i)
        files[i] = i;
    u8 buf[1200];
    u32 taken = 0, sent = 0, packets = 0;
    while (sent < files.size()) {
        // Each call packs as many indexes as fit and reports the number in taken, from which the
        // next call goes on. The first packet holds (1200 - 24) / 8 = 147 of them.
        u32 size = vq::writeReadErrorAck(buf, 1200, 6, 4, 0, files.data() + sent,
                                         static_cast<u32>(files.size()) - sent, &taken);
        vq::ErrorPacketView v;
        ASSERT_TRUE(vq::parseErrorPacketHeader(buf, size, &v));
        EXPECT_EQ(v.code, vq::ErrorCode_Internal);
        EXPECT_EQ(v.flags, vq::ErrorFlag_FileIndexList);
        ASSERT_EQ(vq::errorPacketAction(v, size, 6, true, 200), vq::ErrorAction_ReadErrorAcks);
        // Continuing from sent shows that no index is lost or repeated where the list is split.
        for (u32 i = 0; i < v.fileIndexCount(); ++i)
            EXPECT_EQ(v.fileIndexAt(i), sent + i);
        sent += taken;
        ++packets;
    }
    EXPECT_EQ(packets, 2u);  // 147 + 53

    // One index outside the transfer makes the whole list suspect.
    files[5] = 200;
    u32 size = vq::writeReadErrorAck(buf, 1200, 6, 4, 0, files.data(), 10, &taken);
    vq::ErrorPacketView v;
    ASSERT_TRUE(vq::parseErrorPacketHeader(buf, size, &v));
    // The file count of 200 allows indexes up to 199, so the nine good entries are dropped along
    // with the 200.
    EXPECT_EQ(vq::errorPacketAction(v, size, 6, true, 200), vq::ErrorAction_DropBadFileIndex);
    // With per-file handling off the same packet fails the transfer like any error.
    EXPECT_EQ(vq::errorPacketAction(v, size, 6, false, 200), vq::ErrorAction_FailTransfer);
}

TEST(PerFileReports, WriteAndParse) {
    u8 buf[1200];
    const char text[] = "permission denied";
    u32 size = vq::writeReadErrorReport(buf, 1200, 6, 2, 77, 13, 5,
                                        reinterpret_cast<const u8*>(text), sizeof text - 1);
    EXPECT_EQ(size, 24 + sizeof text - 1);
    vq::ReadErrorReportView r;
    // The third argument is the file count, against which the index is checked: 5 is the last
    // valid index of 6 files.
    ASSERT_TRUE(vq::parseReadErrorReport(buf, size, 6, &r));
    EXPECT_EQ(r.code, 13u);
    EXPECT_EQ(r.fileIndex, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.message), r.messageLength), text);
    EXPECT_FALSE(vq::parseReadErrorReport(buf, size, 5, &r));  // index 5 of 5 files

    std::string big(1500, 'x');
    size = vq::writeReadErrorReport(buf, 1182, 6, 2, 77, 1, 0,
                                    reinterpret_cast<const u8*>(big.data()), 1500);
    EXPECT_EQ(size, 1182u);

    std::vector<u64> files(300, 1);
    u32 taken = 0;
    size = vq::writeWriteErrorAck(buf, 1200, 6, 2, 77, files.data(), 300, &taken);
    // This header is 12 bytes, not 24. 1188 / 8 rounds down to 148 indexes, giving 1196 bytes with
    // 4 left unused. Equal indexes are not merged.
    EXPECT_EQ(taken, (1200u - 12) / 8);
    EXPECT_EQ(size, 12 + 8 * taken);
    vq::WriteErrorAckView w;
    ASSERT_TRUE(vq::parseWriteErrorAck(buf, size, 2, &w));
    EXPECT_EQ(w.count, taken);
    EXPECT_EQ(w.fileIndexAt(taken - 1), 1u);
}

// --- Manifest stream. -----------------------------------------------------------------------

std::string sampleManifest() {
    std::string text = "{\"files\": [";
    for (int i = 0; i < 500; ++i)
        text += "{\"path\": \"dir/file" + std::to_string(i) + ".bin\", \"size\": 1234},";
    // Every entry above ends in a comma, so an empty object closes the list and keeps the text
    // valid JSON.
    text += "{}]}";
    return text;
}

// A stream whose prefix states `stated` and whose body is `text` compressed.
std::vector<u8> streamStating(u32 stated, const std::string& text) {
    std::vector<u8> stream;
    EXPECT_TRUE(vq::encodeManifestStream(text, &stream));
    // Only the 4-byte length prefix is overwritten. The compressed body stays intact, so a decode
    // failure comes from the mismatch between the two.
    vq::storeLe32(stream.data(), stated);
    return stream;
}

TEST(ManifestStream, RoundTrip) {
    std::string text = sampleManifest();
    std::vector<u8> stream;
    ASSERT_TRUE(vq::encodeManifestStream(text, &stream));
    EXPECT_EQ(vq::loadLe32(stream.data()), text.size());
    EXPECT_LT(stream.size(), text.size());

    // The body is plain zlib: zlib's own uncompress reads it back.
    std::vector<u8> plain(text.size());
    // uncompress reads this as the room available and stores the real length in it.
    uLongf plainSize = plain.size();
    ASSERT_EQ(uncompress(plain.data(), &plainSize, stream.data() + 4, stream.size() - 4), Z_OK);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), text);

    std::string back;
    ASSERT_EQ(vq::decodeManifestStream(stream.data(), stream.size(), &back), vq::ManifestStream_Ok);
    EXPECT_EQ(back, text);

    // The stream and the output still hold the earlier manifest, so this also shows that both are
    // replaced and not appended to.
    ASSERT_TRUE(vq::encodeManifestStream("", &stream));
    ASSERT_EQ(vq::decodeManifestStream(stream.data(), stream.size(), &back), vq::ManifestStream_Ok);
    EXPECT_EQ(back, "");
}

TEST(ManifestStream, StatedSizesAreBounded) {
    EXPECT_FALSE(vq::isAcceptableManifestStreamSize(0));
    EXPECT_TRUE(vq::isAcceptableManifestStreamSize(1));
    // The limit of 64 MiB is inclusive. It is separate from the 1 GiB bound that decoding puts on
    // the stated text length.
    EXPECT_TRUE(vq::isAcceptableManifestStreamSize(64ull << 20));
    EXPECT_FALSE(vq::isAcceptableManifestStreamSize((64ull << 20) + 1));
    EXPECT_FALSE(vq::isAcceptableManifestStreamSize(0xFFFFFFFFull));
}

TEST(ManifestStream, DecodeFailures) {
    LogCapture log(w4::LogLevel_Error | w4::LogLevel_Warning | w4::LogLevel_DebugError,
                   LogCapture::Add);
    std::string text = sampleManifest();
    std::string out = "stale";
    // 99 is not a zlib result, so the checks below can only pass if the decoder stored one.
    // Likewise "stale" shows that a failure empties the output.
    int zlib = 99;

    // Three bytes cannot hold the 4-byte length prefix.
    const u8 tiny[3] = {1, 0, 0};
    EXPECT_EQ(vq::decodeManifestStream(tiny, 3, &out), vq::ManifestStream_InvalidSize);
    EXPECT_TRUE(log.contains("Session error: Manifest has an invalid size."));
    EXPECT_EQ(out, "");

    // Stated length one short and one long of the real text.
    u32 n = static_cast<u32>(text.size());
    std::vector<u8> s = streamStating(n - 1, text);
    EXPECT_EQ(vq::decodeManifestStream(s.data(), s.size(), &out, &zlib), vq::ManifestStream_Decompress);
    // One byte short, the output is full before the compressed data ends, which zlib reports as
    // Z_BUF_ERROR (-5).
    EXPECT_EQ(zlib, Z_BUF_ERROR);
    EXPECT_TRUE(log.contains("Session error: Manifest failed to decompress: -5."));
    s = streamStating(n + 1, text);
    EXPECT_EQ(vq::decodeManifestStream(s.data(), s.size(), &out, &zlib), vq::ManifestStream_Decompress);
    // Here zlib itself has no complaint, and only the length comparison fails. Callers must
    // therefore go by the returned status and not by the zlib code.
    EXPECT_EQ(zlib, Z_OK);

    // A truncated and a corrupted body.
    s = streamStating(n, text);
    EXPECT_EQ(vq::decodeManifestStream(s.data(), s.size() - 10, &out, &zlib),
              vq::ManifestStream_Decompress);
    // Bytes 0 to 3 are the prefix and 4 and 5 the zlib header, so this damages the first byte of
    // the deflate data.
    s[6] ^= 0xFF;
    EXPECT_EQ(vq::decodeManifestStream(s.data(), s.size(), &out, &zlib), vq::ManifestStream_Decompress);
    // Code 1 is the one that restarts the session in SenderActionsInOrder, whereas a manifest that
    // is too large maps to ErrorCode_InvalidManifest.
    EXPECT_EQ(vq::manifestStreamErrorCode(vq::ManifestStream_Decompress), 1);
}

TEST(ManifestStream, InflatedTextIsBounded) {
    LogCapture log(w4::LogLevel_Error | w4::LogLevel_Warning | w4::LogLevel_DebugError,
                   LogCapture::Add);
    std::string out;
    // Beyond 1 GiB the transfer fails as an invalid manifest before anything is inflated.
    std::vector<u8> s = streamStating((1u << 30) + 1, "{}");
    EXPECT_EQ(vq::decodeManifestStream(s.data(), s.size(), &out), vq::ManifestStream_TooLarge);
    EXPECT_EQ(vq::manifestStreamErrorCode(vq::ManifestStream_TooLarge), vq::ErrorCode_InvalidManifest);

    // Stating 1 GiB over a small text allocates with the data, not with the claim.
    s = streamStating(1u << 30, sampleManifest());
    EXPECT_EQ(vq::decodeManifestStream(s.data(), s.size(), &out), vq::ManifestStream_Decompress);
    // Capacity is checked because a string emptied after a failure can still hold its memory,
    // which its size would not show.
    EXPECT_LT(out.capacity(), 1u << 20);

    // A highly compressible text longer than its stated length stops at the stated length.
    std::string zeros(8u << 20, '\0');
    s = streamStating(1000, zeros);
    // 8 MiB packed into under 64 KiB expands more than 128 times, so the size of the stream says
    // little about the memory that decoding could need.
    EXPECT_LT(s.size(), 64u << 10);
    EXPECT_EQ(vq::decodeManifestStream(s.data(), s.size(), &out), vq::ManifestStream_Decompress);
    // Inflating everything before comparing lengths would have needed 8 MiB here, well over this
    // bound.
    EXPECT_LT(out.capacity(), 1u << 20);
}

} // namespace

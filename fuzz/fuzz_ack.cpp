// A datagram arriving at a sender connection from its destination: the intake checks, then the
// ack parser and what the sender derives from an ack (ranges, rate samples, transfer checksums),
// or the ping response parser.
//
// Input: u32 block count of the transfer's file stream, then the datagram.
//
// Invariants: a parsed ack's body and ranges lie inside the datagram; its common part writes
// back out and reads again to the same fields; range and checksum checks never fail a check.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "server/net/acks.h"
#include "server/net/block.h"
#include "server/net/packetcheck.h"

namespace {

void checkSameHeader(const vq::AckHeader& a, const vq::AckHeader& b) {
    QV_FUZZ_CHECK(a.version == b.version);
    QV_FUZZ_CHECK(a.type == b.type);
    QV_FUZZ_CHECK(a.ready == b.ready);
    QV_FUZZ_CHECK(a.sessionId == b.sessionId);
    QV_FUZZ_CHECK(a.echoedTimestamp == b.echoedTimestamp);
    QV_FUZZ_CHECK(a.delay == b.delay);
    QV_FUZZ_CHECK(a.rate.count == b.rate.count);
    QV_FUZZ_CHECK(a.rate.exp == b.rate.exp);
    QV_FUZZ_CHECK(std::memcmp(&a.limit, &b.limit, sizeof a.limit) == 0);
}

void useAck(const vq::AckView& ack, const u8* data, u32 length, u32 blockCount) {
    if (ack.header.type == vq::AckBusy) {
        QV_FUZZ_CHECK(ack.hasBusyProgress == (length >= vq::BusyAckSize));
        return;
    }
    QV_FUZZ_CHECK(ack.headerSize == vq::AckHeaderSize || ack.headerSize == vq::AckHeaderSizeWithLimit);
    QV_FUZZ_CHECK(ack.body >= data + ack.headerSize && ack.body + ack.bodyLength == data + length);
    QV_FUZZ_CHECK(ack.header.rate.exp <= vq::AckRecvRateExpMaxValue);
    QV_FUZZ_CHECK(ack.header.delay <= vq::AckDelayUnknown);
    QV_FUZZ_CHECK(ack.header.rate.count < vq::AckRecvRateCountLimit);
    QV_FUZZ_CHECK(ack.hasLimit() ? ack.header.limit >= 0.0f : ack.header.limit == -1.0f);

    // The common part as the receiver would write it reads back the same.
    u8 again[vq::AckHeaderSizeWithLimit + 16] = {};
    vq::AckHeader header = ack.header;
    const u32 size = vq::writeAckHeader(again, header);
    QV_FUZZ_CHECK(size == header.encodedSize());
    // Type 1 carries the instance id and type 2 with bit 3 the checkpoint value.
    u32 extra = 0;
    if (header.type == vq::AckManifestRanges)
        extra = 8;
    else if (header.type == vq::AckFileRanges && header.checkpoint)
        extra = 4;
    vq::AckView reread;
    QV_FUZZ_CHECK(vq::parseAck(again, size + extra, &reread) == vq::AckParse_Ok);
    checkSameHeader(header, reread.header);

    vq::AckSampler sampler;
    for (u64 now : {0ull, 1000000ull, 0x100000000ull + 5}) {
        vq::AckRateSample sample = sampler.sample(ack, now, 0);
        QV_FUZZ_CHECK(std::isfinite(sample.recvRateBytesPerSecond));
        QV_FUZZ_CHECK(sample.recvRateBytesPerSecond >= 0);
        QV_FUZZ_CHECK(sample.hasLimit == ack.hasLimit());
    }

    if (ack.header.type == vq::AckTransferComplete) {
        vq::BlockChecksum groups[vq::AckTransferComplete_MaxChecksums];
        for (u32 g = 0; g < vq::AckTransferComplete_MaxChecksums; ++g)
            groups[g] = vq::BlockChecksum{g * 2654435761u, g};
        vq::TransferChecksumResult result =
            vq::checkTransferCompleteChecksums(ack, groups, blockCount);
        QV_FUZZ_CHECK(vq::transferChecksumNote(result) != nullptr);
        return;
    }
    QV_FUZZ_CHECK(ack.bodyLength == ack.rangeCount() * vq::AckRangeSize);
    for (u32 i = 0; i < ack.rangeCount(); ++i) {
        vq::BlockRange range = ack.rangeAt(i);
        if (vq::isValidAckRange(range, blockCount)) {
            QV_FUZZ_CHECK(range.startBlock <= range.endBlock && range.endBlock < blockCount);
            // A valid range names blocks whose checksum groups exist.
            vq::ackTransferCompleteChecksumIndex(range.startBlock, blockCount);
            vq::ackTransferCompleteChecksumIndex(range.endBlock, blockCount);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    qvfuzz::InputReader in(data, size);
    const u32 blockCount = in.u32Field();
    const u32 length = static_cast<u32>(std::min<size_t>(in.remaining(), vq::ReceiveBufferSize));
    std::unique_ptr<u8[]> datagram(new u8[length]);
    if (length > 0)
        std::memcpy(datagram.get(), in.rest(), length);

    const vq::NetAddress destination(0x7F000001u, 8886);
    vq::SenderIntakeResult intake =
        vq::checkSenderDatagram(datagram.get(), length, destination, destination);
    QV_FUZZ_CHECK(vq::checkSenderDatagram(datagram.get(), length, vq::NetAddress(0x7F000001u, 1),
                                          destination) == vq::SenderIntake_Ignored);
    if (intake != vq::SenderIntake_Accepted)
        return 0;
    QV_FUZZ_CHECK(length >= 4);
    const u8 type = datagram[1] & vq::PacketTypeMask;
    if (type == vq::AckError)
        return 0;  // fuzz_errorpacket reads those
    if (type == vq::AckPing) {
        vq::PingResponseView response;
        if (vq::parsePingResponse(datagram.get(), length, &response) &&
            response.answered.name != nullptr) {
            const u8* end = datagram.get() + length;
            const u8* name = reinterpret_cast<const u8*>(response.answered.name);
            QV_FUZZ_CHECK(name > datagram.get() && name < end);
            QV_FUZZ_CHECK(std::memchr(name, 0, static_cast<size_t>(end - name)) != nullptr);
            QV_FUZZ_CHECK(response.answered.entries + response.answered.entriesLength == end);
            size_t seen = 0;
            response.answered.forEachEntry([&](const char* entry) {
                seen += std::strlen(entry) + 1;
            });
            QV_FUZZ_CHECK(seen == response.answered.entriesLength);
        }
        return 0;
    }

    vq::AckView ack;
    vq::AckParseResult parsed = vq::parseAck(datagram.get(), length, &ack);
    if (parsed == vq::AckParse_Ok)
        useAck(ack, datagram.get(), length, blockCount);
    return 0;
}

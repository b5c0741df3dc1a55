/*
 * Builds and reads the binary acknowledgment packets a receiver sends back, and derives from them
 * what the sender needs. The writers put a shared header first, then block ranges, a progress pair
 * or per-group checksums; parseAck undoes this into an AckView whose body points into the packet.
 * Range bodies are only checked for whole entries there, so each range still has to pass
 * isValidAckRange before use. AckSampler turns headers into round-trip and rate samples and
 * remembers the last echoed timestamp between calls. Checksum groups are cut from the block count
 * alone, so both ends must use the same count.
 */
#include "server/net/acks.h"

#include <algorithm>

#include "arch/log.h"

namespace vq {

u32 ackRecvRateMultiplier(u32 exp) {
    QV_CHECK_FATAL(exp <= AckRecvRateExpMaxValue);
    static constexpr u32 kMultipliers[AckRecvRateExpMaxValue + 1] = {1, 16, 128, 1024};
    return kMultipliers[exp & 3];
}

// Tries the finest unit first, so precision is lost only when the count would not fit. Rounding is
// to the nearest unit: 1000 bytes in units of 16 give (1000 + 8) / 16 = 63. With a unit of 1 the
// count is exact, so a small non-zero amount never rounds to 0.
AckRecvRate ackRecvRateFromBytes(u64 bytesInWindow) {
    for (u32 e = 0; e <= AckRecvRateExpMaxValue; ++e) {
        u64 m = ackRecvRateMultiplier(e);
        u64 count = (bytesInWindow + m / 2) / m;
        if (count < AckRecvRateCountLimit)
            return AckRecvRate{static_cast<u32>(count), static_cast<u8>(e)};
    }
    // A count of 0 would read as "nothing received": report the most the word can say.
    return AckRecvRate{AckRecvRateCountLimit - 1, static_cast<u8>(AckRecvRateExpMaxValue)};
}

// Rounds half up, so 1499 gives 1 and 1500 gives 2; working on quotient and remainder avoids an
// overflow from adding 500 first. Delays too long for the field become AckDelayUnknown, from which
// AckSampler takes no round trip.
u32 ackDelayFromMicros(u64 micros) {
    u64 ms = micros / 1000 + (micros % 1000 >= 500 ? 1 : 0);
    return ms >= AckDelayUnknown - 1 ? AckDelayUnknown : static_cast<u32>(ms);
}

u32 ackTransferCompleteChecksumCount(u32 blockCount) {
    return std::min(blockCount, AckTransferComplete_MaxChecksums);
}

namespace {

// ceil(blockCount / 128) without overflowing 32 bits.
inline u32 blocksPerGroup(u32 blockCount) {
    return blockCount / AckTransferComplete_MaxChecksums +
           (blockCount % AckTransferComplete_MaxChecksums != 0 ? 1 : 0);
}

} // namespace

// Groups are equal runs of blocks, the last possibly shorter. With 300 blocks a group holds 3, so
// block 299 falls in group 99. An empty transfer has no groups, so any call with a blockCount of 0
// trips the check.
u32 ackTransferCompleteChecksumIndex(u32 block, u32 blockCount) {
    u32 n = blocksPerGroup(blockCount);
    u32 index = n == 0 ? 0 : block / n;
    QV_CHECK_FATAL(index < ackTransferCompleteChecksumCount(blockCount));
    return index;
}

// The inverse of ackTransferCompleteChecksumIndex, with both ends inclusive. Rounding the group
// size up can leave high groups without blocks: 129 blocks make groups of 2, group 64 is cut to
// [128,128], and group 65 would start at 130, so the answer is false although the range is still
// written.
bool ackTransferCompleteChecksumRange(u32 group, u32 blockCount, BlockRange* range) {
    u64 n = blocksPerGroup(blockCount);
    u64 first = group * n;
    u64 last = first + n - 1;
    bool used = first < blockCount;
    if (used)
        last = std::min<u64>(last, blockCount - 1);
    range->startBlock = static_cast<u32>(first);
    range->endBlock = static_cast<u32>(last);
    return used;
}

u32 writeAckHeader(u8* out, const AckHeader& h) {
    bool limit = h.carriesLimit();
    u8 b1 = static_cast<u8>(h.type & PacketTypeMask);
    // Only a file-range ack has a checkpoint value after its header, so the flag is dropped for
    // other types even if the caller set it.
    if (h.checkpoint && h.type == AckFileRanges)
        b1 |= PacketFlag_Checkpoint;
    b1 |= static_cast<u8>((h.rate.exp & 3) << PacketFlag_RecvRateExpShift);
    if (limit)
        b1 |= PacketFlag_RecvRateLimit;
    if (h.ready)
        b1 |= PacketFlag_Ready;
    out[0] = h.version;
    out[1] = b1;
    storeLe16(out + 2, h.sessionId);
    storeLe32(out + 4, h.echoedTimestamp);
    // Delay and receive count share one word, the delay in the low 11 bits where readAck masks it
    // out.
    storeLe32(out + 8, ackRecvRateWord(h.delay, h.rate.count));
    if (!limit)
        return AckHeaderSize;
    storeLeF32(out + 12, h.limit);
    return AckHeaderSizeWithLimit;
}

// The header and fixed fields are written once and stay in the buffer; each further packet
// overwrites only the ranges behind them. The sender must therefore be done with the buffer when
// sendAck returns. All packets of one call carry the same echoed timestamp.
BlockAckSummary writeBlockAcks(u8* buffer, u32 capacity, AckHeader header, u64 instanceId,
                               u32 checkpointValue, AckRangeSource& ranges,
                               AckPacketSender& sender) {
    if (header.type == AckManifestRanges) {
        header.ready = true;
        header.checkpoint = false;
    } else {
        header.type = AckFileRanges;
    }
    u32 fixed = writeAckHeader(buffer, header);
    if (header.type == AckManifestRanges) {
        storeLe64(buffer + fixed, instanceId);
        fixed += 8;
    } else if (header.checkpoint) {
        storeLe32(buffer + fixed, checkpointValue);
        fixed += 4;
    }
    // Guarantees that an empty packet has room for at least one range before it counts as full.
    QV_CHECK_FATAL(capacity >= fixed + AckRangeSize + AckPacketFillMargin);

    // A packet is sent once its size reaches this mark. The last range may start just below it and
    // end beyond, inside the margin.
    const u32 full = capacity - AckPacketFillMargin;
    BlockAckSummary summary;
    u32 size = fixed;
    BlockRange range;
    for (;;) {
        // Tested only between packets: after the first, another is opened only while fresh ranges
        // remain. A packet already begun takes whatever the source still hands out.
        if (size == fixed && summary.packets > 0 && !ranges.hasFreshRanges())
            break;
        if (!ranges.nextRange(&range))
            break;
        storeLe32(buffer + size, range.startBlock);
        storeLe32(buffer + size + 4, range.endBlock);
        size += AckRangeSize;
        ++summary.ranges;
        if (size >= full) {
            sender.sendAck(buffer, size);
            size = fixed;
            if (++summary.packets == AckMaxPacketsPerAck)
                break;
        }
    }
    // Sends the partly filled last packet. With no ranges at all one packet still goes out,
    // because its header carries the timestamp, delay and rate.
    if (size > fixed || summary.packets == 0) {
        sender.sendAck(buffer, size);
        ++summary.packets;
    }
    return summary;
}

// Scales both numbers to 16 bits while keeping their proportion. For 50000 of 200000 the result is
// 50000 * 65535 / 200000 = 16383 of 65535; smaller totals pass unchanged. The product is formed in
// 128 bits since done may use all 64.
void busyAckProgress(u64 done, u64 total, u16* doneOut, u16* totalOut) {
    done = std::min(done, total);
    if (total == 0) {
        *doneOut = 0;
        *totalOut = 0;
    } else if (total >= 0xFFFF) {
        *doneOut = static_cast<u16>(static_cast<unsigned __int128>(done) * 0xFFFF / total);
        *totalOut = 0xFFFF;
    } else {
        *doneOut = static_cast<u16>(done);
        *totalOut = static_cast<u16>(total);
    }
}

u32 writeBusyAck(u8* out, u8 version, u16 sessionId, u64 done, u64 total) {
    u16 d, t;
    busyAckProgress(done, total, &d, &t);
    out[0] = version;
    out[1] = AckBusy | PacketFlag_Ready;
    storeLe16(out + 2, sessionId);
    out[4] = 0;
    out[5] = 0;
    storeLe16(out + 6, d);
    storeLe16(out + 8, t);
    return BusyAckSize;
}

// The body is a format byte followed by one 4-byte digest per group, in group order. Without
// checksums it stays empty, which the reading side reports as TransferChecksum_Absent. The output
// needs room for the header plus 1 + 4 * groupCount bytes.
u32 writeTransferCompleteAck(u8* out, AckHeader header, bool withChecksums,
                             const BlockChecksum* groups, u32 groupCount, u8 format) {
    header.type = AckTransferComplete;
    header.ready = true;
    header.checkpoint = false;
    u32 size = writeAckHeader(out, header);
    if (!withChecksums)
        return size;
    QV_CHECK_FATAL(groupCount <= AckTransferComplete_MaxChecksums);
    out[size++] = format;
    for (u32 i = 0; i < groupCount; ++i, size += 4)
        storeLe32(out + size, blockChecksumDigest(groups[i]));
    return size;
}

namespace {

// Fills the view step by step, so after a failure it may be partly set. The body is not copied:
// the packet must outlive the view.
[[nodiscard]] AckParseResult readAck(const u8* data, u32 length, AckView* out) {
    *out = AckView{};
    if (length < 4) {
        QV_LOG_DEBUG_ERROR("Bad packet size: %d", static_cast<int>(length));
        return AckParse_BadSize;
    }
    u8 b1 = data[1];
    AckHeader& h = out->header;
    h.version = data[0];
    h.type = b1 & PacketTypeMask;
    h.sessionId = loadLe16(data + 2);
    h.ready = (b1 & PacketFlag_Ready) != 0;

    switch (h.type) {
    case AckBusy:
        // A busy ack too short for the progress fields is still accepted, with hasBusyProgress
        // left unset.
        if (length >= BusyAckSize) {
            out->hasBusyProgress = true;
            out->busyStatus = data[4];
            out->busyDone = loadLe16(data + 6);
            out->busyTotal = loadLe16(data + 8);
        }
        return AckParse_Ok;
    case AckManifestRanges:
    case AckFileRanges:
    case AckTransferComplete:
        break;
    default:
        return AckParse_UnexpectedType;
    }

    // The limit bit counts only for the current protocol version; for another, the body starts
    // right after the shorter header.
    bool limit = (b1 & PacketFlag_RecvRateLimit) != 0 && h.version == ProtocolVersion;
    u32 headerSize = limit ? AckHeaderSizeWithLimit : AckHeaderSize;
    if (length < headerSize) {
        QV_LOG_DEBUG_ERROR("Bad packet size: %d", static_cast<int>(length));
        return AckParse_BadSize;
    }
    out->headerSize = headerSize;
    h.checkpoint = (b1 & PacketFlag_Checkpoint) != 0;
    h.rate.exp = static_cast<u8>((b1 & PacketFlag_RecvRateExpMask) >> PacketFlag_RecvRateExpShift);
    h.echoedTimestamp = loadLe32(data + 4);
    u32 word = loadLe32(data + 8);
    h.delay = word & 0x7FF;
    h.rate.count = word >> AckDelayBits;
    h.limit = limit ? loadLeF32(data + 12) : -1.0f;
    if (!(h.limit >= 0.0f))
        h.limit = -1.0f;  // negative or NaN: no limit

    u32 pos = headerSize;
    if (h.type == AckManifestRanges) {
        // The header size was checked above, so this unsigned subtraction cannot wrap.
        if (length - pos < 8) {
            QV_LOG_DEBUG_ERROR("Bad packet size: %d", static_cast<int>(length));
            return AckParse_BadSize;
        }
        out->instanceId = loadLe64(data + pos);
        pos += 8;
    } else if (h.type == AckFileRanges && h.checkpoint) {
        if (length - pos < 4) {
            QV_LOG_DEBUG_ERROR("Bad packet size: %d", static_cast<int>(length));
            return AckParse_BadSize;
        }
        out->hasCheckpoint = true;
        out->checkpointValue = loadLe32(data + pos);
        pos += 4;
    }
    out->body = data + pos;
    out->bodyLength = length - pos;
    // Checksum bodies are exempt, as a format byte precedes their digests;
    // checkTransferCompleteChecksums tests their length.
    if (h.type != AckTransferComplete && out->bodyLength % AckRangeSize != 0)
        return AckParse_WrongRangeSize;
    return AckParse_Ok;
}

} // namespace

AckParseResult parseAck(const u8* data, u32 length, AckView* out, NetCounters* counters) {
    const AckParseResult result = readAck(data, length, out);
    NetCounters& record = NetCounters::orShared(counters);
    switch (result) {
    case AckParse_Ok:
        break;
    case AckParse_UnexpectedType:
        record.add(NetCounter_AckUnexpectedType);
        break;
    case AckParse_BadSize:
        record.add(NetCounter_AckBadSize);
        break;
    case AckParse_WrongRangeSize:
        QV_LOG_COUNTED(record, NetCounter_AckWrongRangeSize, w4::LogLevel_Error,
                       "Wrong packet size for an ack: %d", static_cast<int>(length));
        break;
    }
    return result;
}

// Both ends are inclusive, so [5,5] is one block. With a blockCount of 0 every range is refused.
bool isValidAckRange(const BlockRange& range, u64 blockCount, NetCounters* counters) {
    if (range.startBlock >= blockCount || range.endBlock >= blockCount ||
        range.startBlock > range.endBlock) {
        QV_LOG_COUNTED(NetCounters::orShared(counters), NetCounter_AckBadRange,
                       w4::LogLevel_Error, "Got bad ack [%u,%u]", range.startBlock,
                       range.endBlock);
        return false;
    }
    return true;
}

AckRateSample AckSampler::sample(const AckView& ack, u64 nowMicros, u64 baseTimeMicros) {
    AckRateSample s;
    const AckHeader& h = ack.header;
    // Repeats of the last echoed timestamp, such as the further packets of one writeBlockAcks
    // call, give no second round trip. An unknown delay leaves the timestamp unrecorded, so a
    // later ack echoing it can still be measured.
    if (h.delay < AckDelayUnknown && (!mHaveLast || h.echoedTimestamp != mLastEchoed)) {
        mHaveLast = true;
        mLastEchoed = h.echoedTimestamp;
        // The echoed value is the sender's clock truncated to 32 bits: subtract modulo 2^32.
        u32 roundTrip = static_cast<u32>(nowMicros - baseTimeMicros) - h.echoedTimestamp;
        u32 delayMicros = h.delay * 1000;
        // The delay is rounded to milliseconds and can exceed a very short round trip; subtracting
        // then would wrap. Otherwise 30000 microseconds elapsed with a delay of 10 give 20000.
        if (roundTrip > delayMicros) {
            s.hasRoundTrip = true;
            s.roundTripMicros = roundTrip - delayMicros;
        }
    }
    s.recvRateBytesPerSecond = ackRecvRateBytesPerSecond(h.rate.count, h.rate.exp);
    if (ack.hasLimit()) {
        s.hasLimit = true;
        s.limit = h.limit;
    }
    return s;
}

// The groups array must hold one entry per checksum for this blockCount. The length must match
// exactly: 300 blocks mean 128 digests and 513 bytes.
TransferChecksumResult checkTransferCompleteChecksums(const AckView& ack,
                                                      const BlockChecksum* groups,
                                                      u32 blockCount, NetCounters* counters) {
    if (transferCompleteFormat(ack) < 0)
        return TransferChecksum_Absent;
    NetCounters& record = NetCounters::orShared(counters);
    u32 count = ackTransferCompleteChecksumCount(blockCount);
    if (ack.bodyLength != 1 + 4 * count) {
        record.add(NetCounter_AckChecksumIncompatible);
        return TransferChecksum_Incompatible;
    }
    bool failed = false;
    for (u32 g = 0; g < count; ++g) {
        if (loadLe32(ack.body + 1 + 4 * g) == blockChecksumDigest(groups[g]))
            continue;
        failed = true;
        // Anyone who can spoof the receiver can send these: one line a second, all groups
        // of all acks together.
        u64 heldBack = 0;
        // The level is tested first, so that disabled logging does not use up the throttle's
        // allowance. The failure is already noted, so a suppressed line does not change the
        // result.
        if (!w4::isLogLevelEnabled(w4::LogLevel_Error) ||
            !record.lineAllowed(NetCounter_AckChecksumFailed, &heldBack))
            continue;
        // Below the group count no group is empty; the range is set either way.
        BlockRange range;
        (void)ackTransferCompleteChecksumRange(g, blockCount, &range);
        QV_LOG_ERROR("Integrity check failure: block range [%u-%u] has an incorrect checksum.%s",
                     range.startBlock, range.endBlock, w4::LogThrottle::suffix(heldBack).text);
    }
    if (failed)
        record.add(NetCounter_AckChecksumFailed);
    return failed ? TransferChecksum_Failed : TransferChecksum_Passed;
}

// Returns -1 for an empty body or a format byte above the known ones. The type is not checked, so
// pass only transfer-complete acks.
int transferCompleteFormat(const AckView& ack) {
    if (ack.bodyLength == 0 || ack.body[0] > TransferComplete_WholeSet)
        return -1;
    return ack.body[0];
}

const char* transferChecksumNote(TransferChecksumResult result) {
    switch (result) {
    case TransferChecksum_Partial:
        return ": integrity check passed (partial checksum since the transfer was resumed)";
    case TransferChecksum_Incompatible:
        return ": ignoring integrity checksums since incompatible data was received";
    case TransferChecksum_Passed:
        return ": integrity check passed";
    case TransferChecksum_Absent:
    case TransferChecksum_Failed:
        break;
    }
    return "";
}

} // namespace vq

// Transfer acknowledgements: block acks, busy acks and transfer-complete acks.
//
// Common part of block acks (types 1, 2) and transfer-complete acks (type 3):
//   offset  width  field
//   0       u8     protocol version (that of the sender's last packet)
//   1       u8     bits 0-2 type; bit 3 checkpoint value present (type 2); bits 4-5 receive-
//                  rate exponent e; bit 6 rate limit present; bit 7 ready
//   2       u16    session id
//   4       u32    echoed sender timestamp
//   8       u32    receive-rate word: bits 0-10 delay in ms (2047: unknown or too long),
//                  bits 11-31 count = bytes received in the last 2500 ms / multiplier(e)
//   12      f32    receive-rate limit; only with bit 6, which needs version 6
// Header: 12 bytes, 16 with the limit.
//
// Block ack, after the common part:
//   type 1:           u64 instance id of the receiving server
//   type 2 and bit 3: u32 checkpoint value
//   then ranges to the end of the datagram: {u32 first block; u32 last block (inclusive)}
//
// Transfer-complete ack, after the common part, only when the receiver keeps checksums:
//   u8 format, then one u32 per checksum group: the CRC-32C of {u32 crcSum; u32 crcXor}
//   format 0: the groups cover the blocks received since the session began (a resumed
//             session's kept blocks are missing from them); 1: every block of the set
//
// Busy ack (type 5), 10 bytes:
//   0 u8 version   1 u8 0x85   2 u16 session id   4 u8 status (0)   5 u8 0
//   6 u16 work done   8 u16 work total
//
// Writers fill caller-owned buffers and parsers point into the datagram: nothing here
// allocates. All functions may be called from any thread; the objects belong to one engine.
// The readers count what they refuse on the sender socket's counters record (netcounters.h;
// none given: the shared record) and write each refusal's line at most once a second.
#pragma once

#include <string>

#include "arch/types.h"
#include "server/net/block.h"
#include "server/net/netcounters.h"
#include "server/net/protocol.h"

namespace vq {

constexpr u32 AckHeaderSize = 12;
constexpr u32 AckHeaderSizeWithLimit = 16;
constexpr u32 BusyAckSize = 10;
constexpr u32 AckRangeSize = 8;

constexpr u32 AckDelayBits = 11;
constexpr u32 AckDelayUnknown = 2047;
constexpr u32 AckRecvRateCountLimit = 1u << 21;  // counts stay below this
constexpr u32 AckRecvRateWindowMs = 2500;
constexpr u32 AckRecvRateExpMaxValue = 3;

constexpr u32 AckTransferComplete_MaxChecksums = 128;
constexpr u32 AckMaxPacketsPerAck = 100;
// A block ack packet is sent once it reaches the capacity less this margin.
constexpr u32 AckPacketFillMargin = 9;

// --- Receive-rate word. ---------------------------------------------------------------------

// 1, 16, 128, 1024 for e = 0..3; a larger e is a fatal assertion.
u32 ackRecvRateMultiplier(u32 exp);

struct AckRecvRate {
    u32 count = 0;
    u8 exp = 0;
};
// The smallest e whose rounded-half-up count stays below 2^21; count 2^21 - 1 with e 3 (the
// largest rate the word holds) when none does.
AckRecvRate ackRecvRateFromBytes(u64 bytesInWindow);
// Milliseconds since the session's last packet, rounded; 2047 from 2046 ms on.
u32 ackDelayFromMicros(u64 micros);
inline u32 ackRecvRateWord(u32 delay, u32 count) { return (delay & 0x7FF) | (count << AckDelayBits); }
inline double ackRecvRateBytesPerSecond(u32 count, u8 exp) {
    return static_cast<double>(count) * ackRecvRateMultiplier(exp) / 2.5;
}

// --- Checksum groups of the file stream. ----------------------------------------------------

// min(blockCount, 128).
u32 ackTransferCompleteChecksumCount(u32 blockCount);
// block / ceil(blockCount / 128); a result outside the groups is a fatal assertion.
u32 ackTransferCompleteChecksumIndex(u32 block, u32 blockCount);
// The blocks of a group; false for an empty group behind the last used one, whose range is
// then the span it would cover.
[[nodiscard]] bool ackTransferCompleteChecksumRange(u32 group, u32 blockCount, BlockRange* range);

// --- The common part. -----------------------------------------------------------------------

struct AckHeader {
    u8 version = ProtocolVersion;
    u8 type = AckFileRanges;
    bool checkpoint = false;  // type 2: a checkpoint value follows
    bool ready = true;
    u16 sessionId = 0;
    u32 echoedTimestamp = 0;
    u32 delay = AckDelayUnknown;
    AckRecvRate rate;
    float limit = -1.0f;  // negative: no limit in force

    // Whether the limit goes on the wire (version 6 and a limit of 0 or more).
    bool carriesLimit() const { return version == ProtocolVersion && limit >= 0.0f; }
    u32 encodedSize() const { return carriesLimit() ? AckHeaderSizeWithLimit : AckHeaderSize; }
};

// Writes the common part; returns its size.
u32 writeAckHeader(u8* out, const AckHeader& header);

// --- Block acks. ----------------------------------------------------------------------------

// The ranges a block ack reports, in the order they go out: never-acked ranges, then those
// acked once, then those acked twice or more. Implemented by the receiver's range tracker.
class AckRangeSource {
public:
    virtual ~AckRangeSource() = default;
    // Takes the next range into the packet being built, which is always sent; the source
    // moves it to its next report level. False when no range is left.
    [[nodiscard]] virtual bool nextRange(BlockRange* range) = 0;
    // True while a range acked fewer than two times is left.
    virtual bool hasFreshRanges() const = 0;
};

class AckPacketSender {
public:
    virtual ~AckPacketSender() = default;
    virtual void sendAck(const u8* data, u32 length) = 0;
};

struct BlockAckSummary {
    u32 packets = 0;
    u32 ranges = 0;
};

// Builds and sends the packets of one block ack in `buffer` (capacity bytes, the session's
// datagram capacity). header.type picks type 1 (instanceId follows; ready forced on) or
// type 2 (checkpointValue follows when header.checkpoint). At most 100 packets; no second
// packet is begun for ranges acked twice alone; with no ranges the common part goes alone.
BlockAckSummary writeBlockAcks(u8* buffer, u32 capacity, AckHeader header, u64 instanceId,
                               u32 checkpointValue, AckRangeSource& ranges,
                               AckPacketSender& sender);

// --- Busy and transfer-complete acks. -------------------------------------------------------

// Scales file-creation progress to 16 bits: total 0 gives 0/0; a total of 65535 or more gives
// floor(done / total * 65535) of 65535; otherwise both as they are.
void busyAckProgress(u64 done, u64 total, u16* doneOut, u16* totalOut);
u32 writeBusyAck(u8* out, u8 version, u16 sessionId, u64 done, u64 total);

// Checksum formats of the transfer-complete ack.
enum TransferCompleteFormat : u8 {
    TransferComplete_SinceSessionStart = 0,
    TransferComplete_WholeSet = 1,
};

// Writes a transfer-complete ack; with checksums, the format byte and one digest per group.
// Needs AckHeaderSizeWithLimit + 1 + 4 * 128 bytes at most.
u32 writeTransferCompleteAck(u8* out, AckHeader header, bool withChecksums,
                             const BlockChecksum* groups, u32 groupCount,
                             u8 format = TransferComplete_SinceSessionStart);

// --- Reading acks (sender). -----------------------------------------------------------------

struct AckView {
    AckHeader header;        // limit negative when absent
    u32 headerSize = 0;
    u64 instanceId = 0;      // type 1
    bool hasCheckpoint = false;
    u32 checkpointValue = 0; // type 2 with bit 3
    const u8* body = nullptr;  // ranges (1, 2) or checksum part (3), to the datagram's end
    u32 bodyLength = 0;
    // Busy ack (type 5).
    bool hasBusyProgress = false;
    u8 busyStatus = 0;
    u16 busyDone = 0;
    u16 busyTotal = 0;

    u32 rangeCount() const { return bodyLength / AckRangeSize; }
    BlockRange rangeAt(u32 i) const {
        return BlockRange{loadLe32(body + AckRangeSize * i), loadLe32(body + AckRangeSize * i + 4)};
    }
    bool hasLimit() const { return header.limit >= 0.0f; }
};

enum AckParseResult : u8 {
    AckParse_Ok,
    AckParse_UnexpectedType,   // not 1, 2, 3 or 5: the transfer fails "Unexpected packet type."
    AckParse_BadSize,          // shorter than its header: "Bad packet size: %d"
    AckParse_WrongRangeSize,   // ranges not whole: "Wrong packet size for an ack: %d"
};
inline constexpr const char* AckUnexpectedTypeText = "Unexpected packet type.";

// Checks and reads an ack datagram; counts and logs the failures.
[[nodiscard]] AckParseResult parseAck(const u8* data, u32 length, AckView* out,
                                      NetCounters* counters = nullptr);

// False (counted, logged "Got bad ack [%u,%u]") for a range outside the stream or reversed.
[[nodiscard]] bool isValidAckRange(const BlockRange& range, u64 blockCount,
                                   NetCounters* counters = nullptr);

// Rate samples of a block or transfer-complete ack for the rate controller. The round trip
// is computed modulo 2^32 on the 32-bit timestamps, so it stays right when the sender's clock
// passes a multiple of 2^32 microseconds (71.6 minutes).
struct AckRateSample {
    bool hasRoundTrip = false;
    u32 roundTripMicros = 0;
    double recvRateBytesPerSecond = 0;
    bool hasLimit = false;
    float limit = 0;
};

// Keeps the last echoed timestamp used, per sender session. Engine thread only.
class AckSampler {
public:
    AckRateSample sample(const AckView& ack, u64 nowMicros, u64 baseTimeMicros);
    void reset() { mHaveLast = false; }

private:
    bool mHaveLast = false;
    u32 mLastEchoed = 0;
};

enum TransferChecksumResult : u8 {
    TransferChecksum_Absent,        // the ack carries none
    TransferChecksum_Incompatible,  // its size does not fit the group count
    TransferChecksum_Passed,
    TransferChecksum_Failed,        // "Transfer data was corrupted."
    TransferChecksum_Partial,       // not compared: one side covers only the blocks since a resume
};
inline constexpr const char* TransferCorruptedText = "Transfer data was corrupted.";

// The checksum format of a transfer-complete ack; -1 when it carries none this side knows.
int transferCompleteFormat(const AckView& ack);
// Compares the ack's group values with the sender's own groups (ackTransferCompleteChecksum-
// Count(blockCount) of them); logs each differing group's block range. Incompatible and
// failed results are counted.
[[nodiscard]] TransferChecksumResult checkTransferCompleteChecksums(
    const AckView& ack, const BlockChecksum* groups, u32 blockCount,
    NetCounters* counters = nullptr);
// The note of the completion line for a result.
const char* transferChecksumNote(TransferChecksumResult result);

} // namespace vq

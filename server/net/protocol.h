// Transfer packet header and the packet types of both directions.
//
// Every plain transfer datagram starts with an 8-byte header. All integers are little-endian;
// offsets count from the start of the datagram payload.
//
//   offset  width  field
//   0       u8     protocol version (6; a sender may still use 5)
//   1       u8     bits 0-2 packet type (meaning depends on the direction), bits 3-7 flags
//   2       u16    session id (0 in pings, ping responses and version errors)
//   4       u32    value: sender timestamp in sender packets (microseconds since the
//                  connection's base time, truncated); per packet type in receiver packets
//
// Sender -> receiver, after the header:
//   0 manifest data      u32 manifest stream size (never 0), then block entries
//   1 file data          block entries; none makes a probe
//   2 files complete     -
//   3 transfer complete  -
//   4 ping               nothing, or a ping body: u8 kind, a NUL-terminated name, then
//                        NUL-terminated entries (the whole datagram at most 256 bytes)
//   5 progress check     -
//   6 read error report  errorpacket.h
//   7 write error ack    errorpacket.h
// A block entry is {u32 block number; the block's bytes}. Both streams of a transfer are cut
// into StreamBlockSize-byte blocks; the last block holds the remainder.
//
// Receiver -> sender: 0 error packet (errorpacket.h); 1 and 2 block acks, 3 transfer-complete
// ack, 5 busy ack (acks.h); 4 ping response:
//   0   u8        6
//   1   u8        0x84 (type 4 with the ready flag)
//   2   u16       0
//   4   12 bytes  the receiving server's UID
//   16  u64       the receiving server's instance id
//   24  u8        kind of the answered entry, 0 when none
//   25  ...       the answered name and its entries, each NUL-terminated
// (at most 256 bytes in all).
#pragma once

#include <cstring>

#include "arch/byteorder.h"
#include "arch/types.h"
#include "server/net/datagram.h"
#include "server/net/id.h"

namespace vq {

// --- Versions, sizes, capacities. -----------------------------------------------------------

constexpr u8 ProtocolVersion = 6;
constexpr u8 ProtocolVersionLegacy = 5;
inline bool isSupportedProtocolVersion(u8 v) {
    return v == ProtocolVersion || v == ProtocolVersionLegacy;
}
static_assert(datagramKindOf(ProtocolVersion) == DatagramKind_Plain &&
                  datagramKindOf(ProtocolVersionLegacy) == DatagramKind_Plain,
              "the version byte lies in the plain range of the type space");

constexpr u32 PacketHeaderSize = 8;
// What a session may put in one datagram: the socket's cap, less the secure data header on a
// secure channel.
constexpr u32 datagramCapacity(bool secure) {
    return secure ? MaxSecurePayloadSize : MaxTransferDatagramSize;
}

// Block size of both streams; not carried on the wire.
constexpr u32 StreamBlockSize = 256;
constexpr u32 BlockEntryHeaderSize = 4;

// Manifest data: header, u32 stream size, entries.
constexpr u32 ManifestDataHeaderSize = PacketHeaderSize + 4;

constexpr u32 PingMaxSize = 256;
constexpr u32 PingResponseMaxSize = 256;
constexpr u32 PingResponseUidOffset = 4;
constexpr u32 PingResponseInstanceIdOffset = PingResponseUidOffset + ServerUidBytes;
// Through the instance id.
constexpr u32 PingResponseFixedSize = PingResponseInstanceIdOffset + 8;
static_assert(PingResponseFixedSize == 24, "senders read the ping response up to byte 24");
constexpr u8 PingKindFileList = 1;

// --- Types and flags of byte 1. -------------------------------------------------------------

constexpr u8 PacketTypeMask = 0x07;

enum TransferPacketType : u8 {
    Packet_Manifest = 0,
    Packet_FileBlock = 1,
    Packet_FilesComplete = 2,
    Packet_TransferComplete = 3,
    Packet_Ping = 4,
    Packet_ProgressCheck = 5,
    Packet_ReadError = 6,
    Packet_WriteErrorAck = 7,
};

enum AckType : u8 {
    AckError = 0,
    AckManifestRanges = 1,
    AckFileRanges = 2,
    AckTransferComplete = 3,
    AckPing = 4,
    AckBusy = 5,
};

constexpr u8 PacketFlag_Checkpoint = 0x08;       // sender: checkpoint asked; receiver: echoed
constexpr u8 PacketFlag_RecvRateExpMask = 0x30;  // receiver: receive-rate exponent
constexpr u8 PacketFlag_RecvRateLimit = 0x40;    // receiver: the ack carries a rate limit
constexpr u8 PacketFlag_Ready = 0x80;            // receiver: can accept data now
constexpr u32 PacketFlag_RecvRateExpShift = 4;

// A view of the header fields. Plain value; decode never reads past the 8 bytes it is given.
struct PacketHeader {
    u8 version = ProtocolVersion;
    u8 typeAndFlags = 0;
    u16 sessionId = 0;
    u32 value = 0;

    u8 type() const { return typeAndFlags & PacketTypeMask; }
    bool hasFlag(u8 flag) const { return (typeAndFlags & flag) != 0; }

    // The caller guarantees PacketHeaderSize bytes.
    static PacketHeader decode(const u8* p) {
        return PacketHeader{p[0], p[1], loadLe16(p + 2), loadLe32(p + 4)};
    }
    void encode(u8* p) const {
        p[0] = version;
        p[1] = typeAndFlags;
        storeLe16(p + 2, sessionId);
        storeLe32(p + 4, value);
    }
};

// --- Streams and block entries. -------------------------------------------------------------

inline u64 streamBlockCount(u64 streamSize) {
    return (streamSize + StreamBlockSize - 1) / StreamBlockSize;
}
// Length of block `block` of a stream; the caller keeps block below the block count.
inline u32 streamBlockLength(u64 streamSize, u64 block) {
    u64 start = block * StreamBlockSize;
    u64 left = streamSize - start;
    return left < StreamBlockSize ? static_cast<u32>(left) : StreamBlockSize;
}

// Walks the block entries of a data packet, checking each before it is used. Points into the
// datagram; copies nothing. Not thread-safe; one per packet on the engine's thread.
class BlockEntryReader {
public:
    enum Status : u8 {
        Status_Ok,
        Status_End,          // the packet is used up
        Status_Truncated,    // fewer than 4 bytes left for a block number
        Status_BadBlock,     // block number at or above the block count
        Status_ShortBlock,   // fewer bytes left than the block needs
    };

    // `entries` are the bytes behind the packet's fixed part; streamSize is the stream's.
    BlockEntryReader(const u8* entries, u32 length, u64 streamSize)
        : mPos(entries), mEnd(entries + length), mStreamSize(streamSize),
          mBlockCount(streamBlockCount(streamSize)) {}

    // Takes the next entry. After any status but Ok the rest of the packet is to be dropped.
    [[nodiscard]] Status next();

    u32 blockNumber() const { return mBlock; }
    const u8* blockData() const { return mData; }
    u32 blockLength() const { return mLength; }
    // Bytes the last entry had behind its block number (what a short block brought).
    u32 bytesTransferred() const { return mTransferred; }

    // Logs the line of a failed status ("Invalid block number %u." and the others).
    void logFailure(Status status) const;

private:
    const u8* mPos;
    const u8* mEnd;
    u64 mStreamSize;
    u64 mBlockCount;
    u32 mBlock = 0;
    const u8* mData = nullptr;
    u32 mLength = 0;
    u32 mTransferred = 0;
};

// Appends one block entry at `out` when it fits in `room` bytes; returns the bytes written
// (0 when it does not fit).
[[nodiscard]] inline u32 writeBlockEntry(u8* out, u32 room, u32 blockNumber, const u8* data,
                                         u32 length) {
    if (room < BlockEntryHeaderSize || room - BlockEntryHeaderSize < length)
        return 0;
    storeLe32(out, blockNumber);
    std::memcpy(out + BlockEntryHeaderSize, data, length);
    return BlockEntryHeaderSize + length;
}

// --- Data packets and header-only packets. -------------------------------------------------

// Builds one manifest or file data packet in a caller-owned buffer of `room` bytes, the
// session's datagramCapacity: with 1200-byte datagrams that is 4 full blocks in the clear and
// on a secure channel alike. A packet left without block records is a probe. Allocates
// nothing; one per sender engine thread.
class DataPacketBuilder {
public:
    // A file data packet; `checkpoint` asks the receiver to flush and confirm sendTime.
    void beginFileBlocks(u8* buffer, u32 room, u8 version, u16 sessionId, u32 sendTime,
                         bool checkpoint);
    // A manifest data packet of a stream of manifestStreamSize bytes (never 0).
    void beginManifest(u8* buffer, u32 room, u8 version, u16 sessionId, u32 sendTime,
                       u32 manifestStreamSize);

    // Whether a record of a block of `length` bytes still fits.
    bool fits(u32 length) const {
        return mRoom - mSize >= BlockEntryHeaderSize && mRoom - mSize - BlockEntryHeaderSize >= length;
    }
    // Appends a block record; false, the packet unchanged, when it does not fit.
    [[nodiscard]] bool addBlock(u32 blockNumber, const u8* data, u32 length);

    u32 size() const { return mSize; }
    u32 blockRecords() const { return mRecords; }
    bool isProbe() const { return mRecords == 0; }

private:
    void begin(u8* buffer, u32 room, u32 fixedSize, const PacketHeader& header);

    u8* mBuffer = nullptr;
    u32 mRoom = 0;
    u32 mSize = 0;
    u32 mRecords = 0;
};

// Writes a files-complete, transfer-complete or progress-check packet: the header alone.
// Any other type is a fatal assertion. Returns PacketHeaderSize.
u32 writeHeaderOnlyPacket(u8* out, u8 version, TransferPacketType type, u16 sessionId,
                          u32 sendTime);

// --- Pings. ---------------------------------------------------------------------------------

// A ping body or the answered part of a ping response: a kind, a name and entries, every text
// NUL-terminated inside the datagram.
struct PingListView {
    u8 kind = 0;
    const char* name = nullptr;   // points into the datagram
    const u8* entries = nullptr;  // the NUL-terminated entries behind the name
    u32 entriesLength = 0;

    // Calls f(const char* entry) for each entry.
    template <class F>
    void forEachEntry(F&& f) const {
        const u8* p = entries;
        const u8* end = entries + entriesLength;
        while (p < end) {
            const char* entry = reinterpret_cast<const char*>(p);
            f(entry);
            p += std::strlen(entry) + 1;
        }
    }
};

// Parses kind, name and entries from `length` bytes; false when a text is not terminated
// inside them. An empty input gives kind 0 and no name.
[[nodiscard]] bool parsePingList(const u8* data, u32 length, PingListView* out);

// Writes a ping (header and, when name is given, kind/name/entries). Entries are separate
// NUL-terminated texts in `entries`. Returns the size, 0 when it exceeds PingMaxSize.
[[nodiscard]] u32 writePing(u8* out, u8 version, u32 timestamp, u8 kind, const char* name,
                            const u8* entries, u32 entriesLength);

struct PingResponseView {
    u8 uid[ServerUidBytes];
    u64 instanceId = 0;
    PingListView answered;  // read only for kinds 1 and 4
};

// Writes a ping response into a buffer of PingResponseMaxSize bytes; the answered part is
// left out when it would not fit. Returns the size.
u32 writePingResponse(u8* out, const u8 uid[ServerUidBytes], u64 instanceId, u8 kind,
                      const char* name, const u8* entries, u32 entriesLength);
// False when the datagram is shorter than PingResponseFixedSize or its answered part is
// malformed.
[[nodiscard]] bool parsePingResponse(const u8* data, u32 length, PingResponseView* out);

} // namespace vq

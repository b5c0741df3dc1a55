/*
 * Reads and writes the bodies of plain transfer packets in buffers the caller owns. On the way in,
 * lengths and terminators are checked before a pointer is handed out, and the resulting views
 * point into the datagram, so they last no longer than it does. On the way out, a begin call has
 * to set up DataPacketBuilder before addBlock, and the ping writers share one bounded list writer
 * whose 0 result means nothing was written.
 */
#include "server/net/protocol.h"

#include "arch/log.h"

namespace vq {

BlockEntryReader::Status BlockEntryReader::next() {
    u32 left = static_cast<u32>(mEnd - mPos);
    if (left == 0)
        return Status_End;
    if (left < BlockEntryHeaderSize)
        return Status_Truncated;
    mBlock = loadLe32(mPos);
    // Has to precede streamBlockLength, whose subtraction would wrap for a block past the end. A
    // 600-byte stream has 3 blocks, so block 3 is refused here and block 2 gets 600 - 512 = 88
    // bytes.
    if (mBlock >= mBlockCount)
        return Status_BadBlock;
    mLength = streamBlockLength(mStreamSize, mBlock);
    // Counts everything left in the packet, later entries included, because an entry carries no
    // length of its own.
    mTransferred = left - BlockEntryHeaderSize;
    if (mTransferred < mLength)
        return Status_ShortBlock;
    mData = mPos + BlockEntryHeaderSize;
    // The position moves on success alone; after a failure another call meets the same entry
    // again.
    mPos = mData + mLength;
    return Status_Ok;
}

void BlockEntryReader::logFailure(Status status) const {
    switch (status) {
    case Status_Truncated:
        QV_LOG_DEBUG_ERROR("Badly formatted file block packet.");
        break;
    case Status_BadBlock:
        QV_LOG_DEBUG_ERROR("Invalid block number %u.", mBlock);
        break;
    case Status_ShortBlock:
        QV_LOG_DEBUG_ERROR("Bad packet size; block needs %u bytes, only %u transferred.", mLength,
                           mTransferred);
        break;
    case Status_Ok:
    case Status_End:
        break;
    }
}

void DataPacketBuilder::begin(u8* buffer, u32 room, u32 fixedSize, const PacketHeader& header) {
    // Keeps mSize at or below mRoom from the start, so the unsigned mRoom - mSize in addBlock and
    // fits cannot wrap.
    QV_CHECK_FATAL(room >= fixedSize);
    mBuffer = buffer;
    mRoom = room;
    mSize = fixedSize;
    mRecords = 0;
    header.encode(buffer);
}

void DataPacketBuilder::beginFileBlocks(u8* buffer, u32 room, u8 version, u16 sessionId,
                                        u32 sendTime, bool checkpoint) {
    const u8 typeAndFlags = Packet_FileBlock | (checkpoint ? PacketFlag_Checkpoint : 0);
    begin(buffer, room, PacketHeaderSize, PacketHeader{version, typeAndFlags, sessionId, sendTime});
}

void DataPacketBuilder::beginManifest(u8* buffer, u32 room, u8 version, u16 sessionId,
                                      u32 sendTime, u32 manifestStreamSize) {
    QV_CHECK_FATAL(manifestStreamSize != 0);
    begin(buffer, room, ManifestDataHeaderSize,
          PacketHeader{version, Packet_Manifest, sessionId, sendTime});
    storeLe32(buffer + PacketHeaderSize, manifestStreamSize);
}

// A refused block does not close the packet, as a shorter one may still fit. With a room of 1200,
// a manifest packet holding four full blocks is at 12 + 4 * 260 = 1052 bytes, which leaves space
// for a last block of up to 144.
bool DataPacketBuilder::addBlock(u32 blockNumber, const u8* data, u32 length) {
    u32 n = writeBlockEntry(mBuffer + mSize, mRoom - mSize, blockNumber, data, length);
    if (n == 0)
        return false;
    mSize += n;
    ++mRecords;
    return true;
}

u32 writeHeaderOnlyPacket(u8* out, u8 version, TransferPacketType type, u16 sessionId,
                          u32 sendTime) {
    QV_CHECK_FATAL(type == Packet_FilesComplete || type == Packet_TransferComplete ||
                   type == Packet_ProgressCheck);
    PacketHeader{version, type, sessionId, sendTime}.encode(out);
    return PacketHeaderSize;
}

// On false, out may already hold the kind and name, so it must not be used. The bytes 01 'a' 00
// 'b' 00 give kind 1, name "a" and 2 bytes of entries.
bool parsePingList(const u8* data, u32 length, PingListView* out) {
    *out = PingListView{};
    if (length == 0)
        return true;
    out->kind = data[0];
    const u8* p = data + 1;
    const u8* end = data + length;
    const void* nul = std::memchr(p, 0, static_cast<size_t>(end - p));
    if (nul == nullptr)
        return length == 1;  // a kind alone: no name
    out->name = reinterpret_cast<const char*>(p);
    const u8* entries = static_cast<const u8*>(nul) + 1;
    // Every entry must end inside the datagram, so the last byte has to be a NUL.
    if (entries < end && end[-1] != 0)
        return false;
    out->entries = entries;
    out->entriesLength = static_cast<u32>(end - entries);
    return true;
}

namespace {

// Writes kind, name and entries at `out` when they fit in `room`; returns the bytes written.
[[nodiscard]] u32 writePingList(u8* out, u32 room, u8 kind, const char* name, const u8* entries,
                                u32 entriesLength) {
    size_t nameLength = std::strlen(name) + 1;
    if (entriesLength > 0 && entries[entriesLength - 1] != 0)
        return 0;
    // Checked before the first write, so a list that does not fit leaves the buffer untouched. A
    // written list takes at least 2 bytes, which keeps 0 free to mean failure.
    if (1 + nameLength + entriesLength > room)
        return 0;
    out[0] = kind;
    std::memcpy(out + 1, name, nameLength);
    if (entriesLength > 0)
        std::memcpy(out + 1 + nameLength, entries, entriesLength);
    return static_cast<u32>(1 + nameLength + entriesLength);
}

} // namespace

u32 writePing(u8* out, u8 version, u32 timestamp, u8 kind, const char* name, const u8* entries,
              u32 entriesLength) {
    PacketHeader{version, Packet_Ping, 0, timestamp}.encode(out);
    if (name == nullptr)
        return PacketHeaderSize;
    u32 body = writePingList(out + PacketHeaderSize, PingMaxSize - PacketHeaderSize, kind, name,
                             entries, entriesLength);
    // The header is already in the buffer when this returns 0, but the packet must not be sent.
    return body == 0 ? 0 : PacketHeaderSize + body;
}

u32 writePingResponse(u8* out, const u8 uid[ServerUidBytes], u64 instanceId, u8 kind,
                      const char* name, const u8* entries, u32 entriesLength) {
    out[0] = ProtocolVersion;
    out[1] = AckPing | PacketFlag_Ready;
    storeLe16(out + 2, 0);
    std::memcpy(out + PingResponseUidOffset, uid, ServerUidBytes);
    storeLe64(out + PingResponseInstanceIdOffset, instanceId);
    u32 size = PingResponseFixedSize;
    if (name != nullptr)
        size += writePingList(out + size, PingResponseMaxSize - size, kind, name, entries,
                              entriesLength);
    // Reached with no name and also when the list was refused; both give a 25-byte response whose
    // kind is 0.
    if (size == PingResponseFixedSize)
        out[size++] = 0;  // nothing answered
    return size;
}

bool parsePingResponse(const u8* data, u32 length, PingResponseView* out) {
    if (length < PingResponseFixedSize)
        return false;
    std::memcpy(out->uid, data + PingResponseUidOffset, ServerUidBytes);
    out->instanceId = loadLe64(data + PingResponseInstanceIdOffset);
    out->answered = PingListView{};
    if (length == PingResponseFixedSize)
        return true;
    u8 kind = data[PingResponseFixedSize];
    // For other kinds the bytes after the kind are neither checked nor exposed: the name stays
    // null and the response still counts as well formed.
    if (kind != 1 && kind != 4) {
        out->answered.kind = kind;
        return true;
    }
    return parsePingList(data + PingResponseFixedSize, length - PingResponseFixedSize,
                         &out->answered);
}

} // namespace vq

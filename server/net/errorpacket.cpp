/*
 * Encodes and decodes three kinds of error datagram as little-endian fields at fixed offsets, and
 * decides how a sender reacts to an error packet. For a received error packet,
 * parseErrorPacketHeader fills a view that still points into the datagram, errorPacketAction
 * checks sizes and indexes and picks one action, and errorPacketFailureText words a failure. That
 * order matters, because the header parser does not compare the message length with the datagram.
 * The other two parsers do their own bounds checks. The datagram buffer must outlive any view of
 * it.
 */
#include "server/net/errorpacket.h"

#include <algorithm>

#include "arch/log.h"

namespace vq {

// The u32 parameter covers both the one-byte code of an error packet and the 32-bit code of a read
// error report. Codes 10 to 12 have no entry and reach the default, so the result is never null.
const char* errorCodeText(u32 code) {
    switch (code) {
    case ErrorCode_Version: return "Version error: unsupported protocol version";
    case ErrorCode_Session: return "Session error";
    case ErrorCode_Internal: return "Internal error";
    case ErrorCode_ManifestVersion: return "Version error: unsupported manifest protocol version";
    case ErrorCode_Path: return "Path error";
    case ErrorCode_Credentials: return "Authentication error: invalid credentials";
    case ErrorCode_Impersonation: return "Authentication error: failed to impersonate user";
    case ErrorCode_Resources: return "Resource error: couldn't allocate sufficient resources";
    case ErrorCode_Incompatible: return "Validation error: destination file is incompatible";
    case ErrorCode_DestinationIo: return "Destination IO error";
    case ErrorCode_InvalidManifest: return "Invalid manifest";
    case ErrorCode_RemoteCommand: return "Remote command failed";
    case ErrorCode_NotResumable: return "Transfer cannot be resumed";
    default: return "Unknown error";
    }
}

u32 writeErrorPacket(u8* out, u32 capacity, u8 version, u16 sessionId, u8 code, u8 flags,
                     u64 fileIndex, u64 instanceId, const u8* message, u32 messageLength) {
    QV_CHECK_FATAL(capacity >= ErrorPacketHeaderSize);
    // The length field has 16 bits, so the room is capped at 65535 as well as by the buffer. With
    // capacity 100 the room is 76, and a 90-byte message loses its last 14 bytes. The check above
    // keeps the subtraction from wrapping.
    u32 room = std::min<u32>(capacity - ErrorPacketHeaderSize, 0xFFFF);
    u32 length = std::min(messageLength, room);
    out[0] = version;
    out[1] = AckError | PacketFlag_Ready;
    storeLe16(out + 2, sessionId);
    out[4] = code;
    out[5] = flags;
    storeLe16(out + 6, static_cast<u16>(length));
    storeLe64(out + 8, fileIndex);
    storeLe64(out + 16, instanceId);
    if (length > 0 && message != nullptr)
        std::memcpy(out + ErrorPacketHeaderSize, message, length);
    return ErrorPacketHeaderSize + length;
}

// out must have space for 24 bytes, the capacity passed on here.
u32 writeVersionError(u8* out, u64 instanceId) {
    return writeErrorPacket(out, ErrorPacketHeaderSize, ProtocolVersion, 0, ErrorCode_Version, 0,
                            WholeTransferFileIndex, instanceId, nullptr, 0);
}

u32 writeReadErrorAck(u8* out, u32 capacity, u8 version, u16 sessionId, u64 instanceId,
                      const u64* fileIndexes, u32 count, u32* taken) {
    // A capacity of 100 leaves 76 bytes, which hold 9 whole indexes with 4 bytes unused.
    u32 n = std::min(count, (capacity - ErrorPacketHeaderSize) / 8);
    // With no message the returned size is exactly the header, so the list written below starts at
    // the message offset. This call also checks the capacity before a byte is written.
    u32 size = writeErrorPacket(out, capacity, version, sessionId, ErrorCode_Internal,
                                ErrorFlag_FileIndexList, WholeTransferFileIndex, instanceId,
                                nullptr, 0);
    for (u32 i = 0; i < n; ++i)
        storeLe64(out + size + 8 * i, fileIndexes[i]);
    // Replaces the length of 0 written above. For 9 indexes it becomes 72, and errorPacketAction
    // accepts the packet only if 24 + 72 equals the datagram size.
    storeLe16(out + 6, static_cast<u16>(8 * n));
    *taken = n;
    return size + 8 * n;
}

bool parseErrorPacketHeader(const u8* data, u32 length, ErrorPacketView* out,
                            NetCounters* counters) {
    if (length < ErrorPacketHeaderSize) {
        NetCounters::orShared(counters).add(NetCounter_ErrorPacketBadSize);
        QV_LOG_DEBUG_ERROR("Bad packet size: %d", static_cast<int>(length));
        return false;
    }
    // The reads below stay inside the 24 bytes just checked. On a short packet out keeps its old
    // contents.
    out->version = data[0];
    out->sessionId = loadLe16(data + 2);
    out->code = data[4];
    out->flags = data[5];
    out->messageLength = loadLe16(data + 6);
    out->fileIndex = loadLe64(data + 8);
    out->instanceId = loadLe64(data + 16);
    out->message = data + ErrorPacketHeaderSize;
    return true;
}

ErrorPacketAction errorPacketAction(const ErrorPacketView& packet, u32 datagramLength,
                                    u8 sessionVersion, bool perFileErrors, u64 fileCount,
                                    NetCounters* counters) {
    NetCounters& record = NetCounters::orShared(counters);
    // Session and resume errors are settled by the code alone, before the size and index checks,
    // so neither needs a well-formed message.
    if (packet.code == ErrorCode_Session)
        return ErrorAction_RestartSession;
    if (packet.code == ErrorCode_NotResumable) {
        QV_LOG_WARNING("Resetting transfer since resuming is not supported.");
        return ErrorAction_ResetTransfer;
    }
    // A version error carrying another version goes on to the checks below. One built by
    // writeVersionError has no flags or message and the whole-transfer index, so it ends in
    // ErrorAction_FailTransfer.
    if (packet.code == ErrorCode_Version && packet.version == sessionVersion) {
        QV_LOG_COUNTED(record, NetCounter_ErrorPacketVersionIgnored, w4::LogLevel_Warning,
                       "Ack header version error. Ignore.");
        return ErrorAction_IgnoreVersionError;
    }
    // This must come before fileIndexAt reads the message, since it proves that the message lies
    // inside the datagram. A 5-byte message needs a datagram of exactly 29 bytes.
    if (ErrorPacketHeaderSize + packet.messageLength != datagramLength) {
        QV_LOG_COUNTED(record, NetCounter_ErrorPacketBadMessageSize, w4::LogLevel_Warning,
                       "Ack message size error. Ignore.");
        return ErrorAction_IgnoreMessageSize;
    }
    if (!isValidFileIndex(packet.fileIndex, fileCount)) {
        QV_LOG_COUNTED(record, NetCounter_ErrorPacketBadFileIndex, w4::LogLevel_Warning,
                       "Bad file index in error packet: %llu. Ignore.",
                       static_cast<unsigned long long>(packet.fileIndex));
        return ErrorAction_DropBadFileIndex;
    }
    if (perFileErrors && (packet.flags & ErrorFlag_FileIndexList) &&
        packet.fileIndex == WholeTransferFileIndex) {
        // A single bad index rejects the whole list. The count rounds down, so a 20-byte message
        // gives two indexes. The all-ones index passes the test, so users of the list can meet it.
        for (u32 i = 0; i < packet.fileIndexCount(); ++i) {
            u64 index = packet.fileIndexAt(i);
            if (!isValidFileIndex(index, fileCount)) {
                QV_LOG_COUNTED(record, NetCounter_ErrorPacketBadFileIndex,
                               w4::LogLevel_Warning,
                               "Bad file index in error packet: %llu. Ignore.",
                               static_cast<unsigned long long>(index));
                return ErrorAction_DropBadFileIndex;
            }
        }
        return ErrorAction_ReadErrorAcks;
    }
    // With perFileErrors off, an error about a single file fails the whole transfer.
    if (perFileErrors && (packet.flags & ErrorFlag_PerFile) &&
        packet.fileIndex != WholeTransferFileIndex)
        return ErrorAction_FileFailed;
    return ErrorAction_FailTransfer;
}

std::string errorPacketFailureText(const ErrorPacketView& packet, const std::string* filePath) {
    std::string text = errorCodeText(packet.code);
    // Code 4 with message "denied" and path "/a" gives "Path error: denied (file: /a)". The
    // explicit length is needed because the message has no terminator.
    if (packet.messageLength > 0) {
        text += ": ";
        text.append(reinterpret_cast<const char*>(packet.message), packet.messageLength);
    }
    if (filePath != nullptr) {
        text += " (file: ";
        text += *filePath;
        text += ")";
    }
    return text;
}

u32 writeReadErrorReport(u8* out, u32 capacity, u8 version, u16 sessionId, u32 timestamp,
                         u32 code, u64 fileIndex, const u8* message, u32 messageLength) {
    QV_CHECK_FATAL(capacity >= ReadErrorReportFixedSize);
    u32 length = std::min(messageLength, capacity - ReadErrorReportFixedSize);
    PacketHeader{version, Packet_ReadError, sessionId, timestamp}.encode(out);
    // L counts the 4-byte code, the 8-byte file index and the message. A 5-byte message gives L =
    // 17 and a datagram of 12 + 17 = 29 bytes.
    storeLe32(out + 8, 12 + length);
    storeLe32(out + 12, code);
    storeLe64(out + 16, fileIndex);
    if (length > 0)
        std::memcpy(out + ReadErrorReportFixedSize, message, length);
    return ReadErrorReportFixedSize + length;
}

bool parseReadErrorReport(const u8* data, u32 length, u64 fileCount, ReadErrorReportView* out) {
    if (length < ReadErrorReportFixedSize)
        return false;
    u32 l = loadLe32(data + 8);
    // length is at least 24 here, so the subtraction cannot wrap, and L >= 12 does the same for
    // the message length below. Bytes after the first 12 + L are accepted but stay outside the
    // view.
    if (l < 12 || l > length - 12)
        return false;
    u64 fileIndex = loadLe64(data + 16);
    if (!isValidFileIndex(fileIndex, fileCount))
        return false;
    out->sessionId = loadLe16(data + 2);
    out->code = loadLe32(data + 12);
    out->fileIndex = fileIndex;
    out->message = data + ReadErrorReportFixedSize;
    out->messageLength = l - 12;
    return true;
}

u32 writeWriteErrorAck(u8* out, u32 capacity, u8 version, u16 sessionId, u32 timestamp,
                       const u64* fileIndexes, u32 count, u32* taken) {
    QV_CHECK_FATAL(capacity >= WriteErrorAckFixedSize);
    // Capacity 100 gives 88 / 8 = 11 indexes. *taken tells the caller how many entries of the
    // array went out, counted from its start.
    u32 n = std::min(count, (capacity - WriteErrorAckFixedSize) / 8);
    PacketHeader{version, Packet_WriteErrorAck, sessionId, timestamp}.encode(out);
    storeLe32(out + 8, 8 * n);
    for (u32 i = 0; i < n; ++i)
        storeLe64(out + WriteErrorAckFixedSize + 8 * i, fileIndexes[i]);
    *taken = n;
    return WriteErrorAckFixedSize + 8 * n;
}

bool parseWriteErrorAck(const u8* data, u32 length, u64 fileCount, WriteErrorAckView* out) {
    if (length < WriteErrorAckFixedSize)
        return false;
    u32 l = loadLe32(data + 8);
    // An L of 0 passes and yields an empty list.
    if (l % 8 != 0 || l > length - 12)
        return false;
    // The indexes are checked through a local view, so out changes only when the whole list is
    // valid.
    WriteErrorAckView view{l / 8, data + WriteErrorAckFixedSize};
    for (u32 i = 0; i < view.count; ++i)
        if (!isValidFileIndex(view.fileIndexAt(i), fileCount))
            return false;
    *out = view;
    return true;
}

} // namespace vq

// Error packets (receiver -> sender) and the per-file error reports (sender -> receiver).
//
// Error packet, packet type 0 with the ready flag:
//   offset  width  field
//   0       u8     protocol version: the session's, or 6 in a version error
//   1       u8     0x80
//   2       u16    session id (0 in a version error)
//   4       u8     error code (ErrorCode)
//   5       u8     flags: 2 per-file error the sender may skip; 4 the message is a list of u64
//                  file indexes (read error acknowledgements)
//   6       u16    message length L
//   8       u64    file index the error concerns; all ones for the whole transfer
//   16      u64    the receiving server's instance id
//   24      L      message text, not terminated; 24 + L is the datagram size
//
// Read error report, sender packet type 6:
//   0       8      packet header
//   8       u32    length L = 12 + message length; 12 <= L <= datagram size - 12
//   12      u32    error code
//   16      u64    file index
//   24      L-12   message text
//
// Write error acknowledgement, sender packet type 7:
//   0       8      packet header
//   8       u32    length L, a multiple of 8, L <= datagram size - 12
//   12      L      L / 8 u64 file indexes
//
// Every file index read from the network must be below the transfer's file count or be
// WholeTransferFileIndex; a packet holding any other index is dropped.
#pragma once

#include <string>

#include "arch/types.h"
#include "server/net/netcounters.h"
#include "server/net/protocol.h"

namespace vq {

constexpr u32 ErrorPacketHeaderSize = 24;
constexpr u32 ReadErrorReportFixedSize = 24;  // header, L, code, file index
constexpr u32 WriteErrorAckFixedSize = 12;    // header, L
constexpr u64 WholeTransferFileIndex = ~0ull;

enum ErrorCode : u8 {
    ErrorCode_Version = 0,
    ErrorCode_Session = 1,
    ErrorCode_Internal = 2,
    ErrorCode_ManifestVersion = 3,
    ErrorCode_Path = 4,
    ErrorCode_Credentials = 5,
    ErrorCode_Impersonation = 6,
    ErrorCode_Resources = 7,
    ErrorCode_Incompatible = 8,
    ErrorCode_DestinationIo = 9,
    ErrorCode_InvalidManifest = 13,
    ErrorCode_RemoteCommand = 14,
    ErrorCode_NotResumable = 15,
};

enum ErrorPacketFlags : u8 {
    ErrorFlag_PerFile = 2,
    ErrorFlag_FileIndexList = 4,
};

// The text the sender shows for a code; "Unknown error" for codes not in the table.
const char* errorCodeText(u32 code);

inline bool isValidFileIndex(u64 index, u64 fileCount) {
    return index < fileCount || index == WholeTransferFileIndex;
}

// --- Error packets. -------------------------------------------------------------------------

struct ErrorPacketView {
    u8 version = 0;
    u16 sessionId = 0;
    u8 code = 0;
    u8 flags = 0;
    u16 messageLength = 0;
    u64 fileIndex = WholeTransferFileIndex;
    u64 instanceId = 0;
    const u8* message = nullptr;  // points into the datagram; valid once the size is checked

    // The message as u64 file indexes (flags 4).
    u32 fileIndexCount() const { return messageLength / 8; }
    u64 fileIndexAt(u32 i) const { return loadLe64(message + 8 * i); }
};

// Writes an error packet into `capacity` bytes, the message cut to fit. Returns the size.
u32 writeErrorPacket(u8* out, u32 capacity, u8 version, u16 sessionId, u8 code, u8 flags,
                     u64 fileIndex, u64 instanceId, const u8* message, u32 messageLength);
// The answer to an unsupported version: version 6, session 0, code 0, no message, index -1.
u32 writeVersionError(u8* out, u64 instanceId);

// Writes a read error acknowledgement (code 2, flags 4, index -1) holding as many of the
// indexes as fit; returns the size and sets *taken to the count written.
u32 writeReadErrorAck(u8* out, u32 capacity, u8 version, u16 sessionId, u64 instanceId,
                      const u64* fileIndexes, u32 count, u32* taken);

// Reads the fixed part. False (counted on `counters`, null: the shared record; log "Bad packet
// size: %d") when shorter than 24 bytes; the message is not checked here, see
// errorPacketAction.
[[nodiscard]] bool parseErrorPacketHeader(const u8* data, u32 length, ErrorPacketView* out,
                                          NetCounters* counters = nullptr);

// What the sender does with an error packet, in the order the checks apply.
enum ErrorPacketAction : u8 {
    ErrorAction_RestartSession,       // code 1
    ErrorAction_ResetTransfer,        // code 15: start again from the first block
    ErrorAction_IgnoreVersionError,   // code 0 carrying the session's own version
    ErrorAction_IgnoreMessageSize,    // 24 + L differs from the datagram size
    ErrorAction_DropBadFileIndex,     // an index outside the transfer
    ErrorAction_ReadErrorAcks,        // flags 4, index -1, per-file handling on
    ErrorAction_FileFailed,           // flags 2 with a file index, per-file handling on
    ErrorAction_FailTransfer,         // anything else
};

// Classifies a parsed error packet of `datagramLength` bytes. Counts the Ignore/Drop actions
// on `counters` (null: the shared record) and logs their lines at most once a second each.
[[nodiscard]] ErrorPacketAction errorPacketAction(const ErrorPacketView& packet, u32 datagramLength,
                                                  u8 sessionVersion, bool perFileErrors,
                                                  u64 fileCount, NetCounters* counters = nullptr);

// The failure text of ErrorAction_FailTransfer: code text, ": " and the message when there
// is one, " (file: <path>)" when filePath is given (the index named a file of the transfer).
std::string errorPacketFailureText(const ErrorPacketView& packet, const std::string* filePath);

// --- Read error reports (type 6). -----------------------------------------------------------

struct ReadErrorReportView {
    u16 sessionId = 0;
    u32 code = 0;
    u64 fileIndex = 0;
    const u8* message = nullptr;
    u32 messageLength = 0;
};

// Writes a report, the message cut to the capacity. Returns the size.
u32 writeReadErrorReport(u8* out, u32 capacity, u8 version, u16 sessionId, u32 timestamp,
                         u32 code, u64 fileIndex, const u8* message, u32 messageLength);
// False when L or the file index fails its bound.
[[nodiscard]] bool parseReadErrorReport(const u8* data, u32 length, u64 fileCount,
                                        ReadErrorReportView* out);

// --- Write error acknowledgements (type 7). -------------------------------------------------

struct WriteErrorAckView {
    u32 count = 0;
    const u8* indexes = nullptr;
    u64 fileIndexAt(u32 i) const { return loadLe64(indexes + 8 * i); }
};

// Writes as many indexes as fit in the capacity; *taken gets the count. Returns the size.
u32 writeWriteErrorAck(u8* out, u32 capacity, u8 version, u16 sessionId, u32 timestamp,
                       const u64* fileIndexes, u32 count, u32* taken);
// False when L fails its bound or an index lies outside the transfer.
[[nodiscard]] bool parseWriteErrorAck(const u8* data, u32 length, u64 fileCount,
                                      WriteErrorAckView* out);

} // namespace vq

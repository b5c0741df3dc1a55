// The JSON forms of the two records that describe a receiver transfer to the outside
// (receivertransfer.h): ReceiverTransfer::TransferInfo, the durable description of one
// received transfer set (a file "recvtransfers/<transfer id>.json" of the persistent state
// directory), and ReceiverTransfer::TransferState, the snapshot of one session that
// "recv.getTransfersAsync" returns (written by ReceiverTransfer::writeTransferState).
//
// Transfer info JSON, every key required, in this order:
//   "transferId" s, "sourceAddr" s (dotted IPv4), "sourcePort" u16, "sessionId" u16,
//   "tokenUser" bool, "user" s, "userId" s (SID text, "" for a token user), "token" s,
//   "receivingUser" s (SID text), "senderUser" s, "senderToken" s, "startTime" u64,
//   "endTime" u64 (wall-clock us; all ones until set), "destPath" s, "subtransferCount" u32,
//   "size" u64, "filePaths" [s], "fileSizes" [u64], "fileErrors" [u32],
//   "fileOverallIndexes" [u64], "userData" {s: s}
//
// Token texts are bearer secrets and these records leave the server (API, state files):
// "user" and "token" of a token user and "senderToken" hold w4::tokenIdentifier of the text,
// never the text itself. Fill them through setTokenUser and setSenderToken.
//
// Transfer state JSON: "transferId", "sourceIP", "sourcePort", "destinationPath", "totalSize"
// (from the info, or "" / 0 without one), "info" (when asked and present), "status" (name),
// "progress", "rate"; not complete: "lastSendTime", "lastRecvTime", "lastErrorTime" (wall
// clock), "lastErrorMsg"; complete with info: "recvStartTime", "recvEndTime".
//
// Any thread.
#pragma once

#include <string>

#include "arch/jsonnode.h"
#include "arch/jsonwriter.h"
#include "arch/types.h"
#include "server/receiverengine/receivertransfer.h"

namespace vq {

// A token user: "user" and "token" become the token's identifier, "userId" empty.
void setTokenUser(ReceiverTransfer::TransferInfo* info, const std::string& tokenText);
// The identifier of the sender's token; an empty text stays empty.
void setSenderToken(ReceiverTransfer::TransferInfo* info, const std::string& tokenText);

// "stalled" ... "deleted"; "unknown" beyond the table.
const char* receiverTransferStatusName(u32 status);

void writeTransferInfo(w4::json::Writer& writer, const ReceiverTransfer::TransferInfo& info);
// Reads every key in order; false at the first missing or out-of-range one (logged, thrown
// when the node throws), the fields read so far kept.
[[nodiscard]] bool readTransferInfo(const w4::JsonNode& node,
                                    ReceiverTransfer::TransferInfo* info);

} // namespace vq

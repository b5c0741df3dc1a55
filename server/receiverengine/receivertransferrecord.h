// The two records that describe a receiver transfer to the outside: the durable description
// of one received transfer set (a file "recvtransfers/<transfer id>.json" of the persistent
// state directory) and the snapshot of one session that "recv.getTransfersAsync" returns.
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
// Plain values; any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/jsonnode.h"
#include "arch/jsonwriter.h"
#include "arch/types.h"

namespace vq {

constexpr u64 TRANSFER_TIME_UNSET = ~u64(0);

struct ReceiverTransferInfo {
    std::string transferId;
    std::string sourceAddr;
    u16 sourcePort = 0;
    u16 sessionId = 0;
    bool tokenUser = false;
    std::string user;           // account name; a token user's token identifier
    std::string userId;         // SID text; empty for a token user
    std::string token;          // a token user's token identifier, else empty
    std::string receivingUser;  // SID text
    std::string senderUser;
    std::string senderToken;    // token identifier of the manifest's sender token, or empty
    u64 startTime = TRANSFER_TIME_UNSET;
    u64 endTime = TRANSFER_TIME_UNSET;
    std::string destPath;
    u32 subtransferCount = 0;
    u64 size = 0;
    std::vector<std::string> filePaths;
    std::vector<u64> fileSizes;
    std::vector<u32> fileErrors;
    std::vector<u64> fileOverallIndexes;
    std::map<std::string, std::string> userData;

    bool operator==(const ReceiverTransferInfo&) const = default;
};

// A token user: "user" and "token" become the token's identifier, "userId" empty.
void setTokenUser(ReceiverTransferInfo* info, const std::string& tokenText);
// The identifier of the sender's token; an empty text stays empty.
void setSenderToken(ReceiverTransferInfo* info, const std::string& tokenText);

enum ReceiverTransferStatus : u32 {
    ReceiverTransferStatus_Stalled = 0,
    ReceiverTransferStatus_Receiving = 1,
    ReceiverTransferStatus_Complete = 2,
    ReceiverTransferStatus_Error = 3,
    ReceiverTransferStatus_Canceled = 4,
    ReceiverTransferStatus_Suspended = 5,
    ReceiverTransferStatus_Deleted = 6,
};
// "stalled" ... "deleted"; "unknown" beyond the table.
const char* receiverTransferStatusName(u32 status);

struct ReceiverTransferState {
    u32 status = ReceiverTransferStatus_Stalled;
    double progress = 0;
    double rate = 0;            // kbit/s
    u64 totalSize = 0;
    u64 lastSendTime = 0;       // monotonic us
    u64 lastRecvTime = 0;
    u64 lastErrorTime = 0;
    std::string lastErrorMsg;
    bool getTransferInfo = false;
    std::shared_ptr<ReceiverTransferInfo> info;
};

void writeTransferInfo(w4::json::Writer& writer, const ReceiverTransferInfo& info);
// Reads every key in order; false at the first missing or out-of-range one (logged, thrown
// when the node throws), the fields read so far kept.
[[nodiscard]] bool readTransferInfo(const w4::JsonNode& node, ReceiverTransferInfo* info);

// monotonicNow and wallNow convert the last-times; writeTransferState takes both clocks once.
void writeTransferState(w4::json::Writer& writer, const ReceiverTransferState& state,
                        u64 monotonicNow, u64 wallNow);
void writeTransferState(w4::json::Writer& writer, const ReceiverTransferState& state);

} // namespace vq

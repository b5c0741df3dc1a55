/*
 * Turns transfer records into JSON and reads the durable one back. The writers stream straight
 * into the caller's writer, so each key must be followed at once by its value. Token texts are
 * reduced to identifiers while a record is being filled, because the writers put the fields out as
 * they stand. The session snapshot can embed the durable record, and shifts its own monotonic
 * times to the wall clock.
 */
#include "server/receiverengine/receivertransferrecord.h"

#include "arch/audit.h"
#include "arch/clock.h"

namespace vq {

namespace {

// Writes the array alone; the caller has already streamed its key. An empty vector gives an empty
// array, so the key still gets a value.
w4::json::Writer& writeU64s(w4::json::Writer& w, const std::vector<u64>& values) {
    w << w4::json::StartArray;
    for (u64 v : values)
        w << v;
    w << w4::json::EndArray;
    return w;
}

} // namespace

void setTokenUser(ReceiverTransfer::TransferInfo* info, const std::string& tokenText) {
    info->tokenUser = true;
    info->user = w4::tokenIdentifier(tokenText);
    info->token = info->user;
    // A reused record may still hold a SID, which would then stand beside the token's identifier.
    info->userId.clear();
}

void setSenderToken(ReceiverTransfer::TransferInfo* info, const std::string& tokenText) {
    info->senderToken = tokenText.empty() ? std::string() : w4::tokenIdentifier(tokenText);
}

const char* receiverTransferStatusName(u32 status) {
    static const char* const names[] = {"stalled",  "receiving", "complete", "error",
                                        "canceled", "suspended", "deleted"};
    // The status is the index, so the order of the table must follow the status values: 0 gives
    // "stalled", 6 "deleted" and 7 already "unknown".
    return status < sizeof names / sizeof names[0] ? names[status] : "unknown";
}

void writeTransferInfo(w4::json::Writer& w, const ReceiverTransfer::TransferInfo& i) {
    w << w4::json::StartObject;
    w << "transferId" << i.transferId << "sourceAddr" << i.sourceAddr << "sourcePort"
      << unsigned(i.sourcePort) << "sessionId" << unsigned(i.sessionId) << "tokenUser"
      << i.tokenUser << "user" << i.user << "userId" << i.userId << "token" << i.token
      << "receivingUser" << i.receivingUser << "senderUser" << i.senderUser << "senderToken"
      << i.senderToken << "startTime" << i.startTime << "endTime" << i.endTime << "destPath"
      << i.destPath << "subtransferCount" << i.subtransferCount << "size" << i.size;
    w << "filePaths" << i.filePaths << "fileSizes";
    // Supplies the value for "fileSizes", the key that ends the previous statement; nothing may be
    // streamed between the two.
    writeU64s(w, i.fileSizes);
    w << "fileErrors" << i.fileErrors << "fileOverallIndexes";
    writeU64s(w, i.fileOverallIndexes);
    w << "userData" << i.userData;
    w << w4::json::EndObject;
}

// The keys must match those of writeTransferInfo. One added to both becomes required here, so a
// file written before it existed no longer loads.
bool readTransferInfo(const w4::JsonNode& n, ReceiverTransfer::TransferInfo* i) {
    const w4::JsonNode::Limits<u16> port{0, 65535, false};
    return n.getRequired<std::string>("transferId", i->transferId) &&
           n.getRequired<std::string>("sourceAddr", i->sourceAddr) &&
           n.getRequired<u16>("sourcePort", i->sourcePort, port) &&
           n.getRequired<u16>("sessionId", i->sessionId, port) &&
           n.getRequired<bool>("tokenUser", i->tokenUser) &&
           n.getRequired<std::string>("user", i->user) &&
           n.getRequired<std::string>("userId", i->userId) &&
           n.getRequired<std::string>("token", i->token) &&
           n.getRequired<std::string>("receivingUser", i->receivingUser) &&
           n.getRequired<std::string>("senderUser", i->senderUser) &&
           n.getRequired<std::string>("senderToken", i->senderToken) &&
           n.getRequired<u64>("startTime", i->startTime) &&
           n.getRequired<u64>("endTime", i->endTime) &&
           n.getRequired<std::string>("destPath", i->destPath) &&
           n.getRequired<u32>("subtransferCount", i->subtransferCount) &&
           n.getRequired<u64>("size", i->size) &&
           n.getRequired<std::vector<std::string>>("filePaths", i->filePaths) &&
           n.getRequired<std::vector<u64>>("fileSizes", i->fileSizes) &&
           n.getRequired<std::vector<u32>>("fileErrors", i->fileErrors) &&
           n.getRequired<std::vector<u64>>("fileOverallIndexes", i->fileOverallIndexes) &&
           n.getRequired<std::map<std::string, std::string>>("userData", i->userData);
}

void ReceiverTransfer::writeTransferState(w4::json::Writer& w, const TransferState& s,
                                          u64 monotonicNow, u64 wallNow) {
    w << w4::json::StartObject;
    if (s.info) {
        w << "transferId" << s.info->transferId << "sourceIP" << s.info->sourceAddr
          << "sourcePort" << unsigned(s.info->sourcePort) << "destinationPath"
          << s.info->destPath << "totalSize" << s.info->size;
        if (s.getTransferInfo) {
            w << "info";
            writeTransferInfo(w, *s.info);
        }
    } else {
        // The same five keys with empty values, so a reader finds them with or without the info.
        w << "transferId" << "" << "sourceIP" << "" << "sourcePort" << 0u << "destinationPath"
          << "" << "totalSize" << u64(0);
    }
    w << "status" << receiverTransferStatusName(s.status) << "progress" << s.progress << "rate"
      << s.rate;
    if (s.status != ReceiverTransferStatus_Complete) {
        // Moves a monotonic time to the wall clock by its distance from now. The subtraction may
        // wrap and the addition undoes it: t 900, monotonicNow 1000 and wallNow 5000 give 2^64 -
        // 100, then 4900.
        const auto wall = [&](u64 t) { return t - monotonicNow + wallNow; };
        w << "lastSendTime" << wall(s.lastSendTime) << "lastRecvTime" << wall(s.lastRecvTime)
          << "lastErrorTime" << wall(s.lastErrorTime) << "lastErrorMsg" << s.lastErrorMsg;
    } else if (s.info) {
        // These come from the durable record and are not monotonic session times, so they go out
        // unshifted. A complete session without info writes no times.
        w << "recvStartTime" << s.info->startTime << "recvEndTime" << s.info->endTime;
    }
    w << w4::json::EndObject;
}

void ReceiverTransfer::writeTransferState(w4::json::Writer& w, const TransferState& s) {
    // One pair of clock readings serves all three times, so the gaps between them are kept.
    const u64 monotonicNow = w4::monotonicMicros();
    writeTransferState(w, s, monotonicNow, w4::wallClockMicros());
}

} // namespace vq

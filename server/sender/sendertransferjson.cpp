// The sub-transfer state object of a transfer's state file:
//   {"state": "init" | "complete" | "error", "lastErrorMessage": string,
//    "fileStream": {"resumeCount", "packetsSent", "packetsRecv", "bytesSent", "bytesRecv",
//                   "blocksSent", "blocksRetransmitted": u64,
//                   "blockState": {"blockCount": u32, "currBlock": u32,
//                                  "blocksFlushed": block range list (net/block.h)}},
//    "fileErrorList": [u32 per entry], "fileIndexList": [u64 overall index per entry],
//    "transferFlags": u32, "minCipher": u32, "checkpointFrequencySeconds": u32,
//    "finalizeAcked": bool, "recvInstanceId": u64}
// Read back: "state", "lastErrorMessage", "fileStream" (required) and "recvInstanceId".
#include "server/sender/sendertransfer.h"

#include "arch/log.h"

namespace vq {

namespace {

const char* stateFileText(SenderTransfer::State state) {
    if (state == SenderTransfer::State_Complete)
        return "complete";
    if (state == SenderTransfer::State_Error)
        return "error";
    return "init";
}

// A restored sub-transfer has no session: every state below complete comes back as init.
SenderTransfer::State restoredState(u64 value) {
    if (value == SenderTransfer::State_Complete || value == SenderTransfer::State_Error)
        return static_cast<SenderTransfer::State>(value);
    return SenderTransfer::State_Init;
}

[[nodiscard]] bool readState(const w4::JsonNode& node, SenderTransfer::State* out) {
    if (node.isScalar() && node.scalarTag() == w4::JsonNode::String) {
        if (node.string() == "complete")
            *out = SenderTransfer::State_Complete;
        else if (node.string() == "error")
            *out = SenderTransfer::State_Error;
        else
            *out = SenderTransfer::State_Init;
        return true;
    }
    if (node.isScalar() && node.scalarTag() == w4::JsonNode::UnsignedInteger &&
        node.uintValue() <= SenderTransfer::State_Error) {
        *out = restoredState(node.uintValue());
        return true;
    }
    node.raiseError("Cannot store non-int value into an enum type.", w4::JsonNode::Runtime);
    return false;
}

[[nodiscard]] bool requireMapping(const w4::JsonNode& node) {
    if (node.isMapping())
        return true;
    node.raiseError("not a mapping", w4::JsonNode::Runtime);
    return false;
}

} // namespace

bool SenderTransfer::writeJson(w4::json::Writer& w) const {
    const StreamData& fs = mFileStreamData;
    w << w4::json::StartObject;
    w << "state" << stateFileText(mState);
    w << "lastErrorMessage" << mLastErrorMessage;
    w << "fileStream" << w4::json::StartObject;
    w << "resumeCount" << fs.resumeCount << "packetsSent" << fs.packetsSent << "packetsRecv"
      << fs.packetsRecv << "bytesSent" << fs.bytesSent << "bytesRecv" << fs.bytesRecv
      << "blocksSent" << fs.blocksSent << "blocksRetransmitted" << fs.blocksRetransmitted;
    w << "blockState" << w4::json::StartObject;
    w << "blockCount" << fs.blockState.blockCount << "currBlock" << fs.blockState.mCurrBlock;
    w << "blocksFlushed";
    const bool rangesWritten = writeBlockRanges(fs.blockState.flushed, w);
    w << w4::json::EndObject << w4::json::EndObject;
    w << "fileErrorList" << fileFlagWords();
    w << "fileIndexList" << w4::json::StartArray;
    for (u64 index : mReadManifest.overallIndexes())
        w << index;
    w << w4::json::EndArray;
    w << "transferFlags" << mTransferFlags << "minCipher" << mMinCipher
      << "checkpointFrequencySeconds" << mCheckpointFrequency << "finalizeAcked"
      << mFinalizeAcked << "recvInstanceId" << mReceiverInstanceId;
    w << w4::json::EndObject;
    if (!rangesWritten)
        QV_LOG_ERROR("Cannot save the flushed blocks of a sub-transfer.");
    return rangesWritten;
}

bool SenderTransfer::readJson(const w4::JsonNode& node) {
    if (!node.requireKeys({"state", "lastErrorMessage", "fileStream"}))
        return false;
    State state = State_Init;
    std::string lastError;
    if (!readState(node["state"], &state) ||
        !node.getRequired<std::string>("lastErrorMessage", lastError))
        return false;

    const w4::JsonNode& fileStream = node["fileStream"];
    if (!requireMapping(fileStream))
        return false;
    StreamData counters;
    fileStream.get<u64>("resumeCount", counters.resumeCount);
    fileStream.get<u64>("packetsSent", counters.packetsSent);
    fileStream.get<u64>("packetsRecv", counters.packetsRecv);
    fileStream.get<u64>("bytesSent", counters.bytesSent);
    fileStream.get<u64>("bytesRecv", counters.bytesRecv);
    fileStream.get<u64>("blocksSent", counters.blocksSent);
    fileStream.get<u64>("blocksRetransmitted", counters.blocksRetransmitted);
    const w4::JsonNode& blockState = fileStream["blockState"];
    if (!requireMapping(blockState) ||
        !blockState.requireKeys({"blockCount", "currBlock", "blocksFlushed"}))
        return false;
    u32 blockCount = 0;
    u32 currBlock = 0;
    BlockRangeList flushed;
    if (!blockState.getRequired<u32>("blockCount", blockCount) ||
        !blockState.getRequired<u32>("currBlock", currBlock))
        return false;
    if (!readBlockRanges(flushed, blockState["blocksFlushed"])) {
        // Reports it through the node's policy.
        blockRangesFromJson(blockState["blocksFlushed"], flushed);
        return false;
    }
    u64 instanceId = 0;
    node.get<u64>("recvInstanceId", instanceId);

    mState = state;
    mLastErrorMessage = lastError;
    StreamData& fs = mFileStreamData;
    fs.resumeCount = counters.resumeCount;
    fs.packetsSent = counters.packetsSent;
    fs.packetsRecv = counters.packetsRecv;
    fs.bytesSent = counters.bytesSent;
    fs.bytesRecv = counters.bytesRecv;
    fs.blocksSent = counters.blocksSent;
    fs.blocksRetransmitted = counters.blocksRetransmitted;
    fs.blockState.blockCount = blockCount;
    fs.blockState.mCurrBlock = currBlock;
    fs.blockState.acknowledged = flushed;
    fs.blockState.acknowledgedCount = countBlocks(flushed);
    fs.blockState.flushed = std::move(flushed);
    // The flushed blocks count as acknowledged and are not sent again; the receiver must be
    // told so, or a receiver without them never gets them: the restart that schedules this
    // sub-transfer then sends the resuming write manifest and the first manifest ack decides.
    if (!fs.blockState.flushed.empty())
        restoreReceiver(instanceId);
    return true;
}

} // namespace vq

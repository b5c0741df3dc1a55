/*
 * Turns one transfer's request and status into the JSON object the transfer methods answer with,
 * shaped for the caller who asked. Three decisions come first (which owner name to show, whether
 * the transfer is the caller's own, which token session is visible), and the members are then
 * streamed in a fixed order. The writer takes a name and then its value, so each branch that picks
 * between a number and null has to write exactly one value.
 */
#include "server/api/apitransferrecord.h"

#include "server/api/apirecords.h"
#include "server/net/id.h"

namespace vq {

// Reads only its arguments. The numbers come from the status as it was copied into the output, so
// the record shows one snapshot.
void writeTransferRecord(w4::json::Writer& w, const TransferOutput& output, const User& caller)
{
    const TransferRequest& request = output.request;
    const TransferStatus& status = output.status;
    const TransferTimes& times = status.times;
    // Emptying the name for a token caller also switches off the user id half of the test below,
    // so such a caller can match by token session alone.
    const std::string owner = caller.isTokenUser() ? std::string() : request.userName;
    // A caller that is no token user and a transfer no token user made both carry the empty
    // session, so that pair counts as the same session.
    const bool ownCaller = (!owner.empty() && caller.getSid() == request.userId) ||
                           caller.getTokenSessionId() == request.tokenSessionId;
    const SharedTokenSessionId session = visibleTokenSession(caller, request.tokenSessionId);
    const bool complete = status.progressState == ProgressState_Complete;

    w << w4::json::StartObject;
    w << "transferId" << request.transferId;
    w << "destinationId" << request.destinationId;
    w << "manifestId" << request.manifestId;
    w << "destinationPath" << request.destinationPath;
    w << "status" << transferStatusText(status.progressState, status.scheduleState);
    w << "errorMessage" << status.errorMessage;
    w << "processing" << transferIsProcessing(status.progressState, status.scheduleState);
    w << "userData" << request.userData;
    w << "priority" << status.priority;
    w << "priorityLane" << status.priorityLane;
    w << "overwriteMode" << request.manifestConfiguration.overwriteMode;
    w << "fileTimeResolutionMicroseconds"
      << request.manifestConfiguration.fileTimeResolutionMicroseconds;
    // Microseconds to seconds, divided as doubles to keep the fraction: 1500000 gives 1.5.
    w << "timeoutSeconds" << static_cast<double>(request.timeout) / 1000000.0;
    w << "minCipher" << request.transferConfiguration.minCipher;
    w << "owner" << owner;
    w << "transferOwner" << (ownCaller ? request.transferUserName : std::string());
    w << "ownerToken" << session.token;
    w << "ownerTokenSession" << session.session;
    w << "sendRateMax";
    // Only a negative rate means no cap; a cap of 0 is written as the number 0.
    if (status.sendRateMax < 0)
        w << w4::json::Null;
    else
        w << bytesPerSecondToKbps(status.sendRateMax);
    w << "checkpointFrequencySeconds";
    if (status.checkpointFrequencySeconds == 0)
        w << w4::json::Null;
    else
        w << status.checkpointFrequencySeconds;
    w << "requestTime";
    if (times.validTimes & TransferTime_Request)
        w << times.requestTimeOfDay;
    else
        w << w4::json::Null;
    // The snapshot time is written under the request's valid bit, as no separate bit is passed for
    // it.
    w << "snapshotTime";
    writeTransferTime(w, times, TransferTime_Request, status.snapshotTime);
    w << "queueTime";
    writeTransferTime(w, times, TransferTime_Queue, times.queueTime);
    w << "startTime";
    writeTransferTime(w, times, TransferTime_Start, times.startTime);
    w << "endTime";
    writeTransferTime(w, times, TransferTime_End, times.endTime);
    w << "blockSize" << status.blockSize;
    w << "blocksAcked" << status.blocksAcked;
    w << "blocksRetransmitted" << status.blocksRetransmitted;
    w << "blocksSent" << status.blocksSent;
    w << "bytesRecv" << status.bytesRecv;
    w << "bytesSent" << status.bytesSent;
    w << "packetsRecv" << status.packetsRecv;
    w << "packetsSent" << status.packetsSent;
    w << "totalBlocks" << status.totalBlocks;
    w << "totalBytes" << status.totalBytes;
    w << "transferSendRate" << bytesPerSecondToKbps(status.transferSendRate);
    w << "transferDataSendRate" << bytesPerSecondToKbps(status.transferDataSendRate);
    w << "transferThroughputRate" << bytesPerSecondToKbps(status.transferThroughputRate);
    w << "transferFileReadRate" << bytesPerSecondToKbps(status.transferFileReadRate);
    w << "transferNetSendRate" << bytesPerSecondToKbps(status.transferNetSendRate);
    // Without flags the member is left out altogether, not written as null, so readers must test
    // for its presence.
    if (complete && !status.transferFileFlags.empty())
        w << "transferFileFlags" << status.transferFileFlags;
    w << w4::json::EndObject;
}

} // namespace vq

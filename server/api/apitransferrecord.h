// The transfer record: the JSON view of one transfer as the transfer methods, the creation
// method and the user-data methods answer it. One object, members in this order:
//   "transferId" "destinationId" "manifestId" "destinationPath" "status" "errorMessage"
//   "processing" "userData" "priority" "priorityLane" "overwriteMode"
//   "fileTimeResolutionMicroseconds" "timeoutSeconds" "minCipher" "owner" ("" for a token
//   caller) "transferOwner" "ownerToken" "ownerTokenSession" "sendRateMax" (kbit/s or null)
//   "checkpointFrequencySeconds" (null for none) "requestTime" "snapshotTime" "queueTime"
//   "startTime" "endTime" (wall-clock microseconds or null) "blockSize" "blocksAcked"
//   "blocksRetransmitted" "blocksSent" "bytesRecv" "bytesSent" "packetsRecv" "packetsSent"
//   "totalBlocks" "totalBytes" "transferSendRate" "transferDataSendRate"
//   "transferThroughputRate" "transferFileReadRate" "transferNetSendRate" (kbit/s)
//   "transferFileFlags" (only for a complete transfer whose flags were fetched)
#pragma once

#include "arch/jsonwriter.h"
#include "server/sender/transferrequest.h"
#include "server/users/user.h"

namespace vq {

// Writes the record of `output` as `caller` may see it: the owner's name is hidden from token
// callers, the receiving account's name and the token session are shown only to the caller
// the transfer belongs to.
void writeTransferRecord(w4::json::Writer& writer, const TransferOutput& output,
                         const User& caller);

} // namespace vq

// The sender side's record of one transfer's observed state, as the sender engine last
// computed it. The event log copies it into "transferUpdated" events.
//
// A plain value: whoever holds a copy owns it; the sender fills it on its own thread and hands
// out copies.
#pragma once

#include <string>

#include "arch/types.h"

namespace vq {

// Bits of SenderTransferStatus::validTimes: which of the four times are set.
enum : u8 {
    TransferTimeValid_Request = 1,
    TransferTimeValid_Queue = 2,
    TransferTimeValid_Start = 4,
    TransferTimeValid_End = 8,
};

struct SenderTransferStatus {
    // The request time twice, so that the monotonic times below can be shown as wall-clock
    // times: t - requestTime + requestWallTime.
    u64 requestWallTime = 0;  // wall-clock microseconds since 1970
    u64 requestTime = 0;      // monotonic microseconds
    u64 queueTime = 0;        // monotonic microseconds
    u64 startTime = 0;        // monotonic microseconds
    u64 endTime = 0;          // monotonic microseconds
    u8 validTimes = 0;        // TransferTimeValid_* bits

    i32 queueState = 0;
    i32 progressState = 0;
    u32 blockSize = 0;
    u32 priority = 0;

    // Measured rates in bytes per second.
    float sendRate = 0;
    float dataSendRate = 0;
    float throughputRate = 0;
    float fileReadRate = 0;
    float netSendRate = 0;

    std::string lastError;

    u64 totalBlocks = 0;
    u64 blocksSent = 0;
    u64 blocksAcked = 0;
    u64 blocksRetransmitted = 0;
    u64 totalBytes = 0;
    u64 bytesSent = 0;
    u64 bytesRecv = 0;
    u64 packetsSent = 0;
    u64 packetsRecv = 0;
};

} // namespace vq

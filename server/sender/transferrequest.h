// The plain records of one transfer: what was asked for (vq::TransferRequest with its two
// setting groups), a destination's defaults for new requests, the life-cycle times, the
// observed status, and a request with its status as the API shows it (vq::TransferOutput).
//
// JSON forms (keys written in this order; readers take absent keys as their defaults):
//
//   manifest configuration  {"readWriteFlags": u32 (3), "overwriteMode": u32 (4),
//                            "fileTimeResolutionMicroseconds": u64 (0)}
//   transfer configuration  {"checkpointFrequencySeconds": u32 (120), "priority": u32 (100),
//                            "lane": string ("normal"), "sendRateMax": double, kbit/s (-1.0),
//                            "minCipher": u32 (2)}
//                           read also: "checkpointFrequencyMs" (i32), rounded up to seconds,
//                           which wins over "checkpointFrequencySeconds"
//   transfer defaults       {"manifest": ..., "transfer": ...}
//   transfer request        {"transferId", "destinationId", "manifestId", "destinationPath",
//                            "manifestConfiguration", "transferConfiguration", "userName"
//                            (read also as "owner"), "userId" (SID text, "" for none),
//                            "tokenSessionId" {"token", "session"}, "timeout" (u64 us),
//                            "transferUserName"?, "userData"?}
//   transfer times          {"requestTimeOfDay", "requestTime", "queueTime", "startTime",
//                            "endTime": u64, "validTimes": u32}
//
// Secrets at rest: "transferUserName" and both strings of "tokenSessionId" are sealed with
// encryptAtRest (an empty session string stays ""). A name that cannot be sealed is left out
// and reads back empty; a token session that cannot be sealed fails the write, and one that
// does not open fails the read, because the session decides who may see the transfer.
//
// Plain values, any thread; none of them locks.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "arch/jsonnode.h"
#include "arch/jsonwriter.h"
#include "arch/types.h"
#include "arch/winsid.h"
#include "server/net/id.h"

namespace vq {

// readWriteFlags bits.
constexpr u32 ReadWriteFlag_Read = 1;
constexpr u32 ReadWriteFlag_Write = 2;
constexpr u32 ReadWriteFlag_PreserveTime = 4;
constexpr u32 ReadWriteFlag_OnlyNewer = 8;
constexpr u32 ReadWriteFlag_Handler = 16;

// overwriteMode values; 6 and above count as OverwriteMode_PartAlways. Modes below
// OverwriteMode_PartNever write in place.
enum OverwriteMode : u32 {
    OverwriteMode_InPlaceNever = 0,
    OverwriteMode_InPlaceAlways = 1,
    OverwriteMode_InPlaceSameSizeOrEmpty = 2,
    OverwriteMode_PartNever = 3,
    OverwriteMode_PartAlways = 4,
    OverwriteMode_PartBackup = 5,
};

// The highest transfer rate a request or state file may ask for: 2.5e9 bytes per second,
// held in kilobits per second (x 125 gives bytes per second).
constexpr double MAX_SEND_RATE_BYTES_PER_SECOND = 2.5e9;
constexpr double MAX_SEND_RATE_KBPS = MAX_SEND_RATE_BYTES_PER_SECOND / 125.0;

// A maximum rate as the engines can use it: NaN and minus infinity mean none (-1.0), anything
// above MAX_SEND_RATE_KBPS (infinity too) is that maximum; every other value as it is.
double sanitizeSendRateMaxKbps(double kbps);

struct ManifestConfiguration {
    u32 readWriteFlags = ReadWriteFlag_Read | ReadWriteFlag_Write;
    u32 overwriteMode = OverwriteMode_PartAlways;
    u64 fileTimeResolutionMicroseconds = 0;

    bool operator==(const ManifestConfiguration&) const = default;
};

struct TransferConfiguration {
    u32 checkpointFrequencySeconds = 120;  // 0: no checkpoints
    u32 priority = 100;
    std::string lane = "normal";
    double sendRateMax = -1.0;             // kbit/s; negative: no limit
    u32 minCipher = 2;
    FILE* logFile = nullptr;               // the per-transfer log; never written to JSON

    bool operator==(const TransferConfiguration&) const = default;
};

struct TransferDefaults {
    ManifestConfiguration manifest;
    TransferConfiguration transfer;

    bool operator==(const TransferDefaults&) const = default;
};

struct TransferRequest {
    std::string transferId;
    std::string destinationId;
    std::string manifestId;
    std::string destinationPath;
    u64 timeout = 0;                       // microseconds disconnected before failing; 0 none
    ManifestConfiguration manifestConfiguration;
    TransferConfiguration transferConfiguration;
    std::string userName;                  // the owner
    w4::WinSID userId;
    SharedTokenSessionId tokenSessionId;   // the owner's token login, if any
    std::string transferUserName;          // user name for the receiving server
    std::map<std::string, std::string> userData;

    bool operator==(const TransferRequest&) const = default;
};

// validTimes bits.
constexpr u32 TransferTime_Request = 1;
constexpr u32 TransferTime_Queue = 2;
constexpr u32 TransferTime_Start = 4;
constexpr u32 TransferTime_End = 8;

// All monotonic microseconds but requestTimeOfDay, which anchors requestTime to the wall clock.
struct TransferTimes {
    u64 requestTimeOfDay = 0;
    u64 requestTime = 0;
    u64 queueTime = 0;
    u64 startTime = 0;
    u64 endTime = 0;
    u32 validTimes = 0;

    bool operator==(const TransferTimes&) const = default;

    // The wall-clock form of a monotonic time of this transfer: false when the time's bit or
    // the request bit is clear (the time is then shown as null).
    [[nodiscard]] bool wallClock(u32 bit, u64 monotonic, u64* wall) const;
    // The wall-clock form of any monotonic time, through the request pair.
    u64 wallClockOf(u64 monotonic) const { return monotonic - requestTime + requestTimeOfDay; }
};

enum ScheduleState : u32 {
    ScheduleState_ToSchedule = 0,
    ScheduleState_Scheduled = 1,
    ScheduleState_Suspended = 2,
};

enum ProgressState : u32 {
    ProgressState_Pending = 0,
    ProgressState_Sending = 1,
    ProgressState_Complete = 2,
    ProgressState_Error = 3,
};

struct TransferStatus {
    u64 snapshotTime = 0;
    TransferTimes times;
    u32 scheduleState = ScheduleState_ToSchedule;
    u32 progressState = ProgressState_Pending;
    u32 blockSize = 256;
    u32 priority = 100;
    std::string priorityLane;
    float sendRateMax = -1.0f;             // bytes/s; negative: none
    u32 checkpointFrequencySeconds = 0;
    std::string errorMessage;
    float transferSendRate = 0;
    float transferDataSendRate = 0;
    float transferThroughputRate = 0;
    float transferFileReadRate = 0;
    float transferNetSendRate = 0;
    u64 totalBlocks = 0;
    u64 blocksSent = 0;
    u64 blocksAcked = 0;
    u64 blocksRetransmitted = 0;
    u64 totalBytes = 0;
    u64 bytesSent = 0;
    u64 bytesRecv = 0;
    u64 packetsSent = 0;
    u64 packetsRecv = 0;
    std::vector<u32> transferFileFlags;
};

// The default value is what a failed lookup carries.
struct TransferOutput {
    TransferRequest request;
    TransferStatus status;
};

// "pending", "sending", "resuming", "suspended", "complete" or "error".
const char* transferStatusText(u32 progressState, u32 scheduleState);
// False once finished, and for a transfer suspended before it began.
bool transferIsProcessing(u32 progressState, u32 scheduleState);

w4::json::Writer& operator<<(w4::json::Writer& writer, const ManifestConfiguration& value);
w4::json::Writer& operator<<(w4::json::Writer& writer, const TransferConfiguration& value);
w4::json::Writer& operator<<(w4::json::Writer& writer, const TransferDefaults& value);
w4::json::Writer& operator<<(w4::json::Writer& writer, const TransferTimes& value);
// Writes the value of a time: its wall-clock form, or null.
void writeTransferTime(w4::json::Writer& writer, const TransferTimes& times, u32 bit,
                       u64 monotonic);

// Writes the request as one object; false, with nothing written, when a token session string
// cannot be sealed.
[[nodiscard]] bool writeTransferRequest(w4::json::Writer& writer, const TransferRequest& request);
// Resets out and reads it; false on a missing required key or a token session that does not
// open (logged at ERROR; thrown when the node throws).
[[nodiscard]] bool readTransferRequest(const w4::JsonNode& node, TransferRequest* out);

} // namespace vq

// Readers of the setting groups and times: each resets the value to its defaults first and
// reads only from a mapping.
template <> void w4::JsonNode::store<vq::ManifestConfiguration>(vq::ManifestConfiguration&) const;
template <> void w4::JsonNode::store<vq::TransferConfiguration>(vq::TransferConfiguration&) const;
template <> void w4::JsonNode::store<vq::TransferDefaults>(vq::TransferDefaults&) const;
template <> void w4::JsonNode::store<vq::TransferTimes>(vq::TransferTimes&) const;

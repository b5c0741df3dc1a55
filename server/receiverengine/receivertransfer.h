// vq::ReceiverTransfer: the receiving end of one transfer session, the packets one sending
// source sends under one session id. For now it holds the session's two outside records, its
// state and mode, and the figures its snapshot reports; the packet handling, time limits and
// error recording join later, with the members they need.
//
// The records' JSON forms and the token rules of TransferInfo: receivertransferrecord.h.
//
// Owned by the receiver engine and used on the "receiver" thread. getTransferState copies
// what it reports, so the snapshot may then be written on another thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/types.h"

namespace w4::json {
class Writer;
}

namespace vq {

constexpr u64 TRANSFER_TIME_UNSET = ~u64(0);

// The status words of a snapshot.
enum ReceiverTransferStatus : u32 {
    ReceiverTransferStatus_Stalled = 0,
    ReceiverTransferStatus_Receiving = 1,
    ReceiverTransferStatus_Complete = 2,
    ReceiverTransferStatus_Error = 3,
    ReceiverTransferStatus_Canceled = 4,
    ReceiverTransferStatus_Suspended = 5,
    ReceiverTransferStatus_Deleted = 6,  // never from a session
};

class ReceiverTransfer {
public:
    // The durable description of one received transfer set; what "recvtransfers" stores.
    struct TransferInfo {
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

        bool operator==(const TransferInfo&) const = default;
    };

    // The snapshot of one session for the API.
    struct TransferState {
        u32 status = ReceiverTransferStatus_Stalled;
        double progress = 0;
        double rate = 0;            // kbit/s
        u64 totalSize = 0;
        u64 lastSendTime = 0;       // monotonic us
        u64 lastRecvTime = 0;
        u64 lastErrorTime = 0;
        std::string lastErrorMsg;
        bool getTransferInfo = false;
        std::shared_ptr<TransferInfo> info;  // the snapshot's own record, never the session's
    };

    enum State : u32 {
        State_Inactive = 0,   // created, or stopped after silence
        State_Active = 1,
        State_Error = 2,      // the error is repeated to the sender
        State_Complete = 3,
        State_Preempted = 4,  // a newer session of the same transfer took over
        State_Suspended = 5,  // silent while the sender announced "suspended"
        State_Canceled = 6,   // ... "canceled"
        State_Deleted = 7,    // ... "deleted"
    };

    enum Mode : u32 {
        ManifestMode = 0,   // receiving the manifest stream
        FileMode = 1,       // receiving file blocks
        WaitFilesMode = 2,  // all blocks in, file operations still running
        CompleteMode = 3,   // waiting for the sender's transfer-complete packet
        RPCMode = 5,        // the manifest carried a remote command
    };

    ReceiverTransfer() = default;
    ReceiverTransfer(const ReceiverTransfer&) = delete;
    ReceiverTransfer& operator=(const ReceiverTransfer&) = delete;

    // The status word a snapshot reports for a session state (a ReceiverTransferStatus).
    static u32 statusOfState(u32 state);

    // Fills every field of `out`. Before the manifest is accepted (ManifestMode) progress and
    // rate are 0 and there is no info, even when asked for.
    void getTransferState(TransferState* out, bool withInfo) const;

    // Writes one snapshot as a JSON object; the last-times become wall-clock times against
    // the two clocks read at that moment, or against the given pair.
    static void writeTransferState(w4::json::Writer& writer, const TransferState& state,
                                   u64 monotonicNow, u64 wallNow);
    static void writeTransferState(w4::json::Writer& writer, const TransferState& state);

private:
    friend struct ReceiverTransferForTest;  // tests set what the packet handling will

    u32 mState = State_Inactive;
    u32 mMode = ManifestMode;
    double mProgress = 0;  // as of the last timer step
    double mRate = 0;      // kbit/s, as of the last timer step
    u64 mLastSendTime = 0;
    u64 mLastRecvTime = 0;
    u64 mLastErrorTime = 0;
    std::string mErrorMessage;
    std::shared_ptr<TransferInfo> mTransferInfo;
};

} // namespace vq

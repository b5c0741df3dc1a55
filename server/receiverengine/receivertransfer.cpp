#include "server/receiverengine/receivertransfer.h"

namespace vq {

u32 ReceiverTransfer::statusOfState(u32 state) {
    switch (state) {
    case State_Active:
    case State_Preempted:
        return ReceiverTransferStatus_Receiving;
    case State_Error:
    case State_Deleted:
        return ReceiverTransferStatus_Error;
    case State_Complete:
        return ReceiverTransferStatus_Complete;
    case State_Suspended:
        return ReceiverTransferStatus_Suspended;
    case State_Canceled:
        return ReceiverTransferStatus_Canceled;
    default:
        return ReceiverTransferStatus_Stalled;
    }
}

void ReceiverTransfer::getTransferState(TransferState* out, bool withInfo) const {
    out->status = statusOfState(mState);
    out->lastSendTime = mLastSendTime;
    out->lastRecvTime = mLastRecvTime;
    out->lastErrorTime = mLastErrorTime;
    out->lastErrorMsg = mErrorMessage;
    out->getTransferInfo = withInfo;
    out->info.reset();
    out->totalSize = 0;
    if (mMode == ManifestMode) {
        out->progress = 0;
        out->rate = 0;
        return;
    }
    out->progress = mProgress;
    out->rate = mRate;
    if (mTransferInfo) {
        // A copy, not the session's record: the session goes on changing it (the end time)
        // on its own thread while the snapshot is written on an API thread.
        out->info = std::make_shared<TransferInfo>(*mTransferInfo);
        out->totalSize = out->info->size;
    }
}

} // namespace vq

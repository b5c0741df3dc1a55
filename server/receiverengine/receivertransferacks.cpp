// Acknowledgements and the periodic work of a receiver session.
#include <algorithm>
#include <string>

#include "arch/log.h"
#include "arch/socket.h"
#include "server/cloud/uploadtransfer.h"
#include "server/net/acks.h"
#include "server/net/datagram.h"
#include "server/net/datagramsender.h"
#include "server/net/errorpacket.h"
#include "server/receiverengine/receiverfilewriter.h"
#include "server/receiverengine/receiverrpc.h"
#include "server/receiverengine/receiversource.h"
#include "server/receiverengine/receivertransfer.h"

namespace vq {

namespace {

// tick measures both intervals from mLastSendTime, which moves only when a datagram has left. The
// first is the gap after which an ack is repeated with nothing new to report, the second the pause
// before waiting work is looked at again.
constexpr u64 AckIntervalMicros = 1000000;
constexpr u64 WaitFilesCheckMicros = 500000;

// Walks the tracker's level lists 0, 1, 2 from their heads, remembering what each level gave:
// the promotion after the round needs it (levels 0 and 2 by range, level 1 by count).
class TrackerWalk final : public AckRangeSource {
public:
    // The result vectors belong to the caller and are cleared here, so after the walk they
    // describe this round alone.
    TrackerWalk(const BlockRangeTracker& tracker, std::vector<BlockRange>& fresh,
                std::vector<BlockRange>& old)
        : mTracker(tracker), mFresh(fresh), mOld(old) {
        mFresh.clear();
        mOld.clear();
        mNode = mTracker.levelList(0).head;
        settle();
    }

    bool nextRange(BlockRange* range) override {
        if (mNode == nullptr)
            return false;
        *range = BlockRange{mNode->start, mNode->end};
        ++mTaken[mLevel];
        if (mLevel == 0)
            mFresh.push_back(*range);
        else if (mLevel == 2)
            mOld.push_back(*range);
        mNode = mNode->next;
        settle();
        return true;
    }
    // Because settle has already stepped past emptied levels, this turns false as soon as the last
    // level 1 range is taken, even while level 2 ranges remain to be repeated.
    bool hasFreshRanges() const override { return mNode != nullptr && mLevel < 2; }

    u32 taken(u32 level) const { return mTaken[level]; }

private:
    // Keeps the rule that a null mNode means the walk is over, not just that one level is empty.
    // With a single range in level 1, the constructor stops at level 1; taking that range moves on
    // to level 2 and leaves mNode null.
    void settle() {
        while (mNode == nullptr && mLevel + 1 < BlockRangeTracker::LEVEL_COUNT)
            mNode = mTracker.levelList(++mLevel).head;
    }

    const BlockRangeTracker& mTracker;
    std::vector<BlockRange>& mFresh;
    std::vector<BlockRange>& mOld;
    // Points into the tracker's own lists, so the tracker must stay unchanged during the walk:
    // sendRangeAck adds ranges before it and promotes after it.
    const BlockRangeTracker::RangeNode* mNode = nullptr;
    u32 mLevel = 0;
    u32 mTaken[BlockRangeTracker::LEVEL_COUNT] = {0, 0, 0};
};

// Sends each packet of an ack round to the session's source; counts what left.
class ReplyAckSender final : public AckPacketSender {
public:
    ReplyAckSender(DatagramReplySender& socket, const NetAddress& to, u32 channel,
                   w4::LogThrottle& throttle, u64 now)
        : mSocket(socket), mTo(to), mChannel(channel), mThrottle(throttle), mNow(now) {}

    void sendAck(const u8* data, u32 length) override {
        const i64 result = mSocket.sendTo(data, length, mTo, mChannel);
        if (result >= 0) {
            ++sent;
            return;
        }
        ++failed;
        logFailure(result);
    }

    void logFailure(i64 result) {
        if (isQuietSendFailure(result, mSocket.socketError())) {
            if (w4::isLogLevelEnabled(w4::LogLevel_DebugInfo))
                QV_LOG_DEBUG_INFO("Failed to send ack: %s", mSocket.resultText(result).c_str());
            return;
        }
        u64 heldBack = 0;
        // The level is tested first, so a message that would not be logged does not use up the
        // throttle's allowance. The number held back earlier goes into the suffix of the next
        // message let through.
        if (w4::isLogLevelEnabled(w4::LogLevel_Error) && mThrottle.allow(mNow, &heldBack))
            QV_LOG_ERROR("Failed to send ack: %s%s", mSocket.resultText(result).c_str(),
                         w4::LogThrottle::suffix(heldBack).text);
    }

    // Callers compare this with 0: a round in which no packet left does not move mLastSendTime, so
    // the next tick still finds the ack due.
    u32 sent = 0;
    u32 failed = 0;

private:
    DatagramReplySender& mSocket;
    const NetAddress& mTo;
    const u32 mChannel;
    w4::LogThrottle& mThrottle;
    const u64 mNow;
};

} // namespace

// The delay is counted from the packet that last set mAckTimeBase. A base at or after now gives 0,
// where the unsigned difference would wrap to a huge value.
u32 ReceiverTransfer::ackDelayMs(u64 now) const {
    return ackDelayFromMicros(now > mAckTimeBase ? now - mAckTimeBase : 0);
}

void ReceiverTransfer::sendAck(u64 now) {
    switch (mMode) {
    case ManifestMode:
        if (mManifestJob)
            sendBusyAck(now, 0, 0, 0, "process manifest");
        else
            sendRangeAck(now);
        break;
    case FileMode:
        sendRangeAck(now);
        break;
    case WaitFilesMode: {
        u64 done = 0;
        u64 total = 0;
        if (fileWorkProgress(&done, &total)) {
            // The stream's own end counts as one extra step on top of the file work: with 10 of 10
            // entries done and the stream unfinished, the ack reports 10 of 11.
            if (mFileManager->hasWriterInstance()) {
                ++total;
                if (mContext.fileWriter->isStreamFinished(mFileManager->streamId()))
                    ++done;
            }
        } else {
            // fileWorkProgress may have added the creation counts before it met a failed upload,
            // so both values are reset and the ack carries 0 of 0.
            done = total = 0;
        }
        sendBusyAck(now, 0, done, total, "file creation");
        break;
    }
    case CompleteMode:
        sendCompleteAck(now);
        break;
    default:
        break;  // RPC: the command's state answers
    }
}

namespace {

// The fields every range and transfer-complete ack shares.
AckHeader commonAckHeader(u8 version, u16 sessionId, const ReceiverSource* source, u64 bytes,
                          u32 delay) {
    AckHeader h;
    h.version = version;
    h.sessionId = sessionId;
    h.delay = delay;
    h.rate = ackRecvRateFromBytes(bytes);
    if (source != nullptr) {
        h.echoedTimestamp = source->echoValue;
        h.limit = source->rateCap;
    }
    return h;
}

} // namespace

// True when the sender was last told to wait although the file side has room again. tick and
// takeEndedWork use it to send the next ack early.
bool ReceiverTransfer::holdsSenderBack() {
    return mMode == FileMode && !mLastAckReady && mFileManager->canAcceptData();
}

// New blocks sit in mNewRanges until they are merged into the tracker, and then in its level 0
// until an ack round raises them, so both places are checked. While a manifest job runs the answer
// is false, because the ack is then a busy one without ranges.
bool ReceiverTransfer::freshRangesWaiting() const {
    return (mMode == FileMode || (mMode == ManifestMode && !mManifestJob)) &&
           (!mNewRanges.empty() || mRangeTracker.levelList(0).head != nullptr);
}

void ReceiverTransfer::sendRangeAck(u64 now) {
    DatagramReplySender* socket = mContext.replies;
    if (socket == nullptr)
        return;
    // The walk below reads the tracker alone. Without this merge the ack would leave out the
    // blocks received since the last one.
    mRangeTracker.addRanges(mNewRanges);
    mNewRanges.clear();

    ReceiverSource::ReceiveRate rate;
    if (mSourceRecord != nullptr)
        rate = mSourceRecord->receiveRate(now);
    const bool manifest = mMode == ManifestMode;
    AckHeader header =
        commonAckHeader(mPeerVersion, mSource.sessionId, mSourceRecord, rate.bytes, ackDelayMs(now));
    header.type = manifest ? AckManifestRanges : AckFileRanges;
    // A refused block makes this ack say "not ready" even if there is room by now. Once it has
    // left, the flag is cleared, and holdsSenderBack lets tick follow up with a ready ack without
    // waiting for AckIntervalMicros.
    header.ready = manifest || (mFileManager->canAcceptData() && !mIgnoredSinceAck);
    mLastAckReady = header.ready;
    u32 checkpoint = 0;
    if (mMode == FileMode) {
        // requestCheckpoint hands this lock, the counter and the id to the file writer, so they
        // are read together under it. Each file range ack uses up one confirmation: a counter of 3
        // puts the checkpoint into three acks.
        w4::MutexLock lock(mCheckpointLock);
        if (mConfirmationsLeft > 0) {
            --mConfirmationsLeft;
            header.checkpoint = true;
            checkpoint = mCheckpointId;
        }
    }

    u8 buffer[MaxTransferDatagramSize];
    // On a secure socket part of the payload goes to the security header, so that size is taken
    // off before the ack is laid out.
    u32 capacity = socket->payloadSize() - (socket->isSecure() ? SecureDataHeaderSize : 0);
    capacity = std::min<u32>(capacity, sizeof buffer);
    TrackerWalk walk(mRangeTracker, mAckedFresh, mAckedOld);
    ReplyAckSender sender(*socket, mSource.address, mChannelValue, mAckFailureThrottle, now);
    const BlockAckSummary summary =
        writeBlockAcks(buffer, capacity, header, mInstanceId, checkpoint, walk, sender);
    promoteAckedRanges(walk.taken(0), walk.taken(1), walk.taken(2));
    if (sender.sent == 0)
        return;
    mIgnoredSinceAck = false;  // this ack said "not ready" for them
    if (w4::isLogLevelEnabled(w4::LogLevel_DebugInfo))
        QV_LOG_DEBUG_INFO("Send ack; %u/%lu ranges (%u pkts); %llu repeated blks; %llu ignored "
                          "blks; recv rate: %.2f Mbit (%llu bytes over %u ms); Timestamp %8.8x.",
                          summary.ranges,
                          static_cast<unsigned long>(mRangeTracker.entries().size()), sender.sent,
                          static_cast<unsigned long long>(mRepeatedBlocks),
                          static_cast<unsigned long long>(mIgnoredBlocks),
                          static_cast<double>(rate.rate) / 1000000.0 * 8.0,
                          static_cast<unsigned long long>(rate.bytes), AckRecvRateWindowMs,
                          header.echoedTimestamp);
    mLastSendTime = now;
}

// The tracker raises heads of its first non-empty level list. A round that reached level 2
// emptied levels 0 and 1, so their promotion is exact; the level-2 rotation then needs level 1
// empty, so the ranges just raised from level 0 step back to level 0 behind the level-2 ones
// and are raised again: one level up in the end, everything in the order written.
void ReceiverTransfer::promoteAckedRanges(u32 fromLevel0, u32 fromLevel1, u32 fromLevel2) {
    // Take A in level 0, B in level 1 and C in level 2, all written. This call raises A to 1 and B
    // to 2, behind C. Adding C and A again puts them into level 0 in that order; the next
    // promotion moves both to level 1, and the last one moves C to level 2. A ends in level 1, and
    // level 2 holds B, then C.
    mRangeTracker.promote(fromLevel0 + fromLevel1);
    if (fromLevel2 == 0)
        return;
    if (fromLevel0 == 0) {
        mRangeTracker.promote(fromLevel2);
        return;
    }
    for (const BlockRange& r : mAckedOld)
        (void)mRangeTracker.addRange(r.startBlock, r.endBlock);  // a held range: back to level 0
    for (const BlockRange& r : mAckedFresh)
        (void)mRangeTracker.addRange(r.startBlock, r.endBlock);
    mRangeTracker.promote(fromLevel2 + fromLevel0);
    mRangeTracker.promote(fromLevel2);
}

void ReceiverTransfer::sendBusyAck(u64 now, u8 reason, u64 done, u64 total, const char* text) {
    (void)reason;  // the wire's only reason is 0, which writeBusyAck writes
    DatagramReplySender* socket = mContext.replies;
    if (socket == nullptr)
        return;
    u8 buffer[BusyAckSize];
    const u32 n = writeBusyAck(buffer, mPeerVersion, mSource.sessionId, done, total);
    ReplyAckSender sender(*socket, mSource.address, mChannelValue, mAckFailureThrottle, now);
    sender.sendAck(buffer, n);
    if (sender.sent == 0)
        return;
    QV_LOG_DEBUG_INFO("Send ack: busy: %s", text);
    mLastSendTime = now;
}

void ReceiverTransfer::sendCompleteAck(u64 now) {
    DatagramReplySender* socket = mContext.replies;
    if (socket == nullptr)
        return;
    ReceiverSource::ReceiveRate rate;
    if (mSourceRecord != nullptr)
        rate = mSourceRecord->receiveRate(now);
    const AckHeader header =
        commonAckHeader(mPeerVersion, mSource.sessionId, mSourceRecord, rate.bytes, ackDelayMs(now));
    u8 buffer[AckHeaderSizeWithLimit + 1 + 4 * AckTransferComplete_MaxChecksums];
    const bool withChecksums = (mManifest.flags() & Manifest::ManifestFlags_Checksums) != 0;
    const u32 n = writeTransferCompleteAck(
        buffer, header, withChecksums, mChecksums.data(), static_cast<u32>(mChecksums.size()),
        mResumeFolded ? TransferComplete_WholeSet : TransferComplete_SinceSessionStart);
    ReplyAckSender sender(*socket, mSource.address, mChannelValue, mAckFailureThrottle, now);
    sender.sendAck(buffer, n);
    if (sender.sent == 0)
        return;
    QV_LOG_DEBUG_INFO("Send ack: transfer complete.");
    mLastSendTime = now;
}

// Returns false just when the session has failed and its error is due; a tick with nothing to do
// returns true.
bool ReceiverTransfer::tick(u64 nowMicros) {
    mNow = nowMicros;
    if (mState != State_Active)
        return true;
    w4::ScopedLogContext context(mLogContext);
    const u64 now = nowMicros;
    auto sinceSend = [&] { return now > mLastSendTime ? now - mLastSendTime : 0; };
    switch (mMode) {
    case WaitFilesMode:
        // The wait counts from the last send, not the last check. After an ack at 0, a tick at 0.4
        // s returns at once, one at 0.7 s checks completion silently, and one at 1.0 s sends the
        // busy ack. If the check reaches CompleteMode, the ack goes out immediately.
        if (sinceSend() < WaitFilesCheckMicros)
            return true;
        if (checkComplete(now) == Result_ErrorDue)
            return false;
        if (mMode == WaitFilesMode && sinceSend() < AckIntervalMicros)
            return true;
        sendAck(now);
        return true;
    case RPCMode: {
        if (sinceSend() < WaitFilesCheckMicros)
            return true;
        ReceiverRPC::CommandState state;
        std::string error;
        if (mContext.rpc != nullptr && mContext.rpc->dispatch(&mRpcSlot, &state, &error))
            return true;
        setErrorAt(now, ErrorCode_RemoteCommand,
                   error.empty() ? std::string("Unrecognized RPC command.") : error,
                   NO_ERROR_FILE_INDEX);
        return false;
    }
    // In CompleteMode this repeats the complete ack about once a second until the sender's
    // transfer complete packet takes the session out of State_Active.
    default:
        if (sinceSend() >= AckIntervalMicros ||
            ((freshRangesWaiting() || holdsSenderBack()) &&
             sinceSend() >= FRESH_ACK_INTERVAL_MICROS))
            sendAck(now);
        return true;
    }
}

// Acts on background work that has ended, without waiting for tick's intervals. Result_Preempt
// reports that judging the manifest opened FileMode, and no ack is sent on that path.
i32 ReceiverTransfer::takeEndedWork(u64 nowMicros) {
    mNow = nowMicros;
    if (!mContext.actsOnEndedWork || mState != State_Active)
        return Result_Handled;
    w4::ScopedLogContext context(mLogContext);
    const u64 now = nowMicros;
    if (mMode == ManifestMode) {
        if (!mManifestJob || !manifestJobEnded())
            return Result_Handled;
        const i32 r = judgeManifestJob(now);
        if (r == Result_ErrorDue)
            return r;
        // Other sessions of the transfer give way before this one answers for the files.
        if (mMode == FileMode)
            return Result_Preempt;
        mAckDue = mMode == WaitFilesMode || mMode == CompleteMode;
    }
    switch (mMode) {
    case FileMode:
        // checkComplete left completion on hold. Once the fold lets go, it runs again, and an ack
        // is due whether the session is then complete or waiting for files.
        if (mCompletionHeld) {
            if (!foldHoldsCompletion()) {
                if (checkComplete(now) == Result_ErrorDue)
                    return Result_ErrorDue;
                mAckDue = true;
            }
            break;
        }
        if (mFoldWanted || mFolder)
            (void)foldHoldsCompletion();
        // Held back by file creation or the cache: the sender probes only every few seconds.
        if (holdsSenderBack())
            mAckDue = true;
        break;
    case WaitFilesMode: {
        // Write failures the sender has not confirmed keep the session waiting;
        // onWriteErrorAckPacket runs the completion check when the last confirmation arrives.
        if (keepsFileErrors() && !mOutstandingWriteErrors.empty())
            break;
        u64 done = 0;
        u64 total = 0;
        // Failed file work counts as finished here, so checkComplete still runs and the status
        // from the file manager's finish decides.
        const bool finished =
            !fileWorkProgress(&done, &total) ||
            (done == total && mContext.fileWriter->isStreamFinished(mFileManager->streamId()));
        if (!finished)
            break;
        if (checkComplete(now) == Result_ErrorDue)
            return Result_ErrorDue;
        if (mMode == CompleteMode)
            mAckDue = true;
        break;
    }
    default:
        break;
    }
    if (mAckDue) {
        mAckDue = false;
        sendAck(now);
    }
    return Result_Handled;
}

} // namespace vq

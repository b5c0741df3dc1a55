/*
 * Runs one receiving session as a state machine: it judges arriving packets, passes their blocks
 * on, tracks errors and timeouts, and reports a snapshot. A packet goes through beginPacket, then
 * the body callbacks, then endPacket, all sharing mPacket, whose result a callback can still
 * change. State changes go through setState, which moves the session's unit between the source's
 * counters and pauses, resumes or cancels the file and cloud work. checkTimeouts covers what
 * happens without packets, and its return value tells the caller when to come back or to remove
 * the session.
 */
#include "server/receiverengine/receivertransfer.h"

#include <cmath>

#include "arch/audit.h"
#include "arch/log.h"
#include "server/cloud/s3manager.h"
#include "server/cloud/uploadregistry.h"
#include "server/net/errorpacket.h"
#include "server/receiverengine/receiverfilewriter.h"
#include "server/receiverengine/receiversource.h"

namespace vq {

namespace {

// Both limits count from mLastRecvTime: 60 s of silence takes a session out of the active or
// pre-empted state, 300 s removes a failed or finished one.
constexpr u64 SilenceLimitMicros = 60000000;
constexpr u64 ExpiryMicros = 300000000;
constexpr u64 ErrorRepeatMicros = 1000000;
constexpr u64 AckIntervalMicros = 1000000;
constexpr u64 ShortAckIntervalMicros = 500000;
constexpr const char* NotResumableText =
    "Transfer cannot be resumed: underlying file system does not allow resuming";

SessionResult toSessionResult(i32 result) {
    switch (result) {
    case ReceiverTransfer::Result_Bad: return SessionResult_Bad;
    case ReceiverTransfer::Result_Ignore: return SessionResult_Ignore;
    case ReceiverTransfer::Result_ErrorDue: return SessionResult_ErrorDue;
    case ReceiverTransfer::Result_Complete: return SessionResult_Complete;
    default: return SessionResult_Handled;
    }
}

} // namespace

// The file manager is given a plain pointer to mPartFileLists, so the lists must be built before
// it and outlive it.
ReceiverTransfer::ReceiverTransfer(const PacketSource& source,
                                   const ReceiverTransferContext& context,
                                   ReceiverSource* sourceRecord, u64 nowMicros)
    : mContext(context), mInstanceId(context.instanceId),
      mAuthenticationRequired(context.authenticationRequired), mSource(source),
      mLogContext(formatSourceSession(source)), mSourceRecord(sourceRecord),
      mPartFileLists(context.lifetime != nullptr
                         ? std::make_unique<SessionPartFileLists>(context.lifetime,
                                                                  SenderIdentity{})
                         : nullptr),
      mFileManager(std::make_unique<ReceiverFileManager>(
          context.s3Manager, context.lockTable, mPartFileLists.get(),
          FileMapper::ErrorKey(source), context.fileWriter)) {
    mCreateFilesTask = &mFileManager->createFilesTask();
    mCreateFilesTask->setWake(context.wake);
    // Starting the receive time at now gives a session that has yet to receive anything the full
    // silence limit.
    mLastSendTime = mLastRecvTime = mLastErrorTime = nowMicros;
    mLastRateStepTime = mAckTimeBase = mNow = nowMicros;
    if (mSourceRecord != nullptr) {
        // Enters the session in the source's counters as inactive; from here on moveCounterUnit
        // shifts this one unit.
        ++mSourceRecord->inactiveSessions;
        // A notice time kept under this session id must not carry over to the new session.
        mSourceRecord->sessionErrorNotices.erase(source.sessionId);
    }
}

ReceiverTransfer::~ReceiverTransfer() {
    w4::ScopedLogContext context(mLogContext);
    // The all-ones value matches no case in moveCounterUnit, so the unit is taken out and put
    // nowhere.
    moveCounterUnit(mState, ~u32(0));
    // The file manager stops and joins the create-files task and waits for the writer's lines
    // of the stream before it goes; the manifest it points to goes after it.
    mFileManager.reset();
    mCloudUpload.reset();
}

bool ReceiverTransfer::prepareManifestStream(u32 size) {
    return mManifestStream.prepare(size);
}

// Returns 0 in the manifest and RPC modes, which streamProgress reports as no progress instead of
// dividing by it.
u64 ReceiverTransfer::fileStreamSize() const {
    return mMode == ManifestMode || mMode == RPCMode ? 0 : mFileManager->size();
}

u64 ReceiverTransfer::fileCount() const {
    return mMode == ManifestMode ? 0 : mManifest.fileList().size();
}

// Null outside FileMode, so callers must test the result.
ReceiverFileReadiness* ReceiverTransfer::fileSide() {
    return mMode == FileMode ? mFileManager.get() : nullptr;
}

// --- Counters and states. -------------------------------------------------------------------

void ReceiverTransfer::moveCounterUnit(u32 from, u32 to) {
    if (mSourceRecord == nullptr)
        return;
    auto counter = [this](u32 state) -> u32* {
        switch (state) {
        case State_Active: return &mSourceRecord->activeSessions;
        case State_Error: return &mSourceRecord->errorSessions;
        case State_Complete: return &mSourceRecord->completeSessions;
        case State_Inactive:
        case State_Suspended:
        case State_Canceled:
        case State_Deleted: return &mSourceRecord->inactiveSessions;
        default: return nullptr;  // pre-empted sessions count nowhere
        }
    };
    // Going from suspended to canceled takes one from a counter and gives it back to the same one,
    // so it ends unchanged. The zero test keeps a counter from wrapping to 4294967295.
    if (u32* c = counter(from); c != nullptr && *c > 0)
        --*c;
    if (u32* c = counter(to))
        ++*c;
}

// The reported status is coarser than the state: a pre-empted session still shows as receiving and
// a deleted one as an error, while an inactive one falls to the default.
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

// Some errors are raised with an empty message, such as the manifest size mismatch in checkPacket;
// the text of the code then stands in.
std::string ReceiverTransfer::failureText() const {
    return mErrorMessage.empty() ? std::string(errorCodeText(mErrorCode)) : mErrorMessage;
}

void ReceiverTransfer::auditFailed() const {
    w4::auditReceiveTransferFailed(failureText());
}

// In the manifest and RPC modes the file manager is left alone and only the flag is cleared.
void ReceiverTransfer::releaseStreamFiles() {
    if (mMode != ManifestMode && mMode != RPCMode)
        mFileManager->releaseFiles();
    mWrittenSinceRelease = false;
}

void ReceiverTransfer::pauseForSilence() {
    if (!mErrorMessage.empty())
        w4::auditReceiveTransferFailed(mErrorMessage);
    if (mCreateFilesTask->isStarted())
        mCreateFilesTask->pause();
    // A parked upload waits in the registry, where the cloud cache may reclaim it; the session
    // only remembers its id.
    if (mCloudUpload && mContext.s3Manager != nullptr) {
        if (s3::UploadRegistry* registry = mContext.s3Manager->uploadRegistry()) {
            registry->retain(mCloudUpload);
            // Read before the reset, while the upload is still held; setState uses the id to
            // reclaim it on the next activation. Without a registry the session keeps the upload
            // itself.
            mCloudUploadId = mCloudUpload->uploadId();
            mCloudUpload.reset();
        }
    }
}

void ReceiverTransfer::setState(u32 state, u64 nowMicros) {
    if (state == mState)
        return;
    // The counter and mState change before the side effects, because activation can fail and call
    // setError, which enters setState again and must find State_Active as the state it leaves.
    moveCounterUnit(mState, state);
    mState = state;
    switch (state) {
    case State_Inactive:
    case State_Suspended:
    case State_Deleted:
        pauseForSilence();
        break;
    case State_Active:
        // Acknowledgements are timed from the activation; the send time from before a long pause
        // would make one due at once.
        mLastSendTime = nowMicros;
        if (mCreateFilesTask->isStarted() &&
            mCreateFilesTask->state() == CreateFilesTask::State_Paused)
            mCreateFilesTask->resume();
        if (mCloudUploadId != 0) {
            std::shared_ptr<s3::UploadTransfer> upload;
            s3::UploadRegistry* registry =
                mContext.s3Manager != nullptr ? mContext.s3Manager->uploadRegistry() : nullptr;
            const bool found = registry != nullptr && registry->take(mCloudUploadId, &upload) &&
                               upload != nullptr;
            // Cleared whether or not the upload was found, so an id is redeemed once. A lost
            // upload turns the session into an error.
            mCloudUploadId = 0;
            if (found)
                mCloudUpload = std::move(upload);
            else
                setError(ErrorCode_NotResumable, NotResumableText);
        }
        break;
    case State_Error:
    case State_Canceled:
        auditFailed();
        mFileManager->cancel();
        break;
    case State_Complete:
        QV_LOG_AUDIT("recv transfer complete");
        break;
    case State_Preempted:
        releaseStreamFiles();
        break;
    default:
        break;
    }
}

i32 ReceiverTransfer::activate(u64 now) {
    if (mState != State_Active)
        setState(State_Active, now);
    // setState may have ended in State_Error because the parked upload was gone, so the state is
    // read again.
    if (mState == State_Error)
        return Result_ErrorDue;
    mLastRecvTime = now;
    return Result_Handled;
}

void ReceiverTransfer::setError(u8 code, const std::string& message, u64 fileIndex) {
    // Uses mNow, which beginPacket and checkTimeouts set on entry; a new entry point that can
    // raise errors must refresh it too.
    setErrorAt(mNow, code, message, fileIndex);
}

void ReceiverTransfer::setErrorAt(u64 now, u8 code, const std::string& message, u64 fileIndex) {
    // Also restarts the 300 s expiry, so a failed session stays to answer a sender that keeps
    // sending.
    mLastRecvTime = now;
    if (mState == State_Error) {
        // The first error's code and text stay. A repeat only queues the packet again, at most
        // once a second: after an error at 0 s, one at 0.4 s is silent and one at 1.2 s queues it.
        if (now - mLastErrorTime > ErrorRepeatMicros) {
            mLastErrorTime = now;
            mErrorPacketPending = true;
        }
        return;
    }
    if (mState == State_Canceled)
        return;
    mLastErrorTime = now;
    mErrorPacketPending = true;
    // Code and message must be stored before setState, whose audit entry is built from them.
    mErrorCode = code;
    mErrorMessage = message;
    mErrorFileIndex = fileIndex;
    setState(State_Error, now);
}

// --- Packets. -------------------------------------------------------------------------------

u32 ReceiverTransfer::checkPacket(const PacketHeader& header, u32 manifestStreamSize,
                                  u64 nowMicros) {
    switch (mState) {
    case State_Error:
        // A packet to a failed session raises its stored error again, subject to the repeat limit
        // in setErrorAt.
        setErrorAt(nowMicros, mErrorCode, mErrorMessage, mErrorFileIndex);
        return Check_ErrorDue;
    case State_Complete:
    case State_Preempted:
        return Check_Drop;
    default:
        break;
    }
    if (header.type() != Packet_Manifest)
        return Check_Dispatch;
    if (mState == State_Active) {
        // Once the manifest phase is over, a further manifest packet is dropped rather than
        // treated as an error.
        if (mMode != ManifestMode)
            return Check_Drop;
        if (manifestStreamSize == mManifestStream.size())
            return Check_Dispatch;
        QV_LOG_ERROR("Session error: Inconsistent manifest.");
        setErrorAt(nowMicros, ErrorCode_Session, std::string(), NO_ERROR_FILE_INDEX);
        return Check_ErrorDue;
    }
    // The session is not active here. Its manifest stream can go on only if it is still being
    // collected, the size agrees and the sender has not deleted the transfer; a stream prepared
    // for 4000 and a packet naming 5000 call for a replacement.
    if (mMode != ManifestMode || manifestStreamSize != mManifestStream.size() ||
        mSenderState == SenderState_Deleted)
        return Check_Replace;
    return Check_Dispatch;
}

i32 ReceiverTransfer::processPacket(u64 now, const PacketHeader& header, u32 length) {
    mPeerVersion = header.version;
    switch (header.type()) {
    case Packet_Manifest:
        if (mMode != ManifestMode) {
            QV_LOG_ERROR("Session error: Unexpected manifest packet.");
            setError(ErrorCode_Session, std::string());
            return Result_ErrorDue;
        }
        return onManifestPacket(now);
    case Packet_FileBlock:
        // length includes the header, so it must be at least PacketHeaderSize for this subtraction
        // to hold.
        return onFileBlockPacket(now, length - PacketHeaderSize);
    case Packet_FilesComplete:
        return onFilesCompletePacket(now);
    case Packet_TransferComplete:
        return onTransferCompletePacket(now);
    case Packet_ProgressCheck:
        return onProgressCheckPacket(now);
    case Packet_ReadError:
    case Packet_WriteErrorAck:
        return Result_Handled;  // the body decides
    default:
        return Result_Ignore;  // pings are the source's business
    }
}

SessionVerdict ReceiverTransfer::beginPacket(const PacketHeader& header, u32 length,
                                             u32 manifestStreamSize, const PacketOrigin& origin,
                                             u64 nowMicros) {
    w4::ScopedLogContext context(mLogContext);
    mNow = nowMicros;
    // A fresh record, so no result or flag of the previous packet carries over. It stays open only
    // when the verdict is to dispatch.
    mPacket = PacketInProgress{};
    mPacket.header = header;
    mPacket.now = nowMicros;
    mPacket.length = length;
    mPacket.encrypted = origin.isEncrypted();
    mPacket.peerKey = origin.peerKey;
    mPacket.open = true;
    switch (checkPacket(header, manifestStreamSize, nowMicros)) {
    case Check_Dispatch:
        break;
    case Check_ErrorDue:
        mPacket.open = false;
        return SessionVerdict_ErrorDue;
    case Check_Replace:
        mPacket.open = false;
        return SessionVerdict_Replace;
    default:
        mPacket.open = false;
        return SessionVerdict_Drop;
    }
    // Reached only by packets that checkPacket lets through, so a dropped one does not change the
    // channel value.
    mChannelValue = origin.cipher;
    // The first packet to get this far fixes the sender's identity; later ones do not replace it
    // here.
    if (!mSenderKnown) {
        mSender = SenderIdentity::of(std::string(origin.peerKey), mSource.address);
        mSenderKnown = true;
    }
    const i32 result = processPacket(nowMicros, header, length);
    // Provisional: the body callbacks may overwrite it before endPacket reads it.
    mPacket.result = result;
    switch (result) {
    case Result_Handled:
    case Result_Complete:
        return SessionVerdict_Dispatch;
    case Result_Ignore:
        // Records that no stream can take yet (the manifest is still judged) are refused; the
        // sender sends them again. Anything else ignored was taken (a keep-alive, a probe, a
        // late repeat): it runs to its end, so the check does not count it as refused.
        if (header.type() == Packet_FileBlock && !mDataPacket.bodyHandled) {
            mPacket.open = false;
            return SessionVerdict_Drop;
        }
        return SessionVerdict_Dispatch;
    case Result_ErrorDue:
        mPacket.open = false;
        return SessionVerdict_ErrorDue;
    case Result_Preempt:
        mPacket.open = false;
        return SessionVerdict_Preempt;
    default:
        mPacket.open = false;
        return SessionVerdict_Drop;
    }
}

bool ReceiverTransfer::onBlock(bool manifestStream, u32 block, const u8* data, u32 length) {
    w4::ScopedLogContext context(mLogContext);
    // Credentials ride in the manifest: a single block of it in the clear exposes them.
    if (manifestStream && !mPacket.encrypted)
        mManifestEncrypted = false;
    // All blocks of a packet carry the packet's arrival time, not the moment each is processed.
    const i32 result = receiveBlock(mPacket.now, block, data, length);
    if (result == Result_Handled)
        return true;
    // Only results other than handled are stored, so a good block later in the packet does not
    // erase an earlier failure.
    mPacket.result = result;
    return false;
}

void ReceiverTransfer::onControlPacket(const PacketHeader&) {
    // Handled in full by beginPacket: these packets have no body.
}

void ReceiverTransfer::onReadErrorReport(const ReadErrorReportView& report) {
    w4::ScopedLogContext context(mLogContext);
    mPacket.result = onReadErrorPacket(mPacket.now, report);
}

void ReceiverTransfer::onWriteErrorAck(const WriteErrorAckView& ack) {
    w4::ScopedLogContext context(mLogContext);
    mPacket.result = onWriteErrorAckPacket(mPacket.now, ack);
}

SessionResult ReceiverTransfer::endPacket(bool wellFormed) {
    w4::ScopedLogContext context(mLogContext);
    // Stored first, so it is in mPacket by the time the end handlers below run.
    mPacket.wellFormed = wellFormed;
    i32 result = mPacket.result;
    switch (mPacket.header.type()) {
    case Packet_Manifest:
        result = endManifestPacket();
        break;
    case Packet_FileBlock:
        result = endFileBlockPacket();
        break;
    case Packet_ReadError:
    case Packet_WriteErrorAck:
        // A malformed body overrides whatever its callback reported.
        if (!wellFormed)
            result = Result_Ignore;
        break;
    default:
        break;
    }
    mPacket.open = false;
    return toSessionResult(result);
}

// --- Timers. --------------------------------------------------------------------------------

void ReceiverTransfer::updateRateAndProgress(u64 now) {
    // A step of zero length has no rate: the previous figure and step stand.
    if (now > mLastRateStepTime) {
        const u64 bits = static_cast<u64>(mBlocksReceived - mBlocksAtLastRateStep) *
                         DataStream::BLOCK_SIZE * 8;
        // Bits over milliseconds: 1000000 bits in 500000 microseconds give 1000000 / 500 = 2000,
        // which is kilobits per second.
        mRate = static_cast<double>(bits) /
                (static_cast<double>(now - mLastRateStepTime) / 1000.0);
        mBlocksAtLastRateStep = mBlocksReceived;
        mLastRateStepTime = now;
    }
    mProgress = streamProgress(false);
}

double ReceiverTransfer::streamProgress(bool whole) const {
    const u64 size = fileStreamSize();
    if (size == 0)
        return 0;
    // Each block counts at the full BLOCK_SIZE, whatever its actual length.
    const u64 bytes = static_cast<u64>(mBlocksReceived) * DataStream::BLOCK_SIZE;
    // Integer division makes this all or nothing: 500 of 1000 bytes give 0, 1000 of 1000 give 1.
    // checkTimeouts asks for it in the error and complete states, so a transfer that failed
    // halfway shows 0.
    if (whole)
        return static_cast<double>(bytes / size);
    return static_cast<double>(bytes) / static_cast<double>(size);
}

// Returns a wait in milliseconds, 0 when an acknowledgement is due, -1 when there is nothing to
// wait for, and -2 when the session has expired and is to be removed.
i32 ReceiverTransfer::checkTimeouts(u64 nowMicros) {
    w4::ScopedLogContext context(mLogContext);
    mNow = nowMicros;
    const u64 elapsed = nowMicros > mLastRecvTime ? nowMicros - mLastRecvTime : 0;
    switch (mState) {
    case State_Active: {
        i32 result = -1;
        if (elapsed < SilenceLimitMicros) {
            // A held-back sender is due the tick's look at the file side (holdsSenderBack).
            const bool prompt = freshRangesWaiting() || (mMode == FileMode && !mLastAckReady);
            const u64 interval = mMode == WaitFilesMode || mMode == RPCMode ? ShortAckIntervalMicros
                                 : prompt                                   ? FRESH_ACK_INTERVAL_MICROS
                                                                            : AckIntervalMicros;
            const u64 since = nowMicros > mLastSendTime ? nowMicros - mLastSendTime : 0;
            // Rounds up so the caller does not wake a moment too early: with an interval of
            // 1000000 and 400500 passed, (599500 + 999) / 1000 gives 600.
            result = since < interval ? static_cast<i32>((interval - since + 999) / 1000) : 0;
        } else {
            QV_LOG_INFO("Stopping session since no packets were received in %f seconds.",
                        static_cast<double>(elapsed) / 1000000.0);
            releaseStreamFiles();
            // The sender's last known state picks the kind of stop. Canceled cancels the file
            // work, the other three only pause it, and result stays -1.
            switch (mSenderState) {
            case SenderState_Suspended: setState(State_Suspended, nowMicros); break;
            case SenderState_Canceled: setState(State_Canceled, nowMicros); break;
            case SenderState_Deleted: setState(State_Deleted, nowMicros); break;
            default: setState(State_Inactive, nowMicros); break;
            }
        }
        // Runs after a stop for silence too, so the stopped session keeps figures up to this
        // moment.
        updateRateAndProgress(nowMicros);
        return result;
    }
    case State_Preempted:
        mRate = 0;
        mProgress = streamProgress(false);
        // The 60 s limit plus 999 for rounding up: 30 s passed leaves 30000 ms.
        if (elapsed < SilenceLimitMicros)
            return static_cast<i32>((60000999 - elapsed) / 1000);
        // Moves the session to State_Error and restarts its receive time, so the 300 s expiry
        // counts from here.
        setErrorAt(nowMicros, ErrorCode_Session, std::string(), NO_ERROR_FILE_INDEX);
        return 60000000;
    case State_Error:
    case State_Complete:
        mRate = 0;
        mProgress = streamProgress(true);
        if (elapsed < ExpiryMicros)
            return static_cast<i32>((300000999 - elapsed) / 1000);
        QV_LOG_DEBUG_INFO("Removing expired session (timed out in %f seconds).",
                          static_cast<double>(elapsed) / 1000000.0);
        return -2;
    default:
        // Inactive, suspended, canceled and deleted sessions have no deadline here.
        return -1;
    }
}

// --- Snapshot. ------------------------------------------------------------------------------

void ReceiverTransfer::getTransferState(TransferState* out, bool withInfo) const {
    out->status = statusOfState(mState);
    out->lastSendTime = mLastSendTime;
    out->lastRecvTime = mLastRecvTime;
    out->lastErrorTime = mLastErrorTime;
    out->lastErrorMsg = mErrorMessage;
    out->getTransferInfo = withInfo;
    // Cleared first, so a reused out keeps no info or size from an earlier call. withInfo is only
    // passed along and does not decide whether info is filled.
    out->info.reset();
    out->totalSize = 0;
    if (mMode == ManifestMode) {
        out->progress = 0;
        out->rate = 0;
        return;
    }
    // These are the stored figures; nothing is computed here, so they are as old as their last
    // update.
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

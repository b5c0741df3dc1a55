// Block receipt, checkpoints and completion of a receiver session.
#include <algorithm>
#include <string>

#include "arch/clock.h"
#include "arch/log.h"
#include "server/cloud/uploadtransfer.h"
#include "server/net/acks.h"
#include "server/net/errorpacket.h"
#include "server/receiverengine/receiverfilewriter.h"
#include "server/receiverengine/receivertransfer.h"

namespace vq {

namespace {

// Relies on the ranges being sorted and disjoint, with inclusive ends. The search finds the first
// range ending at or after the block. With 2-4 and 8-9, block 4 finds 2-4 and is held; block 5
// finds 8-9, which starts too late, so it is not.
bool containsBlock(const BlockRangeList& list, u32 block) {
    const std::vector<BlockRange>& r = list.ranges();
    auto it = std::partition_point(r.begin(), r.end(),
                                   [&](const BlockRange& x) { return x.endBlock < block; });
    return it != r.end() && it->startBlock <= block;
}

// Monotonic microseconds as wall-clock microseconds since 1970, against both clocks now.
u64 wallFromMonotonic(u64 monotonic) {
    const u64 nowMono = w4::monotonicMicros();
    const u64 nowWall = w4::wallClockMicros();
    // The offset is applied in the direction that keeps the unsigned difference positive. With the
    // clocks at 1000 monotonic and 50000 wall, a monotonic time of 400 becomes 49400.
    return nowMono >= monotonic ? nowWall - (nowMono - monotonic) : nowWall + (monotonic - nowMono);
}

// The progress value with which the create-files task reports failure; fileWorkProgress compares
// against it before adding anything.
constexpr u64 ALL_ONES = ~u64(0);

} // namespace

// --- Block records. -------------------------------------------------------------------------

i32 ReceiverTransfer::receiveBlock(u64 now, u32 block, const u8* data, u32 length) {
    // onFileBlockPacket sets bodyHandled when the packet's records have no stream to go to, so
    // they are passed over here without being counted.
    if (mDataPacket.bodyHandled)
        return Result_Handled;
    if (mState != State_Active && activate(now) != Result_Handled)
        return Result_ErrorDue;
    mLastRecvTime = now;
    ++mPacket.recordsTaken;

    // Repeats must stop before the write, the checksum and the counter. A block added twice would
    // distort the running checksum, and mBlocksReceived would reach the file set's block count
    // while blocks were still absent. Both lists are searched because recent blocks may not be in
    // the tracker yet.
    if (containsBlock(mNewRanges, block) || mRangeTracker.contains(block)) {
        ++mRepeatedBlocks;
        return Result_Handled;
    }
    const bool files = mMode == FileMode;
    const u32 flags = files ? mManifest.flags() : 0;
    bool written = false;
    // With NoWrite set, file blocks skip the stream but are still checksummed, counted and
    // acknowledged. Manifest blocks have flags of 0 here and are always written.
    if (!(files && (flags & Manifest::ManifestFlags_NoWrite))) {
        DataStream& stream = files ? static_cast<DataStream&>(*mFileManager)
                                   : static_cast<DataStream&>(mManifestStream);
        StreamStatus status = stream.writeBlock(block, data);
        // A block that failed to write is not added to mNewRanges, so no ack names it and the
        // sender can send it again.
        if (!status.ok()) {
            mDataPacket.status = std::move(status);
            return Result_Ignore;  // the status decides in endReceiveBlocks
        }
        written = true;
        mPacket.wroteBlock = true;
        if (files)
            mWrittenSinceRelease = true;
    }
    if (written && files && mPacket.header.hasFlag(PacketFlag_Checkpoint) &&
        !(flags & Manifest::ManifestFlags_Indirect))
        mPacket.checkpointWritten = true;  // asked for once the packet's records are in
    if (files && (flags & Manifest::ManifestFlags_Checksums) && !mChecksums.empty()) {
        const u32 count = static_cast<u32>(mFileManager->blockCount());
        accumulateBlockChecksum(mChecksums[ackTransferCompleteChecksumIndex(block, count)], block,
                                data, length);
    }
    ++mBlocksReceived;
    (void)addBlockRange(mNewRanges, block, block);
    return Result_Handled;
}

void ReceiverTransfer::onIgnoredBlocks(u32 count) {
    w4::ScopedLogContext context(mLogContext);
    if (mDataPacket.bodyHandled || count == 0)
        return;
    // The file side could not take them: the sender sends them again, and the packet still
    // shows that the sender is alive.
    mIgnoredBlocks += count;
    mIgnoredSinceAck = true;
    // This method returns nothing, so a failed activation is left in mPacket.result, which the
    // end-of-packet methods return before they look at the records.
    if (mState != State_Active && activate(mPacket.now) != Result_Handled) {
        mPacket.result = Result_ErrorDue;
        return;
    }
    mLastRecvTime = mPacket.now;
    mPacket.recordsTaken += count;
    mDataPacket.ignored = true;
}

void ReceiverTransfer::requestCheckpoint() {
    u32 confirmed;
    {
        w4::MutexLock lock(mCheckpointLock);
        confirmed = mCheckpointId;
    }
    // A packet repeating the checkpoint that is already confirmed asks for no second flush. The id
    // is copied and the lock released first, because the flush request is given that same lock to
    // report back through.
    if (mPacket.header.value == confirmed)
        return;
    QV_LOG_DEBUG_INFO("Flushing checkpoint data.");
    mContext.fileWriter->pushFlushRequests(mFileManager->streamId(), mPacket.header.value,
                                           &mCheckpointLock, &mConfirmationsLeft, &mCheckpointId);
}

i32 ReceiverTransfer::endReceiveBlocks() {
    // Range acks normally empty mNewRanges; this bounds its growth between them. Duplicate
    // detection is unaffected, since receiveBlock looks in the tracker as well.
    if (mNewRanges.size() >= NEW_RANGE_MERGE_LIMIT) {
        mRangeTracker.addRanges(mNewRanges);
        mNewRanges.clear();
    }
    // Times come from the caller's clock: the packet's arrival stands for "after the records".
    const u64 now = mPacket.now;
    if (mPacket.recordsTaken > 0)
        mLastRecvTime = now;
    // The delay in the next range or complete ack counts from here, so the time base moves even
    // when the packet brought no records.
    mAckTimeBase = now;
    // A failed write outranks ignored records: its code decides between an error and a mere "try
    // again later".
    if (!mDataPacket.status.ok())
        return handleStreamStatus(mDataPacket.status);
    return mDataPacket.ignored ? Result_Ignore : Result_Handled;
}

i32 ReceiverTransfer::handleStreamStatus(const StreamStatus& status) {
    u8 code;
    switch (status.code) {
    case StreamError_Success:
        return Result_Handled;
    // These two are temporary, not faults. The block counts as ignored, and the pending flag makes
    // the next range ack say "not ready" so that the sender holds back.
    case StreamError_CreationPending:
    case StreamError_CacheFull:
        ++mIgnoredBlocks;
        mIgnoredSinceAck = true;
        return Result_Ignore;
    case StreamError_UserPermissions: code = ErrorCode_Impersonation; break;
    case StreamError_FileChanged: code = ErrorCode_Incompatible; break;
    case StreamError_IoError: code = ErrorCode_DestinationIo; break;
    case StreamError_Resources: code = ErrorCode_Resources; break;
    default: code = ErrorCode_Internal; break;
    }
    // The sender shows the reason; the receiving side's own log says it once as well.
    if (mState != State_Error && mState != State_Canceled)
        QV_LOG_ERROR("Receive error in transfer %s: %s", mTransferId.c_str(),
                     (mFileManager ? mFileManager->errorText(status) : status.text()).c_str());
    setError(code, status.text(), status.fileIndex);
    return Result_ErrorDue;
}

// --- Data packets. --------------------------------------------------------------------------

i32 ReceiverTransfer::onManifestPacket(u64) {
    mDataPacket = DataPacketState{};
    return Result_Handled;  // the records follow
}

i32 ReceiverTransfer::endManifestPacket() {
    // The order matters: an error met while reading records is returned first, then a malformed
    // packet is rejected, and only after that are the records settled and the time base moved.
    if (mPacket.result != Result_Handled && mPacket.result != Result_Ignore)
        return mPacket.result;
    if (!mPacket.wellFormed)
        return Result_Bad;
    const i32 r = endReceiveBlocks();
    if (r != Result_Handled)
        return r;
    // The block that completes the manifest is acknowledged at once instead of at the next tick.
    // Requiring a written block keeps repeats of a complete manifest from triggering an ack each.
    if (mPacket.wroteBlock && mManifestStream.isComplete())
        sendAck(mPacket.now);
    return Result_Handled;
}

i32 ReceiverTransfer::onFileBlockPacket(u64 now, u32 payloadLength) {
    mDataPacket = DataPacketState{};
    switch (mMode) {
    case WaitFilesMode:
    case CompleteMode:
        // Late file blocks are dropped because the mode has moved past receiving them, yet they
        // still wake an inactive session.
        mDataPacket.bodyHandled = true;
        if (mState == State_Inactive && activate(now) != Result_Handled)
            return Result_ErrorDue;
        return Result_Ignore;
    case ManifestMode: {
        // A file block shows that the sender has moved on from the manifest, so the manifest is
        // processed now. If that opens FileMode, Result_Preempt goes to the caller before any
        // record is read.
        const i32 r = processManifest(now);
        // A probe while the manifest is judged only shows the sender is alive.
        if (r == Result_Ignore && payloadLength == 0)
            mDataPacket.bodyHandled = true;
        if (r != Result_Handled)
            return r;
        if (mMode == FileMode)
            return Result_Preempt;
        // Handled here: the records of this packet belong to no stream of this mode.
        mDataPacket.bodyHandled = true;
        return Result_Handled;
    }
    case FileMode:
        if (payloadLength == 0) {
            // A sender held back by the file side only probes. The probe shows it is alive,
            // and it must wake a session whose silence paused the create-files task: the task
            // is what would let the file side take data again.
            if (mState == State_Active) {
                mLastRecvTime = now;
            } else if (mState == State_Inactive &&
                       (mFileManager->canAcceptData() || createFilesPaused())) {
                if (activate(now) != Result_Handled)
                    return Result_ErrorDue;
                mLastRecvTime = now;
            }
        }
        return Result_Handled;
    default:
        QV_LOG_ERROR("Session error: Unexpected file block packet.");
        setError(ErrorCode_Session, std::string());
        return Result_ErrorDue;
    }
}

i32 ReceiverTransfer::endFileBlockPacket() {
    if (mDataPacket.bodyHandled)
        return mPacket.result;
    if (mPacket.result != Result_Handled && mPacket.result != Result_Ignore)
        return mPacket.result;
    // One flush for the whole packet, also covering what it stored before a bad record.
    if (mPacket.checkpointWritten)
        requestCheckpoint();
    if (!mPacket.wellFormed)
        return Result_Bad;
    i32 r = endReceiveBlocks();
    // The first refusal is reported immediately. The ack clears mLastAckReady, so further refused
    // packets do not each cause another; after that, tick sets the pace.
    if (r == Result_Ignore && mMode == FileMode && mIgnoredSinceAck && mLastAckReady)
        sendAck(mPacket.now);
    if (r != Result_Handled)
        return r;
    // Equality works as the test because receiveBlock counts a block once. The ack that follows
    // reflects whatever mode checkComplete left: complete, waiting for files, or still FileMode
    // with completion held by the fold.
    if (mMode == FileMode && static_cast<u64>(mBlocksReceived) == mFileManager->blockCount()) {
        r = checkComplete(mPacket.now);
        if (r != Result_Handled)
            return r;
        sendAck(mPacket.now);
    }
    return Result_Handled;
}

// --- Control packets. -----------------------------------------------------------------------

i32 ReceiverTransfer::onFilesCompletePacket(u64 now) {
    switch (mMode) {
    case WaitFilesMode:
    case CompleteMode:
        if (mState == State_Inactive && activate(now) != Result_Handled)
            return Result_ErrorDue;
        return Result_Ignore;
    case ManifestMode: {
        const i32 r = processManifest(now);
        // Goes on to the completion check only if processing led to FileMode; a manifest still in
        // work, or one that went straight to a later mode, has nothing to check here.
        if (r != Result_Handled || mMode != FileMode)
            return r;
        break;
    }
    case FileMode:
        break;
    default:
        QV_LOG_ERROR("Session error: Files complete message received unexpectedly.");
        setError(ErrorCode_Session, std::string());
        return Result_ErrorDue;
    }
    const i32 r = checkComplete(now);
    if (r != Result_Handled)
        return r;
    mAckTimeBase = now;
    sendAck(now);
    return Result_Handled;
}

i32 ReceiverTransfer::onProgressCheckPacket(u64 now) {
    // Saved before processManifest can change mMode. A session already in FileMode or CompleteMode
    // on arrival merely wakes up, while one that reaches FileMode through this packet continues
    // below and restarts its time bases.
    const u32 arrival = mMode;
    if (arrival == FileMode || arrival == CompleteMode) {
        if (mState == State_Inactive && activate(now) != Result_Handled)
            return Result_ErrorDue;
        return Result_Ignore;
    }
    if (arrival == ManifestMode) {
        const i32 r = processManifest(now);
        if (r != Result_Handled)
            return r;
    }
    // A manifest whose resume ranges held every block completes at once: the progress check
    // that made it judge the manifest is the sender waiting, not a fault.
    const bool resumedComplete = mMode == CompleteMode && mBlocksReceived > 0;
    if (mMode != FileMode && mMode != WaitFilesMode && mMode != RPCMode && !resumedComplete) {
        QV_LOG_ERROR("Session error: Unexpected progress check packet.");
        setError(ErrorCode_Session, std::string());
        return Result_ErrorDue;
    }
    if (mState != State_Active && activate(now) != Result_Handled)
        return Result_ErrorDue;
    mAckTimeBase = mLastRecvTime = now;
    return Result_Handled;
}

i32 ReceiverTransfer::onTransferCompletePacket(u64 now) {
    if (mMode != CompleteMode) {
        QV_LOG_ERROR("Session error: Transfer complete message received unexpectedly.");
        setError(ErrorCode_Session, std::string());
        return Result_ErrorDue;
    }
    QV_LOG_INFO("Transfer complete.");
    if (mTransferInfo)
        mTransferInfo->endTime = wallFromMonotonic(now);
    setState(State_Complete, now);
    // Result_Complete marks the end of the whole transfer: a lone set, or the set flagged as the
    // completing one. The end of another set returns Result_Handled.
    if (mManifest.setCount() == 1 || (mManifest.flags() & Manifest::ManifestFlags_Completion)) {
        QV_LOG_DEBUG_INFO("Last Sub-transfer complete.");
        return Result_Complete;
    }
    return Result_Handled;
}

bool ReceiverTransfer::createFilesPaused() const {
    return mCreateFilesTask->isStarted() &&
           mCreateFilesTask->state() == CreateFilesTask::State_Paused;
}

// The mode is tested first, so the file manager is not touched in manifest or RPC mode; other
// methods here allow for it being null.
bool ReceiverTransfer::takesFileErrorReports() const {
    return (mMode == FileMode || mMode == WaitFilesMode || mMode == CompleteMode) &&
           mFileManager->skipFailedFiles();
}

i32 ReceiverTransfer::onReadErrorPacket(u64 now, const ReadErrorReportView& report) {
    if (!takesFileErrorReports())
        return Result_Ignore;
    if (report.code == StreamError_IoError)
        mFileManager->addFileMark(report.fileIndex, FileFailure_ReadError);
    else if (report.code == StreamError_FileChanged)
        mFileManager->addFileMark(report.fileIndex, FileFailure_SourceChanged);
    // The first text of a file stays.
    mReadErrorReports.try_emplace(
        report.fileIndex,
        std::string(reinterpret_cast<const char*>(report.message), report.messageLength));
    // Every report is acknowledged, a repeat too: the sender repeats it until it hears back.
    mReadErrorsToAck.insert(report.fileIndex);
    // In CompleteMode the complete ack is sent again in answer to the report, with its delay
    // counted from this packet.
    if (mMode == CompleteMode) {
        mAckTimeBase = now;
        sendAck(now);
    }
    return Result_Ignore;
}

i32 ReceiverTransfer::onWriteErrorAckPacket(u64 now, const WriteErrorAckView& ack) {
    if (!takesFileErrorReports())
        return Result_Ignore;
    for (u32 i = 0; i < ack.count; ++i) {
        // Confirmed indexes are remembered so that collectFileErrors stops repeating them, and
        // removing them from the outstanding set releases a session that waits in WaitFilesMode.
        mOutstandingWriteErrors.erase(ack.fileIndexAt(i));
        mConfirmedWriteErrors.insert(ack.fileIndexAt(i));
    }
    if (mMode == WaitFilesMode && mOutstandingWriteErrors.empty()) {
        const i32 r = checkComplete(now);
        if (r != Result_Handled)
            return r;
        mAckTimeBase = now;
        sendAck(now);
    }
    return Result_Ignore;
}

// --- Completion. ----------------------------------------------------------------------------

bool ReceiverTransfer::fileWorkProgress(u64* done, u64* total) const {
    *done = 0;
    *total = 0;
    // A false result means that creation or upload failed, and the totals may then be partial. A
    // task that has not started and an absent upload add nothing, so a session without file work
    // gives 0 of 0, which callers treat as done.
    if (mCreateFilesTask->isStarted()) {
        const u64 created = mCreateFilesTask->progress();
        if (created == ALL_ONES)
            return false;
        *done += created;
        *total += mCreateFilesTask->totalCount();
    }
    if (mCloudUpload) {
        // The counter runs down towards 0, and a negative value means failure. With 5 entries and
        // 2 pending, 3 are done; a pending count above the entry count is capped, so the
        // subtraction cannot go below 0.
        const i64 pending = mCloudUpload->pendingCount.load(std::memory_order_acquire);
        if (pending < 0)
            return false;
        *done += mCloudUpload->entryCount() - std::min<u64>(u64(pending), mCloudUpload->entryCount());
        *total += mCloudUpload->entryCount();
    }
    return true;
}

i32 ReceiverTransfer::checkComplete(u64 now) {
    // Result_Handled does not mean complete. It is also returned when the mode has nothing to
    // complete, when the fold holds completion and when files are still in work, so callers look
    // at mMode afterwards. Repeated calls are expected, from tick, takeEndedWork and the packet
    // handlers.
    if (mMode != FileMode && mMode != WaitFilesMode && mMode != RPCMode)
        return Result_Handled;
    mLastRecvTime = now;
    if (mMode == FileMode && foldHoldsCompletion()) {
        // Nothing is finalized before the kept blocks are read back: the fold reads the part
        // files where they are. Its end wakes the receiver, which completes then.
        mCompletionHeld = true;
        return Result_Handled;
    }
    mCompletionHeld = false;
    const u32 flags = mMode == RPCMode ? 0 : mManifest.flags();
    // The block records collapse into one full range: 100 blocks become 0-99. An empty set gets no
    // range, because count - 1 would wrap.
    if (mMode == FileMode) {
        const u64 count = mFileManager->blockCount();
        mBlocksReceived = static_cast<u32>(count);
        mNewRanges.clear();
        mRangeTracker.clear();
        if (count != 0)
            (void)mRangeTracker.addRange(0, static_cast<u32>(count - 1));
    }
    if (mMode != RPCMode) {
        if (mWrittenSinceRelease)
            releaseStreamFiles();
        if (mCreateFilesTask->isStarted()) {
            // With three finalizations and triggers enabled, ahead is 4 and 3 is passed on;
            // without triggers, 3 and 2. The test for 0 keeps the subtraction from wrapping.
            const u64 ahead =
                mCreateFilesTask->finalizeCount() + (mCreateFilesTask->triggersEnabled() ? 1 : 0);
            if (ahead > 0)
                mCreateFilesTask->releaseFinalization(ahead - 1);
        }
        if (mCloudUpload) {
            const u64 begun = mCloudUpload->filesBegun.load(std::memory_order_acquire);
            if (begun > 0 && begun < mCloudUpload->fileCount()) {
                QV_LOG_ERROR(
                    "Session error: Trying to complete a transfer while files are still pending.");
                setError(ErrorCode_Session, std::string());
                return Result_ErrorDue;
            }
            // The flag limits this to one reduction, since checkComplete runs again while files
            // are awaited. A lost exchange reloads pending and recomputes, so concurrent
            // countdowns are kept: 5 pending with 3 files becomes 2. A value at or below 0 is left
            // alone, which preserves a failure mark.
            if (begun == 0 && !mUploadPendingReduced) {
                // No file of the upload got data here (everything resumed): they never count
                // themselves down.
                mUploadPendingReduced = true;
                i64 pending = mCloudUpload->pendingCount.load(std::memory_order_acquire);
                const i64 files = static_cast<i64>(mCloudUpload->fileCount());
                while (pending > 0 &&
                       !mCloudUpload->pendingCount.compare_exchange_weak(
                           pending, std::max<i64>(pending - files, 0), std::memory_order_acq_rel)) {
                }
            }
        }
    }
    if (mMode != RPCMode && !(flags & Manifest::ManifestFlags_NoWrite)) {
        u64 done = 0;
        u64 total = 0;
        bool finished = !fileWorkProgress(&done, &total) ||
                        (done == total &&
                         mContext.fileWriter->isStreamFinished(mFileManager->streamId()));
        // With WaitForFiles set, finish is put off until the file work and the stream are done.
        // Without it, finish runs on the first pass, and the session may still wait afterwards.
        if (!(flags & Manifest::ManifestFlags_WaitForFiles) || finished) {
            const i32 r = handleStreamStatus(mFileManager->finish());
            if (r != Result_Handled)
                return r;
            // When failed files are skipped, the remaining condition is that the sender has
            // confirmed each write failure reported to it.
            if (mFileManager->skipFailedFiles())
                finished = mOutstandingWriteErrors.empty();
        }
        if (!finished) {
            // A recheck that is still waiting returns quietly; the log line and the activation
            // belong to the first entry into WaitFilesMode.
            if (mMode == WaitFilesMode)
                return Result_Handled;
            QV_LOG_INFO("Transfer data complete. Waiting for file operations to complete.");
            mMode = WaitFilesMode;
            return activate(now);
        }
    }
    QV_LOG_INFO("Transfer complete: %llu repeated blocks. %llu ignored blocks.",
                static_cast<unsigned long long>(mRepeatedBlocks),
                static_cast<unsigned long long>(mIgnoredBlocks));
    if ((flags & Manifest::ManifestFlags_Checksums) && !mChecksums.empty() &&
        w4::isLogLevelEnabled(w4::LogLevel_DebugInfo)) {
        std::string text;
        text.reserve(mChecksums.size() * 10 + 1);
        char group[16];
        for (const BlockChecksum& slot : mChecksums) {
            // Each group takes exactly 10 characters, eight hex digits and two brackets, so the
            // loop stops before a group would pass the limit and none is cut in half.
            if (text.size() + 10 > MAX_CHECKSUM_TEXT)
                break;
            std::snprintf(group, sizeof group, "[%8.8x]", blockChecksumDigest(slot));
            text += group;
        }
        QV_LOG_DEBUG_INFO("Transfer checksum: %s", text.c_str());
    }
    mMode = CompleteMode;
    return activate(now);
}

} // namespace vq

// --- The engine's per-pass calls. -----------------------------------------------------------

namespace vq {

// Success changes nothing, and a session already in error keeps its first one. The result can be
// dropped because handleStreamStatus has passed a real failure to setError.
void ReceiverTransfer::applyWriterStatus(const StreamStatus& status) {
    if (status.code == StreamError_Success || mState == State_Error)
        return;
    w4::ScopedLogContext context(mLogContext);
    (void)handleStreamStatus(status);
}

// 0 stands for a session that has no file manager yet.
u64 ReceiverTransfer::fileStreamId() const {
    return mFileManager ? mFileManager->streamId() : 0;
}

// Hands over the pending indexes and empties the set. A report the sender repeats later is
// inserted again and so acknowledged again.
void ReceiverTransfer::takeReadErrorReports(std::vector<u64>* out) {
    out->assign(mReadErrorsToAck.begin(), mReadErrorsToAck.end());
    mReadErrorsToAck.clear();
}

void ReceiverTransfer::collectFileErrors(u64 now, std::vector<FileErrorReport>* out) {
    out->clear();
    if (!keepsFileErrors() || mFileManager->failedFileGeneration() == 0)
        return;
    for (const auto& [index, status] : mFileManager->failedFiles()) {
        u8 code;
        if (status.code == StreamError_IoError)
            code = ErrorCode_DestinationIo;
        else if (status.code == StreamError_FileChanged)
            code = ErrorCode_Incompatible;
        else
            continue;
        if (mConfirmedWriteErrors.count(index) != 0)
            continue;
        // The first sighting of a failure is sent at once, later ones a second or more apart until
        // confirmed: sent at 5.0 s, it is skipped at 5.4 s and repeated at 6.0 s.
        auto [it, fresh] = mFileErrorSent.try_emplace(index, now);
        if (!fresh) {
            if (now - it->second < 1000000)
                continue;
            it->second = now;
        }
        // From here on, completion in WaitFilesMode depends on the sender's confirmation for this
        // file.
        mOutstandingWriteErrors.insert(index);
        out->push_back(FileErrorReport{index, code, mFileManager->errorText(status)});
        if (fresh) {  // repeats to the sender are not logged again
            w4::ScopedLogContext context(mLogContext);
            QV_LOG_ERROR("Receive error in transfer %s, file skipped: %s", mTransferId.c_str(),
                         out->back().text.c_str());
        }
    }
}

} // namespace vq

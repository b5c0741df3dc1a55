// vq::SenderTransfer: construction, states, restarts and the streams. The send step lives in
// sendertransfersend.cpp, the answers of the receiver in sendertransferacks.cpp.
#include "server/sender/sendertransfer.h"

#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include "arch/clock.h"
#include "arch/log.h"
#include "server/net/manifeststream.h"

namespace vq {

// Builds the two streams of one sub-transfer and moves it between its states. Construction loads
// both manifests, packs the write manifest into a memory stream and attaches it and the file
// manager as streams; a failed step ends in State_Error through fail(). beginSending() makes the
// manifest stream current, and setState() checks later moves and drops the in-flight records of a
// stream that is done with. restart() goes back to State_Init, keeping the acknowledged and
// flushed file blocks while the manifest is sent afresh.
const char* senderTransferStateText(SenderTransfer::State state)
{
    switch (state) {
    case SenderTransfer::State_Init: return "init";
    case SenderTransfer::State_SendingManifest: return "sendingManifest";
    case SenderTransfer::State_WaitSendingManifest: return "waitSendingManifest";
    case SenderTransfer::State_SendingFiles: return "sendingFiles";
    case SenderTransfer::State_WaitSendingFiles: return "waitSendingFiles";
    case SenderTransfer::State_WaitRPC: return "waitRPC";
    case SenderTransfer::State_Finalizing: return "finalizing";
    case SenderTransfer::State_WaitFinalizing: return "waitFinalizing";
    case SenderTransfer::State_Complete: return "complete";
    case SenderTransfer::State_Error: return "error";
    }
    return "unknown";
}

SenderTransfer::SenderTransfer(FileMapper* mapper, S3Manager* s3, const ManifestPair& manifests,
                               u32 transferFlags, u32 checkpointFrequencySeconds, u32 minCipher,
                               const User::Ptr& user)
    : mTransferFlags(transferFlags),
      mCheckpointFrequency(checkpointFrequencySeconds),
      mManifestPair(manifests),
      mManifestStream(std::make_unique<MemoryStream>()),
      mFileManager(s3, mapper,
                   (transferFlags & SenderTransferFlag_WritesEnabled)
                       ? SenderFileManager::TransferFlag_SkipFailedFiles
                       : 0u)
{
    mS3 = s3;
    // The write manifest and its stream do not depend on the read manifest: another thread
    // makes them while this one reads the read manifest (and checks its sources).
    Manifest::Result written = Manifest::Result_Ok;
    std::vector<u8> stream;
    bool encoded = false;
    // Puts its results in mWriteManifest and the locals above. Those locals are declared before
    // the future, whose destructor waits for the thread, so they outlive it even if the reading
    // below throws.
    auto writeSide = [&] {
        written = mWriteManifest.load(mManifestPair.write, user);
        if (written == Manifest::Result_Ok)
            encoded = encodeManifestStream(mManifestPair.write, &stream);
    };
    // A thread of its own pays only for a large manifest; a small one, or no thread to be
    // had, goes one after the other.
    std::future<void> parallel;
    if (mManifestPair.write.size() >= PARALLEL_MANIFEST_BYTES) {
        try {
            // Asks for a real thread, since the default policy could put the work off until get().
            // If none can be started, the future stays invalid and the work runs on this thread.
            parallel = std::async(std::launch::async, writeSide);
        } catch (const std::system_error&) {
        }
    }
    if (!parallel.valid())
        writeSide();
    Manifest::Result read;
    if (readsEnabled()) {
        mReadManifest.clear();
        mReadManifest.setUser(user);
        read = mReadManifest.parse(mManifestPair.read,
                                   Manifest::ParseFlags_Sandbox | Manifest::ParseFlags_Sources,
                                   Manifest::CredentialCheck(), Manifest::TokenCheck(), nullptr);
        if (user)
            (void)user->revertImpersonation();
    } else {
        read = mReadManifest.load(mManifestPair.read, user);
    }
    // The write side's results belong to the other thread until this returns, so none may be
    // tested earlier. It also rethrows what that thread threw.
    if (parallel.valid())
        parallel.get();
    if (read != Manifest::Result_Ok) {
        fail(mReadManifest.error());
        return;
    }
    if (written != Manifest::Result_Ok) {
        fail(mWriteManifest.error());
        return;
    }
    mCarriesCredentials = mWriteManifest.carriesCredentials();
    if (!encoded) {
        fail(ManifestStreamWriteFailure);
        return;
    }
    // attachStream() reads the block count once, so a stream must have its content by then. For
    // the same reason setManifest() comes before the file stream is attached.
    installManifestStream(std::move(stream), true);
    attachStream(mManifestStreamData, mManifestStream.get());
    const StreamStatus status = mFileManager.setManifest(&mReadManifest);
    if (!status.ok()) {
        fail(mFileManager.errorText(status));
        return;
    }
    attachStream(mFileStreamData, &mFileManager);
    mMinCipher = minCipher;
}

SenderTransfer::~SenderTransfer() = default;

// The checks name the states each move may come from. Setting the present state again returns
// early, without checks or cursor resets.
void SenderTransfer::setState(State s)
{
    const State c = mState;
    if (s == c)
        return;
    switch (s) {
    case State_Init:
        QV_CHECK_AT(w4::LogLevel_Error, c != State_Complete && c != State_Error);
        break;
    case State_SendingManifest:
        QV_CHECK_AT(w4::LogLevel_Error, c == State_Init || c == State_WaitSendingManifest);
        if (c != State_WaitSendingManifest)
            QV_LOG_DEBUG_INFO("Switching to sending manifest state.");
        break;
    case State_WaitSendingManifest:
        QV_CHECK_AT(w4::LogLevel_Error, c == State_SendingManifest);
        break;
    case State_SendingFiles:
        QV_CHECK_AT(w4::LogLevel_Error, c == State_SendingManifest || c == State_WaitSendingFiles);
        // On first entry the caller must already have made the file stream current. Coming back
        // from State_WaitSendingFiles goes on within the same stream and resets nothing.
        if (c != State_WaitSendingFiles) {
            QV_CHECK_AT(w4::LogLevel_Error, mCurrentStream == &mFileStreamData);
            QV_LOG_DEBUG_INFO("Switching to sending files state.");
            resetBlockCursor(mManifestStreamData);
        }
        break;
    case State_WaitSendingFiles:
        QV_CHECK_AT(w4::LogLevel_Error, c == State_SendingFiles);
        break;
    case State_WaitRPC:
        QV_CHECK_AT(w4::LogLevel_Error, c == State_SendingManifest);
        QV_LOG_DEBUG_INFO("Switching to waiting for RPC completion state.");
        break;
    case State_Finalizing:
        QV_CHECK_AT(w4::LogLevel_Error,
                    c == State_SendingFiles || c == State_WaitRPC || c == State_WaitFinalizing);
        if (c != State_WaitFinalizing)
            QV_LOG_DEBUG_INFO("Switching to finalizing state.");
        break;
    case State_WaitFinalizing:
        QV_CHECK_AT(w4::LogLevel_Error, c == State_Finalizing);
        break;
    case State_Complete:
        // A sub-transfer in State_WaitFinalizing has to go back through State_Finalizing before it
        // completes.
        QV_CHECK_AT(w4::LogLevel_Error, c == State_Finalizing);
        resetBlockCursor(mFileStreamData);
        QV_LOG_DEBUG_INFO("Switching to completed state.");
        break;
    case State_Error:
        resetBlockCursor(mFileStreamData);
        resetBlockCursor(mManifestStreamData);
        QV_LOG_DEBUG_INFO("Switching to error state.");
        break;
    }
    mState = s;
}

void SenderTransfer::fail(const std::string& message)
{
    mLastErrorMessage = message;
    mFileManager.releaseFiles();
    if (mState != State_Error)
        setState(State_Error);
}

// A repeated call in State_Finalizing must not clear an acknowledgement or start the schedule
// over.
void SenderTransfer::finalize()
{
    if (mState == State_Finalizing)
        return;
    mFileManager.releaseFiles();
    mFinalizeAcked = false;
    // A due time of 0 has already passed, so the first message may go at once. With a round trip
    // of 20 ms the gaps after it are 20, 40, 80, 160, 320 and 640 ms, then one second.
    mFinalize.start(0, mRoundTripWait);
    setState(State_Finalizing);
}

// Expects State_Init. Checkpoints and progress checks are timed from now, not from construction,
// which may lie far back.
void SenderTransfer::beginSending(u64 now)
{
    setState(State_SendingManifest);
    mCurrentStream = &mManifestStreamData;
    mLastCheckpointTime = now;
    mKeepAlive.start(now, mRoundTripWait);
    mLastProbeTime = now;
    mMaySendNewBlocks = true;
}

// Prepares for a new session. With no receiver known, or no file block acknowledged or flushed,
// the manifest stream is the plain write manifest. Otherwise it is a text made from the write
// manifest, the receiver's instance id and the block ranges it holds.
void SenderTransfer::restart()
{
    if (isFinished())
        return;
    mMaySendNewBlocks = true;
    mFileManager.releaseFiles();
    resetBlockCursor(mFileStreamData);
    resetBlockCursor(mManifestStreamData);
    mLastCheckpointTime = w4::monotonicMicros();
    mChecksumCursor = 0;
    mBlockChecksums.clear();
    mFolder.reset();
    mHeldCompleteAck.clear();
    mChecksumsSkipped = false;
    mChecksumsWhole = true;

    if (mReceiverIdState != 0) {
        const BlockState& files = mFileStreamData.blockState;
        if (files.acknowledged.empty() && files.flushed.empty()) {
            if (!buildWriteManifestStream())
                return;
            mReceiverIdState = 0;
        } else {
            std::string resuming;
            if (!addInitialBlockRanges(&resuming, mManifestPair.write, mReceiverInstanceId,
                                       files.acknowledged, files.flushed)) {
                fail(ManifestStreamWriteFailure);
                return;
            }
            // Passing false marks the stream as holding another text, so a later plain restart
            // encodes the write manifest again. On failure the state is already State_Error.
            if (!buildManifestStream(resuming, false))
                return;
            mReceiverIdState = 2;
        }
    } else if (!buildWriteManifestStream()) {
        return;
    }

    mLastErrorMessage.clear();
    mCurrentStream = nullptr;
    // Attached again even when the text is the same: this clears the manifest's acknowledged
    // blocks, so it goes out whole. The file stream is not attached here, as that would lose the
    // ranges to resume from.
    attachStream(mManifestStreamData, mManifestStream.get());
    setState(State_Init);
}

void SenderTransfer::restoreReceiver(u64 instanceId)
{
    mReceiverInstanceId = instanceId;
    mReceiverIdState = 1;
}

bool SenderTransfer::buildManifestStream(const std::string& text, bool writeManifest)
{
    std::vector<u8> bytes;
    if (!encodeManifestStream(text, &bytes)) {
        fail(ManifestStreamWriteFailure);
        return false;
    }
    installManifestStream(std::move(bytes), writeManifest);
    return true;
}

void SenderTransfer::installManifestStream(std::vector<u8> bytes, bool writeManifest)
{
    // The stream data still points at the old stream: attach again after a rebuild.
    mManifestStream = std::make_unique<MemoryStream>(std::move(bytes));
    mStreamIsWriteManifest = writeManifest;
}

bool SenderTransfer::buildWriteManifestStream()
{
    // A restart sends the same text again: compressing a large manifest once is enough.
    return mStreamIsWriteManifest || buildManifestStream(mManifestPair.write, true);
}

// Clears the counters and the block state, acknowledged and flushed ranges included. The stream is
// held as a plain pointer, so attach again before using the data once the stream has been
// replaced.
void SenderTransfer::attachStream(StreamData& data, DataStream* stream)
{
    QV_CHECK_AT(w4::LogLevel_Error, nullptr != stream);
    resetBlockCursor(data);
    BlockState& state = data.blockState;
    state.acknowledged.clear();
    state.flushed.clear();
    state.acknowledgedCount = 0;
    state.mCurrBlock = 0;
    data.resumeCount = 0;
    data.packetsSent = 0;
    data.packetsRecv = 0;
    data.bytesSent = 0;
    data.bytesRecv = 0;
    data.blocksSent = 0;
    data.blocksRetransmitted = 0;
    data.stream = stream;
    state.blockCount = stream ? static_cast<u32>(stream->blockCount()) : 0;
}

// Forgets what is in flight but keeps acknowledged, flushed and mCurrBlock; restart() depends on
// this to resume the file stream.
void SenderTransfer::resetBlockCursor(StreamData& data)
{
    BlockState& state = data.blockState;
    while (!state.records.empty()) {
        InFlightRecord& record = state.records.front();
        // clear() keeps the vector's capacity, so the spare record can be filled again without
        // allocating.
        record.ranges.clear();
        state.spareRecords.push_back(std::move(record));
        state.records.pop_front();
    }
    state.inFlight.clear();
    state.untaken.clear();
    state.refused.clear();
    state.checkpointPending = false;
    state.checkpointRanges.clear();
    state.checkpointId = 0;
}

// There is one entry for a file: a newer error replaces the older one and sets its report time
// back to zero.
void SenderTransfer::addReadError(u64 fileIndex, u32 statusCode, const std::string& message)
{
    w4::MutexLock lock(mErrorLock);
    ReadError& entry = mReadErrors[fileIndex];
    entry.statusCode = statusCode;
    entry.message = message;
    entry.fileIndex = fileIndex;
    entry.lastReportTime = 0;
}

size_t SenderTransfer::readErrorCount() const
{
    w4::MutexLock lock(mErrorLock);
    return mReadErrors.size();
}

size_t SenderTransfer::pendingWriteErrorAcks() const
{
    w4::MutexLock lock(mErrorLock);
    return mWriteErrorAcks.size();
}

void SenderTransfer::syncReadErrors()
{
    if (!writesEnabled())
        return;
    // Read before the table is copied: a failure that arrives in between moves the generation past
    // the value kept here, so the next call looks again. The other order could miss it.
    const u64 generation = mFileManager.failedFileGeneration();
    if (generation == mFailedFilesSeen)
        return;
    mFailedFilesSeen = generation;
    const FailedFileTable failed = mFileManager.failedFiles();
    w4::MutexLock lock(mErrorLock);
    for (const auto& [index, status] : failed) {
        // Other codes are passed over before the index is marked as taken, so the file can still
        // be entered if its code changes.
        if (status.code != StreamError_FileChanged && status.code != StreamError_IoError)
            continue;
        // Without this, a change of generation would enter the old failures again and reset their
        // report times.
        if (!mReadErrorsTaken.insert(index).second)
            continue;
        ReadError& entry = mReadErrors[index];
        entry.statusCode = status.code;
        entry.message = status.text();
        entry.fileIndex = index;
        entry.lastReportTime = 0;
    }
}

} // namespace vq

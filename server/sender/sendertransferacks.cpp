// vq::SenderTransfer, the receiver's answers: range, busy and transfer-complete acks and error
// packets. Malformed answers are ignored (2); answers that do not fit the session close it (4);
// the receiver's failures and corrupted data fail the sub-transfer (3).
#include <algorithm>
#include <string>

#include "arch/clock.h"
#include "arch/log.h"
#include "server/cloud/downloadcache.h"
#include "server/cloud/s3manager.h"
#include "server/net/acks.h"
#include "server/net/errorpacket.h"
#include "server/net/protocol.h"
#include "server/sender/sendertransfer.h"

namespace vq {

namespace {

// Five seconds. It is also subtracted from the clock when file sending starts, so that the first
// probe counts as already due.
constexpr u64 ProbeIntervalMicros = 5000000;
// Tested in the second packet byte: when set, the failure text shows "<prefix>" ahead of the path
// found in the write manifest.
constexpr u8 ErrorPacketPrefixFlag = 0x08;

} // namespace

// Filters in a fixed order: version, type, fit with the current state, busy, then the parsed body.
// The code starts as Ack_Ignored, so each bare return below means the answer is dropped without
// harm to the session.
SenderTransfer::AckResult SenderTransfer::processAck(const u8* packet, u32 size)
{
    QV_CHECK_FATAL(nullptr != mCurrentStream);
    AckResult result;
    result.code = Ack_Ignored;
    if (size < 2) {
        QV_LOG_DEBUG_ERROR("Bad packet size: %d", static_cast<int>(size));
        return result;
    }

    const u8 version = packet[0];
    // A different but supported version is adopted before the session closes, so mProtocolVersion
    // already holds it afterwards.
    if (version != mProtocolVersion && isSupportedProtocolVersion(version)) {
        mProtocolVersion = version;
        QV_LOG_WARNING("Unexpected protocol version: restarting using version %u", version);
        result.code = Ack_CloseSession;
        return result;
    }

    const u8 type = packet[1] & PacketTypeMask;
    // Handled before the state check, so an error packet is accepted in every state, even ones
    // where other answers are an internal error.
    if (type == AckError) {
        result.code = processErrorPacket(packet, size);
        return result;
    }
    if (type == AckPing || type == Packet_ReadError || type == Packet_WriteErrorAck) {
        fail(AckUnexpectedTypeText);
        result.code = Ack_Failed;
        return result;
    }

    switch (mState) {
    case State_Init:
    case State_Complete:
    case State_Error:
        fail("Internal error: processAck called from an invalid state.");
        result.code = Ack_Failed;
        return result;
    case State_SendingManifest:
    case State_WaitSendingManifest:
        if (type == AckFileRanges || type == AckTransferComplete) {
            QV_LOG_ERROR("Unknown response to a manifest command [%d]. Closing session.", type);
            result.code = Ack_CloseSession;
            return result;
        }
        break;
    // A manifest answer is out of date once files are being sent, so it is dropped. File ranges
    // and transfer-complete go on to the code below.
    case State_SendingFiles:
    case State_WaitSendingFiles:
        if (type == AckManifestRanges)
            return result;
        break;
    // No file blocks are sent for an RPC, so file ranges cannot belong to this session and close
    // it, while a transfer-complete is let through.
    case State_WaitRPC:
        if (type == AckManifestRanges)
            return result;
        if (type == AckFileRanges) {
            QV_LOG_ERROR("Unknown response to an RPC command [%d]. Closing session.", type);
            result.code = Ack_CloseSession;
            return result;
        }
        break;
    case State_Finalizing:
    case State_WaitFinalizing:
        if (type == AckManifestRanges || type == AckFileRanges)
            return result;
        break;
    }

    const u64 now = w4::monotonicMicros();
    if (type == AckBusy) {
        // Only a sending state moves to its waiting twin and starts the keep-alive. A repeated
        // busy answer finds the waiting state already set and just refreshes the progress fields.
        switch (mState) {
        case State_SendingManifest:
            startKeepAlive(now, false);
            setState(State_WaitSendingManifest);
            break;
        case State_SendingFiles:
            startKeepAlive(now, false);
            setState(State_WaitSendingFiles);
            break;
        case State_Finalizing:
            startKeepAlive(now, false);
            setState(State_WaitFinalizing);
            break;
        default:
            break;
        }
        // A short busy answer is valid but carries no progress, so the old reason and counts are
        // zeroed rather than left stale. BusyAckSize must cover the reads up to byte 9.
        const bool progress = size >= BusyAckSize;
        mBusyReason = progress ? packet[4] : 0;
        mBusyDone = progress ? loadLe16(packet + 6) : 0;
        mBusyTotal = progress ? loadLe16(packet + 8) : 0;
        ++mCurrentStream->packetsRecv;
        mCurrentStream->bytesRecv += size;
        result.code = Ack_Busy;
        return result;
    }

    // Any other answer that fits the state ends the busy wait. This must come before the code
    // below, which tests only for the sending states: a complete answer in State_WaitFinalizing
    // would otherwise be taken as receiver initiated.
    switch (mState) {
    case State_WaitSendingManifest: setState(State_SendingManifest); break;
    case State_WaitSendingFiles: setState(State_SendingFiles); break;
    case State_WaitFinalizing: setState(State_Finalizing); break;
    default: break;
    }

    AckView ack;
    if (parseAck(packet, size, &ack) != AckParse_Ok)
        return result;

    if (type == AckTransferComplete) {
        if (foldRunning()) {
            // Judged once the skipped blocks are folded in: the engine hands it back then.
            mHeldCompleteAck.assign(packet, packet + size);
            return result;
        }
        // Must run before the checksums are compared: it merges the finished fold into
        // mBlockChecksums and sets mChecksumsWhole.
        takeFold();
        StreamData& data = *mCurrentStream;
        BlockState& state = data.blockState;
        const u32 blocks = state.blockCount;
        // Counted after the hold above, so an answer that is held and handed back later is counted
        // once.
        ++data.packetsRecv;
        data.bytesRecv += size;
        const bool senderInitiated = mState == State_Finalizing;
        if (!senderInitiated) {
            // The receiver may end the transfer unasked only when all blocks were sent and the
            // cursor is at the end. With 100 blocks, 100 sent but the cursor back at 40, the
            // session closes.
            if (data.blocksSent < blocks || state.mCurrBlock < blocks) {
                QV_LOG_ERROR("Unsolicited transfer complete message received before transfer "
                             "was fully sent.");
                result.code = Ack_CloseSession;
                return result;
            }
            syncReadErrors();
            // Completion waits until the receiver has recorded every read error.
            if (writesEnabled() && readErrorCount() != 0)
                return result;
            // Worked out before the count is overwritten: with 100 blocks and 97 acknowledged, 3
            // are reported as new. The range calls are guarded because blocks - 1 would wrap
            // around for an empty set.
            result.newlyAcknowledged = blocks - state.acknowledgedCount;
            if (blocks > 0)
                (void)addBlockRange(state.acknowledged, 0, blocks - 1);
            state.acknowledgedCount = blocks;
            finalize();
        }
        state.flushed.clear();
        if (blocks > 0)
            (void)addBlockRange(state.flushed, 0, blocks - 1);
        // Completion covers every block, so an outstanding checkpoint no longer matters. Clearing
        // it keeps a late confirmation from replacing the full flushed set with an older, smaller
        // one.
        state.checkpointPending = false;
        state.checkpointRanges.clear();
        state.checkpointId = 0;
        mFinalizeAcked = true;

        TransferChecksumResult checked = TransferChecksum_Absent;
        if (mReadManifest.flags() & Manifest::ManifestFlags_Checksums) {
            QV_CHECK_FATAL_MSG(mBlockChecksums.size() <= AckTransferComplete_MaxChecksums,
                               "mBlockHashes.size() <= AckTransferComplete_MaxChecksums");
            // Compared only where both sides cover the same blocks: a receiver that says
            // "since the session began" after a resume left out the blocks it kept.
            const int format = transferCompleteFormat(ack);
            // Three cases. With nothing skipped, both formats compare. With blocks skipped and no
            // fold taken, neither does. Once the fold is taken, only the whole-set format does, as
            // mChecksumsSkipped stays true.
            const bool comparable = format == TransferComplete_WholeSet ? mChecksumsWhole
                                                                        : !mChecksumsSkipped;
            // A negative format never counts as partial or incompatible: it is either checked,
            // when the checksum counts match, or left as absent.
            if (format >= 0 && !comparable)
                checked = TransferChecksum_Partial;
            else if (mBlockChecksums.size() == ackTransferCompleteChecksumCount(blocks))
                checked = checkTransferCompleteChecksums(ack, mBlockChecksums.data(), blocks);
            else if (format >= 0)
                checked = TransferChecksum_Incompatible;
        }
        if (checked == TransferChecksum_Failed) {
            // Were the limit 2, the first two failed checks would send the set again and the third
            // would fail the sub-transfer.
            if (mCorruptionRounds >= MaxCorruptionRounds) {
                fail(TransferCorruptedText);
                result.code = Ack_Failed;
                return result;
            }
            // The receiver has already put the set in place: the whole set goes again, into
            // fresh part files that replace it, before the damage is called final.
            ++mCorruptionRounds;
            QV_LOG_WARNING("Integrity check failed: sending the set again (round %u of %u).",
                           mCorruptionRounds, MaxCorruptionRounds);
            // Needed because every block was marked acknowledged and flushed above; left so, the
            // next session would find nothing to send.
            forgetReceiverBlocks();
            mFinalizeAcked = false;
            result.code = Ack_CloseSession;
            return result;
        }
        // The checksums are of the bytes as they were read: a source written to after its
        // blocks left is caught by its size or time.
        if (readsEnabled() && mReadManifest.fileType() != PathType_S3) {
            const StreamStatus changed = mFileManager.checkSourcesUnchanged();
            if (!changed.ok()) {
                fail(mFileManager.errorText(changed));
                result.code = Ack_Failed;
                return result;
            }
        }
        QV_LOG_DEBUG_INFO("Transfer complete %s%s",
                          senderInitiated ? "(sender initiated)" : "(receiver initiated)",
                          transferChecksumNote(checked));
        result.code = Ack_Taken;
        return result;
    }

    if (type == AckManifestRanges) {
        const u64 instance = ack.instanceId;
        // State 0 means no receiver is known yet, and 1 that its id was settled in this session.
        // Any other value means an id is held from before, and this answer decides between
        // resuming and rewinding. The file stream is changed here while the manifest is still the
        // current stream, before startFold reads it.
        switch (mReceiverIdState) {
        case 0:
            mReceiverInstanceId = instance;
            mReceiverIdState = 1;
            break;
        case 1:
            // The id changed after it was settled, so blocks acknowledged so far may belong to a
            // receiver that is gone.
            if (instance != mReceiverInstanceId) {
                QV_LOG_ERROR("New receiver detected [%llu]->[%llu]. Closing session.",
                             static_cast<unsigned long long>(mReceiverInstanceId),
                             static_cast<unsigned long long>(instance));
                result.code = Ack_CloseSession;
                return result;
            }
            break;
        default: {
            if (instance == mReceiverInstanceId) {
                QV_LOG_INFO("Resuming transfer.");
                ++mFileStreamData.resumeCount;
            } else {
                // A new receiver holds only what a confirmed checkpoint flushed.
                BlockState& files = mFileStreamData.blockState;
                resetBlockCursor(mFileStreamData);
                // With blocks 0-99 acknowledged and 0-59 flushed, 60 blocks are kept and 40 go
                // again. The flushed set then stays empty until a new checkpoint is confirmed.
                files.acknowledged = std::move(files.flushed);
                files.flushed.clear();
                files.acknowledgedCount = countBlocks(files.acknowledged);
                mReceiverInstanceId = instance;
                if (files.acknowledgedCount == 0) {
                    QV_LOG_WARNING("Restarting transfer: new receiver detected.");
                } else {
                    QV_LOG_WARNING("Rewinding transfer to last checkpoint: new receiver detected.");
                    ++mFileStreamData.resumeCount;
                }
            }
            mReceiverIdState = 1;
            break;
        }
        }
    }

    StreamData& data = *mCurrentStream;
    BlockState& state = data.blockState;
    // An answer carrying another checkpoint's id is passed over. On a match, flushed takes the
    // ranges stored for that checkpoint, not the acknowledged set, which may have grown since.
    if (ack.hasCheckpoint && state.checkpointPending && ack.checkpointValue == state.checkpointId) {
        state.checkpointPending = false;
        state.flushed = std::move(state.checkpointRanges);
        state.checkpointRanges.clear();
        QV_LOG_DEBUG_INFO("Checkpoint confirmed.");
        result.checkpointConfirmed = 1;
    }

    if (ack.header.ready != mMaySendNewBlocks) {
        mMaySendNewBlocks = ack.header.ready;
        if (!mMaySendNewBlocks)
            mLastProbeTime = now;
        // A receiver that is not ready drops what arrives: what was in flight when it said so,
        // and what went again while it was, is resent once it takes data again. Blocks that
        // did arrive are acknowledged by now and leave the refused list, which stays short.
        for (const BlockRange& range : state.acknowledged.ranges()) {
            if (state.refused.empty())
                break;
            removeBlockRange(state.refused, range);
        }
        // Time-out 0: waiting for the blocks' own time-out stalls a many-file transfer for
        // seconds.
        expireInFlight(state, now, 0, true);
    }

    ++data.packetsRecv;
    data.bytesRecv += size;
    const u32 before = state.acknowledgedCount;
    const u32 ranges = ack.rangeCount();
    for (u32 i = 0; i < ranges; ++i) {
        const BlockRange range = ack.rangeAt(i);
        // A bad range is skipped alone and the rest still count. Overlaps are not counted twice:
        // with 0-9 acknowledged, range 5-14 adds 5 and the count becomes 15.
        if (!isValidAckRange(range, state.blockCount))
            continue;
        state.acknowledgedCount += addBlockRange(state.acknowledged, range.startBlock, range.endBlock);
    }

    if (mState == State_SendingFiles) {
        result.newlyAcknowledged = state.acknowledgedCount - before;
        if (result.newlyAcknowledged != 0 && mS3 && mReadManifest.fileType() == PathType_S3) {
            if (s3::DownloadCache* cache = mS3->downloadCache())
                cache->cancelAcked(mFileManager.streamId(), state.acknowledged);
        }
    }

    if (mState == State_SendingManifest && state.acknowledgedCount == state.blockCount) {
        // From here mCurrentStream is the file stream, but data and state still refer to the
        // manifest's, which is why the last check below fetches the block state afresh.
        mCurrentStream = &mFileStreamData;
        mChecksumCursor = 0;
        const u64 fileBlocks = mFileManager.blockCount();
        mBlockChecksums.assign(std::min<u64>(fileBlocks, AckTransferComplete_MaxChecksums),
                               BlockChecksum{});
        // Must follow the sizing of mBlockChecksums, whose size it passes on, and any rewind of
        // the acknowledged blocks above.
        startFold();
        if (mReadManifest.type() == 1) {
            startKeepAlive(now, true);
            setState(State_WaitRPC);
        } else {
            // Files wait for the receiver's word that it has created them.
            mMaySendNewBlocks = mReadManifest.fileList().empty() || mReadManifest.size() == 0;
            // Backdated by a full interval: at 12000000 the last probe is recorded as 7000000, so
            // the wait does not begin with five idle seconds.
            mLastProbeTime = now - ProbeIntervalMicros;
            setState(State_SendingFiles);
        }
    }

    // Tested separately, not as an else, so that a file set that is empty or already fully held is
    // finalized by the same answer that completed the manifest.
    if (mState == State_SendingFiles) {
        const BlockState& files = mCurrentStream->blockState;
        if (files.acknowledgedCount == files.blockCount) {
            syncReadErrors();
            if (!writesEnabled() || readErrorCount() == 0)
                finalize();
        }
    }

    result.code = Ack_Taken;
    return result;
}

// Returns the code for processAck to pass on. Ack_Ignored also covers packets that were acted on,
// such as a single failed file, after which the transfer carries on.
u32 SenderTransfer::processErrorPacket(const u8* packet, u32 size)
{
    ErrorPacketView error;
    if (!parseErrorPacketHeader(packet, size, &error))
        return Ack_Ignored;
    const ErrorPacketAction action =
        errorPacketAction(error, size, mProtocolVersion, writesEnabled(), mWriteManifest.entryCount());
    switch (action) {
    case ErrorAction_RestartSession:
        return Ack_CloseSession;
    // Unlike a plain restart, which keeps the acknowledged blocks for resuming, this drops them so
    // that all go again.
    case ErrorAction_ResetTransfer:
        forgetReceiverBlocks();
        return Ack_CloseSession;
    case ErrorAction_IgnoreVersionError:
    case ErrorAction_IgnoreMessageSize:
    case ErrorAction_DropBadFileIndex:
        return Ack_Ignored;
    case ErrorAction_ReadErrorAcks: {
        w4::MutexLock lock(mErrorLock);
        for (u32 i = 0; i < error.fileIndexCount(); ++i)
            mReadErrors.erase(error.fileIndexAt(i));
        return Ack_Ignored;
    }
    case ErrorAction_FileFailed: {
        // Other error codes leave no mark on the file, but its index is still queued in
        // mWriteErrorAcks.
        const u32 mark = error.code == ErrorCode_DestinationIo  ? u32(FileFailure_WriteError)
                         : error.code == ErrorCode_Incompatible ? u32(FileFailure_CreateChanged)
                                                                : 0u;
        if (mark != 0)
            mFileManager.addFileMark(error.fileIndex, mark);
        // Taken only after addFileMark has returned, so that call runs without mErrorLock held.
        w4::MutexLock lock(mErrorLock);
        mWriteErrorAcks.insert(error.fileIndex);
        return Ack_Ignored;
    }
    case ErrorAction_FailTransfer:
        break;
    }
    // Declared out here because filePath may point to it until fail is called. The pointer stays
    // null for a whole-transfer error or an index with no entry.
    std::string path;
    const std::string* filePath = nullptr;
    if (error.fileIndex != WholeTransferFileIndex) {
        if (const ResolvedPath* entry = mWriteManifest.entryAt(size_t(error.fileIndex))) {
            if (packet[1] & ErrorPacketPrefixFlag)
                path = "<prefix>";
            path += entry->input.string();
            filePath = &path;
        }
    }
    fail(errorPacketFailureText(error, filePath));
    return Ack_Failed;
}

// Clears flushed along with acknowledged: if it stayed, a new receiver's first answer would bring
// those blocks back as already held.
void SenderTransfer::forgetReceiverBlocks()
{
    BlockState& files = mFileStreamData.blockState;
    resetBlockCursor(mFileStreamData);
    files.acknowledged.clear();
    files.flushed.clear();
    files.acknowledgedCount = 0;
    files.mCurrBlock = 0;
}

// Decides how far this session's checksums reach. Blocks the receiver already holds are not sent
// again, so their share has to come from a background fold.
void SenderTransfer::startFold()
{
    const BlockState& files = mFileStreamData.blockState;
    // Dropped ahead of the early return, so a fold from an earlier session can never be merged
    // into the new checksums.
    mFolder.reset();
    mChecksumsSkipped = !files.acknowledged.empty();
    mChecksumsWhole = !mChecksumsSkipped;
    if (!mChecksumsSkipped || mBlockChecksums.empty() || !readsEnabled() ||
        !(mReadManifest.flags() & Manifest::ManifestFlags_Checksums))
        return;
    // Without a fold (S3 sources) the check covers what this session sends.
    mFolder = BlockFolder::startFor(mReadManifest, false, files.acknowledged,
                                    static_cast<u32>(mBlockChecksums.size()), mWorkEndedWake);
}

// Does not wait: with no fold, or one still running, nothing changes. The reset makes sure a fold
// is added only once.
void SenderTransfer::takeFold()
{
    if (!mFolder || !mFolder->ended())
        return;
    mFoldedBytes += mFolder->addTo(mBlockChecksums);
    mFolder.reset();
    mChecksumsWhole = true;
}

} // namespace vq

// vq::SenderTransfer, the send step: data packets with the block cursor and its in-flight
// records, probes, checkpoints, keep-alives, the finalize back-off, and the per-file error
// exchange (read-error reports, write-error acks).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "arch/byteorder.h"
#include "arch/clock.h"
#include "arch/log.h"
#include "server/net/acks.h"
#include "server/net/errorpacket.h"
#include "server/net/protocol.h"
#include "server/net/sendbatch.h"
#include "server/sender/sendertransfer.h"

namespace vq {

namespace {

constexpr u32 PacketBufferSize = 1500;
// More than the buffer can hold: only a stream's last block is short.
constexpr u32 MaxBlocksPerPacket = 16;
// Blocks sent within this of a record's time share the record; what expires goes by the
// record's time, so the window is also how much younger than its record a block may expire.
constexpr u64 RecordWindowMicros = 10000;
constexpr u64 ProbeIntervalMicros = 5000000;
constexpr u64 ErrorReportIntervalMicros = 1000000;
constexpr u64 UnknownRttMicros = 2000000;
constexpr u64 MaxRttPartMicros = 2000000;
// Once every block went out, what is still unacknowledged expires after this beyond the round
// trip part. The receiver reports fresh ranges within 10 ms and each range again in its next
// ack, which comes within 10 ms too while resent blocks arrive: a quarter of a second covers
// the record's window, that spacing and a receiver busy for a while, and a block lost at the
// end of a transfer goes again then instead of seconds later.
constexpr u64 TailExpiryMicros = 250000;
constexpr u64 LongTailExpiryMicros = 1250000;  // a transfer behind others in its lane
// While the receiver says "not ready" it drops what arrives; its "ready" voids the in-flight
// list anyway, so what goes meanwhile is only a probe of whether it takes data again.
constexpr u64 NotReadyExpiryMicros = 2500000;
// Encrypted128: the weakest cipher a packet carrying credentials may travel with.
constexpr u32 CredentialsMinCipher = 2;

inline u32 packetValue(u64 time, u64 timeBase) { return static_cast<u32>(time - timeBase); }

// The first wait of a schedule: the round trip within [floor, ceiling]; the floor while none is
// measured, since a busy answer has just come back and a check costs 8 bytes.
u64 roundTripWait(float rttMs)
{
    if (!(rttMs >= 0))
        return SenderScheduleMinWaitMicros;
    const double micros = std::ceil(double(rttMs) * 1000.0);
    if (micros >= double(SenderScheduleMaxWaitMicros))
        return SenderScheduleMaxWaitMicros;
    return std::max(SenderScheduleMinWaitMicros, static_cast<u64>(micros));
}

// A negative send result ends the step; -1 brings the system error along.
void recordSendFailure(SenderTransfer::SendResult& result, i64 r, const DatagramSender& socket)
{
    result.sendResult = r;
    if (r == -1)
        result.socketError = socket.socketError();
}

} // namespace

namespace {

// The range of a sorted canonical list that holds block, or null.
const BlockRange* findRange(const BlockRangeList& list, u64 block)
{
    const std::vector<BlockRange>& ranges = list.ranges();
    auto it = std::lower_bound(ranges.begin(), ranges.end(), block,
                               [](const BlockRange& r, u64 b) { return r.endBlock < b; });
    if (it == ranges.end() || it->startBlock > block)
        return nullptr;
    return &*it;
}

} // namespace

u32 SenderTransfer::packetMinCipher() const
{
    return mCarriesCredentials ? std::max(mMinCipher, CredentialsMinCipher) : mMinCipher;
}

SenderTransfer::SendResult SenderTransfer::send(DatagramSender& socket, const std::string& keyText,
                                                u16 sessionId, u64 timeBase, u32 budget,
                                                float rttMs, bool last)
{
    SendResult result;
    QV_CHECK_FATAL(nullptr != mCurrentStream);
    QV_CHECK_FATAL(mState >= State_SendingManifest && mState <= State_WaitFinalizing);
    mRoundTripWait = roundTripWait(rttMs);
    // The manifest's password or token must never cross the wire in the clear.
    if (mCarriesCredentials && !socket.isSecure()) {
        fail(CredentialsNeedEncryptionText);
        return result;
    }

    switch (mState) {
    case State_SendingFiles:
    case State_WaitSendingFiles:
    case State_Finalizing:
    case State_WaitFinalizing:
        if (writesEnabled()) {
            syncReadErrors();
            sendReadErrors(socket, keyText, sessionId, timeBase);
            sendWriteErrorAcks(socket, keyText, sessionId, timeBase);
        }
        break;
    default:
        break;
    }

    switch (mState) {
    case State_WaitSendingManifest:
    case State_WaitSendingFiles:
    case State_WaitRPC:
    case State_WaitFinalizing:
        sendKeepAlive(socket, keyText, sessionId, timeBase, budget, result);
        break;
    case State_Finalizing:
        sendFinalize(socket, keyText, sessionId, timeBase, budget, result);
        break;
    case State_SendingManifest:
    case State_SendingFiles:
        sendData(socket, keyText, sessionId, timeBase, budget, rttMs, last, result);
        break;
    default:
        break;
    }
    return result;
}

void SenderTransfer::sendData(DatagramSender& socket, const std::string& keyText, u16 sessionId,
                              u64 timeBase, u32 budget, float rttMs, bool last,
                              SendResult& result)
{
    StreamData& data = *mCurrentStream;
    BlockState& state = data.blockState;
    if (state.acknowledgedCount == state.blockCount) {
        QV_LOG_DEBUG_ERROR("Internal error: tried to send data on a completed stream.");
        return;
    }
    const bool manifest = mState == State_SendingManifest;
    const bool files = mState == State_SendingFiles;
    const bool readBlocks = manifest || readsEnabled();
    DataStream& stream = *data.stream;

    u64 now = w4::monotonicMicros();
    bool checkpoint = files && (mReadManifest.flags() & Manifest::ManifestFlags_NoWrite) == 0 &&
                      mCheckpointFrequency != 0 &&
                      now - mLastCheckpointTime >= u64(mCheckpointFrequency) * 1000000;
    const u64 rttMicros = rttMs >= 0 ? static_cast<u64>(std::llround(double(rttMs) * 1000.0))
                                     : UnknownRttMicros;
    // While blocks remain unsent, new data keeps the link busy and a lost block can wait.
    const u64 d = std::min(rttMicros + rttMicros / 2, MaxRttPartMicros);
    const u64 timeout = state.mCurrBlock < state.blockCount ? d + 5000000
                        : !mMaySendNewBlocks               ? d + NotReadyExpiryMicros
                        : last                             ? d + TailExpiryMicros
                                                           : d + LongTailExpiryMicros;
    expireInFlight(state, now, timeout, false);

    BlockCursor cursor;
    startCursor(cursor, now);

    const u32 unit = socket.payloadSize();
    const u32 room = std::min(unit - (socket.isSecure() ? SecureDataHeaderSize : 0u),
                              PacketBufferSize);
    if (unit > budget)
        return;

    const u32 fileBlockCount = mFileStreamData.blockState.blockCount;
    const u32 wireExtra = socket.isSecure() ? SecureDataHeaderSize : 0u;
    SendBatch& batch = socket.batch();
    batch.reset(wireExtra);
    // What each datagram of the batch carries, applied once the kernel has taken it.
    struct Pending {
        u32 firstBlock;  // into blockNumbers
        u32 blocks;
        u32 retransmitted;
        u32 refused;     // of those, dropped before by a receiver that was not ready
        u32 value;
        u64 buildTime;
        u64 dataBytes;
        bool checkpoint;
    };
    Pending pending[SendBatch::kMaxDatagrams];
    u32 blockNumbers[SendBatch::kMaxDatagrams * MaxBlocksPerPacket];
    bool blockResent[SendBatch::kMaxDatagrams * MaxBlocksPerPacket];
    bool blockRefused[SendBatch::kMaxDatagrams * MaxBlocksPerPacket];
    u32 blocksQueued = 0;
    u64 queuedBytes = 0;
    bool sentAny = false;

    // Hands the batch to the socket. Counters, the checkpoint and the send time follow the
    // datagrams the kernel took; the blocks of the others leave the in-flight ranges, so the
    // next step sends them again. False when the step must end.
    auto flush = [&]() -> bool {
        if (batch.empty())
            return true;
        const u32 count = batch.count();  // a send may cut the batch to what it took
        const u64 t1 = w4::monotonicMicros();
        const i64 r = socket.sendBatch(keyText, packetMinCipher());
        const u64 t2 = w4::monotonicMicros();
        result.sendTime += t2 - t1;
        const u32 taken = r > 0 ? static_cast<u32>(r) : 0;
        for (u32 i = 0; i < count; ++i) {
            const Pending& p = pending[i];
            if (i >= taken) {
                for (u32 k = 0; k < p.blocks; ++k) {
                    const u32 block = blockNumbers[p.firstBlock + k];
                    removeBlockRange(state.inFlight, BlockRange{block, block});
                    if (!blockResent[p.firstBlock + k])
                        (void)addBlockRange(state.untaken, block, block);
                    else if (blockRefused[p.firstBlock + k])
                        (void)addBlockRange(state.refused, block, block);
                }
                continue;
            }
            const u32 wire = batch.sent(i);
            sentAny = true;
            if (p.checkpoint) {
                state.checkpointPending = true;
                state.checkpointRanges = state.acknowledged;
                state.checkpointId = p.value;
                mLastCheckpointTime = p.buildTime;
                QV_LOG_DEBUG_INFO("Checkpoint requested.");
            }
            if (p.blocks == 0)
                mLastProbeTime = p.buildTime;
            ++data.packetsSent;
            data.bytesSent += wire;
            data.blocksSent += p.blocks;
            data.blocksRetransmitted += p.retransmitted;
            result.blocksResent += p.retransmitted;
            result.blocksResentRefused += p.refused;
            result.bytesSent += wire;
            if (files)
                result.fileBytesSent += p.dataBytes;
        }
        const bool all = taken == count;
        batch.reset(wireExtra);
        blocksQueued = 0;
        queuedBytes = 0;
        if (r < 0) {
            recordSendFailure(result, r, socket);
            return false;
        }
        if (!all) {
            // The kernel stopped taking them (a full buffer, mostly): as a failed send.
            result.sendResult = -1;
            result.socketError = socket.socketError();
            return false;
        }
        return true;
    };

    bool more = true;
    while (more && !cursor.done) {
        u8* buffer = batch.next();
        const u32 header = manifest ? ManifestDataHeaderSize : PacketHeaderSize;
        u32 size = header;
        u32 blocks = 0;
        u32 retransmitted = 0;
        u32 refused = 0;
        u64 dataBytes = 0;
        bool notReady = false;
        BlockChecksumEntry entries[MaxBlocksPerPacket];
        u32 checksummed = 0;

        const u64 t0 = w4::monotonicMicros();
        while (!cursor.done && blocks < MaxBlocksPerPacket) {
            const u32 block = cursor.mCurrBlock;
            const u32 length = stream.blockLength(block);
            if (size + BlockEntryHeaderSize + length > room)
                break;
            if (!mMaySendNewBlocks && !cursor.retransmitMode)
                break;
            u8* at = buffer + size + BlockEntryHeaderSize;
            if (readBlocks) {
                u32 got = 0;
                const StreamStatus status =
                    stream.readBlock(block, at, &got, cursor.retransmitMode);
                if (status.code == StreamError_NotReady) {
                    // Nothing of this block was read: the packet ends before it and the cursor
                    // stays on it for the next step.
                    notReady = true;
                    break;
                }
                if (!status.ok()) {
                    fail(stream.errorText(status));
                    break;
                }
            } else {
                std::memset(at, 0, length);
            }
            storeLe32(buffer + size, block);
            blockNumbers[blocksQueued + blocks] = block;
            ++blocks;
            // A block whose first datagram the kernel refused has not left yet: this is its
            // first transmission, not a repeat.
            bool resent = cursor.retransmitMode;
            if (resent && !state.untaken.empty() && findRange(state.untaken, block) != nullptr) {
                removeBlockRange(state.untaken, BlockRange{block, block});
                resent = false;
            }
            blockResent[blocksQueued + blocks - 1] = resent;
            bool wasRefused = false;
            if (resent) {
                ++retransmitted;
                if (!state.refused.empty() && findRange(state.refused, block) != nullptr) {
                    removeBlockRange(state.refused, BlockRange{block, block});
                    wasRefused = true;
                    ++refused;
                }
            }
            blockRefused[blocksQueued + blocks - 1] = wasRefused;
            if (files && block >= mChecksumCursor) {
                entries[checksummed++] = BlockChecksumEntry{block, at, length};
                mChecksumCursor = block + 1;
            }
            size += BlockEntryHeaderSize + length;
            dataBytes += length;
            advanceCursor(cursor);
        }
        if (checksummed > 0 && !mBlockChecksums.empty()) {
            u32 values[MaxBlocksPerPacket];
            vq::blockChecksums(entries, checksummed, values);
            for (u32 i = 0; i < checksummed; ++i) {
                const u32 slot = ackTransferCompleteChecksumIndex(entries[i].blockNumber,
                                                                  fileBlockCount);
                if (slot < mBlockChecksums.size())
                    foldBlockChecksum(mBlockChecksums[slot], values[i]);
            }
        }
        now = w4::monotonicMicros();
        if (!manifest && readsEnabled())
            result.readTime += now - t0;
        if (mState == State_Error)
            return;

        const u64 t1 = now;
        const bool probe = blocks == 0;
        if (probe && (mMaySendNewBlocks || sentAny || !batch.empty() ||
                      t1 - mLastProbeTime <= ProbeIntervalMicros))
            break;

        u8 type = manifest ? u8(Packet_Manifest) : u8(Packet_FileBlock);
        if (checkpoint)
            type |= PacketFlag_Checkpoint;
        const u32 value = packetValue(t1, timeBase);
        PacketHeader{mProtocolVersion, type, sessionId, value}.encode(buffer);
        if (manifest)
            storeLe32(buffer + PacketHeaderSize, static_cast<u32>(stream.size()));
        pending[batch.count()] =
            Pending{blocksQueued, blocks, retransmitted, refused, value, t1, dataBytes, checkpoint};
        batch.commit(size);
        blocksQueued += blocks;
        queuedBytes += size + wireExtra;
        checkpoint = false;

        if (probe)
            more = false;
        if (notReady)
            more = false;
        if (!mMaySendNewBlocks && !cursor.retransmitMode)
            more = false;
        if (u64(result.bytesSent) + queuedBytes + unit > budget)
            more = false;
        if (batch.full() || !more) {
            if (!flush())
                return;
        }
    }
    if (!flush())
        return;
    if (files && readsEnabled() && state.mCurrBlock < state.blockCount)
        mFileManager.prefetch(state.mCurrBlock);
}

u64 SenderTransfer::nextDueTime() const
{
    switch (mState) {
    case State_WaitSendingManifest:
    case State_WaitSendingFiles:
    case State_WaitRPC:
    case State_WaitFinalizing:
        return mKeepAlive.due;
    case State_Finalizing:
        return mFinalizeAcked ? 0 : mFinalize.due;
    default:
        return NothingDue;
    }
}

void SenderTransfer::startKeepAlive(u64 now, bool atOnce)
{
    mKeepAlive.start(now, mRoundTripWait);
    if (!atOnce)
        mKeepAlive.advance(now);
}

void SenderTransfer::sendKeepAlive(DatagramSender& socket, const std::string& keyText,
                                   u16 sessionId, u64 timeBase, u32 budget, SendResult& result)
{
    const u64 now = w4::monotonicMicros();
    if (now < mKeepAlive.due || budget < PacketHeaderSize)
        return;
    u8 buffer[PacketHeaderSize];
    const u32 size = writeHeaderOnlyPacket(buffer, mProtocolVersion, Packet_ProgressCheck,
                                           sessionId, packetValue(now, timeBase));
    const i64 r = socket.send(buffer, size, keyText, packetMinCipher());
    if (r < 0) {
        recordSendFailure(result, r, socket);
        return;
    }
    QV_CHECK_AT_MSG(w4::LogLevel_Error, r >= i64(size), "r >= (ssize_t)sizeof(header)");
    ++mCurrentStream->packetsSent;
    mCurrentStream->bytesSent += u64(r);
    mKeepAlive.advance(now);
    result.bytesSent = static_cast<u32>(r);
}

void SenderTransfer::sendFinalize(DatagramSender& socket, const std::string& keyText,
                                  u16 sessionId, u64 timeBase, u32 budget, SendResult& result)
{
    const u64 now = w4::monotonicMicros();
    if (!mFinalizeAcked && now < mFinalize.due)
        return;
    if (budget < PacketHeaderSize)
        return;
    u8 buffer[PacketHeaderSize];
    const TransferPacketType type = mFinalizeAcked ? Packet_TransferComplete : Packet_FilesComplete;
    const u32 size =
        writeHeaderOnlyPacket(buffer, mProtocolVersion, type, sessionId, packetValue(now, timeBase));
    const i64 r = socket.send(buffer, size, keyText, packetMinCipher());
    if (mFinalizeAcked) {
        // The receiver has everything; a lost transfer-complete packet only ends its wait.
        setState(State_Complete);
        return;
    }
    if (r < 0) {
        recordSendFailure(result, r, socket);
        return;
    }
    ++mCurrentStream->packetsSent;
    mCurrentStream->bytesSent += u64(r);
    result.bytesSent = static_cast<u32>(r);
    mFinalize.advance(now);
}

void SenderTransfer::sendReadErrors(DatagramSender& socket, const std::string& keyText,
                                    u16 sessionId, u64 timeBase)
{
    const u64 now = w4::monotonicMicros();
    mReadErrorsDue.clear();
    {
        w4::MutexLock lock(mErrorLock);
        for (auto& [index, entry] : mReadErrors) {
            if (now - entry.lastReportTime < ErrorReportIntervalMicros)
                continue;
            entry.lastReportTime = now;
            mReadErrorsDue.push_back(entry);
        }
    }
    if (mReadErrorsDue.empty())
        return;
    const u32 room = std::min(socket.payloadSize() - (socket.isSecure() ? SecureDataHeaderSize : 0u),
                              PacketBufferSize);
    u8 buffer[PacketBufferSize];
    for (const ReadError& entry : mReadErrorsDue) {
        const u32 size = writeReadErrorReport(
            buffer, room, mProtocolVersion, sessionId, packetValue(now, timeBase),
            entry.statusCode, entry.fileIndex, reinterpret_cast<const u8*>(entry.message.data()),
            static_cast<u32>(entry.message.size()));
        (void)socket.send(buffer, size, keyText, packetMinCipher());
    }
}

void SenderTransfer::sendWriteErrorAcks(DatagramSender& socket, const std::string& keyText,
                                        u16 sessionId, u64 timeBase)
{
    const u64 now = w4::monotonicMicros();
    if (now - mLastWriteErrorAckTime < ErrorReportIntervalMicros)
        return;
    mWriteAcksDue.clear();
    {
        w4::MutexLock lock(mErrorLock);
        if (mWriteErrorAcks.empty())
            return;
        mWriteAcksDue.assign(mWriteErrorAcks.begin(), mWriteErrorAcks.end());
        mWriteErrorAcks.clear();
    }
    const u32 room = std::min(socket.payloadSize() - (socket.isSecure() ? SecureDataHeaderSize : 0u),
                              PacketBufferSize);
    u8 buffer[PacketBufferSize];
    u32 done = 0;
    while (done < mWriteAcksDue.size()) {
        u32 taken = 0;
        const u32 size = writeWriteErrorAck(buffer, room, mProtocolVersion, sessionId,
                                            packetValue(now, timeBase), mWriteAcksDue.data() + done,
                                            static_cast<u32>(mWriteAcksDue.size() - done), &taken);
        const i64 r = socket.send(buffer, size, keyText, packetMinCipher());
        if (r >= 0)
            mLastWriteErrorAckTime = now;
        else
            QV_LOG_DEBUG_ERROR("Failed to send write error ack packet: %s",
                               socket.resultText(r).c_str());
        if (taken == 0)
            break;
        done += taken;
    }
}

// --- In-flight records and the cursor. ------------------------------------------------------

void SenderTransfer::recordSent(BlockState& state, u64 time, const BlockRange& range)
{
    QV_CHECK_FATAL(range.startBlock <= range.endBlock);
    if (state.records.empty() || time - state.records.back().sendTime > RecordWindowMicros) {
        InFlightRecord record;
        if (!state.spareRecords.empty()) {
            record = std::move(state.spareRecords.back());
            state.spareRecords.pop_back();
            record.ranges.clear();
        }
        record.sendTime = time;
        if (state.records.full())
            state.records.set_capacity(std::max<size_t>(16, 2 * state.records.capacity()));
        state.records.push_back(std::move(record));
    }
    std::vector<BlockRange>& ranges = state.records.back().ranges;
    if (!ranges.empty() && ranges.back().endBlock + 1 == range.startBlock)
        ranges.back().endBlock = range.endBlock;
    else
        ranges.push_back(range);
    (void)addBlockRange(state.inFlight, range.startBlock, range.endBlock);
}

void SenderTransfer::expireInFlight(BlockState& state, u64 now, u64 timeout, bool refused)
{
    while (!state.records.empty()) {
        InFlightRecord& record = state.records.front();
        if (now < record.sendTime || now - record.sendTime <= timeout)
            break;
        for (const BlockRange& range : record.ranges) {
            removeBlockRange(state.inFlight, range);
            if (refused)
                (void)addBlockRange(state.refused, range.startBlock, range.endBlock);
        }
        record.ranges.clear();
        state.spareRecords.push_back(std::move(record));
        state.records.pop_front();
    }
}

void SenderTransfer::startCursor(BlockCursor& cursor, u64 time)
{
    BlockState& state = mCurrentStream->blockState;
    cursor.blockState = &state;
    cursor.time = time;
    cursor.retransmitMode = true;
    cursor.wasRetransmitting = false;
    cursor.done = false;
    cursor.mCurrBlock = state.blockCount;
    advanceCursor(cursor);
}


void SenderTransfer::advanceCursor(BlockCursor& cursor)
{
    if (cursor.done)
        return;
    BlockState& state = *cursor.blockState;
    const u32 c = cursor.mCurrBlock;
    bool retransmitted = false;
    if (c < state.blockCount) {
        recordSent(state, cursor.time, BlockRange{c, c});
        if (!cursor.retransmitMode) {
            QV_CHECK_FATAL_MSG(state.mCurrBlock == c, "mState->mCurrBlock == mCurrBlock");
            ++state.mCurrBlock;
        } else {
            retransmitted = true;
            cursor.wasRetransmitting = true;
        }
    }
    if (cursor.retransmitMode) {
        u64 s = c < state.blockCount ? u64(c) + 1 : 0;
        bool skippedInFlight = false;
        for (;;) {
            if (const BlockRange* acked = findRange(state.acknowledged, s))
                s = u64(acked->endBlock) + 1;
            if (s >= state.mCurrBlock)
                break;
            if (const BlockRange* flying = findRange(state.inFlight, s)) {
                s = u64(flying->endBlock) + 1;
                skippedInFlight = true;
                continue;
            }
            // s is due.
            if (retransmitted && !skippedInFlight && s != u64(c) + 1)
                recordSent(state, cursor.time, BlockRange{c, static_cast<u32>(s - 1)});
            cursor.mCurrBlock = static_cast<u32>(s);
            return;
        }
    }
    cursor.retransmitMode = false;
    cursor.mCurrBlock = state.mCurrBlock;
    cursor.done = state.mCurrBlock >= state.blockCount;
}

} // namespace vq

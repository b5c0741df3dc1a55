/*
 * Plays the receiving end of a transfer as a state machine driven by take() and tick(), with every
 * answer leaving through one callable. take() checks a packet, routes it by type and mode, and
 * keeps the version and header value that later answers repeat. Manifest blocks gather first;
 * takeManifest() turns them into the size, flags and held blocks of the file stream, which
 * takeFilePacket() fills until complete(). One tracker serves both streams in turn, so it is
 * cleared or reloaded at each switch. sendAck() picks the answer from the mode, so the mode has to
 * be set before it is called.
 */
#include "support/transfer/scriptedreceiver.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "arch/byteorder.h"
#include "arch/jsonreader.h"
#include "server/net/manifeststream.h"

namespace vq::testtransfer {

namespace {

// Walks the tracker's report levels 0, 1, 2 from their heads; the caller promotes what was
// taken once the round is sent.
class TrackerRanges : public AckRangeSource {
public:
    // Settles at once, so that hasFreshRanges() is right before the first nextRange(). The tracker
    // must not change during the walk, because mNode points into its lists.
    explicit TrackerRanges(const BlockRangeTracker& tracker) : mTracker(tracker) { settle(); }

    bool nextRange(BlockRange* range) override {
        if (mNode == nullptr)
            return false;
        *range = BlockRange{mNode->start, mNode->end};
        // Steps on before returning: hasFreshRanges() then speaks of the range still to come, not
        // of the one just handed out.
        mNode = mNode->next;
        settle();
        return true;
    }
    bool hasFreshRanges() const override { return mNode != nullptr && mLevel < 2; }

private:
    // Moves on to the next level that has a range. mStarted lets the first round read level 0
    // without counting up: with level 0 empty and a range in level 1, the loop runs twice and
    // stops with mLevel at 1. A null node at the last level ends the walk.
    void settle() {
        while (mNode == nullptr && mLevel + 1 < BlockRangeTracker::LEVEL_COUNT) {
            if (mStarted)
                ++mLevel;
            mStarted = true;
            mNode = mTracker.levelList(mLevel).head;
        }
    }

    const BlockRangeTracker& mTracker;
    const BlockRangeTracker::RangeNode* mNode = nullptr;
    u32 mLevel = 0;
    bool mStarted = false;
};

// Keeps only a reference to the callable, so the std::function must outlive it. A lambda passed
// straight to the constructor would become a temporary that is gone before the first sendAck().
class OutputSender : public AckPacketSender {
public:
    explicit OutputSender(const std::function<void(const u8*, u32)>& emit) : mEmit(emit) {}
    void sendAck(const u8* data, u32 length) override { mEmit(data, length); }

private:
    const std::function<void(const u8*, u32)>& mEmit;
};

// Relies on the ranges being sorted and disjoint: only the last range that starts at or before the
// block can hold it. With 0-3 and 8-9, block 5 finds 8-9 as the first later range, steps back to
// 0-3 and fails, since 3 < 5.
bool contains(const BlockRangeList& list, u32 block) {
    const auto& r = list.ranges();
    auto it = std::upper_bound(r.begin(), r.end(), block,
                               [](u32 b, const BlockRange& x) { return b < x.startBlock; });
    return it != r.begin() && std::prev(it)->endBlock >= block;
}

// Zeros the bytes of every block of the stream that `keep` does not hold.
void zeroOutside(std::vector<u8>& data, const BlockRangeList& keep) {
    // The first byte not yet dealt with. Keeping blocks 2-3 of 5 clears blocks 0 and 1, moves this
    // to the start of block 4, and the tail step clears block 4.
    u64 from = 0;
    for (const BlockRange& r : keep.ranges()) {
        const u64 start = u64{r.startBlock} * StreamBlockSize;
        if (start > from)
            std::memset(data.data() + from, 0, start - from);
        // Clamped because the stream's last block may be short; without it the cursor would pass
        // the end of the data.
        from = std::min<u64>(data.size(), (u64{r.endBlock} + 1) * StreamBlockSize);
    }
    if (from < data.size())
        std::memset(data.data() + from, 0, data.size() - from);
}

} // namespace

// Walks both sorted lists once and drops the range that ends first, as it cannot meet anything
// further on. For {0-5, 8-9} and {4-8}: 4-5 is added and 0-5 dropped, then 8-8 is added and 4-8
// dropped, which ends the walk.
BlockRangeList intersectBlockRanges(const BlockRangeList& a, const BlockRangeList& b) {
    BlockRangeList out;
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const u32 start = std::max(a[i].startBlock, b[j].startBlock);
        const u32 end = std::min(a[i].endBlock, b[j].endBlock);
        if (start <= end)
            (void)addBlockRange(out, start, end);
        if (a[i].endBlock < b[j].endBlock)
            ++i;
        else
            ++j;
    }
    return out;
}

ScriptedReceiver::ScriptedReceiver(u64 instanceId, Output output)
    : mOutput(std::move(output)), mInstanceId(instanceId) {}

// The error becomes pending only when a manifest is taken, so one added in the middle of a file
// stream waits for the next manifest.
void ScriptedReceiver::addWriteError(u64 fileIndex, u8 code) { mWriteErrors[fileIndex] = code; }

// The held list is cut back first, since zeroOutside() clears whatever it no longer names. Being
// idle makes the next manifest packet start a session even under the old session id.
void ScriptedReceiver::forgetUnflushed() {
    mHeld = mFlushed;
    zeroOutside(mFileData, mHeld);
    mTracker.clear();
    mMode = Mode_Idle;
    mConfirmationsLeft = 0;
}

void ScriptedReceiver::emit(const u8* data, u32 length) {
    ++mCounters.acksSent;
    mOutput(data, length);
}

// --- Packets. ----------------------------------------------------------------------------------

void ScriptedReceiver::take(const u8* p, u32 size, u64 now) {
    ++mCounters.packetsTaken;
    if (size < PacketHeaderSize) {
        ++mCounters.invalidPackets;
        return;
    }
    // Decoded only after the size check, as the header is read straight from the packet.
    const PacketHeader h = PacketHeader::decode(p);
    if (!isSupportedProtocolVersion(h.version)) {
        ++mCounters.invalidPackets;
        return;
    }
    if (h.type() == Packet_Ping) {
        ++mCounters.ignoredPackets;
        return;
    }
    // Handled ahead of the session check, because a manifest packet is what starts a session.
    if (h.type() == Packet_Manifest) {
        takeManifestPacket(h, p, size, now);
        return;
    }
    if (mMode == Mode_Idle || h.sessionId != mSessionId) {
        ++mCounters.sessionErrors;
        u8 out[ErrorPacketHeaderSize];
        // Built from the packet's own version and session id, not the members, which belong to
        // another session or to none.
        emit(out, writeErrorPacket(out, sizeof(out), h.version, h.sessionId, ErrorCode_Session, 0,
                                   WholeTransferFileIndex, mInstanceId, nullptr, 0));
        ++mCounters.errorPackets;
        return;
    }
    mVersion = h.version;
    mEcho = h.value;
    // A failed session answers each further packet with the same stored error; manifest packets of
    // that session never get here and stay unanswered.
    if (mMode == Mode_Failed) {
        sendFailure();
        return;
    }
    // The first packet past the manifest makes the receiver take it, as the real one does.
    if (mMode == Mode_Manifest && h.type() != Packet_Manifest) {
        // Until the manifest is whole the size of the file stream is unknown, so file blocks
        // cannot be placed. A progress check is still answered, which tells the sender what
        // manifest blocks are held.
        if (countBlocks(mManifestHeld) != streamBlockCount(mManifestStream.size())) {
            if (h.type() == Packet_ProgressCheck) {
                sendAck(now);
                return;
            }
            ++mCounters.ignoredPackets;
            return;
        }
        // On false, fail() has already answered. On true the mode may already be complete, for an
        // empty stream or a full resume, and the file blocks of this very packet are then ignored.
        if (!takeManifest(now))
            return;
    }

    switch (h.type()) {
    case Packet_FileBlock:
        takeFilePacket(h, p, size, now);
        break;
    case Packet_FilesComplete:
        if (mMode == Mode_File && countBlocks(mHeld) == mBlockCount)
            complete(now);
        else if (mMode == Mode_File)
            sendAck(now);
        break;
    case Packet_TransferComplete:
        if (mMode == Mode_Complete)
            mTransferComplete = true;
        else
            ++mCounters.invalidPackets;
        break;
    // Checks that come faster than the ack interval get no answer, whatever caused the last ack.
    case Packet_ProgressCheck:
        if (now - mLastAckTime >= mAckInterval)
            sendAck(now);
        break;
    case Packet_ReadError: {
        ReadErrorReportView view;
        if (!parseReadErrorReport(p, size, mFileCount, &view)) {
            ++mCounters.invalidPackets;
            break;
        }
        // A set, so a repeated report adds nothing. Each report is answered with the whole list
        // gathered so far, also from earlier sessions, spread over as many packets as it needs;
        // the loop counts on every packet taking at least one index.
        mReadErrors.insert(view.fileIndex);
        std::vector<u64> all(mReadErrors.begin(), mReadErrors.end());
        u8 out[MaxTransferDatagramSize];
        for (size_t at = 0; at < all.size();) {
            u32 taken = 0;
            const u32 n = writeReadErrorAck(out, room(), mVersion, mSessionId, mInstanceId,
                                            all.data() + at, static_cast<u32>(all.size() - at),
                                            &taken);
            emit(out, n);
            ++mCounters.readErrorAcks;
            at += taken;
        }
        break;
    }
    case Packet_WriteErrorAck: {
        WriteErrorAckView view;
        if (!parseWriteErrorAck(p, size, mFileCount, &view)) {
            ++mCounters.invalidPackets;
            break;
        }
        for (u32 i = 0; i < view.count; ++i) {
            // Both are erased: an entry left in mWriteErrors would become pending again with the
            // next manifest.
            mPendingWriteErrors.erase(view.fileIndexAt(i));
            mWriteErrors.erase(view.fileIndexAt(i));
        }
        break;
    }
    default:
        ++mCounters.invalidPackets;
        break;
    }
}

// Resets what belongs to the session but not the held blocks, which a resuming manifest may still
// name. The stream buffer gets its full size now, so that blocks can be copied into place in any
// order.
void ScriptedReceiver::startSession(u16 sessionId, u32 manifestSize) {
    ++mCounters.sessionsStarted;
    mMode = Mode_Manifest;
    mSessionId = sessionId;
    mManifestStream.assign(manifestSize, 0);
    mManifestHeld.clear();
    mManifestText.clear();
    mTracker.clear();
    mTransferComplete = false;
    mConfirmationsLeft = 0;
    mFailurePacket.clear();
    mPacketsSinceAck = 0;
}

void ScriptedReceiver::takeManifestPacket(const PacketHeader& h, const u8* p, u32 size,
                                          u64 now) {
    if (size < ManifestDataHeaderSize || loadLe32(p + PacketHeaderSize) == 0) {
        ++mCounters.invalidPackets;
        return;
    }
    const u32 streamSize = loadLe32(p + PacketHeaderSize);
    if (mMode == Mode_Idle || h.sessionId != mSessionId) {
        startSession(h.sessionId, streamSize);
    } else if (mMode != Mode_Manifest) {
        ++mCounters.ignoredPackets;  // a late copy; the session has moved on
        return;
    } else if (streamSize != mManifestStream.size()) {
        ++mCounters.invalidPackets;
        return;
    }
    mVersion = h.version;
    mEcho = h.value;
    // The session exists and the echo is noted by now, but the blocks are dropped, so the sender
    // has to send them again.
    if (mBusyLeft > 0) {
        --mBusyLeft;
        sendBusyAck(now);
        return;
    }
    const u64 blocks = streamBlockCount(streamSize);
    // Taken before the blocks are stored, so that only the packet that fills the last gap is acked
    // at once; later copies follow the packet count.
    const bool wasComplete = countBlocks(mManifestHeld) == blocks;
    BlockEntryReader reader(p + ManifestDataHeaderSize, size - ManifestDataHeaderSize, streamSize);
    BlockEntryReader::Status status;
    while ((status = reader.next()) == BlockEntryReader::Status_Ok) {
        const u32 b = reader.blockNumber();
        if (contains(mManifestHeld, b)) {
            ++mCounters.duplicateBlocks;
            continue;
        }
        std::memcpy(mManifestStream.data() + u64{b} * StreamBlockSize, reader.blockData(),
                    reader.blockLength());
        (void)addBlockRange(mManifestHeld, b, b);
        (void)mTracker.addRange(b, b);
        ++mCounters.blocksStored;
    }
    // Entries read before a malformed one stay stored.
    if (status != BlockEntryReader::Status_End)
        ++mCounters.invalidPackets;
    if (!wasComplete && countBlocks(mManifestHeld) == blocks)
        sendAck(now);
    else
        afterDataPacket(now);
}

// Reads everything into locals first, so a manifest that cannot be parsed or is refused leaves the
// file store as it was. The thrown errors end in the catch below and become the session's failure.
bool ScriptedReceiver::takeManifest(u64 now) {
    std::string text;
    if (decodeManifestStream(mManifestStream.data(), mManifestStream.size(), &text) !=
        ManifestStream_Ok) {
        ++mCounters.invalidPackets;
        fail(ErrorCode_InvalidManifest, "manifest stream");
        return false;
    }
    mManifestText = text;
    u64 dataSize = 0;
    u32 flags = 0;
    u64 fileCount = 0;
    bool resuming = false;
    u64 rangesFor = 0;
    BlockRangeList mine;
    BlockRangeList others;
    try {
        w4::JsonReader reader(true);
        if (!reader.parse(text, 0))
            throw std::runtime_error("syntax");
        const w4::JsonNode& root = reader.root();
        if (!root.getRequired("s", dataSize))
            throw std::runtime_error("size");
        // Either key will do, but one of them must be there; "g" wins when both are.
        if (!root.get("g", flags) && !root.getRequired("f", flags))
            throw std::runtime_error("flags");
        if (const w4::JsonNode* fp = root.find("fp"))
            fileCount = fp->items().size();
        if (root.get("bi", rangesFor)) {
            resuming = true;
            if (!readBlockRanges(mine, root["by"]) || !readBlockRanges(others, root["bn"]))
                throw std::runtime_error("ranges");
        }
    } catch (const std::exception&) {
        ++mCounters.invalidPackets;
        fail(ErrorCode_InvalidManifest, "manifest text");
        return false;
    }
    if (resuming && mRefuseResume) {
        fail(ErrorCode_NotResumable, "");
        return false;
    }
    ++mCounters.manifestsTaken;
    mManifestFlags = flags;
    mFileCount = fileCount;
    mBlockCount = static_cast<u32>(streamBlockCount(dataSize));
    mTracker.clear();
    if (resuming) {
        ++mCounters.resumedManifests;
        const BlockRangeList& named = rangesFor == mInstanceId ? mine : others;
        // Held block numbers mean nothing for a stream of another size, so the store starts empty
        // and every block is asked for again.
        if (mFileData.size() != dataSize) {
            mHeld.clear();
            mFlushed.clear();
        }
        // Narrowing the flushed list by the new held list keeps it a subset of what is held, which
        // forgetUnflushed() depends on.
        mHeld = intersectBlockRanges(mHeld, named);
        mFlushed = intersectBlockRanges(mFlushed, mHeld);
        mFileData.resize(dataSize);
        zeroOutside(mFileData, mHeld);
        // Loaded with the resumed blocks, so that the first range ack can report them.
        mTracker.assign(mHeld);
    } else {
        mHeld.clear();
        mFlushed.clear();
        mFileData.assign(dataSize, 0);
    }
    // Fresh with every manifest, so the sums cover only blocks stored after it, not the resumed
    // ones.
    mChecksums.assign((flags & 4) != 0 ? ackTransferCompleteChecksumCount(mBlockCount) : 0,
                      BlockChecksum{});
    mCheckpointId = 0;
    mConfirmationsLeft = 0;
    for (const auto& [index, code] : mWriteErrors)
        mPendingWriteErrors.insert(index);
    mMode = Mode_File;
    // Also true for an empty stream, where both sides are 0; no file packet would ever come to
    // complete it.
    if (countBlocks(mHeld) == mBlockCount)
        complete(now);
    else
        sendAck(now);
    return true;
}

void ScriptedReceiver::takeFilePacket(const PacketHeader& h, const u8* p, u32 size, u64 now) {
    if (mMode != Mode_File) {
        ++mCounters.ignoredPackets;
        return;
    }
    BlockEntryReader reader(p + PacketHeaderSize, size - PacketHeaderSize, mFileData.size());
    BlockEntryReader::Status status;
    bool stored = false;
    while ((status = reader.next()) == BlockEntryReader::Status_Ok) {
        const u32 b = reader.blockNumber();
        if (!mReady && mIgnoresWhileNotReady) {
            ++mCounters.ignoredBlocks;
            continue;
        }
        // Must come before the checksum step: a block added in twice would spoil its sum.
        if (contains(mHeld, b)) {
            ++mCounters.duplicateBlocks;
            continue;
        }
        std::memcpy(mFileData.data() + u64{b} * StreamBlockSize, reader.blockData(),
                    reader.blockLength());
        (void)addBlockRange(mHeld, b, b);
        (void)mTracker.addRange(b, b);
        if (!mChecksums.empty())
            accumulateBlockChecksum(mChecksums[ackTransferCompleteChecksumIndex(b, mBlockCount)],
                                    b, reader.blockData(), reader.blockLength());
        ++mCounters.blocksStored;
        stored = true;
    }
    if (status != BlockEntryReader::Status_End)
        ++mCounters.invalidPackets;
    // Everything held counts as flushed at once: the flush is immediate here.
    if (stored && h.hasFlag(PacketFlag_Checkpoint) && (mManifestFlags & 2) == 0 &&
        h.value != mCheckpointId) {
        // Reached only when the packet stored something new and its id differs from the last one,
        // so a repeat does not start the count again. With the id reset to 0 by each manifest, a
        // first checkpoint of 0 is not confirmed.
        mFlushed = mHeld;
        mCheckpointId = h.value;
        // The next 5 rounds of range acks carry the confirmation, so losing one of them does not
        // lose it.
        mConfirmationsLeft = 5;
        ++mCounters.checkpointsConfirmed;
    }
    if (countBlocks(mHeld) == mBlockCount)
        complete(now);
    else
        afterDataPacket(now);
}

// With 3, two packets pass in silence and the third is acked; any ack sent in between restarts the
// count through sendAck(). With 0 nothing is counted.
void ScriptedReceiver::afterDataPacket(u64 now) {
    if (mAckEveryPackets != 0 && ++mPacketsSinceAck >= mAckEveryPackets)
        sendAck(now);
}

void ScriptedReceiver::complete(u64 now) {
    mMode = Mode_Complete;
    // Replaced by one range over the whole stream. An empty stream gets none, as mBlockCount - 1
    // would wrap around.
    mTracker.clear();
    if (mBlockCount != 0)
        (void)mTracker.addRange(0, mBlockCount - 1);
    sendAck(now);
}

void ScriptedReceiver::fail(u8 code, const std::string& text) {
    mMode = Mode_Failed;
    // Kept for the rest of the session, so that sendFailure() repeats the same bytes. The buffer
    // is made large enough to write into, then cut to the length written.
    mFailurePacket.assign(MaxTransferDatagramSize, 0);
    const u32 n = writeErrorPacket(mFailurePacket.data(), room(), mVersion, mSessionId, code, 0,
                                   WholeTransferFileIndex, mInstanceId,
                                   reinterpret_cast<const u8*>(text.data()),
                                   static_cast<u32>(text.size()));
    mFailurePacket.resize(n);
    sendFailure();
}

void ScriptedReceiver::sendFailure() {
    ++mCounters.errorPackets;
    emit(mFailurePacket.data(), static_cast<u32>(mFailurePacket.size()));
}

// A complete session keeps repeating its ack from here until the sender confirms it, while a
// failed one speaks only when a packet comes. Times are unsigned, so `now` must not run backwards.
void ScriptedReceiver::tick(u64 now) {
    if (mMode == Mode_Idle || mMode == Mode_Failed || mTransferComplete)
        return;
    if (now - mLastAckTime >= mAckInterval)
        sendAck(now);
}

// --- Acks. -------------------------------------------------------------------------------------

AckHeader ScriptedReceiver::ackHeader(u8 type) const {
    AckHeader header;
    header.version = mVersion;
    header.type = type;
    header.sessionId = mSessionId;
    header.echoedTimestamp = mEcho;
    header.delay = 0;
    return header;
}

void ScriptedReceiver::sendAck(u64 now) {
    mLastAckTime = now;
    mPacketsSinceAck = 0;
    switch (mMode) {
    case Mode_Manifest:
    case Mode_File:
        sendRangeAck(now);
        sendWriteErrors();
        break;
    case Mode_Complete:
        sendCompleteAck(now);
        break;
    default:
        break;
    }
}

void ScriptedReceiver::sendRangeAck(u64) {
    const bool manifest = mMode == Mode_Manifest;
    AckHeader header = ackHeader(manifest ? AckManifestRanges : AckFileRanges);
    header.ready = manifest || mReady;
    u32 checkpoint = 0;
    // Counted once a round, however many packets the round takes.
    if (!manifest && mConfirmationsLeft > 0) {
        --mConfirmationsLeft;
        header.checkpoint = true;
        checkpoint = mCheckpointId;
    }
    TrackerRanges ranges(mTracker);
    const std::function<void(const u8*, u32)> out = [this](const u8* d, u32 n) { emit(d, n); };
    OutputSender sender(out);
    u8 buffer[MaxTransferDatagramSize];
    const BlockAckSummary summary =
        writeBlockAcks(buffer, room(), header, mInstanceId, checkpoint, ranges, sender);
    // Only after the writing is done: the walk above still followed the tracker's nodes until
    // then.
    mTracker.promote(summary.ranges);
    ++mCounters.rangeAcks;
}

void ScriptedReceiver::sendCompleteAck(u64) {
    AckHeader header = ackHeader(AckTransferComplete);
    // Sized for the largest case, the full number of checksums at 4 bytes each.
    u8 buffer[AckHeaderSizeWithLimit + 1 + 4 * AckTransferComplete_MaxChecksums];
    const u32 n = writeTransferCompleteAck(buffer, header, (mManifestFlags & 4) != 0,
                                           mChecksums.data(),
                                           static_cast<u32>(mChecksums.size()));
    emit(buffer, n);
    ++mCounters.completeAcks;
}

void ScriptedReceiver::sendBusyAck(u64 now) {
    mLastAckTime = now;
    u8 buffer[BusyAckSize];
    emit(buffer, writeBusyAck(buffer, mVersion, mSessionId, 0, 0));
    ++mCounters.busyAcks;
}

void ScriptedReceiver::sendWriteErrors() {
    // The callable must not feed a packet back into take() from here, as a write error ack would
    // erase from the set being walked.
    for (u64 index : mPendingWriteErrors) {
        auto it = mWriteErrors.find(index);
        sendErrorPacket(it != mWriteErrors.end() ? it->second : u8{ErrorCode_DestinationIo},
                        ErrorFlag_PerFile, index, "scripted write error");
    }
}

void ScriptedReceiver::sendErrorPacket(u8 code, u8 flags, u64 fileIndex,
                                       const std::string& text) {
    u8 buffer[MaxTransferDatagramSize];
    const u32 n = writeErrorPacket(buffer, room(), mVersion, mSessionId, code, flags, fileIndex,
                                   mInstanceId, reinterpret_cast<const u8*>(text.data()),
                                   static_cast<u32>(text.size()));
    emit(buffer, n);
    ++mCounters.errorPackets;
}

} // namespace vq::testtransfer

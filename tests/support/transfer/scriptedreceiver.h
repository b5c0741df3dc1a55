// vq::testtransfer::ScriptedReceiver: the receiving end of one transfer, in memory, for tests of
// the sender. It reads the sender's plain packets with the codec, gathers and inflates the
// manifest stream, keeps the file stream's blocks in memory and answers the way a receiver
// does: manifest and file range acks, busy acks, the transfer-complete ack (with checksums
// when the manifest's flags ask for them), error packets and read-error acks. No pings.
//
// Sessions: a manifest packet with a session id it is not in starts a new session (the store
// stays, like part files on disk); any other packet of an unknown session gets a session
// error (code 1). A plain manifest empties the store; a resuming one ("bi", "by", "bn") keeps
// the held blocks that the list for its instance names ("by" when "bi" is its id, else "bn").
// After forgetUnflushed() what it holds is what its confirmed checkpoints flushed.
//
// Acks: at once when the manifest stream completes, when the manifest is taken, when the last
// block arrives and on files-complete; else on tick() once ackInterval has passed, and after
// every ackEveryPackets data packets when that is not 0. Script switches change what it
// answers (busy manifest packets, refused resumes, per-file write errors, not ready).
//
// One thread; the answers go out through the callable given, during take() and tick().
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "arch/types.h"
#include "server/net/acks.h"
#include "server/net/block.h"
#include "server/net/errorpacket.h"
#include "server/net/protocol.h"

namespace vq::testtransfer {

class ScriptedReceiver {
public:
    using Output = std::function<void(const u8* data, u32 length)>;

    enum Mode : u32 {
        Mode_Idle,      // no session
        Mode_Manifest,  // gathering the manifest stream
        Mode_File,      // manifest taken, gathering file blocks
        Mode_Complete,  // every block held; transfer-complete acks
        Mode_Failed,    // answering the session's error packet
    };

    struct Counters {
        u64 packetsTaken = 0;
        u64 blocksStored = 0;      // both streams
        u64 duplicateBlocks = 0;
        u64 acksSent = 0;          // every answer, error packets included
        u64 rangeAcks = 0;         // ack rounds, not packets
        u64 busyAcks = 0;
        u64 completeAcks = 0;
        u64 errorPackets = 0;
        u64 readErrorAcks = 0;
        u64 sessionErrors = 0;
        u64 checkpointsConfirmed = 0;
        u64 sessionsStarted = 0;
        u64 manifestsTaken = 0;
        u64 resumedManifests = 0;
        u64 ignoredPackets = 0;    // stale or out of place, answered by nothing
        u64 ignoredBlocks = 0;     // dropped while not ready, see setIgnoresWhileNotReady
        u64 invalidPackets = 0;    // malformed: 0 on a clean run
    };

    ScriptedReceiver(u64 instanceId, Output output);
    ScriptedReceiver(const ScriptedReceiver&) = delete;
    ScriptedReceiver& operator=(const ScriptedReceiver&) = delete;

    // --- Script. ---------------------------------------------------------------------------
    // The next k manifest packets are answered busy and not stored.
    void setBusyManifestPackets(u32 k) { mBusyLeft = k; }
    // A resuming manifest is answered with code 15.
    void setRefuseResume(bool refuse) { mRefuseResume = refuse; }
    // Reports a write error on the file (flag 0x02) with every ack until the sender
    // acknowledges it.
    void addWriteError(u64 fileIndex, u8 code = ErrorCode_DestinationIo);
    // Bit 7 of file range acks.
    void setReady(bool ready) { mReady = ready; }
    // While not ready, file blocks are dropped, as a receiver whose files are not created yet
    // does; otherwise they are stored all the same.
    void setIgnoresWhileNotReady(bool ignores) { mIgnoresWhileNotReady = ignores; }
    void setInstanceId(u64 id) { mInstanceId = id; }
    // The packet room: the data packets' capacity of that channel.
    void setSecure(bool secure) { mSecure = secure; }
    void setAckInterval(u64 micros) { mAckInterval = micros; }
    void setAckEveryPackets(u32 n) { mAckEveryPackets = n; }
    // Drops the blocks no confirmed checkpoint flushed and ends the session, as a receiver
    // that went down and came back would.
    void forgetUnflushed();

    // --- Traffic. --------------------------------------------------------------------------
    void take(const u8* packet, u32 size, u64 now);
    void tick(u64 now);

    // --- What it holds. --------------------------------------------------------------------
    Mode mode() const { return mMode; }
    u16 sessionId() const { return mSessionId; }
    u64 instanceId() const { return mInstanceId; }
    // Packet_TransferComplete came after the transfer-complete ack.
    bool transferComplete() const { return mTransferComplete; }
    const std::vector<u8>& manifestStream() const { return mManifestStream; }
    const std::string& manifestText() const { return mManifestText; }
    // The file stream: the set's data, blocks not held are zeros.
    const std::vector<u8>& fileData() const { return mFileData; }
    u64 dataSize() const { return mFileData.size(); }
    u32 manifestFlags() const { return mManifestFlags; }
    u64 fileCount() const { return mFileCount; }
    const BlockRangeList& held() const { return mHeld; }
    const BlockRangeList& flushed() const { return mFlushed; }
    u32 lastCheckpointId() const { return mCheckpointId; }
    const std::set<u64>& readErrors() const { return mReadErrors; }
    const std::set<u64>& pendingWriteErrors() const { return mPendingWriteErrors; }
    const Counters& counters() const { return mCounters; }

private:
    void startSession(u16 sessionId, u32 manifestSize);
    void takeManifestPacket(const PacketHeader& h, const u8* p, u32 size, u64 now);
    void takeFilePacket(const PacketHeader& h, const u8* p, u32 size, u64 now);
    // Parses the gathered manifest and switches to file mode; false when the session failed.
    [[nodiscard]] bool takeManifest(u64 now);
    void fail(u8 code, const std::string& text);
    void complete(u64 now);
    void afterDataPacket(u64 now);

    void sendAck(u64 now);
    void sendRangeAck(u64 now);
    void sendCompleteAck(u64 now);
    void sendBusyAck(u64 now);
    void sendWriteErrors();
    void sendErrorPacket(u8 code, u8 flags, u64 fileIndex, const std::string& text);
    void sendFailure();
    void emit(const u8* data, u32 length);
    AckHeader ackHeader(u8 type) const;
    u32 room() const { return datagramCapacity(mSecure); }

    Output mOutput;
    u64 mInstanceId;
    bool mSecure = false;
    bool mReady = true;
    bool mIgnoresWhileNotReady = false;
    bool mRefuseResume = false;
    u32 mBusyLeft = 0;
    u64 mAckInterval = 100000;
    u32 mAckEveryPackets = 0;
    std::map<u64, u8> mWriteErrors;      // scripted, by file index
    std::set<u64> mPendingWriteErrors;   // reported, not yet acknowledged

    Mode mMode = Mode_Idle;
    u16 mSessionId = 0;
    u8 mVersion = ProtocolVersion;
    u32 mEcho = 0;
    u64 mLastAckTime = 0;
    u32 mPacketsSinceAck = 0;
    bool mTransferComplete = false;
    std::vector<u8> mFailurePacket;

    std::vector<u8> mManifestStream;
    BlockRangeList mManifestHeld;
    std::string mManifestText;
    u32 mManifestFlags = 0;
    u64 mFileCount = 0;

    std::vector<u8> mFileData;
    u32 mBlockCount = 0;
    BlockRangeList mHeld;
    BlockRangeList mFlushed;
    BlockRangeTracker mTracker;  // what the acks report, of the current stream
    std::vector<BlockChecksum> mChecksums;
    u32 mCheckpointId = 0;
    u32 mConfirmationsLeft = 0;

    std::set<u64> mReadErrors;
    Counters mCounters;
};

// The blocks both lists hold.
BlockRangeList intersectBlockRanges(const BlockRangeList& a, const BlockRangeList& b);

} // namespace vq::testtransfer

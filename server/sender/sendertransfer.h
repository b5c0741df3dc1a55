// vq::SenderTransfer: the send state machine of one sub-transfer (one manifest set) towards
// one receiver. It sends the compressed write manifest, then the blocks of the set's files, then
// the finishing exchange; it retransmits what the receiver lacks, asks for checkpoints, and reads
// every answer of its session.
//
// Streams: the manifest stream is u32 n (little-endian, the write manifest text's length)
// followed by the text compressed with zlib; the file stream is the set's data through the
// SenderFileManager. Both are cut into 256-byte blocks. Packet layouts: net/protocol.h,
// net/acks.h, net/errorpacket.h.
//
// States: Init -> SendingManifest <-> WaitSendingManifest -> SendingFiles <-> WaitSendingFiles
// (or WaitRPC for a command manifest) -> Finalizing <-> WaitFinalizing -> Complete; any state
// -> Error through fail(); restart() goes back to Init keeping what the receiver already has.
//
// Receiver id state: 0 no receiver known, 1 receiver known, 2 resuming: the next manifest ack
// says whether the receiver is the one that holds our acknowledged blocks (instance id equal)
// or a new one that has only what a confirmed checkpoint flushed.
//
// Threads: the sender engine's thread alone, except the file manager's read-error table,
// write-error set and per-file flags, which are guarded by the file manager's lock. The send
// step builds each packet in one stack buffer and allocates nothing per packet in the steady
// state (in-flight records reuse their storage).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "arch/jsonnode.h"
#include "arch/jsonwriter.h"
#include "arch/thread.h"
#include "arch/types.h"
#include "server/files/blockfolder.h"
#include "server/files/filemanager.h"
#include "server/manifests/manifest.h"
#include "server/manifests/manifestpair.h"
#include "server/net/block.h"
#include "server/net/datagramsender.h"
#include "server/files/memorystream.h"
#include "server/users/user.h"

namespace vq {

class FileMapper;
class S3Manager;

// Transfer flags (the manifest configuration's read/write flags).
constexpr u32 SenderTransferFlag_ReadsEnabled = 0x1;
constexpr u32 SenderTransferFlag_WritesEnabled = 0x2;

// Progress checks of a waiting state and files-complete repeats start at the round trip, never
// under the floor (a loopback round trip would flood the receiver), and double while nothing
// changes up to the ceiling.
constexpr u64 SenderScheduleMinWaitMicros = 5000;
constexpr u64 SenderScheduleMaxWaitMicros = 1000000;

// One such repeat: when the next one is due, and the gap after it.
struct DoublingSchedule {
    u64 due = 0;
    u64 interval = 0;

    void start(u64 first, u64 gap) {
        due = first;
        interval = gap;
    }
    // The repeat due went out at now.
    void advance(u64 now) {
        due = now + interval;
        interval = 2 * interval < SenderScheduleMaxWaitMicros ? 2 * interval
                                                              : SenderScheduleMaxWaitMicros;
    }
};

inline constexpr const char* CredentialsNeedEncryptionText =
    "Credentials can only be sent over an encrypted connection.";

class SenderTransfer {
public:
    enum State : u32 {
        State_Init = 0,
        State_SendingManifest = 1,
        State_WaitSendingManifest = 2,
        State_SendingFiles = 3,
        State_WaitSendingFiles = 4,
        State_WaitRPC = 5,
        State_Finalizing = 6,
        State_WaitFinalizing = 7,
        State_Complete = 8,
        State_Error = 9,
    };

    // One batch of blocks sent within 10 ms of its time.
    struct InFlightRecord {
        u64 sendTime = 0;
        std::vector<BlockRange> ranges;
    };

    struct BlockState {
        u32 blockCount = 0;
        BlockRangeList acknowledged;
        u32 acknowledgedCount = 0;
        BlockRangeList inFlight;       // sent, record not expired (acknowledged or not)
        BlockRangeList untaken;        // built, refused by the kernel, not sent since
        // In flight when the receiver's ready bit changed, not sent since: a receiver that
        // is not ready drops what arrives, so their next sending makes up for no path loss.
        BlockRangeList refused;
        BlockRangeList flushed;        // put on the receiver's disk by a confirmed checkpoint
        bool checkpointPending = false;
        BlockRangeList checkpointRanges;  // the acknowledged ranges when it was asked for
        u32 checkpointId = 0;
        // Oldest first. Expired records keep their vectors in spareRecords for reuse; the ring
        // grows by doubling and never shrinks, so the steady state allocates nothing.
        boost::circular_buffer<InFlightRecord> records;
        std::vector<InFlightRecord> spareRecords;
        u32 mCurrBlock = 0;            // first block never sent
    };

    struct StreamData {
        DataStream* stream = nullptr;
        BlockState blockState;
        u64 resumeCount = 0;
        u64 packetsSent = 0;
        u64 packetsRecv = 0;
        u64 bytesSent = 0;
        u64 bytesRecv = 0;
        u64 blocksSent = 0;
        u64 blocksRetransmitted = 0;
    };

    // What one send step did.
    struct SendResult {
        i64 sendResult = 0;   // 0, or the negative result of the failed send
        u32 socketError = 0;  // with sendResult -1
        u32 bytesSent = 0;    // datagram bytes of this step
        u64 fileBytesSent = 0;  // block bytes sent in State_SendingFiles
        u32 blocksResent = 0;   // blocks of this step sent before (not first transmissions)
        u32 blocksResentRefused = 0;  // of those, blocks a receiver that was not ready dropped
        u64 readTime = 0;     // microseconds reading blocks (files, reads enabled)
        u64 sendTime = 0;     // microseconds in socket sends
    };

    // The step's walk over the current stream.
    struct BlockCursor {
        BlockState* blockState = nullptr;
        u64 time = 0;
        u32 mCurrBlock = 0;
        bool retransmitMode = false;
        bool wasRetransmitting = false;
        bool done = false;
    };

    struct AckResult {
        // 0 busy ack taken; 1 ack taken; 2 ignored; 3 the sub-transfer failed; 4 close the
        // session (the engine restarts the sub-transfer).
        u32 code = 2;
        u64 newlyAcknowledged = 0;
        u8 checkpointConfirmed = 0;
    };

    enum AckCode : u32 {
        Ack_Busy = 0,
        Ack_Taken = 1,
        Ack_Ignored = 2,
        Ack_Failed = 3,
        Ack_CloseSession = 4,
    };

    // Never throws; a failed construction leaves State_Error with the reason.
    SenderTransfer(FileMapper* mapper, S3Manager* s3, const ManifestPair& manifests,
                   u32 transferFlags, u32 checkpointFrequencySeconds, u32 minCipher,
                   const User::Ptr& user);
    ~SenderTransfer();
    SenderTransfer(const SenderTransfer&) = delete;
    SenderTransfer& operator=(const SenderTransfer&) = delete;

    void setState(State state);
    void fail(const std::string& message);
    void finalize();
    void beginSending(u64 now);
    void restart();
    // A restored sub-transfer whose receiver holds flushed blocks: the receiver counts as
    // known (id state 1), so the next restart offers the resuming write manifest and the
    // receiver's first manifest ack decides what it still needs.
    void restoreReceiver(u64 instanceId);

    // The step, within `budget` bytes. keyText: the destination's public key text; timeBase:
    // the engine's start time (packet values are now - timeBase, cut to 32 bits); rttMs
    // negative when unknown; last: the lane's last unfinished sub-transfer.
    SendResult send(DatagramSender& socket, const std::string& keyText, u16 sessionId,
                    u64 timeBase, u32 budget, float rttMs, bool last);
    // When the next progress check (waiting states) or files-complete (finalizing) is due, so
    // the engine can sleep until then; NothingDue in the other states.
    static constexpr u64 NothingDue = ~u64{0};
    // A failed integrity check sends the whole set again this often before it fails the
    // transfer ("Transfer data was corrupted.").
    static constexpr u32 MaxCorruptionRounds = 2;
    // From this size of write manifest on, construction loads it on a second thread.
    static constexpr size_t PARALLEL_MANIFEST_BYTES = 256 * 1024;
    u64 nextDueTime() const;

    AckResult processAck(const u8* packet, u32 size);
    u32 processErrorPacket(const u8* packet, u32 size);

    // The sub-transfer state object of the transfer's state file.
    [[nodiscard]] bool writeJson(w4::json::Writer& writer) const;
    // Throws through the node's mode on a missing or malformed key; false on other failures.
    [[nodiscard]] bool readJson(const w4::JsonNode& node);

    State state() const { return mState; }
    // Complete or failed: nothing more is sent and restart changes nothing.
    bool isFinished() const { return mState == State_Complete || mState == State_Error; }
    const std::string& lastErrorMessage() const { return mLastErrorMessage; }
    u32 transferFlags() const { return mTransferFlags; }
    u32 minCipher() const { return mMinCipher; }
    u32 checkpointFrequency() const { return mCheckpointFrequency; }
    bool finalizeAcknowledged() const { return mFinalizeAcked; }
    u64 receiverInstanceId() const { return mReceiverInstanceId; }
    u32 receiverIdState() const { return mReceiverIdState; }
    u8 protocolVersion() const { return mProtocolVersion; }
    bool maySendNewBlocks() const { return mMaySendNewBlocks; }
    const ManifestPair& manifestPair() const { return mManifestPair; }
    const Manifest& readManifest() const { return mReadManifest; }
    const Manifest& writeManifest() const { return mWriteManifest; }
    // Copies taken under the file manager's lock.
    std::vector<u32> fileFlagWords() const { return mFileManager.fileFlagWords(); }
    const StreamData& fileStreamData() const { return mFileStreamData; }
    const StreamData& manifestStreamData() const { return mManifestStreamData; }
    u8 busyReason() const { return mBusyReason; }
    u16 busyDone() const { return mBusyDone; }
    u16 busyTotal() const { return mBusyTotal; }
    const std::vector<BlockChecksum>& blockChecksums() const { return mBlockChecksums; }
    // Called on a worker thread when work this transfer waits for has ended (the fold of the
    // blocks a resume skipped); the engine then hands back a held transfer-complete ack.
    void setWorkEndedWake(std::function<void()> wake) { mWorkEndedWake = std::move(wake); }
    // A transfer-complete ack that came while the skipped blocks were still being folded; the
    // engine processes it again once foldRunning() is false.
    bool holdsCompleteAck() const { return !mHeldCompleteAck.empty(); }
    bool foldRunning() const { return mFolder && !mFolder->ended(); }
    std::vector<u8> takeHeldCompleteAck() { return std::move(mHeldCompleteAck); }
    // Bytes of skipped blocks read back from the sources for the completion check.
    u64 foldedBytes() const { return mFoldedBytes; }
    SenderFileManager& fileManager() { return mFileManager; }

    // The read-error table and the write errors to acknowledge; guarded by mErrorLock.
    struct ReadError {
        u32 statusCode = 0;
        std::string message;
        u64 fileIndex = 0;
        u64 lastReportTime = 0;
    };
    // Entered by the file manager's failures (with writes enabled) and by tests.
    void addReadError(u64 fileIndex, u32 statusCode, const std::string& message);
    size_t readErrorCount() const;
    size_t pendingWriteErrorAcks() const;

private:
    friend struct SenderTransferTestPeer;

    // Algorithm parts; see the .cpp files.
    // Compresses `text` into the manifest stream; `writeManifest`: it is the write manifest's.
    [[nodiscard]] bool buildManifestStream(const std::string& text, bool writeManifest);
    void installManifestStream(std::vector<u8> bytes, bool writeManifest);
    // The stream of the write manifest itself, built again only when another text replaced it.
    [[nodiscard]] bool buildWriteManifestStream();
    void attachStream(StreamData& data, DataStream* stream);
    static void resetBlockCursor(StreamData& data);
    void sendData(DatagramSender& socket, const std::string& keyText, u16 sessionId,
                  u64 timeBase, u32 budget, float rttMs, bool last, SendResult& result);
    void sendKeepAlive(DatagramSender& socket, const std::string& keyText, u16 sessionId,
                       u64 timeBase, u32 budget, SendResult& result);
    // Starts the progress-check schedule of a waiting state entered at now.
    void startKeepAlive(u64 now, bool atOnce);
    void sendFinalize(DatagramSender& socket, const std::string& keyText, u16 sessionId,
                      u64 timeBase, u32 budget, SendResult& result);
    void sendReadErrors(DatagramSender& socket, const std::string& keyText, u16 sessionId,
                        u64 timeBase);
    void sendWriteErrorAcks(DatagramSender& socket, const std::string& keyText, u16 sessionId,
                            u64 timeBase);
    // The cipher floor of this sub-transfer's packets: at least encrypted128 while the
    // manifest carries credentials.
    u32 packetMinCipher() const;
    void recordSent(BlockState& state, u64 time, const BlockRange& range);
    // Records older than `timeout` leave the in-flight ranges, so their unacknowledged blocks
    // are due again; `refused`: a not-ready receiver dropped them (state.refused).
    void expireInFlight(BlockState& state, u64 now, u64 timeout, bool refused);
    void startCursor(BlockCursor& cursor, u64 time);
    void advanceCursor(BlockCursor& cursor);
    // Takes the file manager's new read failures (writes enabled) into mReadErrors; a copy of
    // its table only when its generation moved.
    void syncReadErrors();
    // Nothing of the file stream counts as held by the receiver any more: the next session
    // offers the plain write manifest and sends every block.
    void forgetReceiverBlocks();
    // At the file stream's start: folds the acknowledged blocks, which this session skips,
    // from the sources on the fold's thread. takeFold adds them in once it has ended.
    void startFold();
    void takeFold();
    bool writesEnabled() const { return (mTransferFlags & SenderTransferFlag_WritesEnabled) != 0; }
    bool readsEnabled() const { return (mTransferFlags & SenderTransferFlag_ReadsEnabled) != 0; }

    u32 mTransferFlags = 0;
    u32 mMinCipher = 2;
    State mState = State_Init;
    std::string mLastErrorMessage;
    u64 mReceiverInstanceId = 0;
    u32 mCheckpointFrequency = 0;
    u64 mLastCheckpointTime = 0;
    bool mFinalizeAcked = false;
    ManifestPair mManifestPair;
    Manifest mReadManifest;
    Manifest mWriteManifest;
    bool mCarriesCredentials = false;  // the write manifest has a non-empty "p" or "k"
    StreamData mFileStreamData;
    u8 mProtocolVersion = 6;
    StreamData mManifestStreamData;
    StreamData* mCurrentStream = nullptr;
    std::unique_ptr<MemoryStream> mManifestStream;
    bool mStreamIsWriteManifest = false;  // mManifestStream encodes mManifestPair.write
    SenderFileManager mFileManager;
    u32 mReceiverIdState = 0;
    bool mMaySendNewBlocks = true;
    u64 mLastProbeTime = 0;
    // Progress checks of a waiting state: the first a round trip after the state began (at
    // once for an RPC wait), then at doubling gaps up to a second.
    DoublingSchedule mKeepAlive;
    u8 mBusyReason = 0;
    u16 mBusyDone = 0;
    u16 mBusyTotal = 0;
    u64 mLastWriteErrorAckTime = 0;
    u32 mChecksumCursor = 0;
    std::vector<BlockChecksum> mBlockChecksums;
    // The file stream began with acknowledged blocks, which are never sent in this session:
    // mBlockChecksums covers them only once the fold has read them from the sources.
    bool mChecksumsSkipped = false;
    bool mChecksumsWhole = true;
    std::unique_ptr<BlockFolder> mFolder;
    std::function<void()> mWorkEndedWake;
    std::vector<u8> mHeldCompleteAck;
    u64 mFoldedBytes = 0;
    u32 mCorruptionRounds = 0;  // sets sent again after a failed integrity check
    // Files-complete repeats: the first at once, then a round trip later, doubling up to a
    // second.
    DoublingSchedule mFinalize;
    // The round trip the last step was given, within [5 ms, 1 s]; the floor while none is
    // measured. Both schedules start from it.
    u64 mRoundTripWait = SenderScheduleMinWaitMicros;

    mutable w4::Mutex mErrorLock;
    std::map<u64, ReadError> mReadErrors;  // guarded by mErrorLock
    std::set<u64> mWriteErrorAcks;         // guarded by mErrorLock
    // Engine thread only: the file manager's failures already taken, and scratch space of the
    // error reports so that repeating them allocates nothing once warmed.
    S3Manager* mS3 = nullptr;
    u64 mFailedFilesSeen = 0;
    std::set<u64> mReadErrorsTaken;
    std::vector<ReadError> mReadErrorsDue;
    std::vector<u64> mWriteAcksDue;
};

const char* senderTransferStateText(SenderTransfer::State state);

} // namespace vq

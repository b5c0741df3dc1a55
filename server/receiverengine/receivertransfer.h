// vq::ReceiverTransfer: the receiving end of one transfer session, the packets one sending
// source sends under one session id. It receives the compressed manifest into a memory stream,
// has it loaded on a "recv proc" thread, then receives file blocks into its file manager,
// acknowledges them and finishes when the data, the file work and the sender's last packet are
// all done.
//
// The packet check (server/net/packetcheck.h) drives it through ReceiverSession: beginPacket
// judges the packet for the session's state and runs the handler's first half (manifest
// processing included), onBlock takes each checked block record, endPacket runs what follows
// the records and gives the handler's result.
//
// Files: receivertransfer.cpp (construction, the check before dispatch, states, errors,
// timeouts, snapshot), receivertransfermanifest.cpp (manifest receipt),
// receivertransferblocks.cpp (blocks, checkpoints, completion), receivertransferacks.cpp
// (acknowledgements, tick). The records' JSON forms and the token rules of TransferInfo:
// receivertransferrecord.h.
//
// Owned by the receiver engine and used on the "receiver" thread, except: the manifest job
// runs on a "recv proc" thread and touches only its own result, whose manifest the session
// takes when the job has ended; writer threads set the checkpoint confirmation under mCheckpointLock.
// getTransferState copies what it reports, so the snapshot may be written on another thread.
// Every time is a monotonic microsecond count passed in by the caller.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "arch/thread.h"
#include "arch/throttle.h"
#include "arch/types.h"
#include "server/files/blockfolder.h"
#include "server/files/filemanager.h"
#include "server/files/memorystream.h"
#include "server/framework/request.h"
#include "server/framework/streamstatus.h"
#include "server/manifests/manifest.h"
#include "server/net/block.h"
#include "server/net/id.h"
#include "server/net/packetcheck.h"
#include "server/receiver/receiverstaging.h"
#include "server/receiverengine/receiverlifetimemanager.h"
#include "server/users/user.h"

namespace w4::json {
class Writer;
}

namespace vq {

class DatagramReplySender;
class FileMapper;
class FileLockTable;
class ReceiverFileWriter;
class ReceiverLifetimeManager;
class ReceiverRPC;
class ReceiverSource;
class ReceiverTransfer;
class RequestGate;
class RequestProcessor;
class S3Manager;

constexpr u64 TRANSFER_TIME_UNSET = ~u64(0);
constexpr u64 NO_ERROR_FILE_INDEX = ~u64(0);

// The status words of a snapshot.
enum ReceiverTransferStatus : u32 {
    ReceiverTransferStatus_Stalled = 0,
    ReceiverTransferStatus_Receiving = 1,
    ReceiverTransferStatus_Complete = 2,
    ReceiverTransferStatus_Error = 3,
    ReceiverTransferStatus_Canceled = 4,
    ReceiverTransferStatus_Suspended = 5,
    ReceiverTransferStatus_Deleted = 6,  // never from a session
};

// What the sender last announced for a transfer through its source.
enum ReceiverSenderState : u8 {
    SenderState_None = 0,
    SenderState_Suspended = 2,
    SenderState_Canceled = 3,
    SenderState_Deleted = 4,
};

// What the receiver engine gives every session it makes. Nothing here is owned by the
// session; all of it outlives every session.
struct ReceiverTransferContext {
    ReceiverFileWriter* fileWriter = nullptr;
    ReceiverLifetimeManager* lifetime = nullptr;  // part-file lists; null: none kept
    FileLockTable* lockTable = nullptr;           // create-files context; null: no locking
    S3Manager* s3Manager = nullptr;               // null: no S3 roots
    FileMapper* fileMapper = nullptr;             // the writer's mapper
    RequestProcessor* manifestProcessor = nullptr;  // "recv proc"
    ReceiverStaging* staging = nullptr;           // token-manager context: staging areas
    ReceiverRPC* rpc = nullptr;
    DatagramReplySender* replies = nullptr;       // the receiver's socket
    u64 instanceId = 0;
    bool authenticationRequired = false;  // the receiver's setting; elevation adds to it
    Manifest::CredentialCheck credentialCheck;
    Manifest::TokenCheck tokenCheck;
    // Whether another sender's session holds this session's transfer key; asked once the
    // manifest is accepted for files, before the session touches them. Null: never.
    std::function<bool(const ReceiverTransfer& session)> heldByOtherSender;
    // Wakes the receiver thread from a worker (manifest job, file creation, flush) so that it
    // takes the work's end at once; any thread. Null: the next packet or tick finds it.
    std::function<void()> wake;
    // False makes a session act only when a packet arrives or its tick is due, as older
    // receivers do (tests of the senders that must still complete against them).
    bool actsOnEndedWork = true;
    // Tests: manifest jobs are posted through this gate, so a test decides when they run.
    RequestGate* manifestGate = nullptr;
};

class ReceiverTransfer final : public ReceiverSession {
public:
    // The durable description of one received transfer set; what "recvtransfers" stores.
    struct TransferInfo {
        std::string transferId;
        std::string sourceAddr;
        u16 sourcePort = 0;
        u16 sessionId = 0;
        bool tokenUser = false;
        std::string user;           // account name; a token user's token identifier
        std::string userId;         // SID text; empty for a token user
        std::string token;          // a token user's token identifier, else empty
        std::string receivingUser;  // SID text
        std::string senderUser;
        std::string senderToken;    // token identifier of the manifest's sender token, or empty
        u64 startTime = TRANSFER_TIME_UNSET;
        u64 endTime = TRANSFER_TIME_UNSET;
        std::string destPath;
        u32 subtransferCount = 0;
        u64 size = 0;
        std::vector<std::string> filePaths;
        std::vector<u64> fileSizes;
        std::vector<u32> fileErrors;
        std::vector<u64> fileOverallIndexes;
        std::map<std::string, std::string> userData;

        bool operator==(const TransferInfo&) const = default;
    };

    // The snapshot of one session for the API.
    struct TransferState {
        u32 status = ReceiverTransferStatus_Stalled;
        double progress = 0;
        double rate = 0;            // kbit/s
        u64 totalSize = 0;
        u64 lastSendTime = 0;       // monotonic us
        u64 lastRecvTime = 0;
        u64 lastErrorTime = 0;
        std::string lastErrorMsg;
        bool getTransferInfo = false;
        std::shared_ptr<TransferInfo> info;  // the snapshot's own record, never the session's
    };

    enum State : u32 {
        State_Inactive = 0,   // created, or stopped after silence
        State_Active = 1,
        State_Error = 2,      // the error is repeated to the sender
        State_Complete = 3,
        State_Preempted = 4,  // a newer session of the same transfer took over
        State_Suspended = 5,  // silent while the sender announced "suspended"
        State_Canceled = 6,   // ... "canceled"
        State_Deleted = 7,    // ... "deleted"
    };

    enum Mode : u32 {
        ManifestMode = 0,   // receiving the manifest stream
        FileMode = 1,       // receiving file blocks
        WaitFilesMode = 2,  // all blocks in, file operations still running
        CompleteMode = 3,   // waiting for the sender's transfer-complete packet
        RPCMode = 5,        // the manifest carried a remote command
    };

    // checkPacket's answers.
    enum CheckResult : u32 {
        Check_Dispatch = 0,
        Check_Drop = 1,
        Check_ErrorDue = 2,
        Check_Replace = 3,
    };

    // Handler results (processPacket's): 0 handled, 1 bad packet, 2 ignore, 3 error packet
    // due, 4 manifest accepted for files (pre-emption check, then dispatch again), 5 the last
    // sub-transfer is complete.
    enum PacketResult : i32 {
        Result_Handled = 0,
        Result_Bad = 1,
        Result_Ignore = 2,
        Result_ErrorDue = 3,
        Result_Preempt = 4,
        Result_Complete = 5,
    };

    // The manifest job's value. The job loads into this record's own manifest, which the
    // session takes once the job has ended: a session removed meanwhile leaves the job
    // nothing of its own to write to.
    struct ManifestResult {
        bool released = false;      // the job could drop any impersonation before loading
        u32 loadResult = 0;         // Manifest::Result
        bool credentialsInClear = false;  // refused before any logon: "p"/"k" over a weak channel
        Manifest manifest;
        // Set last by the job body: its fields are final, though the processor may not have
        // marked the request finished yet.
        std::atomic<bool> bodyDone{false};
    };
    using ManifestJobData = RequestData<ManifestResult>;

    // The job body queued on "recv proc": a copy of the manifest text, the result holder and
    // what the loader needs, copied from the session's context.
    struct ManifestJobLambda {
        std::string text;
        boost::intrusive_ptr<ManifestJobData> result;
        u32 loadOptions = 0;
        Manifest::CredentialCheck credentialCheck;
        Manifest::TokenCheck tokenCheck;
        ReceiverStaging* staging = nullptr;
        bool credentialsMustBeRefused = false;  // the stream did not arrive wholly encrypted
        std::function<void()> wake;  // the receiver's, once the body is done

        RequestHandlerResult operator()() const;
    };

    // A remote command's slot (receiver RPC).
    struct RpcSlot {
        std::string command;
        u32 commandId = 0;  // 0: no command
        User::Ptr user;
        boost::intrusive_ptr<RequestDataBase> requestData;
        ReceiverStaging::Directory staging;
    };

    // Sets State_Inactive and ManifestMode and every time to now, and takes the session id
    // off the source's session-error notices. The manifest stream stays empty until
    // prepareManifestStream. sourceRecord may be null (nothing counted).
    ReceiverTransfer(const PacketSource& source, const ReceiverTransferContext& context,
                     ReceiverSource* sourceRecord, u64 nowMicros);
    // Removes the final state's counter unit, stops the create-files task and releases the
    // members.
    ~ReceiverTransfer() override;
    ReceiverTransfer(const ReceiverTransfer&) = delete;
    ReceiverTransfer& operator=(const ReceiverTransfer&) = delete;

    // Readies the manifest stream for the size the first manifest packet states.
    [[nodiscard]] bool prepareManifestStream(u32 size);

    // --- ReceiverSession (the packet check). ---------------------------------------------
    u64 manifestStreamSize() const override { return mManifestStream.size(); }
    u64 fileStreamSize() const override;
    u64 fileCount() const override;
    ReceiverFileReadiness* fileSide() override;
    [[nodiscard]] SessionVerdict beginPacket(const PacketHeader& header, u32 length,
                                             u32 manifestStreamSize, const PacketOrigin& origin,
                                             u64 nowMicros) override;
    [[nodiscard]] bool onBlock(bool manifestStream, u32 block, const u8* data,
                               u32 length) override;
    void onIgnoredBlocks(u32 count) override;
    void onControlPacket(const PacketHeader& header) override;
    void onReadErrorReport(const ReadErrorReportView& report) override;
    void onWriteErrorAck(const WriteErrorAckView& ack) override;
    [[nodiscard]] SessionResult endPacket(bool wellFormed) override;

    // --- The engine's calls. --------------------------------------------------------------
    // Before dispatch; manifestStreamSize is the size a manifest packet states (0 for others).
    [[nodiscard]] u32 checkPacket(const PacketHeader& header, u32 manifestStreamSize,
                                  u64 nowMicros);
    // Milliseconds until the session next needs the loop; -1 none; -2 remove it.
    [[nodiscard]] i32 checkTimeouts(u64 nowMicros);
    // The periodic work of an active session; false when it failed and an error packet is due.
    [[nodiscard]] bool tick(u64 nowMicros);
    // Takes the end of the session's own work (the manifest job, the file creation the sender
    // waits for, the file operations after the last block) and answers the sender at once,
    // every pass before tick. Result_Preempt: the manifest was accepted for files; the engine
    // runs the pre-emption check and calls again. Result_ErrorDue: an error packet is due.
    [[nodiscard]] i32 takeEndedWork(u64 nowMicros);
    // Fills every field of `out`. Before the manifest is accepted (ManifestMode) progress and
    // rate are 0 and there is no info, even when asked for.
    void getTransferState(TransferState* out, bool withInfo) const;
    // Records an error (the first stays) and arms the error packet, at most once a second.
    void setError(u8 code, const std::string& message, u64 fileIndex = NO_ERROR_FILE_INDEX);
    // State changes with their counter units and side effects (the engine sets Preempted).
    void setState(u32 state, u64 nowMicros);

    u32 state() const { return mState; }
    u32 mode() const { return mMode; }
    u8 errorCode() const { return mErrorCode; }
    const std::string& errorMessage() const { return mErrorMessage; }
    u64 errorFileIndex() const { return mErrorFileIndex; }
    bool isErrorPacketPending() const { return mErrorPacketPending; }
    void clearErrorPacketPending() { mErrorPacketPending = false; }
    u8 senderState() const { return mSenderState; }
    void setSenderState(u8 state) { mSenderState = state; }
    // The transfer key pre-emption compares.
    u32 subTransferIndex() const { return mSubTransferIndex; }
    const std::string& transferId() const { return mTransferId; }
    bool cannotResume() const { return mCannotResume; }
    const PacketSource& source() const { return mSource; }
    const ReceiverSource* sourceRecord() const { return mSourceRecord; }
    // The manifest's user once the manifest is accepted; null before.
    const User::Ptr& user() const { return mManifest.user(); }
    const std::string& logContext() const { return mLogContext; }
    const std::shared_ptr<TransferInfo>& transferInfo() const { return mTransferInfo; }
    // The weakest protection the manifest stream's blocks arrived with.
    bool manifestArrivedEncrypted() const { return mManifestEncrypted; }
    // Who opened the session (the peer key of its first packet, else its address); the
    // engine lets only this sender's announcements and pre-emptions touch it.
    const SenderIdentity& sender() const { return mSender; }
    // The channel the last dispatched packet came on, for the engine's replies.
    u32 channelValue() const { return mChannelValue; }
    u8 peerVersion() const { return mPeerVersion; }

    // --- The engine's per-pass calls. ------------------------------------------------------
    // The writer's status of the file stream (a write that failed in the pool) applied to the
    // session: an error makes its error packet due.
    void applyWriterStatus(const StreamStatus& status);
    u64 fileStreamId() const;
    // Whether the stream reports failures per file (skip-failed-files) in this mode.
    bool keepsFileErrors() const { return mFileManager && takesFileErrorReports(); }
    // The file indexes of the sender's read-error reports not yet acknowledged, ascending;
    // each is handed out once.
    void takeReadErrorReports(std::vector<u64>* out);
    // A per-file failure to report: the error code of the packet and the file's text.
    struct FileErrorReport {
        u64 fileIndex = 0;
        u8 code = 0;
        std::string text;
    };
    // The per-file write failures of the stream due again (not sent within the last second
    // and not yet confirmed by the sender), ascending; each becomes outstanding until the
    // sender's write-error acknowledgement names it.
    void collectFileErrors(u64 now, std::vector<FileErrorReport>* out);
    u64 ignoredBlocks() const { return mIgnoredBlocks; }
    u64 repeatedBlocks() const { return mRepeatedBlocks; }
    // Bytes of resumed blocks read back from the part files for the completion check.
    u64 foldedBytes() const { return mFoldedBytes; }
    u32 blocksReceived() const { return mBlocksReceived; }

    // The status word a snapshot reports for a session state (a ReceiverTransferStatus).
    static u32 statusOfState(u32 state);
    // Writes one snapshot as a JSON object; the last-times become wall-clock times against
    // the two clocks read at that moment, or against the given pair.
    static void writeTransferState(w4::json::Writer& writer, const TransferState& state,
                                   u64 monotonicNow, u64 wallNow);
    static void writeTransferState(w4::json::Writer& writer, const TransferState& state);

    // The manifest job body (the "recv proc" thread).
    static Response runManifestJob(const ManifestJobLambda& job);

private:
    friend struct ReceiverTransferForTest;  // tests set what the packet handling will

    // The packet between beginPacket and endPacket.
    struct PacketInProgress {
        PacketHeader header;
        u64 now = 0;
        u32 length = 0;
        i32 result = Result_Handled;
        u32 recordsTaken = 0;  // records that passed the activation step
        bool wroteBlock = false;
        bool checkpointWritten = false;  // a file block of a checkpoint packet was written
        bool encrypted = false;   // arrived under cipher 0 or 1
        bool wellFormed = true;   // every body field passed the check
        bool open = false;
        std::string_view peerKey;  // valid while open
    };

    // --- receivertransfer.cpp ---
    // The handler's first half for one packet; Result_Handled lets the body be read.
    [[nodiscard]] i32 processPacket(u64 now, const PacketHeader& header, u32 length);
    // Activation (resume): Result_Handled, or Result_ErrorDue when the session failed.
    [[nodiscard]] i32 activate(u64 now);
    void setErrorAt(u64 now, u8 code, const std::string& message, u64 fileIndex);
    void moveCounterUnit(u32 from, u32 to);
    void updateRateAndProgress(u64 now);
    // Received share of the file stream; whole: 1 only once every block is in, else 0.
    double streamProgress(bool whole) const;
    void pauseForSilence();
    void releaseStreamFiles();
    // "recv transfer failed: " + the message, or the code's text when it is empty.
    void auditFailed() const;
    std::string failureText() const;

    // --- receivertransfermanifest.cpp ---
    [[nodiscard]] i32 processManifest(u64 now);
    bool manifestJobEnded() const;
    [[nodiscard]] i32 startManifestJob(u64 now);
    [[nodiscard]] i32 judgeManifestJob(u64 now);
    void fillTransferInfo();
    void resetForFileStream(u64 now);
    void loadResumeRanges();
    // False when a file that the resume ranges say holds kept blocks is not on disk.
    bool keptBlocksAreOnDisk() const;
    // While the blocks a resume kept are being folded into the checksums: true, and the fold
    // starts once the set's files are created. A fold that ended is taken here.
    bool foldHoldsCompletion();

    // --- receivertransferblocks.cpp ---
    // One block record of the current stream (steps 4-10); Result_Handled to go on.
    [[nodiscard]] i32 receiveBlock(u64 now, u32 block, const u8* data, u32 length);
    // After the records (step 11): merge, times, the stream status.
    [[nodiscard]] i32 endReceiveBlocks();
    // The checkpoint a written packet carries, unless it is the one confirmed last.
    void requestCheckpoint();
    [[nodiscard]] i32 handleStreamStatus(const StreamStatus& status);
    [[nodiscard]] i32 onManifestPacket(u64 now);
    [[nodiscard]] i32 onFileBlockPacket(u64 now, u32 payloadLength);
    // After the records of a file or manifest data packet (mPacket says how they went).
    [[nodiscard]] i32 endFileBlockPacket();
    [[nodiscard]] i32 endManifestPacket();
    [[nodiscard]] i32 onFilesCompletePacket(u64 now);
    [[nodiscard]] i32 onProgressCheckPacket(u64 now);
    [[nodiscard]] i32 onTransferCompletePacket(u64 now);
    [[nodiscard]] i32 onReadErrorPacket(u64 now, const ReadErrorReportView& report);
    [[nodiscard]] i32 onWriteErrorAckPacket(u64 now, const WriteErrorAckView& ack);
    [[nodiscard]] i32 checkComplete(u64 now);

    // --- receivertransferacks.cpp ---
    void sendAck(u64 now);
    void sendRangeAck(u64 now);
    void sendBusyAck(u64 now, u8 reason, u64 done, u64 total, const char* text);
    void sendCompleteAck(u64 now);
    u32 ackDelayMs(u64 now) const;
    // File or manifest blocks arrived that no ack has reported yet. A new connection sends
    // slowly until its first ack, so a long manifest is acked as it comes in too.
    bool freshRangesWaiting() const;
    // The last ack held the sender back and the file side takes data again.
    bool holdsSenderBack();

    // Given by the engine.
    const ReceiverTransferContext mContext;
    const u64 mInstanceId;
    const bool mAuthenticationRequired;
    u8 mSenderState = SenderState_None;
    const PacketSource mSource;
    SenderIdentity mSender;
    bool mSenderKnown = false;
    std::string mLogContext;
    ReceiverSource* const mSourceRecord;

    u32 mState = State_Inactive;
    u32 mMode = ManifestMode;

    MemoryStream mManifestStream;
    bool mManifestEncrypted = true;  // every manifest block so far came under cipher 0 or 1
    boost::intrusive_ptr<ManifestJobData> mManifestJob;
    Manifest mManifest;
    std::unique_ptr<SessionPartFileLists> mPartFileLists;  // before the file manager, its user
    std::unique_ptr<ReceiverFileManager> mFileManager;
    CreateFilesTask* mCreateFilesTask = nullptr;
    std::shared_ptr<s3::UploadTransfer> mCloudUpload;
    u64 mCloudUploadId = 0;  // not 0 while the upload is parked

    u8 mPeerVersion = ProtocolVersion;
    u32 mChannelValue = PacketCipher_Plain;  // the last dispatched packet's, for replies
    u32 mSubTransferIndex = 0;
    std::string mTransferId;
    RpcSlot mRpcSlot;
    std::shared_ptr<TransferInfo> mTransferInfo;

    std::vector<BlockChecksum> mChecksums;  // at most 128
    // The resume ranges' blocks, read back from the part files into mChecksums; once they are
    // in, the complete ack says that its checksums cover every block of the set.
    std::unique_ptr<BlockFolder> mFolder;
    bool mFoldWanted = false;  // a fold of the resume ranges starts once the files exist
    bool mResumeFolded = false;
    bool mCompletionHeld = false;
    u64 mFoldedBytes = 0;
    BlockRangeList mNewRanges;
    BlockRangeTracker mRangeTracker;
    u32 mBlocksReceived = 0;
    u32 mBlocksAtLastRateStep = 0;
    u64 mLastRateStepTime = 0;
    double mProgress = 0;  // as of the last timer step
    double mRate = 0;      // kbit/s, as of the last timer step
    u64 mAckTimeBase = 0;
    u64 mIgnoredBlocks = 0;
    u64 mRepeatedBlocks = 0;
    bool mWrittenSinceRelease = false;

    w4::Mutex mCheckpointLock;
    u32 mConfirmationsLeft = 0;  // guarded by mCheckpointLock
    u32 mCheckpointId = 0;       // guarded by mCheckpointLock

    bool mCannotResume = false;
    bool mAckDue = false;        // the sender waits for an answer that takeEndedWork sends
    bool mLastAckReady = true;   // the last range acknowledgement let the sender send data
    // Blocks were ignored since the last ack: the sender must hear "not ready" so that it
    // sends them again at the next "ready" rather than after its in-flight time-out.
    bool mIgnoredSinceAck = false;
    u64 mLastSendTime = 0;
    u64 mLastRecvTime = 0;
    u64 mLastErrorTime = 0;
    u8 mErrorCode = 0;
    std::string mErrorMessage;
    u64 mErrorFileIndex = NO_ERROR_FILE_INDEX;
    bool mErrorPacketPending = false;

    PacketInProgress mPacket;
    // The time of the engine's present call: every entry point (beginPacket, checkTimeouts,
    // tick) sets it first, so that setError stamps the present time.
    u64 mNow = 0;

    // --- Block receipt and acknowledgements (receivertransferblocks.cpp, ...acks.cpp). ---
    // New ranges are merged into the tracker once they hold this many, between acks.
    static constexpr size_t NEW_RANGE_MERGE_LIMIT = 20000;
    // While data flows the sender paces itself on these acks, so fresh ranges go out this
    // soon rather than with the once-a-second ack.
    static constexpr u64 FRESH_ACK_INTERVAL_MICROS = 10000;
    // The "Transfer checksum" text: 128 groups of "[%8.8x]".
    static constexpr size_t MAX_CHECKSUM_TEXT = 1280;

    // What one data packet's records left for endReceiveBlocks; reset by the packet's handler.
    struct DataPacketState {
        bool bodyHandled = false;  // the handler answered for the packet: its records are skipped
        bool ignored = false;      // the file side could not take the records
        StreamStatus status;       // the write that stopped the records
    };

    // Read-error reports and write-error confirmations apply to a file stream that skips
    // failed files.
    bool takesFileErrorReports() const;
    bool createFilesPaused() const;
    // Work units of file creation and upload done and expected; false when either is unknown
    // (a failed task or a finished upload).
    bool fileWorkProgress(u64* done, u64* total) const;
    // Moves the ranges one ack round wrote up one level each, in the order written.
    void promoteAckedRanges(u32 fromLevel0, u32 fromLevel1, u32 fromLevel2);

    DataPacketState mDataPacket;
    bool mUploadPendingReduced = false;  // the files of an upload that got no data counted down
    // Receiver thread only, like the engine's read-error acknowledgement that reads them.
    std::map<u64, std::string> mReadErrorReports;  // file index -> the sender's text
    std::set<u64> mOutstandingWriteErrors;         // file indexes reported, not yet confirmed
    std::set<u64> mConfirmedWriteErrors;           // confirmed: never reported again
    std::map<u64, u64> mFileErrorSent;             // file index -> last report (us)
    std::set<u64> mReadErrorsToAck;                // reports since the engine last took them
    // The ranges an ack round took from levels 0 and 2, for their promotion; kept for reuse.
    std::vector<BlockRange> mAckedFresh;
    std::vector<BlockRange> mAckedOld;
    w4::LogThrottle mAckFailureThrottle;
};

} // namespace vq

// vq::Sender: the engine that sends the transfers of one connection: one UDP datagram socket
// towards one destination server (directly or through a relay), one "sender" thread, the
// destinations that share the connection with their priority lanes and queued transfers, the
// session table, the rate controller and the connection's snapshot for the API.
//
// Threads: everything that touches destinations, lanes, transfers, sessions, the timeout queues,
// the rate controller or the socket runs on the "sender" thread. Other threads reach the engine
// through the request methods (they check their arguments, then post a body to the request
// queue) and read the connection snapshot under its lock. The caller-side destination map is
// used only by request methods, which the destination manager serialises under its own lock.
// A destination's transfers map and pending cancels are shared with calling threads under the
// destination's own lock (senderdestination.h).
//
// Files: sender.cpp (object, start and stop, main loop, snapshot, socket reopen),
// senderschedule.cpp (lane table, budgets, transfer step, timeouts), senderreceive.cpp (receipt,
// sessions, pings, cancel lists in pings), sendercompletion.cpp (cursor, finishing, progress),
// senderoperations.cpp (bodies run on the thread), senderrequests.cpp (request methods).
//
// Receive failures: a failure that is neither a quiet kind (would-block, connection reset or
// refused) nor a consumed oversized datagram ends the step's reading instead of being retried
// at once; three steps in a row that end that way close the socket, and the next pass opens it
// again on the same port.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include "arch/messagequeue.h"
#include "arch/netaddress.h"
#include "arch/thread.h"
#include "arch/throttle.h"
#include "arch/types.h"
#include "server/events/telemetry.h"
#include "server/framework/request.h"
#include "server/framework/response.h"
#include "server/manifests/prioritylane.h"
#include "server/net/acks.h"
#include "server/net/receivebatch.h"
#include "server/secure/qorsocketsecure.h"
#include "server/secure/securedatagramsender.h"
#include "server/sender/ratecontroller.h"
#include "server/sender/senderdestination.h"
#include "server/sender/transferdata.h"
#include "server/sender/transferrequest.h"

namespace w4 {
class CountdownLatch;
}

namespace vq {

class DiscoveryManager;
class RateBalancer;
// What the engine tells the server about its transfers (server/sender/transfercontext.h).
class TransferContext;

// What an engine counted, for tests and diagnostics. Only ever incremented; read on any thread.
struct SenderCounters {
    std::atomic<u64> passes{0};             // main-loop passes that reached the send phase
    std::atomic<u64> waits{0};              // waits of the waiting phase that could block
    std::atomic<u64> datagramsRead{0};
    std::atomic<u64> failedReads{0};        // reads that failed with a kind that is not quiet
    std::atomic<u64> failedReadSteps{0};    // receive steps that such a failure ended
    std::atomic<u64> socketCloses{0};       // after three failed read steps in a row
    std::atomic<u64> socketReopens{0};
    std::atomic<u64> foreignDatagrams{0};   // from another address than the destination
    std::atomic<u64> badSizeDatagrams{0};
    std::atomic<u64> badVersionDatagrams{0};
    std::atomic<u64> pingsSent{0};
    std::atomic<u64> pingResponses{0};
    std::atomic<u64> cancelListsSent{0};    // periodic, kind 1
    std::atomic<u64> sessionPackets{0};     // handed to a sub-transfer
    std::atomic<u64> unknownSessionPackets{0};
    std::atomic<u64> bytesSent{0};          // transfer step bytes
    std::atomic<u64> sendErrors{0};
    // Receive steps ended before their wait because an answer left a sub-transfer with
    // something to send at once (a waiting state left, the finishing exchange reached).
    std::atomic<u64> promptReceiveEnds{0};
    // Receive waits shortened to a waiting sub-transfer's next progress check or repeat.
    std::atomic<u64> dueBoundWaits{0};
};

class Sender {
public:
    // The cursor of the transfer step and the owner of a session: a queued node and one of its
    // sub-transfers.
    struct TransferIndex {
        TransferDataNode* node = nullptr;
        u64 subTransfer = 0;

        bool valid() const {
            return node != nullptr && subTransfer < node->data->subTransfers().size();
        }
        SenderTransfer& transfer() const { return *node->data->subTransfers()[subTransfer]; }
        bool operator==(const TransferIndex&) const = default;
    };

    // The thread's view of one destination.
    struct DestinationEntry {
        SenderDestination::Ptr destination;
        u64 lastSendTime = 0;  // the thread's start time minus 30 s when added
        u32 grantedBytes = 0;  // this pass
        u32 capBytes = 0;      // this pass
        u64 nextLaneIndex = 0;
        bool blocked = false;  // this pass: the destination's key was refused
    };

    struct Session {
        TransferIndex index;  // invalid once released
        u64 lastUsed = 0;
    };

    // One priority lane of one destination in the lane table.
    struct LaneSlot {
        DestinationEntry* destination = nullptr;
        u32 laneNumber = 0;
        u32 byteBudget = 0;
        u32 heldOver = 0;
    };

    struct SecuritySettings {
        bool secure = false;
        // Simulated loss of the secure channel; the share is process-wide
        // (setSimulatedPacketLoss), so this is informative only.
        u32 dropPercent = 0;
        std::string privateKeyText;
        // This server's own public key text, the pair of privateKeyText.
        std::string publicKeyText;
        bool authenticateDestination = false;
        std::string destinationPublicKeyText;
    };

    // Argument of updateConnectionParams: each value applies only with its flag.
    struct ConnectionParams {
        bool hasSendRateMin = false;
        float sendRateMin = 0;
        bool hasSendRateMax = false;
        float sendRateMax = 0;
        bool hasSendRate = false;
        float sendRate = 0;
        bool hasRateControl = false;
        bool rateControlEnabled = true;
        bool hasRateControlMethod = false;
        u32 rateControlMethod = 0;
    };

    // The connection snapshot, as the API and the rate balancer read it.
    struct ConnectionState {
        u64 snapshotTime = 0;
        u64 queuedTransferCount = 0;
        float sendRate = 0;
        float sendRateMin = 0;
        float sendRateMax = 0;
        float sendRateAverage = 0;
        double sendRateAverageWindowMs = 2500.0;
        float roundTripMs = -1.0f;
        u64 lastSendTime = 0;
        u64 lastRecvTime = 0;
        u32 activityFlags = 0;
        bool rateControlEnabled = true;
        u32 rateControlMethod = 0;
        i32 connectionError = 0;
        bool encryptionEnabled = false;
        u32 securePeerState = 0;  // 0 none, 1 negotiating, 2 connected
        std::string peerPublicKeyText;
        u64 peerConnectionStamp = 0;
        bool peerInstanceIdKnown = false;
        u64 peerInstanceId = 0;
        bool peerServerUidKnown = false;
        u8 peerServerUid[12] = {};
    };

    // Connection error codes.
    enum ConnectionError : i32 {
        ConnectionError_None = 0,
        ConnectionError_ProtocolVersion = 1,
        ConnectionError_EncryptionSettings = 2,
        ConnectionError_KeyRejected = 3,
        ConnectionError_UnexpectedKey = 4,
        ConnectionError_NoCiphers = 5,
        ConnectionError_TwoClients = 6,
    };

    static constexpr u32 kRecvBufferBytes = 229376;
    static constexpr u32 kSendBufferBytes = 5242880;
    static constexpr u64 kProgressIntervalMicros = 1000000;
    static constexpr u64 kSessionReuseMicros = 90000000;
    static constexpr u64 kPingIntervalMicros = 500000;
    static constexpr u64 kConnectionErrorMicros = 5000000;
    static constexpr u64 kMaxBudgetBytes = 5242880;
    static constexpr u64 kBudgetWindowMicros = 2500000;
    static constexpr u64 kCarryMicros = 1000000;
    static constexpr u32 kRoundTripSamples = 12;
    static constexpr u32 kFailedReadStepsToClose = 3;
    static constexpr u32 kSessionIdCount = 65536;
    static constexpr u32 kDestinationAddedAgoMicros = 30000000;

    Sender(u64 instanceId, const std::string& connectionId, const NetAddress& destinationAddress,
           const NetAddress& bindAddress, DiscoveryManager* discoveryManager,
           std::shared_ptr<RateBalancer> rateBalancer, TransferContext* transferContext);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // --- Object, start and stop, main loop (sender.cpp). ------------------------------------
    [[nodiscard]] Response start(const SecuritySettings& security, const NetAddress& relayAddress);
    // Sending stops; requests are still served until stop().
    AsyncResponse<void> requestStop();
    // Posts the stop sentinel, joins the thread, closes the event and the socket.
    void stop();
    [[nodiscard]] Response connectionSnapshot(ConnectionState* out) const;
    bool isRunning() const { return mRunning; }
    const std::string& connectionId() const { return mConnectionId; }
    const NetAddress& destinationAddress() const { return mDestinationAddress; }
    const NetAddress& localAddress() const { return mLocalAddress; }
    u64 instanceId() const { return mInstanceId; }
    const SenderCounters& counters() const { return mCounters; }
    // Test seam: while set (an errno value), every read of the receive step fails with it.
    void setReceiveFaultForTest(int errorNumber) { mReceiveFault.store(errorNumber); }
    // The socket, for tests that inspect it after the thread ended.
    const QorSocketSecure& socket() const { return mSocket; }

    // --- Request interface (senderrequests.cpp). --------------------------------------------
    AsyncResponse<std::string> updateConnectionParams(const ConnectionParams& params);
    AsyncResponse<void> setRateLimit(float rateLimit);
    AsyncResponse<u16> schedulePing(u16 count);
    [[nodiscard]] Response addDestination(const std::string& destinationId, float sendRateMax,
                                          const std::string& destinationPublicKey,
                                          const SenderDestination::PendingCancels& pendingCancels);
    [[nodiscard]] Response removeDestination(const std::string& destinationId);
    [[nodiscard]] Response getDestinationSnapshot(const std::string& destinationId,
                                                  SenderDestination::Snapshot* out) const;
    [[nodiscard]] Outcome<u64> destinationTransferCount(const std::string& destinationId) const;
    AsyncResponse<float> setSendRateMax(const std::string& destinationId, float rate);
    AsyncResponse<SenderDestination::Lanes> setPriorityLanes(
        const std::string& destinationId, const std::vector<PriorityLane>& lanes);
    // The transfer is created suspended; resumeTransfer queues it. savedState: the root of a
    // stored state file (restore at start-up), or null.
    [[nodiscard]] Response addTransfer(const TransferRequest& request,
                                       SenderDestination::TransferSource source,
                                       const w4::JsonNode* savedState);
    AsyncResponse<std::string> suspendTransfer(const std::string& destinationId,
                                               const std::string& transferId);
    AsyncResponse<std::string> resumeTransfer(const std::string& destinationId,
                                              const std::string& transferId,
                                              bool resumedAfterSuspension);
    AsyncResponse<std::string> failTransfer(const std::string& destinationId,
                                            const std::string& transferId,
                                            const std::string& message);
    AsyncResponse<std::string> setTransferPriority(const std::string& destinationId,
                                                   const std::string& transferId,
                                                   bool setPriority, u32 priority, bool setLane,
                                                   const std::string& laneName);
    AsyncResponse<float> setTransferSendRateMax(const std::string& destinationId,
                                                const std::string& transferId, float rate);
    [[nodiscard]] Response getTransferStatus(const std::string& destinationId,
                                             const std::string& transferId, TransferStatus* out,
                                             bool withFileFlags);
    AsyncResponse<void> markTransferChanged(const std::string& destinationId,
                                            const std::string& transferId);
    // jsonOut receives the state record; the latch is counted down whatever the outcome.
    AsyncResponse<void> serializeTransfer(const TransferRequest& request, std::string* jsonOut,
                                          w4::CountdownLatch* latch);
    // now: microseconds since 1970; ageLimit: microseconds.
    [[nodiscard]] Outcome<bool> deleteTransfer(const std::string& destinationId,
                                               const std::string& transferId, bool onlyIfOld,
                                               u64 now, u64 ageLimit);
    // "Destination <id> not found." or "Transfer not found." (code 10).
    [[nodiscard]] Outcome<TransferData::Ptr> findTransfer(const std::string& destinationId,
                                                          const std::string& transferId) const;
    // The caller-side destination, or the shared empty reference.
    const SenderDestination::Ptr& findDestination(const std::string& destinationId) const;

private:
    friend struct SenderTestPeer;

    // Timeout queue entry: indexed by transfer and by key (duplicates allowed).
    struct TimeoutEntry {
        TransferData::Ptr transfer;
        TransferData* transferKey = nullptr;
        u64 key = 0;
        u64 timeout = 0;
    };
    struct ByTransfer {};
    struct ByKey {};
    using TimeoutQueue = boost::multi_index_container<
        TimeoutEntry,
        boost::multi_index::indexed_by<
            boost::multi_index::hashed_unique<
                boost::multi_index::tag<ByTransfer>,
                boost::multi_index::member<TimeoutEntry, TransferData*, &TimeoutEntry::transferKey>>,
            boost::multi_index::ordered_non_unique<
                boost::multi_index::tag<ByKey>,
                boost::multi_index::member<TimeoutEntry, u64, &TimeoutEntry::key>>>>;

    struct RoundTripSample {
        u32 echo = 0;
        u32 roundTrip = 0;  // microseconds
    };

    struct DestinationPtrHash {
        size_t operator()(const SenderDestination::Ptr& p) const {
            return std::hash<const SenderDestination*>()(p.get());
        }
    };

    // --- Engine (sender.cpp). ---------------------------------------------------------------
    int run();
    void refreshSnapshot(u64 now);
    float averageRoundTripMs() const;
    // Queues body for data on the request queue; data must still be in State_Init.
    void postBody(const boost::intrusive_ptr<RequestDataBase>& data,
                  std::function<RequestHandlerResult()> body);
    // A plain socket, or a secure client in the connected state.
    bool destinationReachable() const;
    void reopenSocket();
    // Confirms the destinations whose secure peer is settled; schedules a ping otherwise.
    void confirmDestinations();
    // The thread's wait before a pass: on the request event, or on the socket too.
    void waitForWork();

    // --- Transfer scheduling (senderschedule.cpp). ------------------------------------------
    bool canSend();
    void rebuildLanes();
    void allocateLaneBudgets(u64 now, u32 totalBytesToSend, u32 maxBytesPerPacket);
    u32 sendTransfers(u64 now, u32 totalBudget, u32 packetUnit, float roundTripMs);
    void checkTimeouts(u64 sinceStart, u64 disconnectedFor);
    // Enters a transfer with a timeout into the waiting queue (scheduling and resuming).
    void addTimeout(const TransferData::Ptr& transfer, u64 now);
    void removeTimeouts(const TransferData* transfer);
    // The node's first sub-transfer that is neither complete nor failed; past the last one
    // when none is left (advanceCursor decides what that means).
    static TransferIndex firstCursor(TransferDataNode* node);

    // --- Receipt, sessions, pings (senderreceive.cpp). --------------------------------------
    void receivePackets(u64 passStart, u32 waitMs);
    // One datagram, unwrapped in place on a secure socket; false when the step's reading ends.
    [[nodiscard]] bool handleDatagram(u8* data, u32 length, const NetAddress& source,
                                      u64 recvStart, u64 deadline, bool* received,
                                      bool* pingResponse);
    void handlePingResponse(const u8* data, u32 length);
    void processSessionPacket(u16 sessionId, const TransferIndex& index, const u8* data,
                              u32 length, u64 recvStart, u64 deadline);
    // The destination entry of a transfer; null when the destination left.
    DestinationEntry* destinationEntryOf(const TransferData& transfer);
    void recordRoundTrip(u32 echo, u32 roundTripMicros);
    void notePeerInstanceId(u64 id);
    i32 acquireSession(const TransferIndex& index);
    void releaseSession(const TransferIndex& index);
    void expireSessions(u64 now);
    i64 sendPings(u64 now, u64 budget);
    void setConnectionError(i32 code);

    // --- Completion and progress (sendercompletion.cpp). ------------------------------------
    TransferIndex advanceCursor(const TransferIndex& cursor, bool nextTransfer);
    // Takes the node out of its lane and finishes its transfer; the next node's first
    // unfinished sub-transfer.
    TransferIndex finishTransfer(TransferDataNode* node, u8 cancelKind);
    void failUnqueuedTransfer(const TransferData::Ptr& transfer, u8 cancelKind);
    void setDestinationConnectionError(u32 code, DestinationEntry& entry);
    void sendCancelList(u64 now, u8 kind);
    void logProgress(bool force);
    std::string transferLogContext(const TransferData& transfer) const;
    std::string transferLogContext(const TransferData& transfer, u32 laneNumber, u64 subTransfer,
                                   i32 sessionId) const;

    // --- Thread operations (senderoperations.cpp). ------------------------------------------
    [[nodiscard]] Response applyConnectionParams(const ConnectionParams& params,
                                                 std::string* connectionIdOut);
    [[nodiscard]] Response addDestinationEntry(const SenderDestination::Ptr& destination);
    [[nodiscard]] Response removeDestinationEntry(const SenderDestination::Ptr& destination);
    [[nodiscard]] Response scheduleTransfer(const TransferData::Ptr& transfer,
                                            bool resumedAfterSuspension,
                                            std::string* transferIdOut);
    [[nodiscard]] Response suspendTransferEntry(const TransferData::Ptr& transfer,
                                                std::string* transferIdOut);
    [[nodiscard]] Response failTransferEntry(const TransferData::Ptr& transfer,
                                             const std::string& message,
                                             std::string* transferIdOut);
    [[nodiscard]] Response serializeTransferEntry(const TransferData::Ptr& transfer,
                                                  const TransferRequest& expected,
                                                  std::string* jsonOut, w4::CountdownLatch* latch);

    // --- Members, in the order of the engine's record. --------------------------------------
    const u64 mInstanceId;
    const std::string mConnectionId;
    const NetAddress mDestinationAddress;
    const NetAddress mBindAddress;
    NetAddress mLocalAddress;
    QorSocketSecure mSocket;
    u64 mProgressInterval = kProgressIntervalMicros;
    std::map<std::string, SenderDestination::Ptr> mRequestDestinations;
    w4::MessageQueue<QueuedRequest> mRequestQueue;
    w4::Thread mThread;
    bool mRunning = false;

    mutable w4::Mutex mSnapshotLock;
    ConnectionState mSnapshot;  // guarded by mSnapshotLock

    std::atomic<bool> mSendingEnabled{true};
    std::map<std::string, DestinationEntry> mDestinations;
    i64 mQueuedTransferCount = 0;
    u16 mNextSessionId = 0;
    std::map<u16, Session> mSessions;
    std::list<u16> mReleasedSessions;
    RateController mRateController;
    std::shared_ptr<RateBalancer> mRateBalancer;
    bool mRebalanceRequested = false;
    u8 mProtocolVersion = 6;
    DiscoveryManager* mDiscoveryManager;
    TransferContext* mTransferContext;
    u64 mStartTime = 0;
    u64 mLastSendTime = 0;
    u64 mLastRecvTime = 0;
    u32 mActivityFlags = 0;
    RoundTripSample mRoundTrips[kRoundTripSamples];
    u32 mRoundTripCount = 0;
    u32 mRoundTripNext = 0;  // ring position of the next sample
    i32 mConnectionError = 0;
    u64 mConnectionErrorTime = 0;
    u16 mPendingPings = 0;
    u64 mLastPingTime = 0;
    bool mCancelListSent = false;
    bool mCancelListAcked = false;
    bool mPeerInstanceIdKnown = false;
    u64 mPeerInstanceId = 0;
    bool mPeerServerUidKnown = false;
    u8 mPeerServerUid[12] = {};
    u64 mLastProgressTime = 0;
    std::unique_ptr<TelemetryStats> mTelemetry;
    std::unordered_set<SenderDestination::Ptr, DestinationPtrHash> mTouchedDestinations;
    std::vector<LaneSlot> mLanes;
    u64 mCurrentLaneIndex = 0;
    TimeoutQueue mWaitingTimeouts;
    TimeoutQueue mWatchTimeouts;

    // --- Engine-thread working state beyond the record. -------------------------------------
    SecureDatagramSender mDatagramSender{mSocket};  // transfer packets
    SecureDatagramSender mControlSender{mSocket};   // pings and cancel lists
    u32 mPacketUnit = 1200;
    u64 mBudgetClock = 0;
    u64 mCarriedBudget = 0;
    // What this pass's transfer steps sent, for the rate controller's slow start; resends of
    // blocks a receiver dropped while not ready say nothing about the path and are left out.
    u64 mPassFileBytes = 0;
    u32 mPassBlocksResent = 0;
    float mLastSnapshotRoundTrip = -1.0f;
    AckSampler mAckSampler;
    u32 mFailedReadStepsInRow = 0;
    w4::LogThrottle mReadErrorThrottle;
    w4::LogThrottle mSendErrorThrottle;
    w4::LogThrottle mSecureErrorThrottle;
    std::atomic<int> mReceiveFault{0};
    std::string mPeerKeyText;  // of the packet being handled; capacity kept
    std::vector<std::pair<u16, TransferIndex>> mSessionScratch;  // error code 0 fan-out
    // Raised by a transfer's worker (its fold) when work ended that a held ack waits for: it
    // wakes the engine, which hands the held acks back. Shared, because a transfer may outlive
    // the engine; the event is cleared once the engine has stopped.
    struct WorkEndedSignal {
        std::atomic<u64> count{0};
        w4::Mutex lock;
        w4::Event* event = nullptr;  // guarded by lock
        void raise();
    };
    const std::shared_ptr<WorkEndedSignal> mWorkEnded = std::make_shared<WorkEndedSignal>();
    u64 mWorkEndedSeen = 0;
    // Processes again the transfer-complete acks that sessions held while their fold ran.
    void replayHeldAcks(u64 now);
    // The transfers the transfer step served in this pass (capacity kept across passes): their
    // rate-window samples that began with the pass end with its sending.
    std::vector<TransferData::Ptr> mPassTransfers;
    // Transfer step: the transfer whose own rate grant was computed last in this walk.
    const TransferData* mGrantTransfer = nullptr;
    ReceiveBatch mReceiveBatch;  // received datagrams, handled in place
    // The earliest keep-alive or files-complete due time of the sub-transfers the transfer
    // step served in this pass: the receive wait ends there.
    u64 mNextDueTime = SenderTransfer::NothingDue;
    // An answer of this receive step left a sub-transfer with something to send at once.
    bool mSendPromptly = false;
    SenderCounters mCounters;

    // --- Completion, operations and requests. ------------------------------------------------
    friend struct SenderOpsTestPeer;
    // A cursor past its transfer's last sub-transfer goes through advanceCursor; others stay.
    TransferIndex settleCursor(TransferIndex cursor);
    // The first unfinished sub-transfer of the node after this one in its lane.
    TransferIndex nextNodeCursor(TransferDataNode* node);
    // A ping with a cancel list of one kind into out (PingMaxSize bytes): the ids of that
    // kind in the set's order while the datagram stays under PingMaxSize bytes. The length,
    // 0 when not even the first id fits; carried points at the ids that went in.
    static u32 buildCancelList(u8* out, u8 version, u32 timeValue, u8 kind,
                               const std::string& destinationId,
                               const SenderDestination::PendingCancels& cancels,
                               std::vector<const std::string*>* carried);
    // "Socket error: %s" unless the result is a quiet kind of system error.
    void logSendFailure(i64 result);
    // Bodies that run calling-thread steps on the engine's thread instead: the fail of a
    // transfer in no lane, and the cancel notice of a deleted one.
    [[nodiscard]] Response failSuspendedTransfer(const TransferData::Ptr& transfer,
                                                 const std::string& message,
                                                 std::string* transferIdOut);
    void cancelDeletedTransfer(const TransferData::Ptr& transfer, bool finished);
    // The telemetry figures of a transfer queued for the first time.
    void countQueuedTransfer(const TransferData& transfer);
};

} // namespace vq

// vq::SenderDestination: the sender engine's record of one destination server: its transfers,
// the priority lanes they wait in, the cancel notices still owed to the receiving server, what
// was sent to it over the last two seconds, the transfers whose status changed since the last
// publication, and a snapshot of all this for other threads.
//
// Lanes: sorted by weight, largest first (equal weights keep the order given); the weights sum
// to 1 and at most one lane has weight 0 (the idle lane). Each lane queue is an intrusive
// red-black tree of TransferDataNode ordered by (priority, request time of day), smaller
// first; the pair is unique within a lane. Moving a node between lanes allocates nothing.
//
// Threads: the engine's thread owns the lanes, the queues, the send samples and the
// changed-transfer set. The transfers map and the pending cancels are also changed by calling
// threads (creation, deletion), so they have their own lock (mSharedLock). Other threads read
// the snapshot under the snapshot lock and copy transfer statuses under the status lock.
// None of the three locks is held while another is taken.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/circular_buffer.hpp>
#include <boost/intrusive/set.hpp>
#include <boost/intrusive_ptr.hpp>

#include "arch/thread.h"
#include "arch/types.h"
#include "server/events/sendertransfer.h"
#include "server/framework/response.h"
#include "server/manifests/manifestpair.h"
#include "server/manifests/prioritylane.h"
#include "server/sender/transferdata.h"
#include "server/users/user.h"

namespace vq {

class S3Manager;

// The queue entry of one queued transfer; in memory only.
struct TransferDataNode : public boost::intrusive::set_base_hook<> {
    static constexpr u32 NoSession = 0xFFFFFFFF;
    static constexpr u32 NotQueued = 0xFFFFFFFF;

    explicit TransferDataNode(TransferData::Ptr transfer)
        : data(std::move(transfer)), sessionIds(data->subTransfers().size(), NoSession) {}

    TransferData::Ptr data;
    // Per sub-transfer: the session id it holds in the engine's session table, or NoSession.
    std::vector<u32> sessionIds;
    u32 laneIndex = NotQueued;
};

// (priority, request time of day) of a queued transfer.
struct TransferQueueKey {
    u32 priority = 0;
    u64 requestTimeOfDay = 0;

    auto operator<=>(const TransferQueueKey&) const = default;
    static TransferQueueKey of(const TransferData& t) {
        return {t.priority(), t.times().requestTimeOfDay};
    }
};

struct TransferDataNodeKey {
    using type = TransferQueueKey;
    type operator()(const TransferDataNode& node) const { return TransferQueueKey::of(*node.data); }
};

using TransferDataNodeTree =
    boost::intrusive::set<TransferDataNode, boost::intrusive::constant_time_size<true>,
                          boost::intrusive::key_of_value<TransferDataNodeKey>>;

// One element of SenderDestination's lanes: the lane as configured and its queue.
struct LaneQueue {
    std::string name;
    float weight = 0.0f;
    TransferDataNodeTree queue;
};

// Texts of the destination's connection error codes; "" for 0 and for codes past the table.
const char* connectionErrorText(u32 code);

class SenderDestination {
public:
    using Ptr = boost::intrusive_ptr<SenderDestination>;
    using Lanes = std::shared_ptr<const std::vector<PriorityLane>>;

    static constexpr size_t SEND_SAMPLES = 2009;
    static constexpr u64 SEND_RATE_WINDOW = 2000000;  // microseconds
    static constexpr u32 NoLane = 0xFFFFFFFF;

    // Cancel kinds.
    enum CancelCode : u8 {
        Cancel_Failed = 1,
        Cancel_Suspended = 2,
        Cancel_FailedOnRequest = 3,
        Cancel_Deleted = 4,
    };

    // Time flag bits.
    static constexpr u64 TimeFlag_SendValid = 1;
    static constexpr u64 TimeFlag_RecvValid = 2;

    // Tells the destination server that a transfer ended here or was deleted. Ordered by
    // transferId alone: one pending cancel per transfer, the first code wins.
    struct PendingCancelInfo {
        std::string transferId;
        u8 code = 0;

        bool operator<(const PendingCancelInfo& other) const { return transferId < other.transferId; }
    };
    using PendingCancels = std::set<PendingCancelInfo>;

    struct SendSample {
        u64 start = 0;
        u64 end = 0;
        u64 bytes = 0;
    };

    // What readers on other threads get.
    struct Snapshot {
        u64 snapshotTime = 0;
        u64 queuedCount = 0;
        Lanes lanes;
        float sendRateAverage = 0.0f;  // bytes/s over the last two seconds
        float sendRateMax = -1.0f;
        u32 lastError = 0;
        u64 lastSendTime = 0;
        u64 lastRecvTime = 0;
        u64 timeFlags = 0;
        std::shared_ptr<const PendingCancels> pendingCancels;
    };

    // What createTransfer needs beyond the request.
    struct TransferSource {
        std::vector<ManifestPair> sets;
        ManifestPair completion;
        u32 handlerFlags = 0;
        u64 fileCount = 0;
        S3Manager* s3 = nullptr;
        User::Ptr user;
    };

    // Any thread (the one adding the destination). Clamps the rate, copies the restored
    // pending cancels, installs the default lanes and writes a first snapshot.
    SenderDestination(const std::string& destinationId, float sendRateMax,
                      const std::string& destinationPublicKey,
                      const PendingCancels& pendingCancels);
    ~SenderDestination();
    SenderDestination(const SenderDestination&) = delete;
    SenderDestination& operator=(const SenderDestination&) = delete;

    static std::vector<PriorityLane> defaultLanes();
    // Negative: no limit (-1); otherwise at least 3000 bytes per second.
    static float clampSendRate(float bytesPerSecond);

    // Code 10 on any failure, with nothing changed. While transfers are queued only the
    // weights and the names of empty lanes may change.
    [[nodiscard]] Response setPriorityLanes(const std::vector<PriorityLane>& lanes,
                                            Lanes* installed = nullptr);
    const Lanes& priorityLanes() const { return mLanesPtr; }
    LaneQueue& lane(u32 index);
    u32 laneCount() const { return u32(mLanes.size()); }
    // Exact, case-sensitive; NoLane when unknown.
    u32 laneIndex(const std::string& name) const;
    u64 queuedTransferCount() const { return mQueuedTransferCount; }

    // Calling threads, serialised by the destination manager. The minimum cipher is the
    // request's (0 to 3, anything else becomes 2).
    [[nodiscard]] Outcome<TransferData::Ptr> createTransfer(const TransferRequest& request,
                                                            TransferSource source);
    [[nodiscard]] Outcome<TransferData::Ptr> findTransfer(const std::string& transferId) const;
    // False for an unknown id; else records "transferDeleted" and drops the transfer.
    bool removeTransfer(const std::string& transferId);
    size_t transferCount() const;

    void addPendingCancel(const std::string& transferId, u8 code);
    size_t countPendingCancels(u8 code) const;
    void clearPendingCancels(u8 code);
    // Drops the pending cancel of that id when it has that code.
    void removePendingCancel(const std::string& transferId, u8 code);
    PendingCancels pendingCancels() const;

    // Engine thread.
    [[nodiscard]] Response enqueueTransfer(const TransferData::Ptr& transfer);
    // Unlinks and frees the node; the node that followed it in its lane, or null.
    TransferDataNode* dequeueNode(TransferDataNode* node);
    [[nodiscard]] Outcome<TransferDataNode*> findQueuedNode(const TransferData& transfer);
    // A move that clashes in the target lane (same priority and request time already there)
    // keeps the node where it was, changes nothing and fails.
    [[nodiscard]] Response changeTransferPriority(const TransferData::Ptr& transfer, bool setPriority,
                                                  u32 priority, bool setLane,
                                                  const std::string& laneName);

    void recordSend(u64 start, u64 end, u64 bytes);
    void setLastError(u32 code) { mLastError = code; }
    u32 lastError() const { return mLastError; }
    void recordReceive(u64 time);
    void updateSnapshot(u64 now);
    Snapshot snapshot() const;
    // The average over the two seconds before now; 0 when nothing is queued.
    float sendRate(u64 now) const;

    void markTransferChanged(const TransferData::Ptr& transfer);
    size_t changedTransferCount() const;
    void publishChangedTransfers();
    // mode 1 also posts "transferUpdated" when the status changed.
    const TransferStatus& updateTransferStatus(TransferData& transfer, u32 mode);
    // A copy taken under the status lock.
    TransferStatus transferStatus(const TransferData& transfer) const;

    const std::string& destinationId() const { return mDestinationId; }
    float sendRateMax() const { return mSendRateMax; }
    void setSendRateMax(float bytesPerSecond) { mSendRateMax = clampSendRate(bytesPerSecond); }
    const std::string& destinationPublicKey() const { return mDestinationPublicKey; }
    u64 creationTime() const { return mCreationTime; }
    bool confirmed() const { return mConfirmed != 0; }
    void setConfirmed() { mConfirmed = 1; }
    u64 lastSendTime() const { return mLastSendTime; }
    u64 timeFlags() const { return mTimeFlags; }
    const boost::circular_buffer<SendSample>& sendSamples() const { return mSendSamples; }

private:
    friend void intrusive_ptr_add_ref(SenderDestination* d) {
        d->mRefCount.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(SenderDestination* d) {
        if (d->mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete d;
    }

    const TransferStatus& updateTransferStatusLocked(TransferData& transfer, u32 mode);

    struct TransferPtrHash {
        size_t operator()(const TransferData::Ptr& p) const {
            return std::hash<const TransferData*>()(p.get());
        }
    };

    std::atomic<u32> mRefCount{0};
    std::string mDestinationId;
    float mSendRateMax;
    std::string mDestinationPublicKey;
    u64 mCreationTime = 0;
    u8 mConfirmed = 0;

    mutable w4::Mutex mSharedLock;  // guards mTransfers, mPendingCancels, mPendingCancelSnapshot
    std::map<std::string, TransferData::Ptr> mTransfers;
    PendingCancels mPendingCancels;
    std::shared_ptr<const PendingCancels> mPendingCancelSnapshot;

    Lanes mLanesPtr;
    u32 mLastError = 0;
    std::vector<LaneQueue> mLanes;
    u64 mQueuedTransferCount = 0;
    std::vector<std::pair<std::string, u32>> mLaneIndex;  // sorted by name
    u64 mLastSendTime = 0;
    u64 mLastRecvTime = 0;
    u64 mTimeFlags = 0;
    boost::circular_buffer<SendSample> mSendSamples{SEND_SAMPLES};

    Snapshot mSnapshot;
    mutable w4::Mutex mSnapshotLock;
    mutable w4::Mutex mStatusLock;  // guards mChangedTransfers and the transfers' statuses
    std::unordered_set<TransferData::Ptr, TransferPtrHash> mChangedTransfers;
};

// Writes transfer.status() from its sub-transfers and records, at `now`.
void computeTransferStatus(TransferData& transfer, u64 now);
struct TransferRates {
    float sendRate = 0;
    float dataSendRate = 0;
    float throughputRate = 0;
    float fileReadRate = 0;
    float netSendRate = 0;
};
// Over the transfer's rate samples of the two seconds before now.
TransferRates computeTransferRates(const TransferData& transfer, u64 now);
// The fields of a "transferUpdated" event.
SenderTransferStatus transferEventStatus(const TransferStatus& status);
// Whether two statuses differ in what a "transferUpdated" event shows.
bool transferStatusChanged(const TransferStatus& a, const TransferStatus& b);

} // namespace vq

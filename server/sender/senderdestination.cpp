/*
 * Keeps one destination's transfers: a map of them by id, and weighted priority lanes whose queues
 * order the queued ones. createTransfer registers a transfer and enqueueTransfer then places it in
 * a lane; queueing or reprioritising marks it as changed, and publishChangedTransfers recomputes
 * the marked transfers and posts events for those whose status differs. Separate locks cover the
 * map with the pending cancels, the status data, and the published snapshot. Lanes, queues, send
 * samples and the last-error and time fields take no lock here, so callers that touch them must
 * share a thread or serialise themselves; other readers use the copy from snapshot().
 */
#include "server/sender/senderdestination.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "arch/clock.h"
#include "arch/log.h"
#include "server/events/eventlog.h"
#include "server/events/sendertransfer.h"
#include "server/net/packetcheck.h"

namespace vq {

namespace {

// Indexed by connection error code, so the order of the entries is the mapping and a new text
// belongs at the end. Code 0 maps to the empty string, which computeTransferStatus treats as no
// error text.
const char* const kConnectionErrorTexts[] = {
    "",
    IncompatibleVersionText,
    IncompatibleEncryptionText,
    "Connection error: server public key rejected by destination",
    "Connection error: destination has unexpected public key",
    "Connection error: no compatible encryption ciphers",
    "Connection error: cannot transfer data between two clients",
};

Response failed(const std::string& message) {
    return Response(message, ErrorType_OperationFailed);
}

const char* const kQueueFailedText = "Internal error. Failed to add transfer to queue.";

// Byte totals over the window that ends at now, walking samples from the newest: a sample
// inside the window counts whole, the one straddling its start counts prorated and ends the
// walk. windowStart comes back as the earliest time counted.
template <typename Sample, typename Start, typename End, typename Visit>
void walkWindow(const boost::circular_buffer<Sample>& samples, u64 now, u64* windowStart,
                Start startOf, End endOf, Visit visit) {
    // The times are unsigned: without the test, a clock reading below the window length would wrap
    // round to a huge start and drop the samples.
    const u64 low = now > SenderDestination::SEND_RATE_WINDOW ? now - SenderDestination::SEND_RATE_WINDOW : 0;
    *windowStart = now;
    // Needs samples stored oldest first and without overlap. The walk stops at the first sample
    // that ended before the window, on the assumption that those behind it ended earlier still.
    for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
        const u64 start = startOf(*it);
        const u64 end = endOf(*it);
        if (end < low)
            break;
        if (start >= low) {
            visit(*it, 1.0, false);
            *windowStart = std::min(*windowStart, start);
            continue;
        }
        // Here start < low <= end, so the divisor cannot be zero. With low at 1000, a sample from
        // 600 to 1400 gets a share of 400 / 800 = 0.5.
        visit(*it, double(end - low) / double(end - start), true);
        *windowStart = low;
        break;
    }
}

// Whole samples skip the trip through double, which would lose exactness for values above 2^53.
// Partial ones round to the nearest unit: 5 at a share of 0.5 gives 3.
u64 prorated(u64 value, double share, bool partial) {
    return partial ? u64(std::llround(double(value) * share)) : value;
}

} // namespace

const char* connectionErrorText(u32 code) {
    return code < std::size(kConnectionErrorTexts) ? kConnectionErrorTexts[code] : "";
}

// Flattens a status into the record the event log takes, with the enum states narrowed to plain
// integers. The lane name, the rate cap and the checkpoint frequency are not carried over.
SenderTransferStatus transferEventStatus(const TransferStatus& s) {
    SenderTransferStatus e;
    e.requestWallTime = s.times.requestTimeOfDay;
    e.requestTime = s.times.requestTime;
    e.queueTime = s.times.queueTime;
    e.startTime = s.times.startTime;
    e.endTime = s.times.endTime;
    e.validTimes = u8(s.times.validTimes);
    e.queueState = i32(s.scheduleState);
    e.progressState = i32(s.progressState);
    e.blockSize = s.blockSize;
    e.priority = s.priority;
    e.sendRate = s.transferSendRate;
    e.dataSendRate = s.transferDataSendRate;
    e.throughputRate = s.transferThroughputRate;
    e.fileReadRate = s.transferFileReadRate;
    e.netSendRate = s.transferNetSendRate;
    e.lastError = s.errorMessage;
    e.totalBlocks = s.totalBlocks;
    e.blocksSent = s.blocksSent;
    e.blocksAcked = s.blocksAcked;
    e.blocksRetransmitted = s.blocksRetransmitted;
    e.totalBytes = s.totalBytes;
    e.bytesSent = s.bytesSent;
    e.bytesRecv = s.bytesRecv;
    e.packetsSent = s.packetsSent;
    e.packetsRecv = s.packetsRecv;
    return e;
}

SenderDestination::SenderDestination(const std::string& destinationId, float sendRateMax,
                                     const std::string& destinationPublicKey,
                                     const PendingCancels& pendingCancels)
    : mDestinationId(destinationId),
      mSendRateMax(clampSendRate(sendRateMax)),
      mDestinationPublicKey(destinationPublicKey),
      mPendingCancels(pendingCancels) {
    // The defaults go through the same validation as lanes given by a caller. A refusal would
    // leave the destination without a lane to queue in, so it is fatal.
    const Response installed = setPriorityLanes(defaultLanes());
    QV_CHECK_FATAL_MSG(installed.success, "%s", installed.message.c_str());
    mCreationTime = w4::monotonicMicros();
    // Publishes a first snapshot, so that snapshot() already returns the lanes and the rate cap
    // before the owner's first update.
    updateSnapshot(mCreationTime);
}

SenderDestination::~SenderDestination() {
    // The queues link nodes without owning them. enqueueTransfer allocates the nodes with new, so
    // those still queued have to be deleted here.
    for (LaneQueue& lane : mLanes)
        lane.queue.clear_and_dispose([](TransferDataNode* node) { delete node; });
}

std::vector<PriorityLane> SenderDestination::defaultLanes() {
    // Must satisfy setPriorityLanes: the weights sum to 1 and a single lane has weight 0.
    return {{"high", 0.7f}, {"normal", 0.25f}, {"low", 0.05f}, {"idle", 0.0f}};
}

float SenderDestination::clampSendRate(float bytesPerSecond) {
    // Negative input collapses to the one value -1, while 0 is not negative and is raised to the
    // minimum rate.
    if (bytesPerSecond < 0.0f)
        return -1.0f;
    return std::max(bytesPerSecond, TransferData::MIN_SEND_RATE_BYTES_PER_SECOND);
}

// Validates a sorted copy first and changes members only once the checks have passed, so a refused
// call leaves the current lanes as they were. The new list reaches snapshot() with the next
// updateSnapshot.
Response SenderDestination::setPriorityLanes(const std::vector<PriorityLane>& lanes,
                                             Lanes* installed) {
    if (lanes.empty())
        return failed("At least one priority lane is required.");
    // A NaN weight would pass the sum check below and cannot be sorted. Compared with itself:
    // std::isnan here came out false under g++ 12's sanitizer build.
    for (const PriorityLane& lane : lanes)
        if (lane.weight != lane.weight)
            return failed("Priority lanes must have non-negative rates.");
    auto sorted = std::make_shared<std::vector<PriorityLane>>(lanes);
    // Heaviest lane first, so a zero-weight lane ends up last; lanes of equal weight keep the
    // caller's order. The position after this sort is the lane index that queued nodes store.
    std::stable_sort(sorted->begin(), sorted->end(),
                     [](const PriorityLane& a, const PriorityLane& b) { return a.weight > b.weight; });

    float sum = 0.0f;
    bool idleSeen = false;
    for (const PriorityLane& lane : *sorted) {
        if (lane.name.empty())
            return failed("Priority lane names must not be empty.");
        if (lane.weight < 0.0f)
            return failed("Priority lanes must have non-negative rates.");
        if (lane.weight == 0.0f) {
            if (idleSeen)
                return failed("At most one idle priority lane can be provided.");
            idleSeen = true;
        }
        sum += lane.weight;
    }
    // The tolerance absorbs float rounding but not coarse input: three lanes of 0.333333 are off
    // by about 0.000001 and pass, three of 0.3333 are off by about 0.0001 and are refused.
    if (std::fabs(double(sum - 1.0f)) > 1e-5)
        return failed("Priority lane rates must sum to 1.");

    std::vector<std::pair<std::string, u32>> index;
    index.reserve(sorted->size());
    for (u32 i = 0; i < sorted->size(); ++i)
        index.emplace_back((*sorted)[i].name, i);
    // Sorting by name puts duplicates side by side for the check below and gives laneIndex() the
    // order its binary search needs. The default lanes become high 0, idle 3, low 2, normal 1.
    std::sort(index.begin(), index.end());
    for (size_t i = 1; i < index.size(); ++i)
        if (index[i - 1].first == index[i].first)
            return failed("Priority lane names must be unique.");

    // With nothing queued, no node refers to a lane index, so number, names and order of the lanes
    // may change freely.
    if (mQueuedTransferCount == 0) {
        std::vector<LaneQueue> fresh(sorted->size());
        for (size_t i = 0; i < sorted->size(); ++i) {
            fresh[i].name = (*sorted)[i].name;
            fresh[i].weight = (*sorted)[i].weight;
        }
        mLanes.swap(fresh);
    } else {
        if (sorted->size() != mLanes.size())
            return failed("Cannot add or remove priority lanes while transfers are in progress.");
        // Transfers find their queue by lane name and nodes by index, so a lane that holds
        // transfers has to keep both. Raising "normal" above "high" in weight swaps their
        // positions and is refused if either has transfers queued; new weights that keep the order
        // are accepted.
        for (size_t i = 0; i < mLanes.size(); ++i)
            if (mLanes[i].name != (*sorted)[i].name && !mLanes[i].queue.empty())
                return failed(
                    "Cannot change lane names while transfers are in progress within that lane.");
        for (size_t i = 0; i < mLanes.size(); ++i) {
            mLanes[i].name = (*sorted)[i].name;
            mLanes[i].weight = (*sorted)[i].weight;
        }
    }
    mLaneIndex.swap(index);
    // The list is replaced, not edited: snapshots taken earlier share the old one and keep seeing
    // it unchanged.
    mLanesPtr = std::move(sorted);
    if (installed)
        *installed = mLanesPtr;
    return Response();
}

LaneQueue& SenderDestination::lane(u32 index) {
    QV_CHECK_FATAL(index < mLanes.size());
    return mLanes[index];
}

// Binary search in the name-sorted index. An unknown name gives NoLane, which callers must test
// before using the result as an index.
u32 SenderDestination::laneIndex(const std::string& name) const {
    auto it = std::lower_bound(mLaneIndex.begin(), mLaneIndex.end(), name,
                               [](const std::pair<std::string, u32>& e, const std::string& n) {
                                   return e.first < n;
                               });
    return it != mLaneIndex.end() && it->first == name ? it->second : NoLane;
}

// Builds and starts a transfer, and registers it as the last step, so a failure on the way leaves
// nothing in the map. The result is not queued yet; that takes a call to enqueueTransfer.
Outcome<TransferData::Ptr> SenderDestination::createTransfer(const TransferRequest& request,
                                                             TransferSource source) {
    if (source.sets.empty())
        return {"Nothing to transfer.", ErrorType_OperationFailed};
    const u32 requested = request.transferConfiguration.minCipher;
    // Values 0 to 3 are taken as they are; a larger one, such as 7, falls back to 2.
    const u32 minCipher = requested <= 3 ? requested : 2;
    auto handler = std::make_unique<FileSubTransferHandler>(
        std::move(source.sets), std::move(source.completion), source.handlerFlags);
    TransferData::Ptr transfer(new TransferData(this, mDestinationId, std::move(handler), request,
                                                source.s3, source.fileCount, minCipher,
                                                source.user));
    // Has to come before the checks below, which look at the sub-transfers and the state they are
    // in after the start.
    const Response started = transfer->handler()->start();
    if (!started.success)
        return {started.message, ErrorType_OperationFailed};
    if (transfer->subTransfers().empty())
        return {"Nothing to transfer.", ErrorType_OperationFailed};
    // One sub-transfer that has left its initial state is enough to fail the whole transfer, with
    // that sub-transfer's message as the reason.
    for (const auto& sub : transfer->subTransfers())
        if (sub->state() != SenderTransfer::State_Init)
            return {"Failed to initialize transfer: " + sub->lastErrorMessage(),
                    ErrorType_OperationFailed};

    // The lock covers just the insertion, so starting the handler does not hold up other users of
    // the map. If the id is already present, the registered transfer stays and the new one is
    // dropped.
    w4::MutexLock lock(mSharedLock);
    if (!mTransfers.emplace(transfer->transferId(), transfer).second)
        return {"Failed to create transfer.", ErrorType_OperationFailed};
    return transfer;
}

Outcome<TransferData::Ptr> SenderDestination::findTransfer(const std::string& transferId) const {
    w4::MutexLock lock(mSharedLock);
    auto it = mTransfers.find(transferId);
    if (it == mTransfers.end())
        return {"Transfer not found.", ErrorType_OperationFailed};
    return it->second;
}

bool SenderDestination::removeTransfer(const std::string& transferId) {
    // Moved out of the map so that the event can still read its user, and so that a final release
    // happens after the lock is gone. A queued node holds its own pointer and is not touched here;
    // leaving the queue takes dequeueNode.
    TransferData::Ptr transfer;
    {
        w4::MutexLock lock(mSharedLock);
        auto it = mTransfers.find(transferId);
        if (it == mTransfers.end())
            return false;
        transfer = std::move(it->second);
        mTransfers.erase(it);
    }
    if (EventLog::sEventLog && EventLog::sEventLog->isRunning())
        EventLog::sEventLog->postEvent(EventRecord("transferDeleted", transfer->user(),
                                                   {EventField::string("transferId", transferId)}));
    return true;
}

size_t SenderDestination::transferCount() const {
    w4::MutexLock lock(mSharedLock);
    return mTransfers.size();
}

void SenderDestination::addPendingCancel(const std::string& transferId, u8 code) {
    w4::MutexLock lock(mSharedLock);
    // Resetting the shared copy makes the next updateSnapshot build a new one. An insertion that
    // changes nothing keeps the copy in use.
    if (mPendingCancels.insert(PendingCancelInfo{transferId, code}).second)
        mPendingCancelSnapshot.reset();
}

size_t SenderDestination::countPendingCancels(u8 code) const {
    w4::MutexLock lock(mSharedLock);
    return size_t(std::count_if(mPendingCancels.begin(), mPendingCancels.end(),
                                [code](const PendingCancelInfo& c) { return c.code == code; }));
}

void SenderDestination::clearPendingCancels(u8 code) {
    w4::MutexLock lock(mSharedLock);
    const size_t erased = std::erase_if(mPendingCancels,
                                        [code](const PendingCancelInfo& c) { return c.code == code; });
    if (erased)
        mPendingCancelSnapshot.reset();
}

void SenderDestination::removePendingCancel(const std::string& transferId, u8 code) {
    w4::MutexLock lock(mSharedLock);
    auto it = mPendingCancels.find(PendingCancelInfo{transferId, code});
    // The code is compared as well, so a cancel found for this id under a different code stays
    // pending.
    if (it != mPendingCancels.end() && it->code == code) {
        mPendingCancels.erase(it);
        mPendingCancelSnapshot.reset();
    }
}

SenderDestination::PendingCancels SenderDestination::pendingCancels() const {
    w4::MutexLock lock(mSharedLock);
    return mPendingCancels;
}

// Adds the transfer to the lane it names. Fails for an unknown lane, or if the lane already has an
// entry with the same key; the key is made of priority and request time of day, so two transfers
// that share both cannot sit in one lane.
Response SenderDestination::enqueueTransfer(const TransferData::Ptr& transfer) {
    const u32 index = laneIndex(transfer->lane());
    if (index == NoLane)
        return failed("Transfer cannot be queued: invalid priority lane " + transfer->lane() + ".");
    auto* node = new TransferDataNode(transfer);
    node->laneIndex = index;
    if (!mLanes[index].queue.insert_unique(*node).second) {
        // A refused node was not linked into the queue, so nothing else would free it.
        delete node;
        return failed(kQueueFailedText);
    }
    ++mQueuedTransferCount;
    markTransferChanged(transfer);
    return Response();
}

// Unlinks and deletes the node, which must be queued, and returns its successor in the same lane,
// or null at the end. A caller can thus remove entries while walking a queue; the pointer passed
// in is invalid afterwards.
TransferDataNode* SenderDestination::dequeueNode(TransferDataNode* node) {
    QV_CHECK_FATAL(nullptr != node);
    TransferDataNodeTree& queue = lane(node->laneIndex).queue;
    auto next = queue.erase(queue.iterator_to(*node));
    node->laneIndex = TransferDataNode::NotQueued;
    --mQueuedTransferCount;
    {
        w4::MutexLock lock(mStatusLock);
        // Drops a change that has not been published yet. A caller that wants a last event for
        // this transfer has to use updateTransferStatus with mode 1.
        mChangedTransfers.erase(node->data);
    }
    // Deleting a node that is still linked would leave the queue pointing at freed memory.
    QV_CHECK_FATAL(!node->is_linked());
    delete node;
    return next == queue.end() ? nullptr : &*next;
}

// Has three results: an error for an unknown lane, success with null when the transfer is not
// queued, and success with the node. The lookup uses the transfer's current lane and priority, so
// these must match where the node sits.
Outcome<TransferDataNode*> SenderDestination::findQueuedNode(const TransferData& transfer) {
    const u32 index = laneIndex(transfer.lane());
    if (index == NoLane)
        return {"Transfer not found: unknown priority lane.", ErrorType_OperationFailed};
    TransferDataNodeTree& queue = mLanes[index].queue;
    auto it = queue.find(TransferQueueKey::of(transfer));
    return it == queue.end() ? nullptr : &*it;
}

// Changes lane, priority or both, moving the queue node along if there is one. A transfer that is
// not queued just gets the new values. The queued count stays the same, since the node is moved
// and not recreated.
Response SenderDestination::changeTransferPriority(const TransferData::Ptr& transfer,
                                                   bool setPriority, u32 priority, bool setLane,
                                                   const std::string& laneName) {
    if (!setPriority && !setLane)
        return Response();
    const u32 oldLane = laneIndex(transfer->lane());
    u32 target = oldLane;
    if (setLane) {
        target = laneIndex(laneName);
        if (target == NoLane)
            return failed("Transfer priority could not be changed: unknown lane " + laneName + ".");
    }
    const u32 newPriority = setPriority ? priority : transfer->priority();

    // Looked up, and the target checked, before anything changes: a clash must leave the node
    // findable where it is and the transfer's lane and priority as they were.
    TransferDataNode* node = nullptr;
    if (oldLane != NoLane) {
        TransferDataNodeTree& queue = mLanes[oldLane].queue;
        auto it = queue.find(TransferQueueKey::of(*transfer));
        if (it != queue.end()) {
            node = &*it;
            // The lookup goes by priority and request time, not by id, so this confirms that the
            // entry belongs to the transfer being changed.
            QV_CHECK_FATAL(node->data->transferId() == transfer->transferId());
            TransferDataNodeTree& into = mLanes[target].queue;
            auto clash = into.find(TransferQueueKey{newPriority, transfer->times().requestTimeOfDay});
            // If lane and priority stay the same, the search finds the node itself, which is no
            // clash.
            if (clash != into.end() && &*clash != node)
                return failed(kQueueFailedText);
            // Has to leave the queue while the transfer still has its old priority, because the
            // priority is part of the key that orders the queue.
            queue.erase(it);
        }
    }
    if (setLane && laneName != transfer->lane())
        transfer->setLane(laneName);
    if (setPriority && priority != transfer->priority())
        transfer->setPriority(priority);
    if (node) {
        node->laneIndex = target;
        // The clash test above has ruled out an equal key in the target lane, so a refusal here
        // means the queue's state is inconsistent.
        const bool inserted = mLanes[target].queue.insert_unique(*node).second;
        QV_CHECK_FATAL(inserted);
    }
    markTransferChanged(transfer);
    return Response();
}

// Adds sent bytes to the samples behind sendRate() and clears the last error. Calls must come in
// order of start time, since both the trimming here and walkWindow depend on it.
void SenderDestination::recordSend(u64 start, u64 end, u64 bytes) {
    mLastError = 0;
    if (mSendSamples.empty()) {
        mSendSamples.push_back(SendSample{start, end, 0});
    } else {
        SendSample& newest = mSendSamples.back();
        // Sends with the same start share one sample: 1000 to 4000 and 1000 to 5000 become 1000 to
        // 5000 with the bytes added up.
        if (newest.start == start) {
            newest.end = std::max(newest.end, end);
        } else {
            // Cuts the previous sample where the new one begins, so that samples do not overlap.
            // One from 1000 to 5000 followed by a send at 3000 becomes 1000 to 3000 and keeps its
            // full byte count.
            if (newest.end > start)
                newest.end = start;
            // When the circular buffer is full, this overwrites the oldest sample.
            mSendSamples.push_back(SendSample{start, end, 0});
        }
    }
    mSendSamples.back().bytes += bytes;
    mTimeFlags |= TimeFlag_SendValid;
    mLastSendTime = start;
}

void SenderDestination::recordReceive(u64 time) {
    mLastError = 0;
    mLastRecvTime = time;
    mTimeFlags |= TimeFlag_RecvValid;
}

// Average bytes per second from the earliest time counted up to now, so a pause since the last
// send lowers it. With an empty queue it is 0, even if recent samples exist.
float SenderDestination::sendRate(u64 now) const {
    if (mQueuedTransferCount == 0)
        return 0.0f;
    u64 windowStart = now;
    u64 total = 0;
    walkWindow(
        mSendSamples, now, &windowStart, [](const SendSample& s) { return s.start; },
        [](const SendSample& s) { return s.end; },
        [&total](const SendSample& s, double share, bool partial) {
            total += prorated(s.bytes, share, partial);
        });
    if (total == 0 || now <= windowStart)
        return 0.0f;
    // Times are in microseconds: 2,000,000 bytes counted from 500,000 before now give 2,000,000 /
    // 0.5 = 4,000,000 bytes per second.
    return float(double(total) / (double(now - windowStart) / 1e6));
}

// Gathers the rate and the cancels before taking the snapshot lock, so the two locks are not held
// together and readers wait just for the assignments.
void SenderDestination::updateSnapshot(u64 now) {
    const float rate = sendRate(now);
    std::shared_ptr<const PendingCancels> cancels;
    {
        w4::MutexLock lock(mSharedLock);
        // The set is copied again only after a change has reset the pointer; until then,
        // successive snapshots share one immutable copy.
        if (!mPendingCancelSnapshot)
            mPendingCancelSnapshot = std::make_shared<const PendingCancels>(mPendingCancels);
        cancels = mPendingCancelSnapshot;
    }
    w4::MutexLock lock(mSnapshotLock);
    mSnapshot.snapshotTime = now;
    mSnapshot.queuedCount = mQueuedTransferCount;
    mSnapshot.lanes = mLanesPtr;
    mSnapshot.sendRateAverage = rate;
    mSnapshot.sendRateMax = mSendRateMax;
    mSnapshot.lastError = mLastError;
    mSnapshot.lastSendTime = mLastSendTime;
    mSnapshot.lastRecvTime = mLastRecvTime;
    mSnapshot.timeFlags = mTimeFlags;
    mSnapshot.pendingCancels = std::move(cancels);
}

SenderDestination::Snapshot SenderDestination::snapshot() const {
    w4::MutexLock lock(mSnapshotLock);
    return mSnapshot;
}

void SenderDestination::markTransferChanged(const TransferData::Ptr& transfer) {
    w4::MutexLock lock(mStatusLock);
    mChangedTransfers.insert(transfer);
}

size_t SenderDestination::changedTransferCount() const {
    w4::MutexLock lock(mStatusLock);
    return mChangedTransfers.size();
}

// Holds the status lock for the whole pass and therefore calls the variant that does not take it
// again. Transfers marked meanwhile wait for the lock and land in the emptied set, for the next
// pass.
void SenderDestination::publishChangedTransfers() {
    w4::MutexLock lock(mStatusLock);
    for (const TransferData::Ptr& transfer : mChangedTransfers)
        updateTransferStatusLocked(*transfer, 1);
    mChangedTransfers.clear();
}

// The returned reference is to the transfer's live status and remains in use after the lock is
// released. Code that may run alongside an update should take the copy from transferStatus().
const TransferStatus& SenderDestination::updateTransferStatus(TransferData& transfer, u32 mode) {
    w4::MutexLock lock(mStatusLock);
    return updateTransferStatusLocked(transfer, mode);
}

// Recomputes the status and, in mode 1, posts an event if a compared field changed; other modes
// just recompute. The caller must hold mStatusLock.
const TransferStatus& SenderDestination::updateTransferStatusLocked(TransferData& transfer,
                                                                    u32 mode) {
    // A full copy, because computeTransferStatus overwrites the status in place and the comparison
    // needs the old values.
    const TransferStatus before = transfer.status();
    computeTransferStatus(transfer, w4::monotonicMicros());
    if (mode == 1 && transferStatusChanged(before, transfer.status()) && EventLog::sEventLog)
        EventLog::sEventLog->postTransferEvent(transfer.transferId(), mDestinationId,
                                               transferEventStatus(transfer.status()), transfer.user());
    return transfer.status();
}

TransferStatus SenderDestination::transferStatus(const TransferData& transfer) const {
    w4::MutexLock lock(mStatusLock);
    return transfer.status();
}

// Builds a fresh status from the sub-transfers' sums and replaces the old one at the end. The
// error text has an order of precedence: the connection error, then the first non-empty message of
// a failed sub-transfer, then a generic text.
void computeTransferStatus(TransferData& transfer, u64 now) {
    TransferStatus s;
    s.snapshotTime = now;
    s.errorMessage = transfer.connectionErrorMessage();
    for (const auto& sub : transfer.subTransfers()) {
        // The file stream's, also while a session sends its manifest: its counters carry over
        // restarts and restores, and the totals are the files' from the start, where the
        // manifest stream's would read as a drop to nothing (or "100 % of 0 blocks").
        const SenderTransfer::StreamData& data = sub->fileStreamData();
        // Without a stream a sub-transfer adds nothing to the totals, though its counters still
        // count.
        if (data.stream) {
            s.totalBlocks += data.stream->blockCount();
            s.totalBytes += data.stream->size();
        }
        s.blocksSent += data.blocksSent;
        s.blocksAcked += data.blockState.acknowledgedCount;
        s.blocksRetransmitted += data.blocksRetransmitted;
        s.bytesSent += data.bytesSent;
        s.bytesRecv += data.bytesRecv;
        s.packetsSent += data.packetsSent;
        s.packetsRecv += data.packetsRecv;
        if (sub->state() == SenderTransfer::State_Error && s.errorMessage.empty())
            s.errorMessage = sub->lastErrorMessage();
    }
    // The throughput calculation in computeTransferRates uses the same 256 as a literal; the two
    // have to change together.
    s.blockSize = 256;
    s.scheduleState = transfer.scheduleState();
    s.progressState = transfer.progressState();
    s.times = transfer.times();
    s.priority = transfer.priority();
    s.priorityLane = transfer.lane();
    // Kilobits to bytes per second, a factor of 125: a limit of 800 is reported as 100,000.
    s.sendRateMax = float(transfer.sendRateMax() * 1000.0 * 0.125);
    s.checkpointFrequencySeconds = transfer.checkpointFrequency();
    // Samples of a transfer that is not scheduled are ignored, so its rates stay at their defaults
    // instead of showing past activity.
    if (s.scheduleState == ScheduleState_Scheduled) {
        const TransferRates r = computeTransferRates(transfer, now);
        s.transferSendRate = r.sendRate;
        s.transferDataSendRate = r.dataSendRate;
        s.transferThroughputRate = r.throughputRate;
        s.transferFileReadRate = r.fileReadRate;
        s.transferNetSendRate = r.netSendRate;
    }
    // Makes sure that a failed transfer does not report an empty error.
    if (s.progressState == ProgressState_Error && s.errorMessage.empty())
        s.errorMessage = "internal error";
    // Nothing above computes these flags, so they are carried over from the old status. This must
    // happen before the next line replaces it.
    s.transferFileFlags = std::move(transfer.status().transferFileFlags);
    transfer.status() = std::move(s);
}

// Derives two kinds of rate from the same samples. The send, data and throughput rates divide
// prorated amounts by elapsed time; the read and network rates divide by the time spent on that
// work, which leaves out waiting.
TransferRates computeTransferRates(const TransferData& transfer, u64 now) {
    u64 windowStart = now;
    u64 bytes = 0, dataBytes = 0, blocks = 0, rawBytes = 0, readTime = 0, sendTime = 0;
    using Sample = TransferData::RateSample;
    walkWindow(
        transfer.rateSamples(), now, &windowStart, [](const Sample& s) { return s.startTime; },
        [](const Sample& s) { return s.endTime; },
        [&](const Sample& s, double share, bool partial) {
            bytes += prorated(s.counters[0], share, partial);
            dataBytes += prorated(s.counters[1], share, partial);
            blocks += prorated(s.counters[2], share, partial);
            // Not prorated, since the bytes and the times they are divided by both come from whole
            // samples. A sample of 1000 bytes with a 0.5 share and 200 microseconds of reading
            // adds 500 to bytes, but its read rate is 1000 / 0.0002 = 5,000,000 bytes per second.
            rawBytes += s.counters[0];
            readTime += s.counters[3];
            sendTime += s.counters[4];
        });
    TransferRates r;
    const double seconds = double(now - windowStart) / 1e6;
    if (bytes == 0 || seconds <= 0)
        return r;
    r.sendRate = float(double(bytes) / seconds);
    r.dataSendRate = float(double(dataBytes) / seconds);
    // Counts blocks at their nominal size: 1000 blocks in 0.5 seconds give 512,000 bytes per
    // second, even if the last block of a file is shorter.
    r.throughputRate = float(double(blocks) * 256.0 / seconds);
    // No time recorded means no rate; the field keeps its default and a division by zero is
    // avoided.
    if (readTime)
        r.fileReadRate = float(double(rawBytes) / (double(readTime) / 1e6));
    if (sendTime)
        r.netSendRate = float(double(rawBytes) / (double(sendTime) / 1e6));
    return r;
}

// Decides whether an event is worth posting. snapshotTime is left out because it moves with each
// recomputation and would make nearly every status look changed; transferFileFlags is not compared
// either. Rates are compared exactly, so a slight drift counts as a change. A field added to the
// status triggers events once it is listed here.
bool transferStatusChanged(const TransferStatus& a, const TransferStatus& b) {
    return a.times != b.times || a.scheduleState != b.scheduleState ||
           a.progressState != b.progressState || a.blockSize != b.blockSize ||
           a.priority != b.priority || a.priorityLane != b.priorityLane ||
           a.sendRateMax != b.sendRateMax ||
           a.checkpointFrequencySeconds != b.checkpointFrequencySeconds ||
           a.errorMessage != b.errorMessage || a.transferSendRate != b.transferSendRate ||
           a.transferDataSendRate != b.transferDataSendRate ||
           a.transferThroughputRate != b.transferThroughputRate ||
           a.transferFileReadRate != b.transferFileReadRate ||
           a.transferNetSendRate != b.transferNetSendRate || a.totalBlocks != b.totalBlocks ||
           a.blocksSent != b.blocksSent || a.blocksAcked != b.blocksAcked ||
           a.blocksRetransmitted != b.blocksRetransmitted || a.totalBytes != b.totalBytes ||
           a.bytesSent != b.bytesSent || a.bytesRecv != b.bytesRecv ||
           a.packetsSent != b.packetsSent || a.packetsRecv != b.packetsRecv;
}

} // namespace vq

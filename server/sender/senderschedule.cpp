// vq::Sender: the lane table, the pass budget's division among destinations, lanes and
// transfers, the transfer step and the transfer timeouts.
#include <algorithm>
#include <cerrno>
#include <cmath>

#include "arch/clock.h"
#include "arch/log.h"
#include "server/sender/sender.h"

namespace vq {

// Divides the bytes one send pass may spend, runs the sends, and fails transfers whose destination
// stays disconnected too long. The lane table is a flat list of slots pointing into the
// destination table, so it must be rebuilt before a pass whenever destinations or lane counts
// change. A pass turns its budget into a byte budget for each slot, then walks the slots in
// rotation and spends it in sub-transfer send steps. Shares too small for a packet are remembered
// in the slot for later passes, and unused rate allowance in the transfer.
bool Sender::canSend() {
    if (mQueuedTransferCount <= 0 || !mSocket.isBound() || !destinationReachable())
        return false;
    // A connection error holds back sending for kConnectionErrorMicros; the first call after that
    // clears it, so this query also changes state.
    if (mConnectionError != 0) {
        if (w4::monotonicMicros() - mConnectionErrorTime < kConnectionErrorMicros)
            return false;
        mConnectionError = 0;
    }
    return true;
}

// Slots of one destination stand together in lane order, and destinations follow the iteration
// order of mDestinations. allocateLaneBudgets walks both in step and relies on that. A rebuild
// also forgets held-over bytes.
void Sender::rebuildLanes() {
    size_t total = 0;
    for (const auto& [id, entry] : mDestinations)
        total += entry.destination->laneCount();
    mLanes.clear();
    mLanes.reserve(total);
    for (auto& [id, entry] : mDestinations) {
        for (u32 lane = 0; lane < entry.destination->laneCount(); ++lane)
            mLanes.push_back(LaneSlot{&entry, lane, 0, 0});
    }
}

// When all sub-transfers are finished, the index ends one past the last; sendTransfers then asks
// advanceCursor where to go instead of sending.
Sender::TransferIndex Sender::firstCursor(TransferDataNode* node) {
    TransferIndex index{node, 0};
    if (node == nullptr)
        return index;
    const auto& subs = node->data->subTransfers();
    while (index.subTransfer < subs.size() && subs[index.subTransfer]->isFinished())
        ++index.subTransfer;
    return index;
}

// Works in three steps: a byte cap for each destination from its rate limit, a fair split of the
// budget under those caps, then a split of each grant among the destination's lanes by weight.
void Sender::allocateLaneBudgets(u64 now, u32 totalBytesToSend, u32 maxBytesPerPacket) {
    QV_CHECK_FATAL(mLanes.size() > 0);
    QV_CHECK_FATAL(totalBytesToSend >= maxBytesPerPacket);
    const u32 B = totalBytesToSend;
    const u32 P = maxBytesPerPacket;

    u32 participants = 0;
    for (auto& [id, entry] : mDestinations) {
        entry.grantedBytes = 0;
        entry.capBytes = 0;
        entry.blocked = false;
        const SenderDestination& d = *entry.destination;
        if (!d.confirmed() || d.queuedTransferCount() == 0)
            continue;
        ++participants;
        // A negative rate means no limit. Otherwise the cap is what the rate allows since the last
        // send, within the budget: 10 ms at 1,000,000 bytes per second gives 10,000 bytes.
        const float rateMax = d.sendRateMax();
        if (rateMax >= 0) {
            // In double: a long idle time at a high rate exceeds 32 bits.
            const double allowed =
                std::round(double(now - entry.lastSendTime) * double(rateMax) / 1e6);
            entry.capBytes = u32(std::min(double(B), std::max(0.0, allowed)));
        } else {
            entry.capBytes = B;
        }
    }

    // Each round raises the destinations below their caps by an equal share, then divides what is
    // left among those still below. With 12,000 bytes and caps of 2,000, 12,000 and 12,000, the
    // share of 4,000 grants 2,000, 4,000 and 4,000; the 2,000 left give the last two 1,000 more
    // each. A share that rounds down to zero ends the rounds and can leave a few bytes ungranted.
    if (participants > 0) {
        u64 used = 0;
        u64 share = B / participants;
        while (share > 0) {
            u32 unsaturated = 0;
            for (auto& [id, entry] : mDestinations) {
                if (entry.grantedBytes >= entry.capBytes)
                    continue;
                const u32 raised = u32(std::min<u64>(entry.capBytes, entry.grantedBytes + share));
                used += raised - entry.grantedBytes;
                entry.grantedBytes = raised;
                if (entry.grantedBytes < entry.capBytes)
                    ++unsaturated;
            }
            if (unsaturated == 0)
                break;
            share = (B - std::min<u64>(B, used)) / unsaturated;
        }
    }

    size_t first = 0;
    for (auto& [id, entry] : mDestinations) {
        SenderDestination& d = *entry.destination;
        const u32 laneCount = d.laneCount();
        QV_CHECK_FATAL(first < mLanes.size() && &entry == mLanes[first].destination &&
                       0 == mLanes[first].laneNumber);
        QV_CHECK_FATAL(mLanes.size() >= first + laneCount);
        LaneSlot* slots = &mLanes[first];
        first += laneCount;

        // Idle lanes lose their held-over bytes, so they gather no credit while they have nothing
        // to send.
        if (d.queuedTransferCount() == 0) {
            for (u32 j = 0; j < laneCount; ++j)
                slots[j].byteBudget = slots[j].heldOver = 0;
            continue;
        }
        float weights = 0.0f;
        u32 firstActive = laneCount;
        for (u32 j = 0; j < laneCount; ++j) {
            const LaneQueue& lane = d.lane(j);
            if (!lane.queue.empty() && lane.weight > 0.0f) {
                weights += lane.weight;
                if (firstActive == laneCount)
                    firstActive = j;
            }
        }
        // With no work on a lane of positive weight, a last lane of weight zero gets the whole
        // grant; otherwise that lane gets nothing.
        if (weights == 0.0f) {
            for (u32 j = 0; j < laneCount; ++j)
                slots[j].byteBudget = slots[j].heldOver = 0;
            const LaneQueue& idle = d.lane(laneCount - 1);
            if (idle.weight == 0.0f && !idle.queue.empty())
                slots[laneCount - 1].byteBudget = entry.grantedBytes;
            entry.nextLaneIndex = 0;
            continue;
        }

        // The walk starts at the lane the last pass found to be owed the most, so its packet comes
        // off rest before later lanes' shares are worked out.
        u32 rest = entry.grantedBytes;
        const u64 start = entry.nextLaneIndex;
        entry.nextLaneIndex = 0;
        u32 bestHeldOver = 0;
        u64 used = 0;
        for (u32 i = 0; i < laneCount; ++i) {
            const u32 j = u32((start + i) % laneCount);
            const LaneQueue& lane = d.lane(j);
            LaneSlot& slot = slots[j];
            if (lane.queue.empty() || lane.weight <= 0.0f) {
                slot.byteBudget = slot.heldOver = 0;
                continue;
            }
            // Single precision on purpose: 0.7 of 12,000 must come out as 8,400.
            const float exact = lane.weight / weights * float(rest);
            const u32 b = u32(std::floor(exact));
            if (b >= P) {
                slot.byteBudget = b;
                slot.heldOver = 0;
                used += b;
            } else if (slot.heldOver >= P && rest >= P) {
                // The share is too small, but enough has been saved for one packet. With weights
                // 0.9 and 0.1, a grant of 5,000 and packets of 1,400, the second lane saves 500 in
                // each of three passes. In the fourth it goes first and gets 1,400; the first
                // lane's share of the 3,600 left is 3,240, and the step after the loop adds the
                // last 360.
                slot.byteBudget = P;
                slot.heldOver = 0;
                rest -= P;
                used += P;
            } else {
                // The saved share still counts as used, so it is not handed to another lane and
                // stays unsent in this pass.
                slot.byteBudget = 0;
                slot.heldOver += b;
                used += b;
                if (slot.heldOver >= P && slot.heldOver > bestHeldOver) {
                    bestHeldOver = slot.heldOver;
                    entry.nextLaneIndex = j;
                }
            }
        }
        // What rounding down and the smaller rest left over goes to the lowest-numbered lane with
        // work and positive weight.
        if (entry.grantedBytes > used)
            slots[firstActive].byteBudget += u32(entry.grantedBytes - used);
    }
}

u32 Sender::sendTransfers(u64 now, u32 totalBudget, u32 packetUnit, float roundTripMs) {
    if (totalBudget < packetUnit || mLanes.empty())
        return 0;
    allocateLaneBudgets(now, totalBudget, packetUnit);
    const u32 P = packetUnit;
    const size_t count = mLanes.size();
    const size_t k0 = mCurrentLaneIndex % count;
    u64 total = 0;
    size_t visited = 0;
    bool endStep = false;

    for (size_t i = 0; i < count && !endStep; ++i) {
        visited = i + 1;
        LaneSlot& slot = mLanes[(k0 + i) % count];
        DestinationEntry& entry = *slot.destination;
        if (slot.byteBudget < P || entry.blocked)
            continue;
        SenderDestination& destination = *entry.destination;
        LaneQueue& lane = destination.lane(slot.laneNumber);
        if (lane.queue.empty())
            continue;

        u32 slotSent = 0;
        i64 failure = 0;
        mGrantTransfer = nullptr;
        double grantRate = -1.0;
        TransferIndex cursor = firstCursor(&*lane.queue.begin());
        while (u64(slotSent) + P <= slot.byteBudget) {
            if (cursor.node == nullptr)
                break;
            if (!cursor.valid()) {
                // Every sub-transfer is done: the cursor logic completes or waits for it.
                const TransferIndex next = advanceCursor(cursor, true);
                if (next == cursor)
                    break;
                cursor = next;
                continue;
            }
            TransferData& data = *cursor.node->data;
            TransferData::RateGrant& grant = data.rateGrant();
            if (&data != mGrantTransfer) {
                mGrantTransfer = &data;
                // Turns kilobits per second into bytes per second: 8,000 becomes 1,000,000. A
                // negative rate stays negative and means no limit.
                grantRate = data.sendRateMax() * 1000.0 * 0.125;
                if (grantRate >= 0) {
                    // Unspent allowance carries over once: bytes carried into the last grant count
                    // as spent first, and any of them still unspent lapse. With an allowance of
                    // 5,000 of which 2,000 were carried, sending 500 carries 3,000 on, and sending
                    // 3,000 carries 2,000.
                    u64 carry = 0;
                    if (grant.bytesSinceGrant < grant.carriedOver)
                        carry = grant.allowance - grant.carriedOver;
                    else if (grant.bytesSinceGrant < grant.allowance)
                        carry = grant.allowance - grant.bytesSinceGrant;
                    const bool started = (data.times().validTimes & TransferTime_Start) != 0;
                    const u64 sinceGrant = now - grant.lastGrantTime;
                    // A transfer that has not started is granted a minute's worth of its rate, so
                    // that it can begin at once.
                    const u64 elapsed = started ? sinceGrant : 60000000;
                    // In double: 60 s at the highest rate exceeds 32 bits.
                    const double fresh = std::round(double(elapsed) / 1e6 * grantRate);
                    const double granted = fresh + (sinceGrant < 1000000 ? double(carry) : 0.0);
                    // The grant is left untouched here, so time keeps adding up from the last one.
                    // At 100 kilobits per second, which is 12,500 bytes per second, a packet of
                    // 1,400 bytes is due after 112 ms.
                    if (granted < double(P)) {
                        cursor = advanceCursor(cursor, true);
                        continue;
                    }
                    const u32 allowance =
                        u32(std::min(granted, double(slot.byteBudget - slotSent)));
                    grant.allowance = allowance;
                    // Marks the part above the fresh bytes as carried: 3,000 fresh and 2,000
                    // carried give 5,000, of which 2,000 are marked.
                    grant.carriedOver = double(allowance) > fresh ? u32(allowance - fresh) : 0;
                } else {
                    grant.allowance = 0;
                    grant.carriedOver = 0;
                }
                grant.lastGrantTime = now;
                grant.bytesSinceGrant = 0;
            }
            u32 allowance = slot.byteBudget - slotSent;
            if (grantRate >= 0)
                allowance = std::min(allowance, grant.allowance);

            const i32 sessionId = acquireSession(cursor);
            if (sessionId < 0) {
                cursor = advanceCursor(cursor, false);
                continue;
            }
            w4::ScopedLogContext context(
                transferLogContext(data, slot.laneNumber, cursor.subTransfer, sessionId));
            mTouchedDestinations.insert(entry.destination);
            destination.markTransferChanged(cursor.node->data);
            if (mPassTransfers.empty() || mPassTransfers.back().get() != &data)
                mPassTransfers.push_back(cursor.node->data);

            // Setting the start flag with the first send also ends the minute's head start in the
            // grant above.
            if (data.progressState() == ProgressState_Pending) {
                data.setProgressState(ProgressState_Sending);
                data.times().startTime = now;
                data.times().validTimes |= TransferTime_Start;
                mTelemetry->transferStarted();
            }
            SenderTransfer& sub = cursor.transfer();
            if (sub.state() == SenderTransfer::State_Init)
                sub.beginSending(now);

            bool lastSub = true;
            const auto& subs = data.subTransfers();
            for (u64 k = cursor.subTransfer + 1; k < subs.size(); ++k) {
                if (!subs[k]->isFinished()) {
                    lastSub = false;
                    break;
                }
            }
            const bool last = lastSub && std::next(lane.queue.iterator_to(*cursor.node)) ==
                                             lane.queue.end();
            const SenderTransfer::SendResult result =
                sub.send(mDatagramSender, destination.destinationPublicKey(), u16(sessionId),
                         mStartTime, allowance, roundTripMs, last);
            mNextDueTime = std::min(mNextDueTime, sub.nextDueTime());

            slotSent += result.bytesSent;
            mPassFileBytes += result.fileBytesSent;
            mPassBlocksResent += result.blocksResent - result.blocksResentRefused;
            bool nextTransfer = false;
            if (grantRate >= 0) {
                grant.bytesSinceGrant += result.bytesSent;
                nextTransfer = u64(grant.bytesSinceGrant) + P > grant.allowance;
            }
            data.addRateSample(now, now + 10000);
            if (TransferData::RateSample* sample = data.newestRateSample()) {
                sample->counters[0] += result.bytesSent;
                sample->counters[1] += result.fileBytesSent;
                sample->counters[3] += result.readTime;
                sample->counters[4] += result.sendTime;
            }
            if (result.sendResult < 0) {
                failure = result.sendResult;
                mCounters.sendErrors.fetch_add(1, std::memory_order_relaxed);
                // Quiet failures are tested first, so they do not use up the log throttle.
                if (!isQuietSendFailure(result.sendResult, result.socketError) &&
                    mSendErrorThrottle.allow(w4::monotonicMicros())) {
                    QV_LOG_ERROR("Socket error: %s",
                                 mDatagramSender.resultText(result.sendResult).c_str());
                }
            }
            cursor = advanceCursor(cursor, nextTransfer);
            if (failure < 0)
                break;
        }

        if (slotSent > 0) {
            // Set only when bytes went out, so a destination that sent nothing keeps gathering
            // rate allowance.
            entry.lastSendTime = now;
            destination.recordSend(now, now + 10000, slotSent);
            total += slotSent;
        }
        // These two failures concern one destination: it is blocked on its other lanes while the
        // pass goes on. Any other failure ends the pass.
        if (failure == SecureResult_UnexpectedPeerKey || failure == SecureResult_NoCompatibleCiphers) {
            setDestinationConnectionError(failure == SecureResult_UnexpectedPeerKey
                                              ? ConnectionError_UnexpectedKey
                                              : ConnectionError_NoCiphers,
                                          entry);
            entry.blocked = true;
        } else if (failure < 0) {
            endStep = true;
        }
    }
    // The next pass starts after the last slot visited: with 5 slots, a start at 3 and a stop
    // after 2 visits, it starts at slot 0.
    mCurrentLaneIndex = (k0 + visited) % count;
    mCounters.bytesSent.fetch_add(total, std::memory_order_relaxed);
    return u32(std::min<u64>(total, ~0u));
}

// A timeout runs in two stages. The entry first waits until the transfer has been held for its
// timeout; checkTimeouts then compares the same value with the length of the disconnection. Added
// 10 s after mStartTime with a timeout of 30 s, it is watched from 40 s on and fails once a
// disconnection has lasted 30 s.
void Sender::addTimeout(const TransferData::Ptr& transfer, u64 now) {
    const u64 timeout = transfer->timeout();
    if (timeout == 0)
        return;
    removeTimeouts(transfer.get());
    mWaitingTimeouts.insert(TimeoutEntry{transfer, transfer.get(), now - mStartTime + timeout,
                                         timeout});
}

void Sender::removeTimeouts(const TransferData* transfer) {
    TransferData* key = const_cast<TransferData*>(transfer);
    mWaitingTimeouts.get<ByTransfer>().erase(key);
    mWatchTimeouts.get<ByTransfer>().erase(key);
}

void Sender::checkTimeouts(u64 sinceStart, u64 disconnectedFor) {
    auto& waiting = mWaitingTimeouts.get<ByKey>();
    while (!waiting.empty() && waiting.begin()->key <= sinceStart) {
        TimeoutEntry entry = *waiting.begin();
        waiting.erase(waiting.begin());
        // From here on the key is a length of disconnection, no longer a point in time.
        entry.key = entry.timeout;
        mWatchTimeouts.insert(std::move(entry));
    }
    auto& watch = mWatchTimeouts.get<ByKey>();
    while (!watch.empty() && watch.begin()->key <= disconnectedFor) {
        // The copy keeps the transfer alive once its entry is erased. Erasing first means that a
        // refused failure is logged and not tried again.
        const TransferData::Ptr transfer = watch.begin()->transfer;
        watch.erase(watch.begin());
        std::string transferId;
        const Response failed = failTransferEntry(
            transfer, "Transfer timed-out: destination was disconnected for too long.",
            &transferId);
        if (!failed.success)
            QV_LOG_DEBUG_ERROR("Timed-out transfer not failed: %s", failed.message.c_str());
    }
}

} // namespace vq

// vq::Sender, the request interface: argument checks and lookups on the calling thread, then a
// body posted to the "sender" thread. The destination manager serialises the calls under its
// lock and never waits here for the engine: every method answers at once.
#include "server/sender/sender.h"

#include <algorithm>

#include "arch/clock.h"
#include "arch/log.h"

namespace vq {

namespace {

// Refusals decided by the checks here share ErrorType_OperationFailed, so a caller can tell them
// apart only by the message.
Response refused(const std::string& message) {
    return Response(message, ErrorType_OperationFailed);
}

Response destinationNotFound(const std::string& destinationId) {
    return refused("Destination " + destinationId + " not found.");
}

// Builds an answer that already holds its failure. No RequestData is created and nothing is
// posted, so a refused request leaves the "sender" thread untouched. A failed Outcome can be
// passed as well: its message and code carry over and its value is dropped.
template <typename T>
AsyncResponse<T> asyncFailure(const Response& r) {
    return AsyncResponse<T>(r.message, r.code);
}

} // namespace

// Returns a reference, so a miss needs a null pointer that exists somewhere: one is allocated on
// first use and never freed, which keeps it valid even during static destruction. A hit refers
// into mRequestDestinations and is good only until that entry is erased, so the posted bodies
// capture a copy of the pointer instead.
const SenderDestination::Ptr& Sender::findDestination(const std::string& destinationId) const {
    static const SenderDestination::Ptr* const none = new SenderDestination::Ptr();
    auto it = mRequestDestinations.find(destinationId);
    return it == mRequestDestinations.end() ? *none : it->second;
}

// Fails at two levels: an unknown destination gets the message built here, while an unknown
// transfer passes on whatever the destination's own lookup answers.
Outcome<TransferData::Ptr> Sender::findTransfer(const std::string& destinationId,
                                                const std::string& transferId) const {
    const SenderDestination::Ptr& destination = findDestination(destinationId);
    if (!destination) {
        const Response r = destinationNotFound(destinationId);
        return {r.message, r.code};
    }
    return destination->findTransfer(transferId);
}

AsyncResponse<std::string> Sender::updateConnectionParams(const ConnectionParams& params) {
    // A rate is checked only when its has-flag is set, and zero passes. The first failing check
    // answers: with min and max both -1 the caller sees "Invalid min send rate." No rate is
    // applied unless all three checks pass.
    if (params.hasSendRateMin && params.sendRateMin < 0)
        return asyncFailure<std::string>(refused("Invalid min send rate."));
    if (params.hasSendRateMax && params.sendRateMax < 0)
        return asyncFailure<std::string>(refused("Invalid max send rate."));
    if (params.hasSendRate && params.sendRate < 0)
        return asyncFailure<std::string>(refused("Invalid send rate."));
    auto data = RequestData<std::string>::create();
    // params is copied because the body runs after this call has returned. out is a raw pointer
    // into data, so data must live until the body has run; the other bodies that fill a value rely
    // on the same rule.
    postBody(data, [this, params, out = &data->value]() -> RequestHandlerResult {
        return applyConnectionParams(params, out);
    });
    return AsyncResponse<std::string>(data);
}

// The limit is not checked here. Posting the change keeps this write to mRateController on the
// "sender" thread.
AsyncResponse<void> Sender::setRateLimit(float rateLimit) {
    auto data = RequestData<void>::create();
    postBody(data, [this, rateLimit]() -> RequestHandlerResult {
        mRateController.setLimit(rateLimit);
        return Response();
    });
    return AsyncResponse<void>(data);
}

AsyncResponse<u16> Sender::schedulePing(u16 count) {
    auto data = RequestData<u16>::create();
    postBody(data, [this, count, out = &data->value]() -> RequestHandlerResult {
        // Adds in 32 bits and caps at 65535, so the counter saturates instead of wrapping: 65000
        // pending plus 1000 gives 66000, stored as 65535, where a plain u16 sum would give 464. A
        // count of 0 just reports what is pending.
        mPendingPings = u16(std::min<u32>(u32(mPendingPings) + count, 65535));
        *out = mPendingPings;
        return Response();
    });
    return AsyncResponse<u16>(data);
}

// The destination enters mRequestDestinations before the body is posted, so the next request finds
// it even if the "sender" thread has not run addDestinationEntry yet. The answer covers only the
// duplicate check and the insertion; the result of the posted body is not returned to the caller.
Response Sender::addDestination(const std::string& destinationId, float sendRateMax,
                                const std::string& destinationPublicKey,
                                const SenderDestination::PendingCancels& pendingCancels) {
    if (mRequestDestinations.count(destinationId))
        return refused("Destination " + destinationId + " already exists.");
    SenderDestination::Ptr destination(
        new SenderDestination(destinationId, sendRateMax, destinationPublicKey, pendingCancels));
    mRequestDestinations.emplace(destinationId, destination);
    postBody(RequestData<void>::create(), [this, destination]() -> RequestHandlerResult {
        return addDestinationEntry(destination);
    });
    return Response();
}

Response Sender::removeDestination(const std::string& destinationId) {
    auto it = mRequestDestinations.find(destinationId);
    if (it == mRequestDestinations.end())
        return destinationNotFound(destinationId);
    // The capture copies the pointer out of the map entry, so this has to come before the erase,
    // which invalidates the iterator. Once the entry is gone the id can be added again at once,
    // even while this body is still waiting.
    postBody(RequestData<void>::create(),
             [this, destination = it->second]() -> RequestHandlerResult {
                 return removeDestinationEntry(destination);
             });
    mRequestDestinations.erase(it);
    return Response();
}

// Answered on the calling thread without a post. A null out turns the call into a check that the
// destination exists.
Response Sender::getDestinationSnapshot(const std::string& destinationId,
                                        SenderDestination::Snapshot* out) const {
    const SenderDestination::Ptr& destination = findDestination(destinationId);
    if (!destination)
        return destinationNotFound(destinationId);
    if (out)
        *out = destination->snapshot();
    return Response();
}

// An unknown destination is a failure, not a count of 0, so a caller can tell it from a
// destination with no transfers.
Outcome<u64> Sender::destinationTransferCount(const std::string& destinationId) const {
    const SenderDestination::Ptr& destination = findDestination(destinationId);
    if (!destination) {
        const Response r = destinationNotFound(destinationId);
        return {r.message, r.code};
    }
    return u64(destination->transferCount());
}

AsyncResponse<float> Sender::setSendRateMax(const std::string& destinationId, float rate) {
    const SenderDestination::Ptr& destination = findDestination(destinationId);
    if (!destination)
        return asyncFailure<float>(destinationNotFound(destinationId));
    auto data = RequestData<float>::create();
    // Captures its own copy of the pointer, not the reference into the map, so a removeDestination
    // before the body runs does not leave it dangling. The answer is read back from the
    // destination after the change and so shows the rate it actually holds.
    postBody(data, [destination, rate, out = &data->value]() -> RequestHandlerResult {
        destination->setSendRateMax(rate);
        *out = destination->sendRateMax();
        return Response();
    });
    return AsyncResponse<float>(data);
}

AsyncResponse<SenderDestination::Lanes> Sender::setPriorityLanes(
    const std::string& destinationId, const std::vector<PriorityLane>& lanes) {
    const SenderDestination::Ptr& destination = findDestination(destinationId);
    if (!destination)
        return asyncFailure<SenderDestination::Lanes>(destinationNotFound(destinationId));
    auto data = RequestData<SenderDestination::Lanes>::create();
    postBody(data, [this, destination, lanes, out = &data->value]() -> RequestHandlerResult {
        // The lanes are rebuilt only when the destination accepted the new set; otherwise its
        // refusal goes back to the caller as it is. Both steps stay in one body so that they run
        // together on the "sender" thread.
        const Response installed = destination->setPriorityLanes(lanes, out);
        if (installed.success)
            rebuildLanes();
        return installed;
    });
    return AsyncResponse<SenderDestination::Lanes>(data);
}

// Runs wholly on the calling thread and posts nothing. Scheduling is a separate step, which
// resumeTransfer posts.
Response Sender::addTransfer(const TransferRequest& request,
                             SenderDestination::TransferSource source,
                             const w4::JsonNode* savedState) {
    const SenderDestination::Ptr& destination = findDestination(request.destinationId);
    if (!destination)
        return destinationNotFound(request.destinationId);
    Outcome<TransferData::Ptr> created = destination->createTransfer(request, std::move(source));
    if (!created.success)
        return Response(created.message, created.code);
    const TransferData::Ptr& transfer = created.value;

    // The time of day that goes with the monotonic request time: the wall clock, moved back by
    // what passed on the monotonic clock since that reading.
    const u64 monotonic = w4::monotonicMicros();
    const u64 wall = w4::wallClockMicros();
    const u64 later = w4::monotonicMicros();
    TransferTimes& times = transfer->times();
    times.requestTime = monotonic;
    times.requestTimeOfDay = wall - (later - monotonic);
    // Set once both halves of the request time are filled in. deleteTransfer relies on this bit
    // before it converts an end time to a time of day.
    times.validTimes |= TransferTime_Request;
    transfer->markChanged();

    // Null means there is no state to restore. If restoring fails, the transfer created above is
    // taken out again, so no half-restored record stays under its id. The status is computed
    // afterwards so that it reflects the restored state.
    if (savedState && !transfer->readJson(*savedState)) {
        (void)destination->removeTransfer(transfer->transferId());
        return refused("Failed to restore transfer state.");
    }
    (void)destination->updateTransferStatus(*transfer, 0);
    return Response();
}

AsyncResponse<std::string> Sender::suspendTransfer(const std::string& destinationId,
                                                   const std::string& transferId) {
    Outcome<TransferData::Ptr> found = findTransfer(destinationId, transferId);
    if (!found.success)
        return asyncFailure<std::string>(found);
    auto data = RequestData<std::string>::create();
    // The body holds its own pointer to the transfer, so the record stays reachable if it is
    // removed from its destination before the body runs. Whether it can be suspended is left to
    // suspendTransferEntry.
    postBody(data, [this, transfer = found.value, out = &data->value]() -> RequestHandlerResult {
        return suspendTransferEntry(transfer, out);
    });
    return AsyncResponse<std::string>(data);
}

// The schedule state leaves Suspended on the calling thread, before the body is posted. A second
// resume arriving before the body has run is therefore refused with "Transfer not suspended.", and
// deleteTransfer answers "Transfer still in use."
AsyncResponse<std::string> Sender::resumeTransfer(const std::string& destinationId,
                                                  const std::string& transferId,
                                                  bool resumedAfterSuspension) {
    Outcome<TransferData::Ptr> found = findTransfer(destinationId, transferId);
    if (!found.success)
        return asyncFailure<std::string>(found);
    const TransferData::Ptr& transfer = found.value;
    if (transfer->scheduleState() != ScheduleState_Suspended)
        return asyncFailure<std::string>(refused("Transfer not suspended."));
    // Being suspended is not enough, since a finished transfer can be in that state too; the
    // progress state tells the two apart.
    const u32 progress = transfer->progressState();
    if (progress == ProgressState_Complete || progress == ProgressState_Error)
        return asyncFailure<std::string>(refused("Cannot resume a transfer that has completed."));
    // The changed flag belongs to the engine's thread: the body marks it when it queues.
    (void)transfer->exchangeScheduleState(ScheduleState_ToSchedule);
    (void)findDestination(destinationId)->updateTransferStatus(*transfer, 0);
    auto data = RequestData<std::string>::create();
    postBody(data, [this, transfer, resumedAfterSuspension,
                    out = &data->value]() -> RequestHandlerResult {
        return scheduleTransfer(transfer, resumedAfterSuspension, out);
    });
    return AsyncResponse<std::string>(data);
}

AsyncResponse<std::string> Sender::failTransfer(const std::string& destinationId,
                                                const std::string& transferId,
                                                const std::string& message) {
    Outcome<TransferData::Ptr> found = findTransfer(destinationId, transferId);
    if (!found.success)
        return asyncFailure<std::string>(found);
    const TransferData::Ptr& transfer = found.value;
    auto data = RequestData<std::string>::create();
    // The path is chosen from the state seen on the calling thread. Only the suspended path tests
    // here for a finished transfer; the other leaves its decisions to failTransferEntry.
    if (transfer->scheduleState() == ScheduleState_Suspended) {
        const u32 progress = transfer->progressState();
        if (progress == ProgressState_Complete || progress == ProgressState_Error)
            return asyncFailure<std::string>(refused("Cannot fail a transfer that has completed."));
        // In no lane, but the failure sends cancel lists on the engine's socket and changes
        // the destination's state: it runs on the engine's thread like the queued case.
        postBody(data, [this, transfer, message, out = &data->value]() -> RequestHandlerResult {
            return failSuspendedTransfer(transfer, message, out);
        });
        return AsyncResponse<std::string>(data);
    }
    postBody(data, [this, transfer, message, out = &data->value]() -> RequestHandlerResult {
        return failTransferEntry(transfer, message, out);
    });
    return AsyncResponse<std::string>(data);
}

AsyncResponse<std::string> Sender::setTransferPriority(const std::string& destinationId,
                                                       const std::string& transferId,
                                                       bool setPriority, u32 priority,
                                                       bool setLane, const std::string& laneName) {
    Outcome<TransferData::Ptr> found = findTransfer(destinationId, transferId);
    if (!found.success)
        return asyncFailure<std::string>(found);
    auto data = RequestData<std::string>::create();
    postBody(data, [this, transfer = found.value, setPriority, priority, setLane, laneName,
                    out = &data->value]() -> RequestHandlerResult {
        // Goes through the transfer's own destination, not the request map, so no lookup is needed
        // on the "sender" thread. On failure the body ends early, with no progress logged and no
        // id written to out.
        const Response changed = transfer->destination()->changeTransferPriority(
            transfer, setPriority, priority, setLane, laneName);
        if (!changed.success)
            return changed;
        logProgress(true);
        *out = transfer->transferId();
        return Response();
    });
    return AsyncResponse<std::string>(data);
}

AsyncResponse<float> Sender::setTransferSendRateMax(const std::string& destinationId,
                                                    const std::string& transferId, float rate) {
    Outcome<TransferData::Ptr> found = findTransfer(destinationId, transferId);
    if (!found.success)
        return asyncFailure<float>(found);
    auto data = RequestData<float>::create();
    postBody(data, [this, transfer = found.value, rate,
                    out = &data->value]() -> RequestHandlerResult {
        const float bytes = SenderDestination::clampSendRate(rate);
        // The request is in bytes per second and the transfer stores kilobits: 125000 becomes
        // 125000 * 8 / 1000 = 1000. The answer converts back, 1000 * 1000 * 0.125 = 125000, from
        // the stored value, so the caller sees the rate after clamping.
        const double kbps = double(bytes) * 8.0 / 1000.0;
        if (kbps != transfer->sendRateMax())
            transfer->setSendRateMax(kbps);
        // Marked even when the rate was already the same, so each such request that runs flags the
        // transfer as changed.
        transfer->destination()->markTransferChanged(transfer);
        logProgress(true);
        *out = float(transfer->sendRateMax() * 1000.0 * 0.125);
        return Response();
    });
    return AsyncResponse<float>(data);
}

Response Sender::getTransferStatus(const std::string& destinationId,
                                   const std::string& transferId, TransferStatus* out,
                                   bool withFileFlags) {
    Outcome<TransferData::Ptr> found = findTransfer(destinationId, transferId);
    if (!found.success)
        return found;
    if (!out)
        return Response();
    const TransferData::Ptr& transfer = found.value;
    // Dereferenced without a test because findTransfer has just found this destination, and
    // nothing in between erases the entry.
    SenderDestination& destination = *findDestination(destinationId);
    // Outside Suspended the engine may be working on the record, so this only reads the status.
    // File flags are then left empty, whatever withFileFlags says.
    if (transfer->scheduleState() != ScheduleState_Suspended) {
        *out = destination.transferStatus(*transfer);
        out->transferFileFlags.clear();
        return Response();
    }
    // In no lane the engine's thread leaves the record alone: recompute it here, publishing
    // the change.
    *out = destination.updateTransferStatus(*transfer, 1);
    out->transferFileFlags.clear();
    SubTransferHandler* handler = transfer->handler();
    // File flags are reported only for a complete transfer that has files, at least one
    // sub-transfer, and a handler that merges flags. The empty() test must come before back() is
    // called.
    if (withFileFlags && transfer->progressState() == ProgressState_Complete &&
        transfer->fileCount() > 0 && handler && (handler->flags() & SubTransferFlag_MergeFileFlags) &&
        !transfer->subTransfers().empty()) {
        std::vector<u32> flags = transfer->subTransfers().back()->fileFlagWords();
        // The flags must hold one word per file to be usable by index. With 3 files and 2 words
        // the list stays empty, a debug error is logged and the call still succeeds.
        if (flags.size() == transfer->fileCount())
            out->transferFileFlags = std::move(flags);
        else
            QV_LOG_DEBUG_ERROR("Completion sub-transfer file count does not match overall file count.");
    }
    return Response();
}

AsyncResponse<void> Sender::markTransferChanged(const std::string& destinationId,
                                                const std::string& transferId) {
    Outcome<TransferData::Ptr> found = findTransfer(destinationId, transferId);
    if (!found.success)
        return asyncFailure<void>(found);
    auto data = RequestData<void>::create();
    postBody(data, [transfer = found.value]() -> RequestHandlerResult {
        transfer->markChanged();
        return Response();
    });
    return AsyncResponse<void>(data);
}

// jsonOut and latch are passed on as raw pointers, so both must stay alive until the body has run.
// When the lookup fails no body is posted and the latch is not touched, so the caller must check
// the answer before waiting on it.
AsyncResponse<void> Sender::serializeTransfer(const TransferRequest& request, std::string* jsonOut,
                                              w4::CountdownLatch* latch) {
    Outcome<TransferData::Ptr> found = findTransfer(request.destinationId, request.transferId);
    if (!found.success)
        return asyncFailure<void>(found);
    auto data = RequestData<void>::create();
    postBody(data, [this, transfer = found.value, request, jsonOut,
                    latch]() -> RequestHandlerResult {
        return serializeTransferEntry(transfer, request, jsonOut, latch);
    });
    return AsyncResponse<void>(data);
}

// Has three outcomes: a failure when the transfer is unknown or not suspended, false when
// onlyIfOld keeps it, and true once it is removed. Removal happens on the calling thread, so true
// does not mean the cancel notice has been sent.
Outcome<bool> Sender::deleteTransfer(const std::string& destinationId,
                                     const std::string& transferId, bool onlyIfOld, u64 now,
                                     u64 ageLimit) {
    Outcome<TransferData::Ptr> found = findTransfer(destinationId, transferId);
    if (!found.success)
        return {found.message, found.code};
    const TransferData::Ptr transfer = found.value;
    if (transfer->scheduleState() != ScheduleState_Suspended)
        return {"Transfer still in use.", ErrorType_OperationFailed};
    const u32 progress = transfer->progressState();
    const bool finished = progress == ProgressState_Complete || progress == ProgressState_Error;
    if (onlyIfOld) {
        // The end time of day needs both the end time and the request pair that anchors it.
        const TransferTimes& times = transfer->times();
        constexpr u32 anchored = TransferTime_Request | TransferTime_End;
        if (!finished || (times.validTimes & anchored) != anchored)
            return false;
        const u64 endOfDay = times.wallClockOf(times.endTime);
        // The first test keeps the unsigned subtraction from wrapping: with an end at 1000 and now
        // at 900, the difference would be huge and look old. The limit itself still counts as
        // young: with ageLimit 100, now at 1100 keeps the transfer and 1101 lets it go.
        if (now <= endOfDay || now - endOfDay <= ageLimit)
            return false;
    }
    if (!transfer->destination()->removeTransfer(transferId))
        return {"Transfer not found.", ErrorType_OperationFailed};
    // The cancel notice goes out on the engine's socket, in its sequence of datagrams.
    postBody(RequestData<void>::create(), [this, transfer, finished]() -> RequestHandlerResult {
        // finished was read before the removal and is captured by value, so the notice is based on
        // the state in which the transfer was deleted.
        cancelDeletedTransfer(transfer, finished);
        return Response();
    });
    return true;
}

} // namespace vq

// vq::Sender, the bodies that requests run on the "sender" thread: connection parameters,
// adding and removing a destination, scheduling, suspending and failing a transfer, and
// serializing it for the save.
#include "server/sender/sender.h"

#include "arch/clock.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "arch/thread.h"
#include "server/events/eventlog.h"
#include "server/events/triggermanager.h"
#include "server/sender/ratebalancer.h"

namespace vq {

namespace {

Response refused(const std::string& message) {
    return Response(message, ErrorType_OperationFailed);
}

// Posts nothing when there is no event log or it isn't running, so callers need no check of their
// own. The wall time goes out as given: callers convert a monotonic time with wallClockOf first.
void postTransferTimeEvent(const char* name, const char* timeKey, const TransferData& transfer,
                           u64 wallTime) {
    EventLog* log = EventLog::sEventLog;
    if (!log || !log->isRunning())
        return;
    log->postEvent(EventRecord(name, transfer.user(),
                               {EventField::string("transferId", transfer.transferId()),
                                EventField::unsignedInteger(timeKey, wallTime)}));
}

} // namespace

// Applies the settings whose has-flag is set, one after the other and without rollback. The method
// is the one value that can be refused. As it comes last, the settings before it are in force by
// then, and the connection id isn't written.
Response Sender::applyConnectionParams(const ConnectionParams& params,
                                       std::string* connectionIdOut) {
    if (params.hasRateControl) {
        const bool was = mRateController.enabled();
        mRateController.setEnabled(params.rateControlEnabled);
        if (was != params.rateControlEnabled)
            QV_LOG_DEBUG_INFO("Rate controller: %s",
                              params.rateControlEnabled ? "enabling" : "disabling");
    }
    if (params.hasSendRateMin) {
        // The old value is read before the change. The new one is read back from the controller
        // instead of taken from the request, so the log shows what is in force.
        const float was = mRateController.minRate();
        mRateController.setMinRate(params.sendRateMin);
        QV_LOG_DEBUG_INFO("Min rate change: %.2f->%.2f bytes/sec", double(was),
                          double(mRateController.minRate()));
    }
    if (params.hasSendRateMax) {
        const float was = mRateController.maxRate();
        mRateController.setMaxRate(params.sendRateMax);
        QV_LOG_DEBUG_INFO("Max rate change: %.2f->%.2f bytes/sec", double(was),
                          double(mRateController.maxRate()));
        // A new maximum also asks for a rebalance; the other settings here leave that flag alone.
        mRebalanceRequested = true;
    }
    if (params.hasSendRate) {
        const float was = mRateController.rate();
        mRateController.setUserRate(params.sendRate);
        QV_LOG_DEBUG_INFO("Rate change: user defined: %.2f->%.2f [clamped from %.2f] bytes/sec",
                          double(was), double(mRateController.rate()), double(params.sendRate));
    }
    if (params.hasRateControlMethod) {
        // Valid methods run from 0 to METHOD_COUNT - 1. The test stands before setMethod so that
        // an unknown number doesn't reach the controller.
        if (params.rateControlMethod >= RateController::METHOD_COUNT)
            return refused("Given rate control method does not exist.");
        mRateController.setMethod(params.rateControlMethod);
        QV_LOG_DEBUG_INFO("Setting rate control algorithm to: %u", params.rateControlMethod);
    }
    if (connectionIdOut)
        *connectionIdOut = mConnectionId;
    return Response();
}

// Registers a destination and rebuilds the lanes. If the id is already registered, emplace keeps
// the existing entry.
Response Sender::addDestinationEntry(const SenderDestination::Ptr& destination) {
    DestinationEntry entry;
    entry.destination = destination;
    // Dated back to before the engine's start, so a new destination counts as one that last sent
    // long ago, not as one that has just sent.
    entry.lastSendTime = mStartTime - kDestinationAddedAgoMicros;
    mDestinations.emplace(destination->destinationId(), std::move(entry));
    rebuildLanes();
    // With no public key to compare, or on a plain socket, there is nothing to wait for and the
    // destination is confirmed at once. Otherwise a ping response or a session packet that passes
    // the key comparison confirms it later.
    if (destination->destinationPublicKey().empty() || !mSocket.isSecure())
        destination->setConfirmed();
    return Response();
}

Response Sender::removeDestinationEntry(const SenderDestination::Ptr& destination) {
    // Transfers still queued would otherwise stay in lanes that no slot reaches any more,
    // counted as queued for good; they end suspended, as a suspend request would leave them.
    auto found = mDestinations.find(destination->destinationId());
    // The pointer is compared as well as the id: if another object is registered under the same id
    // by now, its queue and entry must stay untouched.
    if (found != mDestinations.end() && found->second.destination == destination) {
        for (u32 lane = 0; lane < destination->laneCount(); ++lane) {
            TransferDataNodeTree& queue = destination->lane(lane).queue;
            // The loop takes the first node anew each time and relies on finishTransfer to unlink
            // it. The iterator found is used again below, so the entry must still be in the map
            // after these calls.
            while (!queue.empty())
                (void)finishTransfer(&*queue.begin(), SenderDestination::Cancel_Suspended);
        }
    }
    mTouchedDestinations.erase(destination);
    if (found != mDestinations.end() && found->second.destination == destination)
        mDestinations.erase(found);
    // Rebuilt after the erase, so that the new lanes no longer include this destination.
    rebuildLanes();

    TriggerManager& triggers = TriggerManager::instance();
    TriggerRequest* request = makeTriggerRequest("send.destinationDeleted");
    TriggerRequest::addArguments(request, destination->destinationId(),
                                 mDestinationAddress.toString(), mLocalAddress.toString());
    triggers.post(request);
    return Response();
}

// Moves a transfer from "to be scheduled" into its lane. A refusal by the first check changes
// nothing; the failures after it leave the transfer suspended. Once enqueueTransfer has succeeded,
// no later step can fail.
Response Sender::scheduleTransfer(const TransferData::Ptr& transfer, bool resumedAfterSuspension,
                                  std::string* transferIdOut) {
    const u32 progress = transfer->progressState();
    // This also stops a second request for the same transfer: the first one has set Scheduled, so
    // the second is refused and no second node is queued.
    if (transfer->scheduleState() != ScheduleState_ToSchedule ||
        progress == ProgressState_Complete || progress == ProgressState_Error)
        return refused("Transfer is not eligible for scheduling.");
    transfer->setErrorMessage("");

    // The sub-transfers are restarted before anything is queued, so one that ends in the error
    // state stops the transfer while there is no node to unlink.
    for (const auto& sub : transfer->subTransfers()) {
        sub->restart();
        if (sub->state() == SenderTransfer::State_Error) {
            failUnqueuedTransfer(transfer, SenderDestination::Cancel_Failed);
            // In no lane: left in "to be scheduled" it could be neither resumed nor deleted.
            transfer->setScheduleState(ScheduleState_Suspended);
            return refused("Transfer failed to resume.");
        }
    }

    SenderDestination& destination = *transfer->destination();
    // Queued before the queue time, the telemetry and the count are touched, so a refusal leaves
    // none of them to undo.
    const Response queued = destination.enqueueTransfer(transfer);
    if (!queued.success) {
        // The queue's own message becomes the transfer's error text, and the caller gets the same
        // response.
        transfer->setErrorMessage(queued.message);
        failUnqueuedTransfer(transfer, SenderDestination::Cancel_Failed);
        transfer->setScheduleState(ScheduleState_Suspended);
        return queued;
    }

    const u64 now = w4::monotonicMicros();
    TransferTimes& times = transfer->times();
    // Holds for the first scheduling only. A transfer that is suspended and resumed keeps its
    // first queue time and isn't counted again in the telemetry.
    if (!(times.validTimes & TransferTime_Queue)) {
        times.queueTime = now;
        times.validTimes |= TransferTime_Queue;
        transfer->markChanged();
        countQueuedTransfer(*transfer);
    }
    // The exchange returns the previous state, so the transfer is marked as changed only when the
    // state really moved.
    if (transfer->exchangeScheduleState(ScheduleState_Scheduled) != ScheduleState_Scheduled)
        transfer->markChanged();
    ++mQueuedTransferCount;
    // A timeout of 0 means that none is set.
    if (transfer->timeout() > 0)
        addTimeout(transfer, now);
    if (mRateBalancer)
        mRateBalancer->addSender(this);
    logProgress(true);
    postTransferTimeEvent("transferResumed", "resumeTime", *transfer,
                          times.wallClockOf(times.queueTime));
    if (resumedAfterSuspension)
        mTelemetry->transferResumed();
    if (transferIdOut)
        *transferIdOut = transfer->transferId();
    return Response();
}

// Reports one transfer to the telemetry between a begin and an end call. For a sub-transfer whose
// read manifest lists 3 files and whose write manifest has 1 empty file and 2 empty directories,
// that makes one manifest, four files (one of size 0) and two path records.
void Sender::countQueuedTransfer(const TransferData& transfer) {
    mTelemetry->beginQueuedTransfer();
    for (const auto& sub : transfer.subTransfers()) {
        const Manifest& manifest = sub->readManifest();
        mTelemetry->addQueuedManifest(manifest.size());
        for (const Manifest::FileEntry& file : manifest.fileList())
            mTelemetry->addQueuedFile(file.size);
        // Empty files and directories travel only in the manifest the receiver writes from.
        const Manifest& written = sub->writeManifest();
        for (size_t i = 0; i < written.emptyFiles().size(); ++i)
            mTelemetry->addQueuedFile(0);
        for (size_t i = 0; i < written.emptyDirs().size(); ++i)
            mTelemetry->addQueuedPathRecord();
    }
    mTelemetry->endQueuedTransfer();
}

// Takes a scheduled transfer out of its lane. Suspending one that is already suspended succeeds
// without a second event or cancel notice, so the request can be repeated.
Response Sender::suspendTransferEntry(const TransferData::Ptr& transfer,
                                      std::string* transferIdOut) {
    const u32 state = transfer->scheduleState();
    if (state == ScheduleState_Suspended) {
        if (transferIdOut)
            *transferIdOut = transfer->transferId();
        return Response();
    }
    if (state != ScheduleState_Scheduled)
        return refused("Transfer is not eligible for unscheduling");
    SenderDestination& destination = *transfer->destination();
    // Two ways to fail: the lookup itself, whose response is passed on, and a lookup that succeeds
    // with a null node, which means that the transfer is in no lane.
    const Outcome<TransferDataNode*> node = destination.findQueuedNode(*transfer);
    if (!node.success)
        return node;
    if (!node.value)
        return refused("Transfer is not eligible for unscheduling");
    (void)finishTransfer(node.value, SenderDestination::Cancel_Suspended);
    // Finishing may free the node, so from here on the code uses the transfer and leaves
    // node.value alone.
    const u64 now = w4::monotonicMicros();
    postTransferTimeEvent("transferSuspended", "suspendTime", *transfer,
                          transfer->times().wallClockOf(now));
    logProgress(true);
    if (transferIdOut)
        *transferIdOut = transfer->transferId();
    return Response();
}

// Fails a transfer that sits in a lane; one without a node is refused. failSuspendedTransfer
// handles those outside the lanes and comes here when the transfer has been queued again.
Response Sender::failTransferEntry(const TransferData::Ptr& transfer, const std::string& message,
                                   std::string* transferIdOut) {
    SenderDestination& destination = *transfer->destination();
    const Outcome<TransferDataNode*> node = destination.findQueuedNode(*transfer);
    if (!node.success)
        return node;
    if (!node.value)
        return refused("Could not fail transfer: transfer no longer scheduled.");
    // A transfer already in the error state keeps its first message. Otherwise a message such as
    // "disk full" is stored as "Transfer failed: disk full".
    if (transfer->progressState() != ProgressState_Error) {
        transfer->setErrorMessage("Transfer failed: " + message);
        // Failed for good: finished as an error, so it can no longer be resumed.
        transfer->setProgressState(ProgressState_Error);
    }
    (void)finishTransfer(node.value, SenderDestination::Cancel_FailedOnRequest);
    if (transferIdOut)
        *transferIdOut = transfer->transferId();
    return Response();
}

Response Sender::failSuspendedTransfer(const TransferData::Ptr& transfer,
                                       const std::string& message, std::string* transferIdOut) {
    const u32 progress = transfer->progressState();
    // A finished transfer keeps its result: neither a completed nor a failed one is given a new
    // error.
    if (progress == ProgressState_Complete || progress == ProgressState_Error)
        return refused("Cannot fail a transfer that has completed.");
    // Queued again since the request was checked: fail it in its lane.
    if (transfer->scheduleState() == ScheduleState_Scheduled)
        return failTransferEntry(transfer, message, transferIdOut);
    {
        // Other threads copy statuses under this lock. It is released before failUnqueuedTransfer
        // runs, because none of the destination's locks may be held while another is taken.
        w4::MutexLock lock(transfer->destination()->statusLock());
        transfer->setErrorMessage("Transfer failed: " + message);
    }
    failUnqueuedTransfer(transfer, SenderDestination::Cancel_FailedOnRequest);
    // A resume checked before this ran finds the transfer suspended and refuses.
    if (transfer->exchangeScheduleState(ScheduleState_Suspended) != ScheduleState_Suspended)
        transfer->markChanged();
    if (transferIdOut)
        *transferIdOut = transfer->transferId();
    return Response();
}

// Tells the receiving server about a deleted transfer. A finished one needs no more than the
// notice, which is recorded and sent at once. An unfinished one is first given an error text and
// then failed with the same cancel code.
void Sender::cancelDeletedTransfer(const TransferData::Ptr& transfer, bool finished) {
    if (finished) {
        transfer->destination()->addPendingCancel(transfer->transferId(),
                                                  SenderDestination::Cancel_Deleted);
        sendCancelList(w4::monotonicMicros(), SenderDestination::Cancel_Deleted);
        return;
    }
    {
        w4::MutexLock lock(transfer->destination()->statusLock());
        transfer->setErrorMessage("Transfer failed: cancelled by user.");
    }
    failUnqueuedTransfer(transfer, SenderDestination::Cancel_Deleted);
}

// Writes the transfer as JSON for a caller that may be waiting on the latch. If nothing was
// written, the caller's string keeps its old content.
Response Sender::serializeTransferEntry(const TransferData::Ptr& transfer,
                                        const TransferRequest& expected, std::string* jsonOut,
                                        w4::CountdownLatch* latch) {
    w4::json::Writer writer;
    const bool written = transfer->writeJson(writer, expected);
    if (written && jsonOut && writer.getSize() > 0)
        *jsonOut = writer.getString();
    // Counted down on failure too, or the waiting thread would hang. It comes after the string is
    // filled, and the string isn't touched again, since the waiter may use it from this moment.
    if (latch)
        latch->countDown();
    if (!written)
        return refused("Failed to serialize transfer data");
    return Response();
}

} // namespace vq

// vq::Sender, completion and progress: moving the cursor on (where completion is detected),
// finishing a transfer, failing one that is in no lane, connection errors of one destination,
// cancel lists of one kind, and the progress log. All of it runs on the "sender" thread.
#include "server/sender/sender.h"

#include <cinttypes>
#include <cstring>

#include "arch/audit.h"
#include "arch/clock.h"
#include "arch/log.h"
#include "arch/socket.h"
#include "server/events/eventlog.h"
#include "server/net/protocol.h"
#include "server/sender/ratebalancer.h"
#include "server/sender/transfercontext.h"

namespace vq {

namespace {

// The id a receiver knows the transfer by: the one its first manifest carries.
const std::string& receiverTransferId(const TransferData& transfer) {
    // Backs the returned reference for a transfer without sub-transfers. Both callers test for the
    // empty id and then add no cancel under it.
    static const std::string none;
    const auto& subs = transfer.subTransfers();
    return subs.empty() ? none : subs.front()->writeManifest().transferId();
}

// The callers set the final progress state first, so that an end time goes with a transfer that
// completed or failed. A suspended transfer never gets here from finishTransfer and keeps its end
// time unset.
void markEnded(TransferData& transfer, u64 now) {
    transfer.times().endTime = now;
    transfer.times().validTimes |= TransferTime_End;
    transfer.markChanged();
}

} // namespace

// The pointers left in carried lead into cancels, so the caller must keep that set alive and
// unchanged while it uses them. Ids that did not fit are not reported, which lets the caller keep
// them pending for a later list.
u32 Sender::buildCancelList(u8* out, u8 version, u32 timeValue, u8 kind,
                            const std::string& destinationId,
                            const SenderDestination::PendingCancels& cancels,
                            std::vector<const std::string*>* carried) {
    carried->clear();
    // Header, kind, the destination id with its NUL, then whole ids while the datagram stays
    // under PingMaxSize bytes.
    u32 size = PacketHeaderSize + 1 + u32(destinationId.size()) + 1;
    // Cannot overflow: size counts these entries plus the header part and is held below
    // PingMaxSize, so entriesLength stays smaller still.
    u8 entries[PingMaxSize];
    u32 entriesLength = 0;
    for (const SenderDestination::PendingCancelInfo& c : cancels) {
        if (c.code != kind)
            continue;
        // The extra byte is the NUL that c_str() supplies; it is copied along and separates one id
        // from the next.
        const u32 add = u32(c.transferId.size()) + 1;
        // Stops at the first id that does not fit instead of trying shorter ones behind it, which
        // keeps the set's order. A datagram of exactly PingMaxSize bytes is already too long.
        if (size + add >= PingMaxSize)
            break;
        std::memcpy(entries + entriesLength, c.transferId.c_str(), add);
        entriesLength += add;
        size += add;
        carried->push_back(&c.transferId);
    }
    if (entriesLength == 0)
        return 0;
    return writePing(out, version, timeValue, kind, destinationId.c_str(), entries,
                     entriesLength);
}

// Calls advanceCursor, which settles its own results through here again, so one call can finish
// several transfers in a row before it returns. An empty cursor, meaning no further node, passes
// through unchanged.
Sender::TransferIndex Sender::settleCursor(TransferIndex cursor) {
    // A cursor past its transfer's last sub-transfer is what firstCursor gives for a transfer
    // whose sub-transfers have all finished: advanceCursor completes or extends it.
    if (cursor.node && !cursor.valid())
        return advanceCursor(cursor, false);
    return cursor;
}

// The node must still be linked in the lane its laneIndex names, because iterator_to works on the
// linked node itself. After finishTransfer has dequeued it, use the cursor that finishTransfer
// returns instead. The walk does not wrap round at the end of the lane.
Sender::TransferIndex Sender::nextNodeCursor(TransferDataNode* node) {
    SenderDestination* destination = node->data->destination();
    TransferDataNodeTree& queue = destination->lane(node->laneIndex).queue;
    auto it = queue.iterator_to(*node);
    ++it;
    if (it == queue.end())
        return {};
    return settleCursor(firstCursor(&*it));
}

// First accounts for the sub-transfer under the cursor, which may finish the whole transfer, then
// picks the next position: a later unfinished sub-transfer, one the handler has just added, or the
// next node in the lane. With nextTransfer set, the rest of this transfer is passed over but
// completion and failure are still handled. The node may be gone on return, so the caller must go
// on with the returned cursor.
Sender::TransferIndex Sender::advanceCursor(const TransferIndex& cursor, bool nextTransfer) {
    TransferDataNode* node = cursor.node;
    if (!node)
        return {};
    // Finishing drops the lane's reference; the record must outlive this call.
    const TransferData::Ptr transfer = node->data;
    // A reference, not a copy: the handler call below may add sub-transfers, and the later size
    // comparisons have to see them.
    const auto& subs = transfer->subTransfers();
    const u64 now = w4::monotonicMicros();

    if (cursor.subTransfer < subs.size()) {
        SenderTransfer& sub = *subs[cursor.subTransfer];
        if (sub.state() == SenderTransfer::State_Complete) {
            // Runs each time a cursor on a completed sub-transfer is passed in, so each completion
            // must come through here once; a second pass would push the count beyond the real
            // number. With three sub-transfers, the third completion makes the count 3 and
            // finishes the transfer, unless signalOnComplete asks for the handler first.
            transfer->setCompletedTransferCount(transfer->completedTransferCount() + 1);
            // A restart that found the set unfinished would send it whole again: the receiver
            // has moved its files into place and keeps no part of it to resume from.
            transfer->markChanged();
            if (mTransferContext)
                mTransferContext->receiverStateChanged(transfer->transferId());
            if (transfer->completedTransferCount() == subs.size() &&
                !transfer->signalOnComplete()) {
                transfer->setProgressState(ProgressState_Complete);
                const TransferIndex next = finishTransfer(node, 0);
                refreshSnapshot(now);
                return settleCursor(next);
            }
            // The transfer goes on, so just this sub-transfer's session is given up. The finishing
            // paths leave this to finishTransfer, which releases all that the node still holds.
            releaseSession(cursor);
        } else if (sub.state() == SenderTransfer::State_Error) {
            // One failed sub-transfer fails the whole transfer, whatever the state of the others.
            // The state is set before the call because finishTransfer chooses its steps by it.
            transfer->setProgressState(ProgressState_Error);
            const TransferIndex next = finishTransfer(node, SenderDestination::Cancel_Failed);
            refreshSnapshot(now);
            return settleCursor(next);
        }
    } else {
        // A cursor past the end is legitimate just for a transfer whose parts are all complete and
        // whose handler is still to be asked; without signalOnComplete the last completion would
        // have finished it above.
        QV_CHECK(transfer->completedTransferCount() == transfer->subTransfers().size() &&
                 transfer->signalOnComplete());
    }

    TransferIndex next;
    if (!nextTransfer) {
        // Looks forward from the cursor only. An unfinished sub-transfer before it is picked up
        // when firstCursor starts on this node again.
        for (u64 i = cursor.subTransfer + 1; i < subs.size(); ++i) {
            if (!subs[i]->isFinished()) {
                next = {node, i};
                break;
            }
        }
    }

    // Everything known so far is sent, but the handler may have more to add, so the transfer is
    // not complete until a call to it leaves the list unchanged.
    if (transfer->progressState() != ProgressState_Error &&
        transfer->completedTransferCount() == subs.size() && transfer->signalOnComplete()) {
        const size_t before = subs.size();
        if (SubTransferHandler* handler = transfer->handler())
            (void)handler->onSubTransferComplete();
        // Keeps one session slot for each sub-transfer, the added ones starting without a session.
        node->sessionIds.resize(subs.size(), TransferDataNode::NoSession);
        if (subs.size() == before && transfer->completedTransferCount() == subs.size() &&
            transfer->progressState() != ProgressState_Error) {
            transfer->setSignalOnComplete(false);
            transfer->setProgressState(ProgressState_Complete);
            const TransferIndex after = finishTransfer(node, 0);
            refreshSnapshot(now);
            return settleCursor(after);
        }
        // Continues with the first added sub-transfer: if there were 2 and the handler added one,
        // the cursor becomes index 2. With nextTransfer set, the added ones wait for a later visit
        // to this node.
        if (!next.node && !nextTransfer && subs.size() > before)
            next = {node, before};
    }
    // Also catches an error state that was set while the handler ran, which the checks above
    // deliberately let through.
    if (transfer->progressState() == ProgressState_Error) {
        const TransferIndex after = finishTransfer(node, SenderDestination::Cancel_Failed);
        refreshSnapshot(now);
        return settleCursor(after);
    }
    if (next.node)
        return next;
    return nextNodeCursor(node);
}

// The caller sets the progress state beforehand; it is read once here and decides between
// completion, failure and a plain removal such as a suspension. The returned cursor may lie past
// the next transfer's last sub-transfer, so a caller that continues from it must pass it through
// settleCursor.
Sender::TransferIndex Sender::finishTransfer(TransferDataNode* node, u8 cancelKind) {
    QV_CHECK_FATAL(nullptr != node);
    // Own references to both: dequeuing drops the lane's reference and a deletion also takes the
    // transfer out of its destination, yet the log, telemetry and event steps below still use
    // them.
    const TransferData::Ptr transfer = node->data;
    const SenderDestination::Ptr destination(transfer->destination());
    const u64 now = w4::monotonicMicros();
    w4::ScopedLogContext context(transferLogContext(*transfer));

    const u32 progress = transfer->progressState();
    if (progress == ProgressState_Complete || progress == ProgressState_Error)
        markEnded(*transfer, now);
    if (progress == ProgressState_Error && transfer->handler() &&
        transfer->handler()->hasFinalStep())
        transfer->handler()->runFinalStep();

    const auto& subs = transfer->subTransfers();
    // Done while the node is still queued, since a session is identified by its node and index.
    for (u64 i = 0; i < subs.size() && i < node->sessionIds.size(); ++i)
        if (node->sessionIds[i] != TransferDataNode::NoSession)
            releaseSession({node, i});
    // Gives the files back to the mapper and cancels the cloud downloads in use.
    for (const auto& sub : subs)
        sub->fileManager().releaseFiles();

    --mQueuedTransferCount;
    removeTimeouts(transfer.get());
    TransferDataNode* nextNode = destination->dequeueNode(node);
    node = nullptr;
    destination->updateSnapshot(now);
    // Taken once, after the dequeue, so that the log line, the telemetry and the event report the
    // same figures.
    const TransferStatus status = destination->updateTransferStatus(*transfer, 0);

    // Ids added here go out through sendCancelList just below. If the socket or the destination is
    // not ready, they stay pending.
    switch (cancelKind) {
    case SenderDestination::Cancel_Suspended:
        destination->addPendingCancel(transfer->transferId(), cancelKind);
        mTelemetry->transferSuspended();
        break;
    case SenderDestination::Cancel_FailedOnRequest:
        destination->addPendingCancel(transfer->transferId(), cancelKind);
        break;
    case SenderDestination::Cancel_Deleted:
        (void)destination->removeTransfer(transfer->transferId());
        break;
    default:
        break;
    }
    // A range test that relies on the order of the enum: a kind inserted between these two would
    // also be sent at once.
    if (cancelKind >= SenderDestination::Cancel_Suspended &&
        cancelKind <= SenderDestination::Cancel_Deleted)
        sendCancelList(now, cancelKind);

    if (progress == ProgressState_Complete) {
        w4::auditSendTransferComplete();
        if (w4::sLogConfig.levelMask.load() & w4::LogLevel_Info)
            w4::logMessage(w4::LogLevel_Info, __FILE__, __LINE__, transfer->transferLog(), nullptr,
                           "Transfer complete");
        transfer->closeTransferLog();
        auto origin = transfer->userData().find("transferOrigin");
        mTelemetry->transferCompleted(
            origin == transfer->userData().end() ? std::string_view() : origin->second,
            status.totalBytes, status.bytesSent, transfer->times().startTime,
            transfer->times().endTime, now);
    } else if (progress == ProgressState_Error) {
        w4::auditSendTransferFailed(status.errorMessage);
        if (w4::sLogConfig.levelMask.load() & w4::LogLevel_Error)
            w4::logMessage(w4::LogLevel_Error, __FILE__, __LINE__, transfer->transferLog(), nullptr,
                           "Transfer %s error: %s", transfer->transferId().c_str(),
                           status.errorMessage.c_str());
        mTelemetry->transferFailed();
        const std::string& receiverId = receiverTransferId(*transfer);
        // Uses the id from the manifest, not transferId(). It is added after the immediate list
        // has gone out, because the pending set is keyed by id and the two kinds could otherwise
        // collide.
        if (!receiverId.empty())
            destination->addPendingCancel(receiverId, SenderDestination::Cancel_Failed);
    }

    EventLog::instance().postTransferEvent(transfer->transferId(), destination->destinationId(),
                                           transferEventStatus(status), transfer->user());
    // The exchange yields the previous state, so the change is marked just when the transfer was
    // not suspended already.
    if (transfer->exchangeScheduleState(ScheduleState_Suspended) != ScheduleState_Suspended)
        transfer->markChanged();

    // With its last queued transfer gone, this sender no longer takes part in the balancing of
    // rates.
    if (mQueuedTransferCount == 0 && mRateBalancer)
        mRateBalancer->removeSender(this);
    return nextNode ? firstCursor(nextNode) : TransferIndex{};
}

// Counterpart of finishTransfer for a transfer without a node: there is no session, lane position
// or queue count to undo. It reports the error message the transfer carries and does not set one
// itself.
void Sender::failUnqueuedTransfer(const TransferData::Ptr& transfer, u8 cancelKind) {
    const u64 now = w4::monotonicMicros();
    w4::ScopedLogContext context(transferLogContext(*transfer));
    SenderDestination* destination = transfer->destination();
    {
        // A transfer in no lane has its status recomputed on calling threads.
        w4::MutexLock lock(destination->statusLock());
        transfer->setProgressState(ProgressState_Error);
        markEnded(*transfer, now);
    }
    if (transfer->handler() && transfer->handler()->hasFinalStep())
        transfer->handler()->runFinalStep();

    const TransferStatus status = destination->updateTransferStatus(*transfer, 1);

    w4::auditSendTransferFailed(status.errorMessage);
    if (w4::sLogConfig.levelMask.load() & w4::LogLevel_Info)
        w4::logMessage(w4::LogLevel_Info, __FILE__, __LINE__, transfer->transferLog(), nullptr,
                       "Transfer %s error: %s", transfer->transferId().c_str(),
                       status.errorMessage.c_str());
    mTelemetry->transferFailed();

    // A transfer that never got a start time is failed locally, with no cancel queued for a
    // receiver.
    if (transfer->times().validTimes & TransferTime_Start) {
        // The pending set is keyed by id, so the kind of this request goes first and is sent
        // (which drops it); the failed kind then stays for the periodic list.
        if (cancelKind != SenderDestination::Cancel_Failed) {
            destination->addPendingCancel(transfer->transferId(), cancelKind);
            sendCancelList(now, cancelKind);
        }
        const std::string& receiverId = receiverTransferId(*transfer);
        if (!receiverId.empty())
            destination->addPendingCancel(receiverId, SenderDestination::Cancel_Failed);
    }
}

// Fails each transfer queued for this destination. Cursors that pointed at its nodes are no longer
// usable afterwards.
void Sender::setDestinationConnectionError(u32 code, DestinationEntry& entry) {
    SenderDestination& destination = *entry.destination;
    const std::string text = connectionErrorText(code);
    for (u32 lane = 0; lane < destination.laneCount(); ++lane) {
        TransferDataNodeTree& queue = destination.lane(lane).queue;
        // Takes the first node anew each round because finishTransfer removes it from the queue.
        // State and message are set first, as finishTransfer reads both; kind 0 skips the
        // immediate list, while the error state still queues the failed kind for the receiver.
        while (!queue.empty()) {
            TransferDataNode* node = &*queue.begin();
            node->data->setProgressState(ProgressState_Error);
            node->data->setErrorMessage(text);
            (void)finishTransfer(node, 0);
        }
    }
    QV_CHECK(0 == destination.queuedTransferCount());
    destination.setLastError(code);
    const u64 now = w4::monotonicMicros();
    destination.updateSnapshot(now);
    refreshSnapshot(now);
}

// Covers all destinations of the connection, with at most one datagram each per call. Ids that did
// not fit, and those of unconfirmed destinations, wait for a later call.
void Sender::sendCancelList(u64 now, u8 kind) {
    if (!mSocket.isBound() || !destinationReachable())
        return;
    u8 packet[PingMaxSize];
    std::vector<const std::string*> carried;
    for (auto& [id, entry] : mDestinations) {
        SenderDestination& destination = *entry.destination;
        // The acknowledgement answers the periodic list of failed transfers: a notice of
        // another kind is still to be sent, not taken as answered.
        if (mCancelListAcked && kind == SenderDestination::Cancel_Failed)
            destination.clearPendingCancels(kind);
        if (!destination.confirmed() || destination.countPendingCancels(kind) == 0)
            continue;
        // A local copy, because carried points into it while removePendingCancel below changes the
        // destination's own set.
        const SenderDestination::PendingCancels cancels = destination.pendingCancels();
        // The time since the start is cut to 32 bits and wraps after 2^32 microseconds, about 71.6
        // minutes.
        const u32 length = buildCancelList(packet, mProtocolVersion, u32(now - mStartTime), kind,
                                           destination.destinationId(), cancels, &carried);
        if (length == 0)
            continue;
        const i64 sent = mControlSender.send(packet, length, destination.destinationPublicKey(), 2);
        // After a failed send nothing is removed, so the same ids are tried again by the next list
        // of this kind.
        if (sent < 0) {
            logSendFailure(sent);
            continue;
        }
        for (const std::string* transferId : carried)
            destination.removePendingCancel(*transferId, kind);
    }
}

// Reads the error from mControlSender, so call it right after that sender's failed send, before
// another send can replace the error.
void Sender::logSendFailure(i64 result) {
    if (isQuietSendFailure(result, mControlSender.socketError()))
        return;
    if (mSendErrorThrottle.allow(w4::monotonicMicros()))
        QV_LOG_ERROR("Socket error: %s", mControlSender.resultText(result).c_str());
}

// Does more than log: the snapshots are refreshed and changed transfers published even when
// nothing is queued or the info level is off. The tests that return early further down skip just
// the log lines.
void Sender::logProgress(bool force) {
    const u64 now = w4::monotonicMicros();
    // An elapsed time equal to the interval is still too early: at the default 1000000
    // microseconds the next run comes at 1000001 or later. A forced run restarts the interval as
    // well.
    if (!force && now - mLastProgressTime <= mProgressInterval)
        return;
    mLastProgressTime = now;
    refreshSnapshot(now);
    for (auto& [id, entry] : mDestinations) {
        entry.destination->updateSnapshot(now);
        entry.destination->publishChangedTransfers();
    }
    if (mQueuedTransferCount <= 0 || !destinationReachable())
        return;
    if (!(w4::sLogConfig.levelMask.load() & w4::LogLevel_Info))
        return;
    // One line per lane, for the transfer at the head of its queue; those behind it are not
    // logged.
    for (const LaneSlot& slot : mLanes) {
        TransferDataNodeTree& queue = slot.destination->destination->lane(slot.laneNumber).queue;
        if (queue.empty())
            continue;
        TransferData& transfer = *queue.begin()->data;
        w4::ScopedLogContext context(transferLogContext(transfer));
        const TransferStatus status = slot.destination->destination->transferStatus(transfer);
        const u64 written = status.blocksAcked;
        // A transfer without blocks counts as 100% instead of dividing by zero. With 50 of 200
        // blocks acknowledged the result is 25.00.
        const double complete =
            status.totalBlocks == 0 ? 100.0 : double(written) / double(status.totalBlocks) * 100.0;
        const double retransmitted =
            status.blocksSent == 0
                ? 0.0
                : double(status.blocksRetransmitted) / double(status.blocksSent) * 100.0;
        // The rate is scaled from bytes to megabits: 1250000 is printed as 10.00 Mbit. The blocks
        // called written are the acknowledged ones.
        w4::logMessage(w4::LogLevel_Info, __FILE__, __LINE__, transfer.transferLog(), nullptr,
                       "%s: %.2f%% complete; %" PRIu64 "/%" PRIu64 " blocks written; %" PRIu64
                       " blocks sent; %" PRIu64 " blocks (%.2f%%) retrans. Send rate: %.2f Mbit.",
                       transfer.transferId().c_str(), complete, written, status.totalBlocks,
                       status.blocksSent, status.blocksRetransmitted, retransmitted,
                       double(status.transferSendRate) / 1000000.0 * 8.0);
    }
}

// Long ids are cut at 255 characters, since snprintf never writes past the buffer and still ends
// the text with a NUL.
std::string Sender::transferLogContext(const TransferData& transfer) const {
    char text[256];
    std::snprintf(text, sizeof text, "[%d] %s xfer:%s@%s", int(mDestinationAddress.port()),
                  mConnectionId.c_str(), transfer.transferId().c_str(),
                  transfer.destinationId().c_str());
    return text;
}

std::string Sender::transferLogContext(const TransferData& transfer, u32 laneNumber,
                                       u64 subTransfer, i32 sessionId) const {
    char text[320];
    // The suffix reads lane, sub-transfer, then session: lane 2, sub-transfer 0 and session 17
    // give "[2@0](17)".
    std::snprintf(text, sizeof text, "[%d] %s xfer:%s@%s[%u@%lli](%d)",
                  int(mDestinationAddress.port()), mConnectionId.c_str(),
                  transfer.transferId().c_str(), transfer.destinationId().c_str(), laneNumber,
                  static_cast<long long>(subTransfer), sessionId);
    return text;
}

} // namespace vq

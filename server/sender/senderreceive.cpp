// vq::Sender: receipt of the destination's packets, the session table, connection errors, and
// the pings and cancel lists the engine sends.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "arch/byteorder.h"
#include "arch/clock.h"
#include "arch/errortext.h"
#include "arch/log.h"
#include "server/net/discovery.h"
#include "server/net/packetcheck.h"
#include "server/net/protocol.h"
#include "server/sender/sender.h"
#include "server/sender/transfercontext.h"

namespace vq {

namespace {

// First byte of a discovery packet. Such packets bypass the secure layer and go to the discovery
// manager.
constexpr u8 kDiscoveryByte = 127;
constexpr u32 kCancelListLimit = 255;  // a cancel list stays under 256 bytes

// A change of state after which the next step sends at once: back from a waiting state, the
// manifest delivered, or the finishing exchange begun.
bool sendsAtOnce(SenderTransfer::State before, SenderTransfer::State after) {
    // Only a change counts: going from SendingFiles to Finalizing returns true, while staying in
    // SendingFiles or moving to the error state returns false.
    if (before == after)
        return false;
    switch (after) {
    case SenderTransfer::State_SendingManifest:
    case SenderTransfer::State_SendingFiles:
    case SenderTransfer::State_WaitRPC:
    case SenderTransfer::State_Finalizing:
        return true;
    default:
        return false;
    }
}

// Errors that end reading without being counted or logged. "Would block" just means that the
// socket is drained; a reset or refusal on a datagram socket reports an earlier send that found no
// listener.
bool isQuietReceiveError(int error) {
    switch (Socket::errorFromWsa(error)) {
    case SocketError_WouldBlock:
    case SocketError_ConnectionReset:
    case SocketError_ConnectionRefused:
        return true;
    default:
        return false;
    }
}

} // namespace

// Null when the destination isn't registered. The pointer refers into mDestinations and must not
// be kept beyond the removal of the entry.
Sender::DestinationEntry* Sender::destinationEntryOf(const TransferData& transfer) {
    auto it = mDestinations.find(transfer.destinationId());
    return it == mDestinations.end() ? nullptr : &it->second;
}

// Drains the socket, handles what arrived, then waits for more until waitMs is used up. It returns
// early after a failed read, or when a packet has given the sender a reason to send at once.
void Sender::receivePackets(u64 passStart, u32 waitMs) {
    (void)passStart;
    // One receive time serves all packets of this call, across all rounds of the loop. With waitMs
    // 20, the deadline lies 20000 microseconds after it.
    const u64 recvStart = w4::monotonicMicros();
    const u64 deadline = recvStart + u64(waitMs) * 1000;
    bool received = false;
    bool pingResponse = false;
    mSendPromptly = false;
    for (;;) {
        bool failedRead = false;
        for (bool reading = true; reading;) {
            i64 n;
            // A non-zero value takes the place of a socket read and goes through the same error
            // handling as a real failure with that errno.
            const int fault = mReceiveFault.load(std::memory_order_relaxed);
            if (fault != 0) {
                errno = fault;
                n = -1;
            } else {
                n = mSocket.recvBatch(mReceiveBatch);
            }
            if (n == 0)
                continue;  // all dropped and counted, or a refused relay frame
            if (n < 0) {
                // Copied at once, before another call can overwrite errno.
                const int error = errno;
                if (isQuietReceiveError(error))
                    break;
                // Retrying at once would spin on a failure that persists.
                failedRead = true;
                mCounters.failedReads.fetch_add(1, std::memory_order_relaxed);
                u64 held = 0;
                // The throttle limits the log lines, not the counter, and held reports how many
                // messages were suppressed since.
                if (mReadErrorThrottle.allow(w4::monotonicMicros(), &held))
                    QV_LOG_ERROR("Failed to recv from socket: %s (%llu more held back)",
                                 w4::systemErrorText(error).c_str(),
                                 static_cast<unsigned long long>(held));
                break;
            }
            // Reading may end at any datagram, but the rest of the batch is read already.
            for (u32 i = 0; i < mReceiveBatch.count(); ++i) {
                const ReceiveBatch::Datagram& d = mReceiveBatch.datagram(i);
                mCounters.datagramsRead.fetch_add(1, std::memory_order_relaxed);
                if (!handleDatagram(d.data, d.length, *d.from, recvStart, deadline, &received,
                                    &pingResponse))
                    reading = false;
            }
        }

        if (received) {
            mLastRecvTime = recvStart;
            mActivityFlags |= 2;
        }
        // A ping response belongs to no session, and the destinations share one address, so it
        // confirms them all and counts as a receipt for each.
        if (pingResponse) {
            for (auto& [id, entry] : mDestinations) {
                entry.destination->setConfirmed();
                entry.destination->recordReceive(recvStart);
            }
        }
        mTouchedDestinations.clear();

        if (failedRead) {
            mCounters.failedReadSteps.fetch_add(1, std::memory_order_relaxed);
            // Counts calls in a row that ended in a failed read, at most one per call, as each
            // such call returns here. At the limit the socket is closed and the count starts
            // again; a round without a failed read resets it, so scattered failures don't add up.
            if (++mFailedReadStepsInRow >= kFailedReadStepsToClose) {
                mFailedReadStepsInRow = 0;
                mSocket.close();
                mCounters.socketCloses.fetch_add(1, std::memory_order_relaxed);
            }
            return;
        }
        mFailedReadStepsInRow = 0;

        if (mSendPromptly) {
            // The socket is drained; the rest of the wait would only delay that send.
            mSendPromptly = false;
            mCounters.promptReceiveEnds.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // Whole milliseconds, rounded down: of 20 ms with 7.9 ms gone, 13 are left to wait. With
        // waitMs 0 the function returns here after a single drain.
        const u64 elapsedMs = (w4::monotonicMicros() - recvStart) / 1000;
        if (elapsedMs >= waitMs)
            return;
        const Socket::WaitResult ready = mSocket.waitReadable(u32(waitMs - elapsedMs));
        if ((ready & Socket::WaitResult_Readable) == 0)
            return;
    }
}

// Takes one datagram through decryption, the address check, the discovery filter and the format
// check to its session. False means "stop reading the socket"; a datagram that is merely dropped
// returns true. The datagram must hold at least one byte.
bool Sender::handleDatagram(u8* data, u32 length, const NetAddress& source, u64 recvStart,
                            u64 deadline, bool* received, bool* pingResponse) {
    if (mSocket.isSecure() && data[0] != kDiscoveryByte) {
        u32 cipher = 0;
        const i64 r = mSocket.handleClientPacket(data, length, source, &mPeerKeyText, &cipher);
        // Zero means that the secure layer left nothing for the sender to process. A positive
        // result is the length of the plain packet, which the code below reads from the same
        // buffer.
        if (r == 0)
            return true;
        if (r == SecureResult_SocketError)
            return false;
        if (r < 0) {
            // These three results concern the connection as a whole, so they become connection
            // errors, which end the queued transfers. Other negative results cost just this
            // datagram and a throttled log line.
            if (r == SecureResult_CredentialsRefused)
                setConnectionError(ConnectionError_KeyRejected);
            else if (r == SecureResult_UnexpectedServerKey)
                setConnectionError(ConnectionError_UnexpectedKey);
            else if (r == SecureResult_NoCompatibleCiphers)
                setConnectionError(ConnectionError_NoCiphers);
            else if (mSecureErrorThrottle.allow(w4::monotonicMicros())) {
                std::string text;
                secureResultText(text, r, 0);
                QV_LOG_ERROR("Failed to recv from socket: %s", text.c_str());
            }
            return true;
        }
        length = u32(r);
    } else {
        // Cleared so that the key of an earlier datagram isn't taken for the sender of this one
        // when processSessionPacket compares it.
        mPeerKeyText.clear();
    }

    // Without a valid destination address, every datagram counts as foreign.
    if (!mDestinationAddress.isValid() || !source.isValid() || !(source == mDestinationAddress)) {
        mCounters.foreignDatagrams.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    // Returns before received is set, so discovery traffic doesn't count as a sign of life from
    // the destination.
    if (data[0] == kDiscoveryByte) {
        if (mDiscoveryManager != nullptr)
            mDiscoveryManager->onPacket(source, data, length, DiscoveryManager::Mode_Discovery);
        return true;
    }
    *received = true;

    switch (checkSenderDatagram(data, length, source, mDestinationAddress, &mSocket.counters())) {
    case SenderIntake_Ignored:
        return true;
    case SenderIntake_BadSize:
        mCounters.badSizeDatagrams.fetch_add(1, std::memory_order_relaxed);
        return true;
    case SenderIntake_IncompatibleVersion:
        mCounters.badVersionDatagrams.fetch_add(1, std::memory_order_relaxed);
        setConnectionError(ConnectionError_ProtocolVersion);
        return true;
    case SenderIntake_IncompatibleEncryption:
        mCounters.badVersionDatagrams.fetch_add(1, std::memory_order_relaxed);
        setConnectionError(ConnectionError_EncryptionSettings);
        return true;
    // An unexpected type isn't dropped here: it goes on to the session lookup like an accepted
    // packet.
    case SenderIntake_Accepted:
    case SenderIntake_UnexpectedType:
        break;
    }
    // The version the server answered with is used for the pings sent from now on.
    mProtocolVersion = data[0];

    const u8 type = data[1] & PacketTypeMask;
    // With version 6 or later and flag 64 set, the header has 16 bytes and the peer's instance id
    // needs a packet of at least 24. In the other cases it has 12, and 20 are enough.
    const u32 headerLength = (data[0] >= 6 && (data[1] & 64) != 0) ? 16 : 12;
    if (type == AckError) {
        notePeerInstanceId(loadLe64(data + 16));
    } else if (type == AckManifestRanges && length >= headerLength + 8) {
        const u64 peerId = loadLe64(data + headerLength);
        notePeerInstanceId(peerId);
        // Both ids must be odd and different for this error: 7 against 9 raises it, 7 against 8
        // doesn't. The packet then doesn't reach its session.
        if ((mInstanceId & 1) != 0 && (peerId & 1) != 0 && peerId != mInstanceId) {
            setConnectionError(ConnectionError_TwoClients);
            return true;
        }
    } else if (type == AckPing) {
        *pingResponse = true;
        handlePingResponse(data, length);
        return true;
    }

    if (type == AckError && data[4] == 0) {
        // The receiver refused the protocol version: every session hears it.
        std::vector<std::pair<u16, TransferIndex>>& all = mSessionScratch;
        all.clear();
        for (const auto& [id, session] : mSessions)
            all.emplace_back(id, session.index);
        for (const auto& [id, index] : all) {
            if (index.valid())
                processSessionPacket(id, index, data, length, recvStart, deadline);
        }
        return true;
    }
    const u16 sessionId = loadLe16(data + 2);
    auto it = mSessions.find(sessionId);
    if (it == mSessions.end()) {
        mCounters.unknownSessionPackets.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    // Refreshed for a released session too: as long as late packets arrive for an id, it stays
    // reserved and isn't given to another transfer.
    it->second.lastUsed = recvStart;
    if (!it->second.index.valid())
        return true;
    // This has to be a copy. Closing the session resets the index stored in the table, while
    // processSessionPacket goes on using the one it was given.
    const TransferIndex index = it->second.index;
    processSessionPacket(sessionId, index, data, length, recvStart, deadline);
    return true;
}

// Hands a packet to its sub-transfer, then feeds the result to the rate controller, the
// destination and the cursor. The index must be valid and must not be a reference into mSessions.
// Live datagrams and replayed acks both come through here.
void Sender::processSessionPacket(u16 sessionId, const TransferIndex& index, const u8* data,
                                  u32 length, u64 recvStart, u64 deadline) {
    // Held here: the cursor step below may finish the transfer and free its node.
    const TransferData::Ptr transfer = index.node->data;
    DestinationEntry* entry = destinationEntryOf(*transfer);
    if (entry == nullptr)
        return;
    SenderDestination& destination = *entry->destination;
    // A mismatch is charged to this destination alone, unlike the connection-wide errors. An empty
    // key means that there is nothing to compare.
    if (!destination.destinationPublicKey().empty() &&
        mPeerKeyText != destination.destinationPublicKey()) {
        setDestinationConnectionError(ConnectionError_UnexpectedKey, *entry);
        return;
    }
    mCounters.sessionPackets.fetch_add(1, std::memory_order_relaxed);
    w4::ScopedLogContext context(
        transferLogContext(*transfer, index.node->laneIndex, index.subTransfer, sessionId));
    SenderTransfer& sub = index.transfer();
    // Taken before processAck, because the checks after it look for transitions and not for
    // states.
    const SenderTransfer::State before = sub.state();
    const bool finalizeAckedBefore = sub.finalizeAcknowledged();
    const bool readyBefore = sub.maySendNewBlocks();
    const SenderTransfer::AckResult result = sub.processAck(data, length);
    // Reported once, when this packet turns "may send new blocks" into "may not"; a receiver that
    // keeps holding back isn't reported with each ack.
    if (readyBefore && !sub.maySendNewBlocks())
        mRateController.noteReceiverHeldBack(recvStart);
    if (sendsAtOnce(before, sub.state()) || (!finalizeAckedBefore && sub.finalizeAcknowledged()))
        mSendPromptly = true;
    switch (result.code) {
    case SenderTransfer::Ack_Taken: {
        AckView view;
        // Parsed a second time for the header fields that the rate sampling needs, as the result
        // of processAck is used only for its code, block count and checkpoint flag.
        if (parseAck(data, length, &view, &mSocket.counters()) == AckParse_Ok) {
            const AckRateSample sample = mAckSampler.sample(view, recvStart, mStartTime);
            if (sample.hasRoundTrip)
                recordRoundTrip(view.header.echoedTimestamp, sample.roundTripMicros);
            // Without a limit in the ack, -1 is passed on.
            mRateController.recordAck(recvStart, view.header.echoedTimestamp,
                                      float(sample.recvRateBytesPerSecond), sample.hasLimit,
                                      sample.hasLimit ? sample.limit : -1.0f);
        }
        // The sample must be added first, so that the acknowledged blocks are booked on the newest
        // one. The counter holds blocks while the controller gets bytes: 10 new blocks add 10 here
        // and 10 * StreamBlockSize there.
        transfer->addRateSample(recvStart, deadline);
        if (TransferData::RateSample* rs = transfer->newestRateSample())
            rs->counters[2] += result.newlyAcknowledged;
        mRateController.recordAcknowledged(result.newlyAcknowledged * StreamBlockSize);
        break;
    }
    case SenderTransfer::Ack_Busy:
        mRateController.recordBusyAck(recvStart);
        break;
    case SenderTransfer::Ack_CloseSession:
        // Released before the restart, so the sub-transfer starts again without a session and
        // acquireSession gives it another id.
        releaseSession(index);
        sub.restart();
        break;
    default:
        break;
    }
    // Reached for every result code: any session packet that passed the key check shows that the
    // destination is there.
    destination.setConfirmed();
    destination.recordReceive(recvStart);
    destination.markTransferChanged(transfer);
    // Done before the cursor step, which may finish the transfer.
    if (result.checkpointConfirmed) {
        transfer->markChanged();
        if (mTransferContext)
            mTransferContext->receiverStateChanged(transfer->transferId());
    }
    (void)advanceCursor(index, false);
}

// The count is raised before the event is set, so a thread woken by the event already finds the
// new count. The lock keeps the event pointer from changing between the test and the call.
void Sender::WorkEndedSignal::raise() {
    count.fetch_add(1, std::memory_order_acq_rel);
    w4::MutexLock held(lock);
    if (event != nullptr)
        event->set();
}

// Processes complete acks that were held back while a fold was running, as soon as it has ended.
// Each goes through processSessionPacket as if it had arrived now.
void Sender::replayHeldAcks(u64 now) {
    // This scratch vector is shared with handleDatagram, so the two uses must not overlap.
    // Collecting first also keeps the loop over mSessions apart from processing that can change
    // the table.
    std::vector<std::pair<u16, TransferIndex>>& due = mSessionScratch;
    due.clear();
    for (const auto& [id, session] : mSessions) {
        if (session.index.valid() && session.index.transfer().holdsCompleteAck() &&
            !session.index.transfer().foldRunning())
            due.emplace_back(id, session.index);
    }
    for (const auto& [id, index] : due) {
        // The stored index is looked up again before use, since an earlier answer may have
        // finished its transfer and freed the node.
        auto it = mSessions.find(id);
        if (it == mSessions.end() || !(it->second.index == index))
            continue;  // released by an earlier one's answer
        const std::vector<u8> ack = index.transfer().takeHeldCompleteAck();
        processSessionPacket(id, index, ack.data(), u32(ack.size()), now, now);
    }
}

// A ring: once it is full, the newest sample overwrites the oldest. With room for 4, the fifth
// goes into slot 0 and the count stays at 4.
void Sender::recordRoundTrip(u32 echo, u32 roundTripMicros) {
    mRoundTrips[mRoundTripNext] = RoundTripSample{echo, roundTripMicros};
    mRoundTripNext = (mRoundTripNext + 1) % kRoundTripSamples;
    if (mRoundTripCount < kRoundTripSamples)
        ++mRoundTripCount;
}

// A different instance id means that the server uid on hand belongs to another instance, so it is
// invalid until the next ping response brings a new one.
void Sender::notePeerInstanceId(u64 id) {
    if (mPeerInstanceIdKnown && id != mPeerInstanceId)
        mPeerServerUidKnown = false;
    mPeerInstanceId = id;
    mPeerInstanceIdKnown = true;
}

void Sender::handlePingResponse(const u8* data, u32 length) {
    mCounters.pingResponses.fetch_add(1, std::memory_order_relaxed);
    // Must run before the uid is marked as known, because a changed instance id clears that mark.
    notePeerInstanceId(loadLe64(data + PingResponseInstanceIdOffset));
    std::memcpy(mPeerServerUid, data + PingResponseUidOffset, sizeof(mPeerServerUid));
    mPeerServerUidKnown = true;
    QV_LOG_INFO("Received ping response from %s", mDestinationAddress.toString().c_str());
    // A reply without a list acknowledges the last cancel list as a whole, provided one was sent.
    // The flag set here makes sendPings clear the pending Cancel_Failed entries.
    if (length == PingResponseFixedSize) {
        if (mCancelListSent) {
            mCancelListSent = false;
            mCancelListAcked = true;
        }
        return;
    }
    const u8 kind = data[PingResponseFixedSize];
    // Here the reply names what it acknowledges: after the kind byte come strings ending in NUL,
    // first the destination id, then transfer ids. A reply with "d1", "a" and "b" removes the
    // cancels of a and b from d1.
    if (kind == SenderDestination::Cancel_Failed || kind == SenderDestination::Cancel_Deleted) {
        const u8* p = data + PingResponseFixedSize + 1;
        const u8* end = data + length;
        SenderDestination* destination = nullptr;
        while (p < end) {
            const u8* nul = static_cast<const u8*>(std::memchr(p, 0, size_t(end - p)));
            // A last string without its NUL is ignored.
            if (nul == nullptr)
                break;
            const std::string text(reinterpret_cast<const char*>(p), size_t(nul - p));
            p = nul + 1;
            if (destination == nullptr) {
                auto it = mDestinations.find(text);
                // Without a known destination, the transfer ids that follow can't be assigned to
                // anything.
                if (it == mDestinations.end())
                    break;
                destination = it->second.destination.get();
            } else {
                destination->removePendingCancel(text, kind);
            }
        }
    }
    // The named ids are dealt with one by one, so both flags are cleared to keep sendPings from
    // also clearing the rest.
    mCancelListSent = false;
    mCancelListAcked = false;
}

// Returns the session id of a sub-transfer, taking a new one if needed, or -1 when none can be
// had. The node's slot and the table entry must point at each other; the function refuses if they
// don't.
i32 Sender::acquireSession(const TransferIndex& index) {
    QV_CHECK_FATAL(index.valid());
    u32& slot = index.node->sessionIds[index.subTransfer];
    const u64 now = w4::monotonicMicros();
    if (slot != TransferDataNode::NoSession) {
        auto it = mSessions.find(u16(slot));
        if (it == mSessions.end() || !(it->second.index == index)) {
            QV_LOG_DEBUG_ERROR("Internal error: inconsistent session id.");
            return -1;
        }
        it->second.lastUsed = now;
        return i32(slot);
    }
    // Runs before the search, so ids whose reserve time is over are available again.
    expireSessions(now);
    u16 id = mNextSessionId;
    if (mSessions.find(mNextSessionId) == mSessions.end()) {
        ++mNextSessionId;
    } else if (mSessions.size() >= kSessionIdCount) {
        // With all ids taken, the least recently used session gives way, provided it has been idle
        // for longer than kSessionReuseMicros. If none has, the caller gets -1.
        auto victim = mSessions.end();
        for (auto it = mSessions.begin(); it != mSessions.end(); ++it) {
            if (now - it->second.lastUsed > kSessionReuseMicros &&
                (victim == mSessions.end() || it->second.lastUsed < victim->second.lastUsed))
                victim = it;
        }
        if (victim == mSessions.end())
            return -1;
        id = victim->first;
        const TransferIndex lost = victim->second.index;
        mSessions.erase(victim);
        // Left in the queue, the id would later make expireSessions find a missing entry, or the
        // new session that now uses it.
        mReleasedSessions.remove(id);
        // The victim may still belong to a sub-transfer. Its slot is cleared and it is restarted,
        // so that it asks for a new session instead of using an id that is now someone else's.
        if (lost.valid()) {
            lost.node->sessionIds[lost.subTransfer] = TransferDataNode::NoSession;
            lost.transfer().restart();
        }
    } else {
        // Searches upwards from the next id; the 16-bit counter wraps from 65535 to 0, and coming
        // back to the start means that nothing was free.
        u16 candidate = u16(mNextSessionId + 1);
        while (candidate != mNextSessionId && mSessions.find(candidate) != mSessions.end())
            ++candidate;
        if (candidate == mNextSessionId) {
            QV_LOG_DEBUG_ERROR("Internal error: failed to find free session.");
            return -1;
        }
        id = candidate;
    }
    if (!mSessions.emplace(id, Session{index, now}).second) {
        QV_LOG_DEBUG_ERROR("Internal error: failed to create session id.");
        return -1;
    }
    // The callback keeps a copy of mWorkEnded and not of this, so it can be called without
    // reaching into the engine.
    index.transfer().setWorkEndedWake([signal = mWorkEnded] { signal->raise(); });
    slot = id;
    return id;
}

// Detaches a sub-transfer from its session; without a session it does nothing. The table entry
// stays behind with an empty index, so late packets for the id are recognised and ignored until
// expireSessions drops it.
void Sender::releaseSession(const TransferIndex& index) {
    QV_CHECK_FATAL(index.valid());
    u32& slot = index.node->sessionIds[index.subTransfer];
    if (slot == TransferDataNode::NoSession)
        return;
    auto it = mSessions.find(u16(slot));
    if (it == mSessions.end() || !(it->second.index == index)) {
        QV_LOG_DEBUG_ERROR("Internal error: inconsistent session id.");
        return;
    }
    slot = TransferDataNode::NoSession;
    it->second.index = TransferIndex{};
    it->second.lastUsed = w4::monotonicMicros();
    mReleasedSessions.push_back(it->first);
}

// Frees released ids in the order of their release and stops at the first one used within
// kSessionReuseMicros. A late packet renews that time, so it can also hold back the ids queued
// behind it.
void Sender::expireSessions(u64 now) {
    while (!mReleasedSessions.empty()) {
        const u16 id = mReleasedSessions.front();
        auto it = mSessions.find(id);
        if (it == mSessions.end()) {
            QV_LOG_DEBUG_ERROR("Internal error: inconsistent session data.");
            // The stray id has to be removed, or the loop would meet it again for ever.
            mReleasedSessions.pop_front();
            continue;
        }
        if (now - it->second.lastUsed <= kSessionReuseMicros)
            break;
        QV_CHECK(!it->second.index.valid());
        mReleasedSessions.pop_front();
        mSessions.erase(it);
    }
}

// Records an error of the whole connection. A code other than 0 also ends every queued transfer of
// every destination; 0 just resets the error.
void Sender::setConnectionError(i32 code) {
    mConnectionError = code;
    if (code != 0) {
        const char* text = connectionErrorText(u32(code));
        for (auto& [id, entry] : mDestinations) {
            SenderDestination& destination = *entry.destination;
            for (u32 j = 0; j < destination.laneCount(); ++j) {
                LaneQueue& lane = destination.lane(j);
                // Relies on finishTransfer to unlink the node. State and text are set first, so
                // the transfer is finished as failed; the code 0 passed along is none of the
                // cancel codes.
                while (!lane.queue.empty()) {
                    TransferDataNode* node = &*lane.queue.begin();
                    node->data->setProgressState(ProgressState_Error);
                    node->data->setErrorMessage(text);
                    (void)finishTransfer(node, 0);
                }
            }
        }
    }
    const u64 now = w4::monotonicMicros();
    // Refreshed after the lanes are emptied, so other threads don't see the new error beside the
    // old queues.
    refreshSnapshot(now);
    mConnectionErrorTime = now;
}

// Sends the owed Cancel_Failed lists or, if none went out, one plain ping. Returns the bytes sent;
// if there are none, the last send result, which is negative after an error and 0 when nothing was
// tried.
i64 Sender::sendPings(u64 now, u64 budget) {
    if (!mSocket.isBound() || !destinationReachable() || now - mLastPingTime < kPingIntervalMicros)
        return 0;
    const bool secure = mSocket.isSecure();
    // Microseconds since the start, cut to 32 bits, so the value wraps about every 71.6 minutes.
    const u32 timestamp = u32(now - mStartTime);
    i64 last = 0;
    u64 bytes = 0;
    bool attempted = false;
    bool cancelSent = false;

    // Room for a full list is required up front. A secure packet is reckoned 18 bytes larger: 256
    // + 18 = 274, and 8 + 18 = 26 for the plain ping below.
    if (budget >= (secure ? 274u : 256u)) {
        u8 packet[PingMaxSize];
        u8 entries[PingMaxSize];
        for (auto& [id, entry] : mDestinations) {
            SenderDestination& destination = *entry.destination;
            if (mCancelListAcked)
                destination.clearPendingCancels(SenderDestination::Cancel_Failed);
            if (!destination.confirmed() ||
                destination.countPendingCancels(SenderDestination::Cancel_Failed) == 0)
                continue;
            // header 8, kind 1, the destination id with its NUL, then whole transfer ids.
            u32 size = PacketHeaderSize + 1 + u32(id.size()) + 1;
            u32 entriesLength = 0;
            for (const SenderDestination::PendingCancelInfo& cancel : destination.pendingCancels()) {
                if (cancel.code != SenderDestination::Cancel_Failed)
                    continue;
                const u32 add = u32(cancel.transferId.size()) + 1;
                // With a destination id of 10 characters the size starts at 8 + 1 + 11 = 20.
                // Transfer ids of 36 characters add 37 each, so six fit (242) and a seventh would
                // make 279. The rest stay pending.
                if (size + add > kCancelListLimit)
                    break;
                std::memcpy(entries + entriesLength, cancel.transferId.c_str(), add);
                entriesLength += add;
                size += add;
            }
            // Also the case when the destination id is so long that not one transfer id fits.
            if (entriesLength == 0)
                continue;
            const u32 length = writePing(packet, mProtocolVersion, timestamp,
                                         SenderDestination::Cancel_Failed, id.c_str(), entries,
                                         entriesLength);
            if (length == 0)
                continue;
            attempted = true;
            last = mControlSender.send(packet, length, destination.destinationPublicKey(), 0);
            if (last < 0) {
                if (mSendErrorThrottle.allow(w4::monotonicMicros()))
                    QV_LOG_ERROR("Socket error: %s", mControlSender.resultText(last).c_str());
            } else {
                bytes += u64(last);
                cancelSent = true;
                mCounters.cancelListsSent.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    // An acknowledgement counts for one call; the next needs a new reply.
    mCancelListAcked = false;

    bool pingSent = false;
    if (cancelSent) {
        // Lets handlePingResponse read a reply without a list as the acknowledgement of what was
        // just sent.
        mCancelListSent = true;
    } else if (mPendingPings > 0 && budget >= (secure ? 26u : 8u)) {
        u8 packet[PacketHeaderSize];
        // Kind 0 without ids: this ping is for the server and not for one destination, so it is
        // sent with an empty public key.
        const u32 length = writePing(packet, mProtocolVersion, timestamp, 0, nullptr, nullptr, 0);
        attempted = true;
        last = mControlSender.send(packet, length, std::string(), 0);
        if (last < 0) {
            if (mSendErrorThrottle.allow(w4::monotonicMicros()))
                QV_LOG_ERROR("Socket error: %s", mControlSender.resultText(last).c_str());
        } else {
            bytes += u64(last);
            pingSent = true;
            mCounters.pingsSent.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // A cancel list is itself a ping, so it uses up one of the pending pings.
    if ((cancelSent || pingSent) && mPendingPings > 0) {
        QV_LOG_INFO("Ping sent to %s", mDestinationAddress.toString().c_str());
        --mPendingPings;
    }
    // A failed attempt starts the interval too; otherwise a broken socket would be tried again on
    // each call.
    if (attempted)
        mLastPingTime = now;
    return bytes > 0 ? i64(bytes) : last;
}

} // namespace vq

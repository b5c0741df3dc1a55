// vq::Receiver: sources, the session table the packet check drives, pre-emption, the error
// packets the engine sends and the credential checks sessions are given.
#include <algorithm>
#include <unordered_set>

#include "arch/crypto.h"
#include "arch/log.h"
#include "arch/memory.h"
#include "server/net/errorpacket.h"
#include "server/receiverengine/receiver.h"
#include "server/users/sharedtokenmanager.h"

namespace vq {

namespace {

constexpr const char* CannotResumeText =
    "Transfer cannot be resumed: underlying file system does not allow resuming";

// Marks an error packet that concerns one file; sendFileErrors sets it, while sendPendingError
// sends flags 0 for an error of the whole session.
constexpr u8 ErrorFlag_FileError = 0x02;

std::string dottedAddress(const NetAddress& address) {
    const std::string text = NetAddress(address.ipv4(), 0).toString();
    return text.substr(0, text.find(':'));
}

} // namespace

// --- Sources. -----------------------------------------------------------------------------------

Receiver::SourceEntry* Receiver::findSource(const NetAddress& address) {
    auto it = mSources.find(address.rawBits());
    return it == mSources.end() ? nullptr : &it->second;
}

// Returns the entry for the address, making it when absent, or null when the table is full. The
// lookup comes before the size check, so a full table still serves the sources it already has.
Receiver::SourceEntry* Receiver::findOrCreateSource(const NetAddress& address, u64 now) {
    if (SourceEntry* entry = findSource(address))
        return entry;
    if (mSources.size() >= MAX_SOURCES) {
        mCounters.sourcesRefused.fetch_add(1, std::memory_order_relaxed);
        u64 held = 0;
        // Each refusal is counted above, but the log line passes a throttle, which hands back how
        // many lines it held since it last let one through.
        if (mSourceFullThrottle.allow(now, &held))
            QV_LOG_ERROR("[%u] Source table full (%u sources): dropping datagrams of new "
                         "sources (%llu more held back).",
                         unsigned(mPort), unsigned(MAX_SOURCES),
                         static_cast<unsigned long long>(held));
        return nullptr;
    }
    SourceEntry entry;
    // The record lives on the heap, so its address stays the same when the entry is moved into the
    // map; sessions are given that raw address in openSession.
    entry.record = std::make_unique<ReceiverSource>(address, now);
    entry.lastNeeded = now;
    auto [it, inserted] = mSources.emplace(address.rawBits(), std::move(entry));
    if (!inserted) {
        QV_LOG_DEBUG_ERROR("[%u] Internal error creating a new source.", unsigned(mPort));
        return nullptr;
    }
    mCounters.sourcesCreated.fetch_add(1, std::memory_order_relaxed);
    return &it->second;
}

// Erases sources that have been idle for SOURCE_IDLE_MICROS. It first collects the records that
// live sessions point at, because erasing one of those would leave its session with a dangling
// pointer.
void Receiver::sweepSources(u64 now) {
    // Sessions point at their source: a source with one is needed whatever its age.
    std::unordered_set<const ReceiverSource*> held;
    for (const auto& [key, session] : mSessions)
        held.insert(session->sourceRecord());
    for (auto it = mSources.begin(); it != mSources.end();) {
        SourceEntry& entry = it->second;
        const ReceiverSource& source = *entry.record;
        // Unfinished work also keeps a source: a ping response still to be sent, answered lists,
        // or sender states not yet applied, which would otherwise be lost with the record.
        const bool needed = held.count(&source) != 0 || entry.listedActive ||
                            source.pingResponsePending() || !source.answeredLists().empty() ||
                            !source.senderStates.empty();
        // The min keeps the unsigned subtraction from wrapping when lastNeeded is later than now:
        // with now 100 and lastNeeded 130 the age is 100 - 100 = 0, not a huge number that would
        // expire the source at once.
        if (needed || now - std::min(now, entry.lastNeeded) < SOURCE_IDLE_MICROS) {
            // The idle period thus starts at the last sweep that found the source needed; an entry
            // that is merely young keeps its old time and goes on ageing.
            if (needed)
                entry.lastNeeded = now;
            ++it;
            continue;
        }
        mCounters.sourcesExpired.fetch_add(1, std::memory_order_relaxed);
        it = mSources.erase(it);
    }
}

// Sending to a source restarts its idle period. An address without an entry is ignored, so a reply
// never creates a source.
void Receiver::noteNotice(const NetAddress& to, u64 now) {
    if (SourceEntry* entry = findSource(to))
        entry->lastNeeded = now;
}

// Without a record the receiver-wide setting decides. With one, a negative rateCap means
// unlimited, and a cap of 0 still counts as a limit.
bool Receiver::hasRecvRateLimit(const NetAddress& source) const {
    auto it = mSources.find(source.rawBits());
    if (it == mSources.end())
        return mIncomingLimit.limited;
    return it->second.record->rateCap >= 0.0f;
}

// Splits the incoming rate evenly among the first connectionLimit active sources and gives the
// others 0. With rate 100 and a connection limit of 2, five active sources get 50, 50, 0, 0, 0;
// with a single active source it gets the full 100. Without a limit the caps are left as they are.
void Receiver::applyRateShares() {
    if (!mIncomingLimit.limited)
        return;
    const u64 active = mActiveSources.size();
    const u64 served = std::min<u64>(mIncomingLimit.connectionLimit, active);
    // With no active source, or a connection limit of 0, served is 0 and the division must be
    // skipped.
    const float share = served > 0 ? mIncomingLimit.rate / static_cast<float>(served) : 0.0f;
    for (u64 i = 0; i < active; ++i)
        mActiveSources[i]->record->rateCap = i < served ? share : 0.0f;
}

// Hands each state the source has announced to the matching sessions, then empties the list so
// that a state is applied once. Sessions are matched against entry.announcer, so that field must
// still name the sender the states came from when this runs.
void Receiver::applySenderStates(SourceEntry& entry) {
    ReceiverSource& source = *entry.record;
    const std::string sourceAddr = dottedAddress(source.address);
    for (const auto& [transferId, state] : source.senderStates) {
        bool matched = false;
        for (auto& [key, session] : mSessions) {
            // Only the announcing sender's own sessions: another server's transfer with the
            // same id is not this sender's to suspend, cancel or delete.
            if (session->transferId() != transferId || !session->sender().sameSender(entry.announcer))
                continue;
            // The search goes on after a match, because several sessions can carry the same
            // transfer id with different sub-transfer indexes.
            session->setSenderState(state);
            matched = true;
        }
        if (matched) {
            if (state == SenderState_Canceled || state == SenderState_Deleted) {
                mTelemetry->markChanged();
                mTelemetry->sessionRemoved();
            }
        } else if (state == SenderState_Deleted) {
            // No live session matched, so a deletion can only concern a transfer that has already
            // finished; that record is looked up by id and dotted address, without the port.
            if (mFinished->removeDeleted(transferId, sourceAddr)) {
                mTelemetry->markChanged();
                mTelemetry->sessionRemoved();
            }
        }
    }
    // Besides preventing a second application, an empty list lets sweepSources consider the source
    // idle again.
    source.senderStates.clear();
}

// --- The session table. -----------------------------------------------------------------------

Receiver::SessionTable::iterator Receiver::findEntry(const ReceiverSession& session) {
    // The cast relies on openSession, which puts only ReceiverTransfer objects into the table. The
    // key is rebuilt from the session's own source, so it must match the one openSession stored it
    // under.
    const auto& t = static_cast<const ReceiverTransfer&>(session);
    return mSessions.find(SessionKey{t.source().sessionId, t.source().address.ipv4(),
                                     t.source().address.port()});
}

// The iterator, and references to the session it held, must not be used after this call. Completed
// sessions do not come through here, since onComplete keeps a separate count for them.
void Receiver::removeSession(SessionTable::iterator it) {
    mSessions.erase(it);
    mCounters.sessionsRemoved.fetch_add(1, std::memory_order_relaxed);
    mTelemetry->markChanged();
    mTelemetry->sessionRemoved();
    releaseMemoryWhenIdle();
}

// Gives free memory back only when no session is left and the writer holds no cache lines; with
// sessions gone but writes outstanding it does nothing.
void Receiver::releaseMemoryWhenIdle() {
    if (!mSessions.empty() || mWriter.allocatedCacheLines() != 0)
        return;
    w4::releaseFreeMemory();
    mCounters.idleMemoryReleases.fetch_add(1, std::memory_order_relaxed);
}

// A session id is unique only per sender address and port, so all three form the key. Null when
// there is no such session.
ReceiverSession* Receiver::findSession(u16 sessionId, const NetAddress& source) {
    auto it = mSessions.find(SessionKey{sessionId, source.ipv4(), source.port()});
    return it == mSessions.end() ? nullptr : it->second.get();
}

// Finds or makes the source, builds the transfer with a pointer to the source's record, and enters
// it in the table only once its manifest stream is prepared. Null means that no session was added;
// a source created on the way stays until sweepSources expires it.
ReceiverSession* Receiver::openSession(const PacketHeader& header, const NetAddress& source,
                                       u32 manifestStreamSize) {
    const u64 now = w4::monotonicMicros();
    SourceEntry* entry = findOrCreateSource(source, now);
    if (entry == nullptr) {
        QV_LOG_DEBUG_ERROR("[%u] Internal error. Unable to allocate source for transfer.",
                           unsigned(mPort));
        return nullptr;
    }
    auto session = std::make_unique<ReceiverTransfer>(PacketSource{source, mPort, header.sessionId},
                                                      mContext, entry->record.get(), now);
    if (!session->prepareManifestStream(manifestStreamSize)) {
        QV_LOG_DEBUG_ERROR("[%u] Internal error. Unable to allocate new transfer.",
                           unsigned(mPort));
        return nullptr;
    }
    // Taken before the move below, which leaves the local pointer empty.
    ReceiverTransfer* raw = session.get();
    // Assignment through the index operator replaces whatever session is still stored under this
    // key; replaceSession removes the old one first so that it is counted.
    mSessions[SessionKey{header.sessionId, source.ipv4(), source.port()}] = std::move(session);
    entry->lastNeeded = now;
    mCounters.sessionsStarted.fetch_add(1, std::memory_order_relaxed);
    mTelemetry->markChanged();
    mTelemetry->sessionStarted();
    return raw;
}

// The old session leaves the table before the new one is opened, so a null result means that
// neither exists any more. The old reference must not be used afterwards.
ReceiverSession* Receiver::replaceSession(ReceiverSession& old, const PacketHeader& header,
                                          const NetAddress& source, u32 manifestStreamSize) {
    auto it = findEntry(old);
    if (it != mSessions.end())
        removeSession(it);
    return openSession(header, source, manifestStreamSize);
}

// Tells whether another sender already holds the fresh session's transfer, with the same
// sub-transfer index. A fresh session without a transfer id conflicts with nothing. Sessions of
// the same sender are passed over here, as preemptTransfers deals with those.
bool Receiver::heldByOtherSender(const ReceiverTransfer& fresh) {
    if (fresh.transferId().empty())
        return false;
    // Another server receiving the same transfer keeps it, also while its file work ends;
    // this one waits its turn.
    for (const auto& [key, session] : mSessions) {
        const ReceiverTransfer& other = *session;
        // A session that is still reading its manifest does not hold a transfer yet, so it cannot
        // block another one.
        const bool pastManifest = other.mode() == ReceiverTransfer::FileMode ||
                                  other.mode() == ReceiverTransfer::WaitFilesMode ||
                                  other.mode() == ReceiverTransfer::CompleteMode;
        if (&other == &fresh || !pastManifest || other.transferId() != fresh.transferId() ||
            other.subTransferIndex() != fresh.subTransferIndex() ||
            other.sender().sameSender(fresh.sender()))
            continue;
        // Only these two states block; a session that has been pre-empted, for example, no longer
        // keeps the transfer from others.
        if (other.state() == ReceiverTransfer::State_Active ||
            other.state() == ReceiverTransfer::State_Inactive) {
            mCounters.sessionsRefusedOtherSender.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

bool Receiver::preemptOthers(ReceiverSession& session, const NetAddress&) {
    return preemptTransfers(static_cast<ReceiverTransfer&>(session));
}

// Lets a fresh session take over from older ones of the same sender, transfer id and sub-transfer
// index. False means that the fresh session itself was given an error because it cannot be
// resumed.
bool Receiver::preemptTransfers(ReceiverTransfer& fresh) {
    const u64 now = w4::monotonicMicros();
    for (auto it = mSessions.begin(); it != mSessions.end();) {
        ReceiverTransfer& other = *it->second;
        // Both sessions must be in FileMode, and an empty transfer id matches nothing, so sessions
        // whose id is not set never pre-empt each other.
        const bool sameTransfer =
            &other != &fresh && fresh.mode() == ReceiverTransfer::FileMode &&
            other.mode() == ReceiverTransfer::FileMode && !fresh.transferId().empty() &&
            other.transferId() == fresh.transferId() &&
            other.subTransferIndex() == fresh.subTransferIndex() &&
            other.sender().sameSender(fresh.sender());
        if (sameTransfer) {
            QV_LOG_DEBUG_INFO("Pre-empting existing transfer.");
            // An active session is only marked and stays in the table, whereas an inactive one is
            // removed at once. Sessions in other states are left alone.
            if (other.state() == ReceiverTransfer::State_Active) {
                other.setState(ReceiverTransfer::State_Preempted, now);
                mCounters.sessionsPreempted.fetch_add(1, std::memory_order_relaxed);
            } else if (other.state() == ReceiverTransfer::State_Inactive) {
                // The iterator steps on before the removal, because erasing the entry invalidates
                // the iterator that points at it.
                auto gone = it++;
                removeSession(gone);
                continue;
            }
        }
        ++it;
    }
    // Checked after the loop, so older sessions have already been pre-empted or removed even when
    // the fresh one is refused.
    if (fresh.cannotResume()) {
        fresh.setError(ErrorCode_NotResumable, CannotResumeText);
        return false;
    }
    return true;
}

void Receiver::onErrorDue(ReceiverSession& session, const NetAddress&) {
    sendPendingError(static_cast<ReceiverTransfer&>(session));
}

// Moves a completed session from the table to the finished list. It erases the entry itself
// instead of calling removeSession, so the session counts as completed and not as removed.
void Receiver::onComplete(ReceiverSession& session, const NetAddress&) {
    auto it = findEntry(session);
    if (it == mSessions.end())
        return;
    // Must come before the erase, since the information is reached through the session. A session
    // without any is dropped with no finished record.
    if (const auto& info = it->second->transferInfo())
        (void)mFinished->add(*info);
    mSessions.erase(it);
    mCounters.sessionsCompleted.fetch_add(1, std::memory_order_relaxed);
    mTelemetry->markChanged();
    mTelemetry->sessionCompleted();
    releaseMemoryWhenIdle();
}

// Makes sure the source exists, settles states left from an earlier announcer, and then lets the
// source's record read the payload. When the source table is full the ping is dropped.
void Receiver::onPing(const NetAddress& source, const u8* payload, u32 payloadLength,
                      const PingListView&, const PacketOrigin& origin) {
    const u64 now = w4::monotonicMicros();
    SourceEntry* entry = findOrCreateSource(source, now);
    if (entry == nullptr)
        return;
    const SenderIdentity sender = SenderIdentity::of(std::string(origin.peerKey), source);
    // States held for another key than this ping's are applied as that sender's first.
    if (!entry->record->senderStates.empty() && !entry->announcer.sameSender(sender))
        applySenderStates(*entry);
    entry->announcer = sender;
    entry->lastNeeded = now;
    entry->record->onPing(payload, payloadLength, sender, origin.cipher, &mLifetime);
}

// The source is named by key and looked up again for each report, so bytes reported after the
// source has expired are simply not counted.
void Receiver::onProcessedBytes(u64 sourceKey, u64 bytes, u32 value, u64 startMicros,
                                u64 nowMicros) {
    auto it = mSources.find(sourceKey);
    if (it == mSources.end())
        return;
    ReceiverSource& source = *it->second.record;
    source.addProcessedBytes(bytes, nowMicros, startMicros);
    source.noteProcessedValue(value, nowMicros);
}

// --- Error packets. -------------------------------------------------------------------------

void Receiver::sendErrorPacket(const u8* data, u32 length, const NetAddress& destination) {
    // The packet check's replies answer the datagram being checked, on its channel.
    noteNotice(destination, w4::monotonicMicros());
    const i64 r = mReplies.sendTo(data, length, destination, mChannel);
    // Failures that isQuietSendFailure recognises are not logged, and the rest are throttled. In
    // both cases the packet is not sent again from here.
    if (r < 0 && !isQuietSendFailure(r, mReplies.socketError())) {
        u64 held = 0;
        if (mSendErrorThrottle.allow(w4::monotonicMicros(), &held))
            QV_LOG_DEBUG_ERROR("[%u] Failed to send error packet: %s", unsigned(mPort),
                               mReplies.resultText(r).c_str());
    }
}

// Builds one error packet in the member buffer mErrorPacket and sends it on the given channel.
// sendFileErrors uses the same buffer for its acknowledgements, so each packet must be sent before
// the next is written.
void Receiver::sendError(const NetAddress& to, u16 sessionId, u8 version, u32 channel, u8 code,
                         const std::string& text, u64 fileIndex, u8 flags) {
    QV_LOG_DEBUG_INFO("[%u] Sending error packet: %d, file index(%llu): %s", unsigned(mPort),
                      int(code), static_cast<unsigned long long>(fileIndex), text.c_str());
    // The room for the packet depends on whether the reply socket is secure, so the capacity is
    // asked for on each call.
    const u32 size = writeErrorPacket(mErrorPacket, datagramCapacity(mReplies.isSecure()), version,
                                      sessionId, code, flags, fileIndex, mSettings.instanceId,
                                      reinterpret_cast<const u8*>(text.data()),
                                      static_cast<u32>(text.size()));
    // Counted before the send, so the number includes packets whose send fails.
    mCounters.errorPacketsSent.fetch_add(1, std::memory_order_relaxed);
    const i64 r = mReplies.sendTo(mErrorPacket, size, to, channel);
    if (r < 0 && !isQuietSendFailure(r, mReplies.socketError())) {
        u64 held = 0;
        if (mSendErrorThrottle.allow(w4::monotonicMicros(), &held))
            QV_LOG_DEBUG_ERROR("[%u] Failed to send error packet: %s", unsigned(mPort),
                               mReplies.resultText(r).c_str());
    }
}

void Receiver::sendPendingError(ReceiverTransfer& session) {
    if (!session.isErrorPacketPending())
        return;
    // Cleared before sending, so one pending error leads to one attempt, whether or not the send
    // succeeds.
    session.clearErrorPacketPending();
    sendError(session.source().address, session.source().sessionId, session.peerVersion(),
              session.channelValue(), session.errorCode(), session.errorMessage(),
              session.errorFileIndex(), 0);
}

// Sends one packet for each file error the session reports as due, then acknowledges the sender's
// read errors, packing many file indexes into each packet. Sessions that keep no file errors send
// neither.
void Receiver::sendFileErrors(ReceiverTransfer& session, u64 now) {
    if (!session.keepsFileErrors())
        return;
    std::vector<ReceiverTransfer::FileErrorReport> errors;
    session.collectFileErrors(now, &errors);
    for (const auto& e : errors) {
        mCounters.fileErrorPacketsSent.fetch_add(1, std::memory_order_relaxed);
        sendError(session.source().address, session.source().sessionId, session.peerVersion(),
                  session.channelValue(), e.code, e.text, e.fileIndex, ErrorFlag_FileError);
    }
    std::vector<u64> acks;
    session.takeReadErrorReports(&acks);
    const u32 capacity = datagramCapacity(mReplies.isSecure());
    // Each round writes as many indexes as fit and moves on by that number: with 500 to send and
    // room for 200, the rounds take 200, 200 and 100.
    for (size_t next = 0; next < acks.size();) {
        u32 taken = 0;
        const u32 size = writeReadErrorAck(mErrorPacket, capacity, session.peerVersion(),
                                           session.source().sessionId, mSettings.instanceId,
                                           acks.data() + next, u32(acks.size() - next), &taken);
        // Without this exit, a packet with no room for even one index would keep the loop running
        // for ever.
        if (taken == 0)
            break;
        next += taken;
        mCounters.readErrorAckPacketsSent.fetch_add(1, std::memory_order_relaxed);
        const i64 r = mReplies.sendTo(mErrorPacket, size, session.source().address,
                                      session.channelValue());
        if (r < 0 && !isQuietSendFailure(r, mReplies.socketError())) {
            u64 held = 0;
            if (mSendErrorThrottle.allow(now, &held))
                QV_LOG_DEBUG_ERROR("[%u] Failed to send read error ack packet: %s",
                                   unsigned(mPort), mReplies.resultText(r).c_str());
        }
    }
}

// --- Credentials. ---------------------------------------------------------------------------

bool Receiver::checkLocalToken(const ReceiverSettings::LocalToken& stored,
                               const std::string& userName, const std::string& password) {
    // A disabled token is refused before any comparison, even when name and password would match.
    if (!stored.enabled)
        return false;
    // Lengths are not secret; the bytes are compared in full whatever they hold.
    const bool nameMatches = userName.size() == stored.userName.size() &&
                             constantTimeEqual(userName.data(), stored.userName.data(),
                                               userName.size());
    // The size test comes first, so the comparison never reads past the end of the shorter string.
    // The result is kept in its own variable, so the password is checked even when the name was
    // wrong.
    const bool passwordMatches = password.size() == stored.password.size() &&
                                 constantTimeEqual(password.data(), stored.password.data(),
                                                   password.size());
    // The single & combines two results that are already computed, without a branch that depends
    // on the first.
    return nameMatches & passwordMatches;
}

// Checks the token with the shared token manager and, on success, builds a user from the stored
// record. Without a manager every token is refused, and on any failure *data is left untouched.
bool Receiver::authenticateToken(const std::string& token, const std::string& password,
                                 Manifest::TokenData* data) {
    SharedTokenManager* tokens = mSettings.tokenManager;
    if (tokens == nullptr)
        return false;
    SharedTokenManager::Token record;
    const Response r = tokens->authenticateToken(token, password, record);
    // A download token opens one manifest for download; it never authenticates a transfer.
    if (!r.success || record.type != SharedTokenManager::APIToken)
        return false;
    // Path, sandboxing, owner and permissions come from the stored record; the caller supplies
    // only the token text that goes into the session id.
    RootPath path;
    path.path = record.path;
    path.sandboxed = record.sandboxed;
    SharedTokenSessionId session;
    session.token = token;
    User::Ptr user = User::makeTokenUser(record.owner, record.ownerUserId, session, path,
                                         static_cast<i64>(record.permissions));
    // A null data just asks whether the credentials are valid; the user built above is then
    // discarded.
    if (data != nullptr) {
        data->user = std::move(user);
        data->session.clear();
    }
    return true;
}

} // namespace vq

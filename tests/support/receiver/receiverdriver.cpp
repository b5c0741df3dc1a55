/*
 * Plays the receiving engine on one thread while worker threads write files and process manifests.
 * A pass takes datagrams off the link and gives them to the packet check, which calls back into
 * this object to find, open, replace or complete sessions. Processed byte counts go through the
 * file writer and return in onProcessedBytes. Sessions hold raw pointers to their source records,
 * and mPreempted holds raw pointers to sessions, so the order of removal matters throughout.
 */
#include "support/receiver/receiverdriver.h"

#include <gtest/gtest.h>

#include "arch/byteorder.h"
#include "arch/log.h"
#include "server/net/errorpacket.h"
#include "server/net/protocol.h"

namespace vq::testreceiver {

namespace {
constexpr const char* CannotResumeText =
    "Transfer cannot be resumed: underlying file system does not allow resuming";
}

ReceiverDriver::ReceiverDriver(qvtest::DatagramPair& link, const Settings& settings)
    : mSettings(settings), mLink(link), mReplies(link), mStaging(settings.stagingRoot),
      mRpc(&mStaging, &mDestinations),
      mCheck(settings.port, settings.instanceId, *this, *this, *this, &mNetCounters),
      mSender(0x7F000001, 40001) {
    mWriter.setThreadCount(settings.writerThreads);
    mWriter.setLineLimit(settings.writerLines);
    mWriter.setWake([this] { ++mWakes; });
    EXPECT_TRUE(mWriter.start().ok());
    const Response r = mLifetime.init(settings.stateDirectory, false);
    EXPECT_TRUE(r.success) << r.message;
    EXPECT_TRUE(mLifetime.start());
    EXPECT_TRUE(mManifestProcessor.start(4, "recv proc"));
    EXPECT_TRUE(mRpc.start());

    // Sessions are built from this context in openSession, so it is filled before the first pass
    // can open one. It holds plain pointers; the driver keeps the objects.
    mContext.fileWriter = &mWriter;
    mContext.lifetime = &mLifetime;
    mContext.lockTable = &mLocks;
    mContext.manifestProcessor = &mManifestProcessor;
    mContext.staging = &mStaging;
    mContext.rpc = &mRpc;
    mContext.replies = &mReplies;
    mContext.instanceId = settings.instanceId;
    mContext.authenticationRequired = settings.authenticationRequired;
    mContext.actsOnEndedWork = settings.actsOnEndedWork;
    mContext.wake = [this] { ++mWakes; };
    if (settings.holdManifestJobs) {
        // The member keeps the reference that holds the gate alive; the context gets a bare
        // pointer.
        mManifestGate = RequestGate::create(1);
        mContext.manifestGate = mManifestGate.get();
    }
    // Without localToken each pair is refused, whatever the user and password. The lambda reads
    // the driver's own copy of the settings, so the caller's may go away.
    mContext.credentialCheck = [this](const std::string& user, const std::string& password) {
        return mSettings.localToken && user == mSettings.localUser &&
               password == mSettings.localPassword;
    };
    // No token manager here: no token authenticates.
    mContext.tokenCheck = [](const std::string&, const std::string&, Manifest::TokenData*) {
        return false;
    };
}

ReceiverDriver::~ReceiverDriver() {
    // The engine's stop: the workers first, so that no job still holds a session.
    mRpc.stop();
    mManifestProcessor.stop();
    mLifetime.stop();
    // Sessions go before the sources, because each was given a pointer to its source record.
    mSessions.clear();
    mSources.clear();
    mFinished.clear();
}

void ReceiverDriver::setSender(const NetAddress& address, const PacketOrigin& origin) {
    mSender = address;
    // The origin's peer key is a view of the caller's bytes. It is copied here and mOrigin is
    // pointed at the copy, so later passes do not depend on the caller's buffer.
    mPeerKey.assign(origin.peerKey.data(), origin.peerKey.size());
    mOrigin.cipher = origin.cipher;
    mOrigin.peerKey = mPeerKey;
}

ReceiverDriver::SessionKey ReceiverDriver::keyOf(u16 sessionId, const NetAddress& address) {
    return SessionKey{sessionId, address.ipv4(), address.port()};
}

ReceiverSource& ReceiverDriver::findOrCreateSource(const NetAddress& address) {
    std::unique_ptr<ReceiverSource>& slot = mSources[address.rawBits()];
    if (!slot)
        slot = std::make_unique<ReceiverSource>(address, mNow);
    return *slot;
}

ReceiverSource* ReceiverDriver::source(const NetAddress& address) const {
    auto it = mSources.find(address.rawBits());
    return it == mSources.end() ? nullptr : it->second.get();
}

ReceiverTransfer* ReceiverDriver::soleSession() const {
    return mSessions.size() == 1 ? mSessions.begin()->second.get() : nullptr;
}

ReceiverDriver::SessionTable::iterator ReceiverDriver::findEntry(const ReceiverSession& session) {
    // The cast holds because openSession is the one place that fills the table, and it creates
    // ReceiverTransfer objects.
    const auto& t = static_cast<const ReceiverTransfer&>(session);
    return mSessions.find(keyOf(t.source().sessionId, t.source().address));
}

// --- The pass. ------------------------------------------------------------------------------

void ReceiverDriver::pass(u64 now) {
    mNow = now;
    ++mCounters.passes;

    // Ends as the smallest non-negative wait: waits of 300, -1 and 120 give 120. With no such wait
    // it stays -1.
    mNextWakeMs = -1;
    for (auto it = mSessions.begin(); it != mSessions.end();) {
        const i32 wait = it->second->checkTimeouts(now);
        if (wait == -2 || it->second->senderState() == SenderState_Deleted) {
            // The pointer leaves mPreempted before the session is freed; otherwise a new session
            // allocated at the same address would pass for a pre-empted one.
            mPreempted.erase(it->second.get());
            it = mSessions.erase(it);
            ++mCounters.sessionsRemoved;
            continue;
        }
        if (wait >= 0 && (mNextWakeMs < 0 || wait < mNextWakeMs))
            mNextWakeMs = wait;
        ++it;
    }

    // The first call takes what the workers finished between passes; the one after the push takes
    // what has finished since. Both come before the sources' ping responses, so those see the
    // updated byte counts.
    mWriter.collectCompletions(*this);
    receiveBurst();
    mWriter.pushWriteRequests();
    mWriter.collectCompletions(*this);

    for (auto& [key, source] : mSources) {
        source->tickSamples(now);
        source->sendPingResponse(now, mServerUid, mSettings.instanceId, mReplies);
        // A session marked deleted here still gets its tick below and is removed by the time-out
        // loop of the next pass.
        applySenderStates(*source);
    }

    for (auto& [key, session] : mSessions) {
        // The engine's order: ended work (with its pre-emption check), then the tick.
        i32 r = session->takeEndedWork(now);
        // preemptOthers may erase entries of mSessions during this loop. It skips the session it
        // is given, and std::map keeps iterators to the remaining entries valid, so the loop can
        // go on. If it agrees, the ended work is taken a second time; if it refuses, the error it
        // set is sent below.
        if (r == ReceiverTransfer::Result_Preempt)
            r = preemptOthers(*session, session->source().address)
                    ? session->takeEndedWork(now)
                    : ReceiverTransfer::Result_ErrorDue;
        (void)r;  // an error stays pending and goes out below
        (void)session->tick(now);
        // A failed tick leaves its error pending; so may anything else since the last pass.
        sendPendingError(*session);
    }
}

void ReceiverDriver::releaseManifestJobs() {
    if (mManifestGate)
        (void)mManifestProcessor.releaseGate(mManifestGate.get());
}

void ReceiverDriver::receiveBurst() {
    while (mLink.receive(qvtest::DatagramPair::B, &mPacket))
        takeDatagram(mPacket.data(), static_cast<u32>(mPacket.size()));
}

void ReceiverDriver::takeDatagram(const u8* data, u32 length) {
    ++mCounters.datagrams;
    ReceiverSource& source = findOrCreateSource(mSender);
    source.tickSamples(mNow);
    // The value lies in bytes 4 to 7, hence the length test. A shorter datagram still goes to the
    // check, so its result is counted.
    if (length >= PacketHeaderSize)
        source.noteHeaderValue(loadLe32(data + 4), mNow);
    const PacketCheckResult result = mCheck.check(data, length, mSender, mNow, mOrigin);
    ++mCounters.checkResults[result];
    // The key is the one mSources uses, which lets onProcessedBytes find the source again.
    if (result == PacketCheck_Accepted && length >= PacketHeaderSize)
        mWriter.addProcessedBytes(mSender.rawBits(), length, loadLe32(data + 4));
}

void ReceiverDriver::applySenderStates(ReceiverSource& source) {
    for (const auto& [transferId, state] : source.senderStates) {
        bool matched = false;
        // The search goes on after a match, because the sub-transfers of one transfer share its id
        // and each session needs the state.
        for (auto& [key, session] : mSessions) {
            if (session->transferId() == transferId) {
                session->setSenderState(state);
                matched = true;
            }
        }
        // A finished record is dropped if no live session has the id. While one exists, the
        // deletion applies to that session and the record stays.
        if (!matched && state == SenderState_Deleted)
            mFinished.erase(transferId);
    }
    // Cleared so that each announced state is applied once.
    source.senderStates.clear();
}

void ReceiverDriver::sendPendingError(ReceiverTransfer& session) {
    if (!session.isErrorPacketPending())
        return;
    // Cleared before sending, and the result of the send is ignored, so an error goes out at most
    // once each time it is raised.
    session.clearErrorPacketPending();
    const std::string& text = session.errorMessage();
    const u32 size = writeErrorPacket(mError, datagramCapacity(mReplies.isSecure()),
                                      ProtocolVersion, session.source().sessionId,
                                      session.errorCode(), 0, session.errorFileIndex(),
                                      mSettings.instanceId,
                                      reinterpret_cast<const u8*>(text.data()),
                                      static_cast<u32>(text.size()));
    ++mCounters.errorPackets;
    (void)mReplies.sendTo(mError, size, session.source().address, mOrigin.cipher);
}

// --- The session table. -----------------------------------------------------------------------

ReceiverSession* ReceiverDriver::findSession(u16 sessionId, const NetAddress& source) {
    auto it = mSessions.find(keyOf(sessionId, source));
    return it == mSessions.end() ? nullptr : it->second.get();
}

ReceiverSession* ReceiverDriver::openSession(const PacketHeader& header, const NetAddress& source,
                                             u32 manifestStreamSize) {
    ReceiverSource& record = findOrCreateSource(source);
    auto session = std::make_unique<ReceiverTransfer>(
        PacketSource{source, mSettings.port, header.sessionId}, mContext, &record, mNow);
    // On failure nothing has entered the table and the new session is freed on return, but the
    // source record created above stays.
    if (!session->prepareManifestStream(manifestStreamSize))
        return nullptr;
    ReceiverTransfer* raw = session.get();
    mSessions[keyOf(header.sessionId, source)] = std::move(session);
    ++mCounters.sessionsOpened;
    return raw;
}

ReceiverSession* ReceiverDriver::replaceSession(ReceiverSession& old, const PacketHeader& header,
                                                const NetAddress& source,
                                                u32 manifestStreamSize) {
    auto it = findEntry(old);
    if (it != mSessions.end()) {
        mPreempted.erase(it->second.get());
        // This destroys old, so the caller must not use that reference afterwards. The replacement
        // is counted even if openSession then returns null.
        mSessions.erase(it);
    }
    ++mCounters.sessionsReplaced;
    return openSession(header, source, manifestStreamSize);
}

bool ReceiverDriver::preemptOthers(ReceiverSession& session, const NetAddress&) {
    auto& fresh = static_cast<ReceiverTransfer&>(session);
    for (auto it = mSessions.begin(); it != mSessions.end();) {
        ReceiverTransfer& other = *it->second;
        // Two file sessions with the same transfer id and sub-transfer index match; indexes 0 and
        // 1 of one transfer do not, since they run side by side. An empty id matches nothing.
        const bool sameTransfer =
            &other != &fresh && fresh.mode() == ReceiverTransfer::FileMode &&
            other.mode() == ReceiverTransfer::FileMode && !fresh.transferId().empty() &&
            other.transferId() == fresh.transferId() &&
            other.subTransferIndex() == fresh.subTransferIndex();
        if (sameTransfer) {
            QV_LOG_DEBUG_INFO("Pre-empting existing transfer.");
            // An active session is marked and stays in the table until its time-out removes it. An
            // inactive one is erased at once, and sessions in other states are left alone.
            if (other.state() == ReceiverTransfer::State_Active) {
                other.setState(ReceiverTransfer::State_Preempted, mNow);
                mPreempted.insert(&other);
                ++mCounters.sessionsPreempted;
            } else if (other.state() == ReceiverTransfer::State_Inactive) {
                mPreempted.erase(it->second.get());
                it = mSessions.erase(it);
                ++mCounters.sessionsRemoved;
                continue;
            }
        }
        ++it;
    }
    // Checked after the loop, so the older sessions have been pre-empted even when the new one is
    // refused.
    if (fresh.cannotResume()) {
        fresh.setError(15, CannotResumeText);
        return false;
    }
    return true;
}

void ReceiverDriver::onErrorDue(ReceiverSession& session, const NetAddress&) {
    sendPendingError(static_cast<ReceiverTransfer&>(session));
}

void ReceiverDriver::onComplete(ReceiverSession& session, const NetAddress&) {
    auto it = findEntry(session);
    if (it == mSessions.end())
        return;
    // The info is copied out before the session is erased. If the transfer id is already recorded,
    // emplace keeps the earlier entry.
    if (const auto& info = it->second->transferInfo())
        mFinished.emplace(info->transferId, *info);
    mPreempted.erase(it->second.get());
    // The session ends here, so the reference passed in is dead once this returns.
    mSessions.erase(it);
    ++mCounters.sessionsCompleted;
}

void ReceiverDriver::onPing(const NetAddress& source, const u8* payload, u32 payloadLength,
                            const PingListView&, const PacketOrigin& origin) {
    // The source reads the body itself; the view only says it is well formed.
    ReceiverSource& record = findOrCreateSource(source);
    record.onPing(payload, payloadLength,
                  SenderIdentity::of(std::string(origin.peerKey), source), origin.cipher,
                  &mLifetime);
}

void ReceiverDriver::sendErrorPacket(const u8* data, u32 length, const NetAddress& destination) {
    (void)mReplies.sendTo(data, length, destination, mOrigin.cipher);
}

void ReceiverDriver::onProcessedBytes(u64 sourceKey, u64 bytes, u32 value, u64 startMicros,
                                      u64 nowMicros) {
    // A lookup that does not create: bytes reported for an unknown source are dropped.
    auto it = mSources.find(sourceKey);
    if (it == mSources.end())
        return;
    ReceiverSource& source = *it->second;
    source.addProcessedBytes(bytes, nowMicros, startMicros);
    source.noteProcessedValue(value, nowMicros);
}

} // namespace vq::testreceiver

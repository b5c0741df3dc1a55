// vq::Sender: the object, its start and stop, the connection snapshot and the main loop.
#include "server/sender/sender.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include <crypto++/osrng.h>

#include "arch/clock.h"
#include "arch/errortext.h"
#include "arch/fnv1a.h"
#include "arch/log.h"
#include "server/framework/requestprocessor.h"
#include "server/secure/securekeys.h"
#include "server/sender/ratebalancer.h"
#include "server/users/user.h"

namespace vq {

// The object is usable before start(): the local address stays empty until a socket is open, and
// the snapshot taken at the end gives connectionSnapshot() something to return.
Sender::Sender(u64 instanceId, const std::string& connectionId,
               const NetAddress& destinationAddress, const NetAddress& bindAddress,
               DiscoveryManager* discoveryManager, std::shared_ptr<RateBalancer> rateBalancer,
               TransferContext* transferContext)
    : mInstanceId(instanceId),
      mConnectionId(connectionId),
      mDestinationAddress(destinationAddress),
      mBindAddress(bindAddress),
      mLocalAddress(0u, 0),
      mRateBalancer(std::move(rateBalancer)),
      mDiscoveryManager(discoveryManager),
      mTransferContext(transferContext) {
    const u64 now = w4::monotonicMicros();
    // Must come before refreshSnapshot(), which ends with an unconditional call through
    // mTelemetry.
    mTelemetry = std::make_unique<TelemetryStats>(w4::fnv1a64(mDestinationAddress.toString()), now);
    refreshSnapshot(now);
}

Sender::~Sender() {
    // Joins the thread first. run() works on the containers below without a lock, so they may be
    // cleared only once it has returned.
    stop();
    // Engine-thread state goes first: the lanes point into the destination entries, and the
    // transfers' last references may go with them.
    mLanes.clear();
    mWaitingTimeouts.clear();
    mWatchTimeouts.clear();
    mSessions.clear();
    mDestinations.clear();
    mTouchedDestinations.clear();
    mPassTransfers.clear();
}

// Sets up event, socket and thread in that order, because the thread uses the other two from its
// first pass. mRunning turns true only at the end, so after a failed start stop() does nothing.
Response Sender::start(const SecuritySettings& security, const NetAddress& relayAddress) {
    QV_CHECK_FATAL(!mRunning);
    QV_CHECK_FATAL(mRateBalancer);
    if (!mRequestQueue.createEvent())
        return Response("Failed to create event.", ErrorType_OperationFailed);
    {
        // The event pointer is shared with whoever signals ended work, so it is written under this
        // lock here and again in stop().
        w4::MutexLock lock(mWorkEnded->lock);
        mWorkEnded->event = mRequestQueue.event();
    }
    mSocket.setRecvBufferSize(kRecvBufferBytes);
    mSocket.setSendBufferSize(kSendBufferBytes);
    mSocket.setReceiveOffload(true);  // every read is a batch, which splits merged runs
    if (mDestinationAddress.isValid())
        mSocket.setPeerAddress(mDestinationAddress);
    mSocket.setRelayServer(relayAddress);
    if (security.secure) {
        if (!mSocket.setupClient(security.privateKeyText, security.publicKeyText, 0))
            return Response("Failed to setup security parameters.", ErrorType_OperationFailed);
        // The expected key is in place before the socket opens, and so before run() can start a
        // handshake.
        if (security.authenticateDestination) {
            CryptoPP::AutoSeededRandomPool pool;
            u8 point[kPublicPointSize];
            if (!parsePublicKeyText(security.destinationPublicKeyText, point, pool, true) ||
                mSocket.clientState() == nullptr)
                return Response("Invalid destination public key.", ErrorType_OperationFailed);
            mSocket.clientState()->setExpectedServerKey(point);
        }
    }
    if (!mSocket.open(mBindAddress)) {
        // Saved at once, since building the message may itself change errno.
        const int error = errno;
        return Response("Failed to create socket: " + w4::systemErrorText(error),
                        ErrorType_OperationFailed);
    }
    // Read after open(), when the port is settled. It is written before the thread starts, and
    // reopenSocket() later binds to this same port.
    mLocalAddress = mSocket.localAddress();
    refreshSnapshot(w4::monotonicMicros());
    if (!mThread.start([this] { return run(); }, "sender")) {
        // stop() would return early because mRunning is still false, so the socket has to be
        // closed here.
        mSocket.close();
        return Response("Failed to create thread.", ErrorType_OperationFailed);
    }
    mRunning = true;
    return Response();
}

// Hands work to the sender thread, which runs it in the waiting phase of run(). The request must
// be fresh: one already queued or finished fails the check.
void Sender::postBody(const boost::intrusive_ptr<RequestDataBase>& data,
                      std::function<RequestHandlerResult()> body) {
    QV_CHECK_FATAL(data->mState.load(std::memory_order_relaxed) == RequestDataBase::State_Init);
    mRequestQueue.push(QueuedRequest(data, std::move(body)));
}

// Pauses sending but does not end the thread: run() stays in its waiting phase and keeps serving
// requests until stop() is called. Without a running thread the response is empty, as nobody would
// run the body.
AsyncResponse<void> Sender::requestStop() {
    if (!mRunning)
        return AsyncResponse<void>();
    auto data = RequestData<void>::create();
    postBody(data, [this]() -> RequestHandlerResult {
        mSendingEnabled.store(false, std::memory_order_relaxed);
        return Response();
    });
    return AsyncResponse<void>(data);
}

// The empty request makes runPending() report the end, on which run() returns. The event and the
// socket are given up only after the join, since the thread waits on both. A second call does
// nothing.
void Sender::stop() {
    if (!mRunning)
        return;
    mRequestQueue.push(QueuedRequest());
    if (!mThread.join())
        QV_LOG_ERROR("Failed to join the sender thread.");
    {
        w4::MutexLock lock(mWorkEnded->lock);
        mWorkEnded->event = nullptr;
    }
    mSocket.close();
    mRunning = false;
}

// Returns the state as of the last refreshSnapshot(), not live values. The lock keeps the copy
// from mixing two refreshes.
Response Sender::connectionSnapshot(ConnectionState* out) const {
    w4::MutexLock lock(mSnapshotLock);
    *out = mSnapshot;
    return Response();
}

// Mean of the stored round trips, turned from microseconds into milliseconds: 20000 and 30000 give
// 25.0. With no measurement it is -1, so callers must check the sign before using it.
float Sender::averageRoundTripMs() const {
    if (mRoundTripCount == 0)
        return -1.0f;
    u64 sum = 0;
    for (u32 i = 0; i < mRoundTripCount; ++i)
        sum += mRoundTrips[i].roundTrip;
    return static_cast<float>(static_cast<double>(sum) / mRoundTripCount / 1000.0);
}

// Collects the costlier values before taking the lock, so readers wait only for plain copies. It
// reads the rate controller, which has no lock, so it may run only on the sender thread or while
// that thread does not exist.
void Sender::refreshSnapshot(u64 now) {
    SecurePeerState peer;
    if (mSocket.isSecure())
        (void)mSocket.peerState(peer, mDestinationAddress);
    const float roundTrip = averageRoundTripMs();
    const SendRateSample average = mRateController.currentSendRate(now);
    float previousRoundTrip;
    {
        w4::MutexLock lock(mSnapshotLock);
        ConnectionState& s = mSnapshot;
        previousRoundTrip = s.roundTripMs;
        s.snapshotTime = now;
        // A count below zero is shown as 0; a bare cast would turn it into a huge number.
        s.queuedTransferCount = mQueuedTransferCount > 0 ? u64(mQueuedTransferCount) : 0;
        s.sendRate = mRateController.rate();
        s.sendRateMin = mRateController.minRate();
        s.sendRateMax = mRateController.maxRate();
        s.sendRateAverage = average.rate;
        // Has to match RateController::WINDOW_MICROS, the window currentSendRate() measures over.
        s.sendRateAverageWindowMs = 2500.0;
        s.roundTripMs = roundTrip;
        s.rateControlEnabled = mRateController.enabled();
        s.rateControlMethod = mRateController.method();
        s.connectionError = mConnectionError;
        s.encryptionEnabled = mSocket.isSecure();
        s.securePeerState = peer.state;
        s.peerPublicKeyText = peer.peerKeyText;
        s.peerConnectionStamp = peer.createdMicros;
        s.lastSendTime = mLastSendTime;
        s.lastRecvTime = mLastRecvTime;
        s.activityFlags = mActivityFlags;
        s.peerInstanceIdKnown = mPeerInstanceIdKnown;
        s.peerInstanceId = mPeerInstanceId;
        s.peerServerUidKnown = mPeerServerUidKnown;
        std::copy(std::begin(mPeerServerUid), std::end(mPeerServerUid), s.peerServerUid);
    }
    // Only a changed average is sampled, so frequent refreshes do not record the same value again;
    // -1, meaning no measurement, is left out.
    if (roundTrip >= 0 && roundTrip != previousRoundTrip)
        mTelemetry->sampleRoundTrip(roundTrip, now);
    mTelemetry->maybeReport(now);
}

// A plain socket has no connection state to wait for and counts as reachable. A secure one does so
// only once connected.
bool Sender::destinationReachable() const {
    if (!mSocket.isSecure())
        return true;
    const SecureClient* client = mSocket.clientState();
    return client != nullptr && client->connectionState() == SecureClientState::Connected;
}

// Keeps the port but binds to the any address. On failure it just returns, and run() tries again
// on a later pass while the socket is unbound.
void Sender::reopenSocket() {
    const NetAddress bind(0u, mLocalAddress.port());
    if (!mSocket.open(bind))
        return;
    // Other threads read the local address without a lock. The same port on the any address
    // gives back what start copied, so it is only written when it really moved.
    const NetAddress bound = mSocket.localAddress();
    if (!(bound == mLocalAddress))
        mLocalAddress = bound;
    mCounters.socketReopens.fetch_add(1, std::memory_order_relaxed);
    if (SecureClient* client = mSocket.clientState()) {
        // Silence is counted afresh from the reopening, so sends that went unanswered on the old
        // socket do not count against the new one.
        client->setUnansweredSends(0);
        client->setQuietSinceMicros(w4::monotonicMicros());
    }
}

// A destination created at or after the present secure connection stays unconfirmed and gets a
// ping; any other is confirmed at once. With a connection made at 5 s, a destination from 7 s is
// pinged and one from 3 s is confirmed.
void Sender::confirmDestinations() {
    for (auto& [id, entry] : mDestinations) {
        SenderDestination& destination = *entry.destination;
        if (destination.confirmed())
            continue;
        SecurePeerState peer;
        (void)mSocket.peerState(peer, mDestinationAddress);
        if (peer.state == u32(SecureClientState::Connected) &&
            destination.creationTime() >= peer.createdMicros) {
            // Ensures at least one ping without adding one per destination or per pass.
            if (mPendingPings == 0)
                mPendingPings = 1;
        } else {
            destination.setConfirmed();
        }
    }
}

// Blocks only when there is nothing to send. If canSend() holds it returns at once, because run()
// then does its waiting in receivePackets().
void Sender::waitForWork() {
    w4::Event* requestEvent = mRequestQueue.event();
    const bool enabled = mSendingEnabled.load(std::memory_order_relaxed);
    // Without sending or a socket, only a request can bring work, so the socket is left out of the
    // wait.
    if (!enabled || !mSocket.isBound()) {
        mCounters.waits.fetch_add(1, std::memory_order_relaxed);
        if (requestEvent)
            (void)requestEvent->wait(1000);
        return;
    }
    if (canSend())
        return;
    u32 timeoutMs = 1000;
    // Shortens the wait to the moment the next ping is due, rounded up so it does not end too
    // early: 1500 us left gives 2 ms. An overdue ping gives 0.
    if (mPendingPings > 0 && destinationReachable()) {
        const u64 since = w4::monotonicMicros() - mLastPingTime;
        timeoutMs = since >= kPingIntervalMicros
                        ? 0
                        : u32((kPingIntervalMicros - since + 999) / 1000);
    }
    mCounters.waits.fetch_add(1, std::memory_order_relaxed);
    if (mSocket.isRelayed()) {
        // The tunnel wait takes no request event: wait in short slices so requests still run
        // promptly.
        (void)mSocket.waitRelay(nullptr, std::min<u32>(timeoutMs, 20));
        return;
    }
    static const w4::Event noEvent;
    (void)mSocket.socket().wait(Socket::WaitFor_Read, requestEvent ? *requestEvent : noEvent,
                                timeoutMs);
}

// Runs the waiting phase, then one pass: work out a byte budget from the rate, send pings and
// transfers within it, report the pass to the rate controller, receive until the next pass is due,
// and let the controller take its step.
int Sender::run() {
    w4::ScopedLogContext context("[%d] %s", int(mDestinationAddress.port()), mConnectionId.c_str());
    // The transfer step reads files as their owners; a thread cannot impersonate until it
    // says it is a worker.
    resetThreadImpersonationName();
    mPacketUnit = mSocket.maxDatagramSize();
    mStartTime = w4::monotonicMicros();
    // Both times start one interval in the past, so the first progress line and the first ping
    // need not wait an interval.
    mLastProgressTime = mStartTime - kProgressIntervalMicros;
    mLastPingTime = mStartTime - kPingIntervalMicros;
    mRateController.start(mStartTime);
    // Makes the first elapsed time at least a minute; the budget window below caps it.
    mBudgetClock = mStartTime - 60000000;
    mCarriedBudget = 0;

    for (;;) {
        // Waiting phase: requests run here, also while sending is disabled.
        for (;;) {
            waitForWork();
            const bool hadRequests = !mRequestQueue.empty();
            const int ran = RequestProcessor::runPending(mRequestQueue, nullptr);
            // The quit request arrived: queued work is dropped on this thread, the one that uses
            // it.
            if (ran == 2) {
                mLanes.clear();
                mQueuedTransferCount = 0;
                mWaitingTimeouts.clear();
                mWatchTimeouts.clear();
                return 0;
            }
            if (hadRequests)
                refreshSnapshot(w4::monotonicMicros());
            // Done after the whole batch of requests, so however often the flag was set, one
            // rebalance follows.
            if (mRebalanceRequested) {
                mRateBalancer->rebalance();
                mRebalanceRequested = false;
            }
            if (mSendingEnabled.load(std::memory_order_relaxed))
                break;
            logProgress(false);
        }

        const u64 passStart = w4::monotonicMicros();
        mCounters.passes.fetch_add(1, std::memory_order_relaxed);
        if (const u64 ended = mWorkEnded->count.load(std::memory_order_acquire);
            ended != mWorkEndedSeen) {
            // Stores the value loaded, not a fresh read, so work that ends during the replay still
            // shows as a change on the next pass.
            mWorkEndedSeen = ended;
            replayHeldAcks(passStart);
        }
        if (!mSocket.isBound())
            reopenSocket();

        const SecureClient* client = mSocket.clientState();
        if (client == nullptr || client->connectionState() != SecureClientState::Connected) {
            // The min gives 0 rather than a wrapped, huge duration when the disconnect is stamped
            // later than passStart.
            const u64 disconnected =
                client != nullptr ? passStart - std::min(passStart, client->lastDisconnectMicros())
                                  : 0;
            checkTimeouts(passStart - mStartTime, disconnected);
        }
        expireSessions(passStart);
        const float roundTripMs = averageRoundTripMs();

        // Time since the last pass that sent something, so idle time adds up, but only to
        // kBudgetWindowMicros. At 1250000 B/s, 10000 us allow 12500 bytes.
        const u64 elapsed = passStart - mBudgetClock;
        const double rate = mRateController.rate();
        const u64 base = std::min<u64>(
            kMaxBudgetBytes,
            u64(std::llround(rate * double(std::min<u64>(elapsed, kBudgetWindowMicros)) / 1e6)));
        // Unspent budget counts only shortly after the last sending pass; after a longer gap the
        // elapsed time already covers it.
        const u64 budget =
            elapsed < kCarryMicros ? std::min<u64>(kMaxBudgetBytes, base + mCarriedBudget) : base;
        if (elapsed >= kCarryMicros)
            mCarriedBudget = 0;

        u64 bytesSent = 0;
        bool sentSomething = false;
        mNextDueTime = SenderTransfer::NothingDue;
        if (mSocket.isBound()) {
            confirmDestinations();
            // Pings go first and use up the same budget; the transfers get what is left, or 0 if
            // the pings went over.
            const i64 pingBytes = sendPings(passStart, budget);
            if (pingBytes > 0) {
                bytesSent += u64(pingBytes);
                sentSomething = true;
            }
            if (canSend()) {
                const u64 left = budget - std::min(budget, bytesSent);
                const u32 sent = sendTransfers(passStart, u32(left), mPacketUnit, roundTripMs);
                bytesSent += sent;
                if (sent > 0)
                    sentSomething = true;
            } else if (mSocket.isSecure() && mSocket.clientState() != nullptr &&
                       mSocket.clientState()->connectionState() != SecureClientState::Connected) {
                mSocket.startHandshake(mDestinationAddress, mProtocolVersion);
            }
        }

        const u64 passEnd = w4::monotonicMicros();
        // Reported even when nothing was sent, and before update(), which compares rates using
        // these samples.
        mRateController.recordSendPass(passStart, passEnd, u32(std::min<u64>(bytesSent, ~0u)));
        mRateController.recordDataSent(mPassFileBytes, mPassBlocksResent);
        mPassFileBytes = 0;
        mPassBlocksResent = 0;
        // The end time is known only now. Comparing the start time leaves alone samples that
        // belong to earlier passes.
        for (const TransferData::Ptr& transfer : mPassTransfers) {
            TransferData::RateSample* sample = transfer->newestRateSample();
            if (sample != nullptr && sample->startTime == passStart)
                sample->endTime = passEnd;
        }
        mPassTransfers.clear();

        if (mSocket.isBound()) {
            const u64 sendTook = passEnd - passStart;
            // Fills the pass up to about 10 ms, rounded up: 3200 us of sending leaves 7 ms, and
            // 10000 us or more leaves none.
            u32 waitMs = sendTook < 10000 ? u32((10999 - sendTook) / 1000) : 0;
            // A check or repeat due before the pass's end is sent then, not a pass later. One
            // already overdue (no budget, a failed send) keeps the pass's wait: no spinning.
            if (mNextDueTime > passEnd && mNextDueTime != SenderTransfer::NothingDue) {
                const u64 dueMs = (mNextDueTime - passEnd + 999) / 1000;
                if (dueMs < waitMs) {
                    waitMs = u32(dueMs);
                    mCounters.dueBoundWaits.fetch_add(1, std::memory_order_relaxed);
                }
            }
            receivePackets(passStart, waitMs);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }

        if (sentSomething) {
            // Set to the start of the pass, so the time spent sending earns budget for the next
            // one.
            mBudgetClock = passStart;
            // Capped at base so that savings cannot pile up: with base 12500, budget 17500 and
            // 4000 sent, 13500 are left but 12500 are carried.
            mCarriedBudget = bytesSent < budget ? std::min(budget - bytesSent, base) : 0;
            mLastSendTime = passStart;
            mActivityFlags |= 1;
        }
        if (mPeerInstanceIdKnown)
            mRateController.notePeerInstanceId(mPeerInstanceId);
        // Averaged again because receivePackets() may have added measurements. The -1 for none
        // becomes 0, which the controller takes as no round trip.
        const float passRoundTripMs = averageRoundTripMs();
        mRateController.setRoundTrip(passRoundTripMs > 0 ? u64(passRoundTripMs * 1000.0f) : 0);
        // Last in the pass, so the step sees this pass's sends, the packets just received and the
        // fresh round trip.
        mRateController.update(canSend());
        logProgress(false);
    }
}

} // namespace vq

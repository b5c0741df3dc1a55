// vq::Receiver: the object, start and stop, the receive pass and the burst.
#include "server/receiverengine/receiver.h"

#include <algorithm>
#include <cerrno>
#include <future>

#include "arch/byteorder.h"
#include "arch/clock.h"
#include "arch/errortext.h"
#include "arch/log.h"
#include "server/cloud/cloudcache.h"
#include "server/cloud/s3manager.h"
#include "server/net/datagram.h"
#include "server/net/discovery.h"
#include "server/sender/ratebalancer.h"

namespace vq {

namespace {

// First byte of a discovery datagram. It is tested ahead of the secure layer, so discovery works
// in plain form even on a port that encrypts its transfers.
constexpr u8 DiscoveryByte = 127;

// 32-bit FNV-1a of the bind address text, each byte taken as a signed char.
u32 addressHash(const std::string& text) {
    u32 h = 0x811C9DC5u;
    for (char c : text) {
        // Sign extension matters only for bytes above 0x7F: 0x80 becomes 0xFFFFFF80 and flips the
        // upper 24 bits of the hash as well. Changing the cast would give such texts a different
        // hash, while plain ASCII addresses hash the same either way.
        h ^= static_cast<u32>(static_cast<i32>(static_cast<signed char>(c)));
        h *= 16777619u;
    }
    return h;
}

// Errors that are normal on a non-blocking UDP socket: no datagram left, a peer's port closed
// after an earlier reply, or a brief shortage of buffers. They still end the burst in
// receiveBurst, but are neither counted nor logged.
bool isQuietReceiveError(int error) {
    switch (Socket::errorFromWsa(error)) {
    case SocketError_WouldBlock:
    case SocketError_ConnectionReset:
    case SocketError_ConnectionRefused:
    case SocketError_NoBuffers:
        return true;
    default:
        return false;
    }
}

} // namespace

// --- The reply socket. ------------------------------------------------------------------------

i64 Receiver::ReplySocket::sendTo(const u8* data, u32 length, const NetAddress& to,
                                  u32 channelValue) {
    static const std::string noKey;
    const u32 cipher = channelValue;
    // Only a value below SecureCipher_Count is passed on as an explicit cipher. Any other value
    // sends null, which leaves the choice to the socket.
    const u32* override = cipher < SecureCipher_Count ? &cipher : nullptr;
    const i64 r = mSocket.sendTo(data, length, to, noKey, 0, override);
    // Kept at once because later calls may overwrite errno; resultText needs it when the caller
    // asks for the text. A successful send does not clear it, so it is meaningful only after a
    // result of -1.
    if (r == -1)
        mError = static_cast<u32>(errno);
    return r;
}

u32 Receiver::ReplySocket::payloadSize() const {
    return mSocket.isSecure() ? u32(QorSocketSecure::kMaxPayloadSize) : mSocket.maxDatagramSize();
}

bool Receiver::ReplySocket::isSecure() const { return mSocket.isSecure(); }

std::string Receiver::ReplySocket::resultText(i64 result) const {
    std::string text;
    secureResultText(text, result, mError);
    return text;
}

// --- Object, start and stop. ------------------------------------------------------------------

Receiver::Receiver(ReceiverStaging* staging, DestinationManager* destinationManager)
    : mStaging(staging), mDestinationManager(destinationManager),
      mRpc(staging, destinationManager), mSources(16) {
    mSources.max_load_factor(1.0f);
}

Receiver::~Receiver() {
    // The thread must be joined before the balancer is detached, because updateActiveSources calls
    // the balancer from that thread.
    stop();
    // Its shares must stop coming, and its sources no longer count.
    if (mRateBalancer)
        mRateBalancer->detachReceiver(this);
    if (mIgdpStarted) {
        mIgdp.stop();
        mIgdpStarted = false;
    }
    if (mTelemetry)
        mTelemetry->maybeReport(w4::monotonicMicros());
}

void Receiver::setRateBalancer(std::shared_ptr<RateBalancer> balancer) {
    // The old balancer holds a callback that captures this receiver, so it must let go before it
    // is replaced. The destructor detaches for the same reason.
    if (mRateBalancer)
        mRateBalancer->detachReceiver(this);
    mRateBalancer = std::move(balancer);
    if (mRateBalancer)
        mRateBalancer->attachReceiver(this, [this](const IncomingShare& share) {
            (void)setRateLimit(share);
        });
}

// Everything the receiver thread uses is set up before the thread is started, near the end. A
// false return leaves the workers begun so far running until stop, which ends them even when there
// is no thread. Since stop closes the socket only after a join, the failures from the security
// setup onwards close it here.
bool Receiver::start(const ReceiverSettings& settings) {
    QV_CHECK_FATAL_MSG(!mThread.isValid(), "!mThread.isValid()");
    QV_CHECK_FATAL_MSG(mRateBalancer != nullptr, "mRateBalancer");
    QV_CHECK_FATAL_MSG(mStaging != nullptr, "nullptr != mReceiverStaging");

    mSettings = settings;
    mPort = settings.bindAddress.port();
    mDiscoveryMode = settings.allowDiscovery ? 3 : 1;
    // An elevated server process forces authentication on: a setting of false then becomes true
    // and only a warning tells the caller. Later code must read mAuthRequired, not the setting.
    mAuthRequired = settings.authRequired || User::isServerElevated();
    if (!settings.authRequired && mAuthRequired)
        QV_LOG_WARNING("[%u] Ignoring request to not require auth for received transfers: "
                       "disallowed when running as an admin/root user.",
                       unsigned(mPort));

    const u64 now = w4::monotonicMicros();
    mTelemetry = std::make_unique<TelemetryStats>(addressHash(settings.bindAddress.toString()), now);

    if (settings.finishedTable) {
        // With a table shared between ports, only the receiver that made it restores it and clears
        // it at stop. Otherwise one port stopping would empty the table for the others.
        mFinished = settings.finishedTable;
        mOwnsFinished = false;
    } else {
        mFinished = std::make_shared<ReceiverFinishedTable>(settings.persistentStateDirectory);
        mOwnsFinished = true;
        restoreTransfers();
    }

    // A share of 0 threads (more ports than writer threads) still gets one.
    const u32 threads = std::max<u32>(1, settings.writerThreads);
    // The division rounds down and one line is added, so there is at least one line even for a
    // cache of 0 bytes. With 1 MiB lines, 10 MiB gives 11 lines. The maximum keeps a larger limit
    // that was set before start.
    const u64 lines = std::max<u64>(mWriter.maxCacheLines(),
                                    settings.writeCacheBytes / ReceiverFileWriter::LINE_SIZE + 1);
    mWriter.setThreadCount(threads);
    mWriter.setLineLimit(lines);
    mWriter.setWake([this] { wake(); });
    QV_LOG_INFO("File write cache create with max size of %llu bytes; %u threads",
                static_cast<unsigned long long>(settings.writeCacheBytes), unsigned(threads));
    const StreamStatus writer = mWriter.start();
    if (writer.code != StreamError_Success) {
        QV_LOG_ERROR("[%u] Failed to start IO threads: %s", unsigned(mPort), writer.text().c_str());
        return false;
    }

    const Response lifetime =
        mLifetime.init(settings.persistentStateDirectory, settings.lifetimeRemoveAtStop);
    if (!lifetime.success) {
        QV_LOG_ERROR("[%u] Failed to init lifetime manager: %s", unsigned(mPort),
                     lifetime.message.c_str());
        return false;
    }
    if (!mLifetime.start()) {
        QV_LOG_ERROR("[%u] Failed to start lifetime manager.", unsigned(mPort));
        return false;
    }
    // Preallocation needs no privilege on Linux (fallocate), so there is nothing to enable.

    if (!mRequestQueue.createEvent()) {
        QV_LOG_ERROR("[%u] Failed to create request queue.", unsigned(mPort));
        return false;
    }
    if (!mRpc.start()) {
        QV_LOG_ERROR("[%u] Failed to start RPC processor.", unsigned(mPort));
        return false;
    }
    if (!mManifestProcessor.start(PROC_THREADS, "recv proc")) {
        QV_LOG_ERROR("[%u] Failed to start receiver async processor.", unsigned(mPort));
        return false;
    }

    mSocket.setRecvBufferSize(RECV_BUFFER_BYTES);
    mSocket.setSendBufferSize(SEND_BUFFER_BYTES);
    // Less than one pass of datagrams fits, so a busy pass overflows it and drops.
    mSocket.setRecvBufferWarning(RECV_BUFFER_BYTES);
    mSocket.setReceiveOffload(true);
    mSocket.setRelayServer(settings.relayAddress);
    if (settings.secure.enabled) {
        if (!mSocket.setupServer(settings.secure.privateKeyText, settings.secure.publicKeyText,
                                 settings.secure.authorizedClients, settings.secure.minCipher) ||
            mSocket.serverState() == nullptr) {
            QV_LOG_ERROR("[%u] Failed to setup security parameters.", unsigned(mPort));
            closeSocket();
            return false;
        }
        mSocket.serverState()->setOnlyAuthorizedClients(settings.secure.onlyAuthorizedClients);
    }
    if (!mSocket.open(settings.bindAddress)) {
        // Copied before the logging and the close, either of which may change errno.
        const int error = errno;
        QV_LOG_ERROR("[%u] Failed to create socket: %s", unsigned(mPort),
                     w4::systemErrorText(error).c_str());
        closeSocket();
        return false;
    }
    // With bind port 0 the system picks the port, so the real one is read back here. The packet
    // check, the thread's log prefix and the port mapping below all take mPort after this point. A
    // relayed socket keeps the configured address.
    mLocalAddress = mSocket.isRelayed() ? settings.bindAddress : mSocket.localAddress();
    mPort = mLocalAddress.port();

    // Filled while no receiver thread exists, so no lock is taken. It holds plain pointers to
    // members of this object, which therefore have to outlive every session that uses it.
    mContext.fileWriter = &mWriter;
    mContext.lifetime = &mLifetime;
    mContext.lockTable = &mLocks;
    mContext.s3Manager = settings.s3Manager;
    mContext.manifestProcessor = &mManifestProcessor;
    mContext.staging = mStaging;
    mContext.rpc = &mRpc;
    mContext.replies = &mReplies;
    mContext.instanceId = settings.instanceId;
    mContext.authenticationRequired = mAuthRequired;
    mContext.credentialCheck = CredentialCheckLambda{settings.localToken};
    mContext.tokenCheck = TokenAuthLambda{this};
    mContext.heldByOtherSender = [this](const ReceiverTransfer& session) {
        return heldByOtherSender(session);
    };
    mContext.wake = [this] { wake(); };
    mContext.actsOnEndedWork = settings.actsOnEndedWork;
    mContext.manifestGate = mManifestGate.get();
    // The three references to this object serve three roles: the session table, the source limits
    // and the reply sender. The port is passed by now because it is final only once the socket is
    // open.
    mCheck = std::make_unique<PacketCheck>(mPort, settings.instanceId, *this, *this, *this,
                                           &mSocket.counters());

    QV_LOG_INFO("[%u] Recv server started. Listening for transfers on %s [%s]", unsigned(mPort),
                mLocalAddress.toString().c_str(),
                mSocket.isSecure() ? "encrypted" : "unencrypted");
    // Set before the thread starts, so that a wake from work begun in its first pass is not
    // dropped. Until here, wake does nothing.
    mWakeable.store(true);
    if (!mThread.start([this] { return run(); }, "receiver")) {
        closeSocket();
        QV_LOG_ERROR("[%u] Failed to create thread.", unsigned(mPort));
        return false;
    }
    if (settings.natTraversal) {
        const std::string host = NetAddress(settings.bindAddress.ipv4(), 0).toString();
        mIgdpStarted = mIgdp.start(host.substr(0, host.find(':')), mPort, mPort);
    }
    return true;
}

void Receiver::restoreTransfers() {
    if (mFinished && mOwnsFinished)
        (void)mFinished->restore(mPort);
}

void Receiver::closeSocket() {
    mSocket.close();
}

// The order is what makes this work: wakes are turned off, the thread is joined, the processors
// and the lifetime manager are stopped, and only then are the tables emptied. Clearing the tables
// earlier would pull sessions from under the thread that works on them.
void Receiver::stop() {
    mWakeable.store(false);
    if (mThread.isValid()) {
        // An empty request is the stop item. It also ends the thread's wait, and run returns
        // before it reads another burst.
        mRequestQueue.push(QueuedRequest());
        if (!mThread.join())
            QV_LOG_ERROR("[%u] Failed to join the receiver thread.", unsigned(mPort));
        closeSocket();
    }
    mRpc.stop();
    mManifestProcessor.stop();
    mLifetime.stop();
    // clearTransfers: the sessions go first, they point at their sources.
    std::unique_lock lock(mTableLock);
    mSessions.clear();
    // The list holds raw pointers into mSources, so it must be emptied before the entries are
    // destroyed.
    mActiveSources.clear();
    mSources.clear();
    if (mFinished && mOwnsFinished)
        mFinished->clear();
}

void Receiver::postJob(std::function<void()> fn,
                       const boost::intrusive_ptr<RequestDataBase>& data) {
    mRequestQueue.push(QueuedRequest(data, [this, fn = std::move(fn)]() -> RequestHandlerResult {
        mCounters.jobsRun.fetch_add(1, std::memory_order_relaxed);
        fn();
        return Response();
    }));
}

// False means either that no thread runs or that the time ran out. After a timeout the job stays
// queued and may still run, so `fn` must not refer to locals of the caller. Calling this on the
// receiver thread would wait out the whole timeout, because only that thread can run the job.
bool Receiver::runOnThread(std::function<void()> fn, u32 timeoutMs) {
    if (!mThread.isValid())
        return false;
    // Shared between the caller and the job, so that a job that finishes after the caller gave up
    // still has a promise to set.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    postJob([fn = std::move(fn), done] {
        fn();
        done->set_value();
    }, RequestData<void>::create());
    return ran.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

void Receiver::setWriteCacheLinesForTest(u64 lines) {
    if (!isRunning()) {
        mWriter.setLineLimit(lines);
        return;
    }
    (void)runOnThread([this, lines] { mWriter.setLineLimit(lines); });
}

std::vector<NetAddress> Receiver::activeSourcesForTest() const {
    std::vector<NetAddress> out;
    for (const SourceEntry* entry : mActiveSources)
        out.push_back(entry->record->address);
    return out;
}

const ReceiverSource* Receiver::sourceForTest(const NetAddress& address) const {
    auto it = mSources.find(address.rawBits());
    return it == mSources.end() ? nullptr : it->second.record.get();
}

size_t Receiver::sessionCount() const {
    std::shared_lock lock(mTableLock);
    return mSessions.size();
}

size_t Receiver::sourceCount() const {
    std::shared_lock lock(mTableLock);
    return mSources.size();
}

std::vector<Receiver::SessionProbe> Receiver::sessionsForTest() const {
    std::shared_lock lock(mTableLock);
    std::vector<SessionProbe> out;
    for (const auto& [key, session] : mSessions) {
        SessionProbe p;
        p.address = session->source().address;
        p.sessionId = session->source().sessionId;
        p.state = session->state();
        p.mode = session->mode();
        p.senderState = session->senderState();
        p.errorCode = session->errorCode();
        p.errorMessage = session->errorMessage();
        p.transferId = session->transferId();
        p.subTransferIndex = session->subTransferIndex();
        p.ignoredBlocks = session->ignoredBlocks();
        out.push_back(std::move(p));
    }
    return out;
}

// --- The pass. ----------------------------------------------------------------------------------

int Receiver::run() {
    w4::ScopedLogContext context("[%u]", unsigned(mPort));
    // Sessions create and write files as their users; the thread must say it may impersonate.
    resetThreadImpersonationName();
    for (;;) {
        mCounters.passes.fetch_add(1, std::memory_order_relaxed);
        serviceTransfersAndWait();

        // Jobs change limits and settings, never the tables, so they run without the table
        // lock and may read the engine's getters.
        const int ran = RequestProcessor::runPending(mRequestQueue, &mRetry);
        if (ran == 2)
            return 0;

        updateActiveSources();

        if (mSettings.s3Manager != nullptr) {
            const s3::CloudCache* cache = mSettings.s3Manager->cloudCache();
            // The test for a count above 0 keeps an empty pool from looking full, as 0 >= 0 would
            // hold.
            if (cache != nullptr && cache->chunkCount() > 0 && cache->used() >= cache->chunkCount())
                (void)mSettings.s3Manager->reclaimCacheSpace();
        }

        // Taken before the lock, so time spent waiting for it and collecting completions comes out
        // of the burst's 200 ms.
        const u64 passStart = w4::monotonicMicros();
        {
            std::unique_lock lock(mTableLock);
            // Collected before the burst, so writes that ended during the wait are accounted for
            // before new datagrams need cache lines. The second collection, after the push, lets
            // servicePass see stream states as fresh as possible.
            mWriter.collectCompletions(*this);
            mEarlyPushUsed = false;
            receiveBurst(passStart);
            mWriter.pushWriteRequests();
            mWriter.collectCompletions(*this);
            // A new clock reading, since the burst may have used 200 ms and session ticks would
            // otherwise run on an old time.
            servicePass(w4::monotonicMicros());
        }
        if (mSettings.discoveryManager != nullptr)
            mSettings.discoveryManager->sendPendingHellos(mSocket);
        mTelemetry->maybeReport(w4::monotonicMicros());
    }
}

void Receiver::serviceTransfersAndWait() {
    const u64 now = w4::monotonicMicros();
    u32 wait = MAX_WAIT_MS;
    std::unique_lock lock(mTableLock);
    for (auto it = mSessions.begin(); it != mSessions.end();) {
        ReceiverTransfer& session = *it->second;
        // The result is -2 for a session to remove, or the milliseconds until its next deadline.
        // Results of 400 and 250 give a wait of 250; other negative values leave the wait
        // unchanged.
        const i32 r = session.checkTimeouts(now);
        if (r == -2 || session.senderState() == SenderState_Deleted) {
            // The iterator moves on before the removal, because erasing a map element invalidates
            // only the iterator to that element.
            auto gone = it++;
            removeSession(gone);
            continue;
        }
        if (r >= 0 && u32(r) < wait)
            wait = u32(r);
        ++it;
    }
    for (auto& [key, entry] : mSources) {
        const ReceiverSource& source = *entry.record;
        if (!source.pingResponsePending())
            continue;
        // Clamped so that a response stamped later than `now` counts as 0 elapsed instead of
        // wrapping to a huge unsigned value.
        const u64 elapsed = now - std::min(now, source.lastPingResponse());
        if (elapsed < ReceiverSource::PING_RESPONSE_INTERVAL_MICROS) {
            // Milliseconds left until one second has passed, rounded up so the thread does not
            // wake just too early. With 400500 elapsed, 599.5 ms remain and (1000999 - 400500) /
            // 1000 gives 600.
            const u64 due = (1000999 - elapsed) / 1000;
            if (due > 0 && due < wait)
                wait = u32(due);
        } else {
            wait = 0;
        }
    }
    if (now - mLastSweep >= SOURCE_SWEEP_MICROS) {
        mLastSweep = now;
        sweepSources(now);
    }
    // Released before the wait, which can last a second; API threads that read the tables would be
    // blocked for that long.
    lock.unlock();
    waitForWork(wait);
}

void Receiver::waitForWork(u32 waitMs) {
    w4::Event* event = mRequestQueue.event();
    static const w4::Event noEvent;
    const w4::Event& wake = event ? *event : noEvent;
    if (!mSocket.isRelayed()) {
        // Returns at once when datagrams are already waiting. The result of the longer wait below
        // is ignored, because the pass goes through the queue and the socket whatever ended it.
        if (mSocket.socket().poll(Socket::WaitFor_Read, 0) & Socket::WaitResult_Readable)
            return;
        (void)mSocket.socket().wait(Socket::WaitFor_Read, wake, waitMs);
        return;
    }
    // The relay link's wait also drives the tunnel's connection and its recovery. It takes
    // no request event: short slices keep posted jobs prompt.
    (void)mSocket.waitRelay(nullptr, std::min<u32>(waitMs, 20));
}

void Receiver::updateActiveSources() {
    u64 count;
    {
        std::unique_lock lock(mTableLock);
        auto keep = std::remove_if(mActiveSources.begin(), mActiveSources.end(),
                                   [](SourceEntry* e) {
                                       if (e->record->activeSessions != 0)
                                           return false;
                                       // The flag must match membership in the list. If it stayed
                                       // true, takeDatagram would never list this source again
                                       // when its next transfer begins.
                                       e->listedActive = false;
                                       return true;
                                   });
        mActiveSources.erase(keep, mActiveSources.end());
        if (mIncomingLimit.limited)
            applyRateShares();
        // Copied under the lock for the call below, which has to happen outside it.
        count = mActiveSources.size();
    }
    if (count != mToldActiveSources) {
        // Never under the table lock: the balancer takes its own lock, then the receiver list's.
        mRateBalancer->setActiveIncoming(this, count);
        mToldActiveSources = count;
    }
}

// Reads batches until the socket is empty or fails, the secure layer fails, or the time is up. The
// limit is checked only between batches, so the last batch can run past it.
void Receiver::receiveBurst(u64 passStart) {
    u64 now = passStart;
    bool failed = false;
    while (!failed && now - passStart < BURST_MICROS) {
        const i64 n = mSocket.recvBatch(mReceiveBatch);
        // One reading serves the whole batch. It comes before the test for 0, so a stream of
        // batches with nothing to handle still uses up the burst's time.
        now = w4::monotonicMicros();
        if (n == 0)
            continue;  // all dropped and counted, or a relay frame the tunnel refused
        if (n < 0) {
            const int error = errno;
            if (!isQuietReceiveError(error)) {
                mCounters.receiveErrors.fetch_add(1, std::memory_order_relaxed);
                logReceiveFailure(w4::systemErrorText(error));
            }
            break;
        }
        // A failure ends the burst, but only after the rest of the batch: it is already read.
        for (u32 i = 0; i < mReceiveBatch.count(); ++i) {
            const ReceiveBatch::Datagram& d = mReceiveBatch.datagram(i);
            if (!receiveDatagram(d.data, d.length, *d.from, now))
                failed = true;
        }
    }
}

bool Receiver::receiveDatagram(u8* data, u32 length, const NetAddress& from, u64 now) {
    mCounters.datagrams.fetch_add(1, std::memory_order_relaxed);
    // Reset for each datagram, because replies go out on the channel recorded here and must not
    // use the cipher of the previous one.
    mChannel = PacketCipher_Plain;
    std::string_view peerKey;
    if (mSocket.isSecure() && data[0] != DiscoveryByte) {
        u32 cipher = 0;
        // Decrypts in place. A negative result is a failure, 0 means the layer kept the datagram
        // for itself, and a positive one is the length of the plain data, which replaces `length`
        // below.
        const i64 r = mSocket.handleServerPacket(data, length, from, mPeerKey, &cipher);
        if (r < 0) {
            std::string text;
            secureResultText(text, r, static_cast<u32>(errno));
            mCounters.receiveErrors.fetch_add(1, std::memory_order_relaxed);
            logReceiveFailure(text);
            return false;
        }
        if (r == 0) {
            mCounters.secureConsumed.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        length = static_cast<u32>(r);
        mChannel = cipher;
        if (mPeerKey.text != nullptr)
            peerKey = *mPeerKey.text;
    }
    takeDatagram(data, length, from, peerKey, now);

    // The cache ran out of lines: hand the filled ones to the pool now, once a pass.
    if (!mEarlyPushUsed && mWriter.allocatedCacheLines() >= mWriter.maxCacheLines() &&
        mWriter.unusedCacheLineCount() == 0) {
        // Set until run clears it in the next pass. If the cache fills again in this burst, its
        // lines wait for the push after the burst instead of causing a push for each datagram.
        mEarlyPushUsed = true;
        mCounters.earlyPushes.fetch_add(1, std::memory_order_relaxed);
        mWriter.pushWriteRequests();
        mWriter.collectCompletions(*this);
    }
    return true;
}

void Receiver::takeDatagram(u8* data, u32 length, const NetAddress& from,
                            std::string_view peerKey, u64 now) {
    if (!from.isValid()) {
        mCounters.invalidAddress.fetch_add(1, std::memory_order_relaxed);
        u64 held = 0;
        if (mReceiveErrorThrottle.allow(now, &held))
            QV_LOG_ERROR("[%u] Bad packet: invalid network address.", unsigned(mPort));
        return;
    }
    if (data[0] == DiscoveryByte) {
        mCounters.discoveryDatagrams.fetch_add(1, std::memory_order_relaxed);
        if (mSettings.discoveryManager != nullptr)
            mSettings.discoveryManager->onPacket(from, data, length, mDiscoveryMode);
        return;
    }
    const PacketOrigin origin{mChannel, peerKey};
    SourceEntry* entry = findSource(from);
    if (entry == nullptr) {
        // A record only for a datagram that passes the version and size checks; the check
        // answers the others without one.
        const u8 version = data[0];
        // For an address without a record, version 5 is taken only while no incoming limit
        // applies. With a limit set, such a datagram goes straight to the check and creates no
        // source.
        const bool versionTaken =
            version == ProtocolVersion || (version == 5 && !mIncomingLimit.limited);
        if (length < PacketHeaderSize || !versionTaken) {
            (void)mCheck->check(data, length, from, now, origin);
            return;
        }
        entry = findOrCreateSource(from, now);
        // No record could be made, as when the table is full; the datagram is dropped without an
        // answer.
        if (entry == nullptr)
            return;
    }
    ReceiverSource& source = *entry->record;
    if (source.activeSessions == 0 && !entry->listedActive) {
        // Listed before the check, so the source has its rate share before a session can open. If
        // no session follows, updateActiveSources takes it off again in the next pass.
        entry->listedActive = true;
        mActiveSources.push_back(entry);
        applyRateShares();
    }
    source.tickSamples(now);
    // Addresses that already have a record skip the size test above, so the length is tested again
    // before four bytes are read at offset 4.
    if (length >= PacketHeaderSize)
        source.noteHeaderValue(loadLe32(data + 4), now);
    const PacketCheckResult result = mCheck->check(data, length, from, now, origin);
    if (result == PacketCheck_Accepted && length >= PacketHeaderSize)
        mWriter.addProcessedBytes(from.rawBits(), length, loadLe32(data + 4));
}

// Sources go first, so the states a sender announced are applied before its sessions tick.
void Receiver::servicePass(u64 now) {
    for (auto& [key, entry] : mSources) {
        ReceiverSource& source = *entry.record;
        source.tickSamples(now);
        source.sendPingResponse(now, mSettings.serverUid, mSettings.instanceId, mReplies);
        if (!source.senderStates.empty())
            applySenderStates(entry);
    }
    for (auto it = mSessions.begin(); it != mSessions.end(); ++it) {
        ReceiverTransfer& session = *it->second;
        takeEndedWork(session, now);
        // A tick can fail, and the writer's status can raise an error after it, so pending errors
        // are sent at both points. A stream id of 0 means there is no stream to ask about.
        if (!session.tick(now))
            sendPendingError(session);
        if (const u64 stream = session.fileStreamId(); stream != 0)
            session.applyWriterStatus(mWriter.streamStatus(stream));
        sendPendingError(session);
        sendFileErrors(session, now);
    }
}

void Receiver::takeEndedWork(ReceiverTransfer& session, u64 now) {
    i32 r = session.takeEndedWork(now);
    // The session asks for older transfers to give way first. If they do, its ended work is taken
    // again; if not, the request becomes an error that is sent below.
    if (r == ReceiverTransfer::Result_Preempt)
        r = preemptTransfers(session) ? session.takeEndedWork(now) : ReceiverTransfer::Result_ErrorDue;
    if (r == ReceiverTransfer::Result_ErrorDue)
        sendPendingError(session);
}

void Receiver::wake() {
    // Set, not pushed: the pass's take of the queue resets it, so no wake is lost or spins.
    if (!mWakeable.load())
        return;  // stopping: the queue may be gone before the pool that calls this
    if (w4::Event* event = mRequestQueue.event())
        event->set();
}

void Receiver::holdManifestJobsForTest() {
    // Has to exist before start, which copies the raw pointer into the context; a gate made later
    // would not be seen by the sessions.
    mManifestGate = RequestGate::create(1);
}

void Receiver::releaseManifestJobsForTest() {
    if (mManifestGate)
        (void)mManifestProcessor.releaseGate(mManifestGate.get());
}

void Receiver::logReceiveFailure(const std::string& text) {
    u64 held = 0;
    // Only the log line is throttled. The callers count the failure first, so receiveErrors stays
    // exact while messages are held back.
    if (mReceiveErrorThrottle.allow(w4::monotonicMicros(), &held))
        QV_LOG_ERROR("[%u] Failed to recv from socket: %s", unsigned(mPort), text.c_str());
}

} // namespace vq

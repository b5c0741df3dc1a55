// The listener, connection threads and stop of vq::APIServer; the request loop is in
// apirequestloop.cpp.
#include "apiserver/src/apiserver.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "apiserver/src/apiserverconnection.h"
#include "arch/clock.h"
#include "arch/errortext.h"
#include "arch/log.h"

namespace vq {

namespace {

// The server that the console callback stops; one runs per process.
std::atomic<APIServer*> sConsoleTarget{nullptr};

// The same limit is set for receiving and sending, split into seconds and microseconds: 1500 ms
// becomes 1 s and 500000 µs. Zero means no limit to the system, which is how establish() takes the
// handshake limit off again.
bool setSocketTimeouts(SocketHandle handle, u32 milliseconds) {
    timeval tv;
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    return ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// Compares whole values instead of testing one bit, so a result that carries a flag other than
// these two does not count as readable.
bool isReadable(Socket::WaitResult result) {
    return result == Socket::WaitResult_Readable ||
           result == (Socket::WaitResult_Readable | Socket::WaitResult_Writable);
}

bool isWritable(Socket::WaitResult result) {
    return result == Socket::WaitResult_Writable ||
           result == (Socket::WaitResult_Readable | Socket::WaitResult_Writable);
}

} // namespace

APIServer::APIServer()
    : mSecurityContext(APISecurityContext::create(APISecurityContext::Mode_Server)) {}

// The connection threads are detached and use this object, so the destructor stops the server and
// then waits without a time limit until the last record has left the list. Only then may the
// members they use go away.
APIServer::~APIServer() {
    stop();
    (void)closeAllConnections(0);
    if (mCertificateAlarm != w4::INVALID_ALARM_ID)
        (void)w4::AlarmManager::cancel(mCertificateAlarm);
    mSecurityContext.reset();
    mCommands.clear();
    mDeprecatedCommands.clear();
    QV_CHECK_MSG(!mLock.isLocked(), "State::Unlocked == mState");
    mWaitEvent.close();
}

// The first handler of a name wins, because emplace leaves an existing entry alone. No lock is
// taken here, so registration must not overlap with threads that read the map.
bool APIServer::registerCommand(const std::string& name, CommandHandler handler) {
    if (!handler)
        return false;
    return mCommands.emplace(name, std::move(handler)).second;
}

bool APIServer::stop() {
    bool expected = false;
    if (!mStop.compare_exchange_strong(expected, true))
        return false;
    // The flag is set before the event, so a thread woken by the event already finds mStop true
    // when it tests its loop condition.
    mWaitEvent.set();
    return true;
}

// A plain callback has no object to work on, so the target comes from sConsoleTarget. That is null
// before run() and after closeAllConnections(), and the event is then ignored.
void APIServer::onConsoleStop(u32 /*event*/) {
    APIServer* server = sConsoleTarget.load();
    if (server != nullptr)
        server->stop();
}

// A descriptor that is negative, closed or not a socket is left as it was, neither attached nor
// closed.
Socket APIServer::adoptInheritedSocket(SocketHandle handle) {
    struct stat info;
    if (handle < 0 || ::fstat(handle, &info) != 0 || !S_ISSOCK(info.st_mode))
        return Socket();
    Socket socket;
    socket.attach(handle);
    return socket;
}

NetAddress APIServer::listenAddress() const {
    w4::MutexLock lock(mLock);
    return mListenAddress;
}

size_t APIServer::connectionCount() const {
    w4::MutexLock lock(mLock);
    return mConnections.size();
}

void APIServer::setClockForTest(std::function<u64()> wallSeconds) { mClock = std::move(wallSeconds); }

u64 APIServer::nowSeconds() const {
    return mClock ? mClock() : w4::wallClockMicros() / 1000000;
}

bool APIServer::listenAndRun(const SecurityConfig& security, const NetAddress& listen,
                             Socket preEstablished, const std::vector<HostAndPort>& connect) {
    Socket listening;
    bool made = false;
    if (!listen.isValid())
        errno = EINVAL;
    else
        made = listening.listen(listen, SOMAXCONN) && listening.setNoDelay(true);
    if (!made) {
        QV_LOG_ERROR("Failed to create listening socket: %s", w4::errnoText().c_str());
        return false;
    }
    const bool result = run(security, listening, std::move(preEstablished), connect);
    // The early failure returns of run() leave the listening socket open; this close covers them.
    listening.close();
    return result;
}

bool APIServer::run(const SecurityConfig& security, Socket& listening, Socket preEstablished,
                    const std::vector<HostAndPort>& connect) {
    if (!listening.isValid())
        return false;
    // The keys go in before a connection exists, because the attach calls below hand this same
    // context to their sockets.
    if (!mSecurityContext || !APIKeyFiles::install(*mSecurityContext, security))
        return false;
    if (!mWaitEvent.create()) {
        QV_LOG_ERROR("Failed to initialize wait event.");
        return false;
    }
    // A stop that came before the event existed must still end the loop at once.
    if (mStop.load())
        mWaitEvent.set();
    // The target is stored before the callback is installed, so a console event that arrives at
    // once finds a server to stop.
    sConsoleTarget.store(this);
    mPreviousConsoleHandler = w4::setConsoleControlHandler(&APIServer::onConsoleStop);

    NetAddress local;
    // The address is read from the socket because run() gets no address of its own;
    // listenAddress() returns this value.
    if (!listening.localAddress(&local) || !local.isValid()) {
        QV_LOG_ERROR("Failed to establish listening socket.");
        return false;
    }
    {
        w4::MutexLock lock(mLock);
        mListenAddress = local;
    }

    if (preEstablished.isValid()) {
        auto connection = std::make_unique<Connection>();
        connection->preEstablished = true;
        struct stat info;
        const bool isSocket = ::fstat(preEstablished.handle(), &info) == 0 && S_ISSOCK(info.st_mode);
        // Unlike a failed lookup below, an unusable pre-established connection ends the start-up.
        if (!isSocket || !connection->socket.attach(preEstablished, mSecurityContext, mSecureLoopback))
            return false;
        startConnection(std::move(connection));
    }

    for (const HostAndPort& target : connect) {
        NetAddress address;
        std::string error;
        // A target that cannot be looked up is logged and dropped for the whole run; the others
        // are still dialled.
        if (!lookupHost(target.host, target.port, &address, &error, LookupMode_Stream)) {
            // lookupHost's text names the host already; the line names it once.
            const std::string prefix = "Failed to lookup host " + target.host + ": ";
            // With host "db", a text of "Failed to lookup host db: timed out" is cut to "timed
            // out" before it is logged.
            if (error.compare(0, prefix.size(), prefix) == 0)
                error.erase(0, prefix.size());
            QV_LOG_ERROR("Failed to lookup host %s: %s", target.host.c_str(), error.c_str());
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->outgoing = true;
        // The name is resolved once, here. Each redial uses this stored address, so a later change
        // of the host's address is not noticed until run() is called again.
        connection->target = address;
        startConnection(std::move(connection));
    }

    QV_LOG_INFO("Listening for API connections on %s", local.toString().c_str());

    mCertificateExpiry.store(mSecurityContext->certificateExpiryTime());
    // The callback captures this, so the alarm has to be cancelled before the server is destroyed.
    // The direct call after it makes the first check at start-up instead of 4 hours later.
    mCertificateAlarm = w4::AlarmManager::schedule(kCertificateCheckPeriodMs, [this] {
        APISecurityContext::checkCertificateExpiry(mCertificateExpiry.load());
    });
    APISecurityContext::checkCertificateExpiry(mCertificateExpiry.load());

    QV_LOG_INFO("Server ready.");
    // The hook runs on the accept thread, after the listen address is known and before the first
    // accept. Connections queue in the system while it works, and threads for dialled targets may
    // already be running.
    if (mReadyHook)
        mReadyHook();

    while (!mStop.load()) {
        const Socket::WaitResult waited =
            listening.wait(Socket::WaitFor_Read, mWaitEvent, Socket::kWaitForever);
        // A stop ends the wait through mWaitEvent without making the socket readable; the loop
        // condition then sees the flag.
        if (!isReadable(waited))
            continue;
        Socket accepted;
        listening.accept(accepted);
        if (!accepted.isValid())
            continue;
        auto connection = std::make_unique<Connection>();
        (void)accepted.setKeepAlive(kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds);
        if (!connection->socket.attach(accepted, mSecurityContext, mSecureLoopback))
            continue;  // `accepted` still holds the handle and closes it
        mCounters.accepted.fetch_add(1, std::memory_order_relaxed);
        startConnection(std::move(connection));
    }

    if (mCertificateAlarm != w4::INVALID_ALARM_ID) {
        (void)w4::AlarmManager::cancel(mCertificateAlarm);
        // Clearing the id keeps the destructor from cancelling the same alarm a second time.
        mCertificateAlarm = w4::INVALID_ALARM_ID;
    }
    QV_LOG_INFO("Closing all API connections");
    listening.close();
    stop();
    w4::MutexLock lock(mLock);
    for (const auto& connection : mConnections) {
        // Only the reading side is shut, so a thread waiting for a request sees the end of the
        // stream while a response under way can still go out. run() does not wait for these
        // threads; closeAllConnections() does.
        if (connection->socket.isValid())
            ::shutdown(connection->socket.handle(), SHUT_RD);
    }
    return true;
}

void APIServer::startConnection(std::unique_ptr<Connection> connection) {
    Connection* record = connection.get();
    record->server = this;
    // Held across the start so the new thread cannot remove its record while start() still
    // writes to it.
    w4::MutexLock lock(mLock);
    // The record is listed before its thread starts, because removeConnection() finds it in this
    // list when the thread ends. If the start fails, no thread will do that, so it is erased
    // below.
    mConnections.push_back(std::move(connection));
    auto position = std::prev(mConnections.end());
    const bool started = record->thread.start(
        [this, record] {
            connectionThread(record);
            return 0;
        },
        "api conn", w4::Thread::Detached);
    if (!started) {
        QV_LOG_ERROR("Failed to create thread");
        mConnections.erase(position);
    }
}

// One connection attempt. A local socket carries it until the attach at the end, so a failed
// attempt leaves the connection's own socket untouched and connectionThread() can simply call
// again.
bool APIServer::dial(Connection& connection) {
    mCounters.connectAttempts.fetch_add(1, std::memory_order_relaxed);
    Socket socket;
    if (!socket.createStream() || !socket.setNoDelay(true) || !connection.target.isValid())
        return false;
    // Non-blocking mode lets the connect be waited for together with mWaitEvent, so a stop
    // interrupts a dial to a host that does not answer. Blocking mode comes back afterwards
    // because the time-outs set in establish() act on blocking calls.
    if (!socket.setNonBlocking(true))
        return false;
    if (!socket.connect(connection.target)) {
        const SocketError error = Socket::errorFromWsa(Socket::lastError());
        if (error != SocketError_WouldBlock && error != SocketError_InProgress)
            return false;
        Socket::WaitResult waited;
        do {
            waited = socket.wait(Socket::WaitFor_Write, mWaitEvent, Socket::kWaitForever);
        } while (waited == Socket::WaitResult_Interrupted);
        // Linux reports a refused connect as writable too; SO_ERROR tells them apart.
        if (!isWritable(waited) || socket.pendingError() != 0)
            return false;
    }
    if (!socket.setNonBlocking(false))
        return false;
    (void)socket.setKeepAlive(kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds);
    w4::MutexLock lock(mLock);
    // closeAllConnections may have shut the others down already: this one would be missed.
    if (mStop.load())
        return false;
    if (!connection.socket.attach(socket, mSecurityContext, mSecureLoopback))
        return false;
    mCounters.connected.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Decides before the handshake whether its errors are logged. The hour counts from the first
// recorded failure: with since at 1000, a connection at 4600 is still quiet, and one at 4601 drops
// the entry and logs again.
bool APIServer::logHandshakeErrorsFor(const std::string& ip) {
    w4::MutexLock lock(mLock);
    auto it = mHandshakeErrors.find(ip);
    if (it == mHandshakeErrors.end())
        return true;
    const u64 now = nowSeconds();
    // The first test matters when the wall clock was set back: the unsigned difference would wrap
    // to a huge number and end the quiet time early.
    if (now < it->second.since || now - it->second.since <= kHandshakeQuietSeconds)
        return false;
    const u64 failures = it->second.failures;
    mHandshakeErrors.erase(it);
    if (failures != 0)
        QV_LOG_ERROR("%llu SSL handshake error logs ignored from %s since last hour/error",
                     static_cast<unsigned long long>(failures), ip.c_str());
    return true;
}

void APIServer::recordHandshakeFailure(const std::string& ip, bool logged) {
    mCounters.handshakeFailures.fetch_add(1, std::memory_order_relaxed);
    if (!logged)
        mCounters.handshakeLogsSuppressed.fetch_add(1, std::memory_order_relaxed);
    w4::MutexLock lock(mLock);
    auto [it, inserted] = mHandshakeErrors.try_emplace(ip);
    // Later failures keep the first time, so a peer that fails steadily cannot prolong its own
    // quiet hour.
    if (inserted)
        it->second.since = nowSeconds();
    ++it->second.failures;
}

bool APIServer::establish(Connection& connection, bool logErrors) {
    const u32 timeout = mHandshakeTimeoutMs.load();
    connection.socket.setUpgradeTimeoutForTest(timeout);
    const bool secure = connection.socket.isSecure();
    // A peer that stops in the middle of its handshake must not hold the thread for ever.
    if (secure && !setSocketTimeouts(connection.socket.handle(), timeout))
        return false;
    const bool established =
        connection.socket.Establish(mPlainTag, mCompressedTag, true, nullptr, logErrors);
    // Runs after a failed handshake too. A limit that cannot be removed counts as failure, since
    // it would otherwise cut off a client that is merely idle between requests.
    if (secure && !setSocketTimeouts(connection.socket.handle(), 0))
        return false;
    return established;
}

// An incoming or pre-established connection passes through the loop once. An outgoing one goes
// back to dialling after its session ends, until the server stops.
void APIServer::connectionThread(Connection* connection) {
    for (;;) {
        if (connection->outgoing) {
            bool connected = false;
            while (!mStop.load()) {
                if (dial(*connection)) {
                    connected = true;
                    break;
                }
                (void)mWaitEvent.wait(static_cast<int>(kRedialDelayMs));
            }
            if (!connected)
                break;
        }
        const std::string ip = connection->socket.peer().ipString();
        const bool logErrors = logHandshakeErrorsFor(ip);
        if (establish(*connection, logErrors))
            processRequests(*connection);
        else
            recordHandshakeFailure(ip, logErrors);

        if (!connection->socket.isClosed())
            connection->socket.shutdownConnection();
        {
            // run() and closeAllConnections() shut handles down under this lock. Releasing the
            // handle under it too keeps them from hitting a number that the system has already
            // given to another descriptor.
            w4::MutexLock lock(mLock);
            connection->socket.shutdown();
        }
        if (!connection->outgoing || mStop.load())
            break;
    }
    // The end of the pre-established connection stops the whole server. This must come before the
    // removal: once the list is empty, a waiting destructor may finish, so the server must not be
    // touched after removeConnection().
    if (connection->preEstablished)
        stop();
    removeConnection(connection);
}

void APIServer::removeConnection(Connection* connection) {
    std::unique_ptr<Connection> owned;
    {
        w4::MutexLock lock(mLock);
        for (auto it = mConnections.begin(); it != mConnections.end(); ++it) {
            if (it->get() == connection) {
                owned = std::move(*it);
                mConnections.erase(it);
                break;
            }
        }
    }
    QV_CHECK_MSG(owned == nullptr || owned->thread.isDetached() || !owned->thread.isValid(),
                 "isDetached() || !isValid()");
    // The connection data and the socket go with the record, outside the lock: the data's
    // destructor is the API manager's.
}

// Does not set the stop flag itself, so call stop() first: an outgoing connection would otherwise
// be redialled and the list might not become empty.
bool APIServer::closeAllConnections(u32 limitMs) {
    const u64 start = w4::monotonicMicros();
    bool empty = false;
    for (;;) {
        {
            w4::MutexLock lock(mLock);
            for (const auto& connection : mConnections) {
                // Repeated on each pass, so a connection that joined the list or got its socket
                // since the last one is shut down as well.
                if (connection->socket.isValid())
                    ::shutdown(connection->socket.handle(), SHUT_RDWR);
            }
            empty = mConnections.empty();
        }
        if (empty)
            break;
        // A limit of 250 ms is passed at about the fourth look, near 300 ms, as the list is polled
        // every 100 ms. The product is taken in 64 bits because a large u32 limit would overflow.
        if (limitMs != 0 && w4::monotonicMicros() - start > u64{limitMs} * 1000)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kClosePollMs));
    }
    mWaitEvent.reset();
    APIServer* self = this;
    // The exchange succeeds only while this server is the target, so a second call, such as the
    // destructor's, does not put the old callback back again. A failed exchange overwrites self,
    // hence the local copy.
    if (sConsoleTarget.compare_exchange_strong(self, nullptr))
        w4::setConsoleControlHandler(mPreviousConsoleHandler);
    return empty;
}

} // namespace vq

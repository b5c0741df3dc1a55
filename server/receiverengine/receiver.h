// vq::Receiver: the receiving side of the transfer protocol on one UDP port. It owns the port's
// socket (plain or secure server), its "receiver" thread, a request queue run by that thread,
// the processors "recv RPC" (1 thread), "recv lifetime" (1) and "recv proc" (4), the file
// writer with its "recv writer" pool, the lifetime manager, the path locks, and the tables of
// sources (one per sending address) and sessions (one per address and session id).
//
// The receive pass (receiver.cpp), repeated until the stop item:
//   1. sessions' time-outs (removing expired and sender-deleted sessions), the idle-source
//      sweep, then the wait: socket readable, a posted job, the earliest session deadline or
//      ping response, at most 1 s
//   2. posted jobs
//   3. active sources: the count told to the rate balancer, incoming shares
//   4. cloud cache reclaim when the pool is full; writer completions
//   5. the receive burst, at most 200 ms: secure layer, discovery, the source (made only for
//      a datagram that passed the version and size checks), the packet check (packetcheck.h),
//      the processed bytes; an early push when the cache runs out of lines
//   6. the writer push and completions
//   7. per source: ping responses, the sender's announced states (same sender only)
//   8. per session: tick, pending errors, the writer's stream status, file errors and
//      read-error acknowledgements
//   9. discovery hellos, telemetry
//
// Threads: the receiver thread alone changes the tables, the sessions, the active-source
// list, the incoming limit and the shares; it holds mTableLock exclusively while it does, and
// never while it calls the rate balancer. getSources and the session part of getTransfers
// read under the shared lock from API threads. Other callers reach the thread through jobs
// posted on its request queue (setRateLimit). The finished-transfer table has its own lock
// (receiverfinishedtable.h).
//
// Files: receiver.cpp (object, start, stop, the pass, the burst), receiversessions.cpp
// (sources, the session table the packet check drives, pre-emption, error packets,
// credentials), receiverapi.cpp (the API operations, persistence calls).
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "arch/messagequeue.h"
#include "arch/netaddress.h"
#include "arch/thread.h"
#include "arch/throttle.h"
#include "arch/types.h"
#include "server/events/telemetry.h"
#include "server/framework/request.h"
#include "server/framework/requestprocessor.h"
#include "server/framework/response.h"
#include "server/net/datagramsender.h"
#include "server/net/id.h"
#include "server/net/igdp.h"
#include "server/net/packetcheck.h"
#include "server/net/receivebatch.h"
#include "server/receiver/pathlocks.h"
#include "server/receiverengine/receiverfilewriter.h"
#include "server/receiverengine/receiverfinishedtable.h"
#include "server/receiverengine/receiverlifetimemanager.h"
#include "server/receiverengine/receiverrpc.h"
#include "server/receiverengine/receiversource.h"
#include "server/receiverengine/receivertransfer.h"
#include "server/secure/qorsocketsecure.h"
#include "server/sender/ratebalancer.h"
#include "server/users/user.h"

namespace vq {

class DestinationManager;
class DiscoveryManager;
class RateBalancer;
class ReceiverStaging;
class S3Manager;
class SharedTokenManager;

// What Receiver::start takes for one port.
struct ReceiverSettings {
    struct Secure {
        bool enabled = false;
        u32 minCipher = 0;  // MinCipher level (securesession.h)
        std::string privateKeyText;
        std::string publicKeyText;
        std::set<std::string> authorizedClients;
        bool onlyAuthorizedClients = false;
    };
    struct LocalToken {
        bool enabled = false;
        std::string userName;
        std::string password;
    };

    std::string persistentStateDirectory;  // empty: nothing restored or saved
    u8 serverUid[ServerUidBytes] = {};
    u64 instanceId = 0;
    bool authRequired = false;
    NetAddress bindAddress;
    bool natTraversal = false;
    bool allowDiscovery = false;
    Secure secure;
    NetAddress relayAddress;  // invalid: no relay
    LocalToken localToken;
    bool lifetimeRemoveAtStop = false;
    // False: sessions answer only packets and their ticks, as older receivers do (tests).
    bool actsOnEndedWork = true;
    // This port's share of max-file-write-threads and max-file-write-cache-size.
    u32 writerThreads = 4;
    u64 writeCacheBytes = 0;
    DiscoveryManager* discoveryManager = nullptr;
    S3Manager* s3Manager = nullptr;
    SharedTokenManager* tokenManager = nullptr;
    // The finished-transfer table of the first receive port; null makes this receiver's own
    // (restored here and saved, purged and listed by this receiver).
    std::shared_ptr<ReceiverFinishedTable> finishedTable;
};

// What a receiver counted, for tests and diagnostics. Only ever incremented; any thread.
struct ReceiverCounters {
    std::atomic<u64> passes{0};
    std::atomic<u64> datagrams{0};          // received, before any check
    std::atomic<u64> receiveErrors{0};      // failures that are not quiet
    std::atomic<u64> secureConsumed{0};     // handshake messages and refused secure datagrams
    std::atomic<u64> discoveryDatagrams{0};
    std::atomic<u64> invalidAddress{0};
    std::atomic<u64> sourcesCreated{0};
    std::atomic<u64> sourcesExpired{0};     // idle for SOURCE_IDLE_MICROS
    std::atomic<u64> sourcesRefused{0};     // datagrams of new sources while the table was full
    std::atomic<u64> sessionsStarted{0};
    std::atomic<u64> sessionsCompleted{0};
    std::atomic<u64> sessionsRemoved{0};    // time-outs, replacements, the sender's "deleted"
    std::atomic<u64> sessionsPreempted{0};
    std::atomic<u64> sessionsRefusedOtherSender{0};
    std::atomic<u64> errorPacketsSent{0};
    std::atomic<u64> fileErrorPacketsSent{0};
    std::atomic<u64> readErrorAckPacketsSent{0};
    std::atomic<u64> earlyPushes{0};
    std::atomic<u64> jobsRun{0};
    std::atomic<u64> idleMemoryReleases{0};  // heap pages handed back as the last session went
};

class Receiver final : public ReceiverSessionTable,
                       public PacketSourceLimits,
                       public PacketReplySender,
                       public ProcessedBytesSink {
public:
    static constexpr u32 RECV_BUFFER_BYTES = 0x500000;
    static constexpr u32 SEND_BUFFER_BYTES = 0x38000;
    static constexpr u64 BURST_MICROS = 200000;
    static constexpr u32 MAX_WAIT_MS = 1000;
    static constexpr u32 MAX_SOURCES = 4096;
    static constexpr u64 SOURCE_IDLE_MICROS = 300000000;
    static constexpr u64 SOURCE_SWEEP_MICROS = 1000000;
    static constexpr u64 VERSION_WARNING_MICROS = 1000000;
    static constexpr u64 TIMING_REFRESH_MICROS = 20000000;
    static constexpr u32 PROC_THREADS = 4;

    // The summary the server information reports.
    struct Info {
        NetAddress receiverAddress;
        NetAddress relayAddress;
        u32 socketRecvBufferSize = 0;
        u32 socketSendBufferSize = 0;
        bool encryptionEnabled = false;
    };

    struct SourceState {
        NetAddress address;
        u32 activeTransferCount = 0;
        u32 inactiveTransferCount = 0;
        u32 errorTransferCount = 0;
        u32 completeTransferCount = 0;
        float aveRecvRate = 0;
        float aveRecvRateWindow = 2500.0f;
        bool encryptionEnabled = false;
        SecurePeerState peer;
    };

    // The share the rate balancer gives this port's sources.
    using IncomingLimit = IncomingShare;

    using AuthorizedOnlyCallback = std::function<void(bool onlyAuthorized)>;
    using AuthorizedClientCallback = std::function<void(bool added, const std::string& keyText)>;

    // Both are kept for the sessions and receiver RPC; neither is owned.
    Receiver(ReceiverStaging* staging, DestinationManager* destinationManager);
    ~Receiver() override;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Before start: the shared balancer (required). The receiver takes its shares from it.
    void setRateBalancer(std::shared_ptr<RateBalancer> balancer);
    // True when the receiver runs; every failure is logged.
    [[nodiscard]] bool start(const ReceiverSettings& settings);
    void stop();
    bool isRunning() const { return mThread.isValid(); }

    // --- API operations (receiverapi.cpp). --------------------------------------------------
    void getInfo(Info* out) const;
    void getSources(Response* response, std::vector<SourceState>* out) const;
    void getTransfers(Response* response, const User& caller, bool withInfo,
                      std::vector<ReceiverTransfer::TransferState>* out) const;
    void allowOnlyAuthorizedClients(Response* response, bool onlyAuthorized,
                                    const AuthorizedOnlyCallback& callback, bool* out);
    void addAuthorizedClient(Response* response, const std::string& keyText,
                             const AuthorizedClientCallback& callback, std::string* out);
    void removeAuthorizedClient(Response* response, const std::string& keyText,
                                const AuthorizedClientCallback& callback, std::string* out);
    // Posts the new limit to the receiver thread and returns at once.
    AsyncResponse<void> setRateLimit(const IncomingLimit& limit);
    bool saveTransfers();
    bool purgeFinishedTransfers(u32 seconds);

    // --- Observation. ----------------------------------------------------------------------
    u16 port() const { return mPort; }
    const NetAddress& localAddress() const { return mLocalAddress; }
    const ReceiverCounters& counters() const { return mCounters; }
    const NetCounters& netCounters() const { return mSocket.counters(); }
    const QorSocketSecure& socket() const { return mSocket; }
    const std::shared_ptr<ReceiverFinishedTable>& finishedTable() const { return mFinished; }
    // A record or part-file list of this receiver could not be used at start (kept aside).
    bool unreadableStateAtStart() const {
        return mLifetime.unreadableStateAtStart() ||
               (mFinished && mFinished->unreadableStateAtStart());
    }
    bool authRequired() const { return mAuthRequired; }
    // Sessions and sources now (the shared lock).
    size_t sessionCount() const;
    size_t sourceCount() const;
    // Runs `fn` on the receiver thread between passes and waits for it (tests, tools). It runs
    // without the table lock: it may read the engine's state, not change its tables.
    [[nodiscard]] bool runOnThread(std::function<void()> fn, u32 timeoutMs = 10000);
    // Test seam: the writer's line limit (lines of 1 MiB), applied on the receiver thread.
    // Lines already made stay; before start (with writeCacheBytes below the limit) it also
    // bounds the lines start makes.
    void setWriteCacheLinesForTest(u64 lines);
    // Test seam, before start: manifest jobs wait until releaseManifestJobsForTest.
    void holdManifestJobsForTest();
    void releaseManifestJobsForTest();
    // Test seams, read-only, for a function run by runOnThread (only that thread changes what
    // they read, so they take no lock): the active-source list in order, the count last told
    // to the rate balancer, and the record of `address` (null when it has none).
    std::vector<NetAddress> activeSourcesForTest() const;
    u64 toldActiveSourcesForTest() const { return mToldActiveSources; }
    const ReceiverSource* sourceForTest(const NetAddress& address) const;

    // --- ReceiverSessionTable, PacketSourceLimits, PacketReplySender (receiversessions.cpp).
    ReceiverSession* findSession(u16 sessionId, const NetAddress& source) override;
    ReceiverSession* openSession(const PacketHeader& header, const NetAddress& source,
                                 u32 manifestStreamSize) override;
    ReceiverSession* replaceSession(ReceiverSession& old, const PacketHeader& header,
                                    const NetAddress& source, u32 manifestStreamSize) override;
    bool preemptOthers(ReceiverSession& session, const NetAddress& source) override;
    void onErrorDue(ReceiverSession& session, const NetAddress& source) override;
    void onComplete(ReceiverSession& session, const NetAddress& source) override;
    void onPing(const NetAddress& source, const u8* payload, u32 payloadLength,
                const PingListView& body, const PacketOrigin& origin) override;
    bool hasRecvRateLimit(const NetAddress& source) const override;
    void sendErrorPacket(const u8* data, u32 length, const NetAddress& destination) override;
    // --- ProcessedBytesSink. ---------------------------------------------------------------
    void onProcessedBytes(u64 sourceKey, u64 bytes, u32 value, u64 startMicros,
                          u64 nowMicros) override;

    // The local-token check: both texts equal the stored pair, compared in constant time.
    [[nodiscard]] static bool checkLocalToken(const ReceiverSettings::LocalToken& stored,
                                              const std::string& userName,
                                              const std::string& password);

    // --- Test seams, read-only. ---------------------------------------------------------------
    // One session as a test sees it, copied under the shared lock (any thread).
    struct SessionProbe {
        NetAddress address;
        u16 sessionId = 0;
        u32 state = 0;        // ReceiverTransfer::State
        u32 mode = 0;         // ReceiverTransfer::Mode
        u8 senderState = 0;   // ReceiverSenderState
        u8 errorCode = 0;
        std::string errorMessage;
        std::string transferId;
        u32 subTransferIndex = 0;
        u64 ignoredBlocks = 0;
    };
    std::vector<SessionProbe> sessionsForTest() const;
    // For their counters and the queries they allow on any thread.
    const ReceiverFileWriter& fileWriterForTest() const { return mWriter; }
    const ReceiverLifetimeManager& lifetimeForTest() const { return mLifetime; }

    // The credential callables every session's manifest reader gets; they run on "recv proc".
    struct CredentialCheckLambda {
        ReceiverSettings::LocalToken stored;  // fixed at start
        bool operator()(const std::string& userName, const std::string& password) const {
            return checkLocalToken(stored, userName, password);
        }
    };
    struct TokenAuthLambda {
        Receiver* receiver;
        bool operator()(const std::string& token, const std::string& password,
                        Manifest::TokenData* data) const {
            return receiver->authenticateToken(token, password, data);
        }
    };
    // The incoming limit, applied on the receiver thread.
    struct SetRateLimitJobLambda {
        Receiver* receiver;
        IncomingLimit limit;
        RequestHandlerResult operator()() const;
    };

private:
    // Sessions ordered by session id, then IPv4 address and port in host order.
    struct SessionKey {
        u16 sessionId = 0;
        u32 ipv4 = 0;
        u16 port = 0;
        bool operator<(const SessionKey& o) const {
            if (sessionId != o.sessionId)
                return sessionId < o.sessionId;
            if (ipv4 != o.ipv4)
                return ipv4 < o.ipv4;
            return port < o.port;
        }
    };
    using SessionTable = std::map<SessionKey, std::unique_ptr<ReceiverTransfer>>;

    // A source record and what the engine keeps beside it.
    struct SourceEntry {
        std::unique_ptr<ReceiverSource> record;
        u64 lastNeeded = 0;         // last time it had a session, a ping or a notice due
        bool listedActive = false;  // in mActiveSources
        // The sender whose announced states the record holds (pings of one address may
        // come from another key after a reconnect).
        SenderIdentity announcer;
    };
    using SourceTable = std::unordered_map<u64, SourceEntry>;  // by NetAddress::rawBits

    // The receiver socket as sessions and sources reply through it.
    class ReplySocket final : public DatagramReplySender {
    public:
        explicit ReplySocket(QorSocketSecure& socket) : mSocket(socket) {}
        i64 sendTo(const u8* data, u32 length, const NetAddress& to, u32 channelValue) override;
        u32 payloadSize() const override;
        bool isSecure() const override;
        u32 socketError() const override { return mError; }
        std::string resultText(i64 result) const override;

    private:
        QorSocketSecure& mSocket;
        u32 mError = 0;
    };

    // --- receiver.cpp ---
    int run();
    // Sessions' time-outs and removals, the source sweep, then the wait for a datagram, a job,
    // the earliest deadline or 1 s.
    void serviceTransfersAndWait();
    void waitForWork(u32 waitMs);
    // The finished transfers of the state directory, when this receiver owns the table.
    void restoreTransfers();
    void updateActiveSources();
    void receiveBurst(u64 passStart);
    // One datagram of the burst, unwrapped in place on a secure socket; false when the secure
    // channel failed, which ends the burst.
    [[nodiscard]] bool receiveDatagram(u8* data, u32 length, const NetAddress& from, u64 now);
    void takeDatagram(u8* data, u32 length, const NetAddress& from, std::string_view peerKey,
                      u64 now);
    void servicePass(u64 now);
    // A session's ended work, with the pre-emption check it may ask for first.
    void takeEndedWork(ReceiverTransfer& session, u64 now);
    // Ends the thread's wait from any thread (workers whose work a session waits for).
    void wake();
    void logReceiveFailure(const std::string& text);
    void postJob(std::function<void()> fn, const boost::intrusive_ptr<RequestDataBase>& data);
    // Closes what start opened, after a start failure or at stop.
    void closeSocket();

    // --- receiversessions.cpp ---
    // Older sessions of the new session's transfer give way; false when the new one failed.
    bool preemptTransfers(ReceiverTransfer& fresh);
    SourceEntry* findOrCreateSource(const NetAddress& address, u64 now);
    SourceEntry* findSource(const NetAddress& address);
    void sweepSources(u64 now);
    void applyRateShares();
    void applySenderStates(SourceEntry& source);
    void removeSession(SessionTable::iterator it);
    // Once no session is left and the writer holds no line, the heap's free pages go back:
    // a large transfer's manifest, lines and tables would otherwise stay resident.
    void releaseMemoryWhenIdle();
    SessionTable::iterator findEntry(const ReceiverSession& session);
    void sendPendingError(ReceiverTransfer& session);
    void sendFileErrors(ReceiverTransfer& session, u64 now);
    void sendError(const NetAddress& to, u16 sessionId, u8 version, u32 channel, u8 code,
                   const std::string& text, u64 fileIndex, u8 flags);
    bool authenticateToken(const std::string& token, const std::string& password,
                           Manifest::TokenData* data);
    void noteNotice(const NetAddress& to, u64 now);
    // Another sender's session, active or inactive, past its manifest on the same transfer key.
    bool heldByOtherSender(const ReceiverTransfer& fresh);

    // --- Given at construction and start. --------------------------------------------------
    ReceiverStaging* const mStaging;
    DestinationManager* const mDestinationManager;
    ReceiverSettings mSettings;
    u16 mPort = 0;
    NetAddress mLocalAddress;
    bool mAuthRequired = false;
    u8 mDiscoveryMode = 1;
    std::shared_ptr<RateBalancer> mRateBalancer;
    std::shared_ptr<ReceiverFinishedTable> mFinished;
    bool mOwnsFinished = false;

    // --- Workers. Sessions go before these (declared after them). ---------------------------
    std::atomic<bool> mWakeable{false};  // between start and stop; outlives the workers
    FileLockTable mLocks;
    ReceiverFileWriter mWriter;
    ReceiverLifetimeManager mLifetime;
    RequestProcessor mManifestProcessor{true};  // "recv proc"
    boost::intrusive_ptr<RequestGate> mManifestGate;  // tests only
    ReceiverRPC mRpc;
    IgdpService mIgdp;
    bool mIgdpStarted = false;

    // --- The socket and the thread. --------------------------------------------------------
    QorSocketSecure mSocket;
    ReplySocket mReplies{mSocket};
    w4::MessageQueue<QueuedRequest> mRequestQueue;
    std::list<QueuedRequest> mRetry;
    w4::Thread mThread;

    // --- Receiver-thread state; changed under mTableLock. ----------------------------------
    mutable std::shared_mutex mTableLock;
    SourceTable mSources;
    SessionTable mSessions;
    std::vector<SourceEntry*> mActiveSources;
    u64 mToldActiveSources = 0;
    IncomingLimit mIncomingLimit;
    ReceiverTransferContext mContext;
    std::unique_ptr<PacketCheck> mCheck;
    std::unique_ptr<TelemetryStats> mTelemetry;
    u64 mLastSweep = 0;
    bool mEarlyPushUsed = false;

    // The datagram being checked: replies of the packet check travel as it came.
    u32 mChannel = PacketCipher_Plain;
    SecurePeerKeyRef mPeerKey;

    w4::LogThrottle mReceiveErrorThrottle;
    w4::LogThrottle mSourceFullThrottle;
    w4::LogThrottle mSendErrorThrottle;
    ReceiverCounters mCounters;
    std::vector<u8> mFileErrorScratch;
    ReceiveBatch mReceiveBatch;  // the burst reads and handles datagrams in place here
    u8 mErrorPacket[MaxTransferDatagramSize];
};

} // namespace vq

// vq::APIManager: the server object of the `server` command. It is the API server (its base
// part) plus the engines and stores the API methods drive, the server-wide "serializer"
// processor, the server's keys and settings, and the two persistence alarms.
//
// Members are declared in construction order; destruction runs in reverse, after the
// destructor has asked the API server to stop and deleted the receivers.
//
// Method table: every API method name with its kind (inline, async, wait) and handler; the
// mask each handler checks comes from findMethodPermission. A name without a handler yet is
// left unregistered and answered as an unknown method; the deprecated names are answered by
// the request loop and reach no handler.
//
// Per connection (ConnectionData): the caller's user, a one-thread "API requests" processor
// that runs the connection's asynchronous bodies in order, the request store that keeps their
// results by id (0, 1, ... per connection), and the TerminateFlag that long bodies poll.
//
// Definitions are split by area: apimanager.cpp (construction, method table),
// apimanagerstart.cpp (start-up and shut-down), apimanagerhooks.cpp (connection hooks),
// apimanagerrequests.cpp (permission check and asynchronous requests), apimanagerpersist.cpp
// (persist jobs and alarms), apimanagerstate.cpp (the two state files), and one file per
// group of methods (apimethods*.cpp).
//
// Threads: hooks and handlers run on the connection's "api conn" thread, asynchronous bodies on
// its "API requests" thread, persist and alarm jobs on "serializer", alarm callbacks on
// "alarms". The mutexes below guard what several of those share; the engines lock themselves.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/intrusive_ptr.hpp>

#include "apiserver/src/apiserver.h"
#include "arch/alarm.h"
#include "arch/jsonfile.h"
#include "arch/jsonnode.h"
#include "arch/jsonwriter.h"
#include "arch/socket.h"
#include "arch/thread.h"
#include "arch/types.h"
#include "server/api/apimanagerstate.h"
#include "server/api/serverconfig.h"
#include "server/cloud/s3manager.h"
#include "server/destinations/destinationmanager.h"
#include "server/framework/request.h"
#include "server/framework/requestprocessor.h"
#include "server/framework/requeststore.h"
#include "server/manifests/manifestmanager.h"
#include "server/manifests/syncfoldermanager.h"
#include "server/net/discovery.h"
#include "server/net/id.h"
#include "server/receiver/receiverstaging.h"
#include "server/receiverengine/receiver.h"
#include "server/sender/ratebalancer.h"
#include "server/sender/transfercontext.h"
#include "server/users/permission.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"

namespace vq {

class APIManager : public APIServer {
public:
    using Input = APIServer::CommandHandlerInputParams;
    using Output = APIServer::CommandHandlerOutputParams;
    using InlineHandler = bool (APIManager::*)(const Input&, Output&);
    using WaitHandler = bool (APIManager::*)(const Input&, Output&, const AliveProbe&);

    // start() results.
    enum StartResult : int {
        StartResult_Stopped = 0,         // a normal stop
        StartResult_Failed = 1,          // the start failed; the cause is logged
        StartResult_ThreadsTimedOut = 2, // API threads still ran 20 s after the stop
    };

    using ServerUid = std::array<u8, ServerUidBytes>;

    struct GarbageCollectSettings {
        u32 intervalSeconds = 3600;     // one collection an hour
        u32 timeLimitSeconds = 172800;  // what finished or idled two days ago goes
    };

    // Asynchronous requests a connection may hold (queued, running or finished but not yet
    // purged); further ones are refused as a resource error until the purge makes room.
    static constexpr size_t kMaxStoredRequests = 4096;
    // getRequestResult and the other waits: poll period, and the waited time after which the
    // keep-alive probe (which sends the heartbeat) runs again.
    static constexpr u32 kWaitPollMs = 100;
    static constexpr u32 kProbeAfterMs = 1000;
    static constexpr u32 kSerializationPeriodMs = 120000;
    static constexpr u32 kCloseConnectionsMs = 20000;

    // What the connection-open hook attaches to every connection. The constructor starts the
    // processor and arms the store's purge; the destructor sets TerminateFlag first, then
    // stops the purge and the processor (dropping queued bodies), then frees the store.
    class ConnectionData : public APIServer::ConnectionData {
    public:
        ConnectionData();
        ~ConnectionData() override;
        ConnectionData(const ConnectionData&) = delete;
        ConnectionData& operator=(const ConnectionData&) = delete;

        // Wakes the waits of this connection; bodies call it once their request data is final.
        void notifyCompletion();
        // Sleeps at most timeoutMs or until the next notifyCompletion().
        void waitForCompletion(u32 timeoutMs);

        User::Ptr user;         // empty until authenticated; changed on the connection thread
        bool localAuth = false; // authenticated as the server's own account
        boost::intrusive_ptr<RequestDataBase> pendingAuth;  // an authAsync still running
        User::Ptr pendingUser;                             // the user that authAsync logs on
        RequestProcessor requestProcessor{true};           // "API requests", one thread; its
                                                           // bodies impersonate the caller
        RequestStore requestStore{&requestProcessor};
        u32 purgeAlarm = w4::INVALID_ALARM_ID;
        std::atomic<bool> TerminateFlag{false};            // set when the connection ends

    private:
        w4::Mutex mCompletionMutex;
        w4::ConditionVariable mCompletion;
        u64 mCompletions = 0;  // guarded by mCompletionMutex
    };

    // Writes the result of one asynchronous request into the "return" object.
    using ResultWriter = std::function<void(w4::json::Writer&)>;

    // One row of the method table.
    enum MethodKind : u32 {
        MethodKind_Inline = 0,
        MethodKind_Async = 1,
        MethodKind_Wait = 2,
    };
    struct MethodEntry {
        const char* name;
        MethodKind kind;
        InlineHandler inlineHandler;  // inline and async methods; null: not served yet
        WaitHandler waitHandler;      // wait methods; null: not served yet
    };
    // The 84 method names in registration order.
    static const std::vector<MethodEntry>& methodTable();
    static const std::set<std::string>& deprecatedMethods();

    APIManager(bool encryptionUnavailable, u64 instanceId);
    ~APIManager() override;
    APIManager(const APIManager&) = delete;
    APIManager& operator=(const APIManager&) = delete;

    // Runs the server on the calling thread until it is told to stop. Either socket may be
    // invalid; both stay the caller's.
    [[nodiscard]] int start(const ServerConfig& serverConfig, const ReceiverConfig& receiverConfig,
                            Socket& listener, Socket& connection);
    // Asks a running start() to return (what the console callback does). Any thread.
    void requestStop();
    // Test seam: start-up fails right after the numbered step of its order (23: the senders
    // are restored, 26: the alarms are armed); 0 never.
    void setFailStartAfterStepForTest(u32 step) { mFailStartAfterStepForTest = step; }

    u64 instanceId() const { return mInstanceId; }

    // The API manager's data of a request's connection; a missing one is a fatal check.
    static ConnectionData& connectionData(const Input& in);

    // Hooks of the API server, bound by the constructor.
    void onServerReady();
    std::unique_ptr<APIServer::ConnectionData> onConnectionOpen(ConnectionType type,
                                                                const NetAddress& peer);
    bool onWebSocketOpen(APIServer::ConnectionData* data, const NetAddress& peer,
                         const std::string& origin);
    void onConnectionClose(APIServer::ConnectionData* data, const NetAddress& peer);
    void onBeforeRequest(const Input& in, Output& out);
    void onAfterRequest(const std::string& method, bool success, const w4::JsonNode& request,
                        const Output& out);

    // Whether the Origin of a WebSocket upgrade is one of the comma-separated origins in
    // `allowed`: scheme and host compared case-insensitively, the port exactly (a missing port
    // is the scheme's default). An empty list allows nothing.
    static bool isOriginAllowed(const std::string& allowed, const std::string& origin);
    // A JSON text made fit for trigger arguments, which every local user can read: compact, on
    // one line, the value of every secret key ("password", "token", ...) at any depth and
    // every string equal to one of `secrets` replaced by "********". Text that does not parse
    // is returned as "********". The secret-key values found are appended to *found.
    static std::string maskSecrets(const std::string& json,
                                   const std::vector<std::string>& secrets,
                                   std::vector<std::string>* found);

    // Permission check and asynchronous requests.
    [[nodiscard]] bool checkPermission(const Input& in, Output& out, Permission mask);
    [[nodiscard]] bool startAsyncRequest(const Input& in, Output& out,
                                         const boost::intrusive_ptr<RequestDataBase>& data,
                                         std::function<RequestHandlerResult()> body,
                                         RequestStore::JsonWriterFn statusWriter,
                                         RequestStore::JsonWriterFn resultWriter,
                                         u64* requestId);
    static void writeRequestStatus(const boost::intrusive_ptr<RequestDataBase>& data,
                                   w4::json::Writer& writer);
    static void writeU16Result(const boost::intrusive_ptr<RequestData<u16>>& data,
                               w4::json::Writer& writer, const std::string& key);
    static void writeStringListResult(
        const boost::intrusive_ptr<RequestData<std::vector<std::string>>>& data,
        w4::json::Writer& writer, const std::string& key);
    bool getRequestStatus(const Input& in, Output& out);
    bool getRequestResult(const Input& in, Output& out, const AliveProbe& probe);

    // The idle-receiver-port body: the front port of mIdlePorts, moved to the back.
    RequestHandlerResult takeIdleReceiverPort(u16* port);

    // Persist jobs and alarms.
    RequestHandlerResult persistServerState();
    RequestHandlerResult persistEncryptionState();
    RequestHandlerResult persistDestinations();
    RequestHandlerResult persistManifests();
    RequestHandlerResult persistTokens();
    RequestHandlerResult persistTransfers();
    RequestHandlerResult persistReceiverTransfers();
    RequestHandlerResult persistSyncFolders();
    RequestHandlerResult serializationJob();
    RequestHandlerResult garbageCollect(bool force);
    // Queues a job on mSerializer without looking at whether it was taken.
    void queueSerializerJob(std::function<RequestHandlerResult()> job);
    void scheduleSerialization();
    void cancelSerialization();
    void scheduleGarbageCollect();
    void cancelGarbageCollect();
    void setGarbageCollectSettings(const GarbageCollectSettings& settings);
    GarbageCollectSettings garbageCollectSettings() const;

    // The shut-down after the API server's run; `served` is what the run returned.
    int shutDown(bool served);
    // Detaches the receivers from the balancer, then stops them under mReceiversMutex.
    void stopReceivers();

    // The state files, and the references their readers and writers work through.
    ServerStateRefs serverStateRefs();
    EncryptionStateRefs encryptionStateRefs();
    [[nodiscard]] JsonFileResult loadServerState();
    JsonFileResult saveServerState();
    [[nodiscard]] JsonFileResult loadEncryptionState();
    JsonFileResult saveEncryptionState();
    void storeExternalAddress(const std::string& address);

    // API method handlers (the method table names which are served).
    bool authAsync(const Input& in, Output& out);
    bool superuser(const Input& in, Output& out);
    bool wrangler(const Input& in, Output& out);
    bool addWranglerAsync(const Input& in, Output& out);
    bool deleteWrangler(const Input& in, Output& out);
    bool getWranglers(const Input& in, Output& out);
    bool getServerInfo(const Input& in, Output& out);
    bool getEventLog(const Input& in, Output& out, const AliveProbe& probe);
    bool duAsync(const Input& in, Output& out);
    bool lsAsync(const Input& in, Output& out);
    bool lsListAsync(const Input& in, Output& out);
    bool lsRootsAsync(const Input& in, Output& out);
    bool mkdirAsync(const Input& in, Output& out);
    bool mkFileAsync(const Input& in, Output& out);
    bool rmAsync(const Input& in, Output& out);
    bool mvAsync(const Input& in, Output& out);
    bool echo(const Input& in, Output& out);
    bool sleep(const Input& in, Output& out);
    bool terminate(const Input& in, Output& out);
    bool getSandboxMappings(const Input& in, Output& out);
    bool setExternalAddress(const Input& in, Output& out);
    bool setSandboxMapping(const Input& in, Output& out);
    bool updateBandwidthLimits(const Input& in, Output& out);
    bool updateGarbageCollectSettings(const Input& in, Output& out);
    bool deleteSandboxMapping(const Input& in, Output& out);
    bool getThirdPartyLicenses(const Input& in, Output& out);
    bool handleGarbageCollect(const Input& in, Output& out);
    bool sendDiscoverPacketAsync(const Input& in, Output& out);
    bool recvDiscoverPacketAsync(const Input& in, Output& out);
    bool createAPIToken(const Input& in, Output& out);
    bool getAPIToken(const Input& in, Output& out);
    bool getAPITokens(const Input& in, Output& out);
    bool deleteAPIToken(const Input& in, Output& out);
    bool updateAPIToken(const Input& in, Output& out);
    bool registerSyncFolder(const Input& in, Output& out);
    bool updateSyncFolder(const Input& in, Output& out);
    bool unregisterSyncFolder(const Input& in, Output& out);
    bool validateSyncFolder(const Input& in, Output& out);
    bool resetSyncFolder(const Input& in, Output& out);
    bool getIdleReceiverPortAsync(const Input& in, Output& out);
    bool getIdleReceiverPort(const Input& in, Output& out);
    bool getSourcesAsync(const Input& in, Output& out);
    bool getReceiverTransfersAsync(const Input& in, Output& out);
    bool addAuthorizedClientAsync(const Input& in, Output& out);
    bool removeAuthorizedClientAsync(const Input& in, Output& out);
    bool allowOnlyAuthorizedClientsAsync(const Input& in, Output& out);
    bool setSendRateMaxAsync(const Input& in, Output& out);
    bool setPriorityLanesAsync(const Input& in, Output& out);
    bool createDestination(const Input& in, Output& out);
    bool getDestination(const Input& in, Output& out);
    bool getDestinations(const Input& in, Output& out);
    bool deleteDestination(const Input& in, Output& out);
    bool getConnection(const Input& in, Output& out);
    bool getConnections(const Input& in, Output& out);
    bool updateConnectionParamsAsync(const Input& in, Output& out);
    bool testConnection(const Input& in, Output& out, const AliveProbe& probe);
    bool createManifest(const Input& in, Output& out);
    bool getManifest(const Input& in, Output& out);
    bool getManifests(const Input& in, Output& out);
    bool getManifestFiles(const Input& in, Output& out);
    bool deleteManifest(const Input& in, Output& out);
    bool waitForManifest(const Input& in, Output& out, const AliveProbe& probe);
    bool createSharedToken(const Input& in, Output& out);
    bool getSharedToken(const Input& in, Output& out);
    bool getSharedTokens(const Input& in, Output& out);
    bool deleteSharedToken(const Input& in, Output& out);
    bool updateSharedToken(const Input& in, Output& out);
    bool updateTransferDefaults(const Input& in, Output& out);
    bool createTransfer(const Input& in, Output& out, const AliveProbe& probe);
    bool getTransfer(const Input& in, Output& out);
    bool getTransfers(const Input& in, Output& out);
    bool suspendTransferAsync(const Input& in, Output& out);
    bool resumeTransferAsync(const Input& in, Output& out);
    bool setTransferPriorityAsync(const Input& in, Output& out);
    bool setTransferSendRateMaxAsync(const Input& in, Output& out);
    bool deleteTransfer(const Input& in, Output& out);
    bool failTransfer(const Input& in, Output& out);
    bool waitForTransfer(const Input& in, Output& out, const AliveProbe& probe);
    bool updateObjectUserData(const Input& in, Output& out);
    bool deleteObjectUserData(const Input& in, Output& out);
    bool schedulePingAsync(const Input& in, Output& out);

    // Members, in construction order (after the API server base part).
    w4::Mutex mExternalAddressMutex;
    std::string mExternalAddress;
    bool mExternalAddressSet = false;
    DiscoveryManager mDiscoveryManager;
    ServerUid mServerUid{};
    u64 mInstanceId;
    RequestProcessor mSerializer;
    // Runs the manifest collections whose connection ended before they started.
    RequestProcessor mManifestCollector{true};
    bool mEncryptionAvailable;
    ServerConfig mConfig;
    bool mRecvRelayMultiplex = false;  // the receivers' relay setting, kept by start-up
    // The computer's name, resolved once by start-up: a lookup per getServerInfo would wait on
    // the resolver each time. Empty until then.
    std::string mHostName;
    std::string mLocalAuthUser;
    std::string mLocalAuthToken;
    std::string mPrivateKey;
    std::string mPublicKey;
    std::string mAtRestPrivateKey;
    std::set<std::string> mAuthorizedClients;
    bool mOnlyAuthorizedClientsAllowed = false;
    bool mEncryptionStateChanged = true;
    w4::Mutex mEncryptionStateMutex;
    w4::Mutex mReceiversMutex;
    std::vector<std::unique_ptr<Receiver>> mReceivers;
    w4::Mutex mIdlePortsMutex;
    std::deque<u16> mIdlePorts;
    // Queues a save of the transfers' state files when an engine says the receiver holds more
    // (a confirmed checkpoint, a finished set), so that a crash of this server costs at most
    // the blocks since then. One save waits at a time; what changes meanwhile is in it. Before
    // mDestinationManager: its engines hold its address.
    class TransferStateSaver : public TransferContext {
    public:
        explicit TransferStateSaver(APIManager& api) : mApi(api) {}
        void receiverStateChanged(const std::string& transferId) override;
        u64 savesQueued() const { return mSavesQueued.load(std::memory_order_relaxed); }

    private:
        APIManager& mApi;
        std::atomic<bool> mQueued{false};
        std::atomic<u64> mSavesQueued{0};
    };
    TransferStateSaver mTransferStateSaver{*this};
    DestinationManager mDestinationManager;  // holds the address of mS3Manager, built later
    ManifestManager mManifestManager;
    SharedTokenManager mSharedTokenManager;
    ReceiverStaging mReceiverStaging;
    std::shared_ptr<RateBalancer> mRateBalancer;
    S3Manager mS3Manager;
    SyncFolderManager mSyncFolderManager;
    // Written only on "serializer"; read anywhere through garbageCollectSettings().
    GarbageCollectSettings mGarbageCollectSettings;
    mutable w4::Mutex mGarbageCollectMutex;        // guards mGarbageCollectSettings
    w4::Mutex mGarbageCollectChangeMutex;          // one settings change at a time
    u32 mGarbageCollectAlarm = w4::INVALID_ALARM_ID;
    u32 mSerializationAlarm = w4::INVALID_ALARM_ID;

private:
    void registerMethods();

    std::atomic<bool> mOriginWarningLogged{false};  // the missing-origins WARNING, once
    u32 mFailStartAfterStepForTest = 0;
};

// "server_state.json" and "encryption_state.json": the names of the state files in the
// persistent state directory.
boost::filesystem::path serverStateFileName();
boost::filesystem::path encryptionStateFileName();

// The garbage-collection record {"intervalSeconds", "timeLimitSeconds"}; reading keeps the
// members that are absent.
void readGarbageCollectSettings(const w4::JsonNode& node,
                                APIManager::GarbageCollectSettings& settings);
void writeGarbageCollectSettings(w4::json::Writer& writer,
                                 const APIManager::GarbageCollectSettings& settings);

} // namespace vq

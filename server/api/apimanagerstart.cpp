// The server's run: start-up in a fixed order, the API server's accept loop on the calling
// thread, then the shut-down in a fixed order.
//
// A start-up that fails after receivers, senders or alarms came up undoes them in reverse
// before it returns: the alarms call into this object and the engines into its stores, and the
// command deletes both right after a failed start.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "arch/crashlog.h"
#include "arch/crypto.h"
#include "arch/log.h"
#include "arch/logwriter.h"
#include "arch/winsid.h"
#include "server/api/apimanager.h"
#include "server/api/apimanagerstate.h"
#include "server/events/telemetry.h"
#include "server/events/triggermanager.h"
#include "server/files/filemapper.h"
#include "server/net/id.h"
#include "server/users/user.h"

namespace vq {

namespace {

constexpr u32 kVersionMajor = 2;
constexpr u32 kVersionMinor = 9;
constexpr u32 kVersionPatch = 3;
// Goes to the resolver with sendHost; start() keeps only the IPv4 address of that result, not the
// port.
constexpr u16 kLookupPort = 8886;
// Must equal ServerUidBytes, since formatServerUid turns the token into text; the static_assert in
// start() holds the two together.
constexpr u32 kLocalAuthTokenBytes = 12;

// Kilobits per second as the balancer's bytes per second; a negative value stays "no limit".
float bytesPerSecond(float kbps) { return kbps < 0 ? kbps : kbps * 1000.0f / 8.0f; }

// Resolves a bind address; false after the ERROR line. `lookupText` and `invalidText` carry
// one %s each: the resolver's error, the host.
[[nodiscard]] bool resolveAddress(const std::string& host, u16 port, u32 mode,
                                  const char* lookupText, const char* invalidText,
                                  NetAddress* out)
{
    // Every caller leaves start() on false, so *out is used only after both the lookup and the
    // validity check have passed.
    std::string error;
    if (!lookupHost(host, port, out, &error, mode)) {
        QV_LOG_ERROR(lookupText, error.c_str());
        return false;
    }
    if (!out->isValid()) {
        QV_LOG_ERROR(invalidText, host.c_str());
        return false;
    }
    return true;
}

// Undo steps of a start-up, run in reverse unless the start-up got through.
class StartGuard {
public:
    StartGuard() = default;
    // A copy would run the same undo steps a second time.
    StartGuard(const StartGuard&) = delete;
    StartGuard& operator=(const StartGuard&) = delete;
    // Runs on every return from start() that comes before dismiss(). With receivers, senders and
    // serializer pushed in that order, the serializer is undone first and the receivers last, so
    // no part loses something it still uses.
    ~StartGuard()
    {
        if (mDismissed)
            return;
        for (auto it = mUndo.rbegin(); it != mUndo.rend(); ++it)
            (*it)();
    }
    // The steps in start() capture this, so the object has to outlive the guard; the guard is a
    // local of start(), which ensures it.
    void push(std::function<void()> undo) { mUndo.push_back(std::move(undo)); }
    // The steps stay in the list, but the destructor no longer runs them; from then on shutDown()
    // has to stop everything.
    void dismiss() { mDismissed = true; }

private:
    std::vector<std::function<void()>> mUndo;
    bool mDismissed = false;
};

} // namespace

void APIManager::requestStop() { (void)stop(); }

void APIManager::stopReceivers()
{
    // A balance posts a share under the receiver lock, and may run on a receiver thread that
    // stop() joins: detaching first means no balance waits for the lock held here.
    if (mRateBalancer) {
        for (const std::unique_ptr<Receiver>& receiver : mReceivers)
            mRateBalancer->detachReceiver(receiver.get());
    }
    w4::MutexLock lock(mReceiversMutex);
    // Also reaches receivers that were never started, because the start guard calls this when any
    // one port fails.
    for (const std::unique_ptr<Receiver>& receiver : mReceivers)
        receiver->stop();
}

// Returns only when the server has stopped or could not start. The order carries dependencies: the
// balancer and configured limits precede the saved state, keys and server uid precede the
// receivers that copy them, bound ports precede the destination manager, and the API server comes
// last. Returns above the guard undo nothing, since no receiver or sender is running by then.
int APIManager::start(const ServerConfig& serverConfig, const ReceiverConfig& receiverConfig,
                      Socket& listener, Socket& connection)
{
    resetThreadImpersonationName();
    mConfig = serverConfig;
    mRecvRelayMultiplex = receiverConfig.relayMultiplex;
    const std::string& stateDir = mConfig.persistentStateDir;
    // Test hook: a matching step number makes start() take the same failure path as a real error.
    // The numbers are just compared, 23 once the senders are set up and 26 once the periodic work
    // is scheduled.
    auto failAt = [this](u32 step) {
        if (mFailStartAfterStepForTest != step)
            return false;
        QV_LOG_ERROR("Start-up stopped after step %u for a test.", step);
        return true;
    };

    // Each setter logs the driver it installs.
    FileMapper::setDefaultReadDriver(mConfig.readDriver);
    FileMapper::setDefaultWriteDriver(mConfig.writeDriver);

    {
        // mExternalAddressSet is left alone, so an address from the configuration is not written
        // to the state file by itself. An address saved in that file replaces this one later, in
        // startServerState.
        w4::MutexLock lock(mExternalAddressMutex);
        mExternalAddress = mConfig.externalAddress;
    }

    QV_LOG_INFO("Starting Quorvelle Server %d.%d.%d (revision %u; built %s)", kVersionMajor,
                kVersionMinor, kVersionPatch, mConfig.revision, mConfig.buildDate.c_str());
    mHostName = w4::fullyQualifiedHostName();
    // The user, home directory and system details are gathered only when the line will be logged.
    if (w4::isLogLevelEnabled(w4::LogLevel_Info)) {
        w4::WinSID sid;
        // When the current user has no readable SID the id is logged as empty and the start goes
        // on.
        const std::string sidText = sid.fromCurrentUser() ? sid.toString() : std::string();
        std::string systemInfo;
        (void)w4::getSystemInfo(&systemInfo);
        QV_LOG_INFO("Running as user %s [id: %s] on %s (home dir: %s):\n\n%s\n",
                    w4::currentUserName().c_str(), sidText.c_str(),
                    mHostName.c_str(), w4::userProfileDirectory().c_str(),
                    systemInfo.c_str());
    }
    if (!stateDir.empty())
        QV_LOG_DEBUG_INFO("State saved persistently to %s", stateDir.c_str());

    // Every receiver exists before the balancer, so that per-port limits can be installed
    // below; each takes its shares once it starts.
    const std::vector<u16>& ports = receiverConfig.ports;
    // This check also keeps n, the divisor for the writer threads and the cache further down, from
    // being zero.
    if (ports.empty()) {
        QV_LOG_ERROR("%s", "At least one receive port is required.");
        return StartResult_Failed;
    }
    {
        w4::MutexLock lock(mReceiversMutex);
        // Tops the list up to one receiver per port. The unique_ptrs keep each receiver at a fixed
        // address, so the raw pointers collected below stay good while the vector grows.
        while (mReceivers.size() < ports.size())
            mReceivers.push_back(
                std::make_unique<Receiver>(&mReceiverStaging, &mDestinationManager));
    }
    std::vector<Receiver*> receivers;
    for (const std::unique_ptr<Receiver>& receiver : mReceivers)
        receivers.push_back(receiver.get());
    // The balancer is given the receivers' own mutex, which is why stopReceivers() detaches from
    // it before taking that lock.
    mRateBalancer = std::make_shared<RateBalancer>(receivers, &mDestinationManager.mutex(),
                                                   &mReceiversMutex);
    mDestinationManager.setRateBalancer(mRateBalancer);
    for (Receiver* receiver : receivers)
        receiver->setRateBalancer(mRateBalancer);

    // The option's default is one -1 (no cap): only a cap that is in force is installed and
    // locked, so that the API may still set limits when none was given.
    const bool incomingGiven =
        std::any_of(mConfig.incomingRateLimits.begin(), mConfig.incomingRateLimits.end(),
                    [](float v) { return v >= 0; });
    if (incomingGiven || mConfig.outgoingRateLimit >= 0) {
        BandwidthLimits limits;
        // Both lists are emptied first so that they end up with exactly one entry per configured
        // value, whatever the defaults hold.
        limits.incomingRateLimited.clear();
        limits.incomingRateLimit.clear();
        for (float kbps : mConfig.incomingRateLimits) {
            // The two lists run in step. Configured values of -1 and 8000 give the flags false and
            // true and the rates -1 and 1000000, since 8000 * 1000 / 8 is 1000000 bytes per
            // second.
            limits.incomingRateLimited.push_back(kbps >= 0);
            limits.incomingRateLimit.push_back(bytesPerSecond(kbps));
        }
        limits.outgoingRateLimited = mConfig.outgoingRateLimit >= 0;
        limits.outgoingRateLimit = bytesPerSecond(mConfig.outgoingRateLimit);
        limits.borrowIncoming = mConfig.borrowIncomingRate;
        limits.borrowOutgoing = mConfig.borrowOutgoingRate;
        std::string message;
        // Limits the balancer refuses end the start; the server does not go on with other limits
        // than those asked for.
        if (!mRateBalancer->setLimits(limits, {},
                                      &message)) {
            QV_LOG_ERROR("Failed to set bandwidth limits: %s", message.c_str());
            return StartResult_Failed;
        }
        // Must happen before startServerState: a locked balancer makes it skip the limits in the
        // state file, and the save leaves locked limits out, so a cap given at launch neither
        // loses to the file nor gets into it.
        mRateBalancer->lock();
    }

    // The at-rest keys are made or loaded whether or not transfers are encrypted: nothing is
    // ever sealed under an all-zero key.
    EncryptionStartup encryption;
    // An in-out flag: startEncryptionState may switch it off when no key pair can be made and the
    // receivers do not require one. It is copied back below.
    encryption.encryptionAvailable = mEncryptionAvailable;
    encryption.receiversRequireEncryption = receiverConfig.encryptionEnabled;
    encryption.atRestKeyFile = mConfig.atRestKeyFile;
    if (!startEncryptionState(encryptionStateRefs(), encryption))
        return StartResult_Failed;
    mEncryptionAvailable = encryption.encryptionAvailable;

    // Comes after the balancer is created, because serverStateRefs() takes its pointer and the
    // saved bandwidth limits are skipped when that pointer is null.
    if (!startServerState(serverStateRefs()))
        return StartResult_Failed;
    if (mEncryptionAvailable)
        QV_LOG_INFO("Public key: %s", mPublicKey.c_str());

    const Response cloud = mS3Manager.initCloudCache(
        mConfig.cloudCacheFile, mConfig.maxCloudCacheSize, mConfig.maxCloudCacheDownloadSize,
        mConfig.maxCloudCacheUploadSize, mConfig.maxCloudConnections, mConfig.maxCloudRetry);
    if (!cloud.success) {
        QV_LOG_ERROR("Failed to initialize AWS S3 support: %s", cloud.message.c_str());
        return StartResult_Failed;
    }

    // Stays 0 when no send host is configured.
    u32 sendBindAddress = 0;
    if (!mConfig.sendHost.empty()) {
        NetAddress bind;
        if (!resolveAddress(mConfig.sendHost, kLookupPort, LookupMode_Datagram,
                            "Failed to lookup bind address: %s",
                            "Bind address %s is not a valid address.", &bind))
            return StartResult_Failed;
        sendBindAddress = bind.ipv4();
    }
    NetAddress relayAddress;
    // An empty relay host short-circuits the lookup and leaves relayAddress as constructed, and
    // that is what the receivers and the destination manager are then given.
    if (!receiverConfig.relayHost.empty() &&
        !resolveAddress(receiverConfig.relayHost, receiverConfig.relayPort, LookupMode_Stream,
                        "Failed to lookup relay server: %s",
                        "Relay server %s is not a valid address.", &relayAddress))
        return StartResult_Failed;

    // The token is needed only when a connection was handed in or the receiver configuration asks
    // for it. Otherwise mLocalAuthToken stays as it was, and an empty one leaves localToken
    // disabled for every receiver.
    if (connection.isValid() || receiverConfig.preEstablishedRecvToken) {
        u8 token[kLocalAuthTokenBytes];
        static_assert(kLocalAuthTokenBytes == ServerUidBytes);
        if (!systemRandomBytes(token, sizeof token)) {
            QV_LOG_ERROR("%s", "Failed to make the local authentication token.");
            return StartResult_Failed;
        }
        mLocalAuthUser = w4::currentUserName();
        mLocalAuthToken = formatServerUid(token);
        // Clears the raw bytes from the stack; the text form lives on in mLocalAuthToken for the
        // receivers.
        secureWipe(token, sizeof token);
    }

    // The manifests must be up before the tokens load and before the destination manager starts,
    // as both are given retainManifest, which calls into mManifestManager.
    const Response manifests = mManifestManager.init(stateDir);
    if (!manifests.success) {
        QV_LOG_ERROR("Failed to initialize manifests: %s", manifests.message.c_str());
        return StartResult_Failed;
    }
    auto retainManifest = [this](const std::string& id) {
        (void)mManifestManager.acquireManifest(id);
    };
    const Response tokens = mSharedTokenManager.load(stateDir, mConfig.disableSharedTokens,
                                                     mConfig.disableApiTokens, retainManifest);
    if (!tokens.success) {
        QV_LOG_ERROR("Failed to initialize shared tokens: %s", tokens.message.c_str());
        return StartResult_Failed;
    }
    mSyncFolderManager.initialize(stateDir);  // a failed load is logged; the start goes on

    // Every failure from here on has something to undo. The receivers' step is pushed before the
    // loop, so when the third port fails the first two are stopped as well.
    StartGuard guard;
    guard.push([this] { stopReceivers(); });

    // Writer threads and cache are the server's, shared by the ports; every port writes with
    // at least one thread.
    const u32 n = static_cast<u32>(ports.size());
    // Integer division, raised to one: 8 threads over 3 ports give 2 each, while 2 threads over 3
    // ports give 0 and become 1. With many ports the total can thus exceed maxFileWriteThreads.
    const u32 writerThreads = std::max<u32>(1, mConfig.maxFileWriteThreads / n);
    const u64 writeCache = mConfig.maxFileWriteCacheSize / n;
    std::vector<u16> boundPorts;
    for (u32 i = 0; i < n; ++i) {
        // Address 0 with the configured port is the default; a receive host replaces it with the
        // resolved address and the same port.
        NetAddress bind(0, ports[i]);
        if (!receiverConfig.recvHost.empty() &&
            !resolveAddress(receiverConfig.recvHost, ports[i], LookupMode_Datagram,
                            "Failed to lookup bind address: %s",
                            "Bind address %s is not a valid address.", &bind))
            return StartResult_Failed;

        ReceiverSettings settings;
        settings.persistentStateDirectory = stateDir;
        std::copy(mServerUid.begin(), mServerUid.end(), settings.serverUid);
        settings.instanceId = mInstanceId;
        settings.authRequired = receiverConfig.authRequired;
        settings.bindAddress = bind;
        settings.natTraversal = receiverConfig.natTraversal;
        settings.allowDiscovery = receiverConfig.allowDiscovery;
        settings.secure.enabled = receiverConfig.encryptionEnabled;
        settings.secure.minCipher = receiverConfig.minCipher;
        {
            // Holds the lock only while the shared encryption settings are copied, and releases it
            // before the receiver starts. The keys and the client list are copied only when the
            // receivers encrypt.
            w4::MutexLock lock(mEncryptionStateMutex);
            settings.secure.onlyAuthorizedClients = mOnlyAuthorizedClientsAllowed;
            if (settings.secure.enabled) {
                settings.secure.privateKeyText = mPrivateKey;
                settings.secure.publicKeyText = mPublicKey;
                settings.secure.authorizedClients = mAuthorizedClients;
            }
        }
        settings.relayAddress = relayAddress;
        settings.localToken.enabled = !mLocalAuthToken.empty();
        settings.localToken.userName = mLocalAuthUser;
        settings.localToken.password = mLocalAuthToken;
        settings.lifetimeRemoveAtStop = receiverConfig.lifetimeFlag;
        settings.writerThreads = writerThreads;
        settings.writeCacheBytes = writeCache;
        settings.discoveryManager = &mDiscoveryManager;
        settings.s3Manager = &mS3Manager;
        settings.tokenManager = &mSharedTokenManager;
        // One finished table for all ports: persist, purge and listing reach every record
        // through the first receiver.
        if (i > 0)
            settings.finishedTable = mReceivers[0]->finishedTable();
        // A failure here leaves through the guard, which also stops the ports started in earlier
        // rounds.
        if (!mReceivers[i]->start(settings))
            return StartResult_Failed;

        // The port is read back from the running receiver and not taken from ports[i], so
        // mIdlePorts and the destination manager's receivePorts hold what is really bound.
        Receiver::Info info;
        mReceivers[i]->getInfo(&info);
        boundPorts.push_back(info.receiverAddress.port());
        w4::MutexLock lock(mIdlePortsMutex);
        mIdlePorts.push_back(info.receiverAddress.port());
    }

    // Telemetry is optional: without a manager the step is skipped, but a manager that cannot
    // start fails the whole start.
    if (TelemetryManager::sManager && !TelemetryManager::sManager->start(mServerUid.data()))
        return StartResult_Failed;

    // Filled only now because receivePorts needs the bound port of every receiver.
    DestinationManager::InitOptions init;
    init.publicKey = mPublicKey;
    init.privateKey = mPrivateKey;
    init.minCipher = mConfig.minCipher;
    init.persistentStateDir = stateDir;
    init.persistentDestinations = mConfig.persistentDestinations;
    init.persistentTransfers = mConfig.persistentTransfers;
    init.disablePortMultiplex = mConfig.disablePortMultiplex;
    init.sendHost = sendBindAddress;
    init.receivePorts = boundPorts;
    init.receiverRelayAddress = relayAddress;
    init.receiverRelayMultiplex = receiverConfig.relayMultiplex;
    init.manifestReference = retainManifest;
    mDestinationManager.init(init);
    // The stop is requested first and then carried out, and the destinations are cleared only
    // after that, so that no sender works on a destination being removed.
    guard.push([this] {
        mDestinationManager.requestStopSenders();
        mDestinationManager.stopSenders();
        mDestinationManager.clear();
    });
    if (failAt(23))
        return StartResult_Failed;

    // A state file kept aside at this start may name manifests that nothing else holds now.
    bool unreadableState = mManifestManager.unreadableStateAtStart() ||
                           mSharedTokenManager.unreadableStateAtStart() ||
                           mSyncFolderManager.unreadableStateAtStart() ||
                           mDestinationManager.unreadableStateAtStart();
    for (const auto& receiver : mReceivers)
        unreadableState = unreadableState || (receiver && receiver->unreadableStateAtStart());
    if (unreadableState) {
        QV_LOG_ERROR("%s", "A state file could not be used at this start: until the next start "
                           "no manifest is removed for want of references.");
        mManifestManager.keepUnreferenced();
    }

    (void)garbageCollect(false);

    if (!mSerializer.startSingleThread("serializer")) {
        QV_LOG_ERROR("%s", "Failed to start serialization service.");
        return StartResult_Failed;
    }
    // Each service gets its undo step right after it starts, so a failure of the next one stops
    // just what is running.
    guard.push([this] { mSerializer.stop(); });
    if (!mManifestCollector.startSingleThread("manifests")) {
        QV_LOG_ERROR("%s", "Failed to start manifest collection service.");
        return StartResult_Failed;
    }
    guard.push([this] { mManifestCollector.stop(); });
    scheduleGarbageCollect();
    scheduleSerialization();
    // Pushed last and so run first: the scheduled work is cancelled while the two service threads
    // still exist, then the threads are stopped.
    guard.push([this] {
        cancelSerialization();
        cancelGarbageCollect();
    });
    if (failAt(26))
        return StartResult_Failed;

    // Three cases. Either configured path selects the configured pair, even when the other is
    // empty; a state directory supplies api.crt and api.key, with generation and the permission
    // check on; with neither, generation is on and no paths are set.
    SecurityConfig security;
    if (!mConfig.apiSslCertPath.empty() || !mConfig.apiSslKeyPath.empty()) {
        security.certificatePath = mConfig.apiSslCertPath;
        security.privateKeyPath = mConfig.apiSslKeyPath;
    } else if (!stateDir.empty()) {
        security.certificatePath = (boost::filesystem::path(stateDir) / "api.crt").string();
        security.privateKeyPath = (boost::filesystem::path(stateDir) / "api.key").string();
        security.checkKeyPermissions = true;
        security.generateKeys = true;
    } else {
        security.generateKeys = true;
    }
    QV_LOG_DEBUG_INFO("API server started with server uid %s; instance id %s",
                      formatServerUid(mServerUid.data()).c_str(),
                      formatServerId(mInstanceId).c_str());

    bool served = false;
    // A listener handed in by the caller is used as it is, and the configured API host and port
    // are then not consulted.
    if (listener.isValid()) {
        guard.dismiss();
        served = run(security, listener, std::move(connection), mConfig.apiConnect);
    } else {
        // Without remote control the default is the loopback address, otherwise address 0, meaning
        // all interfaces. A configured apiHost replaces either of them.
        NetAddress listen(mConfig.apiAllowRemoteControl ? 0 : 0x7f000001u, mConfig.apiPort);
        if (!mConfig.apiHost.empty() &&
            !resolveAddress(mConfig.apiHost, mConfig.apiPort, LookupMode_Stream,
                            "Failed to lookup api host address: %s",
                            "API host address %s is not a valid address.", &listen))
            return StartResult_Failed;
        // Dismissed only after the last step that can still return early, so a bad API host undoes
        // the whole start. Later failures come back in served and go through shutDown().
        guard.dismiss();
        served = listenAndRun(security, listen, std::move(connection), mConfig.apiConnect);
    }

    return shutDown(served);
}

// Stops the sources of change first, saves next and tears down last. Periodic work ends before the
// final saves, so none of it runs alongside them.
int APIManager::shutDown(bool served)
{
    QV_LOG_INFO("%s", "API server stopped.");
    cancelSerialization();
    cancelGarbageCollect();
    mSerializer.stop();
    mManifestCollector.stop();

    // The receivers' finished transfers are saved while the receivers still hold them.
    (void)persistReceiverTransfers();
    stopReceivers();
    // The senders are asked to stop before the transfers are saved but are only stopped for good
    // afterwards, once all state has been written.
    mDestinationManager.requestStopSenders();

    (void)persistTransfers();
    (void)persistDestinations();
    (void)persistEncryptionState();
    (void)persistManifests();
    (void)persistTokens();
    (void)persistSyncFolders();
    // A change whose queued save the serializer's stop dropped is kept all the same.
    (void)persistServerState();

    mDestinationManager.stopSenders();
    // Gives the API connections up to kCloseConnectionsMs; the answer decides the return value
    // below.
    const bool closed = closeAllConnections(kCloseConnectionsMs);
    mDestinationManager.clear();

    // Posted only while the trigger manager runs, and after the saves and the clearing of the
    // destinations.
    if (TriggerManager::sManager && TriggerManager::sManager->isRunning())
        TriggerManager::sManager->post(makeTriggerRequest("terminate"));

    // Some API threads are still running, so the log writer is shut down here and the caller gets
    // a result of its own to tell this from a normal stop.
    if (!closed) {
        QV_LOG_DEBUG_INFO("%s", "Forcibly exiting server since not all API threads shutdown "
                                "in time.");
        w4::LogWriter::shutdown();
        return StartResult_ThreadsTimedOut;
    }
    // An API server that never got to serve still passes through the full shut-down, but is
    // reported as a failed start.
    return served ? StartResult_Stopped : StartResult_Failed;
}

} // namespace vq

/*
 * Builds the server object of the API and ties its parts together. One static table lists each API
 * method name with a member function pointer. The constructor turns the rows into command handlers
 * for the base API server, binds the connection and request hooks to this object, and links the
 * managers through callbacks. Hooks, handlers and callbacks capture a plain this pointer, so the
 * destructor stops the server and closes its connections before the members go away. At request
 * time, handlers find their caller through connectionData, and idle receiver ports are handed out
 * in rotation under a mutex.
 */
#include "server/api/apimanager.h"

#include "arch/crashlog.h"
#include "arch/log.h"

namespace vq {

namespace {

using M = APIManager;
constexpr M::MethodKind I = M::MethodKind_Inline;
constexpr M::MethodKind A = M::MethodKind_Async;
constexpr M::MethodKind W = M::MethodKind_Wait;

} // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference and
// the name pointers. A new method needs its row here as well as its declaration in the class,
// since registerMethods reads nothing else.
const std::vector<APIManager::MethodEntry>& APIManager::methodTable()
{
    // Null handlers are methods not served yet: they stay unregistered.
    static const std::vector<MethodEntry> table = {
        {"authAsync", A, &M::authAsync, nullptr},
        {"superuser", I, &M::superuser, nullptr},
        {"wrangler", I, &M::wrangler, nullptr},
        {"addWranglerAsync", A, &M::addWranglerAsync, nullptr},
        {"deleteWrangler", I, &M::deleteWrangler, nullptr},
        {"getWranglers", I, &M::getWranglers, nullptr},
        {"getServerInfo", I, &M::getServerInfo, nullptr},
        {"getEventLog", W, nullptr, &M::getEventLog},
        {"duAsync", A, &M::duAsync, nullptr},
        {"lsAsync", A, &M::lsAsync, nullptr},
        {"lsListAsync", A, &M::lsListAsync, nullptr},
        {"lsRootsAsync", A, &M::lsRootsAsync, nullptr},
        {"mkdirAsync", A, &M::mkdirAsync, nullptr},
        {"mkFileAsync", A, &M::mkFileAsync, nullptr},
        {"rmAsync", A, &M::rmAsync, nullptr},
        {"mvAsync", A, &M::mvAsync, nullptr},
        {"echo", I, &M::echo, nullptr},
        {"sleep", I, &M::sleep, nullptr},
        {"terminate", I, &M::terminate, nullptr},
        {"getSandboxMappings", I, &M::getSandboxMappings, nullptr},
        {"setExternalAddress", I, &M::setExternalAddress, nullptr},
        {"setSandboxMapping", I, &M::setSandboxMapping, nullptr},
        {"updateBandwidthLimits", I, &M::updateBandwidthLimits, nullptr},
        {"updateGarbageCollectSettings", I, &M::updateGarbageCollectSettings, nullptr},
        {"deleteSandboxMapping", I, &M::deleteSandboxMapping, nullptr},
        {"getThirdPartyLicenses", I, &M::getThirdPartyLicenses, nullptr},
        {"garbageCollect", I, &M::handleGarbageCollect, nullptr},
        {"sendDiscoverPacketAsync", A, &M::sendDiscoverPacketAsync, nullptr},
        {"recvDiscoverPacketAsync", A, &M::recvDiscoverPacketAsync, nullptr},
        {"getRequestStatus", I, &M::getRequestStatus, nullptr},
        {"getRequestResult", W, nullptr, &M::getRequestResult},
        {"createAPIToken", I, &M::createAPIToken, nullptr},
        {"getAPIToken", I, &M::getAPIToken, nullptr},
        {"getAPITokens", I, &M::getAPITokens, nullptr},
        {"deleteAPIToken", I, &M::deleteAPIToken, nullptr},
        {"updateAPIToken", I, &M::updateAPIToken, nullptr},
        {"registerSyncFolder", I, &M::registerSyncFolder, nullptr},
        {"updateSyncFolder", I, &M::updateSyncFolder, nullptr},
        {"unregisterSyncFolder", I, &M::unregisterSyncFolder, nullptr},
        {"validateSyncFolder", I, &M::validateSyncFolder, nullptr},
        {"resetSyncFolder", I, &M::resetSyncFolder, nullptr},
        {"getIdleReceiverPortAsync", A, &M::getIdleReceiverPortAsync, nullptr},
        {"getIdleReceiverPort", I, &M::getIdleReceiverPort, nullptr},
        {"recv.getSourcesAsync", A, &M::getSourcesAsync, nullptr},
        {"recv.getTransfersAsync", A, &M::getReceiverTransfersAsync, nullptr},
        {"recv.addAuthorizedClientAsync", A, &M::addAuthorizedClientAsync, nullptr},
        {"recv.removeAuthorizedClientAsync", A, &M::removeAuthorizedClientAsync, nullptr},
        {"recv.allowOnlyAuthorizedClientsAsync", A, &M::allowOnlyAuthorizedClientsAsync, nullptr},
        {"recv.getIdlePortAsync", A, &M::getIdleReceiverPortAsync, nullptr},  // getIdleReceiverPortAsync's handler
        {"send.setSendRateMaxAsync", A, &M::setSendRateMaxAsync, nullptr},
        {"send.setPriorityLanesAsync", A, &M::setPriorityLanesAsync, nullptr},
        {"send.createDestination", I, &M::createDestination, nullptr},
        {"send.getDestination", I, &M::getDestination, nullptr},
        {"send.getDestinations", I, &M::getDestinations, nullptr},
        {"send.deleteDestination", I, &M::deleteDestination, nullptr},
        {"send.getConnection", I, &M::getConnection, nullptr},
        {"send.getConnections", I, &M::getConnections, nullptr},
        {"send.updateConnectionParamsAsync", A, &M::updateConnectionParamsAsync, nullptr},
        {"send.testConnection", W, nullptr, &M::testConnection},
        {"send.createManifest", I, &M::createManifest, nullptr},
        {"send.getManifest", I, &M::getManifest, nullptr},
        {"send.getManifests", I, &M::getManifests, nullptr},
        {"send.getManifestFiles", I, &M::getManifestFiles, nullptr},
        {"send.deleteManifest", I, &M::deleteManifest, nullptr},
        {"send.waitForManifest", W, nullptr, &M::waitForManifest},
        {"send.createSharedToken", I, &M::createSharedToken, nullptr},
        {"send.getSharedToken", I, &M::getSharedToken, nullptr},
        {"send.getSharedTokens", I, &M::getSharedTokens, nullptr},
        {"send.deleteSharedToken", I, &M::deleteSharedToken, nullptr},
        {"send.updateSharedToken", I, &M::updateSharedToken, nullptr},
        {"send.updateTransferDefaults", I, &M::updateTransferDefaults, nullptr},
        {"send.createTransfer", W, nullptr, &M::createTransfer},
        {"send.getTransfer", I, &M::getTransfer, nullptr},
        {"send.getTransfers", I, &M::getTransfers, nullptr},
        {"send.suspendTransferAsync", A, &M::suspendTransferAsync, nullptr},
        {"send.resumeTransferAsync", A, &M::resumeTransferAsync, nullptr},
        {"send.setTransferPriorityAsync", A, &M::setTransferPriorityAsync, nullptr},
        {"send.setTransferSendRateMaxAsync", A, &M::setTransferSendRateMaxAsync, nullptr},
        {"send.deleteTransfer", I, &M::deleteTransfer, nullptr},
        {"send.failTransfer", I, &M::failTransfer, nullptr},
        {"send.waitForTransfer", W, nullptr, &M::waitForTransfer},
        {"send.updateObjectUserData", I, &M::updateObjectUserData, nullptr},
        {"send.deleteObjectUserData", I, &M::deleteObjectUserData, nullptr},
        {"send.schedulePingAsync", A, &M::schedulePingAsync, nullptr},
    };
    return table;
}

// None of these names has a row in methodTable, so registerMethods creates no handler for them.
// The constructor copies them into mDeprecatedCommands, which is how the request loop learns of
// them.
const std::set<std::string>& APIManager::deprecatedMethods()
{
    static const std::set<std::string> names = {
        "send.getDestinationId", "send.enableRateControlAsync", "send.setRateControlMethodAsync",
        "send.setSendRateMinAsync", "send.setSendRateAsync"};
    return names;
}

// Members are initialised in the order the class declares them, not the order written here.
// mDestinationManager therefore gets the address of mS3Manager before that object is constructed,
// and its constructor may store the pointer but not use it. The flag is inverted on the way in:
// encryptionUnavailable true gives mEncryptionAvailable false.
APIManager::APIManager(bool encryptionUnavailable, u64 instanceId)
    : mInstanceId(instanceId),
      mEncryptionAvailable(!encryptionUnavailable),
      mDestinationManager(instanceId, &mDiscoveryManager, &mS3Manager),
      mManifestManager(instanceId),
      mReceiverStaging(boost::filesystem::path())
{
    // Done in the body because mReceivers is declared before both objects the receiver points to;
    // here they are fully constructed.
    mReceivers.push_back(std::make_unique<Receiver>(&mReceiverStaging, &mDestinationManager));

    mReadyHook = [this] { onServerReady(); };
    // The hook returns a unique_ptr, so the new connection data passes to the API server, which
    // later hands it back to the other hooks as a plain pointer.
    mConnectionOpenHook = [this](ConnectionType type, const NetAddress& peer) {
        return onConnectionOpen(type, peer);
    };
    mWebSocketOpenHook = [this](APIServer::ConnectionData* data, const NetAddress& peer,
                                const std::string& origin) {
        return onWebSocketOpen(data, peer, origin);
    };
    mConnectionCloseHook = [this](APIServer::ConnectionData* data, const NetAddress& peer) {
        onConnectionClose(data, peer);
    };
    mBeforeRequestHook = [this](const Input& in, Output& out) { onBeforeRequest(in, out); };
    mAfterRequestHook = [this](const std::string& method, bool success,
                               const w4::JsonNode& request, const Output& out) {
        onAfterRequest(method, success, request, out);
    };

    mDeprecatedCommands.insert(deprecatedMethods().begin(), deprecatedMethods().end());
    registerMethods();

    // Both managers below get a copy of this callback, so a manifest is released the same way
    // whichever of them asks. The result is dropped: neither caller learns whether the release
    // worked.
    auto release = [this](const std::string& id) { (void)mManifestManager.releaseManifest(id); };
    mDestinationManager.setReleaseManifestCallback(release);
    mDestinationManager.setTransferContext(&mTransferStateSaver);
    mSharedTokenManager.setManifestLookup(release);
    // Lets the token manager remove the sync folders of a token without knowing the sync folder
    // manager itself.
    mSharedTokenManager.setSyncFolderRemover(
        [this](const std::string& token) { (void)mSyncFolderManager.removeByToken(token); });
}

APIManager::~APIManager()
{
    (void)stop();
    // Connection threads run hooks on this object: none may outlive the members. After a
    // normal run none is left; this only matters when the API server was run directly.
    (void)closeAllConnections(kCloseConnectionsMs);
    // mReceivers is declared before mReceiverStaging and mDestinationManager, so automatic
    // destruction would free the receivers after the objects they point to. Clearing the list here
    // deletes them while both still exist.
    mReceivers.clear();
}

// Wraps both member function types in the one CommandHandler signature.
void APIManager::registerMethods()
{
    for (const MethodEntry& m : methodTable()) {
        CommandHandler handler;
        // The filled pointer decides, not the kind. For example, lsAsync is an A row but has an
        // inline handler and takes this branch, while getEventLog has null there and falls through
        // to the wait branch.
        if (m.inlineHandler) {
            InlineHandler fn = m.inlineHandler;
            // The probe is left unnamed because inline and async handlers do not take one.
            handler = [this, fn](const Input& in, Output& out, const AliveProbe&) {
                return (this->*fn)(in, out);
            };
        } else if (m.waitHandler) {
            WaitHandler fn = m.waitHandler;
            handler = [this, fn](const Input& in, Output& out, const AliveProbe& probe) {
                return (this->*fn)(in, out, probe);
            };
        } else {
            // Skips registration, so an empty handler is never stored under a name.
            continue;
        }
        (void)registerCommand(m.name, std::move(handler));
    }
}

APIManager::ConnectionData& APIManager::connectionData(const Input& in)
{
    // Must come before the cast: static_cast does no check at run time and relies on
    // onConnectionOpen having attached this class's own ConnectionData.
    QV_CHECK_FATAL(nullptr != in.connectionData);
    return *static_cast<ConnectionData*>(in.connectionData);
}

// With ports 5000, 5001, 5002 the first call gives 5000 and leaves 5001, 5002, 5000; the fourth
// call gives 5000 again. Ports are never used up, so two callers can get the same one. With an
// empty list *port is not written and the result is the same default one, so the caller should set
// *port beforehand.
RequestHandlerResult APIManager::takeIdleReceiverPort(u16* port)
{
    // Held over both the pop and the push, so no other thread sees the list with the port missing.
    w4::MutexLock lock(mIdlePortsMutex);
    if (!mIdlePorts.empty()) {
        const u16 front = mIdlePorts.front();
        mIdlePorts.pop_front();
        mIdlePorts.push_back(front);
        // A null port still moves the rotation on by one.
        if (port)
            *port = front;
    }
    return RequestHandlerResult();
}

} // namespace vq

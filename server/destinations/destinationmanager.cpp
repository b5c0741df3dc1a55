/*
 * Serves user requests on destinations, connections and transfers, and starts and shuts down the
 * engines behind them. A request checks the login, takes mMutex, finds its record, checks access
 * and passes the work to the Sender of the destination's connection. The connection, destination
 * and transfer maps and their owner indexes are shared by all requests and change only together
 * under that lock. Senders are stopped outside it, because their threads may be waiting for it:
 * code that can retire one calls stopRetiredSenders after unlocking. The rate balancer must be set
 * before init.
 */
#include "server/destinations/destinationmanager.h"

#include "arch/clock.h"
#include "arch/log.h"
#include "server/events/eventlog.h"
#include "server/sender/ratebalancer.h"
#include "server/users/permission.h"

namespace vq {

namespace {

// Carries over only message and code, so a failed Outcome of another value type can be passed as
// well.
template <typename T>
Outcome<T> failed(const Response& r) {
    return Outcome<T>(r.message, r.code);
}

template <typename T>
AsyncResponse<T> failedAsync(const Response& r) {
    return AsyncResponse<T>(r.message, r.code);
}

// Covers a null user too; the methods below dereference user only after this check.
bool loggedOn(const User::Ptr& user) {
    return user && user->isAuthed();
}

// Both bounds are exclusive and an empty one is open: with after "a" and before "c", "b" is inside
// while "a" and "c" are outside. The comparison is by text.
bool outsideRange(const std::string& id, const DestinationManager::ListFilter& filter) {
    return (!filter.before.empty() && !(id < filter.before)) ||
           (!filter.after.empty() && !(id > filter.after));
}

} // namespace

// Leaves the manager without a rate balancer and without settings; init has to follow before
// destinations are registered.
DestinationManager::DestinationManager(u64 serverId, DiscoveryManager* discoveryManager,
                                       S3Manager* s3Manager)
    : mServerId(serverId), mDiscoveryManager(discoveryManager), mS3Manager(s3Manager) {}

DestinationManager::~DestinationManager() {
    // Normally stopSenders and clear ran already; a manager dropped without them still ends
    // its engines outside the lock.
    stopSenders();
    // Retires the same senders again, so each gets a second stop, which Sender::stop has to
    // tolerate.
    clear();
}

void DestinationManager::setReleaseManifestCallback(ReleaseManifestCallback callback) {
    w4::MutexLock lock(mMutex);
    mReleaseManifest = std::move(callback);
}

// Writes the settings without taking mMutex, so it has to finish before other threads use the
// manager.
void DestinationManager::init(const InitOptions& options) {
    // registerDestination hands the balancer to each new Sender, so it has to exist before the
    // first destination is registered.
    QV_CHECK_FATAL(mRateBalancer);
    mMinCipher = options.minCipher;
    mPublicKey = options.publicKey;
    mPrivateKey = options.privateKey;
    mSendHost = options.sendHost;
    mDisablePortMultiplex = options.disablePortMultiplex;
    mReceivePorts = options.receivePorts.empty() ? std::vector<u16>{0} : options.receivePorts;
    mReceiverRelayAddress = options.receiverRelayAddress;
    mReceiverRelayMultiplex = options.receiverRelayMultiplex;
    // Without a state directory both paths stay unset and the load and restore steps are skipped.
    if (options.persistentStateDir.empty())
        return;
    if (options.persistentDestinations)
        mDestinationsDir = options.persistentStateDir + "/destinations";
    // Destinations are loaded before transfers, since a transfer refers to its destination by id.
    if (options.persistentTransfers)
        mTransfersDir = options.persistentStateDir + "/transfers";
    (void)loadDestinations();
    (void)restoreTransfers(options.manifestReference);
}

// Calls requestStop on the live engines under the lock. The full stop, which may wait for a thread
// that wants this lock, is left to stopSenders.
void DestinationManager::requestStopSenders() {
    w4::MutexLock lock(mMutex);
    for (auto& [id, record] : mConnById)
        if (record.sender)
            (void)record.sender->requestStop();
}

void DestinationManager::stopSenders() {
    // Copied under the lock, stopped after it: a thread in its balance step waits for it.
    std::vector<std::shared_ptr<Sender>> senders;
    {
        // The shared_ptr copies keep each engine alive once the lock is gone, even if its
        // connection is deleted meanwhile.
        w4::MutexLock lock(mMutex);
        for (auto& [id, record] : mConnById)
            if (record.sender)
                senders.push_back(record.sender);
    }
    for (auto& sender : senders)
        sender->stop();
    // Engines of connections deleted earlier are no longer in mConnById and are stopped from the
    // retired list.
    stopRetiredSenders();
}

void DestinationManager::clear() {
    {
        w4::MutexLock lock(mMutex);
        // Senders are moved out before the records are cleared; otherwise the last reference could
        // end here, under the lock.
        for (auto& [id, record] : mConnById)
            if (record.sender)
                retireSender(std::move(record.sender));
        mConnById.clear();
        mConnByAddress.clear();
        // Destinations hold raw pointers into the connection records just cleared, so both must go
        // within the same hold of the lock.
        mDestinations.clear();
        mDestinationOwners.clear();
    }
    stopRetiredSenders();
}

// Takes no lock: the caller holds mMutex, and after releasing it must see that stopRetiredSenders
// runs. A null sender is ignored.
void DestinationManager::retireSender(std::shared_ptr<Sender> sender) {
    if (sender)
        mRetiredSenders.push_back(std::move(sender));
}

// Must be called without mMutex held: it takes the lock itself, and stop may wait for a thread
// that needs it.
void DestinationManager::stopRetiredSenders() {
    std::vector<std::shared_ptr<Sender>> retired;
    {
        w4::MutexLock lock(mMutex);
        // Swapping empties the shared list in one step, so two threads calling this at once do not
        // stop the same retired entry twice.
        retired.swap(mRetiredSenders);
    }
    for (auto& sender : retired)
        sender->stop();
    // The last references go here, outside the lock, unless a caller still holds a copy.
    retired.clear();
}

// Each kind counts on its own, and a type other than connection or destination draws from the
// transfer counter. The counters are atomic, so this needs no lock; fetch_add returns the old
// value, so a counter at 7 yields 7 and moves to 8.
std::string DestinationManager::nextId(ObjectType type) {
    std::atomic<u64>* counter = &mNextTransfer;
    if (type == ObjectType_Connection)
        counter = &mNextConnection;
    else if (type == ObjectType_Destination)
        counter = &mNextDestination;
    return formatObjectId(type, mServerId, counter->fetch_add(1));
}

// Runs under the caller's lock and returns the next iterator, so that garbageCollect can go on
// with its loop. It may retire a Sender, so the caller has to run stopRetiredSenders after
// unlocking.
Outcome<DestinationManager::DestinationMap::iterator> DestinationManager::eraseDestination(
    DestinationMap::iterator it) {
    ConnectionRecord* connection = it->second.connection;
    std::string connectionId;
    if (connection && connection->sender) {
        // Copied now for the log line; the connection record may be gone by the end.
        connectionId = connection->sender->connectionId();
        // The sender goes first because it can refuse; the maps are then still untouched and the
        // destination stays whole.
        const Response removed = connection->sender->removeDestination(it->first);
        if (!removed.success)
            return failed<DestinationMap::iterator>(removed);
    }
    // A reference into the entry itself, not to be used once the entry is erased below.
    const DestinationInfo& info = it->second.info;
    auto owners = mDestinationOwners.equal_range(
        OwnerKey{info.hash, 1, std::make_shared<w4::WinSID>(info.userId)});
    bool found = false;
    for (auto o = owners.first; o != owners.second; ++o) {
        // Several destinations can share one owner key, exclusive ones of the same owner for
        // instance, so the id picks the right entry.
        if (o->second.destinationId == it->first) {
            mDestinationOwners.erase(o);
            found = true;
            break;
        }
    }
    QV_CHECK_MSG(found, "Internal error: destination maps not synced.");
    QV_LOG_INFO("Deleted destination %s on connection %s", it->first.c_str(), connectionId.c_str());
    auto next = mDestinations.erase(it);
    // Comes last: this may delete the connection record, and the erased destination was still
    // pointing to it.
    releaseConnection(connection);
    return next;
}

// --- Destinations. --------------------------------------------------------------------------

Outcome<DestinationManager::DestinationState> DestinationManager::createDestination(
    const User::Ptr& user, const DestinationInfo& description, double sendRateMaxKbps) {
    if (!loggedOn(user))
        return failed<DestinationState>(notAuthorizedResponse());
    // The caller's description is copied, then the fields that name the owner are overwritten from
    // the logged-on user, so a request cannot create a destination in someone else's name.
    DestinationInfo info = description;
    info.userName = user->getUserName();
    info.userId = user->getSid();
    info.tokenUser = user->isTokenUser();
    // Ordinary users get a default session, so one left in the description does not survive.
    info.tokenSessionId = info.tokenUser ? user->getTokenSessionId() : SharedTokenSessionId();
    info.creationTime = info.lastUsedTime = w4::wallClockMicros();

    // A failure as placeholder: the result is set inside the lock but returned only after the
    // retired engines are stopped.
    Outcome<DestinationState> result = failed<DestinationState>(Response("", ErrorType_OperationFailed));
    {
        w4::MutexLock lock(mMutex);
        const Outcome<std::string> id = registerDestination(info, sendRateMaxKbps, {});
        if (!id.success) {
            result = failed<DestinationState>(id);
        } else {
            if (EventLog::sEventLog && EventLog::sEventLog->isRunning())
                EventLog::sEventLog->postEvent(EventRecord(
                    "destinationCreated", user, {EventField::string("destinationId", id.value)}));
            // Read within the same hold of the lock, so no other request can delete the
            // destination between registration and answer.
            result = destinationState(*user, id.value);
        }
    }
    // A failed registration may have let go of the connection it made.
    stopRetiredSenders();
    return result;
}

Outcome<DestinationManager::DestinationState> DestinationManager::getDestination(
    const User::Ptr& user, const std::string& destinationId) {
    if (!loggedOn(user))
        return failed<DestinationState>(notAuthorizedResponse());
    w4::MutexLock lock(mMutex);
    auto it = mDestinations.find(destinationId);
    // Only a caller with access refreshes the time; otherwise a stranger's lookups could keep a
    // destination from being garbage collected. The answer, refusals included, comes from
    // destinationState.
    if (it != mDestinations.end() && checkDestinationAccess(*user, it->second, 1).success)
        it->second.info.lastUsedTime = w4::wallClockMicros();
    return destinationState(*user, destinationId);
}

Outcome<std::vector<DestinationManager::DestinationState>> DestinationManager::getDestinations(
    const User::Ptr& user, const ListFilter& filter) {
    using Result = std::vector<DestinationState>;
    if (!loggedOn(user))
        return failed<Result>(notAuthorizedResponse());
    w4::MutexLock lock(mMutex);
    // A wrangler walks the whole index; the range is narrowed for other users.
    DestinationOwnerIndex::iterator first = mDestinationOwners.begin();
    DestinationOwnerIndex::iterator last = mDestinationOwners.end();
    if (!user->hasPermission(Permission_Wrangler)) {
        auto owner = std::make_shared<w4::WinSID>(user->getSid());
        // Stored keys carry 1 in the middle field, so bounds with 0 and 2 enclose all entries of
        // this owner whatever their hash. That holds only while the key order compares the owner
        // first, then this field, then the hash.
        first = mDestinationOwners.lower_bound(OwnerKey{0, 0, owner});
        last = mDestinationOwners.lower_bound(OwnerKey{0, 2, owner});
    }
    Result states;
    states.reserve(static_cast<size_t>(std::distance(first, last)));
    for (auto it = first; it != last; ++it) {
        // Token users with the same user id see only the destinations of their own session.
        if (user->isTokenUser() && !(it->second.tokenSessionId == user->getTokenSessionId()))
            continue;
        if (!outsideRange(it->second.destinationId, filter))
            states.push_back(destinationState(*user, it->second.destinationId).value);
        // A limit of 0 means no limit. Only listed rows count, not the ones skipped above.
        if (filter.limit != 0 && states.size() >= filter.limit)
            break;
    }
    return states;
}

Response DestinationManager::deleteDestination(const User::Ptr& user, const std::string& destinationId) {
    if (!loggedOn(user))
        return notAuthorizedResponse();
    Response result;
    {
        w4::MutexLock lock(mMutex);
        auto it = mDestinations.find(destinationId);
        if (it == mDestinations.end())
            return destinationNotFoundResponse(destinationId);
        // Deleting asks for access in mode 0, while the lookups and updates in this file ask in
        // mode 1.
        const Response access = checkDestinationAccess(*user, it->second, 0);
        if (!access.success)
            return access;
        // Set before the remaining checks, so a delete refused below still restarts the age that
        // garbageCollect measures.
        it->second.info.lastUsedTime = w4::wallClockMicros();
        ConnectionRecord* connection = it->second.connection;
        if (!connection || !connection->sender)
            return destinationNotFoundResponse(destinationId);
        SenderDestination::Snapshot snapshot;
        const Response snap = connection->sender->getDestinationSnapshot(destinationId, &snapshot);
        if (!snap.success)
            return snap;
        // The engine's snapshot decides whether the destination is busy; queued transfers block
        // the delete instead of being cancelled by it.
        if (snapshot.queuedCount != 0)
            return Response("Cannot delete destination while transfers are in progress.",
                            ErrorType_OperationFailed);
        // The first step here that can retire an engine, so the early returns above may leave
        // without stopRetiredSenders.
        const Outcome<DestinationMap::iterator> erased = eraseDestination(it);
        if (!erased.success)
            result = Response(erased.message, erased.code);
    }
    // The last destination of a connection retired its engine.
    stopRetiredSenders();
    return result;
}

// Destination looked up, access checked in MODE, lastUsedTime refreshed.
#define QV_FIND_DESTINATION(RESULT_FAIL, MODE)                                           \
    if (!loggedOn(user))                                                                  \
        return RESULT_FAIL(notAuthorizedResponse());                                      \
    w4::MutexLock lock(mMutex);                                                           \
    auto found = mDestinations.find(destinationId);                                       \
    if (found == mDestinations.end())                                                     \
        return RESULT_FAIL(destinationNotFoundResponse(destinationId));                   \
    {                                                                                     \
        const Response access = checkDestinationAccess(*user, found->second, MODE);       \
        if (!access.success)                                                              \
            return RESULT_FAIL(access);                                                   \
    }                                                                                     \
    found->second.info.lastUsedTime = w4::wallClockMicros();                              \
    Destination& destination = found->second;                                            \
    if (!destination.connection || !destination.connection->sender)                       \
        return RESULT_FAIL(destinationNotFoundResponse(destinationId));                   \
    Sender& sender = *destination.connection->sender;                                     \
    (void)sender;

Response DestinationManager::updateTransferDefaults(const User::Ptr& user,
                                                    const std::string& destinationId,
                                                    const TransferDefaults& defaults) {
    // The macro declares lock, destination and sender in this scope. The lock is therefore held
    // until the method returns and covers the statement that follows.
    QV_FIND_DESTINATION(Response, 1)
    destination.info.transferDefaults = defaults;
    return Response();
}

AsyncResponse<SenderDestination::Lanes> DestinationManager::setPriorityLanes(
    const User::Ptr& user, const std::string& destinationId, const std::vector<PriorityLane>& lanes) {
    // The lock covers only handing the request to the engine; the caller waits for the answer
    // without it.
    QV_FIND_DESTINATION(failedAsync<SenderDestination::Lanes>, 1)
    return sender.setPriorityLanes(destinationId, lanes);
}

AsyncResponse<float> DestinationManager::setSendRateMax(const User::Ptr& user,
                                                        const std::string& destinationId,
                                                        double rateKbps) {
    // Kilobits become bytes, as in registerDestination: 800 * 1000 * 0.125 = 100000.
    QV_FIND_DESTINATION(failedAsync<float>, 1)
    return sender.setSendRateMax(destinationId, static_cast<float>(rateKbps * 1000.0 * 0.125));
}

AsyncResponse<u16> DestinationManager::schedulePing(const User::Ptr& user,
                                                    const std::string& destinationId, u16 count) {
    // Access is checked on the destination, but the ping goes to the engine without its id: it
    // concerns the connection, which other destinations may share.
    QV_FIND_DESTINATION(failedAsync<u16>, 1)
    return sender.schedulePing(count);
}

Outcome<DestinationManager::DestinationState> DestinationManager::updateDestinationUserData(
    const User::Ptr& user, const std::string& destinationId, const std::string& key,
    const std::string& value) {
    // An existing key is overwritten and a new one added; the returned state is read under the
    // same lock and shows the change.
    QV_FIND_DESTINATION(failed<DestinationState>, 1)
    destination.info.userData[key] = value;
    return destinationState(*user, destinationId);
}

Outcome<DestinationManager::DestinationState> DestinationManager::deleteDestinationUserData(
    const User::Ptr& user, const std::string& destinationId, const std::string& key) {
    // Erasing a key that is not there changes nothing and still answers with the state.
    QV_FIND_DESTINATION(failed<DestinationState>, 1)
    destination.info.userData.erase(key);
    return destinationState(*user, destinationId);
}

#undef QV_FIND_DESTINATION

// --- Connections. ---------------------------------------------------------------------------

Outcome<std::vector<DestinationManager::ConnectionState>> DestinationManager::getConnections(
    const User::Ptr& user, const ListFilter& filter) {
    using Result = std::vector<ConnectionState>;
    if (!loggedOn(user))
        return failed<Result>(notAuthorizedResponse());
    // A connection can carry destinations of several users, so being logged on is not enough here.
    if (!user->hasPermission(Permission_Wrangler))
        return failed<Result>(wranglerOrUserRequiredResponse());
    w4::MutexLock lock(mMutex);
    Result states;
    states.reserve(mConnById.size());
    for (const auto& [id, record] : mConnById) {
        // The state is built before the filter is applied, so one that fails ends the whole
        // listing, even for an id the filter would have left out.
        Outcome<ConnectionState> state = connectionState(id);
        if (!state.success)
            return failed<Result>(state);
        if (!outsideRange(id, filter))
            states.push_back(std::move(state.value));
        if (filter.limit != 0 && states.size() >= filter.limit)
            break;
    }
    return states;
}

Outcome<DestinationManager::ConnectionState> DestinationManager::getConnection(
    const User::Ptr& user, const std::string& connectionId) {
    if (!loggedOn(user))
        return failed<ConnectionState>(notAuthorizedResponse());
    if (!user->hasPermission(Permission_Wrangler))
        return failed<ConnectionState>(wranglerOrUserRequiredResponse());
    w4::MutexLock lock(mMutex);
    return connectionState(connectionId);
}

// The parameters belong to the engine and so affect all destinations on the connection, not just
// those of the caller.
AsyncResponse<std::string> DestinationManager::updateConnectionParams(
    const User::Ptr& user, const std::string& connectionId, const Sender::ConnectionParams& params) {
    if (!loggedOn(user))
        return failedAsync<std::string>(notAuthorizedResponse());
    if (!user->hasPermission(Permission_Wrangler))
        return failedAsync<std::string>(wranglerOrUserRequiredResponse());
    w4::MutexLock lock(mMutex);
    auto it = mConnById.find(connectionId);
    // A record without a sender answers like a missing connection.
    if (it == mConnById.end() || !it->second.sender)
        return failedAsync<std::string>(connectionNotFoundResponse(connectionId));
    return it->second.sender->updateConnectionParams(params);
}

// --- Transfers. -----------------------------------------------------------------------------

Outcome<std::vector<TransferOutput>> DestinationManager::getTransfers(const User::Ptr& user,
                                                                      const ListFilter& filter) {
    using Result = std::vector<TransferOutput>;
    if (!loggedOn(user))
        return failed<Result>(notAuthorizedResponse());
    w4::MutexLock lock(mMutex);
    if (!filter.destinationId.empty()) {
        // A destination the caller may not see answers as a missing one: the filter must not
        // tell who else has which destination.
        auto dest = mDestinations.find(filter.destinationId);
        if (dest == mDestinations.end() || !checkDestinationAccess(*user, dest->second, 1).success)
            return failed<Result>(destinationNotFoundResponse(filter.destinationId));
    }
    TransferOwnerIndex::iterator first = mTransferOwners.begin();
    TransferOwnerIndex::iterator last = mTransferOwners.end();
    if (!user->hasPermission(Permission_Wrangler)) {
        // The index is searched with a freshly made pointer, so its order must compare the user
        // ids pointed to and not the pointers. The same goes for OwnerKey.
        auto range = mTransferOwners.equal_range(std::make_shared<w4::WinSID>(user->getSid()));
        first = range.first;
        last = range.second;
    }
    Result outputs;
    // An upper bound: the session, destination and id filters can only shorten the list.
    outputs.reserve(static_cast<size_t>(std::distance(first, last)));
    for (auto it = first; it != last; ++it) {
        if (user->isTokenUser() && !(it->second.tokenSessionId == user->getTokenSessionId()))
            continue;
        auto transfer = mTransfers.find(it->second.transferId);
        // An index entry whose transfer is gone is passed over and does not fail the listing.
        if (transfer == mTransfers.end())
            continue;
        if (!filter.destinationId.empty() && transfer->second.destinationId != filter.destinationId)
            continue;
        // Listings leave out the file flags; getTransfer lets its caller ask for them.
        if (!outsideRange(transfer->first, filter))
            outputs.push_back(transferOutput(*user, transfer->first, false).value);
        // Checked after adding, so a limit of 2 ends the walk at the second listed transfer; 0
        // lists them all.
        if (filter.limit != 0 && outputs.size() >= filter.limit)
            break;
    }
    return outputs;
}

Outcome<TransferOutput> DestinationManager::getTransfer(const User::Ptr& user,
                                                        const std::string& transferId,
                                                        bool withFileFlags) {
    if (!loggedOn(user))
        return failed<TransferOutput>(notAuthorizedResponse());
    w4::MutexLock lock(mMutex);
    return transferOutput(*user, transferId, withFileFlags);
}

// Transfer looked up, access checked, its destination looked up; a failure answers as a
// missing transfer.
#define QV_FIND_TRANSFER(RESULT_FAIL)                                                          \
    if (!loggedOn(user))                                                                        \
        return RESULT_FAIL(notAuthorizedResponse());                                            \
    w4::MutexLock lock(mMutex);                                                                 \
    auto transfer = mTransfers.find(transferId);                                                \
    if (transfer == mTransfers.end() || !checkTransferAccess(*user, transfer->second).success) \
        return RESULT_FAIL(transferNotFoundResponse(transferId));                               \
    auto destination = mDestinations.find(transfer->second.destinationId);                      \
    if (destination == mDestinations.end() || !destination->second.connection ||                \
        !destination->second.connection->sender)                                                \
        return RESULT_FAIL(transferNotFoundResponse(transferId));                               \
    Sender& sender = *destination->second.connection->sender;                                   \
    const std::string& destinationId = destination->first;

// hasPriority and hasLane go to the engine along with their values; neither flag nor value is
// interpreted here.
AsyncResponse<std::string> DestinationManager::setTransferPriority(
    const User::Ptr& user, const std::string& transferId, bool hasPriority, u32 priority,
    bool hasLane, const std::string& lane) {
    // The macro leaves the lock held to the end of the method, which keeps the destinationId
    // reference into the map valid. Unlike the destination macro it does not refresh lastUsedTime,
    // so changing a transfer does not reset its destination's age.
    QV_FIND_TRANSFER(failedAsync<std::string>)
    return sender.setTransferPriority(destinationId, transferId, hasPriority, priority, hasLane, lane);
}

AsyncResponse<float> DestinationManager::setTransferSendRateMax(const User::Ptr& user,
                                                                const std::string& transferId,
                                                                double rateKbps) {
    // The same conversion from kilobits to bytes as for a destination: 80 gives 10000.
    QV_FIND_TRANSFER(failedAsync<float>)
    return sender.setTransferSendRateMax(destinationId, transferId,
                                         static_cast<float>(rateKbps * 1000.0 * 0.125));
}

AsyncResponse<std::string> DestinationManager::suspendTransfer(const User::Ptr& user,
                                                               const std::string& transferId) {
    // Forwarded to the engine; the manager's own transfer record is not touched here, nor by
    // resumeTransfer or failTransfer.
    QV_FIND_TRANSFER(failedAsync<std::string>)
    return sender.suspendTransfer(destinationId, transferId);
}

AsyncResponse<std::string> DestinationManager::resumeTransfer(const User::Ptr& user,
                                                              const std::string& transferId) {
    QV_FIND_TRANSFER(failedAsync<std::string>)
    return sender.resumeTransfer(destinationId, transferId, true);
}

AsyncResponse<std::string> DestinationManager::failTransfer(const User::Ptr& user,
                                                            const std::string& transferId,
                                                            const std::string& message) {
    QV_FIND_TRANSFER(failedAsync<std::string>)
    return sender.failTransfer(destinationId, transferId, message);
}

Response DestinationManager::deleteTransfer(const User::Ptr& user, const std::string& transferId) {
    QV_FIND_TRANSFER(Response)
    const Outcome<bool> deleted = sender.deleteTransfer(destinationId, transferId, false,
                                                        w4::wallClockMicros(), 0);
    // The engine is asked first, and its refusal leaves the manager's record in place.
    if (!deleted.success)
        return Response(deleted.message, deleted.code);
    // Restarts the destination's age, so it is not collected right after its last transfer is
    // deleted.
    destination->second.info.lastUsedTime = w4::wallClockMicros();
    // The iterator is invalid after this call, so nothing may use the transfer entry below it.
    eraseTransfer(transfer);
    return Response();
}

#undef QV_FIND_TRANSFER

namespace {

// Shared by the two methods below, which pass the maps in and must hold mMutex throughout. The
// change is a callable applied to the user data in place, so lookup, access check and answer are
// the same for setting and erasing a key.
template <typename Change>
Outcome<TransferOutput> changeTransferUserData(DestinationManager::TransferMap& transfers,
                                               DestinationManager::DestinationMap& destinations,
                                               const User& user, const std::string& transferId,
                                               Change change) {
    auto transfer = transfers.find(transferId);
    // A transfer the user may not access answers as a missing one, which does not reveal that the
    // id exists.
    if (transfer == transfers.end() ||
        !DestinationManager::checkTransferAccess(user, transfer->second).success)
        return failed<TransferOutput>(transferNotFoundResponse(transferId));
    // Applied before the request is copied into the answer, so the caller sees the new data.
    change(transfer->second.userData);
    TransferOutput out;
    out.request = transfer->second;
    auto destination = destinations.find(transfer->second.destinationId);
    // Without a live engine the change still stands and the answer holds the request alone, with a
    // default status.
    if (destination != destinations.end() && destination->second.connection &&
        destination->second.connection->sender) {
        Sender& sender = *destination->second.connection->sender;
        // The next save writes the changed request; the answer is not waited for.
        (void)sender.markTransferChanged(destination->first, transferId);
        TransferStatus status;
        // A status that cannot be read is left out; the change itself has already succeeded.
        if (sender.getTransferStatus(destination->first, transferId, &status, false).success)
            out.status = status;
    }
    return out;
}

} // namespace

Outcome<TransferOutput> DestinationManager::updateTransferUserData(const User::Ptr& user,
                                                                   const std::string& transferId,
                                                                   const std::string& key,
                                                                   const std::string& value) {
    if (!loggedOn(user))
        return failed<TransferOutput>(notAuthorizedResponse());
    w4::MutexLock lock(mMutex);
    // The lambda captures key and value by reference, which is fine because it runs before this
    // call returns.
    return changeTransferUserData(mTransfers, mDestinations, *user, transferId,
                                  [&](std::map<std::string, std::string>& data) { data[key] = value; });
}

Outcome<TransferOutput> DestinationManager::deleteTransferUserData(const User::Ptr& user,
                                                                   const std::string& transferId,
                                                                   const std::string& key) {
    if (!loggedOn(user))
        return failed<TransferOutput>(notAuthorizedResponse());
    w4::MutexLock lock(mMutex);
    // Erasing an absent key is harmless, yet the transfer is still marked as changed.
    return changeTransferUserData(mTransfers, mDestinations, *user, transferId,
                                  [&](std::map<std::string, std::string>& data) { data.erase(key); });
}

// --- For tests. -----------------------------------------------------------------------------

std::set<std::string> DestinationManager::deletedTransfersForTest() {
    w4::MutexLock lock(mMutex);
    // The copy is made before the lock is released, so the caller can go through it freely.
    return mDeletedTransfers;
}

size_t DestinationManager::connectionCountForTest() {
    w4::MutexLock lock(mMutex);
    return mConnById.size();
}

std::shared_ptr<Sender> DestinationManager::senderForTest(const std::string& connectionId) {
    w4::MutexLock lock(mMutex);
    auto it = mConnById.find(connectionId);
    // Gives null for an unknown id. The returned copy keeps the engine object alive after its
    // connection is deleted, though the engine may be stopped by then.
    return it == mConnById.end() ? nullptr : it->second.sender;
}

} // namespace vq

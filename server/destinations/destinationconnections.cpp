/*
 * Places destinations on sender connections and takes both apart again. registerDestination
 * settles the local port, finds or starts a connection, then returns a matching destination of the
 * same owner or adds a new one; releaseConnection and giveConnectionBack undo that, and
 * garbageCollect drops what is old and idle. The address index, the owner index and
 * destinationCount must stay in step with the connection and destination maps, so they change
 * under mMutex. A Sender is not stopped under that lock: it is parked with retireSender, and the
 * outermost caller runs stopRetiredSenders once the lock is released.
 */
#include "arch/clock.h"
#include "arch/log.h"
#include "server/destinations/destinationmanager.h"

namespace vq {

namespace {

// Both direct, or both through the same relay.
bool sameRelay(const NetAddress& a, const NetAddress& b) {
    return (!a.isValid() && !b.isValid()) || a == b;
}

} // namespace

// Turns the requested sender port into the one to bind, where 0 leaves the choice open. With a
// first receive port of 5000, a request of -1 gives 5000 when the port is multiplexed and 0 when
// it is not; a request for 5000 itself is refused unless multiplexed.
Outcome<u16> DestinationManager::checkSenderPort(const DestinationInfo& info) const {
    const u16 receivePort = mReceivePorts.empty() ? 0 : mReceivePorts.front();
    bool multiplex = false;
    // Sharing the receiver's port is considered only for a relayed destination. If the receiver
    // sits behind that same relay, its own multiplex setting decides; behind another relay, or
    // with none, sharing is on.
    if (!mDisablePortMultiplex && info.relayAddress.isValid()) {
        if (mReceiverRelayAddress.isValid() && sameRelay(mReceiverRelayAddress, info.relayAddress))
            multiplex = mReceiverRelayMultiplex;
        else
            multiplex = true;
    }
    i32 port = info.senderPort;
    if (multiplex)
        return port >= 0 ? static_cast<u16>(port) : receivePort;
    if (port < 0)
        port = 0;
    if (port > 65535)
        return Outcome<u16>("Sender port not available.", ErrorType_ResourceUnavailable);
    if (port == receivePort)
        return Outcome<u16>("Sender port already in use as the receiver port",
                            ErrorType_ResourceUnavailable);
    if (port == 0)
        return u16(0);
    // A fixed port is refused as soon as one live sender has it bound, whatever address that
    // sender serves.
    for (const auto& [id, record] : mConnById)
        if (record.sender && record.sender->localAddress().port() == port)
            return Outcome<u16>("Sender port not available.", ErrorType_ResourceUnavailable);
    return static_cast<u16>(port);
}

// Runs under the caller's mMutex. Each failure after the connection is chosen has to hand it back,
// or a connection made here would stay without destinations. Since that may retire a Sender, the
// caller must run stopRetiredSenders after unlocking, on failure too.
Outcome<std::string> DestinationManager::registerDestination(
    const DestinationInfo& info, double sendRateMaxKbps,
    const SenderDestination::PendingCancels& pendingCancels) {
    const Outcome<u16> port = checkSenderPort(info);
    if (!port.success)
        return Outcome<std::string>(port.message, port.code);

    ConnectionRecord* connection = nullptr;
    // One address can have several connections that differ in relay or local port, hence the
    // range.
    auto range = mConnByAddress.equal_range(info.destinationAddress);
    for (auto it = range.first; it != range.second; ++it) {
        auto c = mConnById.find(it->second);
        // The address type is compared with < in both directions, which amounts to equality. A
        // mismatch means the index and the connection map disagree, and registration stops rather
        // than pick a wrong peer.
        if (c == mConnById.end() || !c->second.sender ||
            c->second.sender->destinationAddress() < info.destinationAddress ||
            info.destinationAddress < c->second.sender->destinationAddress())
            return Outcome<std::string>("Internal error: connection data out of sync.",
                                        ErrorType_OperationFailed);
        // Port 0 accepts a connection on whatever local port it has; otherwise the ports must be
        // equal.
        if (sameRelay(c->second.relayAddress, info.relayAddress) &&
            (port.value == 0 || port.value == c->second.sender->localAddress().port())) {
            connection = &c->second;
            break;
        }
    }

    if (!connection) {
        const std::string connectionId = nextId(ObjectType_Connection);
        auto sender = std::make_shared<Sender>(mServerId, connectionId, info.destinationAddress,
                                               NetAddress(mSendHost, port.value), mDiscoveryManager,
                                               mRateBalancer, mTransferContext);
        Sender::SecuritySettings security;
        // Both key halves are needed; with just one, the settings stay at secure = false and carry
        // no key.
        security.secure = !mPublicKey.empty() && !mPrivateKey.empty();
        if (security.secure) {
            security.privateKeyText = mPrivateKey;
            security.publicKeyText = mPublicKey;
        }
        security.authenticateDestination = info.authenticateDestination;
        security.destinationPublicKeyText = info.authenticateDestination ? info.destinationPublicKey
                                                                         : std::string();
        // Started before it enters a map, so a failed start leaves no record to remove, only the
        // sender to retire.
        const Response started = sender->start(security, info.relayAddress);
        if (!started.success) {
            // The engine never ran its thread to a balance step; still, it ends outside the lock.
            retireSender(std::move(sender));
            return Outcome<std::string>(started.message, started.code);
        }
        // Checked before operator[], which would otherwise return the existing record and have its
        // sender overwritten.
        if (mConnById.count(connectionId)) {
            retireSender(std::move(sender));
            return Outcome<std::string>("Failed to create new destination.", ErrorType_OperationFailed);
        }
        // Destinations keep a raw pointer to this record, so mConnById must be a container whose
        // elements stay in place when others are inserted or erased.
        ConnectionRecord& record = mConnById[connectionId];
        record.sender = sender;
        record.relayAddress = info.relayAddress;
        mConnByAddress.emplace(info.destinationAddress, connectionId);
        connection = &record;
        if (info.relayAddress.isValid())
            QV_LOG_INFO("Created new connection %s [%s -> %s via relay %s]", connectionId.c_str(),
                        sender->localAddress().toString().c_str(),
                        info.destinationAddress.toString().c_str(),
                        info.relayAddress.toString().c_str());
        else
            QV_LOG_INFO("Created new connection %s [%s -> %s]", connectionId.c_str(),
                        sender->localAddress().toString().c_str(),
                        info.destinationAddress.toString().c_str());
    }
    Sender& sender = *connection->sender;
    const std::string connectionId = sender.connectionId();
    const u64 hash = destinationHash(connectionId, info);
    auto owner = std::make_shared<w4::WinSID>(info.userId);

    // An exclusive request skips the search and gets a destination of its own.
    if (!info.exclusive) {
        auto owners = mDestinationOwners.equal_range(OwnerKey{hash, 1, owner});
        for (auto o = owners.first; o != owners.second; ++o) {
            // Token users can share a user id, so the session has to match as well.
            if (info.tokenUser && !(o->second.tokenSessionId == info.tokenSessionId))
                continue;
            auto d = mDestinations.find(o->second.destinationId);
            if (d == mDestinations.end()) {
                giveConnectionBack(connection);
                return Outcome<std::string>("Failed to create new destination.",
                                            ErrorType_OperationFailed);
            }
            DestinationInfo& existing = d->second.info;
            // An equal hash is only a hint, as different inputs can collide; the fields that
            // matter are compared again. The connection must be the one chosen above, so a reused
            // destination is already in its destinationCount.
            const bool reusable =
                !existing.exclusive && d->second.connection == connection &&
                existing.authenticateDestination == info.authenticateDestination &&
                (!info.authenticateDestination ||
                 existing.destinationPublicKey == info.destinationPublicKey) &&
                !existing.userId.empty() && existing.userId == info.userId &&
                existing.tokenUser == info.tokenUser &&
                (!info.tokenUser || existing.tokenSessionId == info.tokenSessionId);
            if (!reusable)
                continue;
            existing.lastUsedTime = std::max(existing.lastUsedTime, info.lastUsedTime);
            // Permanence only grows: a collectable destination asked for again as permanent
            // stays permanent.
            if (existing.allowGarbageCollection && !info.allowGarbageCollection)
                existing.allowGarbageCollection = false;
            return existing.destinationId;
        }
    }

    const std::string destinationId =
        info.destinationId.empty() ? nextId(ObjectType_Destination) : info.destinationId;
    // Kilobits become bytes: 8000 * 1000 * 0.125 = 1000000.
    const float rate = static_cast<float>(sendRateMaxKbps * 1000.0 * 0.125);
    // The sender is asked before the maps change, so its refusal leaves only the connection to
    // give back.
    const Response added = sender.addDestination(
        destinationId, rate, info.authenticateDestination ? info.destinationPublicKey : std::string(),
        pendingCancels);
    if (!added.success) {
        giveConnectionBack(connection);
        return Outcome<std::string>(added.message, added.code);
    }
    // A caller-supplied id may already be taken; the entry just added to the sender is withdrawn
    // again.
    if (mDestinations.count(destinationId)) {
        (void)sender.removeDestination(destinationId);
        giveConnectionBack(connection);
        return Outcome<std::string>("Failed to create new destination.", ErrorType_OperationFailed);
    }
    Destination& destination = mDestinations[destinationId];
    destination.info = info;
    // eraseDestination rebuilds the owner key from the stored hash and userId, so neither may
    // change while the destination exists.
    destination.info.destinationId = destinationId;
    destination.info.hash = hash;
    destination.connection = connection;
    OwnerEntry entry;
    entry.destinationId = destinationId;
    if (info.tokenUser)
        entry.tokenSessionId = info.tokenSessionId;
    mDestinationOwners.emplace(OwnerKey{hash, 1, owner}, entry);
    // Raised last: until here a new connection counts 0, which is how giveConnectionBack
    // recognises it on the failure paths.
    ++connection->destinationCount;
    QV_LOG_INFO("Registered destination %s for user %s on connection %s", destinationId.c_str(),
                info.userName.c_str(), connectionId.c_str());
    return destinationId;
}

// Called once per erased destination. A count of 2 drops to 1 and the connection stays; at 1 the
// whole record goes, so the count needs no further change.
void DestinationManager::releaseConnection(ConnectionRecord* connection) {
    if (!connection)
        return;
    if (connection->destinationCount > 1) {
        --connection->destinationCount;
        return;
    }
    if (connection->sender) {
        const std::string id = connection->sender->connectionId();
        deleteConnection(id);
    }
}

// Acts only on a connection without destinations; one shared with earlier destinations stays
// untouched.
void DestinationManager::giveConnectionBack(ConnectionRecord* connection) {
    if (connection && connection->destinationCount == 0 && connection->sender) {
        const std::string id = connection->sender->connectionId();
        deleteConnection(id);
    }
}

void DestinationManager::deleteConnection(const std::string& connectionId) {
    auto it = mConnById.find(connectionId);
    if (it == mConnById.end())
        return;
    // Moved out before the record is erased, so the last reference cannot end here, under the
    // lock.
    std::shared_ptr<Sender> sender = std::move(it->second.sender);
    if (sender) {
        auto range = mConnByAddress.equal_range(sender->destinationAddress());
        for (auto a = range.first; a != range.second; ++a) {
            if (a->second == connectionId) {
                mConnByAddress.erase(a);
                break;
            }
        }
    } else {
        // Without a sender the address is unknown, so the whole index is searched for the id.
        for (auto a = mConnByAddress.begin(); a != mConnByAddress.end(); ++a) {
            if (a->second == connectionId) {
                mConnByAddress.erase(a);
                break;
            }
        }
    }
    mConnById.erase(it);
    // Its thread may be waiting for our lock in a balance step: it is stopped once the lock
    // is released.
    if (sender)
        retireSender(std::move(sender));
    QV_LOG_INFO("Deleted connection %s", connectionId.c_str());
}

// Transfers go first: a destination is collected only when its sender counts no transfers, so one
// call can clear the transfers and then the destination they kept alive.
DestinationManager::GarbageCounts DestinationManager::garbageCollect(u64 ageLimitSeconds, bool force) {
    GarbageCounts counts;
    {
        w4::MutexLock lock(mMutex);
        const u64 now = w4::wallClockMicros();
        // Seconds become microseconds, so 60 gives 60000000. The mask to 32 bits keeps the product
        // within 64 bits.
        const u64 ageLimit = force ? 0 : (ageLimitSeconds & 0xffffffffull) * 1000000ull;
        for (auto it = mTransfers.begin(); it != mTransfers.end();) {
            auto dest = mDestinations.find(it->second.destinationId);
            if (dest == mDestinations.end() || !dest->second.connection ||
                !dest->second.connection->sender) {
                ++it;
                continue;
            }
            const Outcome<bool> deleted = dest->second.connection->sender->deleteTransfer(
                it->second.destinationId, it->first, true, now, ageLimit);
            // Success with a false value means the sender kept the transfer, so the record here
            // stays too.
            if (deleted.success && deleted.value) {
                it = eraseTransfer(it);
                ++counts.transfersDeleted;
            } else {
                ++it;
            }
        }
        for (auto it = mDestinations.begin(); it != mDestinations.end();) {
            const DestinationInfo& info = it->second.info;
            // The first comparison guards the unsigned subtraction: after the clock is set back, a
            // lastUsedTime ahead of now would wrap to a huge age. Such a destination counts as
            // recent.
            const bool old = force || (now >= info.lastUsedTime && now - info.lastUsedTime > ageLimit);
            // force overrides only the age; a destination with allowGarbageCollection off stays.
            if (!info.allowGarbageCollection || !old || !it->second.connection ||
                !it->second.connection->sender) {
                ++it;
                continue;
            }
            const Outcome<u64> count =
                it->second.connection->sender->destinationTransferCount(it->first);
            // A count that cannot be read is treated like a destination in use.
            if (!count.success || count.value != 0) {
                ++it;
                continue;
            }
            Outcome<DestinationMap::iterator> erased = eraseDestination(it);
            if (erased.success) {
                it = erased.value;
                ++counts.destinationsDeleted;
            } else {
                ++it;
            }
        }
    }
    // Takes mMutex itself, so it has to come after the block that holds it.
    stopRetiredSenders();
    return counts;
}

// An FNV-1a loop over the connection id and, when the destination is authenticated, its public
// key. It narrows the owner lookup; registerDestination does the exact comparison.
u64 DestinationManager::destinationHash(const std::string& connectionId, const DestinationInfo& info) {
    constexpr u64 kOffset = 0xcbf29ce484222325ull;
    constexpr u64 kPrime = 0x100000001b3ull;
    // Exclusive destinations of one owner all share this key and are told apart by their
    // destinationId.
    if (info.exclusive)
        return kOffset;
    u64 h = kOffset;
    auto run = [&h](const std::string& text) {
        for (char c : text) {
            // The cast through signed char fixes the sign extension, so the hash does not depend
            // on whether plain char is signed: byte 0x80 enters as 0xFFFFFFFFFFFFFF80 everywhere.
            h ^= static_cast<u64>(static_cast<i64>(static_cast<signed char>(c)));
            h *= kPrime;
        }
    };
    run(connectionId);
    if (info.authenticateDestination)
        run(info.destinationPublicKey);
    return h;
}

RateBalancer::ConnectionSenders DestinationManager::connectionSenders()
{
    // The walk takes no lock, so it must run with mMutex held. It captures this, so the manager
    // has to outlive the returned function, and the visitor gets raw pointers it must not keep.
    return [this](const std::function<void(Sender*)>& visit) {
        for (auto& [id, connection] : mConnById)
            if (connection.sender)
                visit(connection.sender.get());
    };
}

} // namespace vq

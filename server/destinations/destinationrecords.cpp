/*
 * Turns the manager's stored records into answers and into JSON and back. A snapshot of a
 * destination or transfer looks the record up, checks access and only then asks the connection's
 * Sender for live figures, so a caller without access gets the same reply as for an unknown id.
 * The stored part comes from the maps and the live part from the Sender, and fillConnection merges
 * both for connections and destinations alike. Erasing a transfer keeps the record map, the owner
 * index, the manifest reference and the set of deleted ids in step. What operator<< writes for a
 * destination, readDestinationInfo reads back.
 */
#include <algorithm>
#include <cstring>

#include "arch/jsonnode.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "server/destinations/destinationmanager.h"
#include "server/users/atrest.h"
#include "server/users/permission.h"

namespace vq {

namespace {

// A null SID counts as one with no bytes, so the orderings below need no null check of their own.
// The empty vector is static because a reference to it is returned.
const std::vector<u8>& sidBytes(const std::shared_ptr<w4::WinSID>& sid) {
    static const std::vector<u8> kEmpty;
    return sid ? sid->bytes() : kEmpty;
}

// Plain byte order, a proper prefix first (WinSID::operator< is false for an empty side).
bool bytesLess(const std::vector<u8>& a, const std::vector<u8>& b) {
    // {1, 5} sorts before {1, 5, 0}, and that before {1, 6}. Two empty vectors are equivalent and
    // come before every other one, which gives entries without an owner a fixed place in the
    // indexes.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

bool isWrangler(const User& user) {
    return user.hasPermission(Permission_Wrangler);
}

// Gives an empty text for no error and the general text for a code it does not list, so a new code
// needs its own case here to be told apart.
const char* connectionErrorText(i32 code) {
    switch (code) {
    case Sender::ConnectionError_None:
        return "";
    case Sender::ConnectionError_ProtocolVersion:
        return "Connection error: incompatible protocol version";
    case Sender::ConnectionError_EncryptionSettings:
        return "Connection error: incompatible encryption settings";
    case Sender::ConnectionError_KeyRejected:
        return "Connection error: server public key rejected by destination";
    case Sender::ConnectionError_UnexpectedKey:
        return "Connection error: destination has unexpected public key";
    case Sender::ConnectionError_NoCiphers:
        return "Connection error: no compatible encryption ciphers";
    case Sender::ConnectionError_TwoClients:
        return "Connection error: cannot transfer data between two clients";
    default:
        return "Connection error";
    }
}

// Merges three sources: the addresses and id the Sender itself knows, the relay address kept in
// the record, and the figures in the engine snapshot the caller has already taken.
void fillConnection(const DestinationManager::ConnectionRecord& record,
                    const Sender::ConnectionState& engine, DestinationManager::ConnectionState* out) {
    // The record must hold a Sender; both callers check this before they take the snapshot.
    const Sender& sender = *record.sender;
    out->connectionId = sender.connectionId();
    out->destinationAddress = sender.destinationAddress();
    out->senderAddress = sender.localAddress();
    out->relayAddress = record.relayAddress;
    out->socketRecvBufferSize = Sender::kRecvBufferBytes;
    out->socketSendBufferSize = Sender::kSendBufferBytes;
    out->snapshotTime = engine.snapshotTime;
    out->numTransfersQueued = engine.queuedTransferCount;
    out->sendRate = engine.sendRate;
    out->sendRateMin = engine.sendRateMin;
    out->sendRateMax = engine.sendRateMax;
    out->sendRateAverage = engine.sendRateAverage;
    out->sendRateAverageWindow = static_cast<float>(engine.sendRateAverageWindowMs);
    out->roundTripTimeMs = engine.roundTripMs;
    out->lastSendTime = engine.lastSendTime;
    out->lastRecvTime = engine.lastRecvTime;
    out->rateControllerActive = engine.rateControlEnabled;
    out->rateControlMethod = engine.rateControlMethod;
    out->lastError = static_cast<u32>(engine.connectionError);
    out->encryptionEnabled = engine.encryptionEnabled;
    out->lastErrorMessage = connectionErrorText(engine.connectionError);
    out->securePeerState = engine.securePeerState;
    // Blank in every state but 2, whatever the engine's snapshot holds, so that a key is only
    // shown for a connected peer.
    out->peerPublicKeyText = engine.securePeerState == 2 ? engine.peerPublicKeyText : std::string();
    out->hasLastDestinationServerId = engine.peerInstanceIdKnown;
    out->lastDestinationServerId = engine.peerInstanceId;
    out->hasLastDestinationServerUid = engine.peerServerUidKnown;
    // Copied even when the uid is not known; hasLastDestinationServerUid tells whether the bytes
    // mean anything. The size is that of the 12-byte target, so the engine's array must not be
    // shorter.
    std::memcpy(out->lastDestinationServerUid, engine.peerServerUid,
                sizeof out->lastDestinationServerUid);
}

} // namespace

Response destinationNotFoundResponse(const std::string& id) {
    return Response("Could not access destination '" + id + "': Destination not found.",
                    ErrorType_DestinationNotFound);
}

Response connectionNotFoundResponse(const std::string& id) {
    return Response("Could not access connection '" + id + "': Connection not found.",
                    ErrorType_ConnectionNotFound);
}

Response transferNotFoundResponse(const std::string& id) {
    return Response("Could not access transfer '" + id + "': Transfer not found.",
                    ErrorType_TransferNotFound);
}

// Compares owner, then kind, then hash, which keeps all keys of one owner next to each other in
// the index. Keys equal in all three are equivalent, and the multimap holds them side by side.
bool DestinationManager::OwnerKey::operator<(const OwnerKey& other) const {
    const std::vector<u8>& a = sidBytes(owner);
    const std::vector<u8>& b = sidBytes(other.owner);
    if (a != b)
        return bytesLess(a, b);
    // For one owner, kind 1 with hash 9 comes before kind 2 with hash 3: the hash only decides
    // between equal kinds.
    if (kind != other.kind)
        return kind < other.kind;
    return hash < other.hash;
}

bool DestinationManager::SidLess::operator()(const std::shared_ptr<w4::WinSID>& a,
                                             const std::shared_ptr<w4::WinSID>& b) const {
    // Looks at the SID bytes and not at the pointers, so a newly made shared_ptr finds the entries
    // stored under another one. eraseTransfer depends on this.
    return bytesLess(sidBytes(a), sidBytes(b));
}

// Wranglers and the owner pass in every mode. In mode 1 it is enough to be permitted by user name
// or group; in mode 0 such a user is refused, but with a message that admits the destination
// exists. In any other mode a permitted user gets the not-found answer like everyone else.
Response DestinationManager::checkDestinationAccess(const User& user, const Destination& destination,
                                                    int mode) {
    if (isWrangler(user))
        return Response();
    const DestinationInfo& info = destination.info;
    // Both SIDs must be non-empty, or a user without one would own every destination stored
    // without one. For a token user an equal SID is not enough: the session has to match as well.
    const bool owner = !user.getSid().empty() && !info.userId.empty() && user.getSid() == info.userId &&
                       (!user.isTokenUser() || user.getTokenSessionId() == info.tokenSessionId);
    if (owner)
        return Response();
    const bool maySee = info.permittedUserNames.count(user.getUserName()) != 0 ||
                        user.isMemberOfAny(destination.permittedGroups);
    if (mode == 1 && maySee)
        return Response();
    // This user can already see the destination in mode 1, so naming the real reason gives nothing
    // away.
    if (mode == 0 && maySee)
        return Response("Operation can only be completed by destination owner.",
                        ErrorType_InsufficientPermissions);
    return destinationNotFoundResponse(info.destinationId);
}

// Only wranglers and the transfer's owner pass. Unlike for destinations there is no permitted
// list, so being allowed to see a destination does not open the transfers sent to it.
Response DestinationManager::checkTransferAccess(const User& user, const TransferRequest& request) {
    if (isWrangler(user))
        return Response();
    if (!user.getSid().empty() && !request.userId.empty() && user.getSid() == request.userId &&
        (!user.isTokenUser() || user.getTokenSessionId() == request.tokenSessionId))
        return Response();
    return transferNotFoundResponse(request.transferId);
}

// Takes no user and checks no access; a caller that answers a user has to do that itself.
Outcome<DestinationManager::ConnectionState> DestinationManager::connectionState(
    const std::string& connectionId) {
    auto it = mConnById.find(connectionId);
    // A record without a Sender is answered like an unknown id, since there is no engine to ask
    // and fillConnection would dereference a null pointer.
    if (it == mConnById.end() || !it->second.sender) {
        const Response r = connectionNotFoundResponse(connectionId);
        return Outcome<ConnectionState>(r.message, r.code);
    }
    Sender::ConnectionState engine;
    const Response r = it->second.sender->connectionSnapshot(&engine);
    if (!r.success)
        return Outcome<ConnectionState>(r.message, r.code);
    ConnectionState state;
    fillConnection(it->second, engine, &state);
    return state;
}

Outcome<DestinationManager::DestinationState> DestinationManager::destinationState(
    const User& user, const std::string& destinationId) {
    auto it = mDestinations.find(destinationId);
    if (it == mDestinations.end()) {
        const Response r = destinationNotFoundResponse(destinationId);
        return Outcome<DestinationState>(r.message, r.code);
    }
    // Mode 1, because this only reads: permitted users get the state too, not just the owner.
    const Response access = checkDestinationAccess(user, it->second, 1);
    if (!access.success)
        return Outcome<DestinationState>(access.message, access.code);
    ConnectionRecord* connection = it->second.connection;
    if (!connection || !connection->sender) {
        const Response r = destinationNotFoundResponse(destinationId);
        return Outcome<DestinationState>(r.message, r.code);
    }
    DestinationState state;
    // This and the connection snapshot below are two separate calls to the Sender, so their
    // figures need not belong to the same instant. If either fails, its message and code are
    // passed on and no partial state is returned.
    const Response snap = connection->sender->getDestinationSnapshot(destinationId, &state.destination);
    if (!snap.success)
        return Outcome<DestinationState>(snap.message, snap.code);
    Sender::ConnectionState engine;
    const Response conn = connection->sender->connectionSnapshot(&engine);
    if (!conn.success)
        return Outcome<DestinationState>(conn.message, conn.code);
    state.info = it->second.info;
    fillConnection(*connection, engine, &state.connection);
    return state;
}

// Answers from the stored record even when no live status can be had; only an unknown id or
// refused access makes it fail.
Outcome<TransferOutput> DestinationManager::transferOutput(const User& user,
                                                           const std::string& transferId,
                                                           bool withFileFlags) {
    auto it = mTransfers.find(transferId);
    if (it == mTransfers.end()) {
        const Response r = transferNotFoundResponse(transferId);
        return Outcome<TransferOutput>(r.message, r.code);
    }
    const Response access = checkTransferAccess(user, it->second);
    if (!access.success)
        return Outcome<TransferOutput>(access.message, access.code);
    TransferOutput out;
    out.request = it->second;
    auto dest = mDestinations.find(it->second.destinationId);
    // The destination may be gone or have no Sender while the transfer's record remains. The
    // output then carries the request alone, and its status stays as constructed.
    if (dest != mDestinations.end() && dest->second.connection && dest->second.connection->sender) {
        TransferStatus status;
        const Response r = dest->second.connection->sender->getTransferStatus(
            it->second.destinationId, transferId, &status, withFileFlags);
        // A Sender that cannot report on the transfer is no error here; the status is simply not
        // filled in.
        if (r.success)
            out.status = status;
    }
    return out;
}

// Returns the iterator after the erased record, so a loop over mTransfers can erase and go on. The
// Sender is not told; this touches the manager's own records only.
DestinationManager::TransferMap::iterator DestinationManager::eraseTransfer(TransferMap::iterator it) {
    const TransferRequest& request = it->second;
    auto owner = std::make_shared<w4::WinSID>(request.userId);
    auto range = mTransferOwners.equal_range(owner);
    // One owner can have many transfers under the same key, so the entry is picked by transfer id.
    // The loop must stop after the erase, which invalidates the iterator.
    for (auto o = range.first; o != range.second; ++o) {
        if (o->second.transferId == it->first) {
            mTransferOwners.erase(o);
            break;
        }
    }
    // Has to come before the map erase: request refers to the record inside the map and would
    // dangle afterwards.
    if (mReleaseManifest)
        mReleaseManifest(request.manifestId);
    // The id outlives its record here. It is taken from the map node, so this too must precede the
    // erase.
    mDeletedTransfers.insert(it->first);
    return mTransfers.erase(it);
}

// Keys and values alternate in the stream, so each added field needs both. The permitted user
// names are not written, and the user id goes out as text that readDestinationInfo parses again.
w4::json::Writer& operator<<(w4::json::Writer& w, const DestinationManager::DestinationInfo& info) {
    w << w4::json::StartObject;
    w << "destinationAddressName" << info.destinationAddressName << "destinationAddress"
      << info.destinationAddress << "senderPort" << info.senderPort << "relayAddress"
      << info.relayAddress << "authenticateDestination" << info.authenticateDestination
      << "destinationPublicKey" << info.destinationPublicKey << "exclusive" << info.exclusive
      << "destinationId" << info.destinationId << "userName" << info.userName << "userId"
      << info.userId.toString() << "tokenUser" << info.tokenUser << "hash" << info.hash;
    w << "transferDefaults" << info.transferDefaults;
    w << "userData" << w4::json::StartObject;
    for (const auto& [key, value] : info.userData)
        w << key << value;
    w << w4::json::EndObject;
    w << "creationTime" << info.creationTime << "lastUsedTime" << info.lastUsedTime
      << "allowGarbageCollection" << info.allowGarbageCollection;
    if (info.tokenUser) {
        // A token session is a credential: never in clear on disk. One that cannot be sealed
        // is left out, and the destination reads back without a session.
        SharedTokenSessionId sealed;
        // Token and session are kept or dropped together: if either cannot be sealed, the reset
        // below also clears a part already sealed. The key is still written, with empty parts.
        if (!sealOptional(info.tokenSessionId.token, &sealed.token) ||
            !sealOptional(info.tokenSessionId.session, &sealed.session)) {
            QV_LOG_ERROR("Destination %s: its token session cannot be sealed and is not saved.",
                         info.destinationId.c_str());
            sealed = SharedTokenSessionId();
        }
        w << "tokenSessionId";
        formatSharedTokenSessionId(w, sealed);
    }
    w << w4::json::EndObject;
    return w;
}

// A false result can leave out partly filled, for example with both address fields set when
// "senderPort" is missing. The caller must not use it then.
bool readDestinationInfo(const w4::JsonNode& node, DestinationManager::DestinationInfo* out) {
    *out = DestinationManager::DestinationInfo();
    if (!node.isMapping()) {
        node.raiseError("Destination is not an object.", w4::JsonNode::Runtime);
        return false;
    }
    std::string sid;
    if (!node.getRequired<std::string>("destinationAddressName", out->destinationAddressName) ||
        !node.getRequired<NetAddress>("destinationAddress", out->destinationAddress) ||
        !node.getRequired<i32>("senderPort", out->senderPort) ||
        !node.getRequired<NetAddress>("relayAddress", out->relayAddress) ||
        !node.getRequired<bool>("authenticateDestination", out->authenticateDestination) ||
        !node.getRequired<std::string>("destinationPublicKey", out->destinationPublicKey) ||
        !node.getRequired<bool>("exclusive", out->exclusive) ||
        !node.getRequired<std::string>("destinationId", out->destinationId) ||
        !node.getRequired<std::string>("userId", sid))
        return false;
    // The name is accepted under "userName" or, failing that, under "owner". requireKeys is
    // reached only when neither could be read, and its result then decides whether the entry
    // fails.
    if (!node.get<std::string>("userName", out->userName) &&
        !node.get<std::string>("owner", out->userName) && !node.requireKeys({"userName"}))
        return false;
    // An empty "userId" is accepted and leaves the destination without an owner;
    // checkDestinationAccess then matches no user as owner.
    if (!sid.empty() && !out->userId.fromString(sid)) {
        node.raiseError("Failed to parse key: \"userId\": Cannot decode string.",
                        w4::JsonNode::Runtime);
        return false;
    }
    node.get<u64>("hash", out->hash);
    node.get<bool>("tokenUser", out->tokenUser);
    // Absent for destinations of users that are no token users; the session then stays empty from
    // the reset at the top.
    if (const w4::JsonNode* session = node.find("tokenSessionId")) {
        SharedTokenSessionId sealed;
        parseSharedTokenSessionId(*session, &sealed);
        if (!openOptional(sealed.token, &out->tokenSessionId.token) ||
            !openOptional(sealed.session, &out->tokenSessionId.session)) {
            // Cleared before the error is raised, because raiseError may throw and the token may
            // already have been opened when the session failed.
            out->tokenSessionId = SharedTokenSessionId();
            node.raiseError("Destination " + out->destinationId + ": its token session does not open.",
                            w4::JsonNode::Runtime);
            return false;
        }
    }
    // The results of these reads are ignored: an entry without these keys still loads.
    node.get<TransferDefaults>("transferDefaults", out->transferDefaults);
    node.get<std::map<std::string, std::string>>("userData", out->userData);
    node.get<u64>("creationTime", out->creationTime);
    node.get<u64>("lastUsedTime", out->lastUsedTime);
    node.get<bool>("allowGarbageCollection", out->allowGarbageCollection);
    return true;
}

} // namespace vq

// There is no result to return, so a failed read is replaced by a default value instead of the
// partly filled one. When the node throws, the exception leaves before that reset.
template <>
void w4::JsonNode::store<vq::DestinationManager::DestinationInfo>(
    vq::DestinationManager::DestinationInfo& out) const {
    if (!vq::readDestinationInfo(*this, &out))
        out = vq::DestinationManager::DestinationInfo();
}

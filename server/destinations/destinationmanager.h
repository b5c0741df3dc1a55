// vq::DestinationManager: the sending side of a server. It owns the connections (one Sender
// engine each), the destinations registered on them and the records of every transfer made
// here, checks who may see or change them, and keeps them across restarts.
//
// Files (one area each):
//   destinationmanager.cpp      lifecycle, stop steps and the API operations
//   destinationrecords.cpp      DestinationInfo JSON, access checks, snapshots, eraseTransfer
//   destinationconnections.cpp  sender ports, registration, connections, garbage collection
//   destinationsfile.cpp        "destinations/destinations.json" and the transfer state files
//   transfercreation.cpp        createTransfer, restoreTransfer, per-transfer log files
//   transferrestore.cpp         restoreTransfers at start-up
//
// Locking: mMutex is the one lock; every operation takes it exclusively, and the rate balancer
// takes it too (from a Sender's thread, through mSenderMutex) while it balances. The order is
// this lock first, then a Sender's own locks. A Sender is therefore never stopped, joined or
// destroyed while mMutex is held: its thread may be waiting for the lock in its balance step.
// Connections hold their Sender by shared_ptr; whatever drops one under the lock moves it to
// mRetiredSenders, and the public operation stops and frees those after it released the lock
// (stopRetiredSenders).
//
// Ids: object ids made from the server id, the type (4 connection, 3 destination, 2 transfer)
// and a per-type counter counting from 0.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "arch/netaddress.h"
#include "arch/thread.h"
#include "arch/types.h"
#include "arch/winsid.h"
#include "server/framework/request.h"
#include "server/framework/response.h"
#include "server/manifests/manifestpair.h"
#include "server/net/id.h"
#include "server/sender/ratebalancer.h"
#include "server/sender/sender.h"
#include "server/sender/senderdestination.h"
#include "server/sender/transferrequest.h"
#include "server/users/user.h"

namespace w4 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace w4

namespace vq {

class DiscoveryManager;
class RateBalancer;
class S3Manager;
class TransferContext;

class DestinationManager {
public:
    // The stored description of a destination; its JSON is the "destination" of the file.
    struct DestinationInfo {
        std::string destinationAddressName;
        NetAddress destinationAddress;
        i32 senderPort = 0;                 // negative: not given
        NetAddress relayAddress;            // invalid: direct
        bool authenticateDestination = false;
        std::string destinationPublicKey;
        bool exclusive = false;
        bool allowGarbageCollection = false;
        std::string destinationId;
        std::string userName;
        w4::WinSID userId;
        bool tokenUser = false;
        SharedTokenSessionId tokenSessionId;
        u64 hash = 0;
        std::set<std::string> permittedUserNames;  // memory only
        TransferDefaults transferDefaults;
        std::map<std::string, std::string> userData;
        u64 creationTime = 0;               // wall-clock microseconds
        u64 lastUsedTime = 0;
    };

    struct ConnectionRecord {
        std::shared_ptr<Sender> sender;
        u64 destinationCount = 0;
        NetAddress relayAddress;            // the engine does not keep it readable
    };

    struct Destination {
        DestinationInfo info;
        std::set<w4::WinSID> permittedGroups;  // memory only
        ConnectionRecord* connection = nullptr;
    };

    struct ConnectionState {
        std::string connectionId;
        NetAddress destinationAddress;
        NetAddress senderAddress;
        NetAddress relayAddress;
        u32 socketRecvBufferSize = 0;
        u32 socketSendBufferSize = 0;
        u64 snapshotTime = 0;
        u64 numTransfersQueued = 0;
        float sendRate = 0;
        float sendRateMin = 0;
        float sendRateMax = 0;
        float sendRateAverage = 0;
        float sendRateAverageWindow = 0;    // milliseconds
        float roundTripTimeMs = -1.0f;
        u64 lastSendTime = 0;
        u64 lastRecvTime = 0;
        bool rateControllerActive = true;
        u32 rateControlMethod = 0;
        u32 lastError = 0;
        bool encryptionEnabled = true;
        std::string lastErrorMessage;
        u32 securePeerState = 0;            // 0 none, 1 negotiating, 2 connected
        std::string peerPublicKeyText;      // while connected
        bool hasLastDestinationServerId = false;
        u64 lastDestinationServerId = 0;
        bool hasLastDestinationServerUid = false;
        u8 lastDestinationServerUid[12] = {};
    };

    struct DestinationState {
        DestinationInfo info;
        SenderDestination::Snapshot destination;
        ConnectionState connection;
    };

    struct ListFilter {
        u64 limit = 0;                      // 0: no limit
        std::string before;
        std::string after;
        std::string destinationId;
    };

    // Key of the destination owner index: owner SID bytes, then kind, then hash.
    struct OwnerKey {
        u64 hash = 0;
        i32 kind = 1;
        std::shared_ptr<w4::WinSID> owner;
        bool operator<(const OwnerKey& other) const;
    };
    struct OwnerEntry {
        std::string destinationId;
        SharedTokenSessionId tokenSessionId;  // empty for owners that are no token users
    };
    struct TransferOwnerEntry {
        std::string transferId;
        SharedTokenSessionId tokenSessionId;
    };
    // Orders shared SIDs by their bytes.
    struct SidLess {
        bool operator()(const std::shared_ptr<w4::WinSID>& a,
                        const std::shared_ptr<w4::WinSID>& b) const;
    };

    using DestinationMap = std::map<std::string, Destination>;
    using TransferMap = std::map<std::string, TransferRequest>;
    using ReleaseManifestCallback = std::function<void(const std::string& manifestId)>;
    using ManifestReferenceCallback = std::function<void(const std::string& manifestId)>;

    // Start-up settings, stored by init.
    struct InitOptions {
        std::string publicKey;
        std::string privateKey;
        u32 minCipher = 0;
        std::string persistentStateDir;     // empty: nothing persists
        bool persistentDestinations = false;
        bool persistentTransfers = false;
        bool disablePortMultiplex = false;
        u32 sendHost = 0;                   // IPv4, host order; 0 any
        std::vector<u16> receivePorts{0};
        NetAddress receiverRelayAddress;    // invalid: none
        bool receiverRelayMultiplex = false;
        ManifestReferenceCallback manifestReference;  // handed to restoreTransfers
    };

    struct GarbageCounts {
        u64 transfersDeleted = 0;
        u64 destinationsDeleted = 0;
    };

    // --- Lifecycle and operations (destinationmanager.cpp). ---------------------------------
    DestinationManager(u64 serverId, DiscoveryManager* discoveryManager, S3Manager* s3Manager);
    ~DestinationManager();
    DestinationManager(const DestinationManager&) = delete;
    DestinationManager& operator=(const DestinationManager&) = delete;

    void setReleaseManifestCallback(ReleaseManifestCallback callback);
    // Before init; the balancer is given mutex() by its maker.
    void setRateBalancer(std::shared_ptr<RateBalancer> balancer) { mRateBalancer = std::move(balancer); }
    void setTransferContext(TransferContext* context) { mTransferContext = context; }
    w4::Mutex& mutex() { return mMutex; }

    void init(const InitOptions& options);
    // A new id of that type from this manager's counters, so that ids handed out before a
    // transfer reaches createTransfer never meet the ids the manager makes itself.
    std::string nextId(ObjectType type);
    // The balancer's way to every connection's sender; it calls it with mutex() held.
    RateBalancer::ConnectionSenders connectionSenders();
    void requestStopSenders();
    void stopSenders();
    void clear();

    Outcome<DestinationState> createDestination(const User::Ptr& user, const DestinationInfo& description,
                                                double sendRateMaxKbps);
    Outcome<DestinationState> getDestination(const User::Ptr& user, const std::string& destinationId);
    Outcome<std::vector<DestinationState>> getDestinations(const User::Ptr& user, const ListFilter& filter);
    Response deleteDestination(const User::Ptr& user, const std::string& destinationId);
    Response updateTransferDefaults(const User::Ptr& user, const std::string& destinationId,
                                    const TransferDefaults& defaults);
    AsyncResponse<SenderDestination::Lanes> setPriorityLanes(const User::Ptr& user,
                                                             const std::string& destinationId,
                                                             const std::vector<PriorityLane>& lanes);
    AsyncResponse<float> setSendRateMax(const User::Ptr& user, const std::string& destinationId,
                                        double rateKbps);
    AsyncResponse<u16> schedulePing(const User::Ptr& user, const std::string& destinationId, u16 count);
    Outcome<DestinationState> updateDestinationUserData(const User::Ptr& user, const std::string& destinationId,
                                                        const std::string& key, const std::string& value);
    Outcome<DestinationState> deleteDestinationUserData(const User::Ptr& user, const std::string& destinationId,
                                                        const std::string& key);

    Outcome<std::vector<ConnectionState>> getConnections(const User::Ptr& user, const ListFilter& filter);
    Outcome<ConnectionState> getConnection(const User::Ptr& user, const std::string& connectionId);
    AsyncResponse<std::string> updateConnectionParams(const User::Ptr& user, const std::string& connectionId,
                                                      const Sender::ConnectionParams& params);

    Outcome<std::vector<TransferOutput>> getTransfers(const User::Ptr& user, const ListFilter& filter);
    Outcome<TransferOutput> getTransfer(const User::Ptr& user, const std::string& transferId,
                                        bool withFileFlags);
    AsyncResponse<std::string> setTransferPriority(const User::Ptr& user, const std::string& transferId,
                                                   bool hasPriority, u32 priority, bool hasLane,
                                                   const std::string& lane);
    AsyncResponse<float> setTransferSendRateMax(const User::Ptr& user, const std::string& transferId,
                                                double rateKbps);
    AsyncResponse<std::string> suspendTransfer(const User::Ptr& user, const std::string& transferId);
    AsyncResponse<std::string> resumeTransfer(const User::Ptr& user, const std::string& transferId);
    AsyncResponse<std::string> failTransfer(const User::Ptr& user, const std::string& transferId,
                                            const std::string& message);
    Response deleteTransfer(const User::Ptr& user, const std::string& transferId);
    Outcome<TransferOutput> updateTransferUserData(const User::Ptr& user, const std::string& transferId,
                                                   const std::string& key, const std::string& value);
    Outcome<TransferOutput> deleteTransferUserData(const User::Ptr& user, const std::string& transferId,
                                                   const std::string& key);

    // --- Records, access and snapshots (destinationrecords.cpp); lock held. -----------------
    static Response checkDestinationAccess(const User& user, const Destination& destination, int mode);
    static Response checkTransferAccess(const User& user, const TransferRequest& request);
    Outcome<ConnectionState> connectionState(const std::string& connectionId);
    Outcome<DestinationState> destinationState(const User& user, const std::string& destinationId);
    Outcome<TransferOutput> transferOutput(const User& user, const std::string& transferId,
                                           bool withFileFlags);
    TransferMap::iterator eraseTransfer(TransferMap::iterator it);

    // --- Connections (destinationconnections.cpp); lock held. -------------------------------
    Outcome<std::string> registerDestination(const DestinationInfo& info, double sendRateMaxKbps,
                                             const SenderDestination::PendingCancels& pendingCancels);
    Outcome<u16> checkSenderPort(const DestinationInfo& info) const;
    void releaseConnection(ConnectionRecord* connection);
    void deleteConnection(const std::string& connectionId);
    // Takes the lock itself; stops the Senders it removed after releasing it.
    GarbageCounts garbageCollect(u64 ageLimitSeconds, bool force);
    // FNV-1a over the connection id, then the public key when authenticated.
    static u64 destinationHash(const std::string& connectionId, const DestinationInfo& info);

    // --- Persistence (destinationsfile.cpp). -------------------------------------------------
    bool saveDestinations();
    bool loadDestinations();
    bool saveTransfers();
    void removeDeletedTransferFiles();
    // One transfer of a save: the record as it was posted and the state text its Sender wrote
    // (empty when the transfer had not changed).
    struct SaveSlot {
        TransferRequest request;
        std::string json;
    };

    // --- Transfers (transfercreation.cpp, transferrestore.cpp). -----------------------------
    // logIntro: the lines that open the transfer's own log, when it gets one. They are written
    // before the Sender sees the transfer: it closes the log when the transfer completes, which
    // a small transfer can do before this returns.
    Outcome<TransferOutput> createTransfer(const User::Ptr& user, TransferRequest& request,
                                           const std::vector<ManifestPair>& manifests,
                                           const ManifestPair& completion, u64 fileCount,
                                           const std::vector<std::string>& logIntro = {});
    Response restoreTransfer(const User::Ptr& user, const TransferRequest& request,
                             std::vector<ManifestPair> manifests, ManifestPair completion,
                             const w4::JsonNode& state);
    bool restoreTransfers(const ManifestReferenceCallback& manifestReference);
    // True when a state file of this manager could not be used at init (it was kept aside).
    bool unreadableStateAtStart() const { return mUnreadableStateAtStart; }

    // For tests.
    const std::string& destinationsDirectory() const { return mDestinationsDir; }
    const std::string& transfersDirectory() const { return mTransfersDir; }
    std::set<std::string> deletedTransfersForTest();
    size_t connectionCountForTest();
    std::shared_ptr<Sender> senderForTest(const std::string& connectionId);

private:
    using ConnectionMap = std::map<std::string, ConnectionRecord>;
    using DestinationOwnerIndex = std::multimap<OwnerKey, OwnerEntry>;
    using TransferOwnerIndex = std::multimap<std::shared_ptr<w4::WinSID>, TransferOwnerEntry, SidLess>;

    // Lock held. Erases the destination (its Sender forgets it, its connection is released).
    Outcome<DestinationMap::iterator> eraseDestination(DestinationMap::iterator it);
    // Lock held: the connection's Sender goes to mRetiredSenders.
    void retireSender(std::shared_ptr<Sender> sender);
    // Lock not held: stops and frees every retired Sender.
    void stopRetiredSenders();
    // A connection a failed registration created or used: deleted when no destination uses it.
    void giveConnectionBack(ConnectionRecord* connection);
    // Persistence helpers (destinationsfile.cpp). One entry of the destinations file; false
    // when it was skipped.
    bool loadDestinationEntry(const w4::JsonNode& item);
    // Renames the destinations file aside (keepStateFileAside); while that fails, saves are
    // refused and retry it.
    bool keepDestinationsFileAside(const std::string& why);

    w4::Mutex mMutex;
    const u64 mServerId;
    DiscoveryManager* const mDiscoveryManager;
    std::shared_ptr<RateBalancer> mRateBalancer;
    ReleaseManifestCallback mReleaseManifest;
    S3Manager* const mS3Manager;
    TransferContext* mTransferContext = nullptr;

    u32 mMinCipher = 0;
    std::string mPublicKey;
    std::string mPrivateKey;

    std::atomic<u64> mNextConnection{0};
    std::atomic<u64> mNextDestination{0};
    std::atomic<u64> mNextTransfer{0};

    std::string mDestinationsDir;
    std::string mTransfersDir;
    // Why the destinations file could not be used, while it is still in its place.
    std::string mDestinationsFileProblem;
    // A destinations or transfer file did not load at init: what it referenced may be in use.
    bool mUnreadableStateAtStart = false;
    std::set<std::string> mDeletedTransfers;

    u32 mSendHost = 0;
    bool mDisablePortMultiplex = false;
    std::vector<u16> mReceivePorts{0};
    NetAddress mReceiverRelayAddress;
    bool mReceiverRelayMultiplex = false;

    ConnectionMap mConnById;
    std::multimap<NetAddress, std::string> mConnByAddress;
    DestinationMap mDestinations;
    DestinationOwnerIndex mDestinationOwners;
    TransferMap mTransfers;
    TransferOwnerIndex mTransferOwners;

    std::vector<std::shared_ptr<Sender>> mRetiredSenders;
};

// The answers for an id that is unknown or that the caller may not see; the same text either
// way, so that an answer never tells which.
Response destinationNotFoundResponse(const std::string& id);  // code 16
Response connectionNotFoundResponse(const std::string& id);   // code 17
Response transferNotFoundResponse(const std::string& id);     // code 18

// The "destination" of a destinations file entry. The token session is sealed at rest like a
// transfer's.
w4::json::Writer& operator<<(w4::json::Writer& writer, const DestinationManager::DestinationInfo& info);
// Resets out and reads it; false on a missing required key, a bad "userId" or a token session
// that does not open (logged at ERROR; thrown when the node throws).
[[nodiscard]] bool readDestinationInfo(const w4::JsonNode& node, DestinationManager::DestinationInfo* out);

} // namespace vq

// The same reader as readDestinationInfo for code that goes through get<>/store; a failure
// leaves the default value (after the error was raised).
template <>
void w4::JsonNode::store<vq::DestinationManager::DestinationInfo>(
    vq::DestinationManager::DestinationInfo& out) const;

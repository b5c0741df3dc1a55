// vq::SecureServer: the server side of the secure channel handshake.
//
// A stateless cookie exchange comes first: the server answers a first connect request with a
// cookie and keeps nothing, so no state and no public-key work is spent on a source until it
// has shown that it receives the server's replies. A second request carrying a good cookie
// makes a pending entry (ephemeral key, connect message); the client secured message turns it
// into an established connection or a refusal.
//
// Cookie = HMAC-SHA256(newest cookie secret, request bytes 0..271 || source IPv4 address (4
// bytes) || source port (2 bytes), both in network byte order). A secret is used for new
// cookies for 2 s, and cookies made with it verify for 20 s after it was made; the ring holds
// the last 10 secrets.
//
// Pending entries are erased when looked at more than 30 s after they were made, and at most
// 4096 are kept (the oldest goes first). Established connections are keyed by the peer
// address and last until the same address completes another handshake. The socket counts each
// dropped message, refusal and eviction on its counters record (netcounters.h).
//
// Ownership and threads: owned by its secure socket and used on that socket's engine thread
// (the "receiver" thread). API threads add and remove authorized clients, switch the
// authorized-only flag and read the tables for reports. The mutex serialises every change of
// the tables and of the authorized set against those readers: the engine thread takes it only
// to change the tables (reading its own tables needs no lock), other threads take it for every
// access.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <crypto++/randpool.h>

#include "arch/netaddress.h"
#include "arch/thread.h"
#include "arch/types.h"
#include "server/secure/securehandshake.h"
#include "server/secure/securekeys.h"
#include "server/secure/securesession.h"

namespace vq {

// A handshake between its second connect request and its first data packet.
struct PendingConnection {
    enum State : u32 {
        State_Waiting = 0,      // waiting for the client secured message
        State_Established = 1,  // its connection is in the table
        State_Refused = 2,
    };

    PendingConnection() = default;
    ~PendingConnection();  // wipes the ephemeral private value
    PendingConnection(const PendingConnection&) = delete;
    PendingConnection& operator=(const PendingConnection&) = delete;

    u16 handshakeId() const { return loadLe16(request + kHandshakeIdOffset); }
    u16 protocolVersion() const { return loadLe16(request + kHandshakeVersionOffset); }

    u32 state = State_Waiting;
    u8 connectionTag = 0;
    u8 ephemeralPrivate[kEphemeralPrivateSize] = {};
    u8 ephemeralPublic[kPublicPointSize] = {};
    u8 handshakeHash[kHandshakeHashSize] = {};
    bool accepted = false;
    u8 request[kConnectRequestSize] = {};
    u8 response[kConnectSize] = {};
    u64 createdMicros = 0;
};

// An established connection of the server.
struct SecureConnectionEntry {
    std::unique_ptr<SecureConnection> connection;
    u16 handshakeId = 0;
    bool confirmed = false;
};

class SecureServer {
public:
    static constexpr size_t kCookieSecretCount = 10;
    static constexpr size_t kCookieSecretSize = 32;
    static constexpr u64 kCookieRefreshMicros = 2000000;
    static constexpr u64 kCookieLifetimeMicros = 20000000;
    static constexpr u64 kPendingLifetimeMicros = 30000000;
    static constexpr size_t kMaxPendingConnections = 4096;

    SecureServer(const IdentityPrivateKey& identityKey, const u8* identityPublicKey /*133*/,
                 u32 minCipher);
    ~SecureServer();  // wipes cookie secrets; pending entries wipe themselves
    SecureServer(const SecureServer&) = delete;
    SecureServer& operator=(const SecureServer&) = delete;

    // The cookie of a connect request from `peer`. Starts a new secret when there is none or
    // the newest is more than 2 s old. False (with an ERROR line) on a library failure.
    [[nodiscard]] bool generateCookie(u8* out /*32*/, const u8* request, const NetAddress& peer,
                                      CryptoPP::RandomPool& pool);
    // True when the request's cookie field matches one made for `peer` with a secret at most
    // 20 s old.
    [[nodiscard]] bool verifyCookie(const u8* cookie /*32*/, const u8* request,
                                    const NetAddress& peer);

    // Replaces any pending entry of the peer with a new one for the request (random tag, new
    // ephemeral pair). Null when key generation fails. *evicted (when given) tells whether a
    // full table lost its oldest entry to it. Engine thread only.
    [[nodiscard]] PendingConnection* createPendingConnection(const NetAddress& peer,
                                                             const u8* request,
                                                             CryptoPP::RandomPool& pool,
                                                             bool* evicted = nullptr);
    // The peer's pending entry; one older than 30 s is erased instead. Engine thread only: the
    // entry stays valid until that thread erases it.
    PendingConnection* findPendingConnection(const NetAddress& peer);
    void erasePendingConnection(const NetAddress& peer);
    // Sets an entry's state (under the lock, for the readers on other threads).
    void setPendingState(PendingConnection* pending, u32 state);

    // The peer's established connection, or null. Engine thread only.
    SecureConnectionEntry* findConnection(const NetAddress& peer);
    // Replaces any established connection of the peer; false when the insertion failed.
    [[nodiscard]] bool insertConnection(const NetAddress& peer,
                                        std::unique_ptr<SecureConnection> connection,
                                        u16 handshakeId);
    // Marks the entry confirmed and erases the pending entry of that handshake, if any.
    void confirmConnection(const NetAddress& peer, SecureConnectionEntry* entry);

    // Authorized client points; any thread.
    [[nodiscard]] bool addAuthorizedClient(const u8* point /*133*/);
    [[nodiscard]] bool removeAuthorizedClient(const u8* point /*133*/);
    bool isAuthorizedClient(const u8* point /*133*/) const;
    void setOnlyAuthorizedClients(bool only) { mOnlyAuthorizedClients.store(only); }
    bool onlyAuthorizedClients() const { return mOnlyAuthorizedClients.load(); }

    // The peer's secure state for reports; any thread. 2 with the key text and creation time
    // for an established connection, 1 for a pending entry still waiting, 0 for a settled
    // one; false when the address is unknown.
    [[nodiscard]] bool describePeer(const NetAddress& peer, u32* state, std::string* keyText,
                                    u64* createdMicros) const;

    const IdentityPrivateKey& identityKey() const { return mIdentityKey; }
    const u8* identityPublicKey() const { return mIdentityPublicKey; }
    u32 minCipher() const { return mMinCipher; }

    // For tests and reports.
    size_t pendingCount() const;
    size_t connectionCount() const;
    size_t cookieSecretCount() const { return mCookieCount; }
    size_t pendingLimit() const { return mPendingLimit; }
    // Test seam: a smaller cap, so that eviction can be shown without thousands of keys.
    void setPendingLimitForTest(size_t limit) { mPendingLimit = limit; }

private:
    struct CookieSecret {
        u8 secret[kCookieSecretSize];
        u64 createdMicros;
    };
    struct PointLess {
        bool operator()(const std::array<u8, kPublicPointSize>& a,
                        const std::array<u8, kPublicPointSize>& b) const;
    };

    [[nodiscard]] bool computeCookie(u8* out, const u8* secret, const u8* request,
                                     const NetAddress& peer, const char** failure);
    const CookieSecret* cookieAt(size_t fromNewest) const;

    IdentityPrivateKey mIdentityKey;
    u8 mIdentityPublicKey[kPublicPointSize];
    u32 mMinCipher;

    std::map<NetAddress, PendingConnection> mPendingConnections;
    size_t mPendingLimit = kMaxPendingConnections;
    std::map<NetAddress, SecureConnectionEntry> mConnections;
    std::array<CookieSecret, kCookieSecretCount> mCookieSecrets{};
    size_t mCookieNext = 0;   // slot of the next secret
    size_t mCookieCount = 0;
    std::set<std::array<u8, kPublicPointSize>, PointLess> mAuthorizedClients;
    std::atomic<bool> mOnlyAuthorizedClients{false};
    mutable w4::Mutex mMutex;
};

} // namespace vq

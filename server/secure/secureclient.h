// vq::SecureClient: the client side of the secure channel handshake, one per sender socket.
//
// Keeps one attempt at a time (ClientHandshake): the connect requests, the client secured
// message and what the server secured message must carry. The socket (QorSocketSecure) runs
// the steps: it starts and resends the attempt from its send path and hands it the server's
// messages from its receive path. An attempt ends connected, or is reset: after 15 s without
// progress, when the server refuses, when the server's key or ciphers are not acceptable, or on
// any failure to sign, key or encrypt. A reset loses the attempt; the next send starts over
// with a new handshake id and new ephemeral keys. The socket counts each dropped message and
// each refusal on its counters record (netcounters.h).
//
// Ownership and threads: owned by its secure socket and used on the "sender" thread. A report
// may read the state and the connection's key text from another thread; the mutex covers
// those reads against the engine's changes of state and connection (the engine reads its own
// state without it).
#pragma once

#include <memory>
#include <string>

#include <crypto++/randpool.h>

#include "arch/thread.h"
#include "arch/types.h"
#include "server/secure/securehandshake.h"
#include "server/secure/securekeys.h"
#include "server/secure/securesession.h"

namespace vq {

enum class SecureClientState : u32 {
    NotConnected = 0,
    Negotiating = 1,
    Connected = 2,
};

// One handshake attempt.
struct ClientHandshake {
    enum Step : u32 {
        Step_RequestSent = 0,        // first connect request sent
        Step_CookieRequestSent = 1,  // request with the cookie sent
        Step_ClientSecuredSent = 2,
    };

    ClientHandshake() = default;
    ~ClientHandshake();  // wipes the ephemeral private value
    ClientHandshake(const ClientHandshake&) = delete;
    ClientHandshake& operator=(const ClientHandshake&) = delete;

    u32 step = Step_RequestSent;
    u16 handshakeId = 0;
    u8 ephemeralPrivate[kEphemeralPrivateSize] = {};
    u8 ephemeralPublic[kPublicPointSize] = {};
    u16 protocolVersion = kSecureProtocolVersion;
    u64 stepStartMicros = 0;
    u64 lastSendMicros = 0;
    // The message to resend: the connect request in steps 0 and 1, the 82-byte client secured
    // message in step 2.
    u8 outgoing[kConnectRequestSize] = {};
    u8 expectedServerFinished[kFinishedSize] = {};
};

class SecureClient {
public:
    // An attempt without progress for this long is dropped; resends at most this often.
    static constexpr u64 kHandshakeTimeoutMicros = 15000000;
    static constexpr u64 kResendIntervalMicros = 1000000;

    SecureClient(const IdentityPrivateKey& identityKey, const u8* identityPublicKey /*133*/,
                 u32 minCipher);
    ~SecureClient();
    SecureClient(const SecureClient&) = delete;
    SecureClient& operator=(const SecureClient&) = delete;

    // A new attempt (handshake id and ephemeral pair drawn from the pool), the state becoming
    // Negotiating. Null unless not connected with no attempt and no connection, or when key
    // generation fails.
    [[nodiscard]] ClientHandshake* createHandshake(CryptoPP::RandomPool& pool, u16 protocolVersion);
    // Drops the attempt and the connection; not connected afterwards.
    void reset();
    SecureClientState connectionState() const { return mState; }

    ClientHandshake* handshake() const { return mHandshake.get(); }
    SecureConnection* connection() const { return mConnection.get(); }
    // Adopts the connection made from the connect message.
    void setConnection(std::unique_ptr<SecureConnection> connection);
    // The server secured message checked out: connected, the attempt freed.
    void markConnected(u64 nowMicros);

    // The server key the owner expects (its destination's key), set after the set-up.
    void setExpectedServerKey(const u8* point /*133*/);
    bool hasExpectedServerKey() const { return mHasExpectedServerKey; }
    const u8* expectedServerKey() const { return mExpectedServerKey; }

    const IdentityPrivateKey& identityKey() const { return mIdentityKey; }
    const u8* identityPublicKey() const { return mIdentityPublicKey; }
    u32 minCipher() const { return mMinCipher; }

    // Creation, and every reset out of the connected state.
    u64 lastDisconnectMicros() const { return mLastDisconnectMicros; }

    // Unanswered data sends, kept by the socket's send and receive paths.
    u64 quietSinceMicros() const { return mQuietSinceMicros; }
    void setQuietSinceMicros(u64 micros) { mQuietSinceMicros = micros; }
    u64 unansweredSends() const { return mUnansweredSends; }
    void setUnansweredSends(u64 count) { mUnansweredSends = count; }

    // The state with the connection's key text and creation time, for reports; any thread.
    u32 describe(std::string* keyText, u64* createdMicros) const;

private:
    IdentityPrivateKey mIdentityKey;
    u8 mIdentityPublicKey[kPublicPointSize];
    u32 mMinCipher;
    bool mHasExpectedServerKey = false;
    u8 mExpectedServerKey[kPublicPointSize] = {};
    SecureClientState mState = SecureClientState::NotConnected;
    std::unique_ptr<ClientHandshake> mHandshake;
    std::unique_ptr<SecureConnection> mConnection;
    u64 mLastDisconnectMicros = 0;
    u64 mQuietSinceMicros = 0;
    u64 mUnansweredSends = 0;
    mutable w4::Mutex mMutex;
};

} // namespace vq

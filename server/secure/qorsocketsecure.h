// vq::QorSocketSecure: the transfer socket with the secure channel on top.
//
// A plain datagram socket (QorSocket) until its owner sets it up as a secure server (a
// receiver port with encryption) or a secure client (a sender connection whose destination
// uses encryption). A secure socket wraps every outgoing payload into a data packet under
// the peer's connection, runs the handshake on demand, unwraps incoming data packets in place
// and hands handshake messages (types 129 to 133) to the handshake.
//
// Data packet (types 134 to 138; layout in securesession.h): type = 134 + cipher (always 134
// under protocol version 1), connection tag, u32 sequence number, 12-byte tag, payload. The
// largest payload is 1200 - 18 = 1182 bytes.
//
// Results of sendTo / handleServerPacket / handleClientPacket: 0 or more is the length sent or
// the payload length received (0: nothing for the caller); negative values are SecureResult
// (secureResultText gives their texts). A -1 leaves the system error in errno. Every received
// datagram the channel drops or refuses is counted by its reason on the socket's counters
// record (QorSocket::counters); the connections it makes count there too.
//
// Ownership and threads: owned by one engine (sender or receiver) and used on its thread:
// sends, receives, handshakes and the random pool. Only addAuthorizedClient,
// removeAuthorizedClient, the server state's authorized-only flag and peerState may be used
// from other threads. A packet is built in the socket's own buffer and unwrapped at the front
// of the caller's; nothing is allocated per packet.
//
// Peer keys: each connection makes its peer's key text once. The forms of sendTo and of the
// handlers that take key texts compare or copy the 180 characters on every packet; the forms
// that take an ExpectedPeerKey or a SecurePeerKeyRef (expectedpeerkey.h) compare them once
// per connection and copy nothing, and are the ones for per-packet use.
#pragma once

#include <memory>
#include <random>
#include <set>
#include <string>

#include <crypto++/randpool.h>

#include "arch/netaddress.h"
#include "arch/types.h"
#include "server/net/datagram.h"
#include "server/net/qorsocket.h"
#include "server/secure/expectedpeerkey.h"
#include "server/secure/secureclient.h"
#include "server/secure/secureserver.h"

namespace vq {

enum SecureResult : i64 {
    SecureResult_SocketError = -1,          // errno holds the reason
    SecureResult_NoConnection = -2,
    SecureResult_Partial = -3,
    SecureResult_TooLarge = -4,
    SecureResult_NoDestination = -5,
    SecureResult_CredentialsRefused = -6,   // the server refused this client
    SecureResult_UnexpectedServerKey = -7,
    SecureResult_EncryptFailed = -8,
    SecureResult_UnexpectedPeerKey = -9,
    SecureResult_NoCompatibleCiphers = -10,
};

// The text of a result: empty for 0 or more; for -1 the system's text of errorNumber (0: the
// calling thread's errno); "Unknown error" for codes without a text of their own.
void secureResultText(std::string& out, i64 code, u32 errorNumber);

// Process-wide packet-loss simulation (options "debug-simulate-packet-loss-sender" and
// "-receiver"), in percent, at most 100. Set while the server command reads its options,
// before any engine starts; sockets set up afterwards drop that share of their data packets.
void setSimulatedPacketLoss(u32 senderPercent, u32 receiverPercent);

// What peerState reports about one address.
struct SecurePeerState {
    u32 state = 0;  // SecureClientState values: 0 none, 1 negotiating, 2 connected
    std::string peerKeyText;  // connected only
    u64 createdMicros = 0;    // connected only
};

class QorSocketSecure : public QorSocket {
public:
    static constexpr u64 kMaxPayloadSize = MaxSecurePayloadSize;  // 1182
    // A client whose data sends stay unanswered this long (and at least this many) starts over.
    static constexpr u64 kQuietTimeoutMicros = 20000000;
    static constexpr u64 kQuietTimeoutSends = 10;

    QorSocketSecure();
    ~QorSocketSecure() override;

    // The start-up check of the channel's cryptography.
    [[nodiscard]] static bool selfTest();

    // Secure set-up, once, before open. The key texts are the socket's own identity; the
    // authorized texts are parsed with full validation. A set-up that fails leaves a socket
    // that refuses to send (its owner gives up its start).
    [[nodiscard]] bool setupServer(const std::string& privateKeyText,
                                   const std::string& publicKeyText,
                                   const std::set<std::string>& authorizedClients, u32 minCipher);
    [[nodiscard]] bool setupClient(const std::string& privateKeyText,
                                   const std::string& publicKeyText, u32 minCipher);

    // Server sockets only; any thread. True when the key is (resp. is not) authorized
    // afterwards; false for a bad text or a socket that is not a secure server.
    [[nodiscard]] bool addAuthorizedClient(const std::string& publicKeyText);
    [[nodiscard]] bool removeAuthorizedClient(const std::string& publicKeyText);

    // Sends one payload of at most 1182 bytes (a plain socket: the datagram as it is). An
    // unset destination means the fixed peer. expectedKeyText, when not empty, must be the
    // peer's key text (-9 otherwise); minCipher is the weakest acceptable protection; a
    // cipherOverride below 5 forces that cipher. A client that is not connected starts (or
    // resends) the handshake and returns -1 with EWOULDBLOCK; a server without a connection to
    // the destination returns -1 with ECONNREFUSED.
    [[nodiscard]] i64 sendTo(const u8* data, u64 length, const NetAddress& destination,
                             const std::string& expectedKeyText, u32 minCipher,
                             const u32* cipherOverride);
    // The same with the expectation bound to the connection: the key texts are compared once
    // per connection, not per packet.
    [[nodiscard]] i64 sendTo(const u8* data, u64 length, const NetAddress& destination,
                             ExpectedPeerKey& expectedKey, u32 minCipher,
                             const u32* cipherOverride);

    // Sends a batch built with kSecureDataHeaderSize bytes of headroom (none on a plain
    // socket): each payload is protected in place under the peer's connection, then the batch
    // goes as QorSocket::sendBatch sends it. The datagrams taken, or a result as for sendTo
    // when none went; a client that is not connected starts the handshake as sendTo does.
    [[nodiscard]] i64 sendBatch(SendBatch& batch, const NetAddress& destination,
                                ExpectedPeerKey& expectedKey, u32 minCipher);

    // One received datagram (not discovery) by role: a data packet is unwrapped in place and
    // its payload length returned; handshake messages are handled (0, or -6, -7, -10 from the
    // client's handshake); anything else gives 0.
    [[nodiscard]] i64 handleServerPacket(u8* buffer, u64 length, const NetAddress& source,
                                         std::string* peerKeyText, u32* cipher);
    [[nodiscard]] i64 handleClientPacket(u8* buffer, u64 length, const NetAddress& source,
                                         std::string* peerKeyText, u32* cipher);
    // The same, reporting the peer's key by reference instead of copying its text: set for
    // every unwrapped data packet, reset to no connection otherwise.
    [[nodiscard]] i64 handleServerPacket(u8* buffer, u64 length, const NetAddress& source,
                                         SecurePeerKeyRef& peerKey, u32* cipher);
    [[nodiscard]] i64 handleClientPacket(u8* buffer, u64 length, const NetAddress& source,
                                         SecurePeerKeyRef& peerKey, u32* cipher);

    // The secure state of a peer (any thread); false for an unknown or invalid address.
    [[nodiscard]] bool peerState(SecurePeerState& out, const NetAddress& address) const;

    // Client handshake (secureclient.cpp). startHandshake starts an attempt, or resends its
    // current message at most once a second; it may not be called while connected.
    void startHandshake(const NetAddress& server, u16 protocolVersion);
    [[nodiscard]] i64 handleClientHandshake(u32 type, const u8* message, u64 length,
                                            const NetAddress& source);

    // Server handshake (secureserver.cpp), for types 129 and 132.
    void handleServerHandshake(u32 type, const u8* message, u64 length, const NetAddress& peer);

    bool isSecure() const { return mSecure; }
    u32 clientRole() const { return mClientRole; }
    // The role's state; null on a plain socket or after a failed set-up.
    SecureServer* serverState() const { return mServerState.get(); }
    SecureClient* clientState() const { return mClientState.get(); }
    u32 lossPercent() const { return mLossPercent; }

private:
    [[nodiscard]] bool reseed();
    [[nodiscard]] bool setupCommon(u32 role, const std::string& privateKeyText,
                                   const std::string& publicKeyText, IdentityPrivateKey& key,
                                   u8* point);
    // What a send expects of the peer's key: a bound expectation when there is one, else
    // the text (empty: nothing).
    struct KeyExpectation {
        const std::string& text;
        ExpectedPeerKey* bound;
        [[nodiscard]] bool matches(const SecureConnection& connection) const;
    };

    [[nodiscard]] i64 send(const u8* data, u64 length, const NetAddress& destination,
                           const KeyExpectation& expected, u32 minCipher,
                           const u32* cipherOverride);
    // Writes the data header at packet and the protected payload behind it (data may be
    // packet + header size): the datagram's length, 0 for an empty payload, or a result.
    [[nodiscard]] i64 seal(SecureConnection* connection, u8* packet, const u8* data, u64 length,
                           const KeyExpectation& expected, u32 minCipher,
                           const u32* cipherOverride);
    [[nodiscard]] i64 wrapData(SecureConnection* connection, const u8* data, u64 length,
                               const NetAddress& destination, u64* sentLength,
                               const KeyExpectation& expected, u32 minCipher,
                               const u32* cipherOverride);
    [[nodiscard]] i64 unwrapData(SecureConnection* connection, u8* buffer, u64 length,
                                 u64* sequence, SecurePeerKeyRef* peerKey, u32* cipher);
    // The connection a send to destination goes over, by role: 0 with *connection set (and
    // *client on a client socket), else the send's result. A client that is not connected
    // starts the handshake and gives -1 with EWOULDBLOCK.
    [[nodiscard]] i64 connectionFor(const NetAddress& destination, SecureClient** client,
                                    SecureConnection** connection);
    // A client's sends: the quiet-timeout count, and the reset after a failure that needs one.
    void countClientSends(SecureClient& client, u64 sends);
    [[nodiscard]] i64 clientSendFailed(SecureClient& client, SecureConnection* connection,
                                       i64 result);

    void serverConnectRequest(SecureServer& server, const u8* message, u64 length,
                              const NetAddress& peer);
    void serverClientSecured(SecureServer& server, const u8* message, u64 length,
                             const NetAddress& peer);
    [[nodiscard]] i64 clientVerifyCookie(SecureClient& client, const u8* message, u64 length,
                                         const NetAddress& source);
    [[nodiscard]] i64 clientConnect(SecureClient& client, const u8* message, u64 length,
                                    const NetAddress& source);
    [[nodiscard]] i64 clientServerSecured(SecureClient& client, const u8* message, u64 length);

    bool mSecure = false;
    u32 mClientRole = kSecureRoleClient;
    std::unique_ptr<SecureServer> mServerState;
    std::unique_ptr<SecureClient> mClientState;
    CryptoPP::RandomPool mRandomPool;
    std::unique_ptr<std::mt19937> mLossGenerator;
    u32 mLossPercent = 0;
    // The key text of a client connection that a received packet ended, kept for the
    // SecurePeerKeyRef of that packet.
    std::string mEndedPeerKeyText;
    alignas(16) u8 mPacket[Socket::kMaxDatagramSize];
};
static_assert(kSecureDataHeaderSize + QorSocketSecure::kMaxPayloadSize == MaxTransferDatagramSize,
              "a full secure data packet is a full transfer datagram");

} // namespace vq

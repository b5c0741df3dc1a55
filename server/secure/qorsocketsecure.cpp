/*
 * Carries the payloads of a datagram socket inside protected data packets once set-up has given it
 * a server or client role. A send finds the peer's connection by role, seals header and payload in
 * one buffer and hands the datagram to the plain socket; a client without a connection starts the
 * handshake and reports would-block instead. Received data packets are opened in place, and other
 * known types go to the handshake functions. The client side also watches for silence, late
 * sequence numbers and repeated authentication failures, and then drops its connection so that a
 * later send can negotiate afresh.
 */
#include "server/secure/qorsocketsecure.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "arch/clock.h"
#include "arch/errortext.h"
#include "arch/log.h"
#include "server/secure/selftest.h"

namespace vq {

namespace {

// Each socket copies the percentage of its role during set-up, so a later store does not reach
// sockets already set up.
std::atomic<u32> sLossPercentSender{0};
std::atomic<u32> sLossPercentReceiver{0};

// Ciphers tried for each level, strongest-first within what the level allows; the first one
// the connection allows wins.
constexpr u32 kNoCipher = SecureCipher_Count;
// The row index is the caller's minCipher and the columns are tried from left to right; kNoCipher
// pads the shorter rows.
constexpr u32 kCipherOrder[4][5] = {
    {SecureCipher_None, SecureCipher_Aes256Gmac, SecureCipher_Blake2b, SecureCipher_Aes128Gcm,
     SecureCipher_Aes256Gcm},
    {SecureCipher_Aes256Gmac, SecureCipher_Blake2b, SecureCipher_Aes128Gcm,
     SecureCipher_Aes256Gcm, kNoCipher},
    {SecureCipher_Aes128Gcm, SecureCipher_Aes256Gcm, kNoCipher, kNoCipher, kNoCipher},
    {SecureCipher_Aes256Gcm, kNoCipher, kNoCipher, kNoCipher, kNoCipher},
};

// Returns the first cipher in the level's row whose bit is set in the mask. With level 1 and a
// mask that allows only the two GCM ciphers, the Gmac and Blake2b entries fail the bit test and
// Aes128Gcm is returned. A level of 4 or more has no row and gives kNoCipher.
u32 chooseCipher(u8 mask, u32 level) {
    if (level >= 4)
        return kNoCipher;
    for (u32 cipher : kCipherOrder[level]) {
        if (cipher != kNoCipher && (mask & (1u << cipher)))
            return cipher;
    }
    return kNoCipher;
}

bool keyTextEqual(const std::string& a, const std::string& b) {
    // The sizes are compared first because constantTimeEqual reads a.size() bytes from both texts.
    return a.size() == b.size() && constantTimeEqual(a.data(), b.data(), a.size());
}

} // namespace

void secureResultText(std::string& out, i64 code, u32 errorNumber) {
    if (code >= 0) {
        out.clear();
        return;
    }
    switch (code) {
    case SecureResult_SocketError:
        out = w4::systemErrorText(static_cast<int>(errorNumber));
        break;
    case SecureResult_Partial:
        out = "Failed to send complete datagram.";
        break;
    case SecureResult_TooLarge:
        out = "Packet was too large to send in a datagram.";
        break;
    case SecureResult_NoDestination:
        out = "No destination specified.";
        break;
    case SecureResult_CredentialsRefused:
        out = "Secure connection failed: credentials refused.";
        break;
    case SecureResult_UnexpectedServerKey:
    case SecureResult_UnexpectedPeerKey:
        out = "Secure connection failed: unrecognized credentials.";
        break;
    case SecureResult_EncryptFailed:
        out = "Failed to encrypt data.";
        break;
    case SecureResult_NoCompatibleCiphers:
        out = "Secure connection failed: no compatible ciphers.";
        break;
    // SecureResult_NoConnection has no case above, so it ends here as well.
    default:
        out = "Unknown error";
        break;
    }
}

// Values above 100 are stored as 100. At 100 the test in wrapData, a random number modulo 100
// below the percentage, holds for every draw, so every data packet is dropped.
void setSimulatedPacketLoss(u32 senderPercent, u32 receiverPercent) {
    sLossPercentSender.store(senderPercent > 100 ? 100 : senderPercent);
    sLossPercentReceiver.store(receiverPercent > 100 ? 100 : receiverPercent);
}

QorSocketSecure::QorSocketSecure() = default;

// Frees the loss generator and both states while the other members still exist. Left to member
// destruction, the random pool would go before the states, because it is declared after them.
QorSocketSecure::~QorSocketSecure() {
    mLossGenerator.reset();
    mClientState.reset();
    mServerState.reset();
}

bool QorSocketSecure::selfTest() { return encryptionSelfTest(); }

bool QorSocketSecure::reseed() { return seedRandomPool(mRandomPool); }

// The part both set-ups share: seeds the pool, prepares the loss simulation, fixes the role and
// parses the socket's identity into key and point. It works once per socket: mSecure stays true
// even when a key text fails to parse, so a second attempt is refused at once.
bool QorSocketSecure::setupCommon(u32 role, const std::string& privateKeyText,
                                  const std::string& publicKeyText, IdentityPrivateKey& key,
                                  u8* point) {
    if (mSecure)
        return false;
    // An unseeded pool would make every key and cookie secret predictable.
    const bool seeded = reseed();
    const u32 percent = role == kSecureRoleServer ? sLossPercentReceiver.load()
                                                  : sLossPercentSender.load();
    // The generator exists only when the percentage is above 0, so the send paths need to test
    // nothing but the pointer.
    if (percent > 0) {
        u32 seed = 0;
        mRandomPool.GenerateBlock(reinterpret_cast<u8*>(&seed), sizeof(seed));
        mLossGenerator = std::make_unique<std::mt19937>(seed);
        mLossPercent = percent;
    }
    // Marked secure before the keys are read: a socket whose set-up failed refuses to send
    // rather than falling back to the clear.
    mSecure = true;
    mClientRole = role;
    // The order matters: without a seeded pool neither key text is parsed, as both parsers are
    // handed that pool.
    return seeded && parsePrivateKeyText(privateKeyText, key, mRandomPool, false) &&
           parsePublicKeyText(publicKeyText, point, mRandomPool, false);
}

bool QorSocketSecure::setupServer(const std::string& privateKeyText,
                                  const std::string& publicKeyText,
                                  const std::set<std::string>& authorizedClients, u32 minCipher) {
    IdentityPrivateKey key;
    u8 point[kPublicPointSize];
    if (!setupCommon(kSecureRoleServer, privateKeyText, publicKeyText, key, point))
        return false;
    // The state must exist before the loop, because addAuthorizedClient refuses a socket without
    // one.
    mServerState = std::make_unique<SecureServer>(key, point, minCipher);
    for (const std::string& text : authorizedClients) {
        if (!addAuthorizedClient(text)) {
            QV_LOG_ERROR("Invalid authorized client: %s", text.c_str());
            // One bad text fails the whole set-up. With the state gone but mSecure still true,
            // connectionFor gives NoConnection and handleServerPacket returns 0 without opening
            // anything.
            mServerState.reset();
            return false;
        }
    }
    return true;
}

bool QorSocketSecure::setupClient(const std::string& privateKeyText,
                                  const std::string& publicKeyText, u32 minCipher) {
    IdentityPrivateKey key;
    u8 point[kPublicPointSize];
    if (!setupCommon(kSecureRoleClient, privateKeyText, publicKeyText, key, point))
        return false;
    // No handshake starts here; connectionFor starts it when a send finds the client not
    // connected.
    mClientState = std::make_unique<SecureClient>(key, point, minCipher);
    return true;
}

bool QorSocketSecure::addAuthorizedClient(const std::string& publicKeyText) {
    if (!mSecure || mClientRole != kSecureRoleServer || !mServerState)
        return false;
    // A pool of its own: this runs on API threads, the socket's pool belongs to the engine.
    CryptoPP::RandomPool pool;
    u8 point[kPublicPointSize];
    // The text is parsed in full before the server state sees its point, so a bad text leaves the
    // authorized set as it was.
    if (!seedRandomPool(pool) || !parsePublicKeyText(publicKeyText, point, pool, true))
        return false;
    return mServerState->addAuthorizedClient(point);
}

bool QorSocketSecure::removeAuthorizedClient(const std::string& publicKeyText) {
    if (!mSecure || mClientRole != kSecureRoleServer || !mServerState)
        return false;
    // Local for the same reason as in addAuthorizedClient: the engine thread may be using the
    // socket's pool at this moment.
    CryptoPP::RandomPool pool;
    u8 point[kPublicPointSize];
    if (!seedRandomPool(pool) || !parsePublicKeyText(publicKeyText, point, pool, true))
        return false;
    return mServerState->removeAuthorizedClient(point);
}

// --- Data packets. ---------------------------------------------------------------------------

bool QorSocketSecure::KeyExpectation::matches(const SecureConnection& connection) const {
    // The bound form remembers its answer for the connection's serial, while the text form
    // compares on each call. Being const does not stop this method from updating the object that
    // bound points to.
    if (bound)
        return bound->matches(connection);
    return text.empty() || keyTextEqual(text, connection.peerKeyText());
}

// Builds one datagram at packet. The connection, size, peer key and cipher are all checked before
// the first byte is written, so a payload refused by these checks leaves the packet memory
// untouched. In a batch, data already lies right behind the header and is protected in place.
i64 QorSocketSecure::seal(SecureConnection* connection, u8* packet, const u8* data, u64 length,
                          const KeyExpectation& expected, u32 minCipher,
                          const u32* cipherOverride) {
    if (!connection)
        return SecureResult_NoConnection;
    // With a limit of 1200 bytes and the 18-byte header, a payload of 1182 bytes passes and one of
    // 1183 gives TooLarge.
    if (length + kSecureDataHeaderSize > maxDatagramSize())
        return SecureResult_TooLarge;
    if (!expected.matches(*connection))
        return SecureResult_UnexpectedPeerKey;

    // A valid override is used as it is, without consulting the connection's mask or minCipher. A
    // null pointer or a value of SecureCipher_Count or more leaves the choice to chooseCipher.
    u32 cipher = cipherOverride && *cipherOverride < SecureCipher_Count
                     ? *cipherOverride
                     : chooseCipher(connection->cipherMask(), minCipher);
    if (cipher == kNoCipher)
        return SecureResult_NoCompatibleCiphers;
    const bool legacy = connection->protocolVersion() <= kSecureProtocolVersionLegacy;
    // A legacy connection sends with Aes128Gcm only. With minCipher 3, whose row holds just
    // Aes256Gcm, a legacy peer therefore cannot be served.
    if (legacy && cipher != SecureCipher_Aes128Gcm)
        return SecureResult_NoCompatibleCiphers;

    // Cipher 2 is sent as type 134 + 2 = 136. A legacy packet keeps type 134 whatever its cipher's
    // number.
    packet[0] = static_cast<u8>(kSecureDataTypeBase + (legacy ? 0 : cipher));
    packet[kSecureDataTagByteOffset] = connection->connectionTag();
    std::memset(packet + kSecureDataSequenceOffset, 0,
                kSecureDataHeaderSize - kSecureDataSequenceOffset);
    // An empty payload leaves before the encryption call, and wrapData then sends no datagram for
    // it.
    if (length == 0)
        return 0;
    // The start of the packet goes in as additional data, so the type byte must be in place before
    // this call.
    if (!connection->encryptPacket(packet + kSecureDataHeaderSize, length,
                                   packet + kSecureDataAuthTagOffset,
                                   packet + kSecureDataSequenceOffset, packet,
                                   kSecureDataAdditionalSize, data, cipher))
        return SecureResult_EncryptFailed;
    return static_cast<i64>(length + kSecureDataHeaderSize);
}

// Seals into mPacket and sends it. sentLength receives the full datagram length once sealing has
// succeeded, so that send can tell a partial datagram from a complete one.
i64 QorSocketSecure::wrapData(SecureConnection* connection, const u8* data, u64 length,
                              const NetAddress& destination, u64* sentLength,
                              const KeyExpectation& expected, u32 minCipher,
                              const u32* cipherOverride) {
    *sentLength = 0;
    const i64 total = seal(connection, mPacket, data, length, expected, minCipher, cipherOverride);
    if (total <= 0)
        return total;
    *sentLength = static_cast<u64>(total);
    // A simulated loss reports the full length, so the caller sees an ordinary send. At 25
    // percent, draws with a remainder of 0 to 24 are dropped. The draw comes after sealing, so a
    // dropped packet has been through encryption like a sent one.
    if (mLossGenerator && (*mLossGenerator)() % 100 < mLossPercent)
        return total;
    return QorSocket::sendTo(mPacket, static_cast<u64>(total), destination);
}

// Checks size, type and connection tag before spending a decryption, then moves the payload to the
// front of the buffer. A packet that is dropped gives 0 and leaves peerKey and cipher as the
// caller had them.
i64 QorSocketSecure::unwrapData(SecureConnection* connection, u8* buffer, u64 length,
                                u64* sequence, SecurePeerKeyRef* peerKey, u32* cipher) {
    if (!connection)
        return SecureResult_NoConnection;
    if (length < kSecureDataHeaderSize) {
        counters().add(NetCounter_SecureBadSize);
        return 0;
    }
    const u8 type = buffer[0];
    if (connection->protocolVersion() <= kSecureProtocolVersionLegacy
            ? type != kSecureDataTypeBase
            : datagramKindOf(type) != DatagramKind_SecureData) {
        counters().add(NetCounter_SecureInvalidType);
        return 0;
    }
    if (buffer[kSecureDataTagByteOffset] != connection->connectionTag()) {
        counters().add(NetCounter_SecureUnknownTag);
        return 0;
    }

    // The payload moves to the front of the buffer, over the header: work from a copy of it.
    u8 header[kSecureDataHeaderSize];
    std::memcpy(header, buffer, sizeof(header));
    // Type 136 gives cipher 2. The type check above has already refused anything below the base,
    // so the subtraction cannot wrap.
    const u32 packetCipher = type - kSecureDataTypeBase;
    const u64 payload = length - kSecureDataHeaderSize;
    if (!connection->decryptPacket(buffer, payload, header + kSecureDataAuthTagOffset,
                                   loadLe32(header + kSecureDataSequenceOffset), header,
                                   kSecureDataAdditionalSize, buffer + kSecureDataHeaderSize,
                                   sequence, packetCipher))
        return 0;
    if (peerKey)
        *peerKey = SecurePeerKeyRef{connection->serial(), &connection->peerKeyText()};
    if (cipher)
        *cipher = packetCipher;
    // A packet of exactly 18 bytes that opens also gives 0, like a dropped one, but with peerKey
    // filled in.
    return static_cast<i64>(payload);
}

i64 QorSocketSecure::connectionFor(const NetAddress& destination, SecureClient** client,
                                   SecureConnection** connection) {
    *client = nullptr;
    *connection = nullptr;
    const bool fixedPeer = peerAddress().isValid();
    // An unset destination needs a fixed peer to stand for it, and a given one must equal the
    // fixed peer if there is one. A socket fixed to one address thus refuses a send to another.
    if ((!destination.isValid() && !fixedPeer) ||
        (destination.isValid() && fixedPeer && !(destination == peerAddress())))
        return SecureResult_NoDestination;
    if (mClientRole == kSecureRoleClient) {
        SecureClient* state = mClientState.get();
        if (!state)
            return SecureResult_NoConnection;
        if (state->connectionState() != SecureClientState::Connected) {
            startHandshake(destination, kSecureProtocolVersion);
            // Set after startHandshake, because the calls made there may change errno.
            errno = EWOULDBLOCK;
            return SecureResult_SocketError;
        }
        *client = state;
        *connection = state->connection();
        return 0;
    }
    SecureServer* server = mServerState.get();
    if (!server)
        return SecureResult_NoConnection;
    SecureConnectionEntry* entry =
        server->findConnection(destination.isValid() ? destination : peerAddress());
    // Unlike the client branch, nothing is started here: the server waits for the client to open
    // the handshake.
    if (!entry) {
        errno = ECONNREFUSED;
        return SecureResult_SocketError;
    }
    *connection = entry->connection.get();
    return 0;
}

// Tracks how long a client has been sending without an answer. The first send after an answer
// finds a count of 0 and stamps the time. A timeout needs both limits, tested against the count
// before the sends now reported: with 9 earlier unanswered sends it never fires, with 10 it fires
// once more than 20 seconds have passed since the stamp.
void QorSocketSecure::countClientSends(SecureClient& client, u64 sends) {
    const u64 now = w4::monotonicMicros();
    const u64 unanswered = client.unansweredSends();
    if (unanswered == 0) {
        client.setQuietSinceMicros(now);
    } else if (unanswered >= kQuietTimeoutSends &&
               now - client.quietSinceMicros() > kQuietTimeoutMicros) {
        QV_LOG_WARNING("Disconnecting secure connection: timeout.");
        client.reset();
    }
    client.setUnansweredSends(unanswered + sends);
}

// Turns a failure that a new connection can cure into would-block: the connection is dropped, and
// the caller's retry starts a handshake through connectionFor. Any failure counts as such once the
// send counter has reached its limit; otherwise results like TooLarge pass through unchanged.
i64 QorSocketSecure::clientSendFailed(SecureClient& client, SecureConnection* connection,
                                      i64 result) {
    if (result == SecureResult_EncryptFailed ||
        (connection && connection->sendCounter() >= kSequenceLimit)) {
        client.reset();
        errno = EWOULDBLOCK;
        return SecureResult_SocketError;
    }
    return result;
}

i64 QorSocketSecure::sendBatch(SendBatch& batch, const NetAddress& destination,
                               ExpectedPeerKey& expectedKey, u32 minCipher) {
    if (!mSecure)
        return QorSocket::sendBatch(batch, destination);
    // seal writes the header at the start of the slot and the payload directly behind it. Another
    // headroom would put the payload somewhere else than where seal expects it.
    QV_CHECK_FATAL_MSG(batch.headroom() == kSecureDataHeaderSize,
                       "a secure batch leaves room for the data header");
    // Cleared first, so that an early return leaves a batch that reports nothing taken.
    batch.setOutcome(0, 0);
    const u32 count = batch.count();
    if (count == 0)
        return 0;
    const KeyExpectation expected{expectedKey.text(), &expectedKey};
    if (mLossGenerator) {
        // The simulated loss decides per datagram, as the single sends do.
        u32 taken = 0;
        for (; taken < count; ++taken) {
            const i64 r = send(batch.payload(taken), batch.length(taken), destination, expected,
                               minCipher, nullptr);
            if (r < 0) {
                // A failure on the first datagram is the result of the whole call. A later one
                // only ends the loop, and the datagrams before it count as taken.
                if (taken == 0)
                    return r;
                break;
            }
            // The length includes the header: a payload of 100 bytes is recorded as 118.
            batch.setSent(taken, static_cast<u32>(r));
        }
        batch.setOutcome(taken, taken == count ? 0 : errno);
        return taken;
    }

    SecureClient* client = nullptr;
    SecureConnection* connection = nullptr;
    // One lookup serves the whole batch, since all its datagrams go to the same destination.
    const i64 found = connectionFor(destination, &client, &connection);
    if (found < 0)
        return found;

    // Each payload is protected where it lies, behind its header in the slot's headroom.
    u32 sealed = 0;
    i64 failure = 0;
    for (; sealed < count; ++sealed) {
        const i64 r = seal(connection, batch.datagram(sealed), batch.payload(sealed),
                           batch.length(sealed), expected, minCipher, nullptr);
        // An empty payload, which seals to 0, ends the batch just as a failure does.
        if (r <= 0) {
            failure = r;
            break;
        }
    }
    if (sealed == 0)
        return client ? clientSendFailed(*client, connection, failure) : failure;
    // Only the sealed slots may go out; the ones behind them still hold unprotected payloads. If
    // the sixth of eight fails to seal, five are sent.
    batch.truncate(sealed);
    const i64 result = QorSocket::sendBatch(batch, destination);
    if (client && result > 0)
        countClientSends(*client, static_cast<u64>(result));
    if (client && sealed < count)
        (void)clientSendFailed(*client, connection, failure);
    return result;
}

i64 QorSocketSecure::sendTo(const u8* data, u64 length, const NetAddress& destination,
                            const std::string& expectedKeyText, u32 minCipher,
                            const u32* cipherOverride) {
    // With no bound expectation, the text is compared again on every call. KeyExpectation only
    // refers to the caller's string, which outlives this call.
    return send(data, length, destination, KeyExpectation{expectedKeyText, nullptr}, minCipher,
                cipherOverride);
}

i64 QorSocketSecure::sendTo(const u8* data, u64 length, const NetAddress& destination,
                            ExpectedPeerKey& expectedKey, u32 minCipher,
                            const u32* cipherOverride) {
    return send(data, length, destination, KeyExpectation{expectedKey.text(), &expectedKey},
                minCipher, cipherOverride);
}

// The path of every single send: finds the connection, wraps and sends, then does the client's
// bookkeeping. A server socket has no client to account for, so its failures are returned as they
// are.
i64 QorSocketSecure::send(const u8* data, u64 length, const NetAddress& destination,
                          const KeyExpectation& expected, u32 minCipher,
                          const u32* cipherOverride) {
    // An empty payload sends nothing on a plain socket either.
    if (!mSecure)
        return length > 0 ? QorSocket::sendTo(data, length, destination) : 0;

    SecureClient* client = nullptr;
    SecureConnection* connection = nullptr;
    const i64 found = connectionFor(destination, &client, &connection);
    if (found < 0)
        return found;
    u64 sentLength = 0;
    i64 result = wrapData(connection, data, length, destination, &sentLength, expected, minCipher,
                          cipherOverride);
    if (client) {
        if (result >= 0)
            countClientSends(*client, 1);
        else
            result = clientSendFailed(*client, connection, result);
    }
    if (result < 0)
        return result;
    // A sealed datagram of 118 bytes of which the socket reports 100 gives Partial. An empty
    // payload has 0 on both sides and returns 0.
    return static_cast<u64>(result) == sentLength ? result : SecureResult_Partial;
}

i64 QorSocketSecure::handleServerPacket(u8* buffer, u64 length, const NetAddress& source,
                                        std::string* peerKeyText, u32* cipher) {
    SecurePeerKeyRef peerKey;
    const i64 result = handleServerPacket(buffer, length, source, peerKey, cipher);
    // The caller's string changes only when a packet was opened; otherwise it keeps its old
    // content.
    if (peerKeyText && peerKey.text)
        *peerKeyText = *peerKey.text;
    return result;
}

i64 QorSocketSecure::handleClientPacket(u8* buffer, u64 length, const NetAddress& source,
                                        std::string* peerKeyText, u32* cipher) {
    SecurePeerKeyRef peerKey;
    const i64 result = handleClientPacket(buffer, length, source, peerKey, cipher);
    // The reference is still readable when this very packet ended the connection, because it then
    // points to mEndedPeerKeyText.
    if (peerKeyText && peerKey.text)
        *peerKeyText = *peerKey.text;
    return result;
}

i64 QorSocketSecure::handleServerPacket(u8* buffer, u64 length, const NetAddress& source,
                                        SecurePeerKeyRef& peerKey, u32* cipher) {
    peerKey = SecurePeerKeyRef{};
    if (length == 0) {
        counters().add(NetCounter_SecureBadSize);
        QV_HANDSHAKE_TRACE("[secure server packet from %s] ignored: bad packet size.",
                           source.toString().c_str());
        return 0;
    }
    SecureServer* server = mServerState.get();
    if (!server)
        return 0;
    const u8 type = buffer[0];
    if (classifyDatagram(buffer, length) == DatagramKind_SecureData) {
        SecureConnectionEntry* entry = server->findConnection(source);
        // A legacy connection takes only type 134, so a packet of type 136 from such a peer is
        // counted as an unknown connection, not as an invalid type.
        if (!entry || (entry->connection->protocolVersion() <= kSecureProtocolVersionLegacy &&
                       type != kSecureDataTypeBase)) {
            counters().add(NetCounter_SecureUnknownConnection);
            QV_HANDSHAKE_TRACE("[secure server packet from %s] ignored: unknown connection.",
                               source.toString().c_str());
            return 0;
        }
        const i64 result =
            unwrapData(entry->connection.get(), buffer, length, nullptr, &peerKey, cipher);
        // The first packet that opens with a payload confirms the connection; later ones find it
        // confirmed and skip this.
        if (result > 0 && !entry->confirmed) {
            server->confirmConnection(source, entry);
            QV_LOG_INFO("Secure server connection with %s confirmed.", source.toString().c_str());
        }
        return result;
    }
    if (type == SecureMessage_ConnectRequest || type == SecureMessage_ClientSecured) {
        handleServerHandshake(type, buffer, length, source);
        return 0;
    }
    // Handshake messages meant for a client, such as SecureMessage_Connect, are refused here too.
    counters().add(NetCounter_SecureInvalidType);
    QV_HANDSHAKE_TRACE("[secure server packet from %s] ignored: invalid message type.",
                       source.toString().c_str());
    return 0;
}

i64 QorSocketSecure::handleClientPacket(u8* buffer, u64 length, const NetAddress& source,
                                        SecurePeerKeyRef& peerKey, u32* cipher) {
    peerKey = SecurePeerKeyRef{};
    if (length == 0) {
        counters().add(NetCounter_SecureBadSize);
        QV_HANDSHAKE_TRACE("[secure client packet from %s] ignored: bad packet size.",
                           source.toString().c_str());
        return 0;
    }
    SecureClient* client = mClientState.get();
    if (!client)
        return 0;
    const u8 type = buffer[0];
    const SecureClientState state = client->connectionState();
    if (classifyDatagram(buffer, length) == DatagramKind_SecureData) {
        SecureConnection* connection = client->connection();
        // Data that arrives while the client is still negotiating is dropped here.
        if (state != SecureClientState::Connected || !connection ||
            (connection->protocolVersion() <= kSecureProtocolVersionLegacy &&
             type != kSecureDataTypeBase)) {
            counters().add(NetCounter_SecureUnknownConnection);
            QV_HANDSHAKE_TRACE("[secure client packet from %s] ignored: not connected.",
                               source.toString().c_str());
            return 0;
        }
        // Kept in locals because the reset rule below needs both values even when the caller
        // passes no cipher pointer.
        u64 sequence = 0;
        u32 packetCipher = 0;
        const i64 result =
            unwrapData(connection, buffer, length, &sequence, &peerKey, &packetCipher);
        // A reset frees the connection that the report points into.
        auto resetClient = [&] {
            // Copying the text before the reset keeps the report readable, and its serial stays
            // that of the ended connection. A packet that was not opened has no text to keep.
            if (peerKey.text) {
                mEndedPeerKeyText = *peerKey.text;
                peerKey.text = &mEndedPeerKeyText;
            }
            client->reset();
        };
        if (result > 0) {
            if (cipher)
                *cipher = packetCipher;
            // Any opened payload counts as an answer: the next send finds 0 and stamps a new quiet
            // time.
            client->setUnansweredSends(0);
            // Only an authenticated number may send the client into a new handshake: a forged
            // clear packet must not force one.
            if (sequence >= kSequenceResetPoint && packetCipher != SecureCipher_None)
                resetClient();
        } else if (result == 0 && connection->authFailures() >= kMaxAuthFailures) {
            // A connection that keeps failing authentication is given up, and the next send
            // negotiates another.
            resetClient();
        }
        // The payload remains valid after a reset, since it lies in the caller's buffer and not in
        // the connection.
        return result;
    }
    if (type == SecureMessage_VerifyCookie || type == SecureMessage_Connect ||
        type == SecureMessage_ServerSecured) {
        // Handshake messages count only while negotiating, so a late or repeated one cannot
        // disturb an established connection. The result is passed on because it may be negative,
        // as when the server refuses the client.
        if (state == SecureClientState::Negotiating)
            return handleClientHandshake(type, buffer, length, source);
        counters().add(NetCounter_HandshakeUnexpected);
        QV_HANDSHAKE_TRACE("[secure client packet from %s] ignored: not negotiating.",
                           source.toString().c_str());
        return 0;
    }
    counters().add(NetCounter_SecureInvalidType);
    QV_HANDSHAKE_TRACE("[secure client packet from %s] ignored: invalid message type.",
                       source.toString().c_str());
    return 0;
}

bool QorSocketSecure::peerState(SecurePeerState& out, const NetAddress& address) const {
    out = SecurePeerState{};
    // A plain socket answers true with state 0 for any address, even an invalid one.
    if (!mSecure)
        return true;
    if (!address.isValid())
        return false;
    if (mClientRole == kSecureRoleServer) {
        const SecureServer* server = mServerState.get();
        return server && server->describePeer(address, &out.state, &out.peerKeyText,
                                              &out.createdMicros);
    }
    const SecureClient* client = mClientState.get();
    // A client has a single peer, its fixed address, and knows nothing of others.
    if (!client || !(address == peerAddress()))
        return false;
    out.state = client->describe(&out.peerKeyText, &out.createdMicros);
    return true;
}

} // namespace vq

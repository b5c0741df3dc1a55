/*
 * Drives the client end of a signed key exchange and holds the state it needs. The SecureClient
 * methods own the current attempt, the connection and the state, while the QorSocketSecure methods
 * move them forward: startHandshake sends the first request, and the server's replies come in
 * through handleClientHandshake. Each of the three reply handlers accepts one step only, prepares
 * what the next step needs and advances the step, so cookie, connect and server secured must
 * arrive in that order. The attempt's outgoing buffer links the paths: handlers rewrite it and
 * startHandshake resends it. The connection is installed during the connect step, but the state
 * becomes Connected only after the server's finished value matches.
 */
#include "server/secure/secureclient.h"

#include <cstring>

#include "arch/clock.h"
#include "arch/log.h"
#include "server/secure/qorsocketsecure.h"

namespace vq {

// The key material is erased before its memory is released, whichever way the attempt ends: reset,
// markConnected or destruction of the client.
ClientHandshake::~ClientHandshake() {
    secureWipe(ephemeralPrivate, sizeof(ephemeralPrivate));
    secureWipe(expectedServerFinished, sizeof(expectedServerFinished));
}

// Copies kPublicPointSize bytes from identityPublicKey, so the caller must supply at least that
// many and need not keep them afterwards.
SecureClient::SecureClient(const IdentityPrivateKey& identityKey, const u8* identityPublicKey,
                           u32 minCipher)
    : mIdentityKey(identityKey), mMinCipher(minCipher),
      mLastDisconnectMicros(w4::monotonicMicros()) {
    std::memcpy(mIdentityPublicKey, identityPublicKey, kPublicPointSize);
}

SecureClient::~SecureClient() = default;

// The returned pointer stays owned by the client and dies at the next reset or markConnected. The
// attempt is built completely before it is stored, so a failure part way leaves the client
// NotConnected and a later call can try again.
ClientHandshake* SecureClient::createHandshake(CryptoPP::RandomPool& pool, u16 protocolVersion) {
    if (mState != SecureClientState::NotConnected || mHandshake || mConnection)
        return nullptr;
    auto handshake = std::make_unique<ClientHandshake>();
    handshake->protocolVersion = protocolVersion;
    try {
        u8 id[2];
        pool.GenerateBlock(id, sizeof(id));
        handshake->handshakeId = loadLe16(id);
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!generateEphemeralKeyPair(handshake->ephemeralPrivate, handshake->ephemeralPublic, pool))
        return nullptr;
    // Taken only to publish the result: the slow key generation above runs without the lock, so
    // describe on another thread does not wait for it.
    w4::MutexLock lock(mMutex);
    mHandshake = std::move(handshake);
    mState = SecureClientState::Negotiating;
    return mHandshake.get();
}

// Frees both objects, so pointers taken earlier from handshake() or connection() must not be used
// after this call. The expected server key survives and applies to later attempts too.
void SecureClient::reset() {
    w4::MutexLock lock(mMutex);
    mHandshake.reset();
    mConnection.reset();
    // Must be tested before the state is overwritten below. An attempt that fails while
    // Negotiating leaves the time of the last disconnect as it was.
    if (mState == SecureClientState::Connected)
        mLastDisconnectMicros = w4::monotonicMicros();
    mState = SecureClientState::NotConnected;
}

// Leaves the state at Negotiating, so describe does not report this connection's key until
// markConnected runs.
void SecureClient::setConnection(std::unique_ptr<SecureConnection> connection) {
    w4::MutexLock lock(mMutex);
    mConnection = std::move(connection);
}

// Frees the attempt, so a caller must be done with its handshake pointer. The count of unanswered
// sends starts again from zero, with nowMicros as the start of the quiet period.
void SecureClient::markConnected(u64 nowMicros) {
    w4::MutexLock lock(mMutex);
    mState = SecureClientState::Connected;
    mHandshake.reset();
    mQuietSinceMicros = nowMicros;
    mUnansweredSends = 0;
}

// Only clientConnect compares against this key, so it has to be set before the server's connect
// message is handled to have an effect on that attempt.
void SecureClient::setExpectedServerKey(const u8* point) {
    std::memcpy(mExpectedServerKey, point, kPublicPointSize);
    mHasExpectedServerKey = true;
}

// The two outputs are written only when connected; otherwise they keep what the caller put there,
// so initialise them first. The returned number is the SecureClientState value, read under the
// same lock as the outputs so that they agree.
u32 SecureClient::describe(std::string* keyText, u64* createdMicros) const {
    w4::MutexLock lock(mMutex);
    if (mState == SecureClientState::Connected && mConnection) {
        *keyText = mConnection->peerKeyText();
        *createdMicros = mConnection->createdMicros();
    }
    return static_cast<u32>(mState);
}

// --- The client's handshake steps. -----------------------------------------------------------

void QorSocketSecure::startHandshake(const NetAddress& server, u16 protocolVersion) {
    // Meant to be called repeatedly: without an attempt it begins one, and during an attempt it
    // does the resending and the timeout. No timer does this here, so a silent attempt expires
    // only when a call comes in.
    SecureClient* client = mClientState.get();
    if (!client)
        return;
    const SecureClientState connectionState = client->connectionState();
    // Calling this on a connected client is a fatal error; the caller has to look at the state
    // first.
    QV_CHECK_FATAL(SecureClientState::Connected != connectionState);
    const u64 now = w4::monotonicMicros();

    if (connectionState == SecureClientState::Negotiating) {
        ClientHandshake* handshake = client->handshake();
        QV_CHECK_FATAL(nullptr != handshake);
        // Measured from the last progress, not from the start of the attempt. If the request goes
        // out at 0 s and the cookie arrives at 14 s, the attempt expires at 29 s. The call that
        // finds it expired only resets; the following call begins the new attempt.
        if (now - handshake->stepStartMicros >= SecureClient::kHandshakeTimeoutMicros) {
            client->reset();
            return;
        }
        if (now - handshake->lastSendMicros < SecureClient::kResendIntervalMicros)
            return;
        handshake->lastSendMicros = now;
        // The step alone tells how many bytes of the outgoing buffer are valid, so code that
        // replaces the buffer's content must also set the matching step.
        const u64 size = handshake->step == ClientHandshake::Step_ClientSecuredSent
                             ? kClientSecuredSize
                             : kConnectRequestSize;
        // Handshake messages that fail to go are lost like any datagram: resent each second
        // until the attempt times out.
        (void)QorSocket::sendTo(handshake->outgoing, size, server);
        return;
    }

    ClientHandshake* handshake = client->createHandshake(mRandomPool, protocolVersion);
    if (!handshake)
        return;
    QV_CHECK_FATAL(SecureClientState::Negotiating == mClientState->connectionState());
    QV_LOG_DEBUG_INFO("Starting secure handshake with %s.",
                      (server.isValid() ? server : peerAddress()).toString().c_str());
    u8* request = handshake->outgoing;
    writeHandshakeHeader(request, SecureMessage_ConnectRequest, protocolVersion,
                         handshake->handshakeId);
    std::memcpy(request + kConnectRequestEphemeralOffset, handshake->ephemeralPublic,
                kPublicPointSize);
    std::memcpy(request + kConnectRequestIdentityOffset, client->identityPublicKey(),
                kPublicPointSize);
    // No cookie is known yet. clientVerifyCookie fills this field in the same buffer once the
    // server has sent one.
    std::memset(request + kConnectRequestCookieOffset, 0, kCookieSize);
    // Signed last, because the signature covers the fields written above. A later change to a
    // signed field needs a new signature.
    if (!signMessage(request + kConnectRequestSignatureOffset, client->identityKey(), request,
                     kConnectRequestSignedSize, mRandomPool)) {
        client->reset();
        return;
    }
    handshake->stepStartMicros = now;
    handshake->lastSendMicros = now;
    (void)QorSocket::sendTo(request, kConnectRequestSize, server);  // resent as above
}

i64 QorSocketSecure::handleClientHandshake(u32 type, const u8* message, u64 length,
                                           const NetAddress& source) {
    // Once markConnected has freed the attempt, late or repeated handshake messages stop here. A
    // result of 0 covers both progress and ignored messages; only a final refusal returns a
    // SecureResult value.
    SecureClient* client = mClientState.get();
    if (!client || !client->handshake())
        return 0;
    auto context = w4::ScopedLogContext::appendf(" [secure client handshake with %s]",
                                                 source.toString().c_str());
    switch (type) {
    case SecureMessage_VerifyCookie:
        return clientVerifyCookie(*client, message, length, source);
    case SecureMessage_Connect:
        return clientConnect(*client, message, length, source);
    case SecureMessage_ServerSecured:
        return clientServerSecured(*client, message, length);
    default:
        return 0;
    }
}

i64 QorSocketSecure::clientVerifyCookie(SecureClient& client, const u8* message, u64 length,
                                        const NetAddress& source) {
    QV_HANDSHAKE_TRACE("verify: received.");
    NetCounters& counted = counters();
    ClientHandshake* handshake = client.handshake();
    // A repeated cookie message finds the step already advanced and is dropped, so it cannot
    // trigger a second signing. When both size and step are wrong, the size is what gets counted.
    if (length != kVerifyCookieSize || handshake->step != ClientHandshake::Step_RequestSent) {
        counted.add(length != kVerifyCookieSize ? NetCounter_HandshakeBadSize
                                                : NetCounter_HandshakeUnexpected);
        QV_HANDSHAKE_TRACE("verify: ignored: bad packet or state.");
        return 0;
    }
    const HandshakeHeader header = readHandshakeHeader(message);
    // Comes before the version checks because those reset the client: a late reply to an earlier
    // attempt should be dropped without ending the current one.
    if (header.handshakeId != handshake->handshakeId) {
        counted.add(NetCounter_HandshakeUnknownId);
        QV_HANDSHAKE_TRACE("verify: ignored: bad handshake id.");
        return 0;
    }
    if (!isKnownSecureVersion(header.version) || header.zero != 0) {
        counted.add(NetCounter_HandshakeBadVersion);
        QV_LOG_ERROR("Incompatible security protocol version: got %u, expected %u.",
                     static_cast<unsigned>(header.version),
                     static_cast<unsigned>(kSecureProtocolVersion));
        client.reset();
        return 0;
    }
    // The server answered with another version that is also known, so the attempt starts over with
    // that one. The reset frees the handshake, hence the immediate return; the new request gets
    // its own id, keys and full timeout.
    if (header.version != handshake->protocolVersion) {
        QV_HANDSHAKE_TRACE("restarting handshake with protocol %u.",
                           static_cast<unsigned>(header.version));
        client.reset();
        startHandshake(source, header.version);
        return 0;
    }

    const u64 now = w4::monotonicMicros();
    handshake->stepStartMicros = now;
    u8* request = handshake->outgoing;
    // Only the cookie and the signature change. The id and both public keys stay as first sent,
    // and this final form of the request is what clientConnect later hashes.
    std::memcpy(request + kConnectRequestCookieOffset, message + kVerifyCookieCookieOffset,
                kCookieSize);
    if (!signMessage(request + kConnectRequestSignatureOffset, client.identityKey(), request,
                     kConnectRequestSignedSize, mRandomPool)) {
        counted.add(NetCounter_HandshakeInternalFailure);
        QV_HANDSHAKE_TRACE("verify: disconnect: failed to sign new connection request.");
        client.reset();
        return 0;
    }
    handshake->lastSendMicros = now;
    (void)QorSocket::sendTo(request, kConnectRequestSize, source);  // resent by startHandshake
    handshake->step = ClientHandshake::Step_CookieRequestSent;
    QV_HANDSHAKE_TRACE("verify: send new connection request.");
    return 0;
}

// The order of the checks decides what a bad message costs. Up to and including the signature
// check, a failure drops the message and the attempt goes on waiting; after it, a failure resets
// the client.
i64 QorSocketSecure::clientConnect(SecureClient& client, const u8* message, u64 length,
                                   const NetAddress& source) {
    QV_HANDSHAKE_TRACE("server connect: received.");
    NetCounters& counted = counters();
    ClientHandshake* handshake = client.handshake();
    if (length != kConnectSize || handshake->step != ClientHandshake::Step_CookieRequestSent) {
        counted.add(length != kConnectSize ? NetCounter_HandshakeBadSize
                                           : NetCounter_HandshakeUnexpected);
        QV_HANDSHAKE_TRACE("server connect: ignored: bad packet or state.");
        return 0;
    }
    const HandshakeHeader header = readHandshakeHeader(message);
    if (!isKnownSecureVersion(header.version) || header.zero != 0 ||
        header.handshakeId != handshake->handshakeId ||
        header.version != handshake->protocolVersion) {
        counted.add(NetCounter_HandshakeBadHeader);
        QV_HANDSHAKE_TRACE("server connect: ignored: bad header.");
        return 0;
    }
    const u16 version = header.version;
    const u8 serverCiphers = message[kConnectCipherOffset];
    // A legacy server must send a zero cipher byte, and a newer one must at least offer the
    // Aes256Gcm bit. A newer version with a zero byte is therefore dropped here, before any
    // signature work.
    if ((version == kSecureProtocolVersionLegacy && serverCiphers != 0) ||
        (version > kSecureProtocolVersionLegacy &&
         !(serverCiphers & (1u << SecureCipher_Aes256Gcm)))) {
        counted.add(NetCounter_HandshakeBadCiphers);
        QV_HANDSHAKE_TRACE("server connect: ignored: bad ciphers.");
        return 0;
    }
    const u8* serverIdentity = message + kConnectIdentityOffset;
    // The signature is verified with the key carried in the message itself, so it proves that the
    // sender holds that key, not that it is the server the owner wanted. The comparison further
    // down decides that.
    if (!verifySignature(serverIdentity, message + kConnectSignatureOffset, message,
                         kConnectSignedSize, mRandomPool)) {
        counted.add(NetCounter_HandshakeBadSignature);
        QV_HANDSHAKE_TRACE("server connect: ignored: bad signature.");
        return 0;
    }
    const u64 now = w4::monotonicMicros();
    handshake->stepStartMicros = now;

    // Skipped when the owner has set no key; the connection then takes the identity the server
    // presented.
    if (client.hasExpectedServerKey() &&
        !constantTimeEqual(serverIdentity, client.expectedServerKey(), kPublicPointSize)) {
        counted.add(NetCounter_HandshakeUnexpectedServerKey);
        QV_LOG_ERROR("Failed to create secure connection: server is untrusted since it has an "
                     "unexpected public key.");
        client.reset();
        return SecureResult_UnexpectedServerKey;
    }

    // For newer versions this is the intersection of both sides: an allowed mask of 110 and a
    // server mask of 011 leave 010. A legacy server offers no mask, so the result is 1 if the
    // client's minimum is below MinCipher_Encrypted256, and 0 otherwise. Zero means nothing in
    // common.
    u8 common;
    if (version > kSecureProtocolVersionLegacy)
        common = allowedCipherMask(client.minCipher()) & serverCiphers;
    else
        common = client.minCipher() < MinCipher_Encrypted256 && serverCiphers == 0 ? 1 : 0;
    if (common == 0) {
        counted.add(NetCounter_HandshakeNoCommonCipher);
        QV_LOG_ERROR("Failed to create secure connection: server has no compatible ciphers.");
        client.reset();
        return SecureResult_NoCompatibleCiphers;
    }

    u8 hash[kHandshakeHashSize];
    // Has to run while outgoing still holds the connect request, since the end of this method
    // overwrites that buffer with the client secured message.
    if (!computeHandshakeHash(hash, handshake->outgoing, message)) {
        counted.add(NetCounter_HandshakeInternalFailure);
        QV_HANDSHAKE_TRACE("server connect: disconnect: failed to created encrypted connection.");
        client.reset();
        return 0;
    }

    bool made = false;
    // An existing connection is never replaced. If this test or the key set-up fails, made stays
    // false and the reset below ends the attempt.
    if (client.connectionState() == SecureClientState::Negotiating &&
        handshake->step == ClientHandshake::Step_CookieRequestSent && !client.connection()) {
        auto connection = std::make_unique<SecureConnection>(
            kSecureRoleClient, message[kConnectTagOffset], serverIdentity, version, common);
        if (connection->setupKeys(handshake->ephemeralPrivate,
                                  message + kConnectEphemeralOffset, hash)) {
            // Installed before the reply is built, because the finished values and the encryption
            // below come from it. The failure paths that follow call reset, which drops it again.
            client.setConnection(std::move(connection));
            made = true;
        }
    }
    if (!made) {
        counted.add(NetCounter_HandshakeInternalFailure);
        QV_HANDSHAKE_TRACE("server connect: disconnect: failed to created encrypted connection.");
        client.reset();
        return 0;
    }
    SecureConnection* connection = client.connection();

    // The finished value goes out encrypted; the server finished value covers it in the clear.
    u8 clear[kClientSecuredSize] = {};
    writeHandshakeHeader(clear, SecureMessage_ClientSecured, version, handshake->handshakeId);
    if (!connection->clientFinished(clear + kSecuredPayloadOffset, hash)) {
        counted.add(NetCounter_HandshakeInternalFailure);
        QV_HANDSHAKE_TRACE("server connect: disconnect: failed to calculate client finish hash.");
        secureWipe(hash, sizeof(hash));
        client.reset();
        return 0;
    }
    u8 sealed[kClientSecuredSize];
    // The header travels unencrypted, and the same bytes are also given to encryptPacket. Separate
    // buffers are needed because the plain finished value in clear is still used after encryption.
    std::memcpy(sealed, clear, kHandshakeHeaderSize);
    if (!connection->encryptPacket(sealed + kSecuredPayloadOffset, kClientSecuredPayloadSize,
                                   clear + kSecuredTagOffset, nullptr, clear,
                                   kHandshakeHeaderSize, clear + kSecuredPayloadOffset,
                                   securedMessageCipher(version))) {
        counted.add(NetCounter_HandshakeInternalFailure);
        QV_HANDSHAKE_TRACE("server connect: disconnect: failed to encrypt packet.");
        secureWipe(hash, sizeof(hash));
        secureWipe(clear, sizeof(clear));
        client.reset();
        return 0;
    }
    // encryptPacket wrote the tag into clear, so it is copied over for sending. It stays in clear
    // as well, since serverFinished covers that whole buffer, tag included; encryption therefore
    // has to come first.
    std::memcpy(sealed + kSecuredTagOffset, clear + kSecuredTagOffset, kSecureTagSize);
    const bool finished = connection->serverFinished(handshake->expectedServerFinished, hash,
                                                     clear, sizeof(clear));
    secureWipe(hash, sizeof(hash));
    secureWipe(clear, sizeof(clear));
    if (!finished) {
        counted.add(NetCounter_HandshakeInternalFailure);
        QV_HANDSHAKE_TRACE("server connect: disconnect: failed to calculate server finish hash.");
        client.reset();
        return 0;
    }

    handshake->lastSendMicros = now;
    (void)QorSocket::sendTo(sealed, sizeof(sealed), source);  // resent by startHandshake
    handshake->step = ClientHandshake::Step_ClientSecuredSent;
    // Keeps the encrypted bytes, so a resend repeats the identical message instead of encrypting
    // again. This goes with the step set above, which makes startHandshake send kClientSecuredSize
    // bytes.
    std::memcpy(handshake->outgoing, sealed, sizeof(sealed));
    QV_HANDSHAKE_TRACE("server connect: sent client secured.");
    return 0;
}

// Takes no source address because nothing is sent back. A message that fails to decrypt or carries
// a wrong finished value is ignored without a reset, so a good one can still complete the attempt.
i64 QorSocketSecure::clientServerSecured(SecureClient& client, const u8* message, u64 length) {
    QV_HANDSHAKE_TRACE("server secured: received.");
    NetCounters& counted = counters();
    ClientHandshake* handshake = client.handshake();
    if (length != kServerSecuredSize ||
        handshake->step != ClientHandshake::Step_ClientSecuredSent) {
        counted.add(length != kServerSecuredSize ? NetCounter_HandshakeBadSize
                                                 : NetCounter_HandshakeUnexpected);
        QV_HANDSHAKE_TRACE("server secured: ignored: bad packet or state.");
        return 0;
    }
    const HandshakeHeader header = readHandshakeHeader(message);
    if (!isKnownSecureVersion(header.version) || header.zero != 0 ||
        header.handshakeId != handshake->handshakeId ||
        header.version != handshake->protocolVersion) {
        counted.add(NetCounter_HandshakeBadHeader);
        QV_HANDSHAKE_TRACE("server secured: ignored: bad header.");
        return 0;
    }
    SecureConnection* connection = client.connection();
    if (!connection) {
        counted.add(NetCounter_HandshakeInternalFailure);
        QV_LOG_DEBUG_ERROR("Internal error: invalid encrypted connection.");
        client.reset();
        return 0;
    }

    u8 received[kServerSecuredSize];
    // Decryption works in place on this copy, leaving the caller's message untouched while its
    // header and tag are read from it.
    std::memcpy(received, message, sizeof(received));
    if (!connection->decryptPacket(received + kSecuredPayloadOffset, kServerSecuredPayloadSize,
                                   message + kSecuredTagOffset, 0, message, kHandshakeHeaderSize,
                                   received + kSecuredPayloadOffset, nullptr,
                                   securedMessageCipher(header.version))) {
        counted.add(NetCounter_HandshakeDecryptFailed);
        QV_HANDSHAKE_TRACE("server secured: ignored: failed to decrypt.");
        return 0;
    }
    const bool finishedOk = constantTimeEqual(received + kSecuredPayloadOffset,
                                              handshake->expectedServerFinished, kFinishedSize);
    // Read before the buffer is wiped, but acted on only after the finished value has matched, so
    // a refusal counts only when it comes with the right finished value.
    const bool rejected = received[kServerSecuredRejectedOffset] == 1;
    secureWipe(received, sizeof(received));
    if (!finishedOk) {
        counted.add(NetCounter_HandshakeBadFinished);
        QV_HANDSHAKE_TRACE("server secured: ignored: bad packet or wrong 'server finished' hash.");
        return 0;
    }
    const u64 now = w4::monotonicMicros();
    // From here on handshake may be used only until reset or markConnected below, as both free it.
    handshake->stepStartMicros = now;
    if (rejected) {
        counted.add(NetCounter_HandshakeRefusedByServer);
        QV_LOG_WARNING("Server rejected the secure connection.");
        client.reset();
        return SecureResult_CredentialsRefused;
    }

    QV_LOG_INFO("Connection established: server public key [%s]; Protocol version: %u; "
                "Ciphers: %u",
                connection->peerKeyText().c_str(),
                static_cast<unsigned>(connection->protocolVersion()),
                static_cast<unsigned>(connection->cipherMask()));
    if (client.connectionState() == SecureClientState::Negotiating &&
        handshake->step == ClientHandshake::Step_ClientSecuredSent && client.connection()) {
        // Attached only now, so the handshake methods do their own counting up to this point and
        // the connection gets the same counters record for what follows.
        client.connection()->setCounters(&counted);
        client.markConnected(now);
    } else
        client.reset();
    return 0;
}

} // namespace vq

/*
 * Runs the server's side of the secure handshake and keeps its state: cookie secrets, pending
 * handshakes, established connections and authorized client keys. A first connect request is
 * answered with a cookie computed from the request and its source address, and creates no entry. A
 * second one with a good cookie and signature creates a pending entry with an ephemeral key and a
 * signed reply. The client secured message derives the session keys from that entry, settles
 * acceptance and puts an accepted connection into the table. The pending entry outlives that step,
 * so a repeated message can be answered again.
 */
#include "server/secure/secureserver.h"

#include <cstring>

#include <crypto++/hmac.h>
#include <crypto++/sha.h>

#include "arch/clock.h"
#include "arch/log.h"
#include "server/secure/qorsocketsecure.h"

namespace vq {

// Erasing an entry from the pending table is therefore enough to clear its ephemeral private key;
// the code that erases needs no wipe of its own.
PendingConnection::~PendingConnection() {
    secureWipe(ephemeralPrivate, sizeof(ephemeralPrivate));
}

// The public point is copied, so the caller's 133 bytes need not outlive the call. It must belong
// to identityKey: clients receive this point in the connect message and check the signature
// against it.
SecureServer::SecureServer(const IdentityPrivateKey& identityKey, const u8* identityPublicKey,
                           u32 minCipher)
    : mIdentityKey(identityKey), mMinCipher(minCipher) {
    std::memcpy(mIdentityPublicKey, identityPublicKey, kPublicPointSize);
}

SecureServer::~SecureServer() {
    for (CookieSecret& cookie : mCookieSecrets)
        secureWipe(cookie.secret, sizeof(cookie.secret));
}

bool SecureServer::PointLess::operator()(const std::array<u8, kPublicPointSize>& a,
                                         const std::array<u8, kPublicPointSize>& b) const {
    // Orders keys by their raw bytes, so two keys count as equal only when all 133 bytes match.
    return std::memcmp(a.data(), b.data(), kPublicPointSize) < 0;
}

// --- Cookies. --------------------------------------------------------------------------------

const SecureServer::CookieSecret* SecureServer::cookieAt(size_t fromNewest) const {
    // Slots that were never filled are out of reach here, so a secret that was not generated is
    // not used for a cookie.
    if (fromNewest >= mCookieCount)
        return nullptr;
    // mCookieNext is the slot written next, so the newest is one behind it. With 3 slots and
    // mCookieNext at 1, fromNewest 0 gives (1 + 3 - 1 - 0) % 3 = 0 and fromNewest 1 gives (1 + 3 -
    // 1 - 1) % 3 = 2. Adding the slot count first keeps the unsigned sum from going below zero.
    const size_t slot = (mCookieNext + kCookieSecretCount - 1 - fromNewest) % kCookieSecretCount;
    return &mCookieSecrets[slot];
}

bool SecureServer::computeCookie(u8* out, const u8* secret, const u8* request,
                                 const NetAddress& peer, const char** failure) {
    // The source address is covered so that a cookie is only good from where it was sent to.
    u8 source[6] = {};
    // Address and port are taken as stored, in network byte order: 4 + 2 bytes. An invalid peer
    // leaves the six bytes zero.
    if (peer.isValid()) {
        std::memcpy(source, &peer.sockAddrIn().sin_addr.s_addr, 4);
        std::memcpy(source + 4, &peer.sockAddrIn().sin_port, 2);
    }
    try {
        CryptoPP::HMAC<CryptoPP::SHA256> mac(secret, kCookieSecretSize);
        // Together the two updates cover bytes 0 to 271: header, ephemeral point and identity
        // point. The cookie field and the signature after it must stay out, because they differ
        // between the client's first and second request. Everything covered, the handshake id
        // included, has to be the same in both or the cookie will not match.
        mac.Update(request, kHandshakeHeaderSize);
        mac.Update(request + kHandshakeHeaderSize,
                   kConnectRequestCookieOffset - kHandshakeHeaderSize);
        mac.Update(source, sizeof(source));
        mac.Final(out);
        return true;
    } catch (const std::exception& e) {
        *failure = e.what();
        return false;
    }
}

bool SecureServer::generateCookie(u8* out, const u8* request, const NetAddress& peer,
                                  CryptoPP::RandomPool& pool) {
    const u64 now = w4::monotonicMicros();
    const char* failure = "";
    const CookieSecret* newest = cookieAt(0);
    // One secret serves all cookies until it is older than the refresh time. The first call finds
    // no secret and makes one.
    if (!newest || now - newest->createdMicros > kCookieRefreshMicros) {
        u8 fresh[kCookieSecretSize];
        try {
            // Random bytes go to a local buffer first, so a generator that throws leaves the slot
            // and the ring's counters unchanged.
            pool.GenerateBlock(fresh, sizeof(fresh));
        } catch (const std::exception& e) {
            secureWipe(fresh, sizeof(fresh));
            QV_LOG_ERROR("Failed to generate verify cookie: %s", e.what());
            return false;
        }
        CookieSecret& slot = mCookieSecrets[mCookieNext];
        std::memcpy(slot.secret, fresh, sizeof(fresh));
        secureWipe(fresh, sizeof(fresh));
        slot.createdMicros = now;
        // Once the ring is full, this overwrites the oldest secret, and cookies made with that one
        // no longer verify.
        mCookieNext = (mCookieNext + 1) % kCookieSecretCount;
        if (mCookieCount < kCookieSecretCount)
            ++mCookieCount;
        newest = &slot;
    }
    if (!computeCookie(out, newest->secret, request, peer, &failure)) {
        QV_LOG_ERROR("Failed to generate verify cookie: %s", failure);
        return false;
    }
    return true;
}

bool SecureServer::verifyCookie(const u8* cookie, const u8* request, const NetAddress& peer) {
    const u64 now = w4::monotonicMicros();
    const char* failure = "";
    for (size_t i = 0; i < mCookieCount; ++i) {
        const CookieSecret* entry = cookieAt(i);
        // Entries are visited from newest to oldest, so the first one past its lifetime means that
        // the rest are too old as well.
        if (now - entry->createdMicros > kCookieLifetimeMicros)
            return false;
        u8 expected[kCookieSize];
        const bool made = computeCookie(expected, entry->secret, request, peer, &failure);
        // The comparison takes the same time wherever the first difference is, so timing does not
        // tell a sender how many leading bytes were right.
        const bool match = made && constantTimeEqual(expected, cookie, kCookieSize);
        secureWipe(expected, sizeof(expected));
        if (match)
            return true;
    }
    return false;
}

// --- Tables. ---------------------------------------------------------------------------------

PendingConnection* SecureServer::createPendingConnection(const NetAddress& peer,
                                                         const u8* request,
                                                         CryptoPP::RandomPool& pool,
                                                         bool* evicted) {
    if (evicted)
        *evicted = false;
    // The peer's address is the key of the table, so an unset address cannot have an entry.
    if (!peer.isValid())
        return nullptr;
    PendingConnection* pending;
    {
        w4::MutexLock lock(mMutex);
        // A peer has at most one pending handshake, and a new one replaces the old. Pointers to
        // the old entry end here, and request must not point into it. Erasing before the size
        // check also means that a peer replacing its own entry does not push out another peer's.
        mPendingConnections.erase(peer);
        // At the limit the entry with the smallest creation time makes room, found by a scan of
        // the whole table. The empty() test keeps a limit of 0 from erasing out of an empty table;
        // the new entry is then still added.
        if (!mPendingConnections.empty() && mPendingConnections.size() >= mPendingLimit) {
            auto oldest = mPendingConnections.begin();
            for (auto it = mPendingConnections.begin(); it != mPendingConnections.end(); ++it) {
                if (it->second.createdMicros < oldest->second.createdMicros)
                    oldest = it;
            }
            mPendingConnections.erase(oldest);
            if (evicted)
                *evicted = true;
        }
        pending = &mPendingConnections.try_emplace(peer).first->second;
        std::memcpy(pending->request, request, kConnectRequestSize);
        pending->createdMicros = w4::monotonicMicros();
    }
    // Key generation is slow, so it runs after the mutex is released. The entry is already in the
    // table by then, which is why a failure has to erase it again.
    bool ok;
    try {
        pool.GenerateBlock(&pending->connectionTag, 1);
        ok = generateEphemeralKeyPair(pending->ephemeralPrivate, pending->ephemeralPublic, pool);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        erasePendingConnection(peer);
        return nullptr;
    }
    return pending;
}

PendingConnection* SecureServer::findPendingConnection(const NetAddress& peer) {
    if (!peer.isValid())
        return nullptr;
    w4::MutexLock lock(mMutex);
    auto it = mPendingConnections.find(peer);
    if (it == mPendingConnections.end())
        return nullptr;
    // Expired entries are removed when they are looked up, not by a timer. One that nobody asks
    // for stays until it is replaced, evicted or erased.
    if (w4::monotonicMicros() - it->second.createdMicros > kPendingLifetimeMicros) {
        mPendingConnections.erase(it);
        return nullptr;
    }
    // The pointer is used after the lock is gone, so it holds only until the peer's entry is
    // erased or replaced.
    return &it->second;
}

void SecureServer::erasePendingConnection(const NetAddress& peer) {
    if (!peer.isValid())
        return;
    w4::MutexLock lock(mMutex);
    mPendingConnections.erase(peer);
}

void SecureServer::setPendingState(PendingConnection* pending, u32 state) {
    // describePeer() reads the state under the same mutex, so changes to it go through here
    // instead of being written directly.
    w4::MutexLock lock(mMutex);
    pending->state = state;
}

SecureConnectionEntry* SecureServer::findConnection(const NetAddress& peer) {
    if (!peer.isValid())
        return nullptr;
    // The entry returned is good until insertConnection() replaces the peer's connection.
    auto it = mConnections.find(peer);
    return it == mConnections.end() ? nullptr : &it->second;
}

bool SecureServer::insertConnection(const NetAddress& peer,
                                    std::unique_ptr<SecureConnection> connection,
                                    u16 handshakeId) {
    if (!peer.isValid() || !connection)
        return false;
    w4::MutexLock lock(mMutex);
    // A new handshake from the same address takes the place of the old connection, which is
    // destroyed here along with its entry.
    mConnections.erase(peer);
    auto [it, inserted] = mConnections.try_emplace(peer);
    if (!inserted)
        return false;
    it->second.connection = std::move(connection);
    it->second.handshakeId = handshakeId;
    // Starts unconfirmed: the client may not have received the server's last message yet, so the
    // pending entry is kept until confirmConnection().
    it->second.confirmed = false;
    return true;
}

void SecureServer::confirmConnection(const NetAddress& peer, SecureConnectionEntry* entry) {
    w4::MutexLock lock(mMutex);
    entry->confirmed = true;
    auto it = mPendingConnections.find(peer);
    // The ids are compared because the peer may already have begun another handshake. With the
    // connection at id 7 and the pending entry at id 9, the pending entry stays.
    if (it != mPendingConnections.end() && it->second.handshakeId() == entry->handshakeId)
        mPendingConnections.erase(it);
}

size_t SecureServer::pendingCount() const {
    w4::MutexLock lock(mMutex);
    return mPendingConnections.size();
}

size_t SecureServer::connectionCount() const {
    w4::MutexLock lock(mMutex);
    return mConnections.size();
}

bool SecureServer::describePeer(const NetAddress& peer, u32* state, std::string* keyText,
                                u64* createdMicros) const {
    if (!peer.isValid())
        return false;
    w4::MutexLock lock(mMutex);
    // An established connection takes precedence over a handshake running at the same time from
    // the same address.
    auto established = mConnections.find(peer);
    if (established != mConnections.end()) {
        *state = static_cast<u32>(SecureClientState::Connected);
        *keyText = established->second.connection->peerKeyText();
        *createdMicros = established->second.connection->createdMicros();
        return true;
    }
    // An expired entry is reported as absent but not erased, since this method is const. For a
    // pending peer only the state is written: keyText and createdMicros keep the caller's values.
    // A refused handshake shows as NotConnected, yet the result is true.
    auto pending = mPendingConnections.find(peer);
    if (pending == mPendingConnections.end() ||
        w4::monotonicMicros() - pending->second.createdMicros > kPendingLifetimeMicros)
        return false;
    *state = pending->second.state == PendingConnection::State_Waiting
                 ? static_cast<u32>(SecureClientState::Negotiating)
                 : static_cast<u32>(SecureClientState::NotConnected);
    return true;
}

// --- Authorized clients. ---------------------------------------------------------------------

bool SecureServer::addAuthorizedClient(const u8* point) {
    std::array<u8, kPublicPointSize> key;
    std::memcpy(key.data(), point, kPublicPointSize);
    w4::MutexLock lock(mMutex);
    // Adding a key twice changes nothing and still returns true. The point is stored as given,
    // without a check that it is a valid key.
    mAuthorizedClients.insert(key);
    return true;
}

bool SecureServer::removeAuthorizedClient(const u8* point) {
    std::array<u8, kPublicPointSize> key;
    std::memcpy(key.data(), point, kPublicPointSize);
    w4::MutexLock lock(mMutex);
    // Returns true even if the key was not in the set. Connections already established are not
    // ended here, because the list is consulted when a handshake is decided.
    mAuthorizedClients.erase(key);
    return true;
}

bool SecureServer::isAuthorizedClient(const u8* point) const {
    std::array<u8, kPublicPointSize> key;
    std::memcpy(key.data(), point, kPublicPointSize);
    w4::MutexLock lock(mMutex);
    return mAuthorizedClients.count(key) != 0;
}

// --- The server's handshake steps. -----------------------------------------------------------

void QorSocketSecure::handleServerHandshake(u32 type, const u8* message, u64 length,
                                            const NetAddress& peer) {
    SecureServer* server = mServerState.get();
    // Without server state the message is dropped. Of the handshake types only the two that a
    // client sends are acted on; others end here without a count.
    if (!server)
        return;
    auto context = w4::ScopedLogContext::appendf(" [secure server handshake with %s]",
                                                 peer.toString().c_str());
    if (type == SecureMessage_ConnectRequest)
        serverConnectRequest(*server, message, length, peer);
    else if (type == SecureMessage_ClientSecured)
        serverClientSecured(*server, message, length, peer);
}

void QorSocketSecure::serverConnectRequest(SecureServer& server, const u8* message, u64 length,
                                           const NetAddress& peer) {
    NetCounters& counted = counters();
    if (length != kConnectRequestSize) {
        counted.add(NetCounter_HandshakeBadSize);
        QV_HANDSHAKE_TRACE("client connect: ignored: bad packet size.");
        return;
    }
    QV_HANDSHAKE_TRACE("client connect: request received.");
    const HandshakeHeader header = readHandshakeHeader(message);

    // An empty cookie marks the first request. This stage verifies no signature and stores nothing
    // for the peer, so requests with forged source addresses cost little. The 38-byte reply is
    // also much smaller than the 436-byte request.
    if (isCookieEmpty(message)) {
        // A late copy of the first request of a handshake that already has its pending entry.
        PendingConnection* pending = server.findPendingConnection(peer);
        if (pending && pending->handshakeId() == header.handshakeId) {
            counted.add(NetCounter_HandshakeLateCopy);
            return;
        }
        // An unknown version is answered with version 2 in the header, while a known one is
        // echoed. The handshake id is echoed so that the client can match the reply to its
        // attempt.
        u8 reply[kVerifyCookieSize];
        writeHandshakeHeader(reply, SecureMessage_VerifyCookie,
                             isKnownSecureVersion(header.version) ? header.version
                                                                  : kSecureProtocolVersion,
                             header.handshakeId);
        if (!server.generateCookie(reply + kVerifyCookieCookieOffset, message, peer,
                                   mRandomPool)) {
            counted.add(NetCounter_HandshakeInternalFailure);
            return;
        }
        // A reply that fails to go is lost like any datagram: the client's resend asks again.
        (void)QorSocket::sendTo(reply, sizeof(reply), peer);
        QV_HANDSHAKE_TRACE("client connect: responded with verify cookie.");
        return;
    }

    if (!isKnownSecureVersion(header.version) || header.zero != 0) {
        counted.add(NetCounter_HandshakeBadHeader);
        QV_HANDSHAKE_TRACE("client connect: ignored: bad header.");
        return;
    }
    // The cookie comes before the signature because one HMAC per live secret is far cheaper than
    // an ECDSA verification. Only senders that can receive at their stated address get past this
    // point.
    if (!server.verifyCookie(message + kConnectRequestCookieOffset, message, peer)) {
        counted.add(NetCounter_HandshakeBadCookie);
        QV_HANDSHAKE_TRACE("client connect: ignored: bad cookie.");
        return;
    }
    // The signature covers bytes 0 to 303, cookie included, and is checked with the identity point
    // carried in the same message. It proves possession of that key; whether the key is authorized
    // is decided in serverClientSecured().
    if (!verifySignature(message + kConnectRequestIdentityOffset,
                         message + kConnectRequestSignatureOffset, message,
                         kConnectRequestSignedSize, mRandomPool)) {
        counted.add(NetCounter_HandshakeBadSignature);
        QV_HANDSHAKE_TRACE("client connect: ignored: bad signature.");
        return;
    }
    const SecureConnectionEntry* established = server.findConnection(peer);
    // A delayed copy of the request that led to the current connection must not start a new
    // handshake. A different id means a new attempt and passes.
    if (established && established->handshakeId == header.handshakeId) {
        counted.add(NetCounter_HandshakeReplay);
        QV_HANDSHAKE_TRACE("client connect: ignored: replay.");
        return;
    }

    PendingConnection* pending = server.findPendingConnection(peer);
    // An exact copy of the stored request gets the stored response again, with no new keys or
    // signature. That matters because a client that already holds the first response would
    // otherwise compute a different handshake hash. Any difference, even in the signature alone,
    // starts over with a new entry.
    if (!pending || !constantTimeEqual(pending->request, message, kConnectRequestSize)) {
        QV_HANDSHAKE_TRACE("client connect: starting new pending connection.");
        bool evicted = false;
        pending = server.createPendingConnection(peer, message, mRandomPool, &evicted);
        if (evicted)
            counted.add(NetCounter_HandshakePendingEvicted);
        if (!pending) {
            counted.add(NetCounter_HandshakeInternalFailure);
            QV_HANDSHAKE_TRACE("client connect: failed to create pending connection.");
            return;
        }
        u8* response = pending->response;
        writeHandshakeHeader(response, SecureMessage_Connect, header.version, header.handshakeId);
        // Version 1 carries no cipher list, so its byte is 0; from version 2 on it tells the
        // client which ciphers the minimum allows.
        response[kConnectCipherOffset] =
            header.version > kSecureProtocolVersionLegacy ? allowedCipherMask(server.minCipher())
                                                          : 0;
        std::memcpy(response + kConnectEphemeralOffset, pending->ephemeralPublic,
                    kPublicPointSize);
        std::memcpy(response + kConnectIdentityOffset, server.identityPublicKey(),
                    kPublicPointSize);
        response[kConnectTagOffset] = pending->connectionTag;
        // The fields up to byte 273 must be complete before signing. The hash comes last because
        // it covers the whole 406-byte response, signature included.
        if (!signMessage(response + kConnectSignatureOffset, server.identityKey(), response,
                         kConnectSignedSize, mRandomPool) ||
            !computeHandshakeHash(pending->handshakeHash, pending->request, response)) {
            counted.add(NetCounter_HandshakeInternalFailure);
            QV_HANDSHAKE_TRACE("client connect: failed to sign packet: terminating connection.");
            // An entry without a finished response must not stay, or a resent request would match
            // it and be answered with incomplete bytes.
            server.erasePendingConnection(peer);
            return;
        }
    }
    (void)QorSocket::sendTo(pending->response, kConnectSize, peer);  // as above
    QV_HANDSHAKE_TRACE("client connect: responded with connect packet.");
}

void QorSocketSecure::serverClientSecured(SecureServer& server, const u8* message, u64 length,
                                          const NetAddress& peer) {
    NetCounters& counted = counters();
    if (length != kClientSecuredSize) {
        counted.add(NetCounter_HandshakeBadSize);
        return;
    }
    QV_HANDSHAKE_TRACE("client secured: received.");
    const HandshakeHeader header = readHandshakeHeader(message);
    if (!isKnownSecureVersion(header.version) || header.zero != 0) {
        counted.add(NetCounter_HandshakeBadHeader);
        QV_HANDSHAKE_TRACE("client connect: ignored: bad header.");
        return;
    }
    PendingConnection* pending = server.findPendingConnection(peer);
    // The id has to match because a newer handshake may have replaced the entry; a message from
    // the older attempt would fail against the new keys anyway.
    if (!pending || pending->handshakeId() != header.handshakeId) {
        counted.add(NetCounter_HandshakeUnknownId);
        QV_HANDSHAKE_TRACE("client connect: ignored: no such pending connection.");
        return;
    }
    const u16 version = pending->protocolVersion();
    // The version is fixed by the signed connect request. Taking it from this header, which
    // arrives unsigned, would let it choose the cipher of the secured messages.
    if (header.version != version) {
        counted.add(NetCounter_HandshakeVersionChanged);
        QV_HANDSHAKE_TRACE("Server: client connect: ignored: protocol version changed.");
        return;
    }

    const u8* clientIdentity = pending->request + kConnectRequestIdentityOffset;
    // The mask is worked out the same way as for the connect message, except that version 1 uses
    // the fixed mask 1 where the message carries 0.
    const u8 mask = version > kSecureProtocolVersionLegacy ? allowedCipherMask(server.minCipher())
                                                           : u8{1};
    auto connection = std::make_unique<SecureConnection>(
        kSecureRoleServer, pending->connectionTag, clientIdentity, version, mask);
    // The stored ephemeral key, request and hash are all inputs of the key setup, so a repeated
    // client message can be processed from the pending entry alone.
    if (!connection->setupKeys(pending->ephemeralPrivate,
                               pending->request + kConnectRequestEphemeralOffset,
                               pending->handshakeHash)) {
        counted.add(NetCounter_HandshakeInternalFailure);
        QV_HANDSHAKE_TRACE("client connect: ignored: failed to create secure connection.");
        return;
    }

    const u32 cipher = securedMessageCipher(version);
    // Decryption works in place, so it runs on a copy and the caller's datagram stays as received.
    u8 received[kClientSecuredSize];
    std::memcpy(received, message, sizeof(received));
    u8 tag[kSecureTagSize];
    std::memcpy(tag, received + kSecuredTagOffset, sizeof(tag));
    if (!connection->decryptPacket(received + kSecuredPayloadOffset, kClientSecuredPayloadSize,
                                   tag, 0, received, kHandshakeHeaderSize,
                                   received + kSecuredPayloadOffset, nullptr, cipher)) {
        counted.add(NetCounter_HandshakeDecryptFailed);
        QV_HANDSHAKE_TRACE("client connect: ignored: failed to decrypt payload.");
        return;
    }
    u8 expected[kFinishedSize];
    // The finished value shows that the client computed the same handshake hash, and so saw the
    // same request and connect messages as the server.
    const bool finishedOk =
        connection->clientFinished(expected, pending->handshakeHash) &&
        constantTimeEqual(expected, received + kSecuredPayloadOffset, kFinishedSize);
    secureWipe(expected, sizeof(expected));
    if (!finishedOk) {
        counted.add(NetCounter_HandshakeBadFinished);
        QV_HANDSHAKE_TRACE("client connect: ignored: bad finished hash.");
        return;
    }

    u8 reply[kServerSecuredSize] = {};
    // By now received holds the payload in decrypted form, and it is this form that enters the
    // server's finished value. Moving this call before the decryption would change the result. The
    // 64 bytes land at offsets 18 to 81, just before the rejected flag at 82.
    if (!connection->serverFinished(reply + kSecuredPayloadOffset, pending->handshakeHash,
                                    received, sizeof(received))) {
        counted.add(NetCounter_HandshakeInternalFailure);
        QV_HANDSHAKE_TRACE("client connect: ignored: failed to create server finished hash.");
        return;
    }

    // The decision is made once; repeats of the message get the same answer.
    if (pending->state == PendingConnection::State_Waiting) {
        // A minimum above 128-bit encryption cannot be met under version 1, so such a client is
        // refused whatever its key. Otherwise the authorized list counts only when the server is
        // restricted to it.
        const bool incompatible =
            server.minCipher() > MinCipher_Encrypted128 && version <= kSecureProtocolVersionLegacy;
        pending->accepted = !incompatible && (!server.onlyAuthorizedClients() ||
                                              server.isAuthorizedClient(clientIdentity));
        if (incompatible)
            counted.add(NetCounter_HandshakeVersionRefused);
        else if (!pending->accepted)
            counted.add(NetCounter_HandshakeUnauthorizedKey);
    }

    writeHandshakeHeader(reply, SecureMessage_ServerSecured, version, header.handshakeId);
    // Flag and padding belong to the encrypted payload, bytes 18 to 83, so they must be set before
    // encryptPacket().
    reply[kServerSecuredRejectedOffset] = pending->accepted ? 0 : 1;
    reply[kServerSecuredRejectedOffset + 1] = 0;
    // The additional data is passed from a separate copy of the header, apart from the buffer that
    // is being encrypted.
    u8 header6[kHandshakeHeaderSize];
    std::memcpy(header6, reply, sizeof(header6));
    if (!connection->encryptPacket(reply + kSecuredPayloadOffset, kServerSecuredPayloadSize,
                                   reply + kSecuredTagOffset, nullptr, header6,
                                   sizeof(header6), reply + kSecuredPayloadOffset, cipher)) {
        counted.add(NetCounter_HandshakeInternalFailure);
        QV_HANDSHAKE_TRACE("client connect: ignored: failed to encrypt response payload.");
        return;
    }

    // The state moves on only after the reply is ready. A failure above leaves it waiting, so the
    // client's next copy runs through the decision again. For a repeat after the decision, this
    // block is skipped and the connection built above is simply dropped.
    if (pending->state == PendingConnection::State_Waiting) {
        // The key text and the cipher mask are fetched before the connection is moved into the
        // table, since the local pointer is empty afterwards and the log lines still need them.
        std::string clientKeyText = connection->peerKeyText();
        if (!pending->accepted) {
            // A refused client still gets the reply below, with the flag set, so it learns of the
            // refusal instead of resending until it gives up.
            server.setPendingState(pending, PendingConnection::State_Refused);
            QV_LOG_INFO("Connection rejected: unauthorized public key [%s]",
                        clientKeyText.c_str());
        } else {
            const unsigned ciphers = connection->cipherMask();
            connection->setCounters(&counted);
            // The connection is in the table before the reply goes out, so data the client sends
            // right after receiving it finds its connection.
            if (!server.insertConnection(peer, std::move(connection), header.handshakeId)) {
                counted.add(NetCounter_HandshakeInternalFailure);
                QV_HANDSHAKE_TRACE("client connect: ignored: failed to setup secure connection.");
                return;
            }
            server.setPendingState(pending, PendingConnection::State_Established);
            QV_LOG_INFO("Connection established: public key [%s]; Protocol: %u; Ciphers: %u",
                        clientKeyText.c_str(), static_cast<unsigned>(version), ciphers);
        }
    }
    (void)QorSocket::sendTo(reply, sizeof(reply), peer);  // as above
}

} // namespace vq

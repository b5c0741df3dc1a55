/*
 * Moves whole messages over one connection. The current mode picks the native or the WebSocket
 * codec, and the codec calls back into sendRaw and recvRaw, which use TLS when mSsl is set and the
 * plain socket otherwise. attach settles through mContext whether the connection is to be
 * encrypted, and Establish acts on that before bytes may flow. On a native connection
 * receiveMessage reads the tag first and chooses between a frame and an upgrade; a successful
 * upgrade switches mMode for both directions.
 */
#include "apisocket/src/apisocket.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "apisocket/src/websocketupgrade.h"
#include "arch/log.h"

namespace vq {

namespace {

// Bytes already read from a stream, served again before the stream's own.
class PrefixedStream : public APIByteStream {
public:
    // Keeps the pointer and copies nothing, so the prefix bytes must outlive the stream;
    // receiveBounded passes a local array that does.
    PrefixedStream(APIByteStream& next, const char* prefix, size_t size)
        : mNext(next), mPrefix(prefix), mLeft(size) {}

    bool sendRaw(const void* data, i64 length) override { return mNext.sendRaw(data, length); }
    bool recvRaw(void* buffer, i64 length) override {
        if (length < 0)
            return false;
        // With 8 bytes left, a request for 4 is served from the prefix alone, while one for 20
        // takes those 8 and reads 12 from the next stream.
        const size_t fromPrefix = std::min(mLeft, static_cast<size_t>(length));
        std::memcpy(buffer, mPrefix, fromPrefix);
        mPrefix += fromPrefix;
        mLeft -= fromPrefix;
        const i64 rest = length - static_cast<i64>(fromPrefix);
        return rest == 0 || mNext.recvRaw(static_cast<char*>(buffer) + fromPrefix, rest);
    }

private:
    APIByteStream& mNext;
    const char* mPrefix;
    size_t mLeft;
};

// A stream socket of the local domain (a socketpair a parent process hands down).
bool isLocalStreamSocket(SocketHandle handle) {
    int domain = 0, type = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(handle, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0)
        return false;
    length = sizeof type;
    return ::getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && domain == AF_UNIX &&
           type == SOCK_STREAM;
}

} // namespace

APISocket::~APISocket() { shutdown(); }

bool APISocket::attach(Socket& connected, std::shared_ptr<APISecurityContext> context,
                       bool secureLoopback) {
    // Runs before any check, so even a failed attach ends the connection held until now.
    shutdown();
    NetAddress peer;
    if (!connected.isValid())
        return false;
    if (!connected.peerAddress(&peer) || !peer.isValid()) {
        // A local-domain pair never leaves the machine: its peer counts as 127.0.0.1.
        if (!isLocalStreamSocket(connected.handle()))
            return false;
        peer = NetAddress(0x7f000001u, 0);
    }
    takeHandle(connected);
    mPeer = peer;
    // A null mContext is what marks the connection as plain from here on; shutdown() above has
    // already cleared it, so skipping the assignment is enough. A socketpair peer falls under the
    // same loopback rule.
    if (!(peer.isLoopback() && !secureLoopback))
        mContext = std::move(context);
    return true;
}

void APISocket::takeHandle(Socket& other) {
    mSocket.close();
    mSocket = std::move(other);
}

bool APISocket::Establish(const char* plainTag, const char* compressedTag, bool skipVerification,
                          std::string* errorText, bool logHandshakeErrors) {
    if (errorText != nullptr)
        *errorText = "Failed to establish secure connection.";
    if (plainTag == nullptr || compressedTag == nullptr ||
        std::strlen(plainTag) != API_FRAME_TAG_SIZE ||
        std::strlen(compressedTag) != API_FRAME_TAG_SIZE) {
        QV_LOG_ERROR("Invalid header magic number");
        return false;
    }
    if (!mSocket.isValid())
        return false;
    // The pointers are kept, not the characters, so both strings must live as long as the
    // connection uses them.
    mPlainTag = plainTag;
    mCompressedTag = compressedTag;
    if (mContext == nullptr) {
        if (errorText != nullptr)
            errorText->clear();
        return true;
    }
    if (mSsl != nullptr)
        return false;
    mSsl = APISecurityContext::createSsl(mContext, mSocket.handle(), mPeer, logHandshakeErrors);
    if (mSsl == nullptr)
        return false;
    if (mContext->mode() == APISecurityContext::Mode_Client && !skipVerification) {
        // OpenSSL reports X509_V_OK also when the peer sent no certificate, so its presence is
        // tested before the verification result is read. The call adds a reference, which
        // X509_free gives back.
        X509* certificate = SSL_get1_peer_certificate(mSsl);
        if (certificate == nullptr) {
            if (errorText != nullptr)
                *errorText = "Certificate verification failed: no server certificate.";
            return false;
        }
        X509_free(certificate);
        const long verification = SSL_get_verify_result(mSsl);
        if (verification != X509_V_OK) {
            if (errorText != nullptr)
                *errorText = "Certificate verification failed: server identity not recognized."
                             "[Error No: " + std::to_string(verification) + "]";
            return false;
        }
    }
    if (errorText != nullptr)
        errorText->clear();
    return true;
}

APISocket::Result APISocket::sendMessage(const std::string& message, SendOptions options) {
    // The mode decides which option counts: messageType for WebSocket frames, compress for native
    // ones.
    if (mMode == Mode_WebSocket) {
        const Result result = mWebSocket.send(*this, message, options.messageType);
        // An oversized answer was replaced by a close: the connection ends with it.
        if (message.size() > WEBSOCKET_MAX_MESSAGE)
            shutdownConnection();
        return result;
    }
    return APIFrameCodec(mPlainTag, mCompressedTag).send(*this, message, options.compress);
}

APISocket::Result APISocket::sendHeartbeat() {
    SendOptions options;
    options.compress = false;
    options.messageType = MessageType_Pong;
    return sendMessage(API_HEARTBEAT_MESSAGE, options);
}

APISocket::Result APISocket::receiveMessage(std::string* out) {
    if (mMode == Mode_WebSocket)
        return mWebSocket.receive(*this, out);
    char tag[API_FRAME_TAG_SIZE];
    if (!recvRaw(tag, sizeof tag))
        return Result_Failed;
    // The first two letters of an HTTP GET stand where a tag would. They are consumed by now, so
    // the upgrade continues from the third byte of the request.
    if (mAcceptsUpgrade && tag[0] == 'G' && tag[1] == 'E')
        return upgrade();
    if (mMaxMessage < MAX_API_PAYLOAD)
        return receiveBounded(tag, out);
    return APIFrameCodec(mPlainTag, mCompressedTag).receiveAfterTag(*this, tag, out);
}

APISocket::Result APISocket::receiveBounded(const char tag[API_FRAME_TAG_SIZE],
                                            std::string* out) {
    const APIFrameCodec codec(mPlainTag, mCompressedTag);
    const bool compressed = std::memcmp(tag, mCompressedTag, API_FRAME_TAG_SIZE) == 0;
    if (!compressed && std::memcmp(tag, mPlainTag, API_FRAME_TAG_SIZE) != 0)
        return codec.receiveAfterTag(*this, tag, out);
    // The frame length, then for a compressed frame its announced length: both are checked
    // here and served to the codec again, which checks everything else.
    char header[API_FRAME_LENGTH_DIGITS + API_FRAME_UNCOMPRESSED_LENGTH_DIGITS];
    size_t have = API_FRAME_LENGTH_DIGITS;
    if (!recvRaw(header, API_FRAME_LENGTH_DIGITS))
        return Result_Failed;
    u32 length = 0;
    if (APIFrameCodec::decodeLength(header, &length)) {
        // With a limit of 1000, a frame of 1001 bytes stops here with its payload unread. The
        // stream then no longer stands at the start of a frame, so receiving cannot go on.
        if (length > mMaxMessage)
            return Result_MaxPayload;
        // A compressed frame too short for the announced length has no such field, and reading one
        // would take bytes from beyond the frame. With a limit of 1000, a 300-byte frame
        // announcing 5000 is refused here.
        if (compressed && length >= API_FRAME_UNCOMPRESSED_LENGTH_DIGITS) {
            if (!recvRaw(header + have, API_FRAME_UNCOMPRESSED_LENGTH_DIGITS))
                return Result_Failed;
            have += API_FRAME_UNCOMPRESSED_LENGTH_DIGITS;
            u32 announced = 0;
            if (APIFrameCodec::decodeLength(header + API_FRAME_LENGTH_DIGITS, &announced) &&
                announced > mMaxMessage)
                return Result_MaxPayload;
        }
    }
    PrefixedStream stream(*this, header, have);
    return codec.receiveAfterTag(stream, tag, out);
}

APISocket::Result APISocket::upgrade() {
    if (!mSocket.isValid())
        return Result_Failed;
    // A peer that never finishes its request must not hold the connection's thread.
    if (!setTimeouts(mUpgradeTimeoutMs))
        return Result_Failed;
    std::string origin;
    const Result result = completeWebSocketUpgrade(*this, &origin);
    // Cleared before the result is looked at, because an established connection may stay silent
    // longer than the limit.
    if (!setTimeouts(0))
        return Result_Failed;
    // The server counts these with the failed TLS handshakes.
    if (result != Result_WebSocketHandshake)
        return Result_UpgradeFailed;
    mWebSocketOrigin = std::move(origin);
    mMode = Mode_WebSocket;
    return result;
}

bool APISocket::setTimeouts(u32 milliseconds) {
    timeval tv;
    // 1500 ms becomes 1 s and 500000 µs, since tv_usec has to stay below one million.
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    return ::setsockopt(mSocket.handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(mSocket.handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool APISocket::sendRaw(const void* data, i64 length) {
    ++mRawWrites;
    if (mSsl == nullptr) {
        // A context without a TLS connection means the handshake is still owed; going on would
        // send the message unencrypted.
        QV_CHECK_FATAL_MSG(nullptr == mContext, "Establish() must be called before send or recv.");
        if (!mSocket.isValid() || length < 0)
            return false;
        return mSocket.sendAll(data, static_cast<u64>(length));
    }
    if (!mSocket.isValid())
        return false;
    const u8* p = static_cast<const u8*>(data);
    while (length > 0) {
        const int chunk = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
        const int n = SSL_write(mSsl, p, chunk);
        if (n > 0) {
            p += n;
            length -= n;
            continue;
        }
        // Neither p nor length has moved, so the loop repeats the call with the same arguments, as
        // OpenSSL requires of a retried write.
        const int error = SSL_get_error(mSsl, n);
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ)
            return false;
    }
    return true;
}

bool APISocket::recvRaw(void* buffer, i64 length) {
    if (mSsl == nullptr) {
        QV_CHECK_FATAL_MSG(nullptr == mContext, "Establish() must be called before send or recv.");
        if (!mSocket.isValid() || length < 0)
            return false;
        return mSocket.recvAll(buffer, static_cast<u64>(length));
    }
    if (!mSocket.isValid())
        return false;
    u8* p = static_cast<u8*>(buffer);
    while (length > 0) {
        const int chunk = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
        // One call returns at most the contents of one TLS record, so a large request normally
        // takes several turns.
        const int n = SSL_read(mSsl, p, chunk);
        if (n > 0) {
            p += n;
            length -= n;
            continue;
        }
        const int error = SSL_get_error(mSsl, n);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            return false;
        // A blocking socket with a receive time-out reports the expiry this way.
        if (!mSocket.isNonBlocking() &&
            Socket::errorFromWsa(Socket::lastError()) == SocketError_WouldBlock)
            return false;
    }
    return true;
}

Socket::WaitResult APISocket::waitReadable(const w4::Event* cancel, u32 timeoutMs) const {
    // Bytes OpenSSL has already decrypted no longer show on the socket, so waiting on it alone
    // could time out with a message at hand.
    if (mSsl != nullptr && SSL_pending(mSsl) > 0)
        return Socket::WaitResult_Readable;
    return mSocket.wait(Socket::WaitFor_Read, cancel, timeoutMs);
}

void APISocket::shutdownConnection() {
    // The exchange lets one caller through, so the close notify is sent once even if shutdown()
    // follows a call from another thread.
    if (mClosed.exchange(true))
        return;
    if (mSsl != nullptr)
        SSL_shutdown(mSsl);
    // Comes after the close notify, which still needs the sending side. The handle stays open, so
    // its number cannot be reused while another thread is blocked on it.
    if (mSocket.isValid())
        (void)mSocket.shutdown(SHUT_RDWR);
}

void APISocket::shutdown() {
    shutdownConnection();
    // A reader in another thread must have returned by now, as this frees the SSL object it uses.
    if (mSsl != nullptr) {
        SSL_free(mSsl);
        mSsl = nullptr;
    }
    mSocket.close();
    mContext.reset();
    mPeer = NetAddress();
    // Without this reset, shutdownConnection would return at once for the next attached socket.
    mClosed.store(false);
}

} // namespace vq

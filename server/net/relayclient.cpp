// The relay tunnel's client side: the relay mode of vq::QorSocket.
#include "server/net/relayclient.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <thread>

#include "arch/clock.h"
#include "arch/log.h"
#include "server/net/qorsocket.h"

namespace vq {

namespace {

// Keep-alive of the tunnel: a dead relay server is noticed within seconds.
constexpr u32 kRelayKeepAliveIdleSeconds = 10;
constexpr u32 kRelayKeepAliveIntervalSeconds = 1;
// Without a time-out limit, connect attempts are retried at this pace.
constexpr u32 kRelayRetryStepMs = 1000;

bool isWouldBlock(int error) {
    return Socket::errorFromWsa(error) == SocketError_WouldBlock;
}

// Shared by all tunnels of the process, hence atomic. It counts connections made, not open ones,
// so a tunnel that is reset and connects again adds another one.
std::atomic<u64> sTunnelsConnected{0};

} // namespace

u64 relayTunnelsConnected() { return sTunnelsConnected.load(); }

// Builds the socket in a local and moves it into mRelaySocket only once each required option is
// set, so a failure halfway leaves the member without a half-configured socket.
bool QorSocket::createRelaySocket() {
    if (mRelaySocket.isValid())
        return true;
    QV_CHECK(RelayNotConnected == mRelayState);
    Socket tunnel;
    if (!tunnel.createStream())
        return false;
    (void)tunnel.setNoDelay(true);  // without it the tunnel is only slower
    // Buffer sizes are set before connect() because TCP fixes its window scaling in the handshake;
    // a larger receive buffer set later could not be fully used. A size of 0 keeps the system
    // default.
    if (mRecvBufferSize != 0 && !setSocketBufferSize(tunnel.handle(), SO_RCVBUF, mRecvBufferSize))
        return false;
    if (mSendBufferSize != 0 && !setSocketBufferSize(tunnel.handle(), SO_SNDBUF, mSendBufferSize))
        return false;
    if (!tunnel.setNonBlocking(true) ||
        !tunnel.setKeepAlive(kRelayKeepAliveIdleSeconds, kRelayKeepAliveIntervalSeconds))
        return false;
    mRelaySocket = std::move(tunnel);
    return true;
}

// A half-received or half-sent frame belongs to the byte stream of the old connection. Carried
// over to a new one, it would shift every frame boundary, so both positions are cleared together
// with the state.
void QorSocket::closeRelaySocket() {
    mRelaySocket.close();
    mRelayRecvCount = 0;
    mRelaySendCurr = nullptr;
    mRelaySendSize = 0;
    mRelayState = RelayNotConnected;
}

void QorSocket::resetRelay() {
    closeRelaySocket();
    // When this fails, connectRelay tries again on the next send or receive.
    (void)createRelaySocket();
}

// Advances the connection by at most one state per call and never blocks. The callers repeat it on
// each send, receive or wait, so a new tunnel needs at least two calls: one to start the connect,
// one to see it finished and queue the hello.
bool QorSocket::connectRelay() {
    if (!mRelayMode)
        return false;
    if (!mRelaySocket.isValid() && !createRelaySocket())
        return false;

    switch (mRelayState) {
    case RelayNotConnected: {
        bool connected;
        if (mRelayServer.isValid()) {
            connected = mRelaySocket.connect(mRelayServer);
        } else {
            errno = EINVAL;
            connected = false;
        }
        // A connect that succeeds at once still passes through RelayConnecting, so the hello is
        // built in one place only. The error value given to that case is just a filler, since the
        // test below looks at connected first.
        SocketError error = connected ? SocketError_Interrupted
                                      : Socket::errorFromWsa(Socket::lastError());
        if (connected || error == SocketError_WouldBlock || error == SocketError_InProgress) {
            mRelayState = RelayConnecting;
            mRelayConnectStart = w4::monotonicMicros();
        } else {
            resetRelay();
        }
        break;
    }
    case RelayConnecting: {
        Socket::WaitResult ready = mRelaySocket.poll(Socket::WaitFor_Write, 0);
        if (ready == Socket::WaitResult_Interrupted)
            break;
        // Linux reports a failed connect as writable too; the pending error tells them apart.
        if ((ready & Socket::WaitResult_Writable) && mRelaySocket.pendingError() == 0) {
            // The hello must be the first frame on the connection. It is queued while the send
            // queue is still empty, and the state turns to RelayConnected only afterwards, so no
            // data frame can get ahead of it.
            u32 grantedRecv = 0;
            u32 grantedSend = 0;
            // Only for the line below, which shows 0 for a size it could not read.
            (void)getSocketBufferSize(mRelaySocket.handle(), SO_RCVBUF, &grantedRecv);
            (void)getSocketBufferSize(mRelaySocket.handle(), SO_SNDBUF, &grantedSend);

            RelayHello hello;
            hello.bindAddress = mLocalAddress.ipv4();
            hello.bindPort = mLocalAddress.port();
            hello.recvBufferSize = mRecvBufferSize;
            hello.sendBufferSize = mSendBufferSize;
            if (mPeerAddress.isValid()) {
                hello.peerAddress = mPeerAddress.ipv4();
                hello.peerPort = mPeerAddress.port();
            }
            u8 frame[RELAY_HELLO_SIZE];
            encodeRelayHello(frame, hello);
            queueRelayFrame(frame, sizeof frame, nullptr, 0);
            mRelayState = RelayConnected;
            ++sTunnelsConnected;
            // A hello still queued goes out with the next flush; a reset shows in the state.
            (void)flushRelay();
            if (mRelayState == RelayConnected)
                QV_LOG_INFO("Relay server connected: recv buffer %d bytes [asked for %d]; send "
                            "buffer %d bytes [asked for %d]",
                            static_cast<int>(grantedRecv), static_cast<int>(mRecvBufferSize),
                            static_cast<int>(grantedSend), static_cast<int>(mSendBufferSize));
        } else if (ready == Socket::WaitResult_Timeout) {
            // Not writable yet: the attempt goes on until its time is up. The reset then leaves a
            // fresh socket in RelayNotConnected, and the next call starts a new attempt.
            if (w4::monotonicMicros() - mRelayConnectStart > kRelayConnectTimeoutMicros)
                resetRelay();
        } else {
            resetRelay();
        }
        break;
    }
    case RelayConnected:
        break;
    }
    return mRelayState == RelayConnected;
}

// Holds one frame at a time. The caller must have flushed the previous one, as writing here would
// overwrite its unsent bytes. Header and payload are copied, so the caller's buffers are free
// again on return.
void QorSocket::queueRelayFrame(const u8* header, u64 headerLen, const void* payload, u64 len) {
    QV_CHECK_FATAL(headerLen + len <= MAX_RELAY_PACKET);
    QV_CHECK(0 == mRelaySendSize && nullptr == mRelaySendCurr);
    u8* out = mRelaySendBuffer.get();
    std::memcpy(out, header, headerLen);
    if (len != 0)
        std::memcpy(out + headerLen, payload, len);
    mRelaySendCurr = out;
    mRelaySendSize = headerLen + len;
}

// Would-block keeps the tunnel and any partly moved frame for the next call; any other error
// resets the tunnel. The error is saved first because the system calls of the reset can overwrite
// errno.
i64 QorSocket::relayIoFailed() {
    const int error = Socket::lastError();
    if (isWouldBlock(error))
        return -1;
    resetRelay();
    errno = error;
    return -1;
}

// Resumes where the last call stopped. If a 112-byte frame gets 50 bytes out before the socket
// would block, mRelaySendCurr stands at byte 50 with 62 left, and the next call sends from there.
i64 QorSocket::flushRelay() {
    while (mRelaySendSize > 0) {
        i64 sent = mRelaySocket.send(mRelaySendCurr, mRelaySendSize);
        if (sent < 0)
            return relayIoFailed();
        mRelaySendCurr += sent;
        mRelaySendSize -= static_cast<u64>(sent);
    }
    mRelaySendCurr = nullptr;
    return 0;
}

// wanted counts from the start of the frame, not from the bytes already held. For a 100-byte
// payload recvRelay asks for 12, then for 112, and the second call reads only the missing 100.
// After a would-block, the bytes so far stay in the buffer, and the repeated request for 12
// returns at once.
i64 QorSocket::recvRelayExact(u64 wanted) {
    u8* buffer = mRelayRecvBuffer.get();
    while (mRelayRecvCount < wanted) {
        i64 received = mRelaySocket.recv(buffer + mRelayRecvCount, wanted - mRelayRecvCount);
        if (received > 0) {
            mRelayRecvCount += static_cast<u64>(received);
            continue;
        }
        if (received == 0) {
            resetRelay();
            return 0;
        }
        return relayIoFailed();
    }
    return static_cast<i64>(wanted);
}

i64 QorSocket::sendRelay(const void* data, u64 length, const NetAddress& to) {
    // The state and the bytes still queued tell what these two achieved.
    (void)connectRelay();
    if (mRelayState == RelayConnected && mRelaySendSize > 0)
        (void)flushRelay();
    // An older frame still partly queued blocks the new one: mixing their bytes would break the
    // framing. The caller sees a full socket, as with UDP, and may try again.
    if (mRelayState != RelayConnected || mRelaySendSize > 0) {
        errno = EWOULDBLOCK;
        return -1;
    }
    u8 header[RELAY_HEADER_SIZE];
    encodeRelayDataHeader(header, to.isValid() ? to.ipv4() : 0, to.isValid() ? to.port() : 0,
                          static_cast<u16>(length));
    queueRelayFrame(header, sizeof header, data, length);
    // A frame that is still queued goes out with the next flush: it counts as sent, and a
    // retry by the caller would only duplicate it. Only a reset tunnel loses it.
    if (flushRelay() < 0 && mRelayState != RelayConnected) {
        errno = EWOULDBLOCK;
        return -1;
    }
    return static_cast<i64>(length);
}

i64 QorSocket::recvRelay(void* buffer, u64 capacity, NetAddress* from) {
    (void)connectRelay();  // the state tells
    if (mRelayState != RelayConnected) {
        errno = EWOULDBLOCK;
        return -1;
    }
    if (recvRelayExact(RELAY_HEADER_SIZE) != RELAY_HEADER_SIZE) {
        errno = EWOULDBLOCK;
        return -1;
    }
    const u8* frame = mRelayRecvBuffer.get();
    const u16 length = relayFrameLength(frame);
    if (frame[0] != RELAY_FRAME_DATA || length > RELAY_MAX_PAYLOAD) {
        QV_LOG_COUNTED(mCounters, NetCounter_RelayBadFrame, w4::LogLevel_Error,
                       "Relay server: bad packet.");
        resetRelay();
        return 0;
    }
    if (recvRelayExact(RELAY_HEADER_SIZE + length) != RELAY_HEADER_SIZE + length) {
        errno = EWOULDBLOCK;
        return -1;
    }
    if (from)
        *from = NetAddress(relayFrameAddress(frame), relayFramePort(frame));
    // The frame is complete, so the next call starts a new one. This comes before the capacity
    // test so that a datagram too long for the caller is consumed and not met again. Its bytes
    // stay readable in the buffer until the next receive.
    mRelayRecvCount = 0;
    // As on a UDP socket: a datagram the buffer cannot hold is dropped, not cut.
    if (length > capacity) {
        errno = EMSGSIZE;
        return -1;
    }
    std::memcpy(buffer, frame + RELAY_HEADER_SIZE, length);
    return length;
}

Socket::WaitResult QorSocket::waitRelay(const WaitEvent* cancel, u32 timeoutMs) {
    const bool forever = timeoutMs == Socket::kWaitForever;
    const u64 deadline = w4::monotonicMicros() + static_cast<u64>(timeoutMs) * 1000;
    auto remainingMs = [&]() -> u32 {
        if (forever)
            return Socket::kWaitForever;
        u64 now = w4::monotonicMicros();
        // Rounds up to whole milliseconds: with 1 microsecond left the result is 1, not 0, so a
        // wait does not end before its deadline.
        return now >= deadline ? 0 : static_cast<u32>((deadline - now + 999) / 1000);
    };
    const bool haveCancel = cancel != nullptr && cancel->isValid();

    // With a time-out of 0 no connect step is made here; the call only reports on a tunnel that is
    // already connected.
    if (timeoutMs != 0) {
        while (!connectRelay()) {
            u32 left = remainingMs();
            if (left == 0)
                return Socket::WaitResult_Timeout;
            // An endless wait is cut into one-second slices, so connectRelay runs again regularly
            // and can notice that an attempt has taken too long.
            if (forever)
                left = kRelayRetryStepMs;
            if (mRelayState == RelayConnecting && mRelaySocket.isValid()) {
                if (mRelaySocket.wait(Socket::WaitFor_Write, cancel, left) ==
                    Socket::WaitResult_Cancelled)
                    return Socket::WaitResult_Cancelled;
            } else if (haveCancel) {
                // left is unsigned and can exceed INT_MAX; 3000000000, for instance, would turn
                // negative in the cast, so it is capped.
                if (cancel->wait(left > static_cast<u32>(INT_MAX) ? INT_MAX : static_cast<int>(left)))
                    return Socket::WaitResult_Cancelled;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(left));
            }
        }
    }
    if (mRelayState != RelayConnected)
        return Socket::WaitResult_Timeout;
    Socket::WaitResult result = mRelaySocket.wait(Socket::WaitFor_Read, cancel, remainingMs());
    // A broken tunnel is reported as a time-out: the caller simply finds nothing to read, and its
    // next call begins the reconnect.
    if (result == Socket::WaitResult_Error) {
        resetRelay();
        return Socket::WaitResult_Timeout;
    }
    return result;
}

} // namespace vq

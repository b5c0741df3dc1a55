/*
 * Carries each datagram over a plain UDP socket or through the relay tunnel, as mRelayMode says; a
 * valid relay server sets that flag before open. The setters check mBound, open sets it and close
 * clears it, so the order is configure, open, transfer, close. A send passes the destination and
 * size checks before it reaches either path, while a receive goes straight to its path and has its
 * oversize errors counted in mCounters. Both paths share the packet trace, which reports the local
 * address that open stored.
 */
#include "server/net/qorsocket.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>

#include "arch/log.h"
#include "server/net/packettrace.h"
#include "server/net/relayclient.h"

namespace vq {

QorSocket::QorSocket() = default;

QorSocket::~QorSocket() {
    mRelaySocket.close();
    mSocket.close();
}

void QorSocket::setRecvBufferSize(u32 bytes) {
    // The size is handed to the system in open, so a later change would have no effect on the
    // socket.
    QV_CHECK_FATAL(!mBound);
    mRecvBufferSize = bytes;
}

void QorSocket::setSendBufferSize(u32 bytes) {
    QV_CHECK_FATAL(!mBound);
    mSendBufferSize = bytes;
}

void QorSocket::setPeerAddress(const NetAddress& peer) {
    // open connects the socket to this peer. A later change would leave the socket connected to
    // the old peer while sendDestination compares against the new one.
    QV_CHECK_FATAL(!mBound);
    mPeerAddress = peer;
}

void QorSocket::setRelayServer(const NetAddress& server) {
    QV_CHECK_FATAL(!mBound);
    // An invalid address also leaves an earlier relay server in force, as nothing here switches
    // relay mode off again.
    if (!server.isValid())
        return;
    mRelayMode = true;
    mRelayServer = server;
    if (!mRelayRecvBuffer)
        mRelayRecvBuffer.reset(new u8[MAX_RELAY_PACKET]);
    if (!mRelaySendBuffer)
        mRelaySendBuffer.reset(new u8[MAX_RELAY_PACKET]);
    QV_LOG_INFO("Relay server set to: %s", server.toString().c_str());
}

bool QorSocket::open(const NetAddress& bind) {
    if (!bind.isValid())
        return false;

    if (mRelayMode) {
        mLocalAddress = bind;
        if (!createRelaySocket())
            return false;
        // Under way now; until it is done, sends and receives show EWOULDBLOCK.
        (void)connectRelay();
        mBound = true;
        return true;
    }

    // The UDP socket never gets SO_REUSEADDR: on Linux it would let a second socket share
    // the port and steal its datagrams.
    Socket udp;
    // Built in a local, so a step that fails returns with mSocket and mBound as they were.
    if (!udp.createDatagram() || !udp.bind(bind) || !udp.setNonBlocking(true))
        return false;
    (void)udp.setBufferSizes(mRecvBufferSize, mSendBufferSize);  // a refusal is not an error
    if (mPeerAddress.isValid() && !udp.connect(mPeerAddress))
        return false;

    mSocket = std::move(udp);
    NetAddress bound;
    // Asking the socket matters when the requested port is 0: the system picks the port, and only
    // the socket knows it.
    if (mSocket.localAddress(&bound))
        mLocalAddress = bound;
    else
        mLocalAddress = bind;
    u32 grantedRecv = 0;
    u32 grantedSend = 0;
    // If either size can't be read, both count as 0, which also falls under a non-zero warning
    // limit below.
    if (!getSocketBufferSize(mSocket.handle(), SO_RCVBUF, &grantedRecv) ||
        !getSocketBufferSize(mSocket.handle(), SO_SNDBUF, &grantedSend)) {
        grantedRecv = 0;
        grantedSend = 0;
    }
    mRecvBufferGranted = grantedRecv;
    mSendBufferGranted = grantedSend;
    QV_LOG_INFO(
        "Created UDP socket: recv buffer %d bytes [asked for %d]; send buffer %d bytes [asked "
        "for %d]",
        static_cast<int>(grantedRecv), static_cast<int>(mRecvBufferSize),
        static_cast<int>(grantedSend), static_cast<int>(mSendBufferSize));
    if (grantedRecv < mRecvBufferWarning)
        QV_LOG_WARNING("UDP receive buffer is %u bytes, under the %u one pass can fill: run as "
                       "root (SO_RCVBUFFORCE) or raise net.core.rmem_max.",
                       grantedRecv, mRecvBufferWarning);
    if (mReceiveOffloadWanted) {
        // Without it (kernels before 5.0) every datagram simply comes as its own message.
        const int on = 1;
        mReceiveOffload = ::setsockopt(mSocket.handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    }
    mBound = true;
    return true;
}

void QorSocket::close() {
    mSocket.close();
    closeRelaySocket();
    mBound = false;
    // mSegmentationRefused is not reset here, so after a refusal a reopened socket still sends one
    // datagram per message.
    mReceiveOffload = false;
    mRecvBufferGranted = 0;
    mSendBufferGranted = 0;
}

// With a fixed peer, an unset address and the peer itself both come out as an unset address, and
// another address gives null. Without one, a valid address passes and an unset one gives null. The
// result may point at `to` itself, so it must not outlive the caller's argument; kUnset is static
// for the same reason.
const NetAddress* QorSocket::sendDestination(const NetAddress& to) const {
    // An unset destination means the fixed peer; the connected socket then sends there.
    static const NetAddress kUnset;
    if (mPeerAddress.isValid()) {
        if (!to.isValid())
            return &to;
        return to == mPeerAddress ? &kUnset : nullptr;
    }
    return to.isValid() ? &to : nullptr;
}

i64 QorSocket::sendTo(const void* data, u64 length, const NetAddress& to) {
    const NetAddress* destination = sendDestination(to);
    if (destination == nullptr)
        return SendResult_NoDestination;
    // Refused before a send is tried, so errno says nothing about this result.
    if (length > mMaxDatagramSize)
        return SendResult_TooLarge;

    i64 sent;
    if (mRelayMode)
        sent = sendRelay(data, length, *destination);
    else
        sent = mSocket.sendTo(data, length, *destination);

    // The negative case goes first because -1 cast to u64 would be a huge length. A zero-length
    // datagram that was sent gives 0, which is a success.
    i64 result;
    if (sent < 0)
        result = SendResult_Error;
    else if (static_cast<u64>(sent) == length)
        result = static_cast<i64>(length);
    else
        result = SendResult_Partial;

    // Traced only when bytes went out, so logging can't disturb the errno of a failed send.
    if (sent > 0 && isPacketTraceEnabled())
        tracePacket(data, static_cast<u64>(sent), mPeerAddress.isValid() ? mPeerAddress : to,
                    true);
    return result;
}

i64 QorSocket::recvFrom(void* buffer, u64 length, NetAddress* from) {
    i64 received = mRelayMode ? recvRelay(buffer, length, from)
                              : mSocket.recvFrom(buffer, length, from);
    if (received < 0 && errno == EMSGSIZE)
        mCounters.add(NetCounter_OversizedDatagram);
    if (received > 0 && isPacketTraceEnabled())
        tracePacket(buffer, static_cast<u64>(received), from ? *from : NetAddress(), false);
    return received;
}

// Batched receive

void QorSocket::setReceiveOffload(bool on) {
    QV_CHECK_FATAL(!mBound);
    mReceiveOffloadWanted = on;
}

void QorSocket::setRecvBufferWarning(u32 bytes) {
    QV_CHECK_FATAL(!mBound);
    mRecvBufferWarning = bytes;
}

i64 QorSocket::recvBatch(ReceiveBatch& batch) {
    if (mRelayMode) {
        // Empties the batch first, so that an error or an oversized datagram can't leave entries
        // of the previous call in it.
        batch.setSingle(0);
        const i64 n = recvFrom(batch.singleBuffer(), ReceiveBatch::kMaxDatagramBytes,
                               batch.singleAddress());
        if (n < 0)
            return errno == EMSGSIZE ? 0 : -1;  // an oversized one is consumed and counted
        batch.setSingle(static_cast<u32>(n));
        return batch.count();
    }
    const i64 n = batch.receive(mSocket.handle(), mCounters);
    // Relay datagrams were already traced inside recvFrom; tracing them here too would log them
    // twice.
    if (n > 0 && isPacketTraceEnabled()) {
        for (u32 i = 0; i < batch.count(); ++i) {
            const ReceiveBatch::Datagram& d = batch.datagram(i);
            tracePacket(d.data, d.length, *d.from, false);
        }
    }
    return n;
}

Socket::WaitResult QorSocket::waitReadable(u32 timeoutMs) {
    Socket::WaitResult result = mRelayMode ? waitRelay(nullptr, timeoutMs)
                                           : mSocket.wait(Socket::WaitFor_Read, nullptr, timeoutMs);
    // Timeout can therefore come back before timeoutMs has passed, and a caller that needs the
    // full wait has to check the clock.
    return result == Socket::WaitResult_Interrupted ? Socket::WaitResult_Timeout : result;
}

void QorSocket::tracePacket(const void* data, u64 length, const NetAddress& other,
                            bool sent) const {
    if (!isPacketTraceEnabled())
        return;
    logPacketTrace(mLocalAddress, mPeerAddress, other, static_cast<const u8*>(data), length,
                   sent);
}

} // namespace vq

// vq::QorSocket: the UDP endpoint of every transfer engine.
//
// Wraps one non-blocking IPv4 datagram socket. It may be restricted to one fixed peer (then
// the socket is connected and every send goes there), refuses to send datagrams above 1200
// bytes, and can instead carry its datagrams through a TCP tunnel to a relay server (relay
// mode: no UDP socket of its own; see relayclient.h for the frames). Users see the same
// sendTo / recvFrom / waitReadable in both modes; in relay mode a tunnel that is down or busy
// shows as EWOULDBLOCK and is reconnected behind the scenes. Every datagram can be traced to
// the log (packettrace.h).
//
// The first byte of a datagram says what it is (datagram.h); the socket passes every kind on
// unchanged, and only its trace names the kind.
//
// The socket owns the counters record (netcounters.h) of everything that serves it: it counts
// oversized datagrams and bad relay frames itself, and hands the record to the packet checks
// and the secure channel.
//
// Ownership and threads: owned by one engine (a sender connection or a receiver port) and used
// only on that engine's thread; no lock. The secure socket derives from it. Configuration
// (buffer sizes, peer, relay server) happens before open(); configuring an open socket is a
// fatal error. Failures are return values; errno holds the system error of a -1 result.
#pragma once

#include <memory>

#include "arch/netaddress.h"
#include "arch/socket.h"
#include "arch/types.h"
#include "server/net/datagram.h"
#include "server/net/netcounters.h"
#include "server/net/receivebatch.h"
#include "server/net/sendbatch.h"

namespace vq {

class QorSocket {
public:
    // Results of sendTo besides the length.
    enum SendResult : i64 {
        SendResult_Error = -1,          // errno holds the reason
        SendResult_Partial = -3,        // "Failed to send complete datagram."
        SendResult_TooLarge = -4,       // "Packet was too large to send in a datagram."
        SendResult_NoDestination = -5,  // "No destination specified."
    };
    enum RelayState : u32 {
        RelayNotConnected = 0,
        RelayConnecting = 1,
        RelayConnected = 2,
    };

    // The largest datagram recvFrom delivers; a buffer of this size takes every one.
    static constexpr u64 kReceiveBufferSize = ReceiveBufferSize;
    // A connect to the relay server that takes longer is abandoned and started again.
    static constexpr u64 kRelayConnectTimeoutMicros = 10000000;

    QorSocket();
    virtual ~QorSocket();
    QorSocket(const QorSocket&) = delete;
    QorSocket& operator=(const QorSocket&) = delete;

    // Configuration, before open only (fatal check otherwise). 0 leaves the system default.
    void setRecvBufferSize(u32 bytes);
    void setSendBufferSize(u32 bytes);
    // The fixed peer; an unset address lets the socket talk to anyone.
    void setPeerAddress(const NetAddress& peer);
    // A valid IPv4 address switches the socket to relay mode through that server; an unset
    // or invalid one changes nothing, so owners may pass what their settings hold.
    void setRelayServer(const NetAddress& server);

    // Binds (or, in relay mode, starts the tunnel that asks the relay to bind) the address.
    // After a plain open localAddress() is the address actually bound. False on failure.
    [[nodiscard]] bool open(const NetAddress& bind);
    // Closes the UDP and tunnel sockets and forgets queued or half-received frames; the
    // configuration stays, so the socket may be opened again.
    void close();

    // Sends one datagram: the length, or a SendResult. An unset destination means the fixed
    // peer; with a fixed peer any other destination is refused.
    [[nodiscard]] i64 sendTo(const void* data, u64 length, const NetAddress& to);
    // Sends a batch's datagrams in order (qorsocketbatch.cpp): one UDP_SEGMENT message per run
    // of equal sizes (a run's last may be shorter) in one sendmmsg; a message per datagram once
    // the kernel refuses segmentation; one call per datagram in relay mode. The number taken,
    // also recorded on the batch with the error that stopped the rest; a SendResult when none
    // went. Destinations as for sendTo.
    [[nodiscard]] i64 sendBatch(SendBatch& batch, const NetAddress& to);
    // Whether the kernel refused segmentation offload, so batches go one message a datagram.
    bool segmentationRefused() const { return mSegmentationRefused; }
    // Receives one datagram into buffer, writing at most `length` bytes (and at most
    // kReceiveBufferSize). The byte count; 0 when a relay frame was rejected; -1 on error
    // (EWOULDBLOCK when nothing is there). A datagram longer than the buffer is dropped whole,
    // counted, and gives -1 with EMSGSIZE, in both modes.
    [[nodiscard]] i64 recvFrom(void* buffer, u64 length, NetAddress* from);

    // Batched receive -----------------------------------------------------------------------
    // Receives what is queued, up to ReceiveBatch::kMessages messages in one recvmmsg, into
    // the batch (see receivebatch.h for the entries and what is dropped and counted); relay
    // mode takes one datagram per call, as recvFrom. The number of entries, 0 when all that
    // came was dropped or a relay frame was rejected; -1 on error (EWOULDBLOCK when nothing
    // is there).
    //
    [[nodiscard]] i64 recvBatch(ReceiveBatch& batch);
    // Before open: ask for receive offload (UDP_GRO) on the plain socket, so that the kernel
    // may hand over a run of one source's datagrams as one message. recvBatch splits such
    // messages; recvFrom cannot, and would drop each as one oversized datagram, so only owners
    // that receive with recvBatch alone switch it on. A refusal is no error.
    void setReceiveOffload(bool on);
    // Whether the open socket has it.
    bool receiveOffload() const { return mReceiveOffload; }
    // A granted receive buffer under `bytes` is warned about at open (0: never).
    void setRecvBufferWarning(u32 bytes);
    // The buffer sizes the system reported after open (getSocketBufferSize); 0 in relay mode,
    // before open, or when they could not be read.
    u32 recvBufferGranted() const { return mRecvBufferGranted; }
    u32 sendBufferGranted() const { return mSendBufferGranted; }
    // ----------------------------------------------------------------------------------------

    // Waits up to timeoutMs (Socket::kWaitForever: no limit) for something to receive.
    // Readable, Timeout (also for an interrupted wait), Error.
    [[nodiscard]] Socket::WaitResult waitReadable(u32 timeoutMs);
    // Traces one datagram when the packet trace is on.
    void tracePacket(const void* data, u64 length, const NetAddress& other, bool sent) const;

    const NetAddress& localAddress() const { return mLocalAddress; }
    const NetAddress& peerAddress() const { return mPeerAddress; }
    u32 maxDatagramSize() const { return mMaxDatagramSize; }
    u32 recvBufferSize() const { return mRecvBufferSize; }
    u32 sendBufferSize() const { return mSendBufferSize; }
    bool isBound() const { return mBound; }
    bool isRelayed() const { return mRelayMode; }
    const NetAddress& relayServerAddress() const { return mRelayServer; }
    RelayState relayState() const { return mRelayState; }
    // The UDP socket (empty in relay mode) and the tunnel's TCP socket.
    const Socket& socket() const { return mSocket; }
    const Socket& relaySocket() const { return mRelaySocket; }
    // What this socket and the checks serving it dropped and refused; any thread may read it.
    NetCounters& counters() { return mCounters; }
    const NetCounters& counters() const { return mCounters; }

    // --- The relay tunnel's client side (relayclient.cpp). ----------------------------------
    // A fresh non-blocking TCP tunnel socket; nothing when one exists. False on failure.
    [[nodiscard]] bool createRelaySocket();
    // One step of the connect state machine; true when connected.
    [[nodiscard]] bool connectRelay();
    // Connects (for a time-out other than 0) and waits for a frame to read.
    [[nodiscard]] Socket::WaitResult waitRelay(const WaitEvent* cancel, u32 timeoutMs);
    // Copies one frame into the (empty) send buffer.
    void queueRelayFrame(const u8* header, u64 headerLength, const void* payload, u64 length);
    // Sends what the send buffer holds: 0 when it is empty, -1 when it could not all go.
    [[nodiscard]] i64 flushRelay();
    // Fills the receive buffer up to `wanted` bytes: wanted when complete, -1 on would-block
    // (partial data kept) or error, 0 when the relay server closed the connection.
    [[nodiscard]] i64 recvRelayExact(u64 wanted);

protected:
    [[nodiscard]] i64 sendRelay(const void* data, u64 length, const NetAddress& to);
    [[nodiscard]] i64 recvRelay(void* buffer, u64 length, NetAddress* from);
    // Closes the tunnel socket, empties both buffers, and makes a fresh unconnected tunnel
    // socket (the socket stays bound).
    void resetRelay();
    // After a failed tunnel send or receive: a would-block leaves the tunnel as it is, another
    // error resets it. Returns -1 with errno the error.
    [[nodiscard]] i64 relayIoFailed();
    void closeRelaySocket();
    // Where a send to `to` goes: the fixed peer's connected socket takes an unset address;
    // null when the socket may not send there.
    [[nodiscard]] const NetAddress* sendDestination(const NetAddress& to) const;
    // Datagrams [first, end) of a batch over sendmmsg: how many went, *error the reason the
    // rest did not.
    [[nodiscard]] u32 sendMessages(SendBatch& batch, u32 first, u32 end, const NetAddress& to,
                                   int* error);

    Socket mSocket;
    u32 mRecvBufferSize = 0;
    u32 mSendBufferSize = 0;
    NetAddress mLocalAddress;
    NetAddress mPeerAddress;
    u32 mMaxDatagramSize = MaxTransferDatagramSize;
    bool mBound = false;
    bool mSegmentationRefused = false;

    bool mRelayMode = false;
    Socket mRelaySocket;
    NetAddress mRelayServer;
    std::unique_ptr<u8[]> mRelayRecvBuffer;
    u64 mRelayRecvCount = 0;
    std::unique_ptr<u8[]> mRelaySendBuffer;
    u8* mRelaySendCurr = nullptr;
    u64 mRelaySendSize = 0;
    u64 mRelayConnectStart = 0;
    RelayState mRelayState = RelayNotConnected;

    // Batched receive
    bool mReceiveOffloadWanted = false;
    bool mReceiveOffload = false;
    u32 mRecvBufferWarning = 0;
    u32 mRecvBufferGranted = 0;
    u32 mSendBufferGranted = 0;

    NetCounters mCounters;
};

} // namespace vq

// vq::Socket: the thin socket layer that every TCP and UDP user of the system shares.
//
// A Socket owns one descriptor (closed by close() and by the destructor; movable, not
// copyable). It classifies errno values into SocketError, sizes kernel buffers with a back-off
// search, waits for readiness with an optional cancel event, accepts and adopts connections,
// switches keep-alive on, and sends and receives with automatic retry after EINTR. Sends never
// raise SIGPIPE (MSG_NOSIGNAL) and every descriptor it makes is close-on-exec.
//
// Failures are return values (false, -1, an empty socket, WaitResult_Timeout); errno keeps
// the reason for the caller, which classifies it with Socket::errorFromWsa(Socket::lastError()).
// Nothing here logs.
//
// Threads: a Socket is used by one thread at a time. The cancel event of a wait may be set
// from any thread; the waiting thread then returns WaitResult_Cancelled.
#pragma once

#include <sys/socket.h>

#include <functional>

#include "arch/event.h"
#include "arch/netaddress.h"
#include "arch/types.h"

namespace vq {

// A socket descriptor; INVALID_SOCKET when none.
using SocketHandle = int;
constexpr SocketHandle INVALID_SOCKET = -1;

// The class of a socket error (errno value).
enum SocketError : u32 {
    SocketError_Interrupted = 1,         // EINTR
    SocketError_BadHandle = 2,           // EBADF
    SocketError_AccessDenied = 3,        // EACCES, EPERM
    SocketError_WouldBlock = 4,          // EAGAIN / EWOULDBLOCK
    SocketError_InProgress = 5,          // EINPROGRESS (a non-blocking connect under way)
    SocketError_Already = 6,             // EALREADY
    SocketError_AddressInUse = 7,        // EADDRINUSE
    SocketError_AddressNotAvailable = 8, // EADDRNOTAVAIL
    SocketError_NetworkDown = 9,         // ENETDOWN
    SocketError_NetworkUnreachable = 10, // ENETUNREACH
    SocketError_NetworkReset = 11,       // ENETRESET
    SocketError_ConnectionAborted = 12,  // ECONNABORTED
    SocketError_ConnectionReset = 13,    // ECONNRESET, EPIPE
    SocketError_NoBuffers = 14,          // ENOBUFS, ENOMEM
    SocketError_IsConnected = 15,        // EISCONN
    SocketError_NotConnected = 16,       // ENOTCONN
    SocketError_TimedOut = 17,           // ETIMEDOUT
    SocketError_ConnectionRefused = 18,  // ECONNREFUSED
    SocketError_HostDown = 19,           // EHOSTDOWN
    SocketError_HostUnreachable = 20,    // EHOSTUNREACH
    SocketError_InvalidArgument = 21,    // EFAULT, EINVAL, ENOTSOCK
    SocketError_Other = 22,              // everything else (EMSGSIZE among them)
};

// "Interrupted", "BadHandle", ... "Other"; "Other" for a value outside the table.
const char* socketErrorName(SocketError error);

// The event that cancels waits: its owner sets it from any thread (set()), waits that pass it
// return WaitResult_Cancelled. create() closes any previous event and makes a new unset one
// (false when the system refuses); close() drops it. An eventfd underneath (w4::Event).
class WaitEvent : public w4::Event {
public:
    WaitEvent() = default;
};

// Sets SO_RCVBUF or SO_SNDBUF with the back-off search: the wanted size when granted, else
// the largest size found to be granted (within 2 KiB of the best). A size counts as granted
// when getsockopt reports at least the size asked (Linux clamps a request instead of refusing
// it and reports twice the value it keeps). As root the *BUFFORCE options, which pass the
// system limit, are tried first. Returns the result of the last setting.
[[nodiscard]] bool setSocketBufferSize(SocketHandle socket, int option, u32 bytes);

// The size getsockopt reports for SO_RCVBUF or SO_SNDBUF: the granted size that log lines and
// status answers show. False when it cannot be read.
[[nodiscard]] bool getSocketBufferSize(SocketHandle socket, int option, u32* bytes);

class Socket {
public:
    enum WaitFor : u32 {
        WaitFor_Read = 1,
        WaitFor_Write = 2,
    };
    enum WaitResult : u32 {
        WaitResult_Readable = 1,
        WaitResult_Writable = 2, // 3 = readable and writable
        WaitResult_Error = 4,    // only error, hang-up or invalid-descriptor conditions
        WaitResult_Timeout = 8,  // also every failure of the wait itself
        WaitResult_Interrupted = 12,
        WaitResult_Cancelled = 16,
    };
    // A time-out that waits without limit.
    static constexpr u32 kWaitForever = 0xFFFFFFFFu;
    // The largest datagram recvFrom takes, and the least size of its buffer.
    static constexpr u64 kMaxDatagramSize = 1500;

    Socket() = default;
    explicit Socket(SocketHandle handle) : mHandle(handle) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    SocketHandle handle() const { return mHandle; }
    bool isValid() const { return mHandle != INVALID_SOCKET; }
    bool isNonBlocking() const { return mNonBlocking; }
    // Gives the descriptor up without closing it; the socket is left empty.
    SocketHandle release();

    // The class of an errno value.
    static SocketError errorFromWsa(int error);
    // The calling thread's last socket error (errno).
    static int lastError();

    // Creating and connecting. Each create* closes a descriptor held before; every failure
    // leaves errno for the caller.
    //
    // An IPv4 stream socket, close-on-exec, blocking.
    [[nodiscard]] bool createStream();
    // An IPv4 datagram socket, close-on-exec, blocking. SO_REUSEADDR is never set on it, so a
    // second socket cannot share its port.
    [[nodiscard]] bool createDatagram();
    // A TCP listener on the address: stream socket, SO_REUSEADDR (binding again past
    // TIME_WAIT, never a second listener), bind, listen. On failure the socket is left empty.
    [[nodiscard]] bool listen(const NetAddress& address, int backlog = SOMAXCONN);
    [[nodiscard]] bool bind(const NetAddress& address);
    // Connects to the address; a non-blocking socket gives false with EINPROGRESS while the
    // connection is under way (wait for writability, then read pendingError()).
    [[nodiscard]] bool connect(const NetAddress& address);
    // SO_ERROR of the socket (0 when none); -1 when it cannot be read.
    [[nodiscard]] int pendingError() const;
    // Switches O_NONBLOCK and records the mode in the nonBlocking flag.
    [[nodiscard]] bool setNonBlocking(bool nonBlocking);
    [[nodiscard]] bool setNoDelay(bool on);
    // shutdown(2) with SHUT_RD, SHUT_WR or SHUT_RDWR.
    [[nodiscard]] bool shutdown(int how);

    // Closes the descriptor when there is one; the socket is then empty and blocking.
    void close();
    // Adopts a connected or accepted TCP socket: TCP_NODELAY on, close-on-exec, blocking
    // mode, nonBlocking false. A different descriptor held before is closed.
    void attach(SocketHandle handle);

    // The receive size first, then the send size, each with setSocketBufferSize; 0 leaves
    // that buffer alone. True when every requested setting succeeded.
    [[nodiscard]] bool setBufferSizes(u32 receiveBytes, u32 sendBytes);

    // getsockname / getpeername. False when the call fails; out is the address when the
    // system returns 16 bytes of IPv4, else unset.
    [[nodiscard]] bool localAddress(NetAddress* out) const;
    [[nodiscard]] bool peerAddress(NetAddress* out) const;

    // One poll(2) of the socket for the WaitFor flags, up to timeoutMs (kWaitForever: no
    // limit). Readable / Writable / both; Error when only error or hang-up came back;
    // Timeout on expiry or failure; Interrupted on EINTR.
    [[nodiscard]] WaitResult poll(u32 waitFor, u32 timeoutMs) const;
    // As poll, cancellable through the event (one without a descriptor means none). Readiness
    // already there wins over a set event; a set event gives Cancelled; with a time-out of 0
    // the result is Timeout otherwise. The socket's blocking mode is left as it was.
    [[nodiscard]] WaitResult wait(u32 waitFor, const w4::Event& cancel, u32 timeoutMs) const;
    [[nodiscard]] WaitResult wait(u32 waitFor, const w4::Event* cancel, u32 timeoutMs) const;

    // SO_KEEPALIVE on, first probe after idleSeconds, then every intervalSeconds, 10 probes.
    [[nodiscard]] bool setKeepAlive(u32 idleSeconds, u32 intervalSeconds);

    // Accepts one connection into out (emptied first), retrying EINTR. On other errors out
    // stays empty and errno tells why. On success the connection is adopted with attach() and
    // peer is set when the system returns 16 bytes of IPv4, else left unset.
    void accept(Socket& out, NetAddress* peer = nullptr) const;

    // Sends every byte, retrying EINTR; false on any other error. True at once for 0 bytes.
    [[nodiscard]] bool sendAll(const void* data, u64 count);
    // Receives exactly count bytes, retrying EINTR; false when the peer closes first or on
    // any other error. True at once for 0 bytes.
    [[nodiscard]] bool recvAll(void* buffer, u64 count);
    // One send (retried only on EINTR): the bytes taken, or -1.
    [[nodiscard]] i64 send(const void* data, u64 count);
    // One receive (retried only on EINTR): the bytes received, 0 when the peer closed, or -1.
    [[nodiscard]] i64 recv(void* buffer, u64 count);
    // One sendto the address (retried on EINTR); an invalid address sends on the connected
    // socket with send(). The bytes sent, or -1.
    [[nodiscard]] i64 sendTo(const void* data, u64 count, const NetAddress& to);
    // One datagram of at most kMaxDatagramSize bytes into buffer (which must hold that many),
    // retried on EINTR: its length, or -1. A longer datagram is not delivered in part: it is
    // dropped and -1 is returned with errno EMSGSIZE (class Other). from is the source when
    // the system returns 16 bytes of IPv4, else unset.
    [[nodiscard]] i64 recvFrom(void* buffer, NetAddress* from);
    // The same into a buffer of `capacity` bytes (at most kMaxDatagramSize are used): a
    // datagram longer than the buffer is dropped the same way.
    [[nodiscard]] i64 recvFrom(void* buffer, u64 capacity, NetAddress* from);

private:
    SocketHandle mHandle = INVALID_SOCKET;
    bool mNonBlocking = false;
};

namespace detail {
// The back-off search of setSocketBufferSize over a setter that reports whether a size was
// granted and a reader of the current size; apart so that tests can drive it with any limit.
[[nodiscard]] bool searchBufferSize(u32 wanted, const std::function<bool(i32)>& trySet,
                                    const std::function<bool(i32*)>& readCurrent);
} // namespace detail

} // namespace vq

/*
 * Wraps IPv4 stream and datagram sockets on Linux in an owning, movable object, with helpers that
 * translate errno values and tune kernel buffers. A descriptor comes in through the create calls,
 * listen, accept or attach, and leaves through release or close. The handle and the non-blocking
 * flag change together, so an empty object also reads as blocking. Calls mostly report failure
 * through their result and leave the reason in errno, which is why the closing paths preserve it.
 * Waiting goes through poll(2), optionally with a cancel event watched beside the socket.
 */
#include "arch/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace vq {

namespace {

// Windows keeps sending keep-alive probes ten times before it gives a connection up.
constexpr int kKeepAliveProbes = 10;

// The search stops once the bracket is this narrow, and takes at most this many steps.
constexpr i32 kSearchResolution = 2048;
constexpr int kSearchSteps = 32;

// Maps a millisecond count to the int that poll(2) takes, where a negative value means no limit.
// Larger counts are capped so they cannot turn negative: 3000000000 becomes 2147483647, a long
// wait rather than an endless one.
int pollTimeout(u32 timeoutMs) {
    if (timeoutMs == Socket::kWaitForever)
        return -1;
    return timeoutMs > static_cast<u32>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
}

// With neither bit set the mask is 0, and poll(2) then reports just errors, hang-ups and invalid
// descriptors, which it delivers unasked.
short pollEvents(u32 waitFor) {
    short events = 0;
    if (waitFor & Socket::WaitFor_Read)
        events |= POLLIN | POLLRDNORM;
    if (waitFor & Socket::WaitFor_Write)
        events |= POLLOUT | POLLWRNORM;
    return events;
}

// Readiness outranks error bits: POLLIN together with POLLHUP gives Readable, so the caller can
// still drain what arrived before the peer closed. POLLHUP or POLLERR alone gives Error, and no
// bits at all gives Timeout.
Socket::WaitResult resultFromEvents(short revents) {
    u32 result = 0;
    if (revents & (POLLIN | POLLRDNORM))
        result |= Socket::WaitResult_Readable;
    if (revents & (POLLOUT | POLLWRNORM))
        result |= Socket::WaitResult_Writable;
    if (result != 0)
        return static_cast<Socket::WaitResult>(result);
    return revents != 0 ? Socket::WaitResult_Error : Socket::WaitResult_Timeout;
}

[[nodiscard]] bool setIntOption(SocketHandle socket, int level, int option, int value) {
    return setsockopt(socket, level, option, &value, sizeof(value)) == 0;
}

[[nodiscard]] bool readIntOption(SocketHandle socket, int level, int option, int* value) {
    socklen_t length = sizeof(*value);
    return getsockopt(socket, level, option, value, &length) == 0;
}

// Closes a descriptor without disturbing the errno of the failure that led here.
void closeKeepingErrno(SocketHandle socket) {
    const int saved = errno;
    ::close(socket);
    errno = saved;
}

} // namespace

namespace detail {

// Tries the wanted size first and otherwise bisects between the current size and the target for
// the largest size trySet accepts. True means some size was set and confirmed, which may be well
// below the wanted one.
bool searchBufferSize(u32 wanted, const std::function<bool(i32)>& trySet,
                      const std::function<bool(i32*)>& readCurrent) {
    // A socket option holds an int; beyond that a request would turn negative.
    const i32 target = wanted > static_cast<u32>(INT_MAX) ? INT_MAX : static_cast<i32>(wanted);
    if (trySet(target))
        return true;
    // Read after the failed attempt, because that attempt may itself have moved the size, for
    // instance up to the system limit.
    i32 current = 0;
    if (!readCurrent(&current) || current < 0)
        return false;
    i32 low = current;
    i32 high = target;
    for (int step = 0; step < kSearchSteps && high - low > kSearchResolution; ++step) {
        // The midpoint is rounded up to a multiple of 1024. Between 425984 and 1048576 it is
        // 737280. As the bracket is wider than 2048 here, the result stays strictly below high, so
        // every step narrows the bracket and the cast back to i32 cannot overflow.
        const i64 mid = (static_cast<i64>(low) + (high - low) / 2 + 1023) & ~i64(1023);
        if (trySet(static_cast<i32>(mid)))
            low = static_cast<i32>(mid);
        else
            high = static_cast<i32>(mid);
    }
    // The last probe may have been a refused one that left another size behind, so the best
    // accepted size is applied again.
    return trySet(low);
}

} // namespace detail

// A null bytes pointer turns this into a check that the option can be read. On failure the output
// is left untouched.
bool getSocketBufferSize(SocketHandle socket, int option, u32* bytes) {
    int value = 0;
    if (!readIntOption(socket, SOL_SOCKET, option, &value) || value < 0)
        return false;
    if (bytes != nullptr)
        *bytes = static_cast<u32>(value);
    return true;
}

// Supplies searchBufferSize with the real socket operations. Options other than the two buffer
// sizes have no forced variant and use the plain call alone.
bool setSocketBufferSize(SocketHandle socket, int option, u32 bytes) {
    int forceOption = -1;
    if (option == SO_RCVBUF)
        forceOption = SO_RCVBUFFORCE;
    else if (option == SO_SNDBUF)
        forceOption = SO_SNDBUFFORCE;
    // The forced options need CAP_NET_ADMIN, which root has and a service account may be given;
    // without it they fail with EPERM and the plain option, clamped to the system limit, is
    // all there is.
    const bool elevated = forceOption >= 0;

    auto readCurrent = [&](i32* current) {
        int value = 0;
        if (!readIntOption(socket, SOL_SOCKET, option, &value))
            return false;
        *current = value;
        return true;
    };
    // A successful setsockopt proves little, since Linux clamps the plain option silently, so the
    // size is read back. Linux also doubles the stored value: with a limit of 212992, a request
    // for 400000 reads back as 425984 and counts as granted.
    auto granted = [&](i32 size) {
        i32 current = 0;
        return readCurrent(&current) && current >= size;
    };
    auto trySet = [&](i32 size) {
        if (size < 0)
            return false;
        // A forced call that fails or falls short drops through to the plain option instead of
        // ending the attempt.
        if (elevated && setIntOption(socket, SOL_SOCKET, forceOption, size) && granted(size))
            return true;
        return setIntOption(socket, SOL_SOCKET, option, size) && granted(size);
    };
    return detail::searchBufferSize(bytes, trySet, readCurrent);
}

// Returns string literals, so the caller frees nothing. A value outside the enumeration leaves the
// switch and is named "Other".
const char* socketErrorName(SocketError error) {
    switch (error) {
    case SocketError_Interrupted: return "Interrupted";
    case SocketError_BadHandle: return "BadHandle";
    case SocketError_AccessDenied: return "AccessDenied";
    case SocketError_WouldBlock: return "WouldBlock";
    case SocketError_InProgress: return "InProgress";
    case SocketError_Already: return "Already";
    case SocketError_AddressInUse: return "AddressInUse";
    case SocketError_AddressNotAvailable: return "AddressNotAvailable";
    case SocketError_NetworkDown: return "NetworkDown";
    case SocketError_NetworkUnreachable: return "NetworkUnreachable";
    case SocketError_NetworkReset: return "NetworkReset";
    case SocketError_ConnectionAborted: return "ConnectionAborted";
    case SocketError_ConnectionReset: return "ConnectionReset";
    case SocketError_NoBuffers: return "NoBuffers";
    case SocketError_IsConnected: return "IsConnected";
    case SocketError_NotConnected: return "NotConnected";
    case SocketError_TimedOut: return "TimedOut";
    case SocketError_ConnectionRefused: return "ConnectionRefused";
    case SocketError_HostDown: return "HostDown";
    case SocketError_HostUnreachable: return "HostUnreachable";
    case SocketError_InvalidArgument: return "InvalidArgument";
    case SocketError_Other: return "Other";
    }
    return "Other";
}

// Takes errno values, such as those from lastError(), and folds related ones into one category.
// Unlisted values become SocketError_Other.
SocketError Socket::errorFromWsa(int error) {
    switch (error) {
    case EINTR: return SocketError_Interrupted;
    case EBADF: return SocketError_BadHandle;
    case EACCES:
    case EPERM: return SocketError_AccessDenied;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // On Linux both names have the same value, and a second case label with it would not compile.
    case EWOULDBLOCK:
#endif
        return SocketError_WouldBlock;
    case EINPROGRESS: return SocketError_InProgress;
    case EALREADY: return SocketError_Already;
    case EADDRINUSE: return SocketError_AddressInUse;
    case EADDRNOTAVAIL: return SocketError_AddressNotAvailable;
    case ENETDOWN: return SocketError_NetworkDown;
    case ENETUNREACH: return SocketError_NetworkUnreachable;
    case ENETRESET: return SocketError_NetworkReset;
    case ECONNABORTED: return SocketError_ConnectionAborted;
    // A send after the peer has gone fails with EPIPE here, where Windows reports a reset.
    case ECONNRESET:
    case EPIPE: return SocketError_ConnectionReset;
    case ENOBUFS:
    case ENOMEM: return SocketError_NoBuffers;
    case EISCONN: return SocketError_IsConnected;
    case ENOTCONN: return SocketError_NotConnected;
    case ETIMEDOUT: return SocketError_TimedOut;
    case ECONNREFUSED: return SocketError_ConnectionRefused;
    case EHOSTDOWN: return SocketError_HostDown;
    case EHOSTUNREACH: return SocketError_HostUnreachable;
    case EFAULT:
    case EINVAL:
    case ENOTSOCK: return SocketError_InvalidArgument;
    default: return SocketError_Other;
    }
}

int Socket::lastError() { return errno; }

// The source is emptied so that just one object closes the descriptor.
Socket::Socket(Socket&& other) noexcept
    : mHandle(other.mHandle), mNonBlocking(other.mNonBlocking) {
    other.mHandle = INVALID_SOCKET;
    other.mNonBlocking = false;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this test a self-move would close the descriptor and lose it.
    if (this != &other) {
        close();
        mHandle = other.mHandle;
        mNonBlocking = other.mNonBlocking;
        other.mHandle = INVALID_SOCKET;
        other.mNonBlocking = false;
    }
    return *this;
}

// Hands the descriptor to the caller without closing it; from then on the caller must close it.
SocketHandle Socket::release() {
    const SocketHandle handle = mHandle;
    mHandle = INVALID_SOCKET;
    mNonBlocking = false;
    return handle;
}

// Can be called repeatedly, as an empty object is only reset again. errno survives, so error paths
// may close before they report.
void Socket::close() {
    if (mHandle != INVALID_SOCKET)
        closeKeepingErrno(mHandle);
    mHandle = INVALID_SOCKET;
    mNonBlocking = false;
}

// The new descriptor is opened before the old one is closed, so a failure leaves the present
// socket in place. SOCK_CLOEXEC keeps the descriptor from leaking into programs started by exec.
bool Socket::createStream() {
    const SocketHandle handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0)
        return false;
    close();
    mHandle = handle;
    return true;
}

bool Socket::createDatagram() {
    const SocketHandle handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (handle < 0)
        return false;
    close();
    mHandle = handle;
    return true;
}

// If no new socket can be created, the old one is kept; if a later step fails, the object ends up
// empty, with errno from the step that failed.
bool Socket::listen(const NetAddress& address, int backlog) {
    if (!createStream())
        return false;
    // SO_REUSEADDR has to be set before bind to matter. It allows a restarted server to bind its
    // port while old connections are still in TIME_WAIT.
    if (!setIntOption(mHandle, SOL_SOCKET, SO_REUSEADDR, 1) || !bind(address) ||
        ::listen(mHandle, backlog) != 0) {
        const int saved = errno;
        close();
        errno = saved;
        return false;
    }
    return true;
}

bool Socket::bind(const NetAddress& address) {
    return ::bind(mHandle, address.sockAddr(), address.length()) == 0;
}

// On a non-blocking socket a connection still under way also returns false, with errno
// EINPROGRESS. Wait for writability, then ask pendingError() how it ended.
bool Socket::connect(const NetAddress& address) {
    return ::connect(mHandle, address.sockAddr(), address.length()) == 0;
}

// Returns 0 for no error, an errno value for a stored one, and -1 if the query itself fails.
// Reading SO_ERROR clears it, so a second call does not repeat the error.
int Socket::pendingError() const {
    int value = 0;
    return readIntOption(mHandle, SOL_SOCKET, SO_ERROR, &value) ? value : -1;
}

bool Socket::setNonBlocking(bool nonBlocking) {
    const int flags = fcntl(mHandle, F_GETFL);
    if (flags < 0)
        return false;
    // Only the O_NONBLOCK bit changes, the other status flags being written back as read.
    // mNonBlocking follows after success, so it keeps matching the descriptor.
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && fcntl(mHandle, F_SETFL, wanted) != 0)
        return false;
    mNonBlocking = nonBlocking;
    return true;
}

bool Socket::setNoDelay(bool on) { return setIntOption(mHandle, IPPROTO_TCP, TCP_NODELAY, on); }

bool Socket::shutdown(int how) { return ::shutdown(mHandle, how) == 0; }

// Takes ownership of an existing descriptor and brings it to this class's defaults: no delay,
// close-on-exec and blocking. Attaching the handle already held does not close it.
void Socket::attach(SocketHandle handle) {
    if (mHandle != INVALID_SOCKET && mHandle != handle)
        closeKeepingErrno(mHandle);
    mHandle = handle;
    mNonBlocking = false;
    if (handle == INVALID_SOCKET)
        return;
    // The option calls below are best effort; for example, TCP_NODELAY fails on a datagram socket.
    // Their errors must not replace the caller's errno.
    const int saved = errno;
    (void)setIntOption(handle, IPPROTO_TCP, TCP_NODELAY, 1);  // without it only slower
    const int fdFlags = fcntl(handle, F_GETFD);
    if (fdFlags >= 0 && !(fdFlags & FD_CLOEXEC))
        fcntl(handle, F_SETFD, fdFlags | FD_CLOEXEC);
    // The flag says blocking, so the descriptor must be.
    const int flags = fcntl(handle, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        fcntl(handle, F_SETFL, flags & ~O_NONBLOCK);
    errno = saved;
}

// Zero leaves that direction unchanged. The call stands before "&& ok" so that the send size is
// still tried when the receive size failed.
bool Socket::setBufferSizes(u32 receiveBytes, u32 sendBytes) {
    bool ok = true;
    if (receiveBytes != 0)
        ok = setSocketBufferSize(mHandle, SO_RCVBUF, receiveBytes) && ok;
    if (sendBytes != 0)
        ok = setSocketBufferSize(mHandle, SO_SNDBUF, sendBytes) && ok;
    return ok;
}

// A null out merely tests whether the address can be had. sockaddr_storage is large enough for any
// address family.
bool Socket::localAddress(NetAddress* out) const {
    sockaddr_storage storage;
    socklen_t length = sizeof(storage);
    if (getsockname(mHandle, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return false;
    if (out != nullptr)
        out->assign(reinterpret_cast<const sockaddr*>(&storage), length);
    return true;
}

bool Socket::peerAddress(NetAddress* out) const {
    sockaddr_storage storage;
    socklen_t length = sizeof(storage);
    if (getpeername(mHandle, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return false;
    if (out != nullptr)
        out->assign(reinterpret_cast<const sockaddr*>(&storage), length);
    return true;
}

Socket::WaitResult Socket::poll(u32 waitFor, u32 timeoutMs) const {
    // poll(2) skips a negative descriptor, so an empty socket would wait out the whole time.
    if (mHandle == INVALID_SOCKET) {
        // Sets this empty-socket case apart from a real timeout, which leaves errno alone.
        errno = EBADF;
        return WaitResult_Timeout;
    }
    pollfd entry{mHandle, pollEvents(waitFor), 0};
    const int rc = ::poll(&entry, 1, pollTimeout(timeoutMs));
    if (rc == 0)
        return WaitResult_Timeout;
    if (rc < 0)
        return errno == EINTR ? WaitResult_Interrupted : WaitResult_Timeout;
    return resultFromEvents(entry.revents);
}

// Without a usable event this is a plain poll. Otherwise the socket is checked first, so data
// already there is reported even if cancellation has been requested too.
Socket::WaitResult Socket::wait(u32 waitFor, const w4::Event* cancel, u32 timeoutMs) const {
    if (cancel == nullptr || !cancel->isValid())
        return poll(waitFor, timeoutMs);
    const WaitResult now = poll(waitFor, 0);
    if (now != WaitResult_Timeout)
        return now;
    if (cancel->isSet())
        return WaitResult_Cancelled;
    // A zero timeout was already answered by the first poll. An empty socket must stop here, or
    // the two-entry poll would skip it and wait on the event alone.
    if (timeoutMs == 0 || mHandle == INVALID_SOCKET)
        return WaitResult_Timeout;

    // Error and hang-up always wake the wait, as a closed connection must.
    pollfd entries[2] = {{mHandle, pollEvents(waitFor), 0}, {cancel->fd(), POLLIN, 0}};
    const int rc = ::poll(entries, 2, pollTimeout(timeoutMs));
    if (rc <= 0)
        return WaitResult_Timeout;
    // The socket wins when both are ready.
    if (entries[0].revents != 0)
        return poll(waitFor, 0);
    if (entries[1].revents != 0)
        return WaitResult_Cancelled;
    return WaitResult_Timeout;
}

Socket::WaitResult Socket::wait(u32 waitFor, const w4::Event& cancel, u32 timeoutMs) const {
    return wait(waitFor, &cancel, timeoutMs);
}

// A silent peer is given up after about idle + 10 * interval seconds: 60 and 5 give 60 + 50 = 110.
// The chain stops at the first option that fails, and those set before it stay set.
bool Socket::setKeepAlive(u32 idleSeconds, u32 intervalSeconds) {
    const int idle = idleSeconds > static_cast<u32>(INT_MAX) ? INT_MAX : int(idleSeconds);
    const int interval =
        intervalSeconds > static_cast<u32>(INT_MAX) ? INT_MAX : int(intervalSeconds);
    return setIntOption(mHandle, SOL_SOCKET, SO_KEEPALIVE, 1) &&
           setIntOption(mHandle, IPPROTO_TCP, TCP_KEEPIDLE, idle) &&
           setIntOption(mHandle, IPPROTO_TCP, TCP_KEEPINTVL, interval) &&
           setIntOption(mHandle, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
}

// Has no result of its own: out is closed first and stays empty on failure, with the reason in
// errno. An accepted socket passes through attach() and so starts out blocking with no delay.
void Socket::accept(Socket& out, NetAddress* peer) const {
    out.close();
    sockaddr_storage storage;
    socklen_t length;
    SocketHandle handle;
    do {
        // accept4 overwrites length with the size of the address, so it is reset before each try.
        length = sizeof(storage);
        handle = ::accept4(mHandle, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0)
        return;
    out.attach(handle);
    if (peer != nullptr)
        peer->assign(reinterpret_cast<const sockaddr*>(&storage), length);
}

// Loops because send may take only part of the data. False can therefore come after some bytes
// have gone out, and the count sent is not reported.
bool Socket::sendAll(const void* data, u64 count) {
    const char* next = static_cast<const char*>(data);
    while (count > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
        // default end the process.
        const ssize_t sent = ::send(mHandle, next, count, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        next += sent;
        count -= static_cast<u64>(sent);
    }
    return true;
}

bool Socket::recvAll(void* buffer, u64 count) {
    char* next = static_cast<char*>(buffer);
    while (count > 0) {
        const ssize_t received = ::recv(mHandle, next, count, 0);
        // Zero means the peer closed in an orderly way before count bytes came. recv does not set
        // errno for this, so errno says nothing about it.
        if (received == 0)
            return false;
        if (received < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        next += received;
        count -= static_cast<u64>(received);
    }
    return true;
}

// Makes one transfer, repeated only when a signal interrupts it, and may send less than count. Use
// sendAll() when all of it has to go.
i64 Socket::send(const void* data, u64 count) {
    ssize_t sent;
    do {
        sent = ::send(mHandle, data, count, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

i64 Socket::recv(void* buffer, u64 count) {
    ssize_t received;
    do {
        received = ::recv(mHandle, buffer, count, 0);
    } while (received < 0 && errno == EINTR);
    return received;
}

i64 Socket::sendTo(const void* data, u64 count, const NetAddress& to) {
    // Without a valid destination the data goes to the peer the socket is connected to.
    if (!to.isValid())
        return send(data, count);
    ssize_t sent;
    do {
        sent = ::sendto(mHandle, data, count, MSG_NOSIGNAL, to.sockAddr(), to.length());
    } while (sent < 0 && errno == EINTR);
    return sent;
}

// The buffer must hold kMaxDatagramSize bytes, since that is the capacity assumed here.
i64 Socket::recvFrom(void* buffer, NetAddress* from) {
    return recvFrom(buffer, kMaxDatagramSize, from);
}

i64 Socket::recvFrom(void* buffer, u64 capacity, NetAddress* from) {
    sockaddr_storage storage;
    iovec part{buffer, capacity < kMaxDatagramSize ? capacity : kMaxDatagramSize};
    msghdr message;
    ssize_t received;
    do {
        // recvmsg writes back into the header, including the name length and flags, so it is
        // rebuilt for each try.
        std::memset(&message, 0, sizeof(message));
        message.msg_name = &storage;
        message.msg_namelen = sizeof(storage);
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        received = ::recvmsg(mHandle, &message, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        if (from != nullptr)
            from->clear();
        return -1;
    }
    // The sender is stored before the truncation check, so it is known even when an oversized
    // datagram is refused with EMSGSIZE.
    if (from != nullptr)
        from->assign(reinterpret_cast<const sockaddr*>(&storage), message.msg_namelen);
    // Linux cuts an oversized datagram to the buffer and says so only in the flags.
    if (message.msg_flags & MSG_TRUNC) {
        errno = EMSGSIZE;
        return -1;
    }
    return received;
}

} // namespace vq

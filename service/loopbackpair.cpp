#include "service/loopbackpair.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "arch/clock.h"
#include "service/serviceevents.h"

namespace vq {

namespace {

constexpr u64 kTransferLimitMicros = 100 * 1000;
constexpr u32 kPollMs = 100;
constexpr int kAttempts = 3;

// Reads the error of the latest socket call, so it has to run straight after the failed send or
// recv.
bool transientError() {
    const SocketError e = Socket::errorFromWsa(Socket::lastError());
    return e == SocketError_Interrupted || e == SocketError_WouldBlock;
}

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// Moves the four bytes of one value with `step` (a send or a recv at an offset), retrying
// what a non-blocking socket puts off, within kTransferLimitMicros.
template <class Step>
bool moveValue(Step step) {
    // The limit covers all four bytes together, and a partial move does not restart it: after a
    // send of 3 bytes, done is 3 and the next step asks for the remaining 1.
    const u64 start = w4::monotonicMicros();
    u64 done = 0;
    while (done < sizeof(u32)) {
        if (w4::monotonicMicros() - start > kTransferLimitMicros)
            return false;
        const i64 n = step(done);
        if (n > 0) {
            done += static_cast<u64>(n);
            continue;
        }
        if (n < 0 && transientError()) {
            pause();
            continue;
        }
        return false;  // peer closed, or a real failure
    }
    // A value whose last byte moved too late still counts as a failure.
    return w4::monotonicMicros() - start <= kTransferLimitMicros;
}

bool sendValue(Socket& socket, u32 value) {
    const char* data = reinterpret_cast<const char*>(&value);
    return moveValue([&](u64 done) { return socket.send(data + done, sizeof value - done); });
}

bool recvValue(Socket& socket, u32* value) {
    char* data = reinterpret_cast<char*>(value);
    return moveValue([&](u64 done) { return socket.recv(data + done, sizeof *value - done); });
}

bool makeStream(Socket& socket) {
    return socket.createStream() && socket.setNoDelay(true);
}

} // namespace

LoopbackSocketPair::~LoopbackSocketPair() {
    connecting.close();
    accepted.close();
    listener.close();
}

bool verifySocketPair(Socket& connecting, Socket& accepted) {
    NetAddress connectingLocal, connectingPeer, acceptedLocal, acceptedPeer;
    if (!connecting.localAddress(&connectingLocal) || !connecting.peerAddress(&connectingPeer) ||
        !accepted.localAddress(&acceptedLocal) || !accepted.peerAddress(&acceptedPeer))
        return false;
    // A stray client differs from our socket in address or port, so it is turned away here before
    // any test byte is written, and our own connection stays unused for the next attempt.
    if (!(connectingLocal == acceptedPeer) || !(acceptedLocal == connectingPeer))
        return false;

    u32 values[2];
    if (getrandom(values, sizeof values, 0) != static_cast<ssize_t>(sizeof values))
        return false;
    // One thread plays both ends, so both sends come first; four bytes fit in the socket buffers
    // and need no reader yet.
    if (!sendValue(connecting, values[0]) || !sendValue(accepted, values[1]))
        return false;
    u32 atAccepted = 0, atConnecting = 0;
    if (!recvValue(connecting, &atConnecting) || !recvValue(accepted, &atAccepted))
        return false;
    return atAccepted == values[0] && atConnecting == values[1];
}

bool LoopbackSocketPair::createLoopbackSocketPair(ServiceNotifier& notifier,
                                                  const ListenHook& hook) {
    Socket newListener, newConnecting;
    // Non-blocking before connect(), because this same thread must go on to accept the other end.
    if (!makeStream(newConnecting) || !newConnecting.setNonBlocking(true))
        return false;
    // listen() makes its own socket; TCP_NODELAY is set on it afterwards.
    if (!newListener.listen(NetAddress(0x7F000001, 0), SOMAXCONN) ||
        !newListener.setNoDelay(true))
        return false;
    NetAddress address;
    if (!newListener.localAddress(&address) || !address.isValid())
        return false;
    if (hook)
        hook(address);
    if (!newConnecting.connect(address)) {
        const SocketError e = Socket::errorFromWsa(Socket::lastError());
        // A connect still under way is normal here; the poll for writability in the loop waits for
        // it.
        if (e != SocketError_WouldBlock && e != SocketError_InProgress)
            return false;
    }

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // The hints fall from 5100 to 4400 to 3700 ms. One attempt waits about 600 ms at most, two
        // polls and four value transfers of 100 ms, which fits the 700 ms step.
        notifier.startPending(5100 - 700 * static_cast<u32>(attempt));
        if (newListener.poll(Socket::WaitFor_Read | Socket::WaitFor_Write, kPollMs) !=
            Socket::WaitResult_Readable)
            continue;
        // Scoped to one attempt: each `continue` below gives up this connection but keeps the
        // listener and our own connecting socket.
        Socket newAccepted;
        newListener.accept(newAccepted);
        if (!newAccepted.isValid() || !newAccepted.setNonBlocking(true))
            continue;
        if (newConnecting.poll(Socket::WaitFor_Read | Socket::WaitFor_Write, kPollMs) !=
            Socket::WaitResult_Writable)
            continue;
        if (!verifySocketPair(newConnecting, newAccepted))
            continue;
        if (!newConnecting.setNonBlocking(false) || !newAccepted.setNonBlocking(false))
            continue;
        connecting = std::move(newConnecting);
        accepted = std::move(newAccepted);
        listener = std::move(newListener);
        return true;
    }
    return false;
}

} // namespace vq

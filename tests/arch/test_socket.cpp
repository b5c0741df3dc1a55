// vq::Socket over real sockets on 127.0.0.1 with ephemeral ports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arch/socket.h"

namespace {

using vq::NetAddress;
using vq::Socket;

constexpr u32 kLoopback = 0x7f000001;

// Port 0 makes the kernel pick a free port at bind, so a test has to ask localAddress() for the
// real one afterwards.
NetAddress loopback(u16 port = 0) { return NetAddress(kLoopback, port); }

// A failed query is reported but does not stop the test. The starting value of -1 then reaches the
// caller, which matches none of the values the tests expect.
int intOption(const Socket& s, int level, int option) {
    int value = -1;
    socklen_t length = sizeof(value);
    EXPECT_EQ(0, getsockopt(s.handle(), level, option, &value, &length)) << strerror(errno);
    return value;
}

// Both helpers need an open socket: on a closed one fcntl gives -1, which has every bit set and
// would read as true. Close-on-exec belongs to the single descriptor, while the non-blocking mode
// belongs to the open file and is shared by its duplicates.
bool closeOnExec(const Socket& s) { return (fcntl(s.handle(), F_GETFD) & FD_CLOEXEC) != 0; }
bool nonBlockingFd(const Socket& s) { return (fcntl(s.handle(), F_GETFL) & O_NONBLOCK) != 0; }

// Makes repeatable bytes that step by about 16 each, so shifted or missing data shows up in a
// comparison. Seed 1 starts with 0, 16, 32, 49, from 1, 132, 263 and 394 shifted right by 3. The
// sequence repeats after 2048 bytes.
std::vector<char> pattern(size_t size, unsigned seed) {
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed) >> 3);
    return bytes;
}

// A datagram socket bound to 127.0.0.1 on an ephemeral port.
struct UdpEnd {
    Socket socket;
    NetAddress address;
    // Uses EXPECT because a fatal assertion cannot be used in a constructor, so after a failed
    // setup the test body still runs. The address is read last, once bind has fixed the port.
    UdpEnd() {
        EXPECT_TRUE(socket.createDatagram()) << strerror(errno);
        EXPECT_TRUE(socket.bind(loopback())) << strerror(errno);
        EXPECT_TRUE(socket.localAddress(&address));
    }
};

// A connected TCP pair: client and the accepted server side, plus the listener.
struct TcpPair {
    Socket listener;
    Socket client;
    Socket server;
    NetAddress listenAddress;
    NetAddress peerSeen;
    // One thread can do all of this because the kernel completes the handshake for a listening
    // socket by itself: connect() returns before accept() is called. The listener's address must
    // be read before the connect, since its port is chosen at bind.
    TcpPair() {
        EXPECT_TRUE(listener.listen(loopback())) << strerror(errno);
        EXPECT_TRUE(listener.localAddress(&listenAddress));
        EXPECT_TRUE(client.createStream());
        EXPECT_TRUE(client.connect(listenAddress)) << strerror(errno);
        listener.accept(server, &peerSeen);
        EXPECT_TRUE(server.isValid()) << strerror(errno);
    }
};

// The number of the system call a thread is blocked in, read from /proc (-1 when running).
long blockedSyscall(pid_t tid) {
    // The first word of this file is the call number in decimal, or "running" when the thread is
    // not blocked. Reading it does not disturb the thread.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    in >> first;
    // A file that cannot be read leaves the word empty, which counts as not blocked.
    if (first == "running" || first.empty())
        return -1;
    return std::strtol(first.c_str(), nullptr, 10);
}

// Waits (by polling /proc, no fixed sleep) until the thread sits in poll(2). Where /proc does
// not tell, the caller goes on at once (the outcome must be the same, only less tested).
bool waitUntilInPoll(pid_t tid) {
    if (!std::ifstream("/proc/self/task/" + std::to_string(tid) + "/syscall"))
        return true;
    // The bound turns a waiter that never blocks into a false result, which the callers assert on,
    // instead of an endless loop.
    for (int i = 0; i < 200000; ++i) {
        // The C library may carry out poll() through either system call, so both numbers are
        // accepted.
        if (blockedSyscall(tid) == SYS_poll || blockedSyscall(tid) == SYS_ppoll)
            return true;
        std::this_thread::yield();
    }
    return false;
}

// A thread blocked in socket.wait(read, event) without a time-out; join() gives its outcome.
class BlockedWait {
public:
    // The thread uses the caller's socket and event by reference, so both must outlive it. join()
    // has to run before this object is destroyed, because destroying a std::thread that is still
    // joinable terminates the program.
    BlockedWait(Socket& socket, vq::WaitEvent& event)
        : mThread([this, &socket, &event] {
              mTid = static_cast<pid_t>(syscall(SYS_gettid));
              mResult = socket.wait(Socket::WaitFor_Read, event, Socket::kWaitForever);
          }) {
        // Holds the constructor until the thread has published its id, which is never 0, so tid()
        // is usable from the start.
        while (mTid == 0)
            std::this_thread::yield();
    }
    pid_t tid() const { return mTid; }
    // The outcome is read after the thread has ended. Before that, mResult may still hold its
    // initial 0.
    u32 join() {
        mThread.join();
        return mResult;
    }

private:
    std::atomic<pid_t> mTid{0};
    std::atomic<u32> mResult{0};
    // Must stay the last member: members are initialised in declaration order, and the thread
    // writes mTid and mResult as soon as it starts. Declared earlier, its values could be
    // overwritten by their initialisers.
    std::thread mThread;
};

TEST(SocketError, ClassesAndNamesFromErrno) {
    struct Case {
        int error;
        vq::SocketError expected;
        const char* name;
    };
    // Several errno values share a class: EPERM goes with EACCES, EPIPE with ECONNRESET, and
    // ENOMEM with ENOBUFS. Whatever has no class of its own ends up as Other, including 0 and a
    // number far beyond the errno range.
    const Case cases[] = {
        {EINTR, vq::SocketError_Interrupted, "Interrupted"},
        {EBADF, vq::SocketError_BadHandle, "BadHandle"},
        {EACCES, vq::SocketError_AccessDenied, "AccessDenied"},
        {EPERM, vq::SocketError_AccessDenied, "AccessDenied"},
        {EAGAIN, vq::SocketError_WouldBlock, "WouldBlock"},
        {EWOULDBLOCK, vq::SocketError_WouldBlock, "WouldBlock"},
        {EINPROGRESS, vq::SocketError_InProgress, "InProgress"},
        {EALREADY, vq::SocketError_Already, "Already"},
        {EADDRINUSE, vq::SocketError_AddressInUse, "AddressInUse"},
        {EADDRNOTAVAIL, vq::SocketError_AddressNotAvailable, "AddressNotAvailable"},
        {ENETDOWN, vq::SocketError_NetworkDown, "NetworkDown"},
        {ENETUNREACH, vq::SocketError_NetworkUnreachable, "NetworkUnreachable"},
        {ENETRESET, vq::SocketError_NetworkReset, "NetworkReset"},
        {ECONNABORTED, vq::SocketError_ConnectionAborted, "ConnectionAborted"},
        {ECONNRESET, vq::SocketError_ConnectionReset, "ConnectionReset"},
        {EPIPE, vq::SocketError_ConnectionReset, "ConnectionReset"},
        {ENOBUFS, vq::SocketError_NoBuffers, "NoBuffers"},
        {ENOMEM, vq::SocketError_NoBuffers, "NoBuffers"},
        {EISCONN, vq::SocketError_IsConnected, "IsConnected"},
        {ENOTCONN, vq::SocketError_NotConnected, "NotConnected"},
        {ETIMEDOUT, vq::SocketError_TimedOut, "TimedOut"},
        {ECONNREFUSED, vq::SocketError_ConnectionRefused, "ConnectionRefused"},
        {EHOSTDOWN, vq::SocketError_HostDown, "HostDown"},
        {EHOSTUNREACH, vq::SocketError_HostUnreachable, "HostUnreachable"},
        {EFAULT, vq::SocketError_InvalidArgument, "InvalidArgument"},
        {EINVAL, vq::SocketError_InvalidArgument, "InvalidArgument"},
        {ENOTSOCK, vq::SocketError_InvalidArgument, "InvalidArgument"},
        {EMSGSIZE, vq::SocketError_Other, "Other"},
        {ENOENT, vq::SocketError_Other, "Other"},
        {0, vq::SocketError_Other, "Other"},
        {10040, vq::SocketError_Other, "Other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(c.expected, Socket::errorFromWsa(c.error));
        EXPECT_STREQ(c.name, vq::socketErrorName(Socket::errorFromWsa(c.error)));
    }
    // Fixes two numeric values, so adding or moving enumerators ahead of them fails here.
    EXPECT_EQ(22u, static_cast<u32>(vq::SocketError_Other));
    EXPECT_EQ(13u, static_cast<u32>(vq::SocketError_ConnectionReset));
}

TEST(SocketUdp, FullDatagramArrivesLargerIsReportedNotCut) {
    UdpEnd a, b;
    // recvFrom() is given no size, so the buffer must hold at least kMaxDatagramSize bytes. The 64
    // zeroed bytes behind that make a write past the end visible.
    std::vector<char> buffer(Socket::kMaxDatagramSize + 64, 0);

    const std::vector<char> full = pattern(1500, 1);
    ASSERT_EQ(1500, a.socket.sendTo(full.data(), full.size(), b.address));
    NetAddress from;
    ASSERT_EQ(1500, b.socket.recvFrom(buffer.data(), &from));
    EXPECT_EQ(0, std::memcmp(full.data(), buffer.data(), full.size()));
    EXPECT_TRUE(from == a.address) << from.toString();
    EXPECT_EQ(0, buffer[1500]) << "nothing is written past 1500 bytes";

    // One byte too many, and far too many: -1 with class Other, no part delivered, and the
    // next datagram is intact.
    for (size_t size : {size_t(1501), size_t(9000)}) {
        SCOPED_TRACE(size);
        // Byte 1500 of this pattern is 242, not 0, so a receive that stored the extra byte would
        // be caught by the check of buffer[1500].
        const std::vector<char> big = pattern(size, 2);
        ASSERT_EQ(i64(size), a.socket.sendTo(big.data(), big.size(), b.address));
        const std::vector<char> next = pattern(100, 3);
        // Queued behind the oversized datagram before anything is received, to prove that the
        // failed receive takes exactly one datagram off the queue.
        ASSERT_EQ(100, a.socket.sendTo(next.data(), next.size(), b.address));

        // Clears the buffer and errno, so the checks below cannot pass on what an earlier receive
        // left behind.
        std::fill(buffer.begin(), buffer.end(), 0);
        errno = 0;
        EXPECT_EQ(-1, b.socket.recvFrom(buffer.data(), &from));
        EXPECT_EQ(EMSGSIZE, Socket::lastError());
        EXPECT_EQ(vq::SocketError_Other, Socket::errorFromWsa(Socket::lastError()));
        EXPECT_EQ(0, buffer[1500]);

        ASSERT_EQ(100, b.socket.recvFrom(buffer.data(), &from));
        EXPECT_EQ(0, std::memcmp(next.data(), buffer.data(), next.size()));
    }
}

TEST(SocketUdp, UnsetAddressSendsOnConnectedPeer) {
    UdpEnd a, b;
    // For a datagram socket connect() sends nothing; it just fixes the default peer, which is what
    // an unset address in sendTo() then stands for.
    ASSERT_TRUE(a.socket.connect(b.address));
    ASSERT_EQ(5, a.socket.sendTo("hello", 5, NetAddress()));
    char buffer[Socket::kMaxDatagramSize];
    NetAddress from;
    ASSERT_EQ(5, b.socket.recvFrom(buffer, &from));
    EXPECT_EQ("hello", std::string(buffer, 5));
    EXPECT_TRUE(from == a.address);

    // Unconnected, an unset address has nowhere to go.
    EXPECT_EQ(-1, b.socket.sendTo("x", 1, NetAddress()));
}

TEST(SocketUdp, NeverSharesAPort) {
    UdpEnd a;
    // On Linux two datagram sockets that both have SO_REUSEADDR can bind the same port, so the
    // option must stay off for the second bind to be refused.
    EXPECT_EQ(0, intOption(a.socket, SOL_SOCKET, SO_REUSEADDR));
    Socket second;
    ASSERT_TRUE(second.createDatagram());
    EXPECT_FALSE(second.bind(a.address));
    EXPECT_EQ(vq::SocketError_AddressInUse, Socket::errorFromWsa(Socket::lastError()));
}

TEST(SocketUdp, ErrorOnlyWaitAndRefusedReceive) {
    // A datagram to a closed port on loopback comes back as an ICMP error: the wait sees
    // only the error condition, and the receive reports the refusal.
    UdpEnd closed;
    // Taken from a socket that was really bound and is then closed, which gives a port that very
    // likely nobody listens on.
    const NetAddress target = closed.address;
    closed.socket.close();
    UdpEnd a;
    // The connect is needed because Linux normally reports such ICMP errors to connected datagram
    // sockets, not to unconnected ones.
    ASSERT_TRUE(a.socket.connect(target));
    ASSERT_EQ(1, a.socket.sendTo("x", 1, NetAddress()));
    // Asks for neither reading nor writing, so an error is the one condition that can end the wait
    // early. It has to come before the receive, which takes the pending error off the socket.
    EXPECT_EQ(Socket::WaitResult_Error, a.socket.poll(0, 30000));
    char buffer[Socket::kMaxDatagramSize];
    EXPECT_EQ(-1, a.socket.recvFrom(buffer, nullptr));
    EXPECT_EQ(vq::SocketError_ConnectionRefused, Socket::errorFromWsa(Socket::lastError()));
}

TEST(SocketTcp, AcceptAdoptsTheConnection) {
    TcpPair p;
    // The same connection is seen from three sides: the client's own address must equal both the
    // peer that accept() reported and the one the server socket reports.
    NetAddress clientLocal, serverPeer, serverLocal;
    ASSERT_TRUE(p.client.localAddress(&clientLocal));
    EXPECT_TRUE(p.peerSeen == clientLocal) << p.peerSeen.toString();
    ASSERT_TRUE(p.server.peerAddress(&serverPeer));
    EXPECT_TRUE(serverPeer == clientLocal);
    ASSERT_TRUE(p.server.localAddress(&serverLocal));
    EXPECT_TRUE(serverLocal == p.listenAddress);

    EXPECT_EQ(1, intOption(p.server, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_TRUE(closeOnExec(p.server));
    EXPECT_FALSE(p.server.isNonBlocking());
    EXPECT_FALSE(nonBlockingFd(p.server));
    EXPECT_EQ(1, intOption(p.listener, SOL_SOCKET, SO_REUSEADDR));

    // Nothing pending on a non-blocking listener: the output stays empty, errno says why.
    ASSERT_TRUE(p.listener.setNonBlocking(true));
    // Starts with a valid duplicate, so the check shows that a failed accept() empties its output.
    // A socket that was empty from the start would prove nothing. The listener was made
    // non-blocking first, as accept() would otherwise wait for a client.
    Socket none(dup(p.client.handle()));
    NetAddress peer(kLoopback, 1);
    p.listener.accept(none, &peer);
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(vq::SocketError_WouldBlock, Socket::errorFromWsa(Socket::lastError()));
}

TEST(SocketTcp, EveryDescriptorIsCloseOnExec) {
    Socket stream, datagram, listener;
    ASSERT_TRUE(stream.createStream());
    ASSERT_TRUE(datagram.createDatagram());
    ASSERT_TRUE(listener.listen(loopback()));
    EXPECT_TRUE(closeOnExec(stream));
    EXPECT_TRUE(closeOnExec(datagram));
    EXPECT_TRUE(closeOnExec(listener));

    // attach makes an inherited descriptor private, blocking and no-delay.
    TcpPair p;
    // F_DUPFD leaves close-on-exec off on the copy, which imitates a descriptor inherited from
    // another program.
    const int raw = fcntl(p.client.handle(), F_DUPFD, 0); // without FD_CLOEXEC
    ASSERT_FALSE(fcntl(raw, F_GETFD) & FD_CLOEXEC);
    // The copy shares its file status flags with p.client, so this makes p.client non-blocking
    // too, and attach() turning it off acts on both.
    fcntl(raw, F_SETFL, fcntl(raw, F_GETFL) | O_NONBLOCK);
    Socket adopted;
    adopted.attach(raw);
    EXPECT_TRUE(closeOnExec(adopted));
    EXPECT_FALSE(nonBlockingFd(adopted));
    EXPECT_EQ(1, intOption(adopted, IPPROTO_TCP, TCP_NODELAY));

    // A different descriptor held before is closed, not leaked.
    const int previous = adopted.handle();
    // The new descriptor is made while the previous one is still open, so it gets a different
    // number. The failing query below therefore means that the old one was closed, and not that
    // its number was reused.
    adopted.attach(fcntl(p.server.handle(), F_DUPFD_CLOEXEC, 0));
    EXPECT_EQ(-1, fcntl(previous, F_GETFD));
    EXPECT_EQ(EBADF, errno);
}

TEST(SocketTcp, SendAllAndRecvAllMoveEveryByte) {
    TcpPair p;
    // Far more than the socket buffers hold, so both loops go round many times.
    const std::vector<char> data = pattern(8 << 20, 7);
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = p.client.sendAll(data.data(), data.size()); });
    std::vector<char> received(data.size());
    EXPECT_TRUE(p.server.recvAll(received.data(), received.size()));
    // The join comes before the result is read, since sendAll() may still be returning when the
    // last byte has arrived.
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(data == received);

    // Moving zero bytes succeeds, and the pointer may then be null.
    EXPECT_TRUE(p.client.sendAll(nullptr, 0));
    EXPECT_TRUE(p.server.recvAll(nullptr, 0));
}

TEST(SocketTcp, PeerClosingHalfWayEndsTheLoops) {
    // SIGPIPE keeps its default action here: a send without MSG_NOSIGNAL would end the test.
    struct sigaction old, dfl{};
    // The old action is saved and put back at the end, because signal actions belong to the whole
    // process and other tests may rely on theirs.
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);

    TcpPair p;
    const std::vector<char> half = pattern(1000, 9);
    ASSERT_TRUE(p.client.sendAll(half.data(), half.size()));
    p.client.close();
    std::vector<char> buffer(2000);
    // Asks for 2000 bytes where 1000 were sent. The result is false, yet the bytes that did arrive
    // are in the buffer, so a caller must not take false to mean an untouched buffer.
    EXPECT_FALSE(p.server.recvAll(buffer.data(), buffer.size()));
    EXPECT_EQ(0, std::memcmp(half.data(), buffer.data(), half.size()));
    EXPECT_EQ(0, p.server.recv(buffer.data(), buffer.size())) << "the peer has closed";

    // Sending into the closed connection: the first send draws a reset, later ones fail
    // with the reset class and no signal.
    bool failed = false;
    // Loops because the reset arrives some time after the first send has succeeded. The bound
    // keeps a missing reset from hanging the test.
    for (int i = 0; i < 100000 && !failed; ++i) {
        failed = !p.server.sendAll(half.data(), half.size());
        std::this_thread::yield();
    }
    EXPECT_TRUE(failed);
    // The failing send may give EPIPE or ECONNRESET, depending on timing. Both map to this class,
    // so the check holds either way.
    EXPECT_EQ(vq::SocketError_ConnectionReset, Socket::errorFromWsa(Socket::lastError()))
        << strerror(Socket::lastError());
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(SocketWait, PollReportsReadiness) {
    TcpPair p;
    EXPECT_EQ(Socket::WaitResult_Writable, p.client.poll(Socket::WaitFor_Write, 0));
    EXPECT_EQ(Socket::WaitResult_Timeout, p.server.poll(Socket::WaitFor_Read, 0));
    EXPECT_EQ(Socket::WaitResult_Timeout, p.server.poll(Socket::WaitFor_Read, 20));
    ASSERT_EQ(1, p.client.send("x", 1));
    // Waits without a limit so that the byte has surely arrived before the next call, which uses a
    // time-out of 0.
    EXPECT_EQ(Socket::WaitResult_Readable, p.server.poll(Socket::WaitFor_Read, Socket::kWaitForever));
    // Both conditions come back combined in one result, so a caller has to test bits and not
    // compare with a single value.
    EXPECT_EQ(3, p.server.poll(Socket::WaitFor_Read | Socket::WaitFor_Write, 0));

    // An empty socket does not wait out an unlimited time-out.
    Socket empty;
    EXPECT_EQ(Socket::WaitResult_Timeout, empty.poll(Socket::WaitFor_Read, Socket::kWaitForever));
    vq::WaitEvent event;
    ASSERT_TRUE(event.create());
    EXPECT_EQ(Socket::WaitResult_Timeout,
              empty.wait(Socket::WaitFor_Read, event, Socket::kWaitForever));
}

TEST(SocketWait, EventWaitOrderOfOutcomes) {
    TcpPair p;
    vq::WaitEvent event;
    ASSERT_TRUE(event.create());

    // No event at all: a plain poll.
    vq::WaitEvent none;
    EXPECT_EQ(Socket::WaitResult_Writable, p.server.wait(Socket::WaitFor_Write, none, 1000));
    EXPECT_EQ(Socket::WaitResult_Timeout, p.server.wait(Socket::WaitFor_Read, nullptr, 0));

    // With an event and nothing ready: a time-out of 0 returns at once.
    EXPECT_EQ(Socket::WaitResult_Timeout, p.server.wait(Socket::WaitFor_Read, event, 0));
    EXPECT_EQ(Socket::WaitResult_Timeout, p.server.wait(Socket::WaitFor_Read, event, 20));

    // A set event cancels, unless the socket is ready already: readiness wins.
    event.set();
    // A cancelled wait leaves the event set: the next wait is cancelled as well, until reset() is
    // called.
    EXPECT_EQ(Socket::WaitResult_Cancelled, p.server.wait(Socket::WaitFor_Read, event, 0));
    EXPECT_EQ(Socket::WaitResult_Cancelled,
              p.server.wait(Socket::WaitFor_Read, event, Socket::kWaitForever));
    ASSERT_EQ(1, p.client.send("x", 1));
    // Makes sure the byte has arrived first. Otherwise the wait below could find just the set
    // event and rightly report a cancellation.
    ASSERT_EQ(Socket::WaitResult_Readable, p.server.poll(Socket::WaitFor_Read, Socket::kWaitForever));
    EXPECT_EQ(Socket::WaitResult_Readable,
              p.server.wait(Socket::WaitFor_Read, event, Socket::kWaitForever));

    // The wait leaves the descriptor's mode alone, both ways.
    EXPECT_FALSE(nonBlockingFd(p.server));
    ASSERT_TRUE(p.client.setNonBlocking(true));
    // Without the reset, the next wait would report the still set event instead of timing out.
    event.reset();
    EXPECT_EQ(Socket::WaitResult_Timeout, p.client.wait(Socket::WaitFor_Read, event, 10));
    EXPECT_TRUE(nonBlockingFd(p.client));
    EXPECT_TRUE(p.client.isNonBlocking());
}

TEST(SocketWait, BlockedWaitIsCancelledThroughItsEvent) {
    TcpPair p;
    vq::WaitEvent event;
    ASSERT_TRUE(event.create());
    BlockedWait waiter(p.server, event);
    // The event must be set after the thread has blocked. Set earlier, it would be found on entry,
    // and waking a sleeping thread would go untested.
    ASSERT_TRUE(waitUntilInPoll(waiter.tid())) << "the waiter never blocked";
    event.set();
    EXPECT_EQ(Socket::WaitResult_Cancelled, waiter.join());
}

TEST(SocketWait, BlockedWaitWakesForDataAndForClose) {
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "peer closes" : "data arrives");
        TcpPair p;
        vq::WaitEvent event;
        ASSERT_TRUE(event.create());
        // The event is passed but stays unset throughout, so the wake-up can come from the socket
        // alone.
        BlockedWait waiter(p.server, event);
        ASSERT_TRUE(waitUntilInPoll(waiter.tid()));
        if (close)
            p.client.close();
        else
            ASSERT_EQ(1, p.client.send("x", 1));
        // A closed peer reads as readable (the next receive gives 0).
        EXPECT_EQ(Socket::WaitResult_Readable, waiter.join());
        char c;
        // Readable does not tell the two cases apart; the receive does, with 1 for the byte and 0
        // for the closed peer.
        EXPECT_EQ(close ? 0 : 1, p.server.recv(&c, 1));
    }
}

TEST(SocketTcp, ListenerRebindsPastTimeWait) {
    u16 port = 0;
    {
        TcpPair p;
        // Kept outside the block, because the pair is gone when the port is bound again.
        port = p.listenAddress.port();
        // The server side closes first, so its end of the connection enters TIME_WAIT.
        p.server.close();
        char c;
        // A result of 0 proves that the server's close has reached the client, so the client's own
        // close is surely the second one.
        EXPECT_EQ(0, p.client.recv(&c, 1));
        p.client.close();
        p.listener.close();
    }

    // Make sure a connection on the port sits in TIME_WAIT: a bind without SO_REUSEADDR is
    // refused while it does.
    bool inTimeWait = false;
    // Reads the kernel's table repeatedly, since the connection reaches its final state a little
    // after close() has returned.
    for (int i = 0; i < 100000 && !inTimeWait; ++i) {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        char local[16];
        // The table shows ports as four upper-case hex digits: port 8886 would be searched as
        // ":22B6 ". The trailing blank, also appended to the field below, ties the match to the
        // end of the address.
        std::snprintf(local, sizeof(local), ":%04X ", port);
        while (std::getline(tcp, line)) {
            std::istringstream fields(line);
            std::string sl, localAddress, remote, state;
            fields >> sl >> localAddress >> remote >> state;
            // State 06 is TIME_WAIT. The table's heading line passes through the same test and
            // simply does not match.
            if ((localAddress + " ").find(local) != std::string::npos && state == "06")
                inTimeWait = true;
        }
    }
    ASSERT_TRUE(inTimeWait) << "no TIME_WAIT connection on port " << port;
    Socket plain;
    ASSERT_TRUE(plain.createStream());
    // createStream() leaves SO_REUSEADDR off, while listen() turns it on. That difference is why
    // this bind is refused and the listen below succeeds on the same port.
    EXPECT_FALSE(plain.bind(loopback(port)));
    EXPECT_EQ(vq::SocketError_AddressInUse, Socket::errorFromWsa(Socket::lastError()));

    Socket again;
    ASSERT_TRUE(again.listen(loopback(port))) << strerror(errno);
    NetAddress bound;
    ASSERT_TRUE(again.localAddress(&bound));
    EXPECT_EQ(port, bound.port());

    // The option never allows a second listener on the same port.
    Socket second;
    // The first listener is still open here. A failed listen() also leaves its socket empty, with
    // no half-made descriptor behind.
    EXPECT_FALSE(second.listen(loopback(port)));
    EXPECT_EQ(vq::SocketError_AddressInUse, Socket::errorFromWsa(Socket::lastError()));
    EXPECT_FALSE(second.isValid());
}

TEST(SocketTcp, KeepAliveSettings) {
    TcpPair p;
    // The arguments are the idle time before the first probe and the gap between probes, in
    // seconds. With the fixed count of 10 probes, a silent peer is given up after about 300 + 10 *
    // 10 = 400 seconds.
    ASSERT_TRUE(p.server.setKeepAlive(300, 10));
    EXPECT_EQ(1, intOption(p.server, SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_EQ(300, intOption(p.server, IPPROTO_TCP, TCP_KEEPIDLE));
    EXPECT_EQ(10, intOption(p.server, IPPROTO_TCP, TCP_KEEPINTVL));
    EXPECT_EQ(10, intOption(p.server, IPPROTO_TCP, TCP_KEEPCNT));
    ASSERT_TRUE(p.client.setKeepAlive(20, 1));
    EXPECT_EQ(20, intOption(p.client, IPPROTO_TCP, TCP_KEEPIDLE));
    EXPECT_EQ(1, intOption(p.client, IPPROTO_TCP, TCP_KEEPINTVL));
    Socket empty;
    EXPECT_FALSE(empty.setKeepAlive(30, 2));
}

TEST(SocketTcp, MoveAndReleaseKeepOneOwner) {
    Socket a;
    ASSERT_TRUE(a.createStream());
    ASSERT_TRUE(a.setNonBlocking(true));
    const int fd = a.handle();
    // The non-blocking state moves along with the descriptor, and the source becomes empty and
    // reads as blocking, so just one object will close the descriptor.
    Socket b(std::move(a));
    EXPECT_FALSE(a.isValid());
    EXPECT_FALSE(a.isNonBlocking());
    EXPECT_EQ(fd, b.handle());
    EXPECT_TRUE(b.isNonBlocking());
    // release() hands the descriptor over without closing it, which leaves closing to the caller.
    const int released = b.release();
    EXPECT_EQ(fd, released);
    EXPECT_FALSE(b.isValid());
    // For an open descriptor the query gives 0 or FD_CLOEXEC, and the mask reduces both to 0. For
    // a closed one it gives -1, which stays non-zero.
    EXPECT_EQ(0, fcntl(released, F_GETFD) & ~FD_CLOEXEC) << "still open";
    ::close(released);
    EXPECT_FALSE(b.localAddress(nullptr));
}

// The search over a system that grants at most `limit` bytes.
struct FakeBuffer {
    i32 limit;
    i32 current;
    std::vector<i32> tried;
    bool failLast = false;
    // Gives the search a setter and a getter in place of a real socket. The setter records each
    // size, refuses those above the limit and otherwise stores them; the getter reports the size
    // last granted.
    bool search(u32 wanted) {
        return vq::detail::searchBufferSize(
            wanted,
            [&](i32 size) {
                tried.push_back(size);
                // Refuses any try after the first that repeats the current size, so a search that
                // ends by setting its best size once more sees that last step fail.
                if (failLast && tried.size() > 1 && size == current)
                    return false;
                if (size > limit)
                    return false;
                current = size;
                return true;
            },
            [&](i32* out) {
                *out = current;
                return true;
            });
    }
};

TEST(SocketBuffers, BackOffSearchFindsTheLargestGrantedSize) {
    struct Case {
        i32 limit;
        i32 current;
        u32 wanted;
    };
    // The limits cover a middle value, one close above the starting size, one a single byte below
    // the request, and a request that does not fit an i32.
    const Case cases[] = {
        {3000000, 65536, 8 << 20},
        {65536 + 5000, 65536, 8 << 20},
        {(8 << 20) - 1, 65536, 8 << 20},
        {1 << 30, 65536, 0xffffffffu}, // beyond an int: the request is the largest int
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        FakeBuffer fake{c.limit, c.current, {}};
        EXPECT_TRUE(fake.search(c.wanted));
        // Bounds the cost: even the largest request may take no more than 34 tries.
        EXPECT_LE(fake.tried.size(), 34u);
        EXPECT_EQ(c.wanted > 0x7fffffffu ? 0x7fffffff : i32(c.wanted), fake.tried.front());
        const i32 final = fake.tried.back();
        EXPECT_EQ(final, fake.current);
        EXPECT_LE(final, c.limit);
        // The search works in kilobytes, so it may stop a little short: with a limit of 70536, any
        // result from 68489 to 70536 passes.
        EXPECT_GT(final, c.limit - 2048);
        // Every probe between the first and the last is a whole kilobyte.
        for (size_t i = 1; i + 1 < fake.tried.size(); ++i)
            EXPECT_EQ(0, fake.tried[i] % 1024) << fake.tried[i];
    }

    FakeBuffer granted{1 << 30, 65536, {}};
    EXPECT_TRUE(granted.search(8 << 20));
    // A first request that is granted in full ends the search at once, with no further probes.
    EXPECT_EQ(1u, granted.tried.size());

    FakeBuffer lastRefused{3000000, 65536, {}, true};
    EXPECT_FALSE(lastRefused.search(8 << 20)) << "the result is that of the last setting";

    // With a setter and a getter that both fail there is no size to start from, and the search
    // reports failure.
    EXPECT_FALSE(vq::detail::searchBufferSize(
        1 << 20, [](i32) { return false; }, [](i32*) { return false; }));
}

// Gives 0 when the file is missing or holds no number, so a caller that needs a real limit has to
// check for that.
u32 sysctlValue(const char* path) {
    std::ifstream in(path);
    u32 value = 0;
    in >> value;
    return value;
}

TEST(SocketBuffers, GrantedSizesOnARealSocket) {
    Socket s;
    ASSERT_TRUE(s.createDatagram());
    ASSERT_TRUE(s.setBufferSizes(65536, 65536));
    u32 receive = 0, send = 0;
    ASSERT_TRUE(vq::getSocketBufferSize(s.handle(), SO_RCVBUF, &receive));
    ASSERT_TRUE(vq::getSocketBufferSize(s.handle(), SO_SNDBUF, &send));
    // Compared with "at least" because Linux reports twice the size that was set.
    EXPECT_GE(receive, 65536u);
    EXPECT_GE(send, 65536u);

    // 0 leaves a buffer alone.
    ASSERT_TRUE(s.setBufferSizes(0, 0));
    EXPECT_TRUE(vq::getSocketBufferSize(s.handle(), SO_RCVBUF, &receive));
    EXPECT_GE(receive, 65536u);

    Socket empty;
    EXPECT_FALSE(empty.setBufferSizes(65536, 0));
    EXPECT_FALSE(vq::getSocketBufferSize(empty.handle(), SO_RCVBUF, &receive));

    // The checks above need no special rights and have already run; just the forced sizes below
    // are left out.
    if (geteuid() != 0)
        GTEST_SKIP() << "forced buffer sizes need root";
    // As root the forced option passes the system limit.
    const u32 wanted = 4 * sysctlValue("/proc/sys/net/core/rmem_max") + (1 << 20);
    // The request exceeds even the doubled limit that a clamped setting would report. With a limit
    // of 212992 it is 4 * 212992 + 1048576 = 1900544, so the check below cannot pass unless the
    // limit was really overcome.
    ASSERT_TRUE(vq::setSocketBufferSize(s.handle(), SO_RCVBUF, wanted));
    ASSERT_TRUE(vq::getSocketBufferSize(s.handle(), SO_RCVBUF, &receive));
    EXPECT_GE(receive, wanted);
}

// Drops CAP_NET_ADMIN from the calling thread only (capabilities are per thread).
bool dropNetAdmin() {
    // A pid of 0 means the calling thread. The raw system call is used since it changes that
    // thread alone.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // The sets are split into 32-bit words. CAP_NET_ADMIN is 12, so this clears bit 12 of the
    // first word, and just in the effective set, which is the one the kernel checks.
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

TEST(SocketBuffers, ClampedRequestEndsAtTheSystemLimit) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop CAP_NET_ADMIN from one thread";
    const u32 limit = sysctlValue("/proc/sys/net/core/rmem_max");
    ASSERT_GT(limit, 0u);
    // Linux keeps at most the limit and reports twice what it keeps.
    const u32 wanted = 4 * limit;
    bool ok = false;
    u32 granted = 0;
    // Runs in a thread of its own, so the dropped capability disappears with it and later tests
    // keep theirs. A fatal assertion in here leaves the lambda alone; ok then stays false and
    // fails the test after the join.
    std::thread worker([&] {
        ASSERT_TRUE(dropNetAdmin());
        Socket s;
        ASSERT_TRUE(s.createDatagram());
        // Without the capability the forced option is refused, and the ordinary one is cut to the
        // limit without an error. The call still counts as a success, so a caller that needs the
        // real size must query it.
        ok = vq::setSocketBufferSize(s.handle(), SO_RCVBUF, wanted);
        EXPECT_TRUE(vq::getSocketBufferSize(s.handle(), SO_RCVBUF, &granted));
    });
    // ok and granted are plain variables written by the worker, so they may be read only after the
    // join.
    worker.join();
    EXPECT_TRUE(ok);
    // With a limit of 212992 the request is 851968 and the reported size 425984, twice what was
    // kept.
    EXPECT_EQ(2 * limit, granted);
}

} // namespace

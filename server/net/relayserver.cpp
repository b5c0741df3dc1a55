/*
 * Accepts TCP connections from permitted clients, opens one UDP socket for each and carries
 * datagrams between the two until the TCP side ends. listen() has to succeed before acceptOne(),
 * which run() then repeats forever. An accepted connection becomes a heap record served by its own
 * detached thread, which reads the hello, opens the UDP socket and then loops over both sockets.
 * The record list, the total and the counts per source are shared between the accepting thread,
 * the connection threads and the destructor, and are guarded by mLock. Each running thread unlinks
 * and deletes its own record; the destructor waits until none is left.
 */
#include "server/net/relayserver.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "arch/clock.h"
#include "arch/errortext.h"
#include "arch/log.h"
#include "server/net/relayclient.h"

namespace vq {

namespace {

// Keep-alive of accepted tunnels.
constexpr u32 kKeepAliveIdleSeconds = 30;
constexpr u32 kKeepAliveIntervalSeconds = 2;
// After a failed accept (out of descriptors, say) the loop pauses instead of spinning.
constexpr int kAcceptFailurePauseMs = 10;

// One decimal number (at most three digits, no sign, no leading zero) up to maxValue;
// advances pos.
[[nodiscard]] bool parseDecimal(const std::string& text, size_t* pos, u32 maxValue, u32* out) {
    size_t start = *pos;
    u32 value = 0;
    while (*pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9') {
        value = value * 10 + static_cast<u32>(text[*pos] - '0');
        ++*pos;
        // Tested after each digit, so value cannot overflow however long the text is. With a
        // maxValue of 255, "256" fails at its third digit, and "0000" fails at its fourth although
        // its value is 0.
        if (*pos - start > 3 || value > maxValue)
            return false;
    }
    size_t digits = *pos - start;
    // Refuses an empty number, as in "1..2", and a leading zero: "010" means 8 to parsers that
    // read it as octal. A plain "0" passes.
    if (digits == 0 || (digits > 1 && text[start] == '0'))
        return false;
    *out = value;
    return true;
}

u32 descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    // The cap of 16777216 lets an unlimited setting, which is a huge 64-bit value, fit into the
    // u32.
    return static_cast<u32>(std::min<rlim_t>(limit.rlim_cur, 1u << 24));
}

// The tunnel's UDP socket as the hello handling opens it.
class SocketUdpOpener final : public RelayServer::UdpOpener {
public:
    // Only borrows the socket: serveConnection owns it and goes on using it after the opener has
    // done its work.
    explicit SocketUdpOpener(Socket& socket) : mSocket(socket) {}
    bool bind(const NetAddress& address) override {
        // No SO_REUSEADDR: a port already in use ends the connection instead of sharing it.
        return mSocket.createDatagram() && mSocket.bind(address);
    }
    bool setBufferSizes(u32 receiveBytes, u32 sendBytes) override {
        return mSocket.setBufferSizes(receiveBytes, sendBytes);
    }
    bool setNonBlocking() override { return mSocket.setNonBlocking(true); }
    bool connect(const NetAddress& peer) override { return mSocket.connect(peer); }

private:
    Socket& mSocket;
};

} // namespace

std::string IPv4Network::toString() const {
    char text[24];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
    std::string result = text;
    if (prefixLength != 32)
        result += "/" + std::to_string(prefixLength);
    return result;
}

// Accepts "a.b.c.d" with an optional "/prefix" and nothing around it, not even spaces. *out is
// written only on success, so a caller's earlier value survives a bad text.
bool parseIPv4Network(const std::string& text, IPv4Network* out, std::string* error) {
    size_t pos = 0;
    u32 address = 0;
    bool ok = true;
    for (int octet = 0; ok && octet < 4; ++octet) {
        if (octet > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                ok = false;
                break;
            }
            ++pos;
        }
        u32 value = 0;
        ok = parseDecimal(text, &pos, 255, &value);
        address = (address << 8) | value;
    }
    u32 prefix = 32;
    if (ok && pos < text.size()) {
        if (text[pos] != '/') {
            ok = false;
        } else {
            ++pos;
            ok = parseDecimal(text, &pos, 32, &prefix);
        }
    }
    if (!ok || pos != text.size()) {
        if (error)
            *error = "Invalid address or CIDR block: " + text;
        return false;
    }
    IPv4Network network;
    network.prefixLength = prefix;
    network.address = address & network.mask();
    *out = network;
    return true;
}

std::vector<IPv4Network> defaultRelayClientNetworks() {
    return {IPv4Network{0x7F000000u, 8}};
}

RelayServer::RelayServer(const RelayServerOptions& options)
    : mOptions(options),
      mMaxConnections(options.maxConnections != 0
                          ? options.maxConnections
                          : connectionLimitForDescriptors(descriptorLimit())),
      mAllowed(defaultRelayClientNetworks()) {}

RelayServer::~RelayServer() {
    mListener.close();
    // The threads hold pointers to this object: end their connections and wait for them.
    // A record's socket is closed only under the lock, so every handle seen here is its own.
    w4::MutexLock lock(mLock);
    // A connection whose socket refuses the shutdown has already ended on its own.
    for (RelayConnection& connection : mConnections)
        (void)connection.socket.shutdown(SHUT_RDWR);
    // The wait gives up the lock while it sleeps, which lets the ending threads get through
    // unlink() and lower the count.
    while (mConnectionCount != 0)
        mConnectionEnded.wait(lock);
}

// A connection needs two descriptors, one TCP and one UDP, and kDescriptorReserve are kept for the
// rest of the process. A limit of the reserve plus 10 allows 5 connections. The early return also
// keeps the unsigned subtraction from wrapping and grants at least one.
u32 RelayServer::connectionLimitForDescriptors(u64 descriptorLimit) {
    if (descriptorLimit <= kDescriptorReserve + 2)
        return 1;
    return static_cast<u32>(std::min<u64>((descriptorLimit - kDescriptorReserve) / 2, 0xFFFFFFFFu));
}

// An empty list means loopback only, not everyone. The list is read without a lock for each
// accepted client, so it has to be set before accepting starts.
void RelayServer::setAllowedClients(const std::vector<IPv4Network>& networks) {
    mAllowed = networks.empty() ? defaultRelayClientNetworks() : networks;
}

bool RelayServer::isClientAllowed(const NetAddress& client) const {
    if (!client.isValid())
        return false;
    for (const IPv4Network& network : mAllowed) {
        if (network.contains(client.ipv4()))
            return true;
    }
    return false;
}

u32 RelayServer::connectionCount() {
    w4::MutexLock lock(mLock);
    return mConnectionCount;
}

// Returns only when listening fails; after that the loop has no way out.
bool RelayServer::run(const NetAddress& listen) {
    if (!this->listen(listen))
        return false;
    for (;;)
        acceptOne();
}

bool RelayServer::listen(const NetAddress& listen) {
    bool listening = false;
    if (listen.isValid()) {
        listening = mListener.listen(listen, SOMAXCONN);
    } else {
        errno = EINVAL;
    }
    if (!listening) {
        QV_LOG_ERROR("Failed to create listening socket: %s", w4::systemErrorText().c_str());
        return false;
    }
    (void)mListener.setNoDelay(true);  // only speeds the accepted connections up
    mListenAddress = listen;
    // The line shows the address asked for when the bound one cannot be read.
    (void)mListener.localAddress(&mListenAddress);
    QV_LOG_INFO("Listening for server connections on %s", mListenAddress.toString().c_str());
    return true;
}

// Returns the counter to raise, or null when the client may connect. The limits use >= because the
// newcomer is not counted yet: with a source cap of 4, the fourth connection passes and the fifth
// is refused. The lock is released before acceptOne adds the record, which is sound while one
// thread accepts, since the other threads only lower the counts.
std::atomic<u64>* RelayServer::refusalCounter(const NetAddress& client) {
    if (!isClientAllowed(client))
        return &mCounters.refusedByAllowList;
    w4::MutexLock lock(mLock);
    auto it = mPerSource.find(client.ipv4());
    if (it != mPerSource.end() && it->second >= mOptions.maxConnectionsPerSource)
        return &mCounters.refusedBySourceCap;
    if (mConnectionCount >= mMaxConnections)
        return &mCounters.refusedByTotalCap;
    return nullptr;
}

// Each refusal raises exactly one of the two line counters, so together they account for every
// refusal even when a flood of them is kept out of the log.
void RelayServer::logRefusal(const NetAddress& client) {
    u64 heldBack = 0;
    if (!mRefusalThrottle.allow(w4::monotonicMicros(), &heldBack)) {
        ++mCounters.refusalLinesHeldBack;
        return;
    }
    if (heldBack == 0) {
        QV_LOG_WARNING("Relay server: refused connection from %s.", client.toString().c_str());
    } else {
        QV_LOG_WARNING("Relay server: refused connection from %s. (%llu more refused)",
                       client.toString().c_str(), static_cast<unsigned long long>(heldBack));
    }
    ++mCounters.refusalLinesWritten;
}

void RelayServer::acceptOne() {
    Socket socket;
    NetAddress client;
    mListener.accept(socket, &client);
    if (!socket.isValid()) {
        ++mCounters.acceptFailures;
        std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptFailurePauseMs));
        return;
    }
    if (std::atomic<u64>* refused = refusalCounter(client)) {
        ++*refused;
        logRefusal(client);
        return;  // the socket closes here
    }

    // attach() already made it TCP_NODELAY and close-on-exec. The tunnel also works with the
    // system's buffer sizes and without keep-alive; the sizes read are only for the log line.
    (void)setSocketBufferSize(socket.handle(), SO_RCVBUF, kTcpBufferSize);
    (void)setSocketBufferSize(socket.handle(), SO_SNDBUF, kTcpBufferSize);
    (void)socket.setKeepAlive(kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds);
    u32 grantedRecv = 0;
    u32 grantedSend = 0;
    (void)getSocketBufferSize(socket.handle(), SO_RCVBUF, &grantedRecv);
    (void)getSocketBufferSize(socket.handle(), SO_SNDBUF, &grantedSend);

    // On the heap because the record outlives this call: once its thread runs, that thread owns
    // and deletes it.
    auto* connection = new RelayConnection;
    connection->socket = std::move(socket);
    connection->client = client;
    connection->server = this;
    bool started;
    {
        // The new thread frees the record only after taking this lock, so start() has
        // finished writing to the record's thread object by then.
        w4::MutexLock lock(mLock);
        // Listed and counted before the thread starts, so that even a thread that ends at once
        // finds its record and counts in place when it unlinks.
        mConnections.push_back(*connection);
        ++mConnectionCount;
        ++mPerSource[client.ipv4()];
        started = connection->thread.start([connection] { return connectionMain(connection); },
                                           "relay", w4::Thread::Detached);
    }
    // Without a thread nobody else will free the record, so it is undone here. The lock must
    // already be released, because unlink() takes it itself. After a successful start the record
    // may be gone at any moment, so the code below uses only locals and members of the server.
    if (!started) {
        QV_LOG_ERROR("Failed to create thread.");
        unlink(*connection);
        delete connection;
        return;
    }
    ++mCounters.accepted;
    QV_LOG_INFO("Server connection established: TCP recv buffer %d bytes [asked for %d]; send "
                "buffer %d bytes [asked for %d]",
                static_cast<int>(grantedRecv), static_cast<int>(kTcpBufferSize),
                static_cast<int>(grantedSend), static_cast<int>(kTcpBufferSize));
}

void RelayServer::unlink(RelayConnection& connection) {
    w4::MutexLock lock(mLock);
    mConnections.erase(mConnections.iterator_to(connection));
    --mConnectionCount;
    // A source's entry goes with its last connection, so the map does not grow with every address
    // ever seen.
    auto it = mPerSource.find(connection.client.ipv4());
    if (it != mPerSource.end() && --it->second == 0)
        mPerSource.erase(it);
    // Under the lock, so that the destructor never shuts down a reused descriptor.
    connection.socket.close();
    mConnectionEnded.notifyAll();
}

int RelayServer::connectionMain(RelayConnection* connection) {
    connection->server->serveConnection(*connection);
    // Once unlinked, the server may be destroyed by a waiting destructor. Only the record itself
    // may be touched from here on.
    connection->server->unlink(*connection);
    delete connection;
    return 0;
}

RelayServer::HelloWait RelayServer::receiveHello(Socket& tcp, u8* buffer) {
    // One deadline for the whole hello: a client that trickles it byte by byte gains nothing.
    const u64 deadline = w4::monotonicMicros() + static_cast<u64>(mOptions.helloTimeoutMs) * 1000;
    u64 received = 0;
    // Asks for no more than the rest of the hello, so data frames sent right behind it stay in the
    // socket for forwardFrame.
    while (received < RELAY_HELLO_SIZE) {
        const u64 now = w4::monotonicMicros();
        if (now >= deadline)
            return Hello_TimedOut;
        // Rounded up, so that the last fraction of a millisecond is waited for and not spent in a
        // busy loop of zero-length polls.
        const u32 leftMs = static_cast<u32>((deadline - now + 999) / 1000);
        const Socket::WaitResult ready = tcp.poll(Socket::WaitFor_Read, leftMs);
        if (ready == Socket::WaitResult_Timeout || ready == Socket::WaitResult_Interrupted)
            continue;
        const i64 got = tcp.recv(buffer + received, RELAY_HELLO_SIZE - received);
        if (got > 0) {
            // A would-block after a ready poll is no failure; the loop polls again under the same
            // deadline. End of stream and any other error give up.
            received += static_cast<u64>(got);
        } else if (got == 0 ||
                   Socket::errorFromWsa(Socket::lastError()) != SocketError_WouldBlock) {
            return Hello_Closed;
        }
    }
    return Hello_Received;
}

RelayHelloResult RelayServer::openHello(const u8* frame, UdpOpener& udp, NetAddress* peer) {
    *peer = NetAddress();
    if (frame[0] != RELAY_FRAME_HELLO) {
        ++mCounters.badHelloType;
        QV_LOG_ERROR("Incorrect handshake packet received. Closing control port connection.");
        return RelayHello_WrongType;
    }
    const RelayHello hello = decodeRelayHello(frame);
    // Port 0 passes, as it asks the system to choose a free port.
    if (hello.bindPort != 0 && hello.bindPort < kLowestHelloPort) {
        ++mCounters.lowPortRefused;
        QV_LOG_ERROR("Handshake asks for UDP port %u, below %u. Closing control port connection.",
                     static_cast<unsigned>(hello.bindPort),
                     static_cast<unsigned>(kLowestHelloPort));
        return RelayHello_LowPort;
    }
    // Too large a request is cut to the limit and counted, but the tunnel still opens. A size of 0
    // stays 0.
    const u32 recvBytes = std::min(hello.recvBufferSize, kMaxHelloBufferSize);
    const u32 sendBytes = std::min(hello.sendBufferSize, kMaxHelloBufferSize);
    if (recvBytes != hello.recvBufferSize || sendBytes != hello.sendBufferSize)
        ++mCounters.buffersCapped;
    // bind() comes first because it also creates the socket that the next two calls work on; the
    // || chain stops at the first failure.
    if (!udp.bind(NetAddress(hello.bindAddress, hello.bindPort)) ||
        !udp.setBufferSizes(recvBytes, sendBytes) || !udp.setNonBlocking()) {
        ++mCounters.udpOpenFailures;
        return RelayHello_OpenFailed;
    }
    if (hello.peerAddress != 0) {
        *peer = NetAddress(hello.peerAddress, hello.peerPort);
        // A connected UDP socket receives only from its peer, and the kernel supplies the
        // destination for datagrams sent without an address.
        if (!udp.connect(*peer)) {
            ++mCounters.udpOpenFailures;
            return RelayHello_OpenFailed;
        }
    }
    return RelayHello_Opened;
}

void RelayServer::serveConnection(RelayConnection& connection) {
    Socket& tcp = connection.socket;
    // One buffer serves the hello and then both directions. That works because every frame is
    // finished with before the next read.
    u8 buffer[MAX_RELAY_PACKET];

    switch (receiveHello(tcp, buffer)) {
    case Hello_Received:
        break;
    case Hello_TimedOut:
        ++mCounters.helloTimeouts;
        QV_LOG_ERROR("No handshake packet within %u ms. Closing control port connection.",
                     mOptions.helloTimeoutMs);
        return;
    case Hello_Closed:
        ++mCounters.helloReceiveFailures;
        QV_LOG_ERROR("Failed to receive handshake packet. Closing control port connection.");
        return;
    }
    // Decoded once more for the sizes the client asked for, which the log shows beside those
    // granted. It has to happen before the loop reuses the buffer.
    const RelayHello hello = decodeRelayHello(buffer);

    Socket udp;
    SocketUdpOpener opener(udp);
    NetAddress& peer = connection.peer;
    if (openHello(buffer, opener, &peer) != RelayHello_Opened)
        return;
    ++mCounters.tunnels;

    // The address and sizes below are only for the log lines ("<unknown>" and 0 unread).
    NetAddress udpAddress;
    (void)udp.localAddress(&udpAddress);
    const std::string peerText = peer.isValid() ? " -> UDP [" + peer.toString() + "]" : "";
    QV_LOG_INFO("Connection established: tunnel TCP [%s] <-> UDP [%s]%s",
                connection.client.toString().c_str(), udpAddress.toString().c_str(),
                peerText.c_str());
    u32 grantedRecv = 0;
    u32 grantedSend = 0;
    (void)getSocketBufferSize(udp.handle(), SO_RCVBUF, &grantedRecv);
    (void)getSocketBufferSize(udp.handle(), SO_SNDBUF, &grantedSend);
    QV_LOG_INFO("    UDP outgoing recv buffer %d bytes [asked for %d]; send buffer %d bytes "
                "[asked for %d]",
                static_cast<int>(grantedRecv), static_cast<int>(hello.recvBufferSize),
                static_cast<int>(grantedSend), static_cast<int>(hello.sendBufferSize));

    pollfd fds[2];
    fds[0].fd = tcp.handle();
    fds[0].events = POLLIN;
    fds[1].fd = udp.handle();
    fds[1].events = POLLIN;
    bool tcpEnded = false;
    for (;;) {
        fds[0].revents = 0;
        fds[1].revents = 0;
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Readable data goes before a hang-up, because poll can report both at once: frames the
        // client sent just before closing are still forwarded, and the end shows when a later read
        // fails.
        if (fds[0].revents & POLLIN) {
            if (!forwardFrame(connection, udp, buffer)) {
                tcpEnded = true;
                break;
            }
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            tcpEnded = true;
            break;
        }
        // An error alone (an ICMP answer to an earlier send) is read off too, or poll would
        // keep reporting it.
        if (fds[1].revents & (POLLIN | POLLERR)) {
            NetAddress source;
            // The payload lands 12 bytes into the buffer, leaving room to write the header in
            // front of it without a copy. A 100-byte datagram then goes out as one send of 112
            // bytes. A failed receive is skipped and the tunnel lives on.
            i64 received = udp.recvFrom(buffer + RELAY_HEADER_SIZE, &source);
            if (received >= 0) {
                encodeRelayDataHeader(buffer, source.ipv4(), source.port(),
                                      static_cast<u16>(received));
                if (!tcp.sendAll(buffer, RELAY_HEADER_SIZE + static_cast<u64>(received))) {
                    QV_LOG_WARNING("Shutting down due to TCP send error/disconnect.");
                    break;
                }
            }
        }
    }
    if (tcpEnded)
        QV_LOG_WARNING("Shutting down due to TCP recv error/disconnect.");
    QV_LOG_INFO("Closing relay connection.");
    udp.close();
}

// False ends the tunnel; true means the stream stands at the start of the next frame, even if this
// one was dropped. The type byte is read alone because it decides how many bytes follow.
bool RelayServer::forwardFrame(RelayConnection& connection, Socket& udp, u8* buffer) {
    Socket& tcp = connection.socket;
    if (!tcp.recvAll(buffer, 1))
        return false;
    switch (buffer[0]) {
    case RELAY_FRAME_HELLO:
        QV_LOG_ERROR("Handshake message received after the connection was established.");
        // The 27 remaining bytes are read and ignored, which keeps the stream in step; the
        // tunnel's settings do not change.
        if (!tcp.recvAll(buffer + 1, RELAY_HELLO_SIZE - 1))
            return false;
        return true;
    case RELAY_FRAME_DATA: {
        if (!tcp.recvAll(buffer + 1, RELAY_HEADER_SIZE - 1)) {
            QV_LOG_ERROR("Failed to recv.");
            return false;
        }
        const u16 length = relayFrameLength(buffer);
        // Checked before the payload is read: the u16 can say up to 65535, while the buffer has
        // 1500 bytes behind the header.
        if (length > RELAY_MAX_PAYLOAD) {
            QV_LOG_ERROR("Protocol error: data packet too big.");
            return false;
        }
        if (!tcp.recvAll(buffer + RELAY_HEADER_SIZE, length)) {
            QV_LOG_ERROR("Failed to recv.");
            return false;
        }
        const u32 address = relayFrameAddress(buffer);
        // An address of 0 means the connected peer; send errors drop the datagram.
        NetAddress to;
        if (address != 0) {
            to = NetAddress(address, relayFramePort(buffer));
            if (connection.peer.isValid()) {
                if (!(to == connection.peer))
                    return true;  // not the peer this tunnel is restricted to
                to = NetAddress();
            }
        }
        (void)udp.sendTo(buffer + RELAY_HEADER_SIZE, length, to);
        return true;
    }
    // The length of an unknown frame is unknown too, so there is no way to skip it and find the
    // next one.
    default:
        QV_LOG_ERROR("Unknown message type %u", static_cast<unsigned>(buffer[0]));
        return false;
    }
}

} // namespace vq

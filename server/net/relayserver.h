// vq::RelayServer: the TCP side of the relay tunnel. It carries the UDP traffic of transfer
// servers that cannot send or receive UDP themselves. The client side is the relay mode of
// vq::QorSocket; the frame layout of the tunnel is in relayclient.h.
//
// For each accepted tunnel connection from an allowed client network, one detached "relay"
// thread reads the client's 28-byte hello, opens the UDP socket it asks for and pumps datagrams
// between that socket and the TCP stream, one frame per datagram. Connections from any other
// address are closed at once. A relay that served anyone would bind whatever port a stranger
// asks for and send wherever a frame says, so the allow list defaults to 127.0.0.0/8.
//
// Every connection holds a thread and two descriptors, so what one client can take is bounded:
// at most 64 live connections per client address, a total below the descriptor limit (a
// reserve stays free for the listener, the log and the accept that refuses), 10 s for the
// hello, UDP buffers of at most 64 MiB and no UDP port below 1024. Refusals are counted;
// their log line goes out at most once a second.
//
// Ownership and threads: run() is called once, on the command's thread, and returns only when
// the listening socket cannot be set up; in the program the object lives until the process
// ends. Tests may instead listen() and call acceptOne() themselves; the destructor ends the
// connections still running and waits for their threads. The allow list is set before
// listening and read only by the accept loop, which alone also keeps the refusal throttle. The
// connection list, its count and the per-address counts are the only state shared with the
// "relay" threads, under mLock; the counters are atomic and may be read from any thread.
#pragma once

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "arch/netaddress.h"
#include "arch/socket.h"
#include "arch/thread.h"
#include "arch/throttle.h"
#include "arch/types.h"

namespace vq {

// An IPv4 network: the address with its host bits cleared, and the prefix length (32 for a
// single address). Plain value.
struct IPv4Network {
    u32 address = 0;       // host order
    u32 prefixLength = 32; // 0..32

    u32 mask() const { return prefixLength == 0 ? 0 : ~0u << (32 - prefixLength); }
    bool contains(u32 ipv4HostOrder) const { return (ipv4HostOrder & mask()) == address; }
    // "10.1.0.0/16"; a single address is written without "/32".
    std::string toString() const;
    bool operator==(const IPv4Network& other) const = default;
};

// Parses "a.b.c.d" or "a.b.c.d/n": four decimal octets 0..255 without leading zeros or signs,
// and a prefix length 0..32. Host bits below the prefix are cleared ("10.1.2.3/16" is
// 10.1.0.0/16). On failure returns false, leaves out untouched and, when error is given, sets
// it to "Invalid address or CIDR block: " followed by the text.
[[nodiscard]] bool parseIPv4Network(const std::string& text, IPv4Network* out,
                                    std::string* error = nullptr);

// The allow list used when none is given: 127.0.0.0/8.
std::vector<IPv4Network> defaultRelayClientNetworks();

class RelayServer;

// The limits a relay server enforces; the defaults are the program's.
struct RelayServerOptions {
    // A connection whose hello has not fully arrived by then is closed.
    u32 helloTimeoutMs = 10000;
    // Live connections one client address may hold.
    u32 maxConnectionsPerSource = 64;
    // Live connections in all; 0 derives it from the descriptor limit (RLIMIT_NOFILE).
    u32 maxConnections = 0;
};

// What a relay server has done and refused since it was made. Each counts events, never goes
// down, and may be read from any thread while the server runs.
struct RelayServerCounters {
    std::atomic<u64> acceptFailures{0};        // accept() calls that gave no connection
    std::atomic<u64> accepted{0};              // connections handed to a "relay" thread
    std::atomic<u64> refusedByAllowList{0};
    std::atomic<u64> refusedBySourceCap{0};
    std::atomic<u64> refusedByTotalCap{0};
    std::atomic<u64> refusalLinesWritten{0};   // "Relay server: refused connection from ..."
    std::atomic<u64> refusalLinesHeldBack{0};  // refusals the throttle kept out of the log
    std::atomic<u64> helloTimeouts{0};
    std::atomic<u64> helloReceiveFailures{0};  // closed or broken before 28 bytes
    std::atomic<u64> badHelloType{0};
    std::atomic<u64> lowPortRefused{0};
    std::atomic<u64> buffersCapped{0};         // hellos whose buffer sizes were cut to the cap
    std::atomic<u64> udpOpenFailures{0};
    std::atomic<u64> tunnels{0};               // tunnels that reached the pump
};

// The relay server's answer to a hello.
enum RelayHelloResult : u8 {
    RelayHello_Opened,      // the UDP socket is open as asked (buffers perhaps capped)
    RelayHello_WrongType,   // first byte not 0: "Incorrect handshake packet received. ..."
    RelayHello_LowPort,     // a bind port 1..1023: refused, nothing opened
    RelayHello_OpenFailed,  // the system refused a step; the caller closes what was opened
};

// One live tunnel connection. Created by the accept loop, then owned by its "relay" thread,
// which unlinks and frees it when the connection ends.
struct RelayConnection : public boost::intrusive::list_base_hook<> {
    w4::Thread thread;  // detached
    Socket socket;      // TCP, blocking
    NetAddress client;
    // The fixed peer the hello named; unset when the tunnel may talk to anyone.
    NetAddress peer;
    RelayServer* server = nullptr;
};

class RelayServer {
public:
    // TCP buffers asked for on every accepted connection.
    static constexpr u32 kTcpBufferSize = 5242880;
    // The largest UDP buffer a hello gets; larger requests are cut to it.
    static constexpr u32 kMaxHelloBufferSize = 64u << 20;
    // UDP ports below this need privileges the relay must not lend; 0 (any port) stays allowed.
    static constexpr u16 kLowestHelloPort = 1024;
    // Descriptors kept free below the limit: standard streams, listener, log, the accept that
    // refuses, and whatever the process opens besides.
    static constexpr u32 kDescriptorReserve = 64;
    static constexpr u64 kRefusalLineIntervalMicros = w4::LogThrottle::kIntervalMicros;

    // The steps the hello handling takes on a tunnel's UDP socket, in this order: bind (which
    // creates the socket), setBufferSizes, setNonBlocking, then connect when the hello names
    // a peer. Apart so that the handling can be driven without sockets.
    class UdpOpener {
    public:
        virtual ~UdpOpener() = default;
        [[nodiscard]] virtual bool bind(const NetAddress& address) = 0;
        [[nodiscard]] virtual bool setBufferSizes(u32 receiveBytes, u32 sendBytes) = 0;
        [[nodiscard]] virtual bool setNonBlocking() = 0;
        [[nodiscard]] virtual bool connect(const NetAddress& peer) = 0;
    };

    explicit RelayServer(const RelayServerOptions& options = {});
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Replaces the allow list; an empty list means the default (127.0.0.0/8). Before run().
    void setAllowedClients(const std::vector<IPv4Network>& networks);
    const std::vector<IPv4Network>& allowedClients() const { return mAllowed; }
    bool isClientAllowed(const NetAddress& client) const;

    // Listens on the address and serves connections without returning. Returns false (after
    // logging "Failed to create listening socket: %s") when the socket cannot be created,
    // bound or put to listening. Once listening, logs "Listening for server connections on %s"
    // with the address actually bound, so a port of 0 shows the port the system chose.
    [[nodiscard]] bool run(const NetAddress& listen);
    // run() in two parts: listen (false as run) and take one connection, waiting for it. A
    // failed accept (out of descriptors, say) pauses 10 ms so that the loop cannot spin.
    [[nodiscard]] bool listen(const NetAddress& listen);
    void acceptOne();
    // The address listen() bound.
    const NetAddress& listenAddress() const { return mListenAddress; }

    // Live connections (those whose "relay" thread has not yet ended).
    u32 connectionCount();
    const RelayServerCounters& counters() const { return mCounters; }
    const RelayServerOptions& options() const { return mOptions; }
    // The total cap that a descriptor limit leaves room for: two descriptors a connection
    // after the reserve, at least 1.
    static u32 connectionLimitForDescriptors(u64 descriptorLimit);

    // One connection, on its "relay" thread: hello, UDP socket, pump. The caller closes the
    // TCP socket afterwards.
    void serveConnection(RelayConnection& connection);
    // Checks a 28-byte hello and, when it passes, opens the UDP socket it asks for through
    // `udp`: its address and port (below 1024 refused before anything is opened), its buffer
    // sizes cut to 64 MiB, and its peer (set in *peer, unset when none). Counts and logs what
    // it refuses.
    [[nodiscard]] RelayHelloResult openHello(const u8* hello, UdpOpener& udp, NetAddress* peer);
    // Reads one frame from the tunnel and acts on it; false ends the connection. On a tunnel
    // with a fixed peer, a data frame naming any other address is dropped: the connected UDP
    // socket would still send it there on Linux.
    [[nodiscard]] bool forwardFrame(RelayConnection& connection, Socket& udp, u8* buffer);

private:
    enum HelloWait { Hello_Received, Hello_Closed, Hello_TimedOut };

    // The "relay" thread's body: serve, unlink and close, free.
    static int connectionMain(RelayConnection* connection);
    // Which cap, if any, refuses a new connection from the address; the counter to bump.
    std::atomic<u64>* refusalCounter(const NetAddress& client);
    void logRefusal(const NetAddress& client);
    [[nodiscard]] HelloWait receiveHello(Socket& tcp, u8* buffer);
    void unlink(RelayConnection& connection);

    const RelayServerOptions mOptions;
    const u32 mMaxConnections;
    Socket mListener;
    NetAddress mListenAddress;
    std::vector<IPv4Network> mAllowed;
    RelayServerCounters mCounters;
    w4::LogThrottle mRefusalThrottle;  // the refusal line, once a second

    w4::Mutex mLock;  // guards the three below
    w4::ConditionVariable mConnectionEnded;
    boost::intrusive::list<RelayConnection> mConnections;
    u32 mConnectionCount = 0;
    std::unordered_map<u32, u32> mPerSource;  // live connections by client IPv4 address
};

} // namespace vq

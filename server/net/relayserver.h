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
// Ownership and threads: run() is called once, on the command's thread, and returns only when
// the listening socket cannot be set up; the object must outlive every "relay" thread, which
// in practice means it lives until the process ends. The allow list is set before run() and
// read only by the accept loop. The connection list and its count are the only state shared
// with the "relay" threads, under mLock.
#pragma once

#include <string>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "arch/netaddress.h"
#include "arch/socket.h"
#include "arch/thread.h"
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
bool parseIPv4Network(const std::string& text, IPv4Network* out, std::string* error = nullptr);

// The allow list used when none is given: 127.0.0.0/8.
std::vector<IPv4Network> defaultRelayClientNetworks();

class RelayServer;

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

    RelayServer();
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
    bool run(const NetAddress& listen);

    // Live connections (those whose "relay" thread has not yet ended).
    u32 connectionCount();

    // One connection, on its "relay" thread: hello, UDP socket, pump. The caller closes the
    // TCP socket afterwards.
    void serveConnection(RelayConnection& connection);
    // Reads one frame from the tunnel and acts on it; false ends the connection. On a tunnel
    // with a fixed peer, a data frame naming any other address is dropped: the connected UDP
    // socket would still send it there on Linux.
    bool forwardFrame(RelayConnection& connection, Socket& udp, u8* buffer);

private:
    // The "relay" thread's body: serve, close, unlink, free.
    static int connectionMain(RelayConnection* connection);
    void acceptOne();

    Socket mListener;
    std::vector<IPv4Network> mAllowed;
    w4::Mutex mLock;  // guards mConnections and mConnectionCount
    boost::intrusive::list<RelayConnection> mConnections;
    u32 mConnectionCount = 0;
};

} // namespace vq

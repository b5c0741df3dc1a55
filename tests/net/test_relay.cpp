// The relay tunnel: the relay mode of QorSocket against a scripted TCP peer, and the relay
// server (in-process for its set-up, as a child process for the traffic: the test tool and
// `quorvelle relay_server`).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arch/clock.h"
#include "arch/process.h"
#include "arch/socket.h"
#include "server/net/qorsocket.h"
#include "server/net/relayclient.h"
#include "server/net/relayserver.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace {

using qvtest::eventually;
using qvtest::LogCapture;
using vq::NetAddress;
using vq::QorSocket;
using vq::Socket;

// Exercises the TCP tunnel that carries datagrams for a relayed QorSocket, from both of its ends.
// The client tests accept the tunnel themselves through RawTunnel and act as the relay server. The
// server tests do the reverse, first with a RelayServer object whose acceptOne() the test calls,
// then with a child process run by RelayProcess. On a connection the hello comes first and data
// frames follow. Tunnels, threads, log lines and the counters file lag behind the calls that cause
// them, so the tests repeat a step or wait with eventually() before they count.
constexpr u32 kLoopback = 0x7F000001;

// Byte i is seed + 7 * i cut to eight bits, so seed 1 gives 1, 8, 15. Using another seed per
// payload lets a test notice when an earlier payload is delivered in place of the expected one.
std::vector<u8> pattern(size_t size, u8 seed) {
    std::vector<u8> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<u8>(seed + i * 7);
    return data;
}

// A plain UDP socket on 127.0.0.1 without the 1200-byte cap, to send 1500-byte datagrams.
struct RawUdp {
    Socket socket;
    NetAddress address;
    // Port 0 leaves the choice to the system. `address` then holds the real port, which the tests
    // write into frames as the destination.
    RawUdp() {
        EXPECT_TRUE(socket.createDatagram());
        EXPECT_TRUE(socket.bind(NetAddress(kLoopback, 0)));
        EXPECT_TRUE(socket.localAddress(&address));
    }
    // One datagram within the time; empty when none came.
    std::vector<u8> receive(NetAddress* from, u32 timeoutMs = 10000) {
        // This recvFrom is given no length, so the vector has to be as large as the longest
        // datagram the call can write. It is cut to the received size afterwards.
        std::vector<u8> data(Socket::kMaxDatagramSize);
        if (!(socket.poll(Socket::WaitFor_Read, timeoutMs) & Socket::WaitResult_Readable))
            return {};
        i64 n = socket.recvFrom(data.data(), from);
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return data;
    }
};

// The TCP side of a tunnel, written by hand: a scripted client of the relay server or a
// scripted relay server for a QorSocket.
struct RawTunnel {
    Socket socket;

    // With fromAddress 0 the system picks the source. Any other value is bound before the connect,
    // with port 0, which is how a test shows up as a different client, for example 127.0.0.2.
    bool connect(u16 port, u32 fromAddress = 0) {
        if (!socket.createStream())
            return false;
        if (fromAddress != 0 && !socket.bind(NetAddress(fromAddress, 0)))
            return false;
        return socket.connect(NetAddress(kLoopback, port));
    }
    bool sendHello(const vq::RelayHello& hello) {
        u8 frame[vq::RELAY_HELLO_SIZE];
        vq::encodeRelayHello(frame, hello);
        return socket.sendAll(frame, sizeof frame);
    }
    // lengthField replaces the length in the header while the payload is sent as it is: an empty
    // payload with 1501 sends a lone header that announces 1501 bytes. An invalid `to` is written
    // as address 0 and port 0, which means the tunnel's fixed peer.
    bool sendFrame(const NetAddress& to, const std::vector<u8>& payload, int lengthField = -1) {
        u8 header[vq::RELAY_HEADER_SIZE];
        u16 length = static_cast<u16>(lengthField < 0 ? payload.size() : lengthField);
        vq::encodeRelayDataHeader(header, to.isValid() ? to.ipv4() : 0,
                                  to.isValid() ? to.port() : 0, length);
        return socket.sendAll(header, sizeof header) &&
               socket.sendAll(payload.data(), payload.size());
    }
    bool readable(u32 timeoutMs = 10000) {
        return (socket.poll(Socket::WaitFor_Read, timeoutMs) & Socket::WaitResult_Readable) != 0;
    }
    // Reads one data frame; false when the stream ends or breaks first.
    bool readFrame(NetAddress* address, std::vector<u8>* payload) {
        // Reads the header and then the announced number of bytes, so the stream stands at the
        // start of the next frame afterwards. The frame type is checked before the length is used.
        u8 header[vq::RELAY_HEADER_SIZE];
        if (!readable() || !socket.recvAll(header, sizeof header) ||
            header[0] != vq::RELAY_FRAME_DATA)
            return false;
        *address = NetAddress(vq::relayFrameAddress(header), vq::relayFramePort(header));
        payload->resize(vq::relayFrameLength(header));
        // A frame of length 0 is complete with its header, and there is nothing more to read for
        // it.
        return payload->empty() || socket.recvAll(payload->data(), payload->size());
    }
    // True when the other side ends the connection (close or reset) without sending.
    bool closedByPeer(u32 timeoutMs = 10000) {
        // Silence for the whole time counts as still open. After that, 0 from recv is an orderly
        // close and a negative value a reset, whereas one received byte means that the other side
        // has sent something.
        if (!readable(timeoutMs))
            return false;
        u8 byte;
        return socket.recv(&byte, 1) <= 0;
    }
};

// A relay-mode QorSocket bound (on the relay's side) to 127.0.0.1 with a free port.
void openRelayed(QorSocket& socket, u16 relayPort, const NetAddress& bind = NetAddress(kLoopback, 0)) {
    // The relay has to be set before open(), which then starts a tunnel instead of opening a UDP
    // socket. A failing ASSERT leaves this helper but not the test that called it.
    socket.setRelayServer(NetAddress(kLoopback, relayPort));
    ASSERT_TRUE(socket.isRelayed());
    ASSERT_TRUE(socket.open(bind));
}

// Sends through the socket until the tunnel takes the datagram.
bool sendWhenConnected(QorSocket& socket, const std::vector<u8>& data, const NetAddress& to) {
    return eventually([&] {
        // Until the tunnel stands, sendTo gives -1 and the datagram is not taken, so repeating the
        // call does not send it twice. The repeated calls also drive the connect forward.
        if (socket.sendTo(data.data(), data.size(), to) == static_cast<i64>(data.size()))
            return true;
        (void)socket.waitReadable(20);  // only paces the retries
        return false;
    });
}

// Receives one datagram on the socket, driving its tunnel meanwhile.
i64 receiveOn(QorSocket& socket, u8* buffer, NetAddress* from) {
    i64 got = -1;
    eventually([&] {
        (void)socket.waitReadable(50);  // the receive below tells
        got = socket.recvFrom(buffer, QorSocket::kReceiveBufferSize, from);
        // 0 ends the wait as well as a real length does: the client gives it when a bad frame has
        // ended the tunnel, and the bad-frame test relies on seeing it. -1 is returned when the
        // time runs out.
        return got >= 0;
    });
    return got;
}

// --- The client side against a scripted relay server. ------------------------------------

class RelayClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(listener.listen(NetAddress(kLoopback, 0)));
        ASSERT_TRUE(listener.localAddress(&listenAddress));
    }
    // Accepts the next tunnel and reads its hello, driving the client meanwhile.
    bool acceptTunnel(QorSocket& client, RawTunnel* tunnel, u8 hello[vq::RELAY_HELLO_SIZE]) {
        bool accepted = eventually([&] {
            (void)client.connectRelay();  // only drives the connect; the accept is what counts
            return (listener.poll(Socket::WaitFor_Read, 5) & Socket::WaitResult_Readable) != 0;
        });
        if (!accepted)
            return false;
        // The accepted connection is stored in the caller's RawTunnel and lasts as long as that
        // object does.
        listener.accept(tunnel->socket);
        if (!tunnel->socket.isValid())
            return false;
        // The hello goes out on the step that sees the connect complete.
        if (!eventually([&] { return client.connectRelay(); }))
            return false;
        // readable() limits the wait for the first byte, so a hello that is not sent makes the
        // helper return false.
        return tunnel->readable() && tunnel->socket.recvAll(hello, vq::RELAY_HELLO_SIZE);
    }

    Socket listener;
    NetAddress listenAddress;
};

TEST_F(RelayClient, HelloCarriesBindPeerAndBufferSizesAndFramesPassBothWays) {
    LogCapture log;
    QorSocket client;
    client.setRecvBufferSize(5242880);
    client.setSendBufferSize(229376);
    const NetAddress peer(0x0A010203, 9999);
    client.setPeerAddress(peer);
    client.setRelayServer(listenAddress);
    ASSERT_TRUE(client.open(NetAddress(0xC0A80105, 4321)));
    EXPECT_FALSE(client.socket().isValid()) << "relay mode opens no UDP socket";

    // The count covers the whole process and earlier tests have raised it, so the check compares
    // against the value from before.
    const u64 connectedBefore = vq::relayTunnelsConnected();
    RawTunnel tunnel;
    u8 hello[vq::RELAY_HELLO_SIZE];
    ASSERT_TRUE(acceptTunnel(client, &tunnel, hello));
    EXPECT_EQ(connectedBefore + 1, vq::relayTunnelsConnected());
    // Addresses and ports go high byte first: 4321 is 0x10E1 and 9999 is 0x270F. The buffer sizes
    // go low byte first: 5242880 is 0x00500000 and 229376 is 0x00038000.
    const u8 expected[vq::RELAY_HELLO_SIZE] = {
        0, 0, 0, 0, 192, 168, 1, 5, 0x10, 0xE1, 0, 0,  // type, bind address, bind port
        0x00, 0x00, 0x50, 0x00,                         // 5242880 LE
        0x00, 0x80, 0x03, 0x00,                         // 229376 LE
        10, 1, 2, 3, 0x27, 0x0F, 0, 0};                 // peer 10.1.2.3:9999
    EXPECT_EQ(0, std::memcmp(hello, expected, sizeof expected));
    EXPECT_EQ(1, log.count("Relay server set to: " + listenAddress.toString()));
    EXPECT_EQ(1, log.count("Relay server connected: recv buffer "));

    // To the fixed peer: address and port 0 in the frame.
    std::vector<u8> data = pattern(1200, 3);
    ASSERT_EQ(1200, client.sendTo(data.data(), data.size(), NetAddress()));
    // Neither this send nor the one of 1201 bytes may put anything on the stream; the frame read
    // below has to be the one from the accepted send.
    EXPECT_EQ(QorSocket::SendResult_NoDestination,
              client.sendTo(data.data(), data.size(), NetAddress(0x0A010204, 9999)));
    EXPECT_EQ(QorSocket::SendResult_TooLarge, client.sendTo(data.data(), 1201, NetAddress()));
    NetAddress frameAddress;
    std::vector<u8> payload;
    ASSERT_TRUE(tunnel.readFrame(&frameAddress, &payload));
    EXPECT_EQ(0u, frameAddress.ipv4()) << frameAddress.toString();
    EXPECT_EQ(0u, frameAddress.port());
    EXPECT_EQ(data, payload);

    // A full 1500-byte frame from the server arrives whole, with its source.
    std::vector<u8> big = pattern(1500, 9);
    const NetAddress source(0x0A090807, 555);
    ASSERT_TRUE(tunnel.sendFrame(source, big));
    std::vector<u8> buffer(QorSocket::kReceiveBufferSize);
    NetAddress from;
    ASSERT_EQ(1500, receiveOn(client, buffer.data(), &from));
    EXPECT_TRUE(std::equal(big.begin(), big.end(), buffer.begin()));
    EXPECT_EQ(source, from);
}

TEST_F(RelayClient, FrameArrivingInPiecesIsKeptUntilComplete) {
    QorSocket client;
    client.setRelayServer(listenAddress);
    ASSERT_TRUE(client.open(NetAddress(kLoopback, 0)));
    RawTunnel tunnel;
    u8 hello[vq::RELAY_HELLO_SIZE];
    ASSERT_TRUE(acceptTunnel(client, &tunnel, hello));

    std::vector<u8> data = pattern(300, 1);
    u8 frame[vq::RELAY_HEADER_SIZE + 300];
    vq::encodeRelayDataHeader(frame, 0x0A000001, 77, 300);
    std::memcpy(frame + vq::RELAY_HEADER_SIZE, data.data(), data.size());
    std::vector<u8> buffer(QorSocket::kReceiveBufferSize);
    NetAddress from;
    // Cut inside the header and inside the payload.
    const size_t cuts[] = {0, 5, 12, 100, sizeof frame};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        errno = 0;
        EXPECT_EQ(-1, client.recvFrom(buffer.data(), buffer.size(), &from));
        EXPECT_EQ(EWOULDBLOCK, errno);
        ASSERT_TRUE(tunnel.socket.sendAll(frame + cuts[i], cuts[i + 1] - cuts[i]));
        if (i + 2 < std::size(cuts)) {
            // Waits until the piece has reached the client's socket, so that the next recvFrom
            // really meets a partial frame. The poll looks without taking any bytes. After the
            // last piece this is not needed, since receiveOn waits by itself.
            ASSERT_TRUE(eventually([&] {
                return client.relaySocket().poll(Socket::WaitFor_Read, 0) &
                       Socket::WaitResult_Readable;
            }));
        }
    }
    ASSERT_EQ(300, receiveOn(client, buffer.data(), &from));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    EXPECT_EQ(NetAddress(0x0A000001, 77), from);
}

TEST_F(RelayClient, FrameLongerThanTheBufferIsDroppedWholeAndTheTunnelStays) {
    QorSocket client;
    client.setRelayServer(listenAddress);
    ASSERT_TRUE(client.open(NetAddress(kLoopback, 0)));
    RawTunnel tunnel;
    u8 hello[vq::RELAY_HELLO_SIZE];
    ASSERT_TRUE(acceptTunnel(client, &tunnel, hello));

    const NetAddress source(0x0A000001, 77);
    const std::vector<u8> big = pattern(300, 1), next = pattern(299, 2);
    ASSERT_TRUE(tunnel.sendFrame(source, big));
    ASSERT_TRUE(tunnel.sendFrame(source, next));
    constexpr u8 kUntouched = 0xEE;
    std::vector<u8> buffer(QorSocket::kReceiveBufferSize, kUntouched);
    NetAddress from;
    i64 got = 0;
    ASSERT_TRUE(eventually([&] {
        (void)client.waitReadable(50);  // the receive below tells
        errno = 0;
        // 299 is one byte less than the first frame holds and exactly what the second one holds,
        // so the same length refuses the one and accepts the other.
        got = client.recvFrom(buffer.data(), 299, &from);
        // Would-block means that the frame has not arrived yet, and the call is repeated. Data or
        // a different error ends the loop, which keeps EMSGSIZE from being overwritten by another
        // round.
        return got != -1 || errno != EWOULDBLOCK;
    }));
    EXPECT_EQ(-1, got);
    EXPECT_EQ(EMSGSIZE, errno);
    EXPECT_EQ(buffer, std::vector<u8>(buffer.size(), kUntouched)) << "a cut frame was written";
    // Getting exactly the second frame shows that the client skipped the 300 payload bytes of the
    // dropped one. Had it not, it would take those bytes for the next header.
    ASSERT_EQ(299, receiveOn(client, buffer.data(), &from));
    EXPECT_TRUE(std::equal(next.begin(), next.end(), buffer.begin()));
    EXPECT_EQ(QorSocket::RelayConnected, client.relayState());
}

TEST_F(RelayClient, BadFrameFromServerIsRejectedAndTunnelReconnects) {
    LogCapture log;
    QorSocket client;
    client.setRelayServer(listenAddress);
    ASSERT_TRUE(client.open(NetAddress(kLoopback, 0)));

    struct Case {
        const char* name;
        u8 type;
        u16 length;
    };
    // Three headers the client may not accept: a data frame one byte over the longest payload, a
    // hello, which belongs to the other direction, and a type that is neither.
    const Case cases[] = {{"length 1501", vq::RELAY_FRAME_DATA, 1501},
                          {"hello type", vq::RELAY_FRAME_HELLO, 10},
                          {"unknown type", 2, 10}};
    int rejected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawTunnel tunnel;
        u8 hello[vq::RELAY_HELLO_SIZE];
        // The same client serves all rounds. After a rejection it connects anew, and this call
        // accepts that new tunnel.
        ASSERT_TRUE(acceptTunnel(client, &tunnel, hello));
        u8 header[vq::RELAY_HEADER_SIZE];
        vq::encodeRelayDataHeader(header, kLoopback, 1, c.length);
        // Overwritten after encoding, because the encoder writes the header of a data frame.
        header[0] = c.type;
        // No payload follows, so the client has to decide from the header alone. One that waited
        // for 1501 bytes would hang here.
        ASSERT_TRUE(tunnel.socket.sendAll(header, sizeof header));
        std::vector<u8> buffer(QorSocket::kReceiveBufferSize);
        NetAddress from;
        // 0 sets a tunnel that was ended apart from the -1 with would-block that a waiting one
        // gives.
        ASSERT_EQ(0, receiveOn(client, buffer.data(), &from));
        ++rejected;
        // The counter belongs to the client and outlives its tunnels, so it is compared with the
        // running total and not with 1.
        EXPECT_EQ(rejected, static_cast<int>(client.counters().get(vq::NetCounter_RelayBadFrame)));
        EXPECT_NE(QorSocket::RelayConnected, client.relayState());
        EXPECT_TRUE(tunnel.closedByPeer());
    }
    // And the next tunnel works.
    RawTunnel tunnel;
    u8 hello[vq::RELAY_HELLO_SIZE];
    ASSERT_TRUE(acceptTunnel(client, &tunnel, hello));
    std::vector<u8> data = pattern(20, 4);
    ASSERT_EQ(20, client.sendTo(data.data(), data.size(), NetAddress(kLoopback, 9)));
    NetAddress to;
    std::vector<u8> payload;
    ASSERT_TRUE(tunnel.readFrame(&to, &payload));
    EXPECT_EQ(data, payload);
    EXPECT_EQ(NetAddress(kLoopback, 9), to);
}

TEST_F(RelayClient, CongestedTunnelQueuesOneFrameAndRefusesTheNext) {
    QorSocket client;
    // A small send buffer lets the tunnel fill up sooner while nothing reads the other end.
    client.setSendBufferSize(4096);
    client.setRelayServer(listenAddress);
    ASSERT_TRUE(client.open(NetAddress(kLoopback, 0)));
    RawTunnel tunnel;
    u8 hello[vq::RELAY_HELLO_SIZE];
    ASSERT_TRUE(acceptTunnel(client, &tunnel, hello));

    // The server reads nothing until the client's buffers are full.
    const NetAddress to(kLoopback, 4000);
    std::vector<u8> data = pattern(1200, 0);
    u32 accepted = 0;
    i64 result = 0;
    int error = 0;
    // The bound is a safeguard: the loop is expected to leave through the refused send, and the
    // ASSERT after it fails if that does not happen.
    for (u32 i = 0; i < 100000; ++i) {
        // The first two bytes carry the datagram's number, low byte first: number 300 is stored as
        // 44 and 1. The reading thread uses it to check the order.
        data[0] = static_cast<u8>(accepted);
        data[1] = static_cast<u8>(accepted >> 8);
        result = client.sendTo(data.data(), data.size(), to);
        // Saved at once, before another library call can change errno.
        error = errno;
        if (result != 1200)
            break;
        ++accepted;
    }
    ASSERT_EQ(-1, result);
    EXPECT_EQ(EWOULDBLOCK, error);
    ASSERT_GT(accepted, 0u);

    // Every datagram that counted as sent arrives once, in order, after the backlog drains.
    std::atomic<u32> received{0};
    std::atomic<bool> inOrder{true};
    // The reading has to run beside the sending, because the marker below is accepted when the
    // backlog has begun to move, and that needs someone to empty the stream.
    std::thread drain([&] {
        NetAddress address;
        std::vector<u8> payload;
        while (tunnel.readFrame(&address, &payload)) {
            u32 index = payload[0] | (payload[1] << 8);
            if (payload.size() == 1 && payload[0] == 0xFF)
                return;
            if (index != received.load() || payload.size() != 1200)
                inOrder = false;
            ++received;
        }
    });
    // The marker ends the reading thread. It is one byte long, and that tells it from a numbered
    // frame that also starts with 0xFF, such as number 255.
    std::vector<u8> marker{0xFF};
    EXPECT_TRUE(sendWhenConnected(client, marker, to));
    // Joined before the results are compared, so the count is final.
    drain.join();
    EXPECT_TRUE(inOrder.load());
    EXPECT_EQ(accepted, received.load());
}

// A connect that hangs (the server's accept queue is full) is abandoned after 10 s.
std::atomic<u64> sFakeNow{0};
// The clock is replaced through a plain function, which cannot carry state of its own; the time
// therefore sits in a global that the test moves forward.
u64 fakeMonotonic() { return sFakeNow.load(); }

TEST_F(RelayClient, ConnectHangingTenSecondsStartsAgain) {
    Socket full;
    NetAddress fullAddress;
    ASSERT_TRUE(full.listen(NetAddress(kLoopback, 0), 0));
    ASSERT_TRUE(full.localAddress(&fullAddress));
    // A backlog of 0 holds one completed connection; later SYNs are dropped.
    Socket filler;
    ASSERT_TRUE(filler.createStream());
    // Takes the one place in the accept queue, so the client's connect below neither succeeds nor
    // is refused.
    ASSERT_TRUE(filler.connect(fullAddress));

    // Starting from the real time keeps the replaced clock from jumping backwards for code that
    // has already read it.
    sFakeNow = w4::monotonicMicros();
    w4::setClockSourcesForTest(&fakeMonotonic, nullptr);
    // Puts the real clocks back when the test ends, also when a failed ASSERT leaves it early.
    // Otherwise later tests would run on a clock that stands still.
    struct Restore {
        ~Restore() { w4::setClockSourcesForTest(nullptr, nullptr); }
    } restore;

    QorSocket client;
    client.setRelayServer(fullAddress);
    ASSERT_TRUE(client.open(NetAddress(kLoopback, 0)));
    ASSERT_EQ(QorSocket::RelayConnecting, client.relayState());
    // The local port tells one connect attempt from another, as a new attempt uses a new socket
    // with a port of its own.
    NetAddress firstTunnel;
    ASSERT_TRUE(client.relaySocket().localAddress(&firstTunnel));

    // The limit has to be exceeded and not just reached: at exactly kRelayConnectTimeoutMicros the
    // attempt goes on, one microsecond later it is dropped.
    sFakeNow += QorSocket::kRelayConnectTimeoutMicros;
    EXPECT_FALSE(client.connectRelay());
    EXPECT_EQ(QorSocket::RelayConnecting, client.relayState()) << "exactly 10 s is not yet over";

    sFakeNow += 1;
    // Giving up and starting again take two calls. This one drops the hanging attempt and the next
    // one opens a new one.
    EXPECT_FALSE(client.connectRelay());
    EXPECT_EQ(QorSocket::RelayNotConnected, client.relayState());
    EXPECT_FALSE(client.connectRelay());
    EXPECT_EQ(QorSocket::RelayConnecting, client.relayState());
    NetAddress secondTunnel;
    ASSERT_TRUE(client.relaySocket().localAddress(&secondTunnel));
    EXPECT_NE(firstTunnel.port(), secondTunnel.port()) << "a new connect on a new socket";
}

TEST(RelayClientMode, UnreachableRelayReportsWouldBlockAndUnsetAddressKeepsUdp) {
    Socket probe;
    NetAddress closed;
    // Listening on port 0 and closing again yields a port that refuses connections, without
    // relying on a fixed number that could be in use.
    ASSERT_TRUE(probe.listen(NetAddress(kLoopback, 0)));
    ASSERT_TRUE(probe.localAddress(&closed));
    probe.close();  // nothing listens there now

    QorSocket client;
    // An invalid relay address keeps the socket in plain UDP mode. The setting may be changed as
    // long as the socket is not open.
    client.setRelayServer(NetAddress());
    EXPECT_FALSE(client.isRelayed());
    client.setRelayServer(closed);
    EXPECT_TRUE(client.isRelayed());
    const u64 connectedBefore = vq::relayTunnelsConnected();
    ASSERT_TRUE(client.open(NetAddress(kLoopback, 0)));
    std::vector<u8> data = pattern(10, 0);
    // A relay that cannot be reached looks like a congested one to the caller: would-block from
    // the send and a time-out from the wait, not a connection error.
    for (int i = 0; i < 3; ++i) {
        errno = 0;
        EXPECT_EQ(-1, client.sendTo(data.data(), data.size(), NetAddress(kLoopback, 9)));
        EXPECT_EQ(EWOULDBLOCK, errno);
        EXPECT_EQ(Socket::WaitResult_Timeout, client.waitReadable(20));
    }
    // A refused connect polls writable with a pending error: never a connected tunnel, not
    // even for the moment it takes a hello to fail.
    for (int i = 0; i < 20; ++i) {
        // Calls alternate between starting a connect and finding it refused. The test looks at
        // both moments, so a connect that is wrongly taken as complete would be caught in some
        // round.
        EXPECT_FALSE(client.connectRelay());
        if (client.relayState() == QorSocket::RelayConnecting)
            (void)client.relaySocket().poll(Socket::WaitFor_Write, 20);  // only paces the loop
    }
    EXPECT_EQ(connectedBefore, vq::relayTunnelsConnected());
    std::vector<u8> buffer(QorSocket::kReceiveBufferSize);
    NetAddress from;
    errno = 0;
    EXPECT_EQ(-1, client.recvFrom(buffer.data(), buffer.size(), &from));
    EXPECT_EQ(EWOULDBLOCK, errno);
    // A wait without limit for a tunnel that cannot connect ends by its cancel event.
    vq::WaitEvent cancel;
    ASSERT_TRUE(cancel.create());
    // Set before the wait starts. The event stays set, so the wait below finds it and returns;
    // with kWaitForever nothing else would end it.
    cancel.set();
    EXPECT_EQ(Socket::WaitResult_Cancelled, client.waitRelay(&cancel, Socket::kWaitForever));

    client.close();
    EXPECT_FALSE(client.isBound());
    EXPECT_FALSE(client.relaySocket().isValid());
    EXPECT_TRUE(client.isRelayed()) << "close keeps the configuration";
}

// --- The relay server in-process: allow list and listening failures. --------------------

TEST(RelayServerSetup, ParsesAddressesAndCidrBlocks) {
    struct Case {
        const char* text;
        bool ok;
        u32 address;
        u32 prefix;
    };
    const Case cases[] = {
        {"127.0.0.2", true, 0x7F000002, 32},
        {"10.1.0.0/16", true, 0x0A010000, 16},
        {"10.1.2.3/16", true, 0x0A010000, 16},  // host bits cleared
        {"0.0.0.0/0", true, 0, 0},
        {"255.255.255.255/32", true, 0xFFFFFFFF, 32},
        {"192.168.7.9/31", true, 0xC0A80708, 31},
        {"", false, 0, 0},
        {"10.1.0", false, 0, 0},
        {"10.1.0.0.1", false, 0, 0},
        {"256.1.1.1", false, 0, 0},
        {"1.2.3.1000", false, 0, 0},
        {"01.2.3.4", false, 0, 0},
        {"1..2.3", false, 0, 0},
        {"-1.2.3.4", false, 0, 0},
        {" 1.2.3.4", false, 0, 0},
        {"1.2.3.4 ", false, 0, 0},
        {"10.1.0.0/", false, 0, 0},
        {"10.1.0.0/33", false, 0, 0},
        {"10.1.0.0/08", false, 0, 0},
        {"10.1.0.0/-1", false, 0, 0},
        {"10.1.0.0/16/2", false, 0, 0},
        {"localhost", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects address 1 with prefix 1, so an output that was changed by a failed parse
        // shows up in the comparison below.
        vq::IPv4Network network{1, 1};
        std::string error;
        EXPECT_EQ(c.ok, vq::parseIPv4Network(c.text, &network, &error));
        if (c.ok) {
            EXPECT_EQ(c.address, network.address);
            EXPECT_EQ(c.prefix, network.prefixLength);
            EXPECT_TRUE(error.empty());
        } else {
            EXPECT_EQ((vq::IPv4Network{1, 1}), network) << "left untouched";
            EXPECT_EQ(std::string("Invalid address or CIDR block: ") + c.text, error);
        }
    }
    vq::IPv4Network network;
    // Written back, a prefix of 16 is kept, while a single address comes out without its /32.
    ASSERT_TRUE(vq::parseIPv4Network("10.1.0.0/16", &network));
    EXPECT_EQ("10.1.0.0/16", network.toString());
    ASSERT_TRUE(vq::parseIPv4Network("127.0.0.2", &network));
    EXPECT_EQ("127.0.0.2", network.toString());
}

TEST(RelayServerSetup, AllowListDefaultsToLoopbackNetwork) {
    vq::RelayServer server;
    EXPECT_TRUE(server.isClientAllowed(NetAddress(0x7F000001, 5)));
    EXPECT_TRUE(server.isClientAllowed(NetAddress(0x7FFFFFFE, 5)));
    EXPECT_FALSE(server.isClientAllowed(NetAddress(0x80000001, 5)));
    EXPECT_FALSE(server.isClientAllowed(NetAddress(0x0A000001, 5)));
    EXPECT_FALSE(server.isClientAllowed(NetAddress()));

    vq::IPv4Network a, b;
    ASSERT_TRUE(vq::parseIPv4Network("10.1.0.0/16", &a));
    ASSERT_TRUE(vq::parseIPv4Network("127.0.0.2", &b));
    server.setAllowedClients({a, b});
    EXPECT_TRUE(server.isClientAllowed(NetAddress(0x0A01FFFF, 1)));
    EXPECT_FALSE(server.isClientAllowed(NetAddress(0x0A020000, 1)));
    EXPECT_TRUE(server.isClientAllowed(NetAddress(0x7F000002, 1)));
    EXPECT_FALSE(server.isClientAllowed(NetAddress(0x7F000001, 1)));

    // An empty list brings the loopback default back; it does not shut everybody out.
    server.setAllowedClients({});
    EXPECT_TRUE(server.isClientAllowed(NetAddress(0x7F000001, 1)));
}

TEST(RelayServerSetup, PortInUseOrInvalidAddressFailsToListen) {
    LogCapture log;
    Socket holder;
    NetAddress taken;
    ASSERT_TRUE(holder.listen(NetAddress(kLoopback, 0)));
    ASSERT_TRUE(holder.localAddress(&taken));
    vq::RelayServer server;
    EXPECT_FALSE(server.run(taken));
    // Codes are printed in hexadecimal. On Linux 0x62 is 98, EADDRINUSE, and 0x16 is 22, EINVAL.
    EXPECT_EQ(1, log.count("Failed to create listening socket: (Error code 0x62)"));
    EXPECT_FALSE(server.run(NetAddress()));
    EXPECT_EQ(1, log.count("Failed to create listening socket: (Error code 0x16)"));
    EXPECT_EQ(0, log.count("Listening for server connections"));
}

// --- The relay server in-process: caps, hello checks, refusal throttle. ------------------

// A relay server on 127.0.0.1 whose accept loop the test drives, one connection at a time.
class RelayServerInProcess : public ::testing::Test {
protected:
    void start(const vq::RelayServerOptions& options = {}) {
        server = std::make_unique<vq::RelayServer>(options);
        // The server listens here but accepts nothing by itself; connections are taken one by one
        // through acceptOne().
        ASSERT_TRUE(server->listen(NetAddress(kLoopback, 0)));
    }
    // Connects from the address and has the server take the connection.
    std::unique_ptr<RawTunnel> connect(u32 from = kLoopback) {
        auto tunnel = std::make_unique<RawTunnel>();
        // The kernel completes the connect as soon as the server listens, so it can finish before
        // acceptOne() is called in the same thread. The other order would leave acceptOne() with
        // nothing to take.
        EXPECT_TRUE(tunnel->connect(server->listenAddress().port(), from));
        server->acceptOne();
        return tunnel;
    }
    const vq::RelayServerCounters& counters() const { return server->counters(); }

    // Members are destroyed in reverse order, so it has to stay declared before `server`.
    LogCapture log;  // outlives the server's threads
    std::unique_ptr<vq::RelayServer> server;
};

TEST_F(RelayServerInProcess, SourceCapRefusesThe65thUntilOneOfItsConnectionsEnds) {
    start();
    std::vector<std::unique_ptr<RawTunnel>> held;
    // No hello is sent, so a connection counts against the cap from the moment it is accepted.
    for (int i = 0; i < 64; ++i)
        held.push_back(connect());
    EXPECT_EQ(64u, server->connectionCount());
    auto refused = connect();
    EXPECT_TRUE(refused->closedByPeer());
    EXPECT_EQ(1u, counters().refusedBySourceCap.load());
    EXPECT_EQ(64u, server->connectionCount());

    // Another address of the allow list has its own count.
    auto other = connect(0x7F000002);
    EXPECT_EQ(65u, server->connectionCount());

    held.pop_back();
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 64; }));
    auto again = connect();
    EXPECT_EQ(65u, server->connectionCount());
    // 64 + 1 + 1 connections were taken. The refused one is counted apart and does not show up
    // here.
    EXPECT_EQ(66u, counters().accepted.load());
    EXPECT_EQ(1u, counters().refusedBySourceCap.load());
    EXPECT_EQ(0u, counters().refusedByTotalCap.load());
}

TEST_F(RelayServerInProcess, TotalCapRefusesBeyondTheLimitFromAnyAddress) {
    vq::RelayServerOptions options;
    options.maxConnections = 3;
    start(options);
    std::vector<std::unique_ptr<RawTunnel>> held;
    for (u32 i = 1; i <= 3; ++i)
        held.push_back(connect(kLoopback + i));
    auto refused = connect(kLoopback + 4);
    EXPECT_TRUE(refused->closedByPeer());
    EXPECT_EQ(1u, counters().refusedByTotalCap.load());
    EXPECT_EQ(3u, server->connectionCount());
    EXPECT_EQ(0u, counters().refusedBySourceCap.load());

    // The derived limit leaves the reserve and two descriptors per connection.
    for (u64 limit : {20000ull, 1024ull, 200ull, 67ull, 66ull, 8ull, 0ull}) {
        SCOPED_TRACE(limit);
        const u64 cap = vq::RelayServer::connectionLimitForDescriptors(limit);
        EXPECT_GE(cap, 1u);
        if (limit >= vq::RelayServer::kDescriptorReserve + 2) {
            EXPECT_LE(2 * cap + vq::RelayServer::kDescriptorReserve, limit);
        }
    }
    // 9968 connections need 19936 descriptors, which leaves 64 of the 20000.
    EXPECT_EQ(9968u, vq::RelayServer::connectionLimitForDescriptors(20000));
}

TEST_F(RelayServerInProcess, HelloTricklingPastTheTimeOutIsClosed) {
    vq::RelayServerOptions options;
    options.helloTimeoutMs = 300;
    start(options);
    RawUdp udp;
    vq::RelayHello hello;
    hello.bindAddress = kLoopback;
    u8 frame[vq::RELAY_HELLO_SIZE];
    vq::encodeRelayHello(frame, hello);

    auto prompt = connect();
    // This hello is sent before the slow one starts, so by the time the slow one is closed the
    // deadline of this connection has passed too.
    ASSERT_TRUE(prompt->sendHello(hello));
    // One byte every 50 ms would take 1.4 s; the deadline covers the whole hello.
    auto slow = connect();
    bool closed = false;
    // The loop ends when the connection is closed, or after the whole hello went in, which is the
    // failure case.
    for (u32 i = 0; i < vq::RELAY_HELLO_SIZE && !closed; ++i) {
        // closedByPeer(50) is also the pause between two bytes. Both checks are needed because a
        // send may still succeed right after the other side has closed. With a limit of 300 ms the
        // close is due after about six of the 28 bytes.
        closed = !slow->socket.sendAll(frame + i, 1) || slow->closedByPeer(50);
    }
    EXPECT_TRUE(closed) << "the whole hello went in";
    EXPECT_EQ(1u, counters().helloTimeouts.load());
    EXPECT_EQ(1, log.count("No handshake packet within 300 ms. Closing control port connection."));

    // The tunnel whose hello came in time outlives the deadline.
    std::vector<u8> data = pattern(40, 6);
    ASSERT_TRUE(prompt->sendFrame(udp.address, data));
    NetAddress from;
    EXPECT_EQ(data, udp.receive(&from));
    EXPECT_EQ(1u, counters().tunnels.load());
}

// Records what the hello handling asks of the UDP socket.
struct RecordingOpener : vq::RelayServer::UdpOpener {
    // Keeps the order of the calls and not just their number, as the test compares it with the
    // expected sequence of steps.
    std::vector<std::string> calls;
    u32 recvBytes = 0, sendBytes = 0;
    NetAddress bound, peer;
    // Like the other three steps this one reports success, so the hello handling runs to its end
    // without opening a real socket.
    bool bind(const NetAddress& address) override {
        calls.push_back("bind");
        bound = address;
        return true;
    }
    bool setBufferSizes(u32 r, u32 s) override {
        calls.push_back("buffers");
        recvBytes = r;
        sendBytes = s;
        return true;
    }
    bool setNonBlocking() override {
        calls.push_back("nonblocking");
        return true;
    }
    bool connect(const NetAddress& to) override {
        calls.push_back("connect");
        peer = to;
        return true;
    }
};

TEST(RelayServerHello, PortsBelow1024AreRefusedAndBuffersCappedAt64MiB) {
    LogCapture log;
    constexpr u32 kCap = vq::RelayServer::kMaxHelloBufferSize;
    // Ties the table to the number in the test's name: 64 * 1024 * 1024 is 67108864.
    static_assert(kCap == 67108864);
    struct Case {
        const char* name;
        u8 type;
        u16 port;
        u32 recv, send;
        u32 peer;
        vq::RelayHelloResult result;
        u32 grantedRecv, grantedSend;
        bool capped;
    };
    // Port 0 asks for any port and passes, 1023 is the last refused one and 1024 the first allowed
    // one. The row with a low port and huge buffers expects no capping, so the port is judged
    // before the buffers are counted.
    const Case cases[] = {
        {"any port", 0, 0, 0, 0, 0, vq::RelayHello_Opened, 0, 0, false},
        {"port 1", 0, 1, 0, 0, 0, vq::RelayHello_LowPort, 0, 0, false},
        {"port 1023", 0, 1023, 0, 0, 0, vq::RelayHello_LowPort, 0, 0, false},
        {"port 1024", 0, 1024, 0, 0, 0, vq::RelayHello_Opened, 0, 0, false},
        {"receiver sizes", 0, 4000, 5242880, 229376, 0, vq::RelayHello_Opened, 5242880, 229376,
         false},
        {"exactly the cap", 0, 4000, kCap, kCap, 0, vq::RelayHello_Opened, kCap, kCap, false},
        {"recv one over", 0, 4000, kCap + 1, 0, 0, vq::RelayHello_Opened, kCap, 0, true},
        {"send 2^31-1", 0, 4000, 0, 0x7FFFFFFF, 0, vq::RelayHello_Opened, 0, kCap, true},
        {"both 2^32-1", 0, 4000, 0xFFFFFFFF, 0xFFFFFFFF, 0, vq::RelayHello_Opened, kCap, kCap,
         true},
        {"low port and huge buffers", 0, 80, 0x7FFFFFFF, 0, 0, vq::RelayHello_LowPort, 0, 0, false},
        {"with a peer", 0, 4000, 0, 0, 0x0A000001, vq::RelayHello_Opened, 0, 0, false},
        {"data frame type", 1, 4000, 0, 0, 0, vq::RelayHello_WrongType, 0, 0, false},
    };
    vq::RelayServer server;
    u64 capped = 0, low = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vq::RelayHello hello;
        hello.bindAddress = kLoopback;
        hello.bindPort = c.port;
        hello.recvBufferSize = c.recv;
        hello.sendBufferSize = c.send;
        hello.peerAddress = c.peer;
        hello.peerPort = c.peer ? 9 : 0;
        u8 frame[vq::RELAY_HELLO_SIZE];
        vq::encodeRelayHello(frame, hello);
        // The encoder writes the type of a hello, so the wrong type has to be put in afterwards.
        frame[0] = c.type;
        RecordingOpener udp;
        // Starts out valid, so the checks for an invalid peer show that the handling cleared it
        // and did not just leave it alone.
        NetAddress peer(1, 1);
        EXPECT_EQ(c.result, server.openHello(frame, udp, &peer));
        // A bool adds 0 or 1. The server counts hellos and not single values, so the row in which
        // both sizes are cut adds one.
        capped += c.capped;
        low += c.result == vq::RelayHello_LowPort;
        EXPECT_EQ(capped, server.counters().buffersCapped.load());
        EXPECT_EQ(low, server.counters().lowPortRefused.load());
        if (c.result != vq::RelayHello_Opened) {
            EXPECT_TRUE(udp.calls.empty()) << "a refused hello opens nothing";
            EXPECT_FALSE(peer.isValid());
            continue;
        }
        // The connect step appears just for a hello that names a peer, and it comes after the
        // bind, the buffers and the non-blocking mode.
        const std::vector<std::string> steps =
            c.peer ? std::vector<std::string>{"bind", "buffers", "nonblocking", "connect"}
                   : std::vector<std::string>{"bind", "buffers", "nonblocking"};
        EXPECT_EQ(steps, udp.calls);
        EXPECT_EQ(NetAddress(kLoopback, c.port), udp.bound);
        EXPECT_EQ(c.grantedRecv, udp.recvBytes);
        EXPECT_EQ(c.grantedSend, udp.sendBytes);
        if (c.peer) {
            EXPECT_EQ(NetAddress(c.peer, 9), peer);
        } else {
            EXPECT_FALSE(peer.isValid());
        }
    }
    EXPECT_EQ(1u, server.counters().badHelloType.load());
    // The three rows with a low port are 1, 1023 and 80. The running total above checks the
    // counter, this one the log lines.
    EXPECT_EQ(3, log.count("Handshake asks for UDP port "));
}

// The descriptor of this process's UDP socket bound to the address; -1 when none.
int findUdpSocket(const NetAddress& address) {
    // Finds the server's socket from outside by walking the descriptors of this process, which
    // works because the server under test runs in it.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        int type = 0;
        socklen_t length = sizeof type;
        // getsockopt fails for descriptors that are not sockets, and the type rules out the TCP
        // ones, so the address is compared for UDP sockets alone.
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM)
            continue;
        Socket view(fd);
        NetAddress local;
        const bool match = view.localAddress(&local) && local == address;
        // The descriptor belongs to the server. It has to be released before `view` goes out of
        // scope, or the destructor would close it under the running tunnel.
        view.release();
        if (match)
            return fd;
    }
    return -1;
}

// A UDP port on 127.0.0.1 that was free a moment ago (an ephemeral one, so at least 1024).
u16 freeUdpPort() {
    Socket probe;
    NetAddress address;
    if (!probe.createDatagram() || !probe.bind(NetAddress(kLoopback, 0)) ||
        !probe.localAddress(&address))
        return 0;
    return address.port();
}

TEST_F(RelayServerInProcess, HelloGetsCappedBuffersAndNoLowPort) {
    start();
    // As root the forcing options would grant 2^31-1 bytes; the relay asks for 64 MiB.
    const NetAddress wanted(kLoopback, freeUdpPort());
    vq::RelayHello hello;
    hello.bindAddress = kLoopback;
    hello.bindPort = wanted.port();
    hello.recvBufferSize = 0x7FFFFFFF;
    hello.sendBufferSize = 0x7FFFFFFF;
    auto tunnel = connect();
    ASSERT_TRUE(tunnel->sendHello(hello));
    // The hello is handled on another thread. Once the tunnel is counted, its UDP socket can be
    // looked up.
    ASSERT_TRUE(eventually([&] { return counters().tunnels.load() == 1; }));
    const int fd = findUdpSocket(wanted);
    ASSERT_GE(fd, 0);
    u32 recvBytes = 0, sendBytes = 0;
    ASSERT_TRUE(vq::getSocketBufferSize(fd, SO_RCVBUF, &recvBytes));
    ASSERT_TRUE(vq::getSocketBufferSize(fd, SO_SNDBUF, &sendBytes));
    // Linux reports twice what it keeps.
    EXPECT_LE(recvBytes, 2 * vq::RelayServer::kMaxHelloBufferSize);
    EXPECT_LE(sendBytes, 2 * vq::RelayServer::kMaxHelloBufferSize);
    EXPECT_EQ(1u, counters().buffersCapped.load());

    for (u16 port : {u16{1}, u16{1023}}) {
        SCOPED_TRACE(port);
        // The sizes from the first hello are still in place, so these hellos ask for a low port
        // and for huge buffers at once.
        hello.bindPort = port;
        auto low = connect();
        ASSERT_TRUE(low->sendHello(hello));
        EXPECT_TRUE(low->closedByPeer());
        // The closed connection alone would not prove that nothing was bound, so the process is
        // also searched for a socket on that port.
        EXPECT_EQ(-1, findUdpSocket(NetAddress(kLoopback, port)));
    }
    EXPECT_EQ(2u, counters().lowPortRefused.load());
    EXPECT_EQ(1u, counters().tunnels.load());
}

// Atomic because the replaced clock serves the whole process and may be asked from another thread
// while the test moves it.
std::atomic<u64> sThrottleNow{0};
u64 throttleMonotonic() { return sThrottleNow.load(); }

TEST_F(RelayServerInProcess, RefusalLineGoesOutOnceASecondWithTheCountHeldBack) {
    sThrottleNow = w4::monotonicMicros();
    w4::setClockSourcesForTest(&throttleMonotonic, nullptr);
    struct Restore {
        ~Restore() { w4::setClockSourcesForTest(nullptr, nullptr); }
    } restore;
    start();
    vq::IPv4Network only;
    ASSERT_TRUE(vq::parseIPv4Network("127.0.0.2", &only));
    server->setAllowedClients({only});

    // The clock stands still during these five refusals: the first writes a line and the other
    // four are held back.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(connect()->closedByPeer());
    EXPECT_EQ(5u, counters().refusedByAllowList.load());
    EXPECT_EQ(1u, counters().refusalLinesWritten.load());
    EXPECT_EQ(4u, counters().refusalLinesHeldBack.load());

    // One microsecond short of the interval, so this refusal is held back as well and becomes the
    // fifth. The next one falls exactly on the interval and writes the second line, which reports
    // those five.
    sThrottleNow += vq::RelayServer::kRefusalLineIntervalMicros - 1;
    EXPECT_TRUE(connect()->closedByPeer());
    EXPECT_EQ(1u, counters().refusalLinesWritten.load());
    sThrottleNow += 1;
    EXPECT_TRUE(connect()->closedByPeer());
    EXPECT_EQ(2u, counters().refusalLinesWritten.load());
    EXPECT_EQ(5u, counters().refusalLinesHeldBack.load());

    const std::vector<std::string> lines = log.texts(w4::LogLevel_Warning);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0u, lines[0].find("Relay server: refused connection from 127.0.0.1:"));
    // Nothing had been held back before the first line, so it must not carry a count.
    EXPECT_EQ('.', lines[0].back()) << "the first line keeps its text";
    EXPECT_NE(std::string::npos, lines[1].find(". (5 more refused)")) << lines[1];
    EXPECT_EQ(0u, server->connectionCount());
}

// --- The relay server as a process: the test tool and `quorvelle relay_server`. ---------

// A TCP port that nothing listens on, outside the system's ephemeral range: no outgoing
// connection or port-0 bind of a test running beside this one can take it while a relay
// restarts on it. Each process starts at its own offset in 20000-32000 (moved clear of the
// ephemeral range should that overlap) and each call moves on.
u16 portOutsideEphemeralRange() {
    // These values stay in place when the file yields no text, because a failed read from an empty
    // stream leaves the variables as they are.
    u32 low = 32768, high = 60999;
    std::istringstream(qvtest::readFile("/proc/sys/net/ipv4/ip_local_port_range")) >> low >> high;
    u32 first = 20000, last = 32000;
    // The two ranges overlap. With a lower end of 25000 the search is cut to 20000-24999. With a
    // range of 10000-60999 there is no room below, so it moves up to 61000-65535.
    if (low <= last && high >= first) {
        if (low > first + 1000) {
            last = low - 1;
        } else {
            first = std::max<u32>(1024, std::min<u32>(high + 1, 65535 - 1000));
            last = std::min<u32>(65535, first + 12000);
        }
    }
    // Static, so each call in this process goes on where the last one stopped. The factor sets
    // test processes with neighbouring process ids 131 ports apart.
    static u32 next = static_cast<u32>(::getpid()) * 131u;
    const u32 span = last - first + 1;
    // Tries each port of the range at most once and returns 0 when none can be bound.
    for (u32 tries = 0; tries < span; ++tries) {
        const u16 port = static_cast<u16>(first + next++ % span);
        // A plain bind also fails on connections of the port lingering in TIME_WAIT.
        Socket probe;
        // The port is not held: the probe closes at the end of the round, and another process may
        // take it before the relay does. startOnFreePort copes with that.
        if (probe.createStream() && probe.bind(NetAddress(INADDR_ANY, port)))
            return port;
    }
    return 0;
}

// A running relay server; its log goes to a file that the test reads.
class RelayProcess {
public:
    RelayProcess(bool command, const std::string& logPath) : mCommand(command), mLog(logPath) {}
    // Stops a relay that is still running when a test ends early, so that no process is left
    // behind.
    ~RelayProcess() {
        if (mProcess.isStarted())
            mProcess.stop();
    }

    // Starts on `port` and waits for the listening line; false when it does not come.
    bool start(u16 port, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv;
        if (mCommand) {
            argv = {qvtest::quorvelleBinary(), "relay_server"};
        } else {
            argv = {qvtest::toolPath("relaytool")};
        }
        argv.insert(argv.end(), {"--control-port", std::to_string(port), "--log", mLog});
        argv.insert(argv.end(), extra.begin(), extra.end());
        // A restart writes to the same log, which still holds the line of the earlier run.
        // Counting before the start lets the wait below look for one more line instead of any
        // line.
        const int before = count(kListening);
        mEndedWith = -1;
        if (!mProcess.start(argv, {}))
            return false;
        // Also ends when the process does, so a relay that fails at once does not cost the full
        // waiting time.
        bool up = eventually([&] {
            return count(kListening) > before || mProcess.wait(0) == w4::Process::Wait_Ended;
        });
        if (!up || count(kListening) <= before) {
            if (mProcess.wait(0) == w4::Process::Wait_Ended) {
                mProcess.close();
                // Kept for startOnFreePort, which decides by it whether another port is worth a
                // try. It stays -1 when the process did not end.
                mEndedWith = static_cast<int>(mProcess.exitCode());
            }
            return false;
        }
        // The last listening line names the port.
        std::string text = qvtest::readFile(mLog);
        // Searched from the end, because after a restart the log has several such lines and the
        // last one belongs to the running process. The port is the number after the colon of the
        // address.
        size_t at = text.rfind(kListening);
        size_t colon = text.find(':', at + std::strlen(kListening));
        mPort = static_cast<u16>(std::stoi(text.substr(colon + 1)));
        return true;
    }
    // Starts on a port outside the ephemeral range, trying the next one when another process
    // took it in the meantime.
    bool startOnFreePort(const std::vector<std::string>& extra = {}) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const u16 port = portOutsideEphemeralRange();
            if (port == 0)
                return false;
            if (start(port, extra))
                return true;
            // Exit code 7 alone leads to a try on the next port. With another code, or with none
            // at all, the start is given up at once.
            if (mEndedWith != 7)
                return false;
        }
        return false;
    }
    // SIGTERM; the exit code the process ended with (128 + 15 when the signal ended it).
    u32 terminate() {
        ::kill(mProcess.pid(), SIGTERM);
        // 0 stands for a process that did not end within 30 s. It cannot be mistaken for the
        // expected 128 + 15 = 143.
        if (mProcess.wait(30000) != w4::Process::Wait_Ended)
            return 0;
        mProcess.close();
        return mProcess.exitCode();
    }
    // Reads the log anew on each call, so it sees lines written since the last one. It counts
    // occurrences in the text, not lines.
    int count(const std::string& part) const {
        std::string text = qvtest::readFile(mLog);
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
    bool waitForLog(const std::string& part, int atLeast = 1) const {
        return eventually([&] { return count(part) >= atLeast; });
    }
    u16 port() const { return mPort; }
    pid_t pid() const { return mProcess.pid(); }
    // How many threads of the process carry the name.
    int threadsNamed(const std::string& name) const {
        int n = 0;
        const std::string tasks = "/proc/" + std::to_string(mProcess.pid()) + "/task";
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::string comm = qvtest::readFile(task.path().string() + "/comm");
            // The file holds the name followed by a newline. Comparing with both makes it a match
            // of the whole name, so a longer name that starts the same does not count.
            n += comm == name + "\n";
        }
        return n;
    }
    // Open descriptors of the process.
    int descriptors() const {
        int n = 0;
        std::error_code error;
        const std::string fds = "/proc/" + std::to_string(mProcess.pid()) + "/fd";
        // Steps with increment(error) instead of a range-based loop, whose step would throw if the
        // directory became unreadable while the process changes or ends.
        for (auto it = std::filesystem::directory_iterator(fds, error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            ++n;
        return n;
    }
    static constexpr const char* kListening = "Listening for server connections on ";

private:
    bool mCommand;
    std::string mLog;
    w4::Process mProcess;
    u16 mPort = 0;
    int mEndedWith = -1;
};

// The counters the test tool writes with --stats; empty while the file holds no whole record.
std::map<std::string, u64> readStats(const std::string& path) {
    std::istringstream lines(qvtest::readFile(path));
    std::map<std::string, u64> stats;
    std::string name;
    while (lines >> name) {
        // The word "end" closes a record. When it is missing the file was caught half written, and
        // the caller gets an empty map instead of some of the counters.
        if (name == "end")
            return stats;
        u64 value = 0;
        if (!(lines >> value))
            break;
        stats[name] = value;
    }
    return {};
}

// The next whole record of the tool's counters; empty when none comes.
std::map<std::string, u64> nextStats(const std::string& path) {
    std::map<std::string, u64> stats;
    // Takes the first whole record it can read. That may be one written before the call, so a test
    // that needs a certain value waits with statReaches first.
    eventually([&] {
        stats = readStats(path);
        return !stats.empty();
    });
    return stats;
}

// Waits until the tool's counter reaches the value; false when it does not.
bool statReaches(const std::string& path, const std::string& name, u64 atLeast) {
    return eventually([&] {
        std::map<std::string, u64> stats = readStats(path);
        // A counter missing from the record reads as 0, since the map creates it on access.
        return !stats.empty() && stats[name] >= atLeast;
    });
}

// The parameter picks the program: true runs the command, false the test tool. Each TEST_P below
// therefore runs against both.
class RelayServerProcess : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The skip leaves `relay` null. TearDown still runs after a skipped SetUp, which is why it
        // checks the pointer.
        if (GetParam() &&
            !std::filesystem::exists(qvtest::sourcePath("commands/relayservercommand.cpp"))) {
            GTEST_SKIP() << "quorvelle relay_server is not built in this tree";
        }
        relay = std::make_unique<RelayProcess>(GetParam(), dir.file("relay.log"));
        std::vector<std::string> extra = extraArguments();
        // The counters file exists for the tool alone. Tests on the command have to judge by its
        // log.
        if (!GetParam())
            extra.insert(extra.end(), {"--stats", stats});
        ASSERT_TRUE(relay->startOnFreePort(extra));
        ASSERT_NE(0, relay->port());
    }
    void TearDown() override {
        if (relay && !stopped) {
            EXPECT_EQ(128u + SIGTERM, relay->terminate()) << "SIGTERM ends the relay server";
        }
    }
    virtual std::vector<std::string> extraArguments() { return {}; }
    bool isTool() const { return !GetParam(); }

    // Declared first, because the members below take their file names from it. Being destroyed
    // last, it also keeps the log in place until printLog is done with it.
    qvtest::TempDir dir;
    const std::string stats = dir.file("stats");
    qvtest::PrintFileOnFailure printLog{dir.file("relay.log")};
    std::unique_ptr<RelayProcess> relay;
    bool stopped = false;
};

TEST_P(RelayServerProcess, RelayedAndPlainSocketsExchangeFullDatagrams) {
    QorSocket relayed;
    openRelayed(relayed, relay->port());
    QorSocket plain;
    ASSERT_TRUE(plain.open(NetAddress(kLoopback, 0)));

    std::vector<u8> out = pattern(1200, 1);
    // Goes out through the tunnel and leaves the relay as a UDP datagram, which `plain` receives.
    ASSERT_TRUE(sendWhenConnected(relayed, out, plain.localAddress()));
    std::vector<u8> buffer(QorSocket::kReceiveBufferSize);
    // The relay binds a port of the system's choice, so the address to answer to is learned from
    // the datagram that arrives.
    NetAddress relayUdp;
    ASSERT_EQ(1200, receiveOn(plain, buffer.data(), &relayUdp));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), buffer.begin()));
    EXPECT_EQ(kLoopback, relayUdp.ipv4());

    std::vector<u8> back = pattern(1200, 2);
    ASSERT_EQ(1200, plain.sendTo(back.data(), back.size(), relayUdp));
    NetAddress from;
    ASSERT_EQ(1200, receiveOn(relayed, buffer.data(), &from));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), buffer.begin()));
    // The reply reaches the relay's UDP socket first, and yet the relayed socket has to report the
    // sender behind it and not the relay.
    EXPECT_EQ(plain.localAddress(), from);

    // A 1500-byte datagram from outside reaches the relayed socket whole.
    RawUdp raw;
    std::vector<u8> big = pattern(1500, 5);
    ASSERT_EQ(1500, raw.socket.sendTo(big.data(), big.size(), relayUdp));
    ASSERT_EQ(1500, receiveOn(relayed, buffer.data(), &from));
    EXPECT_TRUE(std::equal(big.begin(), big.end(), buffer.begin()));
    EXPECT_EQ(raw.address, from);

    EXPECT_TRUE(relay->waitForLog("Connection established: tunnel TCP [127.0.0.1:"));
    // Counted after the wait for the first half of the same line, so the line is known to be
    // there. The address in it has to be the one `plain` saw as the source.
    EXPECT_EQ(1, relay->count("] <-> UDP [" + relayUdp.toString() + "]"));
    EXPECT_EQ(1, relay->threadsNamed("relay")) << "one thread per tunnel";
    relayed.close();
    EXPECT_TRUE(relay->waitForLog("Closing relay connection."));
    EXPECT_TRUE(eventually([&] { return relay->threadsNamed("relay") == 0; }));
    EXPECT_TRUE(relay->waitForLog("Server connection established: TCP recv buffer "));
}

TEST_P(RelayServerProcess, FullFramePassesBothWaysAndOversizedFrameEndsTheConnection) {
    RawUdp udp;
    RawTunnel tunnel;
    ASSERT_TRUE(tunnel.connect(relay->port()));
    // Port and peer keep their defaults: the relay picks a port, and frames may name any
    // destination.
    vq::RelayHello hello;
    hello.bindAddress = kLoopback;
    ASSERT_TRUE(tunnel.sendHello(hello));

    std::vector<u8> big = pattern(1500, 7);
    ASSERT_TRUE(tunnel.sendFrame(udp.address, big));
    NetAddress relayUdp;
    EXPECT_EQ(big, udp.receive(&relayUdp));
    ASSERT_TRUE(relayUdp.isValid());

    std::vector<u8> back = pattern(1500, 8);
    ASSERT_EQ(1500, udp.socket.sendTo(back.data(), back.size(), relayUdp));
    NetAddress source;
    std::vector<u8> payload;
    ASSERT_TRUE(tunnel.readFrame(&source, &payload));
    EXPECT_EQ(back, payload);
    EXPECT_EQ(udp.address, source);

    // Only the header of a 1501-byte frame: the relay must not wait for its payload.
    ASSERT_TRUE(tunnel.sendFrame(udp.address, {}, 1501));
    EXPECT_TRUE(tunnel.closedByPeer());
    EXPECT_TRUE(relay->waitForLog("Closing relay connection."));
    // The line about the closed connection has been waited for, so the error that caused it can be
    // counted without another wait.
    EXPECT_EQ(1, relay->count("Protocol error: data packet too big."));

    // The relay goes on serving.
    RawTunnel next;
    ASSERT_TRUE(next.connect(relay->port()));
    ASSERT_TRUE(next.sendHello(hello));
    std::vector<u8> small = pattern(10, 1);
    ASSERT_TRUE(next.sendFrame(udp.address, small));
    EXPECT_EQ(small, udp.receive(&relayUdp));
}

TEST_P(RelayServerProcess, SecondHelloIsSkippedAndLaterFramesStillPass) {
    RawUdp udp;
    RawTunnel tunnel;
    ASSERT_TRUE(tunnel.connect(relay->port()));
    vq::RelayHello hello;
    hello.bindAddress = kLoopback;
    ASSERT_TRUE(tunnel.sendHello(hello));
    // Sent right behind the first one. The relay has to take it off the stream completely, or the
    // data frame after it would be read from the wrong position.
    ASSERT_TRUE(tunnel.sendHello(hello));
    std::vector<u8> data = pattern(64, 3);
    ASSERT_TRUE(tunnel.sendFrame(udp.address, data));
    NetAddress from;
    EXPECT_EQ(data, udp.receive(&from));
    EXPECT_TRUE(relay->waitForLog(
        "Handshake message received after the connection was established."));
}

TEST_P(RelayServerProcess, TunnelWithAFixedPeerSendsOnlyToThatPeer) {
    RawUdp peer;
    RawUdp stranger;
    RawTunnel tunnel;
    ASSERT_TRUE(tunnel.connect(relay->port()));
    vq::RelayHello hello;
    hello.bindAddress = kLoopback;
    // Naming a peer in the hello fixes the tunnel to it, so that a frame with address 0 and port 0
    // has a destination.
    hello.peerAddress = peer.address.ipv4();
    hello.peerPort = peer.address.port();
    ASSERT_TRUE(tunnel.sendHello(hello));

    NetAddress from;
    const std::vector<u8> first = pattern(20, 1);
    ASSERT_TRUE(tunnel.sendFrame(NetAddress(), first));
    EXPECT_EQ(first, peer.receive(&from));
    const std::vector<u8> named = pattern(21, 2);
    ASSERT_TRUE(tunnel.sendFrame(peer.address, named));
    EXPECT_EQ(named, peer.receive(&from));

    // Frames are handled in order, so once the frame behind it has reached the peer, the one
    // meant for another address has been dealt with: dropped.
    ASSERT_TRUE(tunnel.sendFrame(stranger.address, pattern(22, 3)));
    const std::vector<u8> last = pattern(23, 4);
    ASSERT_TRUE(tunnel.sendFrame(NetAddress(), last));
    EXPECT_EQ(last, peer.receive(&from));
    // No time to wait is needed: by the existing order of the frames, anything for `stranger`
    // would already be in its queue.
    EXPECT_TRUE(stranger.receive(&from, 0).empty());
    EXPECT_TRUE(tunnel.socket.poll(Socket::WaitFor_Read, 0) == Socket::WaitResult_Timeout)
        << "the tunnel stays up";
}

TEST_P(RelayServerProcess, HelloForPortInUseEndsConnectionAndClientKeepsReconnecting) {
    QorSocket holder;
    ASSERT_TRUE(holder.open(NetAddress(kLoopback, 0)));

    RawTunnel tunnel;
    ASSERT_TRUE(tunnel.connect(relay->port()));
    vq::RelayHello hello;
    hello.bindAddress = kLoopback;
    // `holder` has the UDP port, so the relay can accept the TCP connection but cannot bind the
    // address the hello asks for.
    hello.bindPort = holder.localAddress().port();
    ASSERT_TRUE(tunnel.sendHello(hello));
    EXPECT_TRUE(tunnel.closedByPeer());

    QorSocket relayed;
    openRelayed(relayed, relay->port(), holder.localAddress());
    std::vector<u8> buffer(QorSocket::kReceiveBufferSize);
    EXPECT_TRUE(eventually([&] {
        NetAddress from;
        // Both only drive the tunnel's reconnects; the relay's log is what counts.
        (void)relayed.waitReadable(20);
        (void)relayed.recvFrom(buffer.data(), buffer.size(), &from);
        // One of these lines comes from the raw tunnel above, so four of them prove at least three
        // connections by the relayed client.
        return relay->count("Server connection established") >= 4;
    }));
    // A connection counts as established once its UDP socket is open, and here that cannot happen.
    EXPECT_EQ(0, relay->count("Connection established: tunnel"));
}

TEST_P(RelayServerProcess, RestartOnSamePortAndClientReconnects) {
    QorSocket relayed;
    openRelayed(relayed, relay->port());
    QorSocket plain;
    ASSERT_TRUE(plain.open(NetAddress(kLoopback, 0)));
    std::vector<u8> data = pattern(1200, 4);
    std::vector<u8> buffer(QorSocket::kReceiveBufferSize);
    NetAddress from;
    ASSERT_TRUE(sendWhenConnected(relayed, data, plain.localAddress()));
    ASSERT_EQ(1200, receiveOn(plain, buffer.data(), &from));

    // Lines still queued in the log writer die with the process.
    ASSERT_TRUE(relay->waitForLog("Connection established: tunnel TCP [127.0.0.1:"));
    const u16 port = relay->port();
    ASSERT_EQ(128u + SIGTERM, relay->terminate());
    // A fast restart on the same port would fail if the relay could not bind while old connections
    // linger in TIME_WAIT.
    ASSERT_TRUE(relay->start(port)) << "the port is free again at once";
    EXPECT_EQ(port, relay->port());

    // The client notices the lost tunnel and connects to the new relay on its own.
    NetAddress relayUdp;
    // Sending and waiting both drive the client, which first has to notice that the old tunnel is
    // dead. Datagrams sent in between may be lost, so the loop goes on until one gets through.
    ASSERT_TRUE(eventually([&] {
        // Refused while the tunnel is down; what arrives at `plain` is what counts.
        (void)relayed.sendTo(data.data(), data.size(), plain.localAddress());
        (void)relayed.waitReadable(20);
        return plain.waitReadable(0) == Socket::WaitResult_Readable;
    }));
    // The source may be another port than before the restart, because the new relay opens a new
    // UDP socket. The answer has to go to this one.
    ASSERT_EQ(1200, plain.recvFrom(buffer.data(), buffer.size(), &relayUdp));
    std::vector<u8> back = pattern(100, 6);
    ASSERT_EQ(100, plain.sendTo(back.data(), back.size(), relayUdp));
    ASSERT_EQ(100, receiveOn(relayed, buffer.data(), &from));
    // Two, because the log still holds the line from before the restart.
    EXPECT_TRUE(relay->waitForLog("Connection established: tunnel TCP [127.0.0.1:", 2));
}

TEST_P(RelayServerProcess, SourceCapAndHelloChecksHoldInTheProgram) {
    std::vector<std::unique_ptr<RawTunnel>> held;
    // These connections stay silent at first. The cap counts them although none has sent a hello.
    for (int i = 0; i < 64; ++i) {
        held.push_back(std::make_unique<RawTunnel>());
        ASSERT_TRUE(held.back()->connect(relay->port()));
    }
    // The relay takes connections in order, so the 65th meets the 64 others.
    RawTunnel extra;
    ASSERT_TRUE(extra.connect(relay->port()));
    EXPECT_TRUE(extra.closedByPeer());

    vq::RelayHello hello;
    hello.bindAddress = kLoopback;
    hello.bindPort = 1023;
    // Refused for its port. The tunnel on held[1], which sends the next hello, must not be
    // affected.
    ASSERT_TRUE(held[0]->sendHello(hello));
    EXPECT_TRUE(held[0]->closedByPeer());

    RawUdp udp;
    hello.bindPort = 0;
    hello.recvBufferSize = 0x7FFFFFFF;
    ASSERT_TRUE(held[1]->sendHello(hello));
    std::vector<u8> data = pattern(100, 9);
    ASSERT_TRUE(held[1]->sendFrame(udp.address, data));
    NetAddress from;
    EXPECT_EQ(data, udp.receive(&from));
    // The other 62 connections are still open and have received nothing, so neither the refusals
    // nor the tunnel touched them.
    for (size_t i = 2; i < held.size(); ++i)
        EXPECT_EQ(Socket::WaitResult_Timeout, held[i]->socket.poll(Socket::WaitFor_Read, 0)) << i;

    if (isTool()) {
        // Waiting for the tunnel first makes the other counters final: the refusals happened
        // before that hello was sent.
        EXPECT_TRUE(statReaches(stats, "tunnels", 1));
        std::map<std::string, u64> counters = nextStats(stats);
        EXPECT_EQ(1u, counters["refusedBySourceCap"]);
        EXPECT_EQ(1u, counters["lowPortRefused"]);
        EXPECT_EQ(1u, counters["buffersCapped"]);
        EXPECT_EQ(64u, counters["accepted"]);
    } else {
        EXPECT_TRUE(relay->waitForLog("Handshake asks for UDP port 1023, below 1024."));
        EXPECT_TRUE(relay->waitForLog("Relay server: refused connection from 127.0.0.1:"));
        // The test has waited for this line just above, so the count shows that one refusal wrote
        // one line.
        EXPECT_EQ(1, relay->count("Relay server: refused connection from"));
        // The log writer runs behind the relay threads.
        EXPECT_TRUE(relay->waitForLog("Connection established: tunnel TCP"));
        EXPECT_EQ(1, relay->count("Connection established: tunnel TCP"));
    }
}

// Names the two variants after the program they run, so a failure reads as Tool or Command instead
// of a number.
INSTANTIATE_TEST_SUITE_P(Relay, RelayServerProcess, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Command" : "Tool";
                         });

// The tests of the base class are not repeated for this one. Its own need a separate instantiation
// below, because parameters are tied to the test suite.
class RelayServerAllowList : public RelayServerProcess {
protected:
    // Called by the base SetUp while it puts the command line together, so the list is in force
    // from the start of the process.
    std::vector<std::string> extraArguments() override { return {"--allow-client", "127.0.0.2"}; }
};

TEST_P(RelayServerAllowList, ClientOutsideTheListIsRefused) {
    RawUdp udp;
    vq::RelayHello hello;
    hello.bindAddress = kLoopback;

    RawTunnel refused;
    // The connect succeeds for a client outside the list too, because the kernel completes it. The
    // refusal shows as a close afterwards.
    ASSERT_TRUE(refused.connect(relay->port()));
    ASSERT_TRUE(refused.sendHello(hello));
    EXPECT_TRUE(refused.closedByPeer());

    RawTunnel allowed;
    ASSERT_TRUE(allowed.connect(relay->port(), 0x7F000002));
    ASSERT_TRUE(allowed.sendHello(hello));
    std::vector<u8> data = pattern(32, 2);
    ASSERT_TRUE(allowed.sendFrame(udp.address, data));
    NetAddress from;
    EXPECT_EQ(data, udp.receive(&from));

    EXPECT_TRUE(relay->waitForLog("Connection established: tunnel TCP [127.0.0.2:"));
    EXPECT_EQ(1, relay->count("Connection established"));
    EXPECT_TRUE(relay->waitForLog("Server connection established"));
    // Two clients connected and one line was written, so the refused one did not get as far as
    // this message.
    EXPECT_EQ(1, relay->count("Server connection established"));
    EXPECT_EQ(1, relay->count("Relay server: refused connection from 127.0.0.1:"));
}

TEST_P(RelayServerAllowList, RefusalFloodWritesAboutOneLineASecond) {
    // Taken before the first connect, so the measured time is not shorter than the time in which
    // the relay could write its lines.
    const auto began = std::chrono::steady_clock::now();
    constexpr int kFlood = 200;
    int refused = 0;
    for (int i = 0; i < kFlood; ++i) {
        RawTunnel tunnel;
        ASSERT_TRUE(tunnel.connect(relay->port()));
        // Leaves the loop instead of failing on the spot, so the check below reports how many were
        // refused.
        if (!tunnel.closedByPeer())
            break;
        ++refused;
    }
    EXPECT_EQ(kFlood, refused);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
            .count();
    // One line at the start and one per full second after it: a flood of 2.7 s allows three, at 0,
    // 1 and 2 seconds.
    const int allowedLines = 1 + static_cast<int>(seconds);
    ASSERT_TRUE(relay->waitForLog("Relay server: refused connection from 127.0.0.1:"));
    if (isTool()) {
        ASSERT_TRUE(statReaches(stats, "refusedByAllowList", kFlood));
        std::map<std::string, u64> counters = nextStats(stats);
        EXPECT_LE(counters["refusalLinesWritten"], static_cast<u64>(allowedLines));
        // Written and held back together have to give all 200 refusals, so none is lost between
        // the two counters.
        EXPECT_EQ(u64{kFlood}, counters["refusalLinesWritten"] + counters["refusalLinesHeldBack"]);
    }
    EXPECT_LE(relay->count("Relay server: refused connection from"), allowedLines);
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayServerAllowList, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Command" : "Tool";
                         });

} // namespace

namespace {

// The test tool alone, for limits the command cannot be given.
class RelayTool : public ::testing::Test {
protected:
    bool start(std::vector<std::string> extra) {
        extra.insert(extra.end(), {"--stats", stats});
        return relay.startOnFreePort(extra);
    }

    qvtest::TempDir dir;
    const std::string stats = dir.file("stats");
    qvtest::PrintFileOnFailure printLog{dir.file("relay.log")};
    // Declared after `dir`, so the process is stopped before the directory with its log is
    // removed. The false selects the test tool.
    RelayProcess relay{false, dir.file("relay.log")};
};

TEST_F(RelayTool, AtTheDescriptorLimitTunnelsKeepFlowingAndTheRestIsRefused) {
    constexpr u32 kDescriptors = 160;
    ASSERT_TRUE(start({"--nofile", std::to_string(kDescriptors)}));
    // The same function the server offers for this purpose works out the limit, so the test
    // follows along if the reserve changes.
    const u32 cap = vq::RelayServer::connectionLimitForDescriptors(kDescriptors);
    ASSERT_LT(cap, 64u) << "below the source cap, so the total cap is what refuses";

    RawUdp udp;
    vq::RelayHello hello;
    hello.bindAddress = kLoopback;
    std::vector<std::unique_ptr<RawTunnel>> tunnels;
    for (u32 i = 0; i < cap; ++i) {
        tunnels.push_back(std::make_unique<RawTunnel>());
        ASSERT_TRUE(tunnels.back()->connect(relay.port()));
        // With its hello a connection opens its UDP socket too and so uses both of the descriptors
        // the cap reckons with.
        ASSERT_TRUE(tunnels.back()->sendHello(hello));
    }
    // The flood may not start before all tunnels are open, or it could compete with them for
    // places and descriptors.
    ASSERT_TRUE(statReaches(stats, "tunnels", cap));

    // From several addresses, so that only the total cap stands in the way.
    constexpr int kFlood = 300;
    for (int i = 0; i < kFlood; ++i) {
        RawTunnel tunnel;
        ASSERT_TRUE(tunnel.connect(relay.port(), kLoopback + 1 + i % 8));
        ASSERT_TRUE(tunnel.closedByPeer()) << "attempt " << i;
    }
    ASSERT_TRUE(statReaches(stats, "refusedByTotalCap", kFlood));
    // The process still has descriptors to spare after the flood, so refused connections have not
    // been left open.
    EXPECT_LT(relay.descriptors(), static_cast<int>(kDescriptors));

    // The first and the last tunnel stand for the rest. Data passes in both directions, as a
    // tunnel could fail in just one of them.
    for (size_t i : {size_t{0}, tunnels.size() - 1}) {
        SCOPED_TRACE(i);
        std::vector<u8> data = pattern(1200, static_cast<u8>(i));
        ASSERT_TRUE(tunnels[i]->sendFrame(udp.address, data));
        NetAddress relayUdp;
        EXPECT_EQ(data, udp.receive(&relayUdp));
        std::vector<u8> back = pattern(1000, static_cast<u8>(i + 1));
        ASSERT_EQ(1000, udp.socket.sendTo(back.data(), back.size(), relayUdp));
        NetAddress source;
        std::vector<u8> payload;
        ASSERT_TRUE(tunnels[i]->readFrame(&source, &payload));
        EXPECT_EQ(back, payload);
    }
}

TEST_F(RelayTool, SilentConnectionIsClosedAtTheHelloTimeOut) {
    ASSERT_TRUE(start({"--hello-timeout-ms", "300"}));
    RawTunnel silent;
    ASSERT_TRUE(silent.connect(relay.port()));
    // Nothing was sent, so the limit runs from the connection itself and does not need a first
    // byte to start it.
    EXPECT_TRUE(silent.closedByPeer());
    EXPECT_TRUE(statReaches(stats, "helloTimeouts", 1));
    // The thread of the connection has to go as well; otherwise silent clients would use up
    // threads even though they are closed.
    EXPECT_TRUE(eventually([&] { return relay.threadsNamed("relay") == 0; }));
}

TEST_F(RelayTool, FailedAcceptPausesInsteadOfSpinning) {
    ASSERT_TRUE(start({"--nofile", "64", "--exhaust-descriptors"}));
    ASSERT_TRUE(relay.waitForLog("relaytool: descriptors exhausted."));
    // Completed by the kernel, it waits in the backlog for an accept that cannot succeed.
    RawTunnel waiting;
    ASSERT_TRUE(waiting.connect(relay.port()));
    // More than one failure shows that the relay goes on trying. The connection stays in the
    // backlog, so every new attempt fails again.
    ASSERT_TRUE(statReaches(stats, "acceptFailures", 3));

    const std::map<std::string, u64> first = nextStats(stats);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::map<std::string, u64> last = nextStats(stats);
    ASSERT_FALSE(first.empty());
    // Measured with the time in the records and not with the length of the sleep, because a record
    // may be older than the moment it is read.
    const u64 micros = last["time"] - first.at("time");
    const u64 failures = last["acceptFailures"] - first.at("acceptFailures");
    // Makes sure that the two records are really apart. With nearly equal times the bound below
    // would say little.
    ASSERT_GT(micros, 100000u);
    // Each failure is followed by a 10 ms pause; a spinning loop fails millions of times.
    EXPECT_LE(failures, micros / 10000 + 2) << "in " << micros << " us";
    // The opposite mistake, a relay that stops accepting after a failure, would pass the bound
    // above and is caught here.
    EXPECT_GT(failures, 0u);
    EXPECT_EQ(0u, last["accepted"]);
}

} // namespace

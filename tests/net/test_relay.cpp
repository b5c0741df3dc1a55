// The relay tunnel: the relay mode of QorSocket against a scripted TCP peer, and the relay
// server (in-process for its set-up, as a child process for the traffic: the test tool and
// `quorvelle relay_server`).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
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

constexpr u32 kLoopback = 0x7F000001;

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
    RawUdp() {
        EXPECT_TRUE(socket.createDatagram());
        EXPECT_TRUE(socket.bind(NetAddress(kLoopback, 0)));
        EXPECT_TRUE(socket.localAddress(&address));
    }
    // One datagram within the time; empty when none came.
    std::vector<u8> receive(NetAddress* from, u32 timeoutMs = 10000) {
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
        u8 header[vq::RELAY_HEADER_SIZE];
        if (!readable() || !socket.recvAll(header, sizeof header) ||
            header[0] != vq::RELAY_FRAME_DATA)
            return false;
        *address = NetAddress(vq::relayFrameAddress(header), vq::relayFramePort(header));
        payload->resize(vq::relayFrameLength(header));
        return payload->empty() || socket.recvAll(payload->data(), payload->size());
    }
    // True when the other side ends the connection (close or reset) without sending.
    bool closedByPeer() {
        if (!readable())
            return false;
        u8 byte;
        return socket.recv(&byte, 1) <= 0;
    }
};

// A relay-mode QorSocket bound (on the relay's side) to 127.0.0.1 with a free port.
void openRelayed(QorSocket& socket, u16 relayPort, const NetAddress& bind = NetAddress(kLoopback, 0)) {
    socket.setRelayServer(NetAddress(kLoopback, relayPort));
    ASSERT_TRUE(socket.isRelayed());
    ASSERT_TRUE(socket.open(bind));
}

// Sends through the socket until the tunnel takes the datagram.
bool sendWhenConnected(QorSocket& socket, const std::vector<u8>& data, const NetAddress& to) {
    return eventually([&] {
        if (socket.sendTo(data.data(), data.size(), to) == static_cast<i64>(data.size()))
            return true;
        socket.waitReadable(20);
        return false;
    });
}

// Receives one datagram on the socket, driving its tunnel meanwhile.
i64 receiveOn(QorSocket& socket, u8* buffer, NetAddress* from) {
    i64 got = -1;
    eventually([&] {
        socket.waitReadable(50);
        got = socket.recvFrom(buffer, QorSocket::kReceiveBufferSize, from);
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
            client.connectRelay();
            return (listener.poll(Socket::WaitFor_Read, 5) & Socket::WaitResult_Readable) != 0;
        });
        if (!accepted)
            return false;
        listener.accept(tunnel->socket);
        if (!tunnel->socket.isValid())
            return false;
        // The hello goes out on the step that sees the connect complete.
        if (!eventually([&] { return client.connectRelay(); }))
            return false;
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

    RawTunnel tunnel;
    u8 hello[vq::RELAY_HELLO_SIZE];
    ASSERT_TRUE(acceptTunnel(client, &tunnel, hello));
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
    const Case cases[] = {{"length 1501", vq::RELAY_FRAME_DATA, 1501},
                          {"hello type", vq::RELAY_FRAME_HELLO, 10},
                          {"unknown type", 2, 10}};
    int rejected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawTunnel tunnel;
        u8 hello[vq::RELAY_HELLO_SIZE];
        ASSERT_TRUE(acceptTunnel(client, &tunnel, hello));
        u8 header[vq::RELAY_HEADER_SIZE];
        vq::encodeRelayDataHeader(header, kLoopback, 1, c.length);
        header[0] = c.type;
        ASSERT_TRUE(tunnel.socket.sendAll(header, sizeof header));
        std::vector<u8> buffer(QorSocket::kReceiveBufferSize);
        NetAddress from;
        ASSERT_EQ(0, receiveOn(client, buffer.data(), &from));
        ++rejected;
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
    for (u32 i = 0; i < 100000; ++i) {
        data[0] = static_cast<u8>(accepted);
        data[1] = static_cast<u8>(accepted >> 8);
        result = client.sendTo(data.data(), data.size(), to);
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
    std::vector<u8> marker{0xFF};
    EXPECT_TRUE(sendWhenConnected(client, marker, to));
    drain.join();
    EXPECT_TRUE(inOrder.load());
    EXPECT_EQ(accepted, received.load());
}

// A connect that hangs (the server's accept queue is full) is abandoned after 10 s.
std::atomic<u64> sFakeNow{0};
u64 fakeMonotonic() { return sFakeNow.load(); }

TEST_F(RelayClient, ConnectHangingTenSecondsStartsAgain) {
    Socket full;
    NetAddress fullAddress;
    ASSERT_TRUE(full.listen(NetAddress(kLoopback, 0), 0));
    ASSERT_TRUE(full.localAddress(&fullAddress));
    // A backlog of 0 holds one completed connection; later SYNs are dropped.
    Socket filler;
    ASSERT_TRUE(filler.createStream());
    ASSERT_TRUE(filler.connect(fullAddress));

    sFakeNow = w4::monotonicMicros();
    w4::setClockSourcesForTest(&fakeMonotonic, nullptr);
    struct Restore {
        ~Restore() { w4::setClockSourcesForTest(nullptr, nullptr); }
    } restore;

    QorSocket client;
    client.setRelayServer(fullAddress);
    ASSERT_TRUE(client.open(NetAddress(kLoopback, 0)));
    ASSERT_EQ(QorSocket::RelayConnecting, client.relayState());
    NetAddress firstTunnel;
    ASSERT_TRUE(client.relaySocket().localAddress(&firstTunnel));

    sFakeNow += QorSocket::kRelayConnectTimeoutMicros;
    EXPECT_FALSE(client.connectRelay());
    EXPECT_EQ(QorSocket::RelayConnecting, client.relayState()) << "exactly 10 s is not yet over";

    sFakeNow += 1;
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
    ASSERT_TRUE(probe.listen(NetAddress(kLoopback, 0)));
    ASSERT_TRUE(probe.localAddress(&closed));
    probe.close();  // nothing listens there now

    QorSocket client;
    client.setRelayServer(NetAddress());
    EXPECT_FALSE(client.isRelayed());
    client.setRelayServer(closed);
    EXPECT_TRUE(client.isRelayed());
    ASSERT_TRUE(client.open(NetAddress(kLoopback, 0)));
    std::vector<u8> data = pattern(10, 0);
    for (int i = 0; i < 3; ++i) {
        errno = 0;
        EXPECT_EQ(-1, client.sendTo(data.data(), data.size(), NetAddress(kLoopback, 9)));
        EXPECT_EQ(EWOULDBLOCK, errno);
        EXPECT_EQ(Socket::WaitResult_Timeout, client.waitReadable(20));
    }
    std::vector<u8> buffer(QorSocket::kReceiveBufferSize);
    NetAddress from;
    errno = 0;
    EXPECT_EQ(-1, client.recvFrom(buffer.data(), buffer.size(), &from));
    EXPECT_EQ(EWOULDBLOCK, errno);
    // A wait without limit for a tunnel that cannot connect ends by its cancel event.
    vq::WaitEvent cancel;
    ASSERT_TRUE(cancel.create());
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
    EXPECT_EQ(1, log.count("Failed to create listening socket: (Error code 0x62)"));
    EXPECT_FALSE(server.run(NetAddress()));
    EXPECT_EQ(1, log.count("Failed to create listening socket: (Error code 0x16)"));
    EXPECT_EQ(0, log.count("Listening for server connections"));
}

// --- The relay server as a process: the test tool and `quorvelle relay_server`. ---------

// A running relay server; its log goes to a file that the test reads.
class RelayProcess {
public:
    RelayProcess(bool command, const std::string& logPath) : mCommand(command), mLog(logPath) {}
    ~RelayProcess() {
        if (mProcess.isStarted())
            mProcess.stop();
    }

    // Starts on `port` (0: any) and waits for the listening line; false when it does not come.
    bool start(u16 port, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv;
        if (mCommand) {
            argv = {qvtest::quorvelleBinary(), "relay_server"};
        } else {
            argv = {qvtest::toolPath("relaytool")};
        }
        argv.insert(argv.end(), {"--control-port", std::to_string(port), "--log", mLog});
        argv.insert(argv.end(), extra.begin(), extra.end());
        const int before = count(kListening);
        if (!mProcess.start(argv, {}))
            return false;
        bool up = eventually([&] {
            return count(kListening) > before || mProcess.wait(0) == w4::Process::Wait_Ended;
        });
        if (!up || count(kListening) <= before)
            return false;
        // The last listening line names the port.
        std::string text = qvtest::readFile(mLog);
        size_t at = text.rfind(kListening);
        size_t colon = text.find(':', at + std::strlen(kListening));
        mPort = static_cast<u16>(std::stoi(text.substr(colon + 1)));
        return true;
    }
    // SIGTERM; the exit code the process ended with (128 + 15 when the signal ended it).
    u32 terminate() {
        ::kill(mProcess.pid(), SIGTERM);
        if (mProcess.wait(30000) != w4::Process::Wait_Ended)
            return 0;
        mProcess.close();
        return mProcess.exitCode();
    }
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
    // How many threads of the process carry the name.
    int threadsNamed(const std::string& name) const {
        int n = 0;
        const std::string tasks = "/proc/" + std::to_string(mProcess.pid()) + "/task";
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::string comm = qvtest::readFile(task.path().string() + "/comm");
            n += comm == name + "\n";
        }
        return n;
    }
    static constexpr const char* kListening = "Listening for server connections on ";

private:
    bool mCommand;
    std::string mLog;
    w4::Process mProcess;
    u16 mPort = 0;
};

class RelayServerProcess : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam() &&
            !std::filesystem::exists(qvtest::sourcePath("commands/relayservercommand.cpp"))) {
            GTEST_SKIP() << "quorvelle relay_server is not built in this tree";
        }
        relay = std::make_unique<RelayProcess>(GetParam(), dir.file("relay.log"));
        ASSERT_TRUE(relay->start(0, extraArguments())) << qvtest::readFile(dir.file("relay.log"));
        ASSERT_NE(0, relay->port());
    }
    void TearDown() override {
        if (relay && !stopped) {
            EXPECT_EQ(128u + SIGTERM, relay->terminate()) << "SIGTERM ends the relay server";
        }
    }
    virtual std::vector<std::string> extraArguments() { return {}; }

    qvtest::TempDir dir;
    std::unique_ptr<RelayProcess> relay;
    bool stopped = false;
};

TEST_P(RelayServerProcess, RelayedAndPlainSocketsExchangeFullDatagrams) {
    QorSocket relayed;
    openRelayed(relayed, relay->port());
    QorSocket plain;
    ASSERT_TRUE(plain.open(NetAddress(kLoopback, 0)));

    std::vector<u8> out = pattern(1200, 1);
    ASSERT_TRUE(sendWhenConnected(relayed, out, plain.localAddress()));
    std::vector<u8> buffer(QorSocket::kReceiveBufferSize);
    NetAddress relayUdp;
    ASSERT_EQ(1200, receiveOn(plain, buffer.data(), &relayUdp));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), buffer.begin()));
    EXPECT_EQ(kLoopback, relayUdp.ipv4());

    std::vector<u8> back = pattern(1200, 2);
    ASSERT_EQ(1200, plain.sendTo(back.data(), back.size(), relayUdp));
    NetAddress from;
    ASSERT_EQ(1200, receiveOn(relayed, buffer.data(), &from));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), buffer.begin()));
    EXPECT_EQ(plain.localAddress(), from);

    // A 1500-byte datagram from outside reaches the relayed socket whole.
    RawUdp raw;
    std::vector<u8> big = pattern(1500, 5);
    ASSERT_EQ(1500, raw.socket.sendTo(big.data(), big.size(), relayUdp));
    ASSERT_EQ(1500, receiveOn(relayed, buffer.data(), &from));
    EXPECT_TRUE(std::equal(big.begin(), big.end(), buffer.begin()));
    EXPECT_EQ(raw.address, from);

    EXPECT_TRUE(relay->waitForLog("Connection established: tunnel TCP [127.0.0.1:"));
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
    hello.bindPort = holder.localAddress().port();
    ASSERT_TRUE(tunnel.sendHello(hello));
    EXPECT_TRUE(tunnel.closedByPeer());

    QorSocket relayed;
    openRelayed(relayed, relay->port(), holder.localAddress());
    std::vector<u8> buffer(QorSocket::kReceiveBufferSize);
    EXPECT_TRUE(eventually([&] {
        NetAddress from;
        relayed.waitReadable(20);
        relayed.recvFrom(buffer.data(), buffer.size(), &from);
        return relay->count("Server connection established") >= 4;
    }));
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
    ASSERT_TRUE(relay->start(port)) << "the port is free again at once";
    EXPECT_EQ(port, relay->port());

    // The client notices the lost tunnel and connects to the new relay on its own.
    NetAddress relayUdp;
    ASSERT_TRUE(eventually([&] {
        relayed.sendTo(data.data(), data.size(), plain.localAddress());
        relayed.waitReadable(20);
        return plain.waitReadable(0) == Socket::WaitResult_Readable;
    }));
    ASSERT_EQ(1200, plain.recvFrom(buffer.data(), buffer.size(), &relayUdp));
    std::vector<u8> back = pattern(100, 6);
    ASSERT_EQ(100, plain.sendTo(back.data(), back.size(), relayUdp));
    ASSERT_EQ(100, receiveOn(relayed, buffer.data(), &from));
    EXPECT_TRUE(relay->waitForLog("Connection established: tunnel TCP [127.0.0.1:", 2));
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayServerProcess, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Command" : "Tool";
                         });

class RelayServerAllowList : public RelayServerProcess {
protected:
    std::vector<std::string> extraArguments() override { return {"--allow-client", "127.0.0.2"}; }
};

TEST_P(RelayServerAllowList, ClientOutsideTheListIsRefused) {
    RawUdp udp;
    vq::RelayHello hello;
    hello.bindAddress = kLoopback;

    RawTunnel refused;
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
    EXPECT_EQ(1, relay->count("Server connection established"));
    EXPECT_EQ(1, relay->count("Relay server: refused connection from 127.0.0.1:"));
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayServerAllowList, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Command" : "Tool";
                         });

} // namespace

// The datagram socket in direct UDP mode and the packet trace, on real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "arch/log.h"
#include "arch/socket.h"
#include "server/net/packettrace.h"
#include "server/net/qorsocket.h"
#include "support/logcapture.h"

namespace {

using qvtest::LogCapture;
using vq::NetAddress;
using vq::QorSocket;
using vq::Socket;

// Runs QorSocket over real UDP sockets without a relay and checks result codes, buffer sizes,
// addresses and captured log lines. Sockets are mostly opened on port 0, so a test reads the
// chosen port back from localAddress() before it sends there. Received data goes mainly through
// receiveNow, which turns one recvFrom into a vector of the received size. Settings have to be
// made before open(), since the death test shows that the ones it tries stop the process
// afterwards. A LogCapture has to exist before the open or the traffic whose lines it is to hold.
constexpr u32 kLoopback = 0x7F000001;

// The trace switch is global to the process. The destructor clears it even when a failed ASSERT
// returns early, so the tests that follow run untraced.
struct TraceOn {
    TraceOn() { vq::setPacketTraceEnabled(true); }
    ~TraceOn() { vq::setPacketTraceEnabled(false); }
};

// Loopback delivers a datagram before sendto returns, so a zero wait tells whether one came.
i64 receiveNow(QorSocket& socket, std::vector<u8>* data, NetAddress* from) {
    // The vector is grown to the full receive size first and cut to the result afterwards: a
    // 16-byte datagram leaves 16 bytes. A result of 0 and a result of -1 both leave it empty, so
    // the return value has to tell them apart.
    data->assign(QorSocket::kReceiveBufferSize, 0);
    i64 n = socket.recvFrom(data->data(), data->size(), from);
    data->resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

TEST(QorSocket, OpenOnPortZeroBindsARealPortAndSendsUpToTheCap) {
    QorSocket a, b;
    ASSERT_TRUE(a.open(NetAddress(kLoopback, 0)));
    ASSERT_TRUE(b.open(NetAddress(kLoopback, 0)));
    EXPECT_TRUE(a.isBound());
    EXPECT_NE(0, a.localAddress().port());
    EXPECT_EQ(kLoopback, a.localAddress().ipv4());
    EXPECT_EQ(1200u, a.maxDatagramSize());
    EXPECT_TRUE(a.socket().isNonBlocking());

    // One byte more than the cap of 1200, so the same buffer serves the refused send of 1201 and
    // the accepted send of 1200.
    std::vector<u8> data(1201, 0x5A);
    EXPECT_EQ(QorSocket::SendResult_TooLarge, a.sendTo(data.data(), 1201, b.localAddress()));
    ASSERT_EQ(1200, a.sendTo(data.data(), 1200, b.localAddress()));

    std::vector<u8> got;
    NetAddress from;
    ASSERT_EQ(Socket::WaitResult_Readable, b.waitReadable(5000));
    // Datagrams are read in the order they were queued. Had the 1201-byte one gone out, it would
    // come first here, and the second receive below would not find the queue empty.
    EXPECT_EQ(1200, receiveNow(b, &got, &from)) << "the 1201-byte datagram never went out";
    EXPECT_EQ(a.localAddress(), from);
    // Cleared first, so that an EWOULDBLOCK left over from an earlier call cannot satisfy the
    // check.
    errno = 0;
    EXPECT_EQ(-1, receiveNow(b, &got, &from));
    EXPECT_EQ(EWOULDBLOCK, errno);
    EXPECT_EQ(Socket::WaitResult_Timeout, b.waitReadable(0));
}

TEST(QorSocket, ReceiveWritesNoMoreThanTheLengthAndDropsWhatDoesNotFit) {
    QorSocket receiver;
    ASSERT_TRUE(receiver.open(NetAddress(kLoopback, 0)));
    // A plain socket without the 1200-byte send cap, for 1500-byte datagrams.
    Socket sender;
    ASSERT_TRUE(sender.createDatagram());
    ASSERT_TRUE(sender.bind(NetAddress(kLoopback, 0)));

    struct Case {
        size_t datagram;
        u64 length;
        i64 result;  // -1: dropped with EMSGSIZE
    };
    // {100, 99, -1} is one byte short, so the datagram is dropped rather than cut. {1, 0, -1} and
    // {0, 0, 0} differ because an empty datagram does fit into a length of zero.
    const Case cases[] = {
        {100, 100, 100}, {100, 99, -1}, {1, 0, -1},         {0, 0, 0},
        {1200, 1200, 1200}, {1200, 1199, -1}, {1500, 1500, 1500}, {1500, 4000, 1500},
    };
    constexpr u8 kUntouched = 0xEE;
    // The longest length in the table is 4000, so at least 96 guard bytes lie behind it in each
    // case.
    std::vector<u8> buffer(4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.datagram) + " into " + std::to_string(c.length));
        std::vector<u8> data(c.datagram);
        // Neighbouring bytes differ by 7 (1, 8, 15 and so on), so a copy shifted by one byte does
        // not compare equal.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<u8>(i * 7 + 1);
        ASSERT_EQ(static_cast<i64>(c.datagram),
                  sender.sendTo(data.data(), data.size(), receiver.localAddress()));
        // Queued behind the case's datagram before anything is read. If a dropped datagram left a
        // remainder in the queue, the last receive of the case would return that instead of these
        // five bytes.
        const u8 next[5] = {9, 8, 7, 6, 5};
        ASSERT_EQ(5, sender.sendTo(next, sizeof next, receiver.localAddress()));

        // Refilled for every case, because the receives of the case before have written into the
        // buffer.
        std::fill(buffer.begin(), buffer.end(), kUntouched);
        NetAddress from;
        errno = 0;
        ASSERT_EQ(c.result, receiver.recvFrom(buffer.data(), c.length, &from));
        if (c.result < 0) {
            EXPECT_EQ(EMSGSIZE, errno);
        } else {
            EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
        }
        const size_t written = c.result > 0 ? static_cast<size_t>(c.result) : 0;
        const size_t limit = std::min<size_t>(c.length, QorSocket::kReceiveBufferSize);
        // The scan starts at the larger of what was written and what was allowed. For 100 into 99
        // nothing counts as written, so it starts at byte 99: bytes below the length may change
        // even when the datagram is dropped, bytes from there on may not.
        EXPECT_EQ(buffer.end(), std::find_if(buffer.begin() + std::max(written, limit),
                                             buffer.end(), [](u8 b) { return b != kUntouched; }))
            << "written beyond the length";
        // The datagram went whole: the next one is intact.
        ASSERT_EQ(5, receiver.recvFrom(buffer.data(), 5, &from));
        EXPECT_EQ(0, std::memcmp(buffer.data(), next, sizeof next));
    }
}

TEST(QorSocket, DestinationRules) {
    QorSocket peer, other;
    ASSERT_TRUE(peer.open(NetAddress(kLoopback, 0)));
    ASSERT_TRUE(other.open(NetAddress(kLoopback, 0)));
    const u8 data[4] = {1, 2, 3, 4};

    QorSocket loose;
    ASSERT_TRUE(loose.open(NetAddress(kLoopback, 0)));
    // A socket without a fixed peer has no address to fall back on, so an invalid destination is
    // refused with its own result code and not with -1.
    EXPECT_EQ(QorSocket::SendResult_NoDestination, loose.sendTo(data, 4, NetAddress()));

    QorSocket fixed;
    fixed.setPeerAddress(peer.localAddress());
    ASSERT_TRUE(fixed.open(NetAddress(kLoopback, 0)));
    // With a fixed peer, another valid address is refused rather than silently redirected to the
    // peer.
    EXPECT_EQ(QorSocket::SendResult_NoDestination,
              fixed.sendTo(data, 4, other.localAddress()));
    // An invalid address stands for the fixed peer here, and naming the peer explicitly does the
    // same. Both sends count, which is why two datagrams are read from `peer` below.
    EXPECT_EQ(4, fixed.sendTo(data, 4, NetAddress()));
    EXPECT_EQ(4, fixed.sendTo(data, 4, peer.localAddress()));

    std::vector<u8> got;
    NetAddress from;
    EXPECT_EQ(4, receiveNow(peer, &got, &from));
    EXPECT_EQ(4, receiveNow(peer, &got, &from));
    EXPECT_EQ(fixed.localAddress(), from);
    EXPECT_EQ(-1, receiveNow(other, &got, &from)) << "nothing reached the other socket";
}

TEST(QorSocket, InvalidBindFailsAndCloseAllowsReopen) {
    QorSocket socket;
    // A failed open has to leave the object unbound but usable: the same object is opened with
    // success further down.
    EXPECT_FALSE(socket.open(NetAddress()));
    EXPECT_FALSE(socket.isBound());
    // An address that is not local to this host cannot be bound.
    EXPECT_FALSE(socket.open(NetAddress(0xC0000201, 0)));
    EXPECT_FALSE(socket.isBound());

    ASSERT_TRUE(socket.open(NetAddress(kLoopback, 0)));
    // Taken before close(), so that the reopen can ask for the very port the system had picked.
    const NetAddress first = socket.localAddress();
    socket.close();
    EXPECT_FALSE(socket.isBound());
    EXPECT_FALSE(socket.socket().isValid());
    socket.setRecvBufferSize(65536);  // configurable again once closed
    ASSERT_TRUE(socket.open(first));
    EXPECT_EQ(first, socket.localAddress());

    // The port is the socket's alone: a second bind to it fails.
    QorSocket second;
    EXPECT_FALSE(second.open(first));
}

TEST(QorSocket, RefusedBufferSizeStillOpensAndLogsGrantedAndAsked) {
    LogCapture log(w4::LogLevel_Info);
    QorSocket socket;
    // Far above the default system limit; as root the forcing options may grant it.
    socket.setRecvBufferSize(64u << 20);
    socket.setSendBufferSize(8192);
    ASSERT_TRUE(socket.open(NetAddress(kLoopback, 0)));
    // What the kernel grants depends on system limits and on the user's rights, so the expected
    // text is built from the sizes read back from the socket.
    u32 recv = 0, send = 0;
    ASSERT_TRUE(vq::getSocketBufferSize(socket.socket().handle(), SO_RCVBUF, &recv));
    ASSERT_TRUE(vq::getSocketBufferSize(socket.socket().handle(), SO_SNDBUF, &send));
    const std::vector<std::string> lines = log.allTexts();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("Created UDP socket: recv buffer " + std::to_string(recv) +
                  " bytes [asked for 67108864]; send buffer " + std::to_string(send) +
                  " bytes [asked for 8192]",
              lines[0]);
}

TEST(QorSocket, GrantedBuffersAreKeptAndAReceiveBufferUnderTheWarningSizeIsWarnedAbout) {
    // warnBelow is an exclusive limit, and 0 turns the warning off. With 131072 bytes granted, a
    // limit of 131072 stays quiet and 131073 warns.
    struct Case {
        u32 asked;
        u32 warnBelow;
        bool warned;
    };
    // The system reports twice what it keeps: 64 KiB asked is 128 KiB granted.
    const Case cases[] = {
        {65536, 5242880, true}, {65536, 0, false}, {65536, 131072, false}, {65536, 131073, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.asked) + " asked, warned below " +
                     std::to_string(c.warnBelow));
        LogCapture log(w4::LogLevel_Warning);
        QorSocket socket;
        socket.setRecvBufferSize(c.asked);
        socket.setSendBufferSize(c.asked);
        socket.setRecvBufferWarning(c.warnBelow);
        ASSERT_TRUE(socket.open(NetAddress(kLoopback, 0)));
        u32 recv = 0, send = 0;
        ASSERT_TRUE(vq::getSocketBufferSize(socket.socket().handle(), SO_RCVBUF, &recv));
        ASSERT_TRUE(vq::getSocketBufferSize(socket.socket().handle(), SO_SNDBUF, &send));
        EXPECT_EQ(131072u, recv);
        EXPECT_EQ(recv, socket.recvBufferGranted());
        EXPECT_EQ(send, socket.sendBufferGranted());
        const std::vector<std::string> lines = log.texts(w4::LogLevel_Warning);
        if (c.warned) {
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ("UDP receive buffer is 131072 bytes, under the " +
                          std::to_string(c.warnBelow) +
                          " one pass can fill: run as root (SO_RCVBUFFORCE) or raise "
                          "net.core.rmem_max.",
                      lines[0]);
        } else {
            EXPECT_TRUE(lines.empty());
        }
        // Closing also forgets the granted size, so a closed socket reports 0 and not the figure
        // of its last open.
        socket.close();
        EXPECT_EQ(0u, socket.recvBufferGranted());
    }
}

TEST(QorSocketDeathTest, ConfiguringAnOpenSocketStopsTheProcess) {
    // In this style the statement runs in a newly executed copy of the test program instead of a
    // bare fork, which would inherit locks held by other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child process. If open() fails, the early return lets the child live on, and
    // EXPECT_DEATH then reports a failure instead of passing by accident.
    auto configure = [](int what) {
        w4::LogConfig config = w4::sLogConfig;
        // EXPECT_DEATH matches its pattern against stderr, so the log is sent there for the text
        // with mBound to be found.
        config.logFile = stderr;
        w4::setLogConfig(config);
        QorSocket socket;
        if (!socket.open(NetAddress(kLoopback, 0)))
            return;
        if (what == 0)
            socket.setRecvBufferSize(1);
        else if (what == 1)
            socket.setSendBufferSize(1);
        else if (what == 2)
            socket.setRelayServer(NetAddress(kLoopback, 8887));
        else if (what == 3)
            socket.setReceiveOffload(true);
        else
            socket.setRecvBufferWarning(1);
    };
    for (int what = 0; what < 5; ++what)
        EXPECT_DEATH(configure(what), "mBound") << what;
}

TEST(PacketTrace, KindFollowsTheFirstByte) {
    struct Case {
        int first;  // -1: empty datagram
        const char* kind;
    };
    // 125 and 126 stand on either side of the border between unencrypted and encrypted. 127 is a
    // single value cut out of the encrypted range, which goes on at 128.
    const Case cases[] = {{-1, "unknown"},     {0, "unencrypted"}, {6, "unencrypted"},
                          {125, "unencrypted"}, {126, "encrypted"}, {127, "discover"},
                          {128, "encrypted"},   {129, "encrypted"}, {134, "encrypted"},
                          {255, "encrypted"}};
    for (const Case& c : cases) {
        // For -1 the cast gives 255, a byte that would count as encrypted. The length of 0 passed
        // with it is what makes the answer "unknown".
        u8 byte = static_cast<u8>(c.first);
        EXPECT_STREQ(c.kind, vq::packetTraceKind(&byte, c.first < 0 ? 0 : 1)) << c.first;
    }
}

TEST(PacketTrace, SentAndReceivedDatagramsAreTracedOnlyWhenOn) {
    QorSocket receiver, sender;
    ASSERT_TRUE(receiver.open(NetAddress(kLoopback, 0)));
    sender.setPeerAddress(receiver.localAddress());
    ASSERT_TRUE(sender.open(NetAddress(kLoopback, 0)));
    const std::string senderText = sender.localAddress().toString();
    const std::string receiverText = receiver.localAddress().toString();
    // The first byte decides the kind, so 127 is enough to make this a discover packet; the other
    // 15 bytes are zero.
    u8 discovery[16] = {127};
    std::vector<u8> got;
    NetAddress from;

    {
        LogCapture log(0x7f);
        ASSERT_EQ(16, sender.sendTo(discovery, sizeof discovery, NetAddress()));
        ASSERT_EQ(16, receiveNow(receiver, &got, &from));
        EXPECT_EQ(0u, log.size()) << "trace flag off";
    }
    // Lives to the end of the test, so the block with the lower log level and the final check both
    // run with the flag on.
    TraceOn trace;
    {
        LogCapture log(w4::LogLevel_Info);
        ASSERT_EQ(16, sender.sendTo(discovery, sizeof discovery, NetAddress()));
        ASSERT_EQ(16, receiveNow(receiver, &got, &from));
        EXPECT_EQ(0u, log.size()) << "debug information level off";
    }
    LogCapture log(w4::LogLevel_DebugInfo);
    ASSERT_EQ(16, sender.sendTo(discovery, sizeof discovery, NetAddress()));
    ASSERT_EQ(16, receiveNow(receiver, &got, &from));
    u8 plain[40] = {6};
    ASSERT_EQ(40, receiver.sendTo(plain, sizeof plain, sender.localAddress()));
    // Refused because of its length, so it must not be traced: the expected list ends with the
    // 40-byte packet.
    EXPECT_EQ(QorSocket::SendResult_TooLarge, receiver.sendTo(plain, 1300, sender.localAddress()));

    // The 16-byte packet appears twice, once from either end, and the 40-byte packet once because
    // `sender` does not read it. Only the socket with a fixed peer carries the "restricted to"
    // part.
    const std::vector<std::string> expected = {
        "TRACE: Packet sent on socket [" + senderText + " restricted to " + receiverText +
            "]: type [discover] size [16] to [" + receiverText + "]",
        "TRACE: Packet rcvd on socket [" + receiverText + "]: type [discover] size [16] from [" +
            senderText + "]",
        "TRACE: Packet sent on socket [" + receiverText + "]: type [unencrypted] size [40] to [" +
            senderText + "]",
    };
    EXPECT_EQ(expected, log.allTexts());
}

} // namespace

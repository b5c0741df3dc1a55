// The batched receive of QorSocket on real sockets on 127.0.0.1: many datagrams per call, runs
// coalesced by receive offload split back into datagrams, oversized ones counted and dropped
// without taking their neighbours along, sources kept apart, the relay tunnel's one-by-one
// fallback, and no allocation per receive.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "arch/socket.h"
#include "server/net/qorsocket.h"
#include "server/net/receivebatch.h"
#include "server/net/relayclient.h"
#include "support/allocationcounter.h"
#include "support/segmentedsend.h"
#include "support/testsupport.h"

namespace {

using Bytes = std::vector<u8>;
using vq::NetAddress;
using vq::QorSocket;
using vq::ReceiveBatch;
using vq::Socket;

// Sends datagrams to a QorSocket and checks what recvBatch() makes of them, entry by entry. A Peer
// queues the data first, through one sendmmsg or one segmented send, and the batch is filled from
// that queue afterwards, so the tests can predict how many entries a call returns. Entries point
// to bytes and addresses held elsewhere, which is why drain() copies them before it calls
// recvBatch() again. The fixture sets the receive buffer and receive offload before open() and
// reads drops from the socket's oversized counter. The relay test builds its own client and feeds
// it frames over TCP.
constexpr u32 kLoopback = 0x7F000001;

// The term i >> 8 keeps the pattern from repeating after 256 bytes, as i * 7 alone would. With
// seed 1, byte 0 is 31 and byte 256 is 32, so a piece taken from the wrong offset of a long run is
// noticed.
Bytes pattern(size_t length, u32 seed) {
    Bytes out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<u8>(seed * 31 + i * 7 + (i >> 8));
    return out;
}

// A plain socket without the transfer cap, so that oversized datagrams can be sent.
struct Peer {
    // Binds port 0 of the given address and keeps the outcome in `address`, the source that the
    // receiver is expected to report.
    explicit Peer(u32 ipv4 = kLoopback) {
        EXPECT_TRUE(socket.createDatagram());
        EXPECT_TRUE(socket.bind(NetAddress(ipv4, 0)));
        EXPECT_TRUE(socket.localAddress(&address));
    }
    // All of them in one sendmmsg.
    void sendAll(const std::vector<Bytes>& datagrams, const NetAddress& to) {
        // Both vectors get their final size before pointers into them are taken. Each header
        // points to its iovec, and growing the vector later would move the iovecs away from under
        // it.
        std::vector<iovec> parts(datagrams.size());
        std::vector<mmsghdr> headers(datagrams.size());
        for (size_t i = 0; i < datagrams.size(); ++i) {
            parts[i] = iovec{const_cast<u8*>(datagrams[i].data()), datagrams[i].size()};
            msghdr& h = headers[i].msg_hdr;
            std::memset(&h, 0, sizeof h);
            // msghdr is shared with the receiving calls and therefore holds non-const pointers. A
            // send reads through them, so the const data is not changed.
            h.msg_name = const_cast<sockaddr*>(to.sockAddr());
            h.msg_namelen = to.length();
            h.msg_iov = &parts[i];
            h.msg_iovlen = 1;
        }
        // sendmmsg returns how many messages went out, so a partly sent list is caught here and
        // not as missing datagrams in the receiver.
        EXPECT_EQ(int(datagrams.size()),
                  ::sendmmsg(socket.handle(), headers.data(), u32(headers.size()), 0));
    }
    // The datagrams as one segmented send; false when the kernel refuses it.
    bool sendSegmented(const std::vector<Bytes>& datagrams, u16 segment, const NetAddress& to) {
        // The kernel cuts the joined run every `segment` bytes. The datagrams therefore have to be
        // of that length, apart from a shorter last one, for the cuts to fall on their borders.
        Bytes run;
        for (const Bytes& d : datagrams)
            run.insert(run.end(), d.begin(), d.end());
        return qvtest::sendSegmented(socket.handle(), run.data(), run.size(), segment, to);
    }

    Socket socket;
    NetAddress address;
};

struct Received {
    Bytes data;
    NetAddress from;
};

// Everything queued, batch after batch, until the socket is empty; the entry count of each
// call that gave any in *calls.
std::vector<Received> drain(QorSocket& socket, ReceiveBatch& batch,
                            std::vector<i64>* calls = nullptr) {
    std::vector<Received> out;
    for (;;) {
        errno = 0;
        // A result of 0 does not end the loop and is left out of *calls. The loop ends on a
        // negative result, which has to be the would-block error.
        const i64 n = socket.recvBatch(batch);
        if (n < 0) {
            EXPECT_EQ(EWOULDBLOCK, errno);
            return out;
        }
        EXPECT_EQ(u64(n), batch.count());
        if (calls != nullptr && n > 0)
            calls->push_back(n);
        for (u32 i = 0; i < batch.count(); ++i) {
            // The entry refers to memory it does not own, so the bytes and the address are copied
            // out before the batch is used for the next call.
            const ReceiveBatch::Datagram& d = batch.datagram(i);
            out.push_back({Bytes(d.data, d.data + d.length), *d.from});
        }
    }
}

class ReceiveBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Room for every datagram a test sends before it reads.
        receiver.setRecvBufferSize(4u << 20);
        // Both settings have to come before open(), because changing either on an open socket
        // stops the process.
        receiver.setReceiveOffload(true);
        ASSERT_TRUE(receiver.open(NetAddress(kLoopback, 0)));
    }
    u64 oversized() const { return receiver.counters().get(vq::NetCounter_OversizedDatagram); }

    QorSocket receiver;
    ReceiveBatch batch;
};

TEST_F(ReceiveBatchTest, ManyDatagramsComeInFullBatchesWithTheirBytesAndSource) {
    Peer peer;
    std::vector<Bytes> sent;
    // Lengths run from 1 to MaxTransferDatagramSize: i = 0 gives 1, i = 1 gives 98, and the
    // remainder wraps the rest. None is empty and none is above the cap, so nothing may be
    // dropped.
    for (u32 i = 0; i < 150; ++i)
        sent.push_back(pattern(1 + (i * 97) % vq::MaxTransferDatagramSize, i));
    peer.sendAll(sent, receiver.localAddress());

    // A call takes up to 64 of these datagrams, so 150 arrive as 64 + 64 + 22.
    std::vector<i64> calls;
    const std::vector<Received> got = drain(receiver, batch, &calls);
    ASSERT_EQ(sent.size(), got.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i], got[i].data);
        EXPECT_EQ(peer.address, got[i].from);
    }
    // Loopback queued all of them before sendmmsg returned.
    EXPECT_EQ((std::vector<i64>{64, 64, 22}), calls);
    EXPECT_EQ(0u, oversized());
}

TEST_F(ReceiveBatchTest, OversizedDatagramsAreCountedAndDroppedAndTheirNeighboursStay) {
    Peer peer;
    const size_t limit = ReceiveBatch::kMaxDatagramBytes;
    // The two oversized datagrams, one just a byte over the limit, and the empty one stand between
    // good ones. Of the seven, the ones at index 0, 2, 3 and 6 have to survive, in that order.
    const std::vector<Bytes> sent = {
        pattern(100, 1),   pattern(limit + 1, 2), pattern(200, 3), pattern(limit, 4),
        pattern(60000, 5), Bytes{},               pattern(300, 6),
    };
    peer.sendAll(sent, receiver.localAddress());

    std::vector<i64> calls;
    const std::vector<Received> got = drain(receiver, batch, &calls);
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(sent[0], got[0].data);
    EXPECT_EQ(sent[2], got[1].data);
    EXPECT_EQ(sent[3], got[2].data) << "a datagram of exactly the limit is kept";
    EXPECT_EQ(sent[6], got[3].data);
    EXPECT_EQ(std::vector<i64>{4}, calls) << "one receive took them all";
    EXPECT_EQ(2u, oversized()) << "the empty datagram is skipped, not counted";
}

TEST_F(ReceiveBatchTest, TwoSourcesInOneBatchKeepTheirAddresses) {
    Peer a;
    Peer b(0x7F000002);
    for (u32 i = 0; i < 6; ++i) {
        Peer& p = i % 2 == 0 ? a : b;
        // One send per datagram, so the two sources alternate in the queue and an address that
        // stuck to the whole batch would be wrong for half of the entries.
        p.sendAll({pattern(40 + i, i)}, receiver.localAddress());
    }
    std::vector<i64> calls;
    const std::vector<Received> got = drain(receiver, batch, &calls);
    ASSERT_EQ(6u, got.size());
    EXPECT_EQ(std::vector<i64>{6}, calls);
    for (u32 i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pattern(40 + i, i), got[i].data);
        EXPECT_EQ(i % 2 == 0 ? a.address : b.address, got[i].from);
    }
}

TEST_F(ReceiveBatchTest, SegmentedRunsArriveCoalescedAndAreSplitBySegmentSize) {
    EXPECT_TRUE(receiver.receiveOffload());
    struct Case {
        u16 segment;
        u32 full;   // datagrams of the segment size
        u32 last;   // the length of a shorter last one, 0 for none
    };
    // The cases cover a run with and without a short last datagram: {1200, 10, 500} is 12500 bytes
    // in 11 datagrams, and {1500, 3, 1} ends in a single byte.
    const Case cases[] = {
        {1200, 2, 0}, {1200, 10, 500}, {1000, 64, 0}, {1, 40, 0}, {1500, 3, 1},
    };
    Peer a;
    Peer b(0x7F000002);
    for (const Case& c : cases) {
        SCOPED_TRACE("segment " + std::to_string(c.segment) + " x" + std::to_string(c.full) +
                     " + " + std::to_string(c.last));
        std::vector<Bytes> sent;
        for (u32 i = 0; i < c.full; ++i)
            sent.push_back(pattern(c.segment, i));
        if (c.last != 0)
            sent.push_back(pattern(c.last, 99));
        // A second source's run behind it, in the same batch.
        const std::vector<Bytes> other = {pattern(700, 7), pattern(700, 8), pattern(3, 9)};
        // A system without segmented sends refuses the call. That says nothing about the receiver,
        // so the test is skipped and not failed.
        if (!a.sendSegmented(sent, c.segment, receiver.localAddress()))
            GTEST_SKIP() << "no segmentation offload here: " << std::strerror(errno);
        ASSERT_TRUE(b.sendSegmented(other, 700, receiver.localAddress()));

        ASSERT_LT(0, receiver.recvBatch(batch));
        // Both runs come from the single call above. With segment 1000 that makes 64 + 3 = 67
        // entries, more than the 64 separate datagrams a call takes, so entries are not limited in
        // the same way as messages.
        ASSERT_EQ(sent.size() + other.size(), batch.count());
        for (u32 i = 0; i < batch.count(); ++i) {
            SCOPED_TRACE(i);
            const ReceiveBatch::Datagram& d = batch.datagram(i);
            // The entries of `a` come first. When 11 were sent, index 10 is the short last one and
            // index 11 is other[0].
            const bool first = i < sent.size();
            const Bytes& expected = first ? sent[i] : other[i - sent.size()];
            EXPECT_EQ(expected, Bytes(d.data, d.data + d.length));
            EXPECT_EQ(first ? a.address : b.address, *d.from);
            // One message per run: each datagram follows the one before it in one buffer.
            if (i != 0 && i != sent.size()) {
                const ReceiveBatch::Datagram& prev = batch.datagram(i - 1);
                EXPECT_EQ(prev.data + prev.length, d.data);
            }
        }
        errno = 0;
        EXPECT_EQ(-1, receiver.recvBatch(batch));
        EXPECT_EQ(EWOULDBLOCK, errno);
    }
    EXPECT_EQ(0u, oversized());
}

TEST(ReceiveOffload, IsOffUnlessAskedForSoThatRecvFromGetsEverySegmentWhole) {
    QorSocket plain;
    ASSERT_TRUE(plain.open(NetAddress(kLoopback, 0)));
    EXPECT_FALSE(plain.receiveOffload());
    Peer peer;
    // 3600 bytes sent as one run of three segments. Were offload on by default, the kernel could
    // hand them over joined, and recvFrom has no means of telling its caller where to cut.
    const Bytes run = pattern(3 * 1200, 1);
    if (!qvtest::sendSegmented(peer.socket.handle(), run.data(), run.size(), 1200,
                               plain.localAddress()))
        GTEST_SKIP() << "no segmentation offload here: " << std::strerror(errno);
    u8 buffer[QorSocket::kReceiveBufferSize];
    NetAddress from;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(1200, plain.recvFrom(buffer, sizeof buffer, &from));
        EXPECT_EQ(0, std::memcmp(run.data() + i * 1200, buffer, 1200));
    }
    EXPECT_EQ(0u, plain.counters().get(vq::NetCounter_OversizedDatagram));
}

TEST_F(ReceiveBatchTest, OversizedSegmentsOfARunAreCountedEach) {
    Peer peer;
    // Each full segment is 100 bytes over the limit, so the run is split first and the limit is
    // then applied to the pieces, not to the run as a whole.
    const u16 segment = ReceiveBatch::kMaxDatagramBytes + 100;
    const std::vector<Bytes> sent = {pattern(segment, 1), pattern(segment, 2), pattern(900, 3)};
    if (!peer.sendSegmented(sent, segment, receiver.localAddress()))
        GTEST_SKIP() << "no segmentation offload here: " << std::strerror(errno);
    const std::vector<Received> got = drain(receiver, batch);
    ASSERT_EQ(1u, got.size()) << "only the short last one fits";
    EXPECT_EQ(sent[2], got[0].data);
    EXPECT_EQ(2u, oversized());
}

TEST_F(ReceiveBatchTest, ReceivingAllocatesNothing) {
#if !QV_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocation counting is unavailable under the sanitizers";
#else
    Peer peer;
    std::vector<Bytes> sent;
    // Datagram 50 has 2000 bytes and is dropped, so the path for oversized ones runs under the
    // allocation counter too. That leaves 99 entries of 100.
    for (u32 i = 0; i < 100; ++i)
        sent.push_back(pattern(i == 50 ? 2000 : 1200, i));
    peer.sendAll(sent, receiver.localAddress());
    u64 entries = 0;
    qvtest::startCountingAllocations();
    // recvBatch() is called directly because drain() copies into vectors and its own allocations
    // would be counted.
    for (i64 n; (n = receiver.recvBatch(batch)) >= 0;)
        entries += u64(n);
    const u64 allocations = qvtest::stopCountingAllocations();
    EXPECT_EQ(0u, allocations);
    EXPECT_EQ(99u, entries);
    EXPECT_EQ(1u, oversized());
#endif
}

// --- Relay mode: one datagram a call through a scripted relay server. -------------------------

TEST(ReceiveBatchRelay, EachCallTakesOneFrameWithItsSource) {
    Socket listener;
    ASSERT_TRUE(listener.listen(NetAddress(kLoopback, 0)));
    NetAddress listenAddress;
    ASSERT_TRUE(listener.localAddress(&listenAddress));
    QorSocket client;
    client.setRelayServer(listenAddress);
    ASSERT_TRUE(client.open(NetAddress(kLoopback, 4321)));
    EXPECT_FALSE(client.receiveOffload());

    // The tunnel connects without blocking and makes progress when connectRelay() is called, so
    // the client is driven until the listener sees the connection.
    ASSERT_TRUE(qvtest::eventuallyWithinMs(
        [&] {
            (void)client.connectRelay();
            return (listener.poll(Socket::WaitFor_Read, 5) & Socket::WaitResult_Readable) != 0;
        },
        10000));
    Socket tunnel;
    listener.accept(tunnel);
    ASSERT_TRUE(tunnel.isValid());
    // The connection being accepted is not enough: the hello leaves on a later client step that
    // finds the connect complete. Without this wait the read below would have nothing to read.
    ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return client.connectRelay(); }, 10000));
    u8 hello[vq::RELAY_HELLO_SIZE];
    ASSERT_TRUE(tunnel.recvAll(hello, sizeof hello));

    const NetAddress sources[] = {NetAddress(0x0A000001, 1111), NetAddress(0x0A000002, 2222)};
    const Bytes payloads[] = {pattern(1200, 1), pattern(17, 2)};
    // The frames carry made-up sources. The client has to report the address from the frame
    // header, as the TCP connection itself comes from the listener's address.
    for (u32 i = 0; i < 2; ++i) {
        u8 header[vq::RELAY_HEADER_SIZE];
        vq::encodeRelayDataHeader(header, sources[i].ipv4(), sources[i].port(),
                                  u16(payloads[i].size()));
        ASSERT_TRUE(tunnel.sendAll(header, sizeof header));
        ASSERT_TRUE(tunnel.sendAll(payloads[i].data(), payloads[i].size()));
    }
    ReceiveBatch batch;
    for (u32 i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        i64 n = -1;
        // -1 means that no whole frame is there yet, so the call is repeated. Any other result
        // ends the wait and is then checked to be 1.
        ASSERT_TRUE(qvtest::eventuallyWithinMs(
            [&] {
                (void)client.waitReadable(20);
                n = client.recvBatch(batch);
                return n != -1;
            },
            10000));
        // Both frames may already be waiting in the stream at this point, yet a call gives one
        // entry; the second round fetches the other frame.
        ASSERT_EQ(1, n);
        const ReceiveBatch::Datagram& d = batch.datagram(0);
        EXPECT_EQ(payloads[i], Bytes(d.data, d.data + d.length));
        EXPECT_EQ(sources[i], *d.from);
    }
    errno = 0;
    EXPECT_EQ(-1, client.recvBatch(batch));
    EXPECT_EQ(EWOULDBLOCK, errno);
}

} // namespace

// The receiver engine on 127.0.0.1, fed hand-made datagrams from real UDP sockets: what the
// burst refuses before a source exists, the reply throttles, version 5 under an incoming limit,
// the source table's bound and idle sweep, the active-source list and its shares, posted jobs,
// start failures, the summary, the authorized-client operations and the local-token check.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "arch/clock.h"
#include "arch/socket.h"
#include "server/destinations/destinationmanager.h"
#include "server/events/triggermanager.h"
#include "server/net/errorpacket.h"
#include "server/net/protocol.h"
#include "server/receiver/receiverstaging.h"
#include "server/receiverengine/receiver.h"
#include "server/secure/qorsocketsecure.h"
#include "server/secure/secureclient.h"
#include "server/secure/securehandshake.h"
#include "server/sender/ratebalancer.h"
#include "support/logcapture.h"
#include "support/segmentedsend.h"
#include "support/testsupport.h"
#include "support/transfer/testidentity.h"
#include "support/users/testusers.h"

namespace vq {

// Addresses in failure messages as text.
void PrintTo(const NetAddress& address, std::ostream* out) { *out << address.toString(); }

namespace {

using Bytes = std::vector<u8>;
using qvtest::eventuallyWithinMs;
using testtransfer::Identity;
using testtransfer::makeIdentity;

constexpr u32 kLoopback = 0x7F000001;
// In microseconds, the unit of the held clock, so it can be added to gNow directly.
constexpr u64 kSecond = 1000000;
// settings() hands it to the receivers and expectError looks for it in the replies, which ties an
// error packet to the receiver under test.
constexpr u64 kInstanceId = 0x1D1D1D1D00000042ull;
// The bound on waiting for something that should happen. A passing test goes on as soon as the
// condition holds, so a generous value costs nothing.
constexpr u32 kWaitMs = 10000;
// The largest u32, 2^32 - 1. As the default of setLimit it leaves the rate alone to decide the
// shares.
constexpr u32 kNoConnectionLimit = 4294967295u;

// The engine's clock while a test holds it: still unless the test moves it, so that "within a
// second" does not depend on how fast this machine is today.
std::atomic<u64> gNow{0};
// A plain function, since the clock hook is given its address. The receiver thread reads the value
// while the test thread moves it, hence the atomic.
u64 heldNow() { return gNow.load(); }

// A bare header with no payload. For a session the receiver does not know it is enough to draw a
// session error; cut to 7 bytes it fails the size check.
Bytes header(u8 version, u8 type, u16 sessionId) {
    Bytes out(PacketHeaderSize);
    PacketHeader{version, type, sessionId, 0x01020304}.encode(out.data());
    return out;
}

// A manifest data packet stating a stream of `streamSize` bytes. With `firstBlock` it carries
// block 0, which makes its session active; the stream, longer than a block, stays incomplete.
Bytes manifest(u16 sessionId, u32 streamSize, bool firstBlock) {
    // Written by hand instead of through the builder: the zero bytes that follow the common header
    // state a stream size of 0.
    if (streamSize == 0) {
        Bytes out = header(ProtocolVersion, Packet_Manifest, sessionId);
        out.resize(ManifestDataHeaderSize, 0);
        return out;
    }
    // The builder needs room for the largest datagram; the resize after it cuts the buffer down to
    // what was really written.
    Bytes out(MaxTransferDatagramSize);
    DataPacketBuilder builder;
    builder.beginManifest(out.data(), u32(out.size()), ProtocolVersion, sessionId, 1, streamSize);
    if (firstBlock) {
        // The filler is no real manifest. That does not matter as long as callers state a longer
        // stream, as they do with two blocks: the second never comes, so the content is not
        // judged.
        const Bytes block(StreamBlockSize, 0x5A);
        EXPECT_TRUE(builder.addBlock(0, block.data(), StreamBlockSize));
    }
    out.resize(builder.size());
    return out;
}

// A sending server's socket on a loopback address.
struct Peer {
    // Port 0 lets the system pick a free port, and localAddress reads the choice back, so
    // `address` is what the receiver sees as the source. Non-blocking mode is required by
    // nextError, which reads until nothing is left.
    explicit Peer(u32 ipv4 = kLoopback) {
        EXPECT_TRUE(socket.createDatagram());
        EXPECT_TRUE(socket.bind(NetAddress(ipv4, 0)));
        EXPECT_TRUE(socket.localAddress(&address));
        EXPECT_TRUE(socket.setNonBlocking(true));
    }
    void send(const Bytes& datagram, const NetAddress& to) {
        EXPECT_EQ(i64(datagram.size()), socket.sendTo(datagram.data(), datagram.size(), to));
    }
    // The next error packet within timeoutMs (its message pointer is not kept); acks and ping
    // responses are skipped.
    std::optional<ErrorPacketView> nextError(u32 timeoutMs = kWaitMs) {
        // The deadline is looked at only when the socket is empty, so even a timeout of 0 first
        // reads what already waits.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            u8 buffer[Socket::kMaxDatagramSize];
            NetAddress from;
            const i64 n = socket.recvFrom(buffer, &from);
            // The type is in byte 1, so a shorter datagram cannot be judged. The mask drops the
            // other bits of that byte before the comparison.
            if (n >= 2 && (buffer[1] & PacketTypeMask) == AckError) {
                ErrorPacketView view;
                if (parseErrorPacketHeader(buffer, u32(n), &view))
                    return view;
            }
            // Something was read but it was no error packet; 0 counts here too, as an empty
            // datagram. Read on at once, without the wait below.
            if (n >= 0)
                continue;
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            (void)socket.poll(Socket::WaitFor_Read, 5);
        }
    }
    // Whether any datagram waits now.
    bool hasDatagram() const {
        // Looks without reading, and sees acks as well as errors. To prove that no reply was sent,
        // first wait for a counter that shows the receiver has handled the datagram, and read the
        // replies that were expected.
        return (socket.poll(Socket::WaitFor_Read, 0) & Socket::WaitResult_Readable) != 0;
    }

    Socket socket;
    NetAddress address;
};

// Keeps the receiver thread inside a posted job until release(), so that the datagrams sent
// meanwhile are read in one burst.
class ThreadHold {
public:
    // runOnThread returns only after its job, so it is called from a thread of its own; otherwise
    // the test could not send anything while the receiver is held. The hold may last at most the
    // 60 s given to runOnThread.
    explicit ThreadHold(Receiver& receiver)
        : mGateFuture(mGate.get_future().share()), mThread([this, &receiver] {
              mRan = receiver.runOnThread(
                  [this] {
                      // Set before the wait, because the constructor returns on this flag and not
                      // on the end of the job.
                      mEntered = true;
                      mGateFuture.wait();
                  },
                  60000);
          }) {
        // Without this wait the test could send while the receiver is still reading, and the
        // datagrams would be spread over several bursts.
        EXPECT_TRUE(eventuallyWithinMs([this] { return mEntered.load(); }, kWaitMs));
    }
    // Covers an early return, such as a skipped test: destroying a thread that is still joinable
    // would end the process.
    ~ThreadHold() { release(); }
    // May be called more than once. After the first call the thread is no longer joinable, which
    // keeps set_value from running twice and throwing.
    void release() {
        if (!mThread.joinable())
            return;
        mGate.set_value();
        mThread.join();
        // Read after the join, so the helper thread's write is complete. False means that the job
        // did not run to its end in time.
        EXPECT_TRUE(mRan);
    }

private:
    // The order of the members matters: the future is made from this promise, and the thread
    // starts in the initializer list and uses the members before it, so it must stay last.
    std::promise<void> mGate;
    std::shared_future<void> mGateFuture;
    std::atomic<bool> mEntered{false};
    bool mRan = false;
    std::thread mThread;
};

// Fixture that owns the receivers of a test and what they lean on: staging, destinations, the
// balancer and the global trigger manager. The test thread reaches into a running receiver through
// atomic counters or through jobs run on the receiver's own thread. Those helpers return after the
// job, so locals captured by reference are still alive.
class ReceiverTest : public testusers::UserStateTest {
protected:
    void SetUp() override {
        UserStateTest::SetUp();
        // Sessions' create-files tasks ask the trigger manager whether triggers run.
        ASSERT_EQ(nullptr, TriggerManager::sManager);
        // The assertion before it makes sure that no manager left by another test is overwritten;
        // TearDown deletes this one and clears the pointer again.
        TriggerManager::sManager = new TriggerManager();
        // The receivers keep the raw pointer, so this object has to outlive them.
        staging = std::make_unique<ReceiverStaging>(dir.file("staging"));
    }
    void TearDown() override {
        // The receivers go before the clock is given back: their times must not run backwards.
        receivers.clear();
        // Null sources bring back the real clock, also in tests that never held it.
        w4::setClockSourcesForTest(nullptr, nullptr);
        // Sessions ask this manager from the receivers' threads, so it may go only now that the
        // receivers are destroyed.
        delete TriggerManager::sManager;
        TriggerManager::sManager = nullptr;
        UserStateTest::TearDown();
    }

    // Starts from the real time rather than 0, so that time does not jump backwards. The tests
    // call it before they start a receiver, whose times then all come from the held clock.
    void holdClock() {
        gNow = w4::monotonicMicros();
        w4::setClockSourcesForTest(&heldNow, nullptr);
    }

    // Port 0 lets several receivers of one test, or tests running side by side, bind without a
    // clash. Tests change the returned copy before they pass it to start().
    ReceiverSettings settings() const {
        ReceiverSettings s;
        s.persistentStateDirectory = dir.path();
        s.instanceId = kInstanceId;
        s.bindAddress = NetAddress(kLoopback, 0);
        s.writerThreads = 1;
        return s;
    }
    // The vector holds pointers, so the returned reference stays valid when another receiver is
    // started and the vector grows. The balancer is set before the thread runs.
    Receiver& start(const ReceiverSettings& s) {
        receivers.push_back(std::make_unique<Receiver>(staging.get(), &destinations));
        receivers.back()->setRateBalancer(balancer);
        EXPECT_TRUE(receivers.back()->start(s));
        return *receivers.back();
    }
    Receiver& start() { return start(settings()); }

    static u64 net(const Receiver& r, NetCounter c) { return r.netCounters().get(c); }
    // The assertion leaves only this helper. After a failure the calling test goes on, so later
    // checks may fail as a result of the first one; the same holds for onThread and expectError.
    static void waitFor(const std::function<bool()>& done) {
        ASSERT_TRUE(eventuallyWithinMs(done, kWaitMs));
    }
    // The source table belongs to the receiver thread. Running `fn` there reads it between two
    // steps of that thread, without a lock.
    static void onThread(Receiver& r, const std::function<void()>& fn) {
        ASSERT_TRUE(r.runOnThread(fn));
    }
    // Two passes: the second begins after everything sent or moved before the call.
    static void twoPasses(Receiver& r) {
        // One job is not enough: it may be run by a pass that had already begun before the call.
        onThread(r, [] {});
        onThread(r, [] {});
    }
    static void setLimit(Receiver& r, bool limited, float rate,
                         u32 connections = kNoConnectionLimit) {
        // Returns once the receiver has finished the posted job, so a share read next already
        // follows the new limit. Callers pass a rate of -1 when they turn the limit off.
        AsyncResponse<void> posted = r.setRateLimit({limited, rate, connections});
        ASSERT_TRUE(posted.success);
        waitFor([&] { return posted.requestData->isFinished(); });
    }
    static float share(Receiver& r, const NetAddress& source) {
        // -2 stands for no such source. It has to differ from -1, a source without a cap, and from
        // 0, a source that got no share.
        float out = -2.0f;
        onThread(r, [&] {
            if (const ReceiverSource* s = r.sourceForTest(source))
                out = s->rateCap;
        });
        return out;
    }
    static std::vector<NetAddress> activeList(Receiver& r) {
        std::vector<NetAddress> out;
        onThread(r, [&] { out = r.activeSourcesForTest(); });
        return out;
    }
    static bool hasSource(Receiver& r, const NetAddress& source) {
        bool out = false;
        onThread(r, [&] { out = r.sourceForTest(source) != nullptr; });
        return out;
    }
    // Takes the next error in order of arrival, so replies have to be checked in the order they
    // were sent. A version error carries the receiver's own version and session 0; a session error
    // repeats the version and session id of the packet it answers.
    static void expectError(Peer& peer, u8 code, u8 version, u16 sessionId) {
        const std::optional<ErrorPacketView> e = peer.nextError();
        ASSERT_TRUE(e.has_value()) << "no error packet";
        EXPECT_EQ(code, e->code);
        EXPECT_EQ(version, e->version);
        EXPECT_EQ(sessionId, e->sessionId);
        EXPECT_EQ(kInstanceId, e->instanceId);
        EXPECT_EQ(WholeTransferFileIndex, e->fileIndex);
        EXPECT_EQ(0u, e->messageLength);
    }

    qvtest::TempDir dir;
    std::unique_ptr<ReceiverStaging> staging;
    // The receivers' RPC executor needs the sending side; it never calls it here.
    DestinationManager destinations{0x77, nullptr, nullptr};
    // The balancer is given an empty list of receivers; the limits the tests look at are the ones
    // setLimit posts.
    std::shared_ptr<RateBalancer> balancer =
        std::make_shared<RateBalancer>(std::vector<Receiver*>{}, nullptr, nullptr);
    // Declared last and so destroyed first: the receivers point into the staging, the destinations
    // and the balancer above.
    std::vector<std::unique_ptr<Receiver>> receivers;
};

// --- Before a source exists. ------------------------------------------------------------------

TEST_F(ReceiverTest, DatagramsFailingTheVersionOrSizeCheckMakeNoSource) {
    Receiver& r = start();
    struct Row {
        const char* name;
        Bytes datagram;
        NetCounter counted;
        bool versionError;  // answered with code 0, version 6, session 0
    };
    // The header fields take 1 + 1 + 2 + 4 = 8 bytes, so this is one byte short.
    Bytes sevenBytes = header(ProtocolVersion, Packet_FileBlock, 3);
    sevenBytes.resize(7);
    // The rows show that the version is judged before the size: a single byte 0x86 counts as a bad
    // version, while a single byte 6 counts as a bad size. 0x86 is 6 with the top bit set.
    const Row rows[] = {
        {"7 bytes of version 6", sevenBytes, NetCounter_PacketBadSize, false},
        {"one byte of version 6", Bytes{ProtocolVersion}, NetCounter_PacketBadSize, false},
        {"version 9", header(9, Packet_FileBlock, 3), NetCounter_PacketBadVersion, true},
        {"first byte 0x86", header(0x86, Packet_FileBlock, 3), NetCounter_PacketBadVersion, true},
        {"0x86 alone", Bytes{0x86}, NetCounter_PacketBadVersion, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Peer peer;  // a new address each: no throttle carries over
        // One receiver serves all rows and its counters run on, so each row compares with the
        // values from before its own datagram.
        const u64 before = net(r, row.counted);
        const u64 replies = net(r, NetCounter_ErrorReplySent);
        peer.send(row.datagram, r.localAddress());
        waitFor([&] { return net(r, row.counted) == before + 1; });
        if (row.versionError)
            expectError(peer, ErrorCode_Version, ProtocolVersion, 0);
        else
            EXPECT_EQ(replies, net(r, NetCounter_ErrorReplySent));
        EXPECT_EQ(0u, r.sourceCount());
        EXPECT_FALSE(hasSource(r, peer.address));
    }
    // A running total: it would also show a source that was made and dropped again between the
    // checks above.
    EXPECT_EQ(0u, r.counters().sourcesCreated.load());
}

TEST_F(ReceiverTest, AnEmptyDatagramIsDroppedUnseen) {
    Receiver& r = start();
    Peer peer;
    // Zero bytes are a valid UDP datagram, so the receiver's read returns 0 although a datagram
    // was taken from the queue.
    peer.send(Bytes{}, r.localAddress());
    // The marker fails the size check, which gives a count to wait for. It was sent second from
    // the same socket, so once it is counted the empty datagram has been passed over.
    Bytes marker = header(ProtocolVersion, Packet_FileBlock, 1);
    marker.resize(7);
    peer.send(marker, r.localAddress());
    waitFor([&] { return net(r, NetCounter_PacketBadSize) == 1; });
    EXPECT_EQ(1u, r.counters().datagrams.load());  // the marker only
    EXPECT_EQ(0u, net(r, NetCounter_ErrorReplySent));
    EXPECT_EQ(0u, r.sourceCount());
}

TEST_F(ReceiverTest, AnOversizedDatagramIsCountedAndTheBurstGoesOn) {
    Receiver& r = start();
    Peer peer;
    // Filled with the version byte, so that its first byte is a valid version and only the length
    // can be the reason to drop it.
    peer.send(Bytes(Socket::kMaxDatagramSize + 100, ProtocolVersion), r.localAddress());
    Bytes marker = header(ProtocolVersion, Packet_FileBlock, 1);
    marker.resize(7);
    peer.send(marker, r.localAddress());
    waitFor([&] { return net(r, NetCounter_PacketBadSize) == 1; });
    // An oversized datagram has a counter of its own. It is neither among the datagrams taken nor
    // a receive error, so the marker alone makes up the count of 1 below.
    EXPECT_EQ(1u, net(r, NetCounter_OversizedDatagram));
    EXPECT_EQ(1u, r.counters().datagrams.load());
    EXPECT_EQ(0u, r.counters().receiveErrors.load());
    EXPECT_EQ(0u, r.sourceCount());
}

TEST_F(ReceiverTest, BatchedAndCoalescedDatagramsAreEachCheckedOnTheirOwn) {
    Receiver& r = start();
    // The rest of the test means little without receive offload: the run would arrive as separate
    // messages.
    EXPECT_TRUE(r.socket().receiveOffload());
    Bytes marker = header(ProtocolVersion, Packet_FileBlock, 1);
    marker.resize(7);
    // One run of 20 markers, coalesced into one message by receive offload.
    Bytes run;
    // 20 markers of 7 bytes make 140 bytes, which are sent with a segment size of 7 and so stand
    // for 20 datagrams.
    for (int i = 0; i < 20; ++i)
        run.insert(run.end(), marker.begin(), marker.end());
    Peer a;
    Peer b(0x7F000002);
    {
        // Everything waits in the socket, to be read in one burst.
        ThreadHold hold(r);
        // Skipping returns from the test at this point; the destructor of the hold then lets the
        // receiver go.
        if (!qvtest::sendSegmented(a.socket.handle(), run.data(), run.size(), 7,
                                   r.localAddress()))
            GTEST_SKIP() << "no segmentation offload here";
        for (int i = 0; i < 5; ++i)
            b.send(marker, r.localAddress());
        // One byte above the maximum, the smallest size that is too large. The marker sent after
        // it shows that the rest of the batch is still read.
        b.send(Bytes(Socket::kMaxDatagramSize + 1, ProtocolVersion), r.localAddress());
        b.send(marker, r.localAddress());
    }
    // 20 coalesced markers, 5 single ones and the one behind the oversized datagram make 26.
    // Counting the coalesced run as one datagram would give 7.
    waitFor([&] { return net(r, NetCounter_PacketBadSize) == 26; });
    EXPECT_EQ(26u, r.counters().datagrams.load());
    EXPECT_EQ(1u, net(r, NetCounter_OversizedDatagram));
    EXPECT_EQ(0u, r.counters().receiveErrors.load());
    EXPECT_EQ(0u, r.sourceCount());
}

TEST_F(ReceiverTest, AnEncryptedAttemptIsAnsweredAtMostOnceASecondPerSource) {
    holdClock();
    qvtest::LogCapture log(w4::LogLevel_Error, qvtest::LogCapture::Add);
    Receiver& r = start();
    // The version byte with the top bit set is what the receiver logs as an attempt at an
    // encrypted connection; this receiver has encryption off.
    const Bytes attempt = header(0x86, Packet_Manifest, 0);
    Peer a;
    Peer b;
    a.send(attempt, r.localAddress());
    a.send(attempt, r.localAddress());
    b.send(attempt, r.localAddress());
    // A throttled attempt sends nothing that could be waited for, so the test waits until all
    // three have been judged.
    waitFor([&] { return net(r, NetCounter_PacketBadVersion) == 3; });
    expectError(a, ErrorCode_Version, ProtocolVersion, 0);
    expectError(b, ErrorCode_Version, ProtocolVersion, 0);
    // The clock stands still, so the second attempt of `a` falls within its second and is held
    // back. `b` has a throttle of its own: 2 replies, 1 throttled.
    EXPECT_EQ(2u, net(r, NetCounter_ErrorReplySent));
    EXPECT_EQ(1u, net(r, NetCounter_ErrorReplyThrottled));
    EXPECT_FALSE(a.hasDatagram());

    // One microsecond past the full second, so the next attempt is answered again.
    gNow += kSecond + 1;
    a.send(attempt, r.localAddress());
    waitFor([&] { return net(r, NetCounter_PacketBadVersion) == 4; });
    expectError(a, ErrorCode_Version, ProtocolVersion, 0);
    const std::string line =
        "[" + std::to_string(r.port()) + "] Error: received attempt at encrypted connection.";
    // Four attempts but three lines: `a`, `b`, and `a` again after the second. The throttled
    // attempt is not logged either.
    EXPECT_EQ(3, log.count(line));
    EXPECT_EQ(0u, r.sourceCount());
}

TEST_F(ReceiverTest, VersionFiveIsRefusedUnderAnIncomingLimitAndTakenWhenItIsOff) {
    Receiver& r = start();
    // With one active source the whole 3,000,000 is its share, which the check on `a` below relies
    // on.
    setLimit(r, true, 3000000.0f);

    // A takes a share while it is active, and keeps it after it has left the active list.
    Peer a;
    a.send(header(ProtocolVersion, Packet_ProgressCheck, 1), r.localAddress());
    expectError(a, ErrorCode_Session, ProtocolVersion, 1);
    waitFor([&] { return activeList(r).empty(); });
    EXPECT_FLOAT_EQ(3000000.0f, share(r, a.address));

    Peer b;
    // Refused before a source is made, unlike the packet of `a`, which got as far as the session
    // lookup.
    b.send(header(ProtocolVersionLegacy, Packet_ProgressCheck, 1), r.localAddress());
    expectError(b, ErrorCode_Version, ProtocolVersion, 0);
    EXPECT_FALSE(hasSource(r, b.address));
    // Having a source from earlier does not help: the version is checked on each datagram, not
    // just on the first from an address.
    a.send(header(ProtocolVersionLegacy, Packet_ProgressCheck, 2), r.localAddress());
    expectError(a, ErrorCode_Version, ProtocolVersion, 0);

    // Off: every source loses its share, also one that is not on the active list.
    waitFor([&] { return activeList(r).empty(); });
    setLimit(r, false, -1.0f);
    EXPECT_FLOAT_EQ(-1.0f, share(r, a.address));
    // Taken before the legacy packets below, so that the final comparison proves that neither was
    // counted as a bad version.
    const u64 refused = net(r, NetCounter_PacketBadVersion);
    // A new session id, because session errors are throttled by source and session, and the clock
    // is not held here. The reply comes in the legacy version, as the packet did.
    a.send(header(ProtocolVersionLegacy, Packet_ProgressCheck, 3), r.localAddress());
    expectError(a, ErrorCode_Session, ProtocolVersionLegacy, 3);
    b.send(header(ProtocolVersionLegacy, Packet_ProgressCheck, 1), r.localAddress());
    expectError(b, ErrorCode_Session, ProtocolVersionLegacy, 1);
    EXPECT_EQ(refused, net(r, NetCounter_PacketBadVersion));
    EXPECT_TRUE(hasSource(r, b.address));
}

TEST_F(ReceiverTest, AManifestOfSizeZeroOpensNoSession) {
    Receiver& r = start();
    Peer peer;
    // A size of 0 is counted but not answered, so the counter is what shows that the packet was
    // judged.
    peer.send(manifest(4, 0, false), r.localAddress());
    waitFor([&] { return net(r, NetCounter_PacketBadManifestSize) == 1; });
    EXPECT_EQ(0u, r.sessionCount());
    EXPECT_EQ(0u, r.counters().sessionsStarted.load());
    EXPECT_EQ(0u, net(r, NetCounter_ErrorReplySent));
    EXPECT_EQ(1u, r.sourceCount());  // it passed the version and size checks

    // The same session id as before: the refused manifest left nothing behind that would block a
    // proper one.
    peer.send(manifest(4, 2 * StreamBlockSize, false), r.localAddress());
    waitFor([&] { return r.sessionCount() == 1; });
    EXPECT_EQ(1u, r.counters().sessionsStarted.load());
}

TEST_F(ReceiverTest, AnUnknownSessionIsAnsweredWithCodeOneOnceASecond) {
    holdClock();
    Receiver& r = start();
    Peer peer;
    const Bytes stray = header(ProtocolVersion, Packet_FileBlock, 7);
    peer.send(stray, r.localAddress());
    expectError(peer, ErrorCode_Session, ProtocolVersion, 7);
    peer.send(stray, r.localAddress());
    // The second stray packet gets no reply, so its arrival is seen from the counter of unknown
    // sessions, which counts throttled packets too.
    waitFor([&] { return net(r, NetCounter_PacketUnknownSession) == 2; });
    EXPECT_EQ(1u, net(r, NetCounter_ErrorReplyThrottled));
    // Another session of the same source has its own second.
    peer.send(header(ProtocolVersion, Packet_FileBlock, 8), r.localAddress());
    expectError(peer, ErrorCode_Session, ProtocolVersion, 8);
    EXPECT_FALSE(peer.hasDatagram());

    gNow += kSecond + 100000;
    peer.send(stray, r.localAddress());
    expectError(peer, ErrorCode_Session, ProtocolVersion, 7);
    // Session 7, session 8, and session 7 again after its second. An error reply opens no session,
    // which the next two checks confirm.
    EXPECT_EQ(3u, net(r, NetCounter_ErrorReplySent));
    EXPECT_EQ(0u, r.sessionCount());
    EXPECT_EQ(0u, r.counters().sessionsStarted.load());
}

// --- The source table. ------------------------------------------------------------------------

TEST_F(ReceiverTest, TheSourceTableRefusesNewAddressesBeyondItsBound) {
    Receiver& r = start();
    const Bytes datagram = manifest(1, 0, false);  // makes a source, answers nothing
    // This address plus one for each turn of the loop makes MAX_SOURCES + 1, so exactly the last
    // is one too many.
    Peer first;
    first.send(datagram, r.localAddress());
    // One short-lived socket per further address, each on its own loopback address; paced so
    // that the receive buffer never overflows.
    for (u32 i = 1; i <= Receiver::MAX_SOURCES; ++i) {
        {
            // The quotient goes into the third octet and the remainder plus 1 into the fourth,
            // which stays within 1 to 250. For i = 600 that is 2 and 101, so 127.3.2.101. No two
            // values of i share an address, as long as i stays below 64,000 and the quotient fits
            // its octet.
            Peer p(0x7F030000u | ((i / 250) << 8) | (i % 250 + 1));
            p.send(datagram, r.localAddress());
        }
        // i + 1, because `first` has sent one datagram already. The wait at MAX_SOURCES - 1 makes
        // sure that the table is full before the last address sends, so it is known which one is
        // refused.
        if (i % 200 == 0 || i == Receiver::MAX_SOURCES - 1)
            waitFor([&] { return r.counters().datagrams.load() == i + 1; });
    }
    waitFor([&] { return r.counters().sourcesRefused.load() == 1; });
    EXPECT_EQ(size_t(Receiver::MAX_SOURCES), r.sourceCount());
    EXPECT_EQ(u64(Receiver::MAX_SOURCES), r.counters().sourcesCreated.load());
    // The datagram of the refused address is not judged any further; otherwise this would be one
    // higher.
    EXPECT_EQ(u64(Receiver::MAX_SOURCES), net(r, NetCounter_PacketBadManifestSize));

    // A known source is still served.
    first.send(datagram, r.localAddress());
    waitFor([&] { return net(r, NetCounter_PacketBadManifestSize) == Receiver::MAX_SOURCES + 1; });
    EXPECT_EQ(1u, r.counters().sourcesRefused.load());
}

TEST_F(ReceiverTest, ASourceIdleForFiveMinutesIsDropped) {
    holdClock();
    Receiver& r = start();
    Peer held;  // a session holds its source whatever its age
    Peer idle;
    // This manifest carries its first block and so opens a session that stays incomplete. The one
    // below states size 0 and leaves a source without a session.
    held.send(manifest(1, 2 * StreamBlockSize, true), r.localAddress());
    idle.send(manifest(1, 0, false), r.localAddress());
    waitFor([&] { return r.sourceCount() == 2 && r.sessionCount() == 1; });

    // Two seconds short of the limit, so both sources must stay. The passes that follow give the
    // sweep a chance to see the new time.
    gNow += Receiver::SOURCE_IDLE_MICROS - 2 * kSecond;
    twoPasses(r);
    EXPECT_EQ(2u, r.sourceCount());
    EXPECT_EQ(0u, r.counters().sourcesExpired.load());

    // Two seconds short plus three is one second over the limit, now for both sources; only the
    // one without a session goes.
    gNow += 3 * kSecond;
    twoPasses(r);
    EXPECT_EQ(1u, r.counters().sourcesExpired.load());
    EXPECT_FALSE(hasSource(r, idle.address));
    EXPECT_TRUE(hasSource(r, held.address));

    // Long after its session went quiet (and its source left the active list) the session
    // still holds it.
    gNow += Receiver::SOURCE_IDLE_MICROS + kSecond;
    twoPasses(r);
    EXPECT_TRUE(hasSource(r, held.address));
    EXPECT_EQ(1u, r.counters().sourcesExpired.load());
    EXPECT_EQ(1u, r.sessionCount());
}

// --- Active sources and incoming shares. ------------------------------------------------------

TEST_F(ReceiverTest, ActiveSourcesShareTheIncomingLimitInActivationOrder) {
    Receiver& r = start();
    Peer peers[3];
    // Waiting for each session before the next peer sends fixes the order of activation, which
    // decides who gets a share.
    for (size_t i = 0; i < 3; ++i) {
        peers[i].send(manifest(1, 2 * StreamBlockSize, true), r.localAddress());
        waitFor([&] { return r.sessionCount() == i + 1; });
    }
    // Three active sources but room for two connections: 3,000,000 / 2 = 1,500,000 for each of the
    // first two, and 0 for the third.
    setLimit(r, true, 3000000.0f, 2);
    twoPasses(r);

    const std::vector<NetAddress> order{peers[0].address, peers[1].address, peers[2].address};
    EXPECT_EQ(order, activeList(r));
    EXPECT_FLOAT_EQ(1500000.0f, share(r, peers[0].address));
    EXPECT_FLOAT_EQ(1500000.0f, share(r, peers[1].address));
    EXPECT_FLOAT_EQ(0.0f, share(r, peers[2].address));
    u64 told = 0;
    onThread(r, [&] { told = r.toldActiveSourcesForTest(); });
    // The figure includes the third source, although its share is 0: it is active all the same.
    EXPECT_EQ(3u, told);

    Response response;
    std::vector<Receiver::SourceState> sources;
    r.getSources(&response, &sources);
    ASSERT_TRUE(response.success);
    ASSERT_EQ(3u, sources.size());
    for (const Receiver::SourceState& s : sources)
        EXPECT_EQ(1u, s.activeTransferCount) << s.address.toString();

    // Turning the limit off resets the third source as well, so its share goes from 0 to -1.
    setLimit(r, false, -1.0f);
    for (const Peer& p : peers)
        EXPECT_FLOAT_EQ(-1.0f, share(r, p.address));
}

TEST_F(ReceiverTest, ASourceIsListedOnceHoweverManyDatagramsPrecedeItsSession) {
    Receiver& r = start();
    setLimit(r, true, 3000000.0f);
    Peer peer;
    {
        // Three datagrams without a session, then the one that opens and activates it, all in
        // one burst: the source is appended while its active count is 0 each time.
        ThreadHold hold(r);
        for (u16 i = 0; i < 3; ++i)
            peer.send(header(ProtocolVersion, Packet_ProgressCheck, 9), r.localAddress());
        peer.send(manifest(1, 2 * StreamBlockSize, true), r.localAddress());
    }
    waitFor([&] { return r.sessionCount() == 1; });
    // A second entry for the same source would make the list differ here, and would halve the
    // share to 1,500,000 in the next check.
    EXPECT_EQ(std::vector<NetAddress>{peer.address}, activeList(r));
    EXPECT_FLOAT_EQ(3000000.0f, share(r, peer.address));  // the whole rate: one source
    twoPasses(r);
    u64 told = 0;
    onThread(r, [&] { told = r.toldActiveSourcesForTest(); });
    EXPECT_EQ(1u, told);
}

// --- The thread, start and stop. --------------------------------------------------------------

TEST_F(ReceiverTest, APostedJobEndsTheIdleWait) {
    // The two passes let the start settle, so that the timed part begins with an idle receiver.
    Receiver& r = start();
    twoPasses(r);
    // An idle receiver waits up to a second per pass: ten jobs posted in turn would take ten
    // seconds if none of them woke it.
    const auto begin = std::chrono::steady_clock::now();
    // setLimit returns only when its job is finished, so the ten jobs cannot be taken together in
    // one pass.
    for (int i = 0; i < 10; ++i)
        setLimit(r, false, -1.0f);
    // Half the time it would take without the wake-up, which leaves a slow machine plenty of room.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

// The receiver thread sleeps in its wait while a session's manifest is loaded on "recv proc".
// The job's end wakes it, and the pass judges the manifest and answers then: with the clock
// held and no packet from the sender, the refusal of a document that is no manifest still
// arrives.
TEST_F(ReceiverTest, AnEndedManifestJobIsAnsweredWithoutAPacketOrATick) {
    holdClock();
    // Built by hand because the manifest jobs have to be held before the thread starts, and the
    // start helper leaves no gap for that.
    receivers.push_back(std::make_unique<Receiver>(staging.get(), &destinations));
    Receiver& r = *receivers.back();
    r.setRateBalancer(balancer);
    r.holdManifestJobsForTest();
    ASSERT_TRUE(r.start(settings()));

    // One block holds the whole stream: the text's length, then the zlib stream of "{}".
    const std::string text = "{}";
    // An upper bound that sizes the buffer. compress replaces it with the real length, and the
    // stream is cut to that plus the 4 bytes of the length in front.
    uLongf packed = compressBound(uLong(text.size()));
    Bytes stream(4 + packed);
    // The length of the text before packing, lowest byte first: 2 for "{}".
    storeLe32(stream.data(), u32(text.size()));
    ASSERT_EQ(Z_OK, compress(stream.data() + 4, &packed,
                             reinterpret_cast<const Bytef*>(text.data()), uLong(text.size())));
    stream.resize(4 + packed);
    Bytes packet(MaxTransferDatagramSize);
    DataPacketBuilder builder;
    builder.beginManifest(packet.data(), u32(packet.size()), ProtocolVersion, 9, 1,
                          u32(stream.size()));
    ASSERT_TRUE(builder.addBlock(0, stream.data(), u32(stream.size())));
    packet.resize(builder.size());

    Peer peer;
    peer.send(packet, r.localAddress());
    // The sender's next packet starts the job, which the gate holds.
    peer.send(header(ProtocolVersion, Packet_ProgressCheck, 9), r.localAddress());
    waitFor([&] { return r.sessionCount() == 1; });
    // Gives the receiver time to take the second packet and reach the held job. Finding no error
    // after that shows that the answer depends on the job's end.
    twoPasses(r);
    EXPECT_FALSE(peer.nextError(0).has_value());

    r.releaseManifestJobsForTest();
    const std::optional<ErrorPacketView> e = peer.nextError();
    ASSERT_TRUE(e.has_value()) << "the job's end was not answered";
    // The text unpacks and is valid JSON, yet lacks what a manifest needs, so the refusal comes
    // from judging the content.
    EXPECT_EQ(ErrorCode_InvalidManifest, e->code);
    EXPECT_EQ(9, e->sessionId);

    // The job's end, not the wait's time-out, ends the wait: an idle receiver sleeps up to a
    // second per pass, so ten sessions in turn would take ten seconds without the wake-up.
    const auto begin = std::chrono::steady_clock::now();
    for (u16 id = 10; id < 20; ++id) {
        Bytes next = packet;
        // Byte 2, behind the version and the type. The rest of the packet is reused as it is, so
        // each id opens a session of its own with the same bad document.
        storeLe16(next.data() + 2, id);  // the header's session id
        peer.send(next, r.localAddress());
        peer.send(header(ProtocolVersion, Packet_ProgressCheck, id), r.localAddress());
        // Waiting for the answer before the next session keeps the ten jobs in turn, so a wait
        // that slept to its end would add up.
        const std::optional<ErrorPacketView> refused = peer.nextError();
        ASSERT_TRUE(refused.has_value()) << "session " << id;
        EXPECT_EQ(id, refused->sessionId);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

TEST_F(ReceiverTest, StopAfterAFailedStartReturns) {
    // Stays open to the end of the test, so that its port is really taken when the first row
    // starts.
    Socket taken;
    ASSERT_TRUE(taken.createDatagram());
    ASSERT_TRUE(taken.bind(NetAddress(kLoopback, 0)));
    NetAddress takenAddress;
    ASSERT_TRUE(taken.localAddress(&takenAddress));

    struct Row {
        const char* name;
        ReceiverSettings settings;
        std::string line;
    };
    Row rows[] = {
        {"the port is taken", settings(),
         "[" + std::to_string(takenAddress.port()) + "] Failed to create socket: "},
        {"the key does not parse", settings(), "] Failed to setup security parameters."},
    };
    // Each row starts from working settings and gets a single fault, so the log line names the
    // cause that was meant.
    rows[0].settings.bindAddress = takenAddress;
    rows[1].settings.secure.enabled = true;
    rows[1].settings.secure.privateKeyText = "not a key";
    rows[1].settings.secure.publicKeyText = "nor this";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Not made by the start helper, which expects success.
        auto receiver = std::make_unique<Receiver>(staging.get(), &destinations);
        receiver->setRateBalancer(balancer);
        {
            qvtest::LogCapture log(w4::LogLevel_Error);
            EXPECT_FALSE(receiver->start(row.settings));
            EXPECT_EQ(1, log.count(row.line));
        }
        EXPECT_FALSE(receiver->isRunning());
        std::atomic<bool> stopped{false};
        // stop runs on its own thread, so that a stop that hangs becomes a failed check and does
        // not block the whole program.
        std::thread stopper([&] {
            receiver->stop();
            stopped = true;
        });
        const bool returned = eventuallyWithinMs([&] { return stopped.load(); }, kWaitMs);
        EXPECT_TRUE(returned) << "stop did not return";
        if (returned) {
            stopper.join();
            receiver.reset();
        } else {
            // Joining would hang the test, and destroying the receiver would take it away from the
            // thread inside it, so both are let go on purpose.
            stopper.detach();
            (void)receiver.release();  // still in use by the stuck thread
        }
    }
}

TEST_F(ReceiverTest, NoWriterThreadsStillStartsOne) {
    qvtest::LogCapture log(w4::LogLevel_Info, qvtest::LogCapture::Add);
    ReceiverSettings s = settings();
    s.writerThreads = 0;
    Receiver& r = start(s);
    ASSERT_TRUE(r.isRunning());
    // The line reports the number in use, 1, and not the 0 that was asked for.
    EXPECT_EQ(1, log.count("File write cache create with max size of 0 bytes; 1 threads"));
    Peer peer;
    // An answered packet shows that the receiver works with the raised number, beyond having
    // logged it.
    peer.send(header(ProtocolVersion, Packet_FileBlock, 2), r.localAddress());
    expectError(peer, ErrorCode_Session, ProtocolVersion, 2);
}

// --- API operations. --------------------------------------------------------------------------

TEST_F(ReceiverTest, InfoGivesTheBoundAddressTheGrantedBuffersAndTheEncryption) {
    // What the system grants a socket for the engine's sizes, found on a socket of our own.
    Socket reference;
    ASSERT_TRUE(reference.createDatagram());
    (void)reference.setBufferSizes(Receiver::RECV_BUFFER_BYTES, Receiver::SEND_BUFFER_BYTES);
    u32 grantedRecv = 0;
    u32 grantedSend = 0;
    // The system may grant another size than the one asked for; Linux, for one, doubles it and
    // caps it. The expected values are therefore read back and not written as constants.
    ASSERT_TRUE(getSocketBufferSize(reference.handle(), SO_RCVBUF, &grantedRecv));
    ASSERT_TRUE(getSocketBufferSize(reference.handle(), SO_SNDBUF, &grantedSend));

    const Identity server = makeIdentity();
    ReceiverSettings secure = settings();
    secure.secure.enabled = true;
    secure.secure.privateKeyText = server.privateText;
    secure.secure.publicKeyText = server.publicText;
    Receiver& plain = start();
    Receiver& encrypted = start(secure);
    // Both receivers go through the same checks, so encryption is seen to change the flag alone
    // and not the address or the buffers.
    for (Receiver* r : {&plain, &encrypted}) {
        Receiver::Info info;
        r->getInfo(&info);
        EXPECT_EQ(r->localAddress(), info.receiverAddress);
        EXPECT_EQ(kLoopback, info.receiverAddress.ipv4());
        EXPECT_NE(0u, info.receiverAddress.port());
        EXPECT_FALSE(info.relayAddress.isValid());
        EXPECT_EQ(grantedRecv, info.socketRecvBufferSize);
        EXPECT_EQ(grantedSend, info.socketSendBufferSize);
        EXPECT_EQ(r == &encrypted, info.encryptionEnabled);
    }
}

TEST_F(ReceiverTest, AuthorizedClientOperationsNeedEncryption) {
    Receiver& r = start();
    // A well-formed key, so that the refusals below can only come from the missing encryption.
    const std::string key = makeIdentity().publicText;
    int callbacks = 0;
    Response response;
    // Starts as true, as `out` below starts with a text, so that a refused call that still wrote
    // its result would be noticed.
    bool only = true;
    r.allowOnlyAuthorizedClients(&response, true, [&](bool) { ++callbacks; }, &only);
    EXPECT_FALSE(response.success);
    EXPECT_EQ("Encryption is not enabled on this receive server.", response.message);
    EXPECT_EQ(u32(ErrorType_OperationFailed), response.code);

    std::string out = "untouched";
    const auto count = [&](bool, const std::string&) { ++callbacks; };
    r.addAuthorizedClient(&response, key, count, &out);
    // The two key operations share this wording, which differs from the one of the switch above.
    EXPECT_EQ("Encryption is not enabled on this server.", response.message);
    EXPECT_EQ(u32(ErrorType_OperationFailed), response.code);
    r.removeAuthorizedClient(&response, key, count, &out);
    EXPECT_EQ("Encryption is not enabled on this server.", response.message);
    EXPECT_EQ(u32(ErrorType_OperationFailed), response.code);
    EXPECT_EQ(0, callbacks);
    EXPECT_EQ("untouched", out);
    EXPECT_TRUE(only);
}

// A secure client of the receiver, one connection attempt per object.
struct SecureTestClient {
    SecureTestClient(const Identity& identity, const NetAddress& server) {
        EXPECT_TRUE(socket.setupClient(identity.privateText, identity.publicText, 0));
        socket.setPeerAddress(server);
        EXPECT_TRUE(socket.open(NetAddress(kLoopback, 0)));
    }
    bool connected() const {
        return socket.clientState()->connectionState() == SecureClientState::Connected;
    }
    // Runs the handshake until `done` holds; false when it does not within 30 s.
    bool handshakeUntil(const std::function<bool()>& done) {
        // Each round sends a fresh handshake start while not connected and then reads replies for
        // 50 ms, since a lost UDP packet would otherwise stall the attempt.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done())
                return true;
            if (!connected())
                socket.startHandshake(NetAddress(), kSecureProtocolVersion);
            const auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            // `done` may watch a counter of the server, which changes without a packet arriving
            // here, so it is checked between reads and not only after one.
            while (std::chrono::steady_clock::now() < slice && !done()) {
                u8 buffer[Socket::kMaxDatagramSize];
                NetAddress from;
                const i64 n = socket.recvFrom(buffer, sizeof buffer, &from);
                if (n > 0) {
                    (void)socket.handleClientPacket(buffer, u64(n), from, nullptr, nullptr);
                    continue;
                }
                // A short wait of at most 5 ms keeps the loop from spinning and still returns to
                // `done` soon.
                pollfd p{socket.socket().handle(), POLLIN, 0};
                (void)::poll(&p, 1, 5);
            }
        }
        return done();
    }
    QorSocketSecure socket;
};

TEST_F(ReceiverTest, AuthorizedClientsAreAddedAndRemovedOnAnEncryptedReceiver) {
    const Identity server = makeIdentity();
    const Identity client = makeIdentity();
    ReceiverSettings s = settings();
    s.secure.enabled = true;
    s.secure.privateKeyText = server.privateText;
    s.secure.publicKeyText = server.publicText;
    // On from the start with no client added yet, so the first attempt must be refused.
    s.secure.onlyAuthorizedClients = true;
    Receiver& r = start(s);
    const auto refusals = [&] { return net(r, NetCounter_HandshakeUnauthorizedKey); };

    {
        SecureTestClient stranger(client, r.localAddress());
        EXPECT_TRUE(stranger.handshakeUntil([&] { return refusals() == 1; }));
    }

    std::vector<std::pair<bool, std::string>> calls;
    const auto record = [&](bool added, const std::string& key) { calls.emplace_back(added, key); };
    Response response;
    std::string out;
    r.addAuthorizedClient(&response, client.publicText, record, &out);
    ASSERT_TRUE(response.success) << response.message;
    EXPECT_EQ(client.publicText, out);
    {
        SecureTestClient known(client, r.localAddress());
        EXPECT_TRUE(known.handshakeUntil([&] { return known.connected(); }));
    }

    // Emptied, so that the text left by the add cannot satisfy the check after the removal.
    out.clear();
    r.removeAuthorizedClient(&response, client.publicText, record, &out);
    ASSERT_TRUE(response.success) << response.message;
    EXPECT_EQ(client.publicText, out);
    {
        SecureTestClient removed(client, r.localAddress());
        // The counter runs on over the whole test: 1 from the stranger and 1 from this attempt.
        // The same key that connected a moment ago is refused once it is removed.
        EXPECT_TRUE(removed.handshakeUntil([&] { return refusals() == 2; }));
        EXPECT_FALSE(removed.connected());
    }
    // The flag given to the callback tells the operations apart: true for an added key, false for
    // a removed one.
    const std::vector<std::pair<bool, std::string>> expected{{true, client.publicText},
                                                             {false, client.publicText}};
    EXPECT_EQ(expected, calls);

    r.addAuthorizedClient(&response, "not a key", record, &out);
    EXPECT_EQ("Failed to add authorized client.", response.message);
    EXPECT_EQ(u32(ErrorType_OperationFailed), response.code);
    r.removeAuthorizedClient(&response, "not a key", record, &out);
    EXPECT_EQ("Failed to remove authorized client.", response.message);
    EXPECT_EQ(u32(ErrorType_OperationFailed), response.code);
    // Still the two calls from the successful operations: a key that does not parse is reported
    // through the response and does not reach the callback.
    EXPECT_EQ(2u, calls.size());

    // The switch: the value already set changes nothing and says nothing.
    qvtest::LogCapture log(w4::LogLevel_Info, qvtest::LogCapture::Add);
    // Stops before the part that names the setting, so the count of 0 below covers both possible
    // lines.
    const std::string line = "[" + std::to_string(r.port()) + "] Connections set to ";
    std::vector<bool> told;
    // Starts opposite to the value the call should report, so the check proves that it was
    // written.
    bool only = false;
    r.allowOnlyAuthorizedClients(&response, true, [&](bool v) { told.push_back(v); }, &only);
    EXPECT_TRUE(response.success);
    EXPECT_TRUE(only);
    EXPECT_EQ(0, log.count(line));
    r.allowOnlyAuthorizedClients(&response, false, [&](bool v) { told.push_back(v); }, &only);
    EXPECT_TRUE(response.success);
    EXPECT_FALSE(only);
    EXPECT_EQ(1, log.count(line + "all clients"));
    // The callback runs in both cases, also when the value was already set; what the unchanged
    // value leaves out is the log line.
    EXPECT_EQ((std::vector<bool>{true, false}), told);
}

// --- The local-token check. -------------------------------------------------------------------

TEST(ReceiverLocalToken, OnlyTheStoredPairPasses) {
    // The check takes the token as an argument, so no receiver or fixture is needed here.
    const ReceiverSettings::LocalToken stored{true, "svc-account", "0123456789abcdef01234567"};
    ReceiverSettings::LocalToken disabled = stored;
    disabled.enabled = false;
    struct Row {
        const char* name;
        const ReceiverSettings::LocalToken* token;
        std::string user;
        std::string password;
        bool passes;
    };
    // The near misses catch different shortcuts: a changed last character, a comparison that ends
    // with the shorter text (the prefixes and the longer texts), and one that does not tell the
    // two fields apart (the swapped pair). The disabled row uses the right pair, so only the flag
    // can refuse it.
    const Row rows[] = {
        {"the stored pair", &stored, stored.userName, stored.password, true},
        {"another user", &stored, "svc-accounu", stored.password, false},
        {"another password", &stored, stored.userName, "0123456789abcdef01234568", false},
        {"a prefix of the user", &stored, "svc-accoun", stored.password, false},
        {"a prefix of the password", &stored, stored.userName, "0123456789abcdef0123456", false},
        {"a longer password", &stored, stored.userName, stored.password + "0", false},
        {"a longer user", &stored, stored.userName + "t", stored.password, false},
        {"the pair swapped", &stored, stored.password, stored.userName, false},
        {"empty texts", &stored, "", "", false},
        {"disabled", &disabled, stored.userName, stored.password, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.passes, Receiver::checkLocalToken(*row.token, row.user, row.password))
            << row.name;
}

} // namespace
} // namespace vq

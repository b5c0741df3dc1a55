// The sender engine: lane budgets, destination shares, the session table (on the clock seam),
// and over real UDP on 127.0.0.1: start failures, pings, what the receive step drops, receive
// failures, idling and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "arch/byteorder.h"
#include "arch/clock.h"
#include "arch/socket.h"
#include "server/events/eventlog.h"
#include "server/net/acks.h"
#include "server/net/protocol.h"
#include "server/sender/ratebalancer.h"
#include "server/sender/sender.h"
#include "support/logcapture.h"
#include "support/segmentedsend.h"
#include "transferfixture.h"

namespace vq {

// Reaches the engine's thread-side state; only used while no engine thread runs.
struct SenderTestPeer {
    static void addDestination(Sender& s, const SenderDestination::Ptr& d, u64 lastSendTime) {
        Sender::DestinationEntry entry;
        entry.destination = d;
        entry.lastSendTime = lastSendTime;
        s.mDestinations[d->destinationId()] = entry;
        s.rebuildLanes();
        d->setConfirmed();
    }
    static void allocate(Sender& s, u64 now, u32 budget, u32 unit) {
        s.allocateLaneBudgets(now, budget, unit);
    }
    static const std::vector<Sender::LaneSlot>& lanes(Sender& s) { return s.mLanes; }
    static Sender::DestinationEntry& entry(Sender& s, const std::string& id) {
        return s.mDestinations.at(id);
    }
    static i32 acquire(Sender& s, const Sender::TransferIndex& i) { return s.acquireSession(i); }
    static void release(Sender& s, const Sender::TransferIndex& i) { s.releaseSession(i); }
    static size_t sessionCount(Sender& s) { return s.mSessions.size(); }
    static void setPendingPings(Sender& s, u16 n) { s.mPendingPings = n; }
    static void setNextSessionId(Sender& s, u16 id) { s.mNextSessionId = id; }
    static void clearDestinations(Sender& s) {
        s.mLanes.clear();
        s.mDestinations.clear();
    }
};

namespace {

using testsender::kDestinationId;

std::atomic<u64> gMonotonic{0};
u64 testMonotonic() { return gMonotonic.load(); }

constexpr u64 kNow = 1000000000000ull;

NetAddress loopback(u16 port) { return NetAddress(0x7F000001u, port); }

// A UDP socket on 127.0.0.1 standing in for the destination server.
struct Peer {
    Socket socket;
    NetAddress address;

    Peer() {
        EXPECT_TRUE(socket.createDatagram());
        EXPECT_TRUE(socket.bind(loopback(0)));
        EXPECT_TRUE(socket.localAddress(&address));
        EXPECT_TRUE(socket.setNonBlocking(true));
    }
    // The next datagram within timeoutMs, with its source; empty on time-out.
    std::vector<u8> receive(u32 timeoutMs, NetAddress* from = nullptr) {
        std::vector<u8> out(Socket::kMaxDatagramSize);
        if ((socket.poll(Socket::WaitFor_Read, timeoutMs) & Socket::WaitResult_Readable) == 0)
            return {};
        NetAddress source;
        const i64 n = socket.recvFrom(out.data(), &source);
        if (n < 0)
            return {};
        out.resize(size_t(n));
        if (from)
            *from = source;
        return out;
    }
};

using qvtest::eventuallyWithinMs;

class SenderTest : public testsender::TransferFixture {
protected:
    void TearDown() override {
        sender.reset();
        w4::setClockSourcesForTest(nullptr, nullptr);
        TransferFixture::TearDown();
    }

    std::unique_ptr<Sender> makeSender(const NetAddress& destination, u64 instanceId = 2) {
        auto balancer = std::make_shared<RateBalancer>(std::vector<Receiver*>{}, nullptr, nullptr);
        return std::make_unique<Sender>(instanceId, "c0ffee", destination, NetAddress(0u, 0),
                                        nullptr, balancer, nullptr);
    }

    TransferData::Ptr record(const std::string& id, u32 priority) {
        TransferRequest req = request();
        req.transferId = id;
        req.transferConfiguration.priority = priority;
        return makeRecord(nullptr, 0, req);
    }

    // A destination with the given lanes and one record queued in each lane named in `filled`.
    SenderDestination::Ptr destination(const std::string& id, const std::vector<PriorityLane>& lanes,
                                       const std::vector<std::string>& filled, float rateMax = -1) {
        SenderDestination::Ptr d(new SenderDestination(id, rateMax, "", {}));
        EXPECT_TRUE(d->setPriorityLanes(lanes).success);
        u32 priority = 1;
        for (const std::string& lane : filled) {
            TransferData::Ptr t = record(id + "-" + lane, priority++);
            t->setLane(lane);
            EXPECT_TRUE(d->enqueueTransfer(t).success) << lane;
        }
        return d;
    }

    std::unique_ptr<Sender> sender;
};

struct SlotFigures {
    u32 budget;
    u32 heldOver;
    bool operator==(const SlotFigures&) const = default;
};

std::vector<SlotFigures> figures(Sender& s) {
    std::vector<SlotFigures> out;
    for (const Sender::LaneSlot& slot : SenderTestPeer::lanes(s))
        out.push_back({slot.byteBudget, slot.heldOver});
    return out;
}

std::ostream& operator<<(std::ostream& o, const SlotFigures& f) {
    return o << "{" << f.budget << ", " << f.heldOver << "}";
}

TEST_F(SenderTest, LaneSharesHoldOverSmallSharesAndServeThemFirstLater) {
    sender = makeSender(loopback(9));
    SenderDestination::Ptr d =
        destination(kDestinationId, {{"high", 0.7f}, {"normal", 0.25f}, {"low", 0.05f}},
                    {"high", "normal", "low"});
    SenderTestPeer::addDestination(*sender, d, 0);

    // Pass by pass: "low" holds its 600 over, then 1,200 and becomes the first lane served,
    // then gets one packet; "high" takes the 540 that the floors leave.
    const std::vector<std::vector<SlotFigures>> expected = {
        {{8400, 0}, {3000, 0}, {0, 600}},
        {{8400, 0}, {3000, 0}, {0, 1200}},
        {{8100, 0}, {2700, 0}, {1200, 0}},
    };
    const std::vector<u64> nextLane = {0, 2, 0};
    for (size_t pass = 0; pass < expected.size(); ++pass) {
        SenderTestPeer::allocate(*sender, kNow, 12000, 1200);
        EXPECT_EQ(expected[pass], figures(*sender)) << "pass " << pass;
        EXPECT_EQ(nextLane[pass], SenderTestPeer::entry(*sender, kDestinationId).nextLaneIndex)
            << "pass " << pass;
    }
    SenderTestPeer::clearDestinations(*sender);
}

// Shares in single precision: 0.32 of 12,000 is 3,840 as a float but 3,839.9999 in double,
// and the bytes the floors lose would go to the first lane (4,322 instead of 4,320).
TEST_F(SenderTest, LaneSharesAreTakenInSinglePrecision) {
    sender = makeSender(loopback(9));
    SenderDestination::Ptr d =
        destination(kDestinationId, {{"a", 0.36f}, {"b", 0.32f}, {"c", 0.32f}}, {"a", "b", "c"});
    SenderTestPeer::addDestination(*sender, d, 0);
    SenderTestPeer::allocate(*sender, kNow, 12000, 1200);
    EXPECT_EQ((std::vector<SlotFigures>{{4320, 0}, {3840, 0}, {3840, 0}}), figures(*sender));
    SenderTestPeer::clearDestinations(*sender);
}

TEST_F(SenderTest, IdleLaneAloneGetsTheWholeGrant) {
    sender = makeSender(loopback(9));
    SenderDestination::Ptr d =
        destination(kDestinationId, {{"fast", 1.0f}, {"idle", 0.0f}}, {"idle"});
    SenderTestPeer::addDestination(*sender, d, 0);
    SenderTestPeer::allocate(*sender, kNow, 12000, 1200);
    EXPECT_EQ((std::vector<SlotFigures>{{0, 0}, {12000, 0}}), figures(*sender));
    SenderTestPeer::clearDestinations(*sender);
}

TEST_F(SenderTest, DestinationsShareTheBudgetAndACappedOneLeavesTheRestToTheOther) {
    struct Case {
        float rateMaxB;  // bytes/s, -1 none
        u32 grantedA;
        u32 grantedB;
    };
    // B last sent 1 s ago: 12,000 B/s caps it at 10 packets of 1,200 bytes.
    const Case cases[] = {{-1.0f, 60000, 60000}, {12000.0f, 108000, 12000}};
    for (const Case& c : cases) {
        sender = makeSender(loopback(9));
        const std::vector<PriorityLane> lanes = {{"normal", 1.0f}};
        SenderTestPeer::addDestination(*sender, destination("a", lanes, {"normal"}), kNow - 1000000);
        SenderTestPeer::addDestination(*sender, destination("b", lanes, {"normal"}, c.rateMaxB),
                                       kNow - 1000000);
        SenderTestPeer::allocate(*sender, kNow, 100 * 1200, 1200);
        EXPECT_EQ(c.grantedA, SenderTestPeer::entry(*sender, "a").grantedBytes) << c.rateMaxB;
        EXPECT_EQ(c.grantedB, SenderTestPeer::entry(*sender, "b").grantedBytes) << c.rateMaxB;
        EXPECT_EQ(c.grantedA, figures(*sender)[0].budget);
        EXPECT_EQ(c.grantedB, figures(*sender)[1].budget);
        SenderTestPeer::clearDestinations(*sender);
        sender.reset();
    }
}

TEST_F(SenderTest, SessionIdsCountUpAndReleasedOnesWaitNinetySeconds) {
    gMonotonic = kNow;
    w4::setClockSourcesForTest(&testMonotonic, nullptr);
    sender = makeSender(loopback(9));
    const testsender::Split split = makeSources({{"a.bin", 1000, 0}}, 1 << 20);
    TransferData::Ptr data = makeRecord(nullptr, 1, request());
    ASSERT_TRUE(data->addSubTransfer(setPairs(split)[0], 1).success);
    std::vector<std::unique_ptr<TransferDataNode>> nodes;
    auto index = [&](size_t i) {
        while (nodes.size() <= i)
            nodes.push_back(std::make_unique<TransferDataNode>(data));
        return Sender::TransferIndex{nodes[i].get(), 0};
    };

    EXPECT_EQ(0, SenderTestPeer::acquire(*sender, index(0)));
    EXPECT_EQ(1, SenderTestPeer::acquire(*sender, index(1)));
    EXPECT_EQ(2, SenderTestPeer::acquire(*sender, index(2)));
    EXPECT_EQ(1, SenderTestPeer::acquire(*sender, index(1)));  // held: the same id

    // Id 0 released; the counter wraps round to it: taken again only after 90 s.
    SenderTestPeer::release(*sender, index(0));
    SenderTestPeer::setNextSessionId(*sender, 0);
    EXPECT_EQ(3, SenderTestPeer::acquire(*sender, index(3)));
    SenderTestPeer::setNextSessionId(*sender, 0);
    gMonotonic = kNow + 90000000;
    EXPECT_EQ(4, SenderTestPeer::acquire(*sender, index(4)));
    SenderTestPeer::setNextSessionId(*sender, 0);
    gMonotonic = kNow + 90000001;
    EXPECT_EQ(0, SenderTestPeer::acquire(*sender, index(5)));
}

TEST_F(SenderTest, FullSessionTableGivesOnlyTheLongestIdleEntryPastNinetySeconds) {
    gMonotonic = kNow;
    w4::setClockSourcesForTest(&testMonotonic, nullptr);
    sender = makeSender(loopback(9));
    const testsender::Split split = makeSources({{"a.bin", 1000, 0}}, 1 << 20);
    TransferData::Ptr data = makeRecord(nullptr, 1, request());
    ASSERT_TRUE(data->addSubTransfer(setPairs(split)[0], 1).success);
    std::vector<std::unique_ptr<TransferDataNode>> nodes;
    for (u32 i = 0; i <= Sender::kSessionIdCount + 1; ++i)
        nodes.push_back(std::make_unique<TransferDataNode>(data));
    for (u32 i = 0; i < Sender::kSessionIdCount; ++i) {
        gMonotonic = kNow + (i == 77 ? 0 : 1000);  // id 77 is the longest idle
        ASSERT_EQ(i32(i), SenderTestPeer::acquire(*sender, {nodes[i].get(), 0}));
    }
    ASSERT_EQ(Sender::kSessionIdCount, SenderTestPeer::sessionCount(*sender));
    const Sender::TransferIndex extra{nodes[Sender::kSessionIdCount].get(), 0};
    gMonotonic = kNow + 90000000;
    EXPECT_EQ(-1, SenderTestPeer::acquire(*sender, extra));
    gMonotonic = kNow + 90000001;
    EXPECT_EQ(77, SenderTestPeer::acquire(*sender, extra));
    EXPECT_EQ(TransferDataNode::NoSession, nodes[77]->sessionIds[0]);
    EXPECT_EQ(77u, nodes[Sender::kSessionIdCount]->sessionIds[0]);
    EXPECT_EQ(-1, SenderTestPeer::acquire(*sender, {nodes[Sender::kSessionIdCount + 1].get(), 0}));
}

TEST_F(SenderTest, StartRefusesABadDestinationKeyAndLeavesNothingOpen) {
    sender = makeSender(loopback(9));
    Sender::SecuritySettings security;
    security.secure = true;
    // Keys of a fresh identity would be needed for a full secure start; a set-up that cannot
    // read its own key fails first.
    security.privateKeyText = "not a key";
    security.publicKeyText = "not a key";
    const Response bad = sender->start(security, NetAddress());
    EXPECT_FALSE(bad.success);
    EXPECT_EQ("Failed to setup security parameters.", bad.message);
    EXPECT_EQ(10u, bad.code);
    EXPECT_FALSE(sender->isRunning());
    EXPECT_FALSE(sender->socket().isBound());
}

TEST_F(SenderTest, ThreePingsGoOutHalfASecondApart) {
    Peer peer;
    sender = makeSender(peer.address);
    SenderTestPeer::setPendingPings(*sender, 3);
    qvtest::LogCapture log(0x7f);
    ASSERT_TRUE(sender->start({}, NetAddress()).success);
    std::vector<std::chrono::steady_clock::time_point> times;
    for (int i = 0; i < 4; ++i) {
        const std::vector<u8> ping = peer.receive(i < 3 ? 2000 : 1200);
        if (ping.empty())
            break;
        ASSERT_EQ(PacketHeaderSize, ping.size());
        EXPECT_EQ(6, ping[0]);
        EXPECT_EQ(Packet_Ping, ping[1] & PacketTypeMask);
        times.push_back(std::chrono::steady_clock::now());
    }
    ASSERT_EQ(3u, times.size());
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(450));
    EXPECT_EQ(3u, sender->counters().pingsSent.load());
    sender->stop();
    const std::string line = "Ping sent to " + peer.address.toString();
    size_t lines = 0;
    for (const auto& [level, text] : log.lines())
        lines += text.find(line) != std::string::npos ? 1 : 0;
    EXPECT_EQ(3u, lines);
}

TEST_F(SenderTest, ReceiveDropsForeignShortAndRefusedVersionDatagrams) {
    Peer peer;
    Peer stranger;
    sender = makeSender(peer.address);
    SenderTestPeer::setPendingPings(*sender, 1);
    ASSERT_TRUE(sender->start({}, NetAddress()).success);
    NetAddress engine;
    ASSERT_FALSE(peer.receive(2000, &engine).empty());  // the ping says where it lives
    engine = loopback(engine.port());

    // From another port of the destination host: never counted as the peer's (the socket's
    // fixed peer, or the source check, drops it).
    const u8 shortPacket[3] = {6, 1, 0};
    ASSERT_EQ(3, stranger.socket.sendTo(shortPacket, 3, engine));
    ASSERT_EQ(3, peer.socket.sendTo(shortPacket, 3, engine));
    ASSERT_TRUE(eventuallyWithinMs([&] { return sender->counters().badSizeDatagrams.load() >= 1; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, sender->counters().badSizeDatagrams.load());

    // Version 4 and a secure mark: the connection error of each, seen in the snapshot.
    struct Case {
        u8 firstByte;
        i32 error;
    };
    for (const Case c : {Case{4, 1}, Case{0x86, 2}}) {
        const u8 packet[3] = {c.firstByte, 1, 0};
        ASSERT_EQ(3, peer.socket.sendTo(packet, 3, engine));
        Sender::ConnectionState state;
        ASSERT_TRUE(eventuallyWithinMs(
            [&] {
                EXPECT_TRUE(sender->connectionSnapshot(&state).success);
                return state.connectionError == c.error;
            },
            2000))
            << int(c.firstByte);
    }
    EXPECT_EQ(1u, sender->counters().badSizeDatagrams.load());
    EXPECT_EQ(2u, sender->counters().badVersionDatagrams.load());

    // A ping response fills in the peer's ids.
    u8 response[PingResponseMaxSize];
    const u8 uid[ServerUidBytes] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const u32 length = writePingResponse(response, uid, 0x1234, 0, nullptr, nullptr, 0);
    response[0] = 6;
    ASSERT_EQ(i64(length), peer.socket.sendTo(response, length, engine));
    Sender::ConnectionState state;
    ASSERT_TRUE(eventuallyWithinMs(
        [&] {
            EXPECT_TRUE(sender->connectionSnapshot(&state).success);
            return state.peerInstanceIdKnown;
        },
        3000));
    EXPECT_EQ(0x1234u, state.peerInstanceId);
    EXPECT_TRUE(state.peerServerUidKnown);
    EXPECT_EQ(12, state.peerServerUid[11]);
    sender->stop();
}

TEST_F(SenderTest, ACoalescedRunFromThePeerIsReadDatagramByDatagram) {
    Peer peer;
    sender = makeSender(peer.address);
    SenderTestPeer::setPendingPings(*sender, 1);
    ASSERT_TRUE(sender->start({}, NetAddress()).success);
    NetAddress engine;
    ASSERT_FALSE(peer.receive(2000, &engine).empty());
    engine = loopback(engine.port());

    // 30 short datagrams in one segmented send, then an oversized one and one more short one.
    const u8 shortPacket[3] = {6, 1, 0};
    std::vector<u8> run;
    for (int i = 0; i < 30; ++i)
        run.insert(run.end(), shortPacket, shortPacket + 3);
    if (!qvtest::sendSegmented(peer.socket.handle(), run.data(), run.size(), 3, engine))
        GTEST_SKIP() << "no segmentation offload here";
    const std::vector<u8> big(Socket::kMaxDatagramSize + 1, 6);
    ASSERT_EQ(i64(big.size()), peer.socket.sendTo(big.data(), big.size(), engine));
    ASSERT_EQ(3, peer.socket.sendTo(shortPacket, 3, engine));
    ASSERT_TRUE(eventuallyWithinMs(
        [&] { return sender->counters().badSizeDatagrams.load() >= 31; }, 5000));
    EXPECT_EQ(31u, sender->counters().badSizeDatagrams.load());
    EXPECT_EQ(31u, sender->counters().datagramsRead.load());
    EXPECT_EQ(1u, sender->socket().counters().get(NetCounter_OversizedDatagram));
    EXPECT_EQ(0u, sender->counters().failedReads.load());
    sender->stop();
}

TEST_F(SenderTest, RefusedVersionFailsEveryQueuedTransferWithItsText) {
    struct Case {
        u8 firstByte;
        const char* text;
    };
    const Case cases[] = {{4, "Connection error: incompatible protocol version"},
                          {0x86, "Connection error: incompatible encryption settings"}};
    EventLog::sEventLog = new EventLog();
    ASSERT_TRUE(EventLog::sEventLog->start());
    const testsender::Split split = makeSources({{"a.bin", 5000, 0}}, 1 << 20);
    for (const Case& c : cases) {
        Peer peer;
        sender = makeSender(peer.address);
        ASSERT_TRUE(sender->start({}, NetAddress()).success);
        ASSERT_TRUE(sender->addDestination(kDestinationId, -1.0f, "", {}).success);
        SenderDestination::TransferSource source;
        source.sets = setPairs(split);
        source.completion = completionPair(split);
        source.fileCount = split.entryCount;
        source.user = user;
        const Response added = sender->addTransfer(request(), std::move(source), nullptr);
        ASSERT_TRUE(added.success) << added.message;
        AsyncResponse<std::string> resumed =
            sender->resumeTransfer(kDestinationId, testsender::kTransferId, false);
        ASSERT_TRUE(resumed.success) << resumed.message;
        NetAddress engine;
        std::vector<u8> first;
        for (int i = 0; i < 50 && (first.empty() || (first[1] & PacketTypeMask) != Packet_Manifest);
             ++i)
            first = peer.receive(200, &engine);
        ASSERT_FALSE(first.empty());  // the manifest goes out
        const u8 packet[3] = {c.firstByte, 1, 0};
        ASSERT_EQ(3, peer.socket.sendTo(packet, 3, loopback(engine.port())));
        TransferStatus status;
        ASSERT_TRUE(eventuallyWithinMs(
            [&] {
                EXPECT_TRUE(sender->getTransferStatus(kDestinationId, testsender::kTransferId,
                                                      &status, false)
                                .success);
                return status.progressState == ProgressState_Error;
            },
            3000))
            << int(c.firstByte);
        EXPECT_EQ(c.text, status.errorMessage);
        sender->stop();
        sender.reset();
    }
    (void)EventLog::sEventLog->stop();
    delete EventLog::sEventLog;
    EventLog::sEventLog = nullptr;
}

// Over the clock seam, held still between the test's moves: a transfer whose receiver answers
// busy while it takes the manifest gets its progress checks at 5 ms (no round trip measured
// yet), then at doubling gaps, each from a pass whose wait ended at the check's due time, not
// a pass later; the ack that ends the wait ends the receive step at once, and the probe for
// the files follows.
TEST_F(SenderTest, WaitingTransferChecksAtItsDueTimesAndGoesOnOnceTheWaitEnds) {
    gMonotonic = kNow;
    w4::setClockSourcesForTest(&testMonotonic, nullptr);
    EventLog::sEventLog = new EventLog();
    ASSERT_TRUE(EventLog::sEventLog->start());
    struct StopLog {
        ~StopLog() {
            (void)EventLog::sEventLog->stop();
            delete EventLog::sEventLog;
            EventLog::sEventLog = nullptr;
        }
    } stopLog;

    const testsender::Split split = makeSources({{"a.bin", 5000, 0}}, 1 << 20);
    Peer peer;
    sender = makeSender(peer.address);
    ASSERT_TRUE(sender->start({}, NetAddress()).success);
    // A fixed rate: the clock stands still for seconds of real time, which the controller
    // would take for a silent link.
    Sender::ConnectionParams params;
    params.hasRateControl = true;
    params.rateControlEnabled = false;
    params.hasSendRate = true;
    params.sendRate = 10e6f;
    AsyncResponse<std::string> fixed = sender->updateConnectionParams(params);
    ASSERT_TRUE(fixed.success) << fixed.message;
    ASSERT_TRUE(eventuallyWithinMs(
        [&] { return fixed.requestData->state() == RequestDataBase::State_Complete; }, 10000));
    ASSERT_TRUE(sender->addDestination(kDestinationId, -1.0f, "", {}).success);
    SenderDestination::TransferSource source;
    source.sets = setPairs(split);
    source.completion = completionPair(split);
    source.fileCount = split.entryCount;
    source.user = user;
    ASSERT_TRUE(sender->addTransfer(request(), std::move(source), nullptr).success);
    ASSERT_TRUE(sender->resumeTransfer(kDestinationId, testsender::kTransferId, false).success);

    NetAddress engine;
    std::vector<u8> manifest;
    for (int i = 0; i < 50 && (manifest.empty() || (manifest[1] & PacketTypeMask) != Packet_Manifest);
         ++i)
        manifest = peer.receive(200, &engine);
    ASSERT_FALSE(manifest.empty());
    engine = loopback(engine.port());
    const u16 session = loadLe16(manifest.data() + 2);
    const u32 manifestBlocks = (loadLe32(manifest.data() + PacketHeaderSize) + 255) / 256;
    const SenderCounters& c = sender->counters();
    auto answerBusy = [&] {
        u8 busy[BusyAckSize];
        const u64 before = c.sessionPackets.load();
        ASSERT_EQ(i64(BusyAckSize),
                  peer.socket.sendTo(busy, writeBusyAck(busy, ProtocolVersion, session, 0, 0),
                                     engine));
        ASSERT_TRUE(eventuallyWithinMs([&] { return c.sessionPackets.load() > before; }, 10000));
    };
    // Moves the clock and lets two whole passes run at the new time.
    auto setClock = [&](u64 t) {
        gMonotonic = t;
        const u64 passes = c.passes.load();
        ASSERT_TRUE(eventuallyWithinMs([&] { return c.passes.load() >= passes + 3; }, 10000));
    };
    auto progressChecks = [&] {
        u32 n = 0;
        for (std::vector<u8> p = peer.receive(0); !p.empty(); p = peer.receive(0))
            n += (p[1] & PacketTypeMask) == Packet_ProgressCheck ? 1 : 0;
        return n;
    };

    answerBusy();
    const u64 busyAt = gMonotonic.load();
    for (const u64 dueMs : {5, 15, 35, 75, 155}) {
        SCOPED_TRACE(dueMs);
        const u64 bounded = c.dueBoundWaits.load();
        setClock(busyAt + dueMs * 1000 - 1000);
        EXPECT_EQ(0u, progressChecks());
        // A millisecond before the check, each pass waits that millisecond and no more.
        EXPECT_GE(c.dueBoundWaits.load(), bounded + 2);
        gMonotonic = busyAt + dueMs * 1000;
        const std::vector<u8> check = peer.receive(10000);
        ASSERT_EQ(PacketHeaderSize, check.size());
        EXPECT_EQ(Packet_ProgressCheck, check[1] & PacketTypeMask);
        answerBusy();  // still busy: the gaps go on doubling
    }

    // The receiver has the manifest.
    setClock(busyAt + 156000);
    EXPECT_EQ(0u, progressChecks());
    const u64 prompt = c.promptReceiveEnds.load();
    u8 ack[64];
    AckHeader h;
    h.type = AckManifestRanges;
    h.sessionId = session;
    u32 n = writeAckHeader(ack, h);
    storeLe64(ack + n, 77);
    storeLe32(ack + n + 8, 0);
    storeLe32(ack + n + 12, manifestBlocks - 1);
    n += 16;
    const u64 handled = c.sessionPackets.load();
    ASSERT_EQ(i64(n), peer.socket.sendTo(ack, n, engine));
    ASSERT_TRUE(eventuallyWithinMs([&] { return c.sessionPackets.load() > handled; }, 10000));
    EXPECT_TRUE(eventuallyWithinMs([&] { return c.promptReceiveEnds.load() > prompt; }, 10000));
    // The probe waits for a clock that moved past the ack.
    gMonotonic = gMonotonic.load() + 1000;
    std::vector<u8> probe;
    for (int i = 0; i < 20 && probe.size() != PacketHeaderSize; ++i)
        probe = peer.receive(1000);
    ASSERT_EQ(PacketHeaderSize, probe.size());
    EXPECT_EQ(Packet_FileBlock, probe[1] & PacketTypeMask);
    sender->stop();
}

TEST_F(SenderTest, PersistentReceiveFailureEndsEachStepThenTheSocketIsReopened) {
    Peer peer;
    sender = makeSender(peer.address);
    sender->setReceiveFaultForTest(EHOSTUNREACH);
    SenderTestPeer::setPendingPings(*sender, 1000);  // a ping each 500 ms shows the port
    ASSERT_TRUE(sender->start({}, NetAddress()).success);
    const u16 port = sender->localAddress().port();
    const bool reopened =
        eventuallyWithinMs([&] { return sender->counters().socketReopens.load() >= 2; }, 8000);
    // Cleared before any assertion: a thread that retried the failing read at once would
    // otherwise never come back to take the stop.
    sender->setReceiveFaultForTest(0);
    ASSERT_TRUE(reopened);
    const SenderCounters& c = sender->counters();
    // One failed read per step, never a retry loop; three steps to a close.
    EXPECT_EQ(c.failedReads.load(), c.failedReadSteps.load());
    EXPECT_GE(c.socketCloses.load(), 2u);
    EXPECT_LE(c.failedReadSteps.load(), 3 * c.socketCloses.load() + 2);
    // Reopened on the port it had: a ping sent after the last reopen comes from it.
    ASSERT_TRUE(eventuallyWithinMs(
        [&] { return c.socketReopens.load() == c.socketCloses.load(); }, 3000));
    const u64 pingsBefore = c.pingsSent.load();
    while (!peer.receive(0).empty()) {
    }
    ASSERT_TRUE(eventuallyWithinMs([&] { return c.pingsSent.load() > pingsBefore; }, 3000));
    NetAddress from;
    EXPECT_FALSE(peer.receive(2000, &from).empty());
    EXPECT_EQ(port, from.port());
    sender->stop();
}

TEST_F(SenderTest, IdleSenderWaitsInsteadOfSpinning) {
    Peer peer;
    sender = makeSender(peer.address);
    ASSERT_TRUE(sender->start({}, NetAddress()).success);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // At most one pass a second, and a 10 ms receive wait in each.
    EXPECT_LE(sender->counters().passes.load(), 5u);
    EXPECT_GE(sender->counters().passes.load(), 1u);
    sender->stop();
    EXPECT_FALSE(sender->isRunning());
    EXPECT_FALSE(sender->socket().isBound());
}

TEST_F(SenderTest, RequestStopEndsSendingButRequestsStillRun) {
    Peer peer;
    sender = makeSender(peer.address);
    ASSERT_TRUE(sender->start({}, NetAddress()).success);
    AsyncResponse<void> stopping = sender->requestStop();
    ASSERT_TRUE(stopping.success);
    ASSERT_TRUE(eventuallyWithinMs(
        [&] { return stopping.requestData->state() == RequestDataBase::State_Complete; }, 3000));
    const u64 passes = sender->counters().passes.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(passes, sender->counters().passes.load());  // no sending passes any more
    // A request still runs while stopping; one posted after the stop never does.
    AsyncResponse<void> again = sender->requestStop();
    ASSERT_TRUE(eventuallyWithinMs(
        [&] { return again.requestData->state() == RequestDataBase::State_Complete; }, 3000));
    sender->stop();
    EXPECT_FALSE(sender->socket().isBound());
    AsyncResponse<void> late = sender->requestStop();
    EXPECT_EQ(nullptr, late.requestData.get());
}

} // namespace
} // namespace vq

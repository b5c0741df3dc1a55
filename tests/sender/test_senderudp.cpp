// The sender engine over real UDP on 127.0.0.1 against the scripted receivers, plain and through
// a secure client socket: whole transfers queued through the request interface, the version
// error that every session hears, cancel lists and their ping responses, a slow transfer's
// grant, the disconnection timeout (clock seam), a refused destination key at start, and
// requests behind the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "arch/clock.h"
#include "arch/socket.h"
#include "server/events/eventlog.h"
#include "server/net/errorpacket.h"
#include "server/net/netcounters.h"
#include "server/net/protocol.h"
#include "server/secure/securekeys.h"
#include "server/sender/ratebalancer.h"
#include "server/sender/sender.h"
#include "server/sender/sendertransfer.h"
#include "support/transfer/testidentity.h"
#include "support/transfer/udpreceiver.h"
#include "transferfixture.h"

namespace vq {

// Reaches the engine's request queue, to queue behind the stop sentinel.
struct SenderTestPeer {
    static void post(Sender& s, const boost::intrusive_ptr<RequestDataBase>& data,
                     std::function<RequestHandlerResult()> body) {
        s.postBody(data, std::move(body));
    }
    static void postSentinel(Sender& s) { s.mRequestQueue.push(QueuedRequest()); }
};

namespace {

using testsender::kDestinationId;
using testtransfer::ScriptedReceiver;
using testtransfer::UdpReceiver;

constexpr u32 kLoopback = 0x7F000001u;

using vq::testtransfer::Identity;
using vq::testtransfer::makeIdentity;

using qvtest::eventuallyWithinMs;

std::atomic<u64> gMonotonic{0};
u64 testMonotonic() { return gMonotonic.load(); }

std::string transferId(u32 i) {
    char text[33];
    std::snprintf(text, sizeof(text), "0123456789abcdef2%015x", i);
    return text;
}

class SenderUdpTest : public testsender::TransferFixture,
                      public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        EventLog::sEventLog = new EventLog();
        ASSERT_TRUE(EventLog::sEventLog->start());
    }
    void TearDown() override {
        if (sender)
            sender->stop();
        sender.reset();
        if (receiver)
            receiver->stop();
        receiver.reset();
        w4::setClockSourcesForTest(nullptr, nullptr);
        (void)EventLog::sEventLog->stop();
        delete EventLog::sEventLog;
        EventLog::sEventLog = nullptr;
        TransferFixture::TearDown();
    }

    bool secure() const { return GetParam(); }

    void startReceiver() {
        UdpReceiver::Options o;
        o.secure = secure();
        o.privateKeyText = serverId.privateText;
        o.publicKeyText = serverId.publicText;
        receiver = std::make_unique<UdpReceiver>(o);
        receiver->setSessionSetup([](ScriptedReceiver& r) { r.setAckInterval(20000); });
        ASSERT_TRUE(receiver->start()) << receiver->error();
    }

    // The engine towards `to`, secure with its own identity when the test is, checking the
    // server's key; the destination added with that key.
    void startSender(const NetAddress& to,
                     const SenderDestination::PendingCancels& cancels = {}) {
        auto balancer = std::make_shared<RateBalancer>(std::vector<Receiver*>{}, nullptr, nullptr);
        sender = std::make_unique<Sender>(2, "c0ffee", to, NetAddress(0u, 0), nullptr, balancer,
                                          nullptr);
        Sender::SecuritySettings security;
        security.secure = secure();
        security.privateKeyText = clientId.privateText;
        security.publicKeyText = clientId.publicText;
        security.authenticateDestination = secure();
        security.destinationPublicKeyText = serverId.publicText;
        const Response started = sender->start(security, NetAddress());
        ASSERT_TRUE(started.success) << started.message;
        const Response added = sender->addDestination(
            kDestinationId, -1.0f, secure() ? serverId.publicText : "", cancels);
        ASSERT_TRUE(added.success) << added.message;
    }

    // Writes the files under their own names and queues them as one transfer.
    void queue(const std::string& id, const std::vector<testsender::SourceFile>& files,
               double rateMaxKbps = -1.0, u64 timeout = 0) {
        const testsender::Split split = makeSources(files, 1 << 20);
        SenderDestination::TransferSource source = transferSource(split, id);
        // Reads and writes enabled: the files' own bytes go out.
        source.handlerFlags = SenderTransferFlag_ReadsEnabled | SenderTransferFlag_WritesEnabled;
        TransferRequest req = request();
        req.transferId = id;
        req.transferConfiguration.sendRateMax = rateMaxKbps;
        req.timeout = timeout;
        const Response added = sender->addTransfer(req, std::move(source), nullptr);
        ASSERT_TRUE(added.success) << added.message;
        AsyncResponse<std::string> resumed = sender->resumeTransfer(kDestinationId, id, false);
        ASSERT_TRUE(resumed.success) << resumed.message;
    }

    TransferStatus status(const std::string& id) {
        TransferStatus s;
        EXPECT_TRUE(sender->getTransferStatus(kDestinationId, id, &s, false).success);
        return s;
    }

    bool finished(const std::string& id) {
        const u32 state = status(id).progressState;
        return state == ProgressState_Complete || state == ProgressState_Error;
    }

    Identity serverId = makeIdentity();
    Identity clientId = makeIdentity();
    std::unique_ptr<UdpReceiver> receiver;
    std::unique_ptr<Sender> sender;
};

INSTANTIATE_TEST_SUITE_P(Channel, SenderUdpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Secure" : "Plain"; });

// Two transfers queued through the request interface; the engine's thread does the rest: both
// complete, and each receiver holds the bytes of its files.
TEST_P(SenderUdpTest, QueuedTransfersCompleteEndToEnd) {
    startReceiver();
    startSender(receiver->address());
    const std::string a = transferId(1);
    const std::string b = transferId(2);
    queue(a, {{"a.bin", 300001, 0}});
    queue(b, {{"b1.bin", 1, 0}, {"b2.bin", 70000, 0}});
    ASSERT_TRUE(eventuallyWithinMs([&] { return finished(a) && finished(b); }, 60000));
    for (const std::string& id : {a, b}) {
        const TransferStatus s = status(id);
        EXPECT_EQ(ProgressState_Complete, s.progressState) << id << ": " << s.errorMessage;
    }

    // A session per set and one per completion manifest (no file data).
    const std::vector<u16> sessions = receiver->sessionIds();
    ASSERT_EQ(4u, sessions.size());
    // The engine completes as it sends the last packet of a session, which may still be on its
    // way to the receiver.
    EXPECT_TRUE(eventuallyWithinMs(
        [&] {
            bool all = true;
            for (const u16 session : sessions)
                EXPECT_TRUE(receiver->withSession(
                    session, [&](ScriptedReceiver& r) { all = all && r.transferComplete(); }));
            return all;
        },
        10000));
    std::vector<std::string> delivered;
    for (const u16 session : sessions) {
        ASSERT_TRUE(receiver->withSession(session, [&](ScriptedReceiver& r) {
            EXPECT_TRUE(r.transferComplete()) << session;
            EXPECT_EQ(0u, r.counters().invalidPackets);
            if (r.dataSize() > 0)
                delivered.emplace_back(r.fileData().begin(), r.fileData().end());
        }));
    }
    std::sort(delivered.begin(), delivered.end());
    ASSERT_EQ(2u, delivered.size());
    EXPECT_TRUE(delivered[0] == std::string(300001, 'a'));
    EXPECT_TRUE(delivered[1] == "a" + std::string(70000, 'b'));
    EXPECT_EQ(0u, receiver->counters().strayPackets);
    EXPECT_EQ(0u, sender->counters().sendErrors.load());
    if (secure()) {
        EXPECT_EQ(clientId.publicText, receiver->lastPeerKeyText());
    }
}

// An error packet with code 0 names one session but concerns the connection: every session's
// transfer takes it (the version matches, so each ignores it and counts that once).
TEST_P(SenderUdpTest, VersionErrorReachesEverySession) {
    startReceiver();
    // Manifest packets answered busy: the transfers stay in their sessions.
    receiver->setSessionSetup([](ScriptedReceiver& r) { r.setBusyManifestPackets(1u << 30); });
    startSender(receiver->address());
    queue(transferId(1), {{"a.bin", 5000, 0}});
    queue(transferId(2), {{"b.bin", 5000, 0}});
    ASSERT_TRUE(eventuallyWithinMs([&] { return receiver->sessionIds().size() >= 2; }, 10000));

    NetCounters& counters = NetCounters::shared();
    const u64 before = counters.get(NetCounter_ErrorPacketVersionIgnored);
    u8 packet[ErrorPacketHeaderSize];
    const u32 length = writeVersionError(packet, receiver->options().instanceId);
    receiver->post(std::vector<u8>(packet, packet + length));
    ASSERT_TRUE(eventuallyWithinMs(
        [&] { return counters.get(NetCounter_ErrorPacketVersionIgnored) - before >= 2; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(2u, counters.get(NetCounter_ErrorPacketVersionIgnored) - before);
    EXPECT_FALSE(finished(transferId(1)));
    EXPECT_FALSE(finished(transferId(2)));
}

// A destination restored with a failed transfer sends its cancel list; a full response echoes
// the id back and so clears it, a 24-byte response (no echo) clears the sent list on the next
// ping.
TEST_P(SenderUdpTest, CancelListsEndWithTheirEchoOrAShortResponse) {
    for (const auto answer : {UdpReceiver::PingAnswer_Full, UdpReceiver::PingAnswer_Cut24}) {
        startReceiver();
        receiver->setPingAnswer(answer);
        const std::string failed = transferId(9);
        startSender(receiver->address(), {{failed, SenderDestination::Cancel_Failed}});
        ASSERT_TRUE(eventuallyWithinMs(
            [&] {
                SenderDestination::Snapshot snap;
                EXPECT_TRUE(sender->getDestinationSnapshot(kDestinationId, &snap).success);
                return snap.pendingCancels && snap.pendingCancels->empty();
            },
            10000))
            << answer;
        ASSERT_GE(receiver->counters().cancelLists, 1u);
        const UdpReceiver::Ping first = receiver->pings().front();
        EXPECT_EQ(SenderDestination::Cancel_Failed, first.kind);
        EXPECT_EQ(kDestinationId, first.name);
        EXPECT_EQ(std::vector<std::string>{failed}, first.ids);
        const std::vector<UdpReceiver::PingResponse> responses = receiver->pingResponses();
        ASSERT_FALSE(responses.empty());
        if (answer == UdpReceiver::PingAnswer_Full) {
            EXPECT_EQ(SenderDestination::Cancel_Failed, responses.front().kind);
            EXPECT_EQ(std::vector<std::string>{failed}, responses.front().ids);
        } else {
            EXPECT_EQ(24u, responses.front().size);
        }
        // Once cleared, no further list goes out.
        const u64 lists = sender->counters().cancelListsSent.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(lists, sender->counters().cancelListsSent.load());
        EXPECT_GE(sender->counters().pingResponses.load(), 1u);
        sender->stop();
        sender.reset();
        receiver->stop();
        receiver.reset();
    }
}

// A transfer limited to 24 kbit/s (3,000 B/s) after its first grant: it is passed over while
// its grant stays under one packet, so about one datagram goes out each 400 ms.
TEST_P(SenderUdpTest, SlowTransferWaitsUntilItsGrantHoldsAPacket) {
    startReceiver();
    startSender(receiver->address());
    const std::string id = transferId(3);
    queue(id, {{"slow.bin", 2000000, 0}}, 24.0);
    ASSERT_TRUE(eventuallyWithinMs([&] { return !receiver->sessionIds().empty(); }, 10000));
    const u16 session = receiver->sessionIds().front();
    auto taken = [&] {
        u64 n = 0;
        (void)receiver->withSession(session, [&](ScriptedReceiver& r) {
            n = r.counters().packetsTaken;
        });
        return n;
    };
    // The first grant covers what 60 s would allow; let it go out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const u64 before = taken();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const u64 packets = taken() - before;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // 3,000 B/s in packets of at most 1,200 bytes (acks and pings aside).
    EXPECT_GE(packets, 2u);
    EXPECT_LE(double(packets), seconds * 3000.0 / 1000.0 + 2.0);
    EXPECT_FALSE(finished(id));
}

// No answer from the destination: the secure client never connects, and a transfer with a
// 30 s timeout fails once the engine's clock has moved past it, not before; over a plain socket
// it never times out.
TEST_P(SenderUdpTest, UnreachableDestinationTimesOutAfterThirtySeconds) {
    gMonotonic = 1000000000000ull;
    w4::setClockSourcesForTest(&testMonotonic, nullptr);
    Socket silent;
    ASSERT_TRUE(silent.createDatagram());
    ASSERT_TRUE(silent.bind(NetAddress(kLoopback, 0)));
    NetAddress address;
    ASSERT_TRUE(silent.localAddress(&address));
    startSender(address);
    const std::string id = transferId(4);
    queue(id, {{"a.bin", 5000, 0}}, -1.0, 30000000);
    ASSERT_TRUE(eventuallyWithinMs([&] { return status(id).scheduleState == ScheduleState_Scheduled; },
                          5000));
    auto passes = [&] { return sender->counters().passes.load(); };
    const u64 seen = passes();
    gMonotonic += 29000000;
    ASSERT_TRUE(eventuallyWithinMs([&] { return passes() >= seen + 2; }, 5000));
    EXPECT_FALSE(finished(id));

    gMonotonic += 1100000;
    if (!secure()) {
        const u64 later = passes();
        ASSERT_TRUE(eventuallyWithinMs([&] { return passes() >= later + 2; }, 5000));
        EXPECT_FALSE(finished(id));
        return;
    }
    ASSERT_TRUE(eventuallyWithinMs([&] { return finished(id); }, 5000));
    const TransferStatus s = status(id);
    EXPECT_EQ(ProgressState_Error, s.progressState);
    EXPECT_EQ("Transfer failed: Transfer timed-out: destination was disconnected for too long.",
              s.errorMessage);
}

// A destination key text that does not parse fails the start, and nothing stays open.
TEST(SenderStart, BadDestinationKeyFailsAndLeavesNothingOpen) {
    const Identity own = makeIdentity();
    auto balancer = std::make_shared<RateBalancer>(std::vector<Receiver*>{}, nullptr, nullptr);
    Sender sender(2, "c0ffee", NetAddress(kLoopback, 9), NetAddress(0u, 0), nullptr, balancer,
                  nullptr);
    Sender::SecuritySettings security;
    security.secure = true;
    security.privateKeyText = own.privateText;
    security.publicKeyText = own.publicText;
    security.authenticateDestination = true;
    security.destinationPublicKeyText = "not a key";
    const Response r = sender.start(security, NetAddress());
    EXPECT_FALSE(r.success);
    EXPECT_EQ("Invalid destination public key.", r.message);
    EXPECT_EQ(10u, r.code);
    EXPECT_FALSE(sender.isRunning());
    EXPECT_FALSE(sender.socket().isBound());

    // The same settings with a key that parses start.
    Sender other(3, "c0ffee", NetAddress(kLoopback, 9), NetAddress(0u, 0), nullptr, balancer,
                 nullptr);
    security.destinationPublicKeyText = makeIdentity().publicText;
    const Response ok = other.start(security, NetAddress());
    EXPECT_TRUE(ok.success) << ok.message;
    EXPECT_TRUE(other.socket().isBound());
    other.stop();
    EXPECT_FALSE(other.socket().isBound());
}

// Requests queued behind the stop sentinel never run: the thread ends at the sentinel.
TEST(SenderStop, RequestsBehindTheSentinelDoNotRun) {
    auto balancer = std::make_shared<RateBalancer>(std::vector<Receiver*>{}, nullptr, nullptr);
    Socket peer;
    ASSERT_TRUE(peer.createDatagram());
    ASSERT_TRUE(peer.bind(NetAddress(kLoopback, 0)));
    NetAddress address;
    ASSERT_TRUE(peer.localAddress(&address));
    Sender sender(2, "c0ffee", address, NetAddress(0u, 0), nullptr, balancer, nullptr);
    ASSERT_TRUE(sender.start({}, NetAddress()).success);

    // The thread is held in the first body while the sentinel and a later body are queued.
    std::atomic<bool> release{false};
    std::atomic<bool> held{false};
    std::atomic<bool> ran{false};
    auto first = RequestData<void>::create();
    SenderTestPeer::post(sender, first, [&]() -> RequestHandlerResult {
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Response();
    });
    ASSERT_TRUE(eventuallyWithinMs([&] { return held.load(); }, 5000));
    SenderTestPeer::postSentinel(sender);
    auto late = RequestData<void>::create();
    SenderTestPeer::post(sender, late, [&]() -> RequestHandlerResult {
        ran = true;
        return Response();
    });
    release = true;
    ASSERT_TRUE(eventuallyWithinMs([&] { return first->state() == RequestDataBase::State_Complete; }, 5000));
    sender.stop();
    EXPECT_FALSE(ran.load());
    EXPECT_NE(RequestDataBase::State_Complete, late->state());
    EXPECT_FALSE(sender.socket().isBound());
}

} // namespace
} // namespace vq

// Set-up of the tests of the engine's completion, thread operations and requests: an engine
// towards the scripted receivers on a UDP port of 127.0.0.1 (the test's destination server),
// the event log and a trigger manager, and transfers built from real files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "arch/clock.h"
#include "arch/jsonwriter.h"
#include "server/events/eventlog.h"
#include "server/events/triggermanager.h"
#include "server/framework/requestprocessor.h"
#include "server/sender/ratebalancer.h"
#include "server/sender/sender.h"
#include "support/transfer/udpreceiver.h"
#include "tests/sender/transferfixture.h"

namespace vq {

// Reaches the engine's thread-side state, for tests that run the bodies themselves on an
// engine that was never started (the test thread then is the engine's thread).
struct SenderOpsTestPeer {
    static int runPending(Sender& s) { return RequestProcessor::runPending(s.mRequestQueue, nullptr); }
    static i64 queuedCount(const Sender& s) { return s.mQueuedTransferCount; }
    static void logProgress(Sender& s) { s.logProgress(true); }
    static const RateController& rateController(const Sender& s) { return s.mRateController; }
    static const TelemetryStats& telemetry(const Sender& s) { return *s.mTelemetry; }
    static u16 pendingPings(const Sender& s) { return s.mPendingPings; }
    static size_t laneSlots(const Sender& s) { return s.mLanes.size(); }
    // The socket of an engine that was never started, towards `peer`.
    static bool openSocket(Sender& s, const NetAddress& peer) {
        s.mSocket.setPeerAddress(peer);
        return s.mSocket.open(NetAddress(0x7f000001, 0));
    }
    static void setCancelListAcknowledged(Sender& s) { s.mCancelListAcked = true; }
    static void advance(Sender& s, TransferDataNode* node, u64 subTransfer) {
        (void)s.advanceCursor(Sender::TransferIndex{node, subTransfer}, false);
    }
    static Response schedule(Sender& s, const TransferData::Ptr& t) {
        std::string id;
        return s.scheduleTransfer(t, false, &id);
    }
    static Response suspend(Sender& s, const TransferData::Ptr& t) {
        std::string id;
        return s.suspendTransferEntry(t, &id);
    }
    static Response fail(Sender& s, const TransferData::Ptr& t, const std::string& message) {
        std::string id;
        return s.failTransferEntry(t, message, &id);
    }
};

namespace testsenderops {

constexpr u32 kLoopback = 0x7f000001;

// Waits for a request's final state; false after the time limit.
template <typename T>
bool waitFor(const AsyncResponse<T>& r, int ms = 5000) {
    if (!r.requestData)
        return false;
    for (int i = 0; i < ms && !r.requestData->isFinished(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return r.requestData->isFinished();
}

inline bool waitUntil(const std::function<bool()>& done, u64 ms = 5000) {
    return qvtest::eventuallyWithinMs(done, ms);
}

class SenderOpsTest : public testsender::TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        EventLog::sEventLog = new EventLog();
        ASSERT_TRUE(EventLog::sEventLog->start());
        TriggerManager::sManager = new TriggerManager();
        balancer = std::make_shared<RateBalancer>(std::vector<Receiver*>{}, nullptr, nullptr);
        peer = std::make_unique<testtransfer::UdpReceiver>(testtransfer::UdpReceiver::Options());
        ASSERT_TRUE(peer->start()) << peer->error();
        sender = std::make_unique<Sender>(2, "00000000000000014000000000000001", peer->address(),
                                          NetAddress(kLoopback, 0), nullptr, balancer, nullptr);
    }
    void TearDown() override {
        sender.reset();
        peer.reset();
        delete TriggerManager::sManager;
        TriggerManager::sManager = nullptr;
        (void)EventLog::sEventLog->stop();
        delete EventLog::sEventLog;
        EventLog::sEventLog = nullptr;
        TransferFixture::TearDown();
    }

    void start() {
        const Response started = sender->start(Sender::SecuritySettings{}, NetAddress());
        ASSERT_TRUE(started.success) << started.message;
    }
    void addDestination() {
        ASSERT_TRUE(sender->addDestination(testsender::kDestinationId, -1.0f, "", {}).success);
    }

    // A transfer of small files in one set, created suspended; its id.
    static std::string transferIdOf(u32 n) {
        char text[8];
        std::snprintf(text, sizeof text, "%04x", n);
        return "0123456789abcdef2000000000000" + std::string(text + 1);
    }
    std::string addTransfer(u32 n, u32 priority = 100, const std::string& lane = "normal",
                            FILE* log = nullptr, u64 bytes = 1000) {
        const std::string id = transferIdOf(n);
        const testsender::Split split =
            makeSources({{id + "-a", bytes * 7 / 10}, {id + "-b", bytes - bytes * 7 / 10}}, 64 << 20);
        TransferRequest r = request();
        r.transferId = id;
        r.transferConfiguration.priority = priority;
        r.transferConfiguration.lane = lane;
        r.transferConfiguration.logFile = log;
        const Response added = sender->addTransfer(r, transferSource(split, id), nullptr);
        EXPECT_TRUE(added.success) << added.message;
        return id;
    }
    TransferData::Ptr transfer(const std::string& id) {
        return sender->findTransfer(testsender::kDestinationId, id).value;
    }
    SenderDestination& destination() {
        return *sender->findDestination(testsender::kDestinationId);
    }

    // The event log as text, once the log thread took in what was posted.
    std::string eventLogText() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        w4::json::Writer writer;
        EventLog::sEventLog->writeJson(
            writer, [](u64, const std::string&, bool, const w4::WinSID&,
                       const SharedTokenSessionId&) { return true; },
            0);
        return writer.getString();
    }

    // Transfer packets the peer took, pings left out.
    u64 transferPackets() const {
        const testtransfer::UdpReceiver::Counters c = peer->counters();
        return c.plainPackets - c.pings;
    }

    std::shared_ptr<RateBalancer> balancer;
    std::unique_ptr<testtransfer::UdpReceiver> peer;
    std::unique_ptr<Sender> sender;
};

} // namespace testsenderops
} // namespace vq

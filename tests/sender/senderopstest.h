// Set-up of the tests of the engine's completion, thread operations and requests: an engine
// towards a UDP peer on 127.0.0.1 (the test's destination server), which records the pings and
// cancel lists it gets and can answer transfers with the scripted receiver; the event log and a
// trigger manager; transfers built from real files.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arch/clock.h"
#include "arch/jsonwriter.h"
#include "arch/socket.h"
#include "server/events/eventlog.h"
#include "server/events/triggermanager.h"
#include "server/framework/requestprocessor.h"
#include "server/net/protocol.h"
#include "server/sender/ratebalancer.h"
#include "server/sender/sender.h"
#include "support/transfer/scriptedreceiver.h"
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

inline bool waitUntil(const std::function<bool()>& done, int ms = 5000) {
    for (int i = 0; i < ms; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// One ping as the peer got it: kind 0 and no entries for a bare ping.
struct ReceivedPing {
    u8 kind = 0;
    std::string destinationId;
    std::vector<std::string> entries;
};

// The destination server: a UDP socket on 127.0.0.1 and a thread that reads it.
class UdpPeer {
public:
    UdpPeer() {
        EXPECT_TRUE(mSocket.createDatagram());
        EXPECT_TRUE(mSocket.bind(NetAddress(kLoopback, 0)));
        EXPECT_TRUE(mSocket.localAddress(&mAddress));
        mThread = std::thread([this] { run(); });
    }
    ~UdpPeer() {
        mStop = true;
        mThread.join();
    }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    const NetAddress& address() const { return mAddress; }
    // Answers transfer packets with a scripted receiver, towards `sender`.
    void answerTransfers(const NetAddress& sender) {
        std::lock_guard<std::mutex> lock(mMutex);
        mSender = sender;
        mReceiver = std::make_unique<testtransfer::ScriptedReceiver>(
            99, [this](const u8* data, u32 length) {
                (void)mSocket.sendTo(data, length, mSender);
            });
    }
    std::vector<ReceivedPing> pings() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPings;
    }
    u64 transferPackets() const { return mTransferPackets.load(); }
    bool transferComplete() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReceiver && mReceiver->transferComplete();
    }

private:
    void run() {
        u8 buffer[Socket::kMaxDatagramSize];
        while (!mStop) {
            if (mSocket.poll(Socket::WaitFor_Read, 10) != Socket::WaitResult_Readable) {
                tick();
                continue;
            }
            NetAddress from;
            const i64 n = mSocket.recvFrom(buffer, &from);
            if (n < i64(PacketHeaderSize))
                continue;
            const u8 type = buffer[1] & PacketTypeMask;
            std::lock_guard<std::mutex> lock(mMutex);
            if (type == Packet_Ping) {
                ReceivedPing ping;
                PingListView view;
                if (n > i64(PacketHeaderSize) &&
                    parsePingList(buffer + PacketHeaderSize, u32(n - PacketHeaderSize), &view)) {
                    ping.kind = view.kind;
                    ping.destinationId = view.name ? view.name : "";
                    view.forEachEntry([&](const char* e) { ping.entries.push_back(e); });
                }
                mPings.push_back(std::move(ping));
                continue;
            }
            ++mTransferPackets;
            if (mReceiver)
                mReceiver->take(buffer, u32(n), w4::monotonicMicros());
        }
    }
    void tick() {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mReceiver)
            mReceiver->tick(w4::monotonicMicros());
    }

    Socket mSocket;
    NetAddress mAddress;
    NetAddress mSender;
    std::atomic<bool> mStop{false};
    std::atomic<u64> mTransferPackets{0};
    mutable std::mutex mMutex;
    std::vector<ReceivedPing> mPings;
    std::unique_ptr<testtransfer::ScriptedReceiver> mReceiver;
    std::thread mThread;
};

class SenderOpsTest : public testsender::TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        EventLog::sEventLog = new EventLog();
        ASSERT_TRUE(EventLog::sEventLog->start());
        TriggerManager::sManager = new TriggerManager();
        balancer = std::make_shared<RateBalancer>(std::vector<Receiver*>{}, nullptr, nullptr);
        peer = std::make_unique<UdpPeer>();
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
                            FILE* log = nullptr) {
        const std::string id = transferIdOf(n);
        const testsender::Split split = makeSources({{id + "-a", 700}, {id + "-b", 300}}, 1 << 20);
        TransferRequest r = request();
        r.transferId = id;
        r.transferConfiguration.priority = priority;
        r.transferConfiguration.lane = lane;
        r.transferConfiguration.logFile = log;
        ManifestOptions o = options();
        o.transferId = id;
        SenderDestination::TransferSource source;
        const u32 count = u32(split.sets.size());
        for (u32 i = 0; i < count; ++i)
            source.sets.push_back(writeSetManifests(split.sets[i], o, i, count));
        source.completion = writeCompletionManifests(split.full, count, o);
        source.fileCount = 2;
        source.user = user;
        const Response added = sender->addTransfer(r, std::move(source), nullptr);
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

    std::shared_ptr<RateBalancer> balancer;
    std::unique_ptr<UdpPeer> peer;
    std::unique_ptr<Sender> sender;
};

} // namespace testsenderops
} // namespace vq

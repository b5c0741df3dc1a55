// What the engines report to telemetry after one whole transfer: a sender engine and a
// receiver engine in this process on 127.0.0.1, a manager installed that keeps what is posted,
// and the final reports that both engines make when they are destroyed.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "server/destinations/destinationmanager.h"
#include "server/events/eventlog.h"
#include "server/events/telemetry.h"
#include "server/events/triggermanager.h"
#include "server/manifests/manifestmaker.h"
#include "server/net/id.h"
#include "server/receiver/receiverstaging.h"
#include "server/receiverengine/receiver.h"
#include "server/sender/ratebalancer.h"
#include "server/sender/sender.h"
#include "support/testsupport.h"
#include "support/users/testusers.h"

namespace vq {
namespace {

namespace fs = boost::filesystem;
using qvtest::eventuallyWithinMs;

constexpr u32 kLoopback = 0x7F000001;
// Bounds that only turn a hang into a failure.
constexpr u64 kWaitMs = 30000;
constexpr u64 kTransferMs = 120000;

// Engine threads post too, so the entries are kept under a lock.
class RecordingManager : public TelemetryManager {
public:
    bool start(const u8*) override { return true; }
    bool stop() override { return true; }
    void postEntry(TelemetryEntry&& entry) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back(std::move(entry));
    }
    // The u64 fields of every entry posted with eventId, one row per entry.
    std::vector<std::vector<u64>> rows(u32 eventId) {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::vector<u64>> out;
        for (const TelemetryEntry& e : mEntries) {
            if (e.eventId != eventId)
                continue;
            std::vector<u64> row;
            for (const TelemetryField& f : e.fields)
                row.push_back(f.type == TelemetryU64 ? f.value : ~0ull);
            out.push_back(std::move(row));
        }
        return out;
    }

private:
    std::mutex mMutex;
    std::vector<TelemetryEntry> mEntries;
};

class TelemetryTransferTest : public testusers::ProcessUserTest {
protected:
    void SetUp() override {
        ProcessUserTest::SetUp();
        testusers::setAtRestKeys(43);
        TriggerManager::sManager = new TriggerManager();
        EventLog::sEventLog = new EventLog();
        ASSERT_TRUE(EventLog::sEventLog->start());
        fs::create_directories(root + "/staging");
        fs::create_directories(root + "/state");
        staging = std::make_unique<ReceiverStaging>(root + "/staging");
        TelemetryManager::sManager = &manager;
    }
    void TearDown() override {
        stopEngines();
        TelemetryManager::sManager = nullptr;
        staging.reset();
        if (EventLog::sEventLog)
            (void)EventLog::sEventLog->stop();
        delete EventLog::sEventLog;
        EventLog::sEventLog = nullptr;
        delete TriggerManager::sManager;
        TriggerManager::sManager = nullptr;
        wipeAtRestKeys();
        ProcessUserTest::TearDown();
    }
    // Destroying an engine makes its last report.
    void stopEngines() {
        if (sender)
            sender->stop();
        sender.reset();
        if (receiver)
            receiver->stop();
        receiver.reset();
    }

    // A plain receiver that takes the local token of this account with an empty password.
    void startReceiver() {
        receiver = std::make_unique<Receiver>(staging.get(), &destinations);
        receiver->setRateBalancer(balancer);
        ReceiverSettings s;
        s.persistentStateDirectory = root + "/state";
        for (u32 i = 0; i < ServerUidBytes; ++i)
            s.serverUid[i] = u8(i + 1);
        s.instanceId = makeInstanceId();
        s.authRequired = true;
        s.bindAddress = NetAddress(kLoopback, 0);
        s.localToken.enabled = true;
        s.localToken.userName = user->getUserName();
        s.localToken.password = "";
        s.writerThreads = 2;
        ASSERT_TRUE(receiver->start(s));
    }

    void startSender() {
        const u64 instance = makeInstanceId();
        sender = std::make_unique<Sender>(instance,
                                          formatObjectId(ObjectType_Connection, instance, 1),
                                          receiver->localAddress(), NetAddress(kLoopback, 0),
                                          nullptr, balancer, nullptr);
        const Response started = sender->start(Sender::SecuritySettings(), NetAddress());
        ASSERT_TRUE(started.success) << started.message;
        ASSERT_TRUE(sender->addDestination(kDestinationId, -1.0f, "", {}).success);
    }

    // Files of the given sizes under src, sent to dst with "transferOrigin" `origin`.
    void send(const std::vector<u64>& sizes, const std::string& origin) {
        const std::string src = root + "/src-t", dst = root + "/dst-t";
        fs::create_directories(src);
        for (size_t i = 0; i < sizes.size(); ++i)
            qvtest::writeFile(src + "/f" + std::to_string(i),
                              qvtest::randomBytes(sizes[i], u32(51 + i)));
        ManifestMaker::FileLists lists;
        std::string error;
        ASSERT_TRUE(ManifestMaker::collectFiles(lists, {{src, "", {}, {}}}, *user, 0, 0, &error))
            << error;
        u64 entries = 0;
        for (const auto& list : lists.lists)
            entries += list.size();
        transferId = formatObjectId(ObjectType_Transfer, kTransferInstance, 1);
        Outcome<ManifestMaker::TransferManifest> made("unset", ErrorType_OperationFailed);
        ManifestMaker::createTransferManifest(
            lists, made, dst, user->getUserName(), "", "", user->getUserName(), "",
            Manifest::ManifestFlags_Checksums | Manifest::ManifestFlags_WaitForFiles, 1, 3, 0,
            transferId, {}, "", u64{1} << 40);
        ASSERT_TRUE(made.success) << made.message;

        TransferRequest request;
        request.transferId = transferId;
        request.destinationId = kDestinationId;
        request.manifestId = formatObjectId(ObjectType_Manifest, kTransferInstance, 1);
        request.destinationPath = dst;
        request.userName = user->getUserName();
        request.userId = user->getSid();
        request.transferUserName = user->getUserName();
        request.userData["transferOrigin"] = origin;
        SenderDestination::TransferSource source;
        source.sets = made.value.manifests;
        source.completion = made.value.completion;
        source.handlerFlags = SenderTransferFlag_ReadsEnabled;
        source.fileCount = entries;
        source.user = user;
        const Response added = sender->addTransfer(request, std::move(source), nullptr);
        ASSERT_TRUE(added.success) << added.message;
        const AsyncResponse<std::string> resumed =
            sender->resumeTransfer(kDestinationId, transferId, false);
        ASSERT_TRUE(resumed.success) << resumed.message;
    }

    u32 progress() {
        TransferStatus st;
        EXPECT_TRUE(sender->getTransferStatus(kDestinationId, transferId, &st, false).success);
        return st.progressState;
    }

    static inline const std::string kDestinationId =
        formatObjectId(ObjectType_Destination, 0x5E56000000000ull, 1);
    static constexpr u64 kTransferInstance = 0x7E58000000000ull;

    RecordingManager manager;
    std::shared_ptr<RateBalancer> balancer =
        std::make_shared<RateBalancer>(std::vector<Receiver*>{}, nullptr, nullptr);
    std::unique_ptr<ReceiverStaging> staging;
    DestinationManager destinations{0x78, nullptr, nullptr};
    std::unique_ptr<Receiver> receiver;
    std::unique_ptr<Sender> sender;
    std::string transferId;
};

// One queued, started and completed transfer: the sender's counters 0 to 2, its size and file
// classes and its origin; the receiver its sessions, and nothing of the sender's.
TEST_F(TelemetryTransferTest, AWholeTransferIsCountedByBothEngines) {
    startReceiver();
    startSender();
    send({0, 1023, 1 << 20}, "2");
    ASSERT_TRUE(eventuallyWithinMs(
        [&] {
            const u32 p = progress();
            return p == ProgressState_Complete || p == ProgressState_Error;
        },
        kTransferMs));
    ASSERT_EQ(ProgressState_Complete, progress());
    // The receiver's session ends once the sender's completion reached it.
    ASSERT_TRUE(eventuallyWithinMs([&] { return receiver->sessionCount() == 0; }, kWaitMs));
    stopEngines();

    // Which engine posted a counters entry shows in counter 0: the receiver queues nothing.
    const std::vector<std::vector<u64>> counters = manager.rows(TelemetryStats::kCountersEvent);
    ASSERT_EQ(counters.size(), 2u);
    const std::vector<u64>& sent = counters[0][0] != 0 ? counters[0] : counters[1];
    const std::vector<u64>& received = counters[0][0] != 0 ? counters[1] : counters[0];
    EXPECT_EQ(sent, (std::vector<u64>{1, 1, 1, 0, 0}));
    EXPECT_EQ(received[0], 0u);
    EXPECT_GE(received[1], 1u);               // sessions started
    EXPECT_EQ(received[1], received[2]);      // every one completed
    EXPECT_EQ(received[3], 0u);               // none removed
    EXPECT_EQ(received[4], 0u);

    const u64 total = 1023 + (1 << 20);
    const std::vector<std::vector<u64>> sizes = manager.rows(TelemetryStats::kTransferSizeEvent);
    ASSERT_EQ(sizes.size(), 2u);
    const std::vector<u64>& sentSizes = sizes[0][0] != 0 ? sizes[0] : sizes[1];
    EXPECT_EQ(sentSizes, (std::vector<u64>{total, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    const std::vector<std::vector<u64>> files = manager.rows(TelemetryStats::kFileSizeEvent);
    ASSERT_EQ(files.size(), 2u);
    const std::vector<u64>& sentFiles = files[0][0] != 0 ? files[0] : files[1];
    // The empty file (bin 0, from the manifest the receiver writes), the 1023-byte file and
    // the 1 MiB one (bin 2 + (21 - 11) / 3 = 5).
    EXPECT_EQ(sentFiles, (std::vector<u64>{3, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));

    const std::vector<std::vector<u64>> done = manager.rows(TelemetryStats::kCompletionsEvent);
    ASSERT_EQ(done.size(), 2u);
    const std::vector<u64>& sentDone = done[0][0] != 0 ? done[0] : done[1];
    EXPECT_EQ(sentDone, (std::vector<u64>{1, 0, 0, 1, 0}));
}

} // namespace
} // namespace vq

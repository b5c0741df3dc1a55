// The API manager's persist jobs and alarms on an unstarted manager whose "serializer" the
// fixture starts: jobs queue behind each other on that one thread, the waited garbage-collection
// pass is refused when the serializer cannot run it, the alarms fire at their periods on a
// clock the test moves, a changed interval restarts the collection period while a changed time
// limit keeps its phase, both receive ports' finished records are purged and saved through the
// first receiver, and a save that fails is written by the next round.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "apisocket/src/apisecuritycontext.h"
#include "arch/alarm.h"
#include "arch/clock.h"
#include "arch/jsonfile.h"
#include "arch/thread.h"
#include "server/api/apimanager.h"
#include "server/api/serializerwait.h"
#include "server/receiverengine/receiverfinishedtable.h"
#include "server/sender/ratebalancer.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace vq {
namespace {

namespace fs = boost::filesystem;
using Info = ReceiverTransfer::TransferInfo;
using Settings = APIManager::GarbageCollectSettings;
using qvtest::eventually;
using w4::AlarmManager;

constexpr u64 kMs = 1000;          // microseconds
constexpr u64 kSecond = 1000 * kMs;
constexpr u32 kLoopback = 0x7F000001;

std::atomic<u64> gNow{0};
u64 fakeNow() { return gNow.load(); }

// A finished record that ended `ageSeconds` ago by the wall clock.
Info finishedRecord(u32 n, u64 ageSeconds) {
    char id[40];
    std::snprintf(id, sizeof id, "%032x", n);
    const u64 end = w4::wallClockMicros() - ageSeconds * kSecond;
    Info i;
    i.transferId = id;
    i.sourceAddr = "127.0.0.1";
    i.sourcePort = 40000;
    i.sessionId = 3;
    i.user = "alice";
    i.userId = "S-1-22-1-4001";
    i.receivingUser = "S-1-22-1-4001";
    i.senderUser = "bob";
    i.startTime = end - 5 * kSecond;
    i.endTime = end;
    i.destPath = "/in/" + std::to_string(n);
    i.subtransferCount = 1;
    i.size = 10;
    i.filePaths = {"a"};
    i.fileSizes = {10};
    i.fileErrors = {0};
    i.fileOverallIndexes = {0};
    return i;
}

// Holds the "serializer" in a job until released, so that later jobs queue behind it.
class SerializerBlock {
public:
    explicit SerializerBlock(APIManager& m) {
        m.queueSerializerJob([this] {
            mRunning = true;
            mRelease.wait();
            return RequestHandlerResult();
        });
        EXPECT_TRUE(eventually([this] { return mRunning.load(); }));
    }
    ~SerializerBlock() { release(); }
    void release() { mRelease.countDown(); }

private:
    std::atomic<bool> mRunning{false};
    w4::CountdownLatch mRelease{1};
};

class PersistTest : public ::testing::Test {
protected:
    // The API server part makes its TLS context at construction.
    static void SetUpTestSuite() {
        static std::once_flag once;
        std::call_once(once, [] { APISecurityContext::initialize(2); });
    }
    void SetUp() override {
        gNow = 1'000'000'000;
        w4::setClockSourcesForTest(&fakeNow, nullptr);
        ASSERT_TRUE(AlarmManager::initialize());
        manager = std::make_unique<APIManager>(false, 0x42);
        manager->mConfig.persistentStateDir = dir.path();
        manager->mRateBalancer =
            std::make_shared<RateBalancer>(std::vector<Receiver*>{}, nullptr, nullptr);
        startReceiver(*manager->mReceivers.front(), nullptr);
        ASSERT_TRUE(manager->mSerializer.startSingleThread("serializer"));
    }
    void TearDown() override {
        if (manager->mSerializationAlarm != w4::INVALID_ALARM_ID)
            manager->cancelSerialization();
        if (manager->mGarbageCollectAlarm != w4::INVALID_ALARM_ID)
            manager->cancelGarbageCollect();
        manager->mSerializer.stop();
        manager.reset();
        AlarmManager::destroyForTest();
        w4::setClockSourcesForTest(nullptr, nullptr);
    }

    void startReceiver(Receiver& r, std::shared_ptr<ReceiverFinishedTable> table) {
        ReceiverSettings s;
        s.persistentStateDirectory = dir.path();
        s.instanceId = 0x42;
        s.bindAddress = NetAddress(kLoopback, 0);
        s.writerThreads = 1;
        s.finishedTable = std::move(table);
        r.setRateBalancer(manager->mRateBalancer);
        ASSERT_TRUE(r.start(s));
    }
    Receiver& addSecondReceiver() {
        auto second =
            std::make_unique<Receiver>(&manager->mReceiverStaging, &manager->mDestinationManager);
        startReceiver(*second, sharedTable());
        w4::MutexLock lock(manager->mReceiversMutex);
        manager->mReceivers.push_back(std::move(second));
        return *manager->mReceivers.back();
    }
    const std::shared_ptr<ReceiverFinishedTable>& sharedTable() const {
        return manager->mReceivers.front()->finishedTable();
    }
    ReceiverFinishedTable& table() { return *sharedTable(); }
    fs::path recordFile(u32 n) const {
        char id[40];
        std::snprintf(id, sizeof id, "%032x.json", n);
        return fs::path(dir.path()) / ReceiverFinishedTable::DIRECTORY / id;
    }

    // Moves the clock and returns once every alarm due by then has queued its job and the
    // "serializer" has run everything queued before this call returns.
    void advance(u64 micros) {
        gNow += micros;
        AlarmManager::wakeForTest();
        auto ran = std::make_shared<std::atomic<bool>>(false);
        const u32 marker = AlarmManager::schedule(1, [ran] { *ran = true; });
        gNow += 1 * kMs;
        AlarmManager::wakeForTest();
        ASSERT_TRUE(eventually([&] { return ran->load(); }));
        EXPECT_TRUE(AlarmManager::cancel(marker));
        settle();
    }
    // Returns once the "serializer" has run everything queued so far.
    void settle() {
        EXPECT_TRUE(runAndWait(manager->mSerializer, [] { return RequestHandlerResult(); },
                               "marker")
                        .response.success);
    }
    std::string serverState() const {
        const std::string path = dir.file("server_state.json");
        return fs::exists(path) ? qvtest::readFile(path) : std::string();
    }

    qvtest::TempDir dir;
    std::unique_ptr<APIManager> manager;
};

// --- The waited pass. ---------------------------------------------------------------------

TEST_F(PersistTest, TheWaitedPassQueuesBehindARunningJobOnTheSerializer) {
    ASSERT_TRUE(table().add(finishedRecord(1, 3 * 86400)));
    RequestHandlerResult result("not run", 99);
    {
        SerializerBlock block(*manager);
        std::thread caller([&] { result = collectGarbageOnSerializer(*manager, false); });
        EXPECT_TRUE(eventually([&] { return !manager->mSerializer.queue().empty(); }, 10))
            << "the pass was not queued";
        EXPECT_TRUE(table().contains(finishedRecord(1, 0).transferId))
            << "the pass ran beside the job that holds the serializer";
        block.release();
        caller.join();
    }
    EXPECT_TRUE(result.response.success) << result.response.message;
    EXPECT_EQ(0u, table().size());
    EXPECT_FALSE(table().changed()) << "the purge was saved by the same pass";
}

TEST_F(PersistTest, APassTheSerializerCannotRunIsRefusedAndRunsNowhere) {
    ASSERT_TRUE(table().add(finishedRecord(1, 3 * 86400)));
    const std::string id = finishedRecord(1, 0).transferId;

    // Dropped while queued: the serializer stops behind a running job.
    {
        SerializerBlock block(*manager);
        RequestHandlerResult dropped;
        std::thread caller([&] { dropped = collectGarbageOnSerializer(*manager, false); });
        EXPECT_TRUE(eventually([&] { return !manager->mSerializer.queue().empty(); }, 10));
        std::thread stopper([&] { manager->mSerializer.stop(); });
        // Once posts are refused the stop has begun, and what is queued will be dropped.
        EXPECT_TRUE(eventually([&] {
            return !manager->mSerializer.post(
                QueuedRequest(RequestData<void>::create(), [] { return RequestHandlerResult(); }));
        }, 10));
        block.release();
        caller.join();
        stopper.join();
        EXPECT_FALSE(dropped.response.success);
        EXPECT_EQ(u32(ErrorType_ResourceUnavailable), dropped.response.code);
        EXPECT_EQ("Unable to run garbage collection", dropped.response.message);
    }
    EXPECT_TRUE(table().contains(id));

    // Refused outright, and a settings change that needs the pass leaves everything as it was.
    const RequestHandlerResult refused = collectGarbageOnSerializer(*manager, true);
    EXPECT_EQ(u32(ErrorType_ResourceUnavailable), refused.response.code);
    const RequestHandlerResult change = applyGarbageCollectSettings(*manager, {600, 60});
    EXPECT_EQ(u32(ErrorType_ResourceUnavailable), change.response.code);
    EXPECT_EQ(3600u, manager->mGarbageCollectSettings.intervalSeconds);
    EXPECT_EQ(172800u, manager->mGarbageCollectSettings.timeLimitSeconds);
    EXPECT_TRUE(table().contains(id));
}

// --- Alarms. ------------------------------------------------------------------------------

TEST_F(PersistTest, TheSerializationAlarmSavesEveryTwoMinutes) {
    manager->scheduleSerialization();
    for (u32 round = 1; round <= 2; ++round) {
        ASSERT_TRUE(table().add(finishedRecord(round, 60)));
        advance(120000 * kMs - 2 * kMs);  // the helper's own step lands 1 ms short
        EXPECT_FALSE(fs::exists(recordFile(round))) << "round " << round << " came early";
        advance(0);
        EXPECT_TRUE(fs::exists(recordFile(round))) << "round " << round;
    }
    manager->cancelSerialization();
    EXPECT_EQ(w4::INVALID_ALARM_ID, manager->mSerializationAlarm);
    ASSERT_TRUE(table().add(finishedRecord(3, 60)));
    advance(240000 * kMs);
    EXPECT_FALSE(fs::exists(recordFile(3))) << "a cancelled alarm fired";
}

TEST_F(PersistTest, ASecondArmOrCancelIsReportedAndChangesNothing) {
    struct Alarm {
        void (APIManager::*arm)();
        void (APIManager::*cancel)();
        u32 APIManager::*id;
        std::string name;
    };
    const Alarm alarms[] = {
        {&APIManager::scheduleSerialization, &APIManager::cancelSerialization,
         &APIManager::mSerializationAlarm, "mSerializationAlarm"},
        {&APIManager::scheduleGarbageCollect, &APIManager::cancelGarbageCollect,
         &APIManager::mGarbageCollectAlarm, "mGarbageCollectAlarm"},
    };
    APIManager& m = *manager;
    for (const Alarm& a : alarms) {
        qvtest::LogCapture log(w4::LogLevel_DebugError);
        (m.*a.arm)();
        const u32 armed = m.*a.id;
        ASSERT_NE(w4::INVALID_ALARM_ID, armed) << a.name;
        (m.*a.arm)();
        EXPECT_EQ(armed, m.*a.id) << a.name;
        EXPECT_EQ(1, log.count(a.name + " == INVALID_ALARM_ID")) << a.name;
        (m.*a.cancel)();
        (m.*a.cancel)();
        EXPECT_EQ(w4::INVALID_ALARM_ID, m.*a.id) << a.name;
        EXPECT_EQ(1, log.count(a.name + " != INVALID_ALARM_ID")) << a.name;
        EXPECT_FALSE(AlarmManager::cancel(armed)) << a.name << ": the first alarm is still armed";
    }
}

// The alarm's period follows the interval; a change of the time limit alone keeps its phase.
TEST_F(PersistTest, GarbageCollectionCadenceFollowsTheSettings) {
    const u64 hour = 3600 * kSecond;
    manager->scheduleGarbageCollect();
    ASSERT_TRUE(table().add(finishedRecord(1, 3 * 86400)));
    advance(hour - 2 * kMs);
    EXPECT_EQ(1u, table().size()) << "collected before the hour";
    advance(0);
    EXPECT_EQ(0u, table().size());

    // Half way through the next hour: a new time limit collects at once with that limit...
    advance(hour / 2);
    ASSERT_TRUE(table().add(finishedRecord(2, 7200)));
    ASSERT_TRUE(applyGarbageCollectSettings(*manager, {3600, 3600}).response.success);
    EXPECT_EQ(0u, table().size());
    settle();
    EXPECT_NE(std::string::npos, serverState().find("\"timeLimitSeconds\": 3600"));
    // ...and the alarm still comes at the top of the hour.
    ASSERT_TRUE(table().add(finishedRecord(3, 7200)));
    advance(hour / 2 - 3 * kMs);
    EXPECT_EQ(1u, table().size());
    advance(0);
    EXPECT_EQ(0u, table().size()) << "the time limit alone moved the alarm";

    // A new interval restarts the period from now.
    advance(hour / 2);
    ASSERT_TRUE(table().add(finishedRecord(4, 7200)));
    ASSERT_TRUE(applyGarbageCollectSettings(*manager, {600, 3600}).response.success);
    EXPECT_EQ(0u, table().size());
    settle();
    EXPECT_NE(std::string::npos, serverState().find("\"intervalSeconds\": 600"));
    for (u32 n = 5; n <= 6; ++n) {
        ASSERT_TRUE(table().add(finishedRecord(n, 7200)));
        advance(600 * kSecond - 2 * kMs);
        EXPECT_EQ(1u, table().size()) << "record " << n;
        advance(0);
        EXPECT_EQ(0u, table().size()) << "record " << n;
    }
}

TEST_F(PersistTest, UnchangedSettingsNeitherCollectNorSave) {
    manager->scheduleGarbageCollect();
    const u32 armed = manager->mGarbageCollectAlarm;
    ASSERT_TRUE(table().add(finishedRecord(1, 3 * 86400)));
    ASSERT_TRUE(applyGarbageCollectSettings(*manager, Settings{}).response.success);
    settle();
    EXPECT_EQ(1u, table().size());
    EXPECT_EQ("", serverState());
    EXPECT_EQ(armed, manager->mGarbageCollectAlarm);
}

// --- What the jobs reach. -----------------------------------------------------------------

TEST_F(PersistTest, JobsReachTheRecordsOfEveryReceivePort) {
    Receiver& second = addSecondReceiver();
    ASSERT_EQ(sharedTable(), second.finishedTable());
    ASSERT_TRUE(second.finishedTable()->add(finishedRecord(1, 60)));
    ASSERT_TRUE(second.finishedTable()->add(finishedRecord(2, 3 * 86400)));

    EXPECT_TRUE(manager->serializationJob().response.success);
    EXPECT_TRUE(fs::exists(recordFile(1)));
    EXPECT_TRUE(fs::exists(recordFile(2)));

    EXPECT_TRUE(collectGarbageOnSerializer(*manager, false).response.success);
    EXPECT_TRUE(fs::exists(recordFile(1)));
    EXPECT_FALSE(fs::exists(recordFile(2))) << "purged but not saved";
    EXPECT_EQ(1u, table().size());
}

TEST_F(PersistTest, ASaveThatFailsIsWrittenByTheNextRound) {
    manager->scheduleSerialization();
    ASSERT_TRUE(table().add(finishedRecord(1, 60)));

    setJsonFileSyncFailureForTest(5 /* EIO */);
    const RequestHandlerResult failed = manager->persistReceiverTransfers();
    advance(120000 * kMs);
    setJsonFileSyncFailureForTest(0);
    EXPECT_FALSE(failed.response.success);
    EXPECT_EQ(u32(ErrorType_OperationFailed), failed.response.code);
    EXPECT_EQ("Unable to serialize receiver transfers", failed.response.message);
    EXPECT_FALSE(fs::exists(recordFile(1)));
    EXPECT_TRUE(table().changed());

    advance(120000 * kMs);
    EXPECT_TRUE(fs::exists(recordFile(1)));
    EXPECT_FALSE(table().changed());
}

} // namespace
} // namespace vq

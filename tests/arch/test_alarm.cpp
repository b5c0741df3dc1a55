/*
 * Drives the alarm manager and PeriodicThread through their timing rules. The Alarms fixture
 * replaces the monotonic clock with gNow, so a test decides when an alarm is due: it schedules,
 * moves the clock with advance(), which also wakes the alarm thread, and calls drain() to know
 * that the thread has caught up before it checks results. Callbacks run on the alarm thread, so
 * what they share with the test body is atomic, under a mutex or ordered by a latch. The later
 * tests use real time, and the PeriodicThread ones pick waits far longer than a test run, so that
 * a stop has to cut them short.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arch/alarm.h"
#include "arch/clock.h"
#include "arch/thread.h"
#include "support/testsupport.h"

namespace {

using qvtest::eventually;
using w4::AlarmManager;
using w4::CountdownLatch;
using w4::INVALID_ALARM_ID;
using w4::PeriodicThread;

// The fake clock counts microseconds while schedule() takes milliseconds, so an alarm scheduled
// with 500 is due after 500 * kMs.
constexpr u64 kMs = 1000;  // microseconds

// Atomic because the alarm thread reads it through fakeNow() while the test, and in one case a
// callback, moves it.
std::atomic<u64> gNow{0};
u64 fakeNow() { return gNow.load(); }

// True once the thread `tid` of this process sleeps (blocked in the kernel).
bool isSleeping(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line reads "pid (name) state ...", and the name may itself hold spaces or brackets, so
    // the state is found from the last ')': in "12 (a) b) S 1" it stands two characters further
    // on. A thread that has ended leaves an empty string, which gives false.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// A fresh manager on a clock that only the test moves.
class Alarms : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is set and installed before the manager exists, so that no due time is
        // computed from the system clock and then compared with gNow.
        gNow = 1'000'000'000;
        w4::setClockSourcesForTest(&fakeNow, nullptr);
        ASSERT_TRUE(AlarmManager::initialize());
    }
    void TearDown() override {
        // The manager goes first: its thread must not compare due times made from gNow with the
        // system clock that the next call brings back.
        AlarmManager::destroyForTest();
        w4::setClockSourcesForTest(nullptr, nullptr);
    }
    // Moving gNow alone wakes nobody, since a sleeping alarm thread does not see the change; the
    // wake makes it look at the clock again.
    static void advance(u64 micros) {
        gNow += micros;
        AlarmManager::wakeForTest();
    }
    // Returns once the alarm thread has handled everything due up to now: a marker alarm due
    // just after now runs only after all earlier due times were taken.
    static void drain() {
        // The callback owns a share of the flag because the marker's record can outlive this call:
        // a cancelled alarm stays queued until its next due time, and after a failed wait below it
        // is not cancelled at all.
        auto ran = std::make_shared<std::atomic<bool>>(false);
        u32 id = AlarmManager::schedule(1, [ran] { *ran = true; });
        // Each drain therefore costs 1 ms of fake time, which tests with exact times have to count
        // in.
        advance(1 * kMs);
        ASSERT_TRUE(eventually([&] { return ran->load(); }));
        // Alarms repeat, so without this the marker would go on running every millisecond for the
        // rest of the test.
        EXPECT_TRUE(AlarmManager::cancel(id));
    }
};

// Id 0 is a real alarm, so a caller has to compare with INVALID_ALARM_ID and not with zero.
TEST_F(Alarms, IdsCountFromZeroAndUnknownIdsDoNotCancel) {
    EXPECT_EQ(0u, AlarmManager::schedule(1000, [] {}));
    EXPECT_EQ(1u, AlarmManager::schedule(1000, [] {}));
    EXPECT_FALSE(AlarmManager::cancel(INVALID_ALARM_ID));
    // 2 is the next id to be given out, the nearest one that is still unknown.
    EXPECT_FALSE(AlarmManager::cancel(2));
    EXPECT_TRUE(AlarmManager::cancel(0));
    EXPECT_FALSE(AlarmManager::cancel(0)) << "cancelled already";
}

// Fixed rate: a callback that once takes 2.5 periods is followed at once by one run for each
// missed due time, then the schedule goes on from the original due times.
TEST_F(Alarms, RepeatingAlarmCatchesUpAfterAnOverrun) {
    const u64 start = gNow;
    std::mutex m;
    std::vector<u64> runs;  // clock at each run, relative to the schedule call
    u32 id = AlarmManager::schedule(1000, [&] {
        u64 at = fakeNow() - start;
        {
            std::lock_guard<std::mutex> lock(m);
            runs.push_back(at);
        }
        // Only the first run moves the clock, from 1000 to 3500 ms, past the due times 2000 and
        // 3000. Both are made up at once and read 3500; the next due time is 4000, four periods
        // after the start, and not 4500.
        if (at == 1000 * kMs)
            gNow += 2500 * kMs;  // this run takes 2500 ms
    });
    auto count = [&] { std::lock_guard<std::mutex> lock(m); return runs.size(); };

    advance(998 * kMs);
    drain();  // its marker moves the clock to 999 ms: not due yet
    EXPECT_EQ(0u, count());
    gNow = start + 1000 * kMs;
    AlarmManager::wakeForTest();
    ASSERT_TRUE(eventually([&] { return count() >= 3; }));
    // All three runs must have noted their time before the clock moves on, or a late catch-up run
    // would read 4000 ms instead of 3500.
    gNow = start + 4000 * kMs;
    AlarmManager::wakeForTest();
    ASSERT_TRUE(eventually([&] { return count() >= 4; }));
    // The callback takes m and cancel() waits for a running callback, so m is locked only after
    // the cancel; the other order could block both threads.
    ASSERT_TRUE(AlarmManager::cancel(id));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ((std::vector<u64>{1000 * kMs, 3500 * kMs, 3500 * kMs, 4000 * kMs}), runs);
}

TEST_F(Alarms, AlarmsDueTogetherRunInScheduleOrder) {
    std::mutex m;
    std::vector<int> order;
    std::string threadName;
    for (int i = 0; i < 3; ++i) {
        // The clock stands still during the loop, so the three due times are equal and only the
        // order of scheduling tells them apart. The index is captured by value because the
        // callbacks run after the loop has ended.
        ASSERT_NE(INVALID_ALARM_ID, AlarmManager::schedule(500, [&, i] {
            std::lock_guard<std::mutex> lock(m);
            order.push_back(i);
            threadName = w4::currentThreadName();
        }));
    }
    advance(500 * kMs);
    drain();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
    EXPECT_EQ("alarms", threadName);
}

TEST_F(Alarms, CancelDuringARunningCallbackWaitsForIt) {
    // The two latches hold the callback at a known point: entered tells that it is running,
    // release lets it end.
    CountdownLatch entered(1);
    CountdownLatch release(1);
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    u32 id = AlarmManager::schedule(100, [&] {
        ++runs;
        entered.countDown();
        release.wait();
        finished = true;
    });
    advance(100 * kMs);
    entered.wait();

    std::atomic<pid_t> cancellerTid{0};
    std::atomic<bool> finishedWhenCancelReturned{false};
    std::atomic<bool> cancelResult{false};
    std::thread canceller([&] {
        // Published before the call that blocks, so that the test can watch this thread fall
        // asleep inside it.
        cancellerTid = currentTid();
        cancelResult = AlarmManager::cancel(id);
        // Read straight after cancel() returns: finished is the callback's last step, so true
        // shows that cancel() outlasted it.
        finishedWhenCancelReturned = finished.load();
    });
    // The canceller blocks inside cancel while the callback holds on.
    bool blocked = eventually([&] { return cancellerTid != 0 && isSleeping(cancellerTid); });
    // The result of the wait is checked only after the join, so that a failed wait still lets the
    // callback and the canceller end.
    release.countDown();
    canceller.join();
    EXPECT_TRUE(blocked) << "cancel returned while the callback was running";
    EXPECT_TRUE(cancelResult.load());
    EXPECT_TRUE(finishedWhenCancelReturned.load());

    advance(1000 * kMs);  // ten more periods
    drain();
    // An alarm that had stayed scheduled would show 11 runs here, the first one and ten more.
    EXPECT_EQ(1, runs.load());
}

TEST_F(Alarms, CancelledRecordIsFreedAtItsNextDueTime) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    u32 id = AlarmManager::schedule(200, [token] {});
    // From here on the callback kept by the manager holds the last owner of the int, so watch
    // expires exactly when that record is destroyed.
    token.reset();
    ASSERT_TRUE(AlarmManager::cancel(id));
    drain();
    EXPECT_FALSE(watch.expired()) << "still queued until its due time";
    advance(200 * kMs);
    drain();
    EXPECT_TRUE(watch.expired());
}

TEST_F(Alarms, CallbacksMayScheduleAndCancelAlarms) {
    std::atomic<int> childRuns{0};
    std::atomic<u32> child{INVALID_ALARM_ID};
    std::atomic<bool> selfCancel{false};
    std::atomic<int> parentRuns{0};
    std::atomic<u32> parent{INVALID_ALARM_ID};
    // The callback reads parent, which is assigned only when schedule() has returned. The clock
    // does not move before the advance below, so no run can come earlier.
    parent = AlarmManager::schedule(100, [&] {
        ++parentRuns;
        if (child == INVALID_ALARM_ID) {
            child = AlarmManager::schedule(50, [&] { ++childRuns; });
        } else {
            EXPECT_TRUE(AlarmManager::cancel(child));
            selfCancel = AlarmManager::cancel(parent);  // from its own callback: no hang
        }
    });
    // In ms from the start: the parent runs at 100 and makes the child, the child runs at about
    // 150, and the parent's run at 200 cancels the child before its second turn and then itself.
    advance(100 * kMs);
    drain();
    advance(100 * kMs);
    drain();
    // Room for five more parent periods, which would raise both counts if either cancel had
    // failed.
    advance(500 * kMs);
    drain();
    EXPECT_EQ(2, parentRuns.load());
    EXPECT_EQ(1, childRuns.load());
    EXPECT_TRUE(selfCancel.load());
}

TEST_F(Alarms, ShutdownRunsNoQueuedCallbackAndFreesThem) {
    std::atomic<int> runs{0};
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(INVALID_ALARM_ID, AlarmManager::schedule(1000 + i, [&runs, token] { ++runs; }));
    // Three callbacks now share the int, so watch expires only when all three are destroyed.
    token.reset();
    AlarmManager::shutdown();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(AlarmManager::cancel(0));

    // The manager stays in place; what is scheduled now never runs.
    EXPECT_NE(INVALID_ALARM_ID, AlarmManager::schedule(1, [&runs] { ++runs; }));
    // No drain() here: its marker alarm would never run either.
    advance(10'000 * kMs);
    EXPECT_EQ(0, runs.load());
}

// Stop is noticed between callbacks: an alarm due behind a running one does not run once
// shutdown has asked the thread to end.
TEST_F(Alarms, NothingRunsAfterShutdownIsAsked) {
    CountdownLatch entered(1);
    CountdownLatch release(1);
    std::atomic<int> laterRuns{0};
    ASSERT_NE(INVALID_ALARM_ID,
              AlarmManager::schedule(100, [&] { entered.countDown(); release.wait(); }));
    // Same due time but scheduled second, so it waits behind the callback that is held on the
    // latch.
    ASSERT_NE(INVALID_ALARM_ID, AlarmManager::schedule(100, [&] { ++laterRuns; }));
    advance(100 * kMs);
    entered.wait();

    std::atomic<pid_t> stopperTid{0};
    std::thread stopper([&] {
        stopperTid = currentTid();
        AlarmManager::shutdown();
    });
    bool blocked = eventually([&] { return stopperTid != 0 && isSleeping(stopperTid); });
    // Released only once the stopper sleeps inside shutdown(); released earlier, the alarm thread
    // could take the second alarm before it was asked to end.
    release.countDown();
    stopper.join();
    EXPECT_TRUE(blocked) << "shutdown returned while a callback was running";
    EXPECT_EQ(0, laterRuns.load());
}

std::shared_ptr<int> gRecordToken;
// -1 means that the callback has not got past shutdown() yet; a use count is never negative.
std::atomic<long> gRecordUsesAfterShutdown{-1};

// A callback cannot join the alarm thread it runs on, so the records must stay until a
// shutdown from elsewhere: above all its own, which would otherwise be freed under it.
TEST_F(Alarms, ShutdownFromACallbackLeavesItsRecordAlive) {
    gRecordToken = std::make_shared<int>(0);
    gRecordUsesAfterShutdown = -1;
    // Once shutdown returns the callback touches only globals: its captures may be gone.
    ASSERT_NE(INVALID_ALARM_ID, AlarmManager::schedule(100, [token = gRecordToken] {
        AlarmManager::shutdown();
        gRecordUsesAfterShutdown = gRecordToken.use_count();
    }));
    advance(100 * kMs);
    ASSERT_TRUE(eventually([] { return gRecordUsesAfterShutdown.load() != -1; }));
    // The two owners are the global and the copy captured in the alarm's record.
    EXPECT_EQ(2, gRecordUsesAfterShutdown.load()) << "the running alarm's record was freed";
    // TearDown calls this again, so it has to accept a manager that is already gone.
    AlarmManager::destroyForTest();  // joins from here and frees the records
    EXPECT_EQ(1, gRecordToken.use_count());
    gRecordToken.reset();
}

TEST(AlarmsRealClock, RepeatsOnTheSystemClock) {
    ASSERT_TRUE(AlarmManager::initialize());
    std::atomic<int> runs{0};
    u32 id = AlarmManager::schedule(1, [&] { ++runs; });
    EXPECT_TRUE(eventually([&] { return runs >= 3; }));
    EXPECT_TRUE(AlarmManager::cancel(id));
    AlarmManager::destroyForTest();
}

TEST(AlarmsDeathTest, SecondInitializeIsFatal) {
    // This style starts the test program anew for the child instead of only forking, which matters
    // because the alarm thread is already running here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(AlarmManager::initialize());
    EXPECT_DEATH((void)AlarmManager::initialize(), "");
    AlarmManager::destroyForTest();
}

TEST(PeriodicThread, StartRules) {
    PeriodicThread p;
    EXPECT_FALSE(p.start("periodic", 0, nullptr, nullptr, nullptr)) << "no onTick";
    EXPECT_FALSE(p.stop()) << "not running";
    ASSERT_TRUE(p.start("periodic", 60'000, nullptr, [] { return 60'000; }, nullptr));
    EXPECT_FALSE(p.start("periodic", 0, nullptr, [] { return 0; }, nullptr));
    EXPECT_TRUE(p.stop());
    EXPECT_FALSE(p.isRunning());
}

TEST(PeriodicThread, ZeroIntervalTicksAtOnceAndStopDuringTheWaitCallsOnStopOnce) {
    PeriodicThread p;
    CountdownLatch ticked(1);
    std::atomic<int> ticks{0};
    std::atomic<int> stops{0};
    std::string name;
    ASSERT_TRUE(p.start("ticker", 0, nullptr,
                        [&] {
                            // Only the first tick writes name, and it does so before the latch
                            // opens, so the test can read it without a lock.
                            if (ticks++ == 0)
                                name = w4::currentThreadName();
                            ticked.countDown();
                            return 3'600'000;
                        },
                        [&] { ++stops; }));
    ticked.wait();
    EXPECT_TRUE(p.stop());
    EXPECT_EQ(1, ticks.load());
    EXPECT_EQ(1, stops.load());
    EXPECT_EQ("ticker", name);
}

TEST(PeriodicThread, NegativeResultsEndTheThreadWithoutOnStop) {
    struct Case {
        int startResult;  // what onStart returns
        int tickAfter;    // ticks before onTick returns -1
        int ticksSeen;
    };
    // The first case ends in onStart without a tick, the second on its first tick, and the third
    // ticks three times with result 1 before the fourth returns -1.
    for (const Case& c : {Case{-1, 0, 0}, Case{0, 0, 1}, Case{1, 3, 4}}) {
        PeriodicThread p;
        std::atomic<int> ticks{0};
        std::atomic<int> stops{0};
        CountdownLatch ended(1);
        ASSERT_TRUE(p.start("negative", 60'000,
                            [&] {
                                if (c.startResult < 0)
                                    ended.countDown();
                                return c.startResult;
                            },
                            [&] {
                                if (ticks++ == c.tickAfter) {
                                    ended.countDown();
                                    return -1;
                                }
                                return 1;
                            },
                            [&] { ++stops; }));
        ended.wait();
        // A thread that ends itself still gives true here, unlike one that was never started.
        EXPECT_TRUE(p.stop());
        EXPECT_EQ(c.ticksSeen, ticks.load()) << c.startResult << "/" << c.tickAfter;
        EXPECT_EQ(0, stops.load());
    }
}

TEST(PeriodicThread, StopDuringAnInitialWaitSkipsTheTick) {
    PeriodicThread p;
    std::atomic<int> ticks{0};
    std::atomic<int> stops{0};
    // The first wait is what onStart returns and not the 0 passed to start(); with 0 the tick
    // would come at once.
    ASSERT_TRUE(p.start("waiting", 0, [] { return 3'600'000; }, [&] { ++ticks; return 0; },
                        [&] { ++stops; }));
    EXPECT_TRUE(p.stop());
    EXPECT_EQ(0, ticks.load());
    EXPECT_EQ(1, stops.load());
}

} // namespace

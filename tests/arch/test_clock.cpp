#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "arch/clock.h"

namespace {

using w4::monotonicMicros;
using w4::wallClockMicros;

i64 absDiff(u64 a, u64 b) { return a > b ? static_cast<i64>(a - b) : static_cast<i64>(b - a); }

u64 steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
u64 systemMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(Clock, MonotonicNeverGoesBackwardsOnAnyThread) {
    std::atomic<int> backwards{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            u64 last = monotonicMicros();
            for (int i = 0; i < 200000; ++i) {
                u64 now = monotonicMicros();
                if (now < last)
                    ++backwards;
                last = now;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, backwards.load());
}

// The units are microseconds of the right clocks: monotonic against the steady clock, wall
// against the Unix epoch. The bounds are wide; they catch a wrong unit or epoch, not speed.
TEST(Clock, UnitsAndEpochsMatchTheSystemClocks) {
    EXPECT_LT(absDiff(monotonicMicros(), steadyMicros()), 5'000'000);
    EXPECT_LT(absDiff(wallClockMicros(), systemMicros()), 5'000'000);
    // Some time after 2020-01-01 and before 2200: the epoch is 1970, not 1601.
    EXPECT_GT(wallClockMicros(), 1'577'836'800'000'000ull);
    EXPECT_LT(wallClockMicros(), 7'258'118'400'000'000ull);
}

std::atomic<u64> gFakeMonotonic{0};
std::atomic<u64> gFakeWall{0};
u64 fakeMonotonic() { return gFakeMonotonic.load(); }
u64 fakeWall() { return gFakeWall.load(); }

TEST(Clock, SeamDrivesBothClocksAndNullRestoresTheSystem) {
    gFakeMonotonic = 1'000'000;
    gFakeWall = 42;
    w4::setClockSourcesForTest(&fakeMonotonic, &fakeWall);
    EXPECT_EQ(1'000'000u, monotonicMicros());
    EXPECT_EQ(42u, wallClockMicros());
    gFakeMonotonic += 2'500'000;
    EXPECT_EQ(3'500'000u, monotonicMicros());

    // Each source is replaced on its own.
    w4::setClockSourcesForTest(&fakeMonotonic, nullptr);
    EXPECT_EQ(3'500'000u, monotonicMicros());
    EXPECT_LT(absDiff(wallClockMicros(), systemMicros()), 5'000'000);

    w4::setClockSourcesForTest(nullptr, nullptr);
    EXPECT_LT(absDiff(monotonicMicros(), steadyMicros()), 5'000'000);
    EXPECT_LT(absDiff(wallClockMicros(), systemMicros()), 5'000'000);
}

} // namespace

// The one-a-second line throttle: which events pass, what the passing one says was held back,
// clocks that jump, and threads racing for the same second.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "arch/clock.h"
#include "arch/throttle.h"

namespace {

using w4::LogThrottle;

TEST(LogThrottle, OnePassesPerSecondAndTheNextSaysHowManyWereHeld) {
    struct Step {
        u64 at;       // microseconds
        bool passes;
        u64 heldBack;  // reported by a passing event
    };
    const u64 base = 5000000;
    const Step steps[] = {
        {base, true, 0},
        {base + 1, false, 0},
        {base + 999999, false, 0},
        {base + 1000000, true, 2},  // exactly a second later
        {base + 1000001, false, 0},
        {base + 7000000, true, 1},  // a long quiet spell: the one held long ago still counts
        {base + 7000000, false, 0},
        {base + 6500000, false, 0},  // a little before the last one: a thread behind
        {base + 1000000, true, 2},  // the clock went back by more than the interval
        {base + 1500000, false, 0},
    };
    LogThrottle throttle;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at - base);
        u64 held = 99;
        EXPECT_EQ(throttle.allow(s.at, &held), s.passes);
        if (s.passes)
            EXPECT_EQ(held, s.heldBack);
        else
            EXPECT_EQ(held, 99u) << "nothing is reported by a held event";
    }
    EXPECT_EQ(throttle.heldBack(), 1u);
}

TEST(LogThrottle, TimeZeroAndTheDefaultClock) {
    LogThrottle first;
    EXPECT_TRUE(first.allow(0, nullptr));
    EXPECT_FALSE(first.allow(0, nullptr));

    static std::atomic<u64> now{42};
    w4::setClockSourcesForTest([] { return now.load(); }, nullptr);
    LogThrottle clocked;
    u64 held = 0;
    EXPECT_TRUE(clocked.allow(&held));
    EXPECT_FALSE(clocked.allow());
    now += LogThrottle::kIntervalMicros;
    EXPECT_TRUE(clocked.allow(&held));
    EXPECT_EQ(held, 1u);
    w4::setClockSourcesForTest(nullptr, nullptr);
}

TEST(LogThrottle, SuffixNamesTheHeldBackCount) {
    EXPECT_STREQ(LogThrottle::suffix(0).text, "");
    EXPECT_STREQ(LogThrottle::suffix(1).text, " (1 more held back)");
    EXPECT_EQ(std::string(LogThrottle::suffix(~0ull).text),
              " (" + std::to_string(~0ull) + " more held back)");
}

TEST(LogThrottle, RacingThreadsLetOneThroughAndCountTheRest) {
    // Each round every thread offers one event at the same microsecond, a second after the
    // round before: one passes per round and reports what the others held back.
    LogThrottle throttle;
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::barrier sync(kThreads);
    std::atomic<int> passed{0};
    std::atomic<u64> reported{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                sync.arrive_and_wait();
                u64 held = 0;
                if (throttle.allow(static_cast<u64>(round + 1) * LogThrottle::kIntervalMicros,
                                   &held)) {
                    ++passed;
                    reported += held;
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(passed.load(), kRounds);
    EXPECT_EQ(reported.load() + throttle.heldBack(),
              static_cast<u64>(kThreads - 1) * kRounds);
}

} // namespace

// The rate controller: its clamp and measurements on hand-made send samples, and its rate
// steps against the simulated link of ratectlsim.h, in virtual time.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "arch/log.h"
#include "server/sender/ratecontroller.h"
#include "support/logcapture.h"
#include "tests/sender/ratectlsim.h"

namespace {

using qvtest::LogCapture;
using qvtest::RateSim;
using qvtest::SimLink;
using vq::RateController;

constexpr u64 kSecond = 1000000;
constexpr u64 kWrap = 1ull << 32;

SimLink fastLink(double loss = 0) {
    SimLink link;
    link.capacity = 1e9;
    link.loss = loss;
    return link;
}

// --- Clamp. ---------------------------------------------------------------------------------

TEST(RateControllerClamp, MaximumLimitAndCapWinOverTheMinimum) {
    struct Row {
        float min, max, limit, cap, wanted, expected;
    };
    const Row rows[] = {
        {3000, 2.5e9f, -1, -1, 5e6f, 5e6f},
        {3000, 2.5e9f, -1, -1, 10, 3000},        // raised to the minimum
        {3000, 4e6f, -1, -1, 5e6f, 4e6f},        // maximum
        {3000, 2.5e9f, 2e6f, -1, 5e6f, 2e6f},    // limit
        {3000, 2.5e9f, -1, 1e6f, 5e6f, 1e6f},    // cap
        {3000, 2.5e9f, 2e6f, 1e6f, 5e6f, 1e6f},  // the lower of limit and cap
        {8000, 2.5e9f, 5000, -1, 1, 5000},       // the limit beats the minimum
        {3000, 2.5e9f, 0, -1, 5e6f, 0},          // a limit of 0 stops sending
        {3000, 2.5e9f, -1, 0, 5e6f, 0},
        {3000, 2.5e9f, -1, -1, std::numeric_limits<float>::quiet_NaN(), 3000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.max << " " << row.limit << " " << row.cap << " "
                                        << row.wanted);
        RateController rc;
        rc.setMinRate(row.min);
        rc.setMaxRate(row.max);
        rc.setLimit(row.limit);
        rc.recordAck(0, 0, 0, row.cap >= 0, row.cap);
        EXPECT_EQ(rc.setRate(row.wanted), row.expected);
        EXPECT_EQ(rc.rate(), row.expected);
    }
}

TEST(RateControllerClamp, MaximumRateSetterTakesNaNAsNoneAndCapsAtTheControllersMaximum) {
    struct Row {
        float max, expected;
    };
    const Row rows[] = {
        {std::numeric_limits<float>::quiet_NaN(), RateController::MAX_RATE},
        {-1, RateController::MAX_RATE},
        {std::numeric_limits<float>::infinity(), RateController::MAX_RATE},
        {1e12f, RateController::MAX_RATE},
        {100, 3000},
        {5e6f, 5e6f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.max);
        RateController rc;
        rc.setMaxRate(row.max);
        EXPECT_EQ(rc.maxRate(), row.expected);
        EXPECT_FALSE(std::isnan(rc.setRate(1e20f)));
        EXPECT_EQ(rc.rate(), row.expected);
    }
    // A maximum pulls the minimum and the rate down; a minimum pulls them up.
    RateController rc;
    rc.setMinRate(1e6f);
    rc.setMaxRate(5e5f);
    EXPECT_EQ(rc.minRate(), 5e5f);
    EXPECT_EQ(rc.rate(), 5e5f);
    rc.setMinRate(2e6f);
    EXPECT_EQ(rc.maxRate(), 2e6f);
    EXPECT_EQ(rc.rate(), 2e6f);
}

TEST(RateControllerClamp, NaNCapFromTheWireCountsAsNone) {
    RateController rc;
    rc.recordAck(0, 0, 1e6f, true, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(rc.cap(), -1.0f);
    EXPECT_EQ(rc.setRate(7e6f), 7e6f);
}

// --- Measurements. --------------------------------------------------------------------------

class RateControllerMeasure : public testing::TestWithParam<u64> {};

// Base times put the samples either side of the 2^32 us wrap of the offsets.
INSTANTIATE_TEST_SUITE_P(BaseTimes, RateControllerMeasure,
                         testing::Values(10 * kSecond, 10 * kSecond - kWrap + 3 * kSecond,
                                         10 * kSecond - kWrap + 1 * kSecond + 500000));

TEST_P(RateControllerMeasure, WindowsCountStraddlingPassesInProportion) {
    const u64 base = GetParam();
    const u64 t0 = 10 * kSecond;  // the samples start here; the base sets their offsets
    RateController rc;
    rc.start(base);
    // Passes of 100 ms with 100,000 bytes each, back to back, for 4 s.
    for (u64 t = t0; t < t0 + 4 * kSecond; t += 100000)
        rc.recordSendPass(t, t + 100000, 100000);

    // At t0 + 4 s the window [1.5 s, 4 s] holds 25 whole passes.
    vq::SendRateSample cur = rc.currentSendRate(t0 + 4 * kSecond);
    EXPECT_EQ(cur.bytes, 2500000u);
    EXPECT_EQ(cur.span, 2500000u);
    EXPECT_FLOAT_EQ(cur.rate, 1e6f);
    // 30 ms later the oldest pass in it is cut: 70 % of it counts.
    cur = rc.currentSendRate(t0 + 4 * kSecond + 30000);
    EXPECT_EQ(cur.bytes, 2470000u);
    EXPECT_EQ(cur.span, 2500000u);

    // Historic: at 2.05 s the window starts at -0.45 s, so 20.5 passes; the newest is half in.
    const u32 at = static_cast<u32>(t0 + 2 * kSecond + 50000 - base);
    vq::SendRateSample hist = rc.sendRateAt(at);
    EXPECT_EQ(hist.bytes, 2050000u);
    EXPECT_EQ(hist.span, 2050000u);
    EXPECT_FLOAT_EQ(hist.rate, 2050000 / 2.5f);
    // At 3.03 s: 0.53 s to 3.03 s, the cut oldest pass 70 %, the newest 30 %.
    hist = rc.sendRateAt(static_cast<u32>(t0 + 3 * kSecond + 30000 - base));
    EXPECT_EQ(hist.bytes, 2500000u);
    EXPECT_EQ(hist.span, 2500000u);
    // Before the first sample there is no history.
    hist = rc.sendRateAt(static_cast<u32>(t0 - 1 - base));
    EXPECT_EQ(hist.bytes, 0u);
    EXPECT_EQ(hist.rate, 0);
    // Under 300 ms of history measures as 0, whatever the bytes.
    hist = rc.sendRateAt(static_cast<u32>(t0 + 250000 - base));
    EXPECT_EQ(hist.bytes, 250000u);
    EXPECT_EQ(hist.rate, 0);
}

TEST_P(RateControllerMeasure, ZeroLengthPassCountsWholeAndStalePassNotAtAll) {
    const u64 base = GetParam();
    const u64 t0 = 10 * kSecond;
    RateController rc;
    rc.start(base);
    rc.recordSendPass(t0, t0 + kSecond, 1000000);
    rc.recordSendPass(t0 + kSecond, t0 + kSecond, 5000);  // ends where it starts

    vq::SendRateSample hist = rc.sendRateAt(static_cast<u32>(t0 + kSecond - base));
    EXPECT_EQ(hist.bytes, 1005000u);
    EXPECT_EQ(hist.span, kSecond);
    EXPECT_FLOAT_EQ(hist.rate, 1005000 / 2.5f);
    EXPECT_FALSE(std::isnan(hist.rate));
    vq::SendRateSample cur = rc.currentSendRate(t0 + kSecond);
    EXPECT_EQ(cur.bytes, 1005000u);

    // Long after both: the newest pass before the time ended before the window opened.
    hist = rc.sendRateAt(static_cast<u32>(t0 + 5 * kSecond - base));
    EXPECT_EQ(hist.bytes, 0u);
    EXPECT_EQ(hist.rate, 0);
    rc.recordSendPass(t0 + 5 * kSecond, t0 + 5 * kSecond, 7000);
    hist = rc.sendRateAt(static_cast<u32>(t0 + 5 * kSecond + 400000 - base));
    EXPECT_EQ(hist.bytes, 7000u);
    EXPECT_EQ(hist.span, 400000u);

    // A pass with a length that ended before the window opened adds nothing either.
    RateController lone;
    lone.start(base);
    lone.recordSendPass(t0, t0 + kSecond, 1000000);
    hist = lone.sendRateAt(static_cast<u32>(t0 + 4 * kSecond - base));
    EXPECT_EQ(hist.bytes, 0u);
    EXPECT_EQ(hist.rate, 0);
    hist = lone.sendRateAt(static_cast<u32>(t0 + 3 * kSecond - base));
    EXPECT_EQ(hist.bytes, 500000u);  // its second half
}

TEST(RateControllerAcks, EchoesPlaceTheirSecondAfterTheOffsetsWrap) {
    for (u64 elapsed : {u64{20} * kSecond, kWrap + 20 * kSecond, 3 * kWrap + 20 * kSecond}) {
        SCOPED_TRACE(elapsed);
        const u64 base = 7 * kSecond + 123;
        const u64 now = base + elapsed;
        RateController rc;
        rc.start(base);
        rc.reset(now - 5 * kSecond);
        for (u64 t = now - 3 * kSecond; t < now; t += 100000)
            rc.recordSendPass(t, t + 100000, 100000);
        // An ack at `now` for data sent 1.2 s before belongs two seconds back or one.
        const u64 echoTime = now - 1200000;
        rc.recordAck(now, static_cast<u32>(echoTime - base), 9e5f, false, 0);
        const u64 index = now / kSecond - echoTime / kSecond;
        ASSERT_LT(index, rc.seconds().size());
        EXPECT_EQ(rc.seconds()[index].recv, 9e5f);
        // Sent from 3 s to 1.2 s back: 1.8 MB, over the fixed 2.5 s.
        EXPECT_FLOAT_EQ(rc.seconds()[index].send, 1.8e6f / 2.5f);
    }
}

// --- Rate steps on the simulated link. ------------------------------------------------------

TEST(RateControllerSim, StaysAtResetRateUntilTheFirstAckThenStartsAtOnePointTwoFiveMB) {
    LogCapture quiet(0);
    SimLink link = fastLink();
    link.roundTripMicros = 400000;  // the first ack comes after 0.4 s
    RateSim sim(link);
    EXPECT_EQ(sim.controller().rate(), 3000);
    EXPECT_TRUE(sim.controller().capPending());
    while (sim.acksDelivered() == 0) {
        EXPECT_EQ(sim.controller().rate(), 3000);
        sim.runFor(RateSim::TICK_MICROS);
    }
    EXPECT_GE(sim.elapsed(), 400000u);
    EXPECT_EQ(sim.controller().rate(), 1250000);
    EXPECT_EQ(sim.controller().gain(), 0.16f);
    EXPECT_FALSE(sim.controller().capPending());
    EXPECT_EQ(sim.controller().counters().capRestarts, 1u);

    // With no ack ever the rate stays where the reset left it: no halving while waiting.
    SimLink dead = fastLink();
    RateSim silent(dead);
    silent.setAcksBlocked(true);
    silent.runFor(20 * kSecond);
    EXPECT_EQ(silent.controller().rate(), 3000);
    EXPECT_EQ(silent.controller().counters().noAckHalvings, 0u);
    EXPECT_EQ(silent.controller().counters().steps, 0u);
}

// Growth is bounded per step, and never runs far ahead of what is actually sent.
void expectStepsWithinBounds(const RateSim& sim) {
    for (const qvtest::SimStep& s : sim.steps()) {
        SCOPED_TRACE(testing::Message() << "step at " << s.time << ": " << s.before << " -> "
                                        << s.after << " gain " << s.gain << " cur " << s.cur
                                        << " recv " << s.recv);
        if (!s.decision)
            continue;
        const float up = s.gain > 0.16f ? 1.6f : 1.2f;
        EXPECT_LE(s.after, s.before * up * 1.0001f);
        if (s.after > s.before) {
            EXPECT_LE(s.after, 1.4f * s.cur * 1.0001f);
        }
        const float down = s.before > 1.4f * s.recv ? 0.6f : 0.8f;
        EXPECT_GE(s.after, s.before * down * 0.9999f);
    }
}

TEST(RateControllerSim, GrowsWithinItsStepBoundsAndSettlesAtTheLink) {
    LogCapture quiet(0);
    for (u32 method : {0u, 1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(method);
        SimLink link;
        link.capacity = 20e6;
        RateSim sim(link);
        sim.controller().setMethod(method);
        sim.runFor(90 * kSecond);
        expectStepsWithinBounds(sim);
        const auto& c = sim.controller().counters();
        EXPECT_GT(c.expIncrease, 0u);
        EXPECT_GT(c.decisions, 80u);
        // Settled: what arrives is most of the link, and the rate is not far past it.
        EXPECT_GT(sim.meteredRecvRate(), 0.6 * link.capacity);
        EXPECT_LT(sim.controller().rate(), 1.6 * link.capacity);
    }
}

TEST(RateControllerSim, FourPercentLossIsNoReasonToBackOffSixPercentIs) {
    LogCapture quiet(0);
    {
        RateSim sim(fastLink(0.04));
        sim.runFor(30 * kSecond);
        expectStepsWithinBounds(sim);
        for (const qvtest::SimStep& s : sim.steps())
            EXPECT_GE(s.after, s.before) << "at " << s.time;
        EXPECT_EQ(sim.controller().counters().recvSlow, 0u);
        EXPECT_GT(sim.controller().rate(), 20e6f);
    }
    {
        RateSim sim(fastLink(0.06));
        sim.runFor(30 * kSecond);
        expectStepsWithinBounds(sim);
        u32 falls = 0;
        for (const qvtest::SimStep& s : sim.steps())
            falls += s.after < s.before ? 1 : 0;
        EXPECT_GT(falls, 0u);
        EXPECT_GT(sim.controller().counters().recvSlow, 0u);
        // Without the backing off it would be at 1.25 MB/s x 1.2 per step by now.
        EXPECT_LT(sim.controller().rate(), 20e6f);
    }
}

TEST(RateControllerSim, HalvesWhileAcksStayAwayAndStartsOverAfterAMinute) {
    LogCapture quiet(0);
    SimLink link;
    link.capacity = 20e6;
    RateSim sim(link);
    sim.runFor(30 * kSecond);
    const float before = sim.controller().rate();
    ASSERT_GT(before, 1e7f);

    sim.clearSteps();
    sim.setAcksBlocked(true);
    const u64 blockedAt = sim.now();
    sim.runFor(59 * kSecond);
    u32 halvings = 0;
    for (const qvtest::SimStep& s : sim.steps()) {
        SCOPED_TRACE(testing::Message() << "at " << (s.time - blockedAt));
        if (s.time - blockedAt < 4 * kSecond) {
            EXPECT_FALSE(s.halving);
            continue;
        }
        // Acks already on their way still arrive for half a round trip.
        if (s.time - blockedAt < 4 * kSecond + link.roundTripMicros)
            continue;
        if (s.before > 3000) {
            EXPECT_TRUE(s.halving);
            EXPECT_EQ(s.after, std::max(0.5f * s.before, 3000.0f));
            ++halvings;
        } else {
            EXPECT_EQ(s.after, 3000);
        }
    }
    EXPECT_GE(halvings, 10u);
    EXPECT_EQ(sim.controller().rate(), 3000);
    EXPECT_EQ(sim.controller().gain(), 0.01f);
    EXPECT_EQ(sim.controller().counters().resetsCapTimeout, 0u);

    sim.runFor(2 * kSecond);
    EXPECT_EQ(sim.controller().counters().resetsCapTimeout, 1u);
    EXPECT_TRUE(sim.controller().capPending());

    // When acks return the rate comes back to where the last step with acks left it.
    sim.setAcksBlocked(false);
    sim.runFor(kSecond);
    EXPECT_FALSE(sim.controller().capPending());
    EXPECT_GT(sim.controller().rate(), 0.5f * before);
}

TEST(RateControllerSim, ARestartedDestinationResetsToTheStartRate) {
    LogCapture quiet(0);
    SimLink link;
    link.capacity = 20e6;
    RateSim sim(link);
    sim.setPeerInstanceId(0x1111);
    sim.runFor(20 * kSecond);
    ASSERT_GT(sim.controller().rate(), 5e6f);
    EXPECT_EQ(sim.controller().counters().resetsPeerRestarted, 0u);

    sim.setPeerInstanceId(0x2222);
    sim.runFor(RateSim::TICK_MICROS);
    EXPECT_EQ(sim.controller().counters().resetsPeerRestarted, 1u);
    EXPECT_EQ(sim.controller().rate(), 3000);
    EXPECT_EQ(sim.controller().prevRate(), 1250000);
    // The next ack starts over from the start rate, with the start gain.
    sim.runFor(kSecond);
    EXPECT_EQ(sim.controller().counters().resetsPeerRestarted, 1u);
    EXPECT_EQ(sim.controller().counters().capRestarts, 2u);
    EXPECT_GE(sim.controller().rate(), 1250000);
}

// 75 minutes of virtual time: the offsets wrap at 71.6 and the trend rules keep their history.
TEST(RateControllerSim, KeepsControllingAcrossTheOffsetWrap) {
    LogCapture quiet(0);
    SimLink link;
    link.capacity = 5e6;
    link.loss = 0.08;  // loss all the time, so method 4 consults the trend
    RateSim sim(link);
    sim.runFor(kWrap - 60 * kSecond);
    const auto before = sim.controller().counters();
    sim.runFor(3 * 60 * kSecond);
    ASSERT_GT(sim.elapsed(), kWrap + 60 * kSecond);
    const auto after = sim.controller().counters();
    EXPECT_GT(after.decisions - before.decisions, 200u);
    EXPECT_EQ(after.resetsCapTimeout, 0u);
    u32 filled = 0;
    for (const vq::SecondRates& s : sim.controller().seconds())
        filled += s.recv > 0 ? 1 : 0;
    EXPECT_GE(filled, 6u);
    EXPECT_GT(sim.meteredRecvRate(), 0.5 * link.capacity * (1 - link.loss));
}

// --- Slow start. --------------------------------------------------------------------------------

// Runs until a slow start (the present one, else the next) is over or `limit` has passed;
// returns the virtual time it took.
u64 runSlowStart(RateSim& sim, u64 limit = 20 * kSecond) {
    const u64 from = sim.now();
    const u64 starts = sim.controller().counters().slowStarts;
    while (sim.now() - from < limit &&
           (sim.controller().inSlowStart() || sim.controller().counters().slowStarts == starts))
        sim.runFor(RateSim::TICK_MICROS);
    return sim.now() - from;
}

// Runs until `done` holds, at most `limit` of virtual time; false when it never did.
template <class Done>
bool runUntil(RateSim& sim, Done&& done, u64 limit = 10 * kSecond) {
    const u64 from = sim.now();
    while (!done()) {
        if (sim.now() - from >= limit)
            return false;
        sim.runFor(RateSim::TICK_MICROS);
    }
    return true;
}

TEST(RateControllerSlowStart, DoublesEveryRoundUntilTheClampWithoutAnyRateStep) {
    LogCapture quiet(0);
    struct Row {
        const char* name;
        float max, limit, cap;
    };
    const Row rows[] = {
        {"maximum", 40e6f, -1, -1},
        {"limit", 2.5e9f, 40e6f, -1},
        {"cap", 2.5e9f, -1, 40e6f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimLink link = fastLink();  // 40 ms round trip, acks every 10 ms: 50 ms rounds
        RateSim sim(link);
        sim.controller().setMaxRate(row.max);
        sim.controller().setLimit(row.limit);
        sim.setAckCap(row.cap);
        const u64 took = runSlowStart(sim);
        EXPECT_EQ(sim.controller().slowStartRoundMicros(), 50000u);
        const auto& c = sim.controller().counters();
        // 1.25 MB/s doubled five times is 40 MB/s: the first ack, then a doubling a round.
        EXPECT_EQ(c.slowStartDoublings, 5u);
        EXPECT_EQ(c.slowStartEndsClamp, 1u);
        EXPECT_EQ(c.slowStartEndsShortfall + c.slowStartEndsResend + c.slowStartHolds, 0u);
        EXPECT_EQ(sim.controller().rate(), 40e6f);
        EXPECT_LE(took, 40000u + 6 * 50000u + 2 * RateSim::TICK_MICROS);
        // The 0.8 s step never ran: it would have allowed 1.6 x at most.
        EXPECT_EQ(c.steps, 0u);
    }
}

TEST(RateControllerSlowStart, EndsWhenTheAcksFallShortAtWhatTheLinkDelivers) {
    LogCapture log(w4::LogLevel_Info);
    SimLink link;
    link.capacity = 100e6;
    link.queueMicros = 2000000;  // a deep buffer: nothing is dropped, the acks just lag
    RateSim sim(link);
    runSlowStart(sim);
    const auto& c = sim.controller().counters();
    EXPECT_EQ(c.slowStartEndsShortfall, 1u);
    EXPECT_EQ(c.slowStartRechecks, 1u);  // the first shortfall is confirmed a round later
    EXPECT_GE(c.slowStartDoublings, 6u);  // 80 MB/s reached before the link was full
    // It goes on from what arrived, not from the doubled rate that overran the link.
    EXPECT_GT(sim.controller().rate(), 0.7 * link.capacity);
    EXPECT_LT(sim.controller().rate(), 1.3 * link.capacity);
    EXPECT_EQ(sim.controller().prevRate(), sim.controller().rate());
    // One line for the whole slow start.
    EXPECT_EQ(log.count("Slow start ended"), 1);
    EXPECT_EQ(log.count("acks fell short"), 1);
    EXPECT_EQ(c.steps, 0u);
}

// On loopback the acks come every 10 ms against 20 ms rounds: most of a round's data, and all of
// a first burst, is acknowledged within its own round. That is no shortfall.
TEST(RateControllerSlowStart, AcksWithinTheirOwnRoundAreNoShortfall) {
    LogCapture quiet(0);
    SimLink link = fastLink();
    link.roundTripMicros = 100;
    for (const u32 burst : {0u, 112640u}) {
        SCOPED_TRACE(burst);
        RateSim sim(link);
        sim.controller().setMaxRate(80e6f);
        ASSERT_TRUE(runUntil(sim, [&] { return sim.controller().inSlowStart(); }));
        sim.burstNextPass(burst);
        runSlowStart(sim);
        const auto& c = sim.controller().counters();
        EXPECT_EQ(sim.controller().slowStartRoundMicros(), 20000u);
        EXPECT_EQ(c.slowStartEndsShortfall, 0u);
        EXPECT_EQ(c.slowStartEndsClamp, 1u);
        EXPECT_EQ(sim.controller().rate(), 80e6f);
    }
}

TEST(RateControllerSlowStart, EndsOnAResendWithHalfTheRate) {
    LogCapture quiet(0);
    RateSim sim(fastLink());
    ASSERT_TRUE(runUntil(sim, [&] { return sim.controller().counters().slowStartDoublings >= 3; }));
    ASSERT_TRUE(sim.controller().inSlowStart());
    const float reached = sim.controller().rate();
    EXPECT_EQ(reached, 8 * RateController::START_RATE);
    sim.resendNextPass(1);
    sim.runFor(RateSim::TICK_MICROS);
    EXPECT_FALSE(sim.controller().inSlowStart());
    EXPECT_EQ(sim.controller().counters().slowStartEndsResend, 1u);
    EXPECT_EQ(sim.controller().rate(), 0.5f * reached);
}

TEST(RateControllerSlowStart, HoldsTheRateWhileTheSenderHasLittleToSend) {
    LogCapture quiet(0);
    RateSim sim(fastLink());
    sim.setAppRate(200e3);  // files being created: far below the budget
    sim.runFor(5 * kSecond);
    const auto& c = sim.controller().counters();
    EXPECT_TRUE(sim.controller().inSlowStart());
    EXPECT_EQ(sim.controller().rate(), RateController::START_RATE);
    EXPECT_EQ(c.slowStartDoublings, 0u);
    EXPECT_GT(c.slowStartHolds, 50u);
    // Data to send again: the doubling goes on from where it was held.
    sim.setAppRate(-1);
    sim.runFor(300000);
    EXPECT_GE(c.slowStartDoublings, 3u);
    EXPECT_GE(sim.controller().rate(), 8 * RateController::START_RATE);
}

// A transfer's last blocks are answered by its completion rather than by range acks, and the
// sender then has nothing to send until the next transfer: acks missing over that quiet time
// are no shortfall, and the next transfer doubles on from the rate reached.
TEST(RateControllerSlowStart, AcksMissingWhileTheSenderIsQuietAreNoShortfall) {
    LogCapture quiet(0);
    RateSim sim(fastLink());
    ASSERT_TRUE(runUntil(sim, [&] { return sim.controller().counters().slowStartDoublings >= 3; }));
    // The transfer's last round goes unacknowledged, then nothing is left to send.
    sim.setAcksBlocked(true);
    sim.runFor(sim.controller().slowStartRoundMicros());
    const float reached = sim.controller().rate();
    sim.setAppRate(0);
    sim.runFor(kSecond);
    sim.setAcksBlocked(false);
    sim.setAppRate(-1);
    sim.runFor(300000);
    const auto& c = sim.controller().counters();
    EXPECT_EQ(c.slowStartEndsShortfall, 0u);
    EXPECT_GE(sim.controller().rate(), 4 * reached);
}

// A receiver that says "not ready" drops what arrives (its files are still being created):
// while it holds the sender back, acks that do not come end no slow start; without its word
// they end it after four rounds.
TEST(RateControllerSlowStart, AcksMissingWhileTheReceiverHoldsBackAreNoShortfall) {
    LogCapture quiet(0);
    for (const bool told : {true, false}) {
        SCOPED_TRACE(told);
        RateSim sim(fastLink());
        ASSERT_TRUE(
            runUntil(sim, [&] { return sim.controller().counters().slowStartDoublings >= 2; }));
        const float reached = sim.controller().rate();
        sim.setAcksBlocked(true);
        const u64 from = sim.now();
        while (sim.controller().inSlowStart() && sim.now() - from < kSecond) {
            if (told)
                sim.controller().noteReceiverHeldBack(sim.now());
            sim.runFor(RateSim::TICK_MICROS);
        }
        const auto& c = sim.controller().counters();
        EXPECT_EQ(c.slowStartEndsShortfall, told ? 0u : 1u);
        EXPECT_EQ(sim.controller().inSlowStart(), told);
        if (!told)
            continue;
        // Taking data again, it doubles on from where it was.
        EXPECT_EQ(sim.controller().rate(), reached);
        sim.setAcksBlocked(false);
        sim.runFor(300000);
        EXPECT_EQ(c.slowStartEndsShortfall, 0u);
        EXPECT_GE(sim.controller().rate(), 2 * reached);
    }
}

// A receiver that falls behind for a round (it began to drop data, and its "not ready" is on
// the way) makes one judgement fall short: the rate is held a round, and once the acks catch
// up the doubling goes on.
TEST(RateControllerSlowStart, OneRoundOfLateAcksIsNoShortfall) {
    LogCapture quiet(0);
    RateSim sim(fastLink());
    ASSERT_TRUE(runUntil(sim, [&] { return sim.controller().counters().slowStartDoublings >= 3; }));
    const float reached = sim.controller().rate();
    const auto& c = sim.controller().counters();
    sim.setAckShare(0.1);
    ASSERT_TRUE(runUntil(
        sim, [&] { return c.slowStartRechecks > 0 || !sim.controller().inSlowStart(); }));
    sim.setAckShare(1.0);
    sim.runFor(300000);
    EXPECT_EQ(c.slowStartRechecks, 1u);
    EXPECT_EQ(c.slowStartEndsShortfall, 0u);
    EXPECT_GE(sim.controller().rate(), 4 * reached);
}

// A receiver that says "not ready" once a round, while the acks of what it took come on time,
// keeps the rate where it is: what it takes sets the pace, not the path.
TEST(RateControllerSlowStart, AReceiverThatKeepsHoldingBackHoldsTheRate) {
    LogCapture quiet(0);
    RateSim sim(fastLink());
    ASSERT_TRUE(runUntil(sim, [&] { return sim.controller().counters().slowStartDoublings >= 2; }));
    const float reached = sim.controller().rate();
    const auto& c = sim.controller().counters();
    const u64 round = sim.controller().slowStartRoundMicros();
    for (int i = 0; i < 20; ++i) {
        sim.controller().noteReceiverHeldBack(sim.now());
        sim.runFor(round + RateSim::TICK_MICROS);
    }
    EXPECT_TRUE(sim.controller().inSlowStart());
    EXPECT_EQ(sim.controller().rate(), reached);
    EXPECT_GE(c.slowStartHolds, 19u);
    EXPECT_EQ(c.slowStartHeldBack, 20u);
    // Taking all again, it doubles on.
    sim.runFor(300000);
    EXPECT_GE(sim.controller().rate(), 4 * reached);
}

TEST(RateControllerSlowStart, StartsAgainAfterEveryResetAndTheStepGoesOnFromItsRate) {
    LogCapture quiet(0);
    SimLink link;
    link.capacity = 100e6;
    RateSim sim(link);
    sim.setPeerInstanceId(0x1111);
    runSlowStart(sim);
    const auto& c = sim.controller().counters();
    ASSERT_EQ(c.slowStarts, 1u);
    const float reached = sim.controller().rate();
    const u64 endedAt = sim.now();
    // The first rate step comes a full step after the end, and starts from the rate reached.
    sim.clearSteps();
    sim.runFor(2 * kSecond);
    ASSERT_FALSE(sim.steps().empty());
    EXPECT_GT(sim.steps()[0].time - endedAt, RateController::STEP_MICROS);
    EXPECT_EQ(sim.steps()[0].before, reached);

    // A restarted destination: the reset ends nothing (no slow start runs), the next ack
    // starts one again from the start rate.
    sim.setPeerInstanceId(0x2222);
    sim.runFor(RateSim::TICK_MICROS);
    EXPECT_EQ(c.resetsPeerRestarted, 1u);
    runSlowStart(sim);
    EXPECT_EQ(c.slowStarts, 2u);
    EXPECT_GE(c.slowStartDoublings, 12u);
    EXPECT_GT(sim.controller().rate(), 0.7 * link.capacity);

    // A restart during a slow start ends it.
    sim.setPeerInstanceId(0x3333);
    sim.runFor(RateSim::TICK_MICROS);
    ASSERT_TRUE(runUntil(sim, [&] { return sim.controller().inSlowStart(); }));
    sim.runFor(RateSim::TICK_MICROS);  // the first ack's restart forgot the id: learnt again
    sim.setPeerInstanceId(0x4444);
    sim.runFor(RateSim::TICK_MICROS);
    EXPECT_FALSE(sim.controller().inSlowStart());
    EXPECT_EQ(c.slowStartEndsReset, 1u);

    // A minute without acks: reset, and the acks' return starts a slow start again.
    runSlowStart(sim);
    const u64 startsBefore = c.slowStarts;
    sim.setAcksBlocked(true);
    sim.runFor(61 * kSecond);
    EXPECT_EQ(c.resetsCapTimeout, 1u);
    sim.setAcksBlocked(false);
    sim.runFor(200000);
    EXPECT_EQ(c.slowStarts, startsBefore + 1);
    EXPECT_TRUE(sim.controller().inSlowStart());
}

TEST(RateControllerSlowStart, AcksThatNeverComeEndItAfterFourRounds) {
    LogCapture quiet(0);
    RateSim sim(fastLink());
    ASSERT_TRUE(runUntil(sim, [&] { return sim.controller().counters().slowStartDoublings >= 2; }));
    sim.setAcksBlocked(true);
    const u64 from = sim.now();
    while (sim.controller().inSlowStart() && sim.now() - from < kSecond)
        sim.runFor(RateSim::TICK_MICROS);
    EXPECT_EQ(sim.controller().counters().slowStartEndsShortfall, 1u);
    // At most one more doubling (the round the acks were already on their way), then four
    // rounds of waiting.
    EXPECT_LE(sim.now() - from, 6 * sim.controller().slowStartRoundMicros());
    EXPECT_LE(sim.controller().counters().slowStartDoublings, 3u);
}

} // namespace

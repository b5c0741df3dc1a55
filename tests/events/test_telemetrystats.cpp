// The engines' telemetry figures: size classes at their edges, the running statistics against
// a direct computation, the 4-hour buckets, what a report posts and when.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "arch/clock.h"
#include "server/events/telemetry.h"

namespace {

using vq::TelemetryEntry;
using vq::TelemetryField;
using vq::TelemetryManager;
using vq::TelemetryStats;

constexpr u64 kMiB = 1ull << 20;
// Clock values are in microseconds, so this is one second.
constexpr u64 kSecond = 1000000;
constexpr u64 kPeriod = TelemetryStats::kBucketMicros;
// Starting well away from zero makes a test fail if a raw clock value is used where a time since
// the start is meant.
constexpr u64 kStart = 1000 * kSecond;
// Wall time stands still here, so each posted entry must carry exactly this value. Intervals and
// bucket ages come from the monotonic clock.
constexpr u64 kWall = 1700000000000000ull;

std::atomic<u64> sMonotonic{0};
u64 fakeMonotonic() { return sMonotonic.load(); }
u64 fakeWall() { return kWall; }

// Keeps what is posted, in order; only the test's thread posts.
class RecordingManager : public TelemetryManager {
public:
    bool start(const u8*) override { return true; }
    bool stop() override { return true; }
    // Takes over the entry by move and keeps the order of posting, which the report tests check by
    // index.
    void postEntry(TelemetryEntry&& entry) override { entries.push_back(std::move(entry)); }
    std::vector<TelemetryEntry> entries;
};

// A manager installed as the process's one for the test, its entries read back.
class TelemetryStatsTest : public ::testing::Test {
protected:
    // The manager has to be installed before a TelemetryStats reports, since a report with no
    // manager is dropped.
    void SetUp() override {
        sMonotonic = kStart;
        w4::setClockSourcesForTest(fakeMonotonic, fakeWall);
        TelemetryManager::sManager = &mManager;
    }
    // Uninstalls the manager before the fixture, and mManager with it, is destroyed. The
    // TelemetryStats objects are locals of the test bodies, so their final reports have already
    // been posted by now.
    void TearDown() override {
        TelemetryManager::sManager = nullptr;
        w4::setClockSourcesForTest(nullptr, nullptr);
    }
    // Hands over the entries and leaves the list empty, so a second call returns just what was
    // posted since the first.
    std::vector<TelemetryEntry> posted() { return std::exchange(mManager.entries, {}); }
    RecordingManager mManager;
};

// Returns the raw values for comparison as one vector and checks on the way that each field is
// typed as a u64, so a wrong type fails even if the number is right.
std::vector<u64> u64Fields(const TelemetryEntry& e, std::size_t from = 0) {
    std::vector<u64> v;
    for (std::size_t i = from; i < e.fields.size(); ++i) {
        EXPECT_EQ(e.fields[i].type, vq::TelemetryU64) << e.eventId << " field " << i;
        v.push_back(e.fields[i].value);
    }
    return v;
}

// --- Size classes. --------------------------------------------------------------------------

TEST(TelemetrySizeClasses, TransferSizesAtEveryBoundary) {
    struct Row {
        u64 bytes;
        u32 bin;
    };
    // Class 0 holds what is below 1 MiB and class 11 is open-ended from 1 TiB. The pairs around 4
    // MiB and 1 TiB show that a boundary value belongs to the upper class.
    const Row rows[] = {
        {0, 0}, {kMiB - 1, 0}, {kMiB, 1}, {4 * kMiB - 1, 1}, {4 * kMiB, 2},
        {256ull << 30, 10}, {(1ull << 40) - 1, 10}, {1ull << 40, 11},
        {std::numeric_limits<u64>::max(), 11},
    };
    for (const Row& r : rows)
        EXPECT_EQ(TelemetryStats::transferSizeBin(r.bytes), r.bin) << r.bytes;
    // Class k (1 to 10) begins at 4^(k-1) MiB.
    u64 lower = kMiB;
    // Goes through 1 MiB, 4 MiB, 16 MiB and so on up to 256 GiB for k = 10. One byte less must
    // fall into the class below.
    for (u32 k = 1; k <= 10; ++k, lower *= 4) {
        EXPECT_EQ(TelemetryStats::transferSizeBin(lower), k) << lower;
        EXPECT_EQ(TelemetryStats::transferSizeBin(lower - 1), k - 1) << lower - 1;
    }
}

TEST(TelemetrySizeClasses, FileSizesAtEveryBoundary) {
    struct Row {
        u64 bytes;
        u32 bin;
    };
    // Unlike transfers, empty files have class 0 to themselves, and class 1 covers 1 to 1023
    // bytes. The last boundary, 137438953472, is 128 GiB or 1024 * 8^9.
    const Row rows[] = {
        {0, 0}, {1, 1}, {1023, 1}, {1024, 2}, {8191, 2}, {8192, 3},
        {16ull << 30, 10}, {137438953471ull, 10}, {137438953472ull, 11},
        {std::numeric_limits<u64>::max(), 11},
    };
    for (const Row& r : rows)
        EXPECT_EQ(TelemetryStats::fileSizeBin(r.bytes), r.bin) << r.bytes;
    // Class k (2 to 10) begins at 1024 * 8^(k-2).
    u64 lower = 1024;
    // Begins at k = 2, because class 1 starts at a single byte and does not fit the formula. For k
    // = 10 the lower edge is 16 GiB.
    for (u32 k = 2; k <= 10; ++k, lower *= 8) {
        EXPECT_EQ(TelemetryStats::fileSizeBin(lower), k) << lower;
        EXPECT_EQ(TelemetryStats::fileSizeBin(lower - 1), k - 1) << lower - 1;
    }
}

// --- Running statistics. --------------------------------------------------------------------

TEST(TelemetryStat, MatchesATwoPassComputation) {
    // A fixed seed, so a failure can be repeated with the same samples.
    std::mt19937_64 rng(7);
    // Gives positive samples spread over several orders of magnitude, which is hard on a running
    // mean and variance. Being positive, the mean can also scale the tolerance below.
    std::lognormal_distribution<double> dist(10.0, 2.0);
    // One sample has no variance and two are the fewest that have one; 1000 lets rounding errors
    // build up.
    for (std::size_t n : {1u, 2u, 3u, 1000u}) {
        std::vector<double> xs(n);
        for (double& x : xs)
            x = dist(rng);
        TelemetryStats::Stat s;
        for (double x : xs)
            s.add(x);

        long double sum = 0, lo = xs[0], hi = xs[0];
        for (double x : xs) {
            sum += x;
            lo = std::min<long double>(lo, x);
            hi = std::max<long double>(hi, x);
        }
        // The reference takes the mean first and then the squared deviations from it, in long
        // double, so its own rounding stays well below the tolerance where that type is wider than
        // double.
        const long double mean = sum / n;
        long double sq = 0;
        for (double x : xs)
            sq += (x - mean) * (x - mean);
        // Sample variance, with divisor n - 1. A single sample would divide by zero, so it is
        // defined as 0.
        const long double variance = n < 2 ? 0 : sq / (n - 1);

        EXPECT_EQ(s.count, n);
        EXPECT_NEAR(s.mean, static_cast<double>(mean), 1e-9 * static_cast<double>(mean));
        // The small absolute term keeps the tolerance above zero for n = 1, where the expected
        // variance is 0.
        EXPECT_NEAR(s.variance(), static_cast<double>(variance),
                    1e-9 * static_cast<double>(variance) + 1e-12);
        // Compared exactly, since the extremes are samples passed through and not computed.
        EXPECT_EQ(s.minimum, static_cast<double>(lo));
        EXPECT_EQ(s.maximum, static_cast<double>(hi));
    }
}

TEST(TelemetryStat, EmptyAndSingleSampleReportNoVariance) {
    TelemetryStats::Stat s;
    EXPECT_EQ(s.variance(), 0);
    // A negative first sample shows that the extremes are taken from it: a maximum that merely
    // started at 0 would stay 0 here.
    s.add(-5);
    EXPECT_EQ(s.mean, -5);
    EXPECT_EQ(s.minimum, -5);
    EXPECT_EQ(s.maximum, -5);
    EXPECT_EQ(s.variance(), 0);
}

TEST(TelemetryStat, OneTwoThreeGiveMeanTwoAndVarianceOne) {
    TelemetryStats::Stat s;
    for (double x : {1.0, 2.0, 3.0})
        s.add(x);
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(s.mean, 2.0);
    // m2 is the sum of squared deviations from the mean: 1 + 0 + 1 = 2. Divided by n - 1 = 2, it
    // gives the variance of 1.
    EXPECT_EQ(s.m2, 2.0);
    EXPECT_EQ(s.variance(), 1.0);
    EXPECT_EQ(s.minimum, 1.0);
    EXPECT_EQ(s.maximum, 3.0);
}

// --- Recording. -----------------------------------------------------------------------------

TEST(TelemetryStatsRecording, AQueuedTransferCountsItsManifestsAndFiles) {
    TelemetryStats stats(1, kStart);
    EXPECT_FALSE(stats.changed());
    // The calls up to endQueuedTransfer() describe one transfer. Its manifests are added up, and
    // the sum decides its size class.
    stats.beginQueuedTransfer();
    stats.addQueuedManifest(kMiB - 10);
    stats.addQueuedFile(0);
    stats.addQueuedFile(1023);
    stats.addQueuedManifest(10);   // the two together reach 1 MiB
    stats.addQueuedFile(1024);
    stats.addQueuedPathRecord();
    stats.endQueuedTransfer();
    stats.beginQueuedTransfer();
    stats.addQueuedManifest(1ull << 40);
    stats.endQueuedTransfer();

    EXPECT_TRUE(stats.changed());
    EXPECT_EQ(stats.counter(TelemetryStats::TransfersQueued), 2u);
    EXPECT_EQ(stats.bytesTotal(), kMiB + (1ull << 40));
    // Each of the first transfer's manifests alone would be in class 0. That this class is empty
    // shows the sum of exactly 1 MiB was classified, giving class 1.
    EXPECT_EQ(stats.transferBin(0), 0u);
    EXPECT_EQ(stats.transferBin(1), 1u);
    EXPECT_EQ(stats.transferBin(11), 1u);
    // Three files and the path record, which counts as a file of size 0.
    EXPECT_EQ(stats.fileCount(), 4u);
    EXPECT_EQ(stats.fileBin(0), 2u);   // the empty file and the path record
    EXPECT_EQ(stats.fileBin(1), 1u);
    EXPECT_EQ(stats.fileBin(2), 1u);
}

TEST(TelemetryStatsRecording, CompletionsByOrigin) {
    struct Row {
        const char* origin;
        u32 counted;
    };
    // Leading white space and one plus sign are accepted and text after the number is ignored.
    // Whatever is unreadable, negative, too large or above 3 counts under origin 0, so no
    // completion is lost.
    const Row rows[] = {
        {"0", 0}, {"1", 1}, {"2", 2}, {"3", 3}, {" 3", 3}, {"\t+1", 1}, {"2x", 2},
        {"4", 0}, {"7", 0}, {"-1", 0}, {"x", 0}, {"", 0}, {" ", 0}, {"+-2", 0},
        {"99999999999", 0},
    };
    for (const Row& r : rows) {
        TelemetryStats stats(1, kStart);
        stats.countCompletedTransfer(r.origin);
        EXPECT_EQ(stats.completions(), 1u);
        // Checks the other origins as well, so a completion counted twice would fail.
        for (u32 o = 0; o < TelemetryStats::kOrigins; ++o)
            EXPECT_EQ(stats.completionsByOrigin(o), o == r.counted ? 1u : 0u)
                << "'" << r.origin << "' origin " << o;
    }
}

TEST(TelemetryStatsRecording, ACompletionSamplesBothRates) {
    TelemetryStats stats(1, kStart);
    // 8000000 bytes in 4 seconds give a transfer rate of 2000000 per second, and the 9000000 sent
    // give a send rate of 2250000. The next call has 1000 bytes in half a second, so 2000.
    stats.transferCompleted("1", 8000000, 9000000, kStart, kStart + 4 * kSecond, kStart);
    stats.transferCompleted("", 1000, 1000, kStart, kStart + kSecond / 2, kStart);
    EXPECT_EQ(stats.counter(TelemetryStats::TransfersCompleted), 2u);
    EXPECT_EQ(stats.completionsByOrigin(1), 1u);
    EXPECT_EQ(stats.completionsByOrigin(0), 1u);
    const TelemetryStats::Bucket& b = stats.buckets().back();
    EXPECT_EQ(b.transferRate.count, 2u);
    EXPECT_EQ(b.transferRate.maximum, 2000000.0);
    EXPECT_EQ(b.transferRate.minimum, 2000.0);
    EXPECT_EQ(b.sendRate.maximum, 2250000.0);
    EXPECT_EQ(b.roundTrip.count, 0u);
}

// A rate needs an end later than the start. Otherwise the transfer is counted as completed but
// gives no sample, so the mean here is the 5000 bytes per second of the third call alone.
TEST(TelemetryStatsRecording, NoDurationCountsTheCompletionButNoRate) {
    TelemetryStats stats(1, kStart);
    stats.transferCompleted("0", 5000, 5000, kStart + 3, kStart + 3, kStart);   // same instant
    stats.transferCompleted("0", 5000, 5000, kStart + 9, kStart + 3, kStart);   // end before start
    stats.transferCompleted("0", 5000, 5000, kStart, kStart + kSecond, kStart);
    EXPECT_EQ(stats.counter(TelemetryStats::TransfersCompleted), 3u);
    EXPECT_EQ(stats.completions(), 3u);
    const TelemetryStats::Stat& rate = stats.buckets().back().transferRate;
    EXPECT_EQ(rate.count, 1u);
    EXPECT_EQ(rate.mean, 5000.0);
    EXPECT_EQ(rate.variance(), 0.0);
}

// The count goes up to 2, down to 1 and then to 0. The surplus resume must leave it there, because
// an unsigned count taken below zero would wrap to a huge number.
TEST(TelemetryStatsRecording, SuspendedCountFollowsSuspendAndResumeAndStaysAtZero) {
    TelemetryStats stats(1, kStart);
    stats.transferSuspended();
    stats.transferSuspended();
    stats.transferResumed();
    EXPECT_EQ(stats.counter(TelemetryStats::TransfersSuspended), 1u);
    stats.transferResumed();
    stats.transferResumed();   // suspended before this engine counted it
    EXPECT_EQ(stats.counter(TelemetryStats::TransfersSuspended), 0u);
}

// Transfers and sessions share counters. Index 1 has the started transfer and the started session,
// index 2 the completed session, and index 3 the two failed transfers plus the removed session.
TEST(TelemetryStatsRecording, EngineEventsLandInTheirCounters) {
    TelemetryStats stats(1, kStart);
    stats.transferStarted();
    stats.transferFailed();
    stats.transferFailed();
    stats.sessionStarted();
    stats.sessionCompleted();
    stats.sessionRemoved();
    EXPECT_EQ(stats.counter(0), 0u);
    EXPECT_EQ(stats.counter(1), 2u);
    EXPECT_EQ(stats.counter(2), 1u);
    EXPECT_EQ(stats.counter(3), 3u);
}

// --- Buckets. -------------------------------------------------------------------------------

TEST(TelemetryStatsBuckets, ANewBucketBeginsOnlyPastFourHours) {
    TelemetryStats stats(1, kStart);
    stats.sampleRoundTrip(10, kStart + kPeriod);   // exactly 4 hours: still the first
    ASSERT_EQ(stats.buckets().size(), 1u);
    stats.sampleRoundTrip(20, kStart + kPeriod + 1);
    ASSERT_EQ(stats.buckets().size(), 2u);
    const auto& b = stats.buckets();
    EXPECT_EQ(b[0].start, kStart);
    EXPECT_EQ(b[0].end, kStart + kPeriod);
    EXPECT_EQ(b[0].roundTrip.count, 1u);
    // The new bucket begins where the old one ended, not at the sample's time one microsecond
    // later, so bucket starts stay whole periods from construction.
    EXPECT_EQ(b[1].start, kStart + kPeriod);
    // The newest bucket's end equals its start until a later bucket opens; only then is the end
    // moved.
    EXPECT_EQ(b[1].end, kStart + kPeriod);
    EXPECT_EQ(b[1].roundTrip.mean, 20);
}

TEST(TelemetryStatsBuckets, ALongGapKeepsTheLastThreePeriods) {
    for (u64 gap : {2ull, 3ull, 4ull, 10ull, 100000ull}) {
        TelemetryStats stats(1, kStart);
        stats.sampleRoundTrip(1, kStart);
        // Five microseconds into period number `gap`. With gap 3 the buckets kept begin at periods
        // 1, 2 and 3, and the first sample, in period 0, is dropped.
        const u64 now = kStart + gap * kPeriod + 5;
        stats.sampleRoundTrip(2, now);
        const auto& b = stats.buckets();
        ASSERT_EQ(b.size(), 3u) << gap;
        // The newest began at most one period before now; each ends where the next begins.
        EXPECT_EQ(b[2].start, kStart + gap * kPeriod) << gap;
        EXPECT_EQ(b[2].end, b[2].start);
        EXPECT_EQ(b[1].start, b[2].start - kPeriod);
        EXPECT_EQ(b[1].end, b[2].start);
        EXPECT_EQ(b[0].start, b[1].start - kPeriod);
        EXPECT_EQ(b[0].end, b[1].start);
        EXPECT_EQ(b[2].roundTrip.count, 1u);
        // The first sample's bucket is gone (gap 2 keeps it as the oldest).
        EXPECT_EQ(b[0].roundTrip.count, gap == 2 ? 1u : 0u) << gap;
        // Periods without a sample still get a bucket, and it is empty.
        EXPECT_EQ(b[1].roundTrip.count, 0u);
    }
}

// The engines' clock drives the buckets: samples at 9 and at 13 hours after construction.
TEST_F(TelemetryStatsTest, SamplesAtNineAndThirteenHoursMoveTheRing) {
    constexpr u64 kHour = 3600 * kSecond;
    auto starts = [](const TelemetryStats& stats) {
        std::vector<u64> v;
        for (const TelemetryStats::Bucket& b : stats.buckets())
            v.push_back(b.start);
        return v;
    };
    {
        TelemetryStats stats(1, w4::monotonicMicros());
        // Nine hours lie in the period that began at hour 8, so this one sample opens the buckets
        // of hours 4 and 8 together.
        sMonotonic = kStart + 9 * kHour;
        stats.sampleRoundTrip(40, w4::monotonicMicros());
        EXPECT_EQ(starts(stats), (std::vector<u64>{kStart, kStart + 4 * kHour, kStart + 8 * kHour}));
        EXPECT_EQ(stats.buckets()[0].end, kStart + 4 * kHour);
        EXPECT_EQ(stats.buckets()[1].end, kStart + 8 * kHour);
        EXPECT_EQ(stats.buckets()[2].roundTrip.count, 1u);

        // Hour 13 opens the bucket of hour 12. Three are kept, so the one from construction goes,
        // and the sample of 40 moves from the last place to the middle.
        sMonotonic = kStart + 13 * kHour;
        stats.sampleRoundTrip(60, w4::monotonicMicros());
        // The construction bucket is overwritten.
        EXPECT_EQ(starts(stats),
                  (std::vector<u64>{kStart + 4 * kHour, kStart + 8 * kHour, kStart + 12 * kHour}));
        EXPECT_EQ(stats.buckets()[1].roundTrip.count, 1u);
        EXPECT_EQ(stats.buckets()[2].roundTrip.count, 1u);
        // Set inside the scope because the destructor reads the clock for its final report.
        sMonotonic = kStart + 14 * kHour;
    }
    // Destroyed at 14 hours: the last report gives each bucket's age from its start and end.
    const std::vector<TelemetryEntry> e = posted();
    // A report has four fixed entries, followed by three for each bucket: round trip, transfer
    // rate and send rate.
    ASSERT_EQ(e.size(), 4u + 3 * 3);
    const u32 hourMs = 3600 * 1000;
    // Milliseconds from each bucket's start and end to hour 14. The oldest ran from hour 4 to hour
    // 8, so 10 and 6 hours ago. The newest is still open and reports 0 for its end.
    const u32 ages[3][2] = {{10 * hourMs, 6 * hourMs}, {6 * hourMs, 2 * hourMs}, {2 * hourMs, 0}};
    const u64 counts[3] = {0, 1, 1};
    const float means[3] = {0, 40, 60};
    for (u32 b = 0; b < 3; ++b) {
        const TelemetryEntry& rt = e[4 + 3 * b];
        SCOPED_TRACE(b);
        EXPECT_EQ(rt.eventId, TelemetryStats::kRoundTripEvent);
        EXPECT_EQ(rt.fields[0].value, ages[b][0]);
        EXPECT_EQ(rt.fields[1].value, ages[b][1]);
        EXPECT_EQ(rt.fields[2].value, counts[b]);
        EXPECT_EQ(rt.fields[5].asF32(), means[b]);
        EXPECT_EQ(e[5 + 3 * b].eventId, TelemetryStats::kTransferRateEvent);
        EXPECT_EQ(e[6 + 3 * b].eventId, TelemetryStats::kSendRateEvent);
    }
}

// --- Reports. -------------------------------------------------------------------------------

TEST_F(TelemetryStatsTest, AReportPostsEveryFigureInOrder) {
    TelemetryStats stats(1, kStart);
    stats.beginQueuedTransfer();
    stats.addQueuedManifest(5 * kMiB);
    stats.addQueuedFile(5 * kMiB);
    stats.endQueuedTransfer();
    stats.beginQueuedTransfer();   // an empty one, so that every counter differs
    stats.endQueuedTransfer();
    // Three started, four failed and five suspended, beside two queued and one completed, make the
    // five counters distinct, so swapped fields would be noticed.
    for (int i = 0; i < 3; ++i)
        stats.transferStarted();
    for (int i = 0; i < 4; ++i)
        stats.transferFailed();
    for (int i = 0; i < 5; ++i)
        stats.transferSuspended();
    stats.sampleRoundTrip(30, kStart + 1);
    stats.sampleRoundTrip(50, kStart + kPeriod + 1);   // second bucket
    // Completed in the second bucket: 4000 and 6000 bytes over 2 seconds give the rates 2000 and
    // 3000 expected below. It is also the single completion, under origin 2.
    stats.transferCompleted("2", 4000, 6000, kStart, kStart + 2 * kSecond, kStart + kPeriod + 2);
    const u64 now = kStart + kPeriod + 7 * kSecond;
    stats.report(now);
    EXPECT_FALSE(stats.changed());
    EXPECT_EQ(stats.lastReport(), now);

    const std::vector<TelemetryEntry> e = posted();
    ASSERT_EQ(e.size(), 4u + 3 * 2);
    for (const TelemetryEntry& entry : e)
        EXPECT_EQ(entry.time, kWall);
    EXPECT_EQ(e[0].eventId, TelemetryStats::kCountersEvent);
    // Queued, started, completed, failed, suspended.
    EXPECT_EQ(u64Fields(e[0]), (std::vector<u64>{2, 3, 1, 4, 5}));
    EXPECT_EQ(e[1].eventId, TelemetryStats::kTransferSizeEvent);
    // Total bytes, number of transfers, then the twelve classes. The empty transfer is in class 0,
    // and the one of 5 MiB in class 2, which begins at 4 MiB.
    EXPECT_EQ(u64Fields(e[1]), (std::vector<u64>{5 * kMiB, 2, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(e[2].eventId, TelemetryStats::kFileSizeEvent);
    // The 5 MiB file is in bin 6.
    EXPECT_EQ(u64Fields(e[2]), (std::vector<u64>{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(e[3].eventId, TelemetryStats::kCompletionsEvent);
    // The total, then origins 0 to 3.
    EXPECT_EQ(u64Fields(e[3]), (std::vector<u64>{1, 0, 0, 1, 0}));

    struct Expect {
        u32 event;
        u32 sinceStartMs, sinceEndMs;
        u64 count;
        float min, max, mean, variance;
    };
    // The first bucket began at kStart, 4 hours and 7 seconds before the report, which is 14407000
    // ms. It ended 7 seconds before it.
    const u32 oldMs = static_cast<u32>((kPeriod + 7 * kSecond) / 1000);
    // Oldest bucket first, three entries each. A statistic without samples is still posted, with
    // zeros for all its figures.
    const Expect expect[] = {
        {TelemetryStats::kRoundTripEvent, oldMs, 7000, 1, 30, 30, 30, 0},
        {TelemetryStats::kTransferRateEvent, oldMs, 7000, 0, 0, 0, 0, 0},
        {TelemetryStats::kSendRateEvent, oldMs, 7000, 0, 0, 0, 0, 0},
        {TelemetryStats::kRoundTripEvent, 7000, 0, 1, 50, 50, 50, 0},
        {TelemetryStats::kTransferRateEvent, 7000, 0, 1, 2000, 2000, 2000, 0},
        {TelemetryStats::kSendRateEvent, 7000, 0, 1, 3000, 3000, 3000, 0},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        const TelemetryEntry& entry = e[4 + i];
        const Expect& x = expect[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(entry.eventId, x.event);
        ASSERT_EQ(entry.fields.size(), 7u);
        // Two ages in milliseconds, the sample count, then minimum, maximum, mean and variance as
        // 32-bit floats.
        const u8 types[] = {vq::TelemetryU32, vq::TelemetryU32, vq::TelemetryU64,
                            vq::TelemetryF32, vq::TelemetryF32, vq::TelemetryF32,
                            vq::TelemetryF32};
        for (std::size_t f = 0; f < 7; ++f)
            EXPECT_EQ(entry.fields[f].type, types[f]) << f;
        EXPECT_EQ(entry.fields[0].value, x.sinceStartMs);
        EXPECT_EQ(entry.fields[1].value, x.sinceEndMs);
        EXPECT_EQ(entry.fields[2].value, x.count);
        EXPECT_EQ(entry.fields[3].asF32(), x.min);
        EXPECT_EQ(entry.fields[4].asF32(), x.max);
        EXPECT_EQ(entry.fields[5].asF32(), x.mean);
        EXPECT_EQ(entry.fields[6].asF32(), x.variance);
    }
}

TEST_F(TelemetryStatsTest, TheVarianceEntryIsTheSampleVariance) {
    TelemetryStats stats(1, kStart);
    for (double ms : {10.0, 20.0, 60.0})
        stats.sampleRoundTrip(ms, kStart);
    // report() does not wait for the interval; that check belongs to maybeReport(), so an entry
    // can be had at the very start time.
    stats.report(kStart);
    const std::vector<TelemetryEntry> e = posted();
    ASSERT_EQ(e.size(), 7u);
    EXPECT_EQ(e[4].fields[5].asF32(), 30.0f);
    EXPECT_EQ(e[4].fields[6].asF32(), 700.0f);   // ((-20)^2 + (-10)^2 + 30^2) / 2
}

TEST_F(TelemetryStatsTest, ReportsAreDueEvery900SecondsAndOnlyWhenChanged) {
    TelemetryStats stats(1, kStart);
    stats.transferStarted();
    // One microsecond early: nothing is posted, and the change stays marked for the next call.
    stats.maybeReport(kStart + 900 * kSecond - 1);
    EXPECT_TRUE(posted().empty());
    EXPECT_TRUE(stats.changed());
    stats.maybeReport(kStart + 900 * kSecond);
    // Four fixed entries and three for the single bucket.
    EXPECT_EQ(posted().size(), 7u);

    // Nothing new: the interval restarts but nothing is posted.
    stats.maybeReport(kStart + 1800 * kSecond);
    EXPECT_TRUE(posted().empty());
    EXPECT_EQ(stats.lastReport(), kStart + 1800 * kSecond);

    stats.transferFailed();
    stats.maybeReport(kStart + 1810 * kSecond);
    EXPECT_TRUE(posted().empty());
    // The interval counts from the last report time, 1800 seconds, even though that report posted
    // nothing. The next is therefore due at 2700, not 900 seconds after the failure.
    EXPECT_FALSE(stats.reportDue(kStart + 2700 * kSecond - 1));
    EXPECT_TRUE(stats.reportDue(kStart + 2700 * kSecond));
}

TEST_F(TelemetryStatsTest, ImmediatePublishingReportsEveryTenSeconds) {
    mManager.immediate = true;
    // The interval is looked up from the installed manager at each call, so the flag takes effect
    // without telling the TelemetryStats objects.
    EXPECT_EQ(TelemetryStats::reportInterval(), 10 * kSecond);
    TelemetryStats stats(1, kStart);
    stats.sessionStarted();
    stats.maybeReport(kStart + 10 * kSecond - 1);
    EXPECT_TRUE(posted().empty());
    stats.maybeReport(kStart + 10 * kSecond);
    EXPECT_EQ(posted().size(), 7u);
    // Without a manager the interval is the normal one.
    TelemetryManager::sManager = nullptr;
    EXPECT_EQ(TelemetryStats::reportInterval(), 900 * kSecond);
}

TEST_F(TelemetryStatsTest, WithoutAManagerAReportPostsNothingButClearsChanged) {
    TelemetryManager::sManager = nullptr;
    TelemetryStats stats(1, kStart);
    stats.transferStarted();
    stats.report(kStart + kSecond);
    EXPECT_FALSE(stats.changed());
    TelemetryManager::sManager = &mManager;
    // The earlier report cleared the mark although nobody received it, so this one finds nothing
    // new and posts nothing.
    stats.report(kStart + 2 * kSecond);
    EXPECT_TRUE(posted().empty());
}

TEST_F(TelemetryStatsTest, DestructionReportsAtTheCurrentTime) {
    {
        TelemetryStats stats(1, kStart);
        stats.sampleRoundTrip(5, kStart);
        // Moved before the scope closes. The final report uses the current clock, so the bucket's
        // start is 3 seconds, or 3000 ms, old.
        sMonotonic = kStart + 3 * kSecond;
    }
    const std::vector<TelemetryEntry> e = posted();
    ASSERT_EQ(e.size(), 7u);
    EXPECT_EQ(e[4].eventId, TelemetryStats::kRoundTripEvent);
    EXPECT_EQ(e[4].fields[0].value, 3000u);
    {
        TelemetryStats quiet(1, kStart);   // nothing recorded: nothing to say
    }
    EXPECT_TRUE(posted().empty());
}

TEST_F(TelemetryStatsTest, BucketAgesBeyondAU32OfMillisecondsSaturate) {
    // Buckets advance only with a sample, so a quiet engine's newest one can be months old.
    TelemetryStats stats(1, kStart);
    stats.sampleRoundTrip(1, kStart);
    // 60 days are 5184000000 ms, more than the 4294967295 a u32 can hold. Cut to 32 bits the age
    // would look like about 10 days, so it has to stop at the maximum.
    stats.report(kStart + 60ull * 86400 * kSecond);
    const std::vector<TelemetryEntry> e = posted();
    ASSERT_EQ(e.size(), 7u);
    EXPECT_EQ(e[4].fields[0].value, 0xFFFFFFFFu);
}

} // namespace

/*
 * Keeps one transfer engine's usage figures in memory and turns them into telemetry entries. The
 * recording methods raise counters, histogram bins and the newest bucket's statistics and mark the
 * figures changed through mChanged; report() posts a snapshot through TelemetryManager::sManager
 * and clears that mark. Callers pass the time in, and buckets advance only when a sample arrives,
 * in currentBucket(). A queued transfer is recorded as begin, adds, end, because its size is
 * summed in mSizeScratch before it can be put in a size class.
 */
#include "server/events/telemetry.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "arch/clock.h"

namespace vq {

TelemetryManager* TelemetryManager::sManager = nullptr;

// --- TelemetryStats -------------------------------------------------------------------------

namespace {

// Milliseconds between two monotonic times, 0 when `to` is earlier; a quiet engine's newest
// bucket may be older than the 49 days a u32 holds, so it saturates.
u32 millisBetween(u64 from, u64 to)
{
    // Tested before subtracting because the values are unsigned: a `to` one microsecond early
    // would wrap and come out as the saturated maximum.
    if (to <= from)
        return 0;
    const u64 ms = (to - from) / 1000;
    return ms > std::numeric_limits<u32>::max() ? std::numeric_limits<u32>::max()
                                                : static_cast<u32>(ms);
}

// As a standard string-to-int conversion reads it: leading blanks, an optional sign, digits,
// anything after them ignored. Not a number or out of range: -1.
int parseOrigin(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    // from_chars takes a minus sign but no plus, so a plus is stepped over here. The look at the
    // next character keeps "+-3" from being read as -3: the plus stays, parsing fails and the
    // result is -1.
    if (i < text.size() && text[i] == '+' && i + 1 < text.size() && text[i + 1] != '-')
        ++i;
    int value = 0;
    const std::from_chars_result r =
        std::from_chars(text.data() + i, text.data() + text.size(), value);
    return r.ec == std::errc() ? value : -1;
}

} // namespace

void TelemetryStats::Stat::add(double x)
{
    ++count;
    // The first sample sets the extremes itself; otherwise the initial zeros would stand as the
    // minimum of positive samples.
    if (count == 1) {
        mean = minimum = maximum = x;
        m2 = 0;
        return;
    }
    const double previous = mean;
    mean += (x - previous) / static_cast<double>(count);
    // Needs the mean from both before and after this sample. For 2, 4, 9 the mean goes 2, 3, 5 and
    // m2 goes 0, 2, 26, so the variance is 26 / 2 = 13.
    m2 += (x - mean) * (x - previous);
    minimum = std::min(minimum, x);
    maximum = std::max(maximum, x);
}

TelemetryStats::TelemetryStats(u64 key, u64 now) : mKey(key), mLastReport(now)
{
    // The ring starts with one open bucket and is never emptied, which is what lets
    // currentBucket() call back() unchecked.
    mBuckets.push_back(Bucket{now, now, {}, {}, {}});
}

// The last report goes through sManager, so the manager must still be alive, or sManager already
// null, when an engine's statistics are destroyed.
TelemetryStats::~TelemetryStats() { report(w4::monotonicMicros()); }

u32 TelemetryStats::transferSizeBin(u64 bytes)
{
    if (bytes < (1ull << 20))
        return 0;
    // 1 MiB has bit width 21 and lands in bin 1, 4 MiB has width 23 and lands in bin 2. 1 TiB,
    // width 41, reaches bin 11, where the minimum holds everything larger.
    return std::min<u32>(kBins - 1, 1 + (std::bit_width(bytes) - 21) / 2);
}

u32 TelemetryStats::fileSizeBin(u64 bytes)
{
    if (bytes == 0)
        return 0;
    if (bytes < 1024)
        return 1;
    // 1 KiB has bit width 11 and gives bin 2, 8 KiB has width 14 and gives bin 3, and 128 GiB,
    // width 38, gives the last bin, 11.
    return std::min<u32>(kBins - 1, 2 + (std::bit_width(bytes) - 11) / 3);
}

void TelemetryStats::beginQueuedTransfer()
{
    ++mCounters[TransfersQueued];
    mSizeScratch = 0;
    mChanged = true;
}

void TelemetryStats::addQueuedManifest(u64 totalSize) { mSizeScratch += totalSize; }

void TelemetryStats::addQueuedFile(u64 size)
{
    ++mFileCount;
    ++mFileBins[fileSizeBin(size)];
}

void TelemetryStats::addQueuedPathRecord()
{
    ++mFileCount;
    // Path records carry no size, so they share bin 0 with empty files.
    ++mFileBins[0];
}

void TelemetryStats::endQueuedTransfer()
{
    mBytesTotal += mSizeScratch;
    // Binned once per transfer, not per manifest: three manifests of 500 KiB count as one transfer
    // of 1500 KiB in bin 1, not as three in bin 0.
    ++mTransferBins[transferSizeBin(mSizeScratch)];
    mChanged = true;
}

void TelemetryStats::transferStarted() { bump(TransfersStarted); }

void TelemetryStats::transferCompleted(std::string_view origin, u64 totalBytes, u64 bytesSent,
                                       u64 startTime, u64 endTime, u64 now)
{
    bump(TransfersCompleted);
    countCompletedTransfer(origin);
    // A zero or negative duration would put an infinite or absurd rate into the bucket and
    // spoil its mean and variance for the rest of the period.
    if (endTime <= startTime)
        return;
    // Microseconds to seconds: 10,000,000 bytes in 2,500,000 microseconds is 2.5 s, a rate of
    // 4,000,000 bytes per second.
    const double seconds = static_cast<double>(endTime - startTime) / 1000000.0;
    Bucket& bucket = currentBucket(now);
    bucket.transferRate.add(static_cast<double>(totalBytes) / seconds);
    bucket.sendRate.add(static_cast<double>(bytesSent) / seconds);
}

void TelemetryStats::transferFailed() { bump(TransfersFailed); }

void TelemetryStats::transferSuspended() { bump(TransfersSuspended); }

void TelemetryStats::transferResumed()
{
    // The counter is unsigned, so an unmatched resumption would wrap it to a huge number.
    if (mCounters[TransfersSuspended] > 0)
        --mCounters[TransfersSuspended];
    mChanged = true;
}

void TelemetryStats::sampleRoundTrip(double ms, u64 now)
{
    currentBucket(now).roundTrip.add(ms);
    mChanged = true;
}

void TelemetryStats::countCompletedTransfer(std::string_view origin)
{
    ++mCompletions;
    const int o = parseOrigin(origin);
    // Both bounds are checked because o is an array index: "3" counts in slot 3, while "7", "-1"
    // and an empty origin count in slot 0.
    ++mCompletionsByOrigin[o >= 0 && o < static_cast<int>(kOrigins) ? o : 0];
    mChanged = true;
}

TelemetryStats::Bucket& TelemetryStats::currentBucket(u64 now)
{
    const u64 start = mBuckets.back().start;
    if (now <= start || now - start <= kBucketMicros)
        return mBuckets.back();
    // Buckets to add so that the newest began at most one period before now. Past a full ring
    // only the last kBuckets of them survive, so skip the rest.
    const u64 periods = (now - start - 1) / kBucketMicros;
    // With now 10.5 periods after start, periods is 10 and next begins at start + 7 periods, so
    // the loop adds buckets starting at 8, 9 and 10. The old newest bucket gets a late end, but
    // these three pushes drop it from the ring.
    u64 next = start + (periods > kBuckets ? periods - kBuckets : 0) * kBucketMicros;
    for (u64 i = std::min<u64>(periods, kBuckets); i > 0; --i) {
        next += kBucketMicros;
        mBuckets.back().end = next;
        mBuckets.push_back(Bucket{next, next, {}, {}, {}});
    }
    return mBuckets.back();
}

u64 TelemetryStats::reportInterval()
{
    const TelemetryManager* manager = TelemetryManager::sManager;
    return manager && manager->immediate.load(std::memory_order_relaxed) ? kImmediateReportMicros
                                                                         : kReportMicros;
}

void TelemetryStats::report(u64 now)
{
    // Set even when nothing is posted, so an idle engine waits a full interval before it is looked
    // at again.
    mLastReport = now;
    if (!mChanged)
        return;
    mChanged = false;
    TelemetryManager* manager = TelemetryManager::sManager;
    if (!manager)
        return;

    // Read once so that the entries of one report carry the same time.
    const u64 wallNow = w4::wallClockMicros();
    auto post = [&](u32 eventId, std::vector<TelemetryField> fields) {
        manager->postEntry(TelemetryEntry{wallNow, eventId, std::move(fields)});
    };
    auto u64s = [](std::vector<TelemetryField>& fields, const u64* values, u32 n) {
        for (u32 i = 0; i < n; ++i)
            fields.push_back(TelemetryField::ofU64(values[i]));
    };

    std::vector<TelemetryField> fields;
    u64s(fields, mCounters, kCounters);
    post(kCountersEvent, std::move(fields));

    fields = {TelemetryField::ofU64(mBytesTotal), TelemetryField::ofU64(mCounters[0])};
    u64s(fields, mTransferBins, kBins);
    post(kTransferSizeEvent, std::move(fields));

    fields = {TelemetryField::ofU64(mFileCount)};
    u64s(fields, mFileBins, kBins);
    post(kFileSizeEvent, std::move(fields));

    fields = {TelemetryField::ofU64(mCompletions)};
    u64s(fields, mCompletionsByOrigin, kOrigins);
    post(kCompletionsEvent, std::move(fields));

    for (std::size_t b = 0; b < mBuckets.size(); ++b) {
        const Bucket& bucket = mBuckets[b];
        const bool newest = b + 1 == mBuckets.size();
        const u32 sinceStart = millisBetween(bucket.start, now);
        // The newest bucket is still open and its end equals its start, so an age computed from it
        // would claim that it closed long ago; 0 means it reaches up to now.
        const u32 sinceEnd = newest ? 0 : millisBetween(bucket.end, now);
        auto statEntry = [&](u32 eventId, const Stat& s) {
            post(eventId, {TelemetryField::ofU32(sinceStart), TelemetryField::ofU32(sinceEnd),
                           TelemetryField::ofU64(s.count),
                           TelemetryField::ofF32(static_cast<float>(s.minimum)),
                           TelemetryField::ofF32(static_cast<float>(s.maximum)),
                           TelemetryField::ofF32(static_cast<float>(s.mean)),
                           TelemetryField::ofF32(static_cast<float>(s.variance()))});
        };
        statEntry(kRoundTripEvent, bucket.roundTrip);
        statEntry(kTransferRateEvent, bucket.transferRate);
        statEntry(kSendRateEvent, bucket.sendRate);
    }
}

} // namespace vq

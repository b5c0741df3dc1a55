// What telemetry producers see: the entry and field types, vq::TelemetryManager (the sink they
// post to through sManager) and vq::TelemetryStats, the usage figures of one transfer engine,
// which it reports through the manager.
#pragma once

#include <atomic>
#include <bit>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "arch/types.h"
#include "server/net/id.h"

namespace vq {

// Type codes of a field. Producers give numbers with 1 to 11 and text with TextField; packing
// narrows text to 12, 13 or 14 where it fits.
enum TelemetryFieldType : u8 {
    TelemetryNone = 0,
    TelemetryBool = 1,
    TelemetryI8 = 2,
    TelemetryU8 = 3,
    TelemetryI16 = 4,
    TelemetryU16 = 5,
    TelemetryI32 = 6,
    TelemetryU32 = 7,
    TelemetryI64 = 8,
    TelemetryU64 = 9,
    TelemetryF32 = 10,
    TelemetryF64 = 11,
    TelemetryEmptyText = 12,
    TelemetryAsciiText = 13,
    TelemetryShortText = 14,
    TelemetryText = 15,
};

// One value: its type and 8 bytes (a float keeps its bits in the low 32), or a text.
struct TelemetryField {
    u8 type = TelemetryNone;
    u64 value = 0;
    std::string text;

    static TelemetryField ofU32(u32 v) { return {TelemetryU32, v, {}}; }
    static TelemetryField ofU64(u64 v) { return {TelemetryU64, v, {}}; }
    static TelemetryField ofF32(float v) { return {TelemetryF32, std::bit_cast<u32>(v), {}}; }
    static TelemetryField ofText(std::string v) { return {TelemetryText, 0, std::move(v)}; }
    float asF32() const { return std::bit_cast<float>(static_cast<u32>(value)); }
};

// One event to report: when it was made (wall-clock microseconds), what it reports, values.
struct TelemetryEntry {
    u64 time = 0;
    u32 eventId = 0;
    std::vector<TelemetryField> fields;
};

// Where producers post entries: the process-wide telemetry manager as the engines see it. The
// manager itself (its thread, packing and connection) sits above the API client, which the
// engines must not reach, so they know only this interface.
//
// Created and destroyed by the server command on the main thread; sManager is read by
// producers on any thread, postEntry may be called from any thread and only queues.
class TelemetryManager {
public:
    static constexpr u32 kServerUidBytes = ServerUidBytes;

    // The process-wide manager; null when telemetry is disabled.
    static TelemetryManager* sManager;

    virtual ~TelemetryManager() = default;
    TelemetryManager(const TelemetryManager&) = delete;
    TelemetryManager& operator=(const TelemetryManager&) = delete;

    // False when already running.
    [[nodiscard]] virtual bool start(const u8 serverUid[kServerUidBytes]) = 0;
    // False when not running.
    [[nodiscard]] virtual bool stop() = 0;
    // Any thread; never blocks for long and never fails.
    virtual void postEntry(TelemetryEntry&& entry) = 0;

    // Every entry in a packet of its own, statistics every 10 s instead of 900 s.
    std::atomic<bool> immediate{false};

protected:
    TelemetryManager() = default;
};

// The usage figures of one transfer engine: transfer and session counts, histograms of
// transfer and file sizes, completions by origin, and count, mean, variance, minimum and
// maximum of round-trip times and transfer rates in 4-hour buckets (the last 3 kept).
// Everything is cumulative from construction; a report is a snapshot of it, posted only when
// something changed since the previous one.
//
// Times are monotonic microseconds. Threading: no lock; only the owning engine's thread (and
// its destructor after that thread ended) touches an instance. Recording allocates nothing;
// a report allocates its entries (at most 13).
class TelemetryStats {
public:
    static constexpr u32 kBins = 12;
    static constexpr u32 kCounters = 5;
    static constexpr u32 kOrigins = 4;
    static constexpr u32 kBuckets = 3;
    static constexpr u64 kBucketMicros = 14400000000ull;
    static constexpr u64 kReportMicros = 900000000ull;
    static constexpr u64 kImmediateReportMicros = 10000000ull;

    static constexpr u32 kCountersEvent = 0xF9790E9C;
    static constexpr u32 kTransferSizeEvent = 0x83A8F9F8;
    static constexpr u32 kFileSizeEvent = 0x54914761;
    static constexpr u32 kCompletionsEvent = 0x76D3BE74;
    static constexpr u32 kRoundTripEvent = 0xFC122D28;
    static constexpr u32 kTransferRateEvent = 0xF7FE9049;
    static constexpr u32 kSendRateEvent = 0xE9B3C862;

    // Counter slots. The sender counts transfers in all five; the receiver counts its sessions
    // in 1 to 3.
    enum Counter : u32 {
        TransfersQueued = 0,
        TransfersStarted = 1,
        TransfersCompleted = 2,
        TransfersFailed = 3,
        TransfersSuspended = 4,   // currently suspended: up on suspension, down on resumption
        SessionsStarted = 1,
        SessionsCompleted = 2,
        SessionsRemoved = 3,
    };

    // Running statistics of one quantity, by Welford's method.
    struct Stat {
        double mean = 0;
        double m2 = 0;   // sum of squared deviations from the mean
        double minimum = 0;
        double maximum = 0;
        u64 count = 0;

        void add(double x);
        // The sample variance; 0 below two samples.
        double variance() const { return count < 2 ? 0 : m2 / static_cast<double>(count - 1); }
    };

    struct Bucket {
        u64 start = 0;
        u64 end = 0;   // the next bucket's start; equal to start while this is the newest
        Stat roundTrip;      // milliseconds
        Stat transferRate;   // total size / duration, bytes per second
        Stat sendRate;       // bytes sent / duration, bytes per second
    };

    // `key` names the engine (the hash of its address text); it is not reported.
    TelemetryStats(u64 key, u64 now);
    // Reports once more.
    ~TelemetryStats();
    TelemetryStats(const TelemetryStats&) = delete;
    TelemetryStats& operator=(const TelemetryStats&) = delete;

    // Transfer-size class: below 1 MiB, then one class per factor 4 up to 1 TiB and above.
    static u32 transferSizeBin(u64 bytes);
    // File-size class: 0, below 1 KiB, then one class per factor 8 up to 128 GiB and above.
    static u32 fileSizeBin(u64 bytes);

    // A transfer scheduled for the first time: begin, then each manifest's total size, each of
    // its files and each entry of its second path list, then end.
    void beginQueuedTransfer();
    void addQueuedManifest(u64 totalSize);
    void addQueuedFile(u64 size);
    void addQueuedPathRecord();
    void endQueuedTransfer();

    void transferStarted();
    // `origin` is the transfer's "transferOrigin" user data, empty without it. Rates are
    // sampled from the duration endTime - startTime; a transfer without a positive duration
    // adds no rate sample.
    void transferCompleted(std::string_view origin, u64 totalBytes, u64 bytesSent,
                           u64 startTime, u64 endTime, u64 now);
    void transferFailed();
    void transferSuspended();
    // Never below zero: a transfer may have been suspended before this engine counted.
    void transferResumed();
    void sessionStarted() { bump(SessionsStarted); }
    void sessionCompleted() { bump(SessionsCompleted); }
    void sessionRemoved() { bump(SessionsRemoved); }
    void sampleRoundTrip(double ms, u64 now);
    // Completions and completions by origin (the origin read as a decimal integer; anything
    // else, or outside 0 to 3, is origin 0).
    void countCompletedTransfer(std::string_view origin);
    void markChanged() { mChanged = true; }

    // The newest bucket, after adding those that began since (4 hours each).
    Bucket& currentBucket(u64 now);

    // 10 s when the manager publishes immediately, else 900 s.
    static u64 reportInterval();
    bool reportDue(u64 now) const {
        return now >= mLastReport && now - mLastReport >= reportInterval();
    }
    void maybeReport(u64 now) {
        if (reportDue(now))
            report(now);
    }
    // Posts the entries when something changed, and clears changed; the next interval starts.
    void report(u64 now);

    u64 key() const { return mKey; }
    u64 lastReport() const { return mLastReport; }
    bool changed() const { return mChanged; }
    u64 counter(u32 i) const { return mCounters[i]; }
    u64 bytesTotal() const { return mBytesTotal; }
    u64 transferBin(u32 i) const { return mTransferBins[i]; }
    u64 fileCount() const { return mFileCount; }
    u64 fileBin(u32 i) const { return mFileBins[i]; }
    u64 completions() const { return mCompletions; }
    u64 completionsByOrigin(u32 i) const { return mCompletionsByOrigin[i]; }
    const boost::circular_buffer<Bucket>& buckets() const { return mBuckets; }

private:
    void bump(u32 counter) {
        ++mCounters[counter];
        mChanged = true;
    }

    u64 mKey;
    u64 mLastReport;
    bool mChanged = false;
    u64 mSizeScratch = 0;
    u64 mBytesTotal = 0;
    u64 mTransferBins[kBins] = {};
    u64 mFileCount = 0;
    u64 mFileBins[kBins] = {};
    u64 mCompletions = 0;
    u64 mCompletionsByOrigin[kOrigins] = {};
    u64 mCounters[kCounters] = {};
    boost::circular_buffer<Bucket> mBuckets{kBuckets};
};

} // namespace vq

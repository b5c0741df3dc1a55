// The receiver's range path over 50 million blocks: each arriving block goes into the pending
// list with addBlockRange(b, b); the pending list is merged into the tracker with addRanges and
// cleared when it holds 20,000 ranges, and at each ack (modelled once per 4.9 million blocks,
// a second at the line rate below).
//   - InOrder: every block once, ascending (the append path; the pending list stays one range).
//   - Loss1Percent: a fixed pseudo-random 1 % of the blocks is missing on the first pass and
//     arrives again 1 million blocks later, so merges meet ranges behind the tracker's tail
//     (the rebuild path) while about 10,000 gaps are open.
// Beside each, the reference pushes the same block numbers in the same order into a vector
// cleared at 20,000 entries. Counters: blocks_per_s and ref_blocks_per_s (first arrivals and
// resends both count as blocks), vs_line_rate = blocks_per_s / 4.9 million (10 Gbit/s of
// 256-byte blocks), ref_ratio = range path time / reference time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "server/net/block.h"

namespace {

constexpr u32 kBlocks = 50000000;
constexpr u32 kResendDistance = 1000000;
constexpr size_t kPendingLimit = 20000;
constexpr u32 kAckBlocks = 4900000;
constexpr double kLineRate = 4.9e6;

// About 1 % of the blocks, spread without a period.
inline bool lostOnFirstPass(u32 b) { return (static_cast<u32>(b * 2654435761u) >> 16) % 100 == 0; }

// Calls deliver(b) for every arrival in order: first passes, with the lost blocks again
// kResendDistance blocks later when `loss` is set.
template <typename Deliver>
void arrivals(bool loss, Deliver deliver) {
    const u32 end = loss ? kBlocks + kResendDistance : kBlocks;
    for (u32 p = 0; p < end; ++p) {
        if (p < kBlocks && !(loss && lostOnFirstPass(p)))
            deliver(p);
        if (loss && p >= kResendDistance && p - kResendDistance < kBlocks &&
            lostOnFirstPass(p - kResendDistance))
            deliver(p - kResendDistance);
    }
}

void rangePath(benchmark::State& state, bool loss) {
    using Clock = std::chrono::steady_clock;
    Clock::duration rangeTime{}, refTime{};
    u64 delivered = 0;
    for (auto _ : state) {
        vq::BlockRangeList pending;
        vq::BlockRangeTracker tracker;
        u32 sinceAck = 0;
        const auto t0 = Clock::now();
        arrivals(loss, [&](u32 b) {
            vq::addBlockRange(pending, b, b);
            if (pending.size() >= kPendingLimit || ++sinceAck == kAckBlocks) {
                tracker.addRanges(pending);
                pending.clear();
                sinceAck = 0;
            }
        });
        tracker.addRanges(pending);
        pending.clear();
        const auto t1 = Clock::now();
        if (tracker.entries().size() != 1 || tracker.entries()[0].range.endBlock != kBlocks - 1)
            state.SkipWithError("the tracker does not hold every block");

        std::vector<u32> ref;
        u64 count = 0;
        const auto t2 = Clock::now();
        arrivals(loss, [&](u32 b) {
            ref.push_back(b);
            if (ref.size() >= kPendingLimit) {
                benchmark::DoNotOptimize(ref.data());
                ref.clear();
            }
            ++count;
        });
        benchmark::DoNotOptimize(ref.data());
        const auto t3 = Clock::now();
        rangeTime += t1 - t0;
        refTime += t3 - t2;
        delivered += count;
    }
    const double blocks = static_cast<double>(delivered);
    const double rangeSeconds = std::chrono::duration<double>(rangeTime).count();
    const double refSeconds = std::chrono::duration<double>(refTime).count();
    state.counters["blocks_per_s"] = blocks / rangeSeconds;
    state.counters["ref_blocks_per_s"] = blocks / refSeconds;
    state.counters["vs_line_rate"] = blocks / rangeSeconds / kLineRate;
    state.counters["ref_ratio"] = rangeSeconds / refSeconds;
}

void BM_RangePath_InOrder(benchmark::State& state) { rangePath(state, false); }
void BM_RangePath_Loss1Percent(benchmark::State& state) { rangePath(state, true); }

BENCHMARK(BM_RangePath_InOrder)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RangePath_Loss1Percent)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

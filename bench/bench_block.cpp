// Block checksums, each beside a reference timed in the same loop so that the ratio holds on a
// loaded machine:
//   - the four 256-byte entries of a datagram: the batch against the former way, a Crypto++
//     CRC32C object per block (ratio = former / batch; aim: at least 5), and against four bare
//     crc32 streams inline (what the call and the entry handling cost);
//   - 1 MiB: crc32c, and the batch over its 256-byte blocks, against a plain 8-byte crc32
//     instruction loop (ratio = routine / loop; aim: at most 1.3).
// Counters ref_ns and new_ns are per call; the line's own time is for one round of both.
#include <benchmark/benchmark.h>

#include <cryptopp/crc.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "server/net/block.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

std::vector<u8> randomData(size_t size) {
    std::mt19937 rng(42);
    std::vector<u8> v(size);
    for (auto& b : v)
        b = static_cast<u8>(rng());
    return v;
}

// The former blockChecksum, kept as the reference.
u32 cryptoppBlockChecksum(u32 blockNumber, const u8* data, u32 length) {
    u8 number[4] = {static_cast<u8>(blockNumber), static_cast<u8>(blockNumber >> 8),
                    static_cast<u8>(blockNumber >> 16), static_cast<u8>(blockNumber >> 24)};
    CryptoPP::CRC32C crc;
    crc.Update(number, sizeof number);
    crc.Update(data, length);
    CryptoPP::byte digest[CryptoPP::CRC32C::DIGESTSIZE];
    crc.Final(digest);
    return static_cast<u32>(digest[0]) | (static_cast<u32>(digest[1]) << 8) |
           (static_cast<u32>(digest[2]) << 16) | (static_cast<u32>(digest[3]) << 24);
}

#if defined(__x86_64__)
[[gnu::target("sse4.2")]] u32 plainCrc32Loop(const u8* p, size_t n) {
    u64 c = 0xFFFFFFFFu;
    for (; n >= 8; n -= 8, p += 8) {
        u64 word;
        std::memcpy(&word, p, 8);
        c = _mm_crc32_u64(c, word);
    }
    return ~static_cast<u32>(c);
}
#endif

// Times `reps` calls of the reference, then `reps` of the new routine, per iteration.
template <typename Ref, typename New>
void compare(benchmark::State& state, int reps, Ref ref, New fresh) {
    using Clock = std::chrono::steady_clock;
    Clock::duration refTime{}, newTime{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < reps; ++i)
            ref();
        const auto t1 = Clock::now();
        for (int i = 0; i < reps; ++i)
            fresh();
        refTime += t1 - t0;
        newTime += Clock::now() - t1;
    }
    const double calls = static_cast<double>(state.iterations()) * reps;
    state.counters["ref_ns"] = std::chrono::duration<double, std::nano>(refTime).count() / calls;
    state.counters["new_ns"] = std::chrono::duration<double, std::nano>(newTime).count() / calls;
    state.counters["ratio"] = static_cast<double>(refTime.count()) / static_cast<double>(newTime.count());
}

void BM_DatagramFourEntries_CryptoppVsBatch(benchmark::State& state) {
    const std::vector<u8> data = randomData(4 * 256);
    vq::BlockChecksumEntry entries[4];
    for (u32 i = 0; i < 4; ++i)
        entries[i] = {1000 + i, data.data() + 256 * i, 256};
    u32 values[4];
    compare(
        state, 1000,
        [&] {
            for (u32 i = 0; i < 4; ++i)
                values[i] = cryptoppBlockChecksum(entries[i].blockNumber, entries[i].data, 256);
            benchmark::DoNotOptimize(values);
        },
        [&] {
            vq::blockChecksums(entries, 4, values);
            benchmark::DoNotOptimize(values);
        });
    state.SetLabel("ratio = Crypto++ per block / batch, aim >= 5");
}
BENCHMARK(BM_DatagramFourEntries_CryptoppVsBatch);

#if defined(__x86_64__)
// The bare primitive: four crc32 streams over the four blocks, inline, nothing around them.
[[gnu::target("sse4.2")]] void rawFourStreams(const u8* data, u32* values) {
    u64 c0 = _mm_crc32_u32(0xFFFFFFFFu, 1000), c1 = _mm_crc32_u32(0xFFFFFFFFu, 1001);
    u64 c2 = _mm_crc32_u32(0xFFFFFFFFu, 1002), c3 = _mm_crc32_u32(0xFFFFFFFFu, 1003);
    for (u32 at = 0; at < 256; at += 8) {
        u64 w0, w1, w2, w3;
        std::memcpy(&w0, data + at, 8);
        std::memcpy(&w1, data + 256 + at, 8);
        std::memcpy(&w2, data + 512 + at, 8);
        std::memcpy(&w3, data + 768 + at, 8);
        c0 = _mm_crc32_u64(c0, w0);
        c1 = _mm_crc32_u64(c1, w1);
        c2 = _mm_crc32_u64(c2, w2);
        c3 = _mm_crc32_u64(c3, w3);
    }
    values[0] = ~static_cast<u32>(c0);
    values[1] = ~static_cast<u32>(c1);
    values[2] = ~static_cast<u32>(c2);
    values[3] = ~static_cast<u32>(c3);
}

// What the batch costs over the bare instruction streams (ratio close to 1 is the aim).
void BM_DatagramFourEntries_RawStreamsVsBatch(benchmark::State& state) {
    if (!__builtin_cpu_supports("sse4.2")) {
        state.SkipWithError("no SSE4.2");
        return;
    }
    const std::vector<u8> data = randomData(4 * 256);
    vq::BlockChecksumEntry entries[4];
    for (u32 i = 0; i < 4; ++i)
        entries[i] = {1000 + i, data.data() + 256 * i, 256};
    u32 raw[4], values[4];
    rawFourStreams(data.data(), raw);
    vq::blockChecksums(entries, 4, values);
    if (std::memcmp(raw, values, sizeof raw) != 0) {
        state.SkipWithError("the bare streams disagree with the batch");
        return;
    }
    compare(
        state, 1000,
        [&] {
            benchmark::DoNotOptimize(data.data());
            rawFourStreams(data.data(), values);
            benchmark::DoNotOptimize(values);
        },
        [&] {
            vq::blockChecksums(entries, 4, values);
            benchmark::DoNotOptimize(values);
        });
    state.SetLabel("ratio = bare streams / batch");
}
BENCHMARK(BM_DatagramFourEntries_RawStreamsVsBatch);
#endif

// The same four entries one call each, for what the batch adds over blockChecksum.
void BM_DatagramFourEntries_CryptoppVsSingle(benchmark::State& state) {
    const std::vector<u8> data = randomData(4 * 256);
    u32 values[4];
    compare(
        state, 1000,
        [&] {
            for (u32 i = 0; i < 4; ++i)
                values[i] = cryptoppBlockChecksum(1000 + i, data.data() + 256 * i, 256);
            benchmark::DoNotOptimize(values);
        },
        [&] {
            for (u32 i = 0; i < 4; ++i)
                values[i] = vq::blockChecksum(1000 + i, data.data() + 256 * i, 256);
            benchmark::DoNotOptimize(values);
        });
    state.SetLabel("ratio = Crypto++ per block / blockChecksum per block");
}
BENCHMARK(BM_DatagramFourEntries_CryptoppVsSingle);

#if defined(__x86_64__)
void BM_OneMiB_PlainLoopVsCrc32c(benchmark::State& state) {
    if (!__builtin_cpu_supports("sse4.2")) {
        state.SkipWithError("no SSE4.2");
        return;
    }
    const std::vector<u8> data = randomData(1 << 20);
    compare(
        state, 4,
        [&] { benchmark::DoNotOptimize(plainCrc32Loop(data.data(), data.size())); },
        [&] { benchmark::DoNotOptimize(vq::crc32c(data.data(), data.size())); });
    state.SetLabel("ratio = plain loop / crc32c, aim >= 1/1.3 = 0.77");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * 2 * (1 << 20));
}
BENCHMARK(BM_OneMiB_PlainLoopVsCrc32c)->Unit(benchmark::kMicrosecond);

// The transfer path over 1 MiB: its 4096 blocks, four to a batch as a datagram carries them.
void BM_OneMiB_PlainLoopVsBatchOfBlocks(benchmark::State& state) {
    if (!__builtin_cpu_supports("sse4.2")) {
        state.SkipWithError("no SSE4.2");
        return;
    }
    const std::vector<u8> data = randomData(1 << 20);
    std::vector<vq::BlockChecksumEntry> entries(data.size() / 256);
    for (u32 i = 0; i < entries.size(); ++i)
        entries[i] = {i, data.data() + 256 * i, 256};
    u32 values[4];
    compare(
        state, 4,
        [&] { benchmark::DoNotOptimize(plainCrc32Loop(data.data(), data.size())); },
        [&] {
            for (size_t i = 0; i < entries.size(); i += 4) {
                vq::blockChecksums(entries.data() + i, 4, values);
                benchmark::DoNotOptimize(values);
            }
        });
    state.SetLabel("ratio = plain loop / batches of four blocks");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * 2 * (1 << 20));
}
BENCHMARK(BM_OneMiB_PlainLoopVsBatchOfBlocks)->Unit(benchmark::kMicrosecond);
#endif

// The transfer path one block at a time: fold every block of a 1 MiB stretch into its slot.
void BM_AccumulateBlockChecksum(benchmark::State& state) {
    const u32 blockSize = static_cast<u32>(state.range(0));
    std::vector<u8> data = randomData(1 << 20);
    const u32 blocks = static_cast<u32>(data.size() / blockSize);
    vq::BlockChecksum slot;
    for (auto _ : state) {
        for (u32 b = 0; b < blocks; ++b)
            vq::accumulateBlockChecksum(slot, b, data.data() + b * blockSize, blockSize);
        benchmark::DoNotOptimize(slot);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blocks * blockSize);
}
BENCHMARK(BM_AccumulateBlockChecksum)->Arg(256)->Arg(4096);

// The portable table routine, for comparison with the figures above.
void BM_Crc32cTable(benchmark::State& state) {
    std::vector<u8> data = randomData(static_cast<size_t>(state.range(0)));
    const vq::Crc32cRoutines& table = vq::crc32cTableRoutines();
    for (auto _ : state) {
        u32 crc = 0xFFFFFFFF;
        table.update(data.data(), data.size(), crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32cTable)->Arg(256)->Arg(64 << 10);

} // namespace

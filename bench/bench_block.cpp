// Block checksum throughput in bytes per second, to set against the CRC-32C instruction's
// several GB/s per core.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "server/net/block.h"

namespace {

std::vector<u8> randomData(size_t size) {
    std::mt19937 rng(42);
    std::vector<u8> v(size);
    for (auto& b : v)
        b = static_cast<u8>(rng());
    return v;
}

// The transfer path: fold every 256-byte block of a 1 MiB stretch into its slot.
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

// Crypto++'s CRC-32C over large buffers (the instruction where the processor has it).
void BM_Crc32cCryptopp(benchmark::State& state) {
    std::vector<u8> data = randomData(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(vq::crc32c(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32cCryptopp)->Arg(256)->Arg(64 << 10);

// The portable table routine, for comparison.
void BM_Crc32cTable(benchmark::State& state) {
    std::vector<u8> data = randomData(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        u32 crc = 0xFFFFFFFF;
        vq::crc32cUpdate(data.data(), data.size(), crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32cTable)->Arg(256)->Arg(64 << 10);

} // namespace

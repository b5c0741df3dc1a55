#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "arch/memory.h"
#include "arch/types.h"

namespace {

u64 residentBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long long size = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%llu %llu", &size, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * u64(::sysconf(_SC_PAGESIZE));
}

// Blocks freed in the middle of the heap stay resident until the heap is told to let them go.
TEST(ReleaseFreeMemory, FreedBlocksBelowALiveOneLeaveTheProcess)
{
    constexpr size_t kBlock = 1 << 20;
    constexpr int kBlocks = 64;
    // Once a block of this size was freed, the heap serves the next ones itself, not by mmap.
    char* first = new char[kBlock];
    asm volatile("" : : "r"(first) : "memory");  // not to be elided with its delete
    delete[] first;
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < kBlocks; ++i) {
        blocks.emplace_back(new char[kBlock]);
        std::memset(blocks.back().get(), i + 1, kBlock);
    }
    // Keeps the top of the heap in use, so that freeing cannot simply shrink it.
    std::unique_ptr<char[]> pin(new char[64]);
    blocks.clear();
    const u64 before = residentBytes();
    w4::releaseFreeMemory();
    const u64 after = residentBytes();
    EXPECT_GE(before, after + 8 * u64(kBlock)) << before << " -> " << after;
}

} // namespace

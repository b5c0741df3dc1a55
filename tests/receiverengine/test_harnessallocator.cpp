// The counting allocator of the harness programs, included here as they include it: every
// form of operator new counts one allocation on a counted thread and none on a thread inside
// an UncountedScope, and delete counts nothing.
#include <gtest/gtest.h>

#include <new>
#include <thread>

#include "tests/support/countingallocator.h"

namespace {

struct alignas(64) Wide {
    char bytes[64];
};

// Every allocating form once, and a delete of each.
u64 allocateEveryForm() {
    const u64 before = qvtest::allocationCount();
    delete new int(1);
    delete[] new int[3];
    delete new (std::nothrow) int(2);
    delete[] new (std::nothrow) int[3];
    delete new Wide;
    delete[] new Wide[2];
    delete new (std::nothrow) Wide;
    delete[] new (std::nothrow) Wide[2];
    ::operator delete(::operator new(16, std::align_val_t(128)), std::align_val_t(128));
    return qvtest::allocationCount() - before;
}

TEST(CountingAllocator, CountsEveryFormOfNewOnCountedThreads) {
    if (!qvtest::countingAllocatorActive())
        GTEST_SKIP() << "a sanitizer keeps its own allocator";
    EXPECT_EQ(allocateEveryForm(), 9u);
}

TEST(CountingAllocator, UncountedScopeLeavesOutOnlyItsOwnThread) {
    if (!qvtest::countingAllocatorActive())
        GTEST_SKIP() << "a sanitizer keeps its own allocator";
    const qvtest::UncountedScope harness;
    EXPECT_EQ(allocateEveryForm(), 0u);
    u64 counted = 0;
    std::thread engine([&] { counted = allocateEveryForm(); });
    engine.join();
    EXPECT_EQ(counted, 9u);
    {
        const qvtest::UncountedScope nested;
    }
    EXPECT_EQ(allocateEveryForm(), 0u) << "a nested scope ended the outer one";
}

} // namespace

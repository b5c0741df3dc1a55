// Counts this process's heap allocations (malloc and its relatives, so operator new too)
// while counting is on, to back the "allocates nothing per packet" claims of the hot paths.
//
// The header defines the process's malloc: include it from exactly one file of a test program.
// A sanitizer brings its own allocator, so there QV_COUNT_ALLOCATIONS is 0 and the tests that
// count skip themselves.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_COUNT_ALLOCATIONS 0

#include "arch/types.h"

// Benchmarks that report allocations still build; they report none.
namespace qvtest {
inline void startCountingAllocations() {}
inline u64 stopCountingAllocations() { return 0; }
} // namespace qvtest
#else
#define QV_COUNT_ALLOCATIONS 1

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include <atomic>

#include "arch/types.h"

namespace qvtest {

namespace allocation_detail {
inline std::atomic<bool> counting{false};
inline std::atomic<u64> count{0};
inline void note() {
    if (counting.load(std::memory_order_relaxed))
        count.fetch_add(1, std::memory_order_relaxed);
}
} // namespace allocation_detail

// Starts counting from zero.
inline void startCountingAllocations() {
    allocation_detail::count = 0;
    allocation_detail::counting = true;
}
// Stops counting; the allocations made since the start.
inline u64 stopCountingAllocations() {
    allocation_detail::counting = false;
    return allocation_detail::count.load();
}

// One allocation made on purpose while counting is on gives exactly 1: the counter works.
inline u64 countOneProbeAllocation() {
    startCountingAllocations();
    void* volatile probe = std::malloc(16);
    const u64 n = stopCountingAllocations();
    std::free(probe);
    return n;
}

} // namespace qvtest

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* malloc(size_t n) {
    qvtest::allocation_detail::note();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
    qvtest::allocation_detail::note();
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
    qvtest::allocation_detail::note();
    return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
    qvtest::allocation_detail::note();
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
    qvtest::allocation_detail::note();
    return __libc_memalign(a, n);
}
int posix_memalign(void** p, size_t a, size_t n) {
    qvtest::allocation_detail::note();
    *p = __libc_memalign(a, n);
    return *p ? 0 : ENOMEM;
}
}
#endif

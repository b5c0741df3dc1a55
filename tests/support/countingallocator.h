// Replaces the global operator new and delete (every form) of a program with versions that
// count the allocations they make, so a harness program can report how many allocations the
// engines make per datagram between two points of a run.
//
// The header defines the replacement operators: include it from exactly one file of a program
// (the tools qv_send and qv_recv), never from a test or a library. The count is process-wide
// and only grows (relaxed, one atomic add per allocation); a thread that runs harness work
// (status files, polling) shuts itself out with UncountedScope so that only the engines'
// threads are counted. Under a sanitizer the sanitizer's allocator stays in place:
// countingAllocatorActive() is false there and the count stays 0.
#pragma once

#include <cstddef>

#include "arch/types.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_COUNTING_ALLOCATOR 0
#else
#define QV_COUNTING_ALLOCATOR 1
#endif

#if QV_COUNTING_ALLOCATOR
#include <atomic>
#include <cstdlib>
#include <new>
#endif

namespace qvtest {

#if QV_COUNTING_ALLOCATOR

namespace counting_detail {
inline std::atomic<u64> allocations{0};
// Harness work on this thread is not counted.
inline thread_local bool uncounted = false;

inline void note() {
    if (!uncounted)
        allocations.fetch_add(1, std::memory_order_relaxed);
}

inline void* allocate(std::size_t n) {
    note();
    return std::malloc(n == 0 ? 1 : n);
}

inline void* allocateAligned(std::size_t n, std::align_val_t alignment) {
    note();
    std::size_t a = static_cast<std::size_t>(alignment);
    if (a < sizeof(void*))
        a = sizeof(void*);
    void* p = nullptr;
    return ::posix_memalign(&p, a, n == 0 ? 1 : n) == 0 ? p : nullptr;
}

// Out of line, so the compiler does not pair a delete with the malloc behind its new.
[[gnu::noinline]] inline void release(void* p) noexcept { std::free(p); }
} // namespace counting_detail

constexpr bool countingAllocatorActive() { return true; }
// Allocations counted since the process started.
inline u64 allocationCount() {
    return counting_detail::allocations.load(std::memory_order_relaxed);
}

// While it lives, the calling thread's allocations are not counted.
class UncountedScope {
public:
    UncountedScope() : mWas(counting_detail::uncounted) { counting_detail::uncounted = true; }
    ~UncountedScope() { counting_detail::uncounted = mWas; }
    UncountedScope(const UncountedScope&) = delete;
    UncountedScope& operator=(const UncountedScope&) = delete;

private:
    bool mWas;
};

#else

constexpr bool countingAllocatorActive() { return false; }
inline u64 allocationCount() { return 0; }
class UncountedScope {
public:
    UncountedScope() = default;
    UncountedScope(const UncountedScope&) = delete;
    UncountedScope& operator=(const UncountedScope&) = delete;
};

#endif

} // namespace qvtest

#if QV_COUNTING_ALLOCATOR

void* operator new(std::size_t n) {
    if (void* p = qvtest::counting_detail::allocate(n))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = qvtest::counting_detail::allocate(n))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return qvtest::counting_detail::allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return qvtest::counting_detail::allocate(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = qvtest::counting_detail::allocateAligned(n, a))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
    if (void* p = qvtest::counting_detail::allocateAligned(n, a))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return qvtest::counting_detail::allocateAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return qvtest::counting_detail::allocateAligned(n, a);
}

void operator delete(void* p) noexcept { qvtest::counting_detail::release(p); }
void operator delete[](void* p) noexcept { qvtest::counting_detail::release(p); }
void operator delete(void* p, std::size_t) noexcept { qvtest::counting_detail::release(p); }
void operator delete[](void* p, std::size_t) noexcept { qvtest::counting_detail::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept {
    qvtest::counting_detail::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    qvtest::counting_detail::release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    qvtest::counting_detail::release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    qvtest::counting_detail::release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    qvtest::counting_detail::release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    qvtest::counting_detail::release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    qvtest::counting_detail::release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    qvtest::counting_detail::release(p);
}

#endif

#include "arch/clock.h"

#include <atomic>
#include <ctime>

namespace w4 {
namespace {

u64 readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000u + static_cast<u64>(ts.tv_nsec) / 1000u;
}

u64 systemMonotonic() { return readClock(CLOCK_MONOTONIC); }
u64 systemWall() { return readClock(CLOCK_REALTIME); }

// Relaxed loads compile to plain moves: the seam costs nothing measurable on the hot path.
std::atomic<ClockFn> sMonotonicSource{&systemMonotonic};
std::atomic<ClockFn> sWallSource{&systemWall};

} // namespace

u64 monotonicMicros() { return sMonotonicSource.load(std::memory_order_relaxed)(); }

u64 wallClockMicros() { return sWallSource.load(std::memory_order_relaxed)(); }

void setClockSourcesForTest(ClockFn monotonic, ClockFn wall) {
    sMonotonicSource.store(monotonic ? monotonic : &systemMonotonic, std::memory_order_relaxed);
    sWallSource.store(wall ? wall : &systemWall, std::memory_order_relaxed);
}

} // namespace w4

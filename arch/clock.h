// The program's two clocks, in whole microseconds.
//
// monotonicMicros() is for durations, time-outs and deadlines; it never goes backwards.
// wallClockMicros() counts microseconds since 1970-01-01 00:00:00 UTC and is for time stamps
// that are stored, shown or sent. Both are lock-free, allocate nothing and may be called from
// any thread; each costs one clock_gettime (served by the vDSO) on the hot path.
#pragma once

#include "arch/types.h"

namespace w4 {

u64 monotonicMicros();
u64 wallClockMicros();

// Test seam: replaces the sources behind the two clocks. nullptr restores the system clock for
// that source. Meant to be set while no other thread depends on a consistent clock; reading
// the sources stays safe while they are replaced.
using ClockFn = u64 (*)();
void setClockSourcesForTest(ClockFn monotonic, ClockFn wall);

} // namespace w4

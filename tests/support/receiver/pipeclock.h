// vq::testreceiver::PipeClock: the monotonic clock of the end-to-end receiver tests. Both ends
// and every worker thread read it through the clock seam; the test moves it. The wall clock
// stays the system's, so stored times look real.
//
// One per test at a time (the seam is process-wide); install and remove on the test's thread
// while no worker runs.
#pragma once

#include <atomic>

#include "arch/clock.h"
#include "arch/types.h"

namespace vq::testreceiver {

class PipeClock {
public:
    explicit PipeClock(u64 start = 1000000000000ull) {
        sNow.store(start);
        w4::setClockSourcesForTest(&read, nullptr);
    }
    ~PipeClock() { w4::setClockSourcesForTest(nullptr, nullptr); }
    PipeClock(const PipeClock&) = delete;
    PipeClock& operator=(const PipeClock&) = delete;

    u64 now() const { return sNow.load(); }
    void advance(u64 micros) { sNow.fetch_add(micros); }

private:
    static u64 read() { return sNow.load(); }
    static inline std::atomic<u64> sNow{0};
};

} // namespace vq::testreceiver

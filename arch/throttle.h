// w4::LogThrottle: lets one event a second through and counts the ones it holds back, so that a
// line an outsider can trigger is written at most once a second and still says how many it
// stands for.
//
// Time is the caller's monotonic microseconds: passed in (tests drive it), or read from
// w4::monotonicMicros(). Events up to an interval before the last one let through (threads
// that read the clock a little earlier) are held back too; a clock that goes back further
// starts afresh instead of holding every event until it catches up.
//
// Lock-free and allocation-free; any thread may call it. Several threads racing for the same
// second let exactly one event through and count the others. Constant-initialised, so a static
// or a member array costs no guard and no constructor code.
#pragma once

#include <atomic>
#include <cstdio>

#include "arch/clock.h"
#include "arch/types.h"

namespace w4 {

class LogThrottle {
public:
    static constexpr u64 kIntervalMicros = 1000000;

    // What a throttled line ends with: " (N more held back)", or "" when none were.
    struct Suffix {
        char text[40];
    };

    constexpr LogThrottle() = default;
    LogThrottle(const LogThrottle&) = delete;
    LogThrottle& operator=(const LogThrottle&) = delete;

    // True for the first event, and for the first one a second or more after the last one let
    // through. On true, *heldBack (when given) gets the number held back since that one, and
    // the count starts again.
    [[nodiscard]] bool allow(u64 nowMicros, u64* heldBack = nullptr) {
        u64 next = mNextMicros.load(std::memory_order_relaxed);
        if (nowMicros < next && next - nowMicros <= 2 * kIntervalMicros) {
            mHeld.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (!mNextMicros.compare_exchange_strong(next, nowMicros + kIntervalMicros,
                                                 std::memory_order_relaxed)) {
            mHeld.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        const u64 held = mHeld.exchange(0, std::memory_order_relaxed);
        if (heldBack)
            *heldBack = held;
        return true;
    }
    [[nodiscard]] bool allow(u64* heldBack = nullptr) { return allow(monotonicMicros(), heldBack); }

    // Events held back since the last one let through.
    u64 heldBack() const { return mHeld.load(std::memory_order_relaxed); }

    static Suffix suffix(u64 heldBack) {
        Suffix s;
        s.text[0] = '\0';
        if (heldBack > 0)
            std::snprintf(s.text, sizeof s.text, " (%llu more held back)",
                          static_cast<unsigned long long>(heldBack));
        return s;
    }

private:
    std::atomic<u64> mNextMicros{0};  // earliest time the next event may pass
    std::atomic<u64> mHeld{0};
};

} // namespace w4

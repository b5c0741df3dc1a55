// The rate controller against a synthetic link, in virtual time: prints the rate each second
// beside what the link can carry, then where the rate settled.
//
//   ratectl_sim [capacity MB/s] [loss %] [round trip ms] [seconds] [method 0-4]
//   ratectl_sim --table        a few settings, one summary line each
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/log.h"
#include "tests/sender/ratectlsim.h"

namespace {

// Runs a rate controller over a simulated link and reduces the samples of each run to one summary.
// main either walks a fixed table of links or builds one link from the arguments; both paths hand
// the link to run and its result to summaryLine. Rates and capacity are kept in bytes per second,
// loss as a fraction and times in microseconds, and are scaled only for input and printing.
struct Summary {
    double meanRate = 0;   // over the last half of the run
    double meanRecv = 0;
    double minRate = 0;
    double maxRate = 0;
};

Summary run(const qvtest::SimLink& link, u32 seconds, u32 method, bool print) {
    qvtest::RateSim sim(link);
    sim.controller().setMethod(method);
    Summary s;
    u32 counted = 0;
    s.minRate = 1e30;
    // Widened before the multiplication: in 32 bits the microseconds would wrap beyond 4294
    // seconds.
    sim.runFor(u64{seconds} * 1000000, [&](const qvtest::RateSim& at) {
        const u64 second = at.elapsed() / 1000000;
        const double rate = at.controller().rate();
        if (print)
            std::printf("%5llu s  rate %10.3f MB/s  recv %10.3f MB/s  link %8.3f MB/s\n",
                        static_cast<unsigned long long>(second), rate / 1e6,
                        at.meteredRecvRate() / 1e6, link.capacity / 1e6);
        // Leaves the climb out of the figures. The division is integral: 120 seconds count samples
        // from 61 on, 5 seconds from 3 on.
        if (second > seconds / 2) {
            s.meanRate += rate;
            s.meanRecv += at.meteredRecvRate();
            s.minRate = rate < s.minRate ? rate : s.minRate;
            s.maxRate = rate > s.maxRate ? rate : s.maxRate;
            ++counted;
        }
    });
    // With no sample counted the means stay 0 and minRate keeps its 1e30 start value.
    if (counted) {
        s.meanRate /= counted;
        s.meanRecv /= counted;
    }
    return s;
}

// Divides by the capacity, so callers must pass one above zero.
void summaryLine(const qvtest::SimLink& link, u32 seconds, u32 method, const Summary& s) {
    std::printf("link %8.2f MB/s  loss %4.1f%%  rtt %4llu ms  method %u  %4u s:  rate %9.3f MB/s "
                "(%5.1f%% of link, range %.3f-%.3f)  recv %9.3f MB/s (%5.1f%%)\n",
                link.capacity / 1e6, link.loss * 100,
                static_cast<unsigned long long>(link.roundTripMicros / 1000), method, seconds,
                s.meanRate / 1e6, 100 * s.meanRate / link.capacity, s.minRate / 1e6,
                s.maxRate / 1e6, s.meanRecv / 1e6, 100 * s.meanRecv / link.capacity);
}

} // namespace

int main(int argc, char** argv) {
    w4::sLogConfig.levelMask = 0;
    if (argc > 1 && std::strcmp(argv[1], "--table") == 0) {
        struct Row {
            double mbps;
            double loss;
            u64 rttMs;
        };
        // Loss is a fraction here, 0.02 for 2 %, unlike the percentage on the command line.
        const Row rows[] = {{1, 0, 40}, {10, 0, 40}, {100, 0, 40}, {100, 0, 200}, {500, 0, 20},
                            {100, 0.02, 40}, {100, 0.04, 40}, {100, 0.06, 40}, {10, 0.1, 40}};
        // The step of 4 runs only methods 0 and 4.
        for (u32 method = 0; method <= 4; method += 4) {
            for (const Row& r : rows) {
                qvtest::SimLink link;
                link.capacity = r.mbps * 1e6;
                link.loss = r.loss;
                link.roundTripMicros = r.rttMs * 1000;
                summaryLine(link, 120, method, run(link, 120, method, false));
            }
        }
        return 0;
    }
    qvtest::SimLink link;
    link.capacity = (argc > 1 ? std::atof(argv[1]) : 10) * 1e6;
    link.loss = (argc > 2 ? std::atof(argv[2]) : 0) / 100;
    link.roundTripMicros = static_cast<u64>((argc > 3 ? std::atof(argv[3]) : 40) * 1000);
    const u32 seconds = argc > 4 ? static_cast<u32>(std::atoi(argv[4])) : 60;
    const u32 method = argc > 5 ? static_cast<u32>(std::atoi(argv[5])) : 4;
    // The negated comparison also refuses a NaN capacity, and text that atof reads as 0. A
    // negative method wraps to a large u32 and fails the upper bound.
    if (!(link.capacity > 0) || link.loss < 0 || link.loss >= 1 || seconds == 0 || method > 4) {
        std::fprintf(stderr, "usage: ratectl_sim [capacity MB/s > 0] [loss %% 0-99] [round trip ms] "
                             "[seconds > 0] [method 0-4] | --table\n");
        return 1;
    }
    // run is evaluated as an argument, so its progress lines come out before the summary.
    summaryLine(link, seconds, method, run(link, seconds, method, true));
    return 0;
}

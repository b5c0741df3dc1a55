// What the two API load programs under bench/ share: the process around an API server of its
// own (log mask, alarms, TLS set-up, the load at the start and the end) whose only method is
// "echo", the TCP dial towards it, the envelope check of an answer, and the phase runner:
// client threads connected all at once, a call's latency and match counted per client, the
// totals with p50 and p99, the phase line and the ratios to the reference's phase.
#pragma once

#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <vector>

#include "apiserver/src/apiserver.h"
#include "arch/netaddress.h"
#include "arch/socket.h"
#include "arch/types.h"

// After arch/jsonwriter.h (through apiserver.h), which sets RapidJSON up first.
#include <rapidjson/document.h>

namespace qvbench {

using LoadClock = std::chrono::steady_clock;

// How long all the phases of a run may take together.
constexpr auto kLoadBound = std::chrono::seconds(60);
constexpr u32 kLoopback = 0x7f000001;   // 127.0.0.1
// TLS clients dial from 127.0.0.2, since the server keeps a peer at 127.0.0.1 plain.
constexpr u32 kLoopback2 = 0x7f000002;

// [--plain-clients N] [--tls-clients N] [<perClientOption> N]: 200, 50 and 500 when not given.
struct LoadOptions {
    u32 plainClients = 200;
    u32 tlsClients = 50;
    u32 perClient = 500;  // requests or calls, one after the other
};
LoadOptions loadOptions(int argc, char** argv, const char* perClientOption);

// Sets the process up (SIGPIPE ignored, only audit lines logged, alarms, TLS 1.2 and up), runs
// the echo server on 127.0.0.1 with a key pair generated in memory, calls measure once it is
// ready, then stops it and tears down. Returns measure's exit code, or 2 when the server
// cannot start or its run failed; `program` prefixes the messages on stderr.
int runAgainstEchoServer(const char* program, const std::function<int(vq::APIServer&)>& measure);

// A connected TCP socket towards the server, from 127.0.0.2 for TLS.
[[nodiscard]] bool dial(vq::Socket& socket, const vq::NetAddress& server, bool tls);

// The "return" object of a successful answer, or nullptr; it lives in document.
const rapidjson::Value* successReturn(rapidjson::Document& document, const std::string& answer);

// One client's counts; only its own thread writes them.
struct LoadTotals {
    u64 answered = 0;
    u64 mismatches = 0;
    u64 errors = 0;
    u64 lost = 0;
    u64 wrongKind = 0;  // a connection that is not TLS in the TLS phase, or the reverse
    std::vector<u32> latenciesMicros;

    // A call that started at `start` and has just been answered.
    void record(LoadClock::time_point start, bool matched);
};

// How a program names what it counts, in its phase lines and its ratio line.
struct LoadNaming {
    const char* unit;      // "requests": "... requests in ... s, ... requests/s"
    const char* measured;  // "server": "server / reference: requests/s ..."
    bool printsErrors;     // whether the phase line has an errors column
};

struct PhaseResult {
    bool ok = false;  // no mismatch, error, loss or connection of the wrong kind
    double perSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
};

// Runs one client; it calls connected->arrive_and_wait() once, when connected (or not).
using LoadClient = std::function<void(u32 client, std::latch* connected, LoadTotals* totals)>;

// `clients` threads of client at once, room for perClient latencies each; the clock starts
// when all are connected. Prints the phase line.
PhaseResult runPhase(const LoadNaming& naming, const char* name, u32 clients, u32 perClient,
                     const LoadClient& client);

// Prints measured's figures as ratios to reference's; true when both phases were ok.
bool compareToReference(const LoadNaming& naming, const char* name, const PhaseResult& measured,
                        const PhaseResult& reference);

} // namespace qvbench

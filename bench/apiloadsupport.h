// What the API load programs under bench/ share: the command-line options, the process around
// the server (log mask, alarms, TLS set-up, the load at the start and the end), the echo API
// server of the two transport programs, the TCP dial, a plain client connection whose waits
// end at the run's deadline, the envelope check of an answer, and the phase runner: client
// threads connected all at once, a call's latency and match counted per client, the totals
// with p50 and p99, the phase line and the ratios to the reference's phase.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <latch>
#include <string>
#include <vector>

#include "apiserver/src/apiserver.h"
#include "apisocket/src/apisocket.h"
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

// The number after `name` on the command line, or fallback.
u32 option(int argc, char** argv, const char* name, u32 fallback);

// [--plain-clients N] [--tls-clients N] [<perClientOption> N]: 200, 50 and 500 when not given.
struct LoadOptions {
    u32 plainClients = 200;
    u32 tlsClients = 50;
    u32 perClient = 500;  // requests or calls, one after the other
};
LoadOptions loadOptions(int argc, char** argv, const char* perClientOption);

// "load (<when>): " and the line of /proc/loadavg, since the figures move with it.
void printLoad(const char* when);

// Sets the process up (SIGPIPE ignored, only the levels of levelMask logged, the alarms thread,
// TLS 1.2 and up), runs body, then tears down. Returns body's exit code, or 2 when the alarms
// cannot start; `program` prefixes the messages on stderr.
int runLoadProcess(const char* program, u32 levelMask, const std::function<int()>& body);

// Within runLoadProcess, only audit lines logged: runs the echo server on 127.0.0.1 with a key
// pair generated in memory, calls measure once it is ready, then stops it, the load printed
// before and after. Returns measure's exit code, or 2 when the server cannot start or its run
// failed.
int runAgainstEchoServer(const char* program, const std::function<int(vq::APIServer&)>& measure);

// Prints the load, makes a Server, starts it, measures on it and stops it, then prints the load
// again. Server has start() (false when it cannot serve), stop() and failed() (its run did not
// end well). Returns measure's exit code, or 2 when the server did not start or failed.
template <class Server, class Measure>
int measureOnServer(const char* program, Measure&& measure) {
    printLoad("start");
    int exitCode = 2;
    {
        Server server;
        if (!server.start())
            std::fprintf(stderr, "%s: the server did not start\n", program);
        else
            exitCode = measure(server);
        server.stop();
        if (server.failed() && exitCode == 0)
            exitCode = 2;
    }
    printLoad("end");
    return exitCode;
}

// A connected TCP socket towards the server, from 127.0.0.2 for TLS.
[[nodiscard]] bool dial(vq::Socket& socket, const vq::NetAddress& server, bool tls);

// A request of API version 41; parameters is the JSON text of its object.
std::string apiRequest(const char* method, const std::string& parameters);

// A plain client connection, every wait bounded by the run's deadline.
class LoadConnection {
public:
    // heartbeats, when given, counts the heartbeats skipped; only the connection's thread
    // writes it.
    explicit LoadConnection(LoadClock::time_point deadline, u64* heartbeats = nullptr)
        : mDeadline(deadline), mHeartbeats(heartbeats) {}
    ~LoadConnection() { mApi.shutdown(); }
    LoadConnection(const LoadConnection&) = delete;
    LoadConnection& operator=(const LoadConnection&) = delete;

    [[nodiscard]] bool open(const vq::NetAddress& server);
    // One request and its answer, heartbeats skipped; false when it could not be sent or
    // nothing came in time.
    [[nodiscard]] bool call(const std::string& request, std::string* answer);

private:
    LoadClock::time_point mDeadline;
    u64* mHeartbeats;
    vq::APISocket mApi;
};

// Whether the answer's envelope says success; "return" may be absent.
bool succeeded(rapidjson::Document& document, const std::string& answer);
// The "return" value of a successful answer, of any type, or nullptr; it lives in document.
const rapidjson::Value* successValue(rapidjson::Document& document, const std::string& answer);
// The same when it is an object, else nullptr.
const rapidjson::Value* successReturn(rapidjson::Document& document, const std::string& answer);

// 24 lowercase hex digits of 12 random bytes, the form of the server's local-auth key.
std::string randomKey();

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

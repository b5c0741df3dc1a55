// The pieces the API load programs under bench/ share (apiloadsupport.h).
#include "apiloadsupport.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "apisocket/src/apisecuritycontext.h"
#include "arch/alarm.h"
#include "arch/log.h"

namespace qvbench {

namespace {

// Starts the server on its own thread and waits until it is ready or has given up; measures,
// then stops it.
int serveAndMeasure(const char* program, const std::function<int(vq::APIServer&)>& measure) {
    vq::APIServer server;
    (void)server.registerCommand(
        "echo", [](const vq::APIServer::CommandHandlerInputParams& in,
                   vq::APIServer::CommandHandlerOutputParams& out,
                   const vq::APIServer::AliveProbe&) {
            out.result << *in.parameters;
            return true;
        });
    // Guards `ready`, which is set from the server's ready hook or from the serving thread and
    // read by this one.
    std::mutex lock;
    std::condition_variable readyChanged;
    bool ready = false;
    const auto markReady = [&] {
        std::lock_guard<std::mutex> guard(lock);
        ready = true;
        readyChanged.notify_all();
    };
    server.mReadyHook = markReady;
    vq::Socket listening;
    // Port 0 lets the system choose a free port; callers learn it from `server.listenAddress()`.
    if (!listening.listen(vq::NetAddress(kLoopback, 0))) {
        std::fprintf(stderr, "%s: listen: %s\n", program, std::strerror(errno));
        return 2;
    }
    vq::APIServer::SecurityConfig security;
    security.generateKeys = true;
    bool ran = true;
    std::thread serving([&] {
        ran = server.run(security, listening, vq::Socket(), {});
        // Also signalled after `run` returns, so a start-up that fails before the ready hook fires
        // still ends the wait below. After a normal run this second call changes nothing.
        markReady();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        readyChanged.wait(guard, [&] { return ready; });
    }
    int exitCode = 0;
    // Being woken doesn't tell success from failure, since both paths set `ready`; the server's
    // own state decides.
    if (!server.listenAddress().isValid() || server.isStopping()) {
        std::fprintf(stderr, "%s: the server did not start\n", program);
        exitCode = 2;
    } else {
        exitCode = measure(server);
    }
    // Done on the failed path too, because destroying a `std::thread` that is still joinable
    // terminates the process. `ran` may be read without the lock only after the join.
    server.stop();
    serving.join();
    // A failed run turns a success into 2 but leaves a non-zero code from `measure` as it is.
    if (!ran && exitCode == 0)
        exitCode = 2;
    (void)server.closeAllConnections(5000);
    return exitCode;
}

} // namespace

// The first match wins. The loop stops one short of the end, so a name given last, without a
// value, is ignored and the fallback holds. A value that doesn't start with a number reads as 0,
// not as the fallback.
u32 option(int argc, char** argv, const char* name, u32 fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return static_cast<u32>(std::strtoul(argv[i + 1], nullptr, 10));
    return fallback;
}

// Where the file can't be read, the line is printed with an empty load and the run goes on.
void printLoad(const char* when) {
    std::ifstream in("/proc/loadavg");
    std::string load;
    std::getline(in, load);
    std::printf("load (%s): %s\n", when, load.c_str());
}

LoadOptions loadOptions(int argc, char** argv, const char* perClientOption) {
    LoadOptions options;
    options.plainClients = option(argc, argv, "--plain-clients", options.plainClients);
    options.tlsClients = option(argc, argv, "--tls-clients", options.tlsClients);
    options.perClient = option(argc, argv, perClientOption, options.perClient);
    return options;
}

// `body` runs between set-up and shutdown of the alarms thread and the TLS state, so it must have
// finished with its servers and connections when it returns. Its result becomes the exit code; 2
// is returned without running it when the alarms thread can't start.
int runLoadProcess(const char* program, u32 levelMask, const std::function<int()>& body) {
    // Writing to a connection the peer has closed then fails with an error that can be counted,
    // where the default action would end the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    w4::LogConfig config = w4::sLogConfig;
    config.levelMask = levelMask;
    w4::setLogConfig(config);
    if (!w4::AlarmManager::initialize()) {
        std::fprintf(stderr, "%s: cannot start the alarms thread\n", program);
        return 2;
    }
    vq::APISecurityContext::initialize(vq::APISecurityContext::MinVersion_TLS1_2);
    const int exitCode = body();
    w4::AlarmManager::shutdown();
    vq::APISecurityContext::shutdown();
    return exitCode;
}

int runAgainstEchoServer(const char* program, const std::function<int(vq::APIServer&)>& measure) {
    // The server's INFO lines would mix with the figures.
    return runLoadProcess(program, w4::LogLevel_Audit, [&] {
        printLoad("start");
        const int exitCode = serveAndMeasure(program, measure);
        printLoad("end");
        return exitCode;
    });
}

bool dial(vq::Socket& socket, const vq::NetAddress& server, bool tls) {
    return socket.createStream() && socket.setNoDelay(true) &&
           (!tls || socket.bind(vq::NetAddress(kLoopback2, 0))) && socket.connect(server);
}

// `parameters` is pasted in as it stands, so it must already be valid JSON, and `method` isn't
// escaped. For "echo" and "{}" the result is {"request": "echo", "apiVersion": 41, "parameters":
// {}}.
std::string apiRequest(const char* method, const std::string& parameters) {
    return std::string("{\"request\": \"") + method + "\", \"apiVersion\": 41, \"parameters\": " +
           parameters + "}";
}

bool LoadConnection::open(const vq::NetAddress& server) {
    vq::Socket socket;
    return dial(socket, server, false) && mApi.attach(socket, nullptr, false) &&
           mApi.Establish("QS", "QZ", true, nullptr, true);
}

// False covers a failed send or receive as well as the deadline passing. The deadline is a fixed
// point in time, so heartbeats arriving in between don't extend the wait.
bool LoadConnection::call(const std::string& request, std::string* answer) {
    if (mApi.sendMessage(request, {}) != vq::APISocket::Result_Ok)
        return false;
    for (;;) {
        // Recomputed on each round. The cast drops fractions, so less than a millisecond left
        // counts as expired, and the test for `left <= 0` keeps a negative value from becoming a
        // huge unsigned timeout.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(mDeadline - LoadClock::now())
                .count();
        if (left <= 0 || !(mApi.waitReadable(nullptr, static_cast<u32>(left)) &
                           vq::Socket::WaitResult_Readable))
            return false;
        if (mApi.receiveMessage(answer) != vq::APISocket::Result_Ok)
            return false;
        if (*answer != vq::API_HEARTBEAT_MESSAGE)
            return true;
        if (mHeartbeats != nullptr)
            ++*mHeartbeats;
    }
}

// Parsing replaces what `document` held, so pointers obtained from an earlier answer must not be
// used afterwards. The order of the tests matters: RapidJSON's member lookups require an object,
// and `[]` requires the member to exist.
bool succeeded(rapidjson::Document& document, const std::string& answer) {
    document.Parse(answer.c_str(), answer.size());
    return !document.HasParseError() && document.IsObject() && document.HasMember("success") &&
           document["success"].IsTrue();
}

// The pointer leads into `document` and holds until that is parsed again or destroyed. Null means
// either a failed answer or a success without "return".
const rapidjson::Value* successValue(rapidjson::Document& document, const std::string& answer) {
    return succeeded(document, answer) && document.HasMember("return") ? &document["return"]
                                                                       : nullptr;
}

// Callers can look up members of a non-null result without checking its type first.
const rapidjson::Value* successReturn(rapidjson::Document& document, const std::string& answer) {
    const rapidjson::Value* result = successValue(document, answer);
    return result != nullptr && result->IsObject() ? result : nullptr;
}

// Twelve random bytes as 24 hex digits; the padding keeps two digits per byte, so 5 becomes "05".
std::string randomKey() {
    std::random_device random;
    std::string key;
    for (int i = 0; i < 12; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(random() & 0xff));
        key += two;
    }
    return key;
}

// The clock is read here, after the caller has worked out `matched`, so the latency includes
// checking the answer. Mismatches add a latency too.
void LoadTotals::record(LoadClock::time_point start, bool matched) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(LoadClock::now() - start).count();
    latenciesMicros.push_back(static_cast<u32>(micros));
    ++(matched ? answered : mismatches);
}

PhaseResult runPhase(const LoadNaming& naming, const char* name, u32 clients, u32 perClient,
                     const LoadClient& client) {
    // Sized before any thread starts, so the pointers handed out stay valid. Each client writes
    // its own element and the sums are taken after the joins, which is why no lock is needed.
    std::vector<LoadTotals> totals(clients);
    for (auto& t : totals)
        t.latenciesMicros.reserve(perClient);
    std::vector<std::thread> threads;
    threads.reserve(clients);
    // The extra count is this thread, which starts the clock when all are released. A client must
    // arrive even if its connection failed, or everyone waits forever.
    std::latch connected(clients + 1);
    const auto dialled = LoadClock::now();
    for (u32 c = 0; c < clients; ++c)
        threads.emplace_back(std::cref(client), c, &connected, &totals[c]);
    connected.arrive_and_wait();
    const auto start = LoadClock::now();
    const double connectSeconds = std::chrono::duration<double>(start - dialled).count();
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(LoadClock::now() - start).count();

    LoadTotals all;
    for (auto& t : totals) {
        all.answered += t.answered;
        all.mismatches += t.mismatches;
        all.errors += t.errors;
        all.lost += t.lost;
        all.wrongKind += t.wrongKind;
        all.latenciesMicros.insert(all.latenciesMicros.end(), t.latenciesMicros.begin(),
                                   t.latenciesMicros.end());
    }
    std::sort(all.latenciesMicros.begin(), all.latenciesMicros.end());
    // Takes the entry at index p * n of the sorted latencies, rounded down: with 10 entries p50 is
    // index 5 and p99 is index 9, the largest. Microseconds become milliseconds.
    const auto percentile = [&](double p) -> double {
        if (all.latenciesMicros.empty())
            return 0;
        const size_t i = std::min(all.latenciesMicros.size() - 1,
                                  static_cast<size_t>(p * all.latenciesMicros.size()));
        return all.latenciesMicros[i] / 1000.0;
    };
    const u64 done = all.answered + all.mismatches;
    PhaseResult result;
    result.ok = all.mismatches == 0 && all.errors == 0 && all.lost == 0 && all.wrongKind == 0;
    result.perSecond = seconds > 0 ? done / seconds : 0.0;
    result.p50Ms = percentile(0.50);
    result.p99Ms = percentile(0.99);
    char errors[48] = "";
    if (naming.printsErrors)
        std::snprintf(errors, sizeof errors, ", errors %llu",
                      static_cast<unsigned long long>(all.errors));
    std::printf("%-15s %4u clients x %u: connected in %.2f s; %llu %s in %.2f s, %.0f %s/s, "
                "p50 %.3f ms, p99 %.3f ms, mismatches %llu%s, lost %llu%s\n",
                name, clients, perClient, connectSeconds, static_cast<unsigned long long>(done),
                naming.unit, seconds, result.perSecond, naming.unit, result.p50Ms, result.p99Ms,
                static_cast<unsigned long long>(all.mismatches), errors,
                static_cast<unsigned long long>(all.lost),
                all.wrongKind ? ", connections of the wrong kind" : "");
    std::fflush(stdout);
    return result;
}

// A rate ratio below 1 and a latency ratio above 1 both mean slower than the reference: 5,000/s
// against 10,000/s prints 0.50, 3 ms against 2 ms prints 1.50. A reference of zero prints 0. The
// ratios don't affect the return value, which depends on both phases being ok.
bool compareToReference(const LoadNaming& naming, const char* name, const PhaseResult& measured,
                        const PhaseResult& reference) {
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-15s %s / reference: %s/s %.2f, p50 %.2f, p99 %.2f\n", name, naming.measured,
                naming.unit, ratio(measured.perSecond, reference.perSecond),
                ratio(measured.p50Ms, reference.p50Ms), ratio(measured.p99Ms, reference.p99Ms));
    std::fflush(stdout);
    return reference.ok && measured.ok;
}

} // namespace qvbench

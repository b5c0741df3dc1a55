// A program, not a benchmark, run by hand: the API server in this process under load from
// client threads of its own on vq::APISocket. First 200 plain clients from 127.0.0.1, each
// sending 500 "echo" requests one after the other on its own connection, all at once; then 50
// TLS clients from 127.0.0.2 the same way. The server has only the "echo" method (it answers
// its parameters) and a key pair generated in memory.
//
// The reference, measured in the same run before each phase: the same clients against the
// transport alone, a thread per connection with an APISocket that sends each message back as
// it came (the server's key pair for TLS), so the ratio is what the request loop, JSON and
// dispatch cost on top.
//
//   api_load [--plain-clients N] [--tls-clients N] [--requests N]
//
// Every answer must carry the client's and the request's numbers it was sent with; a wrong,
// missing or failed answer counts as a mismatch, and so does a TLS-phase connection that is
// not TLS. Both phases together are bounded to 60 s: what is not answered by then counts as
// lost. The requests start when every client of the phase is connected (TLS handshake done).
// Printed per phase: the time to connect them all, then requests, seconds, requests/s, p50 and
// p99 of the request latency (send to answer), mismatches and lost; then the server's
// requests/s and latencies as ratios to the reference's.
// Exit code 1 on any mismatch or loss, 2 when the server cannot start. The figures move with
// the machine's load, printed at the start and the end.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apiserver/src/apiserver.h"
#include "apisocket/src/apisecuritycontext.h"
#include "apisocket/src/apisocket.h"
#include "arch/alarm.h"
#include "arch/log.h"
#include "arch/netaddress.h"
#include "arch/socket.h"

// After arch/jsonwriter.h (through apiserver.h), which sets RapidJSON up first.
#include <rapidjson/document.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(60);
constexpr u32 kLoopback2 = 0x7f000002;  // 127.0.0.2

struct Totals {
    u64 answered = 0;
    u64 mismatches = 0;
    u64 lost = 0;
    u64 wrongSecurity = 0;  // connections that are not TLS in the TLS phase, or the reverse
    std::vector<u32> latenciesMicros;
};

void printLoad(const char* when) {
    std::ifstream in("/proc/loadavg");
    std::string load;
    std::getline(in, load);
    std::printf("load (%s): %s\n", when, load.c_str());
}

struct PhaseResult {
    bool ok = false;
    double requestsPerSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
};

// The reference peer: every message goes back as it came.
class ReferenceEcho {
public:
    explicit ReferenceEcho(std::shared_ptr<vq::APISecurityContext> context)
        : mContext(std::move(context)) {}
    ~ReferenceEcho() { stop(); }
    ReferenceEcho(const ReferenceEcho&) = delete;
    ReferenceEcho& operator=(const ReferenceEcho&) = delete;

    [[nodiscard]] bool start() {
        if (!mListening.listen(vq::NetAddress(0x7f000001, 0)) ||
            !mListening.localAddress(&mAddress))
            return false;
        mAccepting = std::thread([this] {
            for (;;) {
                vq::Socket accepted;
                mListening.accept(accepted);
                if (!accepted.isValid())
                    return;
                mServing.emplace_back(&ReferenceEcho::serve, this, std::move(accepted));
            }
        });
        return true;
    }
    // Ends the accept loop; the connections end with their clients.
    void stop() {
        if (!mAccepting.joinable())
            return;
        (void)mListening.shutdown(SHUT_RDWR);
        mAccepting.join();
        for (auto& t : mServing)
            t.join();
        mServing.clear();
    }
    const vq::NetAddress& address() const { return mAddress; }

private:
    void serve(vq::Socket connection) {
        vq::APISocket api;
        if (!api.attach(connection, mContext, false) ||
            !api.Establish("QS", "QZ", true, nullptr, true))
            return;
        std::string message;
        while (api.receiveMessage(&message) == vq::APISocket::Result_Ok &&
               api.sendMessage(message, {}) == vq::APISocket::Result_Ok) {
        }
        api.shutdown();
    }

    std::shared_ptr<vq::APISecurityContext> mContext;
    vq::Socket mListening;
    vq::NetAddress mAddress;
    std::thread mAccepting;
    std::vector<std::thread> mServing;
};

// The server's answer carries the request's numbers under "return"; the reference's is the
// request itself.
bool matches(rapidjson::Document& document, const std::string& answer, const std::string& request,
             bool reference, u32 client, u32 seq) {
    if (reference)
        return answer == request;
    document.Parse(answer.c_str(), answer.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("success") ||
        !document["success"].IsTrue() || !document.HasMember("return"))
        return false;
    const auto& result = document["return"];
    return result.IsObject() && result.HasMember("client") && result["client"].IsUint() &&
           result["client"].GetUint() == client && result.HasMember("seq") &&
           result["seq"].IsUint() && result["seq"].GetUint() == seq;
}

// One client: connects, waits until every client of its phase has, then sends its requests one
// at a time and checks each answer.
void runClient(const vq::NetAddress& server, bool tls, bool reference,
               const std::shared_ptr<vq::APISecurityContext>& context, u32 client, u32 requests,
               Clock::time_point deadline, std::latch* connected, Totals* totals) {
    totals->latenciesMicros.reserve(requests);
    vq::Socket socket;
    vq::APISocket api;
    const bool up =
        socket.createStream() && socket.setNoDelay(true) &&
        (!tls || socket.bind(vq::NetAddress(kLoopback2, 0))) && socket.connect(server) &&
        api.attach(socket, tls ? context : nullptr, tls) &&
        api.Establish("QS", "QZ", true, nullptr, true);
    if (up && api.isSecure() != tls)
        totals->wrongSecurity = 1;
    connected->arrive_and_wait();
    u32 sent = 0;
    std::string answer;
    rapidjson::Document document;
    while (up && sent < requests && Clock::now() < deadline) {
        const std::string request = "{\"request\": \"echo\", \"parameters\": {\"client\": " +
                                    std::to_string(client) + ", \"seq\": " +
                                    std::to_string(sent) + "}}";
        const auto start = Clock::now();
        if (api.sendMessage(request, {}) != vq::APISocket::Result_Ok ||
            api.receiveMessage(&answer) != vq::APISocket::Result_Ok)
            break;
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        totals->latenciesMicros.push_back(static_cast<u32>(micros));
        ++(matches(document, answer, request, reference, client, sent) ? totals->answered
                                                                        : totals->mismatches);
        ++sent;
    }
    totals->lost = requests - sent;
    api.shutdown();
}

// A phase: `clients` connections at once, `requests` each; not ok on any mismatch or loss.
PhaseResult runPhase(const char* name, const vq::NetAddress& server, bool tls, bool reference,
                     u32 clients, u32 requests, Clock::time_point deadline) {
    const auto context = tls ? vq::APISecurityContext::create(vq::APISecurityContext::Mode_Client)
                             : nullptr;
    std::vector<Totals> totals(clients);
    std::vector<std::thread> threads;
    threads.reserve(clients);
    std::latch connected(clients + 1);
    const auto dialled = Clock::now();
    for (u32 c = 0; c < clients; ++c)
        threads.emplace_back(runClient, server, tls, reference, context, c, requests, deadline,
                             &connected, &totals[c]);
    connected.arrive_and_wait();
    const auto start = Clock::now();
    const double connectSeconds = std::chrono::duration<double>(start - dialled).count();
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    Totals all;
    for (auto& t : totals) {
        all.answered += t.answered;
        all.mismatches += t.mismatches;
        all.lost += t.lost;
        all.wrongSecurity += t.wrongSecurity;
        all.latenciesMicros.insert(all.latenciesMicros.end(), t.latenciesMicros.begin(),
                                   t.latenciesMicros.end());
    }
    std::sort(all.latenciesMicros.begin(), all.latenciesMicros.end());
    const auto percentile = [&](double p) -> double {
        if (all.latenciesMicros.empty())
            return 0;
        const size_t i = std::min(all.latenciesMicros.size() - 1,
                                  static_cast<size_t>(p * all.latenciesMicros.size()));
        return all.latenciesMicros[i] / 1000.0;
    };
    const u64 done = all.answered + all.mismatches;
    std::printf("%-15s %4u clients x %u: connected in %.2f s; %llu requests in %.2f s, "
                "%.0f requests/s, p50 %.3f ms, p99 %.3f ms, mismatches %llu, lost %llu%s\n",
                name, clients, requests, connectSeconds, static_cast<unsigned long long>(done),
                seconds,
                seconds > 0 ? done / seconds : 0.0, percentile(0.50), percentile(0.99),
                static_cast<unsigned long long>(all.mismatches),
                static_cast<unsigned long long>(all.lost),
                all.wrongSecurity ? ", connections of the wrong kind" : "");
    std::fflush(stdout);
    PhaseResult result;
    result.ok = all.mismatches == 0 && all.lost == 0 && all.wrongSecurity == 0;
    result.requestsPerSecond = seconds > 0 ? done / seconds : 0.0;
    result.p50Ms = percentile(0.50);
    result.p99Ms = percentile(0.99);
    return result;
}

// The reference's phase, then the server's, and the ratios. False when either failed.
bool compare(const char* name, const vq::NetAddress& server, bool tls,
             const std::shared_ptr<vq::APISecurityContext>& serverContext, u32 clients,
             u32 requests, Clock::time_point deadline) {
    ReferenceEcho echo(serverContext);
    if (!echo.start()) {
        std::perror("api_load: reference listener");
        return false;
    }
    const std::string referenceName = std::string(name) + " reference";
    const auto reference =
        runPhase(referenceName.c_str(), echo.address(), tls, true, clients, requests, deadline);
    echo.stop();
    const auto measured = runPhase(name, server, tls, false, clients, requests, deadline);
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-15s server / reference: requests/s %.2f, p50 %.2f, p99 %.2f\n", name,
                ratio(measured.requestsPerSecond, reference.requestsPerSecond),
                ratio(measured.p50Ms, reference.p50Ms), ratio(measured.p99Ms, reference.p99Ms));
    std::fflush(stdout);
    return reference.ok && measured.ok;
}

u32 option(int argc, char** argv, const char* name, u32 fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return static_cast<u32>(std::strtoul(argv[i + 1], nullptr, 10));
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    const u32 plainClients = option(argc, argv, "--plain-clients", 200);
    const u32 tlsClients = option(argc, argv, "--tls-clients", 50);
    const u32 requests = option(argc, argv, "--requests", 500);
    std::signal(SIGPIPE, SIG_IGN);
    w4::LogConfig config = w4::sLogConfig;
    config.levelMask = w4::LogLevel_Audit;  // the server's INFO lines would mix with the figures
    w4::setLogConfig(config);
    if (!w4::AlarmManager::initialize()) {
        std::fputs("api_load: cannot start the alarms thread\n", stderr);
        return 2;
    }
    vq::APISecurityContext::initialize(vq::APISecurityContext::MinVersion_TLS1_2);
    printLoad("start");

    int exitCode = 0;
    {
        vq::APIServer server;
        (void)server.registerCommand(
            "echo", [](const vq::APIServer::CommandHandlerInputParams& in,
                       vq::APIServer::CommandHandlerOutputParams& out,
                       const vq::APIServer::AliveProbe&) {
                out.result << *in.parameters;
                return true;
            });
        std::mutex lock;
        std::condition_variable readyChanged;
        bool ready = false;
        server.mReadyHook = [&] {
            std::lock_guard<std::mutex> guard(lock);
            ready = true;
            readyChanged.notify_all();
        };
        vq::Socket listening;
        if (!listening.listen(vq::NetAddress(0x7f000001, 0))) {
            std::perror("api_load: listen");
            return 2;
        }
        vq::APIServer::SecurityConfig security;
        security.generateKeys = true;
        bool ran = true;
        std::thread serving([&] {
            ran = server.run(security, listening, vq::Socket(), {});
            std::lock_guard<std::mutex> guard(lock);
            ready = true;
            readyChanged.notify_all();
        });
        {
            std::unique_lock<std::mutex> guard(lock);
            readyChanged.wait(guard, [&] { return ready; });
        }
        const vq::NetAddress address = server.listenAddress();
        if (!address.isValid() || server.isStopping()) {
            std::fputs("api_load: the server did not start\n", stderr);
            exitCode = 2;
        } else {
            const auto deadline = Clock::now() + kBound;
            const bool plain = compare("plain", address, false, server.securityContext(),
                                       plainClients, requests, deadline);
            const bool tls = compare("tls", address, true, server.securityContext(), tlsClients,
                                     requests, deadline);
            exitCode = plain && tls ? 0 : 1;
        }
        server.stop();
        serving.join();
        if (!ran && exitCode == 0)
            exitCode = 2;
        (void)server.closeAllConnections(5000);
    }
    printLoad("end");
    w4::AlarmManager::shutdown();
    vq::APISecurityContext::shutdown();
    return exitCode;
}

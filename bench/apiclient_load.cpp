// A program, not a benchmark, run by hand: the client library under load against an API
// server in this process. First 200 plain clients, each a thread with its own APIClient
// connected to 127.0.0.1 and making 500 APIClient::echo calls one after the other, all at
// once; then 50 TLS clients the same way, with secure loopback on and the server's
// certificate as the trust text, so every client verifies the server. The server has only the
// "echo" method (it answers its parameters) and a key pair generated in memory. A TLS client
// binds to 127.0.0.2 before it connects, since the server keeps a peer at 127.0.0.1 plain.
//
// The reference, measured in the same run before each phase: the same requests, byte for
// byte, from bare vq::APISocket clients (TLS ones verifying against the same certificate)
// with the answers checked by RapidJSON, so the ratio is what the library's request writing,
// envelope reading and tree copy cost on top of the transport and the server.
//
//   apiclient_load [--plain-clients N] [--tls-clients N] [--calls N]
//
// Every answer must be a success carrying the text its call sent ("<client>.<call>"); a wrong
// or failed answer counts as a mismatch, an APIError as an error (that client stops), and a
// TLS-phase connection that is not verified TLS as the wrong kind. All phases together are
// bounded to 60 s: calls not made by then count as lost. The calls start when every client of
// the phase is connected. Printed per phase: the time to connect them all, then calls,
// seconds, calls/s, p50 and p99 of the call latency, mismatches, errors and lost; then the
// library's calls/s and latencies as ratios to the reference's.
// Exit code 1 on any mismatch, error or loss, 2 when the server cannot start. The figures move
// with the machine's load, printed at the start and the end.
#include <signal.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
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

#include "apiserver/src/apiclient.h"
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
using vq::quorvelle::APIClient;
using vq::quorvelle::APIError;
using vq::quorvelle::APIResult;

constexpr auto kBound = std::chrono::seconds(60);
constexpr u32 kLoopback = 0x7f000001;   // 127.0.0.1
constexpr u32 kLoopback2 = 0x7f000002;  // 127.0.0.2

struct Totals {
    u64 answered = 0;
    u64 mismatches = 0;
    u64 errors = 0;
    u64 lost = 0;
    u64 wrongKind = 0;
    std::vector<u32> latenciesMicros;
};

struct PhaseResult {
    bool ok = false;
    double callsPerSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
};

void printLoad(const char* when) {
    std::ifstream in("/proc/loadavg");
    std::string load;
    std::getline(in, load);
    std::printf("load (%s): %s\n", when, load.c_str());
}

std::string certificatePem(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || certificate == nullptr || PEM_write_bio_X509(bio.get(), certificate) != 1)
        return "";
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

// The request APIClient::echo writes for this text, for the bare clients.
std::string echoRequest(const std::string& text) {
    w4::json::Writer writer;
    APIClient::beginApiRequest(writer, "echo", true);
    writer << "text" << text << w4::json::EndObject << w4::json::EndObject;
    return std::string(writer.getString(), writer.getSize());
}

bool answerCarries(rapidjson::Document& document, const std::string& answer,
                   const std::string& text) {
    document.Parse(answer.c_str(), answer.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("success") ||
        !document["success"].IsTrue() || !document.HasMember("return"))
        return false;
    const auto& result = document["return"];
    return result.IsObject() && result.HasMember("text") && result["text"].IsString() &&
           text == result["text"].GetString();
}

// A connected TCP socket towards the server, from 127.0.0.2 for TLS.
bool dial(vq::Socket& socket, const vq::NetAddress& server, bool tls) {
    return socket.createStream() && socket.setNoDelay(true) &&
           (!tls || socket.bind(vq::NetAddress(kLoopback2, 0))) && socket.connect(server);
}

struct ClientSetup {
    vq::NetAddress server;
    bool tls = false;
    bool reference = false;
    std::string trustPem;
    std::shared_ptr<vq::APISecurityContext> referenceContext;  // verifies against trustPem
    u32 calls = 0;
    Clock::time_point deadline;
};

void timeCall(Totals* totals, Clock::time_point start, bool matched) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    totals->latenciesMicros.push_back(static_cast<u32>(micros));
    ++(matched ? totals->answered : totals->mismatches);
}

// One library client: connects, waits until every client of its phase has, then calls.
void runLibraryClient(const ClientSetup& setup, u32 client, std::latch* connected,
                      Totals* totals) {
    APIClient api("QS", "QZ", setup.tls);
    bool up = false;
    try {
        if (setup.tls) {
            vq::Socket socket;
            if (dial(socket, setup.server, true)) {
                api.secure(socket, setup.trustPem);
                up = true;
            }
        } else {
            api.connect("127.0.0.1", setup.server.port(), "");
            up = true;
        }
    } catch (const APIError& e) {
        std::fprintf(stderr, "client %u: %s\n", client, e.what());
        ++totals->errors;
    }
    if (up && (api.socket().isSecure() != setup.tls || api.isVerified() != setup.tls))
        totals->wrongKind = 1;
    connected->arrive_and_wait();

    u32 made = 0;
    APIResult result;
    const std::string prefix = std::to_string(client) + ".";
    try {
        while (up && made < setup.calls && Clock::now() < setup.deadline) {
            const std::string text = prefix + std::to_string(made);
            const auto start = Clock::now();
            const bool ok = api.echo(&text, &result);
            const w4::JsonNode* echoed = ok ? result.result.find("text") : nullptr;
            timeCall(totals, start, echoed != nullptr && echoed->string() == text);
            ++made;
        }
    } catch (const APIError& e) {
        std::fprintf(stderr, "client %u, call %u: %s\n", client, made, e.what());
        ++totals->errors;
    }
    totals->lost = setup.calls - made;
    api.close();
}

// One bare client: the same requests through an APISocket of its own.
void runReferenceClient(const ClientSetup& setup, u32 client, std::latch* connected,
                        Totals* totals) {
    vq::Socket socket;
    vq::APISocket api;
    const bool up = dial(socket, setup.server, setup.tls) &&
                    api.attach(socket, setup.tls ? setup.referenceContext : nullptr, setup.tls) &&
                    api.Establish("QS", "QZ", !setup.tls, nullptr, true);
    if (!up)
        ++totals->errors;
    else if (api.isSecure() != setup.tls)
        totals->wrongKind = 1;
    connected->arrive_and_wait();

    u32 made = 0;
    std::string answer;
    rapidjson::Document document;
    const std::string prefix = std::to_string(client) + ".";
    while (up && made < setup.calls && Clock::now() < setup.deadline) {
        const std::string text = prefix + std::to_string(made);
        const std::string request = echoRequest(text);
        const auto start = Clock::now();
        if (api.sendMessage(request, {}) != vq::APISocket::Result_Ok ||
            api.receiveMessage(&answer) != vq::APISocket::Result_Ok) {
            ++totals->errors;
            break;
        }
        timeCall(totals, start, answerCarries(document, answer, text));
        ++made;
    }
    totals->lost = setup.calls - made;
    api.shutdown();
}

PhaseResult runPhase(const char* name, const ClientSetup& setup, u32 clients) {
    std::vector<Totals> totals(clients);
    for (auto& t : totals)
        t.latenciesMicros.reserve(setup.calls);
    std::vector<std::thread> threads;
    threads.reserve(clients);
    std::latch connected(clients + 1);
    const auto dialled = Clock::now();
    for (u32 c = 0; c < clients; ++c)
        threads.emplace_back(setup.reference ? runReferenceClient : runLibraryClient,
                             std::cref(setup), c, &connected, &totals[c]);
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
        all.errors += t.errors;
        all.lost += t.lost;
        all.wrongKind += t.wrongKind;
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
    PhaseResult result;
    result.ok = all.mismatches == 0 && all.errors == 0 && all.lost == 0 && all.wrongKind == 0;
    result.callsPerSecond = seconds > 0 ? done / seconds : 0.0;
    result.p50Ms = percentile(0.50);
    result.p99Ms = percentile(0.99);
    std::printf("%-15s %4u clients x %u: connected in %.2f s; %llu calls in %.2f s, %.0f calls/s, "
                "p50 %.3f ms, p99 %.3f ms, mismatches %llu, errors %llu, lost %llu%s\n",
                name, clients, setup.calls, connectSeconds, static_cast<unsigned long long>(done),
                seconds, result.callsPerSecond, result.p50Ms, result.p99Ms,
                static_cast<unsigned long long>(all.mismatches),
                static_cast<unsigned long long>(all.errors),
                static_cast<unsigned long long>(all.lost),
                all.wrongKind ? ", connections of the wrong kind" : "");
    std::fflush(stdout);
    return result;
}

// The reference's phase, then the library's, and the ratios. False when either failed.
bool compare(const char* name, ClientSetup setup, u32 clients) {
    const std::string referenceName = std::string(name) + " reference";
    setup.reference = true;
    const auto reference = runPhase(referenceName.c_str(), setup, clients);
    setup.reference = false;
    const auto measured = runPhase(name, setup, clients);
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-15s library / reference: calls/s %.2f, p50 %.2f, p99 %.2f\n", name,
                ratio(measured.callsPerSecond, reference.callsPerSecond),
                ratio(measured.p50Ms, reference.p50Ms), ratio(measured.p99Ms, reference.p99Ms));
    std::fflush(stdout);
    return reference.ok && measured.ok;
}

// A client context that verifies the server against exactly this certificate.
std::shared_ptr<vq::APISecurityContext> verifyingContext(X509* certificate) {
    auto context = vq::APISecurityContext::create(vq::APISecurityContext::Mode_Client);
    if (!context || context->sslContext() == nullptr ||
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context->sslContext()), certificate) != 1)
        return nullptr;
    return context;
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
    const u32 calls = option(argc, argv, "--calls", 500);
    std::signal(SIGPIPE, SIG_IGN);
    w4::LogConfig config = w4::sLogConfig;
    config.levelMask = w4::LogLevel_Audit;  // the server's INFO lines would mix with the figures
    w4::setLogConfig(config);
    if (!w4::AlarmManager::initialize()) {
        std::fputs("apiclient_load: cannot start the alarms thread\n", stderr);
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
        if (!listening.listen(vq::NetAddress(kLoopback, 0))) {
            std::perror("apiclient_load: listen");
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
        ClientSetup setup;
        setup.server = server.listenAddress();
        setup.calls = calls;
        X509* certificate =
            server.securityContext() ? server.securityContext()->certificate() : nullptr;
        setup.trustPem = certificatePem(certificate);
        setup.referenceContext = certificate ? verifyingContext(certificate) : nullptr;
        if (!setup.server.isValid() || server.isStopping() || setup.trustPem.empty() ||
            !setup.referenceContext) {
            std::fputs("apiclient_load: the server did not start\n", stderr);
            exitCode = 2;
        } else {
            setup.deadline = Clock::now() + kBound;
            const bool plain = compare("plain", setup, plainClients);
            setup.tls = true;
            const bool tls = compare("tls", setup, tlsClients);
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

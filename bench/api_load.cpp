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
#include <sys/socket.h>

#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apiloadsupport.h"
#include "apiserver/src/apiserver.h"
#include "apisocket/src/apisecuritycontext.h"
#include "apisocket/src/apisocket.h"
#include "arch/netaddress.h"
#include "arch/socket.h"

namespace {

using qvbench::LoadClock;
using qvbench::LoadTotals;
using qvbench::PhaseResult;

constexpr qvbench::LoadNaming kNaming{"requests", "server", false};

// The reference peer: every message goes back as it came.
class ReferenceEcho {
public:
    explicit ReferenceEcho(std::shared_ptr<vq::APISecurityContext> context)
        : mContext(std::move(context)) {}
    ~ReferenceEcho() { stop(); }
    ReferenceEcho(const ReferenceEcho&) = delete;
    ReferenceEcho& operator=(const ReferenceEcho&) = delete;

    [[nodiscard]] bool start() {
        if (!mListening.listen(vq::NetAddress(qvbench::kLoopback, 0)) ||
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
    const rapidjson::Value* result = qvbench::successReturn(document, answer);
    return result != nullptr && result->HasMember("client") && (*result)["client"].IsUint() &&
           (*result)["client"].GetUint() == client && result->HasMember("seq") &&
           (*result)["seq"].IsUint() && (*result)["seq"].GetUint() == seq;
}

struct Phase {
    vq::NetAddress server;
    bool tls = false;
    bool reference = false;
    std::shared_ptr<vq::APISecurityContext> context;  // the clients' own, for TLS
    u32 requests = 0;
    LoadClock::time_point deadline;
};

// One client: connects, waits until every client of its phase has, then sends its requests one
// at a time and checks each answer.
void runClient(const Phase& phase, u32 client, std::latch* connected, LoadTotals* totals) {
    vq::Socket socket;
    vq::APISocket api;
    const bool up = qvbench::dial(socket, phase.server, phase.tls) &&
                    api.attach(socket, phase.tls ? phase.context : nullptr, phase.tls) &&
                    api.Establish("QS", "QZ", true, nullptr, true);
    if (up && api.isSecure() != phase.tls)
        totals->wrongKind = 1;
    connected->arrive_and_wait();
    u32 sent = 0;
    std::string answer;
    rapidjson::Document document;
    while (up && sent < phase.requests && LoadClock::now() < phase.deadline) {
        const std::string request = "{\"request\": \"echo\", \"parameters\": {\"client\": " +
                                    std::to_string(client) + ", \"seq\": " +
                                    std::to_string(sent) + "}}";
        const auto start = LoadClock::now();
        if (api.sendMessage(request, {}) != vq::APISocket::Result_Ok ||
            api.receiveMessage(&answer) != vq::APISocket::Result_Ok)
            break;
        totals->record(start, matches(document, answer, request, phase.reference, client, sent));
        ++sent;
    }
    totals->lost = phase.requests - sent;
    api.shutdown();
}

// A fresh client context per phase, so that neither inherits the other's TLS state.
PhaseResult runPhase(const char* name, Phase phase, u32 clients) {
    phase.context = phase.tls
                        ? vq::APISecurityContext::create(vq::APISecurityContext::Mode_Client)
                        : nullptr;
    return qvbench::runPhase(kNaming, name, clients, phase.requests,
                             [&](u32 client, std::latch* connected, LoadTotals* totals) {
                                 runClient(phase, client, connected, totals);
                             });
}

// The reference's phase, then the server's, and the ratios. False when either failed.
bool compare(const char* name, Phase phase, const vq::APIServer& server, u32 clients) {
    ReferenceEcho echo(server.securityContext());
    if (!echo.start()) {
        std::perror("api_load: reference listener");
        return false;
    }
    const std::string referenceName = std::string(name) + " reference";
    phase.server = echo.address();
    phase.reference = true;
    const auto reference = runPhase(referenceName.c_str(), phase, clients);
    echo.stop();
    phase.server = server.listenAddress();
    phase.reference = false;
    const auto measured = runPhase(name, phase, clients);
    return qvbench::compareToReference(kNaming, name, measured, reference);
}

} // namespace

int main(int argc, char** argv) {
    const auto options = qvbench::loadOptions(argc, argv, "--requests");
    return qvbench::runAgainstEchoServer("api_load", [&](vq::APIServer& server) {
        Phase phase;
        phase.requests = options.perClient;
        phase.deadline = LoadClock::now() + qvbench::kLoadBound;
        const bool plain = compare("plain", phase, server, options.plainClients);
        phase.tls = true;
        const bool tls = compare("tls", phase, server, options.tlsClients);
        return plain && tls ? 0 : 1;
    });
}

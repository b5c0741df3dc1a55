// A program, not a benchmark, run by hand: the API manager's asynchronous requests under load.
// An API manager serves in this process on 127.0.0.1 with two methods of this program on top:
//   bench.async {"client", "seq"}  an asynchronous request whose body, on the connection's
//                                  "API requests" thread, makes the result {"client", "seq"}
//   bench.sync  {"client", "seq"}  answers {"client", "seq"} at once, on the connection thread
// 200 plain clients, all at once, each on its own connection: 200 times one after the other,
// bench.async, then getRequestResult with the id it answered (heartbeats skipped and counted).
//
// The reference, measured in the same run before it: the same clients making one bench.sync
// request each time instead, so the ratio is what queueing the body, the store and the result
// wait cost on top of a plain request.
//
//   apimanager_load [--clients N] [--requests N]
//
// A request counts as matched when bench.async answered an id its connection had not
// answered before and getRequestResult for that id answered the client's and the request's
// numbers; anything else is a mismatch. After its last request each client makes one
// bench.sync call, which must get its own answer: a second answer to any id would take its
// place. Both phases together are bounded to 60 s: what is not answered by then counts as
// lost. Printed per phase: the time to connect all clients, requests, seconds, requests/s,
// p50 and p99 (from the first send to the last answer of a request), mismatches and lost;
// for the asynchronous phase also the duplicate ids and heartbeats; then the ratios.
// Exit code 1 on any mismatch or loss, 2 when the server cannot start. The figures move with
// the machine's load, printed at the start and the end.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "apiloadsupport.h"
#include "arch/log.h"
#include "arch/netaddress.h"
#include "arch/socket.h"
#include "server/api/apimanager.h"
#include "server/users/user.h"

namespace {

using qvbench::LoadClock;
using qvbench::LoadTotals;
using qvbench::PhaseResult;
using Input = vq::APIManager::Input;
using Output = vq::APIManager::Output;

constexpr qvbench::LoadNaming kNaming{"requests", "async", false};
constexpr u64 kInstanceId = 0x5eed5eed5eed5eedull;

bool readNumbers(const Input& in, Output& out, u32* client, u32* seq) {
    if (in.parameters->getRequired("client", *client) && in.parameters->getRequired("seq", *seq))
        return true;
    out.message = "client and seq are required";
    out.errorType = vq::ErrorType_InvalidParameterFormat;
    return false;
}

void writeNumbers(w4::json::Writer& w, u64 packed) {
    w.StartObject();
    w.Key("client");
    w.Uint(static_cast<u32>(packed >> 32));
    w.Key("seq");
    w.Uint(static_cast<u32>(packed));
    w.EndObject();
}

// The API manager with the two methods, serving on its own thread.
class Server {
public:
    Server() : mManager(false, kInstanceId) {
        (void)mManager.registerCommand(
            "bench.sync", [](const Input& in, Output& out, const vq::APIServer::AliveProbe&) {
                u32 client = 0, seq = 0;
                if (!readNumbers(in, out, &client, &seq))
                    return false;
                writeNumbers(out.result, (u64(client) << 32) | seq);
                return true;
            });
        (void)mManager.registerCommand(
            "bench.async", [this](const Input& in, Output& out, const vq::APIServer::AliveProbe&) {
                u32 client = 0, seq = 0;
                return readNumbers(in, out, &client, &seq) && startAsync(in, out, client, seq);
            });
    }
    ~Server() { stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    [[nodiscard]] bool start() {
        mSecurity.generateKeys = true;
        mServing = std::thread([this] {
            if (!mManager.listenAndRun(mSecurity, vq::NetAddress(qvbench::kLoopback, 0),
                                       vq::Socket(), {}))
                mFailed = true;
        });
        const auto giveUp = LoadClock::now() + std::chrono::seconds(20);
        while (mManager.listenAddress().port() == 0 && !mFailed && LoadClock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return mManager.listenAddress().port() != 0 && !mFailed;
    }
    void stop() {
        if (!mServing.joinable())
            return;
        (void)mManager.stop();
        mServing.join();
        (void)mManager.closeAllConnections(10000);
    }
    bool failed() const { return mFailed; }
    vq::NetAddress address() const { return mManager.listenAddress(); }
    u64 heartbeatsSent() const { return mManager.counters().heartbeats.load(); }

private:
    // The result is made by the body, so a result read before it ran cannot match.
    bool startAsync(const Input& in, Output& out, u32 client, u32 seq) {
        auto data = vq::RequestData<u64>::create();
        u64* result = &data->value;
        auto body = [result, packed = (u64(client) << 32) | seq] {
            *result = packed;
            return vq::RequestHandlerResult();
        };
        u64 id = 0;
        if (!mManager.startAsyncRequest(
                in, out, data, body, nullptr,
                [data](w4::json::Writer& w) { writeNumbers(w, data->value); }, &id))
            return false;
        out.result.StartObject();
        out.result.Key("requestId");
        out.result.Uint64(id);
        out.result.EndObject();
        return true;
    }

    vq::APIManager mManager;
    vq::APIServer::SecurityConfig mSecurity;
    std::thread mServing;
    std::atomic<bool> mFailed{false};
};

// What a client counts beyond LoadTotals; only its own thread writes it.
struct AsyncCounts {
    u64 duplicateIds = 0;
    u64 heartbeats = 0;
};

struct Phase {
    vq::NetAddress server;
    bool async = false;
    u32 requests = 0;
    LoadClock::time_point deadline;
    std::vector<AsyncCounts>* counts = nullptr;
};

std::string numbersRequest(const char* method, u32 client, u32 seq) {
    return std::string("{\"request\": \"") + method + "\", \"parameters\": {\"client\": " +
           std::to_string(client) + ", \"seq\": " + std::to_string(seq) + "}}";
}

bool carriesNumbers(rapidjson::Document& document, const std::string& answer, u32 client,
                    u32 seq) {
    const rapidjson::Value* result = qvbench::successReturn(document, answer);
    return result != nullptr && result->HasMember("client") && (*result)["client"].IsUint() &&
           (*result)["client"].GetUint() == client && result->HasMember("seq") &&
           (*result)["seq"].IsUint() && (*result)["seq"].GetUint() == seq;
}

void runClient(const Phase& phase, u32 client, std::latch* connected, LoadTotals* totals) {
    AsyncCounts& counts = (*phase.counts)[client];
    qvbench::LoadConnection connection(phase.deadline, &counts.heartbeats);
    const bool up = connection.open(phase.server);
    connected->arrive_and_wait();
    std::unordered_set<u64> ids;
    ids.reserve(phase.requests);
    std::string answer;
    rapidjson::Document document;
    u32 done = 0;
    while (up && done < phase.requests && LoadClock::now() < phase.deadline) {
        const auto start = LoadClock::now();
        if (!phase.async) {
            if (!connection.call(numbersRequest("bench.sync", client, done), &answer))
                break;
            totals->record(start, carriesNumbers(document, answer, client, done));
            ++done;
            continue;
        }
        if (!connection.call(numbersRequest("bench.async", client, done), &answer))
            break;
        const rapidjson::Value* queued = qvbench::successReturn(document, answer);
        if (queued == nullptr || !queued->HasMember("requestId") ||
            !(*queued)["requestId"].IsUint64()) {
            totals->record(start, false);
            ++done;
            continue;
        }
        const u64 id = (*queued)["requestId"].GetUint64();
        const bool fresh = ids.insert(id).second;
        if (!fresh)
            ++counts.duplicateIds;
        if (!connection.call("{\"request\": \"getRequestResult\", \"parameters\": "
                             "{\"requestId\": " + std::to_string(id) + "}}",
                             &answer))
            break;
        totals->record(start, fresh && carriesNumbers(document, answer, client, done));
        ++done;
    }
    totals->lost = phase.requests - done;
    if (up && done == phase.requests &&
        (!connection.call(numbersRequest("bench.sync", client, done), &answer) ||
         !carriesNumbers(document, answer, client, done)))
        ++totals->mismatches;
}

PhaseResult runPhase(const char* name, const Phase& phase, u32 clients) {
    return qvbench::runPhase(kNaming, name, clients, phase.requests,
                             [&](u32 client, std::latch* connected, LoadTotals* totals) {
                                 runClient(phase, client, connected, totals);
                             });
}

int measure(Server& server, u32 clients, u32 requests) {
    std::vector<AsyncCounts> counts(clients);
    Phase phase;
    phase.server = server.address();
    phase.requests = requests;
    phase.deadline = LoadClock::now() + qvbench::kLoadBound;
    phase.counts = &counts;
    const PhaseResult reference = runPhase("sync reference", phase, clients);

    counts.assign(clients, AsyncCounts());
    phase.async = true;
    const u64 heartbeatsBefore = server.heartbeatsSent();
    const PhaseResult measured = runPhase("async", phase, clients);
    AsyncCounts all;
    for (const AsyncCounts& c : counts) {
        all.duplicateIds += c.duplicateIds;
        all.heartbeats += c.heartbeats;
    }
    std::printf("%-15s duplicate ids %llu, heartbeats %llu received, %llu sent\n", "async",
                static_cast<unsigned long long>(all.duplicateIds),
                static_cast<unsigned long long>(all.heartbeats),
                static_cast<unsigned long long>(server.heartbeatsSent() - heartbeatsBefore));
    return qvbench::compareToReference(kNaming, "async", measured, reference) &&
                   all.duplicateIds == 0
               ? 0
               : 1;
}

} // namespace

int main(int argc, char** argv) {
    const u32 clients = qvbench::option(argc, argv, "--clients", 200);
    const u32 requests = qvbench::option(argc, argv, "--requests", 200);
    // Per-connection INFO and AUDIT lines would mix with the figures; trouble still shows.
    return qvbench::runLoadProcess(
        "apimanager_load", w4::LogLevel_Warning | w4::LogLevel_Error | w4::LogLevel_Fatal, [&] {
            vq::User::initialize("", {}, {});
            return qvbench::measureOnServer<Server>("apimanager_load", [&](Server& server) {
                return measure(server, clients, requests);
            });
        });
}

// A program, not a benchmark, run by hand: the everyday API methods under load. An API manager
// serves in this process on 127.0.0.1 with a manifest store, an event log holding 20 events of
// the process account and one complete manifest of that account; its local-auth pair is set as
// the server's start-up sets it. 200 plain clients, all at once, each on its own connection,
// log on with the local-auth pair (authAsync, then getRequestResult), then make 300 calls one
// after the other, in turn: getServerInfo, echo, getEventLog {"limit": 10} and
// send.getManifest of that manifest.
//
// The reference, measured in the same run before it: the same clients, logged on the same
// way, making 300 echo calls each, so the ratio is what the mixed methods cost on top of the
// cheapest one.
//
//   apimethods_load [--clients N] [--calls N]
//
// A call counts as matched when it succeeded and its answer is its own: getServerInfo names
// the logged-on process account, echo returns the client's and the call's numbers,
// getEventLog lists 10 of the account's events, send.getManifest shows the manifest complete.
// A logon that fails counts as an error and that client makes no calls (they count as lost).
// Both phases together are bounded to 60 s: what is not answered by then counts as lost.
// Printed per phase: the time to connect and log on all clients, calls, seconds, calls/s, p50
// and p99 (send to answer), mismatches, errors and lost; for the mixed phase also p50 and p99
// per method; then the ratios. Exit code 1 on any mismatch, error or loss, 2 when the server
// cannot start. The figures move with the machine's load, printed at the start and the end.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "apiloadsupport.h"
#include "arch/log.h"
#include "arch/netaddress.h"
#include "arch/socket.h"
#include "server/api/apimanager.h"
#include "server/events/eventlog.h"
#include "server/users/atrest.h"
#include "server/users/superusers.h"
#include "server/users/user.h"

namespace {

using qvbench::LoadClock;
using qvbench::LoadTotals;
using qvbench::PhaseResult;

constexpr qvbench::LoadNaming kNaming{"calls", "mixed", true};
constexpr u64 kInstanceId = 0x5eed5eed5eed5eecull;
constexpr const char* kMethodNames[] = {"getServerInfo", "echo", "getEventLog",
                                        "send.getManifest"};
constexpr size_t kMethods = 4;
constexpr u32 kEvents = 20;  // posted before the run; getEventLog asks for 10

// The API manager with its stores in a temporary directory, serving on its own thread.
class Server {
public:
    Server() : mManager(false, kInstanceId) {}
    ~Server() {
        stop();
        if (!mDir.empty())
            boost::filesystem::remove_all(mDir);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    [[nodiscard]] bool start() {
        char pattern[] = "/tmp/apimethods_load.XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return false;
        mDir = pattern;
        const std::string src = mDir + "/src";
        boost::filesystem::create_directory(src);
        for (const char* name : {"a", "b", "c"})
            std::ofstream(src + "/" + name) << "contents of " << name << "\n";

        mManager.mLocalAuthUser = vq::Superusers::processAccountName();
        mManager.mLocalAuthToken = qvbench::randomKey();
        mManager.mConfig.persistentStateDir = mDir;
        if (!mManager.mManifestManager.init(mDir).success)
            return false;
        // The manifest is collected here, on this thread.
        vq::resetThreadImpersonationName();
        vq::User::Ptr account = vq::User::makeProcessUser(vq::RootPath());
        if (!account->authenticate(""))
            return false;
        vq::QueuedRequest queued;
        if (!mManager.mManifestManager
                 .createManifest(account, {{src, "/d", {}, {}}}, {}, 0, &mManifestId, 0, &queued)
                 .success ||
            !queued.handler().response.success)
            return false;
        // Events of the account, so that every getEventLog has its ten to write.
        for (u32 i = 0; i < kEvents; ++i)
            vq::EventLog::sEventLog->postEvent(vq::EventRecord(
                "manifestCreated", account, {vq::EventField::string("manifestId", mManifestId)}));
        if (!eventsInHistory())
            return false;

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
    const std::string& account() const { return mManager.mLocalAuthUser; }
    const std::string& key() const { return mManager.mLocalAuthToken; }
    const std::string& manifestId() const { return mManifestId; }

private:
    // The event log's thread moves posted events into its history: wait for all of them.
    static bool eventsInHistory() {
        const auto giveUp = LoadClock::now() + std::chrono::seconds(10);
        while (LoadClock::now() < giveUp) {
            u32 seen = 0;
            w4::json::Writer ignored;
            vq::EventLog::sEventLog->writeJson(
                ignored,
                [&seen](u64, const std::string& name, bool, const w4::WinSID&,
                        const vq::SharedTokenSessionId&) {
                    seen += name == "manifestCreated";
                    return false;
                },
                0);
            if (seen >= kEvents)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    vq::APIManager mManager;
    vq::APIServer::SecurityConfig mSecurity;
    std::thread mServing;
    std::atomic<bool> mFailed{false};
    std::string mDir;
    std::string mManifestId;
};

struct Phase {
    const Server* server = nullptr;
    bool mixed = false;
    u32 calls = 0;
    LoadClock::time_point deadline;
    // Per client and method, the latencies of the mixed phase; only the client's thread
    // writes its row.
    std::vector<std::array<std::vector<u32>, kMethods>>* perMethod = nullptr;
};

// authAsync with the local-auth pair, then its result.
bool logOn(const Server& server, qvbench::LoadConnection& connection) {
    std::string answer;
    rapidjson::Document document;
    if (!connection.call("{\"request\": \"authAsync\", \"parameters\": {\"userName\": \"" +
                             server.account() + "\", \"password\": \"" + server.key() + "\"}}",
                         &answer))
        return false;
    const rapidjson::Value* queued = qvbench::successReturn(document, answer);
    if (queued == nullptr || !queued->HasMember("requestId") ||
        !(*queued)["requestId"].IsUint64())
        return false;
    return connection.call(
               "{\"request\": \"getRequestResult\", \"parameters\": {\"requestId\": " +
                   std::to_string((*queued)["requestId"].GetUint64()) + "}}",
               &answer) &&
           qvbench::successValue(document, answer) != nullptr;
}

std::string echoText(u32 client, u32 seq) {
    return std::to_string(client) + "-" + std::to_string(seq);
}

// The call's request and whether an answer is its own.
std::string mixedRequest(const Phase& phase, size_t method, u32 client, u32 seq) {
    switch (method) {
    case 0: return qvbench::apiRequest("getServerInfo", "{}");
    case 1: return qvbench::apiRequest("echo", "{\"text\": \"" + echoText(client, seq) + "\"}");
    case 2: return qvbench::apiRequest("getEventLog", "{\"limit\": 10}");
    default:
        return qvbench::apiRequest("send.getManifest",
                       "{\"manifestId\": \"" + phase.server->manifestId() + "\"}");
    }
}
bool matches(const Phase& phase, size_t method, u32 client, u32 seq,
             rapidjson::Document& document, const std::string& answer) {
    const rapidjson::Value* r = qvbench::successValue(document, answer);
    if (r == nullptr)
        return false;
    switch (method) {
    case 0:
        return r->IsObject() && r->HasMember("user") && (*r)["user"].IsObject() &&
               (*r)["user"].HasMember("userName") && (*r)["user"]["userName"].IsString() &&
               phase.server->account() == (*r)["user"]["userName"].GetString();
    case 1: return r->IsString() && echoText(client, seq) == r->GetString();
    case 2:
        return r->IsObject() && r->HasMember("eventLog") && (*r)["eventLog"].IsArray() &&
               (*r)["eventLog"].Size() == 10;
    default:
        return r->IsObject() && r->HasMember("manifestId") && (*r)["manifestId"].IsString() &&
               phase.server->manifestId() == (*r)["manifestId"].GetString() &&
               r->HasMember("status") && (*r)["status"].IsString() &&
               std::strcmp((*r)["status"].GetString(), "complete") == 0;
    }
}

void runClient(const Phase& phase, u32 client, std::latch* connected, LoadTotals* totals) {
    qvbench::LoadConnection connection(phase.deadline);
    const bool up =
        connection.open(phase.server->address()) && logOn(*phase.server, connection);
    if (!up)
        ++totals->errors;
    connected->arrive_and_wait();
    std::string answer;
    rapidjson::Document document;
    u32 done = 0;
    while (up && done < phase.calls && LoadClock::now() < phase.deadline) {
        const size_t method = phase.mixed ? done % kMethods : 1;
        const auto start = LoadClock::now();
        if (!connection.call(mixedRequest(phase, method, client, done), &answer))
            break;
        totals->record(start, matches(phase, method, client, done, document, answer));
        if (phase.mixed)
            (*phase.perMethod)[client][method].push_back(totals->latenciesMicros.back());
        ++done;
    }
    totals->lost = phase.calls - done;
}

PhaseResult runPhase(const char* name, const Phase& phase, u32 clients) {
    return qvbench::runPhase(kNaming, name, clients, phase.calls,
                             [&](u32 client, std::latch* connected, LoadTotals* totals) {
                                 runClient(phase, client, connected, totals);
                             });
}

void printPerMethod(const std::vector<std::array<std::vector<u32>, kMethods>>& perMethod) {
    for (size_t m = 0; m < kMethods; ++m) {
        std::vector<u32> all;
        for (const auto& row : perMethod)
            all.insert(all.end(), row[m].begin(), row[m].end());
        std::sort(all.begin(), all.end());
        const auto at = [&](double p) {
            return all.empty() ? 0.0
                               : all[std::min(all.size() - 1, size_t(p * all.size()))] / 1000.0;
        };
        std::printf("  %-17s %7zu calls, p50 %.3f ms, p99 %.3f ms\n", kMethodNames[m], all.size(),
                    at(0.50), at(0.99));
    }
}

int measure(const Server& server, u32 clients, u32 calls) {
    std::vector<std::array<std::vector<u32>, kMethods>> perMethod(clients);
    Phase phase;
    phase.server = &server;
    phase.calls = calls;
    phase.deadline = LoadClock::now() + qvbench::kLoadBound;
    phase.perMethod = &perMethod;
    const PhaseResult reference = runPhase("echo reference", phase, clients);
    phase.mixed = true;
    const PhaseResult measured = runPhase("mixed", phase, clients);
    printPerMethod(perMethod);
    return qvbench::compareToReference(kNaming, "mixed", measured, reference) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const u32 clients = qvbench::option(argc, argv, "--clients", 200);
    const u32 calls = qvbench::option(argc, argv, "--calls", 300);
    // Per-connection INFO and AUDIT lines would mix with the figures; trouble still shows.
    return qvbench::runLoadProcess(
        "apimethods_load", w4::LogLevel_Warning | w4::LogLevel_Error | w4::LogLevel_Fatal, [&] {
            vq::User::initialize("", {}, {});
            {
                // The manifest store keeps its records encrypted at rest.
                u8 key[vq::AT_REST_KEY_SIZE];
                std::random_device random;
                for (u8& b : key)
                    b = static_cast<u8>(random());
                vq::setAtRestTableKey(key);
                for (u8& b : key)
                    b = static_cast<u8>(random());
                vq::setAtRestServerKey(key);
            }
            vq::EventLog eventLog;
            if (!eventLog.start()) {
                std::fprintf(stderr, "apimethods_load: cannot start the event log\n");
                return 2;
            }
            vq::EventLog::sEventLog = &eventLog;
            const int exitCode =
                qvbench::measureOnServer<Server>("apimethods_load", [&](const Server& server) {
                    return measure(server, clients, calls);
                });
            vq::EventLog::sEventLog = nullptr;
            (void)eventLog.stop();
            vq::wipeAtRestKeys();
            return exitCode;
        });
}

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
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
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
#include "apisocket/src/apisecuritycontext.h"
#include "apisocket/src/apisocket.h"
#include "arch/alarm.h"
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

u32 option(int argc, char** argv, const char* name, u32 fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return static_cast<u32>(std::strtoul(argv[i + 1], nullptr, 10));
    return fallback;
}

void printLoad(const char* when) {
    std::ifstream in("/proc/loadavg");
    std::string load;
    std::getline(in, load);
    std::printf("load (%s): %s\n", when, load.c_str());
}

// 24 lowercase hex digits of 12 random bytes, the form of the server's local-auth key.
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
        mManager.mLocalAuthToken = randomKey();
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

// The "return" value of a successful answer, of any type, or nullptr; it lives in document.
const rapidjson::Value* successValue(rapidjson::Document& document, const std::string& answer) {
    document.Parse(answer.c_str(), answer.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("success") ||
        !document["success"].IsTrue() || !document.HasMember("return"))
        return nullptr;
    return &document["return"];
}
struct Phase {
    const Server* server = nullptr;
    bool mixed = false;
    u32 calls = 0;
    LoadClock::time_point deadline;
    // Per client and method, the latencies of the mixed phase; only the client's thread
    // writes its row.
    std::vector<std::array<std::vector<u32>, kMethods>>* perMethod = nullptr;
};

// One client's connection, every wait bounded by the run's deadline.
class Connection {
public:
    explicit Connection(const Phase& phase) : mPhase(phase) {}
    ~Connection() { mApi.shutdown(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] bool open() {
        vq::Socket socket;
        return qvbench::dial(socket, mPhase.server->address(), false) &&
               mApi.attach(socket, nullptr, false) &&
               mApi.Establish("QS", "QZ", true, nullptr, true);
    }
    // One request and its answer; false when it could not be sent or nothing came in time.
    [[nodiscard]] bool call(const std::string& request, std::string* answer) {
        if (mApi.sendMessage(request, {}) != vq::APISocket::Result_Ok)
            return false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  mPhase.deadline - LoadClock::now())
                                  .count();
            if (left <= 0 || !(mApi.waitReadable(nullptr, static_cast<u32>(left)) &
                               vq::Socket::WaitResult_Readable))
                return false;
            if (mApi.receiveMessage(answer) != vq::APISocket::Result_Ok)
                return false;
            if (*answer != vq::API_HEARTBEAT_MESSAGE)
                return true;
        }
    }
    // authAsync with the local-auth pair, then its result.
    [[nodiscard]] bool logOn() {
        std::string answer;
        rapidjson::Document document;
        if (!call("{\"request\": \"authAsync\", \"parameters\": {\"userName\": \"" +
                      mPhase.server->account() + "\", \"password\": \"" + mPhase.server->key() +
                      "\"}}",
                  &answer))
            return false;
        const rapidjson::Value* queued = qvbench::successReturn(document, answer);
        if (queued == nullptr || !queued->HasMember("requestId") ||
            !(*queued)["requestId"].IsUint64())
            return false;
        return call("{\"request\": \"getRequestResult\", \"parameters\": {\"requestId\": " +
                        std::to_string((*queued)["requestId"].GetUint64()) + "}}",
                    &answer) &&
               successValue(document, answer) != nullptr;
    }

private:
    const Phase& mPhase;
    vq::APISocket mApi;
};

std::string echoText(u32 client, u32 seq) {
    return std::to_string(client) + "-" + std::to_string(seq);
}

std::string request(const char* method, const std::string& parameters) {
    return std::string("{\"request\": \"") + method + "\", \"apiVersion\": 41, \"parameters\": " +
           parameters + "}";
}

// The call's request and whether an answer is its own.
std::string mixedRequest(const Phase& phase, size_t method, u32 client, u32 seq) {
    switch (method) {
    case 0: return request("getServerInfo", "{}");
    case 1: return request("echo", "{\"text\": \"" + echoText(client, seq) + "\"}");
    case 2: return request("getEventLog", "{\"limit\": 10}");
    default:
        return request("send.getManifest",
                       "{\"manifestId\": \"" + phase.server->manifestId() + "\"}");
    }
}
bool matches(const Phase& phase, size_t method, u32 client, u32 seq,
             rapidjson::Document& document, const std::string& answer) {
    const rapidjson::Value* r = successValue(document, answer);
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
    Connection connection(phase);
    const bool up = connection.open() && connection.logOn();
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
    const u32 clients = option(argc, argv, "--clients", 200);
    const u32 calls = option(argc, argv, "--calls", 300);
    std::signal(SIGPIPE, SIG_IGN);
    w4::LogConfig config = w4::sLogConfig;
    // Per-connection INFO and AUDIT lines would mix with the figures; trouble still shows.
    config.levelMask = w4::LogLevel_Warning | w4::LogLevel_Error | w4::LogLevel_Fatal;
    w4::setLogConfig(config);
    if (!w4::AlarmManager::initialize()) {
        std::fprintf(stderr, "apimethods_load: cannot start the alarms thread\n");
        return 2;
    }
    vq::User::initialize("", {}, {});
    vq::APISecurityContext::initialize(vq::APISecurityContext::MinVersion_TLS1_2);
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
    printLoad("start");
    int exitCode = 2;
    {
        Server server;
        if (!server.start())
            std::fprintf(stderr, "apimethods_load: the server did not start\n");
        else
            exitCode = measure(server, clients, calls);
        server.stop();
        if (server.failed() && exitCode == 0)
            exitCode = 2;
    }
    printLoad("end");
    vq::EventLog::sEventLog = nullptr;
    (void)eventLog.stop();
    vq::wipeAtRestKeys();
    w4::AlarmManager::shutdown();
    vq::APISecurityContext::shutdown();
    return exitCode;
}

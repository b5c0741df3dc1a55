// A program, not a benchmark, run by hand: the file-listing and idle-port methods under load.
// The whole server starts in this process (APIManager::start) with its state in a temporary
// directory, the API on 127.0.0.1 and two receivers on 127.0.0.1 ports of the system's
// choosing. 200 plain clients, all at once, each on its own connection, log on as the process
// account with the default word ("bench.login", the only method added), then, one after the
// other:
//   reference   200 echo calls each, measured in the same run before the others, so that the
//               ratios are what a listing or an idle port costs on top of the cheapest call;
//   lsAsync     200 requests each: lsAsync of a directory of 1000 files, then getRequestResult
//               of its id (one request is the pair, timed from the first send to the result);
//   idle ports  100 getIdleReceiverPort calls each.
//
//   apifiles_load [--clients N] [--requests N] [--idle-calls N]
//
// A call counts as matched when it succeeded and its answer is its own: echo returns the
// client's and the call's numbers, the listing holds the 1000 files and no error, an idle
// port is one of the two receive ports. All phases together are bounded to 60 s: what is not
// answered by then counts as lost. Printed per phase: the time to connect and log on all
// clients, requests, seconds, requests/s, p50 and p99, mismatches, errors and lost; then the
// ratios to the reference, and how often each receive port was handed out. Exit code 1 on any
// mismatch, error or loss, or when the two ports were not handed out exactly equally often
// (10,000 times each with the defaults); 2 when the server cannot start. The figures move with
// the machine's load, printed at the start and the end.
#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "apiloadsupport.h"
#include "arch/log.h"
#include "arch/netaddress.h"
#include "arch/socket.h"
#include "server/api/apimanager.h"
#include "server/users/user.h"

namespace {

using qvbench::LoadClock;
using qvbench::LoadConnection;
using qvbench::LoadTotals;
using qvbench::PhaseResult;

constexpr qvbench::LoadNaming kNaming{"requests", "server", true};
constexpr u64 kInstanceId = 0x5eed5eed5eed5ee0ull;
constexpr u32 kListedFiles = 1000;

// The whole server on its own thread, its state and the listed directory in a temporary
// directory.
class Server {
public:
    Server() : mManager(false, kInstanceId) {
        (void)mManager.registerCommand(
            "bench.login",
            [](const vq::APIManager::Input& in, vq::APIManager::Output& out,
               const vq::APIServer::AliveProbe&) {
                vq::User::Ptr user = vq::User::makeProcessUser(vq::RootPath());
                if (!user->authenticate("")) {
                    out.message = "The process account cannot log on.";
                    out.errorType = vq::ErrorType_OperationFailed;
                    return false;
                }
                user->setPermissions(vq::Permission_Default);
                vq::APIManager::connectionData(in).user = user;
                return true;
            });
    }
    ~Server() {
        stop();
        if (!mDir.empty())
            boost::filesystem::remove_all(mDir);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    [[nodiscard]] bool start() {
        char pattern[] = "/tmp/apifiles_load.XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return false;
        mDir = pattern;
        mListed = mDir + "/listed";
        boost::filesystem::create_directory(mDir + "/state");
        boost::filesystem::create_directory(mListed);
        for (u32 i = 0; i < kListedFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/file%04u.dat", i);
            std::ofstream(mListed + name) << "contents of file " << i << "\n";
        }

        mServerConfig.persistentStateDir = mDir + "/state";
        mServerConfig.apiHost = "127.0.0.1";
        mServerConfig.apiPort = 0;
        mReceiverConfig.recvHost = "127.0.0.1";
        mReceiverConfig.ports = {0, 0};
        mServing = std::thread([this] {
            vq::Socket listener, connection;
            mResult = mManager.start(mServerConfig, mReceiverConfig, listener, connection);
            mFinished = true;
        });
        const auto giveUp = LoadClock::now() + std::chrono::seconds(30);
        while (mManager.listenAddress().port() == 0 && !mFinished && LoadClock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (mManager.listenAddress().port() == 0 || mFinished)
            return false;
        w4::MutexLock lock(mManager.mReceiversMutex);
        if (mManager.mReceivers.size() != 2)
            return false;
        for (size_t i = 0; i < 2; ++i)
            mPorts[i] = mManager.mReceivers[i]->port();
        return mPorts[0] != 0 && mPorts[1] != 0 && mPorts[0] != mPorts[1];
    }
    void stop() {
        if (!mServing.joinable())
            return;
        mManager.requestStop();
        mServing.join();
    }
    // The start-up did not end in a normal stop, or was never started.
    bool failed() const { return mResult != vq::APIManager::StartResult_Stopped; }
    vq::NetAddress address() const { return mManager.listenAddress(); }
    const std::string& listed() const { return mListed; }
    const std::array<u16, 2>& ports() const { return mPorts; }

private:
    vq::APIManager mManager;
    vq::ServerConfig mServerConfig;
    vq::ReceiverConfig mReceiverConfig;
    std::thread mServing;
    std::atomic<bool> mFinished{false};
    int mResult = -1;
    std::string mDir;
    std::string mListed;
    std::array<u16, 2> mPorts{};
};

enum class Kind { Echo, Listing, IdlePort };

struct Phase {
    const Server* server = nullptr;
    Kind kind = Kind::Echo;
    u32 perClient = 0;
    LoadClock::time_point deadline;
    // Per client, how often each receive port was handed out; only the client's thread
    // writes its row.
    std::vector<std::array<u64, 2>>* portCounts = nullptr;
};

// Connected and logged on as the process account.
bool connectAndLogOn(const Phase& phase, LoadConnection& connection) {
    std::string answer;
    rapidjson::Document document;
    return connection.open(phase.server->address()) &&
           connection.call(qvbench::apiRequest("bench.login", "{}"), &answer) &&
           qvbench::succeeded(document, answer);
}

std::string echoText(u32 client, u32 seq) {
    return std::to_string(client) + "-" + std::to_string(seq);
}

// One request of the phase; false when it was not answered in time (the rest are lost).
bool oneRequest(const Phase& phase, LoadConnection& connection, u32 client, u32 seq,
                LoadTotals* totals) {
    std::string answer;
    rapidjson::Document document;
    const auto start = LoadClock::now();
    switch (phase.kind) {
    case Kind::Echo: {
        if (!connection.call(qvbench::apiRequest(
                                 "echo", "{\"text\": \"" + echoText(client, seq) + "\"}"),
                             &answer))
            return false;
        const rapidjson::Value* r = qvbench::successValue(document, answer);
        const bool matched =
            r != nullptr && r->IsString() && echoText(client, seq) == r->GetString();
        totals->record(start, matched);
        return true;
    }
    case Kind::Listing: {
        if (!connection.call(qvbench::apiRequest(
                                 "lsAsync", "{\"path\": \"" + phase.server->listed() + "\"}"),
                             &answer))
            return false;
        const rapidjson::Value* queued = qvbench::successReturn(document, answer);
        if (queued == nullptr || !queued->HasMember("requestId") ||
            !(*queued)["requestId"].IsUint64()) {
            totals->record(start, false);
            return true;
        }
        if (!connection.call(qvbench::apiRequest(
                                 "getRequestResult",
                                 "{\"requestId\": " +
                                     std::to_string((*queued)["requestId"].GetUint64()) + "}"),
                             &answer))
            return false;
        const rapidjson::Value* r = qvbench::successReturn(document, answer);
        const bool matched = r != nullptr && r->HasMember("ls") && (*r)["ls"].IsObject() &&
                             (*r)["ls"].HasMember("error") && (*r)["ls"]["error"].IsString() &&
                             (*r)["ls"]["error"].GetStringLength() == 0 &&
                             (*r)["ls"].HasMember("files") && (*r)["ls"]["files"].IsArray() &&
                             (*r)["ls"]["files"].Size() == kListedFiles;
        totals->record(start, matched);
        return true;
    }
    default: {
        if (!connection.call(qvbench::apiRequest("getIdleReceiverPort", "{}"), &answer))
            return false;
        const rapidjson::Value* r = qvbench::successReturn(document, answer);
        size_t which = 2;
        if (r != nullptr && r->HasMember("idle_recv_port") && (*r)["idle_recv_port"].IsUint()) {
            const unsigned port = (*r)["idle_recv_port"].GetUint();
            for (size_t i = 0; i < 2; ++i)
                if (port == phase.server->ports()[i])
                    which = i;
        }
        if (which < 2)
            ++(*phase.portCounts)[client][which];
        totals->record(start, which < 2);
        return true;
    }
    }
}

void runClient(const Phase& phase, u32 client, std::latch* connected, LoadTotals* totals) {
    LoadConnection connection(phase.deadline);
    const bool up = connectAndLogOn(phase, connection);
    if (!up)
        ++totals->errors;
    connected->arrive_and_wait();
    u32 done = 0;
    while (up && done < phase.perClient && LoadClock::now() < phase.deadline &&
           oneRequest(phase, connection, client, done, totals))
        ++done;
    totals->lost = phase.perClient - done;
}

PhaseResult runPhase(const char* name, const Phase& phase, u32 clients) {
    return qvbench::runPhase(kNaming, name, clients, phase.perClient,
                             [&](u32 client, std::latch* connected, LoadTotals* totals) {
                                 runClient(phase, client, connected, totals);
                             });
}

int measure(const Server& server, u32 clients, u32 requests, u32 idleCalls) {
    std::vector<std::array<u64, 2>> portCounts(clients, std::array<u64, 2>{0, 0});
    Phase phase;
    phase.server = &server;
    phase.deadline = LoadClock::now() + qvbench::kLoadBound;
    phase.portCounts = &portCounts;

    phase.kind = Kind::Echo;
    phase.perClient = requests;
    const PhaseResult reference = runPhase("echo reference", phase, clients);
    phase.kind = Kind::Listing;
    const PhaseResult listing = runPhase("lsAsync", phase, clients);
    phase.kind = Kind::IdlePort;
    phase.perClient = idleCalls;
    const PhaseResult idle = runPhase("idle ports", phase, clients);

    bool ok = qvbench::compareToReference(kNaming, "lsAsync", listing, reference);
    ok = qvbench::compareToReference(kNaming, "idle ports", idle, reference) && ok;
    std::array<u64, 2> given{0, 0};
    for (const auto& row : portCounts)
        for (size_t i = 0; i < 2; ++i)
            given[i] += row[i];
    const u64 each = u64(clients) * idleCalls / 2;
    const bool even = given[0] == each && given[1] == each;
    std::printf("idle ports      port %u given %llu times, port %u given %llu times (expected "
                "%llu each)%s\n",
                static_cast<unsigned>(server.ports()[0]),
                static_cast<unsigned long long>(given[0]),
                static_cast<unsigned>(server.ports()[1]),
                static_cast<unsigned long long>(given[1]), static_cast<unsigned long long>(each),
                even ? "" : ": UNEVEN");
    return ok && even ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const u32 clients = qvbench::option(argc, argv, "--clients", 200);
    const u32 requests = qvbench::option(argc, argv, "--requests", 200);
    const u32 idleCalls = qvbench::option(argc, argv, "--idle-calls", 100);
    // Per-connection INFO and AUDIT lines would mix with the figures; trouble still shows.
    return qvbench::runLoadProcess(
        "apifiles_load", w4::LogLevel_Warning | w4::LogLevel_Error | w4::LogLevel_Fatal, [&] {
            vq::User::initialize("", {}, {});
            return qvbench::measureOnServer<Server>("apifiles_load", [&](const Server& server) {
                return measure(server, clients, requests, idleCalls);
            });
        });
}

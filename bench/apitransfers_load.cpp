// A program, not a benchmark, run by hand: the destination and transfer reads under load while
// transfers run. An API manager is started in this process as the server starts it, state in
// a temporary directory, API and receiver on 127.0.0.1 (port 0), with a local-auth pair that
// both the API logon and its own receiver accept; one destination points at that receiver, so
// every transfer goes through the real sender and receiver engines over loopback.
//
// The reference, measured first in the same run: 200 plain clients, all at once, each on its
// own connection logged on with the local-auth pair, each making 300 reads one after the
// other, in turn: send.getDestinations, send.getTransfer of a transfer completed during set-up,
// send.getTransfers {"limit": 10}. Then the same clients' same reads while 20 more clients each
// create a transfer of a small tree of their own (four files, 68 KB, its manifest collected
// during set-up) to a directory of their own and wait for it (send.createTransfer, then
// send.waitForTransfer); all of them start with the reads, on the one destination.
//
//   apitransfers_load [--clients N] [--calls N] [--transfers N]
//
// A read counts as matched when it succeeded and shows what it reads: the destination listed,
// the set-up transfer "complete", a list of 1 to 10 transfers. Both phases and the transfers
// are bounded to 120 s together: what is not answered by then counts as lost. Printed per
// phase: the time to connect and log on all clients, reads, seconds, requests/s, p50 and p99
// (send to answer), mismatches, errors and lost; for the transfers how many completed with a
// tree byte-identical to its source and when the last one ended, measured from the start of
// the reads beside them; then the ratios. Exit code 1 on any failed read or transfer, 2 when
// the server cannot start. The figures move with the machine's load, printed at the start and
// the end.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "apiloadsupport.h"
#include "arch/log.h"
#include "arch/netaddress.h"
#include "arch/socket.h"
#include "server/api/apimanager.h"
#include "server/api/serverconfig.h"
#include "server/events/eventlog.h"
#include "server/events/triggermanager.h"
#include "server/receiverengine/receiver.h"
#include "server/users/superusers.h"
#include "server/users/user.h"

namespace {

namespace fs = boost::filesystem;
using qvbench::LoadClock;
using qvbench::LoadTotals;
using qvbench::PhaseResult;

constexpr qvbench::LoadNaming kNaming{"requests", "with transfers", true};
constexpr u64 kInstanceId = 0x5eed5eed5eed5e28ull;
constexpr auto kBound = std::chrono::seconds(120);
constexpr size_t kReads = 3;

std::string jsonText(const std::string& s) { return "\"" + s + "\""; }

using qvbench::apiRequest;
using qvbench::successValue;

std::string stringAt(const rapidjson::Value* r, const char* key) {
    return r && r->IsObject() && r->HasMember(key) && (*r)[key].IsString() ? (*r)[key].GetString()
                                                                           : "";
}

// The API manager run by start() on its own thread, its stores in a temporary directory.
class Server {
public:
    Server() : mManager(false, kInstanceId) {}
    ~Server() {
        stop();
        if (!mDir.empty())
            fs::remove_all(mDir);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    [[nodiscard]] bool start() {
        char pattern[] = "/tmp/apitransfers_load.XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return false;
        mDir = pattern;
        fs::create_directory(mDir + "/state");
        mServerConfig.persistentStateDir = mDir + "/state";
        mServerConfig.apiPort = 0;
        mReceiverConfig.ports = {0};
        // The pair start() makes only for a pre-established connection: set here, it lets the
        // clients log on and the receiver take the transfers as the same account.
        mManager.mLocalAuthUser = vq::Superusers::processAccountName();
        mManager.mLocalAuthToken = qvbench::randomKey();
        mServing = std::thread([this] {
            vq::Socket listener, connection;
            if (mManager.start(mServerConfig, mReceiverConfig, listener, connection) !=
                vq::APIManager::StartResult_Stopped)
                mFailed = true;
            mFinished = true;
        });
        const auto giveUp = LoadClock::now() + std::chrono::seconds(30);
        while (mManager.listenAddress().port() == 0 && !mFinished && LoadClock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (mManager.listenAddress().port() == 0 || mFinished || mManager.mReceivers.empty())
            return false;
        mReceivePort = mManager.mReceivers.front()->localAddress().port();
        return mReceivePort != 0;
    }
    void stop() {
        if (!mServing.joinable())
            return;
        mManager.requestStop();
        mServing.join();
    }
    bool failed() const { return mFailed; }
    vq::NetAddress address() const {
        return vq::NetAddress(qvbench::kLoopback, mManager.listenAddress().port());
    }
    u16 receivePort() const { return mReceivePort; }
    const std::string& account() const { return mManager.mLocalAuthUser; }
    const std::string& key() const { return mManager.mLocalAuthToken; }
    const std::string& dir() const { return mDir; }

private:
    vq::APIManager mManager;
    vq::ServerConfig mServerConfig;
    vq::ReceiverConfig mReceiverConfig;
    std::thread mServing;
    std::atomic<bool> mFailed{false};
    std::atomic<bool> mFinished{false};
    std::string mDir;
    u16 mReceivePort = 0;
};

// One client's connection to the server, with the local-auth logon and checked calls on top.
class Connection : public qvbench::LoadConnection {
public:
    Connection(const Server& server, LoadClock::time_point deadline)
        : LoadConnection(deadline), mServer(server) {}

    [[nodiscard]] bool open() { return LoadConnection::open(mServer.address()); }
    // A successful call's "return" value, or nullptr.
    const rapidjson::Value* succeed(const std::string& request, rapidjson::Document& document) {
        std::string answer;
        if (!call(request, &answer))
            return nullptr;
        const rapidjson::Value* r = successValue(document, answer);
        if (r == nullptr)
            std::fprintf(stderr, "apitransfers_load: %s\n", answer.substr(0, 300).c_str());
        return r;
    }
    // authAsync with the local-auth pair, then its result.
    [[nodiscard]] bool logOn() {
        rapidjson::Document document;
        const rapidjson::Value* queued = succeed(
            apiRequest("authAsync", "{\"userName\": " + jsonText(mServer.account()) +
                                     ", \"password\": " + jsonText(mServer.key()) + "}"),
            document);
        if (queued == nullptr || !queued->IsObject() || !queued->HasMember("requestId") ||
            !(*queued)["requestId"].IsUint64())
            return false;
        const u64 id = (*queued)["requestId"].GetUint64();
        return succeed(apiRequest("getRequestResult",
                               "{\"requestId\": " + std::to_string(id) + "}"),
                       document) != nullptr;
    }

private:
    const Server& mServer;
};

// n bytes of a seeded pseudo-random sequence.
std::string bytesOf(size_t n, u32 seed) {
    std::string out(n, '\0');
    u32 x = seed * 2654435761u + 1;
    for (char& ch : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        ch = static_cast<char>(x);
    }
    return out;
}

// A small tree: four files in two folders, one of them empty.
void writeTree(const std::string& root, u32 seed) {
    fs::create_directories(root + "/sub");
    const std::pair<const char*, size_t> files[] = {
        {"/one", 48000 + seed}, {"/two", 3000}, {"/sub/three", 17001}, {"/sub/empty", 0}};
    for (const auto& [name, size] : files)
        std::ofstream(root + name, std::ios::binary) << bytesOf(size, seed * 7 + size);
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// True when every file and folder of `a` is in `b` with the same bytes, and nothing else is.
bool sameTree(const std::string& a, const std::string& b) {
    auto listing = [](const std::string& root) {
        std::vector<std::string> out;
        if (!fs::is_directory(root))
            return out;
        for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
            out.push_back(fs::relative(it->path(), root).string() +
                          (fs::is_directory(it->path()) ? "/" : ""));
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> left = listing(a);
    if (left.empty() || left != listing(b))
        return false;
    for (const std::string& name : left)
        if (name.back() != '/' && readAll(a + "/" + name) != readAll(b + "/" + name))
            return false;
    return true;
}

// A collected manifest of `src` mapped to "tree", or "".
std::string makeManifest(Connection& c, const std::string& src) {
    rapidjson::Document d;
    const std::string manifestId = stringAt(
        c.succeed(apiRequest("send.createManifest",
                          "{\"fileMappings\": {" + jsonText(src) + ": \"tree\"}}"),
                  d),
        "manifestId");
    if (manifestId.empty() ||
        stringAt(c.succeed(apiRequest("send.waitForManifest",
                                   "{\"manifestId\": " + jsonText(manifestId) + "}"),
                           d),
                 "status") != "complete")
        return "";
    return manifestId;
}

// The manifest's tree into `dst`/tree: the transfer and the wait for it. Returns the transfer
// id when it completed, else "".
std::string sendTree(Connection& c, const Server& server, const std::string& destinationId,
                     const std::string& manifestId, const std::string& dst) {
    rapidjson::Document d;
    const std::string transferId = stringAt(
        c.succeed(apiRequest("send.createTransfer",
                          "{\"destinationId\": " + jsonText(destinationId) +
                              ", \"manifestId\": " + jsonText(manifestId) +
                              ", \"destinationPath\": " + jsonText(dst) + ", \"userName\": " +
                              jsonText(server.account()) + ", \"password\": " +
                              jsonText(server.key()) + "}"),
                  d),
        "transferId");
    if (transferId.empty())
        return "";
    const std::string status = stringAt(
        c.succeed(apiRequest("send.waitForTransfer", "{\"transferId\": " + jsonText(transferId) + "}"),
                  d),
        "status");
    return status == "complete" ? transferId : "";
}

struct Phase {
    const Server* server = nullptr;
    std::string destinationId;
    std::string transferId;  // completed during set-up
    std::vector<std::string> manifests;  // one per transfer beside the reads
    u32 calls = 0;
    LoadClock::time_point deadline;
};

std::string readRequest(const Phase& phase, size_t read) {
    switch (read) {
    case 0: return apiRequest("send.getDestinations", "{}");
    case 1:
        return apiRequest("send.getTransfer", "{\"transferId\": " + jsonText(phase.transferId) + "}");
    default: return apiRequest("send.getTransfers", "{\"limit\": 10}");
    }
}
bool matches(const Phase& phase, size_t read, rapidjson::Document& document,
             const std::string& answer) {
    const rapidjson::Value* r = successValue(document, answer);
    if (r == nullptr)
        return false;
    switch (read) {
    case 0:
        return r->IsArray() && std::any_of(r->Begin(), r->End(), [&](const rapidjson::Value& v) {
                   return stringAt(&v, "destinationId") == phase.destinationId;
               });
    case 1:
        return stringAt(r, "transferId") == phase.transferId && stringAt(r, "status") == "complete";
    default: return r->IsArray() && r->Size() >= 1 && r->Size() <= 10;
    }
}

void runClient(const Phase& phase, std::latch* connected, LoadTotals* totals) {
    Connection connection(*phase.server, phase.deadline);
    const bool up = connection.open() && connection.logOn();
    if (!up)
        ++totals->errors;
    connected->arrive_and_wait();
    std::string answer;
    rapidjson::Document document;
    u32 done = 0;
    while (up && done < phase.calls && LoadClock::now() < phase.deadline) {
        const size_t read = done % kReads;
        const auto start = LoadClock::now();
        if (!connection.call(readRequest(phase, read), &answer))
            break;
        totals->record(start, matches(phase, read, document, answer));
        ++done;
    }
    totals->lost = phase.calls - done;
}

PhaseResult runPhase(const char* name, const Phase& phase, u32 clients) {
    return qvbench::runPhase(kNaming, name, clients, phase.calls,
                             [&](u32, std::latch* connected, LoadTotals* totals) {
                                 runClient(phase, connected, totals);
                             });
}

// The transfers beside the reads: each on its own connection, its own tree.
struct Transfers {
    std::vector<std::thread> threads;
    std::atomic<u32> completed{0};
    std::atomic<u32> identical{0};
    std::atomic<i64> lastEndMs{0};  // since `began`
    LoadClock::time_point began;

    void start(const Phase& phase, u32 count) {
        began = LoadClock::now();
        for (u32 i = 0; i < count; ++i)
            threads.emplace_back([this, &phase, i] {
                const std::string base = phase.server->dir() + "/t" + std::to_string(i);
                Connection c(*phase.server, phase.deadline);
                if (!c.open() || !c.logOn())
                    return;
                if (sendTree(c, *phase.server, phase.destinationId, phase.manifests[i],
                             base + "-dst")
                        .empty())
                    return;
                ++completed;
                identical += sameTree(base + "-src", base + "-dst/tree");
                const i64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   LoadClock::now() - began)
                                   .count();
                i64 seen = lastEndMs.load();
                while (seen < ms && !lastEndMs.compare_exchange_weak(seen, ms)) {
                }
            });
    }
    void join() {
        for (std::thread& t : threads)
            t.join();
    }
};

int measure(const Server& server, u32 clients, u32 calls, u32 transfers) {
    Phase phase;
    phase.server = &server;
    phase.calls = calls;
    phase.deadline = LoadClock::now() + kBound;

    // Set-up: the destination towards this server's own receiver, one transfer done.
    Connection setup(server, phase.deadline);
    rapidjson::Document d;
    if (!setup.open() || !setup.logOn())
        return 2;
    phase.destinationId = stringAt(
        setup.succeed(apiRequest("send.createDestination",
                              "{\"destinationAddress\": \"127.0.0.1\", \"destinationPort\": " +
                                  std::to_string(server.receivePort()) + "}"),
                      d),
        "destinationId");
    if (phase.destinationId.empty())
        return 2;
    const std::string seed = server.dir() + "/seed";
    writeTree(seed + "-src", 0);
    phase.transferId = sendTree(setup, server, phase.destinationId,
                                makeManifest(setup, seed + "-src"), seed + "-dst");
    // The manifests of the transfers beside the reads are collected beforehand.
    for (u32 i = 0; i < transfers; ++i) {
        const std::string src = server.dir() + "/t" + std::to_string(i) + "-src";
        writeTree(src, i + 1);
        phase.manifests.push_back(makeManifest(setup, src));
        if (phase.manifests.back().empty())
            return 1;
    }
    if (phase.transferId.empty() || !sameTree(seed + "-src", seed + "-dst/tree")) {
        std::fprintf(stderr, "apitransfers_load: the set-up transfer failed\n");
        return 1;
    }

    const PhaseResult reference = runPhase("reads alone (reference)", phase, clients);
    Transfers running;
    running.start(phase, transfers);
    const auto readsBegan = LoadClock::now();
    const PhaseResult measured = runPhase("reads with transfers", phase, clients);
    const double readSeconds =
        std::chrono::duration<double>(LoadClock::now() - readsBegan).count();
    running.join();
    std::printf("transfers: %u of %u complete, %u byte-identical; the last ended %.2f s after "
                "the reads began (they took %.2f s)\n",
                running.completed.load(), transfers, running.identical.load(),
                running.lastEndMs.load() / 1000.0, readSeconds);
    const bool readsOk = qvbench::compareToReference(kNaming, "reads", measured, reference);
    return readsOk && running.identical.load() == transfers ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const u32 clients = qvbench::option(argc, argv, "--clients", 200);
    const u32 calls = qvbench::option(argc, argv, "--calls", 300);
    const u32 transfers = qvbench::option(argc, argv, "--transfers", 20);
    // Per-connection INFO and AUDIT lines would mix with the figures; trouble still shows.
    return qvbench::runLoadProcess(
        "apitransfers_load", w4::LogLevel_Warning | w4::LogLevel_Error | w4::LogLevel_Fatal,
        [&] {
            vq::User::initialize("", {}, {});
            vq::EventLog eventLog;
            if (!eventLog.start()) {
                std::fprintf(stderr, "apitransfers_load: cannot start the event log\n");
                return 2;
            }
            vq::EventLog::sEventLog = &eventLog;
            // Transfer and destination events are handed to the triggers.
            vq::TriggerManager triggers;
            vq::TriggerManager::sManager = &triggers;
            const int exitCode =
                qvbench::measureOnServer<Server>("apitransfers_load", [&](const Server& server) {
                    return measure(server, clients, calls, transfers);
                });
            vq::TriggerManager::sManager = nullptr;
            vq::EventLog::sEventLog = nullptr;
            (void)eventLog.stop();
            return exitCode;
        });
}

// Runs receiver engines the way the server will, for end-to-end tests and benchmarks:
//
//   qv_recv --state-dir DIR [--port N]... [--host A.B.C.D] [--encrypt] [--min-cipher TEXT]
//           [--authorized-key TEXT]... [--only-authorized] [--writer-threads N]
//           [--write-cache-mb N] [--lines N] [--stats-file PATH] [--log-level N]
//           [--incoming-limit-kbps N]... [--outgoing-limit-kbps N] [--borrow-outgoing]
//
// One receiver per --port (0: an ephemeral port; default one receiver on port 0), sharing one
// finished-transfer table, a staging root "<state>/staging" and the key pair kept in
// "<state>/qv_recv_key.json" (made when absent). Prints "public key: <text>", then a line
// "port N" per receiver, then "ready". SIGTERM or SIGINT saves the finished transfers, stops
// the receivers and exits 0.
//
// The limit options install the server's bandwidth limits on the receivers' one rate balancer
// (kbit/s, x 125 = bytes per second; each at least 144): --incoming-limit-kbps once for every
// port or once per --port in port order, --outgoing-limit-kbps (what this server's acks may
// use: the balancer reserves it for the active sources), --borrow-outgoing (the incoming
// share takes what the outgoing limit leaves).
//
// --stats-file gets the counters of every receiver as "name value" lines (receivers after the
// first prefix theirs with "r<i>."), written whole and renamed every 200 ms and at exit; the
// whole-number part ends with the line "end". "finishedTransfers" is the size of the shared
// finished-transfer table, at exit as it was saved. Per receiver also: "recvBufferGranted" and
// "sendBufferGranted" (its socket's, as the system reports them), "activeSources" (its
// sources with an active transfer), and the last share the balancer posted to it,
// "incomingShareLimited" (0/1), "incomingShareRate" (bytes per second, -1 none) and
// "incomingShareConnections" (4294967295 none). Once for the process, without prefix:
// "balancerActiveIncoming" (the sum of active sources the balancer works with), and the
// allocation count of the steady state: the process counts its heap allocations (operator
// new, every form; the main thread's stats work not counted), and "allocationsSteady" is the
// count from the moment the sessions in their file data have together received a quarter of
// it until three quarters, "datagramsSteady" the datagrams the receivers took meanwhile (0
// both until that window ends). After "end" one more line, "allocationsPerDatagram" with
// their ratio as a decimal (-1 while not measured, and in a sanitizer build), so that readers
// of whole numbers stop before it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/alarm.h"
#include "arch/crypto.h"
#include "arch/jsonfile.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "arch/logwriter.h"
#include "server/destinations/destinationmanager.h"
#include "server/events/triggermanager.h"
#include "server/net/netcounters.h"
#include "server/receiver/receiverstaging.h"
#include "server/receiverengine/receiver.h"
#include "server/secure/securekeys.h"
#include "server/secure/securesession.h"
#include "server/sender/ratebalancer.h"
#include "server/users/user.h"
#include "tests/support/countingallocator.h"

namespace {

namespace fs = boost::filesystem;

int usage(const std::string& message) {
    std::fprintf(stderr, "qv_recv: %s\n", message.c_str());
    return 2;
}

bool parseNumber(const char* text, u64* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
        return false;
    *out = v;
    return true;
}

// The identity key pair, kept across runs so that a restarted receiver is the same server.
bool loadOrMakeKeys(const fs::path& file, std::string* privateText, std::string* publicText) {
    try {
        w4::JsonReader reader(true);
        if (vq::readJsonFile(file, reader) == vq::JsonFileResult_Success) {
            return reader.root().getRequired("private", *privateText) &&
                   reader.root().getRequired("public", *publicText);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv_recv: %s: %s\n", file.c_str(), e.what());
        return false;
    }
    vq::IdentityPrivateKey key;
    u8 point[vq::kPublicPointSize];
    CryptoPP::RandomPool pool;
    if (!vq::seedRandomPool(pool) || !vq::generateKeyPair(key, point, pool) ||
        !vq::privateKeyText(key, *privateText))
        return false;
    vq::publicKeyText(point, *publicText);
    w4::json::Writer writer;
    writer.StartObject();
    writer << "private" << *privateText << "public" << *publicText;
    writer.EndObject();
    return vq::writeJsonFile(file, writer) == vq::JsonFileResult_Success;
}

// A positive rate in kbit/s as bytes per second.
bool parseKbps(const char* text, float* bytesPerSecond) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v <= 0)
        return false;
    *bytesPerSecond = static_cast<float>(v * 125.0);
    return true;
}

// The last share the balancer posted to one receiver, passed on to it.
struct ShareProbe {
    mutable std::mutex mutex;
    vq::IncomingShare share;

    vq::IncomingShare last() const {
        std::lock_guard<std::mutex> lock(mutex);
        return share;
    }
};

// The steady part of the data phase and the allocations the process made in it.
struct SteadyWindow {
    enum State { Before, Open, Measured };
    State state = Before;
    u64 allocationsAtStart = 0;
    u64 datagramsAtStart = 0;
    u64 allocations = 0;
    u64 datagrams = 0;

    double perDatagram() const {
        return state == Measured && datagrams > 0 && qvtest::countingAllocatorActive()
                   ? double(allocations) / double(datagrams)
                   : -1.0;
    }
};

u64 datagramsTaken(const std::vector<std::unique_ptr<vq::Receiver>>& receivers) {
    u64 sum = 0;
    for (const auto& r : receivers)
        sum += r->counters().datagrams.load(std::memory_order_relaxed);
    return sum;
}

// The part of the file data received, over every session in its file data; -1 when none is.
double fileProgress(const std::vector<std::unique_ptr<vq::Receiver>>& receivers,
                    const vq::User& caller) {
    double done = 0;
    double total = 0;
    std::vector<vq::ReceiverTransfer::TransferState> states;
    for (const auto& r : receivers) {
        vq::Response response;
        r->getTransfers(&response, caller, false, &states);
        for (const auto& state : states) {
            if (state.totalSize == 0 || state.status == vq::ReceiverTransferStatus_Complete)
                continue;
            done += state.progress * double(state.totalSize);
            total += double(state.totalSize);
        }
    }
    return total > 0 ? done / total : -1.0;
}

void stepWindow(SteadyWindow& w, const std::vector<std::unique_ptr<vq::Receiver>>& receivers,
                const vq::User& caller) {
    if (w.state == SteadyWindow::Measured)
        return;
    const double progress = fileProgress(receivers, caller);
    if (w.state == SteadyWindow::Before && progress >= 0.25) {
        w.datagramsAtStart = datagramsTaken(receivers);
        w.allocationsAtStart = qvtest::allocationCount();
        w.state = SteadyWindow::Open;
    } else if (w.state == SteadyWindow::Open && progress >= 0.75) {
        w.allocations = qvtest::allocationCount() - w.allocationsAtStart;
        w.datagrams = datagramsTaken(receivers) - w.datagramsAtStart;
        w.state = SteadyWindow::Measured;
    }
}

// The receivers share the first one's finished-transfer table; stopping empties it.
u64 finishedTransfers(const std::vector<std::unique_ptr<vq::Receiver>>& receivers) {
    if (receivers.empty() || !receivers.front()->finishedTable())
        return 0;
    return receivers.front()->finishedTable()->size();
}

void writeStats(const std::string& path,
                const std::vector<std::unique_ptr<vq::Receiver>>& receivers,
                const std::vector<std::unique_ptr<ShareProbe>>& probes,
                const vq::RateBalancer& balancer, const SteadyWindow& steady, u64 finished,
                const std::vector<std::pair<u32, u32>>& granted) {
    std::string text;
    char line[256];
    for (size_t i = 0; i < receivers.size(); ++i) {
        const vq::Receiver& r = *receivers[i];
        const std::string prefix = i == 0 ? "" : "r" + std::to_string(i) + ".";
        const vq::ReceiverCounters& c = r.counters();
        const std::pair<const char*, u64> fields[] = {
            {"passes", c.passes.load()},
            {"datagrams", c.datagrams.load()},
            {"receiveErrors", c.receiveErrors.load()},
            {"secureConsumed", c.secureConsumed.load()},
            {"discoveryDatagrams", c.discoveryDatagrams.load()},
            {"invalidAddress", c.invalidAddress.load()},
            {"sourcesCreated", c.sourcesCreated.load()},
            {"sourcesExpired", c.sourcesExpired.load()},
            {"sourcesRefused", c.sourcesRefused.load()},
            {"sessionsStarted", c.sessionsStarted.load()},
            {"sessionsCompleted", c.sessionsCompleted.load()},
            {"sessionsRemoved", c.sessionsRemoved.load()},
            {"sessionsPreempted", c.sessionsPreempted.load()},
            {"sessionsRefusedOtherSender", c.sessionsRefusedOtherSender.load()},
            {"errorPacketsSent", c.errorPacketsSent.load()},
            {"earlyPushes", c.earlyPushes.load()},
            {"finishedTransfers", finished},
            {"recvBufferGranted", i < granted.size() ? granted[i].first : 0u},
            {"sendBufferGranted", i < granted.size() ? granted[i].second : 0u},
        };
        for (const auto& [name, value] : fields) {
            std::snprintf(line, sizeof line, "%s%s %llu\n", prefix.c_str(), name,
                          static_cast<unsigned long long>(value));
            text += line;
        }
        const vq::NetCounters& net = r.netCounters();
        for (u32 k = 0; k < vq::NetCounter_Count; ++k) {
            std::string name = vq::NetCounters::name(static_cast<vq::NetCounter>(k));
            for (char& ch : name)
                if (ch == ' ')
                    ch = '_';
            std::snprintf(line, sizeof line, "%snet.%s %llu\n", prefix.c_str(), name.c_str(),
                          static_cast<unsigned long long>(net.get(static_cast<vq::NetCounter>(k))));
            text += line;
        }
        vq::Response response;
        std::vector<vq::Receiver::SourceState> sources;
        r.getSources(&response, &sources);
        u64 active = 0;
        for (const vq::Receiver::SourceState& source : sources)
            active += source.activeTransferCount > 0 ? 1 : 0;
        const vq::IncomingShare share = probes[i]->last();
        std::snprintf(line, sizeof line,
                      "%sactiveSources %llu\n%sincomingShareLimited %d\n"
                      "%sincomingShareRate %lld\n%sincomingShareConnections %u\n",
                      prefix.c_str(), static_cast<unsigned long long>(active), prefix.c_str(),
                      share.limited ? 1 : 0, prefix.c_str(),
                      static_cast<long long>(std::llround(share.rate)), prefix.c_str(),
                      share.connectionLimit);
        text += line;
    }
    std::snprintf(line, sizeof line,
                  "balancerActiveIncoming %llu\nallocationsSteady %llu\ndatagramsSteady %llu\n",
                  static_cast<unsigned long long>(balancer.activeIncoming()),
                  static_cast<unsigned long long>(steady.allocations),
                  static_cast<unsigned long long>(steady.datagrams));
    text += line;
    text += "end\n";
    std::snprintf(line, sizeof line, "allocationsPerDatagram %.6f\n", steady.perDatagram());
    text += line;
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr)
        return;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) == 0 && ok)
        (void)std::rename(tmp.c_str(), path.c_str());
}

} // namespace

int main(int argc, char** argv) {
    // This thread writes the stats; the engines' threads are what the count is for.
    const qvtest::UncountedScope harness;
    std::string stateDir;
    std::string statsPath;
    std::string host = "127.0.0.1";
    std::vector<u16> ports;
    bool encrypt = false;
    u32 minCipher = vq::MinCipher_None;
    std::set<std::string> authorized;
    bool onlyAuthorized = false;
    u64 writerThreads = 4;
    u64 cacheMb = 256;
    u64 lines = 0;
    u64 logLevel = 0;
    std::vector<float> incomingLimits;
    float outgoingLimit = vq::BandwidthLimits::kNoLimit;
    bool borrowOutgoing = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--encrypt") {
            encrypt = true;
            continue;
        }
        if (option == "--borrow-outgoing") {
            borrowOutgoing = true;
            continue;
        }
        if (option == "--only-authorized") {
            onlyAuthorized = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage("missing value of " + option);
        const char* value = argv[++i];
        u64 n = 0;
        if (option == "--state-dir") {
            stateDir = value;
        } else if (option == "--stats-file") {
            statsPath = value;
        } else if (option == "--host") {
            host = value;
        } else if (option == "--port") {
            if (!parseNumber(value, &n) || n > 65535)
                return usage(std::string("bad port ") + value);
            ports.push_back(static_cast<u16>(n));
        } else if (option == "--min-cipher") {
            if (!vq::parseMinCipher(value, &minCipher))
                return usage(std::string("bad cipher level ") + value);
        } else if (option == "--authorized-key") {
            authorized.insert(value);
        } else if (option == "--writer-threads" && parseNumber(value, &n)) {
            writerThreads = n;
        } else if (option == "--write-cache-mb" && parseNumber(value, &n)) {
            cacheMb = n;
        } else if (option == "--lines" && parseNumber(value, &n)) {
            lines = n;
        } else if (option == "--log-level" && parseNumber(value, &n)) {
            logLevel = n;
        } else if (option == "--incoming-limit-kbps") {
            float limit = 0;
            if (!parseKbps(value, &limit))
                return usage(std::string("bad rate ") + value);
            incomingLimits.push_back(limit);
        } else if (option == "--outgoing-limit-kbps") {
            if (!parseKbps(value, &outgoingLimit))
                return usage(std::string("bad rate ") + value);
        } else {
            return usage("bad option " + option + " " + value);
        }
    }
    if (stateDir.empty())
        return usage("--state-dir is required");
    if (ports.empty())
        ports.push_back(0);
    vq::NetAddress bindHost;
    std::string lookupError;
    if (!vq::lookupHost(host, 0, &bindHost, &lookupError, 0))
        return usage("bad host " + host);

    // Signals go to the waiting main thread only.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    w4::LogWriter::start(stderr);
    w4::LogConfig config = w4::sLogConfig;
    config.abortOnError = false;
    config.sink = &w4::consoleLogSink;
    config.logFile = nullptr;
    config.levelMask = logLevel == 0 ? u32(w4::LogLevel_Error | w4::LogLevel_Warning |
                                           w4::LogLevel_Fatal)
                                     : 0x7fu;
    w4::setLogConfig(config);
    if (!w4::AlarmManager::initialize())
        return usage("no alarm thread");
    vq::User::initialize("", {}, {});
    // The file writer asks the trigger service whether it runs; as in a server without a
    // trigger directory, it exists and stays stopped.
    vq::TriggerManager::sManager = new vq::TriggerManager();

    std::string privateText;
    std::string publicText;
    if (!loadOrMakeKeys(fs::path(stateDir) / "qv_recv_key.json", &privateText, &publicText)) {
        std::fprintf(stderr, "qv_recv: cannot make the key pair\n");
        return 4;
    }
    std::printf("public key: %s\n", publicText.c_str());

    const fs::path stagingRoot = fs::path(stateDir) / "staging";
    boost::system::error_code ec;
    fs::create_directories(stagingRoot, ec);
    vq::ReceiverStaging staging(stagingRoot);
    // The receivers' RPC executor asks for the sending side, which this harness does not run.
    vq::DestinationManager destinations(0, nullptr, nullptr);

    std::vector<std::unique_ptr<vq::Receiver>> receivers;
    std::vector<std::pair<u32, u32>> granted;  // each started receiver's buffers
    std::vector<vq::Receiver*> raw;
    for (size_t i = 0; i < ports.size(); ++i) {
        receivers.push_back(std::make_unique<vq::Receiver>(&staging, &destinations));
        raw.push_back(receivers.back().get());
    }
    // The destination manager's and the receiver list's locks, which the balancer needs
    // before it takes limits; they outlive it.
    w4::Mutex senderMutex;
    w4::Mutex receiverMutex;
    auto balancer = std::make_shared<vq::RateBalancer>(raw, &senderMutex, &receiverMutex);
    std::vector<std::unique_ptr<ShareProbe>> probes;
    for (const auto& r : receivers) {
        r->setRateBalancer(balancer);
        probes.push_back(std::make_unique<ShareProbe>());
        // In place of the receiver's own poster: the same share, seen on the way.
        balancer->attachReceiver(r.get(), [probe = probes.back().get(),
                                           receiver = r.get()](const vq::IncomingShare& share) {
            {
                std::lock_guard<std::mutex> lock(probe->mutex);
                probe->share = share;
            }
            (void)receiver->setRateLimit(share);
        });
    }
    const vq::User::Ptr statsUser = vq::User::makeProcessUser(vq::RootPath());
    const bool canList = statsUser->authenticate("");
    SteadyWindow steady;
    u8 uid[vq::ServerUidBytes];
    u64 instanceId = 0;
    if (!vq::systemRandomBytes(uid, sizeof uid) ||
        !vq::systemRandomBytes(&instanceId, sizeof instanceId))
        return usage("no system randomness");
    std::shared_ptr<vq::ReceiverFinishedTable> table;
    int exitCode = 0;
    for (size_t i = 0; i < receivers.size(); ++i) {
        vq::ReceiverSettings s;
        s.persistentStateDirectory = stateDir;
        std::memcpy(s.serverUid, uid, sizeof uid);
        s.instanceId = instanceId;
        s.bindAddress = vq::NetAddress(bindHost.ipv4(), ports[i]);
        s.secure.enabled = encrypt;
        s.secure.minCipher = minCipher;
        s.secure.privateKeyText = privateText;
        s.secure.publicKeyText = publicText;
        s.secure.authorizedClients = authorized;
        s.secure.onlyAuthorizedClients = onlyAuthorized;
        // The server divides its writer threads and cache among its ports.
        s.writerThreads = static_cast<u32>(writerThreads / receivers.size());
        s.writeCacheBytes = (cacheMb << 20) / receivers.size();
        s.finishedTable = table;
        if (!receivers[i]->start(s)) {
            std::fprintf(stderr, "qv_recv: receiver %zu did not start\n", i);
            exitCode = 4;
            break;
        }
        table = receivers[i]->finishedTable();
        // Taken now: a stopped receiver's socket is closed, and the last report comes after.
        granted.emplace_back(receivers[i]->socket().recvBufferGranted(),
                             receivers[i]->socket().sendBufferGranted());
        if (lines != 0)
            receivers[i]->setWriteCacheLinesForTest(lines);
        std::printf("port %u\n", unsigned(receivers[i]->port()));
    }
    // Installed once the receivers run, so their shares reach running threads.
    if (exitCode == 0 && (!incomingLimits.empty() || outgoingLimit >= 0 || borrowOutgoing)) {
        vq::BandwidthLimits limits;
        limits.outgoingRateLimited = outgoingLimit >= 0;
        limits.outgoingRateLimit = outgoingLimit;
        if (!incomingLimits.empty()) {
            limits.incomingRateLimit = incomingLimits;
            limits.incomingRateLimited.assign(incomingLimits.size(), true);
        }
        limits.borrowOutgoing = borrowOutgoing;
        std::string message;
        if (!balancer->setLimits(limits, {}, &message)) {
            std::fprintf(stderr, "qv_recv: bandwidth limits: %s\n", message.c_str());
            exitCode = 2;
        }
    }
    if (exitCode == 0) {
        std::printf("ready\n");
        std::fflush(stdout);
        const timespec tick{0, 200 * 1000 * 1000};
        for (;;) {
            if (!statsPath.empty()) {
                if (canList)
                    stepWindow(steady, receivers, *statsUser);
                writeStats(statsPath, receivers, probes, *balancer, steady,
                           finishedTransfers(receivers), granted);
            }
            if (sigtimedwait(&stopSignals, nullptr, &tick) > 0)
                break;
        }
        if (!receivers.empty())
            (void)receivers.front()->saveTransfers();
    }
    // The last counters report the table as it was saved, not as the stop leaves it.
    const u64 finished = finishedTransfers(receivers);
    for (auto& r : receivers)
        r->stop();
    if (!statsPath.empty())
        writeStats(statsPath, receivers, probes, *balancer, steady, finished, granted);
    receivers.clear();
    delete vq::TriggerManager::sManager;
    vq::TriggerManager::sManager = nullptr;
    w4::AlarmManager::shutdown();
    w4::LogWriter::shutdown();
    return exitCode;
}

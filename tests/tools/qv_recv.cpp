// Runs receiver engines the way the server will, for end-to-end tests and benchmarks:
//
//   qv_recv --state-dir DIR [--port N]... [--host A.B.C.D] [--encrypt] [--min-cipher TEXT]
//           [--authorized-key TEXT]... [--only-authorized] [--writer-threads N]
//           [--write-cache-mb N] [--lines N] [--stats-file PATH] [--log-level N]
//
// One receiver per --port (0: an ephemeral port; default one receiver on port 0), sharing one
// finished-transfer table, a staging root "<state>/staging" and the key pair kept in
// "<state>/qv_recv_key.json" (made when absent). Prints "public key: <text>", then a line
// "port N" per receiver, then "ready". SIGTERM or SIGINT saves the finished transfers, stops
// the receivers and exits 0.
//
// --stats-file gets the counters of every receiver as "name value" lines (receivers after the
// first prefix theirs with "r<i>."), written whole and renamed every 200 ms and at exit; the
// last line is "end". "finishedTransfers" is the size of the shared finished-transfer table,
// at exit as it was saved.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// The receivers share the first one's finished-transfer table; stopping empties it.
u64 finishedTransfers(const std::vector<std::unique_ptr<vq::Receiver>>& receivers) {
    if (receivers.empty() || !receivers.front()->finishedTable())
        return 0;
    return receivers.front()->finishedTable()->size();
}

void writeStats(const std::string& path,
                const std::vector<std::unique_ptr<vq::Receiver>>& receivers, u64 finished) {
    std::string text;
    char line[160];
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
    }
    text += "end\n";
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
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--encrypt") {
            encrypt = true;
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
    std::vector<vq::Receiver*> raw;
    for (size_t i = 0; i < ports.size(); ++i) {
        receivers.push_back(std::make_unique<vq::Receiver>(&staging, &destinations));
        raw.push_back(receivers.back().get());
    }
    auto balancer = std::make_shared<vq::RateBalancer>(raw, nullptr, nullptr);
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
        receivers[i]->setRateBalancer(balancer);
        if (!receivers[i]->start(s)) {
            std::fprintf(stderr, "qv_recv: receiver %zu did not start\n", i);
            exitCode = 4;
            break;
        }
        table = receivers[i]->finishedTable();
        if (lines != 0)
            receivers[i]->setWriteCacheLinesForTest(lines);
        std::printf("port %u\n", unsigned(receivers[i]->port()));
    }
    if (exitCode == 0) {
        std::printf("ready\n");
        std::fflush(stdout);
        const timespec tick{0, 200 * 1000 * 1000};
        for (;;) {
            if (!statsPath.empty())
                writeStats(statsPath, receivers, finishedTransfers(receivers));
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
        writeStats(statsPath, receivers, finished);
    receivers.clear();
    delete vq::TriggerManager::sManager;
    vq::TriggerManager::sManager = nullptr;
    w4::AlarmManager::shutdown();
    w4::LogWriter::shutdown();
    return exitCode;
}

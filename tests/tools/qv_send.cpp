// Sends one transfer of a directory tree to a receiver in another process with the server's
// own sender engine, and reports the outcome as one JSON object: for end-to-end tests and the
// loopback benchmark.
//
//   qv_send --to HOST:PORT --source DIR --dest PATH [--user NAME] [--password-env VAR]
//           [--cipher none|aes128gcm|aes256gcm|unencrypted] [--key-dir DIR]
//           [--receiver-key TEXT] [--max-rate-kbps N] [--start-rate-kbps N] [--no-rate-control]
//           [--checkpoint-seconds N] [--part-files 0|1] [--split-size BYTES]
//           [--transfer-id ID] [--timeout-seconds N] [--status-file PATH]
//           [--progress-file PATH] [--bind HOST:PORT] [--log-level N]
//   qv_send --print-key --key-dir DIR
//
// The process is set up as the server sets itself up for sending: at-rest keys (random; this
// tool keeps no state), the user state, its own account logged on as the sending user. The
// manifest maker collects the source tree (as it does for the server, names starting with '.'
// are left out) towards --dest for the receiving user --user (default: this account), with
// overwrite mode 3; the engine is a vq::Sender with one destination and the one transfer.
//
// --cipher: none is a plain socket; the others are the secure channel with the weakest
// minimum-cipher level whose first choice is that cipher (aes128gcm: encrypted128,
// aes256gcm: encrypted256, unencrypted: none, i.e. cipher 2 with the payload in the clear).
// --key-dir keeps the identity pair as "qv_send.key" (owner-only) and "qv_send.pub", made
// when absent; without it a fresh pair is made. Either way "public key: <text>" goes to
// standard error at start. --print-key only makes or reads the pair and prints that line on
// standard output, so a test can authorize the key before the receiver starts. The password of --password-env comes from that environment
// variable, never from the command line.
//
// Output: standard output carries only the final JSON object (log lines go to standard error,
// quiet unless --log-level raises the verbosity), written also to --status-file. Keys:
// "result" ("complete", "error", "timeout"), "errorMessage", "transferId", "sourceBytes" (the
// file bytes the maker collected), "elapsedSeconds" (from the resume to the engine's end time
// of the transfer), the engine's figures of the streams being sent ("totalBytes",
// "totalBlocks", "blocksSent", "blocksAcked", "blocksRetransmitted", "bytesSent",
// "bytesRecv", "packetsSent", "packetsRecv"; the manifest's until the file data starts),
// "cpuUserSeconds", "cpuSystemSeconds" (the whole process), "cipher" (the cipher of the
// transfer's packets, which pings need not share: "aes128gcm", "aes256gcm", "unencrypted",
// "aes256gmac", "blake2b"; "" when no secure connection was made; "none" for a plain socket)
// and "sender" (the engine's counters). --progress-file gets the same keys with "result" "running" every
// 250 ms; its "cipher" is the one asked for. Files are written whole to "<path>.tmp" and
// renamed, so a reader never sees half of one.
//
// Exit codes: 0 complete, 1 transfer error, 2 bad command line (one line on standard error),
// 3 time-out (the transfer is failed first, so the receiver is told), 4 set-up failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <crypto++/osrng.h>

#include "arch/alarm.h"
#include "arch/clock.h"
#include "arch/crashlog.h"
#include "arch/crypto.h"
#include "arch/file.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "arch/logwriter.h"
#include "arch/netaddress.h"
#include "commands/locale.h"
#include "server/events/eventlog.h"
#include "server/events/triggermanager.h"
#include "server/manifests/manifestmaker.h"
#include "server/net/id.h"
#include "server/secure/qorsocketsecure.h"
#include "server/secure/securehandshake.h"
#include "server/secure/securekeys.h"
#include "server/secure/securesession.h"
#include "server/sender/ratebalancer.h"
#include "server/sender/sender.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/transferrequest.h"
#include "server/users/atrest.h"
#include "server/users/superusers.h"
#include "server/users/user.h"

namespace {

constexpr int kExitComplete = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;
constexpr int kExitSetup = 4;

constexpr u64 kPollMillis = 100;
constexpr u64 kProgressMillis = 250;
constexpr u64 kRequestWaitMillis = 10000;
// After a time-out the failed transfer's cancel list goes out with the next ping (every
// 500 ms); this long is enough for one.
constexpr u64 kCancelNoticeMillis = 1200;
// Manifest flag word of readWriteFlags 3, as the transfer-creation job builds it.
constexpr u32 kManifestFlags = 0x8;
constexpr u32 kOverwriteMode = 3;
// 256 bytes times the largest block count of a set: the server's split size when no maximum
// is configured.
constexpr u64 kDefaultSplitSize = 256ull * 4294967295ull;

struct CipherChoice {
    const char* name;
    bool secure;
    u32 minCipher;  // the transfer's minimum-cipher level
};

const CipherChoice kCiphers[] = {
    {"none", false, vq::MinCipher_Encrypted128},  // the level plays no part on a plain socket
    {"aes128gcm", true, vq::MinCipher_Encrypted128},
    {"aes256gcm", true, vq::MinCipher_Encrypted256},
    {"unencrypted", true, vq::MinCipher_None},
};

const char* cipherName(u32 cipher) {
    switch (cipher) {
    case vq::SecureCipher_Aes128Gcm: return "aes128gcm";
    case vq::SecureCipher_Aes256Gcm: return "aes256gcm";
    case vq::SecureCipher_None: return "unencrypted";
    case vq::SecureCipher_Aes256Gmac: return "aes256gmac";
    case vq::SecureCipher_Blake2b: return "blake2b";
    default: return "";
    }
}

struct Options {
    vq::NetAddress to;
    std::string source;
    std::string dest;
    std::string user;
    bool hasPassword = false;
    std::string password;
    const CipherChoice* cipher = &kCiphers[0];
    std::string keyDir;
    std::string receiverKey;
    double maxRateKbps = -1.0;
    double startRateKbps = -1.0;
    bool rateControl = true;
    u32 checkpointSeconds = 0;
    u32 partFiles = 1;
    u64 splitSize = kDefaultSplitSize;
    std::string transferId;
    u64 timeoutSeconds = 600;
    std::string statusFile;
    std::string progressFile;
    vq::NetAddress bind = vq::NetAddress(0u, 0);
    int logLevel = -1;  // unset: quiet
    bool printKey = false;
};

class UsageError {
public:
    explicit UsageError(std::string text) : mText(std::move(text)) {}
    const std::string& text() const { return mText; }

private:
    std::string mText;
};

// Decimal digits only, no sign, no blanks, at most `max`.
u64 parseUnsigned(const std::string& option, const std::string& text, u64 max) {
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw UsageError(option + ": not a number: \"" + text + "\"");
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > max)
        throw UsageError(option + ": out of range: " + text);
    return value;
}

// A positive decimal number (digits with at most one '.').
double parseRate(const std::string& option, const std::string& text) {
    const auto digitOrPoint = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    const bool digitsAndPoint = !text.empty() && text != "." &&
                                std::count(text.begin(), text.end(), '.') <= 1 &&
                                std::all_of(text.begin(), text.end(), digitOrPoint);
    const double value = digitsAndPoint ? std::strtod(text.c_str(), nullptr) : 0.0;
    if (!digitsAndPoint || !std::isfinite(value) || value <= 0.0)
        throw UsageError(option + ": not a positive number: \"" + text + "\"");
    if (value > vq::MAX_SEND_RATE_KBPS)
        throw UsageError(option + ": above " + std::to_string(u64(vq::MAX_SEND_RATE_KBPS)) +
                         " kbit/s: " + text);
    return value;
}

vq::NetAddress parseAddress(const std::string& option, const std::string& text,
                            bool portRequired) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        throw UsageError(option + ": not HOST:PORT: \"" + text + "\"");
    const std::string host = text.substr(0, colon);
    const u64 port = parseUnsigned(option + " port", text.substr(colon + 1), 65535);
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1)
        throw UsageError(option + ": not an IPv4 address: \"" + host + "\"");
    if (portRequired && port == 0)
        throw UsageError(option + ": port 0");
    return vq::NetAddress(ntohl(address.s_addr), u16(port));
}

Options parseOptions(int argc, char** argv) {
    Options o;
    std::set<std::string> seen;
    bool hasTo = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option.rfind("--", 0) != 0)
            throw UsageError("unexpected argument \"" + option + "\"");
        if (!seen.insert(option).second)
            throw UsageError(option + " given twice");
        if (option == "--no-rate-control") {
            o.rateControl = false;
            continue;
        }
        if (option == "--print-key") {
            o.printKey = true;
            continue;
        }
        static const std::set<std::string> withValue = {
            "--to", "--source", "--dest", "--user", "--password-env", "--cipher", "--key-dir",
            "--receiver-key", "--max-rate-kbps", "--start-rate-kbps", "--checkpoint-seconds",
            "--part-files", "--split-size", "--transfer-id", "--timeout-seconds",
            "--status-file", "--progress-file", "--bind", "--log-level"};
        if (withValue.count(option) == 0)
            throw UsageError("unknown option " + option);
        if (i + 1 >= argc)
            throw UsageError("missing value of " + option);
        const std::string value = argv[++i];
        if (option == "--to") {
            o.to = parseAddress(option, value, true);
            hasTo = true;
        } else if (option == "--source") {
            o.source = value;
        } else if (option == "--dest") {
            o.dest = value;
        } else if (option == "--user") {
            o.user = value;
        } else if (option == "--password-env") {
            const char* password = std::getenv(value.c_str());
            if (value.empty() || password == nullptr)
                throw UsageError(option + ": environment variable \"" + value + "\" is not set");
            o.hasPassword = true;
            o.password = password;
        } else if (option == "--cipher") {
            o.cipher = nullptr;
            for (const CipherChoice& c : kCiphers)
                if (value == c.name)
                    o.cipher = &c;
            if (o.cipher == nullptr)
                throw UsageError(option + ": unknown cipher \"" + value +
                                 "\" (none, aes128gcm, aes256gcm, unencrypted)");
        } else if (option == "--key-dir") {
            o.keyDir = value;
        } else if (option == "--receiver-key") {
            CryptoPP::AutoSeededRandomPool rng;
            u8 point[vq::kPublicPointSize];
            if (!vq::parsePublicKeyText(value, point, rng, true))
                throw UsageError(option + ": not a public key text");
            o.receiverKey = value;
        } else if (option == "--max-rate-kbps") {
            o.maxRateKbps = parseRate(option, value);
        } else if (option == "--start-rate-kbps") {
            o.startRateKbps = parseRate(option, value);
        } else if (option == "--checkpoint-seconds") {
            o.checkpointSeconds = u32(parseUnsigned(option, value, 0xFFFFFFFFu));
        } else if (option == "--part-files") {
            if (value != "0" && value != "1")
                throw UsageError(option + ": 0 or 1, not \"" + value + "\"");
            o.partFiles = value == "1" ? 1 : 0;
        } else if (option == "--split-size") {
            o.splitSize = parseUnsigned(option, value, kDefaultSplitSize);
            if (o.splitSize == 0 || o.splitSize % 256 != 0)
                throw UsageError(option + ": a positive multiple of 256, not " + value);
        } else if (option == "--transfer-id") {
            if (!vq::isObjectIdText(value))
                throw UsageError(option + ": not 32 lowercase hexadecimal digits: \"" + value +
                                 "\"");
            o.transferId = value;
        } else if (option == "--timeout-seconds") {
            o.timeoutSeconds = parseUnsigned(option, value, 10u * 365 * 86400);
            if (o.timeoutSeconds == 0)
                throw UsageError(option + ": must be at least 1");
        } else if (option == "--status-file") {
            o.statusFile = value;
        } else if (option == "--progress-file") {
            o.progressFile = value;
        } else if (option == "--bind") {
            o.bind = parseAddress(option, value, false);
        } else if (option == "--log-level") {
            o.logLevel = int(parseUnsigned(option, value, 9));
        }
    }
    if (o.printKey) {
        if (o.keyDir.empty())
            throw UsageError("--print-key needs --key-dir");
        return o;
    }
    if (!hasTo)
        throw UsageError("--to is required");
    if (o.source.empty())
        throw UsageError("--source is required");
    if (o.dest.empty())
        throw UsageError("--dest is required");
    struct stat st {};
    if (::stat(o.source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw UsageError("--source: not a directory: \"" + o.source + "\"");
    if (!o.receiverKey.empty() && !o.cipher->secure)
        throw UsageError("--receiver-key needs a secure --cipher");
    return o;
}

class SetupError {
public:
    explicit SetupError(std::string text) : mText(std::move(text)) {}
    const std::string& text() const { return mText; }

private:
    std::string mText;
};

// Whole file to "<path>.tmp", then renamed over path.
bool writeFileAtomically(const std::string& path, const std::string& text, mode_t mode) {
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    const bool closed = ::close(fd) == 0;
    if (done != text.size() || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool readWholeFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    *out = text.str();
    while (!out->empty() && (out->back() == '\n' || out->back() == '\r'))
        out->pop_back();
    return true;
}

struct Identity {
    std::string privateText;
    std::string publicText;
};

Identity makeIdentity() {
    CryptoPP::AutoSeededRandomPool rng;
    vq::IdentityPrivateKey key;
    u8 point[vq::kPublicPointSize];
    Identity id;
    if (!vq::generateKeyPair(key, point, rng) || !vq::privateKeyText(key, id.privateText))
        throw SetupError("cannot generate an identity key pair");
    vq::publicKeyText(point, id.publicText);
    return id;
}

// The pair kept in dir (made, with dir, when absent); the public text is derived again from the
// private one, so a stale public file cannot mislead the receiver's authorization.
Identity loadIdentity(const std::string& dir) {
    if (dir.empty())
        return makeIdentity();
    const std::string privatePath = dir + "/qv_send.key";
    const std::string publicPath = dir + "/qv_send.pub";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw SetupError("cannot create key directory " + dir + ": " + std::strerror(errno));
    std::string privateText;
    if (!readWholeFile(privatePath, &privateText)) {
        Identity id = makeIdentity();
        if (!writeFileAtomically(privatePath, id.privateText + "\n", 0600) ||
            !writeFileAtomically(publicPath, id.publicText + "\n", 0644))
            throw SetupError("cannot write the key pair into " + dir + ": " +
                             std::strerror(errno));
        return id;
    }
    CryptoPP::AutoSeededRandomPool rng;
    vq::IdentityPrivateKey key;
    u8 point[vq::kPublicPointSize];
    if (!vq::parsePrivateKeyText(privateText, key, rng, true) ||
        !vq::derivePublicKey(point, key, rng))
        throw SetupError(privatePath + " holds no valid private key text");
    Identity id;
    id.privateText = privateText;
    vq::publicKeyText(point, id.publicText);
    std::string stored;
    if (!readWholeFile(publicPath, &stored) || stored != id.publicText)
        (void)writeFileAtomically(publicPath, id.publicText + "\n", 0644);
    return id;
}

void setAtRestKeys() {
    u8 key[vq::AT_REST_KEY_SIZE];
    if (!vq::systemRandomBytes(key, sizeof key))
        throw SetupError("no system randomness for the at-rest keys");
    vq::setAtRestTableKey(key);
    if (!vq::systemRandomBytes(key, sizeof key))
        throw SetupError("no system randomness for the at-rest keys");
    vq::setAtRestServerKey(key);
    vq::secureWipe(key, sizeof key);
}

// Waits for the engine's thread to run a queued request; its failure as a set-up error.
template <typename T>
void awaitRequest(const vq::AsyncResponse<T>& response, const char* what) {
    if (!response.success)
        throw SetupError(std::string(what) + ": " + response.message);
    if (!response.requestData)
        return;
    const u64 deadline = w4::monotonicMicros() + kRequestWaitMillis * 1000;
    while (!response.requestData->isFinished()) {
        if (w4::monotonicMicros() > deadline)
            throw SetupError(std::string(what) + ": the engine did not answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (response.requestData->state() != vq::RequestDataBase::State_Complete)
        throw SetupError(std::string(what) + ": " + response.requestData->message);
}

// The cipher the socket picks for a data packet of this level, in the socket's order of
// preference (qorsocketsecure.cpp); the qv_send test checks the name against the datagrams.
u32 chosenCipher(u8 mask, u32 level, u16 protocolVersion) {
    if (protocolVersion <= vq::kSecureProtocolVersionLegacy)
        return (mask & 1) ? u32(vq::SecureCipher_Aes128Gcm) : u32(vq::SecureCipher_Count);
    static const u32 order[4][5] = {
        {vq::SecureCipher_None, vq::SecureCipher_Aes256Gmac, vq::SecureCipher_Blake2b,
         vq::SecureCipher_Aes128Gcm, vq::SecureCipher_Aes256Gcm},
        {vq::SecureCipher_Aes256Gmac, vq::SecureCipher_Blake2b, vq::SecureCipher_Aes128Gcm,
         vq::SecureCipher_Aes256Gcm, vq::SecureCipher_Count},
        {vq::SecureCipher_Aes128Gcm, vq::SecureCipher_Aes256Gcm, vq::SecureCipher_Count,
         vq::SecureCipher_Count, vq::SecureCipher_Count},
        {vq::SecureCipher_Aes256Gcm, vq::SecureCipher_Count, vq::SecureCipher_Count,
         vq::SecureCipher_Count, vq::SecureCipher_Count},
    };
    if (level >= 4)
        return vq::SecureCipher_Count;
    for (u32 cipher : order[level])
        if (cipher != vq::SecureCipher_Count && (mask & (1u << cipher)))
            return cipher;
    return vq::SecureCipher_Count;
}

struct Report {
    const char* result = "running";
    std::string errorMessage;
    std::string transferId;
    u64 sourceBytes = 0;
    double elapsedSeconds = 0;
    vq::TransferStatus status;
    std::string cipher;
};

double seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

std::string reportText(const Report& r, const vq::SenderCounters& c) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const vq::TransferStatus& s = r.status;
    w4::json::Writer w;
    w << w4::json::StartObject << "result" << r.result << "errorMessage" << r.errorMessage
      << "transferId" << r.transferId << "sourceBytes" << r.sourceBytes << "elapsedSeconds"
      << r.elapsedSeconds << "totalBytes" << s.totalBytes << "totalBlocks" << s.totalBlocks
      << "blocksSent" << s.blocksSent << "blocksAcked" << s.blocksAcked << "blocksRetransmitted"
      << s.blocksRetransmitted << "bytesSent" << s.bytesSent << "bytesRecv" << s.bytesRecv
      << "packetsSent" << s.packetsSent << "packetsRecv" << s.packetsRecv << "cpuUserSeconds"
      << seconds(usage.ru_utime) << "cpuSystemSeconds" << seconds(usage.ru_stime) << "cipher"
      << r.cipher;
    w << "sender" << w4::json::StartObject;
    const std::pair<const char*, const std::atomic<u64>*> counters[] = {
        {"passes", &c.passes},
        {"waits", &c.waits},
        {"datagramsRead", &c.datagramsRead},
        {"failedReads", &c.failedReads},
        {"failedReadSteps", &c.failedReadSteps},
        {"socketCloses", &c.socketCloses},
        {"socketReopens", &c.socketReopens},
        {"foreignDatagrams", &c.foreignDatagrams},
        {"badSizeDatagrams", &c.badSizeDatagrams},
        {"badVersionDatagrams", &c.badVersionDatagrams},
        {"pingsSent", &c.pingsSent},
        {"pingResponses", &c.pingResponses},
        {"cancelListsSent", &c.cancelListsSent},
        {"sessionPackets", &c.sessionPackets},
        {"unknownSessionPackets", &c.unknownSessionPackets},
        {"bytesSent", &c.bytesSent},
        {"sendErrors", &c.sendErrors},
    };
    for (const auto& [name, value] : counters)
        w << name << u64(value->load());
    w << w4::json::EndObject << w4::json::EndObject;
    return std::string(w.getString(), w.getSize()) + "\n";
}

struct Manifests {
    vq::ManifestMaker::TransferManifest manifest;
    u64 entryCount = 0;
    u64 fileBytes = 0;
};

Manifests makeManifests(const Options& o, const vq::User& user, const std::string& receivingUser,
                        const std::string& transferId) {
    vq::ManifestMaker::FileLists lists;
    std::string error;
    if (!vq::ManifestMaker::collectFiles(lists, {{o.source, "", {}, {}}}, user, 0, 0, &error))
        throw SetupError("cannot collect " + o.source + ": " + error);
    Manifests out;
    for (const auto& list : lists.lists) {
        out.entryCount += list.size();
        for (const vq::ManifestMaker::SourceEntry& entry : list)
            out.fileBytes += entry.size;
    }
    vq::Outcome<vq::ManifestMaker::TransferManifest> made("unset", vq::ErrorType_OperationFailed);
    vq::ManifestMaker::createTransferManifest(
        lists, made, o.dest, receivingUser, o.password, "", user.getUserName(), "",
        kManifestFlags, o.partFiles, kOverwriteMode, 0, transferId, {}, "", o.splitSize);
    if (!made.success)
        throw SetupError("cannot make the manifests: " + made.message);
    out.manifest = std::move(made.value);
    return out;
}

void setUpProcess(const Options& o) {
    vq::installProcessLocale();
    w4::LogWriter::start(stderr);
    w4::LogConfig config;
    config.abortOnError = false;
    config.sink = &w4::consoleLogSink;
    config.sinkContext = nullptr;
    config.logFile = nullptr;
    config.levelMask = 0;
    w4::setLogConfig(config);
    if (o.logLevel >= 0)
        w4::setLogVerbosity(u32(o.logLevel));
    w4::initPathLocale();
    if (!w4::AlarmManager::initialize())
        throw SetupError("cannot start the alarms thread");
    if (o.cipher->secure && !vq::QorSocketSecure::selfTest())
        throw SetupError("the secure channel's self-test failed");
    setAtRestKeys();
    vq::User::initialize("", {}, {});
    vq::resetThreadImpersonationName();
    // The engine posts every finished transfer to the event log; the trigger service stays
    // stopped, as in a server without a trigger directory.
    vq::TriggerManager::sManager = new vq::TriggerManager();
    vq::EventLog::sEventLog = new vq::EventLog();
    if (!vq::EventLog::sEventLog->start())
        throw SetupError("cannot start the event log");
}

class Run {
public:
    explicit Run(const Options& o) : mOptions(o) {}
    ~Run() {
        if (mSender)
            mSender->stop();
    }

    int execute();

private:
    void start(const Identity& identity);
    void writeProgress();
    void finish(Report& report);
    std::string cipherUsed() const;

    const Options& mOptions;
    u64 mInstanceId = vq::makeInstanceId();
    std::string mDestinationId = vq::formatObjectId(vq::ObjectType_Destination, mInstanceId, 1);
    std::string mTransferId;
    std::unique_ptr<vq::Sender> mSender;
    vq::User::Ptr mUser;
    u64 mSourceBytes = 0;
    u64 mStarted = 0;
};

void Run::start(const Identity& identity) {
    mUser = vq::User::makeProcessUser(vq::RootPath());
    if (!mUser->authenticate(""))
        throw SetupError("cannot log this process's account on");
    const std::string receivingUser =
        mOptions.user.empty() ? vq::Superusers::processAccountName() : mOptions.user;
    mTransferId = mOptions.transferId.empty()
                      ? vq::formatObjectId(vq::ObjectType_Transfer, mInstanceId, 1)
                      : mOptions.transferId;
    Manifests made = makeManifests(mOptions, *mUser, receivingUser, mTransferId);
    mSourceBytes = made.fileBytes;

    auto balancer = std::make_shared<vq::RateBalancer>(std::vector<vq::Receiver*>{}, nullptr,
                                                       nullptr);
    mSender = std::make_unique<vq::Sender>(
        mInstanceId, vq::formatObjectId(vq::ObjectType_Connection, mInstanceId, 1), mOptions.to,
        mOptions.bind, nullptr, balancer, nullptr);
    vq::Sender::SecuritySettings security;
    security.secure = mOptions.cipher->secure;
    security.privateKeyText = identity.privateText;
    security.publicKeyText = identity.publicText;
    security.authenticateDestination = !mOptions.receiverKey.empty();
    security.destinationPublicKeyText = mOptions.receiverKey;
    const vq::Response started = mSender->start(security, vq::NetAddress());
    if (!started.success) {
        mSender.reset();
        throw SetupError("cannot start the sender: " + started.message);
    }

    vq::Sender::ConnectionParams params;
    params.hasRateControl = !mOptions.rateControl;
    params.rateControlEnabled = mOptions.rateControl;
    params.hasSendRate = mOptions.startRateKbps > 0;
    params.sendRate = float(mOptions.startRateKbps * 125.0);
    if (params.hasRateControl || params.hasSendRate)
        awaitRequest(mSender->updateConnectionParams(params), "connection parameters");

    const vq::Response added =
        mSender->addDestination(mDestinationId, -1.0f, mOptions.receiverKey, {});
    if (!added.success)
        throw SetupError("cannot add the destination: " + added.message);

    vq::TransferRequest request;
    request.transferId = mTransferId;
    request.destinationId = mDestinationId;
    request.manifestId = vq::formatObjectId(vq::ObjectType_Manifest, mInstanceId, 1);
    request.destinationPath = mOptions.dest;
    request.manifestConfiguration.readWriteFlags =
        vq::ReadWriteFlag_Read | vq::ReadWriteFlag_Write;
    request.manifestConfiguration.overwriteMode = kOverwriteMode;
    request.transferConfiguration.checkpointFrequencySeconds = mOptions.checkpointSeconds;
    request.transferConfiguration.sendRateMax = mOptions.maxRateKbps;
    request.transferConfiguration.minCipher = mOptions.cipher->minCipher;
    request.userName = mUser->getUserName();
    request.userId = mUser->getSid();
    request.transferUserName = receivingUser;

    vq::SenderDestination::TransferSource source;
    source.sets = std::move(made.manifest.manifests);
    source.completion = std::move(made.manifest.completion);
    source.handlerFlags = vq::SenderTransferFlag_ReadsEnabled;
    source.fileCount = made.entryCount;
    source.user = mUser;
    const vq::Response queued = mSender->addTransfer(request, std::move(source), nullptr);
    if (!queued.success)
        throw SetupError("cannot add the transfer: " + queued.message);
    mStarted = w4::monotonicMicros();
    awaitRequest(mSender->resumeTransfer(mDestinationId, mTransferId, false), "resume");
}

void Run::writeProgress() {
    Report report;
    report.transferId = mTransferId;
    report.sourceBytes = mSourceBytes;
    report.elapsedSeconds = double(w4::monotonicMicros() - mStarted) / 1e6;
    report.cipher = mOptions.cipher->name;
    if (!mSender->getTransferStatus(mDestinationId, mTransferId, &report.status, false).success)
        return;
    (void)writeFileAtomically(mOptions.progressFile, reportText(report, mSender->counters()), 0644);
}

// Once the engine's thread has ended, the socket's connection may be read.
std::string Run::cipherUsed() const {
    const vq::QorSocketSecure& socket = mSender->socket();
    if (!socket.isSecure())
        return "none";
    const vq::SecureClient* client = socket.clientState();
    const vq::SecureConnection* connection = client ? client->connection() : nullptr;
    if (connection == nullptr)
        return "";
    // The manifest's password raises the level of its packets to encrypted128.
    const u32 level = mOptions.hasPassword
                          ? std::max<u32>(mOptions.cipher->minCipher, vq::MinCipher_Encrypted128)
                          : mOptions.cipher->minCipher;
    return cipherName(chosenCipher(connection->cipherMask(), level,
                                   connection->protocolVersion()));
}

void Run::finish(Report& report) {
    mSender->stop();
    report.cipher = cipherUsed();
    const std::string text = reportText(report, mSender->counters());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (!mOptions.statusFile.empty() && !writeFileAtomically(mOptions.statusFile, text, 0644))
        std::fprintf(stderr, "qv_send: cannot write %s: %s\n", mOptions.statusFile.c_str(),
                     std::strerror(errno));
    mSender.reset();
}

int Run::execute() {
    const Identity identity = loadIdentity(mOptions.keyDir);
    std::fprintf(stderr, "public key: %s\n", identity.publicText.c_str());
    std::fflush(stderr);
    start(identity);

    const u64 deadline = mStarted + mOptions.timeoutSeconds * 1000000;
    u64 lastProgress = 0;
    Report report;
    report.transferId = mTransferId;
    report.sourceBytes = mSourceBytes;
    int exitCode = kExitTimeout;
    for (;;) {
        const u64 now = w4::monotonicMicros();
        vq::TransferStatus status;
        const vq::Response got = mSender->getTransferStatus(mDestinationId, mTransferId, &status,
                                                            false);
        if (!got.success)
            throw SetupError("cannot read the transfer's status: " + got.message);
        report.status = status;
        report.elapsedSeconds = double(now - mStarted) / 1e6;
        // The engine's end time, not the poll that saw it: benchmarks divide by this.
        const bool ended = status.progressState == vq::ProgressState_Complete ||
                           status.progressState == vq::ProgressState_Error;
        if (ended && (status.times.validTimes & vq::TransferTime_End) &&
            status.times.endTime >= mStarted)
            report.elapsedSeconds = double(status.times.endTime - mStarted) / 1e6;
        if (status.progressState == vq::ProgressState_Complete) {
            report.result = "complete";
            exitCode = kExitComplete;
            break;
        }
        if (status.progressState == vq::ProgressState_Error) {
            report.result = "error";
            report.errorMessage = status.errorMessage;
            exitCode = kExitError;
            break;
        }
        if (now >= deadline) {
            report.result = "timeout";
            report.errorMessage = "The transfer did not finish within " +
                                  std::to_string(mOptions.timeoutSeconds) + " seconds.";
            exitCode = kExitTimeout;
            break;
        }
        if (!mOptions.progressFile.empty() && now - lastProgress >= kProgressMillis * 1000) {
            writeProgress();
            lastProgress = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
    }

    if (exitCode == kExitTimeout) {
        // Failed on request, so the receiver hears of it from the next cancel list.
        const u64 cancelsBefore = mSender->counters().cancelListsSent.load();
        vq::AsyncResponse<std::string> failed =
            mSender->failTransfer(mDestinationId, mTransferId, report.errorMessage);
        if (failed.success && failed.requestData) {
            const u64 until = w4::monotonicMicros() + kCancelNoticeMillis * 1000;
            while (w4::monotonicMicros() < until &&
                   mSender->counters().cancelListsSent.load() == cancelsBefore)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    finish(report);
    return exitCode;
}

void shutDownProcess() {
    if (vq::EventLog::sEventLog)
        (void)vq::EventLog::sEventLog->stop();
    delete vq::EventLog::sEventLog;
    vq::EventLog::sEventLog = nullptr;
    delete vq::TriggerManager::sManager;
    vq::TriggerManager::sManager = nullptr;
    w4::AlarmManager::shutdown();
    w4::crashLog_shutdown();
    w4::crashLog_setLogFile(nullptr);
    w4::LogWriter::shutdown();
    vq::wipeAtRestKeys();
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "qv_send: %s\n", error.text().c_str());
        return kExitUsage;
    }

    if (options.printKey) {
        try {
            std::printf("public key: %s\n", loadIdentity(options.keyDir).publicText.c_str());
            return kExitComplete;
        } catch (const SetupError& error) {
            std::fprintf(stderr, "qv_send: %s\n", error.text().c_str());
            return kExitSetup;
        }
    }

    w4::crashLog_initialize("qv_send");
    w4::crashLog_setCommandLine(argc, argv);
    w4::crashLog_setPreCrashHook(&w4::LogWriter::drain, nullptr);
    int exitCode = kExitSetup;
    try {
        setUpProcess(options);
        Run run(options);
        exitCode = run.execute();
    } catch (const SetupError& error) {
        std::fprintf(stderr, "qv_send: %s\n", error.text().c_str());
        exitCode = kExitSetup;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qv_send: unexpected failure: %s\n", error.what());
        exitCode = kExitSetup;
    }
    shutDownProcess();
    return exitCode;
}

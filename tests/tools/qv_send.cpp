// Sends a transfer of a directory tree to a receiver in another process (or one to each of
// several receivers) with the server's own sender engine, and reports the outcome as one JSON
// object: for end-to-end tests and the loopback benchmark.
//
//   qv_send --to HOST:PORT --source DIR --dest PATH [--user NAME] [--password-env VAR]
//           [--cipher none|aes128gcm|aes256gcm|unencrypted] [--key-dir DIR]
//           [--receiver-key TEXT] [--max-rate-kbps N] [--start-rate-kbps N] [--no-rate-control]
//           [--outgoing-limit-kbps N]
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
// Several connections: --to may be repeated; each one is its own vq::Sender (a connection of
// the server) with one destination and one transfer, all sharing the process's one rate
// balancer. --source, --dest and --receiver-key are given once for every connection or once
// per --to, the n-th belonging to the n-th --to. --transfer-id and a --bind port other than 0
// need a single --to.
//
// --outgoing-limit-kbps installs the server's outgoing bandwidth limit (kbit/s, x 125 = bytes
// per second; at least 144) on the process's rate balancer, which divides it among the
// connections that have work.
//
// --cipher: none is a plain socket; the others are the secure channel with the weakest
// minimum-cipher level whose first choice is that cipher (aes128gcm: encrypted128,
// aes256gcm: encrypted256, unencrypted: none, i.e. cipher 2 with the payload in the clear).
// --key-dir keeps the identity pair as "qv_send.key" (owner-only) and "qv_send.pub", made
// when absent; without it a fresh pair is made. Either way "public key: <text>" goes to
// standard error at start. --print-key only makes or reads the pair and prints that line on
// standard output, so a test can authorize the key before the receiver starts. The password
// of --password-env comes from that environment variable, never from the command line.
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
// "recvBufferGranted" and "sendBufferGranted" (the first connection's socket buffers as the
// system reports them, twice what it keeps) and "sender" (the engine's counters). With several
// connections the top-level figures are
// summed over them ("elapsedSeconds" the longest, "transferId" and "cipher" the first's, the
// result "complete" only when every transfer completed); "transfers" always lists each
// connection's own: "to", "transferId", "result", "errorMessage", "sourceBytes",
// "elapsedSeconds", "snapshotSeconds" (when the engine took the figures, from the resume: they
// change in steps, so rates are worked out against this) and the figures of the streams being
// sent.
//
// Allocations: the process counts its heap allocations (operator new, every form; the main
// thread's harness work is not counted). "allocationsSteady" is the count from the moment the
// connections together have sent a quarter of the source bytes until they have sent three
// quarters, "datagramsSteady" the packets sent meanwhile (the bytes sent in that window at the
// transfers' mean packet size over the run), and "allocationsPerDatagram" their ratio; -1 (and both counts 0) when that window was not seen
// (a run too short for the 100 ms polls, a stall of 5 s in it, or a sanitizer build). The
// transfer's status is not read inside the window, so the polls add nothing to the count;
// --progress-file writes do.
//
// --progress-file gets the same keys with "result" "running" every
// 100 ms; its "cipher" is the one asked for. Files are written whole to "<path>.tmp" and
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
#include <functional>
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
#include "tests/support/countingallocator.h"

namespace {

constexpr int kExitComplete = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;
constexpr int kExitSetup = 4;

constexpr u64 kPollMillis = 100;
constexpr u64 kProgressMillis = 100;
constexpr u64 kRequestWaitMillis = 10000;
// After a time-out the failed transfer's cancel list goes out with the next ping (every
// 500 ms); this long is enough for one.
constexpr u64 kCancelNoticeMillis = 1200;
// A steady window in which nothing was sent for this long is given up.
constexpr u64 kSteadyStallMicros = 5000000;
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

// One connection's receiver and what goes to it.
struct Target {
    vq::NetAddress to;
    std::string source;
    std::string dest;
    std::string receiverKey;
};

struct Options {
    std::vector<Target> targets;
    std::string user;
    bool hasPassword = false;
    std::string password;
    const CipherChoice* cipher = &kCiphers[0];
    std::string keyDir;
    double maxRateKbps = -1.0;
    double outgoingLimitKbps = -1.0;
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
    static const std::set<std::string> perConnection = {"--to", "--source", "--dest",
                                                        "--receiver-key"};
    std::vector<vq::NetAddress> tos;
    std::vector<std::string> sources, dests, receiverKeys;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option.rfind("--", 0) != 0)
            throw UsageError("unexpected argument \"" + option + "\"");
        if (!seen.insert(option).second && perConnection.count(option) == 0)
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
            "--receiver-key", "--max-rate-kbps", "--start-rate-kbps", "--outgoing-limit-kbps",
            "--checkpoint-seconds",
            "--part-files", "--split-size", "--transfer-id", "--timeout-seconds",
            "--status-file", "--progress-file", "--bind", "--log-level"};
        if (withValue.count(option) == 0)
            throw UsageError("unknown option " + option);
        if (i + 1 >= argc)
            throw UsageError("missing value of " + option);
        const std::string value = argv[++i];
        if (option == "--to") {
            tos.push_back(parseAddress(option, value, true));
        } else if (option == "--source") {
            sources.push_back(value);
        } else if (option == "--dest") {
            dests.push_back(value);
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
            receiverKeys.push_back(value);
        } else if (option == "--max-rate-kbps") {
            o.maxRateKbps = parseRate(option, value);
        } else if (option == "--outgoing-limit-kbps") {
            o.outgoingLimitKbps = parseRate(option, value);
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
    if (tos.empty())
        throw UsageError("--to is required");
    if (sources.empty())
        throw UsageError("--source is required");
    if (dests.empty())
        throw UsageError("--dest is required");
    const size_t n = tos.size();
    const auto perTo = [n](const std::vector<std::string>& values, const char* option) {
        if (values.size() > 1 && values.size() != n)
            throw UsageError(std::string(option) + ": given " + std::to_string(values.size()) +
                             " times for " + std::to_string(n) + " --to");
    };
    perTo(sources, "--source");
    perTo(dests, "--dest");
    perTo(receiverKeys, "--receiver-key");
    if (n > 1 && !o.transferId.empty())
        throw UsageError("--transfer-id needs a single --to");
    if (n > 1 && o.bind.port() != 0)
        throw UsageError("--bind with a port needs a single --to");
    if (!receiverKeys.empty() && !o.cipher->secure)
        throw UsageError("--receiver-key needs a secure --cipher");
    const auto pick = [](const std::vector<std::string>& values, size_t i) {
        return values.empty() ? std::string() : values[values.size() == 1 ? 0 : i];
    };
    for (size_t i = 0; i < n; ++i) {
        Target t{tos[i], pick(sources, i), pick(dests, i), pick(receiverKeys, i)};
        struct stat st {};
        if (::stat(t.source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw UsageError("--source: not a directory: \"" + t.source + "\"");
        o.targets.push_back(std::move(t));
    }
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

// One transfer's outcome as the report shows it.
struct TransferReport {
    const char* result = "running";
    std::string errorMessage;
    std::string transferId;
    std::string to;
    u64 sourceBytes = 0;
    double elapsedSeconds = 0;
    double snapshotSeconds = 0;  // when the engine took the status, since the resume
    vq::TransferStatus status;
};

// The steady part of the data phase and the allocations made in it.
struct SteadyWindow {
    enum State { Before, Open, Measured, Lost };
    State state = Before;
    u64 allocationsAtStart = 0;
    u64 sentAtStart = 0;
    u64 lastSentBytes = 0;
    u64 lastMovedMicros = 0;
    u64 allocations = 0;
    u64 sentBytes = 0;
    u64 datagrams = 0;  // worked out at the end

    // The transfers' figures come in steps of a second or so, too coarse for the window's
    // ends: its datagrams are its bytes at the run's mean datagram size.
    void countDatagrams(const std::vector<TransferReport>& transfers) {
        u64 packets = 0;
        u64 bytes = 0;
        for (const TransferReport& t : transfers) {
            packets += t.status.packetsSent;
            bytes += t.status.bytesSent;
        }
        if (state == Measured && bytes > 0)
            datagrams = u64(std::llround(double(sentBytes) * double(packets) / double(bytes)));
    }

    double perDatagram() const {
        return state == Measured && datagrams > 0 ? double(allocations) / double(datagrams)
                                                  : -1.0;
    }
};

struct Report {
    const char* result = "running";
    std::string errorMessage;
    std::string cipher;
    std::vector<TransferReport> transfers;
    SteadyWindow steady;
    u32 recvBufferGranted = 0;  // of the first connection's socket, as the system reports them
    u32 sendBufferGranted = 0;
};

double seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

void writeStatusFigures(w4::json::Writer& w, const vq::TransferStatus& s) {
    w << "totalBytes" << s.totalBytes << "totalBlocks" << s.totalBlocks << "blocksSent"
      << s.blocksSent << "blocksAcked" << s.blocksAcked << "blocksRetransmitted"
      << s.blocksRetransmitted << "bytesSent" << s.bytesSent << "bytesRecv" << s.bytesRecv
      << "packetsSent" << s.packetsSent << "packetsRecv" << s.packetsRecv;
}

std::string reportText(const Report& r, const std::vector<const vq::SenderCounters*>& senders) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    vq::TransferStatus sum;
    u64 sourceBytes = 0;
    double elapsed = 0;
    for (const TransferReport& t : r.transfers) {
        const vq::TransferStatus& s = t.status;
        sum.totalBytes += s.totalBytes;
        sum.totalBlocks += s.totalBlocks;
        sum.blocksSent += s.blocksSent;
        sum.blocksAcked += s.blocksAcked;
        sum.blocksRetransmitted += s.blocksRetransmitted;
        sum.bytesSent += s.bytesSent;
        sum.bytesRecv += s.bytesRecv;
        sum.packetsSent += s.packetsSent;
        sum.packetsRecv += s.packetsRecv;
        sourceBytes += t.sourceBytes;
        elapsed = std::max(elapsed, t.elapsedSeconds);
    }
    w4::json::Writer w;
    w << w4::json::StartObject << "result" << r.result << "errorMessage" << r.errorMessage
      << "transferId" << (r.transfers.empty() ? std::string() : r.transfers.front().transferId)
      << "sourceBytes" << sourceBytes << "elapsedSeconds" << elapsed;
    writeStatusFigures(w, sum);
    w << "cpuUserSeconds" << seconds(usage.ru_utime) << "cpuSystemSeconds"
      << seconds(usage.ru_stime) << "cipher" << r.cipher;
    w << "allocationsSteady" << r.steady.allocations << "datagramsSteady" << r.steady.datagrams
      << "allocationsPerDatagram" << r.steady.perDatagram();
    w << "recvBufferGranted" << r.recvBufferGranted << "sendBufferGranted" << r.sendBufferGranted;
    w << "sender" << w4::json::StartObject;
    using Field = const std::atomic<u64> vq::SenderCounters::*;
    const std::pair<const char*, Field> counters[] = {
        {"passes", &vq::SenderCounters::passes},
        {"waits", &vq::SenderCounters::waits},
        {"datagramsRead", &vq::SenderCounters::datagramsRead},
        {"failedReads", &vq::SenderCounters::failedReads},
        {"failedReadSteps", &vq::SenderCounters::failedReadSteps},
        {"socketCloses", &vq::SenderCounters::socketCloses},
        {"socketReopens", &vq::SenderCounters::socketReopens},
        {"foreignDatagrams", &vq::SenderCounters::foreignDatagrams},
        {"badSizeDatagrams", &vq::SenderCounters::badSizeDatagrams},
        {"badVersionDatagrams", &vq::SenderCounters::badVersionDatagrams},
        {"pingsSent", &vq::SenderCounters::pingsSent},
        {"pingResponses", &vq::SenderCounters::pingResponses},
        {"cancelListsSent", &vq::SenderCounters::cancelListsSent},
        {"sessionPackets", &vq::SenderCounters::sessionPackets},
        {"unknownSessionPackets", &vq::SenderCounters::unknownSessionPackets},
        {"bytesSent", &vq::SenderCounters::bytesSent},
        {"sendErrors", &vq::SenderCounters::sendErrors},
    };
    for (const auto& [name, field] : counters) {
        u64 value = 0;
        for (const vq::SenderCounters* c : senders)
            value += (c->*field).load();
        w << name << value;
    }
    w << w4::json::EndObject;
    w << "transfers" << w4::json::StartArray;
    for (const TransferReport& t : r.transfers) {
        w << w4::json::StartObject << "to" << t.to << "transferId" << t.transferId << "result"
          << t.result << "errorMessage" << t.errorMessage << "sourceBytes" << t.sourceBytes
          << "elapsedSeconds" << t.elapsedSeconds << "snapshotSeconds" << t.snapshotSeconds;
        writeStatusFigures(w, t.status);
        w << w4::json::EndObject;
    }
    w << w4::json::EndArray << w4::json::EndObject;
    return std::string(w.getString(), w.getSize()) + "\n";
}

struct Manifests {
    vq::ManifestMaker::TransferManifest manifest;
    u64 entryCount = 0;
    u64 fileBytes = 0;
};

Manifests makeManifests(const Options& o, const Target& target, const vq::User& user,
                        const std::string& receivingUser, const std::string& transferId) {
    vq::ManifestMaker::FileLists lists;
    std::string error;
    if (!vq::ManifestMaker::collectFiles(lists, {{target.source, "", {}, {}}}, user, 0, 0,
                                         &error))
        throw SetupError("cannot collect " + target.source + ": " + error);
    Manifests out;
    for (const auto& list : lists.lists) {
        out.entryCount += list.size();
        for (const vq::ManifestMaker::SourceEntry& entry : list)
            out.fileBytes += entry.size;
    }
    vq::Outcome<vq::ManifestMaker::TransferManifest> made("unset", vq::ErrorType_OperationFailed);
    vq::ManifestMaker::createTransferManifest(
        lists, made, target.dest, receivingUser, o.password, "", user.getUserName(), "",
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
        for (Connection& c : mConnections)
            if (c.sender)
                c.sender->stop();
    }

    int execute();

private:
    // One vq::Sender with its destination and transfer.
    struct Connection {
        const Target* target = nullptr;
        std::string destinationId;
        std::string transferId;
        std::unique_ptr<vq::Sender> sender;
        u64 sourceBytes = 0;
        TransferReport report;
        bool ended = false;
    };

    void start(const Identity& identity);
    void startConnection(Connection& c, u32 number, const Identity& identity);
    void installLimits();
    // Reads every unfinished transfer's status into its report.
    void readStatuses(u64 now);
    void steadyStep(Report& report, u64 now);
    void writeProgress(u64 now);
    void finish(Report& report);
    std::string cipherUsed(const Connection& c) const;
    std::vector<const vq::SenderCounters*> counters() const;
    u64 sentBytes() const;
    double snapshotSeconds(const vq::TransferStatus& status) const {
        return status.snapshotTime > mStarted ? double(status.snapshotTime - mStarted) / 1e6 : 0;
    }

    const Options& mOptions;
    u64 mInstanceId = vq::makeInstanceId();
    vq::User::Ptr mUser;
    std::string mReceivingUser;
    // The destination manager's and the receiver list's locks, which the balancer needs
    // before it takes limits; they outlive it and every sender.
    w4::Mutex mSenderMutex;
    w4::Mutex mReceiverMutex;
    std::shared_ptr<vq::RateBalancer> mBalancer;
    std::vector<Connection> mConnections;
    u64 mStarted = 0;
};

void Run::startConnection(Connection& c, u32 number, const Identity& identity) {
    const Target& target = *c.target;
    c.destinationId = vq::formatObjectId(vq::ObjectType_Destination, mInstanceId, number);
    c.transferId = mOptions.transferId.empty()
                       ? vq::formatObjectId(vq::ObjectType_Transfer, mInstanceId, number)
                       : mOptions.transferId;
    Manifests made = makeManifests(mOptions, target, *mUser, mReceivingUser, c.transferId);
    c.sourceBytes = made.fileBytes;
    c.report.transferId = c.transferId;
    c.report.to = target.to.toString();
    c.report.sourceBytes = c.sourceBytes;

    c.sender = std::make_unique<vq::Sender>(
        mInstanceId, vq::formatObjectId(vq::ObjectType_Connection, mInstanceId, number),
        target.to, mOptions.bind, nullptr, mBalancer, nullptr);
    vq::Sender::SecuritySettings security;
    security.secure = mOptions.cipher->secure;
    security.privateKeyText = identity.privateText;
    security.publicKeyText = identity.publicText;
    security.authenticateDestination = !target.receiverKey.empty();
    security.destinationPublicKeyText = target.receiverKey;
    const vq::Response started = c.sender->start(security, vq::NetAddress());
    if (!started.success) {
        c.sender.reset();
        throw SetupError("cannot start the sender: " + started.message);
    }

    vq::Sender::ConnectionParams params;
    params.hasRateControl = !mOptions.rateControl;
    params.rateControlEnabled = mOptions.rateControl;
    params.hasSendRate = mOptions.startRateKbps > 0;
    params.sendRate = float(mOptions.startRateKbps * 125.0);
    if (params.hasRateControl || params.hasSendRate)
        awaitRequest(c.sender->updateConnectionParams(params), "connection parameters");

    const vq::Response added =
        c.sender->addDestination(c.destinationId, -1.0f, target.receiverKey, {});
    if (!added.success)
        throw SetupError("cannot add the destination: " + added.message);

    vq::TransferRequest request;
    request.transferId = c.transferId;
    request.destinationId = c.destinationId;
    request.manifestId = vq::formatObjectId(vq::ObjectType_Manifest, mInstanceId, number);
    request.destinationPath = target.dest;
    request.manifestConfiguration.readWriteFlags =
        vq::ReadWriteFlag_Read | vq::ReadWriteFlag_Write;
    request.manifestConfiguration.overwriteMode = kOverwriteMode;
    request.transferConfiguration.checkpointFrequencySeconds = mOptions.checkpointSeconds;
    request.transferConfiguration.sendRateMax = mOptions.maxRateKbps;
    request.transferConfiguration.minCipher = mOptions.cipher->minCipher;
    request.userName = mUser->getUserName();
    request.userId = mUser->getSid();
    request.transferUserName = mReceivingUser;

    vq::SenderDestination::TransferSource source;
    source.sets = std::move(made.manifest.manifests);
    source.completion = std::move(made.manifest.completion);
    source.handlerFlags = vq::SenderTransferFlag_ReadsEnabled;
    source.fileCount = made.entryCount;
    source.user = mUser;
    const vq::Response queued = c.sender->addTransfer(request, std::move(source), nullptr);
    if (!queued.success)
        throw SetupError("cannot add the transfer: " + queued.message);
}

void Run::installLimits() {
    if (mOptions.outgoingLimitKbps < 0)
        return;
    vq::BandwidthLimits limits;
    limits.outgoingRateLimited = true;
    limits.outgoingRateLimit = float(mOptions.outgoingLimitKbps * 125.0);
    const auto visit = [this](const std::function<void(vq::Sender*)>& f) {
        for (Connection& c : mConnections)
            f(c.sender.get());
    };
    std::string message;
    if (!mBalancer->setLimits(limits, visit, &message))
        throw SetupError("cannot set the bandwidth limits: " + message);
}

void Run::start(const Identity& identity) {
    mUser = vq::User::makeProcessUser(vq::RootPath());
    if (!mUser->authenticate(""))
        throw SetupError("cannot log this process's account on");
    mReceivingUser =
        mOptions.user.empty() ? vq::Superusers::processAccountName() : mOptions.user;
    mBalancer = std::make_shared<vq::RateBalancer>(std::vector<vq::Receiver*>{}, &mSenderMutex,
                                                   &mReceiverMutex);
    mConnections.resize(mOptions.targets.size());
    for (size_t i = 0; i < mConnections.size(); ++i) {
        mConnections[i].target = &mOptions.targets[i];
        startConnection(mConnections[i], u32(i + 1), identity);
    }
    installLimits();
    mStarted = w4::monotonicMicros();
    for (Connection& c : mConnections)
        awaitRequest(c.sender->resumeTransfer(c.destinationId, c.transferId, false), "resume");
}

std::vector<const vq::SenderCounters*> Run::counters() const {
    std::vector<const vq::SenderCounters*> out;
    for (const Connection& c : mConnections)
        out.push_back(&c.sender->counters());
    return out;
}

u64 Run::sentBytes() const {
    u64 sum = 0;
    for (const Connection& c : mConnections)
        sum += c.sender->counters().bytesSent.load(std::memory_order_relaxed);
    return sum;
}

void Run::readStatuses(u64 now) {
    for (Connection& c : mConnections) {
        if (c.ended)
            continue;
        TransferReport& t = c.report;
        vq::TransferStatus status;
        const vq::Response got =
            c.sender->getTransferStatus(c.destinationId, c.transferId, &status, false);
        if (!got.success)
            throw SetupError("cannot read the transfer's status: " + got.message);
        t.status = status;
        t.elapsedSeconds = double(now - mStarted) / 1e6;
        t.snapshotSeconds = snapshotSeconds(status);
        const bool ended = status.progressState == vq::ProgressState_Complete ||
                           status.progressState == vq::ProgressState_Error;
        // The engine's end time, not the poll that saw it: benchmarks divide by this.
        if (ended && (status.times.validTimes & vq::TransferTime_End) &&
            status.times.endTime >= mStarted)
            t.elapsedSeconds = double(status.times.endTime - mStarted) / 1e6;
        if (status.progressState == vq::ProgressState_Complete) {
            t.result = "complete";
            c.ended = true;
        } else if (status.progressState == vq::ProgressState_Error) {
            t.result = "error";
            t.errorMessage = status.errorMessage;
            c.ended = true;
        }
    }
}

// Called after the statuses were read (Before) or instead of reading them (Open): the window
// holds no status request, whose job would allocate on the engine's thread. Its ends are
// placed by the engines' live byte counters.
void Run::steadyStep(Report& report, u64 now) {
    SteadyWindow& w = report.steady;
    u64 source = 0;
    for (const Connection& c : mConnections)
        source += c.sourceBytes;
    const u64 sent = sentBytes();
    if (w.state == SteadyWindow::Before && source > 0 && sent >= source / 4) {
        w.allocationsAtStart = qvtest::allocationCount();
        w.sentAtStart = sent;
        w.state = qvtest::countingAllocatorActive() ? SteadyWindow::Open : SteadyWindow::Lost;
        w.lastSentBytes = sent;
        w.lastMovedMicros = now;
        return;
    }
    if (w.state != SteadyWindow::Open)
        return;
    if (sent >= source / 4 * 3) {
        w.allocations = qvtest::allocationCount() - w.allocationsAtStart;
        w.sentBytes = sent - w.sentAtStart;
        w.state = SteadyWindow::Measured;
        return;
    }
    if (sent != w.lastSentBytes) {
        w.lastSentBytes = sent;
        w.lastMovedMicros = now;
    } else if (now - w.lastMovedMicros >= kSteadyStallMicros) {
        w.state = SteadyWindow::Lost;  // the status polls take over again and see why
    }
}

void Run::writeProgress(u64 now) {
    Report report;
    report.cipher = mOptions.cipher->name;
    for (Connection& c : mConnections) {
        TransferReport t = c.report;
        t.elapsedSeconds = double(now - mStarted) / 1e6;
        if (!c.ended &&
            !c.sender->getTransferStatus(c.destinationId, c.transferId, &t.status, false).success)
            return;
        t.snapshotSeconds = snapshotSeconds(t.status);
        report.transfers.push_back(std::move(t));
    }
    (void)writeFileAtomically(mOptions.progressFile, reportText(report, counters()), 0644);
}

// Once the engine's thread has ended, the socket's connection may be read.
std::string Run::cipherUsed(const Connection& c) const {
    const vq::QorSocketSecure& socket = c.sender->socket();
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
    report.recvBufferGranted = mConnections.front().sender->socket().recvBufferGranted();
    report.sendBufferGranted = mConnections.front().sender->socket().sendBufferGranted();
    for (Connection& c : mConnections)
        c.sender->stop();
    report.cipher = cipherUsed(mConnections.front());
    report.transfers.clear();
    for (const Connection& c : mConnections)
        report.transfers.push_back(c.report);
    report.steady.countDatagrams(report.transfers);
    const std::string text = reportText(report, counters());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (!mOptions.statusFile.empty() && !writeFileAtomically(mOptions.statusFile, text, 0644))
        std::fprintf(stderr, "qv_send: cannot write %s: %s\n", mOptions.statusFile.c_str(),
                     std::strerror(errno));
    for (Connection& c : mConnections)
        c.sender.reset();
}

int Run::execute() {
    const Identity identity = loadIdentity(mOptions.keyDir);
    std::fprintf(stderr, "public key: %s\n", identity.publicText.c_str());
    std::fflush(stderr);
    start(identity);

    const u64 deadline = mStarted + mOptions.timeoutSeconds * 1000000;
    u64 lastProgress = 0;
    Report report;
    int exitCode = kExitTimeout;
    for (;;) {
        const u64 now = w4::monotonicMicros();
        if (report.steady.state != SteadyWindow::Open)
            readStatuses(now);
        steadyStep(report, now);
        bool allEnded = true;
        bool anyError = false;
        for (const Connection& c : mConnections) {
            allEnded = allEnded && c.ended;
            if (c.ended && std::strcmp(c.report.result, "error") == 0 && !anyError) {
                anyError = true;
                report.errorMessage = c.report.errorMessage;
            }
        }
        if (allEnded) {
            report.result = anyError ? "error" : "complete";
            exitCode = anyError ? kExitError : kExitComplete;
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
            writeProgress(now);
            lastProgress = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
    }

    if (exitCode == kExitTimeout) {
        // Failed on request, so the receiver hears of it from the next cancel list.
        for (Connection& c : mConnections) {
            if (c.ended)
                continue;
            c.report.result = "timeout";
            c.report.errorMessage = report.errorMessage;
            const u64 cancelsBefore = c.sender->counters().cancelListsSent.load();
            vq::AsyncResponse<std::string> failed =
                c.sender->failTransfer(c.destinationId, c.transferId, report.errorMessage);
            if (failed.success && failed.requestData) {
                const u64 until = w4::monotonicMicros() + kCancelNoticeMillis * 1000;
                while (w4::monotonicMicros() < until &&
                       c.sender->counters().cancelListsSent.load() == cancelsBefore)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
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
    // This thread only drives the engines; their own threads are what the count is for.
    const qvtest::UncountedScope harness;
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

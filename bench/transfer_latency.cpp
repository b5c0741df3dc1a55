// Small transfers and many small files between two `quorvelle server` processes on 127.0.0.1,
// driven through the API as a user drives them, beside scp and rsync in the same run:
//   one file   (--size-kb, 1 MiB by default): createTransfer to the "complete" that getTransfer
//              reports, polled every 20 ms, against `scp` of the same file (ssh's start
//              included); and the same transfer through udp_impair --delay 20 (40 ms round
//              trip);
//   many files (--files in --folders, 1-4 KiB each): files/s against `rsync -a` over ssh; the
//              receiving server's peak RSS (VmHWM); the same with the servers tuned
//              (--tuned-args); and through udp_impair --delay 20;
//   --disk:    the many files again into a directory under /var/tmp, against
//              `rsync -a --fsync`.
//
//   transfer_latency [--size-kb N] [--files N] [--folders N] [--rounds N] [--disk]
//                    [--timeout-seconds N] [--tuned-args "WORDS"] [--build-dir DIR]
//
// Each case runs its contenders one after the other, --rounds times (3), so that they share
// the load; every figure is printed with the load average after it, then the medians and the
// median of the per-round ratios. Ours is timed in this process through APIClient, on a
// connection opened and logged on beforehand: from the createTransfer request to the answer
// that shows "complete" (the manifest is made and collected before, and its time is printed
// beside). The createTransfer call alone and the server's own account of the transfer (endTime -
// requestTime) are printed too.
// Ours runs on pairs of servers started once and kept, as a user keeps them: one with the
// defaults (also for --disk), one behind udp_impair, one tuned. The receiving server's peak RSS
// is restarted (clear_refs) before each transfer and printed beside its RSS then, so that
// memory kept from the transfers before shows. A run of ours that takes longer than
// --timeout-seconds (300) is failed and counts as a missing copy.
//
// Needs root: the destination account is a throw-away one made with useradd and chpasswd (its
// hash method is printed) and removed at the end, and the servers run as root, as a service
// would. scp and rsync log on as this account to an sshd of this run's own, with keys made
// for it, ssh's default cipher. Everything lives under one directory under /dev/shm (and
// /var/tmp for --disk), removed at the end, also after a failure or Ctrl-C.
//
// PASS/FAIL per target on a machine of 4 or more cores. Exit code 0 when every copy is
// identical to its source, whatever the judgement; 1 otherwise, 2 on a bad command line.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/filesystem.hpp>

#include "apiloadsupport.h"
#include "apiserver/src/apiclient.h"
#include "apiserver/src/manifestmapping.h"
#include "arch/crypto.h"
#include "arch/hex.h"
#include "arch/log.h"
#include "arch/types.h"
#include "transfer_support.h"

namespace {

namespace fs = boost::filesystem;
using namespace qvbench;
using vq::quorvelle::APIClient;
using vq::quorvelle::APIError;
using vq::quorvelle::APIResult;

constexpr int kPollMillis = 20;
constexpr u32 kDelayMillis = 20;  // each way
constexpr double kRoundTripSeconds = 2 * kDelayMillis / 1000.0;
constexpr double kStartSeconds = 60;
constexpr long kMinCoresToJudge = 4;

// The targets.
constexpr double kMaxFileSeconds = 0.3;
constexpr double kMaxFileToScp = 1.5;
constexpr double kMinFilesToRsync = 1.5;
constexpr double kMaxPeakRssMib = 150;
constexpr double kImpairedRoundTrips = 8;
constexpr double kMaxImpairedFilesToLoopback = 1.3;

struct Options {
    u64 sizeKb = 1024;
    u64 files = 20000;
    u64 folders = 200;
    u32 rounds = 3;
    bool disk = false;
    double timeoutSeconds = 300;
    std::string tunedArgs = "--max-file-write-threads 16";
    std::string buildDir;
};

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// --- The destination account. -------------------------------------------------------------------

// A Unix account with a random password for the run, removed when this goes.
class ThrowawayAccount {
public:
    ThrowawayAccount() = default;
    // Also after Ctrl-C, which would cut runQuietly short.
    ~ThrowawayAccount() {
        Child userdel;
        if (mMade && userdel.start({"/usr/sbin/userdel", mName}, mLog + ".out", mLog))
            (void)userdel.reap(60);
    }
    ThrowawayAccount(const ThrowawayAccount&) = delete;
    ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;

    bool make(const std::string& logDir, std::string* error);
    const std::string& name() const { return mName; }
    const std::string& password() const { return mPassword; }
    uid_t uid() const { return mUid; }
    gid_t gid() const { return mGid; }
    // From the prefix of its hash in /etc/shadow.
    std::string hashMethod() const;

private:
    bool mMade = false;
    std::string mName;
    std::string mPassword;
    std::string mLog;
    uid_t mUid = 0;
    gid_t mGid = 0;
};

bool ThrowawayAccount::make(const std::string& logDir, std::string* error) {
    mName = "qvbench_" + std::to_string(::getpid());
    mLog = logDir + "/account.log";
    u8 secret[12];
    if (!vq::systemRandomBytes(secret, sizeof secret)) {
        *error = "no system randomness for the password";
        return false;
    }
    mPassword = w4::hexLower(secret, sizeof secret);
    if (!runQuietly({"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", mName}, mLog)) {
        *error = "useradd " + mName + " failed: " + tail(mLog, 300);
        return false;
    }
    mMade = true;
    const std::string input = logDir + "/account.input";
    Child chpasswd;
    if (!writeAll(input, mName + ":" + mPassword + "\n", 0600) ||
        !chpasswd.start({"/bin/sh", "-c", "exec /usr/sbin/chpasswd < \"$0\"", input}, mLog + ".out",
                        mLog) ||
        !chpasswd.reap(60) || !WIFEXITED(chpasswd.status()) || WEXITSTATUS(chpasswd.status()) != 0) {
        *error = "chpasswd failed: " + tail(mLog, 300);
        return false;
    }
    fs::remove(input);
    const passwd* pw = ::getpwnam(mName.c_str());
    if (pw == nullptr) {
        *error = "the new account " + mName + " does not resolve";
        return false;
    }
    mUid = pw->pw_uid;
    mGid = pw->pw_gid;
    return true;
}

std::string ThrowawayAccount::hashMethod() const {
    std::ifstream in("/etc/shadow");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(mName + ":", 0) != 0)
            continue;
        const std::string hash = line.substr(mName.size() + 1);
        for (const auto& [prefix, method] :
             {std::pair{"$y$", "yescrypt"}, std::pair{"$gy$", "gost-yescrypt"},
              std::pair{"$7$", "scrypt"}, std::pair{"$2b$", "bcrypt"},
              std::pair{"$6$", "sha512crypt"}, std::pair{"$5$", "sha256crypt"},
              std::pair{"$1$", "md5crypt"}})
            if (hash.rfind(prefix, 0) == 0)
                return method;
        return "unknown (" + hash.substr(0, 4) + "...)";
    }
    return "unknown (not in /etc/shadow)";
}

// --- Our servers and the API. -------------------------------------------------------------------

// One `quorvelle server` with its state in a directory of its own, its console output in a file.
class Server {
public:
    bool start(const std::string& binary, const std::string& dir,
               const std::vector<std::string>& extra, std::string* error);
    pid_t pid() const { return mProcess.pid(); }
    u16 apiPort() const { return mApiPort; }
    u16 receiverPort() const { return mReceiverPort; }
    std::string log() const { return tail(mLog, 800); }
    void stop() { mProcess.end(); }

private:
    Child mProcess;
    std::string mLog;
    u16 mApiPort = 0;
    u16 mReceiverPort = 0;
};

// The port after `marker` in text, 0 when absent.
u16 portAfter(const std::string& text, const char* marker) {
    const size_t at = text.find(marker);
    return at == std::string::npos ? 0 : u16(std::atoi(text.c_str() + at + std::strlen(marker)));
}

bool Server::start(const std::string& binary, const std::string& dir,
                   const std::vector<std::string>& extra, std::string* error) {
    const std::string state = dir + "/state";
    boost::system::error_code ec;
    fs::create_directories(state, ec);
    if (ec || ::chmod(state.c_str(), 0700) != 0) {
        *error = "cannot make " + state;
        return false;
    }
    mLog = dir + "/server.log";
    std::vector<std::string> argv = {binary, "server", "--persistent-state-dir", state,
                                     "--api-port", "0", "--recv-port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!mProcess.start(argv, mLog, dir + "/server.err")) {
        *error = "cannot start " + binary + ": " + std::strerror(errno);
        return false;
    }
    const double deadline = monotonicSeconds() + kStartSeconds;
    while (monotonicSeconds() < deadline && !gInterrupted) {
        const std::string text = readAll(mLog);
        if (text.find("Server ready.") != std::string::npos) {
            mReceiverPort = portAfter(text, "Listening for transfers on 0.0.0.0:");
            mApiPort = portAfter(text, "Listening for API connections on 127.0.0.1:");
            if (mApiPort != 0 && mReceiverPort != 0)
                return true;
            break;
        }
        if (mProcess.reap(0))
            break;
        sleepMillis(20);
    }
    *error = "the server did not get ready: " + log() + tail(dir + "/server.err", 300);
    return false;
}

// A logged-on API connection to one server. Every call returns false with the reason in
// *error, for a transport failure and for a refusal alike.
class Session {
public:
    bool open(u16 port, const ThrowawayAccount& account, std::string* error);
    bool createDestination(u16 port, std::string* id, std::string* error);
    bool createManifest(const std::string& target, const std::string& source, std::string* id,
                        std::string* error);
    bool waitForManifest(const std::string& id, std::string* error);
    bool createTransfer(const std::string& destinationId, const std::string& manifestId,
                        const std::string& destinationPath, const ThrowawayAccount& account,
                        std::string* id, std::string* error);
    // "sending", "complete", "error" and the others; the server's own request-to-end time once
    // it has one.
    bool transferStatus(const std::string& id, std::string* status, std::string* message,
                        std::optional<double>* serverSeconds, std::string* error);
    void failTransfer(const std::string& id);

private:
    bool call(const char* what, const std::function<bool(APIResult*)>& request,
              APIResult* result, std::string* error);

    APIClient mApi{"QS", "QZ", false};
};

bool Session::call(const char* what, const std::function<bool(APIResult*)>& request,
                   APIResult* result, std::string* error) {
    try {
        if (request(result))
            return true;
        *error = std::string(what) + " refused: " + result->message;
    } catch (const APIError& e) {
        *error = std::string(what) + ": " + e.what();
    }
    return false;
}

bool Session::open(u16 port, const ThrowawayAccount& account, std::string* error) {
    try {
        mApi.connect("127.0.0.1", port, "");
    } catch (const APIError& e) {
        *error = std::string("connect: ") + e.what();
        return false;
    }
    APIResult r;
    return call("authenticate", [&](APIResult* out) {
        return mApi.authenticate(account.name(), account.password(), out);
    }, &r, error);
}

bool Session::createDestination(u16 port, std::string* id, std::string* error) {
    APIResult r;
    if (!call("createDestination", [&](APIResult* out) {
            return mApi.createDestination("127.0.0.1", nullptr, &port, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, out);
        }, &r, error))
        return false;
    if (r.result.get("destinationId", *id) && !id->empty())
        return true;
    *error = "createDestination answered no destinationId";
    return false;
}

bool Session::createManifest(const std::string& target, const std::string& source,
                             std::string* id, std::string* error) {
    vq::ManifestMappings mappings;
    mappings[target].src = source;
    APIResult r;
    if (!call("createManifest", [&](APIResult* out) {
            return mApi.createManifest(mappings, nullptr, out);
        }, &r, error))
        return false;
    if (r.result.get("manifestId", *id) && !id->empty())
        return true;
    *error = "createManifest answered no manifestId";
    return false;
}

bool Session::waitForManifest(const std::string& id, std::string* error) {
    APIResult r;
    if (!call("waitForManifest", [&](APIResult* out) { return mApi.waitForManifest(id, out); },
              &r, error))
        return false;
    std::string status;
    r.result.get("status", status);
    if (status == "complete")
        return true;
    std::string message;
    r.result.get("errorMessage", message);
    *error = "the manifest ended " + quoted(status) + ": " + message;
    return false;
}

bool Session::createTransfer(const std::string& destinationId, const std::string& manifestId,
                             const std::string& destinationPath, const ThrowawayAccount& account,
                             std::string* id, std::string* error) {
    APIResult r;
    if (!call("createTransfer", [&](APIResult* out) {
            return mApi.createTransfer(destinationId, manifestId, &destinationPath, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr,
                                       &account.name(), nullptr, &account.password(), nullptr,
                                       nullptr, nullptr, nullptr, out);
        }, &r, error))
        return false;
    if (r.result.get("transferId", *id) && !id->empty())
        return true;
    *error = "createTransfer answered no transferId";
    return false;
}

bool Session::transferStatus(const std::string& id, std::string* status, std::string* message,
                             std::optional<double>* serverSeconds, std::string* error) {
    APIResult r;
    if (!call("getTransfer", [&](APIResult* out) { return mApi.getTransfer(id, nullptr, out); },
              &r, error))
        return false;
    status->clear();
    r.result.get("status", *status);
    r.result.get("errorMessage", *message);
    u64 requested = 0, ended = 0;
    if (r.result.get("requestTime", requested) && r.result.get("endTime", ended) &&
        ended >= requested)
        *serverSeconds = double(ended - requested) / 1e6;
    return true;
}

void Session::failTransfer(const std::string& id) {
    APIResult r;
    std::string ignored;
    const std::string message = "timed out in the benchmark";
    (void)call("failTransfer", [&](APIResult* out) {
        return mApi.failTransfer(id, &message, out);
    }, &r, &ignored);
}

// A sending and a receiving server, the destination of the one on the other, and a logged-on
// session on the sender. Each pair's receiver sees only its own contender's transfers, whose
// memory it may keep.
class ServerPair {
public:
    // impairTool: udp_impair, run with --delay between the two, the destination through it;
    // empty for none.
    bool start(const std::string& binary, const std::string& dir,
               const std::vector<std::string>& extra, const ThrowawayAccount& account,
               const std::string& impairTool, std::string* error);
    Server& receiver() { return mReceiver; }
    Session& session() { return mSession; }
    const std::string& destination() const { return mDestination; }

private:
    bool startImpairment(const std::string& tool, const std::string& dir, u16* port,
                         std::string* error);

    Server mSender;
    Server mReceiver;
    Child mProxy;
    Session mSession;
    std::string mDestination;
};

bool ServerPair::start(const std::string& binary, const std::string& dir,
                       const std::vector<std::string>& extra, const ThrowawayAccount& account,
                       const std::string& impairTool, std::string* error) {
    if (!mSender.start(binary, dir + "/sender", extra, error) ||
        !mReceiver.start(binary, dir + "/receiver", extra, error) ||
        !mSession.open(mSender.apiPort(), account, error))
        return false;
    u16 port = mReceiver.receiverPort();
    if (!impairTool.empty() && !startImpairment(impairTool, dir, &port, error))
        return false;
    return mSession.createDestination(port, &mDestination, error);
}

bool ServerPair::startImpairment(const std::string& tool, const std::string& dir, u16* port,
                                 std::string* error) {
    if (!mProxy.start({tool, "127.0.0.1:0", "127.0.0.1:" + std::to_string(mReceiver.receiverPort()),
                       "--delay", std::to_string(kDelayMillis)},
                      "", dir + "/impair.log")) {
        *error = "cannot start udp_impair: " + std::string(std::strerror(errno));
        return false;
    }
    const std::optional<std::string> line = mProxy.readLine(10.0);
    *port = line && line->rfind("port ", 0) == 0 ? u16(std::atoi(line->c_str() + 5)) : 0;
    if (*port == 0) {
        *error = "udp_impair did not start: " + tail(dir + "/impair.log", 300);
        return false;
    }
    return true;
}

// --- One run of each contender. -----------------------------------------------------------------

struct Run {
    bool done = false;       // ran to its end with a copy
    bool identical = false;
    double seconds = 0;
    std::string note;
    std::optional<double> serverSeconds;
    double manifestSeconds = -1;
    double createSeconds = -1;  // the createTransfer call alone, for ours
    std::optional<double> rssBeforeMib;  // the receiving server's, for ours
    std::optional<double> peakRssMib;
};

struct Context {
    Options options;
    std::string quorvelle;
    std::string scratch;
    std::string oneFile;  // the single file's directory, holding "data"
    std::string many;     // the directory holding the many files' folder, "tree"
    const ThrowawayAccount* account = nullptr;
    std::string sshUser;
    std::optional<SshKeys> keys;
    std::unique_ptr<SshServer> sshd;
    std::string sshError;
    u64 runs = 0;
};

// A fresh directory for one run's copy; the account's when ours writes it.
std::string runDir(Context& c, const std::string& base, bool forAccount) {
    const std::string dir = base + "/run-" + std::to_string(++c.runs);
    boost::system::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || ::chmod(dir.c_str(), 0755) != 0)
        return "";
    if (forAccount && ::chown(dir.c_str(), c.account->uid(), c.account->gid()) != 0)
        return "";
    return dir;
}

// Compares the copy, then removes it so that one copy at a time takes room.
void verify(const std::string& source, const std::string& copy, bool isTree,
            const std::string& dir, Run* run) {
    std::string why;
    u64 files = 0;
    run->identical = isTree ? sameTree(source, copy, &why, &files) : sameContents(source, copy, &why);
    run->note += !run->identical ? "copy DIFFERS: " + why
                 : isTree           ? "copy identical, " + std::to_string(files) + " files"
                                    : "copy identical";
    boost::system::error_code ec;
    fs::remove_all(dir, ec);
}

// `name` (the single file's "data" or the folder "tree") from its source directory into a new
// directory under base.
Run runOurs(Context& c, ServerPair& pair, const std::string& sourceDir,
            const std::string& name, bool isTree, const std::string& base) {
    Run run;
    const std::string dir = runDir(c, base, true);
    if (dir.empty()) {
        run.note = "cannot prepare its directory";
        return run;
    }
    Session& api = pair.session();
    std::string manifest, transfer, error;
    const double manifestStart = monotonicSeconds();
    if (!api.createManifest("/" + name, sourceDir + "/" + name, &manifest, &error) ||
        !api.waitForManifest(manifest, &error)) {
        run.note = "FAILED: " + error;
        return run;
    }
    run.manifestSeconds = monotonicSeconds() - manifestStart;
    const pid_t receiver = pair.receiver().pid();
    const bool peakReset = resetPeakRss(receiver);
    if (const std::optional<u64> before = statusKib(receiver, "VmRSS"))
        run.rssBeforeMib = double(*before) / 1024.0;
    const double began = monotonicSeconds();
    if (!api.createTransfer(pair.destination(), manifest, dir, *c.account, &transfer, &error)) {
        run.note = "FAILED: " + error;
        return run;
    }
    run.createSeconds = monotonicSeconds() - began;
    std::string status, message;
    for (;;) {
        if (!api.transferStatus(transfer, &status, &message, &run.serverSeconds, &error)) {
            run.note = "FAILED: " + error;
            return run;
        }
        if (status == "complete" || status == "error")
            break;
        if (gInterrupted || monotonicSeconds() - began > c.options.timeoutSeconds) {
            api.failTransfer(transfer);
            run.note = gInterrupted ? "interrupted"
                                    : "TIMED OUT after " + number(c.options.timeoutSeconds, "%.0f") +
                                          " s (status " + quoted(status) + ")";
            return run;
        }
        sleepMillis(kPollMillis);
    }
    run.seconds = monotonicSeconds() - began;
    if (status != "complete") {
        run.note = "the transfer FAILED: " + message;
        return run;
    }
    const std::optional<u64> peak = statusKib(receiver, "VmHWM");
    if (peakReset && peak)
        run.peakRssMib = double(*peak) / 1024.0;
    run.done = true;
    verify(sourceDir + "/" + name, dir + "/" + name, isTree, dir, &run);
    return run;
}

// scp of the file or rsync -a of the tree, to this run's sshd, into a new directory under base.
Run runPeer(Context& c, const std::string& tool, const std::vector<std::string>& extra,
            const std::string& sourceDir, const std::string& name, bool isTree,
            const std::string& base) {
    Run run;
    if (!c.sshd) {
        run.note = "not run: " + c.sshError;
        return run;
    }
    const std::string dir = runDir(c, base, false);
    if (dir.empty()) {
        run.note = "cannot prepare its directory";
        return run;
    }
    const std::vector<std::string> ssh = c.sshd->clientOptions(*c.keys, c.scratch + "/ssh", "");
    std::vector<std::string> argv;
    if (tool == "scp") {
        argv = {onPath("scp"), "-q", "-P", std::to_string(c.sshd->port())};
        argv.insert(argv.end(), ssh.begin(), ssh.end());
    } else {
        std::string remoteShell = onPath("ssh") + " -p " + std::to_string(c.sshd->port());
        for (const std::string& o : ssh)
            remoteShell += " " + o;
        argv = {onPath("rsync"), "-a", "-e", remoteShell};
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(sourceDir + "/" + name);
    argv.push_back(c.sshUser + "@127.0.0.1:" + dir + "/");
    Child client;
    const double began = monotonicSeconds();
    if (!client.start(argv, dir + ".out", dir + ".log")) {
        run.note = "cannot start " + tool + ": " + std::strerror(errno);
        return run;
    }
    while (!client.reap(0.01))
        if (gInterrupted) {
            run.note = "interrupted";
            return run;
        }
    run.seconds = monotonicSeconds() - began;
    if (!WIFEXITED(client.status()) || WEXITSTATUS(client.status()) != 0) {
        run.note = tool + " FAILED: " + describeStatus(client.status()) + ": " +
                   tail(dir + ".log", 600) + " sshd: " + c.sshd->log();
        return run;
    }
    run.done = true;
    verify(sourceDir + "/" + name, dir + "/" + name, isTree, dir, &run);
    return run;
}

// --- Cases: contenders alternated, round after round. -------------------------------------------

struct Contender {
    std::string name;
    std::function<Run()> run;
    std::vector<Run> runs;

    bool complete() const {
        return !runs.empty() && std::all_of(runs.begin(), runs.end(),
                                            [](const Run& r) { return r.done && r.identical; });
    }
    std::vector<double> seconds() const {
        std::vector<double> out;
        for (const Run& r : runs)
            out.push_back(r.seconds);
        return out;
    }
    double medianSeconds() const { return median(seconds()); }
    std::optional<double> maxPeakRssMib() const {
        std::optional<double> peak;
        for (const Run& r : runs)
            if (r.peakRssMib)
                peak = std::max(peak.value_or(0), *r.peakRssMib);
        return peak;
    }
};

// Per round: ours / theirs in seconds, its median; nothing unless both completed every round.
std::optional<double> medianRatio(const Contender& ours, const Contender& theirs) {
    if (!ours.complete() || !theirs.complete() || ours.runs.size() != theirs.runs.size())
        return std::nullopt;
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.runs.size(); ++i)
        ratios.push_back(theirs.runs[i].seconds > 0 ? ours.runs[i].seconds / theirs.runs[i].seconds
                                                    : 0);
    return median(ratios);
}

// files: what a files/s figure counts, 0 for seconds alone.
void printRun(const Contender& who, u32 round, const Run& r, u64 files) {
    std::printf("  round %u  %-34s ", round + 1, who.name.c_str());
    if (r.done) {
        std::printf("%8.3f s", r.seconds);
        if (files > 0)
            std::printf("  %8.0f files/s", double(files) / r.seconds);
    } else {
        std::printf("%8s  ", "-");
    }
    if (r.createSeconds >= 0)
        std::printf("  (create call %.3f s", r.createSeconds);
    if (r.serverSeconds)
        std::printf("%sserver %.3f s", r.createSeconds >= 0 ? ", " : "  (", *r.serverSeconds);
    const bool opened = r.createSeconds >= 0 || r.serverSeconds;
    if (r.manifestSeconds >= 0)
        std::printf("%smanifest %.3f s before)", opened ? ", " : "  (", r.manifestSeconds);
    else if (opened)
        std::printf(")");
    if (r.peakRssMib)
        std::printf("  receiver RSS %.1f MiB before, peak %.1f MiB", r.rssBeforeMib.value_or(0),
                    *r.peakRssMib);
    std::printf("  %s;  load %s\n", r.note.c_str(), loadText().c_str());
    std::fflush(stdout);
}

void runCase(const char* title, std::vector<Contender*> contenders, u32 rounds, u64 files) {
    std::printf("\n%s (load average %s)\n", title, loadText().c_str());
    std::fflush(stdout);
    for (u32 round = 0; round < rounds && !gInterrupted; ++round)
        for (Contender* who : contenders) {
            if (gInterrupted)
                break;
            who->runs.push_back(who->run());
            printRun(*who, round, who->runs.back(), files);
        }
    for (const Contender* who : contenders) {
        std::printf("  median   %-34s ", who->name.c_str());
        if (!who->complete()) {
            std::printf("n/a (a run did not complete with an identical copy)\n");
            continue;
        }
        std::printf("%8.3f s", who->medianSeconds());
        if (files > 0)
            std::printf("  %8.0f files/s", double(files) / who->medianSeconds());
        if (const std::optional<double> peak = who->maxPeakRssMib())
            std::printf("  receiver peak RSS up to %.1f MiB", *peak);
        std::printf("\n");
    }
    std::fflush(stdout);
}

void printRatio(const char* what, const Contender& ours, const Contender& theirs) {
    const std::optional<double> ratio = medianRatio(ours, theirs);
    std::printf("  %-58s %s\n", what, ratio ? number(*ratio, "%.2f").c_str() : "n/a");
}

std::optional<bool> known(bool have, bool passed) {
    return have ? std::optional<bool>(passed) : std::nullopt;
}

// The same files in a median share of the peer's time: files/s, ours over theirs.
void judgeFilesPerSecond(const std::string& what, const Contender& ours, const Contender& theirs) {
    const std::optional<double> ratio = medianRatio(ours, theirs);
    const bool have = ratio && *ratio > 0;
    judge(what, known(have, have && 1 / *ratio >= kMinFilesToRsync),
          have ? number(1 / *ratio, "%.2fx") : "no figure");
}

// Through the impairment, within `factor` times the loopback median plus 8 round trips.
void judgeImpaired(const std::string& what, const Contender& impaired, const Contender& loopback,
                   double factor) {
    const bool have = impaired.complete() && loopback.complete();
    const double bound = factor * loopback.medianSeconds() + kImpairedRoundTrips * kRoundTripSeconds;
    judge(what, known(have, impaired.medianSeconds() <= bound),
          have ? number(impaired.medianSeconds(), "%.3f s, bound ") + number(bound, "%.3f s")
               : "no figure");
}

int usage(const std::string& text) {
    std::fprintf(stderr,
                 "transfer_latency: %s\nusage: transfer_latency [--size-kb N] [--files N] "
                 "[--folders N] [--rounds N] [--disk] [--timeout-seconds N] [--tuned-args "
                 "\"WORDS\"] [--build-dir DIR]\n",
                 text.c_str());
    return 2;
}

// The single file and the tree of many: 1-4 KiB each, spread over the folders in turn.
bool writeSources(const Context& c) {
    const Options& o = c.options;
    boost::system::error_code ec;
    fs::create_directories(c.oneFile, ec);
    if (ec || !writeSource(c.oneFile + "/data", o.sizeKb * 1024))
        return false;
    const std::string tree = c.many + "/tree";
    for (u64 folder = 0; folder < o.folders; ++folder) {
        fs::create_directories(tree + "/d" + std::to_string(folder), ec);
        if (ec)
            return false;
    }
    u64 state = 0x2545f4914f6cdd1dull;
    for (u64 i = 0; i < o.files; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const u64 size = 1024 + (state >> 33) % 3073;
        const std::string path = tree + "/d" + std::to_string(i % o.folders) + "/f" +
                                 std::to_string(i);
        if (!writeSource(path, size, state))
            return false;
    }
    for (fs::recursive_directory_iterator it(c.scratch, ec), end; !ec && it != end; it.increment(ec))
        if (fs::is_directory(it->path()))
            (void)::chmod(it->path().c_str(), 0755);
    return !ec;
}

bool parseOptions(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--disk") {
            o->disk = true;
            continue;
        }
        if (i + 1 >= argc) {
            *error = "missing value of " + option;
            return false;
        }
        const std::string value = argv[++i];
        double n = 0;
        const bool whole = parseNumber(value, &n) && n >= 1 && n == double(u64(n));
        if (option == "--size-kb" && whole)
            o->sizeKb = u64(n);
        else if (option == "--files" && whole)
            o->files = u64(n);
        else if (option == "--folders" && whole)
            o->folders = u64(n);
        else if (option == "--rounds" && whole && n <= 100)
            o->rounds = u32(n);
        else if (option == "--timeout-seconds" && parseNumber(value, &n) && n > 0)
            o->timeoutSeconds = n;
        else if (option == "--tuned-args")
            o->tunedArgs = value;
        else if (option == "--build-dir")
            o->buildDir = value;
        else {
            *error = "bad option " + option + " " + value;
            return false;
        }
    }
    return true;
}

int measure(Context& c, const ThrowawayAccount& account) {
    const Options& o = c.options;
    std::string error;
    ServerPair plain, impaired, tuned;
    const bool haveTuned = !words(o.tunedArgs).empty();
    for (const auto& [pair, name, extra, impair] :
         {std::tuple{&plain, "plain", std::vector<std::string>{}, std::string()},
          std::tuple{&impaired, "impaired", std::vector<std::string>{},
                     o.buildDir + "/tests/tools/udp_impair"},
          std::tuple{&tuned, "tuned", words(o.tunedArgs), std::string()}}) {
        if (pair == &tuned && !haveTuned)
            continue;
        if (!pair->start(c.quorvelle, c.scratch + "/" + name, extra, account, impair, &error)) {
            std::fprintf(stderr, "transfer_latency: the %s servers: %s\n", name, error.c_str());
            return 1;
        }
    }
    const std::string keygen = onPath("ssh-keygen");
    if (!executable(kSshd) || keygen.empty() || onPath("ssh").empty() || onPath("scp").empty() ||
        onPath("rsync").empty()) {
        c.sshError = "ssh, scp, rsync or sshd is not installed (scripts/setup.sh installs them)";
    } else if (!(c.keys = makeSshKeys(c.scratch + "/ssh", keygen))) {
        c.sshError = "no ssh keys";
    } else {
        c.sshd = std::make_unique<SshServer>();
        if (!c.sshd->start(*c.keys, c.scratch + "/ssh", c.sshUser)) {
            c.sshError = "sshd did not start: " + c.sshd->log();
            c.sshd.reset();
        }
    }
    const std::string copies = c.scratch + "/copies";
    const std::string delay = "udp_impair --delay " + std::to_string(kDelayMillis);
    const std::string sizeText = number(double(o.sizeKb) / 1024.0, "%g") + " MiB";

    Contender file{"ours", [&] { return runOurs(c, plain, c.oneFile, "data", false, copies); }, {}};
    Contender scp{"scp", [&] { return runPeer(c, "scp", {}, c.oneFile, "data", false, copies); }, {}};
    Contender fileImpaired{"ours, " + delay,
                           [&] { return runOurs(c, impaired, c.oneFile, "data", false, copies); }, {}};
    runCase(("One file of " + sizeText + ", defaults: createTransfer to \"complete\"").c_str(),
            {&file, &scp, &fileImpaired}, o.rounds, 0);

    Contender many{"ours", [&] { return runOurs(c, plain, c.many, "tree", true, copies); }, {}};
    Contender rsync{"rsync -a", [&] { return runPeer(c, "rsync", {}, c.many, "tree", true, copies); }, {}};
    Contender manyTuned{"ours, " + o.tunedArgs,
                        [&] { return runOurs(c, tuned, c.many, "tree", true, copies); }, {}};
    Contender manyImpaired{"ours, " + delay,
                           [&] { return runOurs(c, impaired, c.many, "tree", true, copies); }, {}};
    std::vector<Contender*> manyRun = {&many, &rsync};
    if (haveTuned)
        manyRun.push_back(&manyTuned);
    manyRun.push_back(&manyImpaired);
    const std::string manyTitle = std::to_string(o.files) + " files of 1-4 KiB in " +
                                  std::to_string(o.folders) + " folders, defaults";
    if (!gInterrupted)
        runCase(manyTitle.c_str(), manyRun, o.rounds, o.files);

    Scratch disk;
    Contender manyDisk{"ours, to disk",
                       [&] { return runOurs(c, plain, c.many, "tree", true, disk.path()); }, {}};
    Contender rsyncDisk{"rsync -a --fsync, to disk", [&] {
        return runPeer(c, "rsync", {"--fsync"}, c.many, "tree", true, disk.path());
    }, {}};
    if (o.disk && !gInterrupted) {
        if (!disk.make("qv-transfer-latency", "/var/tmp")) {
            std::fprintf(stderr, "cannot make a directory under /var/tmp: %s\n",
                         std::strerror(errno));
            return 1;
        }
        runCase((manyTitle + ", into " + disk.path() + " (disk)").c_str(), {&manyDisk, &rsyncDisk},
                o.rounds, o.files);
    }
    if (gInterrupted) {
        std::printf("interrupted\n");
        return 130;
    }

    std::printf("\nratios (median of the rounds' ours / theirs in seconds):\n");
    printRatio("one file: ours / scp", file, scp);
    printRatio(("one file: ours " + delay + " / ours").c_str(), fileImpaired, file);
    printRatio("many files: ours / rsync -a", many, rsync);
    if (haveTuned)
        printRatio(("many files: ours " + o.tunedArgs + " / rsync -a").c_str(), manyTuned, rsync);
    printRatio(("many files: ours " + delay + " / ours").c_str(), manyImpaired, many);
    if (o.disk)
        printRatio("many files to disk: ours / rsync -a --fsync", manyDisk, rsyncDisk);

    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus >= kMinCoresToJudge) {
        std::printf("judgement (%ld CPUs, load average now %s):\n", cpus, loadText().c_str());
        const std::optional<double> toScp = medianRatio(file, scp);
        const std::optional<double> peak = many.maxPeakRssMib();
        judge("one file: create -> \"complete\" <= 0.3 s",
              known(file.complete(), file.medianSeconds() <= kMaxFileSeconds),
              file.complete() ? number(file.medianSeconds(), "%.3f s") : "no figure");
        judge("one file: <= 1.5x scp", known(bool(toScp), toScp && *toScp <= kMaxFileToScp),
              toScp ? number(*toScp, "%.2fx") : "no figure");
        judgeFilesPerSecond("many files: files/s >= 1.5x rsync -a", many, rsync);
        judge("many files: receiver peak RSS <= 150 MiB",
              known(many.complete() && bool(peak), peak && *peak <= kMaxPeakRssMib),
              peak ? number(*peak, "%.1f MiB") : "no figure");
        judgeImpaired("one file, 40 ms round trip: <= loopback + 8 round trips", fileImpaired,
                      file, 1.0);
        judgeImpaired("many files, 40 ms round trip: <= 1.3x loopback + 8 round trips",
                      manyImpaired, many, kMaxImpairedFilesToLoopback);
        if (o.disk)
            judgeFilesPerSecond("many files to disk: files/s >= 1.5x rsync -a --fsync", manyDisk,
                                rsyncDisk);
    } else {
        std::printf("no judgement on %ld CPUs (it needs %ld)\n", cpus, kMinCoresToJudge);
    }

    bool identical = true;
    for (const Contender* who : {&file, &scp, &fileImpaired, &many, &rsync, &manyImpaired})
        identical &= who->complete();
    if (haveTuned)
        identical &= manyTuned.complete();
    if (o.disk)
        identical &= manyDisk.complete() && rsyncDisk.complete();
    return identical ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    Context c;
    Options& o = c.options;
    o.buildDir = defaultBuildDir();
    std::string error;
    if (!parseOptions(argc, argv, &o, &error))
        return usage(error);
    if (::geteuid() != 0)
        return usage("needs root: it makes a throw-away destination account");
    c.quorvelle = o.buildDir + "/commands/quorvelle";
    for (const std::string& path : {c.quorvelle, o.buildDir + "/tests/tools/udp_impair"})
        if (!executable(path))
            return usage(path + " is missing (build the quorvelle and udp_impair targets, or "
                                "name the tree with --build-dir)");
    const passwd* self = ::getpwuid(::geteuid());
    if (self == nullptr)
        return usage("this process's account has no name");
    c.sshUser = self->pw_name;
    installInterruptHandlers();

    return runLoadProcess("transfer_latency", w4::LogLevel_Audit, [&] {
        Scratch scratch;
        if (!scratch.make("qv-transfer-latency")) {
            std::fprintf(stderr, "cannot make a directory under /dev/shm: %s\n",
                         std::strerror(errno));
            return 1;
        }
        c.scratch = scratch.path();
        c.oneFile = c.scratch + "/one";
        c.many = c.scratch + "/many";
        ThrowawayAccount account;
        if (!account.make(c.scratch, &error)) {
            std::fprintf(stderr, "transfer_latency: %s\n", error.c_str());
            return 1;
        }
        c.account = &account;
        const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        std::printf("transfer_latency: tmpfs to tmpfs on 127.0.0.1; load average at start %s "
                    "(%ld CPUs); destination account %s, password hash %s; %u rounds\n",
                    loadText().c_str(), cpus, account.name().c_str(), account.hashMethod().c_str(),
                    o.rounds);
        std::printf("ours: timed here through the API client library on a connection logged on "
                    "beforehand, from the createTransfer request to the getTransfer answer "
                    "showing \"complete\" (polled every %d ms); scp and rsync from their start "
                    "to their exit\n",
                    kPollMillis);
        std::fflush(stdout);
        if (!writeSources(c)) {
            std::fprintf(stderr, "cannot write the source files: %s\n", std::strerror(errno));
            return 1;
        }
        const int exitCode = measure(c, account);
        // Its sessions log into the scratch directory, which goes next.
        c.sshd.reset();
        return exitCode;
    });
}

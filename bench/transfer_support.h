// What the transfer programs under bench/ share: children in their own process groups, the
// interrupt flag, scratch directories, pseudo-random source files and their comparison, the
// two reports of qv_send (the final JSON, the progress file) and the receiver's stats file of
// qv_recv, sshd instances of a run's own for scp and rsync, medians and the PASS/FAIL lines.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "arch/types.h"

namespace qvbench {

// The send loop's bound on one connection: 5 MiB per pass of about 11 ms.
constexpr double kCeilingBytesPerSecond = 5242880.0 / 0.011;

extern const char* const kSetpriv;
extern const char* const kSshd;

// Set by SIGINT and SIGTERM once installInterruptHandlers ran; every wait below gives up on it.
extern std::atomic<bool> gInterrupted;
// Also ignores SIGPIPE.
void installInterruptHandlers();

double monotonicSeconds();
double seconds(const timeval& tv);
// "1-min 5-min 15-min" load averages, or "unknown".
std::string loadText();
void sleepMillis(int ms);

// A child program in its own process group (so that Ctrl-C reaches only this program, which
// then ends it), reaped with wait4 for its resource usage. Standard output goes to a pipe or a
// file, standard error to a file.
class Child {
public:
    Child() = default;
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // stdoutPath empty: a pipe, read through readLine.
    bool start(const std::vector<std::string>& argv, const std::string& stdoutPath,
               const std::string& stderrPath);

    pid_t pid() const { return mPid; }
    bool running() const { return mPid > 0; }
    int status() const { return mStatus; }
    const rusage& usage() const { return mUsage; }
    double cpuSeconds() const { return seconds(mUsage.ru_utime) + seconds(mUsage.ru_stime); }

    // A line of standard output within timeoutSeconds; nothing at its end or after the time.
    std::optional<std::string> readLine(double timeoutSeconds);
    // Reaps the child once it has ended (waiting up to timeoutSeconds); true when reaped.
    bool reap(double timeoutSeconds);
    void signal(int sig);
    // SIGTERM, then SIGKILL after 5 s; reaped either way.
    void end();

private:
    void closeOutput();

    pid_t mPid = -1;
    int mOut = -1;
    std::string mBuffered;
    int mStatus = 0;
    rusage mUsage{};
};

// "exit code N", "signal NAME".
std::string describeStatus(int status);

// qv_send's final report or progress file. The allocation figures and the socket buffers are
// absent from senders that do not count them.
struct SenderReport {
    std::string result;
    std::string errorMessage;
    std::string cipher;
    double elapsedSeconds = 0;
    u64 totalBytes = 0;
    u64 totalBlocks = 0;
    u64 blocksSent = 0;
    u64 blocksAcked = 0;
    u64 blocksRetransmitted = 0;
    u64 bytesSent = 0;
    u64 packetsSent = 0;
    u64 passes = 0;  // the engine's send passes
    double cpuUserSeconds = 0;
    double cpuSystemSeconds = 0;
    std::optional<double> allocationsSteady;
    std::optional<double> datagramsSteady;
    std::optional<double> allocationsPerDatagram;
    // Every number whose key names a buffer, at the top or in "sender".
    std::map<std::string, double> buffers;

    double ackedBytes() const {
        return totalBlocks ? double(totalBytes) * double(blocksAcked) / double(totalBlocks) : 0;
    }
};

std::optional<SenderReport> readReport(const std::string& path);

// A stats file of "name value" lines, up to "end".
std::map<std::string, u64> readStats(const std::string& path);

// The last `bytes` of a file, "..." in front when cut.
std::string tail(const std::string& path, size_t bytes);

// A directory under /dev/shm (or another base), removed with everything in it when this goes.
class Scratch {
public:
    Scratch() = default;
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // prefix: the directory's name before its random suffix.
    bool make(const std::string& prefix, const std::string& base = "/dev/shm");
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// size bytes of splitmix64 output, which nothing along the path can compress; another seed
// gives other bytes.
bool writeSource(const std::string& path, u64 size, u64 seed = 0x9e3779b97f4a7c15ull);
// Byte for byte; why says how they differ.
bool sameContents(const std::string& a, const std::string& b, std::string* why);
// Every regular file under `a` byte for byte at the same place under `b`, and nothing more in
// `b`; why names the first difference, *files counts the files compared.
bool sameTree(const std::string& a, const std::string& b, std::string* why, u64* files);
// The one regular file named `name` under dir, wherever the transfer put it; "" when none.
std::string findFile(const std::string& dir, const std::string& name);

// The account the receiver runs as: as root, "nobody" (a receiver running as root requires
// authentication, and credentials only travel encrypted), reached through setpriv.
struct Account {
    bool switchTo = false;  // run the receiver as this account
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};

// False with *error set when root lacks "nobody" or setpriv, or this account has no name.
bool receiverAccount(Account* out, std::string* error);
// The setpriv prefix of a command run as `account` (empty when it needs none).
std::vector<std::string> runAs(const Account& account);

// A field of /proc/PID/status in kB ("VmHWM", "VmRSS"); nothing when unreadable.
std::optional<u64> statusKib(pid_t pid, const char* field);
// Restarts VmHWM at the current RSS (clear_refs 5).
bool resetPeakRss(pid_t pid);

double median(std::vector<double> values);

std::string number(double v, const char* format);
std::string readAll(const std::string& path);
bool writeAll(const std::string& path, const std::string& text, mode_t mode);
bool executable(const std::string& path);
// The first of PATH's directories holding `name`; "" when none does.
std::string onPath(const std::string& name);

// A TCP port on 127.0.0.1 free a moment ago; the server that takes it may still lose a race,
// which its start-up check notices.
u16 freeTcpPort();
// Whether a socket listens on 127.0.0.1:port, from /proc/net/tcp; a probe connection would use
// up iperf3's one-off server.
bool listening(u16 port);
// Until `server` listens on port; false when it ended or the time ran out.
bool awaitListening(Child& server, u16 port, double timeoutSeconds);
// The processes whose parent is `pid`, zombies included.
int childCount(pid_t pid);
// Runs argv to its end, output to `log` (and log + ".out"); true on exit code 0.
bool runQuietly(const std::vector<std::string>& argv, const std::string& log);

// The keys and files every sshd of a run shares: a host key, a user key authorised for this
// account, and the client's known_hosts naming the host key.
struct SshKeys {
    std::string dir;
    std::string hostKey;
    std::string userKey;
    std::string authorizedKeys;
};

// Makes dir and the keys in it with ssh-keygen at `keygen`.
std::optional<SshKeys> makeSshKeys(const std::string& dir, const std::string& keygen);

// An sshd of this run on 127.0.0.1, in the foreground (-D), logging to a file (-e).
class SshServer {
public:
    SshServer() = default;
    // Its sessions would outlive it, orphaned.
    ~SshServer() { (void)stop(); }
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    bool start(const SshKeys& keys, const std::string& dir, const std::string& user);
    u16 port() const { return mPort; }
    // The client's options: this key, this host key only, nothing from ~/.ssh; cipher empty
    // for ssh's own choice.
    std::vector<std::string> clientOptions(const SshKeys& keys, const std::string& dir,
                                           const std::string& cipher) const;
    // Ends it once it reaped its sessions; its CPU then includes theirs.
    double stop();
    std::string log() const { return tail(mLog, 600); }

private:
    Child mServer;
    u16 mPort = 0;
    std::string mLog;
};

// Prints "  PASS|FAIL|n/a  what: figure"; n/a when passed is empty. False on FAIL.
bool judge(const std::string& what, std::optional<bool> passed, const std::string& figure);

// A non-negative decimal number.
bool parseNumber(const std::string& text, double* out);
// <build>/bench/<this program>: <build>.
std::string defaultBuildDir();

} // namespace qvbench

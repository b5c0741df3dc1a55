// The pieces the transfer programs under bench/ share (transfer_support.h).
#include "transfer_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/filesystem.hpp>

#include "arch/jsonreader.h"

// Passed to posix_spawn, so children inherit this process's environment. POSIX leaves the
// declaration to the program.
extern char** environ;

namespace qvbench {

namespace fs = boost::filesystem;

// Both paths are absolute because Child::start does no PATH search, and sshd refuses to run when
// invoked by a relative name.
const char* const kSetpriv = "/usr/bin/setpriv";
const char* const kSshd = "/usr/sbin/sshd";

// Once set, readLine, awaitListening, runQuietly and SshServer::start give up early. Nothing here
// clears it again.
std::atomic<bool> gInterrupted{false};

namespace {

void onInterrupt(int) { gInterrupted = true; }

} // namespace

// The handlers are installed without SA_RESTART, so a signal cuts a blocking poll short with EINTR
// instead of letting it resume. With SIGPIPE ignored, writing to a closed pipe or socket fails
// with EPIPE rather than killing the program. An ignored signal stays ignored across exec, so
// children started later inherit that, while the two handlers revert to the default action.
void installInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGINT, &action, nullptr);
    (void)::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// Unaffected by changes to the wall clock, which is why the deadlines below are all computed from
// it.
double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6; }

std::string loadText() {
    double load[3] = {0, 0, 0};
    // getloadavg returns how many samples it obtained, so anything but 3 means part of the array
    // is not filled in.
    if (getloadavg(load, 3) != 3)
        return "unknown";
    char text[80];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

void sleepMillis(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// --- Children. ----------------------------------------------------------------------------------

bool Child::start(const std::vector<std::string>& argv, const std::string& stdoutPath,
                  const std::string& stderrPath) {
    // A pipe is made only when no stdout file is named. Otherwise both ends stay -1 and the closes
    // further down are skipped. O_CLOEXEC keeps the original descriptors out of this and other
    // children; the dup2 copy on descriptor 1 does not carry the flag, so the child still has its
    // stdout.
    int pipeFds[2] = {-1, -1};
    if (stdoutPath.empty() && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (stdoutPath.empty())
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child would otherwise inherit the calling thread's signal mask and might start with
    // SIGTERM blocked, which end() relies on.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Group 0 makes the child leader of a new process group. A Ctrl-C at the terminal then reaches
    // this program but not the child, which has to be stopped through signal() or end().
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    // The pointers borrow from argv, which outlives the spawn call. args[0] doubles as the path to
    // execute, so argv needs at least one element.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn returns the error number instead of setting errno, hence the copy into errno on
    // failure.
    const int rc = posix_spawn(&mPid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // If the parent kept the write end open, readLine would never see end of file after the child
    // exits.
    if (pipeFds[1] >= 0)
        ::close(pipeFds[1]);
    if (rc != 0) {
        mPid = -1;
        if (pipeFds[0] >= 0)
            ::close(pipeFds[0]);
        // Set last, since the close above could overwrite errno.
        errno = rc;
        return false;
    }
    // Stays -1 when stdout goes to a file, and readLine then has nothing to read from.
    mOut = pipeFds[0];
    return true;
}

// Complete lines already buffered are handed out first, even after the deadline, an interrupt or
// the end of the output. Text after the last newline is never returned, so a final line without
// one is lost to the caller.
std::optional<std::string> Child::readLine(double timeoutSeconds) {
    const double deadline = monotonicSeconds() + timeoutSeconds;
    for (;;) {
        const size_t newline = mBuffered.find('\n');
        if (newline != std::string::npos) {
            std::string line = mBuffered.substr(0, newline);
            mBuffered.erase(0, newline + 1);
            return line;
        }
        const double left = deadline - monotonicSeconds();
        if (mOut < 0 || left <= 0 || gInterrupted)
            return std::nullopt;
        pollfd p{mOut, POLLIN, 0};
        // Waits are cut into slices of at most 100 ms so that an interrupt is noticed soon. The
        // added 1 keeps the last fraction of a millisecond from becoming a busy loop: 0.25 s left
        // gives min(100, 251) = 100, and 0.0004 s left gives 1.
        if (::poll(&p, 1, std::min(100, int(left * 1000) + 1)) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = ::read(mOut, chunk, sizeof chunk);
        if (n <= 0) {
            ::close(mOut);
            // End of file and read errors both close the pipe. The next pass finds no newline and
            // returns through the mOut < 0 test.
            mOut = -1;
            continue;
        }
        mBuffered.append(chunk, size_t(n));
    }
}

// True means no child is left to wait for, false that it was still running at the deadline. A
// timeout of 0 checks exactly once, which awaitListening uses as a test for an early exit.
bool Child::reap(double timeoutSeconds) {
    if (mPid <= 0)
        return true;
    const double deadline = monotonicSeconds() + timeoutSeconds;
    for (;;) {
        // With WNOHANG the call returns 0 while the child runs. When it has exited, the same call
        // fills in both its status and its resource usage.
        const pid_t got = ::wait4(mPid, &mStatus, WNOHANG, &mUsage);
        if (got == mPid || (got < 0 && errno == ECHILD)) {
            // A collected pid may be reused by the system, so it is forgotten at once and signal()
            // can't hit a stranger. On ECHILD there was nothing to collect, and mStatus keeps its
            // earlier value.
            mPid = -1;
            closeOutput();
            return true;
        }
        if (monotonicSeconds() >= deadline)
            return false;
        sleepMillis(10);
    }
}

// The guard matters because kill treats 0 as the caller's own group and -1 as every process it may
// signal.
void Child::signal(int sig) {
    if (mPid > 0)
        (void)::kill(mPid, sig);
}

// Allows 5 seconds for an orderly exit after SIGTERM, then sends SIGKILL and waits up to 30 more
// to collect the child. Calling it again after that is harmless.
void Child::end() {
    if (mPid <= 0) {
        closeOutput();
        return;
    }
    signal(SIGTERM);
    if (!reap(5.0)) {
        signal(SIGKILL);
        (void)reap(30.0);
    }
}

void Child::closeOutput() {
    if (mOut >= 0)
        ::close(mOut);
    mOut = -1;
}

// Takes the raw wait status, not an exit code: on Linux a status of 256 reads as "exit code 1".
std::string describeStatus(int status) {
    if (WIFEXITED(status))
        return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// --- The sender's report and progress. ----------------------------------------------------------

std::optional<SenderReport> readReport(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    w4::JsonReader reader(false);
    if (!reader.parse(text.str(), 0))
        return std::nullopt;
    const w4::JsonNode& root = reader.root();
    SenderReport r;
    // Only these two fields decide whether the report is usable. The results of the lookups that
    // follow are ignored, so those fields are optional.
    if (!root.get("result", r.result) || !root.get("elapsedSeconds", r.elapsedSeconds))
        return std::nullopt;
    root.get("errorMessage", r.errorMessage);
    root.get("cipher", r.cipher);
    root.get("totalBytes", r.totalBytes);
    root.get("totalBlocks", r.totalBlocks);
    root.get("blocksSent", r.blocksSent);
    root.get("blocksAcked", r.blocksAcked);
    root.get("blocksRetransmitted", r.blocksRetransmitted);
    root.get("bytesSent", r.bytesSent);
    root.get("packetsSent", r.packetsSent);
    root.get("cpuUserSeconds", r.cpuUserSeconds);
    root.get("cpuSystemSeconds", r.cpuSystemSeconds);
    const w4::JsonNode* sender = root.find("sender");
    if (sender != nullptr)
        sender->get("passes", r.passes);
    // A value at the top level wins over one under "sender". If neither has the key, the field
    // stays unset, which keeps "not reported" distinct from zero.
    const auto optional = [&](const char* key, std::optional<double>* out) {
        double v = 0;
        if (root.get(key, v) || (sender != nullptr && sender->get(key, v)))
            *out = v;
    };
    optional("allocationsSteady", &r.allocationsSteady);
    optional("datagramsSteady", &r.datagramsSteady);
    optional("allocationsPerDatagram", &r.allocationsPerDatagram);
    // Collects every scalar that reads as a number and has "uffer" in its key, which matches both
    // "Buffer" and "buffer". The sender node is visited second, so its value replaces a top-level
    // one with the same key.
    for (const w4::JsonNode* node : {&root, sender}) {
        if (node == nullptr)
            continue;
        for (const auto& [key, child] : node->keys()) {
            double v = 0;
            if (child->isScalar() && (key.find("uffer") != std::string::npos) && node->get(key, v))
                r.buffers[key] = v;
        }
    }
    return r;
}

std::map<std::string, u64> readStats(const std::string& path) {
    std::map<std::string, u64> out;
    std::ifstream in(path);
    std::string name;
    unsigned long long value = 0;
    // Reads whitespace-separated pairs until the word "end", the end of the file or a value that
    // is no number: "a 1 b 2 end" gives a=1, b=2. A repeated name keeps its last value, and an
    // unreadable file gives an empty map.
    while (in >> name && name != "end" && in >> value)
        out[name] = value;
    return out;
}

// The "..." comes on top of the limit: 1000 bytes with a limit of 400 yield 403. The whole file is
// read first, so this suits logs of modest size.
std::string tail(const std::string& path, size_t bytes) {
    const std::string all = readAll(path);
    return all.size() > bytes ? "..." + all.substr(all.size() - bytes) : all;
}

// --- Files. -------------------------------------------------------------------------------------

bool Scratch::make(const std::string& prefix, const std::string& base) {
    // mkdtemp overwrites the six X's in place, so they must end the name and the buffer must be
    // writable.
    std::string name = base + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr)
        return false;
    // Recorded before the chmod, so the destructor removes the directory even if that fails.
    mPath = name;
    // The receiver may run as another account and must reach its directories.
    return ::chmod(name.c_str(), 0755) == 0;
}

Scratch::~Scratch() {
    if (mPath.empty())
        return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    boost::system::error_code ec;
    fs::remove_all(mPath, ec);
}

// The same size and seed give the same bytes on a given machine. A size of 0 leaves the chunk
// empty, skips the loop and creates an empty file.
bool writeSource(const std::string& path, u64 size, u64 seed) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // No more than the file needs: small files are written by the thousand.
    std::vector<u64> chunk(size_t(std::min<u64>((size + 7) / 8, (1u << 20) / sizeof(u64))));
    u64 state = seed;
    u64 done = 0;
    bool ok = true;
    while (ok && done < size) {
        // splitmix64: cheap, and nothing along the path can compress it.
        for (u64& word : chunk) {
            u64 z = (state += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            word = z ^ (z >> 31);
        }
        // The chunk is rounded up to whole words and the last write is trimmed to fit: size 10
        // needs 2 words, 16 bytes, of which 10 are written.
        const size_t n = size_t(std::min<u64>(size - done, chunk.size() * sizeof(u64)));
        // A short write counts as a failure; it is not resumed.
        ok = ::write(fd, chunk.data(), n) == ssize_t(n);
        done += n;
    }
    // close comes first in the expression so that the descriptor is released even when a write
    // failed, and an error it reports also fails the call.
    return ::close(fd) == 0 && ok;
}

// The first path is the reference and the second the copy, so a size mismatch reports the copy's
// size first. *why is written only when the result is false.
bool sameContents(const std::string& a, const std::string& b, std::string* why) {
    const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat sa {}, sb {};
    bool same = false;
    if (fa < 0 || fb < 0 || ::fstat(fa, &sa) != 0 || ::fstat(fb, &sb) != 0) {
        *why = "cannot open it";
    } else if (sa.st_size != sb.st_size) {
        *why = "size " + std::to_string(sb.st_size) + ", not " + std::to_string(sa.st_size);
    } else if (sa.st_size == 0) {
        // Two empty files are equal, and need their own case because mmap rejects a length of
        // zero.
        same = true;
    } else {
        void* ma = ::mmap(nullptr, size_t(sa.st_size), PROT_READ, MAP_SHARED, fa, 0);
        void* mb = ::mmap(nullptr, size_t(sb.st_size), PROT_READ, MAP_SHARED, fb, 0);
        if (ma == MAP_FAILED || mb == MAP_FAILED) {
            *why = "cannot map it";
        } else {
            same = std::memcmp(ma, mb, size_t(sa.st_size)) == 0;
            if (!same)
                *why = "contents differ";
        }
        // Either mapping may have succeeded without the other, so each is released on its own.
        if (ma != MAP_FAILED)
            ::munmap(ma, size_t(sa.st_size));
        if (mb != MAP_FAILED)
            ::munmap(mb, size_t(sb.st_size));
    }
    if (fa >= 0)
        ::close(fa);
    if (fb >= 0)
        ::close(fb);
    return same;
}

bool sameTree(const std::string& a, const std::string& b, std::string* why, u64* files) {
    *files = 0;
    boost::system::error_code ec;
    u64 entries = 0;
    // The first pass compares each regular file with its counterpart under b. Other entries, such
    // as directories, are only counted, and *files counts just the files that matched.
    for (fs::recursive_directory_iterator it(a, ec), end; !ec && it != end; it.increment(ec)) {
        ++entries;
        if (!fs::is_regular_file(it->path(), ec))
            continue;
        // For a = "/tmp/a" the entry "/tmp/a/d/f" becomes "d/f", which is then looked up under b.
        const std::string relative = it->path().lexically_relative(a).string();
        if (!sameContents(it->path().string(), b + "/" + relative, why)) {
            *why = relative + ": " + *why;
            return false;
        }
        ++*files;
    }
    if (ec) {
        *why = "cannot walk " + a + ": " + ec.message();
        return false;
    }
    // The second pass catches what the first can't see: extra entries in the copy, or missing
    // empty directories. One directory with two files makes 3 entries; a copy with one more file
    // fails with "4 entries, not 3".
    u64 copies = 0;
    for (fs::recursive_directory_iterator it(b, ec), end; !ec && it != end; it.increment(ec))
        ++copies;
    if (ec || copies != entries) {
        *why = ec ? "cannot walk " + b + ": " + ec.message()
                  : std::to_string(copies) + " entries, not " + std::to_string(entries);
        return false;
    }
    return true;
}

// With several matches the result is whichever the directory walk meets first, in no particular
// order. No match and a failed walk both return "".
std::string findFile(const std::string& dir, const std::string& name) {
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == name && fs::is_regular_file(it->path(), ec))
            return it->path().string();
    return "";
}

// --- Processes' memory, figures. ---------------------------------------------------------------

std::optional<u64> statusKib(pid_t pid, const char* field) {
    // A line such as "VmHWM:   1234 kB" yields 1234: strtoull skips the blanks and stops at the
    // unit. The result is empty if the process is gone or has no such field.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string want = std::string(field) + ":";
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(want, 0) == 0)
            return std::strtoull(line.c_str() + want.size(), nullptr, 10);
    return std::nullopt;
}

// Writing 5 to clear_refs makes Linux reset the process's peak resident size (VmHWM) to its
// current one, so a later reading covers only what follows.
bool resetPeakRss(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5\n";
    // Closing flushes the buffered text, so a refusal by the kernel shows up in the stream state
    // tested next.
    out.close();
    return bool(out);
}

// Sorts its own copy, leaving the caller's order alone. {3, 1, 2, 10} sorts to 1, 2, 3, 10 and
// gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// --- Text, files and ports. --------------------------------------------------------------------

std::string number(double v, const char* format) {
    // The format must consume exactly one double; results longer than 63 characters are cut.
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// A missing file yields "" just like an empty one, so callers that care must check separately.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeAll(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the test so that errors from the final flush count. The chmod then sets the
    // exact mode, whatever the umask or the mode of a file that already existed.
    out.close();
    return bool(out) && ::chmod(path.c_str(), mode) == 0;
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Returns the first match in PATH order, or "". Empty PATH entries, which a shell takes as the
// current directory, are skipped.
std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && executable(dir + "/" + name))
            return dir + "/" + name;
    return "";
}

u16 freeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // The port is left at 0, which asks the kernel for a free one; getsockname then tells which it
    // chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    u16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    // The socket is already closed so that a server can bind the port, which means another process
    // could take it first. A return of 0 means none was found.
    return port;
}

bool listening(u16 port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", unsigned(port));
    // Drops the column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (fields >> slot >> local >> remote >> state && local == want && state == "0A")
            return true;
    }
    return false;
}

bool awaitListening(Child& server, u16 port, double timeoutSeconds) {
    const double deadline = monotonicSeconds() + timeoutSeconds;
    while (monotonicSeconds() < deadline && !gInterrupted) {
        if (listening(port))
            return true;
        // If the server has exited there is no point in waiting out the timeout. After a plain
        // timeout it is still running, and the caller has to end it.
        if (server.reap(0))
            return false;
        sleepMillis(20);
    }
    return false;
}

int childCount(pid_t pid) {
    int count = 0;
    boost::system::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = readAll(it->path().string() + "/stat");
        // The stat line reads "pid (name) state parent ...", and the name may itself hold spaces
        // or parentheses. Searching for the last ")" copes with that: "42 (a) b) S 7" leaves "S
        // 7", so the parent is 7. A process that exited since the listing gives no text and is
        // skipped.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        if (rest >> state >> parent && parent == long(pid))
            ++count;
    }
    return count;
}

// --- Over ssh. ----------------------------------------------------------------------------------

bool runQuietly(const std::vector<std::string>& argv, const std::string& log) {
    Child child;
    if (!child.start(argv, log + ".out", log))
        return false;
    // There is no overall time limit; the 0.2 seconds only set how often the interrupt flag is
    // checked, and reap returns sooner when the child exits.
    while (!child.reap(0.2))
        if (gInterrupted)
            return false;
    return WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0;
}

std::optional<SshKeys> makeSshKeys(const std::string& dir, const std::string& keygen) {
    SshKeys k;
    k.dir = dir;
    boost::system::error_code ec;
    fs::create_directories(dir, ec);
    // sshd reads the authorized keys with the rights of the account logging in, so the directory
    // must be open to others, as must the file written below with mode 0644.
    if (ec || ::chmod(dir.c_str(), 0755) != 0)
        return std::nullopt;
    k.hostKey = k.dir + "/host_ed25519";
    k.userKey = k.dir + "/user_ed25519";
    k.authorizedKeys = k.dir + "/authorized_keys";
    for (const std::string& key : {k.hostKey, k.userKey})
        if (!runQuietly({keygen, "-q", "-t", "ed25519", "-N", "", "-C", "qv-bench", "-f",
                         key},
                        k.dir + "/keygen.log")) {
            // Both runs write the same log and each truncates it, so it holds the output of the
            // run that failed.
            std::fprintf(stderr, "ssh-keygen failed: %s\n", tail(k.dir + "/keygen.log", 400).c_str());
            return std::nullopt;
        }
    if (!writeAll(k.authorizedKeys, readAll(k.userKey + ".pub"), 0644))
        return std::nullopt;
    return k;
}

bool SshServer::start(const SshKeys& keys, const std::string& dir, const std::string& user) {
    // As root, sshd wants its privilege separation directory; the package leaves it to the
    // init system.
    if (::geteuid() == 0 && ::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST)
        return false;
    mLog = dir + "/sshd.log";
    // Each attempt picks a new port and rewrites the configuration, since the port may be taken
    // between freeTcpPort closing it and sshd binding it.
    for (int attempt = 0; attempt < 3 && !gInterrupted; ++attempt) {
        mPort = freeTcpPort();
        const std::string config = dir + "/sshd_config";
        // StrictModes is off because sshd would otherwise reject the keys file when its ownership
        // or the permissions of its parent directories don't meet its rules.
        const std::string text =
            "ListenAddress 127.0.0.1:" + std::to_string(mPort) + "\n"
            "HostKey " + keys.hostKey + "\n"
            "PidFile none\n"
            "AuthorizedKeysFile " + keys.authorizedKeys + "\n"
            "AllowUsers " + user + "\n"
            "PermitRootLogin prohibit-password\n"
            "PubkeyAuthentication yes\n"
            "PasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\n"
            "UsePAM no\n"
            "StrictModes no\n"
            "Compression no\n"
            "Subsystem sftp internal-sftp\n"
            "LogLevel ERROR\n";
        if (mPort == 0 || !writeAll(config, text, 0644))
            return false;
        // -D keeps sshd in the foreground, so the pid held by mServer is the listener itself. -e
        // sends its log to stderr, which start() directs to mLog.
        if (!mServer.start({kSshd, "-D", "-e", "-f", config}, dir + "/sshd.out", mLog))
            return false;
        if (awaitListening(mServer, mPort, 10.0))
            return true;
        mServer.end();
    }
    return false;
}

// Call it after start(), as the known_hosts entry contains the chosen port. The server's own
// public key is written there, so strict checking passes without a prompt.
std::vector<std::string> SshServer::clientOptions(const SshKeys& keys, const std::string& dir,
                                                  const std::string& cipher) const {
    const std::string knownHosts = dir + "/known_hosts";
    (void)writeAll(knownHosts, "[127.0.0.1]:" + std::to_string(mPort) + " " +
                                   readAll(keys.hostKey + ".pub"),
                   0644);
    // The user's and the system's ssh settings are shut out so that they can't alter a
    // measurement, and BatchMode makes ssh fail instead of asking for input.
    std::vector<std::string> options = {
        "-F", "/dev/null", "-i", keys.userKey, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
        "-o", "UserKnownHostsFile=" + knownHosts, "-o", "GlobalKnownHostsFile=/dev/null", "-o",
        "StrictHostKeyChecking=yes", "-o", "LogLevel=ERROR"};
    // Without a cipher, ssh and sshd negotiate one themselves.
    if (!cipher.empty()) {
        options.push_back("-c");
        options.push_back(cipher);
    }
    return options;
}

double SshServer::stop() {
    // The client is gone by now, so its session ends on its own.
    const double deadline = monotonicSeconds() + 10.0;
    // The usage from wait4 includes only those descendants the server has itself waited for.
    // Ending it while a session process still runs would leave that session's CPU time out of the
    // figure. The wait is bounded at 10 seconds.
    while (mServer.running() && childCount(mServer.pid()) > 0 && monotonicSeconds() < deadline)
        sleepMillis(20);
    // Must precede cpuSeconds(), because the usage arrives only when the child is reaped.
    mServer.end();
    return mServer.cpuSeconds();
}

// --- Accounts and the command line. -------------------------------------------------------------

bool receiverAccount(Account* out, std::string* error) {
    Account account;
    // Root hands the receiver to "nobody", which takes setpriv to switch. Any other user keeps its
    // own account, and the uid and gid stay unset because runAs ignores them without switchTo.
    // *out is written only on success, *error only on failure.
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("nobody");
        if (pw == nullptr || ::access(kSetpriv, X_OK) != 0) {
            *error = "running as root needs the account \"nobody\" and " + std::string(kSetpriv) +
                     " for the receiver";
            return false;
        }
        account = {true, pw->pw_uid, pw->pw_gid, pw->pw_name};
    } else {
        const passwd* pw = ::getpwuid(::geteuid());
        if (pw == nullptr) {
            *error = "this process's account has no name";
            return false;
        }
        account.name = pw->pw_name;
    }
    *out = account;
    return true;
}

// The result is a prefix for the receiver's command line, empty when no switch is needed.
std::vector<std::string> runAs(const Account& account) {
    if (!account.switchTo)
        return {};
    // A capability can be ambient only if it is also inheritable, so both options are needed for
    // it to survive the change of user and the exec. The closing "--" keeps setpriv from parsing
    // the receiver's own options.
    return {kSetpriv, "--reuid=" + std::to_string(account.uid),
            "--regid=" + std::to_string(account.gid), "--clear-groups",
            // As root would, it may force its receive buffer past net.core.rmem_max.
            "--inh-caps=+net_admin", "--ambient-caps=+net_admin", "--"};
}

// A check without a verdict prints "n/a" and returns true, so it doesn't count as a failure.
bool judge(const std::string& what, std::optional<bool> passed, const std::string& figure) {
    std::printf("  %-4s %s: %s\n", !passed ? "n/a" : *passed ? "PASS" : "FAIL", what.c_str(),
                figure.c_str());
    return !passed || *passed;
}

bool parseNumber(const std::string& text, double* out) {
    char* end = nullptr;
    // strtod sets errno on a range error but doesn't clear it on success, so an old value would be
    // mistaken for one.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The whole text must be used up: "1e3" gives 1000, while "12x", "-1" and an empty string are
    // refused and leave *out untouched.
    if (text.empty() || errno != 0 || *end != '\0' || v < 0)
        return false;
    *out = v;
    return true;
}

// Goes up two levels from the running program: "/b/bench/prog" gives "/b". Returns "" if the link
// can't be read.
std::string defaultBuildDir() {
    boost::system::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? "" : self.parent_path().parent_path().string();
}

} // namespace qvbench

// One file over one connection between two processes on 127.0.0.1, tmpfs to tmpfs: the
// receiver engine in qv_recv and the sender engine in qv_send (both built from tests/tools),
// once per cipher. Beside it, measured in the same run, the two bounds it is compared with:
//   the send loop's ceiling   5 MiB per 11 ms pass (476.6 MB/s), whatever the machine;
//   the loopback reference    1,200-byte datagrams, one send(2) each as the engine sends
//                             them, to a socket on 127.0.0.1 drained with recvmmsg(2), for
//                             2.5 s; the rate the drain read is the reference.
//
//   transfer_loopback [--size-mb N] [--cipher none|aes128gcm|both] [--build-dir DIR]
//                     [--start-rate-kbps N] [--timeline 0|1]
//
// --size-mb: the file, in MiB (default 1024), pseudo-random so nothing compresses it.
// --build-dir: the build tree holding tests/tools/qv_recv and qv_send (default: the tree this
// program was built in). --start-rate-kbps: the sender's start rate (default 3,000,000 kbit/s,
// 375 MB/s, so the run is in steady state from its first second; 0 leaves the engine's own
// start rate, from which the rate controller needs some 30 s of data to reach it).
// --timeline 1 adds a line per progress report of the sender (about one a second): MB/s
// acknowledged and sent, and the retransmitted share of the blocks sent.
//
// Printed per cipher, in MB/s (10^6 bytes of file data acknowledged) and as ratios to the
// ceiling and to the reference: the whole run (the sender's own elapsed time: manifest
// exchange and file creation included), the file data alone (from the first data block), and
// the last 10 s (from the sender's progress file). Then the datagrams per second beside the
// reference's, the send passes per second and their size; CPU seconds of each side over the
// run (the sender's from its report, the receiver's from wait4 of the reaped child) and in
// cores over the same last 10 s with the busiest threads of each side (from /proc); the
// retransmitted share of the blocks sent and the datagrams the receiver did not read. The
// received file is compared with the source. Absolute figures move 2x with the machine's load
// (printed at the start and after each run): compare the ratios.
//
// As root, the receiver runs as "nobody" (through setpriv), and the transfer is for that
// account: a receiver running as root requires authentication, and credentials only travel
// encrypted. Everything lives in one directory under /dev/shm, removed at the end, also after
// a failure or Ctrl-C; the children run in their own process groups and are ended by PID.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/types.h"
#include "transfer_support.h"

namespace {

namespace fs = boost::filesystem;
using namespace qvbench;

constexpr double kWindowSeconds = 10.0;
// The progress file is rewritten about every 300 ms; sampling faster sees every version.
constexpr int kSampleMillis = 100;
constexpr int kCpuEverySamples = 5;
constexpr u32 kDatagramSize = 1200;
constexpr double kReferenceSeconds = 2.5;
constexpr double kDefaultStartRateKbps = 3000000.0;

// --- The loopback reference. --------------------------------------------------------------------

struct LoopbackRate {
    double sentBytesPerSecond = 0;
    double readBytesPerSecond = 0;
};

// One send(2) per datagram from one thread, a recvmmsg(2) drain on another.
std::optional<LoopbackRate> measureLoopback() {
    constexpr u32 kBatch = 64;
    constexpr int kBufferBytes = 8 << 20;
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct Closer {
        int a, b;
        ~Closer() {
            if (a >= 0)
                ::close(a);
            if (b >= 0)
                ::close(b);
        }
    } closer{receiver, sender};
    if (receiver < 0 || sender < 0)
        return std::nullopt;
    (void)::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof(kBufferBytes));
    (void)::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof(kBufferBytes));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        return std::nullopt;

    std::atomic<bool> stop{false};
    std::atomic<u64> read{0};
    std::thread drain([&] {
        std::vector<u8> buffers(size_t{kBatch} * 1500);
        mmsghdr msgs[kBatch];
        iovec iovs[kBatch];
        for (u32 i = 0; i < kBatch; ++i) {
            iovs[i] = iovec{buffers.data() + size_t{i} * 1500, 1500};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        while (!stop.load(std::memory_order_relaxed)) {
            const int n = ::recvmmsg(receiver, msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n > 0) {
                read.fetch_add(u64(n), std::memory_order_relaxed);
                continue;
            }
            pollfd p{receiver, POLLIN, 0};
            (void)::poll(&p, 1, 5);
        }
    });
    std::vector<u8> datagram(kDatagramSize, 0x5a);
    u64 sent = 0;
    const double start = monotonicSeconds();
    double now = start;
    while (now - start < kReferenceSeconds) {
        // The clock is read once per 256 sends so that it costs nothing beside them.
        for (int i = 0; i < 256; ++i)
            if (::send(sender, datagram.data(), datagram.size(), 0) == ssize_t(kDatagramSize))
                ++sent;
        now = monotonicSeconds();
    }
    const double took = now - start;
    const u64 readAtEnd = read.load();
    stop = true;
    drain.join();
    LoopbackRate rate;
    rate.sentBytesPerSecond = double(sent) * kDatagramSize / took;
    rate.readBytesPerSecond = double(readAtEnd) * kDatagramSize / took;
    return rate;
}

// --- CPU per thread, from /proc. ----------------------------------------------------------------

struct ThreadTimes {
    std::string name;
    double cpuSeconds = 0;
};

// Thread id to name and CPU seconds; empty once the process is gone.
std::map<int, ThreadTimes> threadTimes(pid_t pid) {
    std::map<int, ThreadTimes> out;
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    boost::system::error_code ec;
    for (fs::directory_iterator it(taskDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream stat(it->path().string() + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const size_t open = line.find('(');
        const size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > line.size())
            continue;
        // Fields after the parenthesised name start at the 3rd; utime and stime are the
        // 14th and 15th.
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i >= 14)
                ticks += std::strtod(field.c_str(), nullptr);
        ThreadTimes t;
        t.name = line.substr(open + 1, close - open - 1);
        t.cpuSeconds = ticks / double(sysconf(_SC_CLK_TCK));
        out[std::atoi(it->path().filename().c_str())] = t;
    }
    return out;
}

struct CpuSnapshot {
    double time = 0;
    std::map<int, ThreadTimes> sender;
    std::map<int, ThreadTimes> receiver;
};

// CPU used between two snapshots, by thread name (threads of one name added up), busiest first.
std::vector<std::pair<std::string, double>> cpuByName(const std::map<int, ThreadTimes>& before,
                                                      const std::map<int, ThreadTimes>& after) {
    std::map<std::string, double> byName;
    for (const auto& [tid, t] : after) {
        const auto old = before.find(tid);
        const double was = old != before.end() && old->second.name == t.name ? old->second.cpuSeconds : 0;
        byName[t.name] += std::max(0.0, t.cpuSeconds - was);
    }
    std::vector<std::pair<std::string, double>> out(byName.begin(), byName.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

double total(const std::vector<std::pair<std::string, double>>& byName) {
    double sum = 0;
    for (const auto& [name, cpu] : byName)
        sum += cpu;
    return sum;
}

std::string busiest(const std::vector<std::pair<std::string, double>>& byName, double window) {
    std::string text;
    int shown = 0;
    for (const auto& [name, cpu] : byName) {
        if (shown == 4 || cpu / window < 0.02)
            break;
        char part[96];
        std::snprintf(part, sizeof part, "%s\"%s\" %.2f", shown ? ", " : "", name.c_str(),
                      cpu / window);
        text += part;
        ++shown;
    }
    return text.empty() ? "(idle)" : text;
}

// --- One transfer. ------------------------------------------------------------------------------

struct Options {
    u64 sizeMb = 1024;
    std::vector<std::string> ciphers = {"none", "aes128gcm"};
    bool timeline = false;
    std::string buildDir;
    double startRateKbps = kDefaultStartRateKbps;
};

struct Progress {
    double elapsed;
    double ackedBytes;
    u64 blocksSent;
    u64 blocksRetransmitted;
    u64 bytesSent;
    u64 packetsSent;
    u64 passes;
};

class TransferRun {
public:
    TransferRun(const Options& o, const Account& account, const std::string& scratch,
                const std::string& source, double reference)
        : mOptions(o), mAccount(account), mScratch(scratch), mSource(source),
          mReference(reference) {}

    // Runs the transfer and prints its figures; false when it failed.
    bool run(const std::string& cipher);

private:
    bool prepare(const std::string& dir);
    bool startReceiver(const std::string& dir, const std::string& cipher, u16* port);
    void sample(const std::string& progressPath);
    void print(const std::string& cipher, const SenderReport& report,
               const std::map<std::string, u64>& stats, const std::string& verified) const;
    void printTimeline(const Progress& end) const;

    const Options& mOptions;
    const Account& mAccount;
    const std::string& mScratch;
    const std::string& mSource;
    double mReference;
    Child mReceiver;
    Child mSender;
    std::vector<Progress> mProgress;
    std::vector<CpuSnapshot> mCpu;
    u64 mSamples = 0;
    double mLastElapsed = -1;
    u64 mLastBlocksSent = 0;
    u64 mLastBlocksAcked = 0;
    double mElapsedOffset = 1e30;  // this program's clock minus the sender's elapsed time
    u64 mFileBytes = 0;
};

bool TransferRun::prepare(const std::string& dir) {
    boost::system::error_code ec;
    for (const char* sub : {"", "/state", "/dst", "/rw"}) {
        fs::create_directories(dir + sub, ec);
        if (ec) {
            std::fprintf(stderr, "cannot create %s%s: %s\n", dir.c_str(), sub, ec.message().c_str());
            return false;
        }
    }
    if (::chmod(dir.c_str(), 0755) != 0)
        return false;
    if (mAccount.switchTo)
        for (const char* sub : {"/state", "/dst", "/rw"})
            if (::chown((dir + sub).c_str(), mAccount.uid, mAccount.gid) != 0) {
                std::fprintf(stderr, "cannot hand %s%s to %s: %s\n", dir.c_str(), sub,
                             mAccount.name.c_str(), std::strerror(errno));
                return false;
            }
    return true;
}

bool TransferRun::startReceiver(const std::string& dir, const std::string& cipher, u16* port) {
    std::vector<std::string> argv = runAs(mAccount);
    argv.push_back(mOptions.buildDir + "/tests/tools/qv_recv");
    for (const std::string& a : {std::string("--state-dir"), dir + "/state", std::string("--stats-file"),
                                 dir + "/rw/stats"})
        argv.push_back(a);
    if (cipher != "none")
        argv.push_back("--encrypt");
    if (!mReceiver.start(argv, "", dir + "/recv.log")) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), std::strerror(errno));
        return false;
    }
    *port = 0;
    for (;;) {
        std::optional<std::string> line = mReceiver.readLine(15.0);
        if (!line) {
            std::fprintf(stderr, "qv_recv did not get ready; its log:\n%s\n",
                         tail(dir + "/recv.log", 2000).c_str());
            return false;
        }
        if (line->rfind("port ", 0) == 0 && *port == 0)
            *port = u16(std::atoi(line->c_str() + 5));
        if (*line == "ready")
            return *port != 0;
    }
}

void TransferRun::sample(const std::string& progressPath) {
    if (mSamples++ % kCpuEverySamples == 0) {
        CpuSnapshot s;
        s.time = monotonicSeconds();
        s.sender = threadTimes(mSender.pid());
        s.receiver = threadTimes(mReceiver.pid());
        if (!s.sender.empty() && !s.receiver.empty())
            mCpu.push_back(std::move(s));
    }
    const std::optional<SenderReport> r = readReport(progressPath);
    if (!r || r->elapsedSeconds == mLastElapsed)
        return;
    // The smallest difference is the one read soonest after its writing.
    mElapsedOffset = std::min(mElapsedOffset, monotonicSeconds() - r->elapsedSeconds);
    const double previous = mLastElapsed;
    mLastElapsed = r->elapsedSeconds;
    // Only the file's blocks count; the manifest goes first, under its own totals.
    if (r->totalBytes != mFileBytes || previous < 0)
        return;
    // The counters come from the engine's status snapshot, refreshed about once a second,
    // while the file's time is that of its writing: a changed value was taken between the
    // previous version and this one.
    if (r->blocksSent == mLastBlocksSent && r->blocksAcked == mLastBlocksAcked)
        return;
    const double taken = (previous + r->elapsedSeconds) / 2;
    mLastBlocksSent = r->blocksSent;
    mLastBlocksAcked = r->blocksAcked;
    mProgress.push_back({taken, r->ackedBytes(), r->blocksSent, r->blocksRetransmitted,
                         r->bytesSent, r->packetsSent, r->passes});
}

bool TransferRun::run(const std::string& cipher) {
    const std::string dir = mScratch + "/" + cipher;
    struct stat st {};
    if (::stat((mSource + "/data").c_str(), &st) != 0)
        return false;
    mFileBytes = u64(st.st_size);
    u16 port = 0;
    if (!prepare(dir) || !startReceiver(dir, cipher, &port))
        return false;

    std::vector<std::string> argv = {
        mOptions.buildDir + "/tests/tools/qv_send", "--to", "127.0.0.1:" + std::to_string(port),
        "--source", mSource, "--dest", dir + "/dst", "--user", mAccount.name, "--cipher", cipher,
        "--timeout-seconds", std::to_string(std::max<u64>(600, mOptions.sizeMb)),
        "--status-file", dir + "/status.json", "--progress-file", dir + "/progress.json"};
    if (mOptions.startRateKbps > 0) {
        argv.push_back("--start-rate-kbps");
        argv.push_back(std::to_string(u64(mOptions.startRateKbps)));
    }
    std::printf("\n%s: sending %llu MiB to the receiver on 127.0.0.1:%u ...\n", cipher.c_str(),
                static_cast<unsigned long long>(mOptions.sizeMb), unsigned(port));
    std::fflush(stdout);
    if (!mSender.start(argv, dir + "/send.out", dir + "/send.log")) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), std::strerror(errno));
        return false;
    }
    while (!mSender.reap(0)) {
        if (gInterrupted)
            return false;
        sample(dir + "/progress.json");
        sleepMillis(kSampleMillis);
    }
    const int senderStatus = mSender.status();
    mReceiver.signal(SIGTERM);
    if (!mReceiver.reap(30.0))
        std::fprintf(stderr, "qv_recv did not end within 30 s of SIGTERM\n");
    const std::map<std::string, u64> stats = readStats(dir + "/rw/stats");

    const std::optional<SenderReport> report = readReport(dir + "/status.json");
    if (!report || !WIFEXITED(senderStatus) || WEXITSTATUS(senderStatus) != 0 ||
        report->result != "complete") {
        std::printf("%s: the transfer failed: qv_send %s, result \"%s\" %s\n", cipher.c_str(),
                    describeStatus(senderStatus).c_str(), report ? report->result.c_str() : "?",
                    report ? report->errorMessage.c_str() : "(no status file)");
        std::printf("  qv_send log:\n%s\n  qv_recv log:\n%s\n", tail(dir + "/send.log", 1500).c_str(),
                    tail(dir + "/recv.log", 1500).c_str());
        if (report)
            print(cipher, *report, stats, "not compared");
        return false;
    }
    std::string why;
    const std::string received = findFile(dir + "/dst", "data");
    const std::string verified = received.empty() ? "MISSING at the destination"
                                 : sameContents(mSource + "/data", received, &why)
                                     ? "identical to the source"
                                     : "DIFFERS from the source: " + why;
    print(cipher, *report, stats, verified);
    boost::system::error_code ec;
    fs::remove_all(dir, ec);
    return verified == "identical to the source";
}

void TransferRun::print(const std::string& cipher, const SenderReport& r,
                        const std::map<std::string, u64>& stats,
                        const std::string& verified) const {
    const double whole = r.elapsedSeconds > 0 ? r.ackedBytes() / r.elapsedSeconds : 0;
    std::printf("%s: %s in %.2f s (cipher of the data packets: \"%s\"); received file %s\n",
                cipher.c_str(), r.result.c_str(), r.elapsedSeconds, r.cipher.c_str(),
                verified.c_str());
    const auto rateLine = [this](const char* label, double rate, const char* note) {
        std::printf("  %-15s %7.1f MB/s   %.3f of the ceiling   %.3f of the loopback reference%s\n",
                    label, rate / 1e6, rate / kCeilingBytesPerSecond,
                    mReference > 0 ? rate / mReference : 0, note);
    };
    rateLine("whole run", whole, "");

    // The file data, from the first progress point that shows it: the snapshot behind a point
    // may be a second old, so its counters, not an assumed zero, start each span.
    const Progress end{r.elapsedSeconds, r.ackedBytes(), r.blocksSent, r.blocksRetransmitted,
                       r.bytesSent, r.packetsSent, r.passes};
    if (!mProgress.empty() && end.elapsed > mProgress.front().elapsed + 0.5) {
        const Progress& first = mProgress.front();
        // When the first blocks went out, from the send rate between the first two points.
        double began = first.elapsed;
        if (mProgress.size() >= 2 && mProgress[1].blocksSent > first.blocksSent)
            began = std::max(0.0, first.elapsed - double(first.blocksSent) *
                                                      (mProgress[1].elapsed - first.elapsed) /
                                                      double(mProgress[1].blocksSent - first.blocksSent));
        char label[40];
        char note[96];
        std::snprintf(label, sizeof label, "data %.1f-%.1f s", first.elapsed, end.elapsed);
        std::snprintf(note, sizeof note, "  (the first data block went out at about %.1f s)", began);
        rateLine(label, (end.ackedBytes - first.ackedBytes) / (end.elapsed - first.elapsed), note);
    }

    // The last 10 s: from the newest progress point at least 10 s before the end.
    const Progress* from = nullptr;
    for (const Progress& p : mProgress)
        if (p.elapsed <= end.elapsed - kWindowSeconds)
            from = &p;
    if (from != nullptr) {
        char label[40];
        std::snprintf(label, sizeof label, "last %.1f s", end.elapsed - from->elapsed);
        rateLine(label, (end.ackedBytes - from->ackedBytes) / (end.elapsed - from->elapsed), "");
    } else if (!mProgress.empty()) {
        std::printf("  last 10 s       less than 10 s of data: the figures below cover the data line\n");
    }
    // The datagram and CPU figures cover the last 10 s, or all the data when there is less.
    const Progress* span = from != nullptr ? from : mProgress.empty() ? nullptr : &mProgress.front();
    const double windowStart = span != nullptr ? span->elapsed : end.elapsed;
    if (span != nullptr && end.elapsed > span->elapsed + 0.5 && end.passes > span->passes) {
        const double window = end.elapsed - span->elapsed;
        const u64 passes = end.passes - span->passes;
        std::printf("  sent            %.0f datagrams/s (reference: %.0f/s); %.0f passes/s, "
                    "%.0f KB per pass (the loop's bound: 91/s, 5,243 KB)\n",
                    double(end.packetsSent - span->packetsSent) / window,
                    mReference / kDatagramSize, double(passes) / window,
                    double(end.bytesSent - span->bytesSent) / double(passes) / 1e3);
    }

    const double receiverUser = seconds(mReceiver.usage().ru_utime);
    const double receiverSystem = seconds(mReceiver.usage().ru_stime);
    std::printf("  CPU seconds   sender %.2f (%.2f user, %.2f system)   receiver %.2f (%.2f user, "
                "%.2f system)\n",
                r.cpuUserSeconds + r.cpuSystemSeconds, r.cpuUserSeconds, r.cpuSystemSeconds,
                receiverUser + receiverSystem, receiverUser, receiverSystem);
    // CPU over the same window as the rate, on this program's clock.
    const CpuSnapshot* first = nullptr;
    const CpuSnapshot* last = nullptr;
    for (const CpuSnapshot& s : mCpu) {
        if (first == nullptr && s.time >= windowStart + mElapsedOffset)
            first = &s;
        if (s.time <= end.elapsed + mElapsedOffset)
            last = &s;
    }
    if (first != nullptr && last != nullptr && last->time - first->time > 0.5) {
        const double window = last->time - first->time;
        const auto sender = cpuByName(first->sender, last->sender);
        const auto receiver = cpuByName(first->receiver, last->receiver);
        std::printf("  cores (%4.1f s)  sender %.2f: %s\n", window, total(sender) / window,
                    busiest(sender, window).c_str());
        std::printf("                  receiver %.2f: %s\n", total(receiver) / window,
                    busiest(receiver, window).c_str());
    }
    const double retransmitted =
        r.blocksSent ? 100.0 * double(r.blocksRetransmitted) / double(r.blocksSent) : 0;
    std::printf("  retransmitted %.3f %% of the blocks sent (%llu of %llu)\n", retransmitted,
                static_cast<unsigned long long>(r.blocksRetransmitted),
                static_cast<unsigned long long>(r.blocksSent));
    const auto read = stats.find("datagrams");
    if (read != stats.end() && r.packetsSent > 0) {
        const double unread = r.packetsSent > read->second ? double(r.packetsSent - read->second) : 0;
        std::printf("  datagrams     %llu sent (%.0f bytes on average), %llu read by the receiver "
                    "(%.3f %% not read)\n",
                    static_cast<unsigned long long>(r.packetsSent),
                    double(r.bytesSent) / double(r.packetsSent),
                    static_cast<unsigned long long>(read->second),
                    100.0 * unread / double(r.packetsSent));
    }
    std::string counters;
    for (const auto& [name, value] : stats)
        if (value != 0 && name.rfind("net.", 0) == 0)
            counters += " " + name + "=" + std::to_string(value);
    for (const char* name : {"receiveErrors", "errorPacketsSent", "sessionsPreempted"}) {
        const auto it = stats.find(name);
        if (it != stats.end() && it->second != 0)
            counters += std::string(" ") + name + "=" + std::to_string(it->second);
    }
    if (!counters.empty())
        std::printf("  receiver counters:%s\n", counters.c_str());
    if (mOptions.timeline)
        printTimeline(end);
}

// One line per second of the data phase: what was acknowledged, what went out, and the
// retransmitted share of the blocks sent in that second.
void TransferRun::printTimeline(const Progress& end) const {
    std::vector<Progress> points = mProgress;
    points.push_back(end);
    std::printf("  %7s %10s %10s %8s\n", "at s", "acked MB/s", "sent MB/s", "retrans");
    size_t from = 0;
    for (size_t i = 1; i < points.size(); ++i) {
        const Progress& a = points[from];
        const Progress& b = points[i];
        const double dt = b.elapsed - a.elapsed;
        if (dt < 0.95 && i + 1 < points.size())
            continue;
        const u64 blocks = b.blocksSent - a.blocksSent;
        std::printf("  %7.1f %10.1f %10.1f %7.2f%%\n", b.elapsed,
                    (b.ackedBytes - a.ackedBytes) / dt / 1e6,
                    double(b.bytesSent - a.bytesSent) / dt / 1e6,
                    blocks ? 100.0 * double(b.blocksRetransmitted - a.blocksRetransmitted) /
                                 double(blocks)
                           : 0.0);
        from = i;
    }
}

// --- The command line. --------------------------------------------------------------------------

int usage(const std::string& text) {
    std::fprintf(stderr,
                 "transfer_loopback: %s\nusage: transfer_loopback [--size-mb N] "
                 "[--cipher none|aes128gcm|both] [--build-dir DIR] [--start-rate-kbps N] "
                 "[--timeline 0|1]\n",
                 text.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    o.buildDir = defaultBuildDir();
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return usage("missing value of " + option);
        const std::string value = argv[++i];
        double n = 0;
        if (option == "--size-mb" && parseNumber(value, &n) && n >= 1 && n == double(u64(n))) {
            o.sizeMb = u64(n);
        } else if (option == "--cipher" && (value == "none" || value == "aes128gcm")) {
            o.ciphers = {value};
        } else if (option == "--cipher" && value == "both") {
            o.ciphers = {"none", "aes128gcm"};
        } else if (option == "--timeline" && (value == "0" || value == "1")) {
            o.timeline = value == "1";
        } else if (option == "--build-dir") {
            o.buildDir = value;
        } else if (option == "--start-rate-kbps" && parseNumber(value, &n)) {
            o.startRateKbps = n;
        } else {
            return usage("bad option " + option + " " + value);
        }
    }
    for (const char* tool : {"qv_recv", "qv_send"}) {
        const std::string path = o.buildDir + "/tests/tools/" + tool;
        if (::access(path.c_str(), X_OK) != 0)
            return usage(path + " is missing (build the qv_recv and qv_send targets, or name the "
                                "tree with --build-dir)");
    }

    Account account;
    std::string accountError;
    if (!receiverAccount(&account, &accountError))
        return usage(accountError);

    installInterruptHandlers();

    const u64 bytes = o.sizeMb << 20;
    std::printf("transfer_loopback: %llu MiB, tmpfs to tmpfs on 127.0.0.1; load average at start "
                "%s (%ld CPUs)\n",
                static_cast<unsigned long long>(o.sizeMb), loadText().c_str(),
                sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("sender start rate: %s; receiver runs as %s\n",
                o.startRateKbps > 0 ? (std::to_string(u64(o.startRateKbps)) + " kbit/s").c_str()
                                    : "the engine's own",
                account.name.c_str());

    Scratch scratch;
    struct statvfs vfs {};
    if (!scratch.make("qv-transfer-loopback") || ::statvfs(scratch.path().c_str(), &vfs) != 0) {
        std::fprintf(stderr, "cannot make a directory under /dev/shm: %s\n", std::strerror(errno));
        return 1;
    }
    // The source and one received copy at a time, with room to spare.
    if (double(vfs.f_bavail) * double(vfs.f_frsize) < 2.1 * double(bytes)) {
        std::fprintf(stderr, "/dev/shm has %.0f MiB free; the run needs %.0f MiB\n",
                     double(vfs.f_bavail) * double(vfs.f_frsize) / 1048576.0, 2.1 * double(o.sizeMb));
        return 1;
    }
    const std::string source = scratch.path() + "/src";
    if (!fs::create_directory(source) || ::chmod(source.c_str(), 0755) != 0 ||
        !writeSource(source + "/data", bytes)) {
        std::fprintf(stderr, "cannot write the source file: %s\n", std::strerror(errno));
        return 1;
    }

    const std::optional<LoopbackRate> loopback = measureLoopback();
    const double reference = loopback ? loopback->readBytesPerSecond : 0;
    if (loopback)
        std::printf("loopback reference: 1,200-byte datagrams, one send(2) each: %.1f MB/s "
                    "sent, %.1f MB/s read by the drain (the reference)\n",
                    loopback->sentBytesPerSecond / 1e6, reference / 1e6);
    else
        std::printf("loopback reference: no socket pair on 127.0.0.1 (%s)\n", std::strerror(errno));
    std::printf("send loop ceiling: 5 MiB per 11 ms pass = %.1f MB/s\n", kCeilingBytesPerSecond / 1e6);

    bool allOk = true;
    for (const std::string& cipher : o.ciphers) {
        if (gInterrupted)
            break;
        TransferRun run(o, account, scratch.path(), source, reference);
        allOk = run.run(cipher) && allOk;
        if (!gInterrupted)
            std::printf("  load average after the run: %s\n", loadText().c_str());
        std::fflush(stdout);
    }
    if (gInterrupted) {
        std::printf("interrupted\n");
        return 130;
    }
    return allOk ? 0 : 1;
}

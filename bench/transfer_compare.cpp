// One file over one connection on 127.0.0.1, tmpfs to tmpfs, through qv_send and qv_recv beside
// the tools people would use instead, all in the same run so that the load is shared:
//   ours     plain and AES-128-GCM with the connection rate at its maximum from the start; both
//            again with the rate controller off, so the data path alone sets the pace; then
//            plain from the engine's own start rate (the controller's ramp from 1.25 MB/s);
//   scp      -c aes128-gcm@openssh.com, to an sshd of this program's own;
//   rsync    over ssh with the same cipher, to another such sshd;
//   iperf3   -u -b 0 -l 1200 of the same number of bytes: UDP with nothing on top, what the
//            receiving side read;
//   proxy    ours (plain, maximum rate) through udp_impair at 0 % drop, 1 % drop, and 1 % drop
//            with 20 ms delay each way.
//
//   transfer_compare [--size-mb N] [--build-dir DIR] [--start-rate-kbps N] [--seed N]
//
// --size-mb: the file, in MiB (default 4096), pseudo-random so nothing compresses it.
// --build-dir: the build tree holding tests/tools/qv_recv, qv_send and udp_impair (default: the
// tree this program was built in). --start-rate-kbps: the start rate of the runs "at the
// maximum" (default: the connection's maximum, 20,000,000 kbit/s). --seed: udp_impair's
// (default 1).
//
// Printed per run: goodput (10^6 bytes of file per second over the whole run). For ours also:
// the steady goodput, over the middle half of the file (what the connection moves once it
// runs, and what the judgement uses); the data phase, from the first file block sent to the
// last one acknowledged; and the time the transfer took after that. The whole run adds the
// set-up before the first block, a few seconds whatever the size. Then CPU seconds per GB
// (10^9 bytes of file) and cores of each side, and for ours the retransmitted bytes, the
// socket buffers the harness reports and the allocation counts of
// qv_send (both "n/a" when absent). CPU: ours from qv_send's report and wait4 of qv_recv; the
// others from wait4 of the clients and of the servers (an sshd is ended only after it reaped
// its sessions, so their usage is in its own). Every copy is compared with the source. Through
// the proxy: the retransmitted bytes beside the dropped ones (datagrams dropped towards the
// receiver times their mean size), both on the wire. Then the ratios of ours to the others,
// and on a machine of 4 or more cores the judgement, PASS or FAIL per line. The load average
// is printed at the start and after each run: absolute figures move 2x with it.
//
// As root, qv_recv runs as "nobody" through setpriv (as in transfer_loopback), and sshd runs as
// root for its privilege separation; otherwise everything runs as this account, sshd on its
// unprivileged port. Everything lives in one directory under /dev/shm, removed at the end, also
// after a failure or Ctrl-C; the children run in their own process groups and are ended by
// PID. Exit code 0 when every run completed with an identical copy and nothing judged FAIL.
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/jsonreader.h"
#include "arch/types.h"
#include "transfer_support.h"

namespace {

namespace fs = boost::filesystem;
using namespace qvbench;

// The fast runs start at the connection's maximum rate (the rate controller's ceiling,
// 2.5 GB/s), so that the send loop's pass budget alone bounds them, as it bounds a connection
// that has climbed; qv_send takes kbit/s.
constexpr double kMaxStartRateKbps = 2.5e9 * 8.0 / 1000.0;
constexpr int kSampleMillis = 50;
constexpr const char* kSshCipher = "aes128-gcm@openssh.com";
constexpr u32 kIperfDatagram = 1200;

// The judgement.
constexpr double kPlainMinBytesPerSecond = 430e6;
constexpr double kAesMinShareOfPlain = 0.85;
constexpr double kMaxCoresPerSide = 1.0;
// None per datagram: what remains follows the receiver's 1 MiB cache lines (some twelve per
// line, about 0.012 per datagram), the send passes and the acks.
constexpr double kMaxAllocationsPerDatagram = 0.05;
constexpr double kMaxRetransmittedPerDropped = 1.5;
constexpr long kMinCoresToJudge = 4;

struct Options {
    u64 sizeMb = 4096;
    std::string buildDir;
    double startRateKbps = kMaxStartRateKbps;
    u64 seed = 1;
};

// What the proxy counted in one direction ("up": towards the receiver).
struct ProxyDirection {
    u64 sent = 0;
    u64 dropped = 0;
    std::string rate;  // its final "rate" line, when it prints one
};

struct Figures {
    std::string name;
    bool ran = false;
    bool identical = false;
    std::string note;  // why it did not run, or how the copy compares
    double fileBytes = 0;
    double seconds = 0;
    double dataBytesPerSecond = 0;  // ours: first data block sent to last one acknowledged
    double completionSeconds = -1;  // ours: from the last block acknowledged to the end
    double steadyBytesPerSecond = 0;  // ours: acknowledged from a quarter to three quarters
    double senderCpu = -1;
    double receiverCpu = -1;
    double retransmittedBytes = -1;  // on the wire
    double meanDatagramBytes = 0;
    std::string buffers = "n/a";
    std::string senderAllocations = "n/a";
    std::string receiverAllocations = "n/a";
    std::optional<double> senderAllocationsPerDatagram;  // when measured
    std::optional<double> receiverAllocationsPerDatagram;
    bool proxied = false;
    ProxyDirection up, down;

    double goodput() const { return seconds > 0 ? fileBytes / seconds : 0; }
    // The data path's figure: the set-up before the first block (manifest exchange, file
    // creation, a few seconds whatever the size) left out when it was measured.
    double dataGoodput() const { return dataBytesPerSecond > 0 ? dataBytesPerSecond : goodput(); }
    // What the connection moves once it runs: the middle half of the file.
    double steadyGoodput() const {
        return steadyBytesPerSecond > 0 ? steadyBytesPerSecond : dataGoodput();
    }
    double droppedBytes() const { return double(up.dropped) * meanDatagramBytes; }
};

struct Context {
    Options options;
    Account account;      // qv_recv's
    std::string userName;  // this process's: the ssh logon
    std::string scratch;
    std::string source;  // the directory holding "data"
    u64 fileBytes = 0;
};

// A new directory in the scratch one, handed to the receiving account when it is another.
bool makeDir(const Context& c, const std::string& path, bool forReceiver) {
    boost::system::error_code ec;
    fs::create_directories(path, ec);
    if (ec || ::chmod(path.c_str(), 0755) != 0) {
        std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), ec ? ec.message().c_str()
                                                                          : std::strerror(errno));
        return false;
    }
    if (forReceiver && c.account.switchTo &&
        ::chown(path.c_str(), c.account.uid, c.account.gid) != 0) {
        std::fprintf(stderr, "cannot hand %s to %s: %s\n", path.c_str(), c.account.name.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

// Compares the copy with the source, then removes the run's directory so that only one copy
// at a time takes room on tmpfs.
void verifyAndClean(const Context& c, const std::string& dir, const std::string& received,
                    Figures* f) {
    std::string why;
    if (received.empty())
        f->note = "copy MISSING at the destination";
    else if (sameContents(c.source + "/data", received, &why)) {
        f->identical = true;
        f->note = "copy identical";
    } else
        f->note = "copy DIFFERS: " + why;
    boost::system::error_code ec;
    fs::remove_all(dir, ec);
}

// --- Ours. --------------------------------------------------------------------------------------

struct ProxySettings {
    double dropPercent = 0;
    u32 delayMillis = 0;
};

// "up sent=N dropped=N ..." or "up rate datagrams_per_s=N mbytes_per_s=X".
void parseProxyLine(const std::string& line, Figures* f) {
    std::istringstream words(line);
    std::string dir;
    if (!(words >> dir) || (dir != "up" && dir != "down"))
        return;
    ProxyDirection& d = dir == "up" ? f->up : f->down;
    if (line.find(" rate ") != std::string::npos) {
        d.rate = line.substr(line.find(" rate ") + 6);
        return;
    }
    std::string word;
    while (words >> word) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos)
            continue;
        const u64 v = std::strtoull(word.c_str() + eq + 1, nullptr, 10);
        if (word.compare(0, eq, "sent") == 0)
            d.sent = v;
        else if (word.compare(0, eq, "dropped") == 0)
            d.dropped = v;
    }
}

// "-1" is a window the counting process did not see whole.
std::string allocationText(double perDatagram, const std::optional<double>& allocations,
                           const std::optional<double>& datagrams) {
    if (perDatagram < 0)
        return "not measured (no steady window)";
    return number(perDatagram, "%.4f") + " per datagram (" +
           (allocations ? number(*allocations, "%.0f") : "?") + " in " +
           (datagrams ? number(*datagrams, "%.0f") : "?") + " datagrams of the steady state)";
}

// qv_recv's ratio comes after "end", as a decimal.
std::optional<double> receiverAllocationsPerDatagram(const std::string& statsPath) {
    std::ifstream in(statsPath);
    std::string line;
    bool afterEnd = false;
    while (std::getline(in, line)) {
        if (line == "end") {
            afterEnd = true;
        } else if (afterEnd && line.rfind("allocationsPerDatagram ", 0) == 0) {
            return std::strtod(line.c_str() + 23, nullptr);
        }
    }
    return std::nullopt;
}

class OurRun {
public:
    OurRun(const Context& c, Figures* f) : mC(c), mF(f) {}

    // Prints its progress problems; the figures say the rest.
    void run(const std::string& cipher, double startRateKbps, const ProxySettings* proxy,
             bool rateControl = true);

private:
    bool startReceiver(const std::string& dir, const std::string& cipher, u16* port);
    bool startProxy(const std::string& dir, u16 receiverPort, const ProxySettings& proxy,
                    u16* port);
    void stopProxy();
    void sample(const std::string& progressPath);

    const Context& mC;
    Figures* mF;
    Child mReceiver;
    Child mSender;
    Child mProxy;
    std::optional<std::pair<double, double>> mFirstData;  // elapsed s, acked bytes
    std::optional<double> mAllAcked;                       // elapsed s
    // Where a quarter and three quarters of the file had been acknowledged: the first report
    // showing each (elapsed s, acked bytes). Acks come once a second, qv_send reports every
    // 100 ms and this reads every 50 ms, so each point lags its ack by 150 ms at most.
    std::optional<std::pair<double, double>> mQuarter, mThreeQuarters;
};

bool OurRun::startReceiver(const std::string& dir, const std::string& cipher, u16* port) {
    std::vector<std::string> argv = runAs(mC.account);
    for (const std::string& a : {mC.options.buildDir + "/tests/tools/qv_recv",
                                 std::string("--state-dir"), dir + "/state",
                                 std::string("--stats-file"), dir + "/rw/stats"})
        argv.push_back(a);
    if (cipher != "none")
        argv.push_back("--encrypt");
    if (!mReceiver.start(argv, "", dir + "/recv.log")) {
        mF->note = "cannot start qv_recv: " + std::string(std::strerror(errno));
        return false;
    }
    *port = 0;
    for (;;) {
        const std::optional<std::string> line = mReceiver.readLine(15.0);
        if (!line) {
            mF->note = "qv_recv did not get ready: " + tail(dir + "/recv.log", 600);
            return false;
        }
        if (line->rfind("port ", 0) == 0 && *port == 0)
            *port = u16(std::atoi(line->c_str() + 5));
        if (*line == "ready")
            return *port != 0;
    }
}

bool OurRun::startProxy(const std::string& dir, u16 receiverPort, const ProxySettings& proxy,
                        u16* port) {
    std::vector<std::string> argv = {mC.options.buildDir + "/tests/tools/udp_impair",
                                     "127.0.0.1:0",
                                     "127.0.0.1:" + std::to_string(receiverPort),
                                     "--seed",
                                     std::to_string(mC.options.seed),
                                     "--drop",
                                     number(proxy.dropPercent, "%g"),
                                     "--stats-file",
                                     dir + "/impair.stats"};
    if (proxy.delayMillis > 0) {
        argv.push_back("--delay");
        argv.push_back(std::to_string(proxy.delayMillis));
    }
    if (!mProxy.start(argv, "", dir + "/impair.log")) {
        mF->note = "cannot start udp_impair: " + std::string(std::strerror(errno));
        return false;
    }
    const std::optional<std::string> line = mProxy.readLine(10.0);
    if (!line || line->rfind("port ", 0) != 0) {
        (void)mProxy.reap(2.0);
        mF->note = "udp_impair did not start (" + tail(dir + "/impair.log", 300) + ")";
        return false;
    }
    *port = u16(std::atoi(line->c_str() + 5));
    return *port != 0;
}

// Its counters come last on its standard output, after the held datagrams went out.
void OurRun::stopProxy() {
    mProxy.signal(SIGTERM);
    while (const std::optional<std::string> line = mProxy.readLine(10.0))
        parseProxyLine(*line, mF);
    mProxy.end();
}

// The data phase ends with the last file block acknowledged: what follows (the completion
// manifest, the final exchange) is a fixed cost per transfer, like the set-up before it, and
// the whole-run figure carries both.
void OurRun::sample(const std::string& progressPath) {
    if (mAllAcked)
        return;
    const std::optional<SenderReport> r = readReport(progressPath);
    // The manifest goes first, under its own totals.
    if (!r || r->totalBytes != mC.fileBytes || r->blocksSent == 0)
        return;
    if (!mFirstData)
        mFirstData = std::make_pair(r->elapsedSeconds, r->ackedBytes());
    const double acked = r->ackedBytes();
    if (!mQuarter && acked >= 0.25 * double(mC.fileBytes))
        mQuarter = std::make_pair(r->elapsedSeconds, acked);
    if (!mThreeQuarters && acked >= 0.75 * double(mC.fileBytes))
        mThreeQuarters = std::make_pair(r->elapsedSeconds, acked);
    if (r->totalBlocks > 0 && r->blocksAcked >= r->totalBlocks)
        mAllAcked = r->elapsedSeconds;
}

void OurRun::run(const std::string& cipher, double startRateKbps, const ProxySettings* proxy,
                 bool rateControl) {
    mF->ran = true;
    mF->proxied = proxy != nullptr;
    const std::string dir = mC.scratch + "/ours";
    if (!makeDir(mC, dir, false) || !makeDir(mC, dir + "/state", true) ||
        !makeDir(mC, dir + "/dst", true) || !makeDir(mC, dir + "/rw", true)) {
        mF->note = "cannot prepare its directories";
        return;
    }
    u16 port = 0;
    if (!startReceiver(dir, cipher, &port))
        return;
    if (proxy != nullptr && !startProxy(dir, port, *proxy, &port))
        return;
    std::vector<std::string> argv = {
        mC.options.buildDir + "/tests/tools/qv_send", "--to", "127.0.0.1:" + std::to_string(port),
        "--source", mC.source, "--dest", dir + "/dst", "--user", mC.account.name, "--cipher",
        cipher, "--timeout-seconds", std::to_string(std::max<u64>(900, mC.options.sizeMb / 2)),
        "--status-file", dir + "/status.json", "--progress-file", dir + "/progress.json"};
    if (startRateKbps > 0) {
        argv.push_back("--start-rate-kbps");
        argv.push_back(std::to_string(u64(startRateKbps)));
    }
    if (!rateControl)
        argv.push_back("--no-rate-control");
    if (!mSender.start(argv, dir + "/send.out", dir + "/send.log")) {
        mF->note = "cannot start qv_send: " + std::string(std::strerror(errno));
        return;
    }
    while (!mSender.reap(0)) {
        if (gInterrupted)
            return;
        sample(dir + "/progress.json");
        sleepMillis(kSampleMillis);
    }
    const int senderStatus = mSender.status();
    if (proxy != nullptr)
        stopProxy();
    mReceiver.signal(SIGTERM);
    if (!mReceiver.reap(30.0))
        std::fprintf(stderr, "qv_recv did not end within 30 s of SIGTERM\n");
    mF->receiverCpu = mReceiver.cpuSeconds();
    const std::map<std::string, u64> stats = readStats(dir + "/rw/stats");
    const std::optional<SenderReport> r = readReport(dir + "/status.json");
    if (!r || !WIFEXITED(senderStatus) || WEXITSTATUS(senderStatus) != 0 ||
        r->result != "complete") {
        mF->note = "the transfer FAILED: qv_send " + describeStatus(senderStatus) + ", result \"" +
                   (r ? r->result + "\" " + r->errorMessage : "?\" (no status file)") +
                   "\n  qv_send log: " + tail(dir + "/send.log", 800) +
                   "\n  qv_recv log: " + tail(dir + "/recv.log", 800);
        boost::system::error_code ec;
        fs::remove_all(dir, ec);
        return;
    }
    mF->fileBytes = double(mC.fileBytes);
    mF->seconds = r->elapsedSeconds;
    // A first point too near the end says nothing about the data phase.
    const double dataEnd = mAllAcked ? std::min(*mAllAcked, r->elapsedSeconds) : r->elapsedSeconds;
    if (mFirstData && dataEnd > mFirstData->first + 1.0 &&
        mFirstData->second < 0.5 * double(mC.fileBytes)) {
        mF->dataBytesPerSecond =
            (double(mC.fileBytes) - mFirstData->second) / (dataEnd - mFirstData->first);
        mF->completionSeconds = r->elapsedSeconds - dataEnd;
    }
    // Under two seconds apart, one ack's lag would be too large a share.
    if (mQuarter && mThreeQuarters && mThreeQuarters->first >= mQuarter->first + 2.0)
        mF->steadyBytesPerSecond = (mThreeQuarters->second - mQuarter->second) /
                                   (mThreeQuarters->first - mQuarter->first);
    mF->senderCpu = r->cpuUserSeconds + r->cpuSystemSeconds;
    if (r->blocksSent > 0)
        mF->retransmittedBytes =
            double(r->blocksRetransmitted) * double(r->bytesSent) / double(r->blocksSent);
    if (r->packetsSent > 0)
        mF->meanDatagramBytes = double(r->bytesSent) / double(r->packetsSent);
    std::string buffers;
    for (const auto& [name, value] : r->buffers)
        buffers += " sender " + name + "=" + number(value, "%.0f");
    for (const auto& [name, value] : stats)
        if (name.find("uffer") != std::string::npos)
            buffers += " receiver " + name + "=" + std::to_string(value);
    if (!buffers.empty())
        mF->buffers = buffers.substr(1);
    if (r->allocationsPerDatagram) {
        mF->senderAllocations = allocationText(*r->allocationsPerDatagram, r->allocationsSteady,
                                               r->datagramsSteady);
        if (*r->allocationsPerDatagram >= 0)
            mF->senderAllocationsPerDatagram = r->allocationsPerDatagram;
    }
    const std::optional<double> received = receiverAllocationsPerDatagram(dir + "/rw/stats");
    if (received) {
        const auto count = [&](const char* name) -> std::optional<double> {
            const auto it = stats.find(name);
            return it != stats.end() ? std::optional<double>(double(it->second)) : std::nullopt;
        };
        mF->receiverAllocations =
            allocationText(*received, count("allocationsSteady"), count("datagramsSteady"));
        if (*received >= 0)
            mF->receiverAllocationsPerDatagram = received;
    }
    verifyAndClean(mC, dir, findFile(dir + "/dst", "data"), mF);
}

// --- Over ssh. ----------------------------------------------------------------------------------

// scp or rsync of the source file to a fresh sshd.
void runOverSsh(const Context& c, const SshKeys& keys, const std::string& tool, Figures* f) {
    f->ran = true;
    const std::string dir = c.scratch + "/" + tool;
    if (!makeDir(c, dir, false) || !makeDir(c, dir + "/dst", false)) {
        f->note = "cannot prepare its directories";
        return;
    }
    SshServer server;
    if (!server.start(keys, dir, c.userName)) {
        f->note = "sshd did not start: " + server.log();
        return;
    }
    std::vector<std::string> ssh = server.clientOptions(keys, dir, kSshCipher);
    const std::string target = c.userName + "@127.0.0.1:" + dir + "/dst/";
    std::vector<std::string> argv;
    if (tool == "scp") {
        argv = {onPath("scp"), "-q", "-P", std::to_string(server.port())};
        argv.insert(argv.end(), ssh.begin(), ssh.end());
    } else {
        std::string remoteShell = onPath("ssh") + " -p " + std::to_string(server.port());
        for (const std::string& o : ssh)
            remoteShell += " " + o;
        argv = {onPath("rsync"), "-a", "-e", remoteShell};
    }
    argv.push_back(c.source + "/data");
    argv.push_back(target);
    Child client;
    const double began = monotonicSeconds();
    if (!client.start(argv, dir + "/client.out", dir + "/client.log")) {
        f->note = "cannot start " + tool + ": " + std::strerror(errno);
        return;
    }
    while (!client.reap(0.05))
        if (gInterrupted)
            return;
    f->seconds = monotonicSeconds() - began;
    f->senderCpu = client.cpuSeconds();
    f->receiverCpu = server.stop();
    if (!WIFEXITED(client.status()) || WEXITSTATUS(client.status()) != 0) {
        f->note = tool + " FAILED: " + describeStatus(client.status()) + ": " +
                  tail(dir + "/client.log", 600) + " sshd: " + server.log();
        boost::system::error_code ec;
        fs::remove_all(dir, ec);
        return;
    }
    f->fileBytes = double(c.fileBytes);
    verifyAndClean(c, dir, dir + "/dst/data", f);
}

// --- iperf3. ------------------------------------------------------------------------------------

// UDP as fast as one socket sends: the bytes the server read, over the receiving time.
void runIperf(const Context& c, const std::string& iperf, Figures* f) {
    f->ran = true;
    const std::string dir = c.scratch + "/iperf3";
    if (!makeDir(c, dir, false)) {
        f->note = "cannot prepare its directory";
        return;
    }
    Child server;
    u16 port = 0;
    for (int attempt = 0; attempt < 3 && port == 0 && !gInterrupted; ++attempt) {
        const u16 candidate = freeTcpPort();
        if (candidate == 0 ||
            !server.start({iperf, "-s", "-1", "-B", "127.0.0.1", "-p", std::to_string(candidate),
                           "-J"},
                          dir + "/server.json", dir + "/server.log"))
            break;
        if (awaitListening(server, candidate, 10.0))
            port = candidate;
        else
            server.end();
    }
    if (port == 0) {
        f->note = "iperf3 -s did not start: " + tail(dir + "/server.log", 400);
        return;
    }
    Child client;
    if (!client.start({iperf, "-c", "127.0.0.1", "-p", std::to_string(port), "-u", "-b", "0",
                       "-l", std::to_string(kIperfDatagram), "-n", std::to_string(c.fileBytes),
                       "-J"},
                      dir + "/client.json", dir + "/client.log")) {
        f->note = "cannot start iperf3: " + std::string(std::strerror(errno));
        return;
    }
    while (!client.reap(0.05))
        if (gInterrupted)
            return;
    if (!server.reap(10.0))
        server.end();
    f->senderCpu = client.cpuSeconds();
    f->receiverCpu = server.cpuSeconds();
    w4::JsonReader reader(false);
    const w4::JsonNode* received = nullptr;
    if (reader.parse(readAll(dir + "/client.json"), 0))
        received = reader.root().findPath("end/sum_received");
    double bytes = 0;
    double seconds = 0;
    if (!WIFEXITED(client.status()) || WEXITSTATUS(client.status()) != 0 || received == nullptr ||
        !received->get("bytes", bytes) || !received->get("seconds", seconds)) {
        f->note = "iperf3 FAILED: " + describeStatus(client.status()) + ": " +
                  tail(dir + "/client.json", 400);
        return;
    }
    double lost = 0;
    received->get("lost_percent", lost);
    f->fileBytes = bytes;
    f->seconds = seconds;
    f->identical = true;  // nothing to compare: a figure, not a copy
    f->note = number(lost, "%.2f") + " % of the datagrams lost";
    boost::system::error_code ec;
    fs::remove_all(dir, ec);
}

// --- Output. ------------------------------------------------------------------------------------

std::string perGb(double cpu, double bytes) {
    return cpu >= 0 && bytes > 0 ? number(cpu / (bytes / 1e9), "%.2f") : std::string("n/a");
}

std::string cores(double cpu, double seconds) {
    return cpu >= 0 && seconds > 0 ? number(cpu / seconds, "%.2f") : std::string("n/a");
}

void printRun(const Figures& f) {
    if (!f.ran) {
        std::printf("%s: not run: %s\n", f.name.c_str(), f.note.c_str());
        return;
    }
    if (f.seconds <= 0 || f.fileBytes <= 0) {
        std::printf("%s: %s\n", f.name.c_str(), f.note.empty() ? "interrupted" : f.note.c_str());
        std::printf("  load average after the run: %s\n", loadText().c_str());
        return;
    }
    std::printf("%s: %.1f MB/s over %.2f s", f.name.c_str(), f.goodput() / 1e6, f.seconds);
    if (f.dataBytesPerSecond > 0)
        std::printf(" (steady %.1f MB/s; data alone %.1f MB/s, then %.2f s to complete)",
                    f.steadyGoodput() / 1e6, f.dataBytesPerSecond / 1e6, f.completionSeconds);
    std::printf("; %s\n", f.note.c_str());
    std::printf("  CPU s per GB  sender %s  receiver %s   (cores: sender %s, receiver %s)\n",
                perGb(f.senderCpu, f.fileBytes).c_str(), perGb(f.receiverCpu, f.fileBytes).c_str(),
                cores(f.senderCpu, f.seconds).c_str(), cores(f.receiverCpu, f.seconds).c_str());
    if (f.retransmittedBytes >= 0) {
        std::printf("  retransmitted %.0f bytes (%.3f %% of the file)\n", f.retransmittedBytes,
                    100.0 * f.retransmittedBytes / f.fileBytes);
        std::printf("  socket buffers %s\n", f.buffers.c_str());
        std::printf("  allocations   sender %s\n", f.senderAllocations.c_str());
        std::printf("                receiver %s\n", f.receiverAllocations.c_str());
    }
    if (f.proxied) {
        std::printf("  proxy         up: %llu sent, %llu dropped; down: %llu sent, %llu dropped\n",
                    static_cast<unsigned long long>(f.up.sent),
                    static_cast<unsigned long long>(f.up.dropped),
                    static_cast<unsigned long long>(f.down.sent),
                    static_cast<unsigned long long>(f.down.dropped));
        const double dropped = f.droppedBytes();
        std::printf("  dropped       %.0f bytes (%llu datagrams x %.0f bytes); retransmitted/"
                    "dropped %s\n",
                    dropped, static_cast<unsigned long long>(f.up.dropped), f.meanDatagramBytes,
                    dropped > 0 ? number(f.retransmittedBytes / dropped, "%.2f").c_str() : "n/a");
        for (const ProxyDirection* d : {&f.up, &f.down})
            if (!d->rate.empty())
                std::printf("  proxy %-4s    rate %s\n", d == &f.up ? "up" : "down",
                            d->rate.c_str());
    }
    std::printf("  load average after the run: %s\n", loadText().c_str());
}

bool usable(const Figures& f) { return f.ran && f.identical && f.seconds > 0 && f.fileBytes > 0; }

void printRatio(const Figures& ours, const Figures& other) {
    if (!usable(ours) || !usable(other)) {
        std::printf("  %-22s n/a\n", ("ours/" + other.name).c_str());
        return;
    }
    const auto relative = [&](double ourCpu, double theirCpu) {
        return theirCpu > 0 ? number((ourCpu / ours.fileBytes) / (theirCpu / other.fileBytes),
                                     "%.2f")
                            : std::string("n/a");
    };
    std::printf("  %-22s goodput %.2f   CPU per GB: sender %s, receiver %s\n",
                ("ours/" + other.name).c_str(), ours.goodput() / other.goodput(),
                relative(ours.senderCpu, other.senderCpu).c_str(),
                relative(ours.receiverCpu, other.receiverCpu).c_str());
}

bool judgeAll(const Figures& plain, const Figures& aes, const Figures& lossy) {
    bool ok = true;
    const auto known = [](const Figures& f) { return usable(f) ? std::optional<bool>(true) : std::nullopt; };
    ok &= judge("plain steady goodput >= 430 MB/s",
                known(plain) ? std::optional<bool>(plain.steadyGoodput() >= kPlainMinBytesPerSecond)
                             : std::nullopt,
                usable(plain) ? number(plain.steadyGoodput() / 1e6, "%.1f MB/s") : "no run");
    ok &= judge("AES-128-GCM >= 0.85x plain (steady)",
                known(plain) && known(aes)
                    ? std::optional<bool>(aes.steadyGoodput() >=
                                          kAesMinShareOfPlain * plain.steadyGoodput())
                    : std::nullopt,
                usable(plain) && usable(aes)
                    ? number(aes.steadyGoodput() / plain.steadyGoodput(), "%.2fx")
                    : "no run");
    for (const Figures* f : {&plain, &aes}) {
        const bool have = usable(*f);
        const double s = have ? f->senderCpu / f->seconds : 0;
        const double r = have ? f->receiverCpu / f->seconds : 0;
        ok &= judge(f->name + ": each side <= 1 core",
                    have ? std::optional<bool>(s <= kMaxCoresPerSide && r <= kMaxCoresPerSide)
                         : std::nullopt,
                    have ? "sender " + number(s, "%.2f") + ", receiver " + number(r, "%.2f")
                         : "no run");
    }
    std::optional<bool> allocationsOk;
    std::string allocations;
    for (const Figures* f : {&plain, &aes})
        for (const auto& [side, v] : {std::pair{"sender", &f->senderAllocationsPerDatagram},
                                      std::pair{"receiver", &f->receiverAllocationsPerDatagram}}) {
            if (!*v)
                continue;
            allocationsOk = allocationsOk.value_or(true) && **v <= kMaxAllocationsPerDatagram;
            allocations += (allocations.empty() ? "" : ", ") + f->name + " " + side + " " +
                           number(**v, "%.4f");
        }
    ok &= judge("no allocation per datagram (<= 0.05 on average)", allocationsOk,
                allocations.empty() ? "n/a (not reported or not measured)" : allocations);
    const double dropped = lossy.droppedBytes();
    const bool lossyHave = lossy.ran && lossy.seconds > 0 && dropped > 0;
    ok &= judge("1 % drop: identical, retransmitted <= 1.5x dropped",
                lossyHave ? std::optional<bool>(lossy.identical && lossy.retransmittedBytes <=
                                                                       kMaxRetransmittedPerDropped *
                                                                           dropped)
                          : std::nullopt,
                lossyHave ? (lossy.identical ? "identical, " : "NOT identical, ") +
                                number(lossy.retransmittedBytes / dropped, "%.2fx")
                          : "no run");
    return ok;
}

int usage(const std::string& text) {
    std::fprintf(stderr,
                 "transfer_compare: %s\nusage: transfer_compare [--size-mb N] [--build-dir DIR] "
                 "[--start-rate-kbps N] [--seed N]\n",
                 text.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Context c;
    Options& o = c.options;
    o.buildDir = defaultBuildDir();
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return usage("missing value of " + option);
        const std::string value = argv[++i];
        double n = 0;
        if (option == "--size-mb" && parseNumber(value, &n) && n >= 1 && n == double(u64(n)))
            o.sizeMb = u64(n);
        else if (option == "--build-dir")
            o.buildDir = value;
        else if (option == "--start-rate-kbps" && parseNumber(value, &n) && n > 0)
            o.startRateKbps = n;
        else if (option == "--seed" && parseNumber(value, &n) && n == double(u64(n)))
            o.seed = u64(n);
        else
            return usage("bad option " + option + " " + value);
    }
    for (const char* tool : {"qv_recv", "qv_send", "udp_impair"}) {
        const std::string path = o.buildDir + "/tests/tools/" + tool;
        if (!executable(path))
            return usage(path + " is missing (build the qv_recv, qv_send and udp_impair "
                                "targets, or name the tree with --build-dir)");
    }
    std::string accountError;
    if (!receiverAccount(&c.account, &accountError))
        return usage(accountError);
    const passwd* self = ::getpwuid(::geteuid());
    if (self == nullptr)
        return usage("this process's account has no name");
    c.userName = self->pw_name;
    installInterruptHandlers();

    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("transfer_compare: %llu MiB, tmpfs to tmpfs on 127.0.0.1; load average at start "
                "%s (%ld CPUs); qv_recv runs as %s\n",
                static_cast<unsigned long long>(o.sizeMb), loadText().c_str(), cpus,
                c.account.name.c_str());

    Scratch scratch;
    struct statvfs vfs {};
    if (!scratch.make("qv-transfer-compare") || ::statvfs(scratch.path().c_str(), &vfs) != 0) {
        std::fprintf(stderr, "cannot make a directory under /dev/shm: %s\n", std::strerror(errno));
        return 1;
    }
    c.scratch = scratch.path();
    c.fileBytes = o.sizeMb << 20;
    // The source and one copy at a time, with room to spare.
    if (double(vfs.f_bavail) * double(vfs.f_frsize) < 2.1 * double(c.fileBytes)) {
        std::fprintf(stderr, "/dev/shm has %.0f MiB free; the run needs %.0f MiB\n",
                     double(vfs.f_bavail) * double(vfs.f_frsize) / 1048576.0, 2.1 * double(o.sizeMb));
        return 1;
    }
    c.source = c.scratch + "/src";
    if (!fs::create_directory(c.source) || ::chmod(c.source.c_str(), 0755) != 0 ||
        !writeSource(c.source + "/data", c.fileBytes)) {
        std::fprintf(stderr, "cannot write the source file: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("maximum start rate: %.0f kbit/s\n\n", o.startRateKbps);
    std::fflush(stdout);

    // A deque: the references taken below stay valid as runs are added.
    std::deque<Figures> runs;
    const auto add = [&](const std::string& name) -> Figures& {
        runs.emplace_back();
        runs.back().name = name;
        return runs.back();
    };
    const auto done = [&](const Figures& f) {
        printRun(f);
        std::fflush(stdout);
    };

    Figures& plain = add("ours plain");
    Figures& aes = add("ours aes128gcm");
    Figures& fixedPlain = add("ours plain, rate control off");
    Figures& fixedAes = add("ours aes128gcm, rate control off");
    Figures& ramp = add("ours plain, default start rate");
    for (auto [f, cipher, rate, control] :
         {std::tuple{&plain, "none", o.startRateKbps, true},
          std::tuple{&aes, "aes128gcm", o.startRateKbps, true},
          std::tuple{&fixedPlain, "none", o.startRateKbps, false},
          std::tuple{&fixedAes, "aes128gcm", o.startRateKbps, false},
          std::tuple{&ramp, "none", 0.0, true}}) {
        if (gInterrupted)
            break;
        OurRun(c, f).run(cipher, rate, nullptr, control);
        done(*f);
    }

    Figures& scp = add("scp");
    Figures& rsync = add("rsync");
    const std::string keygen = onPath("ssh-keygen");
    const bool haveSsh = executable(kSshd) && !keygen.empty() && !onPath("ssh").empty();
    std::optional<SshKeys> keys;
    if (haveSsh && !gInterrupted)
        keys = makeSshKeys(c.scratch + "/ssh", keygen);
    for (Figures* f : {&scp, &rsync}) {
        if (gInterrupted)
            break;
        if (!haveSsh || onPath(f->name).empty())
            f->note = f->name + ", ssh or sshd is not installed (make setup installs them)";
        else if (!keys)
            f->note = "no ssh keys";
        else
            runOverSsh(c, *keys, f->name, f);
        done(*f);
    }

    Figures& iperf = add("iperf3");
    if (!gInterrupted) {
        const std::string path = onPath("iperf3");
        if (path.empty())
            iperf.note = "iperf3 is not installed (make setup installs it)";
        else
            runIperf(c, path, &iperf);
        done(iperf);
    }

    Figures& clean = add("proxy 0 % drop");
    Figures& lossy = add("proxy 1 % drop");
    Figures& delayed = add("proxy 1 % drop, 20 ms delay");
    const ProxySettings settings[] = {{0, 0}, {1, 0}, {1, 20}};
    Figures* proxied[] = {&clean, &lossy, &delayed};
    for (size_t i = 0; i < 3 && !gInterrupted; ++i) {
        OurRun(c, proxied[i]).run("none", o.startRateKbps, &settings[i]);
        done(*proxied[i]);
    }
    if (gInterrupted) {
        std::printf("interrupted\n");
        return 130;
    }

    std::printf("\nsummary (MB/s, CPU s per GB sender/receiver):\n");
    for (const Figures& f : runs)
        std::printf("  %-32s %9s  %6s / %-6s  %s\n", f.name.c_str(),
                    usable(f) ? number(f.goodput() / 1e6, "%.1f").c_str() : "n/a",
                    perGb(f.senderCpu, f.fileBytes).c_str(),
                    perGb(f.receiverCpu, f.fileBytes).c_str(),
                    usable(f) ? "" : "(no figure: see above)");
    std::printf("ratios (ours plain):\n");
    printRatio(plain, scp);
    printRatio(plain, rsync);
    printRatio(plain, iperf);
    std::printf("ratios (ours aes128gcm):\n");
    printRatio(aes, scp);
    printRatio(aes, rsync);

    bool ok = true;
    for (const Figures& f : runs)
        ok &= !f.ran || usable(f);
    if (cpus >= kMinCoresToJudge) {
        std::printf("judgement (%ld CPUs, load average now %s):\n", cpus, loadText().c_str());
        ok &= judgeAll(plain, aes, lossy);
        // Beside the verdict, not part of it: what the data path does when nothing paces it.
        if (usable(fixedPlain) && usable(fixedAes))
            std::printf("  rate control off: plain %.1f MB/s, AES-128-GCM %.1f MB/s (%.2fx), "
                        "steady\n",
                        fixedPlain.steadyGoodput() / 1e6, fixedAes.steadyGoodput() / 1e6,
                        fixedAes.steadyGoodput() / fixedPlain.steadyGoodput());
    } else {
        std::printf("no judgement on %ld CPUs (it needs %ld)\n", cpus, kMinCoresToJudge);
    }
    return ok ? 0 : 1;
}

// Bandwidth limits with the real engines: the receiver harness (qv_recv) and the sender
// harness (qv_send) on 127.0.0.1, each process with its own rate balancer. The outgoing cap of
// one sender process is split between its two connections; the incoming cap of a receiver
// between its two sources; with two receive ports the balancer works with the sum of their
// active sources. Rates are the senders' bytes on the wire over a window that starts 10 s
// into the transfer, read from qv_send's progress file; the shares are what qv_recv's stats
// say the balancer posted. The allocation figures of the harnesses are checked for sense here;
// their size is a benchmark's business.
//
// Run as root, the receiver would be elevated and demand credentials; it runs as a test
// account instead, owning its state and the destinations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arch/jsonreader.h"
#include "harnessfiles.h"
#include "support/accounts.h"
#include "support/childprocess.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

constexpr u64 kMiB = 1024 * 1024;
constexpr double kKbps = 125.0;  // bytes per second in one kbit/s
// The rate window: after the ramp and the first shares, long enough to average the passes.
constexpr double kWindowFrom = 10.0;
constexpr double kWindowTo = 16.0;
constexpr double kTolerance = 0.10;
// Bounds that only turn a hang into a failure.
constexpr int kStartSeconds = 60;
constexpr int kWaitSeconds = 90;
constexpr int kSendTimeoutSeconds = 200;

using qvtest::parseReport;
using qvtest::readStats;
using qvtest::SendReport;
using qvtest::writeRandomFile;

// Polls every 100 ms; the bound only turns a hang into a failure.
template <typename Done>
bool pollFor(Done done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

class RateLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The receiver's account must reach its state and the destinations inside.
        ASSERT_EQ(::chmod(mDir.path().c_str(), 0755), 0);
        for (const std::string& d : {mSource, mState, mRun})
            fs::create_directories(d);
        ASSERT_NO_FATAL_FAILURE(mRecv.setUp({mState, mRun}));
    }

    // A destination directory the receiver's account owns.
    std::string dest(const std::string& name) {
        const std::string d = mDir.file("dest/" + name);
        fs::create_directories(d);
        if (qvtest::isRoot()) {
            EXPECT_EQ(::chown(mDir.file("dest").c_str(), mRecv.uid, mRecv.gid), 0);
            EXPECT_EQ(::chown(d.c_str(), mRecv.uid, mRecv.gid), 0);
        }
        return d;
    }

    // qv_recv with `ports` ephemeral receive ports; their numbers in mPorts.
    void startReceiver(int ports, const std::vector<std::string>& extra) {
        std::vector<std::string> argv;
        if (qvtest::isRoot())
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(mRecv.uid),
                    "--regid=" + std::to_string(mRecv.gid), "--clear-groups", "--"};
        argv.insert(argv.end(), {qvtest::toolPath("qv_recv"), "--state-dir", mState,
                                 "--stats-file", mStatsPath});
        for (int i = 0; i < ports; ++i)
            argv.insert(argv.end(), {"--port", "0"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        mReceiver = std::make_unique<qvtest::ChildProcess>();
        const std::string log = mDir.file("recv.log");
        ASSERT_TRUE(mReceiver->start(argv, log));
        ASSERT_TRUE(pollFor(
            [&] {
                return !mReceiver->running() ||
                       qvtest::readFile(log).find("ready\n") != std::string::npos;
            },
            kStartSeconds));
        ASSERT_NE(qvtest::readFile(log).find("ready\n"), std::string::npos)
            << qvtest::readFile(log);
        std::istringstream lines(qvtest::readFile(log));
        std::string line;
        mPorts.clear();
        while (std::getline(lines, line))
            if (line.rfind("port ", 0) == 0)
                mPorts.push_back(u16(std::stoul(line.substr(5))));
        ASSERT_EQ(mPorts.size(), size_t(ports)) << qvtest::readFile(log);
    }

    // One qv_send with a connection per (port, destination); its progress file is
    // "<name>.progress" and its final report "<name>.json" in the run directory.
    qvtest::ChildProcess& startSender(const std::string& name,
                                      const std::vector<std::pair<u16, std::string>>& targets,
                                      const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {qvtest::toolPath("qv_send"), "--source", mSource,
                                         "--progress-file", progressPath(name), "--status-file",
                                         mRun + "/" + name + ".json", "--timeout-seconds",
                                         std::to_string(kSendTimeoutSeconds)};
        for (const auto& [port, destination] : targets)
            argv.insert(argv.end(), {"--to", "127.0.0.1:" + std::to_string(port), "--dest",
                                     destination});
        if (!mRecv.user.empty())
            argv.insert(argv.end(), {"--user", mRecv.user});
        argv.insert(argv.end(), extra.begin(), extra.end());
        mSenders.push_back(std::make_unique<qvtest::ChildProcess>());
        mSenderLogs.push_back(
            std::make_unique<qvtest::PrintFileOnFailure>(mDir.file(name + ".log")));
        EXPECT_TRUE(mSenders.back()->start(argv, mDir.file(name + ".log")));
        return *mSenders.back();
    }

    std::string progressPath(const std::string& name) const {
        return mRun + "/" + name + ".progress";
    }

    // Each connection's rate (bytes per second on the wire) over the window, per sender in
    // the order of `names`. The figures change in steps, so the times are the engine's own
    // of each status; every transfer must still be running at the window's end.
    std::vector<std::vector<double>> measureRates(const std::vector<std::string>& names) {
        using Transfer = SendReport::Transfer;
        std::vector<std::vector<Transfer>> first(names.size()), last(names.size());
        const bool done = pollFor(
            [&] {
                bool all = true;
                for (size_t i = 0; i < names.size(); ++i) {
                    SendReport p;
                    if (!parseReport(qvtest::readFile(progressPath(names[i])), &p) ||
                        p.transfers.empty()) {
                        all = false;
                        continue;
                    }
                    first[i].resize(p.transfers.size());
                    last[i].resize(p.transfers.size());
                    for (size_t k = 0; k < p.transfers.size(); ++k) {
                        const Transfer& t = p.transfers[k];
                        if (first[i][k].to.empty() && t.snapshotSeconds >= kWindowFrom)
                            first[i][k] = t;
                        else if (!first[i][k].to.empty() && last[i][k].to.empty() &&
                                 t.snapshotSeconds >= kWindowTo)
                            last[i][k] = t;
                        all = all && !last[i][k].to.empty();
                    }
                }
                return all;
            },
            kWaitSeconds);
        EXPECT_TRUE(done) << "no progress through the rate window";
        std::vector<std::vector<double>> rates(names.size());
        for (size_t i = 0; i < names.size() && done; ++i) {
            for (size_t k = 0; k < last[i].size(); ++k) {
                const Transfer& from = first[i][k];
                const Transfer& to = last[i][k];
                EXPECT_EQ(to.result, "running")
                    << names[i] << " " << to.to
                    << " finished inside the window: the file is too small for the rate";
                rates[i].push_back(double(to.bytesSent - from.bytesSent) /
                                   (to.snapshotSeconds - from.snapshotSeconds));
            }
        }
        return rates;
    }

    static void expectRate(double rate, double expected, const std::string& what) {
        std::printf("%s: %.0f B/s (expected %.0f)\n", what.c_str(), rate, expected);
        EXPECT_NEAR(rate, expected, expected * kTolerance)
            << what << ": " << rate << " B/s, expected " << expected;
    }

    qvtest::TempDir mDir;
    qvtest::PrintFileOnFailure mRecvLog{mDir.file("recv.log")};
    const std::string mSource = mDir.file("src");
    const std::string mState = mDir.file("state");
    const std::string mRun = mDir.file("run");
    const std::string mStatsPath = mRun + "/stats";
    qvtest::ReceiverAccount mRecv;  // its user empty: qv_send's own account receives
    std::vector<u16> mPorts;
    // Declared last, so that every child has ended before the logs are printed.
    std::vector<std::unique_ptr<qvtest::PrintFileOnFailure>> mSenderLogs;
    std::unique_ptr<qvtest::ChildProcess> mReceiver;
    std::vector<std::unique_ptr<qvtest::ChildProcess>> mSenders;
};

// 8,000 kbit/s is 1,000,000 B/s; with no active source to pay acks for, each of the two
// connections gets half.
TEST_F(RateLimitTest, OutgoingLimitIsSplitEvenlyBetweenTwoConnections) {
    ASSERT_NO_FATAL_FAILURE(writeRandomFile(mSource + "/data", 16 * kMiB, 1));
    ASSERT_NO_FATAL_FAILURE(startReceiver(2, {}));
    startSender("send", {{mPorts[0], dest("a")}, {mPorts[1], dest("b")}},
                {"--outgoing-limit-kbps", "8000"});
    const auto rates = measureRates({"send"});
    ASSERT_EQ(rates.size(), 1u);
    ASSERT_EQ(rates[0].size(), 2u);
    expectRate(rates[0][0], 4000 * kKbps, "first connection");
    expectRate(rates[0][1], 4000 * kKbps, "second connection");
}

// The receiver's 8,000 kbit/s, with no sender of its own to pay acks for, is divided between
// the two sources that send to it; the senders have no limit of their own.
TEST_F(RateLimitTest, IncomingLimitIsSplitEvenlyBetweenTwoSources) {
    ASSERT_NO_FATAL_FAILURE(writeRandomFile(mSource + "/data", 16 * kMiB, 2));
    ASSERT_NO_FATAL_FAILURE(startReceiver(1, {"--incoming-limit-kbps", "8000"}));
    startSender("one", {{mPorts[0], dest("one")}}, {});
    startSender("two", {{mPorts[0], dest("two")}}, {});
    const auto rates = measureRates({"one", "two"});
    ASSERT_EQ(rates.size(), 2u);
    ASSERT_EQ(rates[0].size(), 1u);
    ASSERT_EQ(rates[1].size(), 1u);
    expectRate(rates[0][0], 4000 * kKbps, "first source");
    expectRate(rates[1][0], 4000 * kKbps, "second source");

    const auto stats = readStats(mStatsPath);
    ASSERT_FALSE(stats.empty());
    EXPECT_EQ(stats.at("activeSources"), 2);
    EXPECT_EQ(stats.at("incomingShareLimited"), 1);
    EXPECT_EQ(stats.at("incomingShareRate"), 8000 * kKbps);
    EXPECT_EQ(stats.at("incomingShareConnections"), 333);  // floor(1,000,000 / 3000)
}

// Port 0 has two active sources, port 1 one. The outgoing limit lends each port what the acks
// of all three leave: 18,000 + (48,000 - 3 x 7,800) = 42,600 B/s for both ports, divided by
// each port among its own sources. Counting each port's own sources would give port 0 50,400
// and port 1 58,200.
TEST_F(RateLimitTest, IncomingShareOfEveryPortFollowsTheSumOfActiveSources) {
    ASSERT_NO_FATAL_FAILURE(writeRandomFile(mSource + "/data", 2 * kMiB, 3));
    ASSERT_NO_FATAL_FAILURE(startReceiver(2, {"--incoming-limit-kbps", "144",
                                              "--outgoing-limit-kbps", "384",
                                              "--borrow-outgoing"}));
    startSender("send", {{mPorts[0], dest("a")}, {mPorts[0], dest("b")}, {mPorts[1], dest("c")}},
                {});
    constexpr double kShare = 18000 + (48000 - 3 * 7800);
    std::map<std::string, double> stats;
    const bool settled = pollFor(
        [&] {
            stats = readStats(mStatsPath);
            return !stats.empty() && stats.at("balancerActiveIncoming") == 3 &&
                   stats.at("incomingShareRate") == kShare &&
                   stats.at("r1.incomingShareRate") == kShare;
        },
        kWaitSeconds);
    EXPECT_TRUE(settled) << "the shares never followed three active sources";
    ASSERT_FALSE(stats.empty());
    EXPECT_EQ(stats.at("activeSources"), 2);
    EXPECT_EQ(stats.at("r1.activeSources"), 1);
    EXPECT_EQ(stats.at("balancerActiveIncoming"), 3);
    for (const std::string prefix : {"", "r1."}) {
        EXPECT_EQ(stats.at(prefix + "incomingShareLimited"), 1) << prefix;
        EXPECT_EQ(stats.at(prefix + "incomingShareRate"), kShare) << prefix;
        EXPECT_EQ(stats.at(prefix + "incomingShareConnections"), 14) << prefix;  // 42,600 / 3000
    }

    const auto rates = measureRates({"send"});
    ASSERT_EQ(rates.size(), 1u);
    ASSERT_EQ(rates[0].size(), 3u);
    expectRate(rates[0][0], kShare / 2, "first source of port 0");
    expectRate(rates[0][1], kShare / 2, "second source of port 0");
    expectRate(rates[0][2], kShare, "the source of port 1");
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

// The harnesses count allocations over the middle half of the file data: a short capped run
// gives a window of about half the datagrams and a finite ratio in both. The window opens once a
// quarter is acknowledged, so acknowledgements that lag on a loaded machine slide it toward the
// tail: it may hold up to three quarters, never all, and never next to nothing.
TEST_F(RateLimitTest, HarnessesReportAllocationsPerDatagramOfTheSteadyState) {
    if (sanitized())
        GTEST_SKIP() << "a sanitizer keeps its own allocator; the harnesses count nothing";
    ASSERT_NO_FATAL_FAILURE(writeRandomFile(mSource + "/data", 6 * kMiB, 4));
    ASSERT_NO_FATAL_FAILURE(startReceiver(1, {}));
    qvtest::ChildProcess& sender =
        startSender("send", {{mPorts[0], dest("a")}},
                    {"--max-rate-kbps", "16000", "--start-rate-kbps", "16000"});
    int code = -1;
    ASSERT_TRUE(sender.waitForExit(kSendTimeoutSeconds, &code)) << "qv_send hangs";
    EXPECT_EQ(code, 0);
    SendReport report;
    ASSERT_TRUE(parseReport(qvtest::readFile(mRun + "/send.json"), &report));
    ASSERT_EQ(report.result, "complete");
    EXPECT_EQ(mReceiver->kill(SIGTERM, 60), 0);
    const auto stats = readStats(mStatsPath);
    ASSERT_FALSE(stats.empty());

    // Sender: the window holds about half the packets, and the ratio is its two counts'.
    EXPECT_GT(report.datagramsSteady, report.packetsSent * 3 / 10);
    EXPECT_LT(report.datagramsSteady, report.packetsSent * 8 / 10);
    ASSERT_TRUE(std::isfinite(report.allocationsPerDatagram));
    EXPECT_DOUBLE_EQ(report.allocationsPerDatagram,
                     double(report.allocationsSteady) / double(report.datagramsSteady));
    // Receiver: likewise against every datagram it took.
    const double datagrams = stats.at("datagrams");
    EXPECT_GT(stats.at("datagramsSteady"), datagrams * 0.3);
    EXPECT_LT(stats.at("datagramsSteady"), datagrams * 0.8);
    ASSERT_TRUE(std::isfinite(stats.at("allocationsPerDatagram")));
    EXPECT_NEAR(stats.at("allocationsPerDatagram"),
                stats.at("allocationsSteady") / stats.at("datagramsSteady"), 1e-6);
    std::printf("allocations per datagram: qv_send %.4f (%llu in %llu of %llu datagrams), "
                "qv_recv %.4f (%.0f in %.0f of %.0f)\n",
                report.allocationsPerDatagram,
                static_cast<unsigned long long>(report.allocationsSteady),
                static_cast<unsigned long long>(report.datagramsSteady),
                static_cast<unsigned long long>(report.packetsSent),
                stats.at("allocationsPerDatagram"), stats.at("allocationsSteady"),
                stats.at("datagramsSteady"), datagrams);
}

} // namespace

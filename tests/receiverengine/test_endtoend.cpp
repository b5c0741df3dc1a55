// Whole transfers between two processes on 127.0.0.1: the receiver harness (qv_recv, the
// receiver engine on a UDP port) and the sender harness (qv_send, the sender engine), over a
// plain socket and over the secure channel. A tree of edge sizes, many small files and a
// 1 GiB file must arrive byte for byte with no part files left and without one malformed or
// refused datagram; a transfer whose receiver is killed halfway and restarted on the same port
// and state must finish from its last checkpoint; a lossy proxy in between (drops,
// duplicates, reordering both ways) must cost no more resends than what it dropped.
//
// Run as root, the receiver is elevated and would demand credentials in every manifest; it
// runs as a test account instead (setpriv execs, so its PID is the receiver's own), owning its
// state and the destination.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "arch/jsonreader.h"
#include "harnessfiles.h"
#include "support/accounts.h"
#include "support/childprocess.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

constexpr u64 kBlockSize = 256;
constexpr u64 kMiB = 1024 * 1024;
// What one pass of the sender may have on the way beyond what the receiver has taken.
constexpr u64 kPassBytes = 5 * kMiB;
// The resumed transfer's cap: what the protocol's second-long delays can cost grows with the
// rate, and must stay well below what a resume from the start would resend.
constexpr const char* kCapKbps = "200000";
constexpr u64 kCapBytesPerSecond = 25'000'000;
// The proxy counts datagrams; a data datagram carries at most this many bytes.
constexpr u64 kDatagramBytes = 1200;
// Bounds that only turn a hang into a failure.
constexpr int kSendTimeoutSeconds = 270;
constexpr int kStartSeconds = 60;

using qvtest::parseReport;
using qvtest::readCounters;
using qvtest::SendReport;
using qvtest::writeRandomFile;

// Datagrams the kernel dropped for full receive buffers, every UDP socket of this network
// namespace together: the proxy's, the receiver's and the sender's.
u64 udpRcvbufErrors() {
    std::istringstream lines(qvtest::readFile("/proc/net/snmp"));
    std::string header, values, line;
    while (std::getline(lines, line)) {
        if (line.rfind("Udp:", 0) != 0)
            continue;
        if (header.empty()) {
            header = line;
        } else {
            values = line;
            break;
        }
    }
    std::istringstream names(header), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number)
        if (name == "RcvbufErrors")
            return std::stoull(number);
    ADD_FAILURE() << "no RcvbufErrors in the Udp lines of /proc/net/snmp";
    return 0;
}

// udp_impair's counters of one direction.
struct ImpairCounters {
    u64 sent = 0, dropped = 0, duplicated = 0, reordered = 0;
};

std::map<std::string, ImpairCounters> readImpairCounters(const std::string& path) {
    std::map<std::string, ImpairCounters> out;
    std::istringstream lines(qvtest::readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string direction, field;
        words >> direction;
        ImpairCounters& c = out[direction];
        while (words >> field) {
            const size_t eq = field.find('=');
            const std::string key = field.substr(0, eq);
            const u64 value = std::stoull(field.substr(eq + 1));
            if (key == "sent") c.sent = value;
            if (key == "dropped") c.dropped = value;
            if (key == "duplicated") c.duplicated = value;
            if (key == "reordered") c.reordered = value;
        }
    }
    return out;
}

// One way of carrying the transfer: qv_send's --cipher, and whether qv_recv runs the secure
// channel.
struct Channel {
    const char* name;
    const char* cipher;
    bool secure;
};

void PrintTo(const Channel& channel, std::ostream* out) { *out << channel.name; }

const Channel kPlain{"Unencrypted", "none", false};
const Channel kAes128{"Aes128Gcm", "aes128gcm", true};

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The receiver's account must reach its state and the destination inside.
        ASSERT_EQ(::chmod(mDir.path().c_str(), 0755), 0);
        for (const std::string& d : {mSource, mDest, mState, mRun})
            fs::create_directories(d);
        ASSERT_NO_FATAL_FAILURE(mRecv.setUp({mDest, mState, mRun}));
    }

    // Starts qv_recv on `port` (0: an ephemeral one) with the fixture's state directory; its
    // log is recv<n>.log and its counters stats<n> for the n-th start.
    void startReceiver(const Channel& channel, u16 port) {
        ++mReceiverStarts;
        const std::string n = std::to_string(mReceiverStarts);
        mStatsPath = mRun + "/stats" + n;
        std::vector<std::string> argv;
        if (qvtest::isRoot())
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(mRecv.uid),
                    "--regid=" + std::to_string(mRecv.gid), "--clear-groups", "--"};
        argv.insert(argv.end(), {qvtest::toolPath("qv_recv"), "--state-dir", mState, "--port",
                                 std::to_string(port), "--stats-file", mStatsPath});
        if (channel.secure)
            argv.push_back("--encrypt");
        mReceiver = std::make_unique<qvtest::ChildProcess>();
        const std::string log = mDir.file("recv" + n + ".log");
        ASSERT_TRUE(mReceiver->start(argv, log));
        mReceiverPort = u16(mReceiver->waitForPort("port ", kStartSeconds));
        ASSERT_NE(mReceiverPort, 0) << qvtest::readFile(log);
        const std::string out = qvtest::readFile(log);
        const size_t at = out.find("public key: ");
        ASSERT_NE(at, std::string::npos) << out;
        mReceiverKey = out.substr(at + 12, out.find('\n', at) - at - 12);
    }

    // SIGTERM: the receiver saves and writes its final counters.
    std::map<std::string, u64> stopReceiver() {
        EXPECT_EQ(mReceiver->kill(SIGTERM, 60), 0) << "qv_recv did not end cleanly";
        return readCounters(mStatsPath);
    }

    void startSender(u16 port, const Channel& channel, const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {
            qvtest::toolPath("qv_send"), "--to", "127.0.0.1:" + std::to_string(port),
            "--source", mSource, "--dest", mDest, "--cipher", channel.cipher,
            "--status-file", mStatusPath, "--timeout-seconds",
            std::to_string(kSendTimeoutSeconds - 20)};
        if (!mRecv.user.empty())
            argv.insert(argv.end(), {"--user", mRecv.user});
        // The sender checks it reached this receiver, not just some secure server.
        if (channel.secure)
            argv.insert(argv.end(), {"--receiver-key", mReceiverKey});
        argv.insert(argv.end(), extra.begin(), extra.end());
        mSender = std::make_unique<qvtest::ChildProcess>();
        ASSERT_TRUE(mSender->start(argv, mDir.file("send.log")));
    }

    // Waits for qv_send to end; it must have completed the transfer.
    void finishSender(SendReport* report) {
        int code = -1;
        ASSERT_TRUE(mSender->waitForExit(kSendTimeoutSeconds, &code)) << "qv_send hangs";
        ASSERT_TRUE(parseReport(qvtest::readFile(mStatusPath), report))
            << "no report from qv_send (exit code " << code << ")";
        EXPECT_EQ(code, 0);
        ASSERT_EQ(report->result, "complete") << report->errorMessage;
        EXPECT_EQ(report->blocksAcked, report->totalBlocks);
    }

    // The destination holds exactly the source's entries with the same bytes, and no part
    // file or part directory of the receiver.
    void expectSameTree() {
        const qvtest::RunResult diff = qvtest::runProgram(
            {"/usr/bin/diff", "-r", "--no-dereference", mSource, mDest}, "", 600);
        EXPECT_EQ(diff.exitCode, 0) << diff.out.substr(0, 4000);
        std::vector<std::string> parts;
        for (const auto& entry : fs::recursive_directory_iterator(mDest))
            if (entry.path().filename().string().rfind(".qorpart_", 0) == 0)
                parts.push_back(entry.path().string());
        EXPECT_TRUE(parts.empty()) << parts.size() << " part entries left, first " << parts.front();
    }

    static void expectNoBadDatagrams(const std::map<std::string, u64>& counters,
                                     const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            ASSERT_TRUE(counters.count(name)) << "no counter " << name;
            EXPECT_EQ(counters.at(name), 0u) << name;
        }
    }

    static void expectFinished(const std::map<std::string, u64>& counters) {
        ASSERT_FALSE(counters.empty()) << "no complete stats file";
        EXPECT_GE(counters.at("sessionsCompleted"), 1u);
        EXPECT_GE(counters.at("finishedTransfers"), 1u);
    }

    std::string src(const std::string& relative) const { return mSource + "/" + relative; }

    qvtest::TempDir mDir;
    qvtest::PrintFileOnFailure mRecvLog1{mDir.file("recv1.log")};
    qvtest::PrintFileOnFailure mRecvLog2{mDir.file("recv2.log")};
    qvtest::PrintFileOnFailure mSendLog{mDir.file("send.log")};
    qvtest::PrintFileOnFailure mProxyLog{mDir.file("proxy.log")};
    const std::string mSource = mDir.file("src");
    const std::string mDest = mDir.file("dest");
    const std::string mState = mDir.file("state");
    const std::string mRun = mDir.file("run");
    const std::string mStatusPath = mDir.file("status.json");
    qvtest::ReceiverAccount mRecv;  // its user empty: qv_send's own account receives
    int mReceiverStarts = 0;
    std::string mStatsPath;
    std::string mReceiverKey;
    u16 mReceiverPort = 0;
    // Declared last, so both have ended before the logs are printed.
    std::unique_ptr<qvtest::ChildProcess> mReceiver;
    std::unique_ptr<qvtest::ChildProcess> mSender;
};

class EndToEndChannelTest : public EndToEndTest, public ::testing::WithParamInterface<Channel> {};

TEST_P(EndToEndChannelTest, TreeOfEdgeSizesArrivesByteIdentical) {
    fs::create_directories(src("emptydir"));
    fs::create_directories(src("nested/deeper/emptyleaf"));
    const std::vector<std::pair<std::string, u64>> files = {
        {"empty", 0},
        {"nested/empty", 0},
        {"b255", 255},
        {"b256", 256},
        {"b257", 257},
        {"nested/mib_less_1", kMiB - 1},
        {"nested/mib", kMiB},
        {"nested/mib_plus_1", kMiB + 1},
        {"large/gib", 1024 * kMiB},
    };
    u64 seed = 1;
    for (const auto& [name, size] : files)
        ASSERT_NO_FATAL_FAILURE(writeRandomFile(src(name), size, seed++));
    for (int i = 0; i < 1000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "many/f%04d", i);
        ASSERT_NO_FATAL_FAILURE(writeRandomFile(src(name), u64(i) * 37 % 700, seed++));
    }

    const Channel& channel = GetParam();
    ASSERT_NO_FATAL_FAILURE(startReceiver(channel, 0));
    // Starting near the loopback's pace spends the test's time on data, not on the ramp.
    ASSERT_NO_FATAL_FAILURE(
        startSender(mReceiverPort, channel, {"--part-files", "1", "--start-rate-kbps", "800000"}));
    SendReport report;
    ASSERT_NO_FATAL_FAILURE(finishSender(&report));
    EXPECT_EQ(report.cipher, channel.cipher);
    const auto counters = stopReceiver();

    expectSameTree();
    expectFinished(counters);
    expectNoBadDatagrams(counters, {"net.packet_malformed", "net.packet_refused_by_session",
                                    "net.packet_bad_size", "net.packet_bad_version"});
    std::printf("transfer of %llu blocks in %.1f s, %llu resent\n",
                static_cast<unsigned long long>(report.totalBlocks), report.elapsedSeconds,
                static_cast<unsigned long long>(report.blocksRetransmitted));
}

TEST_P(EndToEndChannelTest, KilledReceiverRestartedOnItsStateResumesFromTheCheckpoint) {
    // 500 MB: halfway comes after ten one-second checkpoints at the cap.
    ASSERT_NO_FATAL_FAILURE(writeRandomFile(src("half/big"), 500'000'000, 11));
    ASSERT_NO_FATAL_FAILURE(writeRandomFile(src("small"), 1000, 12));
    fs::create_directories(src("emptydir"));

    const Channel& channel = GetParam();
    ASSERT_NO_FATAL_FAILURE(startReceiver(channel, 0));
    const u16 port = mReceiverPort;
    const std::string key = mReceiverKey;
    const std::string progressPath = mDir.file("progress.json");
    ASSERT_NO_FATAL_FAILURE(startSender(
        port, channel,
        {"--checkpoint-seconds", "1", "--max-rate-kbps", kCapKbps, "--start-rate-kbps", kCapKbps,
         "--progress-file", progressPath}));

    SendReport atKill;
    ASSERT_TRUE(qvtest::eventually(
        [&] {
            SendReport p;
            if (!mSender->running() ||
                (parseReport(qvtest::readFile(progressPath), &p) && p.totalBlocks > 0 &&
                 p.blocksAcked * 2 >= p.totalBlocks)) {
                atKill = p;
                return true;
            }
            return false;
        },
        kSendTimeoutSeconds))
        << "the transfer never got halfway";
    ASSERT_TRUE(mSender->running()) << "qv_send ended before the receiver was killed";
    ASSERT_LT(atKill.blocksAcked, atKill.totalBlocks);
    EXPECT_EQ(mReceiver->kill(SIGKILL), 128 + SIGKILL);

    ASSERT_NO_FATAL_FAILURE(startReceiver(channel, port));
    EXPECT_EQ(mReceiverKey, key) << "the restarted receiver is another server";
    // Whatever the sender sends from here on goes to the restarted receiver: before that it
    // may still be sending into the old secure connection until that times out.
    SendReport atStartOver;
    ASSERT_TRUE(qvtest::eventually(
        [&] {
            const auto counters = readCounters(mStatsPath);
            if (counters.empty() || counters.at("sessionsStarted") == 0 ||
                !parseReport(qvtest::readFile(progressPath), &atStartOver))
                return !mSender->running();
            return true;
        },
        kSendTimeoutSeconds));
    ASSERT_GT(atStartOver.blocksSent, 0u) << "qv_send ended before it started over";
    SendReport report;
    ASSERT_NO_FATAL_FAILURE(finishSender(&report));
    const auto counters = stopReceiver();

    expectSameTree();
    expectFinished(counters);
    expectNoBadDatagrams(counters,
                         {"net.packet_malformed", "net.packet_bad_size", "net.packet_bad_version"});
    // After the start-over the sender sends what the receiver lacks: the blocks missing at
    // the kill, and those it had acknowledged but not made durable. A checkpoint holds what
    // was acknowledged when it was asked for (acknowledgements come once a second) and is
    // confirmed by the next acknowledgement after its flush: two seconds at the cap. The last
    // pass then resends what is still unacknowledged when its short time-out ends: one more
    // second, and a pass in flight.
    const u64 boundBlocks = (3 * kCapBytesPerSecond + kPassBytes) / kBlockSize;
    const u64 missingAtKill = report.totalBlocks - atKill.blocksAcked;
    const u64 sentAfter = report.blocksSent - atStartOver.blocksSent;
    EXPECT_LE(sentAfter, missingAtKill + boundBlocks)
        << "sent after the start-over " << sentAfter << ", missing at the kill " << missingAtKill;
    // On a plain socket the restarted receiver refuses the old session at once, so little goes
    // unheard; the secure channel goes on sending into the old connection until its quiet
    // time-out.
    if (!channel.secure) {
        EXPECT_LE(report.blocksSent - report.totalBlocks, boundBlocks);
    }
    std::printf("killed at %llu of %llu blocks acknowledged (%llu sent); %llu sent in all, "
                "%llu after the start-over; %.1f s\n",
                static_cast<unsigned long long>(atKill.blocksAcked),
                static_cast<unsigned long long>(atKill.totalBlocks),
                static_cast<unsigned long long>(atKill.blocksSent),
                static_cast<unsigned long long>(report.blocksSent),
                static_cast<unsigned long long>(sentAfter), report.elapsedSeconds);
}

INSTANTIATE_TEST_SUITE_P(Channels, EndToEndChannelTest, ::testing::Values(kPlain, kAes128),
                         [](const ::testing::TestParamInfo<Channel>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(EndToEndTest, LossyDuplicatingReorderingLinkCostsOnlyWhatItDropped) {
    ASSERT_NO_FATAL_FAILURE(writeRandomFile(src("lossy/big"), 32 * kMiB, 21));
    for (int i = 0; i < 20; ++i)
        ASSERT_NO_FATAL_FAILURE(
            writeRandomFile(src("lossy/s" + std::to_string(i)), u64(i) * 300, 30 + i));

    ASSERT_NO_FATAL_FAILURE(startReceiver(kPlain, 0));
    const std::string proxyStats = mDir.file("proxy.stats");
    qvtest::ChildProcess proxy;
    // 1 % of each fate both ways. A datagram's fate depends only on its place in its
    // direction and the seed.
    ASSERT_TRUE(proxy.start({qvtest::toolPath("udp_impair"), "127.0.0.1:0",
                             "127.0.0.1:" + std::to_string(mReceiverPort), "--seed", "3587",
                             "--drop", "1", "--duplicate", "1", "--reorder", "1", "--stats-file",
                             proxyStats},
                            mDir.file("proxy.log")));
    const u16 proxyPort = u16(proxy.waitForPort("port ", kStartSeconds));
    ASSERT_NE(proxyPort, 0);

    const u64 rcvbufBefore = udpRcvbufErrors();
    // At 4 MB/s the blocks still unacknowledged when the last pass times out stay within the
    // one pass the bound allows, however fast the machine.
    ASSERT_NO_FATAL_FAILURE(startSender(
        proxyPort, kPlain, {"--start-rate-kbps", "32000", "--max-rate-kbps", "32000"}));
    SendReport report;
    ASSERT_NO_FATAL_FAILURE(finishSender(&report));
    const u64 rcvbufDrops = udpRcvbufErrors() - rcvbufBefore;
    // SIGTERM: the proxy releases what it holds and writes its final counters.
    EXPECT_EQ(proxy.kill(SIGTERM), 0);
    const auto counters = stopReceiver();
    auto impair = readImpairCounters(proxyStats);

    expectSameTree();
    expectFinished(counters);
    expectNoBadDatagrams(counters,
                         {"net.packet_malformed", "net.packet_bad_size", "net.packet_bad_version"});
    // The link really was impaired, both ways.
    EXPECT_GT(impair["up"].dropped, 0u);
    EXPECT_GT(impair["up"].duplicated, 0u);
    EXPECT_GT(impair["up"].reordered, 0u);
    EXPECT_GT(impair["down"].duplicated, 0u);
    EXPECT_GT(impair["down"].reordered, 0u);
    // Acknowledgements go out every few milliseconds while data flows and each new range rides
    // in two of them, so a lost one costs nothing unless the next is lost too: the bound below
    // holds with drops both ways.
    EXPECT_GT(impair["down"].dropped, 0u);
    const u64 droppedBytes = (impair["up"].dropped + rcvbufDrops) * kDatagramBytes;
    const u64 resentBytes = report.blocksRetransmitted * kBlockSize;
    EXPECT_LE(resentBytes, droppedBytes * 3 / 2 + kPassBytes)
        << "proxy dropped " << impair["up"].dropped << " of " << impair["up"].sent
        << " datagrams up, kernel " << rcvbufDrops;
    std::printf("%llu of %llu datagrams dropped up, %llu of %llu down, %llu in kernel buffers; "
                "%llu blocks resent; %.1f s\n",
                static_cast<unsigned long long>(impair["up"].dropped),
                static_cast<unsigned long long>(impair["up"].sent),
                static_cast<unsigned long long>(impair["down"].dropped),
                static_cast<unsigned long long>(impair["down"].sent),
                static_cast<unsigned long long>(rcvbufDrops),
                static_cast<unsigned long long>(report.blocksRetransmitted),
                report.elapsedSeconds);
}

} // namespace

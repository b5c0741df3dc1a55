// NAT traversal: the search without a gateway, NAT-PMP against a scripted gateway on the
// loopback network, and UPnP and NAT-PMP against a real gateway daemon in network namespaces
// that the tests build (and tear down) themselves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arch/log.h"
#include "server/net/igdp.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Safety limits for waits on other processes; never a measure of speed.
constexpr auto kPatience = std::chrono::seconds(60);

// The log lines of the whole process, readable while other threads log.
// Log lines with exact-text lookups and a wait for a line to appear.
class LogLines : public qvtest::LogCapture {
public:
    // Waits until a line of this level with this text was logged.
    bool waitFor(u32 level, const std::string& text) {
        return qvtest::eventually([&] { return find(level, text) >= 0; },
                                  int(std::chrono::seconds(kPatience).count()));
    }
    // Index of the first such line at or after `from`, or -1.
    int find(u32 level, const std::string& text, int from = 0) const {
        const auto all = lines();
        for (size_t i = size_t(std::max(from, 0)); i < all.size(); ++i) {
            if (all[i].first == level && withoutLineEnd(all[i].second) == text)
                return int(i);
        }
        return -1;
    }
    std::string dump() const {
        std::string out;
        for (const auto& [level, text] : lines())
            out += std::to_string(level) + " " + text;
        return out;
    }

private:
    static std::string withoutLineEnd(const std::string& text) {
        return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
    }
};

constexpr u32 kDebug = w4::LogLevel_DebugInfo;
constexpr u32 kWarning = w4::LogLevel_Warning;

// A NAT-PMP gateway played by the test: a UDP socket on port 5351 of a random loopback
// address, so that parallel tests do not meet.
class ScriptedGateway {
public:
    ScriptedGateway() {
        for (int attempt = 0; attempt < 50 && mFd < 0; ++attempt) {
            u8 r[3];
            if (getrandom(r, sizeof r, 0) != sizeof r)
                continue;
            mAddress = "127." + std::to_string(1 + r[0] % 254) + "." + std::to_string(r[1]) +
                       "." + std::to_string(1 + r[2] % 254);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(5351);
            inet_pton(AF_INET, mAddress.c_str(), &a.sin_addr);
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                mFd = fd;
            else
                close(fd);
        }
    }
    ~ScriptedGateway() {
        if (mFd >= 0)
            close(mFd);
    }
    bool valid() const { return mFd >= 0; }
    const std::string& address() const { return mAddress; }

    // The next request, or nothing within the patience.
    std::optional<std::vector<u8>> receive(int timeoutMs = 60000) {
        pollfd p{mFd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return std::nullopt;
        u8 buffer[64];
        socklen_t length = sizeof mPeer;
        ssize_t n = recvfrom(mFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&mPeer),
                             &length);
        if (n < 0)
            return std::nullopt;
        return std::vector<u8>(buffer, buffer + n);
    }
    // Requests already queued, without waiting.
    int drain() {
        int count = 0;
        while (receive(0))
            ++count;
        return count;
    }
    // Public address response: version 0, opcode 128, result, epoch, address.
    void answerPublicAddress(u16 result) {
        u8 r[12] = {0, 128, u8(result >> 8), u8(result), 0, 0, 0, 42, 11, 22, 33, 44};
        sendto(mFd, r, sizeof r, 0, reinterpret_cast<sockaddr*>(&mPeer), sizeof mPeer);
    }

private:
    int mFd = -1;
    std::string mAddress;
    sockaddr_in mPeer{};
};

bool isPublicAddressRequest(const std::vector<u8>& r) {
    return r.size() == 2 && r[0] == 0 && r[1] == 0;
}

u16 be16(const u8* p) { return u16((p[0] << 8) | p[1]); }
u32 be32(const u8* p) { return (u32(be16(p)) << 16) | be16(p + 2); }

// The UPnP search first asks a local SSDP daemon, through a socket file that network
// namespaces do not separate. Such a daemon would hand the search the devices of the real
// network, which the tests must not contact and which would stand in for the test gateway.
bool ssdpDaemonRuns() { return access("/var/run/minissdpd.sock", F_OK) == 0; }
constexpr const char* kSsdpDaemonSkip =
    "an SSDP daemon runs on this host; its devices would be contacted";

// The tests below search for UPnP devices on the loopback network.
class IgdpLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        if (ssdpDaemonRuns())
            GTEST_SKIP() << kSsdpDaemonSkip;
    }
};

TEST_F(IgdpLoopback, NoGatewayFailsAfterTheNatPmpWait) {
    // No UPnP device answers on the loopback network and the gateway never answers NAT-PMP.
    ScriptedGateway gateway;
    ASSERT_TRUE(gateway.valid());
    LogLines log;
    vq::IgdpService service;
    service.setNatPmpGatewayForTest(gateway.address());
    ASSERT_TRUE(service.start("127.0.0.1", 40123, 40123));

    ASSERT_TRUE(log.waitFor(kWarning, "Failed to initialize NAT traversal.")) << log.dump();
    const int init = log.find(kDebug, "(UPnP) init.");
    const int none = log.find(kDebug, "(UPnP) no devices found.", init);
    const int natpmp = log.find(kDebug, "(NAT-PMP) init.", none);
    const int result = log.find(kDebug, "(NAT-PMP) result=-100.", natpmp);
    const int failed = log.find(kWarning, "Failed to initialize NAT traversal.", result);
    EXPECT_TRUE(init >= 0 && none > init && natpmp > none && result > natpmp && failed > result)
        << log.dump();
    EXPECT_EQ(service.mode(), vq::IgdpService::Mode_None);

    // The request and the resends libnatpmp made during the wait, all asking for the address.
    int requests = 0;
    while (auto r = gateway.receive(0)) {
        EXPECT_TRUE(isPublicAddressRequest(*r));
        ++requests;
    }
    EXPECT_GE(requests, 2) << "the request and libnatpmp's resends during the wait";

    service.stop();
    EXPECT_EQ(log.find(kDebug, "(NAT-PMP) UDP port mapping updated."), -1) << "never ticks";
    EXPECT_EQ(log.find(kDebug, "(UPnP) UDP port mapping updated."), -1);
}

TEST_F(IgdpLoopback, StopDuringTheNatPmpWaitEndsItEarly) {
    ScriptedGateway gateway;
    ASSERT_TRUE(gateway.valid());
    LogLines log;
    vq::IgdpService service;
    service.setNatPmpGatewayForTest(gateway.address());
    ASSERT_TRUE(service.start("127.0.0.1", 40124, 40124));

    // The first request shows the service waiting for the gateway.
    auto first = gateway.receive();
    ASSERT_TRUE(first) << log.dump();
    EXPECT_TRUE(isPublicAddressRequest(*first));
    service.stop();

    // stop() has returned with the wait given up: the whole wait would have made five resends.
    EXPECT_GE(log.find(kDebug, "(NAT-PMP) result=-100."), 0) << log.dump();
    EXPECT_GE(log.find(kWarning, "Failed to initialize NAT traversal."), 0);
    EXPECT_LT(gateway.drain(), 5);
    EXPECT_EQ(service.mode(), vq::IgdpService::Mode_None);
}

TEST_F(IgdpLoopback, NatPmpMapsThePortAsSoonAsTheGatewayAnswers) {
    ScriptedGateway gateway;
    ASSERT_TRUE(gateway.valid());
    LogLines log;
    vq::IgdpService service;
    service.setNatPmpGatewayForTest(gateway.address());
    ASSERT_TRUE(service.start("127.0.0.1", 40125, 40126));

    auto request = gateway.receive();
    ASSERT_TRUE(request && isPublicAddressRequest(*request)) << log.dump();
    gateway.answerPublicAddress(0);

    // The mapping request follows at once, not one refresh interval later. Resends of the
    // address request that crossed the answer are skipped.
    std::optional<std::vector<u8>> mapping;
    while ((mapping = gateway.receive()) && isPublicAddressRequest(*mapping)) {
    }
    ASSERT_TRUE(mapping) << log.dump();
    ASSERT_EQ(mapping->size(), 12u);
    EXPECT_EQ((*mapping)[0], 0);  // version
    EXPECT_EQ((*mapping)[1], 1);  // UDP mapping
    EXPECT_EQ(be16(mapping->data() + 4), 40125);  // internal port
    EXPECT_EQ(be16(mapping->data() + 6), 40126);  // suggested public port
    EXPECT_EQ(be32(mapping->data() + 8), 3600u);  // lifetime

    ASSERT_TRUE(log.waitFor(kDebug, "(NAT-PMP) UDP port mapping updated.")) << log.dump();
    EXPECT_GE(log.find(kDebug, "(NAT-PMP) ready."), 0);
    EXPECT_EQ(service.mode(), vq::IgdpService::Mode_NatPmp);
    service.stop();
    EXPECT_EQ(log.find(kWarning, "Failed to initialize NAT traversal."), -1);
}

TEST_F(IgdpLoopback, NatPmpErrorAnswerFailsTheSearch) {
    ScriptedGateway gateway;
    ASSERT_TRUE(gateway.valid());
    LogLines log;
    vq::IgdpService service;
    service.setNatPmpGatewayForTest(gateway.address());
    ASSERT_TRUE(service.start("127.0.0.1", 40127, 40127));
    ASSERT_TRUE(gateway.receive());
    gateway.answerPublicAddress(2);  // not authorized

    ASSERT_TRUE(log.waitFor(kWarning, "Failed to initialize NAT traversal.")) << log.dump();
    EXPECT_GE(log.find(kDebug, "(NAT-PMP) result=-51."), 0) << log.dump();
    EXPECT_EQ(service.mode(), vq::IgdpService::Mode_None);
    service.stop();
}

// ---- Real gateway in network namespaces --------------------------------------------------

std::string findProgram(const std::vector<std::string>& candidates) {
    for (const std::string& path : candidates) {
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

const std::string& ipProgram() {
    static const std::string path = findProgram({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    return path;
}

bool fileContains(const std::string& path, const std::string& text) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    return qvtest::readFile(path).find(text) != std::string::npos;
}

// Polls a file until it holds `text`; false after the patience.
bool waitForFileText(const std::string& path, const std::string& text) {
    const auto deadline = Clock::now() + kPatience;
    while (!fileContains(path, text)) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A background program whose output goes to a file, with an optional pipe on its input.
class Background {
public:
    Background() = default;
    ~Background() { stop(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool start(const std::vector<std::string>& argv, const std::string& logPath,
               bool withInput = false) {
        int in[2] = {-1, -1};
        if (withInput && pipe2(in, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (withInput)
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        else
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        qvtest::initChildSpawnAttributes(&attr);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawn(&mPid, args[0], &fa, &attr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (withInput) {
            close(in[0]);
            mInput = in[1];
        }
        if (rc != 0) {
            mPid = -1;
            return false;
        }
        return true;
    }

    void write(const std::string& text) {
        if (mInput >= 0)
            (void)!::write(mInput, text.data(), text.size());
    }

    // Waits for the program to end by itself; its exit code, or -1 after the patience.
    int waitExit() {
        const auto deadline = Clock::now() + kPatience;
        while (mPid > 0) {
            int status = 0;
            pid_t r = waitpid(mPid, &status, WNOHANG);
            if (r == mPid) {
                mPid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (r < 0 || Clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // Asks the program to end (SIGTERM), and kills it when it does not.
    void stop() {
        if (mInput >= 0) {
            close(mInput);
            mInput = -1;
        }
        if (mPid <= 0)
            return;
        kill(mPid, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            int status = 0;
            if (waitpid(mPid, &status, WNOHANG) != 0)
                break;
            if (Clock::now() > deadline) {
                kill(mPid, SIGKILL);
                waitpid(mPid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        mPid = -1;
    }

private:
    pid_t mPid = -1;
    int mInput = -1;
};

// Network namespaces named uniquely for this run; deleted, with everything in them, at the end.
// Names are "qvigdp-<pid of the test>-<random>-<role>".
class Namespaces {
public:
    ~Namespaces() {
        for (const std::string& name : mNames)
            qvtest::runProgram({ipProgram(), "netns", "del", name}, "", 30);
    }
    // The new namespace's name, or empty when it cannot be made (`why` then says why).
    std::string add(const std::string& role, std::string* why) {
        if (mPrefix.empty()) {
            u32 r = 0;
            (void)!getrandom(&r, sizeof r, 0);
            char text[32];
            std::snprintf(text, sizeof text, "qvigdp-%d-%08x-", int(getpid()), r);
            mPrefix = text;
        }
        const std::string name = mPrefix + role;
        qvtest::RunResult r = qvtest::runProgram({ipProgram(), "netns", "add", name}, "", 30);
        if (r.exitCode != 0) {
            *why = r.out;
            return "";
        }
        mNames.push_back(name);
        if (!ip({"-n", name, "link", "set", "lo", "up"}, why))
            return "";
        return name;
    }
    static bool ip(std::vector<std::string> args, std::string* why) {
        args.insert(args.begin(), ipProgram());
        qvtest::RunResult r = qvtest::runProgram(args, "", 30);
        if (r.exitCode != 0) {
            *why = r.out;
            return false;
        }
        return true;
    }

    // Namespaces of an earlier test that died without its clean-up (killed at a time-out,
    // say): those whose test process is gone lose their processes and are deleted.
    static void sweepStale() {
        const qvtest::RunResult list = qvtest::runProgram({ipProgram(), "netns", "list"}, "", 30);
        if (list.exitCode != 0)
            return;
        std::istringstream lines(list.out);
        for (std::string line; std::getline(lines, line);) {
            const std::string name = line.substr(0, line.find(' '));
            int pid = 0;
            unsigned tag = 0;
            char role[8];
            if (std::sscanf(name.c_str(), "qvigdp-%d-%8x-%7s", &pid, &tag, role) != 3 || pid <= 0)
                continue;
            if (kill(pid, 0) == 0 || errno != ESRCH)
                continue;  // its test still runs
            const qvtest::RunResult pids =
                qvtest::runProgram({ipProgram(), "netns", "pids", name}, "", 30);
            std::istringstream ids(pids.out);
            for (pid_t p = 0; ids >> p;) {
                if (p > 1)
                    kill(p, SIGKILL);
            }
            qvtest::runProgram({ipProgram(), "netns", "del", name}, "", 30);
        }
    }

private:
    std::string mPrefix;
    std::vector<std::string> mNames;
};

// Addresses of the test networks: the client's LAN and the gateway's outer side.
constexpr const char* kGatewayLan = "10.77.0.1";
constexpr const char* kClientLan = "10.77.0.2";
constexpr const char* kGatewayWan = "100.64.77.2";
constexpr const char* kUpstream = "100.64.77.1";
// The address the test's STUN server reports as the gateway's external one. The UPnP library
// counts a gateway as connected only when that address is public, so it cannot be private; it
// is a value in the gateway's answers only: no interface holds it and nothing is sent to it.
constexpr const char* kReportedExternal = "11.22.33.44";

class IgdpRealGateway : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvtest::isRoot())
            GTEST_SKIP() << "needs root to create network namespaces";
        mMiniupnpd = findProgram({"/usr/sbin/miniupnpd", "/sbin/miniupnpd"});
        mUpnpc = findProgram({"/usr/bin/upnpc", "/usr/bin/upnpc-static"});
        mNft = findProgram({"/usr/sbin/nft", "/sbin/nft"});
        if (ipProgram().empty() || mMiniupnpd.empty() || mUpnpc.empty() || mNft.empty())
            GTEST_SKIP() << "needs ip, nft, miniupnpd and upnpc (scripts/setup.sh installs them)";
        if (ssdpDaemonRuns())
            GTEST_SKIP() << kSsdpDaemonSkip;
        Namespaces::sweepStale();
        std::string why;
        mClient = mNamespaces.add("cl", &why);
        if (mClient.empty())
            GTEST_SKIP() << "cannot create network namespaces: " << why;
    }

    struct GatewayOptions {
        bool enableUpnp = true;
        // The external address the gateway learns and reports.
        const char* reportedExternal = kReportedExternal;
        // The client ports that may be mapped.
        const char* allowedPorts = "1024-65535";
    };

    // Builds upstream <-> gateway <-> client and starts the STUN server and the gateway daemon.
    void startGateway(const GatewayOptions& options) {
        std::string why;
        mGateway = mNamespaces.add("gw", &why);
        ASSERT_FALSE(mGateway.empty()) << why;
        mUpstream = mNamespaces.add("up", &why);
        ASSERT_FALSE(mUpstream.empty()) << why;
        using N = Namespaces;
        const std::string& gw = mGateway;
        if (!N::ip({"-n", gw, "link", "add", "lan0", "type", "veth", "peer", "name", "eth0",
                    "netns", mClient},
                   &why))
            GTEST_SKIP() << "cannot create veth links: " << why;
        ASSERT_TRUE(N::ip({"-n", gw, "link", "add", "wan0", "type", "veth", "peer", "name", "up0",
                           "netns", mUpstream},
                          &why))
            << why;
        for (const auto& [ns, dev, address] :
             {std::tuple{gw, "lan0", kGatewayLan}, std::tuple{mClient, "eth0", kClientLan},
              std::tuple{gw, "wan0", kGatewayWan}, std::tuple{mUpstream, "up0", kUpstream}}) {
            ASSERT_TRUE(N::ip({"-n", ns, "addr", "add", std::string(address) + "/24", "dev", dev},
                              &why))
                << why;
            ASSERT_TRUE(N::ip({"-n", ns, "link", "set", dev, "up"}, &why)) << why;
        }
        ASSERT_TRUE(N::ip({"-n", mClient, "route", "add", "default", "via", kGatewayLan}, &why))
            << why;
        ASSERT_TRUE(N::ip({"-n", gw, "route", "add", "default", "via", kUpstream}, &why)) << why;

        // The STUN server tells the daemon that its private outer address is forwarded 1:1,
        // which keeps port forwarding enabled.
        ASSERT_TRUE(mStun.start({ipProgram(), "netns", "exec", mUpstream,
                                 qvtest::toolPath("stunresponder"), kUpstream, "3478",
                                 options.reportedExternal},
                                mDir.file("stun.log"), true));
        ASSERT_TRUE(waitForFileText(mDir.file("stun.log"), "ready"))
            << qvtest::readFile(mDir.file("stun.log"));

        // The tables and chains the daemon fills.
        const std::string init = "#!/bin/sh\nset -e\n" + mNft + " -f - <<'EOF'\n" R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
EOF
)";
        qvtest::writeFile(mDir.file("nft_init.sh"), init);
        qvtest::RunResult ran = qvtest::runProgram(
            {ipProgram(), "netns", "exec", gw, "/bin/sh", mDir.file("nft_init.sh")}, "", 30);
        ASSERT_EQ(ran.exitCode, 0) << ran.out;

        mLeases = mDir.file("leases");
        qvtest::writeFile(mLeases, "");
        const std::string ports = options.allowedPorts;
        const std::string conf =
            "ext_ifname=wan0\n"
            "listening_ip=lan0\n"
            "http_port=5000\n"
            "enable_upnp=" + std::string(options.enableUpnp ? "yes" : "no") + "\n"
            "enable_natpmp=yes\n"
            "ext_perform_stun=yes\n"
            "ext_stun_host=" + std::string(kUpstream) + "\n"
            "ext_stun_port=3478\n"
            "lease_file=" + mLeases + "\n"
            "upnp_table_name=filter\n"
            "upnp_nat_table_name=filter\n"
            "upnp_forward_chain=miniupnpd\n"
            "upnp_nat_chain=prerouting_miniupnpd\n"
            "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
            "secure_mode=yes\n"
            "system_uptime=no\n"
            "uuid=5a3e1c4e-7b1d-4f7e-9d0a-6f1e2b3c4d5e\n"
            "allow " + ports + " 10.77.0.0/24 " + ports + "\n"
            "deny 0-65535 0.0.0.0/0 0-65535\n";
        qvtest::writeFile(mDir.file("miniupnpd.conf"), conf);
        ASSERT_TRUE(mDaemon.start({ipProgram(), "netns", "exec", gw, mMiniupnpd, "-f",
                                   mDir.file("miniupnpd.conf"), "-d", "-P",
                                   mDir.file("miniupnpd.pid")},
                                  mDir.file("miniupnpd.log")));
        ASSERT_TRUE(waitForFileText(mDir.file("miniupnpd.log"),
                                    "Listening for NAT-PMP/PCP traffic on port 5351"))
            << qvtest::readFile(mDir.file("miniupnpd.log"));
        ASSERT_TRUE(fileContains(mDir.file("miniupnpd.log"), "Port forwarding is now enabled"))
            << qvtest::readFile(mDir.file("miniupnpd.log"));
    }

    // Starts the receiver-side service in the client namespace.
    void startService(const std::string& address, u16 port) {
        ASSERT_TRUE(mService.start({ipProgram(), "netns", "exec", mClient,
                                    qvtest::toolPath("igdprunner"), address, std::to_string(port),
                                    std::to_string(port)},
                                   mDir.file("service.log"), true));
    }
    // Stops it and expects a clean end.
    void stopService(vq::IgdpService::Mode mode) {
        mService.write("stop\n");
        EXPECT_EQ(mService.waitExit(), 0) << serviceLog();
        EXPECT_TRUE(fileContains(mDir.file("service.log"),
                                 "stopped mode=" + std::to_string(unsigned(mode))))
            << serviceLog();
    }

    std::string serviceLog() { return qvtest::readFile(mDir.file("service.log")); }
    std::string debugLine(const std::string& text) {
        return std::to_string(unsigned(w4::LogLevel_DebugInfo)) + " " + text + "\n";
    }

    qvtest::RunResult listMappings() {
        return qvtest::runProgram(
            {ipProgram(), "netns", "exec", mClient, mUpnpc, "-m", kClientLan, "-l"}, "", 60);
    }

    qvtest::TempDir mDir;
    Namespaces mNamespaces;
    std::string mClient, mGateway, mUpstream;
    std::string mMiniupnpd, mUpnpc, mNft, mLeases;
    // Declared after the namespaces: they end before the namespaces are deleted.
    Background mStun, mDaemon, mService;
};

TEST_F(IgdpRealGateway, UpnpMapsThePortAndStopRemovesIt) {
    ASSERT_NO_FATAL_FAILURE(startGateway({}));
    if (IsSkipped())
        return;
    startService(kClientLan, 47001);
    ASSERT_TRUE(waitForFileText(mDir.file("service.log"), debugLine("(UPnP) UDP port mapping updated.")))
        << serviceLog();
    EXPECT_TRUE(fileContains(mDir.file("service.log"), debugLine("(UPnP) ready.")));

    qvtest::RunResult listed = listMappings();
    const size_t mapped = listed.out.find("UDP 47001->10.77.0.2:47001");
    ASSERT_NE(mapped, std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("'quorvelle'", mapped), listed.out.find('\'', mapped)) << listed.out;

    stopService(vq::IgdpService::Mode_Upnp);
    listed = listMappings();
    EXPECT_NE(listed.out.find("ExternalIPAddress"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("47001->"), std::string::npos) << listed.out;
    EXPECT_FALSE(fileContains(mDir.file("service.log"), "Failed to initialize NAT traversal."));
}

TEST_F(IgdpRealGateway, NatPmpMapsThePortWhenUpnpIsOff) {
    ASSERT_NO_FATAL_FAILURE(startGateway({.enableUpnp = false}));
    if (IsSkipped())
        return;
    startService(kClientLan, 47002);
    ASSERT_TRUE(waitForFileText(mDir.file("service.log"),
                                debugLine("(NAT-PMP) UDP port mapping updated.")))
        << serviceLog();
    const std::string log = serviceLog();
    EXPECT_NE(log.find(debugLine("(UPnP) no devices found.")), std::string::npos) << log;
    EXPECT_NE(log.find(debugLine("(NAT-PMP) ready.")), std::string::npos) << log;

    // The daemon records the mapping in its lease file: UDP:<ext>:<client>:<int>:<expiry>:<desc>
    ASSERT_TRUE(waitForFileText(mLeases, "UDP:47002:10.77.0.2:47002:"))
        << qvtest::readFile(mLeases) << qvtest::readFile(mDir.file("miniupnpd.log"));

    // A NAT-PMP mapping is left to expire at the gateway.
    stopService(vq::IgdpService::Mode_NatPmp);
    EXPECT_TRUE(fileContains(mLeases, "UDP:47002:10.77.0.2:47002:"));
}

TEST_F(IgdpRealGateway, UnconnectedIgdFallsBackToNatPmp) {
    // A gateway that knows only a private external address counts as not connected for UPnP.
    ASSERT_NO_FATAL_FAILURE(startGateway({.reportedExternal = kGatewayWan}));
    if (IsSkipped())
        return;
    startService(kClientLan, 47004);
    ASSERT_TRUE(waitForFileText(mDir.file("service.log"),
                                debugLine("(NAT-PMP) UDP port mapping updated.")))
        << serviceLog();
    EXPECT_TRUE(fileContains(mDir.file("service.log"), "(UPnP) get valid IGD took "));
    EXPECT_TRUE(fileContains(mDir.file("service.log"), "; result=2.")) << serviceLog();
    EXPECT_FALSE(fileContains(mDir.file("service.log"), "(UPnP) ready."));
    ASSERT_TRUE(waitForFileText(mLeases, "UDP:47004:10.77.0.2:47004:")) << qvtest::readFile(mLeases);
    stopService(vq::IgdpService::Mode_NatPmp);
}

TEST_F(IgdpRealGateway, RefusedUpnpMappingIsRetriedLater) {
    ASSERT_NO_FATAL_FAILURE(startGateway({.allowedPorts = "1024-30000"}));
    if (IsSkipped())
        return;
    startService(kClientLan, 47005);
    ASSERT_TRUE(waitForFileText(mDir.file("service.log"),
                                std::to_string(unsigned(w4::LogLevel_Warning)) +
                                    " Failed to update UPnP. Will try again."))
        << serviceLog();
    EXPECT_TRUE(fileContains(mDir.file("service.log"), "(UPnP) add port mapping result="))
        << serviceLog();
    EXPECT_EQ(listMappings().out.find("47005->"), std::string::npos);
    stopService(vq::IgdpService::Mode_Upnp);
}

TEST_F(IgdpRealGateway, StopDuringTheSearchMapsNothing) {
    ASSERT_NO_FATAL_FAILURE(startGateway({}));
    if (IsSkipped())
        return;
    startService(kClientLan, 47006);
    // The stop arrives while the search still waits for answers (it takes its full search
    // time); the gateway is found afterwards but no longer mapped.
    stopService(vq::IgdpService::Mode_Upnp);
    const std::string log = serviceLog();
    EXPECT_NE(log.find(debugLine("(UPnP) ready.")), std::string::npos) << log;
    EXPECT_EQ(log.find("(UPnP) UDP port mapping updated."), std::string::npos) << log;
    EXPECT_EQ(listMappings().out.find("47006->"), std::string::npos);
}

TEST_F(IgdpRealGateway, NoRouteCannotInitNatPmp) {
    // The client namespace alone: a loopback interface and no route at all.
    startService("127.0.0.1", 47003);
    ASSERT_TRUE(waitForFileText(mDir.file("service.log"),
                                std::to_string(unsigned(w4::LogLevel_Warning)) +
                                    " Failed to initialize NAT traversal."))
        << serviceLog();
    const std::string log = serviceLog();
    const size_t none = log.find(debugLine("(UPnP) no devices found."));
    const size_t noInit = log.find(debugLine("(NAT-PMP) could not init; result=-3."));
    EXPECT_NE(none, std::string::npos) << log;
    EXPECT_NE(noInit, std::string::npos) << log;
    EXPECT_LT(none, noInit) << log;
    stopService(vq::IgdpService::Mode_None);
}

} // namespace

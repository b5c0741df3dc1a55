// The UDP impairment proxy (tests/tools/udp_impair) that the end-to-end tests put between two
// processes: run as a child between two sockets of the test on 127.0.0.1, it must forward
// both ways unchanged when told nothing, keep counters that add up to what arrives when it
// drops, duplicates and reorders, and repeat its drops for the same seed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/childprocess.h"
#include "support/testsupport.h"

namespace {

struct Counters {
    u64 sent = 0, dropped = 0, duplicated = 0, reordered = 0, delivered = 0, failed = 0;
};

// "up"/"down" lines of "name=value" fields; missing file: no entries.
std::map<std::string, Counters> parseStats(const std::string& text) {
    std::map<std::string, Counters> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string direction, field;
        words >> direction;
        Counters c;
        while (words >> field) {
            const size_t eq = field.find('=');
            const std::string name = field.substr(0, eq);
            const u64 value = std::stoull(field.substr(eq + 1));
            if (name == "sent") c.sent = value;
            if (name == "dropped") c.dropped = value;
            if (name == "duplicated") c.duplicated = value;
            if (name == "reordered") c.reordered = value;
            if (name == "delivered") c.delivered = value;
            if (name == "failed") c.failed = value;
        }
        out[direction] = c;
    }
    return out;
}

class UdpSocket {
public:
    UdpSocket() {
        mFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int size = 8 << 20;
        setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t length = sizeof a;
        getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &length);
        mPort = ntohs(a.sin_port);
    }
    ~UdpSocket() { close(mFd); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    u16 port() const { return mPort; }

    void sendTo(const sockaddr_in& to, const std::string& data) const {
        ASSERT_EQ(sendto(mFd, data.data(), data.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  ssize_t(data.size()));
    }

    // Everything waiting now; remembers the last source, the address to answer.
    void drain() {
        char buffer[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(mFd, buffer, sizeof buffer, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0)
                return;
            received.emplace_back(buffer, size_t(n));
            lastSource = from;
        }
    }

    std::vector<std::string> received;
    sockaddr_in lastSource{};

private:
    int mFd = -1;
    u16 mPort = 0;
};

sockaddr_in loopback(u16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Datagram `index` of a direction: its tag, the index, and bytes that differ per index.
std::string datagram(char tag, u32 index) {
    std::string d(1, tag);
    d.append(reinterpret_cast<const char*>(&index), sizeof index);
    const std::string body = qvtest::randomBytes(16 + index % 300, index * 2 + (tag == 'd'));
    return d + body;
}

u32 indexOf(const std::string& d) {
    u32 index = 0;
    std::memcpy(&index, d.data() + 1, sizeof index);
    return index;
}

// The proxy between a client socket and an upstream socket of the test.
class UdpImpairTest : public ::testing::Test {
protected:
    void startProxy(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {qvtest::toolPath("udp_impair"), "127.0.0.1:0",
                                         "127.0.0.1:" + std::to_string(mUpstream.port()),
                                         "--stats-file", statsPath()};
        argv.insert(argv.end(), options.begin(), options.end());
        std::remove(statsPath().c_str());  // a previous run's counters must not answer for this one
        mProxy = std::make_unique<qvtest::ChildProcess>();
        ASSERT_TRUE(mProxy->start(argv, mDir.file("proxy.log")));
        mProxyPort = u16(mProxy->waitForPort("port ", 30));
        ASSERT_NE(mProxyPort, 0) << qvtest::readFile(mDir.file("proxy.log"));
    }

    // SIGTERM: the proxy forwards what is queued, releases what it holds and writes its
    // counters before it ends.
    std::map<std::string, Counters> stopProxy() {
        mProxy.reset();
        mClient.drain();
        mUpstream.drain();
        return parseStats(qvtest::readFile(statsPath()));
    }

    std::string statsPath() const { return mDir.file("stats"); }

    // Sends [from, to) of one direction and waits until the proxy has read them all, so that
    // no socket buffer on the way overflows.
    void sendBurst(char tag, u32 from, u32 to) {
        const bool up = tag == 'u';
        for (u32 i = from; i < to; ++i) {
            if (up)
                mClient.sendTo(loopback(mProxyPort), datagram(tag, i));
            else
                mUpstream.sendTo(mUpstream.lastSource, datagram(tag, i));
        }
        ASSERT_TRUE(qvtest::eventually([&] {
            mClient.drain();
            mUpstream.drain();
            return parseStats(qvtest::readFile(statsPath()))[up ? "up" : "down"].sent == to;
        }, 60)) << qvtest::readFile(statsPath());
    }

    // Up and down in turns of 100; down starts once the upstream side knows where to answer.
    void sendBothWays(u32 count) {
        for (u32 at = 0; at < count; at += 100) {
            sendBurst('u', at, std::min(count, at + 100));
            if (at == 0) {
                ASSERT_TRUE(qvtest::eventually([&] {
                    mUpstream.drain();
                    return mUpstream.lastSource.sin_port != 0;
                }, 60));
            }
            sendBurst('d', at, std::min(count, at + 100));
        }
    }

    qvtest::TempDir mDir;
    qvtest::PrintFileOnFailure mLog{mDir.file("proxy.log")};
    UdpSocket mClient;
    UdpSocket mUpstream;
    std::unique_ptr<qvtest::ChildProcess> mProxy;
    u16 mProxyPort = 0;
};

TEST_F(UdpImpairTest, CleanLinkForwardsEverythingInOrderBothWays) {
    constexpr u32 kCount = 1000;
    startProxy({});
    sendBothWays(kCount);
    const auto stats = stopProxy();
    for (const auto& [name, tag, got] :
         {std::tuple{"up", 'u', &mUpstream.received}, std::tuple{"down", 'd', &mClient.received}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(got->size(), kCount);
        for (u32 i = 0; i < kCount; ++i)
            ASSERT_EQ((*got)[i], datagram(tag, i)) << "datagram " << i;
        const Counters c = stats.at(name);
        EXPECT_EQ(c.sent, kCount);
        EXPECT_EQ(c.delivered, kCount);
        EXPECT_EQ(c.dropped + c.duplicated + c.reordered + c.failed, 0u);
    }
}

TEST_F(UdpImpairTest, NewClientSourceGetsTheAnswers) {
    startProxy({});
    mClient.sendTo(loopback(mProxyPort), datagram('u', 0));
    ASSERT_TRUE(qvtest::eventually([&] { mUpstream.drain(); return mUpstream.received.size() == 1; }));
    UdpSocket other;
    other.sendTo(loopback(mProxyPort), datagram('u', 1));
    ASSERT_TRUE(qvtest::eventually([&] { mUpstream.drain(); return mUpstream.received.size() == 2; }));
    mUpstream.sendTo(mUpstream.lastSource, datagram('d', 0));
    ASSERT_TRUE(qvtest::eventually([&] { other.drain(); return other.received.size() == 1; }));
    stopProxy();
    EXPECT_TRUE(mClient.received.empty());
}

TEST_F(UdpImpairTest, ImpairedCountersMatchWhatArrives) {
    constexpr u32 kCount = 2000;
    startProxy({"--seed", "7", "--drop", "10", "--duplicate", "10", "--reorder", "10"});
    sendBothWays(kCount);
    const auto stats = stopProxy();
    for (const auto& [name, tag, got] :
         {std::tuple{"up", 'u', &mUpstream.received}, std::tuple{"down", 'd', &mClient.received}}) {
        SCOPED_TRACE(name);
        const Counters c = stats.at(name);
        EXPECT_EQ(c.sent, kCount);
        EXPECT_EQ(c.failed, 0u);
        EXPECT_EQ(c.delivered, c.sent - c.dropped + c.duplicated);
        // 10% of 2000: far from both 0 and all for any seed.
        EXPECT_GT(c.dropped, 50u);
        EXPECT_GT(c.duplicated, 50u);
        EXPECT_GT(c.reordered, 50u);
        EXPECT_LT(c.dropped + c.duplicated + c.reordered, kCount);

        ASSERT_EQ(got->size(), c.delivered);
        std::vector<u32> copies(kCount, 0);
        u64 descents = 0;
        for (size_t k = 0; k < got->size(); ++k) {
            const std::string& d = (*got)[k];
            ASSERT_GE(d.size(), 5u);
            const u32 index = indexOf(d);
            ASSERT_LT(index, kCount);
            ASSERT_EQ(d, datagram(tag, index));
            ++copies[index];
            if (k > 0 && index < indexOf((*got)[k - 1]))
                ++descents;
        }
        u64 missing = 0, twice = 0;
        for (u32 n : copies) {
            ASSERT_LE(n, 2u);
            missing += n == 0;
            twice += n == 2;
        }
        EXPECT_EQ(missing, c.dropped);
        EXPECT_EQ(twice, c.duplicated);
        // A held datagram comes after its successor, unless its hold timed out first.
        EXPECT_GT(descents, 0u);
        EXPECT_LE(descents, c.reordered);
    }
}

TEST_F(UdpImpairTest, SameSeedDropsTheSameDatagrams) {
    constexpr u32 kCount = 500;
    auto missingFor = [&](const std::string& seed) {
        mUpstream.received.clear();
        startProxy({"--seed", seed, "--up-drop", "20", "--up-reorder", "10"});
        for (u32 at = 0; at < kCount; at += 100)
            sendBurst('u', at, at + 100);
        const auto stats = stopProxy();
        EXPECT_EQ(stats.at("up").sent, kCount);
        std::set<u32> missing;
        for (u32 i = 0; i < kCount; ++i)
            missing.insert(i);
        for (const std::string& d : mUpstream.received)
            missing.erase(indexOf(d));
        EXPECT_EQ(missing.size(), stats.at("up").dropped);
        EXPECT_EQ(stats.at("down").dropped, 0u);
        return missing;
    };
    const std::set<u32> first = missingFor("42");
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(missingFor("42"), first);
    EXPECT_NE(missingFor("43"), first);
}

TEST(UdpImpairTool, RefusesBadArguments) {
    const std::string tool = qvtest::toolPath("udp_impair");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {tool},
             {tool, "127.0.0.1", "127.0.0.1:9"},
             {tool, "127.0.0.1:0", "127.0.0.1:70000"},
             {tool, "127.0.0.1:0", "127.0.0.1:9", "--drop", "101"},
             {tool, "127.0.0.1:0", "127.0.0.1:9", "--drop", "x"},
             {tool, "127.0.0.1:0", "127.0.0.1:9", "--loss", "5"},
             {tool, "127.0.0.1:0", "127.0.0.1:9", "--seed"}}) {
        const auto result = qvtest::runProgram(args);
        EXPECT_EQ(result.exitCode, 2) << result.out;
    }
}

} // namespace

// The UDP impairment proxy (tests/tools/udp_impair) that the end-to-end tests put between two
// processes: run as a child between two sockets of the test on 127.0.0.1, it must forward
// both ways unchanged when told nothing, keep counters that add up to what arrives when it
// drops, duplicates, reorders and delays, repeat its decisions for the same seed, hold a
// reordered datagram back for as many as it is told, never deliver a delayed one early, and
// pass UDP_SEGMENT trains through as the same datagrams.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

struct Rate {
    double datagramsPerSecond = 0, megabytesPerSecond = 0;
};

// The "<dir> rate datagrams_per_s=N mbytes_per_s=X" lines of the proxy's output.
std::map<std::string, Rate> parseRates(const std::string& text) {
    std::map<std::string, Rate> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        char direction[16] = {};
        Rate r;
        if (std::sscanf(line.c_str(), "%15s rate datagrams_per_s=%lf mbytes_per_s=%lf", direction,
                        &r.datagramsPerSecond, &r.megabytesPerSecond) == 3)
            out[direction] = r;
    }
    return out;
}

u64 steadyNs() {
    return u64(std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count());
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

    // One UDP_SEGMENT send: all of the same size but the last, which may be shorter.
    void sendTrain(const sockaddr_in& to, const std::vector<std::string>& segments) const {
        std::vector<iovec> iov;
        size_t bytes = 0;
        for (const std::string& s : segments) {
            iov.push_back({const_cast<char*>(s.data()), s.size()});
            bytes += s.size();
        }
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(u16))] = {};
        msghdr m{};
        m.msg_name = const_cast<sockaddr_in*>(&to);
        m.msg_namelen = sizeof to;
        m.msg_iov = iov.data();
        m.msg_iovlen = iov.size();
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(u16));
        const u16 segment = u16(segments.front().size());
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        ASSERT_EQ(sendmsg(mFd, &m, 0), ssize_t(bytes)) << std::strerror(errno);
    }

    // From now on the kernel may hand over a train as one buffer; drain() splits it.
    void receiveTrains() {
        const int on = 1;
        ASSERT_EQ(setsockopt(mFd, SOL_UDP, UDP_GRO, &on, sizeof on), 0);
    }

    // Everything waiting now, each datagram with the time it was read; remembers the last
    // source, the address to answer.
    void drain() {
        for (;;) {
            sockaddr_in from{};
            iovec iov{mBuffer.data(), mBuffer.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msghdr m{};
            m.msg_name = &from;
            m.msg_namelen = sizeof from;
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(mFd, &m, MSG_DONTWAIT);
            if (n < 0)
                return;
            const u64 now = steadyNs();
            int segment = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO)
                    std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
            const size_t step = segment > 0 ? size_t(segment) : std::max<size_t>(size_t(n), 1);
            trains += step < size_t(n);
            size_t at = 0;
            do {
                const size_t size = std::min(step, size_t(n) - at);
                received.emplace_back(mBuffer.data() + at, size);
                arrivals.push_back(now);
                at += size;
            } while (at < size_t(n));
            lastSource = from;
        }
    }

    void forget() {
        received.clear();
        arrivals.clear();
        lastSource = {};
        trains = 0;
    }

    std::vector<std::string> received;
    std::vector<u64> arrivals;  // steadyNs() when each of `received` was read
    sockaddr_in lastSource{};
    u64 trains = 0;  // reads that held more than one datagram

private:
    int mFd = -1;
    u16 mPort = 0;
    std::vector<char> mBuffer = std::vector<char>(65536);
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
    const auto rates = parseRates(qvtest::readFile(mDir.file("proxy.log")));
    for (const auto& [name, tag, got] :
         {std::tuple{"up", 'u', &mUpstream.received}, std::tuple{"down", 'd', &mClient.received}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(got->size(), kCount);
        u64 bytes = 0;
        for (u32 i = 0; i < kCount; ++i) {
            ASSERT_EQ((*got)[i], datagram(tag, i)) << "datagram " << i;
            bytes += (*got)[i].size();
        }
        const Counters c = stats.at(name);
        EXPECT_EQ(c.sent, kCount);
        EXPECT_EQ(c.delivered, kCount);
        EXPECT_EQ(c.dropped + c.duplicated + c.reordered + c.failed, 0u);
        // The rate's bytes per datagram are the mean size of what went through.
        ASSERT_EQ(rates.count(name), 1u);
        const Rate r = rates.at(name);
        ASSERT_GT(r.datagramsPerSecond, 0);
        EXPECT_NEAR(r.megabytesPerSecond * 1e6 / r.datagramsPerSecond, double(bytes) / kCount,
                    0.02 * double(bytes) / kCount);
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

// What arrived against the counters: each datagram intact, as often as it was duplicated,
// missing as often as it was dropped. Without jitter only a held datagram comes after a later
// one, and the two copies of a duplicated one come together; with jitter each copy has its own.
void expectCountersMatchArrivals(const std::map<std::string, Counters>& stats, u32 count,
                                 const std::vector<std::string>& up,
                                 const std::vector<std::string>& down, bool jittered) {
    for (const auto& [name, tag, got] : {std::tuple{"up", 'u', &up}, std::tuple{"down", 'd', &down}}) {
        SCOPED_TRACE(name);
        const Counters c = stats.at(name);
        EXPECT_EQ(c.sent, count);
        EXPECT_EQ(c.failed, 0u);
        EXPECT_EQ(c.delivered, c.sent - c.dropped + c.duplicated);
        // 10% of 2000: far from both 0 and all for any seed.
        EXPECT_GT(c.dropped, 50u);
        EXPECT_GT(c.duplicated, 50u);
        EXPECT_GT(c.reordered, 50u);
        EXPECT_LT(c.dropped + c.duplicated + c.reordered, count);

        ASSERT_EQ(got->size(), c.delivered);
        std::vector<u32> copies(count, 0);
        std::vector<size_t> firstAt(count, 0);
        u64 descents = 0, copiesApart = 0;
        for (size_t k = 0; k < got->size(); ++k) {
            const std::string& d = (*got)[k];
            ASSERT_GE(d.size(), 5u);
            const u32 index = indexOf(d);
            ASSERT_LT(index, count);
            ASSERT_EQ(d, datagram(tag, index));
            if (copies[index]++ == 0)
                firstAt[index] = k;
            else
                copiesApart += k - firstAt[index] > 1;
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
        EXPECT_GT(descents, 0u);
        // A held datagram comes after its successor, unless its hold timed out first.
        if (!jittered) {
            EXPECT_LE(descents, c.reordered);
        }
        EXPECT_EQ(copiesApart > 0, jittered) << copiesApart << " duplicates apart";
    }
}

TEST_F(UdpImpairTest, ImpairedCountersMatchWhatArrives) {
    constexpr u32 kCount = 2000;
    startProxy({"--seed", "7", "--drop", "10", "--duplicate", "10", "--reorder", "10"});
    sendBothWays(kCount);
    const auto stats = stopProxy();
    expectCountersMatchArrivals(stats, kCount, mUpstream.received, mClient.received, false);
}

TEST_F(UdpImpairTest, DelayedAndHeldBackCountersMatchWhatArrives) {
    constexpr u32 kCount = 2000;
    startProxy({"--seed", "7", "--drop", "10", "--duplicate", "10", "--reorder", "10",
                "--reorder-depth", "3", "--delay", "50", "--jitter", "20"});
    sendBothWays(kCount);
    // The last burst is still in the delay line: the proxy sends it before it ends.
    const auto stats = stopProxy();
    expectCountersMatchArrivals(stats, kCount, mUpstream.received, mClient.received, true);
}

TEST_F(UdpImpairTest, SameSeedDeliversTheSameSequence) {
    constexpr u32 kCount = 500;
    auto deliveredFor = [&](const std::string& seed) {
        mUpstream.forget();
        startProxy({"--seed", seed, "--up-drop", "20", "--up-duplicate", "10", "--up-reorder",
                    "10", "--up-reorder-depth", "3"});
        // One burst: a pause would let a held datagram time out on one run and not the other.
        sendBurst('u', 0, kCount);
        const auto stats = stopProxy();
        EXPECT_EQ(stats.at("up").sent, kCount);
        std::set<u32> missing;
        for (u32 i = 0; i < kCount; ++i)
            missing.insert(i);
        for (const std::string& d : mUpstream.received)
            missing.erase(indexOf(d));
        EXPECT_EQ(missing.size(), stats.at("up").dropped);
        EXPECT_EQ(stats.at("down").dropped, 0u);
        return std::pair{missing, mUpstream.received};
    };
    const auto first = deliveredFor("42");
    EXPECT_FALSE(first.first.empty());
    const auto again = deliveredFor("42");
    EXPECT_EQ(again.first, first.first);
    EXPECT_TRUE(again.second == first.second) << "same drops, other copies or order";
    EXPECT_NE(deliveredFor("43").first, first.first);
}

TEST_F(UdpImpairTest, ReorderedDatagramWaitsForTheNextDepthOnes) {
    struct Case {
        std::vector<std::string> options;
        u32 depth;  // of the up direction
    };
    const Case cases[] = {
        {{"--up-reorder", "10"}, 1},
        {{"--up-reorder", "10", "--reorder-depth", "4"}, 4},
        {{"--up-reorder", "10", "--up-reorder-depth", "7", "--down-reorder-depth", "2"}, 7},
    };
    constexpr u32 kCount = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth));
        mUpstream.forget();
        std::vector<std::string> options = {"--seed", "11"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        startProxy(options);
        sendBurst('u', 0, kCount);
        const u64 reordered = stopProxy().at("up").reordered;
        ASSERT_EQ(mUpstream.received.size(), kCount);
        // How many later datagrams came before each: 0, or the depth for a held one (fewer
        // when its hold timed out, as the last one's does).
        std::vector<u32> order;
        for (const std::string& d : mUpstream.received)
            order.push_back(indexOf(d));
        u64 full = 0, early = 0;
        for (size_t k = 0; k < order.size(); ++k) {
            u32 passed = 0;
            for (size_t j = 0; j < k; ++j)
                passed += order[j] > order[k];
            ASSERT_LE(passed, c.depth) << "datagram " << order[k];
            full += passed == c.depth;
            early += passed != 0 && passed < c.depth;
        }
        EXPECT_EQ(full + early, reordered);
        EXPECT_GT(full, reordered / 2);
    }
}

TEST_F(UdpImpairTest, DelayedDatagramsNeverArriveEarly) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        u64 upAtLeastMs, downAtLeastMs;  // delay - jitter
        bool upShuffled, downShuffled;
    };
    const Case cases[] = {
        {"delay", {"--delay", "30"}, 30, 30, false, false},
        {"delay and jitter", {"--delay", "30", "--jitter", "20"}, 10, 10, true, true},
        {"one direction each",
         {"--up-delay", "20", "--up-jitter", "20", "--down-delay", "15"}, 0, 15, true, false},
    };
    constexpr u32 kCount = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mUpstream.forget();
        mClient.forget();
        std::vector<std::string> options = {"--seed", "5"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        startProxy(options);
        std::vector<u64> sentUp(kCount), sentDown(kCount);
        for (u32 i = 0; i < kCount; ++i) {
            sentUp[i] = steadyNs();
            mClient.sendTo(loopback(mProxyPort), datagram('u', i));
        }
        ASSERT_TRUE(qvtest::eventually([&] {
            mUpstream.drain();
            return mUpstream.received.size() == kCount;
        }));
        for (u32 i = 0; i < kCount; ++i) {
            sentDown[i] = steadyNs();
            mUpstream.sendTo(mUpstream.lastSource, datagram('d', i));
        }
        ASSERT_TRUE(qvtest::eventually([&] {
            mClient.drain();
            return mClient.received.size() == kCount;
        }));
        stopProxy();
        for (const auto& [name, tag, socket, sent, atLeastMs, shuffled] :
             {std::tuple{"up", 'u', &mUpstream, &sentUp, c.upAtLeastMs, c.upShuffled},
              std::tuple{"down", 'd', &mClient, &sentDown, c.downAtLeastMs, c.downShuffled}}) {
            SCOPED_TRACE(name);
            ASSERT_EQ(socket->received.size(), kCount);
            u64 descents = 0;
            for (size_t k = 0; k < kCount; ++k) {
                const u32 index = indexOf(socket->received[k]);
                ASSERT_EQ(socket->received[k], datagram(tag, index));
                ASSERT_GE(socket->arrivals[k] - (*sent)[index], atLeastMs * 1'000'000)
                    << "datagram " << index;
                if (k > 0 && index < indexOf(socket->received[k - 1]))
                    ++descents;
            }
            EXPECT_EQ(descents > 0, shuffled);
        }
    }
}

TEST_F(UdpImpairTest, FullDelayLineHoldsTheRestBackAndLosesNothing) {
    // More bytes than the delay line holds, faster than it lets them go: the line wraps, and
    // what it has no room for waits in the proxy's socket.
    constexpr u32 kCount = 1200;
    constexpr u32 kChunk = 50;  // well within a socket's buffer
    auto big = [](u32 index) {
        std::string d(1, 'u');
        d.append(reinterpret_cast<const char*>(&index), sizeof index);
        return d + qvtest::randomBytes(1000 + (index * 7919) % 64000, index);
    };
    startProxy({"--up-delay", "1000"});
    std::vector<u64> sentAfter(kCount);
    for (u32 at = 0; at < kCount; at += kChunk) {
        const u64 start = steadyNs();
        for (u32 i = at; i < at + kChunk; ++i) {
            sentAfter[i] = start;
            mClient.sendTo(loopback(mProxyPort), big(i));
        }
        ASSERT_TRUE(qvtest::eventually([&] {
            mUpstream.drain();
            return parseStats(qvtest::readFile(statsPath()))["up"].sent == at + kChunk;
        }, 60));
    }
    ASSERT_TRUE(qvtest::eventually([&] {
        mUpstream.drain();
        return mUpstream.received.size() >= kCount;
    }, 60)) << mUpstream.received.size();
    const auto stats = stopProxy();
    ASSERT_EQ(mUpstream.received.size(), kCount);
    for (u32 i = 0; i < kCount; ++i) {
        ASSERT_EQ(mUpstream.received[i], big(i)) << "datagram " << i;
        ASSERT_GE(mUpstream.arrivals[i] - sentAfter[i], 1000'000'000u) << "datagram " << i;
    }
    EXPECT_EQ(stats.at("up").delivered, kCount);
    EXPECT_EQ(stats.at("up").failed, 0u);
}

TEST_F(UdpImpairTest, SegmentedTrainsArriveAsTheSameDatagrams) {
    // Each inner list is one send: a UDP_SEGMENT train, or a plain datagram when alone.
    struct Case {
        const char* name;
        std::vector<std::vector<size_t>> sends;
        bool trainsOut;  // whether the proxy surely forwards some as trains
    };
    const auto same = [](size_t count, size_t size) { return std::vector<size_t>(count, size); };
    auto shortLast = same(20, 1400);
    shortLast.push_back(300);
    const Case cases[] = {
        {"64 of 1000", {same(64, 1000)}, true},
        {"a shorter last one", {shortLast}, true},
        {"more than 64 in a row", {same(40, 1000), same(40, 1000)}, true},
        {"more than 65507 bytes in a row", {same(30, 1400), same(30, 1400)}, true},
        {"one by one, mixed",
         {{1200}, {1200}, {1200}, {600}, {1200}, {1200}, {9000}, {9000}, {100}, {0}, {1472},
          {1472}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mUpstream.forget();
        startProxy({});
        mUpstream.receiveTrains();
        std::vector<std::string> sent;
        for (const std::vector<size_t>& sizes : c.sends) {
            std::vector<std::string> train;
            for (size_t size : sizes) {
                train.push_back(qvtest::randomBytes(size, u32(sent.size() + 1)));
                sent.push_back(train.back());
            }
            if (train.size() == 1)
                mClient.sendTo(loopback(mProxyPort), train.front());
            else
                mClient.sendTrain(loopback(mProxyPort), train);
        }
        ASSERT_TRUE(qvtest::eventually([&] {
            mUpstream.drain();
            return mUpstream.received.size() >= sent.size();
        })) << mUpstream.received.size() << " of " << sent.size();
        const auto stats = stopProxy();
        EXPECT_TRUE(mUpstream.received == sent) << "split, merged or changed on the way";
        EXPECT_EQ(stats.at("up").sent, sent.size());
        EXPECT_EQ(stats.at("up").delivered, sent.size());
        if (c.trainsOut) {
            EXPECT_GT(mUpstream.trains, 0u) << "sent one by one";
        }
    }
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
             {tool, "127.0.0.1:0", "127.0.0.1:9", "--seed"},
             {tool, "127.0.0.1:0", "127.0.0.1:9", "--reorder-depth", "0"},
             {tool, "127.0.0.1:0", "127.0.0.1:9", "--up-reorder-depth", "1.5"},
             {tool, "127.0.0.1:0", "127.0.0.1:9", "--delay", "-1"},
             {tool, "127.0.0.1:0", "127.0.0.1:9", "--down-jitter", "x"},
             {tool, "127.0.0.1:0", "127.0.0.1:9", "--up-latency", "5"}}) {
        const auto result = qvtest::runProgram(args);
        EXPECT_EQ(result.exitCode, 2) << result.out;
    }
}

} // namespace

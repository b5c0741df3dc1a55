// The rate balancer's sender set under concurrent registration, and its balances while no cap
// is installed.
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "server/sender/ratebalancer.h"

namespace {

using vq::BandwidthLimits;
using vq::RateBalancer;

// Stand-ins: the balancer only keeps and orders the pointers while no cap is installed.
std::array<char, 64> gSenderSlots;
std::array<char, 4> gReceiverSlots;

vq::Sender* fakeSender(std::size_t i) { return reinterpret_cast<vq::Sender*>(&gSenderSlots[i]); }
vq::Receiver* fakeReceiver(std::size_t i) {
    return reinterpret_cast<vq::Receiver*>(&gReceiverSlots[i]);
}

TEST(BandwidthLimits, DefaultsHoldNoCap) {
    const BandwidthLimits l;
    EXPECT_FALSE(l.outgoingRateLimited);
    EXPECT_EQ(l.outgoingRateLimit, -1.0f);
    EXPECT_EQ(l.incomingRateLimited, std::vector<bool>{false});
    EXPECT_EQ(l.incomingRateLimit, std::vector<float>{-1.0f});
    EXPECT_EQ(l.incomingConnectionLimit, 4294967295u);
    EXPECT_FALSE(l.borrowIncoming);
    EXPECT_FALSE(l.borrowOutgoing);
    EXPECT_FALSE(l.anyActive());
}

TEST(BandwidthLimits, ACapIsActiveOnlyWithItsFlagAndARate) {
    struct Row {
        bool outFlag;
        float out;
        std::vector<bool> inFlags;
        std::vector<float> in;
        bool active;
    };
    const Row rows[] = {
        {true, -1, {false}, {-1}, false},          // flag without a rate
        {false, 100000, {false}, {-1}, false},     // rate without its flag
        {true, 0, {false}, {-1}, true},
        {true, 100000, {false}, {-1}, true},
        {false, -1, {true}, {-1}, false},
        {false, -1, {true}, {50000}, true},
        {false, -1, {false, true}, {-1, 50000}, true},
        {false, -1, {true}, {-1, 50000}, false},   // the second port's flag is missing
    };
    for (const Row& r : rows) {
        BandwidthLimits l;
        l.outgoingRateLimited = r.outFlag;
        l.outgoingRateLimit = r.out;
        l.incomingRateLimited = r.inFlags;
        l.incomingRateLimit = r.in;
        EXPECT_EQ(l.anyActive(), r.active) << r.outFlag << " " << r.out << " " << r.in.size();
    }
}

TEST(RateBalancer, StartsWithDefaultLimitsUnlocked) {
    RateBalancer balancer({fakeReceiver(0)}, nullptr, nullptr);
    const RateBalancer::Installed now = balancer.installed();
    EXPECT_EQ(now.limits, BandwidthLimits{});
    EXPECT_FALSE(now.locked);
    EXPECT_FALSE(balancer.hasLimits());
    EXPECT_EQ(balancer.senderCount(), 0u);
}

TEST(RateBalancer, RegistrationFromManyThreadsKeepsTheSetExact) {
    RateBalancer balancer({fakeReceiver(0), fakeReceiver(1)}, nullptr, nullptr);
    constexpr std::size_t kThreads = 8;
    constexpr std::size_t kPerThread = gSenderSlots.size() / kThreads;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread owns its own senders, as each sender thread registers only itself;
            // the last one of each thread stays registered.
            for (int round = 0; round < kRounds; ++round)
                for (std::size_t i = 0; i < kPerThread; ++i) {
                    vq::Sender* s = fakeSender(t * kPerThread + i);
                    balancer.addSender(s);
                    balancer.addSender(s);   // twice: still one entry
                    if (i + 1 != kPerThread || round + 1 != kRounds)
                        balancer.removeSender(s);
                }
        });
    }
    for (std::thread& th : threads)
        th.join();

    EXPECT_EQ(balancer.senderCount(), kThreads);
    for (std::size_t t = 0; t < kThreads; ++t)
        for (std::size_t i = 0; i < kPerThread; ++i)
            EXPECT_EQ(balancer.hasSender(fakeSender(t * kPerThread + i)), i + 1 == kPerThread)
                << t << "/" << i;
    // Every registration call balanced once, and nothing was posted.
    const u64 calls = kThreads * kRounds * (3 * kPerThread) - kThreads;
    const vq::RateBalancerCounters c = balancer.counters();
    EXPECT_EQ(c.balances, calls);
    EXPECT_EQ(c.senderSharesPosted, 0u);
    EXPECT_EQ(c.receiverSharesPosted, 0u);
}

TEST(RateBalancer, BalanceWithDefaultLimitsPostsNothing) {
    RateBalancer balancer({fakeReceiver(0), fakeReceiver(1), fakeReceiver(2)}, nullptr, nullptr);
    for (std::size_t i = 0; i < 5; ++i)
        balancer.addSender(fakeSender(i));
    balancer.rebalance();
    balancer.setActiveIncoming(3);
    balancer.setActiveIncoming(0);
    balancer.removeSender(fakeSender(0));

    const vq::RateBalancerCounters c = balancer.counters();
    EXPECT_EQ(c.balances, 9u);
    EXPECT_EQ(c.senderSharesPosted, 0u);
    EXPECT_EQ(c.receiverSharesPosted, 0u);
    EXPECT_EQ(balancer.installed().limits, BandwidthLimits{});
}

TEST(RateBalancer, UnchangedIncomingActivityDoesNotRebalance) {
    RateBalancer balancer({fakeReceiver(0)}, nullptr, nullptr);
    balancer.setActiveIncoming(0);   // the starting value
    EXPECT_EQ(balancer.counters().balances, 0u);
    balancer.setActiveIncoming(2);
    balancer.setActiveIncoming(2);
    EXPECT_EQ(balancer.counters().balances, 1u);
}

} // namespace

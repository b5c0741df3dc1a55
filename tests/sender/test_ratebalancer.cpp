// The rate balancer's sender set under concurrent registration, its balances while no cap is
// installed, the validation and division of installed caps, and their JSON form.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "arch/jsonnode.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "arch/thread.h"
#include "server/sender/ratebalancer.h"

namespace {

using vq::BandwidthLimits;
using vq::IncomingShare;
using vq::RateBalancer;

// Stand-ins: the balancer only keeps and orders the pointers while no cap is installed.
std::array<char, 64> gSenderSlots;
// Its size bounds the index given to fakeReceiver: 0 to 3. A test that needs more receivers must
// enlarge the array first.
std::array<char, 4> gReceiverSlots;

// One byte per slot is enough, since only the address matters: distinct, and ordered by index. The
// pointer must not be dereferenced. Once a cap is installed the balancer asks for a sender's
// maximum rate and posts shares to it, so Balancing replaces those calls with ones that use the
// pointer only as a map key.
vq::Sender* fakeSender(std::size_t i) { return reinterpret_cast<vq::Sender*>(&gSenderSlots[i]); }
vq::Receiver* fakeReceiver(std::size_t i) {
    return reinterpret_cast<vq::Receiver*>(&gReceiverSlots[i]);
}

// The value -1 means no rate and 4294967295, the largest u32, means no connection limit. The
// per-port lists start with one entry rather than empty, which matters because an empty rate list
// is refused on install.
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

// A rate counts from 0 upwards, so a cap of 0 is active while -1 is not. Incoming flags and rates
// are paired by index, and a rate whose index has no flag counts as not limited.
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
    // The two null pointers take the place of the sender and receiver mutexes that Balancing
    // passes. The tests that pass null install no cap, so no share is posted in them.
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
    // 64 slots over 8 threads gives 8 senders each. Thread t uses slots t * 8 to t * 8 + 7, so no
    // two threads register the same pointer and the final set can be predicted.
    constexpr std::size_t kPerThread = gSenderSlots.size() / kThreads;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        // The index t is captured by value because the loop changes it while the threads already
        // run; the balancer is shared by reference, which is the point of the test.
        threads.emplace_back([&, t] {
            // Each thread owns its own senders, as each sender thread registers only itself;
            // the last one of each thread stays registered.
            for (int round = 0; round < kRounds; ++round)
                for (std::size_t i = 0; i < kPerThread; ++i) {
                    vq::Sender* s = fakeSender(t * kPerThread + i);
                    balancer.addSender(s);
                    balancer.addSender(s);   // twice: still one entry
                    // False only for the last slot in the last round, so that one removal is
                    // skipped and each thread leaves exactly one sender behind.
                    if (i + 1 != kPerThread || round + 1 != kRounds)
                        balancer.removeSender(s);
                }
        });
    }
    // The joins must come before the checks: only then is the set at rest and the count exact.
    for (std::thread& th : threads)
        th.join();

    EXPECT_EQ(balancer.senderCount(), kThreads);
    for (std::size_t t = 0; t < kThreads; ++t)
        for (std::size_t i = 0; i < kPerThread; ++i)
            EXPECT_EQ(balancer.hasSender(fakeSender(t * kPerThread + i)), i + 1 == kPerThread)
                << t << "/" << i;
    // Every registration call balanced once, and nothing was posted.
    const u64 calls = kThreads * kRounds * (3 * kPerThread) - kThreads;
    // Each thread makes 500 rounds of 8 senders with 3 calls, so 8 * 500 * 24 = 96,000 calls, less
    // the 8 skipped removals: 95,992. The repeated addSender is included, so it balances although
    // it adds no entry.
    const vq::RateBalancerCounters c = balancer.counters();
    EXPECT_EQ(c.balances, calls);
    EXPECT_EQ(c.senderSharesPosted, 0u);
    EXPECT_EQ(c.receiverSharesPosted, 0u);
}

// The nine balances are five additions, one explicit rebalance, two changes of the incoming count
// (0 to 3 and back to 0) and one removal. They are counted although no cap gives them anything to
// post.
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

// Only a changed count balances: 0 to 0 does nothing, 0 to 2 balances once, and the second 2 does
// nothing, which leaves the counter at 1.
TEST(RateBalancer, UnchangedIncomingActivityDoesNotRebalance) {
    RateBalancer balancer({fakeReceiver(0)}, nullptr, nullptr);
    balancer.setActiveIncoming(0);   // the starting value
    EXPECT_EQ(balancer.counters().balances, 0u);
    balancer.setActiveIncoming(2);
    balancer.setActiveIncoming(2);
    EXPECT_EQ(balancer.counters().balances, 1u);
}

// --- Installed caps ------------------------------------------------------------------------

constexpr u32 kNone = BandwidthLimits::kNoConnectionLimit;

// Sets the flag along with the rate, since either one alone is no active cap. The rate is passed
// on unchecked, so tests can hand in values that setLimits refuses or normalizes, such as 17999 or
// -5.
BandwidthLimits outgoing(float rate) {
    BandwidthLimits l;
    l.outgoingRateLimited = true;
    l.outgoingRateLimit = rate;
    return l;
}

// Fills a single list entry, which setLimits accepts for any number of receivers as the same limit
// for all of them. Per-port tests overwrite the lists afterwards.
BandwidthLimits incoming(float rate, u32 connections = kNone) {
    BandwidthLimits l;
    l.incomingRateLimited = {true};
    l.incomingRateLimit = {rate};
    l.incomingConnectionLimit = connections;
    return l;
}

// A balancer over fake engines that records every share it posts; the senders' maximum send
// rates are set per test.
class Balancing : public ::testing::Test {
protected:
    // Replaces the balancer but keeps the recorded shares and maxima, so a test that calls it in a
    // loop has to clear whichever records it reads. The recording calls are put in place before a
    // sender is added or a cap installed, so nothing reaches the fake pointers.
    void make(std::size_t receivers) {
        std::vector<vq::Receiver*> list;
        for (std::size_t i = 0; i < receivers; ++i)
            list.push_back(fakeReceiver(i));
        balancer = std::make_unique<RateBalancer>(list, &senderMutex, &receiverMutex);
        for (vq::Receiver* r : list)
            balancer->attachReceiver(r, [this, r](const IncomingShare& s) {
                receiverShares[r].push_back(s);
            });
        RateBalancer::SenderCalls calls;
        // A sender without an entry reports -1, which the balancer takes as having no maximum of
        // its own.
        calls.maxSendRate = [this](vq::Sender* s) {
            auto it = maxima.find(s);
            return it == maxima.end() ? -1.0f : it->second;
        };
        calls.postShare = [this](vq::Sender* s, float share) { senderShares[s].push_back(share); };
        balancer->setSenderCallsForTest(calls);
    }
    // The maximum is stored before the sender is added, because addSender balances at once and may
    // already ask for it. Senders always take slots 0 upwards, so index i here is the index that
    // lastShare expects.
    void addSenders(const std::vector<float>& maxRates) {
        for (std::size_t i = 0; i < maxRates.size(); ++i) {
            maxima[fakeSender(i)] = maxRates[i];
            balancer->addSender(fakeSender(i));
        }
    }
    bool install(const BandwidthLimits& l, std::string* message = nullptr) {
        std::string text;
        // The empty second argument means that no connections outside the registered set are
        // visited. That suffices for the tests that use this helper, as none of them switches an
        // outgoing cap off through it.
        const bool ok = balancer->setLimits(l, {}, &text);
        if (message)
            *message = text;
        return ok;
    }
    // Tells a sender that was never posted to (nullopt) from one that was told it has no limit
    // (-1). Only the newest share is returned, as adding senders and changing counts can post
    // earlier ones.
    std::optional<float> lastShare(std::size_t sender) const {
        auto it = senderShares.find(fakeSender(sender));
        if (it == senderShares.end() || it->second.empty())
            return std::nullopt;
        return it->second.back();
    }
    std::optional<IncomingShare> lastIncoming(std::size_t receiver) const {
        auto it = receiverShares.find(fakeReceiver(receiver));
        if (it == receiverShares.end() || it->second.empty())
            return std::nullopt;
        return it->second.back();
    }

    // The mutexes are declared before the balancer because members are destroyed in reverse order:
    // the balancer, which is given their addresses, goes first.
    w4::Mutex senderMutex;
    w4::Mutex receiverMutex;
    std::unique_ptr<RateBalancer> balancer;
    std::map<vq::Sender*, float> maxima;
    std::map<vq::Sender*, std::vector<float>> senderShares;
    std::map<const vq::Receiver*, std::vector<IncomingShare>> receiverShares;
};

TEST_F(Balancing, LimitsAreValidatedAndARefusalChangesNothing) {
    struct Row {
        const char* name;
        BandwidthLimits limits;
        std::size_t receivers;
        const char* message;   // null: accepted
    };
    // Two rates for three receivers match neither accepted form, which is one rate for all or one
    // per receiver.
    BandwidthLimits twoForThree = incoming(50000);
    twoForThree.incomingRateLimited = {true, true};
    twoForThree.incomingRateLimit = {50000, 60000};
    // Only the rate list grows to three; the flags stay at two. The install is still accepted, so
    // it is the number of rates that is checked against the receivers, not the number of flags.
    BandwidthLimits threeForThree = twoForThree;
    threeForThree.incomingRateLimit.push_back(70000);
    BandwidthLimits noIncoming;
    noIncoming.incomingRateLimit.clear();
    // The messages give the rate times 8 over 1000: 17,999 becomes 143.992, and the lowest
    // accepted rate, 18,000, becomes exactly 144. A rate of 0 is refused as too small, while a
    // negative one is accepted as no cap.
    const Row rows[] = {
        {"incoming 17,999", incoming(17999), 1,
         "Incoming rate limit 143.992000 is too small; must be at least 144.000000"},
        {"incoming 18,000", incoming(18000), 1, nullptr},
        {"incoming 10,000", incoming(10000), 1,
         "Incoming rate limit 80.000000 is too small; must be at least 144.000000"},
        {"incoming 0", incoming(0), 1,
         "Incoming rate limit 0.000000 is too small; must be at least 144.000000"},
        {"outgoing 17,999", outgoing(17999), 1,
         "Outgoing rate limit 143.992000 is too small; must be at least 144.000000"},
        {"outgoing 18,000", outgoing(18000), 1, nullptr},
        {"negative means none", outgoing(-5), 1, nullptr},
        {"two limits, three receivers", twoForThree, 3,
         "Incoming rate limits must match the same receiving ports numbers or set the same for all"},
        {"three limits, three receivers", threeForThree, 3, nullptr},
        {"one limit for three receivers", incoming(50000), 3, nullptr},
        {"no incoming entry", noIncoming, 1,
         "Incoming rate limits must match the same receiving ports numbers or set the same for all"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh balancer for each row, so that a refusal can be checked against the default
        // limits instead of those the previous row installed.
        make(r.receivers);
        std::string message;
        const bool ok = install(r.limits, &message);
        EXPECT_EQ(ok, r.message == nullptr);
        if (r.message) {
            EXPECT_EQ(message, r.message);
            EXPECT_EQ(balancer->installed().limits, BandwidthLimits{});
        } else {
            // This holds even for the row with -5: its rate is stored as none, but its flag stays
            // set and differs from the defaults.
            EXPECT_NE(balancer->installed().limits, BandwidthLimits{});
        }
    }
    // A negative rate is normalized to exactly -1 on install, so later comparisons see one value
    // for no rate.
    make(1);
    ASSERT_TRUE(install(outgoing(-5)));
    EXPECT_EQ(balancer->installed().limits.outgoingRateLimit, -1.0f);
}

// The lock refuses even a cap that would pass validation, and the limits installed before it stay
// in force.
TEST_F(Balancing, ALockedBalancerRefuses) {
    make(1);
    ASSERT_TRUE(install(outgoing(100000)));
    balancer->lock();
    std::string message;
    EXPECT_FALSE(install(outgoing(200000), &message));
    EXPECT_EQ(message, "Bandwidth limit locked from further changes.");
    EXPECT_TRUE(balancer->installed().locked);
    EXPECT_EQ(balancer->installed().limits, outgoing(100000));
}

TEST_F(Balancing, SharesOfTheCaps) {
    struct Row {
        const char* name;
        BandwidthLimits limits;
        std::vector<float> senderMaxima;   // -1: none
        u64 activeSources;
        // Left shorter than the sender list when the senders beyond it must get no post at all, as
        // in the rows with only an incoming cap.
        std::vector<float> shares;         // per sender
        std::optional<IncomingShare> incomingShare;
    };
    // With no source active the sender may use both caps, 50,000 + 60,000 = 110,000, while
    // incoming keeps its floor of 3,000 and one connection.
    BandwidthLimits borrowIn = outgoing(50000);
    borrowIn.incomingRateLimited = {true};
    borrowIn.incomingRateLimit = {60000};
    borrowIn.borrowIncoming = true;
    // The sender takes only its maximum of 20,000, so 80,000 of the outgoing cap is left. Added to
    // the incoming 50,000 that is 130,000, less 7,800 for the one sender's acks: 122,200.
    BandwidthLimits borrowOut = outgoing(100000);
    borrowOut.incomingRateLimited = {true};
    borrowOut.incomingRateLimit = {50000};
    borrowOut.borrowOutgoing = true;
    // Acks are reserved at 7,800 per connection in the other direction. Two active sources leave
    // 100,000 - 15,600 = 84,400, or 42,200 for each of two senders. A tight outgoing cap of 18,000
    // sets aside one connection's acks, and 10,200 over six senders is 1,700. For incoming, 18,000
    // less three times 7,800 would be negative, so the floor of 3,000 applies.
    const Row rows[] = {
        {"a capped sender leaves its excess to the other", outgoing(100000), {20000, 1000000}, 0,
         {20000, 80000}, std::nullopt},
        {"equal shares without maxima", outgoing(90000), {-1, -1, -1}, 0, {30000, 30000, 30000},
         std::nullopt},
        {"active sources reserve their acks", outgoing(100000), {-1, -1}, 2, {42200, 42200},
         std::nullopt},
        {"tight with senders: one connection", outgoing(18000), {-1, -1, -1, -1, -1, -1}, 0,
         {1700, 1700, 1700, 1700, 1700, 1700}, IncomingShare{true, -1, 1}},
        {"tight without senders: floor(B / 7800)", outgoing(40000), {}, 6, {},
         IncomingShare{true, -1, 5}},
        {"incoming pays for the senders' acks", incoming(100000, 4), {-1}, 0, {},
         IncomingShare{true, 92200, 4}},
        {"incoming never below 3000", incoming(18000), {-1, -1, -1}, 0, {},
         IncomingShare{true, 3000, 1}},
        {"borrowing the incoming cap while no source is active", borrowIn, {-1}, 0, {110000},
         IncomingShare{true, 3000, 1}},
        {"borrowing what the senders leave", borrowOut, {20000}, 0, {20000},
         IncomingShare{true, 122200, 40}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The records outlive make(), so without clearing them a share from the previous row could
        // pass for one of this row.
        senderShares.clear();
        receiverShares.clear();
        maxima.clear();
        make(1);
        addSenders(r.senderMaxima);
        // Reported before the install, so that the balance made by the install already reckons
        // with the active sources.
        balancer->setActiveIncoming(fakeReceiver(0), r.activeSources);
        ASSERT_TRUE(install(r.limits));
        for (std::size_t i = 0; i < r.senderMaxima.size(); ++i)
            if (i < r.shares.size())
                EXPECT_EQ(lastShare(i), r.shares[i]) << "sender " << i;
            else
                EXPECT_EQ(lastShare(i), std::nullopt) << "sender " << i;
        if (r.incomingShare) {
            ASSERT_TRUE(lastIncoming(0).has_value());
            EXPECT_EQ(lastIncoming(0)->limited, r.incomingShare->limited);
            EXPECT_EQ(lastIncoming(0)->rate, r.incomingShare->rate);
            EXPECT_EQ(lastIncoming(0)->connectionLimit, r.incomingShare->connectionLimit);
        } else {
            // Unlimited incoming: only the open share of the install itself.
            EXPECT_EQ(lastIncoming(0), IncomingShare{});
        }
    }
}

// Runs through combinations in which the reserve for acks exceeds the cap, such as 12 senders
// needing 93,600 against an incoming cap of 18,000. A rate or connection limit of 0 would shut a
// receiver off completely.
TEST_F(Balancing, EveryIncomingShareKeepsAFloorAndAConnection) {
    for (float out : {-1.0f, 18000.0f, 40000.0f, 1e6f})
        for (float in : {18000.0f, 30000.0f, 1e6f})
            for (std::size_t senders : {0, 1, 4, 12})
                for (u64 active : {0, 1, 7}) {
                    SCOPED_TRACE(testing::Message() << out << " " << in << " " << senders << " "
                                                    << active);
                    receiverShares.clear();
                    make(2);
                    addSenders(std::vector<float>(senders, -1.0f));
                    // Only the second receiver has sources, so the floor is checked for an idle
                    // port beside a busy one.
                    balancer->setActiveIncoming(fakeReceiver(1), active);
                    BandwidthLimits l = incoming(in);
                    // An outgoing rate of -1 leaves the flag off as well, which covers the case of
                    // an incoming cap alone.
                    l.outgoingRateLimited = out >= 0;
                    l.outgoingRateLimit = out;
                    ASSERT_TRUE(install(l));
                    for (std::size_t r = 0; r < 2; ++r) {
                        ASSERT_TRUE(lastIncoming(r).has_value());
                        EXPECT_GE(lastIncoming(r)->rate, 3000.0f);
                        EXPECT_GE(lastIncoming(r)->connectionLimit, 1u);
                    }
                }
}

// Comparing the whole list rather than the last share also proves that each receiver is posted to
// exactly once per install.
TEST_F(Balancing, InstallingOpensTheReceiversThatAreNotLimited) {
    make(3);
    BandwidthLimits l;
    // Three cases by index: a rate without its flag is fully open, a flag without a rate limits
    // only the connections, and a flag with a rate gets both. No sender is registered, so nothing
    // is taken off the 50,000 for acks.
    l.incomingRateLimited = {false, true, true};
    l.incomingRateLimit = {50000, -1, 50000};
    l.incomingConnectionLimit = 6;
    ASSERT_TRUE(install(l));
    EXPECT_EQ(receiverShares[fakeReceiver(0)], (std::vector<IncomingShare>{{false, -1, kNone}}));
    EXPECT_EQ(receiverShares[fakeReceiver(1)], (std::vector<IncomingShare>{{true, -1, 6}}));
    // The limited one gets its share from the balance alone.
    EXPECT_EQ(receiverShares[fakeReceiver(2)], (std::vector<IncomingShare>{{true, 50000, 6}}));
}

TEST_F(Balancing, SwitchingTheOutgoingCapOffGivesEverySenderNoLimit) {
    make(1);
    addSenders({-1, -1});
    ASSERT_TRUE(install(outgoing(100000)));
    ASSERT_EQ(lastShare(0), 50000.0f);
    // The destination manager knows a third connection, idle and so not in the set.
    std::vector<vq::Sender*> visited;
    // The balancer passes in the action and this function applies it to each known connection. It
    // is how a sender outside the set is told that its old limit is gone; otherwise that sender
    // would keep it.
    const RateBalancer::ConnectionSenders all = [&](const std::function<void(vq::Sender*)>& visit) {
        for (std::size_t i = 0; i < 3; ++i) {
            visited.push_back(fakeSender(i));
            visit(fakeSender(i));
        }
    };
    std::string message;
    ASSERT_TRUE(balancer->setLimits(BandwidthLimits{}, all, &message)) << message;
    EXPECT_EQ(visited.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(lastShare(i), -1.0f) << i;
    // Installing it off again when it was already off posts nothing more.
    visited.clear();
    // The visitor runs only when an outgoing cap goes from on to off, so repeating the same limits
    // does not walk the connections again.
    ASSERT_TRUE(balancer->setLimits(BandwidthLimits{}, all, &message));
    EXPECT_TRUE(visited.empty());
}

// The division among senders must not depend on there being a receiver to post to: two senders
// still get half of 100,000 each.
TEST_F(Balancing, WithoutReceivePortsTheOutgoingCapStillReachesTheSenders) {
    make(0);
    addSenders({-1, -1});
    ASSERT_TRUE(install(outgoing(100000)));
    EXPECT_EQ(lastShare(0), 50000.0f);
    EXPECT_EQ(lastShare(1), 50000.0f);
}

TEST_F(Balancing, TheActiveIncomingCountIsTheSumOverTheReceivers) {
    make(2);
    addSenders({-1});
    ASSERT_TRUE(install(outgoing(100000)));
    struct Step {
        std::size_t receiver;
        u64 count;
        u64 sum;
        float share;   // 100,000 less 7,800 per active source
    };
    // The counts are kept per receiver and replaced, not added up, on each report. After {0, 2}
    // and {1, 1} the sum is 3, and 100,000 - 3 * 7,800 = 76,600 goes to the single sender.
    const Step steps[] = {
        {0, 2, 2, 84400},
        {1, 1, 3, 76600},
        {1, 0, 2, 84400},   // a port going idle leaves the other's sources counted
        {0, 3, 3, 76600},
        {0, 0, 0, 100000},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.receiver << " " << s.count);
        balancer->setActiveIncoming(fakeReceiver(s.receiver), s.count);
        EXPECT_EQ(balancer->activeIncoming(), s.sum);
        EXPECT_EQ(lastShare(0), s.share);
    }
    // A receiver that goes away no longer counts, nor gets shares.
    balancer->setActiveIncoming(fakeReceiver(1), 4);
    // Taken after the last report, which may itself post a share, so that any growth could come
    // only from the detach. Detaching removes the receiver's 4 sources from the sum and balances
    // again, which gives the sender its full 100,000 back.
    const std::size_t before = receiverShares[fakeReceiver(1)].size();
    balancer->detachReceiver(fakeReceiver(1));
    EXPECT_EQ(balancer->activeIncoming(), 0u);
    EXPECT_EQ(lastShare(0), 100000.0f);
    EXPECT_EQ(receiverShares[fakeReceiver(1)].size(), before);
}

// --- JSON form ------------------------------------------------------------------------------

std::string written(const BandwidthLimits& l) {
    w4::json::Writer w;
    vq::writeBandwidthLimits(w, l);
    return w.getString();
}

// With throwOnError set, a value of the wrong kind throws from the tree while it is read; without
// it the field keeps its default.
BandwidthLimits readText(const std::string& text, bool throwOnError = false) {
    w4::JsonReader reader(throwOnError);
    EXPECT_TRUE(reader.parse(text)) << text;
    BandwidthLimits l;
    l.borrowOutgoing = true;   // reading starts from the defaults, not from what was there
    vq::readBandwidthLimits(reader.root(), l);
    return l;
}

TEST(BandwidthLimitsJson, RoundTrip) {
    BandwidthLimits perPort = incoming(50000, 12);
    // Three rates beside a single flag: the lists may differ in length and must come back as they
    // were, including the -1 in the middle.
    perPort.incomingRateLimit = {50000, -1, 1e9f};
    perPort.outgoingRateLimited = true;
    perPort.outgoingRateLimit = 3.0e38f;
    perPort.borrowIncoming = true;
    BandwidthLimits shared = outgoing(18000);
    shared.borrowOutgoing = true;
    // The comparison is exact, so the text must carry enough digits for each float, from 123456.5
    // up to 3.0e38, which is close to the largest a float can hold.
    for (const BandwidthLimits& l : {BandwidthLimits{}, shared, perPort, incoming(123456.5f)}) {
        const std::string text = written(l);
        EXPECT_EQ(readText(text), l) << text;
        EXPECT_EQ(readText(text, true), l) << text;
    }
    const std::string text = written(perPort);
    const char* order[] = {"outgoingRateLimited", "outgoingRateLimit", "incomingRateLimited",
                           "incomingRateLimit", "incomingConnectionLimit", "borrowIncoming",
                           "borrowOutgoing"};
    std::size_t at = 0;
    for (const char* key : order) {
        // Each search starts after the previous key, so a key written too early is not found. The
        // closing quote keeps outgoingRateLimit from matching inside outgoingRateLimited.
        const std::size_t found = text.find(std::string("\"") + key + "\"", at);
        ASSERT_NE(found, std::string::npos) << key << " in order in " << text;
        at = found + 1;
    }
}

TEST(BandwidthLimitsJson, AbsentKeysAndWrongKindsKeepTheDefaults) {
    EXPECT_EQ(readText("{}"), BandwidthLimits{});
    // Each field is judged by itself: a bad value leaves that field at its default and the keys
    // after it are still read. A list with one bad element is dropped whole, so the 1 is not kept,
    // and -3 is refused for the unsigned connection limit.
    const BandwidthLimits l = readText(
        R"({"outgoingRateLimited": true, "outgoingRateLimit": "fast", "incomingRateLimit": [1, "x"],)"
        R"( "incomingConnectionLimit": -3, "borrowIncoming": "yes", "borrowOutgoing": true})");
    EXPECT_TRUE(l.outgoingRateLimited);
    EXPECT_EQ(l.outgoingRateLimit, -1.0f);
    EXPECT_EQ(l.incomingRateLimit, std::vector<float>{-1.0f});
    EXPECT_EQ(l.incomingConnectionLimit, kNone);
    EXPECT_FALSE(l.borrowIncoming);
    EXPECT_TRUE(l.borrowOutgoing);
    // On a tree read with the throw flag the same value is an error.
    EXPECT_THROW(readText(R"({"outgoingRateLimit": "fast"})", true), w4::JsonRuntimeError);
}

} // namespace

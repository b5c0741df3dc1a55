// The in-memory datagram link of the transfer tests: what it loses, copies and reorders, and
// that a seed fixes all of it.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "support/datagrampair.h"

namespace {

using qvtest::DatagramPair;

// Sends n numbered datagrams A -> B and returns the numbers B receives, in order.
std::vector<u32> run(DatagramPair& pair, u32 n) {
    for (u32 i = 0; i < n; ++i) {
        const u8 d[4] = {static_cast<u8>(i), static_cast<u8>(i >> 8), static_cast<u8>(i >> 16),
                         0};
        pair.send(DatagramPair::A, d, 4);
    }
    std::vector<u32> out;
    std::vector<u8> got;
    while (pair.receive(DatagramPair::B, &got))
        out.push_back(got[0] | (got[1] << 8) | (got[2] << 16));
    return out;
}

TEST(DatagramPair, SameSeedSameRunAndCountersAddUp) {
    const DatagramPair::LinkRates rates{0.1, 0.05, 0.05, 3};
    DatagramPair one(42);
    DatagramPair two(42);
    DatagramPair other(43);
    one.setRates(rates);
    two.setRates(rates);
    other.setRates(rates);
    const std::vector<u32> a = run(one, 20000);
    EXPECT_EQ(a, run(two, 20000));
    EXPECT_NE(a, run(other, 20000));

    const DatagramPair::Counters& c = one.counters(DatagramPair::A);
    EXPECT_EQ(c.sent, 20000u);
    EXPECT_EQ(c.delivered, a.size());
    EXPECT_EQ(c.sent - c.dropped + c.duplicated, c.delivered);
    // Rates within a few standard deviations of their values.
    EXPECT_NEAR(static_cast<double>(c.dropped) / c.sent, 0.1, 0.01);
    EXPECT_NEAR(static_cast<double>(c.duplicated) / c.sent, 0.045, 0.006);
    EXPECT_NEAR(static_cast<double>(c.reordered) / c.sent, 0.045, 0.006);
    EXPECT_EQ(one.counters(DatagramPair::B).sent, 0u);

    // Every number not dropped arrives; copies arrive twice; reordering moves a datagram
    // back by at most the distance (plus the copies in between).
    std::map<u32, int> seen;
    for (u32 v : a)
        ++seen[v];
    u64 copies = 0;
    for (const auto& [v, n] : seen)
        copies += n - 1;
    EXPECT_EQ(copies, c.duplicated);
    EXPECT_EQ(seen.size(), c.sent - c.dropped);
    u64 late = 0;
    for (size_t i = 1; i < a.size(); ++i)
        if (a[i] < a[i - 1])
            ++late;
    EXPECT_GT(late, 0u);
}

TEST(DatagramPair, HeldDatagramWaitsForTheNextOrTheIdleLink) {
    DatagramPair pair(7);
    pair.setRates(DatagramPair::A, {0, 0, 1.0, 1});  // every datagram held past the next one
    const u8 x[1] = {1};
    const u8 y[1] = {2};
    pair.send(DatagramPair::A, x, 1);
    EXPECT_EQ(pair.waiting(DatagramPair::B), 1u);
    std::vector<u8> got;
    ASSERT_TRUE(pair.receive(DatagramPair::B, &got));  // an idle link lets it through
    EXPECT_EQ(got, std::vector<u8>{1});
    EXPECT_FALSE(pair.receive(DatagramPair::B, &got));

    pair.setRates(DatagramPair::A, {0, 0, 0, 1});
    pair.setRates(DatagramPair::B, {0, 0, 1.0, 1});
    pair.send(DatagramPair::B, x, 1);
    pair.setRates(DatagramPair::B, {});
    pair.send(DatagramPair::B, y, 1);
    ASSERT_TRUE(pair.receive(DatagramPair::A, &got));
    EXPECT_EQ(got, std::vector<u8>{2});
    ASSERT_TRUE(pair.receive(DatagramPair::A, &got));
    EXPECT_EQ(got, std::vector<u8>{1});
    EXPECT_EQ(pair.counters(DatagramPair::B).reordered, 1u);
}

TEST(DatagramPair, DropObserverSeesEveryLoss) {
    DatagramPair pair(3);
    pair.setRates(DatagramPair::A, {0.5, 0, 0, 1});
    u64 seen = 0;
    pair.setDropObserver([&](DatagramPair::End from, const u8*, u32 length) {
        EXPECT_EQ(from, DatagramPair::A);
        EXPECT_EQ(length, 4u);
        ++seen;
    });
    (void)run(pair, 1000);
    EXPECT_EQ(seen, pair.counters(DatagramPair::A).dropped);
    EXPECT_GT(seen, 400u);
}

} // namespace

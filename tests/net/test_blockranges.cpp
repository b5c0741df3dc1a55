// Block ranges: list merges and removals (at both ends of the 32-bit block space), the
// tracker's levels, paths and pool, both against a plain set of blocks; the JSON form against
// an independent reader and writer (python3 zlib, base64, struct), malformed and oversized
// forms, and what refusing them costs.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "arch/base64.h"
#include "arch/byteorder.h"
#include "arch/jsonnode.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "server/net/block.h"
#include "support/allocationcounter.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace vq {
// Defined in namespace vq because gtest finds a printer by argument-dependent lookup; in the
// unnamed namespace below, failure messages would not show ranges this way.
std::ostream& operator<<(std::ostream& out, const BlockRange& r) {
    return out << "[" << r.startBlock << ", " << r.endBlock << "]";
}
} // namespace vq

namespace {

using vq::BlockRange;
using vq::BlockRangeList;
using vq::BlockRangeTracker;
using Ranges = std::vector<BlockRange>;

constexpr u32 kMax = 0xFFFFFFFFu;

// Builds the list with addBlockRange and checks that nothing was merged or reordered on the way.
// Fixtures must therefore be ascending with at least one free block between ranges: {0, 4}, {5, 9}
// would become {0, 9} and fail here.
BlockRangeList listOf(const Ranges& ranges) {
    BlockRangeList list;
    for (const BlockRange& r : ranges)
        vq::addBlockRange(list, r.startBlock, r.endBlock);
    EXPECT_EQ(list.ranges(), ranges) << "fixture is not canonical";
    return list;
}

// Reads the entries, which run in block order. levelRanges reads the linked lists instead, whose
// order is the one promote works through, so tests compare the two separately.
Ranges trackerRanges(const BlockRangeTracker& t) {
    Ranges out;
    for (const BlockRangeTracker::RangeRef& e : t.entries())
        out.push_back(e.range);
    return out;
}

// The ranges of a level list, head to tail.
Ranges levelRanges(const BlockRangeTracker& t, u32 level) {
    Ranges out;
    for (const BlockRangeTracker::RangeNode* n = t.levelList(level).head; n; n = n->next)
        out.push_back({n->start, n->end});
    return out;
}

// --- Lists ------------------------------------------------------------------------------------

TEST(BlockRangeList, AddMergesTouchingAndOverlappingRanges) {
    struct Case {
        const char* name;
        Ranges before;
        BlockRange add;
        Ranges after;
        u32 added;
    };
    // The added column counts only blocks that were not held. In "overlapping both ends", 8 to 25
    // is 18 blocks, of which 8 to 10 and 20 to 25 are held, leaving 9. In "absorbing to the end",
    // 3 to kMax is kMax - 2 blocks, less the 3 and 101 already held, which gives kMax - 106.
    const Case cases[] = {
        {"fills the gap", {{0, 4}, {10, 14}}, {5, 9}, {{0, 14}}, 5},
        {"into empty", {}, {3, 3}, {{3, 3}}, 1},
        {"already held", {{0, 14}}, {3, 7}, {{0, 14}}, 0},
        {"gap of one stays", {{0, 4}, {10, 14}, {16, 18}, {40, 41}}, {20, 30},
         {{0, 4}, {10, 14}, {16, 18}, {20, 30}, {40, 41}}, 11},
        {"the missing block joins", {{0, 4}, {10, 14}, {16, 18}, {20, 30}, {40, 41}}, {19, 19},
         {{0, 4}, {10, 14}, {16, 30}, {40, 41}}, 1},
        {"before all with a gap", {{10, 14}}, {0, 8}, {{0, 8}, {10, 14}}, 9},
        {"touching the front", {{10, 14}}, {0, 9}, {{0, 14}}, 10},
        {"spanning several", {{2, 3}, {6, 7}, {10, 11}, {20, 21}}, {0, 12}, {{0, 12}, {20, 21}}, 7},
        {"overlapping both ends", {{5, 10}, {20, 30}}, {8, 25}, {{5, 30}}, 9},
        // A range ending at the last block is found, not treated as ending before block 0.
        {"inside a range to the end", {{10, kMax}}, {20, 30}, {{10, kMax}}, 0},
        {"touching a range to the end", {{kMax - 1, kMax}}, {kMax - 5, kMax - 2},
         {{kMax - 5, kMax}}, 4},
        {"the last block", {{kMax - 1, kMax - 1}}, {kMax, kMax}, {{kMax - 1, kMax}}, 1},
        {"block 0 beside the end", {{kMax - 3, kMax}}, {0, 0}, {{0, 0}, {kMax - 3, kMax}}, 1},
        // A new range to the end absorbs what follows it.
        {"absorbing to the end", {{0, 5}, {100, 200}}, {3, kMax}, {{0, kMax}}, kMax - 106},
        // 2^32 blocks in 32 bits.
        {"everything", {}, {0, kMax}, {{0, kMax}}, 0},
    };
    for (const Case& c : cases) {
        BlockRangeList list = listOf(c.before);
        EXPECT_EQ(vq::addBlockRange(list, c.add.startBlock, c.add.endBlock), c.added) << c.name;
        EXPECT_EQ(list.ranges(), c.after) << c.name;
    }
}

TEST(BlockRangeList, RemoveTrimsSplitsAndErases) {
    struct Case {
        const char* name;
        Ranges before;
        BlockRange remove;
        Ranges after;
    };
    // Removal cuts the range at either edge and erases what lies between. In "trim both sides",
    // taking out 4 to 26 shortens {0, 5} to {0, 3} and {25, 30} to {27, 30}, and {8, 9}
    // disappears. The cases with kMax have no block after the end, so a computed end + 1 must not
    // wrap to 0.
    const Case cases[] = {
        {"split", {{0, 14}}, {5, 9}, {{0, 4}, {10, 14}}},
        {"erase a run", {{3, 5}, {8, 9}, {25, 30}}, {0, 20}, {{25, 30}}},
        {"trim both sides", {{0, 5}, {8, 9}, {25, 30}}, {4, 26}, {{0, 3}, {27, 30}}},
        {"nothing there", {{0, 5}}, {6, 9}, {{0, 5}}},
        {"before everything", {{10, 15}}, {0, 5}, {{10, 15}}},
        {"exact range", {{0, 5}, {10, 15}}, {10, 15}, {{0, 5}}},
        {"front of a range", {{10, 15}}, {5, 10}, {{11, 15}}},
        {"back of a range", {{10, 15}}, {15, 20}, {{10, 14}}},
        {"empty list", {}, {0, 5}, {}},
        {"split at the end", {{0, kMax}}, {5, 5}, {{0, 4}, {6, kMax}}},
        {"the last block", {{0, kMax}}, {kMax, kMax}, {{0, kMax - 1}}},
        {"all", {{0, 3}, {10, kMax}}, {0, kMax}, {}},
    };
    for (const Case& c : cases) {
        BlockRangeList list = listOf(c.before);
        vq::removeBlockRange(list, c.remove);
        EXPECT_EQ(list.ranges(), c.after) << c.name;
    }
}

TEST(BlockRangeList, CountIsTheThirtyTwoBitSum) {
    EXPECT_EQ(vq::countBlocks(BlockRangeList{}), 0u);
    EXPECT_EQ(vq::countBlocks(listOf({{0, 4}, {10, 14}, {100, 100}})), 11u);
    // The full space has 2^32 blocks, which is 0 in 32 bits, the same count as an empty list. A
    // count of 0 alone does not show that a list is empty.
    EXPECT_EQ(vq::countBlocks(listOf({{0, kMax}})), 0u);
    // Ten blocks in the first range and kMax - 19 in the second make kMax - 9.
    EXPECT_EQ(vq::countBlocks(listOf({{0, 9}, {20, kMax}})), kMax - 9u);
}

TEST(BlockRangeList, ClearAndEquality) {
    BlockRangeList a = listOf({{1, 2}, {5, 9}});
    BlockRangeList b = listOf({{1, 2}, {5, 9}});
    EXPECT_TRUE(a == b);
    // Block 10 stays out, so 11 forms a range of its own and the lists differ in size as well as
    // content.
    vq::addBlockRange(b, 11, 11);
    EXPECT_FALSE(a == b);
    a.clear();
    EXPECT_TRUE(a.empty());
    // A vector's own clear keeps its capacity, so this fails if the storage is only emptied and
    // not given back.
    EXPECT_EQ(a.ranges().capacity(), 0u) << "clear releases the storage";
    EXPECT_TRUE(a == BlockRangeList{});
}

TEST(BlockRangeList, InvertedRangeIsFatal) {
    // The body runs in the death test's child process. EXPECT_DEATH matches its pattern against
    // stderr, so the log has to be sent there first; the changed configuration dies with the
    // child.
    auto run = [](int what) {
        w4::LogConfig config = w4::sLogConfig;
        config.logFile = stderr;
        w4::setLogConfig(config);
        BlockRangeList list;
        BlockRangeTracker tracker;
        if (what == 0)
            vq::addBlockRange(list, 5, 4);
        else
            tracker.addRange(9, 2);
    };
    EXPECT_DEATH(run(0), "startBlock <= endBlock");
    EXPECT_DEATH(run(1), "startBlock <= endBlock");
}

// --- Tracker ----------------------------------------------------------------------------------

TEST(BlockRangeTracker, ReceivedAgainReturnsToTheTailOfLevelZero) {
    BlockRangeTracker t;
    t.addRange(0, 9);
    t.addRange(20, 29);
    t.addRange(40, 49);
    EXPECT_EQ(levelRanges(t, 0), (Ranges{{0, 9}, {20, 29}, {40, 49}}));
    t.promote(2);  // [0, 9] and [20, 29] go to level 1
    EXPECT_EQ(levelRanges(t, 0), (Ranges{{40, 49}}));
    EXPECT_EQ(levelRanges(t, 1), (Ranges{{0, 9}, {20, 29}}));

    // The return value counts new blocks, so it is 0 here, yet the whole range [0, 9] moves to the
    // end of level 0: hearing of a block again counts as news for the range that holds it.
    EXPECT_EQ(t.addRange(5, 5), 0u);  // held already
    EXPECT_EQ(levelRanges(t, 0), (Ranges{{40, 49}, {0, 9}}));
    EXPECT_EQ(levelRanges(t, 1), (Ranges{{20, 29}}));
    EXPECT_EQ(t.addRange(45, 45), 0u);  // at level 0 already: keeps its place
    EXPECT_EQ(levelRanges(t, 0), (Ranges{{40, 49}, {0, 9}}));

    // A merge releases the absorbed node and sends the survivor to level 0.
    t.promote(3);
    // The first two promotions took [40, 49] and [0, 9] from level 0 to the end of level 1. The
    // third found level 0 empty and took the head of level 1, [20, 29].
    EXPECT_EQ(levelRanges(t, 2), (Ranges{{20, 29}}));
    const size_t freeBefore = t.freeList().count;
    // The ten blocks join [0, 9] at level 1 with [20, 29] at level 2, so ranges on different
    // levels merge into one.
    EXPECT_EQ(t.addRange(10, 19), 10u);
    EXPECT_EQ(trackerRanges(t), (Ranges{{0, 29}, {40, 49}}));
    EXPECT_EQ(levelRanges(t, 0), (Ranges{{0, 29}}));
    EXPECT_EQ(levelRanges(t, 1), (Ranges{{40, 49}}));
    EXPECT_EQ(t.levelList(2).count, 0u);
    // The merged range reuses one of the two nodes and takes no new one, so the free list grows by
    // exactly one.
    EXPECT_EQ(t.freeList().count, freeBefore + 1);
    EXPECT_TRUE(t.contains(0) && t.contains(29) && t.contains(40) && t.contains(49));
    EXPECT_FALSE(t.contains(30) || t.contains(39) || t.contains(50) || t.contains(kMax));
}

TEST(BlockRangeTracker, PromoteRotatesTheTopLevel) {
    BlockRangeTracker t;
    // Assigned ranges start at the top level, in block order, and not at level 0 like received
    // ones.
    t.assign(listOf({{0, 1}, {5, 6}, {10, 11}}));
    EXPECT_EQ(t.levelList(0).count + t.levelList(1).count, 0u);
    EXPECT_EQ(levelRanges(t, 2), (Ranges{{0, 1}, {5, 6}, {10, 11}}));
    t.promote(1);
    EXPECT_EQ(levelRanges(t, 2), (Ranges{{5, 6}, {10, 11}, {0, 1}}));
    // Four steps over three ranges are one full turn and one step more, so only the head has
    // changed place. A range at the top level goes back to its own tail, since there is no higher
    // level.
    t.promote(4);
    EXPECT_EQ(levelRanges(t, 2), (Ranges{{10, 11}, {0, 1}, {5, 6}}));
    EXPECT_EQ(t.levelList(2).count, 3u);

    // Level 0 first, then level 1, then the rotation.
    t.addRange(20, 20);
    t.promote(1);
    EXPECT_EQ(levelRanges(t, 1), (Ranges{{20, 20}}));
    // Level 0 is empty now, so the step takes [20, 20] from level 1 and puts it behind the three
    // older ranges at the top.
    t.promote(1);
    EXPECT_EQ(levelRanges(t, 2), (Ranges{{10, 11}, {0, 1}, {5, 6}, {20, 20}}));
    t.promote(1);
    EXPECT_EQ(levelRanges(t, 2), (Ranges{{0, 1}, {5, 6}, {20, 20}, {10, 11}}));

    BlockRangeTracker empty;
    // With no range on any level, promote must return instead of searching for a head.
    empty.promote(5);
    EXPECT_TRUE(empty.entries().empty());
}

TEST(BlockRangeTracker, AssignedRangeExtendedReturnsToLevelZero) {
    BlockRangeTracker t;
    t.assign(listOf({{0, 99}}));
    EXPECT_EQ(levelRanges(t, 2), (Ranges{{0, 99}}));
    // Block 100 touches the end of [0, 99], so the range grows by one block and its node leaves
    // level 2 for level 0.
    EXPECT_EQ(t.addRange(100, 100), 1u);
    EXPECT_EQ(trackerRanges(t), (Ranges{{0, 100}}));
    EXPECT_EQ(levelRanges(t, 0), (Ranges{{0, 100}}));
    EXPECT_EQ(t.levelList(2).count, 0u);

    // Assign starts over.
    t.assign(listOf({{7, 8}}));
    EXPECT_EQ(trackerRanges(t), (Ranges{{7, 8}}));
    EXPECT_EQ(t.levelList(0).count, 0u);
    EXPECT_EQ(levelRanges(t, 2), (Ranges{{7, 8}}));
}

TEST(BlockRangeTracker, BatchBeforeTheLastEntryIsRebuilt) {
    BlockRangeTracker t;
    t.addRanges(listOf({{10, 20}, {50, 60}}));
    t.promote(2);
    ASSERT_EQ(levelRanges(t, 1), (Ranges{{10, 20}, {50, 60}}));
    // Keeps the node's address to show that a merge grows an existing node in place. The entries
    // vector may be rebuilt, but the nodes it refers to must not move.
    const BlockRangeTracker::RangeNode* survivor = t.entries()[0].node;
    const size_t freeBefore = t.freeList().count;

    // 21 to 49 closes the gap between both held ranges, and the node of the lower one survives.
    // [0, 5] stays apart because blocks 6 to 9 are not held.
    t.addRanges(listOf({{0, 5}, {21, 49}}));
    EXPECT_EQ(trackerRanges(t), (Ranges{{0, 5}, {10, 60}}));
    EXPECT_EQ(t.entries()[1].node, survivor);
    EXPECT_EQ(survivor->level, 0u);
    EXPECT_EQ(levelRanges(t, 0), (Ranges{{0, 5}, {10, 60}}));
    EXPECT_EQ(t.levelList(1).count, 0u);
    // One node taken for [0, 5], one released by the merge.
    EXPECT_EQ(t.freeList().count, freeBefore);
    EXPECT_EQ(t.reservedNodes(), 512u);
}

TEST(BlockRangeTracker, BatchAtTheTailIsAppended) {
    BlockRangeTracker t;
    t.assign(listOf({{0, 10}, {20, 30}}));
    const BlockRangeTracker::RangeNode* first = t.entries()[0].node;
    const BlockRangeTracker::RangeNode* last = t.entries()[1].node;
    // The batch begins inside the last entry, [20, 30], so no earlier entry can change. The last
    // entry grows to 40, and since 41 and 51 to 59 are absent, the other two are added behind it.
    t.addRanges(listOf({{25, 40}, {42, 50}, {60, 60}}));
    EXPECT_EQ(trackerRanges(t), (Ranges{{0, 10}, {20, 40}, {42, 50}, {60, 60}}));
    EXPECT_EQ(t.entries()[0].node, first);
    EXPECT_EQ(t.entries()[1].node, last);
    EXPECT_EQ(levelRanges(t, 2), (Ranges{{0, 10}}));
    EXPECT_EQ(levelRanges(t, 0), (Ranges{{20, 40}, {42, 50}, {60, 60}}));
    // A batch held already still counts as news.
    t.promote(4);
    // promote(4) emptied level 0 and also moved [20, 40] from level 1 to level 2. Block 61 extends
    // [60, 60] and brings it back to level 0, followed by the new [70, 70].
    t.addRanges(listOf({{61, 61}, {70, 70}}));
    // Both ranges of this batch lie inside [42, 50]. It goes to the tail of level 0 once, without
    // a second listing for the second hit.
    t.addRanges(listOf({{42, 43}, {45, 45}}));
    EXPECT_EQ(trackerRanges(t), (Ranges{{0, 10}, {20, 40}, {42, 50}, {60, 61}, {70, 70}}));
    EXPECT_EQ(levelRanges(t, 0), (Ranges{{60, 61}, {70, 70}, {42, 50}}));
}

TEST(BlockRangeTracker, NodesComeInChunksOfMultiplesOf512) {
    BlockRangeTracker t;
    EXPECT_EQ(t.reservedNodes(), 0u);
    t.addRange(0, 0);
    EXPECT_EQ(t.reservedNodes(), 512u);
    EXPECT_EQ(t.freeList().count, 511u);

    BlockRangeList batch;
    // Every second block from 10 to 1208. The free block between neighbours stops them from
    // merging, so each needs its own node.
    for (u32 i = 0; i < 600; ++i)
        vq::addBlockRange(batch, 10 + 2 * i, 10 + 2 * i);
    t.addRanges(batch);  // append path: 600 nodes, 89 more than the free list had
    EXPECT_EQ(t.entries().size(), 601u);
    // The 511 free nodes fall 89 short of 600, and the shortage is met with a whole 512, not with
    // 89.
    EXPECT_EQ(t.reservedNodes(), 1024u);
    EXPECT_EQ(t.freeList().count, 1024u - 601u);

    BlockRangeTracker assigned;
    assigned.assign(batch);
    // An empty tracker needs 600 nodes at once, which rounds up to twice 512.
    EXPECT_EQ(assigned.reservedNodes(), 1024u);

    // clear gives back the nodes as well as the entries, so even the free list is empty afterwards
    // and the next add has to reserve again.
    t.clear();
    EXPECT_EQ(t.reservedNodes(), 0u);
    EXPECT_EQ(t.freeList().count, 0u);
    EXPECT_TRUE(t.entries().empty());
    EXPECT_EQ(t.entries().capacity(), 0u);
    for (u32 level = 0; level < BlockRangeTracker::LEVEL_COUNT; ++level)
        EXPECT_EQ(t.levelList(level).head, nullptr);
}

TEST(BlockRangeTracker, MergingABatchAllocatesNothingPerRange) {
#if !QV_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocation counting is unavailable under the sanitizers";
#else
    // In order with a gap every 100 blocks, then the resent gaps: append and rebuild paths.
    BlockRangeList inOrder;
    BlockRangeList resent;
    for (u32 b = 0; b < 2000000; ++b) {
        if (b % 100 == 37)
            vq::addBlockRange(resent, b, b);
        else
            vq::addBlockRange(inOrder, b, b);
    }
    // The 20000 withheld blocks, 37, 137 and so on, cut the two million into 20001 ranges.
    ASSERT_EQ(inOrder.size(), 20001u);
    BlockRangeTracker t;
    // Reserves the first chunk before counting starts. The entry [0, 0] is also the last one, and
    // inOrder begins at block 0, so the first batch is appended; resent begins at 37, ahead of the
    // last entry, and forces a rebuild.
    t.addRange(0, 0);
    qvtest::startCountingAllocations();
    t.addRanges(inOrder);
    const u64 appendAllocations = qvtest::stopCountingAllocations();
    qvtest::startCountingAllocations();
    t.addRanges(resent);
    const u64 rebuildAllocations = qvtest::stopCountingAllocations();
    EXPECT_EQ(trackerRanges(t), (Ranges{{0, 1999999}}));
    // The entry vector, one node chunk and the chunk list's growth, at most.
    EXPECT_LE(appendAllocations, 3u);
    EXPECT_LE(rebuildAllocations, 3u);
    // A counter that never counted would also satisfy the two limits above, so one known
    // allocation has to register.
    EXPECT_EQ(qvtest::countOneProbeAllocation(), 1u) << "the count sees allocations";
#endif
}

// Every entry has one node with its range, in the list of its level; the lists and the free
// list account for every reserved node.
void expectConsistent(const BlockRangeTracker& t, const char* where) {
    std::set<const BlockRangeTracker::RangeNode*> listed;
    size_t listedCount = 0;
    for (u32 level = 0; level < BlockRangeTracker::LEVEL_COUNT; ++level) {
        size_t n = 0;
        const BlockRangeTracker::RangeNode* prev = nullptr;
        for (const BlockRangeTracker::RangeNode* p = t.levelList(level).head; p; p = p->next) {
            // Walking by next while checking prev tests both directions of the links in one pass,
            // and the last node seen must then be the list's tail.
            ASSERT_EQ(p->prev, prev) << where;
            ASSERT_EQ(p->level, level) << where;
            listed.insert(p);
            prev = p;
            ++n;
        }
        ASSERT_EQ(t.levelList(level).tail, prev) << where;
        ASSERT_EQ(n, t.levelList(level).count) << where;
        listedCount += n;
    }
    ASSERT_EQ(listedCount, t.entries().size()) << where;
    size_t free = 0;
    for (const BlockRangeTracker::RangeNode* p = t.freeList().head; p; p = p->next)
        ++free;
    ASSERT_EQ(free, t.freeList().count) << where;
    // A node lost from every list, or linked both in a level and in the free list, makes this sum
    // differ from the number reserved.
    ASSERT_EQ(free + listedCount, t.reservedNodes()) << where;
    for (size_t i = 0; i < t.entries().size(); ++i) {
        const BlockRangeTracker::RangeRef& e = t.entries()[i];
        ASSERT_TRUE(listed.count(e.node)) << where;
        ASSERT_EQ(e.node->start, e.range.startBlock) << where;
        ASSERT_EQ(e.node->end, e.range.endBlock) << where;
    }
}

// Ranges of a set of blocks.
Ranges rangesOf(const std::set<u64>& blocks) {
    Ranges out;
    for (u64 b : blocks) {
        // Widened to 64 bits so that an end of kMax plus one is 2^32 and not 0. The set is
        // ordered, so one pass is enough: {0, 1, 2, 5} gives [0, 2] and [5, 5].
        if (!out.empty() && u64{out.back().endBlock} + 1 == b)
            out.back().endBlock = static_cast<u32>(b);
        else
            out.push_back({static_cast<u32>(b), static_cast<u32>(b)});
    }
    return out;
}

// True for ranges that overlap or lie directly beside each other, which are those a merge would
// join. [0, 4] and [5, 9] touch, as 5 <= 4 + 1; [0, 4] and [6, 9] do not. The 64-bit sums keep
// this right for a range that ends at kMax.
bool touches(const BlockRange& a, const BlockRange& b) {
    return u64{a.startBlock} <= u64{b.endBlock} + 1 && u64{b.startBlock} <= u64{a.endBlock} + 1;
}

// Random adds, removals, batches and promotions over 2048 blocks at the start and at the end
// of the block space, against a set of blocks. Levels: a range a change touches is at level 0,
// every other keeps its node and level, and promote moves heads exactly as a list model does.
TEST(BlockRangeModel, ListAndTrackerMatchASetOfBlocks) {
    // The second window starts at kMax - 2047, so its last block is kMax itself.
    for (u64 base : {u64{0}, u64{kMax} - 2047}) {
        std::mt19937 rng(20240601 + static_cast<u32>(base));
        auto block = [&] { return static_cast<u32>(base + rng() % 2048); };
        auto randomRange = [&] {
            u32 s = block();
            // One range in four is up to 200 blocks long and the others at most 6, so the window
            // fills with many small ranges that long ones now and then join.
            u32 len = rng() % 4 == 0 ? rng() % 200 : rng() % 6;
            // The end is computed in 64 bits and cut at the window's last block. In the upper
            // window a 32-bit sum could wrap and give an inverted range, which is fatal.
            u32 e = static_cast<u32>(std::min<u64>(u64{s} + len, base + 2047));
            return BlockRange{s, e};
        };
        std::set<u64> listModel;
        std::set<u64> trackerModel;
        BlockRangeList list;
        BlockRangeTracker tracker;
        for (int op = 0; op < 4000; ++op) {
            const std::string where = "base " + std::to_string(base) + " op " + std::to_string(op);
            const u32 kind = rng() % 10;
            // The list.
            if (kind < 6) {
                const BlockRange r = randomRange();
                u32 fresh = 0;
                // The counter is 64 bits wide: with endBlock at kMax, a 32-bit one would wrap to 0
                // and the loop would never end.
                for (u64 b = r.startBlock; b <= r.endBlock; ++b)
                    fresh += listModel.insert(b).second;
                ASSERT_EQ(vq::addBlockRange(list, r.startBlock, r.endBlock), fresh) << where;
            } else {
                const BlockRange r = randomRange();
                for (u64 b = r.startBlock; b <= r.endBlock; ++b)
                    listModel.erase(b);
                vq::removeBlockRange(list, r);
            }
            ASSERT_EQ(list.ranges(), rangesOf(listModel)) << where;
            ASSERT_EQ(vq::countBlocks(list), static_cast<u32>(listModel.size())) << where;

            // The tracker: a range, a batch, a promotion, or now and then a fresh start.
            std::map<const BlockRangeTracker::RangeNode*, std::pair<BlockRange, u8>> before;
            // Remembers the range and level of every node, keyed by its address, so the check
            // after the change can tell a node that was kept from one that was replaced.
            for (const auto& e : tracker.entries())
                before[e.node] = {e.range, e.node->level};
            std::vector<BlockRange> changed;
            const u32 tkind = rng() % 20;
            if (tkind < 6) {
                const BlockRange r = randomRange();
                u32 fresh = 0;
                for (u64 b = r.startBlock; b <= r.endBlock; ++b)
                    fresh += trackerModel.insert(b).second;
                ASSERT_EQ(tracker.addRange(r.startBlock, r.endBlock), fresh) << where;
                changed.push_back(r);
            } else if (tkind < 16) {
                BlockRangeList batch;
                // May be 0: an empty batch must leave every node and level as it was.
                const u32 n = rng() % 12;
                for (u32 i = 0; i < n; ++i) {
                    const BlockRange r = randomRange();
                    vq::addBlockRange(batch, r.startBlock, r.endBlock);
                }
                // Reads the batch back from the list, so ranges that merged while it was built
                // count as one change, just as the tracker receives them.
                for (const BlockRange& r : batch.ranges()) {
                    for (u64 b = r.startBlock; b <= r.endBlock; ++b)
                        trackerModel.insert(b);
                    changed.push_back(r);
                }
                tracker.addRanges(batch);
            } else if (tkind < 19) {
                // A plain copy of the three lists on which the promotions are replayed. Nodes are
                // held by address, so the comparison below covers identity and order.
                std::vector<std::vector<const BlockRangeTracker::RangeNode*>> levels(3);
                for (u32 l = 0; l < 3; ++l)
                    for (auto* p = tracker.levelList(l).head; p; p = p->next)
                        levels[l].push_back(p);
                const u32 n = rng() % 8;
                // The check for entries also keeps the search below in bounds: with at least one
                // range held, one of the three levels is not empty.
                for (u32 k = 0; k < n && !tracker.entries().empty(); ++k) {
                    u32 l = 0;
                    while (levels[l].empty())
                        ++l;
                    const auto* p = levels[l].front();
                    levels[l].erase(levels[l].begin());
                    // The head goes to the tail of the next level up, and the top level feeds
                    // itself: from level 2, min(3, 2) is 2 again.
                    levels[std::min(l + 1, 2u)].push_back(p);
                }
                tracker.promote(n);
                for (u32 l = 0; l < 3; ++l) {
                    std::vector<const BlockRangeTracker::RangeNode*> actual;
                    for (auto* p = tracker.levelList(l).head; p; p = p->next)
                        actual.push_back(p);
                    ASSERT_EQ(actual, levels[l]) << where << " level " << l;
                }
                // The levels have just been compared in full and no longer match the snapshot, so
                // an empty map switches off the comparison with it below.
                before.clear();
            } else {
                // Takes over whatever the list holds at this point, so the tracker also continues
                // from states it did not build itself.
                trackerModel = listModel;
                tracker.assign(list);
                before.clear();
                for (const auto& e : tracker.entries())
                    ASSERT_EQ(e.node->level, 2u) << where;
            }
            ASSERT_EQ(trackerRanges(tracker), rangesOf(trackerModel)) << where;
            expectConsistent(tracker, where.c_str());
            for (const auto& e : tracker.entries()) {
                // Tested against the range as it is now, after merging. A range that absorbed a
                // change contains it, so it counts as hit even if only a neighbour was touched
                // originally.
                const bool hit = std::any_of(changed.begin(), changed.end(),
                                             [&](const BlockRange& c) { return touches(c, e.range); });
                if (hit) {
                    ASSERT_EQ(e.node->level, 0u) << where << " " << e.range;
                } else if (!before.empty()) {
                    // A range that no change touched must still be in the same node, with the same
                    // bounds and on the same level.
                    auto it = before.find(e.node);
                    ASSERT_TRUE(it != before.end()) << where << " " << e.range;
                    ASSERT_EQ(it->second.first, e.range) << where;
                    ASSERT_EQ(it->second.second, e.node->level) << where;
                }
            }
            // Drawn from the whole window, so both held and absent blocks are looked up over the
            // run.
            const u32 probe = block();
            ASSERT_EQ(tracker.contains(probe), trackerModel.count(probe) == 1) << where;
        }
    }
}

// --- JSON form --------------------------------------------------------------------------------

std::string written(const BlockRangeList& list) {
    w4::json::Writer writer;
    EXPECT_TRUE(vq::writeBlockRanges(list, writer));
    // Copied out by pointer and size, because the text belongs to a writer that ends with this
    // function.
    return std::string(writer.getString(), writer.getSize());
}

bool readText(const std::string& json, BlockRangeList& list) {
    w4::JsonReader reader(false);
    // The forms under test are valid JSON even when their content is wrong, so a parse failure
    // means a mistake in the test text and not a refused list.
    EXPECT_TRUE(reader.parse(json, 1)) << json;
    return vq::readBlockRanges(list, reader.root());
}

// Eight bytes for each range, start before end, both little-endian. It works from plain ranges and
// not a BlockRangeList, so inverted, overlapping or unordered ones can be encoded too.
std::vector<u8> rawOf(const Ranges& ranges) {
    std::vector<u8> raw(ranges.size() * 8);
    for (size_t i = 0; i < ranges.size(); ++i) {
        vq::storeLe32(raw.data() + 8 * i, ranges[i].startBlock);
        vq::storeLe32(raw.data() + 8 * i + 4, ranges[i].endBlock);
    }
    return raw;
}

std::string zlibBase64(const std::vector<u8>& raw) {
    // compressBound gives the most the output can need. compress then sets length to the bytes
    // really used, and only those are encoded.
    uLongf length = compressBound(static_cast<uLong>(raw.size()));
    std::vector<u8> out(length);
    EXPECT_EQ(compress(out.data(), &length, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
    return w4::base64Encode(out.data(), length);
}

// Takes the size as text, so a claim can be written that has nothing to do with the list beside
// it.
std::string form(const std::string& size, const std::string& list) {
    return "{\"size\": " + size + ", \"list\": \"" + list + "\"}";
}

TEST(BlockRangeJson, WrittenForms) {
    // With no ranges the list member is left out altogether instead of being written as an empty
    // string.
    EXPECT_EQ(written(BlockRangeList{}), "{\n \"size\": 0\n}");
    // zlib of 8 zero bytes at the default level.
    EXPECT_EQ(written(listOf({{0, 0}})), "{\n \"size\": 1,\n \"list\": \"eJxjYIAAAAAIAAE=\"\n}");

    const BlockRangeList list = listOf({{0, 4}, {10, 14}, {16, kMax}});
    BlockRangeList back;
    ASSERT_TRUE(readText(written(list), back));
    EXPECT_EQ(back, list);
}

// Our forms through python's json, base64, zlib and struct, and python's forms (another
// compression level) through readBlockRanges.
TEST(BlockRangeJson, MatchesAnIndependentCodec) {
    std::map<std::string, Ranges> lists = {
        {"w_empty", {}},
        {"w_one", {{0, 0}}},
        {"w_example", {{0, 4}, {10, 14}, {16, 18}, {20, 30}, {40, 41}}},
        {"w_ends", {{0, 0}, {kMax - 1, kMax}}},
    };
    Ranges many;
    std::mt19937 rng(7);
    u64 at = 0;
    for (int i = 0; i < 5000; ++i) {
        // Each start is at least two past the previous end, which leaves a free block between them
        // and keeps the fixture canonical. 5000 steps of at most 1300 stay far below 2^32.
        at += 2 + rng() % 1000;
        const u64 end = at + rng() % 300;
        many.push_back({static_cast<u32>(at), static_cast<u32>(end)});
        at = end;
    }
    lists["w_many"] = many;

    std::map<std::string, std::string> in;
    for (const auto& [name, ranges] : lists) {
        const std::string text = written(listOf(ranges));
        in[name] = qvtest::hex(reinterpret_cast<const u8*>(text.data()), text.size());
        // Python's writer gets the raw records, prefixed by a byte so none is empty.
        std::vector<u8> raw = rawOf(ranges);
        raw.insert(raw.begin(), 0);
        // The "w" of the name becomes "p", so "w_one" and "p_one" carry the same ranges, one in
        // our JSON and one as raw records for Python to write.
        in["p" + name.substr(1)] = qvtest::hex(raw);
    }
    const auto out = qvtest::runPythonOnHexLines(
        "import base64, json, struct, zlib\n", R"(
for n, d in I.items():
    if n[0] == 'w':
        o = json.loads(d)
        assert set(o) <= {'size', 'list'}
        raw = b''
        if o['size']:
            raw = zlib.decompress(base64.b64decode(o['list'], validate=True))
        else:
            assert 'list' not in o
        assert len(raw) == 8 * o['size']
        pairs = struct.unpack('<%dI' % (2 * o['size']), raw)
        out(n, struct.pack('<Q', o['size']) + struct.pack('<%dI' % len(pairs), *pairs))
    else:
        raw = d[1:]
        o = {'size': len(raw) // 8}
        if raw:
            o['list'] = base64.b64encode(zlib.compress(raw, 9)).decode()
        out(n, json.dumps(o).encode())
)",
        in);
    ASSERT_EQ(out.size(), in.size());
    for (const auto& [name, ranges] : lists) {
        // Mirrors what the script returns: the size as eight little-endian bytes, then the pairs,
        // so the count and the contents are checked together.
        std::vector<u8> expected(8);
        vq::storeLe64(expected.data(), ranges.size());
        const std::vector<u8> raw = rawOf(ranges);
        expected.insert(expected.end(), raw.begin(), raw.end());
        EXPECT_EQ(out.at(name), qvtest::hex(expected)) << name;

        const std::vector<u8> theirs = qvtest::unhex(out.at("p" + name.substr(1)));
        BlockRangeList back;
        EXPECT_TRUE(readText(std::string(theirs.begin(), theirs.end()), back)) << name;
        EXPECT_EQ(back.ranges(), ranges) << name;
    }
}

TEST(BlockRangeJson, MalformedFormsGiveFalseAndAnEmptyList) {
    const std::string one = zlibBase64(rawOf({{7, 9}}));
    const std::string two = zlibBase64(rawOf({{7, 9}, {20, 30}}));
    struct Case {
        const char* name;
        std::string json;
        bool ok;
    };
    // The first three cases hold no usable size and are read as an empty list, not as errors. 2^29
    // ranges of 8 bytes are 2^32 bytes, more than 32 bits can count, while 536870911 ranges are
    // 4294967288 bytes and still fit. 500000000 ranges claim 4000000000 bytes from a few
    // compressed ones, far above the roughly 1032 to 1 that deflate can reach.
    const Case cases[] = {
        {"size 0 ignores junk", form("0", "!!junk"), true},
        {"no size", "{\"list\": \"" + one + "\"}", true},
        {"not a mapping", "[1, 2]", true},
        {"the reference", form("1", one), true},
        {"size above the list", form("2", one), false},
        {"size below the list", form("1", two), false},
        {"no list", "{\"size\": 1}", false},
        {"empty list", form("1", ""), false},
        {"list not a string", "{\"size\": 1, \"list\": 5}", false},
        {"length not a multiple of 4", form("1", one.substr(0, one.size() - 1)), false},
        {"shorter than 4", form("1", "eJ="), false},
        {"outside the alphabet", form("1", "*" + one.substr(1)), false},
        {"line break", form("1", one.substr(0, 4) + "\\n" + one.substr(5)), false},
        {"not zlib", form("1", "AAAAAAAAAAAA"), false},
        {"damaged zlib", form("1", one.substr(0, 8) + (one[8] == 'A' ? "B" : "A") + one.substr(9)),
         false},
        {"inverted range", form("1", zlibBase64(rawOf({{9, 7}}))), false},
        {"out of order", form("2", zlibBase64(rawOf({{20, 30}, {7, 9}}))), false},
        {"overlapping", form("2", zlibBase64(rawOf({{7, 9}, {9, 30}}))), false},
        {"touching", form("2", zlibBase64(rawOf({{7, 9}, {10, 30}}))), false},
        {"after the last block", form("2", zlibBase64(rawOf({{5, kMax}, {0, 0}}))), false},
        {"2^29 ranges", form("536870912", one), false},
        {"most ranges, short list", form("536870911", one), false},
        {"u64 max", form("18446744073709551615", one), false},
        {"beyond zlib's ratio", form("500000000", zlibBase64(std::vector<u8>(100, 1))), false},
    };
    qvtest::LogCapture log;
    for (const Case& c : cases) {
        // Starts with a range in it, so a reader that returns early without clearing the list is
        // caught in the refused cases and in the accepted empty ones.
        BlockRangeList list = listOf({{1, 2}});
        EXPECT_EQ(readText(c.json, list), c.ok) << c.name;
        // Of the accepted forms only the reference has a range to deliver.
        if (c.ok && c.json == form("1", one))
            EXPECT_EQ(list.ranges(), (Ranges{{7, 9}})) << c.name;
        else
            EXPECT_TRUE(list.empty()) << c.name;
    }
}

TEST(BlockRangeJson, HugeClaimIsRefusedWithoutAllocating) {
#if !QV_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocation counting is unavailable under the sanitizers";
#else
    const std::string list = zlibBase64(std::vector<u8>(16, 0));
    for (const char* size : {"500000000", "536870912", "18446744073709551615"}) {
        const std::string text = form(size, list.substr(0, 40));
        w4::JsonReader reader(false);
        // Parsing allocates, so it is finished before counting starts and only the read itself is
        // measured.
        ASSERT_TRUE(reader.parse(text, 1));
        BlockRangeList ranges;
        qvtest::startCountingAllocations();
        const bool ok = vq::readBlockRanges(ranges, reader.root());
        const u64 allocations = qvtest::stopCountingAllocations();
        EXPECT_FALSE(ok) << size;
        // Nothing may be reserved on the strength of the claimed size, so the refusal has to come
        // before the output buffer and before any decoding that allocates.
        EXPECT_EQ(allocations, 0u) << size;
        EXPECT_TRUE(ranges.empty());
    }
    EXPECT_EQ(qvtest::countOneProbeAllocation(), 1u) << "the count sees allocations";
#endif
}

TEST(BlockRangeJson, ConversionHookThrowsOnlyInThrowingMode) {
    // Claims two ranges but carries one, so the JSON parses and the error appears only when the
    // list is converted.
    const std::string bad = "{\"r\": " + form("2", zlibBase64(rawOf({{7, 9}}))) + "}";
    {
        w4::JsonReader reader(true);
        ASSERT_TRUE(reader.parse(bad, 1));
        BlockRangeList list = listOf({{1, 2}});
        qvtest::LogCapture log;
        try {
            vq::blockRangesFromJson(reader.root()["r"], list);
            ADD_FAILURE() << "no exception";
        } catch (const w4::JsonRuntimeError& e) {
            EXPECT_STREQ(e.what(), "Could not deserialize block range list.");
        }
        // The old content is gone even though the call ended in an exception, so a caller that
        // catches it does not go on with the previous ranges.
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(log.texts(), (std::vector<std::string>{"Could not deserialize block range list."}));
    }
    {
        w4::JsonReader reader(false);
        ASSERT_TRUE(reader.parse(bad, 1));
        BlockRangeList list = listOf({{1, 2}});
        qvtest::LogCapture log;
        EXPECT_NO_THROW(vq::blockRangesFromJson(reader.root()["r"], list));
        EXPECT_TRUE(list.empty());
        // The message is logged once in either mode. Without exceptions it is the only sign of the
        // error, since the hook's result is not returned and an empty list is also a valid
        // outcome.
        EXPECT_EQ(log.texts(), (std::vector<std::string>{"Could not deserialize block range list."}));
    }
    {
        const std::string good = "{\"r\": " + form("1", zlibBase64(rawOf({{7, 9}}))) + "}";
        // Throwing mode again, now with a matching size: an exception from a good form would fail
        // the test.
        w4::JsonReader reader(true);
        ASSERT_TRUE(reader.parse(good, 1));
        BlockRangeList list;
        vq::blockRangesFromJson(reader.root()["r"], list);
        EXPECT_EQ(list.ranges(), (Ranges{{7, 9}}));
    }
}

} // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "server/files/blockfolder.h"
#include "server/net/acks.h"
#include "support/testsupport.h"

namespace vq {
namespace {

// The slots of the given block ranges of a stream's bytes, folded one block at a time.
std::vector<BlockChecksum> expectedSlots(const std::string& stream, const BlockRangeList& ranges) {
    const u32 blocks = u32((stream.size() + 255) / 256);
    std::vector<BlockChecksum> slots(ackTransferCompleteChecksumCount(blocks));
    for (const BlockRange& r : ranges.ranges()) {
        for (u32 b = r.startBlock; b <= r.endBlock; ++b) {
            const u64 at = u64(b) * 256;
            accumulateBlockChecksum(slots[ackTransferCompleteChecksumIndex(b, blocks)], b,
                                    reinterpret_cast<const u8*>(stream.data()) + at,
                                    u32(std::min<u64>(256, stream.size() - at)));
        }
    }
    return slots;
}

BlockRangeList rangesOf(std::initializer_list<BlockRange> list) {
    BlockRangeList out;
    for (const BlockRange& r : list)
        (void)addBlockRange(out, r.startBlock, r.endBlock);
    return out;
}

// Three files of odd sizes, the second a piece that starts 100 bytes into its file, and a
// window's worth more in the last: blocks that straddle files and windows fold as the sender
// folds them at first transmission. A file that is gone counts as zeros, never as its data.
TEST(BlockFolder, FoldsTheRangesAsTheirBlocksWouldBe) {
    qvtest::TempDir dir;
    const std::string a = qvtest::randomBytes(1000, 1);
    const std::string b = qvtest::randomBytes(5100, 2);  // the stream holds its bytes 100..
    const std::string c = qvtest::randomBytes(BlockFolder::WINDOW_BYTES + 700, 3);
    qvtest::writeFile(dir.file("a"), a);
    qvtest::writeFile(dir.file("b"), b);
    qvtest::writeFile(dir.file("c"), c);
    const std::string stream = a + b.substr(100) + c;
    const std::vector<BlockFolder::File> files = {
        {dir.file("a"), a.size(), 0, 0},
        {dir.file("b"), b.size(), 100, a.size()},
        {dir.file("c"), c.size(), 0, a.size() + b.size() - 100},
    };
    const u32 blocks = u32((stream.size() + 255) / 256);
    const BlockRangeList ranges = rangesOf({{0, 2}, {3, 30}, {4000, blocks - 1}});

    std::atomic<int> ends{0};
    BlockFolder folder(files, ranges, stream.size(), ackTransferCompleteChecksumCount(blocks),
                       [&] { ++ends; });
    ASSERT_TRUE(folder.start());
    ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return folder.ended(); }, 120000));
    EXPECT_TRUE(folder.slots() == expectedSlots(stream, ranges));
    EXPECT_EQ(0u, folder.bytesMissing());
    EXPECT_EQ(stream.size() - 256 * (4000 - 31), folder.bytesRead());
    ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return ends.load() == 1; }, 120000));

    std::vector<BlockFolder::File> gone = files;
    gone[1].path = dir.file("missing");
    BlockFolder missing(gone, ranges, stream.size(), ackTransferCompleteChecksumCount(blocks), {});
    ASSERT_TRUE(missing.start());
    ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return missing.ended(); }, 120000));
    EXPECT_EQ(5000u, missing.bytesMissing());
    std::string zeroed = stream;
    std::fill(zeroed.begin() + 1000, zeroed.begin() + 6000, '\0');
    EXPECT_TRUE(missing.slots() == expectedSlots(zeroed, ranges));
    EXPECT_FALSE(missing.slots() == expectedSlots(stream, ranges));
}

} // namespace
} // namespace vq

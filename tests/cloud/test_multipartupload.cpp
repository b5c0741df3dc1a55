// The part layout of uploads: the table of sizes at the chunk and part-count boundaries, sizes
// near 2^64, and the layout's promises over random sizes.
#include <gtest/gtest.h>

#include <random>

#include "server/cloud/multipartupload.h"

namespace {

using vq::s3::CHUNK_SIZE;
using vq::s3::computePartLayout;
using vq::s3::MAX_PARTS;
using vq::s3::PartLayout;

constexpr u64 MiB = 1048576;

TEST(PartLayout, TableOfBoundaries) {
    struct Row {
        u64 fileSize;
        u64 partSize;
        u32 partCount;
        u64 lastPart;
    };
    const Row rows[] = {
        {1, 5 * MiB, 1, 1},
        {5 * MiB, 5 * MiB, 1, 5 * MiB},
        {5 * MiB + 1, 5 * MiB, 2, 1},
        {1073741824, 5 * MiB, 205, 4194304},
        {50000 * MiB, 5 * MiB, 10000, 5 * MiB},
        {50000 * MiB + 1, 10 * MiB, 5001, 1},
        {100000 * MiB + 1, 15 * MiB, 6667, 10 * MiB + 1},
        {5 * MiB * MiB, 105 * 5 * MiB, 9987, 46 * 5 * MiB},
        // Near 2^64 the rounding up must not wrap around.
        {1ull << 63, 175921861 * CHUNK_SIZE, 10000, 922308064575488ull},
        {~0ull - 10000, 351843721 * CHUNK_SIZE, 10000, 1844668552698096ull - 1},
        {~0ull - 9998, 351843721 * CHUNK_SIZE, 10000, 1844668552698097ull},
        {~0ull, 351843721 * CHUNK_SIZE, 10000, 1844668552708095ull},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fileSize);
        const PartLayout layout = computePartLayout(row.fileSize);
        EXPECT_EQ(layout.partSize, row.partSize);
        EXPECT_EQ(layout.partCount, row.partCount);
        EXPECT_EQ(row.fileSize - u64(layout.partCount - 1) * layout.partSize, row.lastPart);
    }
    // Empty files are never laid out; asking must not divide by zero.
    EXPECT_EQ(computePartLayout(0), (PartLayout{0, 0}));
}

TEST(PartLayout, SmallestWholeChunkPartsWithinTheCountOverRandomSizes) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200000; ++i) {
        // Sizes spread over every magnitude, from bytes to the top of the range.
        const u64 size = (rng() >> (rng() % 64)) | 1;
        SCOPED_TRACE(size);
        const PartLayout layout = computePartLayout(size);
        ASSERT_GE(layout.partSize, CHUNK_SIZE);
        ASSERT_EQ(layout.partSize % CHUNK_SIZE, 0u);
        ASSERT_GE(layout.partCount, 1u);
        ASSERT_LE(layout.partCount, MAX_PARTS);
        const unsigned __int128 full = static_cast<unsigned __int128>(layout.partSize);
        ASSERT_LT(full * (layout.partCount - 1), size);
        ASSERT_GE(full * layout.partCount, size);
        // One chunk less per part would need more than MAX_PARTS parts.
        if (layout.partSize > CHUNK_SIZE) {
            ASSERT_LT((full - CHUNK_SIZE) * MAX_PARTS, size);
        }
        ASSERT_TRUE(layout.partCount > 1 || layout.partSize == CHUNK_SIZE);
    }
}

} // namespace

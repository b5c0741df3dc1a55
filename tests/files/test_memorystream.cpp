/*
 * Exercises an in-memory stream that is either built whole from bytes and read-only, or sized with
 * prepare() and then filled one 256-byte block at a time. Writes may come in any order; the stream
 * counts distinct blocks and becomes complete when the last missing one is stored. The tests check
 * the edges of that cycle: a short final block, repeated writes, indexes past the end, clearing,
 * and memory use that follows the data received instead of the stated size.
 */
#include <malloc.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "server/net/manifeststream.h"
#include "server/files/memorystream.h"
#include "support/allocationcounter.h"

namespace vq {
namespace {

// Bytes step by 31 from the seed and wrap at 256, so pattern(3, 1) gives 1, 32, 63.
std::vector<u8> pattern(size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<u8>(seed + i * 31);
    return v;
}

TEST(MemoryStream, BlocksOfAShortStream) {
    // 300 bytes split into one full block and a tail of 300 - 256 = 44 bytes.
    MemoryStream s(pattern(300, 1));
    EXPECT_EQ(s.size(), 300u);
    EXPECT_EQ(s.blockCount(), 2u);
    u8 out[256];
    u32 length = 0;
    ASSERT_TRUE(s.readBlock(1, out, &length, false).ok());
    EXPECT_EQ(length, 44u);
    EXPECT_EQ(std::memcmp(out, pattern(300, 1).data() + 256, 44), 0);
    const StreamStatus beyond = s.readBlock(2, out, &length, false);
    EXPECT_EQ(beyond.code, StreamError_OffsetOutOfRange);
    EXPECT_TRUE(beyond.message.empty());
    // Read-only: writes refused, complete as built.
    EXPECT_EQ(s.writeBlock(0, out).code, StreamError_ReadOnly);
    EXPECT_TRUE(s.isComplete());
}

TEST(MemoryStream, CompletenessAndClear) {
    MemoryStream never;
    EXPECT_FALSE(never.isComplete());
    // Having no block left to wait for is not enough: an empty stream counts as incomplete.
    EXPECT_FALSE(MemoryStream(std::vector<u8>()).isComplete());

    MemoryStream s;
    ASSERT_TRUE(s.prepare(512));
    EXPECT_FALSE(s.isComplete());
    const std::vector<u8> data = pattern(512, 9);
    // The second block goes first, since completeness must not depend on arrival order.
    ASSERT_TRUE(s.writeBlock(1, data.data() + 256).ok());
    EXPECT_FALSE(s.isComplete());
    ASSERT_TRUE(s.writeBlock(0, data.data()).ok());
    EXPECT_TRUE(s.isComplete());
    EXPECT_EQ(s.bytes(), data);

    // Clearing returns the stream to its unprepared state, so even block 0 is then out of range.
    s.clear();
    EXPECT_EQ(s.size(), 0u);
    EXPECT_TRUE(s.isReadOnly());
    EXPECT_FALSE(s.isComplete());
    EXPECT_EQ(s.writtenCount(), 0u);
    u8 out[256];
    u32 length = 0;
    EXPECT_EQ(s.readBlock(0, out, &length, false).code, StreamError_OffsetOutOfRange);
}

TEST(MemoryStream, ABlockWrittenTwiceIsStoredOnce) {
    MemoryStream s;
    ASSERT_TRUE(s.prepare(300));
    const std::vector<u8> first = pattern(256, 1), second = pattern(256, 2);
    ASSERT_TRUE(s.writeBlock(0, first.data()).ok());
    // The repeat reports success, but its bytes are dropped and the count stays at 1.
    ASSERT_TRUE(s.writeBlock(0, second.data()).ok());
    EXPECT_EQ(s.writtenCount(), 1u);
    u8 out[256];
    u32 length = 0;
    ASSERT_TRUE(s.readBlock(0, out, &length, false).ok());
    EXPECT_EQ(std::memcmp(out, first.data(), 256), 0);
    EXPECT_EQ(s.writeBlock(2, first.data()).code, StreamError_OffsetOutOfRange);
    // An unwritten block reads as zeros.
    ASSERT_TRUE(s.readBlock(1, out, &length, false).ok());
    EXPECT_EQ(length, 44u);
    EXPECT_EQ(std::vector<u8>(out, out + 44), std::vector<u8>(44, 0));
}

TEST(MemoryStream, ErrorTexts) {
    const MemoryStream s;
    EXPECT_EQ(s.errorText(StreamStatus()), "");
    EXPECT_EQ(s.errorText(StreamStatus(StreamError_ReadOnly)), "Cannot write to read-only stream");
    // A message carried by the status is returned as the text.
    EXPECT_EQ(s.errorText(StreamStatus(StreamError_IoError, "disk gone")), "disk gone");
}

// Blocks across chunk edges, written in a scattered order, come back as the bytes sent.
TEST(MemoryStream, ScatteredWritesAcrossChunksReassemble) {
    const u64 size = 3 * MemoryStream::CHUNK_SIZE + 1000;
    const std::vector<u8> data = pattern(size, 5);
    MemoryStream s;
    ASSERT_TRUE(s.prepare(size));
    const u32 blocks = u32(s.blockCount());
    for (u32 i = 0; i < blocks; ++i) {
        // The product is taken in 64 bits because a 32-bit wrap could repeat some blocks and leave
        // others unwritten.
        const u32 b = u32((u64(i) * 7919) % blocks);  // 7919 is prime to the block count
        // writeBlock() takes no length, so the short last block is copied into a full-sized
        // buffer.
        u8 block[256] = {};
        std::memcpy(block, data.data() + u64(b) * 256, s.blockLength(b));
        ASSERT_TRUE(s.writeBlock(b, block).ok()) << b;
    }
    EXPECT_EQ(s.writtenCount(), blocks);
    EXPECT_TRUE(s.isComplete());
    EXPECT_EQ(s.bytes(), data);
}

[[maybe_unused]] u64 heapBytesInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;  // small blocks and mmapped ones
}

// The size comes from an unauthenticated datagram: nothing of it before the blocks do.
TEST(MemoryStream, StatedSizeIsNotAllocatedBeforeDataArrives) {
#if !QV_COUNT_ALLOCATIONS
    GTEST_SKIP() << "a sanitizer's allocator is not counted";
#else
    // Proves the counter sees allocations; otherwise the zero expected below could pass without
    // meaning anything.
    ASSERT_EQ(qvtest::countOneProbeAllocation(), 1u);
    MemoryStream s;
    const u64 before = heapBytesInUse();
    qvtest::startCountingAllocations();
    ASSERT_TRUE(s.prepare(MAX_MANIFEST_STREAM_SIZE));
    EXPECT_EQ(qvtest::stopCountingAllocations(), 0u);
    EXPECT_FALSE(s.isComplete());

    // Built before counting starts, so that its own allocation is not charged to the stream.
    const std::vector<u8> block = pattern(256, 3);
    qvtest::startCountingAllocations();
    ASSERT_TRUE(s.writeBlock(1000, block.data()).ok());
    ASSERT_TRUE(s.writeBlock(1001, block.data()).ok());
    EXPECT_LE(qvtest::stopCountingAllocations(), 3u);  // chunk table, flags, one chunk
    EXPECT_LT(heapBytesInUse() - before, u64(1) << 20);
    EXPECT_EQ(s.writtenCount(), 2u);
#endif
}

TEST(MemoryStream, RefusesASizeBeyondBlockNumbers) {
    MemoryStream s;
    // This size needs 2^32 blocks, one more than the largest accepted count of 2^32 - 1. The
    // refusal leaves the stream read-only and still able to be prepared.
    EXPECT_FALSE(s.prepare(u64(256) * 0x100000000ull));
    EXPECT_TRUE(s.isReadOnly());
    EXPECT_TRUE(s.prepare(u64(256) * 0xffffffffull));
}

} // namespace
} // namespace vq

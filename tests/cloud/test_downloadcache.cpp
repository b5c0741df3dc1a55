// The download cache on its own, over a real cloud cache and a clock the test sets: which
// chunks acknowledgements drop, which one idle eviction takes, what settled and downloading
// chunks answer, the prefetch's walk over a stream's chunks, a late piece of a cancelled chunk
// against a new download of the same blocks, and the cache chunk going back to the pool with
// the last reference.
#include <gtest/gtest.h>

#include <atomic>

#include "arch/clock.h"
#include "server/cloud/cloudcache.h"
#include "server/cloud/downloadcache.h"

namespace {

using vq::BlockRangeList;
using vq::StreamStatus;
using namespace vq::s3;

std::atomic<u64> sNow{1000};
u64 testClock() { return sNow.load(); }

class DownloadCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sNow = 1000;
        w4::setClockSourcesForTest(testClock, nullptr);
    }
    void TearDown() override { w4::setClockSourcesForTest(nullptr, nullptr); }

    // A chunk of the pool, entered with `pieces` pieces to go.
    DownloadChunk::Ptr start(u64 stream, u32 first, u64 pieces)
    {
        u64 index = DownloadChunk::NO_CHUNK;
        EXPECT_TRUE(pool.allocate(&index).ok());
        DownloadChunk::Ptr chunk = DownloadChunk::create(&pool, index, stream, first);
        downloads.insert(chunk, pieces);
        return chunk;
    }
    DownloadChunk::Ptr ready(u64 stream, u32 first) { return start(stream, first, 0); }

    StreamStatus find(u64 stream, u32 first)
    {
        DownloadChunk::Ptr slot;
        return downloads.find(stream, first, slot);
    }
    bool cached(u64 stream, u32 first)
    {
        DownloadChunk::Ptr slot;
        return downloads.find(stream, first, slot).ok() && slot;
    }

    CloudCache pool{8 * CHUNK_SIZE, 8};
    DownloadCache downloads;
};

BlockRangeList ranges(std::initializer_list<std::pair<u32, u32>> list)
{
    BlockRangeList out;
    for (const auto& [start, end] : list)
        (void)vq::addBlockRange(out, start, end);
    return out;
}

// A chunk goes only when one acknowledged range covers all its 20480 blocks; other streams'
// chunks are never touched. The last chunk of a stream of 2^32 - 1 blocks ends past u32: a
// range to the stream's end does not cover it.
TEST_F(DownloadCacheTest, AcknowledgedChunksAreDropped)
{
    constexpr u32 LAST = 4294963200u;  // 209715 * 20480
    struct Row {
        const char* name;
        BlockRangeList acked;
        bool chunk0, chunk20480, lastChunk;
    };
    const Row rows[] = {
        {"whole first chunk", ranges({{0, 20479}}), false, true, true},
        {"one block short", ranges({{0, 20478}}), true, true, true},
        {"from block 1", ranges({{1, 20479}}), true, true, true},
        {"two ranges with a gap", ranges({{0, 100}, {102, 20479}}), true, true, true},
        {"both chunks", ranges({{0, 40959}}), false, false, true},
        {"second chunk among others", ranges({{5, 6}, {20480, 40959}, {50000, 50001}}), true,
         false, true},
        {"nothing", BlockRangeList(), true, true, true},
        {"to the stream's end", ranges({{LAST, 4294967294u}}), true, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DownloadCache fresh;
        for (u32 first : {0u, 20480u, LAST}) {
            u64 index = 0;
            ASSERT_TRUE(pool.allocate(&index).ok());
            fresh.insert(DownloadChunk::create(&pool, index, 7, first), 0);
        }
        u64 other = 0;
        ASSERT_TRUE(pool.allocate(&other).ok());
        fresh.insert(DownloadChunk::create(&pool, other, 8, 0), 0);

        fresh.cancelAcked(7, row.acked);
        DownloadChunk::Ptr slot;
        EXPECT_EQ(row.chunk0, fresh.find(7, 0, slot).ok() && slot);
        EXPECT_EQ(row.chunk20480, fresh.find(7, 20480, slot).ok() && slot);
        EXPECT_EQ(row.lastChunk, fresh.find(7, LAST, slot).ok() && slot);
        EXPECT_TRUE(fresh.find(8, 0, slot).ok() && slot);
        slot.reset();
        EXPECT_EQ(fresh.entryCount(), fresh.lruCount());
    }
    EXPECT_EQ(0u, pool.used()) << "every dropped chunk is back in the pool";
}

// Only the least recently used entry is looked at, a read refreshes a chunk, and a chunk that
// is still downloading is never evicted, however old.
TEST_F(DownloadCacheTest, IdleEvictionTakesOnlyTheOldestReadyChunk)
{
    DownloadChunk::Ptr a = ready(1, 0);
    sNow = 2000;
    DownloadChunk::Ptr b = ready(1, 20480);
    sNow = 2500;
    DownloadChunk::Ptr c = start(1, 40960, 2);
    a.reset(), b.reset(), c.reset();
    sNow = 3000;
    EXPECT_TRUE(cached(1, 0));  // a is now the most recently used

    sNow = 3400;
    EXPECT_FALSE(downloads.evictIdle(1400)) << "b idle exactly 1400: not more than the limit";
    EXPECT_TRUE(downloads.evictIdle(500));
    EXPECT_FALSE(cached(1, 20480));
    EXPECT_TRUE(find(1, 20480).ok()) << "an evicted chunk is simply not cached any more";
    EXPECT_FALSE(downloads.evictIdle(500)) << "a idle only 400";
    sNow = 1000000000;
    EXPECT_TRUE(downloads.evictIdle(500));
    EXPECT_FALSE(downloads.evictIdle(0)) << "the downloading chunk is not in the LRU list";
    EXPECT_EQ(1u, downloads.entryCount());
    EXPECT_EQ(u32(vq::StreamError_NotReady), find(1, 40960).code);
}

// Pieces complete one by one; the last makes the chunk ready and sets its ready time, the
// first read sets the first-read time once. A failure settles the chunk: every reader gets the
// first failure, a later one changes nothing, and the settled chunk can be evicted.
TEST_F(DownloadCacheTest, ChunkStatesAsReadersSeeThem)
{
    DownloadChunk::Ptr chunk = start(3, 0, 2);
    sNow = 1500;
    StreamStatus st = find(3, 0);
    EXPECT_EQ(u32(vq::StreamError_NotReady), st.code);
    EXPECT_EQ("Data is not ready yet", st.message);
    EXPECT_EQ(vq::NO_FILE_INDEX, st.fileIndex);
    EXPECT_EQ(1500u, chunk->lastAccess());

    downloads.completePiece(chunk);
    EXPECT_EQ(1, chunk->pending());
    EXPECT_EQ(0u, downloads.lruCount());
    sNow = 2000;
    downloads.completePiece(chunk);
    EXPECT_EQ(0, chunk->pending());
    EXPECT_EQ(1u, downloads.lruCount());
    EXPECT_EQ(2000u, chunk->readyTime());
    sNow = 9000;
    EXPECT_TRUE(cached(3, 0));
    sNow = 12000;
    EXPECT_TRUE(cached(3, 0));
    EXPECT_EQ(7000u, chunk->firstReadTime() - chunk->readyTime());

    DownloadChunk::Ptr failing = start(3, 20480, 3);
    const StreamStatus failure(vq::StreamError_IoError, "NoSuchKey: gone", 5);
    downloads.failChunk(failing, StreamStatus());
    EXPECT_EQ(3, failing->pending()) << "code 0 settles nothing";
    downloads.failChunk(failing, failure);
    downloads.failChunk(failing, StreamStatus(vq::StreamError_IoError, "later", 6));
    downloads.completePiece(failing);
    EXPECT_EQ(DownloadChunk::SETTLED, failing->pending());
    for (int reader = 0; reader < 2; ++reader) {
        DownloadChunk::Ptr slot;
        st = downloads.find(3, 20480, slot);
        EXPECT_FALSE(slot);
        EXPECT_EQ(failure.code, st.code);
        EXPECT_EQ(failure.message, st.message);
        EXPECT_EQ(5u, st.fileIndex);
    }
    EXPECT_EQ(2u, downloads.lruCount());
    sNow = 100000;
    EXPECT_TRUE(downloads.evictIdle(1000));  // the ready one, read last at 12000
    EXPECT_TRUE(downloads.evictIdle(1000));  // the settled one
    EXPECT_EQ(0u, downloads.entryCount());
}

// The prefetch's walk stops at the first chunk without an entry, also where the next entry in
// key order is another stream's chunk at the same block, and treats the chunks it passes as
// find() would: a ready one counts as read and moves up the LRU list, a downloading one is
// kept fresh. A settled chunk stops the walk with its result.
TEST_F(DownloadCacheTest, WalkAheadStopsAtTheFirstMissingChunk)
{
    DownloadChunk::Ptr readyOne = start(2, 0, 1);
    downloads.completePiece(readyOne);  // ready at 1000
    sNow = 2000;
    (void)ready(1, 0);
    (void)ready(3, 40960);
    DownloadChunk::Ptr loading = start(2, 20480, 1);
    sNow = 3000;

    u64 missing = 0;
    ASSERT_TRUE(downloads.firstUncached(2, 0, 61440, &missing).ok());
    EXPECT_EQ(40960u, missing) << "stream 3's chunk at 40960 is not stream 2's";
    EXPECT_EQ(2000u, readyOne->firstReadTime() - readyOne->readyTime());
    EXPECT_EQ(3000u, loading->lastAccess());
    // Stream 1's chunk, last touched at 2000, is now older than stream 2's first one.
    sNow = 3600;
    EXPECT_TRUE(downloads.evictIdle(1000));
    EXPECT_FALSE(cached(1, 0));
    EXPECT_TRUE(cached(2, 0));

    (void)ready(2, 61440);
    ASSERT_TRUE(downloads.firstUncached(2, 0, 61440, &missing).ok());
    EXPECT_EQ(40960u, missing) << "a gap between two chunks of the stream";
    ASSERT_TRUE(downloads.firstUncached(2, 61440, 61440, &missing).ok());
    EXPECT_EQ(DownloadCache::NO_BLOCK, missing);

    const StreamStatus failure(vq::StreamError_IoError, "NoSuchKey: gone", 4);
    downloads.failChunk(loading, failure);
    const StreamStatus st = downloads.firstUncached(2, 0, 61440, &missing);
    EXPECT_EQ(failure.code, st.code);
    EXPECT_EQ(failure.message, st.message);
    EXPECT_EQ(4u, st.fileIndex);
    EXPECT_EQ(DownloadCache::NO_BLOCK, missing);
}

// A chunk without pieces is ready at once; a second chunk under a taken key is not entered.
TEST_F(DownloadCacheTest, InsertKeepsTheFirstChunkOfAKey)
{
    DownloadChunk::Ptr first = ready(4, 0);
    DownloadChunk::Ptr second = start(4, 0, 1);
    DownloadChunk::Ptr slot;
    ASSERT_TRUE(downloads.find(4, 0, slot).ok());
    EXPECT_EQ(first, slot);
    EXPECT_EQ(1u, downloads.entryCount());
    EXPECT_EQ(1u, downloads.lruCount());
}

// Cancelling a stream erases its chunks, downloading or ready, and leaves other streams alone.
// A piece of the cancelled chunk that finishes after a new download of the same blocks began
// must not make that one evictable while it downloads.
TEST_F(DownloadCacheTest, CancelledStreamAndLatePieces)
{
    DownloadChunk::Ptr old = start(5, 0, 2);
    (void)ready(5, 20480);
    (void)ready(6, 0);
    downloads.cancelStream(5);
    EXPECT_EQ(1u, downloads.entryCount());
    EXPECT_EQ(DownloadChunk::SETTLED, old->pending());
    EXPECT_EQ(u32(vq::StreamError_Aborted), old->result().code);
    EXPECT_TRUE(find(5, 0).ok());

    DownloadChunk::Ptr renewed = start(5, 0, 1);
    downloads.completePiece(old);
    downloads.failChunk(old, StreamStatus(vq::StreamError_IoError, "late"));
    sNow = 1000000000;
    EXPECT_TRUE(downloads.evictIdle(0)) << "stream 6's chunk";
    EXPECT_FALSE(downloads.evictIdle(0)) << "the new download is not in the LRU list";
    EXPECT_EQ(u32(vq::StreamError_NotReady), find(5, 0).code);
    downloads.completePiece(renewed);
    EXPECT_TRUE(cached(5, 0));
}

// The cache chunk returns to the pool only when the last holder lets go: the cache's entry, a
// piece still running and a reader each hold one.
TEST_F(DownloadCacheTest, ChunkGoesBackWithTheLastReference)
{
    DownloadChunk::Ptr piece = start(9, 0, 1);
    EXPECT_EQ(1u, pool.used());
    downloads.completePiece(piece);
    DownloadChunk::Ptr reader;
    ASSERT_TRUE(downloads.find(9, 0, reader).ok());
    ASSERT_TRUE(reader);
    EXPECT_EQ(3u, piece->refCount());

    downloads.cancelStream(9);
    EXPECT_EQ(1u, pool.used());
    reader.reset();
    EXPECT_EQ(1u, pool.used());
    piece.reset();
    EXPECT_EQ(0u, pool.used());

    // A chunk that never reached the cache goes back as soon as its maker drops it.
    u64 index = 0;
    ASSERT_TRUE(pool.allocate(&index).ok());
    DownloadChunk::create(&pool, index, 10, 0).reset();
    EXPECT_EQ(0u, pool.used());
}

} // namespace

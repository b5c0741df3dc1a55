/*
 * Tracks S3 download chunks from insertion to release. A chunk enters the map with a piece count,
 * completePiece counts it down to zero, and only then, or on failure, does it join the LRU list
 * from which evictIdle takes the front. Leaving the map settles a chunk and drops the map's
 * reference, yet readers and pieces holding a pointer keep its bytes until they let go. Map, list
 * and piece count change under one mutex, so the pool's mutex must not be held when calling in.
 */
#include "server/cloud/downloadcache.h"

#include <algorithm>

#include "arch/clock.h"
#include "arch/log.h"

namespace vq::s3 {

// ---- DownloadChunk -------------------------------------------------------------------------

DownloadChunk::DownloadChunk(CloudCache* cache, u64 chunkIndex, u64 streamId, u32 firstBlock)
    : mChunkIndex(chunkIndex), mCache(cache), mLastAccess(w4::monotonicMicros()),
      mFirstBlock(firstBlock), mStreamId(streamId) {}

DownloadChunk::Ptr DownloadChunk::create(CloudCache* cache, u64 chunkIndex, u64 streamId,
                                         u32 firstBlock)
{
    // The count starts at 0 and this pointer raises it to 1.
    return Ptr(new DownloadChunk(cache, chunkIndex, streamId, firstBlock));
}

bool DownloadChunk::setResult(const StreamStatus& status)
{
    // The exchange discards whatever count was left, so 3 pending pieces become -1 at once and
    // exactly one caller sees the old value. The result is written after that, which is why
    // readers need the mutex and not just pending().
    if (mPending.exchange(SETTLED, std::memory_order_acq_rel) == SETTLED)
        return false;
    mResult = status;
    return true;
}

void DownloadChunk::release()
{
    // fetch_sub returns the count before the drop, so 1 means this was the last reference.
    if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (mCache && mChunkIndex != NO_CHUNK) {
        w4::MutexLock lock(mCache->mutex());
        mCache->release(mChunkIndex);
    }
    delete this;
}

// ---- DownloadCache -------------------------------------------------------------------------

DownloadCache::~DownloadCache()
{
    QV_CHECK(!mMutex.isLocked());
    // Unlinks the hooks before the map destroys its entries. Dropping those references can return
    // chunks to the pool, so the CloudCache must outlive this object.
    mLru.clear();
}

StreamStatus DownloadCache::find(u64 streamId, u32 firstBlock, DownloadChunk::Ptr& slot)
{
    // Dropping may give a cache chunk back, which takes the pool's mutex: not under ours.
    slot.reset();
    w4::MutexLock lock(mMutex);
    const auto it = mEntries.find(Key{streamId, firstBlock});
    if (it == mEntries.end())
        return StreamStatus();
    DownloadChunk& chunk = *it->second.chunk;
    const i64 pending = chunk.pending();
    // A settled chunk is not touched here, so repeated reads do not keep a failure from idling
    // out.
    if (pending == DownloadChunk::SETTLED)
        return chunk.result();
    const u64 now = w4::monotonicMicros();
    if (pending > 0) {
        chunk.mLastAccess.store(now, std::memory_order_relaxed);
        return StreamStatus(StreamError_NotReady, DOWNLOAD_NOT_READY);
    }
    slot = it->second.chunk;
    touch(it->second, now);
    // Equal times mean ready but not yet read, as completePiece leaves them; the first read moves
    // this one on.
    if (chunk.firstReadTime() == chunk.readyTime())
        chunk.mFirstReadTime.store(chunk.lastAccess(), std::memory_order_relaxed);
    return StreamStatus();
}

StreamStatus DownloadCache::firstUncached(u64 streamId, u64 firstBlock, u64 lastBlock,
                                          u64* missing)
{
    *missing = NO_BLOCK;
    w4::MutexLock lock(mMutex);
    // The stream's entries are adjacent in key order: one search, then a step per chunk.
    auto it = mEntries.lower_bound(Key{streamId, u32(firstBlock)});
    const u64 now = w4::monotonicMicros();
    // Entries and chunk starts advance together, so firstBlock must be a chunk start. With entries
    // at 0 and 40960, the second step expects 20480, finds 40960 and reports 20480 missing. The
    // 64-bit counter cannot wrap near block 2^32.
    for (u64 c = firstBlock; c <= lastBlock; c += CHUNK_BLOCKS, ++it) {
        if (it == mEntries.end() || it->first.streamId != streamId || it->first.firstBlock != c) {
            *missing = c;
            return StreamStatus();
        }
        DownloadChunk& chunk = *it->second.chunk;
        const i64 pending = chunk.pending();
        if (pending == DownloadChunk::SETTLED)
            return chunk.result();
        if (pending > 0) {
            chunk.mLastAccess.store(now, std::memory_order_relaxed);
            continue;
        }
        touch(it->second, now);
        if (chunk.firstReadTime() == chunk.readyTime())
            chunk.mFirstReadTime.store(now, std::memory_order_relaxed);
    }
    return StreamStatus();
}

void DownloadCache::insert(const DownloadChunk::Ptr& chunk, u64 pendingPieces)
{
    w4::MutexLock lock(mMutex);
    chunk->mPending.store(i64(pendingPieces), std::memory_order_release);
    const auto [it, added] =
        mEntries.try_emplace(Key{chunk->streamId(), chunk->firstBlock()});
    if (!added)
        return;
    it->second.chunk = chunk;
    if (pendingPieces == 0)
        touch(it->second, w4::monotonicMicros());
}

void DownloadCache::completePiece(const DownloadChunk::Ptr& chunk)
{
    w4::MutexLock lock(mMutex);
    i64 pending = chunk->pending();
    // A settled chunk stays at -1: a late piece must not turn it back into a counted one.
    if (pending > 0) {
        --pending;
        chunk->mPending.store(pending, std::memory_order_release);
    }
    const u64 now = w4::monotonicMicros();
    // Null while pieces remain or once the entry is gone; then only the time is renewed and the
    // LRU list is left alone.
    Entry* entry = pending <= 0 ? entryOf(*chunk) : nullptr;
    if (entry)
        touch(*entry, now);
    else
        chunk->mLastAccess.store(now, std::memory_order_relaxed);
    const u64 at = chunk->lastAccess();
    chunk->mReadyTime.store(at, std::memory_order_relaxed);
    chunk->mFirstReadTime.store(at, std::memory_order_relaxed);
}

void DownloadCache::failChunk(const DownloadChunk::Ptr& chunk, const StreamStatus& status)
{
    if (status.ok())
        return;
    w4::MutexLock lock(mMutex);
    (void)chunk->setResult(status);
    // Linking the failed chunk, which may still have been downloading, lets idle eviction remove
    // it later.
    if (Entry* entry = entryOf(*chunk))
        touch(*entry, w4::monotonicMicros());
}

bool DownloadCache::evictIdle(u64 idleLimitMicros)
{
    w4::MutexLock lock(mMutex);
    if (mLru.empty())
        return false;
    Entry& oldest = mLru.front();
    const u64 now = w4::monotonicMicros();
    const u64 last = oldest.chunk->lastAccess();
    // The first test keeps the unsigned subtraction from wrapping to a huge idle time. Checking
    // the front is enough, since touch() keeps the list in lastAccess order.
    if (now <= last || now - last <= idleLimitMicros)
        return false;
    const DownloadChunk& chunk = *oldest.chunk;
    drop(mEntries.find(Key{chunk.streamId(), chunk.firstBlock()}));
    return true;
}

void DownloadCache::cancelStream(u64 streamId)
{
    w4::MutexLock lock(mMutex);
    auto it = mEntries.lower_bound(Key{streamId, 0});
    while (it != mEntries.end() && it->first.streamId == streamId)
        it = drop(it);
}

void DownloadCache::cancelAcked(u64 streamId, const BlockRangeList& acked)
{
    if (acked.empty())
        return;
    const std::vector<BlockRange>& ranges = acked.ranges();
    w4::MutexLock lock(mMutex);
    auto it = mEntries.lower_bound(Key{streamId, 0});
    while (it != mEntries.end() && it->first.streamId == streamId) {
        const u32 first = it->first.firstBlock;
        // In 64 bits: the last chunk of a stream near 2^32 blocks ends past u32.
        const u64 last = u64(first) + CHUNK_BLOCKS - 1;
        // Finds the first range ending at or after the chunk's start, which needs ranges sorted
        // and disjoint. For chunk 20480 to 40959 and ranges 0-20479 and 20500-50000 it picks the
        // second, whose start is too late, so the chunk stays.
        const auto range = std::lower_bound(
            ranges.begin(), ranges.end(), first,
            [](const BlockRange& r, u32 block) { return r.endBlock < block; });
        if (range != ranges.end() && range->startBlock <= first && range->endBlock >= last)
            it = drop(it);
        else
            ++it;
    }
}

size_t DownloadCache::entryCount() const
{
    w4::MutexLock lock(mMutex);
    return mEntries.size();
}

// Entries missing from this count are the ones still downloading.
u64 DownloadCache::lruCount() const
{
    w4::MutexLock lock(mMutex);
    return mLru.size();
}

void DownloadCache::touch(Entry& entry, u64 now)
{
    // A hook can sit in the list only once, so a linked entry is taken out before it is appended.
    if (entry.link.is_linked())
        mLru.erase(mLru.iterator_to(entry));
    mLru.push_back(entry);
    entry.chunk->mLastAccess.store(now, std::memory_order_relaxed);
}

DownloadCache::Entry* DownloadCache::entryOf(const DownloadChunk& chunk)
{
    const auto it = mEntries.find(Key{chunk.streamId(), chunk.firstBlock()});
    // After a cancellation a new download of the same blocks may hold the key: a late piece of
    // the old chunk must not link that one into the LRU list while it is still downloading.
    if (it == mEntries.end() || it->second.chunk.get() != &chunk)
        return nullptr;
    return &it->second;
}

DownloadCache::Entries::iterator DownloadCache::drop(Entries::iterator it)
{
    Entry& entry = it->second;
    (void)entry.chunk->setResult(StreamStatus(StreamError_Aborted));
    // Must precede the map erase, which destroys the hook and would leave the list pointing at
    // freed memory.
    if (entry.link.is_linked())
        mLru.erase(mLru.iterator_to(entry));
    return mEntries.erase(it);
}

// ---- DownloadStream::Link ------------------------------------------------------------------

bool DownloadStream::Link::markFailed(u64 fileIndex, const StreamStatus& status)
{
    // The lock is held across the call, so detach() waits for a running mark and the stream cannot
    // vanish beneath it. Calling detach() while holding a lock that the mark needs could therefore
    // deadlock.
    w4::MutexLock lock(mMutex);
    if (!mStream)
        return false;
    mStream->markDownloadFailed(fileIndex, status);
    return true;
}

void DownloadStream::Link::detach()
{
    w4::MutexLock lock(mMutex);
    mStream = nullptr;
}

} // namespace vq::s3

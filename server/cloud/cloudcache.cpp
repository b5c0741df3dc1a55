/*
 * Manages a pool of fixed-size chunks that hold cloud data, either in heap blocks created on
 * demand or in one mapped page file whose chunks all exist from the start. Chunks are passed
 * around by index: allocate hands out a zeroed one, the read and write calls copy within it, and
 * release makes it available again. List nodes move between a free list, whose nodes name reusable
 * chunks, and a spare list, whose nodes name none. The mutex guards the lists and counts; the
 * copying itself runs without it.
 */
#include "server/cloud/cloudcache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "arch/errortext.h"
#include "arch/log.h"

namespace vq::s3 {

// The division rounds down: 4294967296 bytes at 5 MiB a chunk give 819 chunks, and the last 1 MiB
// stays unused. No block exists yet, so every node starts out spare. Both arrays are sized by
// mChunkCount, which must therefore be declared before them in the class.
CloudCache::CloudCache(u64 maxSize, u32 perUploadChunkCount)
    : mChunkCount(maxSize / CHUNK_SIZE),
      mPageFileMode(false),
      mGrowthLimit(perUploadChunkCount),
      mMemoryChunks(std::make_unique<std::unique_ptr<u8[]>[]>(mChunkCount)),
      mNodes(std::make_unique<Node[]>(mChunkCount)) {
    for (u64 i = 0; i < mChunkCount; ++i) {
        mNodes[i] = {NO_CHUNK, mSpareList};
        mSpareList = &mNodes[i];
    }
}

// Every chunk counts as created, so allocate never has to grow this pool and works from the free
// list alone.
CloudCache::CloudCache(u64 maxSize, w4::MappedFile pageFile)
    : mChunkCount(maxSize / CHUNK_SIZE),
      mCreated(mChunkCount),
      mPageFileMode(true),
      mPageFile(std::move(pageFile)),
      mNodes(std::make_unique<Node[]>(mChunkCount)) {
    // Built back to front so that chunk 0 is handed out first.
    for (u64 i = mChunkCount; i-- > 0;) {
        mNodes[i] = {i, mFreeList};
        mFreeList = &mNodes[i];
    }
}

Outcome<std::unique_ptr<CloudCache>> CloudCache::openPageFile(const std::string& path, u64 maxSize) {
    w4::File file;
    u64 size = 0;
    if (!file.open(path, w4::File::Access_ReadWrite, w4::File::Disposition_OpenExisting) ||
        !file.size(&size)) {
        return {"Failed to open cloud page file " + path + ": " + w4::systemErrorText(file.lastError()),
                ErrorType_OperationFailed};
    }
    // Checked before mapping, since touching a mapped page beyond the end of the file would raise
    // a bus error. A larger file is accepted, but only maxSize bytes of it are mapped.
    if (size < maxSize) {
        return {"Cloud page file is too small. Expected at least " + std::to_string(maxSize) + " bytes.",
                ErrorType_OperationFailed};
    }
    w4::MappedFile mapped;
    if (!mapped.map(std::move(file), true, maxSize)) {
        // Saved at once, because building the message could change errno.
        const int err = errno;
        return {"Failed to access cloud page file " + path + ": " + w4::systemErrorText(err),
                ErrorType_OperationFailed};
    }
    return std::unique_ptr<CloudCache>(new CloudCache(maxSize, std::move(mapped)));
}

CloudCache::~CloudCache() {
    QV_CHECK(!mMutex.isLocked());
}

// Caps how far a memory pool may grow. Lowering it frees nothing: chunks already created are still
// reused. A page file pool ignores it.
void CloudCache::setPerUploadChunkCount(u32 count) {
    w4::MutexLock lock(mMutex);
    mGrowthLimit = count;
}

// Reuses a free chunk first, grows a memory pool second, and otherwise reports a full cache. With
// 3 created, 3 used and a limit of 4, the next call creates chunk 3; had one been released, that
// one would be handed out instead.
StreamStatus CloudCache::allocate(u64* index) {
    u64 chunk = NO_CHUNK;
    {
        w4::MutexLock lock(mMutex);
        const u64 created = mCreated.load(std::memory_order_relaxed);
        const u64 used = mUsed.load(std::memory_order_relaxed);
        if (used < created) {
            Node* node = mFreeList;
            // The free list holds created minus used nodes, so finding none here means the
            // bookkeeping is broken.
            if (!node || node->index == NO_CHUNK) {
                QV_LOG_DEBUG_ERROR("Internal error: failed to find available file cache chunk.");
                return StreamStatus(StreamError_OffsetOutOfRange,
                                    node ? "Failed to find available local page file chunk."
                                         : "Failed to find available cloud cache memory.");
            }
            chunk = node->index;
            mFreeList = node->next;
            // The node gives up its index and waits on the spare list until some release needs a
            // node.
            node->index = NO_CHUNK;
            node->next = mSpareList;
            mSpareList = node;
        } else if (!mPageFileMode && created < std::min<u64>(mGrowthLimit, mChunkCount)) {
            // Zeroed below, outside the lock.
            std::unique_ptr<u8[]> block(new (std::nothrow) u8[CHUNK_SIZE]);
            if (!block) {
                QV_LOG_DEBUG_INFO("Failed to allocate chunk, out of memory.");
                return StreamStatus(StreamError_CacheFull, "Failed to allocate cache.");
            }
            // The block goes in before the count is raised with release order, so a reader without
            // the lock that acquires the new count also finds the pointer.
            mMemoryChunks[created] = std::move(block);
            chunk = created;
            mCreated.store(created + 1, std::memory_order_release);
            QV_LOG_DEBUG_INFO("File cache increased to %llu bytes.",
                              static_cast<unsigned long long>((created + 1) * CHUNK_SIZE));
        } else {
            return StreamStatus(StreamError_CacheFull, "File cache is full.");
        }
        mUsed.store(used + 1, std::memory_order_relaxed);
        const u64 bytes = (used + 1) * CHUNK_SIZE;
        if (bytes > mHighWaterMark.load(std::memory_order_relaxed)) {
            mHighWaterMark.store(bytes, std::memory_order_relaxed);
            QV_LOG_DEBUG_INFO("File cache high water mark %llu bytes.",
                              static_cast<unsigned long long>(bytes));
        }
    }
    // The chunk is ours alone now; 5 MiB of memset must not hold up every other allocator.
    std::memset(chunkData(chunk), 0, CHUNK_SIZE);
    *index = chunk;
    return StreamStatus();
}

// The caller must already hold the mutex, unlike with allocate, which takes it itself. The
// contents are left as they are, since the next allocate zeroes them.
void CloudCache::release(u64 index) {
    QV_CHECK(mMutex.isLocked());
    const u64 created = mCreated.load(std::memory_order_relaxed);
    if (index >= created) {
        QV_LOG_DEBUG_ERROR("Internal error: page file has wrong number of chunks. chunk index: %llu, "
                           "total number of chunks %llu. ",
                           static_cast<unsigned long long>(index),
                           static_cast<unsigned long long>(created));
        return;
    }
    // Every existing chunk already free. A memory pool that has not grown to its full count
    // still has spare nodes here, so the count decides, not the spare list alone.
    Node* node = mSpareList;
    const u64 used = mUsed.load(std::memory_order_relaxed);
    if (used == 0 || !node) {
        QV_LOG_DEBUG_ERROR("Trying to release already released memory page file chunk.");
        return;
    }
    mSpareList = node->next;
    node->index = index;
    // Last in, first out: the chunk released last is the next one handed out.
    node->next = mFreeList;
    mFreeList = node;
    mUsed.store(used - 1, std::memory_order_relaxed);
}

// Gives null for a chunk that has not been created. Created chunks are not freed while the pool
// lives, so the pointer stays valid until then.
u8* CloudCache::chunkData(u64 index) const {
    if (index >= created())
        return nullptr;
    if (mPageFileMode)
        return static_cast<u8*>(mPageFile.view()) + index * CHUNK_SIZE;
    return mMemoryChunks[index].get();
}

// The whole range must lie inside one chunk: with 5 MiB chunks, offset 5242879 takes a length of 1
// but not 2. Whether the chunk is currently allocated is the caller's business.
u8* CloudCache::accessible(u64 index, u32 offset, u32 length) const {
    // In 64 bits: a u32 sum near 2^32 would wrap to a small value and pass.
    if (u64(offset) + u64(length) > CHUNK_SIZE)
        return nullptr;
    return chunkData(index);
}

// Takes no lock, so users of the same chunk must keep their accesses apart themselves.
StreamStatus CloudCache::write(u64 index, u32 offset, u32 length, const void* source) {
    u8* chunk = accessible(index, offset, length);
    if (!chunk)
        return StreamStatus(StreamError_OffsetOutOfRange);
    if (!source)
        return StreamStatus(StreamError_IoError, "Failed to write to memory page file.");
    std::memcpy(chunk + offset, source, length);
    return StreamStatus();
}

// After a failure, part of the range may already be overwritten.
StreamStatus CloudCache::writeFrom(u64 index, u32 offset, u32 length, std::istream& in) {
    u8* chunk = accessible(index, offset, length);
    if (!chunk)
        return StreamStatus(StreamError_OffsetOutOfRange);
    bool ok = false;
    try {
        in.read(reinterpret_cast<char*>(chunk + offset), static_cast<std::streamsize>(length));
        // Reaching the end of the stream is fine as long as every requested byte arrived; a short
        // read fails on the count. The catch covers streams set to throw on errors.
        ok = in.gcount() == static_cast<std::streamsize>(length) && (in.good() || in.eof());
    } catch (...) {
        ok = false;
    }
    if (!ok)
        return StreamStatus(StreamError_IoError, "Failed to write to memory page file.");
    return StreamStatus();
}

// The range is checked before the destination, so a bad range is reported even when the pointer is
// null.
StreamStatus CloudCache::read(u64 index, u32 offset, u32 length, void* destination) const {
    const u8* chunk = accessible(index, offset, length);
    if (!chunk)
        return StreamStatus(StreamError_OffsetOutOfRange);
    if (!destination)
        return StreamStatus(StreamError_IoError, "Failed to read local page file: ");
    std::memcpy(destination, chunk + offset, length);
    return StreamStatus();
}

} // namespace vq::s3

// Ranged downloads into the cloud cache: the chunks of the streams that read S3 files, found
// by (stream id, first block).
//
// Stream geometry: block b covers stream bytes [256 b, 256 b + 256), the last block possibly
// shorter. Its chunk starts at block first = b - b % CHUNK_BLOCKS and holds the stream bytes
// [256 first, 256 first + CHUNK_SIZE); block b lies at (b - first) * 256 in the cache chunk.
// A chunk is filled by one piece per file segment it covers, each a ranged GET of at most
// CHUNK_SIZE bytes writing a disjoint range of the chunk.
//
// A chunk's states (pending is its count of pieces still to download):
//   downloading  pending > 0; in the map, not in the LRU list
//   ready        pending 0; in the map and the LRU list; readable
//   settled      pending -1, by a failure (kept in the LRU list, answering its result to every
//                reader until erased) or by a cancellation (erased at once)
//   gone         erased by idle eviction, acknowledgement or cancellation; the cache chunk
//                goes back to the pool when the last reference drops
// The LRU list never holds a chunk that is still downloading, so idle eviction never takes one.
// Two streams reading one object download it separately: chunks are found only by their own
// stream's id.
//
// Threads: the stream's "sender" thread finds, inserts and cancels; the "S3 comm" workers
// complete and fail pieces; reclaiming evicts from whichever thread allocates. The mutex guards
// the map, the LRU list and the transitions of pending; pending and the reference count are
// atomic, so that settling and releasing race safely with readers. Lock order: the stream's
// lock, then this mutex, then the cloud cache's mutex (a last reference dropped under this
// mutex takes it).
#pragma once

#include <atomic>
#include <compare>
#include <map>
#include <memory>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive_ptr.hpp>

#include "arch/thread.h"
#include "arch/types.h"
#include "server/cloud/cloudcache.h"
#include "server/framework/streamstatus.h"
#include "server/net/block.h"
#include "server/users/pathresolution.h"
#include "server/users/user.h"

namespace vq::s3 {

// Blocks of a stream in one chunk.
constexpr u32 CHUNK_BLOCKS = u32(CHUNK_SIZE / 256);
// Code 12 of a chunk still downloading; the reader only asks again.
constexpr const char* DOWNLOAD_NOT_READY = "Data is not ready yet";

class DownloadCache;

// One cache chunk being filled or filled, shared by the download cache, the pieces filling it
// and its readers.
class DownloadChunk {
public:
    using Ptr = boost::intrusive_ptr<DownloadChunk>;
    static constexpr u64 NO_CHUNK = ~u64(0);
    static constexpr i64 SETTLED = -1;

    // Owns cache chunk `chunkIndex` of `cache` from here on (NO_CHUNK: none).
    static Ptr create(CloudCache* cache, u64 chunkIndex, u64 streamId, u32 firstBlock);
    DownloadChunk(const DownloadChunk&) = delete;
    DownloadChunk& operator=(const DownloadChunk&) = delete;

    u64 chunkIndex() const { return mChunkIndex; }
    CloudCache* cache() const { return mCache; }
    u64 streamId() const { return mStreamId; }
    u32 firstBlock() const { return mFirstBlock; }
    i64 pending() const { return mPending.load(std::memory_order_acquire); }
    u32 refCount() const { return mRefCount.load(std::memory_order_relaxed); }
    u64 lastAccess() const { return mLastAccess.load(std::memory_order_relaxed); }
    u64 readyTime() const { return mReadyTime.load(std::memory_order_relaxed); }
    u64 firstReadTime() const { return mFirstReadTime.load(std::memory_order_relaxed); }

    // Settles the chunk: the first settling wins and stores its status; later ones change
    // nothing. True when this call settled it. Under the download cache's mutex (readers take
    // the result under it).
    bool setResult(const StreamStatus& status);
    // The settling status; under the download cache's mutex once pending() is SETTLED.
    const StreamStatus& result() const { return mResult; }

    // Drops one reference; the last one gives the cache chunk back under the pool's mutex and
    // frees the record.
    void release();

private:
    friend class DownloadCache;
    DownloadChunk(CloudCache* cache, u64 chunkIndex, u64 streamId, u32 firstBlock);
    ~DownloadChunk() = default;

    friend void intrusive_ptr_add_ref(DownloadChunk* c) {
        c->mRefCount.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(DownloadChunk* c) { c->release(); }

    std::atomic<u32> mRefCount{0};
    const u64 mChunkIndex;
    CloudCache* const mCache;
    // Monotonic microseconds. Written under the download cache's mutex; atomic because a
    // reader takes the ready delay after find() let go of it.
    std::atomic<u64> mLastAccess;
    std::atomic<i64> mPending{0};
    StreamStatus mResult;
    const u32 mFirstBlock;
    const u64 mStreamId;
    std::atomic<u64> mReadyTime{0};
    std::atomic<u64> mFirstReadTime{0};
};

class DownloadCache {
public:
    DownloadCache() = default;
    // The mutex must be unlocked. Drops every entry's reference.
    ~DownloadCache();
    DownloadCache(const DownloadCache&) = delete;
    DownloadCache& operator=(const DownloadCache&) = delete;

    // The chunk of (streamId, firstBlock). `slot` is emptied first (outside the mutex); a ready
    // chunk comes back in it with code 0. No entry: code 0 and an empty slot. Downloading: 12
    // "Data is not ready yet" (no file index). Settled: its result.
    [[nodiscard]] StreamStatus find(u64 streamId, u32 firstBlock, DownloadChunk::Ptr& slot);
    // The prefetch's walk over the chunks starting at firstBlock, firstBlock + CHUNK_BLOCKS,
    // ... up to lastBlock, under one lock: each chunk passed is looked up as find() would (a
    // ready one touched and counted as read, a downloading one's lastAccess renewed), and the
    // walk stops at the first chunk without an entry, whose start goes to *missing (NO_BLOCK
    // when every chunk has one), or at a settled chunk, whose result is the answer.
    static constexpr u64 NO_BLOCK = ~u64(0);
    [[nodiscard]] StreamStatus firstUncached(u64 streamId, u64 firstBlock, u64 lastBlock,
                                             u64* missing);
    // Enters a chunk with its count of pieces; no pieces: ready at once. A key already present
    // keeps its chunk and this one is not entered.
    void insert(const DownloadChunk::Ptr& chunk, u64 pendingPieces);
    // One piece is written; the last one makes the chunk ready.
    void completePiece(const DownloadChunk::Ptr& chunk);
    // Settles the chunk with a failure (code 0 does nothing); every reader then gets it.
    void failChunk(const DownloadChunk::Ptr& chunk, const StreamStatus& status);
    // Evicts the least recently used entry when it sat unread for more than idleLimit
    // microseconds; true when it did.
    bool evictIdle(u64 idleLimitMicros);
    // Settles (code 2) and erases every chunk of the stream, ready or downloading. Pieces still
    // queued then do nothing; running ones finish without effect.
    void cancelStream(u64 streamId);
    // Settles (code 2) and erases the stream's chunks that one acknowledged range covers whole.
    void cancelAcked(u64 streamId, const BlockRangeList& acked);

    // For tests and diagnostics.
    size_t entryCount() const;
    u64 lruCount() const;

private:
    struct Key {
        u64 streamId;
        u32 firstBlock;
        auto operator<=>(const Key&) const = default;
    };
    struct Entry {
        boost::intrusive::list_member_hook<> link;  // in the LRU list while ready or settled
        DownloadChunk::Ptr chunk;
    };
    using Entries = std::map<Key, Entry>;
    using LruList = boost::intrusive::list<
        Entry, boost::intrusive::member_hook<Entry, boost::intrusive::list_member_hook<>,
                                             &Entry::link>,
        boost::intrusive::constant_time_size<true>>;

    // Mutex held: to the most recently used end, lastAccess now.
    void touch(Entry& entry, u64 now);
    // Mutex held: the entry holding this very chunk, null when its key is gone or now holds a
    // newer download of the same blocks.
    Entry* entryOf(const DownloadChunk& chunk);
    // Mutex held: settles with code 2, unlinks and erases; the next entry.
    Entries::iterator drop(Entries::iterator it);

    mutable w4::Mutex mMutex;
    Entries mEntries;
    LruList mLru;  // least recently used first
};

// The stream side of a download, which the cloud layer cannot name (the sending file manager
// implements it). Everything but markDownloadFailed runs on the stream's own thread; the
// pieces reach markDownloadFailed through the stream's link, which outlives the stream.
class DownloadStream {
public:
    // The file that holds one stream byte.
    struct Segment {
        const ResolvedPath* path = nullptr;  // the entry as resolved, with its root
        u64 fileSize = 0;
        u64 startOffset = 0;    // byte of the file where the stream's data begins
        u64 startPosition = 0;  // stream position of that byte
        u64 fileIndex = NO_FILE_INDEX;
    };

    // The way back from a piece to its stream: marks go through while the stream lives.
    class Link {
    public:
        explicit Link(DownloadStream* stream) : mStream(stream) {}
        // False once the stream is gone.
        bool markFailed(u64 fileIndex, const StreamStatus& status);
        void detach();
    private:
        w4::Mutex mMutex;
        DownloadStream* mStream;  // guarded by mMutex
    };

    virtual u64 downloadSize() const = 0;
    // False for a position past the stream.
    virtual bool segmentAt(u64 position, Segment* out) const = 0;
    virtual bool skipsFailedFiles() const = 0;
    // The stream skips failed files and this one has a failure mark: no piece reads it.
    virtual bool isDownloadFileFailed(u64 fileIndex) const = 0;
    // The user the segments' roots belong to: pieces hold it so that the roots outlive the
    // stream.
    virtual User::Ptr downloadUser() const = 0;

    const std::shared_ptr<Link>& downloadLink() const { return mLink; }

protected:
    DownloadStream() : mLink(std::make_shared<Link>(this)) {}
    ~DownloadStream() { mLink->detach(); }
    DownloadStream(const DownloadStream&) = delete;
    DownloadStream& operator=(const DownloadStream&) = delete;

    // Under the stream's lock: mark 0x10 and keep the file's first failure. Called through
    // the link by "S3 comm" workers.
    virtual void markDownloadFailed(u64 fileIndex, const StreamStatus& status) = 0;
    // First thing in the implementer's destructor: no piece marks a half-destroyed stream.
    void detachDownloads() { mLink->detach(); }

private:
    std::shared_ptr<Link> mLink;
};

// The part of a chunk that lies in one file: one ranged GET.
struct DownloadPiece {
    ResolvedPath path;   // copied: the stream may end while the piece waits
    User::Ptr user;      // keeps path.root alive
    u64 fileSize = 0;
    u64 offset = 0;      // in the file
    u32 length = 0;
    u32 chunkOffset = 0;
    DownloadChunk::Ptr chunk;
    DownloadCache* cache = nullptr;
    u64 fileIndex = 0;
    bool skipFailedFiles = false;
    std::shared_ptr<DownloadStream::Link> stream;
};

} // namespace vq::s3

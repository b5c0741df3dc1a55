// The cloud cache: one fixed pool of CHUNK_SIZE chunks that every S3 byte passes through
// (download chunks the sender reads block by block, upload parts gathered from received
// blocks). A chunk is named by its index, 0 to chunkCount() - 1.
//
// Two backings:
//   memory     chunks are made on demand, at most min(chunk count, per-upload chunk count),
//              and kept until the pool dies; free chunks are reused
//   page file  an existing file (never created, no header) of at least the maximum size,
//              mapped read-write; chunk i is the file's bytes [i * CHUNK_SIZE,
//              (i + 1) * CHUNK_SIZE). Its contents are scratch: nothing reads them back after
//              a restart
//
// Every chunk handed out by allocate() reads as zeros, new or reused: ranges of skipped or
// failed files are never written, yet their reads succeed and go to the peer.
//
// Free chunks sit on a free list (the chunk released last comes back first); list nodes that
// carry no chunk sit on a spare list. Both lists live in one node array of chunk-count nodes,
// so allocate and release are O(1) and allocate nothing in page-file mode.
//
// Threading: allocate() takes mutex(); release() must be called with mutex() held (releasers
// give several chunks back under one lock). write/writeFrom/read/chunkData take no lock: only
// the chunk's single owner touches its bytes. The statistics are readable from any thread.
#pragma once

#include <atomic>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "arch/file.h"
#include "arch/thread.h"
#include "arch/types.h"
#include "server/framework/response.h"
#include "server/framework/streamstatus.h"

namespace vq::s3 {

// One cloud-cache chunk, the smallest upload part and the unit of downloads.
constexpr u64 CHUNK_SIZE = 5242880;

class CloudCache {
public:
    // Memory mode over maxSize / CHUNK_SIZE chunks; nothing is allocated until the first
    // allocate(). Growth stops at perUploadChunkCount chunks (set later by the S3 manager).
    explicit CloudCache(u64 maxSize, u32 perUploadChunkCount = 0);

    // Page-file mode over the existing file at `path`, of which the first maxSize bytes are
    // mapped. Fails with code 10 (OperationFailed) and one of
    //   "Failed to open cloud page file <path>: <system text>"
    //   "Cloud page file is too small. Expected at least <maxSize> bytes."
    //   "Failed to access cloud page file <path>: <system text>"
    [[nodiscard]] static Outcome<std::unique_ptr<CloudCache>> openPageFile(const std::string& path,
                                                                          u64 maxSize);

    // The mutex must be unlocked. Unmaps the page file (the file stays) or frees the chunks.
    ~CloudCache();
    CloudCache(const CloudCache&) = delete;
    CloudCache& operator=(const CloudCache&) = delete;

    // Bounds memory-mode growth; page-file mode never grows.
    void setPerUploadChunkCount(u32 count);

    // Hands out a zero-filled chunk. Code 11 "File cache is full." when every chunk that may
    // exist is in use, "Failed to allocate cache." when memory runs out; code 1 when the lists
    // are inconsistent. *index is set only on success.
    [[nodiscard]] StreamStatus allocate(u64* index);

    // Gives a chunk back; the caller holds mutex(). An index that does not exist, or a release
    // while every chunk is already free, is logged and changes nothing.
    void release(u64 index);
    w4::Mutex& mutex() { return mMutex; }

    // Chunk access by its owner. Code 1 (no message) when the index does not exist or
    // offset + length passes the chunk's end; code 8 for a missing buffer or a short stream.
    [[nodiscard]] StreamStatus write(u64 index, u32 offset, u32 length, const void* source);
    // Reads exactly length bytes from the stream; its exceptions are swallowed.
    [[nodiscard]] StreamStatus writeFrom(u64 index, u32 offset, u32 length, std::istream& in);
    [[nodiscard]] StreamStatus read(u64 index, u32 offset, u32 length, void* destination) const;

    // The chunk's CHUNK_SIZE bytes, or null for an index that does not exist.
    u8* chunkData(u64 index) const;

    u64 chunkCount() const { return mChunkCount; }
    u64 used() const { return mUsed.load(std::memory_order_relaxed); }
    u64 created() const { return mCreated.load(std::memory_order_acquire); }
    // Largest used() * CHUNK_SIZE seen, in bytes.
    u64 highWaterMark() const { return mHighWaterMark.load(std::memory_order_relaxed); }
    bool isPageFile() const { return mPageFileMode; }

private:
    // On the free list `index` names a free chunk; on the spare list it is NO_CHUNK.
    struct Node {
        u64 index;
        Node* next;
    };
    static constexpr u64 NO_CHUNK = ~u64(0);

    CloudCache(u64 maxSize, w4::MappedFile pageFile);
    // The chunk's bytes when the access [offset, offset + length) lies inside an existing chunk.
    u8* accessible(u64 index, u32 offset, u32 length) const;

    w4::Mutex mMutex;
    const u64 mChunkCount;
    std::atomic<u64> mUsed{0};            // written under mMutex
    std::atomic<u64> mHighWaterMark{0};   // written under mMutex
    // Chunks that exist. Published with release order after the chunk's block is in place, so
    // an unlocked access that sees the index also sees the block.
    std::atomic<u64> mCreated{0};
    const bool mPageFileMode;
    u64 mGrowthLimit = 0;                 // under mMutex; memory mode only
    // Memory mode: one pointer per chunk, filled as chunks are made (never moved, so unlocked
    // readers of existing entries are safe while later ones are filled).
    std::unique_ptr<std::unique_ptr<u8[]>[]> mMemoryChunks;
    w4::MappedFile mPageFile;
    std::unique_ptr<Node[]> mNodes;
    Node* mFreeList = nullptr;
    Node* mSpareList = nullptr;
};

} // namespace vq::s3

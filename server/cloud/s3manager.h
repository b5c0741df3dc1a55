// The server's one owner of what talks to S3-compatible stores: the "S3 comm" pool on which
// every S3 request body runs, the user agent of new clients, and the periodic purge of the
// process-wide client cache.
//
// Made by the API manager's constructor and destroyed by its destructor. The pool starts
// lazily, when the first cloud manifest is attached, and then runs until destruction.
// Destruction cancels the purge alarm, stops the pool (queued bodies are dropped unrun) and
// empties the client cache; clients still held by handles live until their last handle goes.
// curl's global state is never torn down: threads may still hold clients at exit.
//
// Threads: startThreadPool and purgeClientsAlarm may be called from any thread (the alarm runs
// on "alarms" and only posts). Construction, schedulePurgeAlarm and destruction belong to the
// owner's thread.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "arch/alarm.h"
#include "arch/thread.h"
#include "arch/types.h"
#include "server/cloud/cloudcache.h"
#include "server/cloud/downloadcache.h"
#include "server/cloud/uploadregistry.h"
#include "server/framework/request.h"
#include "server/framework/requestprocessor.h"
#include "server/framework/response.h"
#include "server/framework/streamstatus.h"
#include "server/users/pathresolution.h"

namespace vq {

namespace s3 {
class UploadFile;
class UploadOwner;
class UploadTransfer;
struct UploadSource;

} // namespace s3

class S3Manager {
public:
    S3Manager();
    ~S3Manager();
    S3Manager(const S3Manager&) = delete;
    S3Manager& operator=(const S3Manager&) = delete;

    static constexpr const char* POOL_THREAD_NAME = "S3 comm";
    static constexpr const char* POOL_LOG_CONTEXT = "[S3 Request Processor]";

    // Starts the pool once, with connectionCount() workers. Status 9 "Failed to start cloud
    // thread pool" when a worker cannot start; a later call tries again.
    [[nodiscard]] StreamStatus startThreadPool();

    // Registers the client purge every ClientCache::PURGE_INTERVAL_MS on the alarm manager.
    // Once; the cloud cache's set-up calls it.
    void schedulePurgeAlarm();
    // The alarm's callback: posts purgeClientsTask on the pool, without a gate. While the pool
    // is not running the post is refused and the candidates wait for a later purge.
    void purgeClientsAlarm();
    // Destroys the cached clients nobody uses any more; always succeeds.
    static RequestHandlerResult purgeClientsTask();

    RequestProcessor& requestProcessor() { return mRequestProcessor; }
    u32 connectionCount() const { return mConnections; }
    // The upper bound of a stream's prefetch window, in chunks.
    u32 downloadChunkCount() const { return mDownloadChunkCount; }
    // w4::INVALID_ALARM_ID while none is registered.
    u32 purgeAlarmId() const { return mPurgeAlarmId; }

    // ---- Cloud cache (s3manager.cpp) ----
    // Checks the options, then builds the pool (in memory, or over the existing page file),
    // an empty download cache and an empty upload registry, replacing earlier ones, and
    // registers the client purge. Code 10 with the option's message when one is out of range or
    // the page file cannot be used; nothing is built then.
    [[nodiscard]] Response initCloudCache(const std::string& pageFile, u64 maxSize,
                                          u64 perDownloadSize, u64 perUploadSize,
                                          u32 connections, u32 retryCount);
    s3::CloudCache* cloudCache() const { return mCloudCache.get(); }
    s3::DownloadCache* downloadCache() const { return mDownloadCache.get(); }
    s3::UploadRegistry* uploadRegistry() const { return mUploadRegistry.get(); }
    // A chunk of the pool. When the pool is full, reclaims once and asks again; code 11 when
    // that frees nothing.
    [[nodiscard]] StreamStatus allocateChunk(u64* index);
    // Frees room in a full pool: a download chunk unread for 7 s, or, while more than
    // RECLAIM_PARKED_UPLOADS uploads are parked and the oldest has been idle for more than
    // RECLAIM_UPLOAD_IDLE_US, a download idle for longer than that upload, else that upload
    // (finished with code 2). True when something was freed. Takes the registry's mutex only
    // briefly: the eviction and the finishing run outside it.
    bool reclaimCacheSpace();
    // Takes a parked upload back for a resumed transfer. Id 0 (no upload) answers true with
    // *out untouched; false when the registry no longer holds it.
    [[nodiscard]] bool findUpload(u64 uploadId, std::shared_ptr<s3::UploadTransfer>* out);

    static constexpr size_t RECLAIM_PARKED_UPLOADS = 64;
    static constexpr u64 RECLAIM_UPLOAD_IDLE_US = 300000000;
    static constexpr u64 RECLAIM_DOWNLOAD_IDLE_US = 7000000;
    // ---- end of the cloud cache ----

    // ---- Ranged downloads (s3download.cpp) ----
    // Stream blocks of S3 sets served from cloud-cache chunks: a block whose chunk is not
    // cached starts the chunk's download and answers code 12; readers ask again later. These
    // run on the stream's own thread; the pieces run on the pool.

    // Copies the block into destination (256 bytes, fewer for the last block). Code 12 "Data
    // is not ready yet" while its chunk downloads (or was just started), 12 "Data is pending."
    // while the cache has no room, else the chunk's failure with its file index. readyDelay
    // (optional): how long the chunk waited between its download and its first read.
    [[nodiscard]] StreamStatus readBlock(u64 streamId, s3::DownloadStream& stream, u32 block,
                                         u8* destination, u64* readyDelay);
    // Starts the downloads of the block's chunk and of up to `window` (at least 1) further
    // chunks, none past the stream's end.
    void prefetch(u64 streamId, s3::DownloadStream& stream, u32 block, u32 window);
    // Allocates the block's chunk and queues one piece per file segment in it behind a gate,
    // so that no piece finishes before the chunk is in the cache. Code 12 "Data is not ready
    // yet" when started; 12 "Data is pending." when the cache is full; 10 "Invalid sandbox
    // type" for a file outside an S3 root; 9 when the pool does not run.
    [[nodiscard]] StreamStatus startChunkDownload(u64 streamId, s3::DownloadStream& stream,
                                                  u32 block);
    // One piece, on a pool worker. "Download already complete" (code 10) for a chunk settled
    // or cancelled meanwhile; otherwise success: a failure travels in the chunk.
    [[nodiscard]] Response runChunkDownload(s3::DownloadPiece& piece);
    // One ranged GET of [offset, offset + length) of the object into the chunk at chunkOffset.
    // Code 10 for a path that names no object or a directory, 1 for a range outside the
    // object or the chunk, 8 with the store's error text or "Failed to write to memory page
    // file." for a body of another length.
    [[nodiscard]] StreamStatus downloadRange(const ResolvedPath& path, u64 objectSize,
                                             u64 offset, u32 length, s3::DownloadChunk& chunk,
                                             u32 chunkOffset);
    // The request body of one piece.
    RequestHandlerResult downloadChunkTask(s3::DownloadPiece& piece);
    // ---- end of ranged downloads ----

    // ---- uploads into S3 roots ----
    // The upload of one received set with entries in S3 roots; posts the creation of its empty
    // objects. Code 9 (out not set) when the pool refuses the post.
    [[nodiscard]] StreamStatus createUpload(const s3::UploadSource& source,
                                            std::shared_ptr<s3::UploadTransfer>* upload,
                                            s3::UploadOwner* owner);
    // count bytes (at most CHUNK_SIZE) at position of the file `entry` (fileSize bytes, path
    // hash pathHash, index fileIndex in its manifest). Every failure carries fileIndex.
    [[nodiscard]] StreamStatus writeUploadData(const std::shared_ptr<s3::UploadTransfer>& upload,
                                               const ResolvedPath& entry, u64 pathHash,
                                               u64 fileSize, u64 position, u32 count,
                                               const u8* data, u64 fileIndex);
    // The cache chunk for chunk number `chunk` of the file, taking every chunk of its part when
    // the part has none yet.
    [[nodiscard]] StreamStatus prepareUploadChunk(s3::UploadFile& file,
                                                  s3::UploadTransfer& upload, u64 chunk,
                                                  u64* index);

    // The request bodies of an upload, run on the pool.
    static RequestHandlerResult createMultipartUploadTask(
        const boost::intrusive_ptr<s3::UploadFile>& file,
        const std::shared_ptr<s3::UploadTransfer>& upload, u64 fileIndex);
    static RequestHandlerResult uploadPartTask(const boost::intrusive_ptr<s3::UploadFile>& file,
                                               const std::shared_ptr<s3::UploadTransfer>& upload,
                                               u32 partIndex, u64 partBytes, const u64* chunks,
                                               u64 fileIndex);
    static RequestHandlerResult completeMultipartUploadTask(
        const boost::intrusive_ptr<s3::UploadFile>& file,
        const std::shared_ptr<s3::UploadTransfer>& upload, u64 fileIndex);
    static RequestHandlerResult abortMultipartUploadTask(
        const boost::intrusive_ptr<s3::UploadFile>& file,
        const std::shared_ptr<s3::UploadTransfer>& upload, u64 fileIndex);
    static RequestHandlerResult putObjectTask(const boost::intrusive_ptr<s3::UploadFile>& file,
                                              const std::shared_ptr<s3::UploadTransfer>& upload,
                                              const u64* chunks, u64 fileIndex);
    static RequestHandlerResult createEmptyObjectsTask(
        const std::shared_ptr<s3::UploadTransfer>& upload,
        const std::vector<ResolvedPath>& emptyFiles, const std::vector<ResolvedPath>& emptyDirs,
        u64 fileEntryCount);
    // ---- end of uploads ----

private:
    // Destroyed in reverse order: the pool after the members whose bodies run on it.
    std::unique_ptr<s3::CloudCache> mCloudCache;  // destroyed last: everything else holds chunks
    RequestProcessor mRequestProcessor;
    u32 mConnections = 1;
    w4::Mutex mPoolMutex;  // serialises the one start of the pool
    u32 mDownloadChunkCount = 10;
    u32 mPurgeAlarmId = w4::INVALID_ALARM_ID;
    std::unique_ptr<s3::DownloadCache> mDownloadCache;
    std::unique_ptr<s3::UploadRegistry> mUploadRegistry;  // destroyed first
};

} // namespace vq

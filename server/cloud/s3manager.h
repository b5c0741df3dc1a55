// The server's one owner of what talks to S3-compatible stores: the "S3 comm" pool on which
// every S3 request body runs, the cloud cache of CHUNK_SIZE chunks and the registry of uploads
// kept across a pause.
//
// The pool starts lazily, when the first cloud manifest is attached, and then runs until
// destruction, which stops it (queued bodies are dropped unrun) before the caches go.
//
// Threads: startThreadPool, allocateChunk and the upload calls may be called from any thread;
// construction, initCloudCache and destruction belong to the owner's thread.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "arch/thread.h"
#include "arch/types.h"
#include "server/cloud/cloudcache.h"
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

// Uploads of paused receiver transfers, kept alive by their upload id (0 names none).
// Smallest form: the eviction order of the cache's reclaim step is not kept here.
class UploadRegistry {
public:
    void retain(const std::shared_ptr<UploadTransfer>& upload);
    [[nodiscard]] bool remove(const std::shared_ptr<UploadTransfer>& upload);
    // Takes the upload out; id 0 answers true and leaves *out alone.
    [[nodiscard]] bool findUpload(u64 uploadId, std::shared_ptr<UploadTransfer>* out);

private:
    w4::Mutex mMutex;
    std::unordered_map<u64, std::shared_ptr<UploadTransfer>> mUploads;
};
} // namespace s3

class S3Manager {
public:
    S3Manager();
    ~S3Manager();
    S3Manager(const S3Manager&) = delete;
    S3Manager& operator=(const S3Manager&) = delete;

    static constexpr const char* POOL_THREAD_NAME = "S3 comm";

    // Starts the pool once. Status 9 "Failed to start cloud thread pool" when it cannot.
    [[nodiscard]] StreamStatus startThreadPool();
    RequestProcessor& requestProcessor() { return mRequestProcessor; }

    // ---- cloud cache (smallest form until the cache's set-up lands) ----
    // A memory-mode cache of maxSize / CHUNK_SIZE chunks and a new registry; sets the
    // per-upload chunk count, the retry count and the pool's thread count.
    [[nodiscard]] Response initCloudCache(u64 maxSize, u64 perUploadSize, u32 connections,
                                          u32 retryCount);
    s3::CloudCache* cloudCache() { return mCloudCache.get(); }
    s3::UploadRegistry* uploadRegistry() { return mUploadRegistry.get(); }
    // A chunk of the cloud cache; *index is set only with code 0.
    [[nodiscard]] StreamStatus allocateChunk(u64* index);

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

private:
    // The cache and the registry outlive the pool, whose bodies use them.
    std::unique_ptr<s3::CloudCache> mCloudCache;
    std::unique_ptr<s3::UploadRegistry> mUploadRegistry;
    RequestProcessor mRequestProcessor;
    u32 mConnections = 1;
    w4::Mutex mPoolMutex;
};

} // namespace vq

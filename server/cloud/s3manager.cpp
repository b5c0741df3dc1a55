/*
 * Sets up, shares out and tears down what S3 transfers have in common: the worker pool, the chunk
 * cache, the download cache and the registry of parked uploads. initCloudCache comes first, as it
 * fixes the worker count that startThreadPool uses and builds the caches. Transfers then draw
 * chunks through allocateChunk, which turns to reclaimCacheSpace when the cache is full. Both
 * reclaiming and findUpload claim a parked upload by taking it out of the registry, so an upload
 * goes either to a resumed transfer or to the reclaimer.
 */
#include "server/cloud/s3manager.h"

#include "arch/clock.h"
#include "arch/log.h"
#include "server/cloud/clientcache.h"
#include "server/cloud/cloudoptions.h"
#include "server/cloud/s3client.h"
#include "server/cloud/uploadtransfer.h"

namespace vq {

S3Manager::S3Manager()
{
    // Comes before the pool can run a request, because the user agent applies to clients made
    // later.
    s3::ClientCache::setUserAgent(
        s3::makeUserAgent(QV_VERSION_MAJOR, QV_VERSION_MINOR, QV_VERSION_PATCH));
}

S3Manager::~S3Manager()
{
    // The alarm goes first, as its callback uses this object and posts on the pool. The client
    // cache is emptied after the pool has stopped, when no worker can fetch a client into it
    // again.
    if (mPurgeAlarmId != w4::INVALID_ALARM_ID) {
        // False only when the alarm manager has already shut down, taking the alarm with it.
        (void)w4::AlarmManager::cancel(mPurgeAlarmId);
        mPurgeAlarmId = w4::INVALID_ALARM_ID;
    }
    mRequestProcessor.stop();
    s3::ClientCache::clear();
}

StreamStatus S3Manager::startThreadPool()
{
    // Test and start share one lock, so two threads attaching at once cannot both start the pool.
    // Once it runs, a later change of mConnections does not resize it.
    w4::MutexLock lock(mPoolMutex);
    if (mRequestProcessor.isStarted())
        return StreamStatus();
    // The workers take the context of the thread that starts them.
    w4::ScopedLogContext context{std::string(POOL_LOG_CONTEXT)};
    if (!mRequestProcessor.start(mConnections, POOL_THREAD_NAME))
        return StreamStatus(StreamError_Resources, "Failed to start cloud thread pool");
    QV_LOG_DEBUG_INFO("S3 thread pool has %u threads running ", mConnections);
    return StreamStatus();
}

void S3Manager::schedulePurgeAlarm()
{
    // A second registration would overwrite the id of the first, and the destructor could then no
    // longer cancel that alarm, whose callback captures this.
    QV_CHECK(mPurgeAlarmId == w4::INVALID_ALARM_ID);
    if (mPurgeAlarmId != w4::INVALID_ALARM_ID)
        return;
    mPurgeAlarmId = w4::AlarmManager::schedule(s3::ClientCache::PURGE_INTERVAL_MS,
                                               [this] { purgeClientsAlarm(); });
}

void S3Manager::purgeClientsAlarm()
{
    (void)submitRequest(mRequestProcessor, RequestData<void>::create(),
                        [] { return purgeClientsTask(); });
}

RequestHandlerResult S3Manager::purgeClientsTask()
{
    // Runs on a pool worker, so that destroying clients does not hold up the alarm thread.
    s3::ClientCache::purgeUnused();
    return RequestHandlerResult();
}


Response S3Manager::initCloudCache(const std::string& pageFile, u64 maxSize, u64 perDownloadSize,
                                   u64 perUploadSize, u32 connections, u32 retryCount)
{
    constexpr u64 MIN_CACHE = 20971520;
    constexpr u64 MIN_PER_TRANSFER = 10485760;
    if (connections == 0)
        return Response("Cloud connections must be at least 1.", ErrorType_OperationFailed);
    mConnections = connections;
    if (maxSize < MIN_CACHE)
        return Response("Max file cache size must be at least " + std::to_string(MIN_CACHE) +
                            " bytes.", ErrorType_OperationFailed);
    if (perDownloadSize < MIN_PER_TRANSFER)
        return Response("Max per-download prefetch cache size must be at least " +
                            std::to_string(MIN_PER_TRANSFER) + " bytes.", ErrorType_OperationFailed);
    if (perUploadSize < MIN_PER_TRANSFER)
        return Response("Max per-upload cache size must be at least " +
                            std::to_string(MIN_PER_TRANSFER) + " bytes.", ErrorType_OperationFailed);
    if (perDownloadSize > maxSize || perUploadSize > maxSize)
        return Response("Max file cache size must be larger than the max upload and max "
                        "download cache sizes.", ErrorType_OperationFailed);
    // The division drops a remainder smaller than a chunk, which keeps the window within
    // perDownloadSize.
    mDownloadChunkCount = u32(perDownloadSize / s3::CHUNK_SIZE);
    const u32 perUploadChunks = u32(perUploadSize / s3::CHUNK_SIZE);
    // Built in a local first: when the page file cannot be opened, the caches and the registry in
    // use stay as they are.
    std::unique_ptr<s3::CloudCache> cache;
    if (pageFile.empty()) {
        cache = std::make_unique<s3::CloudCache>(maxSize, perUploadChunks);
    } else {
        Outcome<std::unique_ptr<s3::CloudCache>> opened = s3::CloudCache::openPageFile(pageFile, maxSize);
        if (!opened.success)
            return opened;
        cache = std::move(opened.value);
    }
    // The old download cache and uploads hold chunks of the old pool: they go first.
    mDownloadCache.reset();
    mUploadRegistry.reset();
    mCloudCache = std::move(cache);
    mDownloadCache = std::make_unique<s3::DownloadCache>();
    mUploadRegistry = std::make_unique<s3::UploadRegistry>();
    s3::CloudOptions::perUploadChunkCount = perUploadChunks;
    s3::CloudOptions::retryCount = retryCount;
    // The sizes logged are whole chunks times CHUNK_SIZE, so they can be lower than the options
    // given.
    QV_LOG_DEBUG_INFO("Cloud cache created with max size of %llu bytes; %llu bytes / download; "
                      "%llu bytes / upload; %u threads",
                      static_cast<unsigned long long>(mCloudCache->chunkCount() * s3::CHUNK_SIZE),
                      static_cast<unsigned long long>(mDownloadChunkCount * s3::CHUNK_SIZE),
                      static_cast<unsigned long long>(perUploadChunks * s3::CHUNK_SIZE),
                      mConnections);
    if (!pageFile.empty())
        QV_LOG_DEBUG_INFO("File cache backed by file [%s]", pageFile.c_str());
    // A repeated set-up keeps the alarm it has; schedulePurgeAlarm expects none to be registered.
    if (mPurgeAlarmId == w4::INVALID_ALARM_ID)
        schedulePurgeAlarm();
    return Response();
}

StreamStatus S3Manager::allocateChunk(u64* index)
{
    if (!mCloudCache)
        return StreamStatus(StreamError_Resources);
    // One retry only: another thread may take the freed chunk first. The caller then sees
    // CacheFull, which startChunkDownload turns into "Data is pending." so that the reader asks
    // again.
    StreamStatus status = mCloudCache->allocate(index);
    // The pool's mutex is not held here, so reclaiming may take the download cache's.
    if (status.code == StreamError_CacheFull && reclaimCacheSpace())
        status = mCloudCache->allocate(index);
    return status;
}

bool S3Manager::reclaimCacheSpace()
{
    if (!mDownloadCache || !mUploadRegistry)
        return false;
    const u64 now = w4::monotonicMicros();
    s3::UploadRegistry::Oldest oldest = mUploadRegistry->oldest();
    // An upload parked after now was read can have a later lastUse, and the plain difference would
    // wrap to an enormous age. No upload gives age 0, which takes the first branch below, so
    // oldest.upload is set wherever it is used after that.
    const u64 age = oldest.upload && now > oldest.lastUse ? now - oldest.lastUse : 0;
    // Both limits must be exceeded: 64 parked uploads, or an oldest one idle for exactly 300 s,
    // still leave only downloads to evict. With 65 parked and the oldest idle for 400 s, a
    // download idle for longer than 400 s goes first, and failing that the upload.
    if (oldest.count <= RECLAIM_PARKED_UPLOADS || age <= RECLAIM_UPLOAD_IDLE_US)
        return mDownloadCache->evictIdle(RECLAIM_DOWNLOAD_IDLE_US);
    if (mDownloadCache->evictIdle(age))
        return true;
    // The registry was unlocked since oldest(), so a resumed transfer may have claimed this upload
    // meanwhile. Finishing it without winning take() would abort a transfer in use.
    if (!mUploadRegistry->take(oldest.upload->uploadId(), nullptr))
        return mDownloadCache->evictIdle(RECLAIM_DOWNLOAD_IDLE_US);
    oldest.upload->finish(StreamStatus(StreamError_Aborted), NO_FILE_INDEX);
    return true;
}

bool S3Manager::findUpload(u64 uploadId, std::shared_ptr<s3::UploadTransfer>* out)
{
    // Without a registry nothing can be parked, so only id 0, which asks for no upload, succeeds.
    if (!mUploadRegistry)
        return uploadId == 0;
    return mUploadRegistry->take(uploadId, out);
}



} // namespace vq

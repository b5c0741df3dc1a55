#include "server/cloud/s3manager.h"

#include "arch/log.h"
#include "server/cloud/clientcache.h"
#include "server/cloud/cloudoptions.h"
#include "server/cloud/s3client.h"
#include "server/cloud/uploadtransfer.h"

namespace vq {

S3Manager::S3Manager()
{
    s3::ClientCache::setUserAgent(
        s3::makeUserAgent(QV_VERSION_MAJOR, QV_VERSION_MINOR, QV_VERSION_PATCH));
}

S3Manager::~S3Manager()
{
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
    s3::ClientCache::purgeUnused();
    return RequestHandlerResult();
}

// ---- Cloud cache: the smallest form the downloads need, until its set-up lands ----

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
    mDownloadChunkCount = u32(perDownloadSize / s3::CHUNK_SIZE);
    const u32 perUploadChunks = u32(perUploadSize / s3::CHUNK_SIZE);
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
    QV_LOG_DEBUG_INFO("Cloud cache created with max size of %llu bytes; %llu bytes / download; "
                      "%llu bytes / upload; %u threads",
                      static_cast<unsigned long long>(mCloudCache->chunkCount() * s3::CHUNK_SIZE),
                      static_cast<unsigned long long>(mDownloadChunkCount * s3::CHUNK_SIZE),
                      static_cast<unsigned long long>(perUploadChunks * s3::CHUNK_SIZE),
                      mConnections);
    return Response();
}

StreamStatus S3Manager::allocateChunk(u64* index)
{
    if (!mCloudCache)
        return StreamStatus(StreamError_Resources);
    return mCloudCache->allocate(index);
}

// ---- end of the cloud cache's smallest form ----

// ---- upload registry: smallest form, until the cloud cache's set-up lands ----

namespace s3 {

void UploadRegistry::retain(const std::shared_ptr<UploadTransfer>& upload)
{
    if (!upload)
        return;
    w4::MutexLock lock(mMutex);
    mUploads[upload->uploadId()] = upload;
}

bool UploadRegistry::remove(const std::shared_ptr<UploadTransfer>& upload)
{
    if (!upload)
        return false;
    std::shared_ptr<UploadTransfer> dropped;  // destroyed after the lock is let go
    w4::MutexLock lock(mMutex);
    const auto it = mUploads.find(upload->uploadId());
    if (it == mUploads.end())
        return false;
    dropped = std::move(it->second);
    mUploads.erase(it);
    return true;
}

bool UploadRegistry::findUpload(u64 uploadId, std::shared_ptr<UploadTransfer>* out)
{
    if (uploadId == 0)
        return true;
    w4::MutexLock lock(mMutex);
    const auto it = mUploads.find(uploadId);
    if (it == mUploads.end())
        return false;
    if (out)
        *out = std::move(it->second);
    mUploads.erase(it);
    return true;
}

} // namespace s3

// ---- end of the registry's smallest form ----

} // namespace vq

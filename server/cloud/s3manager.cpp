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

// ---- cloud cache and upload registry: smallest form, until the cloud cache's set-up lands ----

Response S3Manager::initCloudCache(u64 maxSize, u64 perUploadSize, u32 connections,
                                   u32 retryCount)
{
    if (connections == 0)
        return Response("Cloud connections must be at least 1.", ErrorType_OperationFailed);
    mConnections = connections;
    const u32 perUpload = u32(perUploadSize / s3::CHUNK_SIZE);
    s3::CloudOptions::perUploadChunkCount = perUpload;
    s3::CloudOptions::retryCount = retryCount;
    mCloudCache = std::make_unique<s3::CloudCache>(maxSize, perUpload);
    mUploadRegistry = std::make_unique<s3::UploadRegistry>();
    return Response();
}

StreamStatus S3Manager::allocateChunk(u64* index)
{
    if (!mCloudCache)
        return StreamStatus(StreamError_CacheFull, "File cache is full.");
    return mCloudCache->allocate(index);
}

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

// ---- end of the smallest forms ----

} // namespace vq

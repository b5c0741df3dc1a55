#include "server/cloud/s3manager.h"

#include "arch/log.h"
#include "server/cloud/cloudoptions.h"
#include "server/cloud/uploadtransfer.h"

namespace vq {

S3Manager::S3Manager() = default;

S3Manager::~S3Manager()
{
    // Queued bodies are dropped unrun, giving their chunks back while the cache still exists.
    mRequestProcessor.stop();
    mUploadRegistry.reset();
}

StreamStatus S3Manager::startThreadPool()
{
    w4::MutexLock lock(mPoolMutex);
    if (mRequestProcessor.isStarted())
        return StreamStatus();
    if (!mRequestProcessor.start(mConnections, POOL_THREAD_NAME))
        return StreamStatus(StreamError_Resources, "Failed to start cloud thread pool");
    QV_LOG_DEBUG_INFO("S3 thread pool has %u threads running ", mConnections);
    return StreamStatus();
}

// ---- cloud cache (smallest form) ----------------------------------------------------------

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
    std::shared_ptr<UploadTransfer> dropped;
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

} // namespace vq

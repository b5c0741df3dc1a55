#include "server/cloud/s3manager.h"

#include "arch/log.h"
#include "server/cloud/clientcache.h"
#include "server/cloud/s3client.h"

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

} // namespace vq

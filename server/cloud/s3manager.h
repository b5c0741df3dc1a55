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

#include "arch/alarm.h"
#include "arch/thread.h"
#include "arch/types.h"
#include "server/framework/request.h"
#include "server/framework/requestprocessor.h"
#include "server/framework/streamstatus.h"

namespace vq {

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

private:
    // Destroyed in reverse order: the pool after the members whose bodies run on it.
    RequestProcessor mRequestProcessor;
    u32 mConnections = 1;
    w4::Mutex mPoolMutex;  // serialises the one start of the pool
    u32 mDownloadChunkCount = 10;
    u32 mPurgeAlarmId = w4::INVALID_ALARM_ID;
};

} // namespace vq

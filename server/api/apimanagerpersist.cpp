// The persist jobs, the garbage-collection pass, the serialization and garbage-collection alarms
// and the change of the garbage-collection settings.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "arch/log.h"
#include "server/api/apimanager.h"
#include "server/api/serializerwait.h"
#include "server/framework/response.h"

namespace vq {

using w4::INVALID_ALARM_ID;

namespace {

// The alarm takes a 32-bit period in milliseconds; the API refuses intervals under a minute.
constexpr u32 kMinGarbageCollectSeconds = 60;
// 4294967295 / 1000 gives 4294967 seconds, and 4294967 * 1000 = 4294967000 still fits in 32 bits.
// One second more would wrap around to a very short period.
constexpr u32 kMaxGarbageCollectSeconds = 0xFFFFFFFFu / 1000u;

// Clamps before multiplying: 0 and 30 both give 60000 ms.
u32 garbageCollectPeriodMs(u32 intervalSeconds)
{
    if (intervalSeconds < kMinGarbageCollectSeconds)
        intervalSeconds = kMinGarbageCollectSeconds;
    if (intervalSeconds > kMaxGarbageCollectSeconds)
        intervalSeconds = kMaxGarbageCollectSeconds;
    return intervalSeconds * 1000u;
}

} // namespace

// Answers the default result whatever the save returned. Of the persist jobs here, only the two
// for transfers turn a failed save into an error.
RequestHandlerResult APIManager::persistDestinations()
{
    (void)mDestinationManager.saveDestinations();
    return RequestHandlerResult();
}

RequestHandlerResult APIManager::persistManifests()
{
    (void)mManifestManager.save();
    return RequestHandlerResult();
}

RequestHandlerResult APIManager::persistTokens()
{
    (void)mSharedTokenManager.save();
    return RequestHandlerResult();
}

RequestHandlerResult APIManager::persistTransfers()
{
    if (!mDestinationManager.saveTransfers())
        return RequestHandlerResult("Unable to serialize transfers", ErrorType_OperationFailed);
    return RequestHandlerResult();
}

// The receivers share the first one's finished table, so saving through it covers every port.
RequestHandlerResult APIManager::persistReceiverTransfers()
{
    // Held through the save, so the list cannot change under it. With no receiver there is nothing
    // to write, and that counts as success.
    w4::MutexLock lock(mReceiversMutex);
    if (!mReceivers.empty() && mReceivers.front() && !mReceivers.front()->saveTransfers())
        return RequestHandlerResult("Unable to serialize receiver transfers",
                                    ErrorType_OperationFailed);
    return RequestHandlerResult();
}

RequestHandlerResult APIManager::persistSyncFolders()
{
    mSyncFolderManager.save();
    return RequestHandlerResult();
}

// Each save runs even when the one before it failed; the answer is that of the last.
RequestHandlerResult APIManager::serializationJob()
{
    (void)persistTransfers();
    (void)persistReceiverTransfers();
    return persistDestinations();
}

// Purges first, then saves only the stores that the purges touched. force reaches the destinations
// and manifests only. Failed saves do not change the answer.
RequestHandlerResult APIManager::garbageCollect(bool force)
{
    // Read once, so the destinations, receivers and manifests of one pass use the same limit even
    // if the settings change meanwhile.
    const u32 limit = garbageCollectSettings().timeLimitSeconds;
    const DestinationManager::GarbageCounts removed =
        mDestinationManager.garbageCollect(limit, force);
    bool receiverTransfersPurged = false;
    {
        // The block ends the lock before persistReceiverTransfers() below takes the same mutex.
        w4::MutexLock lock(mReceiversMutex);
        if (!mReceivers.empty() && mReceivers.front())
            receiverTransfersPurged = mReceivers.front()->purgeFinishedTransfers(limit);
    }
    const bool tokensPurged = mSharedTokenManager.purgeExpired();
    const bool manifestsRemoved = mManifestManager.garbageCollect(limit, force);
    const bool syncFoldersChanged = mSyncFolderManager.garbageCollect();

    const bool transfersRemoved = removed.transfersDeleted > 0;
    if (transfersRemoved || tokensPurged || manifestsRemoved)
        (void)mManifestManager.save();
    if (transfersRemoved)
        (void)persistTransfers();
    if (receiverTransfersPurged)
        (void)persistReceiverTransfers();
    if (tokensPurged)
        (void)mSharedTokenManager.save();
    if (removed.destinationsDeleted > 0)
        (void)mDestinationManager.saveDestinations();
    // Purged tokens alone also cause this save, even when the sync folder pass reports no change.
    if (tokensPurged || syncFoldersChanged)
        mSyncFolderManager.save();
    return RequestHandlerResult();
}

// Merges bursts of changes into few saves: three changes while one save waits in the queue lead to
// that single save, and a fourth arriving after it has started queues another.
void APIManager::TransferStateSaver::receiverStateChanged(const std::string&)
{
    if (mQueued.exchange(true))
        return;  // the save that waits writes this change too
    // Counts attempts to queue a save, not state changes; a refused attempt counts too.
    mSavesQueued.fetch_add(1, std::memory_order_relaxed);
    const bool queued = submitRequest(mApi.mSerializer, RequestData<void>::create(), [this] {
        // Cleared first: a change while this save runs gets a save of its own.
        mQueued.store(false);
        return mApi.persistTransfers();
    });
    // A refused job never clears the flag itself. Left set, it would make every later change
    // return early and nothing would be saved again.
    if (!queued)
        mQueued.store(false);
}

void APIManager::queueSerializerJob(std::function<RequestHandlerResult()> job)
{
    (void)submitRequest(mSerializer, RequestData<void>::create(), std::move(job));
}

// The alarm callback only queues the job; the saving itself runs on mSerializer, one after the
// other with garbage collection if that processor has a single thread.
void APIManager::scheduleSerialization()
{
    QV_CHECK(mSerializationAlarm == INVALID_ALARM_ID);
    // Arming twice would overwrite the first id, and that alarm could no longer be cancelled.
    if (mSerializationAlarm != INVALID_ALARM_ID)
        return;
    mSerializationAlarm = w4::AlarmManager::schedule(kSerializationPeriodMs, [this] {
        queueSerializerJob([this] { return serializationJob(); });
    });
}

void APIManager::cancelSerialization()
{
    QV_CHECK(mSerializationAlarm != INVALID_ALARM_ID);
    if (mSerializationAlarm == INVALID_ALARM_ID)
        return;
    (void)w4::AlarmManager::cancel(mSerializationAlarm);
    // Cleared so that scheduleSerialization() accepts a new alarm.
    mSerializationAlarm = INVALID_ALARM_ID;
}

void APIManager::scheduleGarbageCollect()
{
    QV_CHECK(mGarbageCollectAlarm == INVALID_ALARM_ID);
    if (mGarbageCollectAlarm != INVALID_ALARM_ID)
        return;
    // The period is fixed when the alarm is armed. A new interval takes effect only by cancelling
    // and scheduling again, as applyGarbageCollectSettings() does.
    const u32 periodMs = garbageCollectPeriodMs(garbageCollectSettings().intervalSeconds);
    mGarbageCollectAlarm = w4::AlarmManager::schedule(periodMs, [this] {
        queueSerializerJob([this] { return garbageCollect(false); });
    });
}

void APIManager::cancelGarbageCollect()
{
    QV_CHECK(mGarbageCollectAlarm != INVALID_ALARM_ID);
    if (mGarbageCollectAlarm == INVALID_ALARM_ID)
        return;
    (void)w4::AlarmManager::cancel(mGarbageCollectAlarm);
    mGarbageCollectAlarm = INVALID_ALARM_ID;
}

// Blocks until the change has been applied or refused, and drops the outcome; callers that need it
// use applyGarbageCollectSettings().
void APIManager::setGarbageCollectSettings(const GarbageCollectSettings& settings)
{
    (void)applyGarbageCollectSettings(*this, settings);
}

// Queues the job and blocks until it has run or been dropped. It must not be called from a job on
// the only thread of the same processor: that thread would wait for work it can never reach. There
// is no timeout.
RequestHandlerResult runAndWait(RequestProcessor& processor,
                                std::function<RequestHandlerResult()> job, const std::string& what)
{
    // Shared ownership is needed: the caller may return as soon as done is set, while the body's
    // EndMark still locks this mutex when it is destroyed.
    struct Wait {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        // Tells the two endings apart: done without ran means the body was destroyed before it
        // produced a result.
        bool ran = false;
        RequestHandlerResult result;
    };
    // Dies with the last copy of the queued body: the processor dropped the job, or ran it.
    struct EndMark {
        explicit EndMark(std::shared_ptr<Wait> w) : wait(std::move(w)) {}
        EndMark(const EndMark&) = delete;
        EndMark& operator=(const EndMark&) = delete;
        std::shared_ptr<Wait> wait;
        ~EndMark() {
            std::lock_guard<std::mutex> lock(wait->mutex);
            wait->done = true;
            wait->ended.notify_all();
        }
    };

    auto wait = std::make_shared<Wait>();
    {
        auto mark = std::make_shared<EndMark>(wait);
        auto body = [job = std::move(job), mark]() {
            RequestHandlerResult result = job();
            // Locked only after the job has ended. The result and both flags change under one
            // lock, so the waiter cannot see done without the result.
            std::lock_guard<std::mutex> lock(mark->wait->mutex);
            mark->wait->ran = true;
            mark->wait->result = result;
            mark->wait->done = true;
            mark->wait->ended.notify_all();
            return result;
        };
        // Leaves the body as the only holder of the mark. With this reference kept, a dropped job
        // would never reach ~EndMark() and the wait below would not end. The enclosing block
        // destroys the local body before the wait for the same reason.
        mark.reset();
        (void)submitRequest(processor, RequestData<void>::create(), std::move(body));
    }

    std::unique_lock<std::mutex> lock(wait->mutex);
    // The predicate also covers a job that ended before the wait began, whose notification nobody
    // heard.
    wait->ended.wait(lock, [&] { return wait->done; });
    if (!wait->ran)
        return RequestHandlerResult("Unable to run " + what, ErrorType_ResourceUnavailable);
    return wait->result;
}

// Returns a copy, so callers work on it without holding the mutex.
APIManager::GarbageCollectSettings APIManager::garbageCollectSettings() const
{
    w4::MutexLock lock(mGarbageCollectMutex);
    return mGarbageCollectSettings;
}

// Runs the pass on the same processor as the timed ones and hands its result back to the waiting
// caller.
RequestHandlerResult collectGarbageOnSerializer(APIManager& manager, bool force)
{
    return runAndWait(
        manager.mSerializer, [&manager, force] { return manager.garbageCollect(force); },
        "garbage collection");
}

RequestHandlerResult applyGarbageCollectSettings(APIManager& manager,
                                                 const APIManager::GarbageCollectSettings& settings)
{
    // Two changes at once would both cancel and re-arm the one alarm.
    w4::MutexLock change(manager.mGarbageCollectChangeMutex);
    const APIManager::GarbageCollectSettings current = manager.garbageCollectSettings();
    bool rearm = false;
    // Only an interval change touches the alarm, and only an armed one is armed again later. Going
    // from 3600 to 60 seconds cancels it, stores the settings, runs a pass and then schedules
    // every 60000 ms. A change of the time limit alone keeps the alarm but still runs a pass.
    if (settings.intervalSeconds != current.intervalSeconds &&
        manager.mGarbageCollectAlarm != INVALID_ALARM_ID) {
        manager.cancelGarbageCollect();
        rearm = true;
    }
    if (settings.intervalSeconds == current.intervalSeconds &&
        settings.timeLimitSeconds == current.timeLimitSeconds)
        return RequestHandlerResult();

    // Stored by the job itself, so the passes on the "serializer" never read a half-made change
    // and a refused job leaves the settings as they were.
    RequestHandlerResult result = runAndWait(
        manager.mSerializer,
        [&manager, settings] {
            {
                // Released before garbageCollect(), which takes the same mutex through
                // garbageCollectSettings().
                w4::MutexLock lock(manager.mGarbageCollectMutex);
                manager.mGarbageCollectSettings = settings;
            }
            return manager.garbageCollect(false);
        },
        "garbage collection");
    // Queued without waiting, so the caller gets its answer before the server state is written.
    if (result.response.success)
        manager.queueSerializerJob([&manager] { return manager.persistServerState(); });
    // Also done after a refused job: the settings are then unchanged, and the alarm returns with
    // its old interval instead of staying off.
    if (rearm)
        manager.scheduleGarbageCollect();
    return result;
}

} // namespace vq

/*
 * Runs timed callbacks in two ways: one shared alarm thread that serves a queue ordered by due
 * time, and a separate thread for each periodic job. Queued alarm records are owned by mByDue,
 * while mById only finds them for cancelling; both are guarded by mMutex, which the loop drops
 * while a callback runs. initialize must come before schedule. A periodic job's tick returns its
 * own next interval, and stop wakes and joins its thread.
 */
#include "arch/alarm.h"

#include <climits>

#include "arch/clock.h"
#include "arch/log.h"

namespace w4 {
namespace {

AlarmManager* sAlarmManager = nullptr;

} // namespace

bool AlarmManager::initialize() {
    QV_CHECK_FATAL(nullptr == sAlarmManager);
    auto* manager = new AlarmManager();
    sAlarmManager = manager;
    if (!manager->mThread.start([manager] { return manager->threadLoop(); }, "alarms")) {
        sAlarmManager = nullptr;
        delete manager;
        return false;
    }
    return true;
}

AlarmManager::~AlarmManager() {
    for (auto& entry : mByDue)
        delete entry.second;
}

// The first run is due one full period after the call: 250 ms gives now + 250000 microseconds. The
// loop is woken because the new alarm may be due before the one it waits for.
u32 AlarmManager::schedule(u32 periodMs, std::function<void()> callback) {
    AlarmManager* self = sAlarmManager;
    QV_CHECK_FATAL(nullptr != self);
    if (self == nullptr)
        return INVALID_ALARM_ID;
    auto* alarm = new Alarm();
    alarm->periodMicros = static_cast<u64>(periodMs) * 1000u;
    alarm->callback = std::move(callback);
    u64 now = monotonicMicros();
    MutexLock lock(self->mMutex);
    alarm->id = self->mNextId++;
    self->mById.emplace(alarm->id, alarm);
    self->mByDue.emplace(now + alarm->periodMicros, alarm);  // behind equal due times
    self->mWake.notifyOne();
    return alarm->id;
}

bool AlarmManager::cancel(u32 id) {
    AlarmManager* self = sAlarmManager;
    if (self == nullptr)
        return false;
    return self->cancelAlarm(id);
}

// Once another thread gets true, the callback is not running and will not run again. That caller
// must not hold a lock the callback needs, since this waits for the callback to return. An unknown
// or already cancelled id gives false at once.
bool AlarmManager::cancelAlarm(u32 id) {
    MutexLock lock(mMutex);
    auto it = mById.find(id);
    if (it == mById.end())
        return false;
    Alarm* alarm = it->second;
    alarm->repeat = false;
    alarm->cancelled = true;
    mById.erase(it);  // the record stays queued and is freed at its due time
    mWake.notifyOne();
    // From inside its own callback, waiting would never end.
    if (std::this_thread::get_id() == mLoopThread)
        return true;
    while (mRunningId == id)
        mRunDone.wait(lock);
    return true;
}

int AlarmManager::threadLoop() {
    MutexLock lock(mMutex);
    mLoopThread = std::this_thread::get_id();
    while (!mStop) {
        u64 now = monotonicMicros();
        // Stop is checked between callbacks too: after shutdown asks, nothing more runs.
        while (!mStop && !mByDue.empty() && mByDue.begin()->first <= now) {
            auto first = mByDue.begin();
            // The next due time counts from this one, not from the clock: with a 100 ms period, a
            // run due at 1000 ms that ends at 1250 ms is followed at once by those for 1100 and
            // 1200, and the next waits for 1300.
            u64 due = first->first;
            Alarm* alarm = first->second;
            mByDue.erase(first);
            // Fixed rate: a callback that overran runs again at once for each missed period.
            if (alarm->repeat && !alarm->cancelled)
                mByDue.emplace(due + alarm->periodMicros, alarm);
            // Read before the lock is dropped: a cancel during the callback clears alarm->repeat
            // while the record is already queued again, and deleting it on that new value would
            // leave a dangling entry in mByDue.
            bool repeats = alarm->repeat;
            bool runs = !alarm->cancelled && alarm->callback;
            if (runs)
                mRunningId = alarm->id;
            {
                MutexUnlock unlocked(lock);
                if (runs)
                    alarm->callback();
                if (!repeats)
                    delete alarm;
            }
            if (runs) {
                mRunningId = INVALID_ALARM_ID;
                mRunDone.notifyAll();
            }
            now = monotonicMicros();
        }
        if (mStop)
            break;
        if (mByDue.empty()) {
            mWake.wait(lock);
        } else {
            u64 due = mByDue.begin()->first;
            // Rounded up so that the loop does not wake early and spin on zero waits: 1500
            // microseconds left gives 2499 / 1000 = 2 ms.
            u64 waitMs = due > now ? (due - now + 999) / 1000 : 0;
            if (waitMs > static_cast<u64>(INT32_MAX))
                mWake.wait(lock);
            else
                mWake.waitFor(lock, static_cast<u32>(waitMs));
        }
    }
    return 0;
}

void AlarmManager::stopThread() {
    if (mThread.isValid()) {
        {
            // The lock is released before the join, because the loop must take it again to see
            // mStop and return.
            MutexLock lock(mMutex);
            mStop = true;
            mWake.notifyAll();
        }
        if (!mThread.join()) {
            // Asked from a callback on the alarm thread, which cannot join itself: the running
            // alarm's record must outlive its callback. The loop ends after it (mStop), and
            // the records go with a later shutdown from another thread or the destructor.
            return;
        }
    }
    MutexLock lock(mMutex);
    mById.clear();
    for (auto& entry : mByDue)
        delete entry.second;
    mByDue.clear();
}

void AlarmManager::shutdown() {
    QV_CHECK_FATAL(nullptr != sAlarmManager);
    sAlarmManager->stopThread();
}

void AlarmManager::wakeForTest() {
    AlarmManager* self = sAlarmManager;
    if (self == nullptr)
        return;
    MutexLock lock(self->mMutex);
    self->mWake.notifyAll();
}

void AlarmManager::destroyForTest() {
    AlarmManager* self = sAlarmManager;
    if (self == nullptr)
        return;
    self->stopThread();
    sAlarmManager = nullptr;
    delete self;
}

// False only when the thread is not running, which is what the destructor wants anyway.
PeriodicThread::~PeriodicThread() { (void)stop(); }

bool PeriodicThread::start(const std::string& name, u32 initialIntervalMs,
                           std::function<int()> onStart, std::function<int()> onTick,
                           std::function<void()> onStop) {
    if (mThread.isValid() || !onTick)
        return false;
    {
        MutexLock lock(mMutex);
        mStop = false;
    }
    return mThread.start(
        [this, initialIntervalMs, onStart = std::move(onStart), onTick = std::move(onTick),
         onStop = std::move(onStop)] { return run(initialIntervalMs, onStart, onTick, onStop); },
        name);
}

bool PeriodicThread::stop() {
    if (!mThread.isValid())
        return false;
    {
        MutexLock lock(mMutex);
        mStop = true;
        mCond.notifyAll();
    }
    return mThread.join();
}

// A negative value from onStart or onTick ends the thread without onStop; onStop runs on this
// thread, and only when a stop request ends the wait.
int PeriodicThread::run(u32 initialIntervalMs, const std::function<int()>& onStart,
                        const std::function<int()>& onTick, const std::function<void()>& onStop) {
    i64 interval = onStart ? onStart() : static_cast<i64>(initialIntervalMs);
    if (interval < 0)
        return 0;
    u64 periodStart = monotonicMicros();
    for (;;) {
        u64 intervalMicros = static_cast<u64>(interval) * 1000u;
        for (;;) {
            u64 elapsed = monotonicMicros() - periodStart;
            if (elapsed >= intervalMicros)
                break;
            bool stopped;
            {
                MutexLock lock(mMutex);
                if (!mStop) {
                    // With 1500 microseconds left this waits 1 ms, then repeats with waits of 0
                    // until the interval has passed. Elapsed time is tested after each wake, so an
                    // early wake causes no early tick.
                    u64 remainingMs = (intervalMicros - elapsed) / 1000;  // rounded down
                    if (remainingMs > static_cast<u64>(INT32_MAX))
                        mCond.wait(lock);
                    else
                        mCond.waitFor(lock, static_cast<u32>(remainingMs));
                }
                stopped = mStop;
            }
            if (stopped) {
                if (onStop)
                    onStop();
                return 0;
            }
        }
        int r = onTick();
        if (r < 0)
            return 0;
        interval = r;
        // The new period starts when the tick has returned: a 30 ms tick that returns 100 gives
        // starts 130 ms apart.
        periodStart = monotonicMicros();
    }
}

} // namespace w4

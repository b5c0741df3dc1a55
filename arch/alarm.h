// Timer services: w4::AlarmManager, the process-wide "alarms" thread that runs repeating
// callbacks at fixed periods, and w4::PeriodicThread, a worker of its own whose tick returns
// the delay before the next tick.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <thread>

#include "arch/thread.h"
#include "arch/types.h"

namespace w4 {

// The id that means "no alarm". Ids are handed out from 0 upwards.
inline constexpr u32 INVALID_ALARM_ID = 0xFFFFFFFFu;

// The process-wide alarm manager. Every operation acts on the singleton that initialize()
// makes; the program entry makes it before any command runs and shuts it down at the end.
//
// Alarms repeat at a fixed rate (each due time counts from the previous one, so a callback that
// overran runs again at once for every period it missed). Callbacks run one at a time on the
// "alarms" thread without the manager's lock, so they may schedule and cancel other alarms;
// they must be short and must not throw. schedule() and cancel() may be called from any thread.
class AlarmManager {
public:
    // Makes the singleton and starts the "alarms" thread; false (and no singleton) when the
    // thread cannot start. A second call while the singleton exists is a fatal check.
    [[nodiscard]] static bool initialize();
    // Schedules `callback` every periodMs milliseconds, first one period from now; returns its id.
    [[nodiscard]] static u32 schedule(u32 periodMs, std::function<void()> callback);
    // True when an alarm with this id existed. After a true return the callback is not running
    // and never runs again: a cancel from another thread waits for a running callback. A cancel
    // from inside the alarm's own callback returns at once and the callback ends as it will.
    [[nodiscard]] static bool cancel(u32 id);
    // Stops and joins the thread and frees every alarm without running it. The manager stays in
    // place (later schedule/cancel calls are harmless and run nothing). Fatal without a manager.
    static void shutdown();

    // Wakes the thread so it reads the clock again; for tests that drive the clock seam.
    static void wakeForTest();
    // Shuts down (when running) and destroys the singleton so initialize() may be called again.
    static void destroyForTest();

private:
    struct Alarm {
        bool repeat = true;
        bool cancelled = false;
        u64 periodMicros = 0;
        std::function<void()> callback;
        u32 id = 0;
    };

    AlarmManager() = default;
    ~AlarmManager();
    int threadLoop();
    [[nodiscard]] bool cancelAlarm(u32 id);
    void stopThread();

    Thread mThread;
    Mutex mMutex;                               // guards everything below
    ConditionVariable mWake;                    // the alarm thread sleeps on it
    bool mStop = false;
    std::map<u32, Alarm*> mById;
    u32 mNextId = 0;
    std::multimap<u64, Alarm*> mByDue;          // owns the records; equal keys keep queue order
    u32 mRunningId = INVALID_ALARM_ID;
    ConditionVariable mRunDone;                 // cancel waits on it for a running callback
    std::thread::id mLoopThread;
};

// A named worker thread that calls onTick repeatedly; each tick returns the delay in ms before
// the next one (counted from the end of the tick). Started and stopped by its owner's thread.
class PeriodicThread {
public:
    PeriodicThread() = default;
    ~PeriodicThread();
    PeriodicThread(const PeriodicThread&) = delete;
    PeriodicThread& operator=(const PeriodicThread&) = delete;

    // onStart (optional) returns the first interval in place of initialIntervalMs; onTick
    // (required) returns the next one; a negative value from either ends the thread without
    // onStop. onStop (optional) runs once when stop() ends the thread during a wait. False when
    // already running, when onTick is empty or when the thread cannot start.
    [[nodiscard]] bool start(const std::string& name, u32 initialIntervalMs,
                             std::function<int()> onStart, std::function<int()> onTick,
                             std::function<void()> onStop);
    // Asks the thread to end at its next wait and joins it; false when it was not running. A
    // tick in progress finishes first.
    [[nodiscard]] bool stop();

    bool isRunning() const { return mThread.isValid(); }

private:
    int run(u32 initialIntervalMs, const std::function<int()>& onStart,
            const std::function<int()>& onTick, const std::function<void()>& onStop);

    Thread mThread;
    Mutex mMutex;
    ConditionVariable mCond;
    bool mStop = false;
};

} // namespace w4

// Threads and locks: w4::Thread (a named thread running a callable that returns an int),
// w4::Mutex with its scope guard w4::MutexLock, w4::ConditionVariable that waits while holding
// a w4::Mutex, and w4::CountdownLatch.
//
// Every worker thread of the program is started through w4::Thread. A w4::Mutex is only ever
// taken exclusively and remembers whether it is held, so destroying a held mutex is caught.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "arch/types.h"

namespace w4 {

// Names the calling thread (shown by ps, top and debuggers). Linux keeps at most 15 bytes; a
// longer name is cut there, never inside a UTF-8 sequence.
void setThreadName(const std::string& name);
// The calling thread's name as the system holds it.
std::string currentThreadName();

// Called first on every thread started through w4::Thread. A new Linux thread inherits its
// creator's file-system identity; the users layer installs a hook that gives every thread the
// process's own identity before its body runs.
using ThreadStartHook = void (*)();
void setThreadStartHook(ThreadStartHook hook);

// A thread that runs `body` and ends with its int result as exit code.
//
// Owned by one thread, which starts and joins it; not copyable or movable. A joinable thread
// must be joined before the object dies; destroying it unjoined is reported as a failed check
// and the thread is left running on its own. A detached thread cannot be joined.
class Thread {
public:
    enum Mode : int { Joinable = 0, Detached = 1 };

    // What the new thread receives: its name and body. The new thread owns and frees it.
    struct StartRecord {
        std::string name;
        std::function<int()> body;
    };

    Thread() = default;
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // False without doing anything when the thread is already valid or `body` is empty, and
    // false when the system cannot create a thread. `mode` is Joinable (0) or Detached (1).
    [[nodiscard]] bool start(const std::function<int()>& body, const std::string& name,
                             int mode = Joinable);
    // Waits for a valid, joinable thread to end; true when it ended (exitCode() is then its
    // result). False, doing nothing, for a thread that is not valid or is detached, and false
    // when called on the thread itself.
    [[nodiscard]] bool join();

    bool isValid() const { return mValid; }
    bool isDetached() const { return mDetached; }
    // The exit code of the thread last joined (0 before any join).
    int exitCode() const { return mExitCode; }

    // The entry of every thread: names the thread, runs the body and frees the record. The exit
    // code is the body's result, -1 when the record has no body or there is no record.
    static int threadMain(StartRecord* record);

private:
    struct Shared;  // exit code handed from the thread to join()
    std::thread mThread;
    std::shared_ptr<Shared> mShared;
    bool mValid = false;
    bool mDetached = false;
    int mExitCode = 0;
};

class ConditionVariable;

// An exclusive lock that knows whether it is held. Destroying a held mutex is a failed check.
class Mutex {
public:
    enum class State : u32 { Unlocked = 0, Locked = 2 };

    Mutex() = default;
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Any thread may ask; the answer is only a hint to a thread that does not hold it.
    bool isLocked() const { return mState.load(std::memory_order_relaxed) != State::Unlocked; }

private:
    friend class MutexLock;
    friend class MutexUnlock;
    friend class ConditionVariable;
    std::mutex mMutex;
    std::atomic<State> mState{State::Unlocked};
};

// Holds a w4::Mutex for its scope.
class MutexLock {
public:
    explicit MutexLock(Mutex& mutex) : mMutex(&mutex) {
        mMutex->mMutex.lock();
        mMutex->mState.store(Mutex::State::Locked, std::memory_order_relaxed);
    }
    ~MutexLock() {
        mMutex->mState.store(Mutex::State::Unlocked, std::memory_order_relaxed);
        mMutex->mMutex.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    friend class MutexUnlock;
    friend class ConditionVariable;
    Mutex* mMutex;
};

// Releases the mutex of a held MutexLock for its scope and takes it again at the end; for
// running a callback without the lock in the middle of a locked section.
class MutexUnlock {
public:
    explicit MutexUnlock(MutexLock& lock) : mMutex(lock.mMutex) {
        mMutex->mState.store(Mutex::State::Unlocked, std::memory_order_relaxed);
        mMutex->mMutex.unlock();
    }
    ~MutexUnlock() {
        mMutex->mMutex.lock();
        mMutex->mState.store(Mutex::State::Locked, std::memory_order_relaxed);
    }
    MutexUnlock(const MutexUnlock&) = delete;
    MutexUnlock& operator=(const MutexUnlock&) = delete;

private:
    Mutex* mMutex;
};

// A condition variable whose waits release and retake the w4::Mutex held by a MutexLock.
// Waits may wake spuriously: callers loop on their own condition.
class ConditionVariable {
public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    void wait(MutexLock& lock);
    // Waits at most timeoutMs milliseconds (0 returns at once after releasing and retaking the
    // lock). False when the time ran out.
    bool waitFor(MutexLock& lock, u32 timeoutMs);
    void notifyOne() { mCond.notify_one(); }
    void notifyAll() { mCond.notify_all(); }

private:
    std::condition_variable mCond;
};

// Waits until a count of outstanding pieces of work reaches zero. Any thread may call any
// operation.
class CountdownLatch {
public:
    explicit CountdownLatch(u32 count = 0) : mCount(count) {}

    // Sets the count; wakes the waiters when it goes from non-zero to zero.
    void setCount(u32 count);
    // Subtracts n (down to zero at most); wakes the waiters when it reaches zero. Nothing
    // happens on a count that is already zero.
    void countDown(u32 n = 1);
    // Waits without a time limit until the count is zero.
    void wait();
    u32 count();

private:
    Mutex mMutex;
    ConditionVariable mCond;
    u32 mCount;
};

} // namespace w4

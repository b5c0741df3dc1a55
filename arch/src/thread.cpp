#include "arch/thread.h"

#include "arch/crashlog.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <system_error>

#include "arch/log.h"

namespace w4 {

namespace {
std::atomic<ThreadStartHook> sThreadStartHook{nullptr};
} // namespace

void setThreadStartHook(ThreadStartHook hook) { sThreadStartHook.store(hook); }

// Linux thread names hold 15 bytes plus the terminator.
static constexpr size_t kMaxThreadName = 15;

void setThreadName(const std::string& name) {
    size_t len = name.size() < kMaxThreadName ? name.size() : kMaxThreadName;
    // Do not leave half of a UTF-8 sequence at the end.
    if (len < name.size()) {
        while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80)
            --len;
    }
    pthread_setname_np(pthread_self(), name.substr(0, len).c_str());
}

std::string currentThreadName() {
    char buf[kMaxThreadName + 1] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0)
        return std::string();
    return buf;
}

struct Thread::Shared {
    int exitCode = 0;
};

int Thread::threadMain(StartRecord* record) {
    if (record == nullptr)
        return -1;
    // Without its own signal stack a thread that overflows its stack dies without a report.
    crashLog_initializeThread();
    if (ThreadStartHook hook = sThreadStartHook.load())
        hook();
    if (!record->name.empty())
        setThreadName(record->name);
    int code = record->body ? record->body() : -1;
    delete record;
    return code;
}

Thread::~Thread() {
    QV_CHECK(isDetached() || !isValid());
    // A std::thread destroyed joinable ends the process; leave the thread running on its own.
    if (mThread.joinable())
        mThread.detach();
}

bool Thread::start(const std::function<int()>& body, const std::string& name, int mode) {
    if (mValid || !body)
        return false;
    mDetached = mode == Detached;
    auto* record = new StartRecord{name, body};
    // A detached thread may outlive this object: it reports to nobody.
    std::shared_ptr<Shared> shared = mDetached ? nullptr : std::make_shared<Shared>();
    try {
        mThread = std::thread([record, shared] {
            int code = threadMain(record);
            if (shared)
                shared->exitCode = code;
        });
    } catch (const std::system_error&) {
        delete record;
        mDetached = false;
        return false;
    }
    mValid = true;
    if (mDetached)
        mThread.detach();
    else
        mShared = std::move(shared);
    return true;
}

bool Thread::join() {
    if (!mValid || mDetached)
        return false;
    // A thread cannot join itself; asking pthread_join would also confuse ThreadSanitizer's
    // record of the thread, so the later real join would fail its checks.
    if (mThread.get_id() == std::this_thread::get_id())
        return false;
    try {
        mThread.join();
    } catch (const std::system_error&) {
        return false;
    }
    mExitCode = mShared->exitCode;
    mShared.reset();
    mValid = false;
    mDetached = false;
    return true;
}

Mutex::~Mutex() { QV_CHECK(State::Unlocked == mState.load(std::memory_order_relaxed)); }

void ConditionVariable::wait(MutexLock& lock) {
    Mutex& m = *lock.mMutex;
    Mutex::State saved = m.mState.load(std::memory_order_relaxed);
    m.mState.store(Mutex::State::Unlocked, std::memory_order_relaxed);
    std::unique_lock<std::mutex> held(m.mMutex, std::adopt_lock);
    mCond.wait(held);
    held.release();
    m.mState.store(saved, std::memory_order_relaxed);
}

bool ConditionVariable::waitFor(MutexLock& lock, u32 timeoutMs) {
    Mutex& m = *lock.mMutex;
    Mutex::State saved = m.mState.load(std::memory_order_relaxed);
    m.mState.store(Mutex::State::Unlocked, std::memory_order_relaxed);
    std::unique_lock<std::mutex> held(m.mMutex, std::adopt_lock);
    std::cv_status status = mCond.wait_for(held, std::chrono::milliseconds(timeoutMs));
    held.release();
    m.mState.store(saved, std::memory_order_relaxed);
    return status == std::cv_status::no_timeout;
}

void CountdownLatch::setCount(u32 count) {
    MutexLock lock(mMutex);
    u32 old = mCount;
    mCount = count;
    if (count == 0 && old != 0)
        mCond.notifyAll();
}

void CountdownLatch::countDown(u32 n) {
    MutexLock lock(mMutex);
    if (mCount == 0)
        return;
    if (n < mCount) {
        mCount -= n;
    } else {
        mCount = 0;
        mCond.notifyAll();
    }
}

void CountdownLatch::wait() {
    MutexLock lock(mMutex);
    while (mCount != 0)
        mCond.wait(lock);
}

u32 CountdownLatch::count() {
    MutexLock lock(mMutex);
    return mCount;
}

} // namespace w4

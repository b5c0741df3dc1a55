// w4::MessageQueue<T>: an unbounded blocking queue that hands work from producer threads to a
// consumer thread, with an optional w4::Event so that a consumer waiting on sockets wakes up
// for queued work.
//
// Any thread may push; consumers take the whole backlog (or one item) in arrival order. The
// lock covers only a constant-time splice: producers build the list node before locking and
// consumers handle their items after unlocking. The event is set after the lock is released
// and reset by a consumer before it looks at the list, so no push is missed by a thread that
// waits on the event. Items still queued when the queue dies are destroyed unprocessed.
#pragma once

#include <list>
#include <utility>

#include "arch/event.h"
#include "arch/thread.h"

namespace w4 {

template <typename T>
class MessageQueue {
public:
    MessageQueue() = default;
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    void push(T&& item) {
        std::list<T> one;
        one.push_back(std::move(item));
        pushAll(one);
    }
    void push(const T& item) {
        std::list<T> one;
        one.push_back(item);
        pushAll(one);
    }
    // Appends every element of `items` in one step; `items` is left empty.
    void pushAll(std::list<T>& items) {
        if (items.empty())
            return;
        {
            MutexLock lock(mMutex);
            mItems.splice(mItems.end(), items);
            mCond.notifyAll();
        }
        mEvent.set();
    }

    // Waits without a time limit for at least one item, then moves every queued item to the
    // end of `out`, in arrival order.
    void waitAndTakeAll(std::list<T>& out) {
        mEvent.reset();
        MutexLock lock(mMutex);
        while (mItems.empty())
            mCond.wait(lock);
        out.splice(out.end(), mItems);
    }
    // Waits without a time limit for at least one item, then moves the first one to `out`.
    void waitAndTakeOne(std::list<T>& out) {
        mEvent.reset();
        MutexLock lock(mMutex);
        while (mItems.empty())
            mCond.wait(lock);
        out.splice(out.end(), mItems, mItems.begin());
    }
    // For consumers that wait on the event: never blocks. Moves every queued item to `out` and
    // returns true when there was any. The event can be set with the queue already empty (a
    // push's set lands after an earlier take), so such consumers must not block on the list.
    bool tryTakeAll(std::list<T>& out) {
        mEvent.reset();
        MutexLock lock(mMutex);
        if (mItems.empty())
            return false;
        out.splice(out.end(), mItems);
        return true;
    }

    bool empty() {
        MutexLock lock(mMutex);
        return mItems.empty();
    }

    // Makes a fresh event for the queue (closing an old one first); false when the system
    // cannot make one. Call before producers and consumers run.
    [[nodiscard]] bool createEvent() { return mEvent.create(); }
    // The queue's event, or nullptr when none was made. Poll event()->fd() for POLLIN.
    Event* event() { return mEvent.isValid() ? &mEvent : nullptr; }

private:
    Mutex mMutex;
    ConditionVariable mCond;
    Event mEvent;
    std::list<T> mItems;
};

} // namespace w4

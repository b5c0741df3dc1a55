/*
 * Runs the w4 threading primitives with real threads and checks their state rules, wake-ups and
 * failure results. Latches and joins, not sleeps, fix the order between a test body and its
 * threads. Plain locals written by a thread are read only after that thread is joined, since the
 * join orders the write before the read. Where a thread can outlive the Thread object that started
 * it, its latches are held by shared_ptr and captured by value. Checks that fire inside
 * destructors are observed by counting the condition's text in the captured log.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "arch/event.h"
#include "arch/log.h"
#include "arch/messagequeue.h"
#include "arch/thread.h"
#include "support/logcapture.h"

namespace {

using qvtest::LogCapture;
using w4::CountdownLatch;
using w4::Event;
using w4::MessageQueue;
using w4::Thread;

TEST(Thread, StartAndJoinRules) {
    Thread t;
    EXPECT_FALSE(t.join()) << "never started";
    EXPECT_FALSE(t.start(std::function<int()>(), "empty"));
    EXPECT_FALSE(t.isValid());

    // Holds the thread function open, so the state checks and the refused second start happen
    // while it is still running. The lambda captures the latch by reference, so the thread must be
    // joined before the latch goes out of scope.
    CountdownLatch release(1);
    ASSERT_TRUE(t.start([&] { release.wait(); return 7; }, "seven"));
    EXPECT_TRUE(t.isValid());
    EXPECT_FALSE(t.isDetached());
    EXPECT_FALSE(t.start([] { return 1; }, "again")) << "already valid";
    release.countDown();
    // A successful join stores the function's return value as the exit code and makes the object
    // invalid, which is why a second join fails and a new start is accepted.
    ASSERT_TRUE(t.join());
    EXPECT_EQ(7, t.exitCode());
    EXPECT_FALSE(t.isValid());
    EXPECT_FALSE(t.join()) << "joined already";

    // A joined thread object can run again.
    ASSERT_TRUE(t.start([] { return -3; }, "again"));
    ASSERT_TRUE(t.join());
    EXPECT_EQ(-3, t.exitCode());
}

TEST(Thread, DetachedThreadRunsButCannotBeJoinedOrRestarted) {
    // Shared ownership keeps the latch alive for the detached thread, which may still be inside
    // countDown when the test returns.
    auto done = std::make_shared<CountdownLatch>(1);
    Thread t;
    ASSERT_TRUE(t.start([done] { done->countDown(); return 0; }, "detached", Thread::Detached));
    EXPECT_TRUE(t.isValid());
    EXPECT_TRUE(t.isDetached());
    EXPECT_FALSE(t.join());
    EXPECT_FALSE(t.start([] { return 0; }, "again"));
    done->wait();
}

// Calls the thread entry point directly on the test's own thread. A null record and a record with
// an empty function both give -1; otherwise the function's result comes back, even when the name
// is empty.
TEST(Thread, ThreadMainExitCodes) {
    EXPECT_EQ(-1, Thread::threadMain(nullptr));
    EXPECT_EQ(-1, Thread::threadMain(new Thread::StartRecord{"nobody", {}}));
    EXPECT_EQ(9, Thread::threadMain(new Thread::StartRecord{"", [] { return 9; }}));
}

TEST(Thread, JoiningItselfIsRefused) {
    Thread t;
    // Starts at -1 so that the final 0 can only come from a join that ran and returned false.
    std::atomic<int> selfJoin{-1};
    CountdownLatch started(1);
    // The thread waits until start has returned, so it does not use t while the test thread is
    // still filling it in.
    ASSERT_TRUE(t.start([&] { started.wait(); selfJoin = t.join(); return 0; }, "selfjoin"));
    started.countDown();
    ASSERT_TRUE(t.join());
    EXPECT_EQ(0, selfJoin.load());
}

// Linux limits a thread name to 16 bytes including the terminating NUL. In the last case a plain
// cut at 15 would keep offsets 0-14 and split the two-byte character, so 14 bytes remain.
TEST(Thread, NamesAreSetAndCutTo15Bytes) {
    struct Case {
        std::string given;
        std::string seen;
    };
    const std::vector<Case> cases = {
        {"alarms", "alarms"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"a-much-longer-thread-name", "a-much-longer-t"},
        // "é" is two bytes at offsets 14-15: the cut moves before it.
        {"abcdefghijklmn\xc3\xa9xyz", "abcdefghijklmn"},
    };
    for (const auto& c : cases) {
        Thread t;
        std::string seen;
        ASSERT_TRUE(t.start([&] { seen = w4::currentThreadName(); return 0; }, c.given));
        ASSERT_TRUE(t.join());
        EXPECT_EQ(c.seen, seen) << c.given;
    }
}

TEST(Thread, DestroyingAnUnjoinedThreadIsReportedOnce) {
    LogCapture log;
    auto release = std::make_shared<CountdownLatch>(1);
    auto ended = std::make_shared<CountdownLatch>(1);
    {
        Thread t;
        ASSERT_TRUE(t.start([release, ended] { release->wait(); ended->countDown(); return 0; },
                            "unjoined"));
    }
    // The thread is still blocked on release here, so t was certainly destroyed while valid and
    // neither joined nor detached.
    EXPECT_EQ(1, log.count("isDetached() || !isValid()"));
    // The thread was left to run on its own and still ends normally.
    release->countDown();
    ended->wait();
    {
        Thread joined;
        ASSERT_TRUE(joined.start([] { return 0; }, "joined"));
        ASSERT_TRUE(joined.join());
        // Never started, so isValid() is false and its destructor has nothing to report; the count
        // below stays at 1.
        Thread never;
    }
    EXPECT_EQ(1, log.count("isDetached() || !isValid()"));
}

TEST(Mutex, DestroyingAHeldMutexIsReported) {
    LogCapture log;
    // Static storage: the abandoned lock must not share an address with later mutexes.
    alignas(w4::Mutex) static unsigned char storage[sizeof(w4::Mutex)];
    auto* mutex = new (storage) w4::Mutex();
    {
        w4::MutexLock lock(*mutex);
        EXPECT_TRUE(mutex->isLocked());
    }
    EXPECT_FALSE(mutex->isLocked());
    // The guard is never destroyed: it must not touch the mutex after the mutex is gone.
    alignas(w4::MutexLock) static unsigned char guard[sizeof(w4::MutexLock)];
    // Placement new means no destructor runs at scope end, so the mutex is still locked when it is
    // destroyed on the next line.
    new (guard) w4::MutexLock(*mutex);
    mutex->~Mutex();
    EXPECT_EQ(1, log.count("State::Unlocked == mState"));
}

// A wait gives the lock up (another thread can take it) and, on return, the mutex again
// knows it is held.
TEST(ConditionVariable, WaitReleasesAndRestoresTheLock) {
    w4::Mutex mutex;
    w4::ConditionVariable cond;
    bool ready = false;
    bool lockedAfterWait = false;
    std::thread waiter([&] {
        w4::MutexLock lock(mutex);
        // The flag is tested under the lock, so a notify sent before the waiter gets here is not
        // lost: the loop is skipped. It also absorbs spurious wake-ups.
        while (!ready)
            cond.wait(lock);
        lockedAfterWait = mutex.isLocked();
    });
    {
        w4::MutexLock lock(mutex);
        ready = true;
        cond.notifyAll();
    }
    waiter.join();
    EXPECT_TRUE(lockedAfterWait);
    EXPECT_FALSE(mutex.isLocked());

    w4::MutexLock lock(mutex);
    // A zero timeout with no notify returns false, and the lock is held again afterwards.
    EXPECT_FALSE(cond.waitFor(lock, 0));
    EXPECT_TRUE(mutex.isLocked());
}

TEST(CountdownLatch, CountsDownAndReleasesEveryWaiter) {
    CountdownLatch latch;
    latch.setCount(3);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] { latch.wait(); ++released; });
    // 3 - 2 leaves 1, so no waiter can have passed, whether or not it has reached wait() yet.
    latch.countDown(2);
    EXPECT_EQ(1u, latch.count());
    EXPECT_EQ(0, released.load());
    latch.countDown(5);  // more than is left: the count stops at zero
    EXPECT_EQ(0u, latch.count());
    for (auto& w : waiters)
        w.join();
    EXPECT_EQ(3, released.load());

    latch.countDown(1);  // nothing happens on zero
    EXPECT_EQ(0u, latch.count());
    latch.setCount(0);
    latch.wait();  // returns at once
}

TEST(CountdownLatch, SetCountToZeroReleasesWaiters) {
    CountdownLatch latch(2);
    std::thread waiter([&] { latch.wait(); });
    // Works whether the waiter is already blocked or arrives later, because waiting on a zero
    // count returns at once.
    latch.setCount(0);
    waiter.join();
}

TEST(Event, ManualResetAndPollable) {
    Event none;
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(-1, none.fd());
    none.set();  // no-ops without a descriptor
    none.reset();
    EXPECT_FALSE(none.isSet());

    Event e;
    ASSERT_TRUE(e.create());
    EXPECT_FALSE(e.isSet());
    e.set();
    e.set();
    EXPECT_TRUE(e.isSet());
    EXPECT_TRUE(e.isSet()) << "stays set until reset";
    e.reset();  // one reset clears any number of sets
    EXPECT_FALSE(e.isSet());
    e.reset();
    EXPECT_FALSE(e.wait(0));

    // Another thread's set wakes a poll on fd().
    std::thread setter([&] { e.set(); });
    pollfd p{e.fd(), POLLIN, 0};
    // The timeout of -1 blocks until the descriptor is readable; the result 1 is the number of
    // ready descriptors.
    EXPECT_EQ(1, poll(&p, 1, -1));
    setter.join();

    // Moving carries over the descriptor together with its set state and leaves the source
    // invalid.
    Event moved(std::move(e));
    EXPECT_FALSE(e.isValid());
    EXPECT_TRUE(moved.isSet());
    int oldFd = moved.fd();
    // The system may hand out the same descriptor number again, so the old and new values are not
    // compared.
    ASSERT_TRUE(moved.create());  // fresh and unset
    EXPECT_FALSE(moved.isSet());
    EXPECT_NE(-1, moved.fd());
    (void)oldFd;
}

TEST(MessageQueue, TakeAllReturnsEveryItemInPushOrder) {
    MessageQueue<std::string> q;
    q.push(std::string("one"));
    const std::string two = "two";
    q.push(two);
    std::list<std::string> more = {"three", "four"};
    // Moves the whole list to the back of the queue and leaves the source empty.
    q.pushAll(more);
    EXPECT_TRUE(more.empty());

    std::list<std::string> out;
    q.waitAndTakeOne(out);
    EXPECT_EQ(std::list<std::string>({"one"}), out);
    out.clear();
    q.waitAndTakeAll(out);
    EXPECT_EQ(std::list<std::string>({"two", "three", "four"}), out);
    EXPECT_TRUE(q.empty());
}

TEST(MessageQueue, ConsumerWakesForPushesAndKeepsEachProducersOrder) {
    constexpr int kProducers = 4;
    constexpr int kItems = 5000;
    // Each item is a (producer, index) pair. The unique_ptr makes it move-only, so push and take
    // must work without copying.
    MessageQueue<std::unique_ptr<std::pair<int, int>>> q;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kItems; ++i)
                q.push(std::make_unique<std::pair<int, int>>(p, i));
        });
    }
    std::vector<int> next(kProducers, 0);
    int received = 0;
    bool ordered = true;
    // Stops at exactly 4 * 5000 = 20000 items; one more blocking take would never return.
    while (received < kProducers * kItems) {
        std::list<std::unique_ptr<std::pair<int, int>>> batch;
        q.waitAndTakeAll(batch);
        ASSERT_FALSE(batch.empty());
        for (auto& item : batch) {
            // Producers may interleave freely, but each one's indexes must arrive as 0, 1, 2 and
            // so on, without gaps or repeats.
            ordered = ordered && item->second == next[item->first];
            next[item->first] = item->second + 1;
            ++received;
        }
    }
    for (auto& t : producers)
        t.join();
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(q.empty());
}

TEST(MessageQueue, EventIsSetByPushAndResetByTheConsumer) {
    MessageQueue<int> q;
    EXPECT_EQ(nullptr, q.event());
    q.push(0);  // no event yet: nothing to set
    ASSERT_TRUE(q.createEvent());
    ASSERT_NE(nullptr, q.event());
    Event& e = *q.event();
    // createEvent leaves the event unset although item 0 is already queued, so a consumer that
    // only polls would not notice earlier items until the next push.
    EXPECT_FALSE(e.isSet());

    q.push(1);
    EXPECT_TRUE(e.isSet());
    EXPECT_TRUE(e.isSet()) << "stays set until the consumer resets it";
    std::list<int> out;
    // Takes both items, including the one pushed before the event existed, and resets the event as
    // it drains the queue.
    q.waitAndTakeAll(out);
    EXPECT_EQ(std::list<int>({0, 1}), out);
    EXPECT_FALSE(e.isSet());

    // A consumer polling the event wakes for a push from another thread.
    std::thread producer([&] { q.push(2); });
    ASSERT_TRUE(e.wait(-1));
    producer.join();
    out.clear();
    EXPECT_TRUE(q.tryTakeAll(out));
    EXPECT_EQ(std::list<int>({2}), out);

    // A set left over with the queue already drained: the non-blocking take clears it and
    // reports nothing, where a blocking take would wait forever.
    e.set();
    out.clear();
    EXPECT_FALSE(q.tryTakeAll(out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(e.isSet());
}

TEST(MessageQueue, QueuedItemsAreDestroyedUnprocessedWithTheQueue) {
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    {
        MessageQueue<std::shared_ptr<int>> q;
        // The move leaves the queued element as the only owner, so the weak_ptr expires only if
        // the queue's destructor destroys its items.
        q.push(std::move(token));
        ASSERT_TRUE(q.createEvent());
    }
    EXPECT_TRUE(watch.expired());
}

} // namespace

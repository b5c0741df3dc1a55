// Request processors: worker pools, stop, gates and the polled mode with its retry list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arch/log.h"
#include "arch/messagequeue.h"
#include "arch/thread.h"
#include "server/framework/requestprocessor.h"
#include "support/testsupport.h"

namespace {

using qvtest::eventually;
using vq::RequestDataBase;
using vq::RequestHandlerResult;
using DataPtr = boost::intrusive_ptr<vq::RequestData<void>>;

// Polls isFinished() through eventually() and passes on its verdict. The result is false if the
// request did not finish in time, so callers assert it before they read the state, message or
// code.
bool finished(const DataPtr& data) {
    return eventually([&] { return data->isFinished(); });
}

// Records the order in which bodies ran.
class Journal {
public:
    // Locked because bodies append from worker threads while the test thread may be reading.
    void add(int v) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back(v);
    }
    // Returns a copy made under the lock, so the caller compares a snapshot while workers may
    // still be adding.
    std::vector<int> entries() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntries;
    }

private:
    std::mutex mMutex;
    std::vector<int> mEntries;
};

// A one-shot signal a body can wait on.
class Signal {
public:
    // The flag changes under the mutex, so a waiter cannot check it, miss the notification and
    // then sleep. Nothing resets it: a wait that starts after set() returns at once.
    void set() {
        std::lock_guard<std::mutex> lock(mMutex);
        mSet = true;
        mCond.notify_all();
    }
    // Returns false if 60 seconds pass without set(), so a test that goes wrong ends with a
    // failure instead of blocking its worker for good.
    bool wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::seconds(60), [&] { return mSet; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mSet = false;
};

// Posts a body that appends `tag` to `journal`. The journal is captured by reference and has to
// outlive the body. With a gate that is still held, the post is accepted but parked, and the
// request stays in State_Init. EXPECT is used because gtest's ASSERT macros cannot appear in a
// function that returns a value.
DataPtr submitRecording(vq::RequestProcessor& processor, Journal& journal, int tag,
                        vq::RequestGate* gate = nullptr) {
    auto data = vq::RequestData<void>::create();
    EXPECT_TRUE(vq::submitRequest(processor, data, [&journal, tag] {
        journal.add(tag);
        return RequestHandlerResult();
    }, gate));
    return data;
}

TEST(RequestProcessor, PostBeforeStartIsRefusedAndNeverRuns) {
    vq::RequestProcessor processor;
    std::atomic<int> runs{0};
    auto data = vq::RequestData<void>::create();
    EXPECT_FALSE(vq::submitRequest(processor, data, [&] {
        ++runs;
        return RequestHandlerResult();
    }));
    // One reference is the test's own pointer; a second would mean the refused item was still kept
    // somewhere.
    EXPECT_EQ(1u, data->refCount());  // the dropped item let go of it
    ASSERT_TRUE(processor.startSingleThread("reqproc test"));
    processor.stop();
    EXPECT_EQ(0, runs.load());
    EXPECT_EQ(RequestDataBase::State_Init, data->state());
    EXPECT_FALSE(processor.isStarted());
}

// Mixes successes and failures on one worker: i % 3 == 1 fails, which gives 1, 4, 7 up to 199, so
// 67 of the 200 requests. A failing body must neither stop the worker nor disturb the order of
// those behind it.
TEST(RequestProcessor, OneThreadRunsInQueueOrderAndRecordsOutcomes) {
    vq::RequestProcessor processor;
    ASSERT_TRUE(processor.startSingleThread("API requests"));
    Journal journal;
    std::vector<DataPtr> all;
    for (int i = 0; i < 200; ++i) {
        if (i % 3 == 1) {
            auto data = vq::RequestData<void>::create();
            ASSERT_TRUE(vq::submitRequest(processor, data, [&journal, i] {
                journal.add(i);
                return RequestHandlerResult("failed " + std::to_string(i),
                                            vq::ErrorType_OperationFailed);
            }));
            all.push_back(data);
        } else {
            all.push_back(submitRecording(processor, journal, i));
        }
    }
    // With one worker taking requests in order, the end of the last one means that all 200 bodies
    // have written to the journal.
    ASSERT_TRUE(finished(all.back()));

    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i)
        expected[i] = i;
    EXPECT_EQ(expected, journal.entries());
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(finished(all[i]));
        if (i % 3 == 1) {
            EXPECT_EQ(RequestDataBase::State_Error, all[i]->state());
            EXPECT_EQ("failed " + std::to_string(i), all[i]->message);
            // Pins the number stored for ErrorType_OperationFailed, not just the fact that some
            // error was recorded.
            EXPECT_EQ(10u, all[i]->code);
        } else {
            EXPECT_EQ(RequestDataBase::State_Complete, all[i]->state());
            EXPECT_EQ("", all[i]->message);
        }
        // The finish time is stamped for failures as well as successes.
        EXPECT_NE(0u, all[i]->finishTime);
    }
    processor.stop();
}

TEST(RequestProcessor, WorkersCarryNameAndTheStartersLogContext) {
    vq::RequestProcessor processor;
    {
        // The context covers only the start and is gone before the request is posted. The body can
        // therefore see this text only if the worker took it over from the starting thread when
        // the pool was started.
        w4::ScopedLogContext context("[7] alice [127.0.0.1] ");
        ASSERT_TRUE(processor.startSingleThread("recv lifetime"));
    }
    // Plain strings written by the worker; the test thread reads them only after the request has
    // finished.
    std::string name, context;
    auto data = vq::RequestData<void>::create();
    ASSERT_TRUE(vq::submitRequest(processor, data, [&] {
        name = w4::currentThreadName();
        context = w4::threadLogContext();
        return RequestHandlerResult();
    }));
    ASSERT_TRUE(finished(data));
    EXPECT_EQ("recv lifetime", name);
    EXPECT_EQ("[7] alice [127.0.0.1] ", context);
    processor.stop();
}

TEST(RequestProcessor, SeveralThreadsRunBodiesInParallel) {
    constexpr int kThreads = 4;
    vq::RequestProcessor processor;
    ASSERT_TRUE(processor.start(kThreads, "recv proc"));

    // Every body waits until all of them are inside at once: only parallel workers get there.
    std::mutex mutex;
    std::condition_variable cond;
    int inside = 0;
    std::vector<DataPtr> all;
    for (int i = 0; i < kThreads; ++i) {
        auto data = vq::RequestData<void>::create();
        ASSERT_TRUE(vq::submitRequest(processor, data, [&]() -> RequestHandlerResult {
            // The wait gives up the mutex, which lets the next worker in to raise `inside`. With
            // fewer than four workers the count would stop short of 4, the wait would time out
            // after 60 seconds, and the request would end in State_Error with "not parallel".
            std::unique_lock<std::mutex> lock(mutex);
            ++inside;
            cond.notify_all();
            if (!cond.wait_for(lock, std::chrono::seconds(60), [&] { return inside == kThreads; }))
                return RequestHandlerResult("not parallel", vq::ErrorType_OperationFailed);
            return RequestHandlerResult();
        }));
        all.push_back(data);
    }
    for (auto& data : all) {
        ASSERT_TRUE(finished(data));
        EXPECT_EQ(RequestDataBase::State_Complete, data->state()) << data->message;
    }
    // The bodies use mutex, cond and inside by reference, and these locals are destroyed before
    // the processor, so the workers are stopped first.
    processor.stop();
}

// The impersonation-reset hook: run once by each worker of a processor that clears
// impersonation, on that worker and before its first body; never by other processors.
thread_local bool tHookRan = false;
// The two records complement each other: this one counts runs over all threads, while the
// thread-local flag tells a body whether the hook ran on its own worker.
std::atomic<int> sHookRuns{0};
void noteHook() {
    tHookRan = true;
    ++sHookRuns;
}

TEST(RequestProcessor, ClearImpersonationRunsTheResetHookOnEachWorker) {
    constexpr int kThreads = 3;
    // The hook is static, shared by all processors in the process. It is set before any worker
    // starts and cleared at the end so that later tests do not run it.
    vq::RequestProcessor::setImpersonationResetHook(&noteHook);
    for (bool clear : {true, false}) {
        SCOPED_TRACE(clear ? "clearing" : "not clearing");
        // Only the shared counter needs resetting between the passes. The thread-local flag starts
        // out false on the new workers of the second processor.
        sHookRuns = 0;
        vq::RequestProcessor processor(clear);
        ASSERT_TRUE(processor.start(kThreads, "hooked"));
        // Each body holds its worker until all are inside: one body per worker.
        std::mutex mutex;
        std::condition_variable cond;
        int inside = 0;
        std::atomic<int> sawHook{0};
        std::vector<DataPtr> all;
        for (int i = 0; i < kThreads; ++i) {
            auto data = vq::RequestData<void>::create();
            ASSERT_TRUE(vq::submitRequest(processor, data, [&]() -> RequestHandlerResult {
                // Adds 1 if the hook had already run on this worker when the body began, otherwise
                // 0. Three workers give 3 in the clearing pass and 0 in the other.
                sawHook += tHookRan;
                std::unique_lock<std::mutex> lock(mutex);
                ++inside;
                cond.notify_all();
                cond.wait_for(lock, std::chrono::seconds(60), [&] { return inside == kThreads; });
                return RequestHandlerResult();
            }));
            all.push_back(data);
        }
        for (auto& data : all)
            ASSERT_TRUE(finished(data));
        processor.stop();
        EXPECT_EQ(sawHook.load(), clear ? kThreads : 0);
        EXPECT_EQ(sHookRuns.load(), clear ? kThreads : 0);
    }
    // The test thread started and stopped both processors, yet the hook must not have run on it.
    EXPECT_FALSE(tHookRan);
    vq::RequestProcessor::setImpersonationResetHook(nullptr);
}

// Stop with every worker busy and more work queued: the running bodies finish, nothing queued
// runs, and the dropped requests keep State_Init with no reference left behind.
class StopDropsQueuedWork : public ::testing::TestWithParam<u32> {};

TEST_P(StopDropsQueuedWork, QueuedBodiesNeverRun) {
    const u32 threads = GetParam();
    vq::RequestProcessor processor;
    ASSERT_TRUE(processor.start(threads, "stop test"));

    std::atomic<u32> started{0};
    Signal release;
    std::vector<DataPtr> running;
    for (u32 i = 0; i < threads; ++i) {
        auto data = vq::RequestData<void>::create();
        ASSERT_TRUE(vq::submitRequest(processor, data, [&] {
            ++started;
            release.wait();
            return RequestHandlerResult();
        }));
        running.push_back(data);
    }
    // All workers must be held inside a body before more is posted; a free worker would take a
    // request meant to stay queued.
    ASSERT_TRUE(eventually([&] { return started.load() == threads; }));

    std::atomic<int> queuedRuns{0};
    std::vector<DataPtr> queued;
    // Posts one more request and tells whether it was accepted. Accepted ones are kept for the
    // checks below, including those that slip in while the test is polling for the stop to begin;
    // a refused one is not kept.
    auto queueOne = [&] {
        auto data = vq::RequestData<void>::create();
        bool ok = vq::submitRequest(processor, data, [&] {
            ++queuedRuns;
            return RequestHandlerResult();
        });
        if (ok)
            queued.push_back(data);
        return ok;
    };
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(queueOne());

    // stop() waits for the running bodies, and these wait for `release`, so it runs on its own
    // thread while this one goes on to set the signal.
    std::thread stopper([&] { processor.stop(); });
    // Once the stop has begun, posts are refused.
    ASSERT_TRUE(eventually([&] { return !queueOne(); }));
    // Released only once a post has been refused. Any earlier, the workers could finish their
    // bodies and legitimately start on the queued ones.
    release.set();
    stopper.join();

    EXPECT_FALSE(processor.isStarted());
    EXPECT_EQ(0, queuedRuns.load());
    for (auto& data : running)
        EXPECT_EQ(RequestDataBase::State_Complete, data->state());
    // Each dropped request is left with the reference held by this vector, and its state shows
    // that no worker picked it up.
    for (auto& data : queued) {
        EXPECT_EQ(RequestDataBase::State_Init, data->state());
        EXPECT_EQ(1u, data->refCount());
    }

    // The processor can be started again and works as before.
    ASSERT_TRUE(processor.start(threads, "stop test"));
    Journal journal;
    auto after = submitRecording(processor, journal, 1);
    ASSERT_TRUE(finished(after));
    EXPECT_EQ(std::vector<int>{1}, journal.entries());
    processor.stop();
}

// One worker and several: with three, stop() has to wait for three running bodies while the queue
// is being dropped.
INSTANTIATE_TEST_SUITE_P(ThreadCounts, StopDropsQueuedWork, ::testing::Values(1u, 3u));

TEST(RequestProcessor, DestructorStopsARunningPool) {
    std::atomic<int> runs{0};
    auto data = vq::RequestData<void>::create();
    {
        // The scope ends without a call to stop(), so the destructor has to do it. `data` and
        // `runs` are declared outside to outlive the pool and be checked afterwards.
        vq::RequestProcessor processor;
        ASSERT_TRUE(processor.start(2, "dtor test"));
        ASSERT_TRUE(vq::submitRequest(processor, data, [&] {
            ++runs;
            return RequestHandlerResult();
        }));
        ASSERT_TRUE(finished(data));
    }
    EXPECT_EQ(1, runs.load());
    EXPECT_EQ(1u, data->refCount());
}

// Work posted after a marker on a one-thread processor runs after it; so once the marker has
// finished, anything that was queued before it has run too.
void drain(vq::RequestProcessor& processor) {
    Journal ignored;
    // Posted without a gate, so the marker goes into the queue and runs even while other requests
    // are parked.
    auto marker = submitRecording(processor, ignored, 0);
    ASSERT_TRUE(finished(marker));
}

TEST(RequestGate, HeldTwiceQueuesOnSecondReleaseInPostingOrder) {
    vq::RequestProcessor processor;
    ASSERT_TRUE(processor.startSingleThread("S3 comm"));
    // Two holds, so two releases are needed before the parked requests may run.
    auto gate = vq::RequestGate::create(2);
    Journal journal;
    std::vector<DataPtr> parked;
    for (int i = 1; i <= 3; ++i)
        parked.push_back(submitRecording(processor, journal, i, gate.get()));

    drain(processor);
    EXPECT_TRUE(journal.entries().empty());

    EXPECT_TRUE(processor.releaseGate(gate.get()));  // 2 -> 1: still parked
    drain(processor);
    EXPECT_TRUE(journal.entries().empty());
    for (auto& data : parked)
        EXPECT_EQ(RequestDataBase::State_Init, data->state());

    EXPECT_TRUE(processor.releaseGate(gate.get()));  // 1 -> 0: queued in posting order
    ASSERT_TRUE(finished(parked.back()));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), journal.entries());

    EXPECT_FALSE(processor.releaseGate(gate.get()));  // no longer held
    // An open gate passes posts straight through.
    auto direct = submitRecording(processor, journal, 4, gate.get());
    ASSERT_TRUE(finished(direct));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), journal.entries());
    processor.stop();
}

TEST(RequestGate, CancelDropsParkedRequests) {
    vq::RequestProcessor processor;
    ASSERT_TRUE(processor.startSingleThread("S3 comm"));
    // Three holds and no release: cancelling drops the parked requests however many holds are
    // left.
    auto gate = vq::RequestGate::create(3);
    Journal journal;
    auto first = submitRecording(processor, journal, 1, gate.get());
    auto second = submitRecording(processor, journal, 2, gate.get());
    // The test's pointer and the parked item hold one reference each. After the cancel just the
    // test's remains.
    EXPECT_EQ(2u, first->refCount());

    EXPECT_TRUE(processor.cancelGate(gate.get()));
    EXPECT_EQ(1u, first->refCount());
    EXPECT_EQ(1u, second->refCount());
    EXPECT_FALSE(processor.releaseGate(gate.get()));
    drain(processor);
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_EQ(RequestDataBase::State_Init, first->state());

    EXPECT_FALSE(processor.releaseGate(nullptr));
    EXPECT_FALSE(processor.cancelGate(nullptr));
    processor.stop();
}

// Polled mode, as the engines run it from their own loops.
class RequestProcessorPolled : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(queue.createEvent()); }

    // Puts the item straight into the queue, with no processor or worker involved. The body runs
    // inside runPending() on the test thread, so results can be checked as soon as that call
    // returns.
    DataPtr push(std::function<RequestHandlerResult()> body) {
        auto data = vq::RequestData<void>::create();
        queue.push(vq::QueuedRequest(data, std::move(body)));
        return data;
    }
    DataPtr pushRecording(int tag) {
        return push([this, tag] {
            journal.add(tag);
            return RequestHandlerResult();
        });
    }

    w4::MessageQueue<vq::QueuedRequest> queue;
    Journal journal;
};

TEST_F(RequestProcessorPolled, RunsEverythingQueuedWithoutWaiting) {
    // The return values seen in these tests: 1 for an empty queue or a round whose one request
    // failed or asked for a retry, 0 when the requests succeeded, 2 when the stop sentinel was
    // met.
    EXPECT_EQ(1, vq::RequestProcessor::runPending(queue, nullptr));  // nothing queued
    pushRecording(1);
    auto last = pushRecording(2);
    EXPECT_TRUE(queue.event()->isSet());
    EXPECT_EQ(0, vq::RequestProcessor::runPending(queue, nullptr));
    EXPECT_FALSE(queue.event()->isSet());
    EXPECT_EQ((std::vector<int>{1, 2}), journal.entries());
    EXPECT_EQ(RequestDataBase::State_Complete, last->state());

    auto failed = push([] { return RequestHandlerResult("nope", vq::ErrorType_InvalidParameter); });
    EXPECT_EQ(1, vq::RequestProcessor::runPending(queue, nullptr));
    EXPECT_EQ(RequestDataBase::State_Error, failed->state());
    EXPECT_EQ("nope", failed->message);
    EXPECT_EQ(3u, failed->code);
}

// Fails asking for a retry until it has been called `failures` times.
std::function<RequestHandlerResult()> flaky(Journal& journal, int tag, int failures) {
    // The counter is shared because std::function may be copied: all copies count the same calls.
    // With failures = 1, the first call compares 0 < 1 and asks for a retry, the second compares 1
    // < 1 and succeeds. Each call is journalled, failed ones included.
    auto calls = std::make_shared<int>(0);
    return [&journal, tag, failures, calls] {
        journal.add(tag);
        if ((*calls)++ < failures) {
            RequestHandlerResult r("not yet", vq::ErrorType_ResourceUnavailable);
            r.retry = true;
            return r;
        }
        return RequestHandlerResult();
    };
}

TEST_F(RequestProcessorPolled, RetryListRunsFailedRequestFirstOnNextRound) {
    std::list<vq::QueuedRequest> retry;
    auto flakyData = push(flaky(journal, 1, 1));
    EXPECT_EQ(1, vq::RequestProcessor::runPending(queue, &retry));
    EXPECT_EQ(1u, retry.size());
    // A request waiting for its retry has no outcome yet: it stays pending, and neither the
    // message "not yet" nor a finish time is recorded.
    EXPECT_EQ(RequestDataBase::State_Pending, flakyData->state());
    EXPECT_EQ("", flakyData->message);
    EXPECT_EQ(0u, flakyData->finishTime);

    // Queued while the flaky request sits in the retry list. The journal 1, 1, 2 shows that the
    // list is served before the queue.
    auto fresh = pushRecording(2);
    EXPECT_EQ(0, vq::RequestProcessor::runPending(queue, &retry));
    EXPECT_TRUE(retry.empty());
    EXPECT_EQ((std::vector<int>{1, 1, 2}), journal.entries());
    EXPECT_EQ(RequestDataBase::State_Complete, flakyData->state());
    EXPECT_EQ(RequestDataBase::State_Complete, fresh->state());
    EXPECT_EQ(1u, flakyData->refCount());
}

TEST_F(RequestProcessorPolled, RetryFlagIsIgnoredWithoutRetryList) {
    auto data = push(flaky(journal, 1, 1));
    EXPECT_EQ(1, vq::RequestProcessor::runPending(queue, nullptr));
    EXPECT_EQ(RequestDataBase::State_Error, data->state());
    EXPECT_EQ("not yet", data->message);
    EXPECT_EQ(9u, data->code);
}

// A second call of this body would succeed, so the error state and the single journal entry
// together show that a worker does not run it again.
TEST(RequestProcessor, ThreadModeRecordsRetryRequestAsError) {
    vq::RequestProcessor processor;
    ASSERT_TRUE(processor.startSingleThread("recv RPC"));
    Journal journal;
    auto data = vq::RequestData<void>::create();
    ASSERT_TRUE(vq::submitRequest(processor, data, flaky(journal, 1, 1)));
    ASSERT_TRUE(finished(data));
    EXPECT_EQ(RequestDataBase::State_Error, data->state());
    EXPECT_EQ("not yet", data->message);
    EXPECT_EQ(std::vector<int>{1}, journal.entries());
    processor.stop();
}

TEST_F(RequestProcessorPolled, StopSentinelEndsTheRound) {
    auto before = pushRecording(1);
    queue.push(vq::QueuedRequest());  // the engine's stop sentinel
    // Pushed behind the sentinel: the round ends before reaching it, yet the queue is empty
    // afterwards. The request has been discarded unrun, leaving one reference, and will not turn
    // up in a later round.
    auto behind = pushRecording(2);
    EXPECT_EQ(2, vq::RequestProcessor::runPending(queue, nullptr));
    EXPECT_EQ(std::vector<int>{1}, journal.entries());
    EXPECT_EQ(RequestDataBase::State_Complete, before->state());
    EXPECT_EQ(RequestDataBase::State_Init, behind->state());
    EXPECT_EQ(1u, behind->refCount());
    EXPECT_TRUE(queue.empty());
}

// Fatal checks end the process; their text goes to standard error here so the death test can
// see it.
class RequestProcessorFatal : public ::testing::Test {
protected:
    // In the "threadsafe" style gtest runs the test program anew for the dying statement instead
    // of continuing in a plain fork, which matters where a statement starts threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RequestProcessorFatal, StartWithZeroThreads) {
    vq::RequestProcessor processor;
    EXPECT_DEATH(
        {
            w4::sLogConfig.logFile = stderr;
            (void)processor.start(0, "zero");  // dies
        },
        "threadCount > 0");
}

TEST_F(RequestProcessorFatal, StartTwice) {
    // The processor is built inside the dying statement, so its worker and the redirected log
    // exist in the child process alone.
    EXPECT_DEATH(
        {
            w4::sLogConfig.logFile = stderr;
            vq::RequestProcessor processor;
            // A first start that failed would let the second one live: the test fails then.
            (void)processor.startSingleThread("twice");
            (void)processor.startSingleThread("twice");  // dies
        },
        "!mThreadsStarted");
}

TEST_F(RequestProcessorFatal, SubmitRequestDataTwice) {
    // Setting the state to pending by hand stands for an earlier submission, with no need to race
    // a worker. The pattern is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            w4::sLogConfig.logFile = stderr;
            vq::RequestProcessor processor;
            (void)processor.startSingleThread("again");  // the check below comes first anyway
            auto data = vq::RequestData<void>::create();
            data->setState(RequestDataBase::State_Pending);
            (void)vq::submitRequest(processor, data, [] { return RequestHandlerResult(); });
        },
        "requestData->mState.load\\(boost::memory_order_relaxed\\) == "
        "RequestDataBase::State_Init");
}

} // namespace

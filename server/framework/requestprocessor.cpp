/*
 * Runs queued bodies and writes their outcome into their request data, on worker threads or from a
 * caller's own loop. post puts an item on the queue or into a held gate; workerLoop and runPending
 * take items off and hand them to execute, which sets the state, message and code. An item with
 * null request data travels through the same queue as a stop signal, so its position decides what
 * still runs. stop raises mStopping before it queues one such sentinel per thread, then joins the
 * threads and clears what is left.
 */
#include "server/framework/requestprocessor.h"

#include "arch/log.h"

namespace vq {

namespace {

// Shared by all processors of the process. A worker reads it once at its start, so a hook
// installed later does not reach workers already running.
std::atomic<RequestProcessor::ThreadStartHook> sImpersonationResetHook{nullptr};

// Fatal checks whose text names the condition as the code states it.
void fatalCheckFailed(const char* file, int line, const char* expr) {
    if (w4::logMessage(w4::LogLevel_Fatal, file, line, nullptr, expr, nullptr))
        w4::debugBreak();
}

} // namespace

void RequestProcessor::setImpersonationResetHook(ThreadStartHook hook) {
    sImpersonationResetHook.store(hook, std::memory_order_release);
}

RequestProcessor::RequestProcessor(bool clearImpersonation)
    : mClearImpersonation(clearImpersonation) {}

RequestProcessor::~RequestProcessor() {
    // The workers' lambdas hold `this`, so they must be joined before any member is destroyed.
    stop();
    if (mGateLock.isLocked())
        fatalCheckFailed(__FILE__, __LINE__, "State::Unlocked == mState");
}

bool RequestProcessor::start(u32 threadCount, const std::string& name) {
    QV_CHECK_FATAL(threadCount > 0);
    QV_CHECK_FATAL(!mThreadsStarted);
    // Refuses the same cases again with a plain false, should execution continue past the checks
    // above.
    if (threadCount == 0 || isStarted())
        return false;

    // Read on the calling thread and copied into each worker's lambda, so the workers log under
    // the starter's context. A null context becomes an empty string.
    const char* current = w4::threadLogContext();
    std::string context = current ? current : "";

    mThreads.clear();
    for (u32 i = 0; i < threadCount; ++i)
        mThreads.push_back(std::make_unique<w4::Thread>());
    mStopping.store(false, std::memory_order_release);
    // Must be set before a thread can fail to start: the stop() in the failure path returns at
    // once while this flag is false, and would leave the threads already running unjoined.
    mThreadsStarted.store(true, std::memory_order_release);

    for (u32 i = 0; i < threadCount; ++i) {
        bool ok = mThreads[i]->start(
            [this, context, threadCount, i] { return workerLoop(context, threadCount, i); }, name,
            w4::Thread::Joinable);
        if (!ok) {
            QV_LOG_ERROR("Failed to start request processor thread %s", name.c_str());
            // Works on a partly started pool. With 4 threads and a failure at i = 2, four
            // sentinels are queued, the two running workers take one each, and dropQueued removes
            // the spare two.
            stop();
            return false;
        }
    }
    return true;
}

void RequestProcessor::stop() {
    if (!isStarted())
        return;
    // Workers drop whatever they take from here on, up to their sentinel.
    mStopping.store(true, std::memory_order_release);

    // Default-built items have null request data, which makes each one a sentinel. One per thread
    // is enough because a worker returns at the first it meets.
    std::list<QueuedRequest> sentinels(mThreads.size());
    mQueue.pushAll(sentinels);
    for (auto& thread : mThreads) {
        // Only a worker could fail to join itself, and stop never runs on one.
        if (thread->isValid() && !thread->isDetached())
            (void)thread->join();
    }
    mThreads.clear();
    // A post that passed the mStopping test just before it was raised can land behind the
    // sentinels. Such items are discarded here instead of being run by a later start.
    dropQueued();

    mThreadsStarted.store(false, std::memory_order_release);
    mStopping.store(false, std::memory_order_release);
}

void RequestProcessor::dropQueued() {
    std::list<QueuedRequest> leftovers;
    mQueue.tryTakeAll(leftovers);
}

bool RequestProcessor::post(QueuedRequest&& item, RequestGate* gate) {
    if (!isStarted() || mStopping.load(std::memory_order_acquire))
        return false;
    if (gate) {
        // The count is tested and the item parked under one lock. Otherwise the last release could
        // fall between the two steps and leave the item parked in an open gate.
        w4::MutexLock lock(mGateLock);
        if (gate->mHoldCount > 0) {
            gate->mParked.push_back(std::move(item));
            return true;
        }
    }
    mQueue.push(std::move(item));
    return true;
}

bool RequestProcessor::post(const QueuedRequest& item, RequestGate* gate) {
    QueuedRequest copy(item);
    return post(std::move(copy), gate);
}

bool RequestProcessor::releaseGate(RequestGate* gate) {
    if (!gate)
        return false;
    w4::MutexLock lock(mGateLock);
    // A gate made with 2 holds stays closed after the first release and opens on the second; a
    // third finds 0 and returns false, which also keeps the unsigned count from wrapping.
    if (gate->mHoldCount == 0)
        return false;
    // Queued under the gate lock so that a post through the now open gate cannot overtake
    // the parked items.
    if (--gate->mHoldCount == 0)
        mQueue.pushAll(gate->mParked);
    return true;
}

bool RequestProcessor::cancelGate(RequestGate* gate) {
    if (!gate)
        return false;
    std::list<QueuedRequest> dropped;
    {
        w4::MutexLock lock(mGateLock);
        // Leaves the gate open: later posts through it go straight to the queue, and a later
        // releaseGate returns false.
        gate->mHoldCount = 0;
        dropped.splice(dropped.end(), gate->mParked);
    }
    // Destroyed outside the lock: their bodies' captures may post through gates again.
    return true;
}

bool RequestProcessor::execute(QueuedRequest& item, bool* retryOut) {
    if (retryOut)
        *retryOut = false;
    // Dereferenced without a test, so callers must filter out stop sentinels first.
    RequestDataBase& data = *item.requestData;
    data.setState(RequestDataBase::State_Pending);
    QV_CHECK_FATAL(item.handler);
    RequestHandlerResult result = item.handler();
    if (result.response.success) {
        data.setState(RequestDataBase::State_Complete);
        return true;
    }
    // A retry counts only if the caller passed retryOut. Workers pass null, so for them the same
    // failure is recorded as an error below.
    if (result.retry && retryOut) {
        *retryOut = true;
        return false;
    }
    // Plain writes, published to other threads by the release store in setState; they must stay
    // ahead of it.
    data.message = result.response.message;
    data.code = result.response.code;
    data.setState(RequestDataBase::State_Error);
    return false;
}

int RequestProcessor::workerLoop(const std::string& context, u32 threadCount, u32 /*index*/) {
    w4::ScopedLogContext logContext(context);
    if (mClearImpersonation) {
        ThreadStartHook hook = sImpersonationResetHook.load(std::memory_order_acquire);
        if (hook)
            hook();
    }

    std::list<QueuedRequest> items;
    for (;;) {
        // With several workers, one that took the whole backlog would also swallow the other
        // workers' sentinels and leave stop waiting in join.
        if (threadCount == 1)
            mQueue.waitAndTakeAll(items);
        else
            mQueue.waitAndTakeOne(items);
        while (!items.empty()) {
            QueuedRequest& item = items.front();
            if (item.isStopSentinel()) {
                items.clear();
                return 0;
            }
            // The outcome, failure included, is recorded in the item's request data.
            if (!mStopping.load(std::memory_order_acquire))
                (void)execute(item, nullptr);
            // Destroys the body and this queue item's reference to the request data, also for
            // items skipped because the processor is stopping.
            items.pop_front();
        }
    }
}

int RequestProcessor::runPending(w4::MessageQueue<QueuedRequest>& queue,
                                 std::list<QueuedRequest>* retryList) {
    std::list<QueuedRequest> local;
    // Earlier retries go ahead of new work. The splice also empties retryList, so an item put back
    // below waits for the next call instead of running twice in this one.
    if (retryList)
        local.splice(local.end(), *retryList);
    queue.tryTakeAll(local);

    bool anySucceeded = false;
    while (!local.empty()) {
        QueuedRequest& item = local.front();
        if (item.isStopSentinel())
            return 2;  // the rest of `local` is dropped unrun
        if (retryList) {
            bool retry = false;
            if (execute(item, &retry)) {
                anySucceeded = true;
            } else if (retry) {
                // Moves the list node without copying or destroying the item. The continue is
                // needed because pop_front would now remove the next item, which has not run.
                retryList->splice(retryList->end(), local, local.begin());
                continue;
            }
        } else if (execute(item, nullptr)) {
            anySucceeded = true;
        }
        local.pop_front();
    }
    // 1 covers an empty round as well as one in which every body failed or asked for a retry.
    return anySucceeded ? 0 : 1;
}

bool submitRequest(RequestProcessor& processor, const boost::intrusive_ptr<RequestDataBase>& data,
                   std::function<RequestHandlerResult()> body, RequestGate* gate) {
    // A null pointer here would be taken for a stop sentinel.
    if (!data || data->mState.load(std::memory_order_relaxed) != RequestDataBase::State_Init) {
        fatalCheckFailed(__FILE__, __LINE__,
                         "requestData->mState.load(boost::memory_order_relaxed) == "
                         "RequestDataBase::State_Init");
        return false;
    }
    // A refused post destroys the body but leaves the data in State_Init, so the same data can be
    // submitted again later.
    return processor.post(QueuedRequest(data, std::move(body)), gate);
}

} // namespace vq

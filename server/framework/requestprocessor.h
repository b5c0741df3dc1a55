// Request processors: run queued request bodies and record their outcome in their request data.
//
// Thread mode: a RequestProcessor owns a pool of named workers that wait on its queue. With one
// worker every queued body runs in queue order (the worker takes the whole backlog at once);
// with several, each worker takes one body at a time and bodies run in parallel.
//
// Polled mode: an engine that owns a plain w4::MessageQueue<QueuedRequest> (sender, receiver)
// calls RequestProcessor::runPending from its own loop; it makes the queue's event so that its
// socket wait wakes when work is pushed.
//
// Stopping drops queued work: once stop() begins, no body that has not started runs; the
// bodies already running finish, and their request data is written as usual. Dropped items keep
// State_Init.
//
// Threads: start() and stop() belong to the owner's thread (never a worker of the same
// processor: stop joins them). post(), submitRequest(), releaseGate() and cancelGate() may be
// called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "arch/messagequeue.h"
#include "arch/thread.h"
#include "arch/types.h"
#include "server/framework/request.h"

namespace vq {

class RequestProcessor;

// Parks requests posted through it while it is held; the last release queues them in posting
// order, a cancel drops them. Made with its initial hold count by the code that posts through
// it and shared through an intrusive pointer. Its count and list are guarded by the gate lock of
// the processor it is used with, so one gate belongs to one processor.
class RequestGate {
public:
    static boost::intrusive_ptr<RequestGate> create(u32 holdCount) {
        return boost::intrusive_ptr<RequestGate>(new RequestGate(holdCount));
    }
    RequestGate(const RequestGate&) = delete;
    RequestGate& operator=(const RequestGate&) = delete;
    ~RequestGate() = default;

private:
    friend class RequestProcessor;
    explicit RequestGate(u32 holdCount) : mHoldCount(holdCount) {}

    friend void intrusive_ptr_add_ref(RequestGate* g) {
        g->mRefCount.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(RequestGate* g) {
        if (g->mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete g;
    }

    std::atomic<u32> mRefCount{0};
    u32 mHoldCount;
    std::list<QueuedRequest> mParked;  // in posting order
};

class RequestProcessor {
public:
    // clearImpersonation: each worker marks itself as a thread that may impersonate when it
    // starts (see setImpersonationResetHook).
    explicit RequestProcessor(bool clearImpersonation = false);
    ~RequestProcessor();
    RequestProcessor(const RequestProcessor&) = delete;
    RequestProcessor& operator=(const RequestProcessor&) = delete;

    void setClearImpersonation(bool on) { mClearImpersonation = on; }  // before start()

    // Starts threadCount workers, all named `name`. threadCount 0 and a second start without
    // stop are fatal checks. False (and stopped again) when a thread cannot start.
    [[nodiscard]] bool start(u32 threadCount, const std::string& name);
    [[nodiscard]] bool startSingleThread(const std::string& name) { return start(1, name); }
    // Drops every queued body, lets running bodies finish and joins the workers. Nothing when
    // not started.
    void stop();
    bool isStarted() const { return mThreadsStarted.load(std::memory_order_acquire); }

    // Queues an item, or parks it in a held gate. False, dropping the item, when the processor
    // is not started or is stopping.
    [[nodiscard]] bool post(QueuedRequest&& item, RequestGate* gate = nullptr);
    [[nodiscard]] bool post(const QueuedRequest& item, RequestGate* gate = nullptr);

    // Drops one hold; the last one queues the parked items in posting order. True when the
    // gate was held (false for a null gate).
    [[nodiscard]] bool releaseGate(RequestGate* gate);
    // Clears every hold and destroys the parked items without running them. False only for a
    // null gate.
    [[nodiscard]] bool cancelGate(RequestGate* gate);

    // Runs one item and records its outcome. With retryOut, a failure that asks for a retry is
    // not recorded: *retryOut is set and the request data stays pending. True on success.
    [[nodiscard]] static bool execute(QueuedRequest& item, bool* retryOut);

    // Polled mode: runs the retry list's items, then everything queued now, without waiting.
    // Returns 2 when a stop sentinel was met (the items behind it are dropped), 0 when at least
    // one body succeeded, else 1. Items failing with retry set go back to retryList, when given.
    [[nodiscard]] static int runPending(w4::MessageQueue<QueuedRequest>& queue,
                                        std::list<QueuedRequest>* retryList);

    w4::MessageQueue<QueuedRequest>& queue() { return mQueue; }

    // Impersonation seam: the function that workers of processors with clearImpersonation call
    // once at their start to become threads that may impersonate. Installed process-wide by the
    // users layer; none means nothing is done.
    using ThreadStartHook = void (*)();
    static void setImpersonationResetHook(ThreadStartHook hook);

private:
    int workerLoop(const std::string& context, u32 threadCount, u32 index);
    void dropQueued();

    w4::MessageQueue<QueuedRequest> mQueue;
    std::vector<std::unique_ptr<w4::Thread>> mThreads;
    bool mClearImpersonation;
    std::atomic<bool> mThreadsStarted{false};
    std::atomic<bool> mStopping{false};
    w4::Mutex mGateLock;  // guards every gate's hold count and parked list
};

// Queues `body` for `data`, which must still be in State_Init (a fatal check: request data is
// queued once). Returns post's result.
[[nodiscard]] bool submitRequest(RequestProcessor& processor,
                                 const boost::intrusive_ptr<RequestDataBase>& data,
                                 std::function<RequestHandlerResult()> body,
                                 RequestGate* gate = nullptr);

} // namespace vq

// Request data: the shared record of one piece of work that runs later on another thread.
//
// The code that wants work done creates a RequestData, queues it with a body (submitRequest,
// requestprocessor.h) and keeps its own reference; the worker that runs the body records the
// outcome here; API threads read it through the request store. Lifetime is an intrusive
// reference count: the object deletes itself when the last boost::intrusive_ptr lets go.
//
// Threads: the state is written by the worker and may be read from any thread without a lock.
// message, code and finishTime are written before the final state is stored (release) and are
// only to be read after a final state has been seen (state(), acquire). The value of a
// RequestData<T> is written only by the body and read only after State_Complete.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include <boost/intrusive_ptr.hpp>

#include "arch/types.h"
#include "server/framework/response.h"

namespace vq {

class RequestDataBase {
public:
    enum State : u32 {
        State_Init = 0,
        State_Pending = 1,
        State_Complete = 2,
        State_Error = 3,
    };

    RequestDataBase() = default;
    RequestDataBase(const RequestDataBase&) = delete;
    RequestDataBase& operator=(const RequestDataBase&) = delete;
    virtual ~RequestDataBase() = default;

    // Final states record the monotonic time first, so finishTime is valid once they show.
    void setState(State state);
    State state() const { return static_cast<State>(mState.load(std::memory_order_acquire)); }
    bool isFinished() const;
    // "init", "pending", "complete" or "error" ("" for anything else).
    static const char* stateName(u32 state);

    u32 refCount() const { return mRefCount.load(std::memory_order_relaxed); }

    std::string message;  // failure text
    u32 code = 0;         // failure status code
    std::atomic<u32> mState{State_Init};
    u64 finishTime = 0;   // monotonic microseconds at the final transition

private:
    friend void intrusive_ptr_add_ref(const RequestDataBase* p) {
        p->mRefCount.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(const RequestDataBase* p) {
        if (p->mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete p;
    }

    mutable std::atomic<u32> mRefCount{0};
};

// Request data with a result value, default-built at creation.
template <typename T>
class RequestData : public RequestDataBase {
public:
    static boost::intrusive_ptr<RequestData> create() {
        return boost::intrusive_ptr<RequestData>(new RequestData());
    }
    ~RequestData() override = default;

    T value{};

protected:
    RequestData() = default;
};

// Request data of a body without a result value.
template <>
class RequestData<void> : public RequestDataBase {
public:
    static boost::intrusive_ptr<RequestData> create() {
        return boost::intrusive_ptr<RequestData>(new RequestData());
    }
    ~RequestData() override = default;

protected:
    RequestData() = default;
};

// What an engine's asynchronous method returns: whether the work was accepted, and the request
// data that receives the result once the engine's thread has run it.
template <typename T>
class [[nodiscard]] AsyncResponse : public Response {
public:
    AsyncResponse() = default;
    AsyncResponse(const std::string& message, u32 code) : Response(message, code) {}
    explicit AsyncResponse(boost::intrusive_ptr<RequestData<T>> data)
        : requestData(std::move(data)) {}
    AsyncResponse(const AsyncResponse&) = default;
    AsyncResponse(AsyncResponse&&) = default;
    AsyncResponse& operator=(const AsyncResponse&) = default;
    AsyncResponse& operator=(AsyncResponse&&) = default;
    ~AsyncResponse() override = default;  // the request data goes before the message

    boost::intrusive_ptr<RequestData<T>> requestData;
};

// What every queued body returns. retry asks a polling owner with a retry list to run the same
// request again on its next round; everywhere else a failure is recorded as it stands.
class [[nodiscard]] RequestHandlerResult {
public:
    RequestHandlerResult() = default;
    RequestHandlerResult(const std::string& message, u32 code) : response(message, code) {}
    RequestHandlerResult(const Response& r) : response(r) {}

    Response response;
    bool retry = false;
};

// One item of a request queue. An item without request data is a stop sentinel.
struct QueuedRequest {
    QueuedRequest() = default;
    QueuedRequest(boost::intrusive_ptr<RequestDataBase> data,
                  std::function<RequestHandlerResult()> body)
        : handler(std::move(body)), requestData(std::move(data)) {}

    bool isStopSentinel() const { return !requestData; }

    // Declared in this order so that destruction releases the request data first.
    std::function<RequestHandlerResult()> handler;
    boost::intrusive_ptr<RequestDataBase> requestData;
};

} // namespace vq

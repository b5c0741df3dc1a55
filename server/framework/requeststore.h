// The request store of one API connection: the asynchronous requests the connection issued,
// by id, with the functions that write their status and result as JSON.
//
// An asynchronous API method queues its body on the connection's "API requests" processor
// (submitRequest), registers the request data here and answers with the id; the client later
// reads the status or the result by that id. Ids start at 0 and are never reused within a
// store; an id of another connection is unknown here. A finished request is forgotten once
// more than 30 s have passed since its last status or result read (or since it finished, when
// never read); the purge runs every 5 s as a body on the connection's own processor, in order
// with the connection's other bodies. Queued or running requests are never forgotten.
//
// Ownership: made and destroyed with the connection's data, after the processor is stopped.
// Threads: add, the reads and the purge may be called from any thread; the writers run outside
// the store's lock on a copy of the entry, so an entry erased meanwhile stays alive for them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "arch/alarm.h"
#include "arch/jsonwriter.h"
#include "arch/thread.h"
#include "arch/types.h"
#include "server/framework/request.h"
#include "server/framework/response.h"

namespace vq {

class RequestProcessor;

class RequestStore {
public:
    using JsonWriterFn = std::function<void(w4::json::Writer&)>;

    static constexpr u32 PURGE_INTERVAL_MS = 5000;
    static constexpr u64 RETENTION_MICROS = 30000000;  // exactly 30 s is still kept

    struct Entry {
        u64 id = 0;
        bool accessed = false;  // a status or result was read
        u64 lastAccess = 0;     // monotonic microseconds of that read
        JsonWriterFn statusWriter;
        JsonWriterFn resultWriter;
        boost::intrusive_ptr<RequestDataBase> requestData;
    };

    // What a result read found.
    enum FetchState : u32 {
        Fetch_Finished = 0,    // the result was written
        Fetch_Processing = 1,  // still queued or running
        Fetch_Failed = 2,      // the request's own message and code
        Fetch_UnknownId = 3,
    };
    struct FetchStatus {
        u32 status = Fetch_UnknownId;
        std::string message;
        u32 code = ErrorType_RequestNotFound;
    };

    // processor: where the purge runs; null disables the purge.
    explicit RequestStore(RequestProcessor* processor);
    ~RequestStore();
    RequestStore(const RequestStore&) = delete;
    RequestStore& operator=(const RequestStore&) = delete;

    // Registers request data (already submitted) with its writers; returns its id.
    u64 add(const boost::intrusive_ptr<RequestDataBase>& data, JsonWriterFn statusWriter,
            JsonWriterFn resultWriter);

    // "getRequestStatus": writes the status object to `out`. Fails with code 5 for an unknown
    // or expired id.
    Response fetchStatus(u64 id, w4::json::Writer& out);
    // "getRequestResult": writes the result to `out` when the request is complete.
    [[nodiscard]] FetchStatus fetchResult(u64 id, w4::json::Writer& out);

    // The purge alarm's callback: queues purgeExpired on the processor.
    void schedulePurge();
    // Drops finished requests whose reference time lies more than 30 s back.
    void purgeExpired();

    // The repeating 5 s purge alarm on the process's alarm manager. Started once by the owner;
    // stopped by the owner before it stops the processor (and by the destructor at the latest).
    void startPurgeAlarm();
    void stopPurgeAlarm();

    size_t size();

    // The status object of the API: {"status": "init" | "pending" | "complete" | "error",
    // "processing": true while init or pending, "errorMessage": the request's message}.
    static void writeStatus(const RequestDataBase& data, w4::json::Writer& out);
    // A status writer for add() bound to the request data.
    static JsonWriterFn statusWriterFor(const boost::intrusive_ptr<RequestDataBase>& data);

private:
    [[nodiscard]] bool copyEntry(u64 id, Entry& copy);

    RequestProcessor* mProcessor;
    std::atomic<u64> mNextId{0};
    std::map<u64, Entry> mEntries;
    w4::Mutex mLock;  // guards mEntries
    u32 mPurgeAlarm = w4::INVALID_ALARM_ID;
};

} // namespace vq

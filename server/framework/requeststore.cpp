/*
 * Keeps request data and JSON writers under numeric ids and answers reads by id. fetchStatus and
 * fetchResult both go through copyEntry, which stamps the read time and copies the entry, so the
 * writers run with mLock released. That stamp also steers the purge: a repeating alarm queues
 * purgeExpired on the processor, and it removes finished entries whose last read or finish is too
 * old. mLock guards the map, not the request data, whose state is atomic.
 */
#include "server/framework/requeststore.h"

#include "arch/clock.h"
#include "arch/log.h"
#include "server/framework/requestprocessor.h"

namespace vq {

namespace {

const char* const kUnknownIdMessage =
    "No request with specified ID. The ID has expired, or has never been issued.";

} // namespace

RequestStore::RequestStore(RequestProcessor* processor) : mProcessor(processor) {}

RequestStore::~RequestStore() {
    // The alarm's callback captures `this`, so it is cancelled before the members go.
    stopPurgeAlarm();
    if (mLock.isLocked()) {
        if (w4::logMessage(w4::LogLevel_Fatal, __FILE__, __LINE__, nullptr,
                           "State::Unlocked == mState", nullptr))
            w4::debugBreak();
    }
}

u64 RequestStore::add(const boost::intrusive_ptr<RequestDataBase>& data, JsonWriterFn statusWriter,
                      JsonWriterFn resultWriter) {
    // Relaxed order is enough because the id only has to be unique. The entry is then filled
    // before locking, so the lock covers just the insertion.
    u64 id = mNextId.fetch_add(1, std::memory_order_relaxed);
    Entry entry;
    entry.id = id;
    entry.statusWriter = std::move(statusWriter);
    entry.resultWriter = std::move(resultWriter);
    entry.requestData = data;
    w4::MutexLock lock(mLock);
    mEntries.emplace(id, std::move(entry));
    return id;
}

bool RequestStore::copyEntry(u64 id, Entry& copy) {
    u64 now = w4::monotonicMicros();
    w4::MutexLock lock(mLock);
    auto it = mEntries.find(id);
    if (it == mEntries.end())
        return false;
    // Every successful lookup counts as a read, even while the request is pending. A finished
    // request polled every 10 s is therefore kept.
    it->second.accessed = true;
    it->second.lastAccess = now;
    copy = it->second;
    return true;
}

Response RequestStore::fetchStatus(u64 id, w4::json::Writer& out) {
    Entry entry;
    if (!copyEntry(id, entry))
        return Response(kUnknownIdMessage, ErrorType_RequestNotFound);
    // An entry with neither a status writer nor request data writes nothing and still succeeds.
    if (entry.statusWriter)
        entry.statusWriter(out);
    else if (entry.requestData)
        writeStatus(*entry.requestData, out);
    return Response();
}

RequestStore::FetchStatus RequestStore::fetchResult(u64 id, w4::json::Writer& out) {
    FetchStatus result;
    Entry entry;
    // An entry without request data is reported like a missing one; the default FetchStatus
    // already carries the unknown-id status and code.
    if (!copyEntry(id, entry) || !entry.requestData) {
        result.message = kUnknownIdMessage;
        return result;
    }
    // The acquire load in state() is what makes the message and code, or the value behind the
    // result writer, readable in the final cases.
    switch (entry.requestData->state()) {
    case RequestDataBase::State_Complete:
        result = {Fetch_Finished, std::string(), ErrorType_Success};
        if (entry.resultWriter)
            entry.resultWriter(out);
        break;
    case RequestDataBase::State_Error:
        result = {Fetch_Failed, entry.requestData->message, entry.requestData->code};
        break;
    default:
        result = {Fetch_Processing, "Request is still being processed.", ErrorType_OperationFailed};
        break;
    }
    return result;
}

void RequestStore::schedulePurge() {
    if (!mProcessor)
        return;
    // Each round needs new request data, since submitRequest accepts only State_Init. The queued
    // item holds its own reference once this one is gone.
    auto data = RequestData<void>::create();
    // Refused only while the processor stops; the store goes with it.
    (void)submitRequest(*mProcessor, data, [this] {
        purgeExpired();
        return RequestHandlerResult();
    });
}

void RequestStore::purgeExpired() {
    u64 now = w4::monotonicMicros();
    // Entries leave the map under the lock but are destroyed after it: their writers and
    // request data may hold arbitrary captures.
    std::map<u64, Entry> expired;
    {
        w4::MutexLock lock(mLock);
        for (auto it = mEntries.begin(); it != mEntries.end();) {
            const RequestDataBase* data = it->second.requestData.get();
            bool erase = false;
            // Without request data there is no finish to wait for, so the entry goes at the first
            // purge.
            if (!data) {
                erase = true;
            } else if (data->isFinished()) {
                // With now at 50 s, a last read at 20 s gives exactly 30 s and is kept; a finish
                // at 19 s that was never read gives 31 s and is erased. Testing now > since first
                // keeps the unsigned difference from wrapping to a huge age.
                u64 since = it->second.accessed ? it->second.lastAccess : data->finishTime;
                // A read or a finish after `now` was taken is not in the past.
                erase = now > since && now - since > RETENTION_MICROS;
            }
            // extract moves the map node, so no Entry is copied or destroyed under the lock. The
            // it++ steps on before the node leaves the map.
            if (erase)
                expired.insert(mEntries.extract(it++));
            else
                ++it;
        }
    }
}

void RequestStore::startPurgeAlarm() {
    QV_CHECK(mPurgeAlarm == w4::INVALID_ALARM_ID);
    // A second alarm would overwrite the first one's id, and the first could no longer be
    // cancelled.
    if (mPurgeAlarm != w4::INVALID_ALARM_ID)
        return;
    mPurgeAlarm = w4::AlarmManager::schedule(PURGE_INTERVAL_MS, [this] { schedulePurge(); });
}

void RequestStore::stopPurgeAlarm() {
    if (mPurgeAlarm == w4::INVALID_ALARM_ID)
        return;
    // False only when the alarm manager has already shut down, which took the alarm with it.
    (void)w4::AlarmManager::cancel(mPurgeAlarm);
    // Makes a repeated call, such as the destructor's after the owner's, return at once, and lets
    // startPurgeAlarm run again.
    mPurgeAlarm = w4::INVALID_ALARM_ID;
}

size_t RequestStore::size() {
    w4::MutexLock lock(mLock);
    return mEntries.size();
}

void RequestStore::writeStatus(const RequestDataBase& data, w4::json::Writer& out) {
    // One load decides all three fields, so they agree even if the worker finishes meanwhile.
    RequestDataBase::State state = data.state();
    bool processing = state == RequestDataBase::State_Init || state == RequestDataBase::State_Pending;
    out << w4::json::StartObject;
    out << "status" << RequestDataBase::stateName(state);
    out << "processing" << processing;
    // The message is written by the worker before the final state; before that it is not ours
    // to read.
    out << "errorMessage" << (processing ? std::string() : data.message);
    out << w4::json::EndObject;
}

RequestStore::JsonWriterFn RequestStore::statusWriterFor(
    const boost::intrusive_ptr<RequestDataBase>& data) {
    // The lambda holds a counted reference, so the request data lives at least as long as the
    // writer or any copy of it.
    return [data](w4::json::Writer& out) { writeStatus(*data, out); };
}

} // namespace vq

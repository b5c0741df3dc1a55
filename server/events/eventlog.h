// vq::EventLog: the server's in-memory history of what happened (server start and stop,
// destinations, manifests and transfers created, deleted, suspended, resumed and updated),
// read by clients as JSON. Nothing of it is persisted.
//
// One instance per server process, EventLog::sEventLog, made and deleted by the server command
// on the main thread, which also starts and stops it. Producers on any thread build an
// EventRecord without any lock and post it; the "event log" thread moves posted records into
// the history, which keeps the newest kEventLogCapacity of them.
//
// Fields are stored packed, one heap block per record, so that a history of a million
// transfer updates stays small. Layout of that block, fields in the producer's order:
//
//   field   := tag:u16 value
//   tag     := type (bits 0-3, an EventFieldType) | keyId << 4 (bits 4-15)
//   value   := nothing              for None
//            | u8 (0 or 1)          for Bool
//            | i64 / u64 / double   for Int / UInt / Double (8 bytes each)
//            | length:u32 bytes     for String
//
// All integers are in host byte order and unaligned (the block never leaves the process).
// keyId names the key text in a process-wide table of interned key pointers.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "arch/messagequeue.h"
#include "arch/thread.h"
#include "arch/types.h"
#include "arch/winsid.h"
#include "server/net/id.h"

namespace w4::json {
class Writer;
}

namespace vq {

class User;
struct SenderTransferStatus;

enum EventFieldType : u8 {
    EventFieldType_None = 0,    // an unset value; left out of the JSON
    EventFieldType_Bool = 1,
    EventFieldType_Int = 2,     // signed 64-bit
    EventFieldType_UInt = 3,    // unsigned 64-bit
    EventFieldType_Double = 4,
    EventFieldType_String = 5,
};

// One field as a producer gives it. `key` points at a static text, the field's JSON key.
struct EventField {
    const char* key = nullptr;
    u8 type = EventFieldType_None;
    union Value {
        bool b;
        i64 i;
        u64 u;
        double d;
    } value{.u = 0};
    std::string text;  // the value of a String field

    static EventField none(const char* key);
    static EventField boolean(const char* key, bool v);
    static EventField integer(const char* key, i64 v);
    static EventField unsignedInteger(const char* key, u64 v);
    static EventField real(const char* key, double v);
    static EventField string(const char* key, std::string v);
};

// One field read back from a record; `text` points into the record.
struct EventFieldView {
    const char* key = nullptr;
    u8 type = EventFieldType_None;
    EventField::Value value{.u = 0};
    std::string_view text;
};

// One event: name, time stamp, packed fields and the user it happened for. Moved, never
// copied. Built on the producer's thread, then owned by the log.
class EventRecord {
public:
    // Collects fields into the packed block of one record (see the layout above).
    class Packer {
    public:
        // `bytes` is the room expected; the block grows when more is added.
        explicit Packer(size_t bytes = 0);
        void none(const char* key);
        void boolean(const char* key, bool v);
        void integer(const char* key, i64 v);
        void unsignedInteger(const char* key, u64 v);
        void real(const char* key, double v);
        void string(const char* key, std::string_view v);
        void add(const EventField& field);

        // Room taken by a field of this type (and string length) in the block.
        static size_t fieldSize(u8 type, size_t textLength = 0);

    private:
        friend class EventRecord;
        u8* grow(u8 type, const char* key, size_t valueBytes);

        std::unique_ptr<u8[]> mData;
        size_t mSize = 0;
        size_t mCapacity = 0;
        u32 mCount = 0;
    };

    // Copies the fields, then stamps the time and the actor (which may be null).
    EventRecord(const char* name, const boost::intrusive_ptr<User>& actor,
                std::initializer_list<EventField> fields);
    EventRecord(const char* name, const boost::intrusive_ptr<User>& actor, Packer&& fields);
    EventRecord(EventRecord&&) noexcept = default;
    EventRecord& operator=(EventRecord&&) noexcept = default;
    EventRecord(const EventRecord&) = delete;
    EventRecord& operator=(const EventRecord&) = delete;

    // timestamp := monotonic now - monotonic base + wall-clock base, so event times never go
    // backwards; with an actor, takes its SID (shared) and a copy of its token session.
    void stampTimeAndActor(const boost::intrusive_ptr<User>& actor);

    u64 timestamp() const { return mTimestamp; }
    const char* name() const { return mName; }
    bool hasActor() const { return mHasActor != 0; }
    const w4::WinSID& actorSid() const { return mActorSid; }
    // Empty without an actor and for users that did not log on with a token.
    const SharedTokenSessionId& actorSession() const;

    size_t fieldCount() const { return mFieldCount; }
    // Calls visit(const EventFieldView&) for every field in order.
    template <typename Visit>
    void forEachField(Visit&& visit) const {
        const u8* p = mFields.get();
        for (u32 i = 0; i < mFieldCount; ++i) {
            EventFieldView view;
            p = readField(p, &view);
            visit(view);
        }
    }
    // Heap bytes of the packed fields (what the record allocated for them).
    size_t packedBytes() const { return mFieldBytes; }

private:
    static const u8* readField(const u8* p, EventFieldView* out);

    u64 mTimestamp = 0;
    const char* mName = nullptr;
    std::unique_ptr<u8[]> mFields;
    u32 mFieldBytes = 0;
    u16 mFieldCount = 0;
    u8 mHasActor = 0;
    w4::WinSID mActorSid;
    std::unique_ptr<SharedTokenSessionId> mActorSession;  // null when empty
};

// Decides whether writeJson writes an event: (time stamp, event name, has actor, actor SID,
// actor token session). Called with the history locked: it must not post events.
using EventLogFilter =
    std::function<bool(u64 timestamp, const std::string& name, bool hasActor,
                       const w4::WinSID& actorSid, const SharedTokenSessionId& actorSession)>;

class EventLog {
public:
    static constexpr size_t kEventLogCapacity = 1048576;
    // Posted by stop() to wake the thread for its last batch; never written as JSON.
    static const char* const kNoOpEventName;

    // The process-wide event log; null outside the server's run.
    static EventLog* sEventLog;
    // The singleton; a missing one is a fatal check.
    static EventLog& instance();

    EventLog();
    // Stops the thread when it still runs, then drops queued records and the history.
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Owner's thread. False when already started or when the thread cannot be made ("Failed
    // to create event log thread." is logged); sets the clock base for event times.
    [[nodiscard]] bool start();
    // Owner's thread. False when the thread is not running; otherwise lets the thread take in
    // what was posted, ends and joins it.
    [[nodiscard]] bool stop();
    // From a successful start until stop has joined the thread; any thread may ask.
    bool isRunning() const { return mRunning.load(std::memory_order_acquire); }

    // Any thread. Queues the record (moved, one allocation); dropped when not running.
    void postEvent(EventRecord&& record);
    void postServerStarted();
    void postServerStopped();
    // "transferUpdated" with the 25 fields read from `status`, `user` as actor.
    void postTransferEvent(const std::string& transferId, const std::string& destinationId,
                           const SenderTransferStatus& status,
                           const boost::intrusive_ptr<User>& user);

    // Any thread. {"eventLog": [events oldest first]}: the events that `filter` lets through
    // (none when it is empty), at most `limit` of them (0 or negative: no limit), never the
    // no-op event. Holds the history lock for the whole walk.
    void writeJson(w4::json::Writer& writer, const EventLogFilter& filter, i32 limit);

private:
    int run();

    std::list<EventRecord> mHistory;  // oldest first
    w4::Mutex mHistoryLock;           // guards mHistory and mStopping
    w4::Thread mThread;
    u8 mStopping = 0;
    w4::MessageQueue<EventRecord> mQueue;
    std::atomic<bool> mRunning{false};
};

} // namespace vq

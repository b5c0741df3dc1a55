/*
 * Turns events into compact time-stamped records and keeps the newest of them for JSON output. A
 * producer packs the fields into one block on its own thread, with each key replaced by its slot
 * in a shared table, and queues the finished record. A single thread splices queued batches into
 * the history and trims the oldest; writeJson walks that history under the same lock and decodes
 * each block field by field. start sets the clock bases before it admits producers, and stop ends
 * the thread through a marker record in the queue. Packer, valueSize and readField must agree on
 * the byte layout.
 */
#include "server/events/eventlog.h"

#include <cstring>

#include "arch/clock.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "server/events/sendertransfer.h"
#include "server/users/user.h"

namespace vq {

namespace {

// Clock base of event times, set by EventLog::start.
std::atomic<u64> sWallBase{0};
// Subtracted from the monotonic clock when a record is stamped; it belongs with sWallBase, and the
// two are set one after the other.
std::atomic<u64> sMonotonicBase{0};

// Four bits for the type leave 12 of the 16 tag bits for the key, hence 4096 slots. The largest
// tag, slot 4095 with type bits 15, is 65535 and still fits a u16.
constexpr u32 kTypeBits = 4;
constexpr u32 kTypeMask = (1u << kTypeBits) - 1;
constexpr u32 kKeySlots = 1u << (16 - kTypeBits);

// Interned key pointers: a lock-free open-addressing table, so that a field names its key in
// 12 bits instead of a pointer. Keys are static texts, so the table only ever fills with the
// program's few dozen key literals; a slot once taken never changes.
std::atomic<const char*> sKeys[kKeySlots];

// Returns the slot that stands for this key pointer, claiming one on first use. Keys are compared
// by address, not by text, so equal texts at two addresses take two slots. Any thread may call it.
u16 internKey(const char* key) {
    u64 h = reinterpret_cast<uintptr_t>(key);
    h = (h >> 3) * 0x9E3779B97F4A7C15ull;
    // Takes 12 bits from the upper part of the product, where the multiplication has mixed in the
    // lower bits of the address.
    u32 slot = static_cast<u32>(h >> 40) & (kKeySlots - 1);
    for (u32 probe = 0; probe < kKeySlots; ++probe) {
        const char* present = sKeys[slot].load(std::memory_order_acquire);
        if (present == key)
            return static_cast<u16>(slot);
        // Slots are never emptied, so a null slot proves that the key is not further along the
        // probe path and may be placed here.
        if (present == nullptr) {
            const char* expected = nullptr;
            // A failed exchange leaves the winner's pointer in expected. If another thread has
            // just stored this same key, its slot serves both.
            if (sKeys[slot].compare_exchange_strong(expected, key, std::memory_order_acq_rel) ||
                expected == key)
                return static_cast<u16>(slot);
            continue;  // another key won the slot: look at it again
        }
        slot = (slot + 1) & (kKeySlots - 1);
    }
    QV_CHECK_FATAL_MSG(false, "event key table is full");
    return 0;
}

// Expects an id that internKey returned; that slot is already filled and keeps its key.
const char* keyText(u16 id) { return sKeys[id].load(std::memory_order_acquire); }

// Gives records without an actor a SID to start from; the static is built once, on first use, even
// when several threads ask together.
const w4::WinSID& emptySid() {
    static const w4::WinSID sid;
    return sid;
}

// actorSession returns a reference, so records that hold no session need an object that outlives
// them.
const SharedTokenSessionId& emptySession() {
    static const SharedTokenSessionId session;
    return session;
}

// Bytes of a value without its tag, as Packer writes them and readField steps over them. A String
// of 5 characters takes 4 + 5 = 9; textLength is ignored for the other types.
size_t valueSize(u8 type, size_t textLength) {
    switch (type) {
    case EventFieldType_None:
        return 0;
    case EventFieldType_Bool:
        return 1;
    case EventFieldType_Int:
    case EventFieldType_UInt:
    case EventFieldType_Double:
        return 8;
    case EventFieldType_String:
        return 4 + textLength;
    default:
        return 0;
    }
}

// Copies bytes because fields are not aligned: a Bool field takes 3 bytes, so a field after it can
// start at an odd offset. T must be trivially copyable.
template <typename T>
void put(u8* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

template <typename T>
T get(const u8* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

// Recognised by address in run and writeJson, so another event with the same text would not be
// taken for the marker.
const char* const EventLog::kNoOpEventName = "event log no op";
EventLog* EventLog::sEventLog = nullptr;

// ---- EventField -------------------------------------------------------------------------

EventField EventField::none(const char* key) {
    EventField f;
    f.key = key;
    return f;
}

// This and the factories below set the type together with the matching union member, since
// Packer::add reads only the member that the type names.
EventField EventField::boolean(const char* key, bool v) {
    EventField f;
    f.key = key;
    f.type = EventFieldType_Bool;
    f.value.u = 0;
    f.value.b = v;
    return f;
}

EventField EventField::integer(const char* key, i64 v) {
    EventField f;
    f.key = key;
    f.type = EventFieldType_Int;
    f.value.i = v;
    return f;
}

EventField EventField::unsignedInteger(const char* key, u64 v) {
    EventField f;
    f.key = key;
    f.type = EventFieldType_UInt;
    f.value.u = v;
    return f;
}

EventField EventField::real(const char* key, double v) {
    EventField f;
    f.key = key;
    f.type = EventFieldType_Double;
    f.value.d = v;
    return f;
}

// The text is moved into the field; the numeric value stays 0 and is not read for this type.
EventField EventField::string(const char* key, std::string v) {
    EventField f;
    f.key = key;
    f.type = EventFieldType_String;
    f.text = std::move(v);
    return f;
}

// ---- EventRecord::Packer ----------------------------------------------------------------

EventRecord::Packer::Packer(size_t bytes) {
    // With no bytes expected nothing is allocated, so events without fields, such as the no-op,
    // carry no heap block.
    if (bytes > 0) {
        mData.reset(new u8[bytes]);
        mCapacity = bytes;
    }
}

size_t EventRecord::Packer::fieldSize(u8 type, size_t textLength) {
    return sizeof(u16) + valueSize(type, textLength);
}

// Appends the tag and returns where the value goes. The caller must fill exactly valueBytes there
// before the next call, which may move the block.
u8* EventRecord::Packer::grow(u8 type, const char* key, size_t valueBytes) {
    // The record keeps its field count in a u16, so at most 65535 fields fit.
    QV_CHECK_FATAL(mCount < 0xFFFF);
    const size_t need = mSize + sizeof(u16) + valueBytes;
    // The record keeps its block size in a u32.
    QV_CHECK_FATAL(need <= 0xFFFFFFFFu);
    if (need > mCapacity) {
        // Doubling keeps repeated appends cheap, and need covers a field larger than that. With 11
        // bytes used of 16, an Int field needs 21 and the block becomes 32.
        size_t capacity = std::max(need, mCapacity * 2);
        std::unique_ptr<u8[]> data(new u8[capacity]);
        if (mSize > 0)
            std::memcpy(data.get(), mData.get(), mSize);
        mData = std::move(data);
        mCapacity = capacity;
    }
    u8* p = mData.get() + mSize;
    // The type goes in the low four bits and the key slot above them: an Int (2) with slot 5 gives
    // 2 + 5 * 16 = 82, which readField splits back into 2 and 5.
    put<u16>(p, static_cast<u16>(type | (internKey(key) << kTypeBits)));
    mSize = need;
    ++mCount;
    return p + sizeof(u16);
}

void EventRecord::Packer::none(const char* key) { grow(EventFieldType_None, key, 0); }

void EventRecord::Packer::boolean(const char* key, bool v) {
    *grow(EventFieldType_Bool, key, 1) = v ? 1 : 0;
}

void EventRecord::Packer::integer(const char* key, i64 v) {
    put<i64>(grow(EventFieldType_Int, key, 8), v);
}

void EventRecord::Packer::unsignedInteger(const char* key, u64 v) {
    put<u64>(grow(EventFieldType_UInt, key, 8), v);
}

void EventRecord::Packer::real(const char* key, double v) {
    put<double>(grow(EventFieldType_Double, key, 8), v);
}

void EventRecord::Packer::string(const char* key, std::string_view v) {
    // Keeps the length within its u32 prefix; grow then checks the total with prefix and tag
    // added.
    QV_CHECK_FATAL(v.size() <= 0xFFFFFFF0u);
    u8* p = grow(EventFieldType_String, key, 4 + v.size());
    put<u32>(p, static_cast<u32>(v.size()));
    // An empty view may have a null data pointer, which must not reach memcpy.
    if (!v.empty())
        std::memcpy(p + 4, v.data(), v.size());
}

void EventRecord::Packer::add(const EventField& field) {
    switch (field.type) {
    case EventFieldType_Bool:
        boolean(field.key, field.value.b);
        break;
    case EventFieldType_Int:
        integer(field.key, field.value.i);
        break;
    case EventFieldType_UInt:
        unsignedInteger(field.key, field.value.u);
        break;
    case EventFieldType_Double:
        real(field.key, field.value.d);
        break;
    case EventFieldType_String:
        string(field.key, field.text);
        break;
    default:
        // Unknown types are kept as unset values rather than misread later.
        none(field.key);
        break;
    }
}

// ---- EventRecord ------------------------------------------------------------------------

EventRecord::EventRecord(const char* name, const boost::intrusive_ptr<User>& actor,
                         std::initializer_list<EventField> fields)
    : EventRecord(name, actor, [&] {
          // Measures all fields first, so the packer allocates once at the exact size and the
          // record keeps no spare room in the history.
          size_t bytes = 0;
          for (const EventField& f : fields)
              bytes += Packer::fieldSize(f.type, f.text.size());
          Packer packer(bytes);
          for (const EventField& f : fields)
              packer.add(f);
          return packer;
      }()) {}

// Takes over the packer's block without copying it. The size recorded is the capacity, so an
// overestimate by the producer stays with the record.
EventRecord::EventRecord(const char* name, const boost::intrusive_ptr<User>& actor,
                         Packer&& fields)
    : mName(name),
      mFields(std::move(fields.mData)),
      mFieldBytes(static_cast<u32>(fields.mCapacity)),
      mFieldCount(static_cast<u16>(fields.mCount)),
      mActorSid(emptySid()) {
    // The packer has lost its block; with zero capacity a later add allocates a new one instead of
    // writing through a null pointer.
    fields.mSize = fields.mCapacity = 0;
    fields.mCount = 0;
    stampTimeAndActor(actor);
}

void EventRecord::stampTimeAndActor(const boost::intrusive_ptr<User>& actor) {
    // With a wall base of 1000000 and a monotonic base of 400, a record stamped at monotonic 900
    // gets 1000500. Changing the system's wall clock after start does not shift later stamps.
    mTimestamp = w4::monotonicMicros() - sMonotonicBase.load(std::memory_order_relaxed) +
                 sWallBase.load(std::memory_order_relaxed);
    // A null actor leaves the actor members as they are, which in a new record means no actor and
    // the empty SID.
    if (actor) {
        mHasActor = 1;
        mActorSid = actor->getSid();
        const SharedTokenSessionId& session = actor->getTokenSessionId();
        // The session is allocated only when one of its two parts is set, so other records pay for
        // a pointer alone. The reset matters when a record is stamped again for a different actor.
        if (!session.token.empty() || !session.session.empty())
            mActorSession = std::make_unique<SharedTokenSessionId>(session);
        else
            mActorSession.reset();
    }
}

const SharedTokenSessionId& EventRecord::actorSession() const {
    return mActorSession ? *mActorSession : emptySession();
}

// Decodes the field at p and returns the start of the next one. Nothing in the block marks its
// end; forEachField stops by the field count.
const u8* EventRecord::readField(const u8* p, EventFieldView* out) {
    const u16 tag = get<u16>(p);
    p += sizeof(u16);
    out->type = static_cast<u8>(tag & kTypeMask);
    out->key = keyText(static_cast<u16>(tag >> kTypeBits));
    out->value.u = 0;
    switch (out->type) {
    case EventFieldType_Bool:
        out->value.b = *p != 0;
        return p + 1;
    case EventFieldType_Int:
        out->value.i = get<i64>(p);
        return p + 8;
    case EventFieldType_UInt:
        out->value.u = get<u64>(p);
        return p + 8;
    case EventFieldType_Double:
        out->value.d = get<double>(p);
        return p + 8;
    case EventFieldType_String: {
        const u32 length = get<u32>(p);
        // The view points into the block and is valid only as long as the record keeps it.
        out->text = std::string_view(reinterpret_cast<const char*>(p + 4), length);
        return p + 4 + length;
    }
    // None has no value bytes, so p already stands at the next tag.
    default:
        return p;
    }
}

// ---- EventLog ---------------------------------------------------------------------------

EventLog& EventLog::instance() {
    QV_CHECK_FATAL(nullptr != sEventLog);
    return *sEventLog;
}

EventLog::EventLog() = default;

// False only when the thread is not running, which is what the destructor wants anyway.
EventLog::~EventLog() { (void)stop(); }

bool EventLog::start() {
    if (mThread.isValid())
        return false;
    // The bases are stored before mRunning is released as true, so a producer that sees the log
    // running also sees them, despite the relaxed order.
    sWallBase.store(w4::wallClockMicros(), std::memory_order_relaxed);
    sMonotonicBase.store(w4::monotonicMicros(), std::memory_order_relaxed);
    {
        // Clears the flag left by an earlier stop; otherwise a restarted thread would begin with
        // it set.
        w4::MutexLock lock(mHistoryLock);
        mStopping = 0;
    }
    if (!mThread.start([this] { return run(); }, "event log")) {
        QV_LOG_ERROR("Failed to create event log thread.");
        return false;
    }
    // Set only once the thread exists. If the start fails it stays false, and postEvent goes on
    // dropping records.
    mRunning.store(true, std::memory_order_release);
    return true;
}

// The order matters: flag, then no-op, then join. The thread ends only when it finds both the flag
// and the no-op, and mRunning turns false after it has ended.
bool EventLog::stop() {
    if (!mThread.isValid())
        return false;
    {
        w4::MutexLock lock(mHistoryLock);
        mStopping = 1;
    }
    mQueue.push(EventRecord(kNoOpEventName, nullptr, EventRecord::Packer()));
    if (!mThread.join())
        return false;  // asked on the event log thread itself, which keeps running
    mRunning.store(false, std::memory_order_release);
    return true;
}

int EventLog::run() {
    for (;;) {
        std::list<EventRecord> batch;
        mQueue.waitAndTakeAll(batch);
        // stop() sets the flag before it posts the no-op, so the flag alone can be seen one
        // batch early, while events posted before stop() still wait in the queue. End only
        // with the batch that holds the no-op: everything posted before it is in by then.
        bool sawNoOp = false;
        // Must come before the splice below, which leaves batch empty. The names are compared as
        // pointers.
        for (const EventRecord& record : batch)
            sawNoOp = sawNoOp || record.name() == kNoOpEventName;
        // Declared outside the locked block so that freeing old records does not make a writeJson
        // call wait.
        std::list<EventRecord> dropped;
        bool stopping;
        {
            w4::MutexLock lock(mHistoryLock);
            // Relinks the list nodes without copying or allocating, so the lock is held briefly
            // however large the batch is.
            mHistory.splice(mHistory.end(), batch);
            stopping = mStopping != 0 && sawNoOp;
            if (mHistory.size() > kEventLogCapacity) {
                auto last = mHistory.begin();
                // The surplus is at the front, where the oldest records are. With 1048576 kept and
                // a batch of 3, last stands at the fourth record and the first three are moved
                // out.
                std::advance(last, mHistory.size() - kEventLogCapacity);
                dropped.splice(dropped.end(), mHistory, mHistory.begin(), last);
            }
        }
        dropped.clear();  // outside the lock
        if (stopping)
            return 0;
    }
}

void EventLog::postEvent(EventRecord&& record) {
    if (!isRunning())
        return;
    mQueue.push(std::move(record));
}

void EventLog::postServerStarted() {
    // Asked before the record is built, to save packing and stamping it for nothing; postEvent
    // asks again.
    if (isRunning())
        postEvent(EventRecord("serverStarted", nullptr, EventRecord::Packer()));
}

void EventLog::postServerStopped() {
    if (isRunning())
        postEvent(EventRecord("serverStopped", nullptr, EventRecord::Packer()));
}

void EventLog::postTransferEvent(const std::string& transferId, const std::string& destinationId,
                                 const SenderTransferStatus& status,
                                 const boost::intrusive_ptr<User>& user) {
    if (!isRunning())
        return;

    // A monotonic time t is shown as wall-clock time t - requestMonotonic + requestWall.
    auto wallTime = [&status](u64 monotonic) {
        // With a request at monotonic 1000 and wall time 5000000, a queue time of 1500 becomes
        // 5000500. The unsigned arithmetic also comes out right for a time before the request,
        // since the wrap cancels when the wall time is added.
        return monotonic - status.requestTime + status.requestWallTime;
    };
    struct Time {
        const char* key;
        u8 bit;
        u64 value;
    };
    // The values are computed even for times that are not set; the valid bit decides below whether
    // a value is used.
    const Time times[4] = {
        {"requestTime", TransferTimeValid_Request, status.requestWallTime},
        {"queueTime", TransferTimeValid_Queue, wallTime(status.queueTime)},
        {"startTime", TransferTimeValid_Start, wallTime(status.startTime)},
        {"endTime", TransferTimeValid_End, wallTime(status.endTime)},
    };

    // Must be kept in step with the fields packed below. The 18 numbers take 10 bytes each and the
    // three strings 6 plus their text; with all four times set that makes 238 bytes plus text. Too
    // low a sum costs a reallocation, too high a sum costs memory for as long as the record is
    // kept.
    size_t bytes = EventRecord::Packer::fieldSize(EventFieldType_String, transferId.size()) +
                   EventRecord::Packer::fieldSize(EventFieldType_String, destinationId.size()) +
                   EventRecord::Packer::fieldSize(EventFieldType_String, status.lastError.size()) +
                   2 * EventRecord::Packer::fieldSize(EventFieldType_Int) +
                   11 * EventRecord::Packer::fieldSize(EventFieldType_UInt) +
                   5 * EventRecord::Packer::fieldSize(EventFieldType_Double);
    // An unset time takes only its 2-byte tag, a set one 10 bytes.
    for (const Time& t : times)
        bytes += EventRecord::Packer::fieldSize((status.validTimes & t.bit) ? EventFieldType_UInt
                                                               : EventFieldType_None);

    EventRecord::Packer p(bytes);
    p.string("transferId", transferId);
    p.string("destinationId", destinationId);
    // An unset time is still packed, as None, so the record has 25 fields either way; writeJson
    // then leaves its key out.
    for (const Time& t : times) {
        if (status.validTimes & t.bit)
            p.unsignedInteger(t.key, t.value);
        else
            p.none(t.key);
    }
    p.integer("queueState", status.queueState);
    p.integer("progressState", status.progressState);
    p.unsignedInteger("priority", status.priority);
    p.string("lastError", status.lastError);
    p.unsignedInteger("blockSize", status.blockSize);
    p.unsignedInteger("blocksAcked", status.blocksAcked);
    p.unsignedInteger("blocksRetransmitted", status.blocksRetransmitted);
    p.unsignedInteger("blocksSent", status.blocksSent);
    p.unsignedInteger("bytesRecv", status.bytesRecv);
    p.unsignedInteger("bytesSent", status.bytesSent);
    p.unsignedInteger("packetsRecv", status.packetsRecv);
    p.unsignedInteger("packetsSent", status.packetsSent);
    p.unsignedInteger("totalBlocks", status.totalBlocks);
    p.unsignedInteger("totalBytes", status.totalBytes);
    p.real("transferSendRate", status.sendRate);
    p.real("transferDataSendRate", status.dataSendRate);
    p.real("transferThroughputRate", status.throughputRate);
    p.real("transferFileReadRate", status.fileReadRate);
    p.real("transferNetSendRate", status.netSendRate);
    postEvent(EventRecord("transferUpdated", user, std::move(p)));
}

void EventLog::writeJson(w4::json::Writer& writer, const EventLogFilter& filter, i32 limit) {
    writer.StartObject();
    writer.Key("eventLog");
    writer.StartArray();
    {
        w4::MutexLock lock(mHistoryLock);
        i32 written = 0;
        for (const EventRecord& record : mHistory) {
            // Calling an empty std::function would throw; leaving the loop gives an empty array
            // instead.
            if (!filter)
                break;
            // The filter runs before the no-op test, so it is asked about no-op records too. Each
            // call builds a std::string from the name.
            if (!filter(record.timestamp(), record.name(), record.hasActor(), record.actorSid(),
                        record.actorSession()) ||
                record.name() == kNoOpEventName)
                continue;
            writer.StartObject();
            writer.Key("_event");
            writer.String(record.name());
            writer.Key("_timestamp");
            writer.Uint64(record.timestamp());
            record.forEachField([&writer](const EventFieldView& f) {
                // Each case writes its own key, because a None field must write neither key nor
                // value.
                switch (f.type) {
                case EventFieldType_Bool:
                    writer.Key(f.key);
                    writer.Bool(f.value.b);
                    break;
                case EventFieldType_Int:
                    writer.Key(f.key);
                    writer.Int64(f.value.i);
                    break;
                case EventFieldType_UInt:
                    writer.Key(f.key);
                    writer.Uint64(f.value.u);
                    break;
                case EventFieldType_Double:
                    writer.Key(f.key);
                    writer.Double(f.value.d);
                    break;
                case EventFieldType_String:
                    writer.Key(f.key);
                    // The packed text has no terminating zero, so its length is passed along.
                    writer.String(f.text.data(), static_cast<rapidjson::SizeType>(f.text.size()));
                    break;
                default:
                    break;  // None: no key at all
                }
            });
            writer.EndObject();
            // Only events actually written count, so a limit of 2 gives the two oldest that pass
            // the filter. With 0 or a negative limit the counter is not touched.
            if (limit > 0 && ++written == limit)
                break;
        }
    }
    // Reached from each way out of the loop, so the array and object are closed even after an
    // early break.
    writer.EndArray();
    writer.EndObject();
}

} // namespace vq

/*
 * Turns posted entries into packets and sends them from one thread. run takes what the queue
 * holds, packEntry serialises each entry into the scratch buffer, addToBatch copies it into the
 * open ring packet, and sendClosedPackets writes out the packets closed so far. Ticks and the stop
 * travel through the same queue as entries, so batch state is touched by the one thread and needs
 * no lock. The ring ties filling to sending: the closed packets are the mClosedCount slots from
 * mSendIndex on, ending just before mFillIndex.
 */
#include "server/telemetry/telemetrymanager.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <exception>

#include "arch/clock.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "server/net/id.h"

namespace vq {

std::unique_ptr<RemoteTelemetryManager> RemoteTelemetryManager::create(bool disabled,
                                                                       const std::string& host,
                                                                       u16 port, bool immediate)
{
    if (disabled || host.empty())
        return nullptr;
    auto manager = std::make_unique<RemoteTelemetryManager>(host, port, true);
    manager->immediate = immediate;
    return manager;
}

// mStartTime is taken once and repeated in each announcement, so a reconnect reports the same
// value. The subtraction for mLastConnectionTime may wrap soon after boot; that is harmless,
// because ensureConnected subtracts again in the same unsigned arithmetic.
RemoteTelemetryManager::RemoteTelemetryManager(const std::string& host, u16 port,
                                               bool fullServer)
    : mHost(host), mPort(port), mFullServer(fullServer), mStartTime(w4::wallClockMicros()),
      mRing(new TelemetryBuffer[kRingPackets]),
      mClient("LS", "LZ", /*secureLoopback=*/true, kMaxResponseBytes),
      // Just past the retry interval, so that the first packet may connect at once.
      mLastConnectionTime(w4::monotonicMicros() - kRetryMicros - 1)
{
}

// False only when not running, which is what the destructor wants anyway.
RemoteTelemetryManager::~RemoteTelemetryManager() { (void)stop(); }

bool RemoteTelemetryManager::start(const u8 serverUid[kServerUidBytes])
{
    if (mThread.isValid())
        return false;
    // Set before the thread starts, because announce reads it there without a lock.
    mServerUidText = formatServerUid(serverUid);
    mAlarmId = w4::AlarmManager::schedule(kTickPeriodMs, [this] { postEvent(kTickEvent); });
    // A failed start has to take the alarm back: its callback holds this and would go on queueing
    // ticks that no thread takes.
    if (!mThread.start([this] { return run(); }, "telemetry")) {
        QV_LOG_ERROR("Failed to create telemetry manager thread.");
        (void)w4::AlarmManager::cancel(mAlarmId);
        mAlarmId = w4::INVALID_ALARM_ID;
        return false;
    }
    return true;
}

// The stop event queues behind entries already posted, so those are still packed, and the join
// waits until run has made its last attempt to send them.
bool RemoteTelemetryManager::stop()
{
    if (!mThread.isValid())
        return false;
    (void)w4::AlarmManager::cancel(mAlarmId);
    mAlarmId = w4::INVALID_ALARM_ID;
    postEvent(kStopEvent);
    (void)mThread.join();
    return true;
}

void RemoteTelemetryManager::postEvent(u32 eventId)
{
    postEntry(TelemetryEntry{w4::wallClockMicros(), eventId, {}});
}

int RemoteTelemetryManager::run()
{
    std::list<TelemetryEntry> entries;
    bool running = true;
    while (running) {
        entries.clear();
        mEntries.waitAndTakeAll(entries);
        for (const TelemetryEntry& entry : entries) {
            // Whatever was queued behind the stop is never packed.
            if (!packEntry(entry)) {
                running = false;
                break;
            }
        }
        // Sending waits until the whole take is packed, so one take can close at most 16 packets
        // and entries beyond that are dropped. The take that held the stop passes here too, which
        // flushes the last batch.
        sendClosedPackets();
    }
    return 0;
}

namespace {

// False means the buffer overflowed, perhaps with the type byte already in it; packEntry then
// throws the whole entry away, so a half-written field never reaches a packet.
bool appendField(TelemetryBuffer& out, const TelemetryField& field)
{
    switch (field.type) {
    case TelemetryNone:
        return out.appendU8(TelemetryNone);
    case TelemetryBool:
        return out.appendU8(TelemetryBool) && out.appendU8(field.value != 0 ? 1 : 0);
    case TelemetryI8:
    case TelemetryU8:
        return out.appendU8(field.type) && out.appendU8(static_cast<u8>(field.value));
    case TelemetryI16:
    case TelemetryU16:
        return out.appendU8(field.type) && out.appendLe16(static_cast<u16>(field.value));
    case TelemetryI32:
    case TelemetryU32:
    case TelemetryF32:
        return out.appendU8(field.type) && out.appendLe32(static_cast<u32>(field.value));
    case TelemetryI64:
    case TelemetryU64:
    case TelemetryF64:
        return out.appendU8(field.type) && out.appendLe64(field.value);
    case TelemetryEmptyText:
    case TelemetryAsciiText:
    case TelemetryShortText:
    case TelemetryText:
        break;
    default:
        // A code this build does not know carries no payload it could size.
        return out.appendU8(TelemetryNone);
    }

    // Text: the narrowest form that holds it.
    const std::string& text = field.text;
    // Must come first: the ASCII form below takes size() - 1 and back(), which an empty string
    // does not allow.
    if (text.empty())
        return out.appendU8(TelemetryEmptyText);
    bool ascii = true;
    for (char c : text)
        ascii = ascii && (static_cast<u8>(c) & kTelemetryAsciiEndBit) == 0;
    // The marked last byte replaces a length: "abc" becomes 13, 0x61, 0x62, 0xE3, one byte less
    // than the short form would need.
    if (ascii)
        return out.appendU8(TelemetryAsciiText) && out.append(text.data(), text.size() - 1) &&
               out.appendU8(static_cast<u8>(text.back()) | kTelemetryAsciiEndBit);
    if (text.size() <= kTelemetryShortTextBytes)
        return out.appendU8(TelemetryShortText) && out.appendU8(static_cast<u8>(text.size())) &&
               out.append(text.data(), text.size());
    // The cast loses nothing in an entry that is kept, since a text beyond 65535 bytes overflows
    // the 1200-byte buffer anyway.
    return out.appendU8(TelemetryText) && out.appendLe16(static_cast<u16>(text.size())) &&
           out.append(text.data(), text.size());
}

} // namespace

// The entry is built apart from the packet, so rejecting it leaves the open batch untouched. A
// dropped entry still returns true, as false would end the thread. The stop and tick ids are
// reserved: an entry posted with either is taken as the signal and its fields are ignored.
bool RemoteTelemetryManager::packEntry(const TelemetryEntry& entry)
{
    mScratch.clear();
    if (entry.eventId == kStopEvent) {
        addToBatch(entry.time, false);
        return false;
    }
    const bool batching = !immediate.load(std::memory_order_relaxed);
    if (entry.eventId == kTickEvent) {
        addToBatch(entry.time, batching);
        return true;
    }

    (void)mScratch.appendLe64(entry.time);
    (void)mScratch.appendLe32(entry.eventId);
    (void)mScratch.appendLe16(0);
    (void)mScratch.appendLe16(0);   // the length, once known
    for (const TelemetryField& field : entry.fields) {
        if (mScratch.overflow())
            break;
        if (field.type == TelemetryText && field.text.size() > kTelemetryMaxTextBytes) {
            QV_LOG_ERROR("Telemetry entry %ucontains a string more than 65535 characters long - "
                         "ignoring.",
                         entry.eventId);
            mCounters.entriesDropped.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        (void)appendField(mScratch, field);
    }
    if (mScratch.overflow()) {
        QV_LOG_ERROR("Telemetry entry %utoo big - ignoring.", entry.eventId);
        mCounters.entriesDropped.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    // Only now is the size known: one u32 field makes 16 + 5 = 21 bytes, so 5 is stored.
    mScratch.patchLe16(kTelemetryEntryLengthOffset,
                       static_cast<u16>(mScratch.length() - kTelemetryEntryHeaderBytes));
    addToBatch(entry.time, batching);
    return true;
}

void RemoteTelemetryManager::addToBatch(u64 time, bool batchingAllowed)
{
    // Empty for the stop and tick events: they only decide whether the batch closes.
    const u64 size = mScratch.length();
    // The scratch buffer holds up to 1199 bytes, but an entry of 1196 to 1199 would not fit behind
    // the 4-byte packet header even in an empty packet.
    if (size > kTelemetryMaxEntryBytes) {
        QV_LOG_ERROR("Discarding telemetry entry since it's too big.");
        mCounters.entriesDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A second round only for an entry that did not fit: it opens the next packet.
    for (int round = 0; round < 2; ++round) {
        // With 16 packets closed, mFillIndex has come round to mSendIndex, and opening that slot
        // would overwrite an unsent packet.
        if (mClosedCount >= static_cast<i32>(kRingPackets)) {
            if (size > 0)
                mCounters.entriesDropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        TelemetryBuffer& packet = mRing[mFillIndex];
        if (!mBatchOpen && size > 0) {
            packet.clear();
            (void)packet.appendLe16(kTelemetryPacketVersion);
            (void)packet.appendLe16(0);
            mBatchOpen = true;
            mBatchStart = time;
        }
        if (!mBatchOpen)
            return;
        // Entries are stamped before they are queued, so times may run backwards; the absolute
        // difference keeps the unsigned age from wrapping to a huge value.
        const u64 age = time >= mBatchStart ? time - mBatchStart : mBatchStart - time;
        const bool fitted = packet.append(mScratch.data(), size);
        // Patched after each append, so the header is right whenever the packet closes. A failed
        // append leaves the length, and so this value, unchanged.
        packet.patchLe16(kTelemetryPacketLengthOffset,
                         static_cast<u16>(packet.length() - kTelemetryPacketHeaderBytes));
        if (fitted && size > 0)
            mCounters.entriesPacked.fetch_add(1, std::memory_order_relaxed);
        // A tick closes a batch only once it is 30 minutes old, so the 15-minute tick may pass it
        // by once. From 1184 bytes on at most 15 are free, less than an entry header; at 1183 an
        // entry without fields still fits exactly.
        if (fitted && age < kBatchMaxAgeMicros && batchingAllowed &&
            packet.length() < kTelemetryPacketCloseBytes)
            return;
        closeBatch();
        if (fitted)
            return;
    }
}

void RemoteTelemetryManager::closeBatch()
{
    ++mClosedCount;
    mBatchOpen = false;
    mFillIndex = (mFillIndex + 1) % kRingPackets;
}

// The ring is emptied whatever happens, without retries. When a connection attempt fails, the
// packets behind it usually fall to the retry interval at once instead of each trying again.
void RemoteTelemetryManager::sendClosedPackets()
{
    while (mClosedCount > 0) {
        const TelemetryBuffer& packet = mRing[mSendIndex];
        if (ensureConnected() &&
            mClient.socket().sendRaw(packet.data(), static_cast<i64>(packet.length())))
            mCounters.packetsSent.fetch_add(1, std::memory_order_relaxed);
        else
            mCounters.packetsDropped.fetch_add(1, std::memory_order_relaxed);
        mSendIndex = (mSendIndex + 1) % kRingPackets;
        --mClosedCount;
    }
}

// A valid socket here implies an accepted announcement, because a refused one closes it.
// mLastConnectionTime marks the last attempt or the last good check, so a connection lost soon
// after use also waits out the 5 minutes.
bool RemoteTelemetryManager::ensureConnected()
{
    if (!mClient.socket().isValid()) {
        const u64 now = w4::monotonicMicros();
        if (now - mLastConnectionTime < kRetryMicros)
            return false;
        // Set before connecting, so that a failed attempt counts towards the interval as well.
        mLastConnectionTime = now;
        mCounters.connectAttempts.fetch_add(1, std::memory_order_relaxed);
        try {
            mClient.connect(mHost, mPort, std::string());
        } catch (const std::exception& e) {
            QV_LOG_DEBUG_ERROR("Telemetry endpoint %s:%u not reached: %s", mHost.c_str(),
                               static_cast<unsigned>(mPort), e.what());
            return false;
        }
        if (!announce()) {
            mClient.close();
            return false;
        }
        // The connection stays open for good; nothing is read from it any more.
        const timeval none{};
        (void)setsockopt(mClient.socket().handle(), SOL_SOCKET, SO_RCVTIMEO, &none,
                         sizeof none);
    }
    // The endpoint has nothing more to say: bytes or a hang-up mean the connection is gone.
    const Socket::WaitResult ready = mClient.socket().waitReadable(nullptr, 0);
    // The packet that discovers the loss is dropped. The time is left as it was, so after a quiet
    // spell of over 5 minutes the next packet may reconnect immediately.
    if (ready == Socket::WaitResult_Readable || ready == Socket::WaitResult_Error) {
        mClient.close();
        return false;
    }
    mLastConnectionTime = w4::monotonicMicros();
    return true;
}

bool RemoteTelemetryManager::announce()
{
    w4::json::Writer writer;
    quorvelle::APIClient::beginApiRequest(writer, "startTelemetry", true);
    writer << "serverUid" << mServerUidText << "fullServer" << mFullServer << "platform"
           << "linux" << "timeus" << mStartTime << "revision" << mRevision;
    writer << w4::json::EndObject << w4::json::EndObject;

    quorvelle::APIResult result;
    // An exception is turned into an ordinary failed result, so both kinds of failure share the
    // log line and the close in ensureConnected.
    try {
        result.success =
            mClient.sendRequest(std::string(writer.getString(), writer.getSize()), &result);
    } catch (const std::exception& e) {
        result.success = false;
        result.errorType = "OperationFailed";
        result.message = e.what();
    }
    if (!result.success) {
        QV_LOG_DEBUG_ERROR("Telemetry endpoint refused the announcement: %s %s",
                           result.errorType.c_str(), result.message.c_str());
        return false;
    }
    mCounters.announcements.fetch_add(1, std::memory_order_relaxed);
    return true;
}

} // namespace vq

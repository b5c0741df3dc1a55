/*
 * Keeps the receiver's record of one sending address: a throughput meter, the echo value for
 * acknowledgements and the pings waiting for an answer. Processed bytes are spread backwards over
 * an open sample and a ring of closed ones, and receiveRate sums what falls in its window. onPing
 * acts on the announced ids and queues them; sendPingResponse later takes a batch from that queue
 * and sends it. All calls must use one clock, since the samples are kept in time order.
 */
#include "server/receiverengine/receiversource.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "arch/log.h"

namespace vq {

namespace {

u64 since(u64 now, u64 then) { return now > then ? now - then : 0; }

} // namespace

// The subtractions may wrap while the clock is below 60 s, yet now - echoTime still comes out as
// 60 s, so the first value seen becomes the echo.
ReceiverSource::ReceiverSource(const NetAddress& address, u64 now)
    : address(address), echoTime(now - 60000000), headerTime(now - 60000000),
      refusalNoticeTime(now - 1000000), mSampleStart(now), mSamples(SAMPLE_CAPACITY), mLastPingResponse(now - 1000000) {}

void ReceiverSource::noteHeaderValue(u32 value, u64 now) {
    // headerTime moves with each packet, so the second test measures the gap between packets: at
    // 100 ms spacing the echo stays until it is over 20 s old, after a 300 ms gap it is replaced
    // at once.
    if (now - echoTime > ECHO_RENEW_MICROS || now - headerTime > ECHO_IDLE_MICROS) {
        echoValue = value;
        echoTime = now;
    }
    headerTime = now;
}

void ReceiverSource::noteProcessedValue(u32 value, u64 now) {
    // The wrapped difference orders values across overflow: echo 0xFFFFFFF0 and value 0x10 give
    // 0x20, which is taken; a value 5 behind gives 0xFFFFFFFB, which is not unless the echo has
    // aged out.
    const u32 ahead = value - echoValue;
    if (now - echoTime > ECHO_RENEW_MICROS || (ahead != 0 && ahead < 0xFFFFFF)) {
        echoValue = value;
        echoTime = now;
    }
}

void ReceiverSource::tickSamples(u64 now) {
    if (since(now, mSampleStart) <= SAMPLE_MICROS)
        return;
    mSamples.push_back(Sample{mSampleStart, now, mCurrentBytes});
    mSampleStart = now;
    mCurrentBytes = 0;
}

void ReceiverSource::addProcessedBytes(u64 bytes, u64 now, u64 start) {
    // Closing the open sample first can leave it with zero length (now == mSampleStart); the bytes
    // then go to the closed samples.
    tickSamples(now);
    if (bytes == 0)
        return;
    const u64 span = now > start ? now - start : 1;
    const u64 rate = bytes * 1000 / span;  // bytes per millisecond
    u64 rest = bytes;
    if (now != mSampleStart) {
        // 30000 bytes over 30 ms give a rate of 1000; with the open sample begun 5 ms ago, 5000
        // bytes go here and 25000 are left for the closed samples.
        const u64 open = std::min(std::min(span, since(now, mSampleStart)) * rate / 1000, bytes);
        mCurrentBytes += open;
        rest -= open;
    }
    bool reachedOlder = false;
    for (auto it = mSamples.rbegin(); it != mSamples.rend() && rest > 0; ++it) {
        if (since(now, it->end) >= span) {
            reachedOlder = true;
            break;
        }
        // A sample that straddles the start of the interval takes only the part after start.
        const u64 from = since(now, it->start) <= span ? it->start : start;
        const u64 share = std::min(since(it->end, from) * rate / 1000, rest);
        it->bytes += share;
        rest -= share;
    }
    // Bytes the samples of the interval could not take stay in the meter; past its oldest
    // sample they have nowhere to go.
    if (reachedOlder)
        mCurrentBytes += rest;
}

ReceiverSource::ReceiveRate ReceiverSource::receiveRate(u64 now) const {
    ReceiveRate out;
    if (since(now, mSampleStart) > RATE_WINDOW_MICROS)
        return out;
    const u64 windowStart = now > RATE_WINDOW_MICROS ? now - RATE_WINDOW_MICROS : 0;
    u64 total = mCurrentBytes;
    u64 oldest = mSampleStart;
    for (auto it = mSamples.rbegin(); it != mSamples.rend(); ++it) {
        if (since(now, it->end) > RATE_WINDOW_MICROS)
            break;
        oldest = it->start;
        if (since(now, it->start) > RATE_WINDOW_MICROS) {
            // Takes the straddling sample's share by time: with half of it inside the window, 8000
            // bytes count as 4000. Its length cannot be 0, as a sample closes only after more than
            // 10 ms.
            const double inside = double(it->end - windowStart) / double(it->end - it->start);
            total += static_cast<u64>(std::llround(inside * double(it->bytes)));
            oldest = windowStart;
            break;
        }
        total += it->bytes;
    }
    out.bytes = total;
    out.duration = since(now, oldest);
    if (total > 0 && out.duration >= RATE_MIN_DURATION_MICROS)
        out.rate = static_cast<float>(double(total) / 2.5);
    return out;
}

bool ReceiverSource::recordAnsweredId(AnsweredList& list, const std::string& id) {
    // A repeated id succeeds even at the limit, since it adds nothing to the count.
    if (list.ids.count(id))
        return true;
    if (mAnsweredIdCount >= MAX_ANSWERED_IDS) {
        ++mCounters.answeredIdsDropped;
        return false;
    }
    list.ids.insert(id);
    ++mAnsweredIdCount;
    return true;
}

void ReceiverSource::onPing(const u8* payload, u32 length, const SenderIdentity& sender,
                            u32 channelValue, ReceiverLifetimeManager* lifetime) {
    ++mCounters.pingsReceived;
    // Set before the body is looked at, so a bare or unparsable ping is answered too.
    mPingResponsePending = true;
    mPingChannelValue = channelValue;
    if (length == 0 || payload[0] == 0)
        return;
    PingListView view;
    if (!parsePingList(payload, length, &view) || view.name == nullptr || view.entriesLength == 0)
        return;

    std::set<std::string> ids;
    view.forEachEntry([&ids](const char* entry) { ids.insert(entry); });
    const u8 kind = view.kind;
    for (const std::string& id : ids) {
        if (kind == PingKindFileList) {
            if (lifetime)
                (void)lifetime->cleanupFileListAsync(id, sender);
        } else if (kind >= 2 && kind <= 4) {
            senderStates[id] = kind;
        }
    }

    auto it = mAnsweredLists.find(view.name);
    if (it == mAnsweredLists.end()) {
        AnsweredList list;
        list.kind = kind;
        for (const std::string& id : ids)
            (void)recordAnsweredId(list, id);
        // When the limit refused every id, nothing is stored; an empty list would use up a
        // response and be counted as unanswerable.
        if (!list.ids.empty())
            mAnsweredLists.emplace(view.name, std::move(list));
    } else {
        for (const std::string& id : ids)
            (void)recordAnsweredId(it->second, id);
    }
}

void ReceiverSource::sendPingResponse(u64 now, const u8 serverUid[ServerUidBytes],
                                      u64 instanceId, DatagramReplySender& socket) {
    // Wrapping difference: the initial time lies a second before the record was made.
    if (!mPingResponsePending || now - mLastPingResponse < PING_RESPONSE_INTERVAL_MICROS)
        return;

    u8 kind = 0;
    const char* name = nullptr;
    u32 entriesLength = 0;
    u32 copied = 0;
    auto list = mAnsweredLists.begin();
    if (list != mAnsweredLists.end()) {
        // Each text only while the response stays within PING_RESPONSE_LIMIT bytes.
        u32 position = PingResponseFixedSize + 1;
        if (position + list->first.size() + 1 <= PING_RESPONSE_LIMIT) {
            name = list->first.c_str();
            position += static_cast<u32>(list->first.size() + 1);
            for (const std::string& id : list->second.ids) {
                if (position + id.size() + 1 > PING_RESPONSE_LIMIT)
                    break;
                std::memcpy(mEntries + entriesLength, id.c_str(), id.size() + 1);
                entriesLength += static_cast<u32>(id.size() + 1);
                position += static_cast<u32>(id.size() + 1);
                ++copied;
            }
        }
        if (copied > 0)
            kind = list->second.kind;
    }
    // Must come before the erase below: name points into the list's map key, which goes away with
    // the list.
    const u32 size =
        writePingResponse(mResponse, serverUid, instanceId, kind, name, mEntries, entriesLength);

    if (list != mAnsweredLists.end()) {
        std::set<std::string>& ids = list->second.ids;
        if (copied == 0) {
            // Its name or its first id never fits a response; kept, it would hold back every
            // list behind it for good.
            ++mCounters.unanswerableListsDropped;
            copied = static_cast<u32>(ids.size());
        }
        // Ids were copied from the front of the ordered set, so these are the ones just written,
        // or the whole set if none fitted. They leave before the send, whatever its result.
        ids.erase(ids.begin(), std::next(ids.begin(), copied));
        mAnsweredIdCount -= copied;
        if (ids.empty())
            mAnsweredLists.erase(list);
    }

    const i64 result = socket.sendTo(mResponse, size, address, mPingChannelValue);
    if (result >= 0) {
        ++mCounters.pingResponsesSent;
    } else {
        ++mCounters.pingSendErrors;
        if (!isQuietSendFailure(result, socket.socketError()))
            QV_LOG_DEBUG_ERROR("Failed to send ping packet: %s", socket.resultText(result).c_str());
    }
    // Cleared after a failed send as well; ids still queued go out with the response to a later
    // ping.
    mPingResponsePending = false;
    mLastPingResponse = now;
}

} // namespace vq

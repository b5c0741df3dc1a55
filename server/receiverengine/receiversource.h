// vq::ReceiverSource: what a receiver port keeps per sending address: the receive-rate meter
// whose figures go into every acknowledgement, the echo value acknowledgements carry back, the
// session counters, and the sender's pings with their responses.
//
// Receive meter: closed samples of at least 10 ms ({start, end, bytes}, at most 500, the oldest
// overwritten) plus the open one; the rate is taken over the last 2.5 s. The buffer is
// allocated once with the record; ticking and accounting allocate nothing.
//
// Ping body (after the 8-byte header): u8 kind, then NUL-terminated texts: the sender's
// destination id, then transfer ids. Kind 1 (failed) cleans up the part files of each id,
// kinds 2, 3, 4 (suspended, canceled, deleted) are noted in senderStates; either way the ids are
// echoed back in ping responses (protocol.h), at most one a second, each at most 255 bytes:
// the answered list with the smallest name first, ids in order, as many as fit. A source keeps
// at most MAX_ANSWERED_IDS ids waiting to be echoed; further ids are not recorded.
//
// Threads: the receiver thread only (the writer's completions are applied there too).
#pragma once

#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/circular_buffer.hpp>

#include "arch/netaddress.h"
#include "arch/types.h"
#include "server/net/datagramsender.h"
#include "server/net/id.h"
#include "server/net/protocol.h"
#include "server/receiverengine/receiverlifetimemanager.h"

namespace vq {

class ReceiverSource {
public:
    static constexpr u32 SAMPLE_CAPACITY = 500;
    static constexpr u64 SAMPLE_MICROS = 10000;          // a sample closes once older than this
    static constexpr u64 RATE_WINDOW_MICROS = 2500000;
    static constexpr u64 RATE_MIN_DURATION_MICROS = 300001;
    static constexpr u64 ECHO_RENEW_MICROS = 20000000;
    // A packet after a pause this long renews the echo too.
    static constexpr u64 ECHO_IDLE_MICROS = 250000;
    static constexpr u64 PING_RESPONSE_INTERVAL_MICROS = 1000001;
    static constexpr u32 MAX_ANSWERED_IDS = 4096;
    static constexpr u32 PING_RESPONSE_LIMIT = 255;      // bytes, the largest response

    struct Sample {
        u64 start = 0;
        u64 end = 0;
        u64 bytes = 0;
    };
    struct ReceiveRate {
        u64 bytes = 0;
        u64 duration = 0;  // microseconds
        float rate = 0;    // bytes per second
    };
    struct AnsweredList {
        u8 kind = 0;
        std::set<std::string> ids;
    };
    struct Counters {
        u64 pingsReceived = 0;
        u64 pingResponsesSent = 0;
        u64 pingSendErrors = 0;
        u64 answeredIdsDropped = 0;     // over MAX_ANSWERED_IDS
        u64 unanswerableListsDropped = 0;
    };

    // now: monotonic microseconds.
    ReceiverSource(const NetAddress& address, u64 now);
    ReceiverSource(const ReceiverSource&) = delete;
    ReceiverSource& operator=(const ReceiverSource&) = delete;

    // Closes the open sample when it is older than SAMPLE_MICROS.
    void tickSamples(u64 now);
    // Accounts bytes processed over [start, now] to the samples that interval covers.
    void addProcessedBytes(u64 bytes, u64 now, u64 start);
    // The echo acknowledgements carry back. A packet's header value is taken when the echo is
    // older than ECHO_RENEW_MICROS or the packet ends a pause of ECHO_IDLE_MICROS (an echo from
    // before the pause would count the pause as round trip); a value the file writer processed
    // also when it is ahead of the echo (modulo 2^32) by less than 0xFFFFFF.
    void noteHeaderValue(u32 value, u64 now);
    void noteProcessedValue(u32 value, u64 now);
    // Bytes over the last RATE_WINDOW_MICROS, the time they cover and their rate (0 while the
    // samples cover less than RATE_MIN_DURATION_MICROS).
    ReceiveRate receiveRate(u64 now) const;

    // A Packet_Ping's payload (after the header) from `sender`; channelValue is the socket's
    // value of that datagram, used for the response. lifetime may be null (no clean-ups).
    void onPing(const u8* payload, u32 length, const SenderIdentity& sender, u32 channelValue,
                ReceiverLifetimeManager* lifetime);
    // Sends the pending ping response when one is due (the receive loop calls it every pass).
    void sendPingResponse(u64 now, const u8 serverUid[ServerUidBytes], u64 instanceId,
                          DatagramReplySender& socket);

    const boost::circular_buffer<Sample>& samples() const { return mSamples; }
    u64 currentBytes() const { return mCurrentBytes; }
    u64 sampleStart() const { return mSampleStart; }
    bool pingResponsePending() const { return mPingResponsePending; }
    u64 lastPingResponse() const { return mLastPingResponse; }
    const std::map<std::string, AnsweredList>& answeredLists() const { return mAnsweredLists; }
    u32 answeredIdCount() const { return mAnsweredIdCount; }
    const Counters& counters() const { return mCounters; }

    // ---- the record the engine and the sessions keep here ----
    const NetAddress address;
    u32 echoValue = 0;         // a sender header value, returned in acknowledgements
    u64 echoTime;              // when echoValue was taken; starts 60 s ago
    u64 headerTime;            // when noteHeaderValue last saw a packet; starts 60 s ago
    float rateCap = -1.0f;     // bytes per second this source may send; below 0: none
    u32 activeSessions = 0;
    u32 inactiveSessions = 0;
    u32 errorSessions = 0;
    u32 completeSessions = 0;
    std::unordered_map<u16, u64> sessionErrorNotices;  // session id -> time of the last notice
    u64 refusalNoticeTime;     // last answer to a refused datagram; starts 1 s ago
    // The sender's last announcement per transfer id (2 suspended, 3 canceled, 4 deleted);
    // the engine applies and empties it.
    std::map<std::string, u8> senderStates;

private:
    [[nodiscard]] bool recordAnsweredId(AnsweredList& list, const std::string& id);

    u64 mCurrentBytes = 0;
    u64 mSampleStart;
    boost::circular_buffer<Sample> mSamples;
    bool mPingResponsePending = false;
    u64 mLastPingResponse;
    u32 mPingChannelValue = 0;
    std::map<std::string, AnsweredList> mAnsweredLists;
    u32 mAnsweredIdCount = 0;
    Counters mCounters;
    u8 mResponse[PingResponseMaxSize];
    u8 mEntries[PingResponseMaxSize];
};

} // namespace vq

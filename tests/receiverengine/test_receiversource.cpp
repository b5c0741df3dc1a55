/*
 * Tests drive one receiver record through a fake clock: each time is passed in as T0 plus
 * microseconds, so limits can be checked to the single microsecond. Pings are built as raw bytes
 * and fed to the record, replies are caught by a recording sender, and their bytes are decoded
 * again without the production writer. A reply needs both a pending ping and more than a second
 * since the last one, so tests ping again before each further reply. The remaining tests cover the
 * receive meter, whose samples advance by explicit ticks, the choice of echo value, and file
 * cleanup through a real lifetime manager.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arch/byteorder.h"
#include "server/receiverengine/receiverlifetimemanager.h"
#include "server/receiverengine/receiversource.h"
#include "server/users/user.h"
#include "support/allocationcounter.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace vq {
namespace {

// Start values lie up to 60 seconds before this time, so it must be large enough for those
// unsigned subtractions not to wrap.
constexpr u64 T0 = 1000000000000ull;  // a monotonic time well past zero
const NetAddress SOURCE(0x0a000001, 40000);
const SenderIdentity PLAIN_SENDER = SenderIdentity::of("", SOURCE);

// Records every reply; a result other than the length can be scripted.
class RecordingReplySender : public DatagramReplySender {
public:
    // The packet is recorded before the result is chosen, so a scripted failure still shows what
    // was handed over. Only a negative result overrides the length; the default 0 means full
    // success.
    i64 sendTo(const u8* data, u32 length, const NetAddress& to, u32 channelValue) override {
        packets.emplace_back(data, data + length);
        targets.push_back(to);
        channels.push_back(channelValue);
        return result < 0 ? result : i64(length);
    }
    // Well above the 255 bytes that decodeResponse accepts, so the size limit seen in these tests
    // does not come from the payload size.
    u32 payloadSize() const override { return 1200; }
    bool isSecure() const override { return false; }
    u32 socketError() const override { return error; }
    std::string resultText(i64 r) const override { return "result " + std::to_string(r); }

    std::vector<std::vector<u8>> packets;
    std::vector<NetAddress> targets;
    std::vector<u32> channels;
    i64 result = 0;
    u32 error = 0;
};

// A ping body: kind, name, ids, each NUL-terminated.
std::vector<u8> pingBody(u8 kind, const std::string& name, const std::vector<std::string>& ids) {
    // An empty name with no ids still gives two bytes, the kind and one NUL. A body without its
    // final NUL cannot be made here, so tests that need one write the bytes out by hand.
    std::vector<u8> body{kind};
    body.insert(body.end(), name.begin(), name.end());
    body.push_back(0);
    for (const std::string& id : ids) {
        body.insert(body.end(), id.begin(), id.end());
        body.push_back(0);
    }
    return body;
}

struct Response {
    u8 kind = 0;
    std::string name;
    std::vector<std::string> ids;
};

// Reads a ping response independently of the writer: checks the fixed part, then splits the
// texts behind the kind byte.
Response decodeResponse(const std::vector<u8>& p, const u8 uid[ServerUidBytes], u64 instance) {
    Response r;
    EXPECT_GE(p.size(), 25u);
    EXPECT_LE(p.size(), 255u);
    EXPECT_EQ(p[0], 6);
    EXPECT_EQ(p[1], 0x84);
    EXPECT_EQ(p[2], 0);
    EXPECT_EQ(p[3], 0);
    EXPECT_EQ(0, std::memcmp(p.data() + 4, uid, ServerUidBytes));
    EXPECT_EQ(loadLe64(p.data() + 16), instance);
    r.kind = p[24];
    std::vector<std::string> texts;
    std::string current;
    // Each NUL closes one text, so an empty text is kept as an entry. Whatever is left in current
    // after the loop lacked its NUL.
    for (size_t i = 25; i < p.size(); ++i) {
        if (p[i] == 0) {
            texts.push_back(current);
            current.clear();
        } else {
            current.push_back(char(p[i]));
        }
    }
    EXPECT_TRUE(current.empty()) << "unterminated text";
    // The first text is the name and the rest are ids. A bare 25-byte response has no texts and
    // leaves both empty.
    if (!texts.empty()) {
        r.name = texts[0];
        r.ids.assign(texts.begin() + 1, texts.end());
    }
    return r;
}

// Pads with zeros on the left, so text order equals number order: 9 sorts before 10. Tests that
// compare echoed ids with the order of creation rely on this. The digits of n must not exceed
// length, or the unsigned subtraction wraps.
std::string idOf(u32 n, size_t length = 32) {
    std::string id = std::to_string(n);
    return std::string(length - id.size(), '0') + id;
}

// Every test gets a fresh record and socket. Tests that loop over cases build their own record for
// each case, so that pending pings, lists and counters do not carry over.
class ReceiverSourceTest : public ::testing::Test {
protected:
    void ping(u8 kind, const std::string& name, const std::vector<std::string>& ids,
              ReceiverLifetimeManager* lifetime = nullptr) {
        std::vector<u8> body = pingBody(kind, name, ids);
        // Channel 7 is arbitrary but not zero, so a reply that lost the channel of its ping would
        // show up in the recorded channels.
        source.onPing(body.data(), u32(body.size()), PLAIN_SENDER, 7, lifetime);
    }
    // Ticks every 10,001 µs from the record's start for `micros`; returns the time reached.
    u64 tickFor(ReceiverSource& s, u64 from, u64 micros) {
        u64 t = from;
        // Stops at the last whole tick, so the time returned can be short of the request:
        // 3,000,000 µs gives 299 ticks and ends at 2,990,299. Callers must go on from the returned
        // time.
        while (t + 10001 <= from + micros) {
            t += 10001;
            s.tickSamples(t);
        }
        return t;
    }
    Response respond(u64 now) {
        size_t before = socket.packets.size();
        source.sendPingResponse(now, uid, instance, socket);
        EXPECT_EQ(socket.packets.size(), before + 1) << "one response expected at " << now;
        // An expectation does not end the function, so without this return a missing reply would
        // read back() of a possibly empty vector or decode an older packet again.
        if (socket.packets.size() == before)
            return Response();
        return decodeResponse(socket.packets.back(), uid, instance);
    }

    // All bytes differ, here and in the instance value, so a shifted or reversed field in the
    // response cannot pass by chance.
    const u8 uid[ServerUidBytes] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const u64 instance = 0x1122334455667788ull;
    ReceiverSource source{SOURCE, T0};
    RecordingReplySender socket;
};

// ---- the receive meter ----

TEST_F(ReceiverSourceTest, RecentBurstOverFullWindowGivesTotalOverTwoAndAHalfSeconds) {
    const u64 now = tickFor(source, T0, 3000000);
    // The bytes cover only the last 100 ms, yet the rate is taken over the whole window: 1,000,000
    // bytes / 2.5 s = 400,000 bytes per second, not the 10,000,000 of the burst itself.
    source.addProcessedBytes(1000000, now, now - 100000);
    ReceiverSource::ReceiveRate r = source.receiveRate(now);
    EXPECT_EQ(r.bytes, 1000000u);
    EXPECT_EQ(r.duration, 2500000u);
    EXPECT_FLOAT_EQ(r.rate, 400000.0f);
}

TEST_F(ReceiverSourceTest, YoungSourceReportsTotalButNoRate) {
    // 19 ticks fit, so the record is 190,019 µs old. That is below the minimum duration, where the
    // total is still reported but the rate stays 0.
    const u64 now = tickFor(source, T0, 200000);
    source.addProcessedBytes(1000000, now, now - 100000);
    ReceiverSource::ReceiveRate r = source.receiveRate(now);
    EXPECT_EQ(r.bytes, 1000000u);
    EXPECT_LT(r.duration, ReceiverSource::RATE_MIN_DURATION_MICROS);
    EXPECT_EQ(r.rate, 0.0f);
}

TEST_F(ReceiverSourceTest, IdleAndUntickedSources) {
    const u64 now = tickFor(source, T0, 3000000);
    ReceiverSource::ReceiveRate idle = source.receiveRate(now);
    EXPECT_EQ(idle.bytes, 0u);
    // Idle time counts as measured time: the duration is the full window even though no bytes
    // came.
    EXPECT_EQ(idle.duration, 2500000u);
    EXPECT_EQ(idle.rate, 0.0f);

    // With no tick the bytes stay in the open sample, which began at T0. It counts while its start
    // is at most 2,500,000 µs old; one microsecond later both bytes and duration drop to 0.
    ReceiverSource unticked(SOURCE, T0);
    unticked.addProcessedBytes(5000, T0 + 5000, T0);
    ReceiverSource::ReceiveRate atEdge = unticked.receiveRate(T0 + 2500000);
    EXPECT_EQ(atEdge.bytes, 5000u);
    ReceiverSource::ReceiveRate past = unticked.receiveRate(T0 + 2500001);
    EXPECT_EQ(past.bytes, 0u);
    EXPECT_EQ(past.duration, 0u);
    EXPECT_EQ(past.rate, 0.0f);
}

TEST_F(ReceiverSourceTest, BytesAreSpreadOverTheSamplesTheyCover) {
    // Two closed samples of 10,001 µs, then 5,000 µs into the open one. 2,500 bytes over the
    // last 25,002 µs: rate 99 bytes/ms.
    source.tickSamples(T0 + 10001);
    source.tickSamples(T0 + 20002);
    const u64 now = T0 + 25002;
    source.addProcessedBytes(2500, now, now - 25002);
    // Closed samples are ordered oldest first, so index 1 is the one next to the open sample.
    ASSERT_EQ(source.samples().size(), 2u);
    EXPECT_EQ(source.currentBytes(), 5000u * 99 / 1000);                   // 495
    EXPECT_EQ(source.samples()[1].bytes, 10001u * 99 / 1000);              // 990
    EXPECT_EQ(source.samples()[0].bytes, 10001u * 99 / 1000);              // 990
    // 25 bytes the truncated rate could not place: the walk ran out of samples.
    EXPECT_EQ(source.receiveRate(now).bytes, 495u + 990 + 990);
}

TEST_F(ReceiverSourceTest, RemainderBeforeAnOlderSampleStaysInTheOpenSample) {
    // A closed sample ending 3,000 µs ago, bytes over the last 3,000 µs: 1000 * 1000 / 3000 =
    // 333 bytes/ms leaves 1 byte over, which goes to the open sample.
    source.tickSamples(T0 + 10001);
    const u64 now = T0 + 13001;
    source.addProcessedBytes(1000, now, now - 3000);
    EXPECT_EQ(source.currentBytes(), 1000u);
    // The bytes begin exactly where this sample ends, so it gets no share. The open sample takes
    // 333 * 3 = 999 bytes plus the 1 left over. Here the walk stops at a sample outside the range,
    // whereas running out of samples loses the remainder.
    EXPECT_EQ(source.samples()[0].bytes, 0u);
}

TEST_F(ReceiverSourceTest, BufferHoldsFiveHundredSamplesAndTicksAllocateNothing) {
    // A thousand ticks are twice the capacity, so older samples must have made room while the
    // newest stays at the back.
    u64 now = tickFor(source, T0, 1000 * 10001);
    EXPECT_EQ(source.samples().size(), ReceiverSource::SAMPLE_CAPACITY);
    EXPECT_EQ(source.samples().capacity(), ReceiverSource::SAMPLE_CAPACITY);
    EXPECT_EQ(source.samples().back().end, now);
#if QV_COUNT_ALLOCATIONS
    // Proves that the counter sees an allocation at all; otherwise the zero expected below would
    // mean nothing.
    ASSERT_EQ(qvtest::countOneProbeAllocation(), 1u);
    qvtest::startCountingAllocations();
    for (int i = 0; i < 1000; ++i) {
        now += 10001;
        source.tickSamples(now);
        // The range is 20,050 µs long and so reaches through the open sample into the two closed
        // ones before it, which puts the spreading walk under the allocation check too.
        source.addProcessedBytes(1200, now + 50, now - 20000);
        (void)source.receiveRate(now + 50);
    }
    EXPECT_EQ(qvtest::stopCountingAllocations(), 0u);
#endif
}

// ---- pings ----

TEST_F(ReceiverSourceTest, KindThreeThenKindFourJoinTheSameList) {
    // The ids arrive out of order and are echoed sorted. The later kind 4 is kept as the state of
    // C, but the list for D keeps the kind it was created with, so the response says 3.
    ping(3, "D", {"B", "A"});
    EXPECT_EQ(source.senderStates.at("A"), 3);
    EXPECT_EQ(source.senderStates.at("B"), 3);
    ping(4, "D", {"C"});
    EXPECT_EQ(source.senderStates.at("C"), 4);

    Response r = respond(T0 + 1000000);
    EXPECT_EQ(r.kind, 3);
    EXPECT_EQ(r.name, "D");
    EXPECT_EQ(r.ids, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(source.answeredLists().empty());
    EXPECT_EQ(source.answeredIdCount(), 0u);
    EXPECT_EQ(socket.targets.back(), SOURCE);
    EXPECT_EQ(socket.channels.back(), 7u);
}

TEST_F(ReceiverSourceTest, PingsWithoutAListOnlyAskForAResponse) {
    struct Case {
        const char* what;
        std::vector<u8> body;
    };
    // Each body still earns a response, but nothing from it is stored. An id without its NUL is
    // ignored, which leaves the fourth case equal to a name without ids.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"kind 0", pingBody(0, "D", {"A"})},
        {"name without ids", pingBody(3, "D", {})},
        {"unterminated id", {3, 'D', 0, 'A'}},
        {"kind alone", {3}},
    };
    for (const Case& c : cases) {
        ReceiverSource s(SOURCE, T0);
        s.onPing(c.body.data(), u32(c.body.size()), PLAIN_SENDER, 0, nullptr);
        EXPECT_TRUE(s.pingResponsePending()) << c.what;
        EXPECT_TRUE(s.answeredLists().empty()) << c.what;
        EXPECT_TRUE(s.senderStates.empty()) << c.what;
        RecordingReplySender out;
        s.sendPingResponse(T0 + 1000000, uid, instance, out);
        ASSERT_EQ(out.packets.size(), 1u) << c.what;
        // Only the fixed part goes out: the name D is not echoed either, because no list was made
        // for it.
        EXPECT_EQ(out.packets[0].size(), 25u) << c.what;
        EXPECT_EQ(out.packets[0][24], 0) << c.what;
    }
}

TEST_F(ReceiverSourceTest, AtMostOneResponseASecond) {
    // The record starts as if it had answered a second before it was made.
    ping(0, "", {});
    // The gap must exceed 1,000,000 µs. The last response counts as T0 - 1,000,000, so T0 is
    // exactly one second on and still too early, while T0 + 1 is due.
    source.sendPingResponse(T0, uid, instance, socket);
    EXPECT_TRUE(socket.packets.empty());
    source.sendPingResponse(T0 + 1, uid, instance, socket);
    EXPECT_EQ(socket.packets.size(), 1u);

    ping(0, "", {});
    ping(0, "", {});
    // An attempt that comes too early sends nothing but leaves the request pending, so the later
    // call can still answer it. The last reply was at T0 + 1, which makes T0 + 1,000,002 the first
    // time due.
    source.sendPingResponse(T0 + 500000, uid, instance, socket);
    source.sendPingResponse(T0 + 1000001, uid, instance, socket);
    EXPECT_EQ(socket.packets.size(), 1u);
    source.sendPingResponse(T0 + 1000002, uid, instance, socket);
    EXPECT_EQ(socket.packets.size(), 2u) << "two pings, one response";
    source.sendPingResponse(T0 + 4000000, uid, instance, socket);
    EXPECT_EQ(socket.packets.size(), 2u) << "no ping is pending";
}

TEST_F(ReceiverSourceTest, LongListsAreEchoedOverSeveralResponsesOfAtMost255Bytes) {
    // 25 fixed bytes + a 64-byte name with its NUL (65) + five 32-byte ids (165) = 255: five
    // ids fit exactly; with a 65-byte name only four do.
    struct Case {
        size_t nameLength;
        size_t idsPerResponse;
    };
    for (const Case& c : {Case{64, 5}, Case{65, 4}}) {
        ReceiverSource s(SOURCE, T0);
        const std::string name(c.nameLength, 'd');
        std::vector<std::string> ids;
        for (u32 i = 0; i < 20; ++i)
            ids.push_back(idOf(i));
        // Four pings of five ids each build up one list, since all carry the same name.
        for (size_t i = 0; i < ids.size(); i += 5) {
            std::vector<std::string> part(ids.begin() + i, ids.begin() + i + 5);
            std::vector<u8> body = pingBody(1, name, part);
            s.onPing(body.data(), u32(body.size()), PLAIN_SENDER, 0, nullptr);
        }
        RecordingReplySender out;
        std::vector<std::string> echoed;
        u64 now = T0 + 1000001;
        while (!s.answeredLists().empty()) {
            // A response clears the pending request even when ids remain, so an empty ping has to
            // ask for the next part.
            s.onPing(nullptr, 0, PLAIN_SENDER, 0, nullptr);
            s.sendPingResponse(now, uid, instance, out);
            s.sendPingResponse(now + 999999, uid, instance, out);  // not yet due
            now += 1000001;
            // Ends the loop if a response ever fails to shrink the list.
            ASSERT_LE(out.packets.size(), 20u);
        }
        // Division rounded up: 24 / 5 = 4 responses for the shorter name, 23 / 4 = 5 for the
        // longer one.
        const size_t expected = (20 + c.idsPerResponse - 1) / c.idsPerResponse;
        ASSERT_EQ(out.packets.size(), expected) << c.nameLength;
        for (size_t i = 0; i < out.packets.size(); ++i) {
            Response r = decodeResponse(out.packets[i], uid, instance);
            EXPECT_EQ(r.kind, 1);
            EXPECT_EQ(r.name, name);
            if (i + 1 < out.packets.size()) {
                EXPECT_EQ(r.ids.size(), c.idsPerResponse);
                EXPECT_EQ(out.packets[i].size(), 25 + c.nameLength + 1 + 33 * c.idsPerResponse);
            }
            echoed.insert(echoed.end(), r.ids.begin(), r.ids.end());
        }
        EXPECT_EQ(echoed, ids) << "every id once, in order";
    }
}

TEST_F(ReceiverSourceTest, ListsGoOutSmallestNameFirst) {
    // E is pinged first but sorts after D, so the result shows that arrival order plays no part.
    // One response carries one list, and the other waits for the next ping.
    ping(3, "E", {"x"});
    ping(2, "D", {"y"});
    Response first = respond(T0 + 1000001);
    EXPECT_EQ(first.name, "D");
    EXPECT_EQ(first.kind, 2);
    ping(0, "", {});
    Response second = respond(T0 + 2000002);
    EXPECT_EQ(second.name, "E");
    EXPECT_EQ(second.kind, 3);
}

TEST_F(ReceiverSourceTest, ListThatCanNeverBeAnsweredIsDroppedAfterOneResponse) {
    // 25 + 201 + 41 = 267 bytes: the name fits, its first id never does.
    ping(2, std::string(200, 'a'), {std::string(40, 'x')});
    ping(2, "b", {"y"});
    Response first = respond(T0 + 1000001);
    EXPECT_EQ(first.kind, 0);
    EXPECT_EQ(first.name, std::string(200, 'a'));
    EXPECT_TRUE(first.ids.empty());
    EXPECT_EQ(source.counters().unanswerableListsDropped, 1u);
    ping(0, "", {});
    Response second = respond(T0 + 2000002);
    EXPECT_EQ(second.name, "b");
    EXPECT_EQ(second.ids, std::vector<std::string>{"y"});
    EXPECT_EQ(source.answeredIdCount(), 0u);
}

TEST_F(ReceiverSourceTest, AnsweredListsHoldAtMost4096Ids) {
    // 586 pings spread the ids over the lists D0, D1 and D2, and the last ping brings only two.
    // The limit applies to all lists together, so just the final id, number 4096, is dropped.
    for (u32 i = 0; i < 4097; i += 7) {
        std::vector<std::string> ids;
        for (u32 j = i; j < std::min(i + 7, 4097u); ++j)
            ids.push_back(idOf(j));
        ping(3, "D" + std::to_string(i % 3), ids);
    }
    EXPECT_EQ(source.answeredIdCount(), 4096u);
    EXPECT_EQ(source.counters().answeredIdsDropped, 1u);
    size_t held = 0;
    for (const auto& [name, list] : source.answeredLists())
        held += list.ids.size();
    EXPECT_EQ(held, 4096u);
    EXPECT_EQ(source.senderStates.size(), 4097u) << "only the echo is capped";

    // A response frees room for the next id.
    (void)respond(T0 + 1000001);
    EXPECT_LT(source.answeredIdCount(), 4096u);
    ping(3, "D0", {"late"});
    EXPECT_EQ(source.counters().answeredIdsDropped, 1u);
    EXPECT_EQ(source.answeredLists().at("D0").ids.count("late"), 1u);
}

TEST_F(ReceiverSourceTest, SendFailuresAreLoggedUnlessUsualAndIdsAreNotSentAgain) {
    struct Case {
        i64 result;
        u32 error;
        bool logged;
    };
    // The first four socket errors are counted but kept out of the log. Another socket error, or a
    // failure result other than -1, is logged as well.
    const std::vector<Case> cases = {
        {-1, EWOULDBLOCK, false}, {-1, ECONNRESET, false}, {-1, ENOBUFS, false},
        {-1, ECONNREFUSED, false}, {-1, EACCES, true},     {-4, 0, true},
    };
    for (const Case& c : cases) {
        qvtest::LogCapture log;
        ReceiverSource s(SOURCE, T0);
        std::vector<u8> body = pingBody(3, "D", {"A"});
        s.onPing(body.data(), u32(body.size()), PLAIN_SENDER, 0, nullptr);
        RecordingReplySender out;
        out.result = c.result;
        out.error = c.error;
        s.sendPingResponse(T0 + 1000001, uid, instance, out);
        EXPECT_EQ(log.count("Failed to send ping packet: result " + std::to_string(c.result)),
                  c.logged ? 1 : 0)
            << c.error;
        // A failed send leaves the same state as a successful one: the request is answered, the
        // one-second wait starts again and the ids are gone.
        EXPECT_FALSE(s.pingResponsePending());
        EXPECT_EQ(s.lastPingResponse(), T0 + 1000001);
        EXPECT_TRUE(s.answeredLists().empty());
        EXPECT_EQ(s.counters().pingSendErrors, 1u);
    }
}

TEST(ReceiverSourceRecord, StartsAsTheTableSays) {
    ReceiverSource s(SOURCE, T0);
    EXPECT_EQ(s.address, SOURCE);
    EXPECT_EQ(s.echoValue, 0u);
    // Older than the 20 seconds an echo may last, so the first packet's value is taken at once.
    EXPECT_EQ(s.echoTime, T0 - 60000000);
    EXPECT_EQ(s.rateCap, -1.0f);
    EXPECT_EQ(s.refusalNoticeTime, T0 - 1000000);
    // One second back, which lets a new record answer its first ping from T0 + 1 on.
    EXPECT_EQ(s.lastPingResponse(), T0 - 1000000);
    EXPECT_EQ(s.sampleStart(), T0);
    EXPECT_EQ(s.activeSessions + s.inactiveSessions + s.errorSessions + s.completeSessions, 0u);
    EXPECT_FALSE(s.pingResponsePending());
}

// Kind 1 hands each id to the lifetime manager with the pinging sender; only ids that can
// name a list queue a job.
// The echo: a packet's value only when the echo is 20 s old or the packet ends a pause of
// 250 ms; a processed value also when it is ahead by less than 0xFFFFFF, modulo 2^32.
TEST_F(ReceiverSourceTest, EchoRenewal) {
    source.noteHeaderValue(100, T0);  // the initial echo is 60 s old
    EXPECT_EQ(source.echoValue, 100u);
    // Packets every 200 ms keep the echo for 20 s.
    for (u64 t = T0 + 200000; t <= T0 + 20000000; t += 200000)
        source.noteHeaderValue(u32(t / 1000), t);
    EXPECT_EQ(source.echoValue, 100u);
    source.noteHeaderValue(200, T0 + 20000001);
    EXPECT_EQ(source.echoValue, 200u);

    struct Case {
        u32 value;
        u32 echo;  // afterwards
    };
    const Case cases[] = {
        {200, 200},                // not ahead
        {150, 200},                // behind
        {200 + 0xFFFFFF, 200},     // too far ahead
        {200 + 0xFFFFFE, 200 + 0xFFFFFE},
        {5, 5},                    // ahead across the wrap
    };
    // Each case starts from the echo the one before it left. The last one sets the echo by hand to
    // 0xFFFFFFF0, from where 5 is 16 + 5 = 21 ahead modulo 2^32.
    u32 echo = 200;
    for (const Case& c : cases) {
        if (c.value == 5)
            source.echoValue = echo = 0xFFFFFFF0u;
        source.noteProcessedValue(c.value, T0 + 20000002);
        EXPECT_EQ(source.echoValue, c.echo) << c.value << " after " << echo;
        echo = source.echoValue;
    }
    // 1 lies behind the current echo of 5, so only the age rule can let it in.
    source.noteProcessedValue(1, T0 + 40000003);  // 20 s on: taken whatever it is
    EXPECT_EQ(source.echoValue, 1u);

    // After a pause the first packet's value: the echo of the last packet processed before it
    // would make the pause part of the round trip.
    const u64 t1 = T0 + 40000003;
    // The echo was renewed at this very time, so its age cannot be the reason; the pause between
    // packets alone brings in the new value.
    source.noteHeaderValue(500, t1);  // the last packet came 20 s ago
    EXPECT_EQ(source.echoValue, 500u);
    // A gap of exactly 250,000 µs is not a pause. The packet still counts as the latest one, so
    // the next gap is measured from here and is 250,001 µs.
    source.noteHeaderValue(600, t1 + 250000);
    EXPECT_EQ(source.echoValue, 500u);
    source.noteHeaderValue(700, t1 + 500001);
    EXPECT_EQ(source.echoValue, 700u);
}

TEST_F(ReceiverSourceTest, KindOneCleansUpThroughTheLifetimeManager) {
    User::initialize("", {}, {});
    qvtest::TempDir tmp;
    const std::string part = tmp.file("f.qorpart_1");
    qvtest::writeFile(part, "x");
    ReceiverLifetimeManager lifetime;
    ASSERT_TRUE(lifetime.init("", false).success);
    ASSERT_TRUE(lifetime.start());
    const std::string id(32, 'a');
    // Queued before the ping, so the list that names the part file is registered before the
    // cleanup job looks for it. The sender is the same one that ping() uses.
    lifetime.saveFileListAsync(id, "token", PLAIN_SENDER, User::Ptr(), "/dest", {part});

    ping(1, "D", {"../x", id}, &lifetime);
    // Can be checked without waiting, because the bad id is refused during the ping itself. The
    // removal runs as a queued job and has to be polled for.
    EXPECT_EQ(lifetime.counters().cleanupsRefusedId.load(), 1u);
    EXPECT_TRUE(qvtest::eventuallyWithinMs(
        [&] { return lifetime.counters().partFilesRemoved.load() == 1; }, 10000));
    // One job saved the list and one cleaned up the valid id; the refused id queued none.
    EXPECT_EQ(lifetime.counters().jobsQueued.load(), 2u);
    EXPECT_FALSE(boost::filesystem::exists(part));
    // Kind 1 asks for cleanup and records no sender state, unlike kinds 3 and 4.
    EXPECT_TRUE(source.senderStates.empty());
    Response r = respond(T0 + 1000001);
    EXPECT_EQ(r.kind, 1);
    // The refused id is echoed too: the response confirms what was received, not what was cleaned
    // up.
    EXPECT_EQ(r.ids, (std::vector<std::string>{"../x", id}));
    lifetime.stop();
}

} // namespace
} // namespace vq

// The event log: JSON form of every field type, the capacity bound, filters and limits, the
// start/stop window, clock behaviour, and the memory one transfer update takes.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "arch/clock.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "server/events/eventlog.h"
#include "server/events/sendertransfer.h"
#include "server/users/user.h"
#include "support/testsupport.h"

using vq::EventField;
using vq::EventLog;
using vq::EventRecord;

namespace {

constexpr u64 kWallStart = 1700000000000000ull;  // 2023-11-14T22:13:20Z

// Atomic because the log runs a thread of its own while a test moves the clocks. They are
// file-level variables because the clock hooks take plain function pointers, which cannot carry
// state.
std::atomic<u64> sMonotonic{0};
std::atomic<u64> sWall{0};
u64 fakeMonotonic() { return sMonotonic.load(); }
u64 fakeWall() { return sWall.load(); }

// Default filter of writeAll. Even with it the no-op record stays out of the JSON, because the log
// leaves that one out itself.
bool passAll(u64, const std::string&, bool, const w4::WinSID&, const vq::SharedTokenSessionId&) {
    return true;
}

// Every record in the history, as the filter sees it (the no-op event included).
struct Seen {
    u64 timestamp;
    std::string name;
    bool hasActor;
    // Text form of the SID, empty for a record posted without a user.
    std::string sid;
    vq::SharedTokenSessionId session;
};

// Reads the history through the filter callback, since the filter is shown the no-op record that
// the JSON omits. Records come oldest first, so back() is the newest one.
std::vector<Seen> seenRecords(EventLog& log) {
    std::vector<Seen> seen;
    w4::json::Writer writer;
    log.writeJson(
        writer,
        [&seen](u64 ts, const std::string& name, bool hasActor, const w4::WinSID& sid,
                const vq::SharedTokenSessionId& session) {
            seen.push_back({ts, name, hasActor, sid.toString(), session});
            // Refusing each record keeps the writer's output empty, and the 0 passed below sets no
            // limit, so the walk covers the whole history.
            return false;
        },
        0);
    return seen;
}

// A limit of 0 means no limit. The string is built from pointer and size, so it does not depend on
// a terminator in the writer's buffer.
std::string writeAll(EventLog& log, const vq::EventLogFilter& filter = passAll, i32 limit = 0) {
    w4::json::Writer writer;
    log.writeJson(writer, filter, limit);
    return std::string(writer.getString(), writer.getSize());
}

// Counts occurrences of `needle` in `text`.
size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping hits count too: "aa"
    // occurs twice in "aaa". The needles used here cannot overlap themselves.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class EventLogTest : public ::testing::Test {
protected:
    // The clocks are set and installed before a test calls start(), because the log ties wall time
    // to monotonic time at that moment. With these values a post at monotonic 1000010 is stamped
    // kWallStart + 10.
    void SetUp() override {
        sMonotonic = 1000000;
        sWall = kWallStart;
        w4::setClockSourcesForTest(&fakeMonotonic, &fakeWall);
    }
    void TearDown() override { w4::setClockSourcesForTest(nullptr, nullptr); }

    // Event time of a post made at monotonic time `mono` after a start at 1000000.
    static u64 eventTime(u64 mono) { return mono - 1000000 + kWallStart; }

    // Two calls with the same uid give the same SID. The filter fixture uses this to make one user
    // with two different sessions.
    static vq::User::Ptr user(uid_t uid, const std::string& token = "",
                              const std::string& session = "") {
        vq::User::Ptr u = vq::User::makeTrustedUser("user" + std::to_string(uid),
                                                   w4::WinSID::forUid(uid));
        u->setTokenSessionId({token, session});
        return u;
    }
};

// A finished transfer whose times, rates and counts all differ from one another, so two fields
// swapped on the way to the JSON would show up against the golden file.
vq::SenderTransferStatus sampleStatus() {
    vq::SenderTransferStatus s;
    // Wall clock time, 10 seconds before kWallStart. The four times below are on another scale and
    // matter relative to each other: queued 250 microseconds after the request, started after
    // 1000, ended after 9 seconds.
    s.requestWallTime = 1699999990000000ull;
    s.requestTime = 50000000;
    s.queueTime = 50000250;
    s.startTime = 50001000;
    s.endTime = 59000000;
    // A time counts only if its bit is set here. The pending transfer in the golden test covers
    // the opposite case, a time that is set while its bit is clear.
    s.validTimes = vq::TransferTimeValid_Request | vq::TransferTimeValid_Queue |
                   vq::TransferTimeValid_Start | vq::TransferTimeValid_End;
    s.queueState = 2;
    s.progressState = -3;
    s.blockSize = 262144;
    s.priority = 100;
    // The rates also exercise number formatting: 0.5 is exact in binary, 0.1 is not, 3.0e9 exceeds
    // the signed 32-bit range, and 0 must still be written properly.
    s.sendRate = 0.5f;
    s.dataSendRate = 1250000.0f;
    s.throughputRate = 0.1f;
    s.fileReadRate = 3.0e9f;
    s.netSendRate = 0.0f;
    // The embedded quotes must come out escaped in the JSON.
    s.lastError = "Destination \"b\" refused";
    s.totalBlocks = 4000;
    s.blocksSent = 3990;
    s.blocksAcked = 3980;
    s.blocksRetransmitted = 17;
    s.totalBytes = 1048576000;
    s.bytesSent = 1046000000;
    s.bytesRecv = 98000;
    s.packetsSent = 900001;
    s.packetsRecv = 4500;
    return s;
}

// Posts each kind of event at its own clock value, stops the log and compares the complete JSON
// text with a stored file. A change to field order, spacing or number format therefore fails here
// and needs a matching change to that file.
TEST_F(EventLogTest, EventsOfEveryFieldTypeMatchTheGoldenJson) {
    EventLog log;
    ASSERT_TRUE(log.start());
    vq::User::Ptr alice = user(1001);

    sMonotonic = 1000010;
    log.postServerStarted();
    sMonotonic = 1000020;
    log.postEvent(EventRecord("destinationCreated", alice,
                              {EventField::string("destinationId", "3-0000000000000001-00000001")}));
    sMonotonic = 1000030;
    log.postEvent(EventRecord("transferCreated", alice,
                              {EventField::string("transferId", "2-0000000000000001-00000002"),
                               EventField::string("manifestId", "1-0000000000000001-00000003"),
                               EventField::string("destinationId", "3-0000000000000001-00000001"),
                               EventField::unsignedInteger("port", 7100)}));
    sMonotonic = 1000040;
    log.postTransferEvent("2-0000000000000001-00000002", "3-0000000000000001-00000001",
                          sampleStatus(), alice);

    // Requested but not started: only "requestTime" among the four times.
    vq::SenderTransferStatus pending;
    pending.requestWallTime = 1699999999000000ull;
    pending.requestTime = 70000000;
    pending.startTime = 70000500;  // set, but its bit is clear
    pending.validTimes = vq::TransferTimeValid_Request;
    pending.blockSize = 256;
    pending.priority = 100;
    sMonotonic = 1000050;
    log.postTransferEvent("2-0000000000000001-00000004", "3-0000000000000001-00000001", pending,
                          alice);

    // The extremes of both integer types are here because a detour through double would round
    // them: the largest u64 has 64 significant bits and a double holds 53.
    sMonotonic = 1000060;
    log.postEvent(EventRecord(
        "allTypes", nullptr,
        {EventField::boolean("yes", true), EventField::boolean("no", false),
         EventField::integer("negative", -42),
         EventField::integer("smallest", std::numeric_limits<i64>::min()),
         EventField::unsignedInteger("largest", std::numeric_limits<u64>::max()),
         EventField::real("half", 0.5), EventField::real("tiny", -1.25e-7),
         EventField::none("unset"),
         EventField::string("text", "quote \" backslash \\ line\nend tab\t \xC3\xA9 \xE2\x82\xAC"),
         EventField::string("empty", "")}));
    sMonotonic = 1000070;
    log.postServerStopped();
    // stop() has to come before the read: it takes in what is still queued, so the history is
    // complete when it is compared.
    ASSERT_TRUE(log.stop());

    const std::string expected =
        qvtest::readFile(qvtest::sourcePath("tests/events/data/eventlog_golden.json"));
    EXPECT_EQ(writeAll(log), expected);
}

TEST_F(EventLogTest, KeepsTheNewestCapacityEvents) {
    EventLog log;
    ASSERT_TRUE(log.start());
    // One event more than fits, so exactly one, the oldest, has to go.
    const u64 total = EventLog::kEventLogCapacity + 1;
    for (u64 i = 1; i <= total; ++i) {
        // Event i is stamped kWallStart + i, so a timestamp identifies the event. The checks below
        // rely on that.
        sMonotonic = 1000000 + i;
        log.postEvent(EventRecord("tick", nullptr, EventRecord::Packer()));
    }
    // Poll until the thread has taken in the last one.
    std::vector<Seen> seen;
    // The deadline uses the real steady clock, since the fake clocks stand still during the wait.
    // The test polls instead of calling stop() because stop() adds the no-op record, which would
    // push out one more event.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        seen = seenRecords(log);
        if (!seen.empty() && seen.back().timestamp == eventTime(1000000 + total))
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "events never arrived";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(seen.size(), EventLog::kEventLogCapacity);
    // The first tick was posted at 1000001 and evicted, so the history now begins with the one
    // from 1000002.
    EXPECT_EQ(seen.front().timestamp, eventTime(1000002)) << "the first event must be gone";
    // Steps of exactly 1 show that nothing in between was lost, repeated or reordered.
    for (size_t i = 1; i < seen.size(); ++i)
        ASSERT_EQ(seen[i].timestamp, seen[i - 1].timestamp + 1) << "at " << i;
    EXPECT_TRUE(log.stop());
}

// Gives each test a stopped log with five events, n = 0 to 4. Even ones are "manifestCreated", odd
// ones "manifestDeleted". Their actors are Alice, Bob in session S1, Alice, Bob in session S2, and
// none.
class EventLogFilterTest : public EventLogTest {
protected:
    void SetUp() override {
        EventLogTest::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a log
        // that did not start.
        ASSERT_TRUE(mLog.start());
        mAlice = user(2001);
        mBobToken = user(2002, "ABCDEF.GHIJ.KLMNOP", "S1");
        mBobOtherToken = user(2002, "ABCDEF.GHIJ.KLMNOP", "S2");
        const vq::User::Ptr actors[5] = {mAlice, mBobToken, mAlice, mBobOtherToken, nullptr};
        for (int i = 0; i < 5; ++i) {
            sMonotonic = 1000100 + i;
            mLog.postEvent(EventRecord(i % 2 ? "manifestDeleted" : "manifestCreated", actors[i],
                                       {EventField::unsignedInteger("n", i)}));
        }
        // Stopping fixes the contents and appends the no-op record, which is why the filter sees
        // six records and not five.
        ASSERT_TRUE(mLog.stop());
    }

    EventLog mLog;
    vq::User::Ptr mAlice, mBobToken, mBobOtherToken;
};

// The limit counts from the oldest event: 2 writes n = 0 and 1, not the last two. Zero, a negative
// limit and one above the number of events all write the five.
TEST_F(EventLogFilterTest, LimitWritesTheOldestMatchingEvents) {
    struct Case {
        i32 limit;
        std::vector<int> written;
    };
    for (const Case& c : {Case{2, {0, 1}}, Case{0, {0, 1, 2, 3, 4}}, Case{-1, {0, 1, 2, 3, 4}},
                          Case{9, {0, 1, 2, 3, 4}}}) {
        const std::string json = writeAll(mLog, passAll, c.limit);
        // Each written event has one "_event" key, so counting that key counts events.
        EXPECT_EQ(countOf(json, "\"_event\""), c.written.size()) << "limit " << c.limit;
        for (int n : c.written)
            EXPECT_NE(json.find("\"n\": " + std::to_string(n)), std::string::npos)
                << "limit " << c.limit << " event " << n;
    }
}

// A default-constructed filter selects nothing, and the output is still a complete document with
// an empty array.
TEST_F(EventLogFilterTest, EmptyFilterWritesNothing) {
    EXPECT_EQ(writeAll(mLog, vq::EventLogFilter(), 0), "{\n \"eventLog\": []\n}");
}

TEST_F(EventLogFilterTest, FilterSeesActorAndSessionAndSelects) {
    // A caller without the wrangler right sees its own events; a token caller only those of
    // its own session.
    const w4::WinSID bobSid = w4::WinSID::forUid(2002);
    const vq::SharedTokenSessionId bobSession{"ABCDEF.GHIJ.KLMNOP", "S1"};
    auto ownEvents = [&](u64, const std::string&, bool hasActor, const w4::WinSID& sid,
                         const vq::SharedTokenSessionId& session) {
        // The session comparison is what separates n = 1 from n = 3: both have Bob's SID, but the
        // latter belongs to S2.
        return hasActor && sid == bobSid && session == bobSession;
    };
    const std::string json = writeAll(mLog, ownEvents, 0);
    EXPECT_EQ(countOf(json, "\"_event\""), 1u);
    EXPECT_NE(json.find("\"n\": 1"), std::string::npos);

    auto created = [](u64, const std::string& name, bool, const w4::WinSID&,
                      const vq::SharedTokenSessionId&) { return name == "manifestCreated"; };
    // The even events, n = 0, 2 and 4. The last has no actor, so a filter on the name alone also
    // selects events without a user.
    EXPECT_EQ(countOf(writeAll(mLog, created, 0), "\"_event\""), 3u);

    // The filter gets the actor of each record as it was stamped.
    std::vector<Seen> seen = seenRecords(mLog);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].sid, "S-1-22-1-2001");
    EXPECT_TRUE(seen[0].session.token.empty());
    EXPECT_EQ(seen[3].session.session, "S2");
    EXPECT_FALSE(seen[4].hasActor);
    EXPECT_EQ(seen[4].sid, "");
    EXPECT_EQ(seen[5].name, EventLog::kNoOpEventName);
}

TEST_F(EventLogFilterTest, NoOpEventStaysInHistoryButIsNeverWritten) {
    const std::vector<Seen> seen = seenRecords(mLog);
    ASSERT_FALSE(seen.empty());
    // The name is spelled out instead of using the constant, so a changed constant fails here.
    EXPECT_EQ(seen.back().name, "event log no op");
    EXPECT_EQ(writeAll(mLog).find("no op"), std::string::npos);
}

// Posts before start() and after stop() must vanish without an error. A repeated start() or stop()
// returns false and leaves the log's state as it was.
TEST_F(EventLogTest, EventsOutsideTheRunningWindowAreDropped) {
    EventLog log;
    EXPECT_FALSE(log.stop()) << "never started";
    EXPECT_FALSE(log.isRunning());
    log.postServerStarted();
    log.postEvent(EventRecord("early", nullptr, {EventField::integer("n", 1)}));
    log.postTransferEvent("t", "d", sampleStatus(), nullptr);

    ASSERT_TRUE(log.start());
    EXPECT_FALSE(log.start()) << "already started";
    EXPECT_TRUE(log.isRunning());
    log.postEvent(EventRecord("inside", nullptr, EventRecord::Packer()));
    ASSERT_TRUE(log.stop());
    EXPECT_FALSE(log.isRunning());
    EXPECT_FALSE(log.stop()) << "already stopped";

    log.postServerStopped();
    log.postEvent(EventRecord("late", nullptr, EventRecord::Packer()));

    const std::vector<Seen> seen = seenRecords(log);
    // The event from inside the window and the record stop() adds. Neither "early" nor "late" may
    // appear, nor a second no-op from the refused stop().
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "inside");
    EXPECT_EQ(seen[1].name, EventLog::kNoOpEventName);
}

TEST_F(EventLogTest, StopKeepsEveryEventPostedBeforeIt) {
    // A busy log: the thread is often between taking a batch and appending it when stop begins.
    // An event posted before stop must still be in the history afterwards.
    for (int round = 0; round < 200; ++round) {
        EventLog log;
        ASSERT_TRUE(log.start());
        std::atomic<bool> done{false};
        std::atomic<int> posted{0};
        std::thread producer([&] {
            while (!done.load()) {
                log.postEvent(EventRecord("busy", nullptr, EventRecord::Packer()));
                posted.fetch_add(1);
            }
        });
        // Waits until the producer is demonstrably posting, so that stop() meets a busy log and
        // not an idle one.
        while (posted.load() < 50)
            std::this_thread::yield();
        // Posted by the same thread that calls stop(), so it comes before the stop beyond doubt.
        // The producer's own events give no such order.
        log.postEvent(EventRecord("last", nullptr, EventRecord::Packer()));
        ASSERT_TRUE(log.stop());
        // The producer keeps posting while stop() runs and is told to end only afterwards. It must
        // be joined before the round ends, because it uses the log by reference.
        done = true;
        producer.join();

        bool found = false;
        for (const Seen& s : seenRecords(log))
            found = found || s.name == "last";
        ASSERT_TRUE(found) << "round " << round;
    }
}

TEST_F(EventLogTest, TimestampsFollowTheMonotonicClockFromTheStart) {
    EventLog log;
    sMonotonic = 5000000;
    ASSERT_TRUE(log.start());
    sMonotonic = 5000100;
    log.postEvent(EventRecord("first", nullptr, EventRecord::Packer()));
    sWall = kWallStart - 3600000000ull;  // the system clock is set back an hour
    sMonotonic = 5000200;
    log.postEvent(EventRecord("second", nullptr, EventRecord::Packer()));
    ASSERT_TRUE(log.stop());

    const std::vector<Seen> seen = seenRecords(log);
    ASSERT_EQ(seen.size(), 3u);
    // Monotonic 5000100 less the 5000000 at start gives 100 microseconds past the starting wall
    // time. The second event gives 200 although the wall clock went back an hour, since that clock
    // no longer counts after start().
    EXPECT_EQ(seen[0].timestamp, kWallStart + 100);
    EXPECT_EQ(seen[1].timestamp, kWallStart + 200);
    // The no-op record may share the second event's time, as the fake clock does not move before
    // stop(), but it must not be earlier.
    EXPECT_LE(seen[1].timestamp, seen[2].timestamp);
}

TEST_F(EventLogTest, ConcurrentProducersLoseNothing) {
    // Several threads post at once, each with keys of its own, so key interning races too.
    static const char* const kKeys[4] = {"alpha", "beta", "gamma", "delta"};
    // Four threads make 80000 events. The count check below needs the history to hold them all, so
    // raising this number is limited by the log's capacity.
    constexpr int kPerThread = 20000;
    EventLog log;
    ASSERT_TRUE(log.start());
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&log, t] {
            for (int i = 0; i < kPerThread; ++i)
                log.postEvent(EventRecord("concurrent", nullptr,
                                          {EventField::integer(kKeys[t], i),
                                           EventField::string("who", std::to_string(t))}));
        });
    }
    for (std::thread& p : producers)
        p.join();
    ASSERT_TRUE(log.stop());

    const std::string json = writeAll(log);
    EXPECT_EQ(countOf(json, "\"_event\""), 4u * kPerThread);
    for (const char* key : kKeys)
        EXPECT_EQ(countOf(json, std::string("\"") + key + "\": "), u64(kPerThread)) << key;
    // Each thread's events keep its own order.
    for (int t = 0; t < 4; ++t) {
        const std::string last = std::string("\"") + kKeys[t] + "\": " + std::to_string(kPerThread - 1);
        const std::string first = std::string("\"") + kKeys[t] + "\": 0,";
        // Compares positions in the text: event 0 of a thread must appear before its event 19999.
        // A missing first event fails as well, because find() then returns the largest possible
        // position.
        EXPECT_LT(json.find(first), json.find(last));
    }
}

TEST_F(EventLogTest, TransferUpdateIsStoredCompactly) {
    // Heap bytes the history holds per "transferUpdated", beyond its string values.
    constexpr int kEvents = 20000;
    const vq::SenderTransferStatus status = sampleStatus();
    const std::string transferId = "2-0123456789abcdef-00000042";
    const std::string destinationId = "3-0123456789abcdef-00000007";
    // 27 + 27 + 23 = 77 bytes with the sample status, so the bound below comes to 589 bytes per
    // event.
    const size_t stringBytes = transferId.size() + destinationId.size() + status.lastError.size();
    vq::User::Ptr owner = user(3001, "ABCDEF.GHIJ.KLMNOP", "S9");

    EventLog log;
    ASSERT_TRUE(log.start());
    log.postServerStarted();  // the thread's first batch, before measuring
    // Bytes in allocated heap blocks as glibc counts them, for the whole process. Anything
    // allocated and kept between the two readings is charged to the events.
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < kEvents; ++i)
        log.postTransferEvent(transferId, destinationId, status, owner);
    // The second reading comes after stop(), when the posted events have moved from the queue into
    // the history, which is what is being measured.
    ASSERT_TRUE(log.stop());
    const size_t after = mallinfo2().uordblks;

    const double perEvent = double(after - before) / kEvents;
    RecordProperty("bytesPerTransferUpdate", std::to_string(perEvent));
    EXPECT_LE(perEvent, 512.0 + double(stringBytes)) << "bytes per event " << perEvent;
}

TEST(EventLogSingleton, MissingInstanceIsFatal) {
    // The death test means something only while no instance is installed, so a test that left one
    // behind is reported here first.
    ASSERT_EQ(EventLog::sEventLog, nullptr);
    // The check's report goes to standard error, where the death test reads it.
    auto instanceWithLogOnStderr = [] {
        w4::LogConfig config = w4::sLogConfig;
        config.logFile = stderr;
        w4::setLogConfig(config);
        EventLog::instance();
    };
    // The statement runs in a child process, so the changed log configuration does not reach the
    // tests that follow. The pattern is matched against what the child wrote to standard error.
    EXPECT_DEATH(instanceWithLogOnStderr(), "nullptr != sEventLog");
}

} // namespace

// The request store: ids, status and result reads, and the retention of finished requests,
// driven by a fake monotonic clock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "arch/alarm.h"
#include "arch/clock.h"
#include "arch/jsonwriter.h"
#include "server/framework/requestprocessor.h"
#include "server/framework/requeststore.h"
#include "support/testsupport.h"

namespace {

using qvtest::eventually;
using vq::RequestDataBase;
using vq::RequestStore;

// The fake clock counts microseconds, so thirty seconds of retention is 30 * kSecond, and adding 1
// to a time means the smallest step past a limit.
constexpr u64 kSecond = 1000000;
// Starting at 1000 s keeps a stamp taken at the very start of a test distinct from a time field
// that is still 0.
constexpr u64 kStart = 1000 * kSecond;

// Atomic because the test thread moves the time while the processor's thread or the alarm's may be
// reading it.
std::atomic<u64> gNow{kStart};
u64 fakeMonotonic() { return gNow.load(); }

// Compared in full against both the status and the result lookup, so a change of wording in the
// store has to be repeated here.
const char* const kUnknown =
    "No request with specified ID. The ID has expired, or has never been issued.";

// Gives each test a store on a one-thread processor and a clock that moves when the test says so.
// Tests register requests with add(), change them through the returned pointer, and then set gNow
// and purge, so that expiry is checked to the microsecond without waiting.
class RequestStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // gNow is a global that earlier tests in the process leave advanced, so it is set back
        // before the store reads the clock.
        gNow = kStart;
        w4::setClockSourcesForTest(&fakeMonotonic, nullptr);
        // A fatal failure here keeps the test body from running without a worker. The single
        // thread is also what lets drain() rely on queue order.
        ASSERT_TRUE(processor.startSingleThread("API requests"));
    }
    void TearDown() override {
        // The worker is stopped before the real clock sources come back, so nothing it runs sees
        // the time jump in the middle.
        processor.stop();
        w4::setClockSourcesForTest(nullptr, nullptr);
    }

    // A request with a string result, registered with the API's status writer.
    struct Registered {
        // The test's own reference to the object the store also holds, through which a test plays
        // the worker and changes state, message or value after registration.
        boost::intrusive_ptr<vq::RequestData<std::string>> data;
        u64 id;
    };
    // Takes the store as a parameter so that a test can register in a second store and compare the
    // two.
    Registered add(RequestStore& s) {
        auto data = vq::RequestData<std::string>::create();
        // The status writer needs just the base part of the request, while the result writer below
        // captures the typed pointer because it prints the value. Both point at one object, so a
        // later change to it shows in either output.
        boost::intrusive_ptr<RequestDataBase> base = data;
        u64 id = s.add(base, RequestStore::statusWriterFor(base),
                       [data](w4::json::Writer& out) {
                           out << w4::json::StartObject << "text" << data->value
                               << w4::json::EndObject;
                       });
        return {data, id};
    }
    // Finishes a request at the current fake time, as a worker would.
    static void finish(const Registered& r, const std::string& value = "done") {
        // The value goes in before the state changes, because from State_Complete on a reader may
        // fetch it. setState also stamps the finish time, so gNow must be set before this is
        // called.
        r.data->value = value;
        r.data->setState(RequestDataBase::State_Complete);
    }
    // A failed lookup comes back as text with a prefix, so a comparison with the expected JSON
    // fails with the store's message in view. The lookup also renews the entry's last-read time.
    std::string status(u64 id) {
        w4::json::Writer out;
        vq::Response r = store.fetchStatus(id, out);
        return r.success ? std::string(out.getString()) : "failed: " + r.message;
    }
    void read(u64 id) {
        w4::json::Writer out;
        (void)store.fetchResult(id, out);  // only marks the entry as read
    }
    // Purges on the calling thread, so the store's size can be checked straight afterwards. The
    // time may be earlier than the current one, which one test uses.
    void purgeAt(u64 t) {
        gNow = t;
        store.purgeExpired();
    }
    // True while the id is known (the lookup counts as a read).
    bool probe(u64 id) {
        w4::json::Writer out;
        return store.fetchStatus(id, out).success;
    }

    // Declared before the store, which is given its address. Members are destroyed in reverse
    // order, so the store goes first.
    vq::RequestProcessor processor;
    RequestStore store{&processor};
};

TEST_F(RequestStoreTest, IdsStartAtZeroAndBelongToTheirStore) {
    // Each store counts its own ids: the main store issues 0, 1 and 2, and this one starts again
    // at 0. Id 2 is therefore known there and unknown here.
    RequestStore other(&processor);
    EXPECT_EQ(0u, add(store).id);
    EXPECT_EQ(1u, add(store).id);
    EXPECT_EQ(2u, add(store).id);
    EXPECT_EQ(0u, add(other).id);

    w4::json::Writer out;
    vq::Response unknown = other.fetchStatus(2, out);
    EXPECT_FALSE(unknown.success);
    EXPECT_EQ(5u, unknown.code);
    EXPECT_EQ(kUnknown, unknown.message);
    // A failed lookup leaves the writer untouched, which is why the same writer can serve the next
    // call.
    EXPECT_EQ(0u, out.getSize());

    RequestStore::FetchStatus result = other.fetchResult(2, out);
    // A result read reports 0 for a finished request, 1 while it is being processed, 2 when it
    // failed and 3 for an unknown id.
    EXPECT_EQ(3u, result.status);
    EXPECT_EQ(5u, result.code);
    EXPECT_EQ(kUnknown, result.message);
}

TEST_F(RequestStoreTest, StatusTextsFollowTheRequest) {
    Registered r = add(store);
    EXPECT_EQ("{\n \"status\": \"init\",\n \"processing\": true,\n \"errorMessage\": \"\"\n}",
              status(r.id));
    r.data->setState(RequestDataBase::State_Pending);
    EXPECT_EQ("{\n \"status\": \"pending\",\n \"processing\": true,\n \"errorMessage\": \"\"\n}",
              status(r.id));
    finish(r);
    EXPECT_EQ(
        "{\n \"status\": \"complete\",\n \"processing\": false,\n \"errorMessage\": \"\"\n}",
        status(r.id));

    // The quotes in the message check that it is escaped in the JSON. The status lookup itself
    // succeeds although the request failed; the failure shows in the text alone.
    Registered failed = add(store);
    failed.data->message = "Path \"x\" not found.";
    failed.data->code = vq::ErrorType_FileSystemError;
    failed.data->setState(RequestDataBase::State_Error);
    EXPECT_EQ("{\n \"status\": \"error\",\n \"processing\": false,\n \"errorMessage\": "
              "\"Path \\\"x\\\" not found.\"\n}",
              status(failed.id));
}

TEST_F(RequestStoreTest, ResultReadsByState) {
    Registered r = add(store);
    {
        w4::json::Writer out;
        RequestStore::FetchStatus s = store.fetchResult(r.id, out);
        EXPECT_EQ(1u, s.status);
        EXPECT_EQ("Request is still being processed.", s.message);
        EXPECT_EQ(10u, s.code);
        EXPECT_EQ(0u, out.getSize());
        // Asking for a result too early neither advances nor fails the request.
        EXPECT_EQ(RequestDataBase::State_Init, r.data->state());
    }
    r.data->setState(RequestDataBase::State_Pending);
    {
        w4::json::Writer out;
        EXPECT_EQ(1u, store.fetchResult(r.id, out).status);
        EXPECT_EQ(RequestDataBase::State_Pending, r.data->state());
    }
    finish(r, "hello");
    {
        w4::json::Writer out;
        RequestStore::FetchStatus s = store.fetchResult(r.id, out);
        EXPECT_EQ(0u, s.status);
        EXPECT_EQ("", s.message);
        EXPECT_EQ(0u, s.code);
        EXPECT_EQ("{\n \"text\": \"hello\"\n}", std::string(out.getString()));
    }

    Registered failed = add(store);
    failed.data->message = "Access denied";
    failed.data->code = vq::ErrorType_InsufficientPermissions;
    failed.data->setState(RequestDataBase::State_Error);
    w4::json::Writer out;
    RequestStore::FetchStatus s = store.fetchResult(failed.id, out);
    // The request's own message and code are handed on, and the result writer is not run, so the
    // output stays empty.
    EXPECT_EQ(2u, s.status);
    EXPECT_EQ("Access denied", s.message);
    EXPECT_EQ(14u, s.code);
    EXPECT_EQ(0u, out.getSize());
}

TEST_F(RequestStoreTest, FinishedResultIsKeptExactlyThirtySecondsAfterLastRead) {
    Registered r = add(store);
    finish(r);  // at kStart
    gNow = kStart + 10 * kSecond;
    read(r.id);

    purgeAt(kStart + 40 * kSecond);  // exactly 30 s after the read
    // The read at 10 s restarts the period, so at 40 s the age is exactly 30 s and the entry
    // stays. One microsecond more and it goes: the limit itself still counts as kept.
    EXPECT_EQ(1u, store.size());
    purgeAt(kStart + 40 * kSecond + 1);
    EXPECT_EQ(0u, store.size());
    // The probe comes after the size check because a lookup counts as a read and would extend an
    // entry that was still there.
    EXPECT_FALSE(probe(r.id));
}

TEST_F(RequestStoreTest, UnreadResultCountsFromItsFinish) {
    Registered r = add(store);
    // Registered at 0 s but finished at 5 s: with no read, the thirty seconds run from the finish
    // and end at 35 s.
    gNow = kStart + 5 * kSecond;
    finish(r);
    purgeAt(kStart + 35 * kSecond);
    EXPECT_EQ(1u, store.size());
    purgeAt(kStart + 35 * kSecond + 1);
    EXPECT_EQ(0u, store.size());
}

TEST_F(RequestStoreTest, ResultReadEveryFewSecondsStays) {
    Registered r = add(store);
    finish(r);
    for (u64 t = 20; t <= 200; t += 20) {
        gNow = kStart + t * kSecond;
        read(r.id);
        // Nineteen seconds after the latest read is inside the limit, even in the last round, when
        // 219 s have passed since the finish.
        purgeAt(kStart + (t + 19) * kSecond);
        ASSERT_EQ(1u, store.size()) << "at " << t;
    }
    // The last read was at 200 s, so the entry outlives 230 s by nothing.
    purgeAt(kStart + 230 * kSecond + 1);
    EXPECT_EQ(0u, store.size());
}

TEST_F(RequestStoreTest, ReadWhileRunningLongBeforeFinishExpiresAtFirstPurgeAfterFinish) {
    Registered r = add(store);
    r.data->setState(RequestDataBase::State_Pending);
    read(r.id);  // at kStart, still running
    purgeAt(kStart + 100 * kSecond);
    EXPECT_EQ(1u, store.size());  // running requests stay, however old
    finish(r);   // at kStart + 100 s
    // The last read, at 0 s, is 105 s old, and it decides although the finish was 5 s ago. A
    // finish does not renew an entry that has been read before.
    purgeAt(kStart + 105 * kSecond);
    EXPECT_EQ(0u, store.size());
}

TEST_F(RequestStoreTest, QueuedAndRunningRequestsAreNeverPurged) {
    // One request stays in its initial state and the other is pending, so both unfinished states
    // are covered at an age of a million seconds.
    add(store);
    Registered running = add(store);
    running.data->setState(RequestDataBase::State_Pending);
    purgeAt(kStart + 1000000 * kSecond);
    EXPECT_EQ(2u, store.size());
}

TEST_F(RequestStoreTest, ReadStampedAfterThePurgeTookItsTimeIsKept) {
    Registered r = add(store);
    finish(r);
    // The read lands between the purge's clock reading and its lock: its stamp is newer than
    // the purge's "now" and must not count as long ago.
    gNow = kStart + 100 * kSecond;
    read(r.id);
    // The clock is turned back to stand for a purge that took its time first. With unsigned times,
    // 90 s minus 100 s would wrap to a huge age and drop an entry that was just read.
    purgeAt(kStart + 90 * kSecond);
    EXPECT_EQ(1u, store.size());
}

TEST_F(RequestStoreTest, PurgeReleasesTheLastReference) {
    struct Probe : vq::RequestDataBase {
        std::atomic<bool>* gone;
        explicit Probe(std::atomic<bool>* g) : gone(g) {}
        ~Probe() override { *gone = true; }
    };
    std::atomic<bool> gone{false};
    {
        boost::intrusive_ptr<RequestDataBase> data(new Probe(&gone));
        // Null writers will do here because the entry is never fetched.
        store.add(data, nullptr, nullptr);
        // The block ends right after this, which drops the test's pointer and leaves the store
        // with the last reference.
        data->setState(RequestDataBase::State_Complete);
    }
    EXPECT_FALSE(gone.load());
    purgeAt(kStart + 31 * kSecond);
    EXPECT_TRUE(gone.load());
}

TEST_F(RequestStoreTest, WritersRunOutsideTheLockOnTheirOwnCopy) {
    auto data = vq::RequestData<std::string>::create();
    data->value = "still here";
    data->setState(RequestDataBase::State_Complete);
    // The writer calls back into the store. If the store held its lock while writing, this thread
    // could end up waiting for itself.
    u64 id = store.add(data, nullptr, [this, data](w4::json::Writer& out) {
        // The entry expires and is erased while its result is being written.
        gNow = kStart + 3600 * kSecond;
        store.purgeExpired();
        out << data->value;
    });
    // From here the entry and its writer hold the request. Once the purge erases the entry, the
    // copy taken by the running fetch has to keep both alive.
    data.reset();
    gNow = kStart;
    w4::json::Writer out;
    EXPECT_EQ(0u, store.fetchResult(id, out).status);
    EXPECT_EQ("\"still here\"", std::string(out.getString()));
    // Zero shows that the entry was erased during the fetch, so the correct output above came from
    // that copy.
    EXPECT_EQ(0u, store.size());
}

// Completes after everything queued before it on the one-thread processor.
void drain(vq::RequestProcessor& processor) {
    auto marker = vq::RequestData<void>::create();
    // With one worker taking requests in order, a finished marker means that a purge queued
    // earlier has run. An ASSERT in a helper returns from the helper alone, so the caller's next
    // check still runs.
    ASSERT_TRUE(vq::submitRequest(processor, marker, [] { return vq::RequestHandlerResult(); }));
    ASSERT_TRUE(eventually([&] { return marker->isFinished(); }));
}

TEST_F(RequestStoreTest, SchedulePurgeRunsOnTheConnectionsProcessor) {
    Registered r = add(store);
    finish(r);
    gNow = kStart + 31 * kSecond;
    store.schedulePurge();
    drain(processor);
    EXPECT_EQ(0u, store.size());

    // Without a processor there is nowhere to queue the purge, so schedulePurge leaves even a
    // request finished 100 s ago in place.
    RequestStore noPurge(nullptr);
    Registered kept = add(noPurge);
    finish(kept);
    gNow = kStart + 100 * kSecond;
    noPurge.schedulePurge();
    drain(processor);
    EXPECT_EQ(1u, noPurge.size());
}

TEST_F(RequestStoreTest, PurgeAlarmForgetsExpiredRequests) {
    ASSERT_TRUE(w4::AlarmManager::initialize());
    Registered r = add(store);
    finish(r);
    store.startPurgeAlarm();  // first due 5 s from now on the fake clock
    gNow = kStart + 31 * kSecond;
    // Moving the fake clock does not wake a thread that is already waiting, so the alarm thread is
    // told to look at the time again. At 31 s both the alarm and the request are past due.
    w4::AlarmManager::wakeForTest();
    EXPECT_TRUE(eventually([&] { return store.size() == 0; }));
    // The alarm is stopped while its manager still exists, and before the fixture's store is
    // destroyed.
    store.stopPurgeAlarm();
    w4::AlarmManager::destroyForTest();
}

} // namespace

// Asynchronous requests of the API manager: ids per connection, status and result of failed
// bodies, the heartbeats of a result wait and its end when the client speaks again, how long
// finished results live (on the clock seam), and the store's limit.
#include <atomic>
#include <string>

#include "apimanagertest.h"
#include "arch/clock.h"
#include "arch/jsonreader.h"

namespace vq {
namespace {

using apitest::request;

std::string asyncParams(u32 ms, bool fail, u32 value) {
    return "{\"ms\": " + std::to_string(ms) + ", \"fail\": " + (fail ? "true" : "false") +
           ", \"value\": " + std::to_string(value) + "}";
}

std::string idParams(u64 id) { return "{\"requestId\": " + std::to_string(id) + "}"; }

TEST(APIManagerAsync, IdsBelongToTheirConnection) {
    apitest::Server server;
    apitest::RawClient a, b;
    ASSERT_TRUE(a.connect(server.port()));
    ASSERT_TRUE(b.connect(server.port()));

    apitest::Reply r = a.call(request("test.async", asyncParams(0, false, 41)));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.u64At("requestId"), 0u);
    r = a.call(request("getRequestStatus", idParams(0)));
    ASSERT_TRUE(r.success) << r.text;
    r = a.call(request("test.async", asyncParams(0, false, 42)));
    EXPECT_EQ(r.u64At("requestId"), 1u);

    // b has started nothing: a's ids are unknown there, and its own count starts at 0.
    for (u64 id : {0, 1, 2}) {
        r = b.call(request("getRequestStatus", idParams(id)));
        EXPECT_EQ(r.errorType, "RequestNotFound") << r.text;
        EXPECT_EQ(r.message,
                  "No request with specified ID. The ID has expired, or has never been issued.");
        r = b.call(request("getRequestResult", idParams(id)));
        EXPECT_EQ(r.errorType, "RequestNotFound") << r.text;
    }
    r = b.call(request("test.async", asyncParams(0, false, 7)));
    EXPECT_EQ(r.u64At("requestId"), 0u);

    r = a.call(request("getRequestResult", idParams(1)));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.u64At("value"), 42u);
    r = b.call(request("getRequestResult", idParams(0)));
    EXPECT_EQ(r.u64At("value"), 7u);
}

TEST(APIManagerAsync, FailedBodyStatusAndResult) {
    apitest::Server server;
    apitest::RawClient c;
    ASSERT_TRUE(c.connect(server.port()));
    apitest::Reply r = c.call(request("test.async", asyncParams(0, true, 0)));
    ASSERT_TRUE(r.success) << r.text;

    r = c.call(request("getRequestResult", idParams(0)));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "it failed");
    EXPECT_EQ(r.errorType, "OperationFailed");

    r = c.call(request("getRequestStatus", idParams(0)));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.stringAt("status"), "error");
    ASSERT_NE(r.ret(), nullptr);
    EXPECT_TRUE((*r.ret())["processing"].IsFalse());
    EXPECT_EQ(r.stringAt("errorMessage"), "it failed");
}

TEST(APIManagerAsync, ResultWaitSendsHeartbeatsUntilTheAnswer) {
    apitest::Server server;
    apitest::RawClient c;
    ASSERT_TRUE(c.connect(server.port()));
    apitest::Reply r = c.call(request("test.async", asyncParams(3500, false, 9)));
    ASSERT_TRUE(r.success) << r.text;

    // A probe per 1.1 s of waiting: three within 3.5 s (one more on a slow machine at most).
    r = c.call(request("getRequestResult", idParams(0)));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.u64At("value"), 9u);
    EXPECT_GE(c.heartbeats, 2);
    EXPECT_LE(c.heartbeats, 4);
    EXPECT_EQ(server.terminatedBodies.load(), 0);
}

// The probe fails once the client sends again: the wait answers 6 and the body is told to stop.
TEST(APIManagerAsync, ClientSpeakingDuringTheWaitEndsItAndStopsTheBody) {
    apitest::Server server;
    apitest::RawClient c;
    ASSERT_TRUE(c.connect(server.port()));
    apitest::Reply r = c.call(request("test.async", asyncParams(20000, false, 1)));
    ASSERT_TRUE(r.success) << r.text;

    ASSERT_TRUE(c.sendMessage(request("getRequestResult", idParams(0))));
    std::string first;
    ASSERT_TRUE(c.receiveMessage(&first, 5000));
    ASSERT_NE(first.find("_heartbeat"), std::string::npos) << first;
    ASSERT_TRUE(c.sendMessage(request("getRequestStatus", idParams(0))));

    r = c.answer(5000);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.errorType, "APIConnectionUnavailable");
    EXPECT_EQ(r.message, "API connection unavailable.");
    EXPECT_TRUE(qvtest::eventuallyWithinMs([&] { return server.terminatedBodies.load() == 1; },
                                           5000));
    // The connection goes on with the request that interrupted the wait.
    r = c.answer(5000);
    EXPECT_TRUE(r.success) << r.text;
    EXPECT_TRUE(qvtest::eventuallyWithinMs([&] {
        return c.call(request("getRequestStatus", idParams(0))).stringAt("errorMessage") ==
               "terminated";
    }, 5000));
}

// The connection data's purge alarm on a monotonic clock the test moves.
std::atomic<u64> sClockOffset{0};
u64 shiftedClock() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1000000 + u64(ts.tv_nsec) / 1000 + sClockOffset.load();
}

class APIManagerAsyncClock : public ::testing::Test {
protected:
    void SetUp() override { w4::setClockSourcesForTest(&shiftedClock, nullptr); }
    void TearDown() override { w4::setClockSourcesForTest(nullptr, nullptr); }
    void advanceSeconds(u64 s) {
        sClockOffset += s * 1000000;
        w4::AlarmManager::wakeForTest();
    }
};

TEST_F(APIManagerAsyncClock, FinishedResultsLiveThirtySecondsAfterTheirLastRead) {
    apitest::Server server(false);
    APIManager::ConnectionData data;
    apitest::Input in;
    in.connectionData = &data;
    data.user = apitest::userWithWord(Permission_Default);
    for (u16 v : {10, 11}) {
        apitest::Output out;
        ASSERT_TRUE(server.startTestRequest(in, out, 0, false, v));
    }
    ASSERT_EQ(data.requestStore.size(), 2u);

    auto readStatus = [&](u64 id) {
        w4::JsonReader reader(true);
        EXPECT_TRUE(reader.parse("{\"requestId\": " + std::to_string(id) + "}"));
        apitest::Input q = in;
        q.parameters = &reader.root();
        apitest::Output out;
        return server.mgr.getRequestStatus(q, out);
    };
    // Both bodies are done before the clock moves.
    ASSERT_TRUE(qvtest::eventuallyWithinMs([&] {
        w4::json::Writer w;
        return data.requestStore.fetchStatus(1, w).success &&
               std::string(w.getString()).find("complete") != std::string::npos;
    }, 2000));

    // Request 1 is read every 20 s; request 0 never after it finished.
    for (int round = 0; round < 3; ++round) {
        advanceSeconds(20);
        EXPECT_TRUE(readStatus(1)) << round;
    }
    ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return data.requestStore.size() == 1; }, 5000));
    EXPECT_FALSE(readStatus(0));
    EXPECT_TRUE(readStatus(1));

    // Unread, it stays through 30 s and is gone by the purge after 35 s.
    advanceSeconds(29);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(data.requestStore.size(), 1u);
    advanceSeconds(6);
    EXPECT_TRUE(qvtest::eventuallyWithinMs([&] { return data.requestStore.size() == 0; }, 5000));
    data.user.reset();
}

TEST_F(APIManagerAsyncClock, FullStoreRefusesUntilThePurgeMakesRoom) {
    apitest::Server server(false);
    APIManager::ConnectionData data;
    apitest::Input in;
    in.connectionData = &data;
    for (size_t i = 0; i < APIManager::kMaxStoredRequests; ++i) {
        apitest::Output out;
        ASSERT_TRUE(server.startTestRequest(in, out, 0, false, 1)) << i;
    }
    apitest::Output refused;
    EXPECT_FALSE(server.startTestRequest(in, refused, 0, false, 1));
    EXPECT_EQ(refused.errorType, ErrorType_ResourceUnavailable);
    EXPECT_EQ(refused.message, "Request cannot be processed: resource error.");

    // Bodies run in order: the last one done means all are.
    ASSERT_TRUE(qvtest::eventuallyWithinMs([&] {
        w4::json::Writer w;
        return data.requestStore.fetchStatus(APIManager::kMaxStoredRequests - 1, w).success &&
               std::string(w.getString()).find("complete") != std::string::npos;
    }, 10000));
    advanceSeconds(31);
    ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return data.requestStore.size() == 0; }, 10000));
    apitest::Output again;
    EXPECT_TRUE(server.startTestRequest(in, again, 0, false, 1));
}

// A wait is woken by the body's completion, not by its own time-out.
TEST(APIManagerAsync, CompletionWakesTheConnectionsWaits) {
    apitest::Server server(false);
    APIManager::ConnectionData data;
    apitest::Input in;
    in.connectionData = &data;
    apitest::Output out;
    ASSERT_TRUE(server.startTestRequest(in, out, 200, false, 1));
    const auto before = std::chrono::steady_clock::now();
    data.waitForCompletion(40000);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    w4::json::Writer w;
    ASSERT_TRUE(data.requestStore.fetchStatus(0, w).success);
    EXPECT_NE(std::string(w.getString()).find("complete"), std::string::npos);
}

// A connection's processor that is not running: the body is refused with the same answer.
TEST(APIManagerAsync, StoppedProcessorRefusesWithResourceError) {
    apitest::Server server(false);
    APIManager::ConnectionData data;
    data.requestProcessor.stop();
    apitest::Input in;
    in.connectionData = &data;
    apitest::Output out;
    EXPECT_FALSE(server.startTestRequest(in, out, 0, false, 1));
    EXPECT_EQ(out.errorType, ErrorType_ResourceUnavailable);
    EXPECT_EQ(data.requestStore.size(), 0u);
}

} // namespace
} // namespace vq

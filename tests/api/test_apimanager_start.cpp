// The API manager's whole run in-process: start() on a thread of the test, the API served on
// 127.0.0.1, and the shut-down. What needs the server command (exit codes, signals, handed
// sockets) is tested on the program itself.
#include <boost/filesystem.hpp>

#include "apirunningserver.h"
#include "arch/jsonfile.h"
#include "support/logcapture.h"

namespace vq::apitest {
namespace {

// A manager run by start() on its own thread with its state in stateDir, binding where start()
// does by default, with a test method that stays busy until released.
class StartedServer : public RunningServer {
public:
    explicit StartedServer(const std::string& stateDir, std::vector<u16> ports = {0})
        : RunningServer(std::move(ports), 0x5eed5eed5eed5ef0ull) {
        serverConfig.persistentStateDir = stateDir;
        serverConfig.apiHost.clear();
        receiverConfig.recvHost.clear();
        (void)mgr.registerCommand("test.busy", [this](const Input&, Output& out,
                                                       const APIServer::AliveProbe&) {
            busy = true;
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            out.message = "done";
            return true;
        });
    }
    ~StartedServer() {
        release = true;
        stop();
    }

    std::atomic<bool> busy{false};
    std::atomic<bool> release{false};
};

TEST(APIManagerStart, ServesTheApiAndStopsInOrder) {
    qvtest::TempDir dir;
    qvtest::LogCapture log(0x7f | w4::LogLevel_DebugInfo);
    StartedServer server(dir.path());
    ASSERT_TRUE(server.start());

    RawClient client;
    ASSERT_TRUE(client.connect(server.apiPort()));
    const Reply reply = client.call(request("getRequestStatus", "{\"requestId\": 0}"));
    ASSERT_TRUE(reply.ok) << reply.text;
    // The manager's own handler answered.
    EXPECT_EQ(reply.message, "No request with specified ID. The ID has expired, or has never been issued.");

    EXPECT_EQ(server.stop(), APIManager::StartResult_Stopped);
    // The receivers, the serializer and both alarms are gone once the run returns.
    EXPECT_FALSE(server.mgr.mReceivers.front()->isRunning());
    EXPECT_EQ(server.mgr.mSerializationAlarm, w4::INVALID_ALARM_ID);
    EXPECT_EQ(server.mgr.mGarbageCollectAlarm, w4::INVALID_ALARM_ID);

    const std::string text = log.text();
    const size_t stopped = text.find("API server stopped.");
    const size_t closing = text.find("Closing all API connections");
    ASSERT_NE(stopped, std::string::npos);
    ASSERT_NE(closing, std::string::npos);
    EXPECT_LT(text.find("Public key: "), text.find("Listening for API connections"));
}

TEST(APIManagerStart, ReceiversShareWriterThreadsAndTheBalancerSeesEveryPort) {
    qvtest::TempDir dir;
    StartedServer server(dir.path(), {0, 0});
    server.serverConfig.maxFileWriteThreads = 1;
    // Per-port caps need every receiver in the balancer before the limits are installed.
    server.serverConfig.incomingRateLimits = {1000.0f, 2000.0f};
    ASSERT_TRUE(server.start());

    ASSERT_EQ(server.mgr.mReceivers.size(), 2u);
    EXPECT_TRUE(server.mgr.mReceivers[0]->isRunning());
    EXPECT_TRUE(server.mgr.mReceivers[1]->isRunning());
    EXPECT_NE(server.mgr.mReceivers[0]->port(), server.mgr.mReceivers[1]->port());
    // Both ports keep one finished table, so persist and purge through the first reach all.
    EXPECT_EQ(server.mgr.mReceivers[0]->finishedTable(), server.mgr.mReceivers[1]->finishedTable());
    EXPECT_EQ(server.mgr.mIdlePorts.size(), 2u);

    const RateBalancer::Installed installed = server.mgr.mRateBalancer->installed();
    EXPECT_TRUE(installed.locked);
    ASSERT_EQ(installed.limits.incomingRateLimit.size(), 2u);
    EXPECT_FLOAT_EQ(installed.limits.incomingRateLimit[1], 250000.0f);
    EXPECT_EQ(server.stop(), APIManager::StartResult_Stopped);
}

TEST(APIManagerStart, LimitsStayOpenWhenNoneWasGiven) {
    qvtest::TempDir dir;
    StartedServer server(dir.path());
    ASSERT_TRUE(server.start());
    EXPECT_FALSE(server.mgr.mRateBalancer->installed().locked);
    EXPECT_EQ(server.stop(), APIManager::StartResult_Stopped);
}

// A start-up that fails late takes down what it started: no alarm may fire on the manager the
// command then deletes, and no receiver or sender may outlive it.
TEST(APIManagerStart, LateFailureUndoesWhatStarted) {
    for (u32 step : {23u, 26u}) {
        SCOPED_TRACE(step);
        qvtest::TempDir dir;
        qvtest::LogCapture log;
        auto server = std::make_unique<StartedServer>(dir.path());
        server->mgr.setFailStartAfterStepForTest(step);
        server->run();
        ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return server->finished.load(); }, 30000));
        EXPECT_EQ(server->stop(), APIManager::StartResult_Failed);
        EXPECT_FALSE(server->mgr.mReceivers.front()->isRunning());
        EXPECT_EQ(server->mgr.mSerializationAlarm, w4::INVALID_ALARM_ID);
        EXPECT_EQ(server->mgr.mGarbageCollectAlarm, w4::INVALID_ALARM_ID);
        EXPECT_EQ(server->mgr.mDestinationManager.connectionCountForTest(), 0u);
        server.reset();
    }
}

TEST(APIManagerStart, ShutDownSavesWhatTheStoppedSerializerDropped) {
    qvtest::TempDir dir;
    StartedServer server(dir.path());
    ASSERT_TRUE(server.start());

    // A finished receiver transfer that no periodic save has written yet.
    ReceiverTransfer::TransferInfo info;
    info.transferId = "0123456789abcdef0123456789abcdef";
    info.sourceAddr = "127.0.0.1";
    info.startTime = 1;
    info.endTime = 2;
    ASSERT_TRUE(server.mgr.mReceivers.front()->finishedTable()->add(info));

    // A server-state change whose queued save waits behind a slow job: the serializer's stop
    // drops it.
    std::atomic<bool> slowRunning{false};
    server.mgr.queueSerializerJob([&] {
        slowRunning = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return RequestHandlerResult();
    });
    ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return slowRunning.load(); }, 10000));
    server.mgr.storeExternalAddress("held.example.net:8886");
    server.mgr.queueSerializerJob([&] { return server.mgr.persistServerState(); });

    EXPECT_EQ(server.stop(), APIManager::StartResult_Stopped);
    const boost::filesystem::path state(dir.path());
    EXPECT_NE(qvtest::readFile((state / "server_state.json").string()).find("held.example.net:8886"),
              std::string::npos);
    EXPECT_TRUE(boost::filesystem::exists(state / "recvtransfers" / (info.transferId + ".json")));
}

TEST(APIManagerStart, ThreadsBusyPastTheCloseLimitForceTheExit) {
    qvtest::TempDir dir;
    qvtest::LogCapture log(0x7f | w4::LogLevel_DebugInfo);
    StartedServer server(dir.path());
    ASSERT_TRUE(server.start());
    RawClient client;
    ASSERT_TRUE(client.connect(server.apiPort()));
    ASSERT_TRUE(client.sendMessage(request("test.busy")));
    ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return server.busy.load(); }, 10000));

    EXPECT_EQ(server.stop(), APIManager::StartResult_ThreadsTimedOut);
    EXPECT_TRUE(log.contains("Forcibly exiting server since not all API threads shutdown in time."));
    server.release = true;
}

} // namespace
} // namespace vq::apitest

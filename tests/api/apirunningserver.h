// Test support: the whole server started in-process (APIManager::start) with its state in a
// temporary directory, the API and the receivers on 127.0.0.1 port 0, plus "test.login"
// {"permissions": u64}, which makes the connection's user the process account with that word.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "apimanagertest.h"

namespace vq::apitest {

class RunningServer {
public:
    explicit RunningServer(std::vector<u16> ports = {0, 0}, u64 instanceId = 0x5eed5eed5eed5f00ull)
        : mgr(false, instanceId) {
        serverConfig.persistentStateDir = stateDir.path();
        serverConfig.apiHost = "127.0.0.1";
        serverConfig.apiPort = 0;
        receiverConfig.recvHost = "127.0.0.1";
        receiverConfig.ports = std::move(ports);
        registerTestLogin(mgr);
    }
    ~RunningServer() { (void)stop(); }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    // Runs start() on a thread of its own.
    void run() {
        mThread = std::thread([this] {
            Socket listener, connection;
            result = mgr.start(serverConfig, receiverConfig, listener, connection);
            finished = true;
        });
    }
    // run(), then waits until the API is served; false when start() returned first.
    bool start() {
        run();
        return qvtest::eventuallyWithinMs(
                   [&] { return finished.load() || mgr.listenAddress().port() != 0; }, 30000) &&
               !finished.load();
    }
    int stop() {
        mgr.requestStop();
        if (mThread.joinable())
            mThread.join();
        return result;
    }
    u16 apiPort() const { return mgr.listenAddress().port(); }
    u16 receivePort(size_t index) { return mgr.mReceivers.at(index)->port(); }

    qvtest::TempDir stateDir;
    ServerConfig serverConfig;
    ReceiverConfig receiverConfig;
    APIManager mgr;
    std::atomic<bool> finished{false};
    int result = -1;

private:
    std::thread mThread;
};

// An asynchronous call and its result: the immediate answer when it failed, else the answer
// of getRequestResult.
inline Reply callAsync(RawClient& client, const std::string& method,
                       const std::string& parameters = "{}", Reply* immediate = nullptr) {
    Reply first = client.call(request(method, parameters));
    const u64 id = first.u64At("requestId");
    if (!first.success || id == ~0ull) {
        if (immediate)
            *immediate = Reply();
        return first;
    }
    Reply result = client.call(
        request("getRequestResult", "{\"requestId\": " + std::to_string(id) + "}"));
    if (immediate)
        *immediate = std::move(first);
    return result;
}

} // namespace vq::apitest

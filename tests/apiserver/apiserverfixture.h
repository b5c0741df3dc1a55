// An APIServer running on 127.0.0.1 (ephemeral port) on a thread of the test, and a client that
// speaks raw native frames to it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apiserver/src/apiserver.h"
#include "arch/alarm.h"
#include "arch/jsonreader.h"
#include "arch/netaddress.h"
#include "arch/socket.h"

namespace qvtest {

// The process-wide layers the server needs: the alarm thread and the TLS layer.
class APIServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(w4::AlarmManager::initialize());
        if (!vq::APISecurityContext::isInitialized())
            vq::APISecurityContext::initialize(vq::APISecurityContext::MinVersion_TLS1_2);
    }
    void TearDown() override { w4::AlarmManager::shutdown(); }
};

inline const ::testing::Environment* const kAPIServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new APIServerEnvironment);

// Waits up to timeoutMs for the condition, polling every 5 ms.
inline bool eventually(const std::function<bool()>& condition, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Runs the server's listenAndRun on a thread; stop() ends it and returns run's result.
class ServerRunner {
public:
    vq::APIServer server;

    ServerRunner() { security.generateKeys = true; }
    ~ServerRunner() {
        if (mThread.joinable()) {
            server.stop();
            mThread.join();
        }
    }

    // Starts and waits until the server is ready; false when run ended first.
    bool start(vq::Socket preEstablished = vq::Socket(),
               std::vector<vq::HostAndPort> connect = {}) {
        auto ready = std::make_shared<std::promise<void>>();
        std::future<void> readyFuture = ready->get_future();
        server.mReadyHook = [ready] { ready->set_value(); };
        std::promise<bool> done;
        mResult = done.get_future();
        mThread = std::thread([this, pre = std::move(preEstablished), connect,
                               done = std::move(done)]() mutable {
            done.set_value(server.listenAndRun(security, vq::NetAddress(0x7F000001u, 0),
                                               std::move(pre), connect));
        });
        while (readyFuture.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            if (mResult.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                return false;
        }
        return true;
    }
    // Waits for run to end by itself; false when it did not within the time.
    bool waitEnded(int timeoutMs, bool* result) {
        if (mResult.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready)
            return false;
        *result = mResult.get();
        mThread.join();
        return true;
    }
    bool stop() {
        server.stop();
        bool result = false;
        EXPECT_TRUE(waitEnded(10000, &result));
        return result;
    }
    vq::NetAddress address() const { return server.listenAddress(); }

    vq::APIServer::SecurityConfig security;

private:
    std::thread mThread;
    std::future<bool> mResult;
};

// One native frame.
struct Frame {
    std::string tag;
    std::string payload;
};

// A raw TCP client of the server.
class RawClient {
public:
    vq::Socket socket;

    bool connect(const vq::NetAddress& address, u32 fromAddress = 0x7F000001u) {
        if (!socket.createStream() || !socket.bind(vq::NetAddress(fromAddress, 0)))
            return false;
        timeval tv{10, 0};  // a test that goes wrong must not hang
        ::setsockopt(socket.handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return socket.connect(address);
    }
    bool sendBytes(const std::string& bytes) { return socket.sendAll(bytes.data(), bytes.size()); }
    bool sendMessage(const std::string& message) { return sendBytes(frame("QS", message)); }

    static std::string frame(const std::string& tag, const std::string& payload) {
        char header[16];
        std::snprintf(header, sizeof header, "%8.8x", static_cast<unsigned>(payload.size()));
        return tag + header + payload;
    }

    // The next frame; false on end of stream or time-out.
    bool readFrame(Frame* out) {
        char header[10];
        if (!socket.recvAll(header, sizeof header))
            return false;
        out->tag.assign(header, 2);
        const unsigned length = std::stoul(std::string(header + 2, 8), nullptr, 16);
        out->payload.assign(length, '\0');
        return length == 0 || socket.recvAll(out->payload.data(), length);
    }
    // The next frame that is not a heartbeat, counting the heartbeats passed.
    bool readResponse(Frame* out, int* heartbeats = nullptr) {
        for (;;) {
            if (!readFrame(out))
                return false;
            if (out->payload != vq::API_HEARTBEAT_MESSAGE)
                return true;
            if (heartbeats != nullptr)
                ++*heartbeats;
        }
    }
    // True when the server closed the connection (nothing more to read).
    bool closedByServer() {
        char byte;
        return ::recv(socket.handle(), &byte, 1, 0) == 0;
    }
};

// A response envelope read back.
struct Response {
    std::string text;
    std::unique_ptr<w4::JsonReader> reader = std::make_unique<w4::JsonReader>(false);

    bool parse(const std::string& payload) {
        text = payload;
        return reader->parse(text, 0) && reader->root().isMapping();
    }
    const w4::JsonNode& root() const { return reader->root(); }
    bool success() const { return root()["success"].boolValue(); }
    std::string errorType() const { return root()["errorType"].string(); }
    std::string message() const { return root()["message"].string(); }
    bool has(const char* key) const { return root().keys().count(key) != 0; }
};

// Sends one request and reads its response.
inline bool roundTrip(RawClient& client, const std::string& request, Response* response,
                      int* heartbeats = nullptr) {
    Frame frame;
    return client.sendMessage(request) && client.readResponse(&frame, heartbeats) &&
           response->parse(frame.payload);
}

} // namespace qvtest

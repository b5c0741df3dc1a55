// vq::TelemetryManager: the process-wide telemetry client.
//
// This is the start-up's least form of it: it is created, started with the server UID,
// stopped and destroyed at the points of the server's run, and it reports nothing yet.
// Created and destroyed by the server command on the main thread; sManager is read by
// producers on any thread.
#pragma once

#include <atomic>
#include <string>

#include "arch/types.h"
#include "server/net/id.h"

namespace vq {

class TelemetryManager {
public:
    // The deployment's endpoint when debug-telemetry-host is not given. It is this host, so
    // that nothing leaves the machine unless an endpoint is configured.
    static constexpr const char* kDefaultHost = "127.0.0.1";
    static constexpr u16 kDefaultPort = 8885;
    static constexpr u32 kServerUidBytes = ServerUidBytes;

    // The process-wide manager; null when telemetry is disabled.
    static TelemetryManager* sManager;

    TelemetryManager(const std::string& host, u16 port, bool fullServer);
    ~TelemetryManager();
    TelemetryManager(const TelemetryManager&) = delete;
    TelemetryManager& operator=(const TelemetryManager&) = delete;

    // False when already running.
    [[nodiscard]] bool start(const u8 serverUid[kServerUidBytes]);
    // False when not running.
    [[nodiscard]] bool stop();

    const std::string& host() const { return mHost; }
    u16 port() const { return mPort; }

    // Every entry in a packet of its own, statistics every 10 s instead of 900 s.
    std::atomic<bool> immediate{false};

private:
    std::string mHost;
    u16 mPort;
    bool mFullServer;
    bool mRunning = false;
};

} // namespace vq

// vq::APIManager: builds, runs and stops the whole server behind the API.
//
// This is the start-up's least form of it: start() installs the stop callback for console
// events (Ctrl-C, Ctrl-Break, console close; SIGINT, SIGQUIT, SIGHUP and SIGTERM on Linux),
// blocks the calling thread until one arrives, and returns 0. There is no API listener,
// receiver or state yet. Built, started and destroyed by the server command on the main
// thread; the stop callback runs on the console signal thread.
#pragma once

#include "arch/socket.h"
#include "arch/types.h"
#include "server/api/serverconfig.h"

namespace vq {

class APIManager {
public:
    // start() results.
    enum StartResult : int {
        StartResult_Stopped = 0,         // a normal stop
        StartResult_Failed = 1,          // the start failed; the cause is logged
        StartResult_ThreadsTimedOut = 2, // API threads still ran 20 s after the stop
    };

    APIManager(bool encryptionUnavailable, u64 instanceId);
    ~APIManager();
    APIManager(const APIManager&) = delete;
    APIManager& operator=(const APIManager&) = delete;

    // Runs the server on the calling thread until it is told to stop. Either socket may be
    // invalid; both stay the caller's.
    [[nodiscard]] int start(const ServerConfig& serverConfig, const ReceiverConfig& receiverConfig,
                            Socket& listener, Socket& connection);

    // Asks a running start() to return (what the console callback does). Any thread.
    void requestStop();

    u64 instanceId() const { return mInstanceId; }

private:
    static void onConsoleStop(u32 event);

    bool mEncryptionUnavailable;
    u64 mInstanceId;
};

} // namespace vq

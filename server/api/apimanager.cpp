#include "server/api/apimanager.h"

#include <condition_variable>
#include <mutex>

#include "arch/crashlog.h"
#include "arch/log.h"
#include "server/net/id.h"

namespace vq {

namespace {
// The stop request is process-wide: the console callback is a plain function.
std::mutex sStopMutex;
std::condition_variable sStopWake;
bool sStopRequested = false;
} // namespace

APIManager::APIManager(bool encryptionUnavailable, u64 instanceId)
    : mEncryptionUnavailable(encryptionUnavailable), mInstanceId(instanceId)
{
}

APIManager::~APIManager() = default;

void APIManager::onConsoleStop(u32 /*event*/)
{
    std::lock_guard<std::mutex> lock(sStopMutex);
    sStopRequested = true;
    sStopWake.notify_all();
}

void APIManager::requestStop() { onConsoleStop(w4::ConsoleEvent_Close); }

int APIManager::start(const ServerConfig& /*serverConfig*/,
                      const ReceiverConfig& /*receiverConfig*/, Socket& /*listener*/,
                      Socket& /*connection*/)
{
    w4::setConsoleControlHandler(&APIManager::onConsoleStop);
    QV_LOG_INFO("Server running with instance id %s; waiting for a stop request.",
                formatServerId(mInstanceId).c_str());
    std::unique_lock<std::mutex> lock(sStopMutex);
    sStopWake.wait(lock, [] { return sStopRequested; });
    QV_LOG_INFO("Server stopping.");
    return StartResult_Stopped;
}

} // namespace vq

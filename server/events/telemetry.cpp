#include "server/events/telemetry.h"

namespace vq {

TelemetryManager* TelemetryManager::sManager = nullptr;

TelemetryManager::TelemetryManager(const std::string& host, u16 port, bool fullServer)
    : mHost(host), mPort(port), mFullServer(fullServer)
{
}

// False only when not running, which is what the destructor wants anyway.
TelemetryManager::~TelemetryManager() { (void)stop(); }

bool TelemetryManager::start(const u8* /*serverUid*/)
{
    if (mRunning)
        return false;
    mRunning = true;
    return true;
}

bool TelemetryManager::stop()
{
    if (!mRunning)
        return false;
    mRunning = false;
    return true;
}

} // namespace vq

// vq::IgdpService: keeps a receiver's UDP port forwarded on the local Internet gateway. It
// looks for a UPnP Internet Gateway Device and, failing that, for a NAT-PMP gateway, maps the
// port on the one it found as soon as it has found it, and refreshes the mapping every five
// minutes for as long as it runs. A UPnP mapping is deleted at stop; a NAT-PMP one is left to
// expire at the gateway.
//
// Owned by its receiver, whose thread calls start() and stop(). All gateway work runs on the
// service's own "igdp" thread. Failures are log lines only: the receiver works the same with
// or without a mapping.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "arch/alarm.h"
#include "arch/event.h"
#include "arch/thread.h"
#include "arch/types.h"

namespace vq {

class IgdpService {
public:
    enum Mode : u32 { Mode_None = 0, Mode_Upnp = 1, Mode_NatPmp = 2 };

    static constexpr int kRefreshIntervalMs = 300000;
    static constexpr int kUpnpSearchMs = 2000;
    static constexpr unsigned char kUpnpMulticastTtl = 2;
    static constexpr u32 kNatPmpLifetimeSeconds = 3600;
    static constexpr const char* kMappingDescription = "quorvelle";

    IgdpService();
    // Stops the service when it still runs.
    ~IgdpService();
    IgdpService(const IgdpService&) = delete;
    IgdpService& operator=(const IgdpService&) = delete;

    // Starts the "igdp" thread for the receiver bound to `interfaceAddress` (dotted IPv4; the
    // interface of the UPnP search). False, with "Failed to start IGDP service thread" logged,
    // when the thread cannot start or the service already runs.
    [[nodiscard]] bool start(const std::string& interfaceAddress, u16 internalPort,
                             u16 externalPort);
    // Ends a NAT-PMP wait early, deletes a UPnP mapping and joins the thread. Harmless when the
    // service never started or its search failed.
    void stop();

    // The gateway kind found; Mode_None while searching and after a failed search.
    Mode mode() const { return static_cast<Mode>(mMode.load(std::memory_order_acquire)); }

    // Test seam: NAT-PMP talks to this gateway (dotted IPv4) instead of the default route's
    // next hop. Call before start.
    void setNatPmpGatewayForTest(const std::string& gateway);

private:
    struct UpnpState;
    struct NatPmpState;

    int onStart();
    int onTick();
    void onStop();

    [[nodiscard]] bool initUpnp();
    [[nodiscard]] bool initNatPmp();
    [[nodiscard]] bool addPortMapping();
    void deletePortMapping();
    bool stopRequested();

    std::string mInterfaceAddress;
    u16 mInternalPort = 0;
    u16 mExternalPort = 0;
    std::atomic<u32> mMode{Mode_None};

    w4::PeriodicThread mWorker;
    // The stop request that long NAT-PMP waits check; the event wakes a wait in progress.
    w4::Mutex mStopMutex;
    bool mStopRequested = false;
    w4::Event mStopEvent;

    std::unique_ptr<UpnpState> mUpnp;
    std::unique_ptr<NatPmpState> mNatPmp;
    std::string mForcedNatPmpGateway;
};

} // namespace vq

#include "server/net/igdp.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cstring>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>

#include "arch/clock.h"
#include "arch/log.h"

namespace vq {

namespace {

// Search order of the UPnP discovery: the gateway itself, its two connection services, then
// any root device.
const char* const kUpnpSearchTypes[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    "upnp:rootdevice",
    nullptr,
};

// The result of GetValidIGD for a connected gateway; 2 (not connected) and 3 (not a gateway)
// do not count.
constexpr int kConnectedIgd = 1;

// A wait planned this long (in whole seconds) or longer is the last one.
constexpr i64 kNatPmpLastWaitSeconds = 2;

double millisSince(u64 startMicros) {
    return double(w4::monotonicMicros() - startMicros) / 1000.0;
}

} // namespace

struct IgdpService::UpnpState {
    UPNPDev* devices = nullptr;
    UPNPUrls urls{};
    IGDdatas data{};
    bool urlsValid = false;
    char lanAddress[64] = {};
    bool mappingMade = false;

    void release() {
        if (urlsValid) {
            FreeUPNPUrls(&urls);
            urlsValid = false;
        }
        if (devices) {
            freeUPNPDevlist(devices);
            devices = nullptr;
        }
        std::memset(&urls, 0, sizeof urls);
        std::memset(&data, 0, sizeof data);
        lanAddress[0] = '\0';
    }
};

struct IgdpService::NatPmpState {
    natpmp_t client{};
    natpmpresp_t response{};
    bool open = false;

    void release() {
        if (open) {
            closenatpmp(&client);
            open = false;
        }
        std::memset(&client, 0, sizeof client);
        client.s = -1;
    }
};

IgdpService::IgdpService() : mUpnp(new UpnpState), mNatPmp(new NatPmpState) {}

IgdpService::~IgdpService() { stop(); }

void IgdpService::setNatPmpGatewayForTest(const std::string& gateway) {
    mForcedNatPmpGateway = gateway;
}

bool IgdpService::start(const std::string& interfaceAddress, u16 internalPort,
                        u16 externalPort) {
    if (mWorker.isRunning()) {
        QV_LOG_ERROR("Failed to start IGDP service thread");
        return false;
    }
    mInterfaceAddress = interfaceAddress;
    mInternalPort = internalPort;
    mExternalPort = externalPort;
    mMode.store(Mode_None, std::memory_order_release);
    {
        w4::MutexLock lock(mStopMutex);
        mStopRequested = false;
    }
    if (!mStopEvent.isValid() && !mStopEvent.create()) {
        QV_LOG_ERROR("Failed to start IGDP service thread");
        return false;
    }
    mStopEvent.reset();
    if (!mWorker.start(
            "igdp", 0, [this] { return onStart(); }, [this] { return onTick(); },
            [this] { onStop(); })) {
        QV_LOG_ERROR("Failed to start IGDP service thread");
        return false;
    }
    return true;
}

void IgdpService::stop() {
    {
        w4::MutexLock lock(mStopMutex);
        mStopRequested = true;
    }
    mStopEvent.set();
    (void)mWorker.stop();  // false when it never started, which is harmless here
}

bool IgdpService::stopRequested() {
    w4::MutexLock lock(mStopMutex);
    return mStopRequested;
}

int IgdpService::onStart() {
    if (initUpnp()) {
        mMode.store(Mode_Upnp, std::memory_order_release);
    } else if (initNatPmp()) {
        mMode.store(Mode_NatPmp, std::memory_order_release);
    } else {
        QV_LOG_WARNING("Failed to initialize NAT traversal.");
        deletePortMapping();
        return -1;
    }
    // A stop that came during the search: no tick, so nothing is mapped; the first wait sees
    // the stop and onStop releases what the search holds.
    if (stopRequested())
        return kRefreshIntervalMs;
    // Map at once: waiting a whole refresh interval would leave the receiver unreachable from
    // outside for its first minutes.
    return 0;
}

int IgdpService::onTick() {
    switch (mode()) {
    case Mode_Upnp:
        if (!addPortMapping())
            QV_LOG_WARNING("Failed to update UPnP. Will try again.");
        break;
    case Mode_NatPmp: {
        const int r = sendnewportmappingrequest(&mNatPmp->client, NATPMP_PROTOCOL_UDP,
                                                mInternalPort, mExternalPort,
                                                kNatPmpLifetimeSeconds);
        if (r < 0) {
            QV_LOG_DEBUG_INFO("(NAT-PMP) request new port mapping result=%d.", r);
            QV_LOG_WARNING("Failed to update NAT-PMP. Will try again.");
        } else {
            QV_LOG_DEBUG_INFO("(NAT-PMP) UDP port mapping updated.");
        }
        break;
    }
    default:
        break;
    }
    return kRefreshIntervalMs;
}

void IgdpService::onStop() { deletePortMapping(); }

bool IgdpService::initUpnp() {
    QV_LOG_DEBUG_INFO("(UPnP) init.");
    UpnpState& u = *mUpnp;
    u.release();

    const u64 searchStart = w4::monotonicMicros();
    int error = 0;
    const char* searchInterface = mInterfaceAddress.empty() ? nullptr : mInterfaceAddress.c_str();
    u.devices = upnpDiscoverDevices(kUpnpSearchTypes, kUpnpSearchMs, searchInterface, nullptr,
                                    UPNP_LOCAL_PORT_ANY, 0, kUpnpMulticastTtl, &error, 0);
    QV_LOG_DEBUG_INFO("(UPnP) IGD discover took %.1f ms; error=%d.", millisSince(searchStart),
                      error);
    if (!u.devices) {
        QV_LOG_DEBUG_INFO("(UPnP) no devices found.");
        return false;
    }

    const u64 pickStart = w4::monotonicMicros();
    const int r = UPNP_GetValidIGD(u.devices, &u.urls, &u.data, u.lanAddress,
                                   static_cast<int>(sizeof u.lanAddress));
    // Any non-zero result has filled the URLs.
    u.urlsValid = r != 0;
    QV_LOG_DEBUG_INFO("(UPnP) get valid IGD took %.1f ms; result=%d.", millisSince(pickStart), r);
    if (r != kConnectedIgd) {
        u.release();
        return false;
    }
    QV_LOG_DEBUG_INFO("(UPnP) ready.");
    return true;
}

bool IgdpService::initNatPmp() {
    QV_LOG_DEBUG_INFO("(NAT-PMP) init.");
    NatPmpState& n = *mNatPmp;
    n.release();

    int forceGateway = 0;
    in_addr_t forcedGateway = 0;
    if (!mForcedNatPmpGateway.empty()) {
        in_addr address{};
        if (inet_pton(AF_INET, mForcedNatPmpGateway.c_str(), &address) == 1) {
            forceGateway = 1;
            forcedGateway = address.s_addr;
        }
    }
    // Finds the default route's next hop, opens a non-blocking UDP socket and connects it to
    // the gateway's NAT-PMP port.
    int r = initnatpmp(&n.client, forceGateway, forcedGateway);
    // A failed init can leave its socket open: release closes whatever it holds.
    n.open = n.client.s >= 0;
    if (r < 0) {
        QV_LOG_DEBUG_INFO("(NAT-PMP) could not init; result=%d.", r);
        n.release();
        return false;
    }

    r = sendpublicaddressrequest(&n.client);
    if (r < 0) {
        QV_LOG_DEBUG_INFO("(NAT-PMP) send public address request; result=%d", r);
        n.release();
        return false;
    }

    // libnatpmp resends the request at 250 ms and then at doubling intervals; each pass waits
    // until its next resend time. A stop request ends the wait between passes, and the stop
    // event cuts a pass short.
    r = NATPMP_TRYAGAIN;
    i64 previousPlannedMs = 0;
    for (;;) {
        if (previousPlannedMs / 1000 >= kNatPmpLastWaitSeconds)
            break;
        if (stopRequested())
            break;
        timeval timeout{};
        getnatpmprequesttimeout(&n.client, &timeout);
        i64 plannedMs = i64(timeout.tv_sec) * 1000 + timeout.tv_usec / 1000;
        if (plannedMs < 0)
            plannedMs = 0;
        previousPlannedMs = plannedMs;

        pollfd fds[2] = {{n.client.s, POLLIN, 0}, {mStopEvent.fd(), POLLIN, 0}};
        const int ready = poll(fds, 2, static_cast<int>(plannedMs));
        if (ready < 0 || (fds[0].revents & ~POLLIN) != 0) {
            n.release();
            return false;
        }
        if (fds[0].revents == 0 && (fds[1].revents & POLLIN) != 0)
            continue;  // woken by stop: the next pass sees the request
        r = readnatpmpresponseorretry(&n.client, &n.response);
        if (r != NATPMP_TRYAGAIN)
            break;
    }

    if (r == 0) {
        QV_LOG_DEBUG_INFO("(NAT-PMP) ready.");
        return true;
    }
    QV_LOG_DEBUG_INFO("(NAT-PMP) result=%d.", r);
    n.release();
    return false;
}

bool IgdpService::addPortMapping() {
    UpnpState& u = *mUpnp;
    char externalAddress[40] = {};
    int r = UPNP_GetExternalIPAddress(u.urls.controlURL, u.data.first.servicetype,
                                      externalAddress);
    if (r != UPNPCOMMAND_SUCCESS) {
        QV_LOG_DEBUG_INFO("(UPnP) get external address result=%d", r);
        return false;
    }
    const std::string externalPort = std::to_string(mExternalPort);
    const std::string internalPort = std::to_string(mInternalPort);
    r = UPNP_AddPortMapping(u.urls.controlURL, u.data.first.servicetype, externalPort.c_str(),
                            internalPort.c_str(), u.lanAddress, kMappingDescription, "UDP",
                            nullptr, "0");
    if (r != UPNPCOMMAND_SUCCESS) {
        QV_LOG_DEBUG_INFO("(UPnP) add port mapping result=%d", r);
        return false;
    }
    u.mappingMade = true;
    QV_LOG_DEBUG_INFO("(UPnP) UDP port mapping updated.");
    return true;
}

void IgdpService::deletePortMapping() {
    UpnpState& u = *mUpnp;
    if (u.mappingMade) {
        const std::string externalPort = std::to_string(mExternalPort);
        UPNP_DeletePortMapping(u.urls.controlURL, u.data.first.servicetype, externalPort.c_str(),
                               "UDP", nullptr);
        u.mappingMade = false;
    }
    u.release();
    mNatPmp->release();
}

} // namespace vq

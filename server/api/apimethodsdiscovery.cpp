// The discovery methods: one server waits for a discovery id, another sends a packet with it
// from one of its receive ports, and the waiting side learns the address it was seen from.
#include <sys/random.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "arch/clock.h"
#include "arch/log.h"
#include "arch/netaddress.h"
#include "server/api/apimanager.h"
#include "server/api/apimethodhelpers.h"
#include "server/net/qorsocket.h"

namespace vq {

namespace {

constexpr u16 kDefaultDestinationPort = 8886;
constexpr double kDefaultTimeoutSeconds = 10.0;
constexpr double kMaxTimeoutSeconds = 4294967.295;

// Ids come from the non-blocking generator: an early-boot pool that is not ready yet is a
// failure, not a stall of the connection thread. Zero is never handed out, since no sender
// may send it.
bool drawDiscoveryId(u64* id)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        u64 value = 0;
        if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
            return false;
        if (value != 0) {
            *id = value;
            return true;
        }
    }
    return false;
}

} // namespace

bool APIManager::sendDiscoverPacketAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_Discovery))
        return false;
    const w4::JsonNode& params = *in.parameters;
    std::string host;
    u16 port = kDefaultDestinationPort;
    u64 id = 0;
    if (!params.getRequired("destinationAddress", host, w4::JsonNode::Limits<std::string>{true}))
        return missingParameter(out, "destinationAddress");
    (void)params.getWithDefault<u16>("destinationPort", port, kDefaultDestinationPort,
                                     {1, 65535, false});
    if (!params.getRequired<u64>("discoverId", id, {1, std::numeric_limits<u64>::max(), false}))
        return missingParameter(out, "discoverId");

    NetAddress destination;
    std::string error;
    if (!lookupHost(host, port, &destination, &error, LookupMode_Datagram))
        return fail(out, error, ErrorType_OperationFailed);
    if (!destination.isValid())
        return fail(out, "Destination " + host + " is not a valid address.",
                    ErrorType_OperationFailed);

    auto data = RequestData<bool>::create();
    data->value = false;
    bool* sent = &data->value;
    auto body = [this, id, destination, sent]() {
        w4::MutexLock lock(mReceiversMutex);
        for (const std::unique_ptr<Receiver>& receiver : mReceivers) {
            // The receiver's thread owns the socket and its relay tunnel, so the packet goes
            // out from there. A send that outlasts the wait still finds what it needs.
            QorSocket* socket = &const_cast<QorSocketSecure&>(receiver->socket());
            auto ok = std::make_shared<std::atomic<bool>>(false);
            const bool ran = receiver->runOnThread([this, id, destination, socket, ok] {
                bool done = false;
                (void)mDiscoveryManager.sendDiscoveryPacket(id, destination, *socket, &done);
                ok->store(done);
            });
            *sent = ran && ok->load();
            if (*sent)
                break;
            Receiver::Info info;
            receiver->getInfo(&info);
            QV_LOG_INFO("Failed to send discovery packets by the Receiver receiving at Port -> %hu ",
                        static_cast<unsigned short>(info.receiverAddress.port()));
        }
        return RequestHandlerResult();
    };
    auto writer = [data](w4::json::Writer& w) {
        w.StartObject();
        w.Key("discoverPacketSent");
        w.Bool(data->value);
        w.EndObject();
    };
    u64 requestId = 0;
    if (!startAsyncRequest(in, out, data, std::move(body), nullptr, std::move(writer), &requestId))
        return false;
    out.message = "Sending discover packet requested.";
    out.result.StartObject();
    out.result.Key("requestId");
    out.result.Uint64(requestId);
    out.result.EndObject();
    return true;
}

bool APIManager::recvDiscoverPacketAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_Discovery))
        return false;
    double seconds = kDefaultTimeoutSeconds;
    (void)in.parameters->getWithDefault<double>("timeoutSeconds", seconds, kDefaultTimeoutSeconds,
                                                {0.0, kMaxTimeoutSeconds, false});
    const double ms = std::ceil(seconds * 1000.0);
    const u32 timeoutMs = ms >= 4294967295.0 ? std::numeric_limits<u32>::max()
                                             : static_cast<u32>(ms > 0 ? ms : 0);
    const u64 timeoutMicros = u64(timeoutMs) * 1000;

    u64 id = 0;
    if (!drawDiscoveryId(&id))
        return fail(out, "Failed to create a discover id.", ErrorType_OperationFailed);
    // Time spent queued behind earlier requests of this connection counts against the wait.
    const u64 startMicros = w4::monotonicMicros();

    auto data = RequestData<NetAddress>::create();
    NetAddress* seen = &data->value;
    const std::atomic<bool>* terminate = &connectionData(in).TerminateFlag;
    auto body = [this, id, startMicros, timeoutMicros, seen, terminate]() {
        return mDiscoveryManager.waitForId(id, startMicros, timeoutMicros, seen, terminate);
    };
    auto writer = [data](w4::json::Writer& w) {
        w.StartObject();
        w.Key("address");
        w << data->value.ipString();
        w.Key("port");
        w.Uint(data->value.port());
        w.EndObject();
    };
    u64 requestId = 0;
    if (!startAsyncRequest(in, out, data, std::move(body), nullptr, std::move(writer), &requestId))
        return false;
    out.message = "Wait for discover packet requested.";
    out.result.StartObject();
    out.result.Key("requestId");
    out.result.Uint64(requestId);
    out.result.Key("discoverId");
    out.result.Uint64(id);
    out.result.EndObject();
    return true;
}

} // namespace vq

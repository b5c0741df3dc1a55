#include "server/net/packettrace.h"

#include <string>

#include "arch/log.h"

namespace vq {

namespace detail {
std::atomic<bool> sPacketTraceEnabled{false};
}

const char* packetTraceKind(const u8* data, u64 length) {
    if (length == 0)
        return "unknown";
    if (data[0] == 127)
        return "discover";
    if (data[0] < 126)
        return "unencrypted";
    return "encrypted";
}

void logPacketTrace(const NetAddress& local, const NetAddress& peer, const NetAddress& other,
                    const u8* data, u64 length, bool sent) {
    if (!w4::isLogLevelEnabled(w4::LogLevel_DebugInfo))
        return;
    std::string socketText = local.toString();
    if (peer.isValid())
        socketText += " restricted to " + peer.toString();
    QV_LOG_DEBUG_INFO("TRACE: Packet %s on socket [%s]: type [%s] size [%u] %s [%s]",
                      sent ? "sent" : "rcvd", socketText.c_str(), packetTraceKind(data, length),
                      static_cast<unsigned>(length), sent ? "to" : "from",
                      other.toString().c_str());
}

} // namespace vq

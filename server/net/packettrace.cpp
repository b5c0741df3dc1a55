/*
 * Holds the process-wide trace flag and turns one datagram into a debug log line. The type shown
 * comes from the first byte alone, so a secure datagram is named without being decrypted.
 * logPacketTrace tests the log level but not the flag, so callers have to test that first.
 */
#include "server/net/packettrace.h"

#include <string>

#include "arch/log.h"
#include "server/net/datagram.h"

namespace vq {

namespace detail {
std::atomic<bool> sPacketTraceEnabled{false};
}

const char* packetTraceKind(const u8* data, u64 length) {
    if (length == 0)
        return "unknown";
    switch (datagramKindOf(data[0])) {
    case DatagramKind_Plain:
        return "unencrypted";
    case DatagramKind_Discovery:
        return "discover";
    case DatagramKind_SecureHandshake:
    case DatagramKind_SecureData:
    case DatagramKind_Unknown:
        break;
    }
    // The unused bytes count as encrypted too: whatever they are, they are not in the clear.
    return "encrypted";
}

void logPacketTrace(const NetAddress& local, const NetAddress& peer, const NetAddress& other,
                    const u8* data, u64 length, bool sent) {
    // Tested before any text is built, so a masked level costs no address formatting.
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

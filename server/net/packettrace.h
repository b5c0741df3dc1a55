// The packet trace: one log line per datagram a transfer socket sends or receives, written
// while the process-wide trace flag is on (the server's "debug-trace-packets" option) and the
// debug information level is in the log mask.
//
// The flag is set once at start-up, before any engine runs, and read on every send and
// receive; reading it costs one relaxed atomic load.
#pragma once

#include <atomic>

#include "arch/netaddress.h"
#include "arch/types.h"

namespace vq {

namespace detail {
extern std::atomic<bool> sPacketTraceEnabled;
}

inline void setPacketTraceEnabled(bool on) {
    detail::sPacketTraceEnabled.store(on, std::memory_order_relaxed);
}
inline bool isPacketTraceEnabled() {
    return detail::sPacketTraceEnabled.load(std::memory_order_relaxed);
}

// The kind of a datagram (datagram.h) as the trace names it: "unknown" (empty), "discover",
// "unencrypted" (plain) or "encrypted" (the secure kinds and the unused bytes 126 and 128 up).
const char* packetTraceKind(const u8* data, u64 length);

// Writes "TRACE: Packet sent|rcvd on socket [<local>( restricted to <peer>)] type [<kind>]
// size [<n>] to|from [<other>]" at the debug information level. peer may be unset.
void logPacketTrace(const NetAddress& local, const NetAddress& peer, const NetAddress& other,
                    const u8* data, u64 length, bool sent);

} // namespace vq

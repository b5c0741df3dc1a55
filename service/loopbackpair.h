// The loopback TCP connection the service hands to the server: the service keeps
// `connecting`, the server adopts `accepted`, and closing `connecting` asks the server to stop.
//
// createLoopbackSocketPair() proves that the accepted end is the peer of the service's own
// connection before anyone relies on it: the four addresses must match, and two random values
// sent one each way must arrive at the other end. Any other local process may connect to the listener first;
// such a stray connection fails the check and is dropped. Up to three accepts are tried, each
// announced to the notifier with its start hint.
//
// All three sockets are close-on-exec with TCP_NODELAY on; Process::start passes `accepted`
// on by name. Destroying the pair closes `connecting`, `accepted`, then `listener`.
#pragma once

#include <functional>

#include "arch/netaddress.h"
#include "arch/socket.h"

namespace vq {

class ServiceNotifier;

struct LoopbackSocketPair {
    Socket connecting;
    Socket accepted;
    Socket listener;

    LoopbackSocketPair() = default;
    ~LoopbackSocketPair();
    LoopbackSocketPair(const LoopbackSocketPair&) = delete;
    LoopbackSocketPair& operator=(const LoopbackSocketPair&) = delete;

    // Test seam: called with the listener's address after listen and before the service's
    // own connection is started, so that a test can queue stray connections ahead of it.
    using ListenHook = std::function<void(const NetAddress&)>;

    // True when all three sockets were made and verified; false leaves the pair as it was.
    [[nodiscard]] bool createLoopbackSocketPair(ServiceNotifier& notifier, const ListenHook& hook = {});
};

// True when the two sockets are the two ends of one loopback connection (both non-blocking).
[[nodiscard]] bool verifySocketPair(Socket& connecting, Socket& accepted);

} // namespace vq

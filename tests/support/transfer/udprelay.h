// A UDP relay on 127.0.0.1 between one sender and its receiver, for tests that watch the
// datagrams on the wire: the sender talks to address(), the relay forwards to the receiver
// and back to the last address the sender used. Each direction may have a watcher, called on
// the relay's thread for every datagram before it is forwarded.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "arch/netaddress.h"
#include "arch/socket.h"
#include "arch/types.h"

namespace vq::testtransfer {

class UdpRelay {
public:
    using Watcher = std::function<void(const u8* data, i64 length)>;

    UdpRelay(const NetAddress& receiver, Watcher towardsReceiver, Watcher towardsSender);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    NetAddress address() const { return mAddress; }

private:
    void run();

    const NetAddress mReceiver;
    const Watcher mTowardsReceiver;
    const Watcher mTowardsSender;
    Socket mFront;  // towards the sender
    Socket mBack;   // towards the receiver
    NetAddress mAddress;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

} // namespace vq::testtransfer

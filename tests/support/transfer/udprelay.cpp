/*
 * One thread serves two loopback sockets: datagrams arriving at mFront leave through mBack for the
 * receiver, and replies arriving at mBack leave through mFront. The constructor binds both sockets
 * before starting the thread, and the destructor joins it before the members go away.
 */
#include "support/transfer/udprelay.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace vq::testtransfer {

UdpRelay::UdpRelay(const NetAddress& receiver, Watcher towardsReceiver, Watcher towardsSender)
    : mReceiver(receiver), mTowardsReceiver(std::move(towardsReceiver)),
      mTowardsSender(std::move(towardsSender)) {
    for (Socket* s : {&mFront, &mBack}) {
        EXPECT_TRUE(s->createDatagram());
        EXPECT_TRUE(s->bind(NetAddress(0x7F000001, 0)));
        // The drain loops in run() rely on this: a blocking recvFrom would hang on an empty queue
        // and stall the other direction.
        EXPECT_TRUE(s->setNonBlocking(true));
    }
    EXPECT_TRUE(mFront.localAddress(&mAddress));
    mThread = std::thread([this] { run(); });
}

UdpRelay::~UdpRelay() {
    // Seen within about 20 ms on an idle relay, when poll times out.
    mStop = true;
    mThread.join();
}

void UdpRelay::run() {
    u8 buffer[Socket::kMaxDatagramSize];
    NetAddress sender;
    while (!mStop.load()) {
        pollfd fds[2] = {{mFront.handle(), POLLIN, 0}, {mBack.handle(), POLLIN, 0}};
        if (::poll(fds, 2, 20) <= 0)
            continue;
        NetAddress from;
        for (i64 n; (n = mFront.recvFrom(buffer, &from)) > 0;) {
            sender = from;
            if (mTowardsReceiver)
                mTowardsReceiver(buffer, n);
            (void)mBack.sendTo(buffer, u64(n), mReceiver);
        }
        for (i64 n; (n = mBack.recvFrom(buffer, &from)) > 0;) {
            if (mTowardsSender)
                mTowardsSender(buffer, n);
            // Until the sender's first datagram there is no return address, so the reply is
            // watched but dropped.
            if (sender.isValid())
                (void)mFront.sendTo(buffer, u64(n), sender);
        }
    }
}

} // namespace vq::testtransfer

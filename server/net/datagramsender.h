// vq::DatagramSender: where a sender transfer's packets go. The engine hands each sub-transfer
// the one of its connection: over a QorSocketSecure in the server (secure/securedatagramsender.h),
// an in-memory link in tests, a null sink in benchmarks.
//
// A send takes one plain packet of at most payloadSize() bytes and answers the bytes sent, or a
// negative result (-1: the system error is in socketError()). keyText is the peer key the secure
// channel must find (empty: any); minCipher the weakest protection the packet may travel with.
//
// Batches: the caller builds packets in batch() (reset with the secure header's headroom when
// isSecure()) and hands them over with sendBatch: how many went, from the first, or a negative
// result when none did; the batch keeps the count and the error that stopped the rest. The
// default sends them one by one; a socket sends them in as few system calls as it can.
//
// One owner thread (the sender engine's); nothing here allocates per packet.
#pragma once

#include <string>

#include "arch/netaddress.h"
#include "arch/types.h"
#include "server/net/sendbatch.h"

namespace vq {

// A -1 send whose socket error is one a datagram socket meets in normal operation (would block,
// connection reset, no buffer space, connection refused): not worth an error line.
[[nodiscard]] bool isQuietSendFailure(i64 result, u32 socketError);

class DatagramSender {
public:
    virtual ~DatagramSender() = default;

    [[nodiscard]] virtual i64 send(const u8* data, u32 length, const std::string& keyText,
                                   u32 minCipher) = 0;
    // The socket's maximum datagram payload (1200 by default).
    virtual u32 payloadSize() const = 0;
    // Whether the secure channel carries the packets (each then loses 18 bytes of room).
    virtual bool isSecure() const = 0;
    // The system error of the last -1 result.
    virtual u32 socketError() const = 0;
    // The text of a negative send result, for log lines.
    virtual std::string resultText(i64 result) const = 0;

    SendBatch& batch() { return mBatch; }
    [[nodiscard]] virtual i64 sendBatch(const std::string& keyText, u32 minCipher);

private:
    SendBatch mBatch;
};

// The receiver's socket as its sessions and sources answer through it: every reply goes to one
// peer address. channelValue is what the socket reported for the datagram being answered (the
// secure channel's cipher, or its plain value on a plain socket), so a reply travels as the
// request did. Results as for DatagramSender::send. The receiver thread only.
class DatagramReplySender {
public:
    virtual ~DatagramReplySender() = default;

    [[nodiscard]] virtual i64 sendTo(const u8* data, u32 length, const NetAddress& to,
                                     u32 channelValue) = 0;
    virtual u32 payloadSize() const = 0;
    virtual bool isSecure() const = 0;
    virtual u32 socketError() const = 0;
    virtual std::string resultText(i64 result) const = 0;
};

} // namespace vq

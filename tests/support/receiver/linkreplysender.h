// vq::testreceiver::LinkReplySender: the receiver's socket in the end-to-end tests: every reply
// goes onto end B of an in-memory link, whatever address it names. It records the address and
// the channel value of the last reply, counts what it sent by packet type, and can be told to
// fail, so tests see a session's answers without a socket.
//
// Does not own the link; one thread.
#pragma once

#include <array>
#include <string>

#include "arch/netaddress.h"
#include "server/net/datagram.h"
#include "server/net/datagramsender.h"
#include "server/net/protocol.h"
#include "support/datagrampair.h"

namespace vq::testreceiver {

class LinkReplySender : public DatagramReplySender {
public:
    explicit LinkReplySender(qvtest::DatagramPair& link, bool secure = false)
        : mLink(link), mSecure(secure) {}

    i64 sendTo(const u8* data, u32 length, const NetAddress& to, u32 channelValue) override {
        ++sends;
        lastAddress = to;
        lastChannelValue = channelValue;
        if (failWithErrno != 0) {
            mError = failWithErrno;
            return -1;
        }
        if (length > (mSecure ? MaxSecurePayloadSize : MaxTransferDatagramSize)) {
            ++oversized;
            return -4;
        }
        if (length >= 2)
            ++byType[data[1] & PacketTypeMask];
        mLink.send(qvtest::DatagramPair::B, data, length);
        return length;
    }
    u32 payloadSize() const override { return MaxTransferDatagramSize; }
    bool isSecure() const override { return mSecure; }
    u32 socketError() const override { return mError; }
    std::string resultText(i64 result) const override {
        return result == -1 ? "errno " + std::to_string(mError)
                            : "result " + std::to_string(result);
    }

    u64 sends = 0;
    u64 oversized = 0;
    std::array<u64, 8> byType{};  // by the type bits of byte 1 (acks, busy, errors, pings)
    NetAddress lastAddress;
    u32 lastChannelValue = 0;
    int failWithErrno = 0;  // sends fail with -1 and this error while it is not 0

private:
    qvtest::DatagramPair& mLink;
    bool mSecure;
    u32 mError = 0;
};

} // namespace vq::testreceiver

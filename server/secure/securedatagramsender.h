// vq::SecureDatagramSender: a sender transfer's packets onto a QorSocketSecure, to the socket's
// fixed peer (the destination of the sender connection).
//
// The destination's key text is bound to the secure connection (ExpectedPeerKey), so the
// 180-character texts are compared once per connection, not per packet. A plain socket sends
// the datagram as it is and ignores the key and cipher floor.
//
// Does not own the socket. The sender engine's thread only; allocates nothing per packet
// once the key text is set.
#pragma once

#include <string>

#include "arch/netaddress.h"
#include "arch/types.h"
#include "server/net/datagramsender.h"
#include "server/secure/expectedpeerkey.h"

namespace vq {

class QorSocketSecure;

class SecureDatagramSender : public DatagramSender {
public:
    explicit SecureDatagramSender(QorSocketSecure& socket) : mSocket(socket) {}
    SecureDatagramSender(const SecureDatagramSender&) = delete;
    SecureDatagramSender& operator=(const SecureDatagramSender&) = delete;

    [[nodiscard]] i64 send(const u8* data, u32 length, const std::string& keyText,
                           u32 minCipher) override;
    [[nodiscard]] i64 sendBatch(const std::string& keyText, u32 minCipher) override;
    u32 payloadSize() const override;
    bool isSecure() const override;
    u32 socketError() const override { return mSocketError; }
    std::string resultText(i64 result) const override;

private:
    QorSocketSecure& mSocket;
    const NetAddress mFixedPeer;  // unset: the socket's fixed peer
    ExpectedPeerKey mExpectedKey;
    u32 mSocketError = 0;
};

} // namespace vq

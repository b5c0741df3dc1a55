// vq::testtransfer::PairDatagramSender: a DatagramSender that puts a sender transfer's packets
// on one end of a qvtest::DatagramPair. It records what the sends asked of the channel (key
// text, cipher floor) and can be told to fail, so tests see both without a socket.
//
// Does not own the pair; one thread.
#pragma once

#include <cerrno>
#include <functional>
#include <string>

#include "server/net/datagram.h"
#include "server/net/datagramsender.h"
#include "support/datagrampair.h"

namespace vq::testtransfer {

class PairDatagramSender : public DatagramSender {
public:
    PairDatagramSender(qvtest::DatagramPair& pair, qvtest::DatagramPair::End end,
                       bool secure = false)
        : mPair(pair), mEnd(end), mSecure(secure) {}

    i64 send(const u8* data, u32 length, const std::string& keyText, u32 minCipher) override {
        ++sends;
        lastKeyText = keyText;
        lastMinCipher = minCipher;
        if (failWithErrno != 0) {
            mError = failWithErrno;
            return -1;
        }
        if (length > (mSecure ? MaxSecurePayloadSize : MaxTransferDatagramSize)) {
            ++oversized;
            return -4;
        }
        if (onSend)
            onSend(data, length);
        mPair.send(mEnd, data, length);
        return length;
    }
    // The datagram size; a secure channel takes its 18 bytes out of it.
    u32 payloadSize() const override { return MaxTransferDatagramSize; }
    bool isSecure() const override { return mSecure; }
    u32 socketError() const override { return mError; }
    std::string resultText(i64 result) const override {
        return result == -1 ? "errno " + std::to_string(mError)
                            : "result " + std::to_string(result);
    }

    u64 sends = 0;
    u64 oversized = 0;
    std::string lastKeyText;
    u32 lastMinCipher = 0;
    int failWithErrno = 0;  // sends fail with -1 and this error while it is not 0
    std::function<void(const u8* data, u32 length)> onSend;  // sees every packet that goes out

private:
    qvtest::DatagramPair& mPair;
    qvtest::DatagramPair::End mEnd;
    bool mSecure;
    u32 mError = 0;
};

} // namespace vq::testtransfer

/*
 * Passes a sender's packets on to the secure socket with one cached expected key, and keeps the
 * system error of a failed send for resultText(). Both send paths bring the cached key up to date
 * first. A successful send does not clear mSocketError, so it holds the last recorded error until
 * another replaces it.
 */
#include "server/secure/securedatagramsender.h"

#include <cerrno>

#include "server/secure/qorsocketsecure.h"

namespace vq {

i64 SecureDatagramSender::send(const u8* data, u32 length, const std::string& keyText,
                               u32 minCipher) {
    if (keyText != mExpectedKey.text())
        mExpectedKey.set(keyText);
    const i64 result = mSocket.sendTo(data, length, mFixedPeer, mExpectedKey, minCipher, nullptr);
    if (result == SecureResult_SocketError)
        mSocketError = static_cast<u32>(errno);
    return result;
}

i64 SecureDatagramSender::sendBatch(const std::string& keyText, u32 minCipher) {
    if (keyText != mExpectedKey.text())
        mExpectedKey.set(keyText);
    const i64 result = mSocket.sendBatch(batch(), mFixedPeer, mExpectedKey, minCipher);
    // errno has to be read right after the failed call, before another call can change it. A batch
    // can also report an error of its own when the call as a whole did not end in a socket error.
    if (result == SecureResult_SocketError)
        mSocketError = static_cast<u32>(errno);
    else if (batch().error() != 0)
        mSocketError = static_cast<u32>(batch().error());
    return result;
}

u32 SecureDatagramSender::payloadSize() const { return mSocket.maxDatagramSize(); }

bool SecureDatagramSender::isSecure() const { return mSocket.isSecure(); }

std::string SecureDatagramSender::resultText(i64 result) const {
    std::string text;
    secureResultText(text, result, mSocketError);
    return text;
}

} // namespace vq

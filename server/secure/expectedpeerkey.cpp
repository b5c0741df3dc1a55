/*
 * Decides whether a connection's key is the expected one, comparing the texts only when the serial
 * differs from the one checked last. Both matches forms settle an empty expectation first and
 * leave the rest to check.
 */
#include "server/secure/expectedpeerkey.h"

#include "arch/crypto.h"
#include "server/secure/securesession.h"

namespace vq {

void ExpectedPeerKey::set(const std::string& text) {
    mText = text;
    mCheckedSerial = 0;
    mMatched = false;
}

bool ExpectedPeerKey::check(u64 serial, const std::string& peerText) {
    // Serial 0 is compared each time: it also marks that nothing was checked yet.
    if (serial != mCheckedSerial || serial == 0) {
        ++mComparisons;
        mMatched = peerText.size() == mText.size() &&
                   constantTimeEqual(peerText.data(), mText.data(), mText.size());
        mCheckedSerial = serial;
    }
    return mMatched;
}

bool ExpectedPeerKey::matches(const SecureConnection& connection) {
    if (mText.empty())
        return true;
    return check(connection.serial(), connection.peerKeyText());
}

bool ExpectedPeerKey::matches(const SecurePeerKeyRef& peer) {
    if (mText.empty())
        return true;
    if (!peer.text)
        return false;
    return check(peer.connectionSerial, *peer.text);
}

} // namespace vq

// The peer key a caller expects, bound to the secure connection it was last checked against.
//
// A sender checks the destination's key on every packet it sends and every answer it
// receives. Comparing the 180-character texts each time costs more than the rest of a cipher-2
// packet; instead the texts are compared once per connection, and later packets under the
// same connection (same serial, SecureConnection::serial) only compare the serial.
//
// SecurePeerKeyRef is what a received data packet reports about its peer without copying the
// text: the connection's serial and a pointer to its key text. The pointer stays valid until
// the socket's next send, receive or handshake call (any of them may replace the connection);
// callers that keep the text copy it.
//
// Thread: one thread at a time (the engine thread that owns the socket).
#pragma once

#include <string>

#include "arch/types.h"

namespace vq {

class SecureConnection;

struct SecurePeerKeyRef {
    u64 connectionSerial = 0;           // 0: no secure connection (plain or refused datagram)
    const std::string* text = nullptr;  // the connection's peerKeyText
};

class ExpectedPeerKey {
public:
    ExpectedPeerKey() = default;
    explicit ExpectedPeerKey(const std::string& text) : mText(text) {}

    // A new expectation; empty expects nothing. Forgets the last check.
    void set(const std::string& text);
    const std::string& text() const { return mText; }
    bool empty() const { return mText.empty(); }

    // True when nothing is expected or the peer's key is the expected one. The texts are
    // compared only when the connection differs from the one checked last.
    [[nodiscard]] bool matches(const SecureConnection& connection);
    // The same for a received packet's report; a report without a connection matches only an
    // empty expectation.
    [[nodiscard]] bool matches(const SecurePeerKeyRef& peer);

    // How many text comparisons ran, for tests.
    u64 comparisons() const { return mComparisons; }

private:
    [[nodiscard]] bool check(u64 serial, const std::string& peerText);

    std::string mText;
    u64 mCheckedSerial = 0;
    bool mMatched = false;
    u64 mComparisons = 0;
};

} // namespace vq

/*
 * Holds small helpers for the handshake code: the cipher choice by protocol version, the hash over
 * the two signed messages, the empty-cookie test and an atomic trace switch.
 */
#include "server/secure/securehandshake.h"

#include <atomic>

#include "server/secure/securekeys.h"
#include "server/secure/securesession.h"

namespace vq {

// In numbers: tag at 6, payload at 6 + 12 = 18, client message 18 + 64 = 82 bytes, server message
// 18 + 66 = 84 bytes.
static_assert(kSecuredTagOffset == kHandshakeHeaderSize &&
                  kSecuredPayloadOffset == kSecuredTagOffset + kSecureTagSize &&
                  kClientSecuredSize == kSecuredPayloadOffset + kClientSecuredPayloadSize &&
                  kServerSecuredSize == kSecuredPayloadOffset + kServerSecuredPayloadSize,
              "a secured message is the header, the data packets' tag and the payload");

namespace {
std::atomic<bool> sHandshakeTrace{false};
} // namespace

u32 securedMessageCipher(u16 version) {
    return version > kSecureProtocolVersionLegacy ? SecureCipher_Aes256Gcm
                                                  : SecureCipher_Aes128Gcm;
}

bool computeHandshakeHash(u8* out, const u8* request, const u8* connect) {
    return sha512(out, {{request, kConnectRequestSize}, {connect, kConnectSize}});
}

bool isCookieEmpty(const u8* request) {
    // ORs all 32 bytes together, so a single set bit anywhere in the field makes the result
    // nonzero.
    u8 any = 0;
    for (size_t i = 0; i < kCookieSize; ++i)
        any |= request[kConnectRequestCookieOffset + i];
    return any == 0;
}

void setHandshakeTraceEnabled(bool enabled) {
    // Relaxed order is enough because the flag publishes no other data.
    sHandshakeTrace.store(enabled, std::memory_order_relaxed);
}

bool isHandshakeTraceEnabled() { return sHandshakeTrace.load(std::memory_order_relaxed); }

} // namespace vq

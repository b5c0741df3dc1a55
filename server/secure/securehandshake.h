// Handshake messages of the secure channel, the handshake hash, and the handshake trace switch.
//
// Every message is one plain datagram. u16 fields are little-endian; offsets count from the
// start of the datagram.
//
// Header (types 129 to 133):
//   0   u8       message type
//   1   u8       0 (any other value makes the message bad)
//   2   u16      protocol version: 1 or 2
//   4   u16      handshake id, chosen at random by the client for each attempt
//
// 129 connect request (client -> server), 436 bytes:
//   6   u8[133]  client's ephemeral ECDH point
//   139 u8[133]  client's identity point
//   272 u8[32]   cookie: zero in the first request, the server's cookie in the second
//   304 u8[132]  ECDSA-SHA512 signature by the client's identity key over bytes 0..303
// 130 verify cookie (server -> client), 38 bytes:
//   6   u8[32]   cookie
// 131 connect (server -> client), 406 bytes:
//   6   u8       ciphers the server allows (0 under version 1)
//   7   u8[133]  server's ephemeral ECDH point
//   140 u8[133]  server's identity point
//   273 u8       connection tag
//   274 u8[132]  signature by the server's identity key over bytes 0..273
// 132 client secured (client -> server), 82 bytes:
//   6   u8[12]   authentication tag
//   18  u8[64]   client finished value, encrypted
// 133 server secured (server -> client), 84 bytes:
//   6   u8[12]   authentication tag
//   18  u8[66]   encrypted: server finished value (64), rejected flag (1), 0
//
// Both secured messages are protected with sequence number 0 (not carried) and the 6-byte
// header as additional data, under AES-256-GCM for version 2 and AES-128-GCM for version 1.
//
// Handshake hash = SHA-512(connect request carrying the cookie || connect message).
#pragma once

#include <cstddef>

#include "arch/byteorder.h"
#include "arch/log.h"
#include "arch/types.h"
#include "server/net/datagram.h"

namespace vq {

enum SecureMessageType : u8 {
    SecureMessage_ConnectRequest = 129,
    SecureMessage_VerifyCookie = 130,
    SecureMessage_Connect = 131,
    SecureMessage_ClientSecured = 132,
    SecureMessage_ServerSecured = 133,
};
static_assert(SecureMessage_ConnectRequest == DatagramSecureHandshakeFirst &&
                  SecureMessage_ServerSecured == DatagramSecureHandshakeLast,
              "the messages fill the secure handshake range");

constexpr u16 kSecureProtocolVersion = 2;
constexpr u16 kSecureProtocolVersionLegacy = 1;

constexpr size_t kHandshakeHeaderSize = 6;
constexpr size_t kHandshakeTypeOffset = 0;
constexpr size_t kHandshakeZeroOffset = 1;
constexpr size_t kHandshakeVersionOffset = 2;
constexpr size_t kHandshakeIdOffset = 4;

constexpr size_t kCookieSize = 32;

constexpr size_t kConnectRequestSize = 436;
constexpr size_t kConnectRequestEphemeralOffset = 6;
constexpr size_t kConnectRequestIdentityOffset = 139;
constexpr size_t kConnectRequestCookieOffset = 272;
constexpr size_t kConnectRequestSignatureOffset = 304;
constexpr size_t kConnectRequestSignedSize = 304;

constexpr size_t kVerifyCookieSize = 38;
constexpr size_t kVerifyCookieCookieOffset = 6;

constexpr size_t kConnectSize = 406;
constexpr size_t kConnectCipherOffset = 6;
constexpr size_t kConnectEphemeralOffset = 7;
constexpr size_t kConnectIdentityOffset = 140;
constexpr size_t kConnectTagOffset = 273;
constexpr size_t kConnectSignatureOffset = 274;
constexpr size_t kConnectSignedSize = 274;

constexpr size_t kSecuredTagOffset = 6;
constexpr size_t kSecuredPayloadOffset = 18;
constexpr size_t kClientSecuredSize = 82;
constexpr size_t kClientSecuredPayloadSize = 64;
constexpr size_t kServerSecuredSize = 84;
constexpr size_t kServerSecuredPayloadSize = 66;
constexpr size_t kServerSecuredRejectedOffset = 82;

// The first bytes of a handshake message.
struct HandshakeHeader {
    u8 type;
    u8 zero;
    u16 version;
    u16 handshakeId;
};

inline HandshakeHeader readHandshakeHeader(const u8* message) {
    return HandshakeHeader{message[kHandshakeTypeOffset], message[kHandshakeZeroOffset],
                           loadLe16(message + kHandshakeVersionOffset),
                           loadLe16(message + kHandshakeIdOffset)};
}

inline void writeHandshakeHeader(u8* message, u8 type, u16 version, u16 handshakeId) {
    message[kHandshakeTypeOffset] = type;
    message[kHandshakeZeroOffset] = 0;
    storeLe16(message + kHandshakeVersionOffset, version);
    storeLe16(message + kHandshakeIdOffset, handshakeId);
}

inline bool isKnownSecureVersion(u16 version) {
    return version == kSecureProtocolVersion || version == kSecureProtocolVersionLegacy;
}

// The cipher of the two secured messages: AES-256-GCM under version 2, AES-128-GCM under 1.
u32 securedMessageCipher(u16 version);

// SHA-512 of the 436-byte request and the 406-byte connect message; false on a library failure.
[[nodiscard]] bool computeHandshakeHash(u8* out /*64*/, const u8* request, const u8* connect);

// True when every byte of the connect request's cookie field is zero.
bool isCookieEmpty(const u8* request);

// The process-wide handshake trace (option "debug-trace-handshake"). Set once while the
// server command reads its options; read from any engine thread.
void setHandshakeTraceEnabled(bool enabled);
bool isHandshakeTraceEnabled();

} // namespace vq

// A handshake trace line: written only when the trace is on, at the debug-info level, led by
// "TRACE: ".
#define QV_HANDSHAKE_TRACE(fmt, ...)                                                         \
    do {                                                                                      \
        if (::vq::isHandshakeTraceEnabled())                                                  \
            QV_LOG_DEBUG_INFO("TRACE: " fmt __VA_OPT__(, ) __VA_ARGS__);                      \
    } while (0)

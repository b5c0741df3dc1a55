// The server side of the WebSocket opening handshake (RFC 6455, section 4): the HTTP upgrade
// request a client sends as the first bytes of an API connection, and the 101 reply.
//
// The request is read up to its blank line ("\r\n\r\n"); after the "GE" that told it apart
// from a native frame, at most WEBSOCKET_UPGRADE_MAX_REQUEST bytes are taken. Header names
// compare case-insensitively, blanks around the colon and the value are dropped, and the first
// occurrence of a header gives its value. Required: Connection with the token "upgrade",
// Upgrade with the token "websocket" (comma-separated lists, any case), Origin,
// Sec-WebSocket-Version and Sec-WebSocket-Key. A line holding a lone CR or LF refuses the
// request. A refused request gets no reply at all.
#pragma once

#include <string>

#include "apisocket/src/apiframe.h"
#include "arch/types.h"

namespace vq {

// Bytes of the request after its first two characters, blank line included.
constexpr size_t WEBSOCKET_UPGRADE_MAX_REQUEST = 4095;
inline constexpr char WEBSOCKET_ACCEPT_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Base64 of the SHA-1 of key + WEBSOCKET_ACCEPT_GUID.
std::string webSocketAcceptKey(const std::string& key);

// Checks the request (its text without the leading "GE") and builds the 101 reply. False, with
// both outputs untouched, when the request is refused.
[[nodiscard]] bool parseWebSocketUpgrade(const std::string& request, std::string* reply,
                                         std::string* origin);

// Reads the rest of the request from the stream, checks it and writes the reply:
// Result_WebSocketHandshake with *origin set, or Result_Failed (too long, not "GET", refused,
// or the stream failed).
[[nodiscard]] APISocketTypes::Result completeWebSocketUpgrade(APIByteStream& stream,
                                                              std::string* origin);

} // namespace vq

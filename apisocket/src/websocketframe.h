// WebSocket framing of the API (RFC 6455, section 5), server side only: one API message per
// WebSocket message, at most WEBSOCKET_MAX_MESSAGE bytes either way.
//
// Frame (bits from the most significant):
//   byte 0   bit 7 FIN, bits 4-6 reserved (must be 0), bits 0-3 opcode
//   byte 1   bit 7 MASK, bits 0-6 length L
//   2..      L = 126: 2-byte big-endian length; L = 127: 8-byte big-endian length (top bit 0)
//   next 4   masking key (clients must mask)
//   rest     payload; client payload byte i is XORed with key byte i mod 4
//
// The server sends single unmasked frames with FIN set: text 0x81, binary 0x82, pong 0x8A,
// close 0x88. Close payload: 2-byte big-endian status code, then the reason, cut to 125 bytes.
//
// What a received frame draws (the answer is a close frame, then Result_WebSocketClosed):
//   reserved bit, no mask, 8-byte length with its top bit, control frame over 125 bytes or
//   without FIN, non-continuation data frame inside a message        close 1002
//   first frame neither text, binary, close, ping nor pong            close 1003
//   close (anywhere)                                                  close 1001
//   message over WEBSOCKET_MAX_MESSAGE                                close 1009
//   empty first data frame or empty ping                              Result_Failed, no close
//   empty continuation frame           adds nothing (FIN set: the message is complete)
//   ping as first frame      pong with its payload, Result_WebSocketPing
//   ping inside a message    pong with its payload, the message goes on
//   pong (anywhere)          ignored
//
// Memory: one WEBSOCKET_MAX_MESSAGE buffer per connection, made at the first receive; sending
// copies header and payload into one block so they leave in one write.
#pragma once

#include <memory>
#include <string>

#include "apisocket/src/apiframe.h"
#include "arch/types.h"

namespace vq {

constexpr size_t WEBSOCKET_MAX_MESSAGE = 131072;
constexpr size_t WEBSOCKET_MAX_CONTROL_PAYLOAD = 125;
constexpr size_t WEBSOCKET_MASK_SIZE = 4;
constexpr size_t WEBSOCKET_MAX_HEADER = 14;  // 2 + 8-byte length + mask

constexpr u8 WEBSOCKET_FIN = 0x80;
constexpr u8 WEBSOCKET_RESERVED_BITS = 0x70;
constexpr u8 WEBSOCKET_OPCODE_BITS = 0x0F;
constexpr u8 WEBSOCKET_CONTROL_BIT = 0x08;  // opcodes 8-15
constexpr u8 WEBSOCKET_MASK_BIT = 0x80;
constexpr u8 WEBSOCKET_LENGTH_BITS = 0x7F;
constexpr u8 WEBSOCKET_LENGTH_16 = 126;
constexpr u8 WEBSOCKET_LENGTH_64 = 127;

enum WebSocketOpcode : u8 {
    WebSocketOpcode_Continuation = 0,
    WebSocketOpcode_Text = 1,
    WebSocketOpcode_Binary = 2,
    WebSocketOpcode_Close = 8,
    WebSocketOpcode_Ping = 9,
    WebSocketOpcode_Pong = 10,
};

enum WebSocketCloseCode : u16 {
    WebSocketClose_Going = 1001,
    WebSocketClose_ProtocolError = 1002,
    WebSocketClose_Unsupported = 1003,
    WebSocketClose_TooBig = 1009,
};
inline constexpr char WEBSOCKET_REASON_CLOSED[] = "Websocket closed by server";
inline constexpr char WEBSOCKET_REASON_PROTOCOL[] = "Protocol error found by server";
inline constexpr char WEBSOCKET_REASON_UNSUPPORTED[] = "Frame type not supported by server";
inline constexpr char WEBSOCKET_REASON_TOO_BIG[] = "Packet size is too big to be processed by server";

std::string buildWebSocketClosePayload(u16 code, const std::string& reason);

// One connection's framing state: the receive buffer. Not thread-safe; the socket's owner
// serialises calls.
class WebSocketCodec : public APISocketTypes {
public:
    WebSocketCodec() = default;
    WebSocketCodec(const WebSocketCodec&) = delete;
    WebSocketCodec& operator=(const WebSocketCodec&) = delete;

    // One message, answering control frames on the way (see the table above).
    [[nodiscard]] Result receive(APIByteStream& stream, std::string* out);
    // One frame of the type. Empty: Result_Failed, nothing sent. Over WEBSOCKET_MAX_MESSAGE:
    // a 1009 close instead, then Result_WebSocketClosed (Result_Failed when that failed too).
    [[nodiscard]] Result send(APIByteStream& stream, const std::string& message, MessageType type);

    // Frames answered so far: pongs to pings and close frames sent. For tests.
    u64 pongsSent() const { return mPongsSent; }
    u64 closesSent() const { return mClosesSent; }
    u64 pongsIgnored() const { return mPongsIgnored; }

private:
    Result sendClose(APIByteStream& stream, u16 code, const char* reason);
    Result sendFrame(APIByteStream& stream, const u8* payload, size_t length, MessageType type);

    std::unique_ptr<u8[]> mBuffer;
    u64 mPongsSent = 0;
    u64 mClosesSent = 0;
    u64 mPongsIgnored = 0;
};

} // namespace vq

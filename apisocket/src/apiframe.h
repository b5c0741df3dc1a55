// The native API frame and the byte stream that API frames travel on.
//
// Native frame (ASCII except the payload; frames follow each other with nothing between):
//
//   offset  size    field
//   0       2       tag: the plain tag ("QS") or the compressed tag ("QZ"), byte for byte
//   2       8       payload length, hexadecimal with leading zeros; written "%8.8x", read in
//                   either case
//   10      length  payload
//
// Plain payload: the message itself. Compressed payload: the uncompressed length as 8 hex
// digits ("%8.8x"), then the message in zlib's format (RFC 1950, as compress() writes it).
//
// A received frame length or announced uncompressed length over MAX_API_PAYLOAD is refused
// before anything is allocated for it; below that, the payload buffer grows in 1 MiB steps as
// the bytes arrive.
#pragma once

#include <string>

#include "arch/types.h"

namespace vq {

constexpr size_t API_FRAME_TAG_SIZE = 2;
constexpr size_t API_FRAME_LENGTH_DIGITS = 8;
constexpr size_t API_FRAME_HEADER_SIZE = API_FRAME_TAG_SIZE + API_FRAME_LENGTH_DIGITS;  // 10
constexpr size_t API_FRAME_UNCOMPRESSED_LENGTH_DIGITS = 8;  // first bytes of a compressed payload
constexpr u64 API_FRAME_MAX_LENGTH = 0xFFFFFFFFull;         // what 8 hex digits can say
// The largest payload (and uncompressed message) a receiver takes.
constexpr u64 MAX_API_PAYLOAD = 64ull * 1024 * 1024;
// A message from this size up may be compressed.
constexpr size_t API_FRAME_COMPRESS_FROM = 2048;
// Header and the first payload bytes leave in one write of this many bytes at most.
constexpr size_t API_FRAME_FIRST_WRITE = 4096;
constexpr size_t API_FRAME_FIRST_WRITE_PAYLOAD = API_FRAME_FIRST_WRITE - API_FRAME_HEADER_SIZE;
// The heartbeat a server sends while a method runs: a whole message of its own.
inline constexpr char API_HEARTBEAT_MESSAGE[] = "{\"_heartbeat\": true}";

// A connected byte stream: the socket, or a fake in tests and fuzz targets.
class APIByteStream {
public:
    virtual ~APIByteStream() = default;
    // Writes all bytes; false on any failure.
    [[nodiscard]] virtual bool sendRaw(const void* data, i64 length) = 0;
    // Reads exactly `length` bytes; false when the peer closes first or on any failure.
    [[nodiscard]] virtual bool recvRaw(void* buffer, i64 length) = 0;
};

// The names shared by the socket and its codecs (APISocket inherits them).
struct APISocketTypes {
    enum Result : u32 {
        Result_Ok = 0,
        Result_Failed = 1,               // transport failure, peer closed, WebSocket failure
        Result_InvalidHeader = 2,        // foreign tag, bad length digit, bad zlib payload
        Result_MaxPayload = 3,           // too long to send, or announced over the maximum
        Result_EmptyPayload = 4,         // message or announced length of zero
        Result_WebSocketClosed = 6,      // answered with a close frame
        Result_WebSocketHandshake = 7,   // the upgrade was completed
        Result_WebSocketPing = 8,        // a ping was answered
        Result_UpgradeFailed = 9,        // an upgrade request refused, cut off or not finished in time
    };
    enum Mode : u32 {
        Mode_Native = 0,
        Mode_WebSocket = 1,
    };
    enum MessageType : u32 {
        MessageType_Text = 0,
        MessageType_Binary = 1,
        MessageType_Pong = 2,
        MessageType_Close = 3,
    };
    struct SendOptions {
        bool compress = false;                       // native: may be compressed
        MessageType messageType = MessageType_Text;  // WebSocket only
    };
};

// Native framing over a byte stream. Stateless apart from the two tags, which must each be
// two characters.
class APIFrameCodec : public APISocketTypes {
public:
    APIFrameCodec(const char* plainTag, const char* compressedTag)
        : mPlainTag(plainTag), mCompressedTag(compressedTag) {}

    // One message as one frame: compressed (with the compressed tag) when allowed, at least
    // API_FRAME_COMPRESS_FROM bytes, and zlib makes it shorter; plain otherwise.
    [[nodiscard]] Result send(APIByteStream& stream, const std::string& message,
                              bool compress) const;
    // The rest of a frame whose two tag bytes were read already; the message goes to *out
    // when given, else it is read and dropped.
    [[nodiscard]] Result receiveAfterTag(APIByteStream& stream, const char tag[2],
                                         std::string* out) const;

    // 8 hex digits of either case into *value; false on any other character.
    [[nodiscard]] static bool decodeLength(const char digits[8], u32* value);
    // "%8.8x" of value into 8 bytes (no terminator).
    static void encodeLength(u32 value, char digits[8]);

private:
    const char* mPlainTag;
    const char* mCompressedTag;
};

} // namespace vq

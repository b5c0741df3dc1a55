/*
 * Writes and reads WebSocket frames on an APIByteStream from the server's side: frames sent are
 * final and unmasked, frames received must be masked. send puts one message into one frame, while
 * receive loops over frames and joins fragments in mBuffer until a final one completes the
 * message. Control frames may arrive between fragments and leave the gathered part alone. Protocol
 * violations and oversized messages go through sendClose, whose Result_WebSocketClosed tells the
 * caller that a close went out.
 */
#include "apisocket/src/websocketframe.h"

#include <cstring>

#include "arch/byteorder.h"
#include "arch/log.h"

namespace vq {

namespace {

// The index starts at 0 for each frame, so a fragment is unmasked with its own key from its first
// byte on; with the four-byte key, byte 5 uses key[1].
void unmask(u8* data, size_t length, const u8 key[WEBSOCKET_MASK_SIZE]) {
    for (size_t i = 0; i < length; ++i)
        data[i] ^= key[i % WEBSOCKET_MASK_SIZE];
}

u8 firstByte(APISocketTypes::MessageType type) {
    switch (type) {
    case APISocketTypes::MessageType_Text:
        return WEBSOCKET_FIN | WebSocketOpcode_Text;
    case APISocketTypes::MessageType_Binary:
        return WEBSOCKET_FIN | WebSocketOpcode_Binary;
    case APISocketTypes::MessageType_Pong:
        return WEBSOCKET_FIN | WebSocketOpcode_Pong;
    case APISocketTypes::MessageType_Close:
        return WEBSOCKET_FIN | WebSocketOpcode_Close;
    }
    return WEBSOCKET_FIN;
}

} // namespace

std::string buildWebSocketClosePayload(u16 code, const std::string& reason) {
    std::string payload(2, '\0');
    storeBe16(reinterpret_cast<u8*>(payload.data()), code);
    payload += reason;
    // A control frame may carry at most 125 bytes, two of them the code, so a reason beyond 123
    // bytes is cut.
    if (payload.size() > WEBSOCKET_MAX_CONTROL_PAYLOAD)
        payload.resize(WEBSOCKET_MAX_CONTROL_PAYLOAD);
    return payload;
}

WebSocketCodec::Result WebSocketCodec::sendFrame(APIByteStream& stream, const u8* payload,
                                                 size_t length, MessageType type) {
    std::string frame;
    // Two header bytes and up to eight length bytes go in front of the payload. All of it is built
    // in one string so that the frame leaves in a single sendRaw.
    frame.reserve(10 + length);
    frame.push_back(static_cast<char>(firstByte(type)));
    u8 extended[8];
    // Lengths up to 125 fit the second byte. 300 is sent as the 16-bit marker and the bytes 01 2C;
    // 65536 is the first to need the 64-bit form.
    if (length < WEBSOCKET_LENGTH_16) {
        frame.push_back(static_cast<char>(length));
    } else if (length <= 0xFFFF) {
        frame.push_back(static_cast<char>(WEBSOCKET_LENGTH_16));
        storeBe16(extended, static_cast<u16>(length));
        frame.append(reinterpret_cast<const char*>(extended), 2);
    } else {
        frame.push_back(static_cast<char>(WEBSOCKET_LENGTH_64));
        storeBe64(extended, length);
        frame.append(reinterpret_cast<const char*>(extended), 8);
    }
    frame.append(reinterpret_cast<const char*>(payload), length);
    return stream.sendRaw(frame.data(), static_cast<i64>(frame.size())) ? Result_Ok
                                                                        : Result_Failed;
}

WebSocketCodec::Result WebSocketCodec::sendClose(APIByteStream& stream, u16 code,
                                                 const char* reason) {
    const std::string payload = buildWebSocketClosePayload(code, reason);
    if (sendFrame(stream, reinterpret_cast<const u8*>(payload.data()), payload.size(),
                  MessageType_Close) != Result_Ok)
        return Result_Failed;
    ++mClosesSent;
    // Success is reported as closed, not Ok, so callers can return it unchanged to end the
    // conversation.
    return Result_WebSocketClosed;
}

WebSocketCodec::Result WebSocketCodec::send(APIByteStream& stream, const std::string& message,
                                            MessageType type) {
    if (message.empty())
        return Result_Failed;
    if (message.size() > WEBSOCKET_MAX_MESSAGE)
        return sendClose(stream, WebSocketClose_TooBig, WEBSOCKET_REASON_TOO_BIG);
    return sendFrame(stream, reinterpret_cast<const u8*>(message.data()), message.size(), type);
}

WebSocketCodec::Result WebSocketCodec::receive(APIByteStream& stream, std::string* out) {
    // Allocated at the first receive and kept for later ones, so a connection that stays native
    // never pays for it.
    if (!mBuffer)
        mBuffer = std::make_unique<u8[]>(WEBSOCKET_MAX_MESSAGE);
    u64 gathered = 0;
    bool inMessage = false;
    for (;;) {
        u8 header[2];
        if (!stream.recvRaw(header, sizeof header))
            return Result_Failed;
        const bool fin = (header[0] & WEBSOCKET_FIN) != 0;
        const u8 opcode = header[0] & WEBSOCKET_OPCODE_BITS;
        const bool control = (opcode & WEBSOCKET_CONTROL_BIT) != 0;
        const u8 length7 = header[1] & WEBSOCKET_LENGTH_BITS;
        // Checked before more is read. Clients must mask their frames, and control frames may be
        // neither fragmented nor long; that limit also keeps length7 within the payload array
        // below.
        if ((header[0] & WEBSOCKET_RESERVED_BITS) != 0 || (header[1] & WEBSOCKET_MASK_BIT) == 0 ||
            (control && (!fin || length7 > WEBSOCKET_MAX_CONTROL_PAYLOAD)))
            return sendClose(stream, WebSocketClose_ProtocolError, WEBSOCKET_REASON_PROTOCOL);

        if (control) {
            if (opcode == WebSocketOpcode_Close)
                return sendClose(stream, WebSocketClose_Going, WEBSOCKET_REASON_CLOSED);
            if (opcode != WebSocketOpcode_Ping && opcode != WebSocketOpcode_Pong)
                return inMessage ? sendClose(stream, WebSocketClose_ProtocolError,
                                             WEBSOCKET_REASON_PROTOCOL)
                                 : sendClose(stream, WebSocketClose_Unsupported,
                                             WEBSOCKET_REASON_UNSUPPORTED);
            if (opcode == WebSocketOpcode_Ping && length7 == 0)
                return Result_Failed;
            u8 key[WEBSOCKET_MASK_SIZE];
            u8 payload[WEBSOCKET_MAX_CONTROL_PAYLOAD];
            if (!stream.recvRaw(key, sizeof key) || !stream.recvRaw(payload, length7))
                return Result_Failed;
            // The payload had to be read even though it is dropped, or the next header would start
            // inside it.
            if (opcode == WebSocketOpcode_Pong) {
                ++mPongsIgnored;
                continue;
            }
            unmask(payload, length7, key);
            if (sendFrame(stream, payload, length7, MessageType_Pong) != Result_Ok)
                return Result_Failed;
            ++mPongsSent;
            // Between fragments the loop must go on, because returning would lose gathered and the
            // part of the message it counts.
            if (!inMessage)
                return Result_WebSocketPing;
            continue;
        }

        // Text without FIN followed by another Text is a protocol error; a Continuation with
        // nothing before it is unsupported.
        if (inMessage ? opcode != WebSocketOpcode_Continuation
                      : opcode != WebSocketOpcode_Text && opcode != WebSocketOpcode_Binary)
            return inMessage ? sendClose(stream, WebSocketClose_ProtocolError,
                                         WEBSOCKET_REASON_PROTOCOL)
                             : sendClose(stream, WebSocketClose_Unsupported,
                                         WEBSOCKET_REASON_UNSUPPORTED);
        // Clients may end a fragmented message with an empty final frame.
        if (length7 == 0 && !inMessage)
            return Result_Failed;
        u64 length = length7;
        if (length7 == WEBSOCKET_LENGTH_16) {
            u8 extended[2];
            if (!stream.recvRaw(extended, sizeof extended))
                return Result_Failed;
            length = loadBe16(extended);
        } else if (length7 == WEBSOCKET_LENGTH_64) {
            u8 extended[8];
            if (!stream.recvRaw(extended, sizeof extended))
                return Result_Failed;
            length = loadBe64(extended);
            if ((length >> 63) != 0)
                return sendClose(stream, WebSocketClose_ProtocolError, WEBSOCKET_REASON_PROTOCOL);
        }
        u8 key[WEBSOCKET_MASK_SIZE];
        if (!stream.recvRaw(key, sizeof key))
            return Result_Failed;
        // gathered never passes the limit, so the difference cannot wrap.
        if (length > WEBSOCKET_MAX_MESSAGE - gathered) {
            const Result result = sendClose(stream, WebSocketClose_TooBig, WEBSOCKET_REASON_TOO_BIG);
            if (result == Result_WebSocketClosed)
                QV_LOG_ERROR("Websocket received packet size over limit.");
            return result;
        }
        u8* payload = mBuffer.get() + gathered;
        if (!stream.recvRaw(payload, static_cast<i64>(length)))
            return Result_Failed;
        unmask(payload, length, key);
        gathered += length;
        inMessage = true;
        if (fin) {
            // Filled only by the final frame, so a failure part-way leaves out unchanged.
            if (out != nullptr)
                out->assign(reinterpret_cast<const char*>(mBuffer.get()), gathered);
            return Result_Ok;
        }
    }
}

} // namespace vq

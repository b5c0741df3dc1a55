// The WebSocket frames a client sends after its upgrade, read by vq::WebSocketCodec as a server
// connection does: message after message until a receive ends the connection.
//
// Input: the client's byte stream.
//
// Invariants: every message is 1 to 131072 bytes; everything the server wrote is a sequence of
// whole unmasked frames with FIN set, pongs of at most 125 bytes and at most one close, last;
// each pong answers a ping result or a ping inside a message (pongsSent counts them).
#include <string>

#include "apisocket/src/websocketframe.h"
#include "arch/byteorder.h"
#include "fuzz/apistream.h"
#include "fuzz/fuzzsupport.h"

namespace {

using vq::WebSocketCodec;

struct Written {
    u64 pongs = 0;
    u64 closes = 0;
};

Written checkServerFrames(const std::string& bytes) {
    const u8* p = reinterpret_cast<const u8*>(bytes.data());
    const size_t n = bytes.size();
    Written written;
    size_t pos = 0;
    while (pos < n) {
        QV_FUZZ_CHECK(written.closes == 0);  // nothing after a close
        QV_FUZZ_CHECK(n - pos >= 2);
        const u8 first = p[pos];
        const u8 second = p[pos + 1];
        QV_FUZZ_CHECK((second & vq::WEBSOCKET_MASK_BIT) == 0);
        u64 length = second & vq::WEBSOCKET_LENGTH_BITS;
        size_t header = 2;
        if (length == vq::WEBSOCKET_LENGTH_16) {
            QV_FUZZ_CHECK(n - pos >= 4);
            length = vq::loadBe16(p + pos + 2);
            header = 4;
        } else if (length == vq::WEBSOCKET_LENGTH_64) {
            QV_FUZZ_CHECK(n - pos >= 10);
            length = vq::loadBe64(p + pos + 2);
            header = 10;
        }
        QV_FUZZ_CHECK(length <= n - pos - header);
        if (first == (vq::WEBSOCKET_FIN | vq::WebSocketOpcode_Pong)) {
            QV_FUZZ_CHECK(length >= 1 && length <= vq::WEBSOCKET_MAX_CONTROL_PAYLOAD);
            ++written.pongs;
        } else {
            QV_FUZZ_CHECK(first == (vq::WEBSOCKET_FIN | vq::WebSocketOpcode_Close));
            QV_FUZZ_CHECK(length >= 2 && length <= vq::WEBSOCKET_MAX_CONTROL_PAYLOAD);
            const u16 code = vq::loadBe16(p + pos + header);
            QV_FUZZ_CHECK(code == 1001 || code == 1002 || code == 1003 || code == 1009);
            ++written.closes;
        }
        pos += header + length;
    }
    return written;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    qvfuzz::MemoryStream stream(data, size);
    WebSocketCodec codec;
    WebSocketCodec::Result result;
    u64 closedResults = 0;
    for (;;) {
        std::string message;
        result = codec.receive(stream, &message);
        if (result == WebSocketCodec::Result_Ok) {
            QV_FUZZ_CHECK(!message.empty() && message.size() <= vq::WEBSOCKET_MAX_MESSAGE);
            continue;
        }
        if (result == WebSocketCodec::Result_WebSocketPing)
            continue;
        QV_FUZZ_CHECK(result == WebSocketCodec::Result_Failed ||
                      result == WebSocketCodec::Result_WebSocketClosed);
        if (result == WebSocketCodec::Result_WebSocketClosed)
            ++closedResults;
        break;
    }
    const Written written = checkServerFrames(stream.written);
    QV_FUZZ_CHECK(written.closes == closedResults);
    QV_FUZZ_CHECK(written.pongs == codec.pongsSent());
    QV_FUZZ_CHECK(written.closes == codec.closesSent());
    return 0;
}

// The HTTP upgrade request of a WebSocket client, after the "GE" that the API socket reads
// first: parsed by vq::parseWebSocketUpgrade, and read from a stream and answered by
// vq::completeWebSocketUpgrade.
//
// Input: the request bytes after "GE".
//
// Invariants: an accepted request gets the fixed 101 reply with a 28-character accept key and
// an origin without line breaks or outer blanks; the stream reader stops right after the
// first blank line (within 4095 bytes), and accepts exactly when the parser accepts those
// bytes and they start with 'T'; it writes the parser's reply and nothing else.
#include <cstring>
#include <string>

#include "apisocket/src/websocketupgrade.h"
#include "fuzz/apistream.h"
#include "fuzz/fuzzsupport.h"

namespace {

const char kReplyStart[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-Websocket-Version: 13\r\nSec-Websocket-Accept: ";

void checkAccepted(const std::string& reply, const std::string& origin) {
    const size_t start = sizeof kReplyStart - 1;
    QV_FUZZ_CHECK(reply.size() == start + 28 + 4);
    QV_FUZZ_CHECK(reply.compare(0, start, kReplyStart) == 0);
    QV_FUZZ_CHECK(reply.compare(reply.size() - 4, 4, "\r\n\r\n") == 0);
    QV_FUZZ_CHECK(origin.find('\r') == std::string::npos && origin.find('\n') == std::string::npos);
    QV_FUZZ_CHECK(origin.empty() || (origin.front() != ' ' && origin.back() != ' ' &&
                                     origin.front() != '\t' && origin.back() != '\t'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string reply, origin;
    const bool parsed = vq::parseWebSocketUpgrade(text, &reply, &origin);
    if (parsed)
        checkAccepted(reply, origin);

    qvfuzz::MemoryStream stream(data, size);
    std::string streamOrigin;
    const vq::APISocketTypes::Result result = vq::completeWebSocketUpgrade(stream, &streamOrigin);
    const size_t end = text.find("\r\n\r\n");
    const bool complete = end != std::string::npos && end + 4 <= vq::WEBSOCKET_UPGRADE_MAX_REQUEST;
    if (!complete || text[0] != 'T') {
        QV_FUZZ_CHECK(result == vq::APISocketTypes::Result_Failed);
        QV_FUZZ_CHECK(stream.written.empty());
        return 0;
    }
    std::string expectedReply, expectedOrigin;
    const bool accepted = vq::parseWebSocketUpgrade(text.substr(0, end + 4), &expectedReply, &expectedOrigin);
    QV_FUZZ_CHECK(stream.consumed() == end + 4);
    if (accepted) {
        QV_FUZZ_CHECK(result == vq::APISocketTypes::Result_WebSocketHandshake);
        QV_FUZZ_CHECK(stream.written == expectedReply);
        QV_FUZZ_CHECK(streamOrigin == expectedOrigin);
        checkAccepted(stream.written, streamOrigin);
    } else {
        QV_FUZZ_CHECK(result == vq::APISocketTypes::Result_Failed);
        QV_FUZZ_CHECK(stream.written.empty());
    }
    // What follows the blank line never changes the answer.
    QV_FUZZ_CHECK(parsed == accepted);
    return 0;
}

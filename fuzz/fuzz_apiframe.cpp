// A native API frame stream, as a server connection reads it: frames through
// vq::APIFrameCodec until the first one that is refused.
//
// Input: the stream itself (tags "QS" / "QZ").
//
// Invariants: reading with and without a message string gives the same results and, unless the
// input ends inside a frame, consumes the same bytes; a received message is non-empty and at most MAX_API_PAYLOAD; sent again with
// and without compression it comes back unchanged, in one write when the frame fits 4096 bytes
// and two otherwise.
#include <string>
#include <vector>

#include "apisocket/src/apiframe.h"
#include "fuzz/apistream.h"
#include "fuzz/fuzzsupport.h"

namespace {

using vq::APIFrameCodec;

struct Reading {
    std::vector<APIFrameCodec::Result> results;
    std::vector<std::string> messages;
    size_t consumed = 0;
};

Reading readAll(const APIFrameCodec& codec, const u8* data, size_t size, bool keep) {
    qvfuzz::MemoryStream stream(data, size);
    Reading reading;
    for (;;) {
        char tag[vq::API_FRAME_TAG_SIZE];
        if (!stream.recvRaw(tag, sizeof tag))
            break;
        std::string message;
        const APIFrameCodec::Result result = codec.receiveAfterTag(stream, tag, keep ? &message : nullptr);
        reading.results.push_back(result);
        if (result != APIFrameCodec::Result_Ok)
            break;
        if (keep)
            reading.messages.push_back(std::move(message));
    }
    reading.consumed = stream.consumed();
    return reading;
}

void checkResend(const APIFrameCodec& codec, const std::string& message, bool compress) {
    qvfuzz::MemoryStream out(nullptr, 0);
    QV_FUZZ_CHECK(codec.send(out, message, compress) == APIFrameCodec::Result_Ok);
    QV_FUZZ_CHECK(out.writes == (out.written.size() <= vq::API_FRAME_FIRST_WRITE ? 1u : 2u));
    if (!compress || message.size() < vq::API_FRAME_COMPRESS_FROM)
        QV_FUZZ_CHECK(out.written.compare(0, 2, "QS") == 0);
    qvfuzz::MemoryStream back(reinterpret_cast<const u8*>(out.written.data()), out.written.size());
    char tag[vq::API_FRAME_TAG_SIZE];
    QV_FUZZ_CHECK(back.recvRaw(tag, sizeof tag));
    std::string again;
    QV_FUZZ_CHECK(codec.receiveAfterTag(back, tag, &again) == APIFrameCodec::Result_Ok);
    QV_FUZZ_CHECK(again == message);
    QV_FUZZ_CHECK(back.consumed() == out.written.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    const APIFrameCodec codec("QS", "QZ");
    const Reading kept = readAll(codec, data, size, true);
    const Reading dropped = readAll(codec, data, size, false);
    QV_FUZZ_CHECK(kept.results == dropped.results);
    // A stream that ends inside a payload may be cut at another place, depending on the piece
    // sizes of the two readers.
    if (kept.results.empty() || kept.results.back() != APIFrameCodec::Result_Failed)
        QV_FUZZ_CHECK(kept.consumed == dropped.consumed);
    for (const std::string& message : kept.messages) {
        QV_FUZZ_CHECK(!message.empty() && message.size() <= vq::MAX_API_PAYLOAD);
        checkResend(codec, message, false);
        checkResend(codec, message, true);
    }
    return 0;
}

// A complete manifest stream as a receiver assembles it from manifest data packets: the stated
// text length, then zlib data, all from the network.
//
// Invariants: a decoded text has exactly the stated length; a failure leaves the text empty;
// a decoded text encodes into a stream that decodes to the same text.
#include <string>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "server/net/manifeststream.h"
#include "server/net/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    std::string text = "left over";
    int zlibResult = 12345;
    const vq::ManifestStreamResult result = vq::decodeManifestStream(data, size, &text, &zlibResult);
    QV_FUZZ_CHECK((result == vq::ManifestStream_InvalidSize) ==
                  (size < vq::ManifestStreamPrefixSize));
    if (result != vq::ManifestStream_Ok) {
        QV_FUZZ_CHECK(text.empty());
        QV_FUZZ_CHECK((zlibResult != 12345) == (result == vq::ManifestStream_Decompress));
        const u8 code = vq::manifestStreamErrorCode(result);
        QV_FUZZ_CHECK(code == 1 || code == 13);
        return 0;
    }
    QV_FUZZ_CHECK(text.size() == vq::loadLe32(data));
    QV_FUZZ_CHECK(zlibResult == 12345);

    std::vector<u8> stream;
    QV_FUZZ_CHECK(vq::encodeManifestStream(text, &stream));
    QV_FUZZ_CHECK(vq::isAcceptableManifestStreamSize(stream.size()));
    std::string again;
    QV_FUZZ_CHECK(vq::decodeManifestStream(stream.data(), stream.size(), &again) ==
                  vq::ManifestStream_Ok);
    QV_FUZZ_CHECK(again == text);
    return 0;
}

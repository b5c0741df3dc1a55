// Base64 text from API requests and state files (keys, signatures, range lists), read the way
// callers do: isBase64Text, base64DecodedSize, then base64Decode into a buffer of that size.
// The same bytes are also encoded and decoded again.
//
// Invariants: a decode of the wrong size fails without writing; a checked text decodes into
// exactly its decoded size; encoding and decoding return the bytes.
#include <cstring>
#include <memory>
#include <string>

#include "arch/base64.h"
#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    const std::string text(reinterpret_cast<const char*>(data), size);

    const u64 decodedSize = w4::base64DecodedSize(text);
    QV_FUZZ_CHECK(decodedSize <= size / 4 * 3);
    if (w4::isBase64Text(text)) {
        // Exact-size buffers: a write past the decoded size is caught.
        std::unique_ptr<u8[]> out(new u8[decodedSize]);
        QV_FUZZ_CHECK(w4::base64Decode(text, out.get(), decodedSize));
        const std::string encoded = w4::base64Encode(out.get(), decodedSize);
        std::unique_ptr<u8[]> back(new u8[decodedSize]);
        QV_FUZZ_CHECK(w4::base64Decode(encoded, back.get(), decodedSize));
        QV_FUZZ_CHECK(decodedSize == 0 || std::memcmp(out.get(), back.get(), decodedSize) == 0);
    }
    // Unchecked text and sizes either side: a refusal writes nothing.
    for (u64 expected : {decodedSize + 1, decodedSize == 0 ? 0 : decodedSize - 1, u64{16}}) {
        std::unique_ptr<u8[]> out(new u8[expected + 1]);
        std::memset(out.get(), 0xA5, expected + 1);
        if (!w4::base64Decode(text, out.get(), expected)) {
            for (u64 i = 0; i <= expected; ++i)
                QV_FUZZ_CHECK(out[i] == 0xA5);
        } else {
            QV_FUZZ_CHECK(out[expected] == 0xA5);
        }
    }

    const std::string encoded = w4::base64Encode(data, size);
    QV_FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
    QV_FUZZ_CHECK(size == 0 || w4::isBase64Text(encoded));
    QV_FUZZ_CHECK(w4::base64DecodedSize(encoded) == size);
    std::unique_ptr<u8[]> back(new u8[size]);
    QV_FUZZ_CHECK(w4::base64Decode(encoded, back.get(), size));
    QV_FUZZ_CHECK(size == 0 || std::memcmp(back.get(), data, size) == 0);
    return 0;
}

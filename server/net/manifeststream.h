// The manifest stream: the bytes that manifest data packets carry, in blocks of 256.
//
//   offset  width  field
//   0       u32    length of the manifest text (little-endian)
//   4       ...    the text compressed in the zlib format (any level; the sender uses the
//                  fastest unless its stream would exceed MAX_MANIFEST_STREAM_SIZE)
//
// Its total size (4 + compressed length) travels in every manifest data packet. Because that
// size and the stated text length come from an unauthenticated datagram, both are bounded:
// a stream above MAX_MANIFEST_STREAM_SIZE is refused before anything is allocated for it, and
// the text is inflated no further than MAX_MANIFEST_TEXT_SIZE.
#pragma once

#include <string>
#include <vector>

#include "arch/types.h"

namespace vq {

constexpr u64 MAX_MANIFEST_STREAM_SIZE = 64ull << 20;
constexpr u64 MAX_MANIFEST_TEXT_SIZE = 1ull << 30;
constexpr u32 ManifestStreamPrefixSize = 4;

// Whether a receiver may open a transfer for a stated stream size (never 0, at most the
// bound). A refusal is answered with error code 7 like any other failed opening.
inline bool isAcceptableManifestStreamSize(u64 size) {
    return size != 0 && size <= MAX_MANIFEST_STREAM_SIZE;
}

// Builds the stream for a manifest text. False when the text is too large or compression
// fails; the sender then fails the transfer with ManifestStreamWriteFailure.
[[nodiscard]] bool encodeManifestStream(const std::string& text, std::vector<u8>* stream);
inline constexpr const char* ManifestStreamWriteFailure = "Failed to create write manifest.";

enum ManifestStreamResult : u8 {
    ManifestStream_Ok,
    ManifestStream_InvalidSize,   // fewer than 4 bytes: session error (code 1)
    ManifestStream_Decompress,    // zlib failed or the length differs: session error (code 1)
    ManifestStream_TooLarge,      // stated text beyond the bound: code 13 "Invalid manifest"
};

// Checks and inflates a complete stream into *text and logs the failure lines. *zlibResult
// gets zlib's result for ManifestStream_Decompress. Memory grows with the data actually
// inflated, never with the stated length alone.
[[nodiscard]] ManifestStreamResult decodeManifestStream(const u8* stream, u64 size,
                                                        std::string* text,
                                                        int* zlibResult = nullptr);

// The error code that answers a failed decode.
inline u8 manifestStreamErrorCode(ManifestStreamResult r) {
    return r == ManifestStream_TooLarge ? 13 : 1;
}

} // namespace vq

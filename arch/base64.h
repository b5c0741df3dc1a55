// Base64 with the standard alphabet and '=' padding (RFC 4648, section 4), used to carry raw
// bytes (keys, signatures, range lists, encrypted blobs) inside JSON and text.
//
// Encoding: each 3 input bytes give 4 characters; a last group of 1 or 2 bytes is completed
// with zero bytes and its last 2 or 1 characters replaced by '='. Output length (n + 2) / 3 * 4.
//
// Decoding is lenient: a character outside the alphabet counts as 0, and '=' is only looked at
// in the last two positions. Text from outside is checked first with isBase64Text.
//
// Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "arch/types.h"

namespace w4 {

// Resizes *out to (n + 2) / 3 * 4 characters and fills it.
void base64Encode(const void* data, size_t n, std::string* out);
std::string base64Encode(const void* data, size_t n);

// Decodes into exactly `expectedSize` bytes. False, with nothing written, when the text's
// length is not a multiple of 4 or its decoded size differs from expectedSize; an empty text
// decodes to zero bytes.
[[nodiscard]] bool base64Decode(const char* text, size_t length, void* out, size_t expectedSize);
[[nodiscard]] inline bool base64Decode(const std::string& text, void* out, size_t expectedSize) {
    return base64Decode(text.data(), text.size(), out, expectedSize);
}

// True when the length is at least 4, a multiple of 4, and every character is a letter, a
// digit, '+', '/' or '=' (where '=' stands is not examined).
bool isBase64Text(const std::string& text);

// 0 below 4 characters; else length / 4 * 3, less one per '=' in the last two positions.
u64 base64DecodedSize(const std::string& text);

} // namespace w4

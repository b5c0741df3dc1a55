// Conversion between UTF-8 std::string and UTF-16 std::u16string, for the few formats that
// need UTF-16 code units. Strict in both directions: invalid UTF-8 (stray or missing
// continuation bytes, overlong forms, encoded surrogates, values above U+10FFFF) and unpaired
// surrogates in UTF-16 give an empty result and *ok false; they never throw.
//
// Free of state; callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace w4 {

// An empty input gives an empty result and *ok true. `ok` may be null.
std::u16string utf8ToUtf16(const char* text, size_t length, bool* ok = nullptr);
std::string utf16ToUtf8(const char16_t* text, size_t length, bool* ok = nullptr);

inline std::u16string utf8ToUtf16(std::string_view text, bool* ok = nullptr) {
    return utf8ToUtf16(text.data(), text.size(), ok);
}
inline std::string utf16ToUtf8(std::u16string_view text, bool* ok = nullptr) {
    return utf16ToUtf8(text.data(), text.size(), ok);
}

} // namespace w4

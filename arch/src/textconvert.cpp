/*
 * Converts text between UTF-8 and UTF-16 and refuses malformed input instead of substituting
 * characters. Each direction takes one code point at a time from the input and re-encodes it. The
 * first bad sequence discards all output and clears the optional ok flag. An empty result alone is
 * ambiguous, as empty input gives one too, with ok set to true.
 */
#include "arch/textconvert.h"

#include "arch/types.h"

namespace w4 {

namespace {

inline bool isContinuation(u8 b) { return (b & 0xC0) == 0x80; }

// Decodes one UTF-8 sequence at text[i], advancing i. Returns false for anything RFC 3629
// does not allow: a stray continuation byte, a cut sequence, an overlong form, a surrogate,
// or a value above U+10FFFF.
[[nodiscard]] bool decodeUtf8(const u8* text, size_t length, size_t& i, u32& cp) {
    const u8 b0 = text[i];
    if (b0 < 0x80) {
        cp = b0;
        i += 1;
        return true;
    }
    size_t n;
    // The smallest value that needs n bytes; anything lower is an overlong form. C0 80 decodes to
    // 0, below 0x80, and is refused.
    u32 min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        min = 0x80;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        min = 0x800;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        min = 0x10000;
        cp = b0 & 0x07;
    } else {
        return false;
    }
    // Written as a subtraction because i is below length here, so nothing can wrap.
    if (length - i < n)
        return false;
    for (size_t k = 1; k < n; ++k) {
        const u8 b = text[i + k];
        if (!isContinuation(b))
            return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    // Moves on only after success, so a failed call leaves i at the start of the bad sequence.
    i += n;
    return true;
}

inline void setOk(bool* ok, bool value) {
    if (ok)
        *ok = value;
}

} // namespace

std::u16string utf8ToUtf16(const char* text, size_t length, bool* ok) {
    std::u16string out;
    setOk(ok, true);
    if (length == 0)
        return out;
    const u8* in = reinterpret_cast<const u8*>(text);
    // Enough for any input: a sequence of one to three bytes gives one unit, and one of four bytes
    // gives two.
    out.reserve(length);
    size_t i = 0;
    while (i < length) {
        u32 cp;
        if (!decodeUtf8(in, length, i, cp)) {
            setOk(ok, false);
            return std::u16string();
        }
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            // U+1F600 leaves 0xF600, whose upper bits give D83D and lower ten bits DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
    }
    return out;
}

std::string utf16ToUtf8(const char16_t* text, size_t length, bool* ok) {
    std::string out;
    setOk(ok, true);
    if (length == 0)
        return out;
    // One unit needs at most three bytes, and a surrogate pair needs four for its two units.
    out.reserve(length * 3);
    for (size_t i = 0; i < length; ++i) {
        u32 cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by a low one; the length test comes first so the
            // read stays inside the text.
            if (i + 1 >= length || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                setOk(ok, false);
                return std::string();
            }
            // Joins the halves: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            setOk(ok, false);
            return std::string();
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

} // namespace w4

/*
 * Converts between bytes and padded Base64 text, three bytes to four characters. Encoding sizes
 * the output first and then fills it through a raw pointer. Decoding needs the exact decoded size
 * from its caller, which base64DecodedSize works out from the length and padding. It reads
 * characters outside the alphabet as 0 and does not refuse them, so checking the alphabet is left
 * to isBase64Text.
 */
#include "arch/base64.h"

#include <array>
#include <cstring>

namespace w4 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// Index of each alphabet character, 0 for every other byte value. Built at compile time, so
// concurrent first decodes need no guard.
constexpr std::array<u8, 256> makeReverseTable() {
    std::array<u8, 256> table{};
    for (u8 i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr std::array<u8, 256> kReverse = makeReverseTable();

inline u32 sextet(char c) { return kReverse[static_cast<unsigned char>(c)]; }

} // namespace

void base64Encode(const void* data, size_t n, std::string* out) {
    const u8* in = static_cast<const u8*>(data);
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and 0 bytes give
    // none.
    out->resize((n + 2) / 3 * 4);
    char* dst = out->data();
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const u32 v = (u32(in[i]) << 16) | (u32(in[i + 1]) << 8) | in[i + 2];
        *dst++ = kAlphabet[(v >> 18) & 63];
        *dst++ = kAlphabet[(v >> 12) & 63];
        *dst++ = kAlphabet[(v >> 6) & 63];
        *dst++ = kAlphabet[v & 63];
    }
    const size_t rest = n - i;
    if (rest) {
        // The absent low bytes count as zero bits: a lone 0x4D yields indexes 19 and 16, hence
        // "TQ==".
        u32 v = u32(in[i]) << 16;
        if (rest == 2)
            v |= u32(in[i + 1]) << 8;
        *dst++ = kAlphabet[(v >> 18) & 63];
        *dst++ = kAlphabet[(v >> 12) & 63];
        *dst++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : kPad;
        *dst++ = kPad;
    }
}

std::string base64Encode(const void* data, size_t n) {
    std::string out;
    base64Encode(data, n, &out);
    return out;
}

bool base64Decode(const char* text, size_t length, void* out, size_t expectedSize) {
    if (length == 0)
        return expectedSize == 0;
    if (length % 4 != 0)
        return false;
    // Each pad takes off one byte: 8 characters ending in "==" hold 8 / 4 * 3 - 2 = 4 bytes.
    size_t size = length / 4 * 3;
    if (text[length - 1] == kPad) {
        --size;
        if (text[length - 2] == kPad)
            --size;
    }
    // Refused before any write, so out needs room for no more than expectedSize bytes.
    if (size != expectedSize)
        return false;

    u8* dst = static_cast<u8*>(out);
    size_t written = 0;
    for (size_t i = 0; i < length; i += 4) {
        const u32 v = (sextet(text[i]) << 18) | (sextet(text[i + 1]) << 12) |
                      (sextet(text[i + 2]) << 6) | sextet(text[i + 3]);
        const u8 bytes[3] = {u8(v >> 16), u8(v >> 8), u8(v)};
        // The limit on written drops the bytes that padding stands for in the last group.
        for (int k = 0; k < 3 && written < size; ++k)
            dst[written++] = bytes[k];
    }
    return true;
}

bool isBase64Text(const std::string& text) {
    if (text.size() < 4 || text.size() % 4 != 0)
        return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == kPad;
        if (!ok)
            return false;
    }
    return true;
}

u64 base64DecodedSize(const std::string& text) {
    const size_t length = text.size();
    if (length < 4)
        return 0;
    u64 size = length / 4 * 3;
    if (text[length - 1] == kPad) {
        --size;
        if (text[length - 2] == kPad)
            --size;
    }
    return size;
}

} // namespace w4

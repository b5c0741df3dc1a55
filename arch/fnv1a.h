// 64-bit FNV-1a as the stored formats use it: each byte is sign-extended to 64 bits before the
// exclusive or (so bytes from 0x80 up differ from the textbook hash), then multiplied by the
// prime modulo 2^64. Path hashes, destination keys, sync-folder pair keys and the S3
// configuration hash all depend on these exact values.
#pragma once

#include <string_view>

#include "arch/types.h"

namespace w4 {

constexpr u64 kFnv1a64OffsetBasis = 0xcbf29ce484222325ull;
constexpr u64 kFnv1a64Prime = 0x100000001b3ull;

// Continues the hash of `start` over the bytes of `text`; a new hash starts from the basis.
constexpr u64 fnv1a64(std::string_view text, u64 start = kFnv1a64OffsetBasis) {
    u64 h = start;
    for (char c : text) {
        h ^= static_cast<u64>(static_cast<i64>(static_cast<signed char>(c)));
        h *= kFnv1a64Prime;
    }
    return h;
}

} // namespace w4

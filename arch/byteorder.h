// Fixed-width integers in wire and disk formats: loads and stores of 16, 32 and 64-bit values in
// little- and big-endian order at any alignment, and 32-bit floats as their little-endian bits.
// Every format header reads and writes its fields through these; each compiles to one move
// (and a byte swap for big-endian) on x86-64.
#pragma once

#include <bit>
#include <cstring>

#include "arch/types.h"

namespace vq {

namespace byteorder_detail {
template <typename T>
inline T loadNative(const u8* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
inline void storeNative(u8* p, T v) {
    std::memcpy(p, &v, sizeof v);
}
template <typename T>
constexpr T swap(T v) {
    if constexpr (sizeof(T) == 2)
        return static_cast<T>(__builtin_bswap16(v));
    else if constexpr (sizeof(T) == 4)
        return static_cast<T>(__builtin_bswap32(v));
    else
        return static_cast<T>(__builtin_bswap64(v));
}
template <typename T>
constexpr T toLittle(T v) {
    return std::endian::native == std::endian::little ? v : swap(v);
}
template <typename T>
constexpr T toBig(T v) {
    return std::endian::native == std::endian::big ? v : swap(v);
}
} // namespace byteorder_detail

inline u16 loadLe16(const u8* p) { return byteorder_detail::toLittle(byteorder_detail::loadNative<u16>(p)); }
inline u32 loadLe32(const u8* p) { return byteorder_detail::toLittle(byteorder_detail::loadNative<u32>(p)); }
inline u64 loadLe64(const u8* p) { return byteorder_detail::toLittle(byteorder_detail::loadNative<u64>(p)); }
inline u16 loadBe16(const u8* p) { return byteorder_detail::toBig(byteorder_detail::loadNative<u16>(p)); }
inline u32 loadBe32(const u8* p) { return byteorder_detail::toBig(byteorder_detail::loadNative<u32>(p)); }
inline u64 loadBe64(const u8* p) { return byteorder_detail::toBig(byteorder_detail::loadNative<u64>(p)); }

inline void storeLe16(u8* p, u16 v) { byteorder_detail::storeNative(p, byteorder_detail::toLittle(v)); }
inline void storeLe32(u8* p, u32 v) { byteorder_detail::storeNative(p, byteorder_detail::toLittle(v)); }
inline void storeLe64(u8* p, u64 v) { byteorder_detail::storeNative(p, byteorder_detail::toLittle(v)); }
inline void storeBe16(u8* p, u16 v) { byteorder_detail::storeNative(p, byteorder_detail::toBig(v)); }
inline void storeBe32(u8* p, u32 v) { byteorder_detail::storeNative(p, byteorder_detail::toBig(v)); }
inline void storeBe64(u8* p, u64 v) { byteorder_detail::storeNative(p, byteorder_detail::toBig(v)); }

inline float loadLeF32(const u8* p) { return std::bit_cast<float>(loadLe32(p)); }
inline void storeLeF32(u8* p, float v) { storeLe32(p, std::bit_cast<u32>(v)); }

} // namespace vq

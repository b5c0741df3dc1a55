#include "server/net/block.h"

#include <cryptopp/crc.h>

#include <array>

namespace vq {

namespace {

constexpr u32 CastagnoliReflected = 0x82F63B78u;

constexpr std::array<u32, 256> makeCrc32cTable() {
    std::array<u32, 256> table{};
    for (u32 i = 0; i < 256; ++i) {
        u32 v = i;
        for (int bit = 0; bit < 8; ++bit)
            v = (v & 1) ? (v >> 1) ^ CastagnoliReflected : v >> 1;
        table[i] = v;
    }
    return table;
}

constexpr std::array<u32, 256> kCrc32cTable = makeCrc32cTable();
static_assert(kCrc32cTable[1] == 0xF26B8303u && kCrc32cTable[2] == 0xE13B70F7u &&
              kCrc32cTable[3] == 0x1350F3F4u);

inline u32 tableStep(u32 crc) { return kCrc32cTable[crc & 0xFF] ^ (crc >> 8); }

} // namespace

void crc32cUpdate(const u8* data, u64 length, u32& crc) {
    u32 r = crc;
    while (length > 0 && (reinterpret_cast<std::uintptr_t>(data) & 3) != 0) {
        r = tableStep(r ^ *data++);
        --length;
    }
    while (length > 4) {
        r ^= static_cast<u32>(data[0]) | (static_cast<u32>(data[1]) << 8) |
             (static_cast<u32>(data[2]) << 16) | (static_cast<u32>(data[3]) << 24);
        r = tableStep(tableStep(tableStep(tableStep(r))));
        data += 4;
        length -= 4;
    }
    while (length > 0) {
        r = tableStep(r ^ *data++);
        --length;
    }
    crc = r;
}

namespace {

// Crypto++'s CRC32C starts at all ones and complements on output, and switches to the
// SSE4.2 instruction on its own.
inline u32 finish(CryptoPP::CRC32C& crc) {
    CryptoPP::byte digest[CryptoPP::CRC32C::DIGESTSIZE];
    crc.Final(digest);
    // The digest holds the complemented register in memory (little-endian) order.
    return static_cast<u32>(digest[0]) | (static_cast<u32>(digest[1]) << 8) |
           (static_cast<u32>(digest[2]) << 16) | (static_cast<u32>(digest[3]) << 24);
}

inline void putLe32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

} // namespace

u32 crc32c(const u8* data, u64 length) {
    CryptoPP::CRC32C crc;
    crc.Update(data, static_cast<size_t>(length));
    return finish(crc);
}

u32 blockChecksum(u32 blockNumber, const u8* data, u32 length) {
    u8 number[4];
    putLe32(number, blockNumber);
    CryptoPP::CRC32C crc;
    crc.Update(number, sizeof number);
    crc.Update(data, length);
    return finish(crc);
}

void accumulateBlockChecksum(BlockChecksum& into, u32 blockNumber, const u8* data, u32 length) {
    u32 v = blockChecksum(blockNumber, data, length);
    into.crcSum += v;
    into.crcXor ^= v;
}

u32 blockChecksumDigest(const BlockChecksum& checksum) {
    u8 bytes[8];
    putLe32(bytes, checksum.crcSum);
    putLe32(bytes + 4, checksum.crcXor);
    return crc32c(bytes, sizeof bytes);
}

} // namespace vq

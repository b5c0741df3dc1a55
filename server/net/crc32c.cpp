// The CRC-32C engines behind the block checksums: the portable table routine and the SSE4.2
// instruction routine, and the choice between them. Only the functions marked with the target
// attribute use the instruction, so the program still runs on an x86-64 without it.
#include <algorithm>
#include <array>
#include <cstdint>

#include "arch/byteorder.h"
#include "server/net/block.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#define QV_HAVE_SSE42_ROUTINES 1
#endif

namespace vq {

namespace {

// --- Table routine. -------------------------------------------------------------------------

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

void tableUpdate(const u8* data, u64 length, u32& crc) {
    u32 r = crc;
    while (length > 0 && (reinterpret_cast<std::uintptr_t>(data) & 3) != 0) {
        r = tableStep(r ^ *data++);
        --length;
    }
    while (length > 4) {
        r ^= loadLe32(data);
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

void tableBlockChecksums(const BlockChecksumEntry* entries, u32 count, u32* values) {
    for (u32 i = 0; i < count; ++i) {
        u8 number[4];
        storeLe32(number, entries[i].blockNumber);
        u32 r = 0xFFFFFFFFu;
        tableUpdate(number, sizeof number, r);
        tableUpdate(entries[i].data, entries[i].length, r);
        values[i] = ~r;
    }
}

constexpr Crc32cRoutines kTableRoutines{"table", tableUpdate, tableBlockChecksums};

// --- SSE4.2 routine. ------------------------------------------------------------------------

#if QV_HAVE_SSE42_ROUTINES

// Unaligned 8-byte loads cost nothing extra here: the loop waits on the crc32 latency.
[[gnu::target("sse4.2")]] inline u32 sseRun(u32 crc, const u8* p, u64 n) {
    u64 c = crc;
    for (; n >= 8; n -= 8, p += 8)
        c = _mm_crc32_u64(c, loadLe64(p));
    u32 r = static_cast<u32>(c);
    if (n & 4) {
        r = _mm_crc32_u32(r, loadLe32(p));
        p += 4;
    }
    if (n & 2) {
        r = _mm_crc32_u16(r, loadLe16(p));
        p += 2;
    }
    if (n & 1)
        r = _mm_crc32_u8(r, *p);
    return r;
}

[[gnu::target("sse4.2")]] void sseUpdate(const u8* data, u64 length, u32& crc) {
    crc = sseRun(crc, data, length);
}

// Four entries as four independent streams over their common length, then each one's rest
// alone. Only the last block of a stream is short, so the uneven case is rare. The registers
// are named one by one so that they stay in registers.
[[gnu::target("sse4.2")]] inline void sseFourBlocks(const BlockChecksumEntry& e0,
                                                    const BlockChecksumEntry& e1,
                                                    const BlockChecksumEntry& e2,
                                                    const BlockChecksumEntry& e3, u32* values) {
    // The instruction takes the number's bytes in little-endian order.
    u64 c0 = _mm_crc32_u32(0xFFFFFFFFu, e0.blockNumber);
    u64 c1 = _mm_crc32_u32(0xFFFFFFFFu, e1.blockNumber);
    u64 c2 = _mm_crc32_u32(0xFFFFFFFFu, e2.blockNumber);
    u64 c3 = _mm_crc32_u32(0xFFFFFFFFu, e3.blockNumber);
    const u32 common = std::min(std::min(e0.length, e1.length), std::min(e2.length, e3.length));
    const u32 bulk = common & ~7u;
    const u8* p0 = e0.data;
    const u8* p1 = e1.data;
    const u8* p2 = e2.data;
    const u8* p3 = e3.data;
#pragma GCC unroll 4
    for (u32 at = 0; at < bulk; at += 8) {
        c0 = _mm_crc32_u64(c0, loadLe64(p0 + at));
        c1 = _mm_crc32_u64(c1, loadLe64(p1 + at));
        c2 = _mm_crc32_u64(c2, loadLe64(p2 + at));
        c3 = _mm_crc32_u64(c3, loadLe64(p3 + at));
    }
    values[0] = ~sseRun(static_cast<u32>(c0), p0 + bulk, e0.length - bulk);
    values[1] = ~sseRun(static_cast<u32>(c1), p1 + bulk, e1.length - bulk);
    values[2] = ~sseRun(static_cast<u32>(c2), p2 + bulk, e2.length - bulk);
    values[3] = ~sseRun(static_cast<u32>(c3), p3 + bulk, e3.length - bulk);
}

[[gnu::target("sse4.2")]] void sseBlockChecksums(const BlockChecksumEntry* entries, u32 count,
                                                 u32* values) {
    for (; count >= 4; count -= 4, entries += 4, values += 4)
        sseFourBlocks(entries[0], entries[1], entries[2], entries[3], values);
    if (count == 1) {
        u32 r = _mm_crc32_u32(0xFFFFFFFFu, entries[0].blockNumber);
        values[0] = ~sseRun(r, entries[0].data, entries[0].length);
    } else if (count > 1) {
        // Two or three entries: the last one runs again as the spare streams, in the same time.
        u32 spare[4];
        const BlockChecksumEntry& last = entries[count - 1];
        sseFourBlocks(entries[0], entries[1], count > 2 ? entries[2] : last, last, spare);
        for (u32 i = 0; i < count; ++i)
            values[i] = spare[i];
    }
}

constexpr Crc32cRoutines kSse42Routines{"sse4.2", sseUpdate, sseBlockChecksums};

#endif

} // namespace

const Crc32cRoutines& crc32cTableRoutines() { return kTableRoutines; }

const Crc32cRoutines* crc32cSse42Routines() {
#if QV_HAVE_SSE42_ROUTINES
    // The feature word is filled by a libgcc constructor; asking first makes the answer right
    // even when this runs from another constructor before that one.
    static const bool supported = (__builtin_cpu_init(), __builtin_cpu_supports("sse4.2"));
    return supported ? &kSse42Routines : nullptr;
#else
    return nullptr;
#endif
}

const Crc32cRoutines& crc32cRoutines() {
    static const Crc32cRoutines& chosen =
        crc32cSse42Routines() ? *crc32cSse42Routines() : crc32cTableRoutines();
    return chosen;
}

} // namespace vq

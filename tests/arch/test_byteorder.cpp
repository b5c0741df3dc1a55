/*
 * Ties the byte-order helpers to one fixed byte pattern: loads must give the value that each order
 * assigns to those bytes, and stores must give the same bytes back.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "arch/byteorder.h"

namespace {

// One buffer, every width and order, at an odd offset: the formats read unaligned fields.
TEST(ByteOrder, LoadsAndStoresEveryWidthInBothOrdersUnaligned) {
    u8 buf[16] = {};
    u8* p = buf + 1;
    const u8 pattern[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    std::memcpy(p, pattern, sizeof pattern);
    EXPECT_EQ(vq::loadLe16(p), 0x2301u);
    EXPECT_EQ(vq::loadBe16(p), 0x0123u);
    EXPECT_EQ(vq::loadLe32(p), 0x67452301u);
    EXPECT_EQ(vq::loadBe32(p), 0x01234567u);
    EXPECT_EQ(vq::loadLe64(p), 0xEFCDAB8967452301ull);
    EXPECT_EQ(vq::loadBe64(p), 0x0123456789ABCDEFull);

    // The lambdas bring the three widths under one signature and cut the value to the width.
    struct Store {
        void (*store)(u8*, u64);
        u64 value;
        int width;
    };
    const Store stores[] = {
        {[](u8* q, u64 v) { vq::storeLe16(q, u16(v)); }, 0x2301, 2},
        {[](u8* q, u64 v) { vq::storeBe16(q, u16(v)); }, 0x0123, 2},
        {[](u8* q, u64 v) { vq::storeLe32(q, u32(v)); }, 0x67452301, 4},
        {[](u8* q, u64 v) { vq::storeBe32(q, u32(v)); }, 0x01234567, 4},
        {[](u8* q, u64 v) { vq::storeLe64(q, v); }, 0xEFCDAB8967452301ull, 8},
        {[](u8* q, u64 v) { vq::storeBe64(q, v); }, 0x0123456789ABCDEFull, 8},
    };
    for (const Store& s : stores) {
        // Zeros around the field reveal a store that is too wide: for width 2 the bytes at 2 and 5
        // must stay 0.
        u8 out[16] = {};
        s.store(out + 3, s.value);
        EXPECT_EQ(0, std::memcmp(out + 3, pattern, s.width)) << s.width;
        EXPECT_EQ(out[2], 0);
        EXPECT_EQ(out[3 + s.width], 0) << "wrote past its field";
    }
}

TEST(ByteOrder, FloatsTravelAsTheirLittleEndianBits) {
    u8 buf[5] = {};
    vq::storeLeF32(buf + 1, 1.5f);  // 0x3FC00000
    // Stored low byte first, the four bytes are 00 00 C0 3F.
    EXPECT_EQ(buf[1], 0x00);
    EXPECT_EQ(buf[4], 0x3F);
    EXPECT_EQ(vq::loadLeF32(buf + 1), 1.5f);
}

} // namespace

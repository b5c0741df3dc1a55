// The first-byte type space of transfer datagrams, and the relay tunnel's data frame header,
// byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "server/net/datagram.h"
#include "server/net/relayclient.h"

namespace {

using vq::DatagramKind;

// Turns a kind into text so that a failed comparison prints a name instead of a number. Tests
// compare these texts, so two kinds must not share one. A value outside the listed cases ends at
// "?".
const char* kindName(DatagramKind kind) {
    switch (kind) {
    case vq::DatagramKind_Plain: return "plain";
    case vq::DatagramKind_Discovery: return "discovery";
    case vq::DatagramKind_SecureHandshake: return "secure handshake";
    case vq::DatagramKind_SecureData: return "secure data";
    case vq::DatagramKind_Unknown: return "unknown";
    }
    return "?";
}

// The rows sit on both sides of every edge between kinds: 126 lies between plain and discovery,
// 128 between discovery and the handshake range, and 133 and 134 split handshake from data.
TEST(DatagramKind, FirstByteRangesAtTheirBoundaries) {
    struct Case {
        int first;  // -1: empty datagram
        DatagramKind kind;
        // Independent of the kind: 128, 139 and 255 carry the mark although they classify as
        // unknown.
        bool secureMark;
    };
    const Case cases[] = {
        {-1, vq::DatagramKind_Unknown, false},
        {0, vq::DatagramKind_Plain, false},
        {5, vq::DatagramKind_Plain, false},
        {6, vq::DatagramKind_Plain, false},
        {125, vq::DatagramKind_Plain, false},
        {126, vq::DatagramKind_Unknown, false},
        {127, vq::DatagramKind_Discovery, false},
        {128, vq::DatagramKind_Unknown, true},
        {129, vq::DatagramKind_SecureHandshake, true},
        {133, vq::DatagramKind_SecureHandshake, true},
        {134, vq::DatagramKind_SecureData, true},
        {138, vq::DatagramKind_SecureData, true},
        {139, vq::DatagramKind_Unknown, true},
        {255, vq::DatagramKind_Unknown, true},
    };
    for (const Case& c : cases) {
        // The byte behind the first must not matter.
        const u8 data[2] = {static_cast<u8>(c.first), 0x7F};
        // The empty row casts -1 to 0xFF, and length 0 tells the classifier that no byte is there.
        // With length 2 the same row becomes a first byte of 255, which is unknown as well, so one
        // expected kind serves both calls.
        const u64 length = c.first < 0 ? 0 : 1;
        EXPECT_STREQ(kindName(c.kind), kindName(vq::classifyDatagram(data, length))) << c.first;
        EXPECT_STREQ(kindName(c.kind), kindName(vq::classifyDatagram(data, 2))) << c.first;
        if (c.first >= 0) {
            EXPECT_EQ(c.secureMark, vq::hasSecureMark(data[0])) << c.first;
        }
    }
}

TEST(RelayFrame, DataHeaderLayout) {
    struct Case {
        u32 address;
        u16 port;
        u16 length;
        u8 bytes[vq::RELAY_HEADER_SIZE];
    };
    // In the first row 555 is 0x022B and goes out as 02 2B, while 300 is 0x012C and goes out as 2C
    // 01. The second row also pins the maximum payload at 0x05DC, which is 1500.
    const Case cases[] = {
        // Address and port in network order, the length little-endian.
        {0x0A090807, 555, 300, {1, 0, 0, 0, 10, 9, 8, 7, 0x02, 0x2B, 0x2C, 0x01}},
        {0, 0, vq::RELAY_MAX_PAYLOAD, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xDC, 0x05}},
        {0xFFFFFFFF, 0xFFFF, 0, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}},
    };
    for (const Case& c : cases) {
        u8 header[vq::RELAY_HEADER_SIZE];
        // No expected row contains 0xEE, so a byte the encoder fails to write shows up as a
        // mismatch, even where zero is expected.
        std::memset(header, 0xEE, sizeof header);
        vq::encodeRelayDataHeader(header, c.address, c.port, c.length);
        EXPECT_EQ(0, std::memcmp(header, c.bytes, sizeof header)) << c.address << ":" << c.port;
        // The readers get the table's bytes, not the encoder's output, so matching mistakes in
        // both directions cannot cancel out.
        EXPECT_EQ(c.address, vq::relayFrameAddress(c.bytes));
        EXPECT_EQ(c.port, vq::relayFramePort(c.bytes));
        EXPECT_EQ(c.length, vq::relayFrameLength(c.bytes));
    }
}

} // namespace

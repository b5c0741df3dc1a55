// Block checksums: the CRC-32C routines against the published check value and against an
// independent implementation (python3-crcmod), and the order-independent fold.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "server/net/block.h"
#include "support/testsupport.h"

namespace {

const u8* bytesOf(const char* text) { return reinterpret_cast<const u8*>(text); }

std::vector<u8> randomBytes(size_t n, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u8> v(n);
    for (auto& b : v)
        b = static_cast<u8>(rng());
    return v;
}

TEST(Crc32c, CheckValueOnBothPathsAndEveryAlignment) {
    EXPECT_EQ(vq::crc32c(bytesOf("123456789"), 9), 0xE3069283u);
    // Copies at offsets 0..7 of a buffer exercise the byte steps before and after the
    // aligned four-byte steps of the table routine.
    for (size_t offset = 0; offset < 8; ++offset) {
        alignas(8) u8 buffer[32] = {};
        std::memcpy(buffer + offset, "123456789", 9);
        u32 reg = 0xFFFFFFFF;
        vq::crc32cUpdate(buffer + offset, 9, reg);
        EXPECT_EQ(~reg, 0xE3069283u) << "offset " << offset;
        EXPECT_EQ(vq::crc32c(buffer + offset, 9), 0xE3069283u) << "offset " << offset;
    }
}

TEST(Crc32c, ZeroLengthLeavesRegisterAndTablePathMatchesCryptopp) {
    u32 reg = 0x12345678;
    vq::crc32cUpdate(nullptr, 0, reg);
    EXPECT_EQ(reg, 0x12345678u);

    std::vector<u8> data = randomBytes(4096 + 7, 1);
    for (size_t length : {1u, 3u, 4u, 5u, 255u, 256u, 257u, 4096u}) {
        for (size_t offset = 0; offset < 4; ++offset) {
            u32 table = 0xFFFFFFFF;
            vq::crc32cUpdate(data.data() + offset, length, table);
            EXPECT_EQ(~table, vq::crc32c(data.data() + offset, length))
                << "length " << length << " offset " << offset;
        }
    }
    // Feeding in pieces continues the same register.
    u32 whole = 0xFFFFFFFF, pieces = 0xFFFFFFFF;
    vq::crc32cUpdate(data.data(), 1000, whole);
    vq::crc32cUpdate(data.data(), 333, pieces);
    vq::crc32cUpdate(data.data() + 333, 667, pieces);
    EXPECT_EQ(whole, pieces);
}

TEST(BlockChecksum, MatchesIndependentCrc32c) {
    // Blocks of every interesting length with assorted block numbers; python3-crcmod computes
    // the CRC-32C of (u32 little-endian block number || data) and of each fold's digest.
    struct Case {
        u32 block;
        std::vector<u8> data;
    };
    std::vector<Case> cases;
    u32 seed = 7;
    for (u32 length : {0u, 1u, 3u, 4u, 100u, 232u, 255u, 256u})
        for (u32 block : {0u, 1u, 255u, 65536u, 0x01020304u, 0xFFFFFFFFu})
            cases.push_back({block, randomBytes(length, seed++)});

    std::ostringstream script_input;
    vq::BlockChecksum fold;
    for (const Case& c : cases) {
        script_input << c.block << " ";
        for (u8 b : c.data) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", b);
            script_input << hex;
        }
        script_input << "\n";
    }
    const char* script = R"(
import sys, struct
import crcmod.predefined
crc = crcmod.predefined.mkCrcFun('crc-32c')
s = 0
x = 0
for line in sys.stdin:
    parts = line.split(' ')
    block = int(parts[0])
    data = bytes.fromhex(parts[1].strip())
    v = crc(struct.pack('<I', block) + data)
    s = (s + v) & 0xffffffff
    x ^= v
    print('%08x' % v)
print('%08x' % crc(struct.pack('<II', s, x)))
print('%08x' % crc(bytes(8)))
)";
    qvtest::RunResult r =
        qvtest::runProgram({QV_PYTHON, "-c", script}, script_input.str());
    ASSERT_EQ(r.exitCode, 0) << r.out;

    std::istringstream lines(r.out);
    std::string line;
    for (const Case& c : cases) {
        ASSERT_TRUE(std::getline(lines, line));
        char expect[9];
        snprintf(expect, sizeof expect, "%08x",
                 vq::blockChecksum(c.block, c.data.data(), static_cast<u32>(c.data.size())));
        EXPECT_EQ(line, expect) << "block " << c.block << " length " << c.data.size();
        vq::accumulateBlockChecksum(fold, c.block, c.data.data(),
                                    static_cast<u32>(c.data.size()));
    }
    char digest[9];
    ASSERT_TRUE(std::getline(lines, line));
    snprintf(digest, sizeof digest, "%08x", vq::blockChecksumDigest(fold));
    EXPECT_EQ(line, digest);
    ASSERT_TRUE(std::getline(lines, line));
    snprintf(digest, sizeof digest, "%08x", vq::blockChecksumDigest(vq::BlockChecksum{}));
    EXPECT_EQ(line, digest) << "an empty slot digests eight zero bytes";
}

TEST(BlockChecksum, EmptyBlockZeroIsCrcOfFourZeroBytes) {
    const u8 zeros[4] = {};
    EXPECT_EQ(vq::blockChecksum(0, nullptr, 0), vq::crc32c(zeros, 4));
    EXPECT_EQ(vq::blockChecksum(0, nullptr, 0), 0x48674BC7u);
}

TEST(BlockChecksum, FoldIsOrderIndependentAndCountsEachBlockOnce) {
    std::vector<std::vector<u8>> blocks;
    for (u32 i = 0; i < 20; ++i)
        blocks.push_back(randomBytes(i == 19 ? 100 : 256, 100 + i));

    vq::BlockChecksum forward, backward;
    for (u32 i = 0; i < blocks.size(); ++i)
        vq::accumulateBlockChecksum(forward, i, blocks[i].data(), static_cast<u32>(blocks[i].size()));
    for (u32 i = static_cast<u32>(blocks.size()); i-- > 0;)
        vq::accumulateBlockChecksum(backward, i, blocks[i].data(), static_cast<u32>(blocks[i].size()));
    EXPECT_EQ(forward, backward);

    // A block folded twice: its xor contribution cancels while the sum moves on.
    vq::BlockChecksum twice = forward;
    vq::accumulateBlockChecksum(twice, 3, blocks[3].data(), 256);
    u32 v = vq::blockChecksum(3, blocks[3].data(), 256);
    EXPECT_EQ(twice.crcSum, forward.crcSum + v);
    EXPECT_EQ(twice.crcXor, forward.crcXor ^ v);
    vq::accumulateBlockChecksum(twice, 3, blocks[3].data(), 256);
    EXPECT_EQ(twice.crcXor, forward.crcXor);
    EXPECT_NE(twice.crcSum, forward.crcSum);

    // The same bytes under another block number give another checksum.
    EXPECT_NE(vq::blockChecksum(0, blocks[0].data(), 256), vq::blockChecksum(1, blocks[0].data(), 256));
}

} // namespace

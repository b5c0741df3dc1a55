// Blocks of a transfer stream: ranges of block numbers and the per-block checksums.
//
// Block checksum of block b with data d: the standard CRC-32C (Castagnoli, reflected
// polynomial 0x82F63B78, register starting at all ones, result complemented) of
//   u32 b (little-endian) || d
// A BlockChecksum folds such values order-independently: crcSum += v (mod 2^32),
// crcXor ^= v. Its digest, sent in transfer-complete acks, is the CRC-32C of the 8 bytes
//   u32 crcSum (little-endian) || u32 crcXor (little-endian)
//
// The checksums are pure functions; a BlockChecksum belongs to one transfer and is used on
// that transfer's engine thread only.
#pragma once

#include "arch/types.h"

namespace vq {

// --- Block ranges. --------------------------------------------------------------------------

// A run of consecutive blocks, both ends inclusive; startBlock <= endBlock.
struct BlockRange {
    u32 startBlock = 0;
    u32 endBlock = 0;
};

// (BlockRangeList and BlockRangeTracker, the containers of ranges, are added here.)

// --- Block checksums. -----------------------------------------------------------------------

struct BlockChecksum {
    u32 crcSum = 0;
    u32 crcXor = 0;

    bool operator==(const BlockChecksum&) const = default;
};

// Feeds bytes into a caller-owned CRC-32C register with the portable table routine; neither
// initialises nor complements the register. blockChecksum and blockChecksumDigest give the
// same values through Crypto++, which uses the SSE4.2 instruction where the processor has it.
void crc32cUpdate(const u8* data, u64 length, u32& crc);

// The standard CRC-32C of `length` bytes (Crypto++).
u32 crc32c(const u8* data, u64 length);

u32 blockChecksum(u32 blockNumber, const u8* data, u32 length);
void accumulateBlockChecksum(BlockChecksum& into, u32 blockNumber, const u8* data, u32 length);
u32 blockChecksumDigest(const BlockChecksum& checksum);

} // namespace vq

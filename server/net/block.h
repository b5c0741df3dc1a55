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

#include <vector>

#include "arch/types.h"

namespace w4 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace w4

namespace vq {

// --- Block ranges. --------------------------------------------------------------------------

// A run of consecutive blocks, both ends inclusive; startBlock <= endBlock.
struct BlockRange {
    u32 startBlock = 0;
    u32 endBlock = 0;
};

// A sorted vector of ranges, always canonical: disjoint, and no two neighbours touch
// (next.startBlock > prev.endBlock + 1). The sender keeps its block states in such lists, the
// receiver collects arrivals in one, and manifests carry initial ranges ("by", "bn") in its
// JSON form. One owner, one thread.
class BlockRangeList {
public:
    const std::vector<BlockRange>& ranges() const { return mRanges; }
    size_t size() const { return mRanges.size(); }
    bool empty() const { return mRanges.empty(); }
    const BlockRange& operator[](size_t i) const { return mRanges[i]; }
    // Empties the list and releases its storage.
    void clear();

    bool operator==(const BlockRangeList& other) const;

private:
    friend u32 addBlockRange(BlockRangeList& list, u32 start, u32 end);
    friend void removeBlockRange(BlockRangeList& list, const BlockRange& range);
    friend bool readBlockRanges(BlockRangeList& list, const w4::JsonNode& node);
    std::vector<BlockRange> mRanges;
};

// Adds [start, end]; the number of blocks that were not in the list before.
u32 addBlockRange(BlockRangeList& list, u32 start, u32 end);
// Removes those blocks, trimming or splitting ranges.
void removeBlockRange(BlockRangeList& list, const BlockRange& range);
// The number of blocks held (32-bit sum).
u32 countBlocks(const BlockRangeList& list);

// JSON form {"size": number of ranges, "list": base64(zlib(size x {u32 start LE, u32 end LE}))};
// "list" only when size is not 0. False when compression failed ({"size": 0} is written then).
[[nodiscard]] bool writeBlockRanges(const BlockRangeList& list, w4::json::Writer& writer);
// Replaces the list by the one the mapping holds; false when malformed (the list is then
// empty).
[[nodiscard]] bool readBlockRanges(BlockRangeList& list, const w4::JsonNode& node);
// The conversion used when a list is a member of a larger document: logs "Could not deserialize
// block range list." and raises w4::JsonRuntimeError in throwing mode when the node is bad.
void blockRangesFromJson(const w4::JsonNode& node, BlockRangeList& list);

// (BlockRangeTracker, the receiver's set of received blocks with report levels, is added here.)

// --- Block checksums. -----------------------------------------------------------------------

struct BlockChecksum {
    u32 crcSum = 0;
    u32 crcXor = 0;

    bool operator==(const BlockChecksum&) const = default;
};

// One block for the batch checksum: the block's number and its bytes.
struct BlockChecksumEntry {
    u32 blockNumber = 0;
    const u8* data = nullptr;
    u32 length = 0;
};

// An implementation of the CRC-32C steps. `update` feeds bytes into a caller-owned register and
// neither initialises nor complements it; `blockChecksums` sets values[i] to the block checksum
// of entries[i] for i < count (any count, any lengths). The instruction version runs four
// entries as interleaved streams, so that the three-cycle latency of each crc32 step overlaps
// with the other three: the entries of one datagram cost little more than the longest alone.
// Nothing here allocates or keeps state between calls.
struct Crc32cRoutines {
    const char* name;
    void (*update)(const u8* data, u64 length, u32& crc);
    void (*blockChecksums)(const BlockChecksumEntry* entries, u32 count, u32* values);
};

// The portable routines: byte steps up to 4-byte alignment, then one 32-bit word and four
// steps of the 256-entry table at a time.
const Crc32cRoutines& crc32cTableRoutines();
// The SSE4.2 crc32 instruction, 8 bytes a step; null when the processor lacks it.
const Crc32cRoutines* crc32cSse42Routines();
// What the functions below use: the instruction where the processor has it, picked on first
// use and fixed from then on.
const Crc32cRoutines& crc32cRoutines();

// Feeds bytes into a caller-owned CRC-32C register; neither initialises nor complements it.
void crc32cUpdate(const u8* data, u64 length, u32& crc);

// The standard CRC-32C of `length` bytes.
u32 crc32c(const u8* data, u64 length);

u32 blockChecksum(u32 blockNumber, const u8* data, u32 length);
// The checksums of several blocks at once, values[i] for entries[i]: what a data packet's
// entries (up to four) should go through.
void blockChecksums(const BlockChecksumEntry* entries, u32 count, u32* values);

inline void foldBlockChecksum(BlockChecksum& into, u32 value) {
    into.crcSum += value;
    into.crcXor ^= value;
}
void accumulateBlockChecksum(BlockChecksum& into, u32 blockNumber, const u8* data, u32 length);
u32 blockChecksumDigest(const BlockChecksum& checksum);

} // namespace vq

// Blocks of a transfer stream: ranges of block numbers and the per-block checksums.
//
// JSON form of a block range list (manifests "by"/"bn", the sender's "blocksFlushed"):
//   {"size": n, "list": base64(zlib(raw))}     "list" only when n is not 0
//   raw: n records of 8 bytes, in list order:
//     0  4  startBlock  u32 little-endian
//     4  4  endBlock    u32 little-endian
// zlib is compress() at the default level; base64 the standard alphabet with '=' padding.
// A list read back must be canonical and n at most MAX_JSON_BLOCK_RANGES, and the decoded
// bytes must be able to inflate to 8 * n bytes (zlib expands at most 1032:1).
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

#include <memory>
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

    bool operator==(const BlockRange&) const = default;
};

// The most ranges a JSON form may hold: 8 x n must fit zlib's 32-bit lengths on every peer.
inline constexpr u64 MAX_JSON_BLOCK_RANGES = (u64{1} << 29) - 1;
// zlib's largest expansion: no stream of k bytes inflates to more than 1032 x k.
inline constexpr u64 ZLIB_MAX_EXPANSION = 1032;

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

// The receiver's set of received blocks. Beside the canonical entries it keeps, per range, how
// often the range went out in acks (its level: 0 new or changed, 1 reported once, 2 reported
// twice or more), so that acks report fresh ranges first and old ones only in rotation.
//
// Each entry owns one node, which sits in the list of its level; a range that grows, merges
// or receives blocks again returns to level 0 (tail of list 0; a node already there keeps its
// place). Nodes come from chunks of multiples of 512 and go back to the free list, never to
// the heap, so merging a batch allocates nothing per range; chunks are released only by clear()
// and the destructor. Node pointers stay valid while their range exists.
//
// One owner, one thread (the receiver engine's). Not copyable or movable: the lists point into
// the chunks.
class BlockRangeTracker {
public:
    struct RangeNode {
        RangeNode* next = nullptr;
        RangeNode* prev = nullptr;
        u32 start = 0;
        u32 end = 0;
        u8 level = 0;
    };

    struct RangeRef {
        BlockRange range;
        RangeNode* node = nullptr;
    };

    // A doubly linked list of nodes, head to tail through `next`, with its length.
    struct NodeList {
        RangeNode* head = nullptr;
        RangeNode* tail = nullptr;
        size_t count = 0;
    };

    static constexpr u32 LEVEL_COUNT = 3;
    static constexpr size_t NODE_CHUNK_GRAIN = 512;

    BlockRangeTracker() = default;
    ~BlockRangeTracker() = default;
    BlockRangeTracker(const BlockRangeTracker&) = delete;
    BlockRangeTracker& operator=(const BlockRangeTracker&) = delete;

    // Back to the constructed state: no entries, no nodes, no chunks.
    void clear();
    // clear(), then one entry per range of the list, every node at level 2 in list order.
    void assign(const BlockRangeList& list);
    // Adds [start, end]; the number of blocks newly held (32-bit).
    u32 addRange(u32 start, u32 end);
    // Merges a batch; the tail-only batch of in-order arrival is appended without a rebuild.
    void addRanges(const BlockRangeList& batch);
    bool contains(u32 block) const;
    // Raises n reported ranges by one level: each time the head of the first non-empty list of
    // levels 0, 1, 2 moves to the tail of the next level's list (level 2 rotates).
    void promote(u32 n);

    const std::vector<RangeRef>& entries() const { return mEntries; }
    const NodeList& levelList(u32 level) const { return mLevels[level]; }
    const NodeList& freeList() const { return mFree; }
    // Nodes held in chunks, in use or free.
    size_t reservedNodes() const { return mReserved; }

private:
    // Adds max(n, 1) rounded up to a multiple of 512 nodes to the tail of the free list.
    void reserveNodes(size_t n);
    // A node from the free list (reserving 512 when empty), holding the range, level 0, unlinked.
    RangeNode* takeNode(u32 startBlock, u32 endBlock);
    // Reserves what the free list lacks for `count` new ranges.
    void reserveNodesFor(size_t count);
    // A new entry at the end of `entries` with a fresh node at the tail of list 0.
    void appendNewRange(std::vector<RangeRef>& entries, const BlockRange& range);
    // Merges x (x.startBlock >= last.startBlock) into the last entry, or appends it.
    void mergeIntoLast(std::vector<RangeRef>& entries, const BlockRange& x);
    // The same for an old entry that keeps its node when it stays on its own.
    void mergeEntryIntoLast(std::vector<RangeRef>& entries, const RangeRef& old);
    void touch(RangeNode* node);
    void release(RangeNode* node);
    void rebuild(const BlockRangeList& batch);

    std::vector<RangeRef> mEntries;
    NodeList mLevels[LEVEL_COUNT];
    NodeList mFree;
    std::vector<std::unique_ptr<RangeNode[]>> mChunks;
    size_t mReserved = 0;
};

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

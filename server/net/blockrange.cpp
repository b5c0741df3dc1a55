// Block range lists, their JSON form, and the receiver's range tracker (declared in block.h).
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "arch/base64.h"
#include "arch/jsonnode.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "server/net/block.h"

namespace vq {

// The list's storage is the raw form of the JSON records.
static_assert(sizeof(BlockRange) == 8 && offsetof(BlockRange, endBlock) == 4);
// Writing and reading cast this storage straight to and from bytes, so on a big-endian host the
// block numbers in the JSON form would come out byte-swapped.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr const char* kDeserializeFailed = "Could not deserialize block range list.";

inline void checkRange(u32 startBlock, u32 endBlock) { QV_CHECK_FATAL(startBlock <= endBlock); }

// 64 bits, because 0 to 0xFFFFFFFF holds 2^32 blocks, which a u32 would show as 0. Needs start <=
// end, which the adding functions check first.
inline u64 blocksIn(u32 start, u32 end) { return u64{end} - start + 1; }

// In 64 bits, so that a range ending at 0xFFFFFFFF touches nothing after it.
inline u64 after(u32 block) { return u64{block} + 1; }

// The first range r with r.endBlock + 1 >= start: the first one not wholly before start with
// a gap.
template <typename It, typename RangeOf>
It firstTouching(It begin, It end, u32 start, RangeOf rangeOf) {
    // Binary search, so the ranges must be sorted and disjoint. A touching range counts as found:
    // with [0,3] and [10,12], start 4 gives [0,3], since after(3) = 4 is not below 4, while start
    // 5 gives [10,12].
    return std::partition_point(begin, end, [&](const auto& r) { return after(rangeOf(r).endBlock) < start; });
}

bool isCanonical(const std::vector<BlockRange>& ranges) {
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].startBlock > ranges[i].endBlock)
            return false;
        // Neighbours that merely touch are refused too: [0,3] then [4,6] fails, as 4 <= after(3).
        // The merging code relies on a real gap between ranges.
        if (i > 0 && ranges[i].startBlock <= after(ranges[i - 1].endBlock))
            return false;
    }
    return true;
}

const BlockRange& rangeOfRange(const BlockRange& r) { return r; }
const BlockRange& rangeOfRef(const BlockRangeTracker::RangeRef& r) { return r.range; }

} // namespace

// --- BlockRangeList -------------------------------------------------------------------------

void BlockRangeList::clear() { std::vector<BlockRange>().swap(mRanges); }

bool BlockRangeList::operator==(const BlockRangeList& other) const { return mRanges == other.mRanges; }

// The result is the size of the merged range less what its parts held. With [0,3] and [6,8],
// adding [2,6] gives [0,8]: 9 blocks now, 4 + 3 before, so 2 new ones.
u32 addBlockRange(BlockRangeList& list, u32 start, u32 end) {
    checkRange(start, end);
    std::vector<BlockRange>& ranges = list.mRanges;
    // Blocks arriving in order meet the last range: no search.
    if (ranges.empty() || after(ranges.back().endBlock) < start) {
        ranges.push_back({start, end});
        return static_cast<u32>(blocksIn(start, end));
    }
    auto r = firstTouching(ranges.begin(), ranges.end(), start, rangeOfRange);
    if (r == ranges.end()) {
        ranges.push_back({start, end});
        return static_cast<u32>(blocksIn(start, end));
    }
    if (after(end) < r->startBlock) {
        ranges.insert(r, {start, end});
        return static_cast<u32>(blocksIn(start, end));
    }
    u64 old = blocksIn(r->startBlock, r->endBlock);
    r->startBlock = std::min(r->startBlock, start);
    u32 last = r->endBlock;
    auto q = r + 1;
    // Comparing with end alone is enough: an absorbed range may reach past end, but the gap behind
    // it keeps the next range from touching the result.
    for (; q != ranges.end() && q->startBlock <= after(end); ++q) {
        old += blocksIn(q->startBlock, q->endBlock);
        last = q->endBlock;
    }
    r->endBlock = std::max(end, last);
    ranges.erase(r + 1, q);
    return static_cast<u32>(blocksIn(r->startBlock, r->endBlock) - old);
}

void removeBlockRange(BlockRangeList& list, const BlockRange& range) {
    const u32 start = range.startBlock;
    const u32 end = range.endBlock;
    std::vector<BlockRange>& ranges = list.mRanges;
    auto r = std::partition_point(ranges.begin(), ranges.end(),
                                  [&](const BlockRange& x) { return x.endBlock < start; });
    if (r == ranges.end())
        return;
    // Strict on both sides, so start - 1 and end + 1 cannot wrap. Removing [3,5] from [0,9] leaves
    // [0,2] and adds [6,9]; the add may move the storage, hence the return right after it.
    if (r->startBlock < start && r->endBlock > end) {
        const u32 oldEnd = r->endBlock;
        r->endBlock = start - 1;
        addBlockRange(list, end + 1, oldEnd);
        return;
    }
    auto eraseBegin = ranges.end();
    auto eraseEnd = ranges.end();
    // Covered ranges are consecutive, so they are only marked here and erased in one go, which
    // keeps q valid. Removing [4,10] from [2,5], [7,8], [10,12] trims the first to [2,3], marks
    // [7,8] and trims the last to [11,12].
    for (auto q = r; q != ranges.end(); ++q) {
        if (q->startBlock > end)
            break;
        if (q->startBlock >= start && q->endBlock <= end) {
            if (eraseBegin == ranges.end())
                eraseBegin = q;
            eraseEnd = q + 1;
        } else if (q->startBlock >= start) {
            q->startBlock = end + 1;
        } else {
            q->endBlock = start - 1;
        }
    }
    if (eraseBegin != ranges.end())
        ranges.erase(eraseBegin, eraseEnd);
}

u32 countBlocks(const BlockRangeList& list) {
    u32 total = 0;
    for (const BlockRange& r : list.ranges())
        total += r.endBlock - r.startBlock + 1;
    return total;
}

bool writeBlockRanges(const BlockRangeList& list, w4::json::Writer& writer) {
    if (list.empty()) {
        writer << w4::json::StartObject << "size" << u64{0} << w4::json::EndObject;
        return true;
    }
    const uLong rawLength = static_cast<uLong>(list.size() * sizeof(BlockRange));
    // The worst-case size, so compress does not run out of room; compress then replaces it with
    // the real size, which the encoding below must use.
    uLongf compressedLength = compressBound(rawLength);
    std::vector<Bytef> compressed(compressedLength);
    const int rc = compress(compressed.data(), &compressedLength,
                            reinterpret_cast<const Bytef*>(list.ranges().data()), rawLength);
    if (rc != Z_OK) {
        QV_LOG_ERROR("Failed to compress block range list: %d.", rc);
        writer << w4::json::StartObject << "size" << u64{0} << w4::json::EndObject;
        return false;
    }
    std::string text;
    w4::base64Encode(compressed.data(), compressedLength, &text);
    writer << w4::json::StartObject << "size" << static_cast<u64>(list.size()) << "list" << text
           << w4::json::EndObject;
    return true;
}

bool readBlockRanges(BlockRangeList& list, const w4::JsonNode& node) {
    list.clear();
    u64 size = 0;
    node.get<u64>("size", size);
    if (size == 0)
        return true;
    // Only a mapping gives a size, so "list" is looked up without a log line. The text is read
    // in place: nothing is allocated before the size has been judged against it.
    const w4::JsonNode* listNode = node.find("list");
    if (listNode == nullptr)
        return false;
    if (!listNode->isScalar() || listNode->scalarTag() != w4::JsonNode::String) {
        std::string ignored;
        node.get<std::string>("list", ignored);  // the getter's report, and its throw
        return false;
    }
    const std::string& text = listNode->string();
    if (text.empty() || !w4::isBase64Text(text))
        return false;
    const u64 decodedSize = w4::base64DecodedSize(text);
    // The size limit comes first so that the product cannot overflow. 10 decoded bytes allow 10320
    // bytes, that is 1290 ranges; a claimed 1291 is refused before anything is sized by it.
    if (size > MAX_JSON_BLOCK_RANGES || size * sizeof(BlockRange) > ZLIB_MAX_EXPANSION * decodedSize)
        return false;

    std::vector<Bytef> compressed(decodedSize);
    if (!w4::base64Decode(text, compressed.data(), compressed.size()))
        return false;
    std::vector<BlockRange>& ranges = list.mRanges;
    ranges.resize(size);
    const uLongf rawLength = static_cast<uLongf>(size * sizeof(BlockRange));
    // In: the room available; out: the bytes written. A stream that holds more than size records
    // fails with Z_BUF_ERROR, a shorter one leaves produced below rawLength, and both are refused.
    uLongf produced = rawLength;
    const int rc = uncompress(reinterpret_cast<Bytef*>(ranges.data()), &produced,
                              compressed.data(), static_cast<uLong>(compressed.size()));
    // A peer's or a damaged file's list must never reach the range assertions.
    if (rc != Z_OK || produced != rawLength || !isCanonical(ranges)) {
        list.clear();
        return false;
    }
    return true;
}

void blockRangesFromJson(const w4::JsonNode& node, BlockRangeList& list) {
    if (!readBlockRanges(list, node))
        node.raiseError(kDeserializeFailed, w4::JsonNode::Runtime);
}

// --- BlockRangeTracker ----------------------------------------------------------------------

namespace {

// The node must be in this very list, since head, tail and count are adjusted here. Level lists
// are found through node->level, so a level may change only after the unlink.
void unlink(BlockRangeTracker::NodeList& list, BlockRangeTracker::RangeNode* node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        list.head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list.tail = node->prev;
    node->next = node->prev = nullptr;
    --list.count;
}

void pushBack(BlockRangeTracker::NodeList& list, BlockRangeTracker::RangeNode* node) {
    node->next = nullptr;
    node->prev = list.tail;
    if (list.tail)
        list.tail->next = node;
    else
        list.head = node;
    list.tail = node;
    ++list.count;
}

} // namespace

void BlockRangeTracker::clear() {
    std::vector<RangeRef>().swap(mEntries);
    for (NodeList& level : mLevels)
        level = NodeList{};
    mFree = NodeList{};
    mChunks.clear();
    mReserved = 0;
}

void BlockRangeTracker::reserveNodes(size_t n) {
    n = std::max<size_t>(n, 1);
    n = (n + NODE_CHUNK_GRAIN - 1) / NODE_CHUNK_GRAIN * NODE_CHUNK_GRAIN;
    std::unique_ptr<RangeNode[]> chunk(new RangeNode[n]);
    for (size_t i = 0; i < n; ++i)
        pushBack(mFree, &chunk[i]);
    // Moves only the owning pointer; the nodes stay at their addresses, so entries and links
    // survive growth of mChunks.
    mChunks.push_back(std::move(chunk));
    mReserved += n;
}

void BlockRangeTracker::reserveNodesFor(size_t count) {
    if (mFree.count < count)
        reserveNodes(count - mFree.count);
}

BlockRangeTracker::RangeNode* BlockRangeTracker::takeNode(u32 startBlock, u32 endBlock) {
    if (mFree.count == 0)
        reserveNodes(NODE_CHUNK_GRAIN);
    RangeNode* node = mFree.head;
    unlink(mFree, node);
    checkRange(startBlock, endBlock);
    node->start = startBlock;
    node->end = endBlock;
    // A recycled node still carries the level of its last use. The caller must link it into the
    // matching list, where touch and release look for it.
    node->level = 0;
    return node;
}

void BlockRangeTracker::appendNewRange(std::vector<RangeRef>& entries, const BlockRange& range) {
    RangeNode* node = takeNode(range.startBlock, range.endBlock);
    entries.push_back({range, node});
    pushBack(mLevels[0], node);
}

// A range that changed or was received again is news for the next ack.
void BlockRangeTracker::touch(RangeNode* node) {
    if (node->level == 0)
        return;
    unlink(mLevels[node->level], node);
    node->level = 0;
    pushBack(mLevels[0], node);
}

void BlockRangeTracker::release(RangeNode* node) {
    unlink(mLevels[node->level], node);
    pushBack(mFree, node);
}

void BlockRangeTracker::mergeIntoLast(std::vector<RangeRef>& entries, const BlockRange& x) {
    checkRange(x.startBlock, x.endBlock);
    RangeRef& last = entries.back();
    if (x.startBlock > after(last.range.endBlock)) {
        appendNewRange(entries, x);
        return;
    }
    if (x.endBlock > last.range.endBlock) {
        last.range.endBlock = x.endBlock;
        last.node->end = x.endBlock;
    }
    // Also reached when x lies wholly inside: with last [5,9] and x [7,8] nothing grows, yet the
    // range goes back to level 0.
    touch(last.node);
}

void BlockRangeTracker::mergeEntryIntoLast(std::vector<RangeRef>& entries, const RangeRef& old) {
    RangeRef& last = entries.back();
    if (old.range.startBlock > after(last.range.endBlock)) {
        entries.push_back(old);
        return;
    }
    // The last range may already reach further because of the batch: with last [0,20], an old
    // [10,12] only gives back its node.
    if (old.range.endBlock > last.range.endBlock) {
        last.range.endBlock = old.range.endBlock;
        last.node->end = old.range.endBlock;
    }
    touch(last.node);
    release(old.node);
}

void BlockRangeTracker::assign(const BlockRangeList& list) {
    clear();
    if (list.empty())
        return;
    mEntries.reserve(list.size());
    reserveNodes(list.size());
    for (const BlockRange& r : list.ranges()) {
        RangeNode* node = takeNode(r.startBlock, r.endBlock);
        // Ranges known from the start count as already reported, so promote picks anything newly
        // received before them.
        node->level = 2;
        pushBack(mLevels[2], node);
        mEntries.push_back({r, node});
    }
}

// Merges as addBlockRange does, but keeps the nodes in step: the first touched entry keeps its
// node, absorbed ones give theirs back. Re-adding blocks already held returns 0 and still moves
// the range to level 0.
u32 BlockRangeTracker::addRange(u32 start, u32 end) {
    checkRange(start, end);
    auto r = firstTouching(mEntries.begin(), mEntries.end(), start, rangeOfRef);
    if (r == mEntries.end()) {
        appendNewRange(mEntries, {start, end});
        return static_cast<u32>(blocksIn(start, end));
    }
    if (after(end) < r->range.startBlock) {
        RangeNode* node = takeNode(start, end);
        mEntries.insert(r, {{start, end}, node});
        pushBack(mLevels[0], node);
        return static_cast<u32>(blocksIn(start, end));
    }
    u64 old = blocksIn(r->range.startBlock, r->range.endBlock);
    r->range.startBlock = std::min(r->range.startBlock, start);
    u32 last = r->range.endBlock;
    auto q = r + 1;
    for (; q != mEntries.end() && q->range.startBlock <= after(end); ++q) {
        old += blocksIn(q->range.startBlock, q->range.endBlock);
        last = q->range.endBlock;
        release(q->node);
    }
    r->range.endBlock = std::max(end, last);
    // The node holds its own copy of the range, so it must follow every change to the entry.
    r->node->start = r->range.startBlock;
    r->node->end = r->range.endBlock;
    touch(r->node);
    const u64 now = blocksIn(r->range.startBlock, r->range.endBlock);
    mEntries.erase(r + 1, q);
    return static_cast<u32>(now - old);
}

void BlockRangeTracker::addRanges(const BlockRangeList& batch) {
    if (batch.empty())
        return;
    if (mEntries.empty()) {
        mEntries.reserve(batch.size());
        reserveNodesFor(batch.size());
        for (const BlockRange& r : batch.ranges())
            appendNewRange(mEntries, r);
        return;
    }
    if (batch.size() == 1) {
        addRange(batch[0].startBlock, batch[0].endBlock);
        return;
    }
    // Only the last entry can touch such a batch. The batch ascends, so each range meets the
    // precondition of mergeIntoLast, even after earlier ones were merged or appended.
    if (batch[0].startBlock >= mEntries.back().range.startBlock) {
        mEntries.reserve(mEntries.size() + batch.size());
        reserveNodesFor(batch.size());
        for (const BlockRange& r : batch.ranges())
            mergeIntoLast(mEntries, r);
        return;
    }
    rebuild(batch);
}

// Merges the old entries and the batch, both ascending, into a new entry vector. The nodes
// stay where they are, so every surviving range keeps its place in its level list.
void BlockRangeTracker::rebuild(const BlockRangeList& batch) {
    // Take old entries [0,3], [10,12] and the batch [4,9], [20,21]: [0,3] grows to [0,9], then to
    // [0,12] as [10,12] is swallowed and its node freed, and [20,21] is appended with a new node.
    std::vector<RangeRef> fresh;
    fresh.reserve(mEntries.size() + batch.size());
    reserveNodesFor(batch.size());
    const std::vector<RangeRef>& old = mEntries;
    const std::vector<BlockRange>& add = batch.ranges();
    size_t i = 0;
    size_t j = 0;
    // The merge helpers read entries.back(), so the first range has to be placed without them.
    if (add[0].startBlock >= old[0].range.startBlock)
        fresh.push_back(old[i++]);
    else
        appendNewRange(fresh, add[j++]);
    while (i < old.size() && j < add.size()) {
        // On equal starts the old entry goes first and keeps its node: old [10,12] and new [10,15]
        // become [10,15] on the old node, back at level 0.
        if (old[i].range.startBlock > add[j].startBlock)
            mergeIntoLast(fresh, add[j++]);
        else
            mergeEntryIntoLast(fresh, old[i++]);
    }
    for (; j < add.size(); ++j)
        mergeIntoLast(fresh, add[j]);
    for (; i < old.size(); ++i)
        mergeEntryIntoLast(fresh, old[i]);
    mEntries.swap(fresh);
}

bool BlockRangeTracker::contains(u32 block) const {
    // The first range ending at or after block is the only one that can hold it.
    auto r = std::partition_point(mEntries.begin(), mEntries.end(),
                                  [&](const RangeRef& x) { return x.range.endBlock < block; });
    return r != mEntries.end() && r->range.startBlock <= block;
}

void BlockRangeTracker::promote(u32 n) {
    // Each step searches again from level 0. With A alone at level 0 and B alone at level 1,
    // promote(2) moves A behind B in list 1, then B to list 2.
    for (u32 k = 0; k < n; ++k) {
        u32 level = 0;
        while (level < LEVEL_COUNT && mLevels[level].count == 0)
            ++level;
        if (level == LEVEL_COUNT)
            return;
        RangeNode* node = mLevels[level].head;
        unlink(mLevels[level], node);
        // Capped at 2, so a level 2 node goes from the head of its list to the tail and the others
        // get their turn.
        node->level = static_cast<u8>(std::min<u32>(level + 1, 2));
        pushBack(mLevels[node->level], node);
    }
}

} // namespace vq

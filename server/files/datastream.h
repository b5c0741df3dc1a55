// A stream of bytes cut into numbered blocks: what the sender reads blocks from and the
// receiver writes blocks into, whether the bytes live in memory, in the files of a manifest
// set or in a bucket.
//
// Block i covers the bytes [i * blockSize, i * blockSize + blockLength(i)); every block is
// blockSize (256) bytes long except the last, which holds the remainder. Block numbers are
// 32-bit: a stream holds at most 2^32 - 1 blocks.
//
// A stream belongs to its owner's thread unless a subclass says otherwise.
#pragma once

#include <string>

#include "arch/types.h"
#include "server/framework/streamstatus.h"

namespace vq {

class DataStream {
public:
    static constexpr u32 BLOCK_SIZE = 256;

    virtual ~DataStream() = default;
    DataStream(const DataStream&) = delete;
    DataStream& operator=(const DataStream&) = delete;

    // The stream's length in bytes.
    virtual u64 size() const = 0;
    // The text of a status for messages and transfer errors.
    virtual std::string errorText(const StreamStatus& status) const = 0;
    // Copies block `block` into `destination` (room for blockSize bytes) and stores its length.
    // isResend: the sender sends this block again.
    [[nodiscard]] virtual StreamStatus readBlock(u32 block, u8* destination, u32* length,
                                                 bool isResend) = 0;
    // Stores block `block` from `source` (blockLength(block) bytes).
    [[nodiscard]] virtual StreamStatus writeBlock(u32 block, const u8* source) = 0;

    u32 blockSize() const { return mBlockSize; }
    // ceil(size / blockSize).
    u64 blockCount() const { return (size() + mBlockSize - 1) / mBlockSize; }
    // 0 at or past the block count; the remainder for a short last block; else blockSize.
    u32 blockLength(u32 block) const {
        const u64 total = size();
        const u64 start = u64(block) * mBlockSize;
        if (start >= total)
            return 0;
        const u64 left = total - start;
        return left < mBlockSize ? u32(left) : mBlockSize;
    }

protected:
    DataStream() = default;

    const u32 mBlockSize = BLOCK_SIZE;
};

} // namespace vq

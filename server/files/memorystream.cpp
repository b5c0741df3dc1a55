/*
 * Serves a stream by block number from one of two stores: mBytes when it was built over finished
 * bytes, mChunks once prepare has made it writable. readBlock and bytes() pick the store by
 * testing whether mBytes is empty, so the two must not be filled together; clear, which prepare
 * runs first, sees to that. writeBlock keeps chunks, bits and count in step, and isComplete
 * compares that count with the number of blocks.
 */
#include "server/files/memorystream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vq {

MemoryStream::MemoryStream(std::vector<u8> bytes) : mSize(bytes.size()), mBytes(std::move(bytes)) {}

bool MemoryStream::prepare(u64 size) {
    clear();
    if ((size + mBlockSize - 1) / mBlockSize > std::numeric_limits<u32>::max())
        return false;
    mSize = size;
    mReadOnly = false;
    return true;
}

void MemoryStream::clear() {
    mSize = 0;
    mReadOnly = true;
    // Swapping with an empty temporary releases the memory, where clearing the vector would keep
    // its capacity.
    std::vector<u8>().swap(mBytes);
    std::vector<std::unique_ptr<u8[]>>().swap(mChunks);
    std::vector<u64>().swap(mWritten);
    mWrittenCount = 0;
}

bool MemoryStream::isComplete() const {
    // Zero bytes make zero blocks, so without this test a stream prepared for size 0 would count
    // as complete.
    if (mSize == 0)
        return false;
    return mReadOnly || mWrittenCount == blockCount();
}

std::vector<u8> MemoryStream::bytes() const {
    if (!mBytes.empty() || mSize == 0)
        return mBytes;
    std::vector<u8> out(mSize);
    for (size_t i = 0; i < mChunks.size(); ++i) {
        if (mChunks[i]) {
            const u64 start = i * CHUNK_SIZE;
            // The last chunk is cut at the stream's end: of 70000 bytes, chunk 1 starts at 65536
            // and gives 4464.
            std::memcpy(out.data() + start, mChunks[i].get(),
                        std::min<u64>(CHUNK_SIZE, mSize - start));
        }
    }
    return out;
}

std::string MemoryStream::errorText(const StreamStatus& status) const {
    return status.ok() ? std::string() : status.text();
}

bool MemoryStream::isWritten(u32 block) const {
    // Block 70 is bit 6 of word 1.
    return !mWritten.empty() && (mWritten[block / 64] >> (block % 64) & 1);
}

StreamStatus MemoryStream::readBlock(u32 block, u8* destination, u32* length, bool) {
    if (block >= blockCount())
        return StreamStatus(StreamError_OffsetOutOfRange);
    const u32 n = blockLength(block);
    const u64 offset = u64(block) * mBlockSize;
    if (!mBytes.empty()) {
        std::memcpy(destination, mBytes.data() + offset, n);
    } else {
        const u64 chunk = offset / CHUNK_SIZE;
        if (chunk < mChunks.size() && mChunks[chunk])
            std::memcpy(destination, mChunks[chunk].get() + offset % CHUNK_SIZE, n);
        else
            std::memset(destination, 0, n);
    }
    *length = n;
    return StreamStatus();
}

StreamStatus MemoryStream::writeBlock(u32 block, const u8* source) {
    const u64 blocks = blockCount();
    if (block >= blocks)
        return StreamStatus(StreamError_OffsetOutOfRange);
    if (mReadOnly)
        return StreamStatus(StreamError_ReadOnly);
    // A repeated block returns before the count grows; counted twice, it could make isComplete
    // true while other blocks are still absent.
    if (isWritten(block))
        return StreamStatus();
    if (mWritten.empty())
        mWritten.assign((blocks + 63) / 64, 0);
    const u64 offset = u64(block) * mBlockSize;
    const u64 chunk = offset / CHUNK_SIZE;
    if (mChunks.empty())
        mChunks.resize((mSize + CHUNK_SIZE - 1) / CHUNK_SIZE);
    if (!mChunks[chunk]) {
        const u64 start = chunk * CHUNK_SIZE;
        const u64 n = std::min<u64>(CHUNK_SIZE, mSize - start);
        mChunks[chunk] = std::make_unique<u8[]>(n);  // zeroed: unwritten blocks read as zeros
    }
    std::memcpy(mChunks[chunk].get() + offset % CHUNK_SIZE, source, blockLength(block));
    mWritten[block / 64] |= u64(1) << (block % 64);
    ++mWrittenCount;
    return StreamStatus();
}

} // namespace vq

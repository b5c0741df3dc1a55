/*
 * Presents bytes spread over cache chunks as one seekable input sequence by pointing the stream's
 * get area straight at one chunk at a time. After construction every move goes through seekpos:
 * underflow asks it for the next chunk's first byte, and seekoff turns its offset into an absolute
 * position and hands that on. seekpos picks the chunk and calls setWindow, which sets the current
 * chunk and the get pointers together, so the position can later be worked out from them.
 */
#include "server/cloud/scattergather.h"

#include <algorithm>
#include <cstdint>

#include "arch/log.h"

namespace vq::s3 {

namespace {

const std::streambuf::pos_type INVALID_POSITION = std::streambuf::pos_type(std::streambuf::off_type(-1));

} // namespace

ScatterGatherStreamBuf::ScatterGatherStreamBuf(CloudCache* cache, const u64* chunkIndices,
                                               u64 chunkCount, u64 size)
    : mCache(cache), mChunkIndices(chunkIndices), mChunkCount(chunkCount), mSize(size) {
    setWindow(0, 0);
}

void ScatterGatherStreamBuf::setWindow(u64 chunk, u64 offset) {
    mCurrentChunk = chunk;
    const u64 start = chunk * CHUNK_SIZE;
    // A chunk past the array or past the size is never looked up in the cache; the get area is
    // left empty instead.
    mChunkPtr = chunk < mChunkCount && start < mSize ? mCache->chunkData(mChunkIndices[chunk]) : nullptr;
    if (!mChunkPtr) {
        setg(nullptr, nullptr, nullptr);
        return;
    }
    char* base = reinterpret_cast<char*>(mChunkPtr);
    // The last chunk may be partly used: with a size of two chunks and 5 bytes, chunk 2 gets a
    // window of 5 bytes.
    const u64 length = std::min(mSize - start, CHUNK_SIZE);
    setg(base, base + offset, base + length);
}

ScatterGatherStreamBuf::int_type ScatterGatherStreamBuf::underflow() {
    if (gptr() == egptr()) {
        const pos_type next = pos_type(off_type((mCurrentChunk + 1) * CHUNK_SIZE));
        if (seekpos(next, std::ios_base::in) == INVALID_POSITION)
            return traits_type::eof();
    }
    // Still empty when the cache gave no data for the chunk just entered.
    if (gptr() == egptr())
        return traits_type::eof();
    // to_int_type keeps a 0xFF byte from being taken for the end of the data.
    return traits_type::to_int_type(*gptr());
}

ScatterGatherStreamBuf::pos_type ScatterGatherStreamBuf::seekpos(pos_type position,
                                                                 std::ios_base::openmode which) {
    const off_type at = off_type(position);
    if (!(which & std::ios_base::in) || at < 0 || u64(at) >= mSize)
        return INVALID_POSITION;
    const u64 chunk = u64(at) / CHUNK_SIZE;
    // Past the index array the bytes have nowhere to come from.
    if (chunk >= mChunkCount)
        return INVALID_POSITION;
    setWindow(chunk, u64(at) % CHUNK_SIZE);
    return position;
}

ScatterGatherStreamBuf::pos_type ScatterGatherStreamBuf::seekoff(off_type offset,
                                                                 std::ios_base::seekdir way,
                                                                 std::ios_base::openmode which) {
    if (!(which & std::ios_base::in))
        return INVALID_POSITION;
    off_type base = 0;
    if (way == std::ios_base::cur) {
        const char* getPtr = gptr();
        const u8* chunkPtr = mChunkPtr;
        // At the window's end the read pointer sits one past the chunk, where it belongs
        // until the next underflow.
        if (getPtr != egptr())
            QV_CHECK((const uint8_t*) getPtr >= chunkPtr &&
                     (const uint8_t*) getPtr < chunkPtr + CHUNK_SIZE);
        // After chunk 0 is read to its end this is CHUNK_SIZE, so even a plain tell moves the
        // window on to chunk 1.
        base = off_type(mCurrentChunk * CHUNK_SIZE) + (getPtr ? off_type(getPtr - eback()) : 0);
    } else if (way == std::ios_base::end) {
        base = off_type(mSize);
    } else if (way != std::ios_base::beg) {
        return INVALID_POSITION;
    }
    off_type target = 0;
    if (__builtin_add_overflow(base, offset, &target))
        return INVALID_POSITION;
    return seekpos(pos_type(target), which);
}

} // namespace vq::s3

// The body of an upload part or object read straight out of the cloud-cache chunks that hold
// it, so that no byte is copied on its way to S3.
//
// The data is `size` bytes laid over chunkCount chunks in order: byte p lives in chunk
// indices[p / CHUNK_SIZE] at offset p % CHUNK_SIZE. The get area is always one chunk's bytes
// (min(size - c * CHUNK_SIZE, CHUNK_SIZE) of chunk c); underflow moves it to the next chunk.
// Positions run from 0 to size - 1: seeking to size itself, or seeking for output, answers the
// invalid position, so seekoff(0, end) does too. There is no put area.
//
// Does not take ownership of the cache or of the index array; both must outlive the buffer,
// and the chunks must stay allocated and unwritten while it is read. One thread at a time.
#pragma once

#include <streambuf>

#include "arch/types.h"
#include "server/cloud/cloudcache.h"

namespace vq::s3 {

class ScatterGatherStreamBuf : public std::streambuf {
public:
    ScatterGatherStreamBuf(CloudCache* cache, const u64* chunkIndices, u64 chunkCount, u64 size);
    ScatterGatherStreamBuf(const ScatterGatherStreamBuf&) = delete;
    ScatterGatherStreamBuf& operator=(const ScatterGatherStreamBuf&) = delete;

protected:
    int_type underflow() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir way,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    // Makes chunk ordinal `chunk` the get area, the read position `offset` bytes into it.
    void setWindow(u64 chunk, u64 offset);

    CloudCache* mCache;
    const u64* mChunkIndices;
    u64 mChunkCount;
    u64 mSize;
    u64 mCurrentChunk = 0;
    u8* mChunkPtr = nullptr;  // start of the current chunk's bytes; only read
};

} // namespace vq::s3

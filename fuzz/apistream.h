// A byte stream over memory for the API socket's codecs: reads take the input from the front,
// writes are collected.
#pragma once

#include <cstring>
#include <string>

#include "apisocket/src/apiframe.h"
#include "arch/types.h"

namespace qvfuzz {

class MemoryStream : public vq::APIByteStream {
public:
    MemoryStream(const u8* data, size_t size) : mData(data), mSize(size) {}

    bool sendRaw(const void* data, i64 length) override {
        if (length < 0)
            return false;
        written.append(static_cast<const char*>(data), static_cast<size_t>(length));
        ++writes;
        return true;
    }
    bool recvRaw(void* buffer, i64 length) override {
        if (length < 0 || static_cast<u64>(length) > mSize - mPos)
            return false;
        if (length > 0)
            std::memcpy(buffer, mData + mPos, static_cast<size_t>(length));
        mPos += static_cast<size_t>(length);
        return true;
    }
    size_t consumed() const { return mPos; }

    std::string written;
    u64 writes = 0;

private:
    const u8* mData;
    size_t mSize;
    size_t mPos = 0;
};

} // namespace qvfuzz

// Helpers shared by the fuzz targets: a quiet log that still formats every line, a check that
// stops the run, and a reader that takes fields off the front of an input.
//
// Each target calls fuzzInit() once at the top of LLVMFuzzerTestOneInput; everything here runs
// on the fuzzing thread only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "arch/log.h"
#include "arch/types.h"

namespace qvfuzz {

// Stops the run on a broken invariant: libFuzzer saves the input, the regression driver fails.
#define QV_FUZZ_CHECK(cond)                                                                   \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

// Every level is formatted (a bad format argument is a finding too) and nothing is printed.
// A failed QV_CHECK reached from outside input is a fault, so its line aborts the run.
inline void discardLogLine(void*, u32, const char* text) {
    if (text != nullptr && std::strncmp(text, "ASSERTION FAILED", 16) == 0) {
        std::fprintf(stderr, "fuzz: %s", text);
        std::abort();
    }
}

inline void fuzzInit() {
    static bool done = false;
    if (done)
        return;
    done = true;
    w4::LogConfig config;
    config.sink = discardLogLine;
    config.logFile = nullptr;
    config.levelMask = w4::LogLevel_Audit | w4::LogLevel_Info | w4::LogLevel_Warning |
                       w4::LogLevel_Error | w4::LogLevel_DebugInfo | w4::LogLevel_DebugError;
    w4::setLogConfig(config);
}

// Takes fixed-width fields off the front of the input; past the end every field reads as 0.
class InputReader {
public:
    InputReader(const u8* data, size_t size) : mData(data), mSize(size) {}

    u8 u8Field() { return mPos < mSize ? mData[mPos++] : 0; }
    u16 u16Field() { return static_cast<u16>(u8Field() | (u8Field() << 8)); }
    u32 u32Field() { return u16Field() | (static_cast<u32>(u16Field()) << 16); }

    // The next `wanted` bytes, or fewer at the end of the input.
    size_t take(size_t wanted, const u8** out) {
        size_t n = wanted < mSize - mPos ? wanted : mSize - mPos;
        *out = mData + mPos;
        mPos += n;
        return n;
    }
    const u8* rest() const { return mData + mPos; }
    size_t remaining() const { return mSize - mPos; }
    bool empty() const { return mPos >= mSize; }

private:
    const u8* mData;
    size_t mSize;
    size_t mPos = 0;
};

} // namespace qvfuzz

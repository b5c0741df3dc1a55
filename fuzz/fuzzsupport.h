// Helpers shared by the fuzz targets: a quiet log that still formats every line, a check that
// stops the run, a reader that takes fields off the front of an input, a clock the input drives
// and a scratch directory for targets that read files.
//
// Each target calls fuzzInit() once at the top of LLVMFuzzerTestOneInput; everything here runs
// on the fuzzing thread only.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "arch/clock.h"
#include "arch/log.h"
#include "arch/types.h"
#include "server/users/atrest.h"

namespace qvfuzz {

// Stops the run on a broken invariant: libFuzzer saves the input, the regression driver fails.
#define QV_FUZZ_CHECK(cond)                                                                   \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

// A failed check whose report the component documents for some inputs: a target names its
// text and counts the reports instead of stopping at them.
struct ToleratedCheck {
    const char* text = nullptr;
    u32 count = 0;
};
inline ToleratedCheck& toleratedCheck() {
    static ToleratedCheck check;
    return check;
}

// Every level is formatted (a bad format argument is a finding too) and nothing is printed.
// A failed QV_CHECK reached from outside input is a fault, so its line aborts the run.
inline void discardLogLine(void*, u32, const char* text) {
    if (text != nullptr && std::strncmp(text, "ASSERTION FAILED", 16) == 0) {
        ToleratedCheck& tolerated = toleratedCheck();
        if (tolerated.text != nullptr && std::strstr(text, tolerated.text) != nullptr) {
            ++tolerated.count;
            return;
        }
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

// Both clocks of the program, moved only by the target: monotonic time starts at a fixed
// point for every input, so time-outs depend on the input alone.
class InputClock {
public:
    static constexpr u64 kStart = 1000000000000ull;   // monotonic, arbitrary
    static constexpr u64 kWallStart = 1700000000000000ull;  // 2023-11-14, microseconds

    InputClock() {
        now() = kStart;
        w4::setClockSourcesForTest(&monotonic, &wall);
    }
    ~InputClock() { w4::setClockSourcesForTest(nullptr, nullptr); }
    InputClock(const InputClock&) = delete;
    InputClock& operator=(const InputClock&) = delete;

    void advance(u64 micros) { now() += micros; }
    u64 micros() const { return now(); }

private:
    static u64& now() {
        static u64 value = kStart;
        return value;
    }
    static u64 monotonic() { return now(); }
    static u64 wall() { return kWallStart + (now() - kStart); }
};

// A directory of the process's own, made on first use and removed at exit: on tmpfs when
// /dev/shm is writable (targets that fsync stay fast), else under TMPDIR or /tmp.
inline const std::string& scratchDirectory() {
    static std::string path;
    if (!path.empty())
        return path;
    std::string base = "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
    }
    std::string pattern = base + "/qvfuzz-XXXXXX";
    QV_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    path = pattern;
    std::atexit([] {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path, ec);
    });
    return path;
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

// Sets both at-rest keys to the fixed bytes fuzz/make_corpus.py seals its seeds with.
inline void setFixedAtRestKeys() {
    u8 key[vq::AT_REST_KEY_SIZE];
    for (size_t i = 0; i < sizeof key; ++i)
        key[i] = static_cast<u8>(i + 1);
    vq::setAtRestTableKey(key);
    for (size_t i = 0; i < sizeof key; ++i)
        key[i] = static_cast<u8>(0xA0 ^ (i * 7));
    vq::setAtRestServerKey(key);
}

} // namespace qvfuzz

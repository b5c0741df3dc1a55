// The process-wide logging core: one formatting function, a level mask, and the console sink
// that prefixes lines and hands them to the asynchronous log writer.
//
// Call sites test the level before formatting (QV_LOG* macros); checks (QV_CHECK*) are never
// gated by the mask. logMessage itself takes no lock and may be called from any thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <iosfwd>
#include <string>

#include "arch/types.h"

namespace w4 {

enum LogLevel : u32 {
    LogLevel_Audit = 1,
    LogLevel_Info = 2,
    LogLevel_Warning = 4,
    LogLevel_Error = 8,
    LogLevel_DebugInfo = 16,
    LogLevel_DebugError = 32,
    LogLevel_Fatal = 64,
};

using LogSinkFn = void (*)(void* context, u32 level, const char* text);

// The level mask. Every thread tests it before each log line while the server may change the
// verbosity: relaxed atomic loads and stores, so the test stays one plain load and orders
// nothing. Copies with LogConfig and reads as a u32.
class LogLevelMask {
public:
    constexpr LogLevelMask(u32 mask = 0) noexcept : mBits(mask) {}
    LogLevelMask(const LogLevelMask& other) noexcept : mBits(other.load()) {}
    LogLevelMask& operator=(const LogLevelMask& other) noexcept
    {
        store(other.load());
        return *this;
    }
    LogLevelMask& operator=(u32 mask) noexcept
    {
        store(mask);
        return *this;
    }
    LogLevelMask& operator|=(u32 bits) noexcept
    {
        mBits.fetch_or(bits, std::memory_order_relaxed);
        return *this;
    }
    operator u32() const noexcept { return load(); }

    u32 load() const noexcept { return mBits.load(std::memory_order_relaxed); }
    void store(u32 mask) noexcept { mBits.store(mask, std::memory_order_relaxed); }

private:
    std::atomic<u32> mBits;
};
static_assert(std::atomic<u32>::is_always_lock_free);

struct LogConfig {
    bool abortOnError = false;
    LogSinkFn sink = nullptr;
    void* sinkContext = nullptr;
    FILE* logFile = stdout;
    LogLevelMask levelMask{LogLevel_Audit | LogLevel_Info};
    std::string transferLogDir;
};

extern LogConfig sLogConfig;

// Composes one line and delivers it to the sink, the log file and `extra`. Returns true only
// when the abort path was taken while a debugger is attached (the caller then breaks).
bool logMessage(u32 level, const char* file, int line, FILE* extra, const char* assertExpr,
                const char* fmt, ...) __attribute__((format(printf, 6, 7)));
bool logString(u32 level, const char* file, int line, FILE* extra, const char* assertExpr,
               const char* text);

void setLogConfig(const LogConfig& config);
bool isLogLevelEnabled(u32 levels);
void setLogVerbosity(u32 verbosity);
void consoleLogSink(void* context, u32 level, const char* text);
void formatLogPrefix(std::ostream& out, u32 level);
char* setThreadLogContext(const std::string& text);
const char* threadLogContext();

// Stops the process in the debugger when one is attached (after a true logMessage result).
void debugBreak();

// Sets the calling thread's log context for the guard's lifetime and restores the previous one.
class ScopedLogContext {
public:
    explicit ScopedLogContext(const std::string& text);
    explicit ScopedLogContext(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    ~ScopedLogContext();
    ScopedLogContext(ScopedLogContext&& other) noexcept;
    ScopedLogContext(const ScopedLogContext&) = delete;
    ScopedLogContext& operator=(const ScopedLogContext&) = delete;

    // Guards that set the context to the current one followed directly by the text.
    static ScopedLogContext append(const std::string& text);
    static ScopedLogContext appendf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

private:
    struct Raw {};
    ScopedLogContext(Raw, std::string saved);
    std::string mSaved;
    bool mActive = true;
};

} // namespace w4

// A message at one level: nothing is formatted unless the level is in the mask.
#define QV_LOG(level, ...)                                                                    \
    do {                                                                                      \
        if (::w4::sLogConfig.levelMask.load() & (level))                                      \
            ::w4::logMessage((level), __FILE__, __LINE__, nullptr, nullptr, __VA_ARGS__);     \
    } while (0)
#define QV_LOG_AUDIT(...) QV_LOG(::w4::LogLevel_Audit, __VA_ARGS__)
#define QV_LOG_INFO(...) QV_LOG(::w4::LogLevel_Info, __VA_ARGS__)
#define QV_LOG_WARNING(...) QV_LOG(::w4::LogLevel_Warning, __VA_ARGS__)
#define QV_LOG_ERROR(...) QV_LOG(::w4::LogLevel_Error, __VA_ARGS__)
#define QV_LOG_DEBUG_INFO(...) QV_LOG(::w4::LogLevel_DebugInfo, __VA_ARGS__)
#define QV_LOG_DEBUG_ERROR(...) QV_LOG(::w4::LogLevel_DebugError, __VA_ARGS__)

// Checks: report the failed condition (never gated) and go on, or abort at the fatal level.
// The _MSG forms add a printf format and its values.
#define QV_CHECK_AT(level, cond)                                                              \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            if (::w4::logMessage((level), __FILE__, __LINE__, nullptr, #cond, nullptr))       \
                ::w4::debugBreak();                                                           \
        }                                                                                     \
    } while (0)
#define QV_CHECK_AT_MSG(level, cond, ...)                                                     \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            if (::w4::logMessage((level), __FILE__, __LINE__, nullptr, #cond, __VA_ARGS__))   \
                ::w4::debugBreak();                                                           \
        }                                                                                     \
    } while (0)
#define QV_CHECK(cond) QV_CHECK_AT(::w4::LogLevel_DebugError, cond)
#define QV_CHECK_MSG(cond, ...) QV_CHECK_AT_MSG(::w4::LogLevel_DebugError, cond, __VA_ARGS__)
#define QV_CHECK_FATAL(cond) QV_CHECK_AT(::w4::LogLevel_Fatal, cond)
#define QV_CHECK_FATAL_MSG(cond, ...) QV_CHECK_AT_MSG(::w4::LogLevel_Fatal, cond, __VA_ARGS__)

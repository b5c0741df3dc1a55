/*
 * Formats messages and hands each line to a configured sink, a log file and a stream given with
 * the call, where these are set. logMessage and logString both end in composeAndDeliver, which
 * also decides whether the process must abort. consoleLogSink has the form of such a sink: it adds
 * a prefix, folds repeated errors into dots and queues the text on LogWriter. The configuration is
 * shared by the process, while context text and folding state belong to each thread. Nothing on
 * this path filters by level; callers can ask isLogLevelEnabled first.
 */
#include "arch/log.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <sstream>

#include "arch/crashlog.h"
#include "arch/logwriter.h"

namespace w4 {

// No lock is taken here around its use, so set the sink and the file before other threads log.
LogConfig sLogConfig;

namespace {

// A message keeps at most 8191 characters and its terminator; vsnprintf cuts the rest.
constexpr size_t MESSAGE_BUFFER_SIZE = 8192;
// Leaves 10240 - 8192 = 2048 bytes for the file name, line number and expression around a full
// message.
constexpr size_t LINE_BUFFER_SIZE = 10240;
constexpr size_t THREAD_TEXT_SIZE = 256;
constexpr size_t CONTEXT_FORMAT_SIZE = 1024;

// Zero at thread start, as the collapsing and the context rely on.
thread_local char tlsLogContext[THREAD_TEXT_SIZE];
// Holds the text without its prefix, as the time in the prefix would make equal messages differ.
thread_local char threadLastLogLine[THREAD_TEXT_SIZE];
// True from the first repeat written as a dot until the next full line.
thread_local bool threadLogCollapsed;

const char* baseName(const char* file)
{
    if (!file)
        return "";
    // The result points into the argument, so nothing is allocated: "src/a.cpp" gives "a.cpp", and
    // a name without a slash comes back whole.
    const char* slash = std::strrchr(file, '/');
    return slash ? slash + 1 : file;
}

const char* levelName(u32 level)
{
    switch (level) {
    case LogLevel_Audit: return "AUDIT";
    case LogLevel_Info: return "INFO";
    case LogLevel_Warning: return "WARNING";
    case LogLevel_Error: return "ERROR";
    case LogLevel_DebugInfo: return "INFO (DEBUG)";
    case LogLevel_DebugError: return "ERROR (DEBUG)";
    case LogLevel_Fatal: return "FATAL";
    default: return "";
    }
}

// A tracer (gdb, strace) shows in /proc/self/status as a non-zero TracerPid.
bool debuggerAttached()
{
    // Any failure here counts as no debugger, so a fatal message then goes on to abort.
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0)
        return false;
    // The read left one byte free for this terminator, which strstr needs.
    buf[got] = 0;
    const char* p = std::strstr(buf, "TracerPid:");
    if (!p)
        return false;
    // strtol skips the tab after the colon, so "TracerPid:\t0" gives false and "TracerPid:\t512"
    // gives true.
    return std::strtol(p + std::strlen("TracerPid:"), nullptr, 10) != 0;
}

// Flushes after each line because abort may follow at once and need not write out buffered text.
void deliver(u32 level, FILE* extra, const char* line)
{
    const LogConfig& config = sLogConfig;
    if (config.sink)
        config.sink(config.sinkContext, level, line);
    if (config.logFile) {
        std::fputs(line, config.logFile);
        std::fflush(config.logFile);
    }
    if (extra) {
        std::fputs(line, extra);
        std::fflush(extra);
    }
}

// Returns true only when the caller should break into an attached debugger, false when it should
// carry on, and does not return at all on an abort. Each call needs over 18 KB of stack for its
// two buffers.
bool composeAndDeliver(u32 level, const char* file, int line, FILE* extra,
                       const char* assertExpr, const char* fmt, va_list args)
{
    // Both start empty: a null format leaves the message so, an unknown level the line.
    char message[MESSAGE_BUFFER_SIZE];
    char text[LINE_BUFFER_SIZE];
    message[0] = 0;
    text[0] = 0;
    const char* name = baseName(file);
    if (fmt)
        std::vsnprintf(message, sizeof message, fmt, args);
    size_t length = std::strlen(message);
    // Gives the line exactly one added break if it lacks one: "done" gains it, "done\n" stays as
    // it is, and an empty message becomes a bare line break.
    const char* lineEnd = (length > 0 && message[length - 1] == '\n') ? "" : "\n";

    // A failed check has the same form at every level; the level still decides below whether to
    // abort.
    if (assertExpr) {
        std::snprintf(text, sizeof text, "ASSERTION FAILED (%s, line %d): %s. %s%s", name, line,
                      assertExpr, message, lineEnd);
    } else {
        switch (level) {
        case LogLevel_Audit:
        case LogLevel_Info:
        case LogLevel_Warning:
        case LogLevel_Error:
        case LogLevel_DebugInfo:
            std::snprintf(text, sizeof text, "%s%s", message, lineEnd);
            break;
        case LogLevel_DebugError:
        case LogLevel_Fatal:
            std::snprintf(text, sizeof text, "(%s, line %d): %s%s", name, line, message, lineEnd);
            break;
        default:
            break;
        }
    }
    deliver(level, extra, text);

    // The line is already delivered at this point, so it is not lost if the process ends. A failed
    // expression alone does not abort.
    bool abortPath = level == LogLevel_Fatal ||
                     (level == LogLevel_DebugError && sLogConfig.abortOnError);
    if (!abortPath)
        return false;
    // Leaves the trap to the caller, so the debugger stops near the failed check and not in here.
    if (debuggerAttached())
        return true;
    static const char ABORT_TEXT[] = "Debug: Aborting due to error\n";
    if (sLogConfig.sink)
        sLogConfig.sink(sLogConfig.sinkContext, level, ABORT_TEXT);
    if (sLogConfig.logFile) {
        std::fputs(ABORT_TEXT, sLogConfig.logFile);
        std::fflush(sLogConfig.logFile);
    }
    // Passes on the composed line, not the abort notice, and has to come before abort, which never
    // returns.
    crashLog_setLastError(text);
    std::abort();
}

void formatInto(char* buffer, size_t size, const char* fmt, va_list args)
{
    // A null format then gives an empty string instead of whatever the buffer held.
    buffer[0] = 0;
    if (fmt)
        std::vsnprintf(buffer, size, fmt, args);
}

} // namespace

bool logMessage(u32 level, const char* file, int line, FILE* extra, const char* assertExpr,
                const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    bool result = composeAndDeliver(level, file, line, extra, assertExpr, fmt, args);
    va_end(args);
    return result;
}

bool logString(u32 level, const char* file, int line, FILE* extra, const char* assertExpr,
               const char* text)
{
    // The "%s" keeps percent signs in the text literal, and a null text is logged as an empty one.
    return logMessage(level, file, line, extra, assertExpr, "%s", text ? text : "");
}

void setLogConfig(const LogConfig& config) { sLogConfig = config; }

// One common bit is enough when several levels are asked for.
bool isLogLevelEnabled(u32 levels) { return (sLogConfig.levelMask.load() & levels) != 0; }

// Each step includes those below it: 3 enables errors, warnings and info, and 0 clears everything.
// The mask is built locally and stored once, so readers never see it half made.
void setLogVerbosity(u32 verbosity)
{
    u32 mask = 0;
    if (verbosity >= 1) mask |= LogLevel_Error;
    if (verbosity >= 2) mask |= LogLevel_Warning;
    if (verbosity >= 3) mask |= LogLevel_Info;
    if (verbosity >= 4) mask |= LogLevel_Audit;
    if (verbosity >= 5) mask |= LogLevel_DebugError;
    if (verbosity >= 6) mask |= LogLevel_DebugInfo;
    sLogConfig.levelMask.store(mask);
}

void formatLogPrefix(std::ostream& out, u32 level)
{
    // Zeroed so that the stamp is an empty string if the local time cannot be found.
    char stamp[64] = {};
    std::time_t now = std::time(nullptr);
    std::tm local {};
    if (localtime_r(&now, &local))
        std::strftime(stamp, sizeof stamp, "%m-%d-%y %H:%M:%S", &local);
    out << stamp << " - " << levelName(level) << ": ";
    if (tlsLogContext[0])
        out << tlsLogContext << ' ';
}

void consoleLogSink(void* /*context*/, u32 level, const char* text)
{
    if (!text)
        text = "";
    // Only errors are folded, and only against the last text this thread logged here. The same
    // error three times running gives one full line and two dots; a different error after that
    // first queues a line break to end the dots.
    if (level == LogLevel_Error) {
        // Without a writer (after shut-down) there is no output left to take a line.
        if (std::strcmp(text, threadLastLogLine) == 0) {
            (void)LogWriter::queue(".");
            threadLogCollapsed = true;
            return;
        }
        if (threadLogCollapsed)
            (void)LogWriter::queue("\n");
    }
    // strncpy adds no terminator when the text fills the space, hence the next line. Only 255
    // characters are remembered, so a longer error never matches and is written in full each time.
    std::strncpy(threadLastLogLine, text, THREAD_TEXT_SIZE - 1);
    threadLastLogLine[THREAD_TEXT_SIZE - 1] = 0;
    threadLogCollapsed = false;

    // The line is built whole and queued as one piece, so lines from different threads do not mix.
    std::ostringstream line;
    formatLogPrefix(line, level);
    line << text;
    (void)LogWriter::queue(line.str());  // as above
}

// Replaces the context and cuts it at 255 bytes. The returned pointer is this thread's own buffer,
// which the next call overwrites.
char* setThreadLogContext(const std::string& text)
{
    size_t n = text.size() < THREAD_TEXT_SIZE - 1 ? text.size() : THREAD_TEXT_SIZE - 1;
    std::memcpy(tlsLogContext, text.data(), n);
    tlsLogContext[n] = 0;
    return tlsLogContext;
}

const char* threadLogContext() { return tlsLogContext; }

// Without a debugger to take it, the default action of SIGTRAP ends the process.
void debugBreak() { ::raise(SIGTRAP); }

// The old context is copied before the body replaces it. Nested scopes must end in reverse order,
// or an outer text is restored too early.
ScopedLogContext::ScopedLogContext(const std::string& text) : mSaved(tlsLogContext)
{
    setThreadLogContext(text);
}

ScopedLogContext::ScopedLogContext(const char* fmt, ...) : mSaved(tlsLogContext)
{
    char buffer[CONTEXT_FORMAT_SIZE];
    va_list args;
    va_start(args, fmt);
    // Formatting into a separate buffer lets the arguments point at the current context, which
    // changes only afterwards.
    formatInto(buffer, sizeof buffer, fmt, args);
    va_end(args);
    setThreadLogContext(buffer);
}

// Takes over a saved text without touching the context, which append and appendf have already
// changed.
ScopedLogContext::ScopedLogContext(Raw, std::string saved) : mSaved(std::move(saved)) {}

ScopedLogContext::ScopedLogContext(ScopedLogContext&& other) noexcept
    : mSaved(std::move(other.mSaved)), mActive(other.mActive)
{
    // Leaves just one of the two objects to restore the context.
    other.mActive = false;
}

ScopedLogContext::~ScopedLogContext()
{
    // Writes to the context of the thread it runs on, so the object must be destroyed on the
    // thread that made it.
    if (mActive)
        setThreadLogContext(mSaved);
}

// Adds no separator: "job" and "7" give "job7". The caller must keep the result, since dropping it
// restores the old context at once.
ScopedLogContext ScopedLogContext::append(const std::string& text)
{
    std::string saved(tlsLogContext);
    setThreadLogContext(saved + text);
    return ScopedLogContext(Raw{}, std::move(saved));
}

ScopedLogContext ScopedLogContext::appendf(const char* fmt, ...)
{
    char buffer[CONTEXT_FORMAT_SIZE];
    va_list args;
    va_start(args, fmt);
    formatInto(buffer, sizeof buffer, fmt, args);
    va_end(args);
    std::string saved(tlsLogContext);
    setThreadLogContext(saved + buffer);
    return ScopedLogContext(Raw{}, std::move(saved));
}

} // namespace w4

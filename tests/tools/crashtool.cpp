// A child program for the crash-log and console-control tests: it sets up the crash log and
// the log writer the way the program entry does, then fails in the way its first argument
// names.
//
//   crashtool <mode> [--log FILE] [--scratch FILE]
//
// --log appends log lines and the crash report to FILE (as a server's log file); without it
// the log goes to standard output and the report to the profile directory.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "arch/crashlog.h"
#include "arch/log.h"
#include "arch/logwriter.h"

namespace {

std::atomic<int> gConsoleEvent{-1};
volatile bool gRecurse = true;

// An address the compiler cannot see through, so the faulting access stays in the code.
__attribute__((noinline)) volatile int* addressOf(uintptr_t value)
{
    volatile uintptr_t hidden = value;
    return reinterpret_cast<volatile int*>(hidden);
}
std::atomic<bool> gWriterEntered{false};

void say(const char* text)
{
    ssize_t ignored = ::write(STDOUT_FILENO, text, std::strlen(text));
    (void)ignored;
}

void sleepMs(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    ::nanosleep(&ts, nullptr);
}

// Set on a thread to make its next allocation fault (a crash inside a log-writer call).
thread_local bool tlsFaultOnAllocation = false;

[[noreturn]] void waitForever()
{
    for (;;)
        ::pause();
}

// Writer outputs: forward to a descriptor, and crash or block on a marker.
ssize_t crashingWrite(void* cookie, const char* data, size_t size)
{
    if (::memmem(data, size, "CRASH-WRITER", 12))
        *addressOf(0x10) = 1;
    return ::write(*static_cast<int*>(cookie), data, size);
}

ssize_t blockingWrite(void*, const char* data, size_t size)
{
    if (::memmem(data, size, "BLOCK-WRITER", 12)) {
        gWriterEntered.store(true);
        waitForever();
    }
    return static_cast<ssize_t>(size);
}

int recurse(int depth)
{
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    return gRecurse ? recurse(depth + 1) + pad[0] : pad[0];
}

void onConsole(u32 event) { gConsoleEvent.store(static_cast<int>(event)); }

// A traced child sees a debugger: the fatal call returns true and the process goes on.
int tracedFatal()
{
    pid_t pid = ::fork();
    if (pid < 0)
        return 3;
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(77);
        w4::LogConfig config;
        config.logFile = stdout;
        w4::setLogConfig(config);
        bool result = w4::logMessage(w4::LogLevel_Fatal, __FILE__, __LINE__, nullptr, nullptr,
                                     "fatal under a debugger");
        std::printf("returned %s\n", result ? "true" : "false");
        std::fflush(stdout);
        ::_exit(result ? 0 : 1);
    }
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, 0) < 0)
            return 3;
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            return 128 + WTERMSIG(status);
        if (WIFSTOPPED(status)) {
            int sig = WSTOPSIG(status);
            ::ptrace(PTRACE_CONT, pid, nullptr,
                     reinterpret_cast<void*>(static_cast<long>(sig == SIGTRAP ? 0 : sig)));
        }
    }
}

} // namespace

void* operator new(std::size_t size)
{
    if (tlsFaultOnAllocation)
        *addressOf(0x20) = 1;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// The processor's divide error on purpose: the sanitizer must not stop it first.
static __attribute__((no_sanitize_undefined, noinline)) int divideByZero(int dividend) {
    volatile int zero = 0;
    return dividend / zero;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: crashtool <mode> [--log FILE] [--scratch FILE]\n");
        return 2;
    }
    std::string mode = argv[1];
    const char* logPath = nullptr;
    const char* scratchPath = nullptr;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--log") == 0)
            logPath = argv[i + 1];
        else if (std::strcmp(argv[i], "--scratch") == 0)
            scratchPath = argv[i + 1];
    }
    // Crashes here are expected: no core files.
    struct rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);

    if (mode == "traced-fatal")
        return tracedFatal();
    if (mode == "console-no-thread") {
        // No thread can start from here on, the console signal thread included. Root is not
        // held to the limit, so the tool gives that up first.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return 2;
        struct rlimit noThreads = {0, 0};
        if (::setrlimit(RLIMIT_NPROC, &noThreads) != 0)
            return 2;
    }

    w4::crashLog_initialize("quorvelle");
    w4::crashLog_setCommandLine(argc, argv);
    w4::crashLog_setVersionText("Version: 2.9.3\nRevision: 0\nBuild date: test\n"
                                "Configuration: Test\nArch: Linux_x64");
    w4::crashLog_setPreCrashHook(&w4::LogWriter::drain, nullptr);

    FILE* log = stdout;
    if (logPath) {
        log = std::fopen(logPath, "a");
        if (!log) {
            std::perror("fopen");
            return 2;
        }
        w4::crashLog_setLogFile(log);
    }
    int logFd = ::fileno(log);
    if (mode == "writer-crash") {
        cookie_io_functions_t io = {nullptr, crashingWrite, nullptr, nullptr};
        w4::LogWriter::start(::fopencookie(&logFd, "w", io));
    } else if (mode == "writer-stuck") {
        cookie_io_functions_t io = {nullptr, blockingWrite, nullptr, nullptr};
        w4::LogWriter::start(::fopencookie(nullptr, "w", io));
    } else {
        w4::LogWriter::start(log);
    }
    w4::LogConfig config;
    config.sink = w4::consoleLogSink;
    config.logFile = nullptr;
    w4::setLogConfig(config);

    if (mode.rfind("console", 0) != 0 && mode != "sigpipe")
        QV_LOG_INFO("crashtool %s running", mode.c_str());

    if (mode == "fatal") {
        QV_CHECK_FATAL_MSG(argc < 0, "fatal check %d", 42);
    } else if (mode == "null-write") {
        *addressOf(0x10) = 1;
    } else if (mode == "null-read") {
        volatile int value = *addressOf(0x18);
        (void)value;
    } else if (mode == "null-exec") {
        void (*volatile call)() = nullptr;
        call();
    } else if (mode == "stack-overflow") {
        return recurse(0);
    } else if (mode == "illegal") {
        __builtin_trap();
    } else if (mode == "fpe") {
        volatile int value = divideByZero(1000);
        (void)value;
    } else if (mode == "bus") {
        if (!scratchPath)
            return 2;
        int fd = ::open(scratchPath, O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::ftruncate(fd, 4096) != 0)
            return 2;
        auto* view = static_cast<volatile char*>(
            ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
        if (view == MAP_FAILED || ::ftruncate(fd, 0) != 0)
            return 2;
        volatile char c = view[16];
        (void)c;
    } else if (mode == "queue-crash") {
        // The crash skips the drain: write what is queued first.
        w4::LogWriter::drain();
        std::string text(100, 'q');
        tlsFaultOnAllocation = true;
        (void)w4::LogWriter::queue(std::move(text));  // crashes inside
    } else if (mode == "writer-crash") {
        QV_LOG_INFO("CRASH-WRITER");
        waitForever();
    } else if (mode == "writer-stuck") {
        QV_LOG_INFO("BLOCK-WRITER");
        while (!gWriterEntered.load())
            sleepMs(1);
        *addressOf(0x10) = 1;
    } else if (mode == "console" || mode == "console-removed") {
        w4::setConsoleControlHandler(onConsole);
        if (mode == "console-removed")
            w4::setConsoleControlHandler(nullptr);
        say("ready\n");
        while (gConsoleEvent.load() < 0)
            sleepMs(1);
        char line[32];
        std::snprintf(line, sizeof line, "event %d\n", gConsoleEvent.load());
        say(line);
        w4::LogWriter::shutdown();
        return 0;
    } else if (mode == "console-none" || mode == "console-no-thread") {
        say("ready\n");
        waitForever();
    } else if (mode == "sigpipe") {
        int fds[2];
        if (::pipe(fds) != 0)
            return 2;
        ::close(fds[0]);
        ssize_t n = ::write(fds[1], "x", 1);
        say(n < 0 && errno == EPIPE ? "EPIPE\n" : "no EPIPE\n");
        w4::LogWriter::shutdown();
        return 0;
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    say("survived\n");
    return 1;
}

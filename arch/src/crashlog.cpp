/*
 * Turns fatal signals into a written crash report and console signals such as Ctrl-C into calls of
 * a callback. crashLog_initialize gathers names and paths in one shared CrashState and installs
 * the handler, so a crash finds its data ready. The first thread to crash claims the report, runs
 * the pre-crash hook, classifies the signal, writes the report and dies of the same signal.
 * Console signals are blocked and taken by a thread of their own. Initialization belongs before
 * other threads start, because they inherit the signal mask; each later thread calls
 * crashLog_initializeThread for its own alternate stack.
 */
#include "arch/crashlog.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "arch/file.h"
#include "arch/thread.h"
#include "arch/winsid.h"

namespace w4 {

namespace {

constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int CONSOLE_SIGNALS[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
constexpr size_t ALT_STACK_SIZE = 128 * 1024;
constexpr int MAX_FRAMES = 128;
// Allows 160 characters a frame on average, 20480 bytes in all; Buffer cuts whatever goes beyond.
constexpr size_t STACK_TEXT_SIZE = MAX_FRAMES * 160;
// A fault this close to the interrupted stack pointer is the stack running into its guard.
constexpr u64 STACK_GUARD_REACH = 64 * 1024;
// x86-64 page-fault error code bits, as the kernel passes them in the signal context.
constexpr u64 PF_WRITE = 0x2;
constexpr u64 PF_INSTRUCTION = 0x10;
// A kind outside the table: printed "accessing".
constexpr u64 ACCESS_KIND_UNKNOWN = 0xff;

// Module state, written during start-up only; the handler reads it without locks.
struct CrashState {
    std::string applicationName;
    std::string commandLine;
    std::string versionText;
    std::string lastError;
    std::string userName;
    std::string hostName;
    std::string profileDirectory;
    // Filled inside the handler within its reserved capacity, so the handler never allocates.
    std::string reportPath;
};

// Never destroyed: a crash can come during static destruction.
CrashState& state()
{
    // The setters and crashLog_initialize come through here first, so by the time of a crash the
    // object exists and the handler does not allocate it.
    static CrashState* s = new CrashState;
    return *s;
}

std::atomic<CrashHookFn> sPreCrashHook{nullptr};
std::atomic<void*> sPreCrashContext{nullptr};
std::atomic<FILE*> sLogFile{nullptr};
std::atomic<BusFaultHookFn> sBusFaultHook{nullptr};
std::atomic<void*> sBusFaultContext{nullptr};
std::atomic<ConsoleControlFn> sConsoleCallback{nullptr};
// 0 means that no thread has crashed; otherwise the thread that owns the report. It is not reset,
// since the process ends after the report.
std::atomic<pid_t> sCrashingTid{0};
std::atomic<bool> sHandlersInstalled{false};

// Static, so that the handler takes neither heap memory nor 20 KB of its alternate stack for the
// text.
char sStackText[STACK_TEXT_SIZE];
void* sFrames[MAX_FRAMES];

// Owns one thread's alternate signal stack and releases it when the thread exits.
struct AltStack {
    void* mapping = nullptr;
    size_t size = 0;
    ~AltStack()
    {
        if (!mapping)
            return;
        // Disabled before the unmapping: otherwise a signal arriving in between would be delivered
        // on memory that is gone.
        stack_t ss {};
        ss.ss_flags = SS_DISABLE;
        ::sigaltstack(&ss, nullptr);
        ::munmap(mapping, size);
    }
};
thread_local AltStack tlsAltStack;

// ---- formatting that is safe inside the handler ----

// Appends to a fixed buffer, keeping it terminated; text past the end is cut.
struct Buffer {
    char* data;
    size_t size;
    size_t length = 0;
    // Writes the terminator at once, so the size must be at least 1; describeException checks this
    // before it builds a Buffer.
    Buffer(char* d, size_t s) : data(d), size(s) { data[0] = 0; }
    void append(const char* text, size_t n)
    {
        if (size == 0)
            return;
        // The length stays at most size - 1, so this cannot wrap. With size 8 and length 5 there
        // is room for 2 characters, and the last byte stays free for the terminator.
        size_t room = size - 1 - length;
        if (n > room)
            n = room;
        std::memcpy(data + length, text, n);
        length += n;
        data[length] = 0;
    }
    void append(const char* text) { append(text, std::strlen(text)); }
    template <typename... Args>
    void appendf(const char* fmt, Args... args)
    {
        if (size == 0 || length + 1 >= size)
            return;
        int n = std::snprintf(data + length, size - length, fmt, args...);
        if (n < 0)
            return;
        // snprintf returns the length the whole text would have had, so a cut text must be
        // clamped. With size 256, length 250 and n = 20, only 5 characters fit and the length
        // becomes 255.
        length += static_cast<size_t>(n) < size - length ? static_cast<size_t>(n) : size - length - 1;
    }
};

const char* accessKindText(u64 kind)
{
    switch (kind) {
    case ACCESS_KIND_READ: return "reading";
    case ACCESS_KIND_WRITE: return "writing";
    case ACCESS_KIND_EXECUTE: return "executing";
    default: return "accessing";
    }
}

// Writes one line: the address, the module's base name, and the offset from the nearest exported
// symbol. Without a symbol the offset counts from the module's load base, which can be looked up
// in the binary later. An address in no module is printed bare.
void appendFrame(Buffer& out, const void* address)
{
    auto value = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address));
    out.appendf("0x%016llx", value);
    Dl_info info {};
    if (address && ::dladdr(address, &info) && info.dli_fname) {
        const char* module = std::strrchr(info.dli_fname, '/');
        module = module ? module + 1 : info.dli_fname;
        if (info.dli_sname && info.dli_saddr) {
            out.appendf(" %s(%s+0x%llx)", module, info.dli_sname,
                        value - static_cast<unsigned long long>(
                                    reinterpret_cast<uintptr_t>(info.dli_saddr)));
        } else {
            out.appendf(" %s(+0x%llx)", module,
                        value - static_cast<unsigned long long>(
                                    reinterpret_cast<uintptr_t>(info.dli_fbase)));
        }
    }
    out.append("\n");
}

// The first line is `address`; then the return addresses above the interrupted frame (the
// frame whose address is the context's instruction pointer), or above `skip` frames of our own
// without a context.
void formatStack(Buffer& out, u64 address, const void* ucontext, int skip)
{
    appendFrame(out, reinterpret_cast<const void*>(address));
    // Fills the shared sFrames array, so two callers must not be in here together;
    // captureStackTrace takes a lock for that.
    int count = ::backtrace(sFrames, MAX_FRAMES);
    int first = skip;
    if (ucontext) {
        auto* uc = static_cast<const ucontext_t*>(ucontext);
        auto ip = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
        // With a context, skip is not used. The handler's own frames come before the interrupted
        // one: if ip is found at index 4, printing starts at 5, as the crash report has already
        // printed ip as its address line. If ip is not found, all frames are printed, so nothing
        // is lost.
        first = 0;
        for (int i = 0; i < count; ++i) {
            if (sFrames[i] == ip) {
                first = i + 1;
                break;
            }
        }
    }
    for (int i = first; i < count; ++i)
        appendFrame(out, sFrames[i]);
}

// Creates the directory and its missing parents (mode 0700).
[[nodiscard]] bool makeDirectories(char* path)
{
    // Cuts the path at each slash in turn, so "/home/a/.app" creates "/home", then "/home/a", and
    // the full path after the loop. Starting at the second character keeps the leading slash from
    // becoming an empty path. The buffer is modified meanwhile and must be writable.
    for (char* p = path + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = 0;
        int rc = ::mkdir(path, 0700);
        int err = errno;
        *p = '/';
        if (rc != 0 && err != EEXIST)
            return false;
    }
    if (::mkdir(path, 0700) != 0 && errno != EEXIST)
        return false;
    // EEXIST is also what mkdir reports for a plain file of that name, so only stat tells whether
    // a directory is really there.
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens <profile>/.<application>/<application>_<crashTime>.txt for appending.
[[nodiscard]] bool openCrashLogFile(const char* crashTime, File* file)
{
    CrashState& s = state();
    if (s.profileDirectory.empty())
        return false;
    char directory[PATH_MAX];
    int n = std::snprintf(directory, sizeof directory, "%s/.%s", s.profileDirectory.c_str(),
                          s.applicationName.c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof directory || !makeDirectories(directory))
        return false;
    char path[PATH_MAX];
    n = std::snprintf(path, sizeof path, "%s/%s_%s.txt", directory, s.applicationName.c_str(),
                      crashTime);
    // A path beyond the reserved capacity is refused, because assign would then allocate inside
    // the handler. crashLog_initialize reserves PATH_MAX for it.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path ||
        static_cast<size_t>(n) > s.reportPath.capacity())
        return false;
    s.reportPath.assign(path, static_cast<size_t>(n));
    // The report holds the command line: keep it to its owner.
    if (!file->open(s.reportPath, File::Access_Write, File::Disposition_OpenAlways, 0, 0600))
        return false;
    // Written from the start, the report would overwrite one already there.
    return file->seekToEnd();
}

// A report that cannot be written has nowhere left to report that.
void writeText(File& out, const char* text) { (void)out.write(text, std::strlen(text)); }

void writeItem(File& out, const char* label, const char* value)
{
    writeText(out, label);
    writeText(out, value);
    writeText(out, "\n");
}

// Writes the report to the first destination that is available: the registered log file, a new
// file in the user's profile, or standard error. The description comes ready made from
// describeException, and the address heads the stack trace.
void writeCrashLog(const char* description, u64 address, const void* ucontext)
{
    CrashState& s = state();
    Buffer stack(sStackText, sizeof sStackText);
    formatStack(stack, address, ucontext, 0);

    std::time_t now = std::time(nullptr);
    std::tm local {};
    char crashTime[64] = {};
    char dateTime[64] = {};
    if (localtime_r(&now, &local)) {
        std::strftime(crashTime, sizeof crashTime, "%Y-%m-%d_%H-%M-%S", &local);
        std::strftime(dateTime, sizeof dateTime, "%m-%d-%y %H:%M:%S", &local);
    }

    File out;
    FILE* logFile = sLogFile.load();
    if (logFile) {
        // Goes to the descriptor under the FILE and not through stdio, whose lock the crashed
        // thread may be holding.
        out = File::borrow(::fileno(logFile), File::Access_Write);
        // The log writer leaves the descriptor at the end after each line; this only makes sure.
        (void)out.seekToEnd();
    } else if (openCrashLogFile(crashTime, &out)) {
        // Only the separate report file needs announcing, since its name contains the time of the
        // crash.
        File console = File::borrow(STDOUT_FILENO, File::Access_Write);
        writeText(console, "Crash logged to ");
        writeText(console, s.reportPath.c_str());
        writeText(console, "\n");
    } else {
        out = File::borrow(STDERR_FILENO, File::Access_Write);
    }

    char initAddress[32];
    // With position-independent code, this run-time address gives the load base: if it reads
    // 555555559A00 and the symbol table says 5A00, the base is 555555554000, and the trace can be
    // resolved offline.
    std::snprintf(initAddress, sizeof initAddress, "%016llX",
                  static_cast<unsigned long long>(
                      reinterpret_cast<uintptr_t>(&crashLog_initialize)));

    writeText(out, "Exception Log\n\n");
    writeItem(out, "Application: ", s.applicationName.c_str());
    writeItem(out, "", s.versionText.c_str());
    writeItem(out, "Command Line: ", s.commandLine.c_str());
    writeText(out, "\n");
    writeItem(out, "User: ", s.userName.c_str());
    writeItem(out, "Host: ", s.hostName.c_str());
    writeItem(out, "Date & time: ", dateTime);
    writeItem(out, "Signal caught: ", description);
    writeItem(out, "Last error: ", s.lastError.c_str());
    writeItem(out, "Address of crashLog_initialize: ", initAddress);
    writeText(out, "\nStack trace:\n");
    (void)out.write(stack.data, stack.length);
    // Only a file opened here is forced to disk; a borrowed log or standard error is left alone.
    if (out.isOpen() && !out.borrowed())
        (void)out.sync();
}

void restoreDefault(int signo)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
}

// Runs on the alternate stack where the thread has one. It returns early only for a bus fault that
// the hook has dealt with, in which case the interrupted instruction is tried again.
void crashSignalHandler(int signo, siginfo_t* info, void* ucontext)
{
    int savedErrno = errno;
    // Asked before the report is claimed, so a handled bus fault leaves sCrashingTid at 0 and a
    // later real crash can still be reported. errno is put back because the interrupted code goes
    // on and may be about to read it.
    if (signo == SIGBUS) {
        BusFaultHookFn hook = sBusFaultHook.load();
        if (hook && hook(info ? info->si_addr : nullptr, ucontext, sBusFaultContext.load())) {
            errno = savedErrno;
            return;
        }
    }

    pid_t self = ::gettid();
    pid_t expected = 0;
    // On failure the exchange stores the current owner in expected, which tells a second fault on
    // this thread from a crash on another. The action's mask is empty, so a different crash signal
    // can interrupt the handler and arrive here again.
    if (!sCrashingTid.compare_exchange_strong(expected, self)) {
        if (expected == self) {
            // A fault while reporting: die of it.
            restoreDefault(signo);
            ::raise(signo);
            return;
        }
        // Another thread is writing the report; the process ends when it is done.
        for (;;)
            ::pause();
    }

    // Runs before anything is written, so the hook can still bring the log up to date. A fault
    // inside the hook ends the process without a report.
    if (CrashHookFn hook = sPreCrashHook.load())
        hook(sPreCrashContext.load());

    ExceptionRecord record = exceptionFromSignal(signo, info, ucontext);
    char description[256];
    describeException(record, description, sizeof description);
    writeCrashLog(description, record.address, ucontext);

    // Die of the original signal: a fault re-executes and a raised signal is taken as soon
    // as the handler returns.
    restoreDefault(signo);
    ::raise(signo);
}

// ---- console control ----

sigset_t sConsoleSet;
// Both crashLog_initialize and setConsoleControlHandler can start the thread; the flag keeps it to
// one.
std::once_flag sConsoleOnce;

// SIGHUP and SIGTERM are both reported as Close.
u32 consoleEventFor(int signo)
{
    switch (signo) {
    case SIGINT: return ConsoleEvent_CtrlC;
    case SIGQUIT: return ConsoleEvent_CtrlBreak;
    default: return ConsoleEvent_Close;
    }
}

// Takes the signals synchronously, so callbacks run in ordinary thread context and may lock or
// allocate, which a signal handler could not do.
int consoleSignalMain()
{
    for (;;) {
        siginfo_t info {};
        // Works only while the signals are blocked in all threads; a thread with one unblocked
        // could receive it instead and let the default action end the process.
        int signo = ::sigwaitinfo(&sConsoleSet, &info);
        // An interrupted wait is simply repeated.
        if (signo < 0)
            continue;
        if (ConsoleControlFn callback = sConsoleCallback.load()) {
            callback(consoleEventFor(signo));
            continue;
        }
        // No callback: end the process the way the signal's default action would.
        restoreDefault(signo);
        // The signal is blocked on this thread, so raise alone would only leave it pending.
        // Unblocking just this one, after the default action is back, lets it end the process.
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signo);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(signo);
        ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
    }
}

// Blocks the console signals on the calling thread (later threads inherit the mask) and
// starts the thread that takes them. A signal that the process inherited as ignored (as
// nohup arranges for SIGHUP) stays ignored.
void startConsoleSignalThread()
{
    std::call_once(sConsoleOnce, [] {
        sigemptyset(&sConsoleSet);
        for (int signo : CONSOLE_SIGNALS) {
            // A null new action makes sigaction only report the current one. Ignored signals are
            // left out of the set and so are neither blocked nor waited for.
            struct sigaction current {};
            if (::sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN &&
                !(current.sa_flags & SA_SIGINFO))
                continue;
            sigaddset(&sConsoleSet, signo);
        }
        ::pthread_sigmask(SIG_BLOCK, &sConsoleSet, nullptr);
        static Thread* thread = new Thread;  // runs for the life of the process
        // Started after the mask is set, so the new thread inherits the blocked signals that
        // sigwaitinfo needs.
        if (!thread->start(consoleSignalMain, "console signals", Thread::Detached)) {
            // Blocked with nobody to take them, Ctrl-C and SIGTERM would never end the process:
            // give them back their default action.
            ::pthread_sigmask(SIG_UNBLOCK, &sConsoleSet, nullptr);
            std::fputs("Failed to start the console signal thread.\n", stderr);
        }
    });
}

} // namespace

// Asks the resolver for the canonical name and falls back to the plain host name; an empty result
// means that even gethostname failed. The lookup can wait on the network, so it is done at
// start-up and its result kept for the handler.
std::string fullyQualifiedHostName()
{
    // Zero-filled and one byte larger than gethostname is told, so a name cut to fit is still
    // terminated.
    char name[1025] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "";
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    std::string canonical;
    if (::getaddrinfo(name, nullptr, &hints, &result) == 0) {
        if (result && result->ai_canonname)
            canonical = result->ai_canonname;
        ::freeaddrinfo(result);
    }
    return canonical.empty() ? std::string(name) : canonical;
}

// Does the slow and allocating work before the handler is installed. A null application name
// becomes empty.
void crashLog_initialize(const char* applicationName)
{
    CrashState& s = state();
    s.applicationName = applicationName ? applicationName : "";
    s.userName = currentUserName();
    s.hostName = fullyQualifiedHostName();
    s.profileDirectory = userProfileDirectory();
    // The two reservations let the handler store the report path, and crashLog_setLastError store
    // texts of up to 256 characters, without a new allocation.
    s.reportPath.reserve(PATH_MAX);
    s.lastError.reserve(256);
    ::tzset();
    // The first backtrace loads the unwinder; it must not happen inside the handler.
    void* frames[4];
    ::backtrace(frames, 4);

    // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE and does not end
    // the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);

    // The calling thread gets its alternate stack before SA_ONSTACK handlers are in place. A
    // thread without one runs the handler on its normal stack, which cannot work once that stack
    // has overflowed.
    crashLog_initializeThread();
    struct sigaction action {};
    action.sa_sigaction = crashSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signo : CRASH_SIGNALS)
        ::sigaction(signo, &action, nullptr);
    sHandlersInstalled.store(true);

    startConsoleSignalThread();
}

// Joins the arguments for display in the report. One with white space is quoted, so {"app", "my
// file"} becomes app "my file" with a space after each argument, the last included. Quotes inside
// an argument are not escaped, so the text is not meant to be parsed again.
void crashLog_setCommandLine(int argc, const char* const* argv)
{
    std::string text;
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i] ? argv[i] : "";
        bool blank = false;
        for (const char* p = arg; *p; ++p)
            if (std::isspace(static_cast<unsigned char>(*p)))
                blank = true;
        if (blank)
            text.append("\"").append(arg).append("\"");
        else
            text.append(arg);
        text.append(" ");
    }
    state().commandLine = text;
}

void crashLog_setVersionText(const std::string& text) { state().versionText = text; }

// Null clears the text.
void crashLog_setLastError(const char* text) { state().lastError = text ? text : ""; }

void crashLog_setPreCrashHook(CrashHookFn hook, void* context)
{
    // The context goes in first: the handler loads the hook and then the context, so a newly
    // registered hook is not called with the context missing.
    sPreCrashContext.store(context);
    sPreCrashHook.store(hook);
}

// The FILE stays with the caller and must remain open while registered, since the handler takes
// its descriptor. Null sends reports back to a file of their own.
void crashLog_setLogFile(FILE* file) { sLogFile.store(file); }

void crashLog_setBusFaultHook(BusFaultHookFn hook, void* context)
{
    sBusFaultContext.store(context);
    sBusFaultHook.store(hook);
}

// Alternate stacks belong to a single thread, so each one needs its own call; repeated calls do
// nothing. A failure is silent and leaves the thread without an alternate stack.
void crashLog_initializeThread()
{
    if (tlsAltStack.mapping)
        return;
    long page = ::sysconf(_SC_PAGESIZE);
    size_t guard = page > 0 ? static_cast<size_t>(page) : 4096;
    // The guard page comes on top of the usable size: with 4096-byte pages, 131072 + 4096 = 135168
    // bytes are mapped. Stacks grow downwards, so the guard lies at the low end and ss_sp starts
    // just above it.
    size_t size = ALT_STACK_SIZE + guard;
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
    if (mapping == MAP_FAILED)
        return;
    // The lowest page stays inaccessible, so an overrun of the handler's stack faults.
    ::mprotect(mapping, guard, PROT_NONE);
    stack_t ss {};
    ss.ss_sp = static_cast<char*>(mapping) + guard;
    ss.ss_size = ALT_STACK_SIZE;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(mapping, size);
        return;
    }
    // Recorded only once the stack is in use, so the destructor does not release a failed one and
    // a later call can try again.
    tlsAltStack.mapping = mapping;
    tlsAltStack.size = size;
}

// Gives the crash signals back their default action; the exchange makes a second call skip that
// step. The console thread keeps running and, with no callback left, lets the next console signal
// end the process.
void crashLog_shutdown()
{
    setConsoleControlHandler(nullptr);
    if (sHandlersInstalled.exchange(false)) {
        for (int signo : CRASH_SIGNALS)
            restoreDefault(signo);
    }
    crashLog_setPreCrashHook(nullptr, nullptr);
}

const std::string& crashLog_commandLine() { return state().commandLine; }
const std::string& crashLog_userName() { return state().userName; }
const std::string& crashLog_hostName() { return state().hostName; }

// Returns the previous callback so that a caller can restore it. Null removes the callback without
// starting the thread.
ConsoleControlFn setConsoleControlHandler(ConsoleControlFn callback)
{
    if (callback)
        startConsoleSignalThread();
    return sConsoleCallback.exchange(callback);
}

bool getSystemInfo(std::string* out)
{
    std::ostringstream text;
    text << "OS: Linux\n";
    text << "Logical Processors: " << ::sysconf(_SC_NPROCESSORS_ONLN) << "\n";
    text << "Page Size: " << ::sysconf(_SC_PAGESIZE) << "\n";
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    // Reads the first word of each line and skips the rest until MemTotal is found. If
    // /proc/meminfo cannot be opened, the memory line is left out and the call still succeeds.
    while (meminfo >> key) {
        if (key == "MemTotal:") {
            unsigned long long kilobytes = 0;
            if (meminfo >> kilobytes)
                text << "Total Memory (kB): " << kilobytes << "\n";
            break;
        }
        meminfo.ignore(4096, '\n');
    }
    if (out)
        *out = text.str();
    return true;
}

// Sorts a signal into an exception code, with details where the kernel supplied them. Either
// pointer may be null: without a context the access kind stays unknown, and without a kernel fault
// no parameters are filled in.
ExceptionRecord exceptionFromSignal(int signo, const siginfo_t* info, const void* ucontext)
{
    ExceptionRecord record;
    auto* uc = static_cast<const ucontext_t*>(ucontext);
    if (uc)
        record.address = static_cast<u64>(uc->uc_mcontext.gregs[REG_RIP]);
    // si_code > 0: the kernel raised it for a fault and si_addr is the faulting address.
    bool fault = info && info->si_code > 0;
    u64 faultAddress = fault ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
    u64 kind = ACCESS_KIND_UNKNOWN;
    if (uc) {
        auto err = static_cast<u64>(uc->uc_mcontext.gregs[REG_ERR]);
        // The instruction bit is tested first because an execute fault is not a data access. An
        // error code of 0x6 has the write bit but not 0x10, so it counts as writing; 0x4 has
        // neither and counts as reading.
        kind = (err & PF_INSTRUCTION) ? ACCESS_KIND_EXECUTE
               : (err & PF_WRITE)     ? ACCESS_KIND_WRITE
                                      : ACCESS_KIND_READ;
    }
    switch (signo) {
    case SIGSEGV:
        if (fault && uc) {
            auto sp = static_cast<u64>(uc->uc_mcontext.gregs[REG_RSP]);
            // Both sides are written as sums, since a subtraction could wrap below zero. A fault 8
            // bytes below the stack pointer counts as an overflow; a null access does not, because
            // 0 + 65536 is far below a usual stack address.
            if (faultAddress + STACK_GUARD_REACH >= sp && faultAddress <= sp + STACK_GUARD_REACH) {
                record.code = EXCEPTION_CODE_STACK_OVERFLOW;
                break;
            }
        }
        record.code = EXCEPTION_CODE_ACCESS_VIOLATION;
        if (fault) {
            record.parameterCount = 2;
            record.parameters[0] = kind;
            record.parameters[1] = faultAddress;
        }
        break;
    case SIGBUS:
        // A misaligned access carries no parameters; the other bus faults keep si_code as a third
        // one, which describeException prints after "code:".
        if (info && info->si_code == BUS_ADRALN) {
            record.code = EXCEPTION_CODE_DATA_MISALIGNMENT;
            break;
        }
        record.code = EXCEPTION_CODE_PAGE_VIOLATION;
        if (fault) {
            record.parameterCount = 3;
            record.parameters[0] = kind;
            record.parameters[1] = faultAddress;
            record.parameters[2] = static_cast<u64>(info->si_code);
        }
        break;
    case SIGILL:
        record.code = (info && info->si_code == ILL_PRVOPC) ? EXCEPTION_CODE_PRIVILEGED_INSTRUCTION
                                                            : EXCEPTION_CODE_ILLEGAL_INSTRUCTION;
        break;
    case SIGABRT:
        record.code = EXCEPTION_CODE_ABORT;
        break;
    default:
        // SIGFPE ends up here: its raw signal number, 8, becomes the code.
        record.code = static_cast<u32>(signo);
        break;
    }
    return record;
}

// Returns the length without the terminator. Text that does not fit is cut, and a size of 0 writes
// nothing.
size_t describeException(const ExceptionRecord& record, char* buffer, size_t size)
{
    if (size == 0)
        return 0;
    Buffer out(buffer, size);
    out.appendf("Code: %x at [%016llX]: ", record.code,
                static_cast<unsigned long long>(record.address));
    switch (record.code) {
    case EXCEPTION_CODE_ABORT: out.append("Abort"); break;
    case EXCEPTION_CODE_DATA_MISALIGNMENT: out.append("Data Misalignment"); break;
    case EXCEPTION_CODE_BREAKPOINT: out.append("Breakpoint"); break;
    case EXCEPTION_CODE_ACCESS_VIOLATION:
        // The parameters count only when the signal supplied them. A write to address 0x10 ends in
        // "Access Violation: writing 10"; an access violation sent by another process prints the
        // bare name.
        if (record.parameterCount >= 2)
            out.appendf("Access Violation: %s %llx", accessKindText(record.parameters[0]),
                        static_cast<unsigned long long>(record.parameters[1]));
        else
            out.append("Access Violation");
        break;
    case EXCEPTION_CODE_PAGE_VIOLATION:
        if (record.parameterCount >= 3)
            out.appendf("Page Violation: %s %llx code: %llx", accessKindText(record.parameters[0]),
                        static_cast<unsigned long long>(record.parameters[1]),
                        static_cast<unsigned long long>(record.parameters[2]));
        else
            out.append("Page Violation");
        break;
    case EXCEPTION_CODE_ILLEGAL_INSTRUCTION: out.append("Illegal Instruction"); break;
    case EXCEPTION_CODE_ARRAY_BOUNDS_EXCEEDED: out.append("Array Bounds Exceeded"); break;
    case EXCEPTION_CODE_PRIVILEGED_INSTRUCTION: out.append("Privileged Instruction"); break;
    case EXCEPTION_CODE_STACK_OVERFLOW: out.append("Stack Overflow"); break;
    default: out.append("Unknown"); break;
    }
    return out.length;
}

std::string describeException(const ExceptionRecord& record)
{
    char buffer[256];
    size_t n = describeException(record, buffer, sizeof buffer);
    return std::string(buffer, n);
}

// Kept out of line so that the return address is the caller's and this function has a frame of its
// own to skip.
__attribute__((noinline)) std::string captureStackTrace(u64 address, const void* ucontext)
{
    if (address == 0)
        address = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    static std::mutex lock;  // the frame array is shared with the handler's one report
    std::lock_guard<std::mutex> guard(lock);
    // Given its full size up front because Buffer writes into fixed memory; it is cut to the used
    // length afterwards.
    std::string text(STACK_TEXT_SIZE, '\0');
    Buffer out(text.data(), text.size());
    // Skip formatStack's and our own frame.
    formatStack(out, address, ucontext, 2);
    text.resize(out.length);
    return text;
}

} // namespace w4

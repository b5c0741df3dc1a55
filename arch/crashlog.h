// Crash log, console control events and the short system description.
//
// Crash log: crashLog_initialize installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT on an alternate signal stack. When one fires, the pre-crash hook runs first (the
// program installs LogWriter::drain so queued log lines are written), then a plain-text report
// (application, version, command line, user, host, time, the fault's description, the last
// fatal message and a stack of return addresses) is appended to the command's log file, or
// written to <profile>/.<application>/<application>_<date>_<time>.txt, or to standard error
// when neither can be had. The process then dies of the original signal. Everything the
// handler needs (user, host, profile directory, the unwinder) is prepared at initialisation;
// the handler itself allocates nothing. A report is written at most once per process.
//
// Console control: crashLog_initialize blocks SIGINT, SIGQUIT, SIGHUP and SIGTERM on the
// calling thread (threads started later inherit the mask) and starts one thread that takes
// them with sigwaitinfo. With a callback installed (setConsoleControlHandler) the signal
// becomes a console event on that thread: SIGINT Ctrl-C (0), SIGQUIT Ctrl-Break (1), SIGHUP and
// SIGTERM console close (2). Without one, the process ends as the signal's default action
// would end it. SIGPIPE is ignored process-wide. Call crashLog_initialize on the first thread,
// before any other thread starts.
//
// The set-up functions belong to the program entry during start-up; setConsoleControlHandler,
// crashLog_setLastError and crashLog_setLogFile may be called from any thread.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <string>

#include "arch/types.h"

namespace w4 {

using CrashHookFn = void (*)(void* context);
using ConsoleControlFn = void (*)(u32 event);
// Called first for every SIGBUS with the faulting address and the handler's ucontext_t*.
// Returning true means the fault was dealt with (the hook has repaired or redirected the
// thread's context) and no crash is reported. Runs inside the signal handler.
using BusFaultHookFn = bool (*)(void* faultAddress, void* ucontext, void* context);

enum ConsoleEvent : u32 {
    ConsoleEvent_CtrlC = 0,
    ConsoleEvent_CtrlBreak = 1,
    ConsoleEvent_Close = 2,
};

// Installs the crash handlers, primes the unwinder, records user, host and profile directory,
// ignores SIGPIPE and starts the console signal thread. `applicationName` names the report
// file and its directory.
void crashLog_initialize(const char* applicationName);
// Every argument followed by one blank; an argument holding white space is put in double
// quotes (nothing escaped inside).
void crashLog_setCommandLine(int argc, const char* const* argv);
void crashLog_setVersionText(const std::string& text);
// The last fatal message (logMessage hands it over just before abort()).
void crashLog_setLastError(const char* text);
void crashLog_setPreCrashHook(CrashHookFn hook, void* context);
// The log file of a command that writes one: reports are appended to it. Null (the default)
// writes reports to their own file under the profile directory.
void crashLog_setLogFile(FILE* file);
void crashLog_setBusFaultHook(BusFaultHookFn hook, void* context);
// Gives the calling thread its own alternate signal stack, so that a stack overflow on it is
// reported too. crashLog_initialize does this for its thread; other threads call it at start.
// Idempotent; the stack is freed when the thread ends.
void crashLog_initializeThread();
// Removes the console callback, restores the default handling of the crash signals and drops
// the pre-crash hook. The console signal thread stays (without a callback the signals end the
// process as by default).
void crashLog_shutdown();

// The texts the report uses (for tests and diagnostics).
const std::string& crashLog_commandLine();
const std::string& crashLog_userName();
const std::string& crashLog_hostName();
// The computer's fully qualified name (gethostname, then getaddrinfo's canonical name); the
// plain host name when the resolver gives none, empty when not even that can be read.
std::string fullyQualifiedHostName();

// Installs the console control callback (null removes it); returns the previous one.
ConsoleControlFn setConsoleControlHandler(ConsoleControlFn callback);

// "OS: Linux", "Logical Processors: ", "Page Size: " and, when /proc/meminfo gives it,
// "Total Memory (kB): ", each line ended by "\n". Stored in *out when out is not null; true.
bool getSystemInfo(std::string* out);

// A crash as the report describes it: an exception code, the instruction address, and up to
// three parameters (access kind, accessed address, status code).
struct ExceptionRecord {
    u32 code = 0;
    u64 address = 0;
    u32 parameterCount = 0;
    u64 parameters[3] = {0, 0, 0};
};

// Exception codes of the description table.
constexpr u32 EXCEPTION_CODE_ABORT = 0;
constexpr u32 EXCEPTION_CODE_DATA_MISALIGNMENT = 0x80000002;
constexpr u32 EXCEPTION_CODE_BREAKPOINT = 0x80000003;
constexpr u32 EXCEPTION_CODE_ACCESS_VIOLATION = 0xC0000005;
constexpr u32 EXCEPTION_CODE_PAGE_VIOLATION = 0xC0000006;
constexpr u32 EXCEPTION_CODE_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr u32 EXCEPTION_CODE_ARRAY_BOUNDS_EXCEEDED = 0xC000008C;
constexpr u32 EXCEPTION_CODE_PRIVILEGED_INSTRUCTION = 0xC0000096;
constexpr u32 EXCEPTION_CODE_STACK_OVERFLOW = 0xC00000FD;
// Access kinds (first parameter).
constexpr u64 ACCESS_KIND_READ = 0;
constexpr u64 ACCESS_KIND_WRITE = 1;
constexpr u64 ACCESS_KIND_EXECUTE = 8;

// Maps a caught signal to its record: SIGSEGV the access violation (the kind from the page
// fault's error code; a fault next to the stack pointer the stack overflow), SIGBUS the page
// violation (BUS_ADRALN the data misalignment), SIGILL the illegal instruction (ILL_PRVOPC the
// privileged instruction), SIGABRT the abort, anything else code = the signal number.
// `ucontext` is the handler's ucontext_t* (may be null). Safe in a signal handler.
ExceptionRecord exceptionFromSignal(int signo, const siginfo_t* info, const void* ucontext);

// "Code: <hex> at [<16 hex digits>]: <description>". The buffer form is safe in a signal
// handler; it returns the length written (cut to size - 1 and terminated).
std::string describeException(const ExceptionRecord& record);
size_t describeException(const ExceptionRecord& record, char* buffer, size_t size);

// One line per frame, "0x%016llx" followed by the frame's module and symbol where known: the
// first line is `address` (the caller's return address when 0), then the return addresses of
// the walk from `ucontext`'s frame (the calling thread's own stack without one).
std::string captureStackTrace(u64 address, const void* ucontext);

} // namespace w4

// One child program, started with an argument vector (no shell, no quoting), optionally fed
// through a pipe on its standard input, and later collected for its exit code.
//
// The child gets the parent's environment and working directory, an empty signal mask, the
// default dispositions of SIGPIPE, SIGINT, SIGQUIT, SIGHUP and SIGTERM, its three standard
// streams (a pipe where the stream mask asks for one, else the parent's own) and exactly the
// extra descriptors the caller names, at the same numbers; every other descriptor is closed.
//
// Exit codes are 8-bit: a normal exit gives its status, a child ended by a signal 128 plus the
// signal, and a child that this object killed 255.
//
// A Process belongs to one thread; it is not safe to call one object from two threads.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "arch/types.h"

namespace w4 {

// Recorded exit-code values that no 8-bit exit status can take.
enum : u32 {
    ProcessExitCode_NotStarted = 0x80000000,  // constructed, never started
    ProcessExitCode_Running = 0x80000001,     // a started child is held
    ProcessExitCode_Unreadable = 0x80000004,  // the child's status could not be collected
    ProcessExitCode_Killed = 255,             // ended by Process::terminate
};

// Standard-stream mask of Process::start: a set bit asks for a pipe for that stream.
enum : u32 {
    StdStream_Input = 1,
    StdStream_Output = 2,
    StdStream_Error = 4,
};

class Process {
public:
    using ErrorCallback = void (*)(void* context, const char* text);

    enum WaitResult {
        Wait_Ended,     // the child has ended (not yet collected: call close)
        Wait_TimedOut,  // still running after the time-out
        Wait_Failed,    // no child is held, or the system could not tell
    };

    Process();
    // Ends a child that still runs (see stop), then releases everything.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts `program` (a path; no PATH search) with argv[0] = program followed by
    // `arguments`, each passed as one word exactly as given. `streams` is a StdStream_* mask;
    // the parent's end of each pipe becomes stdioStream(0|1|2) (input "w", output and error
    // "r"). `inherited` names descriptors the child keeps at the same numbers (descriptors 0-2
    // are always the standard streams). Returns false with errno set when no child was started
    // (an empty program, an argument holding a NUL byte, a child already held, or the
    // system's refusal, e.g. ENOENT for a missing program).
    [[nodiscard]] bool start(const std::string& program, const std::vector<std::string>& arguments,
                             u32 streams, const std::set<int>& inherited = {});
    // The form without pipes: argv[0] is the program path. An empty list gives false.
    [[nodiscard]] bool start(const std::vector<std::string>& argv, const std::set<int>& inherited);

    // Waits up to timeoutMs (negative: without limit) for the child to end; does not collect it.
    [[nodiscard]] WaitResult wait(int timeoutMs);
    // Kills the child (SIGKILL); a child that ends this way is recorded with exit code 255.
    [[nodiscard]] bool terminate();
    // The destructor's way of ending a held child: when it has not ended (or that cannot be
    // told, which is reported as "Failed to query child process"), kills it and waits for it
    // without limit; then collects it (close). Nothing happens when no child is held.
    void stop();
    // Requires a held child (fatal check otherwise). Closes the stdio streams, waits for the
    // child to end (a child's status can only be read once it has ended), records its exit
    // code and forgets it.
    void close();

    bool isStarted() const { return mProcess != nullptr; }
    pid_t pid() const;
    // The held child's pidfd: it turns readable (POLLIN) once the child has ended, so a caller
    // can poll it beside its own descriptors; collect the child with close as usual. -1 when
    // no child is held or the kernel gave no pidfd. Owned by this object: never close it.
    int pidfd() const;
    u32 exitCode() const { return mExitCode; }

    // The parent's end of a standard-stream pipe (0 input, 1 output, 2 error), or null.
    FILE* stdioStream(int index) const { return (index >= 0 && index < 3) ? mStdio[index] : nullptr; }
    // Closes one stdio stream (closing stream 0 shows the child the end of its input).
    void closeStdio(int index);

    void setErrorCallback(ErrorCallback callback, void* context) {
        mErrorCallback = callback;
        mErrorContext = context;
    }
    // Formats into an 8192-byte buffer (cut at 8191 bytes) and hands the text to the error
    // callback; nothing happens without one.
    void reportError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Reports "ERROR: <operation>: <errnoText()>".
    void reportErrnoError(const char* operation);

private:
    struct ChildRecord;

    std::unique_ptr<ChildRecord> mProcess;
    u32 mExitCode = ProcessExitCode_NotStarted;
    FILE* mStdio[3] = {nullptr, nullptr, nullptr};
    ErrorCallback mErrorCallback = nullptr;
    void* mErrorContext = nullptr;
};

namespace detail {
// Test seam: false makes children started afterwards be watched without pidfds, the way
// kernels without them are handled.
void setProcessPidfdEnabled(bool enabled);
} // namespace detail

} // namespace w4

// A helper server run as a child process for the length of a test: standard input from
// /dev/null, standard output and error into one file, and stopped by its PID when the object
// dies (SIGTERM, then SIGKILL when it has not ended within ten seconds). A test may also end
// it itself (kill) or wait for it to end (waitForExit); either reaps it, after which the
// object holds no child and start may run another.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvtest {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is a path (no PATH search). env: "NAME=value" entries, each in place of the
    // inherited one of that name. outputPath is created or truncated. False: not started.
    [[nodiscard]] bool start(const std::vector<std::string>& argv, const std::string& outputPath,
                             const std::vector<std::string>& env = {});

    // Waits for a complete output line holding `marker` and answers the number that follows
    // it; 0 when the child ended first (it is reaped then) or nothing came within `seconds`.
    [[nodiscard]] int waitForPort(const std::string& marker, int seconds);

    bool running() const { return mPid > 0; }
    // The child's PID while it is ours (started and not reaped); -1 otherwise.
    pid_t pid() const { return mPid; }

    // Sends `signal` to the child by its PID and reaps it, waiting at most `seconds` before
    // SIGKILL. Answers its exit code (exit status, or 128 + signal); -1 when there was none.
    int kill(int signal, int seconds = 30);

    // Waits at most `seconds` for the child to end by itself; when it did, reaps it and gives
    // its exit code (as kill). False: no child, or still running (it stays ours).
    [[nodiscard]] bool waitForExit(int seconds, int* exitCode);

private:
    // waitpid without blocking; true when the child ended and was reaped here.
    bool reaped(int* exitCode);

    pid_t mPid = -1;
    std::string mOutput;
};

} // namespace qvtest

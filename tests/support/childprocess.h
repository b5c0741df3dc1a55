// A helper server run as a child process for the length of a test: standard input from
// /dev/null, standard output and error into one file, and stopped by its PID when the object
// dies (SIGTERM, then SIGKILL when it has not ended within ten seconds).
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

private:
    pid_t mPid = -1;
    std::string mOutput;
};

} // namespace qvtest

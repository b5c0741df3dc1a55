/*
 * Spawns a helper program with its output going to a file, then learns its port and its end by
 * polling. A positive mPid means an unreaped child is held, and each path that reaps the child
 * sets it back to -1, so no signal reaches a recycled PID. start must succeed before the waiting
 * methods have anything to act on, and waitForPort rereads the file that start opened.
 */
#include "support/childprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/testsupport.h"

extern char** environ;

namespace qvtest {

namespace {

// The comparison includes the '=', so "PATH=x" replaces "PATH=/bin" but not "PATHS=y"; a
// replacement without '=' matches nothing.
bool sameName(const char* entry, const std::string& replacement) {
    const size_t eq = replacement.find('=');
    return eq != std::string::npos && replacement.compare(0, eq + 1, entry, 0, eq + 1) == 0;
}

} // namespace

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& outputPath,
                         const std::vector<std::string>& env)
{
    if (mPid > 0 || argv.empty())
        return false;
    mOutput = outputPath;
    // These arrays only borrow the strings' buffers, so argv and env must stay unchanged until
    // posix_spawn returns.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const auto& r : env)
            replaced = replaced || sameName(*e, r);
        if (!replaced)
            envp.push_back(*e);
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, mOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open of descriptor 1: duplicating it makes both streams share one file
    // offset, so neither overwrites the other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    initChildSpawnAttributes(&attr);
    const int rc = posix_spawn(&mPid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // mPid is unspecified after a failed spawn.
    if (rc != 0)
        mPid = -1;
    return mPid > 0;
}

int ChildProcess::waitForPort(const std::string& marker, int seconds)
{
    int port = 0;
    if (mPid <= 0)
        return 0;
    eventually(
        [&] {
            const std::string out = readFile(mOutput);
            const size_t at = out.find(marker);
            // Waiting for the line end keeps a half-written number, such as 80 of 8080, from being
            // taken.
            if (at != std::string::npos && out.find('\n', at) != std::string::npos)
                port = std::atoi(out.c_str() + at + marker.size());
            // Reaped here, the PID is no longer ours to signal.
            if (port == 0 && waitpid(mPid, nullptr, WNOHANG) == mPid)
                mPid = -1;
            return port != 0 || mPid < 0;
        },
        seconds);
    return port;
}

bool ChildProcess::reaped(int* exitCode)
{
    int status = 0;
    if (mPid <= 0 || waitpid(mPid, &status, WNOHANG) != mPid)
        return false;
    mPid = -1;
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status)
                : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                      : -1;
    return true;
}

bool ChildProcess::waitForExit(int seconds, int* exitCode)
{
    int code = -1;
    // The local code leaves *exitCode untouched on failure.
    if (mPid <= 0 || !eventuallyWithinMs([&] { return reaped(&code); }, u64(seconds) * 1000))
        return false;
    *exitCode = code;
    return true;
}

int ChildProcess::kill(int signal, int seconds)
{
    if (mPid <= 0)
        return -1;
    int code = -1;
    // A child that already ended is still unreaped, so the PID cannot belong to another.
    ::kill(mPid, signal);
    if (eventuallyWithinMs([&] { return reaped(&code); }, u64(seconds) * 1000))
        return code;
    ::kill(mPid, SIGKILL);
    int status = 0;
    waitpid(mPid, &status, 0);
    mPid = -1;
    // A child ended by SIGKILL (9) gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

ChildProcess::~ChildProcess()
{
    (void)kill(SIGTERM, 10);
}

} // namespace qvtest

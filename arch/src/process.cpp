#include "arch/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <thread>

#include "arch/errortext.h"
#include "arch/log.h"

extern char** environ;

namespace w4 {

// The held child. The pidfd (when the kernel has them) lets waits time out without polling
// and makes sure a kill can never reach a recycled pid.
struct Process::ChildRecord {
    pid_t pid = -1;
    int pidfd = -1;
    bool killed = false;  // terminate() sent SIGKILL
};

namespace {

// Signals whose disposition the child gets at the default, whatever the parent does with them.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM};

std::atomic<bool> sPidfdEnabled{true};

// glibc 2.36 declares the pidfd calls without C linkage; go through syscall(2) instead.
[[nodiscard]] int openPidfd(pid_t pid) {
    if (!sPidfdEnabled.load(std::memory_order_relaxed))
        return -1;
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}
[[nodiscard]] int signalPidfd(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        mActionsOk = posix_spawn_file_actions_init(&mActions) == 0;
        mAttrOk = posix_spawnattr_init(&mAttr) == 0;
    }
    ~SpawnSetup() {
        for (int fd : mCopies)
            ::close(fd);
        if (mActionsOk)
            posix_spawn_file_actions_destroy(&mActions);
        if (mAttrOk)
            posix_spawnattr_destroy(&mAttr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Returns 0 or an errno value.
    [[nodiscard]] int build(const int childEnds[3], const std::set<int>& inherited) {
        if (!mActionsOk || !mAttrOk)
            return ENOMEM;
        for (int i = 0; i < 3; ++i) {
            if (childEnds[i] >= 0) {
                if (int rc = posix_spawn_file_actions_adddup2(&mActions, childEnds[i], i))
                    return rc;
            }
        }
        // The child keeps each descriptor at its own number, where the caller (and the command
        // line it built) expects it. glibc skips a dup2 onto the same number, leaving
        // close-on-exec set, so each one is copied back from a close-on-exec duplicate: dup2
        // never carries the flag over, and the duplicate itself dies at exec.
        int next = 3;
        for (int fd : inherited) {
            if (fd < 3)
                continue;
            const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (copy < 0)
                return errno;
            mCopies.push_back(copy);
            if (int rc = posix_spawn_file_actions_adddup2(&mActions, copy, fd))
                return rc;
        }
        // Close everything else: the gaps below the highest inherited descriptor one by one
        // (closing a number that is not open is harmless), then the rest in one action.
        for (int fd : inherited) {
            if (fd < 3)
                continue;
            for (int gap = next; gap < fd; ++gap) {
                if (int rc = posix_spawn_file_actions_addclose(&mActions, gap))
                    return rc;
            }
            next = fd + 1;
        }
        if (int rc = posix_spawn_file_actions_addclosefrom_np(&mActions, next))
            return rc;

        sigset_t mask;
        sigemptyset(&mask);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : kDefaultSignals)
            sigaddset(&defaults, sig);
        if (int rc = posix_spawnattr_setsigmask(&mAttr, &mask))
            return rc;
        if (int rc = posix_spawnattr_setsigdefault(&mAttr, &defaults))
            return rc;
        return posix_spawnattr_setflags(&mAttr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }

    const posix_spawn_file_actions_t* actions() const { return &mActions; }
    const posix_spawnattr_t* attr() const { return &mAttr; }

private:
    posix_spawn_file_actions_t mActions;
    posix_spawnattr_t mAttr;
    bool mActionsOk = false;
    bool mAttrOk = false;
    std::vector<int> mCopies;
};

} // namespace

namespace detail {
void setProcessPidfdEnabled(bool enabled) { sPidfdEnabled.store(enabled); }
} // namespace detail

Process::Process() = default;

Process::~Process() {
    stop();
    for (int i = 0; i < 3; ++i)
        closeStdio(i);
}

pid_t Process::pid() const { return mProcess ? mProcess->pid : -1; }

int Process::pidfd() const { return mProcess ? mProcess->pidfd : -1; }

bool Process::start(const std::vector<std::string>& argv, const std::set<int>& inherited) {
    if (argv.empty()) {
        errno = EINVAL;
        return false;
    }
    const std::vector<std::string> arguments(argv.begin() + 1, argv.end());
    return start(argv.front(), arguments, 0, inherited);
}

bool Process::start(const std::string& program, const std::vector<std::string>& arguments,
                    u32 streams, const std::set<int>& inherited) {
    if (mProcess) {
        errno = EBUSY;
        return false;
    }
    // A NUL byte would silently cut a word short; refuse rather than pass something else.
    if (program.empty() || program.find('\0') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    for (const std::string& arg : arguments) {
        if (arg.find('\0') != std::string::npos) {
            errno = EINVAL;
            return false;
        }
    }
    if (!inherited.empty() && *inherited.begin() < 0) {
        errno = EBADF;
        return false;
    }

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : arguments)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // Both ends close-on-exec: no other child started meanwhile by another thread inherits
    // them, and the dup2 actions give this child its own ends without the flag.
    int childEnds[3] = {-1, -1, -1};
    int parentEnds[3] = {-1, -1, -1};
    auto closeAll = [&] {
        for (int i = 0; i < 3; ++i) {
            closeFd(childEnds[i]);
            closeFd(parentEnds[i]);
        }
    };
    for (int i = 0; i < 3; ++i) {
        if (!(streams & (1u << i)))
            continue;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            const int err = errno;
            closeAll();
            errno = err;
            return false;
        }
        childEnds[i] = i == 0 ? fds[0] : fds[1];
        parentEnds[i] = i == 0 ? fds[1] : fds[0];
    }

    pid_t pid = -1;
    int rc;
    {
        SpawnSetup setup;
        rc = setup.build(childEnds, inherited);
        if (rc == 0)
            rc = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(),
                             environ);
    }
    for (int i = 0; i < 3; ++i)
        closeFd(childEnds[i]);
    if (rc != 0) {
        closeAll();
        errno = rc;
        return false;
    }

    auto record = std::make_unique<ChildRecord>();
    record->pid = pid;
    record->pidfd = openPidfd(pid);

    for (int i = 0; i < 3; ++i) {
        if (parentEnds[i] < 0)
            continue;
        closeStdio(i);
        mStdio[i] = fdopen(parentEnds[i], i == 0 ? "w" : "r");
        if (!mStdio[i]) {
            reportError("ERROR: %s: %s", "Failed to open file descriptor as a FILE",
                        errnoText().c_str());
            closeFd(parentEnds[i]);
        }
        parentEnds[i] = -1;
    }
    mExitCode = ProcessExitCode_Running;
    mProcess = std::move(record);
    return true;
}

Process::WaitResult Process::wait(int timeoutMs) {
    if (!mProcess)
        return Wait_Failed;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    auto remainingMs = [&]() -> int {
        if (timeoutMs < 0)
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    };

    if (mProcess->pidfd >= 0) {
        // The pidfd turns readable once the child has ended; it stays uncollected until close.
        for (;;) {
            pollfd pfd{mProcess->pidfd, POLLIN, 0};
            const int n = ::poll(&pfd, 1, remainingMs());
            if (n > 0)
                return Wait_Ended;
            if (n == 0)
                return Wait_TimedOut;
            if (errno != EINTR)
                return Wait_Failed;
        }
    }

    // Without pidfds: ask with WNOWAIT so that close still finds the status.
    for (;;) {
        siginfo_t info{};
        const int flags = WEXITED | WNOWAIT | (timeoutMs < 0 ? 0 : WNOHANG);
        if (waitid(P_PID, static_cast<id_t>(mProcess->pid), &info, flags) != 0) {
            if (errno == EINTR)
                continue;
            return Wait_Failed;
        }
        if (info.si_pid != 0)
            return Wait_Ended;
        const int left = remainingMs();
        if (left == 0)
            return Wait_TimedOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(left < 10 ? left : 10));
    }
}

bool Process::terminate() {
    if (!mProcess) {
        errno = ESRCH;
        return false;
    }
    const int rc = mProcess->pidfd >= 0 ? signalPidfd(mProcess->pidfd, SIGKILL)
                                        : ::kill(mProcess->pid, SIGKILL);
    if (rc != 0)
        return false;
    mProcess->killed = true;
    return true;
}

void Process::stop() {
    if (!mProcess)
        return;
    const WaitResult state = wait(0);
    if (state != Wait_Ended) {
        if (state == Wait_Failed)
            reportErrnoError("Failed to query child process");
        // close() below waits for the end in any case.
        if (terminate())
            (void)wait(-1);
    }
    close();
}

void Process::close() {
    QV_CHECK_FATAL(nullptr != mProcess);
    if (!mProcess)
        return;
    for (int i = 0; i < 3; ++i)
        closeStdio(i);

    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(mProcess->pid, &status, 0);
    } while (got < 0 && errno == EINTR);

    if (got != mProcess->pid) {
        mExitCode = ProcessExitCode_Unreadable;
    } else if (WIFEXITED(status)) {
        mExitCode = static_cast<u32>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        mExitCode = (sig == SIGKILL && mProcess->killed) ? u32(ProcessExitCode_Killed)
                                                         : static_cast<u32>(128 + sig);
    } else {
        mExitCode = ProcessExitCode_Unreadable;
    }
    closeFd(mProcess->pidfd);
    mProcess.reset();
}

void Process::closeStdio(int index) {
    if (index < 0 || index > 2 || !mStdio[index])
        return;
    std::fclose(mStdio[index]);
    mStdio[index] = nullptr;
}

void Process::reportError(const char* fmt, ...) {
    if (!mErrorCallback)
        return;
    char buffer[8192];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    mErrorCallback(mErrorContext, buffer);
}

void Process::reportErrnoError(const char* operation) {
    reportError("ERROR: %s: %s", operation, errnoText().c_str());
}

} // namespace w4

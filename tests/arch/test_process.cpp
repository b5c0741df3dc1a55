#include "arch/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace {

using w4::Process;

// Writing to a child that has gone must fail with EPIPE, not end the test program.
const bool sIgnorePipe = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// A child that should end on its own gets this long before the test gives up on it; a failing
// child must fail the test, never hang it.
constexpr int kChildLimitMs = 60000;

// Reads a child's output pipe to its end. A child that neither writes nor ends fails the test
// after the limit instead of blocking the read forever.
std::string readAll(FILE* f) {
    std::string out;
    const int fd = fileno(f);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildLimitMs);
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&pfd, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            ADD_FAILURE() << "the child's output did not end";
            return out;
        }
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Waits for a child that should end on its own. One that does not is killed, so that the
// close() after it cannot block.
testing::AssertionResult endsOnItsOwn(Process& p) {
    if (p.wait(kChildLimitMs) == Process::Wait_Ended)
        return testing::AssertionSuccess();
    (void)p.terminate();  // the failure below is the report; this only unblocks close()
    return testing::AssertionFailure() << "the child did not end within " << kChildLimitMs
                                       << " ms";
}

std::vector<std::string> splitNul(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Changes the calling thread's current directory for the guard's lifetime.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::string& dir) {
        char buf[4096];
        mSaved = getcwd(buf, sizeof(buf)) ? buf : "/";
        EXPECT_EQ(0, chdir(dir.c_str()));
    }
    ~ScopedChdir() { EXPECT_EQ(0, chdir(mSaved.c_str())); }
private:
    std::string mSaved;
};

TEST(Process, PayloadOnStandardInputAndExitCode) {
    qvtest::TempDir dir;
    const std::string payload = "line one\nline \"two\" with \\ and \t tab\n" + std::string(200000, 'x');
    Process p;
    EXPECT_EQ(w4::ProcessExitCode_NotStarted, p.exitCode());
    {
        // The child runs in the parent's working directory.
        ScopedChdir cd(dir.path());
        ASSERT_TRUE(p.start("/bin/sh", {"-c", "cat > out; exit 7"}, w4::StdStream_Input));
    }
    EXPECT_EQ(w4::ProcessExitCode_Running, p.exitCode());
    ASSERT_NE(nullptr, p.stdioStream(0));
    EXPECT_EQ(nullptr, p.stdioStream(1));
    EXPECT_EQ(nullptr, p.stdioStream(2));
    ASSERT_EQ(payload.size(), std::fwrite(payload.data(), 1, payload.size(), p.stdioStream(0)));
    p.closeStdio(0);
    EXPECT_TRUE(endsOnItsOwn(p));
    p.close();
    EXPECT_FALSE(p.isStarted());
    EXPECT_EQ(7u, p.exitCode());
    EXPECT_EQ(payload, qvtest::readFile(dir.file("out")));
}

TEST(Process, ArgumentsArriveUnchanged) {
    const std::vector<std::string> args = {
        "two words",       "\"quoted\"",   "it's",         "back\\slash",  "trailing\\\\",
        "\\\"",            "line\nfeed",   "tab\there",    "",             "\x01control",
        "$HOME `id` *",    "; rm -rf /",   "\xc3\xbc\xe2\x82\xac", " lead and trail ",
    };
    std::vector<std::string> argv = {"args"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p;
    ASSERT_TRUE(p.start(qvtest::toolPath("fdprobe"), argv, w4::StdStream_Output));
    ASSERT_NE(nullptr, p.stdioStream(1));
    const std::string out = readAll(p.stdioStream(1));
    EXPECT_TRUE(endsOnItsOwn(p));
    p.close();
    EXPECT_EQ(0u, p.exitCode());
    EXPECT_EQ(args, splitNul(out));
}

TEST(Process, ChildGetsOnlyStandardStreamsAndNamedDescriptorWithDefaultSignals) {
    qvtest::TempDir dir;
    // Descriptors on both sides of the inherited one, none close-on-exec, must not leak.
    const int leakLow = open("/dev/null", O_RDONLY);
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    const int leakHigh = open("/dev/null", O_RDONLY);
    ASSERT_GE(leakLow, 3);
    ASSERT_GT(leakHigh, pair[1]);

    // The parent ignores and blocks signals; the child must see none of that.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldTerm {}, oldPipe {}, oldInt {};
    sigaction(SIGTERM, &ignore, &oldTerm);
    sigaction(SIGPIPE, &ignore, &oldPipe);
    sigaction(SIGINT, &ignore, &oldInt);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGHUP);
    sigaddset(&block, SIGQUIT);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    const int passed = pair[1];
    Process p;
    const bool started = p.start(qvtest::toolPath("fdprobe"),
                                 {"fds", dir.file("report"), std::to_string(passed)},
                                 w4::StdStream_Input, {passed});
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    ASSERT_TRUE(started);
    p.closeStdio(0);
    EXPECT_TRUE(endsOnItsOwn(p));
    p.close();
    EXPECT_EQ(0u, p.exitCode());

    // The parent's descriptor stays close-on-exec; the child's copy is the same connection.
    EXPECT_EQ(FD_CLOEXEC, fcntl(passed, F_GETFD) & FD_CLOEXEC);
    char buf[16] = {};
    ASSERT_EQ(6, recv(pair[0], buf, sizeof(buf), MSG_DONTWAIT));
    EXPECT_EQ("probe\n", std::string(buf, 6));

    EXPECT_EQ("fds 0 1 2 " + std::to_string(passed) +
                  "\n"
                  "SIGPIPE default\nSIGINT default\nSIGQUIT default\nSIGHUP default\n"
                  "SIGTERM default\nmask\n",
              qvtest::readFile(dir.file("report")));
    close(leakLow);
    close(leakHigh);
    close(pair[0]);
    close(pair[1]);
}

TEST(Process, ServiceFormWithoutPipes) {
    qvtest::TempDir dir;
    Process p;
    EXPECT_FALSE(p.start(std::vector<std::string>{}, {}));
    EXPECT_EQ(EINVAL, errno);
    ASSERT_TRUE(p.start({qvtest::toolPath("fdprobe"), "fds", dir.file("report")}, {}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(nullptr, p.stdioStream(i));
    EXPECT_TRUE(endsOnItsOwn(p));
    p.close();
    EXPECT_EQ(0u, p.exitCode());
    const std::string report = qvtest::readFile(dir.file("report"));
    EXPECT_EQ("fds 0 1 2\n", report.substr(0, report.find('\n') + 1));
}

TEST(Process, StartFailures) {
    Process p;
    EXPECT_FALSE(p.start("/nonexistent/program", {}, w4::StdStream_Input));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_FALSE(p.isStarted());
    EXPECT_EQ(w4::ProcessExitCode_NotStarted, p.exitCode());
    EXPECT_EQ(nullptr, p.stdioStream(0));

    EXPECT_FALSE(p.start("", {}, 0));
    EXPECT_EQ(EINVAL, errno);
    // An argument with a NUL byte cannot arrive as given.
    EXPECT_FALSE(p.start("/bin/true", {std::string("a\0b", 3)}, 0));
    EXPECT_EQ(EINVAL, errno);
    // A descriptor that is not open cannot be handed over.
    const int closedFd = open("/dev/null", O_RDONLY);
    ASSERT_GE(closedFd, 3);
    close(closedFd);
    EXPECT_FALSE(p.start("/bin/true", {}, 0, {closedFd}));
    EXPECT_EQ(EBADF, errno);
    EXPECT_FALSE(p.isStarted());

    ASSERT_TRUE(p.start("/bin/sleep", {"1000"}, 0));
    EXPECT_FALSE(p.start("/bin/true", {}, 0));
    EXPECT_EQ(EBUSY, errno);
}

// Waiting and killing work through a pidfd, or through the pid where the kernel has none.
class ProcessWatch : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { w4::detail::setProcessPidfdEnabled(GetParam()); }
    void TearDown() override { w4::detail::setProcessPidfdEnabled(true); }
};
INSTANTIATE_TEST_SUITE_P(Process, ProcessWatch, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "pidfd" : "pid";
                         });

TEST_P(ProcessWatch, ExitCodesOfSignalsAndKills) {
    struct Case {
        const char* script;
        u32 expected;
    } cases[] = {
        {"exit 0", 0},
        {"exit 255", 255},
        {"exit 300", 300 & 0xff},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},  // not killed by Process: no 255
    };
    for (const Case& c : cases) {
        Process p;
        ASSERT_TRUE(p.start("/bin/sh", {"-c", c.script}, 0)) << c.script;
        EXPECT_TRUE(endsOnItsOwn(p)) << c.script;
        p.close();
        EXPECT_EQ(c.expected, p.exitCode()) << c.script;
    }

    Process p;
    ASSERT_TRUE(p.start("/bin/sleep", {"1000"}, 0));
    EXPECT_EQ(Process::Wait_TimedOut, p.wait(0));
    EXPECT_EQ(Process::Wait_TimedOut, p.wait(20));
    ASSERT_TRUE(p.terminate());
    EXPECT_EQ(Process::Wait_Ended, p.wait(-1));
    p.close();
    EXPECT_EQ(255u, p.exitCode());
}

TEST_P(ProcessWatch, StopEndsLiveChildWith255) {
    Process p;
    ASSERT_TRUE(p.start("/bin/cat", {}, w4::StdStream_Input));
    p.stop();
    EXPECT_FALSE(p.isStarted());
    EXPECT_EQ(255u, p.exitCode());
    EXPECT_EQ(nullptr, p.stdioStream(0));

    // A child that already ended keeps its own code.
    ASSERT_TRUE(p.start("/bin/sh", {"-c", "exit 3"}, 0));
    ASSERT_TRUE(endsOnItsOwn(p));
    p.stop();
    EXPECT_EQ(3u, p.exitCode());
}

TEST_P(ProcessWatch, DestructorEndsAndCollectsLiveChild) {
    pid_t pid;
    {
        Process p;
        ASSERT_TRUE(p.start("/bin/sleep", {"1000"}, w4::StdStream_Input));
        pid = p.pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(0, kill(pid, 0));
    }
    // Killed and reaped: not even a zombie remains.
    EXPECT_EQ(-1, kill(pid, 0));
    EXPECT_EQ(ESRCH, errno);
}

TEST(Process, StatusCollectedElsewhereIsUnreadable) {
    std::vector<std::string> reports;
    auto collect = [](void* ctx, const char* text) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(text);
    };
    Process p;
    p.setErrorCallback(collect, &reports);
    ASSERT_TRUE(p.start("/bin/sh", {"-c", "exit 4"}, 0));
    int status = 0;
    ASSERT_EQ(p.pid(), waitpid(p.pid(), &status, 0));
    p.close();
    EXPECT_EQ(w4::ProcessExitCode_Unreadable, p.exitCode());

    errno = ENOENT;
    p.reportErrnoError("Failed to query child process");
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("ERROR: Failed to query child process: (Error code 0x2) No such file or directory",
              reports[0]);
    p.reportError("%s", std::string(10000, 'y').c_str());
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ(8191u, reports[1].size());
}

TEST(ProcessDeathTest, CloseWithoutChildIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Process p;
            p.close();
        },
        "");
}

} // namespace

/*
 * Implements the helpers that tests use to touch the system: temporary directories, whole-file
 * reads and writes, child programs and hex conversion. runProgram is the centre: it joins a child
 * to two pipes, feeds its input and collects its output in one poll loop, then reaps it.
 * expectSameTree and runPythonOnHexLines build on it and turn a non-zero exit code into a test
 * failure that shows the child's output.
 */
#include "support/testsupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace qvtest {

TempDir::TempDir()
{
    // mkdtemp overwrites the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qvtest.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    mPath = tmpl;
}

TempDir::TempDir(const std::string& parent)
{
    std::string tmpl = parent + "/qvtest.XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed under " + parent);
    mPath = tmpl;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(mPath, ec);
}

PrintFileOnFailure::~PrintFileOnFailure()
{
    if (!::testing::Test::HasFailure())
        return;
    std::error_code ec;
    if (!std::filesystem::exists(mPath, ec)) {
        std::printf("--- %s: missing\n", mPath.c_str());
    } else {
        const std::string text = readFile(mPath);
        // A newline is added when the text does not end in one, so the end marker starts on its
        // own line.
        std::printf("--- %s (%zu bytes):\n%s%s--- end of %s\n", mPath.c_str(), text.size(),
                    text.c_str(), !text.empty() && text.back() != '\n' ? "\n" : "",
                    mPath.c_str());
    }
    std::fflush(stdout);
}

std::string quorvelleBinary() { return QV_BINARY; }
std::string toolPath(const std::string& name) { return std::string(QV_TEST_TOOLS_DIR) + "/" + name; }
std::string sourcePath(const std::string& relative) { return std::string(QV_SOURCE_DIR) + "/" + relative; }

void expectSameTree(const std::string& expected, const std::string& actual)
{
    const RunResult diff = runProgram({"/usr/bin/diff", "-r", expected, actual});
    EXPECT_EQ(0, diff.exitCode) << diff.out;
}

RunResult runProgram(const std::vector<std::string>& argv, const std::string& input, int timeoutSeconds)
{
    // O_CLOEXEC leaves the child only the copies made by dup2. If it inherited the write end of
    // its own input, it would never see end of file there.
    int inPipe[2], outPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
    posix_spawnattr_t attr;
    initChildSpawnAttributes(&attr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its copies of the child's ends: while it held outPipe[1] open, reading
    // outPipe[0] would never reach end of file.
    close(inPipe[0]);
    close(outPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        throw std::runtime_error("posix_spawn failed: " + std::string(strerror(rc)));
    }
    size_t written = 0;
    // With no input, closing at once gives the child an immediate end of file.
    if (input.empty()) { close(inPipe[1]); inPipe[1] = -1; }
    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool outOpen = true;
    // The loop normally ends when the output pipe reaches end of file, not when the child exits,
    // so output still buffered in the pipe is collected first.
    while (outOpen) {
        pollfd fds[2];
        int n = 0;
        fds[n++] = {outPipe[0], POLLIN, 0};
        if (inPipe[1] >= 0) fds[n++] = {inPipe[1], POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // A child killed here is reported as 128 + 9 = 137.
        if (left <= 0) { kill(pid, SIGKILL); break; }
        if (poll(fds, n, static_cast<int>(left)) < 0 && errno != EINTR) break;
        // Testing for any event, not just POLLIN, also catches the hang-up, after which read
        // returns 0 and ends the loop.
        if (fds[0].revents) {
            char buf[65536];
            ssize_t got = read(outPipe[0], buf, sizeof buf);
            if (got <= 0) outOpen = false;
            else result.out.append(buf, static_cast<size_t>(got));
        }
        if (n > 1 && fds[1].revents) {
            ssize_t put = write(inPipe[1], input.data() + written, input.size() - written);
            if (put > 0) written += static_cast<size_t>(put);
            if (put < 0 || written == input.size()) { close(inPipe[1]); inPipe[1] = -1; }
        }
    }
    if (inPipe[1] >= 0) close(inPipe[1]);
    close(outPipe[0]);
    int status = 0;
    // Reaping comes after the pipes are closed; it yields the status and leaves no zombie behind.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.exitCode = 128 + WTERMSIG(status);
    return result;
}

// A file that cannot be opened gives "", the same as an empty one.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool isRoot() { return geteuid() == 0; }

// The signal mask and ignored signals survive exec, so both are reset explicitly. The caller must
// destroy attr after the spawn.
void initChildSpawnAttributes(posix_spawnattr_t* attr)
{
    posix_spawnattr_init(attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setsigdefault(attr, &defaults);
    // Without these flags posix_spawn would ignore the mask and the default set stored above.
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

std::string randomBytes(size_t size, u32 seed)
{
    // The standard fixes the output of mt19937, so a seed gives the same bytes with any library;
    // each char takes the low eight bits of one draw.
    std::mt19937 rng(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(rng());
    return data;
}

std::string hex(const u8* data, size_t size)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        // The high half goes first: 0x3f becomes "3f".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::vector<u8> unhex(const std::string& text)
{
    std::vector<u8> out;
    // For "abc" only i = 0 passes the test, giving the single byte 0xab. A pair that does not
    // start with a hex digit makes stoi throw, apart from leading space, sign or prefix forms it
    // accepts.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<u8>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::map<std::string, std::string> runPythonOnHexLines(const std::string& prelude,
                                                       const std::string& script,
                                                       const std::map<std::string, std::string>& in)
{
    const std::string reader =
        "import sys, hashlib\n"
        "I = dict((l.split()[0], bytes.fromhex(l.split()[1]) if len(l.split()) > 1 else b'')"
        " for l in sys.stdin.read().splitlines() if l)\n"
        "def out(name, value): print(name, value.hex())\n";
    // Lines are split at whitespace, so names must contain none. An empty value leaves one word on
    // the line, which the reader turns into b''.
    std::string input;
    for (const auto& [k, v] : in)
        input += k + " " + v + "\n";
    const RunResult r = runProgram({QV_PYTHON, "-c", reader + prelude + script}, input);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::map<std::string, std::string> result;
    std::istringstream lines(r.out);
    std::string name, value;
    // Answers are read as pairs of words; if a name is repeated, the last value wins.
    while (lines >> name >> value)
        result[name] = value;
    return result;
}

} // namespace qvtest

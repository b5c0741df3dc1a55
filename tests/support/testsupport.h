// Shared helpers of the tests: temporary directories, paths of the built programs, running a
// child program to completion, polling for a condition, and hex texts of bytes.
#pragma once

#include <chrono>
#include <map>
#include <spawn.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "arch/types.h"

namespace qvtest {

// A fresh directory under /tmp, removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    // Under `parent` instead: for trees whose absolute paths patterns must not see "/tmp" in.
    explicit TempDir(const std::string& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }
private:
    std::string mPath;
};

// Prints a file, a child program's log, when the running test has failed by the time this
// object dies, so that the reason survives the temporary directory. Declare it after the
// TempDir that holds the file (so it goes first) and after whatever stops the child (so the
// log is complete). The file may be missing.
class PrintFileOnFailure {
public:
    explicit PrintFileOnFailure(std::string path) : mPath(std::move(path)) {}
    ~PrintFileOnFailure();
    PrintFileOnFailure(const PrintFileOnFailure&) = delete;
    PrintFileOnFailure& operator=(const PrintFileOnFailure&) = delete;
private:
    std::string mPath;
};

// Path of the quorvelle program and of a helper program under tests/tools.
std::string quorvelleBinary();
std::string toolPath(const std::string& name);
std::string sourcePath(const std::string& relative);

struct RunResult {
    int exitCode = -1;      // exit status, or 128 + signal
    std::string out;        // standard output and standard error, interleaved
};

// Runs argv[0] with the arguments (no shell), feeding `input` on standard input, and
// waits for it; stops it with SIGKILL after timeoutSeconds.
RunResult runProgram(const std::vector<std::string>& argv, const std::string& input = "",
                     int timeoutSeconds = 60);

// Fails the test unless the two trees hold the same names and bytes (diff -r).
void expectSameTree(const std::string& expected, const std::string& actual);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

bool isRoot();

// Initialises `attr` so that a child starts as from a login shell: an empty signal mask and the
// default action for SIGPIPE and the console signals, whatever the test process changed.
void initChildSpawnAttributes(posix_spawnattr_t* attr);

// Polls `done` until it holds, for a condition another thread or process brings about. The
// bound only turns a hang into a failure; nothing here measures speed.
template <typename Done>
bool eventuallyWithinMs(Done done, u64 milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
template <typename Done>
bool eventually(Done done, int seconds = 60) {
    return eventuallyWithinMs(std::move(done), u64(seconds) * 1000);
}

// Lower-case hex of bytes, and back (pairs of hex digits; a trailing odd digit is ignored).
// `size` bytes of a fixed pseudo-random sequence: the same seed gives the same bytes.
std::string randomBytes(size_t size, u32 seed);

std::string hex(const u8* data, size_t size);
inline std::string hex(const std::vector<u8>& bytes) { return hex(bytes.data(), bytes.size()); }
std::vector<u8> unhex(const std::string& text);

// Runs a python3 script on "name hex" lines, for checks against an independent
// implementation. The script finds its input in the dict `I` (name -> bytes) and answers with
// out(name, bytes); `prelude` (imports, helpers) runs before it. A failing script fails the
// calling test. The answer lines by name.
std::map<std::string, std::string> runPythonOnHexLines(const std::string& prelude,
                                                       const std::string& script,
                                                       const std::map<std::string, std::string>& in);

} // namespace qvtest

// Shared helpers of the tests: temporary directories, paths of the built programs, and
// running a child program to completion.
#pragma once

#include <string>
#include <vector>

namespace qvtest {

// A fresh directory under /tmp, removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }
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

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

bool isRoot();

} // namespace qvtest

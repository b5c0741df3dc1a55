// File hashing throughput: computeFileHash's MD5 of a file in the page cache beside md5sum on
// the same file, timed in the same loop so that the ratio holds on a loaded machine.
//   QV_BENCH_FILEHASH_BYTES  file size (default 1 GiB)
// Counters: new_MBps and ref_MBps (10^6 bytes per second), ratio = md5sum time / our time
// (above 1: faster than md5sum). The file goes to $TMPDIR (default /tmp) and is removed after.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "server/files/filehash.h"

extern char** environ;

namespace {

u64 benchFileSize() {
    const char* text = std::getenv("QV_BENCH_FILEHASH_BYTES");
    return text && *text ? std::strtoull(text, nullptr, 10) : (u64(1) << 30);
}

// The file, written once per run and read back once so that it sits in the page cache.
class CachedFile {
public:
    CachedFile() {
        const char* tmp = std::getenv("TMPDIR");
        std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvhashbench.XXXXXX";
        if (!::mkdtemp(dirTemplate.data()))
            return;
        mDir = dirTemplate;
        mPath = mDir + "/data";
        mSize = benchFileSize();
        const int fd = ::open(mPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        std::vector<u8> block(1 << 20);
        std::mt19937 rng(5);
        bool ok = true;
        for (u64 done = 0; ok && done < mSize;) {
            for (auto& b : block)
                b = static_cast<u8>(rng());
            const size_t n = static_cast<size_t>(std::min<u64>(block.size(), mSize - done));
            ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
            done += n;
        }
        ok = ::close(fd) == 0 && ok;
        mReady = ok && warm();
    }
    ~CachedFile() {
        if (!mPath.empty())
            ::unlink(mPath.c_str());
        if (!mDir.empty())
            ::rmdir(mDir.c_str());
    }
    CachedFile(const CachedFile&) = delete;
    CachedFile& operator=(const CachedFile&) = delete;

    bool ready() const { return mReady; }
    const std::string& path() const { return mPath; }
    u64 size() const { return mSize; }

private:
    bool warm() {
        const int fd = ::open(mPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        std::vector<u8> block(8 << 20);
        while (::read(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
        return true;
    }

    std::string mDir;
    std::string mPath;
    u64 mSize = 0;
    bool mReady = false;
};

// md5sum on the file: its digest, or empty when it could not be run.
std::string md5sum(const std::string& path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string program = "/usr/bin/md5sum";
    std::string file = path;
    char* argv[] = {program.data(), file.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char chunk[256];
    for (ssize_t n; rc == 0 && (n = ::read(fds[0], chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return {};
    return out.substr(0, 32);
}

void BM_Md5OfCachedFile_Md5sumVsComputeFileHash(benchmark::State& state) {
    static CachedFile file;
    if (!file.ready()) {
        state.SkipWithError("could not write the benchmark file");
        return;
    }
    std::vector<u8> buffer(vq::FILE_HASH_BUFFER_SIZE);
    const std::string ours = vq::computeFileHash(file.path(), vq::HashType_MD5, nullptr,
                                                 buffer.data());
    if (ours != "md5:" + md5sum(file.path())) {
        state.SkipWithError("md5sum and computeFileHash disagree");
        return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration refTime{}, newTime{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(md5sum(file.path()));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(
            vq::computeFileHash(file.path(), vq::HashType_MD5, nullptr, buffer.data()));
        refTime += t1 - t0;
        newTime += Clock::now() - t1;
    }
    const double bytes = static_cast<double>(file.size()) * static_cast<double>(state.iterations());
    const double refSeconds = std::chrono::duration<double>(refTime).count();
    const double newSeconds = std::chrono::duration<double>(newTime).count();
    state.counters["ref_MBps"] = bytes / refSeconds / 1e6;
    state.counters["new_MBps"] = bytes / newSeconds / 1e6;
    state.counters["ratio"] = refSeconds / newSeconds;
    state.SetLabel("ratio = md5sum time / computeFileHash time, " +
                   std::to_string(file.size()) + " bytes");
}
BENCHMARK(BM_Md5OfCachedFile_Md5sumVsComputeFileHash)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

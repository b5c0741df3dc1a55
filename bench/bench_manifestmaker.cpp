// Manifest collection of a large tree: ManifestMaker::collectFiles beside
// `find <dir> -printf '%s %T@\n'` on the same tree, timed in the same loop so that the ratio
// holds on a loaded machine. The maker opens every file (size, time, mode) and resolves its path
// for the user; find only stats. Both run on a tree already in the cache.
//   QV_BENCH_MANIFESTMAKER_FILES  files in the tree (default 100000), 100 to a directory
// Counters: new_entries_per_s, ref_entries_per_s and ratio = find time / collection time (above
// 1: faster than find). The tree goes to $TMPDIR (default /tmp), without patterns, and is
// removed after the run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "server/manifests/manifestmaker.h"
#include "server/users/superusers.h"

extern char** environ;

namespace {

namespace fs = boost::filesystem;

u64 benchFileCount() {
    const char* text = std::getenv("QV_BENCH_MANIFESTMAKER_FILES");
    return text && *text ? std::strtoull(text, nullptr, 10) : 100000;
}

class Tree {
public:
    Tree() {
        const char* tmp = std::getenv("TMPDIR");
        std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvmakerbench.XXXXXX";
        if (!::mkdtemp(dirTemplate.data()))
            return;
        mDir = fs::canonical(dirTemplate).string();
        mFiles = benchFileCount();
        for (u64 i = 0; i < mFiles; ++i) {
            const std::string sub = mDir + "/d" + std::to_string(i / 1000) + "/e" +
                                    std::to_string(i / 100 % 10);
            if (i % 100 == 0) {
                boost::system::error_code ec;
                fs::create_directories(sub, ec);
            }
            const std::string path = sub + "/file" + std::to_string(i);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0)
                return;
            const bool ok = ::write(fd, "xxxxxxx", i % 7) == static_cast<ssize_t>(i % 7);
            if (::close(fd) != 0 || !ok)
                return;
        }
        mReady = true;
    }
    ~Tree() {
        if (!mDir.empty()) {
            boost::system::error_code ec;
            fs::remove_all(mDir, ec);
        }
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    bool ready() const { return mReady; }
    const std::string& dir() const { return mDir; }
    u64 files() const { return mFiles; }

private:
    std::string mDir;
    u64 mFiles = 0;
    bool mReady = false;
};

// find over the tree, its output thrown away; false when it could not be run.
bool runFind(const std::string& dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string program = "/usr/bin/find";
    std::string path = dir;
    std::string printf = "-printf";
    std::string format = "%s %T@\\n";
    char* argv[] = {program.data(), path.data(), printf.data(), format.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void collectBeside(benchmark::State& state, bool sandboxed) {
    static Tree tree;
    if (!tree.ready()) {
        state.SkipWithError("could not build the benchmark tree");
        return;
    }
    vq::Superusers::resetForTest();
    vq::User::initialize("", {}, {});
    vq::RootPath root;
    if (sandboxed)
        root.path = tree.dir();
    vq::User::Ptr user = vq::User::makeProcessUser(root);
    if (!user->authenticate("")) {
        state.SkipWithError("the process user cannot be logged on");
        return;
    }
    const std::vector<vq::ManifestMaker::SourceMapping> mappings = {
        {sandboxed ? "/" : tree.dir(), "/dest", {}, {}}};
    auto collect = [&](u64* entries) {
        vq::ManifestMaker::FileLists lists;
        std::string error;
        const bool ok = vq::ManifestMaker::collectFiles(lists, mappings, *user, 0, 0, &error);
        *entries = lists.lists[0].size();
        return ok;
    };
    u64 entries = 0;
    if (!runFind(tree.dir()) || !collect(&entries) || entries != tree.files()) {
        state.SkipWithError("find or the collection failed on the tree");
        return;
    }

    using Clock = std::chrono::steady_clock;
    Clock::duration refTime{}, newTime{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(runFind(tree.dir()));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(collect(&entries));
        refTime += t1 - t0;
        newTime += Clock::now() - t1;
    }
    const double total = static_cast<double>(tree.files()) * static_cast<double>(state.iterations());
    const double refSeconds = std::chrono::duration<double>(refTime).count();
    const double newSeconds = std::chrono::duration<double>(newTime).count();
    state.counters["ref_entries_per_s"] = total / refSeconds;
    state.counters["new_entries_per_s"] = total / newSeconds;
    state.counters["ratio"] = refSeconds / newSeconds;
    state.SetLabel("ratio = find time / collectFiles time, " + std::to_string(tree.files()) +
                   " files");
}

void BM_CollectTree_FindVsCollectFiles(benchmark::State& state) { collectBeside(state, false); }
void BM_CollectTreeSandboxed_FindVsCollectFiles(benchmark::State& state) {
    collectBeside(state, true);
}
BENCHMARK(BM_CollectTree_FindVsCollectFiles)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectTreeSandboxed_FindVsCollectFiles)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

// Ranged GETs of one large object from s3rver on 127.0.0.1: the S3 client with 16 threads
// taking 5 MiB ranges in turn, beside the curl program fetching the same ranges
// (--parallel --parallel-max 16, each range to /dev/null), both signed, timed in the same loop
// so that the ratio holds on a loaded machine. s3rver is one node process, so both meet the
// same server limit.
//   QV_BENCH_S3CLIENT_MIB   object size in MiB (default 256)
//   QV_BENCH_S3RVER_JS      s3rver's start script (default where the test setup puts it)
// Counters: client_MBps, curl_MBps and ratio = curl time / client time (above 1: faster than
// curl). s3rver and its data go to $TMPDIR (default /tmp) and are removed after the run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "server/cloud/s3client.h"

// Starts a private s3rver, uploads one object and then times two ways of fetching it in the same
// byte ranges. Store owns the server process, its directory and the client, and its constructor
// does the whole setup before timing begins. The range list is computed once and feeds both
// clientFetch, which shares it among threads, and curlCommand, which turns it into one command
// line. Each iteration runs the client first and curl second, and adds to the totals only if both
// succeeded.
extern char** environ;

namespace {

namespace fs = boost::filesystem;
using namespace vq::s3;

constexpr u64 RANGE = 5 * 1048576;
constexpr int PARALLEL = 16;
const std::string BUCKET = "qvbench";
const std::string KEY = "big/object.bin";

u64 objectSize() {
    const char* text = std::getenv("QV_BENCH_S3CLIENT_MIB");
    return (text && *text ? std::strtoull(text, nullptr, 10) : 256) * 1048576;
}

std::string s3rverScript() {
    const char* text = std::getenv("QV_BENCH_S3RVER_JS");
    return text && *text ? text : "/opt/quorvelle-testtools/node_modules/s3rver/bin/s3rver.js";
}

// A file that cannot be opened reads as an empty string, so polling a log that does not exist yet
// is harmless.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs argv to its end with its output to /dev/null; true on exit status 0.
bool run(std::vector<std::string> argv, pid_t* started = nullptr, const std::string& log = "") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.empty() ? "/dev/null" : log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open of descriptor 1: the actions run in order, and stderr is to join the
    // log or /dev/null, not the benchmark's own stdout.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The pointers refer to the strings in argv, which is taken by value and so stays alive and
    // writable through the spawn.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    // Looks the program up in PATH, so plain "node" and "curl" work. The child gets the current
    // environment, including the NODE_OPTIONS that Store sets.
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return false;
    // With started given, the call returns at once and true means only that the process was
    // spawned. The caller then has to stop and reap it, as ~Store does.
    if (started) {
        *started = pid;
        return true;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// s3rver with one bucket holding the object.
class Store {
public:
    // Any failed step returns early and leaves mOk false. The object still counts as constructed,
    // so the destructor runs and removes whatever was set up by then.
    Store() {
        const char* tmp = std::getenv("TMPDIR");
        std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvs3bench.XXXXXX";
        if (!::mkdtemp(dirTemplate.data()))
            return;
        mDir = dirTemplate;
        fs::create_directories(mDir + "/data");
        // s3rver's continuation tokens use a cipher that OpenSSL 3 keeps in its legacy provider.
        ::setenv("NODE_OPTIONS", "--openssl-legacy-provider", 1);
        const std::string log = mDir + "/s3rver.log";
        // Port 0 lets the system choose a free port, which is why the real one has to be read from
        // the log below.
        if (!run({"node", s3rverScript(), "-d", mDir + "/data", "-a", "127.0.0.1", "-p", "0",
                  "--configure-bucket", BUCKET}, &mPid, log))
            return;
        const std::string marker = "S3rver listening on 127.0.0.1:";
        // Waits up to 600 x 100 ms, about a minute, for the port to appear.
        for (int i = 0; i < 600 && !mPort; ++i) {
            const std::string text = readAll(log);
            // The newline after the marker shows that the line is complete. Without that check a
            // half-written "48213" could be read as port 48.
            if (const size_t at = text.find(marker); at != std::string::npos && text.find('\n', at) != std::string::npos)
                mPort = std::atoi(text.c_str() + at + marker.size());
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!mPort)
            return;
        // Built only now because config() puts mPort into the endpoint.
        mClient = std::make_unique<Client>(config(), Credentials{"S3RVER", "S3RVER", ""});
        mSize = objectSize();
        std::string data(mSize, '\0');
        // The i / 251 term keeps the data from repeating every 256 bytes: byte 0 is 0, but byte
        // 256 is 1.
        for (u64 i = 0; i < mSize; ++i)
            data[i] = char((i * 131 + i / 251) & 0xFF);
        {
            // The inner scope closes and flushes the file before it is opened again for reading.
            std::ofstream out(mDir + "/object.bin", std::ios::binary);
            out.write(data.data(), std::streamsize(data.size()));
        }
        data.clear();
        // clear() alone would keep the capacity, as large as the object, allocated during the
        // upload and the timing.
        data.shrink_to_fit();
        std::ifstream body(mDir + "/object.bin", std::ios::binary);
        mOk = mClient->putObject({BUCKET, KEY, {&body, mSize}, ""}).isSuccess();
        fs::remove(mDir + "/object.bin");
    }
    ~Store() {
        // The test matters: mPid stays -1 if the spawn failed, and kill(-1) would signal every
        // process this user may signal.
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            // Waiting for the exit keeps the server from writing into the directory while it is
            // being removed.
            waitpid(mPid, nullptr, 0);
        }
        if (!mDir.empty())
            fs::remove_all(mDir);
    }

    ClientConfiguration config() const {
        ClientConfiguration c;
        c.userAgent = makeUserAgent(1, 0, 0);
        c.scheme = "http";
        c.endpointOverride = endpoint();
        // Puts the bucket in the path, as the curl URL does, since the host is a bare IP address.
        c.useVirtualAddressing = false;
        return c;
    }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(mPort); }
    bool ok() const { return mOk; }
    u64 size() const { return mSize; }
    // Call only when ok() is true; before that mClient may be null.
    const Client& client() const { return *mClient; }

private:
    std::string mDir;
    pid_t mPid = -1;
    int mPort = 0;
    u64 mSize = 0;
    bool mOk = false;
    std::unique_ptr<Client> mClient;
};

// Both ends of a range are inclusive. The default 256 MiB gives 52 ranges: the first is 0 to
// 5242879, and the last holds the remaining 1 MiB. A size of 0 gives none.
std::vector<ByteRange> rangesOf(u64 size) {
    std::vector<ByteRange> ranges;
    for (u64 at = 0; at < size; at += RANGE)
        ranges.push_back({at, std::min(size, at + RANGE) - 1});
    return ranges;
}

// All ranges through the client, PARALLEL threads taking the next one in turn; bytes received.
u64 clientFetch(const Client& client, const std::vector<ByteRange>& ranges, bool& failed) {
    std::atomic<size_t> next{0};
    std::atomic<u64> bytes{0};
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < PARALLEL; ++t)
        threads.emplace_back([&] {
            // The atomic increment hands each index to exactly one thread. A thread ends when it
            // draws an index past the list.
            for (size_t i = next++; i < ranges.size(); i = next++) {
                u64 got = 0;
                const auto r = client.getObject({BUCKET, KEY, ranges[i], [&](const char*, size_t n) {
                                                     got += n;
                                                     return true;
                                                 }});
                // Comparing lengths also catches a successful reply that is short or carries more
                // than the range asked for.
                if (!r.isSuccess() || got != ranges[i].last - ranges[i].first + 1)
                    bad = true;
                bytes += got;
            }
        });
    // The threads use this function's locals by reference, so they must all end before the results
    // are read and the locals go away.
    for (auto& t : threads)
        t.join();
    failed = bad;
    return bytes;
}

std::vector<std::string> curlCommand(const Store& store, const std::vector<ByteRange>& ranges) {
    std::vector<std::string> argv = {"curl", "-s", "-f", "--parallel", "--parallel-max",
                                     std::to_string(PARALLEL)};
    const std::string url = "http://" + store.endpoint() + "/" + BUCKET + "/" + KEY;
    for (size_t i = 0; i < ranges.size(); ++i) {
        // curl starts a new operation with fresh options after --next, so the signing, range and
        // output options are repeated for each range.
        if (i)
            argv.push_back("--next");
        argv.insert(argv.end(), {"--aws-sigv4", "aws:amz:us-east-1:s3", "--user", "S3RVER:S3RVER",
                                 "-H", std::string("x-amz-content-sha256: ") + UNSIGNED_PAYLOAD, "-r",
                                 std::to_string(ranges[i].first) + "-" + std::to_string(ranges[i].last),
                                 "-o", "/dev/null", url});
    }
    return argv;
}

void BM_RangedGets_ClientVsCurl(benchmark::State& state) {
    // A local store, so the server is stopped and its files are removed on every way out of this
    // function.
    Store store;
    if (!store.ok()) {
        state.SkipWithError("s3rver did not start or took no object");
        return;
    }
    const auto ranges = rangesOf(store.size());
    const auto curl = curlCommand(store, ranges);
    double clientSeconds = 0, curlSeconds = 0;
    u64 total = 0;
    for (auto _ : state) {
        bool failed = false;
        auto t0 = std::chrono::steady_clock::now();
        const u64 got = clientFetch(store.client(), ranges, failed);
        auto t1 = std::chrono::steady_clock::now();
        // curl's time includes starting its process, just as the client's includes creating its
        // threads.
        const bool curlOk = run(curl);
        auto t2 = std::chrono::steady_clock::now();
        if (failed || got != store.size() || !curlOk) {
            state.SkipWithError(failed || got != store.size() ? "a ranged GET failed" : "curl failed");
            return;
        }
        clientSeconds += std::chrono::duration<double>(t1 - t0).count();
        curlSeconds += std::chrono::duration<double>(t2 - t1).count();
        total += got;
    }
    state.counters["client_MBps"] = double(total) / 1e6 / clientSeconds;
    // Uses the client's byte count for curl as well, since both fetch the same ranges.
    state.counters["curl_MBps"] = double(total) / 1e6 / curlSeconds;
    state.counters["ratio"] = curlSeconds / clientSeconds;
}

// Wall time is the useful measure here, because the work happens in other threads and in a child
// process that the main thread's CPU time would miss.
BENCHMARK(BM_RangedGets_ClientVsCurl)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

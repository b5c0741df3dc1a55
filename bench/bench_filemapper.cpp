// The file mapper's throughput, each figure beside dd measured in the same run on the same file
// system (a fresh directory under $TMPDIR or /tmp):
//   - write: the file preallocated, then written through SharedFile::write in 256-byte blocks
//     and flushed through the mapper's request path (releaseStream, take, flush, complete),
//     against dd bs=1M conv=fdatasync; ratio = mapper MB/s / dd MB/s.
//   - read: the file read back through a read-only mapper (FileMapper::read, 256-byte blocks)
//     with a warm cache, against dd bs=1M of=/dev/null of the same file, also warm.
// Each for the raw and the mem_map driver. QV_BENCH_FILEMAPPER_MIB sets the size (default
// 1024 MiB). One iteration each: the size is the repetition.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/file.h"
#include "arch/process.h"
#include "server/files/filemapper.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr u64 BLOCK = 256;
constexpr u64 MIB = 1u << 20;

u64 benchBytes()
{
    const char* text = std::getenv("QV_BENCH_FILEMAPPER_MIB");
    const u64 mib = text && *text ? std::strtoull(text, nullptr, 10) : 1024;
    return (mib ? mib : 1) * MIB;
}

// One scratch directory for the whole run, removed at exit.
class Scratch {
public:
    Scratch()
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qvbench.XXXXXX";
        std::vector<char> buffer(tmpl.begin(), tmpl.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()))
            mPath = buffer.data();
    }
    ~Scratch()
    {
        std::error_code ec;
        if (!mPath.empty())
            std::filesystem::remove_all(mPath, ec);
    }
    const std::string& path() const { return mPath; }
    std::string file(const char* name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

Scratch& scratch()
{
    static Scratch s;
    return s;
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs dd with the arguments; the seconds it took, or a negative value when it failed.
double timeDd(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"/bin/dd"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back("status=none");
    w4::Process dd;
    const auto start = Clock::now();
    if (!dd.start(argv, {}))
        return -1;
    dd.close();
    const double seconds = secondsSince(start);
    return dd.exitCode() == 0 ? seconds : -1;
}

double ddWrite(const std::string& path, u64 bytes)
{
    return timeDd({"if=/dev/zero", "of=" + path, "bs=1M", "count=" + std::to_string(bytes / MIB),
                   "conv=fdatasync"});
}

double ddRead(const std::string& path)
{
    return timeDd({"if=" + path, "of=/dev/null", "bs=1M"});
}

double mbPerSecond(u64 bytes, double seconds) { return double(bytes) / 1e6 / seconds; }

// The whole write path: preallocation, the blocks, the flush. Negative on a failure.
double mapperWrite(const std::string& path, u32 driver, u64 bytes, std::string* error)
{
    std::vector<u8> pattern(MIB);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = u8(i * 131 + 7);
    vq::FileMapper::setDefaultWriteDriver(driver);
    const u64 key = 77;

    const auto start = Clock::now();
    {
        w4::File file;
        if (!file.open(path, w4::File::Access_ReadWrite, w4::File::Disposition_CreateAlways) ||
            !file.allocate(bytes)) {
            *error = "cannot preallocate";
            return -1;
        }
    }
    vq::FileMapper mapper(true, 64);
    auto acquired = mapper.acquireFile(1, path, key, bytes, 0);
    if (!acquired.file) {
        *error = acquired.status.text();
        return -1;
    }
    for (u64 offset = 0; offset < bytes; offset += BLOCK) {
        vq::StreamStatus status =
            acquired.file->write(offset, BLOCK, pattern.data() + (offset & (MIB - 1)));
        if (!status.ok()) {
            *error = status.text();
            return -1;
        }
    }
    mapper.returnFile(key, acquired.file.get());
    acquired.file.reset();
    const u64 ticket = mapper.releaseStream(1);
    vq::FileMapper::RequestBatch batch = mapper.takePendingRequests();
    for (auto& request : batch.requests)
        request.status = request.file->flush();
    mapper.completeRequests(std::move(batch));
    if (!mapper.streamFlushed(1, ticket) || !mapper.streamError(1).ok()) {
        *error = "flush failed";
        return -1;
    }
    return secondsSince(start);
}

double mapperRead(const std::string& path, u32 driver, u64 bytes, u64* checksum,
                  std::string* error)
{
    vq::FileMapper::setDefaultReadDriver(driver);
    vq::FileMapper mapper(false, 16);
    u8 block[BLOCK];
    u64 sum = 0;
    const auto start = Clock::now();
    for (u64 offset = 0; offset < bytes; offset += BLOCK) {
        vq::StreamStatus status = mapper.read(1, path, 78, bytes, 0, offset, BLOCK, block);
        if (!status.ok()) {
            *error = status.text();
            return -1;
        }
        u64 word;
        std::memcpy(&word, block, sizeof word);
        sum += word;
    }
    const double seconds = secondsSince(start);
    (void)mapper.releaseStream(1);
    *checksum = sum;
    return seconds;
}

const char* driverName(u32 driver) { return driver == vq::FileDriver_Raw ? "raw" : "mem_map"; }

void report(benchmark::State& state, u64 bytes, double mine, double reference)
{
    state.SetIterationTime(mine);
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["MBps"] = mbPerSecond(bytes, mine);
    state.counters["dd_MBps"] = mbPerSecond(bytes, reference);
    state.counters["ratio"] = reference / mine;
}

void BM_Write(benchmark::State& state)
{
    const u32 driver = u32(state.range(0));
    const u64 bytes = benchBytes();
    if (scratch().path().empty()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::string ddPath = scratch().file("dd.bin");
    const std::string path = scratch().file("mapper.bin");
    for (auto _ : state) {
        const double reference = ddWrite(ddPath, bytes);
        std::filesystem::remove(ddPath);
        std::string error;
        const double mine = mapperWrite(path, driver, bytes, &error);
        std::filesystem::remove(path);
        if (reference < 0 || mine < 0) {
            state.SkipWithError(reference < 0 ? "dd failed" : error.c_str());
            return;
        }
        report(state, bytes, mine, reference);
    }
    state.SetLabel(std::string(driverName(driver)) +
                   ": ratio = mapper MB/s / dd bs=1M conv=fdatasync MB/s");
}

void BM_Read(benchmark::State& state)
{
    const u32 driver = u32(state.range(0));
    const u64 bytes = benchBytes();
    if (scratch().path().empty()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::string path = scratch().file("read.bin");
    if (ddWrite(path, bytes) < 0 || ddRead(path) < 0) {  // written, then warmed
        state.SkipWithError("dd failed");
        return;
    }
    for (auto _ : state) {
        const double reference = ddRead(path);
        std::string error;
        u64 checksum = 0;
        const double mine = mapperRead(path, driver, bytes, &checksum, &error);
        benchmark::DoNotOptimize(checksum);
        if (reference < 0 || mine < 0) {
            state.SkipWithError(reference < 0 ? "dd failed" : error.c_str());
            break;
        }
        report(state, bytes, mine, reference);
    }
    std::filesystem::remove(path);
    state.SetLabel(std::string(driverName(driver)) +
                   ": warm cache; ratio = mapper MB/s / dd bs=1M of=/dev/null MB/s");
}

BENCHMARK(BM_Write)
    ->Arg(vq::FileDriver_Raw)
    ->Arg(vq::FileDriver_MemMap)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)
    ->Arg(vq::FileDriver_Raw)
    ->Arg(vq::FileDriver_MemMap)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

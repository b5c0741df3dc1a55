// The cloud cache against s3rver on 127.0.0.1.
//
// Downloads: one large object read block by block through the sending file manager (prefetch
// before every block, chunks dropped as if acknowledged once read), beside raw 5 MiB ranged
// GETs of the same object with the S3 client, 16 threads taking the ranges in turn, timed in
// the same loop so that the ratio holds on a loaded machine.
//   QV_BENCH_CLOUD_MIB    object size in MiB (default 256)
//   QV_BENCH_S3RVER_JS    s3rver's start script (default where the test setup puts it)
// Counters: stream_MBps, raw_MBps and ratio = raw time / stream time (1: the stream keeps up
// with the raw GETs), window = the prefetch window at the end of the read, wait_share = the
// part of the stream's time its reader spent on chunks that were not ready yet (the 100 ms
// retries; the rest is the reader's own work). BM_CloudDownload_ReadyChunkBlocks measures that
// own work alone, per block, over chunks that are ready at once (no store).
//
// Uploads: one large file handed to an upload transfer block by block (256 bytes at a time, as
// the receiver does, waiting whenever the upload's chunk budget is spent) until the object is
// complete on s3rver, beside `curl -T` of the same file and beside curl uploading the same
// parts as a multipart upload (16 parts at a time, then the completion), in the same loop.
// s3rver joins the parts of a completed upload by reading them all back and writing the
// object again, which takes about as long as a whole `curl -T`: the multipart reference pays
// that too, so curl_mp_ratio compares like with like.
//   QV_BENCH_CLOUD_UPLOAD_MIB   file size in MiB (default 256)
// Counters: upload_MBps, curl_MBps, ratio = curl time / upload time, curl_mp_MBps,
// curl_mp_ratio = curl multipart time / upload time, join_share = the part of the curl
// multipart upload's time that s3rver took to answer the completion.
//
// s3rver and its data go to $TMPDIR (default /tmp) and are removed after the run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/alarm.h"
#include "server/cloud/clientcache.h"
#include "server/cloud/multipartupload.h"
#include "server/cloud/s3client.h"
#include "server/cloud/s3manager.h"
#include "server/cloud/uploadtransfer.h"
#include "server/files/filemanager.h"
#include "server/files/filemapper.h"
#include "server/manifests/manifest.h"
#include "server/users/superusers.h"
#include "server/users/user.h"
#include "tests/files/objectstream.h"

extern char** environ;

namespace {

// The cloud cache's set-up registers the client purge on the process's alarm manager.
const bool kAlarmsRunning = w4::AlarmManager::initialize();

namespace fs = boost::filesystem;

constexpr u64 MiB = 1048576;
constexpr u64 RANGE = 5 * MiB;
constexpr int PARALLEL = 16;
const std::string BUCKET = "qvbench";

u64 envMiB(const char* name, u64 fallback)
{
    const char* text = std::getenv(name);
    return (text && *text ? std::strtoull(text, nullptr, 10) : fallback) * MiB;
}

std::string s3rverScript()
{
    const char* text = std::getenv("QV_BENCH_S3RVER_JS");
    return text && *text ? text : "/opt/quorvelle-testtools/node_modules/s3rver/bin/s3rver.js";
}

// s3rver with one bucket, its data in a directory of its own.
class S3rverProcess {
public:
    S3rverProcess()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvcloudbench.XXXXXX";
        if (!::mkdtemp(dir.data()))
            return;
        mDir = dir;
        fs::create_directories(mDir + "/data");
        // s3rver's continuation tokens use a cipher that OpenSSL 3 keeps in its legacy provider.
        ::setenv("NODE_OPTIONS", "--openssl-legacy-provider", 1);
        const std::string log = mDir + "/s3rver.log";
        std::vector<std::string> argv = {"node", s3rverScript(), "-d", mDir + "/data", "-a",
                                         "127.0.0.1", "-p", "0", "--configure-bucket", BUCKET};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = posix_spawnp(&mPid, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            mPid = -1;
            return;
        }
        const std::string marker = "S3rver listening on 127.0.0.1:";
        for (int i = 0; i < 600 && !mPort; ++i) {
            std::ifstream in(log);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            const size_t at = text.find(marker);
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                mPort = std::atoi(text.c_str() + at + marker.size());
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~S3rverProcess()
    {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
        if (!mDir.empty())
            fs::remove_all(mDir);
    }
    bool ok() const { return mPort != 0; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(mPort); }
    const std::string& dir() const { return mDir; }

private:
    std::string mDir;
    pid_t mPid = -1;
    int mPort = 0;
};

vq::S3Settings storeSettings(const std::string& endpoint)
{
    vq::S3Settings s;
    s.scheme = "http";
    s.endpointOverride = endpoint;
    s.useVirtualAdressing = false;
    s.bucketName = BUCKET;
    s.accessKeyId = "S3RVER";
    s.secretKey = "S3RVER";
    return s;
}

// ---- downloads ---------------------------------------------------------------------------

const std::string DOWNLOAD_KEY = "download/object.bin";

bool putDownloadObject(const vq::S3Settings& settings, const std::string& dir, u64 size)
{
    const std::string path = dir + "/download.bin";
    {
        std::ofstream out(path, std::ios::binary);
        std::string block(MiB, '\0');
        for (u64 at = 0; at < size; at += MiB) {
            for (u64 i = 0; i < MiB; ++i)
                block[i] = char(((at + i) * 131 + (at + i) / 251) & 0xFF);
            out.write(block.data(), std::streamsize(std::min(MiB, size - at)));
        }
    }
    std::ifstream body(path, std::ios::binary);
    const bool ok = vq::s3::ClientCache::get(settings)
                        ->putObject({BUCKET, DOWNLOAD_KEY, {&body, size}, ""})
                        .isSuccess();
    fs::remove(path);
    return ok;
}

// All 5 MiB ranges of the object, PARALLEL threads taking the next one in turn; bytes received.
u64 rawRangedGets(const vq::S3Settings& settings, u64 size)
{
    const vq::s3::ClientHandle client = vq::s3::ClientCache::get(settings);
    std::atomic<u64> next{0};
    std::atomic<u64> bytes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < PARALLEL; ++t)
        threads.emplace_back([&] {
            for (u64 at = next.fetch_add(RANGE); at < size; at = next.fetch_add(RANGE)) {
                u64 got = 0;
                const vq::s3::ByteRange range{at, std::min(size, at + RANGE) - 1};
                const auto r = client->getObject({BUCKET, DOWNLOAD_KEY, range,
                                                  [&](const char*, size_t n) {
                                                      got += n;
                                                      return true;
                                                  }});
                if (r.isSuccess())
                    bytes += got;
            }
        });
    for (auto& t : threads)
        t.join();
    return bytes;
}

// The read manifest of a set holding the one object, in the user's S3 root.
bool loadDownloadSet(vq::Manifest& m, const vq::User::Ptr& user, u64 size)
{
    vq::ManifestSet set;
    set.type = vq::PathType_S3;
    set.sources = {"/" + DOWNLOAD_KEY};
    set.destinations = {DOWNLOAD_KEY};
    set.sizes = {size};
    set.times = {1};
    set.flags = {0};
    set.indexes = {0};
    set.size = size;
    vq::ManifestOptions options;
    options.transferId = "0123456789abcdef20000000000000c1";
    m.setUser(user);
    const auto r = m.parse(vq::writeSetManifests(set, options, 0, 1).read,
                           vq::Manifest::ParseFlags_Sandbox | vq::Manifest::ParseFlags_Sources,
                           {}, {}, nullptr);
    (void)user->revertImpersonation();
    return r == vq::Manifest::Result_Ok;
}

// Every block in order, as the sender reads them, with each chunk dropped once it is read
// whole, as its acknowledgement would; bytes read, 0 on a failure. *window: the final window.
u64 streamRead(vq::S3Manager& s3, vq::Manifest& m, vq::FileMapper& mapper, u32* window,
               double* waitSeconds)
{
    vq::SenderFileManager stream(&s3, &mapper, 0);
    if (!stream.setManifest(&m).ok())
        return 0;
    u8 block[vq::DataStream::BLOCK_SIZE];
    u64 bytes = 0;
    const u64 blocks = stream.blockCount();
    for (u64 b = 0; b < blocks; ++b) {
        stream.prefetch(b);
        u32 length = 0;
        // Reading in order, only a chunk's first block can find the chunk not ready.
        const bool chunkStart = b % vq::s3::CHUNK_BLOCKS == 0;
        const auto t0 = chunkStart ? std::chrono::steady_clock::now()
                                   : std::chrono::steady_clock::time_point();
        if (!stream.readBlock(u32(b), block, &length, false).ok())
            return 0;
        if (chunkStart) {
            const double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (took >= 0.09)
                *waitSeconds += took;
        }
        bytes += length;
        if ((b + 1) % vq::s3::CHUNK_BLOCKS == 0) {
            vq::BlockRangeList acked;
            (void)vq::addBlockRange(acked, 0, u32(b));
            s3.downloadCache()->cancelAcked(stream.streamId(), acked);
        }
    }
    *window = stream.prefetchWindow();
    return bytes;
}

void BM_CloudDownload_StreamVsRangedGets(benchmark::State& state)
{
    S3rverProcess server;
    const u64 size = envMiB("QV_BENCH_CLOUD_MIB", 256);
    const vq::S3Settings settings = storeSettings(server.endpoint());
    if (!server.ok() || !putDownloadObject(settings, server.dir(), size)) {
        state.SkipWithError("s3rver did not start or took no object");
        return;
    }
    vq::Superusers::resetForTest();
    vq::User::initialize("", {}, {});
    vq::resetThreadImpersonationName();
    vq::User::Ptr user = vq::User::makeProcessUser(vq::RootPath());
    vq::PathSpecification spec;
    spec.type = vq::PathType_S3;
    spec.s3 = settings;
    user->getRoots().emplace("", vq::SandboxRoot(spec));
    vq::Manifest m;
    if (!user->authenticate("") || !loadDownloadSet(m, user, size)) {
        state.SkipWithError("no cloud manifest");
        return;
    }
    // The server's defaults, but for the total: a 50 MiB window bound and 16 connections.
    vq::S3Manager s3;
    if (!s3.initCloudCache("", 1024 * MiB, 50 * MiB, 512 * MiB, PARALLEL, 6).success) {
        state.SkipWithError("no cloud cache");
        return;
    }
    vq::FileMapper mapper(false, 16);

    double streamSeconds = 0, rawSeconds = 0, waitSeconds = 0;
    u64 total = 0;
    u32 window = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const u64 raw = rawRangedGets(settings, size);
        const auto t1 = std::chrono::steady_clock::now();
        const u64 read = streamRead(s3, m, mapper, &window, &waitSeconds);
        const auto t2 = std::chrono::steady_clock::now();
        if (raw != size || read != size) {
            state.SkipWithError(raw != size ? "a ranged GET failed" : "the stream read failed");
            return;
        }
        rawSeconds += std::chrono::duration<double>(t1 - t0).count();
        streamSeconds += std::chrono::duration<double>(t2 - t1).count();
        total += size;
    }
    state.counters["stream_MBps"] = double(total) / 1e6 / streamSeconds;
    state.counters["raw_MBps"] = double(total) / 1e6 / rawSeconds;
    state.counters["ratio"] = rawSeconds / streamSeconds;
    state.counters["window"] = window;
    state.counters["wait_share"] = waitSeconds / streamSeconds;
}

BENCHMARK(BM_CloudDownload_StreamVsRangedGets)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The reader's own cost per block, without a store: a stream whose one file is failed and
// skipped, so that every chunk is ready as soon as it is started, read block by block with a
// prefetch of the given window before each block and each chunk dropped once read.
// Counter: ns_per_block. Needs no store.

void BM_CloudDownload_ReadyChunkBlocks(benchmark::State& state)
{
    const u32 window = u32(state.range(0));
    vq::SandboxRoot root{vq::PathSpecification()};
    root.spec.type = vq::PathType_S3;
    vq::S3Manager s3;
    if (!s3.initCloudCache("", 1024 * MiB, 50 * MiB, 512 * MiB, PARALLEL, 6).success) {
        state.SkipWithError("no cloud cache");
        return;
    }
    const u64 size = 64 * RANGE;
    vq::testfiles::ObjectStream stream(&root, size, true);
    const u64 blocks = size / vq::DataStream::BLOCK_SIZE;
    u8 block[vq::DataStream::BLOCK_SIZE];
    u64 read = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (u64 b = 0; b < blocks; ++b) {
            s3.prefetch(1, stream, u32(b), window);
            u64 delay = 0;
            if (!s3.readBlock(1, stream, u32(b), block, &delay).ok()) {
                state.SkipWithError("a ready chunk did not read");
                return;
            }
            if ((b + 1) % vq::s3::CHUNK_BLOCKS == 0) {
                vq::BlockRangeList acked;
                (void)vq::addBlockRange(acked, 0, u32(b));
                s3.downloadCache()->cancelAcked(1, acked);
            }
        }
        s3.downloadCache()->cancelStream(1);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        read += blocks;
    }
    state.counters["ns_per_block"] = seconds * 1e9 / double(read);
}

BENCHMARK(BM_CloudDownload_ReadyChunkBlocks)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond);

// ---- uploads -----------------------------------------------------------------------------

const std::string UPLOAD_KEY = "upload/object.bin";

// Skips no file: an upload's owner for a set with nothing to mark.
class PlainOwner : public vq::s3::UploadOwner {
public:
    bool skipFailedFiles() const override { return false; }
    bool isFileFailed(u64) const override { return false; }
    void markFileFailed(u64, u32, const vq::StreamStatus&) override {}
};

// The file through one upload transfer, 256 bytes per write; true once the object is complete.
bool transferUpload(vq::S3Manager& s3, const vq::ResolvedPath& entry, const std::string& data)
{
    PlainOwner owner;
    vq::s3::UploadSource source{vq::User::Ptr(), 1, 1, nullptr, nullptr};
    std::shared_ptr<vq::s3::UploadTransfer> upload;
    if (!s3.createUpload(source, &upload, &owner).ok())
        return false;
    const u64 size = data.size();
    for (u64 at = 0; at < size;) {
        const u32 n = u32(std::min<u64>(vq::DataStream::BLOCK_SIZE, size - at));
        const vq::StreamStatus st = s3.writeUploadData(
            upload, entry, 1, size, at, n, reinterpret_cast<const u8*>(data.data() + at), 0);
        if (st.code == vq::StreamError_CacheFull) {
            // Held back until parts have been handed over, as the receiver would be.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (!st.ok())
            return false;
        at += n;
    }
    const bool ok = upload->waitForEnd().ok();
    upload->setOwner(nullptr);
    return ok;
}

// curl with these arguments, its standard output into `out` (or nowhere); true when it
// succeeded.
bool runCurl(std::vector<std::string> argv, const std::string& out = "/dev/null")
{
    argv.insert(argv.begin(), "curl");
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool curlUpload(const std::string& endpoint, const std::string& path)
{
    return runCurl({"-s", "-f", "-o", "/dev/null", "-T", path,
                    "http://" + endpoint + "/" + BUCKET + "/curl/object.bin"});
}

// The file's parts as the upload transfer lays them out, one file each, for curl to send.
std::vector<std::string> writePartFiles(const std::string& dir, const std::string& data)
{
    const vq::s3::PartLayout layout = vq::s3::computePartLayout(data.size());
    std::vector<std::string> paths;
    for (u32 p = 0; p < layout.partCount; ++p) {
        paths.push_back(dir + "/part." + std::to_string(p + 1));
        const u64 at = u64(p) * layout.partSize;
        std::ofstream out(paths.back(), std::ios::binary);
        out.write(data.data() + at, std::streamsize(std::min<u64>(layout.partSize, data.size() - at)));
    }
    return paths;
}

// The same parts as a multipart upload by curl: the creation, one curl sending the parts
// PARALLEL at a time (without waiting for 100-continue, as our client does not), then the
// completion with the ETags they were answered; true once the object is complete.
// *joinSeconds: how long the completion took.
bool curlMultipartUpload(const std::string& endpoint, const std::string& dir,
                         const std::vector<std::string>& parts, double* joinSeconds)
{
    const std::string url = "http://" + endpoint + "/" + BUCKET + "/curlmp/object.bin";
    const std::string answer = dir + "/curl.answer";
    if (!runCurl({"-s", "-f", "-X", "POST", url + "?uploads"}, answer))
        return false;
    const std::string created = readText(answer);
    const size_t b = created.find("<UploadId>");
    const size_t e = created.find("</UploadId>");
    if (b == std::string::npos || e == std::string::npos)
        return false;
    const std::string uploadId = created.substr(b + 10, e - b - 10);

    std::vector<std::string> argv = {"-s", "-f", "-Z", "--parallel-max", std::to_string(PARALLEL),
                                     "-H", "Expect:", "-w", "%{url} %header{etag}\n"};
    for (size_t p = 0; p < parts.size(); ++p) {
        argv.insert(argv.end(), {"-o", "/dev/null", "-T", parts[p],
                                 url + "?partNumber=" + std::to_string(p + 1) +
                                     "&uploadId=" + uploadId});
    }
    if (!runCurl(argv, answer))
        return false;
    std::map<u32, std::string> eTags;
    std::istringstream lines(readText(answer));
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("partNumber=");
        const size_t blank = line.find(' ');
        if (at != std::string::npos && blank != std::string::npos)
            eTags[u32(std::atoi(line.c_str() + at + 11))] = line.substr(blank + 1);
    }
    if (eTags.size() != parts.size())
        return false;
    std::string xml = "<CompleteMultipartUpload>";
    for (const auto& [number, eTag] : eTags)
        xml += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" + eTag +
               "</ETag></Part>";
    xml += "</CompleteMultipartUpload>";
    const std::string body = dir + "/curl.complete";
    {
        std::ofstream out(body, std::ios::binary);
        out << xml;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (!runCurl({"-s", "-f", "-X", "POST", "-H", "Content-Type: application/xml",
                  "--data-binary", "@" + body, url + "?uploadId=" + uploadId},
                 answer))
        return false;
    *joinSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return readText(answer).find("<CompleteMultipartUploadResult") != std::string::npos;
}

void BM_CloudUpload_TransferVsCurl(benchmark::State& state)
{
    S3rverProcess server;
    const u64 size = envMiB("QV_BENCH_CLOUD_UPLOAD_MIB", 256);
    const vq::S3Settings settings = storeSettings(server.endpoint());
    if (!server.ok()) {
        state.SkipWithError("s3rver did not start");
        return;
    }
    std::string data(size, '\0');
    for (u64 i = 0; i < size; ++i)
        data[i] = char((i * 131 + i / 251) & 0xFF);
    const std::string path = server.dir() + "/upload.bin";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(data.data(), std::streamsize(size));
    }
    vq::SandboxRoot root{vq::PathSpecification()};
    root.spec.type = vq::PathType_S3;
    root.spec.s3 = settings;
    vq::ResolvedPath entry{fs::path("/" + UPLOAD_KEY)};
    entry.resolved = "/" + UPLOAD_KEY;
    entry.root = &root;
    // The server's defaults, but for the total: 16 connections.
    vq::S3Manager s3;
    if (!s3.initCloudCache("", 1024 * MiB, 50 * MiB, 512 * MiB, PARALLEL, 6).success ||
        !s3.startThreadPool().ok()) {
        state.SkipWithError("no cloud cache");
        return;
    }
    const vq::s3::ClientHandle client = vq::s3::ClientCache::get(settings);

    const std::vector<std::string> parts = writePartFiles(server.dir(), data);

    double uploadSeconds = 0, curlSeconds = 0, curlMpSeconds = 0, joinSeconds = 0;
    u64 total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool curled = curlUpload(server.endpoint(), path);
        const auto t1 = std::chrono::steady_clock::now();
        const bool curledParts =
            curlMultipartUpload(server.endpoint(), server.dir(), parts, &joinSeconds);
        const auto t2 = std::chrono::steady_clock::now();
        const bool uploaded = transferUpload(s3, entry, data);
        const auto t3 = std::chrono::steady_clock::now();
        const auto head = client->headObject(BUCKET, UPLOAD_KEY);
        if (!curled || !curledParts || !uploaded || !head.isSuccess() ||
            head.result().contentLength != size) {
            state.SkipWithError(!curled        ? "curl failed"
                                : !curledParts ? "the curl multipart upload failed"
                                               : "the upload failed");
            return;
        }
        curlSeconds += std::chrono::duration<double>(t1 - t0).count();
        curlMpSeconds += std::chrono::duration<double>(t2 - t1).count();
        uploadSeconds += std::chrono::duration<double>(t3 - t2).count();
        total += size;
    }
    state.counters["upload_MBps"] = double(total) / 1e6 / uploadSeconds;
    state.counters["curl_MBps"] = double(total) / 1e6 / curlSeconds;
    state.counters["ratio"] = curlSeconds / uploadSeconds;
    state.counters["curl_mp_MBps"] = double(total) / 1e6 / curlMpSeconds;
    state.counters["curl_mp_ratio"] = curlMpSeconds / uploadSeconds;
    state.counters["join_share"] = joinSeconds / curlMpSeconds;
}

BENCHMARK(BM_CloudUpload_TransferVsCurl)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

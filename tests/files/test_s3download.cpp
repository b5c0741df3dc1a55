// Cloud sets read through the sending file manager and the S3 manager's ranged downloads:
// objects on s3rver read block by block (memory and page-file caches) against a Python
// SHA-256 of the same bytes; a full cache; the pieces of a chunk of small files as a recording
// store sees them; a piece that fails, with and without skipping failed files; a stream
// cancelled while its chunk downloads; the prefetch window's votes; and prefetching near the
// end of 32-bit block numbers.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arch/alarm.h"
#include "arch/clock.h"
#include "arch/crypto.h"
#include "server/cloud/clientcache.h"
#include "server/cloud/downloadcache.h"
#include "tests/files/objectstream.h"
#include "server/cloud/s3manager.h"
#include "server/files/filemanager.h"
#include "server/files/filemapper.h"
#include "server/manifests/manifest.h"
#include "server/users/sandbox.h"
#include "server/users/superusers.h"
#include "server/users/user.h"
#include "support/logcapture.h"
#include "support/s3rver.h"
#include "support/scriptedstore.h"
#include "support/testsupport.h"

namespace vq {
namespace {

// The cloud cache's set-up registers the client purge on the process's alarm manager.
const bool kAlarmsRunning = w4::AlarmManager::initialize();

// Users log on as the process's own account, with no superusers and no sandbox mappings.
class UsersEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        Superusers::resetForTest();
        SandboxMappings::resetForTest();
        User::initialize("", {}, {});
        resetThreadImpersonationName();
    }
    void TearDown() override
    {
        (void)revertThreadImpersonation();
        Superusers::resetForTest();
        SandboxMappings::resetForTest();
    }
};
const auto* const kUsers = ::testing::AddGlobalTestEnvironment(new UsersEnvironment);

constexpr u64 MiB = 1048576;
const std::string BUCKET = "qvtest";
const std::string TRANSFER_ID = "0123456789abcdef20000000000000b5";

std::string pattern(u64 size, u32 seed)
{
    std::string s(size, '\0');
    for (u64 i = 0; i < size; ++i)
        s[i] = char((i * 131 + i / 251 + seed * 7919) & 0xFF);
    return s;
}

S3Settings storeAt(const std::string& endpoint)
{
    S3Settings s;
    s.scheme = "http";
    s.endpointOverride = endpoint;
    s.useVirtualAdressing = false;
    s.bucketName = BUCKET;
    s.accessKeyId = "S3RVER";
    s.secretKey = "S3RVER";
    return s;
}

// The process's own account with one S3 root over the whole bucket.
User::Ptr s3User(const S3Settings& settings)
{
    User::Ptr u = User::makeProcessUser(RootPath());
    PathSpecification spec;
    spec.type = PathType_S3;
    spec.s3 = settings;
    u->getRoots().emplace("", SandboxRoot(spec));
    EXPECT_TRUE(u->authenticate(""));
    return u;
}

struct Object {
    std::string key;
    std::string data;
};

// The read manifest of one cloud set holding the objects in order, read as the sender reads
// its sources: resolved in the user's S3 root.
void loadCloudSet(Manifest& m, const User::Ptr& user, const std::vector<Object>& objects)
{
    ManifestSet set;
    set.type = PathType_S3;
    u64 index = 0;
    for (const Object& o : objects) {
        set.sources.push_back("/" + o.key);
        set.destinations.push_back(o.key);
        set.sizes.push_back(o.data.size());
        set.times.push_back(1000 + index);
        set.flags.push_back(0);
        set.indexes.push_back(index++);
        set.size += o.data.size();
    }
    ManifestOptions options;
    options.transferId = TRANSFER_ID;
    options.creationTime = 1700000000000000;
    const ManifestPair pair = writeSetManifests(set, options, 0, 1);
    m.clear();
    m.setUser(user);
    const Manifest::Result r =
        m.parse(pair.read, Manifest::ParseFlags_Sandbox | Manifest::ParseFlags_Sources, {}, {},
                nullptr);
    (void)user->revertImpersonation();
    ASSERT_EQ(Manifest::Result_Ok, r) << m.error();
    ASSERT_TRUE(m.hasS3Entries());
    ASSERT_EQ(1, m.fileType());
}

std::string concatenation(const std::vector<Object>& objects)
{
    std::string all;
    for (const Object& o : objects)
        all += o.data;
    return all;
}

// Reads the whole stream block by block, prefetching every block as the sender does.
StreamStatus readStream(SenderFileManager& stream, std::string* out)
{
    out->clear();
    u8 block[DataStream::BLOCK_SIZE];
    for (u64 b = 0; b < stream.blockCount(); ++b) {
        stream.prefetch(b);
        u32 length = 0;
        const StreamStatus status = stream.readBlock(u32(b), block, &length, false);
        if (!status.ok())
            return status;
        out->append(reinterpret_cast<const char*>(block), length);
    }
    return StreamStatus();
}

std::string sha256Hex(const std::string& data)
{
    u8 digest[32];
    EXPECT_TRUE(vq::sha256(digest, {{data.data(), data.size()}}));
    return qvtest::hex(digest, sizeof digest);
}

// hashlib's SHA-256 of a file.
std::string pythonSha256(const std::string& path)
{
    const qvtest::RunResult r = qvtest::runProgram(
        {"/usr/bin/python3", "-c",
         "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())",
         path});
    EXPECT_EQ(0, r.exitCode) << r.out;
    return r.out.substr(0, r.out.find('\n'));
}

// Answers ranged GETs of in-memory objects and records each request as
// "<path> <first>-<last>". While held, a request waits before it is answered.
class RangeStore {
public:
    explicit RangeStore(std::map<std::string, std::string> objects)
        : mObjects(std::move(objects)),
          mStore([this](const qvtest::ScriptedStore::Request& r, size_t) { return answer(r); })
    {
    }
    ~RangeStore() { release(); }

    std::string endpoint() const { return mStore.endpoint(); }
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }
    size_t waiting() const { return mWaiting.load(); }
    void hold()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHeld = true;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHeld = false;
        mReleased.notify_all();
    }
    // Answers every GET with the whole object, as a store that ignores ranges would.
    void ignoreRanges() { mIgnoreRanges = true; }

private:
    std::string answer(const qvtest::ScriptedStore::Request& r)
    {
        u64 first = 0, last = 0;
        std::sscanf(r.header("Range").c_str(), "bytes=%llu-%llu",
                    reinterpret_cast<unsigned long long*>(&first),
                    reinterpret_cast<unsigned long long*>(&last));
        std::string body;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mRequests.push_back(r.target + " " + std::to_string(first) + "-" + std::to_string(last));
            ++mWaiting;
            mReleased.wait(lock, [this] { return !mHeld; });
            --mWaiting;
            const auto object = mObjects.find(r.target);
            if (object != mObjects.end() && mIgnoreRanges)
                body = object->second;
            else if (object != mObjects.end() && last < object->second.size() && first <= last)
                body = object->second.substr(first, last - first + 1);
        }
        const std::string head = body.empty() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0"
                                              : "HTTP/1.1 206 Partial Content\r\nContent-Length: " +
                                                    std::to_string(body.size());
        return head + "\r\nConnection: close\r\n\r\n" + body;
    }

    std::map<std::string, std::string> mObjects;  // by request path, "/<bucket>/<key>"
    std::atomic<bool> mIgnoreRanges{false};
    std::atomic<size_t> mWaiting{0};
    mutable std::mutex mMutex;
    std::condition_variable mReleased;
    bool mHeld = false;
    std::vector<std::string> mRequests;
    // Last: its thread, which may wait on the members above, stops first.
    qvtest::ScriptedStore mStore;
};

// An S3 manager with a cloud cache: memory mode without a page file.
std::unique_ptr<S3Manager> makeS3Manager(u64 maxSize, u64 perDownload, u64 perUpload,
                                         u32 connections, const std::string& pageFile = "")
{
    auto s3 = std::make_unique<S3Manager>();
    const Response r =
        s3->initCloudCache(pageFile, maxSize, perDownload, perUpload, connections, 1);
    EXPECT_TRUE(r.success) << r.message;
    return s3;
}

class S3DownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<qvtest::S3rver>(dir.path(), BUCKET);
        ASSERT_TRUE(server->ok()) << qvtest::readFile(server->logPath());
        printLog = std::make_unique<qvtest::PrintFileOnFailure>(server->logPath());
        settings = storeAt(server->endpoint());
        user = s3User(settings);
    }

    void put(const Object& o)
    {
        std::istringstream body(o.data);
        const auto r = s3::ClientCache::get(settings)->putObject(
            {BUCKET, o.key, {&body, o.data.size()}, ""});
        ASSERT_TRUE(r.isSuccess()) << s3::awsErrorText(r.error());
    }
    void putAll(const std::vector<Object>& objects)
    {
        for (const Object& o : objects)
            put(o);
    }

    // Reads the stream and checks its SHA-256 against hashlib's over a local copy.
    void expectStreamOf(SenderFileManager& stream, const std::vector<Object>& objects)
    {
        std::string got;
        const StreamStatus status = readStream(stream, &got);
        ASSERT_TRUE(status.ok()) << stream.errorText(status);
        const std::string copy = dir.file("local-copy");
        qvtest::writeFile(copy, concatenation(objects));
        EXPECT_EQ(pythonSha256(copy), sha256Hex(got));
    }

    qvtest::TempDir dir;
    std::unique_ptr<qvtest::S3rver> server;
    std::unique_ptr<qvtest::PrintFileOnFailure> printLog;
    S3Settings settings;
    User::Ptr user;
    FileMapper mapper{false, 16};
};

const std::vector<Object> kThreeObjects = {
    {"set/a.bin", pattern(2 * MiB, 1)},
    {"set/b.bin", pattern(2 * MiB, 2)},
    {"set/c.bin", pattern(12 * MiB, 3)},
};

TEST_F(S3DownloadTest, ObjectsReadBlockByBlock)
{
    putAll(kThreeObjects);
    auto s3 = makeS3Manager(40 * MiB, 20 * MiB, 20 * MiB, 4);
    Manifest m;
    loadCloudSet(m, user, kThreeObjects);
    SenderFileManager stream(s3.get(), &mapper, 0);
    ASSERT_TRUE(stream.setManifest(&m).ok());
    EXPECT_TRUE(s3->requestProcessor().isStarted()) << "a cloud manifest starts the pool";
    expectStreamOf(stream, kThreeObjects);
    EXPECT_EQ(0u, mapper.entryCount()) << "nothing was read as a local file";

    // Giving the files back drops the stream's chunks and returns them to the pool.
    stream.releaseFiles();
    EXPECT_EQ(0u, s3->downloadCache()->entryCount());
    EXPECT_TRUE(qvtest::eventually([&] { return s3->cloudCache()->used() == 0; }));
}

TEST_F(S3DownloadTest, PageFileCache)
{
    const Object big{"page/c.bin", pattern(12 * MiB + 44, 4)};
    put(big);
    const std::string pageFile = dir.file("cloud.page");
    const qvtest::RunResult made =
        qvtest::runProgram({"/usr/bin/fallocate", "-l", std::to_string(20 * MiB), pageFile});
    ASSERT_EQ(0, made.exitCode) << made.out;
    auto s3 = makeS3Manager(20 * MiB, 10 * MiB, 10 * MiB, 4, pageFile);
    ASSERT_TRUE(s3->cloudCache()->isPageFile());
    Manifest m;
    loadCloudSet(m, user, {big});
    SenderFileManager stream(s3.get(), &mapper, 0);
    ASSERT_TRUE(stream.setManifest(&m).ok());
    EXPECT_EQ(u32(DataStream::BLOCK_SIZE), stream.blockLength(0));
    EXPECT_EQ(44u, stream.blockLength(u32(stream.blockCount() - 1)));
    expectStreamOf(stream, {big});
}

// Every chunk held elsewhere and nothing idle to evict: the read is put off, not failed; once
// a chunk is free the download starts.
TEST_F(S3DownloadTest, FullCacheAnswersDataPending)
{
    const Object object{"full/a.bin", pattern(1 * MiB, 5)};
    put(object);
    auto s3 = makeS3Manager(20 * MiB, 10 * MiB, 20 * MiB, 2);
    ASSERT_EQ(4u, s3->cloudCache()->chunkCount());
    std::vector<u64> held(4);
    for (u64& index : held)
        ASSERT_TRUE(s3->cloudCache()->allocate(&index).ok());
    Manifest m;
    loadCloudSet(m, user, {object});
    SenderFileManager stream(s3.get(), &mapper, 0);
    ASSERT_TRUE(stream.setManifest(&m).ok());

    u8 block[DataStream::BLOCK_SIZE];
    StreamStatus status = s3->readBlock(stream.streamId(), stream, 0, block, nullptr);
    EXPECT_EQ(u32(StreamError_NotReady), status.code);
    EXPECT_EQ("Data is pending.", status.message);
    EXPECT_EQ(0u, s3->downloadCache()->entryCount());

    {
        w4::MutexLock lock(s3->cloudCache()->mutex());
        s3->cloudCache()->release(held.back());
    }
    status = s3->readBlock(stream.streamId(), stream, 0, block, nullptr);
    EXPECT_EQ(u32(StreamError_NotReady), status.code);
    EXPECT_EQ("Data is not ready yet", status.message);
    ASSERT_TRUE(qvtest::eventually(
        [&] { return s3->readBlock(stream.streamId(), stream, 0, block, nullptr).ok(); }));
    EXPECT_EQ(0, std::memcmp(block, object.data.data(), sizeof block));
}

// Three files of 2 MiB: chunk 0 is three ranged GETs (2, 2 and 1 MiB) and chunk 20480 begins
// with the rest of the third file.
TEST(S3DownloadPieces, ChunkOfSmallFiles)
{
    const std::vector<Object> objects = {
        {"p/a", pattern(2 * MiB, 6)}, {"p/b", pattern(2 * MiB, 7)}, {"p/c", pattern(2 * MiB, 8)}};
    std::map<std::string, std::string> byPath;
    for (const Object& o : objects)
        byPath["/" + BUCKET + "/" + o.key] = o.data;
    RangeStore store(byPath);
    User::Ptr user = s3User(storeAt(store.endpoint()));
    auto s3 = makeS3Manager(20 * MiB, 10 * MiB, 10 * MiB, 1);
    Manifest m;
    loadCloudSet(m, user, objects);
    FileMapper mapper(false, 16);
    SenderFileManager stream(s3.get(), &mapper, 0);
    ASSERT_TRUE(stream.setManifest(&m).ok());

    std::string got;
    const StreamStatus status = readStream(stream, &got);
    ASSERT_TRUE(status.ok()) << stream.errorText(status);
    EXPECT_TRUE(got == concatenation(objects));
    const std::vector<std::string> expected = {
        "/qvtest/p/a 0-2097151", "/qvtest/p/b 0-2097151", "/qvtest/p/c 0-1048575",
        "/qvtest/p/c 1048576-2097151"};
    EXPECT_EQ(expected, store.requests());
}

// The object of the second file is deleted after the manifest was made. Without skipping,
// every block of the chunk answers code 8 with the store's text and that file's index; with
// skipping, the chunk becomes ready, the file is marked 0x10 once and reads as zeros, and the
// other files arrive whole.
TEST_F(S3DownloadTest, FailingPiece)
{
    const std::vector<Object> objects = {
        {"f/a", pattern(1 * MiB, 9)}, {"f/b", pattern(7 * MiB, 10)}, {"f/c", pattern(3 * MiB, 11)}};
    putAll(objects);
    auto s3 = makeS3Manager(40 * MiB, 20 * MiB, 20 * MiB, 4);
    Manifest m;
    loadCloudSet(m, user, objects);
    ASSERT_TRUE(s3::ClientCache::get(settings)->deleteObject(BUCKET, "f/b").isSuccess());

    {
        SenderFileManager stream(s3.get(), &mapper, 0);
        ASSERT_TRUE(stream.setManifest(&m).ok());
        u8 block[DataStream::BLOCK_SIZE];
        u32 length = 0;
        for (u32 b : {0u, 4096u, 20479u}) {
            const StreamStatus status = stream.readBlock(b, block, &length, false);
            EXPECT_EQ(u32(StreamError_IoError), status.code) << b;
            EXPECT_EQ(0u, status.message.find("NoSuchKey")) << status.message;
            EXPECT_EQ(1u, status.fileIndex);
            EXPECT_NE(std::string::npos, stream.errorText(status).find(" (file: /f/b)"));
        }
        EXPECT_TRUE(stream.failedFiles().empty());
    }

    SenderFileManager stream(s3.get(), &mapper, SenderFileManager::TransferFlag_SkipFailedFiles);
    ASSERT_TRUE(stream.setManifest(&m).ok());
    std::string got;
    const StreamStatus status = readStream(stream, &got);
    ASSERT_TRUE(status.ok()) << stream.errorText(status);
    std::string expected = concatenation(objects);
    std::fill(expected.begin() + 1 * MiB, expected.begin() + 8 * MiB, '\0');
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(u32(FileFailure_ReadError), stream.fileFlagWord(1));
    EXPECT_EQ(0u, stream.fileFlagWord(0) | stream.fileFlagWord(2));
    const FailedFileTable failed = stream.failedFiles();
    ASSERT_EQ(1u, failed.size());
    EXPECT_EQ(u32(StreamError_IoError), failed.at(1).code);
    EXPECT_EQ(0u, failed.at(1).message.find("NoSuchKey"));
}

// Cancelled while the first of three pieces is being answered: the chunk is gone at once, the
// queued pieces send nothing, and the cache chunk is back once the running piece ends.
TEST(S3DownloadPieces, CancelStreamDuringADownload)
{
    const std::vector<Object> objects = {
        {"k/a", pattern(2 * MiB, 12)}, {"k/b", pattern(2 * MiB, 13)}, {"k/c", pattern(2 * MiB, 14)}};
    std::map<std::string, std::string> byPath;
    for (const Object& o : objects)
        byPath["/" + BUCKET + "/" + o.key] = o.data;
    RangeStore store(byPath);
    store.hold();
    User::Ptr user = s3User(storeAt(store.endpoint()));
    auto s3 = makeS3Manager(20 * MiB, 10 * MiB, 10 * MiB, 1);
    Manifest m;
    loadCloudSet(m, user, objects);
    FileMapper mapper(false, 16);
    auto stream = std::make_unique<SenderFileManager>(s3.get(), &mapper, 0);
    ASSERT_TRUE(stream->setManifest(&m).ok());

    u8 block[DataStream::BLOCK_SIZE];
    EXPECT_EQ(u32(StreamError_NotReady),
              s3->readBlock(stream->streamId(), *stream, 0, block, nullptr).code);
    ASSERT_TRUE(qvtest::eventually([&] { return store.waiting() == 1; }));
    EXPECT_EQ(1u, s3->cloudCache()->used());
    stream->releaseFiles();
    EXPECT_EQ(0u, s3->downloadCache()->entryCount());
    // The stream may go while its piece still runs.
    stream.reset();
    store.release();
    EXPECT_TRUE(qvtest::eventually([&] { return s3->cloudCache()->used() == 0; }));
    EXPECT_EQ(1u, store.requests().size());

    // What a queued piece of a settled chunk answers.
    s3::DownloadPiece piece;
    piece.chunk = s3::DownloadChunk::create(nullptr, s3::DownloadChunk::NO_CHUNK, 1, 0);
    (void)piece.chunk->setResult(StreamStatus(StreamError_Aborted));
    const Response r = s3->runChunkDownload(piece);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(u32(ErrorType_OperationFailed), r.code);
    EXPECT_EQ("Download already complete", r.message);
}

// Pieces of a stream that skips failed files, one running and one queued, when the stream, its
// manifest and its user are gone (detached first, so nothing cancelled them): the running
// piece's mark goes nowhere, the queued one still finds its root, and the chunk comes back
// once the cache lets go of it.
TEST(S3DownloadPieces, StreamGoneWhilePiecesRun)
{
    RangeStore store(std::map<std::string, std::string>{});  // every key is missing
    store.hold();
    User::Ptr user = s3User(storeAt(store.endpoint()));
    auto s3 = makeS3Manager(20 * MiB, 10 * MiB, 10 * MiB, 1);
    auto m = std::make_unique<Manifest>();
    loadCloudSet(*m, user, {{"gone/a", pattern(1 * MiB, 16)}, {"gone/b", pattern(1 * MiB, 17)}});
    FileMapper mapper(false, 16);
    auto stream = std::make_unique<SenderFileManager>(
        s3.get(), &mapper, SenderFileManager::TransferFlag_SkipFailedFiles);
    ASSERT_TRUE(stream->setManifest(m.get()).ok());
    const u64 id = stream->streamId();
    u8 block[DataStream::BLOCK_SIZE];
    EXPECT_EQ(u32(StreamError_NotReady), s3->readBlock(id, *stream, 0, block, nullptr).code);
    ASSERT_TRUE(qvtest::eventually([&] { return store.waiting() == 1; }));
    ASSERT_TRUE(stream->setManifest(nullptr).ok());
    stream.reset();
    m.reset();
    user.reset();
    store.release();
    ASSERT_TRUE(qvtest::eventually([&] { return store.requests().size() == 2; }));
    ASSERT_TRUE(qvtest::eventually([&] {
        s3::DownloadChunk::Ptr slot;
        return s3->downloadCache()->find(id, 0, slot).ok() && slot;
    }));
    s3->downloadCache()->cancelStream(id);
    EXPECT_EQ(0u, s3->cloudCache()->used());
}

// A store that answers a ranged GET with the whole object: the second chunk must not take the
// object's first bytes for its own.
TEST(S3DownloadPieces, BodyLongerThanTheRange)
{
    const Object object{"long/a", pattern(6 * MiB, 17)};
    RangeStore store(std::map<std::string, std::string>{{"/" + BUCKET + "/" + object.key, object.data}});
    store.ignoreRanges();
    User::Ptr user = s3User(storeAt(store.endpoint()));
    auto s3 = makeS3Manager(20 * MiB, 10 * MiB, 10 * MiB, 1);
    Manifest m;
    loadCloudSet(m, user, {object});
    FileMapper mapper(false, 16);
    SenderFileManager stream(s3.get(), &mapper, 0);
    ASSERT_TRUE(stream.setManifest(&m).ok());
    u8 block[DataStream::BLOCK_SIZE];
    u32 length = 0;
    const StreamStatus status = stream.readBlock(20480, block, &length, false);
    EXPECT_EQ(u32(StreamError_IoError), status.code);
    EXPECT_EQ("Failed to write to memory page file.", status.message);
    EXPECT_EQ(0u, status.fileIndex);
}

// What a piece's GET refuses before it sends anything.
TEST(S3DownloadPieces, RangeChecks)
{
    PathSpecification spec;
    spec.type = PathType_S3;
    spec.s3 = storeAt("127.0.0.1:1");
    const SandboxRoot root(spec);
    auto s3 = makeS3Manager(20 * MiB, 10 * MiB, 10 * MiB, 1);
    u64 index = 0;
    ASSERT_TRUE(s3->allocateChunk(&index).ok());
    s3::DownloadChunk::Ptr chunk = s3::DownloadChunk::create(s3->cloudCache(), index, 1, 0);

    ResolvedPath object;
    object.resolved = "/dir/object";
    object.root = &root;
    ResolvedPath directory = object;
    directory.resolved = "/dir/";
    ResolvedPath local = object;
    local.root = nullptr;
    struct Row {
        const char* name;
        const ResolvedPath& path;
        u64 size, offset;
        u32 length, chunkOffset;
        u32 code;
        std::string message;
    };
    const Row rows[] = {
        {"directory key", directory, 100, 0, 10, 0, StreamError_Sandbox,
         "Cannot download directory objects."},
        {"outside an S3 root", local, 100, 0, 10, 0, StreamError_Sandbox,
         "No such file or directory: /dir/object"},
        {"past the object", object, 100, 95, 10, 0, StreamError_OffsetOutOfRange, ""},
        {"offset near 2^64", object, 100, ~u64(0) - 5, 10, 0, StreamError_OffsetOutOfRange, ""},
        {"past the chunk", object, 100 * MiB, 0, 100, u32(s3::CHUNK_SIZE) - 80,
         StreamError_OffsetOutOfRange, ""},
        {"chunk offset near 2^32", object, 100 * MiB, 0, 0x20, 0xFFFFFFF0u,
         StreamError_OffsetOutOfRange, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const StreamStatus status = s3->downloadRange(row.path, row.size, row.offset, row.length,
                                                      *chunk, row.chunkOffset);
        EXPECT_EQ(row.code, status.code);
        EXPECT_EQ(row.message, status.message);
    }
}

// Monotonic time moved on by the test: a chunk can wait "8 seconds" before its first read.
std::atomic<u64> sClockOffset{0};
u64 offsetClock()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1000000 + u64(ts.tv_nsec) / 1000 + sClockOffset.load();
}

// A read that waited for its chunk's download votes the window up; a first read of a chunk
// that sat ready for more than 7 s votes it down; each change comes with its line.
TEST_F(S3DownloadTest, PrefetchWindowFollowsTheReads)
{
    const Object object{"w/c.bin", pattern(12 * MiB, 15)};
    put(object);
    auto s3 = makeS3Manager(40 * MiB, 20 * MiB, 20 * MiB, 4);
    ASSERT_EQ(4u, s3->downloadChunkCount());
    Manifest m;
    loadCloudSet(m, user, {object});
    SenderFileManager stream(s3.get(), &mapper, 0);
    ASSERT_TRUE(stream.setManifest(&m).ok());

    qvtest::LogCapture log(w4::LogLevel_DebugInfo, qvtest::LogCapture::Add);
    sClockOffset = 0;
    w4::setClockSourcesForTest(offsetClock, nullptr);
    struct RestoreClock {
        ~RestoreClock() { w4::setClockSourcesForTest(nullptr, nullptr); }
    } restore;

    u8 block[DataStream::BLOCK_SIZE];
    u32 length = 0;
    ASSERT_TRUE(stream.readBlock(0, block, &length, false).ok());
    stream.prefetch(1);
    EXPECT_EQ(2u, stream.prefetchWindow());
    EXPECT_TRUE(log.contains("S3 prefetch window increase: 1->2"));
    // Window 2 from block 1: chunks 20480 and 40960 download now.
    ASSERT_TRUE(qvtest::eventually([&] { return s3->downloadCache()->lruCount() == 3; }));

    sClockOffset += 8000000;
    ASSERT_TRUE(stream.readBlock(20480, block, &length, false).ok());
    stream.prefetch(20481);
    EXPECT_EQ(1u, stream.prefetchWindow());
    EXPECT_TRUE(log.contains("S3 prefetch window decrease: 2->1"));
    EXPECT_EQ(0, std::memcmp(block, object.data.data() + 5 * MiB, sizeof block));
}

// A stream the test lays out itself (in an S3 root that answers nothing, started chunks settle as
// failures and stay visible in the download cache).
using HugeStream = testfiles::ObjectStream;

// Which chunks a prefetch starts: the block's and up to `window` more, never past the
// stream's end, and, near 2^32 blocks, never wrapping round to the first chunks.
TEST(S3DownloadPrefetch, ChunksInTheWindow)
{
    PathSpecification spec;
    spec.type = PathType_S3;
    spec.s3 = storeAt("127.0.0.1:1");
    const SandboxRoot root(spec);
    struct Row {
        const char* name;
        u64 size;
        u32 block;
        u32 window;
        std::set<u32> started;
    };
    constexpr u32 LAST_FIRST = 4294963200u;  // the chunk of block 2^32 - 2
    const std::vector<Row> rows = {
        {"exactly one chunk", 20480ull * 256, 0, 1, {0}},
        {"one block more", 20481ull * 256, 0, 1, {0, 20480}},
        {"window 0 counts as 1", 50000ull * 256, 100, 0, {0, 20480}},
        {"window 3", 200000ull * 256, 20480, 3, {20480, 40960, 61440, 81920}},
        {"cut at the end", 50000ull * 256, 20480, 5, {20480, 40960}},
        {"2^32 - 1 blocks", 4294967295ull * 256, 4294967294u, 3, {LAST_FIRST}},
        {"more blocks than u32", 4294967301ull * 256, 4294967294u, 1, {LAST_FIRST}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto s3 = makeS3Manager(40 * MiB, 20 * MiB, 20 * MiB, 2);
        ASSERT_TRUE(s3->startThreadPool().ok());
        HugeStream stream(&root, row.size);
        s3->prefetch(7, stream, row.block, row.window);
        std::set<u32> started;
        for (u32 first : {0u, 16384u, 20480u, 40960u, 61440u, 81920u, 102400u, LAST_FIRST}) {
            s3::DownloadChunk::Ptr slot;
            if (!s3->downloadCache()->find(7, first, slot).ok() || slot)
                started.insert(first);
        }
        EXPECT_EQ(row.started, started);
        EXPECT_EQ(row.started.size(), s3->downloadCache()->entryCount());
    }
}

// A prefetch starts every chunk of its window that is missing, gaps between cached chunks
// included, and stops at a chunk that failed: nothing behind it is started.
TEST(S3DownloadPrefetch, GapsAreRefilledAndAFailureStops)
{
    PathSpecification spec;
    spec.type = PathType_S3;
    spec.s3 = storeAt("127.0.0.1:1");
    const SandboxRoot root(spec);
    auto s3 = makeS3Manager(40 * MiB, 20 * MiB, 20 * MiB, 2);
    ASSERT_TRUE(s3->startThreadPool().ok());
    s3::DownloadCache& cache = *s3->downloadCache();
    const auto cachedChunks = [&](u64 id) {
        std::set<u32> out;
        for (u32 first = 0; first <= 61440; first += s3::CHUNK_BLOCKS) {
            s3::DownloadChunk::Ptr slot;
            if (cache.find(id, first, slot).ok() && slot)
                out.insert(first);
        }
        return out;
    };

    // The pool holds 4 chunks: the growth bound of a 20 MiB upload share.
    HugeStream skipped(&root, 200000ull * 256, true);
    s3->prefetch(7, skipped, 0, 3);
    ASSERT_EQ(std::set<u32>({0, 20480, 40960, 61440}), cachedChunks(7));
    BlockRangeList acked;
    (void)addBlockRange(acked, 20480, 40959);
    (void)addBlockRange(acked, 61440, 81919);
    cache.cancelAcked(7, acked);
    ASSERT_EQ(std::set<u32>({0, 40960}), cachedChunks(7));
    s3->prefetch(7, skipped, 100, 3);
    EXPECT_EQ(std::set<u32>({0, 20480, 40960, 61440}), cachedChunks(7));
    cache.cancelStream(7);

    HugeStream failing(&root, 200000ull * 256);
    s3->prefetch(8, failing, 0, 1);
    ASSERT_TRUE(qvtest::eventually([&] {
        s3::DownloadChunk::Ptr slot;
        return cache.find(8, 0, slot).code == StreamError_IoError;
    }));
    const size_t entries = cache.entryCount();
    s3->prefetch(8, failing, 0, 3);
    EXPECT_EQ(entries, cache.entryCount()) << "no chunk behind the failed one is started";
}

} // namespace
} // namespace vq

// Uploads into S3 roots: one file's S3 operations (PutObject and the multipart path against
// s3rver; the retry rule, the failure texts and a completion answered NoSuchUpload against a
// scripted store on 127.0.0.1), and whole uploads written block by block through the S3
// manager: objects that arrive whole, the parts and entity tag against Python's hashlib, the
// chunk budget, cancelling, and failures with and without skip-failed-files.
#include <gtest/gtest.h>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "arch/alarm.h"
#include "server/cloud/clientcache.h"
#include "server/cloud/cloudcache.h"
#include "server/cloud/cloudoptions.h"
#include "server/cloud/s3client.h"
#include "server/cloud/s3manager.h"
#include "server/cloud/uploadfile.h"
#include "server/cloud/uploadtransfer.h"
#include "tests/support/logcapture.h"
#include "tests/support/s3rver.h"
#include "tests/support/scriptedstore.h"
#include "tests/support/testsupport.h"

namespace {

// The cloud cache's set-up registers the client purge on the process's alarm manager.
const bool kAlarmsRunning = w4::AlarmManager::initialize();

using namespace vq;
using namespace vq::s3;

constexpr u64 MiB = 1048576;
const std::string BUCKET = "qvtest";

char patternByte(u64 p) { return char((p * 131 + p / 251 + 7) & 0xFF); }

std::string pattern(u64 n, u64 from = 0)
{
    std::string s(n, '\0');
    for (u64 i = 0; i < n; ++i)
        s[i] = patternByte(from + i);
    return s;
}

using qvtest::ScriptedStore;

// The sleeps the retry loop asked for, instead of sleeping.
std::mutex gSleepMutex;
std::vector<u32> gSleeps;
void recordSleep(u32 ms)
{
    std::lock_guard<std::mutex> lock(gSleepMutex);
    gSleeps.push_back(ms);
}
std::vector<u32> takeSleeps()
{
    std::lock_guard<std::mutex> lock(gSleepMutex);
    return std::exchange(gSleeps, {});
}

// Sets max-cloud-retry and records the sleeps for one test.
class RetryScope {
public:
    explicit RetryScope(u32 retries) : mSaved(CloudOptions::retryCount.load())
    {
        CloudOptions::retryCount = retries;
        UploadFile::setRetrySleepForTest(&recordSleep);
        (void)takeSleeps();
    }
    ~RetryScope()
    {
        CloudOptions::retryCount = mSaved;
        UploadFile::setRetrySleepForTest(nullptr);
    }

private:
    u32 mSaved;
};

// An S3 root on an endpoint, and files inside it.
struct Bucket {
    explicit Bucket(const std::string& endpoint, const std::string& name = BUCKET)
    {
        PathSpecification spec;
        spec.type = PathType_S3;
        spec.s3.scheme = "http";
        spec.s3.bucketName = name;
        spec.s3.endpointOverride = endpoint;
        spec.s3.useVirtualAdressing = false;
        spec.s3.accessKeyId = "S3RVER";
        spec.s3.secretKey = "S3RVER";
        root = SandboxRoot(spec);
        (void)PathResolution::resolveRoot("s3", root);
    }
    ResolvedPath entry(const std::string& path) const
    {
        ResolvedPath p{boost::filesystem::path("s3:" + path)};
        p.resolved = path;
        p.root = &root;
        return p;
    }
    ClientHandle client() const { return ClientCache::get(root.spec.s3); }

    SandboxRoot root;
};

// Chunks of a memory cache filled with `data`, held for one operation.
struct FilledChunks {
    FilledChunks(CloudCache& c, const std::string& data) : cache(c)
    {
        for (u64 at = 0; at < data.size(); at += CHUNK_SIZE) {
            u64 index = 0;
            EXPECT_TRUE(cache.allocate(&index).ok());
            const u64 n = std::min<u64>(CHUNK_SIZE, data.size() - at);
            EXPECT_TRUE(cache.write(index, 0, u32(n), data.data() + at).ok());
            indices.push_back(index);
        }
    }
    ~FilledChunks()
    {
        w4::MutexLock lock(cache.mutex());
        for (u64 index : indices)
            cache.release(index);
    }
    CloudCache& cache;
    std::vector<u64> indices;
};

UploadFile::Ptr makeFile(const Bucket& bucket, const std::string& path, u64 size,
                         CloudCache& cache, RequestProcessor& processor)
{
    return UploadFile::Ptr(new UploadFile(bucket.entry(path), 1, User::Ptr(), size, &cache,
                                          &processor, bucket.client()));
}

class UploadAgainstS3rver : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<qvtest::S3rver>(dir.path(), BUCKET);
        ASSERT_TRUE(server->ok()) << qvtest::readFile(server->logPath());
        printLog = std::make_unique<qvtest::PrintFileOnFailure>(server->logPath());
        bucket = std::make_unique<Bucket>(server->endpoint());
    }

    std::string get(const std::string& key)
    {
        const auto got = bucket->client()->getObject({BUCKET, key, std::nullopt, {}});
        EXPECT_TRUE(got.isSuccess()) << key << ": " << awsErrorText(got.error());
        return got.result().body;
    }

    qvtest::TempDir dir;
    std::unique_ptr<qvtest::S3rver> server;
    std::unique_ptr<qvtest::PrintFileOnFailure> printLog;
    std::unique_ptr<Bucket> bucket;
    CloudCache cache{8 * CHUNK_SIZE, 8};
    RequestProcessor processor;
};

// ---- one file's operations ----------------------------------------------------------------

TEST_F(UploadAgainstS3rver, SinglePartFileGoesUpWithOnePut)
{
    qvtest::LogCapture log(w4::LogLevel_DebugInfo, qvtest::LogCapture::Add);
    // The largest single-part file: exactly one chunk. The key is the object key listings use:
    // no leading '/', a backslash kept as the name character it is here.
    for (const u64 size : {u64(1), 3 * MiB + 17, CHUNK_SIZE}) {
        SCOPED_TRACE(size);
        const std::string data = pattern(size);
        UploadFile::Ptr file = makeFile(*bucket, "/dir/a\\b.bin", size, cache, processor);
        EXPECT_EQ(1u, file->partCount());
        EXPECT_EQ("dir/a\\b.bin", file->key());
        FilledChunks chunks(cache, data);
        const StreamStatus st = file->putObject(chunks.indices.data());
        ASSERT_TRUE(st.ok()) << st.text();
        EXPECT_TRUE(get("dir/a\\b.bin") == data);
    }
    EXPECT_EQ(3, log.count("API(PutObject), File(dir/a\\b.bin)"));
}

TEST_F(UploadAgainstS3rver, MultipartFileGoesUpInParts)
{
    // Two parts, the second of one byte; the parts are sent from their chunks, not copied.
    const u64 size = CHUNK_SIZE + 1;
    const std::string data = pattern(size);
    UploadFile::Ptr file = makeFile(*bucket, "/big/file", size, cache, processor);
    ASSERT_EQ(2u, file->partCount());
    EXPECT_EQ(1u, file->partLength(1));
    ASSERT_TRUE(file->createMultipartUpload().ok());
    EXPECT_TRUE(file->started());
    EXPECT_FALSE(file->uploadId().empty());
    {
        FilledChunks part1(cache, data.substr(CHUNK_SIZE));
        ASSERT_TRUE(file->uploadPart(1, 1, part1.indices.data()).ok());
    }
    {
        FilledChunks part0(cache, data.substr(0, CHUNK_SIZE));
        ASSERT_TRUE(file->uploadPart(0, CHUNK_SIZE, part0.indices.data()).ok());
    }
    const StreamStatus done = file->completeMultipartUpload();
    ASSERT_TRUE(done.ok()) << done.text();
    EXPECT_TRUE(get("big/file") == data);
}

// ---- the retry rule and the failure texts, against a scripted store ---------------------------

TEST(UploadRetries, SleepsFollowTheExclusiveOrRule)
{
    const u32 expected[] = {600, 0, 200, 1200, 1400, 800, 1000, 2000, 2200, 1600};
    for (u32 n = 1; n <= 10; ++n)
        EXPECT_EQ(expected[n - 1], UploadFile::retryDelayMs(n)) << n;
}

// Every operation answered a 503 SlowDown makes max-cloud-retry attempts, each followed by
// its sleep and a "Retry" line, and answers code 8 with its own failure text.
TEST(UploadRetries, EveryOperationRetriesThenFailsWithItsText)
{
    ScriptedStore store({ScriptedStore::error(503, "SlowDown", "Reduce your rate")});
    Bucket bucket(store.endpoint(), "bk");
    CloudCache cache(4 * CHUNK_SIZE, 4);
    RequestProcessor processor;
    const std::string tail = "503 - SlowDown: Reduce your rate";

    struct Row {
        const char* label;
        std::function<StreamStatus(UploadFile&, const u64*)> run;
        std::string text;
    };
    const Row rows[] = {
        {"create", [](UploadFile& f, const u64*) { return f.createMultipartUpload(); },
         "Failed to start upload to bucket(bk), API(CreateMultipartUpload), File(k/f):" + tail},
        {"part", [](UploadFile& f, const u64* c) { return f.uploadPart(1, 1, c); },
         "Failed to upload to bucket(bk), API(UploadPart), PartSize(1), PartNumber(2), "
         "UploadID(), File(k/f): " + tail},
        {"complete", [](UploadFile& f, const u64*) { return f.completeMultipartUpload(); },
         "Failed to complete upload to bucket(bk), API(CompleteMultipartUpload), UploadID (), "
         "File(k/f): " + tail},
        {"abort", [](UploadFile& f, const u64*) { return f.abortMultipartUpload(); },
         "Failed to abort upload to bucket(bk), API(AbortMultipartUpload), UploadID (), "
         "File(k/f): " + tail},
        {"put", [](UploadFile& f, const u64* c) { return f.putObject(c); },
         "Failed to upload to bucket(bk), API(PutObject), File(k/f): " + tail},
    };
    for (const u32 retries : {1u, 2u}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.label) + " x" + std::to_string(retries));
            RetryScope scope(retries);
            qvtest::LogCapture log(w4::LogLevel_DebugInfo);
            const size_t before = store.requestLines().size();
            UploadFile::Ptr file = makeFile(bucket, "/k/f", CHUNK_SIZE + 1, cache, processor);
            FilledChunks chunks(cache, pattern(CHUNK_SIZE + 1));
            const StreamStatus st = row.run(*file, chunks.indices.data());
            EXPECT_EQ(u32(StreamError_IoError), st.code);
            EXPECT_EQ(row.text, st.message);
            EXPECT_EQ(retries, store.requestLines().size() - before);
            const std::vector<u32> sleeps = takeSleeps();
            const std::vector<u32> expected =
                retries == 1 ? std::vector<u32>{600} : std::vector<u32>{600, 0};
            EXPECT_EQ(expected, sleeps);
            std::vector<std::string> retryLines;
            for (const std::string& line : log.texts(w4::LogLevel_DebugInfo))
                if (line.find("Retry #") != std::string::npos)
                    retryLines.push_back(line.substr(line.find("Retry #")));
            ASSERT_EQ(retries, retryLines.size());
            for (u32 n = 1; n <= retries; ++n)
                EXPECT_EQ("Retry #" + std::to_string(n) + ": " + row.text, retryLines[n - 1]);
        }
    }
}

TEST(UploadRetries, NoRetriesSendNothing)
{
    ScriptedStore store({ScriptedStore::answer(200)});
    Bucket bucket(store.endpoint(), "bk");
    CloudCache cache(4 * CHUNK_SIZE, 4);
    RequestProcessor processor;
    RetryScope scope(0);
    UploadFile::Ptr file = makeFile(bucket, "/k/f", 10, cache, processor);
    FilledChunks chunks(cache, pattern(10));
    const StreamStatus st = file->putObject(chunks.indices.data());
    EXPECT_EQ(u32(StreamError_IoError), st.code);
    EXPECT_EQ("", st.message);
    EXPECT_EQ("File I/O error", st.text());
    EXPECT_TRUE(store.requestLines().empty());
    EXPECT_TRUE(takeSleeps().empty());
}

// An error without a code or message keeps every separator of the text.
TEST(UploadRetries, EmptyErrorKeepsItsSeparators)
{
    ScriptedStore store({ScriptedStore::answer(500)});
    Bucket bucket(store.endpoint(), "bk");
    CloudCache cache(4 * CHUNK_SIZE, 4);
    RequestProcessor processor;
    RetryScope scope(1);
    UploadFile::Ptr file = makeFile(bucket, "/k/f", 10, cache, processor);
    FilledChunks chunks(cache, pattern(10));
    EXPECT_EQ("Failed to upload to bucket(bk), API(PutObject), File(k/f): 500 - : ",
              file->putObject(chunks.indices.data()).message);
}

// NoSuchUpload answering a completion is a success only when an earlier attempt may have
// completed the upload (no answer, or a 5xx) and the object now has the file's size. Anything
// else is a failure at once: the upload id is gone, so trying again cannot help.
TEST(UploadRetries, CompletionAnsweredNoSuchUpload)
{
    using S = ScriptedStore;
    const u64 size = CHUNK_SIZE + 1;
    const std::string noSuchUpload = S::error(404, "NoSuchUpload", "The upload does not exist");
    const std::string failText =
        "Failed to complete upload to bucket(bk), API(CompleteMultipartUpload), UploadID (), "
        "File(k/f): 404 - NoSuchUpload: The upload does not exist";
    struct Row {
        const char* label;
        std::vector<std::string> steps;
        bool ok;
        size_t requests;  // completions and the HEAD
    };
    const Row rows[] = {
        {"after a 503, object whole", {S::error(503, "SlowDown", "x"), noSuchUpload, S::head(size)},
         true, 3},
        {"after no answer, object whole", {S::drop(), noSuchUpload, S::head(size)}, true, 3},
        {"first attempt", {noSuchUpload, S::head(size)}, false, 1},
        {"after a 400", {S::error(400, "InvalidPart", "x"), noSuchUpload, S::head(size)}, false, 2},
        {"object of another size", {S::drop(), noSuchUpload, S::head(size - 1)}, false, 3},
        {"no object", {S::drop(), noSuchUpload, S::answer(404)}, false, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ScriptedStore store(row.steps);
        Bucket bucket(store.endpoint(), "bk");
        CloudCache cache(4 * CHUNK_SIZE, 4);
        RequestProcessor processor;
        RetryScope scope(4);
        qvtest::LogCapture log(w4::LogLevel_DebugInfo);
        UploadFile::Ptr file = makeFile(bucket, "/k/f", size, cache, processor);
        const StreamStatus st = file->completeMultipartUpload();
        const std::vector<std::string> lines = store.requestLines();
        EXPECT_EQ(row.requests, lines.size());
        if (row.ok) {
            EXPECT_TRUE(st.ok()) << st.text();
            ASSERT_EQ(3u, lines.size());
            EXPECT_EQ(0u, lines[2].rfind("HEAD /bk/k/f ", 0)) << lines[2];
            EXPECT_TRUE(log.contains("API(CompleteMultipartUpload) ignoring NoSuchUpload, "
                                     "UploadID(), File(k/f)"));
        } else {
            EXPECT_EQ(u32(StreamError_IoError), st.code);
            EXPECT_EQ(failText, st.message);
            EXPECT_FALSE(log.contains("ignoring NoSuchUpload"));
        }
    }
}

// ---- whole uploads through the S3 manager ------------------------------------------------------

std::string md5Hex(const std::string& data)
{
    CryptoPP::Weak::MD5 md5;
    std::string digest(CryptoPP::Weak::MD5::DIGESTSIZE, '\0');
    md5.CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                        reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
    return qvtest::hex(reinterpret_cast<const u8*>(digest.data()), digest.size());
}

// The owning file manager, reduced to what an upload asks of it.
class FakeOwner : public UploadOwner {
public:
    explicit FakeOwner(size_t entries, bool skip) : flags(entries, 0), skip(skip) {}
    bool skipFailedFiles() const override { return skip; }
    bool isFileFailed(u64 index) const override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return skip && index < flags.size() && (flags[index] & 0xF8) != 0;
    }
    void markFileFailed(u64 index, u32 mark, const StreamStatus& status) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (index < flags.size())
            flags[index] |= mark;
        failed.try_emplace(index, status);
    }
    u32 flagsOf(u64 index) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return flags[index];
    }
    std::map<u64, StreamStatus> failures() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return failed;
    }

    mutable std::mutex mutex;
    std::vector<u32> flags;
    std::map<u64, StreamStatus> failed;
    bool skip;
};

// A store that keeps what an upload sends: parts answered with the MD5 of their bytes (as S3
// does), the completion's body, and the operations that fail on purpose.
struct FakeS3 {
    ScriptedStore::Responder responder()
    {
        return [this](const ScriptedStore::Request& r, size_t) { return answer(r); };
    }
    std::string answer(const ScriptedStore::Request& r)
    {
        using S = ScriptedStore;
        if (failCreate && r.method == "POST" && r.target.find("?uploads") != std::string::npos) {
            // Refused only once every byte is in: no later write finds the file failed.
            while (!allWritten)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (r.method == "POST" && r.target.find("?uploads") != std::string::npos)
            return failCreate ? S::error(500, "InternalError", "create refused")
                              : S::answer(200, "<InitiateMultipartUploadResult><Bucket>bk</Bucket>"
                                               "<Key>k</Key><UploadId>U1</UploadId>"
                                               "</InitiateMultipartUploadResult>");
        if (r.method == "PUT" && r.target.find("partNumber=") != std::string::npos) {
            const u32 n = u32(std::stoul(r.target.substr(r.target.find("partNumber=") + 11)));
            if (n == failPart)
                return S::error(500, "InternalError", "part refused");
            parts[n] = r.body;
            return S::answer(200, "", "ETag: \"" + md5Hex(r.body) + "\"\r\n");
        }
        if (r.method == "POST" && r.target.find("uploadId=") != std::string::npos) {
            if (failComplete)
                return S::error(500, "InternalError", "completion refused");
            completion = r.body;
            return S::answer(200, "<CompleteMultipartUploadResult><ETag>\"x-1\"</ETag>"
                                  "</CompleteMultipartUploadResult>");
        }
        if (r.method == "DELETE")
            return S::answer(204);
        if (r.method == "PUT") {
            if (r.body.empty() && failEmpty)
                return S::error(500, "InternalError", "empty refused");
            objects[r.target] = r.body;
            return S::answer(200, "", "ETag: \"" + md5Hex(r.body) + "\"\r\n");
        }
        return S::answer(404);
    }

    std::mutex mutex;
    bool failCreate = false;
    bool failEmpty = false;
    bool failComplete = false;
    std::atomic<bool> allWritten{false};
    u32 failPart = 0;
    std::map<u32, std::string> parts;
    std::map<std::string, std::string> objects;
    std::string completion;
};

// One file of a test upload.
struct TestFile {
    std::string path;
    std::string data;
    u64 index;
    ResolvedPath entry;
};

class UploadThroughManager : public ::testing::Test {
protected:
    void start(const std::string& endpoint, u64 perUploadChunks = 40, u32 retries = 2)
    {
        retry = std::make_unique<RetryScope>(retries);
        ASSERT_TRUE(manager.initCloudCache("", 48 * CHUNK_SIZE, 2 * CHUNK_SIZE,
                                           perUploadChunks * CHUNK_SIZE, 4, retries).success);
        ASSERT_TRUE(manager.startThreadPool().ok());
        bucket = std::make_unique<Bucket>(endpoint, endpointBucket);
    }

    TestFile file(const std::string& path, u64 size, u64 index)
    {
        return {path, pattern(size, index * 977), index, bucket->entry(path)};
    }

    std::shared_ptr<UploadTransfer> create(const std::vector<TestFile>& files, UploadOwner* owner,
                                           const std::vector<std::string>& emptyFilePaths = {},
                                           const std::vector<std::string>& emptyDirPaths = {})
    {
        for (const auto& p : emptyFilePaths)
            emptyFiles.push_back(bucket->entry(p));
        for (const auto& p : emptyDirPaths)
            emptyDirs.push_back(bucket->entry(p));
        UploadSource source{User::Ptr(), files.size(), files.size(), &emptyFiles, &emptyDirs};
        std::shared_ptr<UploadTransfer> upload;
        EXPECT_TRUE(manager.createUpload(source, &upload, owner).ok());
        return upload;
    }

    // The file's bytes in 256-byte blocks from `from`, as the receiver hands them over; the
    // first failure ends it.
    StreamStatus write(const std::shared_ptr<UploadTransfer>& upload, const TestFile& f,
                       u64 from = 0, u64 to = ~u64(0))
    {
        to = std::min<u64>(to, f.data.size());
        for (u64 at = from; at < to; at += 256) {
            const u32 n = u32(std::min<u64>(256, to - at));
            StreamStatus st = manager.writeUploadData(
                upload, f.entry, 1000 + f.index, f.data.size(), at, n,
                reinterpret_cast<const u8*>(f.data.data() + at), f.index);
            if (!st.ok())
                return st;
        }
        return StreamStatus();
    }

    static StreamStatus waitEnd(const std::shared_ptr<UploadTransfer>& upload)
    {
        EXPECT_TRUE(qvtest::eventually([&] { return !upload->isOpen(); }))
            << "the upload never ended";
        return upload->finalStatus();
    }

    bool cacheEmpty() { return manager.cloudCache()->used() == 0; }

    std::string endpointBucket = "bk";
    std::unique_ptr<RetryScope> retry;
    S3Manager manager;
    std::unique_ptr<Bucket> bucket;
    std::vector<ResolvedPath> emptyFiles;
    std::vector<ResolvedPath> emptyDirs;
};

TEST_F(UploadThroughManager, FilesAndEmptyEntriesArriveWholeOnS3rver)
{
    qvtest::TempDir dir;
    qvtest::S3rver server(dir.path(), BUCKET);
    ASSERT_TRUE(server.ok()) << qvtest::readFile(server.logPath());
    qvtest::PrintFileOnFailure printLog(server.logPath());
    endpointBucket = BUCKET;
    start(server.endpoint());

    // Three parts, the last one of 2 MiB + 1; a file of exactly one part; an empty file and an
    // empty directory, made as zero-byte objects.
    const std::vector<TestFile> files = {file("/in/big.bin", 12 * MiB + 1, 0),
                                         file("/in/one.bin", CHUNK_SIZE, 1)};
    FakeOwner owner(4, false);
    const std::shared_ptr<UploadTransfer> upload =
        create(files, &owner, {"/in/empty"}, {"/in/dir"});
    EXPECT_EQ(4u, upload->entryCount());
    EXPECT_EQ(2u, upload->fileCount());
    // A block at the file's start sent twice is counted once.
    ASSERT_TRUE(write(upload, files[0], 0, 256).ok());
    for (const TestFile& f : files) {
        const StreamStatus st = write(upload, f);
        ASSERT_TRUE(st.ok()) << st.text();
    }
    const StreamStatus end = waitEnd(upload);
    ASSERT_TRUE(end.ok()) << end.text();
    EXPECT_EQ(0, upload->pendingCount.load());
    EXPECT_EQ(0u, upload->pendingFileCount());
    EXPECT_TRUE(cacheEmpty());

    const ClientHandle client = bucket->client();
    for (const TestFile& f : files) {
        const auto got = client->getObject({BUCKET, f.path.substr(1), std::nullopt, {}});
        ASSERT_TRUE(got.isSuccess()) << f.path << ": " << awsErrorText(got.error());
        EXPECT_EQ(f.data.size(), got.result().body.size()) << f.path;
        EXPECT_TRUE(got.result().body == f.data) << f.path;
    }
    for (const char* key : {"in/empty", "in/dir/"}) {
        const auto head = client->headObject(BUCKET, key);
        ASSERT_TRUE(head.isSuccess()) << key << ": " << awsErrorText(head.error());
        EXPECT_EQ(0u, head.result().contentLength) << key;
    }

    // Later bytes of a finished upload answer its final status; ids follow each other.
    std::shared_ptr<UploadTransfer> next;
    ASSERT_TRUE(manager.createUpload(UploadSource{User::Ptr(), 0, 0, nullptr, nullptr}, &next, &owner).ok());
    EXPECT_EQ(upload->uploadId() + 1, next->uploadId());
    EXPECT_FALSE(next->isOpen()) << "nothing to upload: complete at once";
}

// The parts go up in the layout S3's entity tag assumes: the tag made from the completion's
// part list equals one Python's hashlib computes over the file in 5 MiB parts.
TEST_F(UploadThroughManager, PartsAndEntityTagMatchHashlib)
{
    FakeS3 fake;
    ScriptedStore store(fake.responder());
    start(store.endpoint());
    const TestFile f = file("/k/f", 12 * MiB + 1, 0);
    FakeOwner owner(1, false);
    const std::shared_ptr<UploadTransfer> upload = create({f}, &owner);
    ASSERT_TRUE(write(upload, f).ok());
    ASSERT_TRUE(waitEnd(upload).ok());

    const auto py = qvtest::runPythonOnHexLines(
        "", "d = I['data']; n = 5242880\n"
            "ps = [hashlib.md5(d[i:i + n]).digest() for i in range(0, len(d), n)]\n"
            "out('parts', ','.join(p.hex() for p in ps).encode())\n"
            "out('etag', (hashlib.md5(b''.join(ps)).hexdigest() + '-' + str(len(ps))).encode())\n",
        {{"data", qvtest::hex(reinterpret_cast<const u8*>(f.data.data()), f.data.size())}});
    auto text = [](const std::string& hexText) {
        const std::vector<u8> b = qvtest::unhex(hexText);
        return std::string(b.begin(), b.end());
    };

    // <Part><ETag>"..."</ETag><PartNumber>n</PartNumber></Part>, in order.
    auto field = [](const std::string& part, const std::string& name) {
        const size_t from = part.find("<" + name + ">") + name.size() + 2;
        return part.substr(from, part.find("</" + name + ">") - from);
    };
    std::string partList;
    std::string concatenated;
    u32 number = 0;
    for (size_t at = 0; (at = fake.completion.find("<Part>", at)) != std::string::npos;) {
        const size_t end = fake.completion.find("</Part>", at);
        const std::string part = fake.completion.substr(at, end - at);
        EXPECT_EQ(std::to_string(++number), field(part, "PartNumber")) << "parts in order";
        std::string eTag = field(part, "ETag");
        ASSERT_TRUE(eTag.size() == 34 && eTag.front() == '"' && eTag.back() == '"') << eTag;
        eTag = eTag.substr(1, 32);
        partList += (partList.empty() ? "" : ",") + eTag;
        const std::vector<u8> raw = qvtest::unhex(eTag);
        concatenated.append(raw.begin(), raw.end());
        at = end;
    }
    EXPECT_EQ(3u, number);
    EXPECT_EQ(text(py.at("parts")), partList);
    EXPECT_EQ(text(py.at("etag")), md5Hex(concatenated) + "-" + std::to_string(number));
}

// New parts stop at 4/5 of the per-upload chunk budget, and start again once a part is handed
// over. A cancel aborts the multipart upload and gives every chunk back.
TEST_F(UploadThroughManager, ChunkBudgetAndCancel)
{
    FakeS3 fake;
    ScriptedStore store(fake.responder());
    start(store.endpoint(), 10);  // new parts refused at 8 chunks held
    const TestFile f = file("/k/f", 12 * CHUNK_SIZE, 0);
    FakeOwner owner(1, false);
    const std::shared_ptr<UploadTransfer> upload = create({f}, &owner);
    for (u64 p = 0; p < 8; ++p)
        ASSERT_TRUE(write(upload, f, p * CHUNK_SIZE, p * CHUNK_SIZE + 256).ok()) << p;
    EXPECT_EQ(8u, upload->chunksHeld);
    const StreamStatus full = write(upload, f, 8 * CHUNK_SIZE, 8 * CHUNK_SIZE + 256);
    EXPECT_EQ(u32(StreamError_CacheFull), full.code);
    EXPECT_EQ("Upload cache is full.", full.message);
    EXPECT_EQ(0u, full.fileIndex);
    EXPECT_TRUE(upload->cacheFull);

    // Part 0 complete: handed over, below the budget again.
    ASSERT_TRUE(write(upload, f, 256, CHUNK_SIZE).ok());
    EXPECT_EQ(7u, upload->chunksHeld);
    EXPECT_FALSE(upload->cacheFull);
    ASSERT_TRUE(qvtest::eventually([&] { return store.count("PUT", "partNumber=1") == 1; }));

    upload->finish(StreamStatus(StreamError_Aborted), NO_FILE_INDEX);
    EXPECT_EQ(u32(StreamError_Aborted), waitEnd(upload).code);
    EXPECT_TRUE(qvtest::eventually([&] { return store.count("DELETE", "uploadId=U1") == 1; }));
    EXPECT_EQ(0u, store.count("POST", "uploadId=U1")) << "never completed";
    // The chunks of the parts still being filled go back with the file.
    EXPECT_TRUE(qvtest::eventually([&] { return cacheEmpty(); }));
    const StreamStatus after = write(upload, f, 9 * CHUNK_SIZE, 9 * CHUNK_SIZE + 256);
    EXPECT_EQ(u32(StreamError_Aborted), after.code);
}

// Files begun count once per file, on its first bytes; a file already given up when its first
// bytes come counts as well, since it is settled then like the others.
TEST_F(UploadThroughManager, FilesBegunCountEachFileOnce)
{
    FakeS3 fake;
    ScriptedStore store(fake.responder());
    start(store.endpoint());
    FakeOwner owner(3, true);
    const std::vector<TestFile> files = {file("/k/a", 1000, 0), file("/k/b", 300, 1),
                                         file("/k/c", 500, 2)};
    owner.markFileFailed(2, UploadFailure_S3Step, StreamStatus(StreamError_IoError));
    const std::shared_ptr<UploadTransfer> upload = create(files, &owner);
    ASSERT_NE(nullptr, upload);
    EXPECT_EQ(0u, upload->filesBegun.load());
    const u64 expected[] = {1, 2, 3};
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].path);
        ASSERT_TRUE(write(upload, files[i]).ok());
        EXPECT_EQ(expected[i], upload->filesBegun.load());
    }
    ASSERT_TRUE(write(upload, files[0], 0, 256).ok());  // again: not a new file
    EXPECT_EQ(3u, upload->filesBegun.load());
    EXPECT_TRUE(waitEnd(upload).ok());
    EXPECT_EQ(0u, fake.objects.count("/bk/k/c"));
}

// An S3 failure finishes the whole upload, or with skip-failed-files only gives its file up:
// the file is marked (0x40) and recorded, what exists of it on the store is aborted, and the
// upload still ends. Nothing is left waiting, no chunk is kept.
TEST_F(UploadThroughManager, FailuresFinishOrGiveTheFileUp)
{
    enum Fail { Part, Create, Complete, Empty };
    struct Row {
        const char* label;
        Fail fail;
        bool skip;
        u32 code;           // the upload's end
        u64 endIndex;
        int aborted;        // an AbortMultipartUpload was sent: 1 yes, 0 no, -1 either
        std::string text;   // the end's or the recorded failure's message
    };
    const std::string partText = "Failed to upload to bucket(bk), API(UploadPart), PartSize(5242880), "
                                 "PartNumber(2), UploadID(U1), File(k/big): 500 - InternalError: part refused";
    const std::string createText = "Failed to start upload to bucket(bk), API(CreateMultipartUpload), "
                                   "File(k/big):500 - InternalError: create refused";
    const std::string completeText = "Failed to complete upload to bucket(bk), API(CompleteMultipartUpload), "
                                     "UploadID (U1), File(k/big): 500 - InternalError: completion refused";
    const std::string emptyText = "InternalError: empty refused";
    const Row rows[] = {
        {"part, skip off", Part, false, StreamError_IoError, 0, 1, partText},
        {"part, skip on", Part, true, StreamError_Success, NO_FILE_INDEX, 1, partText},
        {"create, skip off", Create, false, StreamError_IoError, 0, 0, createText},
        {"create, skip on", Create, true, StreamError_Success, NO_FILE_INDEX, 0, createText},
        {"completion, skip off", Complete, false, StreamError_IoError, 0, 1, completeText},
        {"completion, skip on", Complete, true, StreamError_Success, NO_FILE_INDEX, 1, completeText},
        {"empty object, skip off", Empty, false, StreamError_IoError, NO_FILE_INDEX, -1, emptyText},
        {"empty object, skip on", Empty, true, StreamError_Success, NO_FILE_INDEX, 0, emptyText},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        FakeS3 fake;
        fake.failPart = row.fail == Part ? 2 : 0;
        fake.failCreate = row.fail == Create;
        fake.failEmpty = row.fail == Empty;
        fake.failComplete = row.fail == Complete;
        ScriptedStore store(fake.responder());
        S3Manager local;
        ASSERT_TRUE(local.initCloudCache("", 48 * CHUNK_SIZE, 2 * CHUNK_SIZE, 40 * CHUNK_SIZE, 4, 2).success);
        ASSERT_TRUE(local.startThreadPool().ok());
        RetryScope scope(2);
        Bucket b(store.endpoint(), "bk");
        std::vector<TestFile> files = {{"/k/big", pattern(3 * CHUNK_SIZE, 1), 0, b.entry("/k/big")},
                                       {"/k/small", pattern(1000, 2), 1, b.entry("/k/small")}};
        std::vector<ResolvedPath> empties = {b.entry("/k/e1"), b.entry("/k/e2")};
        std::vector<ResolvedPath> noDirs;
        FakeOwner owner(4, row.skip);
        UploadSource source{User::Ptr(), 2, 2, &empties, &noDirs};
        std::shared_ptr<UploadTransfer> upload;
        ASSERT_TRUE(local.createUpload(source, &upload, &owner).ok());
        for (const TestFile& f : files) {
            for (u64 at = 0; at < f.data.size(); at += 256) {
                const u32 n = u32(std::min<u64>(256, f.data.size() - at));
                if (!local.writeUploadData(upload, f.entry, 1000 + f.index, f.data.size(), at, n,
                                           reinterpret_cast<const u8*>(f.data.data() + at), f.index)
                         .ok())
                    break;  // the upload is over: every later write answers its end
            }
        }
        fake.allWritten = true;
        if (!qvtest::eventually([&] { return !upload->isOpen(); }, 20)) {
            ADD_FAILURE() << "never ended";
            upload->finish(StreamStatus(StreamError_Aborted), NO_FILE_INDEX);
            continue;
        }
        const StreamStatus end = upload->finalStatus();
        EXPECT_EQ(row.code, end.code) << end.text();
        EXPECT_EQ(row.endIndex, end.fileIndex);
        if (row.skip) {
            const auto failures = owner.failures();
            ASSERT_EQ(1u, failures.size());
            const u64 index = row.fail == Empty ? NO_FILE_INDEX : 0;
            ASSERT_EQ(1u, failures.count(index));
            EXPECT_EQ(row.text, failures.at(index).message);
            if (row.fail != Empty) {
                EXPECT_EQ(0x40u, owner.flagsOf(0));
            }
            // The other file still arrived.
            EXPECT_EQ(1u, fake.objects.count("/bk/k/small"));
        } else {
            EXPECT_EQ(row.text, end.message);
        }
        if (row.aborted == 1) {
            EXPECT_TRUE(qvtest::eventually([&] { return store.count("DELETE", "uploadId=U1") == 1; }));
        } else if (row.aborted == 0) {
            EXPECT_EQ(0u, store.count("DELETE", ""));
        }
        EXPECT_TRUE(qvtest::eventually([&] { return local.cloudCache()->used() == 0; }));
    }
}


// A file given up while its CreateMultipartUpload is on its way finds the parked abort dropped:
// the upload it made is aborted at once rather than left on the store.
TEST_F(UploadThroughManager, CreationAfterGivingUpAbortsWhatItMade)
{
    FakeS3 fake;
    ScriptedStore store(fake.responder());
    start(store.endpoint());
    UploadFile::Ptr f = makeFile(*bucket, "/k/f", CHUNK_SIZE + 1, *manager.cloudCache(),
                                 manager.requestProcessor());
    f->abortGate = RequestGate::create(2);
    f->partsGate = RequestGate::create(1);
    f->completeGate = RequestGate::create(2);
    f->abandonMultipart();
    ASSERT_TRUE(f->createMultipartUpload().ok());
    EXPECT_EQ(1u, store.count("POST", "?uploads"));
    EXPECT_EQ(1u, store.count("DELETE", "uploadId=U1"));
}

} // namespace

// Uploads into S3 roots: one file's S3 operations (PutObject and the multipart path against
// s3rver; the retry rule, the failure texts and a completion answered NoSuchUpload against a
// scripted store on 127.0.0.1).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "server/cloud/clientcache.h"
#include "server/cloud/cloudcache.h"
#include "server/cloud/cloudoptions.h"
#include "server/cloud/s3client.h"
#include "server/cloud/uploadfile.h"
#include "tests/support/logcapture.h"
#include "tests/support/s3rver.h"
#include "tests/support/testsupport.h"

namespace {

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

// A store that answers each request with the next step of its script (the last one again
// once they run out): a whole HTTP answer, or nothing (the connection is closed unanswered).
// One request per connection; the request lines are kept.
class ScriptedStore {
public:
    explicit ScriptedStore(std::vector<std::string> steps) : mSteps(std::move(steps))
    {
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(mFd, 16) == 0 &&
            getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            mPort = ntohs(a.sin_port);
        mThread = std::thread([this] { run(); });
    }
    ~ScriptedStore()
    {
        mStop = true;
        mThread.join();
        close(mFd);
    }
    ScriptedStore(const ScriptedStore&) = delete;
    ScriptedStore& operator=(const ScriptedStore&) = delete;

    static std::string answer(int status, const std::string& body = "")
    {
        return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: " +
               std::to_string(body.size()) +
               "\r\nContent-Type: application/xml\r\nConnection: close\r\n\r\n" + body;
    }
    static std::string error(int status, const std::string& code, const std::string& message)
    {
        return answer(status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
                                  "</Code><Message>" + message + "</Message></Error>");
    }
    // A HEAD answer: the length of an object that is not sent.
    static std::string head(u64 length)
    {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
               "\r\nETag: \"e\"\r\nConnection: close\r\n\r\n";
    }
    static std::string drop() { return ""; }

    std::string endpoint() const { return "127.0.0.1:" + std::to_string(mPort); }
    std::vector<std::string> requestLines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

private:
    void run()
    {
        while (!mStop) {
            pollfd p{mFd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int c = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            serve(c);
            close(c);
        }
    }

    void serve(int c)
    {
        std::string in;
        char buf[65536];
        size_t headEnd;
        while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            in.append(buf, size_t(n));
        }
        size_t length = 0;
        const std::string headText = in.substr(0, headEnd);
        for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"})
            if (const size_t at = headText.find(name); at != std::string::npos)
                length = std::stoul(headText.substr(at + std::strlen(name)));
        while (in.size() < headEnd + 4 + length) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            in.append(buf, size_t(n));
        }
        std::string out;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            out = mSteps[std::min(mLines.size(), mSteps.size() - 1)];
            mLines.push_back(headText.substr(0, headText.find("\r\n")));
        }
        size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t n = send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += size_t(n);
        }
    }

    std::vector<std::string> mSteps;
    int mFd = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
    std::thread mThread;
};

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

} // namespace

// The receiving file manager writing into an S3 root: a local tree read by the sender's stream
// arrives whole on s3rver; the recording proxy in front of it shows a cancel aborting the
// multipart upload, part failures finishing the set or, with skip-failed-files, only marking
// their file, and a completion whose answer was lost settling only once the object is seen.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "arch/alarm.h"
#include "server/cloud/cloudoptions.h"
#include "server/cloud/s3client.h"
#include "server/cloud/s3manager.h"
#include "server/cloud/uploadfile.h"
#include "server/cloud/uploadtransfer.h"
#include "server/files/filemanager.h"
#include "server/files/filemapper.h"
#include "server/manifests/manifest.h"
#include "server/receiver/pathlocks.h"
#include "server/users/user.h"
#include "support/s3proxy.h"
#include "support/s3rver.h"
#include "support/testsupport.h"
#include "tests/files/receivertest.h"

namespace vq {
namespace {

// The cloud cache's set-up registers the client purge on the process's alarm manager.
const bool kAlarmsRunning = w4::AlarmManager::initialize();

const std::string kId = "0123456789abcdef20000000000000b3";
const std::string kBucket = "qvup";
constexpr u64 kMiB = 1048576;

using qvtest::randomBytes;

void noSleep(u32) {}

struct SourceFile {
    std::string name;
    std::string data;
};

class S3UploadTest : public testfiles::ReceiverTest {
protected:
    void SetUp() override
    {
        ReceiverTest::SetUp();
        if (HasFatalFailure())
            return;
        server = std::make_unique<qvtest::S3rver>(tmp.path(), kBucket);
        ASSERT_TRUE(server->ok()) << qvtest::readFile(server->logPath());
        printLog = std::make_unique<qvtest::PrintFileOnFailure>(server->logPath());
        ASSERT_TRUE(s3.initCloudCache("", 64 * s3::CHUNK_SIZE, 2 * s3::CHUNK_SIZE, 40 * s3::CHUNK_SIZE, 4, 2).success);
        // Retries go on without their sleeps.
        s3::UploadFile::setRetrySleepForTest(&noSleep);
    }
    void TearDown() override
    {
        s3::UploadFile::setRetrySleepForTest(nullptr);
        ReceiverTest::TearDown();
    }

    S3Settings settingsFor(const std::string& endpoint) const
    {
        S3Settings s;
        s.scheme = "http";
        s.bucketName = kBucket;
        s.endpointOverride = endpoint;
        s.useVirtualAdressing = false;
        s.accessKeyId = "S3RVER";
        s.secretKey = "S3RVER";
        return s;
    }

    // The receiving user: one S3 root over the whole bucket at `endpoint`.
    User::Ptr s3User(const std::string& endpoint)
    {
        // The sender's reads leave the thread impersonating; a logon needs it back.
        (void)revertThreadImpersonation();
        User::Ptr u = User::makeProcessUser(RootPath());
        PathSpecification spec;
        spec.type = PathType_S3;
        spec.s3 = settingsFor(endpoint);
        u->getRoots().emplace("", SandboxRoot(spec));
        EXPECT_TRUE(u->authenticate(""));
        return u;
    }

    // The read and write manifests of one set: the files in order, then the empty entries.
    void makeManifests(const std::vector<SourceFile>& files, const std::vector<std::string>& empties,
                       const std::vector<std::string>& dirs, u32 flags, const User::Ptr& receiving)
    {
        ManifestSet set;
        set.type = 0;
        u64 index = 0;
        for (const SourceFile& f : files) {
            qvtest::writeFile(src + "/" + f.name, f.data);
            set.sources.push_back(src + "/" + f.name);
            set.destinations.push_back(f.name);
            set.sizes.push_back(f.data.size());
            set.times.push_back(1000 + index);
            set.flags.push_back(0);
            set.indexes.push_back(index++);
            set.size += f.data.size();
        }
        for (const std::string& e : empties) {
            set.emptyFiles.push_back(e);
            set.emptyFileTimes.push_back(1000 + index);
            set.flags.push_back(0);
            set.indexes.push_back(index++);
        }
        for (const std::string& d : dirs) {
            set.emptyDirs.push_back(d);
            set.emptyDirTimes.push_back(0);
            set.flags.push_back(0);
            set.indexes.push_back(index++);
        }
        ManifestOptions o;
        o.destinationRoot = "/dst";
        o.transferId = kId;
        o.flags = flags;
        o.overwriteMode = 3;
        o.creationTime = 1700000000000000;
        const ManifestPair pair = writeSetManifests(set, o, 0, 1);
        ASSERT_EQ(Manifest::Result_Ok, readManifest.load(pair.read, user)) << readManifest.error();
        writeManifest.setUser(receiving);
        const Manifest::Result r = writeManifest.parse(pair.write, Manifest::ParseFlags_Sandbox, {},
                                                       {}, nullptr);
        (void)revertThreadImpersonation();
        ASSERT_EQ(Manifest::Result_Ok, r) << writeManifest.error();
        ASSERT_TRUE(writeManifest.hasS3Entries());
    }

    std::string object(const std::string& key, bool* found = nullptr)
    {
        const s3::ClientHandle client = s3::ClientCache::get(settingsFor(server->endpoint()));
        const auto got = client->getObject({kBucket, key, std::nullopt, {}});
        if (found)
            *found = got.isSuccess();
        return got.isSuccess() ? got.result().body : std::string();
    }

    std::unique_ptr<qvtest::S3rver> server;
    std::unique_ptr<qvtest::PrintFileOnFailure> printLog;
    S3Manager s3;
    Manifest readManifest;
    Manifest writeManifest;
    FileLockTable locks;
};

const FileMapper::ErrorKey kSource(NetAddress(), 7);

// 12 MiB + 1 bytes: three parts, the last of 2 MiB + 1; the small file starts inside the big
// one's last block, so one block goes to two objects.
std::vector<SourceFile> twoFiles()
{
    return {{"big.bin", randomBytes(12 * kMiB + 1, 1)}, {"small.txt", randomBytes(1000, 2)}};
}

TEST_F(S3UploadTest, LocalTreeArrivesWholeInTheBucket)
{
    const std::vector<SourceFile> files = twoFiles();
    makeManifests(files, {"empty"}, {"dir"}, 0, s3User(server->endpoint()));
    FileMapper mapper(false, 16);
    SenderFileManager sender(nullptr, &mapper, 0);
    ASSERT_TRUE(sender.setManifest(&readManifest).ok());
    ReceiverFileManager receiver(&s3, &locks, nullptr, kSource, nullptr);
    ASSERT_TRUE(receiver.setManifest(&writeManifest).ok());
    ASSERT_TRUE(receiver.upload());
    EXPECT_FALSE(receiver.hasWriterInstance()) << "nothing local to write";
    EXPECT_EQ(4u, receiver.upload()->entryCount());
    // With no writer instance, only the upload's two flags hold the sender back.
    EXPECT_TRUE(receiver.canAcceptData());
    for (std::atomic<bool>* flag : {&receiver.upload()->cacheFull, &receiver.upload()->allocationFailed}) {
        *flag = true;
        EXPECT_FALSE(receiver.canAcceptData());
        *flag = false;
    }

    const StreamStatus copied = copyBlocks(sender, receiver, 0, ~u64(0));
    ASSERT_TRUE(copied.ok()) << receiver.errorText(copied);
    releaseWhenComplete(receiver);
    const StreamStatus done = receiver.finish();
    ASSERT_TRUE(done.ok()) << receiver.errorText(done);
    EXPECT_TRUE(receiver.failedFiles().empty());

    for (const SourceFile& f : files) {
        const std::string got = object("dst/" + f.name);
        EXPECT_EQ(f.data.size(), got.size()) << f.name;
        EXPECT_TRUE(got == f.data) << f.name;
    }
    bool found = false;
    EXPECT_EQ("", object("dst/empty", &found));
    EXPECT_TRUE(found);
    (void)object("dst/dir/", &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(0u, s3.cloudCache()->used()) << "every chunk back";
}

// Once the upload has failed on one file, a write to any other file answers that failure with
// the index of the file that failed, not its own.
TEST_F(S3UploadTest, LaterWritesAnswerTheFailureOfTheFileThatFailed)
{
    const std::vector<SourceFile> files = twoFiles();
    makeManifests(files, {}, {}, 0, s3User(server->endpoint()));
    FileMapper mapper(false, 16);
    SenderFileManager sender(nullptr, &mapper, 0);
    ASSERT_TRUE(sender.setManifest(&readManifest).ok());
    ReceiverFileManager receiver(&s3, &locks, nullptr, kSource, nullptr);
    ASSERT_TRUE(receiver.setManifest(&writeManifest).ok());
    receiver.upload()->finish(StreamStatus(StreamError_IoError, "part 2 refused", 0), 0);

    // The last block lies wholly in the small file, index 1.
    const u64 last = (12 * kMiB + 1 + 1000 - 1) / DataStream::BLOCK_SIZE;
    const StreamStatus status = copyBlocks(sender, receiver, last, last + 1);
    EXPECT_EQ(u32(StreamError_IoError), status.code);
    EXPECT_EQ("part 2 refused", status.message);
    EXPECT_EQ(0u, status.fileIndex);
    receiver.cancel();
    releaseWhenComplete(receiver);
    (void)receiver.finish();
}

// A cancel mid-upload finishes it with code 2, aborts the multipart upload on the store (the
// proxy answers the abort: s3rver refuses it) and takes the upload out of the registry.
TEST_F(S3UploadTest, CancelAbortsTheMultipartUpload)
{
    qvtest::S3Proxy proxy(tmp.path(), server->endpoint(),
                          R"({"rules": [{"method": "DELETE", "query": {"uploadId": "."},
                                         "answer": {"status": 204}}]})");
    ASSERT_TRUE(proxy.ok()) << qvtest::readFile(proxy.outputPath());
    const std::vector<SourceFile> files = twoFiles();
    makeManifests(files, {}, {}, 0, s3User(proxy.endpoint()));
    FileMapper mapper(false, 16);
    SenderFileManager sender(nullptr, &mapper, 0);
    ASSERT_TRUE(sender.setManifest(&readManifest).ok());
    ReceiverFileManager receiver(&s3, &locks, nullptr, kSource, nullptr);
    ASSERT_TRUE(receiver.setManifest(&writeManifest).ok());
    s3.uploadRegistry()->retain(receiver.upload());

    // Part 1 complete and uploaded, part 2 half written.
    const u64 blocks = (s3::CHUNK_SIZE + s3::CHUNK_SIZE / 2) / DataStream::BLOCK_SIZE;
    ASSERT_TRUE(copyBlocks(sender, receiver, 0, blocks).ok());
    auto count = [&](const std::string& method, const std::string& part) {
        size_t n = 0;
        for (const auto& r : proxy.requests())
            n += r.method == method && r.target.find(part) != std::string::npos;
        return n;
    };
    ASSERT_TRUE(qvtest::eventually([&] { return count("PUT", "partNumber=1") == 1; }));
    receiver.cancel();
    EXPECT_TRUE(qvtest::eventually([&] { return count("DELETE", "uploadId=") == 1; }));
    EXPECT_EQ(0u, count("POST", "uploadId=")) << "never completed";
    releaseWhenComplete(receiver);
    EXPECT_EQ(u32(StreamError_Aborted), receiver.finish().code);
    std::shared_ptr<s3::UploadTransfer> found;
    EXPECT_FALSE(s3.findUpload(receiver.upload()->uploadId(), &found));
    EXPECT_TRUE(qvtest::eventually([&] { return s3.cloudCache()->used() == 0; }));
}

// A part the store refuses: without skip-failed-files the set fails with the part's text and
// the file's index; with it, the file is marked and recorded, its multipart upload aborted, and
// the other file still arrives.
TEST_F(S3UploadTest, RefusedPartFailsTheSetOrOnlyItsFile)
{
    for (const bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "skip on" : "skip off");
        qvtest::TempDir logDir;
        qvtest::S3Proxy proxy(logDir.path(), server->endpoint(),
                              R"({"rules": [
                                  {"method": "PUT", "query": {"partNumber": "^2$"},
                                   "answer": {"status": 500, "body": "<Error><Code>InternalError</Code><Message>no</Message></Error>"}},
                                  {"method": "DELETE", "query": {"uploadId": "."}, "answer": {"status": 204}}]})");
        ASSERT_TRUE(proxy.ok()) << qvtest::readFile(proxy.outputPath());
        const std::vector<SourceFile> files = twoFiles();
        Manifest freshRead;
        Manifest freshWrite;
        std::swap(readManifest, freshRead);
        std::swap(writeManifest, freshWrite);
        makeManifests(files, {}, {}, skip ? u32(Manifest::ManifestFlags_SkipFailedFiles) : 0u,
                      s3User(proxy.endpoint()));
        FileMapper mapper(false, 16);
        SenderFileManager sender(nullptr, &mapper, 0);
        ASSERT_TRUE(sender.setManifest(&readManifest).ok());
        ReceiverFileManager receiver(&s3, &locks, nullptr, kSource, nullptr);
        ASSERT_TRUE(receiver.setManifest(&writeManifest).ok());

        const StreamStatus copied = copyBlocks(sender, receiver, 0, ~u64(0));
        releaseWhenComplete(receiver);
        const StreamStatus done = receiver.finish();
        const std::string text = "Failed to upload to bucket(qvup), API(UploadPart), PartSize(5242880), "
                                 "PartNumber(2), UploadID(";
        if (!skip) {
            // The failure reaches the set either through a later write or at its end.
            const StreamStatus& failure = copied.ok() ? done : copied;
            EXPECT_EQ(u32(StreamError_IoError), failure.code);
            EXPECT_EQ(0u, failure.message.find(text)) << failure.message;
            EXPECT_EQ(0u, failure.fileIndex);
            EXPECT_EQ(u32(StreamError_IoError), done.code);
        } else {
            ASSERT_TRUE(copied.ok()) << receiver.errorText(copied);
            ASSERT_TRUE(done.ok()) << receiver.errorText(done);
            const FailedFileTable failed = receiver.failedFiles();
            ASSERT_EQ(1u, failed.size());
            ASSERT_EQ(1u, failed.count(0));
            EXPECT_EQ(0u, failed.at(0).message.find(text)) << failed.at(0).message;
            EXPECT_EQ(0x40u, receiver.fileFlagWord(0) & 0xF8);
            EXPECT_TRUE(receiver.isFileFailed(0));
            EXPECT_TRUE(object("dst/small.txt") == files[1].data);
        }
        size_t aborts = 0;
        for (const auto& r : proxy.requests())
            aborts += r.method == "DELETE";
        EXPECT_TRUE(qvtest::eventually([&] {
            size_t n = 0;
            for (const auto& r : proxy.requests())
                n += r.method == "DELETE";
            return n == 1;
        })) << aborts;
        EXPECT_TRUE(qvtest::eventually([&] { return s3.cloudCache()->used() == 0; }));
    }
}

// The first completion is lost on its way back (the connection drops; twice, since curl sends a
// request once more when a reused connection closes unanswered), the next one finds the upload
// gone. The file counts as uploaded only when the object is there with its size.
TEST_F(S3UploadTest, LostCompletionSettlesOnTheObjectItself)
{
    s3::CloudOptions::retryCount = 4;
    for (const bool objectThere : {true, false}) {
        SCOPED_TRACE(objectThere ? "object there" : "no object");
        qvtest::TempDir logDir;
        qvtest::S3Proxy proxy(logDir.path(), server->endpoint(),
                              R"({"rules": [
                                  {"method": "POST", "query": {"uploadId": "."}, "times": 2, "drop": true},
                                  {"method": "POST", "query": {"uploadId": "."},
                                   "answer": {"status": 404, "body": "<Error><Code>NoSuchUpload</Code><Message>gone</Message></Error>"}}]})");
        ASSERT_TRUE(proxy.ok()) << qvtest::readFile(proxy.outputPath());
        const std::vector<SourceFile> files = {{"big.bin", randomBytes(s3::CHUNK_SIZE + 1, 3)}};
        Manifest freshRead;
        Manifest freshWrite;
        std::swap(readManifest, freshRead);
        std::swap(writeManifest, freshWrite);
        makeManifests(files, {}, {}, 0, s3User(proxy.endpoint()));
        // What the lost completion would have left: the object, whole.
        const s3::ClientHandle direct = s3::ClientCache::get(settingsFor(server->endpoint()));
        if (objectThere) {
            std::istringstream body(files[0].data);
            ASSERT_TRUE(direct->putObject({kBucket, "dst/big.bin", {&body, files[0].data.size()}, ""})
                            .isSuccess());
        } else {
            (void)direct->deleteObject(kBucket, "dst/big.bin");
        }
        FileMapper mapper(false, 16);
        SenderFileManager sender(nullptr, &mapper, 0);
        ASSERT_TRUE(sender.setManifest(&readManifest).ok());
        ReceiverFileManager receiver(&s3, &locks, nullptr, kSource, nullptr);
        ASSERT_TRUE(receiver.setManifest(&writeManifest).ok());
        ASSERT_TRUE(copyBlocks(sender, receiver, 0, ~u64(0)).ok());
        releaseWhenComplete(receiver);
        const StreamStatus done = receiver.finish();
        size_t heads = 0;
        for (const auto& r : proxy.requests())
            heads += r.method == "HEAD";
        EXPECT_EQ(1u, heads);
        if (objectThere) {
            EXPECT_TRUE(done.ok()) << receiver.errorText(done);
        } else {
            EXPECT_EQ(u32(StreamError_IoError), done.code);
            EXPECT_NE(std::string::npos, done.message.find("API(CompleteMultipartUpload)"));
            EXPECT_NE(std::string::npos, done.message.find("404 - NoSuchUpload: gone"));
        }
    }
}

} // namespace
} // namespace vq

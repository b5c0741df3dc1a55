// The cloud cache's set-up (option checks, page file, purge alarm), the registry of parked
// uploads, and the reclaim step that frees room in a full pool, with a clock the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "arch/alarm.h"
#include "arch/clock.h"
#include "server/cloud/cloudcache.h"
#include "server/cloud/cloudoptions.h"
#include "server/cloud/downloadcache.h"
#include "server/cloud/s3manager.h"
#include "server/cloud/uploadregistry.h"
#include "server/cloud/uploadtransfer.h"
#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

using vq::Response;
using vq::S3Manager;
using vq::StreamStatus;
using namespace vq::s3;

// Initialised at namespace scope so that alarms are running before the first test, because a
// successful initCloudCache registers the purge alarm. The value itself is not read.
const bool kAlarmsRunning = w4::AlarmManager::initialize();

constexpr u64 MiB = 1024 * 1024;

// The clock source is a plain function without state, so the time it returns lives here. It counts
// microseconds: 7000000 is 7 s.
std::atomic<u64> sNow{1};
u64 testClock() { return sNow.load(); }

// An open upload of one cloud entry, as a paused transfer parks it. Upload ids grow per process.
std::shared_ptr<UploadTransfer> makeUpload() {
    // The null pointers are enough here, as these tests look only at an upload's id, its open
    // state and its final status.
    return std::make_shared<UploadTransfer>(nullptr, 1, 0, 0, nullptr);
}

TEST(CloudSetup, OptionChecks) {
    struct Row {
        u64 max, perDownload, perUpload;
        u32 connections;
        const char* message;  // nullptr: accepted
    };
    // Most refused rows differ from an accepted one in a single value, which ties each message to
    // its check. The minimum is 20 MiB for the cache and 10 MiB for each limit; a limit may equal
    // the cache size, as in the last row, but 31 MiB of 30 MiB is too much.
    const Row rows[] = {
        {20 * MiB, 10 * MiB, 10 * MiB, 1, nullptr},
        {20 * MiB, 10 * MiB, 10 * MiB, 0, "Cloud connections must be at least 1."},
        {20 * MiB - 1, 10 * MiB, 10 * MiB, 1, "Max file cache size must be at least 20971520 bytes."},
        {20 * MiB, 10 * MiB - 1, 10 * MiB, 1,
         "Max per-download prefetch cache size must be at least 10485760 bytes."},
        {20 * MiB, 10 * MiB, 10 * MiB - 1, 1,
         "Max per-upload cache size must be at least 10485760 bytes."},
        {30 * MiB, 31 * MiB, 10 * MiB, 1,
         "Max file cache size must be larger than the max upload and max download cache sizes."},
        {30 * MiB, 10 * MiB, 31 * MiB, 1,
         "Max file cache size must be larger than the max upload and max download cache sizes."},
        {30 * MiB, 30 * MiB, 30 * MiB, 1, nullptr},
    };
    for (const Row& row : rows) {
        // A new manager for each row, so that the caches and alarm of an accepted row cannot hide
        // what a refused one leaves behind.
        S3Manager s3;
        const Response r = s3.initCloudCache("", row.max, row.perDownload, row.perUpload,
                                             row.connections, 2);
        if (!row.message) {
            EXPECT_TRUE(r.success) << r.message;
            EXPECT_NE(s3.cloudCache(), nullptr);
            EXPECT_NE(s3.downloadCache(), nullptr);
            EXPECT_NE(s3.uploadRegistry(), nullptr);
            continue;
        }
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, row.message);
        EXPECT_EQ(r.code, u32(vq::ErrorType_OperationFailed));
        // The options are refused as a whole: neither a cache nor an alarm may exist afterwards.
        EXPECT_EQ(s3.cloudCache(), nullptr) << row.message;
        EXPECT_EQ(s3.purgeAlarmId(), w4::INVALID_ALARM_ID) << row.message;
    }
}

TEST(CloudSetup, SizesRoundDownToChunksAndThePurgeIsRegisteredOnce) {
    qvtest::LogCapture log(w4::LogLevel_DebugInfo, qvtest::LogCapture::Add);
    S3Manager s3;
    // In chunks of 5 MiB, 23 MiB gives 4, and both 11 and 12 MiB give 2. The log line shows the
    // rounded sizes, 20971520 and 10485760 bytes, not the ones passed in.
    ASSERT_TRUE(s3.initCloudCache("", 23 * MiB, 11 * MiB, 12 * MiB, 3, 4).success);
    EXPECT_EQ(s3.cloudCache()->chunkCount(), 4u);
    EXPECT_EQ(s3.downloadChunkCount(), 2u);
    // These two options are static and not part of the manager, so the last successful set-up in
    // the process decides them.
    EXPECT_EQ(CloudOptions::perUploadChunkCount.load(), 2u);
    EXPECT_EQ(CloudOptions::retryCount.load(), 4u);
    EXPECT_EQ(s3.connectionCount(), 3u);
    EXPECT_TRUE(log.contains("Cloud cache created with max size of 20971520 bytes; 10485760 bytes "
                             "/ download; 10485760 bytes / upload; 3 threads"))
        << log.text();
    const u32 alarm = s3.purgeAlarmId();
    EXPECT_NE(alarm, w4::INVALID_ALARM_ID);
    // A second set-up replaces the caches and keeps the one purge.
    CloudCache* first = s3.cloudCache();
    ASSERT_TRUE(s3.initCloudCache("", 40 * MiB, 10 * MiB, 10 * MiB, 1, 1).success);
    EXPECT_NE(s3.cloudCache(), first);
    EXPECT_EQ(s3.cloudCache()->chunkCount(), 8u);
    EXPECT_EQ(s3.purgeAlarmId(), alarm);
}

TEST(CloudSetup, PageFile) {
    qvtest::TempDir dir;
    const std::string path = dir.file("cache.bin");
    const std::string missing = dir.file("missing.bin");
    ASSERT_EQ(qvtest::runProgram({"/usr/bin/fallocate", "-l", std::to_string(20 * MiB), path}).exitCode, 0);
    {
        S3Manager s3;
        const Response r = s3.initCloudCache(missing, 20 * MiB, 10 * MiB, 10 * MiB, 1, 1);
        EXPECT_FALSE(r.success);
        EXPECT_TRUE(r.message.starts_with("Failed to open cloud page file " + missing + ": "))
            << r.message;
        EXPECT_EQ(s3.cloudCache(), nullptr);
    }
    {
        S3Manager s3;
        // The file is compared with the exact size asked for, before any rounding to chunks: 20
        // MiB + 1 would still be only four chunks, yet a file of 20 MiB is refused.
        const Response r = s3.initCloudCache(path, 20 * MiB + 1, 10 * MiB, 10 * MiB, 1, 1);
        EXPECT_EQ(r.message, "Cloud page file is too small. Expected at least 20971521 bytes.");
    }
    qvtest::LogCapture log(w4::LogLevel_DebugInfo, qvtest::LogCapture::Add);
    S3Manager s3;
    ASSERT_TRUE(s3.initCloudCache(path, 20 * MiB, 10 * MiB, 10 * MiB, 1, 1).success);
    EXPECT_TRUE(log.contains("File cache backed by file [" + path + "]")) << log.text();
    u64 index = 99;
    ASSERT_TRUE(s3.allocateChunk(&index).ok());
    EXPECT_EQ(index, 0u) << "the page file's chunks are handed out from 0";
}

// A pool of four chunks under a clock that moves only when a test moves it, so that idle times are
// exact. The upload limit equals the whole pool, which lets a test fill it through allocateChunk
// alone.
class Reclaim : public ::testing::Test {
protected:
    void SetUp() override {
        sNow = 1000000000;
        w4::setClockSourcesForTest(testClock, nullptr);
        ASSERT_TRUE(s3.initCloudCache("", 20 * MiB, 10 * MiB, 20 * MiB, 1, 1).success);
    }
    // The clock source is process-wide; without this, later tests would keep running on sNow.
    void TearDown() override { w4::setClockSourcesForTest(nullptr, nullptr); }

    // A ready download chunk of stream 1 that nobody reads.
    void idleDownload(u32 first) {
        u64 index = 0;
        ASSERT_TRUE(s3.cloudCache()->allocate(&index).ok());
        // With 0 pieces to go the chunk is ready at once and can be evicted. No reference is kept
        // here, so evicting the entry also returns the chunk to the pool.
        s3.downloadCache()->insert(DownloadChunk::create(s3.cloudCache(), index, 1, first), 0);
    }
    // Returns its own references, so that a test can still look at an upload after the registry
    // has dropped it. All are parked at the same clock time.
    std::vector<std::shared_ptr<UploadTransfer>> park(size_t count) {
        std::vector<std::shared_ptr<UploadTransfer>> parked;
        for (size_t i = 0; i < count; ++i) {
            parked.push_back(makeUpload());
            s3.uploadRegistry()->retain(parked.back());
        }
        return parked;
    }
    S3Manager s3;
};

TEST_F(Reclaim, AtMost64ParkedUploadsOnlyIdleDownloadsGo) {
    std::vector<std::shared_ptr<UploadTransfer>> parked = park(64);
    idleDownload(0);
    sNow += 7000000;
    // A download must be idle for more than 7 s. At exactly 7000000 it stays; one microsecond
    // later it goes.
    EXPECT_FALSE(s3.reclaimCacheSpace()) << "idle exactly 7 s";
    sNow += 1;
    EXPECT_TRUE(s3.reclaimCacheSpace());
    sNow += 1000000000;  // the uploads idle for 1000 s: still only 64 of them
    EXPECT_FALSE(s3.reclaimCacheSpace());
    EXPECT_EQ(s3.uploadRegistry()->size(), 64u);
}

TEST_F(Reclaim, Over64ParkedUploadsTheOldestGoesUnlessADownloadIdledLonger) {
    idleDownload(0);               // idle since the start: 400 s at the check
    sNow += 99000000;
    // One upload above the 64 that are left alone however long they idle, so the oldest may now be
    // reclaimed.
    std::vector<std::shared_ptr<UploadTransfer>> parked = park(65);
    sNow += 301000000;             // the oldest upload idle 301 s
    // Both candidates are old enough, and the longer idle one goes: the download with 99 + 301 =
    // 400 s before the upload with 301 s. One call frees only one of them.
    EXPECT_TRUE(s3.reclaimCacheSpace());
    EXPECT_EQ(s3.uploadRegistry()->size(), 65u) << "the download went, the upload stays";
    EXPECT_EQ(s3.downloadCache()->entryCount(), 0u);

    // With no download left it is the upload's turn. The one parked first is aborted and can no
    // longer be found, and with 64 remaining the limit protects the rest.
    EXPECT_TRUE(s3.reclaimCacheSpace());
    EXPECT_EQ(s3.uploadRegistry()->size(), 64u);
    const StreamStatus finished = parked.front()->finalStatus();
    EXPECT_EQ(finished.code, u32(vq::StreamError_Aborted));
    EXPECT_FALSE(parked.front()->isOpen());
    std::shared_ptr<UploadTransfer> found;
    EXPECT_FALSE(s3.findUpload(parked.front()->uploadId(), &found));
    EXPECT_TRUE(s3.findUpload(parked.back()->uploadId(), &found));
    EXPECT_EQ(found, parked.back());
}

TEST_F(Reclaim, AFullPoolWithNothingToFreeStaysFull) {
    u64 index = 0;
    // Takes all four chunks directly, with no download entry or parked upload behind them, so
    // there is nothing that could be given up.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(s3.allocateChunk(&index).ok());
    EXPECT_FALSE(s3.reclaimCacheSpace());
    EXPECT_EQ(s3.allocateChunk(&index).code, u32(vq::StreamError_CacheFull));
}

TEST_F(Reclaim, AFullPoolTakesBackAnIdleDownloadChunk) {
    u64 index = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(s3.allocateChunk(&index).ok());
    idleDownload(0);
    sNow += 8000000;
    // Three chunks are held and the fourth belongs to a download idle for 8 s. allocateChunk has
    // to reclaim by itself to succeed; the test never calls reclaimCacheSpace.
    const StreamStatus again = s3.allocateChunk(&index);
    EXPECT_TRUE(again.ok()) << again.text();
    EXPECT_EQ(s3.downloadCache()->entryCount(), 0u);
}

TEST(UploadRegistry, ParkRefreshTakeRemove) {
    sNow = 5;
    w4::setClockSourcesForTest(testClock, nullptr);
    UploadRegistry registry;
    const auto a = makeUpload(), b = makeUpload();
    EXPECT_LT(a->uploadId(), b->uploadId());
    registry.retain(a);
    sNow = 6;
    registry.retain(b);
    // A null upload is ignored: the count below is still 2.
    registry.retain(nullptr);
    EXPECT_EQ(registry.oldest().upload, a);
    sNow = 7;
    registry.retain(a);  // refreshed: b is the oldest now
    const UploadRegistry::Oldest o = registry.oldest();
    EXPECT_EQ(o.upload, b);
    // The time at which b was parked. Parking a again at 7 moved it behind b without adding a
    // second entry.
    EXPECT_EQ(o.lastUse, 6u);
    EXPECT_EQ(o.count, 2u);

    std::shared_ptr<UploadTransfer> out;
    // Id 0 stands for no upload: the call succeeds and gives a null pointer, unlike an unknown id,
    // which fails.
    EXPECT_TRUE(registry.take(0, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(registry.take(a->uploadId(), &out));
    EXPECT_EQ(out, a);
    // Taking an upload also removes it from the registry, so the same id works only once.
    EXPECT_FALSE(registry.take(a->uploadId(), &out));
    EXPECT_FALSE(registry.remove(nullptr));
    EXPECT_TRUE(registry.remove(b));
    EXPECT_FALSE(registry.remove(b));
    EXPECT_EQ(registry.size(), 0u);
    w4::setClockSourcesForTest(nullptr, nullptr);
}

} // namespace

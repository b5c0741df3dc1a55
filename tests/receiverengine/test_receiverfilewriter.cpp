// The receiver's file writer: lines cut at 1 MiB of the file and only their dirty bytes
// written; the cache running out of lines and its flag; processed bytes handed back once their
// line is written; checkpoints confirmed only after the stream's earlier lines are written and
// synced (and never after a failed sync); lines given back when a stream finishes; and jobs that
// outlive their stream's file manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/errortext.h"
#include "server/events/triggermanager.h"
#include "server/files/filemanager.h"
#include "server/manifests/manifest.h"
#include "server/receiver/pathlocks.h"
#include "server/receiverengine/receiverfilewriter.h"
#include "support/allocationcounter.h"
#include "support/testsupport.h"
#include "support/users/testusers.h"

namespace fs = boost::filesystem;

namespace vq {
namespace {

constexpr u64 MiB = ReceiverFileWriter::LINE_SIZE;
const FileMapper::ErrorKey kKey(NetAddress(), 9);

// Holds the writer's jobs at their start while closed: all of them, or only those of one
// stream's lines.
class JobGate {
public:
    static constexpr u64 ALL = ~u64(0);

    JobGate() { ReceiverFileWriter::setJobHook(&hook, this); }
    ~JobGate() {
        open();
        ReceiverFileWriter::setJobHook(nullptr, nullptr);
    }
    void close(u64 stream = ALL) {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosed = true;
        mStream = stream;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosed = false;
        mCond.notify_all();
    }
    u32 waiting() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWaiting;
    }

private:
    static void hook(void* context, u64 streamId) {
        auto* gate = static_cast<JobGate*>(context);
        std::unique_lock<std::mutex> lock(gate->mMutex);
        auto holds = [&] { return gate->mClosed && (gate->mStream == ALL || gate->mStream == streamId); };
        if (!holds())
            return;
        ++gate->mWaiting;
        gate->mCond.wait(lock, [&] { return !holds(); });
        --gate->mWaiting;
    }

    std::mutex mMutex;
    std::condition_variable mCond;
    bool mClosed = false;
    u64 mStream = ALL;
    u32 mWaiting = 0;
};

// Watches every flush: counts them, tells whether the file held what the test expects when
// it was synced, and makes them fail on request.
class FlushProbe {
public:
    FlushProbe() { SharedFile::setFlushResultHook(&hook, this); }
    ~FlushProbe() { SharedFile::setFlushResultHook(nullptr, nullptr); }

    void expect(const std::string& path, const std::string& content) {
        std::lock_guard<std::mutex> lock(mMutex);
        mExpected[path] = content;
    }
    void setFailing(bool failing) {
        std::lock_guard<std::mutex> lock(mMutex);
        mFailing = failing;
    }
    // Flushes of the file that found the expected content in it.
    u32 completeFlushes(const std::string& path) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mComplete[path];
    }
    u32 flushes() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFlushes;
    }

private:
    static bool hook(SharedFile* file, void* context) {
        auto* probe = static_cast<FlushProbe*>(context);
        std::lock_guard<std::mutex> lock(probe->mMutex);
        ++probe->mFlushes;
        auto expected = probe->mExpected.find(file->path());
        if (expected != probe->mExpected.end() && qvtest::readFile(file->path()) == expected->second)
            ++probe->mComplete[file->path()];
        return !probe->mFailing;
    }

    std::mutex mMutex;
    std::map<std::string, std::string> mExpected;
    std::map<std::string, u32> mComplete;
    u32 mFlushes = 0;
    bool mFailing = false;
};

struct Processed {
    u64 bytes = 0;
    u32 value = 0;
    u32 records = 0;
};

class RecordingSink : public ProcessedBytesSink {
public:
    void onProcessedBytes(u64 sourceKey, u64 bytes, u32 value, u64 startMicros,
                          u64 nowMicros) override {
        Processed& p = bySource[sourceKey];
        p.bytes += bytes;
        p.value = value;
        ++p.records;
        EXPECT_LE(startMicros, nowMicros);
    }
    std::map<u64, Processed> bySource;
};

// The checkpoint places of a session.
struct CheckpointPlaces {
    w4::Mutex lock;
    u32 confirmationsLeft = 0;
    u32 checkpointId = 0;
};

class ReceiverFileWriterTest : public testusers::ProcessUserTest {
protected:
    void SetUp() override {
        ASSERT_EQ(nullptr, TriggerManager::sManager);
        TriggerManager::sManager = new TriggerManager();
        ProcessUserTest::SetUp();
        dst = root + "/dst";
        fs::create_directories(dst);
    }
    void TearDown() override {
        gate.open();
        writer.reset();
        ProcessUserTest::TearDown();
        delete TriggerManager::sManager;
        TriggerManager::sManager = nullptr;
    }

    ReceiverFileWriter& makeWriter(u64 lineLimit, u32 threads = 1) {
        writer = std::make_unique<ReceiverFileWriter>();
        writer->setThreadCount(threads);
        writer->setLineLimit(lineLimit);
        EXPECT_TRUE(writer->start().ok());
        return *writer;
    }
    // A destination as the create-files task leaves it: the final size, filled with `fill`.
    std::string makeFile(const std::string& name, u64 size, char fill = 'x') {
        const std::string path = dst + "/" + name;
        qvtest::writeFile(path, std::string(size_t(size), fill));
        return path;
    }
    // The file's key is its index's unless the test gives one.
    StreamStatus write(ReceiverFileWriterInstance& instance, u64 fileIndex, const std::string& path,
                       u64 fileSize, u64 offset, const std::string& data, u64 key = 0) {
        return writer->writeBlock(instance, fileIndex, path, key ? key : 1000 + fileIndex, fileSize, offset,
                                  u32(data.size()), reinterpret_cast<const u8*>(data.data()),
                                  u32((256 - offset % 256) % 256));
    }
    void pass() {
        writer->pushWriteRequests();
        writer->collectCompletions(sink);
    }
    // Passes until nothing of the stream is left in the writer.
    bool drain(u64 streamId) {
        return qvtest::eventually([&] {
            pass();
            return writer->isStreamFinished(streamId);
        });
    }

    JobGate gate;
    FlushProbe probe;
    RecordingSink sink;
    std::unique_ptr<ReceiverFileWriter> writer;
    std::string dst;
};

// ---- lines -------------------------------------------------------------------------------------

// Writes land where they belong whatever lines they fall in, in any order: cut at 1 MiB of the
// file (512 bytes at 1,048,320 take 256 bytes of two lines), later writes into a line replace
// earlier ones, bytes never written keep what the file held, and two files whose paths share
// a key keep their own lines.
TEST_F(ReceiverFileWriterTest, WritesReachTheirFilesCutAtLineBoundaries)
{
    struct Write {
        u64 file;
        u64 offset;
        u64 length;
        u64 newLines;  // lines taken by this write
    };
    const Write writes[] = {
        {0, 1048320, 512, 2},        // 256 + 256 across the first boundary
        {0, 10, 100, 0},             // line 0 again
        {0, 50, 20, 0},              // over the last one
        {0, 3 * MiB - 1, 2, 2},      // one byte each side of the third boundary
        {1, 0, 256, 1},              // another file, same offset: its own line
        {0, MiB, 1, 0},              // the second line of file 0 again
        {0, 2 * MiB + 7, MiB, 0},    // the two lines taken by the write across 3 MiB
        {1, 4096, 1, 0},
        {0, 4 * MiB - 3, 3, 0},      // the last bytes of the file
        {2, 10, 100, 1},             // file 0's key, another path
        {0, 10, 100, 0},
    };
    ReceiverFileWriter& w = makeWriter(16);
    const u64 sizes[] = {4 * MiB, 8192, 4096};
    const u64 keys[] = {1000, 1001, 1000};
    const std::string paths[] = {makeFile("a", sizes[0]), makeFile("b", sizes[1]),
                                 makeFile("c", sizes[2])};
    std::string expected[] = {std::string(size_t(sizes[0]), 'x'), std::string(size_t(sizes[1]), 'x'),
                              std::string(size_t(sizes[2]), 'x')};
    auto instance = w.createInstance(7, user, kKey, nullptr);
    u32 seed = 1;
    u64 lines = 0;
    for (const Write& row : writes) {
        SCOPED_TRACE(::testing::Message() << "file " << row.file << " at " << row.offset);
        const std::string data = qvtest::randomBytes(size_t(row.length), seed++);
        const u64 unused = w.unusedCacheLineCount();
        ASSERT_TRUE(write(*instance, row.file, paths[row.file], sizes[row.file], row.offset, data,
                          keys[row.file]).ok());
        expected[row.file].replace(size_t(row.offset), data.size(), data);
        EXPECT_EQ(unused - row.newLines, w.unusedCacheLineCount());
        lines += row.newLines;
        EXPECT_EQ(lines, w.lineTableSize());
    }
    ASSERT_TRUE(drain(7));
    EXPECT_EQ(lines, w.counters().lineJobs.load());
    EXPECT_EQ(16u, w.unusedCacheLineCount());
    EXPECT_TRUE(expected[0] == qvtest::readFile(paths[0]));
    EXPECT_TRUE(expected[1] == qvtest::readFile(paths[1]));
    EXPECT_TRUE(expected[2] == qvtest::readFile(paths[2]));
    EXPECT_TRUE(w.streamStatus(7).ok());

    // Past the file's end, and a length of 0 that touches neither the cache nor the mapper.
    EXPECT_EQ(u32(StreamError_OffsetOutOfRange), write(*instance, 1, paths[1], sizes[1], 8000, std::string(200, 'y')).code);
    const size_t entries = w.fileMapper().entryCount();
    EXPECT_TRUE(write(*instance, 5, dst + "/missing", 10, 0, "").ok());
    EXPECT_EQ(0u, w.lineTableSize());
    EXPECT_EQ(entries, w.fileMapper().entryCount());
    EXPECT_EQ(16u, w.unusedCacheLineCount());
    w.removeInstance(instance);
}

// Once a block's line is taken, its write and the processed bytes of a known source allocate
// nothing.
TEST_F(ReceiverFileWriterTest, BlockWritesIntoTakenLinesAllocateNothing)
{
#if !QV_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocation counting is unavailable under the sanitizers";
#else
    ASSERT_EQ(1u, qvtest::countOneProbeAllocation());
    ReceiverFileWriter& w = makeWriter(4);
    const u64 size = 2 * MiB;
    const std::string path = makeFile("a", size);
    // The pool's thread has started and is idle: it allocates nothing while the count runs.
    w.addProcessedBytes(99, 1, 1);
    w.pushWriteRequests();
    ASSERT_TRUE(qvtest::eventually([&] { return w.counters().lineJobs.load() == 1; }));
    w.collectCompletions(sink);
    auto instance = w.createInstance(8, user, kKey, nullptr);
    const std::string block(256, 'k');
    const u8* data = reinterpret_cast<const u8*>(block.data());
    // Each line's request learns the source with the line's first block.
    for (u64 line = 0; line < 2; ++line) {
        ASSERT_TRUE(write(*instance, 0, path, size, line * MiB, block).ok());
        w.addProcessedBytes(31, 256, 1);
    }
    const fs::path writePath(path);
    bool ok = true;
    qvtest::startCountingAllocations();
    // Both lines in turn, so that the fast path and the line table both serve.
    for (u64 offset = 256; offset < MiB; offset += 256) {
        for (u64 line = 0; line < 2; ++line) {
            ok &= w.writeBlock(*instance, 0, writePath, 1000, size, line * MiB + offset, 256, data, 0)
                      .ok();
            w.addProcessedBytes(31, 256, u32(offset));
        }
    }
    EXPECT_EQ(0u, qvtest::stopCountingAllocations());
    EXPECT_TRUE(ok);
    ASSERT_TRUE(drain(8));
    EXPECT_EQ(std::string(size_t(size), 'k'), qvtest::readFile(path));
    w.removeInstance(instance);
#endif
}

// Every line in use at the limit: code 11 without a message and the cache-full flag, which the
// next line taken clears, and so do lines coming back, since a stream refuses data (and so
// writes nothing that could take a line) while the flag is set.
TEST_F(ReceiverFileWriterTest, CacheFullFlagSetAndCleared)
{
    ReceiverFileWriter& w = makeWriter(2);
    EXPECT_EQ(2u, w.allocatedCacheLines());
    const std::string path = makeFile("a", 8 * MiB);
    auto instance = w.createInstance(3, user, kKey, nullptr);
    const std::string block(256, 'd');
    ASSERT_TRUE(write(*instance, 0, path, 8 * MiB, 0, block).ok());
    ASSERT_TRUE(write(*instance, 0, path, 8 * MiB, MiB, block).ok());
    const StreamStatus full = write(*instance, 0, path, 8 * MiB, 2 * MiB, block);
    EXPECT_EQ(u32(StreamError_CacheFull), full.code);
    EXPECT_EQ("", full.message);
    EXPECT_TRUE(w.outOfCacheLines());
    // A line that exists takes more without a new line: the flag stays.
    ASSERT_TRUE(write(*instance, 0, path, 8 * MiB, 256, block).ok());
    EXPECT_TRUE(w.outOfCacheLines());

    w.setLineLimit(3);
    ASSERT_TRUE(write(*instance, 0, path, 8 * MiB, 2 * MiB, block).ok());
    EXPECT_FALSE(w.outOfCacheLines());
    EXPECT_EQ(3u, w.allocatedCacheLines());

    EXPECT_EQ(u32(StreamError_CacheFull), write(*instance, 0, path, 8 * MiB, 3 * MiB, block).code);
    ASSERT_TRUE(w.outOfCacheLines());
    w.pushWriteRequests();
    ASSERT_TRUE(qvtest::eventually([&] { return w.counters().lineJobs.load() == 3; }));
    w.collectCompletions(sink);
    EXPECT_FALSE(w.outOfCacheLines());
    EXPECT_EQ(3u, w.unusedCacheLineCount());
    w.removeInstance(instance);
}

// Resident memory of this process, in bytes.
u64 residentBytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    }
    ADD_FAILURE() << "no VmRSS";
    return 0;
}

// A line holding one small file costs a few pages, however many lines the cache makes: not its
// whole buffer, and not its whole dirty map (128 KiB, which a cache of 4,000 small files would
// multiply to half a gigabyte).
TEST_F(ReceiverFileWriterTest, ALineOfASmallFileKeepsOnlyWhatItsWriteTouched)
{
    constexpr u64 files = 600;
    std::vector<std::string> paths;
    for (u64 i = 0; i < files; ++i)
        paths.push_back(makeFile("small" + std::to_string(i), 3000));
    const u64 before = residentBytes();
    ReceiverFileWriter& w = makeWriter(files);
    auto instance = w.createInstance(4, user, kKey, nullptr);
    const std::string block(3000, 's');
    for (u64 i = 0; i < files; ++i)
        ASSERT_TRUE(write(*instance, i, paths[i], 3000, 0, block).ok()) << i;
    EXPECT_EQ(files, w.allocatedCacheLines());
    const u64 grown = residentBytes() - std::min(before, residentBytes());
    // Two pages of data and one of map per line, with room for the bookkeeping.
    EXPECT_LT(grown, files * 32 * 1024) << grown / files << " bytes per line";
    ASSERT_TRUE(w.finishInstance(*instance, 0).ok());
    EXPECT_EQ('s', qvtest::readFile(paths[files - 1])[2999]);
    w.removeInstance(instance);
}

// The processed bytes of a pass come back per source once the job that carries them is done:
// those added before any line in a job of their own, later ones with the line they were added
// to, which must be written first. Key 0 counts nothing.
TEST_F(ReceiverFileWriterTest, ProcessedBytesReachTheSinkAfterTheirLine)
{
    ReceiverFileWriter& w = makeWriter(4);
    const std::string path = makeFile("a", 4096);
    auto instance = w.createInstance(4, user, kKey, nullptr);
    w.addProcessedBytes(11, 100, 1);
    w.addProcessedBytes(12, 50, 7);
    w.addProcessedBytes(0, 999, 9);
    ASSERT_TRUE(write(*instance, 0, path, 4096, 0, std::string(256, 'q')).ok());
    w.addProcessedBytes(11, 300, 2);
    gate.close(4);
    w.pushWriteRequests();
    // The processed-bytes job is not held; the line's is.
    ASSERT_TRUE(qvtest::eventually([&] { return gate.waiting() == 1 && w.counters().lineJobs == 1; }));
    w.collectCompletions(sink);
    EXPECT_EQ(100u, sink.bySource[11].bytes);
    EXPECT_EQ(1u, sink.bySource[11].value);
    EXPECT_EQ(50u, sink.bySource[12].bytes);
    EXPECT_EQ(0u, sink.bySource.count(0));
    gate.open();
    ASSERT_TRUE(drain(4));
    EXPECT_EQ(400u, sink.bySource[11].bytes);
    EXPECT_EQ(2u, sink.bySource[11].value);
    EXPECT_EQ(2u, sink.bySource[11].records);
    EXPECT_EQ(1u, sink.bySource[12].records);
    EXPECT_EQ('q', qvtest::readFile(path)[255]);
    w.removeInstance(instance);
}

// Lines of a stream without its user, or of a stream whose file cannot be opened, close the
// stream with the failure and the file's index; later writes answer it.
TEST_F(ReceiverFileWriterTest, LineFailuresCloseTheStream)
{
    struct Row {
        const char* name;
        bool withUser;
        bool fileExists;
        u32 code;
    };
    const Row rows[] = {
        {"no user", false, true, StreamError_UserPermissions},
        {"file gone", true, false, StreamError_FileChanged},
    };
    ReceiverFileWriter& w = makeWriter(4);
    u64 stream = 20;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dst + "/f" + std::to_string(stream);
        if (row.fileExists)
            makeFile("f" + std::to_string(stream), 1000);
        auto instance = w.createInstance(stream, row.withUser ? user : User::Ptr(), kKey, nullptr);
        ASSERT_TRUE(write(*instance, 2, path, 1000, 0, std::string(256, 'a')).ok());
        ASSERT_TRUE(qvtest::eventually([&] {
            pass();
            return !instance->isActive();
        }));
        const StreamStatus status = w.streamStatus(stream);
        EXPECT_EQ(row.code, status.code);
        EXPECT_EQ(2u, status.fileIndex);
        EXPECT_EQ(row.code, write(*instance, 2, path, 1000, 256, std::string(256, 'a')).code);
        EXPECT_TRUE(w.isInstanceIdle(stream));
        EXPECT_EQ(row.code, w.finishInstance(*instance, 0).code);
        w.removeInstance(instance);
        ++stream;
    }
}

// finishInstance gives the free lines back: what stays allocated is what other streams still
// use.
TEST_F(ReceiverFileWriterTest, FinishKeepsOnlyTheLinesOthersUse)
{
    ReceiverFileWriter& w = makeWriter(10, 2);
    const std::string a = makeFile("a", 4 * MiB);
    const std::string b = makeFile("b", 4 * MiB);
    auto first = w.createInstance(1, user, kKey, nullptr);
    auto other = w.createInstance(2, user, kKey, nullptr);
    gate.close(2);
    ASSERT_TRUE(write(*other, 0, b, 4 * MiB, 0, std::string(300, 'o')).ok());
    w.pushWriteRequests();
    ASSERT_TRUE(qvtest::eventually([&] { return gate.waiting() == 1; }));
    for (u64 line = 0; line < 3; ++line)
        ASSERT_TRUE(write(*first, 0, a, 4 * MiB, line * MiB, std::string(300, 'f')).ok());
    ASSERT_TRUE(w.finishInstance(*first, 0).ok());
    EXPECT_EQ(1u, w.allocatedCacheLines());
    EXPECT_EQ(0u, w.unusedCacheLineCount());
    EXPECT_EQ(0u, w.counters().memoryReleases.load()) << "a line is still in use";
    EXPECT_EQ('f', qvtest::readFile(a)[2 * MiB + 299]);
    w.removeInstance(first);

    gate.open();
    ASSERT_TRUE(w.finishInstance(*other, 0).ok());
    EXPECT_EQ(0u, w.allocatedCacheLines());
    // No line left: the heap gives their pages back.
    EXPECT_EQ(1u, w.counters().memoryReleases.load());
    EXPECT_EQ('o', qvtest::readFile(b)[299]);
    // Lines come back on demand, up to the limit.
    ASSERT_TRUE(write(*other, 0, b, 4 * MiB, MiB, std::string(10, 'p')).ok());
    EXPECT_EQ(10u, w.allocatedCacheLines());
    w.removeInstance(other);
}

// ---- checkpoints ---------------------------------------------------------------------------

// A checkpoint waits for the stream's blocks stored before it: a line held in the pool and one
// still in the line table. No confirmation until both are written and the file synced after
// them; then five confirmations of its tag. A checkpoint whose sync fails confirms nothing, and
// neither does one of a closed stream. With nothing left to write or sync it is confirmed at
// once, without a flush job.
TEST_F(ReceiverFileWriterTest, CheckpointConfirmedOnlyAfterItsLinesAreOnDisk)
{
    ReceiverFileWriter& w = makeWriter(8);
    const u64 size = 3 * MiB;
    const std::string path = makeFile("a", size);
    std::string expected(size_t(size), 'x');
    auto instance = w.createInstance(5, user, kKey, nullptr);
    CheckpointPlaces places;

    // Nothing written yet.
    w.pushFlushRequests(5, 40, &places.lock, &places.confirmationsLeft, &places.checkpointId);
    EXPECT_EQ(5u, places.confirmationsLeft);
    EXPECT_EQ(40u, places.checkpointId);
    EXPECT_EQ(0u, w.counters().checkpointJobs.load());

    gate.close();
    const std::string held = qvtest::randomBytes(4000, 1);
    ASSERT_TRUE(write(*instance, 0, path, size, 100, held).ok());
    expected.replace(100, held.size(), held);
    w.pushWriteRequests();
    ASSERT_TRUE(qvtest::eventually([&] { return gate.waiting() == 1; }));
    const std::string tabled = qvtest::randomBytes(5000, 2);
    ASSERT_TRUE(write(*instance, 0, path, size, 2 * MiB - 1000, tabled).ok());
    expected.replace(size_t(2 * MiB - 1000), tabled.size(), tabled);
    ASSERT_EQ(2u, w.lineTableSize());
    probe.expect(path, expected);

    places.confirmationsLeft = 0;
    w.pushFlushRequests(5, 41, &places.lock, &places.confirmationsLeft, &places.checkpointId);
    EXPECT_EQ(0u, w.lineTableSize());
    for (int i = 0; i < 20; ++i) {
        w.collectCompletions(sink);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(0u, places.confirmationsLeft);
    EXPECT_EQ(40u, places.checkpointId);
    EXPECT_EQ(0u, probe.flushes());

    gate.open();
    ASSERT_TRUE(qvtest::eventually([&] {
        w.collectCompletions(sink);
        w4::MutexLock lock(places.lock);
        return places.checkpointId == 41;
    }));
    EXPECT_EQ(5u, places.confirmationsLeft);
    EXPECT_EQ(1u, probe.completeFlushes(path));
    EXPECT_TRUE(expected == qvtest::readFile(path));

    // Nothing new: at once, without a job.
    const u64 jobs = w.counters().checkpointJobs.load();
    w.pushFlushRequests(5, 42, &places.lock, &places.confirmationsLeft, &places.checkpointId);
    EXPECT_EQ(42u, places.checkpointId);
    EXPECT_EQ(jobs, w.counters().checkpointJobs.load());

    // A sync of the file's release that failed on the pool and is not collected yet: the file
    // looks flushed, but the checkpoint waits for the outcome.
    probe.setFailing(true);
    ASSERT_TRUE(write(*instance, 0, path, size, 1, "r").ok());
    w.pushWriteRequests();
    ASSERT_TRUE(qvtest::eventually([&] { return w.counters().lineJobs.load() == 4; }));
    ASSERT_NE(0u, w.releaseStream(5));
    const u64 flushJobs = w.counters().flushWrittenJobs.load();
    w.pushWriteRequests();
    ASSERT_TRUE(qvtest::eventually([&] { return w.counters().flushWrittenJobs.load() > flushJobs; }));
    places.confirmationsLeft = 0;
    w.pushFlushRequests(5, 43, &places.lock, &places.confirmationsLeft, &places.checkpointId);
    EXPECT_EQ(42u, places.checkpointId);
    w.collectCompletions(sink);
    EXPECT_EQ(42u, places.checkpointId);
    EXPECT_EQ(0u, places.confirmationsLeft);
    EXPECT_EQ(1u, w.counters().checkpointsRefused.load());
    EXPECT_EQ(u32(StreamError_IoError), w.streamStatus(5).code);
    w.removeInstance(instance);

    // A failing sync of the checkpoint's own.
    instance = w.createInstance(15, user, FileMapper::ErrorKey(NetAddress(), 15), nullptr);
    ASSERT_TRUE(write(*instance, 0, path, size, 0, "z").ok());
    w.pushFlushRequests(15, 44, &places.lock, &places.confirmationsLeft, &places.checkpointId);
    ASSERT_TRUE(qvtest::eventually([&] {
        w.collectCompletions(sink);
        return w.counters().checkpointsRefused.load() == 2;
    }));
    EXPECT_EQ(1u, w.counters().checkpointJobs.load() - jobs);
    EXPECT_EQ(42u, places.checkpointId);
    const StreamStatus failed = w.streamStatus(15);
    EXPECT_EQ(u32(StreamError_IoError), failed.code);
    EXPECT_EQ("Failed to flush file: " + w4::systemErrorText(EIO), failed.message);
    // The stream failed: later checkpoints confirm nothing either.
    probe.setFailing(false);
    w.pushFlushRequests(15, 45, &places.lock, &places.confirmationsLeft, &places.checkpointId);
    EXPECT_EQ(42u, places.checkpointId);
    EXPECT_EQ(3u, w.counters().checkpointsRefused.load());
    w.removeInstance(instance);
}

// ---- streams with a file manager -----------------------------------------------------------

// A checkpoint over many files syncs their file system once, not each file: the data of all
// of them is on disk when it is confirmed, and each file counts as flushed. A single file
// still takes its own sync; so does a batch whose shared sync failed (probe failures act on
// each file after the shared sync, and they are still each file's own).
TEST_F(ReceiverFileWriterTest, ACheckpointOverManyFilesSyncsTheirFileSystemOnce)
{
    struct Row {
        u64 files;
        u64 largeFiles;  // the last ones, of 2 MiB
        u64 fileSystemSyncs;
        u64 fileSyncs;
    };
    // A few files, or a large one, are not worth waiting on the whole file system's dirty data.
    const Row rows[] = {{1, 0, 0, 1}, {2, 0, 0, 2}, {7, 0, 0, 7}, {8, 0, 1, 0},
                        {40, 0, 1, 0}, {9, 1, 1, 1},  {8, 1, 0, 8}};
    u64 stream = 20;
    for (const Row& row : rows) {
        ReceiverFileWriter& w = makeWriter(64);
        auto instance = w.createInstance(++stream, user, kKey, nullptr);
        std::vector<std::string> paths;
        for (u64 i = 0; i < row.files; ++i) {
            const u64 size = i + row.largeFiles >= row.files ? 2 << 20 : 2000;
            paths.push_back(makeFile("c" + std::to_string(stream) + "_" + std::to_string(i), size));
            const std::string data(2000, char('a' + i % 26));
            probe.expect(paths.back(), data + std::string(size_t(size) - data.size(), 'x'));
            ASSERT_TRUE(write(*instance, i, paths.back(), size, 0, data).ok());
        }
        CheckpointPlaces places;
        w.pushFlushRequests(stream, 7, &places.lock, &places.confirmationsLeft,
                            &places.checkpointId);
        ASSERT_TRUE(qvtest::eventually([&] {
            w.collectCompletions(sink);
            w4::MutexLock lock(places.lock);
            return places.checkpointId == 7;
        }));
        const std::string label = std::to_string(row.files) + " files";
        EXPECT_EQ(row.fileSystemSyncs, w.counters().fileSystemSyncs.load()) << label;
        EXPECT_EQ(row.fileSyncs, w.counters().fileSyncs.load()) << label;
        for (const std::string& path : paths)
            EXPECT_EQ(1u, probe.completeFlushes(path)) << label << " " << path;
        ASSERT_TRUE(w.finishInstance(*instance, 0).ok());
        w.removeInstance(instance);
        writer.reset();
    }
}

class WriterWithFileManagerTest : public ReceiverFileWriterTest {
protected:
    // One file "a" of `size` bytes, in a manifest that skips failed files or not.
    void loadManifest(Manifest* m, u64 size, bool skipFailedFiles) {
        const std::string source = src + "/a";
        qvtest::writeFile(source, std::string(size_t(size), 's'));
        ManifestSet set;
        set.type = 0;
        set.sources.push_back(source);
        set.destinations.push_back("a");
        set.sizes.push_back(size);
        set.times.push_back(1000);
        set.flags.push_back(0);
        set.indexes.push_back(0);
        set.size = size;
        ManifestOptions options;
        options.destinationRoot = dst;
        options.transferId = "0123456789abcdef20000000000000a7";
        options.flags = skipFailedFiles ? u32(Manifest::ManifestFlags_SkipFailedFiles) : 0u;
        options.overwriteMode = 3;
        options.creationTime = 1700000000000000;
        const ManifestPair pair = writeSetManifests(set, options, 0, 1);
        ASSERT_EQ(Manifest::Result_Ok, m->load(pair.write, user)) << m->error();
    }

    FileLockTable locks;
};

// A destination gone when the pool opens it, in a stream that skips failed files: the file is
// marked (0x80) with the failure and the stream goes on.
TEST_F(WriterWithFileManagerTest, FailedOpenIsTheFilesWhenFailedFilesAreSkipped)
{
    ReceiverFileWriter& w = makeWriter(4);
    Manifest manifest;
    loadManifest(&manifest, 1000, true);
    auto files = std::make_unique<ReceiverFileManager>(nullptr, &locks, nullptr, kKey, &w);
    ASSERT_TRUE(files->setManifest(&manifest).ok());
    ASSERT_TRUE(qvtest::eventually([&] { return files->createFilesTask().progress() >= 1; }));
    fs::remove(dst + "/a");
    const std::string block(256, 'b');
    ASSERT_TRUE(files->writeBlock(0, reinterpret_cast<const u8*>(block.data())).ok());
    ASSERT_TRUE(qvtest::eventually([&] {
        pass();
        return files->isFileFailed(0);
    }));
    EXPECT_EQ(u32(FileFailure_CreateChanged), files->fileFlagWord(0));
    EXPECT_EQ(u32(StreamError_FileChanged), files->failedFiles().at(0).code);
    EXPECT_TRUE(w.streamStatus(files->streamId()).ok());
    EXPECT_TRUE(files->finish().ok());
}

// The end of a stream is reported only once every write is synced, also a write whose line
// was still in the cache, its file looking flushed, when the stream released its files.
TEST_F(WriterWithFileManagerTest, FinishSyncsWritesAfterTheLastFlush)
{
    ReceiverFileWriter& w = makeWriter(4);
    Manifest manifest;
    loadManifest(&manifest, 600, false);
    auto files = std::make_unique<ReceiverFileManager>(nullptr, &locks, nullptr, kKey, &w);
    ASSERT_TRUE(files->setManifest(&manifest).ok());
    ASSERT_TRUE(qvtest::eventually([&] { return files->createFilesTask().progress() >= 1; }));
    const std::string data = qvtest::randomBytes(600, 3);
    const u8* bytes = reinterpret_cast<const u8*>(data.data());
    ASSERT_TRUE(files->writeBlock(0, bytes).ok());
    CheckpointPlaces places;
    w.pushFlushRequests(files->streamId(), 1, &places.lock, &places.confirmationsLeft,
                        &places.checkpointId);
    ASSERT_TRUE(qvtest::eventually([&] {
        w.collectCompletions(sink);
        w4::MutexLock lock(places.lock);
        return places.checkpointId == 1;
    }));
    ASSERT_EQ(1u, probe.flushes());
    // Blocks 1 and 2 wait in the cache while the file is flushed as of block 0.
    ASSERT_TRUE(files->writeBlock(1, bytes + 256).ok());
    ASSERT_TRUE(files->writeBlock(2, bytes + 512).ok());
    probe.expect(dst + "/a", data);
    ASSERT_TRUE(files->finish().ok());
    EXPECT_LE(1u, probe.completeFlushes(dst + "/a"));
    EXPECT_EQ(data, qvtest::readFile(dst + "/a"));
}

// A stream's file manager destroyed while its line and its files' failing flush wait in the
// pool: the jobs run afterwards and leave it alone (the sanitizer build sees any touch).
TEST_F(WriterWithFileManagerTest, JobsOutlivingTheirFileManagerLeaveItAlone)
{
    ReceiverFileWriter& w = makeWriter(4);
    Manifest manifest;
    loadManifest(&manifest, 3000, true);
    auto files = std::make_unique<ReceiverFileManager>(nullptr, &locks, nullptr, kKey, &w);
    ASSERT_TRUE(files->setManifest(&manifest).ok());
    ASSERT_TRUE(qvtest::eventually([&] { return files->createFilesTask().progress() >= 1; }));
    const std::string block(256, 'b');
    const u8* data = reinterpret_cast<const u8*>(block.data());
    ASSERT_TRUE(files->writeBlock(0, data).ok());
    const u64 stream = files->streamId();
    ASSERT_TRUE(drain(stream));

    ASSERT_TRUE(files->writeBlock(1, data).ok());
    files->releaseFiles();
    gate.close();
    probe.setFailing(true);
    w.pushWriteRequests();
    ASSERT_TRUE(qvtest::eventually([&] { return gate.waiting() == 1; }));
    EXPECT_EQ(0u, w.fileMapper().pendingRequestCount());
    files.reset();

    gate.open();
    ASSERT_TRUE(qvtest::eventually([&] {
        w.collectCompletions(sink);
        return w.counters().flushWrittenJobs.load() == 1 &&
               w.unusedCacheLineCount() == w.allocatedCacheLines();
    }));
    EXPECT_EQ(2u, w.counters().lineJobs.load());
    EXPECT_EQ(std::string(256, 'b'), qvtest::readFile(dst + "/a").substr(0, 256));
}

// The writer destroyed with jobs still queued: they are dropped unrun and their lines freed
// (the sanitizer build sees a leak).
TEST_F(ReceiverFileWriterTest, DestroyedWithQueuedJobs)
{
    ReceiverFileWriter& w = makeWriter(4);
    const std::string path = makeFile("a", 4 * MiB);
    auto instance = w.createInstance(6, user, kKey, nullptr);
    gate.close();
    for (u64 line = 0; line < 3; ++line)
        ASSERT_TRUE(write(*instance, 0, path, 4 * MiB, line * MiB, "w").ok());
    w.pushWriteRequests();
    ASSERT_TRUE(qvtest::eventually([&] { return gate.waiting() == 1; }));
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.open();
    });
    writer.reset();
    opener.join();
    EXPECT_EQ(1u, instance.use_count());
}

} // namespace
} // namespace vq

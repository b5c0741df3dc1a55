// The stream status table, block arithmetic of streams, shared files under both drivers, and
// the file mapper: its open list, flush requests and tickets, per-key errors, hash collisions,
// the flushed mark against a write that races a flush, and faults in mapped views (in a child
// program, since only a process with the crash handler can catch them).
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arch/log.h"
#include "server/files/datastream.h"
#include "server/files/filemapper.h"
#include "server/framework/streamstatus.h"
#include "support/allocationcounter.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace {

using qvtest::LogCapture;
using vq::FileMapper;
using vq::SharedFile;
using vq::SharedFilePtr;
using vq::StreamStatus;


const u8* bytes(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }

// Descriptors of this process open on `path`: whether a file is really closed.
int openDescriptors(const std::string& path)
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    while (dirent* e = ::readdir(dir)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == path)
            ++count;
    }
    ::closedir(dir);
    return count;
}

// Sets both default drivers for a test and puts the previous ones back.
class DriverScope {
public:
    explicit DriverScope(u32 driver)
        : mRead(FileMapper::defaultReadDriver()), mWrite(FileMapper::defaultWriteDriver())
    {
        FileMapper::setDefaultReadDriver(driver);
        FileMapper::setDefaultWriteDriver(driver);
    }
    ~DriverScope()
    {
        FileMapper::setDefaultReadDriver(mRead);
        FileMapper::setDefaultWriteDriver(mWrite);
    }

private:
    u32 mRead, mWrite;
};

const char* driverName(u32 driver) { return driver == vq::FileDriver_Raw ? "raw" : "mem_map"; }

// Flushes every request of the batch as the file writer's pool does and hands it back.
void processBatch(FileMapper& mapper)
{
    FileMapper::RequestBatch batch = mapper.takePendingRequests();
    for (auto& request : batch.requests)
        request.status = request.file->flush();
    mapper.completeRequests(std::move(batch));
}

// Acquire, write `data` at `offset`, return: one block of the file writer.
StreamStatus writeThrough(FileMapper& mapper, u64 stream, const std::string& path, u64 key,
                          u64 size, u64 offset, const std::string& data)
{
    auto acquired = mapper.acquireFile(stream, path, key, size, 0);
    if (!acquired.file)
        return acquired.status;
    StreamStatus status = acquired.file->write(offset, data.size(), bytes(data));
    mapper.returnFile(key, acquired.file.get());
    return status;
}

// ---- status and stream arithmetic ----------------------------------------------------------

TEST(StreamStatus, TableOfCodesAndTexts)
{
    const char* texts[] = {
        "Success", "File offset out of range", "Operation was aborted", "File creation pending",
        "No valid manifest", "Cannot write to read-only stream",
        "Could not acquire user permissions", "File changed during a transfer",
        "File I/O error", "Failed to allocate sufficient resources", "Sandbox error",
        "Cache file full", "Processing data not ready yet",
    };
    ASSERT_EQ(std::size(texts), size_t(vq::STREAM_ERROR_COUNT));
    for (u32 code = 0; code < vq::STREAM_ERROR_COUNT; ++code) {
        EXPECT_STREQ(texts[code], vq::streamErrorText(code));
        EXPECT_EQ(texts[code], StreamStatus(code).text());
    }
    EXPECT_STREQ("Unknown error", vq::streamErrorText(13));
    EXPECT_STREQ("Unknown error", vq::streamErrorText(~0u));
    // A message stands in for the text; a default status concerns no file.
    EXPECT_EQ("disk gone", StreamStatus(8, "disk gone").text());
    EXPECT_EQ(vq::NO_FILE_INDEX, StreamStatus().fileIndex);
    EXPECT_TRUE(StreamStatus().ok());
}

class SizedStream : public vq::DataStream {
public:
    explicit SizedStream(u64 size) : mSize(size) {}
    u64 size() const override { return mSize; }
    std::string errorText(const StreamStatus& status) const override { return status.text(); }
    StreamStatus readBlock(u32, u8*, u32*, bool) override { return StreamStatus(); }
    StreamStatus writeBlock(u32, const u8*) override { return StreamStatus(); }

private:
    u64 mSize;
};

TEST(DataStream, BlockCountAndLengths)
{
    struct Row {
        u64 size;
        u64 blocks;
        u32 lastLength;
    };
    const Row rows[] = {
        {0, 0, 0},
        {1, 1, 1},
        {255, 1, 255},
        {256, 1, 256},
        {257, 2, 1},
        {256 * 7 + 1, 8, 1},
        {256 * 7, 7, 256},
        {256ull * 0xFFFFFFFFull, 0xFFFFFFFFull, 256},  // the largest stream
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        SizedStream stream(row.size);
        EXPECT_EQ(256u, stream.blockSize());
        EXPECT_EQ(row.blocks, stream.blockCount());
        if (row.blocks > 0) {
            EXPECT_EQ(row.lastLength, stream.blockLength(u32(row.blocks - 1)));
            if (row.blocks > 1) {
                EXPECT_EQ(256u, stream.blockLength(0));
            }
        }
        if (row.blocks < 0xFFFFFFFFull) {
            EXPECT_EQ(0u, stream.blockLength(u32(row.blocks)));
        }
    }
}

// ---- shared files ----------------------------------------------------------------------------

class SharedFileDrivers : public ::testing::TestWithParam<u32> {};

// Not a multiple of the read alignment or the buffer: the last window is short.
constexpr u64 FILE_SIZE = 3 * 65536 + 5000;

struct Range {
    u64 offset;
    u64 length;
    u32 code;
};
const Range RANGES[] = {
    {0, 0, 0},
    {0, 1, 0},
    {0, 256, 0},
    {16383, 2, 0},                 // across an alignment step
    {65535, 2, 0},                 // across a buffer window
    {65536 - 100, 70000, 0},       // longer than the buffer
    {FILE_SIZE - 256, 256, 0},     // the last block
    {FILE_SIZE - 1, 1, 0},
    {FILE_SIZE, 0, 0},
    {0, FILE_SIZE, 0},
    {FILE_SIZE, 1, 1},             // one past the end
    {FILE_SIZE - 1, 2, 1},
    {0, FILE_SIZE + 1, 1},
    {~0ull - 10, 20, 1},           // wraps around
    {10, ~0ull - 5, 1},
};

TEST_P(SharedFileDrivers, ReadsAtBoundaries)
{
    const u32 driver = GetParam();
    qvtest::TempDir dir;
    const std::string path = dir.file("data");
    const std::string data = qvtest::randomBytes(FILE_SIZE, 1);
    qvtest::writeFile(path, data);
    for (bool readOnly : {true, false}) {
        SharedFilePtr file(new SharedFile(readOnly, driver, path, FILE_SIZE));
        // Forward, then backward, so that the read-ahead window moves both ways.
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t i = 0; i < std::size(RANGES); ++i) {
                const Range& r = RANGES[pass == 0 ? i : std::size(RANGES) - 1 - i];
                SCOPED_TRACE(::testing::Message() << driverName(driver) << " readOnly "
                                                  << readOnly << " @" << r.offset << "+"
                                                  << r.length);
                std::vector<u8> out(r.code == 0 ? r.length + 1 : 1, 0xEE);
                StreamStatus status = file->read(r.offset, r.length, out.data());
                EXPECT_EQ(r.code, status.code);
                EXPECT_EQ("", status.message);
                if (r.code == 0) {
                    EXPECT_EQ(0, std::memcmp(out.data(), data.data() + r.offset, r.length));
                    EXPECT_EQ(0xEE, out[r.length]) << "wrote past the length";
                }
            }
        }
        EXPECT_EQ(driver, file->driver());
    }
}

TEST_P(SharedFileDrivers, WritesAtBoundariesReachTheFile)
{
    const u32 driver = GetParam();
    qvtest::TempDir dir;
    const std::string path = dir.file("data");
    std::string expected = qvtest::randomBytes(FILE_SIZE, 2);
    qvtest::writeFile(path, expected);
    SharedFilePtr file(new SharedFile(false, driver, path, FILE_SIZE));
    u32 seed = 10;
    for (const Range& r : RANGES) {
        SCOPED_TRACE(::testing::Message() << driverName(driver) << " @" << r.offset << "+"
                                          << r.length);
        const std::string block = qvtest::randomBytes(r.code == 0 ? r.length : 8, seed++);
        StreamStatus status = file->write(r.offset, r.code == 0 ? r.length : r.length,
                                          bytes(block));
        EXPECT_EQ(r.code, status.code);
        if (r.code == 0)
            expected.replace(r.offset, r.length, block);
    }
    EXPECT_TRUE(file->flush().ok());
    EXPECT_TRUE(file->isFlushed());
    EXPECT_EQ(expected, qvtest::readFile(path));

    // Read-only files refuse writes instead of faulting on the view.
    SharedFilePtr readOnly(new SharedFile(true, driver, path, FILE_SIZE));
    EXPECT_EQ(5u, readOnly->write(0, 1, bytes(expected)).code);
    EXPECT_EQ(expected, qvtest::readFile(path));
}

INSTANTIATE_TEST_SUITE_P(Drivers, SharedFileDrivers,
                         ::testing::Values(u32(vq::FileDriver_Raw), u32(vq::FileDriver_MemMap)),
                         [](const auto& info) {
                             return std::string(info.param == vq::FileDriver_Raw ? "Raw"
                                                                                 : "MemMap");
                         });

TEST(SharedFile, FailedOpensAndTheirRememberedStatus)
{
    qvtest::TempDir dir;
    qvtest::writeFile(dir.file("short"), std::string(90, 'x'));
    qvtest::writeFile(dir.file("plain"), "x");
    ::mkdir(dir.file("dir").c_str(), 0700);
    struct Row {
        const char* name;
        bool readOnly;
        u64 size;
        u32 code;
        const char* message;
    };
    const Row rows[] = {
        {"missing", true, 10, 7, "(Error code 0x2) No such file or directory"},
        {"plain/below", true, 10, 7, "(Error code 0x14) Not a directory"},
        {"short", true, 100, 7, "File size changed [prev=100, read=90] "},
        {"short", false, 80, 7, "File size changed [prev=80, read=90] "},
        {"dir", false, 10, 8, "Failed to open file (Error code 0x15) Is a directory"},
    };
    for (u32 driver : {u32(vq::FileDriver_Raw), u32(vq::FileDriver_MemMap)}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(::testing::Message() << driverName(driver) << " " << row.name);
            const std::string path = dir.file(row.name);
            SharedFilePtr file(new SharedFile(row.readOnly, driver, path, row.size));
            u8 buffer[16] = {};
            StreamStatus first = file->read(0, 4, buffer);
            EXPECT_EQ(row.code, first.code);
            EXPECT_EQ(row.message, first.message);
            // The open is tried once; what it found answers every later operation, also once
            // the file would now open.
            if (std::string(row.name) == "missing")
                qvtest::writeFile(path, std::string(row.size, 'y'));
            for (int i = 0; i < 2; ++i) {
                StreamStatus again = file->read(0, 4, buffer);
                EXPECT_EQ(row.code, again.code);
                EXPECT_EQ(row.message, again.message);
                if (!row.readOnly) {
                    StreamStatus written = file->write(0, 4, buffer);
                    EXPECT_EQ(row.code, written.code);
                    EXPECT_EQ(row.message, written.message);
                }
            }
            StreamStatus flushed = file->flush();
            EXPECT_EQ(row.code, flushed.code);
            EXPECT_EQ(row.message, flushed.message);
            ::unlink(dir.file("missing").c_str());
        }
    }
}

TEST(SharedFile, MappingFailureFallsBackToRaw)
{
    qvtest::TempDir dir;
    const std::string path = dir.file("empty");
    qvtest::writeFile(path, "");  // a view of zero bytes cannot be made
    LogCapture log(w4::LogLevel_DebugError);
    SharedFilePtr file(new SharedFile(true, vq::FileDriver_MemMap, path, 0));
    u8 byte = 0;
    EXPECT_TRUE(file->read(0, 0, &byte).ok());
    EXPECT_EQ(u32(vq::FileDriver_Raw), file->driver());
    EXPECT_EQ(1, log.count("Memory mapping failed [(Error code 0x16) Invalid argument]: "
                           "falling back to pread/pwrite: " + path + "."));
}

// A small read-only file is read whole at its open instead of mapped; a larger one keeps its
// view. Either way the bytes are the file's, and a file that changed size is refused.
TEST(SharedFile, SmallReadOnlyFilesAreReadInsteadOfMapped)
{
    qvtest::TempDir dir;
    const struct Row {
        u64 size;
        bool readOnly;
        u32 expected;
    } rows[] = {
        {1, true, vq::FileDriver_Raw},
        {4000, true, vq::FileDriver_Raw},
        {SharedFile::SMALL_READ_SIZE, true, vq::FileDriver_Raw},
        {SharedFile::SMALL_READ_SIZE + 1, true, vq::FileDriver_MemMap},
        {4000, false, vq::FileDriver_MemMap},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.size << " readOnly " << row.readOnly);
        const std::string path = dir.file("f" + std::to_string(row.size) + (row.readOnly ? "r" : "w"));
        const std::string data = qvtest::randomBytes(row.size, u32(row.size));
        qvtest::writeFile(path, data);
        SharedFilePtr file(new SharedFile(row.readOnly, vq::FileDriver_MemMap, path, row.size));
        std::vector<u8> out(row.size);
        const u64 tail = row.size / 2;
        ASSERT_TRUE(file->read(tail, row.size - tail, out.data() + tail).ok());
        ASSERT_TRUE(file->read(0, tail, out.data()).ok());
        EXPECT_EQ(0, std::memcmp(out.data(), data.data(), row.size));
        EXPECT_EQ(row.expected, file->driver());
    }
    const std::string path = dir.file("shrunk");
    qvtest::writeFile(path, "abc");
    SharedFilePtr file(new SharedFile(true, vq::FileDriver_MemMap, path, 4));
    u8 byte = 0;
    EXPECT_EQ(u32(vq::StreamError_FileChanged), file->read(0, 1, &byte).code);
}

// A raw flush is a data sync: a descriptor that cannot be synced (a pipe, reached through its
// /proc path) fails the flush instead of passing for flushed data.
TEST(SharedFile, RawFlushSyncsAndReportsItsFailure)
{
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    const std::string path = "/proc/self/fd/" + std::to_string(pipeFds[1]);
    SharedFilePtr file(new SharedFile(false, vq::FileDriver_Raw, path, 0));
    ASSERT_TRUE(file->write(0, 0, nullptr).ok());
    StreamStatus flushed = file->flush();
    EXPECT_EQ(8u, flushed.code);
    EXPECT_EQ("Failed to flush file: (Error code 0x16) Invalid argument", flushed.message);
    EXPECT_TRUE(file->isFlushed());  // the failure is the caller's to record
    file.reset();
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// A write that lands between a flush's sync and its flushed mark must leave the file unflushed,
// or its data would count as on disk while it is not.
struct RacingWrite {
    explicit RacingWrite(u64 at) : offset(at) {}
    u64 offset;
    bool done = false;
    StreamStatus status;
};

void writeDuringFlush(SharedFile* file, void* context)
{
    auto* racing = static_cast<RacingWrite*>(context);
    if (racing->done)
        return;
    racing->done = true;
    const std::string block(256, 'r');
    racing->status = file->write(racing->offset, block.size(), bytes(block));
}

class FlushHookScope {
public:
    explicit FlushHookScope(RacingWrite* racing) { SharedFile::setFlushHook(writeDuringFlush, racing); }
    ~FlushHookScope() { SharedFile::setFlushHook(nullptr, nullptr); }
};

TEST(SharedFile, WriteRacingAFlushLeavesTheFileUnflushed)
{
    for (u32 driver : {u32(vq::FileDriver_Raw), u32(vq::FileDriver_MemMap)}) {
        SCOPED_TRACE(driverName(driver));
        qvtest::TempDir dir;
        const std::string path = dir.file("data");
        qvtest::writeFile(path, std::string(4096, '\0'));
        SharedFilePtr file(new SharedFile(false, driver, path, 4096));
        EXPECT_FALSE(file->isFlushed());  // a new file is flushed before it is let go
        const std::string block(256, 'w');
        ASSERT_TRUE(file->write(0, block.size(), bytes(block)).ok());
        {
            RacingWrite racing(1024);
            FlushHookScope hook(&racing);
            EXPECT_TRUE(file->flush().ok());
            ASSERT_TRUE(racing.done);
            ASSERT_TRUE(racing.status.ok());
            EXPECT_FALSE(file->isFlushed());
        }
        EXPECT_TRUE(file->flush().ok());
        EXPECT_TRUE(file->isFlushed());

        // Through the mapper: the file comes back from its flush unflushed, so it is queued
        // again instead of being dropped.
        FileMapper mapper(true, 4);
        DriverScope drivers(driver);
        ASSERT_TRUE(writeThrough(mapper, 1, path, 7, 4096, 0, block).ok());
        const u64 ticket = mapper.releaseStream(1);
        EXPECT_NE(0u, ticket);
        RacingWrite racing(2048);
        FlushHookScope hook(&racing);
        processBatch(mapper);
        ASSERT_TRUE(racing.done);
        EXPECT_EQ(1u, mapper.entryCount());
        EXPECT_EQ(1u, mapper.pendingRequestCount());
        processBatch(mapper);  // the hook is spent: this flush covers the racing write
        EXPECT_EQ(0u, mapper.entryCount());
        EXPECT_EQ(0u, mapper.pendingRequestCount());
    }
}

// ---- the mapper ------------------------------------------------------------------------------

class MapperFiles {
public:
    MapperFiles(int count, u64 size) : mSize(size)
    {
        for (int i = 0; i < count; ++i) {
            mPaths.push_back(mDir.file("f" + std::to_string(i)));
            mData.push_back(qvtest::randomBytes(size, 100 + i));
            qvtest::writeFile(mPaths.back(), mData.back());
        }
    }
    const std::string& path(int i) const { return mPaths[size_t(i)]; }
    const std::string& data(int i) const { return mData[size_t(i)]; }
    u64 key(int i) const { return 1000 + u64(i); }
    u64 size() const { return mSize; }
    const qvtest::TempDir& dir() const { return mDir; }

    StreamStatus read(FileMapper& mapper, int i, u64 stream = 1) const
    {
        u8 buffer[64];
        StreamStatus status = mapper.read(stream, path(i), key(i), mSize, u64(i), 0, sizeof buffer, buffer);
        if (status.ok() && std::memcmp(buffer, data(i).data(), sizeof buffer) != 0)
            return StreamStatus(99, "wrong bytes");
        return status;
    }

private:
    qvtest::TempDir mDir;
    u64 mSize;
    std::vector<std::string> mPaths;
    std::vector<std::string> mData;
};

TEST(FileMapper, SizeMismatchBetweenAcquisitions)
{
    MapperFiles files(2, 1024);
    FileMapper mapper(false, 16);
    auto first = mapper.acquireFile(1, files.path(0), files.key(0), 1024, 0);
    ASSERT_TRUE(first.file);
    // Once with the entry at the front of the open list, once with another file there.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto second = mapper.acquireFile(2, files.path(0), files.key(0), 1000, 0);
        EXPECT_EQ(7u, second.status.code);
        EXPECT_EQ("File size changed", second.status.message);
        EXPECT_FALSE(second.file);
        EXPECT_TRUE(files.read(mapper, 1).ok());
    }
    mapper.returnFile(files.key(0), first.file.get());
    EXPECT_TRUE(files.read(mapper, 0).ok());
}

TEST(FileMapper, OpenListLimitClosesTheLeastRecentlyAcquired)
{
    DriverScope drivers(vq::FileDriver_Raw);
    MapperFiles files(18, 4096);
    FileMapper mapper(false, 16);
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(files.read(mapper, i).ok());
    EXPECT_EQ(16u, mapper.openCount());
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(1, openDescriptors(files.path(i))) << i;

    // Acquiring file 0 again makes file 1 the oldest; the 17th file pushes file 1 out, closed
    // at once since it is idle.
    ASSERT_TRUE(files.read(mapper, 0).ok());
    ASSERT_TRUE(files.read(mapper, 16).ok());
    EXPECT_EQ(16u, mapper.openCount());
    EXPECT_EQ(16u, mapper.entryCount());
    EXPECT_EQ(0, openDescriptors(files.path(1)));
    EXPECT_EQ(1, openDescriptors(files.path(0)));

    // A file in use when it is pushed out stays open until it is returned.
    auto held = mapper.acquireFile(1, files.path(2), files.key(2), files.size(), 2);
    ASSERT_TRUE(held.file);
    u8 byte;
    ASSERT_TRUE(held.file->read(0, 1, &byte).ok());
    for (int i : {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 17})
        ASSERT_TRUE(files.read(mapper, i).ok()) << i;
    EXPECT_EQ(16u, mapper.openCount());
    EXPECT_EQ(17u, mapper.entryCount());
    const SharedFile* raw = held.file.get();
    held.file.reset();
    EXPECT_EQ(1, openDescriptors(files.path(2)));
    mapper.returnFile(files.key(2), raw);
    EXPECT_EQ(0, openDescriptors(files.path(2)));
    EXPECT_EQ(16u, mapper.entryCount());

    // Every file that was pushed out reads again, reopened.
    for (int i = 0; i < 18; ++i)
        EXPECT_TRUE(files.read(mapper, i).ok()) << i;
}

TEST(FileMapper, ReleasingAReadStreamClosesTheFilesOnlyItUsed)
{
    MapperFiles files(3, 4096);
    FileMapper mapper(false, 16);
    ASSERT_TRUE(files.read(mapper, 0, 1).ok());
    ASSERT_TRUE(files.read(mapper, 1, 1).ok());
    ASSERT_TRUE(files.read(mapper, 1, 2).ok());
    ASSERT_TRUE(files.read(mapper, 2, 2).ok());
    EXPECT_EQ(0u, mapper.releaseStream(1));
    EXPECT_EQ(0, openDescriptors(files.path(0)));
    EXPECT_EQ(1, openDescriptors(files.path(1)));
    EXPECT_EQ(0u, mapper.releaseStream(2));
    EXPECT_EQ(0u, mapper.entryCount());
    EXPECT_EQ(0, openDescriptors(files.path(1)));
    EXPECT_EQ(0, openDescriptors(files.path(2)));
    EXPECT_TRUE(mapper.streamFlushed(1, 5));
}

TEST(FileMapper, FlushRequestsAndTickets)
{
    for (u32 driver : {u32(vq::FileDriver_Raw), u32(vq::FileDriver_MemMap)}) {
        SCOPED_TRACE(driverName(driver));
        DriverScope drivers(driver);
        MapperFiles files(2, 4096);
        FileMapper mapper(true, 64);
        // Nothing to flush: no ticket, and the counter does not move.
        EXPECT_EQ(0u, mapper.queueFlushes(9));
        const std::string block(256, 'a');
        ASSERT_TRUE(writeThrough(mapper, 1, files.path(0), files.key(0), 4096, 256, block).ok());
        ASSERT_TRUE(writeThrough(mapper, 1, files.path(1), files.key(1), 4096, 0, block).ok());

        const u64 ticket = mapper.queueFlushes(1);
        EXPECT_EQ(2u, ticket);
        EXPECT_EQ(2u, mapper.pendingRequestCount());
        EXPECT_FALSE(mapper.streamFlushed(1, ticket));
        FileMapper::RequestBatch batch = mapper.takePendingRequests();
        EXPECT_EQ(ticket, batch.sequence);
        EXPECT_EQ(2u, batch.requests.size());
        EXPECT_EQ(0u, mapper.pendingRequestCount());
        EXPECT_FALSE(mapper.streamFlushed(1, ticket));
        for (auto& request : batch.requests) {
            EXPECT_EQ(1u, request.owners.count(1));
            request.status = request.file->flush();
        }
        // Flushed but not yet handed back: still waiting.
        EXPECT_FALSE(mapper.streamFlushed(1, ticket));
        mapper.completeRequests(std::move(batch));
        EXPECT_TRUE(mapper.streamFlushed(1, ticket));
        EXPECT_TRUE(mapper.streamError(1).ok());
        EXPECT_EQ(std::string(files.data(0)).replace(256, 256, block), qvtest::readFile(files.path(0)));

        // Flushed files are not queued again; a new write is.
        EXPECT_EQ(0u, mapper.queueFlushes(1));
        ASSERT_TRUE(writeThrough(mapper, 1, files.path(1), files.key(1), 4096, 512, block).ok());
        const u64 next = mapper.releaseStream(1);
        EXPECT_EQ(3u, next);
        EXPECT_EQ(1u, mapper.pendingRequestCount());
        EXPECT_FALSE(mapper.streamFlushed(1, next));
        processBatch(mapper);
        EXPECT_TRUE(mapper.streamFlushed(1, next));
        // Released and flushed: nothing is held any more.
        EXPECT_EQ(0u, mapper.entryCount());
        EXPECT_EQ(0, openDescriptors(files.path(0)));
        EXPECT_EQ(0, openDescriptors(files.path(1)));
    }
}

TEST(FileMapper, PushedOutFilesAreFlushedBeforeTheyClose)
{
    MapperFiles files(3, 4096);
    FileMapper mapper(true, 2);
    const std::string block(256, 'p');
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(writeThrough(mapper, 1, files.path(i), files.key(i), 4096, 0, block).ok());
    // File 0 left the open list unflushed: a request holds it open.
    EXPECT_EQ(2u, mapper.openCount());
    EXPECT_EQ(3u, mapper.entryCount());
    EXPECT_EQ(1u, mapper.pendingRequestCount());
    EXPECT_EQ(1, openDescriptors(files.path(0)));
    processBatch(mapper);
    EXPECT_EQ(2u, mapper.entryCount());
    EXPECT_EQ(0, openDescriptors(files.path(0)));
    EXPECT_EQ(block, qvtest::readFile(files.path(0)).substr(0, 256));
}

// A resumed session takes over the files of the session it pre-empted while their flushes are
// still queued: that is no sharing. Two streams that both hold a file unreleased are.
TEST(FileMapper, TakingOverAReleasedStreamsFileIsNoSharing)
{
    MapperFiles files(1, 4096);
    FileMapper mapper(true, 64);
    const std::string block(256, 't');
    ASSERT_TRUE(writeThrough(mapper, 1, files.path(0), files.key(0), 4096, 0, block).ok());
    (void)mapper.releaseStream(1);
    ASSERT_EQ(1u, mapper.pendingRequestCount());  // the old stream still owns the file
    ASSERT_TRUE(writeThrough(mapper, 2, files.path(0), files.key(0), 4096, 256, block).ok());
    EXPECT_EQ(0u, mapper.sharedOpens());
    ASSERT_TRUE(writeThrough(mapper, 3, files.path(0), files.key(0), 4096, 512, block).ok());
    EXPECT_EQ(1u, mapper.sharedOpens());
    processBatch(mapper);
}

// A file split over two sets is written by two streams. The first stream to finish flushes it;
// the other, released before the first is forgotten, finds it flushed and queues only its other
// files, so its ticket is newer than the file's last flush. It must still count as flushed, or
// the stream would wait for it for ever.
TEST(FileMapper, FileFlushedUnderAnotherStreamsTicketCountsAsFlushed)
{
    MapperFiles files(2, 4096);
    FileMapper mapper(true, 64);
    const std::string block(256, 's');
    ASSERT_TRUE(writeThrough(mapper, 1, files.path(0), files.key(0), 4096, 0, block).ok());
    ASSERT_TRUE(writeThrough(mapper, 2, files.path(0), files.key(0), 4096, 256, block).ok());
    const u64 second = mapper.releaseStream(2);
    ASSERT_EQ(2u, second);
    processBatch(mapper);
    EXPECT_TRUE(mapper.streamFlushed(2, second));

    ASSERT_TRUE(writeThrough(mapper, 1, files.path(1), files.key(1), 4096, 0, block).ok());
    const u64 first = mapper.releaseStream(1);
    ASSERT_EQ(3u, first);
    EXPECT_FALSE(mapper.streamFlushed(1, first));
    processBatch(mapper);
    EXPECT_TRUE(mapper.streamFlushed(1, first));

    // A write after the flush still holds the stream up until it is flushed in turn.
    ASSERT_TRUE(writeThrough(mapper, 2, files.path(0), files.key(0), 4096, 512, block).ok());
    EXPECT_FALSE(mapper.streamFlushed(1, first));
    const u64 again = mapper.queueFlushes(1);
    EXPECT_EQ(4u, again);
    processBatch(mapper);
    EXPECT_TRUE(mapper.streamFlushed(1, again));
    mapper.forgetStream(1);
    mapper.forgetStream(2);
}

TEST(FileMapper, FlushFailuresAreRecordedPerKey)
{
    MapperFiles files(1, 4096);
    FileMapper mapper(true, 64);
    const FileMapper::ErrorKey key1(vq::NetAddress(0x0A000001, 8886), 5);
    const FileMapper::ErrorKey key2(vq::NetAddress(0x0A000002, 8886), 5);
    mapper.registerStream(1, key1);
    mapper.registerStream(2, key2);
    mapper.registerStream(2, key1);  // the first registration stays
    const std::string block(256, 'e');
    for (u64 stream : {1, 2, 3})
        ASSERT_TRUE(writeThrough(mapper, stream, files.path(0), files.key(0), 4096, 0, block).ok());

    auto fail = [&](const char* message) {
        const u64 ticket = mapper.queueFlushes(1);
        FileMapper::RequestBatch batch = mapper.takePendingRequests();
        EXPECT_EQ(1u, batch.requests.size());
        for (auto& request : batch.requests)
            request.status = StreamStatus(8, message, 4);
        mapper.completeRequests(std::move(batch));
        return ticket;
    };
    const u64 ticket = fail("disk gone");
    // A failed file does not hold its streams up.
    EXPECT_TRUE(mapper.streamFlushed(1, ticket));
    for (u64 stream : {1, 2}) {
        StreamStatus error = mapper.streamError(stream);
        EXPECT_EQ(8u, error.code) << stream;
        EXPECT_EQ("disk gone", error.message);
        EXPECT_EQ(4u, error.fileIndex);
    }
    EXPECT_TRUE(mapper.streamError(3).ok());  // no key registered

    // The first error of a key stays.
    ASSERT_TRUE(writeThrough(mapper, 1, files.path(0), files.key(0), 4096, 0, block).ok());
    fail("second failure");
    EXPECT_EQ("disk gone", mapper.streamError(1).message);
    StreamStatus out(3, "stale");
    mapper.getStreamError(2, &out);
    EXPECT_EQ("disk gone", out.message);

    // Forgetting a stream forgets its key, not the key's error.
    mapper.forgetStream(1);
    EXPECT_TRUE(mapper.streamError(1).ok());
    mapper.registerStream(4, key1);
    EXPECT_EQ("disk gone", mapper.streamError(4).message);

    // Keys: address and session; invalid addresses are one address.
    vq::PacketSource source;
    source.address = vq::NetAddress(0x0A000001, 8886);
    source.localPort = 9999;
    source.sessionId = 5;
    EXPECT_TRUE(FileMapper::ErrorKey(source) == key1);
    EXPECT_FALSE(FileMapper::ErrorKey(vq::NetAddress(0x0A000001, 8886), 6) == key1);
    EXPECT_FALSE(key2 == key1);
    EXPECT_TRUE(FileMapper::ErrorKey(vq::NetAddress(), 1) == FileMapper::ErrorKey(vq::NetAddress(), 1));
    EXPECT_FALSE(FileMapper::ErrorKey(vq::NetAddress(), 1) == FileMapper::ErrorKey(vq::NetAddress(1, 1), 1));

    // A read-only mapper records nothing.
    FileMapper reader(false, 16);
    reader.registerStream(1, key1);
    EXPECT_TRUE(reader.streamError(1).ok());
}

TEST(FileMapper, InjectedHashCollisionNeverSharesAFile)
{
    for (u32 driver : {u32(vq::FileDriver_Raw), u32(vq::FileDriver_MemMap)}) {
        SCOPED_TRACE(driverName(driver));
        DriverScope drivers(driver);
        MapperFiles files(2, 4096);
        const u64 key = 42;  // both paths under one hash
        LogCapture log(w4::LogLevel_Error);
        FileMapper reader(false, 16);
        for (int round = 0; round < 3; ++round) {
            for (int i : {0, 1, 1, 0}) {
                u8 buffer[64];
                ASSERT_TRUE(reader.read(1, files.path(i), key, 4096, 0, 100, sizeof buffer, buffer).ok());
                EXPECT_EQ(0, std::memcmp(buffer, files.data(i).data() + 100, sizeof buffer)) << i;
            }
        }
        EXPECT_EQ(2u, reader.entryCount());
        EXPECT_EQ(1u, reader.hashCollisions());
        EXPECT_EQ(std::vector<std::string>{"File mapper hash collision between " + files.path(1) +
                                           " and " + files.path(0) + "."},
                  log.texts(w4::LogLevel_Error));

        FileMapper writer(true, 16);
        ASSERT_TRUE(writeThrough(writer, 1, files.path(0), key, 4096, 0, std::string(256, '0')).ok());
        ASSERT_TRUE(writeThrough(writer, 1, files.path(1), key, 4096, 0, std::string(256, '1')).ok());
        (void)writer.releaseStream(1);
        processBatch(writer);
        EXPECT_EQ(0u, writer.entryCount());
        EXPECT_EQ(std::string(256, '0'), qvtest::readFile(files.path(0)).substr(0, 256));
        EXPECT_EQ(std::string(256, '1'), qvtest::readFile(files.path(1)).substr(0, 256));
    }
}

TEST(FileMapper, ReturnOfAnUnknownFileIsReported)
{
    MapperFiles files(1, 4096);
    FileMapper mapper(false, 16);
    LogCapture log(w4::LogLevel_Error);
    auto acquired = mapper.acquireFile(1, files.path(0), files.key(0), 4096, 0);
    ASSERT_TRUE(acquired.file);
    mapper.returnFile(files.key(0), acquired.file.get());
    mapper.returnFile(files.key(0), acquired.file.get());
    mapper.returnFile(files.key(0) + 1, acquired.file.get());
    EXPECT_EQ((std::vector<std::string>{"Internal error: return mapped file: invalid use count.",
                                        "Internal error: return mapped file: entry missing."}),
              log.texts(w4::LogLevel_Error));
    EXPECT_TRUE(files.read(mapper, 0).ok());
}

// The block path of both owners: the sender's read of the file it read last, the writer's
// acquire, write and return.
TEST(FileMapper, BlockPathAllocatesNothing)
{
#if !QV_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocation counting is unavailable under the sanitizers";
#else
    ASSERT_EQ(1u, qvtest::countOneProbeAllocation());
    for (u32 driver : {u32(vq::FileDriver_Raw), u32(vq::FileDriver_MemMap)}) {
        SCOPED_TRACE(driverName(driver));
        DriverScope drivers(driver);
        MapperFiles files(2, 1 << 20);
        FileMapper reader(false, 16);
        FileMapper writer(true, 64);
        u8 block[256];
        // Opens, buffers and owner records come first.
        ASSERT_TRUE(reader.read(1, files.path(0), files.key(0), files.size(), 0, 0, 256, block).ok());
        ASSERT_TRUE(writeThrough(writer, 1, files.path(1), files.key(1), files.size(), 0, std::string(256, 'z')).ok());
        bool ok = true;
        qvtest::startCountingAllocations();
        for (u64 offset = 0; offset < files.size(); offset += 256) {
            ok &= reader.read(1, files.path(0), files.key(0), files.size(), 0, offset, 256, block).ok();
            auto acquired = writer.acquireFile(1, files.path(1), files.key(1), files.size(), 0);
            ok &= acquired.file && acquired.file->write(offset, 256, block).ok();
            writer.returnFile(files.key(1), acquired.file.get());
        }
        EXPECT_EQ(0u, qvtest::stopCountingAllocations());
        EXPECT_TRUE(ok);
    }
#endif
}

// ---- faults in mapped views, in a child that has the crash handler -----------------------------

struct ToolRun {
    qvtest::RunResult run;
    std::string log;
};

ToolRun runMapperTool(const std::string& mode, const qvtest::TempDir& dir)
{
    ToolRun result;
    result.run = qvtest::runProgram({qvtest::toolPath("filemappertool"), mode, "--log",
                                     dir.file("tool.log"), "--scratch", dir.path()});
    result.log = qvtest::readFile(dir.file("tool.log"));
    return result;
}

TEST(MappedViewFaults, TruncatedFileGivesAnIoErrorAndNoCrashReport)
{
    qvtest::TempDir dir;
    ToolRun r = runMapperTool("truncate", dir);
    EXPECT_EQ(0, r.run.exitCode) << r.run.out << r.log;
    EXPECT_EQ("before read 0\n"
              "read 8 memory mapped file read IO error\n"
              "read 8 memory mapped file read IO error\n"
              "other file 0\n"
              "before write 0\n"
              "write 8 memory mapped file write IO error\n"
              "write 8 memory mapped file write IO error\n"
              "flush 0\n",
              r.run.out);
    EXPECT_EQ(std::string::npos, r.log.find("Exception Log")) << r.log;
}

TEST(MappedViewFaults, FaultOutsideAGuardedCopyStillCrashesWithAReport)
{
    qvtest::TempDir dir;
    ToolRun r = runMapperTool("outside", dir);
    EXPECT_EQ(128 + SIGBUS, r.run.exitCode) << r.run.out;
    EXPECT_NE(std::string::npos, r.log.find("Exception Log")) << r.log;
    EXPECT_NE(std::string::npos, r.log.find("Page Violation")) << r.log;
}

} // namespace

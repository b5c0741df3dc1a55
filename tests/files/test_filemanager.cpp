// The file managers: a tree sent through the sender's stream into the receiver's with part
// files and compared with diff; blocks read across file boundaries; sources that changed after
// their manifest was made (failing, or skipped as zeros with their marks); flag words for
// manifests without "ff"; error texts; writes held back until their file is created; the
// receiver's cache-line thresholds; and flushes waited for before the receiver reports success.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/errortext.h"
#include "server/files/filemanager.h"
#include "server/files/filemapper.h"
#include "server/manifests/manifest.h"
#include "server/receiverengine/receiverfilewriter.h"
#include "server/receiver/pathlocks.h"
#include "server/users/user.h"
#include "support/testsupport.h"
#include "tests/files/receivertest.h"

namespace fs = boost::filesystem;

namespace vq {
namespace {

const std::string kId = "0123456789abcdef20000000000000a7";

using qvtest::randomBytes;

// One file of a test tree: its path below the tree and its bytes (empty: an empty file).
struct TreeFile {
    std::string path;
    std::string data;
    u32 flags = 0;
};

// The sets of a transfer cut the way the maker's simplest split would: files in order, each
// set full before the next begins, a file larger than the split size marked as split. `full`
// is the whole transfer for the completion pair.
struct Split {
    std::vector<ManifestSet> sets;
    ManifestSet full;
};

Split splitTree(const std::string& sourceRoot, const std::vector<TreeFile>& files,
                const std::vector<std::string>& emptyDirs, u64 splitSize)
{
    Split split;
    split.full.type = 0;
    split.sets.emplace_back();
    split.sets.back().type = 0;
    u64 index = 0;
    std::vector<TreeFile> emptyFiles;
    for (const TreeFile& f : files) {
        const std::string source = sourceRoot + "/" + f.path;
        const u64 size = f.data.size();
        if (size == 0) {
            emptyFiles.push_back(f);
            continue;
        }
        const u32 splitMark = size > splitSize ? u32(Manifest::FileFlags_MultipartSplit) : 0u;
        const u32 flags = f.flags | splitMark;
        split.full.sources.push_back(source);
        split.full.destinations.push_back(f.path);
        split.full.sizes.push_back(size);
        split.full.times.push_back(1000 + index);
        split.full.flags.push_back(flags);
        split.full.indexes.push_back(index);
        split.full.size += size;
        u64 placed = 0;
        while (placed < size) {
            if (split.sets.back().size == splitSize) {
                split.sets.emplace_back();
                split.sets.back().type = 0;
                split.sets.back().offset = placed;
            }
            ManifestSet& set = split.sets.back();
            set.sources.push_back(source);
            set.destinations.push_back(f.path);
            set.sizes.push_back(size);
            set.times.push_back(1000 + index);
            set.flags.push_back(flags);
            set.indexes.push_back(index);
            const u64 take = std::min(splitSize - set.size, size - placed);
            set.size += take;
            placed += take;
        }
        ++index;
    }
    // Empty entries go into the first set, after its files.
    ManifestSet& first = split.sets.front();
    for (const TreeFile& f : emptyFiles) {
        first.emptyFiles.push_back(f.path);
        first.emptyFileTimes.push_back(1000 + index);
        first.flags.push_back(f.flags);
        first.indexes.push_back(index);
        split.full.emptyFiles.push_back(f.path);
        split.full.emptyFileTimes.push_back(1000 + index);
        split.full.emptyFileFlags.push_back(f.flags);
        split.full.emptyFileIndexes.push_back(index);
        ++index;
    }
    for (const std::string& d : emptyDirs) {
        first.emptyDirs.push_back(d);
        first.emptyDirTimes.push_back(0);
        first.flags.push_back(0);
        first.indexes.push_back(index);
        split.full.emptyDirs.push_back(d);
        split.full.emptyDirTimes.push_back(0);
        split.full.emptyDirFlags.push_back(0);
        split.full.emptyDirIndexes.push_back(index);
        ++index;
    }
    return split;
}

void writeTree(const std::string& root, const std::vector<TreeFile>& files,
               const std::vector<std::string>& emptyDirs)
{
    for (const TreeFile& f : files) {
        const fs::path p = fs::path(root) / f.path;
        fs::create_directories(p.parent_path());
        qvtest::writeFile(p.string(), f.data);
    }
    for (const std::string& d : emptyDirs)
        fs::create_directories(fs::path(root) / d);
}

ManifestOptions transferOptions(const std::string& destinationRoot, u32 flags, u32 partFiles)
{
    ManifestOptions o;
    o.destinationRoot = destinationRoot;
    o.transferId = kId;
    o.flags = flags;
    o.partFiles = partFiles;
    o.overwriteMode = 3;
    o.creationTime = 1700000000000000;
    return o;
}

// Every block of the stream, read in order; the first failure ends the read.
StreamStatus readAll(DataStream& stream, std::string* out)
{
    out->clear();
    u8 block[DataStream::BLOCK_SIZE];
    for (u64 b = 0; b < stream.blockCount(); ++b) {
        u32 length = 0;
        StreamStatus status = stream.readBlock(u32(b), block, &length, false);
        if (!status.ok())
            return status;
        if (length != stream.blockLength(u32(b)))
            return StreamStatus(StreamError_IoError, "wrong length");
        out->append(reinterpret_cast<const char*>(block), length);
    }
    return StreamStatus();
}

// The receiver's file writer as the engine drives it, with the test's handles around it:
// writes are counted and may fail at once for one file, flushes may fail as a failing sync
// does, and the cache-line figures may be set by the test. The engine's pass (push, then
// collect) runs when a write finds the cache full and in runFlushes.
class TestFileWriter : public ReceiverFileWriting, public ProcessedBytesSink {
public:
    TestFileWriter() : mapper(real.fileMapper()) {
        real.setLineLimit(8);
        SharedFile::setFlushResultHook(&flushResult, this);
    }
    ~TestFileWriter() override { SharedFile::setFlushResultHook(nullptr, nullptr); }

    StreamStatus start() override { return real.start(); }
    ReceiverFileWriterInstancePtr createInstance(u64 streamId, const User::Ptr& user,
                                                 const FileMapper::ErrorKey& key,
                                                 ReceiverFileManager* owner) override {
        return real.createInstance(streamId, user, key, owner);
    }
    void removeInstance(const ReceiverFileWriterInstancePtr& instance) override {
        real.removeInstance(instance);
    }
    StreamStatus writeBlock(ReceiverFileWriterInstance& instance, u64 fileIndex,
                            const fs::path& writePath, u64 pathHash, u64 fileSize, u64 offset,
                            u32 length, const u8* source, u32 toNextBlock) override {
        ++writes;
        EXPECT_EQ((256 - offset % 256) % 256, toNextBlock);
        if (fileIndex == failWritesOf)
            return StreamStatus(StreamError_IoError, "injected write error");
        const StreamStatus status = real.writeBlock(instance, fileIndex, writePath, pathHash,
                                                    fileSize, offset, length, source, toNextBlock);
        if (status.code == StreamError_CacheFull)
            pass();
        return status;
    }
    u64 releaseStream(u64 streamId) override { return real.releaseStream(streamId); }
    StreamStatus finishInstance(ReceiverFileWriterInstance& instance, u64 ticket) override {
        finishTickets.push_back(ticket);
        return real.finishInstance(instance, ticket);
    }

    // One pass of the engine; without handBack the pool runs what was pushed, but nothing
    // finished is collected yet.
    void runFlushes(bool handBack) {
        const u64 jobs = real.counters().flushWrittenJobs.load();
        const bool queued = real.fileMapper().pendingRequestCount() > 0;
        real.pushWriteRequests();
        if (queued) {
            EXPECT_TRUE(qvtest::eventually([&] { return real.counters().flushWrittenJobs > jobs; }));
        }
        if (handBack)
            real.collectCompletions(*this);
    }
    void pass() {
        real.pushWriteRequests();
        real.collectCompletions(*this);
    }
    void onProcessedBytes(u64, u64, u32, u64, u64) override {}

    bool outOfCacheLines() const override {
        return fakeCacheLines ? outOfLines : real.outOfCacheLines();
    }
    u64 allocatedCacheLines() const override {
        return fakeCacheLines ? allocated : real.allocatedCacheLines();
    }
    u64 maxCacheLines() const override { return fakeCacheLines ? maxLines : real.maxCacheLines(); }
    u64 unusedCacheLineCount() const override {
        return fakeCacheLines ? unused : real.unusedCacheLineCount();
    }
    bool shortOfCacheLines() const override {
        return fakeCacheLines ? shortMark : real.shortOfCacheLines();
    }
    void setShortOfCacheLines(bool isShort) override {
        if (fakeCacheLines)
            shortMark = isShort;
        else
            real.setShortOfCacheLines(isShort);
    }

    ReceiverFileWriter real;
    const FileMapper& mapper;
    std::vector<u64> finishTickets;
    u64 writes = 0;
    u64 failWritesOf = ~u64(0);
    bool failFlushes = false;
    // The figures below answer the cache-line reads only with fakeCacheLines.
    bool fakeCacheLines = false;
    bool outOfLines = false;
    u64 allocated = 0;
    u64 maxLines = 100;
    u64 unused = 0;
    bool shortMark = false;

private:
    static bool flushResult(SharedFile*, void* context) {
        return !static_cast<TestFileWriter*>(context)->failFlushes;
    }
};

const FileMapper::ErrorKey kSource(NetAddress(), 7);

class FileManagerTest : public testfiles::ReceiverTest {
protected:
    // A write manifest of one set holding every file, destinations under <root>/dst.
    void loadWriteManifest(Manifest* m, const std::vector<TreeFile>& files, u32 flags,
                           u32 partFiles = 0) {
        const Split split = splitTree(src, files, {}, ~u64(0) / 2);
        ASSERT_EQ(1u, split.sets.size());
        const ManifestPair pair = writeSetManifests(
            split.sets[0], transferOptions(root + "/dst", flags, partFiles), 0, 1);
        ASSERT_EQ(Manifest::Result_Ok, m->load(pair.write, user)) << m->error();
    }

    // The read manifest of a single set holding every file.
    void loadReadManifest(Manifest* m, const std::vector<TreeFile>& files, u32 flags = 0) {
        const Split split = splitTree(src, files, {}, ~u64(0) / 2);
        ASSERT_EQ(1u, split.sets.size());
        const ManifestPair pair =
            writeSetManifests(split.sets[0], transferOptions(root + "/dst", flags, 0), 0, 1);
        ASSERT_EQ(Manifest::Result_Ok, m->load(pair.read, user)) << m->error();
    }
};

// ---- sending side --------------------------------------------------------------------------

TEST_F(FileManagerTest, SenderReadsBlocksAcrossFileBoundaries)
{
    // 100 + 50 + 60 bytes in block 0 with the start of the fourth file; 1000 bytes in all, so
    // the last block is block 3 with 232 bytes.
    const std::vector<TreeFile> files = {{"a", randomBytes(100, 1)},
                                         {"b", randomBytes(50, 2)},
                                         {"c", randomBytes(60, 3)},
                                         {"d/e", randomBytes(790, 4)}};
    writeTree(src, files, {});
    Manifest m;
    loadReadManifest(&m, files);
    FileMapper mapper(false, 16);
    SenderFileManager stream(nullptr, &mapper, 0);
    ASSERT_TRUE(stream.setManifest(&m).ok());
    EXPECT_EQ(1000u, stream.size());
    EXPECT_EQ(4u, stream.blockCount());
    EXPECT_EQ(232u, stream.blockLength(3));

    std::string data;
    ASSERT_TRUE(readAll(stream, &data).ok());
    EXPECT_EQ(files[0].data + files[1].data + files[2].data + files[3].data, data);

    u8 block[DataStream::BLOCK_SIZE];
    u32 length = 7;
    EXPECT_EQ(u32(StreamError_OffsetOutOfRange), stream.readBlock(4, block, &length, false).code);
    EXPECT_EQ(7u, length);
    EXPECT_EQ(u32(StreamError_ReadOnly), stream.writeBlock(0, block).code);

    // The files stay open for the stream until it gives them back.
    EXPECT_EQ(4u, mapper.entryCount());
    stream.releaseFiles();
    EXPECT_EQ(0u, mapper.entryCount());
}

TEST_F(FileManagerTest, SenderWithoutUserOrManifest)
{
    const std::vector<TreeFile> files = {{"a", randomBytes(300, 1)}};
    writeTree(src, files, {});
    Manifest m;
    loadReadManifest(&m, files);
    m.setUser(User::Ptr());
    FileMapper mapper(false, 16);
    SenderFileManager stream(nullptr, &mapper, 0);
    u8 block[DataStream::BLOCK_SIZE];
    u32 length = 0;
    // No manifest: an empty stream.
    EXPECT_EQ(0u, stream.size());
    EXPECT_EQ(u32(StreamError_OffsetOutOfRange), stream.readBlock(0, block, &length, false).code);
    ASSERT_TRUE(stream.setManifest(&m).ok());
    const StreamStatus status = stream.readBlock(0, block, &length, false);
    EXPECT_EQ(u32(StreamError_UserPermissions), status.code);
    EXPECT_EQ("", status.message);
}

// A source that changed after its manifest was made: gone, truncated before its first read,
// truncated while open. Without skipping, reads of it fail with the file's index (after a
// failed open also once the file is back as it was); with skipping its blocks are zeros from
// the first failure on, its word carries the mark and the table the first failure.
TEST_F(FileManagerTest, ChangedSourceFailsOrIsSkipped)
{
    enum Change { Removed, TruncatedBeforeOpen, TruncatedWhileOpen };
    struct Row {
        const char* label;
        Change change;
        u32 code;
        u32 mark;
        bool failedOpen;  // the mapper remembers it
    };
    const Row rows[] = {
        {"removed", Removed, StreamError_FileChanged, FileFailure_SourceChanged, true},
        {"truncated before open", TruncatedBeforeOpen, StreamError_FileChanged,
         FileFailure_SourceChanged, true},
        {"truncated while open", TruncatedWhileOpen, StreamError_IoError, FileFailure_ReadError,
         false},
    };
    // The raw driver reads through 64 KiB windows: a block beyond the first window of the big
    // file reads what the file holds then.
    const u32 savedDriver = FileMapper::defaultReadDriver();
    FileMapper::setDefaultReadDriver(FileDriver_Raw);
    const std::string big = randomBytes(200000, 7);
    const std::vector<TreeFile> files = {{"first", randomBytes(1000, 5)}, {"big", big},
                                         {"last", randomBytes(300, 6)}};
    const u64 bigIndex = 1;
    const u32 lateBlock = (1000 + 150000) / 256;
    for (const Row& row : rows) {
        for (bool skip : {false, true}) {
            SCOPED_TRACE(std::string(row.label) + (skip ? ", skipping" : ""));
            writeTree(src, files, {});
            Manifest m;
            loadReadManifest(&m, files);
            FileMapper mapper(false, 16);
            SenderFileManager stream(
                nullptr, &mapper, skip ? SenderFileManager::TransferFlag_SkipFailedFiles : 0);
            ASSERT_TRUE(stream.setManifest(&m).ok());
            const std::string path = src + "/big";
            u8 block[DataStream::BLOCK_SIZE];
            u32 length = 0;
            if (row.change == Removed) {
                fs::remove(path);
            } else if (row.change == TruncatedBeforeOpen) {
                ASSERT_EQ(0, ::truncate(path.c_str(), 1000));
            }
            if (row.change == TruncatedWhileOpen) {
                // Block 4 spans the first and the big file: it opens the big one.
                ASSERT_TRUE(stream.readBlock(4, block, &length, false).ok());
                ASSERT_EQ(0, ::truncate(path.c_str(), 1000));
            }

            StreamStatus status = stream.readBlock(lateBlock, block, &length, false);
            if (!skip) {
                EXPECT_EQ(row.code, status.code);
                EXPECT_EQ(bigIndex, status.fileIndex);
                EXPECT_NE(std::string::npos,
                          stream.errorText(status).find(" (file: " + path + ")"));
                // Back as it was: a failed open stands for the stream.
                qvtest::writeFile(path, big);
                if (row.failedOpen) {
                    EXPECT_EQ(row.code, stream.readBlock(lateBlock, block, &length, false).code);
                }
                EXPECT_TRUE(stream.failedFiles().empty());
                EXPECT_EQ(0u, stream.fileFlagWord(bigIndex));
                continue;
            }
            ASSERT_TRUE(status.ok()) << status.text();
            EXPECT_EQ(std::string(256, '\0'), std::string(reinterpret_cast<char*>(block), 256));
            EXPECT_EQ(row.mark, stream.fileFlagWord(bigIndex));
            qvtest::writeFile(path, big);
            // Every block of the failed file is zeros, the others carry their data.
            std::string data;
            ASSERT_TRUE(readAll(stream, &data).ok());
            EXPECT_EQ(files[0].data + std::string(big.size(), '\0') + files[2].data, data);
            const FailedFileTable failed = stream.failedFiles();
            ASSERT_EQ(1u, failed.size());
            EXPECT_EQ(row.code, failed.at(bigIndex).code);
            EXPECT_EQ(bigIndex, failed.at(bigIndex).fileIndex);
            EXPECT_EQ((std::vector<u32>{0, row.mark, 0}), stream.fileFlagWords());
        }
    }
    FileMapper::setDefaultReadDriver(savedDriver);
}

// A manifest without "ff" still gives every entry a word, so a mark on the last file lands.
TEST_F(FileManagerTest, FlagWordsCoverEveryEntryWithoutFf)
{
    const std::vector<TreeFile> files = {{"a", randomBytes(10, 1)}, {"b", randomBytes(20, 2)}};
    writeTree(src, files, {});
    const Split split = splitTree(src, files, {}, 1 << 20);
    std::string text =
        writeSetManifests(split.sets[0], transferOptions(root + "/dst", 0, 0), 0, 1).read;
    const size_t ff = text.find(" \"ff\": [");
    ASSERT_NE(std::string::npos, ff);
    text.erase(ff, text.find('\n', ff) - ff + 1);
    Manifest m;
    ASSERT_EQ(Manifest::Result_Ok, m.load(text, user)) << m.error();
    ASSERT_TRUE(m.fileFlagList().empty());

    FileMapper mapper(false, 16);
    SenderFileManager stream(nullptr, &mapper, SenderFileManager::TransferFlag_SkipFailedFiles);
    ASSERT_TRUE(stream.setManifest(&m).ok());
    EXPECT_EQ((std::vector<u32>{0, 0}), stream.fileFlagWords());
    fs::remove(src + "/b");
    std::string data;
    ASSERT_TRUE(readAll(stream, &data).ok());
    EXPECT_EQ(files[0].data + std::string(20, '\0'), data);
    EXPECT_EQ((std::vector<u32>{0, FileFailure_SourceChanged}), stream.fileFlagWords());
}

TEST_F(FileManagerTest, ErrorTexts)
{
    const std::vector<TreeFile> files = {{"a", randomBytes(10, 1)}, {"b", randomBytes(20, 2)}};
    writeTree(src, files, {});
    Manifest m;
    loadReadManifest(&m, files);
    FileMapper mapper(false, 16);
    SenderFileManager stream(nullptr, &mapper, 0);
    struct Row {
        StreamStatus status;
        std::string text;
    };
    const std::string b = " (file: " + src + "/b)";
    ASSERT_TRUE(stream.setManifest(&m).ok());
    const Row rows[] = {
        {StreamStatus(), ""},
        {StreamStatus(StreamError_CreationPending), "File creation pending"},
        {StreamStatus(StreamError_IoError, "memory mapped file read IO error", 1),
         "memory mapped file read IO error" + b},
        {StreamStatus(StreamError_FileChanged, "", 1), "File changed during a transfer" + b},
        // An index past the entries names no file.
        {StreamStatus(StreamError_IoError, "", 2), "File I/O error"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.text, stream.errorText(row.status));
}

// Cloud sets are not served by these streams yet: refused, never read as local files.
TEST_F(FileManagerTest, CloudSetsAreRefused)
{
    const std::vector<TreeFile> files = {{"a", randomBytes(10, 1)}};
    writeTree(src, files, {});
    Split split = splitTree(src, files, {}, 1 << 20);
    split.sets[0].type = 1;
    Manifest m;
    ASSERT_EQ(Manifest::Result_Ok,
              m.load(writeSetManifests(split.sets[0], transferOptions("", 0, 0), 0, 1).read, user));
    FileMapper mapper(false, 16);
    SenderFileManager stream(nullptr, &mapper, 0);
    ASSERT_TRUE(stream.setManifest(&m).ok());
    u8 block[DataStream::BLOCK_SIZE];
    u32 length = 0;
    const StreamStatus status = stream.readBlock(0, block, &length, false);
    EXPECT_EQ(u32(StreamError_Sandbox), status.code);
    EXPECT_EQ("Invalid sandbox type", status.message);
    EXPECT_EQ(0u, mapper.entryCount());
}

// ---- the round trip ------------------------------------------------------------------------

// A tree of empty files, files under 256 bytes (block 0 spans three of them), sizes around
// multiples of 256 and files split over several sets, cut into sets of 2560 bytes, each set read
// through a sender's stream and written through a receiver's into part files; the completion
// manifest moves them. diff finds nothing between the trees.
TEST_F(FileManagerTest, TreeRoundTripThroughPartFiles)
{
    std::vector<TreeFile> files = {{"small/a", "", 0}, {"small/b", "", 0}};
    files[0].data = randomBytes(100, 1);
    files[1].data = randomBytes(50, 2);
    files.push_back({"small/c", randomBytes(60, 3)});
    files.push_back({"empty-one", ""});
    files.push_back({"deep/er/empty-two", ""});
    u32 seed = 10;
    for (u64 size : {1, 255, 256, 257, 511, 512, 513, 767, 768, 769, 2559, 2560, 2561, 5120,
                     6000, 12345})
        files.push_back({"sizes/s" + std::to_string(size), randomBytes(size_t(size), seed++)});
    files.push_back({"last", randomBytes(3, seed++)});
    const std::vector<std::string> emptyDirs = {"an-empty-dir", "deep/er/and/one/more"};
    writeTree(src, files, emptyDirs);

    const u64 kSplitSize = 2560;
    const Split split = splitTree(src, files, emptyDirs, kSplitSize);
    ASSERT_GT(split.sets.size(), 10u);
    const ManifestOptions options = transferOptions(root + "/dst", 0, 1);

    FileLockTable locks;
    TestFileWriter writer;
    FileMapper senderMapper(false, 16);
    const u32 setCount = u32(split.sets.size());
    u64 blocks = 0;
    for (u32 index = 0; index < setCount; ++index) {
        SCOPED_TRACE("set " + std::to_string(index));
        const ManifestPair pair = writeSetManifests(split.sets[index], options, index, setCount);
        Manifest read, write;
        ASSERT_EQ(Manifest::Result_Ok, read.load(pair.read, user)) << read.error();
        ASSERT_EQ(Manifest::Result_Ok, write.load(pair.write, user)) << write.error();
        SenderFileManager sender(nullptr, &senderMapper, 0);
        ReceiverFileManager receiver(nullptr, &locks, nullptr, kSource, &writer);
        ASSERT_TRUE(sender.setManifest(&read).ok());
        ASSERT_TRUE(receiver.setManifest(&write).ok());
        ASSERT_EQ(sender.size(), receiver.size());
        EXPECT_EQ(split.sets[index].size, receiver.size());
        const StreamStatus copied = copyBlocks(sender, receiver, 0, ~u64(0), 5);
        ASSERT_TRUE(copied.ok()) << receiver.errorText(copied);
        blocks += receiver.blockCount();
        releaseWhenComplete(receiver);
        const StreamStatus finished = receiver.finish();
        ASSERT_TRUE(finished.ok()) << receiver.errorText(finished);
        EXPECT_TRUE(receiver.failedFiles().empty());
        sender.releaseFiles();
        EXPECT_EQ(0u, senderMapper.entryCount());
    }
    EXPECT_GE(writer.writes, blocks);
    EXPECT_EQ(0u, writer.mapper.pendingRequestCount());

    // Before completion the data waits in the part files.
    EXPECT_FALSE(fs::exists(root + "/dst/last"));
    EXPECT_TRUE(fs::exists(root + "/dst/.qorpart_" + kId + "/last"));

    const ManifestPair completion = writeCompletionManifests(split.full, setCount, options);
    Manifest write;
    ASSERT_EQ(Manifest::Result_Ok, write.load(completion.write, user)) << write.error();
    ReceiverFileManager receiver(nullptr, &locks, nullptr, kSource, &writer);
    ASSERT_TRUE(receiver.setManifest(&write).ok());
    EXPECT_FALSE(receiver.hasWriterInstance());
    EXPECT_EQ(0u, receiver.size());
    releaseWhenComplete(receiver);
    const StreamStatus finished = receiver.finish();
    ASSERT_TRUE(finished.ok()) << receiver.errorText(finished);
    EXPECT_EQ(0u, locks.size());

    const qvtest::RunResult diff = qvtest::runProgram({"/usr/bin/diff", "-r", src, root + "/dst"});
    EXPECT_EQ(0, diff.exitCode) << diff.out;
    EXPECT_EQ("", diff.out);
}

// ---- receiving side ------------------------------------------------------------------------

// The first file lies partly in the next set, so its creation waits for the transfer's lock,
// which the test holds: until it lets go, writes answer code 3 and the receiver takes no data.
TEST_F(FileManagerTest, WritesWaitForFileCreation)
{
    const std::vector<TreeFile> files = {{"split", randomBytes(3000, 1)}};
    writeTree(src, files, {});
    const Split split = splitTree(src, files, {}, 2560);
    ASSERT_EQ(2u, split.sets.size());
    Manifest write;
    ASSERT_EQ(Manifest::Result_Ok,
              write.load(writeSetManifests(split.sets[0], transferOptions(root + "/dst", 0, 0),
                                           0, 2).write,
                         user));
    FileLockTable locks;
    TestFileWriter writer;
    writer.allocated = 0;
    ReceiverFileManager receiver(nullptr, &locks, nullptr, kSource, &writer);
    const std::string data = files[0].data;
    const u8* block = reinterpret_cast<const u8*>(data.data());
    {
        w4::Mutex& transferLock = locks.get(kId);
        std::optional<w4::MutexLock> held;
        held.emplace(transferLock);
        ASSERT_TRUE(receiver.setManifest(&write).ok());
        ASSERT_TRUE(qvtest::eventually([&] { return locks.users(kId) == 2; }));
        const StreamStatus pending = receiver.writeBlock(0, block);
        EXPECT_EQ(u32(StreamError_CreationPending), pending.code);
        EXPECT_EQ("File creation pending", receiver.errorText(StreamStatus(pending.code)));
        EXPECT_FALSE(receiver.canAcceptData());
        EXPECT_EQ(0u, writer.writes);
        held.reset();
        locks.release(kId);
    }
    ASSERT_TRUE(qvtest::eventually([&] { return receiver.canAcceptData(); }));
    ASSERT_TRUE(receiver.writeBlock(0, block).ok());
    EXPECT_EQ(1u, writer.writes);
    u8 out[DataStream::BLOCK_SIZE];
    u32 length = 0;
    EXPECT_EQ(u32(StreamError_ReadOnly), receiver.readBlock(0, out, &length, false).code);
    EXPECT_EQ(u32(StreamError_OffsetOutOfRange), receiver.writeBlock(10, block).code);
    const StreamStatus finished = receiver.finish();
    EXPECT_TRUE(finished.ok()) << receiver.errorText(finished);
    EXPECT_EQ(data.substr(0, 256), qvtest::readFile(root + "/dst/split").substr(0, 256));
}

// A destination that vanished after its creation: the failed open answers every later write
// with its status, also once the file is back.
TEST_F(FileManagerTest, FailedOpenOfDestinationStands)
{
    const std::vector<TreeFile> files = {{"a", randomBytes(600, 1)}};
    Manifest write;
    loadWriteManifest(&write, files, 0);
    FileLockTable locks;
    TestFileWriter writer;
    ReceiverFileManager receiver(nullptr, &locks, nullptr, kSource, &writer);
    ASSERT_TRUE(receiver.setManifest(&write).ok());
    ASSERT_TRUE(qvtest::eventually([&] { return receiver.createFilesTask().progress() >= 1; }));
    const std::string path = root + "/dst/a";
    ASSERT_TRUE(fs::exists(path));
    fs::remove(path);
    const u8* data = reinterpret_cast<const u8*>(files[0].data.data());
    StreamStatus status = receiver.writeBlock(0, data);
    // The pool opens the file when it writes the block's line: the failure answers the writes
    // after that.
    ASSERT_TRUE(status.ok());
    ASSERT_TRUE(qvtest::eventually([&] {
        writer.pass();
        return !writer.real.streamStatus(receiver.streamId()).ok();
    }));
    status = receiver.writeBlock(0, data);
    EXPECT_EQ(u32(StreamError_FileChanged), status.code);
    EXPECT_EQ(0u, status.fileIndex);
    qvtest::writeFile(path, std::string(600, 'x'));
    EXPECT_EQ(u32(StreamError_FileChanged), receiver.writeBlock(1, data + 256).code);
    EXPECT_EQ(std::string(600, 'x'), qvtest::readFile(path));
    receiver.cancel();
}

// canAcceptData against the writer's cache lines: below the maximum always; at the maximum a
// tenth must be unused, a fifth while the writer is marked short, and the mark follows.
TEST_F(FileManagerTest, CacheLineThresholds)
{
    struct Row {
        bool outOfLines;
        u64 allocated, maxLines, unused;
        bool shortBefore;
        bool accepts, shortAfter;
    };
    const Row rows[] = {
        {false, 99, 100, 0, true, true, true},      // lines left to allocate
        {true, 50, 100, 50, false, false, false},   // a write found no free line
        {false, 100, 100, 10, false, true, false},  // a tenth free
        {false, 100, 100, 9, false, false, true},   // short of a tenth: marked
        {false, 100, 100, 19, true, false, true},   // once short, a fifth is needed
        {false, 100, 100, 20, true, true, false},
        {false, 9, 9, 0, false, true, false},       // a tenth of 9 is 0
    };
    const std::vector<TreeFile> files = {{"a", randomBytes(600, 1)}};
    Manifest write;
    loadWriteManifest(&write, files, 0);
    FileLockTable locks;
    TestFileWriter writer;
    writer.fakeCacheLines = true;
    ReceiverFileManager receiver(nullptr, &locks, nullptr, kSource, &writer);
    ASSERT_TRUE(receiver.setManifest(&write).ok());
    ASSERT_TRUE(receiver.hasWriterInstance());
    ASSERT_TRUE(qvtest::eventually([&] { return receiver.createFilesTask().progress() >= 1; }));
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.allocated << "/" << row.maxLines << " unused "
                                          << row.unused << (row.shortBefore ? " short" : ""));
        writer.outOfLines = row.outOfLines;
        writer.allocated = row.allocated;
        writer.maxLines = row.maxLines;
        writer.unused = row.unused;
        writer.shortMark = row.shortBefore;
        EXPECT_EQ(row.accepts, receiver.canAcceptData());
        EXPECT_EQ(row.shortAfter, writer.shortMark);
    }

    // Without a writer instance (a completion manifest) only the upload would count.
    writer.outOfLines = true;
    ReceiverFileManager idle(nullptr, &locks, nullptr, kSource, &writer);
    EXPECT_TRUE(idle.canAcceptData());
}

// finish reports success only once the stream's writes are flushed: also writes after the last
// release, and flushes queued before a release that had nothing new to queue. An injected flush
// failure must reach the result: as the stream's, or as the file's where failed files are
// skipped.
TEST_F(FileManagerTest, FinishWaitsForTheStreamsFlushes)
{
    const std::vector<TreeFile> files = {{"a", randomBytes(600, 1)}, {"b", randomBytes(300, 2)}};
    const std::string all = files[0].data + files[1].data;
    const u8* data = reinterpret_cast<const u8*>(all.data());
    enum Case { NoRelease, EmptyLastRelease };
    for (Case c : {NoRelease, EmptyLastRelease}) {
        SCOPED_TRACE(c == NoRelease ? "no release after the writes" : "an empty last release");
        fs::remove_all(root + "/dst");
        Manifest write;
        const u32 flags = c == EmptyLastRelease ? u32(Manifest::ManifestFlags_SkipFailedFiles) : 0u;
        loadWriteManifest(&write, files, flags);
        FileLockTable locks;
        TestFileWriter writer;
        writer.failFlushes = true;
        ReceiverFileManager receiver(nullptr, &locks, nullptr, kSource, &writer);
        ASSERT_TRUE(receiver.setManifest(&write).ok());
        ASSERT_TRUE(qvtest::eventually([&] { return receiver.createFilesTask().progress() >= 2; }));
        ASSERT_TRUE(receiver.writeBlock(0, data).ok());
        if (c == EmptyLastRelease) {
            receiver.releaseFiles();
            // The pool has flushed "a" but not handed the result back yet.
            writer.runFlushes(false);
            // Block 3 lies in "b" alone, whose writes fail and are skipped: nothing new to
            // flush at the next release.
            writer.failWritesOf = 1;
            ASSERT_TRUE(receiver.writeBlock(3, data + 768).ok());
            EXPECT_TRUE(receiver.isFileFailed(1));
            receiver.releaseFiles();
        }
        const StreamStatus finished = receiver.finish();
        StreamStatus failure = finished;
        if (c == EmptyLastRelease) {
            EXPECT_TRUE(finished.ok()) << finished.text();
            ASSERT_EQ(1u, receiver.failedFiles().count(0));
            failure = receiver.failedFiles().at(0);
            EXPECT_EQ(u32(FileFailure_WriteError), receiver.fileFlagWord(0));
        }
        EXPECT_EQ(u32(StreamError_IoError), failure.code);
        EXPECT_EQ("Failed to flush file: " + w4::systemErrorText(EIO), failure.message);
        ASSERT_FALSE(writer.finishTickets.empty());
        EXPECT_NE(0u, writer.finishTickets.back());
        EXPECT_EQ(0u, writer.mapper.pendingRequestCount());
    }
}

// With skipping, a write failure of code 8 marks the file and the stream goes on; without, the
// failure ends the write with the file's index.
TEST_F(FileManagerTest, WriteFailuresAreSkippedOnlyForCode8)
{
    const std::vector<TreeFile> files = {{"a", randomBytes(300, 1)}, {"b", randomBytes(300, 2)}};
    const std::string all = files[0].data + files[1].data;
    const u8* data = reinterpret_cast<const u8*>(all.data());
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "skipping" : "not skipping");
        fs::remove_all(root + "/dst");
        Manifest write;
        const u32 flags = skip ? u32(Manifest::ManifestFlags_SkipFailedFiles) : 0u;
        loadWriteManifest(&write, files, flags);
        FileLockTable locks;
        TestFileWriter writer;
        ReceiverFileManager receiver(nullptr, &locks, nullptr, kSource, &writer);
        ASSERT_TRUE(receiver.setManifest(&write).ok());
        ASSERT_TRUE(qvtest::eventually([&] { return receiver.createFilesTask().progress() >= 2; }));
        writer.failWritesOf = 0;
        // Block 1 ends "a" and begins "b".
        const StreamStatus status = receiver.writeBlock(1, data + 256);
        if (!skip) {
            EXPECT_EQ(u32(StreamError_IoError), status.code);
            EXPECT_EQ(0u, status.fileIndex);
            EXPECT_EQ("injected write error (file: a)", receiver.errorText(status));
            EXPECT_TRUE(receiver.failedFiles().empty());
            continue;
        }
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(u32(FileFailure_WriteError), receiver.fileFlagWord(0));
        EXPECT_EQ(1u, receiver.failedFiles().count(0));
        const u64 writes = writer.writes;
        // A failed file's blocks no longer reach the writer; b's do.
        ASSERT_TRUE(receiver.writeBlock(0, data).ok());
        EXPECT_EQ(writes, writer.writes);
        ASSERT_TRUE(receiver.writeBlock(2, data + 512).ok());
        EXPECT_EQ(writes + 1, writer.writes);
        EXPECT_TRUE(receiver.finish().ok());
        EXPECT_EQ(all.substr(300), qvtest::readFile(root + "/dst/b"));
    }
}

// A set without write access: its destinations are neither created nor written, even one that
// exists, and the stream still takes every block.
TEST_F(FileManagerTest, SetWithoutWriteAccessWritesNothing)
{
    const std::vector<TreeFile> files = {{"a", randomBytes(600, 1)}};
    const std::string path = root + "/dst/a";
    fs::create_directories(root + "/dst");
    qvtest::writeFile(path, std::string(600, 'x'));
    Manifest write;
    loadWriteManifest(&write, files, Manifest::ManifestFlags_NoWrite);
    FileLockTable locks;
    TestFileWriter writer;
    ReceiverFileManager receiver(nullptr, &locks, nullptr, kSource, &writer);
    ASSERT_TRUE(receiver.setManifest(&write).ok());
    EXPECT_FALSE(receiver.hasWriterInstance());
    for (u32 b = 0; b < receiver.blockCount(); ++b) {
        ASSERT_TRUE(qvtest::eventually([&] { return receiver.canAcceptData(); }));
        const u8* block = reinterpret_cast<const u8*>(files[0].data.data()) + 256 * b;
        StreamStatus status;
        ASSERT_TRUE(qvtest::eventually([&] {
            status = receiver.writeBlock(b, block);
            return status.code != StreamError_CreationPending;
        }));
        EXPECT_TRUE(status.ok()) << status.text();
    }
    EXPECT_TRUE(receiver.finish().ok());
    EXPECT_EQ(0u, writer.writes);
    EXPECT_EQ(std::string(600, 'x'), qvtest::readFile(path));
    const auto entries = std::distance(fs::directory_iterator(root + "/dst"),
                                       fs::directory_iterator());
    EXPECT_EQ(1, entries);
}

} // namespace
} // namespace vq

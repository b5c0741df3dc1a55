// The file managers: blocks read across file boundaries, sources that changed after their
// manifest was made (failing, or skipped as zeros with their marks), flag words for manifests
// without "ff", and error texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "server/files/filemanager.h"
#include "server/files/filemapper.h"
#include "server/manifests/manifest.h"
#include "server/users/superusers.h"
#include "server/users/user.h"
#include "support/testsupport.h"

namespace fs = boost::filesystem;

namespace vq {
namespace {

const std::string kId = "0123456789abcdef20000000000000a7";

std::string randomBytes(size_t size, u32 seed)
{
    std::mt19937 rng(seed);
    std::string data(size, '\0');
    for (auto& c : data)
        c = static_cast<char>(rng());
    return data;
}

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
        const u32 flags = f.flags | (size > splitSize ? u32(Manifest::FileFlags_MultipartSplit) : 0u);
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

class FileManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Superusers::resetForTest();
        User::initialize("", {}, {});
        resetThreadImpersonationName();
        user = User::makeProcessUser(RootPath());
        ASSERT_TRUE(user->authenticate(""));
        root = fs::canonical(tmp.path()).string();
        src = root + "/src";
        fs::create_directories(src);
    }
    void TearDown() override {
        (void)revertThreadImpersonation();
        Superusers::resetForTest();
    }

    // The read manifest of a single set holding every file.
    void loadReadManifest(Manifest* m, const std::vector<TreeFile>& files, u32 flags = 0) {
        const Split split = splitTree(src, files, {}, ~u64(0) / 2);
        ASSERT_EQ(1u, split.sets.size());
        const ManifestPair pair =
            writeSetManifests(split.sets[0], transferOptions(root + "/dst", flags, 0), 0, 1);
        ASSERT_EQ(Manifest::Result_Ok, m->load(pair.read, user)) << m->error();
    }

    qvtest::TempDir tmp;
    User::Ptr user;
    std::string root;
    std::string src;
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
// failed open also once the file is back as it was); with skipping its blocks are zeros from the first failure
// on, its word carries the mark and the table the first failure.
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

} // namespace
} // namespace vq

// The manifest writers and the object's lookups: pairs written and read back, the exact text
// of a small set, the completion pair, initial block ranges, positions, entries and hashes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/jsonreader.h"
#include "server/manifests/manifest.h"
#include "support/testsupport.h"

namespace fs = boost::filesystem;

namespace vq {
namespace {

const std::string kId = "0123456789abcdef20000000000000a7";
const std::string kToken = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop_+";

// Three files of 10, 20 and 30 bytes, the first from byte 4; an empty file and two empty
// directories. Entries: 0-2 files, 3 the empty file, 4-5 the directories.
ManifestSet threeFiles() {
    ManifestSet set;
    set.type = 0;
    set.size = 56;
    set.offset = 4;
    set.sources = {"/src/a", "/src/b", "/src/c"};
    set.destinations = {"a", "sub/b", "c"};
    set.sizes = {10, 20, 30};
    set.times = {1000, 2000, 3000};
    set.emptyFiles = {"e"};
    set.emptyFileTimes = {4000};
    set.emptyDirs = {"d1", "d2/"};
    set.flags = {1, 0, 2, 0, 0, 0};
    set.indexes = {7, 8, 9, 10, 11, 12};
    return set;
}

// Leaves part files at their default and names a destination root, so a test that wants part files
// has to turn them on itself.
ManifestOptions options() {
    ManifestOptions o;
    o.destinationRoot = "/dest";
    o.userName = "bob";
    o.password = "pw";
    o.senderUser = "alice";
    o.senderToken = "";
    o.creationTime = 1700000000000000;
    o.flags = Manifest::ManifestFlags_WaitForFiles | Manifest::ManifestFlags_NoWrite;
    o.overwriteMode = 3;
    o.timeResolution = 2000000;
    o.transferId = kId;
    o.userData = {{"z", "last"}, {"a", "first"}};
    o.cleanupToken = kToken;
    return o;
}

// Resumes one character after each hit rather than past the whole match, so overlapping
// occurrences would be counted as well.
size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// The member names of a JSON object, in text order.
std::vector<std::string> memberOrder(const std::string& text) {
    std::vector<std::string> keys;
    size_t pos = 0;
    // Members stand one a line at indent 1: `\n "key": `.
    while ((pos = text.find("\n \"", pos)) != std::string::npos) {
        // The match is three characters long (newline, space, quote), so the key begins at pos + 3
        // and runs to the next quote. Keys containing escaped quotes would be cut short.
        size_t start = pos + 3;
        size_t end = text.find('"', start);
        keys.push_back(text.substr(start, end - start));
        pos = end;
    }
    return keys;
}

// Compares whole strings, so any change in member order, spacing or number format shows up here.
// The two texts share everything up to "ct"; after that the read side lists source paths and the
// file type, the write side destination paths and the receiver's settings.
TEST(ManifestWriter, SmallSetHasThisExactText) {
    ManifestSet set;
    set.type = 1;
    set.size = 5;
    set.sources = {"/s/x"};
    set.destinations = {"x"};
    set.sizes = {5};
    set.times = {7};
    set.flags = {1};
    set.indexes = {0};
    ManifestOptions o;
    o.transferId = kId;
    o.userName = "u";
    // The quote in the password has to come out escaped, or the text would stop being valid JSON.
    o.password = "p\"w";
    // The writer adds a bit of its own: 0x9 goes in and "g" comes out as 41, which is 0x29.
    o.flags = 0x9;
    o.partFiles = 1;
    o.overwriteMode = 2;
    o.creationTime = 42;
    o.userData = {{"k", "v"}};
    o.stagingArea = "area";
    const ManifestPair pair = writeSetManifests(set, o, 0, 1);
    const std::string common =
        "{\n"
        " \"v\": 3,\n"
        " \"f\": 1,\n"
        " \"g\": 41,\n"
        " \"id\": \"" + kId + "\",\n"
        " \"u\": \"u\",\n"
        " \"p\": \"p\\\"w\",\n"
        " \"k\": \"\",\n"
        " \"t\": 0,\n"
        " \"i\": 0,\n"
        " \"ss\": 1,\n"
        " \"s\": 5,\n"
        " \"o\": 0,\n"
        " \"fs\": [5],\n"
        " \"mt\": [7],\n"
        " \"ff\": [1],\n"
        " \"fi\": [0],\n"
        " \"ud\": {\n"
        "  \"k\": \"v\"\n"
        " },\n"
        " \"ct\": \"\",\n";
    EXPECT_EQ(common +
                  " \"fp\": [\"/s/x\"],\n"
                  " \"ft\": 1\n"
                  "}",
              pair.read);
    EXPECT_EQ(common +
                  " \"fp\": [\"x\"],\n"
                  " \"r\": \"\",\n"
                  " \"su\": \"\",\n"
                  " \"sk\": \"\",\n"
                  " \"sm\": 42,\n"
                  " \"ef\": [],\n"
                  " \"eft\": [],\n"
                  " \"ed\": [],\n"
                  " \"st\": \"area\",\n"
                  " \"ow\": 2,\n"
                  " \"fr\": 0,\n"
                  " \"pf\": 1\n"
                  "}",
              pair.write);
    // Nothing in user data: an empty object.
    o.userData.clear();
    EXPECT_NE(std::string::npos, writeSetManifests(set, o, 0, 1).write.find(" \"ud\": {},\n"));
}

// Checks member order in the text first, then loads each half and compares the parsed entries with
// the set they came from. The null user passed to load leaves the paths unconfined, so the read
// side keeps the source paths as written.
TEST(ManifestWriter, PairReadsBackEntryByEntry) {
    const ManifestPair pair = writeSetManifests(threeFiles(), options(), 2, 5);
    EXPECT_EQ((std::vector<std::string>{"v", "f", "g", "id", "u", "p", "k", "t", "i", "ss", "s",
                                        "o", "fs", "mt", "ff", "fi", "ud", "ct", "fp", "ft"}),
              memberOrder(pair.read));
    EXPECT_EQ((std::vector<std::string>{"v", "f", "g", "id", "u", "p", "k", "t", "i", "ss", "s",
                                        "o", "fs", "mt", "ff", "fi", "ud", "ct", "fp", "r", "su",
                                        "sk", "sm", "ef", "eft", "ed", "st", "ow", "fr", "pf"}),
              memberOrder(pair.write));

    Manifest read;
    ASSERT_EQ(Manifest::Result_Ok, read.load(pair.read, User::Ptr())) << read.error();
    ASSERT_EQ(3u, read.fileList().size());
    EXPECT_EQ(0x29u, read.flags());
    EXPECT_EQ(0, read.fileType());
    EXPECT_EQ(2u, read.setIndex());
    EXPECT_EQ(5u, read.setCount());
    EXPECT_EQ(kToken, read.cleanupToken());
    EXPECT_EQ(2u, read.userData().size());
    struct Expect {
        const char* path;
        u64 size, mtime, startOffset, startPosition;
    };
    // Start positions count bytes within the set, so the skipped bytes of the first file don't
    // take part: b starts at 10 - 4 = 6 and c at 6 + 20 = 26. The start offset applies to the
    // first file alone.
    const Expect files[] = {{"/src/a", 10, 1000, 4, 0}, {"/src/b", 20, 2000, 0, 6},
                            {"/src/c", 30, 3000, 0, 26}};
    for (size_t i = 0; i < 3; ++i) {
        const Manifest::FileEntry& e = read.fileList()[i];
        EXPECT_EQ(files[i].path, e.resolved.string());
        EXPECT_EQ(files[i].path, e.input.string());
        EXPECT_EQ(nullptr, e.root);
        EXPECT_EQ(files[i].size, e.size);
        EXPECT_EQ(files[i].mtime, e.mtime);
        EXPECT_EQ(files[i].startOffset, e.startOffset);
        EXPECT_EQ(files[i].startPosition, e.startPosition);
        EXPECT_EQ(e.resolved, e.writePath) << "no part files";
        EXPECT_EQ(e.pathHash, e.writePathHash);
    }
    // The read manifest carries no empty entries, so its "ff" list is longer than its entries.
    EXPECT_EQ(3u, read.entryCount());
    EXPECT_EQ(2u, read.fileFlags(2));

    // The write manifest, not sandboxed: destinations under "r"; with part files.
    ManifestOptions o = options();
    o.partFiles = 1;
    o.overwriteMode = 2;
    Manifest write;
    ASSERT_EQ(Manifest::Result_Ok,
              write.load(writeSetManifests(threeFiles(), o, 2, 5).write, User::Ptr()))
        << write.error();
    ASSERT_EQ(3u, write.fileList().size());
    ASSERT_EQ(1u, write.emptyFiles().size());
    ASSERT_EQ(2u, write.emptyDirs().size());
    EXPECT_EQ(6u, write.entryCount());
    EXPECT_EQ("/dest/sub/b", write.fileList()[1].resolved.string());
    // The part directory goes between the file's own parent and its name, not directly under the
    // root: sub/b is written in sub's part directory, so each destination directory has its own.
    // The hash of the write path therefore differs from that of the final path.
    EXPECT_EQ("/dest/sub/.qorpart_" + kId + "/b", write.fileList()[1].writePath.string());
    EXPECT_EQ(manifestPathHash(write.fileList()[1].writePath), write.fileList()[1].writePathHash);
    EXPECT_NE(write.fileList()[1].pathHash, write.fileList()[1].writePathHash);
    EXPECT_EQ("/dest/.qorpart_" + kId + "/a", write.fileList()[0].writePath.string());
    EXPECT_EQ(".qorpart_" + kId, write.partFileDirName());
    EXPECT_EQ("/dest/e", write.emptyFiles()[0].resolved.string());
    // The trailing slash of "d2/" survives being joined to the root.
    EXPECT_EQ("/dest/d2/", write.emptyDirs()[1].resolved.string());
    EXPECT_EQ(std::vector<u64>{4000}, write.emptyFileTimes());
    EXPECT_EQ("/dest", write.destinationRoot().string());
    EXPECT_EQ("alice", write.senderUser());
    EXPECT_EQ(1700000000000000u, write.startTime());
    EXPECT_EQ(2u, write.overwriteMode());
    EXPECT_EQ(2000000u, write.fileTimeResolution());
    // The file type is written to the read manifest alone, as "ft"; without that member the loaded
    // object reports -1.
    EXPECT_EQ(-1, write.fileType());
    EXPECT_EQ(56u, write.size());
    // Entry order: files, the empty file, the directories.
    EXPECT_EQ(&write.fileList()[2], write.entryAt(2));
    EXPECT_EQ(&write.emptyFiles()[0], write.entryAt(3));
    EXPECT_EQ(&write.emptyDirs()[1], write.entryAt(5));
    EXPECT_EQ(nullptr, write.entryAt(6));
    EXPECT_EQ(std::vector<u64>({7, 8, 9, 10, 11, 12}), write.overallIndexes());
}

// Text that searches for the "ff" key by its literal must not hit a user-supplied value. Escaping
// ensures this: a quote inside a string gets a backslash before it, so the value holds "ff\": and
// never the unescaped key with its colon.
TEST(ManifestWriter, FfLiteralOccursOnceWhateverTheCredentials) {
    ManifestOptions o = options();
    o.userName = "\"ff\": [9]";
    o.password = "a\"ff\":\"";
    o.token = "\"ff\":";
    const ManifestPair pair = writeSetManifests(threeFiles(), o, 0, 1);
    for (const std::string* text : {&pair.read, &pair.write}) {
        EXPECT_EQ(1u, count(*text, "\"ff\":"));
        const size_t at = text->find("\"ff\":");
        // The list is flat, so the first closing bracket after the key ends it.
        EXPECT_EQ("\"ff\": [1, 0, 2, 0, 0, 0]", text->substr(at, text->find(']', at) + 1 - at));
    }
    Manifest m;
    ASSERT_EQ(Manifest::Result_Ok, m.load(pair.write, User::Ptr())) << m.error();
}

TEST(ManifestWriter, CompletionPairListsEveryEntryWithoutData) {
    // The full set of a transfer keeps the empty entries' flags and indexes apart.
    ManifestSet full;
    full.size = 300;
    full.sources = {"/s/a", "/s/b"};
    full.destinations = {"a", "b"};
    full.sizes = {100, 200};
    full.times = {1, 2};
    full.flags = {0x2, 0x1};
    full.indexes = {0, 1};
    full.emptyFiles = {"e"};
    full.emptyFileTimes = {3};
    full.emptyFileFlags = {0x4};
    full.emptyFileIndexes = {2};
    full.emptyDirs = {"d"};
    full.emptyDirTimes = {4};
    full.emptyDirFlags = {0x8};
    full.emptyDirIndexes = {3};
    // Flags and indexes are joined in entry order: files, then empty files, then empty
    // directories. The flags 2 and 1, then 4, then 8 become one list of four.
    const ManifestPair pair = writeCompletionManifests(full, 3, options());

    for (const std::string* text : {&pair.read, &pair.write}) {
        EXPECT_NE(std::string::npos, text->find(" \"ff\": [2, 1, 4, 8],\n"));
        EXPECT_NE(std::string::npos, text->find(" \"fi\": [0, 1, 2, 3],\n"));
    }
    Manifest m;
    ASSERT_EQ(Manifest::Result_Ok, m.load(pair.write, User::Ptr())) << m.error();
    // The total is written as 0 although the files add up to 300 bytes, while their own sizes stay
    // listed. The completion flag is what makes load accept that mismatch.
    EXPECT_EQ(0u, m.size());
    // A completion manifest takes the set count as its own index, one past the last data set: with
    // 3 sets the data sets are 0 to 2 and this one is 3.
    EXPECT_EQ(3u, m.setIndex());
    EXPECT_EQ(3u, m.setCount());
    // Compared with the 0x29 of an ordinary manifest with these options, 0x10 is added.
    EXPECT_EQ(0x39u, m.flags()) << "completion and full flags added to the transfer's";
    EXPECT_EQ(4u, m.entryCount());
    EXPECT_EQ(0x8u, m.fileFlags(3));
    EXPECT_TRUE(m.isValid());
    // The same entries with "s" 0 but without the completion flag: refused.
    ManifestSet set = threeFiles();
    set.size = 0;
    Manifest plain;
    EXPECT_EQ(Manifest::Result_Invalid,
              plain.load(writeSetManifests(set, options(), 0, 1).write, User::Ptr()));
    EXPECT_EQ("Invalid manifest: file sizes do not match the total manifest size.", plain.error());
}

TEST(ManifestWriter, InitialBlockRangesComeAfterTheSortedMembers) {
    ManifestSet set = threeFiles();
    set.sizes = {1000, 2000, 3000};
    set.size = 5996;  // blocks 0 to 23
    const ManifestPair pair = writeSetManifests(set, options(), 0, 1);
    // Block 0 is in both lists and block 1 in neither, so a mix-up of the two lists, or a merge of
    // them, would be noticed.
    BlockRangeList mine, others;
    (void)addBlockRange(mine, 0, 0);
    (void)addBlockRange(others, 0, 0);
    (void)addBlockRange(others, 2, 23);
    std::string out = "untouched";
    ASSERT_TRUE(addInitialBlockRanges(&out, pair.write, 0x1234, mine, others));
    // The original members come out in alphabetical order instead of the writer's, and the three
    // range members are appended after them, outside that order.
    EXPECT_EQ((std::vector<std::string>{"ct", "ed", "ef", "eft", "f", "ff", "fi", "fp", "fr", "fs",
                                        "g", "i", "id", "k", "mt", "o", "ow", "p", "pf", "r", "s",
                                        "sk", "sm", "ss", "st", "su", "t", "u", "ud", "v", "bi",
                                        "by", "bn"}),
              memberOrder(out));
    // Arrays are no longer on one line.
    EXPECT_NE(std::string::npos, out.find(" \"fs\": [\n  1000,\n  2000,\n  3000\n ],\n"));

    Manifest m;
    ASSERT_EQ(Manifest::Result_Ok, m.load(out, User::Ptr())) << m.error();
    EXPECT_TRUE(m.hasInitialRanges());
    EXPECT_EQ(0x1234u, m.receiverInstanceId());
    // The id decides which list is returned: the one stored in the manifest gets the first list,
    // any other id the second. An id that is off by one already counts as another.
    EXPECT_EQ(mine, m.initialBlockRanges(0x1234));
    EXPECT_EQ(others, m.initialBlockRanges(0x1235));

    // Ranges added again replace the earlier ones instead of repeating the keys.
    std::string again;
    // The lists are swapped and the id changed, so a leftover from the first call would give the
    // wrong answer for id 7.
    ASSERT_TRUE(addInitialBlockRanges(&again, out, 7, others, mine));
    EXPECT_EQ(1u, count(again, "\"bi\":"));
    ASSERT_EQ(Manifest::Result_Ok, m.load(again, User::Ptr())) << m.error();
    EXPECT_EQ(others, m.initialBlockRanges(7));

    // Empty text, an array, an object cut off before its brace and a bare string: none is a
    // complete object that members could be added to. On failure the output string must keep its
    // old content.
    for (const std::string bad : {"", "[1, 2]", "{\"a\": 1", "\"text\""}) {
        out = "untouched";
        EXPECT_FALSE(addInitialBlockRanges(&out, bad, 1, mine, others)) << bad;
        EXPECT_EQ("untouched", out);
    }
}

// Three files of 10, 20, 30 bytes from offset 4: entries at 0, 6 and 26.
class ManifestLookup : public ::testing::Test {
protected:
    // A total of 50 is below the 56 bytes the files offer, so the set ends inside the last file:
    // 50 - 26 = 24 of its 30 bytes belong to it. GoogleTest builds a new fixture for each test and
    // skips the body if an assertion here fails, so lookups run on a loaded manifest.
    void SetUp() override {
        ManifestSet set = threeFiles();
        set.size = 50;
        ASSERT_EQ(Manifest::Result_Ok,
                  m.load(writeSetManifests(set, options(), 0, 1).write, User::Ptr()))
            << m.error();
    }
    Manifest m;
};

TEST_F(ManifestLookup, FileIndexAtEachBoundary) {
    struct Row {
        u64 position;
        size_t index;
    };
    // Pairs the last position of each file with the first of the next: 5 is still in a, 6 already
    // in b. 49 is the last valid position of the 50.
    for (Row row : {Row{0, 0}, Row{5, 0}, Row{6, 1}, Row{25, 1}, Row{26, 2}, Row{49, 2}})
        EXPECT_EQ(row.index, m.fileIndexAt(row.position)) << row.position;
}

TEST_F(ManifestLookup, FlagsEntriesAndRangesWithoutTheirLists) {
    EXPECT_EQ(2u, m.fileFlags(2));
    EXPECT_EQ(nullptr, m.entryAt(m.entryCount()));
    // The largest possible index must give null too, so the lookup can't rely on sums that wrap
    // around.
    EXPECT_EQ(nullptr, m.entryAt(~size_t{0}));
    // No "bi": both lists empty, whichever id is asked.
    EXPECT_FALSE(m.hasInitialRanges());
    EXPECT_TRUE(m.initialBlockRanges(0).empty());
    EXPECT_TRUE(m.initialBlockRanges(99).empty());

    // Without "ff" and "fi" at all.
    ManifestSet set = threeFiles();
    // Empty lists are still written as "[]", so the two lines are cut out of the text to get a
    // manifest that lacks the members altogether.
    set.flags.clear();
    set.indexes.clear();
    std::string text = writeSetManifests(set, options(), 0, 1).write;
    for (const std::string line : {" \"ff\": [],\n", " \"fi\": [],\n"}) {
        // Erasing at npos would throw, so the line has to be found first.
        ASSERT_NE(std::string::npos, text.find(line));
        text.erase(text.find(line), line.size());
    }
    Manifest bare;
    ASSERT_EQ(Manifest::Result_Ok, bare.load(text, User::Ptr())) << bare.error();
    EXPECT_TRUE(bare.overallIndexes().empty());
    // Without a flag list, each entry reads as flags 0 instead of the lookup going out of range.
    for (size_t i = 0; i < bare.entryCount(); ++i)
        EXPECT_EQ(0u, bare.fileFlags(i));

    // A file set without entries is not valid; cleared, everything is as new.
    Manifest empty;
    EXPECT_FALSE(empty.isValid());
    // Clearing brings back the defaults of a new object, and those aren't all zero: overwrite mode
    // 1 and file type -1.
    m.clear();
    EXPECT_FALSE(m.isValid());
    EXPECT_EQ(0u, m.size());
    EXPECT_EQ(1u, m.overwriteMode());
    EXPECT_EQ(-1, m.fileType());
    EXPECT_TRUE(m.transferId().empty());
}

TEST(ManifestObject, PartFileOfAFileAtTheTopNamesNoHost) {
    ResolvedPath record(fs::path("/a.bin"));
    record.resolved = "/a.bin";
    const Manifest::FileEntry top(record, ".qorpart_T", 5, 0, 0, 0);
    EXPECT_EQ("/.qorpart_T/a.bin", top.writePath.string());
    // Joining "/" with another slash would give "//.qorpart_T/a.bin", and Boost.Filesystem takes a
    // name after two leading slashes for a network host. The parent must therefore be joined
    // without doubling the separator.
    EXPECT_FALSE(top.writePath.has_root_name());
    record.resolved = "/data/sub/a.bin";
    const Manifest::FileEntry deep(record, ".qorpart_T", 5, 0, 0, 0);
    EXPECT_EQ("/data/sub/.qorpart_T/a.bin", deep.writePath.string());
    EXPECT_EQ(manifestPathHash(deep.writePath), deep.writePathHash);
    EXPECT_EQ(manifestPathHash(deep.resolved), deep.pathHash);
}

// A file takes up its size less its start offset, and the next one starts where it ends. The
// largest size with offset 1 ends at 2^64 - 2; two more bytes bring the end to 2^64, which 64 bits
// can't hold, so a third file is refused and the list stays at two.
TEST(ManifestObject, AddFileRefusesPositionsBeyond64Bits) {
    Manifest m;
    ResolvedPath record(fs::path("/x"));
    record.resolved = "/x";
    ASSERT_TRUE(m.addFile(record, "", ~0ull, 0, 1));
    EXPECT_EQ(0u, m.fileList()[0].startPosition);
    // The first file's data ends at 2^64 - 2: one more file of 2 bytes would start beyond it.
    ASSERT_TRUE(m.addFile(record, "", 2, 0, 0));
    EXPECT_EQ(~0ull - 1, m.fileList()[1].startPosition);
    EXPECT_FALSE(m.addFile(record, "", 1, 0, 0));
    EXPECT_EQ(2u, m.fileList().size());
    EXPECT_FALSE(m.addFile(record, "", 1, 0, 2)) << "start offset beyond the file";
}

TEST(ManifestObject, PathHashAgainstAnIndependentFnv1a) {
    // FNV-1a over bytes that are sign-extended first: bytes from 0x80 up differ from the
    // textbook hash, ASCII does not.
    const std::vector<std::string> paths = {"", "a", "/data/sub/a.bin", "/d/\xc3\xa9t\xc3\xa9",
                                            "/\xff\x80"};
    // The bytes travel as hex, so those that aren't valid UTF-8 reach the script unchanged.
    // Results are looked up by name, so their order doesn't matter.
    std::map<std::string, std::string> in;
    for (size_t i = 0; i < paths.size(); ++i)
        in["p" + std::to_string(i)] =
            qvtest::hex(reinterpret_cast<const u8*>(paths[i].data()), paths[i].size());
    // The script computes both variants. For byte 0xc3 the first one XORs 195 - 256 = -61, in 64
    // bits 0xffffffffffffffc3, and so flips the upper bits as well; the second XORs plain 0xc3.
    const auto out = qvtest::runPythonOnHexLines("import struct\n", R"(
M = (1 << 64) - 1
for n, d in I.items():
    h = 0xcbf29ce484222325
    t = 0xcbf29ce484222325
    for b in d:
        h = ((h ^ ((b - 256 if b >= 128 else b) & M)) * 0x100000001b3) & M
        t = ((t ^ b) * 0x100000001b3) & M
    out(n, struct.pack('>QQ', h, t))
)",
                                                 in);
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string expected = out.at("p" + std::to_string(i));
        // Sixteen hex digits and the terminating null. The zero padding matters, because the
        // strings are compared whole.
        char got[17];
        snprintf(got, sizeof got, "%016llx",
                 static_cast<unsigned long long>(manifestPathHash(fs::path(paths[i]))));
        EXPECT_EQ(expected.substr(0, 16), got) << i;
        // Each path with bytes above ASCII contains at least one of these three, so the search is
        // enough to tell the groups apart. A new path with other high bytes would need them added
        // here.
        const bool ascii = paths[i].find_first_of("\x80\xc3\xff") == std::string::npos;
        // The first 16 digits are the sign-extended hash, the rest the textbook one. They must
        // agree for ASCII paths and differ for the others, which proves that the sample paths do
        // exercise the sign extension.
        EXPECT_EQ(ascii, expected.substr(0, 16) == expected.substr(16)) << i;
    }
    // With no bytes to mix in, the hash is the FNV-1a starting value.
    EXPECT_EQ(0xcbf29ce484222325ull, manifestPathHash(fs::path()));
}

} // namespace
} // namespace vq

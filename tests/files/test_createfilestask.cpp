// The create-files task on real files in a temporary tree: overwrite modes in place and through
// part files, backups, preallocation, empty entries, times, skipped failures, pause, stop and
// the receive triggers run as real shell scripts.
#include <gtest/gtest.h>

#include <atomic>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/audit.h"
#include "arch/file.h"
#include "arch/jsonreader.h"
#include "server/events/triggermanager.h"
#include "server/files/createfilestask.h"
#include "server/files/filecreatelog.h"
#include "server/users/sandbox.h"
#include "server/users/superusers.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace fs = boost::filesystem;

namespace vq {
namespace {

// Goes into the manifests as the transfer id and names two things on disk: the part-file directory
// below and the backup suffix ".qorbak_<id>". The whole-run tests look for part files under
// kPartDir, so the directory a loaded manifest derives from this id must match it.
const std::string kId = "0123456789abcdef20000000000000a7";
// Given to the manifests as the cleanup token. It comes back as the list id under which part files
// are registered and later removed, and the tests compare it with what FakeLists recorded.
const std::string kCleanup = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop_+";
const std::string kPartDir = ".qorpart_" + kId;
// Microseconds since 1970, the unit of the manifest times and of the file times read back by
// mtimeOf.
const u64 kTime = 1700000000000000ull;

// Looks at the entry itself and not at a link's target, so a dangling symlink counts as present.
// The error code overload keeps a missing path or parent from throwing; the answer is then simply
// false.
bool present(const fs::path& p) {
    boost::system::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}
std::string content(const fs::path& p) { return present(p) ? qvtest::readFile(p.string()) : "<none>"; }
std::string zeros(size_t n) { return std::string(n, '\0'); }
// Bytes the file system has reserved for the file.
u64 allocatedBytes(const fs::path& p) {
    // Zeroed first, so that after a failed stat, which is recorded without ending the test, the
    // function returns 0 and not leftover stack contents.
    struct stat st {};
    EXPECT_EQ(0, ::stat(p.c_str(), &st)) << p;
    // On Linux st_blocks counts units of 512 bytes whatever the file system's own block size is. A
    // file that was only extended to its size has no blocks and gives 0 here, while its reported
    // size is already the full one.
    return u64(st.st_blocks) * 512;
}
// The time is signed, so one from before 1970 comes out negative. If it cannot be read, the test
// is marked failed and 0 is returned.
i64 mtimeOf(const fs::path& p) {
    i64 t = 0;
    EXPECT_TRUE(w4::getFileModificationTime(p.string(), &t)) << p;
    return t;
}

// Stands in for the transfer that owns the task. The task calls it from its own thread, hence the
// lock; the tests read the two containers directly, but only after join. Flags exist for the given
// number of entries, and an index beyond them reads as 0.
class FakeOwner : public CreateFilesTaskOwner {
public:
    FakeOwner(bool skip, size_t entries) : mSkip(skip), flags(entries, 0) {}
    bool skipFailedFiles() const override { return mSkip; }
    u32 fileFlags(u64 index) override {
        std::lock_guard<std::mutex> held(mLock);
        return index < flags.size() ? flags[index] : 0;
    }
    void markFileFailed(u64 index, u32 mark, const StreamStatus& status) override {
        std::lock_guard<std::mutex> held(mLock);
        if (index < flags.size())
            flags[index] |= mark;
        // emplace keeps the first status stored for an index, so a second report for the same
        // entry would add to its flags but leave the recorded error as it was.
        failed.emplace(index, status);
    }

    bool mSkip;
    std::mutex mLock;
    std::vector<u32> flags;
    std::map<u64, StreamStatus> failed;
};

// Records the requests to register and to remove part-file lists and carries out nothing. Calls
// may come from the task's thread, so both vectors are filled under the lock and inspected by the
// tests once the run has been joined.
class FakeLists : public PartFileLists {
public:
    struct Save {
        std::string listId;
        User::Ptr user;
        std::string transferId;
        std::vector<std::string> paths;
    };
    void saveFileListAsync(const std::string& listId, const User::Ptr& user,
                           const std::string& transferId,
                           std::vector<std::string> paths) override {
        std::lock_guard<std::mutex> held(mLock);
        saves.push_back({listId, user, transferId, std::move(paths)});
    }
    void removeFileListAsync(const std::string& listId) override {
        std::lock_guard<std::mutex> held(mLock);
        removes.push_back(listId);
    }

    std::mutex mLock;
    std::vector<Save> saves;
    std::vector<std::string> removes;
};

// Files with their sizes, empty files and empty directories, under the destination root.
struct Entries {
    std::vector<std::pair<std::string, u64>> files;
    std::vector<std::string> emptyFiles;
    std::vector<std::string> emptyDirs;
};

// Numbers the entries in one sequence: files, then empty files, then empty directories. With two
// files, one empty file and one directory the indexes are 0 and 1, 2, and 3. Failure indexes,
// flags and the owner's marks are checked against this numbering.
ManifestSet makeSet(const Entries& e) {
    ManifestSet set;
    set.type = 0;
    u64 index = 0;
    for (const auto& [name, size] : e.files) {
        set.sources.push_back("/src/" + name);
        set.destinations.push_back(name);
        set.sizes.push_back(size);
        // Each file gets a time of its own, one microsecond after the previous one, so a test that
        // reads times back notices if two files were given each other's.
        set.times.push_back(kTime + index);
        set.size += size;
        set.indexes.push_back(index++);
    }
    for (size_t j = 0; j < e.emptyFiles.size(); ++j) {
        set.emptyFiles.push_back(e.emptyFiles[j]);
        // Whole seconds before kTime, counting from one: the first empty file gets kTime -
        // 1000000, the second kTime - 2000000. None of them can equal a data file's time.
        set.emptyFileTimes.push_back(kTime - 1000000 * (j + 1));
        set.emptyFileIndexes.push_back(index);
        set.indexes.push_back(index++);
    }
    for (const std::string& d : e.emptyDirs) {
        set.emptyDirs.push_back(d);
        set.emptyDirTimes.push_back(0);
        set.emptyDirIndexes.push_back(index);
        set.indexes.push_back(index++);
    }
    // One flag for each entry of all three kinds, since index has by now counted them all.
    // makeFullSet replaces this with separate lists.
    set.flags.assign(index, 0);
    return set;
}

// The completion set of the same entries: flags and indexes of the files only, the empty
// entries' apart.
ManifestSet makeFullSet(const Entries& e) {
    ManifestSet set = makeSet(e);
    set.flags.assign(e.files.size(), 0);
    // Cutting the tail is enough because makeSet appends the files' indexes first. With two files,
    // one empty file and one directory, 0 1 2 3 becomes 0 1, while the lists of the empty entries
    // keep their own 2 and 3.
    set.indexes.resize(e.files.size());
    set.emptyFileFlags.assign(e.emptyFiles.size(), 0);
    set.emptyDirFlags.assign(e.emptyDirs.size(), 0);
    return set;
}

class CreateFilesTaskTest : public ::testing::Test {
protected:
    // The setting is process-wide. A trigger script may end before it has read its standard input,
    // and the write to its pipe must then fail with an error instead of killing the test program.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    // Superusers, sandbox mappings, user settings and the trigger manager pointer are
    // process-wide, so they are put into a known state before each test. The user can only be made
    // and authenticated after that. The destination is a folder below the temporary directory, so
    // tests can wipe it without touching their other files.
    void SetUp() override {
        Superusers::resetForTest();
        SandboxMappings::resetForTest();
        User::initialize("", {}, {});
        resetThreadImpersonationName();
        user = User::makeProcessUser(RootPath());
        ASSERT_TRUE(user->authenticate(""));
        dest = fs::path(temp.path()) / "dest";
        fs::create_directories(dest);
        TriggerManager::sManager = &idleTriggers;  // never started: no triggers
    }
    // The global pointer must be cleared while idleTriggers still exists. The fixture's members
    // are destroyed after this, and the pointer would otherwise refer to a dead object in the next
    // test.
    void TearDown() override {
        TriggerManager::sManager = nullptr;
        Superusers::resetForTest();
        SandboxMappings::resetForTest();
    }

    ManifestOptions options(u32 flags, u32 partFiles, u32 mode) const {
        ManifestOptions o;
        o.destinationRoot = dest.string();
        o.userName = "bob";
        o.flags = flags;
        o.partFiles = partFiles;
        o.overwriteMode = mode;
        o.transferId = kId;
        o.cleanupToken = kCleanup;
        return o;
    }
    // A load error is recorded with its text but does not end the test, and the manifest is
    // returned all the same. It is the user passed here that the task later acts and reports for.
    std::unique_ptr<Manifest> load(const std::string& text, const User::Ptr& u) {
        auto m = std::make_unique<Manifest>();
        EXPECT_EQ(Manifest::Result_Ok, m->load(text, u)) << m->error();
        return m;
    }
    // Writes set 0 of 1 as manifest text and loads it again, so the task works on a manifest that
    // went through the real writer and reader and not on one assembled by hand.
    std::unique_ptr<Manifest> dataSet(const Entries& e, u32 flags, u32 partFiles, u32 mode) {
        return load(writeSetManifests(makeSet(e), options(flags, partFiles, mode), 0, 1).write,
                    user);
    }
    // Part files are fixed at 1 here, since moving them into place is the work of a completion
    // set. Only the flags and the overwrite mode vary between tests.
    std::unique_ptr<Manifest> completionSet(const Entries& e, u32 flags, u32 mode) {
        return load(writeCompletionManifests(makeFullSet(e), 1, options(flags, 1, mode)).write,
                    user);
    }

    // Figures of one run, kept after the task has gone. A run that succeeds ends with progress
    // equal to total; one that fails or is stopped ends with progress at ALL_ONES.
    struct Run {
        StreamStatus result;
        u64 progress = 0;
        u64 total = 0;
        u64 entries = 0;
        u64 finalize = 0;
    };
    // Starts the task and releases finalisation at once, as a receiver whose data is already
    // complete would, then waits for the run's end.
    Run runToEnd(CreateFilesTask& task, const Manifest& m, CreateFilesTaskOwner* owner = nullptr) {
        // The counts are read after start, when the task knows its manifest. Result and progress
        // are read after join, when the task's thread can no longer change them.
        Run r;
        EXPECT_TRUE(task.start(&m, owner));
        r.entries = task.entryCount();
        r.finalize = task.finalizeCount();
        r.total = task.totalCount();
        // Finalisation units are the files to move plus one for the completion triggers, if those
        // run. The release names the last permitted unit by index, so two moves without triggers
        // release up to 1. With no units the call is left out, because 0 - 1 would wrap to the
        // largest number. Without a release a run with units would wait and join would not return.
        const u64 units = r.finalize + (task.triggersEnabled() ? 1 : 0);
        if (units)
            task.releaseFinalization(units - 1);
        task.join();
        r.result = task.result();
        r.progress = task.progress();
        return r;
    }

    qvtest::TempDir temp;
    fs::path dest;
    User::Ptr user;
    TriggerManager idleTriggers;
    FileLockTable locks;
    FakeLists lists;
};

// ---- single-file operations ----

TEST_F(CreateFilesTaskTest, InPlaceCreationByOverwriteMode) {
    // The states a destination can be in before the call, relative to the 10 bytes that are asked
    // for. The label prints them as numbers, so "existing 3" in a failure message means OtherSize.
    enum Existing { None, SameSize, Empty, OtherSize };
    struct Row {
        u32 mode;
        Existing existing;
        u32 code;
        std::string message;
        std::string after;   // content of the destination afterwards
        std::string backup;  // content of "<dest>.qorbak_<id>" afterwards
    };
    // Ten bytes, exactly the size requested, so only the overwrite mode decides its fate. Its
    // digits differ from the zeros of a fresh file, which shows whether the old contents were
    // kept, moved to the backup or dropped.
    const std::string old = "0123456789";
    const std::string older = "older backup";
    // 0x11 is 17, the Linux number of EEXIST. Mode 0 does not look at the size: a file already
    // there is refused even when its size fits.
    const std::string fileExists = "Failed to create file: (Error code 0x11) File exists";
    const Row rows[] = {
        {0, None, 0, "", zeros(10), "<none>"},
        {0, SameSize, 8, fileExists, old, "<none>"},
        {1, None, 0, "", zeros(10), "<none>"},
        {1, SameSize, 0, "", old, "<none>"},  // reused untouched
        {1, Empty, 0, "", zeros(10), "<none>"},
        {1, OtherSize, 7, "File has unexpected size.", "abc", "<none>"},
        {2, None, 0, "", zeros(10), older},
        {2, SameSize, 0, "", zeros(10), old},  // the older backup is replaced
        {2, OtherSize, 0, "", zeros(10), "abc"},
        {3, SameSize, 0, "", zeros(10), "<none>"},
        {3, OtherSize, 0, "", zeros(10), "<none>"},
    };
    // Each row works in a directory of its own, so files and backups left by one row cannot
    // influence the next.
    int n = 0;
    for (const Row& row : rows) {
        const fs::path dir = dest / ("row" + std::to_string(n++));
        const fs::path file = dir / "f";
        fs::create_directories(dir);
        if (row.mode == 2)
            qvtest::writeFile(CreateFilesTask::backupPath(file, kId), older);
        if (row.existing != None)
            qvtest::writeFile(file.string(), row.existing == SameSize ? old
                                             : row.existing == Empty  ? ""
                                                                      : "abc");
        // In mode 1 an existing file of the right size is taken as it is, an empty one is brought
        // to full size, and any other size is refused with the contents untouched. In mode 2 a
        // backup is replaced only when there is a destination to move aside; without one the older
        // backup stays.
        const StreamStatus s = CreateFilesTask::createFile(file, 10, false, row.mode, kId);
        const std::string label = "mode " + std::to_string(row.mode) + " existing " +
                                  std::to_string(row.existing);
        EXPECT_EQ(row.code, s.code) << label << ": " << s.message;
        EXPECT_EQ(row.message, s.message) << label;
        EXPECT_EQ(row.after, content(file)) << label;
        EXPECT_EQ(row.backup, content(dir / ("f.qorbak_" + kId))) << label;
        // Picks the rows in which the file was newly sized. The mode 1 row that keeps the old
        // digits is left out, as those bytes were really written and take up blocks.
        if (row.code == 0 && row.after == zeros(10)) {
            EXPECT_EQ(0u, allocatedBytes(file)) << label << ": a page's worth is only sized";
        }
    }

    // Missing parents are made; a file of size 0 needs no allocation.
    EXPECT_TRUE(CreateFilesTask::createFile(dest / "new" / "sub" / "g", 0, false, 0, kId).ok());
    EXPECT_EQ("", content(dest / "new" / "sub" / "g"));
}

// Part files are judged by size alone: missing or empty is brought to 10 bytes, exactly 10 bytes
// is kept with its data, and any other size is refused with code 7. Mode 0 is passed on purpose,
// as it would refuse every existing file if it were applied here.
TEST_F(CreateFilesTaskTest, PartFileCreationResumesOrRefusesWhatIsThere) {
    struct Row {
        const char* label;
        const char* existing;  // null: no part file yet
        u32 code;
        std::string after;
    };
    const Row rows[] = {
        {"new part file", nullptr, 0, zeros(10)},
        {"interrupted before preallocation", "", 0, zeros(10)},
        {"full size: resumed untouched", "0123456789", 0, "0123456789"},
        {"another size", "abc", 7, "abc"},
    };
    int n = 0;
    for (const Row& row : rows) {
        const fs::path part = dest / ("row" + std::to_string(n++)) / kPartDir / "f";
        // A null entry leaves out the part-file directory as well, so that row also shows that
        // creation makes the missing parents. An empty string, by contrast, stands for a part file
        // that exists with no bytes.
        if (row.existing) {
            fs::create_directories(part.parent_path());
            qvtest::writeFile(part.string(), row.existing);
        }
        // Part files ignore the overwrite mode at creation.
        const StreamStatus s = CreateFilesTask::createFile(part, 10, true, 0, kId);
        EXPECT_EQ(row.code, s.code) << row.label << ": " << s.message;
        EXPECT_EQ(row.code ? "Part file has unexpected size." : "", s.message) << row.label;
        EXPECT_EQ(row.after, content(part)) << row.label;
    }
}

// An existing in-place file survives a failed reservation, while a file made by the call is
// deleted. An empty part file is deleted too, even though it was there before. Nothing is left
// that would block a mode 0 retry in the new-file case.
TEST_F(CreateFilesTaskTest, AFailedPreallocationRemovesOnlyWhatItCreated) {
    // More than any file system here holds.
    const u64 huge = u64(1) << 62;
    struct Row {
        const char* label;
        bool partFiles;
        u32 mode;
        bool existingEmpty;
        bool staysAfter;
    };
    const Row rows[] = {
        {"new file in place", false, 0, false, false},
        {"existing empty file reused in mode 1", false, 1, true, true},
        {"new part file", true, 0, false, false},
        {"empty part file of an earlier attempt", true, 0, true, false},
    };
    int n = 0;
    for (const Row& row : rows) {
        const fs::path file = dest / ("row" + std::to_string(n++)) / "f";
        fs::create_directories(file.parent_path());
        if (row.existingEmpty)
            qvtest::writeFile(file.string(), "");
        const StreamStatus s = CreateFilesTask::createFile(file, huge, row.partFiles, row.mode, kId);
        EXPECT_EQ(8u, s.code) << row.label;
        // rfind with start position 0 matches only at the beginning of the text. The error number
        // after "0x" is left open because it depends on the file system: too large a file and too
        // little space are both possible answers to 2^62 bytes.
        EXPECT_EQ(0u, s.message.rfind("Failed to preallocate file: (Error code 0x", 0))
            << row.label << ": " << s.message;
        EXPECT_EQ(row.staysAfter, present(file)) << row.label;
    }
}

// The limit itself belongs to the small side: a file of PREALLOCATE_THRESHOLD bytes is only sized,
// and one byte more is reserved. The table runs for both in-place and part files, since the rule
// is the same for the two.
TEST_F(CreateFilesTaskTest, OnlyFilesLargerThanAPageAreReserved) {
    struct Row {
        u64 size;
        bool reserved;
    };
    const Row rows[] = {{1, false}, {PREALLOCATE_THRESHOLD, false},
                        {PREALLOCATE_THRESHOLD + 1, true}, {1u << 20, true}};
    for (bool partFiles : {false, true}) {
        for (const Row& row : rows) {
            const fs::path file =
                dest / (partFiles ? "part" : "inplace") / ("f" + std::to_string(row.size));
            ASSERT_TRUE(CreateFilesTask::createFile(file, row.size, partFiles, 0, kId).ok());
            const std::string label = std::to_string(row.size) + (partFiles ? " part" : "");
            EXPECT_EQ(row.size, fs::file_size(file)) << label;
            // Reserved space is compared with "at least", because file systems hand out whole
            // blocks and round the size up. For the small files the answer must be exactly 0.
            if (row.reserved)
                EXPECT_GE(allocatedBytes(file), row.size) << label;
            else
                EXPECT_EQ(0u, allocatedBytes(file)) << label;
        }
    }
}

// Checks the move on its own, without a running task. The part-file directory is removed only in
// mode 3 and only if it is empty afterwards; a sibling part file keeps it. In the refused cases
// both the part file and the destination stay as they were.
TEST_F(CreateFilesTaskTest, PartFileMovesByOverwriteMode) {
    struct Row {
        u32 mode;
        bool destinationExists;
        bool sibling;  // another part file stays in the part-file directory
        u32 code;
        std::string message;
        std::string after;
        bool partStays;
        bool directoryStays;
        std::string backup;
    };
    const std::string failed = "Failed to move part file: (Error code 0x11) File exists";
    const Row rows[] = {
        {0, false, false, 0, "", "new", false, true, "<none>"},
        {0, true, false, 8, failed, "old", true, true, "<none>"},
        {1, true, false, 7, "Part files cannot be used with same sized file overwrite mode.", "old",
         true, true, "<none>"},
        {2, false, false, 0, "", "new", false, true, "older"},
        {2, true, false, 0, "", "new", false, true, "old"},
        {3, false, false, 0, "", "new", false, false, "<none>"},
        {3, true, false, 0, "", "new", false, false, "<none>"},
        {3, true, true, 0, "", "new", false, true, "<none>"},
    };
    int n = 0;
    for (const Row& row : rows) {
        const fs::path dir = dest / ("row" + std::to_string(n++));
        // The record is completed by hand in place of a real path resolution. From it and kPartDir
        // the entry derives its writePath, <dir>/.qorpart_<id>/f, and the 3 is the file size,
        // matching the text "new".
        ResolvedPath record(fs::path("f"));
        record.resolved = dir / "f";
        const Manifest::FileEntry entry(record, kPartDir, 3, kTime, 0, 0);
        fs::create_directories(entry.writePath.parent_path());
        qvtest::writeFile(entry.writePath.string(), "new");
        if (row.sibling)
            qvtest::writeFile((entry.writePath.parent_path() / "other").string(), "x");
        // "old" has the same 3 bytes as the entry. In mode 0 this must still be refused: a
        // destination of the right size counts as an earlier move only when the part file is gone,
        // and here it is present.
        if (row.destinationExists)
            qvtest::writeFile(record.resolved.string(), "old");
        if (row.mode == 2)
            qvtest::writeFile(CreateFilesTask::backupPath(record.resolved, kId), "older");
        // The reader refuses mode 1 with part files; the move refuses it on its own.
        const auto m = dataSet({{{"x", 1}}, {}, {}}, 0, row.mode == 1 ? 0 : 1, row.mode);

        const StreamStatus s = CreateFilesTask::movePartFile(entry, *m);
        const std::string label = "mode " + std::to_string(row.mode) +
                                  (row.destinationExists ? " over a file" : " new") +
                                  (row.sibling ? " with a sibling" : "");
        EXPECT_EQ(row.code, s.code) << label << ": " << s.message;
        EXPECT_EQ(row.message, s.message) << label;
        EXPECT_EQ(row.after, content(record.resolved)) << label;
        EXPECT_EQ(row.partStays, present(entry.writePath)) << label;
        EXPECT_EQ(row.directoryStays, present(entry.writePath.parent_path())) << label;
        EXPECT_EQ(row.backup, content(dir / ("f.qorbak_" + kId))) << label;
    }
}

// Moving again after an interruption must not fail, even in mode 0, where an existing destination
// is normally an error. What identifies a finished move is a missing part file together with a
// destination of the expected size: 3 passes, and 4 or the six bytes of "longer" do not.
TEST_F(CreateFilesTaskTest, AMoveAlreadyDoneCountsAsDone) {
    const auto m = dataSet({{{"x", 1}}, {}, {}}, 0, 1, 0);
    ResolvedPath record(fs::path("f"));
    record.resolved = dest / "f";
    const Manifest::FileEntry entry(record, kPartDir, 3, kTime, 0, 0);
    fs::create_directories(entry.writePath.parent_path());
    qvtest::writeFile(entry.writePath.string(), "new");
    ASSERT_TRUE(CreateFilesTask::movePartFile(entry, *m).ok());
    // Part file gone, destination of the right size: the second attempt succeeds.
    EXPECT_TRUE(CreateFilesTask::movePartFile(entry, *m).ok());
    EXPECT_TRUE(partFileAlreadyMoved(entry.writePath, entry.resolved, 3));
    EXPECT_FALSE(partFileAlreadyMoved(entry.writePath, entry.resolved, 4));
    // Another size is a failed move.
    qvtest::writeFile(entry.resolved.string(), "longer");
    EXPECT_EQ(8u, CreateFilesTask::movePartFile(entry, *m).code);
}

// The destination is replaced when it is older than the entry by at least the resolution. With a
// resolution of 1000, a file 999 microseconds older is kept and one 1000 older is replaced. With
// 0, an equal time is replaced and a time one microsecond newer is kept.
TEST_F(CreateFilesTaskTest, SkipNewerKeepsADestinationNewerByTheResolution) {
    struct Row {
        const char* label;
        u64 resolution;
        bool destinationExists;
        i64 destinationTime;
        bool replaced;
    };
    // Signed, so that times before and after the entry's can be written as simple offsets. In the
    // huge row the resolution is 2^64 - 1000: added to e + 1 in 64 unsigned bits it would wrap
    // round to e - 999 and look older than the entry.
    const i64 e = static_cast<i64>(kTime);
    const Row rows[] = {
        {"same time, resolution 0", 0, true, e, true},
        {"a microsecond newer", 0, true, e + 1, false},
        {"older by less than the resolution", 1000, true, e - 999, false},
        {"older by the resolution", 1000, true, e - 1000, true},
        {"no destination", 1000, false, 0, true},
        // A resolution near 2^64 does not wrap round into "older".
        {"huge resolution, newer destination", ~u64(0) - 999, true, e + 1, false},
        // A time before 1970 is old, not a huge unsigned number.
        {"destination from before 1970", 0, true, -1000000, true},
    };
    int n = 0;
    for (const Row& row : rows) {
        const fs::path dir = dest / ("row" + std::to_string(n++));
        ResolvedPath record(fs::path("f"));
        record.resolved = dir / "f";
        const Manifest::FileEntry entry(record, kPartDir, 3, kTime, 0, 0);
        fs::create_directories(entry.writePath.parent_path());
        qvtest::writeFile(entry.writePath.string(), "new");
        if (row.destinationExists) {
            qvtest::writeFile(record.resolved.string(), "old");
            ASSERT_TRUE(w4::setFileModificationTime(record.resolved.string(), row.destinationTime));
        }
        ManifestOptions o = options(Manifest::ManifestFlags_SkipNewer, 1, 3);
        o.timeResolution = row.resolution;
        const auto m = load(writeSetManifests(makeSet({{{"x", 1}}, {}, {}}), o, 0, 1).write, user);

        ASSERT_TRUE(CreateFilesTask::movePartFile(entry, *m).ok()) << row.label;
        EXPECT_EQ(row.replaced ? "new" : "old", content(record.resolved)) << row.label;
        // The part file goes in both outcomes. When the newer destination is kept the part file is
        // deleted, so a skipped file still counts as finished and leaves nothing behind.
        EXPECT_FALSE(present(entry.writePath)) << row.label << ": moved or deleted";
    }
}

// ---- whole runs ----

TEST_F(CreateFilesTaskTest, InPlaceRunCreatesEveryEntryAllocatedBeforeAnyData) {
    // Two files, two empty files and two directories make six entries. Some names need parents
    // that do not exist yet, and one directory is given with a trailing slash.
    const Entries e{{{"a.bin", 4u << 20}, {"sub/b.bin", 5000}}, {"e", "deep/e2"},
                    {"d1", "d2/x/"}};
    const auto m = dataSet(e, 0, 0, 1);
    CreateFilesTask task(&locks, &lists);
    const Run r = runToEnd(task, *m);

    EXPECT_EQ(0u, r.result.code) << r.result.message;
    EXPECT_EQ(6u, r.entries);
    EXPECT_EQ(0u, r.finalize);
    EXPECT_EQ(6u, r.total) << "no trigger unit while triggers do not run";
    EXPECT_EQ(r.total, r.progress);
    // Nothing has written data, yet every byte is reserved.
    for (const auto& [name, size] : e.files) {
        EXPECT_EQ(size, fs::file_size(dest / name)) << name;
        EXPECT_GE(allocatedBytes(dest / name), size) << name;
    }
    EXPECT_EQ(0u, fs::file_size(dest / "e"));
    EXPECT_EQ(0u, fs::file_size(dest / "deep/e2"));
    EXPECT_TRUE(fs::is_directory(dest / "d1"));
    EXPECT_TRUE(fs::is_directory(dest / "d2/x"));
    EXPECT_TRUE(lists.saves.empty()) << "no part files, nothing to register";
    // The lock table holds entries only while someone uses them. A size of 0 after the run shows
    // that the task left none behind.
    EXPECT_EQ(0u, locks.size());
}

// Follows one transfer through its two tasks. The data set creates the part files and registers
// their paths; the completion set moves them into place, sets their times and removes the
// registration. Both must carry the same id and cleanup token, or the second would not find what
// the first left.
TEST_F(CreateFilesTaskTest, PartFilesAreCreatedByTheDataSetAndMovedByTheCompletionSet) {
    const u32 flags = Manifest::ManifestFlags_PreserveMtime;
    const Entries e{{{"a.bin", (1u << 20) + 3}, {"sub/b.bin", 5000}}, {"e"}, {"d"}};
    const auto data = dataSet(e, flags, 1, 3);
    {
        CreateFilesTask task(&locks, &lists);
        const Run r = runToEnd(task, *data);
        EXPECT_EQ(0u, r.result.code) << r.result.message;
        EXPECT_EQ(0u, r.finalize) << "a data set of a transfer with a completion set moves nothing";
        EXPECT_EQ(r.total, r.progress);
    }
    for (const auto& [name, size] : e.files) {
        const fs::path p(name);
        const fs::path part = dest / p.parent_path() / kPartDir / p.filename();
        EXPECT_EQ(size, fs::file_size(part)) << name;
        EXPECT_GE(allocatedBytes(part), size) << name;
        EXPECT_FALSE(present(dest / name)) << name << " waits for the completion set";
    }
    // The empty file goes through its part file at once and gets its time.
    EXPECT_EQ(0u, fs::file_size(dest / "e"));
    // kTime less one second is what makeSet gives the first empty file. It is complete as soon as
    // it is created, so its time can be set here without waiting for the completion set.
    EXPECT_EQ(static_cast<i64>(kTime - 1000000), mtimeOf(dest / "e"));
    // One registration covers the whole set. It lists the part files' own paths, not the
    // destinations, and leaves out the empty file, which has already reached its final name.
    ASSERT_EQ(1u, lists.saves.size());
    EXPECT_EQ(kCleanup, lists.saves[0].listId);
    EXPECT_EQ(kId, lists.saves[0].transferId);
    EXPECT_EQ(user, lists.saves[0].user);
    EXPECT_EQ((std::vector<std::string>{(dest / kPartDir / "a.bin").string(),
                                        (dest / "sub" / kPartDir / "b.bin").string()}),
              lists.saves[0].paths);
    EXPECT_TRUE(lists.removes.empty());

    const auto completion = completionSet(e, flags, 3);
    CreateFilesTask task(&locks, &lists);
    const Run r = runToEnd(task, *completion);
    EXPECT_EQ(0u, r.result.code) << r.result.message;
    EXPECT_EQ(2u, r.finalize);
    // Four entries are counted first, although the data set has already dealt with them, and then
    // the two moves: 4 + 2 = 6.
    EXPECT_EQ(4u + 2u, r.progress);
    for (size_t i = 0; i < e.files.size(); ++i) {
        const fs::path p(e.files[i].first);
        EXPECT_EQ(e.files[i].second, fs::file_size(dest / p)) << p;
        EXPECT_EQ(static_cast<i64>(kTime + i), mtimeOf(dest / p)) << p;
        EXPECT_FALSE(present(dest / p.parent_path() / kPartDir)) << "mode 3 removes the directory";
    }
    EXPECT_EQ(std::vector<std::string>{kCleanup}, lists.removes);
    EXPECT_EQ(1u, lists.saves.size()) << "the completion set registers nothing";
}

// Records the durability steps of finalisation in order, doing each for real.
class RecordingSteps : public FinalizeSteps {
public:
    enum Kind { SyncData, Move, SyncDirectory };
    struct Event {
        Kind kind;
        std::string path;  // the file system's path, the part file, the directory
    };
    // The event is noted before the real step runs, so the list shows the order in which steps
    // began and would include one that failed.
    bool syncFileSystem(const std::string& path, std::string* errorText) override {
        events.push_back({SyncData, path});
        return FinalizeSteps::syncFileSystem(path, errorText);
    }
    StreamStatus movePartFile(const Manifest::FileEntry& entry, const Manifest& m,
                              w4::DirectoryMover* mover) override {
        events.push_back({Move, entry.writePath.string()});
        return FinalizeSteps::movePartFile(entry, m, mover);
    }
    bool syncDirectory(const std::string& path) override {
        events.push_back({SyncDirectory, path});
        return FinalizeSteps::syncDirectory(path);
    }
    size_t count(Kind kind) const {
        return size_t(std::count_if(events.begin(), events.end(),
                                    [&](const Event& e) { return e.kind == kind; }));
    }

    std::vector<Event> events;  // the run's thread only; read after join
};

// Twelve files spread over three directories are moved twice, in mode 3 and in mode 0. Expected
// are 1 data sync, 12 moves and 3 directory syncs, 16 events in that order: data must be on disk
// before its new name is, and one sync per directory covers all the renames in it.
TEST_F(CreateFilesTaskTest, MovesAreDurableWithOneSyncPerFileSystemAndDirectory) {
    // Files of three directories, interleaved as a manifest may give them.
    Entries e;
    const std::vector<std::string> dirs{"a", "b", "c/d"};
    for (int i = 0; i < 12; ++i)
        e.files.push_back({dirs[i % 3] + "/f" + std::to_string(i), u64(100 + i)});
    const auto data = dataSet(e, 0, 1, 3);
    {
        CreateFilesTask task(&locks, &lists);
        ASSERT_EQ(0u, runToEnd(task, *data).result.code);
    }
    for (int mode : {3, 0}) {
        // The mode 3 pass has consumed the part files and removed their directories. They are made
        // again and the finished files moved back, which also clears the destinations; mode 0
        // would refuse any that were still there.
        if (mode == 0) {  // the same part files again, into destinations that are gone
            for (const std::string& d : dirs)
                fs::create_directories(dest / d / kPartDir);
            for (const auto& [name, size] : e.files) {
                const fs::path p(name);
                fs::rename(dest / p, dest / p.parent_path() / kPartDir / p.filename());
            }
        }
        const std::string label = "mode " + std::to_string(mode);
        const auto completion = completionSet(e, 0, u32(mode));
        RecordingSteps steps;
        CreateFilesTask task(&locks, &lists);
        // The steps object is declared before the task and so outlives it. It has to be set before
        // start, as the run uses it from its own thread.
        task.setFinalizeSteps(&steps);
        const Run r = runToEnd(task, *completion);
        ASSERT_EQ(0u, r.result.code) << label << ": " << r.result.message;
        EXPECT_EQ(r.total, r.progress) << label;

        // Data of every part file on disk before the first rename: one file system, one sync.
        ASSERT_FALSE(steps.events.empty());
        EXPECT_EQ(RecordingSteps::SyncData, steps.events.front().kind) << label;
        EXPECT_EQ(1u, steps.count(RecordingSteps::SyncData)) << label;
        // Every file moved, then each destination directory synced once, after the last move.
        EXPECT_EQ(e.files.size(), steps.count(RecordingSteps::Move)) << label;
        // Fatal, because the loops below index into the list. Event 0 is the data sync, events 1
        // to 12 are the moves and 13 to 15 the directory syncs. Three syncs that yield three
        // different paths mean that no directory was done twice.
        ASSERT_EQ(1u + e.files.size() + dirs.size(), steps.events.size()) << label;
        for (size_t i = 1; i <= e.files.size(); ++i)
            EXPECT_EQ(RecordingSteps::Move, steps.events[i].kind) << label << " event " << i;
        std::set<std::string> synced;
        for (size_t i = 1 + e.files.size(); i < steps.events.size(); ++i) {
            EXPECT_EQ(RecordingSteps::SyncDirectory, steps.events[i].kind) << label;
            synced.insert(steps.events[i].path);
        }
        std::set<std::string> expected;
        for (const std::string& d : dirs)
            expected.insert((dest / d).string());
        EXPECT_EQ(expected, synced) << label;
        for (const auto& [name, size] : e.files)
            EXPECT_EQ(size, fs::file_size(dest / name)) << label << " " << name;
        // Mode 3 takes the emptied part-file directories away with the batch.
        for (const std::string& d : dirs)
            EXPECT_EQ(mode != 3, present(dest / d / kPartDir)) << label << " " << d;
    }
}

TEST_F(CreateFilesTaskTest, AStopInTheMiddleOfABatchStillSyncsWhatMoved) {
    const Entries e{{{"x/a", 10}, {"y/b", 20}, {"x/c", 30}}, {}, {}};
    const auto data = dataSet(e, 0, 1, 3);
    {
        CreateFilesTask task(&locks, &lists);
        ASSERT_EQ(0u, runToEnd(task, *data).result.code);
    }
    // Stops the task from inside the second move: the run ends before the third.
    struct StoppingSteps : RecordingSteps {
        // Filled in below once the task exists: the steps are made first so that they outlive it.
        CreateFilesTask* task = nullptr;
        StreamStatus movePartFile(const Manifest::FileEntry& entry, const Manifest& m,
                                  w4::DirectoryMover* mover) override {
            // The move is completed before the stop is requested, so the second file really is in
            // place. stop is called here on the run's own thread and therefore must not wait for
            // the run to end.
            StreamStatus s = RecordingSteps::movePartFile(entry, m, mover);
            if (count(Move) == 2)
                task->stop();
            return s;
        }
    } steps;
    const auto completion = completionSet(e, 0, 3);
    CreateFilesTask task(&locks, &lists);
    steps.task = &task;
    task.setFinalizeSteps(&steps);
    ASSERT_TRUE(task.start(completion.get(), nullptr));
    // Permits all three moves, units 0 to 2, so it is the stop and not a missing release that ends
    // the run. The count is available only after start.
    task.releaseFinalization(task.finalizeCount() - 1);
    task.join();
    EXPECT_EQ(2u, task.result().code);
    // File positions count from 0: "x/a" and "y/b" were moved, so index 2 is "x/c". The renames
    // that did happen still need their directories synced, hence the check of the last event.
    EXPECT_EQ(2u, task.result().fileIndex) << "the first file not moved";
    EXPECT_EQ(2u, steps.count(RecordingSteps::Move));
    ASSERT_EQ(RecordingSteps::SyncDirectory, steps.events.back().kind);
    EXPECT_EQ(2u, steps.count(RecordingSteps::SyncDirectory)) << "x and y, each once";
    EXPECT_TRUE(present(dest / "x/a"));
    EXPECT_TRUE(present(dest / "y/b"));
    EXPECT_FALSE(present(dest / "x/c"));
}

// With the option on, an in-place file gives two lines and a part file one, so three files give 6
// and 3. With it off the log must stay empty. Comparing the total size catches lines of any other
// wording.
TEST_F(CreateFilesTaskTest, AFileCreateLineOnlyWithTheOption) {
    struct Row {
        u32 partFiles;
        bool option;
        int linesPerFile;  // "Trying to create file" and, in place, "Created file"
    };
    const Row rows[] = {{0, false, 0}, {1, false, 0}, {0, true, 2}, {1, true, 1}};
    int n = 0;
    for (const Row& row : rows) {
        const std::string root = "run" + std::to_string(n++) + "/";
        const Entries e{{{root + "a", 10}, {root + "b", 5000}, {root + "s/c", 7}}, {}, {}};
        const auto m = dataSet(e, 0, row.partFiles, 0);
        // The option is process-wide. It is switched on before the run and off again before the
        // first check, so it cannot carry over into later rows or tests.
        setLogFileCreates(row.option);
        // The server's default level 3: errors, warnings and information.
        qvtest::LogCapture log(w4::LogLevel_Error | w4::LogLevel_Warning | w4::LogLevel_Info);
        CreateFilesTask task(&locks, &lists);
        const Run r = runToEnd(task, *m);
        setLogFileCreates(false);
        const std::string label =
            "part files " + std::to_string(row.partFiles) + " option " + std::to_string(row.option);
        EXPECT_EQ(0u, r.result.code) << label << ": " << r.result.message;
        EXPECT_EQ(row.linesPerFile ? 3 : 0, log.count("Trying to create file")) << label;
        EXPECT_EQ(row.linesPerFile == 2 ? 3 : 0, log.count("Created file")) << label;
        EXPECT_EQ(size_t(3 * row.linesPerFile), log.size()) << label << ": nothing else per file";
    }
}

// The two files and the directory are counted as done, 3 of 3, so whoever waits on progress is not
// held up, yet nothing appears on disk.
TEST_F(CreateFilesTaskTest, NoWriteCreatesNothingAndCountsEverything) {
    const auto m = dataSet({{{"a", 10}}, {"e"}, {"d"}}, Manifest::ManifestFlags_NoWrite, 0, 1);
    CreateFilesTask task(&locks, &lists);
    const Run r = runToEnd(task, *m);
    EXPECT_EQ(0u, r.result.code);
    EXPECT_EQ(3u, r.progress);
    EXPECT_FALSE(present(dest / "a"));
    EXPECT_FALSE(present(dest / "e"));
    EXPECT_FALSE(present(dest / "d"));
}

// Each case puts a file with data in the way of one entry. When failures are skipped, the run ends
// well, the entry is marked and later entries are still made. Otherwise the first failure ends the
// run with its index and progress jumps to ALL_ONES.
TEST_F(CreateFilesTaskTest, FailuresAreSkippedAndMarkedOnlyWhenTheOwnerSkips) {
    // Entries: 0 "a", 1 "b", 2 the empty file "e", 3 and 4 the empty directories. Mode 0.
    struct Row {
        const char* label;
        const char* occupied;  // made a non-empty file before the run
        u64 index;
        u32 code;
        u32 mark;
        std::string message;
    };
    const Row rows[] = {
        {"a file that exists", "b", 1, 8, 0x40,
         "Failed to create file: (Error code 0x11) File exists"},
        {"an empty file that exists with data", "e", 2, 7, 0x80, "File has unexpected size."},
        {"an empty directory that is a file", "d", 3, 8, 0x40,
         "Failed to create directory: path already exists as non-directory"},
        {"an empty directory below a file", "p", 4, 8, 0x40,
         "Failed to create directory: Not a directory"},
    };
    const Entries e{{{"a", 10}, {"b", 10}}, {"e"}, {"d", "p/q"}};
    for (const Row& row : rows) {
        for (bool skip : {true, false}) {
            const std::string label = std::string(row.label) + (skip ? ", skipped" : ", failing");
            // The destination is emptied for each case: mode 0 refuses existing files, so what the
            // previous case created would itself count as a failure.
            fs::remove_all(dest);
            fs::create_directories(dest);
            qvtest::writeFile((dest / row.occupied).string(), "data");
            // Skipping is stated twice, in the manifest's flags and by the owner, and the test
            // keeps the two in agreement.
            const auto m = dataSet(e, skip ? u32(Manifest::ManifestFlags_SkipFailedFiles) : 0u, 0, 0);
            FakeOwner owner(skip, 5);
            CreateFilesTask task(&locks, &lists);
            const Run r = runToEnd(task, *m, &owner);
            if (skip) {
                EXPECT_EQ(0u, r.result.code) << label << ": " << r.result.message;
                EXPECT_EQ(r.total, r.progress) << label;
                EXPECT_EQ(row.mark, owner.flags[row.index]) << label;
                ASSERT_EQ(1u, owner.failed.count(row.index)) << label;
                EXPECT_EQ(row.code, owner.failed[row.index].code) << label;
                EXPECT_EQ(row.message, owner.failed[row.index].message) << label;
                EXPECT_EQ(row.index, owner.failed[row.index].fileIndex) << label;
                // The directory that is itself the failing entry is excused; in the other rows it
                // must exist. Both directories come after the files, so this shows that the run
                // went on past the failure.
                EXPECT_TRUE(fs::is_directory(dest / "d") || row.index == 3) << label;
                EXPECT_TRUE(fs::is_directory(dest / "p/q") || row.index == 4) << label;
            } else {
                EXPECT_EQ(row.code, r.result.code) << label;
                EXPECT_EQ(row.message, r.result.message) << label;
                EXPECT_EQ(row.index, r.result.fileIndex) << label;
                EXPECT_EQ(CreateFilesTask::ALL_ONES, r.progress) << label;
                EXPECT_TRUE(owner.failed.empty()) << label;
            }
            EXPECT_EQ(10u, fs::file_size(dest / "a")) << label << ": made before the failure";
            EXPECT_EQ("data", content(dest / row.occupied)) << label;
        }
    }
}

TEST_F(CreateFilesTaskTest, FilesSharedWithOtherSetsAreCreatedUnderTheTransferLock) {
    // Set 0 of 2: "whole" lies inside it; "split" continues in the next set.
    ManifestSet set = makeSet({{{"whole", 10}, {"split", 100}}, {}, {}});
    // The two files take 10 + 100 = 110 bytes, but the set is cut to 50. "whole" covers bytes 0 to
    // 9, and "split" runs from 10 past the end at 50, so another set holds its remainder. The
    // second manifest keeps its natural 30 bytes and shares nothing.
    set.size = 50;
    const std::string splitText = writeSetManifests(set, options(0, 0, 3), 0, 2).write;
    set = makeSet({{{"whole", 10}, {"whole2", 20}}, {}, {}});
    const std::string wholeText = writeSetManifests(set, options(0, 0, 3), 0, 2).write;

    for (bool shared : {true, false}) {
        fs::remove_all(dest);
        fs::create_directories(dest);
        const auto m = load(shared ? splitText : wholeText, user);
        CreateFilesTask task(&locks, &lists);
        u64 progressWhileHeld = 0;
        {
            // The lock is keyed by the transfer id, the same for all sets of a transfer. Holding
            // it here plays another set's task that is busy creating a shared file.
            ScopedPathLock held(&locks, kId);
            ASSERT_TRUE(task.start(m.get(), nullptr));
            const u64 target = shared ? 1 : m->entryCount();
            // The first file never needs the lock; the split one waits for it.
            ASSERT_TRUE(qvtest::eventually([&] { return task.progress() >= target; }));
            // Reaching the target does not prove that the run stopped there. The extra 200
            // milliseconds would let a task that ignores the lock create the second file and move
            // the progress on.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            progressWhileHeld = task.progress();
        }
        task.join();
        EXPECT_EQ(shared ? 1u : m->entryCount(), progressWhileHeld) << "shared " << shared;
        EXPECT_TRUE(task.result().ok());
        EXPECT_EQ(m->entryCount(), task.progress());
        EXPECT_EQ(0u, locks.size()) << "the task's use of the entry is gone";
    }
}

// ---- pause and stop ----

// CPU time of the whole process: a run that spins while paused shows up here.
double processCpuSeconds() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    // User and system time of all threads in seconds, with the microsecond parts added. The task
    // runs on its own thread, so the time of the calling thread alone would not show a busy wait.
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Pause may come before start and then holds the run ahead of its first file. It is a state and
// not a count: two pauses are undone by a single resume.
TEST_F(CreateFilesTaskTest, PausingTwiceStaysPausedWithoutSpinningUntilResumed) {
    const auto m = dataSet({{{"a", 10}, {"b", 10}}, {}, {}}, 0, 0, 3);
    CreateFilesTask task(&locks, &lists);
    task.pause();
    task.pause();
    EXPECT_EQ(u32(CreateFilesTask::State_Paused), task.state());
    ASSERT_TRUE(task.start(m.get(), nullptr));

    // Lets the new thread start up and reach its wait, so that this work is not charged to the
    // measured half second. The limit is a quarter of the wall time, about 0.125 seconds of
    // processor time for 0.5 seconds of waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double before = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = processCpuSeconds() - before;
    EXPECT_EQ(0u, task.progress()) << "paused before the first file";
    // A waiting run costs nothing; a spinning one a whole core.
    EXPECT_LT(cpu, wall / 4) << "cpu " << cpu << " s in " << wall << " s";
    EXPECT_FALSE(present(dest / "a"));

    task.resume();
    task.join();
    EXPECT_TRUE(task.result().ok());
    EXPECT_EQ(2u, task.progress());
    EXPECT_TRUE(present(dest / "b"));
}

// The owner waits for file i before it lets the sender send: one wake-up when progress passes
// the index it asked for, and one when the run ends, and no more.
TEST_F(CreateFilesTaskTest, TheOwnerIsWokenWhenItsFileIsThereAndWhenTheRunEnds) {
    // Asking for 0 means waiting until progress exceeds 0, so the first wake finds 1; asking for 1
    // finds 2. With nothing asked, only the end of the run wakes the owner, and all three files
    // are then done.
    struct Case {
        u64 askedPast;           // ALL_ONES: nothing asked
        u64 wakes;
        u64 progressAtFirstWake;
    };
    constexpr u64 none = CreateFilesTask::ALL_ONES;
    for (const Case& c : {Case{none, 1, 3}, Case{0, 2, 1}, Case{1, 2, 2}}) {
        SCOPED_TRACE(c.askedPast);
        const auto m = dataSet({{{"a", 10}, {"b", 10}, {"c", 10}}, {}, {}}, 0, 0, 3);
        CreateFilesTask task(&locks, &lists);
        std::atomic<u64> wakes{0};
        std::atomic<u64> first{none};
        task.setWake([&] {
            // fetch_add returns the count before this call, so only the first wake stores the
            // progress. Both variables are atomic because the callback can run on the task's
            // thread, and the join below comes before they go out of scope.
            if (wakes.fetch_add(1) == 0)
                first.store(task.progress());
        });
        task.pause();  // so the request stands before the first file
        if (c.askedPast != none)
            task.wakeWhenPast(c.askedPast);
        ASSERT_TRUE(task.start(m.get(), nullptr));
        task.resume();
        task.join();
        EXPECT_TRUE(task.result().ok());
        EXPECT_EQ(c.wakes, wakes.load());
        EXPECT_EQ(c.progressAtFirstWake, first.load());
        fs::remove_all(dest);
        fs::create_directories(dest);
    }
}

// Stops a run at two waiting points: paused before any file, and waiting for its release. In both
// cases stop has to end the wait itself, since nobody resumes or releases the task. The result is
// code 2 with an empty message in the first case, and progress reads ALL_ONES.
TEST_F(CreateFilesTaskTest, StopEndsTheRunWithCodeTwoAndNamesTheFile) {
    // Stopped while paused before the first file: file index 0.
    {
        const auto m = dataSet({{{"a", 10}}, {}, {}}, 0, 0, 3);
        CreateFilesTask task(&locks, &lists);
        task.pause();
        ASSERT_TRUE(task.start(m.get(), nullptr));
        task.stop();
        task.join();
        EXPECT_EQ(2u, task.result().code);
        EXPECT_EQ("", task.result().message);
        EXPECT_EQ(0u, task.result().fileIndex);
        EXPECT_EQ(CreateFilesTask::ALL_ONES, task.progress());
    }
    // Stopped while the completion set waits for the release: the index counts from the first
    // file to finalise, and nothing is moved.
    const Entries e{{{"a", 10}, {"b", 20}}, {}, {"d"}};
    const auto m = completionSet(e, 0, 3);
    fs::create_directories(dest / kPartDir);
    qvtest::writeFile((dest / kPartDir / "a").string(), zeros(10));
    CreateFilesTask task(&locks, &lists);
    ASSERT_TRUE(task.start(m.get(), nullptr));
    // Two files and one directory are the three entries, all counted before the wait for the
    // release begins. No release is given, so progress stays at 3, and the pause that follows lets
    // the run reach its wait.
    ASSERT_TRUE(qvtest::eventually([&] { return task.progress() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    task.stop();
    task.join();
    EXPECT_EQ(2u, task.result().code);
    EXPECT_EQ(0u, task.result().fileIndex) << "progress 3 less 3 entries";
    EXPECT_EQ(CreateFilesTask::ALL_ONES, task.progress());
    EXPECT_TRUE(present(dest / kPartDir / "a"));
    EXPECT_FALSE(present(dest / "a"));
    // The registered list must outlive a stopped run: the part file is still there, and its list
    // is what a later clean-up has to go by.
    EXPECT_TRUE(lists.removes.empty());
}

// ---- triggers ----

class CreateFilesTriggerTest : public CreateFilesTaskTest {
protected:
    // The base set-up installs a trigger manager that does not run; it is replaced here by a
    // started one, before any task is made. The scripts are written first and leave their files in
    // a directory named after the trigger.
    void SetUp() override {
        CreateFilesTaskTest::SetUp();
        triggerDir = temp.file("triggers");
        outDir = temp.file("out");
        fs::create_directories(triggerDir);
        fs::create_directories(outDir);
        for (const char* name :
             {"recv.transferStarted", "recv.transferComplete", "recv.transferComplete.json"}) {
            const std::string dir = outDir + "/" + name;
            // Each argument in a file of its own, their count and the standard input.
            qvtest::writeFile(triggerDir + "/" + name + ".sh",
                              "mkdir -p '" + dir + "'\n"
                              "i=0\n"
                              "for a in \"$@\"; do i=$((i+1)); printf '%s' \"$a\" > '" + dir +
                                  "'/arg$i; done\n"
                              "cat > '" + dir + "/stdin'\n"
                              "echo $# > '" + dir + "/argc'\n");
        }
        triggers = std::make_unique<TriggerManager>();
        ASSERT_TRUE(triggers->start(triggerDir, false, false));
        TriggerManager::sManager = triggers.get();
    }
    // The manager is stopped first, which waits for scripts still running, so none of them writes
    // into the temporary directory while it is being removed. The base then clears the global
    // pointer before the manager is destroyed.
    void TearDown() override {
        if (triggers)
            (void)triggers->stop();
        CreateFilesTaskTest::TearDown();
    }

    // argc is the last file a script writes, so its presence means that the script ran to its end
    // and the other files are complete.
    bool ran(const std::string& name) { return present(outDir + "/" + name + "/argc"); }
    // Reads as many files as argc says. With one file per argument, empty arguments and those with
    // line breaks come back exactly, which one joined text could not guarantee.
    std::vector<std::string> arguments(const std::string& name) {
        const std::string dir = outDir + "/" + name;
        std::vector<std::string> args;
        const int count = std::stoi(qvtest::readFile(dir + "/argc"));
        for (int i = 1; i <= count; ++i)
            args.push_back(qvtest::readFile(dir + "/arg" + std::to_string(i)));
        return args;
    }
    std::string input(const std::string& name) {
        return qvtest::readFile(outDir + "/" + name + "/stdin");
    }

    std::string triggerDir, outDir;
    std::unique_ptr<TriggerManager> triggers;
};

// Runs a whole transfer with real scripts and compares what each received. The start trigger gets
// id and user name; both completion triggers get a third argument too, which is empty for a plain
// user. Each row empties the output folder so that results of the previous row cannot pass for its
// own.
TEST_F(CreateFilesTriggerTest, ScriptsGetTheTransferTheUserAndTheEntries) {
    struct Row {
        const char* label;
        bool tokenUser;
        std::map<std::string, std::string> userData;
    };
    const std::string token = "secret-token-text";
    const Row rows[] = {
        {"token user with user data", true, {{"z", "last"}, {"a", "first"}}},
        {"plain user, no user data", false, {}},
    };
    // A name that would end its quoted field and start a line of its own.
    const std::string odd = "q\"uote\nline";
    const Entries e{{{"a.bin", 10}, {odd, 5}}, {"e"}, {"d"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        fs::remove_all(outDir);
        fs::create_directories(outDir);
        User::Ptr u = User::makeProcessUser(RootPath());
        ASSERT_TRUE(u->authenticate(""));
        if (row.tokenUser) {
            u->setFlags(u->getFlags() | UserFlag_Token);
            u->setTokenSessionId({token, "session-1"});
        }
        ManifestOptions o = options(0, 0, 3);
        o.userData = row.userData;
        const auto m = load(writeSetManifests(makeSet(e), o, 0, 1).write, u);
        CreateFilesTask task(&locks, &lists);
        ASSERT_TRUE(task.triggersEnabled());
        const Run r = runToEnd(task, *m);
        ASSERT_TRUE(r.result.ok()) << r.result.message;
        // Two files, one empty file and one directory, plus one unit that covers both completion
        // triggers together.
        EXPECT_EQ(5u, r.total);
        EXPECT_EQ(5u, r.progress) << "the trigger step is a unit";
        ASSERT_TRUE(triggers->stop());  // runs what was posted, then ends
        // A stopped manager cannot be started again, so the next row needs a new one. The global
        // pointer still refers to the destroyed manager until it is set just below, and no task
        // may be made before that.
        triggers = std::make_unique<TriggerManager>();
        ASSERT_TRUE(triggers->start(triggerDir, false, false));
        TriggerManager::sManager = triggers.get();

        const std::string name = u->getUserName();
        ASSERT_TRUE(ran("recv.transferStarted"));
        EXPECT_EQ((std::vector<std::string>{kId, name}), arguments("recv.transferStarted"));
        // Scripts receive an identifier derived from the token and not the token itself. The check
        // that follows makes sure the secret is not in the standard input either.
        const std::string third = row.tokenUser ? w4::tokenIdentifier(token) : "";
        EXPECT_EQ((std::vector<std::string>{kId, name, third}),
                  arguments("recv.transferComplete"));
        EXPECT_EQ((std::vector<std::string>{kId, name, third}),
                  arguments("recv.transferComplete.json"));
        EXPECT_EQ(std::string::npos, input("recv.transferComplete").find(token));

        const std::string d = dest.string();
        // One line per entry: source and destination, each quoted, with a tab between them, in the
        // order files, empty files, directories. A quote gets a backslash and a line break becomes
        // \x0A, so a hostile name stays inside its field and a script can read line by line.
        EXPECT_EQ("\"a.bin\"\t\"" + d + "/a.bin\"\n"
                  "\"q\\\"uote\\x0Aline\"\t\"" + d + "/q\\\"uote\\x0Aline\"\n"
                  "\"e\"\t\"" + d + "/e\"\n"
                  "\"d\"\t\"" + d + "/d\"\n",
                  input("recv.transferComplete"));

        // The input names are the relative names from the entry list, not the "/src/..." paths
        // that makeSet stores as sources. In JSON the odd name must come back unchanged after
        // parsing.
        const std::vector<std::string> inputs = {"a.bin", odd, "e", "d"};
        const std::vector<std::string> outputs = {d + "/a.bin", d + "/" + odd, d + "/e", d + "/d"};
        for (const char* trig : {"recv.transferStarted", "recv.transferComplete.json"}) {
            const std::string text = input(trig);
            w4::JsonReader reader(false);
            ASSERT_TRUE(reader.parse(text)) << trig << ": " << text;
            const w4::JsonNode& root = reader.root();
            std::vector<std::string> in, out;
            // Filled in advance so that an empty userData object has to clear the map. With an
            // empty map at the start, a read that did nothing would also pass for the plain user.
            std::map<std::string, std::string> data{{"stale", "value"}};
            EXPECT_TRUE(root.get("inputFiles", in)) << trig;
            EXPECT_TRUE(root.get("outputFiles", out)) << trig;
            EXPECT_TRUE(root.get("userData", data)) << trig;
            EXPECT_EQ(inputs, in) << trig;
            EXPECT_EQ(outputs, out) << trig;
            EXPECT_EQ(row.userData, data) << trig;
            const bool started = std::string(trig) == "recv.transferStarted";
            EXPECT_EQ(started, root.find("resumed") != nullptr) << trig;
            if (started) {
                EXPECT_FALSE(root["resumed"].boolValue());
            }
            // Members in this order.
            EXPECT_LT(text.find("\"inputFiles\""), text.find("\"outputFiles\"")) << trig;
            EXPECT_LT(text.find("\"outputFiles\""), text.find("\"userData\"")) << trig;
            if (row.userData.empty()) {
                EXPECT_NE(std::string::npos, text.find("\"userData\": {}")) << trig;
            }
        }
    }
}

// The single file brings progress to 1 of 2, and the second unit, the completion triggers, waits
// for a release that this test does not give. A stop at that point must fail the run and leave
// both completion scripts unrun.
TEST_F(CreateFilesTriggerTest, CompletionWaitsForTheReleaseAndAStopThereFailsTheRun) {
    const auto m = dataSet({{{"a", 10}}, {}, {}}, 0, 0, 3);
    CreateFilesTask task(&locks, &lists);
    ASSERT_TRUE(task.start(m.get(), nullptr));
    ASSERT_TRUE(qvtest::eventually([&] { return task.progress() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, task.progress()) << "the completion trigger waits for the receiver";
    task.stop();
    task.join();
    EXPECT_EQ(2u, task.result().code);
    EXPECT_EQ(CreateFilesTask::ALL_ONES, task.progress());
    // Stopping the manager runs everything already queued and waits for it. Only then does a
    // missing output file prove that the completion triggers were not posted, and not merely that
    // they had yet to run.
    ASSERT_TRUE(triggers->stop());
    EXPECT_TRUE(ran("recv.transferStarted"));
    EXPECT_FALSE(ran("recv.transferComplete"));
    EXPECT_FALSE(ran("recv.transferComplete.json"));
}

} // namespace
} // namespace vq

/*
 * Exercises file opening, private files, file times, moves, directories and memory mapping on real
 * files in temporary directories. Results are mostly read back by another route than the one under
 * test, such as readFile, lstat or fcntl, so that a wrong success report shows up. Refused
 * operations are checked twice: for the reported status or error text, and for files left as they
 * were. File is the base: openPrivateFile opens into one, and MappedFile takes one over by move.
 * The tests stand alone, except that the mapping test installs hooks through a global call and has
 * to take them out again.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "arch/file.h"
#include "arch/log.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace {

using qvtest::LogCapture;
using w4::File;
using qvtest::readFile;
using qvtest::TempDir;
using qvtest::writeFile;

// lstat looks at the entry itself, so a symbolic link would report its own mode, not that of its
// target. The mask keeps the set-id and sticky bits too, so a stray one fails the comparison.
u32 modeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

TEST(File, OpenStatusesByDisposition) {
    TempDir dir;
    // One File goes through the whole series, which also shows that a failed open leaves it fit
    // for the next one, with the status telling about the latest attempt.
    File f;
    EXPECT_EQ(File::Status_Closed, f.status());

    EXPECT_FALSE(f.open(dir.file("missing"), File::Access_Read, File::Disposition_OpenExisting));
    EXPECT_EQ(File::Status_NotFound, f.status());
    // Open-always creates a missing file but not a missing parent directory.
    EXPECT_FALSE(f.open(dir.file("nodir/x"), File::Access_Write, File::Disposition_OpenAlways));
    EXPECT_EQ(File::Status_NotFound, f.status());

    writeFile(dir.file("exists"), "old");
    EXPECT_FALSE(f.open(dir.file("exists"), File::Access_Write, File::Disposition_CreateNew));
    EXPECT_EQ(File::Status_AlreadyExists, f.status());

    // Refused before the system is asked: nothing is created.
    EXPECT_FALSE(f.open(dir.file("new"), File::Access_Read, File::Disposition_CreateAlways));
    EXPECT_EQ(File::Status_InvalidMode, f.status());
    EXPECT_FALSE(boost::filesystem::exists(dir.file("new")));

    // Linux refuses to open a directory for writing whatever the user's rights, so this holds for
    // root too.
    EXPECT_FALSE(f.open(dir.path(), File::Access_Write, File::Disposition_OpenExisting));
    EXPECT_EQ(File::Status_AccessDenied, f.status());

    ASSERT_TRUE(f.open(dir.file("exists"), File::Access_ReadWrite, File::Disposition_CreateAlways));
    EXPECT_EQ(File::Status_Ok, f.status());
    EXPECT_EQ(File::Access_ReadWrite, f.access());
    // A start value other than 0 shows that size() really stored the zero.
    u64 size = 99;
    ASSERT_TRUE(f.size(&size));
    EXPECT_EQ(0u, size);   // truncated
    EXPECT_TRUE(f.close());
    EXPECT_EQ(File::Status_Closed, f.status());
    // Closing puts the access back to Access_Read, and closing a closed File still succeeds.
    EXPECT_EQ(File::Access_Read, f.access());
    EXPECT_TRUE(f.close());
}

TEST(File, ReadsWritesAndPositions) {
    TempDir dir;
    File f;
    ASSERT_TRUE(f.open(dir.file("data"), File::Access_ReadWrite, File::Disposition_OpenAlways));
    EXPECT_TRUE(f.write("", 0));
    ASSERT_TRUE(f.write("hello", 5));
    ASSERT_TRUE(f.writeAt(10, "world", 5));   // leaves a hole of zeros
    u64 end = 0;
    // seekToEnd reports the end and also moves the position there, so the "!" below lands at
    // offset 15 and makes the file 16 bytes long.
    ASSERT_TRUE(f.seekToEnd(&end));
    EXPECT_EQ(15u, end);
    ASSERT_TRUE(f.write("!", 1));
    char buf[32] = {};
    u64 got = 0;
    // Asking for 32 bytes of a 16-byte file is a success with a short count. readFullAt below
    // treats the same shortage as a failure.
    ASSERT_TRUE(f.readAt(0, buf, sizeof buf, &got));
    EXPECT_EQ(16u, got);
    EXPECT_EQ(0, std::memcmp(buf, "hello\0\0\0\0\0world!", 16));
    EXPECT_FALSE(f.readFullAt(10, buf, 10));   // only 6 bytes there
    ASSERT_TRUE(f.seek(10));
    ASSERT_TRUE(f.read(buf, 5, &got));
    EXPECT_EQ(5u, got);
    EXPECT_EQ(0, std::memcmp(buf, "world", 5));

    // allocate sets the file size in both directions: up to 1 MiB here, then down to 4, which cuts
    // the content to the "hell" read back below.
    ASSERT_TRUE(f.allocate(1 << 20));
    u64 size = 0;
    ASSERT_TRUE(f.size(&size));
    EXPECT_EQ(u64(1) << 20, size);
    ASSERT_TRUE(f.allocate(4));
    ASSERT_TRUE(f.size(&size));
    EXPECT_EQ(4u, size);
    EXPECT_TRUE(f.sync());
    EXPECT_TRUE(f.syncData());

    // Move assignment closes the target and leaves the source closed.
    File other;
    other = std::move(f);
    // Reading the moved-from File is intended: its closed state is part of what a move promises.
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(File::Status_Closed, f.status());
    EXPECT_TRUE(other.isOpen());
    EXPECT_TRUE(other.close());
    EXPECT_EQ("hell", readFile(dir.file("data")));

    // Write-through opens fall back where O_DIRECT is not offered (tmpfs).
    File wt;
    ASSERT_TRUE(wt.open(dir.file("wt"), File::Access_Write, File::Disposition_CreateNew,
                        File::FileFlag_WriteThrough));
    EXPECT_TRUE(wt.close());
}

TEST(File, ExclusiveOpensExcludeEachOther) {
    TempDir dir;
    writeFile(dir.file("locked"), "content");
    File first;
    // Both opens happen in one process, so the exclusion has to work per open and not per process.
    ASSERT_TRUE(first.open(dir.file("locked"), File::Access_ReadWrite,
                           File::Disposition_OpenExisting, File::FileFlag_Exclusive));
    File second;
    // Create-always is the telling case: the file may be emptied only once the exclusive hold is
    // won, or a refused open would destroy the holder's data.
    EXPECT_FALSE(second.open(dir.file("locked"), File::Access_Write,
                             File::Disposition_CreateAlways, File::FileFlag_Exclusive));
    EXPECT_EQ(File::Status_Error, second.status());
    // The refused create-always open did not truncate the held file.
    EXPECT_EQ("content", readFile(dir.file("locked")));
    EXPECT_TRUE(first.close());
    // The same open succeeds once the holder has closed, and now it does truncate.
    EXPECT_TRUE(second.open(dir.file("locked"), File::Access_Write,
                            File::Disposition_CreateAlways, File::FileFlag_Exclusive));
    EXPECT_EQ("", readFile(dir.file("locked")));
}

TEST(File, NonBlockingOpenDoesNotWaitForAFifoWriter) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // Only done is read while the thread runs, so it alone is atomic. The two plain flags are read
    // after join().
    std::atomic<bool> done{false};
    bool opened = false;
    bool regular = true;
    std::thread opener([&] {
        File f;
        opened = f.open(fifo, File::Access_Read, File::Disposition_OpenExisting,
                        File::FileFlag_NonBlocking);
        struct stat st;
        regular = opened && f.stat(&st) && S_ISREG(st.st_mode);
        done = true;
    });
    // The bound only turns a hang into a failure: a writer then lets a blocked open go on.
    const bool returned = qvtest::eventually([&] { return done.load(); }, 20);
    // This has to come before join(), which would otherwise wait for ever on an opener stuck in
    // open. O_NONBLOCK makes this open fail at once, instead of hanging in turn, if the FIFO has
    // no reader.
    const int writer = returned ? -1 : ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    opener.join();
    if (writer >= 0)
        ::close(writer);
    EXPECT_TRUE(returned);
    EXPECT_TRUE(opened);
    EXPECT_FALSE(regular);  // what was opened is for the caller to judge
}

TEST(File, ReleaseToStdioAndBorrowing) {
    TempDir dir;
    File closed;
    EXPECT_EQ(nullptr, closed.releaseToStdio());
    EXPECT_EQ(File::Status_Closed, closed.status());

    File f;
    ASSERT_TRUE(f.open(dir.file("s"), File::Access_Write, File::Disposition_CreateNew));
    // The descriptor passes to the stream: the File is closed from here on, and fclose is what
    // ends it.
    FILE* stream = f.releaseToStdio();
    ASSERT_NE(nullptr, stream);
    EXPECT_FALSE(f.isOpen());
    fputs("via stdio", stream);
    fclose(stream);
    EXPECT_EQ("via stdio", readFile(dir.file("s")));

    int fd = ::open(dir.file("s").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        // Neither the explicit close nor the destructor at the end of the block may close a
        // borrowed descriptor; it stays with the code that opened it.
        File borrowed = File::borrow(fd, File::Access_Read);
        EXPECT_TRUE(borrowed.close());
    }
    EXPECT_NE(-1, ::fcntl(fd, F_GETFD));   // still open: it was borrowed
    ::close(fd);
}

TEST(PrivateFile, CreatesOwnerOnlyAndChecksExistingFiles) {
    TempDir dir;
    File f;
    const std::string path = dir.file("secret");
    ASSERT_EQ(w4::PrivateFile_Ok,
              w4::openPrivateFile(&f, path, File::Access_Write, File::Disposition_CreateNew));
    EXPECT_EQ(0600u, modeOf(path));
    ASSERT_TRUE(f.write("key", 3));

    // Private files are exclusive: a second open fails while the first is open.
    File again;
    // PrivateFile_OpenFailed goes together with a status on the File that gives the reason.
    // PrivateFile_NotPrivate is the verdict on an existing file that breaks the privacy rules.
    EXPECT_EQ(w4::PrivateFile_OpenFailed, w4::openPrivateFile(&again, path, File::Access_Read,
                                                             File::Disposition_OpenExisting));
    EXPECT_EQ(File::Status_Error, again.status());
    EXPECT_TRUE(f.close());
    EXPECT_EQ(w4::PrivateFile_Ok, w4::openPrivateFile(&again, path, File::Access_Read,
                                                     File::Disposition_OpenExisting));
    EXPECT_TRUE(again.close());

    // f was closed above, so what refuses this create-new open is the existing file and not the
    // exclusive hold.
    EXPECT_EQ(w4::PrivateFile_OpenFailed,
              w4::openPrivateFile(&f, path, File::Access_Write, File::Disposition_CreateNew));
    EXPECT_EQ(File::Status_AlreadyExists, f.status());
    EXPECT_EQ(w4::PrivateFile_OpenFailed,
              w4::openPrivateFile(&f, dir.file("missing"), File::Access_Read,
                                  File::Disposition_OpenExisting));
    EXPECT_EQ(File::Status_NotFound, f.status());

    // A file that others can read is refused, left as it was, and the File is closed.
    const std::string shared = dir.file("shared");
    writeFile(shared, "public");
    ::chmod(shared.c_str(), 0644);
    // The file must come through all three unchanged, in mode as well as content: it is neither
    // tightened to 0600 nor emptied before the check.
    for (u32 disposition : {File::Disposition_OpenExisting, File::Disposition_OpenAlways,
                            File::Disposition_CreateAlways}) {
        SCOPED_TRACE(disposition);
        EXPECT_EQ(w4::PrivateFile_NotPrivate,
                  w4::openPrivateFile(&f, shared, File::Access_Write,
                                      static_cast<File::Disposition>(disposition)));
        EXPECT_FALSE(f.isOpen());
        EXPECT_EQ(0644u, modeOf(shared));
        EXPECT_EQ("public", readFile(shared));   // create-always truncates only our own file
    }
    ::chmod(shared.c_str(), 0640);
    // Read permission for the group alone is enough to refuse, also when the file is opened just
    // for reading.
    EXPECT_EQ(w4::PrivateFile_NotPrivate, w4::openPrivateFile(&f, shared, File::Access_Read,
                                                             File::Disposition_OpenExisting));

    // Create-always over an existing private file empties it.
    ASSERT_EQ(w4::PrivateFile_Ok,
              w4::openPrivateFile(&f, path, File::Access_Write, File::Disposition_CreateAlways));
    EXPECT_TRUE(f.close());
    EXPECT_EQ("", readFile(path));

    // A FIFO in the file's place is refused without hanging the open.
    ASSERT_EQ(0, ::mkfifo(dir.file("fifo").c_str(), 0600));
    // The FIFO has mode 0600 and belongs to the user running the test, so its type is the one
    // thing left to refuse.
    EXPECT_EQ(w4::PrivateFile_NotPrivate, w4::openPrivateFile(&f, dir.file("fifo"),
                                                             File::Access_Read,
                                                             File::Disposition_OpenExisting));
}

TEST(PrivateFile, FileOfAnotherOwnerIsNotPrivate) {
    if (!qvtest::isRoot())
        GTEST_SKIP() << "needs root to give a file to another owner";
    TempDir dir;
    const std::string path = dir.file("theirs");
    writeFile(path, "x");
    ::chmod(path.c_str(), 0600);
    // With mode 0600 already set, the owner is the only thing wrong. Root can open the file all
    // the same, so the refusal has to come from the ownership check.
    ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
    File f;
    EXPECT_EQ(w4::PrivateFile_NotPrivate,
              w4::openPrivateFile(&f, path, File::Access_Read, File::Disposition_OpenExisting));
    EXPECT_FALSE(f.isOpen());
}

TEST(PrivateFile, RefusesSymbolicLinks) {
    TempDir dir;
    const std::string target = dir.file("target");
    writeFile(target, "original");
    ::chmod(target.c_str(), 0600);
    const std::string link = dir.file("link");
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    const std::string dangling = dir.file("dangling");
    const std::string danglingTarget = dir.file("would-be-created");
    ASSERT_EQ(0, ::symlink(danglingTarget.c_str(), dangling.c_str()));

    // Create-new reports an existing file because the link's own name is taken, even when it
    // points nowhere. The other dispositions would have to follow the link, and that is reported
    // as access denied.
    struct Case {
        const std::string* path;
        File::Disposition disposition;
        u32 status;
    };
    const Case cases[] = {
        {&link, File::Disposition_OpenExisting, File::Status_AccessDenied},
        {&link, File::Disposition_OpenAlways, File::Status_AccessDenied},
        {&link, File::Disposition_CreateAlways, File::Status_AccessDenied},
        {&link, File::Disposition_CreateNew, File::Status_AlreadyExists},
        {&dangling, File::Disposition_OpenAlways, File::Status_AccessDenied},
        {&dangling, File::Disposition_CreateAlways, File::Status_AccessDenied},
        {&dangling, File::Disposition_CreateNew, File::Status_AlreadyExists},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.path + " disposition " + std::to_string(c.disposition));
        File f;
        EXPECT_EQ(w4::PrivateFile_OpenFailed,
                  w4::openPrivateFile(&f, *c.path, File::Access_Write, c.disposition));
        EXPECT_EQ(c.status, f.status());
        EXPECT_FALSE(f.isOpen());
    }
    EXPECT_EQ("original", readFile(target));
    // Following the dangling link with a creating disposition would have made this file, outside
    // the path that was asked for.
    EXPECT_FALSE(boost::filesystem::exists(danglingTarget));

    // A private directory is not reached through a link either.
    ASSERT_TRUE(w4::createPrivateDirectory(dir.file("state/sub")));
    // The parent made on the way is private as well, not just the last directory.
    EXPECT_EQ(0700u, modeOf(dir.file("state")));
    EXPECT_EQ(0700u, modeOf(dir.file("state/sub")));
    // The link leads to a directory that was just accepted under its own name, so only the link
    // can be the reason for the refusal.
    ASSERT_EQ(0, ::symlink(dir.file("state").c_str(), dir.file("statelink").c_str()));
    EXPECT_FALSE(w4::createPrivateDirectory(dir.file("statelink")));
    // mkdir's mode is reduced by the umask: under 077 the directory would come out as 0700 and be
    // private after all. The chmod sets 0755 whatever the umask is.
    ASSERT_EQ(0, ::mkdir(dir.file("open").c_str(), 0755));
    ::chmod(dir.file("open").c_str(), 0755);
    EXPECT_FALSE(w4::createPrivateDirectory(dir.file("open")));
}

TEST(FileTimes, ModificationTimeRoundTripsInMicroseconds) {
    TempDir dir;
    const std::string path = dir.file("timed");
    writeFile(path, "t");
    // The negative value has to be split with rounding down: -1500001 is -2 seconds plus 499999
    // microseconds, since the system takes no negative fraction. The last value lies beyond the
    // range of signed 32-bit seconds.
    for (i64 micros : {i64(1700000000123456), i64(0), i64(-1500001), i64(4102444800000001)}) {
        SCOPED_TRACE(micros);
        ASSERT_TRUE(w4::setFileModificationTime(path, micros));
        i64 back = 0;
        ASSERT_TRUE(w4::getFileModificationTime(path, &back));
        EXPECT_EQ(micros, back);
    }
    EXPECT_FALSE(w4::setFileModificationTime(dir.file("missing"), 1));
    i64 back = 0;
    EXPECT_FALSE(w4::getFileModificationTime(dir.file("missing"), &back));
}

TEST(FileMoves, ReplaceNoReplaceAndBackup) {
    TempDir dir;
    writeFile(dir.file("a"), "A");
    writeFile(dir.file("b"), "B");
    std::string error;
    EXPECT_FALSE(w4::moveFileNoReplace(dir.file("a"), dir.file("b"), &error));
    // Position 0 means that the message starts with the code, here EEXIST. The rest is left open
    // and printed on failure.
    EXPECT_EQ(0u, error.find("(Error code 0x11) ")) << error;
    EXPECT_EQ("A", readFile(dir.file("a")));
    EXPECT_EQ("B", readFile(dir.file("b")));

    ASSERT_TRUE(w4::moveFileNoReplace(dir.file("a"), dir.file("c"), &error));
    EXPECT_EQ("A", readFile(dir.file("c")));
    EXPECT_FALSE(boost::filesystem::exists(dir.file("a")));

    ASSERT_TRUE(w4::moveFile(dir.file("c"), dir.file("b"), &error));
    EXPECT_EQ("A", readFile(dir.file("b")));

    EXPECT_FALSE(w4::moveFile(dir.file("missing"), dir.file("b"), &error));
    EXPECT_EQ(0u, error.find("(Error code 0x2) ")) << error;

    // The old target goes to the backup path (replacing an older backup).
    writeFile(dir.file("new"), "NEW");
    writeFile(dir.file("bak"), "older backup");
    ASSERT_TRUE(w4::moveFileWithBackup(dir.file("new"), dir.file("b"), dir.file("bak"), &error));
    EXPECT_EQ("NEW", readFile(dir.file("b")));
    EXPECT_EQ("A", readFile(dir.file("bak")));
    writeFile(dir.file("fresh"), "F");
    // With no old target there is nothing to back up: the move succeeds and no backup file
    // appears.
    ASSERT_TRUE(w4::moveFileWithBackup(dir.file("fresh"), dir.file("none"), dir.file("bak2"),
                                       &error));
    EXPECT_FALSE(boost::filesystem::exists(dir.file("bak2")));

    EXPECT_TRUE(w4::deleteFile(dir.file("none")));
    // A file that is already gone counts as a failure, so callers can tell it from a real
    // deletion.
    EXPECT_FALSE(w4::deleteFile(dir.file("none")));
    ASSERT_TRUE(w4::createDirectories(dir.file("d1/d2")));
    // deleteFile does not take directories, not even empty ones like this; removeDirectory does
    // that below.
    EXPECT_FALSE(w4::deleteFile(dir.file("d1/d2")));
    EXPECT_FALSE(w4::removeDirectory(dir.file("d1")));   // not empty
    EXPECT_TRUE(w4::removeDirectory(dir.file("d1/d2")));
    EXPECT_TRUE(w4::syncDirectory(dir.path()));
}

// Moves by name between held directories: the same outcomes as the path moves, the
// directories followed as they change, and a move it cannot make left to the caller.
TEST(FileMoves, DirectoryMoverMovesByNameBetweenHeldDirectories) {
    TempDir dir;
    ASSERT_TRUE(w4::createDirectories(dir.file("p1")));
    ASSERT_TRUE(w4::createDirectories(dir.file("p2")));
    for (const char* name : {"p1/a", "p1/b", "p2/c"})
        writeFile(dir.file(name), name);
    // This gives the move without replace a target to refuse, and the later one with replace a
    // file to overwrite.
    writeFile(dir.file("b"), "old b");
    w4::DirectoryMover mover;
    EXPECT_TRUE(mover.move(dir.file("p1/a"), dir.file("a"), false));
    EXPECT_FALSE(mover.move(dir.file("p1/b"), dir.file("b"), false));
    // The mover reports through its return value and errno instead of an error string, so errno
    // has to be read before another call can change it.
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ("p1/b", readFile(dir.file("p1/b")));
    EXPECT_TRUE(mover.move(dir.file("p1/b"), dir.file("b"), true));
    // p1 was the source directory so far and is now the target, so what the mover holds has to
    // change on both sides.
    EXPECT_TRUE(mover.move(dir.file("p2/c"), dir.file("p1/c"), true));
    EXPECT_EQ("p1/a", readFile(dir.file("a")));
    EXPECT_EQ("p1/b", readFile(dir.file("b")));
    EXPECT_EQ("p2/c", readFile(dir.file("p1/c")));
    EXPECT_FALSE(boost::filesystem::exists(dir.file("p1/a")));
    EXPECT_FALSE(boost::filesystem::exists(dir.file("p2/c")));

    EXPECT_FALSE(mover.move(dir.file("p1/missing"), dir.file("m"), true));
    EXPECT_EQ(ENOENT, errno);
    // A source directory that cannot be opened and a path without a directory part both end as a
    // plain false.
    EXPECT_FALSE(mover.move(dir.file("gone/x"), dir.file("x"), true));
    EXPECT_FALSE(mover.move("relative", dir.file("x"), true));
}

// A directory on another file system than /tmp, removed with everything in it.
class SecondFileSystemDir {
public:
    // The path stays empty if either directory cannot be examined, both lie on one device or
    // mkdtemp fails. An empty path tells the test to skip.
    SecondFileSystemDir() {
        struct stat tmpSt, shmSt;
        if (::stat("/tmp", &tmpSt) != 0 || ::stat("/dev/shm", &shmSt) != 0 ||
            tmpSt.st_dev == shmSt.st_dev)
            return;
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/dev/shm/qvtest-move-XXXXXX";
        if (::mkdtemp(name))
            mPath = name;
    }
    ~SecondFileSystemDir() {
        if (!mPath.empty()) {
            // The error_code form keeps a failed removal from throwing out of the destructor.
            boost::system::error_code ec;
            boost::filesystem::remove_all(mPath, ec);
        }
    }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

TEST(FileMoves, AcrossFileSystemsByCopy) {
    SecondFileSystemDir other;
    if (other.path().empty())
        GTEST_SKIP() << "/dev/shm is not a second file system here";
    TempDir dir;
    const std::string from = dir.file("source");
    // Marks in a run of equal bytes make a lost, repeated or swapped block visible. A step of 4093
    // puts at least one into each 4096-byte block and moves the letter on by 11 each time: a, l,
    // w, h.
    std::string content(3 << 20, 'x');
    for (size_t i = 0; i < content.size(); i += 4093)
        content[i] = char('a' + i % 26);
    writeFile(from, content);
    ::chmod(from.c_str(), 0640);
    // The time is set after the write, which would itself change it.
    ASSERT_TRUE(w4::setFileModificationTime(from, 1600000000654321));

    std::string error;
    const std::string to = other.path() + "/moved";
    writeFile(to, "old target");
    // rename cannot cross file systems, so the move has to copy. Content, mode and modification
    // time must all come from the source, and the source must be gone at the end.
    ASSERT_TRUE(w4::moveFile(from, to, &error)) << error;
    EXPECT_FALSE(boost::filesystem::exists(from));
    EXPECT_EQ(content, readFile(to));
    EXPECT_EQ(0640u, modeOf(to));
    i64 mtime = 0;
    ASSERT_TRUE(w4::getFileModificationTime(to, &mtime));
    EXPECT_EQ(1600000000654321, mtime);

    // No-replace across file systems refuses an existing target and keeps both files.
    writeFile(from, "second");
    EXPECT_FALSE(w4::moveFileNoReplace(from, to, &error));
    EXPECT_EQ(0u, error.find("(Error code 0x11) ")) << error;
    EXPECT_EQ("second", readFile(from));
    EXPECT_EQ(content, readFile(to));
    ASSERT_TRUE(w4::moveFileNoReplace(from, other.path() + "/second", &error)) << error;
    EXPECT_EQ("second", readFile(other.path() + "/second"));
    EXPECT_FALSE(boost::filesystem::exists(from));

    // Directories are not copied.
    ASSERT_TRUE(w4::createDirectories(dir.file("tree")));
    EXPECT_FALSE(w4::moveFile(dir.file("tree"), other.path() + "/tree", &error));
    // 0x12 is EXDEV: for a directory, the system's refusal to rename across devices reaches the
    // caller.
    EXPECT_EQ(0u, error.find("(Error code 0x12) ")) << error;

    // Nothing but the moved files is left in the target directory.
    size_t entries = 0;
    for (auto it = boost::filesystem::directory_iterator(other.path());
         it != boost::filesystem::directory_iterator(); ++it)
        ++entries;
    // The two are "moved" and "second". A leftover temporary copy or a partly made "tree" would
    // raise the count.
    EXPECT_EQ(2u, entries);
}

TEST(Directories, CreateDirectoriesLogsFailure) {
    TempDir dir;
    EXPECT_TRUE(w4::createDirectories(dir.file("x/y/z")));
    // Repeating the call on an existing tree is a success, not an error.
    EXPECT_TRUE(w4::createDirectories(dir.file("x/y/z")));
    // A plain file in the middle of the path makes creation fail for root as well, which a
    // permission-based setup would not.
    writeFile(dir.file("plain"), "");
    // The capture has to be in place before the failing call, or the message would be missed.
    LogCapture log(w4::LogLevel_Error, LogCapture::Add);
    EXPECT_FALSE(w4::createDirectories(dir.file("plain/sub")));
    EXPECT_NE(std::string::npos,
              log.text().find("Could not create directory: " + dir.file("plain/sub") + "."))
        << log.text();
}

// These lists live outside the test because the hooks are lambdas without captures, which can only
// reach objects with static storage.
std::vector<std::pair<void*, u64>> sMapped;
std::vector<std::pair<void*, u64>> sUnmapped;

TEST(MappedFile, MapsReadsWritesAndRefusesEmptyOrShortFiles) {
    w4::MappedViewHooks hooks;
    hooks.onMap = [](void* view, u64 size) { sMapped.emplace_back(view, size); };
    hooks.onUnmap = [](void* view, u64 size) { sUnmapped.emplace_back(view, size); };
    w4::setMappedViewHooks(hooks);

    TempDir dir;
    const std::string path = dir.file("mapped");
    writeFile(path, "0123456789");
    {
        File f;
        ASSERT_TRUE(f.open(path, File::Access_ReadWrite, File::Disposition_OpenExisting));
        w4::MappedFile map;
        // The mapping takes the File over. Without a size argument the view covers the whole file,
        // here 10 bytes, and true makes it writable.
        ASSERT_TRUE(map.map(std::move(f), true));
        EXPECT_EQ(10u, map.size());
        char* view = static_cast<char*>(map.view());
        EXPECT_EQ(0, std::memcmp(view, "0123456789", 10));
        view[0] = 'X';
        EXPECT_TRUE(map.flush());
        ASSERT_EQ(1u, sMapped.size());
        EXPECT_EQ(map.view(), sMapped[0].first);

        w4::MappedFile moved;
        // A move hands the view over without unmapping it: after the explicit unmap below there is
        // still just one unmap record, with the address and size that were mapped.
        moved = std::move(map);
        EXPECT_FALSE(map.isMapped());
        EXPECT_TRUE(moved.isMapped());
        EXPECT_TRUE(moved.unmap());
        // unmap also closes the File that the mapping took over.
        EXPECT_FALSE(moved.file().isOpen());
        ASSERT_EQ(1u, sUnmapped.size());
        EXPECT_EQ(sMapped[0], sUnmapped[0]);
    }
    // The byte changed through the view has reached the file itself, so the mapping is shared and
    // not a private copy.
    EXPECT_EQ("X123456789", readFile(path));

    {
        File f;
        ASSERT_TRUE(f.open(path, File::Access_Read, File::Disposition_OpenExisting));
        w4::MappedFile map;
        // A size below that of the file maps just its start.
        ASSERT_TRUE(map.map(std::move(f), false, 4));
        EXPECT_EQ(4u, map.size());
        EXPECT_EQ(0, std::memcmp(map.view(), "X123", 4));
    }
    {
        // A view larger than the file would fault: refused, and the File closed.
        File f;
        ASSERT_TRUE(f.open(path, File::Access_Read, File::Disposition_OpenExisting));
        w4::MappedFile map;
        EXPECT_FALSE(map.map(std::move(f), false, 11));
        EXPECT_FALSE(map.isMapped());
        EXPECT_FALSE(map.file().isOpen());
    }
    {
        writeFile(dir.file("empty"), "");
        File f;
        ASSERT_TRUE(f.open(dir.file("empty"), File::Access_Read, File::Disposition_OpenExisting));
        w4::MappedFile map;
        // An empty file has nothing to map, and mmap itself rejects a length of 0.
        EXPECT_FALSE(map.map(std::move(f), false));
    }
    // Empty hooks are put back so that later mappings in the process no longer add to these lists.
    w4::setMappedViewHooks(w4::MappedViewHooks());
}

} // namespace

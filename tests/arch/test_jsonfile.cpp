/*
 * Checks the saving and loading of small JSON state files. A document built in a Writer goes to
 * disk through vq::writeJsonFile and comes back through vq::readJsonFile into a JsonReader, and
 * the checks cover the result code, mode, owner, log text and what is left in the directory. A
 * save goes through a temporary file at path + ".tmp" that is renamed over the target, which is
 * why that name is looked for so often. Result codes appear as plain numbers: 0 success, 1
 * missing, 2 i/o error, 3 permissions, 4 incomplete data. One test also kills a separate saver
 * process partway through its work.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "arch/errortext.h"
#include "arch/jsonfile.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "support/logcapture.h"
#include "support/statedamage.h"
#include "support/testsupport.h"

// POSIX leaves it to the program to declare environ. It is handed to posix_spawn so that the saver
// runs with this process's environment.
extern char** environ;

namespace {

using qvtest::LogCapture;
using qvtest::readFile;
using qvtest::TempDir;
using qvtest::writeFile;

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
// That matters for the ".tmp" checks, where a link is put in the temporary file's place. An lstat
// error of any kind reads as "not there".
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Leaves the writer with one closed root object. writeJsonFile accepts nothing less: an empty
// writer or an open object gives 4.
void writeDocument(w4::json::Writer& w, const std::string& name, u64 value) {
    w << w4::json::StartObject << "name" << name << "value" << value << w4::json::EndObject;
}

TEST(JsonFileResult, Texts) {
    const char* expected[] = {"success", "file does not exist", "file i/o error",
                              "invalid permissions", "data is incomplete or cannot be parsed",
                              "unknown error"};
    // The index is the code, so 3 must give "invalid permissions". The check with 1000 below shows
    // that a code past the table gets the same text as 5.
    for (u32 code = 0; code < 6; ++code)
        EXPECT_STREQ(expected[code], vq::jsonFileResultText(code));
    EXPECT_STREQ("unknown error", vq::jsonFileResultText(1000));
}

TEST(JsonFile, WritesExactTextOwnerOnlyAndReadsItBack) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    w4::json::Writer writer;
    writeDocument(writer, "first", 7);
    ASSERT_EQ(0u, vq::writeJsonFile(path, writer));
    // Compared byte for byte, so the file may hold nothing beyond the writer's text, not even a
    // final newline.
    EXPECT_EQ(std::string(writer.getString(), writer.getSize()), readFile(path));
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    // The mask 07777 also keeps the setuid, setgid and sticky bits, so one of those set by mistake
    // would fail here too.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_FALSE(exists(path + ".tmp"));

    w4::JsonReader reader(true);
    ASSERT_EQ(0u, vq::readJsonFile(path, reader));
    std::string name;
    u64 value = 0;
    EXPECT_TRUE(reader.root().getRequired("name", name));
    EXPECT_TRUE(reader.root().getRequired("value", value));
    EXPECT_EQ("first", name);
    EXPECT_EQ(7u, value);
    EXPECT_TRUE(reader.root().throwOnError());

    // The next save replaces it whole.
    w4::json::Writer second;
    writeDocument(second, "second", 8);
    ASSERT_EQ(0u, vq::writeJsonFile(path, second));
    EXPECT_EQ(std::string(second.getString(), second.getSize()), readFile(path));
}

TEST(JsonFile, ReadRefusesFilesThatAreNotOwnerOnly) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    writeFile(path, R"({"a": 1})");
    struct Case {
        u32 mode;
        u32 result;
    };
    // A bit for group or others is enough for a refusal: 0640 & 077 is 040, so the result is 3.
    // The owner's own bits do not have to be exactly 0600, as 0700 and 0400 are both read.
    const Case cases[] = {{0644, 3}, {0640, 3}, {0604, 3}, {0700, 0}, {0600, 0}, {0400, 0}};
    for (const Case& c : cases) {
        // The trace prints the mode in decimal, so a failure for 0644 shows up as 420.
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(0, ::chmod(path.c_str(), c.mode));
        w4::JsonReader reader(true);
        EXPECT_EQ(c.result, vq::readJsonFile(path, reader));
        struct stat st;
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        EXPECT_EQ(c.mode, st.st_mode & 07777);   // reading changes nothing
    }
    ASSERT_EQ(0, ::chmod(path.c_str(), 0600));

    // A link to an owner-only file, and a directory, are not owner-only files.
    ASSERT_EQ(0, ::symlink(path.c_str(), dir.file("link.json").c_str()));
    w4::JsonReader reader(true);
    // The link's target has mode 0600 and was readable under its own name, so this 3 is about the
    // link itself.
    EXPECT_EQ(3u, vq::readJsonFile(dir.file("link.json"), reader));
    EXPECT_EQ(3u, vq::readJsonFile(dir.path(), reader));
    EXPECT_EQ(1u, vq::readJsonFile(dir.file("missing.json"), reader));
    // A missing parent directory reads as a missing file, code 1. Writing into a missing directory
    // gives 3 instead, see UnfinishedDocumentsWriteNothing.
    EXPECT_EQ(1u, vq::readJsonFile(dir.file("nodir/missing.json"), reader));
    // Another reader holding the file exclusively makes this read an i/o error.
    int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A flock lock belongs to the open file, not to the process, so the separate open made by
    // readJsonFile conflicts with this one although both are in the same process. The read must
    // give up at once; if it waited for the lock, the test would hang.
    ASSERT_EQ(0, ::flock(held, LOCK_EX));
    EXPECT_EQ(2u, vq::readJsonFile(path, reader));
    ::close(held);
    EXPECT_EQ(0u, vq::readJsonFile(path, reader));

    // Only root can give a file away. The mode is still 0600, so the owner is the one thing that
    // differs, and the read is refused even though root could open the file.
    if (qvtest::isRoot()) {
        ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
        EXPECT_EQ(3u, vq::readJsonFile(path, reader));
    }
}

TEST(JsonFile, ParseErrorsThrowAfterAnErrorLineWhateverTheReadersFlag) {
    TempDir dir;
    // Three ways to be broken: nothing at all, a second value after a complete root, and a
    // document cut off before a value.
    for (const char* text : {"", R"({"a": 1} {"b": 2})", R"({"a": )"}) {
        SCOPED_TRACE(text);
        const std::string path = dir.file("bad.json");
        // The mode is set to 0600 after writing so that the permission check passes and the parser
        // sees the text. With wider bits the read would return 3 and nothing would be thrown.
        writeFile(path, text);
        ::chmod(path.c_str(), 0600);
        LogCapture log(w4::LogLevel_Error, LogCapture::Add);
        w4::JsonReader reader(true);
        EXPECT_THROW((void)vq::readJsonFile(path, reader), std::runtime_error);
        // A find result of 0 means the log begins with the parser's prefix, so no other error line
        // came before it.
        EXPECT_EQ(0u, log.text().find("rapidjson: ")) << log.text();
        // The file was released: it can be opened exclusively again at once. A reader made
        // without the flag is switched to it: a state file never reads quietly.
        w4::JsonReader quiet(false);
        EXPECT_THROW((void)vq::readJsonFile(path, quiet), std::runtime_error);
    }
}

// Every way a state file is found damaged is refused, by a code or by the parser's error.
TEST(JsonFile, EveryDamageIsRefused) {
    for (const qvtest::StateDamageRow& row : qvtest::kStateDamages) {
        SCOPED_TRACE(row.name);
        if (qvtest::stateDamageUnavailable(row.kind))
            GTEST_SKIP() << "the other-owner row needs root";
        // Each row gets a fresh directory, so the damage done for one row cannot carry over to the
        // next.
        TempDir dir;
        const std::string path = dir.file("state.json");
        w4::json::Writer writer;
        writeDocument(writer, "x", 1);
        // The file starts out as a good save, so a refusal further down can only come from the
        // damage applied next.
        ASSERT_EQ(0u, vq::writeJsonFile(path, writer));
        (void)qvtest::damageStateFile(path, row.kind);
        LogCapture log(w4::LogLevel_Error, LogCapture::Add);
        w4::JsonReader reader(true);
        bool refused = false;
        try {
            // Only two outcomes count as refused: the permission code, or the parser's exception
            // caught below. Another nonzero code leaves the flag false and fails the row, as does
            // a successful read.
            refused = vq::readJsonFile(path, reader) == vq::JsonFileResult_InvalidPermissions;
        } catch (const std::runtime_error&) {
            refused = true;
            EXPECT_EQ(0u, log.text().find("rapidjson: ")) << log.text();
        }
        EXPECT_TRUE(refused);
    }
}

// A file that cannot be used is renamed aside, never copied, and nothing already kept is
// replaced.
TEST(JsonFile, KeepStateFileAsideRenamesWithoutReplacing) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    writeFile(path, "{\"damaged\": ");
    // Starts wider than owner-only, so the 0600 expected after the rename shows that the mode was
    // tightened and not just carried over.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    struct stat before {};
    ASSERT_EQ(0, ::stat(path.c_str(), &before));

    LogCapture log(w4::LogLevel_Error, LogCapture::Add);
    std::string aside;
    ASSERT_TRUE(vq::keepStateFileAside(path, "cut short", &aside));
    EXPECT_FALSE(exists(path));
    // rfind with position 0 is a prefix test: the kept file sits next to the original, under its
    // name plus ".damaged-".
    EXPECT_EQ(0u, aside.rfind(path + ".damaged-", 0)) << aside;
    struct stat kept {};
    ASSERT_EQ(0, ::stat(aside.c_str(), &kept));
    EXPECT_EQ(before.st_ino, kept.st_ino);  // the same file, not a copy
    EXPECT_EQ(0600u, kept.st_mode & 0777);
    EXPECT_EQ("{\"damaged\": ", readFile(aside));
    // One line in total, and it has to name both the old path and the new one, so that someone
    // reading the log can find the kept file.
    ASSERT_EQ(1u, log.texts().size());
    EXPECT_NE(std::string::npos, log.texts()[0].find(path)) << log.text();
    EXPECT_NE(std::string::npos, log.texts()[0].find(aside)) << log.text();

    // A second one in the same second gets a name of its own.
    writeFile(path, "second");
    std::string second;
    // The timestamp in the name has a resolution of one second and both calls normally fall into
    // the same one, so the name needs more than the time to be unique. The first file's text is
    // read again below to show that it was not overwritten.
    ASSERT_TRUE(vq::keepStateFileAside(path, "again", &second));
    EXPECT_NE(aside, second);
    EXPECT_EQ("{\"damaged\": ", readFile(aside));
    EXPECT_EQ("second", readFile(second));

    // Nothing there: nothing to keep.
    EXPECT_TRUE(vq::keepStateFileAside(path, "gone"));
    // The second argument is in microseconds since the epoch: 1700000000000000 / 1000000 is
    // 1700000000 seconds, written out in UTC. The substr drops the ten characters of "x.damaged-".
    EXPECT_EQ("20231114T221320Z",
              vq::damagedStateFileName("x", 1700000000000000ull).substr(strlen("x.damaged-")));
}

TEST(JsonFile, StateFileTreesThrowOnMissingKeys) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    w4::json::Writer writer;
    writeDocument(writer, "x", 1);
    ASSERT_EQ(0u, vq::writeJsonFile(path, writer));
    // Made without the throwing flag on purpose: reading a state file turns it on, so the missing
    // key further down throws instead of returning false.
    w4::JsonReader reader(false);
    ASSERT_EQ(0u, vq::readJsonFile(path, reader));
    EXPECT_TRUE(reader.root().throwOnError());
    LogCapture log(w4::LogLevel_Error, LogCapture::Add);
    std::string missing;
    EXPECT_THROW((void)reader.root().getRequired<std::string>("missing", missing),
                 w4::JsonRuntimeError);
}

TEST(JsonFile, UnfinishedDocumentsWriteNothing) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    w4::json::Writer empty;
    EXPECT_EQ(4u, vq::writeJsonFile(path, empty));
    w4::json::Writer open;
    // The object is opened but not closed, so the text would be cut short. The save reports 4 and
    // leaves neither a target nor a temporary file.
    open << w4::json::StartObject << "key" << 1;
    EXPECT_EQ(4u, vq::writeJsonFile(path, open));
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(path + ".tmp"));
    open << w4::json::EndObject;

    w4::json::Writer done;
    writeDocument(done, "x", 1);
    // The document is complete this time, so the 3 comes from the missing directory.
    EXPECT_EQ(3u, vq::writeJsonFile(dir.file("nodir/state.json"), done));
}

TEST(JsonFile, LeftoverTemporaryFiles) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    const std::string temp = path + ".tmp";
    w4::json::Writer writer;
    writeDocument(writer, "new", 2);

    // A leftover of an interrupted save, even one others could read, is replaced.
    writeFile(temp, "{\"half");
    ::chmod(temp.c_str(), 0644);
    ASSERT_EQ(0u, vq::writeJsonFile(path, writer));
    EXPECT_FALSE(exists(temp));

    // A link in the temporary file's place is removed, never written through.
    const std::string victim = dir.file("victim");
    writeFile(victim, "keep");
    // Opening the temporary name in the ordinary way would follow this link and overwrite the
    // victim. The text "keep" read back afterwards shows that this did not happen.
    ASSERT_EQ(0, ::symlink(victim.c_str(), temp.c_str()));
    ASSERT_EQ(0u, vq::writeJsonFile(path, writer));
    EXPECT_EQ("keep", readFile(victim));
    EXPECT_FALSE(exists(temp));

    // A temporary file that another writer holds stops this save; the target stays.
    const std::string before = readFile(path);
    writeFile(temp, "in progress");
    int held = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    // The exclusive lock is what marks the temporary file as in use; without it the file would
    // count as a leftover and be replaced, as in the first part of this test. Once the descriptor
    // is closed the lock is gone, and the same save succeeds.
    ASSERT_EQ(0, ::flock(held, LOCK_EX));
    w4::json::Writer other;
    writeDocument(other, "other", 3);
    EXPECT_EQ(3u, vq::writeJsonFile(path, other));
    EXPECT_EQ("in progress", readFile(temp));
    EXPECT_EQ(before, readFile(path));
    ::close(held);
    EXPECT_EQ(0u, vq::writeJsonFile(path, other));
}

TEST(JsonFile, FailedRenameIsAnIoErrorWithOneLine) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    // A file cannot be renamed over a directory, while creating ".tmp" beside it works. The save
    // therefore gets as far as its last step and fails there.
    ASSERT_TRUE(boost::filesystem::create_directories(path + "/occupied"));
    w4::json::Writer writer;
    writeDocument(writer, "x", 1);
    LogCapture log(w4::LogLevel_Error, LogCapture::Add);
    EXPECT_EQ(2u, vq::writeJsonFile(path, writer));
    // Only the start of the line is compared, because the system's error text follows the colon.
    const std::string expected = "Failed to rename file " + path + ".tmp->" + path + ": ";
    EXPECT_EQ(0u, log.text().find(expected)) << log.text();
    EXPECT_FALSE(exists(path + ".tmp"));
    EXPECT_TRUE(boost::filesystem::is_directory(path + "/occupied"));
}

// Data that did not reach the disk is no save: the old document stays in place.
TEST(JsonFile, FailedSyncIsAnIoErrorAndLeavesTheTarget) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    w4::json::Writer old;
    writeDocument(old, "old", 1);
    ASSERT_EQ(0u, vq::writeJsonFile(path, old));
    const std::string before = readFile(path);
    w4::json::Writer writer;
    writeDocument(writer, "new", 2);
    {
        LogCapture log(w4::LogLevel_Error, LogCapture::Add);
        // Makes the sync step fail with EIO. The hook is switched off again before anything is
        // checked, so that the save at the end of the test can go through.
        vq::setJsonFileSyncFailureForTest(EIO);
        const u32 result = vq::writeJsonFile(path, writer);
        vq::setJsonFileSyncFailureForTest(0);
        EXPECT_EQ(2u, result);
        EXPECT_EQ(std::vector<std::string>{"Failed to write to file " + path +
                                           ".tmp: " + w4::systemErrorText(EIO)},
                  log.texts(w4::LogLevel_Error));
    }
    EXPECT_EQ(before, readFile(path));
    EXPECT_FALSE(exists(path + ".tmp"));
    EXPECT_EQ(0u, vq::writeJsonFile(path, writer));
    EXPECT_EQ(std::string(writer.getString(), writer.getSize()), readFile(path));
}

TEST(JsonFile, UsesTheProcessIdentityWhileTheThreadImpersonates) {
    if (!qvtest::isRoot())
        GTEST_SKIP() << "needs root to change the thread's file-system identity";
    TempDir dir;
    // With the directory at 0700 and owned by root, uid 65534 could neither create nor open a file
    // in it. The save and the read can succeed only if they work under the process's own identity.
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0700));   // nobody cannot enter it
    const std::string path = dir.file("state.json");
    w4::json::Writer writer;
    writeDocument(writer, "root's", 1);

    ::setfsgid(65534);
    ::setfsuid(65534);
    // Both results are kept in variables and checked after the identity is restored. An ASSERT
    // failing in between would leave the test early, with the thread still running as 65534.
    const u32 written = vq::writeJsonFile(path, writer);
    w4::JsonReader reader(true);
    const u32 read = vq::readJsonFile(path, reader);
    // An id of -1 is not valid, so the call changes nothing and returns the current one. This is
    // how the test sees that the save and the read put the thread's identity back.
    const int fsuidAfter = ::setfsuid(static_cast<uid_t>(-1));
    const int fsgidAfter = ::setfsgid(static_cast<gid_t>(-1));
    ::setfsuid(0);
    ::setfsgid(0);

    EXPECT_EQ(0u, written);
    EXPECT_EQ(0u, read);
    EXPECT_EQ(65534, fsuidAfter);
    EXPECT_EQ(65534, fsgidAfter);
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
}

// Checks that the file holds one whole document of the saver: count items of one generation.
void expectWholeDocument(const std::string& path, u64* generation) {
    // gtest's ASSERT macros need a function returning void, so the generation goes out through a
    // pointer. A failure here ends only this helper, and the caller carries on.
    w4::JsonReader reader(true);
    ASSERT_EQ(0u, vq::readJsonFile(path, reader));
    u64 count = 0;
    std::vector<std::string> items;
    ASSERT_TRUE(reader.root().getRequired("count", count));
    ASSERT_TRUE(reader.root().getRequired("generation", *generation));
    ASSERT_TRUE(reader.root().getRequired("items", items));
    ASSERT_EQ(count, items.size());
    // Looks at items 0, 997, 1994 and so on to stay quick on long lists; item 997 of generation 5
    // must be "5-997". The last item is checked separately, so count must be at least 1.
    for (size_t k = 0; k < items.size(); k += 997)
        ASSERT_EQ(std::to_string(*generation) + "-" + std::to_string(k), items[k]);
    ASSERT_EQ(std::to_string(*generation) + "-" + std::to_string(count - 1), items.back());
}

// Starts the saver with its standard output on a pipe and returns its pid, or -1 if it could not
// be started. The caller closes the descriptor and waits for the child. When the pipe itself
// cannot be made, *stdoutFd is left untouched.
pid_t spawnSaver(const std::string& path, u64 generation, int* stdoutFd) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec, but the copy that dup2 makes is not, so descriptor 1 is
    // the only end of the pipe the child keeps.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string tool = qvtest::toolPath("jsonfilesaver");
    const std::string gen = std::to_string(generation);
    char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>(path.c_str()),
                    const_cast<char*>(gen.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ) != 0)
        pid = -1;
    // The parent's write end is closed next. If it stayed open, a read after the child's death
    // would block forever instead of seeing the end of the pipe.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    *stdoutFd = out[0];
    return pid;
}

TEST(JsonFile, KilledSaverLeavesOldOrNewDocumentAndNextSaveSucceeds) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    std::mt19937 random(std::random_device{}());
    u64 generation = 1;
    {
        // The starting document has the shape expectWholeDocument wants: count 1, generation 1 and
        // the single item "1-0".
        w4::json::Writer writer;
        writer << w4::json::StartObject << "count" << 1u << "generation" << generation
               << "items" << w4::json::StartArray << "1-0" << w4::json::EndArray
               << w4::json::EndObject;
        ASSERT_EQ(0u, vq::writeJsonFile(path, writer));
    }
    int leftovers = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        u64 before = 0;
        expectWholeDocument(path, &before);
        const u64 first = before + 1;
        int out = -1;
        pid_t pid = spawnSaver(path, first, &out);
        ASSERT_GT(pid, 0);
        char line[16] = {};
        // Blocks until the saver prints something, so the random delay runs from a working saver
        // and not from a process still starting up. If the saver dies first, the read returns 0
        // and the round fails.
        ASSERT_GT(::read(out, line, sizeof line - 1), 0);   // the saver runs
        ::close(out);
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        // The saver is expected to keep going until it is killed. One that ended by itself would
        // mean that no save was interrupted.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself: " << status;
        if (exists(path + ".tmp"))
            ++leftovers;

        u64 after = 0;
        expectWholeDocument(path, &after);
        // Either no save was completed and the old generation is still there, or at least one was.
        // In the first round before is 1 and first is 2, so only a generation below 1 would fail.
        EXPECT_TRUE(after == before || after >= first) << before << " -> " << after;

        // The next save succeeds over whatever the killed one left.
        w4::json::Writer writer;
        // Jumps well past the killed saver's numbers: if it got to 7, this save is 1007 and the
        // next saver starts at 1008. Generations therefore only rise from round to round.
        const u64 next = after + 1000;
        writer << w4::json::StartObject << "count" << 1u << "generation" << next << "items"
               << w4::json::StartArray << (std::to_string(next) + "-0") << w4::json::EndArray
               << w4::json::EndObject;
        ASSERT_EQ(0u, vq::writeJsonFile(path, writer));
        EXPECT_FALSE(exists(path + ".tmp"));
    }
    // Printed, not checked: how many kills land while a temporary file exists depends on timing.
    std::printf("saves interrupted with a temporary file left: %d of 12\n", leftovers);
}

} // namespace

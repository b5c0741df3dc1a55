/*
 * The tests drive ReceiverLifetimeManager, which records the part files of a transfer under an id
 * and deletes them when the sender that recorded them asks for a clean-up. Saves, removals and
 * accepted clean-ups are queued as jobs, so a test makes its calls, waits until the count of jobs
 * run equals the count queued, and only then looks at the disk, the counters and the log. Lists
 * are kept either as JSON files below a state directory or, when that path is empty, in memory.
 * SessionPartFileLists is tested as the adapter that adds a session's sender to each save. The
 * LifetimeTest fixture resets process-wide user state around each of its tests.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "arch/jsonfile.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "server/receiverengine/receiverlifetimemanager.h"
#include "server/users/sandbox.h"
#include "server/users/superusers.h"
#include "server/users/user.h"
#include "support/accounts.h"
#include "support/allocationcounter.h"
#include "support/logcapture.h"
#include "support/statedamage.h"
#include "support/testsupport.h"

namespace fs = boost::filesystem;

namespace vq {
namespace {

// The first two characters of an id name the directory that holds its list: ID_A and ID_B both go
// to "ab", ID_C to "cd".
const std::string ID_A = "ab000000000000012000000000000001";
const std::string ID_B = "ab000000000000012000000000000002";
const std::string ID_C = "cd000000000000012000000000000003";
// An empty key gives a sender known by its address, a non-empty one a sender known by its key.
// Both constants use the same address and port, so where a test tells them apart, the key must
// have made the difference.
const SenderIdentity PLAIN = SenderIdentity::of("", NetAddress(0x0a000001, 40000));
const SenderIdentity SECURE = SenderIdentity::of("PEERKEY-1", NetAddress(0x0a000001, 40000));

// The process's own account, logged on.
User::Ptr processUser() {
    User::Ptr u = User::makeProcessUser(RootPath());
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
    // be used in a function that returns one.
    EXPECT_TRUE(u->authenticate(""));
    return u;
}

// Gives each test fresh paths and its own manager, which is not started: a test picks the mode
// through startManager or calls init itself.
class LifetimeTest : public ::testing::Test {
protected:
    // The user registries and the impersonation name outlive a test, so they are reset here as
    // well as in TearDown. The state directory is only named, not created: the manager has to make
    // it, and the in-memory test checks that it never appears.
    void SetUp() override {
        Superusers::resetForTest();
        SandboxMappings::resetForTest();
        User::initialize("", {}, {});
        resetThreadImpersonationName();
        state = tmp.file("state");
        tree = tmp.file("tree");
        fs::create_directories(tree);
    }
    // All tests run on the same thread, so an impersonation left in force here would carry over
    // into the next one.
    void TearDown() override {
        (void)revertThreadImpersonation();
        Superusers::resetForTest();
        SandboxMappings::resetForTest();
    }

    // An empty state path selects in-memory lists. A failed ASSERT in here returns from this
    // helper only, and the calling test goes on. The retry delay is set to zero so that the twenty
    // retries of a busy file cost no waiting time.
    void startManager(bool persistent, bool removeAtStop = false) {
        ASSERT_TRUE(manager.init(persistent ? state : std::string(), removeAtStop).success);
        ASSERT_TRUE(manager.start());
        manager.setBusyRetryDelayForTest(0);
    }
    // Every queued job has run.
    void settle() {
        // Both counters are running totals, so this returns at once when nothing was queued. It
        // works because a call has already raised jobsQueued by the time it returns, so a job
        // still waiting cannot be overlooked.
        ASSERT_TRUE(qvtest::eventuallyWithinMs(
            [&] {
                return manager.counters().jobsRun.load() == manager.counters().jobsQueued.load();
            },
            20000));
    }
    // The name may hold directories, which are made below tree. The file is written anew on each
    // call, so a loop can ask for the same name again after a clean-up has removed it.
    std::string partFile(const std::string& name) {
        const std::string path = tree + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        qvtest::writeFile(path, "part");
        return path;
    }
    // The stored list, read back through the state-file reader.
    bool readList(const std::string& id, w4::JsonReader& reader) {
        return readJsonFile(manager.listFilePath(id), reader) == JsonFileResult_Success;
    }
    // A list that cannot be read gives an empty vector, so comparing the result with the expected
    // files fails in that case too. A list that reads but has no usable "files" fails the test
    // here.
    std::vector<std::string> storedFiles(const std::string& id) {
        w4::JsonReader reader(true);
        std::vector<std::string> files;
        if (readList(id, reader)) {
            EXPECT_TRUE(reader.root().getRequired("files", files));
        }
        return files;
    }

    // Members are destroyed in reverse order, so tmp, declared first, outlives the manager whose
    // files lie below it.
    qvtest::TempDir tmp;
    std::string state;
    std::string tree;
    ReceiverLifetimeManager manager;
};

TEST(SenderIdentity, SameSenderAndTextForm) {
    const SenderIdentity plainOtherPort = SenderIdentity::of("", NetAddress(0x0a000001, 50000));
    const SenderIdentity plainOther = SenderIdentity::of("", NetAddress(0x0a000002, 40000));
    const SenderIdentity secureOther = SenderIdentity::of("PEERKEY-2", NetAddress(0x0a000001, 1));
    // A default-made identity stands for an unknown sender. It does not even match itself;
    // otherwise a list recorded without a sender could be cleaned up by anyone else who is
    // unknown.
    const SenderIdentity unknown;
    struct Case {
        const SenderIdentity& a;
        const SenderIdentity& b;
        bool same;
    };
    // The plain pairs differ in port or address and the secure pair in key. The mixed pairs appear
    // in both orders because the comparison has to be symmetric.
    const std::vector<Case> cases = {
        {PLAIN, PLAIN, true},          {PLAIN, plainOtherPort, true}, {PLAIN, plainOther, false},
        {SECURE, SECURE, true},        {SECURE, secureOther, false},  {SECURE, PLAIN, false},
        {PLAIN, SECURE, false},        {unknown, unknown, false},     {unknown, PLAIN, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.a.sameSender(c.b), c.same) << c.a.toText() << " / " << c.b.toText();

    // 0x0a000001 is the bytes 10, 0, 0 and 1. The port is left out of the text, in line with port
    // 50000 counting as the same sender as port 40000 above.
    EXPECT_EQ(PLAIN.toText(), "ipv4:10.0.0.1");
    EXPECT_EQ(SECURE.toText(), "key:PEERKEY-1");
    EXPECT_EQ(unknown.toText(), "");
    // This text is what a stored list holds as its source, so it must parse back to an identity
    // that still matches after a restart, even though the port is lost.
    for (const SenderIdentity* id : {&PLAIN, &SECURE}) {
        SenderIdentity back;
        ASSERT_TRUE(SenderIdentity::fromText(id->toText(), &back));
        EXPECT_TRUE(back.sameSender(*id));
    }
    SenderIdentity bad;
    // In turn: no text, each prefix without a value, an address of three parts, the all-zero
    // address, and an address without its prefix.
    for (const char* text : {"", "key:", "ipv4:", "ipv4:10.0.0", "ipv4:0.0.0.0", "10.0.0.1"})
        EXPECT_FALSE(SenderIdentity::fromText(text, &bad)) << text;
}

TEST_F(LifetimeTest, InitMakesTheListDirectoryOrFails) {
    ReceiverLifetimeManager m;
    ASSERT_TRUE(m.init(state, true).success);
    EXPECT_TRUE(m.isPersistent());
    EXPECT_TRUE(fs::is_directory(state + "/incoming"));

    // A regular file stands where the state directory should be, so "incoming" cannot be made
    // below it. Unlike a missing permission, this also fails when the tests run as root.
    qvtest::writeFile(tmp.file("plain"), "");
    ReceiverLifetimeManager failing;
    Response r = failing.init(tmp.file("plain"), false);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.code, ErrorType_OperationFailed);
    EXPECT_EQ(r.message, "Failed to create directory " + tmp.file("plain") + "/incoming");
}

// A set of many files hands its list on by moving it: the call copies no path, however many
// there are (the job that takes the list is not running here, so only the call is counted).
TEST_F(LifetimeTest, ASaveMovesItsListOnWithoutCopyingAPathPerFile) {
#if !QV_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocation counting is unavailable under the sanitizers";
#endif
    ASSERT_TRUE(manager.init(std::string(), false).success);
    std::vector<std::string> files;
    // Each path is too long for the inline buffer of std::string, so copying the list would take
    // at least 2000 allocations. The limit of 50 tells a move from a copy and still leaves room
    // for the job's own fixed cost.
    for (int i = 0; i < 2000; ++i)
        files.push_back(partFile("some/longer/directory/.qorpart_1/file-" + std::to_string(i)));
    SessionPartFileLists lists(&manager, PLAIN);
    // Counting starts after the paths and the adapter have been built, so only the allocations of
    // the save call are measured.
    qvtest::startCountingAllocations();
    lists.saveFileListAsync("TOKEN", User::Ptr(), ID_A, std::move(files));
    const u64 allocations = qvtest::stopCountingAllocations();
    EXPECT_LT(allocations, 50u);
}

TEST_F(LifetimeTest, TwoSavesMergeIntoOneFile) {
    startManager(true);
    const std::string f1 = partFile("d/.qorpart_1/a"), f2 = partFile("d/.qorpart_1/b");
    const User::Ptr user = processUser();
    manager.saveFileListAsync(ID_A, "TOKEN", PLAIN, user, "/dest", {f1});
    manager.saveFileListAsync(ID_A, "TOKEN", PLAIN, user, "/dest", {f2});
    settle();
    EXPECT_EQ(manager.listFilePath(ID_A), fs::path(state) / "incoming" / "ab" / (ID_A + ".json"));
    // The files of a later save go in front: merging {f2} into a stored {f1} gives f2, f1.
    EXPECT_EQ(storedFiles(ID_A), (std::vector<std::string>{f2, f1}));

    w4::JsonReader reader(true);
    ASSERT_TRUE(readList(ID_A, reader));
    std::string name, userId, token, source;
    u64 time = 0;
    EXPECT_TRUE(reader.root().getRequired("userName", name));
    EXPECT_TRUE(reader.root().getRequired("userId", userId));
    EXPECT_TRUE(reader.root().getRequired("time", time));
    EXPECT_TRUE(reader.root().getRequired("token", token));
    EXPECT_TRUE(reader.root().getRequired("source", source));
    EXPECT_EQ(name, user->getUserName());
    EXPECT_EQ(userId, user->getSid().toString());
    EXPECT_GT(time, 1600000000000000u);
    EXPECT_EQ(token, "TOKEN");
    EXPECT_EQ(source, "ipv4:10.0.0.1");
}

// Files of dir whose names begin with prefix, with their bytes.
std::map<std::string, std::string> filesStartingWith(const fs::path& dir, const std::string& prefix) {
    // The directory must exist, or the iterator throws. A reverse find that starts at position 0
    // can match only there, which makes it a test for a leading prefix.
    std::map<std::string, std::string> out;
    for (const auto& item : fs::directory_iterator(dir))
        if (item.path().filename().string().rfind(prefix, 0) == 0)
            out[item.path().string()] = qvtest::readFile(item.path().string());
    return out;
}

// The earlier list names part files too: it is kept aside, not written over.
TEST_F(LifetimeTest, SaveKeepsAsideAnEarlierListThatDoesNotRead) {
    startManager(true);
    const fs::path list = manager.listFilePath(ID_A);
    fs::create_directories(list.parent_path());
    // Lists kept aside pile up over the loop, one after the first pass and three after the last.
    // The count therefore shows that each got a name of its own and replaced none of the earlier
    // ones.
    size_t kept = 0;
    // Three ways to be unusable: JSON that breaks off, valid JSON whose root is not an object, and
    // an object whose "files" is not a list.
    for (const char* bad : {"{\"files\": [", "[1, 2]", "{\"files\": 7}"}) {
        SCOPED_TRACE(bad);
        qvtest::writeFile(list.string(), bad);
        ASSERT_EQ(::chmod(list.c_str(), 0600), 0);
        const std::string f = partFile("r");
        {
            qvtest::LogCapture log(w4::LogLevel_Error, qvtest::LogCapture::Add);
            manager.saveFileListAsync(ID_A, "", PLAIN, User::Ptr(), "", {f});
            settle();
        }
        EXPECT_EQ(storedFiles(ID_A), std::vector<std::string>{f});
        const auto aside = filesStartingWith(list.parent_path(), list.filename().string() + ".damaged-");
        ASSERT_EQ(++kept, aside.size());
        // Each match adds one. Exactly one of the kept files must hold this pass's text, so the
        // damaged list was preserved byte for byte.
        size_t holding = 0;
        for (const auto& [path, text] : aside)
            holding += text == bad;
        EXPECT_EQ(1u, holding);
    }
}

// A list that does not read at init is kept aside and known to be so; the rest load.
TEST_F(LifetimeTest, InitKeepsAsideEveryListThatDoesNotRead) {
    for (const qvtest::StateDamageRow& row : qvtest::kStateDamages) {
        SCOPED_TRACE(row.name);
        if (qvtest::stateDamageUnavailable(row.kind))
            GTEST_SKIP() << "the other-owner row needs root";
        fs::remove_all(state);
        {
            // The first manager writes two good lists and is destroyed, so the second has to learn
            // of them from the disk, as after a restart.
            ReceiverLifetimeManager first;
            ASSERT_TRUE(first.init(state, false).success);
            ASSERT_TRUE(first.start());
            first.saveFileListAsync(ID_A, "TOKEN-A", PLAIN, User::Ptr(), "", {partFile("a")});
            first.saveFileListAsync(ID_B, "TOKEN-B", PLAIN, User::Ptr(), "", {partFile("b")});
            // Waits for both lists to be written before the stop. The fixture's settle cannot be
            // used, since it watches the counters of the fixture's own manager.
            ASSERT_TRUE(qvtest::eventuallyWithinMs(
                [&] { return first.counters().jobsRun.load() == 2; }, 20000));
            first.stop();
        }
        const fs::path list = fs::path(state) / "incoming" / "ab" / (ID_A + ".json");
        const std::string damaged = qvtest::damageStateFile(list.string(), row.kind);

        ReceiverLifetimeManager again;
        {
            qvtest::LogCapture log(w4::LogLevel_Error, qvtest::LogCapture::Add);
            ASSERT_TRUE(again.init(state, false).success);
        }
        // One damaged list does not make init fail. This flag is how a caller learns that some
        // state was not loaded.
        EXPECT_TRUE(again.unreadableStateAtStart());
        EXPECT_FALSE(fs::exists(list));
        const auto aside = filesStartingWith(list.parent_path(), list.filename().string() + ".damaged-");
        ASSERT_EQ(1u, aside.size());
        EXPECT_EQ(damaged, aside.begin()->second);
        ASSERT_TRUE(again.start());
        // The other list is still known to its sender; the one kept aside names nothing now.
        EXPECT_TRUE(again.cleanupFileListAsync(ID_B, PLAIN));
        EXPECT_FALSE(again.cleanupFileListAsync(ID_A, PLAIN));
        again.stop();
    }
}

TEST_F(LifetimeTest, IdsSharingTheirFirstTwoCharactersShareOneDirectory) {
    startManager(true);
    manager.saveFileListAsync(ID_A, "", PLAIN, User::Ptr(), "", {partFile("a")});
    manager.saveFileListAsync(ID_B, "", PLAIN, User::Ptr(), "", {partFile("b")});
    manager.saveFileListAsync(ID_C, "", PLAIN, User::Ptr(), "", {partFile("c")});
    settle();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(state + "/incoming/ab"))
        names.push_back(e.path().filename().string());
    // A directory iterator gives its entries in no set order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{ID_A + ".json", ID_B + ".json"}));
    EXPECT_TRUE(fs::exists(state + "/incoming/cd/" + ID_C + ".json"));
}

TEST_F(LifetimeTest, IdsThatCannotNameAListQueueNothing) {
    startManager(true);
    // An id becomes part of a file path, so an empty one, one that climbs out of the directory and
    // one with a slash are refused before a path is used. Upper-case digits are refused as well.
    for (const char* id : {"", "../x", "AB000000000000012000000000000001", "ab/0"}) {
        manager.saveFileListAsync(id, "", PLAIN, User::Ptr(), "", {partFile("a")});
        EXPECT_FALSE(manager.cleanupFileListAsync(id, PLAIN)) << id;
    }
    EXPECT_EQ(manager.counters().jobsQueued.load(), 0u);
    // One refusal for each of the four clean-up calls. The saves with the same ids queue nothing
    // either, but are not counted here.
    EXPECT_EQ(manager.counters().cleanupsRefusedId.load(), 4u);
    EXPECT_TRUE(fs::is_empty(state + "/incoming"));
}

TEST_F(LifetimeTest, UserNotLoggedOnIsNotStoredAndCleanupRunsAsTheServer) {
    startManager(true);
    const std::string f = partFile("p/.qorpart_9/f");
    // This user was never authenticated, so the list is stored without a user at all. Storing the
    // name would block the clean-up, because a list whose user cannot log on has none of its files
    // removed.
    User::Ptr notLoggedOn = User::makeNamedUser("nobody-logged-on");
    manager.saveFileListAsync(ID_A, "", PLAIN, notLoggedOn, "", {f});
    settle();
    w4::JsonReader reader(true);
    ASSERT_TRUE(readList(ID_A, reader));
    std::string text;
    EXPECT_FALSE(reader.root().get("userName", text));
    EXPECT_FALSE(reader.root().get("userId", text));

    EXPECT_TRUE(manager.cleanupFileListAsync(ID_A, PLAIN));
    settle();
    EXPECT_FALSE(fs::exists(f));
    EXPECT_FALSE(fs::exists(tree + "/p/.qorpart_9")) << "the emptied part directory goes";
    EXPECT_TRUE(fs::exists(tree + "/p"));
    EXPECT_FALSE(fs::exists(manager.listFilePath(ID_A)));
}

TEST_F(LifetimeTest, MissingPartFileLogsCodeTwoAndGoesOn) {
    qvtest::LogCapture log(w4::LogLevel_DebugInfo | w4::LogLevel_Error);
    startManager(true);
    // The first path lacks even its directory, the second only the file. Both must be reported as
    // ENOENT, which is 2, and neither may keep the third file from being removed.
    const std::string missing = tree + "/gone/.qorpart_1/never";
    const std::string missingFile = tree + "/never-made";
    const std::string present = partFile("here");
    manager.saveFileListAsync(ID_A, "", PLAIN, User::Ptr(), "", {missing, missingFile, present});
    // There is no wait after the save, so the list must be known to its sender as soon as the save
    // call returns, and the clean-up job must run after the save job.
    EXPECT_TRUE(manager.cleanupFileListAsync(ID_A, PLAIN));
    settle();
    EXPECT_FALSE(fs::exists(present));
    EXPECT_EQ(log.count("Failed to cleanup file " + missing + " Error Code : 2l"), 1);
    EXPECT_EQ(log.count("Failed to cleanup file " + missingFile + " Error Code : 2l"), 1);
    EXPECT_EQ(manager.counters().partFilesRemoved.load(), 1u);
    EXPECT_EQ(manager.counters().partFileFailures.load(), 2u);
}

TEST_F(LifetimeTest, RemoveByTokenOrIdForgetsTheListAndKeepsTheFiles) {
    startManager(true);
    const std::string f = partFile("keep");
    manager.saveFileListAsync(ID_A, "TOKEN-A", PLAIN, User::Ptr(), "", {f});
    manager.saveFileListAsync(ID_B, "TOKEN-B", PLAIN, User::Ptr(), "", {f});
    // The one argument may be a token or an id: list A goes by its token, and list B by its id
    // although it has a token too.
    manager.removeFileListAsync("TOKEN-A");
    manager.removeFileListAsync(ID_B);
    settle();
    EXPECT_FALSE(fs::exists(manager.listFilePath(ID_A)));
    EXPECT_FALSE(fs::exists(manager.listFilePath(ID_B)));
    EXPECT_TRUE(fs::exists(f));
    // The lists are gone, so a later clean-up queues nothing.
    EXPECT_FALSE(manager.cleanupFileListAsync(ID_A, PLAIN));
    settle();
    EXPECT_TRUE(fs::exists(f));
}

TEST_F(LifetimeTest, StopWithADirectoryRemovesNothing) {
    const std::string f = partFile("stays");
    // Removal at stop is asked for on purpose: with a state directory it has no effect, and the
    // lists stay for the next run to load.
    ASSERT_TRUE(manager.init(state, true).success);
    ASSERT_TRUE(manager.start());
    manager.saveFileListAsync(ID_A, "", PLAIN, User::Ptr(), "", {f});
    settle();
    manager.stop();
    EXPECT_TRUE(fs::exists(f));
    EXPECT_TRUE(fs::exists(manager.listFilePath(ID_A)));
}

TEST_F(LifetimeTest, InMemoryListsAreRemovedAtStopOnlyWhenAsked) {
    for (bool removeAtStop : {true, false}) {
        const std::string f1 = partFile("m/.qorpart_x/one"), f2 = partFile("m/two");
        ReceiverLifetimeManager m;
        ASSERT_TRUE(m.init("", removeAtStop).success);
        EXPECT_FALSE(m.isPersistent());
        ASSERT_TRUE(m.start());
        m.saveFileListAsync(ID_A, "T", PLAIN, processUser(), "/d", {f1});
        // The second save under the same id has no user, while the first was made for the
        // process's account. Both files must still go when the merged list is removed.
        m.saveFileListAsync(ID_A, "T", PLAIN, User::Ptr(), "/d", {f2});
        m.saveFileListAsync(ID_C, "", SECURE, User::Ptr(), "/d", {partFile("m/three")});
        // No wait comes before the stop, so stop itself has to take account of all three saves; a
        // save dropped from the queue would leave its file behind when removal was asked for.
        m.stop();
        EXPECT_EQ(fs::exists(f1), !removeAtStop);
        EXPECT_EQ(fs::exists(f2), !removeAtStop);
        EXPECT_EQ(fs::exists(tree + "/m/three"), !removeAtStop);
        EXPECT_EQ(fs::exists(tree + "/m/.qorpart_x"), !removeAtStop);
        EXPECT_FALSE(fs::exists(state)) << "nothing is stored";
    }
}

// Kind-1 clean-ups in both modes: only the sender that recorded the list removes its files.
TEST_F(LifetimeTest, CleanupOnlyForTheRecordingSender) {
    const SenderIdentity samePlainOtherPort = SenderIdentity::of("", NetAddress(0x0a000001, 1));
    const SenderIdentity otherAddress = SenderIdentity::of("", NetAddress(0x0a000009, 40000));
    const SenderIdentity otherKey = SenderIdentity::of("PEERKEY-2", NetAddress(0x0a000001, 40000));
    struct Case {
        const char* what;
        const SenderIdentity& recorder;
        const SenderIdentity& pinger;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"recording sender, plain", PLAIN, PLAIN, true},
        {"same address, other port", PLAIN, samePlainOtherPort, true},
        {"recording sender, secure", SECURE, SECURE, true},
        {"other address", PLAIN, otherAddress, false},
        {"other key", SECURE, otherKey, false},
        {"plain pinger of a secure list", SECURE, PLAIN, false},
        {"secure pinger of a plain list", PLAIN, SECURE, false},
    };
    for (bool persistent : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (persistent ? " (persistent)" : " (memory)"));
            ReceiverLifetimeManager m;
            ASSERT_TRUE(m.init(persistent ? state : std::string(), false).success);
            ASSERT_TRUE(m.start());
            const std::string f = partFile("k/.qorpart_k/f");
            m.saveFileListAsync(ID_A, "", c.recorder, User::Ptr(), "", {f});
            // Another sender's ping queues nothing at all.
            EXPECT_EQ(m.cleanupFileListAsync(ID_A, c.pinger), c.removed);
            // The save is job one and an accepted clean-up job two. A refusal is decided within
            // the call, so the total stays at one.
            EXPECT_EQ(m.counters().jobsQueued.load(), c.removed ? 2u : 1u);
            ASSERT_TRUE(qvtest::eventuallyWithinMs(
                [&] { return m.counters().jobsRun.load() == m.counters().jobsQueued.load(); },
                20000));
            EXPECT_EQ(fs::exists(f), !c.removed);
            EXPECT_EQ(m.counters().cleanupsRefusedSender.load(), c.removed ? 0u : 1u);
            if (persistent) {
                EXPECT_EQ(fs::exists(m.listFilePath(ID_A)), !c.removed);
            }
            // A refused list stays for its own sender.
            if (!c.removed) {
                EXPECT_TRUE(m.cleanupFileListAsync(ID_A, c.recorder));
                ASSERT_TRUE(qvtest::eventuallyWithinMs(
                    [&] { return m.counters().jobsRun.load() == 2; }, 20000));
                EXPECT_FALSE(fs::exists(f));
            }
            m.stop();
            // Every case uses ID_A, so a list left on disk would be loaded by the next manager and
            // merged into its save. In memory mode there is nothing here, and remove_all does
            // nothing.
            fs::remove_all(state + "/incoming");
        }
    }
}

// Writes a stored list as an earlier run left it, before the manager starts.
void writeStoredList(const std::string& state, const std::string& id,
                     const std::vector<std::string>& files, const std::string& source,
                     const std::string& userName = "", const std::string& userId = "") {
    // The path is built by hand because the manager has no directory until init. It must agree
    // with listFilePath, or init would not find the list. An empty userName or source leaves its
    // fields out altogether.
    const fs::path path = fs::path(state) / "incoming" / id.substr(0, 2) / (id + ".json");
    fs::create_directories(path.parent_path());
    w4::json::Writer w;
    w << w4::json::StartObject << "files" << files;
    if (!userName.empty())
        w << "userName" << userName << "userId" << userId;
    w << "time" << u64(1);
    if (!source.empty())
        w << "source" << source;
    w << w4::json::EndObject;
    ASSERT_EQ(writeJsonFile(path, w), JsonFileResult_Success);
}

TEST_F(LifetimeTest, UnknownIdAndListWithoutSourceQueueNothing) {
    const std::string f = partFile("u/f");
    // A list written before lists named their sender.
    writeStoredList(state, ID_A, {f}, "");
    // Must follow writeStoredList, since init is what loads the stored lists.
    startManager(true);
    EXPECT_FALSE(manager.cleanupFileListAsync(ID_B, PLAIN));
    EXPECT_FALSE(manager.cleanupFileListAsync(ID_A, PLAIN));
    EXPECT_EQ(manager.counters().jobsQueued.load(), 0u);
    // The two refusals are counted apart: ID_B names no list, while ID_A names one that has no
    // sender and so matches nobody.
    EXPECT_EQ(manager.counters().cleanupsRefusedUnknown.load(), 1u);
    EXPECT_EQ(manager.counters().cleanupsRefusedSender.load(), 1u);
    EXPECT_TRUE(fs::exists(f));
    EXPECT_TRUE(fs::exists(manager.listFilePath(ID_A)));
}

// After a restart the stored lists are known with their senders.
TEST_F(LifetimeTest, ListsOfAnEarlierRunAreKnownAtStart) {
    const std::string f = partFile("r/f"), g = partFile("r/g");
    writeStoredList(state, ID_A, {f}, PLAIN.toText());
    writeStoredList(state, ID_C, {g}, SECURE.toText());
    startManager(true);
    // PLAIN shares the address of SECURE and is still refused, so the stored source keeps a key
    // sender distinct from an address sender across the restart.
    EXPECT_FALSE(manager.cleanupFileListAsync(ID_C, PLAIN));
    EXPECT_TRUE(manager.cleanupFileListAsync(ID_A, PLAIN));
    EXPECT_TRUE(manager.cleanupFileListAsync(ID_C, SECURE));
    settle();
    EXPECT_FALSE(fs::exists(f));
    EXPECT_FALSE(fs::exists(g));
    EXPECT_FALSE(manager.cleanupFileListAsync(ID_A, PLAIN)) << "the list is gone";
}

// With openat2, and with the component walk of kernels that lack it.
TEST_F(LifetimeTest, SymbolicLinksInThePathAreNotFollowed) {
    startManager(true);
    for (bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "component walk" : "openat2");
        // The switch is static and acts on every manager in the process, hence the reset after the
        // loop.
        ReceiverLifetimeManager::setOpenat2UnavailableForTest(walk);
        qvtest::LogCapture log(w4::LogLevel_DebugInfo);
        // The part-file directory swapped for a link to another directory after the save, a
        // link higher up the path, and a plain part file beside them that does go.
        const std::string victim = tmp.file(walk ? "victim2" : "victim");
        fs::create_directories(victim);
        // The file has the same name as the listed part files, so a clean-up that followed either
        // link would delete it.
        qvtest::writeFile(victim + "/f", "precious");
        const std::string base = tree + (walk ? "/w" : "/o");
        const std::string swapped = base + "/d/.qorpart_s";
        fs::create_directories(base + "/d");
        fs::create_symlink(victim, swapped);
        fs::create_symlink(victim, base + "/up");
        const std::string plain = partFile((walk ? "w" : "o") + std::string("/d/.qorpart_p/f"));
        // One manager serves both passes and its counters never go back, so each pass measures the
        // difference.
        const u64 failures = manager.counters().partFileFailures.load();
        manager.saveFileListAsync(ID_A, "", PLAIN, User::Ptr(), "",
                                  {swapped + "/f", base + "/up/f", plain});
        EXPECT_TRUE(manager.cleanupFileListAsync(ID_A, PLAIN));
        settle();
        EXPECT_TRUE(fs::exists(victim + "/f"));
        EXPECT_TRUE(fs::is_symlink(swapped)) << "the link in place of the part directory stays";
        EXPECT_FALSE(fs::exists(plain));
        EXPECT_FALSE(fs::exists(base + "/d/.qorpart_p"));
        EXPECT_EQ(manager.counters().partFileFailures.load() - failures, 2u);
        // A link in the path may show up as ELOOP or as ENOTDIR, depending on how the directory is
        // opened. Either is accepted; only the sum is fixed, at one for each of the two linked
        // paths.
        EXPECT_EQ(log.count("Error Code : " + std::to_string(ELOOP) + "l") +
                      log.count("Error Code : " + std::to_string(ENOTDIR) + "l"),
                  2);
    }
    ReceiverLifetimeManager::setOpenat2UnavailableForTest(false);
}

TEST_F(LifetimeTest, PartDirectoryGoesOnlyWhenEmptyAndOnlyWithTheMarker) {
    startManager(true);
    const std::string inMarked = partFile("x/.qorpart_7/a");
    // This file is not in the saved list, so .qorpart_7 still has an entry after the clean-up and
    // must stay. The directory "plain" does become empty, but stays because its name lacks the
    // marker.
    partFile("x/.qorpart_7/other");
    const std::string inPlain = partFile("x/plain/a");
    manager.saveFileListAsync(ID_A, "", PLAIN, User::Ptr(), "", {inMarked, inPlain});
    EXPECT_TRUE(manager.cleanupFileListAsync(ID_A, PLAIN));
    settle();
    EXPECT_FALSE(fs::exists(inMarked));
    EXPECT_TRUE(fs::exists(tree + "/x/.qorpart_7/other"));
    EXPECT_FALSE(fs::exists(inPlain));
    EXPECT_TRUE(fs::is_directory(tree + "/x/plain"));
}

TEST_F(LifetimeTest, BusyPartFileIsRetriedTwentyTimes) {
    qvtest::LogCapture log(w4::LogLevel_DebugInfo);
    startManager(true);
    struct Case {
        int busyAttempts;
        bool removed;
        int attempts;
    };
    // One first attempt and at most twenty retries make 21. Three busy answers lead to success on
    // attempt 4 and twenty to success on attempt 21, while with 1000 the manager gives up after 21
    // and the file stays.
    for (const Case& c : {Case{3, true, 4}, Case{20, true, 21}, Case{1000, false, 21}}) {
        const std::string f = partFile("busy");
        int attempts = 0;
        // The hook holds references to locals of this pass, so its job must be over before the
        // pass ends. The settle below ensures that, and also makes it sound to read the plain int
        // afterwards.
        manager.setUnlinkForTest([&](int dirfd, const char* name) {
            if (++attempts <= c.busyAttempts) {
                errno = ETXTBSY;
                return -1;
            }
            return ::unlinkat(dirfd, name, 0);
        });
        manager.saveFileListAsync(ID_A, "", PLAIN, User::Ptr(), "", {f});
        EXPECT_TRUE(manager.cleanupFileListAsync(ID_A, PLAIN));
        settle();
        EXPECT_EQ(attempts, c.attempts) << c.busyAttempts;
        EXPECT_EQ(fs::exists(f), !c.removed) << c.busyAttempts;
    }
    // Retries are not logged one by one: over the three cases only the final giving up leaves a
    // line.
    EXPECT_EQ(log.count("Error Code : " + std::to_string(ETXTBSY) + "l"), 1);
}

TEST_F(LifetimeTest, SessionAdapterAddsSenderAndDestination) {
    startManager(false);
    const std::string f = partFile("s/f");
    SessionPartFileLists lists(&manager, SenderIdentity());
    lists.setSender(SECURE);
    lists.setDestinationPath("/dest");
    // The calls go through the base interface, which has no parameters for sender or destination,
    // so the adapter must supply what was set on it.
    PartFileLists& asTask = lists;
    asTask.saveFileListAsync("TOKEN", User::Ptr(), ID_A, {f});
    asTask.removeFileListAsync("TOKEN");
    settle();
    // The sender is the right one here, so the refusal can only come from the list having been
    // forgotten by its token.
    EXPECT_FALSE(manager.cleanupFileListAsync(ID_A, SECURE));
    settle();
    EXPECT_TRUE(fs::exists(f)) << "removed by its token before the clean-up";

    asTask.saveFileListAsync("TOKEN2", User::Ptr(), ID_B, {f});
    EXPECT_FALSE(manager.cleanupFileListAsync(ID_B, PLAIN));
    settle();
    EXPECT_TRUE(fs::exists(f)) << "recorded by the secure sender";
    // Acceptance shows that the save recorded the sender set later, not the unknown one given at
    // construction, which would match nobody.
    EXPECT_TRUE(manager.cleanupFileListAsync(ID_B, SECURE));
    settle();
    EXPECT_FALSE(fs::exists(f));
}

// A stored user that no longer logs on: its files stay rather than go as the server's account.
TEST_F(LifetimeTest, CleanupOfAUserThatCannotLogOnRemovesNothing) {
    const std::string f = partFile("gone-user/f");
    writeStoredList(state, ID_A, {f}, PLAIN.toText(), "qv-no-such-account",
                    "S-1-22-1-3999999999");
    startManager(true);
    // The request is accepted because the sender matches. The failed logon shows only when the job
    // runs, as one failure for the one file, and the list stays along with it.
    EXPECT_TRUE(manager.cleanupFileListAsync(ID_A, PLAIN));
    settle();
    EXPECT_TRUE(fs::exists(f));
    EXPECT_TRUE(fs::exists(manager.listFilePath(ID_A)));
    EXPECT_EQ(manager.counters().partFileFailures.load(), 1u);
}

// A real account: its list names it, and its clean-up deletes with its rights only.
TEST_F(LifetimeTest, CleanupImpersonatesTheRecordedUser) {
    qvtest::TestAccounts accounts({"alice"}, {});
    if (!accounts.available())
        GTEST_SKIP() << "needs root to create the test account";
    // The result points to storage that a later account lookup may overwrite, so its ids are used
    // for the chown before the SID is looked up by name.
    struct passwd* pw = ::getpwnam(accounts.name("alice").c_str());
    ASSERT_NE(pw, nullptr);
    // Alice needs search permission on the directories above the files. Without it both deletions
    // would fail, and the test could not tell her own directory from the foreign one.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tree.c_str(), 0755), 0);
    // Alice may delete in her own directory; in the root-owned one she may not.
    const std::string own = tree + "/alice", foreign = tree + "/root";
    fs::create_directories(own);
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(own.c_str(), pw->pw_uid, pw->pw_gid), 0);
    ASSERT_EQ(::chmod(foreign.c_str(), 0755), 0);
    // Root writes both files. On Unix the right to delete comes from the directory, not the file,
    // so Alice can remove only the one in the directory she owns.
    const std::string mine = partFile("alice/f"), notMine = partFile("root/f");

    w4::WinSID sid;
    ASSERT_TRUE(w4::WinSID::fromUserName(accounts.name("alice"), &sid));
    User::Ptr alice = User::makeTrustedUser(accounts.name("alice"), sid);
    // The logon matters for the save too: a user who is not logged on is left out of the stored
    // list, and the clean-up would then run as the server.
    ASSERT_TRUE(alice->authenticate(""));

    qvtest::LogCapture log(w4::LogLevel_DebugInfo);
    startManager(true);
    manager.saveFileListAsync(ID_A, "", PLAIN, alice, "", {mine, notMine});
    settle();
    w4::JsonReader reader(true);
    ASSERT_TRUE(readList(ID_A, reader));
    std::string name;
    EXPECT_TRUE(reader.root().getRequired("userName", name));
    EXPECT_EQ(name, accounts.name("alice"));

    EXPECT_TRUE(manager.cleanupFileListAsync(ID_A, PLAIN));
    settle();
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(notMine));
    // Root could have deleted this file, so EACCES shows that the attempt was made with Alice's
    // rights and not repeated with the server's.
    EXPECT_EQ(log.count("Failed to cleanup file " + notMine + " Error Code : " +
                        std::to_string(EACCES) + "l"),
              1);
}

} // namespace
} // namespace vq

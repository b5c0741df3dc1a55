// Impersonation of the calling thread with real accounts: alice and bob hold their identities
// on two threads at once, and each thread's file work is checked by the kernel.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "arch/thread.h"
#include "server/framework/requestprocessor.h"
#include "server/users/impersonation.h"
#include "server/users/superusers.h"
#include "server/users/user.h"
#include "support/accounts.h"
#include "support/testsupport.h"

namespace vq {
namespace {

// Creates `path`; 0 or the errno of open(2).
int createFile(const std::string& path) {
    // O_EXCL makes an existing path fail with EEXIST, so 0 proves that this very call made the
    // file. Its owner is then the identity the calling thread had at this moment.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

// If stat fails, st stays zeroed and the result is 0, the same as root's uid. The failed
// expectation inside is then what fails the test, not the caller's comparison.
uid_t ownerOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

// One step after another between two threads.
class Steps {
public:
    void reach(int step) {
        // The step changes under the mutex, so a waiter cannot test the old value and then miss
        // the wake-up before it sleeps.
        std::lock_guard<std::mutex> guard(mMutex);
        mStep = step;
        mCond.notify_all();
    }
    void await(int step) {
        std::unique_lock<std::mutex> guard(mMutex);
        // With >= a step reached before the wait began returns at once. reach() overwrites the
        // value, so the steps have to be reached in rising order.
        mCond.wait(guard, [&] { return mStep >= step; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    int mStep = 0;
};

// The accounts live for the whole suite, the directories for one test. alice belongs to the shared
// group and bob does not, so a write to `shared` tells which groups a thread holds, while the
// owner of a file in `openDir` tells its uid.
class ImpersonationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sAccounts = new qvtest::TestAccounts({"alice", "bob"}, {"alice"});
    }
    static void TearDownTestSuite() {
        delete sAccounts;
        sAccounts = nullptr;
    }

    void SetUp() override {
        // A skip leaves SetUp at once and the test body does not run, but TearDown still does.
        // That is why TearDown asks available() again.
        if (!sAccounts->available())
            GTEST_SKIP() << "needs root to create test accounts";
        Superusers::resetForTest();
        LogonCache::invalidate("");
        User::initialize("", {}, {});
        // Makes the test's own thread a worker. Without this call its name would be
        // IMPERSONATION_MARKER and impersonate() would return false.
        resetThreadImpersonationName();
        // A directory only members of the shared group may write to.
        shared = dir.file("shared");
        ASSERT_EQ(::mkdir(shared.c_str(), 0770), 0);
        struct group* g = getgrnam(sAccounts->sharedGroup().c_str());
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(::chown(shared.c_str(), 0, g->gr_gid), 0);
        // mkdir's mode is cut by the umask: with 022, 0770 becomes 0750 and the group could not
        // write. chmod sets the exact bits.
        ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
        // A directory everybody may write to, for ownership checks.
        openDir = dir.file("open");
        ASSERT_EQ(::mkdir(openDir.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(openDir.c_str(), 01777), 0);
        // Other accounts need search permission on the parent. Without it bob's EACCES would come
        // from here and prove nothing about the shared group.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    }
    void TearDown() override {
        if (sAccounts->available()) {
            // An ASSERT can leave a test while the thread is still switched. Reverting here also
            // comes before the destructor of `dir`, which runs after TearDown.
            EXPECT_TRUE(revertThreadImpersonation()) << "the thread keeps a user's identity";
        }
        Superusers::resetForTest();
    }

    User::Ptr logOn(const std::string& who) {
        User::Ptr user = User::makeNamedUser(sAccounts->name(who));
        // An ASSERT cannot be used in a function that returns a value, so a failed logon still
        // hands back a user, one that is not authenticated.
        EXPECT_TRUE(user->authenticate(qvtest::TestAccounts::password(who))) << who;
        return user;
    }
    static uid_t uidOf(const std::string& who) {
        struct passwd* pw = getpwnam(sAccounts->name(who).c_str());
        // An unknown account gives uid_t(-1), which owns no file, so a comparison with ownerOf()
        // fails instead of matching root.
        return pw ? pw->pw_uid : uid_t(-1);
    }

    static qvtest::TestAccounts* sAccounts;
    qvtest::TempDir dir;
    std::string shared;
    std::string openDir;
};

qvtest::TestAccounts* ImpersonationTest::sAccounts = nullptr;

TEST_F(ImpersonationTest, EachThreadHasItsOwnIdentity) {
    User::Ptr alice = logOn("alice");
    User::Ptr bob = logOn("bob");
    ASSERT_TRUE(alice->isAuthed() && bob->isAuthed());
    Steps steps;
    // -1 is neither success nor an errno, so a createFile() that never ran cannot pass for a
    // result. The threads write these variables and the test reads them only after both joins.
    int bobShared = -1, bobOpen = -1, aliceShared = -1, aliceOpen = -1, bobAfter = -1;
    bool bobImpersonated = false, aliceImpersonated = false;

    std::thread bobThread([&] {
        resetThreadImpersonationName();
        bobImpersonated = bob->impersonate();
        steps.reach(1);
        steps.await(2);  // alice has switched her thread meanwhile
        // Both threads are switched now, alice's last. Were the identity shared by the whole
        // process, her switch would let this call into the shared directory and make her the owner
        // of bob's file.
        bobShared = createFile(shared + "/bob");
        bobOpen = createFile(openDir + "/bob");
        EXPECT_TRUE(bob->revertImpersonation());
        bobAfter = createFile(openDir + "/bob-after");
        steps.reach(3);
    });
    std::thread aliceThread([&] {
        resetThreadImpersonationName();
        steps.await(1);
        aliceImpersonated = alice->impersonate();
        aliceShared = createFile(shared + "/alice");
        aliceOpen = createFile(openDir + "/alice");
        steps.reach(2);
        steps.await(3);  // still alice while bob finishes
        EXPECT_EQ(threadImpersonatedUserName(), sAccounts->name("alice"));
        EXPECT_TRUE(alice->revertImpersonation());
        EXPECT_EQ(createFile(openDir + "/alice-after"), 0);
    });
    bobThread.join();
    aliceThread.join();

    // Fatal assertions wait until after the joins: returning from the test with a joinable
    // std::thread would end the process through std::terminate.
    ASSERT_TRUE(bobImpersonated);
    ASSERT_TRUE(aliceImpersonated);
    EXPECT_EQ(aliceShared, 0);
    EXPECT_EQ(bobShared, EACCES);
    EXPECT_EQ(aliceOpen, 0);
    EXPECT_EQ(bobOpen, 0);
    EXPECT_EQ(bobAfter, 0);
    EXPECT_EQ(ownerOf(shared + "/alice"), uidOf("alice"));
    EXPECT_EQ(ownerOf(openDir + "/alice"), uidOf("alice"));
    EXPECT_EQ(ownerOf(openDir + "/bob"), uidOf("bob"));
    EXPECT_EQ(ownerOf(openDir + "/bob-after"), 0u);
    EXPECT_EQ(ownerOf(openDir + "/alice-after"), 0u);
    // The main thread never changed.
    EXPECT_EQ(createFile(shared + "/root"), 0);
    EXPECT_EQ(ownerOf(shared + "/root"), 0u);
}

TEST_F(ImpersonationTest, StateMachineOfTheThreadRecord) {
    User::Ptr alice = logOn("alice");
    User::Ptr bob = logOn("bob");
    // A thread that never became a worker may not impersonate.
    std::thread([&] {
        EXPECT_EQ(threadImpersonatedUserName(), IMPERSONATION_MARKER);
        EXPECT_FALSE(alice->impersonate());
        EXPECT_FALSE(alice->revertImpersonation());
        EXPECT_EQ(createFile(openDir + "/marker"), 0);
    }).join();
    EXPECT_EQ(ownerOf(openDir + "/marker"), 0u);

    EXPECT_TRUE(alice->impersonate());
    EXPECT_TRUE(alice->impersonate());  // already her: nothing changes
    EXPECT_EQ(threadImpersonatedUserName(), sAccounts->name("alice"));
    // A logon on a thread that impersonates somebody is refused.
    User::Ptr again = User::makeNamedUser(sAccounts->name("bob"));
    // The refusal leaves `again` unauthenticated, so the same object can still log on below, once
    // the thread has reverted.
    EXPECT_FALSE(again->authenticate(qvtest::TestAccounts::password("bob")));
    // Another user: the thread reverts first, and bob's groups replace alice's.
    EXPECT_TRUE(bob->impersonate());
    EXPECT_EQ(threadImpersonatedUserName(), sAccounts->name("bob"));
    // Had alice's supplementary groups survived the switch, this would return 0.
    EXPECT_EQ(createFile(shared + "/bob"), EACCES);
    EXPECT_EQ(createFile(openDir + "/bob"), 0);
    EXPECT_EQ(ownerOf(openDir + "/bob"), uidOf("bob"));
    EXPECT_TRUE(bob->revertImpersonation());
    // An empty name is a worker acting as the process, unlike IMPERSONATION_MARKER, which is a
    // thread that may not switch at all.
    EXPECT_EQ(threadImpersonatedUserName(), "");
    EXPECT_TRUE(again->authenticate(qvtest::TestAccounts::password("bob")));

    // A user that never logged on cannot be impersonated.
    EXPECT_FALSE(User::makeNamedUser(sAccounts->name("alice"))->impersonate());
    EXPECT_EQ(threadImpersonatedUserName(), "");
}

TEST_F(ImpersonationTest, WorkerStartsAsTheProcessWhateverItsCreator) {
    User::Ptr bob = logOn("bob");
    ASSERT_TRUE(bob->impersonate());
    // A thread inherits its creator's identity; becoming a worker drops it.
    int inherited = -1, worker = -1;
    std::thread([&] {
        // Linux copies the creator's credentials to a new thread, so this one runs as bob although
        // its own record names nobody.
        inherited = createFile(shared + "/inherited");
        resetThreadImpersonationName();
        worker = createFile(shared + "/worker");
    }).join();
    // The revert precedes the ownership check because stat needs search permission on `shared`,
    // which bob lacks.
    EXPECT_TRUE(bob->revertImpersonation());
    EXPECT_EQ(inherited, EACCES);
    EXPECT_EQ(worker, 0);
    EXPECT_EQ(ownerOf(shared + "/worker"), 0u);
}

// The server's own threads: a w4::Thread starts as the process, whoever started it, yet may not
// impersonate; a worker of a request processor that clears impersonation may, one of another
// processor may not.
TEST_F(ImpersonationTest, ServerThreadsStartAsTheProcess) {
    User::Ptr alice = logOn("alice");
    User::Ptr bob = logOn("bob");
    ASSERT_TRUE(bob->impersonate());

    int plain = -1;
    std::string plainName;
    w4::Thread thread;
    ASSERT_TRUE(thread.start([&] {
        plain = createFile(shared + "/thread");
        plainName = threadImpersonatedUserName();
        return 0;
    }, "plain"));
    ASSERT_TRUE(thread.join());

    struct Seen {
        std::string name;
        bool impersonated = false;
        int created = -1;
    };
    auto runOn = [&](bool clearImpersonation, const std::string& file) {
        // The flag decides the worker's starting name: empty with true, IMPERSONATION_MARKER with
        // false.
        RequestProcessor processor(clearImpersonation);
        EXPECT_TRUE(processor.startSingleThread("worker"));
        Seen seen;
        auto data = RequestData<void>::create();
        EXPECT_TRUE(submitRequest(processor, data, [&] {
            seen.name = threadImpersonatedUserName();
            seen.impersonated = alice->impersonate();
            seen.created = createFile(shared + "/" + file);
            // Back where the switch worked; a thread that may not impersonate refuses both.
            EXPECT_EQ(seen.impersonated, alice->revertImpersonation());
            return RequestHandlerResult();
        }));
        // The handler writes to `seen` by reference, so the request must have finished before the
        // copy is returned.
        EXPECT_TRUE(qvtest::eventually([&] { return data->isFinished(); }));
        processor.stop();
        return seen;
    };
    const Seen worker = runOn(true, "worker");
    const Seen other = runOn(false, "other");
    EXPECT_TRUE(bob->revertImpersonation());

    EXPECT_EQ(plain, 0);
    EXPECT_EQ(ownerOf(shared + "/thread"), 0u);
    EXPECT_EQ(plainName, IMPERSONATION_MARKER);
    EXPECT_EQ(worker.name, "");
    EXPECT_TRUE(worker.impersonated);
    EXPECT_EQ(worker.created, 0);
    EXPECT_EQ(ownerOf(shared + "/worker"), uidOf("alice"));
    EXPECT_EQ(other.name, IMPERSONATION_MARKER);
    EXPECT_FALSE(other.impersonated);
    EXPECT_EQ(other.created, 0);
    EXPECT_EQ(ownerOf(shared + "/other"), 0u);
}

TEST_F(ImpersonationTest, FailedSwitchKeepsThePreviousIdentity) {
    User::Ptr alice = logOn("alice");
    ASSERT_TRUE(alice->impersonate());
    w4::UnixIdentity before;
    ASSERT_TRUE(Impersonation::currentThreadIdentity(&before));
    // More groups than the kernel takes: the switch fails half way and is undone.
    w4::UnixIdentity tooMany = before;
    tooMany.uid = uidOf("bob");
    // Linux takes at most 65536 supplementary groups, so 70000 are refused.
    tooMany.groups.assign(70000, before.gid);
    EXPECT_FALSE(Impersonation::impersonate(tooMany));
    w4::UnixIdentity after;
    ASSERT_TRUE(Impersonation::currentThreadIdentity(&after));
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.gid, before.gid);
    // Compared as sets, since neither order nor repetition of groups changes what the kernel
    // allows.
    EXPECT_EQ(std::set<gid_t>(after.groups.begin(), after.groups.end()),
              std::set<gid_t>(before.groups.begin(), before.groups.end()));
    EXPECT_EQ(createFile(shared + "/alice"), 0);
    EXPECT_TRUE(alice->revertImpersonation());
}

TEST_F(ImpersonationTest, ScopedIdentityRestoresTheImpersonatedUser) {
    User::Ptr alice = logOn("alice");
    User::Ptr bob = logOn("bob");
    ASSERT_TRUE(bob->impersonate());
    {
        ScopedIdentity self(nullptr);  // state files are written as the process
        ASSERT_TRUE(self.ok());
        EXPECT_EQ(createFile(shared + "/state"), 0);
        {
            // The inner scope has to return to the process identity of the outer one, not to bob:
            // the /state file made after it in openDir must belong to uid 0.
            ScopedIdentity asAlice(alice->getToken().get());
            ASSERT_TRUE(asAlice.ok());
            EXPECT_EQ(createFile(openDir + "/alice"), 0);
        }
        EXPECT_EQ(createFile(openDir + "/state"), 0);
    }
    // Both halves of bob's identity are back: EACCES shows his groups, the owner of the next file
    // his uid.
    EXPECT_EQ(createFile(shared + "/bob"), EACCES);
    EXPECT_EQ(createFile(openDir + "/bob"), 0);
    EXPECT_TRUE(bob->revertImpersonation());
    EXPECT_EQ(ownerOf(shared + "/state"), 0u);
    EXPECT_EQ(ownerOf(openDir + "/state"), 0u);
    EXPECT_EQ(ownerOf(openDir + "/alice"), uidOf("alice"));
    EXPECT_EQ(ownerOf(openDir + "/bob"), uidOf("bob"));
}

} // namespace
} // namespace vq

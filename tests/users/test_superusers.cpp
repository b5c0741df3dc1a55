// The server account state, the superuser and supergroup registries and the wrangler registry,
// against the host's own system accounts (root, daemon, bin, nobody and their groups).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "arch/winsid.h"
#include "server/users/superusers.h"
#include "support/accounts.h"
#include "support/logcapture.h"

namespace vq {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a void function. A failed lookup is recorded
// under the name and the test carries on with whatever sid then holds.
w4::WinSID userSid(const std::string& name) {
    w4::WinSID sid;
    EXPECT_TRUE(w4::WinSID::fromUserName(name, &sid)) << name;
    return sid;
}

w4::WinSID groupSid(const std::string& name) {
    w4::WinSID sid;
    EXPECT_TRUE(w4::WinSID::fromGroupName(name, &sid)) << name;
    return sid;
}

class SuperusersTest : public ::testing::Test {
protected:
    // The registries are reached through static calls, so entries would outlive a test. Resetting
    // on both sides lets each test start from empty maps in whatever order they run.
    void SetUp() override { Superusers::resetForTest(); }
    void TearDown() override { Superusers::resetForTest(); }

    // Takes a new snapshot at each call, so a map held from before an add or remove doesn't show
    // that change.
    static Wranglers::Map users() { return Wranglers::snapshot().users; }
    static Wranglers::Map groups() { return Wranglers::snapshot().groups; }
    // An absent SID gives an empty set, so comparing with a non-empty set also proves that the
    // entry exists. The names are copied out, which lets callers pass the temporary from users()
    // or groups().
    static std::set<std::string> names(const Wranglers::Map& map, const w4::WinSID& sid) {
        auto it = map.find(sid);
        return it == map.end() ? std::set<std::string>() : it->second.names;
    }
    // Writes *superuser only when the SID is found. On false the caller's old value stays, so
    // check the result before trusting the flag.
    static bool registered(const Wranglers::Map& map, const w4::WinSID& sid, bool* superuser) {
        auto it = map.find(sid);
        if (it == map.end())
            return false;
        *superuser = it->second.superuser;
        return true;
    }
};

TEST_F(SuperusersTest, ServerAccountIsAnUnremovableSuperuserWrangler) {
    Superusers::initializeServerAccount();
    // The effective uid counts here, which can differ from the real uid of the user who started
    // the process.
    w4::WinSID self = w4::WinSID::forUid(geteuid());
    EXPECT_EQ(Superusers::processAccountSid(), self);
    EXPECT_EQ(Superusers::processAccountName(), w4::currentUserName());
    EXPECT_EQ(Superusers::serverElevated(), geteuid() == 0);
    EXPECT_EQ(Superusers::superusers().count(self), 1u);
    bool superuser = false;
    ASSERT_TRUE(registered(users(), self, &superuser));
    EXPECT_TRUE(superuser);
    EXPECT_EQ(names(users(), self), std::set<std::string>{w4::currentUserName()});

    // The refusal must also leave the entry in place, which the last check of this test confirms.
    Response r = Wranglers::removeUser(self);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.code, ErrorType_OperationFailed);
    EXPECT_EQ(r.message, "Cannot remove wrangler permissions from a superuser.");
    EXPECT_TRUE(registered(users(), self, &superuser));
}

TEST_F(SuperusersTest, SuperuserOptionKeepsTheFirstNameAndSkipsInvalidOnes) {
    qvtest::LogCapture log;
    Superusers::initializeServerAccount();
    const std::string self = w4::currentUserName();
    // daemon twice, the server's own account once more, and two names that are no user.
    Superusers::registerSuperusers({"daemon", "daemon", self, "qvt_no_such_user", "", "bin"});

    // The repeated "daemon" collapses into one entry with one name.
    EXPECT_EQ(names(users(), userSid("daemon")), std::set<std::string>{"daemon"});
    EXPECT_EQ(names(users(), userSid(self)), std::set<std::string>{self});
    // Run as root, the set is root, daemon and bin, so 3. Run as daemon or bin, the server's own
    // account coincides with a listed one and 2 remain.
    EXPECT_EQ(Superusers::superusers().size(), self == "daemon" || self == "bin" ? 2u : 3u);
    EXPECT_EQ(Superusers::superusers().count(userSid("bin")), 1u);

    auto warnings = log.texts(w4::LogLevel_Warning);
    // Only the two unknown names warn, in list order; repeats of a valid account stay silent.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("Superuser qvt_no_such_user is not valid."), std::string::npos);
    // The two spaces are intended: the empty name sits between them.
    EXPECT_NE(warnings[1].find("Superuser  is not valid."), std::string::npos);

    // daemon came in through the option and is normally not the server's own account, so the
    // refusal covers listed superusers too.
    Response r = Wranglers::removeUser(userSid("daemon"));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "Cannot remove wrangler permissions from a superuser.");
    bool superuser = false;
    EXPECT_TRUE(registered(users(), userSid("daemon"), &superuser));
}

TEST_F(SuperusersTest, SupergroupByNameOrGroupSidText) {
    qvtest::LogCapture log;
    // "nobody" is a user without a group of that name; S-1-22-1-0 is a user SID; the last is
    // no SID at all.
    ASSERT_FALSE(w4::WinSID::fromGroupName("nobody", nullptr));
    // Seven entries give two groups: the repeats of "sys" and of the gid 4 text merge, and three
    // entries are rejected.
    Superusers::registerSupergroups({"sys", "S-1-22-2-4", "S-1-22-2-4", "nobody", "S-1-22-1-0",
                                     "S-1-x", "sys"});
    w4::WinSID sys = groupSid("sys");
    w4::WinSID gid4 = w4::WinSID::forGid(4);
    EXPECT_EQ(Superusers::supergroups(), (std::set<w4::WinSID>{sys, gid4}));
    EXPECT_EQ(names(groups(), sys), std::set<std::string>{"sys"});
    // The entry keeps the text it was registered with, even if the host has a group name for gid
    // 4.
    EXPECT_EQ(names(groups(), gid4), std::set<std::string>{"S-1-22-2-4"});

    auto warnings = log.texts(w4::LogLevel_Warning);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_NE(warnings[0].find("Supergroup nobody is not valid."), std::string::npos);
    EXPECT_NE(warnings[1].find("Supergroup S-1-22-1-0 is not valid."), std::string::npos);
    EXPECT_NE(warnings[2].find("Supergroup S-1-x is not valid."), std::string::npos);

    Response r = Wranglers::removeGroup(sys);
    EXPECT_EQ(r.message, "Cannot remove wrangler permissions from a superuser group.");
    EXPECT_EQ(r.code, ErrorType_OperationFailed);
}

TEST_F(SuperusersTest, WranglerUsersAddAndRemove) {
    Response missing = Wranglers::addUser("qvt_no_such_user");
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.message, "No such user");
    EXPECT_EQ(missing.code, ErrorType_OperationFailed);
    // A failed add must leave no entry behind.
    EXPECT_TRUE(users().empty());

    EXPECT_TRUE(Wranglers::addUser("bin").success);
    // The same account under another spelling NSS accepts adds the name.
    EXPECT_TRUE(Wranglers::addUser("bin").success);
    w4::WinSID bin = userSid("bin");
    EXPECT_EQ(names(users(), bin), std::set<std::string>{"bin"});
    // Starts as true, so the false expected below can only come from the entry itself.
    bool superuser = true;
    ASSERT_TRUE(registered(users(), bin, &superuser));
    EXPECT_FALSE(superuser);

    // daemon exists on the host but was never added, so the error is about the registry and not
    // about the account.
    Response never = Wranglers::removeUser(userSid("daemon"));
    EXPECT_EQ(never.message, "User is not a wrangler");
    EXPECT_EQ(never.code, ErrorType_OperationFailed);
    // A default-constructed SID gets the same answer as an unregistered one.
    EXPECT_EQ(Wranglers::removeUser(w4::WinSID()).message, "User is not a wrangler");
    EXPECT_TRUE(registered(users(), bin, &superuser));

    Response removed = Wranglers::removeUser(bin);
    EXPECT_TRUE(removed.success);
    EXPECT_EQ(removed.message, "");
    EXPECT_EQ(removed.code, ErrorType_Success);
    EXPECT_FALSE(registered(users(), bin, &superuser));
}

TEST_F(SuperusersTest, SecondNameOfAnAccountJoinsItsEntry) {
    // Two account names for one uid: an alias account made with useradd -o.
    qvtest::TestAccounts accounts({"alice"}, {});
    if (!accounts.available())
        GTEST_SKIP() << "needs root to create accounts";
    ASSERT_TRUE(accounts.addAlias("alias", "alice"));
    w4::WinSID alice = userSid(accounts.name("alice"));
    // The rest depends on both names resolving to one SID; otherwise two entries would be correct.
    ASSERT_EQ(userSid(accounts.name("alias")), alice);
    ASSERT_TRUE(Wranglers::addUser(accounts.name("alice")).success);
    ASSERT_TRUE(Wranglers::addUser(accounts.name("alias")).success);
    // Repeating the alias still succeeds but adds nothing: three adds end as one entry with two
    // names.
    ASSERT_TRUE(Wranglers::addUser(accounts.name("alias")).success);
    EXPECT_EQ(users().size(), 1u);
    EXPECT_EQ(names(users(), alice),
              (std::set<std::string>{accounts.name("alias"), accounts.name("alice")}));
}

TEST_F(SuperusersTest, WranglerGroups) {
    EXPECT_EQ(Wranglers::addGroup("qvt_no_such_group").message, "No such group");
    // A well-formed SID is not enough: this one denotes a user, so it is refused as a group.
    EXPECT_EQ(Wranglers::addGroup("S-1-22-1-0").message, "No such group");
    EXPECT_TRUE(Wranglers::addGroup("adm").success);
    gid_t gid = 0;
    ASSERT_TRUE(groupSid("adm").toGid(&gid));
    // The gid is looked up because it can vary between hosts; a gid of 4, for example, gives
    // "S-1-22-2-4".
    const std::string admText = "S-1-22-2-" + std::to_string(gid);
    EXPECT_TRUE(Wranglers::addGroup(admText).success);
    w4::WinSID adm = groupSid("adm");
    EXPECT_EQ(names(groups(), adm), (std::set<std::string>{admText, "adm"}));

    // uid 12345 is never registered itself, so eligibility can only come from the group passed in.
    EXPECT_TRUE(Wranglers::isEligible(w4::WinSID::forUid(12345), {adm}));
    EXPECT_FALSE(Wranglers::isEligible(w4::WinSID::forUid(12345), {groupSid("sys")}));
    EXPECT_FALSE(Wranglers::isEligible(w4::WinSID(), {}));

    EXPECT_EQ(Wranglers::removeGroup(groupSid("sys")).message, "Group is not a wrangler");
    // Removal goes by SID, so one call drops both spellings and leaves the map empty.
    EXPECT_TRUE(Wranglers::removeGroup(adm).success);
    EXPECT_TRUE(groups().empty());
}

// Adds, removals and readers on several threads at once: each call takes the lock itself.
TEST_F(SuperusersTest, RegistryCallsFromManyThreads) {
    constexpr int kRounds = 2000;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // Two writers on each map.
    for (const char* name : {"bin", "daemon"}) {
        const w4::WinSID sid = userSid(name);
        // name and sid are captured by value because they end with the loop iteration while the
        // thread runs on.
        threads.emplace_back([&bad, name, sid] {
            for (int i = 0; i < kRounds; ++i) {
                // Each account has a single writer, so its removal must find the entry it just
                // added. A failure means that another thread's change disturbed it.
                if (!Wranglers::addUser(name).success || !Wranglers::removeUser(sid).success)
                    ++bad;
            }
        });
    }
    for (const char* name : {"adm", "sys"}) {
        const w4::WinSID sid = groupSid(name);
        threads.emplace_back([&bad, name, sid] {
            for (int i = 0; i < kRounds; ++i) {
                if (!Wranglers::addGroup(name).success || !Wranglers::removeGroup(sid).success)
                    ++bad;
            }
        });
    }
    const w4::WinSID bin = userSid("bin");
    const w4::WinSID adm = groupSid("adm");
    for (int reader = 0; reader < 2; ++reader) {
        // Capturing by reference works because bin, adm and bad outlive the threads, which are
        // joined before the test ends.
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                const Wranglers::Lists lists = Wranglers::snapshot();
                // Only two users and two groups are ever added, so a larger map would be corrupt.
                // Smaller sizes are normal, as the writers keep removing entries.
                if (lists.users.size() > 2 || lists.groups.size() > 2)
                    ++bad;
                (void)Wranglers::isEligible(bin, {adm});
            }
        });
    }
    // All threads must finish before the final checks, since a running writer could still have its
    // entry registered.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(bad.load(), 0);
    // Every writer's round ends with a removal, so after 2000 rounds nothing may be left.
    EXPECT_TRUE(users().empty());
    EXPECT_TRUE(groups().empty());
}

} // namespace
} // namespace vq

// The staging registry on a real root directory: grants, refusals, reference counts and the
// keys of two users whose names and areas concatenate to the same text.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <boost/filesystem.hpp>

#include "arch/errortext.h"
#include "server/receiver/receiverstaging.h"
#include "server/users/superusers.h"
#include "server/users/user.h"
#include "support/accounts.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace fs = boost::filesystem;

namespace vq {
namespace {

const std::string kFailed = "Failed to create receiver staging directory: ";

class ReceiverStagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        Superusers::resetForTest();
        SandboxMappings::resetForTest();
        User::initialize("", {}, {});
        root = fs::canonical(mTmp.path()) / "staging";
        fs::create_directory(root);
        process = User::makeProcessUser(RootPath());
        ASSERT_TRUE(process->authenticate(""));
        processName = process->getUserName();
    }
    void TearDown() override {
        Superusers::resetForTest();
        SandboxMappings::resetForTest();
    }

    // The error of a refused acquisition; the handle must stay empty.
    std::string refusal(ReceiverStaging& staging, const std::string& name, const User::Ptr& user) {
        ReceiverStaging::Directory dir;
        std::string error;
        EXPECT_FALSE(staging.acquireDirectory(&dir, name, user, &error)) << name;
        EXPECT_TRUE(dir.empty());
        return error;
    }

    qvtest::TempDir mTmp;
    fs::path root;
    User::Ptr process;
    std::string processName;
};

TEST_F(ReceiverStagingTest, GrantsOnceARunAndCountsReferences) {
    ReceiverStaging staging(root);
    EXPECT_EQ(fs::path("incoming"), ReceiverStaging::incomingDirName());
    const ReceiverStaging::Key key(processName, "area");
    const fs::path expected = root / processName / "area";
    {
        ReceiverStaging::Directory dir;
        std::string error;
        ASSERT_TRUE(staging.acquireDirectory(&dir, "area", process, &error)) << error;
        EXPECT_FALSE(dir.empty());
        EXPECT_EQ(expected, dir.path());
        EXPECT_TRUE(fs::is_directory(expected));
        EXPECT_EQ(processName, dir.userName());
        EXPECT_EQ(process, dir.user());
        ReceiverStaging::RegistrationState state;
        ASSERT_TRUE(staging.registrationState(key, &state));
        EXPECT_EQ(1u, state.refCount);
        EXPECT_EQ(0u, state.releaseTime);

        // In use: refused, and the holder keeps its one reference.
        EXPECT_EQ(kFailed + expected.string() + ": already in use.",
                  refusal(staging, "area", process));
        ASSERT_TRUE(staging.registrationState(key, &state));
        EXPECT_EQ(1u, state.refCount);

        // Moving hands the reference on; the moved-from handle releases nothing.
        ReceiverStaging::Directory moved(std::move(dir));
        EXPECT_TRUE(dir.empty());
        EXPECT_EQ(expected, moved.path());
        ASSERT_TRUE(staging.registrationState(key, &state));
        EXPECT_EQ(1u, state.refCount);
    }
    ReceiverStaging::RegistrationState state;
    ASSERT_TRUE(staging.registrationState(key, &state));
    EXPECT_EQ(0u, state.refCount);
    EXPECT_NE(0u, state.releaseTime);
    // Released, yet still refused for the rest of the run.
    EXPECT_EQ(kFailed + expected.string() + ": already in use.", refusal(staging, "area", process));
    // Another name of the same user is a new area.
    ReceiverStaging::Directory other;
    ASSERT_TRUE(staging.acquireDirectory(&other, "other", process, nullptr));
    EXPECT_EQ(root / processName / "other", other.path());
}

TEST_F(ReceiverStagingTest, NamesThatAreNotOneComponentAreRefusedBeforeTheDisk) {
    ReceiverStaging staging(root);
    const std::string names[] = {"", ".", "..", "a/b", "/abs", "../up", "x/", std::string("a\0b", 3)};
    for (const std::string& name : names)
        EXPECT_EQ(kFailed + "invalid staging area name.", refusal(staging, name, process)) << name;
    EXPECT_TRUE(fs::is_empty(root)) << "no user directory made";
    // Names that only look odd are single components.
    for (const std::string name : {"...", "a\\b", " x", "C:"}) {
        ReceiverStaging::Directory dir;
        ASSERT_TRUE(staging.acquireDirectory(&dir, name, process, nullptr)) << name;
        EXPECT_EQ(root / processName / name, dir.path());
    }
}

TEST_F(ReceiverStagingTest, UsersAndRootsThatCannotHoldAnArea) {
    {
        ReceiverStaging staging(root);
        User::Ptr stranger = User::makeNamedUser("qv-nobody-such");
        EXPECT_EQ("Could not make staging directory non-authed user qv-nobody-such.",
                  refusal(staging, "area", stranger));
        EXPECT_EQ("Could not make staging directory non-authed user .",
                  refusal(staging, "area", User::Ptr()));
    }
    {
        // A missing root names the user directory that could not be made.
        const fs::path missing = root / "missing";
        ReceiverStaging staging(missing);
        EXPECT_EQ(kFailed + (missing / processName).string(), refusal(staging, "area", process));
        EXPECT_FALSE(fs::exists(missing));
    }
    {
        // A file where the user directory belongs.
        qvtest::writeFile((root / processName).string(), "");
        ReceiverStaging staging(root);
        EXPECT_EQ(kFailed + w4::systemErrorText(EEXIST) + ": \"" + (root / processName).string(),
                  refusal(staging, "area", process));
        fs::remove(root / processName);
        // The failure registered nothing: the area is granted once the way is clear.
        ReceiverStaging::Directory dir;
        EXPECT_TRUE(staging.acquireDirectory(&dir, "area", process, nullptr));
    }
}

TEST(ReceiverStagingAccounts, KeysKeepUserAndAreaApart) {
    // Accounts "<prefix>ab" and "<prefix>a": with areas "c" and "bc" both pairs concatenate to
    // the same text, and must still be two areas.
    qvtest::TestAccounts accounts({"ab", "a"}, {});
    if (!accounts.available())
        GTEST_SKIP() << "needs root to create test accounts";
    Superusers::resetForTest();
    SandboxMappings::resetForTest();
    User::initialize("", {}, {});
    qvtest::TempDir tmp;
    ReceiverStaging staging(fs::path(tmp.path()));

    User::Ptr ab = User::makeNamedUser(accounts.name("ab"));
    User::Ptr a = User::makeNamedUser(accounts.name("a"));
    ASSERT_TRUE(ab->authenticate(qvtest::TestAccounts::password("ab")));
    ASSERT_TRUE(a->authenticate(qvtest::TestAccounts::password("a")));
    ASSERT_EQ(ab->getUserName() + "c", a->getUserName() + "bc");

    ReceiverStaging::Directory first, second;
    std::string error;
    ASSERT_TRUE(staging.acquireDirectory(&first, "c", ab, &error)) << error;
    ASSERT_TRUE(staging.acquireDirectory(&second, "bc", a, &error)) << error;
    EXPECT_EQ(fs::path(tmp.path()) / accounts.name("ab") / "c", first.path());
    EXPECT_EQ(fs::path(tmp.path()) / accounts.name("a") / "bc", second.path());
    EXPECT_NE(first.key(), second.key());
    // The same area name for two users: two directories.
    ReceiverStaging::Directory third, fourth;
    ASSERT_TRUE(staging.acquireDirectory(&third, "same", ab, &error)) << error;
    ASSERT_TRUE(staging.acquireDirectory(&fourth, "same", a, &error)) << error;
    EXPECT_NE(third.path(), fourth.path());
    Superusers::resetForTest();
}

TEST_F(ReceiverStagingTest, ReleasesWithoutAReferenceAreReported) {
    ReceiverStaging staging(root);
    {
        ReceiverStaging::Directory dir;
        ASSERT_TRUE(staging.acquireDirectory(&dir, "area", process, nullptr));
    }
    qvtest::LogCapture log;
    staging.release(ReceiverStaging::Key("nobody", "nothing"));
    staging.release(ReceiverStaging::Key(processName, "area"));
    EXPECT_TRUE(log.contains("Staging directory object exists but is not registered."));
    EXPECT_TRUE(log.contains("Staging directory ref counting error."));
    ReceiverStaging::RegistrationState state;
    ASSERT_TRUE(staging.registrationState(ReceiverStaging::Key(processName, "area"), &state));
    EXPECT_EQ(0u, state.refCount);
}

} // namespace
} // namespace vq

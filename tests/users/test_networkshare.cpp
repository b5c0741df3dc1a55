// Network-share roots against mount tables read from fixture files (the tests' own mount
// points are plain directories under a temporary directory; the fixtures say what is mounted
// on them).
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

#include "arch/log.h"
#include "arch/logwriter.h"
#include "server/users/networkshare.h"
#include "server/users/pathresolution.h"
#include "support/auditlog.h"
#include "support/testsupport.h"

namespace fs = boost::filesystem;

namespace vq {
namespace {

using qvtest::AuditLog;

// Tests share one piece of static state, the path of the mount table that NetworkShares reads.
// Each test points it at its own text file, so what counts as mounted is decided by that text
// while the directories themselves stay ordinary ones.
class NetworkShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Canonical, because the mount points written into the table have to match the form that
        // path resolution yields; a temporary directory reached through a link would otherwise
        // never match.
        base = fs::canonical(mTmp.path()).string();
        for (const char* d : {"/mnt/share/sub", "/mnt/nfs", "/my share", "/over/hidden",
                              "/elsewhere"})
            fs::create_directories(base + d);
    }
    // The table path outlives the test object, so it is reset; a later test would otherwise keep
    // reading a file in the temporary directory of this one.
    void TearDown() override { NetworkShares::setMountInfoPath(""); }

    // Installs a fixture with @ROOT@ standing for the temporary directory.
    void useFixture(const std::string& name) {
        std::string root;
        // Fields in a mount table are separated by blanks, so a space inside the directory name is
        // written as an octal escape: "/tmp/a b" becomes "/tmp/a\040b".
        for (char c : base)
            root += c == ' ' ? std::string("\\040") : std::string(1, c);
        std::string text = qvtest::readFile(qvtest::sourcePath("tests/users/data/" + name));
        // The search starts at the front again after each replacement, so it ends only because the
        // inserted text does not contain the marker; 6 is the length of the marker.
        for (size_t at; (at = text.find("@ROOT@")) != std::string::npos;)
            text.replace(at, 6, root);
        const std::string path = mTmp.file(name);
        qvtest::writeFile(path, text);
        // A second call replaces the table of the first, which lets one test go from a mounted to
        // an unmounted state.
        NetworkShares::setMountInfoPath(path);
    }

    SandboxRoot shareRoot(const std::string& dir, const std::string& share) {
        PathSpecification spec = PathSpecification::file(base + dir);
        spec.shareName = share;
        spec.userName = "svc";
        // An unmistakable value, so that the audit test can search the whole log for it.
        spec.password = "share-secret-pw";
        return SandboxRoot(spec);
    }

    qvtest::TempDir mTmp;
    std::string base;
};

TEST_F(NetworkShareTest, MountInfoIsParsedWithItsEscapes) {
    // The number of optional fields before the lone "-" varies, none in the first line and two in
    // the second, so type and source have to be found from the separator. The third line has a
    // separator but too few fields and the fourth is empty; both are dropped without an error.
    const std::vector<MountEntry> entries = NetworkShares::parseMountInfo(
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "32 22 0:42 / /srv/my\\040share\\011x rw shared:3 master:1 - smb3 //fs/a\\134b rw\n"
        "short line - x\n"
        "\n");
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("/", entries[0].mountPoint);
    EXPECT_EQ("ext4", entries[0].fsType);
    EXPECT_EQ("/srv/my share\tx", entries[1].mountPoint);
    EXPECT_EQ("smb3", entries[1].fsType);
    EXPECT_EQ("//fs/a\\b", entries[1].source);
    // An escape needs three octal digits. "\0b" and "\9" fall short of that and stay as they are.
    EXPECT_EQ("a\\0b\\9", NetworkShares::decodeMountField("a\\0b\\9"));

    for (const char* t : {"cifs", "smb3", "nfs", "nfs4"})
        EXPECT_TRUE(NetworkShares::isNetworkFsType(t)) << t;
    // Types are compared as whole names: "smb3" is accepted but "smbfs" is not.
    for (const char* t : {"ext4", "tmpfs", "fuse.sshfs", "smbfs"})
        EXPECT_FALSE(NetworkShares::isNetworkFsType(t)) << t;
}

TEST_F(NetworkShareTest, ShareRootResolvesOnlyOnAMountOfThatShare) {
    useFixture("mountinfo_shares.txt");
    struct Case {
        const char* dir;
        const char* share;
        bool resolves;
    };
    // A directory below the mount point, such as /mnt/share/sub, belongs to the share too. The
    // source has to match as well as the place, and of several mounts on the way the later one
    // counts.
    const Case cases[] = {
        {"/mnt/share", "//fileserver/share", true},
        {"/mnt/share/sub", "//fileserver/share", true},
        {"/mnt/nfs", "nas:/export/home", true},
        {"/my share", "//fileserver/with space", true},
        {"/mnt/share", "//fileserver/other", false},   // another share is mounted there
        {"/over/hidden", "//fileserver/hidden", false}, // a later mount hides it
        {"/elsewhere", "//fileserver/share", false},   // a plain directory
    };
    for (const Case& c : cases) {
        // A new root for each case, since resolveRoot writes its result and error text into the
        // root it is given.
        SandboxRoot root = shareRoot(c.dir, c.share);
        const int r = PathResolution::resolveRoot("s", root);
        EXPECT_EQ(c.resolves, r == PathResolution::Root_Resolved) << c.dir << " " << root.errorText;
        EXPECT_EQ(c.resolves, root.resolved);
        if (!c.resolves) {
            EXPECT_EQ(PathResolution::Root_Error, r);
            // 0x6b is 107, ENOTCONN on Linux. All three failing cases give this same text, so the
            // message does not tell a wrong share from no mount.
            EXPECT_EQ("Failed to resolve sandbox directory s :(Error code 0x6b) Transport "
                      "endpoint is not connected",
                      root.errorText);
        }
    }
    // A root without a share name is not looked up in the table.
    SandboxRoot plain(PathSpecification::file(base + "/elsewhere"));
    EXPECT_EQ(PathResolution::Root_Resolved, PathResolution::resolveRoot("p", plain));
}

TEST_F(NetworkShareTest, UnmountedShareLeavesTheBareMountPointUnresolved) {
    useFixture("mountinfo_unmounted.txt");
    SandboxRoots roots;
    roots.emplace("s", shareRoot("/mnt/share", "//fileserver/share"));
    // The directory exists on disk, so only the table can make this fail. Without the check, files
    // would land in the bare directory under the mount point.
    EXPECT_EQ(PathResolution::Root_Error, PathResolution::resolveRoot("s", roots.at("s")));
    ResolvedPath p("s:/sub");
    std::string error;
    // Missing targets are allowed here, yet the path is still refused, with the text stored in the
    // root: the flag excuses a missing target but not a failed root.
    EXPECT_FALSE(PathResolution::resolvePath(roots, p, &error, nullptr, true, false));
    EXPECT_EQ("Failed to resolve sandbox directory s :(Error code 0x6b) Transport endpoint is not "
              "connected",
              error);

    // A mount table that cannot be read resolves nothing either.
    NetworkShares::setMountInfoPath(base + "/no-such-mountinfo");
    SandboxRoot root = shareRoot("/mnt/share", "//fileserver/share");
    EXPECT_EQ(PathResolution::Root_Error, PathResolution::resolveRoot("s", root));
    EXPECT_FALSE(root.resolved);
}

TEST_F(NetworkShareTest, EachConnectionAttemptIsAuditedWithoutThePassword) {
    SandboxRoots roots;
    roots.emplace("a", shareRoot("/mnt/share", "//fileserver/share"));
    roots.emplace("b", shareRoot("/mnt/nfs", "nas:/export/missing"));
    roots.emplace("c", SandboxRoot(PathSpecification::file(base + "/elsewhere")));
    std::string message;
    {
        useFixture("mountinfo_shares.txt");
        EXPECT_TRUE(
            NetworkShares::connectNetworkShare("//fileserver/share", "svc", "pw", &message));
        EXPECT_EQ("already connected", message);
        EXPECT_FALSE(NetworkShares::connectNetworkShare("nas:/export/missing", "", "", &message));
        EXPECT_EQ("(Error code 0x6b) Transport endpoint is not connected", message);

        // Created after the two direct calls, so that the records counted below come from
        // connectShares.
        AuditLog log;
        NetworkShares::connectShares(roots, "qvserver");
        const std::vector<std::string> records = log.records();
        // Three roots but two records, because "c" has no share name and nothing is attempted for
        // it.
        ASSERT_EQ(2u, records.size()) << log.raw();
        EXPECT_EQ("[qvserver] given access to network share [//fileserver/share] as user [svc] "
                  "succeeded: already connected",
                  records[0]);
        EXPECT_EQ("[qvserver] given access to network share [nas:/export/missing] as user [svc] "
                  "failed: (Error code 0x6b) Transport endpoint is not connected",
                  records[1]);
        // Searches the raw log and not just the parsed records, so a password outside the expected
        // messages would be found too.
        EXPECT_EQ(std::string::npos, log.raw().find("share-secret-pw"));
    }
    // Mounted elsewhere still counts as connected; the root itself is checked at resolution.
    useFixture("mountinfo_unmounted.txt");
    EXPECT_TRUE(NetworkShares::connectNetworkShare("//fileserver/share", "", "", &message));
}

} // namespace
} // namespace vq

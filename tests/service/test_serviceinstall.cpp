// install and uninstall, run for real inside a private mount namespace: tmpfs over
// /etc/systemd/system, /etc/default and /opt, so the machine's own files are never touched.
// The unit is checked by systemd-analyze verify; systemd itself is never started.
#include <gtest/gtest.h>

#include "support/accounts.h"
#include "support/testsupport.h"

namespace {

using qvtest::readFile;

// Runs `script` under bash in a new mount namespace whose mounts are private before any
// mount is made; the fresh tmpfs mounts are there and the programs lie in /opt/qv.
qvtest::RunResult runIsolated(const std::string& script) {
    // There is no set -e, so a failing step does not end the script and a test can print the exit
    // status of a refused command. set -u does end it at an unset variable. The mounts must come
    // before the mkdir and the copies, since a tmpfs mounted over /opt later would hide them.
    const std::string prelude =
        "set -u\n"
        "mount -t tmpfs -o mode=0755 tmpfs /etc/systemd/system\n"
        "mount -t tmpfs -o mode=0755 tmpfs /etc/default\n"
        "mount -t tmpfs -o mode=0755 tmpfs /opt\n"
        "mkdir -m 0755 /opt/qv\n"
        "cp " QV_SERVICE_BINARY " /opt/qv/quorvelle-service\n"
        "cp " QV_BINARY " /opt/qv/quorvelle\n"
        "S=/opt/qv/quorvelle-service\n";
    // The exit code is that of the script's last command. The mounts go away with the namespace
    // when bash ends, so nothing is unmounted here, and whatever a test wants to read afterwards
    // must be printed or copied to a directory outside the three mounts.
    return qvtest::runProgram({"/usr/bin/unshare", "--mount", "--propagation", "private",
                               "/bin/bash", "-c", prelude + script},
                              "", 120);
}

class ServiceInstallTest : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so no test calls runIsolated without root.
    void SetUp() override {
        if (!qvtest::isRoot())
            GTEST_SKIP() << "mount namespaces need root";
    }
    // Lies outside the mounted directories, so files the script copies here can still be read
    // after the namespace is gone.
    qvtest::TempDir out;
};

TEST_F(ServiceInstallTest, InstallWritesTheUnitAndTheEnvironmentOnceAndUninstallUndoesIt) {
    const std::string o = out.path();
    // Each $(...; echo rc $?) joins a command's output and its exit status, so one search checks
    // both: "install=Service installed successfully\nrc 0". The unit and environment file are
    // copied out before uninstall removes them.
    const qvtest::RunResult r = runIsolated(
        "echo \"install=$($S install; echo rc $?)\"\n"
        "stat -c '%a %U %n' /etc/default/quorvelle /etc/systemd/system/quorvelle.service\n"
        "cp /etc/systemd/system/quorvelle.service /etc/default/quorvelle " + o + "/\n"
        "systemd-analyze verify /etc/systemd/system/quorvelle.service > " + o + "/verify 2>&1\n"
        "echo verify=$?\n"
        "echo \"again=$($S install; echo rc $?)\"\n"
        "echo \"first=$($S uninstall; echo rc $?)\"\n"
        "test -e /etc/default/quorvelle && echo envleft\n"
        "echo \"second=$($S uninstall; echo rc $?)\"\n");
    const std::string& t = r.out;
    // The last command is an echo, so this shows that the script reached its end, not that each
    // step succeeded.
    EXPECT_EQ(r.exitCode, 0) << t;
    EXPECT_NE(t.find("install=Service installed successfully\nrc 0"), std::string::npos) << t;
    EXPECT_NE(t.find("600 root /etc/default/quorvelle"), std::string::npos) << t;
    EXPECT_NE(t.find("644 root /etc/systemd/system/quorvelle.service"), std::string::npos) << t;
    EXPECT_NE(t.find("verify=0"), std::string::npos) << t;
    // Both output streams of verify went to this file, so a warning that leaves the exit status at
    // 0 still fails the test.
    EXPECT_EQ(readFile(out.file("verify")), "");
    // 17 is EEXIST: a second install refuses to replace the unit. The environment file already
    // being there is not what stops it.
    EXPECT_NE(t.find("again=Failed to write unit file (17)\nrc 1"), std::string::npos) << t;
    EXPECT_NE(t.find("first=Service deleted successfully\nrc 0"), std::string::npos) << t;
    EXPECT_EQ(t.find("envleft"), std::string::npos) << t;
    // 2 is ENOENT, as the first uninstall already removed the unit.
    EXPECT_NE(t.find("second=Failed to remove unit file (2)\nrc 1"), std::string::npos) << t;

    EXPECT_EQ(readFile(out.file("quorvelle")), "QUORVELLE_START_PARAMS=\"\"\n");
    const std::string unit = readFile(out.file("quorvelle.service"));
    // The newline ending each entry makes a longer value fail: "TimeoutStopSec=600" would not
    // match.
    for (const char* line :
         {"Type=notify\n", "NotifyAccess=main\n", "EnvironmentFile=-/etc/default/quorvelle\n",
          "ExecStart=\"/opt/qv/quorvelle-service\" server --api-allow-remote-control\n",
          "KillMode=mixed\n", "TimeoutStopSec=60\n", "Restart=on-failure\n",
          "WantedBy=multi-user.target\n",
          "Description=Provides a persistent Quorvelle server to send and receive files.\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    EXPECT_EQ(unit.find("NoNewPrivileges"), std::string::npos);
}

// /proc/self/exe is read whole however long the path: a cut one would name another program.
TEST_F(ServiceInstallTest, ALongOwnPathIsWrittenWhole) {
    // The directory has 5 + 120 + 1 + 120 + 1 + 120 = 367 characters, and "/quorvelle-service"
    // makes 385. Each component stays below the 255-byte limit for a name.
    const std::string deep = "/opt/" + std::string(120, 'a') + "/" + std::string(120, 'b') + "/" +
                             std::string(120, 'c');
    const qvtest::RunResult r = runIsolated("mkdir -p " + deep + "\n"
                                            "cp $S " + deep + "/\n" +
                                            deep + "/quorvelle-service install\n"
                                            "grep ExecStart= /etc/systemd/system/quorvelle.service\n");
    EXPECT_NE(r.out.find("Service installed successfully\nExecStart=\"" + deep +
                         "/quorvelle-service\" server --api-allow-remote-control\n"),
              std::string::npos)
        << r.out;
}

TEST_F(ServiceInstallTest, AnOperatorsEnvironmentAndTheWantsLinkAreHandled) {
    // The existing environment file must survive both install and uninstall, unlike the untouched
    // default in the first test. ls lists a link even when its target is gone, so a leftover wants
    // link would show.
    const qvtest::RunResult r = runIsolated(
        "printf 'QUORVELLE_START_PARAMS=\"--log-level=3\"\\n' > /etc/default/quorvelle\n"
        "$S install >/dev/null\n"
        "mkdir /etc/systemd/system/multi-user.target.wants\n"
        "ln -s ../quorvelle.service /etc/systemd/system/multi-user.target.wants/quorvelle.service\n"
        "$S uninstall\n"
        "cat /etc/default/quorvelle\n"
        "ls -A /etc/systemd/system/multi-user.target.wants /etc/systemd/system\n");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("QUORVELLE_START_PARAMS=\"--log-level=3\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("quorvelle.service"), std::string::npos) << r.out;
}

TEST_F(ServiceInstallTest, RefusalsExitWithOne) {
    qvtest::TestAccounts accounts({"svc"}, {});
    ASSERT_TRUE(accounts.available());
    const std::string user = accounts.name("svc");
    // The account cannot write to the root-owned 0755 mounts, and error 13 (EACCES) names the
    // environment file because install tries that before the unit. mkdir -m sets 0777 whatever the
    // umask, so the second refusal comes from the directory's mode, although root runs it.
    const qvtest::RunResult r = runIsolated(
        "echo \"user=$(setpriv --reuid=" + user + " --regid=" + user +
        " --clear-groups $S install; echo rc $?)\"\n"
        "ls -A /etc/default /etc/systemd/system\n"
        "mkdir -m 0777 /opt/open && cp $S /opt/open/\n"
        "echo \"open=$(/opt/open/quorvelle-service install; echo rc $?)\"\n"
        "$S Install >/dev/null 2>&1; echo \"capital=rc $?\"\n"
        "ls -A /etc/systemd/system\n");
    const std::string& t = r.out;
    EXPECT_NE(t.find("user=Failed to write environment file (13)\nrc 1"), std::string::npos) << t;
    EXPECT_NE(t.find("open=Cannot install service: /opt/open is writable by group or others\nrc 1"),
              std::string::npos)
        << t;
    // "Install" is not the install command: the run mode starts "quorvelle Install".
    EXPECT_NE(t.find("capital=rc 1"), std::string::npos) << t;
    // Covers both listings, so none of the three attempts left a unit behind.
    EXPECT_EQ(t.find("quorvelle.service"), std::string::npos) << t;
}

} // namespace

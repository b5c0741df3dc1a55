// Test accounts: real Unix accounts made with groupadd/useradd/chpasswd for one test process
// and removed when it ends. Names carry the process id (qvt_<pid>_alice), so test programs
// running in parallel never share an account; accounts left by a process that died are removed
// before new ones are made. Needs root: check available() and skip otherwise.
#pragma once

#include <dirent.h>
#include <cerrno>
#include <cstdlib>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace qvtest {

class TestAccounts {
public:
    // `users` are short names (alice, bob); each gets its own user group, and the password
    // "<short>-pw-1". Every user listed in `sharedMembers` also joins the group "<prefix>shared".
    TestAccounts(const std::vector<std::string>& users, const std::set<std::string>& sharedMembers)
        : mPrefix("qvt_" + std::to_string(getpid()) + "_") {
        if (!isRoot())
            return;
        removeLeftovers();
        mOk = run({"/usr/sbin/groupadd", sharedGroup()});
        if (mOk)
            mGroups.push_back(sharedGroup());
        for (const std::string& u : users) {
            if (!mOk)
                break;
            std::vector<std::string> argv = {"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin"};
            if (sharedMembers.count(u)) {
                argv.push_back("-G");
                argv.push_back(sharedGroup());
            }
            argv.push_back(name(u));
            mOk = run(argv);
            if (mOk)
                mUsers.push_back(name(u));
            mOk = mOk && setPassword(u, password(u));
        }
    }
    ~TestAccounts() {
        for (const std::string& u : mUsers)
            run({"/usr/sbin/userdel", u});
        for (const std::string& g : mGroups)
            run({"/usr/sbin/groupdel", g});
    }
    TestAccounts(const TestAccounts&) = delete;
    TestAccounts& operator=(const TestAccounts&) = delete;

    bool available() const { return mOk; }
    std::string name(const std::string& shortName) const { return mPrefix + shortName; }
    std::string sharedGroup() const { return mPrefix + "shared"; }
    static std::string password(const std::string& shortName) { return shortName + "-pw-1"; }

    bool setPassword(const std::string& shortName, const std::string& pw) {
        return run({"/usr/sbin/chpasswd"}, name(shortName) + ":" + pw + "\n");
    }
    // A second account name for the uid of `ofShort` (useradd -o -u).
    bool addAlias(const std::string& shortName, const std::string& ofShort) {
        RunResult id = runProgram({"/usr/bin/id", "-u", name(ofShort)});
        if (id.exitCode != 0)
            return false;
        std::string uid = id.out.substr(0, id.out.find_first_of("\r\n"));
        if (!run({"/usr/sbin/useradd", "-M", "-N", "-o", "-u", uid, "-s", "/usr/sbin/nologin",
                  name(shortName)}))
            return false;
        mUsers.insert(mUsers.begin(), name(shortName));  // removed before the account it aliases
        return true;
    }
    // usermod -e 1: the account expired on 1970-01-02.
    bool disable(const std::string& shortName) {
        return run({"/usr/sbin/usermod", "-e", "1", name(shortName)});
    }

    // Runs an account tool, retrying while another process holds the account files' lock.
    static bool run(const std::vector<std::string>& argv, const std::string& input = "") {
        for (int attempt = 0; attempt < 100; ++attempt) {
            RunResult r = runProgram(argv, input, 60);
            if (r.exitCode == 0)
                return true;
            // Exit codes 1 (useradd, groupadd: cannot update) and 10 (groupdel, userdel: cannot
            // update the group file) mean a lock held by a parallel run; others are final.
            if (r.out.find("lock") == std::string::npos && r.out.find("try again") == std::string::npos)
                return false;
            usleep(100 * 1000);
        }
        return false;
    }

private:
    // Accounts and groups qvt_<pid>_* of processes that no longer run.
    void removeLeftovers() {
        auto stale = [](const std::string& file) {
            std::vector<std::string> names;
            std::ifstream in(file);
            std::string line;
            while (std::getline(in, line)) {
                std::string n = line.substr(0, line.find(':'));
                if (n.rfind("qvt_", 0) != 0)
                    continue;
                size_t end = n.find('_', 4);
                if (end == std::string::npos)
                    continue;
                int pid = atoi(n.substr(4, end - 4).c_str());
                if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH)
                    names.push_back(n);
            }
            return names;
        };
        for (const std::string& u : stale("/etc/passwd"))
            run({"/usr/sbin/userdel", u});
        for (const std::string& g : stale("/etc/group"))
            run({"/usr/sbin/groupdel", g});
        // Our own pid's names, from an earlier process that had the same id.
        for (const std::string& u : {name("alias"), name("alice"), name("bob"), name("carol")})
            if (getpwnamExists(u))
                run({"/usr/sbin/userdel", u});
        if (getgrnamExists(sharedGroup()))
            run({"/usr/sbin/groupdel", sharedGroup()});
    }
    static bool getpwnamExists(const std::string& n) {
        return runProgram({"/usr/bin/getent", "passwd", n}).exitCode == 0;
    }
    static bool getgrnamExists(const std::string& n) {
        return runProgram({"/usr/bin/getent", "group", n}).exitCode == 0;
    }

    std::string mPrefix;
    bool mOk = false;
    std::vector<std::string> mUsers;
    std::vector<std::string> mGroups;
};

} // namespace qvtest

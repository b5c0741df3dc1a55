// The server's own account, its superusers and supergroups, and the wrangler registry.
//
// All of it is process-wide. The server account state and the superuser and supergroup sets
// are written once at start-up on the main thread (User::initialize), before any user exists,
// and read without a lock afterwards. The wrangler maps change at run time; only Wranglers'
// own functions touch them, each under the registry's lock.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "arch/thread.h"
#include "arch/winsid.h"
#include "server/framework/response.h"

namespace vq {

// The standings of the server process and the accounts that pass the superuser test.
class Superusers {
public:
    // Learns whether the server runs elevated (effective uid 0), its account name and SID, and
    // makes that account a superuser and a wrangler that cannot be removed.
    static void initializeServerAccount();
    // Registers the "superuser" option's accounts; a name that is no user account is logged
    // at WARNING ("Superuser %s is not valid.") and skipped.
    static void registerSuperusers(const std::vector<std::string>& names);
    // Registers the "supergroup" option's groups (a group name or a group SID text); others
    // are logged at WARNING ("Supergroup %s is not valid.") and skipped.
    static void registerSupergroups(const std::vector<std::string>& names);

    static const std::string& processAccountName();
    static const w4::WinSID& processAccountSid();
    static bool serverElevated();
    static const std::set<w4::WinSID>& superusers();
    static const std::set<w4::WinSID>& supergroups();

    // A group by name, else a SID text that names a group.
    [[nodiscard]] static bool lookupGroup(const std::string& nameOrSid, w4::WinSID* out);

    // Tests only: forgets every registration and the server account state.
    static void resetForTest();
};

// One registered wrangler SID: every name it was registered under, in byte order, and whether
// it came from the server account, a superuser or a supergroup (then it cannot be removed and
// is not saved in the server state).
struct WranglerEntry {
    std::set<std::string> names;
    bool superuser = false;
};

// The wrangler registry, callable from any thread: every function takes the registry's lock
// itself (after any account lookup), and readers (the "getWranglers" listing, the state saving)
// work on a snapshot.
class Wranglers {
public:
    using Map = std::map<w4::WinSID, WranglerEntry>;
    struct Lists {
        Map users;
        Map groups;
    };

    static Response addUser(const std::string& name);
    static Response addGroup(const std::string& nameOrSid);
    static Response removeUser(const w4::WinSID& sid);
    static Response removeGroup(const w4::WinSID& sid);

    // The SID is a wrangler account, or one of `groups` is a wrangler group.
    static bool isEligible(const w4::WinSID& sid, const std::set<w4::WinSID>& groups);

    // Both maps, copied together.
    static Lists snapshot();

private:
    // Registers the superuser entries at start-up and forgets everything in resetForTest.
    friend class Superusers;

    static w4::Mutex lock;
    static Map users;
    static Map groups;
};

} // namespace vq

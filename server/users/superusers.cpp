/*
 * Keeps two process-wide sets of superuser and supergroup SIDs beside the registry of wrangler
 * users and groups. Start-up fills the sets without a lock and mirrors each new SID into the
 * registry as a protected entry. Run-time additions and removals touch only the registry maps,
 * under one mutex, and never the sets. Names are resolved to SIDs before that mutex is taken, and
 * the maps are keyed by SID, so several names for one account share an entry.
 */
#include "server/users/superusers.h"

#include <unistd.h>

#include "arch/log.h"

namespace vq {

namespace {

std::string sProcessAccountName;
w4::WinSID sProcessAccountSid;
bool sServerElevated = false;
std::set<w4::WinSID> sSuperusers;
std::set<w4::WinSID> sSupergroups;

// Inserts a superuser entry unless the SID has one; an existing entry is left as it is.
void registerSuperuserEntry(Wranglers::Map& map, const w4::WinSID& sid, const std::string& name) {
    // An ordinary entry already present would keep its false superuser flag and stay removable, so
    // start-up registration has to come before run-time additions of the same SID.
    if (map.count(sid))
        return;
    WranglerEntry entry;
    entry.names.insert(name);
    entry.superuser = true;
    map.emplace(sid, std::move(entry));
}

// The caller holds the registry lock. Adding a SID again only adds the name: a superuser entry
// keeps its flag and so stays protected.
Response addEntry(Wranglers::Map& map, const w4::WinSID& sid, const std::string& name) {
    auto it = map.find(sid);
    if (it != map.end()) {
        it->second.names.insert(name);
    } else {
        WranglerEntry entry;
        entry.names.insert(name);
        map.emplace(sid, std::move(entry));
    }
    return Response();
}

// The caller holds the registry lock and supplies both refusal texts, so users and groups share
// the same checks. Erasing drops the entry with all its names.
Response removeEntry(Wranglers::Map& map, const w4::WinSID& sid, const char* missing,
                     const char* protectedEntry) {
    // An empty SID orders equal to every other one, so it must never reach find().
    auto it = sid.empty() ? map.end() : map.find(sid);
    if (it == map.end())
        return Response(missing, ErrorType_OperationFailed);
    if (it->second.superuser)
        return Response(protectedEntry, ErrorType_OperationFailed);
    map.erase(it);
    return Response();
}

} // namespace

w4::Mutex Wranglers::lock;
Wranglers::Map Wranglers::users;
Wranglers::Map Wranglers::groups;

void Superusers::initializeServerAccount() {
    sServerElevated = geteuid() == 0;
    sProcessAccountName = w4::currentUserName();
    w4::WinSID sid;
    (void)sid.fromCurrentUser();  // the effective uid always gives a SID
    sProcessAccountSid = sid;
    sSuperusers.insert(sProcessAccountSid);
    // Only the maps need the lock here; the account state and the sets above are written before
    // other threads read them.
    w4::MutexLock guard(Wranglers::lock);
    registerSuperuserEntry(Wranglers::users, sProcessAccountSid, sProcessAccountName);
}

void Superusers::registerSuperusers(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        w4::WinSID sid;
        if (!w4::WinSID::fromUserName(name, &sid)) {
            QV_LOG_WARNING("Superuser %s is not valid.", name.c_str());
            continue;
        }
        // A SID already in the set is skipped, so the first name wins: if two listed names resolve
        // to one SID, only the first is recorded. The server's own account is skipped the same way
        // once it has been initialized.
        if (!sSuperusers.insert(sid).second)
            continue;
        w4::MutexLock guard(Wranglers::lock);
        registerSuperuserEntry(Wranglers::users, sid, name);
    }
}

void Superusers::registerSupergroups(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        w4::WinSID sid;
        if (!lookupGroup(name, &sid)) {
            QV_LOG_WARNING("Supergroup %s is not valid.", name.c_str());
            continue;
        }
        if (!sSupergroups.insert(sid).second)
            continue;
        w4::MutexLock guard(Wranglers::lock);
        registerSuperuserEntry(Wranglers::groups, sid, name);
    }
}

// A group name takes precedence over SID text. SID text must also denote a group, so a user's SID
// is refused, and in that case the output is left unwritten by the SID branch.
bool Superusers::lookupGroup(const std::string& nameOrSid, w4::WinSID* out) {
    if (w4::WinSID::fromGroupName(nameOrSid, out))
        return true;
    w4::WinSID sid;
    if (!sid.fromString(nameOrSid) || !sid.isGroup())
        return false;
    *out = sid;
    return true;
}

const std::string& Superusers::processAccountName() { return sProcessAccountName; }
const w4::WinSID& Superusers::processAccountSid() { return sProcessAccountSid; }
bool Superusers::serverElevated() { return sServerElevated; }
const std::set<w4::WinSID>& Superusers::superusers() { return sSuperusers; }
const std::set<w4::WinSID>& Superusers::supergroups() { return sSupergroups; }

void Superusers::resetForTest() {
    sProcessAccountName.clear();
    sProcessAccountSid = w4::WinSID();
    sServerElevated = false;
    sSuperusers.clear();
    sSupergroups.clear();
    w4::MutexLock guard(Wranglers::lock);
    Wranglers::users.clear();
    Wranglers::groups.clear();
}

Response Wranglers::addUser(const std::string& name) {
    // The account lookup may be slow (NSS); it runs before the lock is taken.
    w4::WinSID sid;
    if (!w4::WinSID::fromUserName(name, &sid))
        return Response("No such user", ErrorType_OperationFailed);
    w4::MutexLock guard(lock);
    return addEntry(users, sid, name);
}

Response Wranglers::addGroup(const std::string& nameOrSid) {
    w4::WinSID sid;
    if (!Superusers::lookupGroup(nameOrSid, &sid))
        return Response("No such group", ErrorType_OperationFailed);
    w4::MutexLock guard(lock);
    // The text is stored as given, so a group added once by name and once by SID text has one
    // entry with two names.
    return addEntry(groups, sid, nameOrSid);
}

Response Wranglers::removeUser(const w4::WinSID& sid) {
    w4::MutexLock guard(lock);
    return removeEntry(users, sid, "User is not a wrangler",
                       "Cannot remove wrangler permissions from a superuser.");
}

Response Wranglers::removeGroup(const w4::WinSID& sid) {
    w4::MutexLock guard(lock);
    return removeEntry(groups, sid, "Group is not a wrangler",
                       "Cannot remove wrangler permissions from a superuser group.");
}

Wranglers::Lists Wranglers::snapshot() {
    w4::MutexLock guard(lock);
    // Both maps are copied under one guard, so no change can fall between them.
    return Lists{users, groups};
}

bool Wranglers::isEligible(const w4::WinSID& sid, const std::set<w4::WinSID>& memberOf) {
    w4::MutexLock guard(lock);
    // An empty SID compares equal to any key, so without this test it would match whenever the map
    // has an entry.
    if (!sid.empty() && users.count(sid))
        return true;
    for (const auto& entry : groups)
        if (memberOf.count(entry.first))
            return true;
    return false;
}

} // namespace vq

/*
 * Logs accounts on and switches the calling thread to their file-system identity. A factory builds
 * a user from a name, SID, flags and root; authenticate() runs the logon, which settles the SID,
 * gets a token from the cache, PAM, the SID or the process, resolves the roots and sets the
 * permission bits. Only after that can impersonate() use the token. One thread-local name records
 * whom a thread acts as, and the logon and both impersonation calls consult it. initialize() must
 * run before all this, since it sets up the server account and the thread hooks.
 */
#include "server/users/user.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <iterator>

#include "arch/clock.h"
#include "arch/crypto.h"
#include "arch/log.h"
#include "arch/relativepath.h"
#include "arch/thread.h"
#include "server/framework/requestprocessor.h"
#include "server/users/impersonation.h"
#include "server/users/networkshare.h"
#include "server/users/pamlogon.h"
#include "server/users/superusers.h"

namespace vq {

// The byte 0xFF does not occur in UTF-8 text, so the marker stays distinct from a UTF-8 account
// name and from the empty string.
const char* const IMPERSONATION_MARKER = "\xFF";

namespace {

// Three states: the marker means this thread may not impersonate, empty means it may and currently
// acts as the process, anything else is the name of the user it acts as.
thread_local std::string sImpersonatedUserName(IMPERSONATION_MARKER);

bool isMarker(const std::string& name) { return name == IMPERSONATION_MARKER; }

// Groups are compared as sets because order and repeats carry no meaning: {4, 27, 4} equals {27,
// 4}.
bool sameIdentity(const w4::UnixIdentity& a, const w4::UnixIdentity& b) {
    if (a.uid != b.uid || a.gid != b.gid)
        return false;
    std::set<gid_t> x(a.groups.begin(), a.groups.end());
    std::set<gid_t> y(b.groups.begin(), b.groups.end());
    return x == y;
}

} // namespace

// ---- thread impersonation record ----

// A thread starts with the identity of the thread that created it; every thread must start as
// the process itself, or it would do its first work with somebody else's rights.
static void returnThreadToProcessIdentity() {
    // The revert runs only when the identity differs or cannot be read. A failed revert ends the
    // process, because the thread would otherwise work with inherited rights.
    if (Superusers::serverElevated()) {
        w4::UnixIdentity now;
        if (!Impersonation::currentThreadIdentity(&now) ||
            !sameIdentity(now, Impersonation::processIdentity()))
            QV_CHECK_FATAL_MSG(Impersonation::revertToSelf(), "%s",
                               "Cannot give a worker thread the process identity");
    }
}

void resetThreadImpersonationName() {
    // The identity is settled before the name is cleared, so an empty name holds only for a thread
    // that already acts as the process.
    returnThreadToProcessIdentity();
    sImpersonatedUserName.clear();
}

bool revertThreadImpersonation() {
    // On failure the name must stay, since the thread may still carry that user's identity and the
    // record has to say so.
    if (!Impersonation::revertToSelf())
        return false;
    sImpersonatedUserName.clear();
    return true;
}

const std::string& threadImpersonatedUserName() { return sImpersonatedUserName; }

bool isProcessAccountSid(const w4::WinSID& sid) {
    const w4::WinSID& self = Superusers::processAccountSid();
    // Both emptiness tests are needed because an empty SID compares equal to others; without them
    // an unknown account could pass for the server's.
    return !sid.empty() && !self.empty() && sid == self;
}

// ---- logon cache ----

namespace {

constexpr size_t DIGEST_SIZE = 32;

// One remembered logon. It cannot be copied, so the digest stays in one place and the destructor
// wipes it.
struct CacheEntry {
    u8 digest[DIGEST_SIZE] = {};
    w4::WinSID sid;
    TokenHandle token;
    SandboxRoots roots;
    // Monotonic microseconds at the time of storing, so changes of the wall clock neither extend
    // nor shorten an entry's life.
    double time = 0;

    CacheEntry() = default;
    CacheEntry(const CacheEntry&) = delete;
    CacheEntry& operator=(const CacheEntry&) = delete;
    ~CacheEntry() { secureWipe(digest, sizeof digest); }
};

struct CacheState {
    // Guards the map. The key needs no lock because it does not change after construction.
    w4::Mutex lock;
    std::map<std::string, std::unique_ptr<CacheEntry>> entries;
    u8 key[DIGEST_SIZE];

    CacheState() {
        // A key of this run only: digests never leave the process and never match another's.
        QV_CHECK_FATAL_MSG(systemRandomBytes(key, sizeof key), "%s",
                           "getrandom failed for the logon cache key");
    }
    ~CacheState() { secureWipe(key, sizeof key); }
};

CacheState& cacheState() {
    // The static is initialised once even when several threads arrive together, and the key is
    // drawn at that moment.
    static CacheState* state = new CacheState();  // never destroyed: used until exit
    return *state;
}

// False means the digest could not be computed and must not be compared or stored; lookup() then
// reports a miss and store() keeps nothing.
[[nodiscard]] bool passwordDigest(const std::string& password, u8 out[DIGEST_SIZE]) {
    CacheState& state = cacheState();
    return hmacSha256(out, state.key, sizeof state.key, {{password.data(), password.size()}});
}

double nowMicros() { return double(w4::monotonicMicros()); }

} // namespace

bool LogonCache::lookup(const std::string& name, const w4::WinSID& sid, const std::string& password,
                        TokenHandle* token, SandboxRoots* roots) {
    u8 digest[DIGEST_SIZE];
    // Hashing happens before the lock is taken, so other logons do not wait for it.
    if (!passwordDigest(password, digest)) {
        secureWipe(digest, sizeof digest);
        return false;
    }
    bool hit = false;
    {
        CacheState& state = cacheState();
        w4::MutexLock guard(state.lock);
        auto it = state.entries.find(name);
        if (it != state.entries.end()) {
            CacheEntry& entry = *it->second;
            // The difference is in microseconds and is scaled to seconds: 601,000,000 gives 601,
            // which is over 600, so the entry is erased; 599,000,000 gives 599 and it stays
            // usable. Expired entries go only when their name is looked up, replaced or
            // invalidated.
            if ((nowMicros() - entry.time) * 0.000001 > VALIDITY_SECONDS) {
                state.entries.erase(it);
            } else if (!sid.empty() && !entry.sid.empty() && sid == entry.sid &&
                       constantTimeEqual(digest, entry.digest, DIGEST_SIZE)) {
                *token = entry.token;
                *roots = entry.roots;
                // The outputs are written only on a hit. A wrong password or a changed SID is a
                // plain miss and leaves the entry in place for the right password.
                hit = true;
            }
        }
    }
    secureWipe(digest, sizeof digest);
    return hit;
}

void LogonCache::store(const std::string& name, const w4::WinSID& sid, const std::string& password,
                       const TokenHandle& token, const SandboxRoots& roots) {
    auto entry = std::make_unique<CacheEntry>();
    if (!passwordDigest(password, entry->digest))
        return;
    entry->sid = sid;
    entry->token = token;
    entry->roots = roots;
    entry->time = nowMicros();
    CacheState& state = cacheState();
    // Locals are destroyed in reverse order, so declaring this before the guard makes the old
    // entry's wipe and release happen after the unlock.
    std::unique_ptr<CacheEntry> replaced;  // destroyed outside the lock
    w4::MutexLock guard(state.lock);
    // For a new name the slot is created holding null, and the moves below work the same for both
    // cases.
    auto& slot = state.entries[name];
    replaced = std::move(slot);
    slot = std::move(entry);
}

void LogonCache::invalidate(const std::string& name) {
    // Mappings are kept under the account's NSS name, entries under the name as it was given
    // ("DOM\bob", "bob@realm"): every entry of that account goes.
    w4::WinSID account;
    if (!name.empty())
        (void)w4::WinSID::fromUserName(name, &account);  // unknown: only the entry of that name
    CacheState& state = cacheState();
    // Taken after the account lookup above, which may be slow and must not hold up other logons.
    w4::MutexLock guard(state.lock);
    if (name.empty()) {
        state.entries.clear();
        return;
    }
    for (auto it = state.entries.begin(); it != state.entries.end();) {
        // For example, "bob" also drops "DOM\bob" when both entries hold the same SID. The
        // emptiness test keeps an unknown name from matching entries through an empty SID.
        const bool same = it->first == name || (!account.empty() && it->second->sid == account);
        it = same ? state.entries.erase(it) : std::next(it);
    }
}

// ---- factories and construction ----

User::Ptr User::makeNamedUser(const std::string& name) {
    // Without the trusted flag, logon() insists on a non-empty password and finds the SID itself.
    return Ptr(new User(name, 0, w4::WinSID(), RootPath(), SharedTokenSessionId(),
                        Permission_Default));
}

User::Ptr User::makeTrustedUser(const std::string& name, const w4::WinSID& sid) {
    return Ptr(new User(name, UserFlag_Trusted, sid, RootPath(), SharedTokenSessionId(),
                        Permission_Default));
}

User::Ptr User::makeTokenUser(const std::string& ownerName, const w4::WinSID& ownerSid,
                              const SharedTokenSessionId& session, const RootPath& tokenPath,
                              i64 tokenPermissions) {
    return Ptr(new User(ownerName, UserFlag_Trusted | UserFlag_Token, ownerSid, tokenPath, session,
                        tokenPermissions));
}

User::Ptr User::makeAnonymousUser() {
    // Carries the process account's own name and SID, which is why logon() refuses it on an
    // elevated server.
    return Ptr(new User(Superusers::processAccountName(), UserFlag_Trusted | UserFlag_Anonymous,
                        Superusers::processAccountSid(), RootPath(), SharedTokenSessionId(),
                        Permission_Default));
}

User::Ptr User::makeProcessUser(const RootPath& root) {
    return Ptr(new User(Superusers::processAccountName(), UserFlag_Trusted,
                        Superusers::processAccountSid(), root, SharedTokenSessionId(),
                        Permission_Default));
}

User::User(const std::string& name, u32 flags, const w4::WinSID& sid, const RootPath& root,
           const SharedTokenSessionId& session, i64 permissions)
    : mName(name), mSession(session), mFlags(flags),
      mPermissions(permissions & Permission_CreationMask), mSid(sid) {
    // Users without a token get at most one root, under the empty name; root.sandboxed is ignored
    // for them.
    if (!(flags & UserFlag_Token)) {
        if (!root.path.empty())
            mRoots.emplace(std::string(), SandboxRoot(PathSpecification::file(root.path)));
        return;
    }
    placeTokenPath(root);
}

// Builds a token's root at construction, without touching the target directory; whether it still
// lies inside the owner's root is checked at logon.
void User::placeTokenPath(const RootPath& tokenPath) {
    if (tokenPath.path.empty())
        return;  // the logon gives the owner's mapped roots
    if (!tokenPath.sandboxed) {
        mRoots.emplace(std::string(), SandboxRoot(PathSpecification::file(tokenPath.path)));
        return;
    }
    // "<owner's root>:<path inside it>", placed in the owner's mapping as NSS names the owner.
    std::string rootName, rest;
    splitSandboxPath(tokenPath.path, rootName, rest);
    std::string owner;
    SandboxMapping mapping;
    // The name comes from the SID because mAccountName is not set until the logon.
    if (mSid.accountName(&owner) && SandboxMappings::lookup(owner, &mapping)) {
        auto found = mapping.roots.find(rootName);
        boost::filesystem::path joined;
        // With a root "docs" at /srv/docs, "docs:a/b" becomes /srv/docs/a/b. An unknown root name
        // or a path that cannot be appended falls through to no access.
        if (found != mapping.roots.end() &&
            vq::appendRelativePath(boost::filesystem::path(found->second.path),
                                   boost::filesystem::path(rest), &joined)) {
            // Starting from a copy of the owner's root keeps its other settings; only the path
            // changes.
            PathSpecification spec = found->second;
            spec.path = joined.generic_string();
            mRoots.emplace(std::string(), SandboxRoot(spec));
            mTokenInOwnerRoot = true;
            mOwnerRootName = rootName;
            mOwnerRootSpec = found->second;
            return;
        }
    }
    giveNoAccess();
}

// The roots must not be left empty, because an empty map means "not sandboxed". One unreachable
// root keeps the user confined, and clearing mTokenInOwnerRoot makes later resolution treat it as
// an ordinary root.
void User::giveNoAccess() {
    setPermissions(0);
    mRoots.clear();
    mRoots.emplace(std::string(), SandboxRoot(PathSpecification::file(NO_SUCH_SANDBOX)));
    mTokenInOwnerRoot = false;
}

User::~User() = default;

// ---- start-up ----

void User::initialize(const std::string& sandboxDir, const std::vector<std::string>& superuserNames,
                      const std::vector<std::string>& supergroupNames) {
    Impersonation::processIdentity();
    Superusers::initializeServerAccount();
    Superusers::registerSuperusers(superuserNames);
    Superusers::registerSupergroups(supergroupNames);
    SandboxMappings::setDefault(sandboxDir);
    // Request processors get the full reset, which lets them impersonate. The thread-start hook
    // below restores only the identity, so other threads keep the marker and stay unable to.
    RequestProcessor::setImpersonationResetHook(&resetThreadImpersonationName);
    w4::setThreadStartHook(&returnThreadToProcessIdentity);
}

bool User::isServerElevated() { return Superusers::serverElevated(); }

// ---- authentication ----

w4::AuditUser User::auditUser() const {
    w4::AuditUser actor;
    actor.present = true;
    actor.isToken = isTokenUser();
    if (actor.isToken)
        actor.tokenId = w4::tokenIdentifier(mSession.token);
    actor.name = mName;
    actor.sid = mSid.toString();
    return actor;
}

// The actor is built after the logon, so even a failure record carries the SID if the logon got
// far enough to find it.
bool User::authenticate(const std::string& password) {
    bool ok = logon(password);
    if (ok)
        w4::auditAuthentication(auditUser());
    else
        w4::auditFailure(isTokenUser() ? "auth token" : "auth", auditUser());
    return ok;
}

// Runs the numbered steps in order and stops at the first refusal. A thread still holding the
// marker may log a user on; one acting as another user may not. Nothing after logonWindowsUser()
// returns false, so a set authed flag implies a successful logon.
bool User::logon(const std::string& password) {
    // 1. Never as somebody else, never twice, never without a name.
    if (!sImpersonatedUserName.empty() && !isMarker(sImpersonatedUserName))
        return false;
    if (isAuthed() || mName.empty())
        return false;

    // 2. Who the account is.
    const bool passwordLogon = !isTrusted() || !password.empty();
    // A named user always takes this branch. A trusted user takes it only when a password was
    // given; with an empty one its recorded SID is checked instead.
    if (passwordLogon) {
        // An empty password never reaches PAM: common-auth accepts one for an account that
        // has none (nullok).
        if (password.empty())
            return false;
        w4::WinSID found;
        if (!w4::WinSID::fromUserName(mName, &found))
            return false;
        // Replaces any SID given at construction with the one the name has now.
        mSid = found;
    } else if (!(isProcessAccountSid(mSid) && mName == Superusers::processAccountName())) {
        // The name must still lead to the recorded SID. If an account was deleted and made again
        // under another uid, users restored with the old SID are refused.
        w4::WinSID found;
        if (!w4::WinSID::fromUserName(mName, &found) || found.empty() || mSid.empty() ||
            found != mSid)
            return false;
    }
    // The given name may be "DOM\bob" while NSS calls the account something else; the sandbox
    // mapping needs the NSS form.
    if (!mSid.accountName(&mAccountName))
        return false;

    // 3. A server that is not elevated cannot act for anybody but itself.
    if (!isServerElevated()) {
        if (!isProcessAccountSid(mSid))
            return false;
    } else if (isAnonymous()) {
        // An anonymous user acts as the process account, which on an elevated server would mean
        // root rights without credentials.
        return false;
    }

    // 4. A recent logon with the same password.
    bool cached = false;
    // A hit replaces PAM, token creation and root resolution, since only logons whose roots all
    // resolved were stored.
    if (passwordLogon) {
        TokenHandle token;
        SandboxRoots roots;
        if (LogonCache::lookup(mName, mSid, password, &token, &roots)) {
            mRoots = std::move(roots);
            mToken = std::move(token);
            mAuthed.store(true, std::memory_order_release);
            mGroups.clear();
            (void)w4::getTokenGroups(*mToken, &mGroups);  // cannot fail for a made token
            cached = true;
        }
    }

    if (!cached) {
        // 5. The roots of the sandbox mapping.
        if (mRoots.empty() && !loadSandboxRoots())
            return false;
        // 6. The account's identity.
        if (!logonWindowsUser(password, passwordLogon))
            return false;
        // 7. Roots, retried as the user when the server could not look.
        bool allResolved = true;
        // Noted here and acted on after the loop, because giveNoAccess() clears the map being
        // walked.
        bool outside = false;
        std::string outsideText;
        for (auto& [rootName, root] : mRoots) {
            int result = resolveRoot(rootName, root);
            if (result == PathResolution::Root_Error && isServerElevated()) {
                // The server's identity can be denied where the user's is not, for instance on a
                // network mount. The switch lasts only for this block.
                ScopedIdentity asUser(mToken.get());
                if (asUser.ok())
                    result = resolveRoot(rootName, root);
            }
            if (result == PathResolution::Root_Outside) {
                outside = true;
                outsideText = root.errorText;
            }
            // A root that fails does not fail the logon; the user just cannot use that root.
            if (result != PathResolution::Root_Resolved) {
                root.cache.clear();
                // Keeps this logon out of the cache, so the next one tries the root again instead
                // of repeating the failure for ten minutes.
                allResolved = false;
            }
        }
        // A token's path that now leads out of its owner's root gives no access at all.
        if (outside) {
            // outsideText was copied in the loop because this call destroys the root that held it.
            giveNoAccess();
            mRoots.begin()->second.errorText = outsideText;  // what every path in it reports
        }
        // Logons without a password are never stored, since there would be nothing to compare
        // later.
        if (allResolved && !password.empty())
            LogonCache::store(mName, mSid, password, mToken, mRoots);
        mGroups.clear();
        (void)w4::getTokenGroups(*mToken, &mGroups);  // as above
    }

    // 8. Wrangler eligibility, settled at every logon.
    bool eligible = isProcessAccountSid(mSid) || Wranglers::isEligible(mSid, mGroups);
    // Ineligibility takes the bit from everyone, but eligibility grants it only to non-token
    // users. A token keeps the word it was made with, and one reduced to zero by giveNoAccess()
    // stays at zero.
    if (!eligible)
        mPermissions.fetch_and(~Permission_WranglerEligible, std::memory_order_acq_rel);
    else if (!isTokenUser())
        mPermissions.fetch_or(Permission_WranglerEligible, std::memory_order_acq_rel);
    return true;
}

// Gets the token one of three ways: PAM followed by the SID's identity, the process's own token,
// or a token made from the trusted SID. Members are set only at the end, so a failure leaves the
// user not authed.
bool User::logonWindowsUser(const std::string& password, bool passwordLogon) {
    TokenHandle token;
    if (passwordLogon) {
        std::string pamUser;
        w4::WinSID pamSid;
        // The account PAM accepted must be the one looked up: a module may map names.
        if (!PamLogon::authenticate(mName, password, &pamUser) ||
            !w4::WinSID::fromUserName(pamUser, &pamSid) || pamSid != mSid ||
            !S4ULogon::identityForSid(mSid, &token))
            return false;
    } else if (isProcessAccountSid(mSid)) {
        token = S4ULogon::processToken();
    } else if (!S4ULogon::tokenForSid(mSid, &token)) {
        return false;
    }
    // Applies to all three ways: the token's uid must map back to the SID that was checked, or the
    // user would act as a different account.
    if (!token || w4::WinSID::forUid(token->uid) != mSid)
        return false;

    const bool hasRoots = !mRoots.empty();
    // Shares are connected first as the server and then, below, as the user. The first pass is
    // skipped for the process account, as the second would run under the same identity.
    if (hasRoots && !isProcessAccountSid(mSid))
        connectNetworkShares(Superusers::processAccountName());
    {
        // Held by pointer because the switch happens only on an elevated server; leaving the block
        // ends it.
        std::unique_ptr<ScopedIdentity> asUser;
        if (isServerElevated()) {
            asUser = std::make_unique<ScopedIdentity>(token.get());
            // A failed switch refuses the logon even without roots, so an identity that cannot be
            // assumed is found out here.
            if (!asUser->ok())
                return false;
        }
        if (hasRoots)
            connectNetworkShares(mName);
    }
    mToken = std::move(token);
    // Stored after the token with release order, so a thread that reads true through isAuthed()
    // also sees the token.
    mAuthed.store(true, std::memory_order_release);
    return true;
}

// ---- standings ----

bool User::isSuperuser() {
    // A negative word has its top bit set. This comes before the authed and token tests, so it
    // holds for those users too.
    if (getPermissions() < 0)
        return true;
    if (!isAuthed() || isTokenUser() || mSid.empty())
        return false;
    if (isProcessAccountSid(mSid) || Superusers::superusers().count(mSid) ||
        isMemberOfAny(Superusers::supergroups())) {
        // The test has a side effect: passing it adds both bits to the word, where hasPermission()
        // can see them.
        addPermissions(Permission_Superuser | Permission_Wrangler);
        return true;
    }
    return false;
}

bool User::isMemberOfAny(const std::set<w4::WinSID>& sids) const {
    for (const w4::WinSID& sid : sids) {
        // An empty SID orders equal to every other one; it names no group.
        if (!sid.empty() && mGroups.count(sid))
            return true;
    }
    return false;
}

// ---- impersonation ----

bool User::impersonate() {
    if (!isServerElevated())
        return true;
    if (!isAuthed() || !mToken)
        return false;
    // Repeated calls for the same user cost no identity switch. The comparison is by given name,
    // not by SID.
    if (sImpersonatedUserName == mName)
        return true;
    if (isMarker(sImpersonatedUserName))
        return false;
    // A failed revert (logged) leaves the previous user's identity and name in place; the
    // switch below starts from there and puts that identity back when it fails too.
    if (!sImpersonatedUserName.empty())
        (void)revertThreadImpersonation();
    // If this fails after a successful revert, the name is already empty and matches the process
    // identity the thread has.
    if (!Impersonation::impersonate(*mToken))
        return false;
    // Recorded only once the switch has worked, so the name does not run ahead of the real
    // identity.
    sImpersonatedUserName = mName;
    return true;
}

bool User::revertImpersonation() {
    if (!isServerElevated())
        return true;
    // A thread with the marker never impersonated through this class, so asking it to revert is
    // reported as a failure.
    if (isMarker(sImpersonatedUserName))
        return false;
    if (sImpersonatedUserName.empty())
        return true;
    return revertThreadImpersonation();
}

// ---- sandbox roots and paths ----

bool User::loadSandboxRoots() {
    mRoots.clear();
    SandboxMapping mapping;
    std::string error;
    // Needs mAccountName, so it can run only after the logon has set it. On failure the roots stay
    // empty, which reads as "not sandboxed"; the caller must therefore stop.
    if (!SandboxMappings::lookup(mAccountName, &mapping, &error)) {
        QV_LOG_WARNING("Logon of %s refused: %s", mName.c_str(), error.c_str());
        return false;
    }
    // Roots are only entered here; logon() resolves them later, once the account's token exists.
    for (const auto& [rootName, spec] : mapping.roots)
        mRoots.emplace(rootName, SandboxRoot(spec));
    return true;
}

int User::resolveRoot(const std::string& rootName, SandboxRoot& root) {
    // A token's root placed in its owner's root must also pass that root's containment rule. Such
    // a root has the empty name, and resolveSandboxRoot() alone does not apply the rule.
    if (mTokenInOwnerRoot && rootName.empty())
        return PathResolution::resolveTokenRoot(mOwnerRootName, mOwnerRootSpec, root);
    return resolveSandboxRoot(rootName, root);
}

int User::resolveSandboxRoot(const std::string& rootName, SandboxRoot& root) {
    return PathResolution::resolveRoot(rootName, root);
}

bool User::resolvePath(ResolvedPath& path, std::string* error, CanonicalPathCache* cache,
                       bool allowMissing, bool resolveFinalLink) const {
    // Reads mRoots without a lock, which holds because the roots are not written again once the
    // user is handed on.
    return PathResolution::resolvePath(mRoots, path, error, cache, allowMissing, resolveFinalLink);
}

SandboxRoot* User::findSandboxRoot(const std::string& rootName, std::string* error) {
    return PathResolution::findRoot(mRoots, rootName, error);
}

bool User::getSandboxRoot(SandboxRoot** out, const boost::filesystem::path& input,
                          std::string* error) {
    return PathResolution::getRoot(mRoots, out, input, error);
}

void User::connectNetworkShares(const std::string& actorName) {
    // Connects under whatever identity the thread has at the moment; actorName affects only the
    // audit records.
    NetworkShares::connectShares(mRoots, actorName);
}

} // namespace vq

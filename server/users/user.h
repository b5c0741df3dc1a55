// vq::User: an account the server acts for (an API user, a token user, the user of a transfer
// or of a received manifest, or the server's own account), its logon, the logon cache, and
// impersonation of the calling thread.
//
// Users are made on the heap by the factories and shared through boost::intrusive_ptr (an API
// connection, its jobs, transfers and manifests hold one). A user's roots, SID, groups, account
// name and token are written by the thread that runs its authenticate(), before the user is
// handed on as authenticated, and only read afterwards; the authed flag and the permission word
// are atomic because other threads read them (and the elevation methods OR bits into the word)
// while the authentication job may still run.
//
// Impersonation acts on the calling thread only. Every thread starts unable to impersonate;
// worker threads call resetThreadImpersonationName() at their start to become able.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/intrusive_ptr.hpp>

#include "arch/audit.h"
#include "arch/types.h"
#include "arch/winsid.h"
#include "server/net/id.h"
#include "server/users/logontoken.h"
#include "server/users/pathresolution.h"
#include "server/users/permission.h"
#include "server/users/sandbox.h"

namespace vq {

// A user's sandbox roots (SandboxRoots, by root name in byte order) are empty when the user is
// not sandboxed; a user confined to one directory has one root, named with the empty string.

enum UserFlag : u32 {
    UserFlag_Trusted = 1,    // the identity is known without a password check
    UserFlag_Anonymous = 2,  // no credentials at all; the server's own account stands in
    UserFlag_Token = 4,      // authenticated by a shared or API token
};

// The one root a user may be confined to when it is made. For a token user: the token's path
// and whether it is written as "<owner's root name>:<path inside it>" (sandboxed) or is a plain
// directory. For other users only `path` counts: non-empty confines the user to it.
struct RootPath {
    std::string path;
    bool sandboxed = false;
};

class User {
public:
    using Ptr = boost::intrusive_ptr<User>;

    // The unreachable root of a token user whose path cannot be placed in its owner's sandbox.
    static constexpr const char* NO_SUCH_SANDBOX = "/_no_such_quorvelle_sandbox_";

    // Flags 0, no SID: logs on with a name and password.
    static Ptr makeNamedUser(const std::string& name);
    // Trusted, with the SID recorded earlier (restored transfers, receiver clean-up).
    static Ptr makeTrustedUser(const std::string& name, const w4::WinSID& sid);
    // Trusted token user acting for the token's owner, with the token's word.
    static Ptr makeTokenUser(const std::string& ownerName, const w4::WinSID& ownerSid,
                             const SharedTokenSessionId& session, const RootPath& tokenPath,
                             i64 tokenPermissions);
    // The server's own account for a received manifest without credentials.
    static Ptr makeAnonymousUser();
    // The server's own account, confined to `root` when its path is not empty.
    static Ptr makeProcessUser(const RootPath& root);

    // Keeps permissions AND Permission_CreationMask; builds the root of `root` (see RootPath).
    // Transfer restoring calls it directly to rebuild a token user.
    User(const std::string& name, u32 flags, const w4::WinSID& sid, const RootPath& root,
         const SharedTokenSessionId& session, i64 permissions);
    ~User();
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    // Start-up, once, on the main thread before any user exists: the server account state,
    // the superusers and supergroups, the default sandbox of `sandboxDir` (empty: none), and
    // the request processors' impersonation hook. Invalid names are logged and skipped.
    static void initialize(const std::string& sandboxDir,
                           const std::vector<std::string>& superuserNames,
                           const std::vector<std::string>& supergroupNames);
    // Effective uid 0 at start-up: impersonation is possible and done.
    static bool isServerElevated();

    // Logs the user on and writes the audit record ("auth" / "auth token", or its failure
    // record). False leaves the user unusable; callers drop it.
    [[nodiscard]] bool authenticate(const std::string& password);

    const std::string& getUserName() const { return mName; }
    // The account's name as NSS gives it (set by the logon); the name the sandbox mapping is
    // looked up and personalised under.
    const std::string& getAccountName() const { return mAccountName; }
    bool isAuthed() const { return mAuthed.load(std::memory_order_acquire); }
    bool isSandboxed() const { return !mRoots.empty(); }

    u32 getFlags() const { return mFlags; }
    void setFlags(u32 flags) { mFlags = flags; }
    bool isTrusted() const { return mFlags & UserFlag_Trusted; }
    bool isAnonymous() const { return mFlags & UserFlag_Anonymous; }
    bool isTokenUser() const { return mFlags & UserFlag_Token; }

    Permission getPermissions() const { return mPermissions.load(std::memory_order_acquire); }
    void setPermissions(Permission word) { mPermissions.store(word, std::memory_order_release); }
    // ORs bits into the word (the "wrangler" method sets Permission_Wrangler).
    void addPermissions(Permission bits) { mPermissions.fetch_or(bits, std::memory_order_acq_rel); }
    bool hasPermission(Permission mask) const { return permissionAllows(getPermissions(), mask); }

    const w4::WinSID& getSid() const { return mSid; }
    void setSid(const w4::WinSID& sid) { mSid = sid; }
    const std::set<w4::WinSID>& getGroups() const { return mGroups; }
    void setGroups(const std::set<w4::WinSID>& groups) { mGroups = groups; }
    SandboxRoots& getRoots() { return mRoots; }
    const SandboxRoots& getRoots() const { return mRoots; }
    const SharedTokenSessionId& getTokenSessionId() const { return mSession; }
    void setTokenSessionId(const SharedTokenSessionId& session) { mSession = session; }
    // The identity of the logon; empty before it.
    const TokenHandle& getToken() const { return mToken; }

    // The actor of audit records for this user.
    w4::AuditUser auditUser() const;

    // The superuser test: a negative word; else an authed, non-token user that is the server
    // account, a registered superuser or a member of a supergroup, which then gets
    // Permission_Superuser and Permission_Wrangler.
    bool isSuperuser();
    // One of `sids` is among the user's groups; false for an empty set.
    bool isMemberOfAny(const std::set<w4::WinSID>& sids) const;

    // Sets the calling thread's file-system identity to this user's (elevated server only;
    // otherwise true without effect). Stays until revertImpersonation() or the impersonation of
    // another user on this thread. False on a thread that never became a worker.
    [[nodiscard]] bool impersonate();
    [[nodiscard]] bool revertImpersonation();

    // Sandbox roots and paths, served by the sandbox layer.
    // Fills the roots from the sandbox mapping of the account name; false when personalising
    // the default mapping would put a component "." or "..", or one holding '/' or NUL, into a
    // root path (the logon is refused).
    [[nodiscard]] bool loadSandboxRoots();
    // 0 resolved, 1 refused (reason in root's error text), 2 the file system failed.
    [[nodiscard]] int resolveSandboxRoot(const std::string& rootName, SandboxRoot& root);
    // Resolves a client's path for this user; error and cache may be null.
    [[nodiscard]] bool resolvePath(ResolvedPath& path, std::string* error,
                                   CanonicalPathCache* cache, bool allowMissing,
                                   bool resolveFinalLink) const;
    // The resolved root of that name (sandboxed users only); null with the error otherwise.
    [[nodiscard]] SandboxRoot* findSandboxRoot(const std::string& rootName, std::string* error);
    // The root named by the input's prefix, resolved or not; *out null for a user who is not
    // sandboxed.
    [[nodiscard]] bool getSandboxRoot(SandboxRoot** out, const boost::filesystem::path& input,
                                      std::string* error);
    // Connects the shares of the user's roots, audited under actorName.
    void connectNetworkShares(const std::string& actorName);

private:
    [[nodiscard]] bool logon(const std::string& password);
    [[nodiscard]] bool logonWindowsUser(const std::string& password, bool passwordLogon);
    void placeTokenPath(const RootPath& tokenPath);
    [[nodiscard]] int resolveRoot(const std::string& rootName, SandboxRoot& root);
    void giveNoAccess();

    friend void intrusive_ptr_add_ref(User* user) {
        user->mRefCount.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(User* user) {
        if (user->mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete user;
    }

    std::atomic<u32> mRefCount{0};
    std::string mName;
    SharedTokenSessionId mSession;
    u32 mFlags;
    std::atomic<Permission> mPermissions;
    SandboxRoots mRoots;
    std::atomic<bool> mAuthed{false};
    std::set<w4::WinSID> mGroups;
    w4::WinSID mSid;
    TokenHandle mToken;
    std::string mAccountName;
    // A token user's root placed inside its owner's root: that root, whose containment rule
    // the token's root must still pass at logon.
    bool mTokenInOwnerRoot = false;
    std::string mOwnerRootName;
    PathSpecification mOwnerRootSpec;
};

// Marks the calling thread as a worker that may impersonate, acting as the process itself.
void resetThreadImpersonationName();
// Back to the process identity; on success the thread impersonates nobody. False leaves the
// thread's record as it was.
[[nodiscard]] bool revertThreadImpersonation();
// The user name the calling thread impersonates; empty when none; IMPERSONATION_MARKER when
// the thread may not impersonate.
const std::string& threadImpersonatedUserName();
extern const char* const IMPERSONATION_MARKER;
// False when either SID is empty; else whether sid is the server account's SID.
bool isProcessAccountSid(const w4::WinSID& sid);

// The process-wide logon cache: name (byte-wise) -> the password's keyed digest, SID, token
// and resolved roots of a recent password logon, valid for 600 seconds. The digest is an
// HMAC-SHA256 under a random key made for this process, compared in constant time and wiped
// when the entry goes. One lock; any thread.
class LogonCache {
public:
    static constexpr double VALIDITY_SECONDS = 600.0;

    [[nodiscard]] static bool lookup(const std::string& name, const w4::WinSID& sid,
                                     const std::string& password, TokenHandle* token,
                                     SandboxRoots* roots);
    static void store(const std::string& name, const w4::WinSID& sid, const std::string& password,
                      const TokenHandle& token, const SandboxRoots& roots);
    // A name drops that entry and every other entry of the account it names (the mapping of
    // that account changed); the empty name drops every entry (the default mapping changed).
    static void invalidate(const std::string& name);
};

} // namespace vq

// Authentication and elevation: logging a connection on (password, local-auth token, shared or
// API token), raising its user to superuser or wrangler, and the wrangler registry.
#include <pwd.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "arch/audit.h"
#include "arch/crypto.h"
#include "arch/log.h"
#include "arch/logwriter.h"
#include "arch/winsid.h"
#include "server/api/apimanager.h"
#include "server/api/apimethodhelpers.h"
#include "server/net/id.h"
#include "server/users/superusers.h"

namespace vq {

namespace {

// The session every API-token user carries.
constexpr const char* kDefaultTokenSession = "7291846350";

// Shared by two refusals: a session other than the fixed one on a token that is not a download
// token, and a download-token session that does not verify.
constexpr const char* kBadTokenSession =
    "Failed to auth using token: invalid token session provided.";

// Audit records whose text follows the actor directly ("<actor> superuser"), queued on the log
// writer as the formatters of arch/audit.h queue theirs.
void auditElevation(const User& user, const char* what)
{
    // Leaves before any formatting work when auditing is off.
    if (!w4::isAuditEnabled())
        return;
    std::ostringstream line;
    w4::formatLogPrefix(line, w4::LogLevel_Audit);
    line << w4::formatAuditActor(user.auditUser()) << ' ' << what << '\n';
    (void)w4::LogWriter::queue(line.str());
}

// Sizes are compared first because constantTimeEqual gets a single length for both buffers;
// without that check it could read past the end of the shorter one.
bool sameSecret(const std::string& given, const std::string& expected)
{
    return given.size() == expected.size() &&
           constantTimeEqual(given.data(), expected.data(), given.size());
}

// True when the SID maps to a uid that has a passwd entry. deleteWrangler uses it to accept user
// ids; an empty or unmappable SID is false.
bool isUserAccount(const w4::WinSID& sid)
{
    uid_t uid = 0;
    if (sid.empty() || !sid.toUid(&uid))
        return false;
    // sysconf returns -1 when the system states no size, and then 16384 bytes are used. A buffer
    // that is too small makes getpwuid_r return an error, which counts as no account.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when no entry matches and leaves found null, so both must be
    // tested.
    return ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found;
}

// The logon itself, on the connection's "API requests" thread.
RequestHandlerResult authJob(const User::Ptr& user, std::string& password)
{
    // A user who already counts as authenticated succeeds without the password being looked at.
    if (user->isAuthed())
        return RequestHandlerResult();
    (void)user->revertImpersonation();
    const bool ok = user->authenticate(password);
    // Wiped before the result is examined, so success and failure both leave the closure's copy
    // cleared.
    secureWipe(password.data(), password.size());
    if (ok)
        return RequestHandlerResult();
    return RequestHandlerResult(user->isTokenUser() ? "Shared token and/or password invalid."
                                                    : "User name and/or password invalid.",
                                ErrorType_InvalidCredentials);
}

// Runs as the body of the request addWranglerAsync starts. The registry changes first, and only a
// successful change queues a save and an audit line.
RequestHandlerResult addWranglerJob(APIManager& manager, const std::string& name, bool isGroup,
                                    const User::Ptr& caller)
{
    const Response added = isGroup ? Wranglers::addGroup(name) : Wranglers::addUser(name);
    if (!added.success) {
        w4::auditFailure("addWrangler", caller->auditUser());
        return RequestHandlerResult(added.message, ErrorType_OperationFailed);
    }
    // The save is only queued here, so the request can succeed before the file is written, and the
    // outcome of the save does not reach the client.
    manager.queueSerializerJob([&manager] { return manager.persistServerState(); });
    w4::auditAddWrangler(caller->auditUser(), name, isGroup);
    return RequestHandlerResult();
}

// Writes one member holding an object keyed by SID text, for example "users": {"<sid>":
// {"superuser": false, "names": ["ops"]}}. An empty map still gives an empty object, so
// getWranglers returns both members every time.
void writeWranglerMap(w4::json::Writer& writer, const char* key, const Wranglers::Map& map)
{
    writer.Key(key);
    writer.StartObject();
    for (const auto& [sid, entry] : map) {
        const std::string text = sid.toString();
        writer.Key(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
        writer.StartObject();
        writer.Key("superuser");
        writer.Bool(entry.superuser);
        writer.Key("names");
        writer.StartArray();
        for (const std::string& name : entry.names)
            writer << name;
        writer.EndArray();
        writer.EndObject();
    }
    writer.EndObject();
}

} // namespace

// Settles what can be decided at once, then leaves the logon itself to authJob. Tokens are checked
// here in full, including their password, session and owner; a named user's password is only
// checked in the job.
bool APIManager::authAsync(const Input& in, Output& out)
{
    ConnectionData& data = connectionData(in);
    if (data.pendingAuth)
        return fail(out, "Auth already in progress.", ErrorType_OperationFailed);
    // The current user is dropped before the new credentials are examined, so a refusal below
    // leaves the connection with no user rather than the previous one.
    data.user.reset();

    const w4::JsonNode& params = *in.parameters;
    std::string token;
    std::string password;
    User::Ptr pending;
    if (params.get("token", token, w4::JsonNode::Limits<std::string>{true})) {
        // Both token switches are tested on the form of the text alone, before the token manager
        // is asked anything.
        if (mConfig.disableSharedTokens && isDotTokenString(token)) {
            w4::auditFailure("shared token", w4::AuditUser());
            return fail(out, "Server does not support shared tokens.", ErrorType_OperationFailed);
        }
        if (mConfig.disableApiTokens && isDashTokenString(token)) {
            w4::auditFailure("API token", w4::AuditUser());
            return fail(out, "Server does not support API tokens.", ErrorType_OperationFailed);
        }
        if (!params["userName"].isUndefined()) {
            w4::auditFailure("auth with user name and shared token", w4::AuditUser());
            return fail(out, "Cannot auth with both a user name and shared token.",
                        ErrorType_InvalidParameter);
        }
        std::string session;
        (void)params.get("password", password);
        (void)params.get("tokenSession", session);

        SharedTokenManager::Token record;
        const Response authed = mSharedTokenManager.authenticateToken(token, password, record);
        secureWipe(password.data(), password.size());
        // Cleared as well as wiped, so the job later receives an empty password for a token user;
        // authenticateToken has already used the real one.
        password.clear();
        if (!authed.success) {
            w4::auditFailure("token auth", w4::AuditUser());
            return fail(out, authed.message, authed.code);
        }
        // These defaults stand when the token names no owner token: an empty path and no sandbox.
        // Otherwise lookupValidToken fills the record.
        SharedTokenManager::Token owner;
        owner.path.clear();
        owner.sandboxed = false;
        // The owner token is looked up again at each logon, so a token whose owner token is no
        // longer valid is refused even though its own check passed.
        if (!record.ownerTokenSessionId.token.empty()) {
            const Response found =
                mSharedTokenManager.lookupValidToken(record.ownerTokenSessionId.token, owner);
            if (!found.success) {
                w4::auditFailure("token auth", w4::AuditUser());
                return fail(out, "Invalid owner token: " + found.message, found.code);
            }
        }
        // Tokens other than download tokens have one fixed session: leaving it out selects it, and
        // any other value is refused. A download token without a session gets a new code, and one
        // that sends a session must have it verified.
        if (record.type != SharedTokenManager::DownloadToken) {
            if (session.empty()) {
                session = kDefaultTokenSession;
            } else if (session != kDefaultTokenSession) {
                w4::auditFailure("token auth with session", w4::AuditUser());
                return fail(out, kBadTokenSession, ErrorType_OperationFailed);
            }
        } else if (session.empty()) {
            if (!mSharedTokenManager.makeSessionCode(token, session)) {
                w4::auditFailure("token auth new session", w4::AuditUser());
                return fail(out, "Failed to auth using token: could not create a new session.",
                            ErrorType_OperationFailed);
            }
        } else if (!mSharedTokenManager.verifySessionCode(token, session)) {
            w4::auditFailure("token auth with session", w4::AuditUser());
            return fail(out, kBadTokenSession, ErrorType_OperationFailed);
        }
        // An API token carries its own root and sandbox flag. Other types take those of the owner
        // token, or the empty defaults above when there is none.
        const RootPath path = record.type == SharedTokenManager::APIToken
                                  ? RootPath{record.path, record.sandboxed}
                                  : RootPath{owner.path, owner.sandboxed};
        pending = User::makeTokenUser(record.owner, record.ownerUserId, {token, session}, path,
                                      static_cast<Permission>(record.permissions));
    } else {
        std::string userName;
        if (!params.getRequired("userName", userName))
            return missingParameter(out, "userName");
        if (!params.getRequired("password", password))
            return missingParameter(out, "password");
        // The token must be non-empty, as an empty password would otherwise have the same length
        // as an unset token. If one condition fails, the name is treated as an ordinary user and
        // the password goes to the job.
        if (in.localPeer && !mLocalAuthToken.empty() && userName == mLocalAuthUser &&
            sameSecret(password, mLocalAuthToken)) {
            data.localAuth = true;
            pending = User::makeProcessUser(RootPath());
            secureWipe(password.data(), password.size());
            password.clear();
        } else {
            pending = User::makeNamedUser(userName);
        }
    }

    data.pendingUser = pending;
    auto request = RequestData<void>::create();
    // The lambda is mutable because authJob wipes the password through a reference. The closure
    // has its own copy, so the local one can be wiped straight afterwards.
    auto body = [pending, password]() mutable { return authJob(pending, password); };
    secureWipe(password.data(), password.size());
    u64 id = 0;
    if (!startAsyncRequest(in, out, request, std::move(body), nullptr, &writeNullResult, &id))
        return false;
    // Set only once the request has started: a refused start leaves it unset, so the next attempt
    // is not turned away as already in progress.
    data.pendingAuth = request;
    out.message = "Auth requested.";
    writeRequestId(out, id);
    return true;
}

// Changes nothing on the user; it confirms a standing the user already has and audits the answer
// either way.
bool APIManager::superuser(const Input& in, Output& out)
{
    if (!checkPermission(in, out, 0))
        return false;
    User& user = *connectionData(in).user;
    if (user.isSuperuser()) {
        auditElevation(user, "superuser");
        return true;
    }
    w4::auditFailure("superuser", user.auditUser());
    return fail(out, "Superuser privileges denied.", ErrorType_InsufficientPermissions);
}

// Grants the wrangler right to a user who holds it or is eligible for it. The change is made on
// the connection's User object, and the wrangler registry is left alone.
bool APIManager::wrangler(const Input& in, Output& out)
{
    if (!checkPermission(in, out, 0))
        return false;
    User& user = *connectionData(in).user;
    const Permission word = user.getPermissions();
    // A token acts with its owner's rights, never with the owner's standing.
    bool granted = false;
    if (!user.isTokenUser()) {
        if (word & Permission_Wrangler) {
            // Already a wrangler, so nothing is added and the call can be repeated freely.
            granted = true;
        } else if (word < 0 || (word & Permission_WranglerEligible)) {
            // A negative permission word passes as eligible too. With only the eligible bit set,
            // the first test fails, this branch adds the wrangler bit, and a later call takes the
            // first branch.
            user.addPermissions(Permission_Wrangler);
            granted = true;
        }
    }
    if (granted) {
        auditElevation(user, "wrangler");
        return true;
    }
    w4::auditFailure("wranger", user.auditUser());
    return fail(out, "Wranger privileges denied.", ErrorType_InsufficientPermissions);
}

bool APIManager::addWranglerAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_Superuser))
        return false;
    std::string name;
    bool isGroup = false;
    if (!in.parameters->getRequired("name", name))
        return missingParameter(out, "name");
    (void)in.parameters->get("isGroup", isGroup);

    // The job holds its own reference to the caller, since a new logon resets the connection's
    // user while the job may still be waiting; the audit line then names whoever asked.
    User::Ptr caller = connectionData(in).user;
    auto request = RequestData<void>::create();
    auto body = [this, name, isGroup, caller]() {
        return addWranglerJob(*this, name, isGroup, caller);
    };
    u64 id = 0;
    if (!startAsyncRequest(in, out, request, std::move(body), nullptr, &writeNullResult, &id))
        return false;
    out.message = "Adding wrangler requested.";
    writeRequestId(out, id);
    return true;
}

bool APIManager::deleteWrangler(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_Superuser))
        return false;
    std::string id;
    bool isGroup = false;
    if (!in.parameters->getRequired("id", id))
        return missingParameter(out, "id");
    (void)in.parameters->get("isGroup", isGroup);

    // Taken once up front, so refusals and success are audited under the same actor.
    const w4::AuditUser actor = connectionData(in).user->auditUser();
    w4::WinSID sid;
    const bool parsed = sid.fromString(id);
    // The parse result is tested first, so a SID that failed to parse is not examined. A group id
    // only has to be a group SID, while a user id must also belong to an existing account.
    if (isGroup ? !(parsed && sid.isGroup()) : !(parsed && isUserAccount(sid))) {
        w4::auditFailure("deleteWrangler", actor);
        return fail(out, isGroup ? "Invalid group id" : "Invalid user id",
                    ErrorType_OperationFailed);
    }
    const Response removed = isGroup ? Wranglers::removeGroup(sid) : Wranglers::removeUser(sid);
    if (!removed.success) {
        w4::auditFailure("deleteWrangler", actor);
        return fail(out, removed.message, removed.code);
    }
    // The removal has already taken effect in memory, unlike addWranglerAsync, which leaves its
    // change to a job. Only the write to disk is queued, so a failed removal causes no save.
    queueSerializerJob([this] { return persistServerState(); });
    out.message = "Wranger deleted.";
    w4::auditDeleteWrangler(actor, id, isGroup);
    return true;
}

bool APIManager::getWranglers(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_Superuser))
        return false;
    // Both maps are written from this one snapshot rather than from separate reads of the
    // registry.
    const Wranglers::Lists lists = Wranglers::snapshot();
    out.result.StartObject();
    writeWranglerMap(out.result, "users", lists.users);
    writeWranglerMap(out.result, "groups", lists.groups);
    out.result.EndObject();
    out.message = "Wranglers enumerated.";
    w4::auditSuccess("getWranglers", connectionData(in).user->auditUser());
    return true;
}

} // namespace vq

// The shared-token and API-token methods. The token store decides who may see or change which
// token; these handlers check the caller's right and the server's options, keep the manifest
// reference a shared token holds, queue the saves and write the token records.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "arch/audit.h"
#include "server/api/apimanager.h"
#include "server/api/apimethodhelpers.h"
#include "server/api/apirecords.h"

namespace vq {

namespace {

using Token = SharedTokenManager::Token;
using StringLimits = w4::JsonNode::Limits<std::string>;

// Used for the keys that identify something or guard it: token, manifestId, path and password.
// Descriptions are read with kAnyText instead.
constexpr StringLimits kNonEmpty{true};
constexpr StringLimits kAnyText{false};

// Gives back the manifest reference that createSharedToken took.
using ReleaseSharedTokenManifestLambda = std::function<void()>;

// Gives the audit calls an actor even for a null user, who becomes a default AuditUser, so the
// handlers can audit without testing the pointer first.
w4::AuditUser auditActor(const User::Ptr& user)
{
    return user ? user->auditUser() : w4::AuditUser();
}

// The path and the limit are arguments because the token types differ in them: a shared token
// passes its identifier and its download limit, an API token its path and 0. The password appears
// only as a yes or no.
w4::AuditTokenParameters auditParameters(const Token& token, std::string path, u64 limit)
{
    w4::AuditTokenParameters p;
    p.path = std::move(path);
    p.limit = limit;
    // An expiryTime of 0 means that the token does not expire. The flag says so explicitly, since
    // expiryMicros is then 0 as well and could be read as a moment in time.
    p.hasExpiry = token.expiryTime != 0;
    p.expiryMicros = static_cast<i64>(token.expiryTime);
    p.hasPassword = token.passwordProtected;
    return p;
}

// The bodies of the get and update methods, alike for both token types once the caller's
// right and the server's option are checked.
bool readToken(SharedTokenManager& store, const APIManager::Input& in, APIManager::Output& out,
               const User::Ptr& user, u32 type)
{
    std::string text;
    (void)in.parameters->getRequired<std::string>("token", text, kNonEmpty);
    Token token;
    // The type goes to the store with the text, so a token of the other type fails here like an
    // unknown one. writeTokenList relies on the same behaviour to sort the types apart.
    Response r = store.getToken(user, text, type, token);
    if (!r.success)
        return fail(out, r);
    // Written only after the lookup succeeded, so a refused read adds no partial record to the
    // result.
    writeTokenRecord(out.result, token, user);
    return true;
}

// Only the optional "timeLimitSeconds" and "description" given are changed.
bool updateToken(SharedTokenManager& store, const APIManager::Input& in, APIManager::Output& out,
                 const User::Ptr& user, u32 type)
{
    const w4::JsonNode& parameters = *in.parameters;
    std::string text;
    (void)parameters.getRequired<std::string>("token", text, kNonEmpty);
    u32 timeLimit = 0;
    std::string description;
    // Presence is kept apart from the value because 0 and an empty description are values a caller
    // can send. With "timeLimitSeconds": 0 the store gets a pointer to 0; without the key it gets
    // nullptr and leaves the limit alone.
    const bool hasTimeLimit = parameters.get<u32>("timeLimitSeconds", timeLimit);
    const bool hasDescription = parameters.get<std::string>("description", description, kAnyText);
    Response r = store.updateToken(user, text, type, hasTimeLimit ? &timeLimit : nullptr,
                                   hasDescription ? &description : nullptr);
    if (!r.success)
        return fail(out, r);
    return true;
}

} // namespace

// Looks up the manifest, which takes a reference on it, then creates the token that will hold that
// reference. Every return between the two steps must give the reference back, which the guard
// does; after success it belongs to the token.
bool APIManager::createSharedToken(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_SharedTokenCreate))
        return false;
    if (mConfig.disableSharedTokens)
        return fail(out, "Server does not support shared tokens.", ErrorType_OperationFailed);
    const User::Ptr user = connectionData(in).user;
    const w4::JsonNode& parameters = *in.parameters;

    std::string manifestId;
    (void)parameters.getRequired<std::string>("manifestId", manifestId, kNonEmpty);
    ManifestManager::RecordPtr manifest;
    // Success takes the reference that releaseManifest gives back. The failure return below comes
    // before the guard is armed, so a lookup that failed releases nothing.
    Response found = mManifestManager.getManifest(user, manifestId, manifest,
                                                  ManifestManager::Access_Normal, true);
    if (!found.success)
        return fail(out, found);
    // The lambda captures manifestId by reference. That holds because the guard is declared after
    // both the string and the lambda, so it is destroyed, and runs the release, while they still
    // exist.
    ReleaseSharedTokenManifestLambda release = [this, &manifestId] {
        (void)mManifestManager.releaseManifest(manifestId);
    };
    GiveBack guard;
    guard.arm(release);

    // Refuses a manifest that is still being processed as well as one that failed, since neither
    // has a complete file list to share. The guard releases the reference on this return.
    if (manifest->doneState() != ManifestManager::Status_Complete) {
        out.message = "Manifest " + manifestId + " has not been successfully processed.";
        out.errorType = ErrorType_OperationFailed;
        return false;
    }

    // Keys the request leaves out stay zero or empty and reach the store that way.
    u32 downloadLimit = 0;
    u32 timeLimitSeconds = 0;
    std::string password;
    std::string description;
    (void)parameters.get<u32>("downloadLimit", downloadLimit);
    (void)parameters.get<u32>("timeLimitSeconds", timeLimitSeconds);
    (void)parameters.get<std::string>("password", password, kNonEmpty);
    (void)parameters.get<std::string>("description", description, kAnyText);

    Token token;
    Response created = mSharedTokenManager.createSharedToken(
        user, password, manifestId, downloadLimit, timeLimitSeconds, description, token);
    if (!created.success)
        return fail(out, created);
    // The token holds the reference from now on; the store gives it back when the token goes.
    guard.dismiss();

    // Two saves, because creation changed two stores: the manifest is now held by a token, and the
    // token is new. The answer does not wait for either.
    queueSerializerJob([this] { return persistManifests(); });
    queueSerializerJob([this] { return persistTokens(); });
    writeTokenRecord(out.result, token, user);
    out.message = "Shared token created successfully.";
    // A shared token has no path: its identifier ties this line to the one of its deletion.
    w4::auditCreateSharedToken(auditActor(user),
                               auditParameters(token, w4::tokenIdentifier(token.token),
                                               token.downloadLimit),
                               auditFileList(*manifest));
    return true;
}

// Simpler than createSharedToken: an API token refers to no manifest, so there is no reference to
// guard and only the token store to save.
bool APIManager::createAPIToken(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_APITokenCreate))
        return false;
    if (mConfig.disableApiTokens)
        return fail(out, "Server does not support api tokens.", ErrorType_OperationFailed);
    const User::Ptr user = connectionData(in).user;
    const w4::JsonNode& parameters = *in.parameters;

    std::string path;
    // A request without "permissions" gets this value, not zero as with the time limit.
    u64 permissions = 2;
    u32 timeLimitSeconds = 0;
    std::string password;
    std::string description;
    (void)parameters.get<std::string>("path", path, kNonEmpty);
    (void)parameters.get<u64>("permissions", permissions);
    (void)parameters.get<u32>("timeLimitSeconds", timeLimitSeconds);
    (void)parameters.get<std::string>("password", password, kNonEmpty);
    (void)parameters.get<std::string>("description", description, kAnyText);

    Token token;
    Response created = mSharedTokenManager.createAPIToken(user, password, path, timeLimitSeconds,
                                                          description, permissions, token);
    if (!created.success)
        return fail(out, created);

    queueSerializerJob([this] { return persistTokens(); });
    writeTokenRecord(out.result, token, user);
    out.message = "Upload token created successfully.";
    // The path is taken from the token the store filled in, not from the request. The 0 stands in
    // the limit's place, as this method reads no download limit.
    w4::auditCreateAPIToken(auditActor(user), auditParameters(token, token.path, 0));
    return true;
}

bool APIManager::getSharedToken(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_SharedTokenRead))
        return false;
    if (mConfig.disableSharedTokens)
        return fail(out, "Server does not support shared tokens.", ErrorType_OperationFailed);
    // On false, readToken has already put the error into out, so the handler returns without
    // adding a message.
    if (!readToken(mSharedTokenManager, in, out, connectionData(in).user,
                   SharedTokenManager::DownloadToken))
        return false;
    out.message = "Shared token state read.";
    return true;
}

bool APIManager::getAPIToken(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_APITokenRead))
        return false;
    // Each token type has its own option, so switching API tokens off leaves the shared-token
    // methods working, and the reverse.
    if (mConfig.disableApiTokens)
        return fail(out, "Server does not support api tokens.", ErrorType_OperationFailed);
    if (!readToken(mSharedTokenManager, in, out, connectionData(in).user,
                   SharedTokenManager::APIToken))
        return false;
    out.message = "API token state read.";
    return true;
}

namespace {

// The records of one type among the tokens the caller may see, at most `limit` (0: all).
Response writeTokenList(SharedTokenManager& store, const User::Ptr& user, u32 type, u32 limit,
                        w4::json::Writer& w)
{
    std::vector<std::string> texts;
    // The list mixes both token types, so its length says nothing about how many records will be
    // written.
    Response listed = store.listTokens(user, texts);
    if (!listed.success)
        return listed;
    u32 written = 0;
    // Opened only once the listing succeeded, so the caller can still report a failure without an
    // unfinished array in the result.
    w.StartArray();
    for (const std::string& text : texts) {
        // Counts records written, not texts looked at. With limit 2 and the texts API, shared,
        // shared, shared, a shared-token listing skips the first, writes the next two and stops at
        // the fourth.
        if (limit > 0 && written >= limit)
            break;
        Token token;
        if (!store.getToken(user, text, type, token).success)
            continue;  // the other type, or gone meanwhile
        writeTokenRecord(w, token, user);
        ++written;
    }
    // Reached after a break as well as at the end of the list, so the array is closed either way;
    // no matching token gives an empty array, not an error.
    w.EndArray();
    return Response();
}

} // namespace

bool APIManager::getSharedTokens(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_SharedTokenRead))
        return false;
    if (mConfig.disableSharedTokens)
        return fail(out, "Server does not support shared tokens.", ErrorType_OperationFailed);
    // Stays 0 when the key is missing, which lists every token of this type that the caller may
    // see.
    u32 limit = 0;
    (void)in.parameters->get<u32>("limit", limit);
    Response r = writeTokenList(mSharedTokenManager, connectionData(in).user,
                                SharedTokenManager::DownloadToken, limit, out.result);
    if (!r.success)
        return fail(out, r);
    out.message = "Shared tokens read.";
    return true;
}

bool APIManager::getAPITokens(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_APITokenRead))
        return false;
    if (mConfig.disableApiTokens)
        return fail(out, "Server does not support api tokens.", ErrorType_OperationFailed);
    u32 limit = 0;
    (void)in.parameters->get<u32>("limit", limit);
    Response r = writeTokenList(mSharedTokenManager, connectionData(in).user,
                                SharedTokenManager::APIToken, limit, out.result);
    if (!r.success)
        return fail(out, r);
    out.message = "API tokens read.";
    return true;
}

// The update methods queue no save: the next save of the token store writes the change.
bool APIManager::updateSharedToken(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_SharedTokenUpdate))
        return false;
    if (mConfig.disableSharedTokens)
        return fail(out, "Server does not support shared tokens.", ErrorType_OperationFailed);
    // The updated record is not returned: the answer carries only the message, and a caller that
    // wants the new state reads the token again.
    if (!updateToken(mSharedTokenManager, in, out, connectionData(in).user,
                     SharedTokenManager::DownloadToken))
        return false;
    out.message = "Shared token updated.";
    return true;
}

bool APIManager::updateAPIToken(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_APITokenUpdate))
        return false;
    if (mConfig.disableApiTokens)
        return fail(out, "Server does not support api tokens.", ErrorType_OperationFailed);
    if (!updateToken(mSharedTokenManager, in, out, connectionData(in).user,
                     SharedTokenManager::APIToken))
        return false;
    out.message = "API token updated.";
    return true;
}

bool APIManager::deleteSharedToken(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_SharedTokenDelete))
        return false;
    // The option blocks deletion too, so existing shared tokens cannot be removed through this
    // method while it is set.
    if (mConfig.disableSharedTokens)
        return fail(out, "Server does not support shared tokens.", ErrorType_OperationFailed);
    std::string text;
    (void)in.parameters->getRequired<std::string>("token", text, kNonEmpty);
    const User::Ptr user = connectionData(in).user;
    Response r = mSharedTokenManager.deleteToken(user, text, SharedTokenManager::DownloadToken,
                                                 nullptr);
    if (!r.success) {
        // Audits a refusal by the store; the permission and option checks above return before this
        // method writes any audit line.
        w4::auditFailure("deleteSharedToken", auditActor(user));
        return fail(out, r);
    }
    // Deleting the token gave back its manifest reference, so the manifests changed along with the
    // tokens and both are saved.
    queueSerializerJob([this] { return persistManifests(); });
    queueSerializerJob([this] { return persistTokens(); });
    out.message = "Shared token deleted.";
    w4::auditDeleteSharedToken(auditActor(user), text);
    return true;
}

bool APIManager::deleteAPIToken(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_APITokenDelete))
        return false;
    if (mConfig.disableApiTokens)
        return fail(out, "Server does not support api tokens.", ErrorType_OperationFailed);
    std::string text;
    (void)in.parameters->getRequired<std::string>("token", text, kNonEmpty);
    const User::Ptr user = connectionData(in).user;
    Response r = mSharedTokenManager.deleteToken(user, text, SharedTokenManager::APIToken,
                                                 nullptr);
    if (!r.success) {
        w4::auditFailure("deleteAPIToken", auditActor(user));
        return fail(out, r);
    }
    queueSerializerJob([this] { return persistTokens(); });
    // Sync folders registered by a token user are keyed by the token itself and go with it, so
    // their registry is saved too. No manifest save is needed, as an API token holds no manifest
    // reference.
    queueSerializerJob([this] { return persistSyncFolders(); });
    out.message = "API token deleted.";
    w4::auditDeleteSharedToken(auditActor(user), text);
    return true;
}

} // namespace vq

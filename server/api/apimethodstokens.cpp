// The shared-token and API-token methods. The token store decides who may see or change which
// token; these handlers check the caller's right and the server's options, keep the manifest
// reference a shared token holds, queue the saves and write the token records.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "arch/audit.h"
#include "server/api/apimanager.h"
#include "server/api/apirecords.h"

namespace vq {

namespace {

using Token = SharedTokenManager::Token;
using StringLimits = w4::JsonNode::Limits<std::string>;

constexpr StringLimits kNonEmpty{true};
constexpr StringLimits kAnyText{false};

// Gives back the manifest reference that createSharedToken took.
using ReleaseSharedTokenManifestLambda = std::function<void()>;

// Runs its callable when the scope is left without dismiss(): every failure path, a parameter
// error thrown to the request loop included.
class FailureGuard {
public:
    explicit FailureGuard(std::function<void()> undo) : mUndo(std::move(undo)) {}
    ~FailureGuard() {
        if (mUndo)
            mUndo();
    }
    FailureGuard(const FailureGuard&) = delete;
    FailureGuard& operator=(const FailureGuard&) = delete;
    void dismiss() { mUndo = nullptr; }

private:
    std::function<void()> mUndo;
};

bool refuse(APIManager::Output& out, const Response& r)
{
    out.message = r.message;
    out.errorType = r.code;
    return false;
}

bool refuse(APIManager::Output& out, const char* message, u32 code)
{
    out.message = message;
    out.errorType = code;
    return false;
}

w4::AuditUser auditActor(const User::Ptr& user)
{
    return user ? user->auditUser() : w4::AuditUser();
}

w4::AuditTokenParameters auditParameters(const Token& token, std::string path, u64 limit)
{
    w4::AuditTokenParameters p;
    p.path = std::move(path);
    p.limit = limit;
    p.hasExpiry = token.expiryTime != 0;
    p.expiryMicros = static_cast<i64>(token.expiryTime);
    p.hasPassword = token.passwordProtected;
    return p;
}

w4::AuditFileList auditFileList(const ManifestManager::ManifestRecord& record)
{
    w4::AuditFileList list;
    list.present = true;
    list.state = record.status;
    list.totalSize = record.totalSize;
    const auto& lists = record.files.lists;
    for (const auto& e : lists[ManifestMaker::List_FileSystem])
        list.firstList.push_back({e.src.string(), e.size});
    for (const auto& e : lists[ManifestMaker::List_S3])
        list.secondList.push_back({e.src.string(), e.size});
    return list;
}

// Reads the optional "timeLimitSeconds" and "description" of the update methods.
void readTokenChanges(const w4::JsonNode& parameters, u32* timeLimit, bool* hasTimeLimit,
                      std::string* description, bool* hasDescription)
{
    *hasTimeLimit = parameters.get<u32>("timeLimitSeconds", *timeLimit);
    *hasDescription = parameters.get<std::string>("description", *description, kAnyText);
}

} // namespace

bool APIManager::createSharedToken(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_SharedTokenCreate))
        return false;
    if (mConfig.disableSharedTokens)
        return refuse(out, "Server does not support shared tokens.", ErrorType_OperationFailed);
    const User::Ptr user = connectionData(in).user;
    const w4::JsonNode& parameters = *in.parameters;

    std::string manifestId;
    (void)parameters.getRequired<std::string>("manifestId", manifestId, kNonEmpty);
    ManifestManager::RecordPtr manifest;
    Response found = mManifestManager.getManifest(user, manifestId, manifest,
                                                  ManifestManager::Access_Normal, true);
    if (!found.success)
        return refuse(out, found);
    ReleaseSharedTokenManifestLambda release = [this, &manifestId] {
        (void)mManifestManager.releaseManifest(manifestId);
    };
    FailureGuard guard(release);

    if (manifest->doneState() != ManifestManager::Status_Complete) {
        out.message = "Manifest " + manifestId + " has not been successfully processed.";
        out.errorType = ErrorType_OperationFailed;
        return false;
    }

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
        return refuse(out, created);
    // The token holds the reference from now on; the store gives it back when the token goes.
    guard.dismiss();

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

bool APIManager::createAPIToken(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_APITokenCreate))
        return false;
    if (mConfig.disableApiTokens)
        return refuse(out, "Server does not support api tokens.", ErrorType_OperationFailed);
    const User::Ptr user = connectionData(in).user;
    const w4::JsonNode& parameters = *in.parameters;

    std::string path;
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
        return refuse(out, created);

    queueSerializerJob([this] { return persistTokens(); });
    writeTokenRecord(out.result, token, user);
    out.message = "Upload token created successfully.";
    w4::auditCreateAPIToken(auditActor(user), auditParameters(token, token.path, 0));
    return true;
}

bool APIManager::getSharedToken(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_SharedTokenRead))
        return false;
    if (mConfig.disableSharedTokens)
        return refuse(out, "Server does not support shared tokens.", ErrorType_OperationFailed);
    std::string text;
    (void)in.parameters->getRequired<std::string>("token", text, kNonEmpty);
    const User::Ptr user = connectionData(in).user;
    Token token;
    Response r = mSharedTokenManager.getToken(user, text, SharedTokenManager::DownloadToken,
                                              token);
    if (!r.success)
        return refuse(out, r);
    writeTokenRecord(out.result, token, user);
    out.message = "Shared token state read.";
    return true;
}

bool APIManager::getAPIToken(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_APITokenRead))
        return false;
    if (mConfig.disableApiTokens)
        return refuse(out, "Server does not support api tokens.", ErrorType_OperationFailed);
    std::string text;
    (void)in.parameters->getRequired<std::string>("token", text, kNonEmpty);
    const User::Ptr user = connectionData(in).user;
    Token token;
    Response r = mSharedTokenManager.getToken(user, text, SharedTokenManager::APIToken, token);
    if (!r.success)
        return refuse(out, r);
    writeTokenRecord(out.result, token, user);
    out.message = "API token state read.";
    return true;
}

namespace {

// The records of one type among the tokens the caller may see, at most `limit` (0: all).
Response writeTokenList(SharedTokenManager& store, const User::Ptr& user, u32 type, u32 limit,
                        w4::json::Writer& w)
{
    std::vector<std::string> texts;
    Response listed = store.listTokens(user, texts);
    if (!listed.success)
        return listed;
    u32 written = 0;
    w.StartArray();
    for (const std::string& text : texts) {
        if (limit > 0 && written >= limit)
            break;
        Token token;
        if (!store.getToken(user, text, type, token).success)
            continue;  // the other type, or gone meanwhile
        writeTokenRecord(w, token, user);
        ++written;
    }
    w.EndArray();
    return Response();
}

} // namespace

bool APIManager::getSharedTokens(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_SharedTokenRead))
        return false;
    if (mConfig.disableSharedTokens)
        return refuse(out, "Server does not support shared tokens.", ErrorType_OperationFailed);
    u32 limit = 0;
    (void)in.parameters->get<u32>("limit", limit);
    Response r = writeTokenList(mSharedTokenManager, connectionData(in).user,
                                SharedTokenManager::DownloadToken, limit, out.result);
    if (!r.success)
        return refuse(out, r);
    out.message = "Shared tokens read.";
    return true;
}

bool APIManager::getAPITokens(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_APITokenRead))
        return false;
    if (mConfig.disableApiTokens)
        return refuse(out, "Server does not support api tokens.", ErrorType_OperationFailed);
    u32 limit = 0;
    (void)in.parameters->get<u32>("limit", limit);
    Response r = writeTokenList(mSharedTokenManager, connectionData(in).user,
                                SharedTokenManager::APIToken, limit, out.result);
    if (!r.success)
        return refuse(out, r);
    out.message = "API tokens read.";
    return true;
}

// The update methods queue no save: the next save of the token store writes the change.
bool APIManager::updateSharedToken(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_SharedTokenUpdate))
        return false;
    if (mConfig.disableSharedTokens)
        return refuse(out, "Server does not support shared tokens.", ErrorType_OperationFailed);
    std::string text;
    (void)in.parameters->getRequired<std::string>("token", text, kNonEmpty);
    u32 timeLimit = 0;
    std::string description;
    bool hasTimeLimit = false;
    bool hasDescription = false;
    readTokenChanges(*in.parameters, &timeLimit, &hasTimeLimit, &description, &hasDescription);
    Response r = mSharedTokenManager.updateToken(connectionData(in).user, text,
                                                 SharedTokenManager::DownloadToken,
                                                 hasTimeLimit ? &timeLimit : nullptr,
                                                 hasDescription ? &description : nullptr);
    if (!r.success)
        return refuse(out, r);
    out.message = "Shared token updated.";
    return true;
}

bool APIManager::updateAPIToken(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_APITokenUpdate))
        return false;
    if (mConfig.disableApiTokens)
        return refuse(out, "Server does not support api tokens.", ErrorType_OperationFailed);
    std::string text;
    (void)in.parameters->getRequired<std::string>("token", text, kNonEmpty);
    u32 timeLimit = 0;
    std::string description;
    bool hasTimeLimit = false;
    bool hasDescription = false;
    readTokenChanges(*in.parameters, &timeLimit, &hasTimeLimit, &description, &hasDescription);
    Response r = mSharedTokenManager.updateToken(connectionData(in).user, text,
                                                 SharedTokenManager::APIToken,
                                                 hasTimeLimit ? &timeLimit : nullptr,
                                                 hasDescription ? &description : nullptr);
    if (!r.success)
        return refuse(out, r);
    out.message = "API token updated.";
    return true;
}

bool APIManager::deleteSharedToken(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_SharedTokenDelete))
        return false;
    if (mConfig.disableSharedTokens)
        return refuse(out, "Server does not support shared tokens.", ErrorType_OperationFailed);
    std::string text;
    (void)in.parameters->getRequired<std::string>("token", text, kNonEmpty);
    const User::Ptr user = connectionData(in).user;
    Response r = mSharedTokenManager.deleteToken(user, text, SharedTokenManager::DownloadToken,
                                                 nullptr);
    if (!r.success) {
        w4::auditFailure("deleteSharedToken", auditActor(user));
        return refuse(out, r);
    }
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
        return refuse(out, "Server does not support api tokens.", ErrorType_OperationFailed);
    std::string text;
    (void)in.parameters->getRequired<std::string>("token", text, kNonEmpty);
    const User::Ptr user = connectionData(in).user;
    Response r = mSharedTokenManager.deleteToken(user, text, SharedTokenManager::APIToken,
                                                 nullptr);
    if (!r.success) {
        w4::auditFailure("deleteAPIToken", auditActor(user));
        return refuse(out, r);
    }
    queueSerializerJob([this] { return persistTokens(); });
    queueSerializerJob([this] { return persistSyncFolders(); });
    out.message = "API token deleted.";
    w4::auditDeleteSharedToken(auditActor(user), text);
    return true;
}

} // namespace vq

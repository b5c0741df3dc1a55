// The sync-folder methods: register, update, unregister and validate a pairing of a caller's
// folder with a folder on another server, and empty the whole registry. The registry decides
// what may pair with what; these handlers name the caller and its folder, and queue a save
// after every change.
#include <optional>
#include <string>

#include "server/api/apimanager.h"

namespace vq {

namespace {

using StringLimits = w4::JsonNode::Limits<std::string>;

constexpr StringLimits kNonEmpty{true};
constexpr StringLimits kAnyText{false};

constexpr const char* kInvalidLocalPath = "Local folder path is invalid.";

bool refuse(APIManager::Output& out, const std::string& message)
{
    out.message = message;
    out.errorType = ErrorType_OperationFailed;
    return false;
}

// The registry's key for the caller: a token user is its token, whoever owns the token, so
// that deleting the token drops its folders and nothing of the owner's.
std::string localUserId(const User& user)
{
    return user.isTokenUser() ? user.getTokenSessionId().token : user.getSid().toString();
}

// The caller's folder as the registry keys it; false for a path the caller may not name. The
// resolver's text stays here: it would tell what lies outside the caller's roots.
bool localFolderKey(const User& user, const std::string& localPath, bool mustExist,
                    std::string& key)
{
    ResolvedPath resolved{boost::filesystem::path(localPath)};
    if (!user.resolvePath(resolved, nullptr, nullptr, !mustExist, true))
        return false;
    key = resolved.displayString();
    return true;
}

// The keys every method but reset reads, in the order they are read.
struct Pairing {
    std::string localPath;
    std::string remoteUid;
    std::string remoteUserId;
    std::string remoteUser;
    std::string remotePath;
};

// "remoteUser" is read by register only.
void readPairing(const w4::JsonNode& parameters, bool withRemoteUser, Pairing& p)
{
    (void)parameters.getRequired<std::string>("localPath", p.localPath, kNonEmpty);
    (void)parameters.getRequired<std::string>("remoteUid", p.remoteUid, kNonEmpty);
    (void)parameters.getRequired<std::string>("remoteUserId", p.remoteUserId, kNonEmpty);
    if (withRemoteUser)
        (void)parameters.getRequired<std::string>("remoteUser", p.remoteUser, kAnyText);
    (void)parameters.getRequired<std::string>("remotePath", p.remotePath, kNonEmpty);
}

} // namespace

bool APIManager::registerSyncFolder(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_SyncFolderRegister))
        return false;
    const w4::JsonNode& parameters = *in.parameters;
    Pairing p;
    std::string description;
    u64 expiryTime = 0;
    bool pull = true;
    bool sync = false;
    readPairing(parameters, true, p);
    (void)parameters.getRequired<std::string>("description", description, kAnyText);
    (void)parameters.getRequired<u64>("expiryTime", expiryTime);
    (void)parameters.get<bool>("pull", pull);
    (void)parameters.get<bool>("sync", sync);

    const User::Ptr user = connectionData(in).user;
    std::string folder;
    if (!localFolderKey(*user, p.localPath, true, folder))
        return refuse(out, kInvalidLocalPath);
    std::string error;
    if (!mSyncFolderManager.registerSyncFolder(localUserId(*user), folder, user->getUserName(),
                                               p.remoteUid, p.remoteUserId, p.remoteUser,
                                               p.remotePath, description, expiryTime, pull, sync,
                                               error))
        return refuse(out, "Unable to register this sync folder: " + error);
    queueSerializerJob([this] { return persistSyncFolders(); });
    return true;
}

bool APIManager::updateSyncFolder(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_SyncFolderUpdate))
        return false;
    const w4::JsonNode& parameters = *in.parameters;
    Pairing p;
    bool pull = true;
    bool sync = false;
    i32 direction = 0;
    std::string description;
    u64 expiryTime = 0;
    readPairing(parameters, false, p);
    (void)parameters.get<bool>("pull", pull);
    (void)parameters.get<bool>("sync", sync);
    std::optional<i32> newDirection;
    std::optional<std::string> newDescription;
    std::optional<u64> newExpiryTime;
    if (parameters.get<i32>("newDirection", direction))
        newDirection = direction;
    if (parameters.get<std::string>("newDescription", description, kAnyText))
        newDescription = std::move(description);
    if (parameters.get<u64>("newExpiryTime", expiryTime))
        newExpiryTime = expiryTime;

    const User::Ptr user = connectionData(in).user;
    std::string folder;
    if (!localFolderKey(*user, p.localPath, true, folder))
        return refuse(out, kInvalidLocalPath);
    std::string error;
    if (!mSyncFolderManager.updateSyncFolder(localUserId(*user), folder, p.remoteUid,
                                             p.remoteUserId, p.remotePath, pull, sync, error,
                                             newDirection, std::move(newDescription),
                                             newExpiryTime))
        return refuse(out, "Unable to update sync folder: " + error);
    queueSerializerJob([this] { return persistSyncFolders(); });
    return true;
}

bool APIManager::unregisterSyncFolder(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_SyncFolderUnregister))
        return false;
    const w4::JsonNode& parameters = *in.parameters;
    Pairing p;
    bool sync = false;
    readPairing(parameters, false, p);
    (void)parameters.get<bool>("sync", sync);

    const User::Ptr user = connectionData(in).user;
    std::string folder;
    // A folder deleted since it was registered must still be removable.
    if (!localFolderKey(*user, p.localPath, false, folder))
        return refuse(out, kInvalidLocalPath);
    std::string error;
    if (!mSyncFolderManager.unregisterSyncFolder(localUserId(*user), folder, p.remoteUid,
                                                 p.remoteUserId, p.remotePath, sync, error))
        return refuse(out, "Unable to unregister sync folder: " + error);
    queueSerializerJob([this] { return persistSyncFolders(); });
    return true;
}

bool APIManager::validateSyncFolder(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_SyncFolderValidate))
        return false;
    const w4::JsonNode& parameters = *in.parameters;
    Pairing p;
    bool pull = true;
    bool sync = false;
    bool checkUserWatch = false;
    readPairing(parameters, false, p);
    (void)parameters.get<bool>("pull", pull);
    (void)parameters.get<bool>("sync", sync);
    (void)parameters.get<bool>("checkUserWatch", checkUserWatch);

    const User::Ptr user = connectionData(in).user;
    std::string folder;
    if (!localFolderKey(*user, p.localPath, true, folder))
        return refuse(out, kInvalidLocalPath);
    std::string error;
    const bool paired = mSyncFolderManager.validateSyncFolder(
        localUserId(*user), folder, p.remoteUid, p.remoteUserId, p.remotePath, pull, sync,
        checkUserWatch, error);
    // checkUserWatch asks the opposite question: is the folder still free for this remote.
    if (checkUserWatch && paired)
        return refuse(out, "Remote user has already watched this folder.");
    if (checkUserWatch ? !error.empty() : !paired)
        return refuse(out, "Failed to validate sync folder: " + error);
    return true;
}

bool APIManager::resetSyncFolder(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_SuperuserOnly))
        return false;
    mSyncFolderManager.reset();
    queueSerializerJob([this] { return persistSyncFolders(); });
    return true;
}

} // namespace vq

// The user-data methods: set or remove one key of the user-data map of a manifest, transfer,
// destination, shared token or API token, named only by its id.
//
// Id forms, tried in this order:
//   32 ASCII letters or digits   an object id; the character at index 16, read as one hex
//                                digit, is its type (1 manifest, 2 transfer, 3 destination)
//   three groups joined by "."   a shared token
//   three groups joined by "-"   an API token
// The permission bit depends on the kind, so it is checked only once the id is classified.
#include <string>

#include "arch/hex.h"
#include "server/api/apimanager.h"
#include "server/api/apimethodhelpers.h"
#include "server/api/apirecords.h"
#include "server/api/apitransferrecord.h"

namespace vq {

namespace {

using StringLimits = w4::JsonNode::Limits<std::string>;

constexpr StringLimits kNonEmpty{true};
constexpr StringLimits kAnyText{false};
constexpr size_t kObjectIdLength = 32;
constexpr size_t kObjectTypeIndex = 16;

enum class Kind { Manifest, Transfer, Destination, SharedToken, APIToken };

struct Classified {
    bool known = false;
    Kind kind = Kind::Manifest;
    const char* refusal = nullptr;
};

bool isAsciiAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

Classified classify(const std::string& id)
{
    Classified c;
    bool alnum = id.size() == kObjectIdLength;
    for (size_t i = 0; alnum && i < id.size(); ++i)
        alnum = isAsciiAlnum(id[i]);
    if (alnum) {
        switch (w4::hexDigitValue(id[kObjectTypeIndex])) {
        case ObjectType_Manifest:
            c.known = true;
            c.kind = Kind::Manifest;
            break;
        case ObjectType_Transfer:
            c.known = true;
            c.kind = Kind::Transfer;
            break;
        case ObjectType_Destination:
            c.known = true;
            c.kind = Kind::Destination;
            break;
        default:
            c.refusal = "Unsupported id type.";
        }
        return c;
    }
    if (isDotTokenString(id)) {
        c.known = true;
        c.kind = Kind::SharedToken;
    } else if (isDashTokenString(id)) {
        c.known = true;
        c.kind = Kind::APIToken;
    } else {
        c.refusal = "Unknown id type.";
    }
    return c;
}

Permission permissionOf(Kind kind)
{
    switch (kind) {
    case Kind::Manifest:
        return Permission_ManifestUpdate;
    case Kind::Transfer:
        return Permission_TransferUpdate;
    case Kind::Destination:
        return Permission_DestinationUpdate;
    case Kind::SharedToken:
        return Permission_SharedTokenUpdate;
    case Kind::APIToken:
        break;
    }
    return Permission_APITokenUpdate;
}

// The save is queued only once the change is made; how it goes is the save job's own
// business, never the answer's.
bool changeUserData(APIManager& api, const APIManager::Input& in, APIManager::Output& out,
                    bool remove, const char* message)
{
    std::string id;
    std::string key;
    std::string value;
    if (!readRequiredText(in, out, "id", id, kNonEmpty) ||
        !readRequiredText(in, out, "key", key, kAnyText))
        return false;
    if (!remove)
        (void)in.parameters->get("value", value, kAnyText);
    const Classified c = classify(id);
    if (!c.known)
        return fail(out, c.refusal, ErrorType_InvalidParameter);
    if (!api.checkPermission(in, out, permissionOf(c.kind)))
        return false;

    const User::Ptr user = APIManager::connectionData(in).user;
    switch (c.kind) {
    case Kind::Manifest: {
        ManifestManager& manifests = api.mManifestManager;
        ManifestManager::RecordPtr record;
        const Response r = remove ? manifests.deleteUserData(user, id, key, record)
                                  : manifests.updateUserData(user, id, key, value, record);
        if (!r.success)
            return fail(out, r);
        api.queueSerializerJob([&api] { return api.persistManifests(); });
        writeManifestRecord(out.result, *user, *record, manifests.copyUserData(*record));
        break;
    }
    case Kind::Transfer: {
        DestinationManager& destinations = api.mDestinationManager;
        const Outcome<TransferOutput> r =
            remove ? destinations.deleteTransferUserData(user, id, key)
                   : destinations.updateTransferUserData(user, id, key, value);
        if (!r.success)
            return fail(out, r);
        api.queueSerializerJob([&api] { return api.persistTransfers(); });
        writeTransferRecord(out.result, r.value, *user);
        break;
    }
    case Kind::Destination: {
        DestinationManager& destinations = api.mDestinationManager;
        const Outcome<DestinationManager::DestinationState> r =
            remove ? destinations.deleteDestinationUserData(user, id, key)
                   : destinations.updateDestinationUserData(user, id, key, value);
        if (!r.success)
            return fail(out, r);
        api.queueSerializerJob([&api] { return api.persistDestinations(); });
        writeDestinationRecord(out.result, r.value, *user);
        break;
    }
    case Kind::SharedToken:
    case Kind::APIToken: {
        SharedTokenManager& tokens = api.mSharedTokenManager;
        const u32 type = c.kind == Kind::SharedToken ? SharedTokenManager::DownloadToken
                                                     : SharedTokenManager::APIToken;
        SharedTokenManager::Token token;
        const Response r = remove ? tokens.deleteUserData(user, id, type, key, token)
                                  : tokens.updateUserData(user, id, type, key, value, token);
        if (!r.success)
            return fail(out, r);
        api.queueSerializerJob([&api] { return api.persistTokens(); });
        writeTokenRecord(out.result, token, user);
        break;
    }
    }
    out.message = message;
    return true;
}

} // namespace

bool APIManager::updateObjectUserData(const Input& in, Output& out)
{
    return changeUserData(*this, in, out, false, "Meta data updated.");
}

bool APIManager::deleteObjectUserData(const Input& in, Output& out)
{
    return changeUserData(*this, in, out, true, "Meta data deleted.");
}

} // namespace vq

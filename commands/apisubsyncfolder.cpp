// The sub-commands about sync folders (watch folder pairs): registerSyncFolder,
// unregisterSyncFolder and validateSyncFolder. Each is one synchronous call.
//
// Some options are taken but never sent (registerSyncFolder's mirror, the remoteUser of
// unregister and validate, unregister's pull): the server's methods have no such parameter,
// and the parse still refuses a malformed word for them.
#include <string>

#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

namespace {

using quorvelle::APIClient;
using quorvelle::APIResult;

// Apart from kLocalUserHelp, which registration alone uses, each text down to kSyncHelp is shared
// by all three option tables, so editing one changes the help of three commands at once. Wording
// meant for a single command belongs in that command's own row.
constexpr const char* kLocalUserIdHelp = "The local user ID for watch folder pair.";
constexpr const char* kLocalUserHelp = "The local username for watch folder pair.";
constexpr const char* kLocalPathHelp = "The local connected folder path for watch folder pair.";
constexpr const char* kRemoteUidHelp = "The UID of remote endpoint for watch folder pair.";
constexpr const char* kRemoteUserIdHelp = "The user ID of remote endpoint for watch folder pair.";
constexpr const char* kRemoteUserHelp = "The username of remote endpoint for watch folder pair.";
constexpr const char* kRemotePathHelp = "The remote watch folder path for watch folder pair.";
constexpr const char* kPullHelp =
    "Indicate whether the remote watch folder is pulling from or pushing to this endpoint.";
constexpr const char* kSyncHelp =
    "Indicate whether this watch folder pair is for bidirection file synchronization.";

// Rows marked true must be given and are read with input.value; rows marked false may be left out
// and are read with input.optional, which yields a pointer that is null for an absent option.
// Changing the flag here means changing the accessor in callRegisterSyncFolder too. The kind must
// also agree with the type named there: Text with std::string, U64 with u64, Bool with bool.
constexpr ApiOptionSpec kRegisterOptions[] = {
    {"localUserId", ApiOptionKind::Text, true, kLocalUserIdHelp},
    {"localUser", ApiOptionKind::Text, true, kLocalUserHelp},
    {"localPath", ApiOptionKind::Text, true, kLocalPathHelp},
    {"remoteUid", ApiOptionKind::Text, true, kRemoteUidHelp},
    {"remoteUserId", ApiOptionKind::Text, true, kRemoteUserIdHelp},
    {"remoteUser", ApiOptionKind::Text, true, kRemoteUserHelp},
    {"remotePath", ApiOptionKind::Text, true, kRemotePathHelp},
    {"description", ApiOptionKind::Text, true, "A description for the watch folder pair."},
    {"expiryTime", ApiOptionKind::U64, true,
     "A micosecond timestamp for the watch folder pair to expire."},
    {"pull", ApiOptionKind::Bool, false, kPullHelp},
    {"sync", ApiOptionKind::Bool, false, kSyncHelp},
    {"mirror", ApiOptionKind::Bool, false,
     "Indicate whether this watch folder pair should mirror all file changes including "
     "deletion."},
};

// An existing pair is identified by the local user ID and path plus the remote UID, user ID and
// path, so the local user name, description and expiry time of a registration are not asked for
// again.
constexpr ApiOptionSpec kUnregisterOptions[] = {
    {"localUserId", ApiOptionKind::Text, true, kLocalUserIdHelp},
    {"localPath", ApiOptionKind::Text, true, kLocalPathHelp},
    {"remoteUid", ApiOptionKind::Text, true, kRemoteUidHelp},
    {"remoteUser", ApiOptionKind::Text, true, kRemoteUserHelp},
    {"remoteUserId", ApiOptionKind::Text, true, kRemoteUserIdHelp},
    {"remotePath", ApiOptionKind::Text, true, kRemotePathHelp},
    {"pull", ApiOptionKind::Bool, false, kPullHelp},
    {"sync", ApiOptionKind::Bool, false, kSyncHelp},
};

// Kept apart from kUnregisterOptions, although the first eight rows are the same, so that
// checkUserWatch is not offered when a pair is being removed.
constexpr ApiOptionSpec kValidateOptions[] = {
    {"localUserId", ApiOptionKind::Text, true, kLocalUserIdHelp},
    {"localPath", ApiOptionKind::Text, true, kLocalPathHelp},
    {"remoteUid", ApiOptionKind::Text, true, kRemoteUidHelp},
    {"remoteUser", ApiOptionKind::Text, true, kRemoteUserHelp},
    {"remoteUserId", ApiOptionKind::Text, true, kRemoteUserIdHelp},
    {"remotePath", ApiOptionKind::Text, true, kRemotePathHelp},
    {"pull", ApiOptionKind::Bool, false, kPullHelp},
    {"sync", ApiOptionKind::Bool, false, kSyncHelp},
    {"checkUserWatch", ApiOptionKind::Bool, false,
     "Check whether the user has already watched this folder."},
};

// The unnamed u64& is there because every function stored in a row's call field has the same
// signature; nothing in this command needs it.
bool callRegisterSyncFolder(APIClient& client, const ApiCallInput& input, u64&,
                            APIResult& result) {
    // Eight strings stand in a row here, so two swapped arguments would still compile and register
    // the wrong pair. Check any edit against the parameter order of the client method.
    return client.registerSyncFolder(
        input.value<std::string>("localUserId"), input.value<std::string>("localUser"),
        input.value<std::string>("localPath"), input.value<std::string>("remoteUid"),
        input.value<std::string>("remoteUserId"), input.value<std::string>("remoteUser"),
        input.value<std::string>("remotePath"), input.value<std::string>("description"),
        input.value<u64>("expiryTime"), input.optional<bool>("pull"),
        input.optional<bool>("sync"), &result);
}

bool callUnregisterSyncFolder(APIClient& client, const ApiCallInput& input, u64&,
                              APIResult& result) {
    // Options are fetched by name, so the order of the table does not matter here: it lists
    // remoteUser before remoteUserId, yet the fourth argument is remoteUserId.
    return client.unregisterSyncFolder(
        input.value<std::string>("localUserId"), input.value<std::string>("localPath"),
        input.value<std::string>("remoteUid"), input.value<std::string>("remoteUserId"),
        input.value<std::string>("remotePath"), input.optional<bool>("sync"), &result);
}

bool callValidateSyncFolder(APIClient& client, const ApiCallInput& input, u64&,
                            APIResult& result) {
    // The three flags go on as pointers, which keeps "not given" apart from an explicit false:
    // leaving out sync passes null, while giving it as false passes a pointer to false. All three
    // have the same type, so their order needs the same care as that of the strings.
    return client.validateSyncFolder(
        input.value<std::string>("localUserId"), input.value<std::string>("localPath"),
        input.value<std::string>("remoteUid"), input.value<std::string>("remoteUserId"),
        input.value<std::string>("remotePath"), input.optional<bool>("pull"),
        input.optional<bool>("sync"), input.optional<bool>("checkUserWatch"), &result);
}

// Each name must match its entry in kOrder of apisubtable.cpp letter for letter, or the command
// drops out of the table. No row sets prepare, so these commands add no step of their own before
// the call.
const ApiSubcommand kRows[] = {
    {.name = "registerSyncFolder",
     .description = "Add a link between local folder and remote folder for syncing purpose.",
     .options = kRegisterOptions,
     .call = &callRegisterSyncFolder},
    {.name = "unregisterSyncFolder",
     .description = "Remove an existing link between local folder and remote folder.",
     .options = kUnregisterOptions,
     .call = &callUnregisterSyncFolder},
    {.name = "validateSyncFolder",
     .description = "Validate whether a link between local folder and remote folder is still "
                    "active on this server.",
     .options = kValidateOptions,
     .call = &callValidateSyncFolder},
};

} // namespace

// The span owns nothing, and the api table keeps pointers to the single rows, so kRows has to stay
// an array of static lifetime.
std::span<const ApiSubcommand> apiSyncFolderCommands() { return kRows; }

} // namespace vq

// The token sub-commands: createSharedToken, getSharedToken, getSharedTokens, updateSharedToken
// and deleteSharedToken for shared tokens, createAPIToken and updateAPIToken for API tokens.
// Each is one synchronous call; the server judges the token, manifest, path and permission word.
//
// Tokens and token passwords are option words; their values are blanked from the process's
// command line once parsed.
#include <string>

#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

namespace {

using quorvelle::APIClient;
using quorvelle::APIResult;

// The closing true, set in this file on kToken and kPassword alone, marks an option whose value is
// a secret. A new option that carries a secret needs it too; the other specs leave the field at
// its default.
constexpr ApiOptionSpec kToken = {
    "token", ApiOptionKind::Text, true,
    "A shared token or API token. Tokens are return from createSharedToken() or "
    "createAPIToken().",
    true};
// Required, since a shared token is made for one manifest. API tokens take no manifest; they have
// kPath instead.
constexpr ApiOptionSpec kManifestId = {
    "manifestId", ApiOptionKind::Text, true,
    "A manifest ID. Manifest IDs are returned from createManifest(), and used in other methods "
    "to refer to a specific manifest."};
constexpr ApiOptionSpec kPath = {
    "path", ApiOptionKind::Text, false,
    "A path used for scoping a desired filesystem view of an API token."};
// Offered at creation alone: kUpdateTokenOptions leaves it out, so updateSharedToken cannot change
// the number of downloads.
constexpr ApiOptionSpec kDownloadLimit = {
    "downloadLimit", ApiOptionKind::U32, false,
    "Number of times a transfer can be initiated with the shared token."};
// A duration, not a point in time: 86400 stands for one day from now. As a u32 it reaches up to
// 4294967295 seconds, about 136 years.
constexpr ApiOptionSpec kTimeLimitSeconds = {
    "timeLimitSeconds", ApiOptionKind::U32, false,
    "Number of seconds from now before the shared or API token is no longer valid."};
// Taken from the option word as it stands. No command in this file has a prepare step, so leaving
// the option out passes null and does not lead to a prompt.
constexpr ApiOptionSpec kPassword = {
    "password", ApiOptionKind::Text, false,
    "Optional password required for validating a shared or API token.", true};
constexpr ApiOptionSpec kDescription = {"description", ApiOptionKind::Text, false,
                                        "Optional description of the shared or API token."};
// Sixty-four bits wide, so callCreateAPIToken has to read it as u64, unlike the u32 limits beside
// it.
constexpr ApiOptionSpec kPermissions = {
    "permissions", ApiOptionKind::U64, false,
    "Defines API permission when authenticating with this token."};
constexpr ApiOptionSpec kLimit = {"limit", ApiOptionKind::U32, false,
                                  "The maximum number of results to retrieve."};

// The arrays hold copies of the specs above, made at compile time. Editing a spec therefore
// changes every command that lists it, including whether the option is required.
constexpr ApiOptionSpec kCreateSharedTokenOptions[] = {kManifestId, kDownloadLimit,
                                                       kTimeLimitSeconds, kPassword,
                                                       kDescription};
// None of these is required, so createAPIToken can be run with no options at all, and the client
// then receives null for each of them.
constexpr ApiOptionSpec kCreateAPITokenOptions[] = {kPath, kTimeLimitSeconds, kPassword,
                                                    kDescription, kPermissions};
// Shared by getSharedToken and deleteSharedToken, both of which need nothing but the token.
constexpr ApiOptionSpec kTokenOptions[] = {kToken};
constexpr ApiOptionSpec kGetSharedTokensOptions[] = {kLimit};
// Shared by updateSharedToken and updateAPIToken. An option added here appears in the help of both
// and has to be passed on in both call functions, or it would be parsed and then dropped.
constexpr ApiOptionSpec kUpdateTokenOptions[] = {kToken, kTimeLimitSeconds, kDescription};

bool callCreateSharedToken(APIClient& client, const ApiCallInput& input, u64&,
                           APIResult& result) {
    // The argument order differs from the table: password comes second. The two u32 pointers are
    // easy to swap without a compile error, which would turn a limit of 10 downloads into a
    // lifetime of 10 seconds.
    return client.createSharedToken(
        input.value<std::string>("manifestId"), input.optional<std::string>("password"),
        input.optional<u32>("downloadLimit"), input.optional<u32>("timeLimitSeconds"),
        input.optional<std::string>("description"), &result);
}

// A permission word beyond the creator's own is the server's to cut down.
bool callCreateAPIToken(APIClient& client, const ApiCallInput& input, u64&, APIResult& result) {
    // An omitted permissions option arrives as null and not as 0, so the client can tell "not
    // stated" from "no bits set". The path and password pointers have the same type and must keep
    // this order.
    return client.createAPIToken(
        input.optional<std::string>("path"), input.optional<std::string>("password"),
        input.optional<u32>("timeLimitSeconds"), input.optional<std::string>("description"),
        input.optional<u64>("permissions"), &result);
}

bool callGetSharedToken(APIClient& client, const ApiCallInput& input, u64&, APIResult& result) {
    return client.getSharedToken(input.value<std::string>("token"), &result);
}

bool callGetSharedTokens(APIClient& client, const ApiCallInput& input, u64&,
                         APIResult& result) {
    // No default is put in for a missing limit; the client gets null and no maximum is chosen
    // here.
    return client.getSharedTokens(input.optional<u32>("limit"), &result);
}

bool callUpdateSharedToken(APIClient& client, const ApiCallInput& input, u64&,
                           APIResult& result) {
    // The token says which record to change. Each of the other two is null when left out, which
    // lets a caller name just the field to be updated.
    return client.updateSharedToken(input.value<std::string>("token"),
                                    input.optional<u32>("timeLimitSeconds"),
                                    input.optional<std::string>("description"), &result);
}

bool callUpdateAPIToken(APIClient& client, const ApiCallInput& input, u64&, APIResult& result) {
    // Takes the same options as updateSharedToken but calls a different client method; the kind of
    // token is chosen by the command word and not worked out from the token.
    return client.updateAPIToken(input.value<std::string>("token"),
                                 input.optional<u32>("timeLimitSeconds"),
                                 input.optional<std::string>("description"), &result);
}

bool callDeleteSharedToken(APIClient& client, const ApiCallInput& input, u64&,
                           APIResult& result) {
    // Goes straight to the client with no question to the user first, so a script can run it
    // unattended.
    return client.deleteSharedToken(input.value<std::string>("token"), &result);
}

// In the order the api table lists them.
const ApiSubcommand kRows[] = {
    {.name = "createSharedToken",
     .description =
         "Creates a shared token that can be used for easy downloads of a manifest.",
     .options = kCreateSharedTokenOptions,
     .call = &callCreateSharedToken},
    {.name = "createAPIToken",
     .description = "Creates an API token that can be used for file transfers as an inferior "
                    "login method other than regular user/password login.",
     .options = kCreateAPITokenOptions,
     .call = &callCreateAPIToken},
    {.name = "deleteSharedToken",
     .description = "Deletes a shared token. A shared token may be deleted at any time, even if "
                    "there are active transfers using the token.",
     .options = kTokenOptions,
     .call = &callDeleteSharedToken},
    {.name = "updateSharedToken",
     .description = "Updates a shared token.",
     .options = kUpdateTokenOptions,
     .call = &callUpdateSharedToken},
    {.name = "updateAPIToken",
     .description = "Updates an API token.",
     .options = kUpdateTokenOptions,
     .call = &callUpdateAPIToken},
    {.name = "getSharedToken",
     .description = "Returns a structure describing the current state of a shared token.",
     .options = kTokenOptions,
     .call = &callGetSharedToken},
    {.name = "getSharedTokens",
     .description =
         "Returns a list of structures describing the current state of all shared tokens.",
     .options = kGetSharedTokensOptions,
     .call = &callGetSharedTokens},
};

} // namespace

// The one name this file exports. kRows and the call functions sit in the unnamed namespace, which
// is why each group file can use the name kRows without a clash.
std::span<const ApiSubcommand> apiTokenCommands() { return kRows; }

} // namespace vq

// The sub-commands that set or remove one user-data key of a transfer, manifest, destination or
// shared token: updateObjectUserData and deleteObjectUserData, one synchronous call each. The
// server tells the kind of object from its id and answers with the changed record.
#include <string>

#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

namespace {

using quorvelle::APIClient;
using quorvelle::APIResult;

constexpr const char* kIdHelp = "A transfer id, manifest id or shared token.";
constexpr const char* kKeyHelp = "User data key or tag.";

constexpr ApiOptionSpec kUpdateObjectUserDataOptions[] = {
    {"id", ApiOptionKind::Text, true, kIdHelp},
    {"key", ApiOptionKind::Text, true, kKeyHelp},
    {"value", ApiOptionKind::Text, false, "Optional value associated with a user data key."},
};

constexpr ApiOptionSpec kDeleteObjectUserDataOptions[] = {
    {"id", ApiOptionKind::Text, true, kIdHelp},
    {"key", ApiOptionKind::Text, true, kKeyHelp},
};

// The value is sent as the typed text, never read as JSON.
bool callUpdateObjectUserData(APIClient& client, const ApiCallInput& input, u64&,
                              APIResult& result) {
    return client.updateObjectUserData(input.value<std::string>("id"),
                                       input.value<std::string>("key"),
                                       input.optional<std::string>("value"), &result);
}

bool callDeleteObjectUserData(APIClient& client, const ApiCallInput& input, u64&,
                              APIResult& result) {
    return client.deleteObjectUserData(input.value<std::string>("id"),
                                       input.value<std::string>("key"), &result);
}

const ApiSubcommand kRows[] = {
    {.name = "deleteObjectUserData",
     .description = "Deletes user data from a transfer, manifest or shared token.",
     .options = kDeleteObjectUserDataOptions,
     .call = &callDeleteObjectUserData},
    {.name = "updateObjectUserData",
     .description = "Updates or adds user data from a transfer, manifest or shared token.",
     .options = kUpdateObjectUserDataOptions,
     .call = &callUpdateObjectUserData},
};

} // namespace

std::span<const ApiSubcommand> apiUserDataCommands() { return kRows; }

} // namespace vq

// The sub-commands about sandbox mappings and wranglers: setSandboxMapping,
// getSandboxMappings, deleteSandboxMapping, addWrangler, getWranglers and deleteWrangler. The
// server carries them out only for a superuser; the client checks nothing of that itself.
//
// setSandboxMapping's prepare step turns the sandboxRoots text into the name-to-path map before
// anything is connected, so that a text the map cannot take never reaches the server.
// addWrangler is asynchronous and always waits.
#include <exception>
#include <map>
#include <string>

#include <boost/any.hpp>

#include "arch/jsonnode.h"
#include "arch/jsonreader.h"
#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"
#include "commands/commandlineerror.h"

namespace vq {

namespace {

using quorvelle::APIClient;
using quorvelle::APIResult;

using SandboxRoots = std::map<std::string, std::string>;

constexpr const char* kUserNameHelp = "A user name.";
constexpr const char* kIsGroupHelp = "Does the name represent a user name or a group name.";
constexpr const char* kInvalidSandboxRoots = "Invalid sandbox roots.";

constexpr ApiOptionSpec kSetSandboxMappingOptions[] = {
    {"userName", ApiOptionKind::Text, true, kUserNameHelp},
    {"sandboxRoots", ApiOptionKind::Text, true,
     "A JSON string containing a dictionary that maps from sandbox root names to paths."},
};

constexpr ApiOptionSpec kDeleteSandboxMappingOptions[] = {
    {"userName", ApiOptionKind::Text, true, kUserNameHelp},
};

constexpr ApiOptionSpec kAddWranglerOptions[] = {
    {"name", ApiOptionKind::Text, true, "A user name or group name."},
    {"isGroup", ApiOptionKind::Bool, false, kIsGroupHelp},
};

constexpr ApiOptionSpec kDeleteWranglerOptions[] = {
    {"id", ApiOptionKind::Text, true, "User ID or group ID."},
    {"isGroup", ApiOptionKind::Bool, false, kIsGroupHelp},
};

// Exactly one JSON object of string members. The reader throws on every node, so a member that
// is not a string, a root that is not an object and a repeated name all leave as exceptions;
// a text that does not parse only makes parse() false. Every way out is one message.
void prepareSetSandboxMapping(const ApiClientCommand&, ApiCallInput& input) {
    SandboxRoots roots;
    try {
        w4::JsonReader reader(true);
        if (!reader.parse(input.value<std::string>("sandboxRoots"), 0))
            throw CommandLineError(kInvalidSandboxRoots, ExitCode_CommandLine);
        reader.root().store(roots);
    } catch (const std::exception&) {
        throw CommandLineError(kInvalidSandboxRoots, ExitCode_CommandLine);
    }
    input.prepared["sandboxRoots"] = roots;
}

bool callSetSandboxMapping(APIClient& client, const ApiCallInput& input, u64&,
                           APIResult& result) {
    return client.setSandboxMapping(
        input.value<std::string>("userName"),
        boost::any_cast<const SandboxRoots&>(input.prepared.at("sandboxRoots")), &result);
}

bool callGetSandboxMappings(APIClient& client, const ApiCallInput&, u64&, APIResult& result) {
    return client.getSandboxMappings(&result);
}

bool callDeleteSandboxMapping(APIClient& client, const ApiCallInput& input, u64&,
                              APIResult& result) {
    return client.deleteSandboxMapping(input.value<std::string>("userName"), &result);
}

bool callAddWrangler(APIClient& client, const ApiCallInput& input, u64& requestId,
                     APIResult& result) {
    return client.addWranglerAsync(input.value<std::string>("name"),
                                   input.optional<bool>("isGroup"), requestId, &result);
}

bool callGetWranglers(APIClient& client, const ApiCallInput&, u64&, APIResult& result) {
    return client.getWranglers(&result);
}

bool callDeleteWrangler(APIClient& client, const ApiCallInput& input, u64&, APIResult& result) {
    return client.deleteWrangler(input.value<std::string>("id"), input.optional<bool>("isGroup"),
                                 &result);
}

const ApiSubcommand kRows[] = {
    {.name = "setSandboxMapping",
     .description = "Sets the sandbox mappings for a user. Sandbox mappings can only be "
                    "accessed by a superuser.",
     .options = kSetSandboxMappingOptions,
     .call = &callSetSandboxMapping,
     .prepare = &prepareSetSandboxMapping},
    {.name = "getSandboxMappings",
     .description = "Gets the sandbox mappings for all users. Sandbox mappings can only be "
                    "accessed by a superuser.",
     .call = &callGetSandboxMappings,
     .parsesWords = false},
    {.name = "deleteSandboxMapping",
     .description = "Deletes the sandbox mappings for a user. Sandbox mappings can only be "
                    "accessed by a superuser.",
     .options = kDeleteSandboxMappingOptions,
     .call = &callDeleteSandboxMapping},
    {.name = "addWrangler",
     .description = "Gives a user or a group wrangler permissions.",
     .options = kAddWranglerOptions,
     .call = &callAddWrangler,
     .asynchronous = true},
    {.name = "getWranglers",
     .description = "Gets the list of wrangler user and groups.",
     .call = &callGetWranglers,
     .parsesWords = false},
    {.name = "deleteWrangler",
     .description = "Delete wrangler permissions from a user or a group.",
     .options = kDeleteWranglerOptions,
     .call = &callDeleteWrangler},
};

} // namespace

std::span<const ApiSubcommand> apiSandboxCommands() { return kRows; }

} // namespace vq

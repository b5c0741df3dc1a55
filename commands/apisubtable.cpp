/*
 * Joins the rows of the separate command groups into one lookup table and dispatches api command
 * words through it. The fixed name list decides order and membership: buildTable searches the
 * groups for each listed name, so a row whose name is not listed cannot be found. apiCommandTable
 * keeps the result, and findApiCommand returns pointers into it. A caller finds an entry first,
 * then passes it to executeApiCommand or describeApiCommand; both take a null sub to mean help,
 * which in turn looks up and describes the command named after it.
 */
#include "commands/apisubtable.h"

#include <iostream>

#include "commands/apisubcommand.h"
#include "commands/clientapicommand.h"
#include "commands/commandlineerror.h"

namespace vq {

namespace po = boost::program_options;

namespace {

// A new command needs its name here as well as a row in a group. The order of groups and rows does
// not affect the listing.
constexpr const char* kOrder[] = {
    "help", "addWrangler", "createDestination", "createManifest", "createSharedToken",
    "createAPIToken", "createTransfer", "deleteDestination", "deleteManifest",
    "deleteObjectUserData", "deleteSandboxMapping", "deleteSharedToken", "deleteTransfer",
    "deleteWrangler", "updateSharedToken", "updateAPIToken", "echo", "failTransfer",
    "getConnection", "getConnections", "garbageCollect", "getDestination", "getDestinations",
    "getEventLog", "getManifest", "getManifestFiles", "getManifests", "getSandboxMappings",
    "getSharedToken", "getSharedTokens", "getRequestResult", "getRequestStatus",
    "getServerInfo", "getThirdPartyLicenses", "getTransfer", "getTransfers", "getWranglers",
    "du", "ls", "lsList", "lsRoots", "mkdir", "mkFile", "mv", "resumeTransfer", "rm",
    "schedulePing", "updateBandwidthLimits", "setExternalAddress", "setSandboxMapping",
    "setSendRateMax", "setTransferPriority", "setTransferSendRateMax", "suspendTransfer",
    "testConnection", "updateConnectionParams", "updateGarbageCollectSettings",
    "updateObjectUserData", "updateTransferDefaults", "waitForManifest", "waitForTransfer",
    "registerSyncFolder", "unregisterSyncFolder", "validateSyncFolder",
    "recvAllowOnlyAuthorizedClients", "recvAddAuthorizedClient", "recvRemoveAuthorizedClient",
    "recvGetSources", "recvGetTransfers", "recvGetIdlePort",
};

// A group adds its function here.
constexpr std::span<const ApiSubcommand> (*kGroups[])() = {
    &apiServerInfoCommands,
    &apiDestinationCommands,
    &apiManifestCommands,
    &apiTransferCommands,
    &apiRequestCommands,
    &apiSandboxCommands,
    &apiSettingsCommands,
    &apiTokenCommands,
    &apiConnectionCommands,
    &apiTransferControlCommands,
    &apiUserDataCommands,
    &apiFileCommands,
    &apiReceiverCommands,
    &apiSyncFolderCommands,
};

// Expects the word help itself as the first element of words. A missing command name throws, while
// an unknown one prints a message and returns false.
bool executeHelp(const std::vector<std::string>& words) {
    po::options_description slots;
    slots.add_options()("help-word", po::value<std::string>())(
        "command-name", po::value<std::string>())(
        "ignored-words", po::value<std::vector<std::string>>());
    // Positional words fill the slots in turn, and -1 lets the last slot take any number: "help
    // mkdir a b" gives command-name mkdir and ignores a and b. Without that last slot the extra
    // words would be a parse error.
    po::positional_options_description positions;
    positions.add("help-word", 1).add("command-name", 1).add("ignored-words", -1);
    po::variables_map values;
    po::store(po::command_line_parser(words)
                  .options(slots)
                  .positional(positions)
                  .allow_unregistered()
                  .run(),
              values);
    po::notify(values);
    if (values.count("command-name") == 0)
        throw CommandLineError("No command name after help.", ExitCode_CommandLine);

    const std::string& name = values["command-name"].as<std::string>();
    const ApiCommandEntry* entry = findApiCommand(name);
    if (entry == nullptr) {
        std::cout << "Invalid command: " << name << "\n\n";
        std::cout.flush();
        return false;
    }
    std::cout << describeApiCommand(*entry) << "\n";
    std::cout.flush();
    return true;
}

std::vector<ApiCommandEntry> buildTable() {
    std::vector<ApiCommandEntry> table;
    for (const char* name : kOrder) {
        if (std::string_view(name) == "help") {
            // Help has no row in any group, so its entry is made by hand with a null sub.
            table.push_back({name, nullptr});
            continue;
        }
        for (const auto group : kGroups) {
            // The reference matters: a copy of the row would leave the stored &sub dangling after
            // each pass.
            for (const ApiSubcommand& sub : group()) {
                // The search goes on after a match, so a name with two rows gets two entries, and
                // findApiCommand returns the one from the earlier group.
                if (std::string_view(sub.name) == name)
                    table.push_back({name, &sub});
            }
        }
    }
    return table;
}

} // namespace

bool executeApiCommand(const ApiClientCommand& command, const ApiCommandEntry& entry,
                       const std::vector<std::string>& words) {
    return entry.sub == nullptr ? executeHelp(words)
                                : executeApiSubcommand(command, *entry.sub, words);
}

po::options_description describeApiCommand(const ApiCommandEntry& entry) {
    // Reached by "help help". The description has a caption and no options; 80 is the line length
    // and 40 the minimum width kept for option texts.
    if (entry.sub == nullptr)
        return po::options_description("help [cmd] -- detailed help for commands", 80, 40);
    return describeApiSubcommand(*entry.sub);
}

const std::vector<ApiCommandEntry>& apiCommandTable() {
    // Building on the first call, not at namespace scope, avoids reading row arrays of other
    // source files before they are initialised. C++ also guarantees that concurrent first calls
    // build it once.
    static const std::vector<ApiCommandEntry> table = buildTable();
    return table;
}

const ApiCommandEntry* findApiCommand(const std::string& name) {
    for (const ApiCommandEntry& entry : apiCommandTable()) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

} // namespace vq

// The table of "quorvelle api" sub-commands: one ApiCommandEntry per name, in the order the
// usage lists them.
//
// kApiCommandOrder fixes the order of every name the api command knows. Each group of
// sub-commands is a file with an array of ApiSubcommand rows and one function that returns it;
// apiCommandGroups() lists those functions. A name whose group has not been built yet has no
// row, so it is neither listed nor found.
//
// Built once, on first use; read-only afterwards.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

namespace vq {

class ApiClientCommand;
struct ApiCommandEntry;
struct ApiSubcommand;

using ApiExecuteFn = bool (*)(const ApiClientCommand& command, const ApiCommandEntry& entry,
                              const std::vector<std::string>& words);
using ApiDescribeFn = boost::program_options::options_description (*)(
    const ApiClientCommand& command, const ApiCommandEntry& entry);

struct ApiCommandEntry {
    std::string name;
    ApiExecuteFn execute;
    ApiDescribeFn describe;
    // The row's data; null for help.
    const ApiSubcommand* sub;
};

// Every sub-command name, in usage order.
std::span<const char* const> apiCommandOrder();

// The rows of the groups, by group.
std::span<const ApiSubcommand> apiServerInfoCommands();
std::span<const ApiSubcommand> apiDestinationCommands();
std::span<const ApiSubcommand> apiManifestCommands();
std::span<const ApiSubcommand> apiTransferCommands();
std::span<const ApiSubcommand> apiRequestCommands();
std::span<const ApiSubcommand> apiSandboxCommands();
std::span<const ApiSubcommand> apiSettingsCommands();
std::span<const ApiSubcommand> apiTokenCommands();
std::span<const ApiSubcommand> apiConnectionCommands();
std::span<const ApiSubcommand> apiTransferControlCommands();
std::span<const ApiSubcommand> apiUserDataCommands();
std::span<const ApiSubcommand> apiFileCommands();
std::span<const ApiSubcommand> apiReceiverCommands();
std::span<const ApiSubcommand> apiSyncFolderCommands();

const std::vector<ApiCommandEntry>& apiCommandTable();
// The first row of that exact name (case matters), or null.
const ApiCommandEntry* findApiCommand(const std::string& name);

} // namespace vq

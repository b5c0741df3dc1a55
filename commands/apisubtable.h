// The table of "quorvelle api" sub-commands: one ApiCommandEntry per name, in the order the
// usage lists them.
//
// A list of names in apisubtable.cpp fixes the order; "help" is the one entry without a row.
// Each group of sub-commands is a file with an array of ApiSubcommand rows and one function
// that returns it; apisubtable.cpp lists those functions. A listed name without a row is
// neither listed by the usage nor found.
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
struct ApiSubcommand;

struct ApiCommandEntry {
    std::string name;
    // The row's data; null for help.
    const ApiSubcommand* sub;
};

// Runs help, or the row's common execution (executeApiSubcommand); true for exit code 0.
bool executeApiCommand(const ApiClientCommand& command, const ApiCommandEntry& entry,
                       const std::vector<std::string>& words);
// The option description "help <name>" prints.
boost::program_options::options_description describeApiCommand(const ApiCommandEntry& entry);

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

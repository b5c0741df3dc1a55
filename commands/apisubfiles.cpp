// The sub-commands about the server's file system: du, ls, lsList, lsRoots, mkdir, mkFile, rm
// and mv. Each is one asynchronous request, waited for unless --async is given; mkFile always
// waits. Paths go to the server as typed: it alone resolves and judges them.
#include <string>
#include <vector>

#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

namespace {

using quorvelle::APIClient;
using quorvelle::APIResult;

// Turns file system requests into asynchronous client calls, one small function per row of kRows.
// The functions do no path handling: they unpack the parsed options, pass requestId through for
// the client to fill, and return the client's bool. Waiting is left to the shared runner, which
// learns from the row's flags whether a request id is expected and whether the user may decline
// the wait. No row has a prepare step, so everything sent comes straight from the option values.
constexpr const char* kListPathHelp = "The remote path to list on the connected server.";
constexpr const char* kCreatePathHelp = "The remote path to create on the connected server.";
constexpr const char* kListDescription =
    "Returns a list of remote files, as visible to the connected server.";
constexpr const char* kHashTypeHelp =
    "A string specifying the file hash method to be used in listing.";
// Shared by two differently named switches, --directory of ls and --statOnly of lsList.
constexpr const char* kStatOnlyHelp = "List directories themselves, not their contents.";

constexpr ApiOptionSpec kDuOptions[] = {
    {"path", ApiOptionKind::Text, true, kListPathHelp},
};

// A Switch holds false when it is not given, so "directory" can be read by value although it is
// not required. calculateHashType has no such default and must be read through optional<>.
constexpr ApiOptionSpec kLsOptions[] = {
    {"path", ApiOptionKind::Text, true, kListPathHelp},
    {"directory", ApiOptionKind::Switch, false, kStatOnlyHelp},
    {"calculateHashType", ApiOptionKind::Text, false, kHashTypeHelp},
};

// pathList is a TextList, so "--pathList /a /b" yields one vector holding "/a" and "/b", and the
// call must ask for a vector of strings, not for a string.
constexpr ApiOptionSpec kLsListOptions[] = {
    {"pathList", ApiOptionKind::TextList, true,
     "A list of multiple remote pathes to list on the connected server."},
    {"statOnly", ApiOptionKind::Switch, false, kStatOnlyHelp},
    {"calculateHashType", ApiOptionKind::Text, false, kHashTypeHelp},
};

constexpr ApiOptionSpec kMkdirOptions[] = {
    {"path", ApiOptionKind::Text, true, kCreatePathHelp},
};

// size is U64 because a 32-bit count would end at 4294967295 bytes, just under 4 GiB. The two
// flags are Bool and not Switch, so each takes a value word and has three states: true, false, or
// not given, which is passed as null.
constexpr ApiOptionSpec kMkFileOptions[] = {
    {"path", ApiOptionKind::Text, true, kCreatePathHelp},
    {"size", ApiOptionKind::U64, true,
     "The size, in bytes, of a source file in filesystem or in a manifest or transfer."},
    {"fillRandom", ApiOptionKind::Bool, false, "Fill the file content with random data."},
    {"overwriteExisting", ApiOptionKind::Bool, false,
     "If set, replace any existing file with the same name, otherwise return success."},
};

constexpr ApiOptionSpec kRmOptions[] = {
    {"path", ApiOptionKind::Text, true, "The remote path to remove on the connected server."},
};

constexpr ApiOptionSpec kMvOptions[] = {
    {"path", ApiOptionKind::Text, true,
     "The remote path to move or rename on the connected server."},
    {"newPath", ApiOptionKind::Text, true, "The new name for the path."},
};

bool callDu(APIClient& client, const ApiCallInput& input, u64& requestId, APIResult& result) {
    return client.duAsync(input.value<std::string>("path"), requestId, &result);
}

bool callLs(APIClient& client, const ApiCallInput& input, u64& requestId, APIResult& result) {
    // The flag goes out as a plain bool here, so "ls --path /a" sends false, while the hash type
    // is a null pointer when not given.
    return client.lsAsync(input.value<std::string>("path"), input.value<bool>("directory"),
                          input.optional<std::string>("calculateHashType"), requestId, &result);
}

// The switch always holds a value, so "statOnly" is always sent.
bool callLsList(APIClient& client, const ApiCallInput& input, u64& requestId,
                APIResult& result) {
    return client.lsListAsync(input.value<std::vector<std::string>>("pathList"),
                              input.optional<bool>("statOnly"),
                              input.optional<std::string>("calculateHashType"), requestId,
                              &result);
}

bool callLsRoots(APIClient& client, const ApiCallInput&, u64& requestId, APIResult& result) {
    // There are no options to unpack; only the request id and the result pass through.
    return client.lsRootsAsync(requestId, &result);
}

bool callMkdir(APIClient& client, const ApiCallInput& input, u64& requestId,
               APIResult& result) {
    return client.mkdirAsync(input.value<std::string>("path"), requestId, &result);
}

// The server names the overwrite flag "modifyExisting".
bool callMkFile(APIClient& client, const ApiCallInput& input, u64& requestId,
                APIResult& result) {
    return client.mkFileAsync(input.value<std::string>("path"), input.value<u64>("size"),
                              input.optional<bool>("fillRandom"),
                              input.optional<bool>("overwriteExisting"), requestId, &result);
}

bool callRm(APIClient& client, const ApiCallInput& input, u64& requestId, APIResult& result) {
    return client.rmAsync(input.value<std::string>("path"), requestId, &result);
}

bool callMv(APIClient& client, const ApiCallInput& input, u64& requestId, APIResult& result) {
    // Both paths are strings, so swapping them would compile and reverse the move: the existing
    // path comes first, the new one second.
    return client.mvAsync(input.value<std::string>("path"), input.value<std::string>("newPath"),
                          requestId, &result);
}

// Every row is asynchronous, matching functions that all pass requestId on. mkFile alone leaves
// out asyncSwitch. lsRoots has no option table yet keeps parsesWords at its default of true,
// because with false the words after the name would be ignored and --async would have no effect.
// du, ls and lsRoots share one description, so an edit to it changes the help of all three.
const ApiSubcommand kRows[] = {
    {.name = "du",
     .description = kListDescription,
     .options = kDuOptions,
     .call = &callDu,
     .asynchronous = true,
     .asyncSwitch = true},
    {.name = "ls",
     .description = kListDescription,
     .options = kLsOptions,
     .call = &callLs,
     .asynchronous = true,
     .asyncSwitch = true},
    {.name = "lsList",
     .description = "Returns a list of file stats listings, as visible to the connected server "
                    "(as a batch version of \"ls\").",
     .options = kLsListOptions,
     .call = &callLsList,
     .asynchronous = true,
     .asyncSwitch = true},
    {.name = "lsRoots",
     .description = kListDescription,
     .call = &callLsRoots,
     .asynchronous = true,
     .asyncSwitch = true},
    {.name = "mkdir",
     .description = "Submits a request to create a new directory on the server.",
     .options = kMkdirOptions,
     .call = &callMkdir,
     .asynchronous = true,
     .asyncSwitch = true},
    {.name = "mkFile",
     .description = "Submits a request to create a file of a given size on the server.",
     .options = kMkFileOptions,
     .call = &callMkFile,
     .asynchronous = true},
    {.name = "rm",
     .description = "Submits a request to remove a path on the server.",
     .options = kRmOptions,
     .call = &callRm,
     .asynchronous = true,
     .asyncSwitch = true},
    {.name = "mv",
     .description = "Submits a request to move or rename a path on the server.",
     .options = kMvOptions,
     .call = &callMv,
     .asynchronous = true,
     .asyncSwitch = true},
};

} // namespace

std::span<const ApiSubcommand> apiFileCommands() { return kRows; }

} // namespace vq

// The sub-commands that create a transfer and follow it: createTransfer, getTransfer,
// getTransfers, updateTransferDefaults and waitForTransfer. Each is one synchronous call.
//
// createTransfer's prepare step reads the destination password (only with --userName) and
// builds the user data before anything is connected, so that a prompt never waits on an open
// connection and a refused option never shows one.
#include <map>
#include <string>

#include <boost/any.hpp>

#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"
#include "commands/clientapicommand.h"

namespace vq {

namespace {

using quorvelle::APIClient;
using quorvelle::APIResult;

using UserData = std::map<std::string, std::string>;

// The server knows only the five low flag bits; higher ones are dropped, not refused.
constexpr u32 kTransferFlagsMask = 31;
// Text and not a number, because UserData maps strings to strings. It is sent under
// "transferOrigin" with every createTransfer.
constexpr const char* kOriginCommandLine = "2";

constexpr const char* kDestinationIdHelp =
    "A destination ID. Destination IDs are returned from createDestination, and used in other "
    "methods to refer to a specific destination.";
constexpr const char* kTransferIdHelp =
    "A transfer ID. Transfer IDs are returned from createTransfer(), and used in other methods "
    "to refer to a specific transfer.";
// The upper bound in the text is the largest u32, in line with the U32 kind of the option, so both
// would have to change together.
constexpr const char* kPriorityHelp = "The priority to assign to a transfer. Accepted values "
                                      "are between 0 and 4294967295, inclusive.";
constexpr const char* kPriorityLaneHelp = "The priority lane to assign to a transfer.";
// The numbers are bits to be added: 7 is 1 + 2 + 4, reads and writes with the modification time
// preserved. prepareTransferFlags masks the sum before it is sent.
constexpr const char* kTransferFlagsHelp =
    "A flag which controls whether to enable writes and reads on the destination. 1 enables "
    "reads, 2 enables writes, 3 enables both reads and writes; 4 preserve modification time; 8 "
    "don't overwrite if the destination file is newer than the source file.";
// Unlike the transfer flags these are alternatives and not bits to add, so no mask is applied and
// the number is passed on as given.
constexpr const char* kOverwriteModeHelp =
    "How to handle creating files if a file with the same name already exists. 2 = only "
    "overwrite files when they're the same size, or file is zero sized; don't use temporary "
    "storage. 3 = never overwrite files. 4 = always overwrite files. 5 = always overwrite files "
    "but keep the previous version.";
// Zero and absent are different inputs: 0 is sent as a value and turns checkpoints off, while
// leaving the option out sends null.
constexpr const char* kCheckpointHelp =
    "How frequently to take a checkpoint. A checkpoint is a guarantee that files have been "
    "written to storage. If the receiver of a transfer is terminated and subsequently resumed, "
    "the transfer can safely continue from its last checkpoint. If 0 (zero), checkpoints are "
    "disabled.";
// Kilobits, not kilobytes: 8000 is one megabyte per second. The option is a Float, so fractions
// are accepted.
constexpr const char* kSendRateMaxHelp = "Maximum transfer rate in kilobits/second.";
constexpr const char* kMinCipherHelp = "Minimum desired encryption type.";
// In microseconds, so 2000000 makes two files whose times differ by 1.5 seconds count as equal.
constexpr const char* kFileTimeResolutionHelp =
    "Files with modification times within the given number of microseconds are considered "
    "equal.";

// Two of these options do not go to the client directly. transferFlags is masked first, and
// transferLog becomes an entry in the user data. There is no password option;
// prepareCreateTransfer obtains the password when userName is given. The true that ends the token
// row marks its value as secret.
constexpr ApiOptionSpec kCreateTransferOptions[] = {
    {"destinationId", ApiOptionKind::Text, true, kDestinationIdHelp},
    {"manifestId", ApiOptionKind::Text, true,
     "A manifest ID. Manifest IDs are returned from createManifest(), and used in other "
     "methods to refer to a specific manifest."},
    {"destinationPath", ApiOptionKind::Text, false,
     "Specifies a directory that will be created as the parent for all files in the transfer. "
     "The manifest paths are respected, and added below this destination path."},
    {"priority", ApiOptionKind::U32, false, kPriorityHelp},
    {"priorityLane", ApiOptionKind::Text, false, kPriorityLaneHelp},
    {"transferFlags", ApiOptionKind::U32, false, kTransferFlagsHelp},
    {"overwriteMode", ApiOptionKind::U32, false, kOverwriteModeHelp},
    {"checkpointFrequencySeconds", ApiOptionKind::U32, false, kCheckpointHelp},
    {"sendRateMax", ApiOptionKind::Float, false, kSendRateMaxHelp},
    {"userName", ApiOptionKind::Text, false, "A user name."},
    {"token", ApiOptionKind::Text, false,
     "A shared token or API token. Tokens are return from createSharedToken() or "
     "createAPIToken().",
     true},
    {"minCipher", ApiOptionKind::U32, false, kMinCipherHelp},
    {"fileTimeResolutionMicroseconds", ApiOptionKind::U64, false, kFileTimeResolutionHelp},
    {"timeoutSeconds", ApiOptionKind::Float, false,
     "Fail the transfer if it's disconnected for this many seconds. 0 seconds indicates no "
     "timeout."},
    {"transferLog", ApiOptionKind::Bool, false,
     "A flag wich enable the creation of individual transfer log data. The server must have "
     "enabled the option --log-transfer-dir"},
};

// A Switch differs from the Bool options elsewhere: it holds a value even when it is not on the
// command line, whereas an absent Bool reads as null.
constexpr ApiOptionSpec kGetTransferOptions[] = {
    {"transferId", ApiOptionKind::Text, true, kTransferIdHelp},
    {"getCompleteFlags", ApiOptionKind::Switch, false,
     "Request the transfer complete file flags."},
};

// All four are optional filters. before and after take transfer IDs and not times, so a caller can
// page through a long list by passing an ID from the previous page together with limit.
constexpr ApiOptionSpec kGetTransfersOptions[] = {
    {"destinationId", ApiOptionKind::Text, false, kDestinationIdHelp},
    {"before", ApiOptionKind::Text, false,
     "Filters the results to include only items before this transfer ID."},
    {"after", ApiOptionKind::Text, false,
     "Filters the results to include only items after this transfer ID."},
    {"limit", ApiOptionKind::U32, false, "The maximum number of results to retrieve."},
};

// The createTransfer settings that can serve as defaults for a destination. Options tied to one
// transfer, such as the manifest, path, user name, token and timeout, are absent. The names must
// stay as they are in the other table, because prepareTransferFlags looks up "transferFlags" for
// both commands.
constexpr ApiOptionSpec kUpdateTransferDefaultsOptions[] = {
    {"destinationId", ApiOptionKind::Text, true, kDestinationIdHelp},
    {"priority", ApiOptionKind::U32, false, kPriorityHelp},
    {"priorityLane", ApiOptionKind::Text, false, kPriorityLaneHelp},
    {"transferFlags", ApiOptionKind::U32, false, kTransferFlagsHelp},
    {"overwriteMode", ApiOptionKind::U32, false, kOverwriteModeHelp},
    {"checkpointFrequencySeconds", ApiOptionKind::U32, false, kCheckpointHelp},
    {"sendRateMax", ApiOptionKind::Float, false, kSendRateMaxHelp},
    {"minCipher", ApiOptionKind::U32, false, kMinCipherHelp},
    {"fileTimeResolutionMicroseconds", ApiOptionKind::U64, false, kFileTimeResolutionHelp},
};

constexpr ApiOptionSpec kWaitForTransferOptions[] = {
    {"transferId", ApiOptionKind::Text, true, kTransferIdHelp},
};

// Shared by both commands that take transferFlags. The result goes into input.prepared under the
// same name, and the call functions must read it from there with preparedValue; reading the plain
// option would give the unmasked number.
void prepareTransferFlags(ApiCallInput& input) {
    // With 35, which is 32 + 2 + 1, the mask leaves 3. With 32 it leaves 0, and that 0 is still
    // stored and sent. When the option is absent nothing is stored, so no flags value is made up.
    if (const u32* flags = input.optional<u32>("transferFlags"))
        input.prepared["transferFlags"] = u32(*flags & kTransferFlagsMask);
}

// Gathers everything callCreateTransfer later reads through preparedValue: the masked flags, the
// password and the user data. The key strings and stored types here must match those used there.
void prepareCreateTransfer(const ApiClientCommand&, ApiCallInput& input) {
    prepareTransferFlags(input);
    // The variable counts only with a user name: a token alone never sends a password.
    if (const std::string* userName = input.optional<std::string>("userName"))
        input.prepared["password"] = readDestinationPassword(*userName);
    // Starts with the origin entry, so the map is never empty and "userData" is present on every
    // createTransfer.
    UserData userData{{"transferOrigin", kOriginCommandLine}};
    const bool* transferLog = input.optional<bool>("transferLog");
    // The pointer is tested before it is read because the option may be absent. Absent and false
    // end the same way, with no "transferLog" key; false is not sent as "0".
    if (transferLog != nullptr && *transferLog)
        userData.emplace("transferLog", "1");
    // Stored as a UserData because callCreateTransfer asks for exactly that type; a change to the
    // alias reaches both sides.
    input.prepared["userData"] = userData;
}

// A wrapper that fits the signature of the prepare field. Its row has to name it: without this
// step preparedValue would find no flags, and a transferFlags option would be lost without a
// message.
void prepareUpdateTransferDefaults(const ApiClientCommand&, ApiCallInput& input) {
    prepareTransferFlags(input);
}

bool callCreateTransfer(APIClient& client, const ApiCallInput& input, u64&,
                        APIResult& result) {
    // The arguments come from three sources: required options by value, optional ones as pointers,
    // and prepared ones. userName, token and password follow each other with the same type, as do
    // the flags, overwrite mode and checkpoint interval, so a swap would compile. Without a user
    // name no password was prepared, and that argument stays empty.
    return client.createTransfer(
        input.value<std::string>("destinationId"), input.value<std::string>("manifestId"),
        input.optional<std::string>("destinationPath"), input.optional<u32>("priority"),
        input.optional<std::string>("priorityLane"),
        input.preparedValue<u32>("transferFlags"), input.optional<u32>("overwriteMode"),
        input.optional<u32>("checkpointFrequencySeconds"), input.optional<float>("sendRateMax"),
        input.optional<std::string>("userName"), input.optional<std::string>("token"),
        input.preparedValue<std::string>("password"), input.optional<u32>("minCipher"),
        input.optional<u64>("fileTimeResolutionMicroseconds"),
        input.optional<float>("timeoutSeconds"), input.preparedValue<UserData>("userData"),
        &result);
}

// The switch always holds a value, so "getCompleteFlags" is always sent.
bool callGetTransfer(APIClient& client, const ApiCallInput& input, u64&, APIResult& result) {
    // Asks for one transfer by its ID, such as the transferId in the result of createTransfer, and
    // returns its current state without waiting for it to finish.
    return client.getTransfer(input.value<std::string>("transferId"),
                              input.optional<bool>("getCompleteFlags"), &result);
}

bool callGetTransfers(APIClient& client, const ApiCallInput& input, u64&, APIResult& result) {
    // The first three pointers have the same type, so before and after could be exchanged
    // unnoticed, which would reverse the filter.
    return client.getTransfers(input.optional<std::string>("destinationId"),
                               input.optional<std::string>("before"),
                               input.optional<std::string>("after"),
                               input.optional<u32>("limit"), &result);
}

bool callUpdateTransferDefaults(APIClient& client, const ApiCallInput& input, u64&,
                                APIResult& result) {
    // Every setting left out is passed as null, so the client sees which defaults the user named.
    // The flags come from the prepare step here as well, so both commands drop the same high bits.
    return client.updateTransferDefaults(
        input.value<std::string>("destinationId"), input.optional<u32>("priority"),
        input.optional<std::string>("priorityLane"),
        input.preparedValue<u32>("transferFlags"), input.optional<u32>("overwriteMode"),
        input.optional<u32>("checkpointFrequencySeconds"), input.optional<float>("sendRateMax"),
        input.optional<u32>("minCipher"), input.optional<u64>("fileTimeResolutionMicroseconds"),
        &result);
}

bool callWaitForTransfer(APIClient& client, const ApiCallInput& input, u64&,
                         APIResult& result) {
    // Blocks inside the client for as long as the transfer needs. The command has no time limit
    // option, so a caller that wants one has to set it from outside.
    return client.waitForTransfer(input.value<std::string>("transferId"), &result);
}

// The two rows with transferFlags are also the two that set prepare; a new command that reads a
// prepared value has to set it as well. Designated initialisers must follow the order in which the
// struct declares its fields, which is why prepare comes last.
const ApiSubcommand kRows[] = {
    {.name = "createTransfer",
     .description =
         "Initiates a new transfer from a manifest, to a given destination. The returned "
         "structure provides a 'transferId' which may be submitted to getTransfer() in order "
         "to track the status of the transfer. Also provided is a 'processing' flag that, "
         "while True, indicates that it is still in progress. The 'processing' flag clears to "
         "False once the transfer is completed, if it fails, or when it is suspended.",
     .options = kCreateTransferOptions,
     .call = &callCreateTransfer,
     .prepare = &prepareCreateTransfer},
    {.name = "getTransfer",
     .description = "Returns a structure describing the current state of a transfer.",
     .options = kGetTransferOptions,
     .call = &callGetTransfer},
    {.name = "getTransfers",
     .description =
         "Returns a list of structures describing the state of all transfers. The "
         "``destinationId`` parameter is optional. If not specified, this returns a list of "
         "all known transfers for all destinations. You can specify the destinationId to "
         "limit the results to show only the transfers for a given destination.",
     .options = kGetTransfersOptions,
     .call = &callGetTransfers},
    {.name = "updateTransferDefaults",
     .description = "Updates the default values for new transfers.",
     .options = kUpdateTransferDefaultsOptions,
     .call = &callUpdateTransferDefaults,
     .prepare = &prepareUpdateTransferDefaults},
    {.name = "waitForTransfer",
     .description =
         "Waits for a transfer to finish sending all data. After a transfer is created, it may "
         "take some time to send its files to the destination. This may be used to wait until "
         "a transfer has finished sending all files. This will block until the manifest is "
         "complete.",
     .options = kWaitForTransferOptions,
     .call = &callWaitForTransfer},
};

} // namespace

// buildTable calls this once for every listed name, so it should stay a plain return of the fixed
// array.
std::span<const ApiSubcommand> apiTransferCommands() { return kRows; }

} // namespace vq

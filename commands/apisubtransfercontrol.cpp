// The sub-commands that act on one existing transfer: suspendTransfer, resumeTransfer,
// setTransferPriority and setTransferSendRateMax are asynchronous and always waited (no async
// switch); deleteTransfer and failTransfer are one synchronous call each.
//
// The send rate goes out as given, in kilobits per second; -1 (no throttling) included. The
// float kind refuses nan and inf, which have no JSON number form.
#include <string>

#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

namespace {

using quorvelle::APIClient;
using quorvelle::APIResult;

// Shared by all four option tables below, so a change of wording here shows in the help of each
// sub-command in this group.
constexpr const char* kTransferIdHelp =
    "A transfer ID. Transfer IDs are returned from createTransfer(), and used in other methods "
    "to refer to a specific transfer.";

// Serves the three sub-commands that need nothing but the id: deleteTransfer, resumeTransfer and
// suspendTransfer. In these tables the third field is true for an option its call function reads
// with value<>() and false for one read with optional<>(); change the two together.
constexpr ApiOptionSpec kTransferIdOnly[] = {
    {"transferId", ApiOptionKind::Text, true, kTransferIdHelp},
};

// The kind here and the type named in the call function must agree: Text is read as std::string,
// U32 as u32 and Float as float. The names are matched as plain strings, so a renamed option must
// be renamed in its call function too.
constexpr ApiOptionSpec kSetTransferPriorityOptions[] = {
    {"transferId", ApiOptionKind::Text, true, kTransferIdHelp},
    {"priority", ApiOptionKind::U32, false,
     "The priority to assign to a transfer. Accepted values are between 0 and 4294967295, "
     "inclusive."},
    {"priorityLane", ApiOptionKind::Text, false, "The priority lane to assign to a transfer."},
};

// Both options are marked true, because callSetTransferSendRateMax reads them with value<>() and
// has no path for a missing rate.
constexpr ApiOptionSpec kSetTransferSendRateMaxOptions[] = {
    {"transferId", ApiOptionKind::Text, true, kTransferIdHelp},
    {"sendRateMax", ApiOptionKind::Float, true, "Maximum transfer rate in kilobits/second."},
};

constexpr ApiOptionSpec kFailTransferOptions[] = {
    {"transferId", ApiOptionKind::Text, true, kTransferIdHelp},
    {"message", ApiOptionKind::Text, false, "Reason the transfer failed."},
};

// The call functions share one signature so that a table row can point at any of them. The
// client's own return value is passed back unchanged, and the answer or error goes into result.
bool callSuspendTransfer(APIClient& client, const ApiCallInput& input, u64& requestId,
                         APIResult& result) {
    return client.suspendTransferAsync(input.value<std::string>("transferId"), requestId,
                                       &result);
}

bool callResumeTransfer(APIClient& client, const ApiCallInput& input, u64& requestId,
                        APIResult& result) {
    return client.resumeTransferAsync(input.value<std::string>("transferId"), requestId,
                                      &result);
}

// Given neither value, the request still goes with the transfer id alone: the server decides.
bool callSetTransferPriority(APIClient& client, const ApiCallInput& input, u64& requestId,
                             APIResult& result) {
    // Both settings are passed on as optionals, which keeps "not given" apart from a real value:
    // priority 0 is within the accepted range and must not read as absent.
    return client.setTransferPriorityAsync(input.value<std::string>("transferId"),
                                           input.optional<u32>("priority"),
                                           input.optional<std::string>("priorityLane"),
                                           requestId, &result);
}

bool callSetTransferSendRateMax(APIClient& client, const ApiCallInput& input, u64& requestId,
                                APIResult& result) {
    // The option is parsed as a float and widened for the client. Widening changes nothing, so -1
    // arrives as exactly -1, but the precision is that of a float: whole rates are exact up to
    // 16777216.
    return client.setTransferSendRateMaxAsync(input.value<std::string>("transferId"),
                                              double(input.value<float>("sendRateMax")),
                                              requestId, &result);
}

// The request id stays unnamed because a synchronous call has none to hand out; the parameter is
// there only to fit the signature the table needs.
bool callDeleteTransfer(APIClient& client, const ApiCallInput& input, u64&,
                        APIResult& result) {
    return client.deleteTransfer(input.value<std::string>("transferId"), &result);
}

bool callFailTransfer(APIClient& client, const ApiCallInput& input, u64&, APIResult& result) {
    // A missing message is passed on as absent, not replaced by a text made up here.
    return client.failTransfer(input.value<std::string>("transferId"),
                               input.optional<std::string>("message"), &result);
}

// Rows stand in alphabetical order by name. Designated initializers must follow the order in which
// the fields are declared. The asynchronous flag has to match the function in the same row: it is
// set for the four that call an Async client method and left at its default for deleteTransfer and
// failTransfer, which never touch the request id.
const ApiSubcommand kRows[] = {
    {.name = "deleteTransfer",
     .description = "Deletes a transfer. A transfer may not be deleted while it is active. If "
                    "necessary, suspend it first.",
     .options = kTransferIdOnly,
     .call = &callDeleteTransfer},
    {.name = "failTransfer",
     .description = "Fails an active transfer.",
     .options = kFailTransferOptions,
     .call = &callFailTransfer},
    {.name = "resumeTransfer",
     .description =
         "Resumes a transfer that has been suspended. Resuming a transfer will restore it to "
         "the server's processing queue, and it will resume sending data to its destination. "
         "Only suspended transfers can be resumed. If a transfer is already complete, or has "
         "failed, this request will fail.",
     .options = kTransferIdOnly,
     .call = &callResumeTransfer,
     .asynchronous = true},
    {.name = "setTransferPriority",
     .description =
         "Adjusts the priority of an active transfer. Priority is specified as an unsigned "
         "integer from 0 to 4294967295. Lower values are considered higher priority; i.e. "
         "priority 1 takes precedence over priority 2. The default is 100. The priority of a "
         "transfer may be adjusted at any time while a transfer is being processed; if a "
         "transfer has completed, or if it has failed, attempting to adjust its priority will "
         "fail.",
     .options = kSetTransferPriorityOptions,
     .call = &callSetTransferPriority,
     .asynchronous = true},
    {.name = "setTransferSendRateMax",
     .description = "Adjusts the maximum send rate of a transfer. A rate of -1 turns off rate "
                    "throttling for this transfer.",
     .options = kSetTransferSendRateMaxOptions,
     .call = &callSetTransferSendRateMax,
     .asynchronous = true},
    {.name = "suspendTransfer",
     .description =
         "Suspending a transfer removes it from the server's processing queue, and it will "
         "stop sending data to its destination. The transfer is kept is its current "
         "(incomplete) state until it is resumed, or deleted. Only active transfers can be "
         "suspended. If a transfer is already complete, or has failed, this request will fail.",
     .options = kTransferIdOnly,
     .call = &callSuspendTransfer,
     .asynchronous = true},
};

} // namespace

// The span refers to the static array above and copies nothing, so it stays valid for the whole
// run of the program.
std::span<const ApiSubcommand> apiTransferControlCommands() { return kRows; }

} // namespace vq

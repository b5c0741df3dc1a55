// The sub-commands about connections: updateConnectionParams (asynchronous, always waited),
// getConnection and getConnections.
//
// The rates go out as given, in kilobits per second: the server owns their units, their order
// and the meaning of the rate-control method. The float kind refuses nan and inf, which have no
// JSON number form.
#include <string>

#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

namespace {

using quorvelle::APIClient;
using quorvelle::APIResult;

// Turns three connection requests into client calls by way of data rows. A row in kRows joins a
// sub-command's name and help to its option table and to a function that unpacks the parsed
// options into arguments; apiConnectionCommands hands the rows out. The option names tie table and
// function together as plain strings, so a rename has to be made in both. Options that were not
// given travel as null pointers, which keeps "not given" apart from zero or false.
constexpr const char* kConnectionIdHelp =
    "A connection ID. Connection IDs are returned from createDestination and getDestination, "
    "and used in other methods to refer to a specific connection.";

// Only connectionId is required, so only it may be read with value<>; on an option that was not
// given, value<> throws, while optional<> and widened() give null.
constexpr ApiOptionSpec kUpdateConnectionParamsOptions[] = {
    {"connectionId", ApiOptionKind::Text, true, kConnectionIdHelp},
    {"sendRateMin", ApiOptionKind::Float, false,
     "The minimum send rate allowed for this server, in kilobits-per-second. The Rate "
     "Controller will maintain the send rate at or above this value."},
    {"sendRateMax", ApiOptionKind::Float, false,
     "The maximum send rate allowed for this server, in kilobits-per-second. The Rate "
     "Controller will not allow the send rate to exceed this value."},
    {"sendRate", ApiOptionKind::Float, false,
     "The configured send rate for the server, in kilobits-per-second."},
    {"rateControlEnabled", ApiOptionKind::Bool, false,
     "If True, the Quorvelle Rate Controller is used to dynamically adjust the transfer rates "
     "for optimal performance."},
    {"rateControlMethod", ApiOptionKind::U32, false,
     "An integer representing the algorithm used to control send rate."},
};

constexpr ApiOptionSpec kGetConnectionOptions[] = {
    {"connectionId", ApiOptionKind::Text, true, kConnectionIdHelp},
};

constexpr ApiOptionSpec kGetConnectionsOptions[] = {
    {"limit", ApiOptionKind::U32, false, "The maximum number of results to retrieve."},
};

bool callUpdateConnectionParams(APIClient& client, const ApiCallInput& input, u64& requestId,
                                APIResult& result) {
    // widened() fills the double it is handed and returns its address, so each rate needs its own
    // variable, alive until the call returns. With only --sendRateMax 1000 the call gets null, a
    // pointer to 1000.0 and null; the initial zeros are not passed.
    double sendRateMin = 0, sendRateMax = 0, sendRate = 0;
    return client.updateConnectionParamsAsync(
        input.value<std::string>("connectionId"), input.widened("sendRateMin", sendRateMin),
        input.widened("sendRateMax", sendRateMax), input.widened("sendRate", sendRate),
        input.optional<bool>("rateControlEnabled"), input.optional<u32>("rateControlMethod"),
        requestId, &result);
}

bool callGetConnection(APIClient& client, const ApiCallInput& input, u64&, APIResult& result) {
    return client.getConnection(input.value<std::string>("connectionId"), &result);
}

bool callGetConnections(APIClient& client, const ApiCallInput& input, u64&,
                        APIResult& result) {
    // Without --limit a null pointer goes out, so no default number is chosen here.
    return client.getConnections(input.optional<u32>("limit"), &result);
}

// The asynchronous flag has to agree with the function: only callUpdateConnectionParams passes
// requestId on, and the two getters leave that parameter unnamed.
const ApiSubcommand kRows[] = {
    {.name = "getConnection",
     .description =
         "Returns the configuration for a specified connection. A connection describes "
         "amalgamate configuration information and performance statistics shared by "
         "destinations which connect to the same server. Connection IDs are returned from "
         "createDestination and getDestination.",
     .options = kGetConnectionOptions,
     .call = &callGetConnection},
    {.name = "getConnections",
     .description = "Returns the current configurations for all connections.",
     .options = kGetConnectionsOptions,
     .call = &callGetConnections},
    {.name = "updateConnectionParams",
     .description = "Updates the configuration for a given connection.",
     .options = kUpdateConnectionParamsOptions,
     .call = &callUpdateConnectionParams,
     .asynchronous = true},
};

} // namespace

std::span<const ApiSubcommand> apiConnectionCommands() { return kRows; }

} // namespace vq

// The destination sub-commands: createDestination, getDestination, getDestinations,
// deleteDestination, setSendRateMax, schedulePing and testConnection. setSendRateMax and
// schedulePing are asynchronous; the rest are one synchronous call each.
//
// testConnection reads the destination password (environment or prompt) before it connects, and
// may send the destination's API certificate so that the server gives credentials only to it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <boost/any.hpp>

#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"
#include "commands/clientapicommand.h"
#include "commands/commandlineerror.h"

namespace vq {

namespace {

using quorvelle::APIClient;
using quorvelle::APIResult;

// Describes the destination requests as rows and unpacks their options into client calls. Most
// rows need only an option table and a call function, with required options read by value and the
// others passed as pointers that are null when not given. The connection test has an extra step:
// prepareTestConnection runs first and leaves the certificate text and the password in
// input.prepared, and callTestConnection picks them up there by the same keys. That order matters,
// because the call function itself reads no file and asks for no password.
constexpr const char* kDestinationIdHelp =
    "A destination ID. Destination IDs are returned from createDestination, and used in other "
    "methods to refer to a specific destination.";
// Shared by createDestination, where the rate is optional, and setSendRateMax, where it is
// required, so the wording has to suit both.
constexpr const char* kSendRateMaxHelp =
    "The maximum send rate allowed for this server, in kilobits-per-second. The Rate "
    "Controller will not allow the send rate to exceed this value.";

// The kind fixes the type that the call function must ask for. senderPort is I32 and is read as
// int, while the other two ports are U16 and read as u16; asking for another type makes as<T>()
// throw at run time instead of converting.
constexpr ApiOptionSpec kCreateDestinationOptions[] = {
    {"destinationAddress", ApiOptionKind::Text, true,
     "The address (host name or IP) through which to connect to the destination."},
    {"sendRateMax", ApiOptionKind::Float, false, kSendRateMaxHelp},
    {"destinationPort", ApiOptionKind::U16, false,
     "The UDP port for a Quorvelle Receiver server that is the destination for a transfer."},
    {"authenticateDestination", ApiOptionKind::Bool, false,
     "Only allow connections to a destination with the public key specified by "
     "`destinationPublicKey."},
    {"destinationPublicKey", ApiOptionKind::Text, false,
     "The public key of the destination to use for authentication."},
    {"relayAddress", ApiOptionKind::Text, false,
     "The address (host name or IP) for the relay server, if using a relay. Otherwise "
     "unspecified."},
    {"relayPort", ApiOptionKind::U16, false,
     "The port for the relay server, if using a relay. Otherwise unspecified."},
    {"senderPort", ApiOptionKind::I32, false,
     "The UDP port used to communicate with the destination. Automatically chosen when "
     "unspecified."},
    {"exclusive", ApiOptionKind::Bool, false,
     "If set (true), create a new destination even there is an existing one with matching "
     "parameters. If not set (false), use a matching destination if it has been previously "
     "created. Default is false (not set)."},
    {"permanent", ApiOptionKind::Bool, false,
     "If set (true), the destination will be garbage collection if unused for long enough."},
};

// Used by both getDestination and deleteDestination, so an option added here appears in both
// sub-commands.
constexpr ApiOptionSpec kDestinationIdOptions[] = {
    {"destinationId", ApiOptionKind::Text, true, kDestinationIdHelp},
};

constexpr ApiOptionSpec kGetDestinationsOptions[] = {
    {"limit", ApiOptionKind::U32, false, "The maximum number of results to retrieve."},
};

constexpr ApiOptionSpec kSetSendRateMaxOptions[] = {
    {"destinationId", ApiOptionKind::Text, true, kDestinationIdHelp},
    {"sendRateMax", ApiOptionKind::Float, true, kSendRateMaxHelp},
};

constexpr ApiOptionSpec kSchedulePingOptions[] = {
    {"destinationId", ApiOptionKind::Text, true, kDestinationIdHelp},
    {"pingCount", ApiOptionKind::U16, true, "A number of pings to send."},
};

// The trailing true on token and password sets ApiOptionSpec::secret. The field defaults to false,
// so a new option that carries a credential has to set it explicitly.
constexpr ApiOptionSpec kTestConnectionOptions[] = {
    {"destinationId", ApiOptionKind::Text, true, kDestinationIdHelp},
    {"userName", ApiOptionKind::Text, false, "A user name."},
    {"token", ApiOptionKind::Text, false,
     "A shared token or API token. Tokens are return from createSharedToken() or "
     "createAPIToken().",
     true},
    {"password", ApiOptionKind::Text, false,
     "Optional password required for validating a shared or API token.", true},
    {"serverCertificate", ApiOptionKind::Text, false,
     "PEM file of the destination's API certificate; credentials go only to it."},
};

bool callCreateDestination(APIClient& client, const ApiCallInput& input, u64&,
                           APIResult& result) {
    // Storage for the widened rate; it has to outlive the call because a pointer to it is passed.
    // Without --sendRateMax that pointer is null and this zero is not sent.
    double sendRateMax = 0;
    // Several neighbouring arguments have the same pointer type, such as exclusive and permanent,
    // so swapping them would still compile. Keep the order of the client's parameters.
    return client.createDestination(
        input.value<std::string>("destinationAddress"), input.widened("sendRateMax", sendRateMax),
        input.optional<u16>("destinationPort"), input.optional<bool>("authenticateDestination"),
        input.optional<std::string>("destinationPublicKey"),
        input.optional<std::string>("relayAddress"), input.optional<u16>("relayPort"),
        input.optional<int>("senderPort"), input.optional<bool>("exclusive"),
        input.optional<bool>("permanent"), &result);
}

bool callGetDestination(APIClient& client, const ApiCallInput& input, u64&, APIResult& result) {
    return client.getDestination(input.value<std::string>("destinationId"), &result);
}

bool callGetDestinations(APIClient& client, const ApiCallInput& input, u64&,
                         APIResult& result) {
    return client.getDestinations(input.optional<u32>("limit"), &result);
}

bool callDeleteDestination(APIClient& client, const ApiCallInput& input, u64&,
                           APIResult& result) {
    return client.deleteDestination(input.value<std::string>("destinationId"), &result);
}

bool callSetSendRateMax(APIClient& client, const ApiCallInput& input, u64& requestId,
                        APIResult& result) {
    // The rate is required here, so it is read by value and cast directly instead of going through
    // widened(). The cast keeps the float's rounding: 0.1 arrives as about 0.10000000149, while
    // whole rates such as 1000 stay exact.
    return client.setSendRateMaxAsync(input.value<std::string>("destinationId"),
                                      static_cast<double>(input.value<float>("sendRateMax")),
                                      requestId, &result);
}

bool callSchedulePing(APIClient& client, const ApiCallInput& input, u64& requestId,
                      APIResult& result) {
    return client.schedulePingAsync(input.value<std::string>("destinationId"),
                                    input.value<u16>("pingCount"), requestId, &result);
}

// The password option's value is never sent: a destination password travels only when it was
// read for --userName, from the environment or the prompt, which keeps it out of the process's
// command line.
void prepareTestConnection(const ApiClientCommand&, ApiCallInput& input) {
    // Only a note: the run goes on. It goes to stderr so that stdout holds nothing but the JSON
    // result.
    if (input.optional<std::string>("password") != nullptr)
        std::fputs("Note: --password is not sent; with --userName the destination password is "
                   "read from QUORVELLE_TRANSFER_PASSWORD or the prompt.\n",
                   stderr);
    // The certificate is handled before the password, so a file that cannot be opened ends the run
    // before the user is prompted.
    if (const std::string* file = input.optional<std::string>("serverCertificate")) {
        std::error_code error;
        std::ifstream in;
        // The error_code overload reports a missing path as false instead of throwing, and
        // directories and pipes are false as well. In all these cases the stream stays closed and
        // the check below throws the one common message. Binary mode keeps the file's bytes
        // unchanged on platforms that translate line ends.
        if (std::filesystem::is_regular_file(*file, error))
            in.open(*file, std::ios::binary);
        std::ostringstream text;
        if (in.is_open())
            text << in.rdbuf();
        if (!in.is_open() || in.bad())
            throw CommandLineError("Cannot read the server certificate file: " + *file,
                                   ExitCode_CommandLine);
        // The option of this name holds a path, while the prepared entry of the same name holds
        // the file's text. They live in separate maps, so neither overwrites the other.
        input.prepared["serverCertificate"] = text.str();
    }
    // Without --userName no "password" entry is made, and the call later passes null for it.
    if (const std::string* userName = input.optional<std::string>("userName"))
        input.prepared["password"] = readDestinationPassword(*userName);
}

bool callTestConnection(APIClient& client, const ApiCallInput& input, u64&, APIResult& result) {
    // The password and certificate come from preparedValue(), not optional(): reading the options
    // would send the typed password and the file's path instead. preparedValue() gives null for a
    // missing entry, and also when the stored type is not exactly std::string, so a change of type
    // in the prepare step must be matched here.
    return client.testConnection(input.value<std::string>("destinationId"),
                                 input.optional<std::string>("userName"),
                                 input.optional<std::string>("token"),
                                 input.preparedValue<std::string>("password"),
                                 input.preparedValue<std::string>("serverCertificate"),
                                 &result);
}

// Designated initialisers must follow the field order of ApiSubcommand, so prepare comes after
// call and before asynchronous. Of the two asynchronous rows only schedulePing offers the async
// switch; setSendRateMax has no way to skip the wait. The testConnection row must keep its prepare
// step, or the certificate and password would silently be passed as null.
const ApiSubcommand kRows[] = {
    {.name = "createDestination",
     .description =
         "Adds a new destination to the Quorvelle server. A destination represents a Quorvelle "
         "Receiver server, and is identified by its host name (or IP) and its receiver port. "
         "Only a single destination may be created for each combination of host name and "
         "receiver port unless a tag is added to disambiguate the destinations. An error is "
         "raised if the sender port is already in use.",
     .options = kCreateDestinationOptions,
     .call = &callCreateDestination},
    {.name = "getDestination",
     .description = "Returns the configuration for a specified destination. A destination "
                    "represents a Quorvelle Receiver server, and is identified by its host "
                    "name (or IP) and its receiver port.",
     .options = kDestinationIdOptions,
     .call = &callGetDestination},
    {.name = "getDestinations",
     .description = "Returns the current configurations for all known destinations.",
     .options = kGetDestinationsOptions,
     .call = &callGetDestinations},
    {.name = "deleteDestination",
     .description =
         "Deletes a destination. This deletes all manifests and all transfers associated with "
         "the destination. If the destination is recreated, any manifests and transfers will "
         "need to be recreated, as well. A destination may not be deleted while any transfers "
         "are active. You must delete, or at least suspend, any active transfers first.",
     .options = kDestinationIdOptions,
     .call = &callDeleteDestination},
    {.name = "setSendRateMax",
     .description =
         "Submits a request to adjust the maximum send rate for the specified destination. "
         "When the maximum send rate is adjusted, the minimum send rate and actual send rate "
         "will also be adjusted, if necessary, so as not to exceed the maximum rate.",
     .options = kSetSendRateMaxOptions,
     .call = &callSetSendRateMax,
     .asynchronous = true},
    {.name = "schedulePing",
     .description =
         "Schedules a series of pings to be sent to a destination. Pings are scheduled and "
         "interleaved into the transmission protocol at a regulated frequency. A response is "
         "assigned to the Destination as 'lastReceiverDestinationId'. Use getDestination to "
         "monitor a ping response.",
     .options = kSchedulePingOptions,
     .call = &callSchedulePing,
     .asynchronous = true,
     .asyncSwitch = true},
    {.name = "testConnection",
     .description = "Run test connection to a specified destination.",
     .options = kTestConnectionOptions,
     .call = &callTestConnection,
     .prepare = &prepareTestConnection},
};

} // namespace

// The span points at kRows, which has static storage, so callers may keep it for the whole run.
std::span<const ApiSubcommand> apiDestinationCommands() { return kRows; }

} // namespace vq

// The sub-commands about the server as a whole: garbageCollect, getServerInfo,
// getThirdPartyLicenses and setExternalAddress. Each is one synchronous call.
#include <string>

#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

namespace {

using quorvelle::APIClient;
using quorvelle::APIResult;

// The kind is Switch, not Bool, but the callback still reads the value as bool.
constexpr ApiOptionSpec kGarbageCollectOptions[] = {
    {"force", ApiOptionKind::Switch, false,
     "If set, disregards the grace period for items that are ready to be garbage collected and "
     "discard immediately."},
};

// Required, so the callback reads it with value<std::string>. A domain name and an IP address are
// not told apart here: both travel as the same text.
constexpr ApiOptionSpec kSetExternalAddressOptions[] = {
    {"externalAddress", ApiOptionKind::Text, true,
     "A string represents the server's domain name or external IP address."},
};

// The switch always holds a value, so "force" is always sent: false when not written.
bool callGarbageCollect(APIClient& client, const ApiCallInput& input, u64&, APIResult& result) {
    return client.garbageCollect(input.optional<bool>("force"), &result);
}

// Neither the input nor the request id is named: the row has no options, and a synchronous call
// has no id to hand back. Both stay so that the signature fits the row's call field.
bool callGetServerInfo(APIClient& client, const ApiCallInput&, u64&, APIResult& result) {
    return client.getServerInfo(&result);
}

bool callGetThirdPartyLicenses(APIClient& client, const ApiCallInput&, u64&,
                               APIResult& result) {
    return client.getThirdPartyLicenses(&result);
}

bool callSetExternalAddress(APIClient& client, const ApiCallInput& input, u64&,
                            APIResult& result) {
    return client.setExternalAddress(input.value<std::string>("externalAddress"), &result);
}

// No row sets asynchronous, which fits callbacks that leave the request id untouched; a callback
// moved to an Async method would need the flag as well. The two rows without options turn
// parsesWords off, so giving one of them an option means removing that line too.
const ApiSubcommand kRows[] = {
    {.name = "garbageCollect",
     .description = "Initiates an immediate garbage collection on the connected server.",
     .options = kGarbageCollectOptions,
     .call = &callGarbageCollect},
    {.name = "getServerInfo",
     .description =
         "Returns information about the connected server, including its name and API version.",
     .call = &callGetServerInfo,
     .parsesWords = false},
    {.name = "getThirdPartyLicenses",
     .description =
         "Returns the licenses for third-party software components used by Quorvelle.",
     .call = &callGetThirdPartyLicenses,
     .parsesWords = false},
    {.name = "setExternalAddress",
     .description = "Sets the server's external address.It can be either a full qualified "
                    "domain name or IP address.",
     .options = kSetExternalAddressOptions,
     .call = &callSetExternalAddress},
};

} // namespace

// A view of the static array above, valid after the return; its length follows the number of rows.
std::span<const ApiSubcommand> apiServerInfoCommands() { return kRows; }

} // namespace vq

// The sub-commands about the receiving side: recvAllowOnlyAuthorizedClients,
// recvAddAuthorizedClient, recvRemoveAuthorizedClient, recvGetSources, recvGetTransfers and
// recvGetIdlePort. Each sends an asynchronous method and always waits for its outcome.
//
// Nothing is judged here: a public key goes to the server as typed, and the server alone
// decides whether it is one.
#include <string>

#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

namespace {

using quorvelle::APIClient;
using quorvelle::APIResult;

// The true in third place goes with how the callback reads the option: value<bool> here,
// optional<bool> where the field is false, as for getTransferInfo. Change the two together. The
// name is looked up as plain text, so a spelling that differs between this table and the callback
// still compiles.
constexpr ApiOptionSpec kAllowOnlyAuthorizedOptions[] = {
    {"onlyAuthorizedClientsAllowed", ApiOptionKind::Bool, true,
     "True restricts connections to allow only clients authorized with "
     "addAuthorizedClientAsync. False allows connections from any client."},
};

// Shared by the add and the remove rows: a new name or kind here has to be followed in both
// callbacks, which read the option as std::string under this exact name.
constexpr ApiOptionSpec kClientPublicKeyOptions[] = {
    {"clientPublicKey", ApiOptionKind::Text, true,
     "The public key of a trusted Quorvelle Sender server that is authorized to connect to a "
     "Receiver server."},
};

// The false in third place makes this one optional, so its callback goes through optional<bool>
// and not value<bool>.
constexpr ApiOptionSpec kGetTransfersOptions[] = {
    {"getTransferInfo", ApiOptionKind::Bool, false,
     "If true, adds each transfer's information record to the result."},
};

// Parsed so that a malformed word is still refused, but never sent: the server's method has
// no such parameter.
constexpr ApiOptionSpec kGetIdlePortOptions[] = {
    {"query", ApiOptionKind::Bool, false,
     "Returns current idle receiving ports with current transfer count."},
};

bool callAllowOnlyAuthorized(APIClient& client, const ApiCallInput& input, u64& requestId,
                             APIResult& result) {
    // The flag keeps the sense it was typed in: true restricts, false opens the server to any
    // client. requestId refers to the caller's variable, so an id the client stores there is seen
    // by the caller, and the client's own bool is returned unchanged.
    return client.recvAllowOnlyAuthorizedClientsAsync(
        input.value<bool>("onlyAuthorizedClientsAllowed"), requestId, &result);
}

bool callAddAuthorizedClient(APIClient& client, const ApiCallInput& input, u64& requestId,
                             APIResult& result) {
    return client.recvAddAuthorizedClientAsync(input.value<std::string>("clientPublicKey"),
                                               requestId, &result);
}

bool callRemoveAuthorizedClient(APIClient& client, const ApiCallInput& input, u64& requestId,
                                APIResult& result) {
    // Takes the same option and the same argument types as the add callback; only the method name
    // differs. A mix-up of the two would compile and authorize a key that was meant to be dropped.
    return client.recvRemoveAuthorizedClientAsync(input.value<std::string>("clientPublicKey"),
                                                  requestId, &result);
}

// The input stays in the signature, unnamed, because the function must fit the pointer type of the
// row's call field, even though this row has no options to read.
bool callGetSources(APIClient& client, const ApiCallInput&, u64& requestId, APIResult& result) {
    return client.recvGetSourcesAsync(requestId, &result);
}

bool callGetTransfers(APIClient& client, const ApiCallInput& input, u64& requestId,
                      APIResult& result) {
    return client.recvGetTransfersAsync(input.optional<bool>("getTransferInfo"), requestId,
                                        &result);
}

// With the input unread, query given as true, given as false or left out all lead to the same
// request.
bool callGetIdlePort(APIClient& client, const ApiCallInput&, u64& requestId,
                     APIResult& result) {
    return client.getIdleReceiverPortAsync(requestId, &result);
}

// Designated initializers must follow the order in which ApiSubcommand declares its fields, and a
// field left out keeps its default. All six rows set asynchronous, matching callbacks that hand
// requestId to an Async method. recvGetSources is the one row without options and the one that
// turns parsesWords off; recvGetIdlePort leaves it alone, since its query word still has to be
// parsed.
const ApiSubcommand kRows[] = {
    {.name = "recvAllowOnlyAuthorizedClients",
     .description =
         "Enables or disables the restriction to allow only authorized clients to connect to "
         "this server. When enabled, only incoming connections from trusted clients will be "
         "accepted. Trusted clients can be added using addAuthorizedClient and removed using "
         "removeAuthorizedClient.",
     .options = kAllowOnlyAuthorizedOptions,
     .call = &callAllowOnlyAuthorized,
     .asynchronous = true},
    {.name = "recvAddAuthorizedClient",
     .description =
         "Adds a public key to the list of authorized clients. If "
         "allowOnlyAuthorizedClientsAsync() is used to restrict incoming connections, a "
         "Receiver server will allow incoming connections only from trusted clients. Adding a "
         "client's public key will permit it to connect. If a Quorvelle server was launched "
         "with the --persistent-state-dir flag, its list of authorized clients will be saved, "
         "and restored if the server is restarted. If a Quorvelle server is launched without "
         "this flag, its list of authorized clients must be configured again.",
     .options = kClientPublicKeyOptions,
     .call = &callAddAuthorizedClient,
     .asynchronous = true},
    {.name = "recvRemoveAuthorizedClient",
     .description =
         "Removes a public key from the list of authorized clients. If "
         "allowOnlyAuthorizedClientsAsync() is used to restrict incoming connections, a "
         "Receiver server will allow incoming connections only from trusted clients. Removing "
         "a client's public key will result in its connections being refused. If a Quorvelle "
         "server was launched with the --persistent-state-dir flag, its list of authorized "
         "clients will be saved, and restored if the server is restarted. If a Quorvelle server "
         "is launched without this flag, its list of authorized clients must be configured "
         "again.",
     .options = kClientPublicKeyOptions,
     .call = &callRemoveAuthorizedClient,
     .asynchronous = true},
    {.name = "recvGetSources",
     .description = "Returns a structure describing the sources that have established a "
                    "connection with this Receiver. A \"source\" is a Quorvelle Sender, from the "
                    "viewpoint of a Receiver.",
     .call = &callGetSources,
     .asynchronous = true,
     .parsesWords = false},
    {.name = "recvGetTransfers",
     .description = "Returns the transfers that are known to a Receiver.",
     .options = kGetTransfersOptions,
     .call = &callGetTransfers,
     .asynchronous = true},
    {.name = "recvGetIdlePort",
     .description = "Returns an idle receiving port available for transfer.",
     .options = kGetIdlePortOptions,
     .call = &callGetIdlePort,
     .asynchronous = true},
};

} // namespace

// The span is a view of kRows, not a copy; the array has static storage, so the view outlives the
// call. Its length comes from the array's type, so a seventh row needs no count changed here.
std::span<const ApiSubcommand> apiReceiverCommands() { return kRows; }

} // namespace vq

// The sub-commands that ask about an asynchronous request by its id: getRequestStatus and
// getRequestResult. Each is one synchronous call.
//
// The server numbers requests per connection, and every run opens a new one: an id printed by
// an earlier run's --async never reaches that request; 0 names this run's own authentication.

#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

namespace {

using quorvelle::APIClient;
using quorvelle::APIResult;

constexpr ApiOptionSpec kRequestIdOptions[] = {
    {"requestId", ApiOptionKind::U64, true,
     "A request ID. Request IDs are returned for asynchronous commands. Provide a request ID "
     "to getRequestStatus() and getRequestResult() to monitor the status of a request. See How "
     "To Use A Request ID."},
};

bool callGetRequestStatus(APIClient& client, const ApiCallInput& input, u64&,
                          APIResult& result) {
    return client.getRequestStatus(input.value<u64>("requestId"), &result);
}

bool callGetRequestResult(APIClient& client, const ApiCallInput& input, u64&,
                          APIResult& result) {
    return client.getRequestResult(input.value<u64>("requestId"), &result);
}

const ApiSubcommand kRows[] = {
    {.name = "getRequestResult",
     .description =
         "Returns the result for an asynchronous request, identified by its RequestId. This "
         "blocks until the result is available. If a request fails, this will yield no result. "
         "Use getRequestStatus to determine the cause of the failure.",
     .options = kRequestIdOptions,
     .call = &callGetRequestResult},
    {.name = "getRequestStatus",
     .description =
         "Returns the status for an asynchronous request, identified by its RequestId. When an "
         "asynchronous request is complete, its result is available to getRequestResult.",
     .options = kRequestIdOptions,
     .call = &callGetRequestStatus},
};

} // namespace

std::span<const ApiSubcommand> apiRequestCommands() { return kRows; }

} // namespace vq

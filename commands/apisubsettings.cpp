// The sub-commands about the server's settings, its event log and echo: updateBandwidthLimits,
// updateGarbageCollectSettings, getEventLog and echo. Each is one synchronous call; the server
// judges every value (the rates, the interval's range, who may change a setting).
#include <string>

#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

namespace {

using quorvelle::APIClient;
using quorvelle::APIResult;

// All seven are optional, so a run may name just one limit. Each kind has to agree with the type
// the callback asks for: Bool with bool, Float with float, U32 with u32.
constexpr ApiOptionSpec kBandwidthOptions[] = {
    {"incomingLimitActive", ApiOptionKind::Bool, false, "Apply limits to incoming data."},
    {"incomingRateLimit", ApiOptionKind::Float, false,
     "The maximum rate that data will be received, in kilobits/second."},
    {"incomingMaxConnections", ApiOptionKind::U32, false,
     "The maximum number of incoming connections permitted."},
    {"outgoingLimitActive", ApiOptionKind::Bool, false, "Apply limits to outgoing data."},
    {"outgoingRateLimit", ApiOptionKind::Float, false,
     "The maximum rate that data will be sent, in kilobits/second."},
    {"borrowIncoming", ApiOptionKind::Bool, false,
     "If there is an incoming rate limit, allow unused incoming bandwidth to be added to the "
     "outgoing rate limit."},
    {"borrowOutgoing", ApiOptionKind::Bool, false,
     "If there is an outgoing rate limit, allow unused outgoing bandwidth to be added to the "
     "incoming rate limit."},
};

// The ranges stand only in the help text. The u32 type itself reaches 4294967295, so an interval
// of 59 or of 3000000000 fits it and is passed on by the callback for the server to judge.
constexpr ApiOptionSpec kGarbageCollectSettingsOptions[] = {
    {"intervalSeconds", ApiOptionKind::U32, false,
     "The time, in seconds, between each garbage collection. Allowed range is from 60 (1 "
     "minute) to 2147483647 (about 68 years)."},
    {"timeLimitSeconds", ApiOptionKind::U32, false,
     "The grace period, in seconds, to allow for items that are ready to be garbage collected. "
     "If 0, all eligible items will be discarded immediately. If non-zero, keep items that have "
     "been ready for garbage collection for less time than specified. Allowed range is from 0 "
     "to 2147483647 (about 68 years)."},
};

// The times are 64-bit for a reason: the row's description gives event timestamps in microseconds
// since the epoch, and a 32-bit count of microseconds runs out after about 71 minutes.
constexpr ApiOptionSpec kEventLogOptions[] = {
    {"eventName", ApiOptionKind::Text, false,
     "Filters an event log to include only this event type."},
    {"before", ApiOptionKind::U64, false,
     "Filters the results to include only items before this time."},
    {"after", ApiOptionKind::U64, false,
     "Filters the results to include only items after this time."},
    {"limit", ApiOptionKind::U32, false, "The maximum number of results to retrieve."},
};

// Optional, so echo can be run with no text at all.
constexpr ApiOptionSpec kEchoOptions[] = {
    {"text", ApiOptionKind::Text, false, "An optional string to be echoed by the server."},
};

// The client writes the parameters in the request's own order, which differs from the order
// the options are listed in.
bool callUpdateBandwidthLimits(APIClient& client, const ApiCallInput& input, u64&,
                               APIResult& result) {
    // The arguments are matched by position. borrowOutgoing comes fourth, beside the incoming
    // limits it can raise, and borrowIncoming seventh, beside the outgoing ones, while the table
    // lists them last, in the opposite order. Both are optional bools, as are the two active
    // flags, so swapping any of these compiles and silently changes the wrong setting.
    return client.updateBandwidthLimits(
        input.optional<bool>("incomingLimitActive"), input.optional<float>("incomingRateLimit"),
        input.optional<u32>("incomingMaxConnections"), input.optional<bool>("borrowOutgoing"),
        input.optional<bool>("outgoingLimitActive"), input.optional<float>("outgoingRateLimit"),
        input.optional<bool>("borrowIncoming"), &result);
}

bool callUpdateGarbageCollectSettings(APIClient& client, const ApiCallInput& input, u64&,
                                      APIResult& result) {
    // Both arguments have the same type, so their order is the only thing that keeps the interval
    // between collections apart from the grace period. With 3600 and 0, collection runs hourly and
    // discards eligible items at once; swapped, the interval would be 0, below the stated minimum
    // of 60.
    return client.updateGarbageCollectSettings(input.optional<u32>("intervalSeconds"),
                                               input.optional<u32>("timeLimitSeconds"), &result);
}

bool callGetEventLog(APIClient& client, const ApiCallInput& input, u64&, APIResult& result) {
    // before precedes after, as in the option table. The two share a type, so exchanging them
    // would compile and turn a window between two times inside out.
    return client.getEventLog(input.optional<std::string>("eventName"),
                              input.optional<u64>("before"), input.optional<u64>("after"),
                              input.optional<u32>("limit"), &result);
}

bool callEcho(APIClient& client, const ApiCallInput& input, u64&, APIResult& result) {
    // Read with optional to match the false in the option's third field; the echoed text comes
    // back through result.
    return client.echo(input.optional<std::string>("text"), &result);
}

// Every row has options, so none turns parsesWords off, and none sets asynchronous, as the
// callbacks ignore the request id. A new row needs its option table, its callback and the names
// they share kept in step, because the compiler does not compare the strings.
const ApiSubcommand kRows[] = {
    {.name = "updateBandwidthLimits",
     .description = "Sets limits on incoming and outgoing bandwidth utilizations. Bandwidth "
                    "limits can only be modified by a superuser.",
     .options = kBandwidthOptions,
     .call = &callUpdateBandwidthLimits},
    {.name = "updateGarbageCollectSettings",
     .description = "Configures garbage collection. Garbage collection can only be modified by "
                    "a superuser.",
     .options = kGarbageCollectSettingsOptions,
     .call = &callUpdateGarbageCollectSettings},
    {.name = "getEventLog",
     .description =
         "Returns the Quorvelle event log. The log is retrieved chronologically, ordered oldest "
         "event to newest. Optional parameters may be provided to filter which events are "
         "retrieved. Each event item contains two reliable keys:     _event: This is the event "
         "name; e.g. \"serverStarted\", \"transferUpdated\".     _timestamp: The timestamp of "
         "the event. Expressed in microseconds since the epoch. Remaining keys are dependent on "
         "the event type, typically those as described in the associated structure.",
     .options = kEventLogOptions,
     .call = &callGetEventLog},
    {.name = "echo",
     .description = "Sends the (optionally) given text to the server, and returns it from the "
                    "server.",
     .options = kEchoOptions,
     .call = &callEcho},
};

} // namespace

// Hands out a view of the static array, so the rows must stay at namespace scope or be otherwise
// static; a local array would leave the caller with a dangling span.
std::span<const ApiSubcommand> apiSettingsCommands() { return kRows; }

} // namespace vq

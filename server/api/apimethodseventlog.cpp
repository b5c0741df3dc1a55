// getEventLog: the event log read on the connection's own "API requests" thread (so it runs
// after the connection's earlier asynchronous requests) while the connection thread waits and
// keeps the client alive.
#include <limits>

#include "arch/clock.h"
#include "arch/log.h"
#include "server/api/apimanager.h"
#include "server/api/apimethodhelpers.h"
#include "server/events/eventlog.h"

namespace vq {

namespace {

// Non-wranglers see only their own events, a token user only those of its own token session.
EventLogFilter makeEventLogFilter(const User::Ptr& caller, const std::string& eventName,
                                  u64 before, u64 after)
{
    // The filter owns its copies and its own reference to the caller, because it runs later on
    // another thread.
    return [caller, eventName, before, after](u64 timestamp, const std::string& name,
                                              bool hasActor, const w4::WinSID& actorSid,
                                              const SharedTokenSessionId& actorSession) {
        if (!(caller->getPermissions() & Permission_Wrangler)) {
            // A missing actor or an empty SID on either side hides the event, so two empty SIDs
            // never count as a match.
            if (!hasActor || actorSid.empty() || caller->getSid().empty() ||
                actorSid != caller->getSid())
                return false;
            if (caller->isTokenUser() && !(actorSession == caller->getTokenSessionId()))
                return false;
        }
        if (!eventName.empty() && name != eventName)
            return false;
        // Both bounds are exclusive and 0 switches a bound off: after 100 and before 200 lets 101
        // to 199 through.
        if (before != 0 && timestamp >= before)
            return false;
        if (after != 0 && timestamp <= after)
            return false;
        return true;
    };
}

} // namespace

bool APIManager::getEventLog(const Input& in, Output& out, const AliveProbe& probe)
{
    if (!checkPermission(in, out, Permission_EventLog))
        return false;

    // An empty name is allowed here and means every name.
    std::string eventName;
    // An empty name is logged and the request goes on; the filter then skips its name test.
    if (in.parameters->get("eventName", eventName) && eventName.empty())
        QV_LOG_ERROR("String must not be empty.");
    u64 before = 0, after = 0;
    u32 limit = 0;
    (void)in.parameters->get("before", before);
    (void)in.parameters->get("after", after);
    (void)in.parameters->get("limit", limit);

    ConnectionData& connection = connectionData(in);
    EventLogFilter filter = makeEventLogFilter(connection.user, eventName, before, after);
    // Clamped before the cast so that a large limit cannot turn negative: 3000000000 becomes
    // 2147483647. A missing limit is passed on as 0.
    const i32 count = limit > u32(std::numeric_limits<i32>::max())
                          ? std::numeric_limits<i32>::max()
                          : static_cast<i32>(limit);

    auto request = RequestData<w4::json::Writer>::create();
    // The body holds its own reference to the request, so the writer it fills stays alive when
    // this method returns early because the client left.
    auto body = [request, filter = std::move(filter), count]() {
        if (!EventLog::sEventLog)
            return RequestHandlerResult("No event log", ErrorType_OperationFailed);
        EventLog::sEventLog->writeJson(request->value, filter, count);
        return RequestHandlerResult();
    };
    if (!submitTrackedRequest(connection, request, std::move(body)))
        return fail(out, kResourceError, ErrorType_ResourceUnavailable);

    u64 lastProbe = w4::monotonicMicros();
    // The finished state is tested before the client is probed, so a result that is already there
    // is returned without another probe or wait.
    while (!request->isFinished()) {
        if (!clientStillThere(probe, lastProbe, out))
            return false;
        connection.waitForCompletion(kWaitPollMs);
    }
    // Any end other than State_Complete gets this one message; the body's own error text is not
    // copied to the reply.
    if (request->state() != RequestDataBase::State_Complete) {
        out.message = "Failed to retrieve event log.";
        out.errorType = ErrorType_OperationFailed;
        return false;
    }
    out.message = "Event log read.";
    // Read only once the request has finished, when the body no longer writes to the value.
    out.result.writeRawObject(request->value);
    return true;
}

} // namespace vq

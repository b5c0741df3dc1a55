// The permission check every handler starts with, and asynchronous requests: queued on the
// connection's own processor, kept in its request store, read back by id.
#include "arch/audit.h"
#include "arch/clock.h"
#include "arch/log.h"
#include "server/api/apimanager.h"
#include "server/api/apimethodhelpers.h"

namespace vq {

namespace {

// Shared by getRequestStatus and getRequestResult, so an expired id and one that was never issued
// read the same to the client.
constexpr const char* kUnknownRequest =
    "No request with specified ID. The ID has expired, or has never been issued.";

} // namespace

// Both refusals fill out.message and out.errorType and write an audit entry before returning
// false, so the handler can return at once. The mask is judged only once the user is known to be
// authenticated.
bool APIManager::checkPermission(const Input& in, Output& out, Permission mask)
{
    ConnectionData& data = connectionData(in);
    if (!data.user || !data.user->isAuthed()) {
        out.message = "You have not authenticated yet.";
        out.errorType = ErrorType_NotAuthenticated;
        // data.user may be null here; the audit entry then carries a default-constructed
        // AuditUser.
        w4::auditFailure("Not authenticated",
                         data.user ? data.user->auditUser() : w4::AuditUser());
        return false;
    }
    if (permissionAllows(data.user->getPermissions(), mask))
        return true;
    // The bit test picks the wording and nothing else: a mask that holds Permission_Superuser
    // among other bits gets the super user text, with the same error type.
    out.message = (mask & Permission_Superuser)
                      ? "You must have super user permission to use this method."
                      : "You don't have enough permission to use this method.";
    out.errorType = ErrorType_InsufficientPermissions;
    w4::auditFailure("API access with insufficient permission", data.user->auditUser());
    return false;
}

// Room in the store is checked first, then the body is queued, then the request is stored, so a
// refused submission leaves no entry behind. The body may already be running when the id reaches
// the caller.
bool APIManager::startAsyncRequest(const Input& in, Output& out,
                                   const boost::intrusive_ptr<RequestDataBase>& data,
                                   std::function<RequestHandlerResult()> body,
                                   RequestStore::JsonWriterFn statusWriter,
                                   RequestStore::JsonWriterFn resultWriter, u64* requestId)
{
    ConnectionData& connection = connectionData(in);
    // The request object must be new: one that has left State_Init stops the process here instead
    // of being queued again.
    QV_CHECK_FATAL(data && data->state() == RequestDataBase::State_Init);
    if (storeFull(connection, out))
        return false;
    if (!submitTrackedRequest(connection, data, std::move(body)))
        return fail(out, kResourceError, ErrorType_ResourceUnavailable);
    // The lambda holds its own intrusive_ptr, which keeps the request data alive for as long as
    // the store keeps the writer.
    if (!statusWriter)
        statusWriter = [data](w4::json::Writer& w) { writeRequestStatus(data, w); };
    // A request without a result of its own is read back as the empty object {}.
    if (!resultWriter)
        resultWriter = [](w4::json::Writer& w) { w << w4::json::StartObject << w4::json::EndObject; };
    const u64 id = connection.requestStore.add(data, std::move(statusWriter),
                                               std::move(resultWriter));
    if (requestId)
        *requestId = id;
    return true;
}

void APIManager::writeRequestStatus(const boost::intrusive_ptr<RequestDataBase>& data,
                                    w4::json::Writer& writer)
{
    RequestStore::writeStatus(*data, writer);
}

void APIManager::writeU16Result(const boost::intrusive_ptr<RequestData<u16>>& data,
                                w4::json::Writer& writer, const std::string& key)
{
    writer.StartObject();
    writer.Key(key.c_str());
    writer.Uint(data->value);
    writer.EndObject();
}

void APIManager::writeStringListResult(
    const boost::intrusive_ptr<RequestData<std::vector<std::string>>>& data,
    w4::json::Writer& writer, const std::string& key)
{
    writer.StartObject();
    writer.Key(key.c_str());
    writer << data->value;
    writer.EndObject();
}

bool APIManager::getRequestStatus(const Input& in, Output& out)
{
    u64 id = 0;
    if (!in.parameters->getRequired("requestId", id))
        return missingParameter(out, "requestId");
    Response r = connectionData(in).requestStore.fetchStatus(id, out.result);
    if (!r.success) {
        // The store's own message wins; the general text fills in only for an empty one. The error
        // code is passed on either way.
        out.message = r.message.empty() ? kUnknownRequest : r.message;
        out.errorType = r.code;
        return false;
    }
    return true;
}

// Blocks until the request finishes, fails, turns out to be unknown or the client is gone; the
// loop has no time limit of its own.
bool APIManager::getRequestResult(const Input& in, Output& out, const AliveProbe& probe)
{
    u64 id = 0;
    if (!in.parameters->getRequired("requestId", id))
        return missingParameter(out, "requestId");
    ConnectionData& connection = connectionData(in);
    u64 lastProbe = w4::monotonicMicros();
    for (;;) {
        // Fetching comes before the probe and the wait, so a request that is already finished is
        // answered without delay.
        const RequestStore::FetchStatus fetched = connection.requestStore.fetchResult(id, out.result);
        switch (fetched.status) {
        case RequestStore::Fetch_Finished:
            return true;
        case RequestStore::Fetch_Failed:
            out.message = fetched.message;
            out.errorType = fetched.code;
            return false;
        case RequestStore::Fetch_UnknownId:
            out.message = kUnknownRequest;
            out.errorType = ErrorType_RequestNotFound;
            return false;
        default:
            break;
        }
        if (!clientStillThere(probe, lastProbe, out)) {
            // Nobody is left to read the result: let the body stop early.
            connection.TerminateFlag.store(true);
            return false;
        }
        // The wait is cut into slices of kWaitPollMs so that the probe above gets another turn
        // while a long body runs.
        connection.waitForCompletion(kWaitPollMs);
    }
}

} // namespace vq

// The transfer methods once a transfer exists: read one or a list, wait until it stops, and
// steer it through its destination's sender engine (suspend, resume, priority, maximum rate),
// fail it or delete it. The destination manager decides who reaches which transfer; the
// changes complete on the sender's thread and are followed through the request store.
//
// Results of the asynchronous changes: {"transferId": id} for suspend, resume and priority;
// {"sendRateMax": kbit/s in force, or null for no limit} for the rate.
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "arch/clock.h"
#include "server/api/apimanager.h"
#include "server/api/apimethodhelpers.h"
#include "server/api/apirecords.h"
#include "server/api/apitransferrecord.h"

namespace vq {

namespace {

using StringLimits = w4::JsonNode::Limits<std::string>;

constexpr StringLimits kNonEmpty{true};

// The writer holds its own counted reference to the request data, so the data lives as long as the
// writer does. The value is read when the writer runs, not when it is made. Making it only copies
// the pointer, which is why callers can build it before they know whether the manager accepted the
// change.
RequestStore::JsonWriterFn transferIdResult(const boost::intrusive_ptr<RequestData<std::string>>& data)
{
    return [data](w4::json::Writer& w) {
        w << w4::json::StartObject << "transferId" << data->value << w4::json::EndObject;
    };
}

// Same lifetime rule as transferIdResult. The engine's rate is in bytes per second and is
// converted on output: 125000 is written as 1000. Only a negative rate means no limit and becomes
// null; a rate of 0 is written as the number 0.
RequestStore::JsonWriterFn sendRateResult(const boost::intrusive_ptr<RequestData<float>>& data)
{
    return [data](w4::json::Writer& w) {
        w << w4::json::StartObject << "sendRateMax";
        if (data->value < 0)
            w << w4::json::Null;
        else
            w << bytesPerSecondToKbps(data->value);
        w << w4::json::EndObject;
    };
}

} // namespace

// Permission is checked before any parameter is read, so a caller without it gets that refusal
// whatever else it sent. The other methods here keep the same order.
bool APIManager::getTransfer(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_TransferRead))
        return false;
    std::string id;
    if (!readRequiredText(in, out, "transferId", id))
        return false;
    // Stays false when the parameter is absent, as the result of get is not looked at.
    bool completeFlags = false;
    in.parameters->get("getCompleteFlags", completeFlags);
    const User::Ptr& user = connectionData(in).user;
    const Outcome<TransferOutput> view = mDestinationManager.getTransfer(user, id, completeFlags);
    if (!view.success)
        return fail(out, view.message, view.code);
    writeTransferRecord(out.result, view.value, *user);
    out.message = "Transfer state read.";
    return true;
}

// All filters are optional. An absent one leaves its field as the filter was built, and an absent
// limit is handed on as 0, so it is the manager that gives those defaults their meaning.
bool APIManager::getTransfers(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_TransferRead))
        return false;
    const w4::JsonNode& params = *in.parameters;
    DestinationManager::ListFilter filter;
    u32 limit = 0;
    params.get("destinationId", filter.destinationId, kNonEmpty);
    params.get("limit", limit);
    params.get("before", filter.before, kNonEmpty);
    params.get("after", filter.after, kNonEmpty);
    filter.limit = limit;

    const User::Ptr& user = connectionData(in).user;
    const Outcome<std::vector<TransferOutput>> list = mDestinationManager.getTransfers(user, filter);
    // Refusals are answered before the array is opened, so a failed call never leaves half an
    // array in out.result.
    if (!list.success)
        return fail(out, list.message, list.code);
    w4::json::Writer& w = out.result;
    w << w4::json::StartArray;
    for (const TransferOutput& view : list.value)
        writeTransferRecord(w, view, *user);
    w << w4::json::EndArray;
    out.message = "Transfers read.";
    return true;
}

// Blocks the calling thread and polls: look at the transfer, return if it has stopped, check that
// the client is still there, wait, look again. The answer is a success for any stopped state, so
// the client has to read from the record whether the transfer completed or failed.
bool APIManager::waitForTransfer(const Input& in, Output& out, const AliveProbe& probe)
{
    if (!checkPermission(in, out, Permission_TransferRead))
        return false;
    std::string id;
    if (!readRequiredText(in, out, "transferId", id))
        return false;
    ConnectionData& connection = connectionData(in);
    const User::Ptr& user = connection.user;

    // The manager's lock is taken per look and never held while waiting. A transfer suspended
    // while sending still counts as processing, so the wait goes on until it ends or goes.
    Outcome<TransferOutput> view = mDestinationManager.getTransfer(user, id, false);
    u64 lastProbe = w4::monotonicMicros();
    for (;;) {
        // Tested at the top of the loop so that it covers the first look and each later one. A
        // transfer that can no longer be read during the wait therefore ends the call with the
        // manager's error.
        if (!view.success)
            return fail(out, view.message, view.code);
        const TransferStatus& status = view.value.status;
        if (!transferIsProcessing(status.progressState, status.scheduleState))
            break;
        // The probe comes after the state test, so a transfer that has already stopped is reported
        // without probing the client.
        if (!clientStillThere(probe, lastProbe, out))
            return false;
        // This pause keeps the loop from spinning on the manager's lock between looks.
        connection.waitForCompletion(kWaitPollMs);
        view = mDestinationManager.getTransfer(user, id, false);
    }
    // The record is written from the same look that showed the transfer stopped, so the state in
    // the answer agrees with the reason the loop ended.
    writeTransferRecord(out.result, view.value, *user);
    // The job captures the bare this pointer, so the manager must outlive its queued jobs. That
    // holds for each job queued in these methods.
    queueSerializerJob([this] { return persistTransfers(); });
    queueSerializerJob([this] { return persistDestinations(); });
    out.message = "Transfer finished.";
    return true;
}

// The asynchronous changes share one sequence: check permission and parameters, check for room in
// the request store, ask the manager, register the request, then queue the save. A failure at any
// step returns at once and no save is queued.
bool APIManager::suspendTransferAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_TransferUpdate))
        return false;
    std::string id;
    if (!readRequiredText(in, out, "transferId", id))
        return false;
    ConnectionData& connection = connectionData(in);
    // Must come before the manager is called. Once the engine has been asked, the change can't be
    // taken back here, and without a place in the store the client could not follow it.
    if (storeFull(connection, out))
        return false;
    const AsyncResponse<std::string> r = mDestinationManager.suspendTransfer(connection.user, id);
    if (!registerEngineRequest(connection, out, r, transferIdResult(r.requestData)))
        return false;
    queueSerializerJob([this] { return persistTransfers(); });
    out.message = "Transfer unschedule requested.";
    return true;
}

// Follows the same steps as suspendTransferAsync, and success only means that the request was
// registered. The outcome arrives later through the request store.
bool APIManager::resumeTransferAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_TransferUpdate))
        return false;
    std::string id;
    if (!readRequiredText(in, out, "transferId", id))
        return false;
    ConnectionData& connection = connectionData(in);
    if (storeFull(connection, out))
        return false;
    const AsyncResponse<std::string> r = mDestinationManager.resumeTransfer(connection.user, id);
    if (!registerEngineRequest(connection, out, r, transferIdResult(r.requestData)))
        return false;
    queueSerializerJob([this] { return persistTransfers(); });
    out.message = "Transfer resume requested.";
    return true;
}

// Priority and lane can be changed separately or together.
bool APIManager::setTransferPriorityAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_TransferUpdate))
        return false;
    std::string id;
    if (!readRequiredText(in, out, "transferId", id))
        return false;
    u32 priority = 0;
    std::string lane;
    // Whether each parameter was present is passed along with its value, because the value alone
    // can't tell: a priority of 0 may have been sent by the client or be the initial value here.
    // If neither was sent, the manager still gets the call with both flags false.
    const bool hasPriority = in.parameters->get("priority", priority);
    const bool hasLane = in.parameters->get("priorityLane", lane, kNonEmpty);
    ConnectionData& connection = connectionData(in);
    if (storeFull(connection, out))
        return false;
    const AsyncResponse<std::string> r = mDestinationManager.setTransferPriority(
        connection.user, id, hasPriority, priority, hasLane, lane);
    if (!registerEngineRequest(connection, out, r, transferIdResult(r.requestData)))
        return false;
    queueSerializerJob([this] { return persistTransfers(); });
    out.message = "Transfer priority change requested.";
    return true;
}

// The rate goes to the manager in kbit/s as a double, while the request data comes back in bytes
// per second as a float; sendRateResult turns it back for the client.
bool APIManager::setTransferSendRateMaxAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_TransferUpdate))
        return false;
    std::string id;
    if (!readRequiredText(in, out, "transferId", id))
        return false;
    // Finite only: an infinity has no rate the engine could keep.
    constexpr double kMax = std::numeric_limits<double>::max();
    // The lower bound is -kMax and not 0, so negative rates pass this check and reach the manager.
    const w4::JsonNode::Limits<double> finite{-kMax, kMax, false};
    double rateKbps = 0;
    if (!in.parameters->getRequired("sendRateMax", rateKbps, finite))
        return missingParameter(out, "sendRateMax");
    ConnectionData& connection = connectionData(in);
    if (storeFull(connection, out))
        return false;
    const AsyncResponse<float> r =
        mDestinationManager.setTransferSendRateMax(connection.user, id, rateKbps);
    if (!registerEngineRequest(connection, out, r, sendRateResult(r.requestData)))
        return false;
    queueSerializerJob([this] { return persistTransfers(); });
    out.message = "Transfer max send rate change requested.";
    return true;
}

// No request is registered, so storeFull isn't asked and the call works without a place in the
// store.
bool APIManager::failTransfer(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_TransferUpdate))
        return false;
    std::string id;
    if (!readRequiredText(in, out, "transferId", id))
        return false;
    std::string message;
    // Optional; without it the manager gets an empty message.
    in.parameters->get("message", message);
    const User::Ptr& user = connectionData(in).user;
    // The client follows the outcome in the transfer's record, not through a request id.
    const AsyncResponse<std::string> r = mDestinationManager.failTransfer(user, id, message);
    if (!r.success)
        return fail(out, r);
    queueSerializerJob([this] { return persistTransfers(); });
    queueSerializerJob([this] { return persistDestinations(); });
    out.message = "Requested that the transfer fail.";
    return true;
}

// Needs its own permission bit: the right to update a transfer is not enough to delete it. The
// manager answers with a plain Response, so there is no request to follow.
bool APIManager::deleteTransfer(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_TransferDelete))
        return false;
    std::string id;
    if (!readRequiredText(in, out, "transferId", id))
        return false;
    const User::Ptr& user = connectionData(in).user;
    const Response r = mDestinationManager.deleteTransfer(user, id);
    if (!r.success)
        return fail(out, r);
    // A deletion queues saves of manifests, transfers and destinations, one job each. They are
    // queued only after the manager reports success.
    queueSerializerJob([this] { return persistManifests(); });
    queueSerializerJob([this] { return persistTransfers(); });
    queueSerializerJob([this] { return persistDestinations(); });
    out.message = "Transfer deleted.";
    return true;
}

} // namespace vq

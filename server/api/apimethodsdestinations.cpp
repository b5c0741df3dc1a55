// The destination methods: create, read, list and delete destinations, and change their
// maximum send rate and priority lanes (both run on the destination's sender engine and are
// read back by request id). Records are written by writeDestinationRecord (apirecords.h).
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <crypto++/osrng.h>

#include "server/api/apimanager.h"
#include "server/api/apimethodhelpers.h"
#include "server/api/apirecords.h"
#include "server/events/eventlog.h"
#include "server/events/triggermanager.h"
#include "server/secure/securekeys.h"

namespace vq {

namespace {

using StringLimits = w4::JsonNode::Limits<std::string>;

constexpr StringLimits kNonEmpty{true};
// Used for destination and relay ports. The range is what allows the casts to u16 in
// createDestination to keep the value.
constexpr w4::JsonNode::Limits<u32> kPortRange{1, 65535, false};
// Signed because -1 is allowed. Neither -1 nor 0 names a fixed port; they are the two defaults
// createDestination chooses between.
constexpr w4::JsonNode::Limits<i32> kSenderPortRange{-1, 65535, false};
// Negative rates are outside the range, which leaves -1 free in createDestination to mean that no
// rate was given.
constexpr w4::JsonNode::Limits<double> kRateRange{0.0, std::numeric_limits<double>::max(), false};
constexpr u32 kDefaultDestinationPort = 8886;
// From this API version on an absent "senderPort" lets the system pick the port.
constexpr u32 kEphemeralSenderPortVersion = 16;

// Keeps only the verdict: the decoded point is dropped, and createDestination stores the text as
// it came. The generator seeds itself from the system on construction, a cost paid on each call.
bool isPublicKeyText(const std::string& text)
{
    CryptoPP::AutoSeededRandomPool rng;
    u8 point[kPublicPointSize];
    return parsePublicKeyText(text, point, rng, true);
}

} // namespace

// Works in stages: read the parameters, check the key, resolve the addresses, and only then
// create. A refusal in an earlier stage therefore leaves no destination behind.
bool APIManager::createDestination(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_DestinationCreate))
        return false;
    const w4::JsonNode& params = *in.parameters;

    std::string address;
    if (!params.getRequired("destinationAddress", address, kNonEmpty))
        return missingParameter(out, "destinationAddress");
    // The optional parameters follow one pattern: the variable starts with its default and get
    // replaces it if the request has a value.
    u32 port = kDefaultDestinationPort;
    (void)params.get("destinationPort", port, kPortRange);
    // Handed to the manager in kbit/s as it came; no conversion to bytes/s happens here.
    double sendRateMax = -1.0;
    (void)params.get("sendRateMax", sendRateMax, kRateRange);
    std::string publicKey;
    const bool hasKey = params.get("destinationPublicKey", publicKey, kNonEmpty);
    bool authenticate = false;
    (void)params.get("authenticateDestination", authenticate);
    // Version 15 without the parameter gets -1 and version 16 gets 0. A port given in the request
    // replaces either.
    i32 senderPort = in.apiVersion < kEphemeralSenderPortVersion ? -1 : 0;
    (void)params.get("senderPort", senderPort, kSenderPortRange);
    // The configured relay applies unless the request names one, and an empty address skips the
    // relay lookup below. Address and port are replaced independently, so a request with only a
    // relay address uses the configured port.
    std::string relayAddress = mConfig.sendDefaultRelayHost;
    (void)params.get("relayAddress", relayAddress, kNonEmpty);
    u32 relayPort = mConfig.sendDefaultRelayPort;
    (void)params.get("relayPort", relayPort, kPortRange);
    bool exclusive = false;
    (void)params.get("exclusive", exclusive);
    // Stored the other way round as allowGarbageCollection, so by default a destination is not
    // open to collection.
    bool permanent = true;
    (void)params.get("permanent", permanent);

    // Checked before the lookups, so a bad key is refused without waiting for name resolution.
    if (hasKey && !isPublicKeyText(publicKey))
        return fail(out, "Invalid destination public key.", ErrorType_InvalidParameter);
    // The rule runs one way: a key without authentication is accepted, authentication without a
    // key is not.
    if (authenticate && !hasKey)
        return fail(out,
                    "The destination's public key is required to authenticate the destination.",
                    ErrorType_InvalidParameter);

    DestinationManager::DestinationInfo info;
    std::string error;
    // The destination is looked up for datagrams and the relay further down for a stream. A
    // successful lookup is not taken as proof of a usable address, hence the separate isValid test
    // after each.
    if (!lookupHost(address, static_cast<u16>(port), &info.destinationAddress, &error,
                    LookupMode_Datagram))
        return fail(out, error, ErrorType_OperationFailed);
    if (!info.destinationAddress.isValid())
        return fail(out, "Destination " + address + " is not a valid address.",
                    ErrorType_OperationFailed);
    if (!relayAddress.empty()) {
        if (!lookupHost(relayAddress, static_cast<u16>(relayPort), &info.relayAddress, &error,
                        LookupMode_Stream))
            return fail(out, "Failed to lookup relay server: " + error, ErrorType_OperationFailed);
        if (!info.relayAddress.isValid())
            return fail(out, "Relay server " + relayAddress + " is not a valid address.",
                        ErrorType_OperationFailed);
    }
    // The name is kept as the client wrote it, beside the address it resolved to. The destination
    // id is not set here; it is read from the state the manager returns.
    info.destinationAddressName = address;
    info.senderPort = senderPort;
    info.authenticateDestination = authenticate;
    info.destinationPublicKey = publicKey;
    info.exclusive = exclusive;
    info.allowGarbageCollection = !permanent;

    const User::Ptr& user = connectionData(in).user;
    const Outcome<DestinationManager::DestinationState> made =
        mDestinationManager.createDestination(user, info, sendRateMax);
    if (!made.success)
        return fail(out, made);
    const DestinationManager::DestinationState& state = made.value;

    // The destination exists by now, so a missing or stopped trigger manager only skips the
    // trigger and does not fail the call.
    if (TriggerManager::sManager && TriggerManager::sManager->isRunning()) {
        TriggerRequest* request = makeTriggerRequest("send.destinationCreated");
        // The arguments are added before the post, and the request is not touched here after it.
        TriggerRequest::addArguments(request, state.info.destinationId,
                                     state.connection.destinationAddress.toString(),
                                     state.connection.senderAddress.toString());
        TriggerManager::sManager->post(request);
    }
    writeDestinationRecord(out.result, state, *user);
    out.message = "Destination " + state.info.destinationId + " registered.";
    // Saving is queued as a job of its own, so the success reported to the client says nothing
    // about whether the save worked.
    queueSerializerJob([this] { return persistDestinations(); });
    return true;
}

bool APIManager::getDestination(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_DestinationRead))
        return false;
    std::string id;
    if (!readRequiredText(in, out, "destinationId", id))
        return false;
    const User::Ptr& user = connectionData(in).user;
    // The manager gets the user along with the id, so its answer can depend on who asks. It is
    // called without its mutex held, unlike destinationState in testConnection.
    const Outcome<DestinationManager::DestinationState> state =
        mDestinationManager.getDestination(user, id);
    if (!state.success)
        return fail(out, state);
    writeDestinationRecord(out.result, state.value, *user);
    out.message = "Destination state read.";
    return true;
}

bool APIManager::getDestinations(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_DestinationRead))
        return false;
    DestinationManager::ListFilter filter;
    (void)in.parameters->get("limit", filter.limit);
    const User::Ptr& user = connectionData(in).user;
    const Outcome<std::vector<DestinationManager::DestinationState>> states =
        mDestinationManager.getDestinations(user, filter);
    if (!states.success)
        return fail(out, states);
    // Opened after the failure check, so the result holds either a complete array or nothing from
    // this method.
    out.result << w4::json::StartArray;
    for (const DestinationManager::DestinationState& state : states.value)
        writeDestinationRecord(out.result, state, *user);
    out.result << w4::json::EndArray;
    out.message = "Destinations enumerated.";
    return true;
}

bool APIManager::deleteDestination(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_DestinationDelete))
        return false;
    std::string id;
    if (!readRequiredText(in, out, "destinationId", id))
        return false;
    const User::Ptr& user = connectionData(in).user;
    const Response deleted = mDestinationManager.deleteDestination(user, id);
    if (!deleted.success)
        return fail(out, deleted);
    // Read once into a local, so the tests and the post use the same pointer. The event follows a
    // successful deletion, and without a running log the deletion still counts.
    EventLog* log = EventLog::sEventLog;
    if (log && log->isRunning())
        log->postEvent(
            EventRecord("destinationDeleted", user, {EventField::string("destinationId", id)}));
    out.message = "Destination " + id + " deleted.";
    queueSerializerJob([this] { return persistDestinations(); });
    return true;
}

bool APIManager::setSendRateMaxAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_DestinationUpdate))
        return false;
    std::string id;
    if (!readRequiredText(in, out, "destinationId", id))
        return false;
    double rateKbps = 0;
    // No range is given here, unlike for the same parameter in createDestination, so a negative
    // rate reaches the manager.
    if (!in.parameters->getRequired("sendRateMax", rateKbps))
        return missingParameter(out, "sendRateMax");
    ConnectionData& connection = connectionData(in);
    // Comes before the manager is called, so a refusal here leaves the destination's rate as it
    // was.
    if (storeFull(connection, out))
        return false;
    // The units differ between the two directions: the rate goes in as kbit/s, while the result
    // comes back as bytes/s and is converted by the writer.
    const AsyncResponse<float> posted =
        mDestinationManager.setSendRateMax(connection.user, id, rateKbps);
    const boost::intrusive_ptr<RequestData<float>> data = posted.requestData;
    if (!registerEngineRequest(connection, out, posted, [data](w4::json::Writer& w) {
            w << w4::json::StartObject << "sendRateMax";
            const double kbps = bytesPerSecondToKbps(data->value);
            // A negative result is written as null, while 0 stays a number. A result of 125000
            // bytes/s is written as 1000.
            if (kbps < 0)
                w << w4::json::Null;
            else
                w << kbps;
            w << w4::json::EndObject;
        }))
        return false;
    out.message = "Destination max send rate change requested.";
    queueSerializerJob([this] { return persistDestinations(); });
    return true;
}

bool APIManager::setPriorityLanesAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_DestinationUpdate))
        return false;
    std::string id;
    if (!readRequiredText(in, out, "destinationId", id))
        return false;
    // The map orders the lanes by name and holds each name once, so the request's own order is
    // lost: lanes given as "b", "a" reach the manager as "a", "b".
    std::map<std::string, double> shares;
    if (!in.parameters->getRequired("priorityLanes", shares))
        return missingParameter(out, "priorityLanes");
    // An object that is present but has no lanes gets its own error, apart from that of a missing
    // parameter.
    if (shares.empty())
        return fail(out, "No priority lanes provided.", ErrorType_InvalidParameter);
    std::vector<PriorityLane> lanes;
    lanes.reserve(shares.size());
    // Shares are narrowed to float here, so one such as 0.1 may be read back slightly changed.
    for (const auto& [name, share] : shares)
        lanes.push_back({name, static_cast<float>(share)});

    ConnectionData& connection = connectionData(in);
    if (storeFull(connection, out))
        return false;
    const AsyncResponse<SenderDestination::Lanes> posted =
        mDestinationManager.setPriorityLanes(connection.user, id, lanes);
    // The reply is built from the lanes held in the request's result and not from the list sent
    // in. The captured pointer keeps that result alive until the writer runs.
    const boost::intrusive_ptr<RequestData<SenderDestination::Lanes>> data = posted.requestData;
    if (!registerEngineRequest(connection, out, posted, [data](w4::json::Writer& w) {
            w << w4::json::StartObject << "priorityLanes";
            writePriorityLanes(w, data->value);
            w << w4::json::EndObject;
        }))
        return false;
    out.message = "Priority lane change requested.";
    queueSerializerJob([this] { return persistDestinations(); });
    return true;
}

} // namespace vq

// The connection methods: read the connections of the sending side and tune their rates (both
// for superusers that are wranglers too), schedule pings on a destination's connection, and
// test the server behind a destination.
//
// Connection record as written here, members in this order:
//   "connectionId" "destinationIP" "destinationPort" "senderIP" "senderPort" "relayIP"
//   "relayPort" "socketSendBufferSize" "socketRecvBufferSize" "sendRate" "sendRateMin"
//   "sendRateMax" "sendRateAverage" "sendRateAverageWindow" "rateControllerActive"
//   "rateControlMethod" "numTransfersQueued" "lastError" "lastErrorMessage" "roundTripTimeMs"
//   "snapshotTime" "lastSendTime" "lastRecvTime" "lastDestinationServerId"
//   "lastDestinationServerUid" "encryptionEnabled" "encryptedConnectionState"
//   "destinationPublicKey"
// Rates are kbit/s, times wall-clock microseconds.
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "arch/audit.h"
#include "arch/clock.h"
#include "server/api/apimanager.h"
#include "server/api/apimethodhelpers.h"
#include "server/api/apirecords.h"
#include "server/api/connectiontestclient.h"
#include "server/destinations/connectiontest.h"
#include "server/net/id.h"

namespace vq {

namespace {

using ConnectionState = DestinationManager::ConnectionState;

// Bounds for the three rate parameters as they arrive, in kbit/s, before bytesPerSecond converts
// them. A negative rate lies outside them.
constexpr w4::JsonNode::Limits<double> kRate{0.0, std::numeric_limits<double>::max(), false};
// The upper bound is the largest u16, which lets schedulePingAsync narrow the count without losing
// bits. With a wider range 65536 would turn into 0. Zero itself is within the bounds.
constexpr w4::JsonNode::Limits<u32> kPingCount{0, 65535, false};
constexpr u32 kTestPollMs = 500;

// The connection methods want the wrangler bit itself: a superuser's negative word passes
// every mask test, but not this one.
bool refuseWithoutWranglerBit(const User::Ptr& user, APIManager::Output& out)
{
    // The sense is the reverse of checkPermission: true means refused, with the error already in
    // out, so the caller only has to return false. A missing user is refused like one without the
    // bit.
    if (user && (user->getPermissions() & Permission_Wrangler) != 0)
        return false;
    fail(out, wranglerOrUserRequiredResponse());
    return true;
}

// Bytes/s inside, kbit/s at the API (bytesPerSecondToKbps the other way).
float bytesPerSecond(double kbitPerSecond) { return static_cast<float>(kbitPerSecond * 1000.0 * 0.125); }

// Monotonic engine times as wall-clock ones, both clocks read once per record.
class WallClock {
public:
    WallClock() : mMonotonic(w4::monotonicMicros()), mWall(w4::wallClockMicros()) {}
    // The arithmetic is unsigned and works for times before the reading too: the subtraction wraps
    // and the addition wraps back. With mMonotonic 5000 and mWall 1000000, a time of 4000 gives
    // 999000.
    u64 operator()(u64 monotonic) const { return monotonic - mMonotonic + mWall; }

private:
    u64 mMonotonic;
    u64 mWall;
};

void writeOptionalTime(w4::json::Writer& w, const WallClock& clock, u64 monotonic)
{
    // Zero stands for something that has not happened yet. Converted, it would come out as a
    // believable but false wall-clock time, so it becomes null.
    if (monotonic == 0)
        w.Null();
    else
        w.Uint64(clock(monotonic));
}

// Each key is written whatever the state; a value that does not apply becomes null, zero or an
// empty string, so records keep one shape. Only the object itself is written, which lets
// getConnection use it as the whole result and getConnections as an array element.
void writeConnectionRecord(w4::json::Writer& w, const ConnectionState& s)
{
    // One clock serves the three times of the record, so the distances between them stay what they
    // were on the monotonic clock.
    const WallClock clock;
    // With nothing queued, the average rate and its window are both written as 0, whatever the
    // state still holds.
    const bool queued = s.numTransfersQueued != 0;
    w.StartObject();
    w.Key("connectionId");
    w << s.connectionId;
    w.Key("destinationIP");
    w << s.destinationAddress.ipString();
    w.Key("destinationPort");
    w.Uint(s.destinationAddress.port());
    w.Key("senderIP");
    w << s.senderAddress.ipString();
    w.Key("senderPort");
    w.Uint(s.senderAddress.port());
    w.Key("relayIP");
    // A valid address is the sign that a relay is in use. The same test guards the port below, so
    // the two are null together.
    if (s.relayAddress.isValid())
        w << s.relayAddress.ipString();
    else
        w.Null();
    w.Key("relayPort");
    if (s.relayAddress.isValid())
        w.Uint(s.relayAddress.port());
    else
        w.Null();
    w.Key("socketSendBufferSize");
    w.Uint(s.socketSendBufferSize);
    w.Key("socketRecvBufferSize");
    w.Uint(s.socketRecvBufferSize);
    w.Key("sendRate");
    // The state holds bytes/s, so 125000 there is written as 1000 kbit/s.
    w.Double(bytesPerSecondToKbps(s.sendRate));
    w.Key("sendRateMin");
    w.Double(bytesPerSecondToKbps(s.sendRateMin));
    w.Key("sendRateMax");
    w.Double(bytesPerSecondToKbps(s.sendRateMax));
    w.Key("sendRateAverage");
    w.Double(queued ? bytesPerSecondToKbps(s.sendRateAverage) : 0.0);
    w.Key("sendRateAverageWindow");
    w.Double(queued ? static_cast<double>(s.sendRateAverageWindow) : 0.0);
    w.Key("rateControllerActive");
    w.Bool(s.rateControllerActive);
    w.Key("rateControlMethod");
    w.Uint(s.rateControlMethod);
    w.Key("numTransfersQueued");
    w.Uint64(s.numTransfersQueued);
    w.Key("lastError");
    // Zero means no error. The numeric code is not passed on: this member has a fixed text, and
    // the details go to lastErrorMessage.
    if (s.lastError != 0)
        w << "connection error";
    else
        w.Null();
    w.Key("lastErrorMessage");
    // Without an error this is an empty string, not null as in lastError, and a message still held
    // in the state is left out.
    w << (s.lastError != 0 ? s.lastErrorMessage : std::string());
    w.Key("roundTripTimeMs");
    // A negative value becomes null, while a round trip of 0 is written as a number.
    if (s.roundTripTimeMs < 0)
        w.Null();
    else
        w.Double(static_cast<double>(s.roundTripTimeMs));
    w.Key("snapshotTime");
    w.Uint64(clock(s.snapshotTime));
    w.Key("lastSendTime");
    writeOptionalTime(w, clock, s.lastSendTime);
    w.Key("lastRecvTime");
    writeOptionalTime(w, clock, s.lastRecvTime);
    w.Key("lastDestinationServerId");
    // A separate flag tells whether the id is known, so no id value has to be set aside to mean
    // unknown.
    if (s.hasLastDestinationServerId)
        w << formatServerId(s.lastDestinationServerId);
    else
        w.Null();
    w.Key("lastDestinationServerUid");
    if (s.hasLastDestinationServerUid)
        w << formatServerUid(s.lastDestinationServerUid);
    else
        w.Null();
    w.Key("encryptionEnabled");
    w.Bool(s.encryptionEnabled);
    // The peer's key is shown in this state alone; in the others the member is null even if the
    // state holds a key text.
    const bool connected = s.securePeerState == 2;
    w.Key("encryptedConnectionState");
    w << encryptedConnectionState(s.securePeerState);
    w.Key("destinationPublicKey");
    if (connected)
        w << s.peerPublicKeyText;
    else
        w.Null();
    w.EndObject();
}

} // namespace

bool APIManager::getConnection(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_SuperuserOnly))
        return false;
    std::string id;
    if (!readRequiredText(in, out, "connectionId", id))
        return false;
    if (refuseWithoutWranglerBit(connectionData(in).user, out))
        return false;
    // connectionState is called with the manager's mutex held, as destinationState is in
    // testConnection. The guard lives until the method returns, so the record is written under it
    // too.
    w4::MutexLock lock(mDestinationManager.mutex());
    const Outcome<ConnectionState> state = mDestinationManager.connectionState(id);
    if (!state.success)
        return fail(out, state);
    writeConnectionRecord(out.result, state.value);
    out.message = "Connection state read.";
    return true;
}

bool APIManager::getConnections(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_SuperuserOnly))
        return false;
    // The limit is optional: the result of get is dropped, and without one the listing goes ahead
    // with the filter as constructed.
    DestinationManager::ListFilter filter;
    (void)in.parameters->get("limit", filter.limit);
    const User::Ptr& user = connectionData(in).user;
    if (refuseWithoutWranglerBit(user, out))
        return false;
    const Outcome<std::vector<ConnectionState>> states = mDestinationManager.getConnections(user, filter);
    if (!states.success)
        return fail(out, states);
    // The array is opened only after the listing has succeeded, so a failure leaves no
    // half-written value in the result. An empty list gives an empty array.
    out.result.StartArray();
    for (const ConnectionState& state : states.value)
        writeConnectionRecord(out.result, state);
    out.result.EndArray();
    out.message = "Connections enumerated.";
    return true;
}

bool APIManager::updateConnectionParamsAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_SuperuserOnly))
        return false;
    const w4::JsonNode& params = *in.parameters;
    std::string id;
    if (!readRequiredText(in, out, "connectionId", id))
        return false;
    // Each value has its own flag, which keeps an absent parameter apart from one set to 0. A
    // request with none of the five still goes through, with no flag set.
    Sender::ConnectionParams change;
    double rate = 0;
    // One variable serves all three rates. That works because it is used only right after get has
    // succeeded, so a rate read earlier cannot slip into another field.
    if (params.get("sendRateMin", rate, kRate)) {
        change.hasSendRateMin = true;
        // For example 8000 kbit/s becomes 1000000 bytes/s.
        change.sendRateMin = bytesPerSecond(rate);
    }
    if (params.get("sendRateMax", rate, kRate)) {
        change.hasSendRateMax = true;
        change.sendRateMax = bytesPerSecond(rate);
    }
    if (params.get("sendRate", rate, kRate)) {
        change.hasSendRate = true;
        change.sendRate = bytesPerSecond(rate);
    }
    // These two need no conversion, so get stores straight into the change and its result is the
    // flag.
    change.hasRateControl = params.get("rateControlEnabled", change.rateControlEnabled);
    change.hasRateControlMethod = params.get("rateControlMethod", change.rateControlMethod);

    ConnectionData& connection = connectionData(in);
    // Both checks fill out on refusal, so the second may run only if the first has passed. They
    // come before the call to the manager, so a refused request changes no rate.
    if (refuseWithoutWranglerBit(connection.user, out) || storeFull(connection, out))
        return false;
    const AsyncResponse<std::string> applied =
        mDestinationManager.updateConnectionParams(connection.user, id, change);
    // The writer runs after this method has returned. Its copy of the counted pointer keeps the
    // result alive until then, and the value is read when the writer runs, not here.
    const boost::intrusive_ptr<RequestData<std::string>> data = applied.requestData;
    if (!registerEngineRequest(connection, out, applied, [data](w4::json::Writer& w) {
            w.StartObject();
            w.Key("connectionId");
            w << data->value;
            w.EndObject();
        }))
        return false;
    out.message = "Connection parameters update requested.";
    return true;
}

bool APIManager::schedulePingAsync(const Input& in, Output& out)
{
    // The ping permission is enough here. The wrangler bit is not asked for, and the connection is
    // named by its destination rather than by a connectionId.
    if (!checkPermission(in, out, Permission_Ping))
        return false;
    std::string id;
    if (!readRequiredText(in, out, "destinationId", id))
        return false;
    u32 count = 0;
    // Whatever makes getRequired return false ends in the same answer, that of a missing
    // parameter.
    if (!in.parameters->getRequired("pingCount", count, kPingCount))
        return missingParameter(out, "pingCount");
    ConnectionData& connection = connectionData(in);
    if (storeFull(connection, out))
        return false;
    const AsyncResponse<u16> scheduled =
        mDestinationManager.schedulePing(connection.user, id, static_cast<u16>(count));
    const boost::intrusive_ptr<RequestData<u16>> data = scheduled.requestData;
    if (!registerEngineRequest(connection, out, scheduled,
                               [data](w4::json::Writer& w) { writeU16Result(data, w, "pingCount"); }))
        return false;
    out.message = "Ping scheduled.";
    return true;
}

// The test runs as a tracked request while this thread waits for it, so the answer holds the
// test's result and not a request id.
bool APIManager::testConnection(const Input& in, Output& out, const AliveProbe& probe)
{
    const w4::JsonNode& params = *in.parameters;
    std::string destinationId;
    if (!readRequiredText(in, out, "destinationId", destinationId))
        return false;
    std::map<std::string, std::string> userData;
    (void)params.get("userData", userData);
    std::string userName, token, password, serverCertificate;
    (void)params.get("userName", userName);
    (void)params.get("token", token);
    (void)params.get("password", password);
    (void)params.get("serverCertificate", serverCertificate);

    ConnectionData& connection = connectionData(in);
    // Copied, so that the checks here and the body work with the same user even if the
    // connection's user changes meanwhile.
    const User::Ptr user = connection.user;
    // No permission bit belongs to this method: it needs an authenticated user, for whom
    // destinationState is then asked. The null test must come before the user is dereferenced
    // below.
    if (!user || !user->isAuthed())
        return fail(out, notAuthorizedResponse());
    {
        // The block releases the mutex before the request is submitted. Kept through the wait, it
        // would shut out other users of the manager for as long as the test runs.
        w4::MutexLock lock(mDestinationManager.mutex());
        const Outcome<DestinationManager::DestinationState> state =
            mDestinationManager.destinationState(*user, destinationId);
        if (!state.success) {
            w4::auditFailure("test connection", user->auditUser());
            return fail(out, state);
        }
    }

    auto request = RequestData<w4::json::Writer>::create();
    // The body can outlive this call, since the loop below may return early, so it owns what it
    // uses except the APIManager itself. The credentials are moved into it and must not be read
    // here afterwards.
    auto body = [this, user, destinationId, userName = std::move(userName),
                 password = std::move(password), token = std::move(token),
                 serverCertificate = std::move(serverCertificate), request]() {
        (void)user->revertImpersonation();
        ConnectionTest test(std::make_unique<ConnectionTestClient>(), serverCertificate);
        // Looked up again because the check above kept nothing and the destination may have gone
        // since. A failure here ends the request in error, and the client then gets the loop's
        // general text.
        const Outcome<DestinationManager::DestinationState> destination =
            mDestinationManager.getDestination(user, destinationId);
        if (!destination.success)
            return RequestHandlerResult("Can't get destination info", ErrorType_OperationFailed);
        test.setDestination(destination.value.info);
        test.setCredentials(userName, password, token);
        // Destination and credentials have to be set before the run, and the result can be written
        // only after it. What the test finds goes into the result and does not make the request
        // itself fail.
        test.run();
        test.writeResult(request->value);
        return RequestHandlerResult();
    };
    if (!submitTrackedRequest(connection, request, std::move(body)))
        return fail(out, kResourceError, ErrorType_ResourceUnavailable);

    u64 lastProbe = w4::monotonicMicros();
    for (;;) {
        // Read once per turn, so both tests below judge the same state.
        const u32 state = request->state();
        if (state == RequestDataBase::State_Complete)
            break;
        if (state == RequestDataBase::State_Error)
            return fail(out, "Failed to retrieve event log from test connection.",
                        ErrorType_OperationFailed);
        // Leaving here does not stop the body, which holds its own reference to the request and
        // can still write its result.
        if (!clientStillThere(probe, lastProbe, out))
            return false;
        // The wait is bounded so that the loop returns to the client check while the test is still
        // running. Waking up proves nothing; the state read at the top decides.
        connection.waitForCompletion(kTestPollMs);
    }
    out.message = "Test Connection.";
    // The body writes to this value while it runs, so it may be read only once the state is
    // complete.
    out.result.writeRawObject(request->value);
    return true;
}

} // namespace vq

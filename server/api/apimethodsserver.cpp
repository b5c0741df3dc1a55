// The server information and administration methods: what the server is, connection tests,
// the stop, the external address, the sandbox mappings, the bandwidth limits, the garbage
// collection and the licence notices.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apisocket/src/apisecuritycontext.h"
#include "arch/audit.h"
#include "arch/clock.h"
#include "arch/crashlog.h"
#include "arch/log.h"
#include "server/api/apimanager.h"
#include "server/api/apirecords.h"
#include "server/api/serializerwait.h"
#include "server/api/thirdpartylicenses.h"
#include "server/cloud/cloudcache.h"
#include "server/events/eventlog.h"
#include "server/events/triggermanager.h"
#include "server/net/id.h"
#include "server/users/sandbox.h"

namespace vq {

namespace {

using w4::json::EndArray;
using w4::json::EndObject;
using w4::json::StartArray;
using w4::json::StartObject;

// The version this server reports. It is separate from the caller's version in in.apiVersion,
// which selects the key names and fields of the reply.
constexpr u32 kApiVersion = 41;
constexpr int kVersionMajor = 2;
constexpr int kVersionMinor = 9;
constexpr int kVersionPatch = 3;
// The first API version that spells the key "userName" and drops the top-level "sandboxed".
constexpr u32 kUserNameApiVersion = 19;
// A client at version 24 still gets the top-level key, and one at version 25 does not. The key
// inside the user section is written for all versions.
constexpr u32 kNoTopLevelSandboxedApiVersion = 25;
constexpr u32 kLoopbackIp = 0x7F000001;

// The mask the method table gives a method; an unknown name asks for everything.
Permission maskOf(const char* method) {
    // The text must match the table's entry exactly. A misspelt name is not reported; it quietly
    // makes the method superuser-only.
    const MethodPermission* p = findMethodPermission(method);
    return p ? p->mask : Permission_Superuser;
}

// Names the caller for the audit trail. A connection may have no user, and then a default
// AuditUser is used, so callers need no null check of their own.
w4::AuditUser auditActor(const APIManager::Input& in) {
    const User::Ptr& user = APIManager::connectionData(in).user;
    return user ? user->auditUser() : w4::AuditUser();
}

// Rates are bytes per second inside and kilobits per second at the API.
void writeRate(w4::json::Writer& w, float bytesPerSecond) {
    // A negative rate is written as null, while zero is a real figure and is written as a number.
    if (bytesPerSecond < 0)
        w.Null();
    else
        w.Double(bytesPerSecondToKbps(bytesPerSecond));
}

// The reverse of writeRate for incoming values: 8000 kbit/s becomes 8000 * 1000 / 8 = 1,000,000
// bytes per second. Any negative input, such as -1, turns into the one kNoLimit value, so odd
// negatives are never stored.
float rateFromKbps(float kbps) {
    if (kbps < 0)
        return BandwidthLimits::kNoLimit;
    return kbps * 1000.0f * 0.125f;
}

// Turns an empty string into null, so a client can tell a value that is not set from a text.
void writeOptionalString(w4::json::Writer& w, const std::string& text) {
    if (text.empty())
        w.Null();
    else
        w << text;
}

void writeBandwidthSection(w4::json::Writer& w, const BandwidthLimits& limits) {
    w << StartObject;
    // Only the first flag is reported. The test for an empty list has to come first, as it keeps
    // the index in range, and an empty list reads as false.
    w << "incomingLimitActive"
      << (!limits.incomingRateLimited.empty() && limits.incomingRateLimited[0]);
    w.Key("incomingRateLimit");
    // The shape of this field depends on the number of rates: exactly one is written as a bare
    // value, none or several as an array. So 1,000,000 bytes per second gives 8000, and that rate
    // followed by a negative one gives an array of 8000 and null.
    if (limits.incomingRateLimit.size() == 1) {
        writeRate(w, limits.incomingRateLimit[0]);
    } else {
        w << StartArray;
        for (float rate : limits.incomingRateLimit)
            writeRate(w, rate);
        w << EndArray;
    }
    w << "incomingMaxConnections" << static_cast<unsigned>(limits.incomingConnectionLimit);
    w << "outgoingLimitActive" << limits.outgoingRateLimited;
    w.Key("outgoingRateLimit");
    writeRate(w, limits.outgoingRateLimit);
    w << "borrowIncoming" << limits.borrowIncoming;
    w << "borrowOutgoing" << limits.borrowOutgoing;
    w << EndObject;
}

// Describes a logged-on user. It writes "authed" as true without checking, so it may be called
// only for a user whose isAuthed() holds, as getServerInfo makes sure.
void writeUserSection(w4::json::Writer& w, const User& user, u32 apiVersion, bool localAuth,
                      const std::string& localAuthToken) {
    const bool token = user.isTokenUser();
    const Permission word = user.getPermissions();
    const bool superuser = (word & Permission_Superuser) != 0;
    w << StartObject << "authed" << true;
    w.Key("token");
    if (token)
        w << user.getTokenSessionId().token;
    else
        w.Null();
    w.Key("tokenSession");
    if (token)
        w << user.getTokenSessionId().session;
    else
        w.Null();
    // A client at version 18 gets "username" and one at version 19 gets "userName", never both.
    // The value is null for token users, and otherwise the account name, or the user name if the
    // account name is empty.
    w.Key(apiVersion < kUserNameApiVersion ? "username" : "userName");
    if (token)
        w.Null();
    else
        w << (user.getAccountName().empty() ? user.getUserName() : user.getAccountName());
    // A token user is identified by the token and any other user by the SID, so the field has a
    // source for both kinds.
    w << "userId" << (token ? user.getTokenSessionId().token : user.getSid().toString());
    // All three conditions are needed: the key is a credential, so it goes only to a superuser who
    // did not log on with a token and whose connection is marked localAuth. For everyone else the
    // field is absent, not null.
    if (!token && superuser && localAuth)
        w << "localAuthKey" << localAuthToken;
    w << "sandboxed" << user.isSandboxed();
    // The whole mask goes out as one unsigned 64-bit number. The two booleans after it repeat
    // single bits for clients that do not decode the mask.
    w << "permissions" << static_cast<unsigned long long>(static_cast<u64>(word));
    w << "superuser" << superuser;
    w << "wrangler" << ((word & Permission_Wrangler) != 0);
    w << EndObject;
}

bool systemMappingSandboxed() {
    SandboxMappings::Table table;
    SandboxMappings::copy(table, false);
    const auto it = table.find("");
    // A mapping that exists but has no roots counts as not sandboxed, just like a missing one.
    return it != table.end() && !it->second.roots.empty();
}

} // namespace

// Copies the shared state first, each lock in a scope of its own, and then writes the JSON from
// the copies with none of those locks held. No two of them are nested, so no lock order is imposed
// here. The parts may come from slightly different moments. A caller who is not logged on gets the
// record without the user section.
bool APIManager::getServerInfo(const Input& in, Output& out) {
    ConnectionData& data = connectionData(in);

    // A manager that has not started has one receiver that never bound; its record is what
    // there is.
    std::vector<Receiver::Info> infos;
    bool receiverAuthRequired = false;
    {
        w4::MutexLock lock(mReceiversMutex);
        for (const std::unique_ptr<Receiver>& receiver : mReceivers) {
            Receiver::Info info;
            receiver->getInfo(&info);
            infos.push_back(info);
        }
        // The first receiver answers for all of them. With no receivers the value stays false, and
        // the test also guards front().
        if (!mReceivers.empty())
            receiverAuthRequired = mReceivers.front()->authRequired();
    }
    bool onlyAuthorized = false;
    std::string publicKey;
    {
        w4::MutexLock lock(mEncryptionStateMutex);
        onlyAuthorized = mOnlyAuthorizedClientsAllowed;
        publicKey = mPublicKey;
    }
    std::string externalAddress;
    {
        w4::MutexLock lock(mExternalAddressMutex);
        externalAddress = mExternalAddress;
    }
    // There is no balancer until the receivers have started, and until then the default limits are
    // reported.
    const BandwidthLimits limits =
        mRateBalancer ? mRateBalancer->installed().limits : BandwidthLimits();
    const u64 now = w4::wallClockMicros();
    // The first receiver supplies the address, the main port and the multiplex check; the last
    // supplies the relay, the buffer sizes and the encryption flag. With receivers on ports 5001,
    // 5002 and 5003, "receiverPort" is 5001 and the relay fields come from the one on 5003. An
    // empty list falls back to default records.
    const Receiver::Info first = infos.empty() ? Receiver::Info() : infos.front();
    const Receiver::Info last = infos.empty() ? Receiver::Info() : infos.back();
    const User::Ptr user = data.user;
    const bool loggedOn = user && user->isAuthed();
    const NetAddress listen = listenAddress();

    w4::json::Writer& w = out.result;
    w << StartObject;
    w << "hostName" << (mHostName.empty() ? w4::fullyQualifiedHostName() : mHostName);
    w << "serverName" << mConfig.name;
    w.Key("serverExternalAddress");
    writeOptionalString(w, externalAddress);
    w << "serverPlatform" << "linux";
    w << "serverUid" << formatServerUid(mServerUid.data());
    char instance[24];
    // Padded to 16 hex digits, so 255 ends in ff after 14 zeros. With the terminator that takes 17
    // of the 24 bytes. As a string the id also survives clients that hold numbers as doubles.
    std::snprintf(instance, sizeof instance, "%016llx",
                  static_cast<unsigned long long>(mInstanceId));
    w << "serverId" << instance;
    w << "serverTime" << static_cast<unsigned long long>(now);
    w << "multiplexAvailable"
      << (!mConfig.disablePortMultiplex && first.relayAddress.isValid() && mRecvRelayMultiplex);
    w << "apiVersion" << kApiVersion;
    char version[32];
    std::snprintf(version, sizeof version, "%d.%d.%d", kVersionMajor, kVersionMinor,
                  kVersionPatch);
    w << "version" << version;
    w << "revision" << mConfig.revision;
    w << "apiControlPort" << static_cast<unsigned>(listen.port());
    w << "allowRemoteControl" << (listen.ipv4() != kLoopbackIp);
    // The pointer is tested before the call because the event log may not exist, which reads as
    // not available. The trigger manager below is handled the same way.
    w << "eventLogAvailable" << (EventLog::sEventLog && EventLog::sEventLog->isRunning());
    w << "sharedTokensAvailable" << !mConfig.disableSharedTokens;
    w << "APITokensAvailable" << !mConfig.disableApiTokens;
    if (in.apiVersion < kNoTopLevelSandboxedApiVersion)
        w << "sandboxed" << systemMappingSandboxed();
    // This one concerns the API and is constant. The key of the same name in the receiver section
    // concerns senders and comes from the first receiver.
    w << "authRequired" << true;
    if (loggedOn) {
        w.Key("user");
        writeUserSection(w, *user, in.apiVersion, data.localAuth, mLocalAuthToken);
        // Paths and internal settings are written for superusers only. Other users get the user
        // section and no "configuration" key.
        if (user->getPermissions() & Permission_Superuser) {
            const s3::CloudCache* cache = mS3Manager.cloudCache();
            w.Key("configuration");
            w << StartObject;
            w << "persistentStateDir" << mConfig.persistentStateDir;
            w << "triggersAvailable"
              << (TriggerManager::sManager && TriggerManager::sManager->isRunning());
            w << "triggersDir" << mConfig.triggerDir;
            w.Key("garbageCollect");
            writeGarbageCollectSettings(w, garbageCollectSettings());
            w << "cloudFileCache" << StartObject;
            // The capacity is the number of chunks times the chunk size. Without a cloud cache
            // both figures are 0, so the object keeps its shape.
            w << "maximumSize"
              << static_cast<unsigned long long>(cache ? cache->chunkCount() * s3::CHUNK_SIZE
                                                       : 0);
            w << "highWatermark"
              << static_cast<unsigned long long>(cache ? cache->highWaterMark() : 0);
            w << EndObject;
            w << EndObject;
        }
    }
    w.Key("bandwidthLimits");
    writeBandwidthSection(w, limits);
    w.Key("certificateValidation");
    writeOptionalString(w, APISecurityContext::certificateExpiryMessage(
                               certificateExpiry(), APISecurityContext::DAYS_ALWAYS));
    w << "encryptionAvailable" << mEncryptionAvailable;
    w.Key("publicKey");
    writeOptionalString(w, publicKey);
    w << "minCipher" << mConfig.minCipher;

    w << "receiver" << StartObject;
    w << "receiverIP" << first.receiverAddress.ipString();
    w << "receiverPort" << static_cast<unsigned>(first.receiverAddress.port());
    w << "receiverPorts" << StartArray;
    for (const Receiver::Info& info : infos)
        w << static_cast<unsigned>(info.receiverAddress.port());
    w << EndArray;
    w.Key("relayIP");
    // The address and the port are tested in the same way, so they are either both given or both
    // null.
    if (last.relayAddress.isValid())
        w << last.relayAddress.ipString();
    else
        w.Null();
    w.Key("relayPort");
    if (last.relayAddress.isValid())
        w << static_cast<unsigned>(last.relayAddress.port());
    else
        w.Null();
    w << "socketSendBufferSize" << last.socketSendBufferSize;
    w << "socketRecvBufferSize" << last.socketRecvBufferSize;
    w << "encryptionEnabled" << last.encryptionEnabled;
    // Taken from the manager's own flag, copied above under its lock, and not from a receiver's
    // record like the fields before it.
    w << "onlyAuthorizedClientsAllowed" << onlyAuthorized;
    w << "authRequired" << receiverAuthRequired;
    w << EndObject;
    w << EndObject;

    out.message = "Server info read.";
    return true;
}

bool APIManager::echo(const Input& in, Output& out) {
    if (!checkPermission(in, out, maskOf("echo")))
        return false;
    std::string text;
    // The text is optional. Without it nothing is written to the result and the call still
    // succeeds, which is enough for a connection test.
    if (in.parameters->get("text", text))
        out.result << text;
    out.message = "Echo.";
    return true;
}

bool APIManager::sleep(const Input& in, Output& out) {
    if (!checkPermission(in, out, maskOf("sleep")))
        return false;
    // Being 16 bits wide, the value caps the wait at 65,535 ms, a little over a minute. The wait
    // blocks the thread that handles the call.
    u16 milliseconds = 0;
    (void)in.parameters->getRequired("milliseconds", milliseconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return true;
}

// Asks the server to stop and answers straight away. The result of stop() is dropped, so a
// repeated call gets the same reply as the first.
bool APIManager::terminate(const Input& in, Output& out) {
    if (!checkPermission(in, out, maskOf("terminate")))
        return false;
    // Only the first call stops the accept loop; later ones find the flag set.
    (void)stop();
    out.message = "Server scheduled to terminate";
    return true;
}

bool APIManager::setExternalAddress(const Input& in, Output& out) {
    if (!checkPermission(in, out, maskOf("setExternalAddress")))
        return false;
    std::string address;
    (void)in.parameters->get("externalAddress", address);
    // Stored before the save is queued, so the job cannot run ahead of the new value. Without the
    // parameter an empty address is passed on.
    storeExternalAddress(address);
    queueSerializerJob([this] { return persistServerState(); });
    return true;
}

bool APIManager::getSandboxMappings(const Input& in, Output& out) {
    if (!checkPermission(in, out, maskOf("getSandboxMappings")))
        return false;
    SandboxMappings::Table table;
    // Fills a local table, and the reply is written from that.
    SandboxMappings::copy(table, false);
    SandboxMappings::write(out.result, table, false);
    out.message = "Sandbox mappings enumerated.";
    w4::auditSuccess("getSandboxMappings", auditActor(in));
    return true;
}

bool APIManager::setSandboxMapping(const Input& in, Output& out) {
    if (!checkPermission(in, out, maskOf("setSandboxMapping")))
        return false;
    // A missing or mistyped name is a parameter error; what the roots reader then complains
    // of (logged by it) is answered as a plain failure.
    std::string userName;
    (void)in.parameters->getRequired("userName", userName);
    SandboxMapping mapping;
    bool parsed = false;
    try {
        parsed = SandboxMappings::parseSandboxRoots(*in.parameters, mapping);
    } catch (const std::exception& e) {
        // Only the text is kept. Rethrowing as a plain runtime_error hides a more specific
        // exception type from the caller, which is what turns it into a plain failure and not a
        // parameter error.
        throw std::runtime_error(e.what());
    }
    if (!parsed) {
        out.message = "Failed to read sandbox roots.";
        out.errorType = ErrorType_OperationFailed;
        return false;
    }
    std::string error;
    // If the mapping is refused, the reason becomes the reply, the failure is audited and no save
    // is queued, so only an accepted mapping leads to a write of the state.
    if (!SandboxMappings::set(mapping, &error)) {
        out.message = error;
        out.errorType = ErrorType_InvalidParameter;
        w4::auditFailure("setSandboxMapping", auditActor(in));
        return false;
    }
    // set() has dropped the cached logons the mapping applies to.
    queueSerializerJob([this] { return persistServerState(); });
    out.message = "Sandbox mapping updated.";
    w4::AuditSandboxMapping audited;
    audited.userName = mapping.name;
    // The audit record takes the name and path of each root from the parsed mapping, not from the
    // raw parameters.
    for (const auto& [name, spec] : mapping.roots)
        audited.roots.push_back({name, spec.path});
    w4::auditSetSandboxMapping(auditActor(in), audited);
    return true;
}

bool APIManager::deleteSandboxMapping(const Input& in, Output& out) {
    if (!checkPermission(in, out, maskOf("deleteSandboxMapping")))
        return false;
    std::string userName;
    (void)in.parameters->getRequired("userName", userName);
    // The return value is the number of mappings removed. Zero means the name was not found, and
    // then no save is queued.
    if (SandboxMappings::deleteMapping(userName) == 0) {
        out.message = "User sandbox not found.";
        out.errorType = ErrorType_OperationFailed;
        w4::auditFailure("deleteSandboxMapping", auditActor(in));
        return false;
    }
    queueSerializerJob([this] { return persistServerState(); });
    out.message = "Sandbox mapping deleted.";
    w4::auditDeleteSandboxMapping(auditActor(in), userName);
    return true;
}

// Changes only the limits the caller names. It copies the installed limits, overlays the
// parameters that are present, and hands the full set to the balancer, which may refuse it. The
// state is saved only after the balancer accepts.
bool APIManager::updateBandwidthLimits(const Input& in, Output& out) {
    if (!checkPermission(in, out, maskOf("updateBandwidthLimits")))
        return false;
    // The balancer is used without further tests below, so this check has to come first.
    if (!mRateBalancer) {
        out.message = "Failed to set bandwidth limits: the receivers have not started.";
        out.errorType = ErrorType_OperationFailed;
        return false;
    }
    const RateBalancer::Installed installed = mRateBalancer->installed();
    // Limits given at startup are locked and cannot be changed through the API. This is tested
    // before any parameter is read.
    if (installed.locked) {
        out.message =
            "Cannot modify bandwidth limits: limits specified at startup cannot be changed.";
        out.errorType = ErrorType_OperationFailed;
        w4::auditFailure("updateBandwidthLimits", auditActor(in));
        return false;
    }

    const w4::JsonNode& p = *in.parameters;
    BandwidthLimits limits = installed.limits;
    bool flag = false;
    if (p.get("incomingLimitActive", flag))
        limits.incomingRateLimited = {flag};
    // The limit may be an array or a single number, so the kind is tested first. An array of 8000
    // and -1 becomes 1,000,000 and kNoLimit; a single 8000 becomes a list of one, which
    // getServerInfo writes as a bare number again.
    if (p["incomingRateLimit"].isSequence()) {
        std::vector<float> rates;
        (void)p.get("incomingRateLimit", rates);
        for (float& rate : rates)
            rate = rateFromKbps(rate);
        limits.incomingRateLimit = rates;
    } else {
        float rate = 0;
        if (p.get("incomingRateLimit", rate))
            limits.incomingRateLimit = {rateFromKbps(rate)};
    }
    (void)p.get("incomingMaxConnections", limits.incomingConnectionLimit);
    (void)p.get("outgoingLimitActive", limits.outgoingRateLimited);
    float outgoing = 0;
    // Converted only when the parameter was given. Otherwise the initial 0 would replace the
    // installed rate with a limit of zero.
    if (p.get("outgoingRateLimit", outgoing))
        limits.outgoingRateLimit = rateFromKbps(outgoing);
    (void)p.get("borrowIncoming", limits.borrowIncoming);
    (void)p.get("borrowOutgoing", limits.borrowOutgoing);

    std::string refusal;
    // The balancer also needs the current senders of the destination manager. On refusal it
    // supplies the text that ends the error message.
    if (!mRateBalancer->setLimits(limits, mDestinationManager.connectionSenders(), &refusal)) {
        out.message = "Failed to set bandwidth limits: " + refusal;
        out.errorType = ErrorType_OperationFailed;
        w4::auditFailure("updateBandwidthLimits", auditActor(in));
        return false;
    }
    queueSerializerJob([this] { return persistServerState(); });
    out.message = "Bandwidth limits updated.";
    w4::auditSuccess("updateBandwidthLimits", auditActor(in));
    return true;
}

bool APIManager::updateGarbageCollectSettings(const Input& in, Output& out) {
    if (!checkPermission(in, out, maskOf("updateGarbageCollectSettings")))
        return false;
    // The repeating alarm takes the period as 32-bit milliseconds: a longer interval would wrap.
    u32 interval = 0;
    (void)in.parameters->get<u32>(
        "intervalSeconds", interval,
        {kMinGarbageCollectIntervalSeconds, kMaxGarbageCollectIntervalSeconds, false});
    // Starts from the current settings, so whatever readGarbageCollectSettings does not change
    // keeps its value.
    GarbageCollectSettings settings = garbageCollectSettings();
    readGarbageCollectSettings(*in.parameters, settings);
    const RequestHandlerResult applied = applyGarbageCollectSettings(*this, settings);
    if (!applied.response.success) {
        out.message = applied.response.message;
        out.errorType = applied.response.code;
        w4::auditFailure("updateGarbageCollectSettings", auditActor(in));
        return false;
    }
    // The settings are read back after they are applied, so the reply shows what is in force and
    // not what was asked for.
    writeGarbageCollectSettings(out.result, garbageCollectSettings());
    out.message = "Garbage collect settings updated.";
    w4::auditSuccess("updateGarbageCollectSettings", auditActor(in));
    return true;
}

bool APIManager::handleGarbageCollect(const Input& in, Output& out) {
    // The method table knows this one as "garbageCollect", without the "handle" of the function
    // name. Using the function name here would find no entry and demand a superuser.
    if (!checkPermission(in, out, maskOf("garbageCollect")))
        return false;
    bool force = false;
    (void)in.parameters->get("force", force);
    // The outcome of the pass is needed for the reply, so the caller waits for it here. Without
    // the parameter, force is false.
    const RequestHandlerResult pass = collectGarbageOnSerializer(*this, force);
    out.errorType = pass.response.code;
    out.message = pass.response.code == ErrorType_Success ? "Garbage collection performed."
                                                          : pass.response.message;
    // Written whatever the outcome, because it records who started the pass. The outcome itself is
    // in the reply.
    QV_LOG_AUDIT("%s initiated garbage collection",
                 w4::formatAuditActor(auditActor(in)).c_str());
    return true;
}

bool APIManager::getThirdPartyLicenses(const Input& /*in*/, Output& out) {
    // All notices go out as one value, and neither the parameters nor the connection affect it.
    out.result << StartObject << "licenses" << thirdPartyNotices() << EndObject;
    return true;
}

} // namespace vq

/*
 * Converts transfer requests, their settings and their times to and from JSON, and gives the rules
 * for send rates and status words. Writing a request seals its token session and receiving user
 * name before the object is opened; reading opens them again. The two secrets differ in weight: a
 * token session that cannot be sealed or opened fails the whole request, while a user name is
 * dropped and the request goes on. The store specialisations reset their target first, so absent
 * optional keys end up as defaults.
 */
#include "server/sender/transferrequest.h"

#include <cmath>

#include "arch/log.h"
#include "server/users/atrest.h"

namespace vq {

// Negative finite rates pass through unchanged, so callers must test for below zero and not for
// exactly -1.
double sanitizeSendRateMaxKbps(double kbps) {
    // NaN has to be caught first: every ordered comparison with it is false, so it would slip past
    // the cap and be returned.
    if (std::isnan(kbps))
        return -1.0;
    if (kbps > MAX_SEND_RATE_KBPS)
        return MAX_SEND_RATE_KBPS;
    // Positive infinity has already been cut to the cap above, so this catches negative infinity
    // and turns it into the plain -1 for no limit.
    if (std::isinf(kbps))
        return -1.0;
    return kbps;
}

// Needs the request bit as well as the bit of the time asked for, so a start time without a
// recorded request time has no wall clock value. On false, *wall is left untouched.
bool TransferTimes::wallClock(u32 bit, u64 monotonic, u64* wall) const {
    if (!(validTimes & TransferTime_Request) || !(validTimes & bit))
        return false;
    *wall = wallClockOf(monotonic);
    return true;
}

// The schedule state matters only while a transfer is pending or sending. A sending transfer that
// waits to be scheduled is "resuming", but a pending one in the same schedule state stays
// "pending". Unknown progress numbers are shown as "error".
const char* transferStatusText(u32 progressState, u32 scheduleState) {
    switch (progressState) {
    case ProgressState_Pending:
        return scheduleState == ScheduleState_Suspended ? "suspended" : "pending";
    case ProgressState_Sending:
        if (scheduleState == ScheduleState_Suspended)
            return "suspended";
        return scheduleState == ScheduleState_ToSchedule ? "resuming" : "sending";
    case ProgressState_Complete:
        return "complete";
    default:
        return "error";
    }
}

// Not the same as the status text: a transfer suspended in the middle of sending reads "suspended"
// but still counts as processing. Only one that is both pending and suspended is idle.
bool transferIsProcessing(u32 progressState, u32 scheduleState) {
    if (progressState == ProgressState_Complete || progressState >= ProgressState_Error)
        return false;
    return !(progressState == ProgressState_Pending && scheduleState == ScheduleState_Suspended);
}

w4::json::Writer& operator<<(w4::json::Writer& w, const ManifestConfiguration& value) {
    w << w4::json::StartObject << "readWriteFlags" << value.readWriteFlags << "overwriteMode"
      << value.overwriteMode << "fileTimeResolutionMicroseconds"
      << value.fileTimeResolutionMicroseconds << w4::json::EndObject;
    return w;
}

// The rate is sanitized on writing too, because JSON has no form for NaN or infinity. The log file
// is an open stream of this process and is not written.
w4::json::Writer& operator<<(w4::json::Writer& w, const TransferConfiguration& value) {
    w << w4::json::StartObject << "checkpointFrequencySeconds" << value.checkpointFrequencySeconds
      << "priority" << value.priority << "lane" << value.lane << "sendRateMax"
      << sanitizeSendRateMaxKbps(value.sendRateMax) << "minCipher" << value.minCipher
      << w4::json::EndObject;
    return w;
}

w4::json::Writer& operator<<(w4::json::Writer& w, const TransferDefaults& value) {
    w << w4::json::StartObject << "manifest" << value.manifest << "transfer" << value.transfer
      << w4::json::EndObject;
    return w;
}

w4::json::Writer& operator<<(w4::json::Writer& w, const TransferTimes& value) {
    w << w4::json::StartObject << "requestTimeOfDay" << value.requestTimeOfDay << "requestTime"
      << value.requestTime << "queueTime" << value.queueTime << "startTime" << value.startTime
      << "endTime" << value.endTime << "validTimes" << value.validTimes << w4::json::EndObject;
    return w;
}

// Writes exactly one value in either case, so a key written just before it is never left without
// one.
void writeTransferTime(w4::json::Writer& writer, const TransferTimes& times, u32 bit,
                       u64 monotonic) {
    u64 wall = 0;
    if (times.wallClock(bit, monotonic, &wall))
        writer << wall;
    else
        writer << w4::json::Null;
}

bool writeTransferRequest(w4::json::Writer& w, const TransferRequest& request) {
    SharedTokenSessionId sealedSession;
    // Sealing comes before the first write, so a failure here leaves w as it was.
    if (!sealOptional(request.tokenSessionId.token, &sealedSession.token) ||
        !sealOptional(request.tokenSessionId.session, &sealedSession.session)) {
        QV_LOG_ERROR("Cannot save transfer %s: its token session cannot be sealed.",
                     request.transferId.c_str());
        return false;
    }
    std::string sealedName;
    // A failure is not fatal, unlike that of the token session: the key is left out and the rest
    // is saved. An empty name that does not seal is not logged, since nothing is lost.
    const bool nameSealed = encryptAtRest(request.transferUserName, sealedName);
    if (!nameSealed && !request.transferUserName.empty())
        QV_LOG_ERROR("Transfer %s: the receiving user name cannot be sealed and is not saved.",
                     request.transferId.c_str());

    w << w4::json::StartObject;
    w << "transferId" << request.transferId << "destinationId" << request.destinationId
      << "manifestId" << request.manifestId << "destinationPath" << request.destinationPath;
    w << "manifestConfiguration" << request.manifestConfiguration;
    w << "transferConfiguration" << request.transferConfiguration;
    w << "userName" << request.userName << "userId" << request.userId.toString();
    w << "tokenSessionId";
    formatSharedTokenSessionId(w, sealedSession);
    w << "timeout" << request.timeout;
    if (nameSealed)
        w << "transferUserName" << sealedName;
    if (!request.userData.empty())
        w << "userData" << request.userData;
    w << w4::json::EndObject;
    return true;
}

// Resets *out first and fills it step by step, so after false it may hold part of a request and
// must not be used.
bool readTransferRequest(const w4::JsonNode& node, TransferRequest* out) {
    *out = TransferRequest();
    if (!node.getRequired<std::string>("transferId", out->transferId) ||
        !node.getRequired<std::string>("destinationId", out->destinationId) ||
        !node.getRequired<std::string>("manifestId", out->manifestId) ||
        !node.getRequired<std::string>("destinationPath", out->destinationPath) ||
        !node.getRequired<ManifestConfiguration>("manifestConfiguration",
                                                 out->manifestConfiguration) ||
        !node.getRequired<TransferConfiguration>("transferConfiguration",
                                                 out->transferConfiguration))
        return false;
    // The name is also accepted under "owner". When neither key gives one, requireKeys reports the
    // missing key as "userName".
    if (!node.get<std::string>("userName", out->userName) &&
        !node.get<std::string>("owner", out->userName) && !node.requireKeys({"userName"}))
        return false;

    std::string sid;
    if (!node.getRequired<std::string>("userId", sid))
        return false;
    // The key must be there, but an empty text is valid and leaves the default id in place. Only a
    // text that is present and does not decode is an error.
    if (!sid.empty() && !out->userId.fromString(sid)) {
        node.raiseError("Failed to parse key: \"userId\": Cannot decode string.",
                        w4::JsonNode::Runtime);
        return false;
    }
    if (!node.requireKeys({"tokenSessionId"}))
        return false;
    SharedTokenSessionId sealedSession;
    parseSharedTokenSessionId(node["tokenSessionId"], &sealedSession);
    if (!openOptional(sealedSession.token, &out->tokenSessionId.token) ||
        !openOptional(sealedSession.session, &out->tokenSessionId.session)) {
        // The first part may have opened before the second failed. Both are cleared before
        // raiseError, which does not return on a throwing tree.
        out->tokenSessionId = SharedTokenSessionId();
        node.raiseError("Transfer " + out->transferId + ": its token session does not open.",
                        w4::JsonNode::Runtime);
        return false;
    }
    node.get<u64>("timeout", out->timeout);

    // Absent when it could not be sealed at save: read like one that does not open.
    std::string sealedName;
    // A name that does not open is emptied, and the request still loads without it.
    if (node.get<std::string>("transferUserName", sealedName) &&
        !decryptAtRest(sealedName, out->transferUserName))
        out->transferUserName.clear();
    node.get<std::map<std::string, std::string>>("userData", out->userData);
    return true;
}

} // namespace vq

// This and the specialisations below stand outside vq because a member template can only be
// specialised in a namespace that encloses its class. A node that is not an object gives the
// defaults and no error.
template <>
void w4::JsonNode::store<vq::ManifestConfiguration>(vq::ManifestConfiguration& out) const {
    out = vq::ManifestConfiguration();
    if (!isMapping())
        return;
    get<u32>("readWriteFlags", out.readWriteFlags);
    get<u32>("overwriteMode", out.overwriteMode);
    get<u64>("fileTimeResolutionMicroseconds", out.fileTimeResolutionMicroseconds);
}

template <>
void w4::JsonNode::store<vq::TransferConfiguration>(vq::TransferConfiguration& out) const {
    out = vq::TransferConfiguration();
    if (!isMapping())
        return;
    i32 ms = 0;
    // The millisecond key wins over the seconds key and is rounded up, so a short interval does
    // not turn into 0: 1 gives 1, 1500 gives (1500 + 999) / 1000 = 2, and 0 or less gives 0. The
    // sum is done in 64 bits because adding 999 near the top of i32 would overflow.
    if (get<i32>("checkpointFrequencyMs", ms))
        out.checkpointFrequencySeconds = ms < 1 ? 0 : u32((i64(ms) + 999) / 1000);
    else
        get<u32>("checkpointFrequencySeconds", out.checkpointFrequencySeconds);
    get<u32>("priority", out.priority);
    get<std::string>("lane", out.lane);
    if (get<double>("sendRateMax", out.sendRateMax))
        out.sendRateMax = vq::sanitizeSendRateMaxKbps(out.sendRateMax);
    get<u32>("minCipher", out.minCipher);
}

// Each half is read by its own specialisation above, so a partly filled section keeps defaults for
// the keys it lacks.
template <>
void w4::JsonNode::store<vq::TransferDefaults>(vq::TransferDefaults& out) const {
    out = vq::TransferDefaults();
    if (!isMapping())
        return;
    get<vq::ManifestConfiguration>("manifest", out.manifest);
    get<vq::TransferConfiguration>("transfer", out.transfer);
}

// An absent "validTimes" leaves the default mask, and wallClock() goes by that mask, not by
// whether a time is zero.
template <>
void w4::JsonNode::store<vq::TransferTimes>(vq::TransferTimes& out) const {
    out = vq::TransferTimes();
    if (!isMapping())
        return;
    get<u64>("requestTimeOfDay", out.requestTimeOfDay);
    get<u64>("requestTime", out.requestTime);
    get<u64>("queueTime", out.queueTime);
    get<u64>("startTime", out.startTime);
    get<u64>("endTime", out.endTime);
    get<u32>("validTimes", out.validTimes);
}

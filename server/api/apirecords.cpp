/*
 * Turns destinations, manifests and tokens into the JSON records that clients receive, along with
 * the unit, clock and float conversions those records need. Each record function writes straight
 * into the caller's streaming writer, so every key must be followed at once by exactly one value,
 * on both branches of a condition. Values that are unset or unlimited are mostly written as null,
 * so the key stays present. The owner fields pass through visibleTokenSession or an isTokenUser
 * test, which keep other owners' details from callers who signed in with a token.
 */
#include "server/api/apirecords.h"

#include <charconv>
#include <cstdlib>
#include <map>
#include <string>

#include "arch/clock.h"

namespace vq {

namespace {

// Monotonic microseconds as wall-clock microseconds, against one reading of both clocks.
class WallClock {
public:
    WallClock() : mMonotonic(w4::monotonicMicros()), mWall(w4::wallClockMicros()) {}
    u64 of(u64 monotonic) const
    {
        // The arithmetic is signed because the time is usually earlier than the reading. With
        // readings of 500 monotonic and 9000 wall, of(300) gives 300 - 500 + 9000 = 8800.
        return static_cast<u64>(static_cast<i64>(monotonic) - static_cast<i64>(mMonotonic) +
                                static_cast<i64>(mWall));
    }

private:
    u64 mMonotonic;
    u64 mWall;
};

// Negative is the mark for no limit. Zero is a real rate and is written as 0.
void writeKbpsOrNull(w4::json::Writer& w, double kbps)
{
    if (kbps < 0)
        w << w4::json::Null;
    else
        w << kbps;
}

// Writes both keys in either case, so a reader finds a port of null beside an address of null and
// never a missing field.
void writeAddressOrNull(w4::json::Writer& w, const char* ipKey, const char* portKey,
                        const NetAddress& address)
{
    w << ipKey;
    if (address.isValid())
        w << address.ipString() << portKey << static_cast<unsigned>(address.port());
    else
        w << w4::json::Null << portKey << w4::json::Null;
}

void writeTransferDefaults(w4::json::Writer& w, const TransferDefaults& defaults)
{
    const ManifestConfiguration& m = defaults.manifest;
    const TransferConfiguration& t = defaults.transfer;
    w << w4::json::StartObject;
    w << "transferFlags" << m.readWriteFlags;
    w << "overwriteMode" << m.overwriteMode;
    w << "fileTimeResolutionMicroseconds" << m.fileTimeResolutionMicroseconds;
    // Zero is kept internally for no checkpoint frequency and shown to clients as null.
    w << "checkpointFrequencySeconds";
    if (t.checkpointFrequencySeconds == 0)
        w << w4::json::Null;
    else
        w << t.checkpointFrequencySeconds;
    // Kept in kbit/s already.
    w << "sendRateMax";
    writeKbpsOrNull(w, t.sendRateMax);
    w << "priority" << t.priority;
    w << "priorityLane" << t.lane;
    w << "minCipher" << t.minCipher;
    w << w4::json::EndObject;
}

} // namespace

// 125000 bytes per second becomes 1000 kbit/s. The sign is kept, so a negative "no limit" rate is
// still negative afterwards and writeKbpsOrNull can recognise it.
double bytesPerSecondToKbps(float bytesPerSecond)
{
    return static_cast<double>(bytesPerSecond) * 8.0 / 1000.0;
}

// Any value other than 1 or 2 reads as disconnected. State 2 is also the one in which
// writeDestinationRecord shows the peer's key.
const char* encryptedConnectionState(u32 securePeerState)
{
    switch (securePeerState) {
    case 2:
        return "connected";
    case 1:
        return "negotiating";
    default:
        return "disconnected";
    }
}

// Widening a float directly exposes its binary error: 0.1f would be written as
// 0.10000000149011612. Going through the shortest text that identifies the float, "0.1", and
// parsing that as a double gives 0.1.
double jsonFloat(float value)
{
    char text[32];
    // One byte is held back because to_chars writes no terminator and strtod needs one.
    const std::to_chars_result r = std::to_chars(text, text + sizeof text - 1, value);
    if (r.ec != std::errc())
        return static_cast<double>(value);
    *r.ptr = '\0';
    return std::strtod(text, nullptr);
}

// Callers who are not token users see the stored session. A token user sees it only when it equals
// their own; otherwise they get an empty one, so the record's shape stays the same.
SharedTokenSessionId visibleTokenSession(const User& caller, const SharedTokenSessionId& stored)
{
    if (!caller.isTokenUser() || caller.getTokenSessionId() == stored)
        return stored;
    return SharedTokenSessionId{};
}

// Missing lanes give an empty object, not null. Weights go through jsonFloat so that a weight such
// as 0.1 is shown as it was set.
void writePriorityLanes(w4::json::Writer& w, const SenderDestination::Lanes& lanes)
{
    w << w4::json::StartObject;
    if (lanes) {
        for (const PriorityLane& lane : *lanes)
            w << lane.name << jsonFloat(lane.weight);
    }
    w << w4::json::EndObject;
}

void writeDestinationRecord(w4::json::Writer& w, const DestinationManager::DestinationState& state,
                            const User& caller)
{
    // One reading serves the whole record, so its times share the same offset and the gaps between
    // them are kept exactly.
    const WallClock clock;
    const DestinationManager::DestinationInfo& info = state.info;
    const SenderDestination::Snapshot& destination = state.destination;
    const DestinationManager::ConnectionState& connection = state.connection;
    const SharedTokenSessionId session = visibleTokenSession(caller, info.tokenSessionId);
    // The destination's own error wins over its connection's.
    const u32 error = destination.lastError != 0 ? destination.lastError : connection.lastError;

    w << w4::json::StartObject;
    w << "destinationId" << info.destinationId;
    w << "destinationAddress" << info.destinationAddressName;
    // The user name is blanked for every token caller, even one whose own session owns the
    // destination.
    w << "owner" << (caller.isTokenUser() ? std::string() : info.userName);
    w << "ownerToken" << session.token;
    w << "ownerTokenSession" << session.session;
    w << "permittedDestinationPublicKey";
    // The key is shown only when it is enforced; null tells the client that any destination key is
    // accepted.
    if (info.authenticateDestination)
        w << info.destinationPublicKey;
    else
        w << w4::json::Null;
    w << "connectionId" << connection.connectionId;
    w << "destinationIP" << connection.destinationAddress.ipString();
    w << "destinationPort" << static_cast<unsigned>(connection.destinationAddress.port());
    w << "senderIP" << connection.senderAddress.ipString();
    w << "senderPort" << static_cast<unsigned>(connection.senderAddress.port());
    writeAddressOrNull(w, "relayIP", "relayPort", connection.relayAddress);
    w << "socketSendBufferSize" << connection.socketSendBufferSize;
    w << "socketRecvBufferSize" << connection.socketRecvBufferSize;
    w << "numTransfersQueued" << destination.queuedCount;
    w << "priorityLanes";
    writePriorityLanes(w, destination.lanes);
    w << "sendRateAverage" << bytesPerSecondToKbps(destination.sendRateAverage);
    w << "sendRateMax";
    writeKbpsOrNull(w, bytesPerSecondToKbps(destination.sendRateMax));
    w << "lastError";
    // Both error fields come from the same chosen code, so the fixed word here and the text after
    // it can't describe different errors.
    if (error != 0)
        w << "connection error";
    else
        w << w4::json::Null;
    w << "lastErrorMessage" << std::string(connectionErrorText(error));
    w << "roundTripTimeMs";
    if (connection.roundTripTimeMs < 0)
        w << w4::json::Null;
    else
        w << jsonFloat(connection.roundTripTimeMs);
    w << "snapshotTime" << clock.of(destination.snapshotTime);
    w << "lastSendTime";
    // Validity comes from the flag, not from the time's value. Without the flag the stored time
    // has no meaning and converting it would yield a false date.
    if (destination.timeFlags & SenderDestination::TimeFlag_SendValid)
        w << clock.of(destination.lastSendTime);
    else
        w << w4::json::Null;
    w << "lastRecvTime";
    if (destination.timeFlags & SenderDestination::TimeFlag_RecvValid)
        w << clock.of(destination.lastRecvTime);
    else
        w << w4::json::Null;
    w << "lastDestinationServerId";
    if (connection.hasLastDestinationServerId)
        w << formatServerId(connection.lastDestinationServerId);
    else
        w << w4::json::Null;
    w << "lastDestinationServerUid";
    if (connection.hasLastDestinationServerUid)
        w << formatServerUid(connection.lastDestinationServerUid);
    else
        w << w4::json::Null;
    w << "encryptionEnabled" << connection.encryptionEnabled;
    w << "encryptedConnectionState" << encryptedConnectionState(connection.securePeerState);
    w << "destinationPublicKey";
    // The key is reported only for an established secure connection, in step with the "connected"
    // state above.
    if (connection.securePeerState == 2)
        w << connection.peerPublicKeyText;
    else
        w << w4::json::Null;
    // Inverted: a destination is permanent when garbage collection may not remove it.
    w << "permanent" << !info.allowGarbageCollection;
    w << "transferDefaults";
    writeTransferDefaults(w, info.transferDefaults);
    w << "userData" << info.userData;
    w << w4::json::EndObject;
}

// The caller passes the user data separately as a copy, so this function doesn't read the live map
// from the record. The status, error text, totals and processing flag all follow from the single
// done value, which keeps them consistent even if collection finishes while the record is being
// written.
void writeManifestRecord(w4::json::Writer& w, const User& caller,
                         const ManifestManager::ManifestRecord& record,
                         const std::map<std::string, std::string>& userData)
{
    // done is the publication point of the collection's result: read it once, first.
    const u32 done = record.doneState();
    const SharedTokenSessionId session = visibleTokenSession(caller, record.tokenSession);
    w << w4::json::StartObject;
    w << "manifestId" << record.manifestId;
    w << "owner" << (caller.isTokenUser() ? std::string() : record.ownerName);
    w << "ownerToken" << session.token;
    w << "ownerTokenSession" << session.session;
    w << "status"
      << (done == ManifestManager::Status_Complete ? "complete"
          : done == 0                              ? "pending"
                                                   : "error");
    // The error text is touched only once done is non-zero, since before that the collection may
    // still be writing it. The totals need more: they are shown only for a complete manifest and
    // are null for a pending or failed one.
    w << "errorMessage" << (done != 0 ? record.errorMessage : std::string());
    if (done == ManifestManager::Status_Complete)
        w << "totalFiles" << record.totalFiles << "totalSize" << record.totalSize;
    else
        w << "totalFiles" << w4::json::Null << "totalSize" << w4::json::Null;
    w << "processing" << (done == 0);
    w << "userData" << userData;
    w << w4::json::EndObject;
}

// The caller may be null. It is then treated like a user without a token and sees the stored owner
// fields.
void writeTokenRecord(w4::json::Writer& w, const SharedTokenManager::Token& token,
                      const User::Ptr& caller)
{
    const bool tokenCaller = caller && caller->isTokenUser();
    const SharedTokenSessionId session =
        caller ? visibleTokenSession(*caller, token.ownerTokenSessionId) : token.ownerTokenSessionId;
    w.StartObject();
    w.Key("token");
    w << token.token;
    w.Key("owner");
    w << (tokenCaller ? std::string() : token.owner);
    w.Key("ownerToken");
    w << session.token;
    w.Key("ownerTokenSession");
    w << session.session;
    // The two kinds have different fields: download tokens carry a manifest and download counts,
    // any other type a path. Clients must not expect both sets.
    if (token.type == SharedTokenManager::DownloadToken) {
        w.Key("manifestId");
        w << token.manifestId;
        w.Key("downloadLimit");
        // A stored limit of 0 is shown as null, so it isn't mistaken for a token with no downloads
        // allowed. The expiry time below follows the same rule.
        if (token.downloadLimit == 0)
            w.Null();
        else
            w.Uint(token.downloadLimit);
        w.Key("downloadCount");
        w.Uint(token.downloadCount);
    } else {
        w.Key("path");
        w << token.path;
    }
    w.Key("expiryTime");
    if (token.expiryTime == 0)
        w.Null();
    else
        w.Uint64(token.expiryTime);
    w.Key("passwordRequired");
    // Only the fact that a password is set is written, not the password.
    w.Bool(token.passwordProtected);
    w.Key("description");
    w << token.description;
    w.Key("userData");
    w << token.userData;
    w.Key("creationTime");
    w.Uint64(token.creationTime);
    w.Key("permissions");
    w.Uint64(token.permissions);
    w.EndObject();
}

} // namespace vq

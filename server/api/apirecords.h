// Records that several API method groups answer with, written for one caller.
//
// Destination record, one object, members in this order:
//   "destinationId" "destinationAddress" "owner" ("" for a token caller) "ownerToken"
//   "ownerTokenSession" "permittedDestinationPublicKey" (null unless authenticated)
//   "connectionId" "destinationIP" "destinationPort" "senderIP" "senderPort" "relayIP"
//   "relayPort" (both null without relay) "socketSendBufferSize" "socketRecvBufferSize"
//   "numTransfersQueued" "priorityLanes" (lanes form) "sendRateAverage" (kbit/s)
//   "sendRateMax" (kbit/s, null for none) "lastError" ("connection error" or null)
//   "lastErrorMessage" "roundTripTimeMs" (null when unknown) "snapshotTime" "lastSendTime"
//   "lastRecvTime" (wall-clock microseconds; the last two null when none yet)
//   "lastDestinationServerId" "lastDestinationServerUid" (hex, null when none)
//   "encryptionEnabled" "encryptedConnectionState" ("connected", "negotiating",
//   "disconnected") "destinationPublicKey" (null unless connected) "permanent"
//   "transferDefaults" {"transferFlags" "overwriteMode" "fileTimeResolutionMicroseconds"
//   "checkpointFrequencySeconds" (null for 0) "sendRateMax" (kbit/s as stored, null for none)
//   "priority" "priorityLane" "minCipher"} "userData" (sorted keys)
//
// Lanes form: {lane name: share of the destination's rate, ...} in the destination's lane
// order (largest share first).
//
// Manifest record, members in this order:
//   "manifestId" "owner" ("" for a token caller) "ownerToken" "ownerTokenSession" "status"
//   "errorMessage" "totalFiles" (null unless complete) "totalSize" (null unless complete)
//   "processing" "userData"
//
// Token record, members in this order:
//   "token" "owner" ("" for a token caller) "ownerToken" "ownerTokenSession", then for a
//   shared token "manifestId" "downloadLimit" (null for none) "downloadCount", for an API
//   token "path"; then "expiryTime" (null for none) "passwordRequired" "description"
//   "userData" "creationTime" "permissions"
#pragma once

#include <map>
#include <string>

#include "arch/jsonwriter.h"
#include "server/destinations/destinationmanager.h"
#include "server/manifests/manifestmanager.h"
#include "server/net/id.h"
#include "server/sender/senderdestination.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"

namespace vq {

// A rate of the engines (bytes per second) as the API shows it (kbit/s).
double bytesPerSecondToKbps(float bytesPerSecond);

// "connected", "negotiating" or "disconnected" for a secure peer state 2, 1 or anything else.
const char* encryptedConnectionState(u32 securePeerState);

// A float as the shortest decimal that reads back as that float, so 0.7f shows as 0.7.
double jsonFloat(float value);

// The token session a caller may see: a token caller sees only its own, else two empty
// strings; every other caller sees what is stored.
SharedTokenSessionId visibleTokenSession(const User& caller, const SharedTokenSessionId& stored);

void writePriorityLanes(w4::json::Writer& writer, const SenderDestination::Lanes& lanes);

// Monotonic times in the state become wall-clock times against one reading of both clocks,
// taken when the call starts.
void writeDestinationRecord(w4::json::Writer& writer,
                            const DestinationManager::DestinationState& state, const User& caller);

// userData is the record's map as copied under the manifest store's lock.
void writeManifestRecord(w4::json::Writer& writer, const User& caller,
                         const ManifestManager::ManifestRecord& record,
                         const std::map<std::string, std::string>& userData);

// A null caller sees what is stored.
void writeTokenRecord(w4::json::Writer& writer, const SharedTokenManager::Token& token,
                      const User::Ptr& caller);

} // namespace vq

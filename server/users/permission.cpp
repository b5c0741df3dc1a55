/*
 * Answers which right an API method needs by looking its name up in a table fixed at compile time.
 * Each entry joins a name with a permission mask and a flag that says whether the caller must be
 * authenticated; findMethodPermission() hands the entry out and leaves the decision to its caller.
 * The lookup is a binary search, so it depends on the byte order of the table, which a
 * static_assert checks during the build. Nothing here changes at run time, so calls need no lock
 * and no set-up.
 */
#include "server/users/permission.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace vq {

namespace {

// Sorted by method name (byte order) for the binary search below.
constexpr MethodPermission kMethods[] = {
    {"addWranglerAsync", Permission_SuperuserOnly, true},
    {"authAsync", 0, false},
    {"createAPIToken", Permission_APITokenCreate, true},
    {"deleteAPIToken", Permission_APITokenDelete, true},
    {"deleteSandboxMapping", Permission_SuperuserOnly, true},
    {"deleteWrangler", Permission_SuperuserOnly, true},
    {"duAsync", Permission_FileRead, true},
    {"echo", Permission_Ping, true},
    {"garbageCollect", Permission_SuperuserOnly, true},
    {"getAPIToken", Permission_APITokenRead, true},
    {"getAPITokens", Permission_APITokenRead, true},
    {"getEventLog", Permission_EventLog, true},
    {"getIdleReceiverPort", 0, false},
    {"getIdleReceiverPortAsync", 0, false},
    {"getRequestResult", 0, false},
    {"getRequestStatus", 0, false},
    {"getSandboxMappings", Permission_SuperuserOnly, true},
    {"getServerInfo", 0, false},
    {"getThirdPartyLicenses", 0, false},
    {"getWranglers", Permission_SuperuserOnly, true},
    {"lsAsync", Permission_FileRead, true},
    {"lsListAsync", Permission_FileRead, true},
    {"lsRootsAsync", Permission_FileRead, true},
    {"mkFileAsync", Permission_FileCreate, true},
    {"mkdirAsync", Permission_FileCreate, true},
    {"mvAsync", Permission_FileMove, true},
    {"recv.addAuthorizedClientAsync", Permission_SuperuserOnly, true},
    {"recv.allowOnlyAuthorizedClientsAsync", Permission_SuperuserOnly, true},
    {"recv.getIdlePortAsync", 0, false},
    {"recv.getSourcesAsync", Permission_ReceiverSources, true},
    {"recv.getTransfersAsync", Permission_ReceiverTransfers, true},
    {"recv.removeAuthorizedClientAsync", Permission_SuperuserOnly, true},
    {"recvDiscoverPacketAsync", Permission_Discovery, true},
    {"registerSyncFolder", Permission_SyncFolderRegister, true},
    {"resetSyncFolder", Permission_SuperuserOnly, true},
    {"rmAsync", Permission_FileRemove, true},
    {"send.createDestination", Permission_DestinationCreate, true},
    {"send.createManifest", Permission_ManifestCreate, true},
    {"send.createSharedToken", Permission_SharedTokenCreate, true},
    {"send.createTransfer", Permission_TransferCreate, true},
    {"send.deleteDestination", Permission_DestinationDelete, true},
    {"send.deleteManifest", Permission_ManifestDelete, true},
    {"send.deleteSharedToken", Permission_SharedTokenDelete, true},
    {"send.deleteTransfer", Permission_TransferDelete, true},
    {"send.failTransfer", Permission_TransferUpdate, true},
    {"send.getConnection", Permission_SuperuserOnly, true},
    {"send.getConnections", Permission_SuperuserOnly, true},
    {"send.getDestination", Permission_DestinationRead, true},
    {"send.getDestinations", Permission_DestinationRead, true},
    {"send.getManifest", Permission_ManifestRead, true},
    {"send.getManifestFiles", Permission_ManifestRead, true},
    {"send.getManifests", Permission_ManifestRead, true},
    {"send.getSharedToken", Permission_SharedTokenRead, true},
    {"send.getSharedTokens", Permission_SharedTokenRead, true},
    {"send.getTransfer", Permission_TransferRead, true},
    {"send.getTransfers", Permission_TransferRead, true},
    {"send.resumeTransferAsync", Permission_TransferUpdate, true},
    {"send.schedulePingAsync", Permission_Ping, true},
    {"send.setPriorityLanesAsync", Permission_DestinationUpdate, true},
    {"send.setSendRateMaxAsync", Permission_DestinationUpdate, true},
    {"send.setTransferPriorityAsync", Permission_TransferUpdate, true},
    {"send.setTransferSendRateMaxAsync", Permission_TransferUpdate, true},
    {"send.suspendTransferAsync", Permission_TransferUpdate, true},
    {"send.testConnection", 0, false},
    {"send.updateConnectionParamsAsync", Permission_SuperuserOnly, true},
    {"send.updateSharedToken", Permission_SharedTokenUpdate, true},
    {"send.updateTransferDefaults", Permission_TransferUpdate, true},
    {"send.waitForManifest", Permission_ManifestRead, true},
    {"send.waitForTransfer", Permission_TransferRead, true},
    {"sendDiscoverPacketAsync", Permission_Discovery, true},
    {"setExternalAddress", Permission_SuperuserOnly, true},
    {"setSandboxMapping", Permission_SuperuserOnly, true},
    {"sleep", Permission_SuperuserOnly, true},
    {"superuser", 0, true},
    {"terminate", Permission_SuperuserOnly, true},
    {"unregisterSyncFolder", Permission_SyncFolderUnregister, true},
    {"updateAPIToken", Permission_APITokenUpdate, true},
    {"updateBandwidthLimits", Permission_SuperuserOnly, true},
    {"updateGarbageCollectSettings", Permission_SuperuserOnly, true},
    {"updateSyncFolder", Permission_SyncFolderUpdate, true},
    {"validateSyncFolder", Permission_SyncFolderValidate, true},
    {"wrangler", 0, true},
};

// Compares neighbours with a strict "less than", so a repeated name fails as well as a misplaced
// one. Byte order puts capitals before small letters: "mkFileAsync" stands before "mkdirAsync"
// because 'F' is 0x46 and 'd' is 0x64.
constexpr bool isSorted() {
    // Starts at 1 because each step looks back at entry i - 1.
    for (size_t i = 1; i < std::size(kMethods); ++i)
        if (!(std::string_view(kMethods[i - 1].method) < std::string_view(kMethods[i].method)))
            return false;
    return true;
}
// Stops the build when an entry is added in the wrong place. In an unsorted table the search could
// step past an existing entry and report a known method as unknown.
static_assert(isSorted(), "method table must stay sorted by name");

} // namespace

// A mask of 0 does not settle the matter alone, so callers must read the flag too: "superuser" has
// mask 0 but needs authentication, while "getServerInfo" has mask 0 and needs none.
const MethodPermission* findMethodPermission(std::string_view method) {
    auto it = std::lower_bound(std::begin(kMethods), std::end(kMethods), method,
                               [](const MethodPermission& m, std::string_view name) {
                                   // Must order names exactly as isSorted() does. The string_view
                                   // wrapper compares the text; comparing the bare pointers would
                                   // compare addresses.
                                   return std::string_view(m.method) < name;
                               });
    // lower_bound gives the first name not less than `method`, which need not be a match: "getAPI"
    // stops at "getAPIToken" and is turned down by the comparison. A name after "wrangler", such
    // as "zip", gives the end, which must be tested first because it cannot be dereferenced.
    if (it == std::end(kMethods) || std::string_view(it->method) != method)
        return nullptr;
    // Points into the static table, so it stays valid for the life of the program and is not the
    // caller's to free.
    return &*it;
}

} // namespace vq

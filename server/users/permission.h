// The permission word: a signed 64-bit mask of rights carried by every user and API token.
//
// Bits 0..33 are the rights API methods require; bits 60..63 are standings (wrangler
// eligibility, wrangler, may receive files, superuser). Bit 63 makes the word negative, and a
// negative word passes every check. A plain value: no state, any thread.
#pragma once

#include <string_view>

#include "arch/types.h"

namespace vq {

using Permission = i64;

constexpr Permission permissionBit(u32 bit) { return Permission(u64(1) << bit); }

constexpr Permission Permission_FileCreate = permissionBit(0);
constexpr Permission Permission_FileRead = permissionBit(1);
constexpr Permission Permission_FileMove = permissionBit(3);
constexpr Permission Permission_FileRemove = permissionBit(4);
constexpr Permission Permission_FileDelete = Permission_FileRemove;
constexpr Permission Permission_ManifestCreate = permissionBit(5);
constexpr Permission Permission_ManifestRead = permissionBit(6);
constexpr Permission Permission_ManifestUpdate = permissionBit(7);
constexpr Permission Permission_ManifestDelete = permissionBit(8);
constexpr Permission Permission_DestinationCreate = permissionBit(9);
constexpr Permission Permission_DestinationRead = permissionBit(10);
constexpr Permission Permission_DestinationUpdate = permissionBit(11);
constexpr Permission Permission_DestinationDelete = permissionBit(12);
constexpr Permission Permission_TransferCreate = permissionBit(13);
constexpr Permission Permission_TransferRead = permissionBit(14);
constexpr Permission Permission_TransferUpdate = permissionBit(15);
constexpr Permission Permission_TransferDelete = permissionBit(16);
constexpr Permission Permission_SharedTokenCreate = permissionBit(17);
constexpr Permission Permission_SharedTokenRead = permissionBit(18);
constexpr Permission Permission_SharedTokenUpdate = permissionBit(19);
constexpr Permission Permission_SharedTokenDelete = permissionBit(20);
constexpr Permission Permission_APITokenCreate = permissionBit(21);
constexpr Permission Permission_APITokenRead = permissionBit(22);
constexpr Permission Permission_APITokenUpdate = permissionBit(23);
constexpr Permission Permission_APITokenDelete = permissionBit(24);
constexpr Permission Permission_ReceiverSources = permissionBit(25);
constexpr Permission Permission_ReceiverTransfers = permissionBit(26);
constexpr Permission Permission_Discovery = permissionBit(27);
constexpr Permission Permission_EventLog = permissionBit(28);
constexpr Permission Permission_Ping = permissionBit(29);
constexpr Permission Permission_SyncFolderRegister = permissionBit(30);
constexpr Permission Permission_SyncFolderValidate = permissionBit(31);
constexpr Permission Permission_SyncFolderUpdate = permissionBit(32);
constexpr Permission Permission_SyncFolderUnregister = permissionBit(33);

constexpr Permission Permission_WranglerEligible = permissionBit(60);
constexpr Permission Permission_Wrangler = permissionBit(61);
constexpr Permission Permission_ReceiveFiles = permissionBit(62);
constexpr Permission Permission_Superuser = permissionBit(63);

// Bits 0..33 and bit 62: the word of every new user except a token user.
constexpr Permission Permission_Default = Permission(0x40000003ffffffffULL);
// What a new user keeps of the word it is given: no one is created a superuser or a wrangler.
constexpr Permission Permission_CreationMask = Permission(0x5fffffffffffffffULL);
// The mask of methods open to superusers only.
constexpr Permission Permission_SuperuserOnly = Permission_Superuser;

// A word passes a mask when it is negative (superuser) or holds every bit of the mask. A mask
// of 0 passes every word; that it still needs an authenticated user is the caller's check.
constexpr bool permissionAllows(Permission word, Permission mask) {
    return word < 0 || (word & mask) == mask;
}

// The rights an API method requires.
struct MethodPermission {
    const char* method;
    Permission mask;          // 0: any authenticated user
    bool needsAuthentication; // false: the method makes no check (authentication, server
                              // information, request fetches, idle ports, connection test)
};

// The entry of an API method by its exact name; nullptr for a method this table does not
// know. Methods whose right depends on the object they act on (user data of manifests,
// destinations, transfers and tokens) are not here: they take the Update bit of that object.
const MethodPermission* findMethodPermission(std::string_view method);

} // namespace vq

// Security identifiers of accounts, and the process user's name and profile directory.
//
// Accounts are Unix accounts. A SID keeps the binary SID layout:
//
//   revision        : u8   (always 1)
//   subAuthorities  : u8   (count, 0..15)
//   authority       : u8[6] big-endian 48-bit identifier authority
//   subAuthority[i] : u32  little-endian, `subAuthorities` of them
//
// and the text form "S-1-<authority>-<sub>-<sub>...". A user is S-1-22-1-<uid>, a group
// S-1-22-2-<gid>; well-known SIDs (S-1-1-0, S-1-5-32-544, ...) keep their values. Names are
// looked up through NSS as given ("user", "DOMAIN\user", "user@domain").
#pragma once

#include <sys/types.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "arch/jsonnode.h"
#include "arch/types.h"

namespace w4 {

namespace json {
class Writer;
}

// A SID value carried through the system. Copies share one byte vector; the fill operations
// (fromString, fromCurrentUser) write into it in place, so a value is filled once, right after
// it is made. Not locked: a shared value must not be filled while others read it.
class WinSID {
public:
    // Binary layout constants.
    static constexpr u8 REVISION = 1;
    static constexpr u32 MAX_SUB_AUTHORITIES = 15;
    static constexpr u32 HEADER_SIZE = 8;
    // Identifier authority and first sub-authorities of Unix accounts.
    static constexpr u64 UNIX_AUTHORITY = 22;
    static constexpr u32 UNIX_USER = 1;
    static constexpr u32 UNIX_GROUP = 2;

    WinSID();

    static WinSID forUid(uid_t uid);
    static WinSID forGid(gid_t gid);

    // Parses a SID string into this value; false (and the value left empty) when the text is
    // not a SID.
    [[nodiscard]] bool fromString(const std::string& text);
    // The SID string; empty for an empty SID.
    std::string toString() const;

    // A group: a well-known group or alias SID, or S-1-22-2-<gid> of a group that NSS knows.
    // False for users, unknown accounts and an empty SID.
    bool isGroup() const;

    // The effective user of the process.
    [[nodiscard]] bool fromCurrentUser();

    // Looks a user (or group) name up through NSS; the output, when given, gets the SID in a
    // new vector. A user name given to fromGroupName fails unless a group of that name exists.
    [[nodiscard]] static bool fromUserName(const std::string& name, WinSID* out);
    [[nodiscard]] static bool fromGroupName(const std::string& name, WinSID* out);

    // The uid or gid of a Unix account SID.
    [[nodiscard]] bool toUid(uid_t* uid) const;
    [[nodiscard]] bool toGid(gid_t* gid) const;

    // The account name: the NSS name of a Unix user or group, the table name of a well-known
    // SID. False when the SID names no account this host knows.
    [[nodiscard]] bool accountName(std::string* name) const;

    bool empty() const { return mData->empty(); }
    const std::vector<u8>& bytes() const { return *mData; }

    // False when either is empty; otherwise bytewise as signed 8-bit values, a proper prefix
    // being the smaller.
    bool operator<(const WinSID& other) const;
    bool operator==(const WinSID& other) const { return *mData == *other.mData; }
    bool operator!=(const WinSID& other) const { return !(*this == other); }

private:
    void assign(u64 authority, const u32* subs, u32 count);
    [[nodiscard]] bool subAuthorities(u64* authority, std::vector<u32>* subs) const;

    std::shared_ptr<std::vector<u8>> mData;
};

// Writes the SID text as a JSON string.
json::Writer& operator<<(json::Writer& writer, const WinSID& sid);

// Reads a string node as a SID; an empty or unparsable text is "Cannot decode string.".
template <> void JsonNode::store<WinSID>(WinSID& out) const;

// An account's identity, the "token" of a logged-on account: user, primary group and
// supplementary groups.
struct UnixIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The identity of a named account (getpwnam_r, getgrouplist).
[[nodiscard]] bool identityForUserName(const std::string& name, UnixIdentity* out);
// The identity of the process (effective uid and gid, supplementary groups).
[[nodiscard]] bool processIdentity(UnixIdentity* out);

// The group SIDs of an identity: its primary group and every supplementary group, each once.
[[nodiscard]] bool getTokenGroups(const UnixIdentity& identity, std::set<WinSID>* out);

// The process user's account name; empty when it cannot be read.
std::string currentUserName();
// The process user's home directory (getpwuid_r), else $HOME; empty when neither is known.
std::string userProfileDirectory();
// The profile directory joined with `relative`, created with its missing parents; empty when
// the profile directory is unknown or the directory neither exists nor can be created.
// Does not log (the crash log calls it).
std::string profileSubdirectory(const std::string& relative);

} // namespace w4

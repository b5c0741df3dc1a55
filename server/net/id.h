// Identifiers that name things across servers, and their text forms.
//
//   instance id  u64 drawn at every start, bit 0 clear (set marks a client without
//                receiver); text "%016llx"
//   server UID   12 random bytes kept for the server's life; text 24 lowercase hex digits,
//                one pair per byte in order
//   object id    32 lowercase hex digits "%016llx%01x%01x%014llx": the owning server's
//                instance id, the object type digit, a 0 digit and the low 56 bits of the
//                owning manager's sequence number
//
// Pure functions; any thread.
#pragma once

#include <string>

#include "arch/netaddress.h"
#include "arch/types.h"

namespace w4 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace w4

namespace vq {

enum ObjectType : u8 {
    ObjectType_Manifest = 1,
    ObjectType_Transfer = 2,
    ObjectType_Destination = 3,
    ObjectType_Connection = 4,
};

constexpr u32 ServerUidBytes = 12;
constexpr u64 ObjectSequenceMask = (1ull << 56) - 1;
// Bit 0 of an instance id: the peer is only a client.
constexpr u64 InstanceIdClientBit = 1;

// 32 digits; the type comes first so that a swapped argument order does not compile.
std::string formatObjectId(ObjectType type, u64 instanceId, u64 sequence);
std::string formatServerId(u64 id);
std::string formatServerUid(const u8 uid[ServerUidBytes]);
// True only for exactly 32 lowercase hexadecimal digits: the form formatObjectId writes, and
// the only one a transfer id received from a peer may have (it names directories and files).
bool isObjectIdText(const std::string& text);
// True only for exactly 24 hexadecimal digits (either case) and a given output.
[[nodiscard]] bool parseServerUid(const std::string& text, u8 uid[ServerUidBytes]);

// Random values from the operating system's generator (getrandom); a failing generator is a
// fatal error, never a predictable id.
u64 makeInstanceId();  // bit 0 clear
void makeServerUid(u8 uid[ServerUidBytes]);

// Token texts: three groups of capital letters A-Z of 6-9, 4-6 and 6-9 letters, joined by "."
// or by "-"; nothing else may appear.
bool isDotTokenString(const std::string& text);
bool isDashTokenString(const std::string& text);

// The token and session of a token login.
struct SharedTokenSessionId {
    std::string token;
    std::string session;

    bool operator==(const SharedTokenSessionId& other) const {
        return token == other.token && session == other.session;
    }
};

// {"token": ..., "session": ...}
w4::json::Writer& formatSharedTokenSessionId(w4::json::Writer& writer,
                                             const SharedTokenSessionId& id);
// Resets out to two empty strings, then reads both keys when node is a mapping.
void parseSharedTokenSessionId(const w4::JsonNode& node, SharedTokenSessionId* out);

// Where a transfer packet came from: its source, the local port it arrived on, its session.
struct PacketSource {
    NetAddress address;
    u16 localPort = 0;
    u16 sessionId = 0;
};

// "[<local port>] <address>(<session id>)", the prefix of the receiver's log lines.
std::string formatSourceSession(const PacketSource& source);

} // namespace vq

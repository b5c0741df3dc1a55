// The API manager's two state files, behind a seam of plain references so that they can be
// loaded, saved and tested without a whole server around them.
//
// "server_state.json", one object, keys in write order:
//   "serverUID"        24 lowercase hex digits (12 bytes); required on load
//   "sandboxMappings"  the persistent sandbox table, secrets as at-rest texts; only when not empty
//   "bandwidthLimits"  only when the limits are not fixed and differ from the default record
//   "garbageCollect"   {"intervalSeconds", "timeLimitSeconds"}, unsigned 32-bit; always
//   "wranglerUsers", "wranglerGroups"  names of the non-superuser entries; only when not empty
//   "externalAddress"  only once an external address was given
//
// "encryption_state.json", one object, keys in write order:
//   "privateKey"                    the identity private-key text; never written empty
//   "atRestPrivateKey"              base64 of the 64-byte per-server at-rest key
//   "authorizedClients"             public-key texts, sorted
//   "onlyAuthorizedClientsAllowed"  bool
//
// Both are read and written on the main thread at start-up; later saves run on the one
// "serializer" thread. Loads return a JsonFileResult: 0 loaded, 1 no directory or no file,
// 2 i/o error, 3 not owner-only, 4 unparsable or refused.
#pragma once

#include <set>
#include <string>

#include "arch/thread.h"
#include "arch/types.h"
#include "server/net/id.h"
#include "server/sender/ratebalancer.h"

namespace w4 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace w4

namespace vq {

constexpr const char* kServerStateFileName = "server_state.json";
constexpr const char* kEncryptionStateFileName = "encryption_state.json";

// The repeating garbage-collection alarm takes its period as 32-bit milliseconds; the API
// refuses intervals below a minute.
constexpr u32 kMinGarbageCollectIntervalSeconds = 60;
constexpr u32 kMaxGarbageCollectIntervalSeconds = 4294967;

// {"intervalSeconds", "timeLimitSeconds"}. Reading keeps the value of an absent member;
// declaredBounds (API requests) raises for an interval below 60 on a raising tree.
void readGarbageCollectRecord(const w4::JsonNode& node, u32& intervalSeconds,
                              u32& timeLimitSeconds, bool declaredBounds);
void writeGarbageCollectRecord(w4::json::Writer& writer, u32 intervalSeconds,
                               u32 timeLimitSeconds);
// Brings an interval into the alarm's range; true (after a WARNING) when it had to.
bool clampGarbageCollectInterval(u32& intervalSeconds);

struct ServerStateRefs {
    const std::string& stateDir;           // empty: nothing read or written
    u8* serverUid;                         // ServerUidBytes
    u32& gcIntervalSeconds;
    u32& gcTimeLimitSeconds;
    w4::Mutex& externalAddressMutex;       // guards the next two
    std::string& externalAddress;
    bool& externalAddressSet;
    RateBalancer* rateBalancer;            // null: limits neither read nor written
};

[[nodiscard]] u32 loadServerStateFile(const ServerStateRefs& state);
[[nodiscard]] u32 saveServerStateFile(const ServerStateRefs& state);

struct EncryptionStateRefs {
    const std::string& stateDir;           // empty: nothing read or written
    w4::Mutex& mutex;                      // guards everything below
    std::string& privateKey;
    std::string& publicKey;
    std::string& atRestPrivateKey;
    std::set<std::string>& authorizedClients;
    bool& onlyAuthorizedClientsAllowed;
    bool& changed;
};

// A file without "privateKey" (what a server without a key pair saves) loads with an empty key
// as long as it holds an at-rest key; the start-up then makes a pair. A key that does not parse
// is refused (4).
[[nodiscard]] u32 loadEncryptionStateFile(const EncryptionStateRefs& state);
// 1 without a directory; 0 without writing when nothing changed; else writeJsonFile's result.
[[nodiscard]] u32 saveEncryptionStateFile(const EncryptionStateRefs& state);

// The start-up's part of the encryption state: load, a key pair when there is none and
// encryption is available, the at-rest table key file and the per-server at-rest key (made
// when absent, also without encryption, so that nothing is sealed under zero keys), then the
// save. False after its ERROR line: the server must not start. encryptionAvailable is cleared
// when a pair cannot be made and the receivers do not require encryption.
struct EncryptionStartup {
    bool encryptionAvailable = true;
    bool receiversRequireEncryption = true;
    std::string atRestKeyFile;             // empty: at_rest.key in the state directory
};
[[nodiscard]] bool startEncryptionState(const EncryptionStateRefs& state,
                                        EncryptionStartup& startup);

// The start-up's part of the server state: load (a new UID when there is none), then the save.
// False after its ERROR line.
[[nodiscard]] bool startServerState(const ServerStateRefs& state);

} // namespace vq

// The method operations of APIClient, all built from one table: per method its name, its
// parameters (key, JSON type, required or optional) in the order they are written, and its
// answer. Every operation is one line that hands its arguments, in table order, to callMethod;
// callMethod checks at compile time that the arguments are what the row says (count, types,
// values for required and pointers for optional parameters) and that the operation's
// out-parameters fit the row's answer, so an operation cannot drift from its row.
#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "apiserver/src/apiclient.h"
#include "apiserver/src/manifestmapping.h"
#include "arch/jsonwriter.h"

namespace vq::quorvelle {

namespace {

// JSON form of a parameter. Port and Int are both signed integers; they differ in the width
// the caller hands in (16-bit port numbers, 32-bit counts). Float is widened to double on the
// way out, so 0.1f travels as 0.10000000149011612.
enum class Type : u8 {
    // None is carried both by an unused Param slot and by an argument type without an ArgOf
    // specialisation, and argumentsFit refuses it.
    None, Text, Bool, U32, U64, Port, Int, Float, Double, TextMap, TextList, Mappings
};

// Decides what callMethod demands of an operation, a u64* for the identifier or a literal nullptr
// in its place, and which of the two send functions gets the request.
enum class Answer : u8 {
    Record,             // sendRequest with the caller's record
    RequestId,          // sendAsyncRequest with the caller's identifier and record
};

// A default Param has a null key, and the array in Row fills its unused tail with such entries.
// paramCount relies on this, so the parameters of a row stand without gaps from slot 0.
struct Param {
    // The JSON name that is sent. It is not compared with the name of the C++ argument, so the two
    // have to be kept in step by hand.
    const char* key = nullptr;
    Type type = Type::None;
    // True asks for a pointer argument, false for a plain value.
    bool optional = false;
};

// The createTransfer row fills all 16 slots, so no empty entry follows its last one. A seventeenth
// parameter does not compile until this grows.
constexpr size_t kMaxParams = 16;

// method is the name on the wire and need not match the enumerator: createDestination is sent as
// "send.createDestination" and recvGetSourcesAsync as "recv.getSourcesAsync".
struct Row {
    const char* method;
    Answer answer;
    std::array<Param, kMaxParams> params;
};

constexpr bool R = false;  // required
constexpr bool O = true;   // optional

using T = Type;
using A = Answer;

} // namespace

// Row order is the order of APIClient::Method.
enum class APIClient::Method : u8 {
    // Each method's value is its index into kMethods. The assertion after the table compares only
    // the number of rows, so a new method needs its enumerator and its row at the same place.
    // deleteManifest and waitForManifest both take one manifestId: exchanging just their rows
    // would still compile, and each operation would send the other's name. Count has to stay last.
    addWranglerAsync, deleteWrangler, getWranglers, garbageCollect, getEventLog, getServerInfo,
    getThirdPartyLicenses, echo, setExternalAddress, setSandboxMapping, getSandboxMappings,
    deleteSandboxMapping, updateBandwidthLimits, updateGarbageCollectSettings,
    createDestination, getDestination, getDestinations, deleteDestination,
    updateTransferDefaults, testConnection, createManifest, getManifest, getManifests,
    getManifestFiles, deleteManifest, waitForManifest, createSharedToken, getSharedToken,
    getSharedTokens, deleteSharedToken, updateSharedToken, createAPIToken, updateAPIToken,
    createTransfer, getTransfer, getTransfers, deleteTransfer, failTransfer, waitForTransfer,
    getConnection, getConnections, updateObjectUserData, deleteObjectUserData,
    schedulePingAsync, duAsync, lsAsync, lsListAsync, lsRootsAsync, mkdirAsync, mkFileAsync,
    rmAsync, mvAsync, suspendTransferAsync, resumeTransferAsync, setTransferPriorityAsync,
    setTransferSendRateMaxAsync, setSendRateMaxAsync, updateConnectionParamsAsync,
    validateSyncFolder, registerSyncFolder, unregisterSyncFolder, getIdleReceiverPortAsync,
    recvGetSourcesAsync, recvGetTransfersAsync, recvAllowOnlyAuthorizedClientsAsync,
    recvAddAuthorizedClientAsync, recvRemoveAuthorizedClientAsync,
    Count
};

namespace {

using M = APIClient::Method;

// clang-format off
constexpr Row kMethods[] = {
    {"addWranglerAsync", A::RequestId, {{{"name", T::Text, R}, {"isGroup", T::Bool, O}}}},
    {"deleteWrangler", A::Record, {{{"id", T::Text, R}, {"isGroup", T::Bool, O}}}},
    {"getWranglers", A::Record, {}},
    {"garbageCollect", A::Record, {{{"force", T::Bool, O}}}},
    {"getEventLog", A::Record, {{{"eventName", T::Text, O}, {"before", T::U64, O},
        {"after", T::U64, O}, {"limit", T::U32, O}}}},
    {"getServerInfo", A::Record, {}},
    {"getThirdPartyLicenses", A::Record, {}},
    {"echo", A::Record, {{{"text", T::Text, O}}}},
    {"setExternalAddress", A::Record, {{{"externalAddress", T::Text, R}}}},
    {"setSandboxMapping", A::Record, {{{"userName", T::Text, R},
        {"sandboxRoots", T::TextMap, R}}}},
    {"getSandboxMappings", A::Record, {}},
    {"deleteSandboxMapping", A::Record, {{{"userName", T::Text, R}}}},
    {"updateBandwidthLimits", A::Record, {{{"incomingLimitActive", T::Bool, O},
        {"incomingRateLimit", T::Float, O}, {"incomingMaxConnections", T::U32, O},
        {"borrowOutgoing", T::Bool, O}, {"outgoingLimitActive", T::Bool, O},
        {"outgoingRateLimit", T::Float, O}, {"borrowIncoming", T::Bool, O}}}},
    {"updateGarbageCollectSettings", A::Record, {{{"intervalSeconds", T::U32, O},
        {"timeLimitSeconds", T::U32, O}}}},
    {"send.createDestination", A::Record, {{{"destinationAddress", T::Text, R},
        {"sendRateMax", T::Double, O}, {"destinationPort", T::Port, O},
        {"authenticateDestination", T::Bool, O}, {"destinationPublicKey", T::Text, O},
        {"relayAddress", T::Text, O}, {"relayPort", T::Port, O}, {"senderPort", T::Int, O},
        {"exclusive", T::Bool, O}, {"permanent", T::Bool, O}}}},
    {"send.getDestination", A::Record, {{{"destinationId", T::Text, R}}}},
    {"send.getDestinations", A::Record, {{{"limit", T::U32, O}}}},
    {"send.deleteDestination", A::Record, {{{"destinationId", T::Text, R}}}},
    {"send.updateTransferDefaults", A::Record, {{{"destinationId", T::Text, R},
        {"priority", T::U32, O}, {"priorityLane", T::Text, O}, {"transferFlags", T::U32, O},
        {"overwriteMode", T::U32, O}, {"checkpointFrequencySeconds", T::U32, O},
        {"sendRateMax", T::Float, O}, {"minCipher", T::U32, O},
        {"fileTimeResolutionMicroseconds", T::U64, O}}}},
    {"send.testConnection", A::Record, {{{"destinationId", T::Text, R},
        {"userName", T::Text, O}, {"token", T::Text, O}, {"password", T::Text, O},
        {"serverCertificate", T::Text, O}}}},
    {"send.createManifest", A::Record, {{{"mappings", T::Mappings, R},
        {"symlinkOptions", T::U32, O}}}},
    {"send.getManifest", A::Record, {{{"manifestId", T::Text, R}}}},
    {"send.getManifests", A::Record, {{{"before", T::Text, O}, {"after", T::Text, O},
        {"limit", T::U32, O}}}},
    {"send.getManifestFiles", A::Record, {{{"manifestId", T::Text, R}, {"limit", T::U64, O}}}},
    {"send.deleteManifest", A::Record, {{{"manifestId", T::Text, R}}}},
    {"send.waitForManifest", A::Record, {{{"manifestId", T::Text, R}}}},
    {"send.createSharedToken", A::Record, {{{"manifestId", T::Text, R},
        {"password", T::Text, O}, {"downloadLimit", T::U32, O},
        {"timeLimitSeconds", T::U32, O}, {"description", T::Text, O}}}},
    {"send.getSharedToken", A::Record, {{{"token", T::Text, R}}}},
    {"send.getSharedTokens", A::Record, {{{"limit", T::U32, O}}}},
    {"send.deleteSharedToken", A::Record, {{{"token", T::Text, R}}}},
    {"send.updateSharedToken", A::Record, {{{"token", T::Text, R},
        {"timeLimitSeconds", T::U32, O}, {"description", T::Text, O}}}},
    {"createAPIToken", A::Record, {{{"path", T::Text, O}, {"password", T::Text, O},
        {"timeLimitSeconds", T::U32, O}, {"description", T::Text, O},
        {"permissions", T::U64, O}}}},
    {"updateAPIToken", A::Record, {{{"token", T::Text, R}, {"timeLimitSeconds", T::U32, O},
        {"description", T::Text, O}}}},
    {"send.createTransfer", A::Record, {{{"destinationId", T::Text, R},
        {"manifestId", T::Text, R}, {"destinationPath", T::Text, O}, {"priority", T::U32, O},
        {"priorityLane", T::Text, O}, {"transferFlags", T::U32, O},
        {"overwriteMode", T::U32, O}, {"checkpointFrequencySeconds", T::U32, O},
        {"sendRateMax", T::Float, O}, {"userName", T::Text, O}, {"token", T::Text, O},
        {"password", T::Text, O}, {"minCipher", T::U32, O},
        {"fileTimeResolutionMicroseconds", T::U64, O}, {"timeoutSeconds", T::Float, O},
        {"userData", T::TextMap, O}}}},
    {"send.getTransfer", A::Record, {{{"transferId", T::Text, R},
        {"getCompleteFlags", T::Bool, O}}}},
    {"send.getTransfers", A::Record, {{{"destinationId", T::Text, O}, {"before", T::Text, O},
        {"after", T::Text, O}, {"limit", T::U32, O}}}},
    {"send.deleteTransfer", A::Record, {{{"transferId", T::Text, R}}}},
    {"send.failTransfer", A::Record, {{{"transferId", T::Text, R}, {"message", T::Text, O}}}},
    {"send.waitForTransfer", A::Record, {{{"transferId", T::Text, R}}}},
    {"send.getConnection", A::Record, {{{"connectionId", T::Text, R}}}},
    {"send.getConnections", A::Record, {{{"limit", T::U32, O}}}},
    {"send.updateObjectUserData", A::Record, {{{"id", T::Text, R}, {"key", T::Text, R},
        {"value", T::Text, O}}}},
    {"send.deleteObjectUserData", A::Record, {{{"id", T::Text, R}, {"key", T::Text, R}}}},
    {"send.schedulePingAsync", A::RequestId, {{{"destinationId", T::Text, R},
        {"pingCount", T::Int, R}}}},
    {"duAsync", A::RequestId, {{{"path", T::Text, R}}}},
    {"lsAsync", A::RequestId, {{{"path", T::Text, R}, {"directory", T::Bool, R},
        {"calculateHashType", T::Text, O}}}},
    {"lsListAsync", A::RequestId, {{{"pathList", T::TextList, R}, {"statOnly", T::Bool, O},
        {"calculateHashType", T::Text, O}}}},
    {"lsRootsAsync", A::RequestId, {}},
    {"mkdirAsync", A::RequestId, {{{"path", T::Text, R}}}},
    {"mkFileAsync", A::RequestId, {{{"path", T::Text, R}, {"size", T::U64, R},
        {"fillRandom", T::Bool, O}, {"modifyExisting", T::Bool, O}}}},
    {"rmAsync", A::RequestId, {{{"path", T::Text, R}}}},
    {"mvAsync", A::RequestId, {{{"path", T::Text, R}, {"newPath", T::Text, R}}}},
    {"send.suspendTransferAsync", A::RequestId, {{{"transferId", T::Text, R}}}},
    {"send.resumeTransferAsync", A::RequestId, {{{"transferId", T::Text, R}}}},
    {"send.setTransferPriorityAsync", A::RequestId, {{{"transferId", T::Text, R},
        {"priority", T::U32, O}, {"priorityLane", T::Text, O}}}},
    {"send.setTransferSendRateMaxAsync", A::RequestId, {{{"transferId", T::Text, R},
        {"sendRateMax", T::Double, R}}}},
    {"send.setSendRateMaxAsync", A::RequestId, {{{"destinationId", T::Text, R},
        {"sendRateMax", T::Double, R}}}},
    {"send.updateConnectionParamsAsync", A::RequestId, {{{"connectionId", T::Text, R},
        {"sendRateMin", T::Double, O}, {"sendRateMax", T::Double, O},
        {"sendRate", T::Double, O}, {"rateControlEnabled", T::Bool, O},
        {"rateControlMethod", T::U32, O}}}},
    {"validateSyncFolder", A::Record, {{{"localUserId", T::Text, R},
        {"localPath", T::Text, R}, {"remoteUid", T::Text, R}, {"remoteUserId", T::Text, R},
        {"remotePath", T::Text, R}, {"pull", T::Bool, O}, {"sync", T::Bool, O},
        {"checkUserWatch", T::Bool, O}}}},
    {"registerSyncFolder", A::Record, {{{"localUserId", T::Text, R},
        {"localUser", T::Text, R}, {"localPath", T::Text, R}, {"remoteUid", T::Text, R},
        {"remoteUserId", T::Text, R}, {"remoteUser", T::Text, R}, {"remotePath", T::Text, R},
        {"description", T::Text, R}, {"expiryTime", T::U64, R}, {"pull", T::Bool, O},
        {"sync", T::Bool, O}}}},
    {"unregisterSyncFolder", A::Record, {{{"localUserId", T::Text, R},
        {"localPath", T::Text, R}, {"remoteUid", T::Text, R}, {"remoteUserId", T::Text, R},
        {"remotePath", T::Text, R}, {"sync", T::Bool, O}}}},
    {"getIdleReceiverPortAsync", A::RequestId, {}},
    {"recv.getSourcesAsync", A::RequestId, {}},
    {"recv.getTransfersAsync", A::RequestId, {{{"getTransferInfo", T::Bool, O}}}},
    {"recv.allowOnlyAuthorizedClientsAsync", A::RequestId,
        {{{"onlyAuthorizedClientsAllowed", T::Bool, R}}}},
    {"recv.addAuthorizedClientAsync", A::RequestId, {{{"clientPublicKey", T::Text, R}}}},
    {"recv.removeAuthorizedClientAsync", A::RequestId, {{{"clientPublicKey", T::Text, R}}}},
};
// clang-format on

static_assert(std::size(kMethods) == static_cast<size_t>(M::Count),
              "one row per APIClient::Method, in its order");

// Counts up to the first null key: the empty getServerInfo row gives 0 and echo gives 1.
// createTransfer has no null key and stops at the bound, without which the loop would read past
// the array.
constexpr size_t paramCount(const Row& row) {
    size_t n = 0;
    while (n < kMaxParams && row.params[n].key != nullptr)
        ++n;
    return n;
}

// The C++ type an operation hands in for each JSON type; a pointer marks an optional one.
template <typename V> struct ArgOf { static constexpr Type type = Type::None; };
// Matches are exact, without conversions. A string literal handed to callMethod deduces a char
// array, finds no specialisation and stops the build.
template <> struct ArgOf<std::string> { static constexpr Type type = Type::Text; };
template <> struct ArgOf<bool> { static constexpr Type type = Type::Bool; };
template <> struct ArgOf<u32> { static constexpr Type type = Type::U32; };
template <> struct ArgOf<u64> { static constexpr Type type = Type::U64; };
// The 16-bit width is what marks a port; 0 to 65535 fits the int in which writeValue sends it.
template <> struct ArgOf<u16> { static constexpr Type type = Type::Port; };
template <> struct ArgOf<i32> { static constexpr Type type = Type::Int; };
// float and double are told apart because the rows do so: sendRateMax is Float for
// updateTransferDefaults and createTransfer, but Double for createDestination.
template <> struct ArgOf<float> { static constexpr Type type = Type::Float; };
template <> struct ArgOf<double> { static constexpr Type type = Type::Double; };
template <> struct ArgOf<std::map<std::string, std::string>> {
    static constexpr Type type = Type::TextMap;
};
template <> struct ArgOf<std::vector<std::string>> { static constexpr Type type = Type::TextList; };
template <> struct ArgOf<ManifestMappings> { static constexpr Type type = Type::Mappings; };

// A plain value counts as required, since a caller has no way to leave it out.
template <typename V> struct Arg {
    static constexpr Type type = ArgOf<V>::type;
    static constexpr bool optional = false;
};
// Only a pointer to const matches. A bool* falls to the primary template, where ArgOf yields None,
// and is refused.
template <typename V> struct Arg<const V*> {
    static constexpr Type type = ArgOf<V>::type;
    static constexpr bool optional = true;
};

// Evaluated by the assertion in callMethod, so a mismatch stops the build and costs nothing at run
// time. It sees positions and types but not names: getManifests with before and after exchanged
// would still fit.
template <M method, typename... Args>
constexpr bool argumentsFit() {
    constexpr const Row& row = kMethods[static_cast<size_t>(method)];
    // With equal counts, one index in the loop below serves both the row and the arguments.
    if (paramCount(row) != sizeof...(Args))
        return false;
    // The extra last element keeps both arrays from having length zero for a method without
    // parameters; the loop ends before it.
    constexpr Type types[] = {Arg<Args>::type..., Type::None};
    constexpr bool optional[] = {Arg<Args>::optional..., false};
    // For getTransfer, slot 0 must be Text by value and slot 1 Bool by pointer. A plain bool in
    // slot 1 has the right type but fails on optional.
    for (size_t i = 0; i < sizeof...(Args); ++i)
        if (types[i] == Type::None || row.params[i].type != types[i] ||
            row.params[i].optional != optional[i])
            return false;
    return true;
}

// One overload stands for each type that ArgOf knows. A new Type therefore needs three things: its
// enumerator, its ArgOf specialisation and an overload here.
void writeValue(w4::json::Writer& w, const std::string& v) { w << v; }
void writeValue(w4::json::Writer& w, bool v) { w << v; }
// The casts in the integer overloads name built-in types, so the choice of the writer's operator
// does not hang on what the aliases stand for on a platform.
void writeValue(w4::json::Writer& w, u32 v) { w << static_cast<unsigned>(v); }
void writeValue(w4::json::Writer& w, u64 v) { w << static_cast<unsigned long long>(v); }
void writeValue(w4::json::Writer& w, u16 v) { w << static_cast<int>(v); }
void writeValue(w4::json::Writer& w, i32 v) { w << static_cast<int>(v); }
void writeValue(w4::json::Writer& w, float v) { w << static_cast<double>(v); }
void writeValue(w4::json::Writer& w, double v) { w << v; }
void writeValue(w4::json::Writer& w, const std::map<std::string, std::string>& v) { w << v; }
void writeValue(w4::json::Writer& w, const std::vector<std::string>& v) { w << v; }
// The mappings have their own JSON layout, which is left to writeManifestMappings; the key has
// already been written by then.
void writeValue(w4::json::Writer& w, const ManifestMappings& v) { writeManifestMappings(w, v); }

template <typename V>
void writeParam(w4::json::Writer& w, const char* key, const V& value) {
    // Key and value go out as a pair, because a key without a value would leave the object
    // malformed.
    w << key;
    writeValue(w, value);
}

// Overload resolution prefers this one for pointers, as const V* is more specialised than const
// V&. The general form would take the pointer itself for the value.
template <typename V>
void writeParam(w4::json::Writer& w, const char* key, const V* value) {
    // Null writes neither key nor value, so the server sees an absent parameter and not a JSON
    // null.
    if (value == nullptr)
        return;
    w << key;
    writeValue(w, *value);
}

} // namespace

// Id is u64* or std::nullptr_t, Result APIResult* or std::nullptr_t: which of the two an
// operation passes must be what its row's answer needs.
template <APIClient::Method method, typename Id, typename Result, typename... Args>
bool APIClient::callMethod(Id requestId, Result result, const Args&... args) {
    // A constant expression, so that row.answer can steer the assertions and the if constexpr
    // below.
    constexpr const Row& row = kMethods[static_cast<size_t>(method)];
    static_assert(argumentsFit<method, Args...>(),
                  "the operation's parameters differ from its row of the method table");
    constexpr bool takesId = row.answer == Answer::RequestId;
    // True for both present answers, so a literal nullptr for the record does not compile.
    // Operations pass their APIResult* variable, which may still be null at run time.
    constexpr bool takesRecord = row.answer == Answer::RequestId || row.answer == Answer::Record;
    // &requestId has type u64* and a literal nullptr has std::nullptr_t. An operation that leaves
    // out the identifier of a RequestId row fails here, before the dereference below could matter.
    static_assert(std::is_same_v<Id, std::conditional_t<takesId, u64*, std::nullptr_t>>,
                  "a request identifier exactly for the methods that answer one");
    static_assert(std::is_same_v<Result, std::conditional_t<takesRecord, APIResult*,
                                                            std::nullptr_t>>,
                  "a record exactly for the methods that answer one");

    w4::json::Writer writer;
    beginApiRequest(writer, row.method, mCompress);
    // The comma fold runs left to right, so i walks the row in step with the arguments. It
    // advances for a null pointer too: in getEventLog with only limit set, slots 0 to 2 write
    // nothing and slot 3 still finds the key "limit".
    size_t i = 0;
    (writeParam(writer, row.params[i++].key, args), ...);
    (void)i;
    // The first closes "parameters", the second the envelope; beginApiRequest left both open.
    writer << w4::json::EndObject << w4::json::EndObject;
    // Built with the writer's own length, so the text is not searched for its end.
    const std::string request(writer.getString(), writer.getSize());

    // The branch that does not apply is discarded at compile time; with a std::nullptr_t
    // identifier, *requestId would not compile at all.
    if constexpr (takesId)
        return sendAsyncRequest(request, *requestId, result);
    else
        return sendRequest(request, result);
}

// A null isGroup and a pointer to false differ on the wire: name "ops" gives {"name":"ops"} in the
// first case and {"name":"ops","isGroup":false} in the second.
bool APIClient::addWranglerAsync(const std::string& name, const bool* isGroup, u64& requestId,
                                 APIResult* result) {
    // On success requestId can be handed to getRequestStatus or getRequestResult, in the way
    // authenticate does it for "authAsync".
    return callMethod<Method::addWranglerAsync>(&requestId, result, name, isGroup);
}

bool APIClient::deleteWrangler(const std::string& id, const bool* isGroup, APIResult* result) {
    // The literal nullptr stands where an identifier would go; the Record row demands exactly
    // that, and a u64* here would not compile.
    return callMethod<Method::deleteWrangler>(nullptr, result, id, isGroup);
}

bool APIClient::getWranglers(APIResult* result) {
    // No arguments follow the record, so the pack is empty and the request carries
    // "parameters":{}.
    return callMethod<Method::getWranglers>(nullptr, result);
}

bool APIClient::garbageCollect(const bool* force, APIResult* result) {
    // With a null force the parameters object is empty, which leaves the choice to the server.
    return callMethod<Method::garbageCollect>(nullptr, result, force);
}

bool APIClient::getEventLog(const std::string* eventName, const u64* before, const u64* after,
                            const u32* limit, APIResult* result) {
    // before and after are both u64 pointers, so only their order here keeps them under the right
    // keys. In getManifests and getTransfers the parameters of the same names are texts.
    return callMethod<Method::getEventLog>(nullptr, result, eventName, before, after, limit);
}

bool APIClient::getServerInfo(APIResult* result) {
    return callMethod<Method::getServerInfo>(nullptr, result);
}

bool APIClient::getThirdPartyLicenses(APIResult* result) {
    return callMethod<Method::getThirdPartyLicenses>(nullptr, result);
}

bool APIClient::echo(const std::string* text, APIResult* result) {
    // A pointer to an empty string still sends the key "text"; only null leaves it out.
    return callMethod<Method::echo>(nullptr, result, text);
}

bool APIClient::setExternalAddress(const std::string& externalAddress, APIResult* result) {
    return callMethod<Method::setExternalAddress>(nullptr, result, externalAddress);
}

bool APIClient::setSandboxMapping(const std::string& userName,
                                  const std::map<std::string, std::string>& sandboxRoots,
                                  APIResult* result) {
    // The whole map is one argument and travels under the single key "sandboxRoots", however many
    // entries it has.
    return callMethod<Method::setSandboxMapping>(nullptr, result, userName, sandboxRoots);
}

bool APIClient::getSandboxMappings(APIResult* result) {
    return callMethod<Method::getSandboxMappings>(nullptr, result);
}

bool APIClient::deleteSandboxMapping(const std::string& userName, APIResult* result) {
    return callMethod<Method::deleteSandboxMapping>(nullptr, result, userName);
}

// All seven parameters are optional, so a caller names just the limits it wants to send and passes
// null for the rest.
bool APIClient::updateBandwidthLimits(const bool* incomingLimitActive,
                                      const float* incomingRateLimit,
                                      const u32* incomingMaxConnections, const bool* borrowOutgoing,
                                      const bool* outgoingLimitActive,
                                      const float* outgoingRateLimit, const bool* borrowIncoming,
                                      APIResult* result) {
    // borrowOutgoing stands before outgoingLimitActive, and both are bool pointers. Exchanging
    // them would compile and send each value under the other's key.
    return callMethod<Method::updateBandwidthLimits>(
        nullptr, result, incomingLimitActive, incomingRateLimit, incomingMaxConnections,
        borrowOutgoing, outgoingLimitActive, outgoingRateLimit, borrowIncoming);
}

bool APIClient::updateGarbageCollectSettings(const u32* intervalSeconds,
                                             const u32* timeLimitSeconds, APIResult* result) {
    // With intervalSeconds at 3600 and a null timeLimitSeconds, the parameters are
    // {"intervalSeconds":3600}.
    return callMethod<Method::updateGarbageCollectSettings>(nullptr, result, intervalSeconds,
                                                            timeLimitSeconds);
}

// destinationPort and relayPort are 16-bit ports, but senderPort is a signed 32-bit number, so
// negative values can be passed on and the row lists it as Int.
bool APIClient::createDestination(const std::string& destinationAddress, const double* sendRateMax,
                                  const u16* destinationPort, const bool* authenticateDestination,
                                  const std::string* destinationPublicKey,
                                  const std::string* relayAddress, const u16* relayPort,
                                  const i32* senderPort, const bool* exclusive,
                                  const bool* permanent, APIResult* result) {
    return callMethod<Method::createDestination>(
        nullptr, result, destinationAddress, sendRateMax, destinationPort, authenticateDestination,
        destinationPublicKey, relayAddress, relayPort, senderPort, exclusive, permanent);
}

bool APIClient::getDestination(const std::string& destinationId, APIResult* result) {
    return callMethod<Method::getDestination>(nullptr, result, destinationId);
}

bool APIClient::getDestinations(const u32* limit, APIResult* result) {
    return callMethod<Method::getDestinations>(nullptr, result, limit);
}

bool APIClient::deleteDestination(const std::string& destinationId, APIResult* result) {
    // Takes the same single argument as getDestination, so the template argument alone decides
    // whether the destination is read or deleted.
    return callMethod<Method::deleteDestination>(nullptr, result, destinationId);
}

bool APIClient::updateTransferDefaults(const std::string& destinationId, const u32* priority,
                                       const std::string* priorityLane, const u32* transferFlags,
                                       const u32* overwriteMode,
                                       const u32* checkpointFrequencySeconds,
                                       const float* sendRateMax, const u32* minCipher,
                                       const u64* fileTimeResolutionMicroseconds,
                                       APIResult* result) {
    // transferFlags, overwriteMode and checkpointFrequencySeconds are three u32 pointers in a row,
    // whose order the compile-time check cannot confirm.
    return callMethod<Method::updateTransferDefaults>(
        nullptr, result, destinationId, priority, priorityLane, transferFlags, overwriteMode,
        checkpointFrequencySeconds, sendRateMax, minCipher, fileTimeResolutionMicroseconds);
}

bool APIClient::testConnection(const std::string& destinationId, const std::string* userName,
                               const std::string* token, const std::string* password,
                               const std::string* serverCertificate, APIResult* result) {
    // The four optional texts go token before password, whereas authAsync takes password before
    // token. A mix-up compiles and sends one secret under the other's key.
    return callMethod<Method::testConnection>(nullptr, result, destinationId, userName, token,
                                              password, serverCertificate);
}

// The template accepts any type by its signature, but callMethod admits only one whose ArgOf is
// Type::Mappings, which is ManifestMappings.
template <typename Mappings>
bool APIClient::createManifest(const Mappings& mappings, const u32* symlinkOptions,
                               APIResult* result) {
    return callMethod<Method::createManifest>(nullptr, result, mappings, symlinkOptions);
}
// The body is defined here, so this instantiation is what callers in other translation units link
// against. Without it they would get an undefined symbol.
template bool APIClient::createManifest<ManifestMappings>(const ManifestMappings&, const u32*,
                                                          APIResult*);

bool APIClient::getManifest(const std::string& manifestId, APIResult* result) {
    return callMethod<Method::getManifest>(nullptr, result, manifestId);
}

bool APIClient::getManifests(const std::string* before, const std::string* after, const u32* limit,
                             APIResult* result) {
    // before and after are strings here and not the numbers that getEventLog takes; a u64 pointer
    // would be refused by the row.
    return callMethod<Method::getManifests>(nullptr, result, before, after, limit);
}

// limit is 64 bits wide here, unlike the u32 limit of the other listing calls, so a pointer to a
// u32 does not fit.
bool APIClient::getManifestFiles(const std::string& manifestId, const u64* limit,
                                 APIResult* result) {
    return callMethod<Method::getManifestFiles>(nullptr, result, manifestId, limit);
}

bool APIClient::deleteManifest(const std::string& manifestId, APIResult* result) {
    return callMethod<Method::deleteManifest>(nullptr, result, manifestId);
}

bool APIClient::waitForManifest(const std::string& manifestId, APIResult* result) {
    // Blocks in sendRequest until the answer is in; heartbeats that arrive meanwhile are skipped
    // there and do not end the wait.
    return callMethod<Method::waitForManifest>(nullptr, result, manifestId);
}

bool APIClient::createSharedToken(const std::string& manifestId, const std::string* password,
                                  const u32* downloadLimit, const u32* timeLimitSeconds,
                                  const std::string* description, APIResult* result) {
    // password and description have the same type. If they were exchanged, the call would still
    // compile and send the password as the description.
    return callMethod<Method::createSharedToken>(nullptr, result, manifestId, password,
                                                 downloadLimit, timeLimitSeconds, description);
}

bool APIClient::getSharedToken(const std::string& token, APIResult* result) {
    return callMethod<Method::getSharedToken>(nullptr, result, token);
}

bool APIClient::getSharedTokens(const u32* limit, APIResult* result) {
    return callMethod<Method::getSharedTokens>(nullptr, result, limit);
}

bool APIClient::deleteSharedToken(const std::string& token, APIResult* result) {
    return callMethod<Method::deleteSharedToken>(nullptr, result, token);
}

bool APIClient::updateSharedToken(const std::string& token, const u32* timeLimitSeconds,
                                  const std::string* description, APIResult* result) {
    // A null leaves that setting out of the request, so the description can be sent without naming
    // a time limit, and the other way round.
    return callMethod<Method::updateSharedToken>(nullptr, result, token, timeLimitSeconds,
                                                 description);
}

bool APIClient::createAPIToken(const std::string* path, const std::string* password,
                               const u32* timeLimitSeconds, const std::string* description,
                               const u64* permissions, APIResult* result) {
    // Every parameter is optional, so a call with five nulls is a valid request with empty
    // parameters. The wire name has no "send." prefix, unlike that of createSharedToken.
    return callMethod<Method::createAPIToken>(nullptr, result, path, password, timeLimitSeconds,
                                              description, permissions);
}

bool APIClient::updateAPIToken(const std::string& token, const u32* timeLimitSeconds,
                               const std::string* description, APIResult* result) {
    // The arguments match those of updateSharedToken one for one, so nothing but the enumerator
    // separates the two kinds of token.
    return callMethod<Method::updateAPIToken>(nullptr, result, token, timeLimitSeconds,
                                              description);
}

bool APIClient::createTransfer(const std::string& destinationId, const std::string& manifestId,
                               const std::string* destinationPath, const u32* priority,
                               const std::string* priorityLane, const u32* transferFlags,
                               const u32* overwriteMode, const u32* checkpointFrequencySeconds,
                               const float* sendRateMax, const std::string* userName,
                               const std::string* token, const std::string* password,
                               const u32* minCipher, const u64* fileTimeResolutionMicroseconds,
                               const float* timeoutSeconds,
                               const std::map<std::string, std::string>* userData,
                               APIResult* result) {
    // destinationId and manifestId are both required strings side by side, so exchanging them
    // compiles. timeoutSeconds is a float and is widened like sendRateMax.
    return callMethod<Method::createTransfer>(
        nullptr, result, destinationId, manifestId, destinationPath, priority, priorityLane,
        transferFlags, overwriteMode, checkpointFrequencySeconds, sendRateMax, userName, token,
        password, minCipher, fileTimeResolutionMicroseconds, timeoutSeconds, userData);
}

bool APIClient::getTransfer(const std::string& transferId, const bool* getCompleteFlags,
                            APIResult* result) {
    // A null getCompleteFlags sends the transferId alone.
    return callMethod<Method::getTransfer>(nullptr, result, transferId, getCompleteFlags);
}

bool APIClient::getTransfers(const std::string* destinationId, const std::string* before,
                             const std::string* after, const u32* limit, APIResult* result) {
    // Three string pointers follow one another, so destinationId, before and after have to stay in
    // this order. All four filters may be null.
    return callMethod<Method::getTransfers>(nullptr, result, destinationId, before, after, limit);
}

bool APIClient::deleteTransfer(const std::string& transferId, APIResult* result) {
    return callMethod<Method::deleteTransfer>(nullptr, result, transferId);
}

bool APIClient::failTransfer(const std::string& transferId, const std::string* message,
                             APIResult* result) {
    // This message is a parameter sent to the server, not the message that comes back in the
    // APIResult.
    return callMethod<Method::failTransfer>(nullptr, result, transferId, message);
}

bool APIClient::waitForTransfer(const std::string& transferId, APIResult* result) {
    return callMethod<Method::waitForTransfer>(nullptr, result, transferId);
}

bool APIClient::getConnection(const std::string& connectionId, APIResult* result) {
    return callMethod<Method::getConnection>(nullptr, result, connectionId);
}

bool APIClient::getConnections(const u32* limit, APIResult* result) {
    return callMethod<Method::getConnections>(nullptr, result, limit);
}

bool APIClient::updateObjectUserData(const std::string& id, const std::string& key,
                                     const std::string* value, APIResult* result) {
    // A null value leaves out the key "value", while a pointer to an empty string sends it with
    // empty text. id and key are always written.
    return callMethod<Method::updateObjectUserData>(nullptr, result, id, key, value);
}

bool APIClient::deleteObjectUserData(const std::string& id, const std::string& key,
                                     APIResult* result) {
    return callMethod<Method::deleteObjectUserData>(nullptr, result, id, key);
}

bool APIClient::schedulePingAsync(const std::string& destinationId, i32 pingCount, u64& requestId,
                                  APIResult* result) {
    // pingCount is required and goes by value, so 0 or a negative count is sent as given and not
    // left out.
    return callMethod<Method::schedulePingAsync>(&requestId, result, destinationId, pingCount);
}

bool APIClient::duAsync(const std::string& path, u64& requestId, APIResult* result) {
    // Taking the address turns the reference into the u64* that a RequestId row demands. The
    // caller's variable keeps its old value when the server refuses.
    return callMethod<Method::duAsync>(&requestId, result, path);
}

bool APIClient::lsAsync(const std::string& path, bool directory,
                        const std::string* calculateHashType, u64& requestId, APIResult* result) {
    // directory is required by the row, so false is written as "directory":false and not omitted.
    return callMethod<Method::lsAsync>(&requestId, result, path, directory, calculateHashType);
}

bool APIClient::lsListAsync(const std::vector<std::string>& pathList, const bool* statOnly,
                            const std::string* calculateHashType, u64& requestId,
                            APIResult* result) {
    // The vector counts as one parameter, so a list of three paths still fills only slot 0 of the
    // row.
    return callMethod<Method::lsListAsync>(&requestId, result, pathList, statOnly,
                                           calculateHashType);
}

bool APIClient::lsRootsAsync(u64& requestId, APIResult* result) {
    return callMethod<Method::lsRootsAsync>(&requestId, result);
}

bool APIClient::mkdirAsync(const std::string& path, u64& requestId, APIResult* result) {
    return callMethod<Method::mkdirAsync>(&requestId, result, path);
}

bool APIClient::mkFileAsync(const std::string& path, u64 size, const bool* fillRandom,
                            const bool* modifyExisting, u64& requestId, APIResult* result) {
    // size is a required u64, so a size of 0 is sent as 0. The two optional flags share one type
    // and depend on their order.
    return callMethod<Method::mkFileAsync>(&requestId, result, path, size, fillRandom,
                                           modifyExisting);
}

bool APIClient::rmAsync(const std::string& path, u64& requestId, APIResult* result) {
    return callMethod<Method::rmAsync>(&requestId, result, path);
}

bool APIClient::mvAsync(const std::string& path, const std::string& newPath, u64& requestId,
                        APIResult* result) {
    // path comes before newPath; exchanged, they would compile and travel under each other's keys.
    return callMethod<Method::mvAsync>(&requestId, result, path, newPath);
}

bool APIClient::suspendTransferAsync(const std::string& transferId, u64& requestId,
                                     APIResult* result) {
    // Sent as "send.suspendTransferAsync"; the prefix is in the row, not in the enumerator.
    return callMethod<Method::suspendTransferAsync>(&requestId, result, transferId);
}

bool APIClient::resumeTransferAsync(const std::string& transferId, u64& requestId,
                                    APIResult* result) {
    return callMethod<Method::resumeTransferAsync>(&requestId, result, transferId);
}

bool APIClient::setTransferPriorityAsync(const std::string& transferId, const u32* priority,
                                         const std::string* priorityLane, u64& requestId,
                                         APIResult* result) {
    // Both settings may be null, in which case the request names the transfer and nothing else.
    return callMethod<Method::setTransferPriorityAsync>(&requestId, result, transferId, priority,
                                                        priorityLane);
}

bool APIClient::setTransferSendRateMaxAsync(const std::string& transferId, double sendRateMax,
                                            u64& requestId, APIResult* result) {
    // The rate is required and a double, so the caller has to give a number; there is no null to
    // leave it out.
    return callMethod<Method::setTransferSendRateMaxAsync>(&requestId, result, transferId,
                                                           sendRateMax);
}

bool APIClient::setSendRateMaxAsync(const std::string& destinationId, double sendRateMax,
                                    u64& requestId, APIResult* result) {
    // Has the same argument types as setTransferSendRateMaxAsync, but the text is a destinationId,
    // so a transfer's identifier passed here would compile as well.
    return callMethod<Method::setSendRateMaxAsync>(&requestId, result, destinationId, sendRateMax);
}

bool APIClient::updateConnectionParamsAsync(const std::string& connectionId,
                                            const double* sendRateMin, const double* sendRateMax,
                                            const double* sendRate, const bool* rateControlEnabled,
                                            const u32* rateControlMethod, u64& requestId,
                                            APIResult* result) {
    // The three rates go minimum, maximum, current. With only sendRate given, slots 1 and 2 are
    // skipped and slot 3 writes "sendRate" next to the connectionId.
    return callMethod<Method::updateConnectionParamsAsync>(&requestId, result, connectionId,
                                                           sendRateMin, sendRateMax, sendRate,
                                                           rateControlEnabled, rateControlMethod);
}

bool APIClient::validateSyncFolder(const std::string& localUserId, const std::string& localPath,
                                   const std::string& remoteUid, const std::string& remoteUserId,
                                   const std::string& remotePath, const bool* pull,
                                   const bool* sync, const bool* checkUserWatch,
                                   APIResult* result) {
    // The five leading texts share one type and pull and sync another, so the compiler checks only
    // how many there are and where the kinds change.
    return callMethod<Method::validateSyncFolder>(nullptr, result, localUserId, localPath,
                                                  remoteUid, remoteUserId, remotePath, pull, sync,
                                                  checkUserWatch);
}

bool APIClient::registerSyncFolder(const std::string& localUserId, const std::string& localUser,
                                   const std::string& localPath, const std::string& remoteUid,
                                   const std::string& remoteUserId, const std::string& remoteUser,
                                   const std::string& remotePath, const std::string& description,
                                   u64 expiryTime, const bool* pull, const bool* sync,
                                   APIResult* result) {
    // Eight required texts, one number and two optional flags make 11 slots. localUser and
    // remoteUser stand between the identifiers and paths, so the argument order of
    // validateSyncFolder cannot be copied here.
    return callMethod<Method::registerSyncFolder>(nullptr, result, localUserId, localUser,
                                                  localPath, remoteUid, remoteUserId, remoteUser,
                                                  remotePath, description, expiryTime, pull, sync);
}

bool APIClient::unregisterSyncFolder(const std::string& localUserId, const std::string& localPath,
                                     const std::string& remoteUid, const std::string& remoteUserId,
                                     const std::string& remotePath, const bool* sync,
                                     APIResult* result) {
    // The folder is named by the same five texts as in validateSyncFolder, but the only flag is
    // sync; a pull argument would break the count.
    return callMethod<Method::unregisterSyncFolder>(nullptr, result, localUserId, localPath,
                                                    remoteUid, remoteUserId, remotePath, sync);
}

bool APIClient::getIdleReceiverPortAsync(u64& requestId, APIResult* result) {
    // requestId receives the identifier of the request, not a port number.
    return callMethod<Method::getIdleReceiverPortAsync>(&requestId, result);
}

bool APIClient::recvGetSourcesAsync(u64& requestId, APIResult* result) {
    return callMethod<Method::recvGetSourcesAsync>(&requestId, result);
}

bool APIClient::recvGetTransfersAsync(const bool* getTransferInfo, u64& requestId,
                                      APIResult* result) {
    // With a null getTransferInfo the parameters are empty, the same as for recvGetSourcesAsync.
    return callMethod<Method::recvGetTransfersAsync>(&requestId, result, getTransferInfo);
}

bool APIClient::recvAllowOnlyAuthorizedClientsAsync(bool onlyAuthorizedClientsAllowed,
                                                    u64& requestId, APIResult* result) {
    // The flag is required, so switching the restriction off sends an explicit false.
    return callMethod<Method::recvAllowOnlyAuthorizedClientsAsync>(&requestId, result,
                                                                   onlyAuthorizedClientsAllowed);
}

bool APIClient::recvAddAuthorizedClientAsync(const std::string& clientPublicKey, u64& requestId,
                                             APIResult* result) {
    return callMethod<Method::recvAddAuthorizedClientAsync>(&requestId, result, clientPublicKey);
}

bool APIClient::recvRemoveAuthorizedClientAsync(const std::string& clientPublicKey, u64& requestId,
                                                APIResult* result) {
    // Differs from recvAddAuthorizedClientAsync only in the enumerator, as both take one
    // clientPublicKey; the wrong one would compile and do the opposite.
    return callMethod<Method::recvRemoveAuthorizedClientAsync>(&requestId, result, clientPublicKey);
}

} // namespace vq::quorvelle

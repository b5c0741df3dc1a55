// The method operations of APIClient against a recording server: every operation's request
// text, byte for byte, against tests/apiserver/data/apiclient_requests.golden, and what each
// operation hands back (record, request identifier, flag).
//
// The golden file holds one section per case: a line "== <case>" and the request text as the
// client sent it. QV_UPDATE_GOLDEN=1 rewrites it from this run; read the diff against the
// method table's key order and types before keeping it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/api/recordingserver.h"
#include "apiserver/src/apiclient.h"
#include "apiserver/src/manifestmapping.h"
#include "apisocket/src/apisecuritycontext.h"

namespace {

using vq::quorvelle::APIClient;
using vq::quorvelle::APIError;
using vq::quorvelle::APIResult;

// QV_SOURCE_DIR has to be a string literal, as the two parts are joined at compile time. The same
// path is read for the comparison and overwritten on an update.
const char* const kGoldenPath = QV_SOURCE_DIR "/tests/apiserver/data/apiclient_requests.golden";

// Must equal the requestId inside kAnswer, which is spelled out there as text.
constexpr u64 kAnsweredId = 4242;
// The two adjacent raw literals form one JSON text. It serves all cases: those that give a request
// identifier take it from "return", the others have no parameter to put it in.
const char* const kAnswer = R"({"success": true, "errorType": "Success", "message": "answered",)"
                            R"( "return": {"requestId": 4242}})";

// Every connect makes a client TLS context, even for plain loopback.
class TlsEnvironment : public ::testing::Environment {
public:
    // Skips the call when something else in the same process has already initialised the context.
    void SetUp() override {
        if (!vq::APISecurityContext::isInitialized())
            vq::APISecurityContext::initialize(vq::APISecurityContext::MinVersion_TLS1_2);
    }
};
// Initialising this variable registers the environment before main runs, so it is in place when
// the tests start. GoogleTest takes ownership of the object, so it must not be deleted here.
const ::testing::Environment* const kTlsEnvironment =
    ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

// What an operation hands back to its caller.
enum class Gives { Record, RequestId };

// One operation with fixed arguments. The name labels failures and is also the section title in
// the golden file, so renaming a case means changing that file too. Cases without a request
// identifier leave requestId alone, which the test checks.
struct Case {
    std::string name;
    Gives gives;
    std::function<bool(APIClient&, u64& requestId, APIResult* result)> call;
};

// Keeps the values that optional parameters point at alive for the whole test.
class Values {
public:
    // Copies the value to the heap and returns a pointer that stays good as long as this object
    // lives. The vector holds owners rather than the values themselves, so its growth does not
    // move what earlier pointers refer to.
    template <typename V>
    const V* operator()(V value) {
        auto kept = std::make_shared<V>(std::move(value));
        mKept.push_back(kept);
        return kept.get();
    }
    // Without this overload a literal would be kept as a const char* and the result would be a
    // pointer to that, not the const std::string* that the string parameters take.
    const std::string* operator()(const char* text) { return (*this)(std::string(text)); }

private:
    // A shared_ptr to const void can own a value of whatever type and still runs the right
    // destructor, because the deleter was fixed when the shared_ptr was made.
    std::vector<std::shared_ptr<const void>> mKept;
};

// Each operation once with its required parameters only and, where it has optional ones, once
// with all of them; values differ from key to key so that two keys swapped show.
std::vector<Case> allCases(Values& v) {
    using C = APIClient;
    using Map = std::map<std::string, std::string>;
    // The lambdas that use v refer to the caller's Values, which must therefore outlive the
    // returned cases. Each v(...) runs when its case is called, not while this list is built.
    const auto rec = Gives::Record;
    const auto req = Gives::RequestId;
    // The order counts: requests and golden sections are matched to cases by position, so
    // inserting or moving a case requires the golden file to be rewritten.
    return {
        {"addWranglerAsync", req,
         [](C& c, u64& id, APIResult* r) { return c.addWranglerAsync("ops", nullptr, id, r); }},
        {"addWranglerAsync full", req,
         [&](C& c, u64& id, APIResult* r) { return c.addWranglerAsync("", v(true), id, r); }},
        {"deleteWrangler", rec,
         [](C& c, u64&, APIResult* r) { return c.deleteWrangler("ops", nullptr, r); }},
        {"deleteWrangler full", rec,
         [&](C& c, u64&, APIResult* r) { return c.deleteWrangler("ops", v(false), r); }},
        {"getWranglers", rec, [](C& c, u64&, APIResult* r) { return c.getWranglers(r); }},
        {"garbageCollect", rec,
         [](C& c, u64&, APIResult* r) { return c.garbageCollect(nullptr, r); }},
        {"garbageCollect full", rec,
         [&](C& c, u64&, APIResult* r) { return c.garbageCollect(v(true), r); }},
        {"getEventLog", rec,
         [](C& c, u64&, APIResult* r) {
             // A null pointer means that the optional parameter is not given.
             return c.getEventLog(nullptr, nullptr, nullptr, nullptr, r);
         }},
        {"getEventLog full", rec,
         [&](C& c, u64&, APIResult* r) {
             // The two u64 values differ in both their leading and last digits, so an exchange
             // shows. 4294967295 is the largest u32 and would come out as -1 if it went through a
             // signed 32-bit type.
             return c.getEventLog(v("transfer.done"), v(u64{1700000000000001}),
                                  v(u64{1600000000000002}), v(u32{4294967295u}), r);
         }},
        {"getServerInfo", rec, [](C& c, u64&, APIResult* r) { return c.getServerInfo(r); }},
        {"getThirdPartyLicenses", rec,
         [](C& c, u64&, APIResult* r) { return c.getThirdPartyLicenses(r); }},
        {"echo", rec, [](C& c, u64&, APIResult* r) { return c.echo(nullptr, r); }},
        {"echo full", rec,
         [&](C& c, u64&, APIResult* r) { return c.echo(v("quote \" slash \\ \xc3\xa9"), r); }},
        {"setExternalAddress", rec,
         [](C& c, u64&, APIResult* r) { return c.setExternalAddress("", r); }},
        {"setSandboxMapping", rec,
         [](C& c, u64&, APIResult* r) {
             // std::map sorts by key, so the operation receives alpha before zeta although they
             // are written the other way round.
             return c.setSandboxMapping("alice", Map{{"zeta", "/z"}, {"alpha", "/a"}}, r);
         }},
        {"getSandboxMappings", rec,
         [](C& c, u64&, APIResult* r) { return c.getSandboxMappings(r); }},
        {"deleteSandboxMapping", rec,
         [](C& c, u64&, APIResult* r) { return c.deleteSandboxMapping("alice", r); }},
        {"updateBandwidthLimits", rec,
         [](C& c, u64&, APIResult* r) {
             return c.updateBandwidthLimits(nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, r);
         }},
        {"updateBandwidthLimits full", rec,
         [&](C& c, u64&, APIResult* r) {
             // 0.1f has no exact binary form: widened to double it is about 0.10000000149, so the
             // golden text fixes how a float is printed. 2.5f is exact and prints the same either
             // way.
             return c.updateBandwidthLimits(v(true), v(0.1f), v(u32{7}), v(false), v(true),
                                            v(2.5f), v(false), r);
         }},
        {"updateGarbageCollectSettings", rec,
         [](C& c, u64&, APIResult* r) {
             return c.updateGarbageCollectSettings(nullptr, nullptr, r);
         }},
        {"updateGarbageCollectSettings full", rec,
         [&](C& c, u64&, APIResult* r) {
             // A pointer to 0 is a value that was given, unlike the null pointer in the case
             // before.
             return c.updateGarbageCollectSettings(v(u32{3600}), v(u32{0}), r);
         }},
        {"createDestination", rec,
         [](C& c, u64&, APIResult* r) {
             return c.createDestination("recv.example", nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr, r);
         }},
        {"createDestination full", rec,
         [&](C& c, u64&, APIResult* r) {
             // Here 0.1 is a double, unlike the 0.1f used elsewhere. The ports sit at the top of
             // the u16 range and differ by one, and -1 shows that its parameter keeps its sign.
             return c.createDestination("10.0.0.5", v(0.1), v(u16{65535}), v(true), v(""),
                                        v("relay.example"), v(u16{65534}), v(i32{-1}),
                                        v(false), v(true), r);
         }},
        {"getDestination", rec,
         [](C& c, u64&, APIResult* r) { return c.getDestination("d-1", r); }},
        {"getDestinations", rec,
         [](C& c, u64&, APIResult* r) { return c.getDestinations(nullptr, r); }},
        {"getDestinations full", rec,
         [&](C& c, u64&, APIResult* r) { return c.getDestinations(v(u32{0}), r); }},
        {"deleteDestination", rec,
         [](C& c, u64&, APIResult* r) { return c.deleteDestination("d-2", r); }},
        {"updateTransferDefaults", rec,
         [](C& c, u64&, APIResult* r) {
             return c.updateTransferDefaults("d-3", nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, r);
         }},
        {"updateTransferDefaults full", rec,
         [&](C& c, u64&, APIResult* r) {
             // 18446744073709551615 is the largest u64. It fits neither a signed 64-bit integer
             // nor, exactly, a double, so a detour through either would change the digits.
             return c.updateTransferDefaults("d-3", v(u32{1}), v("fast"), v(u32{2}), v(u32{3}),
                                             v(u32{4}), v(0.1f), v(u32{5}),
                                             v(u64{18446744073709551615ull}), r);
         }},
        {"testConnection", rec,
         [](C& c, u64&, APIResult* r) {
             return c.testConnection("d-4", nullptr, nullptr, nullptr, nullptr, r);
         }},
        {"testConnection full", rec,
         [&](C& c, u64&, APIResult* r) {
             // The line breaks in the certificate text have to be escaped inside a JSON string,
             // which the byte comparison covers.
             return c.testConnection("d-4", v("bob"), v("ABCDEF.GHIJ.KLMNOP"), v(""),
                                     v("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"), r);
         }},
        {"createManifest", rec,
         [](C& c, u64&, APIResult* r) {
             return c.createManifest(vq::ManifestMappings{}, nullptr, r);
         }},
        {"createManifest full", rec,
         [&](C& c, u64&, APIResult* r) {
             // The two entries cover a source with src alone and one with further fields set.
             vq::ManifestMappings mappings;
             mappings["out/b.txt"].src = "/data/b.txt";
             // operator[] creates the entry, and the reference is filled in before the call;
             // nothing else is inserted while it is in use.
             vq::ManifestSource& file = mappings["out/a.bin"];
             file.src = "/data/a.bin";
             file.include = {"*.bin"};
             file.flags = vq::ManifestSource::FlagFile;
             file.size = 4096;
             file.access = 6;
             file.mtimeus = 1700000000000000;
             return c.createManifest(mappings, v(u32{3}), r);
         }},
        {"getManifest", rec, [](C& c, u64&, APIResult* r) { return c.getManifest("m-1", r); }},
        {"getManifests", rec,
         [](C& c, u64&, APIResult* r) { return c.getManifests(nullptr, nullptr, nullptr, r); }},
        {"getManifests full", rec,
         [&](C& c, u64&, APIResult* r) {
             return c.getManifests(v("m-9"), v("m-0"), v(u32{25}), r);
         }},
        {"getManifestFiles", rec,
         [](C& c, u64&, APIResult* r) { return c.getManifestFiles("m-2", nullptr, r); }},
        {"getManifestFiles full", rec,
         [&](C& c, u64&, APIResult* r) {
             return c.getManifestFiles("m-2", v(u64{18446744073709551615ull}), r);
         }},
        {"deleteManifest", rec,
         [](C& c, u64&, APIResult* r) { return c.deleteManifest("m-3", r); }},
        {"waitForManifest", rec,
         [](C& c, u64&, APIResult* r) { return c.waitForManifest("m-4", r); }},
        {"createSharedToken", rec,
         [](C& c, u64&, APIResult* r) {
             return c.createSharedToken("m-5", nullptr, nullptr, nullptr, nullptr, r);
         }},
        {"createSharedToken full", rec,
         [&](C& c, u64&, APIResult* r) {
             // The last optional parameter is an empty string that was given, which differs from
             // the null in the case above.
             return c.createSharedToken("m-5", v("pw"), v(u32{10}), v(u32{86400}), v(""), r);
         }},
        {"getSharedToken", rec,
         [](C& c, u64&, APIResult* r) { return c.getSharedToken("ABCDEF.GHIJ.KLMNOP", r); }},
        {"getSharedTokens", rec,
         [](C& c, u64&, APIResult* r) { return c.getSharedTokens(nullptr, r); }},
        {"getSharedTokens full", rec,
         [&](C& c, u64&, APIResult* r) { return c.getSharedTokens(v(u32{3}), r); }},
        {"deleteSharedToken", rec,
         [](C& c, u64&, APIResult* r) { return c.deleteSharedToken("ABCDEF.GHIJ.KLMNOP", r); }},
        {"updateSharedToken", rec,
         [](C& c, u64&, APIResult* r) {
             return c.updateSharedToken("ABCDEF.GHIJ.KLMNOP", nullptr, nullptr, r);
         }},
        {"updateSharedToken full", rec,
         [&](C& c, u64&, APIResult* r) {
             return c.updateSharedToken("ABCDEF.GHIJ.KLMNOP", v(u32{60}), v("renamed"), r);
         }},
        {"createAPIToken", rec,
         [](C& c, u64&, APIResult* r) {
             return c.createAPIToken(nullptr, nullptr, nullptr, nullptr, nullptr, r);
         }},
        {"createAPIToken full", rec,
         [&](C& c, u64&, APIResult* r) {
             // 0x8000000000000001 is 9223372036854775809, just past the signed 64-bit maximum. A
             // double would round it to 9223372036854775808, so the final digit shows whether the
             // value stayed an integer.
             return c.createAPIToken(v("/home/alice"), v("pw"), v(u32{120}), v("ci"),
                                     v(u64{0x8000000000000001ull}), r);
         }},
        {"updateAPIToken", rec,
         [](C& c, u64&, APIResult* r) {
             return c.updateAPIToken("ABCDEF-GHIJ-KLMNOP", nullptr, nullptr, r);
         }},
        {"updateAPIToken full", rec,
         [&](C& c, u64&, APIResult* r) {
             return c.updateAPIToken("ABCDEF-GHIJ-KLMNOP", v(u32{0}), v(""), r);
         }},
        {"createTransfer", rec,
         [](C& c, u64&, APIResult* r) {
             return c.createTransfer("d-5", "m-6", nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, r);
         }},
        {"createTransfer full", rec,
         [&](C& c, u64&, APIResult* r) {
             // The integers 9, 8, 7, 6 and 5 are all different, so a swap between their keys
             // changes the text. The user data reaches the operation sorted as a, m, z, and m
             // checks an empty value.
             return c.createTransfer("d-5", "m-6", v("/in"), v(u32{9}), v("bulk"), v(u32{8}),
                                     v(u32{7}), v(u32{6}), v(0.1f), v("carol"), v(""), v("pw"),
                                     v(u32{5}), v(u64{1000}), v(30.5f),
                                     v(Map{{"z", "last"}, {"a", "first"}, {"m", ""}}), r);
         }},
        {"createTransfer empty user data", rec,
         [&](C& c, u64&, APIResult* r) {
             // A pointer to an empty map is a third state besides null and a filled map, so it has
             // a golden section of its own.
             return c.createTransfer("d-5", "m-6", nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, v(Map{}), r);
         }},
        {"getTransfer", rec,
         [](C& c, u64&, APIResult* r) { return c.getTransfer("t-1", nullptr, r); }},
        {"getTransfer full", rec,
         [&](C& c, u64&, APIResult* r) { return c.getTransfer("t-1", v(true), r); }},
        {"getTransfers", rec,
         [](C& c, u64&, APIResult* r) {
             return c.getTransfers(nullptr, nullptr, nullptr, nullptr, r);
         }},
        {"getTransfers full", rec,
         [&](C& c, u64&, APIResult* r) {
             return c.getTransfers(v("d-6"), v("t-9"), v("t-0"), v(u32{50}), r);
         }},
        {"deleteTransfer", rec,
         [](C& c, u64&, APIResult* r) { return c.deleteTransfer("t-2", r); }},
        {"failTransfer", rec,
         [](C& c, u64&, APIResult* r) { return c.failTransfer("t-3", nullptr, r); }},
        {"failTransfer full", rec,
         [&](C& c, u64&, APIResult* r) { return c.failTransfer("t-3", v("disk full"), r); }},
        {"waitForTransfer", rec,
         [](C& c, u64&, APIResult* r) { return c.waitForTransfer("t-4", r); }},
        {"getConnection", rec,
         [](C& c, u64&, APIResult* r) { return c.getConnection("c-1", r); }},
        {"getConnections", rec,
         [](C& c, u64&, APIResult* r) { return c.getConnections(nullptr, r); }},
        {"getConnections full", rec,
         [&](C& c, u64&, APIResult* r) { return c.getConnections(v(u32{1}), r); }},
        {"updateObjectUserData", rec,
         [](C& c, u64&, APIResult* r) {
             // Null here and the empty string in the next case are separate inputs: no value at
             // all against a value of length zero.
             return c.updateObjectUserData("o-1", "k", nullptr, r);
         }},
        {"updateObjectUserData full", rec,
         [&](C& c, u64&, APIResult* r) { return c.updateObjectUserData("o-1", "k", v(""), r); }},
        {"deleteObjectUserData", rec,
         [](C& c, u64&, APIResult* r) { return c.deleteObjectUserData("o-2", "k2", r); }},
        {"schedulePingAsync", req,
         [](C& c, u64& id, APIResult* r) { return c.schedulePingAsync("d-7", 65535, id, r); }},
        {"duAsync", req, [](C& c, u64& id, APIResult* r) { return c.duAsync("/data", id, r); }},
        {"lsAsync", req,
         [](C& c, u64& id, APIResult* r) { return c.lsAsync("/data", false, nullptr, id, r); }},
        {"lsAsync full", req,
         [&](C& c, u64& id, APIResult* r) { return c.lsAsync("/data", true, v("md5"), id, r); }},
        {"lsListAsync", req,
         [](C& c, u64& id, APIResult* r) {
             // The paths are unsorted and one is empty, so the golden text records both their
             // order and what becomes of the empty entry.
             return c.lsListAsync({"/b", "/a", ""}, nullptr, nullptr, id, r);
         }},
        {"lsListAsync full", req,
         [&](C& c, u64& id, APIResult* r) {
             // Covers an empty path list, with both optional parameters given.
             return c.lsListAsync({}, v(true), v("sha1"), id, r);
         }},
        {"lsRootsAsync", req, [](C& c, u64& id, APIResult* r) { return c.lsRootsAsync(id, r); }},
        {"mkdirAsync", req,
         [](C& c, u64& id, APIResult* r) { return c.mkdirAsync("/data/new", id, r); }},
        {"mkFileAsync", req,
         [](C& c, u64& id, APIResult* r) {
             return c.mkFileAsync("/data/f", 0, nullptr, nullptr, id, r);
         }},
        {"mkFileAsync full", req,
         [&](C& c, u64& id, APIResult* r) {
             // 1ull << 40 is 1099511627776, which needs more than 32 bits. The ull suffix is
             // required, as shifting a 32-bit int by 40 is undefined.
             return c.mkFileAsync("/data/f", 1ull << 40, v(true), v(false), id, r);
         }},
        {"rmAsync", req, [](C& c, u64& id, APIResult* r) { return c.rmAsync("/data/f", id, r); }},
        {"mvAsync", req,
         [](C& c, u64& id, APIResult* r) { return c.mvAsync("/data/f", "/data/g", id, r); }},
        {"suspendTransferAsync", req,
         [](C& c, u64& id, APIResult* r) { return c.suspendTransferAsync("t-5", id, r); }},
        {"resumeTransferAsync", req,
         [](C& c, u64& id, APIResult* r) { return c.resumeTransferAsync("t-6", id, r); }},
        {"setTransferPriorityAsync", req,
         [](C& c, u64& id, APIResult* r) {
             return c.setTransferPriorityAsync("t-7", nullptr, nullptr, id, r);
         }},
        {"setTransferPriorityAsync full", req,
         [&](C& c, u64& id, APIResult* r) {
             return c.setTransferPriorityAsync("t-7", v(u32{2}), v(""), id, r);
         }},
        {"setTransferSendRateMaxAsync", req,
         [](C& c, u64& id, APIResult* r) {
             // Passes 0.1 as a double, whose printed form may differ from that of the 0.1f in
             // other cases.
             return c.setTransferSendRateMaxAsync("t-8", 0.1, id, r);
         }},
        {"setSendRateMaxAsync", req,
         [](C& c, u64& id, APIResult* r) { return c.setSendRateMaxAsync("d-8", 1e6, id, r); }},
        {"updateConnectionParamsAsync", req,
         [](C& c, u64& id, APIResult* r) {
             return c.updateConnectionParamsAsync("c-2", nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, id, r);
         }},
        {"updateConnectionParamsAsync full", req,
         [&](C& c, u64& id, APIResult* r) {
             // Zero, a fraction that is exact in binary and a negative number cover three forms of
             // printed double.
             return c.updateConnectionParamsAsync("c-2", v(0.0), v(1000.25), v(-1.0), v(true),
                                                  v(u32{2}), id, r);
         }},
        {"validateSyncFolder", rec,
         [](C& c, u64&, APIResult* r) {
             // Five strings stand side by side in the parameter list, so the compiler would not
             // notice two in the wrong order; their distinct values make it visible.
             return c.validateSyncFolder("lu", "/l", "ru", "rid", "/r", nullptr, nullptr,
                                         nullptr, r);
         }},
        {"validateSyncFolder full", rec,
         [&](C& c, u64&, APIResult* r) {
             return c.validateSyncFolder("lu", "/l", "ru", "rid", "/r", v(true), v(false),
                                         v(true), r);
         }},
        {"registerSyncFolder", rec,
         [](C& c, u64&, APIResult* r) {
             return c.registerSyncFolder("lu", "alice", "/l", "ru", "rid", "bob", "/r", "",
                                         1800000000000000, nullptr, nullptr, r);
         }},
        {"registerSyncFolder full", rec,
         [&](C& c, u64&, APIResult* r) {
             // The required name and number also change between the two cases: "pair" and 0 here,
             // an empty string and a large number above.
             return c.registerSyncFolder("lu", "alice", "/l", "ru", "rid", "bob", "/r", "pair",
                                         0, v(false), v(true), r);
         }},
        {"unregisterSyncFolder", rec,
         [](C& c, u64&, APIResult* r) {
             return c.unregisterSyncFolder("lu", "/l", "ru", "rid", "/r", nullptr, r);
         }},
        {"unregisterSyncFolder full", rec,
         [&](C& c, u64&, APIResult* r) {
             return c.unregisterSyncFolder("lu", "/l", "ru", "rid", "/r", v(true), r);
         }},
        {"getIdleReceiverPortAsync", req,
         [](C& c, u64& id, APIResult* r) { return c.getIdleReceiverPortAsync(id, r); }},
        {"recvGetSourcesAsync", req,
         [](C& c, u64& id, APIResult* r) { return c.recvGetSourcesAsync(id, r); }},
        {"recvGetTransfersAsync", req,
         [](C& c, u64& id, APIResult* r) { return c.recvGetTransfersAsync(nullptr, id, r); }},
        {"recvGetTransfersAsync full", req,
         [&](C& c, u64& id, APIResult* r) { return c.recvGetTransfersAsync(v(true), id, r); }},
        {"recvAllowOnlyAuthorizedClientsAsync", req,
         [](C& c, u64& id, APIResult* r) {
             // The flag is a plain bool, so false is an ordinary value here and not a missing one.
             return c.recvAllowOnlyAuthorizedClientsAsync(false, id, r);
         }},
        {"recvAddAuthorizedClientAsync", req,
         [](C& c, u64& id, APIResult* r) {
             return c.recvAddAuthorizedClientAsync("PUBKEY-1", id, r);
         }},
        {"recvRemoveAuthorizedClientAsync", req,
         [](C& c, u64& id, APIResult* r) {
             return c.recvRemoveAuthorizedClientAsync("PUBKEY-2", id, r);
         }},
    };
}

// Builds a reply of exactly one message and leaves the other fields of Reply at their defaults.
apitest::RecordingServer::Reply answerWith(const std::string& message) {
    apitest::RecordingServer::Reply reply;
    reply.messages.push_back(message);
    return reply;
}

// Sections of the golden file by case name, in file order.
std::vector<std::pair<std::string, std::string>> readGolden() {
    // A file that cannot be opened simply yields no sections, which the caller notices by
    // comparing counts.
    std::ifstream in(kGoldenPath);
    std::vector<std::pair<std::string, std::string>> sections;
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 matches only at the start of the line. A title line opens a
        // section; later lines are joined with a newline between them and none at the end, so "==
        // echo" followed by one line of JSON gives that line alone. Text before the first title is
        // ignored.
        if (line.rfind("== ", 0) == 0)
            sections.emplace_back(line.substr(3), "");
        else if (!sections.empty())
            sections.back().second += (sections.back().second.empty() ? "" : "\n") + line;
    }
    return sections;
}

class APIClientMethods : public ::testing::Test {
protected:
    // The server has to be running before the client connects, because its port is known only
    // then. The assertion ends SetUp early if it did not start.
    void SetUp() override {
        ASSERT_TRUE(mServer.start());
        mClient.connect("127.0.0.1", mServer.port(), "");
    }

    // Declared before mClient, so the client is destroyed first, while the server still exists.
    // The handler ignores its arguments and gives the same answer each time.
    apitest::RecordingServer mServer{[](const std::string&, size_t) {
        return answerWith(kAnswer);
    }};
    APIClient mClient{"QS", "QZ", false};
};

// Every operation's request, byte for byte, and what the operation hands back.
TEST_F(APIClientMethods, EveryOperationSendsItsGoldenRequestAndHandsBackItsAnswer) {
    // Must be declared before the cases, whose lambdas refer to it, and must stay alive until the
    // last call has returned.
    Values values;
    const std::vector<Case> cases = allCases(values);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 7 differs from the 4242 in the answer, so an identifier that was written can be told
        // from one left untouched.
        u64 requestId = 7;
        APIResult result;
        // Stops at the first operation that returns false.
        ASSERT_TRUE(c.call(mClient, requestId, &result));
        const bool idBack = c.gives == Gives::RequestId;
        // Both kinds fill the record, so its message and success flag are expected in either case;
        // only the request identifier depends on the kind.
        const bool recordBack = c.gives == Gives::RequestId || c.gives == Gives::Record;
        EXPECT_EQ(requestId, idBack ? kAnsweredId : 7u);
        EXPECT_EQ(result.message, recordBack ? "answered" : "");
        EXPECT_EQ(result.success, recordBack);
    }
    // One request per case is what makes sent[i] belong to cases[i]. The assertion on the sizes
    // has to come before the loops that index both.
    const std::vector<std::string> sent = mServer.requests();
    ASSERT_EQ(sent.size(), cases.size());

    // Only the first character is looked at, so "1" and "10" both switch to rewriting, while an
    // unset variable or "0" leaves the comparison on.
    if (const char* update = std::getenv("QV_UPDATE_GOLDEN"); update && *update == '1') {
        std::ofstream out(kGoldenPath, std::ios::trunc);
        // Writes the layout readGolden() expects: a title line, the request, and a newline that is
        // not part of the request.
        for (size_t i = 0; i < cases.size(); ++i)
            out << "== " << cases[i].name << "\n" << sent[i] << "\n";
        ASSERT_TRUE(out.good()) << kGoldenPath;
        // Ends as skipped, because a run that has just written the file has compared nothing.
        GTEST_SKIP() << "rewrote " << kGoldenPath;
    }
    const auto golden = readGolden();
    // Protects the indexing below and catches a case that was added or removed without updating
    // the file.
    ASSERT_EQ(golden.size(), cases.size()) << kGoldenPath;
    for (size_t i = 0; i < cases.size(); ++i) {
        // Checks the title as well, so a changed order is reported as such and not only as
        // differing requests.
        EXPECT_EQ(golden[i].first, cases[i].name);
        EXPECT_EQ(sent[i], golden[i].second) << cases[i].name;
    }
}

// The record is optional: a null one still sends the request and returns the flag.
TEST_F(APIClientMethods, NullRecordStillSendsAndReturnsTheFlag) {
    u64 requestId = 0;
    EXPECT_TRUE(mClient.getServerInfo(nullptr));
    EXPECT_TRUE(mClient.mkdirAsync("/x", requestId, nullptr));
    // The identifier still arrives through the reference parameter when no record is asked for.
    EXPECT_EQ(requestId, kAnsweredId);
    ASSERT_EQ(mServer.requests().size(), 2u);
}

// A failure that the server reports is a result, not an exception: false, the server's texts
// in the record, and the caller's request identifier untouched even when the answer has one.
TEST(APIClientMethodFailures, ServerFailureIsAResultAndLeavesTheRequestId) {
    // The failure carries requestId 99 on purpose: the caller's 5 must survive even though an
    // identifier is there to be copied.
    apitest::RecordingServer server([](const std::string&, size_t) {
        return answerWith(
            R"({"success": false, "errorType": "InvalidParameter", "message": "bad path",)"
            R"( "return": {"requestId": 99}})");
    });
    ASSERT_TRUE(server.start());
    APIClient client("QS", "QZ", false);
    client.connect("127.0.0.1", server.port(), "");

    u64 requestId = 5;
    APIResult result;
    EXPECT_FALSE(client.rmAsync("/nope", requestId, &result));
    EXPECT_EQ(requestId, 5u);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "bad path");
    EXPECT_EQ(result.errorType, "InvalidParameter");
    // A second call on the same client shows that a reported failure leaves the connection usable,
    // and that an operation without a request identifier fails in the same manner.
    APIResult refused;
    EXPECT_FALSE(client.deleteObjectUserData("o", "k", &refused));
    EXPECT_EQ(refused.message, "bad path");
}

// A transport failure is an APIError after which the client is unconnected.
TEST(APIClientMethodFailures, ConnectionLostThrowsAndLeavesTheClientClosed) {
    // The reply has no message and asks for the connection to be closed, so the client sends its
    // request and then waits for an answer that does not come.
    apitest::RecordingServer server([](const std::string&, size_t) {
        apitest::RecordingServer::Reply hangUp;
        hangUp.close = true;
        return hangUp;
    });
    ASSERT_TRUE(server.start());
    APIClient client("QS", "QZ", false);
    client.connect("127.0.0.1", server.port(), "");

    APIResult result;
    try {
        (void)client.getManifest("m", &result);
        // Reached only if the call did not throw. FAIL() records the failure and returns from the
        // test, so the catch block does not hide it.
        FAIL() << "no APIError";
    } catch (const APIError& e) {
        // The request went out, so the first error comes from the receiving side.
        EXPECT_STREQ(e.what(), "Failed to receive response.");
    }
    try {
        (void)client.getManifest("m", &result);
        FAIL() << "no APIError";
    } catch (const APIError& e) {
        // The same call now fails one step earlier, at sending, because the first failure left the
        // client without a connection and it does not reconnect by itself.
        EXPECT_STREQ(e.what(), "Failed to send command.");
    }
    // Only the first request reached the server, which confirms that the second call failed before
    // anything was delivered.
    EXPECT_EQ(server.requests().size(), 1u);
}

} // namespace

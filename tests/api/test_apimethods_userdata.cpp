// The user-data methods through a real API manager on 127.0.0.1: how an id is classified (and
// that this comes before the permission check), the permission bit of each kind, the change
// and the record it answers with for each of the five kinds, and the save that reaches the
// state files.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "apimanagertest.h"
#include "server/api/serializerwait.h"
#include "server/events/triggermanager.h"
#include "server/manifests/manifest.h"
#include "server/manifests/manifestmaker.h"
#include "server/net/id.h"
#include "server/sender/ratebalancer.h"
#include "server/users/atrest.h"
#include "support/testsupport.h"

namespace vq {
namespace {

namespace fs = boost::filesystem;
using apitest::jsonText;
using apitest::RawClient;
using apitest::Reply;
using apitest::request;
using apitest::UdpPeer;
using Token = SharedTokenManager::Token;

// Each test gets a running API server whose stores hold one object of each kind, and changes user
// data through client connections. SetUp starts the stores, the serializer and the server, and
// makeObjects then fills ids, which the tests index by Kind. A connection takes its user from the
// test.become command, which looks the name up in mUsers. A change is answered at once while its
// save is queued, so a test calls drainSerializer before savedUserData reads the state directory.
// That read uses fresh managers or the raw JSON, never the server's memory, so it shows what was
// really written.
constexpr u32 kLoopback = 0x7F000001;
// The five update bits together. EachKindAsksForItsOwnBit takes the complement to clear them all
// before it puts a single one back.
constexpr u64 kUpdateBits = u64(Permission_ManifestUpdate) | u64(Permission_TransferUpdate) |
                            u64(Permission_DestinationUpdate) |
                            u64(Permission_SharedTokenUpdate) | u64(Permission_APITokenUpdate);
constexpr u64 kWord = u64(Permission_Default) | kUpdateBits;

// The values index kKindNames, kKindBits and ids, so a new kind needs an entry at the same
// position in both tables, an object in makeObjects and a case in savedUserData. KindCount must
// stay last: it is the size of ids and the bound of the loops.
enum Kind { Manifest, Transfer, Destination, Shared, API, KindCount };
const char* const kKindNames[] = {"manifest", "transfer", "destination", "shared token",
                                  "API token"};
// In the order of Kind: kKindBits[Transfer] is the transfer bit. A swapped pair would make the
// permission test expect the wrong refusals.
const u64 kKindBits[] = {u64(Permission_ManifestUpdate), u64(Permission_TransferUpdate),
                         u64(Permission_DestinationUpdate), u64(Permission_SharedTokenUpdate),
                         u64(Permission_APITokenUpdate)};

// One object of every kind, made by the owner: a collected manifest, a destination towards a
// silent peer with one queued transfer, a shared token on the manifest and an API token. The
// stores save into the test's state directory; the serializer runs.
class UserDataMethods : public ::testing::Test {
protected:
    // The order matters: the stores are initialised on the state directory before anything is
    // created, test.become is registered before the server runs, and makeObjects comes last
    // because it needs all the managers. A fatal failure here keeps gtest from running the test
    // body, but TearDown still runs.
    void SetUp() override
    {
        apitest::setAtRestKeys(11, 50, 3);
        TriggerManager::sManager = &triggers;
        resetThreadImpersonationName();

        // The temporary directory may be reached through a symbolic link. The resolved path is
        // used for the manifest's source, the transfer's files and the API token alike.
        src = fs::canonical(sources.path()).string();
        // This one file of 4096 bytes is all that the manifest and the transfer have to collect.
        qvtest::writeFile(src + "/f", qvtest::randomBytes(4096, 9));
        owner = apitest::userWithWord(static_cast<Permission>(kWord));

        APIManager& m = server.mgr;
        m.mConfig.persistentStateDir = state.path();
        ASSERT_TRUE(m.mManifestManager.init(state.path()).success);
        // The token manager is handed the manifest manager's callback as it loads, so the manifest
        // manager is set up first. This is the link through which a shared token holds its
        // manifest.
        ASSERT_TRUE(m.mSharedTokenManager
                        .load(state.path(), false, false, m.mManifestManager.tokenAcquireCallback())
                        .success);
        m.mDestinationManager.setRateBalancer(
            std::make_shared<RateBalancer>(std::vector<Receiver*>{}, nullptr, nullptr));
        // Destinations and transfers are both made persistent; the Transfer and Destination cases
        // of savedUserData look for their files under this same directory.
        DestinationManager::InitOptions o;
        o.persistentStateDir = state.path();
        o.persistentDestinations = true;
        o.persistentTransfers = true;
        o.receivePorts = {9};
        m.mDestinationManager.init(o);
        ASSERT_TRUE(m.mSerializer.startSingleThread("serializer"));
        (void)m.registerCommand("test.become", [this](const apitest::Input& in,
                                                       apitest::Output&,
                                                       const APIServer::AliveProbe&) {
            // A name that addUser never registered gets an empty entry from the map's operator[],
            // which leaves the connection without a user, not with its former one.
            std::string name;
            (void)in.parameters->getRequired("user", name);
            // Tests add users while the server is already running, so the map is locked here as
            // well as in addUser.
            std::lock_guard<std::mutex> lock(mUsersMutex);
            // The user belongs to the connection and holds for its later requests. Two identities
            // in one test therefore need two connections, as with nobody and everyone in the id
            // test.
            APIManager::connectionData(in).user = mUsers[name];
            return true;
        });
        server.run();
        addUser("owner", owner);
        makeObjects();
    }
    void TearDown() override
    {
        APIManager& m = server.mgr;
        // A queued transfer save waits for the senders' answers: the serializer goes first.
        m.mSerializer.stop();
        m.mDestinationManager.requestStopSenders();
        m.mDestinationManager.stopSenders();
        m.mDestinationManager.clear();
        // The global points at a member of this fixture, so it is reset before that member is
        // destroyed.
        TriggerManager::sManager = nullptr;
        wipeAtRestKeys();
    }

    // Later objects use earlier ones: the transfer names the destination, and the shared token
    // names the manifest. An ASSERT that fails leaves just this function, but gtest counts it as a
    // fatal failure of SetUp and skips the test body.
    void makeObjects()
    {
        APIManager& m = server.mgr;
        QueuedRequest queued;
        std::string manifestId;
        ASSERT_TRUE(m.mManifestManager
                        .createManifest(owner, {{src, "/d", {}, {}}}, {}, 0, &manifestId, 0, &queued)
                        .success);
        // The creation has a second, queued part. It is called here directly and not through the
        // serializer, so it is done before the next line acquires the manifest; an empty message
        // means that it reported no error.
        ASSERT_EQ(queued.handler().response.message, "");
        // Only referenced manifests are saved; the shared token below holds this one.
        ASSERT_TRUE(m.mManifestManager.acquireManifest(manifestId).success);
        ids[Manifest] = manifestId;

        DestinationManager::DestinationInfo info;
        // The transfer has to stay queued for the whole test, and it does so because this peer
        // never answers.
        info.destinationAddress = NetAddress(kLoopback, peer.port());
        info.senderPort = -1;
        const auto destination = m.mDestinationManager.createDestination(owner, info, -1.0);
        ASSERT_TRUE(destination.success) << destination.message;
        ids[Destination] = destination.value.info.destinationId;

        ManifestMaker::FileLists lists;
        std::string error;
        ASSERT_TRUE(ManifestMaker::collectFiles(lists, {{src, "", {}, {}}}, *owner, 0, 0, &error))
            << error;
        // The outcome starts as a failure, so the ASSERT after the call passes only if
        // createTransferManifest has really set a result.
        Outcome<ManifestMaker::TransferManifest> made("unset", ErrorType_OperationFailed);
        // The number 7 is fixed by hand. It must differ from the 12345 that
        // UnknownObjectsAreTheManagersRefusals uses for ids that are not to be found.
        const std::string transferId = formatObjectId(ObjectType_Transfer, m.instanceId(), 7);
        ManifestMaker::createTransferManifest(lists, made, "/nonexistent-dst",
                                              owner->getUserName(), "", "", owner->getUserName(),
                                              "", 0, 1, 3, 0, transferId, {}, "", u64{1} << 40);
        ASSERT_TRUE(made.success) << made.message;
        TransferRequest request;
        request.transferId = transferId;
        request.destinationId = ids[Destination];
        // This manifest id is built by hand and is not ids[Manifest]; the file lists themselves
        // are passed to createTransfer separately.
        request.manifestId = formatObjectId(ObjectType_Manifest, m.instanceId(), 99);
        request.destinationPath = "/nonexistent-dst";
        const Outcome<TransferOutput> transfer = m.mDestinationManager.createTransfer(
            owner, request, made.value.manifests, made.value.completion, 1);
        ASSERT_TRUE(transfer.success) << transfer.message;
        ids[Transfer] = transferId;

        // The shared token is made for manifestId with no path, the API token below for the path
        // src with no manifest. Both belong to the same owner.
        Token shared;
        ASSERT_TRUE(m.mSharedTokenManager
                        .createSharedToken(owner, "", manifestId, 0, 0, "", shared)
                        .success);
        ids[Shared] = shared.token;
        Token api;
        ASSERT_TRUE(m.mSharedTokenManager
                        .createAPIToken(owner, "", src, 0, "", u64(Permission_Default), api)
                        .success);
        ids[API] = api.token;
    }

    // A second call with the same name replaces the entry for later logons. Connections that have
    // already run test.become keep the user they were given.
    void addUser(const std::string& name, const User::Ptr& user)
    {
        std::lock_guard<std::mutex> lock(mUsersMutex);
        mUsers[name] = user;
    }
    // A connection acting as `user` (an empty name: nobody has logged on).
    std::unique_ptr<RawClient> connectAs(const std::string& name)
    {
        // The checks here are EXPECT and not ASSERT, because gtest's ASSERT needs a function
        // returning void. After a failure the client is still returned, and the caller's own
        // checks fail on it.
        auto c = std::make_unique<RawClient>();
        EXPECT_TRUE(c->connect(server.port()));
        if (!name.empty()) {
            EXPECT_TRUE(c->call(request("test.become", "{\"user\": " + jsonText(name) + "}")).success);
        }
        return c;
    }
    // The name comes from the number, so word 5 becomes the user "word-5". Equal words share one
    // name, which is harmless as the users then have equal permissions.
    std::unique_ptr<RawClient> withWord(u64 word)
    {
        const std::string name = "word-" + std::to_string(word);
        addUser(name, apitest::userWithWord(static_cast<Permission>(word)));
        return connectAs(name);
    }

    // A null value leaves the member out of the request, which differs from sending an empty
    // string: key "k" and null give {"id": ..., "key": "k"}. A literal nullptr picks this
    // overload, since the conversion to a pointer beats building a std::string; a literal such as
    // "v" can only go to the overload below.
    static Reply update(RawClient& c, const std::string& id, const std::string& key,
                        const std::string* value)
    {
        std::string params = "{\"id\": " + jsonText(id) + ", \"key\": " + jsonText(key);
        if (value)
            params += ", \"value\": " + jsonText(*value);
        return c.call(request("send.updateObjectUserData", params + "}"));
    }
    static Reply update(RawClient& c, const std::string& id, const std::string& key,
                        const std::string& value)
    {
        return update(c, id, key, &value);
    }
    static Reply remove(RawClient& c, const std::string& id, const std::string& key)
    {
        return c.call(request("send.deleteObjectUserData",
                              "{\"id\": " + jsonText(id) + ", \"key\": " + jsonText(key) + "}"));
    }
    // If the reply has no userData object, the result is a map with one marker key and the reply's
    // text. It equals none of the expected maps, and the failed comparison then prints what the
    // server said.
    static std::map<std::string, std::string> userDataOf(const Reply& r)
    {
        std::map<std::string, std::string> data;
        const rapidjson::Value* ret = r.ret();
        if (!ret || !ret->IsObject() || !ret->HasMember("userData") || !(*ret)["userData"].IsObject())
            return {{"<no userData>", r.text}};
        for (auto m = (*ret)["userData"].MemberBegin(); m != (*ret)["userData"].MemberEnd(); ++m)
            data[m->name.GetString()] = m->value.GetString();
        return data;
    }

    // The serializer has one thread, so an empty request that is waited for comes back after the
    // saves queued before it have run. Without this call a test could read a state file before it
    // is written.
    void drainSerializer()
    {
        ASSERT_TRUE(runAndWait(server.mgr.mSerializer, [] { return RequestHandlerResult(); }, "drain")
                        .response.success);
    }
    // The user data of each kind's object as its state file holds it now.
    std::map<std::string, std::string> savedUserData(Kind kind)
    {
        // A case that finds no object on disk returns the marker "<not saved>", so that a missing
        // save can be told from a saved but empty map.
        switch (kind) {
        case Manifest: {
            // A second manager, with another instance id, loads the state directory. It shares no
            // memory with the server, so a manifest it finds must have come from the files.
            ManifestManager fresh(server.mgr.instanceId() + 2);
            EXPECT_TRUE(fresh.init(state.path()).success);
            ManifestManager::RecordPtr record;
            if (!fresh.getManifest(owner, ids[Manifest], record, 0, false).success || !record)
                return {{"<not saved>", ""}};
            return fresh.copyUserData(*record);
        }
        case Shared:
        case API: {
            SharedTokenManager fresh;
            // The callback does nothing, as this short-lived manager has no manifests to hold for
            // the tokens it loads.
            EXPECT_TRUE(fresh.load(state.path(), false, false, [](const std::string&) {}).success);
            Token t;
            // The third argument picks the token kind: 0 for a shared token, 1 for an API token.
            if (!fresh.getToken(owner, ids[kind], kind == Shared ? 0 : 1, t).success)
                return {{"<not saved>", ""}};
            return t.userData;
        }
        case Transfer:
        case Destination: {
            // A transfer has a file of its own, named by its id. The destinations share one file,
            // so the right entry must be searched for by its id below.
            const std::string file = kind == Transfer
                                         ? state.path() + "/transfers/" + ids[Transfer] + ".json"
                                         : state.path() + "/destinations/destinations.json";
            rapidjson::Document doc;
            // Text that does not parse leaves the document null. It is then neither object nor
            // array, holder stays null, and the answer is "<not saved>".
            doc.Parse(qvtest::readFile(file).c_str());
            const rapidjson::Value* holder = nullptr;
            if (kind == Transfer && doc.IsObject()) {
                holder = &doc;
            } else if (doc.IsObject() || doc.IsArray()) {
                holder = findById(doc, ids[Destination]);
            }
            std::map<std::string, std::string> data;
            // The map need not be a direct member of the holder: findMember also goes down into
            // nested objects, so the transfer case does not depend on the depth at which the file
            // keeps it.
            const rapidjson::Value* map = holder ? findMember(*holder, "userData") : nullptr;
            if (!map || !map->IsObject())
                return {{"<not saved>", ""}};
            for (auto m = map->MemberBegin(); m != map->MemberEnd(); ++m)
                data[m->name.GetString()] = m->value.GetString();
            return data;
        }
        // Listed so that the switch names every enumerator; it ends in the empty map below.
        case KindCount:
            break;
        }
        return {};
    }
    // The first object, at any depth, whose member "userData" is a sibling of the string id.
    static const rapidjson::Value* findById(const rapidjson::Value& v, const std::string& id)
    {
        if (v.IsObject()) {
            bool named = false;
            // The id may sit under any member name, since just the value is compared. The test
            // therefore does not depend on what the file calls it.
            for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m)
                if (m->value.IsString() && id == m->value.GetString())
                    named = true;
            // An object that merely refers to the id and has no userData is passed over, and the
            // search goes on among its children. The returned pointer lies inside the document and
            // is valid only as long as that is.
            if (named && v.HasMember("userData"))
                return &v;
            for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m)
                if (const rapidjson::Value* found = findById(m->value, id))
                    return found;
        } else if (v.IsArray()) {
            for (const auto& e : v.GetArray())
                if (const rapidjson::Value* found = findById(e, id))
                    return found;
        }
        return nullptr;
    }
    // An object's own member wins over one deeper down; after that the children are searched in
    // order. In {"a": {"userData": {}}} the map is found through "a". Unlike findById this does
    // not enter arrays, so a map inside a list is not found.
    static const rapidjson::Value* findMember(const rapidjson::Value& v, const char* name)
    {
        if (v.IsObject()) {
            if (v.HasMember(name))
                return &v[name];
            for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m)
                if (const rapidjson::Value* found = findMember(m->value, name))
                    return found;
        }
        return nullptr;
    }

    // Members are destroyed in reverse order. The trigger manager, the directories and the peer
    // are declared before the server and so outlive it.
    TriggerManager triggers;
    qvtest::TempDir state;
    qvtest::TempDir sources;
    std::string src;
    UdpPeer peer;
    User::Ptr owner;
    apitest::Server server{false};
    // Filled by makeObjects and indexed by Kind. The first three are object ids, the last two are
    // the token strings themselves.
    std::string ids[KindCount];

private:
    // Guards mUsers, which the test fills through addUser while the test.become handler looks
    // names up in it.
    std::mutex mUsersMutex;
    std::map<std::string, User::Ptr> mUsers;
};

using Data = std::map<std::string, std::string>;

// ---- Id forms --------------------------------------------------------------------------------

// Classification answers before the permission check: an unauthenticated caller learns only
// that a malformed id is malformed.
TEST_F(UserDataMethods, IdFormsAreClassifiedBeforeThePermissionCheck)
{
    const std::string hex = "0123456789abcdef1000000000000001";  // type digit at index 16
    // Changes just the type digit: withType('4') gives 0123456789abcdef4000000000000001, still 32
    // characters long.
    auto withType = [&](char c) {
        std::string id = hex;
        id[16] = c;
        return id;
    };
    struct Row {
        std::string id;
        const char* message;  // null: well formed, the permission check answers
    };
    // An object id has 32 letters or digits, and index 16 gives the type: 1 to 3 are supported,
    // another letter or digit there is "Unsupported". A wrong length or a dash makes the form
    // itself "Unknown". The Z row shows that the rest need not be hexadecimal. A token has three
    // upper-case groups with one kind of separator throughout: 6, 4 and 6 letters pass and so do
    // 9, 6 and 9, while a first group of 5 or a middle one of 3 does not.
    const Row rows[] = {
        {withType('4'), "Unsupported id type."},
        {withType('0'), "Unsupported id type."},
        {withType('g'), "Unsupported id type."},
        {withType('A'), "Unsupported id type."},
        {hex.substr(0, 31), "Unknown id type."},
        {hex.substr(0, 31) + "-", "Unknown id type."},
        {std::string(32, '-'), "Unknown id type."},
        {hex + "0", "Unknown id type."},
        {"abcdef.abcd.abcdef", "Unknown id type."},
        {"ABCDE.ABCD.ABCDEF", "Unknown id type."},
        {"ABCDEF.ABCD.ABCDEF.ABCDEF", "Unknown id type."},
        {"ABCDEF.ABCD-ABCDEF", "Unknown id type."},
        {"ABCDEF-ABCD.ABCDEF", "Unknown id type."},
        {"ABCDEF.ABC.ABCDEF", "Unknown id type."},
        {withType('1'), nullptr},
        {withType('2'), nullptr},
        {withType('3'), nullptr},
        {"ABCDEF.ABCD.ABCDEF", nullptr},
        {"ABCDEF-ABCD-ABCDEF", nullptr},
        {"ABCDEFGHI-ABCDEF-ABCDEFGHI", nullptr},
        {"0123456789ABCDEF1ZZZZZZZZZZZZZZZ", nullptr},
    };
    auto nobody = connectAs("");
    // This user holds every update bit, so a refusal it gets is due to the id and not to a missing
    // permission.
    auto everyone = withWord(kWord);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        for (const char* method : {"send.updateObjectUserData", "send.deleteObjectUserData"}) {
            SCOPED_TRACE(method);
            const std::string params = "{\"id\": " + jsonText(row.id) + ", \"key\": \"k\"}";
            const Reply anonymous = nobody->call(request(method, params));
            const Reply known = everyone->call(request(method, params));
            // The reply must arrive even though the call is refused: ok has to be true while
            // success is false.
            ASSERT_TRUE(anonymous.ok && known.ok);
            EXPECT_FALSE(anonymous.success);
            EXPECT_FALSE(known.success);
            // Both callers must get the same type and message. If the permission check came first,
            // the anonymous caller would get NotAuthenticated here.
            if (row.message) {
                EXPECT_EQ(anonymous.errorType, "InvalidParameter");
                EXPECT_EQ(anonymous.message, row.message);
                EXPECT_EQ(known.errorType, "InvalidParameter");
                EXPECT_EQ(known.message, row.message);
            } else {
                EXPECT_EQ(anonymous.errorType, "NotAuthenticated");
                // Well formed but unknown: the manager's own refusal.
                EXPECT_NE(known.errorType, "InvalidParameter") << known.text;
                EXPECT_NE(known.errorType, "NotAuthenticated") << known.text;
            }
        }
    }
}

// Bad parameters are answered with the connection kept; nothing changes.
TEST_F(UserDataMethods, BadParametersKeepTheConnection)
{
    auto c = withWord(kWord);
    // Already quoted as JSON, so the rows can splice it into their parameters as it is.
    const std::string id = jsonText(ids[Destination]);
    struct Row {
        const char* method;
        std::string params;
        const char* errorType;
    };
    // A missing member or one of the wrong type is InvalidParameterFormat. An empty id has the
    // right type but no usable value, and is InvalidParameter.
    const Row rows[] = {
        {"send.updateObjectUserData", "{\"key\": \"k\"}", "InvalidParameterFormat"},
        {"send.updateObjectUserData", "{\"id\": \"\", \"key\": \"k\"}", "InvalidParameter"},
        {"send.updateObjectUserData", "{\"id\": " + id + "}", "InvalidParameterFormat"},
        {"send.updateObjectUserData", "{\"id\": 5, \"key\": \"k\"}", "InvalidParameterFormat"},
        {"send.updateObjectUserData", "{\"id\": " + id + ", \"key\": 5}", "InvalidParameterFormat"},
        {"send.updateObjectUserData", "{\"id\": " + id + ", \"key\": \"k\", \"value\": 5}",
         "InvalidParameterFormat"},
        {"send.deleteObjectUserData", "{\"key\": \"k\"}", "InvalidParameterFormat"},
        {"send.deleteObjectUserData", "{\"id\": " + id + "}", "InvalidParameterFormat"},
        {"send.deleteObjectUserData", "{\"id\": \"\", \"key\": \"k\"}", "InvalidParameter"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.params);
        const Reply r = c->call(request(row.method, row.params));
        ASSERT_TRUE(r.ok);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.errorType, row.errorType) << r.text;
        EXPECT_NE(r.message.find("Failed to read parameters"), std::string::npos) << r.text;
    }
    // A valid change over the same client shows that the connection survived all the refusals. The
    // comparison is exact, so a refused row that had stored another key, such as an empty one,
    // would show up here.
    const Reply after = update(*c, ids[Destination], "k", "v");
    ASSERT_TRUE(after.success) << after.text;
    EXPECT_EQ(userDataOf(after), (Data{{"k", "v"}}));
}

// ---- Permissions -----------------------------------------------------------------------------

// Each kind asks for its own update bit and no other: with 0x800 alone a destination changes,
// a transfer is refused with 14.
TEST_F(UserDataMethods, EachKindAsksForItsOwnBit)
{
    for (int bit = 0; bit < KindCount; ++bit) {
        // The update bits are first cleared from the default word, in case it contains some, and
        // then one is added. Otherwise a default bit could let a change through that this test
        // expects to be refused.
        auto c = withWord(u64(Permission_Default & ~kUpdateBits) | kKindBits[bit]);
        for (int kind = 0; kind < KindCount; ++kind) {
            SCOPED_TRACE(std::string("bit of ") + kKindNames[bit] + ", " + kKindNames[kind]);
            // All 25 pairs of bit and kind are tried. Where the set is allowed the remove takes
            // the key away again, so each pair starts from the same map.
            const Reply set = update(*c, ids[kind], "k", "v");
            const Reply del = remove(*c, ids[kind], "k");
            if (bit == kind) {
                EXPECT_TRUE(set.success) << set.text;
                EXPECT_TRUE(del.success) << del.text;
            } else {
                EXPECT_EQ(set.errorType, "InsufficientPermissions") << set.text;
                EXPECT_EQ(del.errorType, "InsufficientPermissions") << del.text;
            }
        }
    }
}

// ---- Changes, records and saves --------------------------------------------------------------

// For every kind: a set replaces the earlier value, an absent value stores "", an empty key is
// a key, removing an absent key changes nothing, and the record answered shows the map right
// after the change. The queued save brings each change to the kind's state file.
TEST_F(UserDataMethods, ChangesAreAnsweredAndSaved)
{
    auto c = withWord(kWord);
    for (int k = 0; k < KindCount; ++k) {
        const Kind kind = static_cast<Kind>(k);
        SCOPED_TRACE(kKindNames[kind]);
        Reply r = update(*c, ids[kind], "k", "one");
        ASSERT_TRUE(r.success) << r.text;
        EXPECT_EQ(r.message, "Meta data updated.");
        // The answer may come before the save has run, so the queue is emptied before the file is
        // read.
        drainSerializer();
        EXPECT_EQ(savedUserData(kind), (Data{{"k", "one"}}));

        r = update(*c, ids[kind], "k", "two");
        EXPECT_EQ(userDataOf(r), (Data{{"k", "two"}}));
        // Null leaves the value out of the request. The map goes from {k: two} to {"": "", k:
        // two}, the empty key sorting first.
        r = update(*c, ids[kind], "", nullptr);
        ASSERT_TRUE(r.success) << r.text;
        EXPECT_EQ(userDataOf(r), (Data{{"", ""}, {"k", "two"}}));

        // Removing a key that is not there is a success with the usual message, not an error, and
        // the map stays as it was.
        r = remove(*c, ids[kind], "absent");
        ASSERT_TRUE(r.success) << r.text;
        EXPECT_EQ(r.message, "Meta data deleted.");
        EXPECT_EQ(userDataOf(r), (Data{{"", ""}, {"k", "two"}}));
        r = remove(*c, ids[kind], "k");
        ASSERT_TRUE(r.success) << r.text;
        EXPECT_EQ(userDataOf(r), (Data{{"", ""}}));
        drainSerializer();
        // Four changes and one removal without effect lie behind this map, but the file was last
        // checked after the first. It must hold the final state, with the empty key kept and "k"
        // gone.
        EXPECT_EQ(savedUserData(kind), (Data{{"", ""}}));
    }
}

// The record answered is the kind's own record, as the read methods write it.
TEST_F(UserDataMethods, RecordsAreThoseOfTheReadMethods)
{
    auto c = withWord(u64(Permission_Default) | kUpdateBits);
    struct Row {
        Kind kind;
        const char* read;
        const char* idKey;
        const char* readKey;
    };
    // The kind's read method, the member of the change's answer that must hold the id, and the
    // parameter by which the read method takes it. The last two happen to be equal in every row.
    const Row rows[] = {
        {Manifest, "send.getManifest", "manifestId", "manifestId"},
        {Transfer, "send.getTransfer", "transferId", "transferId"},
        {Destination, "send.getDestination", "destinationId", "destinationId"},
        {Shared, "send.getSharedToken", "token", "token"},
        {API, "getAPIToken", "token", "token"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(kKindNames[row.kind]);
        const Reply changed = update(*c, ids[row.kind], "k", "v");
        ASSERT_TRUE(changed.success) << changed.text;
        const Reply read = c->call(request(
            row.read, std::string("{\"") + row.readKey + "\": " + jsonText(ids[row.kind]) + "}"));
        ASSERT_TRUE(read.success) << read.text;
        std::vector<std::string> changedKeys, readKeys;
        for (auto m = changed.ret()->MemberBegin(); m != changed.ret()->MemberEnd(); ++m)
            changedKeys.push_back(m->name.GetString());
        for (auto m = read.ret()->MemberBegin(); m != read.ret()->MemberEnd(); ++m)
            readKeys.push_back(m->name.GetString());
        // The vectors keep the order of the members, so the two records must agree in their order
        // as well as in their names.
        EXPECT_EQ(changedKeys, readKeys);
        EXPECT_EQ(changed.stringAt(row.idKey), ids[row.kind]);
        EXPECT_EQ(userDataOf(read), (Data{{"k", "v"}}));
    }
}

// The record is written for the caller: an account sees the owner's name and token session, a
// token holder its own session but no name; another session of the token is refused by the
// destination manager, whose refusal is the answer.
TEST_F(UserDataMethods, RecordsShowTheCallersView)
{
    const std::string token = "TOKENAB-TOKE-TOKENAB";
    // Makes a user with the owner's name and sid who acts through the shared token in the given
    // session. Two holders of one token differ in nothing but the session.
    auto holder = [&](const char* session) {
        User::Ptr u = User::makeTokenUser(owner->getUserName(), owner->getSid(),
                                          SharedTokenSessionId{token, session}, RootPath(),
                                          static_cast<i64>(kWord));
        EXPECT_TRUE(u->authenticate(""));
        return u;
    };
    addUser("s1", holder("s1"));
    addUser("s2", holder("s2"));
    DestinationManager::DestinationInfo info;
    info.destinationAddress = NetAddress(kLoopback, peer.port());
    info.senderPort = -1;
    // This is another object than the "s1" registered above. The destination is thus recognised by
    // token and session, not by the identity of the user object.
    User::Ptr s1 = holder("s1");
    const auto made = server.mgr.mDestinationManager.createDestination(s1, info, -1.0);
    ASSERT_TRUE(made.success) << made.message;
    const std::string id = made.value.info.destinationId;

    struct Row {
        const char* who;
        std::string owner;
        std::string ownerToken;
        std::string ownerTokenSession;
    };
    // Both rows reach the same destination, each writing a key named after its caller, and these
    // keys are collected by the last check of the test.
    const Row rows[] = {
        {"owner", owner->getUserName(), token, "s1"},
        {"s1", "", token, "s1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.who);
        auto c = connectAs(row.who);
        const Reply r = update(*c, id, row.who, "v");
        ASSERT_TRUE(r.success) << r.text;
        EXPECT_EQ(r.stringAt("owner"), row.owner);
        EXPECT_EQ(r.stringAt("ownerToken"), row.ownerToken);
        EXPECT_EQ(r.stringAt("ownerTokenSession"), row.ownerTokenSession);
    }
    auto other = connectAs("s2");
    const Reply refused = update(*other, id, "s2", "v");
    EXPECT_EQ(refused.errorType, "DestinationNotFound") << refused.text;
    EXPECT_EQ(refused.message, "Could not access destination '" + id + "': Destination not found.");
    const Reply read = connectAs("owner")->call(
        request("send.getDestination", "{\"destinationId\": " + jsonText(id) + "}"));
    // Both accepted changes are there, and there is no key "s2": the refused change left nothing
    // behind.
    EXPECT_EQ(userDataOf(read), (Data{{"owner", "v"}, {"s1", "v"}}));
}

// The separator alone names the token kind: the other form of a token's letters is not found,
// and a failed change queues no save (the tokens, made in-process, never reach the file).
TEST_F(UserDataMethods, TheSeparatorNamesTheTokenKind)
{
    auto c = withWord(kWord);
    std::string asShared = ids[API];
    std::string asAPI = ids[Shared];
    // An API token ABCDEF-ABCD-ABCDEF becomes ABCDEF.ABCD.ABCDEF. The result is still well formed,
    // so it passes the classification and fails at the lookup, as a shared token that does not
    // exist.
    for (char& ch : asShared)
        ch = ch == '-' ? '.' : ch;
    for (char& ch : asAPI)
        ch = ch == '.' ? '-' : ch;
    for (const std::string& id : {asShared, asAPI}) {
        SCOPED_TRACE(id);
        const Reply r = update(*c, id, "k", "v");
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.errorType, "SharedTokenNotFound") << r.text;
    }
    // A save that a failed change had wrongly queued would run now, and the tokens would then
    // appear in the file.
    drainSerializer();
    EXPECT_EQ(savedUserData(Shared), (Data{{"<not saved>", ""}}));
    EXPECT_EQ(savedUserData(API), (Data{{"<not saved>", ""}}));
}

// Unknown objects are the managers' refusals, unchanged.
TEST_F(UserDataMethods, UnknownObjectsAreTheManagersRefusals)
{
    auto c = withWord(kWord);
    // The unknown ids carry the server's own instance id, so the object number alone makes them
    // unknown.
    const u64 instance = server.mgr.instanceId();
    const std::string manifest = formatObjectId(ObjectType_Manifest, instance, 12345);
    struct Row {
        std::string id;
        const char* errorType;
    };
    const Row rows[] = {
        {manifest, "ManifestNotFound"},
        {formatObjectId(ObjectType_Transfer, instance, 12345), "TransferNotFound"},
        {formatObjectId(ObjectType_Destination, instance, 12345), "DestinationNotFound"},
        {"NOSUCH.TOKEN.ATALLX", "SharedTokenNotFound"},
        {"NOSUCH-TOKEN-ATALLX", "SharedTokenNotFound"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const Reply set = update(*c, row.id, "k", "v");
        const Reply del = remove(*c, row.id, "k");
        EXPECT_EQ(set.errorType, row.errorType) << set.text;
        EXPECT_EQ(del.errorType, row.errorType) << del.text;
        // Setting and deleting fail in the same lookup, so their messages must be identical as
        // well.
        EXPECT_EQ(set.message, del.message);
    }
    EXPECT_EQ(update(*c, manifest, "k", "v").message,
              "Could not access manifest '" + manifest + "': Manifest not found.");
}

} // namespace
} // namespace vq

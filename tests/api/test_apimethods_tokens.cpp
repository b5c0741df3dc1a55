// The shared-token and API-token methods through a real API manager on 127.0.0.1: the
// permission check before the server's options, every kind of caller against every method, the
// manifest reference a shared token holds (given back on every failure), the token records,
// what token users see, the saves queued on the serializer, and AUDIT lines that name tokens
// only by their identifier.
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "apimanagertest.h"
#include "arch/audit.h"
#include "arch/clock.h"
#include "server/api/serializerwait.h"
#include "server/users/atrest.h"
#include "support/auditlog.h"
#include "support/testsupport.h"

namespace vq {
namespace {

using apitest::jsonText;
using apitest::keysOf;
using apitest::RawClient;
using apitest::Reply;
using apitest::request;
using Token = SharedTokenManager::Token;

// The wall clock and the token times count microseconds, so a timeLimitSeconds of 60 shows up in a
// record as 60 * kSecond = 60,000,000.
constexpr u64 kSecond = 1000000;
constexpr u64 kEligible = u64(Permission_Default) | u64(Permission_WranglerEligible);
constexpr u64 kSuper = u64(Permission_Default) | u64(Permission_Superuser);
// Compared as a whole with the reply, which tells a caller stopped by the general permission check
// from one that passed it and was refused by the method itself under the same error type.
constexpr const char* kPlainRefusal = "You don't have enough permission to use this method.";
// No test creates this token, so a method that gets as far as the lookup answers "Token not found"
// and changes nothing. The shared-token and the API-token methods are given the same text.
constexpr const char* kUnknownToken = "NOSUCH.TOKEN.ATALL";

// The test thread moves this time forward while the server's threads may read it, hence the
// atomic. It starts at 0, so a test has to store a sensible time before it installs fakeWall.
std::atomic<u64> gWall{0};
u64 fakeWall() { return gWall.load(); }

// Each test gets a fresh server on its own temporary state directory. Tests reach it in two ways:
// over real connections made by the client helpers, and by direct calls on the stores through
// mgr(), mostly as the user in owner. Both ways must mean the same account, since the tests create
// tokens over a connection and then look them up as owner.
class TokenMethods : public ::testing::Test {
protected:
    // The order matters: the at-rest keys are in place before prepare() loads the stores, and the
    // stores and the extra login command are in place before run() lets clients in.
    void SetUp() override {
        apitest::setAtRestKeys(7, 40, 3);

        resetThreadImpersonationName();  // the manifests are collected on this thread
        // Symbolic links in the temporary directory's path are resolved here because later checks
        // compare this text exactly with the path in an API token's record and in its AUDIT line.
        src = boost::filesystem::canonical(sources.path()).string();
        // The sizes count: 3 and 4 bytes make the "size: 7 bytes" that the audit test expects for
        // a manifest of this directory.
        qvtest::writeFile(src + "/a", "aaa");
        qvtest::writeFile(src + "/b", "bbbb");
        owner = apitest::userWithWord(Permission_Default);

        server = std::make_unique<apitest::Server>(false);
        prepare(*server);
        server->run();
    }
    // The real clocks come back first. GoogleTest runs TearDown after a failed ASSERT too, so a
    // test that stops halfway cannot leave the fake time installed for the next one.
    void TearDown() override {
        w4::setClockSourcesForTest(nullptr, nullptr);
        // The persist jobs use the stores, which die before the serializer does.
        mgr().mSerializer.stop();
        // Destroyed here rather than with the fixture, so that the stores are gone before the keys
        // are wiped on the next line.
        server.reset();
        wipeAtRestKeys();
    }

    // Stores loaded from the test's state directory, the serializer running, and
    // "test.tokenLogin" {"token", "password"}: the connection's user becomes the token's holder
    // as the token store describes it (API tokens in the default token session).
    void prepare(apitest::Server& s) {
        // Works on the server it is given, not on the member, because one test sets up a second
        // server with other options. That server uses the same state directory as the fixture's
        // own.
        APIManager& m = s.mgr;
        m.mConfig.persistentStateDir = state.path();
        ASSERT_TRUE(m.mManifestManager.init(state.path()).success);
        // The manifests are loaded before the tokens, since loading the tokens is given the
        // manifest store's callback, through which stored tokens claim their manifests again.
        ASSERT_TRUE(m.mSharedTokenManager
                        .load(state.path(), false, false, m.mManifestManager.tokenAcquireCallback())
                        .success);
        // A single worker thread is what lets drainSerializer() take the end of its own job as
        // proof that the earlier ones are finished.
        ASSERT_TRUE(m.mSerializer.startSingleThread("serializer"));
        (void)m.registerCommand("test.tokenLogin", [&m](const apitest::Input& in,
                                                        apitest::Output& out,
                                                        const APIServer::AliveProbe&) {
            // Neither result is checked: an absent password stays the empty string, which is what
            // tokenHolderClient() relies on, and authenticateToken() has the last word on whatever
            // was read.
            std::string text, password;
            (void)in.parameters->getRequired("token", text);
            (void)in.parameters->get("password", password);
            Token t;
            // On failure the store's own message and code go into the reply, so a test that cannot
            // log on with a token shows why.
            Response r = m.mSharedTokenManager.authenticateToken(text, password, t);
            if (!r.success) {
                out.message = r.message;
                out.errorType = r.code;
                return false;
            }
            // Replaces the user of this connection, so later requests on it run with the token's
            // permissions, root path and session instead of an account's.
            APIManager::connectionData(in).user = tokenHolder(m, t);
            return true;
        });
    }
    // Also called without a connection, to collect a manifest directly as a token's holder. An API
    // token gets the same fixed session code each time, so a user built here and a client logged
    // on with the same token share one token session and can use each other's manifests. A
    // download token gets a newly made code instead.
    static User::Ptr tokenHolder(APIManager& m, const Token& t) {
        SharedTokenSessionId session{t.token, "7291846350"};
        if (t.type == SharedTokenManager::DownloadToken) {
            EXPECT_TRUE(m.mSharedTokenManager.makeSessionCode(t.token, session.session));
        }
        // The user acts for the token's owner but is confined to the token's path as its root and
        // carries the token's permission word, not the owner's.
        User::Ptr u = User::makeTokenUser(t.owner, t.ownerUserId, session,
                                          RootPath{t.path, t.sandboxed},
                                          static_cast<i64>(t.permissions));
        EXPECT_TRUE(u->authenticate(""));
        return u;
    }

    APIManager& mgr() { return server->mgr; }

    // Connects to the fixture's server and stays unauthenticated. Login state belongs to the
    // connection, so tests that need several callers at once open one client for each.
    std::unique_ptr<RawClient> client() {
        auto c = std::make_unique<RawClient>();
        EXPECT_TRUE(c->connect(server->port()));
        return c;
    }
    // The argument is the complete permission word of the login, not an addition to the default
    // one. A test can therefore log on with a bit missing or with one bit alone.
    std::unique_ptr<RawClient> loggedOn(u64 word) {
        auto c = client();
        EXPECT_TRUE(c->call(apitest::loginRequest(word)).success);
        return c;
    }
    // Sends no password, so it suits tokens created without one.
    std::unique_ptr<RawClient> tokenHolderClient(const std::string& token) {
        auto c = client();
        Reply r = c->call(request("test.tokenLogin", "{\"token\": " + jsonText(token) + "}"));
        EXPECT_TRUE(r.success) << r.text;
        return c;
    }

    // A manifest of the two source files, collected here unless it is to stay pending. A token
    // holder names them inside its token's root.
    std::string manifest(const User::Ptr& user, bool complete = true) {
        std::string id;
        QueuedRequest queued;
        const std::string from = user->isTokenUser() ? "/" : src;
        // Given the pointer, createManifest() hands the collecting job back in queued, and the
        // call below runs it on this thread. The manifest is then complete on return and no wait
        // is needed. With a null pointer nothing here runs the job, which is how a test gets a
        // pending manifest.
        Response r = mgr().mManifestManager.createManifest(user, {{from, "/d", {}, {}}}, {}, 0,
                                                           &id, 0, complete ? &queued : nullptr);
        EXPECT_TRUE(r.success) << r.message;
        if (complete) {
            // An empty message is the sign that the collection went through.
            EXPECT_EQ(queued.handler().response.message, "");
        }
        return id;
    }
    // Returns the largest u32 when there is no record, so a failed lookup cannot pass for the
    // count of 0 that many checks expect.
    u32 references(const std::string& id) {
        ManifestManager::RecordPtr record;
        EXPECT_TRUE(mgr().mManifestManager.getManifest(owner, id, record, 0, false).success);
        return record ? record->references : ~0u;
    }
    // The text in more is pasted into the JSON object after the manifest id, so it has to begin
    // with a comma, as in ", \"downloadLimit\": 3".
    std::string sharedToken(RawClient& c, const std::string& id,
                            const std::string& more = std::string()) {
        Reply r = c.call(request("send.createSharedToken",
                                 "{\"manifestId\": " + jsonText(id) + more + "}"));
        EXPECT_TRUE(r.success) << r.text;
        return r.stringAt("token");
    }
    // The token's path is the source directory itself, which is why manifest() names "/" for a
    // token's holder: seen from inside the token, that is the same directory. As in sharedToken(),
    // more must begin with a comma.
    std::string apiToken(RawClient& c, const std::string& more = std::string()) {
        Reply r = c.call(request("createAPIToken", "{\"path\": " + jsonText(src) + more + "}"));
        EXPECT_TRUE(r.success) << r.text;
        return r.stringAt("token");
    }
    // Every save queued so far has run.
    void drainSerializer() {
        // Queues a job that does nothing and waits for its result. It stands behind the saves
        // already queued, so its end means theirs. Saves queued afterwards are not covered, so
        // call this after the request whose save is to be checked.
        ASSERT_TRUE(runAndWait(mgr().mSerializer, [] { return RequestHandlerResult(); }, "drain")
                        .response.success);
    }
    // A store loaded afresh from the tokens file: what the saves wrote.
    std::unique_ptr<SharedTokenManager> savedTokens() {
        // Separate from the running server's store. The callback does nothing, so loading the file
        // a second time leaves the reference counts of the server's manifests alone. Drain the
        // serializer first, or the file may lack the latest creation or deletion.
        auto store = std::make_unique<SharedTokenManager>();
        EXPECT_TRUE(store->load(state.path(), false, false, [](const std::string&) {}).success);
        return store;
    }

    // Members are destroyed in reverse order, so with the server declared last both directories
    // outlive it.
    qvtest::TempDir state;
    qvtest::TempDir sources;
    std::string src;
    User::Ptr owner;
    std::unique_ptr<apitest::Server> server;
};

// The flag tells which of the two server options governs the method, and so which refusal to
// expect.
struct MethodRow {
    const char* method;
    bool shared;
};
// The position of a row is used as an index: the parameters and the expected cells in
// EveryCallerAgainstEveryMethod follow this order, with the creations at 0 and 5. Adding or moving
// a row means changing those tables and their count of 10 as well.
const MethodRow kMethods[] = {
    {"send.createSharedToken", true}, {"send.getSharedToken", true},
    {"send.getSharedTokens", true},   {"send.updateSharedToken", true},
    {"send.deleteSharedToken", true}, {"createAPIToken", false},
    {"getAPIToken", false},           {"getAPITokens", false},
    {"updateAPIToken", false},        {"deleteAPIToken", false},
};

// With both options set, a caller holding the method's bit gets the option's refusal (before
// any parameter is read), a caller without it the permission refusal, and nobody gets in
// unauthenticated.
TEST_F(TokenMethods, PermissionCheckComesBeforeTheOptions) {
    // A second server is needed because both options are set before run(), while the fixture's
    // server is already running with them off.
    apitest::Server off(false);
    prepare(off);
    off.mgr.mConfig.disableSharedTokens = true;
    off.mgr.mConfig.disableApiTokens = true;
    off.run();

    // The fixture's client() connects to the other server's port, so this test opens its own
    // connections. An empty login text leaves the connection unauthenticated.
    auto connect = [&](const std::string& login) {
        auto c = std::make_unique<RawClient>();
        EXPECT_TRUE(c->connect(off.port()));
        if (!login.empty()) {
            EXPECT_TRUE(c->call(request("test.login", login)).success);
        }
        return c;
    };
    auto anonymous = connect("");
    auto all = connect("{\"permissions\": " + std::to_string(u64(Permission_Default)) + "}");
    for (const MethodRow& row : kMethods) {
        SCOPED_TRACE(row.method);
        // The bit comes from the method permission table, and the word below is the default one
        // without just that bit. A refusal of that caller can then be put down to this method's
        // own permission.
        const Permission bit = findMethodPermission(row.method)->mask;
        auto lacking = connect("{\"permissions\": " +
                               std::to_string(u64(Permission_Default) & ~u64(bit)) + "}");
        // None of the three calls sends parameters. A method that read them first would answer
        // send.createSharedToken with a missing manifestId, so the expected errors also show that
        // both checks come earlier.
        Reply r = anonymous->call(request(row.method));
        EXPECT_EQ(r.errorType, "NotAuthenticated");
        r = lacking->call(request(row.method));
        EXPECT_EQ(r.errorType, "InsufficientPermissions");
        EXPECT_EQ(r.message, kPlainRefusal);
        r = all->call(request(row.method));
        EXPECT_EQ(r.errorType, "OperationFailed");
        EXPECT_EQ(r.message, row.shared ? "Server does not support shared tokens."
                                        : "Server does not support api tokens.");
    }
    // Stopped by hand for the same reason as in TearDown: this server is destroyed at the end of
    // the test, and its persist jobs use stores that go before its serializer.
    off.mgr.mSerializer.stop();
}

// Every kind of caller against every method: the expected answer per cell.
TEST_F(TokenMethods, EveryCallerAgainstEveryMethod) {
    const std::string id = manifest(owner);
    auto creator = loggedOn(Permission_Default);
    const std::string api = apiToken(*creator, ",\"permissions\": " +
                                                   std::to_string(u64(Permission_Default)));
    const std::string narrowApi = apiToken(*creator);  // the default word 2
    const std::string shared = sharedToken(*creator, id);

    // One entry per row of kMethods. Reading, updating and deleting use the unknown token, so no
    // caller's turn changes what the next one finds, and the same expected cells hold whatever the
    // order of the callers.
    const std::string params[] = {
        "{\"manifestId\": " + jsonText(id) + "}",
        "{\"token\": " + jsonText(kUnknownToken) + "}",
        "{}",
        "{\"token\": " + jsonText(kUnknownToken) + ", \"description\": \"x\"}",
        "{\"token\": " + jsonText(kUnknownToken) + "}",
        "{\"path\": " + jsonText(src) + "}",
        "{\"token\": " + jsonText(kUnknownToken) + "}",
        "{}",
        "{\"token\": " + jsonText(kUnknownToken) + ", \"timeLimitSeconds\": 5}",
        "{\"token\": " + jsonText(kUnknownToken) + "}",
    };
    struct Cell {
        const char* errorType;
        std::string message;
    };
    const std::string unknown =
        std::string("Could not access token '") + kUnknownToken + "': Token not found.";
    // The answers for a caller whose word holds the bits of all ten methods. "Token not found"
    // counts as passing here: it proves that the call got beyond the permission check and reached
    // the store.
    const std::vector<Cell> rightful = {
        {"Success", "Shared token created successfully."},
        {"SharedTokenNotFound", unknown},
        {"Success", "Shared tokens read."},
        {"SharedTokenNotFound", unknown},
        {"SharedTokenNotFound", unknown},
        {"Success", "Upload token created successfully."},
        {"SharedTokenNotFound", unknown},
        {"Success", "API tokens read."},
        {"SharedTokenNotFound", unknown},
        {"SharedTokenNotFound", unknown},
    };
    const std::vector<Cell> refusedAll(10, Cell{"InsufficientPermissions", kPlainRefusal});
    std::vector<Cell> apiHolder = rightful;
    // This holder's word is wide enough for the permission check. The refusal comes from
    // createAPIToken itself, which turns away token users, hence the different message under the
    // same error type.
    apiHolder[5] = {"InsufficientPermissions", "Operation not supported by token users."};
    // Bit 17 alone passes the check, but a download token needs all of 0x3801FE40.
    std::vector<Cell> bit17Only = refusedAll;
    bit17Only[0] = {"InsufficientPermissions",
                    "User does not have sufficient permissions to grant a download token."};

    // Rows that leave out the last member get false and use the owner's manifest for the creation.
    struct Caller {
        const char* name;
        std::unique_ptr<RawClient> client;
        std::vector<Cell> cells;
        bool ownManifest = false;  // creates from a manifest of its own token session
    };
    // The clients are connected and logged on while this table is built, before the first method
    // is called. The two API-token holders differ in their word alone: word 2 holds none of the
    // bits these methods ask for, the default word holds them all.
    Caller callers[] = {
        {"unauthenticated", client(),
         std::vector<Cell>(10, Cell{"NotAuthenticated", "You have not authenticated yet."})},
        {"default word", loggedOn(Permission_Default), rightful},
        {"wrangler-eligible", loggedOn(kEligible), rightful},
        {"superuser", loggedOn(kSuper), rightful},
        {"bit 17 only", loggedOn(Permission_SharedTokenCreate), bit17Only},
        {"shared-token holder", tokenHolderClient(shared), refusedAll},
        {"API-token holder, word 2", tokenHolderClient(narrowApi), refusedAll},
        {"API-token holder, default word", tokenHolderClient(api), apiHolder, true},
    };
    // The API-token holder makes its shared token from a manifest of its own token session.
    User::Ptr holder;
    {
        Token t;
        // The third argument picks the kind of token: 1 for an API token here, 0 for a shared
        // token in the tests below.
        ASSERT_TRUE(mgr().mSharedTokenManager.getToken(owner, api, 1, t).success);
        // Gets the same fixed session code as the connection opened by tokenHolderClient(api), so
        // the manifest collected for this user belongs to the session of the caller in the table.
        holder = tokenHolder(mgr(), t);
    }
    const std::string holderManifest = manifest(holder);

    for (Caller& caller : callers) {
        for (size_t i = 0; i < 10; ++i) {
            SCOPED_TRACE(std::string(caller.name) + " / " + kMethods[i].method);
            std::string p = params[i];
            if (i == 0 && caller.ownManifest)
                p = "{\"manifestId\": " + jsonText(holderManifest) + "}";
            Reply r = caller.client->call(request(kMethods[i].method, p));
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.errorType, caller.cells[i].errorType);
            EXPECT_EQ(r.message, caller.cells[i].message);
        }
    }
}

// The method took a reference on the manifest; every failure after that gives it back, an
// error of a parameter read later included, and only a stored token keeps it.
TEST_F(TokenMethods, CreateSharedTokenGivesTheReferenceBackOnEveryFailure) {
    const std::string complete = manifest(owner);
    // Its collecting job is never run here, so it stays unprocessed for the whole test.
    const std::string pending = manifest(owner, false);
    // Keeps the first 20 characters of a real identifier and replaces the rest, giving an id of a
    // familiar form that names no manifest.
    const std::string missing = complete.substr(0, 20) + "ffffffffffff";
    struct Row {
        const char* name;
        u64 word;
        std::string manifestId;
        std::string more;
        const char* errorType;
        std::string message;
    };
    // An empty message means that the error type alone is compared. The "store refuses" word still
    // has the bit for the method, so the call passes the permission check and takes its reference
    // before the token store turns it down for the missing Ping bit.
    const Row rows[] = {
        {"pending", Permission_Default, pending, "", "OperationFailed",
         "Manifest " + pending + " has not been successfully processed."},
        {"unknown", Permission_Default, missing, "", "ManifestNotFound",
         "Could not access manifest '" + missing + "': Manifest not found."},
        {"store refuses", u64(Permission_Default) & ~u64(Permission_Ping), complete, "",
         "InsufficientPermissions",
         "User does not have sufficient permissions to grant a download token."},
        {"limit not a number", Permission_Default, complete, ", \"downloadLimit\": \"x\"",
         "InvalidParameterFormat", ""},
        {"negative limit", Permission_Default, complete, ", \"downloadLimit\": -1",
         "InvalidParameter", ""},
        {"empty password", Permission_Default, complete, ", \"password\": \"\"",
         "InvalidParameter", "Failed to read parameters: String must not be empty."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The permission word is fixed at login, so each row needs a connection of its own.
        auto c = loggedOn(row.word);
        Reply r = c->call(request("send.createSharedToken", "{\"manifestId\": " +
                                                                jsonText(row.manifestId) +
                                                                row.more + "}"));
        EXPECT_EQ(r.errorType, row.errorType);
        if (!row.message.empty()) {
            EXPECT_EQ(r.message, row.message);
        }
        // Both counts are checked after each row, so a reference that is not given back is
        // reported under the row that caused it and not at the end.
        EXPECT_EQ(references(complete), 0u);
        EXPECT_EQ(references(pending), 0u);
    }

    // The counterpart to the failures: a stored token raises the count from 0 to 1, and deleting
    // the token brings it back to 0.
    auto c = loggedOn(Permission_Default);
    const std::string token = sharedToken(*c, complete);
    EXPECT_EQ(references(complete), 1u);
    EXPECT_TRUE(c->call(request("send.deleteSharedToken", "{\"token\": " + jsonText(token) + "}"))
                    .success);
    EXPECT_EQ(references(complete), 0u);
}

// The record's members in order, nulls for "no limit" and "no expiry", and the words: a
// download token's fixed one, an API token's 2 by default and never bit 60.
TEST_F(TokenMethods, TokenRecordsAndWords) {
    const std::string id = manifest(owner);
    auto c = loggedOn(Permission_Default);

    // Only shared tokens yet: the API-token list is empty.
    Reply plain = c->call(request("send.createSharedToken",
                                  "{\"manifestId\": " + jsonText(id) + "}"));
    ASSERT_TRUE(plain.success) << plain.text;
    Reply list = c->call(request("getAPITokens"));
    ASSERT_TRUE(list.success);
    EXPECT_TRUE(list.ret()->IsArray() && list.ret()->Empty()) << list.text;

    // This reference points into the document held by plain, as f below points into full. That is
    // why those two replies have variables of their own, while r is overwritten by one call after
    // another.
    const rapidjson::Value& p = *plain.ret();
    // The comparison of vectors covers the order of the members as well as their names. An API
    // token's record, checked further down, has "path" in place of the manifest id and the two
    // download members.
    EXPECT_EQ(keysOf(p),
              (std::vector<std::string>{"token", "owner", "ownerToken", "ownerTokenSession",
                                        "manifestId", "downloadLimit", "downloadCount",
                                        "expiryTime", "passwordRequired", "description",
                                        "userData", "creationTime", "permissions"}));
    const std::string token = p["token"].GetString();
    // Shared tokens join their three groups with dots and API tokens with dashes, so the text
    // alone shows the kind.
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Z]+\\.[A-Z]+\\.[A-Z]+"))) << token;
    EXPECT_EQ(std::string(p["owner"].GetString()), owner->getUserName());
    EXPECT_EQ(std::string(p["ownerToken"].GetString()), "");
    EXPECT_EQ(std::string(p["manifestId"].GetString()), id);
    EXPECT_TRUE(p["downloadLimit"].IsNull());
    EXPECT_EQ(p["downloadCount"].GetUint(), 0u);
    EXPECT_TRUE(p["expiryTime"].IsNull());
    EXPECT_FALSE(p["passwordRequired"].GetBool());
    EXPECT_TRUE(p["userData"].IsObject());
    EXPECT_EQ(p["permissions"].GetUint64(), SharedTokenManager::DOWNLOAD_TOKEN_PERMISSIONS);

    Reply full = c->call(request(
        "send.createSharedToken",
        "{\"manifestId\": " + jsonText(id) +
            ", \"downloadLimit\": 5, \"timeLimitSeconds\": 60, \"description\": \"for bob\"}"));
    ASSERT_TRUE(full.success) << full.text;
    const rapidjson::Value& f = *full.ret();
    EXPECT_EQ(f["downloadLimit"].GetUint(), 5u);
    // Measured against the record's own creation time, so the check is exact without a fake clock:
    // a limit of 60 seconds gives creation plus 60,000,000.
    EXPECT_EQ(f["expiryTime"].GetUint64(), f["creationTime"].GetUint64() + 60 * kSecond);
    EXPECT_EQ(std::string(f["description"].GetString()), "for bob");
    // Both tokens were made from the same manifest, and each holds one reference.
    EXPECT_EQ(references(id), 2u);

    // The text of an API token is no shared token, and the other way round.
    const std::string api = apiToken(*c);
    Reply r = c->call(request("send.getSharedToken", "{\"token\": " + jsonText(api) + "}"));
    EXPECT_EQ(r.errorType, "SharedTokenNotFound");
    EXPECT_EQ(r.message, "Could not access token '" + api + "': Token not found.");
    r = c->call(request("getAPIToken", "{\"token\": " + jsonText(token) + "}"));
    EXPECT_EQ(r.errorType, "SharedTokenNotFound");

    r = c->call(request("getAPIToken", "{\"token\": " + jsonText(api) + "}"));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.message, "API token state read.");
    EXPECT_EQ(keysOf(*r.ret()),
              (std::vector<std::string>{"token", "owner", "ownerToken", "ownerTokenSession",
                                        "path", "expiryTime", "passwordRequired",
                                        "description", "userData", "creationTime",
                                        "permissions"}));
    EXPECT_EQ(r.stringAt("path"), src);
    EXPECT_EQ(r.u64At("permissions"), 2u);
    EXPECT_TRUE(std::regex_match(api, std::regex("[A-Z]+-[A-Z]+-[A-Z]+"))) << api;

    // A wrangler-eligible creator cannot hand its eligibility on.
    auto eligible = loggedOn(kEligible);
    // Asks for bit 60 together with the word 3. The creation succeeds and the record says 3: the
    // bit is dropped without an error and the rest of the word is kept.
    r = eligible->call(request("createAPIToken",
                               "{\"path\": " + jsonText(src) + ", \"permissions\": " +
                                   std::to_string((1ull << 60) + 3) + "}"));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.u64At("permissions"), 3u);
    // The record could be right while the token's user still had the bit, so it is tested in use
    // too, and after that in the saved file.
    auto holder = tokenHolderClient(r.stringAt("token"));
    Reply check = holder->call(request(
        "test.check", "{\"mask\": " + std::to_string(u64(Permission_WranglerEligible)) + "}"));
    EXPECT_EQ(check.errorType, "InsufficientPermissions");
    drainSerializer();
    Token saved;
    ASSERT_TRUE(savedTokens()->getToken(owner, r.stringAt("token"), 1, saved).success);
    EXPECT_EQ(saved.permissions, 3u);
}

// Lists by type with a limit, updates that change only what they name, deletes that answer 19
// the second time.
TEST_F(TokenMethods, ListsUpdatesAndDeletes) {
    const std::string id = manifest(owner);
    auto c = loggedOn(Permission_Default);
    // Starting from the real time keeps the fake one plausible beside times taken before the
    // switch. The value is stored in gWall before fakeWall is installed, so the server cannot read
    // the initial 0.
    const u64 t0 = w4::wallClockMicros();
    gWall = t0;
    w4::setClockSourcesForTest(nullptr, &fakeWall);
    const std::string first = sharedToken(*c, id, ", \"timeLimitSeconds\": 60");
    // One microsecond later, so the second token's creation time differs from the first one's and
    // the sums below show which was used.
    gWall = t0 + 1;
    const std::string second = sharedToken(*c, id);
    const std::string third = sharedToken(*c, id);
    const std::string api = apiToken(*c);

    Reply r = c->call(request("send.getSharedTokens"));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.message, "Shared tokens read.");
    ASSERT_EQ(r.ret()->Size(), 3u);
    for (const auto& t : r.ret()->GetArray())
        EXPECT_TRUE(t.HasMember("manifestId"));
    r = c->call(request("send.getSharedTokens", "{\"limit\": 2}"));
    EXPECT_EQ(r.ret()->Size(), 2u);
    // A limit above the number of tokens is no error: the single API token comes back, and the
    // three shared ones are not counted or listed.
    r = c->call(request("getAPITokens", "{\"limit\": 5}"));
    ASSERT_EQ(r.ret()->Size(), 1u);
    EXPECT_EQ(std::string((*r.ret())[0]["token"].GetString()), api);

    // Only the description: the expiry stays.
    r = c->call(request("send.updateSharedToken",
                        "{\"token\": " + jsonText(first) + ", \"description\": \"new\"}"));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.message, "Shared token updated.");
    // A successful update sends a message but no record, so the result has to be read back with a
    // separate call.
    EXPECT_FALSE(r.ret());
    r = c->call(request("send.getSharedToken", "{\"token\": " + jsonText(first) + "}"));
    EXPECT_EQ(r.stringAt("description"), "new");
    EXPECT_EQ(r.u64At("expiryTime"), t0 + 60 * kSecond);

    // An hour from a creation two hours ago has passed already.
    gWall = t0 + 7200 * kSecond;
    r = c->call(request("send.updateSharedToken",
                        "{\"token\": " + jsonText(second) + ", \"timeLimitSeconds\": 3600}"));
    ASSERT_TRUE(r.success) << r.text;
    r = c->call(request("send.getSharedToken", "{\"token\": " + jsonText(second) + "}"));
    // The limit counts from the creation and not from the update: created at t0 + 1 and given 3600
    // seconds, the token ran out long before the present t0 + 7200 seconds. Its record can still
    // be read and changed by the owner; authenticating with it is what fails.
    EXPECT_EQ(r.u64At("expiryTime"), t0 + 1 + 3600 * kSecond);
    EXPECT_EQ(r.stringAt("description"), "");
    Token t;
    EXPECT_EQ(mgr().mSharedTokenManager.authenticateToken(second, "", t).code,
              static_cast<u32>(ErrorType_SharedTokenExpired));
    r = c->call(request("updateAPIToken",
                        "{\"token\": " + jsonText(api) + ", \"timeLimitSeconds\": 0}"));
    EXPECT_EQ(r.message, "API token updated.");
    // The first token exists, but as a shared token, so the API-token method answers as if there
    // were none.
    r = c->call(request("updateAPIToken",
                        "{\"token\": " + jsonText(first) + ", \"timeLimitSeconds\": 0}"));
    EXPECT_EQ(r.errorType, "SharedTokenNotFound");

    struct Deletion {
        const char* method;
        std::string token;
        const char* message;
    };
    for (const Deletion& d : {Deletion{"send.deleteSharedToken", third, "Shared token deleted."},
                              Deletion{"deleteAPIToken", api, "API token deleted."}}) {
        SCOPED_TRACE(d.method);
        r = c->call(request(d.method, "{\"token\": " + jsonText(d.token) + "}"));
        ASSERT_TRUE(r.success) << r.text;
        EXPECT_EQ(r.message, d.message);
        r = c->call(request(d.method, "{\"token\": " + jsonText(d.token) + "}"));
        EXPECT_EQ(r.errorType, "SharedTokenNotFound");
        EXPECT_EQ(r.message, "Could not access token '" + d.token + "': Token not found.");
    }
    // Three shared tokens were made from the manifest and one was deleted, which leaves 2. The
    // expired ones still hold their references, and the API token never had one.
    EXPECT_EQ(references(id), 2u);
}

// A token holder sees only the tokens of its own token session, and never the owner's name.
TEST_F(TokenMethods, TokenHoldersSeeOnlyTheirSession) {
    auto account = loggedOn(Permission_Default);
    const std::string own = sharedToken(*account, manifest(owner));
    const std::string wordDefault = ",\"permissions\": " + std::to_string(u64(Permission_Default));
    // Both API tokens have the same owner, path and word, and tokenHolder() gives both the same
    // session code. What separates their sessions in this test is the token text alone.
    const std::string api = apiToken(*account, wordDefault);
    const std::string otherApi = apiToken(*account, wordDefault);

    Token t;
    ASSERT_TRUE(mgr().mSharedTokenManager.getToken(owner, api, 1, t).success);
    // Collected as the token's holder, in the session that the connection opened on the next line
    // will have. The method can then find the manifest for that caller.
    const std::string id = manifest(tokenHolder(mgr(), t));
    auto holder = tokenHolderClient(api);
    Reply made = holder->call(request("send.createSharedToken",
                                      "{\"manifestId\": " + jsonText(id) + "}"));
    ASSERT_TRUE(made.success) << made.text;
    const std::string token = made.stringAt("token");
    // The reply to a token user leaves the owner's name empty even for the token it has just made.
    // The same record read by the account below does carry the name.
    EXPECT_EQ(made.stringAt("owner"), "");
    EXPECT_EQ(made.stringAt("ownerToken"), api);
    EXPECT_EQ(made.stringAt("ownerTokenSession"), "7291846350");

    Reply r = holder->call(request("send.getSharedTokens"));
    ASSERT_TRUE(r.success) << r.text;
    ASSERT_EQ(r.ret()->Size(), 1u);
    EXPECT_EQ(std::string((*r.ret())[0]["token"].GetString()), token);
    EXPECT_EQ(std::string((*r.ret())[0]["owner"].GetString()), "");
    r = holder->call(request("send.getSharedToken", "{\"token\": " + jsonText(own) + "}"));
    EXPECT_EQ(r.errorType, "SharedTokenNotFound");

    // The account itself sees the holder's token with its name and the holder's session.
    r = account->call(request("send.getSharedToken", "{\"token\": " + jsonText(token) + "}"));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.stringAt("owner"), owner->getUserName());
    EXPECT_EQ(r.stringAt("ownerToken"), api);

    // Another session of the same account sees none of it and cannot remove it.
    auto other = tokenHolderClient(otherApi);
    r = other->call(request("send.getSharedTokens"));
    EXPECT_EQ(r.ret()->Size(), 0u) << r.text;
    r = other->call(request("send.deleteSharedToken", "{\"token\": " + jsonText(token) + "}"));
    EXPECT_EQ(r.errorType, "SharedTokenNotFound");
    // Being of the same account does not help: one API token's holder cannot read the record of
    // another.
    r = other->call(request("getAPIToken", "{\"token\": " + jsonText(api) + "}"));
    EXPECT_EQ(r.errorType, "SharedTokenNotFound");
}

// Creations and deletions are on disk once the serializer ran their jobs; updates wait for
// the next save.
TEST_F(TokenMethods, SavesAreQueuedOnTheSerializer) {
    const std::string id = manifest(owner);
    auto c = loggedOn(Permission_Default);
    const std::string shared = sharedToken(*c, id, ", \"description\": \"old\"");
    drainSerializer();
    Token t;
    ASSERT_TRUE(savedTokens()->getToken(owner, shared, 0, t).success);
    // A shared token needs its manifest after a restart, so the manifest index on disk is checked
    // along with the tokens file: the id must be there while the token exists and gone once it has
    // been deleted.
    const std::string index = state.file("manifests/manifests.json");
    EXPECT_NE(qvtest::readFile(index).find(id), std::string::npos);

    ASSERT_TRUE(c->call(request("send.updateSharedToken",
                                "{\"token\": " + jsonText(shared) + ", \"description\": \"new\"}"))
                    .success);
    drainSerializer();
    ASSERT_TRUE(savedTokens()->getToken(owner, shared, 0, t).success);
    // The serializer has been drained since the update, so "old" means that the update queued no
    // save, not that the save was still waiting.
    EXPECT_EQ(t.description, "old");

    const std::string api = apiToken(*c);
    drainSerializer();
    // The save queued by creating an API token writes the whole store, and so carries the earlier
    // change of the shared token's description to disk as well.
    auto saved = savedTokens();
    ASSERT_TRUE(saved->getToken(owner, api, 1, t).success);
    ASSERT_TRUE(saved->getToken(owner, shared, 0, t).success);
    EXPECT_EQ(t.description, "new");

    ASSERT_TRUE(c->call(request("send.deleteSharedToken", "{\"token\": " + jsonText(shared) + "}"))
                    .success);
    ASSERT_TRUE(c->call(request("deleteAPIToken", "{\"token\": " + jsonText(api) + "}")).success);
    drainSerializer();
    saved = savedTokens();
    EXPECT_FALSE(saved->getToken(owner, shared, 0, t).success);
    EXPECT_FALSE(saved->getToken(owner, api, 1, t).success);
    EXPECT_EQ(qvtest::readFile(index).find(id), std::string::npos);
}

// The AUDIT lines of creations and deletions name a token by its identifier; no line carries a
// token's text or password.
TEST_F(TokenMethods, AuditLinesNameTokensByIdentifier) {
    const std::string id = manifest(owner);
    std::vector<std::string> records;
    std::string shared, api;
    {
        // The block limits the capture to the requests under test. The records are copied out
        // before it closes.
        qvtest::AuditLog audit;
        auto c = loggedOn(Permission_Default);
        shared = sharedToken(*c, id, ", \"downloadLimit\": 3, \"password\": \"sekrit-pw\"");
        api = apiToken(*c, ", \"password\": \"other-pw\"");
        // The same two deletions run twice. The first round succeeds and logs identifiers, the
        // second finds nothing and logs the failures.
        for (const auto& [method, token] :
             {std::pair<const char*, std::string>{"send.deleteSharedToken", shared},
              {"deleteAPIToken", api},
              {"send.deleteSharedToken", shared},
              {"deleteAPIToken", api}})
            (void)c->call(request(method, "{\"token\": " + jsonText(token) + "}"));
        records = audit.records();
    }
    // AUDIT lines name the user as "[name(sid)]". The kept lines are cut at this point, so the
    // connection's details before it do not enter the comparison.
    const std::string actor =
        "[" + owner->getUserName() + "(" + owner->getSid().toString() + ")]";
    std::vector<std::string> tokenLines;
    for (const std::string& line : records) {
        // These three checks look at all captured lines, not just the token lines selected below.
        // Both passwords end in "-pw", so one search covers them.
        EXPECT_EQ(line.find(shared), std::string::npos) << line;
        EXPECT_EQ(line.find(api), std::string::npos) << line;
        EXPECT_EQ(line.find("-pw"), std::string::npos) << line;
        // After the connection's log context.
        const size_t start = line.find(actor);
        if (line.find("Token") != std::string::npos && start != std::string::npos)
            tokenLines.push_back(line.substr(start));
    }
    ManifestManager::RecordPtr record;
    ASSERT_TRUE(mgr().mManifestManager.getManifest(owner, id, record, 0, false).success);
    // The expected file list is built from the stored manifest in its own order, since nothing
    // here fixes the order in which the two files are collected. Each file becomes ['path',size],
    // joined with a comma and a space.
    std::string files;
    for (const auto& e : record->files.lists[0])
        files += std::string(files.empty() ? "" : ", ") + "['" + e.src.string() + "'," +
                 std::to_string(e.size) + "]";
    // Without this check a manifest with no files would make an empty list on both sides, and the
    // comparison would prove little.
    EXPECT_EQ(record->files.lists[0].size(), 2u);
    const std::string sharedId = w4::tokenIdentifier(shared);
    const std::string apiId = w4::tokenIdentifier(api);
    // The exact wording is part of the check. Creating an API token logs its path and no
    // identifier. A successful deletion is logged as deleteSharedToken for both kinds, with the
    // identifier showing which token it was, while a failed one names the method called and gives
    // no identifier.
    EXPECT_EQ(tokenLines,
              (std::vector<std::string>{
                  actor + " createSharedToken (" + sharedId +
                      ", limit=3, password) size: 7 bytes; [" + files + "]",
                  actor + " createAPIToken (" + src + ", password)",
                  actor + " deleteSharedToken (" + sharedId + ")",
                  actor + " deleteSharedToken (" + apiId + ")",
                  actor + " deleteSharedToken fail",
                  actor + " deleteAPIToken fail",
              }));
}

// Bad parameters are answered on the same connection, which goes on serving.
TEST_F(TokenMethods, BadParametersKeepTheConnection) {
    auto c = loggedOn(Permission_Default);
    const std::string empty = "Failed to read parameters: String must not be empty.";
    struct Row {
        const char* method;
        const char* parameters;
        const char* errorType;
        std::string message;
    };
    // The update rows name tokens that do not exist, yet expect a parameter error: the parameters
    // are read in full before the token is looked up.
    const Row rows[] = {
        {"send.createSharedToken", "{}", "InvalidParameterFormat",
         "Failed to read parameters: Required key not found: manifestId"},
        {"send.createSharedToken", "{\"manifestId\": \"\"}", "InvalidParameter", empty},
        {"send.getSharedToken", "{\"token\": \"\"}", "InvalidParameter", empty},
        {"send.getSharedToken", "{\"token\": 5}", "InvalidParameterFormat", ""},
        {"send.deleteSharedToken", "{}", "InvalidParameterFormat",
         "Failed to read parameters: Required key not found: token"},
        {"send.updateSharedToken", "{\"token\": \"A.B.C\", \"timeLimitSeconds\": \"x\"}",
         "InvalidParameterFormat", ""},
        {"send.getSharedTokens", "{\"limit\": \"x\"}", "InvalidParameterFormat", ""},
        {"createAPIToken", "{\"path\": \"\"}", "InvalidParameter", empty},
        {"createAPIToken", "{\"password\": \"\"}", "InvalidParameter", empty},
        {"createAPIToken", "{\"permissions\": \"x\"}", "InvalidParameterFormat", ""},
        {"createAPIToken", "{\"timeLimitSeconds\": -1}", "InvalidParameter", ""},
        {"updateAPIToken", "{\"token\": \"A-B-C\", \"description\": 1}",
         "InvalidParameterFormat", ""},
    };
    // All rows share one connection, so a reply that closed it or left it out of step would make
    // the next row fail at r.ok.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.parameters);
        Reply r = c->call(request(row.method, row.parameters));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.errorType, row.errorType);
        if (!row.message.empty()) {
            EXPECT_EQ(r.message, row.message);
        } else {
            // rfind with position 0 can match at the very start alone, so this is a test for the
            // prefix. Rows with an empty message leave the rest of the text open.
            EXPECT_EQ(r.message.rfind("Failed to read parameters: ", 0), 0u) << r.message;
        }
    }
    Reply r = c->call(request("getAPITokens"));
    EXPECT_TRUE(r.success) << r.text;
}

} // namespace
} // namespace vq

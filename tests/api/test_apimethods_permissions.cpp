// Who may call what, across the server, event-log, logon, manifest and token methods: one table
// of every method against six callers (unauthenticated, the default word, wrangler-eligible,
// a shared-token holder, an API-token holder and a superuser), each cell the answer's error
// type and message. Token holders log on through authAsync with real tokens; every cell gets a
// connection of its own, so no elevation or logon of one cell reaches the next.
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "apimanagertest.h"
#include "server/events/eventlog.h"
#include "server/api/serializerwait.h"
#include "server/sender/ratebalancer.h"
#include "server/users/atrest.h"
#include "server/users/sandbox.h"
#include "support/testsupport.h"

namespace vq {
namespace {

using apitest::jsonText;
using apitest::RawClient;
using apitest::replaced;
using apitest::Reply;
using apitest::request;

// The words are kept as plain u64 since loginRequest takes them in that form and the API token's
// word is sent as a decimal number.
constexpr u64 kDefault = u64(Permission_Default);
// Being eligible does not make a caller a wrangler: the word lets the "wrangler" method succeed,
// while the superuser methods still refuse it.
constexpr u64 kEligible = kDefault | u64(Permission_WranglerEligible);
constexpr u64 kSuper = kDefault | u64(Permission_Superuser);
// Everything a shared token needs but Permission_Discovery, which download tokens carry.
constexpr u64 kApiTokenWord = kDefault & ~u64(Permission_Discovery);
// No token with this name is created, so a caller that passes the permission check gets "Token not
// found". That tells a granted call from a refused one without changing any token, and the row
// gives the same answer to one caller after another.
constexpr const char* kUnknownShared = "NOSUCH.TOKEN.ATALL";
constexpr const char* kUnknownApi = "NOSUCH-TOKEN-ATALL";
constexpr const char* kMissingManifest = "ffffffffffffffffffffffffffffffff";

// One expected answer. Both parts are compared exactly, and a success has the error type
// "Success".
struct Cell {
    const char* errorType;
    std::string message;
};
// Without an argument the answer's message has to be empty; it does not mean that the message goes
// unchecked.
Cell ok(const std::string& message = std::string()) { return {"Success", message}; }
const Cell kNotAuthed{"NotAuthenticated", "You have not authenticated yet."};
const Cell kNotSuper{"InsufficientPermissions",
                     "You must have super user permission to use this method."};
const Cell kLacking{"InsufficientPermissions",
                    "You don't have enough permission to use this method."};
const Cell kNoShared{"OperationFailed", "Server does not support shared tokens."};
const Cell kNoApi{"OperationFailed", "Server does not support api tokens."};

// Columns of the table, in this order; the superuser comes last, since its terminate stops
// the server.
enum Caller { Anonymous, DefaultWord, Eligible, SharedHolder, ApiHolder, Superuser, kCallers };
// Labels for the failure trace, indexed by Caller, so they have to stay in the order of the enum.
const char* const kCallerNames[kCallers] = {"unauthenticated",     "default word",
                                            "wrangler-eligible",   "shared-token holder",
                                            "API-token holder",    "superuser"};

// Parameters may name "$MANIFEST" (a complete manifest the caller may read: the account's,
// the shared token's, or the API-token holder's own) and "$SRC" (the source tree as the caller
// names it: a path for accounts, the token's root for the API-token holder).
struct Row {
    const char* method;
    std::string parameters;
    Cell cells[kCallers];
    bool tokensOff = false;  // answered with both token options set
};

// Every refused caller but the unauthenticated one gets `refusal`; the others `granted`.
Row adminRow(const char* method, std::string parameters, const Cell& granted) {
    return {method, std::move(parameters),
            {kNotAuthed, kNotSuper, kNotSuper, kNotSuper, kNotSuper, granted}};
}

// Runs one server with its stores, event log and serializer thread for the whole table. The test
// fills in the two tokens first; after that as() can open a fresh connection for each caller.
class PermissionTable : public ::testing::Test {
protected:
    void SetUp() override {
        // The keys and the sandbox mappings belong to the process, not to the server object, so
        // they are set up before the stores load and are put back in TearDown. Rows of the table
        // change the mappings.
        apitest::setAtRestKeys(11, 90, 5);
        SandboxMappings::resetForTest();
        resetThreadImpersonationName();  // manifests are collected on this thread
        ASSERT_TRUE(log.start());
        EventLog::sEventLog = &log;

        src = boost::filesystem::canonical(sources.path()).string();
        qvtest::writeFile(src + "/a", "aaa");
        qvtest::writeFile(src + "/b", "bbbb");

        server = std::make_unique<apitest::Server>(false);
        APIManager& m = server->mgr;
        m.mConfig.persistentStateDir = state.path();
        // The manifest manager comes first because loading the shared tokens takes a callback from
        // it, through which tokens get hold of their manifests.
        ASSERT_TRUE(m.mManifestManager.init(state.path()).success);
        ASSERT_TRUE(m.mSharedTokenManager
                        .load(state.path(), false, false, m.mManifestManager.tokenAcquireCallback())
                        .success);
        ASSERT_TRUE(m.mSerializer.startSingleThread("serializer"));
        {
            // The balancer is given plain pointers to receivers that mReceivers goes on owning.
            // The lock covers both the walk over that list and the building of the balancer, so
            // the list cannot change in between.
            w4::MutexLock lock(m.mReceiversMutex);
            std::vector<Receiver*> receivers;
            for (auto& r : m.mReceivers)
                receivers.push_back(r.get());
            m.mRateBalancer = std::make_shared<RateBalancer>(
                receivers, &m.mDestinationManager.mutex(), &m.mReceiversMutex);
        }
        // Last, so that the first connection finds the stores, the serializer and the balancer in
        // place.
        server->run();
    }
    void TearDown() override {
        // The persist jobs use the stores, which die before the serializer does.
        server->mgr.mSerializer.stop();
        // The server goes before the event-log pointer is cleared and the log is stopped, so
        // whatever it logs while shutting down still finds a running log.
        server.reset();
        EventLog::sEventLog = nullptr;
        (void)log.stop();
        SandboxMappings::resetForTest();
        wipeAtRestKeys();
    }

    APIManager& mgr() { return server->mgr; }

    // A complete manifest of the source tree, made for `user`.
    std::string manifest(const User::Ptr& user) {
        std::string id;
        QueuedRequest queued;
        // A token user names paths from its token's root. The API token is made for `src`, so "/"
        // is the same directory that an account names by its full path.
        const std::string from = user->isTokenUser() ? "/" : src;
        Response r =
            mgr().mManifestManager.createManifest(user, {{from, "/d", {}, {}}}, {}, 0, &id, 0,
                                                  &queued);
        EXPECT_TRUE(r.success) << r.message;
        // Calling the handler runs the queued collection on this thread, so the manifest is
        // complete when its id is returned and no row has to wait for it. An empty message is the
        // sign of success.
        EXPECT_EQ(queued.handler().response.message, "");
        return id;
    }

    std::unique_ptr<RawClient> connected() {
        auto c = std::make_unique<RawClient>();
        EXPECT_TRUE(c->connect(server->port()));
        return c;
    }
    // Logs on with exactly the given word, so what the caller may do follows from that word and
    // not from the account running the test.
    std::unique_ptr<RawClient> withWord(u64 word) {
        auto c = connected();
        EXPECT_TRUE(c->call(apitest::loginRequest(word)).success);
        return c;
    }
    // authAsync with the token, then its result.
    std::unique_ptr<RawClient> withToken(const std::string& token) {
        auto c = connected();
        // The first answer just hands out a request id; the outcome of the logon comes with
        // getRequestResult. The connection counts as logged on once that second call has
        // succeeded.
        Reply r = c->call(request("authAsync", "{\"token\": " + jsonText(token) + "}"));
        EXPECT_TRUE(r.success) << r.text;
        r = c->call(request("getRequestResult",
                            "{\"requestId\": " + std::to_string(r.u64At("requestId")) + "}"));
        EXPECT_TRUE(r.success) << r.text;
        return c;
    }
    // The two token callers read members that the test fills, so they can be asked for only after
    // the tokens have been created. The default branch is the superuser.
    std::unique_ptr<RawClient> as(Caller who) {
        switch (who) {
        case Anonymous: return connected();
        case DefaultWord: return withWord(kDefault);
        case Eligible: return withWord(kEligible);
        case SharedHolder: return withToken(sharedToken);
        case ApiHolder: return withToken(apiToken);
        default: return withWord(kSuper);
        }
    }

    qvtest::TempDir state;
    qvtest::TempDir sources;
    std::string src;
    EventLog log;
    std::unique_ptr<apitest::Server> server;
    std::string sharedToken;
    std::string apiToken;
};

TEST_F(PermissionTable, EveryCallerAgainstEveryMethod) {
    // The account's manifest and tokens, made through the methods by the default word.
    const std::string accountManifest = manifest(apitest::userWithWord(Permission_Default));
    {
        // The block closes this connection once both tokens exist; the table does not use it.
        auto maker = withWord(kDefault);
        Reply r = maker->call(request("send.createSharedToken",
                                      "{\"manifestId\": " + jsonText(accountManifest) + "}"));
        ASSERT_TRUE(r.success) << r.text;
        sharedToken = r.stringAt("token");
        // The token's word leaves out Permission_Discovery. That is why the API-token holder is
        // refused a download token further down, although it holds the bit for the method itself.
        r = maker->call(request("createAPIToken", "{\"path\": " + jsonText(src) +
                                                      ", \"permissions\": " +
                                                      std::to_string(kApiTokenWord) + "}"));
        ASSERT_TRUE(r.success) << r.text;
        apiToken = r.stringAt("token");
    }
    // The API-token holder reads only manifests of its own token session.
    std::string holderManifest;
    {
        SharedTokenManager::Token t;
        ASSERT_TRUE(mgr()
                        .mSharedTokenManager
                        .getToken(apitest::userWithWord(Permission_Default), apiToken, 1, t)
                        .success);
        // manifest() needs a User, not a connection, so the holder is built from the stored
        // token's own fields: its owner, root and permissions.
        User::Ptr holder =
            User::makeTokenUser(t.owner, t.ownerUserId, {t.token, "7291846350"},
                                RootPath{t.path, t.sandboxed}, static_cast<i64>(t.permissions));
        ASSERT_TRUE(holder->authenticate(""));
        holderManifest = manifest(holder);
    }

    const std::string unknownShared =
        std::string("Could not access token '") + kUnknownShared + "': Token not found.";
    const std::string unknownApi =
        std::string("Could not access token '") + kUnknownApi + "': Token not found.";
    const Cell noShared{"SharedTokenNotFound", unknownShared};
    const Cell noApi{"SharedTokenNotFound", unknownApi};
    const Cell noManifest{"ManifestNotFound", std::string("Could not access manifest '") +
                                                  kMissingManifest + "': Manifest not found."};
    const Cell notSuperuser{"InsufficientPermissions", "Superuser privileges denied."};
    const Cell notWrangler{"InsufficientPermissions", "Wranger privileges denied."};
    const Cell noDownloadGrant{
        "InsufficientPermissions",
        "User does not have sufficient permissions to grant a download token."};
    const Cell notForTokens{"InsufficientPermissions", "Operation not supported by token users."};
    // The base of most rows: the same answer for the five callers that have logged on and
    // NotAuthenticated for the first. The helpers below copy it and change single cells.
    auto all = [](const Cell& c) { return Row{"", "", {kNotAuthed, c, c, c, c, c}}; };
    auto row = [&](const char* method, std::string parameters, const Cell& cell) {
        Row r = all(cell);
        r.method = method;
        r.parameters = std::move(parameters);
        return r;
    };
    // No permission check: the unauthenticated caller is answered like everyone else.
    auto openRow = [&](const char* method, std::string parameters, const Cell& cell) {
        Row r = row(method, std::move(parameters), cell);
        r.cells[Anonymous] = cell;
        return r;
    };
    // A bit the shared-token holder's fixed word lacks (the manifest changes, every token bit).
    auto notForShared = [&](const char* method, std::string parameters, const Cell& cell) {
        Row r = row(method, std::move(parameters), cell);
        r.cells[SharedHolder] = kLacking;
        return r;
    };
    // The same call with both token options set: the permission check comes first.
    auto tokensOff = [&](const char* method, std::string parameters, bool shared) {
        // Built on notForShared, so the shared-token holder still expects the permission refusal
        // while the others are told that tokens are not supported. If the option were checked
        // first, that holder would get the second message too.
        Row r = notForShared(method, std::move(parameters), shared ? kNoShared : kNoApi);
        r.tokensOff = true;
        return r;
    };
    // Takes the row by value and changes one cell, so it can be wrapped round another helper:
    // send.createSharedToken is refused to the shared holder by one and to the API-token holder by
    // the other.
    auto except = [](Row r, Caller who, const Cell& cell) {
        r.cells[who] = cell;
        return r;
    };
    const std::string manifestParam = "{\"manifestId\": \"$MANIFEST\"}";
    const std::string unknownSharedParam = "{\"token\": " + jsonText(kUnknownShared) + "}";
    const std::string unknownApiParam = "{\"token\": " + jsonText(kUnknownApi) + "}";

    // Order counts in places: the mapping for "bob" is set before it is deleted, and terminate
    // stands last. Deletions and updates name ids and tokens that do not exist, so no row uses up
    // what a later one needs. authAsync succeeds for an unknown account because its answer just
    // confirms the request.
    std::vector<Row> rows = {
        openRow("getServerInfo", "{}", ok("Server info read.")),
        openRow("getThirdPartyLicenses", "{}", ok()),
        row("echo", "{\"text\": \"x\"}", ok("Echo.")),
        adminRow("sleep", "{\"milliseconds\": 1}", ok()),
        adminRow("setExternalAddress", "{\"externalAddress\": \"198.51.100.7\"}", ok()),
        adminRow("getSandboxMappings", "{}", ok("Sandbox mappings enumerated.")),
        adminRow("setSandboxMapping", "{\"userName\": \"bob\", \"sandboxRoots\": false}",
                 ok("Sandbox mapping updated.")),
        adminRow("deleteSandboxMapping", "{\"userName\": \"bob\"}", ok("Sandbox mapping deleted.")),
        adminRow("updateBandwidthLimits", "{\"outgoingRateLimit\": 1000}",
                 ok("Bandwidth limits updated.")),
        adminRow("updateGarbageCollectSettings", "{\"intervalSeconds\": 600}",
                 ok("Garbage collect settings updated.")),
        adminRow("garbageCollect", "{}", ok("Garbage collection performed.")),
        row("getEventLog", "{\"limit\": 10}", ok("Event log read.")),
        openRow("authAsync", "{\"userName\": \"qvt_nobody\", \"password\": \"x\"}",
            ok("Auth requested.")),
        {"superuser", "{}", {kNotAuthed, ok(), ok(), notSuperuser, notSuperuser, ok()}},
        {"wrangler", "{}", {kNotAuthed, notWrangler, ok(), notWrangler, notWrangler, ok()}},
        adminRow("addWranglerAsync", "{\"name\": \"qvt_nobody\"}",
                 ok("Adding wrangler requested.")),
        adminRow("deleteWrangler", "{\"id\": \"\"}", {"OperationFailed", "Invalid user id"}),
        adminRow("getWranglers", "{}", ok("Wranglers enumerated.")),
        notForShared("send.createManifest", "{\"fileMappings\": {\"$SRC\": \"/m\"}}",
            ok("Manifest requested.")),
        row("send.waitForManifest", manifestParam, ok()),
        row("send.getManifest", manifestParam, ok("Manifest state read.")),
        row("send.getManifests", "{\"limit\": 1}", ok("Manifests read.")),
        row("send.getManifestFiles", "{\"manifestId\": \"$MANIFEST\", \"limit\": 1}",
            ok("Manifest files read.")),
        notForShared("send.deleteManifest",
                     "{\"manifestId\": \"" + std::string(kMissingManifest) + "\"}", noManifest),
        // The API-token holder's word holds the shared-token bit but not all of a download
        // token's word.
        except(notForShared("send.createSharedToken", manifestParam,
                            ok("Shared token created successfully.")),
               ApiHolder, noDownloadGrant),
        notForShared("send.getSharedToken", unknownSharedParam, noShared),
        notForShared("send.getSharedTokens", "{}", ok("Shared tokens read.")),
        notForShared("send.updateSharedToken",
                     "{\"token\": " + jsonText(kUnknownShared) + ", \"description\": \"x\"}",
                     noShared),
        notForShared("send.deleteSharedToken", unknownSharedParam, noShared),
        except(notForShared("createAPIToken", "{\"path\": \"$SRC\"}",
                            ok("Upload token created successfully.")),
               ApiHolder, notForTokens),
        notForShared("getAPIToken", unknownApiParam, noApi),
        notForShared("getAPITokens", "{}", ok("API tokens read.")),
        notForShared("updateAPIToken",
                     "{\"token\": " + jsonText(kUnknownApi) + ", \"timeLimitSeconds\": 5}", noApi),
        notForShared("deleteAPIToken", unknownApiParam, noApi),
        tokensOff("send.createSharedToken", manifestParam, true),
        tokensOff("send.getSharedToken", unknownSharedParam, true),
        tokensOff("send.getSharedTokens", "{}", true),
        tokensOff("send.updateSharedToken", unknownSharedParam, true),
        tokensOff("send.deleteSharedToken", unknownSharedParam, true),
        tokensOff("createAPIToken", "{\"path\": \"$SRC\"}", false),
        tokensOff("getAPIToken", unknownApiParam, false),
        tokensOff("getAPITokens", "{}", false),
        tokensOff("updateAPIToken", unknownApiParam, false),
        tokensOff("deleteAPIToken", unknownApiParam, false),
        adminRow("terminate", "{}", ok("Server scheduled to terminate")),
    };

    // Callers run inside rows, so within the terminate row the five refused callers come before
    // the superuser who stops the server.
    for (const Row& r : rows) {
        for (int who = 0; who < kCallers; ++who) {
            // All the cells share the same few checks, so this text is what names the method and
            // the caller when one fails.
            SCOPED_TRACE(std::string(r.method) + (r.tokensOff ? " (tokens off)" : "") + " / " +
                         kCallerNames[who]);
            // The caller logs on before the token options are switched, so they act on the tested
            // request alone and not on a token holder's logon.
            std::unique_ptr<RawClient> c = as(static_cast<Caller>(who));
            // The API-token holder may not read the account's manifest, so it gets its own; the
            // other callers get the account's, which is also the one the shared token was made
            // for.
            std::string p = replaced(r.parameters, "$MANIFEST",
                                     who == ApiHolder ? holderManifest : accountManifest);
            p = replaced(p, "$SRC", who == ApiHolder ? "/" : src);
            mgr().mConfig.disableSharedTokens = r.tokensOff;
            mgr().mConfig.disableApiTokens = r.tokensOff;
            Reply reply = c->call(request(r.method, p));
            // Reset before any check, since an ASSERT below can leave the loop and the next cell
            // may have to log on with a token.
            mgr().mConfig.disableSharedTokens = false;
            mgr().mConfig.disableApiTokens = false;
            ASSERT_TRUE(reply.ok) << "no answer";
            // Some answers are long, so a failure shows no more than their first 400 characters.
            EXPECT_EQ(reply.errorType, r.cells[who].errorType) << reply.text.substr(0, 400);
            EXPECT_EQ(reply.message, r.cells[who].message);
        }
    }
    // Shows that the superuser's terminate in the last row took effect and was not just answered.
    EXPECT_TRUE(mgr().isStopping());
}

} // namespace
} // namespace vq

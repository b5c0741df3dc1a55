// The sync-folder methods through a real API manager on 127.0.0.1: one table walking the
// registry through its refusals, the permission bit of each method, parameter errors answered
// before any lookup, the caller's identity as the registry's key (an account and a token user
// of one folder apart, the token user's folders gone with its token), and the saves.
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "apimanagertest.h"
#include "server/api/serializerwait.h"
#include "server/users/atrest.h"
#include "support/testsupport.h"

namespace vq {
namespace {

using apitest::jsonText;
using apitest::RawClient;
using apitest::Reply;
using apitest::request;
using Token = SharedTokenManager::Token;

// The four method bits together. They are added to the default word in kUser, and they are also
// sent as the permission number of the API token in TokenUserHasItsOwnEntriesUntilItsTokenGoes.
// resetSyncFolder is not covered by them: it asks for the superuser bit, which is in kSuper.
constexpr u64 kSyncBits = u64(Permission_SyncFolderRegister) | u64(Permission_SyncFolderValidate) |
                          u64(Permission_SyncFolderUpdate) |
                          u64(Permission_SyncFolderUnregister);
// An ordinary account that may call the four pairing methods but not the reset.
// PermissionOfEachMethod clears one bit at a time from this word, so a bit missing here would make
// its "lacking" case prove nothing.
constexpr u64 kUser = u64(Permission_Default) | kSyncBits;
constexpr u64 kSuper = kUser | u64(Permission_Superuser);

// Gives each test its own server, state directory and folder tree, so registry contents never
// carry over between tests. SetUp points the managers at the state directory before the server
// runs; TearDown stops the save thread before it destroys the server.
class SyncFolderMethods : public ::testing::Test {
protected:
    void SetUp() override {
        // The keys are in place before a manager touches the state directory, and TearDown wipes
        // them only after the server is gone, so they cover the server's whole life.
        apitest::setAtRestKeys(11, 90, 5);

        // The tests look entries up with these strings, as in mine.at(a), so they must already
        // have the form the registry stores. canonical() removes symbolic links from the temporary
        // path, which would otherwise make the resolved key differ from the string sent.
        const std::string root = boost::filesystem::canonical(folders.path()).string();
        for (const char* name : {"a", "b", "c", "d"}) {
            boost::filesystem::create_directory(root + "/" + name);
            dir.push_back(root + "/" + name);
        }
        // Named under the same root but never created, so a refusal for it comes from the folder's
        // absence and not from a malformed path.
        missing = root + "/gone";

        server = std::make_unique<apitest::Server>(false);
        APIManager& m = server->mgr;
        m.mConfig.persistentStateDir = state.path();
        m.mSyncFolderManager.initialize(state.path());
        // A failed ASSERT here ends SetUp and skips the test body, but TearDown still runs. That
        // works because the server was created first, so mgr() has something to refer to.
        ASSERT_TRUE(m.mSharedTokenManager
                        .load(state.path(), false, false, [](const std::string&) {})
                        .success);
        // One worker for the saves. drainSerializer depends on jobs running in the order they were
        // queued: its own empty job then finishes after the saves ahead of it.
        ASSERT_TRUE(m.mSerializer.startSingleThread("serializer"));
        // "test.tokenLogin" {"token"}: the connection's user becomes the API token's holder.
        (void)m.registerCommand("test.tokenLogin", [&m](const apitest::Input& in,
                                                        apitest::Output& out,
                                                        const APIServer::AliveProbe&) {
            std::string text;
            (void)in.parameters->getRequired("token", text);
            Token t;
            Response r = m.mSharedTokenManager.authenticateToken(text, "", t);
            if (!r.success) {
                // A refused token is reported to the client with the token manager's own message
                // and code, and the connection keeps the user it had.
                out.message = r.message;
                out.errorType = r.code;
                return false;
            }
            // The user is built from the token record alone: its owner, its root path and its
            // permission word. With the token's path as root, the holder's "/" means that folder,
            // and the token text becomes the key of the holder's registry entries, as
            // all.at(token) shows further down.
            User::Ptr u = User::makeTokenUser(t.owner, t.ownerUserId, {t.token, "4417"},
                                              RootPath{t.path, t.sandboxed},
                                              static_cast<i64>(t.permissions));
            EXPECT_TRUE(u->authenticate(""));
            // The user is stored with the connection, so later requests from the same client run
            // as the token's holder. Another client is not affected and has to log in by itself.
            APIManager::connectionData(in).user = u;
            return true;
        });
        // Started last, after the managers have loaded and the extra command is registered, so no
        // request can arrive at a half-prepared server.
        server->run();
    }
    void TearDown() override {
        // The save jobs use the registry, which dies before the serializer does.
        mgr().mSerializer.stop();
        server.reset();
        wipeAtRestKeys();
    }

    // Usable from the creation of the server in SetUp until TearDown resets it; outside that span
    // the pointer is null.
    APIManager& mgr() { return server->mgr; }

    // Opens a new connection with nobody logged on. EXPECT is used because GoogleTest's ASSERT
    // macros need a function returning void; a failed connect is therefore recorded and the client
    // still returned.
    std::unique_ptr<RawClient> client() {
        auto c = std::make_unique<RawClient>();
        EXPECT_TRUE(c->connect(server->port()));
        return c;
    }
    // Logs on over a connection of its own with the given permission word. Several callers with
    // different permissions can thus be active side by side, as PermissionOfEachMethod needs.
    std::unique_ptr<RawClient> loggedOn(u64 word) {
        auto c = client();
        EXPECT_TRUE(c->call(apitest::loginRequest(word)).success);
        return c;
    }
    // Every save queued so far has run.
    void drainSerializer() {
        // Queues a job that does nothing and waits for its result. A failed ASSERT leaves only
        // this helper, so the calling test goes on and its next checks may fail as a consequence.
        ASSERT_TRUE(runAndWait(mgr().mSerializer, [] { return RequestHandlerResult(); }, "drain")
                        .response.success);
    }
    // What the saves wrote, read by a registry of its own.
    SyncFolderManager::Folders saved() {
        // A second registry reads the state directory, so the result shows what reached the disk
        // and not what the server holds in memory. Call drainSerializer first, or a save still
        // waiting in the queue is missed.
        SyncFolderManager fresh;
        fresh.initialize(state.path());
        return fresh.folders();
    }
    // The registry key of the logged-on account. The permission word does not enter into it: the
    // tests log on with kUser or kSuper and still find their entries under this id.
    static std::string callerId() {
        return apitest::userWithWord(Permission_Default)->getSid().toString();
    }

    // Both temporary directories are declared before the server. Members are destroyed in reverse
    // order, so the directories outlast a server that still holds paths into them.
    qvtest::TempDir state;
    qvtest::TempDir folders;
    std::vector<std::string> dir;  // four existing folders
    std::string missing;
    std::unique_ptr<apitest::Server> server;
};

// The parameters of one pairing of `local` with remote folder `remote` on server "srv-1".
std::string pairing(const std::string& local, const std::string& remote,
                    const std::string& more = std::string()) {
    // The server id and remote user id are fixed, so pairings of one local folder differ only by
    // remotePath. `more` is pasted in before the closing brace and must start with a comma: ",
    // \"pull\": false" ends the object with "remotePath": "/r/b2", "pull": false}.
    return "{\"localPath\": " + jsonText(local) +
           ", \"remoteUid\": \"srv-1\", \"remoteUserId\": \"S-1-5-21-9\", \"remotePath\": " +
           jsonText(remote) + more + "}";
}
// A registration's further keys, with the remote user named.
std::string registration(const std::string& remoteUser, const std::string& more = "",
                         const std::string& expiry = "0") {
    // Starts with a comma to fit the tail of pairing(). The expiry is inserted as raw JSON,
    // unquoted, which lets a caller send a number the reader must refuse, such as -1, as well as a
    // good one such as 77.
    return ", \"remoteUser\": " + jsonText(remoteUser) +
           ", \"description\": \"nightly\", \"expiryTime\": " + expiry + more;
}

// The registry walked through every refusal on one connection, in order: each row's answer
// depends on the rows before it.
TEST_F(SyncFolderMethods, EdgeCasesInOrder) {
    const std::string& a = dir[0];  // becomes a sync folder
    const std::string& b = dir[1];  // becomes a watch folder
    const std::string& c = dir[2];
    const std::string& d = dir[3];
    // The registry's reason follows these prefixes. For a pair that is simply not found,
    // validation gives no reason, and `val` alone, trailing space included, is then the whole
    // message.
    const std::string pfx = "Unable to register this sync folder: ";
    const std::string upd = "Unable to update sync folder: ";
    const std::string unr = "Unable to unregister sync folder: ";
    const std::string val = "Failed to validate sync folder: ";
    // The message decides the whole expectation: an empty one means success with errorType
    // "Success", any other means failure with "OperationFailed". A refusal without text could not
    // be expressed here.
    struct Row {
        const char* method;
        std::string parameters;
        std::string message;  // empty: success
    };
    // The optional keys choose the stored direction: neither key gives 0, "pull": false gives 1,
    // and "sync": true gives 2 even beside "pull": false. So /r/b1 starts at 0 and needs
    // "newDirection": 1 to reach 1, while /r/b2 is registered at 1. A row added or moved changes
    // what later rows meet, and also the final state checked after the loop.
    const Row rows[] = {
        // A sync folder refuses any second pairing.
        {"registerSyncFolder",
         pairing(a, "/r/a", registration("ann", ", \"sync\": true, \"pull\": false")), ""},
        {"registerSyncFolder", pairing(a, "/r/a", registration("ann")),
         pfx + "Cannot add remote watch folder to an existing sync folder."},
        {"registerSyncFolder", pairing(a, "/r/x", registration("ann", ", \"sync\": true")),
         pfx + "Cannot add remote sync folder to an existing sync folder."},
        // A watch folder takes further remote folders, each once.
        {"registerSyncFolder", pairing(b, "/r/b1", registration("bob")), ""},
        {"registerSyncFolder", pairing(b, "/r/b2", registration("cyd", ", \"pull\": false")), ""},
        {"registerSyncFolder", pairing(b, "/r/b1", registration("dan")),
         pfx + "Remote folder has already connected to this watch folder on user: bob"},
        {"registerSyncFolder", pairing(b, "/r/b3", registration("bob", ", \"sync\": true")),
         pfx + "Cannot add remote sync folder to an existing watch folder."},
        // An empty description is a description.
        {"registerSyncFolder",
         pairing(c, "/r/c", ", \"remoteUser\": \"\", \"description\": \"\", \"expiryTime\": 5"),
         ""},
        // A folder nobody paired is free, and not paired.
        {"validateSyncFolder", pairing(d, "/r/d", ", \"checkUserWatch\": true"), ""},
        {"validateSyncFolder", pairing(d, "/r/d"), val},
        {"registerSyncFolder", pairing(d, "/r/d", registration("eve")), ""},
        {"validateSyncFolder", pairing(d, "/r/d"), ""},
        {"validateSyncFolder", pairing(d, "/r/d", ", \"checkUserWatch\": true"),
         "Remote user has already watched this folder."},
        // Without checkUserWatch the direction must match too; with it, it does not count.
        {"validateSyncFolder", pairing(b, "/r/b2", ", \"pull\": false"), ""},
        {"validateSyncFolder", pairing(b, "/r/b2"), val},
        {"validateSyncFolder", pairing(b, "/r/b2", ", \"checkUserWatch\": true"),
         "Remote user has already watched this folder."},
        {"validateSyncFolder", pairing(a, "/r/a", ", \"sync\": true"), ""},
        {"validateSyncFolder", pairing(a, "/r/a"),
         val + "Cannot validate remote watch folder from an existing sync folder."},
        {"validateSyncFolder", pairing(a, "/r/a", ", \"checkUserWatch\": true"),
         val + "Cannot validate remote watch folder from an existing sync folder."},
        {"validateSyncFolder", pairing(b, "/r/b1", ", \"sync\": true"),
         val + "Cannot validate remote sync folder from an existing watch folder."},
        // Updates name the direction the pair has now; a sync folder stays two-way.
        {"updateSyncFolder", pairing(b, "/r/b1", ", \"pull\": false, \"newDirection\": 1"),
         upd + "Cannot find the matching sync folder to update."},
        {"updateSyncFolder", pairing(b, "/r/b1", ", \"newDirection\": 1"), ""},
        {"validateSyncFolder", pairing(b, "/r/b1", ", \"pull\": false"), ""},
        {"updateSyncFolder", pairing(a, "/r/a", ", \"sync\": true, \"newDirection\": 0"), ""},
        {"validateSyncFolder", pairing(a, "/r/a", ", \"sync\": true"), ""},
        {"updateSyncFolder", pairing(a, "/r/other", ", \"sync\": true"),
         upd + "Cannot find the matching sync folder to update."},
        // Removal must name the kind the folder has; nothing to remove is no failure.
        {"unregisterSyncFolder", pairing(a, "/r/a"),
         unr + "Cannot remove remote watch folder from an existing sync folder."},
        {"unregisterSyncFolder", pairing(b, "/r/b1", ", \"sync\": true"),
         unr + "Cannot remove remote sync folder from an existing watch folder."},
        {"unregisterSyncFolder", pairing(b, "/r/never"), ""},
        {"unregisterSyncFolder", pairing(missing, "/r/a"), ""},
        {"unregisterSyncFolder", pairing(c, "/r/c"), ""},
        {"validateSyncFolder", pairing(c, "/r/c"), val},
        // The local folder must exist where it is registered, updated or validated; the
        // resolver's own words stay inside.
        {"registerSyncFolder", pairing(missing, "/r/m", registration("fay")),
         "Local folder path is invalid."},
        {"updateSyncFolder", pairing(missing, "/r/m"), "Local folder path is invalid."},
        {"validateSyncFolder", pairing(missing, "/r/m", ", \"checkUserWatch\": true"),
         "Local folder path is invalid."},
        {"unregisterSyncFolder", pairing("relative/x", "/r/m"), "Local folder path is invalid."},
    };
    // One account makes all the calls, so the whole table works on a single registry key.
    auto conn = loggedOn(kUser);
    for (const Row& row : rows) {
        // The assertions are shared by all rows; the trace adds the method and parameters to a
        // failure so the row can be found.
        SCOPED_TRACE(std::string(row.method) + " " + row.parameters);
        Reply r = conn->call(request(row.method, row.parameters));
        // Stops the walk when there is no proper reply, since the following rows would build on a
        // step that may not have happened. A wrong answer is only recorded, and the walk
        // continues.
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.success, row.message.empty()) << r.text;
        EXPECT_EQ(r.message, row.message);
        // Refusals from the registry and from the folder check share this one type. Reader
        // failures carry others, which BadParametersBeforeAnyLookup checks.
        EXPECT_EQ(r.errorType, row.message.empty() ? "Success" : "OperationFailed");
        // These methods return no value, on success or on failure.
        EXPECT_EQ(r.ret(), nullptr);
    }

    // What the table left: the caller's name and id, and the fields of each pair.
    const auto all = mgr().mSyncFolderManager.folders();
    // A single outer key, because one account made all the registrations.
    ASSERT_EQ(all.size(), 1u);
    const auto& mine = all.begin()->second;
    EXPECT_EQ(all.begin()->first, callerId());
    // Folder c is absent because its only pair was unregistered, which removed the folder's entry
    // too. The missing folder never got in.
    ASSERT_EQ(mine.size(), 3u);  // a, b, d
    const SyncFolderEntry& sync = mine.at(a);
    EXPECT_EQ(sync.type, SyncFolderEntry::Type_Sync);
    // Still 2 after two attempts to say otherwise: the registration carried "pull": false, and a
    // later update asked for newDirection 0 and was answered with success.
    EXPECT_EQ(sync.syncFolder.direction, 2);
    EXPECT_EQ(sync.username, apitest::userWithWord(Permission_Default)->getUserName());
    const SyncFolderEntry& watch = mine.at(b);
    // /r/b1 and /r/b2. The repeated /r/b1 and the sync pairing /r/b3 were refused and left no
    // trace.
    ASSERT_EQ(watch.watchFolders.size(), 2u);
    for (const auto& [key, pair] : watch.watchFolders) {
        // The two pairs get here by different ways: /r/b1 was registered at 0 and updated to 1,
        // /r/b2 was registered with "pull": false.
        EXPECT_EQ(pair.direction, 1) << pair.path;
        // Still "bob" and not "dan": the refused second registration of /r/b1 did not overwrite
        // the first one's user.
        EXPECT_EQ(pair.username, pair.path == "/r/b1" ? "bob" : "cyd");
        EXPECT_EQ(pair.description, "nightly");
    }
    // The path lookup has to follow the registry: d keeps its pair, while c lost its last one and
    // must no longer count as a sync folder.
    EXPECT_TRUE(isSyncFolderPath(d));
    EXPECT_FALSE(isSyncFolderPath(c));
}

// The local side comes from the caller whatever the client sends; an update sets only what
// it names.
TEST_F(SyncFolderMethods, CallerIsTheLocalSideAndUpdatesSetWhatTheyName) {
    auto conn = loggedOn(kUser);
    // Sends a foreign localUserId and localUser along with valid parameters. The call must succeed
    // and store the pair under the logged-on account, so the extra keys have no effect.
    Reply r = conn->call(request(
        "registerSyncFolder",
        pairing(dir[0], "/r/a",
                registration("ann",
                             ", \"localUserId\": \"S-1-5-21-1-2-3-500\", "
                             "\"localUser\": \"mallory\"",
                             "77"))));
    ASSERT_TRUE(r.success) << r.text;
    // Names only the description. The pair is still found because the request's default direction,
    // 0, matches the stored one.
    r = conn->call(request("updateSyncFolder",
                           pairing(dir[0], "/r/a", ", \"newDescription\": \"weekly\"")));
    ASSERT_TRUE(r.success) << r.text;

    const auto all = mgr().mSyncFolderManager.folders();
    ASSERT_EQ(all.size(), 1u);
    // Checked before the at() calls below, which would throw on a missing key instead of reporting
    // a plain failure.
    ASSERT_EQ(all.count(callerId()), 1u);
    const SyncFolderEntry& entry = all.at(callerId()).at(dir[0]);
    EXPECT_EQ(entry.username, apitest::userWithWord(Permission_Default)->getUserName());
    ASSERT_EQ(entry.watchFolders.size(), 1u);
    const SyncFolderPair& pair = entry.watchFolders.begin()->second;
    EXPECT_EQ(pair.description, "weekly");
    // 77 from the registration: the update did not name an expiry, and the old value must survive
    // instead of falling back to 0.
    EXPECT_EQ(pair.expiryTime, 77u);
    EXPECT_EQ(pair.direction, 0);
    EXPECT_EQ(pair.username, "ann");

    // The reverse case: expiry and direction are named, the description is not. The pair is found
    // at direction 0 and moves to 1, so a further update would have to send "pull": false to match
    // it.
    r = conn->call(request("updateSyncFolder",
                           pairing(dir[0], "/r/a", ", \"newExpiryTime\": 9, \"newDirection\": 1")));
    ASSERT_TRUE(r.success) << r.text;
    // Taken as a copy, because a reference could dangle once the temporaries of this chain of
    // calls are gone. The folder's only pair is the first one.
    const SyncFolderPair after =
        mgr().mSyncFolderManager.folders().at(callerId()).at(dir[0]).watchFolders.begin()->second;
    EXPECT_EQ(after.description, "weekly");
    EXPECT_EQ(after.expiryTime, 9u);
    EXPECT_EQ(after.direction, 1);
}

// Each method asks for its own bit (reset for the superuser's), before anything else; a
// caller holding only that bit gets past the check to the parameters.
TEST_F(SyncFolderMethods, PermissionOfEachMethod) {
    struct Row {
        const char* method;
        Permission bit;
    };
    const Row rows[] = {
        {"registerSyncFolder", Permission_SyncFolderRegister},
        {"validateSyncFolder", Permission_SyncFolderValidate},
        {"updateSyncFolder", Permission_SyncFolderUpdate},
        {"unregisterSyncFolder", Permission_SyncFolderUnregister},
    };
    // Connected but never logged on. It serves all the rows and the reset below, so a refusal must
    // not end the connection.
    auto anonymous = client();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method);
        // Compares the whole mask, so a method that asked for a second bit as well would fail here
        // even if the calls below behaved.
        EXPECT_EQ(findMethodPermission(row.method)->mask, row.bit);
        const std::string params = pairing(dir[0], "/r/a", registration("ann"));
        Reply r = anonymous->call(request(row.method, params));
        EXPECT_EQ(r.errorType, "NotAuthenticated");
        // Takes away just the tested bit. For registerSyncFolder the caller still has the default
        // word and the validate, update and unregister bits, which must not stand in for the
        // missing one.
        auto lacking = loggedOn(kUser & ~u64(row.bit));
        r = lacking->call(request(row.method, params));
        EXPECT_EQ(r.errorType, "InsufficientPermissions");
        EXPECT_EQ(r.message, "You don't have enough permission to use this method.");
        // The tested bit alone, without even the default word. Empty parameters make the outcome
        // visible: a complaint about the format can come only from the reader, which runs after
        // the permission check.
        auto only = loggedOn(u64(row.bit));
        r = only->call(request(row.method, "{}"));
        EXPECT_EQ(r.errorType, "InvalidParameterFormat") << r.text;
    }
    // The calls with complete parameters were all refused, and none of them may have stored a pair
    // on the way.
    EXPECT_EQ(mgr().mSyncFolderManager.entryCount(), 0u);

    // Puts one entry in the registry, so that the refused resets can be told from one that worked:
    // the count stays 1 after them and drops to 0 after the superuser's.
    auto conn = loggedOn(kUser);
    ASSERT_TRUE(conn->call(request("registerSyncFolder", pairing(dir[0], "/r/a",
                                                                 registration("ann"))))
                    .success);
    Reply r = anonymous->call(request("resetSyncFolder"));
    EXPECT_EQ(r.errorType, "NotAuthenticated");
    r = conn->call(request("resetSyncFolder"));
    EXPECT_EQ(r.errorType, "InsufficientPermissions");
    EXPECT_EQ(r.message, "You must have super user permission to use this method.");
    EXPECT_EQ(mgr().mSyncFolderManager.entryCount(), 1u);
    // The superuser's client is a temporary and closes at the end of this statement; the reply is
    // kept in r.
    r = loggedOn(kSuper)->call(request("resetSyncFolder"));
    EXPECT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(mgr().mSyncFolderManager.entryCount(), 0u);
}

// Reader failures come before the local folder is looked at (every row names a folder that
// does not exist) and leave the connection serving.
TEST_F(SyncFolderMethods, BadParametersBeforeAnyLookup) {
    // A missing key is a fault of format, InvalidParameterFormat; an empty string where text is
    // required is a fault of value, InvalidParameter. The rows pair each text with its type.
    const std::string notFound = "Failed to read parameters: Required key not found: ";
    const std::string empty = "Failed to read parameters: String must not be empty.";
    // A lookup made too early would answer "Local folder path is invalid." with OperationFailed,
    // so any row would reveal it.
    const std::string m = jsonText(missing);
    // Leaves out remotePath on purpose, so rows can stop at that key or supply it themselves.
    const std::string remote = ", \"remoteUid\": \"u\", \"remoteUserId\": \"i\"";
    struct Row {
        const char* method;
        std::string parameters;
        const char* errorType;
        std::string message;  // empty: any reader failure
    };
    // The registration rows add one key at a time and so fix the reading order: localPath,
    // remoteUid, remoteUserId, remoteUser, remotePath, description, expiryTime. remoteUser and
    // description may be empty, the ids and paths may not. An expiry of -1 is a number out of
    // range and gives InvalidParameter, while a string in its place is a format error. Update does
    // not ask for remoteUser: without it the first complaint is remotePath.
    const Row rows[] = {
        {"registerSyncFolder", "{}", "InvalidParameterFormat", notFound + "localPath"},
        {"registerSyncFolder", "{\"localPath\": \"\"}", "InvalidParameter", empty},
        {"registerSyncFolder", "{\"localPath\": " + m + "}", "InvalidParameterFormat",
         notFound + "remoteUid"},
        {"registerSyncFolder", "{\"localPath\": " + m + ", \"remoteUid\": \"\"}",
         "InvalidParameter", empty},
        {"registerSyncFolder", "{\"localPath\": " + m + ", \"remoteUid\": \"u\"}",
         "InvalidParameterFormat", notFound + "remoteUserId"},
        {"registerSyncFolder", "{\"localPath\": " + m + remote + "}", "InvalidParameterFormat",
         notFound + "remoteUser"},
        {"registerSyncFolder", "{\"localPath\": " + m + remote + ", \"remoteUser\": \"\"}",
         "InvalidParameterFormat", notFound + "remotePath"},
        {"registerSyncFolder",
         "{\"localPath\": " + m + remote + ", \"remoteUser\": \"\", \"remotePath\": \"\"}",
         "InvalidParameter", empty},
        {"registerSyncFolder", pairing(missing, "/r", ", \"remoteUser\": \"x\""),
         "InvalidParameterFormat", notFound + "description"},
        {"registerSyncFolder",
         pairing(missing, "/r", ", \"remoteUser\": \"x\", \"description\": \"\""),
         "InvalidParameterFormat", notFound + "expiryTime"},
        {"registerSyncFolder", pairing(missing, "/r", registration("x", "", "-1")),
         "InvalidParameter", ""},
        {"registerSyncFolder", pairing(missing, "/r", registration("x", ", \"pull\": \"y\"")),
         "InvalidParameterFormat", ""},
        {"registerSyncFolder", pairing(missing, "/r", registration("x", ", \"sync\": \"y\"")),
         "InvalidParameterFormat", ""},
        {"registerSyncFolder",
         pairing(missing, "/r", ", \"remoteUser\": \"x\", \"description\": 4"),
         "InvalidParameterFormat", ""},
        {"updateSyncFolder", "{\"localPath\": " + m + remote + "}", "InvalidParameterFormat",
         notFound + "remotePath"},
        {"updateSyncFolder", pairing(missing, "/r", ", \"newDirection\": \"x\""),
         "InvalidParameterFormat", ""},
        {"updateSyncFolder", pairing(missing, "/r", ", \"newDescription\": 1"),
         "InvalidParameterFormat", ""},
        {"updateSyncFolder", pairing(missing, "/r", ", \"newExpiryTime\": \"x\""),
         "InvalidParameterFormat", ""},
        {"unregisterSyncFolder", "{\"localPath\": " + m + ", \"remoteUid\": \"u\"}",
         "InvalidParameterFormat", notFound + "remoteUserId"},
        {"unregisterSyncFolder", pairing(missing, "/r", ", \"sync\": \"x\""),
         "InvalidParameterFormat", ""},
        {"validateSyncFolder", pairing(missing, ""), "InvalidParameter", empty},
        {"validateSyncFolder", pairing(missing, "/r", ", \"checkUserWatch\": \"x\""),
         "InvalidParameterFormat", ""},
    };
    // All rows share this connection, so each one also shows that the failure before it did not
    // close it.
    auto conn = loggedOn(kUser);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.parameters);
        Reply r = conn->call(request(row.method, row.parameters));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.errorType, row.errorType);
        if (!row.message.empty()) {
            EXPECT_EQ(r.message, row.message);
        } else {
            // A search that may match only at position 0, in other words a "starts with" test. The
            // rest of the text is left open for rows that give no message.
            EXPECT_EQ(r.message.rfind("Failed to read parameters: ", 0), 0u) << r.message;
        }
    }
    // After all the failures, a good request on the same connection must still succeed. The folder
    // exists and nobody has paired it, which checkUserWatch reports as success.
    Reply r = conn->call(
        request("validateSyncFolder", pairing(dir[0], "/r", ", \"checkUserWatch\": true")));
    EXPECT_TRUE(r.success) << r.text;
}

// An account and the holder of its API token name one folder under two registry keys; the
// token's deletion takes the holder's folders with it and leaves the account's.
TEST_F(SyncFolderMethods, TokenUserHasItsOwnEntriesUntilItsTokenGoes) {
    // The holder's "/" is the token's root, which resolves with a trailing separator: the
    // account names the folder that way too, so both sides use one folder key.
    const std::string folder = dir[0] + "/";
    auto owner = loggedOn(kUser);
    Reply r = owner->call(request("registerSyncFolder",
                                  pairing(folder, "/r/shared", registration("ann"))));
    ASSERT_TRUE(r.success) << r.text;
    // The owner creates the token for the same folder, with just the four sync bits written as a
    // decimal number. The path goes without the trailing slash that the registry key has.
    r = owner->call(request("createAPIToken", "{\"path\": " + jsonText(dir[0]) +
                                                  ", \"permissions\": " +
                                                  std::to_string(kSyncBits) + "}"));
    ASSERT_TRUE(r.success) << r.text;
    const std::string token = r.stringAt("token");
    auto holder = client();
    ASSERT_TRUE(holder->call(request("test.tokenLogin", "{\"token\": " + jsonText(token) + "}"))
                    .success);

    // The same remote folder again: refused for the account, free for the token's holder.
    r = owner->call(request("validateSyncFolder",
                            pairing(folder, "/r/shared", ", \"checkUserWatch\": true")));
    // Only the text is checked; it is the refusal for a pair the account itself already has.
    EXPECT_EQ(r.message, "Remote user has already watched this folder.");
    // "/" leads to the same folder and the remote side is identical, so only the caller's key can
    // make this answer differ from the one above.
    r = holder->call(request("validateSyncFolder",
                             pairing("/", "/r/shared", ", \"checkUserWatch\": true")));
    EXPECT_TRUE(r.success) << r.text;
    r = holder->call(request("registerSyncFolder",
                             pairing("/", "/r/shared", registration("bob"))));
    ASSERT_TRUE(r.success) << r.text;
    // A second pair for the holder, so the two callers' entries differ in size, 2 against 1, and a
    // mix-up of the keys would show.
    r = holder->call(request("registerSyncFolder",
                             pairing("/", "/r/mine", registration("bob"))));
    ASSERT_TRUE(r.success) << r.text;

    auto all = mgr().mSyncFolderManager.folders();
    // One key is the token text, the other the account's id; the folder key inside both is the
    // same string.
    ASSERT_EQ(all.size(), 2u);
    ASSERT_EQ(all.count(token), 1u);
    ASSERT_EQ(all.count(callerId()), 1u);
    ASSERT_EQ(all.at(token).count(folder), 1u);
    ASSERT_EQ(all.at(callerId()).count(folder), 1u);
    EXPECT_EQ(all.at(token).at(folder).watchFolders.size(), 2u);
    EXPECT_EQ(all.at(callerId()).at(folder).watchFolders.size(), 1u);

    // Deleted by the owner while the holder's connection is still open: the entries go with the
    // token and do not wait for the holder to leave.
    r = owner->call(request("deleteAPIToken", "{\"token\": " + jsonText(token) + "}"));
    ASSERT_TRUE(r.success) << r.text;
    // Has to be read again: `all` is a copy taken before the deletion and does not follow the
    // registry.
    all = mgr().mSyncFolderManager.folders();
    EXPECT_EQ(all.count(token), 0u);
    ASSERT_EQ(all.count(callerId()), 1u);
    EXPECT_EQ(all.at(callerId()).at(folder).watchFolders.size(), 1u);
    // Two callers had this folder and one is left, so the path must go on counting as a sync
    // folder.
    EXPECT_TRUE(isSyncFolderPath(folder));
    // The deletion's save runs on the serializer; without this wait the file could still list the
    // token's entries.
    drainSerializer();
    const auto onDisk = saved();
    EXPECT_EQ(onDisk.count(token), 0u);
    EXPECT_EQ(onDisk.count(callerId()), 1u);
}

// Every successful change is on disk once the serializer ran; reset empties the registry,
// the path index and the file.
TEST_F(SyncFolderMethods, ChangesAreSavedAndResetEmpties) {
    // A superuser word, so one connection can do both the registrations and the reset.
    auto conn = loggedOn(kSuper);
    for (const std::string& d : {dir[0], dir[1]}) {
        ASSERT_TRUE(conn->call(request("registerSyncFolder",
                                       pairing(d, "/r/x", registration("ann"))))
                        .success);
    }
    drainSerializer();
    auto onDisk = saved();
    // One caller with two folders. The outer level counts callers, the inner one folders.
    ASSERT_EQ(onDisk.size(), 1u);
    EXPECT_EQ(onDisk.at(callerId()).size(), 2u);

    ASSERT_TRUE(conn->call(request("updateSyncFolder",
                                   pairing(dir[0], "/r/x", ", \"newDescription\": \"moved\"")))
                    .success);
    // Drained after each change and not once at the end, so a change that queued no save cannot
    // hide behind the save of a later one.
    drainSerializer();
    onDisk = saved();
    ASSERT_EQ(onDisk.at(callerId()).size(), 2u);
    EXPECT_EQ(onDisk.at(callerId()).at(dir[0]).watchFolders.begin()->second.description,
              "moved");
    ASSERT_TRUE(conn->call(request("unregisterSyncFolder", pairing(dir[1], "/r/x"))).success);
    drainSerializer();
    // The caller's key is still on disk because dir[0] remains paired, so at() finds it; only the
    // second folder must be gone.
    EXPECT_EQ(saved().at(callerId()).count(dir[1]), 0u);

    Reply r = conn->call(request("resetSyncFolder"));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_FALSE(isSyncFolderPath(dir[0]));
    // Without checkUserWatch the pair has to exist, so the bare prefix as message shows that the
    // reset removed it.
    r = conn->call(request("validateSyncFolder", pairing(dir[0], "/r/x")));
    EXPECT_EQ(r.message, "Failed to validate sync folder: ");
    drainSerializer();
    EXPECT_TRUE(saved().empty());
    // An empty result from saved() could also come from a file that is not there. This check shows
    // that the reset left a file holding an empty registry.
    EXPECT_TRUE(boost::filesystem::exists(state.file(SyncFolderManager::STATE_FILE_NAME)));
}

} // namespace
} // namespace vq

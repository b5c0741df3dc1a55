// Logging API connections on (password through PAM, the local-auth pair, API tokens), the
// elevations "superuser" and "wrangler", and the wrangler registry methods, against a real API
// manager on 127.0.0.1. Real accounts are made with useradd/chpasswd (root only, else skipped).
#include "apimanagertest.h"

#include <fstream>
#include <sstream>

#include "arch/audit.h"
#include "arch/jsonreader.h"
#include "arch/winsid.h"
#include "server/api/serializerwait.h"
#include "server/users/superusers.h"
#include "support/accounts.h"
#include "support/auditlog.h"

namespace vq::apitest {
namespace {

// Bit 62 plus the low 34 bits, which is 4611686035607257087 in decimal, the number
// PasswordLogonThroughPam expects for a plain account. It holds none of bits 60, 61 and 63, so a
// test can add each of those to it separately.
constexpr u64 kDefaultWord = 0x40000003ffffffffull;
// Lets "wrangler" succeed but grants nothing by itself. It stays set after the rise, so the
// expected words below keep it next to kWrangler.
constexpr u64 kEligible = 1ull << 60;
constexpr u64 kWrangler = 1ull << 61;
constexpr u64 kSuperuser = 1ull << 63;
// 24 characters ending in '7'. LocalAuthPairNeedsTheExactPairFromLoopback derives its near misses
// from that length and that last digit, so change them together.
constexpr const char* kLocalToken = "0123456789abcdef01234567";

// A failed lookup is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value. The caller then goes on with the text of a SID that was not looked up.
std::string sidOfUser(const std::string& name) {
    w4::WinSID sid;
    EXPECT_TRUE(w4::WinSID::fromUserName(name, &sid)) << name;
    return sid.toString();
}

// A manager with test.whoami (the connection's user as JSON) and test.tokenuser (a process
// account token user with the given word), serving once they are registered.
class AuthServer : public Server {
public:
    AuthServer() : Server(false) {
        (void)mgr.registerCommand("test.whoami", [](const Input& in, Output& out,
                                                    const APIServer::AliveProbe&) {
            APIManager::ConnectionData& data = APIManager::connectionData(in);
            out.result.StartObject();
            out.result.Key("localAuth");
            out.result.Bool(data.localAuth);
            // The user's keys are written only when the connection has a user. hasUser() relies on
            // this and takes a missing "name" to mean nobody is logged on.
            if (data.user) {
                out.result.Key("name");
                out.result << data.user->getUserName();
                out.result.Key("permissions");
                out.result.Uint64(static_cast<u64>(data.user->getPermissions()));
                out.result.Key("token");
                out.result.Bool(data.user->isTokenUser());
                out.result.Key("session");
                out.result << data.user->getTokenSessionId().session;
            }
            out.result.EndObject();
            return true;
        });
        (void)mgr.registerCommand("test.tokenuser", [](const Input& in, Output& out,
                                                       const APIServer::AliveProbe&) {
            u64 word = 0;
            (void)in.parameters->getRequired("permissions", word);
            // Built from the process account's own name and SID, so a refused elevation can be put
            // down to the user being a token user and not to the account.
            User::Ptr user = User::makeTokenUser(
                Superusers::processAccountName(), Superusers::processAccountSid(),
                {"ABCDEFG-ABCD-ABCDEFG", "7291846350"}, RootPath(), static_cast<Permission>(word));
            // Checked before the user is put on the connection, so a failure here leaves the
            // connection's current user as it was.
            if (!user->authenticate(""))
                return false;
            // Sets the user directly, without authAsync, so the word is exactly what the test
            // asked for and not what a token logon would grant.
            APIManager::connectionData(in).user = user;
            out.message = "token user";
            return true;
        });
        run();
    }
};

// GoogleTest builds a new fixture for each test, so every test starts with its own server and a
// connection without a user.
class AuthTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(client.connect(srv.port())); }

    Reply call(const std::string& method, const std::string& params = "{}") {
        return client.call(request(method, params));
    }
    // Sends the word as an unsigned decimal number, which bit 63 needs: kSuperuser is
    // 9223372036854775808, beyond the signed 64-bit range. It gives the connection a user with
    // chosen bits and needs no password.
    Reply login(u64 word) {
        return call("test.login", "{\"permissions\": " + std::to_string(word) + "}");
    }
    // authAsync, then its result: the job's outcome.
    Reply logon(const std::string& params) {
        // Only for logons the server accepts as a job. Input refused straight away gets no job, so
        // those tests send authAsync through call() and look at its reply.
        Reply r = call("authAsync", params);
        EXPECT_TRUE(r.success) << r.text;
        EXPECT_EQ(r.message, "Auth requested.");
        // There is no polling here: the tests rely on getRequestResult answering with the final
        // outcome, even when the job has to wait first.
        return call("getRequestResult",
                    "{\"requestId\": " + std::to_string(r.u64At("requestId")) + "}");
    }
    Reply logonByPassword(const std::string& name, const std::string& password) {
        return logon("{\"userName\": " + jsonText(name) + ", \"password\": " + jsonText(password) +
                     "}");
    }
    Reply whoami() { return call("test.whoami"); }
    bool hasUser() { return whoami().ret()->HasMember("name"); }
    // Use it only while a user is logged on, because whoami leaves "permissions" out otherwise.
    u64 word() { return whoami().u64At("permissions"); }
    // An asynchronous request of the caller's own that completes.
    Reply awaitRequest(const Reply& started) {
        // Takes the reply of any request that was started earlier, so a test can do other work in
        // between, as RequestsBeforeTheJobEndsRunUnauthenticated does.
        EXPECT_TRUE(started.success) << started.text;
        return call("getRequestResult",
                    "{\"requestId\": " + std::to_string(started.u64At("requestId")) + "}");
    }

    AuthServer srv;
    // Declared after the server, so it is destroyed first and the connection's client end goes
    // away before the server does.
    RawClient client;
};

// Each case logs a user on first, so the final hasUser() check shows that the refused authAsync
// removed that user, not that there was none to begin with.
TEST_F(AuthTest, BadLogonInputAnswersByTheReaderAndDropsTheUser) {
    struct Case {
        const char* params;
        const char* errorType;
        const char* message;
    } cases[] = {
        {R"({"token": "ABCDEFG.ABCD.ABCDEFG", "userName": "x"})", "InvalidParameter",
         "Cannot auth with both a user name and shared token."},
        {R"({"token": ""})", "InvalidParameter", "Failed to read parameters: String must not be empty."},
        {R"({"userName": "x"})", "InvalidParameterFormat", "Failed to read parameters: "},
        {R"({"password": "x"})", "InvalidParameterFormat", "Failed to read parameters: "},
        {R"({"userName": 7, "password": "x"})", "InvalidParameterFormat", "Failed to read parameters: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        ASSERT_TRUE(login(kDefaultWord).success);
        ASSERT_TRUE(hasUser());
        Reply r = call("authAsync", c.params);
        // A refusal must come back as a normal reply. Without this stop, a dropped connection
        // would show up as confusing mismatches in the checks below.
        ASSERT_TRUE(r.ok) << "connection lost";
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.errorType, c.errorType);
        // Compares only the start of the message, since for the format errors the table holds just
        // the prefix and the reader's own detail follows it.
        EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
        EXPECT_FALSE(hasUser());
    }
}

TEST_F(AuthTest, RequestsBeforeTheJobEndsRunUnauthenticated) {
    srv.mgr.mLocalAuthUser = Superusers::processAccountName();
    srv.mgr.mLocalAuthToken = kLocalToken;
    // Holds the connection's "API requests" thread, so the logon job waits behind it.
    Reply held = call("test.async", R"({"ms": 1500})");
    // The calls up to the second authAsync prove something only while this 1500 ms job is still
    // running. If they took longer, the logon could have finished and the expected refusals would
    // not come.
    ASSERT_TRUE(held.success) << held.text;
    Reply started = call("authAsync", "{\"userName\": " + jsonText(srv.mgr.mLocalAuthUser) +
                                          ", \"password\": " + jsonText(kLocalToken) + "}");
    ASSERT_TRUE(started.success) << started.text;

    Reply early = call("superuser");
    EXPECT_EQ(early.errorType, "NotAuthenticated");
    EXPECT_EQ(early.message, "You have not authenticated yet.");
    // The second logon is turned away without disturbing the first, whose request still succeeds
    // below.
    Reply again = call("authAsync", R"({"userName": "x", "password": "y"})");
    EXPECT_EQ(again.errorType, "OperationFailed");
    EXPECT_EQ(again.message, "Auth already in progress.");

    EXPECT_TRUE(awaitRequest(started).success);
    Reply who = whoami();
    EXPECT_EQ(who.stringAt("name"), Superusers::processAccountName());
    EXPECT_TRUE((*who.ret())["localAuth"].GetBool());
    EXPECT_TRUE(call("superuser").success);
}

// The first case succeeds and leaves a user on the connection, so the second case also shows that
// a failed logon removes an earlier user.
TEST_F(AuthTest, LocalAuthPairNeedsTheExactPairFromLoopback) {
    srv.mgr.mLocalAuthUser = Superusers::processAccountName();
    srv.mgr.mLocalAuthToken = kLocalToken;
    const std::string self = Superusers::processAccountName();
    std::string lastDigit = kLocalToken;
    // Same length as the real token, with only the final '7' changed to '8'. The next two rows try
    // 23 and 25 characters, so neither a prefix nor a longer string may match.
    lastDigit.back() = '8';
    struct Case {
        std::string name;
        std::string password;
        bool ok;
    } cases[] = {
        {self, kLocalToken, true},
        {self, lastDigit, false},
        {self, std::string(kLocalToken).substr(0, 23), false},
        {self, std::string(kLocalToken) + "0", false},
        {self + "x", kLocalToken, false},
        {self, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.password);
        // logon() expects authAsync itself to succeed, so a wrong pair has to fail in the job's
        // result and not in the first reply.
        Reply r = logonByPassword(c.name, c.password);
        EXPECT_EQ(r.success, c.ok) << r.text;
        Reply who = whoami();
        EXPECT_EQ(who.ret()->HasMember("name"), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.errorType, "InvalidCredentials");
            EXPECT_EQ(r.message, "User name and/or password invalid.");
        }
    }

    // The same pair from a peer other than 127.0.0.1 is an ordinary password logon.
    APIManager::ConnectionData data;
    const std::string text = "{\"userName\": " + jsonText(self) + ", \"password\": " +
                             jsonText(kLocalToken) + "}";
    w4::JsonReader reader(true);
    ASSERT_TRUE(reader.parse(text));
    // Points into the reader's tree, so the reader has to stay alive while the handler reads its
    // parameters.
    const w4::JsonNode* parsed = &reader.root();
    Input in;
    in.connectionData = &data;
    // The test client connects over loopback and cannot produce this case, so the handler is
    // called directly with a hand-made Input.
    in.localPeer = false;
    in.parameters = parsed;
    Output out;
    ASSERT_TRUE(srv.mgr.authAsync(in, out)) << out.message;
    EXPECT_FALSE(data.localAuth);
    // The job ends on another thread, so its state and code are read only after it reports that it
    // has finished. The ASSERT stops the test if that does not happen in time.
    ASSERT_TRUE(qvtest::eventually([&] { return data.pendingAuth->isFinished(); }, 30));
    EXPECT_EQ(data.pendingAuth->state(), RequestDataBase::State_Error);
    EXPECT_EQ(data.pendingAuth->code, ErrorType_InvalidCredentials);
    EXPECT_FALSE(data.pendingUser->isAuthed());
}

TEST_F(AuthTest, ElevationsFollowTheWordAndTheAccount) {
    struct Case {
        u64 word;
        bool superuser;  // the process account always passes the superuser test
        bool wrangler;
        // For the first row this is 0xE0000003ffffffff, the default word with bits 63 and 61
        // added. The second row also keeps bit 60 and gives 0xF0000003ffffffff.
        u64 after;       // word after both calls
    } cases[] = {
        {kDefaultWord, true, true, kDefaultWord | kSuperuser | kWrangler},
        {kDefaultWord | kEligible, true, true, kDefaultWord | kEligible | kSuperuser | kWrangler},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(login(c.word).success);
        // The order matters: "wrangler" refuses the plain default word, as the next table shows.
        // In the first row it passes only because "superuser" has already raised the word.
        EXPECT_EQ(call("superuser").success, c.superuser);
        EXPECT_EQ(call("wrangler").success, c.wrangler);
        EXPECT_EQ(word(), c.after);
    }

    // "wrangler" alone: bit 60 or bit 63 raise, bit 61 stays, anything else is refused.
    struct WranglerCase {
        u64 word;
        bool ok;
        // A refusal leaves the word unchanged. A rise adds bit 61 and clears nothing: the second
        // row goes from 0x50000003ffffffff to 0x70000003ffffffff.
        u64 after;
    } wranglers[] = {
        {kDefaultWord, false, kDefaultWord},
        {kDefaultWord | kEligible, true, kDefaultWord | kEligible | kWrangler},
        {kDefaultWord | kWrangler, true, kDefaultWord | kWrangler},
        {kSuperuser, true, kSuperuser | kWrangler},
    };
    for (const WranglerCase& c : wranglers) {
        SCOPED_TRACE(c.word);
        // A new login for each row replaces the word, so bits raised by one row do not help the
        // next.
        ASSERT_TRUE(login(c.word).success);
        Reply r = call("wrangler");
        EXPECT_EQ(r.success, c.ok) << r.text;
        if (!c.ok) {
            EXPECT_EQ(r.errorType, "InsufficientPermissions");
            EXPECT_EQ(r.message, "Wranger privileges denied.");
        }
        EXPECT_EQ(word(), c.after);
    }
}

// The token user has the process account's name and SID and carries bit 60, either of which would
// let an ordinary user rise. The refusals therefore come from its being a token user.
TEST_F(AuthTest, TokenUsersNeverRise) {
    ASSERT_TRUE(call("test.tokenuser", "{\"permissions\": " +
                                           std::to_string(kDefaultWord | kEligible) + "}")
                    .success);
    // Makes sure bit 60 really reached the user, otherwise "wrangler" could be refused simply
    // because the bit was missing.
    ASSERT_NE(word() & kEligible, 0u);
    Reply w = call("wrangler");
    EXPECT_EQ(w.errorType, "InsufficientPermissions");
    EXPECT_EQ(w.message, "Wranger privileges denied.");
    Reply s = call("superuser");
    EXPECT_EQ(s.message, "Superuser privileges denied.");
    EXPECT_EQ(word() & (kWrangler | kSuperuser), 0u);
}

// Runs the methods twice, first with no user and then with a default-word user, because the two
// refusals differ in error type and message.
TEST_F(AuthTest, UnauthenticatedAndOrdinaryCallersAreRefused) {
    struct Case {
        const char* method;
        const char* params;
    } cases[] = {
        {"superuser", "{}"},
        {"wrangler", "{}"},
        {"addWranglerAsync", R"({"name": "root"})"},
        {"deleteWrangler", R"({"id": "S-1-22-1-0"})"},
        {"getWranglers", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        Reply r = call(c.method, c.params);
        EXPECT_EQ(r.errorType, "NotAuthenticated");
        EXPECT_EQ(r.message, "You have not authenticated yet.");
    }
    // The registry methods go by the word on the connection: even the process account is refused
    // until its word has been raised.
    ASSERT_TRUE(login(kDefaultWord).success);
    for (const Case& c : cases) {
        // For this login "superuser" would succeed and raise the word, which would spoil the
        // refusals expected from the registry methods. "wrangler" is refused too, but with a
        // different message.
        if (std::string(c.method) == "superuser" || std::string(c.method) == "wrangler")
            continue;
        SCOPED_TRACE(c.method);
        Reply r = call(c.method, c.params);
        EXPECT_EQ(r.errorType, "InsufficientPermissions");
        EXPECT_EQ(r.message, "You must have super user permission to use this method.");
    }
}

// The rows follow the order of the checks: the id must be a SID of the right kind for an existing
// account, then must not be a superuser, and only then is it looked up among the wranglers.
// Leaving out "isGroup" means a user, so the group SID S-1-22-2-0 fails without it.
TEST_F(AuthTest, DeleteWranglerChecksTheSidBeforeTheRegistry) {
    // Bit 63 alone is enough for the registry methods; the default bits are not needed.
    ASSERT_TRUE(login(kSuperuser).success);
    struct Case {
        std::string params;
        bool ok;
        const char* message;
    } cases[] = {
        {R"({"id": "S-1-22-2-0"})", false, "Invalid user id"},
        {R"({"id": "S-1-22-2-0", "isGroup": false})", false, "Invalid user id"},
        {R"({"id": ""})", false, "Invalid user id"},
        {R"({"id": "not a sid"})", false, "Invalid user id"},
        {R"({"id": "S-1-22-1-3999999999"})", false, "Invalid user id"},
        {R"({"id": "S-1-22-1-0", "isGroup": true})", false, "Invalid group id"},
        {R"({"id": "S-1-22-2-3999999999", "isGroup": true})", false, "Invalid group id"},
        {"{\"id\": " + jsonText(sidOfUser(Superusers::processAccountName())) + "}", false,
         "Cannot remove wrangler permissions from a superuser."},
        {"{\"id\": " + jsonText(sidOfUser("daemon")) + "}", false, "User is not a wrangler"},
        {R"({"id": "S-1-22-2-0", "isGroup": true})", false, "Group is not a wrangler"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        Reply r = call("deleteWrangler", c.params);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.success, c.ok);
        EXPECT_EQ(r.errorType, "OperationFailed");
        EXPECT_EQ(r.message, c.message);
    }
    // A missing id is a parameter error from the reader, unlike the empty id above, which is read
    // and then refused as an invalid user id.
    Reply missing = call("deleteWrangler", "{}");
    EXPECT_EQ(missing.errorType, "InvalidParameterFormat");
}

TEST_F(AuthTest, WranglersAreAddedListedSavedAndDeleted) {
    qvtest::TempDir dir;
    // Set before the serializer starts, so the state file is written to the temporary directory.
    srv.mgr.mConfig.persistentStateDir = dir.path();
    ASSERT_TRUE(srv.mgr.mSerializer.startSingleThread("serializer"));
    ASSERT_TRUE(login(kSuperuser).success);

    // An unknown name is found out in the job, so the request itself is accepted and the error
    // arrives with its result.
    Reply unknown = awaitRequest(call("addWranglerAsync", R"({"name": "qvt_no_such_user_x"})"));
    EXPECT_EQ(unknown.errorType, "OperationFailed");
    EXPECT_EQ(unknown.message, "No such user");

    Reply added = call("addWranglerAsync", R"({"name": "daemon"})");
    EXPECT_EQ(added.message, "Adding wrangler requested.");
    Reply result = awaitRequest(added);
    EXPECT_TRUE(result.success) << result.text;
    // Success returns an explicit JSON null, so the test tells a null value apart from no value at
    // all.
    ASSERT_NE(result.ret(), nullptr);
    EXPECT_TRUE(result.ret()->IsNull());
    EXPECT_TRUE(awaitRequest(call("addWranglerAsync", R"({"name": "daemon", "isGroup": true})"))
                    .success);

    Reply list = call("getWranglers");
    EXPECT_EQ(list.message, "Wranglers enumerated.");
    const rapidjson::Value& users = (*list.ret())["users"];
    const std::string daemon = sidOfUser("daemon");
    ASSERT_TRUE(users.HasMember(daemon.c_str())) << list.text;
    EXPECT_FALSE(users[daemon.c_str()]["superuser"].GetBool());
    EXPECT_EQ(std::string(users[daemon.c_str()]["names"][0].GetString()), "daemon");
    // The process account was not added, yet it is listed as well, marked as a superuser. Callers
    // must not read the user list as the added wranglers alone.
    const std::string self = sidOfUser(Superusers::processAccountName());
    ASSERT_TRUE(users.HasMember(self.c_str()));
    EXPECT_TRUE(users[self.c_str()]["superuser"].GetBool());
    w4::WinSID daemonGroup;
    ASSERT_TRUE(w4::WinSID::fromGroupName("daemon", &daemonGroup));
    EXPECT_TRUE((*list.ret())["groups"].HasMember(daemonGroup.toString().c_str())) << list.text;

    // Saved by the serializer after the change.
    ASSERT_TRUE(runAndWait(srv.mgr.mSerializer, [] { return RequestHandlerResult(); }, "flush")
                    .response.success);
    // The flush above is an empty job on the serializer's single thread, so it finishes behind the
    // save queued before it, and the file can be read now.
    const std::string saved = qvtest::readFile(dir.file("server_state.json"));
    EXPECT_NE(saved.find("\"wranglerUsers\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"daemon\""), std::string::npos) << saved;

    // Deleting answers directly and has no request to wait for, unlike adding.
    Reply deleted = call("deleteWrangler", "{\"id\": " + jsonText(daemon) + "}");
    EXPECT_TRUE(deleted.success) << deleted.text;
    EXPECT_EQ(deleted.message, "Wranger deleted.");
    EXPECT_TRUE(call("deleteWrangler", "{\"id\": " + jsonText(daemonGroup.toString()) +
                                           ", \"isGroup\": true}")
                    .success);
    Reply after = call("getWranglers");
    EXPECT_FALSE((*after.ret())["users"].HasMember(daemon.c_str()));
    // The daemon group was the only one added, so the groups end up empty. The same cannot be
    // asked of the users, where superusers remain listed.
    EXPECT_EQ((*after.ret())["groups"].MemberCount(), 0u);
    ASSERT_TRUE(runAndWait(srv.mgr.mSerializer, [] { return RequestHandlerResult(); }, "flush")
                    .response.success);
    // The user and the group share this name, so its absence shows that both are gone from the
    // saved file.
    EXPECT_EQ(qvtest::readFile(dir.file("server_state.json")).find("\"daemon\""),
              std::string::npos);
    // The directory is a local and is removed when this function returns, while the server belongs
    // to the fixture and lives longer. Stopping here keeps the serializer from writing into a
    // directory that is gone.
    srv.mgr.mSerializer.stop();
}

TEST_F(AuthTest, APITokenLogonAndItsSession) {
    ASSERT_TRUE(srv.mgr.mSharedTokenManager
                    .load("", false, false, [](const std::string&) {})
                    .success);
    TokenCaller owner;
    owner.loggedOn = true;
    owner.name = Superusers::processAccountName();
    owner.sid = Superusers::processAccountSid();
    owner.permissions = static_cast<Permission>(kDefaultWord | kEligible);
    // Accepts every path and shows it unchanged, so creating the token does not depend on real
    // path resolution.
    owner.resolvePath = [](const std::string& path, std::string* display, std::string*) {
        *display = path;
        return true;
    };
    SharedTokenManager::Token token;
    ASSERT_TRUE(srv.mgr.mSharedTokenManager
                    .createAPIToken(owner, "", "/", 0, "", kDefaultWord | kEligible, token)
                    .success);

    qvtest::AuditLog audit;
    struct Case {
        std::string session;
        bool ok;
    } cases[] = {{"", true}, {"7291846350", true}, {"7291846351", false}, {"x", false}};
    // An API token has one fixed session: leaving it out gives 7291846350, naming it is accepted,
    // and anything else is refused. The accepted cases come first, so the first refusal also has a
    // user to drop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session);
        std::string params = "{\"token\": " + jsonText(token.token);
        // The empty string in the table stands for leaving the key out, not for sending an empty
        // session.
        if (!c.session.empty())
            params += ", \"tokenSession\": " + jsonText(c.session);
        params += "}";
        if (c.ok) {
            EXPECT_TRUE(logon(params).success);
            Reply who = whoami();
            EXPECT_TRUE((*who.ret())["token"].GetBool());
            EXPECT_EQ(who.stringAt("session"), "7291846350");
            // The owner's eligibility does not carry over to the token.
            EXPECT_FALSE(call("wrangler").success);
        } else {
            // A wrong session is refused in the first reply, before any job exists, so logon()
            // cannot be used here.
            Reply r = call("authAsync", params);
            EXPECT_EQ(r.errorType, "OperationFailed");
            EXPECT_EQ(r.message, "Failed to auth using token: invalid token session provided.");
            EXPECT_FALSE(hasUser());
        }
    }
    std::string records;
    for (const std::string& line : audit.records())
        records += line + "\n";
    // The audit log may name a token only by its identifier. The records are joined into one
    // string so that a single search covers them all.
    EXPECT_EQ(records.find(token.token), std::string::npos) << records;
    EXPECT_NE(records.find(w4::tokenIdentifier(token.token) + " -> "), std::string::npos)
        << records;
    EXPECT_NE(records.find("token auth with session fail"), std::string::npos) << records;
}

TEST_F(AuthTest, DownloadTokenLogonMakesAndChecksSessionCodes) {
    ASSERT_TRUE(srv.mgr.mSharedTokenManager
                    .load("", false, false, [](const std::string&) {})
                    .success);
    TokenCaller owner;
    owner.loggedOn = true;
    owner.name = Superusers::processAccountName();
    owner.sid = Superusers::processAccountSid();
    owner.permissions = static_cast<Permission>(kDefaultWord);
    SharedTokenManager::Token token;
    ASSERT_TRUE(srv.mgr.mSharedTokenManager
                    .createSharedToken(owner, "", "0123456789abcdef1123456789abcdef", 0, 0, "",
                                       token)
                    .success);
    const std::string plain = "{\"token\": " + jsonText(token.token) + "}";

    // Every logon without a session gets a new one.
    ASSERT_TRUE(logon(plain).success);
    // Kept for later: it must still resume after the second logon has made another session.
    const std::string first = whoami().stringAt("session");
    ASSERT_TRUE(logon(plain).success);
    const std::string second = whoami().stringAt("session");
    EXPECT_FALSE(first.empty());
    EXPECT_NE(first, second);
    // The word belongs to the token and is not the owner's. Its bits all lie within the owner's
    // low 34, and none of bits 60 to 63 is set.
    EXPECT_EQ(word(), 0x3801FE40ull);

    // A session it made resumes; any other is refused.
    ASSERT_TRUE(logon("{\"token\": " + jsonText(token.token) + ", \"tokenSession\": " +
                      jsonText(first) + "}")
                    .success);
    EXPECT_EQ(whoami().stringAt("session"), first);
    std::string forged = first;
    // Picks 'B' when the first character is already 'A', so the forged code differs from the real
    // one whatever was generated.
    forged[0] = forged[0] == 'A' ? 'B' : 'A';
    // The second code is the one API tokens accept, which shows that it means nothing for a
    // download token.
    for (const std::string& session : {forged, std::string("7291846350")}) {
        Reply r = call("authAsync", "{\"token\": " + jsonText(token.token) +
                                        ", \"tokenSession\": " + jsonText(session) + "}");
        EXPECT_EQ(r.message, "Failed to auth using token: invalid token session provided.");
        EXPECT_FALSE(hasUser());
    }
    Reply unknown = call("authAsync", R"({"token": "ZZZZZZ.ZZZZ.ZZZZZZ"})");
    EXPECT_EQ(unknown.errorType, "SharedTokenNotFound");
}

// None of these tokens exists, so a "does not support" answer proves that the form was checked
// before any lookup. Recognised forms have three upper-case groups joined by one kind of
// separator; five letters in the first group or seven in the middle already fall outside.
TEST_F(AuthTest, DisabledTokenKindsAreRefusedByForm) {
    ASSERT_TRUE(srv.mgr.mSharedTokenManager
                    .load("", false, false, [](const std::string&) {})
                    .success);
    srv.mgr.mConfig.disableSharedTokens = true;
    srv.mgr.mConfig.disableApiTokens = true;
    struct Case {
        const char* token;
        const char* errorType;
        std::string message;
    } cases[] = {
        {"ABCDEF.ABCD.ABCDEF", "OperationFailed", "Server does not support shared tokens."},
        {"ABCDEFGHI.ABCDEF.ABCDEFGHI", "OperationFailed", "Server does not support shared tokens."},
        {"ABCDEF-ABCD-ABCDEF", "OperationFailed", "Server does not support API tokens."},
        // Neither form: looked up, and unknown.
        {"ABCDEF.ABCD.ABCDEF.", "SharedTokenNotFound", ""},
        {"ABCDE.ABCD.ABCDEF", "SharedTokenNotFound", ""},
        {"ABCDEF.ABCDEFG.ABCDEF", "SharedTokenNotFound", ""},
        {"ABCDEF-ABCD.ABCDEF", "SharedTokenNotFound", ""},
        {"abcdef-abcd-abcdef", "SharedTokenNotFound", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        Reply r = call("authAsync", "{\"token\": " + jsonText(c.token) + "}");
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.errorType, c.errorType) << r.text;
        // An empty message in the table means that only the error type is checked.
        if (!c.message.empty()) {
            EXPECT_EQ(r.message, c.message);
        }
    }
}

// Real accounts: a plain one and a listed superuser, logged on through PAM.
class AccountAuthTest : public AuthTest {
protected:
    // A skip returns from here before the client connects, and GoogleTest then leaves out the test
    // body.
    void SetUp() override {
        if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0)
            GTEST_SKIP() << "needs root and useradd";
        accounts = std::make_unique<qvtest::TestAccounts>(std::vector<std::string>{"alice", "bob"},
                                                          std::set<std::string>{});
        if (!accounts->available())
            GTEST_SKIP() << "test accounts could not be made";
        // Done before any logon, so that bob already counts as a superuser when he logs on.
        Superusers::registerSuperusers({accounts->name("bob")});
        AuthTest::SetUp();
    }
    std::unique_ptr<qvtest::TestAccounts> accounts;
};

TEST_F(AccountAuthTest, PasswordLogonThroughPam) {
    const std::string alice = accounts->name("alice");
    qvtest::AuditLog audit;

    Reply wrong = logonByPassword(alice, "not-her-password");
    EXPECT_EQ(wrong.errorType, "InvalidCredentials");
    EXPECT_EQ(wrong.message, "User name and/or password invalid.");
    EXPECT_FALSE(hasUser());
    EXPECT_EQ(call("wrangler").errorType, "NotAuthenticated");

    Reply right = logonByPassword(alice, qvtest::TestAccounts::password("alice"));
    EXPECT_TRUE(right.success) << right.text;
    Reply who = whoami();
    EXPECT_EQ(who.stringAt("name"), alice);
    // This is kDefaultWord written out, 2^62 + 2^34 - 1. Bit 60 is missing because alice has not
    // been added as a wrangler, which is why "wrangler" is refused below.
    EXPECT_EQ(who.u64At("permissions"), 4611686035607257087ull);
    EXPECT_FALSE((*who.ret())["localAuth"].GetBool());
    Reply su = call("superuser");
    EXPECT_EQ(su.errorType, "InsufficientPermissions");
    EXPECT_EQ(su.message, "Superuser privileges denied.");
    EXPECT_EQ(call("wrangler").message, "Wranger privileges denied.");

    std::string records;
    for (const std::string& line : audit.records())
        records += line + "\n";
    // Neither the mistyped nor the correct password may reach the audit log, while the failed
    // logon must still name the account that was tried.
    EXPECT_EQ(records.find("not-her-password"), std::string::npos);
    EXPECT_EQ(records.find(qvtest::TestAccounts::password("alice")), std::string::npos);
    EXPECT_NE(records.find(alice + "(" + sidOfUser(alice) + ")] auth fail"), std::string::npos)
        << records;
    EXPECT_NE(records.find("superuser fail"), std::string::npos) << records;
}

TEST_F(AccountAuthTest, ListedSuperuserAndAddedWrangler) {
    const std::string alice = accounts->name("alice");
    const std::string bob = accounts->name("bob");
    qvtest::AuditLog audit;
    ASSERT_TRUE(logonByPassword(bob, qvtest::TestAccounts::password("bob")).success);
    EXPECT_FALSE((*whoami().ret())["localAuth"].GetBool());
    ASSERT_TRUE(call("superuser").success);
    // One "superuser" call sets both bits, so a superuser needs no separate "wrangler" call.
    EXPECT_EQ(word() & (kSuperuser | kWrangler), kSuperuser | kWrangler);
    ASSERT_TRUE(awaitRequest(call("addWranglerAsync", "{\"name\": " + jsonText(alice) + "}"))
                    .success);

    // Eligibility is settled at logon: alice's next logon carries bit 60 and may rise.
    RawClient second;
    ASSERT_TRUE(second.connect(srv.port()));
    // Written out in full because the fixture's helpers talk through its own client, which must
    // stay logged on as bob.
    Reply started = second.call(request("authAsync", "{\"userName\": " + jsonText(alice) +
                                                         ", \"password\": " +
                                                         jsonText(qvtest::TestAccounts::password(
                                                             "alice")) +
                                                         "}"));
    ASSERT_TRUE(started.success);
    ASSERT_TRUE(second
                    .call(request("getRequestResult", "{\"requestId\": " +
                                                          std::to_string(started.u64At(
                                                              "requestId")) +
                                                          "}"))
                    .success);
    EXPECT_EQ(second.call(request("test.whoami")).u64At("permissions"), kDefaultWord | kEligible);
    EXPECT_TRUE(second.call(request("wrangler")).success);
    EXPECT_EQ(second.call(request("test.whoami")).u64At("permissions"),
              kDefaultWord | kEligible | kWrangler);
    // Having risen to wrangler does not open the way to superuser, as alice is not a listed one.
    EXPECT_FALSE(second.call(request("superuser")).success);

    EXPECT_TRUE(call("deleteWrangler", "{\"id\": " + jsonText(sidOfUser(alice)) + "}").success);

    const std::string bobActor = "[" + bob + "(" + sidOfUser(bob) + ")]";
    const std::string aliceActor = "[" + alice + "(" + sidOfUser(alice) + ")]";
    std::vector<std::string> records = audit.records();
    // Matches the end of a record, so whatever precedes the actor is ignored but nothing may
    // follow the line: "superuser" does not match a "superuser fail" record. The size test comes
    // first because the subtraction would wrap around for a shorter record.
    auto has = [&](const std::string& line) {
        return std::find_if(records.begin(), records.end(), [&](const std::string& r) {
                   return r.size() >= line.size() &&
                          r.compare(r.size() - line.size(), line.size(), line) == 0;
               }) != records.end();
    };
    EXPECT_TRUE(has(bobActor + " superuser"));
    EXPECT_TRUE(has(bobActor + " addWrangler ('" + alice + "') [user]"));
    EXPECT_TRUE(has(aliceActor + " wrangler"));
    EXPECT_TRUE(has(aliceActor + " superuser fail"));
    // The deletion is recorded with the SID it was given, while the addition above is recorded
    // with the name.
    EXPECT_TRUE(has(bobActor + " deleteWrangler ('" + sidOfUser(alice) + "') [user]"));
}

} // namespace
} // namespace vq::apitest

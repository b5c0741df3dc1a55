// The API manager's connection hooks: the Origin check of WebSocket upgrades, the secrets
// hidden from "on.<method>" trigger scripts, and the pre-established connection that acts as
// the server's own account.
#include <sys/socket.h>

#include <fstream>
#include <string>
#include <vector>

#include "apimanagertest.h"
#include "server/events/triggermanager.h"
#include "server/users/superusers.h"
#include "support/logcapture.h"

namespace vq {
namespace {

using apitest::request;

// Two entries with a blank after the comma, so a match on the second one also shows that blanks
// around entries are dropped. The same text is passed straight to isOriginAllowed and set as the
// server's configuration.
const std::string kAllowed = "https://allowed.example, http://localhost:8080";

// One row serves both origin tests: the direct call of isOriginAllowed and the upgrade over the
// wire must agree on it.
struct OriginCase {
    const char* origin;
    bool allowed;
};
const OriginCase kOrigins[] = {
    {"https://allowed.example", true},
    {"HTTPS://Allowed.EXAMPLE", true},            // scheme and host in any case
    {"https://allowed.example:443", true},        // the default port written out
    {"http://localhost:8080", true},
    {"https://allowed.example.evil.net", false},  // holds an allowed origin as a substring
    {"https://evil.allowed.example", false},
    {"http://allowed.example", false},            // other scheme
    {"https://allowed.example:8443", false},      // other port
    {"http://localhost", false},
    {"http://localhost:80800", false},
    {"https://allowed.example/", false},          // an Origin has no path
    {"null", false},
};

TEST(APIManagerOrigins, ExactOriginsOnly) {
    for (const OriginCase& c : kOrigins)
        EXPECT_EQ(APIManager::isOriginAllowed(kAllowed, c.origin), c.allowed) << c.origin;
    EXPECT_FALSE(APIManager::isOriginAllowed("", "https://allowed.example"));
    // A list of separators and blanks must not yield an empty entry that could match something.
    EXPECT_FALSE(APIManager::isOriginAllowed(" , ", "https://allowed.example"));
    EXPECT_FALSE(APIManager::isOriginAllowed(kAllowed, ""));
}

// Raw upgrade requests to a real server: an allowed client is served over WebSocket, any
// other is disconnected right after the upgrade.
TEST(APIManagerOrigins, UpgradesOverTheWire) {
    // Built without starting, because the allowed origins have to be set before run() starts the
    // thread that serves connections.
    apitest::Server server(false);
    server.mgr.mConfig.websocketOriginKeyword = kAllowed;
    server.run();
    for (const OriginCase& c : kOrigins) {
        // Each case needs a client of its own, since a refused origin costs the connection.
        apitest::RawClient client;
        ASSERT_TRUE(client.connect(server.port()));
        // The upgrade is expected to succeed for refused origins too; the refusal shows only in
        // the request that follows.
        ASSERT_TRUE(client.upgrade(c.origin)) << c.origin;
        // Id 3 was not issued on this new connection, so the answer RequestNotFound proves that
        // the request reached its handler. The method needs no login, which keeps permissions out
        // of the test.
        apitest::Reply r = client.call(request("getRequestStatus", R"({"requestId": 3})"), 5000);
        EXPECT_EQ(r.ok, c.allowed) << c.origin << ": " << r.text;
        if (c.allowed)
            EXPECT_EQ(r.errorType, "RequestNotFound");
        else
            EXPECT_TRUE(client.closedByPeer(5000)) << c.origin;
    }
}

TEST(APIManagerOrigins, NoneConfiguredRefusesEveryUpgradeWithAWarning) {
    // Declared before the server, so it is in place before the first connection and is destroyed
    // only after the server's thread has been joined.
    qvtest::LogCapture capture(w4::LogLevel_Warning, qvtest::LogCapture::Add);
    apitest::Server server;
    for (const char* origin : {"http://localhost", "https://allowed.example"}) {
        apitest::RawClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.upgrade(origin));
        EXPECT_FALSE(client.call(request("getRequestStatus", R"({"requestId": 3})"), 5000).ok)
            << origin;
    }
    int warnings = 0;
    for (const std::string& line : capture.texts(w4::LogLevel_Warning))
        warnings += line.find("websocket-client-origin-keyword") != std::string::npos;
    // Two upgrades were refused but one line is expected: the warning is not repeated for each
    // connection.
    EXPECT_EQ(warnings, 1);
    // Native frames are not affected.
    apitest::RawClient native;
    ASSERT_TRUE(native.connect(server.port()));
    EXPECT_TRUE(native.call(request("getRequestStatus", R"({"requestId": 3})")).ok);
}

// A file that does not exist yet gives an empty vector, not an error, so callers can poll with
// this until a script has written its output.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A trigger script records its arguments; every secret of the request, and the same texts
// wherever they show again in the result or the message, arrive masked.
TEST(APIManagerTriggers, SecretsNeverReachTriggerScripts) {
    qvtest::TempDir dir;
    const std::string out = dir.file("args.txt");
    {
        // The script writes one argument per line to a temporary name and then renames it in the
        // same directory, so a reader polling the final name sees either nothing or the complete
        // file. The enclosing block closes the stream, which puts the script on disk before the
        // trigger manager starts.
        std::ofstream script(dir.file("on.test.echo.sh"));
        script << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out << ".tmp'\n"
               << "mv '" << out << ".tmp' '" << out << "'\n";
    }
    // The manager is a global raw pointer that this test owns: it has to be stopped, deleted and
    // set back to null below, or later tests would find a dangling pointer.
    TriggerManager::sManager = new TriggerManager();
    ASSERT_TRUE(TriggerManager::sManager->start(dir.path(), true, false));
    {
        // The inner block destroys the server, and with it the serving thread, before the trigger
        // manager is stopped and deleted, so no request can still reach a deleted manager.
        apitest::Server server;
        (void)server.mgr.registerCommand(
            "test.echo", [](const apitest::Input& in, apitest::Output& o, const APIServer::AliveProbe&) {
                // Echoing the parameters and naming the password in the message puts the secrets
                // in three places: the request, the result and the message.
                o.result << *in.parameters;
                o.message = "echoed for pw-Secret-1";
                return true;
            });
        apitest::RawClient client;
        ASSERT_TRUE(client.connect(server.port()));
        // Nine members carry secrets, some of them nested. "again" repeats the token's value under
        // a harmless name, while "userName" and "plain" must come through unchanged.
        const std::string params =
            R"({"userName": "alice", "password": "pw-Secret-1", "token": "ABCDEF.GHIJ.KLMNOPQ",)"
            R"( "nested": {"secretKey": "sk-Secret-9", "sessionToken": "st-Secret-8",)"
            R"( "proxyPassword": "pp-Secret-7"}, "ownerToken": "OWNERA-BCDE-FGHIJK",)"
            R"( "tokenSession": "ts-Secret-6", "ownerTokenSession": "ots-Secret-5",)"
            R"( "localAuthKey": "lak-Secret-4", "again": ["ABCDEF.GHIJ.KLMNOPQ"],)"
            R"( "plain": "visible"})";
        apitest::Reply r = client.call(request("test.echo", params));
        ASSERT_TRUE(r.success) << r.text;
        // The reply itself is the caller's and is not masked.
        EXPECT_NE(r.text.find("pw-Secret-1"), std::string::npos);
        // The reply does not wait for the script, so the file is polled. Four lines stand for four
        // arguments: request, outcome, message and result.
        ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return readLines(out).size() == 4; }, 10000));
    }
    ASSERT_TRUE(TriggerManager::sManager->stop());
    delete TriggerManager::sManager;
    TriggerManager::sManager = nullptr;

    const std::vector<std::string> args = readLines(out);
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[1], "success");
    // Only the secret inside the sentence is replaced; the text around it stays.
    EXPECT_EQ(args[2], "echoed for ********");
    for (const std::string& arg : args) {
        for (const char* secret : {"pw-Secret-1", "ABCDEF.GHIJ.KLMNOPQ", "sk-Secret-9",
                                   "st-Secret-8", "pp-Secret-7", "OWNERA-BCDE-FGHIJK",
                                   "ts-Secret-6", "ots-Secret-5", "lak-Secret-4"})
            EXPECT_EQ(arg.find(secret), std::string::npos) << secret << " in " << arg;
    }
    EXPECT_NE(args[0].find(R"("request":"test.echo")"), std::string::npos) << args[0];
    EXPECT_NE(args[0].find(R"("password":"********")"), std::string::npos) << args[0];
    // The name "again" is not a secret one: this value is masked because it equals that of
    // "token".
    EXPECT_NE(args[3].find(R"("again":["********"])"), std::string::npos) << args[3];
    EXPECT_NE(args[3].find(R"("plain":"visible")"), std::string::npos) << args[3];
    EXPECT_NE(args[3].find(R"("userName":"alice")"), std::string::npos) << args[3];
}

TEST(APIManagerTriggers, MaskSecretsTable) {
    struct Case {
        const char* json;
        // Values to mask wherever they occur as a string, in addition to the members masked by
        // their name.
        std::vector<std::string> secrets;
        const char* expected;
    };
    // The rows fix these rules: null under a secret name stays null, while the number 17 becomes
    // the mask string. A listed value must equal the whole string, so "tok" is masked and "tokx"
    // is kept. Member names are case-sensitive, and text that is not JSON is masked entirely.
    const Case cases[] = {
        {R"({"password": null, "n": 5})", {}, R"({"password":null,"n":5})"},
        {R"({"token": 17})", {}, R"({"token":"********"})"},
        {R"([{"a": "tok"}, "tok", "tokx"])", {"tok"}, R"([{"a":"********"},"********","tokx"])"},
        {R"({"Password": "kept"})", {}, R"({"Password":"kept"})"},
        {"not json", {}, "********"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(APIManager::maskSecrets(c.json, c.secrets, nullptr), c.expected) << c.json;
}

// The service program's connection is served as the server's own account without authAsync.
TEST(APIManagerHooks, PreEstablishedConnectionActsAsTheServerAccount) {
    // A TCP pair on 127.0.0.1, so that the server serves it without TLS.
    int fds[2] = {-1, -1};
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        // The bind used port 0, so the system chose the port; this writes it back into addr, where
        // the connect below takes it from.
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        fds[1] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // This returns before accept4 is called, because the kernel completes the connection into
        // the listener's backlog. One thread can therefore set up both ends.
        ASSERT_EQ(::connect(fds[1], reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        fds[0] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        ASSERT_GE(fds[0], 0);
    }
    apitest::Server server(false);
    // Must be set before run(), as the serving thread takes up the pre-established connection from
    // then on.
    server.mgr.mLocalAuthUser = Superusers::processAccountName();
    Socket pre;
    pre.attach(static_cast<SocketHandle>(fds[0]));
    // fds[0] is the server's end and moves through run() into listenAndRun, so pre is not to be
    // used afterwards; fds[1] is the client's end.
    server.run(std::move(pre));
    apitest::RawClient local;
    local.adopt(fds[1]);
    // Mask 0 asks for no permission bit but still for an authenticated user, so success without
    // test.login shows that the connection already has one.
    apitest::Reply r = local.call(request("test.check", R"({"mask": 0})"));
    EXPECT_TRUE(r.success) << r.text;

    // An ordinary connection to the same server gains nothing from the local account and still has
    // to log on.
    apitest::RawClient other;
    ASSERT_TRUE(other.connect(server.port()));
    r = other.call(request("test.check", R"({"mask": 0})"));
    EXPECT_EQ(r.errorType, "NotAuthenticated") << r.text;
}

// A token user's answers hide every record's owner; everyone else's show it.
TEST(APIManagerHooks, TokenUsersGetTheirAnswersInOwnerHiding) {
    // The server is not started: the hook is called directly with hand-made connection data.
    apitest::Server server(false);
    APIManager::ConnectionData data;
    apitest::Input in;
    in.connectionData = &data;
    struct Case {
        const char* who;
        User::Ptr user;
        bool hiding;
    };
    w4::WinSID owner;
    ASSERT_TRUE(owner.fromCurrentUser());
    User::Ptr tokenUser = User::makeTokenUser(Superusers::processAccountName(), owner,
                                              SharedTokenSessionId{"token", "7291846350"},
                                              RootPath{"/tmp", false}, 3);
    ASSERT_TRUE(tokenUser->authenticate(""));
    const Case cases[] = {
        {"nobody", nullptr, false},
        {"process account", apitest::userWithWord(Permission(3)), false},
        {"token user", tokenUser, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        data.user = c.user;
        // A new Output for each case, so that a flag set for one user cannot carry over to the
        // next.
        apitest::Output out;
        server.mgr.onBeforeRequest(in, out);
        EXPECT_EQ(out.result.mOwnerHiding, c.hiding);
    }
}

} // namespace
} // namespace vq

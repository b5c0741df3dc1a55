// ConnectionTest against a scripted API client: the rows and their order, both login
// branches, what the remote apiVersion changes, where credentials may go, and that no
// secret reaches the report, the result, the log or standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arch/crashlog.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "server/destinations/connectiontest.h"
#include "support/logcapture.h"

namespace vq {
namespace {

constexpr u32 kLoopback = 0x7F000001;
// Serves as a server that is not local, for the rule on where credentials may go.
constexpr u32 kRemote = 0x0A010203;  // 10.1.2.3, never contacted: the client is scripted
constexpr u16 kApiPort = 8886;
const std::string kPem =
    "-----BEGIN CERTIFICATE-----\nMIIBpinnedcertificate\n-----END CERTIFICATE-----\n";
// Set as the destination's public key in every run, so that it would show up in the recorded
// certificates if it were handed to the client in place of the PEM.
const std::string kChannelKey = "destination-secure-channel-key";
// This and the token are searched for as plain substrings in the output, so they must be texts
// that no ordinary message contains.
const std::string kPassword = "pw-Secret-93";
const std::string kToken = "tok-Secret-41";

// One recorded client call. Only the fields that belong to the named method are filled. In the
// optional ones, nullopt means that the client was passed a null pointer, which is not the same as
// an empty string.
struct Call {
    explicit Call(std::string n) : name(std::move(n)) {}
    std::string name;
    std::string host;
    u16 port = 0;
    std::string certificates;
    std::optional<std::string> userName, password, token, tokenSession;
    u64 requestId = 0;
};

// What the remote side answers; every call is recorded.
struct Script {
    std::string connectError;                   // non-empty: connect throws it
    bool serverInfoOk = true;
    // Version 31 is the lowest that reports permissions, so a default run covers that path. The
    // permissions here differ from those in loginInfo, which shows which of the two answers the
    // credentials row is built from.
    std::string serverInfo = R"({"apiVersion": 31, "serverName": "far", "revision": 7,
        "user": {"permissions": 5}, "receiver": {"receiverPort": 9500, "authRequired": true}})";
    bool authOk = true;
    std::string authMessage;
    std::string authThrows;                     // non-empty: authAsync throws it
    u64 requestId = 77;
    bool resultOk = true;
    std::string resultMessage;
    bool loginInfoOk = true;
    std::string loginInfo = R"({"user": {"superuser": true, "permissions": 127498}})";
    // Grows over successive runs. A test with several cases must clear it or assign a new Script
    // between them, because the client's answers depend on it.
    std::vector<Call> calls;
};

// Returns void because ASSERT_TRUE needs that. A parse failure leaves this function only: the
// caller goes on with the result unset, and the test is marked failed.
void fill(const std::string& json, ConnectionTest::APIResult& out) {
    w4::JsonReader reader(false);
    ASSERT_TRUE(reader.parse(json));
    out.result = reader.root();
}

// Keeps a null pointer apart from an empty string, which the login checks rely on.
std::optional<std::string> opt(const std::string* text) {
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// ConnectionTest owns the client and destroys it with itself, so the client keeps only a reference
// to the fixture's Script. The recorded calls can then be read after the run.
class ScriptedClient : public ConnectionTest::Client {
public:
    explicit ScriptedClient(Script& script) : mScript(script) {}

    void connect(const std::string& host, u16 port,
                 const std::string& trustedCertificates) override {
        Call call{"connect"};
        call.host = host;
        call.port = port;
        call.certificates = trustedCertificates;
        // Recorded before the throw, so that a failed connect still appears in the call list.
        mScript.calls.push_back(call);
        if (!mScript.connectError.empty())
            throw std::runtime_error(mScript.connectError);
    }
    bool getServerInfo(ConnectionTest::APIResult& out) override {
        // The same method is called before and after login and must answer differently. A recorded
        // superuser call marks the login as done: in a full run the first call finds none and
        // gives serverInfo, the second finds it and gives loginInfo. With calls left over from an
        // earlier run, the first call would wrongly give loginInfo.
        bool afterLogin = false;
        for (const Call& c : mScript.calls)
            afterLogin |= c.name == "superuser";
        mScript.calls.push_back(Call{"getServerInfo"});
        out.success = afterLogin ? mScript.loginInfoOk : mScript.serverInfoOk;
        out.message = out.success ? "" : "no info here";
        // The body is filled in even on failure, so a caller that ignored the return value would
        // be caught reporting it.
        fill(afterLogin ? mScript.loginInfo : mScript.serverInfo, out);
        return out.success;
    }
    // Records which pointers were null, then throws or answers. On a throw the request id is left
    // unset.
    bool authAsync(const std::string* userName, const std::string* password,
                   const std::string* token, const std::string* tokenSession, u64& requestId,
                   ConnectionTest::APIResult& out) override {
        Call call{"authAsync"};
        call.userName = opt(userName);
        call.password = opt(password);
        call.token = opt(token);
        call.tokenSession = opt(tokenSession);
        mScript.calls.push_back(call);
        if (!mScript.authThrows.empty())
            throw std::runtime_error(mScript.authThrows);
        requestId = mScript.requestId;
        out.success = mScript.authOk;
        out.message = mScript.authMessage;
        return out.success;
    }
    bool getRequestResult(u64 requestId, ConnectionTest::APIResult& out) override {
        Call call{"getRequestResult"};
        // Lets the tests check that the id handed out by authAsync is the one asked about here.
        call.requestId = requestId;
        mScript.calls.push_back(call);
        out.success = mScript.resultOk;
        out.message = mScript.resultMessage;
        return out.success;
    }
    // Fails on purpose: the login must pass all the same. The record it leaves is what switches
    // getServerInfo to its second answer.
    bool superuser(ConnectionTest::APIResult& out) override {
        mScript.calls.push_back(Call{"superuser"});
        out.success = false;  // ignored by the test either way
        return false;
    }

private:
    Script& mScript;
};

std::vector<std::string> names(const std::vector<Call>& calls) {
    std::vector<std::string> out;
    for (const Call& c : calls)
        out.push_back(c.name);
    return out;
}

// The keys that open a line at the given indent of the writer's pretty form (one blank per
// level), in the order written.
std::vector<std::string> keysAtIndent(const std::string& text, size_t indent) {
    // The prefix is a line break, exactly the given number of blanks and a quote. A deeper line
    // has another blank where the quote should be and does not match, so nested keys are left out.
    std::vector<std::string> out;
    std::string prefix = "\n" + std::string(indent, ' ') + "\"";
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        // For indent 1 and a line holding a blank and "ping": the match ends just after the
        // opening quote, and the text up to the next quote, ping, is the key.
        size_t start = at + prefix.size();
        out.push_back(text.substr(start, text.find('"', start) - start));
    }
    return out;
}

// Trailing line breaks are dropped so that the expected report can add exactly one, whatever
// getSystemInfo ends with.
std::string systemLines() {
    std::string info;
    w4::getSystemInfo(&info);
    while (!info.empty() && info.back() == '\n')
        info.pop_back();
    return info;
}

// Each call of run() makes a new ConnectionTest and a new client over the one Script of the
// fixture. A test changes the script, runs, then compares the rows, the written JSON, the report
// and the recorded calls.
class ConnectionTestTest : public ::testing::Test {
protected:
    // One run seen from two sides: rows holds the records as ConnectionTest keeps them, result is
    // the JSON text parsed back. A value that is undefined in a record can be checked as null in
    // the JSON.
    struct Run {
        std::string resultText;
        std::string report;
        std::map<std::string, ConnectionTest::TestRecord> rows;
        w4::JsonNode result;
    };

    // Destination and credentials are set before run(), and the result is written whether or not
    // the run succeeded. Exceptions scripted for the client must be dealt with inside
    // ConnectionTest, as there is no catch here.
    Run run(u32 ip = kLoopback, const std::string& pinned = "",
            const std::string& user = "alice", const std::string& password = kPassword,
            const std::string& token = "") {
        ConnectionTest test(std::make_unique<ScriptedClient>(script), pinned);
        DestinationManager::DestinationInfo info;
        // An ip of 0 leaves the address at its default, which gives the case of a destination
        // without an IPv4 address.
        if (ip != 0)
            info.destinationAddress = NetAddress(ip, kApiPort);
        info.destinationPublicKey = kChannelKey;
        test.setDestination(info);
        test.setCredentials(user, password, token);
        test.run();
        w4::json::Writer writer;
        test.writeResult(writer);
        Run out;
        out.resultText = writer.getString();
        out.report = test.report();
        out.rows = test.tests();
        w4::JsonReader reader(false);
        EXPECT_TRUE(reader.parse(out.resultText));
        out.result = reader.root();
        return out;
    }

    // Nodes are compared by their written form, with both sides going through the same writer, so
    // that layout cannot make them differ.
    static std::string text(const w4::JsonNode& node) {
        w4::json::Writer writer;
        writer << node;
        return writer.getString();
    }

    Script script;
};

TEST_F(ConnectionTestTest, FullRunWritesEveryRowInNameOrderWithReport) {
    Run r = run();

    // The six rows come in name order, which is not the order of the steps, and the log follows
    // them as the last key.
    EXPECT_EQ((std::vector<std::string>{"connectivity", "credentials", "download", "ping",
                                        "serverInfo", "upload", "log"}),
              keysAtIndent(r.resultText, 1));
    // Four fields for each of six rows make 24 keys. The spelling "sucess" is the key that is
    // written, so readers of the JSON depend on it.
    std::vector<std::string> fields;
    for (int i = 0; i < 6; ++i)
        fields.insert(fields.end(), {"sucess", "message", "result", "log"});
    EXPECT_EQ(fields, keysAtIndent(r.resultText, 2));

    const w4::JsonNode& result = r.result;
    EXPECT_TRUE(result["connectivity"]["sucess"].boolValue());
    EXPECT_EQ("success!", result["connectivity"]["message"].string());
    EXPECT_TRUE(result["connectivity"]["result"].isNull());
    EXPECT_EQ("Establish connection to 127.0.0.1:8886", result["connectivity"]["log"].string());

    EXPECT_TRUE(result["serverInfo"]["sucess"].boolValue());
    EXPECT_EQ("success!", result["serverInfo"]["message"].string());
    // The server's answer has to arrive in the row whole. It is parsed here from the same script
    // text, so a changed default script needs no change to this check.
    ConnectionTest::APIResult expected;
    fill(script.serverInfo, expected);
    EXPECT_EQ(text(expected.result), text(result["serverInfo"]["result"]));

    EXPECT_TRUE(result["credentials"]["sucess"].boolValue());
    EXPECT_EQ("Successful login with user: alice", result["credentials"]["message"].string());
    EXPECT_EQ("yes", result["credentials"]["result"]["superuser"].string());
    // Permissions are written as lower-case hex without a prefix: 127498 is 65536 + 15*4096 +
    // 2*256 + 10, hence 1f20a. The superuser flag becomes the word yes.
    EXPECT_EQ("1f20a", result["credentials"]["result"]["permissions"].string());  // 127498

    // Even a full run leaves these three rows untouched. The isScalar check shows that the false
    // was really written and is not just a missing key.
    for (const char* untouched : {"ping", "upload", "download"}) {
        SCOPED_TRACE(untouched);
        EXPECT_TRUE(result[untouched]["sucess"].isScalar());
        EXPECT_FALSE(result[untouched]["sucess"].boolValue());
        EXPECT_EQ("pending", result[untouched]["message"].string());
        EXPECT_TRUE(result[untouched]["result"].isNull());
        EXPECT_EQ("", result[untouched]["log"].string());
    }

    // The report is the system part, an empty-line-free "Client App" heading and the success line.
    // The same text must appear under the log key.
    std::string report = "System Overview\n" + systemLines() + "\nClient App\nsuccess!\n";
    EXPECT_EQ(report, r.report);
    EXPECT_EQ(report, result["log"].string());
    EXPECT_NE(std::string::npos, report.find("OS: Linux"));

    // The order matters to what follows: the indexes 0, 2 and 3 used below rest on it. The second
    // getServerInfo comes after the login and supplies the credentials result.
    EXPECT_EQ((std::vector<std::string>{"connect", "getServerInfo", "authAsync",
                                        "getRequestResult", "superuser", "getServerInfo"}),
              names(script.calls));
    EXPECT_EQ("127.0.0.1", script.calls[0].host);
    EXPECT_EQ(kApiPort, script.calls[0].port);
    const Call& auth = script.calls[2];
    EXPECT_EQ("alice", auth.userName.value_or("<none>"));
    EXPECT_EQ(kPassword, auth.password.value_or("<none>"));
    // A user login must pass null for both token arguments, not empty strings.
    EXPECT_FALSE(auth.token);
    EXPECT_FALSE(auth.tokenSession);
    EXPECT_EQ(77u, script.calls[3].requestId);
}

// A token selects the token branch, which leaves out the user name even when one was given and
// sends the password only if it is not empty. Without a token the user branch sends user and
// password as they are, even empty ones.
TEST_F(ConnectionTestTest, LoginBranchesSendOnlyWhatTheyShould) {
    struct Case {
        const char* name;
        std::string user, password, token;
        // What the client must have been passed, where nullopt stands for a null pointer. The last
        // case expects empty strings, so the two must not be mixed up.
        std::optional<std::string> sentUser, sentPassword, sentToken;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"token and password", "alice", kPassword, kToken, std::nullopt, kPassword, kToken,
         "Successful login with token "},
        {"token alone", "alice", "", kToken, std::nullopt, std::nullopt, kToken,
         "Successful login with token "},
        {"user and password", "alice", kPassword, "", "alice", kPassword, std::nullopt,
         "Successful login with user: alice"},
        {"nothing given: the user branch sends both empty", "", "", "", "", "", std::nullopt,
         "Successful login with user: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also resets the client: a superuser record from the previous case would make it answer
        // the first getServerInfo as if already logged in.
        script.calls.clear();
        Run r = run(kLoopback, "", c.user, c.password, c.token);
        EXPECT_TRUE(r.rows["credentials"].passed);
        EXPECT_EQ(c.message, r.rows["credentials"].message);
        // Ends the test before the indexes 2 and 3 are read from a list that is too short.
        ASSERT_GE(script.calls.size(), 4u);
        const Call& auth = script.calls[2];
        ASSERT_EQ("authAsync", auth.name);
        EXPECT_EQ(c.sentUser, auth.userName);
        EXPECT_EQ(c.sentPassword, auth.password);
        EXPECT_EQ(c.sentToken, auth.token);
        EXPECT_FALSE(auth.tokenSession);
        EXPECT_EQ("getRequestResult", script.calls[3].name);
        EXPECT_EQ(77u, script.calls[3].requestId);
    }
}

// Only a server newer than API version 30 reports its permissions.
TEST_F(ConnectionTestTest, ApiVersionDecidesWhetherPermissionsAreReported) {
    struct Case {
        const char* name;
        std::string serverInfo;
        std::string loginInfo;
        std::string expected;
    };
    // 30 and 31 lie on either side of the limit. A missing version is treated like an old one.
    // With version 31, 255 is written as ff and 0 as 0, so zero permissions are still reported,
    // and a missing superuser flag gives no.
    const std::vector<Case> cases = {
        {"30", R"({"apiVersion": 30})", R"({"user": {"superuser": true, "permissions": 255}})",
         R"({"superuser":"yes"})"},
        {"31", R"({"apiVersion": 31})", R"({"user": {"superuser": true, "permissions": 255}})",
         R"({"permissions":"ff","superuser":"yes"})"},
        {"none reported", R"({})", R"({"user": {"superuser": true, "permissions": 255}})",
         R"({"superuser":"yes"})"},
        {"31, no superuser flag", R"({"apiVersion": 31})", R"({"user": {"permissions": 0}})",
         R"({"permissions":"0","superuser":"no"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script.calls.clear();
        script.serverInfo = c.serverInfo;
        script.loginInfo = c.loginInfo;
        Run r = run();
        EXPECT_TRUE(r.rows["credentials"].passed);
        // The writer's blanks and line breaks are removed so that the expected texts fit on one
        // line. This works because no expected key or value contains either.
        std::string compact = text(r.result["credentials"]["result"]);
        compact.erase(std::remove_if(compact.begin(), compact.end(),
                                     [](char ch) { return ch == ' ' || ch == '\n'; }),
                      compact.end());
        EXPECT_EQ(c.expected, compact);
    }
}

// Three levels are mixed on purpose: keys at the top, permissions under user, and the port,
// encryption and buffer size under receiver. All of them end up in one flat struct.
TEST_F(ConnectionTestTest, ParseServerInfoReadsNestedKeysAndLeavesAbsentOnesZero) {
    ConnectionTest::APIResult reply;
    fill(R"({"apiVersion": 31, "apiControlPort": 8886, "serverId": "ab", "revision": 9,
        "APITokensAvailable": true, "user": {"permissions": 4096},
        "receiver": {"receiverPort": 9500, "encryptionEnabled": true,
                     "socketRecvBufferSize": 5242880}})", reply);
    ConnectionTest::RemoteServerInfo info;
    ConnectionTest::parseServerInfo(reply.result, info);
    EXPECT_EQ(31, info.apiVersion);
    EXPECT_EQ(8886, info.apiControlPort);
    EXPECT_EQ("ab", info.serverId);
    EXPECT_EQ(9u, info.revision);
    EXPECT_TRUE(info.APITokensAvailable);
    EXPECT_EQ(4096u, info.permissions);
    EXPECT_EQ(9500, info.receiverPort);
    EXPECT_TRUE(info.encryptionEnabled);
    EXPECT_EQ(5242880u, info.socketRecvBufferSize);
    // These three are missing from the reply, one at the top level and two from the receiver part,
    // and must read as empty, false and zero.
    EXPECT_EQ("", info.serverName);
    EXPECT_FALSE(info.authRequired);
    EXPECT_EQ(0u, info.socketSendBufferSize);
}

// The client is handed the pinned PEM certificate, never the destination's secure-channel
// key; without a pinned certificate credentials go to 127.0.0.1 alone.
TEST_F(ConnectionTestTest, CredentialsGoOnlyToAVerifiedOrLocalServer) {
    struct Case {
        const char* name;
        u32 ip;
        std::string pinned;
        // Whether authAsync may be called at all, and so also whether the credentials row passes.
        bool sent;
    };
    const std::vector<Case> cases = {
        {"remote, nothing pinned", kRemote, "", false},
        {"remote, certificate pinned", kRemote, kPem, true},
        {"loopback, nothing pinned", kLoopback, "", true},
        {"loopback, certificate pinned", kLoopback, kPem, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Goes through both login branches, since the rule must hold for a token as well as for a
        // user name and password.
        for (const std::string& token : {std::string(), kToken}) {
            script.calls.clear();
            Run r = run(c.ip, c.pinned, "alice", kPassword, token);
            ASSERT_FALSE(script.calls.empty());
            // Equal to the pinned text in every case, so it is empty when nothing is pinned. The
            // channel key that run() always sets must not take its place.
            EXPECT_EQ(c.pinned, script.calls[0].certificates);
            // Connecting and reading the server info carry no credentials, so these rows pass even
            // where the login is withheld.
            EXPECT_TRUE(r.rows["connectivity"].passed);
            EXPECT_TRUE(r.rows["serverInfo"].passed);
            std::vector<std::string> called = names(script.calls);
            bool authCalled =
                std::find(called.begin(), called.end(), "authAsync") != called.end();
            EXPECT_EQ(c.sent, authCalled);
            EXPECT_EQ(c.sent, r.rows["credentials"].passed);
            if (!c.sent) {
                // The run has to stop before authAsync. Comparing the whole list also rules out a
                // later superuser or getServerInfo call.
                EXPECT_EQ((std::vector<std::string>{"connect", "getServerInfo"}), called);
                EXPECT_EQ("Credentials not sent: the server's certificate was not verified.",
                          r.rows["credentials"].message);
                EXPECT_TRUE(r.rows["credentials"].result.isUndefined());
            }
        }
    }
}

// A failed step holds its reason, the later rows stay pending, the result is written anyway.
TEST_F(ConnectionTestTest, AFailedStepEndsTheRunWithItsReason) {
    // setup changes a fresh Script so that one step fails. calls lists what the client may have
    // seen up to and including that step, which shows that nothing was tried afterwards.
    struct Case {
        const char* name;
        std::function<void(Script&)> setup;
        bool invalidAddress;
        std::string failedRow;
        std::string message;
        std::vector<std::string> calls;
    };
    // A throw from connect puts the exception text into the row unchanged. A refused answer is
    // given a prefix instead, as in "Failed " followed by "Invalid credentials.".
    const std::vector<Case> cases = {
        {"no IPv4 address", [](Script& s) { s.connectError = "Failed to resolve host name: x"; },
         true, "connectivity", "Failed to resolve host name: x", {"connect"}},
        {"connect times out",
         [](Script& s) { s.connectError = "Failed to establish network connection: Timed out."; },
         false, "connectivity", "Failed to establish network connection: Timed out.",
         {"connect"}},
        {"server info refused", [](Script& s) { s.serverInfoOk = false; }, false, "serverInfo",
         "Could not get server info. Message: no info here", {"connect", "getServerInfo"}},
        {"login refused",
         [](Script& s) {
             s.authOk = false;
             s.authMessage = "Invalid credentials.";
         },
         false, "credentials", "Failed Invalid credentials.",
         {"connect", "getServerInfo", "authAsync"}},
        {"login result refused",
         [](Script& s) {
             s.resultOk = false;
             s.resultMessage = "Login failed.";
         },
         false, "credentials", "Failed Login failed.",
         {"connect", "getServerInfo", "authAsync", "getRequestResult"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's failure settings together with its recorded calls.
        script = Script();
        c.setup(script);
        Run r = run(c.invalidAddress ? 0 : kLoopback);
        EXPECT_EQ(c.calls, names(script.calls));
        EXPECT_FALSE(r.rows[c.failedRow].passed);
        EXPECT_EQ(c.message, r.rows[c.failedRow].message);
        // Six rows and the log: a failed run writes the same set of keys as a full one.
        EXPECT_EQ(7u, keysAtIndent(r.resultText, 1).size());
        // Walks the rows in the order of the steps, not by name. If serverInfo fails, connectivity
        // and serverInfo are passed over and credentials must be pending.
        bool later = false;
        for (const char* row : {"connectivity", "serverInfo", "credentials"}) {
            if (later) {
                EXPECT_EQ("pending", r.rows[row].message) << row;
            }
            // Set after the check, so that the failed row itself is not expected to be pending.
            later |= c.failedRow == row;
        }
        if (c.invalidAddress) {
            // Without an address the client is still called, with this placeholder as the host,
            // and the failure comes from its connect.
            EXPECT_EQ("<unknown>", script.calls[0].host);
            EXPECT_EQ("Establish connection to <unknown>", r.rows["connectivity"].log);
        }
        // The success line in the report stands for the connection alone. It is there when a later
        // step fails and missing only when connect did.
        bool connected = c.failedRow != "connectivity";
        EXPECT_EQ(connected, r.report.find("success!") != std::string::npos);
    }
}

// The login itself succeeded, so the row passes even though the second getServerInfo fails. The
// client still supplies a body with that failure, so the null shows that the body was not used.
TEST_F(ConnectionTestTest, LoginThenUnreadableServerInfoPassesWithoutResult) {
    script.loginInfoOk = false;
    Run r = run();
    EXPECT_TRUE(r.rows["credentials"].passed);
    EXPECT_TRUE(r.result["credentials"]["result"].isNull());
}

// No password or token in the report, the result, any log line or standard output, on a
// clean run, on refusals and when the client throws mid-login.
TEST_F(ConnectionTestTest, NoSecretInReportResultLogOrOutput) {
    struct Case {
        const char* name;
        std::function<void(Script&)> setup;
        std::string token;
    };
    const std::vector<Case> cases = {
        {"user login", [](Script&) {}, ""},
        {"token login", [](Script&) {}, kToken},
        {"refused", [](Script& s) { s.authOk = false; s.authMessage = "Invalid credentials."; },
         kToken},
        {"client throws", [](Script& s) { s.authThrows = "Failed to receive response."; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = Script();
        c.setup(script);
        // Made anew for each case, so that the count below covers the log lines of this run only.
        qvtest::LogCapture log(0x7f);
        ::testing::internal::CaptureStdout();
        Run r = run(kLoopback, "", "alice", kPassword, c.token);
        std::string out = ::testing::internal::GetCapturedStdout();
        for (const std::string& secret : {kPassword, kToken}) {
            EXPECT_EQ(std::string::npos, r.resultText.find(secret));
            EXPECT_EQ(std::string::npos, r.report.find(secret));
            EXPECT_FALSE(log.contains(secret));
            EXPECT_EQ(std::string::npos, out.find(secret));
        }
        // The user name may be printed, the password may not. The line is compared exactly,
        // spelling included, so any addition to standard output in a user login fails here.
        if (c.token.empty()) {
            EXPECT_EQ("tryig to login remote server with user alice\n", out);
        }
        // An exception during login goes to the log once and leaves the row pending. This differs
        // from a refused login, which writes its message to the row, and from a throw in connect,
        // whose text becomes the row's message.
        if (!script.authThrows.empty()) {
            EXPECT_EQ(1, log.count("Error Failed to receive response."));
            EXPECT_EQ("pending", r.rows["credentials"].message);
        }
    }
}

} // namespace
} // namespace vq

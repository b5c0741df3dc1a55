// "quorvelle api" as a user runs it, against a scripted server on 127.0.0.1: the usage and
// help texts, the option parse, the password, the requests sent for each sub-command, the
// printing of results and failures, transport failures and their exit codes, and the hiding of
// secrets from the process's command line.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apicommandrun.h"
#include "apiscripted.h"
#include "support/accounts.h"
#include "support/childprocess.h"
#include "support/testsupport.h"

// Starts the real program as a child process in test after test and compares its exit code, stdout
// and stderr with exact text, and often the requests that reached the server with an exact list.
// Most tests are tables: a row starts its own ScriptedServer, whose port goes into the options,
// runs the child to its end, then reads back what the server recorded. The server has to be
// started before the options are built, because they contain its port. A second fixture replaces
// the scripted server with real server processes and a test account, for TLS and real refusals,
// and skips without root.
extern char** environ;

namespace {

using namespace apicmdtest;

// Holds no state: servers and results live in the test bodies, so tests cannot affect each other
// through it. ApiCommandRealServer derives from it to add accounts and a directory.
class ApiCommand : public ::testing::Test {};

// Compared byte for byte with stdout, so the blanks before some line ends, the wrapping and the
// empty last line all count. A sub-command added to the program needs its line here, at the same
// place in the list.
const char* const kUsage =
    "quorvelle api help [cmd] -- print help\n"
    "quorvelle api cmd [options] -- execute API command:\n"
    "  --host arg (=localhost)        Address of Quorvelle server to control\n"
    "  --api-control-port arg (=8886) Default API port\n"
    "  --user arg                     User name for API authentication (cannot be used at the "
    "same time \n"
    "                                 as token)\n"
    "  --authToken arg                Token for API authentication (cannot be used at the same "
    "time as \n"
    "                                 user)\n"
    "  --authTokenSession arg         Token session for sharing transfers between instances of "
    "token \n"
    "                                 authentication\n"
    "  --superuser                    Run the API command as a superuser.\n"
    "  --wrangler                     Run the API command as a wrangler.\n"
    "  --no-auth                      Skip API authentication. If used, the 'user', "
    "'authToken', \n"
    "                                 'authTokenSession' and 'superuser' options are ignored.\n"
    "  --trusted-certs arg            PEM file of trusted server certificates, such as its "
    "api.crt.\n"
    "  --insecure                     Accept any server certificate.\n"
    "\n"
    "An API authentication password can be provided with the \"QUORVELLE_API_PASSWORD\" "
    "environment variable.\n"
    "Otherwise an interactive prompt will be provided.\n"
    "\n"
    "For more advanced help: quorvelle api help [command]\n"
    "\n"
    "List of commands:\n"
    "   help\n"
    "   addWrangler\n"
    "   createDestination\n"
    "   createManifest\n"
    "   createSharedToken\n"
    "   createAPIToken\n"
    "   createTransfer\n"
    "   deleteDestination\n"
    "   deleteManifest\n"
    "   deleteObjectUserData\n"
    "   deleteSandboxMapping\n"
    "   deleteSharedToken\n"
    "   deleteTransfer\n"
    "   deleteWrangler\n"
    "   updateSharedToken\n"
    "   updateAPIToken\n"
    "   echo\n"
    "   failTransfer\n"
    "   getConnection\n"
    "   getConnections\n"
    "   garbageCollect\n"
    "   getDestination\n"
    "   getDestinations\n"
    "   getEventLog\n"
    "   getManifest\n"
    "   getManifestFiles\n"
    "   getManifests\n"
    "   getSandboxMappings\n"
    "   getSharedToken\n"
    "   getSharedTokens\n"
    "   getRequestResult\n"
    "   getRequestStatus\n"
    "   getServerInfo\n"
    "   getThirdPartyLicenses\n"
    "   getTransfer\n"
    "   getTransfers\n"
    "   getWranglers\n"
    "   du\n"
    "   ls\n"
    "   lsList\n"
    "   lsRoots\n"
    "   mkdir\n"
    "   mkFile\n"
    "   mv\n"
    "   resumeTransfer\n"
    "   rm\n"
    "   schedulePing\n"
    "   updateBandwidthLimits\n"
    "   setExternalAddress\n"
    "   setSandboxMapping\n"
    "   setSendRateMax\n"
    "   setTransferPriority\n"
    "   setTransferSendRateMax\n"
    "   suspendTransfer\n"
    "   testConnection\n"
    "   updateConnectionParams\n"
    "   updateGarbageCollectSettings\n"
    "   updateObjectUserData\n"
    "   updateTransferDefaults\n"
    "   waitForManifest\n"
    "   waitForTransfer\n"
    "   registerSyncFolder\n"
    "   unregisterSyncFolder\n"
    "   validateSyncFolder\n"
    "   recvAllowOnlyAuthorizedClients\n"
    "   recvAddAuthorizedClient\n"
    "   recvRemoveAuthorizedClient\n"
    "   recvGetSources\n"
    "   recvGetTransfers\n"
    "   recvGetIdlePort\n"
    "\n";

// No server runs here. Each row has to end by itself with a text or a parse error, and a host such
// as "h" is not expected to be contacted.
TEST_F(ApiCommand, UsageAndHelpTexts) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string err;
    };
    // Three outcomes are told apart. Help and usage go to stdout with 0, and options without a
    // command count as a request for usage. An unknown name after help also goes to stdout, but
    // with 8. Words that do not parse go to stderr with 1. "--auth" is ambiguous because it begins
    // both "--authToken" and "--authTokenSession"; written in full, "--authToken" is accepted
    // although it too begins the longer name.
    const std::vector<Case> cases = {
        {{}, 0, kUsage, ""},
        {{"help"}, 0, kUsage, ""},
        {{"--host", "h", "--no-auth"}, 0, kUsage, ""},
        {{"help", "garbageCollect"},
         0,
         "Initiates an immediate garbage collection on the connected server.:\n"
         "  --force               If set, disregards the grace period for items that are \n"
         "                        ready to be garbage collected and discard immediately.\n\n",
         ""},
        {{"help", "setExternalAddress"},
         0,
         "Sets the server's external address.It can be either a full qualified domain name or "
         "IP address.:\n"
         "  --externalAddress arg A string represents the server's domain name or \n"
         "                        external IP address.\n\n",
         ""},
        {{"help", "getServerInfo"},
         0,
         "Returns information about the connected server, including its name and API "
         "version.:\n\n",
         ""},
        {{"help", "help"}, 0, "help [cmd] -- detailed help for commands:\n\n", ""},
        {{"help", "nosuch"}, 8, "Invalid command: nosuch\n\n", ""},
        {{"help", "--verbose"}, 1, "", errorLine("No command name after help.")},
        {{"--auth", "x", "getServerInfo"},
         1,
         "",
         errorLine("option '--auth' is ambiguous and matches '--authToken', and "
                   "'--authTokenSession'")},
        {{"--api-control-port", "-1", "getServerInfo"},
         1,
         "",
         errorLine("the argument ('-1') for option '--api-control-port' is invalid")},
    };
    for (const Case& c : cases) {
        // The first row has no words, so args[0] and args.back() would read from an empty vector;
        // it gets a fixed label instead.
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0] + " " + c.args.back());
        // A prompt would appear on stderr; the password must not even be asked for.
        const ApiRun run = runApi(c.args, {}, "typed\n");
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

// Command names are matched with their case, so "Help" is not "help" and gets as far as the
// password prompt. The order shows on stderr: first the prompt, then the look-up's error. Nothing
// about a failed connection to "h1" appears, so the look-up comes before connecting.
TEST_F(ApiCommand, PasswordIsReadBeforeTheLookUp) {
    const ApiRun run = runApi({"--user", "someone", "--host", "h1", "Help"}, {}, "typed\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Enter password for \"someone\"@h1: \n" +
                           errorLine("Unrecognized API command: Help"));
}

// One row per sub-command: the exact requests of a happy run and its output, then runs that
// the option parse refuses before anything is connected.
TEST_F(ApiCommand, SubcommandRequestsAndRefusals) {
    struct Case {
        std::vector<std::string> args;
        std::string call;  // the call's request text
        // The server's complete reply text to the call. The authentication requests before it get
        // their replies from scripted().
        std::string answer;
        std::string out;
    };
    // The name comes before the version here but after it in the expected output, which shows that
    // members are printed sorted and not in the order received.
    const std::string info = R"({"name": "srv", "apiVersion": 41})";
    // Sub-commands differ in what they tolerate. garbageCollect accepts a stray word and the
    // abbreviation "--fo", while getServerInfo, which has no options, lets even "--bogus x" pass.
    // An empty address is a value like any other and is sent as "", unlike a missing one, which
    // the table of refusals below covers.
    const std::vector<Case> cases = {
        {{"garbageCollect"}, request("garbageCollect", R"({"force":false})"),
         ScriptedServer::success(), ""},
        {{"garbageCollect", "--force", "stray"}, request("garbageCollect", R"({"force":true})"),
         ScriptedServer::success(), ""},
        {{"garbageCollect", "--fo"}, request("garbageCollect", R"({"force":true})"),
         ScriptedServer::success(), ""},
        {{"getServerInfo", "--bogus", "x"}, request("getServerInfo", "{}"),
         ScriptedServer::success(info), "{\n \"apiVersion\": 41,\n \"name\": \"srv\"\n}\n"},
        {{"getThirdPartyLicenses"}, request("getThirdPartyLicenses", "{}"),
         ScriptedServer::success(R"([{"n": 1}])"), "[{\n  \"n\": 1\n }]\n"},
        {{"setExternalAddress", "--externalAddress", "q.example"},
         request("setExternalAddress", R"({"externalAddress":"q.example"})"),
         ScriptedServer::success(), ""},
        {{"setExternalAddress", "--externalAddress", ""},
         request("setExternalAddress", R"({"externalAddress":""})"), ScriptedServer::success(),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        // A new server for each row starts with an empty record, so the comparison below can
        // demand the entire list.
        ScriptedServer server(scripted(c.answer));
        ASSERT_TRUE(server.start());
        const ApiRun run = runApi(at(server, c.args), kPassword);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
        // Equality of the whole vector checks order and number too: authentication, the fetch of
        // its result, then the call once. A repeated or additional request would fail the row.
        EXPECT_EQ(compacted(server.requests()),
                  (std::vector<std::string>{kAuth, kResult0, c.call}));
    }

    const std::vector<Refusal> refusals = {
        {{"garbageCollect", "--bogus"}, "unrecognised option '--bogus'"},
        {{"garbageCollect", "--force=yes"},
         "option '--force' does not take any arguments"},
        {{"setExternalAddress"}, "the option '--externalAddress' is required but missing"},
        {{"setExternalAddress", "--externalAddress"},
         "the required argument for option '--externalAddress' is missing"},
        {{"setExternalAddress", "--externalAddress", "a", "--externalAddress", "b"},
         "option '--externalAddress' cannot be specified more than once"},
        {{"nosuch"}, "Unrecognized API command: nosuch"},
    };
    // One server serves the whole table, because expectRefusals checks after each run that its
    // connection count is still 0. It needs no answers for the same reason. The password is
    // supplied so that no prompt mixes with the expected error line.
    ScriptedServer unconnected;
    ASSERT_TRUE(unconnected.start());
    expectRefusals(refusals, unconnected, kPassword);
}

TEST_F(ApiCommand, AuthenticationAndElevation) {
    struct Case {
        std::string name;
        std::vector<std::string> apiOptions;
        std::vector<std::string> env;
        // The request names in the order sent, compared as a whole, so an elevation that is
        // missing or superfluous shows up.
        std::vector<std::string> methods;
        int exitCode;
        std::string firstRequest;  // empty: not checked
    };
    // "--no-auth" drops the elevations along with the authentication, and so does an empty user
    // without a token, at least as far as logging in goes. A token alone logs in with an empty
    // password and without a prompt, which would show on stderr. When both elevations are asked
    // for and superuser is granted, wrangler is not requested.
    const std::vector<Case> cases = {
        {"no-auth", {"--no-auth", "--superuser", "--wrangler"}, {}, {"getServerInfo"}, 0, ""},
        {"token",
         {"--authToken", "tok", "--authTokenSession", "ses"},
         kPassword,
         {"authAsync", "getRequestResult", "getServerInfo"},
         0,
         request("authAsync", R"({"password":"pw","token":"tok","tokenSession":"ses"})")},
        {"token without user or password",
         {"--user", "", "--authToken", "tok"},
         {},
         {"authAsync", "getRequestResult", "getServerInfo"},
         0,
         request("authAsync", R"({"password":"","token":"tok","tokenSession":""})")},
        {"neither", {"--user", ""}, {}, {"getServerInfo"}, 0, ""},
        {"superuser", {"--superuser"}, kPassword,
         {"authAsync", "getRequestResult", "superuser", "getServerInfo"}, 0, ""},
        {"wrangler", {"--wrangler"}, kPassword,
         {"authAsync", "getRequestResult", "wrangler", "getServerInfo"}, 0, ""},
        {"superuser and wrangler", {"--superuser", "--wrangler"}, kPassword,
         {"authAsync", "getRequestResult", "superuser", "getServerInfo"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(scripted(ScriptedServer::success()));
        ASSERT_TRUE(server.start());
        // at() is not used here because it adds "--user tester", and these rows decide for
        // themselves whether there is a user.
        std::vector<std::string> args = {"--host", "127.0.0.1", "--api-control-port",
                                         std::to_string(server.port())};
        args = join(join(args, c.apiOptions), {"getServerInfo"});
        const ApiRun run = runApi(args, c.env);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(methodsOf(server.requests()), c.methods);
        // The checks above do not stop the test when they fail, so the first request is read only
        // if one arrived.
        if (!c.firstRequest.empty() && !server.requests().empty()) {
            EXPECT_EQ(compact(server.requests()[0]), c.firstRequest);
        }
    }
}

TEST_F(ApiCommand, RefusalsEndTheRunWithTheFailureLine) {
    struct Case {
        std::string name;
        std::vector<std::string> apiOptions;
        std::string refused;  // the method the server refuses
        std::vector<std::string> methods;
    };
    // A refused superuser still lets a wrangler request go out when both were asked for, but the
    // run then ends although this server grants wrangler: getServerInfo is absent from the
    // expected list. A refused wrangler on its own is not fatal and the call follows.
    const std::vector<Case> cases = {
        {"authentication", {}, "getRequestResult", {"authAsync", "getRequestResult"}},
        {"superuser", {"--superuser"}, "superuser",
         {"authAsync", "getRequestResult", "superuser"}},
        {"superuser then wrangler", {"--superuser", "--wrangler"}, "superuser",
         {"authAsync", "getRequestResult", "superuser", "wrangler"}},
        {"wrangler alone goes on", {"--wrangler"}, "wrangler",
         {"authAsync", "getRequestResult", "wrangler", "getServerInfo"}},
        {"call", {}, "getServerInfo", {"authAsync", "getRequestResult", "getServerInfo"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler captures this copy by value, so it owns its text and does not depend on the
        // table row.
        const std::string refused = c.refused;
        ScriptedServer server([refused](const std::string& req, size_t index) {
            if (methodOf(req) == refused)
                return ScriptedServer::Reply{{ScriptedServer::failure(R"("No, it's \\'not\\'.")")}};
            return scripted(ScriptedServer::success())(req, index);
        });
        ASSERT_TRUE(server.start());
        const ApiRun run = runApi(join(at(server, c.apiOptions), {"getServerInfo"}),
                                  kPassword);
        EXPECT_EQ(methodsOf(server.requests()), c.methods);
        if (c.refused == "wrangler") {
            EXPECT_EQ(run.exitCode, 0);
            continue;
        }
        EXPECT_EQ(run.exitCode, 8);
        EXPECT_EQ(run.out, "");
        // The line names the sub-command even when authentication or the elevation was what got
        // refused. The message is printed in quotes with apostrophes and backslashes escaped: it's
        // becomes it\'s, and the pair \' becomes \\\', one escape for each of its two characters.
        EXPECT_EQ(run.err, "getServerInfo failed: \"No, it\\'s \\\\\\'not\\\\\\'.\"\n");
    }
}

TEST_F(ApiCommand, ResultsAndFailureLinesAsPrinted) {
    struct Case {
        std::string name;
        std::string answer;
        int exitCode;
        // Objects put one member on a line with one blank of indent per level. An array of numbers
        // stays on one line, while an array of objects opens its first object right after the
        // bracket. Null and an absent return value both print nothing, but an empty object prints
        // as {}.
        std::string out;
        // Control bytes in a message are escaped so that they cannot act on a terminal: 0x1B comes
        // out as \x1B and 0x7F as \x7F, while newline, carriage return and tab get their short
        // forms. An empty message prints without quotes, and a reply that is not JSON leaves the
        // same bare line.
        std::string err;
    };
    // 18446744073709551615 is the largest unsigned 64-bit value. Passing it through a signed
    // integer or a double would change its digits, so the row guards the number handling as well
    // as the layout.
    const std::vector<Case> cases = {
        {"six lines", ScriptedServer::success(R"({"b": [1, 2], "a": {"x": true}})"), 0,
         "{\n \"a\": {\n  \"x\": true\n },\n \"b\": [1, 2]\n}\n", ""},
        {"array of objects", ScriptedServer::success(R"([{"p": 1, "q": -2}, {"r": "s"}])"), 0,
         "[{\n  \"p\": 1,\n  \"q\": -2\n }, {\n  \"r\": \"s\"\n }]\n", ""},
        {"big numbers", ScriptedServer::success(R"({"u": 18446744073709551615, "d": 0.5})"), 0,
         "{\n \"d\": 0.5,\n \"u\": 18446744073709551615\n}\n", ""},
        {"null", ScriptedServer::success("null"), 0, "", ""},
        {"no return", ScriptedServer::success(), 0, "", ""},
        {"empty object", ScriptedServer::success("{}"), 0, "{}\n", ""},
        {"backslash apostrophe", ScriptedServer::failure(R"("\\'")"), 8, "",
         "getServerInfo failed: \"\\\\\\'\"\n"},
        {"quote", ScriptedServer::failure(R"("say \"hi\"")"), 8, "",
         "getServerInfo failed: \"say \\\"hi\\\"\"\n"},
        {"empty message", ScriptedServer::failure(R"("")"), 8, "", "getServerInfo failed: \n"},
        {"control bytes", ScriptedServer::failure(R"("a\u001b[2Jb\nc\r\td\u007f")"), 8, "",
         "getServerInfo failed: \"a\\x1B[2Jb\\nc\\r\\td\\x7F\"\n"},
        {"not JSON", "this is no JSON", 8, "", "getServerInfo failed: \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(scripted(c.answer));
        ASSERT_TRUE(server.start());
        const ApiRun run = runApi(at(server, {"getServerInfo"}), kPassword);
        EXPECT_EQ(run.exitCode, c.exitCode);
        if (c.name == "not JSON") {
            // The JSON layer reports the parse on stdout as an ERROR line.
            EXPECT_NE(run.out.find("rapidjson: "), std::string::npos) << run.out;
        } else {
            EXPECT_EQ(run.out, c.out);
        }
        EXPECT_EQ(run.err, c.err);
    }
}

TEST_F(ApiCommand, TransportFailuresExitWith255) {
    struct Case {
        std::string name;
        ScriptedServer::Reply reply;
    };
    // A frame header announcing 64 MiB and one byte: refused before it is read.
    std::string oversized = "QS";
    // The size follows the two letters as eight bytes, lowest first. 64 MiB + 1 is 67108865, or
    // 0x4000001, which gives 01 00 00 04 and then four zero bytes. No body follows, so the header
    // alone has to cause the failure.
    const u64 size = 64ull * 1024 * 1024 + 1;
    for (int shift = 0; shift < 64; shift += 8)
        oversized.push_back(char((size >> shift) & 0xff));
    // Left as constructed, a reply sends nothing and keeps the connection open, the same empty
    // reply that scripted() gives to its held call.
    ScriptedServer::Reply silence;
    ScriptedServer::Reply closed;
    closed.close = true;
    ScriptedServer::Reply tooLarge;
    tooLarge.rawBytes = oversized;
    const std::vector<Case> cases = {
        {"closed", closed}, {"oversized", tooLarge}, {"silence", silence}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScriptedServer::Reply reply = c.reply;
        ScriptedServer server([reply](const std::string& req, size_t index) {
            // Only the last call gets the faulty reply. Authentication is answered normally, so
            // the failure happens while waiting for the result of an established session.
            if (methodOf(req) == "getServerInfo")
                return reply;
            return scripted(ScriptedServer::success())(req, index);
        });
        ASSERT_TRUE(server.start());
        const auto started = std::chrono::steady_clock::now();
        const ApiRun run = runApi(at(server, {"getServerInfo"}), kPassword);
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, errorLine("Failed to receive response."));
        if (c.name == "silence") {
            // All three rows print the same line, so the elapsed time is what proves that silence
            // ended in a timeout and not in an early error. Only a lower bound is checked, so a
            // slow machine cannot fail it. The client's own limit must stay below the 120 seconds
            // of finish(), whose SIGKILL would give 128 + 9 = 137 instead of 255.
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(14));
        }
    }

    // Nobody listening: the connection fails, and no failure line is printed.
    u16 port;
    {
        // The block destroys the server before the run, which leaves a port number that was valid
        // a moment ago and now has no listener.
        ScriptedServer gone(scripted(ScriptedServer::success()));
        ASSERT_TRUE(gone.start());
        port = gone.port();
    }
    const ApiRun run = runApi({"--host", "127.0.0.1", "--api-control-port",
                               std::to_string(port), "--no-auth", "getServerInfo"});
    EXPECT_EQ(run.exitCode, 255);
    // rfind with position 0 can match only at the very start, so this is a prefix test. The rest
    // of the message is left open.
    EXPECT_EQ(run.err.rfind("Quorvelle command error: Failed to", 0), 0u) << run.err;
}

TEST_F(ApiCommand, PasswordSources) {
    struct Case {
        std::string name;
        std::vector<std::string> env;
        std::string input;
        std::string password;
        std::string err;
    };
    // A variable that is set wins even when it is empty: it is sent as an empty password and
    // nothing is asked. Bytes that are not UTF-8 count as no password and lead to the prompt. From
    // a pipe only the first line is taken, so "more" is not part of the password. The rows with a
    // usable variable still offer "typed" on stdin, to show that it is not read as the password.
    const std::vector<Case> cases = {
        {"variable", {"QUORVELLE_API_PASSWORD=from env"}, "typed\n", "from env", ""},
        {"empty variable", {"QUORVELLE_API_PASSWORD="}, "typed\n", "", ""},
        {"not UTF-8", {"QUORVELLE_API_PASSWORD=\xff\xfe"}, "typed\n", "typed",
         "Enter password for \"tester\"@127.0.0.1: \n"},
        {"piped", {}, "piped secret\nmore\n", "piped secret",
         "Enter password for \"tester\"@127.0.0.1: \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(scripted(ScriptedServer::success(R"({"k": 1})")));
        ASSERT_TRUE(server.start());
        const ApiRun run = runApi(at(server, {"getServerInfo"}), c.env, c.input);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, "{\n \"k\": 1\n}\n");  // the prompt never reaches stdout
        EXPECT_EQ(run.err, c.err);
        ASSERT_FALSE(server.requests().empty());
        // The password is pasted into the JSON text unescaped, so a new row must not use quotes or
        // backslashes in it.
        EXPECT_EQ(compact(server.requests()[0]),
                  request("authAsync", R"({"userName":"tester","password":")" + c.password +
                                           R"("})"));
        // Searching for an empty string succeeds at position 0, so the row with an empty password
        // looks for a byte that the output does not contain.
        EXPECT_EQ(run.out.find(c.password.empty() ? "\x01" : c.password), std::string::npos);
    }
}

TEST_F(ApiCommand, CertificateOptionsCountOnlyInFull) {
    // An unreadable file ends the run before the password and the connection.
    const ApiRun missing = runApi({"--trusted-certs", "/nonexistent/api.crt", "--user", "u",
                                   "getServerInfo"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err,
              errorLine("Cannot read the trusted certificates file: /nonexistent/api.crt"));

    ScriptedServer server(scripted(ScriptedServer::success()));
    ASSERT_TRUE(server.start());
    // Abbreviations are not the certificate options: they reach the sub-command.
    for (const std::string word : {"--in", "--i", "--t", "--tr", "--insecure=1", "--trusted"}) {
        SCOPED_TRACE(word);
        // garbageCollect is chosen because it rejects options it does not know. getServerInfo
        // would let these words pass, and the test could not tell whether they had been taken as
        // certificate options.
        const ApiRun run = runApi(at(server, {"garbageCollect", word, "100"}), kPassword);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, errorLine("unrecognised option '" + word + "'"));
    }
    EXPECT_EQ(server.connections(), 0u);

    // Written in full they are taken out anywhere; a plain 127.0.0.1 connection ignores them.
    const ApiRun insecure = runApi(at(server, {"getServerInfo", "--insecure"}), kPassword);
    EXPECT_EQ(insecure.exitCode, 0);
    EXPECT_EQ(insecure.err, "Warning: the server's certificate is not verified.\n");
    // The joined and the separate spelling are mixed on purpose: the option is expected to be
    // refused when it appears twice, whichever way it is written.
    const ApiRun twice = runApi(
        at(server, {"--trusted-certs=/a", "--trusted-certs", "/b", "getServerInfo"}), kPassword);
    EXPECT_EQ(twice.exitCode, 1);
    const ApiRun noValue = runApi(at(server, {"getServerInfo", "--trusted-certs"}));
    EXPECT_EQ(noValue.exitCode, 1);
}

// The kernel separates the arguments with NUL bytes, and the binary read keeps them, so search the
// result with find() and do not treat it as a C string. If the process is gone the text is empty,
// so a caller that checks for the absence of something must also check for something present.
std::string readCommandLine(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST_F(ApiCommand, TokenValuesLeaveTheCommandLine) {
    // A value can stand in its own word, follow an equals sign, or belong to an abbreviated
    // option. "--authTokenS" is unambiguous because only the session option has an S at that
    // place.
    const std::vector<std::vector<std::string>> forms = {
        {"--authToken", "SECRET1", "--authTokenSession", "SECRET2"},
        {"--authToken=SECRET1", "--authTokenSession=SECRET2"},
        {"--authTokenS", "SECRET2", "--authToken", "SECRET1"},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form[0]);
        // The call is never answered, so the run waits while its command line is read.
        std::atomic<bool> waiting{false};
        // The handler writes to the flag from the server's side, so the flag is declared first and
        // outlives the server.
        ScriptedServer server(scripted(ScriptedServer::success(), "getServerInfo", &waiting));
        ASSERT_TRUE(server.start());
        // runApi() would block until the program ends. Holding the process gives access to its
        // pid, which is the program's own because no prefix is used.
        ApiProcess process(join(at(server, form), {"getServerInfo"}), kPassword, "");
        // The flag is set by the call that follows authentication, so by then the options have
        // been parsed and the token sent. Reading earlier could catch the command line before the
        // values are gone.
        ASSERT_TRUE(qvtest::eventually([&] { return waiting.load(); }, 10));
        const std::string cmdline = readCommandLine(process.pid());
        EXPECT_EQ(cmdline.find("SECRET"), std::string::npos) << cmdline;
        EXPECT_NE(cmdline.find("getServerInfo"), std::string::npos);
        // The option names and the command must still be there: an empty or unreadable command
        // line would pass the search for the secrets.
        EXPECT_NE(cmdline.find("--authToken"), std::string::npos);
        // The first request still carries the token, so the value was removed from the command
        // line without being lost to the program.
        EXPECT_NE(server.requests()[0].find("SECRET1"), std::string::npos);
        ::kill(process.pid(), SIGKILL);
    }
}

} // namespace

// The API password prompt on a real terminal.
TEST_F(ApiCommand, TerminalPromptHidesTheTypingAndRestoresTheTerminal) {
    ScriptedServer server(scripted(ScriptedServer::success(R"({"k": 1})")));
    ASSERT_TRUE(server.start());

    // The script types "tty-secret" and not the usual password. This works because the scripted
    // server answers by request name and does not check the password.
    auto typed = terminalRun(at(server, {"getServerInfo"}), "type");
    // The script reports texts as Python repr() output, hence the single quotes around them and,
    // in stdout below, line ends written as a backslash and an n.
    EXPECT_EQ(typed["prompt"], "'Enter password for \"tester\"@127.0.0.1: '");
    EXPECT_EQ(typed["echo_during"], "0");
    EXPECT_EQ(typed["echo_after"], "1");
    EXPECT_EQ(typed["exit"], "0");
    EXPECT_EQ(typed["terminal_rest"].find("tty-secret"), std::string::npos);
    EXPECT_EQ(typed["stdout"], "'{\\n \"k\": 1\\n}\\n'");
    ASSERT_FALSE(server.requests().empty());
    EXPECT_NE(server.requests()[0].find("\"tty-secret\""), std::string::npos);

    // The same server is used again, so the count taken here separates the first run's requests
    // from any the second might send.
    const size_t before = server.requests().size();
    auto interrupted = terminalRun(at(server, {"getServerInfo"}), "interrupt");
    EXPECT_EQ(interrupted["echo_during"], "0");
    // The program must die of SIGINT itself, not exit with a code, so that a calling shell sees
    // the interruption. Echo and line mode have to be back by then, because nothing restores them
    // after its death.
    EXPECT_EQ(interrupted["signal"], std::to_string(SIGINT));
    EXPECT_EQ(interrupted["echo_after"], "1");
    EXPECT_EQ(interrupted["icanon_after"], "1");
    EXPECT_EQ(interrupted["stdout"], "''");
    // Ctrl-C arrives at the prompt, before anything is sent, so the record has not grown.
    EXPECT_EQ(server.requests().size(), before);
}

// Real servers, started as child processes on a fresh state directory each.
class ApiCommandRealServer : public ApiCommand {
protected:
    void SetUp() override {
        // A skip or a fatal failure in SetUp keeps the test body from running, so the tests can
        // take the account for granted.
        if (!qvtest::isRoot())
            GTEST_SKIP() << "needs root to create the test account";
        ASSERT_TRUE(mAccounts.available());
    }
    // Starts a server whose API listens on `address`; its port, 0 on failure.
    int startServer(qvtest::ChildProcess& server, const std::string& stateDir,
                    const std::string& address) {
        ::mkdir(stateDir.c_str(), 0700);
        // Port 0 lets the system pick a free port, so servers can run side by side. The port
        // actually chosen is read from the log below.
        std::vector<std::string> argv = {qvtest::quorvelleBinary(), "server",
                                         "--persistent-state-dir", stateDir, "--api-port", "0",
                                         "--recv-port", "0", "--log-level", "9"};
        if (address != "127.0.0.1") {
            // Any peer but 127.0.0.1 talks TLS, and a connection to another loopback address
            // still comes from 127.0.0.1: so the server gets a network namespace with an
            // address of its own, which the client enters.
            std::string command =
                "ip link set lo up && ip addr add " + address + "/32 dev lo && exec";
            // Single quotes keep each word whole in the shell, so no word may contain an
            // apostrophe. The "exec" before them makes the server replace the shell, and unshare
            // likewise replaces itself, so the pid of the child process is the server's own;
            // inside() depends on that.
            for (const std::string& word : argv)
                command += " '" + word + "'";
            command += " --api-host " + address;
            argv = {"/usr/bin/unshare", "-n", "/bin/sh", "-c", command};
        }
        if (!server.start(argv, stateDir + ".log", {"QV_TEST_SKIP_NETWORK_WAIT=1"}))
            return 0;
        // The address is part of the phrase searched for, so the wait also confirms that the
        // server listens where it was told to.
        return server.waitForPort("Listening for API connections on " + address + ":", 60);
    }
    // A prefix for runApi() that enters the server's network namespace, the only place where its
    // address exists. It names the server by pid, so the server must still be running when it is
    // used.
    static std::vector<std::string> inside(const qvtest::ChildProcess& server) {
        return {"/usr/bin/nsenter", "-t", std::to_string(server.pid()), "-n"};
    }
    std::vector<std::string> as(const std::string& address, int port) {
        return {"--host", address, "--api-control-port", std::to_string(port), "--user",
                mAccounts.name("alice")};
    }
    std::vector<std::string> password() {
        return {"QUORVELLE_API_PASSWORD=" + qvtest::TestAccounts::password("alice")};
    }
    // True when jq reads the text as JSON.
    bool jqReads(const std::string& json) {
        const std::string file = mDir.file("out.json");
        qvtest::writeFile(file, json);
        // With -e, jq also fails when its last output is null or false or when there is no output
        // at all, so an empty text does not pass.
        return qvtest::runProgram({"/usr/bin/jq", "-e", ".", file}).exitCode == 0;
    }

    qvtest::TestAccounts mAccounts{{"alice"}, {}};
    // The servers are local to the test bodies and so end before this directory, which holds their
    // state and logs, is removed.
    qvtest::TempDir mDir;
};

TEST_F(ApiCommandRealServer, InformationAndRefusals) {
    qvtest::ChildProcess server;
    const int port = startServer(server, mDir.file("state"), "127.0.0.1");
    ASSERT_GT(port, 0) << qvtest::readFile(mDir.file("state.log"));

    for (const char* name : {"getServerInfo", "getThirdPartyLicenses"}) {
        SCOPED_TRACE(name);
        const ApiRun run = runApi(join(as("127.0.0.1", port), {name}), password());
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(jqReads(run.out)) << run.out;
    }
    const ApiRun wrong = runApi(join(as("127.0.0.1", port), {"getServerInfo"}),
                                {"QUORVELLE_API_PASSWORD=wrong"});
    EXPECT_EQ(wrong.exitCode, 8);
    // The wording belongs to the server, so only the beginning is compared. The line names the
    // sub-command although the login was refused.
    EXPECT_EQ(wrong.err.rfind("getServerInfo failed: \"", 0), 0u) << wrong.err;
    EXPECT_EQ(wrong.out, "");

    // A user without the superuser right is refused the elevation, and nothing is collected.
    const ApiRun elevated =
        runApi(join(as("127.0.0.1", port), {"--superuser", "garbageCollect"}), password());
    // startServer() passes no "--superuser" here, so alice lacks the right. The password is
    // correct, which leaves the elevation as the step that is refused.
    EXPECT_EQ(elevated.exitCode, 8);
    EXPECT_EQ(elevated.err.rfind("garbageCollect failed: \"", 0), 0u) << elevated.err;
}

// Any address other than plain loopback makes startServer() set up a namespace and the client use
// TLS, which is what the next test needs.
const std::string kTlsAddress = "10.77.0.1";

TEST_F(ApiCommandRealServer, ServerIdentityOverTls) {
    qvtest::ChildProcess server;
    const std::string state = mDir.file("state");
    const int port = startServer(server, state, kTlsAddress);
    ASSERT_GT(port, 0) << qvtest::readFile(state + ".log");
    // A second server's certificate is no proof of the first one's identity.
    qvtest::ChildProcess other;
    // This one stays on plain loopback outside the namespace. It is not contacted; it only
    // supplies an api.crt that is genuine but belongs to another server.
    ASSERT_GT(startServer(other, mDir.file("other"), "127.0.0.1"), 0);
    const auto netns = inside(server);
    // The hint comes first, then the usual failure line. The three refused runs below must print
    // exactly this, so a wrong certificate and none at all look alike to the user.
    const std::string kRefused = "The server's certificate was not accepted: give its "
                                 "certificate with --trusted-certs FILE, or accept any with "
                                 "--insecure.\n" +
                                 errorLine("Certificate verification failed: server identity "
                                           "not recognized.[Error No: 18]");

    const ApiRun trusted = runApi(
        join(as(kTlsAddress, port), {"getServerInfo", "--trusted-certs", state + "/api.crt"}),
        password(), "", netns);
    EXPECT_EQ(trusted.exitCode, 0) << trusted.err;
    EXPECT_TRUE(jqReads(trusted.out));

    const ApiRun system =
        runApi(join(as(kTlsAddress, port), {"getServerInfo"}), password(), "", netns);
    // A failed verification shares 255 with the transport failures, whereas 8 means that the
    // server was reached and refused.
    EXPECT_EQ(system.exitCode, 255);
    EXPECT_EQ(system.err, kRefused);

    // An abbreviation of --insecure that a sub-command takes for its own leaves verification on.
    const ApiRun abbreviated =
        runApi(join(as(kTlsAddress, port), {"updateGarbageCollectSettings", "--in", "100"}),
               password(), "", netns);
    EXPECT_EQ(abbreviated.exitCode, 255);
    // Had "--in" been taken for "--insecure", stderr would begin with the warning about the
    // unverified certificate instead of this refusal.
    EXPECT_EQ(abbreviated.err, kRefused);

    const ApiRun wrongCert = runApi(join(as(kTlsAddress, port),
                                         {"--trusted-certs=" + mDir.file("other") + "/api.crt",
                                          "getServerInfo"}),
                                    password(), "", netns);
    EXPECT_EQ(wrongCert.exitCode, 255);
    EXPECT_EQ(wrongCert.err, kRefused);

    const ApiRun insecure =
        runApi(join(as(kTlsAddress, port), {"--insecure", "getServerInfo"}), password(), "",
               netns);
    EXPECT_EQ(insecure.exitCode, 0);
    EXPECT_EQ(insecure.err, "Warning: the server's certificate is not verified.\n");
    EXPECT_TRUE(jqReads(insecure.out));
}

// A crash report made while the run waits shows the token values as "********". The run is
// made as the test account, whose home does not exist, so the report comes on stderr.
TEST_F(ApiCommandRealServer, CrashReportHidesTokenValues) {
    std::atomic<bool> waiting{false};
    // The held call keeps the run alive after the tokens have been parsed and sent, so the signal
    // arrives when the program has both values behind it.
    ScriptedServer server(scripted(ScriptedServer::success(), "getServerInfo", &waiting));
    ASSERT_TRUE(server.start());
    const std::string user = mAccounts.name("alice");
    ApiProcess process(at(server, {"--authToken=SECRET1", "--authTokenS", "SECRET2",
                                   "getServerInfo"}),
                       kPassword, "",
                       {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user,
                        "--clear-groups"});
    // finish() is evaluated only if the wait failed. It would otherwise consume the process before
    // the signal is sent.
    ASSERT_TRUE(qvtest::eventually([&] { return waiting.load(); }, 10)) << process.finish().err;
    ::kill(process.pid(), SIGSEGV);
    const ApiRun run = process.finish();
    // The program must still die of the signal after writing its report: 128 + 11 = 139 on Linux.
    EXPECT_EQ(run.exitCode, 128 + SIGSEGV);
    // Only the values are masked. The spelling stays as typed, with the equals sign in one option
    // and the abbreviation in the other.
    EXPECT_NE(run.err.find("--authToken=******** --authTokenS ******** getServerInfo"),
              std::string::npos)
        << run.err;
    // Both values begin with SECRET, so one search covers the two of them.
    EXPECT_EQ(run.err.find("SECRET"), std::string::npos);
    EXPECT_EQ(run.out.find("SECRET"), std::string::npos);
}

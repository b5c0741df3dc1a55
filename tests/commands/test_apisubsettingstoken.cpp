// The settings, event-log, echo and token sub-commands of "quorvelle api", run as the real
// program: the exact requests each sends to a scripted server on 127.0.0.1 and what it prints,
// the refusals of the option parse before anything is connected, the help texts, the token
// secrets kept off the command line, and the same sub-commands against real servers.
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apicommandrun.h"
#include "apirealservers.h"
#include "apiscripted.h"
#include "support/accounts.h"
#include "support/childprocess.h"
#include "support/testsupport.h"

namespace {

using namespace apicmdtest;

// Gives every test its own scripted server, so the requests recorded there come from that test's
// runs alone. The answer is the same object for any sub-command, which lets one table cover all of
// them with a single expected output.
class ApiSettingsToken : public ::testing::Test {
protected:
    // The script is fixed here but the server is started in SetUp: ASSERT_TRUE returns from the
    // function it stands in, which a constructor does not permit, and a fatal failure in SetUp
    // keeps the test body from running against a server that is not up.
    ApiSettingsToken() : server(scripted(ScriptedServer::success(R"({"id": "x1"})"))) {}
    void SetUp() override { ASSERT_TRUE(server.start()); }

    ScriptedServer server;
    // The constructor's answer {"id": "x1"} as the program prints it: one space of indentation,
    // one member to a line and a closing newline. The two must be changed together.
    const std::string kOut = "{\n \"id\": \"x1\"\n}\n";
};

// A row per sub-command and per way its options reach the request; every run prints the
// server's answer and nothing on stderr (an abbreviation is not taken for --insecure).
TEST_F(ApiSettingsToken, RequestsOfEachSubcommand) {
    // args begins with the sub-command's name and is never empty, since the trace below reads both
    // its first and its last word.
    struct Case {
        std::vector<std::string> args;
        std::string call;  // after authAsync and its result
    };
    // 2^64 - 1, the largest unsigned 64-bit value. It has to arrive digit for digit; a detour
    // through a signed integer or a double would change it, for instance to -1 or to
    // 18446744073709551616.
    const std::string kMax = "18446744073709551615";
    // An option that is not given is absent from the request, so a bare sub-command sends {},
    // while one given an empty value is sent as "" and one given 0 or false is sent as such. The
    // token sub-commands also show the mapping of names: those for shared tokens call methods
    // under "send.", those for API tokens do not. "--in" is accepted for
    // updateGarbageCollectSettings because only --intervalSeconds begins that way there.
    const std::vector<Case> cases = {
        {{"updateBandwidthLimits"}, request("updateBandwidthLimits", "{}")},
        {{"updateBandwidthLimits", "--incomingMaxConnections", "5"},
         request("updateBandwidthLimits", R"({"incomingMaxConnections":5})")},
        {{"updateBandwidthLimits", "--incomingLimitActive", "false"},
         request("updateBandwidthLimits", R"({"incomingLimitActive":false})")},
        // Every option, in the help's order; the request has an order of its own, the rates
        // are widened from single precision.
        {{"updateBandwidthLimits", "--incomingLimitActive", "YES", "--incomingRateLimit", "0.1",
          "--incomingMaxConnections", "4294967295", "--outgoingLimitActive", "off",
          "--outgoingRateLimit", "1000", "--borrowIncoming", "1", "--borrowOutgoing", "0"},
         request("updateBandwidthLimits",
                 R"({"incomingLimitActive":true,"incomingRateLimit":0.10000000149011612,)"
                 R"("incomingMaxConnections":4294967295,"borrowOutgoing":false,)"
                 R"("outgoingLimitActive":false,"outgoingRateLimit":1000.0,)"
                 R"("borrowIncoming":true})")},
        {{"updateBandwidthLimits", "--outgoingRateLimit", "-1"},
         request("updateBandwidthLimits", R"({"outgoingRateLimit":-1.0})")},
        {{"updateGarbageCollectSettings"}, request("updateGarbageCollectSettings", "{}")},
        {{"updateGarbageCollectSettings", "--intervalSeconds", "30"},
         request("updateGarbageCollectSettings", R"({"intervalSeconds":30})")},
        {{"updateGarbageCollectSettings", "--timeLimitSeconds", "0", "--intervalSeconds",
          "4294967295"},
         request("updateGarbageCollectSettings",
                 R"({"intervalSeconds":4294967295,"timeLimitSeconds":0})")},
        {{"updateGarbageCollectSettings", "--in", "100"},
         request("updateGarbageCollectSettings", R"({"intervalSeconds":100})")},
        {{"getEventLog"}, request("getEventLog", "{}")},
        {{"getEventLog", "--before", "0"}, request("getEventLog", R"({"before":0})")},
        {{"getEventLog", "--limit", "0", "--after", "1", "--before", kMax, "--eventName",
          "transferCreated"},
         request("getEventLog", R"({"eventName":"transferCreated","before":)" + kMax +
                                    R"(,"after":1,"limit":0})")},
        {{"echo"}, request("echo", "{}")},
        {{"echo", "--text", ""}, request("echo", R"({"text":""})")},
        {{"echo", "--te", "a \"b\""}, request("echo", R"({"text":"a \"b\""})")},
        {{"createSharedToken", "--manifestId", "m1"},
         request("send.createSharedToken", R"({"manifestId":"m1"})")},
        {{"createSharedToken", "--description", "d", "--password", "", "--timeLimitSeconds",
          "60", "--downloadLimit", "3", "--manifestId", "m1"},
         request("send.createSharedToken",
                 R"({"manifestId":"m1","password":"","downloadLimit":3,)"
                 R"("timeLimitSeconds":60,"description":"d"})")},
        {{"createSharedToken", "--manifestId", "m1", "--description", "d"},
         request("send.createSharedToken", R"({"manifestId":"m1","description":"d"})")},
        {{"createAPIToken"}, request("createAPIToken", "{}")},
        {{"createAPIToken", "--permissions", kMax, "--description", "d", "--password", "p",
          "--timeLimitSeconds", "0", "--path", "/data"},
         request("createAPIToken", R"({"path":"/data","password":"p","timeLimitSeconds":0,)"
                                   R"("description":"d","permissions":)" +
                                       kMax + "}")},
        {{"getSharedToken", "--token", "T"}, request("send.getSharedToken", R"({"token":"T"})")},
        {{"getSharedTokens"}, request("send.getSharedTokens", "{}")},
        {{"getSharedTokens", "--limit", "2"},
         request("send.getSharedTokens", R"({"limit":2})")},
        {{"updateSharedToken", "--token", "T"},
         request("send.updateSharedToken", R"({"token":"T"})")},
        {{"updateSharedToken", "--description", "", "--timeLimitSeconds", "9", "--token", "T"},
         request("send.updateSharedToken",
                 R"({"token":"T","timeLimitSeconds":9,"description":""})")},
        {{"updateAPIToken", "--token", "T"}, request("updateAPIToken", R"({"token":"T"})")},
        {{"updateAPIToken", "--token", "T", "--timeLimitSeconds", "9", "--description", "d"},
         request("updateAPIToken", R"({"token":"T","timeLimitSeconds":9,"description":"d"})")},
        {{"deleteSharedToken", "--token", "T"},
         request("send.deleteSharedToken", R"({"token":"T"})")},
    };
    // One server answers all the rows, so its record grows by three requests with each run. This
    // position is carried from row to row so that a comparison sees the requests of its own run
    // and not those of the rows before it.
    size_t before = 0;
    for (const Case& c : cases) {
        // Names the row in a failure message by its sub-command and last word. For a row without
        // options the two are the same word.
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const ApiRun run = runApi(at(server, c.args), kPassword);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, kOut);
        EXPECT_EQ(run.err, "");
        // The whole list is compared, so an additional request, a missing one or a different order
        // fails the row as much as a wrong parameter does.
        EXPECT_EQ(newRequests(server, before), (std::vector<std::string>{kAuth, kResult0, c.call}));
    }
}

// The server's refusal is the failure line under the sub-command's own name.
TEST(ApiSettingsTokenFailure, PrintsTheSubcommandsName) {
    // A server of its own, because the fixture's one answers with success. The quotes inside the
    // raw string belong to the JSON string that is the error, and they come out again in the
    // printed line.
    ScriptedServer server(
        scripted(ScriptedServer::failure(R"("You must have super user permission.")")));
    ASSERT_TRUE(server.start());
    // name is a std::string and not the literal itself so that it can be joined with + to the
    // expected message below.
    for (const std::string name : {"updateGarbageCollectSettings", "createAPIToken"}) {
        SCOPED_TRACE(name);
        const ApiRun run = runApi(at(server, {name}), kPassword);
        // 8 is the exit code for a request the server refused; a bad option ends with 1 instead,
        // as the refusals further down expect. Standard output stays empty, so a script reading it
        // never takes an error for an answer.
        EXPECT_EQ(run.exitCode, 8);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, name + " failed: \"You must have super user permission.\"\n");
    }
}

// At least one bad argv per sub-command: exit 1 through main's message, nothing connected.
TEST_F(ApiSettingsToken, BadOptionsExitOneUnconnected) {
    // Pairs of arguments and the expected message. The unsigned options are tried on both sides of
    // their range: -1, which a careless conversion would wrap to the maximum, and the first value
    // too large, 4294967296 (2^32) for 32 bits and 18446744073709551616 (2^64) for 64. The rates
    // do accept -1, as the requests above show, but not nan or an infinity, which JSON has no
    // number for. The ambiguity message lists its candidates alphabetically, not in the help's
    // order. "--text" as the last word lacks its value, whereas an empty word after it would be a
    // valid one.
    const std::vector<Refusal> refusals = {
        {{"updateBandwidthLimits", "--in", "true"},
         "option '--in' is ambiguous and matches '--incomingLimitActive', "
         "'--incomingMaxConnections', and '--incomingRateLimit'"},
        {{"updateBandwidthLimits", "--incomingRateLimit", "nan"},
         invalidArgument("nan", "incomingRateLimit")},
        {{"updateBandwidthLimits", "--outgoingRateLimit", "inf"},
         invalidArgument("inf", "outgoingRateLimit")},
        {{"updateBandwidthLimits", "--outgoingRateLimit", "-infinity"},
         invalidArgument("-infinity", "outgoingRateLimit")},
        {{"updateBandwidthLimits", "--borrowIncoming", "maybe"},
         invalidArgument("maybe", "borrowIncoming") +
             ". Valid choices are 'on|off', 'yes|no', '1|0' and 'true|false'"},
        {{"updateBandwidthLimits", "--incomingMaxConnections", "-1"},
         invalidArgument("-1", "incomingMaxConnections")},
        {{"updateGarbageCollectSettings", "--intervalSeconds", "-1"},
         invalidArgument("-1", "intervalSeconds")},
        {{"updateGarbageCollectSettings", "--timeLimitSeconds", "4294967296"},
         invalidArgument("4294967296", "timeLimitSeconds")},
        {{"getEventLog", "--before", "-1"}, invalidArgument("-1", "before")},
        {{"getEventLog", "--limit", "-1"}, invalidArgument("-1", "limit")},
        {{"echo", "--text"}, "the required argument for option '--text' is missing"},
        {{"createSharedToken", "--password", "p"},
         "the option '--manifestId' is required but missing"},
        {{"createSharedToken", "--manifestId", "m", "--downloadLimit", "-1"},
         invalidArgument("-1", "downloadLimit")},
        {{"createAPIToken", "--permissions", "-1"}, invalidArgument("-1", "permissions")},
        {{"createAPIToken", "--permissions", "18446744073709551616"},
         invalidArgument("18446744073709551616", "permissions")},
        {{"createAPIToken", "--token", "T"}, "unrecognised option '--token'"},
        {{"getSharedToken"}, "the option '--token' is required but missing"},
        {{"getSharedTokens", "--limit", "-1"}, invalidArgument("-1", "limit")},
        {{"updateSharedToken", "--timeLimitSeconds", "5"},
         "the option '--token' is required but missing"},
        {{"updateAPIToken", "--token", "T", "--timeLimitSeconds", "-1"},
         invalidArgument("-1", "timeLimitSeconds")},
        {{"deleteSharedToken", "--token"}, "the required argument for option '--token' is missing"},
    };
    // The server is up and would answer with success, so a bad option that slipped through the
    // parse would end in exit 0 and not in some connection error that could pass for a refusal.
    expectRefusals(refusals, server, kPassword);
}

// Compares the help of each sub-command character for character, so a change of wording, of an
// option's place or of its name's length has to be repeated here. A longer option name can move
// the description column of the whole block and with it every line break.
TEST(ApiSettingsTokenHelp, HelpTexts) {
    // The three options shared by updateSharedToken and updateAPIToken. The descriptions start
    // after 25 characters, the width of "  --timeLimitSeconds arg " with its indentation and one
    // space. The space at which a line was broken stays at its end, except where the text already
    // fills the line to 79 characters; trimming trailing blanks here would break the comparison.
    const std::string kTokenLines =
        "  --token arg            A shared token or API token. Tokens are return from \n"
        "                         createSharedToken() or createAPIToken().\n"
        "  --timeLimitSeconds arg Number of seconds from now before the shared or API \n"
        "                         token is no longer valid.\n"
        "  --description arg      Optional description of the shared or API token.\n\n";
    // The same --token text once more, for sub-commands that have no other option. Without
    // --timeLimitSeconds the description column starts after 24 characters and not 25, so the
    // block cannot be cut out of kTokenLines.
    const std::string kTokenOnly =
        "  --token arg           A shared token or API token. Tokens are return from \n"
        "                        createSharedToken() or createAPIToken().\n\n";
    // Each text is the description on one unwrapped line, a colon even after a full stop, the
    // options and an empty line. The column follows the longest option: --incomingMaxConnections
    // pushes it to 31 characters, and the short names of getEventLog leave it at 24. The runs of
    // spaces inside the getEventLog description are part of the text.
    const std::vector<HelpText> cases = {
        {"updateBandwidthLimits",
         "Sets limits on incoming and outgoing bandwidth utilizations. Bandwidth limits can "
         "only be modified by a superuser.:\n"
         "  --incomingLimitActive arg    Apply limits to incoming data.\n"
         "  --incomingRateLimit arg      The maximum rate that data will be received, in \n"
         "                               kilobits/second.\n"
         "  --incomingMaxConnections arg The maximum number of incoming connections \n"
         "                               permitted.\n"
         "  --outgoingLimitActive arg    Apply limits to outgoing data.\n"
         "  --outgoingRateLimit arg      The maximum rate that data will be sent, in \n"
         "                               kilobits/second.\n"
         "  --borrowIncoming arg         If there is an incoming rate limit, allow unused\n"
         "                               incoming bandwidth to be added to the outgoing \n"
         "                               rate limit.\n"
         "  --borrowOutgoing arg         If there is an outgoing rate limit, allow unused\n"
         "                               outgoing bandwidth to be added to the incoming \n"
         "                               rate limit.\n\n"},
        {"updateGarbageCollectSettings",
         "Configures garbage collection. Garbage collection can only be modified by a "
         "superuser.:\n"
         "  --intervalSeconds arg  The time, in seconds, between each garbage collection.\n"
         "                         Allowed range is from 60 (1 minute) to 2147483647 \n"
         "                         (about 68 years).\n"
         "  --timeLimitSeconds arg The grace period, in seconds, to allow for items that \n"
         "                         are ready to be garbage collected. If 0, all eligible \n"
         "                         items will be discarded immediately. If non-zero, keep\n"
         "                         items that have been ready for garbage collection for \n"
         "                         less time than specified. Allowed range is from 0 to \n"
         "                         2147483647 (about 68 years).\n\n"},
        {"getEventLog",
         "Returns the Quorvelle event log. The log is retrieved chronologically, ordered "
         "oldest event to newest. Optional parameters may be provided to filter which events "
         "are retrieved. Each event item contains two reliable keys:     _event: This is the "
         "event name; e.g. \"serverStarted\", \"transferUpdated\".     _timestamp: The "
         "timestamp of the event. Expressed in microseconds since the epoch. Remaining keys "
         "are dependent on the event type, typically those as described in the associated "
         "structure.:\n"
         "  --eventName arg       Filters an event log to include only this event type.\n"
         "  --before arg          Filters the results to include only items before this \n"
         "                        time.\n"
         "  --after arg           Filters the results to include only items after this \n"
         "                        time.\n"
         "  --limit arg           The maximum number of results to retrieve.\n\n"},
        {"echo",
         "Sends the (optionally) given text to the server, and returns it from the server.:\n"
         "  --text arg            An optional string to be echoed by the server.\n\n"},
        {"createSharedToken",
         "Creates a shared token that can be used for easy downloads of a manifest.:\n"
         "  --manifestId arg       A manifest ID. Manifest IDs are returned from \n"
         "                         createManifest(), and used in other methods to refer \n"
         "                         to a specific manifest.\n"
         "  --downloadLimit arg    Number of times a transfer can be initiated with the \n"
         "                         shared token.\n"
         "  --timeLimitSeconds arg Number of seconds from now before the shared or API \n"
         "                         token is no longer valid.\n"
         "  --password arg         Optional password required for validating a shared or \n"
         "                         API token.\n"
         "  --description arg      Optional description of the shared or API token.\n\n"},
        {"createAPIToken",
         "Creates an API token that can be used for file transfers as an inferior login "
         "method other than regular user/password login.:\n"
         "  --path arg             A path used for scoping a desired filesystem view of \n"
         "                         an API token.\n"
         "  --timeLimitSeconds arg Number of seconds from now before the shared or API \n"
         "                         token is no longer valid.\n"
         "  --password arg         Optional password required for validating a shared or \n"
         "                         API token.\n"
         "  --description arg      Optional description of the shared or API token.\n"
         "  --permissions arg      Defines API permission when authenticating with this \n"
         "                         token.\n\n"},
        {"getSharedToken",
         "Returns a structure describing the current state of a shared token.:\n" + kTokenOnly},
        {"getSharedTokens",
         "Returns a list of structures describing the current state of all shared tokens.:\n"
         "  --limit arg           The maximum number of results to retrieve.\n\n"},
        {"updateSharedToken", "Updates a shared token.:\n" + kTokenLines},
        {"updateAPIToken", "Updates an API token.:\n" + kTokenLines},
        {"deleteSharedToken",
         "Deletes a shared token. A shared token may be deleted at any time, even if there are "
         "active transfers using the token.:\n" +
             kTokenOnly},
    };
    expectHelpTexts(cases);
}

// The api token and a token password leave the process's command line once parsed, whichever
// way they are written, and appear in no output; the server reads /proc/PID/cmdline while the
// run waits for its answer.
TEST(ApiTokenSecrets, LeaveTheCommandLineOfAWaitingRun) {
    // One way of writing a secret, together with what must and must not be left of it on the
    // command line while the request is under way.
    struct Case {
        std::vector<std::string> args;
        std::string held;       // the method whose answer waits for the look
        std::string kept;       // a word that stays on the command line
        std::string sent;       // what the held request carries
    };
    // The rows cover a value in a word of its own and one joined with "=", full names and
    // abbreviations, and options before the sub-command as well as after it. In the "=" rows the
    // kept word ends in "=", so the option's name has to survive while its value goes. "--pat" and
    // "--passw" are about as short as the two can get, because "--pa" would fit both --path and
    // --password. The sent column shows that the value still reaches the server after it has left
    // the command line.
    const std::vector<Case> cases = {
        {{"--authToken", "TOKSECRET", "echo", "--text", "hi"},
         "echo",
         "--authToken",
         request("echo", R"({"text":"hi"})")},
        {{"--authToken=TOKSECRET", "--authTokenSession", "SESSSECRET", "getEventLog"},
         "getEventLog",
         "--authToken=",
         request("getEventLog", "{}")},
        {{"createSharedToken", "--manifestId", "m", "--password", "PWSECRET"},
         "send.createSharedToken",
         "--manifestId",
         request("send.createSharedToken", R"({"manifestId":"m","password":"PWSECRET"})")},
        {{"createSharedToken", "--manifestId", "m", "--pass=PWSECRET"},
         "send.createSharedToken",
         "--pass=",
         request("send.createSharedToken", R"({"manifestId":"m","password":"PWSECRET"})")},
        {{"createAPIToken", "--pat", "/p", "--passw", "PWSECRET"},
         "createAPIToken",
         "/p",
         request("createAPIToken", R"({"path":"/p","password":"PWSECRET"})")},
        {{"getSharedToken", "--token", "TOKSECRET"},
         "send.getSharedToken",
         "--token",
         request("send.getSharedToken", R"({"token":"TOKSECRET"})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        // Written by the test and read in the server's callback, which runs while the test is
        // blocked in finish(), hence the atomic. It is declared before the server, like cmdline,
        // so that both outlive the callback that holds references to them.
        std::atomic<pid_t> pid{-1};
        std::string cmdline;
        ScriptedServer server([&](const std::string& text, size_t index) {
            // Only the sub-command's own request triggers the look, not the logon before it. At
            // that moment the program has parsed its options, since the request carries them, and
            // it cannot have exited, since its answer is returned only after the file has been
            // read.
            if (methodOf(text) == c.held)
                cmdline = qvtest::readFile("/proc/" + std::to_string(pid.load()) + "/cmdline");
            // The scripted answers are built anew for each request and given the same text and
            // index, so the logon is answered as in the other tests and only the reading of the
            // command line is added.
            return scripted(ScriptedServer::success(R"({"ok": true})"))(text, index);
        });
        ASSERT_TRUE(server.start());
        // Started as a process object and not through runApi, because the process ID is needed
        // while the program is still running; finish() then waits for the end and collects the
        // output.
        ApiProcess process(at(server, c.args), kPassword);
        pid.store(process.pid());
        const ApiRun run = process.finish();
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // Exact comparisons of both streams, which also rule out that a secret was printed in
        // either of them.
        EXPECT_EQ(run.out, "{\n \"ok\": true\n}\n");
        EXPECT_EQ(run.err, "");
        // An empty read would satisfy the search for secrets below without proving anything, so
        // the test stops here in that case.
        ASSERT_FALSE(cmdline.empty());
        // All three secrets are looked for in every row, which saves a column saying which of them
        // the row uses; those it does not use are trivially absent.
        for (const char* secret : {"TOKSECRET", "SESSSECRET", "PWSECRET"})
            EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
        // Proves that the text read is the command line of this run, and that the secret was
        // removed from it without wiping the rest.
        EXPECT_NE(cmdline.find(c.kept), std::string::npos) << cmdline;
        ASSERT_FALSE(server.requests().empty());
        // The sub-command's request is the last one of a run, after the logon and its result, so
        // back() picks it without counting.
        EXPECT_EQ(compact(server.requests().back()), c.sent);
    }
}

// Real servers on 127.0.0.1; alice is their superuser, bob is not.
class ApiSettingsTokenReal : public ApiRealServerTest {
protected:
    // A manifest of one small file, processed.
    std::string processedManifest(const std::string& user) {
        // One MiB of bytes from the fixed seed 31, so every run of the test shares the same
        // content.
        const std::string source = mDir.file("shared.bin");
        qvtest::writeFile(source, qvtest::randomBytes(1u << 20, 31));
        // Sets the mode explicitly because the one from writeFile may depend on the umask; 0644
        // lets any user read the file. The checks in this helper are EXPECT and not ASSERT, which
        // cannot be used in a function that returns a value.
        EXPECT_EQ(::chmod(source.c_str(), 0644), 0);
        const ApiRun manifest = runOn(mFirst, user, {"createManifest", "--mappings",
                                                     "/shared.bin:" + source});
        EXPECT_EQ(manifest.exitCode, 0) << manifest.err;
        const std::string id = member(manifest.out, "manifestId");
        // The manifest's ID is returned before its processing has ended, so the helper waits for
        // that; callers can then use the ID at once.
        const ApiRun waited = runOn(mFirst, user, {"waitForManifest", "--manifestId", id});
        EXPECT_EQ(waited.exitCode, 0) << waited.err;
        return id;
    }
    // A run that logs on with `token`, the token's password in QUORVELLE_API_PASSWORD.
    ApiRun withToken(const std::string& token, const std::string& password,
                     const std::vector<std::string>& args) {
        // The connection and the token come first and the caller's words after them, so args may
        // begin with a global option such as --superuser ahead of the sub-command. No user is
        // named: the token takes the place of the logon by name.
        return runApi(join({"--host", "127.0.0.1", "--api-control-port",
                            std::to_string(mFirst.apiPort), "--authToken", token},
                           args),
                      {"QUORVELLE_API_PASSWORD=" + password});
    }
    // Reads the whole file at each call, so a check made at the end of a test covers everything
    // logged up to then.
    std::string log() { return qvtest::readFile(mFirst.state + ".log"); }
};

// The server's message as printed, with its JSON quotes and the newline that ends the line. The
// expected text is completed by putting "<sub-command> failed: " in front.
const std::string kNotSuperuser =
    "\"You must have super user permission to use this method.\"\n";

// Without --superuser a superuser's change of a setting is refused by the server; with it the
// change is made. An abbreviation reaches the sub-command, an ambiguous one ends the run.
TEST_F(ApiSettingsTokenReal, SettingsNeedTheSuperuserElevation) {
    // The row without any option shows that the refusal depends on the caller's rights and not on
    // there being something to change.
    const std::vector<std::vector<std::string>> changes = {
        {"updateBandwidthLimits", "--incomingLimitActive", "true", "--incomingRateLimit",
         "100000", "--borrowOutgoing", "false"},
        {"updateBandwidthLimits"},
        {"updateGarbageCollectSettings", "--intervalSeconds", "3600", "--timeLimitSeconds", "60"},
        {"updateGarbageCollectSettings", "--in", "100"},
    };
    // Each change is made three times: by alice without elevation, by alice with it, and by bob
    // asking for it. The two refusals differ in their text: the first comes from the method, the
    // other from the elevation itself, before the method matters.
    for (const auto& change : changes) {
        SCOPED_TRACE(change[0] + " " + change.back());
        const ApiRun plain = run(change);
        EXPECT_EQ(plain.exitCode, 8);
        EXPECT_EQ(plain.out, "");
        EXPECT_EQ(plain.err, change[0] + " failed: " + kNotSuperuser);
        const ApiRun elevated = run(join({"--superuser"}, change));
        EXPECT_EQ(elevated.exitCode, 0) << elevated.err;
        EXPECT_EQ(elevated.err, "");
        const ApiRun bob = runOn(mFirst, "bob", join({"--superuser"}, change));
        EXPECT_EQ(bob.exitCode, 8);
        EXPECT_EQ(bob.err, change[0] + " failed: \"Superuser privileges denied.\"\n");
    }
    // Exit code 1 and not 8: --superuser makes no difference to an option that cannot be parsed,
    // and the server has no part in the refusal.
    const ApiRun ambiguous = run({"--superuser", "updateBandwidthLimits", "--in", "true"});
    EXPECT_EQ(ambiguous.exitCode, 1);
    EXPECT_NE(ambiguous.err.find("option '--in' is ambiguous"), std::string::npos);

    // The counterpart to bob's refusals above: he can log on and call a method that needs no
    // special rights, so it was the elevation that failed and not his account.
    const ApiRun echoed = runOn(mFirst, "bob", {"echo", "--text", "hello"});
    EXPECT_EQ(echoed.exitCode, 0) << echoed.err;
    EXPECT_NE(echoed.out.find("hello"), std::string::npos) << echoed.out;
}

// A shared token with a password through its whole life; the password is in no output and not
// in the server's log.
TEST_F(ApiSettingsTokenReal, SharedTokenLifecycle) {
    // A shared token refers to a manifest, so one has to exist and be processed before the token
    // is created.
    const std::string manifestId = processedManifest("alice");
    const std::string password = "shared-Pw-7731";
    const ApiRun created = run({"createSharedToken", "--manifestId", manifestId, "--password",
                                password, "--downloadLimit", "3", "--description", "first"});
    ASSERT_EQ(created.exitCode, 0) << created.err;
    const std::string token = member(created.out, "token");
    ASSERT_FALSE(token.empty()) << created.out;
    // member() yields the value as text, so the boolean and the number are compared with "true"
    // and "3".
    EXPECT_EQ(member(created.out, "passwordRequired"), "true");
    EXPECT_EQ(member(created.out, "downloadLimit"), "3");
    EXPECT_EQ(member(created.out, "manifestId"), manifestId);

    const ApiRun got = run({"getSharedToken", "--token", token});
    ASSERT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(member(got.out, "description"), "first");
    // The limit of 10 is well above the single token this test creates, so the list cannot be cut
    // off before it.
    const ApiRun listed = run({"getSharedTokens", "--limit", "10"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    // In jq, index() gives the position of the token in the array or null if it is not there. The
    // comparison with null makes position 0 count as found.
    EXPECT_EQ(jq(listed.out, "[.[] | .token] | index(\"" + token + "\") != null"), "true")
        << listed.out;

    // The token was created without a time limit, so the expiry checked after this must come from
    // the 3600 seconds given here. The description goes from "first" to "second" in the same
    // request.
    const ApiRun updated =
        run({"updateSharedToken", "--token", token, "--description", "second",
             "--timeLimitSeconds", "3600"});
    ASSERT_EQ(updated.exitCode, 0) << updated.err;
    const ApiRun again = run({"getSharedToken", "--token", token});
    EXPECT_EQ(member(again.out, "description"), "second");
    EXPECT_NE(member(again.out, "expiryTime"), "null") << again.out;

    const ApiRun deleted = run({"deleteSharedToken", "--token", token});
    ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
    // Deletion is confirmed by asking for the token again: the lookup that succeeded twice before
    // now has to be refused.
    const ApiRun gone = run({"getSharedToken", "--token", token});
    EXPECT_EQ(gone.exitCode, 8);
    // rfind with position 0 tests whether the text starts with the prefix. Only the beginning is
    // fixed, and the server's own wording after the quote is left open.
    EXPECT_EQ(gone.err.rfind("getSharedToken failed: \"", 0), 0u) << gone.err;

    // Includes the failed run, since error messages could quote a secret too. The token itself is
    // not looked for here, because the output of createSharedToken has to show it.
    for (const ApiRun* r : {&created, &got, &listed, &updated, &again, &deleted, &gone})
        EXPECT_EQ((r->out + r->err).find(password), std::string::npos);
    EXPECT_EQ(log().find(password), std::string::npos);
    // The log is held to more than the output is: neither the password nor the token may appear in
    // it, as the token alone identifies the share.
    EXPECT_EQ(log().find(token), std::string::npos);
}

// An API token logs a run on with its password from QUORVELLE_API_PASSWORD; a word of every
// permission asked for by a user who is not a superuser gives no superuser rights.
TEST_F(ApiSettingsTokenReal, ApiTokenLogsOnWithoutSuperuserRights) {
    const std::string password = "api-Pw-5512";
    // std::to_string(1u << 29) passes "536870912", a permission word with bit 29 alone set.
    const ApiRun created =
        run({"createAPIToken", "--path", mDir.path(), "--password", password, "--description",
             "ci", "--permissions", std::to_string(1u << 29)});
    ASSERT_EQ(created.exitCode, 0) << created.err;
    const std::string token = member(created.out, "token");
    ASSERT_FALSE(token.empty()) << created.out;
    EXPECT_EQ(member(created.out, "passwordRequired"), "true");

    const ApiRun echoed = withToken(token, password, {"echo", "--text", "by token"});
    EXPECT_EQ(echoed.exitCode, 0) << echoed.err;
    EXPECT_NE(echoed.out.find("by token"), std::string::npos) << echoed.out;
    // The token is valid and only its password is wrong, so this failure shows that the password
    // is really checked. It is reported under "echo", although it is the logon that fails. The
    // wrong password contains the right one, so the search at the end would find it in this run's
    // output as well.
    const ApiRun wrong = withToken(token, "not-" + password, {"echo", "--text", "x"});
    EXPECT_EQ(wrong.exitCode, 8);
    EXPECT_EQ(wrong.err.rfind("echo failed: \"", 0), 0u) << wrong.err;

    const ApiRun updated = run({"updateAPIToken", "--token", token, "--description", "renamed"});
    EXPECT_EQ(updated.exitCode, 0) << updated.err;

    // Bob asks for 2^64 - 1, a word with all 64 bits set. The request itself succeeds; what
    // matters is what the server grants.
    const ApiRun bobs =
        runOn(mFirst, "bob", {"createAPIToken", "--path", mDir.path(), "--password", password,
                              "--permissions", "18446744073709551615"});
    ASSERT_EQ(bobs.exitCode, 0) << bobs.err;
    const std::string bobToken = member(bobs.out, "token");
    ASSERT_FALSE(bobToken.empty()) << bobs.out;
    // 9223372036854775808 is 2^63, the value of the highest bit alone. The granted word can be
    // below it only if the server has cleared that bit from the one bob asked for.
    EXPECT_EQ(jq(bobs.out, ".permissions < 9223372036854775808"), "true") << bobs.out;
    // Shows that bob's token and password do log on, so the refusals in the loop are about missing
    // rights and not about a failed logon.
    const ApiRun bobEcho = withToken(bobToken, password, {"echo"});
    EXPECT_EQ(bobEcho.exitCode, 0) << bobEcho.err;
    // One method that reads and two that change settings, each called without options. Each is
    // tried plainly and with --superuser, so a token can neither hold the right from the start nor
    // gain it by elevation.
    for (const char* name :
         {"getSandboxMappings", "updateBandwidthLimits", "updateGarbageCollectSettings"}) {
        SCOPED_TRACE(name);
        const ApiRun refused = withToken(bobToken, password, {name});
        EXPECT_EQ(refused.exitCode, 8);
        EXPECT_EQ(refused.err, std::string(name) + " failed: " + kNotSuperuser);
        const ApiRun elevated = withToken(bobToken, password, {"--superuser", name});
        EXPECT_EQ(elevated.exitCode, 8);
        EXPECT_EQ(elevated.err, std::string(name) + " failed: \"Superuser privileges denied.\"\n");
    }
    // The runs of the loop are left out because their error output was compared in full above.
    for (const ApiRun* r : {&created, &echoed, &wrong, &updated, &bobs, &bobEcho})
        EXPECT_EQ((r->out + r->err).find(password), std::string::npos);
    EXPECT_EQ(log().find(password), std::string::npos);
    // Both tokens were used to log on, alice's with a wrong password too, and none of those
    // attempts may leave the token in the log.
    EXPECT_EQ(log().find(token), std::string::npos);
    EXPECT_EQ(log().find(bobToken), std::string::npos);
}

// After a transfer from one server to another, the event log filtered by name holds only
// transferCreated events, and the filter drops the others.
TEST_F(ApiSettingsTokenReal, EventLogFilteredByName) {
    RealServer second;
    startServer(second, "second");
    SentFile sent;
    // A fatal failure inside sendFile only returns from sendFile. The wrapper ends the test as
    // well, which would otherwise go on with a transfer ID that was never filled in.
    ASSERT_NO_FATAL_FAILURE(sendFile(second, "moved.bin", 1u << 20, 32, {}, sent));
    const std::string& transferId = sent.transferId;
    // Waits for the transfer to end, so that its events are in the log before the log is read.
    const ApiRun waited = run({"waitForTransfer", "--transferId", transferId});
    ASSERT_EQ(waited.exitCode, 0) << waited.err;

    const ApiRun all = run({"getEventLog"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    // Guards the next check: if the unfiltered log held nothing but transferCreated events, the
    // filter could do nothing and still appear to work.
    EXPECT_EQ(jq(all.out, "[.eventLog[] | select(._event != \"transferCreated\")] | length > 0"),
              "true")
        << all.out;
    const ApiRun filtered = run({"getEventLog", "--eventName", "transferCreated"});
    ASSERT_EQ(filtered.exitCode, 0) << filtered.err;
    // unique reduces the names to the distinct ones. An empty result would print as [], so this
    // also proves that at least one event came through the filter.
    EXPECT_EQ(jq(filtered.out, "[.eventLog[] | ._event] | unique"), "[\n  \"transferCreated\"\n]")
        << filtered.out;
    // The transfer made above has exactly one creation event, so the filter neither loses it nor
    // returns it twice.
    EXPECT_EQ(jq(filtered.out,
                 ".eventLog | map(select(.transferId == \"" + transferId + "\")) | length"),
              "1")
        << filtered.out;
    // No event can be later than the largest 64-bit time, so the list must be empty, yet still
    // present as an array. The two filters are combined here: the name alone matched at least one
    // event just before.
    const ApiRun later = run({"getEventLog", "--eventName", "transferCreated", "--after",
                                "18446744073709551615"});
    ASSERT_EQ(later.exitCode, 0) << later.err;
    EXPECT_EQ(compact(later.out), R"({"eventLog":[]})");
}

} // namespace

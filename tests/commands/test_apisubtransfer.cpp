// "quorvelle api" for the transfer creation and status sub-commands and the asynchronous
// request sub-commands: the exact requests and output of each against a scripted server on
// 127.0.0.1, the destination password of createTransfer, the option refusals that end a run
// before anything is connected, and the request ids against a real server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apicommandrun.h"
#include "apirealservers.h"
#include "apiscripted.h"
#include "support/accounts.h"
#include "support/childprocess.h"
#include "support/testsupport.h"

// Each scripted test builds an in-process server, starts it, runs the program against the server's
// port with runApi or ApiProcess, and looks at the recorded requests once the run has ended. A run
// that authenticates sends authAsync, then getRequestResult for id 0, then the call under test, so
// the scripts and the checks count on the call being the third request. The refusal test turns
// this round and gives its rows one shared server that they are meant to leave alone. The
// real-server tests use a fixture whose run() plays the same part, and there the checks rest on
// the program's output and on the delivered file.
extern char** environ;

namespace {

using namespace apicmdtest;

// Answers the run's authentication (authAsync as request 0, then its result) with a success
// and every later request, a getRequestResult too, with `callAnswer`.
ScriptedServer::Answer scriptedAfterAuth(const std::string& callAnswer) {
    // The answer text is captured by value because the callback outlives this call, and callers
    // may pass a temporary such as ScriptedServer::success().
    return [callAnswer](const std::string& text, size_t index) {
        // The first reply hands out id 0, which is the id the run then asks about in its second
        // request.
        if (methodOf(text) == "authAsync")
            return ScriptedServer::Reply{{ScriptedServer::success(R"({"requestId": 0})")}};
        // The second request is told by its position, not by its method: getRequestResult is also
        // a command under test, and as the third request it has to get callAnswer instead of the
        // plain success.
        if (index == 1)
            return ScriptedServer::Reply{{ScriptedServer::success()}};
        // Reached from index 2 on. With the rows below that is the one call each run makes after
        // authenticating.
        return ScriptedServer::Reply{{callAnswer}};
    };
}

// One row per run: the argv after the api options, the environment and stdin, the request the
// call sends after the authentication, the server's answer and what the run prints.
TEST(ApiTransferSubcommands, RequestsAndOutputOnAScriptedServer) {
    // The fields are filled by position, so a new field or a changed order touches each row. Rows
    // with a failure answer expect exit code 8, an empty out and the server's error on stderr.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string input;
        // Held in the compacted form that request() builds, because the recorded requests are
        // compacted before the comparison.
        std::string call;
        std::string answer;
        int exitCode;
        std::string out;
        // Compared whole, so a row with an empty err also proves that no password prompt was
        // shown.
        std::string err;
    };
    // The members come in the order transferId, processing, while the expected output below has
    // them sorted by name. Output that merely echoed the answer would fail.
    const std::string created = R"({"transferId": "t1", "processing": true})";
    const std::string createdOut = "{\n \"processing\": true,\n \"transferId\": \"t1\"\n}\n";
    const std::string ok = ScriptedServer::success();
    // The numbers sit on the edges of their types: 4294967295 is 2^32 - 1 and 18446744073709551615
    // is 2^64 - 1, and both must arrive digit for digit. For the flags, 37 is binary 100101, which
    // without the bit worth 32 leaves 5, and 32 alone leaves 0, still sent as a member. A true
    // --transferLog becomes the string "1" in userData and a false one is left out, while
    // transferOrigin is there either way. The spelling --tr stands for --transferId, as an
    // unambiguous start of an option name is accepted.
    const std::vector<Case> cases = {
        {{"createTransfer", "--destinationId", "d", "--manifestId", "m"},
         {},
         "",
         request("send.createTransfer",
                 R"({"destinationId":"d","manifestId":"m","userData":{"transferOrigin":"2"}})"),
         ScriptedServer::success(created),
         0,
         createdOut,
         ""},
        // Every option: the flags keep their five low bits, numbers their kind, and the
        // variable gives the destination password without a prompt.
        {{"createTransfer", "--destinationId", "d", "--manifestId", "m", "--destinationPath",
          "in/here", "--priority", "4294967295", "--priorityLane", "lane", "--transferFlags",
          "37", "--overwriteMode", "3", "--checkpointFrequencySeconds", "10", "--sendRateMax",
          "1.5", "--userName", "alice", "--token", "tok", "--minCipher", "1",
          "--fileTimeResolutionMicroseconds", "18446744073709551615", "--timeoutSeconds",
          "2.5", "--transferLog", "yes"},
         {"QUORVELLE_TRANSFER_PASSWORD=dest-pw"},
         "typed\n",
         request("send.createTransfer",
                 R"({"destinationId":"d","manifestId":"m","destinationPath":"in/here",)"
                 R"("priority":4294967295,"priorityLane":"lane","transferFlags":5,)"
                 R"("overwriteMode":3,"checkpointFrequencySeconds":10,"sendRateMax":1.5,)"
                 R"("userName":"alice","token":"tok","password":"dest-pw","minCipher":1,)"
                 R"("fileTimeResolutionMicroseconds":18446744073709551615,)"
                 R"("timeoutSeconds":2.5,)"
                 R"("userData":{"transferLog":"1","transferOrigin":"2"}})"),
         ScriptedServer::success(created),
         0,
         createdOut,
         ""},
        // A token alone sends no password, whatever the variable holds.
        {{"createTransfer", "--destinationId", "d", "--manifestId", "m", "--transferFlags",
          "32", "--token", "tok", "--transferLog", "false"},
         {"QUORVELLE_TRANSFER_PASSWORD=dest-pw"},
         "",
         request("send.createTransfer",
                 R"({"destinationId":"d","manifestId":"m","transferFlags":0,"token":"tok",)"
                 R"("userData":{"transferOrigin":"2"}})"),
         ScriptedServer::success(created),
         0,
         createdOut,
         ""},
        // Without the variable the password is asked on stderr and read from stdin.
        {{"createTransfer", "--destinationId", "d", "--manifestId", "m", "--userName",
          "alice"},
         {},
         "typed-pw\n",
         request("send.createTransfer",
                 R"({"destinationId":"d","manifestId":"m","userName":"alice",)"
                 R"("password":"typed-pw","userData":{"transferOrigin":"2"}})"),
         ScriptedServer::success(created),
         0,
         createdOut,
         "Enter destination password for \"alice\": \n"},
        {{"createTransfer", "--destinationId", "d", "--manifestId", "m", "--userName", ""},
         {"QUORVELLE_TRANSFER_PASSWORD="},
         "",
         request("send.createTransfer",
                 R"({"destinationId":"d","manifestId":"m","userName":"","password":"",)"
                 R"("userData":{"transferOrigin":"2"}})"),
         ScriptedServer::failure(R"("No such destination.")"),
         8,
         "",
         "createTransfer failed: \"No such destination.\"\n"},
        {{"getTransfer", "--tr", "ID"},
         {},
         "",
         request("send.getTransfer", R"({"transferId":"ID","getCompleteFlags":false})"),
         ScriptedServer::success(R"({"transferId": "ID", "processing": false})"),
         0,
         "{\n \"processing\": false,\n \"transferId\": \"ID\"\n}\n",
         ""},
        {{"getTransfer", "--transferId", "ID", "--getCompleteFlags"},
         {},
         "",
         request("send.getTransfer", R"({"transferId":"ID","getCompleteFlags":true})"),
         ScriptedServer::success("{}"),
         0,
         "{}\n",
         ""},
        {{"getTransfers"},
         {},
         "",
         request("send.getTransfers", "{}"),
         ScriptedServer::success(R"([{"transferId": "a"}, {"transferId": "b"}])"),
         0,
         "[{\n  \"transferId\": \"a\"\n }, {\n  \"transferId\": \"b\"\n }]\n",
         ""},
        {{"getTransfers", "--destinationId", "d", "--before", "t9", "--after", "t1", "--limit",
          "5"},
         {},
         "",
         request("send.getTransfers",
                 R"({"destinationId":"d","before":"t9","after":"t1","limit":5})"),
         ScriptedServer::success("[]"),
         0,
         "[]\n",
         ""},
        {{"updateTransferDefaults", "--destinationId", "d"},
         {},
         "",
         request("send.updateTransferDefaults", R"({"destinationId":"d"})"),
         ok,
         0,
         "",
         ""},
        {{"updateTransferDefaults", "--destinationId", "d", "--priority", "7", "--priorityLane",
          "fast", "--transferFlags", "37", "--overwriteMode", "4",
          "--checkpointFrequencySeconds", "0", "--sendRateMax", "1.5", "--minCipher", "2",
          "--fileTimeResolutionMicroseconds", "1000"},
         {},
         "",
         request("send.updateTransferDefaults",
                 R"({"destinationId":"d","priority":7,"priorityLane":"fast",)"
                 R"("transferFlags":5,"overwriteMode":4,"checkpointFrequencySeconds":0,)"
                 R"("sendRateMax":1.5,"minCipher":2,"fileTimeResolutionMicroseconds":1000})"),
         ok,
         0,
         "",
         ""},
        {{"waitForTransfer", "--transferId", "t1"},
         {},
         "",
         request("send.waitForTransfer", R"({"transferId":"t1"})"),
         ScriptedServer::success(R"({"transferId": "t1", "processing": false})"),
         0,
         "{\n \"processing\": false,\n \"transferId\": \"t1\"\n}\n",
         ""},
        {{"getRequestStatus", "--requestId", "0"},
         {},
         "",
         request("getRequestStatus", R"({"requestId":0})"),
         ScriptedServer::success(
             R"({"status": "complete", "processing": false, "errorMessage": ""})"),
         0,
         "{\n \"errorMessage\": \"\",\n \"processing\": false,\n \"status\": \"complete\"\n}\n",
         ""},
        {{"getRequestResult", "--requestId", "18446744073709551615"},
         {},
         "",
         request("getRequestResult", R"({"requestId":18446744073709551615})"),
         ScriptedServer::success(R"({"k": "v"})"),
         0,
         "{\n \"k\": \"v\"\n}\n",
         ""},
        {{"getRequestResult", "--requestId", "1"},
         {},
         "",
         request("getRequestResult", R"({"requestId":1})"),
         ScriptedServer::failure("\"" + kNoSuchRequest + "\""),
         8,
         "",
         "getRequestResult failed: \"" + kNoSuchRequest + "\"\n"},
    };
    for (const Case& c : cases) {
        // Several rows share a command word, so the last argument is added to tell them apart in a
        // failure report.
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        // A new server for each row starts the request index at 0 again, which scriptedAfterAuth
        // depends on, and keeps the recorded requests to this run's own.
        ScriptedServer server(scriptedAfterAuth(c.answer));
        ASSERT_TRUE(server.start());
        // c.env is added to the account password's variable, so the authentication password and
        // the destination password come from separate places. A prompt for the latter would read
        // c.input.
        const ApiRun run = runApi(at(server, c.args), join(kPassword, c.env), c.input);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        // Comparing the whole list checks the count and the order too: an extra request, a missing
        // one or a call sent before the authentication result fails here.
        EXPECT_EQ(compacted(server.requests()),
                  (std::vector<std::string>{kAuth, kResult0, c.call}));
    }
}

// Refused by the option parse: exit 1, nothing connected and no destination-password prompt,
// although every row offers a password on stdin.
TEST(ApiTransferSubcommands, BadOptionsEndTheRunUnconnected) {
    // The two options createTransfer requires. Rows that add them can be refused just for the
    // option that follows, not for a missing id.
    const std::vector<std::string> ids = {"--destinationId", "d", "--manifestId", "m"};
    // The numeric rows go one step past the limits accepted above: 4294967296 is 2^32 and
    // 18446744073709551616 is 2^64, so a parser that wrapped round would turn both into 0 and send
    // a request. A minus sign is refused for the unsigned options rather than wrapped to a large
    // value, and nan and inf are refused although they are valid floating-point text. The rows
    // with --userName and no token would lead to a password prompt if the options were accepted.
    const std::vector<Refusal> refusals = {
        {{"createTransfer", "--manifestId", "m", "--userName", "alice"},
         "the option '--destinationId' is required but missing"},
        {join(join({"createTransfer"}, ids), {"--userName", "alice", "--priority", "-1"}),
         "the argument ('-1') for option '--priority' is invalid"},
        {join(join({"createTransfer"}, ids), {"--priority", "4294967296"}),
         "the argument ('4294967296') for option '--priority' is invalid"},
        {join(join({"createTransfer"}, ids), {"--sendRateMax", "nan"}),
         "the argument ('nan') for option '--sendRateMax' is invalid"},
        {join(join({"createTransfer"}, ids), {"--timeoutSeconds", "inf"}),
         "the argument ('inf') for option '--timeoutSeconds' is invalid"},
        {join(join({"createTransfer"}, ids), {"--fileTimeResolutionMicroseconds", "-1"}),
         "the argument ('-1') for option '--fileTimeResolutionMicroseconds' is invalid"},
        {join(join({"createTransfer"}, ids), {"--transferLog"}),
         "the required argument for option '--transferLog' is missing"},
        {join(join({"createTransfer"}, ids), {"--transferLog", "maybe"}),
         "the argument ('maybe') for option '--transferLog' is invalid. Valid choices are "
         "'on|off', 'yes|no', '1|0' and 'true|false'"},
        {{"getTransfer"}, "the option '--transferId' is required but missing"},
        {{"getTransfer", "--transferId", "t", "--getCompleteFlags=yes"},
         "option '--getCompleteFlags' does not take any arguments"},
        {{"getTransfers", "--limit", "x"}, "the argument ('x') for option '--limit' is invalid"},
        {{"updateTransferDefaults", "--destinationId", "d", "--sendRateMax", "nan"},
         "the argument ('nan') for option '--sendRateMax' is invalid"},
        {{"updateTransferDefaults", "--destinationId", "d", "--userName", "alice"},
         "unrecognised option '--userName'"},
        {{"waitForTransfer"}, "the option '--transferId' is required but missing"},
        {{"getRequestStatus", "--requestId", "-1"},
         "the argument ('-1') for option '--requestId' is invalid"},
        {{"getRequestStatus"}, "the option '--requestId' is required but missing"},
        {{"getRequestResult", "--requestId", "0", "--async"}, "unrecognised option '--async'"},
        {{"getRequestResult", "--requestId", "18446744073709551616"},
         "the argument ('18446744073709551616') for option '--requestId' is invalid"},
    };
    // It has no script, as no row should get as far as a request. One server can serve the whole
    // list for the same reason.
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    expectRefusals(refusals, server, kPassword, "typed\n");
}

// The token's value leaves the process's command line once parsed, whichever way it is
// written; the server reads /proc/PID/cmdline while the run waits for its answer.
TEST(ApiTransferSubcommands, TokenValueLeavesTheCommandLine) {
    // The value is a word of its own, part of the option's word, or follows a shortened option
    // name. Each form puts the secret at a different place in argv, so each has to be blanked in
    // its own way.
    const std::vector<std::vector<std::string>> spellings = {
        {"--token", "SECRET1"}, {"--token=SECRET1"}, {"--tok", "SECRET1"}};
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling[0]);
        // Shared between this thread, which stores the id once the process exists, and the
        // server's callback, which loads it while finish() is still waiting here. Being atomic
        // makes that hand-over well defined.
        std::atomic<pid_t> pid{-1};
        // Written by the callback and read by the test after finish() has returned, when the run
        // has had its last answer.
        std::string cmdline;
        ScriptedServer server([&](const std::string& text, size_t index) {
            // Taken at the third request, when the options have been parsed and the token has been
            // put into the request. The process is still alive, as it waits for this very answer.
            if (methodOf(text) == "send.createTransfer")
                cmdline = qvtest::readFile("/proc/" + std::to_string(pid.load()) + "/cmdline");
            // The script keeps no state of its own and decides from text and index alone, so
            // building it anew for each request gives the same answers as keeping one.
            return scriptedAfterAuth(ScriptedServer::success())(text, index);
        });
        ASSERT_TRUE(server.start());
        // ApiProcess is used instead of runApi because the process id is needed while the run is
        // still going on.
        ApiProcess process(
            at(server, join({"createTransfer", "--destinationId", "d", "--manifestId", "m"},
                            spelling)),
            kPassword, "");
        pid.store(process.pid());
        const ApiRun run = process.finish();
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // Without this the search for the secret below would pass on an empty string, for example
        // when the /proc file could not be read.
        ASSERT_FALSE(cmdline.empty());
        EXPECT_EQ(cmdline.find("SECRET1"), std::string::npos) << cmdline;
        // Another argument must still be there. That shows the text is this run's command line and
        // that the token's value was removed rather than the whole line.
        EXPECT_NE(cmdline.find("--manifestId"), std::string::npos) << cmdline;
        // An assertion that ends the test, since the next line indexes the third request.
        ASSERT_EQ(server.requests().size(), 3u);
        // Blanking the argument must not damage the value that is sent: the server still gets the
        // full token.
        EXPECT_NE(compact(server.requests()[2]).find(R"("token":"SECRET1")"), std::string::npos);
    }
}

// Real servers on 127.0.0.1, each a child process on a state directory of its own; the runs
// authenticate as a test account.
using ApiRealServers = ApiRealServerTest;

// A new connection numbers its requests from 0: in a run, 0 is the run's own authentication and
// any other id is unknown; without authentication no id is known.
using ApiRequestIdsOnARealServer = ApiRealServers;

TEST_F(ApiRequestIdsOnARealServer, OnlyTheRunsOwnAuthenticationIsKnown) {
    // Id 0 belongs to the authAsync call that run() makes before the command, so its status is
    // complete by the time it is asked for.
    const ApiRun status = run({"getRequestStatus", "--requestId", "0"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_NE(compact(status.out).find(R"("processing":false)"), std::string::npos)
        << status.out;
    EXPECT_NE(compact(status.out).find(R"("status":"complete")"), std::string::npos)
        << status.out;
    EXPECT_EQ(status.err, "");

    // The same result was already fetched once by the authentication itself, so this also shows
    // that reading a result does not remove it.
    const ApiRun result = run({"getRequestResult", "--requestId", "0"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");

    // Both look-ups must refuse an unknown id with the same text, which differs just in the
    // command name at its start.
    for (const char* name : {"getRequestStatus", "getRequestResult"}) {
        SCOPED_TRACE(name);
        const std::string refused = std::string(name) + " failed: \"" + kNoSuchRequest + "\"\n";
        // Id 1 is the first number after the authentication's own and has not been given out on
        // this connection.
        const ApiRun other = run({name, "--requestId", "1"});
        EXPECT_EQ(other.exitCode, 8);
        EXPECT_EQ(other.out, "");
        EXPECT_EQ(other.err, refused);
        // The same id 0 that succeeded above. Without the authentication there is no asynchronous
        // request behind it, so it is refused like an unknown one.
        const ApiRun unauthenticated = run({"--no-auth", name, "--requestId", "0"});
        EXPECT_EQ(unauthenticated.exitCode, 8);
        EXPECT_EQ(unauthenticated.err, refused);
    }
}

TEST_F(ApiRealServers, TransferLookUps) {
    // The server is new and has sent nothing, so the list is empty but still printed as an array.
    const ApiRun all = run({"getTransfers"});
    EXPECT_EQ(all.exitCode, 0) << all.err;
    EXPECT_EQ(compact(all.out), "[]") << all.out;

    const ApiRun unknown = run({"getTransfer", "--tr", "no-such-transfer"});
    EXPECT_EQ(unknown.exitCode, 8);
    EXPECT_EQ(unknown.out, "");
    // rfind with position 0 matches just at the start of the text. The server's own wording after
    // the quotation mark is left open.
    EXPECT_EQ(unknown.err.rfind("getTransfer failed: \"", 0), 0u) << unknown.err;

    // The address is from a range reserved for documentation, so finding it in the server's
    // information can hardly be a coincidence with an address of the host.
    const ApiRun external =
        run({"--superuser", "setExternalAddress", "--externalAddress", "192.0.2.7"});
    EXPECT_EQ(external.exitCode, 0) << external.err;
    // A separate run on a new connection, so the address has to be kept by the server and not just
    // echoed to the caller that set it.
    const ApiRun info = run({"getServerInfo"});
    EXPECT_NE(info.out.find("192.0.2.7"), std::string::npos) << info.out;
}

// A file goes from one server to the other driven only by "quorvelle api": the destination
// password comes from the variable, and getTransfer follows the transfer that
// waitForTransfer waits out.
TEST_F(ApiRealServers, TransferBetweenTwoServers) {
    // The fixture's own server sends and this one receives. It is declared before the transfer so
    // that it lives until the end of the test.
    RealServer second;
    startServer(second, "second");
    SentFile sent;
    // sendFile uses fatal assertions of its own, and those leave just that function. The wrapper
    // ends the test as well, which otherwise would go on with an empty transfer id.
    ASSERT_NO_FATAL_FAILURE(sendFile(second, "big.bin", 64u << 20, 30, {}, sent));
    const ApiRun& created = sent.created;
    const std::string& transferId = sent.transferId;
    EXPECT_EQ(created.err, "");
    EXPECT_EQ(member(created.out, "userData.transferOrigin"), "2");
    // The reply to createTransfer describes the transfer, and the password given for it must not
    // come back in that output.
    EXPECT_EQ(created.out.find(qvtest::TestAccounts::password("alice")), std::string::npos);

    // Returns when the transfer has ended, well or badly. For that reason processing is checked
    // here, and the status is left to getTransfer below.
    const ApiRun waited = run({"waitForTransfer", "--transferId", transferId});
    ASSERT_EQ(waited.exitCode, 0) << waited.err;
    EXPECT_EQ(member(waited.out, "processing"), "false");
    // Changed after the transfer has ended, so the low rate and the priority cannot slow it down
    // or alter its outcome.
    const ApiRun defaults = run({"updateTransferDefaults", "--destinationId", sent.destinationId,
                                 "--priority", "3", "--sendRateMax", "5000"});
    EXPECT_EQ(defaults.exitCode, 0) << defaults.err;
    const ApiRun state = run({"getTransfer", "--tr", transferId});
    ASSERT_EQ(state.exitCode, 0) << state.err;
    EXPECT_EQ(member(state.out, "processing"), "false");
    // On a mismatch the transfer's own error message is printed, which says more than the
    // differing status word.
    EXPECT_EQ(member(state.out, "status"), "complete") << member(state.out, "errorMessage");
    // The status is the sender's view. cmp reads both files and exits with 0 just when their bytes
    // are equal, which proves what the receiver stored.
    EXPECT_EQ(qvtest::runProgram({"/usr/bin/cmp", sent.source, sent.target + "/big.bin"}).exitCode,
              0);
}

} // namespace

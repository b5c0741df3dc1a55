// The connection, transfer control and object user-data sub-commands of "quorvelle api", run as
// the real program: the exact requests and output of each against a scripted server on
// 127.0.0.1, the option refusals that end a run before anything is connected, the help texts,
// and a throttled transfer between two real servers steered by them.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apicommandrun.h"
#include "apirealservers.h"
#include "apiscripted.h"
#include "support/testsupport.h"

namespace {

using namespace apicmdtest;

// The wait that follows an accepted asynchronous call, under the request id 7 the scripted server
// is expected to hand out. Rows that wait list it last.
const std::string kWaited7 = request("getRequestResult", R"({"requestId":7})");

// A row per sub-command and per way its options reach the request: every request after the
// authentication, and the output. A waiting row prints the waited outcome, a synchronous one
// the call's own answer.
TEST(ApiControlSubcommands, RequestsAndOutputOfEachSubcommand) {
    // The two answers differ in their id, so the output alone tells whether a sub-command printed
    // the answer to its call or the outcome it waited for.
    ScriptedServer server(scriptedAsync(ScriptedServer::success(R"({"id": "sync"})"),
                                        ScriptedServer::success(R"({"id": "waited"})")));
    ASSERT_TRUE(server.start());
    const std::string syncOut = "{\n \"id\": \"sync\"\n}\n";
    const std::string waitedOut = "{\n \"id\": \"waited\"\n}\n";
    // The requests member leaves out the authentication, which is put in front of it when the row
    // is compared.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> requests;
        std::string out;
    };
    // The requests have a fixed member order whatever the order of the options, and an option not
    // given is left out rather than sent with a default: failTransfer without --message sends no
    // message, while an empty --message sends an empty text, and a limit or priority of 0 is sent
    // too. Rates are held in single precision, so 0.1 goes out as 0.10000000149011612 and 1000 as
    // 1000.0. Shortened names such as --tr and --i stand for transferId and id.
    const std::vector<Case> cases = {
        {{"updateConnectionParams", "--connectionId", "c1"},
         {request("send.updateConnectionParamsAsync", R"({"connectionId":"c1"})"), kWaited7},
         waitedOut},
        // Every option, given in another order than the request's; rates widened from single
        // precision.
        {{"updateConnectionParams", "--rateControlMethod", "4294967295", "--rateControlEnabled",
          "false", "--sendRate", "0.1", "--sendRateMax", "1000", "--sendRateMin", "-2.5",
          "--connectionId", "c1"},
         {request("send.updateConnectionParamsAsync",
                  R"({"connectionId":"c1","sendRateMin":-2.5,"sendRateMax":1000.0,)"
                  R"("sendRate":0.10000000149011612,"rateControlEnabled":false,)"
                  R"("rateControlMethod":4294967295})"),
          kWaited7},
         waitedOut},
        {{"updateConnectionParams", "--connectionId", "c1", "--rateControlEnabled", "YES"},
         {request("send.updateConnectionParamsAsync",
                  R"({"connectionId":"c1","rateControlEnabled":true})"),
          kWaited7},
         waitedOut},
        {{"getConnection", "--connectionId", "c1"},
         {request("send.getConnection", R"({"connectionId":"c1"})")},
         syncOut},
        {{"getConnections"}, {request("send.getConnections", "{}")}, syncOut},
        {{"getConnections", "--limit", "0"},
         {request("send.getConnections", R"({"limit":0})")},
         syncOut},
        {{"suspendTransfer", "--tr", "ID"},
         {request("send.suspendTransferAsync", R"({"transferId":"ID"})"), kWaited7},
         waitedOut},
        {{"resumeTransfer", "--transferId", "t1"},
         {request("send.resumeTransferAsync", R"({"transferId":"t1"})"), kWaited7},
         waitedOut},
        {{"setTransferPriority", "--transferId", "t1", "--priorityLane", "fast"},
         {request("send.setTransferPriorityAsync",
                  R"({"transferId":"t1","priorityLane":"fast"})"),
          kWaited7},
         waitedOut},
        {{"setTransferPriority", "--transferId", "t1", "--priority", "0"},
         {request("send.setTransferPriorityAsync", R"({"transferId":"t1","priority":0})"),
          kWaited7},
         waitedOut},
        {{"setTransferPriority", "--priorityLane", "slow", "--priority", "4294967295",
          "--transferId", "t1"},
         {request("send.setTransferPriorityAsync",
                  R"({"transferId":"t1","priority":4294967295,"priorityLane":"slow"})"),
          kWaited7},
         waitedOut},
        // Neither value: the server decides.
        {{"setTransferPriority", "--transferId", "t1"},
         {request("send.setTransferPriorityAsync", R"({"transferId":"t1"})"), kWaited7},
         waitedOut},
        {{"setTransferSendRateMax", "--transferId", "t1", "--sendRateMax", "1000"},
         {request("send.setTransferSendRateMaxAsync",
                  R"({"transferId":"t1","sendRateMax":1000.0})"),
          kWaited7},
         waitedOut},
        {{"setTransferSendRateMax", "--transferId", "t1", "--sendRateMax", "-1"},
         {request("send.setTransferSendRateMaxAsync",
                  R"({"transferId":"t1","sendRateMax":-1.0})"),
          kWaited7},
         waitedOut},
        {{"setTransferSendRateMax", "--transferId", "t1", "--sendRateMax", "0.1"},
         {request("send.setTransferSendRateMaxAsync",
                  R"({"transferId":"t1","sendRateMax":0.10000000149011612})"),
          kWaited7},
         waitedOut},
        {{"deleteTransfer", "--transferId", "t1"},
         {request("send.deleteTransfer", R"({"transferId":"t1"})")},
         syncOut},
        {{"failTransfer", "--transferId", "t1"},
         {request("send.failTransfer", R"({"transferId":"t1"})")},
         syncOut},
        {{"failTransfer", "--transferId", "t1", "--message", ""},
         {request("send.failTransfer", R"({"transferId":"t1","message":""})")},
         syncOut},
        {{"failTransfer", "--message", "disk \"full\"", "--transferId", "t1"},
         {request("send.failTransfer", R"({"transferId":"t1","message":"disk \"full\""})")},
         syncOut},
        {{"updateObjectUserData", "--i", "X", "--key", "k"},
         {request("send.updateObjectUserData", R"({"id":"X","key":"k"})")},
         syncOut},
        // The value is text, even when it reads as JSON; empty texts are sent as such.
        {{"updateObjectUserData", "--value", R"({"a": 1})", "--key", "k", "--id", "X"},
         {request("send.updateObjectUserData", R"({"id":"X","key":"k","value":"{\"a\": 1}"})")},
         syncOut},
        {{"updateObjectUserData", "--id", "X", "--key", "", "--value", ""},
         {request("send.updateObjectUserData", R"({"id":"X","key":"","value":""})")},
         syncOut},
        {{"deleteObjectUserData", "--id", "X", "--key", "k"},
         {request("send.deleteObjectUserData", R"({"id":"X","key":"k"})")},
         syncOut},
    };
    // Carried from row to row because all rows share one server, whose list of requests keeps
    // growing; each comparison must see just those of the latest run.
    size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        // Each row is a program run of its own and authenticates again, so kAuth and kResult0 lead
        // the expected requests every time.
        const ApiRun run = runApi(at(server, c.args), kPassword);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        // A successful run must leave the error stream empty, so that a script can take any text
        // there as a problem.
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(newRequests(server, before), join({kAuth, kResult0}, c.requests));
    }
}

// A refusal prints the failure line and exits 8: a refused asynchronous call waits for
// nothing, a waited request that fails prints its own message, a synchronous refusal its
// answer's.
TEST(ApiControlSubcommands, RefusalsAreTheFailureLine) {
    const std::string refused = ScriptedServer::failure(R"("no 'such' object")");
    // The printed form differs from the sent one: each apostrophe comes out with a backslash
    // before it, while the double quotes around the message stay. The name of the sub-command is
    // put in front in each row.
    const std::string refusedLine = " failed: \"no \\'such\\' object\"\n";
    const std::string waitFailed = ScriptedServer::failure(R"("Transfer is complete.")");
    // refuseAsync picks the script in which the starting call itself is refused; waits tells
    // whether the wait is expected after the call. Both are false for a synchronous sub-command,
    // whose own answer is the refusal.
    struct Case {
        std::vector<std::string> args;
        bool refuseAsync;
        std::string call;
        bool waits;
        std::string err;
    };
    // suspendTransfer appears twice with the same request. Refused at the start, it prints that
    // refusal and sends nothing more; accepted, it goes on to the wait and prints "Transfer is
    // complete." instead. The other rows repeat one of these two courses or the synchronous one.
    const std::vector<Case> cases = {
        {{"suspendTransfer", "--transferId", "t1"},
         true,
         request("send.suspendTransferAsync", R"({"transferId":"t1"})"),
         false,
         "suspendTransfer" + refusedLine},
        {{"suspendTransfer", "--transferId", "t1"},
         false,
         request("send.suspendTransferAsync", R"({"transferId":"t1"})"),
         true,
         "suspendTransfer failed: \"Transfer is complete.\"\n"},
        {{"setTransferSendRateMax", "--transferId", "t1", "--sendRateMax", "5"},
         false,
         request("send.setTransferSendRateMaxAsync", R"({"transferId":"t1","sendRateMax":5.0})"),
         true,
         "setTransferSendRateMax failed: \"Transfer is complete.\"\n"},
        {{"updateConnectionParams", "--connectionId", "c1"},
         true,
         request("send.updateConnectionParamsAsync", R"({"connectionId":"c1"})"),
         false,
         "updateConnectionParams" + refusedLine},
        {{"getConnections"}, false, request("send.getConnections", "{}"), false,
         "getConnections" + refusedLine},
        {{"failTransfer", "--transferId", "t1"},
         false,
         request("send.failTransfer", R"({"transferId":"t1"})"),
         false,
         "failTransfer" + refusedLine},
        {{"updateObjectUserData", "--id", "X", "--key", "k"},
         false,
         request("send.updateObjectUserData", R"({"id":"X","key":"k"})"),
         false,
         "updateObjectUserData" + refusedLine},
        {{"deleteObjectUserData", "--id", "X", "--key", "k"},
         false,
         request("send.deleteObjectUserData", R"({"id":"X","key":"k"})"),
         false,
         "deleteObjectUserData" + refusedLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.refuseAsync ? " refused" : ""));
        // The script depends on the row, so each gets a fresh server. The optional third answer is
        // the one for the starting call; without it the call is accepted and the failure comes
        // from the wait.
        ScriptedServer server(c.refuseAsync ? scriptedAsync(refused, waitFailed, refused)
                                             : scriptedAsync(refused, waitFailed));
        ASSERT_TRUE(server.start());
        const ApiRun run = runApi(at(server, c.args), kPassword);
        EXPECT_EQ(run.exitCode, 8);
        // A refusal leaves the standard output empty, so a caller reading it never takes an error
        // for a result.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        // The server is new, so its whole list can be compared without skipping the requests of
        // earlier rows.
        std::vector<std::string> expected = {kAuth, kResult0, c.call};
        // Added for the accepted calls alone: a wait after a refused start would show up here as
        // one request too many.
        if (c.waits)
            expected.push_back(kWaited7);
        EXPECT_EQ(compacted(server.requests()), expected);
    }
}

// Refused by the option parse: exit 1 through main's message, nothing connected.
TEST(ApiControlSubcommands, BadOptionsExitOneUnconnected) {
    // Started without a script, since no run of this table should get as far as sending a request.
    // It has to listen all the same, or a run that did try to connect would go unnoticed.
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    // Each row pairs the arguments with the message expected. A required option left out and one
    // given without its value are reported differently, as the getConnection and resumeTransfer
    // rows show. The 32-bit options refuse -1 and 4294967296, one past the largest value, and
    // rates refuse nan and the infinities. The sub-commands that wait offer no --async here, and
    // --message belongs to failTransfer but not to deleteTransfer.
    const std::vector<Refusal> refusals = {
        {{"updateConnectionParams", "--sendRate", "1"},
         "the option '--connectionId' is required but missing"},
        {{"updateConnectionParams", "--connectionId", "c", "--rateControlMethod", "fast"},
         invalidArgument("fast", "rateControlMethod")},
        {{"updateConnectionParams", "--connectionId", "c", "--rateControlMethod", "-1"},
         invalidArgument("-1", "rateControlMethod")},
        {{"updateConnectionParams", "--connectionId", "c", "--sendRateMin", "nan"},
         invalidArgument("nan", "sendRateMin")},
        {{"updateConnectionParams", "--connectionId", "c", "--sendRateMax", "inf"},
         invalidArgument("inf", "sendRateMax")},
        {{"updateConnectionParams", "--connectionId", "c", "--sendRate", "-infinity"},
         invalidArgument("-infinity", "sendRate")},
        {{"updateConnectionParams", "--connectionId", "c", "--rateControlEnabled", "maybe"},
         "the argument ('maybe') for option '--rateControlEnabled' is invalid. Valid choices "
         "are 'on|off', 'yes|no', '1|0' and 'true|false'"},
        {{"updateConnectionParams", "--connectionId", "c", "--async"},
         "unrecognised option '--async'"},
        {{"getConnection"}, "the option '--connectionId' is required but missing"},
        {{"getConnections", "--limit", "-1"}, invalidArgument("-1", "limit")},
        {{"suspendTransfer"}, "the option '--transferId' is required but missing"},
        {{"suspendTransfer", "--transferId", "t", "--async"}, "unrecognised option '--async'"},
        {{"resumeTransfer", "--transferId"},
         "the required argument for option '--transferId' is missing"},
        {{"setTransferPriority", "--transferId", "t", "--priority", "-1"},
         invalidArgument("-1", "priority")},
        {{"setTransferPriority", "--transferId", "t", "--priority", "4294967296"},
         invalidArgument("4294967296", "priority")},
        {{"setTransferSendRateMax", "--transferId", "t"},
         "the option '--sendRateMax' is required but missing"},
        {{"setTransferSendRateMax", "--transferId", "t", "--sendRateMax", "nan"},
         invalidArgument("nan", "sendRateMax")},
        {{"setTransferSendRateMax", "--transferId", "t", "--sendRateMax", "inf"},
         invalidArgument("inf", "sendRateMax")},
        {{"setTransferSendRateMax", "--transferId", "t", "--sendRateMax", "fast"},
         invalidArgument("fast", "sendRateMax")},
        {{"deleteTransfer", "--transferId", "t", "--message", "m"},
         "unrecognised option '--message'"},
        {{"failTransfer", "--message", "m"}, "the option '--transferId' is required but missing"},
        {{"updateObjectUserData", "--id", "X"}, "the option '--key' is required but missing"},
        {{"deleteObjectUserData", "--id", "X", "--key", "k", "--value", "v"},
         "unrecognised option '--value'"},
    };
    expectRefusals(refusals, server, kPassword);
}

TEST(ApiControlSubcommands, HelpTexts) {
    // Shared by the transfer sub-commands, whose help begins with this option. The line breaks and
    // the indent are part of what is compared, so a reworded description can move every break
    // after it.
    const std::string transferId =
        "  --transferId arg      A transfer ID. Transfer IDs are returned from \n"
        "                        createTransfer(), and used in other methods to refer to\n"
        "                        a specific transfer.\n";
    // Common to both user-data sub-commands; updating adds --value after these two, and deleting
    // ends here.
    const std::string userDataIdKey =
        "  --id arg              A transfer id, manifest id or shared token.\n"
        "  --key arg             User data key or tag.\n";
    // Each text is the description, a colon, the options and an empty line. The description stays
    // on one line while the option texts are wrapped. The option texts start at column 24, except
    // for updateConnectionParams: its longest entry, --rateControlEnabled arg, takes 26 characters
    // with the indent and pushes the whole column to 27.
    const std::vector<HelpText> cases = {
        {"updateConnectionParams",
         "Updates the configuration for a given connection.:\n"
         "  --connectionId arg       A connection ID. Connection IDs are returned from \n"
         "                           createDestination and getDestination, and used in \n"
         "                           other methods to refer to a specific connection.\n"
         "  --sendRateMin arg        The minimum send rate allowed for this server, in \n"
         "                           kilobits-per-second. The Rate Controller will \n"
         "                           maintain the send rate at or above this value.\n"
         "  --sendRateMax arg        The maximum send rate allowed for this server, in \n"
         "                           kilobits-per-second. The Rate Controller will not \n"
         "                           allow the send rate to exceed this value.\n"
         "  --sendRate arg           The configured send rate for the server, in \n"
         "                           kilobits-per-second.\n"
         "  --rateControlEnabled arg If True, the Quorvelle Rate Controller is used to \n"
         "                           dynamically adjust the transfer rates for optimal \n"
         "                           performance.\n"
         "  --rateControlMethod arg  An integer representing the algorithm used to \n"
         "                           control send rate.\n\n"},
        {"getConnection",
         "Returns the configuration for a specified connection. A connection describes "
         "amalgamate configuration information and performance statistics shared by "
         "destinations which connect to the same server. Connection IDs are returned from "
         "createDestination and getDestination.:\n"
         "  --connectionId arg    A connection ID. Connection IDs are returned from \n"
         "                        createDestination and getDestination, and used in other\n"
         "                        methods to refer to a specific connection.\n\n"},
        {"getConnections",
         "Returns the current configurations for all connections.:\n"
         "  --limit arg           The maximum number of results to retrieve.\n\n"},
        {"suspendTransfer",
         "Suspending a transfer removes it from the server's processing queue, and it will "
         "stop sending data to its destination. The transfer is kept is its current "
         "(incomplete) state until it is resumed, or deleted. Only active transfers can be "
         "suspended. If a transfer is already complete, or has failed, this request will "
         "fail.:\n" +
             transferId + "\n"},
        {"resumeTransfer",
         "Resumes a transfer that has been suspended. Resuming a transfer will restore it to "
         "the server's processing queue, and it will resume sending data to its destination. "
         "Only suspended transfers can be resumed. If a transfer is already complete, or has "
         "failed, this request will fail.:\n" +
             transferId + "\n"},
        {"setTransferPriority",
         "Adjusts the priority of an active transfer. Priority is specified as an unsigned "
         "integer from 0 to 4294967295. Lower values are considered higher priority; i.e. "
         "priority 1 takes precedence over priority 2. The default is 100. The priority of a "
         "transfer may be adjusted at any time while a transfer is being processed; if a "
         "transfer has completed, or if it has failed, attempting to adjust its priority will "
         "fail.:\n" +
             transferId +
             "  --priority arg        The priority to assign to a transfer. Accepted values \n"
             "                        are between 0 and 4294967295, inclusive.\n"
             "  --priorityLane arg    The priority lane to assign to a transfer.\n\n"},
        {"setTransferSendRateMax",
         "Adjusts the maximum send rate of a transfer. A rate of -1 turns off rate throttling "
         "for this transfer.:\n" +
             transferId +
             "  --sendRateMax arg     Maximum transfer rate in kilobits/second.\n\n"},
        {"deleteTransfer",
         "Deletes a transfer. A transfer may not be deleted while it is active. If necessary, "
         "suspend it first.:\n" +
             transferId + "\n"},
        {"failTransfer",
         "Fails an active transfer.:\n" + transferId +
             "  --message arg         Reason the transfer failed.\n\n"},
        {"updateObjectUserData",
         "Updates or adds user data from a transfer, manifest or shared token.:\n" +
             userDataIdKey +
             "  --value arg           Optional value associated with a user data key.\n\n"},
        {"deleteObjectUserData",
         "Deletes user data from a transfer, manifest or shared token.:\n" + userDataIdKey +
             "\n"},
    };
    expectHelpTexts(cases);
}

// Real servers on 127.0.0.1: a transfer from the first to a second one, held back by its send
// rate so that it is still running while each control sub-command acts on it.
class ApiControlRealServers : public ApiRealServerTest {
protected:
    // Reads the transfer in a separate run and returns the printed record. That record is a
    // snapshot, so it has to be fetched again after a change. The check on the exit code is not
    // fatal, as a function that returns a value cannot use the fatal kind; after a failure the
    // caller's own checks run on whatever was printed.
    std::string transferRecord(const std::string& transferId) {
        const ApiRun state = run({"getTransfer", "--transferId", transferId});
        EXPECT_EQ(state.exitCode, 0) << state.err;
        return state.out;
    }
};

// The steps build on each other and share one transfer: it is suspended and resumed, given a new
// lane, priority and rate, tagged, and finally failed and deleted. The steps up to the failing
// need it to be still running, so a new one that acts on an active transfer belongs before that
// point.
TEST_F(ApiControlRealServers, ThrottledTransferSteeredToItsEnd) {
    RealServer second;
    startServer(second, "second");
    SentFile sent;
    // 64u << 20 is 67108864 bytes, or about 537 million bits. At 200 kilobits per second that
    // takes some 45 minutes, far longer than the test, so the transfer cannot finish by itself.
    // The macro ends the test if sending fails, because sent would then hold no usable ids.
    ASSERT_NO_FATAL_FAILURE(sendFile(second, "big.bin", 64u << 20, 31, {"--sendRateMax", "200"}, sent));
    const std::string& transferId = sent.transferId;

    // Each waiting sub-command returns once the server has applied the change.
    const ApiRun suspended = run({"suspendTransfer", "--tr", transferId});
    EXPECT_EQ(suspended.exitCode, 0) << suspended.err;
    EXPECT_EQ(suspended.err, "");
    // Checked right after the return without polling: the sub-command has waited for its request,
    // so the new status must already be visible.
    EXPECT_EQ(member(transferRecord(transferId), "status"), "suspended");
    const ApiRun resumed = run({"resumeTransfer", "--transferId", transferId});
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
    // The status after resuming is not pinned to one value; it is enough that the transfer has
    // left the suspended state.
    EXPECT_NE(member(transferRecord(transferId), "status"), "suspended");

    // The lane must be one the destination has.
    const ApiRun unknownLane =
        run({"setTransferPriority", "--transferId", transferId, "--priorityLane", "slowLane"});
    // The command line accepts any text as a lane, so this refusal comes from the server and exits
    // 8, not 1 as a bad option would.
    EXPECT_EQ(unknownLane.exitCode, 8);
    EXPECT_EQ(unknownLane.err, "setTransferPriority failed: \"Transfer priority could not be "
                               "changed: unknown lane slowLane.\"\n");
    const ApiRun lane =
        run({"setTransferPriority", "--transferId", transferId, "--priorityLane", "low"});
    EXPECT_EQ(lane.exitCode, 0) << lane.err;
    // Sent without a lane, after the lane was set in a run of its own. The record read below must
    // show both, so setting the priority may not put the lane back.
    const ApiRun priority =
        run({"setTransferPriority", "--transferId", transferId, "--priority", "7"});
    EXPECT_EQ(priority.exitCode, 0) << priority.err;
    const ApiRun rate =
        run({"setTransferSendRateMax", "--transferId", transferId, "--sendRateMax", "100"});
    EXPECT_EQ(rate.exitCode, 0) << rate.err;
    // Read once after all three changes, so it also shows that none of them undid an earlier one.
    const std::string steered = transferRecord(transferId);
    EXPECT_EQ(member(steered, "priorityLane"), "low") << steered;
    EXPECT_EQ(member(steered, "priority"), "7") << steered;
    // Rounded because the rate is a floating-point number and may be printed with a fraction.
    EXPECT_EQ(jq(steered, ".sendRateMax | round"), "100") << steered;
    // Confirms that the transfer is still active; the steps that follow, above all the refused
    // deletion, would prove nothing on a finished one.
    EXPECT_EQ(member(steered, "processing"), "true") << steered;

    // The printed record is the transfer after the change.
    const ApiRun tagged = run({"updateObjectUserData", "--i", transferId, "--key", "k",
                               "--value", R"({"not": "json"})"});
    // Fatal, since the printed record is examined next.
    ASSERT_EQ(tagged.exitCode, 0) << tagged.err;
    EXPECT_EQ(member(tagged.out, "transferId"), transferId);
    EXPECT_EQ(member(tagged.out, "userData.k"), R"({"not": "json"})") << tagged.out;
    // A second look through getTransfer shows that the server has stored the value, beyond echoing
    // it in its answer.
    EXPECT_EQ(member(transferRecord(transferId), "userData.k"), R"({"not": "json"})");
    const ApiRun untagged = run({"deleteObjectUserData", "--id", transferId, "--key", "k"});
    ASSERT_EQ(untagged.exitCode, 0) << untagged.err;
    // A member that is absent reads as null here. The transferOrigin entry checked next must still
    // be there, so deleting one key leaves the other user data alone.
    EXPECT_EQ(member(untagged.out, "userData.k"), "null") << untagged.out;
    EXPECT_EQ(member(untagged.out, "userData.transferOrigin"), "2") << untagged.out;
    // The same request succeeded above with authentication, so its absence is the one thing that
    // can cause this refusal. --no-auth belongs to the api command and stands before the name of
    // the sub-command.
    const ApiRun unauthenticated =
        run({"--no-auth", "updateObjectUserData", "--id", transferId, "--key", "k"});
    EXPECT_EQ(unauthenticated.exitCode, 8);
    EXPECT_EQ(unauthenticated.out, "");
    // Compared by its beginning alone: the rest is the server's own wording, which this test does
    // not fix.
    EXPECT_EQ(unauthenticated.err.rfind("updateObjectUserData failed: \"", 0), 0u)
        << unauthenticated.err;
    const ApiRun unknownObject =
        run({"updateObjectUserData", "--id", "no-such-object", "--key", "k"});
    EXPECT_EQ(unknownObject.exitCode, 8);
    EXPECT_EQ(unknownObject.err.rfind("updateObjectUserData failed: \"", 0), 0u)
        << unknownObject.err;

    // The connection to the second server, as a superuser (who is a wrangler too).
    const std::string connectionId =
        member(run({"getDestination", "--destinationId", sent.destinationId}).out, "connectionId");
    ASSERT_FALSE(connectionId.empty());
    const ApiRun connections = run({"--superuser", "getConnections"});
    ASSERT_EQ(connections.exitCode, 0) << connections.err;
    // Collects the ids of all listed connections and looks for this one. Comparing the position
    // with null gives true wherever it stands in the list, the first place, 0, included.
    EXPECT_EQ(jq(connections.out, "map(.connectionId) | index(\"" + connectionId + "\") != null"),
              "true")
        << connections.out;
    // Shows that the server accepts a limit of 0; how many connections it then returns is left
    // open.
    const ApiRun limited = run({"--superuser", "getConnections", "--limit", "0"});
    EXPECT_EQ(limited.exitCode, 0) << limited.err;
    // Changes the connection, not the transfer, whose own limit was set to 100 before. The options
    // left out are not sent, so this asks for no change to the other rates.
    const ApiRun updated = run({"--superuser", "updateConnectionParams", "--connectionId",
                                connectionId, "--sendRateMax", "5000", "--rateControlEnabled",
                                "true"});
    EXPECT_EQ(updated.exitCode, 0) << updated.err;
    EXPECT_EQ(updated.err, "");
    // Read back in another run, which shows that the change was kept by the server.
    const ApiRun connection =
        run({"--superuser", "getConnection", "--connectionId", connectionId});
    ASSERT_EQ(connection.exitCode, 0) << connection.err;
    EXPECT_EQ(jq(connection.out, ".sendRateMax | round"), "5000") << connection.out;
    // Without elevation the server refuses, and says so.
    const ApiRun notElevated = run({"getConnections"});
    EXPECT_EQ(notElevated.exitCode, 8);
    EXPECT_EQ(notElevated.err.rfind("getConnections failed: \"", 0), 0u) << notElevated.err;

    // An active transfer cannot be deleted; a failed one can.
    const ApiRun early = run({"deleteTransfer", "--transferId", transferId});
    EXPECT_EQ(early.exitCode, 8);
    EXPECT_EQ(early.err.rfind("deleteTransfer failed: \"", 0), 0u) << early.err;
    const ApiRun failed =
        run({"failTransfer", "--transferId", transferId, "--message", "stopped by the test"});
    EXPECT_EQ(failed.exitCode, 0) << failed.err;
    // failTransfer is synchronous and returns with the answer to its call, so the end of the
    // processing is awaited separately. Without this step the record could be read, or the
    // deletion tried, while the transfer is still active.
    const ApiRun waited = run({"waitForTransfer", "--transferId", transferId});
    EXPECT_EQ(member(waited.out, "processing"), "false") << waited.out << waited.err;
    const std::string ended = transferRecord(transferId);
    EXPECT_EQ(member(ended, "status"), "error") << ended;
    // The text given with --message is kept in the record, behind the server's own prefix
    // "Transfer failed: ".
    EXPECT_EQ(member(ended, "errorMessage"), "Transfer failed: stopped by the test") << ended;
    const ApiRun deleted = run({"deleteTransfer", "--transferId", transferId});
    EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
    // The deletion is confirmed by asking for the transfer once more: the id that every step above
    // could use is now refused with exit code 8.
    const ApiRun gone = run({"getTransfer", "--transferId", transferId});
    EXPECT_EQ(gone.exitCode, 8);
}

} // namespace

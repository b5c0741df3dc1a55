// "quorvelle api" for the receiver and sync-folder sub-commands: the exact requests and output
// of each against a scripted server on 127.0.0.1 (the receiver ones always wait), their help
// texts, the option refusals that end a run before anything is connected, and the steps on two
// real servers with a transfer between them.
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

// A complete registerSyncFolder command with its required options and none of the optional ones;
// tests append --pull, --sync or --mirror, or cut an option out. The expiry time is the largest
// unsigned 64-bit value, so a narrower or signed type anywhere on the way would change it.
const std::vector<std::string> kRegister = {
    "registerSyncFolder", "--localUserId", "lu", "--localUser", "alice", "--localPath", "/in",
    "--remoteUid", "UID-B", "--remoteUserId", "ru", "--remoteUser", "bob", "--remotePath", "/out",
    "--description", "pair", "--expiryTime", "18446744073709551615"};
// The options that unregisterSyncFolder and validateSyncFolder share. --remoteUser is left out
// although both require it, so that a test can add it for a good command or omit it to get the
// refusal.
const std::vector<std::string> kPairing = {"--localUserId", "lu", "--localPath", "/in",
                                           "--remoteUid", "UID-B", "--remoteUserId", "ru",
                                           "--remotePath", "/out"};
// The parameters that kRegister must produce. The closing brace is missing on purpose: a row
// appends further members and then the brace, or the brace alone.
const std::string kRegistered =
    R"({"localUserId":"lu","localUser":"alice","localPath":"/in","remoteUid":"UID-B",)"
    R"("remoteUserId":"ru","remoteUser":"bob","remotePath":"/out","description":"pair",)"
    R"("expiryTime":18446744073709551615)";
// Also left open at the end. It has no remoteUser, because that option is demanded on the command
// line but does not travel in the request.
const std::string kPaired =
    R"({"localUserId":"lu","localPath":"/in","remoteUid":"UID-B","remoteUserId":"ru",)"
    R"("remotePath":"/out")";

// A row per sub-command and per way its options reach the request: the requests after the
// authentication, and the printed answer.
TEST(ApiReceiverSyncFolder, RequestsOfEachSubcommand) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> requests;  // after authAsync and its result
    };
    // The scripted server accepts asynchronous calls with request id 7, so this is the request
    // with which the program fetches the outcome.
    const std::string waited = request("getRequestResult", R"({"requestId":7})");
    // Gives the pair of requests a waiting sub-command makes: the call itself, then the query for
    // its result. async("recv.getSourcesAsync", "{}") stands for the recv.getSourcesAsync request
    // followed by getRequestResult for id 7.
    auto async = [&waited](const std::string& method, const std::string& parameters) {
        return std::vector<std::string>{request(method, parameters), waited};
    };
    // Begins with the option that kPairing leaves out, so this command is complete and rows can
    // append optional ones.
    const std::vector<std::string> unregister =
        join({"unregisterSyncFolder", "--remoteUser", "bob"}, kPairing);
    const std::vector<std::string> validate =
        join({"validateSyncFolder", "--remoteUser", "bob"}, kPairing);
    // An option may be shortened to an unambiguous start, as "--only" shows, or joined to its
    // value by an equals sign. Boolean words are turned into JSON true or false whatever their
    // spelling or case. The order of members is fixed by the request: "--checkUserWatch 1 --sync
    // no --pull on" is sent as pull, sync, checkUserWatch. An optional value that was not given is
    // left out, not sent as false. --query is accepted, but the parameters remain empty.
    const std::vector<Case> cases = {
        {{"recvAllowOnlyAuthorizedClients", "--onlyAuthorizedClientsAllowed", "yes"},
         async("recv.allowOnlyAuthorizedClientsAsync", R"({"onlyAuthorizedClientsAllowed":true})")},
        {{"recvAllowOnlyAuthorizedClients", "--only", "off"},
         async("recv.allowOnlyAuthorizedClientsAsync",
               R"({"onlyAuthorizedClientsAllowed":false})")},
        {{"recvAddAuthorizedClient", "--clientPublicKey", "KEY A"},
         async("recv.addAuthorizedClientAsync", R"({"clientPublicKey":"KEY A"})")},
        // The server judges an empty key, not the client.
        {{"recvAddAuthorizedClient", "--clientPublicKey", ""},
         async("recv.addAuthorizedClientAsync", R"({"clientPublicKey":""})")},
        {{"recvRemoveAuthorizedClient", "--clientPublicKey=KEY"},
         async("recv.removeAuthorizedClientAsync", R"({"clientPublicKey":"KEY"})")},
        {{"recvGetSources"}, async("recv.getSourcesAsync", "{}")},
        // No parse at all: stray words and options alike are ignored.
        {{"recvGetSources", "x", "y", "--bogus", "1"}, async("recv.getSourcesAsync", "{}")},
        {{"recvGetTransfers"}, async("recv.getTransfersAsync", "{}")},
        {{"recvGetTransfers", "--getTransferInfo", "false"},
         async("recv.getTransfersAsync", R"({"getTransferInfo":false})")},
        {{"recvGetTransfers", "--getTransferInfo", "TRUE"},
         async("recv.getTransfersAsync", R"({"getTransferInfo":true})")},
        {{"recvGetIdlePort"}, async("getIdleReceiverPortAsync", "{}")},
        {{"recvGetIdlePort", "--query", "true"}, async("getIdleReceiverPortAsync", "{}")},
        {kRegister, {request("registerSyncFolder", kRegistered + "}")}},
        // mirror is parsed but never sent.
        {join(kRegister, {"--mirror", "yes"}), {request("registerSyncFolder", kRegistered + "}")}},
        {join(kRegister, {"--sync", "true", "--mirror", "no", "--pull", "false"}),
         {request("registerSyncFolder", kRegistered + R"(,"pull":false,"sync":true})")}},
        {unregister, {request("unregisterSyncFolder", kPaired + "}")}},
        // pull is taken and dropped; only sync travels.
        {join(unregister, {"--pull", "true", "--sync", "false"}),
         {request("unregisterSyncFolder", kPaired + R"(,"sync":false})")}},
        {validate, {request("validateSyncFolder", kPaired + "}")}},
        {join(validate, {"--checkUserWatch", "1", "--sync", "no", "--pull", "on"}),
         {request("validateSyncFolder",
                  kPaired + R"(,"pull":true,"sync":false,"checkUserWatch":true})")}},
    };
    // The members are given as b before a, so that the output shows the program's own order and
    // layout and not the server's text passed through.
    const std::string answer = ScriptedServer::success(R"({"b": [1, 2], "a": "x"})");
    // The direct answer and the waited result are the same, so one expected output serves both the
    // receiver rows, which wait, and the sync-folder rows, which do not.
    ScriptedServer server(scriptedAsync(answer, answer));
    ASSERT_TRUE(server.start());
    // Marks where the current row's requests begin in the log that all rows share; newRequests
    // moves it forward.
    size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const ApiRun run = runApi(at(server, c.args), kPassword);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // The keys come out sorted, one to a line with one space of indent, while a short array
        // stays on a single line.
        EXPECT_EQ(run.out, "{\n \"a\": \"x\",\n \"b\": [1, 2]\n}\n");
        EXPECT_EQ(run.err, "");
        // The whole sequence is compared, so a receiver row also fails if the program does not
        // wait, and a sync-folder row if it does.
        EXPECT_EQ(newRequests(server, before), join({kAuth, kResult0}, c.requests));
    }
}

// A refusal of the call itself ends the run with the server's message and no wait; a request
// accepted and then failed prints the wait's failure. Either way under the sub-command's name.
TEST(ApiReceiverSyncFolder, RefusalsAreTheFailureLineOfTheSubcommand) {
    const std::string refused = ScriptedServer::failure(R"("not 'allowed'")");
    // What follows the sub-command's name on stderr. The single quotes of the message are printed
    // with a backslash before them, and the double quotes around it are kept.
    const std::string line = " failed: \"not \\'allowed\\'\"\n";
    struct Case {
        std::vector<std::string> args;
        // The server's reply to the start of an asynchronous call. A refusal here ends the run at
        // once; a request id lets the program go on to ask for the result.
        std::string accepted;
        // Counts the whole log, including the two authentication requests: 3 means those and the
        // refused call, 4 means that the result was asked for as well.
        size_t requests;
    };
    // The two recvGetIdlePort rows set the cases side by side: refused at the start gives three
    // requests, accepted as request 7 and then failed gives four. validateSyncFolder is not
    // asynchronous, so its refusal is the direct answer and the accepted field has no part in it.
    const std::vector<Case> cases = {
        {{"recvGetIdlePort"}, refused, 3},
        {{"recvGetIdlePort", "--query", "no"}, ScriptedServer::success(R"({"requestId": 7})"), 4},
        {{"recvGetSources"}, refused, 3},
        {{"recvAllowOnlyAuthorizedClients", "--onlyAuthorizedClientsAllowed", "1"}, refused, 3},
        {join({"validateSyncFolder", "--remoteUser", "bob"}, kPairing), refused, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        // A new server for each row, since the reply to the start differs between rows. It also
        // lets the request count begin at zero.
        ScriptedServer server(scriptedAsync(refused, refused, c.accepted));
        ASSERT_TRUE(server.start());
        const ApiRun run = runApi(at(server, c.args), kPassword);
        EXPECT_EQ(run.exitCode, 8);
        EXPECT_EQ(run.out, "");
        // The name printed is the one the user typed, not the method called: recvGetIdlePort, not
        // getIdleReceiverPortAsync. Both kinds of failure give the same line, so only the request
        // count tells them apart.
        EXPECT_EQ(run.err, c.args[0] + line);
        EXPECT_EQ(server.requests().size(), c.requests);
    }
}

// Refused by the option parse: exit 1 and nothing connected.
TEST(ApiReceiverSyncFolder, BadOptionsEndTheRunUnconnected) {
    // Takes the list by value, so cutting an option out leaves the shared constant whole for the
    // other rows.
    auto without = [](std::vector<std::string> args, const std::string& option) {
        for (size_t i = 0; i < args.size(); ++i)
            if (args[i] == option) {
                // Removes the option and the word after it, so the option must be one that is
                // followed by its value. For "--description" in kRegister, "--description" and
                // "pair" go and "--expiryTime" moves up.
                args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
                break;
            }
        return args;
    };
    const std::vector<std::string> unregister =
        join({"unregisterSyncFolder", "--remoteUser", "bob"}, kPairing);
    const std::vector<std::string> validate =
        join({"validateSyncFolder", "--remoteUser", "bob"}, kPairing);
    // To test a bad expiry time, the good one is cut out first and "-1" appended, so that the
    // value is refused and not a repeated option. The receiver commands always wait, so --async is
    // unknown to them, and --checkUserWatch belongs to validateSyncFolder alone. Values of
    // --mirror, --pull and --query are checked although they are not sent.
    const std::vector<Refusal> refusals = {
        {{"recvAllowOnlyAuthorizedClients"},
         "the option '--onlyAuthorizedClientsAllowed' is required but missing"},
        {{"recvAllowOnlyAuthorizedClients", "--onlyAuthorizedClientsAllowed", "maybe"},
         "the argument ('maybe') for option '--onlyAuthorizedClientsAllowed' is invalid. Valid "
         "choices are 'on|off', 'yes|no', '1|0' and 'true|false'"},
        {{"recvAddAuthorizedClient"}, "the option '--clientPublicKey' is required but missing"},
        {{"recvRemoveAuthorizedClient", "--clientPublicKey"},
         "the required argument for option '--clientPublicKey' is missing"},
        {{"recvGetTransfers", "--getTransferInfo", "maybe"},
         "the argument ('maybe') for option '--getTransferInfo' is invalid. Valid choices are "
         "'on|off', 'yes|no', '1|0' and 'true|false'"},
        {{"recvGetIdlePort", "--query", "2"},
         "the argument ('2') for option '--query' is invalid. Valid choices are 'on|off', "
         "'yes|no', '1|0' and 'true|false'"},
        {{"recvGetIdlePort", "--async"}, "unrecognised option '--async'"},
        {without(kRegister, "--description"), "the option '--description' is required but missing"},
        {join(without(kRegister, "--expiryTime"), {"--expiryTime", "-1"}),
         "the argument ('-1') for option '--expiryTime' is invalid"},
        {join(kRegister, {"--mirror", "maybe"}),
         "the argument ('maybe') for option '--mirror' is invalid. Valid choices are 'on|off', "
         "'yes|no', '1|0' and 'true|false'"},
        // Required although never sent.
        {join({"unregisterSyncFolder"}, kPairing),
         "the option '--remoteUser' is required but missing"},
        {join(unregister, {"--pull", "maybe"}),
         "the argument ('maybe') for option '--pull' is invalid. Valid choices are 'on|off', "
         "'yes|no', '1|0' and 'true|false'"},
        {join(unregister, {"--checkUserWatch", "true"}), "unrecognised option '--checkUserWatch'"},
        {join(validate, {"--checkUserWatch"}),
         "the required argument for option '--checkUserWatch' is missing"},
        {join({"validateSyncFolder"}, kPairing),
         "the option '--remoteUser' is required but missing"},
    };
    // Has no scripted answers, since none of the rows is expected to reach it. It is started all
    // the same, so that a connection made by mistake would be received and show in its log.
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    expectRefusals(refusals, server, kPassword);
}

TEST(ApiReceiverSyncFolder, HelpTexts) {
    // The texts pin down line breaks and padding as well as wording. The description column starts
    // further right for --onlyAuthorizedClientsAllowed than for the other options, because the
    // longest name sets its place. recvGetSources has no options, so just its heading and an empty
    // line are expected.
    const std::vector<HelpText> cases = {
        {"recvAllowOnlyAuthorizedClients",
         "Enables or disables the restriction to allow only authorized clients "
         "to connect to this server. When enabled, only incoming connections "
         "from trusted clients will be accepted. Trusted clients can be added "
         "using addAuthorizedClient and removed using removeAuthorizedClient.:\n"
         "  --onlyAuthorizedClientsAllowed arg True restricts connections to allow only \n"
         "                                     clients authorized with \n"
         "                                     addAuthorizedClientAsync. False allows \n"
         "                                     connections from any client.\n"
         "\n"},
        {"recvAddAuthorizedClient",
         "Adds a public key to the list of authorized clients. If "
         "allowOnlyAuthorizedClientsAsync() is used to restrict incoming "
         "connections, a Receiver server will allow incoming connections only "
         "from trusted clients. Adding a client's public key will permit it to "
         "connect. If a Quorvelle server was launched with the "
         "--persistent-state-dir flag, its list of authorized clients will be "
         "saved, and restored if the server is restarted. If a Quorvelle server "
         "is launched without this flag, its list of authorized clients must be "
         "configured again.:\n"
         "  --clientPublicKey arg The public key of a trusted Quorvelle Sender server \n"
         "                        that is authorized to connect to a Receiver server.\n"
         "\n"},
        {"recvRemoveAuthorizedClient",
         "Removes a public key from the list of authorized clients. If "
         "allowOnlyAuthorizedClientsAsync() is used to restrict incoming "
         "connections, a Receiver server will allow incoming connections only "
         "from trusted clients. Removing a client's public key will result in "
         "its connections being refused. If a Quorvelle server was launched with "
         "the --persistent-state-dir flag, its list of authorized clients will "
         "be saved, and restored if the server is restarted. If a Quorvelle "
         "server is launched without this flag, its list of authorized clients "
         "must be configured again.:\n"
         "  --clientPublicKey arg The public key of a trusted Quorvelle Sender server \n"
         "                        that is authorized to connect to a Receiver server.\n"
         "\n"},
        {"recvGetSources",
         "Returns a structure describing the sources that have established a "
         "connection with this Receiver. A \"source\" is a Quorvelle Sender, from "
         "the viewpoint of a Receiver.:\n"
         "\n"},
        {"recvGetTransfers",
         "Returns the transfers that are known to a Receiver.:\n"
         "  --getTransferInfo arg If true, adds each transfer's information record to the\n"
         "                        result.\n"
         "\n"},
        {"recvGetIdlePort",
         "Returns an idle receiving port available for transfer.:\n"
         "  --query arg           Returns current idle receiving ports with current \n"
         "                        transfer count.\n"
         "\n"},
        {"registerSyncFolder",
         "Add a link between local folder and remote folder for syncing "
         "purpose.:\n"
         "  --localUserId arg     The local user ID for watch folder pair.\n"
         "  --localUser arg       The local username for watch folder pair.\n"
         "  --localPath arg       The local connected folder path for watch folder pair.\n"
         "  --remoteUid arg       The UID of remote endpoint for watch folder pair.\n"
         "  --remoteUserId arg    The user ID of remote endpoint for watch folder pair.\n"
         "  --remoteUser arg      The username of remote endpoint for watch folder pair.\n"
         "  --remotePath arg      The remote watch folder path for watch folder pair.\n"
         "  --description arg     A description for the watch folder pair.\n"
         "  --expiryTime arg      A micosecond timestamp for the watch folder pair to \n"
         "                        expire.\n"
         "  --pull arg            Indicate whether the remote watch folder is pulling \n"
         "                        from or pushing to this endpoint.\n"
         "  --sync arg            Indicate whether this watch folder pair is for \n"
         "                        bidirection file synchronization.\n"
         "  --mirror arg          Indicate whether this watch folder pair should mirror \n"
         "                        all file changes including deletion.\n"
         "\n"},
        {"unregisterSyncFolder",
         "Remove an existing link between local folder and remote folder.:\n"
         "  --localUserId arg     The local user ID for watch folder pair.\n"
         "  --localPath arg       The local connected folder path for watch folder pair.\n"
         "  --remoteUid arg       The UID of remote endpoint for watch folder pair.\n"
         "  --remoteUser arg      The username of remote endpoint for watch folder pair.\n"
         "  --remoteUserId arg    The user ID of remote endpoint for watch folder pair.\n"
         "  --remotePath arg      The remote watch folder path for watch folder pair.\n"
         "  --pull arg            Indicate whether the remote watch folder is pulling \n"
         "                        from or pushing to this endpoint.\n"
         "  --sync arg            Indicate whether this watch folder pair is for \n"
         "                        bidirection file synchronization.\n"
         "\n"},
        {"validateSyncFolder",
         "Validate whether a link between local folder and remote folder is "
         "still active on this server.:\n"
         "  --localUserId arg     The local user ID for watch folder pair.\n"
         "  --localPath arg       The local connected folder path for watch folder pair.\n"
         "  --remoteUid arg       The UID of remote endpoint for watch folder pair.\n"
         "  --remoteUser arg      The username of remote endpoint for watch folder pair.\n"
         "  --remoteUserId arg    The user ID of remote endpoint for watch folder pair.\n"
         "  --remotePath arg      The remote watch folder path for watch folder pair.\n"
         "  --pull arg            Indicate whether the remote watch folder is pulling \n"
         "                        from or pushing to this endpoint.\n"
         "  --sync arg            Indicate whether this watch folder pair is for \n"
         "                        bidirection file synchronization.\n"
         "  --checkUserWatch arg  Check whether the user has already watched this folder.\n"
         "\n"},
    };
    expectHelpTexts(cases);
}

// Two real servers A (the fixture's first) and B on 127.0.0.1.
class ApiReceiverSyncFolderRealServers : public ApiRealServerTest {
protected:
    // The base class has to run first, because it brings up server A and decides whether the test
    // can run here at all.
    void SetUp() override {
        ApiRealServerTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function. Without this
        // check the second server would be started for a test that is not going to run.
        if (IsSkipped() || HasFatalFailure())
            return;
        startServer(mSecond, "second");
    }

    // As alice, a superuser of B.
    ApiRun onB(const std::vector<std::string>& args) {
        // The option is placed before the sub-command's name, so args must begin with that name,
        // as in {"recvGetSources"}.
        return runOn(mSecond, "alice", join({"--superuser"}, args));
    }

    // The public key a server logs when it starts.
    std::string publicKeyOf(const RealServer& server) {
        // Relies on the server's log lying beside its state directory, under the same name with
        // ".log" added.
        const std::string log = qvtest::readFile(server.state + ".log");
        const std::string marker = "Public key: ";
        const size_t at = log.find(marker);
        // An empty text stands for a key that was not found. The caller checks for it and prints
        // the log.
        if (at == std::string::npos)
            return "";
        const size_t start = at + marker.size();
        // The key ends at the first carriage return or line feed. If the log stops right after the
        // key, the search gives npos and the rest of the text is taken.
        return log.substr(start, log.find_first_of("\r\n", start) - start);
    }

    // Server B, which receives the file in the transfer test and is the remote side of the sync
    // folder.
    RealServer mSecond;
};

// B admits only A's key, and sees A as a source and its transfer while A sends slowly.
TEST_F(ApiReceiverSyncFolderRealServers, ReceiverDuringATransferFromAToB) {
    // This is the key A presents when it connects to B, so it is the one B must be told to admit.
    const std::string key = publicKeyOf(mFirst);
    ASSERT_FALSE(key.empty()) << qvtest::readFile(mFirst.state + ".log");

    // The key goes in before the restriction is switched on, so A is already on the list when B
    // begins to turn others away.
    const ApiRun added = onB({"recvAddAuthorizedClient", "--clientPublicKey", key});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(added.err, "");
    const ApiRun restricted =
        onB({"recvAllowOnlyAuthorizedClients", "--onlyAuthorizedClientsAllowed", "true"});
    ASSERT_EQ(restricted.exitCode, 0) << restricted.err;
    // The answer holds a collection of values, and the filter is true only if none of them differs
    // from true.
    EXPECT_EQ(jq(restricted.out, "[.onlyAuthorizedClientsAllowed[] == true] | all"), "true")
        << restricted.out;

    // About two minutes at this rate: the transfer outlasts the look-ups below.
    SentFile sent;
    // 16u << 20 is 16777216 bytes, or 134217728 bits; at 1000 kilobits per second that takes about
    // 134 seconds. Lowering the size or raising the rate could let the transfer end before the
    // polling below is done. The macro is needed because a fatal failure inside the helper would
    // only leave the helper.
    ASSERT_NO_FATAL_FAILURE(sendFile(mSecond, "slow.bin", 16u << 20, 31, {"--sendRateMax", "1000"}, sent));

    // A shows up once its connection is made; it is admitted by its key.
    std::string sources;
    // Up to 120 tries with half a second between them, so about a minute plus the time of the
    // runs. Running out of tries is not an error here; the checks after the loop then fail and
    // print the last answer.
    for (int attempt = 0; attempt < 120; ++attempt) {
        const ApiRun listed = onB({"recvGetSources", "ignored", "words"});
        ASSERT_EQ(listed.exitCode, 0) << listed.err;
        sources = listed.out;
        // Waits for a source with an active transfer, not just for a source: A may be listed as
        // soon as it connects, while the count is still 0.
        if (jq(sources, R"([.sources[] | select(.activeTransferCount > 0)] | length)") == "1")
            break;
        ::usleep(500000);
    }
    EXPECT_EQ(jq(sources, R"(.sources[0].encryptedConnectionState)"), "connected") << sources;
    // Seen from B, the public key of the source is A's, which ties the listed source to the key
    // that was added above.
    EXPECT_EQ(jq(sources, R"(.sources[0].destinationPublicKey)"), key) << sources;
    EXPECT_EQ(jq(sources, R"(.sources[0].activeTransferCount)"), "1") << sources;

    // The receiver lists the transfer once its session has learnt the transfer's id.
    ApiRun withInfo;
    // The same kind of wait as for the sources, needed again because an active connection does not
    // mean that the transfer is listed yet.
    for (int attempt = 0; attempt < 120; ++attempt) {
        withInfo = onB({"recvGetTransfers", "--getTransferInfo", "true"});
        ASSERT_EQ(withInfo.exitCode, 0) << withInfo.err;
        if (jq(withInfo.out, ".transfers | length") != "0")
            break;
        ::usleep(500000);
    }
    EXPECT_EQ(jq(withInfo.out, ".transfers | length"), "1") << withInfo.out;
    EXPECT_EQ(jq(withInfo.out, ".transfers[0].info | type"), "object") << withInfo.out;
    // 16777216, the full size of the file and not the part received so far, so the check holds at
    // whatever point the transfer stands.
    EXPECT_EQ(jq(withInfo.out, ".transfers[0].totalSize"), std::to_string(16u << 20));
    // Asked again without the option to show that the info record is left out by default and that
    // the true value above is what added it.
    const ApiRun plain = onB({"recvGetTransfers"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(jq(plain.out, ".transfers[0] | has(\"info\")"), "false") << plain.out;

    const ApiRun idle = onB({"recvGetIdlePort", "--query", "true"});
    ASSERT_EQ(idle.exitCode, 0) << idle.err;
    // B reports its configured receiver port as idle even though a transfer is running.
    EXPECT_EQ(member(idle.out, "idle_recv_port"), std::to_string(mSecond.receiverPort))
        << idle.out;

    // Only a superuser changes the restriction.
    const ApiRun refused = runOn(mSecond, "bob", {"recvRemoveAuthorizedClient",
                                                  "--clientPublicKey", key});
    EXPECT_EQ(refused.exitCode, 8);
    // rfind with position 0 can only match at the very start, so this tests for a prefix. The
    // server's own wording after the quote is left open.
    EXPECT_EQ(refused.err.rfind("recvRemoveAuthorizedClient failed: \"", 0), 0u) << refused.err;
    // The same command as bob's, now from a superuser, so the difference in outcome comes from the
    // user's rights and not from the key.
    const ApiRun removed = onB({"recvRemoveAuthorizedClient", "--clientPublicKey", key});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
}

// A folder of A paired with one on B, named by B's UID: registered, valid, then gone.
TEST_F(ApiReceiverSyncFolderRealServers, SyncFolderNamingTheOtherServer) {
    const ApiRun info = runOn(mSecond, "bob", {"getServerInfo"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    // The pairing names B by this id and not by an address.
    const std::string uid = member(info.out, "serverUid");
    // An absent member would read as the text "null", which is not empty and would otherwise be
    // used as an id.
    ASSERT_FALSE(uid.empty() || uid == "null") << info.out;
    const std::string folder = mDir.file("watched");
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    // mkdir's mode is reduced by the process's umask, so the full rights have to be set
    // separately. With them, the folder is open to the server whatever user it runs as.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);

    // Used for validating, registering and unregistering alike. The three must name exactly the
    // same pair, or the later steps would be asking about a different link.
    const std::vector<std::string> pairing = {
        "--localUserId", "bob-on-a", "--localPath", folder, "--remoteUid", uid,
        "--remoteUser", "bob", "--remoteUserId", "bob-b", "--remotePath", "/inbox"};
    const std::vector<std::string> validate = join({"validateSyncFolder"}, pairing);
    const ApiRun before = runOn(mFirst, "bob", validate);
    // The folder exists on disk at this point, so the refusal is about the link, which has not
    // been registered yet.
    EXPECT_EQ(before.exitCode, 8);
    EXPECT_EQ(before.err.rfind("validateSyncFolder failed: \"", 0), 0u) << before.err;

    // Adds what only registration takes. The expiry time is in microseconds: 4102444800000000 is
    // 4102444800 seconds, the start of the year 2100 in UTC, so the link does not run out during
    // the test.
    const ApiRun registered = runOn(
        mFirst, "bob",
        join(join({"registerSyncFolder", "--localUser", "bob"}, pairing),
             {"--description", "inbox of B", "--expiryTime", "4102444800000000", "--mirror",
              "true"}));
    ASSERT_EQ(registered.exitCode, 0) << registered.err;
    EXPECT_EQ(registered.err, "");
    // Exactly the command that was refused before, so its success is due to the registration.
    const ApiRun valid = runOn(mFirst, "bob", validate);
    EXPECT_EQ(valid.exitCode, 0) << valid.err;
    EXPECT_EQ(valid.err, "");
    // Asked the other way round: the folder is no longer free for this remote.
    const ApiRun watched = runOn(mFirst, "bob", join(validate, {"--checkUserWatch", "true"}));
    // Fails while the plain check has just passed: with --checkUserWatch an existing link is the
    // reason for refusal, not for success.
    EXPECT_EQ(watched.exitCode, 8);
    EXPECT_EQ(watched.err,
              "validateSyncFolder failed: \"Remote user has already watched this folder.\"\n");

    // --pull is given to show that a real run accepts it; the removal is determined by the pairing
    // options.
    const ApiRun unregistered =
        runOn(mFirst, "bob", join(join({"unregisterSyncFolder"}, pairing), {"--pull", "false"}));
    ASSERT_EQ(unregistered.exitCode, 0) << unregistered.err;
    EXPECT_EQ(unregistered.err, "");
    const ApiRun after = runOn(mFirst, "bob", validate);
    // The plain check is refused again as it was at the start, which shows that the link is really
    // gone and not just that the command reported success.
    EXPECT_EQ(after.exitCode, 8);
    EXPECT_EQ(after.err.rfind("validateSyncFolder failed: \"", 0), 0u) << after.err;
}

} // namespace

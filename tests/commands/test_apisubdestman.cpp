// The destination and manifest sub-commands of "quorvelle api", run as the real program against
// a scripted server on 127.0.0.1: the exact requests each sends, what it prints, the texts the
// option parse and the mapping parse refuse before anything is connected, and the destination
// password of testConnection.
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apicommandrun.h"
#include "apirealservers.h"
#include "apiscripted.h"
#include "support/testsupport.h"

namespace {

using namespace apicmdtest;

// What every call answers, waited or not.
const std::string kIdAnswer = ScriptedServer::success(R"({"id": "x1"})");

// The server is a member, so gtest's fresh fixture object per test also gives each test its own
// server and an empty request log. A test can therefore compare the whole log, or count from
// position 0, without seeing requests of another test.
class ApiDestinationManifest : public ::testing::Test {
protected:
    // Both answers are the same, so a sub-command that gets its answer directly and one that waits
    // for a request's result print the same text, and kOut fits both.
    ApiDestinationManifest() : server(scriptedAsync(kIdAnswer, kIdAnswer)) {}
    // A fatal failure in SetUp keeps gtest from running the test body, so no test runs the program
    // against a server that did not start.
    void SetUp() override { ASSERT_TRUE(server.start()); }

    ScriptedServer server;
    // The printed form of kIdAnswer's result: the program lays the JSON out again with one space
    // of indent and ends it with a newline, so this differs from the text the server sends.
    const std::string kOut = "{\n \"id\": \"x1\"\n}\n";
};

TEST_F(ApiDestinationManifest, HelpTexts) {
    // The description column starts two places further right for testConnection than for
    // getManifestFiles, because --serverCertificate is the longer option name. Renaming or adding
    // a long option therefore moves the line breaks of the other descriptions too.
    const std::vector<HelpText> cases = {
        {"getManifestFiles",
         "Returns the file mappings for a manifest.:\n"
         "  --manifestId arg      A manifest ID. Manifest IDs are returned from \n"
         "                        createManifest(), and used in other methods to refer to\n"
         "                        a specific manifest.\n"
         "  --limit arg           The maximum number of results to retrieve.\n\n"},
        {"testConnection",
         "Run test connection to a specified destination.:\n"
         "  --destinationId arg     A destination ID. Destination IDs are returned from \n"
         "                          createDestination, and used in other methods to refer\n"
         "                          to a specific destination.\n"
         "  --userName arg          A user name.\n"
         "  --token arg             A shared token or API token. Tokens are return from \n"
         "                          createSharedToken() or createAPIToken().\n"
         "  --password arg          Optional password required for validating a shared or\n"
         "                          API token.\n"
         "  --serverCertificate arg PEM file of the destination's API certificate; \n"
         "                          credentials go only to it.\n\n"},
    };
    expectHelpTexts(cases, "typed\n");
}

// A row per sub-command (and per way its options reach the request): the happy run's requests
// and output.
TEST_F(ApiDestinationManifest, RequestsOfEachSubcommand) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> requests;  // after authAsync and its result
    };
    // The scripted server accepts an asynchronous call with request id 7, and the program then
    // asks for the result of that id. Rows whose method ends in Async need this second request;
    // the others get their answer from the call itself.
    const std::string asyncResult7 = request("getRequestResult", R"({"requestId":7})");
    // Values must reach the request in their JSON type: 0.1 as a float widens to
    // 0.10000000149011612, and 2500 is sent as 2500.0. A limit of 0 is sent, not taken for absent.
    // getManifestFiles takes 4294967296, one past the 32-bit range, which getManifests refuses. A
    // --mappings text is target:source and a --fileMappings text source:target, but both end up
    // keyed by target: "/sc:/c" becomes "/c":"/sc".
    const std::vector<Case> cases = {
        {{"createDestination", "--destinationAddress", "recv.example"},
         {request("send.createDestination", R"({"destinationAddress":"recv.example"})")}},
        // Every option, given in another order than the request's; the float is widened from
        // single precision, a negative sender port is accepted.
        {{"createDestination", "--permanent", "yes", "--exclusive", "false", "--senderPort",
          "-1", "--relayPort", "9000", "--relayAddress", "relay.example", "--destinationPublicKey",
          "KEY", "--authenticateDestination", "ON", "--destinationPort", "8886", "--sendRateMax",
          "0.1", "--destinationAddress", "10.0.0.2"},
         {request("send.createDestination",
                  R"({"destinationAddress":"10.0.0.2","sendRateMax":0.10000000149011612,)"
                  R"("destinationPort":8886,"authenticateDestination":true,)"
                  R"("destinationPublicKey":"KEY","relayAddress":"relay.example",)"
                  R"("relayPort":9000,"senderPort":-1,"exclusive":false,"permanent":true})")}},
        {{"getDestination", "--destinationId", "d1"},
         {request("send.getDestination", R"({"destinationId":"d1"})")}},
        {{"getDestinations"}, {request("send.getDestinations", "{}")}},
        {{"getDestinations", "--limit", "0"}, {request("send.getDestinations", R"({"limit":0})")}},
        {{"deleteDestination", "--destinationId", "d1"},
         {request("send.deleteDestination", R"({"destinationId":"d1"})")}},
        {{"setSendRateMax", "--destinationId", "d1", "--sendRateMax", "2500"},
         {request("send.setSendRateMaxAsync", R"({"destinationId":"d1","sendRateMax":2500.0})"),
          asyncResult7}},
        {{"schedulePing", "--destinationId", "d1", "--pingCount", "3"},
         {request("send.schedulePingAsync", R"({"destinationId":"d1","pingCount":3})"),
          asyncResult7}},
        {{"testConnection", "--destinationId", "d1", "--token", "T"},
         {request("send.testConnection", R"({"destinationId":"d1","token":"T"})")}},
        {{"createManifest", "--mappings", "/copy.txt:/original.txt"},
         {request("send.createManifest", R"({"mappings":{"/copy.txt":"/original.txt"}})")}},
        {{"createManifest", "--fileMappings", "/original.txt:/copy.txt", "--symlinkOptions", "0"},
         {request("send.createManifest",
                  R"({"mappings":{"/copy.txt":"/original.txt"},"symlinkOptions":0})")}},
        // Repeated, several words after one name, and both kinds: --mappings wins "/a".
        {{"createManifest", "--mappings", "/a:/sa", "/b:/sb", "--fileMappings", "/sc:/c", "/sx:/a",
          "--mappings", "/d:/sd"},
         {request("send.createManifest",
                  R"({"mappings":{"/a":"/sa","/b":"/sb","/c":"/sc","/d":"/sd"}})")}},
        {{"getManifest", "--manifestId", "m1"},
         {request("send.getManifest", R"({"manifestId":"m1"})")}},
        {{"getManifests"}, {request("send.getManifests", "{}")}},
        {{"getManifests", "--before", "m9", "--after", "m1", "--limit", "0"},
         {request("send.getManifests", R"({"before":"m9","after":"m1","limit":0})")}},
        {{"getManifestFiles", "--manifestId", "m1", "--limit", "4294967296"},
         {request("send.getManifestFiles", R"({"manifestId":"m1","limit":4294967296})")}},
        {{"deleteManifest", "--manifestId", "m1"},
         {request("send.deleteManifest", R"({"manifestId":"m1"})")}},
        {{"waitForManifest", "--manifestId", "m1"},
         {request("send.waitForManifest", R"({"manifestId":"m1"})")}},
    };
    // The position in the server's log up to which requests have been compared. newRequests moves
    // it on with each row; otherwise the second row would also see the requests of the first.
    size_t before = 0;
    for (const Case& c : cases) {
        // Several rows share a sub-command, so the last argument is added to tell them apart in a
        // failure message.
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        // Each row is a new process that authenticates again, though the server stays the same.
        // The input "typed" is there for a password prompt to read, so a prompt that should not
        // appear shows up as text on stderr.
        const ApiRun run = runApi(at(server, c.args), kPassword, "typed\n");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, kOut);
        EXPECT_EQ(run.err, "");
        // The authentication and its result come first, then the row's own requests. The vectors
        // are compared whole, so an additional, absent or reordered request fails the row.
        std::vector<std::string> expected = {kAuth, kResult0};
        expected.insert(expected.end(), c.requests.begin(), c.requests.end());
        EXPECT_EQ(newRequests(server, before), expected);
    }
}

TEST_F(ApiDestinationManifest, AsyncPingPrintsTheRequestIdWithoutWaiting) {
    // Without --async the same sub-command goes on to fetch the result of request 7, as the
    // schedulePing row of the table above shows. With it, the acceptance itself is the answer, and
    // the id is printed for the caller to use later.
    const ApiRun run = runApi(
        at(server, {"schedulePing", "--destinationId", "d1", "--pingCount", "1", "--async"}),
        kPassword);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "{\n \"requestId\": 7\n}\n");
    // The log must end with the schedulePingAsync call: a getRequestResult for id 7 after it would
    // mean that the program had waited. This test makes a single run, so the full log can be
    // compared without a start position.
    EXPECT_EQ(compacted(server.requests()),
              (std::vector<std::string>{kAuth, kResult0,
                                        request("send.schedulePingAsync",
                                                R"({"destinationId":"d1","pingCount":1})")}));
}

// One or more bad argvs per sub-command: exit 1 through main's message, nothing connected.
TEST_F(ApiDestinationManifest, BadOptionsExitOneUnconnected) {
    // The limits differ by option: 70000 is above 65535, the highest port, and 4294967296 is one
    // more than a 32-bit limit holds. The words "nan" and "inf" read as floats but are refused as
    // rates. The certificate file is read before connecting as well, so a missing file and a
    // directory such as /tmp end the run in the same way as a bad option.
    const std::vector<Refusal> refusals = {
        {{"createDestination", "--destinationAddress", "h", "--destinationPort", "70000"},
         "the argument ('70000') for option '--destinationPort' is invalid"},
        {{"createDestination", "--destinationAddress", "h", "--sendRateMax", "nan"},
         "the argument ('nan') for option '--sendRateMax' is invalid"},
        {{"createDestination", "--destinationAddress", "h", "--exclusive"},
         "the required argument for option '--exclusive' is missing"},
        {{"createDestination"}, "the option '--destinationAddress' is required but missing"},
        {{"getDestination"}, "the option '--destinationId' is required but missing"},
        {{"getDestinations", "--limit", "-1"},
         "the argument ('-1') for option '--limit' is invalid"},
        {{"deleteDestination", "--bogus"}, "unrecognised option '--bogus'"},
        {{"setSendRateMax", "--destinationId", "d"},
         "the option '--sendRateMax' is required but missing"},
        {{"setSendRateMax", "--destinationId", "d", "--sendRateMax", "inf"},
         "the argument ('inf') for option '--sendRateMax' is invalid"},
        {{"schedulePing", "--destinationId", "d", "--pingCount", "-1"},
         "the argument ('-1') for option '--pingCount' is invalid"},
        {{"testConnection", "--userName", "u"},
         "the option '--destinationId' is required but missing"},
        {{"testConnection", "--destinationId", "d", "--serverCertificate", "/nonexistent/api.crt"},
         "Cannot read the server certificate file: /nonexistent/api.crt"},
        {{"testConnection", "--destinationId", "d", "--serverCertificate", "/tmp"},
         "Cannot read the server certificate file: /tmp"},
        {{"createManifest"}, "One of '--mappings' or '--fileMappings' must be specified."},
        {{"createManifest", "--mappings", "/t:/s", "--symlinkOptions", "-1"},
         "the argument ('-1') for option '--symlinkOptions' is invalid"},
        {{"getManifest"}, "the option '--manifestId' is required but missing"},
        {{"getManifests", "--limit", "4294967296"},
         "the argument ('4294967296') for option '--limit' is invalid"},
        {{"getManifestFiles", "--manifestId", "m", "--limit", "-1"},
         "the argument ('-1') for option '--limit' is invalid"},
        {{"deleteManifest", "--manifestId"},
         "the required argument for option '--manifestId' is missing"},
        {{"waitForManifest"}, "the option '--manifestId' is required but missing"},
    };
    expectRefusals(refusals, server, kPassword, "typed\n");
}

// The mapping texts of createManifest and the "mappings" object each sends, or the refusal
// before anything is connected.
TEST_F(ApiDestinationManifest, MappingTexts) {
    // One row is one createManifest run. The options are kept as a list, because a row may give
    // --mappings and --fileMappings together, in either order, to show which of them wins.
    struct Case {
        std::vector<std::string> options;
        std::string mappings;  // the sent object; empty when refused
        // A text here makes the row expect a refusal, and its mappings are then not looked at.
        std::string refusal;
    };
    // The object form of one entry, which any size or access token gives.
    auto fileEntry = [](const std::string& target, const std::string& src,
                        const std::string& size, int access) {
        // Builds an object with a single entry. The size is passed as text, so the largest 64-bit
        // value is compared digit by digit. For "/t", "/s", "1024" and 6 it gives
        // {"/t":{"src":"/s","flags":4,"size":1024,"access":6,"mtimeus":0}}.
        return R"({")" + target + R"(":{"src":")" + src + R"(","flags":4,"size":)" + size +
               R"(,"access":)" + std::to_string(access) + R"(,"mtimeus":0}})";
    };
    // Three spellings below must give this same entry: split by "::", split by single colons, and
    // with the size and access tokens swapped.
    const std::string file1024 = fileEntry("/t", "/s", "1024", 6);
    // Tokens after the second may come in any order and the last size wins: in "/t:/s:x:rrw:5:007"
    // the 5 is replaced by 7. "RW" is not read as "rw", so its access stays 0. "/t:/s::" contains
    // "::", so it splits into the target "/t:/s" and an empty source. When both options name one
    // target, the entries merge: "/y:a//b:rw" with "a/b:/x:1" takes source and size from
    // --mappings and keeps access 6 from --fileMappings.
    const std::vector<Case> cases = {
        // "::" is looked for first; single colons then stay inside the paths.
        {{"--mappings", "/t:x::/s:y"}, R"({"/t:x":"/s:y"})", ""},
        {{"--mappings", "/t::/s::1024::rw"}, file1024, ""},
        {{"--mappings", "/t:/s:1024:rw"}, file1024, ""},
        {{"--mappings", "/t:/s:rw:1024"}, file1024, ""},
        {{"--mappings", "/t:/s:RW"}, fileEntry("/t", "/s", "0", 0), ""},
        {{"--mappings", "/t:/s:x:rrw:5:007"}, fileEntry("/t", "/s", "7", 6), ""},
        {{"--mappings", "/t:/s:4294967296"}, fileEntry("/t", "/s", "4294967296", 0), ""},
        {{"--mappings", "/t:/s:18446744073709551615"},
         fileEntry("/t", "/s", "18446744073709551615", 0), ""},
        {{"--mappings", "/t:/s:18446744073709551616"}, "",
         "Size out of range in mapping: 18446744073709551616"},
        {{"--mappings", "/t:/s:00000000000000000000000000001"}, fileEntry("/t", "/s", "1", 0), ""},
        // A lone target has no source; a lone source goes to its own name.
        {{"--mappings", "/t"}, "", "No source specified: /t"},
        {{"--mappings", ""}, "", "No source specified: "},
        {{"--fileMappings", "/s/f.txt"}, R"({"f.txt":"/s/f.txt"})", ""},
        {{"--fileMappings", "/s/d/"}, R"({".":"/s/d/"})", ""},
        // Empty first or second tokens are kept; an empty option token is refused.
        {{"--mappings", "/t:"}, R"({"/t":""})", ""},
        {{"--mappings", ":/s"}, R"({"":"/s"})", ""},
        {{"--mappings", "/t:/s:"}, "", "Empty token in mapping"},
        {{"--mappings", "/t:/s::"}, R"({"/t:/s":""})", ""},
        // Keys are equal element by element; a backslash is an ordinary character.
        {{"--mappings", "a/b:/x", "--fileMappings", "/y:a//b"}, R"({"a/b":"/x"})", ""},
        {{"--fileMappings", "/y:a//b:rw", "--mappings", "a/b:/x:1"},
         fileEntry("a/b", "/x", "1", 6), ""},
        {{"--mappings", "a\\b:/x", "--fileMappings", "/y:a/b"}, R"({"a/b":"/y","a\\b":"/x"})", ""},
        {{"--fileMappings", "C:\\s\\f"}, R"({"\\s\\f":"C"})", ""},
    };
    size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options.back());
        std::vector<std::string> words = {"createManifest"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        const ApiRun run = runApi(at(server, words), kPassword);
        // Fetched before the branch, so that the position also moves on for a refused row.
        // Requests sent by mistake then fail that row and are not counted against the next one.
        const std::vector<std::string> sent = newRequests(server, before);
        // A refused mapping must leave the log without even an authentication request, which shows
        // that the texts are parsed before the program connects.
        if (!c.refusal.empty()) {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.err, errorLine(c.refusal));
            EXPECT_TRUE(sent.empty());
            continue;
        }
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // The row holds just the inner object, so the parameters are completed around it. The
        // comparison is on text, so the order of the keys counts as well: "a/b" has to come before
        // "a\\b".
        EXPECT_EQ(sent, (std::vector<std::string>{
                            kAuth, kResult0,
                            request("send.createManifest", R"({"mappings":)" + c.mappings + "}")}));
    }
}

// The destination password: from QUORVELLE_TRANSFER_PASSWORD (empty too), else the prompt on
// stderr; the password option is never sent; the certificate file's text is.
TEST_F(ApiDestinationManifest, TestConnectionCredentials) {
    qvtest::TempDir dir;
    // The line breaks matter: the file's text travels as a JSON string, so each of them must
    // appear as an escaped \n in the expected request. The body goes through as it stands.
    const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    qvtest::writeFile(dir.file("api.crt"), pem);
    // Expected on stderr when --password is given, even though the run succeeds. It tells the user
    // that the value had no effect and where the destination password is taken from.
    const std::string note = "Note: --password is not sent; with --userName the destination "
                             "password is read from QUORVELLE_TRANSFER_PASSWORD or the prompt.\n";
    struct Case {
        std::vector<std::string> options;
        // Added to the common environment for this row. An empty list leaves the transfer password
        // unset, which is not the same as setting it to an empty text.
        std::vector<std::string> env;
        // The whole of stderr, so an empty text also states that no prompt and no note appeared.
        std::string err;
        std::string parameters;
    };
    // A variable that is set but empty still counts as the password and sends "password":"". If it
    // is unset, the prompt reads "typed" from the input. With a token and no user name, the
    // password "tp" stays out of the request although the variable is set. The certificate row
    // depends on the temporary file's path, so the table is built after that file is written.
    const std::vector<Case> cases = {
        {{"--userName", "u"}, {"QUORVELLE_TRANSFER_PASSWORD=tp"}, "",
         R"({"destinationId":"d","userName":"u","password":"tp"})"},
        {{"--userName", "u"}, {"QUORVELLE_TRANSFER_PASSWORD="}, "",
         R"({"destinationId":"d","userName":"u","password":""})"},
        {{"--userName", "u"}, {}, "Enter destination password for \"u\": \n",
         R"({"destinationId":"d","userName":"u","password":"typed"})"},
        {{"--token", "T", "--password", "p"}, {"QUORVELLE_TRANSFER_PASSWORD=tp"}, note,
         R"({"destinationId":"d","token":"T"})"},
        {{"--userName", "u", "--serverCertificate", dir.file("api.crt")},
         {"QUORVELLE_TRANSFER_PASSWORD=tp"}, "",
         R"({"destinationId":"d","userName":"u","password":"tp","serverCertificate":)"
         R"("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"})"},
    };
    size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.back());
        std::vector<std::string> words = {"testConnection", "--destinationId", "d"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        // The common entries come first in every row, so the rows differ only in how the
        // destination password is supplied.
        std::vector<std::string> env = kPassword;
        env.insert(env.end(), c.env.begin(), c.env.end());
        // Every row gets the input, not just the one that prompts. If the program wrongly asked in
        // another row, it would read "typed" and the difference would show in stderr and in the
        // request.
        const ApiRun run = runApi(at(server, words), env, "typed\n");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(newRequests(server, before),
                  (std::vector<std::string>{kAuth, kResult0,
                                            request("send.testConnection", c.parameters)}));
    }
}

// The command line of every process whose arguments hold `marker`, as words.
std::vector<std::vector<std::string>> commandLinesWith(const std::string& marker) {
    // Reads Linux's /proc, where each running process has a directory holding its arguments in a
    // file named cmdline. The result has one list of words per matching process.
    std::vector<std::vector<std::string>> found;
    DIR* proc = ::opendir("/proc");
    // An empty result is enough here, because the caller requires exactly one match and so fails.
    if (proc == nullptr)
        return found;
    // The listing also has entries that are not processes, and a process may end during the scan.
    // Their cmdline cannot be read, the text stays empty, and they add no words.
    while (const dirent* entry = ::readdir(proc)) {
        std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
        // Read to the end of the stream, because files in /proc report a size of 0 and cannot be
        // read by length.
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        std::vector<std::string> words;
        // Arguments are separated by NUL bytes, and empty ones are kept as empty words. "a\0b\0"
        // gives "a" and "b": after the last NUL the position equals the size, so no empty word is
        // added at the end.
        for (size_t from = 0; from < text.size();) {
            const size_t end = text.find('\0', from);
            words.push_back(text.substr(from, end - from));
            // A last word without a NUL gives npos. Adding 1 to that would wrap round to 0 and
            // start the text again, so the loop is ended by setting the position to the size.
            from = end == std::string::npos ? text.size() : end + 1;
        }
        for (const std::string& word : words) {
            // The whole word must match, so a process that merely has the marker inside a longer
            // argument is not taken. Stopping at the first match lists a process once even if it
            // carries the marker twice.
            if (word == marker) {
                found.push_back(words);
                break;
            }
        }
    }
    ::closedir(proc);
    return found;
}

// While testConnection waits for its answer, its command line shows no token or password.
TEST_F(ApiDestinationManifest, SecretOptionsLeaveTheCommandLine) {
    // The process id keeps test runs going on at the same time from finding each other's programs.
    // The marker is passed as the destination id, which stays readable in the command line and so
    // can be searched for.
    const std::string marker = "dest-" + std::to_string(::getpid());
    // Guards the list below, which the server's callback writes and the test body reads.
    std::mutex mutex;
    // Declared before the server, as is the mutex, because the callback holds references to both.
    // Locals are destroyed in reverse order, so the server goes first.
    std::vector<std::vector<std::string>> seen;
    ScriptedServer watching([&](const std::string& text, size_t index) {
        // The scan runs inside the callback, before the answer is returned. At that moment the
        // program has parsed its options and is still waiting, so its command line can be read in
        // the state it keeps during the call.
        if (compact(text).find("send.testConnection") != std::string::npos) {
            std::lock_guard<std::mutex> lock(mutex);
            seen = commandLinesWith(marker);
        }
        // The scripted handler is built again for each request and gets the request's index, so
        // nothing has to be kept between calls. Authentication is answered in the same way.
        return scriptedAsync(ScriptedServer::success(), ScriptedServer::success())(text, index);
    });
    ASSERT_TRUE(watching.start());
    // Two spellings have to be covered: an abbreviated option with its value in the next word, and
    // a full name joined to its value by an equals sign.
    const ApiRun run = runApi(at(watching, {"testConnection", "--destinationId", marker, "--tok",
                                            "T0KEN", "--password=pw9"}),
                              kPassword);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::lock_guard<std::mutex> lock(mutex);
    // Has to stop the test if it fails, because the first element is read next.
    ASSERT_EQ(seen.size(), 1u);
    const std::vector<std::string>& words = seen[0];
    // Only the values are masked, at their own length: "T0KEN" becomes five stars and "pw9" three,
    // while the option names and the equals sign remain. Counting from the end leaves out the
    // words before them, which depend on the program's path and the server's address.
    EXPECT_EQ(std::vector<std::string>(words.end() - 5, words.end()),
              (std::vector<std::string>{"--destinationId", marker, "--tok", "*****",
                                        "--password=***"}));
}

TEST_F(ApiDestinationManifest, RefusalsAreTheFailureLine) {
    // The message contains single quotes on purpose, to show how the failure line escapes them.
    const std::string refused = ScriptedServer::failure(R"("no 'such' destination")");
    // A separate server is needed because the fixture's server answers with success. The refusal
    // is set both for a direct answer and for a waited result; the acceptance of an asynchronous
    // call is left as it is, so setSendRateMax fails only when its result arrives.
    ScriptedServer refusing(scriptedAsync(refused, refused));
    ASSERT_TRUE(refusing.start());
    // A synchronous refusal, and a waited request that fails.
    const std::vector<std::vector<std::string>> cases = {
        {"getDestination", "--destinationId", "d"},
        {"setSendRateMax", "--destinationId", "d", "--sendRateMax", "1"},
    };
    for (const std::vector<std::string>& words : cases) {
        SCOPED_TRACE(words[0]);
        const ApiRun run = runApi(at(refusing, words), kPassword);
        // A refusal by the server exits with 8, unlike bad options, which exit with 1 before
        // connecting. Scripts can tell the two apart by the code.
        EXPECT_EQ(run.exitCode, 8);
        EXPECT_EQ(run.out, "");
        // The message is printed inside double quotes with a backslash before each single quote,
        // after the sub-command's name and not the method's: setSendRateMax, although
        // send.setSendRateMaxAsync was called.
        EXPECT_EQ(run.err, words[0] + " failed: \"no \\'such\\' destination\"\n");
    }
}

// A real server: a destination and a manifest made, read, waited for and deleted through
// the program alone.
class ApiDestinationManifestRealServer : public ApiRealServerTest {
protected:
    // Runs a sub-command as the test user; fails the test unless it exits 0 with JSON that jq
    // reads, and gives jq's text for `filter`. An empty filter expects no output at all.
    std::string run(const std::vector<std::string>& words, const std::string& filter = ".") {
        // The class name is needed: this method hides the base class's run, and a plain run(words)
        // would pick this one with its default filter and call itself without end.
        const ApiRun result = ApiRealServerTest::run(words);
        EXPECT_EQ(result.exitCode, 0) << words[0] << ": " << result.err;
        EXPECT_EQ(result.err, "") << words[0];
        if (filter.empty()) {
            EXPECT_EQ(result.out, "") << words[0];
            return "";
        }
        const std::string file = mDir.file("out.json");
        qvtest::writeFile(file, result.out);
        // With -e, jq exits non-zero when its last output is null or false, so a filter that names
        // an absent member fails the check below. With -r, strings come without quotes, so an id
        // can be passed straight on to the next sub-command.
        const qvtest::RunResult jq = qvtest::runProgram({"/usr/bin/jq", "-e", "-r", filter, file});
        EXPECT_EQ(jq.exitCode, 0) << words[0] << ": " << result.out;
        // Drops the single newline that jq writes after its output.
        return jq.out.empty() ? jq.out : jq.out.substr(0, jq.out.size() - 1);
    }
};

TEST_F(ApiDestinationManifestRealServer, DestinationAndManifestRoundTrip) {
    // The directory gets mode 0755 and the file 0644, so a server running as another user can
    // still reach and read the payload.
    qvtest::TempDir data;
    ::chmod(data.path().c_str(), 0755);
    const std::string source = data.file("payload.bin");
    qvtest::writeFile(source, std::string(100000, 'q'));
    ::chmod(source.c_str(), 0644);

    // The destination need not answer: the steps below create, read, change and delete its record,
    // and the ping is not waited for.
    const std::string destination =
        run({"createDestination", "--destinationAddress", "127.0.0.1", "--destinationPort", "9",
             "--exclusive", "true"},
            ".destinationId");
    // The id goes into the following calls, so the test stops here if there is none.
    ASSERT_FALSE(destination.empty());
    EXPECT_EQ(run({"getDestination", "--destinationId", destination}, ".destinationId"),
              destination);
    EXPECT_EQ(run({"getDestinations", "--limit", "10"},
                  "any(.[]; .destinationId == \"" + destination + "\")"),
              "true");
    // The default filter only asks for an answer that is JSON and neither null nor false; the
    // answer's content is not compared.
    run({"setSendRateMax", "--destinationId", destination, "--sendRateMax", "5000"});
    // Started with --async because nothing has to reply at the destination's port. Only the type
    // of the request id is checked, since its value is up to the server.
    EXPECT_EQ(run({"schedulePing", "--destinationId", destination, "--pingCount", "1", "--async"},
                  ".requestId | type"),
              "number");

    const std::string manifest =
        run({"createManifest", "--mappings", "/copy.bin:" + source}, ".manifestId");
    ASSERT_FALSE(manifest.empty());
    // Comes before the file listing, so that the manifest is finished when its files are asked
    // for.
    run({"waitForManifest", "--manifestId", manifest});
    EXPECT_EQ(run({"getManifest", "--manifestId", manifest}, ".manifestId"), manifest);
    run({"getManifests", "--limit", "10"});
    // The answer is turned into one text and searched for the target name, so the check does not
    // depend on how the listing is structured.
    EXPECT_NE(run({"getManifestFiles", "--manifestId", manifest}, "tostring").find("copy.bin"),
              std::string::npos);
    // Both answer null: nothing is printed.
    run({"deleteManifest", "--manifestId", manifest}, "");
    run({"deleteDestination", "--destinationId", destination}, "");
    // A length of 0 also relies on the server having had no destinations before this test, so
    // another test must not leave one behind on the same server.
    EXPECT_EQ(run({"getDestinations"}, "length"), "0");
}

} // namespace

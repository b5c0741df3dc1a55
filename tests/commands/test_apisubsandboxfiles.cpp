// The sandbox-mapping, wrangler and file-system sub-commands of "quorvelle api": the exact
// requests each sends to a scripted server on 127.0.0.1 and what it prints, the waits and
// --async, the option and sandboxRoots refusals that end a run before anything is connected,
// the help texts, and the same sub-commands against real servers as real accounts.
#include <grp.h>
#include <pwd.h>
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

TEST(ApiSandboxFileHelp, HelpTexts) {
    const std::vector<HelpText> cases = {
        {"setSandboxMapping",
         "Sets the sandbox mappings for a user. Sandbox mappings can only be accessed by a "
         "superuser.:\n"
         "  --userName arg        A user name.\n"
         "  --sandboxRoots arg    A JSON string containing a dictionary that maps from \n"
         "                        sandbox root names to paths.\n\n"},
        {"getSandboxMappings",
         "Gets the sandbox mappings for all users. Sandbox mappings can only be accessed by a "
         "superuser.:\n\n"},
        {"deleteSandboxMapping",
         "Deletes the sandbox mappings for a user. Sandbox mappings can only be accessed by a "
         "superuser.:\n"
         "  --userName arg        A user name.\n\n"},
        {"addWrangler",
         "Gives a user or a group wrangler permissions.:\n"
         "  --name arg            A user name or group name.\n"
         "  --isGroup arg         Does the name represent a user name or a group name.\n\n"},
        {"getWranglers",
         "Gets the list of wrangler user and groups.:\n\n"},
        {"deleteWrangler",
         "Delete wrangler permissions from a user or a group.:\n"
         "  --id arg              User ID or group ID.\n"
         "  --isGroup arg         Does the name represent a user name or a group name.\n\n"},
        {"du",
         "Returns a list of remote files, as visible to the connected server.:\n"
         "  --path arg            The remote path to list on the connected server.\n"
         "  --async               A switch that enables asynchronous mode. If enabled, a \n"
         "                        command will return a RequestId. Use getRequestStatus()\n"
         "                        and getRequestResult() to monitor the status of a \n"
         "                        request.\n\n"},
        {"ls",
         "Returns a list of remote files, as visible to the connected server.:\n"
         "  --path arg              The remote path to list on the connected server.\n"
         "  --directory             List directories themselves, not their contents.\n"
         "  --calculateHashType arg A string specifying the file hash method to be used \n"
         "                          in listing.\n"
         "  --async                 A switch that enables asynchronous mode. If enabled, \n"
         "                          a command will return a RequestId. Use \n"
         "                          getRequestStatus() and getRequestResult() to monitor \n"
         "                          the status of a request.\n\n"},
        {"lsList",
         "Returns a list of file stats listings, as visible to the connected server (as a "
         "batch version of \"ls\").:\n"
         "  --pathList arg          A list of multiple remote pathes to list on the \n"
         "                          connected server.\n"
         "  --statOnly              List directories themselves, not their contents.\n"
         "  --calculateHashType arg A string specifying the file hash method to be used \n"
         "                          in listing.\n"
         "  --async                 A switch that enables asynchronous mode. If enabled, \n"
         "                          a command will return a RequestId. Use \n"
         "                          getRequestStatus() and getRequestResult() to monitor \n"
         "                          the status of a request.\n\n"},
        {"lsRoots",
         "Returns a list of remote files, as visible to the connected server.:\n"
         "  --async               A switch that enables asynchronous mode. If enabled, a \n"
         "                        command will return a RequestId. Use getRequestStatus()\n"
         "                        and getRequestResult() to monitor the status of a \n"
         "                        request.\n\n"},
        {"mkdir",
         "Submits a request to create a new directory on the server.:\n"
         "  --path arg            The remote path to create on the connected server.\n"
         "  --async               A switch that enables asynchronous mode. If enabled, a \n"
         "                        command will return a RequestId. Use getRequestStatus()\n"
         "                        and getRequestResult() to monitor the status of a \n"
         "                        request.\n\n"},
        {"mkFile",
         "Submits a request to create a file of a given size on the server.:\n"
         "  --path arg              The remote path to create on the connected server.\n"
         "  --size arg              The size, in bytes, of a source file in filesystem or\n"
         "                          in a manifest or transfer.\n"
         "  --fillRandom arg        Fill the file content with random data.\n"
         "  --overwriteExisting arg If set, replace any existing file with the same name,\n"
         "                          otherwise return success.\n\n"},
        {"rm",
         "Submits a request to remove a path on the server.:\n"
         "  --path arg            The remote path to remove on the connected server.\n"
         "  --async               A switch that enables asynchronous mode. If enabled, a \n"
         "                        command will return a RequestId. Use getRequestStatus()\n"
         "                        and getRequestResult() to monitor the status of a \n"
         "                        request.\n\n"},
        {"mv",
         "Submits a request to move or rename a path on the server.:\n"
         "  --path arg            The remote path to move or rename on the connected \n"
         "                        server.\n"
         "  --newPath arg         The new name for the path.\n"
         "  --async               A switch that enables asynchronous mode. If enabled, a \n"
         "                        command will return a RequestId. Use getRequestStatus()\n"
         "                        and getRequestResult() to monitor the status of a \n"
         "                        request.\n\n"},
    };
    expectHelpTexts(cases);
}

// What every call answers, waited or not.
const std::string kIdAnswer = ScriptedServer::success(R"({"id": "x1"})");

class ApiSandboxFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    ScriptedServer server{scriptedAsync(kIdAnswer, kIdAnswer)};
    const std::string kOut = "{\n \"id\": \"x1\"\n}\n";
};

// A row per sub-command and per way its options reach the request: the requests after the
// authentication and what the happy run prints.
TEST_F(ApiSandboxFiles, RequestsOfEachSubcommand) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> requests;
    };
    const std::string result7 = request("getRequestResult", R"({"requestId":7})");
    const std::vector<Case> cases = {
        // Names leave in byte order, whatever order they were written in.
        {{"setSandboxMapping", "--userName", "bob", "--sandboxRoots",
          R"({"b": "/srv/b", "a": "/srv/a", "B": "/srv/B"})"},
         {request("setSandboxMapping",
                  R"({"userName":"bob",)"
                  R"("sandboxRoots":{"B":"/srv/B","a":"/srv/a","b":"/srv/b"}})")}},
        {{"setSandboxMapping", "--sandboxRoots", "{}", "--userName", ""},
         {request("setSandboxMapping", R"({"userName":"","sandboxRoots":{}})")}},
        // Escapes are resolved; names and paths are not judged here.
        {{"setSandboxMapping", "--userName", "bob", "--sandboxRoots",
          " {\"\": \"\\u002fsrv\", \"x y\": \"rel\\\\dir\"}\n"},
         {request("setSandboxMapping",
                  R"({"userName":"bob","sandboxRoots":{"":"/srv","x y":"rel\\dir"}})")}},
        // No options: stray words and options are not parsed.
        {{"getSandboxMappings", "x", "--bogus"}, {request("getSandboxMappings", "{}")}},
        {{"deleteSandboxMapping", "--userName", "bob"},
         {request("deleteSandboxMapping", R"({"userName":"bob"})")}},
        {{"addWrangler", "--name", "bob"},
         {request("addWranglerAsync", R"({"name":"bob"})"), result7}},
        {{"addWrangler", "--isGroup", "no", "--name", "staff"},
         {request("addWranglerAsync", R"({"name":"staff","isGroup":false})"), result7}},
        {{"addWrangler", "--name", "staff", "--isGroup", ""},
         {request("addWranglerAsync", R"({"name":"staff","isGroup":true})"), result7}},
        {{"getWranglers", "--name", "x"}, {request("getWranglers", "{}")}},
        {{"deleteWrangler", "--id", "S-1-22-1-1000"},
         {request("deleteWrangler", R"({"id":"S-1-22-1-1000"})")}},
        {{"deleteWrangler", "--isGroup", "TRUE", "--id", "S-1-22-2-1000"},
         {request("deleteWrangler", R"({"id":"S-1-22-2-1000","isGroup":true})")}},
        {{"du", "--path", "/d"}, {request("duAsync", R"({"path":"/d"})"), result7}},
        {{"ls", "--path", "/d"},
         {request("lsAsync", R"({"path":"/d","directory":false})"), result7}},
        {{"ls", "--calculateHashType", "SHA-256", "--directory", "--path", "/d e"},
         {request("lsAsync", R"({"path":"/d e","directory":true,"calculateHashType":"SHA-256"})"),
          result7}},
        // Unambiguous abbreviations reach the sub-command's options.
        {{"ls", "--pa", "/d", "--di", "--calc", "md5"},
         {request("lsAsync", R"({"path":"/d","directory":true,"calculateHashType":"md5"})"),
          result7}},
        {{"lsList", "--pathList", "a", "b"},
         {request("lsListAsync", R"({"pathList":["a","b"],"statOnly":false})"), result7}},
        {{"lsList", "--pathList", "a", "--statOnly", "--pathList", "b", "--calculateHashType",
          "md5"},
         {request("lsListAsync",
                  R"({"pathList":["a","b"],"statOnly":true,"calculateHashType":"md5"})"),
          result7}},
        {{"lsRoots"}, {request("lsRootsAsync", "{}"), result7}},
        {{"mkdir", "--path", "/d/n"}, {request("mkdirAsync", R"({"path":"/d/n"})"), result7}},
        {{"mkFile", "--path", "/f", "--size", "0"},
         {request("mkFileAsync", R"({"path":"/f","size":0})"), result7}},
        {{"mkFile", "--path", "/f", "--size", "1", "--overwriteExisting", "false"},
         {request("mkFileAsync", R"({"path":"/f","size":1,"modifyExisting":false})"), result7}},
        {{"mkFile", "--overwriteExisting", "on", "--fillRandom", "yes", "--size",
          "18446744073709551615", "--path", "/f"},
         {request("mkFileAsync", R"({"path":"/f","size":18446744073709551615,"fillRandom":true,)"
                                 R"("modifyExisting":true})"),
          result7}},
        {{"rm", "--path", "/f"}, {request("rmAsync", R"({"path":"/f"})"), result7}},
        {{"mv", "--newPath", "/b", "--path", "/a"},
         {request("mvAsync", R"({"path":"/a","newPath":"/b"})"), result7}},
    };
    size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const ApiRun run = runApi(at(server, c.args), kPassword);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, kOut);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(newRequests(server, before), join({kAuth, kResult0}, c.requests));
    }
}

// --async prints the accepted request's id and sends nothing after the call.
TEST_F(ApiSandboxFiles, AsyncPrintsTheRequestIdWithoutWaiting) {
    struct Case {
        std::vector<std::string> args;
        std::string call;
    };
    const std::vector<Case> cases = {
        {{"du", "--path", "/d", "--async"}, request("duAsync", R"({"path":"/d"})")},
        {{"ls", "--async", "--path", "/d"},
         request("lsAsync", R"({"path":"/d","directory":false})")},
        {{"lsList", "--pathList", "a", "--as"},
         request("lsListAsync", R"({"pathList":["a"],"statOnly":false})")},
        {{"lsRoots", "--async"}, request("lsRootsAsync", "{}")},
        {{"mkdir", "--path", "/d", "--async"}, request("mkdirAsync", R"({"path":"/d"})")},
        {{"rm", "--path", "/d", "--async"}, request("rmAsync", R"({"path":"/d"})")},
        {{"mv", "--path", "/a", "--newPath", "/b", "--async"},
         request("mvAsync", R"({"path":"/a","newPath":"/b"})")},
    };
    size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const ApiRun run = runApi(at(server, c.args), kPassword);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, "{\n \"requestId\": 7\n}\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(newRequests(server, before), (std::vector<std::string>{kAuth, kResult0, c.call}));
    }
}

// A refused call is printed without a wait; a wait that fails is printed under the
// sub-command's own name; a null outcome prints nothing.
TEST(ApiSandboxFileOutcomes, FailureLinesAndEmptyResults) {
    struct Case {
        std::vector<std::string> args;
        std::string call;  // the asynchronous call's answer
        std::string wait;  // the wait's answer, or the synchronous call's
        int exitCode;
        std::string out;
        std::string err;
        std::vector<std::string> methods;  // after the authentication
    };
    const std::string accepted = ScriptedServer::success(R"({"requestId": 7})");
    const std::string denied = ScriptedServer::failure(R"("Access 'denied'")");
    const std::string ok = ScriptedServer::success();
    const std::vector<Case> cases = {
        {{"lsList", "--pathList", "/x"}, denied, ok, 8, "",
         "lsList failed: \"Access \\'denied\\'\"\n", {"lsListAsync"}},
        {{"addWrangler", "--name", "n"}, denied, ok, 8, "",
         "addWrangler failed: \"Access \\'denied\\'\"\n", {"addWranglerAsync"}},
        {{"mkFile", "--path", "/f", "--size", "1"}, accepted,
         ScriptedServer::failure(R"("Unable to make file: No space left on device")"), 8, "",
         "mkFile failed: \"Unable to make file: No space left on device\"\n",
         {"mkFileAsync", "getRequestResult"}},
        {{"setSandboxMapping", "--userName", "u", "--sandboxRoots", "{}"}, accepted, denied, 8,
         "", "setSandboxMapping failed: \"Access \\'denied\\'\"\n", {"setSandboxMapping"}},
        {{"mkdir", "--path", "/d"}, accepted, ok, 0, "", "", {"mkdirAsync", "getRequestResult"}},
        {{"addWrangler", "--name", "n"}, accepted, ScriptedServer::success("null"), 0, "", "",
         {"addWranglerAsync", "getRequestResult"}},
        {{"du", "--path", "/d"}, accepted, ScriptedServer::success(R"({"total": 5})"), 0,
         "{\n \"total\": 5\n}\n", "", {"duAsync", "getRequestResult"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.wait);
        ScriptedServer server(scriptedAsync(c.wait, c.wait, c.call));
        ASSERT_TRUE(server.start());
        const ApiRun run = runApi(at(server, c.args), kPassword);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(methodsOf(server.requests()),
                  join({"authAsync", "getRequestResult"}, c.methods));
    }
}

// One or more bad argvs per sub-command that parses: exit 1 through main's message, nothing
// connected.
TEST_F(ApiSandboxFiles, BadOptionsExitOneUnconnected) {
    const std::vector<Refusal> refusals = {
        {{"setSandboxMapping", "--userName", "bob"},
         "the option '--sandboxRoots' is required but missing"},
        {{"setSandboxMapping", "--sandboxRoots", "{}"},
         "the option '--userName' is required but missing"},
        {{"deleteSandboxMapping", "--name", "bob"}, "unrecognised option '--name'"},
        {{"addWrangler", "--name", "staff", "--isGroup", "maybe"},
         "the argument ('maybe') for option '--isGroup' is invalid. Valid choices are 'on|off', "
         "'yes|no', '1|0' and 'true|false'"},
        {{"addWrangler", "--name", "staff", "--isGroup"},
         "the required argument for option '--isGroup' is missing"},
        {{"deleteWrangler", "--isGroup", "true"}, "the option '--id' is required but missing"},
        {{"du", "--path", "/d", "--directory"}, "unrecognised option '--directory'"},
        {{"ls", "--directory"}, "the option '--path' is required but missing"},
        {{"lsList", "--pathList"}, "the required argument for option '--pathList' is missing"},
        {{"lsRoots", "--path", "/"}, "unrecognised option '--path'"},
        {{"mkdir", "--path", "/d", "--async=yes"},
         "option '--async' does not take any arguments"},
        {{"mkFile", "--path", "/f", "--size", "1", "--async"}, "unrecognised option '--async'"},
        {{"mkFile", "--path", "/f", "--size", "-1"},
         "the argument ('-1') for option '--size' is invalid"},
        {{"mkFile", "--path", "/f", "--size", "18446744073709551616"},
         "the argument ('18446744073709551616') for option '--size' is invalid"},
        {{"mkFile", "--path", "/f"}, "the option '--size' is required but missing"},
        {{"rm"}, "the option '--path' is required but missing"},
        {{"mv", "--path", "/a"}, "the option '--newPath' is required but missing"},
    };
    expectRefusals(refusals, server, kPassword);
}

// Every sandboxRoots text that is not one object of strings ends the run with one message
// before anything is connected; the JSON layer logs why, except for a text that does not parse.
TEST_F(ApiSandboxFiles, SandboxRootsRefusals) {
    struct Case {
        std::string text;
        std::string logged;  // the ERROR line's text; empty when nothing is logged
    };
    const std::vector<Case> cases = {
        {R"(["/srv/a"])", "Cannot store non-mapping value into a mapping type."},
        {R"("/srv/a")", "Cannot store non-mapping value into a mapping type."},
        {"5", "Cannot store non-mapping value into a mapping type."},
        {"null", "Cannot store non-mapping value into a mapping type."},
        {R"({"a": 5})", "Failed to store value: unexpected UnsignedInteger type."},
        {R"({"a": -5})", "Failed to store value: unexpected Integer type."},
        {R"({"a": 1e3})", "Failed to store value: unexpected Double type."},
        {R"({"a": false})", "Failed to store value: unexpected Bool type."},
        {R"({"a": null})", "Cannot store NULL type."},
        {R"({"a": ["/srv"]})", "Cannot store a sequence into a scalar type."},
        {R"({"a": {"path": "/srv"}})", "Cannot store a mapping into a scalar type."},
        {R"({"a": "/x", "b": "/y", "a": "/z"})", "Mapping already contains key \"a\"."},
        {"", ""},
        {"  ", ""},
        {R"({"a": "/srv"} {})", ""},
        {R"({"a": "/srv"}x)", ""},
        {R"({"a": "/srv",})", ""},
        {R"({'a': '/srv'})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ApiRun run = runApi(
            at(server, {"setSandboxMapping", "--userName", "bob", "--sandboxRoots", c.text}),
            kPassword);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, errorLine("Invalid sandbox roots."));
        if (c.logged.empty()) {
            EXPECT_EQ(run.out, "");
        } else {
            const std::string tail = " - ERROR: " + c.logged + "\n";
            EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
            EXPECT_TRUE(run.out.size() > tail.size() &&
                        run.out.compare(run.out.size() - tail.size(), tail.size(), tail) == 0)
                << run.out;
        }
    }
    EXPECT_EQ(server.connections(), 0u);
}

// Real servers on 127.0.0.1; alice is a superuser of them, bob is not.
class ApiSandboxFilesOnARealServer : public ApiRealServerTest {
protected:
    ApiRun asBob(const std::vector<std::string>& args) { return runOn(mFirst, "bob", args); }
    ApiRun asSuperuser(const std::vector<std::string>& args) {
        return run(join({"--superuser"}, args));
    }
    // A directory the accounts may write to.
    std::string openDirectory(const std::string& name) {
        const std::string path = mDir.file(name);
        EXPECT_EQ(::mkdir(path.c_str(), 0777), 0);
        EXPECT_EQ(::chmod(path.c_str(), 0777), 0);
        return path;
    }
};

// bob, confined to two roots, makes, lists, measures, moves and removes files in them.
TEST_F(ApiSandboxFilesOnARealServer, SandboxedFileCommands) {
    const std::string bob = mAccounts.name("bob");
    const std::string rootA = openDirectory("root-a");
    const std::string rootB = openDirectory("root-b");
    const ApiRun refused = asBob({"getSandboxMappings"});
    EXPECT_EQ(refused.exitCode, 8);
    EXPECT_EQ(refused.err.rfind("getSandboxMappings failed: \"", 0), 0u) << refused.err;

    const ApiRun set = asSuperuser({"setSandboxMapping", "--userName", bob, "--sandboxRoots",
                                    R"({"b": ")" + rootB + R"(", "a": ")" + rootA + R"("})"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    const ApiRun mappings = asSuperuser({"getSandboxMappings"});
    ASSERT_EQ(mappings.exitCode, 0) << mappings.err;
    EXPECT_EQ(jq(mappings.out, ".[\"" + bob + "\"] | keys_unsorted | join(\",\")"), "a,b")
        << mappings.out;
    EXPECT_NE(mappings.out.find(rootA), std::string::npos) << mappings.out;

    const ApiRun made = asBob({"mkdir", "--path", "a:/d"});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(made.out, "");
    for (const char* name : {"a:/d/one", "a:/d/two"}) {
        const ApiRun file =
            asBob({"mkFile", "--path", name, "--size", "1048576", "--fillRandom", "true"});
        EXPECT_EQ(file.exitCode, 0) << file.err;
        EXPECT_EQ(file.out, "");
    }
    const std::string one = qvtest::readFile(rootA + "/d/one");
    EXPECT_EQ(one.size(), 1048576u);
    EXPECT_EQ(qvtest::readFile(rootA + "/d/two").size(), 1048576u);
    EXPECT_NE(one, qvtest::readFile(rootA + "/d/two"));
    EXPECT_NE(one, std::string(one.size(), '\0'));

    const ApiRun listed = asBob({"ls", "--path", "a:/d/one"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(jq(listed.out, ".ls.files | map(.name + \" \" + (.size | tostring)) | join(\",\")"),
              "one 1048576")
        << listed.out;
    const ApiRun usage = asBob({"du", "--path", "a:/d"});
    ASSERT_EQ(usage.exitCode, 0) << usage.err;
    EXPECT_EQ(member(usage.out, "du"), "2097152") << usage.out;
    const ApiRun batch = asBob({"lsList", "--pathList", "a:/d/one", "a:/d/two"});
    ASSERT_EQ(batch.exitCode, 0) << batch.err;
    EXPECT_EQ(jq(batch.out, ".lsList | length"), "2") << batch.out;
    const ApiRun roots = asBob({"lsRoots"});
    ASSERT_EQ(roots.exitCode, 0) << roots.err;
    EXPECT_EQ(jq(roots.out, ".lsRoots.files | map(.name) | sort | join(\",\")"), "a:/,b:/")
        << roots.out;

    const ApiRun moved = asBob({"mv", "--path", "a:/d/one", "--newPath", "a:/d/three"});
    EXPECT_EQ(moved.exitCode, 0) << moved.err;
    EXPECT_EQ(qvtest::readFile(rootA + "/d/three"), one);
    struct stat st{};
    EXPECT_NE(::stat((rootA + "/d/one").c_str(), &st), 0);
    const ApiRun removed = asBob({"rm", "--path", "a:/d/three"});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_NE(::stat((rootA + "/d/three").c_str(), &st), 0);

    // Outside the roots nothing is reached.
    const ApiRun outside = asBob({"ls", "--path", "a:/../.."});
    EXPECT_EQ(outside.exitCode, 8);
    EXPECT_EQ(outside.err.rfind("ls failed: \"", 0), 0u) << outside.err;

    const ApiRun deleted = asSuperuser({"deleteSandboxMapping", "--userName", bob});
    EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
    const ApiRun after = asSuperuser({"getSandboxMappings"});
    EXPECT_EQ(jq(after.out, ".[\"" + bob + "\"]"), "null") << after.out;
}

// A user and a group become wranglers and stop being ones, by their ids.
TEST_F(ApiSandboxFilesOnARealServer, WranglersAddedListedAndDeleted) {
    const passwd* bob = ::getpwnam(mAccounts.name("bob").c_str());
    const group* shared = ::getgrnam(mAccounts.sharedGroup().c_str());
    ASSERT_TRUE(bob != nullptr && shared != nullptr);
    const std::string userId = "S-1-22-1-" + std::to_string(bob->pw_uid);
    const std::string groupId = "S-1-22-2-" + std::to_string(shared->gr_gid);

    const ApiRun user = asSuperuser({"addWrangler", "--name", mAccounts.name("bob")});
    EXPECT_EQ(user.exitCode, 0) << user.err;
    EXPECT_EQ(user.out, "");
    const ApiRun group =
        asSuperuser({"addWrangler", "--name", mAccounts.sharedGroup(), "--isGroup", "true"});
    EXPECT_EQ(group.exitCode, 0) << group.err;
    const ApiRun listed = asSuperuser({"getWranglers"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(jq(listed.out, ".users[\"" + userId + "\"].names | join(\",\")"),
              mAccounts.name("bob"))
        << listed.out;
    EXPECT_EQ(jq(listed.out, ".groups[\"" + groupId + "\"].names | join(\",\")"),
              mAccounts.sharedGroup())
        << listed.out;

    EXPECT_EQ(asSuperuser({"deleteWrangler", "--id", userId}).exitCode, 0);
    EXPECT_EQ(asSuperuser({"deleteWrangler", "--id", groupId, "--isGroup", "true"}).exitCode, 0);
    const ApiRun after = asSuperuser({"getWranglers"});
    ASSERT_EQ(after.exitCode, 0) << after.err;
    EXPECT_EQ(jq(after.out, ".users[\"" + userId + "\"]"), "null") << after.out;
    EXPECT_EQ(jq(after.out, ".groups[\"" + groupId + "\"]"), "null") << after.out;

    const ApiRun notSuperuser = asBob({"getWranglers"});
    EXPECT_EQ(notSuperuser.exitCode, 8);
    EXPECT_EQ(notSuperuser.err.rfind("getWranglers failed: \"", 0), 0u) << notSuperuser.err;
}

} // namespace

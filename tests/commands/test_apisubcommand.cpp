// The common execution of an api sub-command, run in this process on a row of the test's own:
// the wait for an asynchronous request and the async switch, and the hiding of a sub-command's
// secret option from the process's arguments and the crash report.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/api/recordingserver.h"
#include "apisocket/src/apisecuritycontext.h"
#include "arch/crashlog.h"
#include "arch/jsonwriter.h"
#include "commands/apisubcommand.h"
#include "commands/clientapicommand.h"
#include "commands/commandlineerror.h"

namespace {

using ScriptedServer = apitest::RecordingServer;
using vq::quorvelle::APIClient;
using vq::quorvelle::APIResult;

// Stands in for a real sub-command's call. It sends one request that reads nothing from the
// options, so a test sees the effect of the option parse and the wait alone.
bool callProbe(APIClient& client, const vq::ApiCallInput&, u64& requestId, APIResult& result) {
    w4::json::Writer writer;
    APIClient::beginApiRequest(writer, "probeAsync", true);
    // One end for each of the two objects beginApiRequest leaves open; with one missing, the text
    // sent would be incomplete JSON.
    writer << w4::json::EndObject << w4::json::EndObject;
    return client.sendAsyncRequest(std::string(writer.getString(), writer.getSize()), requestId,
                                   &result);
}

// The trailing true marks password as secret. The label row leaves it out, so its value has to
// survive the hiding unchanged.
constexpr vq::ApiOptionSpec kProbeOptions[] = {
    {"password", vq::ApiOptionKind::Text, false, "A secret.", true},
    {"label", vq::ApiOptionKind::Text, false, "Not a secret."},
};

const vq::ApiSubcommand kProbe = {.name = "probe",
                                  .description = "Probes.",
                                  .options = kProbeOptions,
                                  .call = &callProbe,
                                  .asynchronous = true,
                                  .asyncSwitch = true};

// The process arguments as main hands them over: writable copies.
struct Arguments {
    // Builds an argv over its own strings. The pointers lead into texts, so an Arguments has to be
    // used in place: a copy's pointers would still lead into the strings of the original.
    explicit Arguments(const std::vector<std::string>& words) : texts(words) {
        for (std::string& t : texts)
            pointers.push_back(t.data());
        // Like the argv of main, the array ends in a null pointer, which words.size() does not
        // count.
        pointers.push_back(nullptr);
    }
    // Must not grow or be reassigned once pointers is filled, since either can move the
    // characters.
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

class ApiSubcommandExecution : public ::testing::Test {
protected:
    // The run sets the TLS layer up around the execute function; here the test does.
    static void SetUpTestSuite() {
        vq::APISecurityContext::initialize(vq::APISecurityContext::MinVersion_TLS1_2);
    }
    static void TearDownTestSuite() { vq::APISecurityContext::shutdown(); }

    // Fills the command's api options from a run whose sub-command name is unknown.
    void configure(vq::ApiClientCommand& command, const std::vector<std::string>& words,
                   Arguments& process) {
        // The run parses a second set of copies and gets the caller's pointers as the process
        // arguments, so what is later hidden in process can be told apart from the words parsed
        // here.
        Arguments copies(process.texts);
        try {
            (void)command.run(int(words.size()), copies.pointers.data(), process.pointers.data());
            // FAIL returns from this helper alone, not from the test that called it; the test goes
            // on with the failure recorded.
            FAIL() << "the run should refuse the name";
        } catch (const vq::CommandLineError& error) {
            EXPECT_EQ(std::string(error.what()), "Unrecognized API command: probe");
        }
    }
};

// Answers by the text of the request, not its position: the starting call gets request id 5 or the
// refusal "busy", and whatever else arrives, such as the wait, gets the done object.
ScriptedServer::Answer asyncScript(bool accept) {
    return [accept](const std::string& request, size_t) {
        if (request.find("probeAsync") != std::string::npos)
            return ScriptedServer::Reply{{accept ? ScriptedServer::success(R"({"requestId": 5})")
                                                 : ScriptedServer::failure(R"("busy")")}};
        return ScriptedServer::Reply{{ScriptedServer::success(R"({"done": true})")}};
    };
}

TEST_F(ApiSubcommandExecution, AsynchronousCallsAreAwaitedUnlessAsyncIsGiven) {
    struct Case {
        std::string name;
        bool accept;
        std::vector<std::string> words;
        bool success;
        std::string out;
        std::string err;
        size_t requests;
    };
    // In the first row the start answers id 5, the wait answers done, and only the latter is
    // printed: two requests. With --async the first answer is itself the output, and a refused
    // start leaves no id to wait for, so both stop at one request.
    const std::vector<Case> cases = {
        {"awaited", true, {"probe"}, true, "{\n \"done\": true\n}\n", "", 2},
        {"async", true, {"probe", "--async"}, true, "{\n \"requestId\": 5\n}\n", "", 1},
        {"refused", false, {"probe"}, false, "", "probe failed: \"busy\"\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(asyncScript(c.accept));
        ASSERT_TRUE(server.start());
        // With --no-auth no authentication precedes the call, so the request counts hold the
        // probe's own requests and requests[1] is the wait.
        const std::vector<std::string> words = {"quorvelle", "api", "--host", "127.0.0.1",
                                                "--api-control-port",
                                                std::to_string(server.port()), "--no-auth",
                                                "probe"};
        Arguments process(words);
        vq::ApiClientCommand command;
        configure(command, words, process);

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool success = vq::executeApiSubcommand(command, kProbe, c.words);
        // Both captures end before the first expectation, because a failure message printed during
        // a capture would be swallowed with the output.
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(success, c.success);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        const auto requests = server.requests();
        // Fatal on a mismatch, since requests[1] is read below.
        ASSERT_EQ(requests.size(), c.requests);
        if (c.requests == 2) {
            EXPECT_NE(requests[1].find("\"getRequestResult\""), std::string::npos);
            EXPECT_NE(requests[1].find("\"requestId\": 5"), std::string::npos) << requests[1];
        }
    }
}

TEST_F(ApiSubcommandExecution, SecretOptionValuesLeaveTheArguments) {
    ScriptedServer server(asyncScript(true));
    ASSERT_TRUE(server.start());
    // The secret is word 8 and "plain" word 10, the indexes checked below. The option is shortened
    // to --pass, so the hiding has to recognise an abbreviation of password as well as the full
    // name.
    const std::vector<std::string> words = {
        "quorvelle", "api", "--host", "127.0.0.1", "--api-control-port",
        std::to_string(server.port()), "--no-auth", "probe", "--pass=SECRET1",
        "--label", "plain", "--async"};
    Arguments process(words);
    vq::ApiClientCommand command;
    configure(command, words, process);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(vq::executeApiSubcommand(
        command, kProbe, {"probe", "--pass=SECRET1", "--label", "plain", "--async"}));
    testing::internal::GetCapturedStdout();
    // Read through the process's own pointers: the value has to be overwritten in place, with the
    // option's name kept in front of it.
    EXPECT_EQ(std::string(process.pointers[8]).find("SECRET"), std::string::npos);
    EXPECT_EQ(std::string(process.pointers[8]).rfind("--pass=", 0), 0u);
    EXPECT_STREQ(process.pointers[10], "plain");
    // The crash report shows eight asterisks for a value of seven characters, so the mask does not
    // give away the length.
    EXPECT_NE(w4::crashLog_commandLine().find("--pass=******** --label plain"),
              std::string::npos)
        << w4::crashLog_commandLine();
}

constexpr vq::ApiOptionSpec kKindOptions[] = {
    {"port", vq::ApiOptionKind::U16, false, ""},
    {"priority", vq::ApiOptionKind::U32, false, ""},
    {"size", vq::ApiOptionKind::U64, false, ""},
    {"senderPort", vq::ApiOptionKind::I32, false, ""},
    {"sendRateMax", vq::ApiOptionKind::Float, false, ""},
    {"flag", vq::ApiOptionKind::Bool, false, ""},
    {"force", vq::ApiOptionKind::Switch, false, ""},
};

// Not marked asynchronous, so the answer to callProbe's single request is already the result and
// nothing is awaited.
const vq::ApiSubcommand kKinds = {.name = "kinds",
                                  .description = "Kinds.",
                                  .options = kKindOptions,
                                  .call = &callProbe};

// Every value a kind refuses ends the run before anything is connected; the others go through.
TEST_F(ApiSubcommandExecution, OptionKindsRefuseWhatTheyCannotHold) {
    ScriptedServer server(asyncScript(true));
    ASSERT_TRUE(server.start());
    const std::vector<std::string> words = {"quorvelle", "api", "--host", "127.0.0.1",
                                            "--api-control-port", std::to_string(server.port()),
                                            "--no-auth", "probe"};
    Arguments process(words);
    vq::ApiClientCommand command;
    configure(command, words, process);

    // Many values lie just past a limit: 4294967296 is 2^32, 2147483648 is 2^31, and 1e39 exceeds
    // the largest float, about 3.4e38. An unsigned kind refuses a minus sign even before zero, a
    // switch takes no value, and an option may be given once.
    const std::vector<std::vector<std::string>> refused = {
        {"--port", "70000"}, {"--port", "-1"},          {"--priority", "-1"},
        {"--priority", "4294967296"}, {"--size", "-0"}, {"--senderPort", "2147483648"},
        {"--sendRateMax", "nan"},   {"--sendRateMax", "inf"}, {"--sendRateMax", "1e39"},
        {"--flag", "maybe"},        {"--force=1"},      {"--bogus"},
        {"--port", "1", "--port", "2"},
    };
    for (const auto& bad : refused) {
        SCOPED_TRACE(bad[0] + " " + bad.back());
        std::vector<std::string> argv = {"kinds"};
        argv.insert(argv.end(), bad.begin(), bad.end());
        EXPECT_THROW(vq::executeApiSubcommand(command, kKinds, argv),
                     boost::program_options::error);
    }
    EXPECT_EQ(server.connections(), 0u);

    testing::internal::CaptureStdout();
    // The largest value of each unsigned kind is accepted, a Bool is read without regard to case,
    // and "stray" is not taken as a value of --force but passes as a leftover word.
    EXPECT_TRUE(vq::executeApiSubcommand(
        command, kKinds,
        {"kinds", "--port", "65535", "--priority", "4294967295", "--size",
         "18446744073709551615", "--senderPort", "-5", "--sendRateMax", "-1.5", "--flag", "YES",
         "--force", "stray"}));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(server.connections(), 1u);
}

} // namespace

// "quorvelle api" end to end: an asynchronous ping's request id against a real server, the
// destination password prompt on a pseudo-terminal, and the transfer token kept out of the
// process's command line and its crash report.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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
#include "support/testsupport.h"

extern char** environ;

namespace {

using namespace apicmdtest;

// A UDP socket on 127.0.0.1 that is never read: a destination that never answers.
class SilentUdpPort {
public:
    SilentUdpPort() {
        mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (mFd < 0 || ::bind(mFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        mPort = ntohs(address.sin_port);
    }
    ~SilentUdpPort() {
        if (mFd >= 0)
            ::close(mFd);
    }
    SilentUdpPort(const SilentUdpPort&) = delete;
    SilentUdpPort& operator=(const SilentUdpPort&) = delete;

    int port() const { return mPort; }

private:
    int mFd = -1;
    int mPort = 0;
};

// A real server on 127.0.0.1 on a fresh state directory; the runs authenticate as a test
// account.
using ApiShowRealServer = ApiRealServerTest;

// An --async ping prints its request id and returns; a later run, on a connection of its own,
// knows only its own authentication (id 0), not the ping's id.
TEST_F(ApiShowRealServer, AsyncPingIdIsUnknownToALaterRun) {
    SilentUdpPort silent;
    ASSERT_GT(silent.port(), 0);
    const ApiRun created = run({"createDestination", "--destinationAddress", "127.0.0.1",
                                "--destinationPort", std::to_string(silent.port())});
    ASSERT_EQ(created.exitCode, 0) << created.err;
    const std::string destination = member(created.out, "destinationId");
    ASSERT_FALSE(destination.empty()) << created.out;

    const ApiRun ping =
        run({"schedulePing", "--destinationId", destination, "--pingCount", "1", "--async"});
    ASSERT_EQ(ping.exitCode, 0) << ping.err;
    EXPECT_EQ(ping.err, "");
    const std::string pingId = member(ping.out, "requestId");
    EXPECT_EQ(compact(ping.out), R"({"requestId":)" + pingId + "}") << ping.out;
    EXPECT_EQ(pingId, "1");

    const ApiRun status = run({"getRequestStatus", "--requestId", "0"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_EQ(member(status.out, "status"), "complete") << status.out;
    EXPECT_EQ(member(status.out, "processing"), "false") << status.out;
    const ApiRun result = run({"getRequestResult", "--requestId", "0"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");

    for (const char* name : {"getRequestStatus", "getRequestResult"}) {
        SCOPED_TRACE(name);
        const ApiRun other = run({name, "--requestId", pingId});
        EXPECT_EQ(other.exitCode, 8);
        EXPECT_EQ(other.out, "");
        EXPECT_EQ(other.err, std::string(name) + " failed: \"" + kNoSuchRequest + "\"\n");
    }
}

// The destination password prompt on a real terminal; the API password comes from the
// variable, the destination one is not set.
const std::vector<std::string> kDestinationPromptEnv = {"QUORVELLE_TRANSFER_PASSWORD",
                                                        "QUORVELLE_API_PASSWORD=pw"};

TEST(ApiDestinationPrompt, HidesTheTypingAndRestoresTheTerminal) {
    const std::vector<std::vector<std::string>> calls = {
        {"createTransfer", "--destinationId", "d", "--manifestId", "m", "--userName", "u"},
        {"testConnection", "--destinationId", "d", "--userName", "u"},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call[0]);
        ScriptedServer server(scripted(ScriptedServer::success(R"({"k": 1})")));
        ASSERT_TRUE(server.start());
        const std::vector<std::string> args = at(server, call);

        auto typed = terminalRun(args, "type", kDestinationPromptEnv);
        EXPECT_EQ(typed["prompt"], "'Enter destination password for \"u\": '");
        EXPECT_EQ(typed["echo_during"], "0");
        EXPECT_EQ(typed["echo_after"], "1");
        EXPECT_EQ(typed["exit"], "0");
        EXPECT_EQ(typed["terminal_rest"].find("tty-secret"), std::string::npos)
            << typed["terminal_rest"];
        EXPECT_EQ(typed["stdout"], "'{\\n \"k\": 1\\n}\\n'");
        const std::vector<std::string> sent = server.requests();
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_NE(compact(sent[2]).find(R"("password":"tty-secret")"), std::string::npos)
            << sent[2];

        const size_t connections = server.connections();
        auto interrupted = terminalRun(args, "interrupt", kDestinationPromptEnv);
        EXPECT_EQ(interrupted["prompt"], "'Enter destination password for \"u\": '");
        EXPECT_EQ(interrupted["echo_during"], "0");
        EXPECT_EQ(interrupted["signal"], std::to_string(SIGINT));
        EXPECT_EQ(interrupted["echo_after"], "1");
        EXPECT_EQ(interrupted["icanon_after"], "1");
        EXPECT_EQ(interrupted["stdout"], "''");
        EXPECT_EQ(server.connections(), connections);
    }
}

// The token spellings of a createTransfer run; each carries the value SECRET1.
const std::vector<std::vector<std::string>> kTokenSpellings = {
    {"--token", "SECRET1"}, {"--token=SECRET1"}, {"--tok", "SECRET1"}};

const std::vector<std::string> kCreateTransfer = {"createTransfer", "--destinationId", "d",
                                                  "--manifestId", "m"};

// The call is never answered, so the run waits while its command line is read.
TEST(ApiTransferToken, LeavesTheCommandLineOfAWaitingRun) {
    for (const auto& spelling : kTokenSpellings) {
        SCOPED_TRACE(spelling[0]);
        std::atomic<bool> waiting{false};
        ScriptedServer server(scripted(ScriptedServer::success(), "send.createTransfer", &waiting));
        ASSERT_TRUE(server.start());
        ApiProcess process(at(server, join(kCreateTransfer, spelling)), kPassword);
        ASSERT_TRUE(qvtest::eventually([&] { return waiting.load(); }, 10))
            << process.finish().err;
        const std::string cmdline =
            qvtest::readFile("/proc/" + std::to_string(process.pid()) + "/cmdline");
        EXPECT_EQ(cmdline.find("SECRET1"), std::string::npos) << cmdline;
        EXPECT_NE(cmdline.find(spelling[0].substr(0, 5)), std::string::npos) << cmdline;
        EXPECT_NE(cmdline.find("--manifestId"), std::string::npos) << cmdline;
        EXPECT_NE(compact(server.requests().back()).find(R"("token":"SECRET1")"),
                  std::string::npos);
    }
}

// A crash while the run waits reports its arguments with the token as "********". The run is
// made as a test account, whose home does not exist, so the report comes on stderr.
TEST(ApiTransferToken, CrashReportHidesIt) {
    if (!qvtest::isRoot())
        GTEST_SKIP() << "needs root to create the test account";
    qvtest::TestAccounts accounts{{"alice"}, {}};
    ASSERT_TRUE(accounts.available());
    const std::string user = accounts.name("alice");
    const std::vector<std::string> expected = {"--token ********", "--token=********",
                                               "--tok ********"};
    for (size_t i = 0; i < kTokenSpellings.size(); ++i) {
        SCOPED_TRACE(kTokenSpellings[i][0]);
        std::atomic<bool> waiting{false};
        ScriptedServer server(scripted(ScriptedServer::success(), "send.createTransfer", &waiting));
        ASSERT_TRUE(server.start());
        ApiProcess process(
            at(server, join(kCreateTransfer, kTokenSpellings[i])), kPassword, "",
            {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"});
        ASSERT_TRUE(qvtest::eventually([&] { return waiting.load(); }, 10))
            << process.finish().err;
        ::kill(process.pid(), SIGSEGV);
        const ApiRun run = process.finish();
        EXPECT_EQ(run.exitCode, 128 + SIGSEGV);
        EXPECT_NE(run.err.find("--manifestId m " + expected[i]), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("SECRET1"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("SECRET1"), std::string::npos);
    }
}

} // namespace

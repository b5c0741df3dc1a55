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
#include "support/accounts.h"
#include "support/api/recordingserver.h"
#include "support/childprocess.h"
#include "support/testsupport.h"

extern char** environ;

namespace {

using namespace apicmdtest;
using ScriptedServer = apitest::RecordingServer;

// Answers the run's authentication with request id 0 and a success, and every call with
// `callAnswer`; the call named `held`, if any, gets no answer at all and sets `waiting`.
ScriptedServer::Answer scripted(const std::string& callAnswer, const std::string& held = "",
                                std::atomic<bool>* waiting = nullptr) {
    return [=](const std::string& text, size_t) {
        const std::string method = methodOf(text);
        if (method == "authAsync")
            return ScriptedServer::Reply{{ScriptedServer::success(R"({"requestId": 0})")}};
        if (method == "getRequestResult")
            return ScriptedServer::Reply{{ScriptedServer::success()}};
        if (!held.empty() && method == held) {
            waiting->store(true);
            return ScriptedServer::Reply{};
        }
        return ScriptedServer::Reply{{callAnswer}};
    };
}

std::vector<std::string> at(const ScriptedServer& server) {
    return {"--host", "127.0.0.1", "--api-control-port", std::to_string(server.port()),
            "--user", "tester"};
}

const std::string kApiPassword = "QUORVELLE_API_PASSWORD=pw";
const std::string kNoSuchRequest =
    "No request with specified ID. The ID has expired, or has never been issued.";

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
class ApiShowRealServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvtest::isRoot())
            GTEST_SKIP() << "needs root to create the test account";
        ASSERT_TRUE(mAccounts.available());
        const std::string state = mDir.file("state");
        ::mkdir(state.c_str(), 0700);
        ASSERT_TRUE(mServer.start({qvtest::quorvelleBinary(), "server", "--persistent-state-dir",
                                   state, "--api-port", "0", "--recv-port", "0", "--log-level",
                                   "9"},
                                  state + ".log", {"QV_TEST_SKIP_NETWORK_WAIT=1"}));
        mApiPort = mServer.waitForPort("Listening for API connections on 127.0.0.1:", 60);
        ASSERT_GT(mApiPort, 0) << qvtest::readFile(state + ".log");
    }
    ApiRun run(const std::vector<std::string>& args) {
        return runApi(join({"--host", "127.0.0.1", "--api-control-port",
                            std::to_string(mApiPort), "--user", mAccounts.name("alice")},
                           args),
                      {"QUORVELLE_API_PASSWORD=" + qvtest::TestAccounts::password("alice")});
    }
    // A member of a JSON object as jq prints it raw; empty when jq does not read the text.
    std::string member(const std::string& json, const std::string& name) {
        const std::string file = mDir.file("member.json");
        qvtest::writeFile(file, json);
        const qvtest::RunResult read = qvtest::runProgram({"/usr/bin/jq", "-r", "." + name, file});
        if (read.exitCode != 0 || read.out.empty())
            return "";
        return read.out.substr(0, read.out.size() - 1);
    }

    qvtest::TestAccounts mAccounts{{"alice"}, {}};
    qvtest::TempDir mDir;
    qvtest::ChildProcess mServer;
    int mApiPort = 0;
};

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

// The destination password prompt on a real terminal: stdin and stderr are a pseudo-terminal,
// stdout a pipe; the API password comes from the variable, the destination one is not set. The
// script types the password, or Ctrl-C, and reports what the terminal and the pipe saw.
const char* const kTerminalScript = R"PY(
import fcntl, os, select, sys, termios, time
mode, argv = sys.argv[1], sys.argv[2:]
env = dict(os.environ)
env.pop("QUORVELLE_TRANSFER_PASSWORD", None)
env["QUORVELLE_API_PASSWORD"] = "pw"
master, slave = os.openpty()
out_r, out_w = os.pipe()
pid = os.fork()
if pid == 0:
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    os.dup2(slave, 0); os.dup2(slave, 2); os.dup2(out_w, 1)
    os.closerange(3, 256)
    os.execve(argv[0], argv, env)
os.close(out_w)
seen = b""
end = time.time() + 20
while b": " not in seen and time.time() < end:
    if select.select([master], [], [], 0.2)[0]:
        try: seen += os.read(master, 4096)
        except OSError: break
lflag = termios.tcgetattr(slave)[3]
print("prompt=" + repr(seen.decode()))
print("echo_during=%d" % bool(lflag & termios.ECHO))
os.write(master, b"tty-secret\n" if mode == "type" else b"\x03")
_, status = os.waitpid(pid, 0)
time.sleep(0.1)
rest = b""
while select.select([master], [], [], 0.2)[0]:
    try: rest += os.read(master, 4096)
    except OSError: break
lflag = termios.tcgetattr(slave)[3]
print("echo_after=%d" % bool(lflag & termios.ECHO))
print("icanon_after=%d" % bool(lflag & termios.ICANON))
print("signal=%d" % (os.WTERMSIG(status) if os.WIFSIGNALED(status) else 0))
print("exit=%d" % (os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1))
print("terminal_rest=" + repr(rest.decode(errors="replace")))
stdout = b""
while True:
    chunk = os.read(out_r, 4096)
    if not chunk: break
    stdout += chunk
print("stdout=" + repr(stdout.decode()))
)PY";

std::map<std::string, std::string> terminalRun(const std::vector<std::string>& args,
                                               const std::string& mode) {
    qvtest::TempDir dir;
    const std::string script = dir.file("terminal.py");
    qvtest::writeFile(script, kTerminalScript);
    std::vector<std::string> argv = {QV_PYTHON, script, mode, qvtest::quorvelleBinary(), "api"};
    argv.insert(argv.end(), args.begin(), args.end());
    const qvtest::RunResult run = qvtest::runProgram(argv);
    std::map<std::string, std::string> report;
    size_t start = 0;
    while (start < run.out.size()) {
        const size_t end = run.out.find('\n', start);
        const std::string line = run.out.substr(start, end - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            report[line.substr(0, eq)] = line.substr(eq + 1);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    EXPECT_EQ(run.exitCode, 0) << run.out;
    return report;
}

TEST(ApiDestinationPrompt, HidesTheTypingAndRestoresTheTerminal) {
    const std::vector<std::vector<std::string>> calls = {
        {"createTransfer", "--destinationId", "d", "--manifestId", "m", "--userName", "u"},
        {"testConnection", "--destinationId", "d", "--userName", "u"},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call[0]);
        ScriptedServer server(scripted(ScriptedServer::success(R"({"k": 1})")));
        ASSERT_TRUE(server.start());
        const std::vector<std::string> args = join(at(server), call);

        auto typed = terminalRun(args, "type");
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
        auto interrupted = terminalRun(args, "interrupt");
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
        ApiProcess process(join(at(server), join(kCreateTransfer, spelling)), {kApiPassword});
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
            join(at(server), join(kCreateTransfer, kTokenSpellings[i])), {kApiPassword}, "",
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

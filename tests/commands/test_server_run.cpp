// The server program's whole run as a child process: the first start on an empty state
// directory and the restart, the refusals that end it with exit code 7, the handed-down
// sockets, and the stop on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/childprocess.h"
#include "support/testsupport.h"

namespace {

// The servers here run with "--api-port 0", so the system picks the port and the test learns it
// only from the number that follows this text in the log.
constexpr const char* kApiMarker = "Listening for API connections on 127.0.0.1:";
// In NAME=value form, as the child's environment takes it and as "-E" of systemd-socket-activate
// takes it. The Python script sets the same variable for its own child.
constexpr const char* kSkipWait = "QV_TEST_SKIP_NETWORK_WAIT=1";

// The first capture of `pattern` in `text`, or "".
std::string capture(const std::string& text, const std::string& pattern) {
    // The pattern may match anywhere in the text. A text without a match and an empty capture both
    // give "", so callers that compare two captures first assert that one is not empty.
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

// Runs the command through the shell and returns its standard output unchanged, final newline
// included. The exit status is dropped, so a caller that needs it lets the command print it, as
// with "exit=$?".
std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    ::pclose(pipe);
    return out;
}

// Only the nine permission bits are kept. A path that cannot be read gives 0, which differs from
// 0600, so a missing file fails the mode check too.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Binding to port 0 lets the kernel choose a free number, and getsockname reads it back. The
// socket is closed before the return so that the started program can bind that number itself. 0
// means failure.
u16 freeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    u16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// One native "QS" request over a connected socket; the answer's text, or "" on failure.
std::string callOn(int fd, const std::string& request) {
    // Ten characters of header and the terminating null. The 63 bytes of kStatusRequest give
    // "QS0000003f": the marker and the length as eight hex digits.
    char head[11];
    std::snprintf(head, sizeof head, "QS%8.8x", static_cast<unsigned>(request.size()));
    // Takes exactly ten characters, so the null in the buffer is not sent.
    const std::string frame = std::string(head, 10) + request;
    // A partly sent frame counts as a failure. MSG_NOSIGNAL turns a write to a closed peer into an
    // error, where SIGPIPE would end the whole test program.
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()))
        return "";
    // The limit holds for each recv, not for the whole answer. When it runs out recv returns -1,
    // and readN reports a failure instead of hanging the test.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    // A stream may deliver the answer in pieces, so this loops until `in` holds n bytes. It asks
    // for no more than is still lacking and so does not read into a later frame. End of stream and
    // errors both give false.
    auto readN = [&](size_t n) {
        while (in.size() < n) {
            char buf[4096];
            const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - in.size()), 0);
            if (got <= 0)
                return false;
            in.append(buf, size_t(got));
        }
        return true;
    };
    if (!readN(10))
        return "";
    // Skips the two marker letters and reads the length as hex: "QS0000001c" announces 28 bytes.
    const size_t length = std::stoul(in.substr(2, 8), nullptr, 16);
    // readN counts what `in` already holds, so the header must go before the body is read. With a
    // length of 0 it returns true without a recv, and the answer is "".
    in.clear();
    return readN(length) ? in : "";
}

// Opens a new connection for one request. A failed connect gives "", in which no expected text is
// found, so the caller's check fails without a special case.
std::string callPort(u16 port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        answer = callOn(fd, request);
    ::close(fd);
    return answer;
}

// A request whose answer is known beforehand: a server that has just started knows no request 7.
// Finding kUnknownId in the reply shows that the API reads, handles and answers requests.
const std::string kStatusRequest =
    R"({"request": "getRequestStatus", "parameters": {"requestId": 7}})";
const std::string kUnknownId = "No request with specified ID.";

// Each test gets a fixture object of its own and with it a separate temporary directory, so no
// state or log passes from one test to another.
class ServerRun : public ::testing::Test {
protected:
    // The extra words come last. They can add options or repeat one from the base list, as a
    // second "--recv-port 0" does to open a second port.
    std::vector<std::string> serverArgs(const std::string& stateDir,
                                        const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {qvtest::quorvelleBinary(), "server",
                                         "--persistent-state-dir", stateDir, "--api-port", "0",
                                         "--recv-port", "0", "--log-level", "9"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // Runs the server until its API is served, then stops it with SIGTERM; the exit code.
    int startAndStop(const std::string& stateDir, const std::string& log,
                     const std::vector<std::string>& extra = {}) {
        // Negative results keep a failed test run apart from the server's own exit codes: -1 when
        // the process did not start, -2 when no API port showed up in time.
        qvtest::ChildProcess server;
        if (!server.start(serverArgs(stateDir, extra), log, {kSkipWait}))
            return -1;
        const int port = server.waitForPort(kApiMarker, 60);
        if (port <= 0)
            return -2;
        // EXPECT and not ASSERT, so that a wrong answer still lets the server be stopped below and
        // its exit code be returned.
        EXPECT_NE(callPort(u16(port), kStatusRequest).find(kUnknownId), std::string::npos);
        return server.kill(SIGTERM);
    }
    // Runs the server until it ends by itself; its exit code.
    int runToEnd(const std::vector<std::string>& argv, const std::string& log) {
        // Takes the full command line and not just extra options, so a test can put another
        // program in front of the server. -1 means it did not start, -2 that it was still running
        // when the wait ended.
        qvtest::ChildProcess server;
        if (!server.start(argv, log, {kSkipWait}))
            return -1;
        int code = -1;
        return server.waitForExit(60, &code) ? code : -2;
    }

    qvtest::TempDir mDir;
};

TEST_F(ServerRun, FirstStartMakesTheStateAndARestartKeepsIt) {
    const std::string state = mDir.file("state");
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    const std::string first = mDir.file("first.log");
    qvtest::PrintFileOnFailure printFirst(first);
    ASSERT_EQ(startAndStop(state, first), 0);

    const std::string log1 = qvtest::readFile(first);
    EXPECT_NE(log1.find("Generating public/private key pair..."), std::string::npos);
    EXPECT_NE(log1.find("Generating server UID..."), std::string::npos);
    // Compares positions in the log, so the order of the two messages counts. Without a "Server
    // ready." line the left side is npos, the largest value, and the check fails.
    EXPECT_LT(log1.find("Server ready."), log1.find("API server stopped."));
    for (const char* name : {"server_state.json", "encryption_state.json", "at_rest.key",
                             "api.key"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(modeOf(state + "/" + name), 0600u);
    }
    // jq ends its output with a newline and commandOutput keeps it, which is why the pattern has
    // "\n" and the comparison with the second log appends one.
    const std::string uid = commandOutput("jq -r .serverUID " + state + "/server_state.json");
    EXPECT_TRUE(std::regex_match(uid, std::regex("[0-9a-f]{24}\n"))) << uid;
    const std::string publicKey = capture(log1, "Public key: (\\S+)");
    const std::string instance = capture(log1, "instance id ([0-9a-f]{16})");
    // Without these checks two failed captures would compare as equal empty strings further down.
    ASSERT_FALSE(publicKey.empty());
    ASSERT_FALSE(instance.empty());

    const std::string second = mDir.file("second.log");
    qvtest::PrintFileOnFailure printSecond(second);
    ASSERT_EQ(startAndStop(state, second), 0);
    const std::string log2 = qvtest::readFile(second);
    // One search covers both the key pair and the UID: the restart must create neither.
    EXPECT_EQ(log2.find("Generating"), std::string::npos);
    EXPECT_EQ(capture(log2, "Public key: (\\S+)"), publicKey);
    EXPECT_EQ(capture(log2, "server uid ([0-9a-f]{24})") + "\n", uid);
    // The key and the UID belong to the state directory and stay the same; the instance id belongs
    // to one run and must change.
    EXPECT_NE(capture(log2, "instance id ([0-9a-f]{16})"), instance);
}

// One sound state is built once and copied for each case. A case damages only its own copy, so the
// refusal comes from that single change.
TEST_F(ServerRun, RefusedStateEndsWithExitCode7) {
    const std::string base = mDir.file("base");
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(startAndStop(base, mDir.file("base.log")), 0);

    struct Case {
        const char* name;
        const char* shell;  // run in the copied state directory
        const char* line;
    };
    // The edits write the result back with "cat t > file" because that keeps the existing file and
    // its mode 0600. Moving t over it would bring in t's own mode, and the permission check could
    // refuse the state before the intended one. In the second case .[1:] drops the first of 24
    // digits, leaving 23.
    const Case cases[] = {
        {"state file readable by others", "chmod 0644 server_state.json",
         "Failed to load server state file: incorrect file permissions."},
        {"a 23-digit UID",
         "jq '.serverUID |= .[1:]' server_state.json > t && cat t > server_state.json && rm t",
         "Failed to load server state file."},
        {"an at-rest key of 32 bytes",
         "k=$(head -c 32 /dev/urandom | base64 -w0) && jq --arg k \"$k\" '.atRestPrivateKey = $k' "
         "encryption_state.json > t && cat t > encryption_state.json && rm t",
         "Failed to load encryption key."},
        {"the at-rest key file missing", "rm at_rest.key", "Cannot load the at-rest key file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop variable is a reference into the array, so the pointer difference is the index:
        // "case-0" to "case-3".
        const std::string state = mDir.file(std::string("case-") + std::to_string(&c - cases));
        // "-a" carries the file modes over to the copy, so only the first case differs from the
        // base state in its permissions.
        ASSERT_EQ(std::system(("cp -a " + base + " " + state + " && cd " + state + " && " +
                               c.shell).c_str()),
                  0);
        const std::string log = state + ".log";
        qvtest::PrintFileOnFailure print(log);
        EXPECT_EQ(runToEnd(serverArgs(state), log), 7);
        const std::string text = qvtest::readFile(log);
        EXPECT_NE(text.find(c.line), std::string::npos);
        EXPECT_NE(text.find("Could not start server"), std::string::npos);
        // The refusal has to come before a receiver is started, not merely end the process.
        EXPECT_EQ(text.find("Recv server started"), std::string::npos);
    }
}

// Without a network nothing resolves: the send host fails the start before any receiver.
TEST_F(ServerRun, UnresolvableSendHostEndsWithExitCode7) {
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "needs root and unshare for a network namespace";
    const std::string state = mDir.file("state");
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    // unshare replaces itself with the given program, so the exit code that runToEnd sees is the
    // server's own.
    std::vector<std::string> argv = {"/usr/bin/unshare", "--net"};
    for (const std::string& word : serverArgs(state, {"--send-host", "sender.quorvelle.test"}))
        argv.push_back(word);
    const std::string log = mDir.file("server.log");
    qvtest::PrintFileOnFailure print(log);
    EXPECT_EQ(runToEnd(argv, log), 7);
    const std::string text = qvtest::readFile(log);
    EXPECT_NE(text.find("Failed to lookup bind address: "), std::string::npos);
    EXPECT_EQ(text.find("Recv server started"), std::string::npos);
}

TEST_F(ServerRun, IntervalOutOfRangeInTheStateIsClamped) {
    const std::string state = mDir.file("state");
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(startAndStop(state, mDir.file("first.log")), 0);
    // The state file exists only after a first run, so the value is changed between two runs.
    // Writing through cat keeps the file's mode, which the next start checks.
    ASSERT_EQ(std::system(("cd " + state +
                           " && jq '.garbageCollect.intervalSeconds = 0' server_state.json > t"
                           " && cat t > server_state.json && rm t")
                              .c_str()),
              0);
    const std::string log = mDir.file("second.log");
    qvtest::PrintFileOnFailure print(log);
    // Exit code 0 matters here: unlike the damaged states above, an interval out of range is
    // replaced and the server starts.
    ASSERT_EQ(startAndStop(state, log), 0);
    EXPECT_NE(qvtest::readFile(log).find("Garbage collection interval of 0 seconds is out of range; "
                                 "using 60 seconds."),
              std::string::npos);
}

// The write threads are the server's, shared by the ports, and each port keeps at least one.
TEST_F(ServerRun, TwoPortsShareTheWriterThreads) {
    const std::string state = mDir.file("state");
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    const std::string log = mDir.file("server.log");
    qvtest::PrintFileOnFailure print(log);
    // With the port from serverArgs there are two ports for a limit of one thread. An even split
    // would leave a port with none, but the log must name 1 thread for both.
    ASSERT_EQ(startAndStop(state, log, {"--recv-port", "0", "--max-file-write-threads", "1"}), 0);
    const std::string text = qvtest::readFile(log);
    const std::regex line("File write cache create with max size of 2147483648 bytes; 1 threads");
    // The distance between the first match and the end iterator is the number of matches, one
    // expected for each port.
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), line),
                            std::sregex_iterator()),
              2)
        << text;
}

// A listener handed down by a socket-activating parent is served as it is.
TEST_F(ServerRun, ServesASocketActivatedListener) {
    if (::access("/usr/bin/systemd-socket-activate", X_OK) != 0)
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    const std::string state = mDir.file("state");
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    // The activating program needs a fixed port on its command line, so 0 cannot be used here as
    // it is elsewhere.
    const u16 port = freeTcpPort();
    ASSERT_NE(port, 0);
    // It hands the environment on only by name, and starts the program at the first
    // connection.
    std::vector<std::string> argv = {"/usr/bin/systemd-socket-activate", "-E", kSkipWait, "-l",
                                     "127.0.0.1:" + std::to_string(port)};
    // By the socket activation convention handed-down descriptors begin at 3, and one listener is
    // passed.
    for (const std::string& word : serverArgs(state, {"--pre-established-listener", "3"}))
        argv.push_back(word);
    const std::string log = mDir.file("server.log");
    qvtest::PrintFileOnFailure print(log);
    qvtest::ChildProcess server;
    ASSERT_TRUE(server.start(argv, log, {kSkipWait}));
    // This line comes from the activating program. The server is not running yet, so waiting for
    // kApiMarker at this point would run into the time limit.
    ASSERT_EQ(server.waitForPort("Listening on 127.0.0.1:", 60), port);
    // This connection triggers the start. It stays pending on the listener until the server takes
    // it over, so the receive limit in callOn has to cover the server's start as well.
    EXPECT_NE(callPort(port, kStatusRequest).find(kUnknownId), std::string::npos);
    // The handed-down listener comes in addition to the server's own API port, which is opened
    // too.
    EXPECT_GT(server.waitForPort(kApiMarker, 60), 0);
    EXPECT_EQ(server.kill(SIGTERM), 0);
}

// A connection handed down by the parent is served, and its end ends the server normally.
TEST_F(ServerRun, PreEstablishedConnectionIsServedAndItsEndStopsTheServer) {
    const std::string state = mDir.file("state");
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    const std::string script = mDir.file("pair.py");
    // The parent closes `theirs` after the start so that only the child holds that end; closing
    // `ours` then reaches the server as end of stream. pass_fds keeps the descriptor open under
    // the same number in the child. The script frames the request as callOn does, exits with 3 if
    // the answer breaks off, and otherwise with the server's own code.
    qvtest::writeFile(script, R"(import json, os, socket, subprocess, sys
ours, theirs = socket.socketpair()
env = dict(os.environ, QV_TEST_SKIP_NETWORK_WAIT="1")
log = open(sys.argv[2], "wb")
child = subprocess.Popen([sys.argv[1], "server", "--persistent-state-dir", sys.argv[3],
                          "--api-port", "0", "--recv-port", "0",
                          "--pre-established-connection", str(theirs.fileno())],
                         pass_fds=[theirs.fileno()], stdout=log, stderr=log, env=env)
theirs.close()
body = sys.argv[4].encode()
ours.sendall(b"QS%08x" % len(body) + body)
def exact(n):
    data = b""
    while len(data) < n:
        more = ours.recv(n - len(data))
        if not more:
            sys.exit(3)
        data += more
    return data
head = exact(10)
print(exact(int(head[2:], 16)).decode(), flush=True)
ours.close()
sys.exit(child.wait(timeout=60))
)");
    const std::string log = mDir.file("server.log");
    qvtest::PrintFileOnFailure print(log);
    // The arguments follow the script's order: program, log, state directory, request. The echo
    // adds the exit status to the output, since commandOutput does not report it.
    const std::string answer = commandOutput(
        "/usr/bin/python3 " + script + " " + qvtest::quorvelleBinary() + " " + log + " " + state +
        " '{\"request\": \"getServerInfo\"}'; echo \"exit=$?\"");
    // Served as the process account: the information names the caller.
    EXPECT_NE(answer.find("\"user\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"success\": true"), std::string::npos) << answer;
    EXPECT_NE(answer.find("exit=0"), std::string::npos) << answer;
}

} // namespace

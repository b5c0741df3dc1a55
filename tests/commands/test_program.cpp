// The quorvelle program as a user runs it: command words, exit codes, error reports, help,
// version, response files, option checks, and a server that starts and stops on a signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/apiservercommand.h"
#include "commands/relayservercommand.h"
#include "commands/version.h"
#include "server/secure/selftest.h"
#include "support/testsupport.h"

// Starts the built program as a child for each check and judges it by exit code, output and log
// file. Commands that end by themselves go through ProgramTest::run, which waits for them; servers
// that keep running go through ServerProcess, which spawns them with their output in a file and is
// polled. Those tests follow one order: spawn, wait for a known text in the log, signal, then
// check the exit code and the finished log. Parent and child share the environment, set in SetUp
// before the start, and the files in the test's own temporary directory.
extern char** environ;

namespace {

using qvtest::RunResult;
using qvtest::TempDir;

// Every server these tests start skips the wait for a network route.
class ProgramTest : public ::testing::Test {
protected:
    // Set in the test's own environment, which each child inherits. SetUp runs before each test,
    // so the variable is back even after a test that removed it.
    void SetUp() override { setenv(vq::kSkipNetworkWaitEnvironment, "1", 1); }

    // The arguments are taken by value because the program's path is put in front of them. The
    // caller's list, often a table row, stays as it was.
    RunResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), qvtest::quorvelleBinary());
        return qvtest::runProgram(args, "", 120);
    }

    // Includes the blank line after the report, so a search for it also proves that the message
    // ends there. errorLine("Invalid port: -1") does not match a report that goes on after "-1".
    static std::string errorLine(const std::string& message)
    {
        return "Quorvelle command error: " + message + "\n\n";
    }

    // Made anew with each test's fixture object, so the tests can use the same names, such as
    // server.log or state, without meeting each other's files.
    TempDir mDir;
};

// Serves as the mark of the general help: tests look for it to show that the help was printed and
// also to show that it was not.
const char* const kHelpFirstLine = "quorvelle --version -- print version information\n\n";

// Checks the first line and the headings of the two server commands. The options listed under them
// are left to HelpListsVisibleOptionsOnly.
void expectHelp(const std::string& out)
{
    EXPECT_NE(out.find(kHelpFirstLine), std::string::npos) << out;
    EXPECT_NE(out.find("quorvelle server [options] -- start server:"), std::string::npos);
    EXPECT_NE(out.find("quorvelle relay_server [options] -- start relay server:"),
              std::string::npos);
}

TEST_F(ProgramTest, CommandWordsAndExitCodes)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string expected;  // a piece of the output; empty: none
        bool help;
    };
    // The options -H and --HELP work in capitals, but command words must match exactly, so Server
    // and RELAY_SERVER are refused. Asking for help gives 0, while running without a word prints
    // the same help and gives 255. The api command has its own list and must not print the general
    // help.
    const std::vector<Case> cases = {
        {{}, 255, kHelpFirstLine, true},
        {{"-H"}, 0, kHelpFirstLine, true},
        {{"--HELP"}, 0, kHelpFirstLine, true},
        {{"Server"}, 1, errorLine("Server is not a valid command."), true},
        {{"RELAY_SERVER"}, 1, errorLine("RELAY_SERVER is not a valid command."), true},
        {{"api"}, 0, "List of commands:\n   help\n", false},
    };
    for (const Case& c : cases) {
        // The row without arguments has no c.args[0], so it needs a name of its own here.
        SCOPED_TRACE(c.args.empty() ? std::string("(no argument)") : c.args[0]);
        RunResult result = run(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out;
        if (!c.expected.empty()) {
            EXPECT_NE(result.out.find(c.expected), std::string::npos) << result.out;
        }
        if (c.help) {
            expectHelp(result.out);
        } else {
            EXPECT_EQ(result.out.find(kHelpFirstLine), std::string::npos);
        }
    }

    // The error report comes first, the help after it.
    RunResult unknown = run({"Server"});
    // find returns npos, the largest value, for a missing text, so a missing report would make
    // this comparison fail too. That the help is present was checked in the loop with the same
    // argument.
    EXPECT_LT(unknown.out.find("Quorvelle command error: "), unknown.out.find(kHelpFirstLine));
}

TEST_F(ProgramTest, VersionTextExactly)
{
    RunResult result = run({"--VERSION"});
    EXPECT_EQ(result.exitCode, 0);
    // Compared with the text built by the same code linked into this test. The two checks after it
    // pin fixed parts, so a change in that shared code cannot pass unnoticed.
    EXPECT_EQ(result.out, vq::versionText());
    EXPECT_NE(result.out.find("        Architecture:  Linux_x64\n"), std::string::npos);
    // With position 0, rfind looks at the start of the output just once. Nothing, not even a
    // self-test message, may come before the version.
    EXPECT_EQ(result.out.rfind("Quorvelle version: 2.9.3 \n\nBuild Info:\n", 0), 0u);
}

TEST_F(ProgramTest, FailingSelfTestKeepsTheExitCode)
{
    // The child reads this variable from the inherited environment, which makes its self-test
    // report a failure without any damage to the program.
    setenv(vq::kSelfTestFaultEnvironment, "signature", 1);
    RunResult version = run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_NE(version.out.find("Encryption test failed.\n"), std::string::npos);
    EXPECT_NE(version.out.find("Quorvelle version: 2.9.3"), std::string::npos);

    RunResult unknown = run({"Server"});
    // The same code as for this word without the fault: the failed self-test adds its message but
    // does not replace the command's own result.
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.out.find("Encryption test failed.\n"), std::string::npos);
}

TEST_F(ProgramTest, HelpListsVisibleOptionsOnly)
{
    RunResult result = run({"--help"});
    ASSERT_EQ(result.exitCode, 0);
    // The api command has a visible --api-control-port of its own: look at the server's part.
    const size_t apiPart = result.out.find("quorvelle api ");
    ASSERT_NE(apiPart, std::string::npos);
    // The part up to the api heading holds the server's and the relay's options, which are the
    // ones compared below.
    const std::string out = result.out.substr(0, apiPart);
    // Entries such as --debug- are name starts and cover a whole group. The space at the end of
    // "--default-file-driver " is needed because --default-file-driver-read and
    // --default-file-driver-write begin with the same letters.
    for (const char* hidden :
         {"--api-control-port", "--pre-established-listener", "--pre-established-connection",
          "--pre-established-recv-token", "--debug-", "--external-address",
          "--default-file-driver ", "--websocket-client-origin-keyword", "Pre-established",
          "telelemetry"}) {
        EXPECT_EQ(out.find(hidden), std::string::npos) << hidden;
    }
    // Built in the test process just to get at its option tables. No server is started from it.
    vq::ServerCommand server;
    // The server's own options plus at-rest-key-file, which names the key sealing stored secrets.
    ASSERT_EQ(server.visibleOptions().options().size(), 53u);
    // The second argument of find turns off prefix matching, so the option must exist under
    // exactly this name.
    EXPECT_EQ(server.visibleOptions().find("at-rest-key-file", false).description(),
              "File holding the 64-byte key that seals stored secrets (default: at_rest.key in "
              "the persistent state directory).");
    // The two counts are pinned so that an option added, removed or moved from one group to the
    // other has to be noticed here. A hidden option made visible by mistake changes both numbers.
    ASSERT_EQ(server.hiddenOptions().options().size(), 15u);
    // The space after the name makes the match a whole word: "--log " is not satisfied by the line
    // for --log-level.
    for (const auto& option : server.visibleOptions().options())
        EXPECT_NE(out.find("--" + option->long_name() + " "), std::string::npos)
            << option->long_name();
    vq::RelayServerCommand relay;
    EXPECT_EQ(relay.options().find("allow-client", false).description(),
              "Address or CIDR block of a server allowed to use the relay (repeatable; default "
              "127.0.0.0/8).");
    for (const auto& option : relay.options().options())
        EXPECT_NE(out.find("--" + option->long_name() + " "), std::string::npos)
            << option->long_name();
    EXPECT_NE(out.find("Minimum allowed SSL protocol"), std::string::npos);
    EXPECT_NE(out.find("(none,unencrypted,encrypted128,encrypted256)."), std::string::npos);
}

TEST_F(ProgramTest, ServerOptionChecks)
{
    // An ordinary file used where a directory is expected. It exists, so the refusal must come
    // from its type and not from a missing path.
    const std::string aFile = mDir.file("plain");
    qvtest::writeFile(aFile, "x");
    // A byte above 0x7F among the digits once reached the option library's conversion.
    const std::string badNumber = mDir.file("number.rsp");
    // The literal is split after \xb9 because a hex escape takes in all hex digits that follow.
    // Written in one piece, the zeros would become part of the escape.
    qvtest::writeFile(badNumber, "--api-port=\xb9" "0000000\n");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;  // the text after "Quorvelle command error: "
        // Rows that leave this out get true and are compared with the whole error line. The
        // library's rows set it to false, since their text stands inside a longer report.
        bool exact = true;     // false: the option library's text, found within its report
    };
    // Exit code 1 is a refused option, 4 and 5 a response file that cannot be opened or read, 6 a
    // log that cannot be set up and 7 an unusable socket. The path "/" gives 5 because a directory
    // can be opened but not read as a file. Sizes are one below their limits: 1073741823 is 2^30 -
    // 1 and 10485759 is 10 * 2^20 - 1, and the download size 1073741825 is one above the total it
    // must fit into. --persistent- is ambiguous because several options start that way.
    const std::vector<Case> cases = {
        {{"@/nonexistent"}, 4, "Failed to open response file /nonexistent"},
        {{"--response-file", "/nonexistent/x.rsp"}, 4,
         "Failed to open response file /nonexistent/x.rsp"},
        {{"@/"}, 5, "Failed to read response file /"},
        {{"--log", "/nonexistent/dir/x.log"}, 6, "Failed to open log file /nonexistent/dir/x.log"},
        {{"--debug-max-blocks-per-transfer", "9"}, 1,
         "Max blocks per transfer must be at least 10."},
        {{"--debug-max-blocks-per-transfer", "1"}, 1,
         "Max blocks per transfer must be at least 10."},
        {{"--persistent-state-dir", "/nonexistent/state"}, 1,
         "Persistent state directory '/nonexistent/state' is not valid."},
        {{"--trigger-dir", "/nonexistent/triggers"}, 1,
         "Trigger directory '/nonexistent/triggers' is not valid."},
        // Refused before the later checks (the cipher) run.
        {{"--persistent-state-dir", aFile, "--transfer-min-cipher", "bogus"}, 1,
         "Persistent state directory '" + aFile + "' is not a directory."},
        {{"--trigger-dir", aFile, "--transfer-min-cipher", "bogus"}, 1,
         "Trigger directory '" + aFile + "' is not a directory."},
        {{"--persistent-destinations", "false"}, 1,
         "Cannot persist transfers without also persisting destinations."},
        {{"--api-min-ssl-version", "tls1.2"}, 1, "Invalid SSL protocol version: tls1.2."},
        {{"--api-connect", "example.com"}, 1,
         "\"example.com\" is not a valid address. Expected address of the form "
         "\"<address>:<port>\""},
        {{"--api-connect", "h:1", "--api-connect", "h:port"}, 1,
         "\"h:port\" is not a valid address. Expected address of the form \"<address>:<port>\""},
        {{"--api-ssl-cert", "c.pem"}, 1,
         "Cannot specify --api-ssl-cert without also specifying --api-ssl-cert-key"},
        {{"--api-ssl-cert-key", "k.pem"}, 1,
         "Cannot specify --api-ssl-cert-key without also specifying --api-ssl-cert"},
        {{"--max-cloud-cache-size", "1073741823"}, 1,
         "Cannot specify a maximum value of cloud cache less than 1073741824 bytes"},
        {{"--max-cloud-cache-download-size", "10485759"}, 1,
         "Cannot specify a maximum value of cloud download cache less than 10485760 bytes"},
        {{"--max-cloud-cache-upload-size", "10485759"}, 1,
         "Cannot specify a maximum value of cloud upload cache less than 10485760 bytes"},
        {{"--max-cloud-cache-size", "1073741824", "--max-cloud-cache-download-size",
          "1073741825"},
         1,
         "Maximum value of file cache must be larger than the max download and max upload "
         "cache sizes"},
        {{"--max-cloud-connections", "0"}, 1, "At least 1 cloud connection is required"},
        {{"--transfer-min-cipher", "Encrypted128"}, 1, "Invalid cipher: Encrypted128."},
        {{"--default-file-driver-read", "mmap"}, 1, "Invalid file driver: mmap."},
        {{"--default-file-driver-write", "RAW"}, 1, "Invalid file driver: RAW."},
        {{"--default-file-driver", "none", "--default-file-driver-write", "bad"}, 1,
         "Invalid file driver: none."},
        {{"--log-transfer-dir", aFile + "/logs"}, 6,
         "Can't create or access to the log directory: " + aFile + "/logs"},
        {{"--pre-established-listener", "987"}, 7, "Invalid pre-established listen socket."},
        {{"--pre-established-connection", "0"}, 7, "Invalid pre-established connection socket."},
        {{"--pre-established-connection", "99999999999"}, 7,
         "Invalid pre-established connection socket."},
        // The option library's refusals.
        {{"--bogus"}, 1, "unrecognised option '--bogus'", false},
        {{"--api-port", "70000"}, 1, "the argument ('70000') for option '--api-port' is invalid", false},
        {{"--api-port", "-1"}, 1, "the argument ('-1') for option '--api-port' is invalid", false},
        {{"--api-port", "+80"}, 1, "the argument ('+80') for option '--api-port' is invalid", false},
        {{"@" + badNumber}, 1,
         "the argument ('\xb9" "0000000') for option '--api-port' is invalid", false},
        {{"--outgoing-rate-limit", "nan"}, 1,
         "the argument ('nan') for option '--outgoing-rate-limit' is invalid", false},
        {{"--recv-port", "-5"}, 1, "for option '--recv-port' is invalid", false},
        {{"--log-level", "x"}, 1, "the argument ('x') for option '--log-level' is invalid", false},
        {{"--recv-auth-required", "maybe"}, 1, "for option '--recv-auth-required' is invalid", false},
        {{"--name", "a", "--name", "b"}, 1, "option '--name' cannot be specified more than once", false},
        {{"stray"}, 1, "too many positional options have been specified on the command line", false},
        {{"--persistent-"}, 1, "is ambiguous", false},
    };
    for (const Case& c : cases) {
        // The first two words are shown, since rows for the same option differ in the value.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        std::vector<std::string> args = {"server"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult result = run(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out;
        EXPECT_NE(result.out.find("Quorvelle command error: "), std::string::npos);
        // For {"--bogus"} the bare library text is searched for. For {"--max-cloud-connections",
        // "0"} it is the full line with the prefix and the blank line after it.
        const std::string expected = c.exact ? errorLine(c.message) : c.message;
        EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
    }
}

// Checks run in order, so a later check's refusal shows that the earlier ones passed.
TEST_F(ProgramTest, ServerChecksThatPass)
{
    const std::string state = mDir.file("state");
    // The directory has to exist beforehand, because the server refuses a state directory that is
    // missing.
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    struct Case {
        std::vector<std::string> args;
    };
    // Counterparts of the refusals above, at the first accepted value: 10 blocks against 9, and
    // 1073741824 against one less. Turning off persistent transfers alone is allowed, while
    // turning off destinations alone is not. The protocol name is accepted as TLS1.3, though
    // tls1.2 in small letters was refused, and --api-connect may leave out the host.
    const std::vector<Case> cases = {
        {{"--persistent-transfers", "false"}},
        {{"--persistent-transfers", "no", "--persistent-destinations", "off"}},
        {{"--persistent-state-dir", state + "/"}},
        {{"--debug-max-blocks-per-transfer", "10"}},
        {{"--api-min-ssl-version", "TLS1.3", "--api-connect", ":9000"}},
        {{"--api-ssl-cert", "c.pem", "--api-ssl-cert-key", "k.pem"}},
        {{"--max-cloud-cache-size", "1073741824"}},
        {{"--api-control", "9000"}},  // a unique prefix of a hidden option
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Each run is given a cipher that is refused after the checks under test. The run
        // therefore ends by itself, and no server has to be stopped.
        std::vector<std::string> args = {"server", "--transfer-min-cipher", "bogus"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult result = run(args);
        EXPECT_EQ(result.exitCode, 1);
        // This message is the sign of success here. If the row's own option were refused, its
        // message would appear in place of the cipher's, with the same exit code 1.
        EXPECT_NE(result.out.find(errorLine("Invalid cipher: bogus.")), std::string::npos)
            << result.out;
    }
}

TEST_F(ProgramTest, ResponseFileWinsOverTheCommandLine)
{
    const std::string rsp = mDir.file("opts.rsp");
    // A byte-order mark, CR LF line ends, a tab, mixed quotes and no final line end.
    qvtest::writeFile(rsp, "\xEF\xBB\xBF--name\t'my server'\r\n--transfer-min-cipher \"my 'cipher");
    // The command line says none and the file says my cipher, and the refusal names the file's
    // value. It also shows how the value is read: the space inside the quotes is kept and both
    // quotation marks are dropped, although they are of different kinds and no line end follows.
    RunResult result = run({"server", "--transfer-min-cipher", "none", "@" + rsp});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find(errorLine("Invalid cipher: my cipher.")), std::string::npos)
        << result.out;

    // An "@" word inside a response file is a stray word, not another response file.
    qvtest::writeFile(rsp, "@" + rsp + "\n");
    // The file names itself. If the word were followed, reading would never come to an end; as a
    // plain word it is one positional argument too many.
    result = run({"server", "@" + rsp});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find("too many positional options"), std::string::npos);

    // Named twice: with "@" and with the option.
    qvtest::writeFile(rsp, "");
    // Both spellings fill the same option, so the second one counts as a repetition even though
    // the path is the same and the file is empty.
    result = run({"server", "@" + rsp, "--response-file", rsp});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find("option '--response-file' cannot be specified more than once"),
              std::string::npos);

    // An empty file changes nothing.
    result = run({"server", "@" + rsp, "--transfer-min-cipher", "plain"});
    EXPECT_EQ(result.exitCode, 1);
    // The value now comes from the command line, which shows that the file wins just for options
    // it really contains.
    EXPECT_NE(result.out.find(errorLine("Invalid cipher: plain.")), std::string::npos);
}

TEST_F(ProgramTest, RelayServerChecks)
{
    // A port taken by another listener on every address.
    int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(busy, 0);
    // The braces set the port to 0, so the system picks a free one and the test needs no fixed
    // number.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t length = sizeof any;
    // Overwrites the structure with the address really bound, which is how the chosen port becomes
    // known. The length is both read and written by the call.
    ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&any), &length), 0);
    const std::string busyPort = std::to_string(ntohs(any.sin_port));

    const std::string log = mDir.file("relay.log");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        // Searched for within the output. The program's own messages are given as whole error
        // lines, the option library's as bare text.
        std::string message;
    };
    // The port is checked in two steps. -1 and 65536 are valid integers and are refused by the
    // port check, while 2147483648, which is 2^31, does not fit a 32-bit int and is refused by the
    // option parser. A prefix of 33 is longer than an IPv4 address, and localhost is a name, not
    // an address. The last row passes the option checks and fails on starting, hence code 7 and a
    // log file that has been opened.
    const std::vector<Case> cases = {
        {{"--control-port", "-1"}, 1, errorLine("Invalid port: -1")},
        {{"--control-port", "65536"}, 1, errorLine("Invalid port: 65536")},
        {{"--control-port", "2147483648"}, 1,
         "the argument ('2147483648') for option '--control-port' is invalid"},
        {{"--control-port", "1\xb9"}, 1,
         "the argument ('1\xb9') for option '--control-port' is invalid"},
        {{"--control-port", "0", "--allow-client", "10.0.0.0/33"}, 1,
         errorLine("Invalid address or CIDR block: 10.0.0.0/33")},
        {{"--allow-client", "127.0.0.1", "--allow-client", "localhost"}, 1,
         errorLine("Invalid address or CIDR block: localhost")},
        {{"--api-port", "1"}, 1, "unrecognised option '--api-port'"},
        {{"--log", "/nonexistent/dir/relay.log"}, 6,
         errorLine("Failed to open log file /nonexistent/dir/relay.log")},
        {{"@/nonexistent.rsp"}, 4, errorLine("Failed to open response file /nonexistent.rsp")},
        {{"--control-port", busyPort, "--log", log}, 7,
         errorLine("Could not start relay server")},
    };
    for (const Case& c : cases) {
        // All words are joined for the trace, because several rows begin with --control-port.
        std::string trace;
        for (const std::string& arg : c.args)
            trace += arg + " ";
        SCOPED_TRACE(trace);
        std::vector<std::string> args = {"relay_server"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult result = run(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out;
        EXPECT_NE(result.out.find(c.message), std::string::npos) << result.out;
    }
    // The relay logs its errors (the default mask would drop them).
    EXPECT_NE(qvtest::readFile(log).find("Failed to create listening socket"), std::string::npos)
        << qvtest::readFile(log);
    close(busy);
}

// A server run in the background, its output in a file.
class ServerProcess {
public:
    // Runs quorvelle with the arguments; a prefix (a program and its arguments) runs it.
    ServerProcess(const std::vector<std::string>& args, const std::string& outputPath,
                  const std::vector<int>& inheritFds = {},
                  const std::vector<std::string>& prefix = {})
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions are carried out in this order in the child. Output goes to the file first,
        // and then errors are made a copy of it; the other way round, errors would still go where
        // the test's own output goes.
        posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // The numbers must stay the same in the child because the tests write them on its command
        // line. Duplicating a descriptor onto itself in a spawn action keeps the number and leaves
        // it open across the exec.
        for (int fd : inheritFds)
            posix_spawn_file_actions_adddup2(&actions, fd, fd);
        posix_spawnattr_t attr;
        qvtest::initChildSpawnAttributes(&attr);
        // The order becomes prefix, program, arguments, for example /usr/bin/unshare -n --
        // quorvelle server --log x.
        std::vector<std::string> all = {qvtest::quorvelleBinary()};
        all.insert(all.begin(), prefix.begin(), prefix.end());
        all.insert(all.end(), args.begin(), args.end());
        // The pointers refer to the strings in all, so that list must not change from here until
        // the process has been spawned. The null pointer marks the end of argv.
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn gives 0 on success and does not search PATH, so argv[0] has to be a path, in
        // the prefix as well. The child gets this process's environment, with the variables set by
        // the tests.
        mSpawned = posix_spawn(&mPid, argv[0], &actions, &attr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    ~ServerProcess()
    {
        // Both conditions matter. After a failed spawn mPid may still be 0, and kill(0, ...) would
        // hit the test's own process group; after the child has been reaped, its number may belong
        // to another process.
        if (mSpawned && !mReaped) {
            // SIGKILL cannot be ignored, so the wait after it comes to an end even for a server
            // that did not react to other signals. The wait also removes the zombie.
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }

    bool spawned() const { return mSpawned; }
    // To be called just after spawned() has returned true, as mPid means nothing before that.
    void signal(int signal) { kill(mPid, signal); }
    // Asks the system without blocking. The call that finds the child ended also reaps it and
    // stores its status, so asking again is answered from mReaped instead of a second waitpid,
    // which would fail.
    bool running()
    {
        if (mReaped)
            return false;
        int status = 0;
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            mReaped = true;
            mStatus = status;
            return false;
        }
        return true;
    }
    // Sends the signal until the process ends (a server ignores it until it runs); its exit
    // code, or 128 + signal, or -1 when it did not end in time.
    // One signal, as an operator would send it: a second one during the shut-down would end
    // the process the default way once the console callback is gone.
    int stopWith(int signal, int seconds = 60)
    {
        // A steady clock does not jump when the system time is set, so the limit is a true
        // duration.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        kill(mPid, signal);
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The time ran out and the child is still there. It is left to the destructor, which kills
        // it.
        if (!mReaped)
            return -1;
        if (WIFEXITED(mStatus))
            return WEXITSTATUS(mStatus);
        // The shell's convention for a process ended by a signal: with SIGTERM, which is 15, this
        // gives 143. A server that handled the signal and shut down in order gives its own exit
        // code instead.
        return 128 + WTERMSIG(mStatus);
    }

private:
    pid_t mPid = 0;
    bool mSpawned = false;
    // True once waitpid has returned the child. From then on mPid must not be signalled or waited
    // for.
    bool mReaped = false;
    // The raw status from waitpid, to be read with the W... macros. It has a meaning just when
    // mReaped is true.
    int mStatus = 0;
};

// Logged once the server runs and its stop callback is in place.
const char* const kServerReady = "Server ready.";

// Polls the file for up to 60 seconds and gives up early when the process has ended, so a server
// that fails at the start does not hold the test for the full time.
bool waitForText(const std::string& path, const std::string& text, ServerProcess& process)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (qvtest::readFile(path).find(text) != std::string::npos)
            return true;
        // The text may have been written between the read above and the end of the process, so the
        // file is read once more before the answer is given.
        if (!process.running())
            return qvtest::readFile(path).find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class ServerRunTest : public ProgramTest, public ::testing::WithParamInterface<int> {};

TEST_P(ServerRunTest, StartsLogsTheOptionsAndStopsOnTheSignal)
{
    // The test runs once for each signal listed in the instantiation below, and both must lead to
    // the same orderly end.
    const int stopSignal = GetParam();
    const std::string state = mDir.file("state");
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    const std::string log = mDir.file("server.log");
    const std::string rsp = mDir.file("opts.rsp");
    const std::string triggers = mDir.file("triggers");
    // The space in the name makes the quotes in the response file necessary. Being a link, it also
    // differs from the path the server should end up using.
    const std::string triggerLink = mDir.file("trigger link");
    ASSERT_EQ(mkdir(triggers.c_str(), 0700), 0);
    ASSERT_EQ(symlink(triggers.c_str(), triggerLink.c_str()), 0);
    // Written before the server starts, so that a log opened with truncation would lose it.
    qvtest::writeFile(log, "kept line\n");
    qvtest::writeFile(rsp, "--name 'Test Server'\n--disable-telemetry\n--api-port 0 --recv-port 0\n"
                           "--trigger-dir '" + triggerLink + "/'\n");

    ServerProcess server({"server", "--persistent-state-dir", state, "--log", log, "--log-level",
                          "6", "@" + rsp},
                         mDir.file("stdout.txt"));
    ASSERT_TRUE(server.spawned());
    // The options are logged before the server is ready, so waiting in two steps shows in which
    // phase a start got stuck.
    ASSERT_TRUE(waitForText(log, "Command-line options: ", server)) << qvtest::readFile(log);
    ASSERT_TRUE(waitForText(log, kServerReady, server)) << qvtest::readFile(log);
    // An exit code of 0 means the signal was handled. Ended by the signal itself, the result would
    // be 130 for SIGINT or 143 for SIGTERM.
    EXPECT_EQ(server.stopWith(stopSignal), 0) << qvtest::readFile(log);

    const std::string text = qvtest::readFile(log);
    EXPECT_EQ(text.rfind("kept line\n", 0), 0u) << "the log file is appended to";
    // The options from the response file come first, though its word stands last on the command
    // line, and the word itself is still listed at the end. Values are logged without their
    // quotes, so Test Server appears as two words.
    EXPECT_NE(text.find("Command-line options: --name Test Server --disable-telemetry --api-port 0 "
                        "--recv-port 0 --trigger-dir " + triggerLink + "/ --persistent-state-dir " +
                        state + " --log " + log + " --log-level 6 @" + rsp + " \n"),
              std::string::npos)
        << text;
    // The trigger manager runs on the directory's canonical form.
    EXPECT_NE(text.find("Trigger manager running on directory " + triggers + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(qvtest::readFile(mDir.file("stdout.txt")).find("Quorvelle command error"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerRunTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // Gives the two runs readable names in place of the default
                             // numbering.
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST_F(ProgramTest, AdoptsPreEstablishedSockets)
{
    int pair[2];
    // A connected pair stands in for an established connection: pair[1] goes to the server, and
    // pair[0] stays open here so that the other end is not closed under it.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound to port 0, so any free port will do. The server is given the descriptor and does not
    // need to know the number.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    const std::string log = mDir.file("server.log");
    // Each descriptor appears twice, as text in the options and as a number in the list to
    // inherit, and the two have to agree.
    ServerProcess server({"server", "--log", log, "--log-level", "6", "--disable-telemetry",
                          "--recv-port", "0", "--pre-established-listener", std::to_string(listener),
                          "--pre-established-connection", std::to_string(pair[1])},
                         mDir.file("stdout.txt"), {listener, pair[1]});
    ASSERT_TRUE(server.spawned());
    ASSERT_TRUE(waitForText(log, kServerReady, server)) << qvtest::readFile(log);
    // Exit code 7 would mean that a socket was refused, as in the option checks. Reaching the
    // ready line and ending with 0 shows that both were accepted.
    EXPECT_EQ(server.stopWith(SIGTERM), 0)
        << qvtest::readFile(log) << qvtest::readFile(mDir.file("stdout.txt"));
    EXPECT_EQ(qvtest::readFile(mDir.file("stdout.txt")).find("Quorvelle command error"),
              std::string::npos);
    close(listener);
    close(pair[0]);
    close(pair[1]);
}

} // namespace

namespace {

// The relay installs no console callback: SIGTERM ends it the system's way.
TEST_F(ProgramTest, RelayServerRunsUntilSignalled)
{
    const std::string log = mDir.file("relay.log");
    // With port 0 the system chooses the port, so the text waited for below stops at the colon
    // before the number.
    ServerProcess relay({"relay_server", "--control-port", "0", "--log", log},
                        mDir.file("stdout.txt"));
    ASSERT_TRUE(relay.spawned());
    ASSERT_TRUE(waitForText(log, "Listening for server connections on 0.0.0.0:", relay))
        << qvtest::readFile(log) << qvtest::readFile(mDir.file("stdout.txt"));
    // 128 + 15 gives 143, the value stopWith returns for a process that the signal itself has
    // ended. An orderly shut-down would give a plain exit code and fail here.
    EXPECT_EQ(relay.stopWith(SIGTERM), 128 + SIGTERM);
}

} // namespace

namespace {

// Steps on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa". The line searched for below cannot overlap itself, so there the result is the
// number of lines.
size_t countOf(const std::string& text, const std::string& piece)
{
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

// In a network namespace of its own the host has no route: the server keeps waiting, once a
// second, and Ctrl-C does not end it while it waits.
TEST_F(ProgramTest, WaitsForTheNetworkAndIgnoresCtrlCMeanwhile)
{
    if (!qvtest::isRoot())
        GTEST_SKIP() << "needs root to create a network namespace";
    // Tried out first with a harmless program, since even root may lack the right to create a
    // namespace, for example in a container.
    if (qvtest::runProgram({"/usr/bin/unshare", "-n", "/bin/true"}).exitCode != 0)
        GTEST_SKIP() << "unshare -n is not available here";
    // Undoes what SetUp did. With the variable set, the server would skip the very wait that is
    // tested here.
    unsetenv(vq::kSkipNetworkWaitEnvironment);

    const std::string log = mDir.file("server.log");
    const std::string waiting = "Waiting for network to be available...\n";
    // The "--" ends unshare's own options, so those after it reach the server. Without a fork
    // option unshare replaces itself with the program, so the process id, and with it the signal,
    // is the server's.
    ServerProcess server({"server", "--log", log, "--disable-telemetry"}, mDir.file("stdout.txt"),
                         {}, {"/usr/bin/unshare", "-n", "--"});
    ASSERT_TRUE(server.spawned());
    ASSERT_TRUE(waitForText(log, waiting, server)) << qvtest::readFile(mDir.file("stdout.txt"));
    // Sent after the first waiting line has been seen, so it reaches the server during the wait
    // and not while it is starting.
    server.signal(SIGINT);
    // Counted after the signal. If 3 lines are there now, the loop below waits for 5; a single new
    // line might have been on its way already, but two show that the waiting goes on.
    const size_t seen = countOf(qvtest::readFile(log), waiting);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (countOf(qvtest::readFile(log), waiting) < seen + 2 && server.running() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The server is still waiting when the test ends, so there is no stopWith here and the
    // destructor kills it.
    EXPECT_TRUE(server.running());
    EXPECT_GE(countOf(qvtest::readFile(log), waiting), seen + 2);
}

} // namespace

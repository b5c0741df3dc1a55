// The run mode as a function: a scripted child in place of the server, a recording notifier
// and event sink, short stop waits.
#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "arch/socket.h"
#include "service/loopbackpair.h"
#include "service/servicerunner.h"
#include "service/servicetestsupport.h"

namespace {

using qvtest::readFile;

// Splits at newlines. A final newline adds no empty element, so the exact word counts below hold,
// and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class ServiceRunnerTest : public ::testing::Test {
protected:
    // The environment belongs to the whole process and is inherited by the child, so both
    // variables are set again before each test, and a mode left by an earlier test cannot leak in.
    void SetUp() override {
        child = qvtest::writeScriptedChild(dir.file("quorvelle"));
        ::setenv("QV_CHILD_RECORD", dir.file("record").c_str(), 1);
        ::setenv("QV_CHILD_MODE", "eof", 1);
        // Runs without an executable parameter are expected to launch dir/quorvelle, so the
        // default program is found from this path. The fixture creates no file at the path itself.
        settings.ownPath = dir.file("quorvelle-service");
        settings.stopWaitMs = 300;
        settings.killWaitMs = 300;
    }

    // Each call makes a new runner, but the events, notifier, stop event and settings are the
    // fixture's. Changes to settings therefore count from the next call, and a test that runs
    // several times must clear the recorders itself.
    int run(const std::vector<std::string>& arguments, const std::vector<std::string>& params) {
        vq::ServiceRunner runner(events.events, notifier, stop, settings);
        return runner.ServiceMain(arguments, params);
    }
    // The child's words after its program path, then its two findings.
    std::vector<std::string> recorded() const { return lines(readFile(dir.file("record"))); }

    qvtest::TempDir dir;
    std::string child;
    // SetUp does not create the event. A test that wants to stop the run calls create() first.
    w4::Event stop;
    qvtest::RecordingNotifier notifier;
    qvtest::RecordedEvents events;
    vq::ServiceRunSettings settings;
};

TEST_F(ServiceRunnerTest, StopClosesTheConnectionAndTheServerEndsInOrder) {
    ASSERT_TRUE(stop.create());
    notifier.stopOnRunning = &stop;
    ::setenv("NOTIFY_SOCKET", "/nonexistent/notify", 1);
    EXPECT_EQ(run({"server", "--api-allow-remote-control"}, {"--log-level=3"}), 0) << events.all();
    ::unsetenv("NOTIFY_SOCKET");

    const std::vector<std::string> words = recorded();
    // Five argument words (server, two options, the connection option and its descriptor) and
    // three lines of findings make eight. The assertion also guards the indexing below.
    ASSERT_EQ(words.size(), 8u);
    EXPECT_EQ(words[0], "server");
    EXPECT_EQ(words[1], "--api-allow-remote-control");
    EXPECT_EQ(words[2], "--log-level=3");  // start parameters before the connection
    // The word after this one is the descriptor number. It can differ from run to run, so it is
    // compared only with the child's own list of open descriptors.
    EXPECT_EQ(words[3], "--pre-established-connection");
    // The variable held a path in this process during the run, so the empty value shows that it
    // was not passed on.
    EXPECT_EQ(words[5], "NOTIFY_SOCKET=");
    EXPECT_EQ(words[6], "SOCKET=True");
    EXPECT_EQ(words[7], "FDS=0,1,2," + words[4]);  // the accepted end and nothing more

    // The order matters as much as the content: all extensions come before READY. The 5100000 one
    // belongs to making the socket pair, since the pair made alone sends it too and a command
    // without a connection does not.
    EXPECT_EQ(notifier.messages,
              (std::vector<std::string>{"EXTEND_TIMEOUT_USEC=6000000", "EXTEND_TIMEOUT_USEC=5100000",
                                        "EXTEND_TIMEOUT_USEC=3000000", "READY=1", "STOPPING=1"}));
    EXPECT_TRUE(events.has(LOG_INFO, "Launching server executable " + child));
    EXPECT_TRUE(events.has(LOG_INFO, "Server started"));
    EXPECT_TRUE(events.has(LOG_INFO, "Server terminated successfully")) << events.all();
}

TEST_F(ServiceRunnerTest, AServerThatIgnoresTheEndOfItsConnectionIsKilled) {
    ASSERT_TRUE(stop.create());
    notifier.stopOnRunning = &stop;
    ::setenv("QV_CHILD_MODE", "ignore", 1);
    // The check of recorded()[0] needs the child's record, so the stop must not come before that
    // file exists.
    notifier.stopAfterFile = dir.file("record");
    EXPECT_EQ(run({}, {}), 255);
    EXPECT_EQ(recorded()[0], "server");  // no words at all still run the server
    EXPECT_TRUE(events.has(LOG_ERR, "Server terminated unexpectedly with code 255")) << events.all();
}

TEST_F(ServiceRunnerTest, AStopWhileStartingIsTakenOnceRunning) {
    ASSERT_TRUE(stop.create());
    // Set before the run begins, so the request is pending during the whole start. It must neither
    // be lost nor keep READY from being sent.
    stop.set();
    EXPECT_EQ(run({"server"}, {}), 0) << events.all();
    // Ends the test early when there are too few messages. Otherwise size() - 2 would wrap around,
    // because the size is unsigned.
    ASSERT_GE(notifier.messages.size(), 2u);
    EXPECT_EQ(notifier.messages[notifier.messages.size() - 2], "READY=1");
    EXPECT_EQ(notifier.messages.back(), "STOPPING=1");
}

// The server saves its state and waits for its API threads after the connection closes:
// seconds that the first wait must cover before any kill.
TEST_F(ServiceRunnerTest, AServerThatTakesSecondsToEndInOrderIsNotKilled) {
    ASSERT_TRUE(stop.create());
    notifier.stopOnRunning = &stop;
    notifier.stopAfterFile = dir.file("record");
    ::setenv("QV_CHILD_MODE", "slow", 1);
    // Replaces the 300 ms from SetUp with the default of a fresh settings object, so the test
    // fails if that default becomes too short for the slow child.
    settings.stopWaitMs = vq::ServiceRunSettings{}.stopWaitMs;
    EXPECT_EQ(run({"server"}, {}), 0) << events.all();
    EXPECT_TRUE(events.has(LOG_INFO, "Server terminated successfully")) << events.all();
}

TEST_F(ServiceRunnerTest, TheServersOwnEndGivesItsCodeAndText) {
    // code is what the child is told to exit with, exitCode what the run must return. They differ
    // only for -1, because an exit status keeps just its low eight bits: -1 & 0xff is 255.
    struct Case {
        int code;
        int exitCode;
        int priority;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, 0, LOG_INFO, "Server terminated successfully"},
        {1, 1, LOG_ERR, "Server terminated: invalid argument"},
        {2, 2, LOG_ERR, "Server terminated: unsupported hardware"},
        {3, 3, LOG_ERR, "Server terminated unexpectedly with code 3"},
        {4, 4, LOG_ERR, "Server terminated: could not open response file"},
        {5, 5, LOG_ERR, "Server terminated: could not parse response file"},
        {6, 6, LOG_ERR, "Server terminated: could not open log file"},
        {7, 7, LOG_ERR, "Server terminated: error running the server"},
        {8, 8, LOG_ERR, "Server terminated: exit code 8"},
        {9, 9, LOG_ERR, "Server terminated unexpectedly with code 9"},
        {-1, 255, LOG_ERR, "Server terminated unexpectedly with code 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ::setenv("QV_CHILD_MODE", ("exit" + std::to_string(c.code)).c_str(), 1);
        // The recorders outlive each run. Without clearing, the READY=1 of the previous case would
        // satisfy the last check even if this run sent nothing.
        events.lines.clear();
        notifier.messages.clear();
        EXPECT_EQ(run({"server"}, {}), c.exitCode);
        EXPECT_TRUE(events.has(c.priority, c.text)) << events.all();
        EXPECT_EQ(notifier.messages.back(), "READY=1");  // no stop was asked
    }
}

TEST(ServiceExitCodeText, CodesOutsideTheTable) {
    bool isError = false;
    // The text shows the code as a signed 32-bit number: 2147483652 - 4294967296 = -2147483644.
    EXPECT_EQ(vq::exitCodeEventText(0x80000004u, &isError),
              "Server terminated unexpectedly with code -2147483644");
    EXPECT_TRUE(isError);
    // A code too large for an exit status becomes 255, not its low byte. That byte would be 4,
    // which stands for an unopened response file in the table above.
    EXPECT_EQ(vq::serviceExitCode(0x80000004u), 255);
    EXPECT_EQ(vq::serviceExitCode(139), 139);
}

TEST_F(ServiceRunnerTest, TheExecutableStartParameter) {
    const std::string other = qvtest::writeScriptedChild(dir.file("other server"));
    struct Case {
        std::vector<std::string> params;
        std::string program;
        std::vector<std::string> passed;  // words between "server" and the connection
    };
    // The parameter counts only in first place: there it selects the program, with quotes removed,
    // and is not passed on. In second place it reaches the default server as an ordinary word.
    const std::vector<Case> cases = {
        {{"--executable=\"" + other + "\""}, other, {}},
        {{"--executable=" + other, "--x"}, other, {"--x"}},
        {{"--x", "--executable=" + other}, child, {"--x", "--executable=" + other}},
    };
    ::setenv("QV_CHILD_MODE", "exit0", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.front());
        events.lines.clear();
        EXPECT_EQ(run({"server"}, c.params), 0);
        EXPECT_TRUE(events.has(LOG_INFO, "Launching server executable " + c.program)) << events.all();
        std::vector<std::string> words = recorded();
        // Six lines are fixed: server, the connection option, its descriptor and three findings.
        // The cases therefore expect 6, 7 and 8, and the check keeps the iterators below in range.
        ASSERT_EQ(words.size(), 6 + c.passed.size());
        EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.begin() + 1 + c.passed.size()),
                  c.passed);
    }
}

TEST_F(ServiceRunnerTest, AnotherCommandInheritsNothingAndAStopKillsIt) {
    ASSERT_TRUE(stop.create());
    notifier.stopOnRunning = &stop;
    ::setenv("QV_CHILD_MODE", "ignore", 1);
    notifier.stopAfterFile = dir.file("record");
    settings.stopWaitMs = 60000;  // never waited for outside server mode
    EXPECT_EQ(run({"relay_server"}, {"--x"}), 255);
    // There is no connection option and no descriptor word, and only the three standard
    // descriptors are open.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"relay_server", "--x", "NOTIFY_SOCKET=",
                                                     "SOCKET=False", "FDS=0,1,2"}));
    EXPECT_EQ(notifier.messages,
              (std::vector<std::string>{"EXTEND_TIMEOUT_USEC=6000000", "EXTEND_TIMEOUT_USEC=3000000",
                                        "READY=1", "STOPPING=1"}));
}

TEST_F(ServiceRunnerTest, AProgramOthersCouldHavePlacedIsNotRun) {
    ::setenv("QV_CHILD_MODE", "exit0", 1);  // one run after all ends at once
    const std::string open = dir.file("open");
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    // The mode given to mkdir is reduced by the umask, so chmod is needed to make the directory
    // really writable by others.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const std::string program = qvtest::writeScriptedChild(open + "/quorvelle");
    const std::string writable = qvtest::writeScriptedChild(dir.file("writable"));
    ASSERT_EQ(::chmod(writable.c_str(), 0775), 0);

    // The first path is refused for its directory, the second for the group write bit of the file
    // itself.
    for (const std::string& path : {program, writable}) {
        SCOPED_TRACE(path);
        events.lines.clear();
        EXPECT_EQ(run({"server"}, {"--executable=" + path}), 1);
        EXPECT_TRUE(events.has(LOG_ERR, "Could not start server process")) << events.all();
        EXPECT_NE(events.all().find("writable by group or others"), std::string::npos);
    }
    // Owned by an account that is neither root nor the service's: that account could replace
    // it.
    const std::string foreign = qvtest::writeScriptedChild(dir.file("foreign"));
    // Giving a file away needs privilege, so an ordinary account skips this part.
    if (::chown(foreign.c_str(), 65534, 65534) == 0) {
        events.lines.clear();
        EXPECT_EQ(run({"server"}, {"--executable=" + foreign}), 1);
        EXPECT_TRUE(events.has(LOG_ERR, "Could not start server process")) << events.all();
        EXPECT_NE(events.all().find(foreign + " is owned by neither root nor the service's account"), std::string::npos)
            << events.all();
    }
    // The default program is checked the same way.
    settings.ownPath = open + "/quorvelle-service";
    events.lines.clear();
    EXPECT_EQ(run({"server"}, {}), 1);
    EXPECT_NE(events.all().find(open + " is writable by group or others"), std::string::npos);
    // The child writes this file when it runs, so its absence after all the refusals shows that
    // none of the programs was started.
    EXPECT_FALSE(::access(dir.file("record").c_str(), F_OK) == 0);
}

TEST_F(ServiceRunnerTest, AStrayConnectionIsDroppedAndThreeFailTheStart) {
    // Declared outside the hook so that the connections stay open after it returns. The hook
    // refers to this vector, which must outlive it.
    std::vector<vq::Socket> strays;
    auto connectStrays = [&strays](int count) {
        // count is captured by value because the outer call has ended by the time the hook runs.
        return [&strays, count](const vq::NetAddress& address) {
            for (int i = 0; i < count; ++i) {
                strays.emplace_back();
                ASSERT_TRUE(strays.back().createStream());
                ASSERT_TRUE(strays.back().connect(address));
            }
        };
    };

    qvtest::RecordingNotifier pairNotifier;
    vq::LoopbackSocketPair pair;
    ASSERT_TRUE(pair.createLoopbackSocketPair(pairNotifier, connectStrays(1)));
    // An undisturbed start sends only the first of these, so the dropped stray costs one more
    // extension, 700000 microseconds shorter.
    EXPECT_EQ(pairNotifier.messages,
              (std::vector<std::string>{"EXTEND_TIMEOUT_USEC=5100000", "EXTEND_TIMEOUT_USEC=4400000"}));
    vq::NetAddress local, peer;
    ASSERT_TRUE(pair.connecting.localAddress(&local));
    ASSERT_TRUE(pair.accepted.peerAddress(&peer));
    // The accepted end's peer is our own connecting socket, which proves that the stray was not
    // taken in its place.
    EXPECT_EQ(local, peer);
    EXPECT_FALSE(pair.connecting.isNonBlocking());

    settings.listenHook = connectStrays(3);
    EXPECT_EQ(run({"server"}, {}), 1);
    EXPECT_TRUE(events.has(LOG_ERR, "Could not create primary socket connection")) << events.all();
}

} // namespace

// Trigger manager: scripts run one at a time through /bin/sh with their arguments and standard
// input intact; lifecycle, stop, missing and failing scripts, and names that must never run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "arch/log.h"
#include "server/events/triggermanager.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace {

using qvtest::eventually;
using qvtest::LogCapture;
using vq::TriggerManager;
using vq::TriggerRequest;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Points one of this process's descriptors (1 or 2) at a file for its lifetime, so that what a
// child inherits as its standard output or error can be read back.
class FdRedirect {
public:
    FdRedirect(int fd, const std::string& path) : mFd(fd) {
        std::fflush(nullptr);
        mSaved = ::dup(fd);
        int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, fd);
        ::close(file);
    }
    ~FdRedirect() {
        std::fflush(nullptr);
        ::dup2(mSaved, mFd);
        ::close(mSaved);
    }

private:
    int mFd;
    int mSaved;
};

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

class TriggerManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // As in the server: a script that ends without reading its input gives EPIPE, not death.
        ::signal(SIGPIPE, SIG_IGN);
    }

    void SetUp() override {
        triggers = temp.file("triggers");
        out = temp.file("out");
        std::filesystem::create_directories(triggers);
        std::filesystem::create_directories(out);
        journal = out + "/journal";
    }

    void TearDown() override { (void)manager.stop(); }  // false where a test never started it

    void script(const std::string& name, const std::string& body) {
        qvtest::writeFile(triggers + "/" + name + ".sh", body);
    }
    // A script that records each argument in a file of its own, their count and its input.
    void recorder(const std::string& name) {
        std::string dir = shellQuote(out + "/" + name);
        script(name, "mkdir -p " + dir + "\n"
                     "i=0\n"
                     "for a in \"$@\"; do i=$((i+1)); printf '%s' \"$a\" > " + dir + "/arg$i; done\n"
                     "cat > " + dir + "/stdin\n"
                     "echo $# > " + dir + "/argc\n");
    }
    // Appends "start <arg>" and "end <arg>" to the journal; with a go-file argument, waits for
    // that file in between.
    void stepScript() {
        script("step", "echo \"start $1\" >> " + shellQuote(journal) + "\n"
                       "if [ -n \"$2\" ]; then while [ ! -e \"$2\" ]; do sleep 0.01; done; fi\n"
                       "echo \"end $1\" >> " + shellQuote(journal) + "\n");
    }
    void postStep(const std::string& id, const std::string& goFile = "") {
        TriggerRequest* r = vq::makeTriggerRequest("step");
        r->arguments = {id};
        if (!goFile.empty())
            r->arguments.push_back(goFile);
        manager.post(r);
    }
    std::string journalText() { return exists(journal) ? qvtest::readFile(journal) : ""; }

    bool start() { return manager.start(triggers, false, false); }

    qvtest::TempDir temp;
    std::string triggers, out, journal;
    TriggerManager manager;
};

TEST_F(TriggerManagerTest, ArgumentsAndInputArriveUnchanged) {
    recorder("rec");
    ASSERT_TRUE(start());

    const std::vector<std::string> args = {
        "with blank", "  leading and trailing  ", "\"double\" and 'single' quotes",
        "line1\nline2\n", "", "back\\slash\\", "$HOME `id` $(id) ; | & > x", "-n", "*",
        "caf\xc3\xa9 \xe2\x9c\x93", "\t\r\n",
    };
    const std::string input = "{\n  \"inputFiles\": [\"a b\", \"c\\\"d\"],\n  \"resumed\": false\n}";
    TriggerRequest* r = vq::makeTriggerRequest("rec");
    r->arguments = args;
    r->stdinText = input;
    manager.post(r);
    ASSERT_TRUE(manager.stop());

    std::string dir = out + "/rec";
    ASSERT_TRUE(exists(dir + "/argc")) << "the script did not run to its end";
    EXPECT_EQ(std::to_string(args.size()) + "\n", qvtest::readFile(dir + "/argc"));
    for (size_t i = 0; i < args.size(); ++i)
        EXPECT_EQ(args[i], qvtest::readFile(dir + "/arg" + std::to_string(i + 1))) << "argument " << i;
    EXPECT_EQ(input, qvtest::readFile(dir + "/stdin"));
}

TEST_F(TriggerManagerTest, NoArgumentsAndNoInputGiveAnEmptyListAndEndOfInput) {
    recorder("terminate");
    ASSERT_TRUE(start());
    manager.post(vq::makeTriggerRequest("terminate"));
    ASSERT_TRUE(manager.stop());
    // cat ended, so the script saw the end of its input although nothing was written.
    EXPECT_EQ("0\n", qvtest::readFile(out + "/terminate/argc"));
    EXPECT_EQ("", qvtest::readFile(out + "/terminate/stdin"));
}

TEST_F(TriggerManagerTest, LargeInputIsDeliveredAndUnreadInputDoesNotStall) {
    recorder("rec");
    script("deaf", "exit 0\n");
    ASSERT_TRUE(start());

    std::string big(1 << 20, '\0');  // far beyond a pipe's buffer
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = "line of text\n"[i % 13];
    TriggerRequest* deaf = vq::makeTriggerRequest("deaf");
    deaf->stdinText = big;
    manager.post(deaf);
    TriggerRequest* rec = vq::makeTriggerRequest("rec");
    rec->stdinText = big;
    manager.post(rec);
    ASSERT_TRUE(manager.stop());

    EXPECT_TRUE(qvtest::readFile(out + "/rec/stdin") == big);
}

TEST_F(TriggerManagerTest, ScriptOutputGoesToTheServersOwnStreams) {
    script("talk", "echo \"to stdout $1\"\necho 'to stderr' >&2\n");
    std::string stdoutFile = temp.file("stdout"), stderrFile = temp.file("stderr");
    LogCapture log;  // keeps the manager's own line off the redirected stdout
    {
        FdRedirect o(1, stdoutFile), e(2, stderrFile);
        ASSERT_TRUE(start());
        TriggerRequest* r = vq::makeTriggerRequest("talk");
        r->arguments = {"x"};
        manager.post(r);
        ASSERT_TRUE(manager.stop());
    }
    EXPECT_EQ("to stdout x\n", qvtest::readFile(stdoutFile));
    EXPECT_EQ("to stderr\n", qvtest::readFile(stderrFile));
}

// A missing or failing script: the shell reports on the server's standard error, the manager
// says nothing and goes on with the next request.
TEST_F(TriggerManagerTest, MissingAndFailingScriptsAreIgnoredSilently) {
    script("fail", "echo failing >&2\nexit 3\n");
    stepScript();
    std::string stderrFile = temp.file("stderr");
    LogCapture log;
    {
        FdRedirect e(2, stderrFile);
        ASSERT_TRUE(start());
        log.clear();  // the start line
        manager.post(vq::makeTriggerRequest("nosuch"));
        postStep("1");
        manager.post(vq::makeTriggerRequest("fail"));
        postStep("2");
        ASSERT_TRUE(manager.stop());
    }
    EXPECT_EQ("start 1\nend 1\nstart 2\nend 2\n", journalText());
    std::string err = qvtest::readFile(stderrFile);
    EXPECT_NE(std::string::npos, err.find("nosuch.sh")) << err;
    EXPECT_NE(std::string::npos, err.find("failing")) << err;
    for (const auto& [level, text] : log.lines())
        ADD_FAILURE() << "unexpected log line (level " << level << "): " << text;
}

// Names are partly built from client text: any name that could leave the trigger directory, or
// that a C string would cut short, never runs anything.
TEST_F(TriggerManagerTest, NamesWithSlashOrNulNeverRun) {
    // Scripts that each bad name could reach if it were used as given or cut at its NUL.
    std::string parent = temp.path();
    std::string marker = shellQuote(out + "/ran");
    qvtest::writeFile(parent + "/evil.sh", "echo evil >> " + marker + "\n");
    std::filesystem::create_directories(triggers + "/sub");
    script("sub/inner", "echo inner >> " + marker + "\n");
    script("abs", "echo abs >> " + marker + "\n");
    qvtest::writeFile(triggers + "/ok", "echo cut >> " + marker + "\n");
    script("ok", "echo cut >> " + marker + "\n");
    stepScript();

    const std::vector<std::string> bad = {
        "../evil", "sub/inner", "/abs", "./step", std::string("ok\0", 3), std::string("ok\0x", 4),
        std::string("\0", 1), "/", "sub/",
    };
    for (const auto& name : bad)
        EXPECT_FALSE(TriggerManager::isValidTriggerName(name)) << name;
    for (const char* good : {"launch", "on.send.createTransfer", "recv.transferComplete.json", "..",
                             "a b", "back\\slash"})
        EXPECT_TRUE(TriggerManager::isValidTriggerName(good)) << good;

    LogCapture log;
    ASSERT_TRUE(start());
    log.clear();
    for (const auto& name : bad) {
        TriggerRequest* r = vq::makeTriggerRequest(name);
        r->arguments = {"1"};
        manager.post(r);
    }
    postStep("after");
    ASSERT_TRUE(manager.stop());

    EXPECT_FALSE(exists(out + "/ran")) << qvtest::readFile(out + "/ran");
    EXPECT_EQ("start after\nend after\n", journalText()) << "a good name still runs afterwards";
    size_t warnings = 0;
    for (const auto& [level, text] : log.lines()) {
        EXPECT_EQ(w4::LogLevel_Warning, level) << text;
        EXPECT_NE(std::string::npos, text.find("not run")) << text;
        EXPECT_EQ(std::string::npos, text.find('\0'));
        ++warnings;
    }
    EXPECT_EQ(bad.size(), warnings);
}

TEST_F(TriggerManagerTest, TriggersRunOneAtATimeInOrder) {
    stepScript();
    std::string go = out + "/go";
    ASSERT_TRUE(start());
    postStep("1", go);
    for (int i = 2; i <= 6; ++i)
        postStep(std::to_string(i));

    ASSERT_TRUE(eventually([&] { return journalText() == "start 1\n"; })) << journalText();
    // The first script is held: nothing queued behind it may have begun.
    EXPECT_EQ("start 1\n", journalText());
    qvtest::writeFile(go, "");
    ASSERT_TRUE(manager.stop());

    std::string expected;
    for (int i = 1; i <= 6; ++i)
        expected += "start " + std::to_string(i) + "\nend " + std::to_string(i) + "\n";
    EXPECT_EQ(expected, journalText());
}

// Stop lets the thread finish what was queued before it, waits for the running script to end,
// and refuses what is posted afterwards.
TEST_F(TriggerManagerTest, StopRunsWhatWasQueuedAndRefusesTheRest) {
    stepScript();
    std::string go = out + "/go";
    ASSERT_TRUE(start());
    postStep("1", go);
    postStep("2");
    postStep("3");
    ASSERT_TRUE(eventually([&] { return journalText() == "start 1\n"; })) << journalText();

    bool stopped = false;
    std::thread stopper([&] { stopped = manager.stop(); });
    ASSERT_TRUE(eventually([&] { return manager.state() == vq::TriggerState_Stopped; }));
    EXPECT_FALSE(manager.isRunning());
    postStep("4");  // after stop: destroyed unrun
    qvtest::writeFile(go, "");
    stopper.join();
    EXPECT_TRUE(stopped);

    EXPECT_EQ("start 1\nend 1\nstart 2\nend 2\nstart 3\nend 3\n", journalText());
    EXPECT_TRUE(manager.stop()) << "a second stop joins nothing and still succeeds";
    postStep("5");
    manager.post(nullptr);  // ignored
    EXPECT_EQ("start 1\nend 1\nstart 2\nend 2\nstart 3\nend 3\n", journalText());
}

TEST_F(TriggerManagerTest, Lifecycle) {
    LogCapture log;
    EXPECT_EQ(vq::TriggerState_Idle, manager.state());
    EXPECT_FALSE(manager.stop()) << "stop before start";
    EXPECT_FALSE(manager.start("", true, true)) << "empty directory";
    EXPECT_EQ(vq::TriggerState_Idle, manager.state());
    EXPECT_FALSE(manager.started());
    EXPECT_FALSE(manager.isRunning());

    stepScript();
    postStep("before-start");  // not running yet: destroyed unrun

    ASSERT_TRUE(manager.start(triggers, true, false));
    EXPECT_TRUE(manager.started());
    EXPECT_EQ(vq::TriggerState_Running, manager.state());
    EXPECT_TRUE(manager.isRunning());
    EXPECT_TRUE(manager.triggerOnApi());
    EXPECT_FALSE(manager.triggerLog());
    EXPECT_FALSE(manager.start(triggers, false, true)) << "second start";
    EXPECT_TRUE(manager.triggerOnApi()) << "a refused start changes nothing";

    auto lines = log.lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(w4::LogLevel_Info, lines[0].first);
    EXPECT_EQ("Trigger manager running on directory " + triggers + "\n", lines[0].second);

    // The worker carries the name "triggers".
    EXPECT_TRUE(eventually([] {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            if (qvtest::readFile(task.path().string() + "/comm") == "triggers\n")
                return true;
        }
        return false;
    }));

    ASSERT_TRUE(manager.stop());
    EXPECT_EQ(vq::TriggerState_Stopped, manager.state());
    EXPECT_FALSE(manager.isRunning());
    EXPECT_FALSE(manager.start(triggers, false, false)) << "no restart after stop";
    EXPECT_EQ("", journalText());
}

TEST_F(TriggerManagerTest, DestroyingARunningManagerStopsIt) {
    stepScript();
    {
        TriggerManager local;
        ASSERT_TRUE(local.start(triggers, false, false));
        TriggerRequest* r = vq::makeTriggerRequest("step");
        r->arguments = {"1"};
        local.post(r);
    }
    // The request queued before the implied stop ran to its end.
    EXPECT_EQ("start 1\nend 1\n", journalText());
}

TEST(TriggerRequestTest, BuildersAndSingleton) {
    std::unique_ptr<TriggerRequest> r(vq::makeTriggerRequest("send.destinationCreated"));
    EXPECT_EQ("send.destinationCreated", r->name);
    EXPECT_TRUE(r->arguments.empty());
    EXPECT_TRUE(r->stdinText.empty());
    TriggerRequest::addArguments(r.get(), "dest", "127.0.0.1:1", std::string("127.0.0.1:2"));
    TriggerRequest::addArguments(r.get(), "", "b", "c");
    EXPECT_EQ((std::vector<std::string>{"dest", "127.0.0.1:1", "127.0.0.1:2", "", "b", "c"}),
              r->arguments);

    ASSERT_EQ(nullptr, TriggerManager::sManager);
    TriggerManager::sManager = new TriggerManager();
    EXPECT_EQ(TriggerManager::sManager, &TriggerManager::instance());
    delete TriggerManager::sManager;
    TriggerManager::sManager = nullptr;
}

} // namespace

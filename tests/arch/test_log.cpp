/*
 * Checks how a log call becomes a line and where that line goes. The first fixture swaps the
 * global configuration for a sink that collects lines in memory, which shows the composed text
 * before a time stamp is added. The second sends lines through the console sink and a running log
 * writer into a temporary file, so its tests must shut the writer down before they read the
 * result. The thread context is tested on its own, and the fatal path runs in a child process
 * because it aborts. Both fixtures save the global configuration and put it back, as it outlives a
 * test.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "arch/log.h"
#include "arch/logwriter.h"
#include "support/testsupport.h"

namespace {

// True when `text` at `at` holds a console time stamp and separator: "mm-dd-yy HH:MM:SS - ".
bool stampAt(const std::string& text, size_t at)
{
    // A 0 stands for any digit and other characters for themselves. sizeof counts the closing NUL,
    // so the stamp is sizeof shape - 1 = 20 characters long, the 20 that other code here skips.
    static const char shape[] = "00-00-00 00:00:00 - ";
    if (at + sizeof shape - 1 > text.size())
        return false;
    for (size_t i = 0; i + 1 < sizeof shape; ++i) {
        char c = text[at + i];
        // The cast is needed because isdigit is undefined for negative values, which a plain char
        // can hold.
        if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i])
            return false;
    }
    return true;
}

// One call of the sink. The text is copied into a string, so it stays valid after the call
// returns.
struct Captured {
    u32 level;
    std::string text;
};

// The context is the vector that SetUp registers. Nothing is locked here, so tests using this sink
// must log from one thread.
void captureSink(void* context, u32 level, const char* text)
{
    static_cast<std::vector<Captured>*>(context)->push_back({level, text});
}

// Routes every line to a vector and restores the configuration afterwards.
class LogMessageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mSaved = w4::sLogConfig;
        w4::LogConfig config;
        config.sink = captureSink;
        config.sinkContext = &mLines;
        // With no log file, a line reaches the collecting sink and, if the call passes one, the
        // extra stream.
        config.logFile = nullptr;
        w4::setLogConfig(config);
    }
    // The sink context points into this fixture, so the old configuration must be back before
    // mLines is destroyed.
    void TearDown() override { w4::setLogConfig(mSaved); }

    // Expects exactly one line since the last clear, so tests clear mLines between calls. On a
    // wrong count it records a failure and still returns a string, without reading from an empty
    // vector.
    std::string only()
    {
        EXPECT_EQ(1u, mLines.size());
        return mLines.empty() ? std::string() : mLines.back().text;
    }

    std::vector<Captured> mLines;
    w4::LogConfig mSaved;
};

TEST_F(LogMessageTest, ComposesEachLevel)
{
    struct Case {
        u32 level;
        const char* assertExpr;
        const char* message;
        const char* expected;
    };
    // The table pins these rules: a line end is added only if the message lacks one; a DebugError
    // is prefixed with file and line; an assertion expression gives the ASSERTION FAILED form at
    // Info as well. Levels 3 and 128 produce an empty text without even a line end, but the sink
    // is still called with the level as given.
    const Case cases[] = {
        {w4::LogLevel_Audit, nullptr, "audit %d", "audit 7\n"},
        {w4::LogLevel_Info, nullptr, "info %d", "info 7\n"},
        {w4::LogLevel_Warning, nullptr, "warn %d", "warn 7\n"},
        {w4::LogLevel_Error, nullptr, "error %d\n", "error 7\n"},
        {w4::LogLevel_DebugInfo, nullptr, "dinfo %d", "dinfo 7\n"},
        {w4::LogLevel_DebugError, nullptr, "derror %d", "(file.cpp, line 12): derror 7\n"},
        {w4::LogLevel_Info, "a == b", "why %d", "ASSERTION FAILED (file.cpp, line 12): a == b. why 7\n"},
        {w4::LogLevel_DebugError, "p != nullptr", "%d\n", "ASSERTION FAILED (file.cpp, line 12): p != nullptr. 7\n"},
        {3, nullptr, "mixed %d", ""},
        {128, nullptr, "unknown %d", ""},
    };
    for (const Case& c : cases) {
        mLines.clear();
        EXPECT_FALSE(w4::logMessage(c.level, "src/dir/file.cpp", 12, nullptr, c.assertExpr,
                                    c.message, 7));
        ASSERT_EQ(1u, mLines.size()) << c.message;
        EXPECT_EQ(c.expected, mLines[0].text) << c.message;
        EXPECT_EQ(c.level, mLines[0].level);
    }
}

// A null format counts as an empty message. The prefix and the line end are still written, so a
// check without a message leaves a complete line.
TEST_F(LogMessageTest, NullFormatAndEmptyMessage)
{
    w4::logMessage(w4::LogLevel_Info, "f.cpp", 1, nullptr, nullptr, nullptr);
    EXPECT_EQ("\n", only());
    mLines.clear();
    w4::logMessage(w4::LogLevel_Info, "f.cpp", 1, nullptr, nullptr, "%s", "");
    EXPECT_EQ("\n", only());
    mLines.clear();
    w4::logMessage(w4::LogLevel_DebugError, "f.cpp", 3, nullptr, nullptr, nullptr);
    EXPECT_EQ("(f.cpp, line 3): \n", only());
    mLines.clear();
    w4::logMessage(w4::LogLevel_DebugError, "f.cpp", 4, nullptr, "ok()", nullptr);
    EXPECT_EQ("ASSERTION FAILED (f.cpp, line 4): ok(). \n", only());
    mLines.clear();
    // logString takes the text as it is. As a format, the "% s" in it would be read as a
    // conversion with no argument behind it.
    w4::logString(w4::LogLevel_Info, "f.cpp", 5, nullptr, nullptr, "100% sure");
    EXPECT_EQ("100% sure\n", only());
}

TEST_F(LogMessageTest, FileNameIsTheLastSlashComponent)
{
    // Only the forward slash separates: a backslash path is printed whole, and a path ending in a
    // slash leaves an empty name.
    const std::pair<const char*, const char*> cases[] = {
        {"/abs/path/to/x.cpp", "x.cpp"},
        {"rel/y.cpp", "y.cpp"},
        {"plain.cpp", "plain.cpp"},
        {"win\\style\\z.cpp", "win\\style\\z.cpp"},
        {"dir/", ""},
    };
    for (const auto& [file, printed] : cases) {
        mLines.clear();
        w4::logMessage(w4::LogLevel_DebugError, file, 9, nullptr, nullptr, "m");
        EXPECT_EQ(std::string("(") + printed + ", line 9): m\n", only()) << file;
    }
}

TEST_F(LogMessageTest, CutsMessageAndLineAtTheirBuffers)
{
    std::string huge(9000, 'x');
    w4::logMessage(w4::LogLevel_Info, "f.cpp", 1, nullptr, nullptr, "%s", huge.c_str());
    // The message is cut to 8191 characters before the line end is added, so the cut line is still
    // terminated and 8192 long.
    EXPECT_EQ(std::string(8191, 'x') + "\n", only());

    // A message that fills its buffer exactly and ends in a line end keeps it.
    mLines.clear();
    // 8190 characters and the line end make exactly 8191, so nothing is cut and no second line end
    // is added.
    std::string exact(8190, 'y');
    exact += '\n';
    w4::logMessage(w4::LogLevel_Info, "f.cpp", 1, nullptr, nullptr, "%s", exact.c_str());
    EXPECT_EQ(exact, only());

    mLines.clear();
    std::string expr(5000, 'e');
    w4::logMessage(w4::LogLevel_DebugError, "f.cpp", 1, nullptr, expr.c_str(), "%s", huge.c_str());
    std::string line = only();
    // The composed line has its own limit. Prefix, expression and separator take 34 + 5000 + 2
    // characters, and with 8191 of message that makes 13227, which is cut to 10239. The cut falls
    // in the message, so the expression survives whole.
    EXPECT_EQ(10239u, line.size());
    EXPECT_EQ(0u, line.find("ASSERTION FAILED (f.cpp, line 1): " + expr + ". xxx"));
}

TEST_F(LogMessageTest, DeliversToSinkLogFileAndExtra)
{
    FILE* logFile = std::tmpfile();
    FILE* extra = std::tmpfile();
    ASSERT_TRUE(logFile && extra);
    w4::sLogConfig.logFile = logFile;
    w4::logMessage(w4::LogLevel_Warning, "f.cpp", 1, extra, nullptr, "to all %s", "three");
    // Detached before the checks, so the global configuration does not refer to a stream that is
    // closed below.
    w4::sLogConfig.logFile = nullptr;
    EXPECT_EQ("to all three\n", only());
    for (FILE* f : {logFile, extra}) {
        // A stream that was just written must be repositioned before it is read; rewind also
        // flushes what is buffered.
        std::rewind(f);
        char buf[64] = {};
        ASSERT_NE(nullptr, std::fgets(buf, sizeof buf, f));
        EXPECT_STREQ("to all three\n", buf);
        std::fclose(f);
    }
}

TEST_F(LogMessageTest, VerbosityMasksAndGatedCallSites)
{
    // Each step up adds one bit to the mask: 8, 8+4=12, 12+2=14, 14+1=15, 15+32=47, 47+16=63.
    // Larger values such as 99 give the same mask as 6.
    const std::pair<u32, u32> table[] = {{0, 0},   {1, 8},   {2, 12},  {3, 14},
                                         {4, 15},  {5, 47},  {6, 63},  {99, 63}};
    for (const auto& [verbosity, mask] : table) {
        w4::setLogVerbosity(verbosity);
        EXPECT_EQ(mask, w4::sLogConfig.levelMask) << verbosity;
    }
    EXPECT_NE(nullptr, w4::sLogConfig.sink);  // other fields stay

    w4::setLogVerbosity(2);
    // With several levels in the argument, one enabled level is enough: at verbosity 2 Warning is
    // on and Info is off.
    EXPECT_TRUE(w4::isLogLevelEnabled(w4::LogLevel_Warning | w4::LogLevel_Info));
    EXPECT_FALSE(w4::isLogLevelEnabled(w4::LogLevel_Info | w4::LogLevel_Audit));

    // The counter shows that a gated macro does not evaluate its arguments. Only the warning runs
    // count(), so it prints 1, not 2.
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    QV_LOG_INFO("%d", count());
    QV_LOG_WARNING("%d", count());
    EXPECT_EQ(1, evaluated);
    ASSERT_EQ(1u, mLines.size());
    EXPECT_EQ("1\n", mLines[0].text);

    // Checks are never gated, even with every level off.
    mLines.clear();
    w4::setLogVerbosity(0);
    // evaluated is 1 here, so the first two checks fail and the third holds, which gives two
    // lines.
    QV_CHECK(evaluated == 0);
    QV_CHECK_MSG(evaluated == 5, "evaluated %d", evaluated);
    QV_CHECK(evaluated == 1);
    ASSERT_EQ(2u, mLines.size());
    EXPECT_NE(std::string::npos, mLines[0].text.find("ASSERTION FAILED (test_log.cpp, line "));
    EXPECT_NE(std::string::npos, mLines[0].text.find("): evaluated == 0. \n"));
    EXPECT_NE(std::string::npos, mLines[1].text.find("): evaluated == 5. evaluated 1\n"));
    EXPECT_EQ(u32(w4::LogLevel_DebugError), mLines[1].level);
}

// A guard restores the context it found, so guards must end in reverse order of creation. The
// constructor replaces the whole context, while append and appendf extend the current one.
TEST(LogContext, ScopedGuardsNestAndCut)
{
    EXPECT_STREQ("", w4::threadLogContext());
    {
        w4::ScopedLogContext outer(std::string("[api 1]"));
        EXPECT_STREQ("[api 1]", w4::threadLogContext());
        {
            auto inner = w4::ScopedLogContext::appendf(" [handshake with %s]", "peer");
            EXPECT_STREQ("[api 1] [handshake with peer]", w4::threadLogContext());
            {
                w4::ScopedLogContext replaced("[req %d]", 5);
                EXPECT_STREQ("[req 5]", w4::threadLogContext());
                auto more = w4::ScopedLogContext::append(std::string(" x"));
                EXPECT_STREQ("[req 5] x", w4::threadLogContext());
            }
            EXPECT_STREQ("[api 1] [handshake with peer]", w4::threadLogContext());
        }
        EXPECT_STREQ("[api 1]", w4::threadLogContext());
    }
    EXPECT_STREQ("", w4::threadLogContext());

    std::string long300(300, 'c');
    // The context holds at most 255 characters, and the returned value already shows the cut.
    EXPECT_EQ(std::string(255, 'c'), w4::setThreadLogContext(long300));
    // A direct set has no guard to undo it. Left in place, the 255 characters would be restored at
    // the end of the next block and fail the check for an empty context.
    w4::setThreadLogContext("");
    {
        std::string long2000(2000, 'p');
        w4::ScopedLogContext printf("%s", long2000.c_str());
        EXPECT_EQ(255u, std::strlen(w4::threadLogContext()));
        // Appending to a full context adds nothing and leaves the length at 255.
        auto appended = w4::ScopedLogContext::appendf("%s", long2000.c_str());
        EXPECT_EQ(255u, std::strlen(w4::threadLogContext()));
    }
    EXPECT_STREQ("", w4::threadLogContext());

    // The context is per thread.
    w4::ScopedLogContext mine(std::string("[main]"));
    // The start value differs from the empty string, so the last check also proves that the thread
    // ran and wrote its result.
    std::string seen = "unset";
    std::thread([&] { seen = w4::threadLogContext(); }).join();
    EXPECT_EQ("", seen);
}

// The console sink through a real log writer on a real log file.
class ConsoleSinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mSaved = w4::sLogConfig;
        mPath = mDir.file("log.txt");
        // A line without a writer is dropped but clears this thread's collapsing state.
        w4::consoleLogSink(nullptr, w4::LogLevel_Info, "fresh start\n");
        FILE* file = std::fopen(mPath.c_str(), "w");
        ASSERT_NE(nullptr, file);
        w4::LogWriter::start(file);
        w4::LogConfig config;
        config.sink = w4::consoleLogSink;
        config.logFile = nullptr;
        // The same mask as verbosity 6, so the macros used below are not gated.
        config.levelMask = 63;
        w4::setLogConfig(config);
    }
    void TearDown() override
    {
        // Most tests have already shut the writer down through finish(), so a second shutdown must
        // do no harm.
        w4::LogWriter::shutdown();
        w4::setLogConfig(mSaved);
        w4::setThreadLogContext("");
    }
    // Shutdown writes out the queue first; reading the file earlier could miss lines that are
    // still queued.
    std::string finish()
    {
        w4::LogWriter::shutdown();
        return qvtest::readFile(mPath);
    }
    // Lines with their time-stamp prefix replaced by "<T> ".
    static std::string normalized(const std::string& text)
    {
        std::string out;
        for (size_t i = 0; i < text.size();) {
            // A stamp is looked for at every position, not only at line starts, since a line can
            // follow a run of dots directly.
            if (stampAt(text, i)) {
                out += "<T> ";
                i += 20;
            } else {
                out += text[i++];
            }
        }
        return out;
    }

    qvtest::TempDir mDir;
    std::string mPath;
    w4::LogConfig mSaved;
};

TEST_F(ConsoleSinkTest, RepeatedErrorsCollapseIntoDots)
{
    QV_LOG_ERROR("disk %s failed", "d1");
    QV_LOG_ERROR("disk %s failed", "d1");
    QV_LOG_ERROR("disk %s failed", "d1");
    QV_LOG_INFO("recovered");
    // The first error is printed whole and each repeat adds one dot without a line end. The INFO
    // line then continues on the row of dots.
    EXPECT_EQ("<T> ERROR: disk d1 failed\n..<T> INFO: recovered\n", normalized(finish()));
}

TEST_F(ConsoleSinkTest, DifferentErrorEndsTheRunOfDots)
{
    QV_LOG_ERROR("same");
    QV_LOG_ERROR("same");
    QV_LOG_ERROR("other");
    // An ERROR equal to the previous INFO line collapses too.
    QV_LOG_INFO("told");
    QV_LOG_ERROR("told");
    // A different ERROR first ends the row of dots, unlike the INFO line in the test above.
    EXPECT_EQ("<T> ERROR: same\n.\n<T> ERROR: other\n<T> INFO: told\n.", normalized(finish()));
}

TEST_F(ConsoleSinkTest, LongErrorsAndOtherLevelsNeverCollapse)
{
    // At 300 characters the error is printed whole both times; the short repeated warnings show
    // that the level matters as well.
    std::string longText(300, 'L');
    QV_LOG_ERROR("%s", longText.c_str());
    QV_LOG_ERROR("%s", longText.c_str());
    QV_LOG_WARNING("w");
    QV_LOG_WARNING("w");
    std::string expected = "<T> ERROR: " + longText + "\n<T> ERROR: " + longText +
                           "\n<T> WARNING: w\n<T> WARNING: w\n";
    EXPECT_EQ(expected, normalized(finish()));
}

TEST_F(ConsoleSinkTest, CollapsingIsPerThreadAndPrefixCarriesContext)
{
    QV_LOG_ERROR("shared");
    // Joined before the next call, so the order of lines in the file is fixed. The worker prints
    // the same error in full because the last error is remembered per thread.
    std::thread([] {
        w4::ScopedLogContext context(std::string("[worker]"));
        QV_LOG_ERROR("shared");
    }).join();
    // Level 3 has no name and an empty text, so only the stamp and ": " appear, with no line end.
    // The debug line therefore follows on the same row.
    w4::logMessage(3, "f.cpp", 1, nullptr, nullptr, "x");
    w4::logMessage(w4::LogLevel_DebugInfo, "f.cpp", 1, nullptr, nullptr, "dbg");
    EXPECT_EQ("<T> ERROR: shared\n<T> ERROR: [worker] shared\n<T> : <T> INFO (DEBUG): dbg\n",
              normalized(finish()));
}

TEST_F(ConsoleSinkTest, TimeStampIsLocalTime)
{
    auto stampOf = [](std::time_t t) {
        std::tm local {};
        localtime_r(&t, &local);
        char text[64];
        std::strftime(text, sizeof text, "%m-%d-%y %H:%M:%S", &local);
        return std::string(text);
    };
    // Stamps taken before and after the call bracket the logged one, so the test holds when the
    // second changes in between.
    std::string before = stampOf(std::time(nullptr));
    QV_LOG_INFO("t");
    std::string after = stampOf(std::time(nullptr));
    std::string text = finish();
    ASSERT_TRUE(stampAt(text, 0) && text.substr(20) == "INFO: t\n") << text;
    // The 17 characters of date and time, without the " - " that ends the prefix.
    std::string stamp = text.substr(0, 17);
    EXPECT_TRUE(stamp >= before && stamp <= after) << stamp << " not in " << before << ".." << after;
}

TEST(ConsoleSink, DropsLinesWithoutAWriter)
{
    // Makes sure no writer is left over from elsewhere, as the test depends on its absence.
    w4::LogWriter::shutdown();
    ASSERT_FALSE(w4::LogWriter::isInstalled());
    w4::consoleLogSink(nullptr, w4::LogLevel_Info, "nowhere\n");
    EXPECT_FALSE(w4::LogWriter::queue("nothing"));
}

// The abort path runs in a child: see the crash-log tests for the report it leaves.
TEST(LogFatal, AbortsAfterTheAbortLineAndReturnsTrueUnderADebugger)
{
    qvtest::TempDir dir;
    std::string log = dir.file("log.txt");
    auto run = qvtest::runProgram({qvtest::toolPath("crashtool"), "fatal", "--log", log});
    // A child ended by a signal is reported as 128 plus the signal number, as shells do.
    EXPECT_EQ(128 + SIGABRT, run.exitCode) << run.out;
    std::string text = qvtest::readFile(log);
    size_t fatal = text.find(" - FATAL: ASSERTION FAILED (crashtool.cpp, line ");
    ASSERT_NE(std::string::npos, fatal) << text;
    const std::string check = "): argc < 0. fatal check 42\n";
    size_t expr = text.find(check, fatal);
    ASSERT_NE(std::string::npos, expr) << text;
    // The very next line is the abort line.
    size_t next = expr + check.size();
    const std::string abortLine = "FATAL: Debug: Aborting due to error\n";
    EXPECT_TRUE(stampAt(text, next) && text.compare(next + 20, abortLine.size(), abortLine) == 0)
        << text;

    // The same child tool runs its fatal check as a traced process: the call then returns true and
    // no abort line is written. Exit code 77 means that tracing was refused, and only this second
    // half is skipped, since the checks above have already run.
    auto traced = qvtest::runProgram({qvtest::toolPath("crashtool"), "traced-fatal"});
    if (traced.exitCode == 77)
        GTEST_SKIP() << "ptrace is not permitted here";
    EXPECT_EQ(0, traced.exitCode) << traced.out;
    EXPECT_NE(std::string::npos, traced.out.find("(crashtool.cpp, line "));
    EXPECT_NE(std::string::npos, traced.out.find("returned true\n")) << traced.out;
    EXPECT_EQ(std::string::npos, traced.out.find("Aborting")) << traced.out;
}

} // namespace

/*
 * Checks how crashes are described and reported and how console signals are delivered. The first
 * tests call the describing functions in this process with hand-made records and signal contexts.
 * A real crash ends its process, so the next group runs the crashtool program in a mode that fails
 * in one chosen way, then checks the exit code and the report, which goes to the log file, to a
 * file under the user's profile or to standard error. The last group mostly keeps a Child running
 * and waits for its "ready" line before it sends a signal, because an earlier one could arrive
 * before the child is set up.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "arch/crashlog.h"
#include "support/testsupport.h"

// POSIX leaves this declaration to the program; Child passes it on so that crashtool gets the
// test's environment.
extern char** environ;

namespace {

std::string crashtool() { return qvtest::toolPath("crashtool"); }

// ---- descriptions ----

TEST(DescribeException, TableOfCodes)
{
    // count says how many of p0 to p2 are valid. For the two violations p0 is the kind of access,
    // p1 the address and, for the page violation, p2 the code.
    struct Case {
        u32 code;
        u32 count;
        u64 p0, p1, p2;
        const char* description;
    };
    // Kind 0 reads, 1 writes, 8 executes and another value gives "accessing". An access violation
    // needs two parameters for its detail and a page violation three; with fewer the detail is
    // dropped even though the values are set. Codes outside the table come out as "Unknown".
    const Case cases[] = {
        {0, 0, 0, 0, 0, "Abort"},
        {0x80000002, 0, 0, 0, 0, "Data Misalignment"},
        {0x80000003, 0, 0, 0, 0, "Breakpoint"},
        {0xC0000005, 2, 1, 0x10, 0, "Access Violation: writing 10"},
        {0xC0000005, 2, 0, 0xdeadBEEF, 0, "Access Violation: reading deadbeef"},
        {0xC0000005, 2, 8, 0, 0, "Access Violation: executing 0"},
        {0xC0000005, 2, 3, 0x20, 0, "Access Violation: accessing 20"},
        {0xC0000005, 1, 1, 0x10, 0, "Access Violation"},
        {0xC0000006, 3, 0, 0x7f00ab, 2, "Page Violation: reading 7f00ab code: 2"},
        {0xC0000006, 2, 0, 0x7f00ab, 0, "Page Violation"},
        {0xC000001D, 0, 0, 0, 0, "Illegal Instruction"},
        {0xC000008C, 0, 0, 0, 0, "Array Bounds Exceeded"},
        {0xC0000096, 0, 0, 0, 0, "Privileged Instruction"},
        {0xC00000FD, 0, 0, 0, 0, "Stack Overflow"},
        {8, 0, 0, 0, 0, "Unknown"},
        {0xE06D7363, 0, 0, 0, 0, "Unknown"},
    };
    for (const Case& c : cases) {
        w4::ExceptionRecord record;
        record.code = c.code;
        record.address = 0x1234abcdULL;
        record.parameterCount = c.count;
        record.parameters[0] = c.p0;
        record.parameters[1] = c.p1;
        record.parameters[2] = c.p2;
        // The code is printed as lower-case hex without padding, the address as 16 upper-case
        // digits.
        char code[16];
        std::snprintf(code, sizeof code, "%x", c.code);
        EXPECT_EQ(std::string("Code: ") + code + " at [000000001234ABCD]: " + c.description,
                  w4::describeException(record));
    }
    // The buffer form cuts and terminates.
    w4::ExceptionRecord abortRecord;
    char small[12];
    // Twelve bytes hold 11 characters and the terminator. The result is the number of characters
    // kept, not the length of the full text.
    EXPECT_EQ(11u, w4::describeException(abortRecord, small, sizeof small));
    EXPECT_STREQ("Code: 0 at ", small);
}

// Signals mapped as the handler sees them, with a hand-made context.
TEST(DescribeException, SignalsMapToTheTable)
{
    struct Case {
        int signo;
        int code;
        u64 address;
        // On x86-64 bit 0x2 marks a write and 0x10 an instruction fetch, and neither means a read:
        // 0x6 gives "writing", 0x5 "reading" and 0x14 "executing".
        u64 err;  // page-fault error code
        u64 sp;
        const char* description;
    };
    // Shared by all cases. A fault at sp - 8, where the next push would write, must come out as a
    // stack overflow, while 0x10 and 0x5000, far below, stay access violations.
    const u64 sp = 0x7ffc00100000ULL;
    // SI_USER marks a signal sent by a process and not raised by a fault. There is no fault
    // address then, so that case expects no detail.
    const Case cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0x10, 0x6, sp, "c0000005 at [0000000000401000]: Access Violation: writing 10"},
        {SIGSEGV, SEGV_ACCERR, 0x5000, 0x5, sp, "c0000005 at [0000000000401000]: Access Violation: reading 5000"},
        {SIGSEGV, SEGV_MAPERR, 0, 0x14, sp, "c0000005 at [0000000000401000]: Access Violation: executing 0"},
        {SIGSEGV, SEGV_ACCERR, sp - 8, 0x6, sp, "c00000fd at [0000000000401000]: Stack Overflow"},
        {SIGSEGV, SI_USER, 0, 0, sp, "c0000005 at [0000000000401000]: Access Violation"},
        {SIGBUS, BUS_ADRERR, 0x7f0000001010ULL, 0x4, sp, "c0000006 at [0000000000401000]: Page Violation: reading 7f0000001010 code: 2"},
        {SIGBUS, BUS_ADRALN, 0x11, 0, sp, "80000002 at [0000000000401000]: Data Misalignment"},
        {SIGILL, ILL_ILLOPN, 0x401000, 0, sp, "c000001d at [0000000000401000]: Illegal Instruction"},
        {SIGILL, ILL_PRVOPC, 0x401000, 0, sp, "c0000096 at [0000000000401000]: Privileged Instruction"},
        {SIGABRT, SI_TKILL, 0, 0, sp, "0 at [0000000000401000]: Abort"},
        {SIGFPE, FPE_INTDIV, 0x401000, 0, sp, "8 at [0000000000401000]: Unknown"},
    };
    for (const Case& c : cases) {
        siginfo_t info {};
        info.si_signo = c.signo;
        info.si_code = c.code;
        info.si_addr = reinterpret_cast<void*>(c.address);
        ucontext_t uc {};
        // The address in brackets is that of the instruction, taken from RIP; si_addr, the memory
        // touched, shows up only in the detail.
        uc.uc_mcontext.gregs[REG_RIP] = 0x401000;
        uc.uc_mcontext.gregs[REG_ERR] = static_cast<greg_t>(c.err);
        uc.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(c.sp);
        w4::ExceptionRecord record = w4::exceptionFromSignal(c.signo, &info, &uc);
        EXPECT_EQ(std::string("Code: ") + c.description, w4::describeException(record))
            << "signal " << c.signo << " code " << c.code;
    }
}

TEST(CrashLog, CommandLineQuotesArgumentsWithWhiteSpace)
{
    // Quotes go only around arguments with white space. Each argument is followed by one space, so
    // the empty one shows as two spaces in a row and the whole text ends in a space.
    const char* argv[] = {"/usr/bin/quorvelle", "server", "--log", "/srv/My Files/log.txt",
                          "tab\there", "", "new\nline"};
    w4::crashLog_setCommandLine(7, argv);
    EXPECT_EQ("/usr/bin/quorvelle server --log \"/srv/My Files/log.txt\" \"tab\there\"  "
              "\"new\nline\" ",
              w4::crashLog_commandLine());
}

TEST(CrashLog, StackTraceStartsWithTheAddress)
{
    std::string stack = w4::captureStackTrace(0x1234, nullptr);
    EXPECT_EQ(0u, stack.find("0x0000000000001234\n")) << stack;
    // Then at least this test's frames, one per line.
    EXPECT_GE(std::count(stack.begin(), stack.end(), '\n'), 3) << stack;
    // On a frame line more text follows the address after a space, whereas the first line ends
    // right behind its address.
    EXPECT_TRUE(std::regex_search(stack, std::regex("\n0x[0-9a-f]{16} ")));
}

TEST(SystemInfo, DescribesThisMachine)
{
    std::string info;
    EXPECT_TRUE(w4::getSystemInfo(&info));
    // The text is optional: with null only the result is wanted.
    EXPECT_TRUE(w4::getSystemInfo(nullptr));
    std::string expected = "OS: Linux\nLogical Processors: " +
                           std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) +
                           "\nPage Size: " + std::to_string(::sysconf(_SC_PAGESIZE)) + "\n";
    ASSERT_EQ(0u, info.find(expected)) << info;
    // MemTotal does not change from one read to the next as the free memory does, so the two
    // values can be compared exactly.
    std::string meminfo = qvtest::readFile("/proc/meminfo");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(meminfo, m, std::regex(R"(MemTotal:\s+(\d+) kB)")));
    EXPECT_EQ(expected + "Total Memory (kB): " + m[1].str() + "\n", info);
}

// ---- crash reports written by a child ----

struct Report {
    qvtest::RunResult run;
    std::string log;
};

// The mode comes first and --log right after it; expectWholeReport() relies on this order when it
// searches the command line.
Report crashWithLog(const std::string& mode, const qvtest::TempDir& dir,
                    std::vector<std::string> extra = {})
{
    std::vector<std::string> argv = {crashtool(), mode, "--log", dir.file("server.log")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Report report;
    report.run = qvtest::runProgram(argv, "", 60);
    report.log = qvtest::readFile(dir.file("server.log"));
    return report;
}

// The item of a report line ("Signal caught: ..."), empty when missing.
std::string item(const std::string& log, const std::string& label)
{
    // The line break in front pins the label to the start of a line, so a label in the middle of
    // other text is not taken.
    size_t at = log.find("\n" + label);
    if (at == std::string::npos)
        return "";
    // Skips the line break and the label: for "\nUser: bob\n" that is 7 characters, which leaves
    // "bob". If no line break follows, the item runs to the end of the text.
    at += label.size() + 1;
    return log.substr(at, log.find('\n', at) - at);
}

void expectWholeReport(const std::string& log, const std::string& mode)
{
    size_t title = log.find("Exception Log\n\nApplication: quorvelle\nVersion: 2.9.3\n");
    ASSERT_NE(std::string::npos, title) << log;
    // The drained log lines come before the report.
    size_t running = log.find("INFO: crashtool " + mode + " running\n");
    // A missing line gives npos, the largest value, so this fails as well when the line is not
    // there at all.
    EXPECT_LT(running, title) << log;
    EXPECT_NE(std::string::npos, log.find("\nArch: Linux_x64\nCommand Line: "));
    EXPECT_NE(std::string::npos, item(log, "Command Line: ").find(" " + mode + " --log "));
    // The space before the blank line is the one that follows the last argument of the command
    // line.
    EXPECT_NE(std::string::npos, log.find(" \n\nUser: "));
    // The child runs under the same account as the test, so the test's own effective user is the
    // expected one.
    struct passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(nullptr, pw);
    EXPECT_EQ(pw->pw_name, item(log, "User: "));
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(0u, item(log, "Host: ").find(host)) << item(log, "Host: ");
    EXPECT_TRUE(std::regex_match(item(log, "Date & time: "),
                                 std::regex(R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d)")));
    // The address can differ from run to run, so only its form is checked.
    EXPECT_TRUE(std::regex_match(item(log, "Address of crashLog_initialize: "),
                                 std::regex("[0-9A-F]{16}")));
    size_t stack = log.find("\n\nStack trace:\n0x");
    ASSERT_NE(std::string::npos, stack) << log;
    // 15 is the length of the heading with its three line breaks, so frames starts at the "0x" of
    // the first address.
    std::string frames = log.substr(stack + 15);
    EXPECT_GE(std::count(frames.begin(), frames.end(), '\n'), 3) << frames;
    // At least one frame has to be traced to the program itself and not only to libraries.
    EXPECT_NE(std::string::npos, frames.find("crashtool(")) << frames;
}

TEST(CrashReport, FailedFatalCheckReportsAbortWithTheLastError)
{
    qvtest::TempDir dir;
    Report r = crashWithLog("fatal", dir);
    // 128 plus the signal number is the shell's way to report death by a signal; for SIGABRT it is
    // 134.
    EXPECT_EQ(128 + SIGABRT, r.run.exitCode) << r.run.out;
    expectWholeReport(r.log, "fatal");
    EXPECT_TRUE(std::regex_match(item(r.log, "Signal caught: "),
                                 std::regex(R"(Code: 0 at \[[0-9A-F]{16}\]: Abort)")))
        << r.log;
    // The source file appears without its directory, and the line number is left open so that
    // edits to crashtool do not break the test.
    EXPECT_TRUE(std::regex_match(
        item(r.log, "Last error: "),
        std::regex(R"(ASSERTION FAILED \(crashtool\.cpp, line \d+\): argc < 0\. fatal check 42)")))
        << r.log;
    // The abort line precedes the report; nothing goes to a file of its own.
    EXPECT_LT(r.log.find("FATAL: Debug: Aborting due to error\n"), r.log.find("Exception Log"));
    EXPECT_EQ(std::string::npos, r.run.out.find("Crash logged to"));
}

TEST(CrashReport, FaultsAreDescribed)
{
    struct Case {
        const char* mode;
        int signo;
        const char* description;  // regex of the "Signal caught: " item
    };
    // In null-exec the jump to address 0 itself faults, so the instruction address and the fault
    // address are both 0. The other modes fail at an instruction whose address is not known
    // beforehand, so only its form is checked.
    const Case cases[] = {
        {"null-write", SIGSEGV, R"(Code: c0000005 at \[[0-9A-F]{16}\]: Access Violation: writing 10)"},
        {"null-read", SIGSEGV, R"(Code: c0000005 at \[[0-9A-F]{16}\]: Access Violation: reading 18)"},
        {"null-exec", SIGSEGV, R"(Code: c0000005 at \[0{16}\]: Access Violation: executing 0)"},
        {"stack-overflow", SIGSEGV, R"(Code: c00000fd at \[[0-9A-F]{16}\]: Stack Overflow)"},
        {"illegal", SIGILL, R"(Code: c000001d at \[[0-9A-F]{16}\]: Illegal Instruction)"},
        {"fpe", SIGFPE, R"(Code: 8 at \[[0-9A-F]{16}\]: Unknown)"},
        // Inside a log-writer call: the drain is skipped, the report still written.
        {"queue-crash", SIGSEGV, R"(Code: c0000005 at \[[0-9A-F]{16}\]: Access Violation: writing 20)"},
        {"bus", SIGBUS, R"(Code: c0000006 at \[[0-9A-F]{16}\]: Page Violation: reading [0-9a-f]+ code: 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // A new directory for each mode, so that every log holds one report and item() cannot find
        // a line of an earlier one.
        qvtest::TempDir dir;
        Report r = crashWithLog(c.mode, dir, {"--scratch", dir.file("scratch")});
        EXPECT_EQ(128 + c.signo, r.run.exitCode) << r.run.out;
        expectWholeReport(r.log, c.mode);
        EXPECT_TRUE(std::regex_match(item(r.log, "Signal caught: "), std::regex(c.description)))
            << item(r.log, "Signal caught: ");
        // No check failed before these faults, so there is no last error to show. item() gives the
        // same empty text whether the line is empty or missing.
        EXPECT_EQ("", item(r.log, "Last error: "));
    }
}

// The writer thread crashes inside its own output: no drain (it would wait for itself), and
// the report is written all the same.
TEST(CrashReport, CrashOnTheWriterThreadStillReports)
{
    qvtest::TempDir dir;
    Report r = crashWithLog("writer-crash", dir);
    EXPECT_EQ(128 + SIGSEGV, r.run.exitCode) << r.run.out;
    expectWholeReport(r.log, "writer-crash");
    EXPECT_TRUE(std::regex_match(item(r.log, "Signal caught: "),
                                 std::regex(R"(Code: c0000005 at .*: Access Violation: writing 10)")))
        << r.log;
    EXPECT_EQ(std::string::npos, r.log.find("CRASH-WRITER\n"));
}

// A writer that never finishes its output holds the report up for at most the drain's bound.
TEST(CrashReport, StuckWriterDelaysTheReportOnlyBriefly)
{
    qvtest::TempDir dir;
    Report r = crashWithLog("writer-stuck", dir);
    EXPECT_EQ(128 + SIGSEGV, r.run.exitCode) << r.run.out;
    // Only the report itself is checked here. expectWholeReport() also wants the "running" line
    // before it, and a stuck writer cannot be relied on to have written that.
    EXPECT_NE(std::string::npos, r.log.find("Exception Log\n\nApplication: quorvelle\n")) << r.log;
    EXPECT_TRUE(std::regex_match(item(r.log, "Signal caught: "),
                                 std::regex(R"(Code: c0000005 at .*: Access Violation: writing 10)")))
        << r.log;
}

// A test account with its own home: without a log file the report goes to a file of its own
// under that home's .quorvelle directory, private to the account.
class TestAccount {
public:
    TestAccount()
    {
        ::chmod(mDir.path().c_str(), 0755);
        // The process id keeps test runs that overlap from asking for the same account.
        mName = "qvlog" + std::to_string(::getpid());
        // The home lies inside the temporary directory, whose mode was opened above so that the
        // account can pass through it.
        mHome = mDir.file("home");
        // Other tests may hold the account database's lock for a moment.
        for (int attempt = 0; attempt < 50 && !mCreated; ++attempt) {
            // With -M no home is created: the test makes it itself, because owner and mode are
            // part of what it checks. The 50 tries are 200 ms apart, so a held lock is waited out
            // for about 10 s.
            auto run = qvtest::runProgram({"/usr/sbin/useradd", "-M", "-d", mHome, "-s",
                                           "/usr/sbin/nologin", mName});
            mCreated = run.exitCode == 0;
            // Keeps the output of the last try, which the test shows when no account could be
            // made.
            mError = run.out;
            if (!mCreated)
                ::usleep(200000);
        }
        struct passwd* pw = mCreated ? ::getpwnam(mName.c_str()) : nullptr;
        if (pw) {
            mUid = pw->pw_uid;
            mGid = pw->pw_gid;
        }
    }
    ~TestAccount()
    {
        // Deletes only an account that was really created. The home is left to mDir, which is
        // destroyed after this body has run.
        for (int attempt = 0; attempt < 50 && mCreated; ++attempt) {
            if (qvtest::runProgram({"/usr/sbin/userdel", mName}).exitCode == 0)
                break;
            ::usleep(200000);
        }
    }
    bool created() const { return mCreated; }
    const std::string& error() const { return mError; }
    const std::string& name() const { return mName; }
    const std::string& home() const { return mHome; }
    const qvtest::TempDir& dir() const { return mDir; }
    qvtest::RunResult run(const std::vector<std::string>& argv)
    {
        // setpriv changes to the account's user and group and drops the supplementary groups, so
        // that no right of root's groups is left to the child. The "--" ends its own options; what
        // follows belongs to the program.
        std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(mUid),
                                         "--regid=" + std::to_string(mGid), "--clear-groups",
                                         "--"};
        full.insert(full.end(), argv.begin(), argv.end());
        return qvtest::runProgram(full);
    }
    uid_t uid() const { return mUid; }
    gid_t gid() const { return mGid; }

private:
    qvtest::TempDir mDir;
    std::string mName;
    std::string mHome;
    bool mCreated = false;
    std::string mError;
    uid_t mUid = 0;
    gid_t mGid = 0;
};

TEST(CrashReport, WithoutALogFileTheReportGoesUnderTheProfile)
{
    if (!qvtest::isRoot())
        GTEST_SKIP() << "needs root to create a test account";
    TestAccount account;
    ASSERT_TRUE(account.created()) << account.error();

    // The home exists; its .quorvelle directory is made at crash time.
    ASSERT_EQ(0, ::mkdir(account.home().c_str(), 0700));
    // The test runs as root, so the new directory belongs to root until it is handed over; without
    // this the account could not create anything in it.
    ASSERT_EQ(0, ::chown(account.home().c_str(), account.uid(), account.gid()));
    // No --log here, which is what sends the report to the profile.
    auto run = account.run({crashtool(), "fatal"});
    EXPECT_EQ(128 + SIGABRT, run.exitCode) << run.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.out, m, std::regex(R"(Crash logged to (\S+)\n)"))) << run.out;
    std::string path = m[1].str();
    std::string directory = account.home() + "/.quorvelle";
    // The dots of the directory are escaped so that they match only themselves; the file name is
    // the time of the crash down to the second.
    EXPECT_TRUE(std::regex_match(path, std::regex(std::regex_replace(directory, std::regex(R"([.])"), R"(\.)") +
                                                  R"(/quorvelle_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.txt)"))) << path;
    std::string report = qvtest::readFile(path);
    EXPECT_EQ(0u, report.find("Exception Log\n\nApplication: quorvelle\n")) << report;
    EXPECT_EQ(account.name(), item(report, "User: "));
    EXPECT_NE(std::string::npos, item(report, "Signal caught: ").find("]: Abort"));
    EXPECT_NE(std::string::npos, item(report, "Last error: ").find("argc < 0. fatal check 42"));
    // The log lines went to standard output, before the report was written.
    EXPECT_LT(run.out.find("INFO: crashtool fatal running\n"), run.out.find("Crash logged to"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(account.uid(), st.st_uid);
    // Only the account may read the report or enter the directory that holds it.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat(directory.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    // A profile where nothing can be created: the report goes to standard error.
    std::filesystem::remove_all(account.home());
    // The new home stays with root and has no write bit, so the account can enter it but not
    // create .quorvelle there.
    ASSERT_EQ(0, ::mkdir(account.home().c_str(), 0555));
    run = account.run({crashtool(), "null-write"});
    EXPECT_EQ(128 + SIGSEGV, run.exitCode) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("Crash logged to")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("Exception Log\n\nApplication: quorvelle\n")) << run.out;
    EXPECT_NE(std::string::npos, item(run.out, "Signal caught: ").find("Access Violation: writing 10"));
}

// ---- console control ----

// A child whose output the test reads while it runs, so signals can be sent in between.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv)
    {
        int fds[2];
        // When no pipe can be made the process id stays -1, and started() tells the test so.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only standard output goes into the pipe. The copy made as descriptor 1 survives the
        // exec, while both original ends are closed by O_CLOEXEC.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawnattr_t attr;
        qvtest::initChildSpawnAttributes(&attr);
        std::vector<char*> args;
        // posix_spawn wants pointers to non-const characters. They point into argv, which outlives
        // the call.
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawn(&mPid, args[0], &actions, &attr, args.data(), environ) != 0)
            mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        // The parent's own write end has just been closed; while it was open, read() would never
        // report the end of the child's output.
        mOut = fds[0];
    }
    ~Child()
    {
        // Still positive only if wait() has not collected the child, so a child that hangs or was
        // never waited for is ended here and leaves no zombie.
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mOut >= 0)
            ::close(mOut);
    }
    bool started() const { return mPid > 0; }
    // Reads until the output holds `text` or the child closes it (at most 30 s).
    bool waitFor(const std::string& text)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The text collected so far is searched as a whole, so a match that was read earlier, or
        // that is split over two reads, is found too.
        while (mText.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p = {mOut, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the deadline check at the top
            // decides whether to give up.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char buf[4096];
            ssize_t n = ::read(mOut, buf, sizeof buf);
            if (n <= 0)
                return false;
            mText.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // Call it only while started() holds: kill() with -1 would signal every process the test may
    // reach.
    void signal(int signo) { ::kill(mPid, signo); }
    // The wait status after the child ended (it is killed after 30 s).
    int wait()
    {
        // 3000 polls with 10 ms between them make up the 30 s.
        for (int i = 0; i < 3000; ++i) {
            int status = 0;
            pid_t done = ::waitpid(mPid, &status, WNOHANG);
            if (done == mPid) {
                // The id is forgotten once the child is collected, since the system may give it to
                // another process that the destructor would then kill.
                mPid = -1;
                return status;
            }
            ::usleep(10000);
        }
        // Read as a wait status on Linux, -1 is neither an exit nor a death by signal, so the
        // checks of the callers fail. The child itself is killed by the destructor.
        return -1;
    }
    const std::string& text() const { return mText; }

private:
    pid_t mPid = -1;
    int mOut = -1;
    std::string mText;
};

TEST(ConsoleControl, SignalsReachTheCallbackAsConsoleEvents)
{
    // SIGHUP and SIGTERM give the same event, so the callback cannot tell them apart.
    const std::pair<int, int> cases[] = {
        {SIGINT, 0}, {SIGQUIT, 1}, {SIGHUP, 2}, {SIGTERM, 2}};
    for (const auto& [signo, event] : cases) {
        SCOPED_TRACE(signo);
        Child child({crashtool(), "console"});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.waitFor("ready\n")) << child.text();
        child.signal(signo);
        EXPECT_TRUE(child.waitFor("event " + std::to_string(event) + "\n")) << child.text();
        int status = child.wait();
        // With a callback in place the signal does not kill the child: it ends by itself with exit
        // code 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST(ConsoleControl, WithoutACallbackTheSignalEndsTheProcess)
{
    for (const char* mode : {"console-none", "console-removed"}) {
        for (int signo : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(signo));
            Child child({crashtool(), mode});
            ASSERT_TRUE(child.started());
            ASSERT_TRUE(child.waitFor("ready\n")) << child.text();
            child.signal(signo);
            int status = child.wait();
            // The child must really die of the signal and not exit with some code, so that its
            // parent sees the true cause.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << status;
            EXPECT_EQ("ready\n", child.text());
        }
    }
}

// Blocked with no thread to take them, the console signals would never end the process.
TEST(ConsoleControl, WithoutTheSignalThreadASignalStillEndsTheProcess)
{
    Child child({crashtool(), "console-no-thread"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitFor("ready\n")) << child.text();
    child.signal(SIGTERM);
    int status = child.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(ConsoleControl, BrokenPipeIsAnErrorNotASignal)
{
    // Left at its default action, SIGPIPE would end the child before it could print the error of
    // the failed write.
    auto run = qvtest::runProgram({crashtool(), "sigpipe"});
    EXPECT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ("EPIPE\n", run.out);
}

} // namespace

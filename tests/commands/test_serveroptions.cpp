// The server command's option table and value processing, the network wait, the process
// locale and the API address texts, in process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <locale>
#include <map>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "apisocket/src/apisecuritycontext.h"
#include "apisocket/src/hostandport.h"
#include "arch/clock.h"
#include "arch/log.h"
#include "commands/apiservercommand.h"
#include "commands/commandlineerror.h"
#include "commands/locale.h"
#include "commands/optionvalues.h"
#include "commands/relayservercommand.h"
#include "server/events/eventlog.h"
#include "server/events/telemetry.h"
#include "server/events/triggermanager.h"
#include "support/testsupport.h"

namespace {

namespace po = boost::program_options;
using Words = std::vector<std::string>;

// Parses "server" followed by the words into a fresh command.
class ServerOptionsTest : public ::testing::Test {
protected:
    // Builds an argument vector as main would get it: program name, command word, the words, and a
    // null pointer that argc does not count. The pointers refer into `all`, so it must be complete
    // before they are taken; a later push_back could move the strings. The result is the list of
    // words read from a response file.
    Words parse(const Words& words)
    {
        std::vector<std::string> all = {"quorvelle", "server"};
        all.insert(all.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (std::string& word : all)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        return mCommand.parseOptions(static_cast<int>(argv.size() - 1), argv.data());
    }

    // A new fixture object for each test means a new command, so options parsed in one test do not
    // show in the next.
    vq::ServerCommand mCommand;
    qvtest::TempDir mDir;
};

TEST_F(ServerOptionsTest, Defaults)
{
    parse({});
    const vq::ServerConfig& sc = mCommand.serverConfig();
    const vq::ReceiverConfig& rc = mCommand.receiverConfig();
    EXPECT_EQ(sc.apiPort, 8886);
    EXPECT_EQ(rc.ports, std::vector<u16>{8886});
    EXPECT_EQ(sc.incomingRateLimits, std::vector<float>{-1.0f});
    EXPECT_EQ(sc.outgoingRateLimit, -1.0f);
    EXPECT_TRUE(sc.persistentDestinations);
    EXPECT_TRUE(sc.persistentTransfers);
    EXPECT_TRUE(rc.authRequired);
    EXPECT_TRUE(rc.relayMultiplex);
    EXPECT_TRUE(rc.allowDiscovery);
    EXPECT_FALSE(rc.natTraversal);
    // 4294967296 - 52428800, that is 4 GiB less 50 MiB. The same value is expected again after
    // applyTransferOptions, so with the defaults that step must not lower it.
    EXPECT_EQ(sc.maxCloudCacheUploadSize, 4242538496ull);
    EXPECT_EQ(mCommand.logLevel(), 3u);
    EXPECT_EQ(mCommand.minimumTlsVersion(), 2u);
    // The driver and cipher values are read after this step, which turns option texts into the
    // numbers in the configuration. The fields checked above are read straight after parsing.
    mCommand.applyTransferOptions();
    EXPECT_EQ(sc.readDriver, 0u);
    EXPECT_EQ(sc.writeDriver, 1u);
    EXPECT_EQ(sc.minCipher, 0u);
    EXPECT_EQ(sc.maxCloudCacheUploadSize, 4242538496ull);
}

TEST_F(ServerOptionsTest, ApiControlPortWinsOverApiPort)
{
    // Both options end in the one field apiPort. Two different values are given so that the result
    // shows which one was kept.
    parse({"--api-port", "9100", "--api-control-port", "9000"});
    EXPECT_EQ(mCommand.serverConfig().apiPort, 9000);
}

TEST_F(ServerOptionsTest, ListsTakeSeveralWordsAndRepeat)
{
    // An option takes the words up to the next option, and a repeat appends: "ann" and "bob", then
    // "cy". Given values replace the default list, so the ports are exactly 8886 and 8890, without
    // a further 8886 from the default.
    parse({"--recv-port", "8886", "8890", "--superuser", "ann", "bob", "--superuser", "cy",
           "--incoming-rate-limit", "1.5", "2", "--api-connect", "h:1", "--api-connect", ":2"});
    EXPECT_EQ(mCommand.receiverConfig().ports, (std::vector<u16>{8886, 8890}));
    EXPECT_EQ(mCommand.superusers(), (Words{"ann", "bob", "cy"}));
    EXPECT_EQ(mCommand.serverConfig().incomingRateLimits, (std::vector<float>{1.5f, 2.0f}));
    // The "host:port" texts are split into apiConnect here, so the list is read only after this
    // call. ":2" is valid and gives an empty host.
    mCommand.applyTransferOptions();
    const auto& connect = mCommand.serverConfig().apiConnect;
    ASSERT_EQ(connect.size(), 2u);
    EXPECT_EQ(connect[0].host, "h");
    EXPECT_EQ(connect[0].port, 1);
    EXPECT_EQ(connect[1].host, "");
    EXPECT_EQ(connect[1].port, 2);
}

TEST_F(ServerOptionsTest, ResponseFileValuesWin)
{
    const std::string rsp = mDir.file("server.rsp");
    qvtest::writeFile(rsp, "--api-port 9000\n--superuser 'file user'\n");
    // The file wins although the command line sets the same options. For the list this means
    // replacement: "a" and "b" are gone, not joined with "file user". An option that the file
    // lacks, such as "--name", keeps its command line value. The quotes make "file user" one word.
    const Words fileWords =
        parse({"--api-port", "9100", "--superuser", "a", "b", "--name", "x", "@" + rsp});
    EXPECT_EQ(fileWords, (Words{"--api-port", "9000", "--superuser", "file user"}));
    EXPECT_EQ(mCommand.serverConfig().apiPort, 9000);
    EXPECT_EQ(mCommand.superusers(), Words{"file user"});
    EXPECT_EQ(mCommand.serverConfig().name, "x");
}

TEST_F(ServerOptionsTest, YesNoValuesAndFlags)
{
    // Each yes/no value is the opposite of its default, so an option that was ignored would show.
    // The last two options are flags and take no value.
    parse({"--recv-auth-required", "no", "--recv-nat-traversal", "on", "--persistent-transfers",
           "0", "--api-allow-remote-control", "--pre-established-recv-token"});
    EXPECT_FALSE(mCommand.receiverConfig().authRequired);
    EXPECT_TRUE(mCommand.receiverConfig().natTraversal);
    EXPECT_FALSE(mCommand.serverConfig().persistentTransfers);
    EXPECT_TRUE(mCommand.serverConfig().apiAllowRemoteControl);
    EXPECT_TRUE(mCommand.receiverConfig().preEstablishedRecvToken);
}

TEST_F(ServerOptionsTest, NegativeNumbersAreRefused)
{
    // These options have unsigned targets, where a plain conversion could wrap "-1" to the largest
    // value. The expected exception also shows that "-1" is read as the option's value and not as
    // an option of its own.
    for (const Words& words : {Words{"--api-port", "-1"}, Words{"--log-level", "-3"},
                               Words{"--max-cloud-cache-size", "-1"},
                               Words{"--pre-established-connection", "-1"}}) {
        SCOPED_TRACE(words[0]);
        vq::ServerCommand command;
        std::vector<std::string> all = {"quorvelle", "server", words[0], words[1]};
        std::vector<char*> argv;
        for (std::string& word : all)
            argv.push_back(word.data());
        EXPECT_THROW(command.parseOptions(4, argv.data()), po::invalid_option_value);
    }
}

// Number words are checked by our own code before the option library converts them, with the
// library's own refusal: no wrap of "-1", no "+", no blanks, "inf" or "nan", the target's range.
TEST_F(ServerOptionsTest, NumberWordsAreCheckedBeforeConversion)
{
    struct Case {
        std::string option;
        std::string text;
        bool accepted;
        // A double holds the 16 and 32 bit values exactly. The largest 64 bit value rounds to
        // 2^64, but the getter's result rounds the same way, so the two still compare equal.
        double value = 0;  // when accepted, as the getter of the option reads it
    };
    // Ties an option name to the field it sets. List options are read through back(), the last
    // value given. Every option with an accepted case needs an entry here; the loop asserts this
    // before it looks one up.
    const std::map<std::string, std::function<double(const vq::ServerCommand&)>> getters = {
        {"api-port", [](const vq::ServerCommand& c) { return c.serverConfig().apiPort; }},
        {"log-level", [](const vq::ServerCommand& c) { return c.logLevel(); }},
        {"max-cloud-cache-size",
         [](const vq::ServerCommand& c) { return double(c.serverConfig().maxCloudCacheSize); }},
        {"recv-port", [](const vq::ServerCommand& c) { return c.receiverConfig().ports.back(); }},
        {"outgoing-rate-limit",
         [](const vq::ServerCommand& c) { return c.serverConfig().outgoingRateLimit; }},
        {"incoming-rate-limit",
         [](const vq::ServerCommand& c) { return c.serverConfig().incomingRateLimits.back(); }},
        {"debug-simulate-packet-loss-sender",
         [](const vq::ServerCommand& c) { return c.simulatedLossSender(); }},
    };
    // The integer cases sit on both sides of each limit, such as 65535 and 65536.
    // 18446744073709551617 is 2^64 + 1, which would become 1 if it wrapped. For float, 3.4e38
    // still fits and 3.5e38 does not, and 1e-50 is refused instead of turning into 0. Literals
    // such as "\xb9" "1" are split because a hex escape would otherwise swallow the digits after
    // it.
    const std::vector<Case> cases = {
        // u16
        {"api-port", "0", true, 0},
        {"api-port", "65535", true, 65535},
        {"api-port", "0000065535", true, 65535},
        {"api-port", "65536", false},
        {"api-port", "-1", false},
        {"api-port", "-0", false},
        {"api-port", "+80", false},
        {"api-port", "", false},
        {"api-port", " 80", false},
        {"api-port", "80 ", false},
        {"api-port", "0x50", false},
        {"api-port", "8e1", false},
        {"api-port", "\xb9" "0000000", false},  // a high byte before the digits
        {"api-port", "8\xb9", false},
        {"recv-port", "\xff" "0000000", false},
        {"recv-port", "65535", true, 65535},
        // u32
        {"log-level", "4294967295", true, 4294967295.0},
        {"log-level", "4294967296", false},
        {"log-level", "+3", false},
        {"debug-simulate-packet-loss-sender", "18446744073709551617", false},
        // u64
        {"max-cloud-cache-size", "18446744073709551615", true, 18446744073709551615.0},
        {"max-cloud-cache-size", "18446744073709551616", false},
        {"max-cloud-cache-size", "-18446744073709551615", false},
        // float
        {"outgoing-rate-limit", "-1", true, -1},
        {"outgoing-rate-limit", "+2.5", true, 2.5},
        {"outgoing-rate-limit", ".5", true, 0.5},
        {"outgoing-rate-limit", "1.", true, 1},
        {"outgoing-rate-limit", "1E3", true, 1000},
        {"outgoing-rate-limit", "3.4e38", true, 3.4e38f},
        {"outgoing-rate-limit", "3.5e38", false},
        {"outgoing-rate-limit", "1e-50", false},
        {"outgoing-rate-limit", "inf", false},
        {"outgoing-rate-limit", "nan", false},
        {"outgoing-rate-limit", "1e", false},
        {"outgoing-rate-limit", ".", false},
        {"outgoing-rate-limit", "--1", false},
        {"outgoing-rate-limit", "0x1p3", false},
        {"incoming-rate-limit", "1,5", false},
        {"incoming-rate-limit", "\xb9" "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option + " '" + c.text + "'");
        vq::ServerCommand command;
        // Option and text are separate words, so an empty text or one with a leading blank reaches
        // the parser as it is.
        std::vector<std::string> all = {"quorvelle", "server", "--" + c.option, c.text};
        std::vector<char*> argv;
        for (std::string& word : all)
            argv.push_back(word.data());
        if (c.accepted) {
            ASSERT_NO_THROW(command.parseOptions(4, argv.data()));
            // at() below would throw on a missing name; this check reports a forgotten getter as a
            // plain test failure.
            ASSERT_TRUE(getters.count(c.option));
            EXPECT_EQ(getters.at(c.option)(command), c.value);
            continue;
        }
        // A try block instead of EXPECT_THROW, because the message is compared as well. For "+80"
        // it must read: the argument ('+80') for option '--api-port' is invalid.
        try {
            command.parseOptions(4, argv.data());
            ADD_FAILURE() << "accepted";
        } catch (const po::invalid_option_value& error) {
            // The library leaves out an empty value.
            const std::string value = c.text.empty() ? "" : " ('" + c.text + "')";
            EXPECT_EQ(std::string(error.what()),
                      "the argument" + value + " for option '--" + c.option + "' is invalid");
        }
    }
}

// Lists the built-in types and not the project's short names, since typeid tells unsigned long
// from unsigned long long even where both have 64 bits. An option of a type that is not listed
// here is skipped by the test below, so a new number type has to be added.
bool isNumberType(const std::type_info& type)
{
    return type == typeid(unsigned short) || type == typeid(unsigned) ||
           type == typeid(unsigned long) || type == typeid(unsigned long long) ||
           type == typeid(short) || type == typeid(int) || type == typeid(long) ||
           type == typeid(long long) || type == typeid(float) || type == typeid(double) ||
           type == typeid(std::vector<unsigned short>) || type == typeid(std::vector<unsigned>) ||
           type == typeid(std::vector<unsigned long>) || type == typeid(std::vector<int>) ||
           type == typeid(std::vector<float>) || type == typeid(std::vector<double>);
}

// Every number option of both commands goes through the number check.
TEST(CommandOptions, EveryNumberOptionIsChecked)
{
    vq::ServerCommand server;
    vq::RelayServerCommand relay;
    size_t numbers = 0;
    for (const po::options_description* group :
         {&server.visibleOptions(), &server.hiddenOptions(), &relay.options()}) {
        for (const auto& option : group->options()) {
            SCOPED_TRACE(option->long_name());
            // The value type is reached through a second base class of the option's semantic
            // object, hence the dynamic_cast. It gives null for an option without a typed value.
            // Such options, and those with text or yes/no values, are passed over.
            const auto* typed =
                dynamic_cast<const po::typed_value_base*>(option->semantic().get());
            if (!typed || !isNumberType(typed->value_type()))
                continue;
            ++numbers;
            // Looks only at the kind of the semantic object, with no parsing, so an option
            // declared without the check is found even if no case above names it.
            EXPECT_NE(dynamic_cast<const vq::NumberOption*>(option->semantic().get()), nullptr);
        }
    }
    // 21 of the server, control-port of the relay.
    EXPECT_EQ(numbers, 22u);
}

TEST_F(ServerOptionsTest, LogSettingsReachTheLogMaskAndTheReceivedFileFlag)
{
    // The mask is global to the process, so it is saved here and put back at the end for the tests
    // that follow.
    const u32 savedMask = w4::sLogConfig.levelMask;
    parse({"--log-level", "2", "--log-file-creates"});
    mCommand.applyLogSettings();
    EXPECT_EQ(w4::sLogConfig.levelMask, u32(w4::LogLevel_Error | w4::LogLevel_Warning));
    EXPECT_TRUE(vq::logFileCreates());

    // A command without the flag must switch the setting off again. This shows that
    // applyLogSettings writes the value both ways and does not only turn it on.
    vq::ServerCommand plain;
    std::vector<std::string> all = {"quorvelle", "server"};
    std::vector<char*> argv = {all[0].data(), all[1].data(), nullptr};
    plain.parseOptions(2, argv.data());
    plain.applyLogSettings();
    EXPECT_FALSE(vq::logFileCreates());
    w4::sLogConfig.levelMask = savedMask;
}

// The server may change the verbosity while every thread tests the mask before it logs: the
// mask is atomic, so a thread sees the old mask or the new one (a race a thread sanitizer
// build reports otherwise).
TEST_F(ServerOptionsTest, LogLevelChangesWhileThreadsLog)
{
    // Lines go nowhere but this count.
    static std::atomic<u64> sLines{0};
    // The whole configuration is saved, not just the mask, because the sink and the file are
    // replaced as well.
    const w4::LogConfig saved = w4::sLogConfig;
    w4::LogConfig config = saved;
    // The lambda captures nothing, so it can convert to a plain function pointer. That is why the
    // counter is static: a static local can be used without a capture.
    config.sink = [](void*, u32, const char*) { sLines.fetch_add(1, std::memory_order_relaxed); };
    config.sinkContext = nullptr;
    config.logFile = nullptr;
    // Installed before the first thread starts and restored after the last has joined, so the mask
    // is all that changes while the threads log.
    w4::setLogConfig(config);

    vq::ServerCommand quiet;
    vq::ServerCommand informative;
    // Parsing is done once beforehand, so the loop below does nothing but apply settings. Level 2
    // gives errors and warnings, level 3 adds information lines.
    for (auto [command, level] : {std::pair{&quiet, "2"}, std::pair{&informative, "3"}}) {
        std::vector<std::string> all = {"quorvelle", "server", "--log-level", level};
        std::vector<char*> argv;
        for (std::string& word : all)
            argv.push_back(word.data());
        command->parseOptions(4, argv.data());
    }

    // Sets one of the two expected masks before a logger runs. The mask left from earlier tests
    // might be neither of them and would be counted as odd.
    quiet.applyLogSettings();
    std::atomic<bool> stop{false};
    std::atomic<u64> odd{0};
    std::vector<std::thread> loggers;
    for (int i = 0; i < 3; ++i) {
        loggers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                // An information line is let through by one setting and held back by the other, so
                // both outcomes of the mask test occur while the mask changes.
                QV_LOG_INFO("%s", "line");
                const u32 mask = w4::sLogConfig.levelMask;
                // Copied once and then compared, so both comparisons see the same value. Anything
                // other than the two full masks counts as a torn or foreign value.
                if (mask != (w4::LogLevel_Error | w4::LogLevel_Warning) &&
                    mask != (w4::LogLevel_Error | w4::LogLevel_Warning | w4::LogLevel_Info))
                    odd.fetch_add(1);
            }
        });
    }
    // Even steps apply level 3, odd steps level 2, so each call changes the mask.
    for (int i = 0; i < 20000; ++i)
        (i % 2 ? quiet : informative).applyLogSettings();
    stop = true;
    // The threads refer to `stop` and `odd` on this stack, so they must have ended before the
    // function returns.
    for (std::thread& thread : loggers)
        thread.join();
    w4::setLogConfig(saved);
    EXPECT_EQ(odd.load(), 0u);
}

TEST_F(ServerOptionsTest, CloudUploadCacheIsLoweredToWhatTheCacheLeaves)
{
    parse({"--max-cloud-cache-size", "2147483648"});
    mCommand.applyTransferOptions();
    // 2147483648 - 52428800 = 2095054848. The default upload size of 4242538496 is above that and
    // is cut down to it.
    EXPECT_EQ(mCommand.serverConfig().maxCloudCacheUploadSize, 2147483648ull - 52428800ull);
}

TEST_F(ServerOptionsTest, FileDrivers)
{
    struct Case {
        Words words;
        u32 read;
        u32 write;
    };
    // 0 stands for mem_map and 1 for raw. The option for one direction beats the general one: in
    // the first case reading takes mem_map and writing falls back to the general raw. The last
    // case gives the specific option first, so its precedence does not depend on the order. With
    // only the read option set, writing keeps its default of 1.
    const std::vector<Case> cases = {
        {{"--default-file-driver", "raw", "--default-file-driver-read", "mem_map"}, 0, 1},
        {{"--default-file-driver", "mem_map"}, 0, 0},
        {{"--default-file-driver-read", "raw"}, 1, 1},
        {{"--default-file-driver-write", "mem_map", "--default-file-driver", "raw"}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        vq::ServerCommand command;
        std::vector<std::string> all = {"quorvelle", "server"};
        all.insert(all.end(), c.words.begin(), c.words.end());
        std::vector<char*> argv;
        for (std::string& word : all)
            argv.push_back(word.data());
        command.parseOptions(static_cast<int>(argv.size()), argv.data());
        command.applyTransferOptions();
        EXPECT_EQ(command.serverConfig().readDriver, c.read);
        EXPECT_EQ(command.serverConfig().writeDriver, c.write);
    }
}

TEST_F(ServerOptionsTest, CipherGoesToBothRecords)
{
    parse({"--transfer-min-cipher", "encrypted256", "--api-min-ssl-version", "TLS1.0"});
    mCommand.applyTransferOptions();
    // Server and receiver keep separate configuration records, and one option has to reach both.
    // The expected 3 differs from the default 0, so a record that was left out would show.
    EXPECT_EQ(mCommand.serverConfig().minCipher, 3u);
    EXPECT_EQ(mCommand.receiverConfig().minCipher, 3u);
    EXPECT_EQ(mCommand.minimumTlsVersion(), 0u);
}

// The threads of this process.
size_t threadCount()
{
    size_t n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return 0;
    // The directory has one entry for each thread besides "." and "..". The comparison adds 1 for
    // a thread and 0 for those two.
    while (struct dirent* entry = ::readdir(dir))
        n += entry->d_name[0] != '.';
    ::closedir(dir);
    return n;
}

// The server command run in this process up to a refusal: one that comes after the TLS layer
// and the event log, trigger and telemetry singletons were set up takes them down again, and
// leaves no thread of its own behind.
TEST(ServerStartUp, LateRefusalTakesDownWhatTheStartUpBuilt)
{
    qvtest::TempDir dir;
    const std::string notADirectory = dir.file("file");
    qvtest::writeFile(notADirectory, "x");
    // A regular file gives a descriptor that is open and valid but no socket, which is what the
    // two pre-established cases need. Its path also serves as a parent under which no log
    // directory can be made.
    const int notASocket = ::open(notADirectory.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(notASocket, 0);
    const std::string fd = std::to_string(notASocket);
    // Without this each run could first wait for a network route.
    setenv(vq::kSkipNetworkWaitEnvironment, "1", 1);
    // Gives the exit code and the message as one text, so a case compares both at once, or "ran"
    // when nothing was refused. The command is local to the lambda and is destroyed before the
    // caller looks at what is left.
    auto run = [&](const Words& words) {
        Words all = {"quorvelle", "server", "--persistent-state-dir", dir.path(),
                     "--trigger-dir", dir.path()};
        all.insert(all.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (std::string& word : all)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        vq::ServerCommand command;
        try {
            command.run(static_cast<int>(argv.size() - 1), argv.data());
        } catch (const vq::CommandLineError& e) {
            return std::to_string(e.exitCode()) + " " + e.what();
        }
        return std::string("ran");
    };
    // Refused before anything starts: the threads that are left are the process's own.
    ASSERT_EQ(run({"--debug-max-blocks-per-transfer", "5"}),
              "1 Max blocks per transfer must be at least 10.");
    // Taken after one refused run, so that threads the process has for other reasons are part of
    // the number the later runs are compared with.
    const size_t threads = threadCount();

    const struct {
        Words words;
        std::string refusal;
    } cases[] = {
        {{"--transfer-min-cipher", "bogus"}, "1 Invalid cipher: bogus."},
        {{"--log-transfer-dir", notADirectory + "/logs"},
         "6 Can't create or access to the log directory: " + notADirectory + "/logs"},
        {{"--pre-established-listener", fd}, "7 Invalid pre-established listen socket."},
        {{"--pre-established-connection", fd}, "7 Invalid pre-established connection socket."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        // The singletons are checked after every case, not once at the end, since a leftover from
        // one start would also be met by the next one in the same process.
        EXPECT_EQ(run(c.words), c.refusal);
        EXPECT_FALSE(vq::APISecurityContext::isInitialized());
        EXPECT_EQ(vq::EventLog::sEventLog, nullptr);
        EXPECT_EQ(vq::TriggerManager::sManager, nullptr);
        EXPECT_EQ(vq::TelemetryManager::sManager, nullptr);
        // Polled because a thread that has ended can stay listed under /proc for a moment after it
        // was joined.
        EXPECT_TRUE(qvtest::eventually([&] { return threadCount() == threads; }, 10))
            << threadCount() << " threads, " << threads << " before";
    }
    ::close(notASocket);
    unsetenv(vq::kSkipNetworkWaitEnvironment);
}

// The network wait on a fake clock: each pause advances it by the pause.
u64 gFakeNow = 0;
// The clock is replaced through a function pointer, which cannot carry a capture, so the time
// lives in a global. It counts microseconds.
u64 fakeNow() { return gFakeNow; }

TEST(WaitForNetwork, GivesUpAfterNinetySeconds)
{
    // Starts away from zero, so the test fails if the wait measures absolute time instead of the
    // time since it began.
    gFakeNow = 5000000;
    w4::setClockSourcesForTest(&fakeNow, nullptr);
    int probes = 0;
    vq::NetworkWaitHooks hooks;
    hooks.probe = [&] {
        ++probes;
        return false;
    };
    // Converts milliseconds to microseconds, widening first so the product cannot overflow 32
    // bits. As only this hook moves the clock, the test takes no real time.
    hooks.sleep = [](u32 ms) { gFakeNow += u64(ms) * 1000; };
    EXPECT_FALSE(vq::waitForNetwork(hooks));
    // With one-second pauses the probes fall at 0, 1, up to 89 seconds. The pause after the 90th
    // brings the clock to the limit, and no further probe follows.
    EXPECT_EQ(probes, 90);
    EXPECT_EQ(gFakeNow, 5000000u + vq::kNetworkWaitMicros);
    // Later tests in this process must not go on reading a clock that stands still.
    w4::setClockSourcesForTest(nullptr, nullptr);
}

TEST(WaitForNetwork, EndsAtTheFirstRoute)
{
    int probes = 0;
    int pauses = 0;
    vq::NetworkWaitHooks hooks;
    // Fails twice and succeeds on the third call. A pause follows only a failed probe, so three
    // probes make two pauses.
    hooks.probe = [&] { return ++probes == 3; };
    hooks.sleep = [&](u32 ms) {
        EXPECT_EQ(ms, 1000u);
        ++pauses;
    };
    EXPECT_TRUE(vq::waitForNetwork(hooks));
    EXPECT_EQ(probes, 3);
    EXPECT_EQ(pauses, 2);
}

TEST(ProcessLocale, MissingLocaleFallsBackAndNumbersStayClassic)
{
    // A locale name that no system should have installed, to force the fallback.
    setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
    EXPECT_STREQ(vq::installProcessLocale(), "C.UTF-8");
    // With a null pointer setlocale only reports the current setting. Numbers must stay in the "C"
    // form so that the decimal sign is a point whatever the user's locale is. The next line checks
    // the same for the C++ library, which keeps a global locale of its own.
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    EXPECT_EQ(std::locale().name(), "C");

    setenv("LC_ALL", "C.UTF-8", 1);
    EXPECT_STREQ(vq::installProcessLocale(), "C.UTF-8");
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    // The environment is shared by the whole process, so the variable is removed for the tests
    // that follow.
    unsetenv("LC_ALL");
}

TEST(HostAndPort, Parse)
{
    struct Case {
        std::string text;
        bool ok;
        std::string host;
        u16 port;
    };
    // The last colon separates the port: "a:b:90" gives host "a:b" and port 90. An empty host and
    // port 0 are accepted. An empty port, a sign, a blank or 65536, one above the 16 bit range, is
    // refused.
    const std::vector<Case> cases = {
        {"example.com:8886", true, "example.com", 8886},
        {":80", true, "", 80},
        {"a:b:90", true, "a:b", 90},
        {"h:65535", true, "h", 65535},
        {"h:0", true, "h", 0},
        {"h", false, "", 0},
        {"h:", false, "", 0},
        {"h:x1", false, "", 0},
        {"h:65536", false, "", 0},
        {"h:-1", false, "", 0},
        {"h:+1", false, "", 0},
        {"h: 1", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Filled with values that no case yields, so the checks below can tell that a refused text
        // leaves the output as it was.
        vq::HostAndPort out{"untouched", 7};
        EXPECT_EQ(vq::parseHostAndPort(c.text, out), c.ok);
        EXPECT_EQ(out.host, c.ok ? c.host : "untouched");
        EXPECT_EQ(out.port, c.ok ? c.port : 7);
    }
}

} // namespace

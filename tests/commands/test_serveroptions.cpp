// The server command's option table and value processing, the network wait, the process
// locale and the API address texts, in process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <string>
#include <vector>

#include "apisocket/src/apisecuritycontext.h"
#include "apisocket/src/hostandport.h"
#include "arch/clock.h"
#include "arch/log.h"
#include "commands/apiservercommand.h"
#include "commands/commandlineerror.h"
#include "commands/locale.h"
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
    EXPECT_EQ(sc.maxCloudCacheUploadSize, 4242538496ull);
    EXPECT_EQ(mCommand.logLevel(), 3u);
    EXPECT_EQ(mCommand.minimumTlsVersion(), 2u);
    mCommand.applyTransferOptions();
    EXPECT_EQ(sc.readDriver, 0u);
    EXPECT_EQ(sc.writeDriver, 1u);
    EXPECT_EQ(sc.minCipher, 0u);
    EXPECT_EQ(sc.maxCloudCacheUploadSize, 4242538496ull);
}

TEST_F(ServerOptionsTest, ApiControlPortWinsOverApiPort)
{
    parse({"--api-port", "9100", "--api-control-port", "9000"});
    EXPECT_EQ(mCommand.serverConfig().apiPort, 9000);
}

TEST_F(ServerOptionsTest, ListsTakeSeveralWordsAndRepeat)
{
    parse({"--recv-port", "8886", "8890", "--superuser", "ann", "bob", "--superuser", "cy",
           "--incoming-rate-limit", "1.5", "2", "--api-connect", "h:1", "--api-connect", ":2"});
    EXPECT_EQ(mCommand.receiverConfig().ports, (std::vector<u16>{8886, 8890}));
    EXPECT_EQ(mCommand.superusers(), (Words{"ann", "bob", "cy"}));
    EXPECT_EQ(mCommand.serverConfig().incomingRateLimits, (std::vector<float>{1.5f, 2.0f}));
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
    const Words fileWords =
        parse({"--api-port", "9100", "--superuser", "a", "b", "--name", "x", "@" + rsp});
    EXPECT_EQ(fileWords, (Words{"--api-port", "9000", "--superuser", "file user"}));
    EXPECT_EQ(mCommand.serverConfig().apiPort, 9000);
    EXPECT_EQ(mCommand.superusers(), Words{"file user"});
    EXPECT_EQ(mCommand.serverConfig().name, "x");
}

TEST_F(ServerOptionsTest, YesNoValuesAndFlags)
{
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

TEST_F(ServerOptionsTest, LogSettingsReachTheLogMaskAndTheReceivedFileFlag)
{
    const u32 savedMask = w4::sLogConfig.levelMask;
    parse({"--log-level", "2", "--log-file-creates"});
    mCommand.applyLogSettings();
    EXPECT_EQ(w4::sLogConfig.levelMask, u32(w4::LogLevel_Error | w4::LogLevel_Warning));
    EXPECT_TRUE(vq::logFileCreates());

    vq::ServerCommand plain;
    std::vector<std::string> all = {"quorvelle", "server"};
    std::vector<char*> argv = {all[0].data(), all[1].data(), nullptr};
    plain.parseOptions(2, argv.data());
    plain.applyLogSettings();
    EXPECT_FALSE(vq::logFileCreates());
    w4::sLogConfig.levelMask = savedMask;
}

TEST_F(ServerOptionsTest, CloudUploadCacheIsLoweredToWhatTheCacheLeaves)
{
    parse({"--max-cloud-cache-size", "2147483648"});
    mCommand.applyTransferOptions();
    EXPECT_EQ(mCommand.serverConfig().maxCloudCacheUploadSize, 2147483648ull - 52428800ull);
}

TEST_F(ServerOptionsTest, FileDrivers)
{
    struct Case {
        Words words;
        u32 read;
        u32 write;
    };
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
    const int notASocket = ::open(notADirectory.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(notASocket, 0);
    const std::string fd = std::to_string(notASocket);
    setenv(vq::kSkipNetworkWaitEnvironment, "1", 1);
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
        EXPECT_EQ(run(c.words), c.refusal);
        EXPECT_FALSE(vq::APISecurityContext::isInitialized());
        EXPECT_EQ(vq::EventLog::sEventLog, nullptr);
        EXPECT_EQ(vq::TriggerManager::sManager, nullptr);
        EXPECT_EQ(vq::TelemetryManager::sManager, nullptr);
        EXPECT_TRUE(qvtest::eventually([&] { return threadCount() == threads; }, 10))
            << threadCount() << " threads, " << threads << " before";
    }
    ::close(notASocket);
    unsetenv(vq::kSkipNetworkWaitEnvironment);
}

// The network wait on a fake clock: each pause advances it by the pause.
u64 gFakeNow = 0;
u64 fakeNow() { return gFakeNow; }

TEST(WaitForNetwork, GivesUpAfterNinetySeconds)
{
    gFakeNow = 5000000;
    w4::setClockSourcesForTest(&fakeNow, nullptr);
    int probes = 0;
    vq::NetworkWaitHooks hooks;
    hooks.probe = [&] {
        ++probes;
        return false;
    };
    hooks.sleep = [](u32 ms) { gFakeNow += u64(ms) * 1000; };
    EXPECT_FALSE(vq::waitForNetwork(hooks));
    EXPECT_EQ(probes, 90);
    EXPECT_EQ(gFakeNow, 5000000u + vq::kNetworkWaitMicros);
    w4::setClockSourcesForTest(nullptr, nullptr);
}

TEST(WaitForNetwork, EndsAtTheFirstRoute)
{
    int probes = 0;
    int pauses = 0;
    vq::NetworkWaitHooks hooks;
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
    setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
    EXPECT_STREQ(vq::installProcessLocale(), "C.UTF-8");
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    EXPECT_EQ(std::locale().name(), "C");

    setenv("LC_ALL", "C.UTF-8", 1);
    EXPECT_STREQ(vq::installProcessLocale(), "C.UTF-8");
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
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
        vq::HostAndPort out{"untouched", 7};
        EXPECT_EQ(vq::parseHostAndPort(c.text, out), c.ok);
        EXPECT_EQ(out.host, c.ok ? c.host : "untouched");
        EXPECT_EQ(out.port, c.ok ? c.port : 7);
    }
}

} // namespace

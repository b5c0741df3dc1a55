// vq::ServerCommand: the "server" command. It declares the command's options (a visible group
// that the help prints and a hidden group that it never prints), turns them into the settings
// records, and runs the server from start-up to shut-down.
//
// Built on main()'s stack; every member function runs on the main thread. Refusals are
// CommandLineError with the exit code; a normal stop returns.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "arch/types.h"
#include "server/api/serverconfig.h"

namespace vq {

namespace po = boost::program_options;

// Seams of waitForNetwork: the route probe and the pause between probes. Empty members use
// the real ones (a UDP connect to a public address, a sleep).
struct NetworkWaitHooks {
    std::function<bool()> probe;
    std::function<void(u32 milliseconds)> sleep;
};

// Waits until the host has a route to a public IPv4 address, probing once a second and
// logging "Waiting for network to be available..." after each failed probe; gives up after
// 90 s on the monotonic clock and goes on as if the network were there. True when a probe
// succeeded.
[[nodiscard]] bool waitForNetwork(const NetworkWaitHooks& hooks = {});
constexpr u64 kNetworkWaitMicros = 90000000ull;

// When this environment variable is set to anything but "" or "0", the server command skips
// waitForNetwork (tests on hosts that may have no route).
constexpr const char* kSkipNetworkWaitEnvironment = "QV_TEST_SKIP_NETWORK_WAIT";

// The smallest accepted max-cloud-cache-size.
constexpr u64 kMinCloudCacheSize = 1073741824ull;
// The smallest accepted cloud download and upload cache sizes.
constexpr u64 kMinCloudTransferCacheSize = 10485760ull;

class ServerCommand {
public:
    ServerCommand();
    ServerCommand(const ServerCommand&) = delete;
    ServerCommand& operator=(const ServerCommand&) = delete;

    // argv[1] is the command word; the command's options follow it.
    void run(int argc, char** argv);

    // The group the help prints (caption "quorvelle server [options] -- start server").
    const po::options_description& visibleOptions() const { return mVisible; }
    const po::options_description& hiddenOptions() const { return mHidden; }

    // The steps of run(), apart for tests.
    //
    // Parses and stores the command line and its response file, writes the bound members and
    // lets api-control-port replace api-port. Returns the response file's words.
    std::vector<std::string> parseOptions(int argc, char** argv);
    // Checks and converts api-connect, the certificate pair, the cloud cache sizes,
    // max-cloud-connections, transfer-min-cipher and the file drivers, in that order.
    void applyTransferOptions();
    // Looks api-min-ssl-version up; refuses an unknown name.
    u32 minimumTlsVersion() const;
    // Hands log-level to the log mask and log-file-creates to the process-wide flag.
    void applyLogSettings() const;

    const ServerConfig& serverConfig() const { return mServerConfig; }
    const ReceiverConfig& receiverConfig() const { return mReceiverConfig; }
    const std::vector<std::string>& superusers() const { return mSuperusers; }
    const std::vector<std::string>& supergroups() const { return mSupergroups; }
    u32 logLevel() const { return mLogLevel; }
    bool logFileCreates() const { return mLogFileCreates; }
    bool traceHandshake() const { return mTraceHandshake; }
    u32 simulatedLossSender() const { return mSimulatedLossSender; }
    u32 simulatedLossReceiver() const { return mSimulatedLossReceiver; }

private:
    bool given(const char* option) const { return mVariables.count(option) != 0; }
    void checkDirectories();
    void startSingletons();
    void stopSingletons();
    void deleteSingletons();

    ServerConfig mServerConfig;
    ReceiverConfig mReceiverConfig;

    std::string mTransferMinCipher = "none";
    std::string mPersistentStateDir;
    std::string mSandboxDir;
    std::string mTriggerDir;
    std::string mLog;
    std::string mLogTransferDir;
    std::string mApiMinSslVersion = "TLS1.2";
    std::string mApiSslCert;
    std::string mApiSslCertKey;
    std::string mDefaultFileDriver;
    std::string mDefaultFileDriverRead;
    std::string mDefaultFileDriverWrite;
    std::string mDebugTelemetryHost;
    std::vector<std::string> mSuperusers;
    std::vector<std::string> mSupergroups;
    std::vector<std::string> mApiConnect;
    bool mTriggerOnApi = false;
    bool mTriggerLog = false;
    bool mLogFileCreates = false;
    bool mDisableTelemetry = false;
    bool mTracePackets = false;
    bool mTraceHandshake = false;
    bool mDebugTelemetryImmediate = false;
    u32 mLogLevel = 3;
    u16 mApiControlPort = 0;
    u32 mSimulatedLossSender = 0;
    u32 mSimulatedLossReceiver = 0;
    u16 mDebugTelemetryPort = 8885;
    u64 mPreEstablishedListener = 0;
    u64 mPreEstablishedConnection = 0;

    po::options_description mVisible;
    po::options_description mHidden;
    po::variables_map mVariables;
};

} // namespace vq

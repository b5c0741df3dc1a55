/*
 * Runs the server command from option words to process end. The constructor binds each option to a
 * member, parseOptions fills those members, and run checks them, turns them into the sender and
 * receiver configurations, builds the process-wide services and hands everything to the API
 * manager, whose start call returns when the server is over. Telemetry, trigger and event log
 * services live in static pointers shared with the rest of the program, so start-up insists on
 * empty slots and every way out has to deal with them. A refusal is a thrown CommandLineError
 * carrying the exit code.
 */
#include "commands/apiservercommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <thread>

#include <boost/filesystem.hpp>

#include "apisocket/src/apisecuritycontext.h"
#include "arch/clock.h"
#include "arch/crashlog.h"
#include "arch/file.h"
#include "arch/log.h"
#include "arch/logwriter.h"
#include "arch/socket.h"
#include "commands/commandlineerror.h"
#include "commands/logfile.h"
#include "commands/optionvalues.h"
#include "commands/responsefile.h"
#include "commands/version.h"
#include "server/api/apimanager.h"
#include "server/events/eventlog.h"
#include "server/events/telemetry.h"
#include "server/events/triggermanager.h"
#include "server/files/filemapper.h"
#include "server/net/id.h"
#include "server/net/packettrace.h"
#include "server/secure/qorsocketsecure.h"
#include "server/secure/securehandshake.h"
#include "server/secure/securesession.h"
#include "server/telemetry/telemetrymanager.h"
#include "server/users/user.h"

namespace vq {

namespace {

// One row of a name table. The name is a bare pointer, so a table must be built from strings that
// outlive it, such as literals.
struct NamedNumber {
    const char* name;
    u32 number;
};

// Matched exactly, in this order.
constexpr NamedNumber kTlsVersions[] = {
    {"TLS1.3", APISecurityContext::MinVersion_TLS1_3},
    {"TLS1.2", APISecurityContext::MinVersion_TLS1_2},
    {"TLS1.1", APISecurityContext::MinVersion_TLS1_1},
    {"TLS1.0", APISecurityContext::MinVersion_TLS1_0},
};

// N is deduced from the argument, so only a real array can be passed, never a pointer. *out is
// written on a match alone; a caller that ignores a false result keeps whatever it had there.
template <size_t N>
[[nodiscard]] bool lookupName(const NamedNumber (&table)[N], const std::string& name, u32* out)
{
    for (const NamedNumber& entry : table) {
        if (name == entry.name) {
            *out = entry.number;
            return true;
        }
    }
    return false;
}

// Builds the list for the help text in table order: kTlsVersions gives
// "TLS1.3,TLS1.2,TLS1.1,TLS1.0". Help and lookupName read the same table, so a new row is both
// accepted and shown.
template <size_t N>
std::string joinNames(const NamedNumber (&table)[N])
{
    std::string text;
    for (const NamedNumber& entry : table) {
        // The text is empty only before the first name, which keeps a leading comma out.
        if (!text.empty())
            text += ",";
        text += entry.name;
    }
    return text;
}

// Until the API server installs its stop callback, console events are ignored.
void ignoreConsoleEvent(u32 /*event*/) {}

// The address waitForNetwork probes: a well-known public resolver. A UDP connect sends
// nothing; it succeeds once the host has a route there.
constexpr u32 kProbeAddress = 0x08080808u;  // 8.8.8.8
constexpr u16 kProbePort = 53;

// True when all three steps succeed; the first failure ends the chain. A host that has no route
// yet fails at connect, which is the usual reason for false early in a boot.
[[nodiscard]] bool probeRoute()
{
    Socket socket;
    // Address 0 and port 0 leave both choices to the system, so the probe cannot collide with a
    // port the server will want.
    return socket.createDatagram() && socket.bind(NetAddress(0, 0)) &&
           socket.connect(NetAddress(kProbeAddress, kProbePort));
}

// Unset, empty and exactly "0" keep the wait. Any other text skips it, "false" and "00" included,
// because the value is compared as text and not parsed.
bool skipNetworkWait()
{
    const char* value = std::getenv(kSkipNetworkWaitEnvironment);
    return value && *value && std::string(value) != "0";
}

// Sockets handed down by a parent process: the descriptor must be an open socket.
bool isSocketDescriptor(u64 handle)
{
    // Without this bound the cast to int could turn a huge number into a descriptor that happens
    // to be open: 4294967299 is 2^32 + 3 and would typically end up as 3.
    if (handle > static_cast<u64>(INT_MAX))
        return false;
    struct stat st;
    // fstat fails on a descriptor that is not open, and S_ISSOCK turns away files, pipes and
    // terminals. Whether the socket listens or is connected is not tested.
    return ::fstat(static_cast<int>(handle), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The canonical form of a directory option; empty stays empty. `what` names the option in
// the refusals ("Trigger directory").
std::string canonicalDirectory(const std::string& text, const std::string& what)
{
    // An option that was not given arrives here as empty text. canonical would fail on it, so it
    // has to return before that call.
    if (text.empty())
        return text;
    boost::system::error_code ec;
    // canonical makes the path absolute and resolves symbolic links, so a later change of working
    // directory does not alter its meaning. It needs the path to exist; a missing directory is
    // reported through ec and refused below.
    boost::filesystem::path canonical = boost::filesystem::canonical(text, ec);
    if (ec)
        throw CommandLineError(what + " '" + text + "' is not valid.", ExitCode_CommandLine);
    // A file there would only fail later, when the first state file or trigger is written.
    if (!boost::filesystem::is_directory(canonical, ec))
        throw CommandLineError(what + " '" + text + "' is not a directory.",
                               ExitCode_CommandLine);
    return canonical.string();
}

} // namespace

// Probes about once a second until a route exists (true) or kNetworkWaitMicros has passed (false).
// An empty hook falls back to the real probe or the real sleep, so a caller can replace either one
// alone.
bool waitForNetwork(const NetworkWaitHooks& hooks)
{
    // The monotonic clock keeps the limit right even if the wall clock is set while the host is
    // starting.
    const u64 start = w4::monotonicMicros();
    for (;;) {
        if (hooks.probe ? hooks.probe() : probeRoute())
            return true;
        QV_LOG_INFO("%s", "Waiting for network to be available...");
        if (hooks.sleep)
            hooks.sleep(1000);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        // The limit is checked after the pause, so there is at least one probe and, when that
        // fails, one full pause. The wait can run past the limit by the length of a probe and a
        // pause.
        if (w4::monotonicMicros() - start >= kNetworkWaitMicros)
            return false;
    }
}

// The two numbers are the line length of the help text and the least width left for descriptions.
// Each option stores a pointer to a member of this object, so the object must stay at its address
// until parseOptions has notified them.
ServerCommand::ServerCommand()
    : mVisible("quorvelle server [options] -- start server", 100, 40), mHidden("", 100, 40)
{
    // Nothing below writes a configuration field yet: values and defaults arrive at po::notify. A
    // bool_switch takes no word and starts as false, while a po::value on a bool needs an explicit
    // word, which is how options that default to true can be turned off. The receiver port default
    // carries its own text because a vector cannot be printed by the library.
    ServerConfig& sc = mServerConfig;
    ReceiverConfig& rc = mReceiverConfig;
    // The option descriptions copy their help text, so these two strings may end with the
    // constructor.
    const std::string tlsHelp = "Minimum allowed SSL protocol (" + joinNames(kTlsVersions) + ").";
    const std::string cipherHelp =
        std::string("Minimum allowed cipher for transfers (") + minCipherText(0) + "," +
        minCipherText(1) + "," + minCipherText(2) + "," + minCipherText(3) + ").";

    // clang-format off
    mVisible.add_options()
        ("api-host", po::value(&sc.apiHost)->default_value(""),
         "TCP client API host address. If specified, bind API to listen on this address (overrides api-allow-remote-control).")
        ("api-port", numberValue(&sc.apiPort)->default_value(8886),
         "TCP client API control port.")
        ("api-allow-remote-control", po::bool_switch(&sc.apiAllowRemoteControl),
         "Allow API connections from remote machines (can be overriden by api-host).")
        ("api-min-ssl-version", po::value(&mApiMinSslVersion)->default_value("TLS1.2"),
         tlsHelp.c_str())
        ("api-ssl-cert", po::value(&mApiSslCert),
         "Path to a file containing the SSL certificate to use for API connections. --ssl-cert-key must also be specified.")
        ("api-ssl-cert-key", po::value(&mApiSslCertKey),
         "Path to a file containing the SSL private key to use for API connections. --ssl-cert must also be specified.")
        ("api-connect", po::value(&mApiConnect),
         "Actively create an API connection to the specified client.")
        ("api-disable-shared-tokens", po::bool_switch(&sc.disableSharedTokens),
         "Disable the creation and use of tokens for anonymous downloads.")
        ("api-disable-api-tokens", po::bool_switch(&sc.disableApiTokens),
         "Disable the creation and use of API tokens for anonymous server auth.")
        ("max-file-write-cache-size", numberValue(&sc.maxFileWriteCacheSize)->default_value(4294967296ull),
         "Maximum size, in bytes, of data to buffer when writing files. Applies system-wide.")
        ("max-file-write-threads", numberValue(&sc.maxFileWriteThreads)->default_value(4),
         "Maximum number of simultaneous file writes. Applies system-wide.")
        ("max-cloud-cache-size", numberValue(&sc.maxCloudCacheSize)->default_value(4294967296ull),
         "Maximum size, in bytes, of cloud storage cache.")
        ("max-cloud-cache-download-size", numberValue(&sc.maxCloudCacheDownloadSize)->default_value(52428800ull),
         "Maximum size, in bytes, of cloud storage cache to use per download.")
        ("max-cloud-cache-upload-size", numberValue(&sc.maxCloudCacheUploadSize)->default_value(4242538496ull),
         "Maximum size, in bytes, of cloud storage cache to use per upload.")
        ("max-cloud-connections", numberValue(&sc.maxCloudConnections)->default_value(16),
         "Maximum number of simultaneous connections to cloud storage.")
        ("cloud-cache-file", po::value(&sc.cloudCacheFile),
         "A file to use for caching cloud requests. Must exist and be at least --max-cloud-cache-size bytes big.")
        ("max-cloud-retry", numberValue(&sc.maxCloudRetry)->default_value(6),
         "Maximum retry count for cloud requests.")
        ("default-file-driver-read", po::value(&mDefaultFileDriverRead),
         "Backend file driver to use for reading (mem_map, raw)")
        ("default-file-driver-write", po::value(&mDefaultFileDriverWrite),
         "Backend file driver to use for writing (mem_map, raw)")
        ("sandbox-dir", po::value(&mSandboxDir),
         "Sandbox quorvelle into path. %u token can be used for user name.")
        ("trigger-dir", po::value(&mTriggerDir),
         "Folder containing trigger scripts.")
        ("trigger-on-api", po::bool_switch(&mTriggerOnApi),
         "Spawn a trigger for every API command.")
        ("trigger-log", po::bool_switch(&mTriggerLog),
         "Log trigger activity and trigger output (macOS/Linux: output goes to stdout and cannot be redirected to the log file specified by --log).")
        ("persistent-state-dir", po::value(&mPersistentStateDir),
         "Folder to store persistent server state.")
        ("at-rest-key-file", po::value(&sc.atRestKeyFile),
         "File holding the 64-byte key that seals stored secrets (default: at_rest.key in the persistent state directory).")
        ("persistent-destinations", po::value(&sc.persistentDestinations),
         "Load and save destinations (if persistent-state-dir is present).")
        ("persistent-transfers", po::value(&sc.persistentTransfers),
         "Load and save transfers (if persistent-state-dir is present). persistent-destinations is required.")
        ("send-host", po::value(&sc.sendHost)->default_value(""),
         "UDP sender host address. If specified, bind server to create outgoing connections on this address.")
        ("send-default-relay-host", po::value(&sc.sendDefaultRelayHost)->default_value(""),
         "TCP relay host address. If specified, use this relay address for all new destinations.")
        ("send-default-relay-port", numberValue(&sc.sendDefaultRelayPort)->default_value(8887),
         "TCP relay host control port. If specified, use this relay port for all new destinations.")
        ("recv-host", po::value(&rc.recvHost)->default_value(""),
         "UDP receiver host address. If specified, bind server to listen on this address.")
        ("recv-port", numberValue(&rc.ports)->multitoken()->default_value(std::vector<u16>{8886}, "8886"),
         "UDP receiver port.")
        ("recv-auth-required", po::value(&rc.authRequired)->default_value(true),
         "Auth is required to receive transfers (always true when the server is running as root).")
        ("recv-relay-host", po::value(&rc.relayHost)->default_value(""),
         "TCP relay host address. If specified, route Receiver traffic through this relay address.")
        ("recv-relay-port", numberValue(&rc.relayPort)->default_value(8887),
         "TCP relay host control port.")
        ("recv-relay-multiplex", po::value(&rc.relayMultiplex)->default_value(true),
         "TCP relay supports port multiplexing.")
        ("recv-nat-traversal", po::value(&rc.natTraversal)->default_value(false),
         "Uses UPnP and NAT-PMP to open UDP receiver port on the Internet Gateway Device.")
        ("recv-allow-discovery", po::value(&rc.allowDiscovery)->default_value(true),
         "Server will respond to discovery requests on this network.")
        ("name", po::value(&sc.name),
         "Specify a name for this server.")
        ("superuser", po::value(&mSuperusers)->multitoken(),
         "Specify a user name that will be recognized as a superuser (multi-use).")
        ("supergroup", po::value(&mSupergroups)->multitoken(),
         "Specify a group name whose members will be recognized as superusers (multi-use).")
        ("incoming-rate-limit", numberValue(&sc.incomingRateLimits)->multitoken(),
         "Cap on the incoming bandwidth in kilobits per second.")
        ("outgoing-rate-limit", numberValue(&sc.outgoingRateLimit),
         "Cap on the outgoing bandwidth in kilobits per second.")
        ("borrow-incoming-rate", po::bool_switch(&sc.borrowIncomingRate),
         "Increase the outgoing rate limit by unused incoming rate.")
        ("borrow-outgoing-rate", po::bool_switch(&sc.borrowOutgoingRate),
         "Increase the incoming rate limit by unused outgoing rate.")
        ("disable-port-multiplex", po::bool_switch(&sc.disablePortMultiplex),
         "Never reuse the same local port for multiple connections.")
        ("transfer-min-cipher", po::value(&mTransferMinCipher)->default_value("none"),
         cipherHelp.c_str())
        ("log", po::value(&mLog),
         "Output all log data into the given file instead of standard out.")
        ("log-file-creates", po::bool_switch(&mLogFileCreates),
         "Add a log entry for every received file.")
        ("log-level", numberValue(&mLogLevel)->default_value(3),
         "Sets the verbosity of the log output. 0 = fatal errors only; 9 = everything.")
        ("log-transfer-dir", po::value(&mLogTransferDir),
         "Directory that will contain desired individual transfers log data.")
        ("disable-telemetry", po::bool_switch(&mDisableTelemetry),
         "Disable collection of telemetry data.")
        (kResponseFileOption, po::value<std::string>(),
         "response file that contains additional command-line arguments (alternately use '@file').");

    // Accepted like the visible options, since parseOptions joins both groups, but kept out of
    // mVisible. Several have no default on purpose: run and applyTransferOptions ask given()
    // whether they were passed.
    mHidden.add_options()
        ("api-control-port", numberValue(&mApiControlPort),
         "Alias of api-port for backward compatibility.")
        ("pre-established-listener", numberValue(&mPreEstablishedListener),
         "Pre-established listening socket.")
        ("pre-established-connection", numberValue(&mPreEstablishedConnection),
         "Pre-established connected socket.")
        ("pre-established-recv-token", po::bool_switch(&rc.preEstablishedRecvToken),
         "Allow token auth as the local user when receiving.")
        ("debug-trace-packets", po::value(&mTracePackets)->default_value(false),
         "Print out data about all sent and received packets.")
        ("debug-trace-handshake", po::value(&mTraceHandshake)->default_value(false),
         "Print out details of secure handshake processing.")
        ("debug-simulate-packet-loss-sender", numberValue(&mSimulatedLossSender)->default_value(0),
         "Simulated percent packet on egress from senders.")
        ("debug-simulate-packet-loss-receiver", numberValue(&mSimulatedLossReceiver)->default_value(0),
         "Simulated percent packet on egress from the receiver.")
        ("debug-telemetry-host", po::value(&mDebugTelemetryHost),
         "Server to receiver telemetry data. Without it no telemetry is sent.")
        ("debug-telemetry-port", numberValue(&mDebugTelemetryPort)->default_value(8885),
         "Telemetry receiver port.")
        ("debug-telemetry-immediate", po::bool_switch(&mDebugTelemetryImmediate),
         "Publish telelemetry data immediately. Do not buffer.")
        ("debug-max-blocks-per-transfer", numberValue(&sc.maxBlocksPerTransfer)->default_value(0),
         "Maximum number of blocks (256 bytes) in a single transfer.")
        ("external-address", po::value(&sc.externalAddress),
         "Specify FQDN or IP address and port that will be used to create links (host:API-port)")
        ("default-file-driver", po::value(&mDefaultFileDriver),
         "Backend file driver to use (mem_map, raw)")
        ("websocket-client-origin-keyword", po::value(&sc.websocketOriginKeyword),
         "Specify the keyword of origin for the server to accept websocket client in handshake.");
    // clang-format on
}

// Fills every bound member and returns the words that came from a response file, empty when none
// was named; run needs them for its log line. It must come before anything else that reads an
// option.
std::vector<std::string> ServerCommand::parseOptions(int argc, char** argv)
{
    po::options_description all("All options", 100, 40);
    all.add(mVisible).add(mHidden);
    const po::positional_options_description noPositional;
    // Skips the program name and the command word. The min keeps the range valid for a short argv:
    // with argc 1 both ends are argv + 1 and the list is empty.
    const std::vector<std::string> words(argv + std::min(argc, 2), argv + argc);

    const po::parsed_options commandLine = parseCommandWords(words, all, noPositional, true);
    mVariables.clear();
    // The command line is stored before the response file is looked for, because the option naming
    // that file has to be in mVariables by then.
    po::store(commandLine, mVariables);
    std::vector<std::string> fileWords;
    if (given(kResponseFileOption))
        fileWords = readResponseFile(mVariables, noPositional, all, commandLine);
    // Only here do the bound members receive their values, so response file words must have been
    // handled already.
    po::notify(mVariables);

    // Has to follow notify, which writes the api-port default. With --api-control-port 9000 alone,
    // notify sets apiPort to 8886 and this line then makes it 9000; when both options are given
    // the alias wins.
    if (given("api-control-port"))
        mServerConfig.apiPort = mApiControlPort;
    return fileWords;
}

// The name must match a table row exactly, so "tls1.2" and "1.2" are refused.
u32 ServerCommand::minimumTlsVersion() const
{
    u32 version = 0;
    if (!lookupName(kTlsVersions, mApiMinSslVersion, &version))
        throw CommandLineError("Invalid SSL protocol version: " + mApiMinSslVersion + ".",
                               ExitCode_CommandLine);
    return version;
}

// Needs the parsed members. run calls it once the log file is open and before the options line, so
// that line already obeys the chosen level.
void ServerCommand::applyLogSettings() const
{
    w4::setLogVerbosity(mLogLevel);
    setLogFileCreates(mLogFileCreates);
}

// Checks the remaining options and turns their text into configuration values, throwing at the
// first bad one. It appends to apiConnect, so calling it twice on one object would list each
// address twice. run calls it inside its try block, where a refusal also shuts the API security
// context down.
void ServerCommand::applyTransferOptions()
{
    ServerConfig& sc = mServerConfig;
    for (const std::string& text : mApiConnect) {
        HostAndPort address;
        if (!parseHostAndPort(text, address))
            throw CommandLineError("\"" + text +
                                       "\" is not a valid address. Expected address of the form "
                                       "\"<address>:<port>\"",
                                   ExitCode_CommandLine);
        sc.apiConnect.push_back(address);
    }

    // Certificate and key are accepted as a pair or not at all. With neither given, both paths are
    // passed on as they stand.
    if (given("api-ssl-cert") && !given("api-ssl-cert-key"))
        throw CommandLineError(
            "Cannot specify --api-ssl-cert without also specifying --api-ssl-cert-key",
            ExitCode_CommandLine);
    if (given("api-ssl-cert-key") && !given("api-ssl-cert"))
        throw CommandLineError(
            "Cannot specify --api-ssl-cert-key without also specifying --api-ssl-cert",
            ExitCode_CommandLine);
    sc.apiSslCertPath = mApiSslCert;
    sc.apiSslKeyPath = mApiSslCertKey;

    // The upload share is what the cache leaves beside one download (unsigned: a download
    // size above the cache size leaves the upload size as it is, and the check below fails).
    sc.maxCloudCacheUploadSize = std::min(sc.maxCloudCacheUploadSize,
                                          sc.maxCloudCacheSize - sc.maxCloudCacheDownloadSize);
    // With the default sizes the share above is 4294967296 - 52428800 = 4242538496, exactly the
    // upload default. With a cache of 1073741824 it drops to 1021313024, so a smaller cache needs
    // no matching upload option.
    if (sc.maxCloudCacheSize < kMinCloudCacheSize)
        throw CommandLineError("Cannot specify a maximum value of cloud cache less than " +
                                   std::to_string(kMinCloudCacheSize) + " bytes",
                               ExitCode_CommandLine);
    if (sc.maxCloudCacheDownloadSize < kMinCloudTransferCacheSize)
        throw CommandLineError(
            "Cannot specify a maximum value of cloud download cache less than " +
                std::to_string(kMinCloudTransferCacheSize) + " bytes",
            ExitCode_CommandLine);
    // Tests the derived share, not just the word given: a download size close to the cache size
    // can cause this refusal although the upload option was never used.
    if (sc.maxCloudCacheUploadSize < kMinCloudTransferCacheSize)
        throw CommandLineError("Cannot specify a maximum value of cloud upload cache less than " +
                                   std::to_string(kMinCloudTransferCacheSize) + " bytes",
                               ExitCode_CommandLine);
    // Catches the wrapped subtraction. A cache of 1073741824 with a download size of 2147483648
    // wraps to a huge number, min keeps the upload value, and the first comparison refuses the
    // pair if the minimum checks let it through.
    if (sc.maxCloudCacheSize < sc.maxCloudCacheDownloadSize ||
        sc.maxCloudCacheSize < sc.maxCloudCacheUploadSize)
        throw CommandLineError("Maximum value of file cache must be larger than the max "
                               "download and max upload cache sizes",
                               ExitCode_CommandLine);
    if (sc.maxCloudConnections == 0)
        throw CommandLineError("At least 1 cloud connection is required", ExitCode_CommandLine);

    if (!parseMinCipher(mTransferMinCipher, &sc.minCipher))
        throw CommandLineError("Invalid cipher: " + mTransferMinCipher + ".",
                               ExitCode_CommandLine);
    // One option sets the floor for both directions.
    mReceiverConfig.minCipher = sc.minCipher;

    // The general driver option fills in only the direction that has no option of its own: general
    // "raw" with read "mem_map" reads through mem_map and writes raw.
    std::string readDriver = mDefaultFileDriverRead;
    std::string writeDriver = mDefaultFileDriverWrite;
    if (given("default-file-driver")) {
        if (!given("default-file-driver-read"))
            readDriver = mDefaultFileDriver;
        if (!given("default-file-driver-write"))
            writeDriver = mDefaultFileDriver;
    }
    const bool readSet = given("default-file-driver-read") || given("default-file-driver");
    const bool writeSet = given("default-file-driver-write") || given("default-file-driver");
    // With no driver option for a direction its text is not parsed, and the configuration keeps
    // the driver it already had.
    if (readSet && !parseFileDriver(readDriver, &sc.readDriver))
        throw CommandLineError("Invalid file driver: " + readDriver + ".", ExitCode_CommandLine);
    if (writeSet && !parseFileDriver(writeDriver, &sc.writeDriver))
        throw CommandLineError("Invalid file driver: " + writeDriver + ".", ExitCode_CommandLine);
}

// Runs before run sets up users, security or services, so a refusal here has nothing to take down.
// An empty trigger directory stays empty, which tells startSingletons not to start the triggers.
void ServerCommand::checkDirectories()
{
    mServerConfig.persistentStateDir =
        canonicalDirectory(mPersistentStateDir, "Persistent state directory");
    mServerConfig.triggerDir = canonicalDirectory(mTriggerDir, "Trigger directory");
}

// Throws as soon as a service fails to start and leaves those already built in their static
// pointers; the catch block in run deletes them. The checks on empty slots mean that a second
// server cannot be started while the first one's services exist.
void ServerCommand::startSingletons()
{
    // Nothing is reported unless an endpoint is named.
    if (std::unique_ptr<RemoteTelemetryManager> telemetry = RemoteTelemetryManager::create(
            mDisableTelemetry, given("debug-telemetry-host") ? mDebugTelemetryHost : std::string(),
            mDebugTelemetryPort, mDebugTelemetryImmediate)) {
        TelemetryManager*& sManager = TelemetryManager::sManager;
        QV_CHECK_FATAL(nullptr == sManager);
        // Ownership passes to the static pointer. When create returns null the slot stays null,
        // which the stop and delete steps allow for.
        sManager = telemetry.release();
    }

    TriggerManager*& sManager = TriggerManager::sManager;
    QV_CHECK_FATAL(NULL == sManager);
    // Stored before start is tried, so that the manager can be deleted through the static pointer
    // if start fails. It exists even without a trigger directory; then it is simply not started.
    sManager = new TriggerManager();
    if (!mServerConfig.triggerDir.empty() &&
        !sManager->start(mServerConfig.triggerDir, mTriggerOnApi, mTriggerLog))
        throw CommandLineError("Failed to start trigger service.", ExitCode_CommandLine);

    EventLog*& sEventLog = EventLog::sEventLog;
    QV_CHECK_FATAL(nullptr == sEventLog);
    sEventLog = new EventLog();
    if (!sEventLog->start())
        throw CommandLineError("Failed to start event logging service.", ExitCode_StartFailed);
    // Posted only after a successful start.
    sEventLog->postServerStarted();
}

// Stops the services in the reverse of their start order but keeps the objects, because run may
// end the process right afterwards without deleting anything.
void ServerCommand::stopSingletons()
{
    // Each stop is false only for a service that is not running (no trigger directory, a
    // start that failed): nothing is left to stop then.
    if (EventLog::sEventLog) {
        // The closing event has to be posted while the log is still running.
        EventLog::sEventLog->postServerStopped();
        (void)EventLog::sEventLog->stop();
    }
    if (TriggerManager::sManager)
        (void)TriggerManager::sManager->stop();
    if (TelemetryManager::sManager)
        (void)TelemetryManager::sManager->stop();
}

// For the normal end only, after stopSingletons. A successful startSingletons leaves an event log
// and a trigger manager, so both are checked; telemetry is optional, and deleting a null pointer
// does nothing.
void ServerCommand::deleteSingletons()
{
    EventLog*& sEventLog = EventLog::sEventLog;
    QV_CHECK_FATAL(nullptr != sEventLog);
    delete sEventLog;
    sEventLog = nullptr;
    TriggerManager*& sManager = TriggerManager::sManager;
    QV_CHECK_FATAL(NULL != sManager);
    delete sManager;
    sManager = nullptr;
    delete TelemetryManager::sManager;
    TelemetryManager::sManager = nullptr;
}

// The order matters: options, log, checks that need no clean-up, users and security, network wait,
// services, server, then teardown. Apart from the timed-out result, which leaves through _Exit,
// failures reach the caller as exceptions.
void ServerCommand::run(int argc, char** argv)
{
    const std::vector<std::string> fileWords = parseOptions(argc, argv);

    w4::setConsoleControlHandler(&ignoreConsoleEvent);

    if (!mLog.empty()) {
        // Opened before the first log line of this method, so that the options line lands in the
        // file. The log writer and the crash log share this one stream.
        FILE* logFile = openAppendLogFile(mLog);
        if (!logFile)
            throw CommandLineError("Failed to open log file " + mLog, ExitCode_LogFile);
        w4::LogWriter::start(logFile);
        w4::crashLog_setLogFile(logFile);
    }

    applyLogSettings();

    // Response file words come first, then the command line without program name and command word.
    // "server --log-level 5" logs "Command-line options: --log-level 5 ".
    std::string optionsLine = "Command-line options: ";
    for (const std::string& word : fileWords)
        optionsLine += word + " ";
    for (int i = 2; i < argc; ++i)
        optionsLine += std::string(argv[i]) + " ";
    QV_LOG_DEBUG_INFO("%s", optionsLine.c_str());

    setPacketTraceEnabled(mTracePackets);
    setHandshakeTraceEnabled(mTraceHandshake);
    // These are percentages, so larger values are cut down: 250 becomes 100, which is also what is
    // stored back.
    mSimulatedLossSender = std::min<u32>(mSimulatedLossSender, 100);
    mSimulatedLossReceiver = std::min<u32>(mSimulatedLossReceiver, 100);
    setSimulatedPacketLoss(mSimulatedLossSender, mSimulatedLossReceiver);
    // Zero, the default, passes; 1 to 9 are refused and 10 is the smallest limit accepted.
    if (mServerConfig.maxBlocksPerTransfer >= 1 && mServerConfig.maxBlocksPerTransfer <= 9)
        throw CommandLineError("Max blocks per transfer must be at least 10.",
                               ExitCode_CommandLine);

    mServerConfig.revision = kRevision;
    mServerConfig.buildDate = buildDateText();

    checkDirectories();

    if (mServerConfig.persistentTransfers && !mServerConfig.persistentDestinations)
        throw CommandLineError("Cannot persist transfers without also persisting destinations.",
                               ExitCode_CommandLine);

    User::initialize(mSandboxDir, mSuperusers, mSupergroups);

    // Looked up before the security context is initialized, so an unknown protocol name throws
    // while there is nothing to shut down.
    const u32 tlsVersion = minimumTlsVersion();
    APISecurityContext::initialize(tlsVersion);
    // Without a route after the wait the server starts all the same; the wait has said so.
    if (!skipNetworkWait())
        (void)waitForNetwork();

    // From here on a refusal also takes down what the start-up built, so that no server
    // thread outlives the command.
    Socket listener;
    // Both sockets are declared outside the try block because the API manager is started after it.
    // Without the matching options they are passed on with nothing attached.
    Socket connection;
    try {
        applyTransferOptions();

        if (!mLogTransferDir.empty()) {
            if (!w4::createDirectories(mLogTransferDir))
                throw CommandLineError(
                    "Can't create or access to the log directory: " + mLogTransferDir,
                    ExitCode_LogFile);
            QV_LOG_INFO("Using %s as individual log transfer dir", mLogTransferDir.c_str());
            // Changes a copy and sets it back whole, so the other log settings keep their values.
            w4::LogConfig config = w4::sLogConfig;
            config.transferLogDir = mLogTransferDir;
            w4::setLogConfig(config);
        }

        startSingletons();

        // The descriptor is tested before attach, so a wrong number is refused and never becomes a
        // socket this method would later close.
        if (given("pre-established-listener")) {
            if (!isSocketDescriptor(mPreEstablishedListener))
                throw CommandLineError("Invalid pre-established listen socket.",
                                       ExitCode_StartFailed);
            listener.attach(static_cast<SocketHandle>(mPreEstablishedListener));
        }
        if (given("pre-established-connection")) {
            if (!isSocketDescriptor(mPreEstablishedConnection))
                throw CommandLineError("Invalid pre-established connection socket.",
                                       ExitCode_StartFailed);
            connection.attach(static_cast<SocketHandle>(mPreEstablishedConnection));
        }
    } catch (...) {
        // Deleting stops each one.
        delete EventLog::sEventLog;
        // deleteSingletons cannot be used here: its checks demand an event log and a trigger
        // manager, and start-up may have failed before either existed. Plain deletes cope with
        // empty slots.
        EventLog::sEventLog = nullptr;
        delete TriggerManager::sManager;
        TriggerManager::sManager = nullptr;
        delete TelemetryManager::sManager;
        TelemetryManager::sManager = nullptr;
        APISecurityContext::shutdown();
        // Rethrows the same exception, so the caller still sees the original message and exit
        // code.
        throw;
    }

    const u64 instanceId = makeInstanceId();

    // start returns once the server has ended or could not start. The result only picks the way
    // out; the services are stopped in each case.
    auto apiManager = std::make_unique<APIManager>(false, instanceId);
    const int result = apiManager->start(mServerConfig, mReceiverConfig, listener, connection);
    // On a forced exit the API manager has shut the log writer down, which closed the log
    // file: a crash from here on must not write through the stale stream.
    if (result == APIManager::StartResult_ThreadsTimedOut)
        w4::crashLog_setLogFile(nullptr);

    stopSingletons();

    if (result == APIManager::StartResult_ThreadsTimedOut) {
        // The API manager has logged why and shut the log writer down.
        std::fflush(nullptr);
        // _Exit runs no destructors and no exit handlers and need not flush streams, hence the
        // fflush before it. The services and the API manager are deliberately left undeleted on
        // this path.
        std::_Exit(ExitCode_Success);
    }

    deleteSingletons();
    // The manager goes before the sockets it was started with. They are closed only if something
    // was attached to them.
    apiManager.reset();
    if (connection.isValid())
        connection.close();
    if (listener.isValid())
        listener.close();
    APISecurityContext::shutdown();

    // Reported last, because throwing earlier would skip the teardown above.
    if (result == APIManager::StartResult_Failed)
        throw CommandLineError("Could not start server", ExitCode_StartFailed);
}

} // namespace vq

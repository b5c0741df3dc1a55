/*
 * Turns the words after the command word into settings and then hands control to a RelayServer.
 * The options, merged with a response file when one is named, reach the members only at notify;
 * logging, the port check and the client networks follow in that order. The server is created
 * last, so a bad setting is refused before it exists.
 */
#include "commands/relayservercommand.h"

#include <netinet/in.h>

#include <algorithm>

#include "arch/log.h"
#include "arch/logwriter.h"
#include "arch/netaddress.h"
#include "commands/commandlineerror.h"
#include "commands/logfile.h"
#include "commands/optionvalues.h"
#include "commands/responsefile.h"
#include "server/net/relayserver.h"

namespace vq {

namespace {
// The server command's default verbosity: errors, warnings and information lines.
constexpr u32 kRelayLogVerbosity = 3;
} // namespace

// The option table keeps the addresses of mControlPort, mLog and mAllowClients, so this object
// must stay in place until run() has stored the values.
RelayServerCommand::RelayServerCommand()
    : mOptions("quorvelle relay_server [options] -- start relay server", 100, 40)
{
    // clang-format off
    mOptions.add_options()
        ("control-port", numberValue(&mControlPort)->default_value(kDefaultControlPort),
         "TCP packet forwarding control port.")
        ("log", po::value(&mLog)->default_value(""),
         "Output all log data into the given file instead of standard out.")
        ("allow-client", po::value(&mAllowClients),
         "Address or CIDR block of a server allowed to use the relay (repeatable; default 127.0.0.0/8).")
        (kResponseFileOption, po::value<std::string>(),
         "response file that contains additional command-line arguments (alternately use '@file').");
    // clang-format on
}

void RelayServerCommand::run(int argc, char** argv)
{
    po::options_description all("All options", 80, 40);
    all.add(mOptions);
    const po::positional_options_description noPositional;
    // Skips the program name and the command word; min keeps the start inside argv, so an argc of
    // 1 gives an empty list.
    const std::vector<std::string> words(argv + std::min(argc, 2), argv + argc);

    const po::parsed_options commandLine = parseCommandWords(words, all, noPositional, true);
    po::variables_map variables;
    po::store(commandLine, variables);
    if (variables.count(kResponseFileOption))
        readResponseFile(variables, noPositional, all, commandLine);
    // Must come after the response file is merged, since readResponseFile clears and refills the
    // map.
    po::notify(variables);

    if (!mLog.empty()) {
        FILE* logFile = openAppendLogFile(mLog);
        if (!logFile)
            throw CommandLineError("Failed to open log file " + mLog, ExitCode_LogFile);
        w4::LogWriter::start(logFile);
    }
    // Without the error bit the relay's failures would never reach the log.
    w4::setLogVerbosity(kRelayLogVerbosity);

    // The cast lets one comparison refuse negatives too: -1 becomes 4294967295, above 65535.
    if (static_cast<u32>(mControlPort) > 65535)
        throw CommandLineError("Invalid port: " + std::to_string(mControlPort),
                               ExitCode_CommandLine);

    std::vector<IPv4Network> allowed;
    for (const std::string& text : mAllowClients) {
        IPv4Network network;
        std::string error;
        if (!parseIPv4Network(text, &network, &error))
            throw CommandLineError(error, ExitCode_CommandLine);
        allowed.push_back(network);
    }

    RelayServer server;
    // Given networks replace the default ones rather than adding to them.
    server.setAllowedClients(allowed.empty() ? defaultRelayClientNetworks() : allowed);
    if (!server.run(NetAddress(INADDR_ANY, static_cast<u16>(mControlPort))))
        throw CommandLineError("Could not start relay server", ExitCode_StartFailed);
}

} // namespace vq

// The quorvelle program: prepares the process-wide services, runs the command named by the
// first argument, and turns its outcome into the exit code.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "arch/alarm.h"
#include "arch/crashlog.h"
#include "arch/file.h"
#include "arch/log.h"
#include "arch/logwriter.h"
#include "commands/apiservercommand.h"
#include "commands/clientapicommand.h"
#include "commands/commandlineerror.h"
#include "commands/locale.h"
#include "commands/relayservercommand.h"
#include "commands/version.h"
#include "server/secure/qorsocketsecure.h"

namespace {

// Needs all three command objects, because each one holds the description of its own options.
void printHelp(const vq::ServerCommand& server, const vq::RelayServerCommand& relay,
               const vq::ApiClientCommand& api)
{
    std::cout << "quorvelle --version -- print version information\n\n"
              << server.visibleOptions() << "\n"
              << relay.options() << "\n"
              << api.options() << "\n";
    std::cout.flush();
}

void reportError(const std::exception& error)
{
    std::fprintf(stderr, "Quorvelle command error: %s\n\n", error.what());
}

} // namespace

int main(int argc, char** argv)
{
    // setlocale changes state of the whole process, so it runs before any service is started.
    vq::installProcessLocale();

    // Arguments arrive as UTF-8 bytes already; the copies are what every later step sees.
    std::vector<std::string> arguments(argv, argv + argc);
    // These point into the buffers of the strings in arguments, so that vector must not grow,
    // shrink or be reassigned while args is in use. The closing null keeps the argv convention
    // that args[argc] is null.
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    char** args = pointers.data();

    // The crash log is set up before the other services, so that it already knows the command line
    // and version while they start. Its hook drains the log writer before a crash is reported.
    w4::crashLog_initialize("quorvelle");
    w4::crashLog_setCommandLine(argc, args);
    w4::crashLog_setVersionText(vq::crashLogVersionText());
    w4::crashLog_setPreCrashHook(&w4::LogWriter::drain, nullptr);

    w4::LogWriter::start(stdout);
    w4::LogConfig config;
    config.abortOnError = false;
    config.sink = &w4::consoleLogSink;
    config.sinkContext = nullptr;
    config.logFile = nullptr;
    config.levelMask = w4::LogLevel_Audit | w4::LogLevel_Info;
    config.transferLogDir.clear();
    w4::setLogConfig(config);
    w4::initPathLocale();

    if (!w4::AlarmManager::initialize()) {
        std::fputs("Failed to allocate thread resources.\n", stderr);
        // Leaves before any command is built; the shell sees this -1 as 255.
        return vq::ExitCode_Unexpected;
    }

    if (!vq::QorSocketSecure::selfTest())
        std::fputs("Encryption test failed.\n", stderr);

    int exitCode = vq::ExitCode_Success;
    {
        // All three are built whichever command runs, since the help text prints the options of
        // each.
        vq::ServerCommand server;
        vq::RelayServerCommand relay;
        vq::ApiClientCommand api;
        bool showVersion = false;
        bool showHelp = false;

        // Without a command the help is printed, but the exit code is still a failure.
        if (argc < 2) {
            showHelp = true;
            exitCode = vq::ExitCode_Unexpected;
        } else {
            const char* word = args[1];
            // The order of the handlers matters: the first two types also derive from
            // std::exception, so the general handler has to come last or their exit codes would be
            // lost.
            try {
                // Command names must match in case; the version and help switches below need not.
                if (std::strcmp(word, "server") == 0) {
                    server.run(argc, args);
                } else if (std::strcmp(word, "relay_server") == 0) {
                    relay.run(argc, args);
                } else if (std::strcmp(word, "api") == 0) {
                    // Only this command returns an exit code; the other two leave it at success
                    // unless they throw. It also gets the original argv, because args holds copies
                    // and hiding a secret there would leave the process's own arguments unchanged.
                    exitCode = api.run(argc, args, argv);
                } else if (strcasecmp(word, "--version") == 0) {
                    showVersion = true;
                } else if (strcasecmp(word, "-h") == 0 || strcasecmp(word, "--help") == 0) {
                    showHelp = true;
                } else {
                    // Set before the throw, so the error goes to standard error first and the help
                    // follows, with exit code 1.
                    showHelp = true;
                    throw vq::CommandLineError(std::string(word) + " is not a valid command.",
                                               vq::ExitCode_CommandLine);
                }
            } catch (const vq::CommandLineError& error) {
                reportError(error);
                exitCode = error.exitCode();
            } catch (const boost::program_options::error& error) {
                reportError(error);
                exitCode = vq::ExitCode_CommandLine;
            } catch (const std::exception& error) {
                reportError(error);
                exitCode = vq::ExitCode_Unexpected;
            }
        }

        if (showVersion)
            std::fputs(vq::versionText().c_str(), stdout);
        if (showHelp)
            printHelp(server, relay, api);
        std::fflush(stdout);

        w4::AlarmManager::shutdown();
        // Goes before the log writer's shutdown, since the pre-crash hook calls into that writer.
        w4::crashLog_shutdown();
        // The log writer closes a command's log file; crash reports must not reach it after.
        w4::crashLog_setLogFile(nullptr);
        w4::LogWriter::shutdown();
    }
    return exitCode;
}

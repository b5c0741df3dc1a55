// quorvelle-service: "install" and "uninstall" manage the systemd unit; any other command
// line is the run mode that the unit starts.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arch/crashlog.h"
#include "arch/event.h"
#include "arch/log.h"
#include "commands/responsefile.h"
#include "service/serviceevents.h"
#include "service/serviceinstaller.h"
#include "service/servicerunner.h"

namespace {

// Set on the signal thread and polled by the runner on the main thread; it has file scope because
// the handler receives nothing but the event code.
w4::Event sStopEvent;

// SIGINT, SIGHUP and SIGTERM arrive here on the console signal thread.
void ServiceCtrlHandler(u32 event) {
    if (event == w4::ConsoleEvent_CtrlC || event == w4::ConsoleEvent_Close)
        sStopEvent.set();
}

} // namespace

int main(int argc, char** argv) {
    vq::ServiceEvents events;
    if (argc >= 2 && std::strcmp(argv[1], "install") == 0)
        return vq::Install(stdout);
    if (argc >= 2 && std::strcmp(argv[1], "uninstall") == 0)
        return vq::Uninstall(stdout);

    const std::vector<std::string> arguments(argv + 1, argv + argc);

    w4::LogConfig config;
    config.abortOnError = false;
    config.sink = nullptr;
    config.sinkContext = nullptr;
    config.logFile = stdout;
    config.levelMask = w4::LogLevel_Audit | w4::LogLevel_Info;
    config.transferLogDir.clear();
    w4::setLogConfig(config);

    w4::crashLog_initialize("quorvelle-service");
    w4::crashLog_setCommandLine(argc, argv);
    if (!sStopEvent.create()) {
        events.reportFailureEvent("eventfd");
        return 1;
    }
    // Registered after create() has succeeded, so that a signal finds an event to set.
    w4::setConsoleControlHandler(&ServiceCtrlHandler);

    std::vector<std::string> startParameters;
    // An unset variable leaves the list empty, which makes the runner choose the default server
    // program.
    if (const char* params = std::getenv("QUORVELLE_START_PARAMS"))
        startParameters = vq::splitResponseFileText(params);

    vq::ServiceNotifier notifier;
    // The runner keeps references to these three objects, so they must outlive it.
    vq::ServiceRunner runner(events, notifier, sStopEvent);
    const int code = runner.ServiceMain(arguments, startParameters);
    // Removed only once ServiceMain has returned, so a stop request is heard for as long as the
    // child is being waited for.
    w4::setConsoleControlHandler(nullptr);
    return code;
}

// The service's run mode: starts `quorvelle server` over a verified loopback connection,
// waits for a stop request or the server's end, stops the server in order and turns its exit
// code into a syslog line and the service's own exit code, so that systemd sees a failure.
//
// The program is the first start parameter "--executable=<path>" (surrounding double quotes
// dropped) or else "quorvelle" beside the service program; it and every directory above it
// must be safe for root to run (isTrustedProgram). The child's words are the program, the
// service's own arguments, then the start parameters; "server" alone when there are none.
// With "server" second the child also gets "--pre-established-connection <fd>" and inherits
// that one socket; any other command inherits nothing beyond its standard streams. The child
// never sees NOTIFY_SOCKET, so it cannot speak for the service.
//
// Stop: closing the connection (server mode) gives the server stopWaitMs to save its state
// and end; then it is killed, given killWaitMs, and killed again if need be.
//
// One thread runs everything here; the stop event may be set from any thread.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "arch/event.h"
#include "arch/process.h"
#include "arch/types.h"
#include "service/loopbackpair.h"

namespace vq {

class ServiceEvents;
class ServiceNotifier;

struct ServiceRunSettings {
    // The server's orderly stop saves its state and then waits up to 20 s for API threads.
    u32 stopWaitMs = 30000;
    u32 killWaitMs = 5000;
    // Empty: the running program's own path. The default server program lies beside it.
    std::string ownPath;
    LoopbackSocketPair::ListenHook listenHook;
};

// The syslog text for a child's exit code; *isError tells LOG_ERR from LOG_INFO.
std::string exitCodeEventText(u32 exitCode, bool* isError);
// The service's own exit code for a child's exit code: the same 8-bit value, 255 for a code
// that could not be read.
int serviceExitCode(u32 exitCode);

class ServiceRunner {
public:
    ServiceRunner(ServiceEvents& events, ServiceNotifier& notifier, const w4::Event& stopEvent,
                  ServiceRunSettings settings = {});
    ServiceRunner(const ServiceRunner&) = delete;
    ServiceRunner& operator=(const ServiceRunner&) = delete;

    // arguments: the service's own command-line words after its path; startParameters: the
    // words of QUORVELLE_START_PARAMS. Returns the process exit code: the child's, or 1 after
    // a failure to start it.
    int ServiceMain(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& startParameters);

private:
    bool startChild(w4::Process& child, const std::vector<std::string>& argv,
                    const std::set<int>& inherited);
    // Waits until the stop event is set (true) or the child ends (false).
    bool waitForStopOrEnd(w4::Process& child);
    // True when no child is left running: it has ended and was collected.
    bool collectIfEnded(w4::Process& child);

    ServiceEvents& mEvents;
    ServiceNotifier& mNotifier;
    const w4::Event& mStopEvent;
    ServiceRunSettings mSettings;
};

} // namespace vq

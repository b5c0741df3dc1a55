/*
 * Runs one child process from start to exit code. ServiceMain picks the program, builds its words,
 * makes the verified connection when the command is "server", starts the child and then blocks in
 * waitForStopOrEnd. Whatever ends that wait, the same stages follow, each skipped once
 * collectIfEnded reports that no child is left: close the connection, kill, kill again. The exit
 * code is read last and becomes both the event line and the return value.
 */
#include "service/servicerunner.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>

#include "service/programpath.h"
#include "service/serviceevents.h"

namespace vq {

namespace {

constexpr const char kExecutablePrefix[] = "--executable=";
constexpr int kNoPidfdPollMs = 100;

// "/opt/q/x" gives "/opt/q", "/x" gives "/", and a bare "x" gives ".".
std::string dirName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Removes NOTIFY_SOCKET for the length of one child start; only the service's thread touches
// the environment.
class HiddenNotifySocket {
public:
    // The value is copied before unsetenv, since the pointer from getenv need not stay valid.
    // mHeld tells a variable that was set but empty from one that was absent, so the destructor
    // restores exactly what was there and later notifications still reach systemd.
    HiddenNotifySocket() {
        if (const char* value = std::getenv("NOTIFY_SOCKET")) {
            mValue = value;
            mHeld = true;
            ::unsetenv("NOTIFY_SOCKET");
        }
    }
    ~HiddenNotifySocket() {
        if (mHeld)
            ::setenv("NOTIFY_SOCKET", mValue.c_str(), 1);
    }
    HiddenNotifySocket(const HiddenNotifySocket&) = delete;
    HiddenNotifySocket& operator=(const HiddenNotifySocket&) = delete;

private:
    std::string mValue;
    bool mHeld = false;
};

} // namespace

std::string exitCodeEventText(u32 exitCode, bool* isError) {
    *isError = exitCode != 0;
    switch (exitCode) {
    case 0: return "Server terminated successfully";
    case 1: return "Server terminated: invalid argument";
    case 2: return "Server terminated: unsupported hardware";
    case 4: return "Server terminated: could not open response file";
    case 5: return "Server terminated: could not parse response file";
    case 6: return "Server terminated: could not open log file";
    case 7: return "Server terminated: error running the server";
    case 8: return "Server terminated: exit code 8";
    // Code 3 also lands here. The signed conversion prints 0xFFFFFFFF as -1.
    default:
        return "Server terminated unexpectedly with code " +
               std::to_string(static_cast<i32>(exitCode));
    }
}

// A process exit status keeps only 8 bits, so 256 passed on unchanged would read as 0, a success;
// it becomes 255 instead.
int serviceExitCode(u32 exitCode) { return exitCode <= 255 ? static_cast<int>(exitCode) : 255; }

ServiceRunner::ServiceRunner(ServiceEvents& events, ServiceNotifier& notifier,
                             const w4::Event& stopEvent, ServiceRunSettings settings)
    : mEvents(events), mNotifier(notifier), mStopEvent(stopEvent), mSettings(std::move(settings)) {}

bool ServiceRunner::startChild(w4::Process& child, const std::vector<std::string>& argv,
                               const std::set<int>& inherited) {
    std::string reason;
    // Checked straight before the start and for each program, whether named by a parameter or
    // found beside the service.
    if (!isTrustedProgram(argv.front(), &reason)) {
        mEvents.reportErrorEvent("Refusing to run the server program: " + reason);
        return false;
    }
    // Lives until the function returns, so the variable is hidden during start() and restored on
    // success and failure alike.
    HiddenNotifySocket hidden;
    if (!child.start(argv, inherited)) {
        mEvents.reportFailureEvent("posix_spawn");
        return false;
    }
    return true;
}

int ServiceRunner::ServiceMain(const std::vector<std::string>& arguments,
                       const std::vector<std::string>& startParameters) {
    mNotifier.startPending(6000);

    std::string program;
    auto passed = startParameters.begin();
    // Only the first start parameter is looked at; the same option further back goes to the child
    // as an ordinary word. An empty path after the prefix is refused later, in startChild, as not
    // absolute.
    if (passed != startParameters.end() && passed->rfind(kExecutablePrefix, 0) == 0) {
        program = passed->substr(sizeof kExecutablePrefix - 1);
        // The size test keeps a lone quote, which is both front and back, from being cut as a
        // pair.
        if (program.size() >= 2 && program.front() == '"' && program.back() == '"')
            program = program.substr(1, program.size() - 2);
        ++passed;
    } else {
        std::string own = mSettings.ownPath;
        if (own.empty() && !ownExecutablePath(&own)) {
            mEvents.reportFailureEvent("readlink");
            mEvents.reportErrorEvent("Could not resolve path to server");
            return 1;
        }
        program = dirName(own) + "/quorvelle";
    }
    mEvents.reportInfoEvent("Launching server executable " + program);

    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.insert(argv.end(), passed, startParameters.end());
    // Ensures that argv[1] exists for the test below. When the service has no arguments of its
    // own, the first remaining start parameter takes that place and decides the mode.
    if (argv.size() == 1)
        argv.push_back("server");
    const bool serverMode = argv[1] == "server";

    w4::Process child;
    LoopbackSocketPair pair;
    std::set<int> inherited;
    if (serverMode) {
        if (!pair.createLoopbackSocketPair(mNotifier, mSettings.listenHook)) {
            mEvents.reportErrorEvent("Could not create primary socket connection");
            return 1;
        }
        // The child learns the descriptor by number, so the same handle must also be in
        // `inherited` to stay open under that number.
        argv.push_back("--pre-established-connection");
        argv.push_back(std::to_string(pair.accepted.handle()));
        inherited.insert(pair.accepted.handle());
    }
    // Continues the falling hints: 6000 at the start, 5100 to 3700 while accepting, 3000 for the
    // spawn.
    mNotifier.startPending(3000);
    if (!startChild(child, argv, inherited)) {
        mEvents.reportErrorEvent("Could not start server process");
        return 1;
    }
    // From now on only the child holds the accepted end.
    pair.accepted.close();
    pair.listener.close();
    // Sent once the child process has been started, without waiting for a word from it; the
    // failures above return before this, so systemd sees a start that never became ready.
    mNotifier.running();
    mEvents.reportInfoEvent("Server started");

    if (waitForStopOrEnd(child))
        mNotifier.stopping();

    if (serverMode) {
        // The server takes the closed connection as its request to stop; other commands have no
        // such channel and go straight to the kill below.
        pair.connecting.close();
        if (!collectIfEnded(child))
            (void)child.wait(static_cast<int>(mSettings.stopWaitMs));
    }
    if (!collectIfEnded(child)) {
        (void)child.terminate();
        (void)child.wait(static_cast<int>(mSettings.killWaitMs));
    }
    if (!collectIfEnded(child)) {
        // Waits without a limit only if the kill could be sent; otherwise the child is let go, so
        // that the service can still end.
        if (child.terminate())
            (void)child.wait(-1);
        child.close();
    }

    bool isError = false;
    const std::string text = exitCodeEventText(child.exitCode(), &isError);
    if (isError)
        mEvents.reportErrorEvent(text);
    else
        mEvents.reportInfoEvent(text);
    return serviceExitCode(child.exitCode());
}

bool ServiceRunner::waitForStopOrEnd(w4::Process& child) {
    for (;;) {
        // poll() only looks at the stop event and does not consume it. Without a pidfd just the
        // first entry is passed, and the 100 ms timeout lets wait(0) below notice the child's end.
        pollfd fds[2] = {{mStopEvent.fd(), POLLIN, 0}, {child.pidfd(), POLLIN, 0}};
        const bool havePidfd = child.pidfd() >= 0;
        const int n = ::poll(fds, havePidfd ? 2 : 1, havePidfd ? -1 : kNoPidfdPollMs);
        if (n < 0 && errno != EINTR)
            return false;  // cannot wait: stop the child as after its end
        // Tested before the child, so a stop request wins when both are ready. After EINTR n is
        // -1, neither test matches and the loop goes on.
        if (n > 0 && (fds[0].revents & POLLIN))
            return true;
        if (havePidfd) {
            if (n > 0 && fds[1].revents)
                return false;
        } else if (child.wait(0) != w4::Process::Wait_TimedOut) {
            return false;
        }
    }
}

// With a wait of 0 this never blocks on a running child. If waiting itself fails, the child's
// state is unknown, so it is killed and closed, and the answer is still true: the caller has
// nothing left to stop.
bool ServiceRunner::collectIfEnded(w4::Process& child) {
    if (!child.isStarted())
        return true;
    switch (child.wait(0)) {
    case w4::Process::Wait_Ended:
        child.close();
        return true;
    case w4::Process::Wait_TimedOut:
        return false;
    case w4::Process::Wait_Failed:
        break;
    }
    if (child.terminate())
        (void)child.wait(-1);
    child.close();
    return true;
}

} // namespace vq

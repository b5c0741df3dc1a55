/*
 * Turns service events into syslog lines or sink calls, and service states into systemd
 * notifications; every event line passes through write() and every notification through send().
 */
#include "service/serviceevents.h"

#include <syslog.h>

#include <cerrno>
#include <cstdio>

#include <systemd/sd-daemon.h>

namespace vq {

ServiceEvents::ServiceEvents(Sink sink) : mSink(std::move(sink)) {
    if (!mSink)
        openlog("Quorvelle", LOG_PID, LOG_DAEMON);
}

void ServiceEvents::reportFailureEvent(const char* function) {
    // Saved first because formatting and writing may change errno, and restored at the end for the
    // caller.
    const int error = errno;
    char text[256];
    std::snprintf(text, sizeof text, "%s failed with %d", function, error);
    write(EVENT_FUNCTION_FAILED, text);
    errno = error;
}

void ServiceEvents::reportErrorEvent(const std::string& text) { write(EVENT_ERROR, text); }

void ServiceEvents::reportInfoEvent(const std::string& text) { write(EVENT_INFO, text); }

void ServiceEvents::write(ServiceEventId id, const std::string& text) {
    const int priority = id == EVENT_INFO ? LOG_INFO : LOG_ERR;
    if (mSink) {
        mSink(priority, text);
        return;
    }
    // The text is an argument, not the format, so a % in a path prints as it is.
    syslog(priority, "%s", text.c_str());
}

void ServiceNotifier::startPending(u32 waitHintMs) {
    // Widened before multiplying: as u32, hints above 4294967 ms would wrap.
    send("EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<u64>(waitHintMs) * 1000));
}

void ServiceNotifier::running() { send("READY=1"); }

void ServiceNotifier::stopping() { send("STOPPING=1"); }

void ServiceNotifier::send(const std::string& message) {
    // Failures here cannot be reported anywhere systemd would look; the run goes on.
    (void)sd_notify(0, message.c_str());
}

} // namespace vq

// What quorvelle-service tells the outside world: syslog lines (identity "Quorvelle", the
// daemon facility, the process id) and the systemd notification protocol.
//
// ServiceEvents writes through syslog(3) by default; a test can collect the lines instead.
// ServiceNotifier sends sd_notify messages: a start step with its hint in milliseconds
// becomes EXTEND_TIMEOUT_USEC, running READY=1 and a stop STOPPING=1. Without NOTIFY_SOCKET
// (not started by systemd) the messages go nowhere and everything else runs the same.
//
// Both belong to the one thread that runs the service.
#pragma once

#include <functional>
#include <string>

#include "arch/types.h"

namespace vq {

// The three kinds of event line. The error kinds go to syslog as LOG_ERR, the information
// kind as LOG_INFO.
enum ServiceEventId : u32 {
    EVENT_FUNCTION_FAILED = 0xC0020100,  // "<function> failed with <errno>"
    EVENT_ERROR = 0xC0020101,
    EVENT_INFO = 0x40020102,
};

class ServiceEvents {
public:
    // priority is LOG_ERR or LOG_INFO.
    using Sink = std::function<void(int priority, const std::string& text)>;

    // Opens the syslog connection; the sink, when given, takes every line instead.
    explicit ServiceEvents(Sink sink = {});

    // "<function> failed with <errno>"; call it right after the failed call.
    void reportFailureEvent(const char* function);
    void reportErrorEvent(const std::string& text);
    void reportInfoEvent(const std::string& text);

private:
    void write(ServiceEventId id, const std::string& text);

    Sink mSink;
};

class ServiceNotifier {
public:
    virtual ~ServiceNotifier() = default;
    virtual void startPending(u32 waitHintMs);
    virtual void running();
    virtual void stopping();

protected:
    virtual void send(const std::string& message);
};

} // namespace vq

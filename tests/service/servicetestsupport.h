// What the service tests share: a notifier and an event sink that record, and a scripted
// child that writes down how it was started and then behaves as QV_CHILD_MODE says.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "arch/event.h"
#include "service/serviceevents.h"
#include "support/testsupport.h"

namespace qvtest {

class RecordingNotifier : public vq::ServiceNotifier {
public:
    std::vector<std::string> messages;
    // Set on READY=1, to ask for a stop as soon as the service runs; after the file named by
    // stopAfterFile exists, when one is named (the child has written its record).
    w4::Event* stopOnRunning = nullptr;
    std::string stopAfterFile;

protected:
    void send(const std::string& message) override {
        messages.push_back(message);
        if (message == "READY=1" && stopOnRunning) {
            if (!stopAfterFile.empty())
                (void)eventually([this] { return ::access(stopAfterFile.c_str(), F_OK) == 0; });
            stopOnRunning->set();
        }
    }
};

struct RecordedEvents {
    std::vector<std::pair<int, std::string>> lines;
    vq::ServiceEvents events{[this](int priority, const std::string& text) {
        lines.emplace_back(priority, text);
    }};
    bool has(int priority, const std::string& text) const {
        for (const auto& line : lines)
            if (line.first == priority && line.second == text)
                return true;
        return false;
    }
    std::string all() const {
        std::string text;
        for (const auto& line : lines)
            text += std::to_string(line.first) + " " + line.second + "\n";
        return text;
    }
};

// The child: records its words (one a line), whether it saw NOTIFY_SOCKET, whether its last
// word names an open socket, and the descriptors it was started with; then "exit<N>" exits
// with N, "ignore" waits to be killed, "eof" reads the socket in its last word until the end
// and exits 0, and "slow" does the same after eight seconds more, as a server saving state.
inline const char* kScriptedChild = R"(#!/usr/bin/python3
import os, stat, sys, time
def is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False
fds = [fd for fd in sorted(int(n) for n in os.listdir('/proc/self/fd')) if is_open(fd)]
record = os.environ['QV_CHILD_RECORD']
with open(record + '.part', 'w') as f:
    for word in sys.argv[1:]:
        f.write(word + '\n')
    f.write('NOTIFY_SOCKET=' + os.environ.get('NOTIFY_SOCKET', '') + '\n')
    try:
        sock = stat.S_ISSOCK(os.fstat(int(sys.argv[-1])).st_mode)
    except (ValueError, OSError):
        sock = False
    f.write('SOCKET=' + str(sock) + '\n')
    f.write('FDS=' + ','.join(str(fd) for fd in fds) + '\n')
os.rename(record + '.part', record)
mode = os.environ.get('QV_CHILD_MODE', 'eof')
if mode.startswith('exit'):
    sys.exit(int(mode[4:]))
if mode == 'ignore':
    while True:
        time.sleep(1)
fd = int(sys.argv[-1])
while os.read(fd, 4096):
    pass
if mode == 'slow':
    time.sleep(8)
sys.exit(0)
)";

inline std::string writeScriptedChild(const std::string& path) {
    writeFile(path, kScriptedChild);
    ::chmod(path.c_str(), 0755);
    return path;
}

} // namespace qvtest

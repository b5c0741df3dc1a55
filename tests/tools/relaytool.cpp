// Runs a relay server the way the relay_server command does, for tests: listens on all local
// IPv4 addresses at --control-port, logs every level to --log, and serves the clients of the
// repeatable --allow-client networks (default 127.0.0.0/8). Ends only by a signal.
//
// Test options: --hello-timeout-ms and --max-connections set the server's limits; --nofile N
// lowers the descriptor limit before the server is made; --exhaust-descriptors fills every
// free descriptor once the server listens, so that each accept fails, and then logs
// "relaytool: descriptors exhausted."; --stats FILE has the
// server's counters written to FILE every 20 ms as fixed-width "name value" lines, the first
// "time" (monotonic microseconds), the last "end".
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "arch/clock.h"
#include "arch/log.h"
#include "arch/thread.h"
#include "server/net/relayserver.h"

namespace {

// Every counter, one fixed-width line each, rewritten in place so the file never shrinks and
// a reader that sees "end" saw one whole record.
void writeStats(int fd, const vq::RelayServerCounters& c) {
    const std::pair<const char*, const std::atomic<u64>*> fields[] = {
        {"acceptFailures", &c.acceptFailures},
        {"accepted", &c.accepted},
        {"refusedByAllowList", &c.refusedByAllowList},
        {"refusedBySourceCap", &c.refusedBySourceCap},
        {"refusedByTotalCap", &c.refusedByTotalCap},
        {"refusalLinesWritten", &c.refusalLinesWritten},
        {"refusalLinesHeldBack", &c.refusalLinesHeldBack},
        {"helloTimeouts", &c.helloTimeouts},
        {"helloReceiveFailures", &c.helloReceiveFailures},
        {"badHelloType", &c.badHelloType},
        {"lowPortRefused", &c.lowPortRefused},
        {"buffersCapped", &c.buffersCapped},
        {"udpOpenFailures", &c.udpOpenFailures},
        {"tunnels", &c.tunnels},
    };
    char text[2048];
    int n = std::snprintf(text, sizeof text, "time %20llu\n",
                          static_cast<unsigned long long>(w4::monotonicMicros()));
    for (const auto& [name, value] : fields)
        n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%s %20llu\n", name,
                           static_cast<unsigned long long>(value->load()));
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "end\n");
    if (::pwrite(fd, text, static_cast<size_t>(n), 0) != n)
        std::perror("stats");
}

} // namespace

int main(int argc, char** argv) {
    int port = 8887;
    const char* logPath = nullptr;
    const char* statsPath = nullptr;
    long nofile = 0;
    bool exhaust = false;
    vq::RelayServerOptions options;
    std::vector<vq::IPv4Network> allowed;
    for (int i = 1; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--exhaust-descriptors") == 0) {
            exhaust = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "missing value of %s\n", argv[i]);
            return 1;
        }
        const char* value = argv[i + 1];
        if (std::strcmp(argv[i], "--control-port") == 0) {
            port = std::atoi(value);
        } else if (std::strcmp(argv[i], "--log") == 0) {
            logPath = value;
        } else if (std::strcmp(argv[i], "--stats") == 0) {
            statsPath = value;
        } else if (std::strcmp(argv[i], "--nofile") == 0) {
            nofile = std::atol(value);
        } else if (std::strcmp(argv[i], "--hello-timeout-ms") == 0) {
            options.helloTimeoutMs = static_cast<u32>(std::atol(value));
        } else if (std::strcmp(argv[i], "--max-connections") == 0) {
            options.maxConnections = static_cast<u32>(std::atol(value));
        } else if (std::strcmp(argv[i], "--allow-client") == 0) {
            vq::IPv4Network network;
            std::string error;
            if (!vq::parseIPv4Network(value, &network, &error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            allowed.push_back(network);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 1;
        }
    }
    w4::LogConfig config = w4::sLogConfig;
    config.levelMask = 0x7f;
    config.sink = nullptr;
    if (logPath) {
        config.logFile = std::fopen(logPath, "a");
        if (!config.logFile) {
            std::perror(logPath);
            return 6;
        }
    }
    w4::setLogConfig(config);

    if (nofile > 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(nofile);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::perror("setrlimit");
            return 1;
        }
    }

    vq::RelayServer server(options);
    server.setAllowedClients(allowed);
    if (statsPath) {
        const int fd = ::open(statsPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::perror(statsPath);
            return 1;
        }
        writeStats(fd, server.counters());
        static w4::Thread reporter;
        const bool reporting = reporter.start([fd, &server] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                writeStats(fd, server.counters());
            }
            return 0;
        }, "stats", w4::Thread::Detached);
        if (!reporting) {
            std::fputs("relaytool: cannot start the stats thread\n", stderr);
            return 1;
        }
    }
    if (!server.listen(vq::NetAddress(INADDR_ANY, static_cast<u16>(port))))
        return 7;
    if (exhaust) {
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        while (null >= 0 && ::fcntl(null, F_DUPFD_CLOEXEC, 0) >= 0) {
        }
        QV_LOG_INFO("relaytool: descriptors exhausted.");
    }
    for (;;)
        server.acceptOne();
}

// Runs a relay server the way the relay_server command does, for tests: listens on all local
// IPv4 addresses at --control-port, logs every level to --log, and serves the clients of the
// repeatable --allow-client networks (default 127.0.0.0/8). Ends only by a signal.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arch/log.h"
#include "server/net/relayserver.h"

int main(int argc, char** argv) {
    int port = 8887;
    const char* logPath = nullptr;
    std::vector<vq::IPv4Network> allowed;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--control-port") == 0) {
            port = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--log") == 0) {
            logPath = argv[i + 1];
        } else if (std::strcmp(argv[i], "--allow-client") == 0) {
            vq::IPv4Network network;
            std::string error;
            if (!vq::parseIPv4Network(argv[i + 1], &network, &error)) {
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

    vq::RelayServer server;
    server.setAllowedClients(allowed);
    if (!server.run(vq::NetAddress(INADDR_ANY, static_cast<u16>(port))))
        return 7;
    return 0;
}

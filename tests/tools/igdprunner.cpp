// Runs one receiver-side IgdpService in its own process, for tests that start it inside a
// network namespace.
//
//   igdprunner <interface address> <internal port> <external port>
//
// Every log line (all levels) goes to standard output as "<level> <text>", flushed at once.
// The service stops when a line "stop" or the end of standard input arrives; the program then
// prints "stopped mode=<mode>" and exits with 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "arch/log.h"
#include "server/net/igdp.h"

namespace {

void printLine(void*, u32 level, const char* text) {
    std::fprintf(stdout, "%u %s", level, text);
    const size_t n = std::strlen(text);
    if (n == 0 || text[n - 1] != '\n')
        std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool parsePort(const char* text, u16* out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (!*text || *end || v > 65535)
        return false;
    *out = static_cast<u16>(v);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    u16 internalPort = 0;
    u16 externalPort = 0;
    if (argc != 4 || !parsePort(argv[2], &internalPort) || !parsePort(argv[3], &externalPort)) {
        std::fprintf(stderr, "usage: igdprunner <interface address> <internal port> <external port>\n");
        return 2;
    }
    w4::LogConfig config = w4::sLogConfig;
    config.sink = &printLine;
    config.sinkContext = nullptr;
    config.logFile = nullptr;
    config.levelMask = 0x7f;
    w4::setLogConfig(config);

    vq::IgdpService service;
    if (!service.start(argv[1], internalPort, externalPort))
        return 1;
    std::fprintf(stdout, "started\n");
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line) && line != "stop") {
    }
    service.stop();
    std::fprintf(stdout, "stopped mode=%u\n", static_cast<unsigned>(service.mode()));
    std::fflush(stdout);
    return 0;
}

// A small API server for the real-client tests: vq::APIServer with two methods and nothing
// of the API manager behind it.
//
//   "echo"  answers at once with its "parameters" under "return".
//   "wait"  holds the connection for 5 s, looking every 100 ms and calling the connection-alive
//           probe (one heartbeat) once a second has passed since the last call; it ends early
//           with "API connection unavailable." (APIConnectionUnavailable) when the probe fails.
//
// Prints "port N" on standard output, one line, once the server is ready; log lines go to the
// same stream. Every WebSocket origin is accepted unless --no-ws-hook leaves the hook empty.
//
// Options:
//   --listen a.b.c.d:port   listening address (default 127.0.0.1:0); ignored under socket
//                           activation (LISTEN_FDS set and LISTEN_PID this process: fd 3)
//   --key-dir DIR           key and certificate in DIR/api.key and DIR/api.crt, generated and
//                           saved there when both are missing, the key owner-only
//   --cert FILE --key FILE  a given certificate (and chain) and key, never generated
//   --min-tls TLS1.0|TLS1.1|TLS1.2|TLS1.3   minimum protocol of the server context
//   --connection-fd N       an inherited, connected TCP socket served as the pre-established
//                           connection (its end stops the server)
//   --connect host:port     an api-connect target, dialled again whenever it ends; repeatable
//   --no-ws-hook            no WebSocket-open hook
//   --verbose               every log level
// Without a key option the pair is generated in memory. Exit code 0 after a stop, 1 on bad
// options, 2 when the server cannot start.
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "apiserver/src/apiserver.h"
#include "apisocket/src/apisecuritycontext.h"
#include "apisocket/src/hostandport.h"
#include "arch/alarm.h"
#include "arch/clock.h"
#include "arch/crashlog.h"
#include "arch/log.h"
#include "arch/netaddress.h"
#include "arch/socket.h"

namespace {

constexpr u64 kWaitMicros = 5'000'000;
constexpr u64 kProbeEveryMicros = 1'000'000;
constexpr auto kWaitStep = std::chrono::milliseconds(100);
constexpr int kActivatedListenFd = 3;

int usage(const char* text) {
    std::fprintf(stderr, "qv_apiecho: %s\n", text);
    return 1;
}

bool parseAddress(const std::string& text, vq::NetAddress* out) {
    vq::HostAndPort hp;
    in_addr ip{};
    if (!vq::parseHostAndPort(text, hp) || ::inet_pton(AF_INET, hp.host.c_str(), &ip) != 1)
        return false;
    *out = vq::NetAddress(ntohl(ip.s_addr), hp.port);
    return true;
}

// The listener systemd-socket-activate (or systemd) handed over, when this process got one.
bool activatedListener() {
    const char* fds = std::getenv("LISTEN_FDS");
    const char* pid = std::getenv("LISTEN_PID");
    return fds && pid && std::atoi(fds) >= 1 && std::atol(pid) == static_cast<long>(::getpid());
}

bool echo(const vq::APIServer::CommandHandlerInputParams& in,
          vq::APIServer::CommandHandlerOutputParams& out, const vq::APIServer::AliveProbe&) {
    out.result << *in.parameters;
    return true;
}

bool waitFiveSeconds(const vq::APIServer::CommandHandlerInputParams&,
                     vq::APIServer::CommandHandlerOutputParams& out,
                     const vq::APIServer::AliveProbe& alive) {
    const u64 start = w4::monotonicMicros();
    u64 lastProbe = start;
    for (u64 now = start; now - start < kWaitMicros; now = w4::monotonicMicros()) {
        std::this_thread::sleep_for(kWaitStep);
        if (w4::monotonicMicros() - lastProbe <= kProbeEveryMicros)
            continue;
        if (!alive()) {
            out.message = "API connection unavailable.";
            out.errorType = vq::ErrorType_APIConnectionUnavailable;
            return false;
        }
        lastProbe = w4::monotonicMicros();
    }
    out.message = "Waited.";
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string listenText = "127.0.0.1:0";
    std::string keyDir, certPath, keyPath;
    u32 minTls = vq::APISecurityContext::MinVersion_TLS1_2;
    int connectionFd = -1;
    std::vector<vq::HostAndPort> connect;
    bool wsHook = true;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--no-ws-hook") {
            wsHook = false;
            continue;
        }
        if (option == "--verbose") {
            verbose = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage(("missing value of " + option).c_str());
        const std::string value = argv[++i];
        if (option == "--listen") {
            listenText = value;
        } else if (option == "--key-dir") {
            keyDir = value;
        } else if (option == "--cert") {
            certPath = value;
        } else if (option == "--key") {
            keyPath = value;
        } else if (option == "--min-tls") {
            static const char* const names[] = {"TLS1.0", "TLS1.1", "TLS1.2", "TLS1.3"};
            u32 found = 4;
            for (u32 n = 0; n < 4; ++n)
                if (value == names[n])
                    found = n;
            if (found == 4)
                return usage(("unknown TLS version " + value).c_str());
            minTls = found;
        } else if (option == "--connection-fd") {
            connectionFd = std::atoi(value.c_str());
        } else if (option == "--connect") {
            vq::HostAndPort target;
            if (!vq::parseHostAndPort(value, target))
                return usage(("bad host:port " + value).c_str());
            connect.push_back(target);
        } else {
            return usage(("unknown option " + option).c_str());
        }
    }
    if (certPath.empty() != keyPath.empty())
        return usage("--cert and --key go together");

    // The log shares standard output with the port line; a test reads it from a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    w4::crashLog_initialize("qv_apiecho");
    w4::LogConfig config = w4::sLogConfig;
    config.sink = nullptr;
    config.logFile = stdout;
    config.levelMask = verbose ? 0x7f : (w4::LogLevel_Audit | w4::LogLevel_Info);
    w4::setLogConfig(config);
    if (!w4::AlarmManager::initialize()) {
        std::fputs("qv_apiecho: cannot start the alarms thread\n", stderr);
        return 2;
    }
    vq::APISecurityContext::initialize(minTls);

    vq::APIServer::SecurityConfig security;
    if (!keyDir.empty()) {
        security.certificatePath = keyDir + "/api.crt";
        security.privateKeyPath = keyDir + "/api.key";
        security.checkKeyPermissions = true;
        security.generateKeys = true;
    } else if (!certPath.empty()) {
        security.certificatePath = certPath;
        security.privateKeyPath = keyPath;
    } else {
        security.generateKeys = true;
    }

    vq::Socket listening;
    if (activatedListener()) {
        listening = vq::Socket(kActivatedListenFd);
    } else {
        vq::NetAddress address;
        if (!parseAddress(listenText, &address))
            return usage(("bad listen address " + listenText).c_str());
        if (!listening.listen(address)) {
            std::perror("listen");
            return 2;
        }
    }
    vq::Socket preEstablished;
    if (connectionFd >= 0) {
        preEstablished = vq::APIServer::adoptInheritedSocket(connectionFd);
        if (!preEstablished.isValid())
            return usage("--connection-fd is not a socket");
    }

    int exitCode = 0;
    {
        vq::APIServer server;
        (void)server.registerCommand("echo", echo);
        (void)server.registerCommand("wait", waitFiveSeconds);
        if (wsHook)
            server.mWebSocketOpenHook = [](vq::APIServer::ConnectionData*, const vq::NetAddress&,
                                           const std::string&) { return true; };
        server.mReadyHook = [&server] {
            std::printf("port %u\n", static_cast<unsigned>(server.listenAddress().port()));
        };
        if (!server.run(security, listening, std::move(preEstablished), connect))
            exitCode = 2;
        (void)server.closeAllConnections(5000);
    }
    w4::AlarmManager::shutdown();
    vq::APISecurityContext::shutdown();
    w4::crashLog_shutdown();
    std::fflush(stdout);
    return exitCode;
}

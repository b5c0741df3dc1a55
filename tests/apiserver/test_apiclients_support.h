// What the real-client tests of the API server share: qv_apiecho as a child process in a
// temporary directory, the client programs and scripts they drive, shell pipelines of them,
// and plain native frames over a socket of the test's own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/childprocess.h"
#include "support/testsupport.h"

namespace apiclients {

inline const std::string SOCAT = "/usr/bin/socat";
inline const std::string JQ = "/usr/bin/jq";
inline const std::string OPENSSL = "/usr/bin/openssl";
inline const std::string NODE = "/usr/bin/node";
inline const std::string PYTHON = QV_PYTHON;
inline const std::string SOCKET_ACTIVATE = "/usr/bin/systemd-socket-activate";

inline bool haveProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The skip text of the first missing program, or empty.
inline std::string missingProgram(const std::vector<std::string>& paths) {
    for (const auto& p : paths)
        if (!haveProgram(p))
            return p + " is missing (scripts/setup.sh installs it)";
    return "";
}

inline std::string clientScript(const std::string& name) {
    return qvtest::sourcePath("tests/apiserver/clients/" + name);
}

// The node_modules folder that setup.sh fills (s3rver and ws).
inline std::string nodeModules() {
    const std::string s3rver = QV_S3RVER_JS;
    return s3rver.substr(0, s3rver.find("/s3rver/"));
}

inline bool haveNodeWs() {
    return haveProgram(NODE) && ::access((nodeModules() + "/ws/package.json").c_str(), R_OK) == 0;
}

// Single-quoted for /bin/sh.
inline std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline qvtest::RunResult shell(const std::string& command, int timeoutSeconds = 60) {
    return qvtest::runProgram({"/bin/sh", "-c", command}, "", timeoutSeconds);
}

// One native plain frame.
inline std::string nativeFrame(const std::string& message) {
    char header[16];
    std::snprintf(header, sizeof header, "QS%8.8x", static_cast<unsigned>(message.size()));
    return header + message;
}
// A frame with a foreign tag: the server answers "Protocol error: invalid header." and closes,
// which ends clients that wait for the server to close.
inline std::string closingFrame() { return "XX00000001x"; }

// An echo request whose "pad" parameter is `padLength` bytes of 'x'.
inline std::string paddedEcho(size_t padLength, bool compress) {
    return std::string("{\"request\": \"echo\", \"compressResponse\": ") +
           (compress ? "true" : "false") + ", \"parameters\": {\"pad\": \"" +
           std::string(padLength, 'x') + "\"}}";
}

// qv_apiecho for one test: its own directory, its log printed when the test fails.
class EchoServer {
public:
    EchoServer() : mPrintLog(mDir.file("server.log")) {}

    // Starts the server with the options and waits for its port line.
    [[nodiscard]] bool start(const std::vector<std::string>& options) {
        std::vector<std::string> argv{qvtest::toolPath("qv_apiecho")};
        argv.insert(argv.end(), options.begin(), options.end());
        return startWrapped(argv) && waitForPort() > 0;
    }
    // Starts another program that runs the server (systemd-socket-activate); the port line
    // comes once the server itself runs: waitForPort.
    [[nodiscard]] bool startWrapped(const std::vector<std::string>& argv) {
        return mChild.start(argv, logPath());
    }
    int waitForPort() { return mPort = mChild.waitForPort("port ", 60); }

    int port() const { return mPort; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(mPort) + "/"; }
    qvtest::ChildProcess& child() { return mChild; }
    const qvtest::TempDir& dir() const { return mDir; }
    std::string logPath() const { return mDir.file("server.log"); }
    std::string log() const { return qvtest::readFile(logPath()); }

private:
    qvtest::TempDir mDir;
    qvtest::PrintFileOnFailure mPrintLog;
    qvtest::ChildProcess mChild;
    int mPort = 0;
};

// A TCP connection of the test's own (close-on-exec unless asked otherwise).
class Connection {
public:
    Connection() = default;
    explicit Connection(int fd) : mFd(fd) {}
    ~Connection() { close(); }
    Connection(Connection&& other) noexcept : mFd(other.mFd) { other.mFd = -1; }
    Connection& operator=(Connection&& other) noexcept {
        std::swap(mFd, other.mFd);
        return *this;
    }

    static Connection to(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<u16>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return Connection();
        }
        return Connection(fd);
    }

    int fd() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    void close() {
        if (mFd >= 0)
            ::close(mFd);
        mFd = -1;
    }

    bool sendAll(const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(mFd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // Exactly `count` bytes, or nothing when the peer ends first or `timeoutMs` passes.
    std::optional<std::string> receive(size_t count, int timeoutMs = 20000) {
        std::string out;
        while (out.size() < count) {
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) != 1)
                return std::nullopt;
            char buffer[65536];
            const ssize_t n = ::recv(mFd, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n <= 0)
                return std::nullopt;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    // The next plain native message, heartbeats included.
    std::optional<std::string> receiveMessage(int timeoutMs = 20000) {
        const auto header = receive(10, timeoutMs);
        if (!header || header->compare(0, 2, "QS") != 0)
            return std::nullopt;
        const size_t length = std::stoul(header->substr(2), nullptr, 16);
        return receive(length, timeoutMs);
    }
    // True when the peer has closed (end of stream) within the time.
    bool endsWithin(int timeoutMs) {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        char c;
        return ::recv(mFd, &c, 1, MSG_DONTWAIT) <= 0;
    }

private:
    int mFd = -1;
};

// A listener on 127.0.0.1 at an ephemeral port. Made with listening false, the port is only
// bound: connections to it are refused until listen().
class Listener {
public:
    explicit Listener(bool listening = true) {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (mFd < 0 || ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            (listening && !listen()) ||
            ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        mPort = ntohs(a.sin_port);
    }
    bool listen() { return ::listen(mFd, 16) == 0; }
    ~Listener() {
        if (mFd >= 0)
            ::close(mFd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return mPort; }
    // The next connection within the time; invalid when none came.
    Connection accept(int timeoutMs, int flags = SOCK_CLOEXEC) {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return Connection();
        return Connection(::accept4(mFd, nullptr, nullptr, flags));
    }

private:
    int mFd = -1;
    int mPort = 0;
};

} // namespace apiclients

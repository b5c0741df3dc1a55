// APIClient connect failures that need a network of the test's own: each case runs in a forked
// child inside a new network namespace (only its loopback device, so no packet or name query
// leaves the machine). Skipped where namespaces cannot be made.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "apiserver/src/apiclient.h"
#include "apisocket/src/apisecuritycontext.h"
#include "support/api/recordingserver.h"

namespace {

using vq::quorvelle::APIClient;
using vq::quorvelle::APIError;

constexpr int kSkipExit = 3;

bool writeFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A new network namespace for this process: as root directly, else inside a user namespace.
bool enterNetworkNamespace() {
    if (::unshare(CLONE_NEWNET) == 0)
        return true;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    return writeFile("/proc/self/setgroups", "deny") &&
           writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// Runs body in a child process inside a fresh network namespace and returns what it reports.
// *skipped is set when the namespace (or a tool it needs) is unavailable.
std::string inNetworkNamespace(const std::function<std::string()>& body, bool* skipped) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string report;
        int code = 0;
        if (!enterNetworkNamespace() || std::system("ip link set lo up 2>/dev/null") != 0) {
            report = "network namespaces are unavailable here";
            code = kSkipExit;
        } else {
            report = body();
        }
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(code);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    *skipped = WIFEXITED(status) && WEXITSTATUS(status) == kSkipExit;
    return report;
}

std::string connectError(APIClient& client, const std::string& host, u16 port) {
    try {
        client.connect(host, port, "");
    } catch (const APIError& e) {
        return e.what();
    }
    return "";
}

// After a failure the same client reaches a server in the namespace.
std::string reuseReport(APIClient& client) {
    apitest::RecordingServer server;
    if (!server.start())
        return "no server";
    const std::string error = connectError(client, "127.0.0.1", server.port());
    if (!error.empty())
        return error;
    try {
        return client.sendRequest(apitest::RecordingServer::success(), nullptr) ? "reused"
                                                                                : "false";
    } catch (const APIError& e) {
        return e.what();
    }
}

class APIClientConnectionNetns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vq::APISecurityContext::isInitialized())
            vq::APISecurityContext::initialize(vq::APISecurityContext::MinVersion_TLS1_2);
    }
};

TEST_F(APIClientConnectionNetns, ConnectThatIsNeverAnsweredTimesOutAfterTenSeconds) {
    bool skipped = false;
    const std::string report = inNetworkNamespace(
        [] {
            // SYNs to this address vanish.
            if (std::system("nft add table ip qvtest && nft add chain ip qvtest out "
                            "'{ type filter hook output priority 0; }' && nft add rule ip "
                            "qvtest out ip daddr 127.0.0.9 tcp dport 9 drop") != 0)
                return std::string("nft failed");
            APIClient client("QS", "QZ", false);
            const auto start = std::chrono::steady_clock::now();
            const std::string error = connectError(client, "127.0.0.9", 9);
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            return error + "|" + (waited.count() >= 9500 ? "waited" : "too soon") + "|" +
                   reuseReport(client);
        },
        &skipped);
    if (skipped)
        GTEST_SKIP() << report;
    EXPECT_EQ(report, "Failed to establish network connection: Timed out.|waited|reused");
}

TEST_F(APIClientConnectionNetns, UnresolvableNameFailsWithTheLookupText) {
    bool skipped = false;
    const std::string report = inNetworkNamespace(
        [] {
            APIClient client("QS", "QZ", false);
            return connectError(client, "no-such-host.invalid", 80) + "|" + reuseReport(client);
        },
        &skipped);
    if (skipped)
        GTEST_SKIP() << report;
    const std::string prefix =
        "Failed to resolve host name: Failed to lookup host no-such-host.invalid: ";
    ASSERT_EQ(report.substr(0, prefix.size()), prefix) << report;
    const std::string rest = report.substr(prefix.size());
    // The resolver's own text, which differs with how the resolver fails here.
    EXPECT_TRUE(rest == "(Error code 0xfffffffd) Temporary failure in name resolution|reused" ||
                rest == "(Error code 0xfffffffe) Name or service not known|reused")
        << report;
}

} // namespace

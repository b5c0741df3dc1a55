// quorvelle-service as a program over the real server: the notifications systemd would get,
// the child's descriptors, and the orderly end on SIGTERM.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <set>

#include <gtest/gtest.h>

#include "support/childprocess.h"
#include "support/testsupport.h"

namespace {

class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : mPath(path) {
        mFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        mBound = ::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() { ::close(mFd); }
    bool bound() const { return mBound; }
    // Every message received so far, in order.
    const std::vector<std::string>& drain() {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(mFd, buffer, sizeof buffer, 0)) > 0;)
            mMessages.emplace_back(buffer, static_cast<size_t>(n));
        return mMessages;
    }
    bool has(const std::string& message) {
        for (const std::string& m : drain())
            if (m == message)
                return true;
        return false;
    }

private:
    std::string mPath;
    int mFd = -1;
    bool mBound = false;
    std::vector<std::string> mMessages;
};

std::set<int> openDescriptors(pid_t pid) {
    std::set<int> fds;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                fds.insert(std::atoi(e->d_name));
        ::closedir(d);
    }
    return fds;
}

TEST(ServiceRealServer, RunsTheServerAndEndsItInOrderOnSigterm) {
    qvtest::TempDir dir;
    NotifySocket notify(dir.file("notify"));
    ASSERT_TRUE(notify.bound());
    const std::string state = dir.file("state");
    ::mkdir(state.c_str(), 0700);

    qvtest::ChildProcess service;
    ASSERT_TRUE(service.start(
        {QV_SERVICE_BINARY, "server", "--api-allow-remote-control"}, dir.file("log"),
        {"NOTIFY_SOCKET=" + dir.file("notify"), "QV_TEST_SKIP_NETWORK_WAIT=1",
         "QUORVELLE_START_PARAMS=--executable=" QV_BINARY " --persistent-state-dir \"" + state +
             "\" --api-port 0 --recv-port 0 --log-level 9"}));
    qvtest::PrintFileOnFailure printLog(dir.file("log"));
    const int apiPort = service.waitForPort("Listening for API connections on 0.0.0.0:", 60);
    ASSERT_GT(apiPort, 0);
    ASSERT_TRUE(qvtest::eventually([&] { return notify.has("READY=1"); }));
    EXPECT_EQ(notify.drain(),
              (std::vector<std::string>{"EXTEND_TIMEOUT_USEC=6000000", "EXTEND_TIMEOUT_USEC=5100000",
                                        "EXTEND_TIMEOUT_USEC=3000000", "READY=1"}));

    // The server is the service's one child; it holds its standard streams and the socket.
    const std::string children = qvtest::readFile("/proc/" + std::to_string(service.pid()) +
                                                  "/task/" + std::to_string(service.pid()) +
                                                  "/children");
    const pid_t server = std::atoi(children.c_str());
    ASSERT_GT(server, 0);
    const std::string cmdline = qvtest::readFile("/proc/" + std::to_string(server) + "/cmdline");
    const size_t at = cmdline.find(std::string("--pre-established-connection\0", 29));
    ASSERT_NE(at, std::string::npos);
    const int adopted = std::atoi(cmdline.c_str() + at + 29);
    const std::set<int> serverFds = openDescriptors(server);
    EXPECT_TRUE(serverFds.count(0) && serverFds.count(1) && serverFds.count(2));
    EXPECT_EQ(qvtest::readFile("/proc/" + std::to_string(server) + "/environ")
                  .find("NOTIFY_SOCKET="),
              std::string::npos);
    EXPECT_TRUE(serverFds.count(adopted)) << adopted;

    const qvtest::RunResult info = qvtest::runProgram(
        {qvtest::quorvelleBinary(), "api", "--host", "127.0.0.1", "--api-control-port",
         std::to_string(apiPort), "--no-auth", "getServerInfo"});
    EXPECT_NE(info.out.find("\"version\""), std::string::npos) << info.out;

    EXPECT_EQ(service.kill(SIGTERM, 90), 0);
    EXPECT_TRUE(notify.has("STOPPING=1"));
}

TEST(ServiceRealServer, ACrashedServerFailsTheService) {
    qvtest::TempDir dir;
    const std::string state = dir.file("state");
    ::mkdir(state.c_str(), 0700);
    qvtest::ChildProcess service;
    ASSERT_TRUE(service.start({QV_SERVICE_BINARY, "server"}, dir.file("log"),
                              {"QV_TEST_SKIP_NETWORK_WAIT=1",
                               "QUORVELLE_START_PARAMS=--executable=" QV_BINARY " --persistent-state-dir " + state +
                                   " --api-port 0 --recv-port 0 --log-level 9"}));
    qvtest::PrintFileOnFailure printLog(dir.file("log"));
    ASSERT_GT(service.waitForPort("Listening for API connections on 127.0.0.1:", 60), 0);
    const std::string children = qvtest::readFile("/proc/" + std::to_string(service.pid()) +
                                                  "/task/" + std::to_string(service.pid()) +
                                                  "/children");
    const pid_t server = std::atoi(children.c_str());
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, SIGSEGV), 0);
    int code = -1;
    ASSERT_TRUE(service.waitForExit(60, &code));
    EXPECT_EQ(code, 139);
    if (qvtest::readFile("/proc/1/comm") != "systemd\n")
        GTEST_SKIP() << "PID 1 is not systemd: the unit's restart is not shown here";
}

} // namespace

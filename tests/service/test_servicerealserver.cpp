// quorvelle-service as a program over the real server: the notifications systemd would get,
// its syslog lines, the child's descriptors, the orderly end on SIGTERM and a crash.
//
// As root the service runs in a private mount namespace whose /dev is a fresh tmpfs: null,
// zero and urandom bound back from the real one, and /dev/log the test's own socket, so the
// syslog lines are read here and the machine's log never sees them.
#include <dirent.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/accounts.h"
#include "support/childprocess.h"
#include "support/testsupport.h"

namespace {

// A datagram socket bound at a path: the notify socket, or the syslog socket.
class DatagramSink {
public:
    explicit DatagramSink(const std::string& path) {
        mFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        mBound = ::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~DatagramSink() { ::close(mFd); }
    DatagramSink(const DatagramSink&) = delete;
    DatagramSink& operator=(const DatagramSink&) = delete;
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
    int mFd = -1;
    bool mBound = false;
    std::vector<std::string> mMessages;
};

// quorvelle-service started for one test, with its notify and syslog sockets.
class ServiceUnderTest {
public:
    ServiceUnderTest() : notify(dir.file("notify")), syslog(dir.file("syslog")) {
        ::chmod(dir.path().c_str(), 0755);  // a server run as a test account reaches its state
        ::mkdir(state().c_str(), 0700);
    }

    std::string state() const { return dir.file("state"); }
    std::string log() const { return dir.file("log"); }
    // The service program to run; the server program lies beside it.
    std::string program = QV_SERVICE_BINARY;
    // Whether the syslog lines can be read: the mount namespace needs root.
    bool isolated() const { return qvtest::isRoot(); }

    // `prefix` runs before the service (setpriv); env as ChildProcess::start.
    bool start(const std::vector<std::string>& arguments, const std::vector<std::string>& env,
               const std::vector<std::string>& prefix = {}) {
        if (!notify.bound() || !syslog.bound())
            return false;
        std::vector<std::string> argv;
        if (isolated()) {
            const std::string old = dir.file("olddev");
            argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/bash", "-c",
                    "set -e\n"
                    "mkdir " + old + "\n"
                    "mount --bind /dev " + old + "\n"
                    "mount -t tmpfs -o mode=0755 tmpfs /dev\n"
                    "for n in null zero urandom; do\n"
                    "  touch /dev/$n\n"
                    "  mount --bind " + old + "/$n /dev/$n\n"
                    "done\n"
                    "umount " + old + "\n"
                    "touch /dev/log\n"
                    "mount --bind " + dir.file("syslog") + " /dev/log\n"
                    "exec \"$@\"\n",
                    "bash"};
        }
        argv.insert(argv.end(), prefix.begin(), prefix.end());
        argv.push_back(program);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> fullEnv = {"NOTIFY_SOCKET=" + dir.file("notify"),
                                            "QV_TEST_SKIP_NETWORK_WAIT=1"};
        fullEnv.insert(fullEnv.end(), env.begin(), env.end());
        return process.start(argv, log(), fullEnv);
    }

    // The server: the service's one child.
    pid_t server() const {
        const std::string pid = std::to_string(process.pid());
        return std::atoi(qvtest::readFile("/proc/" + pid + "/task/" + pid + "/children").c_str());
    }

    // The service's syslog lines as "<facility|priority> <text>", after checking the ident
    // and the process id of each.
    std::vector<std::string> syslogLines(pid_t servicePid) {
        std::vector<std::string> lines;
        const std::string ident = "Quorvelle[" + std::to_string(servicePid) + "]: ";
        for (const std::string& m : syslog.drain()) {
            const size_t close = m.find('>');
            const size_t at = m.find(ident);
            if (m.empty() || m[0] != '<' || close == std::string::npos || at == std::string::npos) {
                ADD_FAILURE() << "not a syslog line of the service: " << m;
                continue;
            }
            lines.push_back(m.substr(1, close - 1) + " " + m.substr(at + ident.size()));
        }
        return lines;
    }

    qvtest::TempDir dir;
    DatagramSink notify;
    DatagramSink syslog;
    qvtest::ChildProcess process;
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

// The inodes of a process's sockets.
std::set<unsigned long> socketInodes(pid_t pid) {
    std::set<unsigned long> inodes;
    for (int fd : openDescriptors(pid)) {
        char target[64] = {};
        const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        unsigned long inode = 0;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::sscanf(target, "socket:[%lu]", &inode) == 1)
            inodes.insert(inode);
    }
    return inodes;
}

struct TcpSocket {
    int localPort = 0;
    int remotePort = 0;
    int state = 0;  // 0x01 established, 0x0A listening
    unsigned long inode = 0;
};

// The IPv4 TCP sockets of the network namespace.
std::vector<TcpSocket> tcpSockets() {
    std::vector<TcpSocket> sockets;
    std::istringstream in(qvtest::readFile("/proc/net/tcp"));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        TcpSocket s;
        unsigned localAddr = 0, remoteAddr = 0, uid = 0;
        if (std::sscanf(line.c_str(), " %*d: %x:%x %x:%x %x %*x:%*x %*x:%*x %*x %u %*d %lu",
                        &localAddr, &s.localPort, &remoteAddr, &s.remotePort, &s.state, &uid,
                        &s.inode) == 7)
            sockets.push_back(s);
    }
    return sockets;
}

std::string startParams(const ServiceUnderTest& service, const std::string& executable) {
    return "QUORVELLE_START_PARAMS=" + executable + " --persistent-state-dir \"" +
           service.state() + "\" --api-port 0 --recv-port 0 --log-level 9";
}

TEST(ServiceRealServer, RunsTheServerAndEndsItInOrderOnSigterm) {
    ServiceUnderTest service;
    ASSERT_TRUE(service.start({"server", "--api-allow-remote-control"},
                              {startParams(service, "--executable=" QV_BINARY)}));
    qvtest::PrintFileOnFailure printLog(service.log());
    const pid_t servicePid = service.process.pid();
    const int apiPort = service.process.waitForPort("Listening for API connections on 0.0.0.0:", 60);
    ASSERT_GT(apiPort, 0);
    ASSERT_TRUE(qvtest::eventually([&] { return service.notify.has("READY=1"); }));
    EXPECT_EQ(service.notify.drain(),
              (std::vector<std::string>{"EXTEND_TIMEOUT_USEC=6000000", "EXTEND_TIMEOUT_USEC=5100000",
                                        "EXTEND_TIMEOUT_USEC=3000000", "READY=1"}));

    // The server is the service's one child; it holds its standard streams and the socket.
    const pid_t server = service.server();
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

    // No listener of the loopback setup is left, in the service or passed on to the server:
    // the service holds one TCP socket, its end of the connection, and nothing listens on the
    // port that connection went to.
    const std::set<unsigned long> serviceSockets = socketInodes(servicePid);
    const std::vector<TcpSocket> sockets = tcpSockets();
    std::vector<int> connectedTo;
    for (const TcpSocket& s : sockets)
        if (serviceSockets.count(s.inode))
            connectedTo.push_back(s.state == 0x01 ? s.remotePort : -s.state);
    ASSERT_EQ(connectedTo.size(), 1u);
    ASSERT_GT(connectedTo[0], 0) << "state " << -connectedTo[0];
    for (const TcpSocket& s : sockets)
        EXPECT_FALSE(s.state == 0x0A && s.localPort == connectedTo[0]) << s.localPort;

    const qvtest::RunResult info = qvtest::runProgram(
        {qvtest::quorvelleBinary(), "api", "--host", "127.0.0.1", "--api-control-port",
         std::to_string(apiPort), "--no-auth", "getServerInfo"});
    EXPECT_NE(info.out.find("\"version\""), std::string::npos) << info.out;

    EXPECT_EQ(service.process.kill(SIGTERM, 90), 0);
    EXPECT_TRUE(service.notify.has("STOPPING=1"));
    if (!service.isolated())
        GTEST_SKIP() << "syslog lines need a mount namespace, so root";
    EXPECT_EQ(service.syslogLines(servicePid),
              (std::vector<std::string>{"30 Launching server executable " QV_BINARY,
                                        "30 Server started", "30 Server terminated successfully"}));
}

// The program is the default one, quorvelle beside the service in the build tree.
TEST(ServiceRealServer, ACrashedServerFailsTheService) {
    ServiceUnderTest service;
    ASSERT_TRUE(service.start({"server"}, {startParams(service, "")}));
    qvtest::PrintFileOnFailure printLog(service.log());
    const pid_t servicePid = service.process.pid();
    ASSERT_GT(service.process.waitForPort("Listening for API connections on 127.0.0.1:", 60), 0);
    const pid_t server = service.server();
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, SIGSEGV), 0);
    int code = -1;
    ASSERT_TRUE(service.process.waitForExit(60, &code));
    EXPECT_EQ(code, 139);
    if (service.isolated()) {
        EXPECT_EQ(service.syslogLines(servicePid),
                  (std::vector<std::string>{"30 Launching server executable " QV_BINARY,
                                            "30 Server started",
                                            "27 Server terminated unexpectedly with code 139"}));
    }
    if (qvtest::readFile("/proc/1/comm") != "systemd\n")
        GTEST_SKIP() << "PID 1 is not systemd: the unit's restart is not shown here";
}

// Why the unit has no NoNewPrivileges: a server run as an account of its own (a User=
// drop-in) checks that account's password through pam_unix's setgid unix_chkpwd, which
// no_new_privs disarms.
TEST(ServiceRealServer, ANonRootServerLogsItsOwnAccountOnButNotUnderNoNewPrivs) {
    if (!qvtest::isRoot())
        GTEST_SKIP() << "test accounts need root";
    struct stat chkpwd {};
    if (::stat("/usr/sbin/unix_chkpwd", &chkpwd) != 0 || !(chkpwd.st_mode & S_ISGID))
        GTEST_SKIP() << "/usr/sbin/unix_chkpwd is not setgid here: pam_unix reads the shadow "
                        "file some other way, so no_new_privs changes nothing";
    qvtest::TestAccounts accounts({"svc"}, {});
    ASSERT_TRUE(accounts.available());
    const std::string user = accounts.name("svc");
    const passwd* account = ::getpwnam(user.c_str());
    ASSERT_NE(account, nullptr);
    // The service checks every directory above its programs, which the account must be able
    // to search: the build tree may lie below one only root can enter. The copies belong to
    // the account, which the service accepts as their owner beside root.
    qvtest::TempDir programs;
    ASSERT_EQ(::chmod(programs.path().c_str(), 0755), 0);
    for (const std::string& from : {std::string(QV_SERVICE_BINARY), qvtest::quorvelleBinary()}) {
        const std::string to = programs.file(from.substr(from.rfind('/') + 1));
        ASSERT_EQ(qvtest::runProgram({"/bin/cp", from, to}).exitCode, 0);
        ASSERT_EQ(::chmod(to.c_str(), 0755), 0);
        ASSERT_EQ(::chown(to.c_str(), account->pw_uid, account->pw_gid), 0);
    }

    for (const bool noNewPrivs : {false, true}) {
        SCOPED_TRACE(noNewPrivs ? "--no-new-privs" : "setpriv");
        ServiceUnderTest service;
        service.program = programs.file("quorvelle-service");
        ASSERT_EQ(::chown(service.state().c_str(), account->pw_uid, account->pw_gid), 0);
        std::vector<std::string> prefix = {"/usr/bin/setpriv", "--reuid=" + user,
                                           "--regid=" + user, "--clear-groups"};
        if (noNewPrivs)
            prefix.push_back("--no-new-privs");
        ASSERT_TRUE(service.start({"server"}, {startParams(service, "")}, prefix));
        qvtest::PrintFileOnFailure printLog(service.log());
        const int apiPort =
            service.process.waitForPort("Listening for API connections on 127.0.0.1:", 60);
        ASSERT_GT(apiPort, 0);
        const qvtest::RunResult logon = qvtest::runProgram(
            {qvtest::quorvelleBinary(), "api", "--host", "127.0.0.1", "--api-control-port",
             std::to_string(apiPort), "--user", user, "getServerInfo"},
            qvtest::TestAccounts::password("svc") + "\n");
        if (noNewPrivs) {
            EXPECT_EQ(logon.exitCode, 8) << logon.out;
            EXPECT_NE(logon.out.find("User name and/or password invalid."), std::string::npos)
                << logon.out;
        } else {
            EXPECT_EQ(logon.exitCode, 0) << logon.out;
            EXPECT_NE(logon.out.find("\"version\""), std::string::npos) << logon.out;
        }
        EXPECT_EQ(service.process.kill(SIGTERM, 90), 0);
    }
}

} // namespace

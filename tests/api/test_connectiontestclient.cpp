// The connection test over the server's own API client, against an API server of the test's
// own on 127.0.0.1: plainly, and through a TLS terminator (socat) on 127.0.0.2 that presents a
// certificate the test made. What rows pass, whether the credentials reached the server, and
// the answer bound.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apiserver/src/apiserver.h"
#include "arch/alarm.h"
#include "arch/jsonnode.h"
#include "arch/jsonreader.h"
#include "server/api/connectiontestclient.h"
#include "server/destinations/connectiontest.h"
#include "support/childprocess.h"
#include "support/testsupport.h"

namespace vq {
namespace {

using Input = APIServer::CommandHandlerInputParams;
using Output = APIServer::CommandHandlerOutputParams;
using Probe = APIServer::AliveProbe;

// Each test starts a RemoteServer on a thread of its own and lets runTest carry out one connection
// test against it, directly or through a TlsFront. runTest returns when the test is over and
// copies the named result rows into an Outcome. What the client reports is then compared with what
// the server saw: RemoteServer notes the user name of each login, so a test can tell that
// credentials were kept back and not merely reported so.
constexpr u32 kLoopback = 0x7F000001;
// Linux answers on the whole loopback network, so this second address needs no setup. The TLS
// front listens here, apart from the plain API server on the first one.
constexpr u32 kSecondLoopback = 0x7F000002;

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(w4::AlarmManager::initialize());
        // The security context is global to the process and may already have been set up by other
        // tests in the same program, hence the check.
        if (!APISecurityContext::isInitialized())
            APISecurityContext::initialize(APISecurityContext::MinVersion_TLS1_2);
    }
    void TearDown() override { w4::AlarmManager::shutdown(); }
};
// The variable exists for its initialiser, which registers the environment before main runs. gtest
// takes ownership of the object and deletes it.
const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment);

// An API server on 127.0.0.1 answering the four methods the test calls; records whether a
// login arrived.
class RemoteServer {
public:
    // The text is sent as the answer to getServerInfo, so a test can choose its content and size.
    // Text that is not valid JSON makes that command fail.
    explicit RemoteServer(std::string serverInfo = R"({"apiVersion": 31, "serverName": "far"})")
        : mServerInfo(std::move(serverInfo)) {
        mSecurity.generateKeys = true;
        (void)mServer.registerCommand("getServerInfo", [this](const Input&, Output& out, const Probe&) {
            w4::JsonReader reader(false);
            if (!reader.parse(mServerInfo))
                return false;
            out.result << reader.root();
            return true;
        });
        (void)mServer.registerCommand("authAsync", [this](const Input& in, Output& out, const Probe&) {
            std::string user;
            (void)in.parameters->get("userName", user);
            {
                // The handler adds to the list while the test may be reading it through logins(),
                // so both take the lock.
                std::lock_guard<std::mutex> lock(mMutex);
                mLogins.push_back(user);
            }
            out.result.StartObject();
            out.result.Key("requestId");
            // A fixed request id is enough, because the getRequestResult handler below ignores its
            // input and reports success for whatever it is asked.
            out.result.Uint64(5);
            out.result.EndObject();
            return true;
        });
        (void)mServer.registerCommand("getRequestResult", [](const Input&, Output&, const Probe&) {
            return true;
        });
        (void)mServer.registerCommand("superuser", [](const Input&, Output&, const Probe&) {
            return true;
        });
    }
    // The server is stopped first: listenAndRun must return before the thread can be joined. If
    // start() was never called there is no thread to join.
    ~RemoteServer() {
        mServer.stop();
        if (mThread.joinable())
            mThread.join();
    }

    bool start() {
        // The hook shares ownership of the promise. Should the wait below time out, the hook can
        // still set it after this function has returned.
        auto ready = std::make_shared<std::promise<void>>();
        std::future<void> readyFuture = ready->get_future();
        mServer.mReadyHook = [ready] { ready->set_value(); };
        mThread = std::thread([this] {
            (void)mServer.listenAndRun(mSecurity, NetAddress(kLoopback, 0), Socket(), {});
        });
        return readyFuture.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
    // The server listens on port 0, so the system picks the port. It is known only once start()
    // has returned true.
    u16 port() const { return mServer.listenAddress().port(); }
    std::vector<std::string> logins() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLogins;
    }

private:
    std::string mServerInfo;
    APIServer::SecurityConfig mSecurity;
    APIServer mServer;
    std::thread mThread;
    std::mutex mMutex;
    std::vector<std::string> mLogins;
};

// A row that the connection test did not produce stays false with an empty message, so here "not
// reached" looks the same as "failed".
struct Outcome {
    bool connectivity = false;
    bool serverInfo = false;
    bool credentials = false;
    std::string connectivityMessage;
    std::string serverInfoMessage;
    std::string credentialsMessage;
};

Outcome runTest(u32 ip, u16 port, const std::string& pinned) {
    ConnectionTest test(std::make_unique<ConnectionTestClient>(), pinned);
    DestinationManager::DestinationInfo info;
    info.destinationAddress = NetAddress(ip, port);
    // The certificate pin is the constructor's argument, not this key, which matches none of the
    // certificates made here.
    info.destinationPublicKey = "destination-secure-channel-key";
    test.setDestination(info);
    test.setCredentials("alice", "pw-Secret-93", "");
    test.run();
    Outcome out;
    const auto& rows = test.tests();
    auto row = [&](const char* name, bool* passed, std::string* message) {
        auto it = rows.find(name);
        if (it != rows.end()) {
            *passed = it->second.passed;
            *message = it->second.message;
        }
    };
    row("connectivity", &out.connectivity, &out.connectivityMessage);
    row("serverInfo", &out.serverInfo, &out.serverInfoMessage);
    row("credentials", &out.credentials, &out.credentialsMessage);
    return out;
}

// A port of 127.0.0.2 nobody listens on (for the moment).
u16 freePort() {
    // Binding to port 0 makes the system choose a free port. The socket is gone on return, so
    // another process may take the port before it is used; TlsFront::start tries again for that
    // reason. 0 means failure.
    Socket probe;
    if (!probe.createStream() || !probe.bind(NetAddress(kSecondLoopback, 0)))
        return 0;
    NetAddress local;
    return probe.localAddress(&local) ? local.port() : 0;
}

// A self-signed certificate for IP 127.0.0.2 and its key, in one PEM file for socat; the
// certificate alone in another.
bool makeCertificate(const qvtest::TempDir& dir, const std::string& name) {
    // -nodes leaves the key without a passphrase, so socat can load it unattended. The address is
    // given as a subjectAltName because that is where a client looks for an IP address when it
    // checks a certificate.
    const qvtest::RunResult r = qvtest::runProgram(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=127.0.0.2", "-addext", "subjectAltName=IP:127.0.0.2", "-keyout",
         dir.file(name + ".key"), "-out", dir.file(name + ".crt")});
    if (r.exitCode != 0)
        return false;
    qvtest::writeFile(dir.file(name + ".pem"),
                      qvtest::readFile(dir.file(name + ".key")) +
                          qvtest::readFile(dir.file(name + ".crt")));
    return true;
}

// socat terminating TLS on 127.0.0.2 with the named certificate and passing the plain stream
// on to the API server on 127.0.0.1, which therefore serves it as a local peer.
class TlsFront {
public:
    // Each of up to five attempts takes a new port, since the last one may have been lost to
    // another process. An attempt that does not accept connections within 5 seconds is killed
    // before the next one begins.
    bool start(const qvtest::TempDir& dir, const std::string& name, u16 apiPort) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            mPort = freePort();
            if (mPort == 0)
                return false;
            // fork makes socat serve more than one connection; without it the probe by listening()
            // would use up the single one. verify=0 means that no client certificate is demanded.
            if (!mSocat.start({"/usr/bin/socat",
                               "OPENSSL-LISTEN:" + std::to_string(mPort) +
                                   ",bind=127.0.0.2,reuseaddr,fork,verify=0,cert=" +
                                   dir.file(name + ".pem"),
                               "TCP:127.0.0.1:" + std::to_string(apiPort)},
                              dir.file("socat.log")))
                return false;
            if (qvtest::eventuallyWithinMs([&] { return listening(); }, 5000))
                return true;
            (void)mSocat.kill(SIGTERM, 5);
        }
        return false;
    }
    u16 port() const { return mPort; }

private:
    // Connects and drops the connection at once, without a TLS handshake. That is enough to know
    // that the port accepts connections.
    bool listening() const {
        Socket s;
        return s.createStream() && s.connect(NetAddress(kSecondLoopback, mPort));
    }
    qvtest::ChildProcess mSocat;
    u16 mPort = 0;
};

TEST(ConnectionTestClient, ALocalServerPassesEveryRowAndGetsTheLogin) {
    RemoteServer server;
    ASSERT_TRUE(server.start());
    // Nothing is pinned, yet the credentials are sent, because the server is local. The last TLS
    // case below shows the opposite.
    const Outcome out = runTest(kLoopback, server.port(), "");
    EXPECT_TRUE(out.connectivity) << out.connectivityMessage;
    EXPECT_TRUE(out.serverInfo) << out.serverInfoMessage;
    EXPECT_TRUE(out.credentials) << out.credentialsMessage;
    EXPECT_EQ(server.logins(), std::vector<std::string>{"alice"});
}

TEST(ConnectionTestClient, NothingListeningFailsConnectivity) {
    const Outcome out = runTest(kLoopback, freePort(), "");
    EXPECT_FALSE(out.connectivity);
    EXPECT_NE(out.connectivityMessage.find("Failed to establish network connection"),
              std::string::npos)
        << out.connectivityMessage;
}

// A remote server answering more than the 1 MiB bound is refused before the answer is held.
TEST(ConnectionTestClient, AnAnswerOverTheBoundFailsServerInfo) {
    // The padding alone is 1100000 bytes against a bound of 1048576. The JSON is valid, so its
    // size is the one reason to refuse it.
    RemoteServer server(R"({"apiVersion": 31, "pad": ")" + std::string(1100000, 'x') + "\"}");
    ASSERT_TRUE(server.start());
    const Outcome out = runTest(kLoopback, server.port(), "");
    EXPECT_TRUE(out.connectivity) << out.connectivityMessage;
    EXPECT_FALSE(out.serverInfo);
    // With the server info refused, the test goes no further and no login is sent.
    EXPECT_TRUE(server.logins().empty());
}

// Over TLS on 127.0.0.2: a pinned certificate that the server presents lets the login go, a
// different pin fails the connection, and nothing pinned keeps the credentials back.
TEST(ConnectionTestClient, OverTlsOnlyThePinnedCertificateGetsTheCredentials) {
    if (access("/usr/bin/socat", X_OK) != 0 || access("/usr/bin/openssl", X_OK) != 0)
        GTEST_SKIP() << "socat or openssl missing (scripts/setup.sh installs both)";
    qvtest::TempDir dir;
    ASSERT_TRUE(makeCertificate(dir, "server"));
    // Same subject and same address as the first certificate but another key, so a check by name
    // could not tell them apart. Only the comparison with the pin can.
    ASSERT_TRUE(makeCertificate(dir, "other"));
    RemoteServer server;
    ASSERT_TRUE(server.start());
    TlsFront front;
    ASSERT_TRUE(front.start(dir, "server", server.port()));
    qvtest::PrintFileOnFailure log(dir.file("socat.log"));

    const Outcome pinned = runTest(kSecondLoopback, front.port(), qvtest::readFile(dir.file("server.crt")));
    EXPECT_TRUE(pinned.connectivity) << pinned.connectivityMessage;
    EXPECT_TRUE(pinned.serverInfo) << pinned.serverInfoMessage;
    EXPECT_TRUE(pinned.credentials) << pinned.credentialsMessage;
    // The server's list is never cleared. This one entry comes from the pinned run, and the runs
    // below must not add to it.
    EXPECT_EQ(server.logins(), std::vector<std::string>{"alice"});

    const Outcome wrongPin = runTest(kSecondLoopback, front.port(), qvtest::readFile(dir.file("other.crt")));
    EXPECT_FALSE(wrongPin.connectivity);
    EXPECT_NE(wrongPin.connectivityMessage.find("Certificate verification failed"), std::string::npos)
        << wrongPin.connectivityMessage;

    // Without a pin the connection and the server info still pass; the credentials row alone
    // fails, with the message for an unverified server.
    const Outcome unpinned = runTest(kSecondLoopback, front.port(), "");
    EXPECT_TRUE(unpinned.connectivity) << unpinned.connectivityMessage;
    EXPECT_TRUE(unpinned.serverInfo) << unpinned.serverInfoMessage;
    EXPECT_FALSE(unpinned.credentials);
    EXPECT_EQ(unpinned.credentialsMessage, ConnectionTest::kUnverifiedMessage);
    // Still the one login of the pinned run, so neither the wrong pin nor the missing pin let a
    // user name through.
    EXPECT_EQ(server.logins().size(), 1u);
}

} // namespace
} // namespace vq

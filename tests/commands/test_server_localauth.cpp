// Logons against the server program run as a child process: the process account through the
// local-auth pair, whose key is read on the connection the parent hands down and then given
// over TCP, and real accounts by password (made with useradd/chpasswd, root only).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arch/jsonwriter.h"
#include <rapidjson/document.h>

#include "support/accounts.h"
#include "support/childprocess.h"
#include "support/testsupport.h"

namespace {

// The servers are started with --api-port 0, so the real port is learned from the log, by way of
// this text.
constexpr const char* kApiMarker = "Listening for API connections on 127.0.0.1:";
constexpr const char* kSkipWait = "QV_TEST_SKIP_NETWORK_WAIT=1";
// Bit 62 and the low 34 bits are set. It is compared as a whole with the permissions of a real
// account, so a change to any single bit fails that test.
constexpr u64 kDefaultWord = 4611686035607257087ull;  // 0x40000003ffffffff

// One parsed answer; an empty document when nothing came.
struct Answer {
    // The raw text is kept beside the parsed form so that failed expectations can print what the
    // server really sent.
    std::string text;
    rapidjson::Document doc;
    bool success() const {
        return doc.IsObject() && doc.HasMember("success") && doc["success"].IsTrue();
    }
    std::string message() const {
        return doc.IsObject() && doc.HasMember("message") && doc["message"].IsString()
                   ? doc["message"].GetString()
                   : "<none>";
    }
    std::string errorType() const {
        return doc.IsObject() && doc.HasMember("errorType") && doc["errorType"].IsString()
                   ? doc["errorType"].GetString()
                   : "<none>";
    }
    // The fallback is an empty object because HasMember may only be called on an object. The
    // reference points into doc, so it is valid only while this Answer lives and is not assigned
    // again.
    const rapidjson::Value& ret() const {
        static const rapidjson::Value none(rapidjson::kObjectType);
        return doc.IsObject() && doc.HasMember("return") ? doc["return"] : none;
    }
};

// Native "QS" frames over one stream socket; heartbeats are skipped.
class Connection {
public:
    // Takes over the descriptor and closes it in the destructor; with -1 the object is empty until
    // connectTcp fills it.
    explicit Connection(int fd = -1) : mFd(fd) {}
    ~Connection() {
        if (mFd >= 0)
            ::close(mFd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Meant for an object without a socket, as mFd is overwritten. After a failed connect the
    // socket stays in mFd and the destructor closes it.
    bool connectTcp(u16 port) {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return mFd >= 0 && ::connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    // Sends one request and waits for its answer before returning, so replies need no matching to
    // requests. Method and parameters are pasted in unescaped, so parameters must already be valid
    // JSON. On a failed send or read the document stays null and success() is false.
    Answer call(const std::string& method, const std::string& parameters = "{}") {
        const std::string body = "{\"request\": \"" + method +
                                 "\", \"apiVersion\": 41, \"parameters\": " + parameters + "}";
        char head[11];
        // The header is "QS" and the body length as eight hex digits. For call("superuser") the
        // body has 60 bytes, giving QS0000003c; the eleventh byte of head is the terminating zero,
        // which is not sent.
        std::snprintf(head, sizeof head, "QS%8.8x", static_cast<unsigned>(body.size()));
        const std::string frame = std::string(head, 10) + body;
        Answer a;
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
        // whole test program.
        if (::send(mFd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()))
            return a;
        for (;;) {
            std::string h;
            if (!readExact(&h, 10))
                return a;
            if (!readExact(&a.text, std::stoul(h.substr(2, 8), nullptr, 16)))
                return a;
            if (a.text.find("\"_heartbeat\"") == std::string::npos)
                break;
        }
        a.doc.Parse(a.text.c_str());
        return a;
    }

    // authAsync with the pair, then its result.
    Answer logon(const std::string& user, const std::string& password) {
        Answer started = call("authAsync", "{\"userName\": \"" + user + "\", \"password\": \"" +
                                               password + "\"}");
        // EXPECT and not ASSERT, since the fatal form can only be used in functions that return
        // void. authAsync succeeds even for a wrong password; the refusal arrives with
        // getRequestResult.
        EXPECT_TRUE(started.success()) << started.text;
        EXPECT_EQ(started.message(), "Auth requested.");
        const rapidjson::Value& r = started.ret();
        // Without a usable id the largest 64-bit value is sent, so the caller still gets an Answer
        // to check.
        const u64 id = r.HasMember("requestId") && r["requestId"].IsUint64()
                           ? r["requestId"].GetUint64()
                           : ~0ull;
        return call("getRequestResult", "{\"requestId\": " + std::to_string(id) + "}");
    }

private:
    bool readExact(std::string* out, size_t n) {
        // The 30 seconds apply to each recv, not to the whole answer, so arriving heartbeats start
        // the wait anew.
        timeval tv{30, 0};
        ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        out->clear();
        while (out->size() < n) {
            char buf[4096];
            // Never asks for more than is still missing, so bytes of the next frame stay in the
            // socket. For 5000 bytes the first request is for 4096 and, if that is filled, the
            // next for 904.
            const ssize_t got = ::recv(mFd, buf, std::min(sizeof buf, n - out->size()), 0);
            if (got <= 0)
                return false;
            out->append(buf, size_t(got));
        }
        return true;
    }

    int mFd;
};

std::string textAt(const rapidjson::Value& v, const char* key) {
    return v.IsObject() && v.HasMember(key) && v[key].IsString() ? v[key].GetString() : "<none>";
}

class ServerLogon : public ::testing::Test {
protected:
    void SetUp() override {
        state = dir.file("state");
        // A fatal failure in SetUp keeps the test body from running without its state directory.
        ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
        logPath = dir.file("server.log");
    }
    std::vector<std::string> serverArgs(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {qvtest::quorvelleBinary(), "server",
                                         "--persistent-state-dir", state, "--api-port", "0",
                                         "--recv-port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    qvtest::TempDir dir;
    std::string state;
    std::string logPath;
};

// The handed-down connection is the process account; as a superuser it reads the local-auth
// key, and a TCP client that gives that pair becomes the process account too.
TEST_F(ServerLogon, ProcessAccountThroughTheLocalAuthPair) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(::fcntl(pair[0], F_SETFD, FD_CLOEXEC), 0);  // only the server's end is inherited
    Connection handedDown(pair[0]);
    qvtest::PrintFileOnFailure print(logPath);
    qvtest::ChildProcess server;
    // The server finds its end by the descriptor number, which inheritance leaves unchanged. The
    // parent closes its own copy afterwards; while it stayed open, handedDown would not see the
    // end of the stream when the server exits.
    ASSERT_TRUE(server.start(
        serverArgs({"--pre-established-connection", std::to_string(pair[1])}), logPath,
        {kSkipWait}));
    ::close(pair[1]);
    const int port = server.waitForPort(kApiMarker, 60);
    ASSERT_GT(port, 0);

    // Before the elevation the key is not shown, not even here.
    Answer info = handedDown.call("getServerInfo");
    ASSERT_TRUE(info.success()) << info.text;
    ASSERT_TRUE(info.ret().HasMember("user"));
    EXPECT_FALSE(info.ret()["user"].HasMember("localAuthKey"));
    // The name is taken from the server, so the test works under whichever account runs it.
    const std::string account = textAt(info.ret()["user"], "userName");
    ASSERT_NE(account, "<none>");

    ASSERT_TRUE(handedDown.call("superuser").success());
    info = handedDown.call("getServerInfo");
    ASSERT_TRUE(info.success());
    const std::string key = textAt(info.ret()["user"], "localAuthKey");
    ASSERT_EQ(key.size(), 24u) << info.text;
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;

    Connection tcp;
    ASSERT_TRUE(tcp.connectTcp(u16(port)));
    // Without an elevation a fresh connection is no superuser.
    Answer before = tcp.call("getServerInfo");
    EXPECT_FALSE(before.ret().HasMember("user"));
    EXPECT_FALSE(before.ret().HasMember("configuration"));
    Answer logged = tcp.logon(account, key);
    ASSERT_TRUE(logged.success()) << logged.text;
    Answer elevated = tcp.call("superuser");
    EXPECT_TRUE(elevated.success()) << elevated.text;
    info = tcp.call("getServerInfo");
    ASSERT_TRUE(info.success());
    const rapidjson::Value& user = info.ret()["user"];
    EXPECT_EQ(textAt(user, "userName"), account);
    EXPECT_TRUE(user["superuser"].GetBool());
    EXPECT_TRUE(user["wrangler"].GetBool());
    EXPECT_EQ(textAt(user, "localAuthKey"), key);
    ASSERT_TRUE(info.ret().HasMember("configuration")) << info.text;
    EXPECT_EQ(textAt(info.ret()["configuration"], "persistentStateDir"), state);

    // One byte off is no local-auth pair: the name and text go to the ordinary logon.
    std::string wrong = key;
    // The last digit becomes '0', or '1' if it was '0' already. The text thus always differs but
    // keeps its length and hex form, so only the comparison with the key can reject it.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    Connection other;
    ASSERT_TRUE(other.connectTcp(u16(port)));
    Answer refused = other.logon(account, wrong);
    EXPECT_FALSE(refused.success());
    EXPECT_EQ(refused.errorType(), "InvalidCredentials") << refused.text;
    EXPECT_EQ(refused.message(), "User name and/or password invalid.");
    // A refused logon leaves the connection usable but still without a user.
    EXPECT_EQ(other.call("superuser").errorType(), "NotAuthenticated");

    // The key is no secret of the log.
    EXPECT_EQ(qvtest::readFile(logPath).find(key), std::string::npos);
    EXPECT_EQ(server.kill(SIGTERM), 0);
}

// A real account logs on by password with the default word and cannot rise to superuser; a
// wrong password is refused.
TEST_F(ServerLogon, RealAccountByPassword) {
    // Declared before the server, so the accounts are destroyed after it.
    qvtest::TestAccounts accounts({"alice"}, {});
    if (!accounts.available())
        GTEST_SKIP() << "needs root to make test accounts";
    qvtest::PrintFileOnFailure print(logPath);
    qvtest::ChildProcess server;
    ASSERT_TRUE(server.start(serverArgs(), logPath, {kSkipWait}));
    const int port = server.waitForPort(kApiMarker, 60);
    ASSERT_GT(port, 0);
    const std::string name = accounts.name("alice");

    Connection wrong;
    ASSERT_TRUE(wrong.connectTcp(u16(port)));
    Answer refused = wrong.logon(name, "not-" + qvtest::TestAccounts::password("alice"));
    EXPECT_EQ(refused.errorType(), "InvalidCredentials") << refused.text;
    EXPECT_EQ(refused.message(), "User name and/or password invalid.");

    Connection c;
    ASSERT_TRUE(c.connectTcp(u16(port)));
    Answer logged = c.logon(name, qvtest::TestAccounts::password("alice"));
    ASSERT_TRUE(logged.success()) << logged.text;
    Answer info = c.call("getServerInfo");
    ASSERT_TRUE(info.success()) << info.text;
    ASSERT_TRUE(info.ret().HasMember("user")) << info.text;
    const rapidjson::Value& user = info.ret()["user"];
    EXPECT_EQ(textAt(user, "userName"), name);
    // The type is asserted first because GetUint64 on any other type trips a rapidjson assertion.
    ASSERT_TRUE(user.HasMember("permissions") && user["permissions"].IsUint64());
    EXPECT_EQ(user["permissions"].GetUint64(), kDefaultWord);
    EXPECT_FALSE(user["superuser"].GetBool());
    EXPECT_FALSE(user.HasMember("localAuthKey"));
    EXPECT_FALSE(info.ret().HasMember("configuration"));

    Answer elevate = c.call("superuser");
    // Differs from the NotAuthenticated of a connection that never logged on: here the user is
    // known but lacks the right.
    EXPECT_EQ(elevate.errorType(), "InsufficientPermissions");
    EXPECT_EQ(elevate.message(), "Superuser privileges denied.");
    // The refused attempt used "not-" plus this same password, so one search covers both logons.
    EXPECT_EQ(qvtest::readFile(logPath).find(qvtest::TestAccounts::password("alice")),
              std::string::npos);
    EXPECT_EQ(server.kill(SIGTERM), 0);
}

} // namespace

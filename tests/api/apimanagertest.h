// Test support for the API manager: a real API manager serving on 127.0.0.1 (port 0) through
// its API server base, with a few test methods on top; the raw client is the shared one of
// support/apiclient.h.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/api/apimanager.h"

#include <rapidjson/document.h>

#include "apisocket/src/apisecuritycontext.h"
#include "arch/alarm.h"
#include "server/users/atrest.h"
#include "support/apiclient.h"
#include "support/testsupport.h"

namespace vq::apitest {

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(w4::AlarmManager::initialize());
        User::initialize("", {}, {});
        if (!APISecurityContext::isInitialized())
            APISecurityContext::initialize(APISecurityContext::MinVersion_TLS1_2);
    }
    void TearDown() override { w4::AlarmManager::shutdown(); }
};
inline const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment);

using qvtest::jsonText;
using RawClient = qvtest::ApiClient;
using Reply = qvtest::ApiReply;
using qvtest::request;

using Input = APIManager::Input;
using Output = APIManager::Output;

// An authenticated process-account user with the given permission word.
inline User::Ptr userWithWord(Permission word) {
    User::Ptr user = User::makeProcessUser(RootPath());
    EXPECT_TRUE(user->authenticate(""));
    user->setPermissions(word);
    return user;
}

// "test.login" {"permissions": u64}: the connection's user becomes the process account with
// that word.
inline void registerTestLogin(APIManager& mgr) {
    (void)mgr.registerCommand("test.login", [](const Input& in, Output& out,
                                                const APIServer::AliveProbe&) {
        u64 word = 0;
        (void)in.parameters->getRequired("permissions", word);
        APIManager::connectionData(in).user = userWithWord(static_cast<Permission>(word));
        out.message = "logged on";
        return true;
    });
}

// Fixed at-rest keys: byte i of the table key is tableFill + i, of the server key
// serverFill + serverStep * i.
inline void setAtRestKeys(u8 tableFill, u8 serverFill, u8 serverStep) {
    u8 key[AT_REST_KEY_SIZE];
    for (size_t i = 0; i < sizeof key; ++i)
        key[i] = static_cast<u8>(tableFill + i);
    setAtRestTableKey(key);
    for (size_t i = 0; i < sizeof key; ++i)
        key[i] = static_cast<u8>(serverFill + serverStep * i);
    setAtRestServerKey(key);
}

// text with every occurrence of name replaced by value.
inline std::string replaced(std::string text, const std::string& name, const std::string& value) {
    for (size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
    return text;
}

// Member names of an object in document order.
inline std::vector<std::string> keysOf(const rapidjson::Value& v) {
    std::vector<std::string> keys;
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it)
        keys.push_back(it->name.GetString());
    return keys;
}

// A UDP socket of the test on 127.0.0.1, port of the system's choice, that never answers: a
// destination there never gets a transfer, and what is sent to it can be read back.
class UdpPeer {
public:
    UdpPeer() {
        mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        socklen_t len = sizeof a;
        EXPECT_EQ(0, ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len));
        mPort = ntohs(a.sin_port);
    }
    ~UdpPeer() {
        if (mFd >= 0)
            ::close(mFd);
    }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    NetAddress address() const { return NetAddress(INADDR_LOOPBACK, mPort); }
    u16 port() const { return mPort; }
    // One datagram within timeoutMs; empty when none came.
    std::string receive(int timeoutMs) {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return {};
        char buffer[2048];
        const ssize_t n = ::recv(mFd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    // Datagrams arrived so far, waiting up to timeoutMs for the first one.
    long count(int timeoutMs) {
        pollfd p{mFd, POLLIN, 0};
        while (::poll(&p, 1, timeoutMs) == 1) {
            char buffer[64];
            if (::recv(mFd, buffer, sizeof buffer, 0) >= 0)
                ++mCount;
            timeoutMs = 0;
        }
        return mCount;
    }

private:
    int mFd = -1;
    u16 mPort = 0;
    long mCount = 0;
};

// The API manager serving on 127.0.0.1 with the test methods:
//   test.login {"permissions": u64}   the connection's user becomes the process account with
//                                     that word
//   test.check {"mask": u64}          checkPermission with that mask
//   test.async {"ms", "fail", "value"} an asynchronous request whose body runs ms
//                                     milliseconds (stopping early on TerminateFlag), then fails
//                                     or returns {"value": value}
class Server {
public:
    explicit Server(bool start = true) : mgr(false, 0x5eed5eed5eed5eeeull) {
        mSecurity.generateKeys = true;
        registerTestLogin(mgr);
        (void)mgr.registerCommand("test.check", [this](const Input& in, Output& out,
                                                        const APIServer::AliveProbe&) {
            u64 mask = 0;
            (void)in.parameters->getRequired("mask", mask);
            return mgr.checkPermission(in, out, static_cast<Permission>(mask));
        });
        (void)mgr.registerCommand("test.async", [this](const Input& in, Output& out,
                                                        const APIServer::AliveProbe&) {
            u32 ms = 0, value = 0;
            bool fail = false;
            (void)in.parameters->get("ms", ms);
            (void)in.parameters->get("fail", fail);
            (void)in.parameters->get("value", value);
            return startTestRequest(in, out, ms, fail, static_cast<u16>(value));
        });
        if (start)
            run();
    }
    ~Server() {
        mgr.stop();
        if (mThread.joinable())
            mThread.join();
        (void)mgr.closeAllConnections(10000);
    }

    // The test body of test.async, also called in-process.
    bool startTestRequest(const Input& in, Output& out, u32 ms, bool fail, u16 value) {
        auto data = RequestData<u16>::create();
        const std::atomic<bool>* terminate = &APIManager::connectionData(in).TerminateFlag;
        u16* result = &data->value;
        auto body = [this, ms, fail, value, terminate, result]() {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (std::chrono::steady_clock::now() < end) {
                if (terminate->load()) {
                    ++terminatedBodies;
                    return RequestHandlerResult("terminated", ErrorType_OperationFailed);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (fail)
                return RequestHandlerResult("it failed", ErrorType_OperationFailed);
            *result = value;
            return RequestHandlerResult();
        };
        u64 id = 0;
        if (!mgr.startAsyncRequest(
                in, out, data, body, nullptr,
                [data](w4::json::Writer& w) { APIManager::writeU16Result(data, w, "value"); },
                &id))
            return false;
        out.message = "Test request queued.";
        out.result.StartObject();
        out.result.Key("requestId");
        out.result.Uint64(id);
        out.result.EndObject();
        return true;
    }

    void run(Socket preEstablished = Socket()) {
        mThread = std::thread([this, s = std::move(preEstablished)]() mutable {
            (void)mgr.listenAndRun(mSecurity, NetAddress(0x7F000001, 0), std::move(s), {});
        });
        ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return mgr.listenAddress().port() != 0; },
                                               20000));
    }
    u16 port() const { return mgr.listenAddress().port(); }

    APIManager mgr;
    std::atomic<int> terminatedBodies{0};

private:
    APIServer::SecurityConfig mSecurity;
    std::thread mThread;
};

inline std::string loginRequest(u64 word) {
    return request("test.login", "{\"permissions\": " + std::to_string(word) + "}");
}

} // namespace vq::apitest

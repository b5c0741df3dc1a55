// Test support for the API manager: a real API manager serving on 127.0.0.1 (port 0) through
// its API server base, with a few test methods on top, and a raw client that speaks native
// "QS" frames or WebSocket over plain TCP (loopback peers are served without TLS).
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

// A JSON string of text, with its quotes and backslashes escaped.
inline std::string jsonText(const std::string& text) {
    std::string q = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            q += '\\';
        q += c;
    }
    return q + "\"";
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

// One parsed response envelope.
struct Reply {
    bool ok = false;  // a response arrived and parsed
    bool success = false;
    std::string errorType;
    std::string message;
    std::string text;  // the raw message
    rapidjson::Document doc;
    const rapidjson::Value* ret() const {
        return doc.IsObject() && doc.HasMember("return") ? &doc["return"] : nullptr;
    }
    u64 u64At(const char* key) const {
        const rapidjson::Value* r = ret();
        return r && r->IsObject() && r->HasMember(key) && (*r)[key].IsUint64()
                   ? (*r)[key].GetUint64()
                   : ~0ull;
    }
    std::string stringAt(const char* key) const {
        const rapidjson::Value* r = ret();
        return r && r->IsObject() && r->HasMember(key) && (*r)[key].IsString()
                   ? (*r)[key].GetString()
                   : "<none>";
    }
};

class RawClient {
public:
    ~RawClient() { close(); }

    bool connect(u16 port) {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return mFd >= 0 && ::connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    void adopt(int fd) { mFd = fd; }
    void close() {
        if (mFd >= 0)
            ::close(mFd);
        mFd = -1;
    }

    bool sendRaw(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(mFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads exactly n bytes; false on end of stream, error or time-out.
    bool readExact(std::string* out, size_t n, u32 timeoutMs) {
        timeval tv{static_cast<time_t>(timeoutMs / 1000),
                   static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
        ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        out->clear();
        while (out->size() < n) {
            char buf[4096];
            // A child ending (triggers, test programs) may interrupt the wait: a socket
            // timeout is never restarted by the kernel.
            const ssize_t got = ::recv(mFd, buf, std::min(sizeof buf, n - out->size()), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            out->append(buf, static_cast<size_t>(got));
        }
        return true;
    }
    // True when the server closed the stream within timeoutMs.
    bool closedByPeer(u32 timeoutMs) {
        std::string b;
        return !readExact(&b, 1, timeoutMs) && errno != EAGAIN && errno != EWOULDBLOCK;
    }

    // Native frames.
    bool sendMessage(const std::string& text) {
        if (mWebSocket)
            return sendRaw(webSocketFrame(text));
        char head[11];
        std::snprintf(head, sizeof head, "QS%8.8x", static_cast<unsigned>(text.size()));
        return sendRaw(std::string(head, 10) + text);
    }
    bool receiveMessage(std::string* text, u32 timeoutMs) {
        if (mWebSocket)
            return receiveWebSocket(text, timeoutMs);
        std::string head;
        if (!readExact(&head, 10, timeoutMs) || head.compare(0, 2, "QS") != 0)
            return false;
        return readExact(text, std::stoul(head.substr(2), nullptr, 16), timeoutMs);
    }

    // One exchange; heartbeats before the answer are counted, not returned.
    Reply call(const std::string& request, u32 timeoutMs = 20000) {
        Reply r;
        if (!sendMessage(request))
            return r;
        return answer(timeoutMs);
    }
    Reply answer(u32 timeoutMs = 20000) {
        Reply r;
        for (;;) {
            if (!receiveMessage(&r.text, timeoutMs))
                return r;
            if (r.text.find("\"_heartbeat\"") != std::string::npos) {
                ++heartbeats;
                continue;
            }
            break;
        }
        r.doc.Parse(r.text.c_str());
        if (r.doc.HasParseError() || !r.doc.IsObject())
            return r;
        r.ok = true;
        r.success = r.doc.HasMember("success") && r.doc["success"].IsTrue();
        if (r.doc.HasMember("errorType") && r.doc["errorType"].IsString())
            r.errorType = r.doc["errorType"].GetString();
        if (r.doc.HasMember("message") && r.doc["message"].IsString())
            r.message = r.doc["message"].GetString();
        return r;
    }

    // WebSocket: the upgrade request with this Origin header (none when empty); true when the
    // server answered 101.
    bool upgrade(const std::string& origin) {
        std::string req =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        if (!origin.empty())
            req += "Origin: " + origin + "\r\n";
        req += "\r\n";
        if (!sendRaw(req))
            return false;
        std::string reply, c;
        while (reply.find("\r\n\r\n") == std::string::npos) {
            if (!readExact(&c, 1, 5000))
                return false;
            reply += c;
        }
        mWebSocket = true;
        return reply.compare(0, 12, "HTTP/1.1 101") == 0;
    }

    int heartbeats = 0;

private:
    static std::string webSocketFrame(const std::string& text) {
        std::string f;
        f += static_cast<char>(0x81);
        if (text.size() < 126) {
            f += static_cast<char>(0x80 | text.size());
        } else {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(text.size() >> 8);
            f += static_cast<char>(text.size() & 0xff);
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        f.append(mask, 4);
        for (size_t i = 0; i < text.size(); ++i)
            f += static_cast<char>(text[i] ^ mask[i % 4]);
        return f;
    }
    bool receiveWebSocket(std::string* text, u32 timeoutMs) {
        for (;;) {
            std::string h;
            if (!readExact(&h, 2, timeoutMs))
                return false;
            const unsigned op = static_cast<unsigned char>(h[0]) & 0x0f;
            u64 len = static_cast<unsigned char>(h[1]) & 0x7f;
            std::string ext;
            if (len == 126) {
                if (!readExact(&ext, 2, timeoutMs))
                    return false;
                len = (u64(static_cast<unsigned char>(ext[0])) << 8) |
                      static_cast<unsigned char>(ext[1]);
            } else if (len == 127) {
                if (!readExact(&ext, 8, timeoutMs))
                    return false;
                len = 0;
                for (char b : ext)
                    len = (len << 8) | static_cast<unsigned char>(b);
            }
            if (!readExact(text, len, timeoutMs))
                return false;
            if (op == 0x1 || op == 0x2)
                return true;
            if (op == 0x8)
                return false;
            // Pongs are heartbeats; pings and the rest are not answers either.
            if (op == 0xA)
                ++heartbeats;
        }
    }

    int mFd = -1;
    bool mWebSocket = false;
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

inline std::string request(const std::string& method, const std::string& parameters = "{}") {
    return "{\"request\": \"" + method + "\", \"parameters\": " + parameters + "}";
}

inline std::string loginRequest(u64 word) {
    return request("test.login", "{\"permissions\": " + std::to_string(word) + "}");
}

} // namespace vq::apitest

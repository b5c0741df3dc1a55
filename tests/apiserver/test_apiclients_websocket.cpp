// The API server's WebSocket mode against real clients: node's ws, python's websockets, and
// hand-made upgrade requests from python. Each client script runs one scenario and prints its
// findings as one JSON line, which the test reads with RapidJSON.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include "test_apiclients_support.h"

namespace {

using namespace apiclients;

const std::string kHeartbeat = "{\"_heartbeat\": true}";

using Value = rapidjson::Value;

// A member of an object, or a null value when there is none (RapidJSON's operator[] asserts).
const Value& at(const Value& v, const char* name) {
    static const Value none;
    return v.IsObject() && v.HasMember(name) ? v[name] : none;
}
std::string str(const Value& v, const char* name) {
    return at(v, name).IsString() ? at(v, name).GetString() : "";
}

struct Findings {
    qvtest::RunResult run;
    rapidjson::Document root;

    const Value& member(const char* name) const { return at(root, name); }
    size_t answers() const {
        return member("answers").IsArray() ? member("answers").Size() : 0;
    }
    const Value& answer(size_t i) const { return member("answers")[static_cast<unsigned>(i)]; }
    std::vector<std::string> pongs() const {
        std::vector<std::string> out;
        if (member("pongs").IsArray())
            for (const auto& p : member("pongs").GetArray())
                out.push_back(p.GetString());
        return out;
    }
    std::string text(const char* name) const { return str(root, name); }
    bool flag(const char* name) const { return member(name).IsTrue(); }
    // The close code the server sent; 0 when there was none.
    unsigned close() const { return member("close").IsUint() ? member("close").GetUint() : 0; }
};

Findings parse(qvtest::RunResult run) {
    Findings f;
    f.run = std::move(run);
    const size_t at = f.run.out.rfind("{\"answers\"");
    if (at != std::string::npos)
        f.root.Parse(f.run.out.c_str() + at);
    return f;
}

Findings node(const std::string& scenario, const std::string& url, const std::string& arg = "") {
    std::vector<std::string> argv{"/usr/bin/env", "NODE_PATH=" + nodeModules(), NODE,
                                  clientScript("ws_client.js"), scenario, url};
    if (!arg.empty())
        argv.push_back(arg);
    return parse(qvtest::runProgram(argv, "", 60));
}

Findings python(const std::vector<std::string>& args) {
    std::vector<std::string> argv{PYTHON, clientScript("ws_client.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    return parse(qvtest::runProgram(argv, "", 60));
}

void expectEchoAnswer(const Value& answer) {
    EXPECT_TRUE(at(answer, "success").IsTrue());
    EXPECT_EQ("Success", str(answer, "errorType"));
    EXPECT_EQ("hello", str(at(answer, "return"), "text"));
    EXPECT_TRUE(at(at(answer, "return"), "n").IsUint() && at(at(answer, "return"), "n").GetUint() == 7);
}

class ApiClientsWebSocket : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveNodeWs())
            GTEST_SKIP() << "node or its ws module is missing (scripts/setup.sh installs them)";
        ASSERT_TRUE(server.start(options()));
    }
    virtual std::vector<std::string> options() const { return {}; }
    std::string port() const { return std::to_string(server.port()); }

    EchoServer server;
};

TEST_F(ApiClientsWebSocket, TextRequestAnsweredToNodeAndPython) {
    const auto fromNode = node("echo", server.url());
    ASSERT_EQ(1u, fromNode.answers()) << fromNode.run.out;
    expectEchoAnswer(fromNode.answer(0));
    EXPECT_TRUE(fromNode.pongs().empty()) << fromNode.run.out;

    const auto fromPython = python({"echo", server.url()});
    ASSERT_EQ(1u, fromPython.answers()) << fromPython.run.out;
    expectEchoAnswer(fromPython.answer(0));
}

// The wait method probes once a second: each probe is a pong carrying the heartbeat text.
// Four in its 5 s; a slow host may make it three, a probe at every look would make fifty.
TEST_F(ApiClientsWebSocket, WaitSendsOneHeartbeatPongPerSecond) {
    const auto f = node("wait", server.url());
    ASSERT_EQ(1u, f.answers()) << f.run.out;
    EXPECT_TRUE(at(f.answer(0), "success").IsTrue()) << f.run.out;
    const auto pongs = f.pongs();
    EXPECT_GE(pongs.size(), 3u) << f.run.out;
    EXPECT_LE(pongs.size(), 5u) << f.run.out;
    for (const auto& p : pongs)
        EXPECT_EQ(kHeartbeat, p);
}

// A client that sends while its request is served makes the next probe fail; the request it
// sent is then served in turn.
TEST_F(ApiClientsWebSocket, SendingDuringWaitEndsItAtTheNextProbe) {
    const auto f = node("wait-interrupt", server.url());
    ASSERT_EQ(2u, f.answers()) << f.run.out;
    EXPECT_FALSE(at(f.answer(0), "success").IsTrue());
    EXPECT_EQ("APIConnectionUnavailable", str(f.answer(0), "errorType"));
    EXPECT_EQ("API connection unavailable.", str(f.answer(0), "message"));
    expectEchoAnswer(f.answer(1));
    EXPECT_EQ(std::vector<std::string>{kHeartbeat}, f.pongs()) << f.run.out;
}

TEST_F(ApiClientsWebSocket, PingBetweenFragmentsIsAnsweredAndTheMessageGoesOn) {
    const auto f = node("fragmented", server.url());
    EXPECT_EQ(std::vector<std::string>{"between"}, f.pongs()) << f.run.out;
    ASSERT_EQ(1u, f.answers()) << f.run.out;
    expectEchoAnswer(f.answer(0));
}

TEST_F(ApiClientsWebSocket, CloseBetweenFragmentsIsAnsweredWith1001) {
    const auto f = node("close-between", server.url());
    EXPECT_EQ(0u, f.answers()) << f.run.out;
    EXPECT_EQ(1001u, f.close()) << f.run.out;
}

TEST_F(ApiClientsWebSocket, MessagesUpTo131072BytesAreTakenLongerOnesDrawClose1009) {
    for (const bool fromNode : {true, false}) {
        SCOPED_TRACE(fromNode ? "node" : "python");
        for (const size_t size : {131072u, 131073u}) {
            SCOPED_TRACE(size);
            const auto f = fromNode ? node("size", server.url(), std::to_string(size))
                                    : python({"size", server.url(), std::to_string(size)});
            if (size == 131072u) {
                ASSERT_EQ(1u, f.answers()) << f.run.out;
                expectEchoAnswer(f.answer(0));
            } else {
                EXPECT_EQ(0u, f.answers()) << f.run.out;
                EXPECT_EQ(1009u, f.close()) << f.run.out;
            }
        }
    }
}

TEST_F(ApiClientsWebSocket, UpgradeWithConnectionListAndUpgradeInTwoWritesAreAccepted) {
    for (const char* scenario : {"raw-keepalive", "raw-split"}) {
        SCOPED_TRACE(scenario);
        const auto f = python({scenario, "127.0.0.1", port()});
        EXPECT_EQ(0u, f.text("status").find("HTTP/1.1 101")) << f.run.out;
        EXPECT_TRUE(f.flag("accept")) << f.run.out;
        ASSERT_EQ(1u, f.answers()) << f.run.out;
        expectEchoAnswer(f.answer(0));
    }
}

class ApiClientsWebSocketWithoutHook : public ApiClientsWebSocket {
protected:
    std::vector<std::string> options() const override { return {"--no-ws-hook"}; }
};

// The upgrade completes, and then the connection ends: no answer and no close frame.
TEST_F(ApiClientsWebSocketWithoutHook, UpgradeEndsTheConnection) {
    const auto f = node("echo", server.url());
    EXPECT_EQ(0u, f.answers()) << f.run.out;
    EXPECT_EQ(1006u, f.close()) << f.run.out;

    const auto raw = python({"raw-keepalive", "127.0.0.1", port()});
    EXPECT_EQ(0u, raw.text("status").find("HTTP/1.1 101")) << raw.run.out;
    EXPECT_EQ(0u, raw.answers()) << raw.run.out;
    EXPECT_TRUE(raw.flag("ended")) << raw.run.out;
}

} // namespace

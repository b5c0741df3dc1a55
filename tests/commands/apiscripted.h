// The scripted API server the api command's tests run against as user "tester" with password
// "pw": the options that reach it, its two usual scripts, the requests of one run, and the
// refusal table runner.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apicommandrun.h"
#include "support/api/recordingserver.h"

namespace apicmdtest {

using ScriptedServer = apitest::RecordingServer;

inline const std::vector<std::string> kPassword = {"QUORVELLE_API_PASSWORD=pw"};

// The api options that reach `server` as "tester", then `words`.
inline std::vector<std::string> at(const ScriptedServer& server,
                                   const std::vector<std::string>& words = {}) {
    return join({"--host", "127.0.0.1", "--api-control-port", std::to_string(server.port()),
                 "--user", "tester"},
                words);
}

// authAsync is request 0; getRequestResult and the elevations succeed; every other call answers
// `callAnswer`, except that the call named `held`, if any, gets no answer at all and sets
// `waiting`.
inline ScriptedServer::Answer scripted(const std::string& callAnswer,
                                       const std::string& held = "",
                                       std::atomic<bool>* waiting = nullptr) {
    return [=](const std::string& text, size_t) {
        const std::string method = methodOf(text);
        if (method == "authAsync")
            return ScriptedServer::Reply{{ScriptedServer::success(R"({"requestId": 0})")}};
        if (method == "getRequestResult" || method == "superuser" || method == "wrangler")
            return ScriptedServer::Reply{{ScriptedServer::success()}};
        if (!held.empty() && method == held) {
            waiting->store(true);
            return ScriptedServer::Reply{};
        }
        return ScriptedServer::Reply{{callAnswer}};
    };
}

// authAsync is request 0 and succeeds; an asynchronous call is answered `accepted` (request 7
// when accepted), getRequestResult for 7 gives `waited` and for any other id a success; a
// synchronous call answers `answer`.
inline ScriptedServer::Answer scriptedAsync(const std::string& answer, const std::string& waited,
                                            const std::string& accepted =
                                                ScriptedServer::success(R"({"requestId": 7})")) {
    return [answer, waited, accepted](const std::string& text, size_t) {
        const std::string method = methodOf(text);
        if (method == "authAsync")
            return ScriptedServer::Reply{{ScriptedServer::success(R"({"requestId": 0})")}};
        if (method == "getRequestResult")
            return ScriptedServer::Reply{
                {compact(text).find(R"("requestId":7)") != std::string::npos
                     ? waited
                     : ScriptedServer::success()}};
        if (method.ends_with("Async"))
            return ScriptedServer::Reply{{accepted}};
        return ScriptedServer::Reply{{answer}};
    };
}

// The requests `server` recorded since `before`, without their blanks; `before` moves to the
// end.
inline std::vector<std::string> newRequests(const ScriptedServer& server, size_t& before) {
    const std::vector<std::string> all = compacted(server.requests());
    std::vector<std::string> sent(all.begin() + long(before), all.end());
    before = all.size();
    return sent;
}

// Each refusal against `server`: the message on stderr, exit 1, nothing on stdout, and still no
// connection.
inline void expectRefusals(const std::vector<Refusal>& refusals, const ScriptedServer& server,
                           const std::vector<std::string>& env, const std::string& input = "") {
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.args[0] + " " + r.args.back());
        const ApiRun run = runApi(at(server, r.args), env, input);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, errorLine(r.message));
        EXPECT_EQ(server.connections(), 0u);
    }
}

} // namespace apicmdtest

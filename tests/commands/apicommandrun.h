// Runs "quorvelle api" as a child process for the api command's tests, and the text helpers
// those tests compare requests and output with.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testsupport.h"

extern char** environ;

namespace apicmdtest {

struct ApiRun {
    int exitCode = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Starts the program with separate stdout and stderr pipes and `input` on stdin. `env` entries
// ("NAME=value") replace inherited ones; "NAME" alone removes one. Neither password variable
// is inherited.
class ApiProcess {
public:
    // `prefix` runs the program through another one (nsenter, setpriv).
    ApiProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& input = "", const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.push_back(qvtest::quorvelleBinary());
        argv.push_back("api");
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            vars[entry.substr(0, entry.find('='))] = entry;
        }
        vars.erase("QUORVELLE_API_PASSWORD");
        vars.erase("QUORVELLE_TRANSFER_PASSWORD");
        for (const std::string& entry : env) {
            const size_t eq = entry.find('=');
            if (eq == std::string::npos)
                vars.erase(entry);
            else
                vars[entry.substr(0, eq)] = entry;
        }
        std::vector<std::string> envStrings;
        for (const auto& [name, entry] : vars)
            envStrings.push_back(entry);

        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawnattr_t attr;
        qvtest::initChildSpawnAttributes(&attr);
        std::vector<char*> argp, envp;
        for (std::string& a : argv)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        for (std::string& e : envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&mPid, argp[0], &actions, &attr, argp.data(), envp.data()) != 0)
            mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0)
            ADD_FAILURE() << "stdin not written";
        ::close(in[1]);
        mOut = out[0];
        mErr = err[0];
    }
    ~ApiProcess() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mOut >= 0)
            ::close(mOut);
        if (mErr >= 0)
            ::close(mErr);
    }
    ApiProcess(const ApiProcess&) = delete;
    ApiProcess& operator=(const ApiProcess&) = delete;

    pid_t pid() const { return mPid; }

    // Collects both streams until the program ends; SIGKILL after `seconds`.
    ApiRun finish(int seconds = 120) {
        ApiRun run;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (mOut >= 0 || mErr >= 0) {
            pollfd fds[2] = {{mOut, POLLIN, 0}, {mErr, POLLIN, 0}};
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(mPid, SIGKILL);
                break;
            }
            if (::poll(fds, 2, 200) <= 0)
                continue;
            readInto(mOut, fds[0].revents, run.out);
            readInto(mErr, fds[1].revents, run.err);
        }
        int status = 0;
        ::waitpid(mPid, &status, 0);
        mPid = -1;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return run;
    }

private:
    static void readInto(int& fd, short revents, std::string& text) {
        if (fd < 0 || revents == 0)
            return;
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, size_t(n));
            return;
        }
        ::close(fd);
        fd = -1;
    }

    pid_t mPid = -1;
    int mOut = -1;
    int mErr = -1;
};

inline ApiRun runApi(const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}, const std::string& input = "",
                     const std::vector<std::string>& prefix = {}) {
    ApiProcess process(args, env, input, prefix);
    return process.finish();
}

inline std::string errorLine(const std::string& message) {
    return "Quorvelle command error: " + message + "\n\n";
}

// A JSON text without the blanks and line ends outside its strings.
inline std::string compact(const std::string& json) {
    std::string text;
    bool inString = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString && c == '\\' && i + 1 < json.size()) {
            text += c;
            text += json[++i];
            continue;
        }
        if (c == '"')
            inString = !inString;
        if (inString || (c != ' ' && c != '\n'))
            text += c;
    }
    return text;
}

inline std::vector<std::string> compacted(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const std::string& t : texts)
        out.push_back(compact(t));
    return out;
}

// The "request" member of a recorded request.
inline std::string methodOf(const std::string& recorded) {
    const std::string request = compact(recorded);
    const std::string key = "\"request\":\"";
    const size_t at = request.find(key);
    if (at == std::string::npos)
        return "";
    const size_t start = at + key.size();
    return request.substr(start, request.find('"', start) - start);
}

inline std::vector<std::string> methodsOf(const std::vector<std::string>& requests) {
    std::vector<std::string> methods;
    for (const std::string& r : requests)
        methods.push_back(methodOf(r));
    return methods;
}

// A request as sent, without its blanks.
inline std::string request(const std::string& method, const std::string& parameters) {
    return R"({"request":")" + method +
           R"(","apiVersion":41,"compressResponse":true,"parameters":)" + parameters + "}";
}

inline const std::string kAuth =
    request("authAsync", R"({"userName":"tester","password":"pw"})");
inline const std::string kResult0 = request("getRequestResult", R"({"requestId":0})");

inline std::vector<std::string> join(std::vector<std::string> a,
                                     const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An argv the command line alone ends: `message` on stderr, exit 1, nothing on stdout.
struct Refusal {
    std::vector<std::string> args;
    std::string message;
};

inline std::string invalidArgument(const std::string& word, const std::string& option) {
    return "the argument ('" + word + "') for option '--" + option + "' is invalid";
}

// `argv` turns a refusal's words into the full argument list (server address, account).
template <class Argv>
void expectRefusals(const std::vector<Refusal>& refusals, Argv argv,
                    const std::vector<std::string>& env, const std::string& input = "") {
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.args[0] + " " + r.args.back());
        const ApiRun run = runApi(argv(r.args), env, input);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, errorLine(r.message));
    }
}

} // namespace apicmdtest

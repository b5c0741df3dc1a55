// Runs "quorvelle api" as a child process for the api command's tests (on pipes, or on a
// pseudo-terminal), the text helpers those tests compare requests and output with, and the
// help-text runner.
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

// The server's answer to a request id it does not know.
inline const std::string kNoSuchRequest =
    "No request with specified ID. The ID has expired, or has never been issued.";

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

// A sub-command's help: "help <name>" prints `out` and exits 0.
struct HelpText {
    std::string name;
    std::string out;
};

inline void expectHelpTexts(const std::vector<HelpText>& texts, const std::string& input = "") {
    for (const HelpText& t : texts) {
        SCOPED_TRACE(t.name);
        const ApiRun run = runApi({"help", t.name}, {}, input);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, t.out);
        EXPECT_EQ(run.err, "");
    }
}

// "quorvelle api" on a real terminal: its stdin and stderr are a pseudo-terminal, its stdout a
// pipe. The script waits for the prompt, types the password (mode "type") or Ctrl-C (any other
// mode), and reports what the terminal and the pipe saw, one "name=value" line each.
inline const char* const kTerminalScript = R"PY(
import fcntl, os, select, sys, termios, time
mode, count = sys.argv[1], int(sys.argv[2])
changes, argv = sys.argv[3:3 + count], sys.argv[3 + count:]
env = dict(os.environ)
for change in changes:
    name, eq, value = change.partition("=")
    if eq: env[name] = value
    else: env.pop(name, None)
master, slave = os.openpty()
out_r, out_w = os.pipe()
pid = os.fork()
if pid == 0:
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    os.dup2(slave, 0); os.dup2(slave, 2); os.dup2(out_w, 1)
    os.closerange(3, 256)
    os.execve(argv[0], argv, env)
os.close(out_w)
seen = b""
end = time.time() + 20
while b": " not in seen and time.time() < end:
    if select.select([master], [], [], 0.2)[0]:
        try: seen += os.read(master, 4096)
        except OSError: break
lflag = termios.tcgetattr(slave)[3]
print("prompt=" + repr(seen.decode()))
print("echo_during=%d" % bool(lflag & termios.ECHO))
os.write(master, b"tty-secret\n" if mode == "type" else b"\x03")
_, status = os.waitpid(pid, 0)
time.sleep(0.1)
rest = b""
while select.select([master], [], [], 0.2)[0]:
    try: rest += os.read(master, 4096)
    except OSError: break
lflag = termios.tcgetattr(slave)[3]
print("echo_after=%d" % bool(lflag & termios.ECHO))
print("icanon_after=%d" % bool(lflag & termios.ICANON))
print("signal=%d" % (os.WTERMSIG(status) if os.WIFSIGNALED(status) else 0))
print("exit=%d" % (os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1))
print("terminal_rest=" + repr(rest.decode(errors="replace")))
stdout = b""
while True:
    chunk = os.read(out_r, 4096)
    if not chunk: break
    stdout += chunk
print("stdout=" + repr(stdout.decode()))
)PY";

// The terminal script's report for a run of "quorvelle api `args`"; `env` as for ApiProcess,
// but over the whole inherited environment.
inline std::map<std::string, std::string> terminalRun(const std::vector<std::string>& args,
                                                      const std::string& mode,
                                                      const std::vector<std::string>& env = {}) {
    qvtest::TempDir dir;
    const std::string script = dir.file("terminal.py");
    qvtest::writeFile(script, kTerminalScript);
    std::vector<std::string> argv = {QV_PYTHON, script, mode, std::to_string(env.size())};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(qvtest::quorvelleBinary());
    argv.push_back("api");
    argv.insert(argv.end(), args.begin(), args.end());
    const qvtest::RunResult run = qvtest::runProgram(argv);
    std::map<std::string, std::string> report;
    size_t start = 0;
    while (start < run.out.size()) {
        const size_t end = run.out.find('\n', start);
        const std::string line = run.out.substr(start, end - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            report[line.substr(0, eq)] = line.substr(eq + 1);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    EXPECT_EQ(run.exitCode, 0) << run.out;
    return report;
}

} // namespace apicmdtest

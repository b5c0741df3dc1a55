#include "support/s3proxy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "arch/jsonreader.h"
#include "support/testsupport.h"

extern char** environ;

namespace qvtest {

namespace {

std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

bool parseRequest(const std::string& line, S3Proxy::Request& out)
{
    w4::JsonReader reader(true);
    try {
        if (!reader.parse(line, 0))
            return false;
        const w4::JsonNode& root = reader.root();
        if (!root.getRequired("method", out.method) || !root.getRequired("target", out.target) ||
            !root.getRequired("bodyLength", out.bodyLength) ||
            !root.getRequired("bodyMd5", out.bodyMd5) || !root.getRequired("proxied", out.proxied))
            return false;
        for (const w4::JsonNode* pair : root["headers"].items())
            out.headers.emplace_back((*pair)[0].string(), (*pair)[1].string());
        out.hasBody = root.get("body", out.body);
        const w4::JsonNode& rule = root["rule"];
        out.rule = rule.isNull() ? -1 : int(rule.intValue());
        const w4::JsonNode& status = root["status"];
        out.status = status.isNull() ? -1 : int(status.intValue());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::string S3Proxy::Request::header(const std::string& name, bool* found) const
{
    const std::string wanted = lower(name);
    for (const auto& [n, v] : headers) {
        if (lower(n) == wanted) {
            if (found)
                *found = true;
            return v;
        }
    }
    if (found)
        *found = false;
    return {};
}

std::string S3Proxy::script() { return QV_S3PROXY_PY; }

S3Proxy::S3Proxy(const std::string& dir, const std::string& upstream, const std::string& script)
    : mOutput(dir + "/s3proxy.out"), mLog(dir + "/s3proxy.log")
{
    writeFile(mLog, "");
    std::vector<std::string> argv = {QV_PYTHON, S3Proxy::script(), "--upstream", upstream,
                                     "--log", mLog};
    if (!script.empty()) {
        const std::string path = dir + "/s3proxy-script.json";
        writeFile(path, script);
        argv.insert(argv.end(), {"--script", path});
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, mOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    initChildSpawnAttributes(&attr);
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawn(&mPid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        mPid = -1;
        return;
    }
    const std::string marker = "s3proxy listening on 127.0.0.1:";
    eventually(
        [&] {
            const std::string out = readFile(mOutput);
            const size_t at = out.find(marker);
            if (at != std::string::npos && out.find('\n', at) != std::string::npos)
                mPort = std::atoi(out.c_str() + at + marker.size());
            if (mPort == 0 && waitpid(mPid, nullptr, WNOHANG) == mPid)
                mPid = -1;  // ended, and reaped: nothing left to stop
            return mPort != 0 || mPid < 0;
        },
        30);
}

S3Proxy::~S3Proxy()
{
    if (mPid > 0) {
        kill(mPid, SIGTERM);
        int status = 0;
        if (!eventually([&] { return waitpid(mPid, &status, WNOHANG) == mPid; }, 10)) {
            kill(mPid, SIGKILL);
            waitpid(mPid, &status, 0);
        }
    }
}

std::vector<S3Proxy::Request> S3Proxy::requests() const
{
    std::vector<Request> out;
    std::string text = readFile(mLog);
    // A last line without its end is still being written.
    const size_t end = text.rfind('\n');
    text.resize(end == std::string::npos ? 0 : end + 1);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        Request r;
        EXPECT_TRUE(parseRequest(line, r)) << "unreadable log line: " << line;
        out.push_back(std::move(r));
    }
    return out;
}

void S3Proxy::clearLog() const { writeFile(mLog, ""); }

} // namespace qvtest

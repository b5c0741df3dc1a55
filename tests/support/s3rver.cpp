#include "support/s3rver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "support/testsupport.h"

extern char** environ;

namespace qvtest {

std::string S3rver::script() { return QV_S3RVER_JS; }

S3rver::S3rver(const std::string& dir, const std::string& bucket, const std::string& keyFile,
               const std::string& certFile)
    : mLog(dir + "/s3rver.log")
{
    const std::string data = dir + "/s3rver-data";
    std::filesystem::create_directories(data);
    std::vector<std::string> argv = {"/usr/bin/env", "node", script(), "-d", data, "-a", "127.0.0.1",
                                     "-p", "0", "--configure-bucket", bucket};
    if (!keyFile.empty())
        argv.insert(argv.end(), {"--key", keyFile, "--cert", certFile});
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, mLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    initChildSpawnAttributes(&attr);
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    // s3rver's continuation tokens use a cipher that OpenSSL 3 keeps in its legacy provider.
    std::vector<std::string> env = {"NODE_OPTIONS=--openssl-legacy-provider"};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "NODE_OPTIONS=", 13) != 0)
            env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&mPid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        mPid = -1;
        return;
    }
    const std::string marker = "S3rver listening on 127.0.0.1:";
    eventually(
        [&] {
            const std::string log = readFile(mLog);
            const size_t at = log.find(marker);
            if (at != std::string::npos && log.find('\n', at) != std::string::npos)
                mPort = std::atoi(log.c_str() + at + marker.size());
            return mPort != 0 || waitpid(mPid, nullptr, WNOHANG) == mPid;
        },
        60);
}

S3rver::~S3rver()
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

} // namespace qvtest

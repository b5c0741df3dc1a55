// Real "quorvelle server" processes on 127.0.0.1 for the api command's tests, driven by the real
// program as test accounts. Needs root for the accounts: the fixture skips otherwise.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arch/types.h"

#include "apicommandrun.h"
#include "support/accounts.h"
#include "support/childprocess.h"
#include "support/testsupport.h"

namespace apicmdtest {

struct RealServer {
    qvtest::ChildProcess process;
    std::string state;  // its persistent state directory; the log is state + ".log"
    int apiPort = 0;
    int receiverPort = 0;
};

// The accounts "alice" and "bob"; alice is a superuser of every server started here, bob is not.
class ApiRealServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvtest::isRoot())
            GTEST_SKIP() << "needs root to create the test accounts";
        ASSERT_TRUE(mAccounts.available());
        // The servers act as the accounts, which must reach the files here.
        ASSERT_EQ(::chmod(mDir.path().c_str(), 0777), 0);
        startServer(mFirst, "first");
    }

    // `extra` words follow the server's own options.
    void startServer(RealServer& server, const std::string& name,
                     const std::vector<std::string>& extra = {}) {
        server.state = mDir.file(name);
        ::mkdir(server.state.c_str(), 0700);
        std::vector<std::string> argv = {qvtest::quorvelleBinary(), "server",
                                         "--persistent-state-dir", server.state,
                                         "--api-port", "0", "--recv-port", "0",
                                         "--log-level", "9", "--superuser",
                                         mAccounts.name("alice")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.process.start(argv, server.state + ".log",
                                         {"QV_TEST_SKIP_NETWORK_WAIT=1"}));
        server.receiverPort =
            server.process.waitForPort("Listening for transfers on 0.0.0.0:", 60);
        server.apiPort =
            server.process.waitForPort("Listening for API connections on 127.0.0.1:", 60);
        ASSERT_GT(server.apiPort, 0) << qvtest::readFile(server.state + ".log");
        ASSERT_GT(server.receiverPort, 0) << qvtest::readFile(server.state + ".log");
    }

    // "quorvelle api" against `server` as the account `user` ("alice", "bob"), its password in
    // QUORVELLE_API_PASSWORD.
    ApiRun runOn(const RealServer& server, const std::string& user,
                 const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 const std::string& input = "") {
        return runApi(join({"--host", "127.0.0.1", "--api-control-port",
                            std::to_string(server.apiPort), "--user", mAccounts.name(user)},
                           args),
                      join({"QUORVELLE_API_PASSWORD=" + qvtest::TestAccounts::password(user)},
                           env),
                      input);
    }
    ApiRun run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        return runOn(mFirst, "alice", args, env);
    }

    struct SentFile {
        std::string source;      // the file on this machine
        std::string target;      // the directory it arrives in, on this machine too
        std::string destinationId;
        ApiRun created;          // createTransfer's run
        std::string transferId;
    };
    // `size` random bytes from the first server to `to`, driven by "quorvelle api" as alice:
    // createDestination, createManifest, waitForManifest (a transfer needs its manifest
    // complete), then createTransfer with `extra` words and her password in
    // QUORVELLE_TRANSFER_PASSWORD. Call it in ASSERT_NO_FATAL_FAILURE: a failed step ends there.
    void sendFile(const RealServer& to, const std::string& name, size_t size, u32 seed,
                  const std::vector<std::string>& extra, SentFile& sent) {
        sent.source = mDir.file(name);
        qvtest::writeFile(sent.source, qvtest::randomBytes(size, seed));
        ASSERT_EQ(::chmod(sent.source.c_str(), 0644), 0);
        sent.target = mDir.file("received");
        ::mkdir(sent.target.c_str(), 0700);
        ASSERT_EQ(::chmod(sent.target.c_str(), 0777), 0);

        const ApiRun destination =
            run({"createDestination", "--destinationAddress", "127.0.0.1", "--destinationPort",
                 std::to_string(to.receiverPort)});
        ASSERT_EQ(destination.exitCode, 0) << destination.err;
        sent.destinationId = member(destination.out, "destinationId");
        const ApiRun manifest = run({"createManifest", "--mappings", "/" + name + ":" + sent.source});
        ASSERT_EQ(manifest.exitCode, 0) << manifest.err;
        const std::string manifestId = member(manifest.out, "manifestId");
        ASSERT_FALSE(sent.destinationId.empty() || manifestId.empty());
        const ApiRun collected = run({"waitForManifest", "--manifestId", manifestId});
        ASSERT_EQ(collected.exitCode, 0) << collected.err;

        sent.created = run(join({"createTransfer", "--destinationId", sent.destinationId,
                                 "--manifestId", manifestId, "--destinationPath", sent.target,
                                 "--userName", mAccounts.name("alice")},
                                extra),
                           {"QUORVELLE_TRANSFER_PASSWORD=" +
                            qvtest::TestAccounts::password("alice")});
        ASSERT_EQ(sent.created.exitCode, 0) << sent.created.err;
        sent.transferId = member(sent.created.out, "transferId");
        ASSERT_FALSE(sent.transferId.empty()) << sent.created.out;
    }

    // jq's raw text for `filter` over `json` ("null" for an absent member); empty when jq does
    // not read the text.
    std::string jq(const std::string& json, const std::string& filter) {
        const std::string file = mDir.file("jq-input.json");
        qvtest::writeFile(file, json);
        const qvtest::RunResult read =
            qvtest::runProgram({"/usr/bin/jq", "-r", filter, file});
        if (read.exitCode != 0 || read.out.empty())
            return "";
        return read.out.substr(0, read.out.size() - 1);
    }
    std::string member(const std::string& json, const std::string& name) {
        return jq(json, "." + name);
    }

    qvtest::TestAccounts mAccounts{{"alice", "bob"}, {}};
    qvtest::TempDir mDir;
    RealServer mFirst;
};

} // namespace apicmdtest

// The API manager's own state-file members over a real (never started) API manager: each
// member reaches the file under its own key, and a second manager reads them back.
#include <gtest/gtest.h>

#include <string>

#include "apisocket/src/apisecuritycontext.h"
#include "arch/jsonfile.h"
#include "server/api/apimanager.h"
#include "server/users/atrest.h"
#include "server/users/sandbox.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace vq {
namespace {

std::string jq(const std::string& filter, const std::string& path) {
    qvtest::RunResult r = qvtest::runProgram({"/usr/bin/jq", "-r", filter, path});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    if (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

// The managers are never started: the members are set directly and only the save and load members
// run. Values can reach the second manager only through the two files.
TEST(APIManagerState, MembersRoundTripThroughBothFiles) {
    // What the server command does before it builds the API manager.
    APISecurityContext::initialize(APISecurityContext::MinVersion_TLS1_2);
    qvtest::TempDir dir;
    qvtest::LogCapture log;
    // The mappings are process-wide and go into the server state file, so those left by another
    // test would be saved with it.
    SandboxMappings::resetForTest();
    const std::string serverFile = (dir.path() / serverStateFileName()).string();
    const std::string encryptionFile = (dir.path() / encryptionStateFileName()).string();
    std::string atRestText;
    // The text is put into the first manager by hand, since no start-up step runs that would do
    // so.
    ASSERT_TRUE(makeAtRestServerKey(&atRestText));

    APIManager first(false, 2);
    first.mConfig.persistentStateDir = dir.path();
    makeServerUid(first.mServerUid.data());
    // The two numbers differ, so a mix-up of interval and time limit would show; 600 also lies
    // within the interval's bounds.
    first.mGarbageCollectSettings = {600, 7};
    first.storeExternalAddress("203.0.113.9");
    first.mAtRestPrivateKey = atRestText;
    first.mAuthorizedClients = {"k1"};
    first.mOnlyAuthorizedClientsAllowed = true;
    EXPECT_TRUE(first.persistServerState().response.success);
    EXPECT_TRUE(first.persistEncryptionState().response.success);
    // jq puts both members into one text, here 600 7.
    EXPECT_EQ(jq(".garbageCollect | \"\\(.intervalSeconds) \\(.timeLimitSeconds)\"", serverFile),
              "600 7");
    EXPECT_EQ(jq(".externalAddress", serverFile), "203.0.113.9");
    EXPECT_EQ(jq(".serverUID", serverFile), formatServerUid(first.mServerUid.data()));
    EXPECT_EQ(jq(".atRestPrivateKey", encryptionFile), atRestText);

    APIManager second(false, 4);
    second.mConfig.persistentStateDir = dir.path();
    // The server state can be loaded before the encryption state here because it holds no sealed
    // secret.
    ASSERT_EQ(second.loadServerState(), JsonFileResult_Success) << log.text();
    ASSERT_EQ(second.loadEncryptionState(), JsonFileResult_Success) << log.text();
    EXPECT_EQ(second.mServerUid, first.mServerUid);
    EXPECT_EQ(second.mGarbageCollectSettings.intervalSeconds, 600u);
    EXPECT_EQ(second.mGarbageCollectSettings.timeLimitSeconds, 7u);
    EXPECT_TRUE(second.mExternalAddressSet);
    EXPECT_EQ(second.mExternalAddress, "203.0.113.9");
    EXPECT_EQ(second.mAtRestPrivateKey, atRestText);
    EXPECT_EQ(second.mAuthorizedClients, std::set<std::string>{"k1"});
    EXPECT_TRUE(second.mOnlyAuthorizedClientsAllowed);
    // Cleared by the load, so a save right after it has nothing new to write.
    EXPECT_FALSE(second.mEncryptionStateChanged);

    // Without a directory nothing is read or written.
    APIManager none(false, 6);
    EXPECT_EQ(none.loadServerState(), JsonFileResult_NotFound);
    EXPECT_EQ(none.saveEncryptionState(), JsonFileResult_NotFound);
    // The at-rest keys belong to the process and would otherwise stay for the tests that follow.
    wipeAtRestKeys();
}

} // namespace
} // namespace vq

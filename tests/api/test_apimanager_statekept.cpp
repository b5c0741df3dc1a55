// The whole start-up over a state directory in which one state file is damaged, one row for
// each file and each kind of damage: the server starts (or refuses, for the server and the
// encryption state), everything else is still there, the damaged file is kept aside, and
// nothing else on disk is deleted, not even by a forced garbage collection and a save.
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "apirunningserver.h"
#include "arch/jsonfile.h"
#include "arch/jsonwriter.h"
#include "server/manifests/manifestformats.h"
#include "server/users/user.h"
#include "support/logcapture.h"
#include "support/statedamage.h"

namespace vq::apitest {
namespace {

namespace fs = boost::filesystem;

// Every regular file under dir, by path relative to it.
std::map<std::string, std::string> filesUnder(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
        if (fs::is_regular_file(it->symlink_status()))
            out[fs::relative(it->path(), dir).string()] = qvtest::readFile(it->path().string());
    return out;
}

// What the first run left: a destination, a manifest that only a download token holds, and
// the token.
struct Saved {
    qvtest::TempDir dir;
    User::Ptr user;
    std::string destinationId;
    std::string manifestId;
    std::string token;
    std::string fileList;  // the manifest's file-list file, relative to the state directory
};

// A complete, empty manifest in the store's own files, as a save of an earlier run leaves it
// (collecting one would need the server to switch identities).
void writeManifest(const Saved& saved) {
    const std::string dir = saved.dir.path() + "/manifests";
    fs::create_directories(dir + "/" + saved.manifestId.substr(0, 2));
    w4::json::Writer lists;
    writeFileLists(lists, ManifestMaker::FileLists());
    ASSERT_EQ(0u, writeJsonFile(saved.dir.path() + "/" + saved.fileList, lists));
    w4::json::Writer index;
    index << w4::json::StartObject << "manifests" << w4::json::StartArray << w4::json::StartObject
          << "userName" << saved.user->getUserName() << "userId" << saved.user->getSid()
          << "tokenSession" << w4::json::StartObject << "token" << "" << "session" << ""
          << w4::json::EndObject << "manifestId" << saved.manifestId << "userData"
          << w4::json::StartObject << w4::json::EndObject << "state" << u32(1) << "totalSize"
          << u64(0) << "totalFiles" << u64(0) << w4::json::EndObject << w4::json::EndArray
          << w4::json::EndObject;
    ASSERT_EQ(0u, writeJsonFile(dir + "/manifests.json", index));
}

void populate(Saved& saved) {
    saved.user = userWithWord(Permission_Default);
    saved.manifestId = "0123456789abcdef0123456789abcdef";
    saved.fileList = "manifests/01/" + saved.manifestId + ".json";
    writeManifest(saved);
    RunningServer server({0});
    server.serverConfig.persistentStateDir = saved.dir.path();
    qvtest::LogCapture quiet;
    ASSERT_TRUE(server.start());

    DestinationManager::DestinationInfo info;
    info.destinationAddress = NetAddress(0x7f000001, server.receivePort(0));
    info.senderPort = -1;
    const auto made = server.mgr.mDestinationManager.createDestination(saved.user, info, -1.0);
    ASSERT_TRUE(made.success) << made.message;
    saved.destinationId = made.value.info.destinationId;

    SharedTokenManager::Token token;
    ASSERT_TRUE(server.mgr.mSharedTokenManager
                    .createSharedToken(saved.user, "", saved.manifestId, 0, 0, "kept", token)
                    .success);
    ASSERT_TRUE(server.mgr.mManifestManager.acquireManifest(saved.manifestId).success);
    saved.token = token.token;
    EXPECT_EQ(APIManager::StartResult_Stopped, server.stop());
    const auto files = filesUnder(saved.dir.path());
    for (const char* name : {"server_state.json", "encryption_state.json",
                             "destinations/destinations.json", "manifests/manifests.json",
                             "tokens/tokens.json"})
        ASSERT_EQ(1u, files.count(name)) << name;
    ASSERT_EQ(1u, files.count(saved.fileList));
}

class StateKeptAside : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sSaved = new Saved;
        populate(*sSaved);
    }
    static void TearDownTestSuite() {
        delete sSaved;
        sSaved = nullptr;
    }
    static Saved* sSaved;
};

Saved* StateKeptAside::sSaved = nullptr;

TEST_F(StateKeptAside, EachDamagedFileCostsOnlyItself) {
    ASSERT_FALSE(HasFatalFailure());
    const Saved& saved = *sSaved;
    const std::vector<std::string> stateFiles = {
        "server_state.json",        "encryption_state.json", "destinations/destinations.json",
        "manifests/manifests.json", saved.fileList,          "tokens/tokens.json"};
    for (const qvtest::StateDamageRow& row : qvtest::kStateDamages) {
        if (qvtest::stateDamageUnavailable(row.kind))
            GTEST_SKIP() << "the other-owner row needs root";
        for (const std::string& name : stateFiles) {
            SCOPED_TRACE(name + ", " + row.name);
            qvtest::TempDir dir;
            const std::string state = dir.path() + "/state";
            ASSERT_EQ(0, qvtest::runProgram({"/bin/cp", "-a", saved.dir.path(), state}).exitCode);
            const std::string path = state + "/" + name;
            const std::string damaged = qvtest::damageStateFile(path, row.kind);
            const std::map<std::string, std::string> before = filesUnder(state);

            RunningServer server({0});
            server.serverConfig.persistentStateDir = state;
            qvtest::LogCapture log(w4::LogLevel_Error, qvtest::LogCapture::Add);
            if (name == "server_state.json" || name == "encryption_state.json") {
                // A new identity must never replace a damaged one: the start is refused and
                // the file stays as it is.
                EXPECT_FALSE(server.start());
                EXPECT_EQ(APIManager::StartResult_Failed, server.stop());
                EXPECT_EQ(before, filesUnder(state));
                continue;
            }
            ASSERT_TRUE(server.start());
            APIManager& mgr = server.mgr;
            const bool destinationsHit = name == "destinations/destinations.json";
            const bool manifestHit = name == "manifests/manifests.json" || name == saved.fileList;
            const bool tokensHit = name == "tokens/tokens.json";

            const auto everythingElseIsThere = [&] {
                const auto destinations = mgr.mDestinationManager.getDestinations(saved.user, {});
                ASSERT_TRUE(destinations.success);
                EXPECT_EQ(destinationsHit ? 0u : 1u, destinations.value.size());
                ManifestManager::RecordPtr record;
                EXPECT_EQ(!manifestHit, mgr.mManifestManager
                                            .getManifest(saved.user, saved.manifestId, record, 0,
                                                         false)
                                            .success);
                std::vector<std::string> tokens;
                EXPECT_TRUE(mgr.mSharedTokenManager.listTokens(saved.user, tokens).success);
                EXPECT_EQ(tokensHit ? std::vector<std::string>{}
                                    : std::vector<std::string>{saved.token},
                          tokens);
            };
            // Every file is still there, the damaged one under its kept name.
            const auto nothingIsDeleted = [&] {
                const std::map<std::string, std::string> now = filesUnder(state);
                for (const auto& [file, text] : before) {
                    if (file == name)
                        continue;
                    EXPECT_EQ(1u, now.count(file)) << file;
                }
                size_t kept = 0;
                for (const auto& [file, text] : now) {
                    if (file.rfind(name + ".damaged-", 0) == 0) {
                        ++kept;
                        EXPECT_EQ(damaged, text);
                    }
                }
                EXPECT_EQ(1u, kept);
            };
            everythingElseIsThere();
            nothingIsDeleted();
            // One line names the file and its kept name.
            size_t lines = 0;
            for (const std::string& line : log.texts(w4::LogLevel_Error))
                if (line.find(path) != std::string::npos &&
                    line.find(path + ".damaged-") != std::string::npos)
                    ++lines;
            EXPECT_EQ(1u, lines) << log.text();

            // Nothing that the damaged file could name goes, however hard it is pushed.
            (void)mgr.garbageCollect(true);
            EXPECT_TRUE(mgr.mManifestManager.save());
            everythingElseIsThere();
            nothingIsDeleted();
            EXPECT_EQ(APIManager::StartResult_Stopped, server.stop());
            nothingIsDeleted();
        }
    }
}

} // namespace
} // namespace vq::apitest

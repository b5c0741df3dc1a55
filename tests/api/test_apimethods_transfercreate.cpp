// Transfer creation through a real API manager run by start() on 127.0.0.1: the destination's
// defaults and the request's own values in the transfer, refused input on a connection that
// goes on serving, the manifest reference and token download given back on every failure, the
// token user's limit and view, secrets kept out of log and AUDIT lines, a client that leaves
// while the transfer is made; and, as root, a tree sent from one server program to another.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "apimanagertest.h"
#include "server/events/eventlog.h"
#include "server/events/triggermanager.h"
#include "server/net/id.h"
#include "support/accounts.h"
#include "support/auditlog.h"
#include "support/childprocess.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace vq {
namespace {

using apitest::jsonText;
using apitest::RawClient;
using apitest::Reply;
using apitest::request;
using apitest::UdpPeer;
using qvtest::freeTcpAndUdpPort;
using Token = SharedTokenManager::Token;

constexpr u32 kLoopback = 0x7F000001;
constexpr u64 kDefaultWord = u64(Permission_Default);

class TransferCreation : public ::testing::Test {
protected:
    void SetUp() override {
        resetThreadImpersonationName();  // manifests made in-process are collected here
        src = boost::filesystem::canonical(sources.path()).string();
        qvtest::writeFile(src + "/a", "aaa");
        qvtest::writeFile(src + "/b", "bbbb");

        serverConfig.persistentStateDir = state.path();
        serverConfig.apiPort = 0;
        receiverConfig.ports = {0};
        apitest::registerTestLogin(mgr);
        // The connection's user becomes the holder of a download token.
        (void)mgr.registerCommand("test.tokenLogin", [this](const apitest::Input& in,
                                                            apitest::Output& out,
                                                            const APIServer::AliveProbe&) {
            std::string text;
            (void)in.parameters->getRequired("token", text);
            Token t;
            const Response r = mgr.mSharedTokenManager.authenticateToken(text, "", t);
            if (!r.success) {
                out.message = r.message;
                out.errorType = r.code;
                return false;
            }
            SharedTokenSessionId session{t.token, ""};
            EXPECT_TRUE(mgr.mSharedTokenManager.makeSessionCode(t.token, session.session));
            User::Ptr u = User::makeTokenUser(t.owner, t.ownerUserId, session,
                                              RootPath{t.path, t.sandboxed},
                                              static_cast<i64>(t.permissions));
            EXPECT_TRUE(u->authenticate(""));
            APIManager::connectionData(in).user = u;
            tokenUser = u;
            return true;
        });
        owner = apitest::userWithWord(Permission_Default);
        mThread = std::thread([this] {
            Socket listener, connection;
            (void)mgr.start(serverConfig, receiverConfig, listener, connection);
            finished = true;
        });
        ASSERT_TRUE(qvtest::eventuallyWithinMs(
            [&] { return finished.load() || mgr.listenAddress().port() != 0; }, 30000));
        ASSERT_FALSE(finished.load());
    }
    void TearDown() override {
        mgr.requestStop();
        if (mThread.joinable())
            mThread.join();
    }

    std::unique_ptr<RawClient> loggedOn(u64 word = kDefaultWord) {
        auto c = std::make_unique<RawClient>();
        EXPECT_TRUE(c->connect(mgr.listenAddress().port()));
        EXPECT_TRUE(c->call(apitest::loginRequest(word)).success);
        return c;
    }
    std::unique_ptr<RawClient> tokenHolder(const std::string& token) {
        auto c = std::make_unique<RawClient>();
        EXPECT_TRUE(c->connect(mgr.listenAddress().port()));
        const Reply r = c->call(request("test.tokenLogin", "{\"token\": " + jsonText(token) + "}"));
        EXPECT_TRUE(r.success) << r.text;
        return c;
    }

    // A collected manifest of the two files, made through the API.
    std::string manifest(RawClient& c) {
        const Reply made = c.call(request(
            "send.createManifest", "{\"fileMappings\": {" + jsonText(src) + ": \"/d\"}}"));
        EXPECT_TRUE(made.success) << made.text;
        const std::string id = made.stringAt("manifestId");
        const Reply done =
            c.call(request("send.waitForManifest", "{\"manifestId\": " + jsonText(id) + "}"));
        EXPECT_EQ(done.stringAt("status"), "complete") << done.text;
        return id;
    }
    // A manifest made in-process, collected or left pending.
    std::string localManifest(const User::Ptr& user, bool collect) {
        std::string id;
        QueuedRequest queued;
        EXPECT_TRUE(mgr.mManifestManager
                        .createManifest(user, {{src, "/d", {}, {}}}, {}, 0, &id, 0,
                                        collect ? &queued : nullptr)
                        .success);
        if (collect) {
            EXPECT_TRUE(queued.handler().response.success);
        }
        return id;
    }
    std::string destination(const User::Ptr& user) {
        DestinationManager::DestinationInfo info;
        info.destinationAddress = peer.address();
        info.senderPort = -1;
        const auto made = mgr.mDestinationManager.createDestination(user, info, -1.0);
        EXPECT_TRUE(made.success) << made.message;
        return made.value.info.destinationId;
    }
    u32 references(const std::string& id) {
        ManifestManager::RecordPtr record;
        EXPECT_TRUE(mgr.mManifestManager.getManifest(owner, id, record, 0, false).success);
        return record ? record->references : ~0u;
    }
    size_t transferCount(const User::Ptr& user) {
        const auto listed = mgr.mDestinationManager.getTransfers(user, {});
        EXPECT_TRUE(listed.success) << listed.message;
        return listed.value.size();
    }
    u32 downloads(const std::string& token) {
        Token t;
        EXPECT_TRUE(mgr.mSharedTokenManager
                        .getToken(owner, token, SharedTokenManager::DownloadToken, t)
                        .success);
        return t.downloadCount;
    }
    std::string sharedToken(RawClient& c, const std::string& manifestId, u32 limit) {
        const Reply r = c.call(request("send.createSharedToken",
                                       "{\"manifestId\": " + jsonText(manifestId) +
                                           ", \"downloadLimit\": " + std::to_string(limit) + "}"));
        EXPECT_TRUE(r.success) << r.text;
        return r.stringAt("token");
    }
    static std::string createParams(const std::string& destinationId,
                                    const std::string& manifestId, const std::string& more = "") {
        return "{\"destinationId\": " + jsonText(destinationId) +
               ", \"manifestId\": " + jsonText(manifestId) + more + "}";
    }

    qvtest::TempDir state;
    qvtest::TempDir sources;
    std::string src;
    UdpPeer peer;
    ServerConfig serverConfig;
    ReceiverConfig receiverConfig;
    APIManager mgr{false, 0x5eed5eed5eed5f10ull};
    User::Ptr owner;
    User::Ptr tokenUser;  // the last one test.tokenLogin made
    std::atomic<bool> finished{false};

private:
    std::thread mThread;
};

// The answer comes after the transfer's state file is written: a server killed right after it
// still has the transfer at its next start. The saves run on the "serializer", held here until
// a second has passed, so an answer that did not wait finds no file.
TEST_F(TransferCreation, TheAnswerComesAfterTheTransferIsSaved) {
    auto c = loggedOn();
    const std::string m = manifest(*c);
    const std::string d = destination(owner);
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    mgr.queueSerializerJob([opened]() -> RequestHandlerResult {
        opened.wait();
        return RequestHandlerResult();
    });
    std::atomic<bool> answered{false};
    bool savedAtAnswer = false;
    Reply r;
    std::thread caller([&] {
        r = c->call(request("send.createTransfer", createParams(d, m)), 120000);
        const std::string t = r.stringAt("transferId");
        savedAtAnswer = !t.empty() &&
                        boost::filesystem::exists(state.path() + "/transfers/" + t + ".json");
        answered = true;
    });
    (void)qvtest::eventuallyWithinMs([&] { return answered.load(); }, 1000);
    open.set_value();
    caller.join();
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_TRUE(savedAtAnswer);
}

// Without optional keys a transfer takes its destination's defaults, which
// send.updateTransferDefaults changes; keys in the request win over both.
TEST_F(TransferCreation, DefaultsThenUpdatedDefaultsThenTheRequestsOwnValues) {
    auto c = loggedOn();
    const std::string m = manifest(*c);
    const std::string d = destination(owner);

    Reply r = c->call(request("send.createTransfer", createParams(d, m)));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.message, "Transfer created.");
    const std::string first = r.stringAt("transferId");
    ASSERT_TRUE(isObjectIdText(first)) << r.text;
    EXPECT_EQ(first[16], '2');
    EXPECT_EQ(r.stringAt("destinationId"), d);
    EXPECT_EQ(r.stringAt("manifestId"), m);
    EXPECT_EQ(r.stringAt("priorityLane"), "normal");
    EXPECT_EQ(r.u64At("priority"), 100u);
    EXPECT_EQ(r.u64At("overwriteMode"), 4u);
    EXPECT_EQ(r.u64At("checkpointFrequencySeconds"), 120u);
    EXPECT_EQ(r.u64At("minCipher"), 2u);
    EXPECT_TRUE((*r.ret())["sendRateMax"].IsNull()) << r.text;
    EXPECT_EQ(r.stringAt("owner"), owner->getUserName());

    r = c->call(request("send.updateTransferDefaults",
                        "{\"destinationId\": " + jsonText(d) +
                            ", \"transferFlags\": 7, \"overwriteMode\": 5, \"priority\": 7, "
                            "\"priorityLane\": \"bulk\", \"sendRateMax\": -3, \"minCipher\": 1, "
                            "\"checkpointFrequencySeconds\": 9, "
                            "\"fileTimeResolutionMicroseconds\": 2000000}"));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.message, "Transfer defaults updated.");
    r = c->call(request("send.createTransfer", createParams(d, m)));
    ASSERT_TRUE(r.success) << r.text;
    const std::string second = r.stringAt("transferId");

    r = c->call(request("send.createTransfer",
                        createParams(d, m,
                                     ", \"timeoutSeconds\": 1.5, \"sendRateMax\": -20, "
                                     "\"priority\": 3, \"overwriteMode\": 3, \"transferFlags\": "
                                     "11, \"destinationPath\": \"/into\", \"userName\": \"rx\"")));
    ASSERT_TRUE(r.success) << r.text;
    const std::string third = r.stringAt("transferId");
    EXPECT_TRUE((*r.ret())["sendRateMax"].IsNull()) << r.text;
    EXPECT_EQ(r.stringAt("transferOwner"), "rx");

    auto stored = [&](const std::string& id) {
        const auto t = mgr.mDestinationManager.getTransfer(owner, id, false);
        EXPECT_TRUE(t.success) << t.message;
        return t.value.request;
    };
    const TransferRequest a = stored(first), b = stored(second), t = stored(third);
    EXPECT_EQ(a.manifestConfiguration, ManifestConfiguration());
    EXPECT_EQ(a.transferConfiguration, TransferConfiguration());
    EXPECT_EQ(a.timeout, 0u);
    EXPECT_EQ(b.manifestConfiguration.readWriteFlags, 7u);
    EXPECT_EQ(b.manifestConfiguration.overwriteMode, 5u);
    EXPECT_EQ(b.manifestConfiguration.fileTimeResolutionMicroseconds, 2000000u);
    EXPECT_EQ(b.transferConfiguration.priority, 7u);
    EXPECT_EQ(b.transferConfiguration.lane, "bulk");
    EXPECT_EQ(b.transferConfiguration.sendRateMax, -3.0);  // the defaults keep it as given
    EXPECT_EQ(b.transferConfiguration.minCipher, 1u);
    EXPECT_EQ(b.transferConfiguration.checkpointFrequencySeconds, 9u);
    EXPECT_EQ(t.timeout, 1500000u);
    EXPECT_EQ(t.transferConfiguration.sendRateMax, -1.0);
    EXPECT_EQ(t.transferConfiguration.priority, 3u);
    EXPECT_EQ(t.transferConfiguration.lane, "bulk");
    EXPECT_EQ(t.manifestConfiguration.readWriteFlags, 11u);
    EXPECT_EQ(t.manifestConfiguration.overwriteMode, 3u);
    EXPECT_EQ(t.destinationPath, "/into");
    EXPECT_EQ(t.transferUserName, "rx");
    EXPECT_EQ(t.userName, owner->getUserName());
    // Each transfer holds one reference on its manifest.
    EXPECT_EQ(references(m), 3u);
}

// Only "destinationId": an answer without a lookup, so also for an unknown destination.
TEST_F(TransferCreation, UpdateDefaultsWithNothingToChange) {
    auto c = loggedOn();
    Reply r = c->call(request("send.updateTransferDefaults",
                              "{\"destinationId\": \"00000000000000000000000000000000\"}"));
    EXPECT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.message, "Transfer defaults updated.");
    r = c->call(request("send.updateTransferDefaults",
                        "{\"destinationId\": \"00000000000000000000000000000000\", "
                        "\"priority\": 1}"));
    EXPECT_EQ(r.errorType, "DestinationNotFound") << r.text;
    const std::string d = destination(owner);
    r = c->call(request("send.updateTransferDefaults",
                        "{\"destinationId\": " + jsonText(d) +
                            ", \"fileTimeResolutionMicroseconds\": 5}"));
    ASSERT_TRUE(r.success) << r.text;
    const auto state = mgr.mDestinationManager.getDestination(owner, d);
    ASSERT_TRUE(state.success);
    TransferDefaults expected;
    expected.manifest.fileTimeResolutionMicroseconds = 5;
    EXPECT_EQ(state.value.info.transferDefaults, expected);
}

// Refused input, one connection: each row is answered with its code and text, makes no transfer
// and takes no reference, and the connection serves the next row.
TEST_F(TransferCreation, BadInputIsRefusedAndTheConnectionKept) {
    auto c = loggedOn();
    const std::string m = manifest(*c);
    const std::string d = destination(owner);
    struct Row {
        const char* more;
        const char* errorType;
        const char* message;
    };
    const Row rows[] = {
        {", \"overwriteMode\": 2, \"transferFlags\": 11", "InvalidParameter",
         "Cannot write only newer files when writing in-place."},
        {", \"overwriteMode\": 0, \"transferFlags\": 7", "InvalidParameter",
         "Cannot preserve timestamps when writing in-place."},
        {", \"transferFlags\": 32", "InvalidParameter", "Value out of range."},
        {", \"overwriteMode\": 6", "InvalidParameter", "Value out of range."},
        {", \"minCipher\": 4", "InvalidParameter", "Value out of range."},
        {", \"timeoutSeconds\": 1e14", "InvalidParameter", "Value out of range."},
        {", \"destinationPath\": \"\"", "InvalidParameter", "String must not be empty."},
        {", \"priorityLane\": \"\"", "InvalidParameter", "String must not be empty."},
        {", \"transferFlags\": \"x\"", "InvalidParameterFormat", ""},
        // The largest timeout that still fits, and both flags with part files.
        {", \"timeoutSeconds\": 18446744073709", "Success", "Transfer created."},
        {", \"overwriteMode\": 4, \"transferFlags\": 15", "Success", "Transfer created."},
    };
    size_t made = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.more);
        const Reply r = c->call(request("send.createTransfer", createParams(d, m, row.more)));
        ASSERT_TRUE(r.ok) << "connection lost";
        EXPECT_EQ(r.errorType, row.errorType) << r.text;
        EXPECT_NE(r.message.find(row.message), std::string::npos) << r.text;
        made += r.success;
        EXPECT_EQ(transferCount(owner), made);
        EXPECT_EQ(references(m), made);
    }
    const Reply missing = c->call(request("send.createTransfer",
                                          "{\"destinationId\": " + jsonText(d) + "}"));
    EXPECT_EQ(missing.errorType, "InvalidParameterFormat") << missing.text;
    EXPECT_EQ(transferCount(owner), made);
    const auto longest = mgr.mDestinationManager.getTransfers(owner, {});
    ASSERT_EQ(longest.value.size(), 2u);
    // Near the top of the microsecond count, not wrapped around it.
    EXPECT_GT(longest.value[0].request.timeout, 18446744073708000000ull);
}

// Every failure after the manifest was taken gives its reference back, and a token holder's
// download with it; the holder's limit refuses the next transfer.
TEST_F(TransferCreation, FailuresGiveTheReferenceAndTheDownloadBack) {
    auto c = loggedOn();
    const std::string d = destination(owner);
    const std::string pending = localManifest(owner, false);
    const std::string good = manifest(*c);
    const std::string broken = manifest(*c);
    const std::string brokenToken = sharedToken(*c, broken, 1);
    const std::string goodToken = sharedToken(*c, good, 1);
    // The maker refuses a manifest without entries, which collection never finishes with.
    {
        ManifestManager::RecordPtr record;
        ASSERT_TRUE(mgr.mManifestManager.getManifest(owner, broken, record, 0, false).success);
        for (auto& list : record->files.lists)
            list.clear();
    }
    const u32 goodBase = references(good);
    const u32 brokenBase = references(broken);

    {
        qvtest::AuditLog audit;
        Reply r = c->call(request("send.createTransfer", createParams(d, pending)));
        EXPECT_EQ(r.errorType, "OperationFailed") << r.text;
        EXPECT_EQ(r.message,
                  "Manifest " + pending + " has not been successfully processed: in progress.");
        EXPECT_EQ(references(pending), 0u);

        r = c->call(request("send.createTransfer", createParams(d, broken)));
        EXPECT_EQ(r.errorType, "OperationFailed") << r.text;
        EXPECT_EQ(r.message, "Manifest " + broken +
                                 " could not be generated: Cannot generate manifest: no files "
                                 "specified.");
        EXPECT_EQ(references(broken), brokenBase);

        r = c->call(request("send.createTransfer",
                            createParams("00000000000000000000000000000000", good)));
        EXPECT_EQ(r.errorType, "DestinationNotFound") << r.text;
        size_t failures = 0;
        for (const std::string& line : audit.records())
            failures += line.find("create transfer fail") != std::string::npos;
        EXPECT_EQ(failures, 3u);
        EXPECT_EQ(transferCount(owner), 0u);
    }

    // A token holder: the failed transfer gives its download back.
    {
        auto h = tokenHolder(brokenToken);
        const std::string hd = destination(tokenUser);
        Reply r = h->call(request("send.createTransfer", createParams(hd, broken)));
        EXPECT_EQ(r.errorType, "OperationFailed") << r.text;
        EXPECT_EQ(downloads(brokenToken), 0u);
        EXPECT_EQ(references(broken), brokenBase);
        // Its token names another manifest than this one.
        r = h->call(request("send.createTransfer", createParams(hd, good)));
        EXPECT_EQ(r.errorType, "ManifestNotFound") << r.text;
        EXPECT_EQ(r.message, "Could not access manifest.");
    }
    // One download of a limit of one.
    auto h = tokenHolder(goodToken);
    const std::string hd = destination(tokenUser);
    Reply r = h->call(request("send.createTransfer", createParams(hd, good)));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.stringAt("owner"), "");  // hidden from token users
    EXPECT_EQ(downloads(goodToken), 1u);
    EXPECT_EQ(references(good), goodBase + 1);
    r = h->call(request("send.createTransfer", createParams(hd, good)));
    EXPECT_EQ(r.message, "Token download limit reached.") << r.text;
    EXPECT_EQ(downloads(goodToken), 1u);
    EXPECT_EQ(references(good), goodBase + 1);
    EXPECT_EQ(transferCount(tokenUser), 1u);
}

// The destination password and token go to the manifest maker only.
TEST_F(TransferCreation, PasswordAndTokenReachNoLogOrAuditLine) {
    auto c = loggedOn();
    const std::string m = manifest(*c);
    const std::string d = destination(owner);
    const std::string secrets =
        ", \"password\": \"pw-Zq81-secret\", \"token\": \"TOKENX.SECR.ETVALUE\", "
        "\"userName\": \"rx\"";
    std::string logged;
    {
        qvtest::LogCapture log(0x7f | w4::LogLevel_DebugInfo);
        const Reply r = c->call(request("send.createTransfer", createParams(d, m, secrets)));
        ASSERT_TRUE(r.success) << r.text;
        EXPECT_EQ(r.text.find("pw-Zq81"), std::string::npos);
        EXPECT_EQ(r.text.find("SECR.ET"), std::string::npos);
        logged = log.text();
    }
    EXPECT_NE(logged.find("Created transfer "), std::string::npos) << logged;
    EXPECT_NE(logged.find("; priority: normal@100; flags: 3; checkpoints: 120s"),
              std::string::npos);
    EXPECT_EQ(logged.find("pw-Zq81"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("SECR.ET"), std::string::npos) << logged;

    qvtest::AuditLog audit;
    const Reply r = c->call(request("send.createTransfer", createParams(d, m, secrets)));
    ASSERT_TRUE(r.success) << r.text;
    bool created = false;
    for (const std::string& line : audit.records()) {
        EXPECT_EQ(line.find("pw-Zq81"), std::string::npos) << line;
        EXPECT_EQ(line.find("SECR.ET"), std::string::npos) << line;
        created |= line.find("send transfer created (" + d + ") size: 7 bytes") !=
                   std::string::npos;
    }
    EXPECT_TRUE(created);
}

// A client that leaves right after asking gets no answer; the transfer is made all the same.
TEST_F(TransferCreation, ClientLeavingDuringCreationLeavesTheTransfer) {
    auto c = loggedOn();
    const std::string m = manifest(*c);
    const std::string d = destination(owner);
    ASSERT_TRUE(c->sendMessage(request("send.createTransfer", createParams(d, m))));
    c->close();
    EXPECT_TRUE(qvtest::eventuallyWithinMs([&] { return transferCount(owner) == 1; }, 20000));
    EXPECT_EQ(references(m), 1u);
}

// The API's transfers take their ids from the manager's own counter: an id the manager hands out
// itself afterwards is never one the API already gave.
TEST_F(TransferCreation, TransferIdsComeFromTheManagersCounter) {
    auto c = loggedOn();
    const std::string m = manifest(*c);
    const std::string d = destination(owner);
    const Reply made = c->call(request("send.createTransfer", createParams(d, m)));
    ASSERT_TRUE(made.success) << made.text;
    const std::string id = made.stringAt("transferId");
    ASSERT_TRUE(isObjectIdText(id)) << made.text;
    EXPECT_NE(mgr.mDestinationManager.nextId(ObjectType_Transfer), id);
}

// --- The transfer's own log ------------------------------------------------------------------

// The server's transfer log directory for one test.
class TransferLogDir {
public:
    TransferLogDir() : mSaved(w4::sLogConfig.transferLogDir) {
        w4::sLogConfig.transferLogDir = mDir.path();
    }
    ~TransferLogDir() { w4::sLogConfig.transferLogDir = mSaved; }
    TransferLogDir(const TransferLogDir&) = delete;
    TransferLogDir& operator=(const TransferLogDir&) = delete;

    // Every file under the directory.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : boost::filesystem::recursive_directory_iterator(mDir.path()))
            if (boost::filesystem::is_regular_file(e.path()))
                out.push_back(e.path().string());
        return out;
    }

private:
    qvtest::TempDir mDir;
    std::string mSaved;
};

std::string todayText() {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char day[16];
    return std::string(day, strftime(day, sizeof day, "%Y-%m-%d", &local));
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        out.push_back(text.substr(at, end - at));
    if (at < text.size())
        out.push_back(text.substr(at));
    return out;
}

// What a transfer of manifest m made by owner to destination d with the default settings logs
// when it is created: its creation line, then one line per file in the manifest's order.
std::vector<std::string> creationLines(ManifestManager& manifests, const User::Ptr& owner,
                                       const std::string& transferId, const std::string& d,
                                       const std::string& m) {
    std::vector<std::string> lines = {"Created transfer " + transferId + " to " + d + " by user " +
                                      owner->getUserName() +
                                      "; priority: normal@100; flags: 3; checkpoints: 120s"};
    ManifestManager::RecordPtr record;
    EXPECT_TRUE(manifests.getManifest(owner, m, record, 0, false).success);
    int n = 0;
    for (const auto& list : record->files.lists)
        for (const auto& e : list)
            lines.push_back("File " + std::to_string(++n) + ": " + e.src.string() + " -> " +
                            e.dest.string());
    return lines;
}

// Only a transfer whose user data holds "transferLog" gets its own log: there its creation and
// its files, one line each in the manifest's order; the main log has the creation line of
// every transfer and the file lines of those with their own log.
TEST_F(TransferCreation, OnlyATransferThatAsksGetsItsOwnLog) {
    TransferLogDir logDir;
    qvtest::LogCapture log(w4::LogLevel_Info | w4::LogLevel_Error, qvtest::LogCapture::Add);
    auto c = loggedOn();
    const std::string m = manifest(*c);
    const std::string d = destination(owner);

    const Reply plain = c->call(request("send.createTransfer", createParams(d, m)));
    ASSERT_TRUE(plain.success) << plain.text;
    EXPECT_TRUE(logDir.files().empty());

    const Reply logged = c->call(request(
        "send.createTransfer", createParams(d, m, ", \"userData\": {\"transferLog\": \"\"}")));
    ASSERT_TRUE(logged.success) << logged.text;
    const std::string id = logged.stringAt("transferId");
    const std::vector<std::string> files = logDir.files();
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ("transfer_log_" + id + ".txt", boost::filesystem::path(files[0]).filename().string());
    // The peer never answers: nothing but the creation is in the log yet.
    const std::vector<std::string> expected =
        creationLines(mgr.mManifestManager, owner, id, d, m);
    ASSERT_EQ(3u, expected.size());  // the files a and b
    EXPECT_EQ(expected, linesOf(qvtest::readFile(files[0])));

    EXPECT_EQ(1, log.count("Created transfer " + plain.stringAt("transferId") + " "));
    for (const std::string& line : expected)
        EXPECT_EQ(1, log.count(line + "\n")) << line;
}

// What the manifest's walk passed over is named in the transfer's own log after its files; the
// main log has the walk's one warning for it, and no copy of the transfer log's line.
TEST_F(TransferCreation, ATransferLogNamesWhatTheWalkPassedOver) {
    TransferLogDir logDir;
    ASSERT_EQ(0, ::mkfifo((src + "/pipe").c_str(), 0600));
    qvtest::LogCapture log(w4::LogLevel_Info | w4::LogLevel_Warning, qvtest::LogCapture::Add);
    auto c = loggedOn();
    const std::string m = manifest(*c);
    const std::string d = destination(owner);
    const Reply logged = c->call(request(
        "send.createTransfer", createParams(d, m, ", \"userData\": {\"transferLog\": \"\"}")));
    ASSERT_TRUE(logged.success) << logged.text;
    const std::vector<std::string> files = logDir.files();
    ASSERT_EQ(1u, files.size());
    std::vector<std::string> expected =
        creationLines(mgr.mManifestManager, owner, logged.stringAt("transferId"), d, m);
    const std::string skipped = "Skipping \"" + src + "/pipe\": a FIFO, not a regular file";
    expected.push_back(skipped);
    EXPECT_EQ(expected, linesOf(qvtest::readFile(files[0])));
    EXPECT_EQ(1, log.count(skipped + "\n"));
}

// Holds the creation job on its main-log line "Created transfer" until the engine has logged a
// transfer complete, which closes that transfer's own log: the job goes on as after a transfer
// that finished at once. Collects the lines like qvtest::LogCapture.
class CreationLineHeldUntilComplete {
public:
    CreationLineHeldUntilComplete() : mSaved(w4::sLogConfig) {
        w4::LogConfig config = mSaved;
        config.sink = &CreationLineHeldUntilComplete::sink;
        config.sinkContext = this;
        config.logFile = nullptr;
        config.levelMask = mSaved.levelMask | w4::LogLevel_Info | w4::LogLevel_Error;
        w4::setLogConfig(config);
    }
    ~CreationLineHeldUntilComplete() { w4::setLogConfig(mSaved); }
    CreationLineHeldUntilComplete(const CreationLineHeldUntilComplete&) = delete;
    CreationLineHeldUntilComplete& operator=(const CreationLineHeldUntilComplete&) = delete;

    // True when the creation line waited for the completion (not for the safety bound).
    bool held() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHeld;
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

private:
    static void sink(void* context, u32, const char* text) {
        auto* self = static_cast<CreationLineHeldUntilComplete*>(context);
        const std::string line = text ? text : "";
        std::unique_lock<std::mutex> lock(self->mMutex);
        self->mLines.push_back(line);
        if (line == "Transfer complete\n") {
            self->mComplete = true;
            self->mChanged.notify_all();
        } else if (line.rfind("Created transfer ", 0) == 0) {
            // A bound for a broken engine only; a sound one completes in well under a second.
            self->mHeld = self->mChanged.wait_for(lock, std::chrono::seconds(120),
                                                  [self] { return self->mComplete; });
        }
    }

    w4::LogConfig mSaved;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    bool mComplete = false;
    bool mHeld = false;
    std::vector<std::string> mLines;
};

// The server sends to its own receiver, which takes the server account with the local token
// as its logon and needs the process's trigger manager and event log.
class TransferCreationToItself : public TransferCreation {
protected:
    void SetUp() override {
        ASSERT_EQ(nullptr, TriggerManager::sManager);
        TriggerManager::sManager = new TriggerManager();
        EventLog::sEventLog = new EventLog();
        ASSERT_TRUE(EventLog::sEventLog->start());
        receiverConfig.preEstablishedRecvToken = true;
        TransferCreation::SetUp();
        dst = boost::filesystem::canonical(targets.path()).string();
    }
    void TearDown() override {
        TransferCreation::TearDown();
        (void)EventLog::sEventLog->stop();
        delete EventLog::sEventLog;
        EventLog::sEventLog = nullptr;
        delete TriggerManager::sManager;
        TriggerManager::sManager = nullptr;
    }
    std::string ownDestination() {
        DestinationManager::DestinationInfo info;
        info.destinationAddress = NetAddress(kLoopback, mgr.mReceivers.at(0)->port());
        info.senderPort = -1;
        const auto made = mgr.mDestinationManager.createDestination(owner, info, -1.0);
        EXPECT_TRUE(made.success) << made.message;
        return made.value.info.destinationId;
    }

    qvtest::TempDir targets;
    std::string dst;
};

// A transfer that completes before its creation job has finished still has its creation and
// file lines in its own log, ahead of every line of the engine.
TEST_F(TransferCreationToItself, CompletedAtOnceItsLogStillOpensWithItsCreation) {
    TransferLogDir logDir;
    CreationLineHeldUntilComplete log;
    auto c = loggedOn();
    const std::string m = manifest(*c);
    const std::string d = ownDestination();
    const Reply r = c->call(
        request("send.createTransfer",
                createParams(d, m,
                             ", \"destinationPath\": " + jsonText(dst) + ", \"userName\": " +
                                 jsonText(mgr.mLocalAuthUser) + ", \"password\": " +
                                 jsonText(mgr.mLocalAuthToken) +
                                 ", \"userData\": {\"transferLog\": \"1\"}")),
        180000);
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_TRUE(log.held());
    const std::string id = r.stringAt("transferId");
    const Reply done =
        c->call(request("send.waitForTransfer", "{\"transferId\": " + jsonText(id) + "}"), 120000);
    EXPECT_EQ(done.stringAt("status"), "complete") << done.text;

    const std::vector<std::string> files = logDir.files();
    ASSERT_EQ(1u, files.size());
    const std::vector<std::string> expected =
        creationLines(mgr.mManifestManager, owner, id, d, m);
    const std::vector<std::string> lines = linesOf(qvtest::readFile(files[0]));
    ASSERT_GT(lines.size(), expected.size());
    EXPECT_EQ(expected, std::vector<std::string>(lines.begin(), lines.begin() + expected.size()));
    EXPECT_EQ("Transfer complete", lines.back());
    // The main log names the transfer created once, after the engine had finished it.
    const std::vector<std::string> main = log.lines();
    EXPECT_EQ(1, std::count(main.begin(), main.end(), expected[0] + "\n"));
}

// --- Two server programs ---------------------------------------------------------------------

constexpr const char* kApiMarker = "Listening for API connections on 127.0.0.1:";

class TwoServers : public ::testing::Test {
protected:
    // A server named `name` on its state directory, made on its first start and kept for a
    // restart, whose log is "<name>.log" (then "<name>-<n>.log" for the n-th restart).
    bool startServer(qvtest::ChildProcess& server, const std::string& name, u16 apiPort,
                     u16 recvPort, u16* servedPort, const std::vector<std::string>& more = {}) {
        const std::string stateDir = dir.file(name + "-state");
        if (::mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        const u32 start = starts[name]++;
        logs.push_back(dir.file(start == 0 ? name + ".log"
                                           : name + "-" + std::to_string(start) + ".log"));
        std::vector<std::string> args = {
            qvtest::quorvelleBinary(), "server", "--persistent-state-dir", stateDir,
            "--api-port", std::to_string(apiPort), "--recv-port", std::to_string(recvPort),
            "--log-level", "9"};
        args.insert(args.end(), more.begin(), more.end());
        if (!server.start(args, logs.back(), {"QV_TEST_SKIP_NETWORK_WAIT=1"}))
            return false;
        const int port = server.waitForPort(kApiMarker, 60);
        *servedPort = static_cast<u16>(port > 0 ? port : 0);
        return port > 0;
    }
    Reply logon(RawClient& c, const std::string& user, const std::string& password) {
        const Reply started = c.call(request("authAsync", "{\"userName\": " + jsonText(user) +
                                                              ", \"password\": " +
                                                              jsonText(password) + "}"));
        EXPECT_TRUE(started.success) << started.text;
        return c.call(request("getRequestResult",
                              "{\"requestId\": " + std::to_string(started.u64At("requestId")) +
                                  "}"));
    }

    // A destination at 127.0.0.1:port and a manifest of srcDir under "tree", made through c.
    void destinationAndManifest(RawClient& c, u16 port, const std::string& srcDir,
                                std::string* destinationId, std::string* manifestId) {
        Reply r = c.call(request("send.createDestination",
                                 "{\"destinationAddress\": \"127.0.0.1\", \"destinationPort\": " +
                                     std::to_string(port) + "}"));
        ASSERT_TRUE(r.success) << r.text;
        *destinationId = r.stringAt("destinationId");
        r = c.call(request("send.createManifest",
                           "{\"fileMappings\": {" + jsonText(srcDir) + ": \"tree\"}}"));
        ASSERT_TRUE(r.success) << r.text;
        *manifestId = r.stringAt("manifestId");
        r = c.call(request("send.waitForManifest",
                           "{\"manifestId\": " + jsonText(*manifestId) + "}"));
        ASSERT_EQ(r.stringAt("status"), "complete") << r.text;
    }

    // A real account alice; false when none can be made (not root).
    bool withAlice() {
        accounts = std::make_unique<qvtest::TestAccounts>(std::vector<std::string>{"alice"},
                                                          std::set<std::string>{});
        if (!accounts->available())
            return false;
        alice = accounts->name("alice");
        password = qvtest::TestAccounts::password("alice");
        return true;
    }
    // Alice's "tree" holding "big" (`size` random bytes from `seed`) and her empty "arrived";
    // server B (its API on its receive port) and server A, `c` logged on to A as alice, and a
    // destination of B with a manifest of the tree.
    void startWithBigFile(u64 size, u32 seed) {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        srcDir = dir.file("tree");
        dstDir = dir.file("arrived");
        boost::filesystem::create_directories(srcDir);
        boost::filesystem::create_directories(dstDir);
        qvtest::writeFile(srcDir + "/big", qvtest::randomBytes(size, seed));
        ASSERT_EQ(qvtest::runProgram({"/bin/chown", "-R", alice, srcDir, dstDir}).exitCode, 0);
        bPort = freeTcpAndUdpPort();
        ASSERT_NE(bPort, 0);
        ASSERT_TRUE(startServer(b, "b", bPort, bPort, &bApi));
        ASSERT_TRUE(startServer(a, "a", 0, 0, &aApi));
        ASSERT_NO_FATAL_FAILURE(connectToA(c));
        ASSERT_NO_FATAL_FAILURE(destinationAndManifest(c, bPort, srcDir, &destinationId, &manifestId));
    }
    void connectToA(RawClient& client) {
        ASSERT_TRUE(client.connect(aApi));
        const Reply logged = logon(client, alice, password);
        ASSERT_TRUE(logged.success) << logged.text;
    }
    // Until A's state file of transfer t holds flushed blocks: a checkpoint B confirmed.
    void waitForACheckpointInTheStateFile(const std::string& t) {
        const std::string stateFile = dir.file("a-state") + "/transfers/" + t + ".json";
        const std::regex flushed("\"blocksFlushed\"\\s*:\\s*\\{\\s*\"size\"\\s*:\\s*[1-9]");
        ASSERT_TRUE(qvtest::eventuallyWithinMs(
            [&] {
                return boost::filesystem::exists(stateFile) &&
                       std::regex_search(qvtest::readFile(stateFile), flushed);
            },
            120000))
            << "no checkpoint reached " << stateFile;
    }
    // The tree to "arrived" at `rate` bytes a second; `more` adds keys to the request.
    std::string createBigTransfer(u64 rate, const std::string& more = "") {
        const Reply r = c.call(
            request("send.createTransfer",
                    "{\"destinationId\": " + jsonText(destinationId) + ", \"manifestId\": " +
                        jsonText(manifestId) + ", \"destinationPath\": " + jsonText(dstDir) +
                        ", \"userName\": " + jsonText(alice) + ", \"password\": " +
                        jsonText(password) + ", \"sendRateMax\": " +
                        std::to_string(rate * 8 / 1000) + more + "}"),
            60000);
        EXPECT_TRUE(r.success) << r.text;
        return r.stringAt("transferId");
    }

    qvtest::TempDir dir;
    std::vector<std::string> logs;
    std::map<std::string, u32> starts;
    std::unique_ptr<qvtest::TestAccounts> accounts;
    std::string alice, password, srcDir, dstDir, destinationId, manifestId;
    u16 bPort = 0, aApi = 0, bApi = 0;
    qvtest::ChildProcess a, b;
    RawClient c;
};

// A tree from server A to server B (whose API listens on its receive port number) as a real
// account of B: created, finished, identical; the password shows in neither server's log. A's
// log of the transfer opens with its creation and one line per file and ends with its completion.
TEST_F(TwoServers, TreeArrivesIdentical) {
    qvtest::TestAccounts accounts({"alice"}, {});
    if (!accounts.available())
        GTEST_SKIP() << "needs root to make a test account";
    const std::string alice = accounts.name("alice");
    const std::string password = qvtest::TestAccounts::password("alice");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string srcDir = dir.file("tree");
    const std::string dstDir = dir.file("arrived");
    boost::filesystem::create_directories(srcDir + "/sub/deeper");
    boost::filesystem::create_directories(dstDir);
    qvtest::writeFile(srcDir + "/one", qvtest::randomBytes(300000, 5));
    qvtest::writeFile(srcDir + "/sub/two", qvtest::randomBytes(70001, 6));
    qvtest::writeFile(srcDir + "/sub/deeper/three", "three");
    qvtest::writeFile(srcDir + "/sub/empty", "");
    ASSERT_EQ(qvtest::runProgram({"/bin/chown", "-R", alice, srcDir, dstDir}).exitCode, 0);

    const u16 bPort = freeTcpAndUdpPort();
    ASSERT_NE(bPort, 0);
    qvtest::ChildProcess a, b;
    u16 aApi = 0, bApi = 0;
    ASSERT_TRUE(startServer(b, "b", bPort, bPort, &bApi));
    ASSERT_EQ(bApi, bPort);
    const std::string transferLogs = dir.file("transfer-logs");
    ASSERT_TRUE(startServer(a, "a", 0, 0, &aApi, {"--log-transfer-dir", transferLogs}));

    RawClient c;
    ASSERT_TRUE(c.connect(aApi));
    const Reply logged = logon(c, alice, password);
    ASSERT_TRUE(logged.success) << logged.text;

    std::string d, m;
    ASSERT_NO_FATAL_FAILURE(destinationAndManifest(c, bPort, srcDir, &d, &m));
    Reply r;

    r = c.call(request("send.createTransfer",
                       "{\"destinationId\": " + jsonText(d) + ", \"manifestId\": " + jsonText(m) +
                           ", \"destinationPath\": " + jsonText(dstDir) + ", \"userName\": " +
                           jsonText(alice) + ", \"password\": " + jsonText(password) +
                           ", \"userData\": {\"transferLog\": \"\"}}"),
               60000);
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.message, "Transfer created.");
    const std::string t = r.stringAt("transferId");
    r = c.call(request("send.waitForTransfer", "{\"transferId\": " + jsonText(t) + "}"), 120000);
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.stringAt("status"), "complete") << r.text;

    const qvtest::RunResult diff =
        qvtest::runProgram({"/usr/bin/diff", "-r", srcDir, dstDir + "/tree"});
    EXPECT_EQ(diff.exitCode, 0) << diff.out;
    EXPECT_EQ(diff.out, "");

    const std::vector<std::string> transferLog = linesOf(qvtest::readFile(
        transferLogs + "/" + todayText() + "/transfer_log_" + t + ".txt"));
    ASSERT_GE(transferLog.size(), 6u);
    EXPECT_EQ(0u, transferLog[0].find("Created transfer " + t + " to " + d + " by user " + alice +
                                      "; priority: normal@100; flags: 3; checkpoints: 120s"))
        << transferLog[0];
    // Depth first: a directory's own files in the order the system lists them.
    std::set<std::string> files;
    for (size_t i = 1; i <= 4; ++i) {
        const std::string number = "File " + std::to_string(i) + ": ";
        EXPECT_EQ(0u, transferLog[i].find(number)) << transferLog[i];
        files.insert(transferLog[i].substr(number.size()));
    }
    const std::set<std::string> expected = {
        srcDir + "/one -> tree/one", srcDir + "/sub/two -> tree/sub/two",
        srcDir + "/sub/empty -> tree/sub/empty", srcDir + "/sub/deeper/three -> tree/sub/deeper/three"};
    EXPECT_EQ(expected, files);
    EXPECT_EQ("Transfer complete", transferLog.back());

    (void)a.kill(SIGTERM);
    (void)b.kill(SIGTERM);
    for (const std::string& log : logs) {
        const std::string text = qvtest::readFile(log);
        EXPECT_NE(text.find("AUDIT"), std::string::npos) << log;
        EXPECT_EQ(text.find(password), std::string::npos) << log;
    }
}

// Server A killed with SIGKILL in the middle of a transfer and started again on its state: the
// transfer resumes from what B has (the last checkpoint at the least, saved when B confirmed
// it), its counters go on, and B gets an identical copy. The kill comes after a checkpoint
// reached A's state file, not after a time.
TEST_F(TwoServers, ASenderKilledMidTransferResumesFromItsLastCheckpoint) {
    if (!withAlice())
        GTEST_SKIP() << "needs root to make a test account";
    constexpr u64 kSize = 48u << 20;
    ASSERT_NO_FATAL_FAILURE(startWithBigFile(kSize, 9));
    // 8 MB/s with a checkpoint a second: six seconds of sending, whatever the machine.
    constexpr u64 kRate = 8000000;
    const std::string t = createBigTransfer(kRate, ", \"checkpointFrequencySeconds\": 1");
    ASSERT_FALSE(t.empty());
    ASSERT_NO_FATAL_FAILURE(waitForACheckpointInTheStateFile(t));
    const Reply atKill = c.call(request("send.getTransfer", "{\"transferId\": " + jsonText(t) + "}"));
    const u64 sentAtKill = atKill.u64At("blocksSent");
    const u64 totalBlocks = atKill.u64At("totalBlocks");
    ASSERT_LT(sentAtKill, totalBlocks) << "the transfer ended before the kill";
    EXPECT_EQ(a.kill(SIGKILL), 128 + SIGKILL);
    c.close();

    ASSERT_TRUE(startServer(a, "a", 0, 0, &aApi));
    RawClient again;
    ASSERT_NO_FATAL_FAILURE(connectToA(again));
    Reply r = again.call(request("send.getTransfer", "{\"transferId\": " + jsonText(t) + "}"));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_GT(r.u64At("blocksSent"), 0u) << "the counters started over";
    EXPECT_EQ(r.u64At("totalBlocks"), totalBlocks);
    r = again.call(request("send.waitForTransfer", "{\"transferId\": " + jsonText(t) + "}"),
                   120000);
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.stringAt("status"), "complete") << r.text;
    // Sent again: at most what went since the checkpoint before the kill, a second and the
    // confirmation's ack later, and one 5 MiB pass; far below the whole file.
    const u64 resent = (r.u64At("blocksSent") - totalBlocks) * 256;
    EXPECT_LE(resent, 3 * kRate + (5u << 20)) << "of " << kSize;
    const qvtest::RunResult diff =
        qvtest::runProgram({"/usr/bin/diff", "-r", srcDir, dstDir + "/tree"});
    EXPECT_EQ(diff.exitCode, 0) << diff.out;
    (void)a.kill(SIGTERM);
    (void)b.kill(SIGTERM);
}

// Server B killed with SIGKILL after a checkpoint, one byte of its part file changed, and B
// started again on its state: the resumed transfer reads back what B kept, finds the damage and
// sends the set again, so what is delivered as "complete" is the source. The kill comes after a
// checkpoint reached A's state file.
TEST_F(TwoServers, APartFileChangedWhileTheReceiverWasDownIsNeverDeliveredAsComplete) {
    if (!withAlice())
        GTEST_SKIP() << "needs root to make a test account";
    ASSERT_NO_FATAL_FAILURE(startWithBigFile(48u << 20, 9));
    const std::string t = createBigTransfer(8000000, ", \"checkpointFrequencySeconds\": 1");
    ASSERT_FALSE(t.empty());
    ASSERT_NO_FATAL_FAILURE(waitForACheckpointInTheStateFile(t));
    EXPECT_EQ(b.kill(SIGKILL), 128 + SIGKILL);

    // The file being written, wherever its part file lies; the first checkpoint holds block 4.
    std::string partFile;
    for (const auto& e : boost::filesystem::recursive_directory_iterator(dstDir)) {
        if (e.path().filename() == "big" && boost::filesystem::is_regular_file(e.path()))
            partFile = e.path().string();
    }
    ASSERT_FALSE(partFile.empty());
    {
        std::fstream file(partFile, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(file.good());
        file.seekg(1000);
        char byte = 0;
        file.read(&byte, 1);
        byte = char(byte ^ 0x5a);
        file.seekp(1000);
        file.write(&byte, 1);
    }
    ASSERT_TRUE(startServer(b, "b", bPort, bPort, &bApi));

    const Reply r =
        c.call(request("send.waitForTransfer", "{\"transferId\": " + jsonText(t) + "}"), 180000);
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.stringAt("status"), "complete") << r.text;
    const qvtest::RunResult diff =
        qvtest::runProgram({"/usr/bin/cmp", srcDir + "/big", dstDir + "/tree/big"});
    EXPECT_EQ(diff.exitCode, 0) << "delivered with the damage: " << diff.out;
    (void)a.kill(SIGTERM);
    (void)b.kill(SIGTERM);
}

// A byte of the source changed, and with it its time, after its block was sent: the transfer
// does not end "complete" as if nothing had happened.
TEST_F(TwoServers, ASourceChangedAfterItsBlocksWereSentIsNotCompleteWithoutAWord) {
    if (!withAlice())
        GTEST_SKIP() << "needs root to make a test account";
    ASSERT_NO_FATAL_FAILURE(startWithBigFile(24u << 20, 4));
    const std::string source = srcDir + "/big";
    // 4 MB/s: the first blocks have long gone when the byte changes, the last are still to go.
    const std::string t = createBigTransfer(4000000);
    ASSERT_FALSE(t.empty());
    u64 total = 0;
    ASSERT_TRUE(qvtest::eventuallyWithinMs(
        [&] {
            const Reply now =
                c.call(request("send.getTransfer", "{\"transferId\": " + jsonText(t) + "}"));
            total = now.u64At("totalBlocks");
            return now.u64At("blocksSent") > 4096;
        },
        120000));
    {
        std::fstream file(source, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(file.good());
        file.seekp(100);
        file.put('\x7f');
    }
    // The time moves on whatever the clock's granularity.
    struct timespec later[2];
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &later[0]), 0);
    later[0].tv_sec += 5;
    later[1] = later[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), later, 0), 0);
    const Reply r =
        c.call(request("send.waitForTransfer", "{\"transferId\": " + jsonText(t) + "}"), 180000);
    ASSERT_TRUE(r.success) << r.text;
    if (r.stringAt("status") == "complete") {
        const qvtest::RunResult same =
            qvtest::runProgram({"/usr/bin/cmp", source, dstDir + "/tree/big"});
        EXPECT_EQ(same.exitCode, 0) << "complete without the change: " << same.out;
    } else {
        EXPECT_NE(r.stringAt("errorMessage").find("File changed during a transfer"),
                  std::string::npos)
            << r.text;
    }
    EXPECT_LT(4096u, total);
    (void)a.kill(SIGTERM);
    (void)b.kill(SIGTERM);
}

} // namespace
} // namespace vq

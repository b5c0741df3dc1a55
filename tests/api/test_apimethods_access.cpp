// Who reaches which destination and transfer, in one table: every read and change of
// destinations and transfers and the connection test, by callers not logged on, the owner,
// another account, a token user of another session, a wrangler, the token session that made
// its own objects and the owner's account without permission bits, against a real API manager
// run by start() on 127.0.0.1. Destinations point at a UDP port that never answers, so the
// transfers stay queued and every change acts on a transfer that has not begun sending.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "apimanagertest.h"
#include "server/events/eventlog.h"
#include "server/events/triggermanager.h"
#include "support/testsupport.h"

namespace vq {
namespace {

using apitest::jsonText;
using apitest::RawClient;
using apitest::Reply;
using apitest::request;
using apitest::UdpPeer;

constexpr u64 kWaitMs = 20000;

// The callers, in the order of the table's columns.
enum Caller : size_t { Anonymous, Owner, Other, TokenOther, Wrangler, TokenOwn, NoRights, Callers };
constexpr const char* kCallerNames[Callers] = {
    "not logged on", "owner", "another account", "token user of another session",
    "wrangler (another account)", "token user of its own session", "owner without rights"};

// What a caller acts on: two destinations (one with a transfer, one bare for the deletion),
// a manifest the caller may send and the transfer.
struct Targets {
    std::string destination;
    std::string bareDestination;
    std::string manifest;
    std::string transfer;
};

std::string byTransfer(const Targets& t) {
    return "{\"transferId\": " + jsonText(t.transfer) + "}";
}
std::string byDestination(const std::string& id) {
    return "{\"destinationId\": " + jsonText(id) + "}";
}
std::string createParamsOf(const Targets& t) {
    return "{\"destinationId\": " + jsonText(t.destination) +
           ", \"manifestId\": " + jsonText(t.manifest) + "}";
}

class AccessTable : public ::testing::Test {
protected:
    void SetUp() override {
        resetThreadImpersonationName();  // manifests made in-process are collected here
        ASSERT_EQ(nullptr, TriggerManager::sManager);
        TriggerManager::sManager = &triggers;
        EventLog::sEventLog = &events;
        ASSERT_TRUE(events.start());
        // Manifests of the other account read the tree as that account.
        src = boost::filesystem::canonical(sources.path()).string();
        ASSERT_EQ(0, ::chmod(src.c_str(), 0755));
        qvtest::writeFile(src + "/a", "aaa");
        ASSERT_EQ(0, ::chmod((src + "/a").c_str(), 0644));

        serverConfig.persistentStateDir = state.path();
        serverConfig.apiPort = 0;
        receiverConfig.ports = {0};
        (void)mgr.registerCommand("test.loginAs", [this](const apitest::Input& in,
                                                         apitest::Output& out,
                                                         const APIServer::AliveProbe&) {
            u32 who = 0;
            (void)in.parameters->getRequired("who", who);
            APIManager::connectionData(in).user = users.at(who);
            out.message = "logged on";
            return true;
        });
        const Permission word = Permission_Default;
        users.resize(Callers);
        users[Owner] = apitest::userWithWord(word);
        users[Other] = trusted("nobody", 65534, word);
        users[TokenOther] = tokenUser("T2", "S2", word);
        // Not the other account: a list of that account's own must stay empty.
        users[Wrangler] = trusted("daemon", 1, word | Permission_Wrangler);
        users[TokenOwn] = tokenUser("T1", "S1", word);
        users[NoRights] = apitest::userWithWord(Permission(0));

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
        (void)events.stop();
        EventLog::sEventLog = nullptr;
        TriggerManager::sManager = nullptr;
    }

    static User::Ptr trusted(const char* name, uid_t uid, Permission word) {
        User::Ptr u = User::makeTrustedUser(name, w4::WinSID::forUid(uid));
        EXPECT_TRUE(u->authenticate(""));
        u->setPermissions(word);
        return u;
    }
    User::Ptr tokenUser(const std::string& token, const std::string& session, Permission word) {
        const User::Ptr& owner = users[Owner];
        User::Ptr u = User::makeTokenUser(owner->getUserName(), owner->getSid(),
                                          SharedTokenSessionId{token, session}, RootPath(),
                                          static_cast<i64>(word));
        EXPECT_TRUE(u->authenticate(""));
        u->setPermissions(word);
        return u;
    }

    std::unique_ptr<RawClient> connectAs(Caller who) {
        auto c = std::make_unique<RawClient>();
        EXPECT_TRUE(c->connect(mgr.listenAddress().port()));
        if (who != Anonymous) {
            const Reply r =
                c->call(request("test.loginAs", "{\"who\": " + std::to_string(who) + "}"));
            EXPECT_TRUE(r.success) << r.text;
        }
        return c;
    }

    std::string destination(Caller by) {
        DestinationManager::DestinationInfo info;
        info.destinationAddress = peer.address();
        info.senderPort = -1;
        info.exclusive = true;  // one destination each, not the same one found again
        const auto made = mgr.mDestinationManager.createDestination(users[by], info, -1.0);
        EXPECT_TRUE(made.success) << made.message;
        return made.value.info.destinationId;
    }
    std::string manifest(Caller by) {
        std::string id;
        QueuedRequest queued;
        EXPECT_TRUE(mgr.mManifestManager
                        .createManifest(users[by], {{src, "/d", {}, {}}}, {}, 0, &id, 0, &queued)
                        .success);
        EXPECT_TRUE(queued.handler().response.success) << kCallerNames[by];
        return id;
    }
    // A set of targets made by `by`, the transfer created through the API.
    Targets targetsOf(Caller by, Caller sender) {
        Targets t{destination(by), destination(by), manifest(sender), ""};
        const Reply r = connectAs(by)->call(request("send.createTransfer", createParamsOf(t)));
        EXPECT_TRUE(r.success) << r.text;
        t.transfer = r.stringAt("transferId");
        return t;
    }

    TriggerManager triggers;
    EventLog events;
    qvtest::TempDir state;
    qvtest::TempDir sources;
    std::string src;
    UdpPeer peer;
    ServerConfig serverConfig;
    ReceiverConfig receiverConfig;
    APIManager mgr{false, 0x5eed5eed5eed5f28ull};
    std::vector<User::Ptr> users;
    std::atomic<bool> finished{false};

private:
    std::thread mThread;
};

// The expected answer of one caller: success, or the error type by name.
constexpr const char* kOk = "";
constexpr const char* kNA = "NotAuthenticated";         // 13
constexpr const char* kNP = "InsufficientPermissions";  // 14
constexpr const char* kDNF = "DestinationNotFound";     // 16
constexpr const char* kTNF = "TransferNotFound";        // 18

// Which "owner" a successful answer's record shows (token users never see a name).
enum class Shows { Nothing, TargetsOwner, Caller };
// How a successful answer is read.
enum class Kind {
    Inline,
    Async,     // a request id whose result must succeed
    Settles,   // as Inline, retried while the engine is still taking the transfer in
    Settling,  // as Async, retried likewise
    Listing,   // a list that holds the target exactly for the callers that reach it
};

// What a row's request names: nothing, a destination, the bare one, the transfer, or the
// destination and manifest of a new transfer.
enum class Aim { Nothing, Destination, Bare, Transfer, Creation };

struct Row {
    const char* method;
    Aim aim;
    const char* more;  // further parameters
    Kind kind;
    Shows shows;
    std::array<const char*, Callers> expected;
};

std::string paramsOf(const Row& row, const Targets& t) {
    switch (row.aim) {
    case Aim::Nothing: return std::string("{") + row.more + "}";
    case Aim::Destination: return "{\"destinationId\": " + jsonText(t.destination) + row.more + "}";
    case Aim::Bare: return "{\"destinationId\": " + jsonText(t.bareDestination) + row.more + "}";
    case Aim::Transfer: return "{\"transferId\": " + jsonText(t.transfer) + row.more + "}";
    case Aim::Creation: return createParamsOf(t);
    }
    return "{}";
}

// Columns: not logged on, owner, another account, token user of another session, wrangler,
// token user of its own session, owner without rights. Rows run in this order for every
// caller, so that each change finds its target in the state the rows before left it in.
const std::vector<Row>& rows() {
    using K = Kind;
    using S = Shows;
    static const std::vector<Row> table = {
        {"send.getDestination", Aim::Destination, "", K::Inline, S::TargetsOwner,
         {kNA, kOk, kDNF, kDNF, kOk, kOk, kNP}},
        {"send.getDestinations", Aim::Nothing, "", K::Listing, S::TargetsOwner,
         {kNA, kOk, kOk, kOk, kOk, kOk, kNP}},
        {"send.setSendRateMaxAsync", Aim::Destination, ", \"sendRateMax\": 100", K::Async,
         S::Nothing, {kNA, kOk, kDNF, kDNF, kOk, kOk, kNP}},
        // Lanes change only on a destination without transfers.
        {"send.setPriorityLanesAsync", Aim::Bare, ", \"priorityLanes\": {\"a\": 1}", K::Async,
         S::Nothing, {kNA, kOk, kDNF, kDNF, kOk, kOk, kNP}},
        {"send.updateTransferDefaults", Aim::Destination, ", \"priority\": 50", K::Inline,
         S::Nothing, {kNA, kOk, kDNF, kDNF, kOk, kOk, kNP}},
        // No permission bit guards the test; reaching the destination does.
        {"send.testConnection", Aim::Destination, "", K::Inline, S::Nothing,
         {kNA, kOk, kDNF, kDNF, kOk, kOk, kOk}},
        {"send.createTransfer", Aim::Creation, "", K::Inline, S::Caller,
         {kNA, kOk, kDNF, kDNF, kOk, kOk, kNP}},
        {"send.getTransfer", Aim::Transfer, "", K::Inline, S::TargetsOwner,
         {kNA, kOk, kTNF, kTNF, kOk, kOk, kNP}},
        {"send.getTransfers", Aim::Nothing, "", K::Listing, S::TargetsOwner,
         {kNA, kOk, kOk, kOk, kOk, kOk, kNP}},
        {"send.setTransferPriorityAsync", Aim::Transfer, ", \"priority\": 5", K::Async,
         S::Nothing, {kNA, kOk, kTNF, kTNF, kOk, kOk, kNP}},
        {"send.setTransferSendRateMaxAsync", Aim::Transfer, ", \"sendRateMax\": 100", K::Async,
         S::Nothing, {kNA, kOk, kTNF, kTNF, kOk, kOk, kNP}},
        {"send.suspendTransferAsync", Aim::Transfer, "", K::Settling, S::Nothing,
         {kNA, kOk, kTNF, kTNF, kOk, kOk, kNP}},
        // Suspended before it began sending: answered at once.
        {"send.waitForTransfer", Aim::Transfer, "", K::Inline, S::TargetsOwner,
         {kNA, kOk, kTNF, kTNF, kOk, kOk, kNP}},
        {"send.resumeTransferAsync", Aim::Transfer, "", K::Async, S::Nothing,
         {kNA, kOk, kTNF, kTNF, kOk, kOk, kNP}},
        {"send.failTransfer", Aim::Transfer, ", \"message\": \"x\"", K::Inline, S::Nothing,
         {kNA, kOk, kTNF, kTNF, kOk, kOk, kNP}},
        {"send.deleteTransfer", Aim::Transfer, "", K::Settles, S::Nothing,
         {kNA, kOk, kTNF, kTNF, kOk, kOk, kNP}},
        {"send.deleteDestination", Aim::Bare, "", K::Inline, S::Nothing,
         {kNA, kOk, kDNF, kDNF, kOk, kOk, kNP}},
    };
    return table;
}

TEST_F(AccessTable, OnlyOwnersAndWranglersReachDestinationsAndTransfers) {
    // Refused callers aim at the owner's objects, which therefore never change.
    const Targets ownersUntouched = targetsOf(Owner, Owner);
    std::array<Targets, Callers> targets;
    for (size_t who = 0; who < Callers; ++who)
        targets[who] = ownersUntouched;
    targets[Owner] = targetsOf(Owner, Owner);
    targets[Wrangler] = targetsOf(Owner, Owner);
    targets[Wrangler].manifest = manifest(Wrangler);
    targets[TokenOwn] = targetsOf(TokenOwn, TokenOwn);
    ASSERT_FALSE(ownersUntouched.transfer.empty());
    ASSERT_FALSE(targets[TokenOwn].transfer.empty());

    const std::string ownerName = users[Owner]->getUserName();
    std::array<std::unique_ptr<RawClient>, Callers> clients;
    for (size_t who = 0; who < Callers; ++who)
        clients[who] = connectAs(static_cast<Caller>(who));

    for (const Row& row : rows()) {
        for (size_t who = 0; who < Callers; ++who) {
            SCOPED_TRACE(std::string(row.method) + " by " + kCallerNames[who]);
            RawClient& c = *clients[who];
            const Targets& t = targets[who];
            const std::string expected = row.expected[who];
            const bool retried = row.kind == Kind::Settles || row.kind == Kind::Settling;
            Reply r;
            auto once = [&] {
                r = c.call(request(row.method, paramsOf(row, t)), 30000);
                if (r.success && (row.kind == Kind::Async || row.kind == Kind::Settling)) {
                    const std::string id = std::to_string(r.u64At("requestId"));
                    r = c.call(request("getRequestResult", "{\"requestId\": " + id + "}"));
                }
                return r.success;
            };
            if (expected.empty() && retried)
                (void)qvtest::eventuallyWithinMs(once, kWaitMs);
            else
                (void)once();
            ASSERT_TRUE(r.ok) << r.text;
            if (!expected.empty()) {
                EXPECT_FALSE(r.success) << r.text;
                EXPECT_EQ(expected, r.errorType) << r.text;
                std::string id = t.transfer;
                if (expected == kDNF)
                    id = row.aim == Aim::Bare ? t.bareDestination : t.destination;
                if (expected == kDNF) {
                    EXPECT_EQ("Could not access destination '" + id + "': Destination not found.",
                              r.message);
                }
                if (expected == kTNF) {
                    EXPECT_EQ("Could not access transfer '" + id + "': Transfer not found.",
                              r.message);
                }
                continue;
            }
            ASSERT_TRUE(r.success) << r.text;

            // The record the answer is about, or the target's entry in a list.
            const rapidjson::Value* record = r.ret();
            if (row.kind == Kind::Listing) {
                ASSERT_TRUE(record && record->IsArray()) << r.text;
                const bool transfers = std::string(row.method) == "send.getTransfers";
                const char* key = transfers ? "transferId" : "destinationId";
                const std::string& wanted = transfers ? t.transfer : t.destination;
                const rapidjson::Value* found = nullptr;
                for (const auto& entry : record->GetArray())
                    if (wanted == entry[key].GetString())
                        found = &entry;
                const bool reaches = who == Owner || who == Wrangler || who == TokenOwn;
                EXPECT_EQ(reaches, found != nullptr) << r.text;
                // Nobody else's objects in a list of a caller that is no wrangler.
                if (who == Other || who == TokenOther) {
                    EXPECT_EQ(0u, record->Size()) << r.text;
                }
                record = found;
            }
            if (row.shows == Shows::Nothing || !record)
                continue;
            ASSERT_TRUE(record->IsObject() && record->HasMember("owner")) << r.text;
            std::string owner = ownerName;
            if (row.shows == Shows::Caller)
                owner = users[who]->getUserName();
            if (who == TokenOwn)
                owner = "";
            EXPECT_EQ(owner, (*record)["owner"].GetString()) << r.text;
        }
    }

    // The refused callers changed nothing: the owner's objects are all still there, unsuspended.
    RawClient& own = *clients[Owner];
    const Reply transfer = own.call(request("send.getTransfer", byTransfer(ownersUntouched)));
    ASSERT_TRUE(transfer.success) << transfer.text;
    EXPECT_NE("suspended", transfer.stringAt("status"));
    EXPECT_EQ("", transfer.stringAt("errorMessage"));
    EXPECT_TRUE(
        own.call(request("send.getDestination", byDestination(ownersUntouched.bareDestination)))
            .success);
    // The callers that reach them changed them: their transfers and bare destinations are gone.
    for (Caller who : {Owner, Wrangler, TokenOwn}) {
        SCOPED_TRACE(kCallerNames[who]);
        RawClient& c = *clients[who];
        EXPECT_EQ(kTNF, c.call(request("send.getTransfer", byTransfer(targets[who]))).errorType);
        const std::string bare = byDestination(targets[who].bareDestination);
        EXPECT_EQ(kDNF, c.call(request("send.getDestination", bare)).errorType);
    }
}

} // namespace
} // namespace vq
